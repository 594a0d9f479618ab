#include "engine/render/loop_frame_cache.h"

#include "engine/render/player_view.h"

namespace media::render {

void loop_cache_release_wrap_slot(PlayerView* view) { view->loop_wrap_slot = kNoSlot; }

bool loop_cache_take_slot(PlayerView*, uint32_t, platform::GpuCommandList*) { return false; }

}  // namespace media::render
