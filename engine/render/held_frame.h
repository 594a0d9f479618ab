// The held-frame re-render as the pacing pass asks for it: while paused, a
// changed view converts the held picture again (held_rerender.h), and the
// pass then presents it as an overlay redraw. Presentation thread only.
#pragma once
#include <cstdint>

#include "engine/platform/gpu/gpu_commands.h"

namespace media::render {

struct PlayerView;

// 0 re-rendered or not possible yet (the request stays for a later pass),
// 3 a GPU call failed.
int32_t presenter_rerender_paused(PlayerView* view);

}  // namespace media::render
