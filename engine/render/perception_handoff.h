// The stabilisation hand-off to the "media perception" thread. While
// stabilisation is on, each picture waits before its conversion for the
// view the perception thread computes from its luma: the presenter records
// the picture's analysis luma into its slot's region of the tile readback on
// the slot's own list, and once the presentation fence has passed it, posts
// the view job; the transform that comes back (centre, roll) becomes the
// stabiliser view the conversion uses. The mailbox is the perception link's
// `ViewJob` (perception_thread.h): the job is written before its state goes
// to 1 (release) and the result read after seeing 2 (acquire).
//
// Presentation thread only.
#pragma once
#include <cstdint>

#include "engine/platform/gpu/gpu_commands.h"
#include "engine/platform/thread/thread.h"
#include "engine/video/gpu_decoder_session.h"

namespace media::render {

struct PlayerView;
struct StabiliserView;  // conversion_setup.h

// For the conversion of `frame` into `slot` while stabilisation is on:
// 0 nothing stands in the way (`result` holds the stabiliser view, inactive
// when no job is possible: no perception thread, no tile readback, a grid
// beyond the slot's region); 1 wait (the conversion answers 1 and is tried
// again); 3 a GPU call failed (`last_hresult`).
int32_t presenter_stabilise_handoff(PlayerView* view, const video::DecodedFrame& frame, uint32_t slot,
                                    const video::GpuDecoderSession* decoder, uint64_t completed,
                                    StabiliserView* result);
// The slot whose luma pass or job belongs to `frame`, or `kNoRequestSlot`:
// the picture's conversion goes into that slot, since the pass was recorded
// on its list, and a picture that moved to another slot while the pass was
// queued would start its job over there (and the next try over again).
inline constexpr uint32_t kNoRequestSlot = UINT32_MAX;
uint32_t presenter_handoff_slot(const PlayerView* view, const video::DecodedFrame& frame);
// A job recorded on the GPU and not yet read back, or with the perception thread.
bool presenter_handoff_pending(const PlayerView* view, uint64_t completed);
// Arms `event` on the pending job (its fence, or the perception thread's
// answer); false when there is none.
bool presenter_handoff_arm_wait(PlayerView* view, platform::Event* event);

}  // namespace media::render
