/*
 * Answers the hand-off where no stabilisation job exists: the result is freshly constructed, and
 * nothing is ever pending, waited on or armed.
 */
#include "engine/render/presenter_handoff.h"

#include "engine/render/conversion_setup.h"

namespace media::render {

int32_t presenter_stabilise_handoff(PlayerView*, uint32_t, uint64_t, StabiliserView* result) {
  stabiliser_view_construct(result);
  return 0;
}

bool presenter_handoff_pending(const PlayerView*, uint64_t) { return false; }

bool presenter_handoff_arm_wait(PlayerView*, platform::Event*) { return false; }

}  // namespace media::render
