#include "engine/render/held_frame.h"

namespace media::render {

int32_t presenter_rerender_paused(PlayerView*) { return 0; }

}  // namespace media::render
