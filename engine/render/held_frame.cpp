#include "engine/render/held_frame.h"

#include "engine/render/held_rerender.h"
#include "engine/render/player_view.h"

namespace media::render {

int32_t presenter_rerender_paused(PlayerView* view) {
  const int32_t r = presenter_rerender_held(view);
  if (r == 3) return 3;
  // Answer 1 (the previous re-render still on the GPU) keeps the request:
  // every change made meanwhile is drawn by the next one.
  if (r == 0) view->still_dirty = 0;
  return 0;
}

}  // namespace media::render
