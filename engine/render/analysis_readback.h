// The analysis readback of the displayed picture: requested by the view, copied
// by the present, read back by the pacing pass. Never requested yet.
// Presentation thread only.
#pragma once
#include <cstdint>

#include "engine/platform/gpu/gpu_commands.h"

namespace media::render {

struct PlayerView;

// True when the view asked for an analysis copy of the next present.
bool analysis_readback_wanted(const PlayerView* view);
// The pass's readback step: 0 nothing to do, 3 a GPU call failed.
int32_t analysis_readback_run(PlayerView* view, int64_t now);

}  // namespace media::render
