// Host per-picture processing: every picture the host session shows, chosen
// by the step from a decoded file or pushed by the sensor host, passes once
// through host_process_picture. It renders a GPU-decoded picture into the
// output ring, feeds the perception of its luma, hands the picture record to
// the host's picture callback and publishes a frame record (mean, peak and
// changed share of the luma grid, scene cuts, the audio analysis) into the
// host frame ring that media_engine_poll_frame reads.
//
// Thread: the host thread inside step or ingest; the frame ring's consumer
// is the polling thread.
#pragma once
#include <cstdint>

#include "engine/core/host_session.h"

namespace media::core {

// Picture flags of the picture record (MediaPicture.flags).
inline constexpr uint32_t kHostPicturePlanes = 1;
inline constexpr uint32_t kHostPictureHostDecoded = 2;
inline constexpr uint32_t kHostPictureFirstAfterStart = 4;
inline constexpr uint32_t kHostPictureTracking = 8;
inline constexpr uint32_t kHostPictureRendered = 16;

// Frame record flags (MediaFrameInfo.frame_flags).
inline constexpr uint32_t kHostFrameSceneCut = 1;
inline constexpr uint32_t kHostFrameLumaMeasured = 2;

// Processes one picture of `slot`; `flags` is 0 or kHostPictureFirstAfterStart,
// `host_time` the host clock value of the delivering call.
void host_process_picture(HostSession* session, HostFrameSlot* slot, uint32_t flags, int64_t host_time);

// Builds and publishes the frame record of `slot` (only with the frame ring
// or a frame callback). A full ring drops the record and counts it.
void host_publish_frame(HostSession* session, const HostFrameSlot* slot, int64_t host_time);

// The visible planes of `slot` (null pointers when it holds none).
struct HostVisiblePlanes {
  const uint8_t* y;
  const uint8_t* u;
  const uint8_t* v;
  uint32_t luma_stride;
  uint32_t chroma_stride;
  uint32_t width;
  uint32_t height;
};
HostVisiblePlanes host_visible_planes(const HostSession* session, const HostFrameSlot* slot);

}  // namespace media::core
