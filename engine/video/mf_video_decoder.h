// MfVideoDecoder: AV1 decoded by the platform's video decoder transform
// (engine/platform/mf), fed through 16 input leases and handing out decoded
// NV12 or P010 pictures in CPU memory as CpuPictures, which
// gpu_decoder_upload_picture copies into the surfaces of a kind-2 decode
// session, so that the rest of the player treats AV1 pictures like
// GPU-decoded ones.
//
// Calling order: open; submit while it answers 0, receive while it answers 3
// (upload each picture, then release it before the next receive); drain at
// the end of input and receive until 2 with `drained` set; flush after a
// seek; close. The leases outlive open and close (they belong to the owner's
// record); only their samples and buffers come and go.
//
// Threads: the media worker only (an asynchronous decoder's transform has a
// decode thread of its own behind it). Memory: the transform, the 16 input
// samples and their buffers are created at open, nothing per sample.
#pragma once
#include <cstdint>

#include "engine/platform/mf/mf_video_transform.h"
#include "engine/platform/mf/native_sample_lease.h"
#include "engine/video/gpu_decoder_session.h"

namespace media::video {

inline constexpr uint32_t kMfVideoLeases = 16;

struct MfVideoDecoder {
  platform::MfVideoTransform* transform;  // none when closed
  platform::NativeSampleLease leases[kMfVideoLeases];
  platform::MfSampleApi* held_sample;     // the picture the caller still holds
  platform::MfMediaBuffer* held_buffer;
  uint8_t held_2d;                        // held_buffer was locked as a 2-D buffer
  uint32_t input_subtype;
  uint32_t coded_width;
  uint32_t coded_height;
  uint32_t visible_width;
  uint32_t visible_height;
  uint32_t crop_left;                     // even
  uint32_t crop_top;                      // even
  uint32_t default_stride;
  uint8_t ten_bit;
  // Set by the owner before open: the transform decodes on its own thread
  // and receive never waits for a decode (2 while one is under way).
  uint8_t asynchronous;
  uint8_t draining;
  uint8_t drained;
  uint64_t pictures;
  uint32_t last_hresult;
};

enum MfSubmitResult : uint8_t { kMfSubmitAccepted = 0, kMfSubmitNotNow = 1, kMfSubmitFailed = 4 };
enum MfReceiveResult : uint8_t { kMfReceiveMoreInput = 2, kMfReceivePicture = 3, kMfReceiveFailed = 4 };

// Constructs the record in place: closed, 16 free leases without samples.
void mf_video_decoder_construct(MfVideoDecoder* decoder);

// 1 when a usable decoder transform exists for the fourcc (found, created
// and released at once), else 0.
uint32_t mf_video_decoder_available(uint32_t subtype);

// False when already open, for a zero size, or when any step fails (its
// HRESULT kept in last_hresult).
bool mf_video_decoder_open(MfVideoDecoder* decoder, uint32_t subtype, uint32_t width, uint32_t height,
                           uint8_t ten_bit, uint32_t input_buffer_bytes);
// 0 accepted, 1 not now (no free lease, or the transform is not accepting:
// receive first and submit the same sample again), 4 failed (closed, empty,
// larger than the input buffers, or a transform failure).
uint32_t mf_video_decoder_submit(MfVideoDecoder* decoder, const uint8_t* data, uint32_t size, int64_t time,
                                 int64_t duration);
// 3 a picture (time, duration, planes, pitches, width, height filled; the
// caller fills the rest), 2 more input needed (drained set when draining),
// 4 failed or a picture still held. Stream changes are absorbed, at most
// three per call.
uint32_t mf_video_decoder_receive(MfVideoDecoder* decoder, CpuPicture* picture);
void mf_video_decoder_release_output(MfVideoDecoder* decoder);
// 1 when end of stream and drain were sent (now or before), 0 without a
// transform or on failure.
uint32_t mf_video_decoder_drain(MfVideoDecoder* decoder);
bool mf_video_decoder_flush(MfVideoDecoder* decoder);
// Tears the decoder down (the held picture, the transform, the samples'
// leases); close is for a change of track or device, release for the end of
// the session. Either may be called again, or on a decoder never opened.
void mf_video_decoder_close(MfVideoDecoder* decoder);
void mf_video_decoder_release(MfVideoDecoder* decoder);
bool mf_video_decoder_pick_output_type(MfVideoDecoder* decoder);

}  // namespace media::video
