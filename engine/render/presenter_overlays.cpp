#include "engine/render/presenter_overlays.h"

namespace media::render {

void overlays_ui_tick(PlayerView*, int64_t) {}

bool overlays_animating(PlayerView*, int64_t) { return false; }

bool overlays_visual_available(const PlayerView*) { return false; }

void overlays_draw(PlayerView*, platform::GpuCommandList*, platform::GpuResource*, int64_t) {}

uint32_t overlays_ready_cues(PlayerView*, int64_t, uint32_t*) { return 0; }

}  // namespace media::render
