// The stabilisation hand-off to the perception thread: the job for a picture,
// what a wait on it arms. Without stabilisation jobs there is never one in
// flight, and a picture is converted without a stabilised view.
// Presentation thread only.
#pragma once
#include <cstdint>

#include "engine/platform/gpu/gpu_commands.h"
#include "engine/platform/thread/thread.h"

namespace media::render {

struct PlayerView;
struct StabiliserView;  // conversion_setup.h

// 0 no job is in the way of converting the picture into `slot` (`result`
// holds the stabiliser view, inactive without one); 1 wait; 3 a GPU call failed.
int32_t presenter_stabilise_handoff(PlayerView* view, uint32_t slot, uint64_t completed, StabiliserView* result);
// A job recorded on the GPU and not yet read back, or with the perception thread.
bool presenter_handoff_pending(const PlayerView* view, uint64_t completed);
// Arms `event` on the pending job; false when there is none.
bool presenter_handoff_arm_wait(PlayerView* view, platform::Event* event);

}  // namespace media::render
