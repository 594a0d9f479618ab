// The decode loop shared by velio_dump frames, velio_present and the
// presenter's suites (decode_loop.cpp says how each codec is decoded).
#pragma once
#include <cstdint>

#include "engine/platform/gpu/gpu_device.h"
#include "engine/video/gpu_decoder_session.h"

namespace velio_test {

struct DecodeLoopOptions {
  const char* path;
  double seek_seconds;              // below 0: no seek
  const char* tool;                 // names the caller in messages on stderr
  media::platform::GpuDevice* device;          // null: a device of the loop's own
  media::platform::GpuFence* consumer_fence;   // the session's consumer fence, or null
  uint32_t surface_count;           // 0: 20
  void* context;
  // Once the session is open (before any picture); false stops the loop.
  bool (*on_open)(void* context, media::video::GpuDecoderSession* session);
  // Each decoded picture, its decode submitted; the callee gives the surface
  // back. False stops the loop.
  bool (*on_frame)(void* context, media::video::GpuDecoderSession* session, const media::video::DecodedFrame& frame);
  // After the last picture, before the session closes; false fails the run.
  bool (*on_end)(void* context, media::video::GpuDecoderSession* session);
  // The loop's arena gets its pages on first touch (tests/tools/tool_arena.h)
  // rather than all at the start: for a dump, which keeps no real time.
  bool pages_on_touch;
};

// 0 when some picture was decoded for output and every callback agreed; 1 otherwise.
int decode_loop_run(const DecodeLoopOptions& options);

}  // namespace velio_test
