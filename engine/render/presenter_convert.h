// Frame conversion into a slot: the presenter takes the decoded picture at
// the head of the decoded-frame ring, converts its decoder surface on the
// GPU into a free presentation slot (YUV to RGB, tone mapping, view and
// picture controls from conversion_setup), queues the slot, and says which
// surface the worker may reuse after which presentation fence value; or it
// refuses the picture for now and the caller keeps it for a later pass.
//
// Exactly one conversion is in flight at a time. The decode fence is waited
// for on the GPU queue, never on the CPU. Presentation thread only.
#pragma once
#include <cstdint>

#include "engine/render/conversion_setup.h"
#include "engine/video/gpu_decoder_session.h"

namespace media::render {

struct PlayerView;

// presenter_convert_frame, with 3 turned into 4 when the device is removed,
// hung or reset.
int32_t presenter_render_frame(PlayerView* view, const video::DecodedFrame& frame,
                               const video::GpuDecoderSession* decoder, video::ReturnedPicture* returned);
// 0 consumed (`returned` filled: stale and refused pictures with fence 0);
// 1 not now, keep the picture; 3 failed (`last_hresult`), the queue left as it was.
int32_t presenter_convert_frame(PlayerView* view, const video::DecodedFrame& frame,
                                const video::GpuDecoderSession* decoder, video::ReturnedPicture* returned);

// What the conversion set-up reads of a decoded picture.
ConversionFrame presenter_conversion_frame(const PlayerView* view, const video::DecodedFrame& frame);
// The view's conversion record with the target, slot size, bit depth, output
// and view generation of the presenter's current state.
ConversionView* presenter_conversion_view(PlayerView* view);

}  // namespace media::render
