// The held-frame re-render: the paused picture converted again from the still
// when the view changes. No view change asks for it yet.
// Presentation thread only.
#pragma once
#include <cstdint>

#include "engine/platform/gpu/gpu_commands.h"

namespace media::render {

struct PlayerView;

// 0 nothing to do (or re-rendered), 3 a GPU call failed.
int32_t presenter_rerender_paused(PlayerView* view);

}  // namespace media::render
