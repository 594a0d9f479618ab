// The host session's door to GPU decoding. HostSession never touches the
// device itself: it reaches decode, output copies and rendering into the
// output ring only through HostGpu, whose one implementation is the host GPU
// decode adapter (HostGpuVideo). The engine handle owns the adapter and the
// host configuration carries its address only with offscreen output;
// without it the session decodes on the CPU or through the host's decoder.
//
// Threads: every operation runs on the host's thread that calls step or
// ingest; nothing here is locked.
#pragma once
#include <cstdint>

#include "engine/core/arena.h"
#include "engine/input/block_source.h"
#include "engine/input/container_types.h"
#include "engine/video/h264_slice.h"
#include "engine/video/hevc_slice.h"

namespace media::engine {

// One entry per host frame slot, in slot order: the reference pictures the
// parser names by (slot index | picture sequence << 32) map to surfaces here.
struct HostGpuReference {
  uint32_t generation;  // the slot's picture sequence
  uint64_t surface;     // decoder surface handle: index low 32 bits, generation high
  uint8_t valid;        // the slot holds a GPU output copy or reference
};

// The view render_output converts with; written by per-picture processing.
struct HostGpuView {
  int64_t pts;
  uint32_t epoch;
  float zoom;
  float center_x;  // fractions 0..1 of the visible rectangle
  float center_y;
};

enum HostGpuDecodeResult : uint8_t {
  kHostGpuSubmitted = 0,
  kHostGpuTryLater = 1,
  kHostGpuRefused = 2,
};

// Eight operations in this order and no destructor: the adapter lives in
// the handle's storage and is taken apart by host_gpu_video_destroy.
struct HostGpu {
  // Video set-up at open. false leaves GPU decoding off for the file.
  virtual bool prepare(core::Arena* arena, const input::TrackInfo* track, uint32_t coded_width,
                       uint32_t coded_height, uint32_t visible_height, uint8_t ten_bit, uint32_t reorder_depth) = 0;
  // Room for one more picture (a reusable surface and, for shown pictures, an output slot).
  virtual bool can_decode() = 0;
  // Exactly one of the pictures is given. `view` holds the sample's bytes;
  // the references table has `reference_count` entries. 0 submitted
  // (`*surface` written), 1 try later, 2 refused.
  virtual uint8_t decode(const video::H264Picture* h264, const video::HevcPicture* hevc,
                         const input::SampleRecord* sample, const platform::BlockView* view, uint8_t want_output,
                         const HostGpuReference* references, uint32_t reference_count, uint64_t* surface) = 0;
  virtual void release_reference(uint64_t surface) = 0;
  virtual void release_output(uint64_t picture) = 0;
  // true when a ring texture was published for the host.
  virtual bool render_output(uint64_t picture, const HostGpuView* view) = 0;
  // A seek's new epoch; false when not prepared or the epoch is not newer.
  virtual bool reset(uint32_t epoch) = 0;
  virtual void shutdown() = 0;

 protected:
  HostGpu() = default;
  HostGpu(const HostGpu&) = default;
  HostGpu& operator=(const HostGpu&) = default;
  ~HostGpu() = default;
};

}  // namespace media::engine
