// The per-pass view services: zoom and follow updates, measurements of the
// slots' GPU work (timestamps into the conversion timing log). None run yet.
// Presentation thread only.
#pragma once
#include <cstdint>

#include "engine/platform/gpu/gpu_commands.h"

namespace media::render {

struct PlayerView;

// Runs the view updates due at `now` with the presentation fence at `completed`.
void view_services_update(PlayerView* view, int64_t now, uint64_t completed);

}  // namespace media::render
