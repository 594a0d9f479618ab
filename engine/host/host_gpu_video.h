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
#include <atomic>
#include <cstdint>

#include "engine/base/arena.h"
#include "engine/render/conversion_pipelines.h"
#include "engine/base/spsc_ring.h"
#include "engine/render/output_texture_ring.h"
#include "engine/video/dxva_picture_params.h"
#include "engine/video/gpu_decoder_session.h"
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

  // Not a virtual slot: the CPU device's decoder reads the stream's
  // parameter-set units beside the DXVA records. The session sets them
  // (Annex B, borrowed from its main arena until close) before prepare.
  void set_parameter_sets(const uint8_t* units, uint32_t bytes) {
    parameter_sets = units;
    parameter_set_bytes = bytes;
  }
  // Not a virtual slot either: true once a fence read all ones (the device
  // was removed) since the last prepare. can_decode then stays false for
  // good, so the session fails its step instead of offering the same
  // sample for ever; the recovery is a new open, whose prepare makes a new
  // device.
  bool device_lost() const { return lost != 0; }

 protected:
  const uint8_t* parameter_sets = nullptr;
  uint32_t parameter_set_bytes = 0;
  uint8_t lost = 0;

  HostGpu() = default;
  HostGpu(const HostGpu&) = default;
  HostGpu& operator=(const HostGpu&) = default;
  ~HostGpu() = default;
};

}  // namespace media::engine

namespace media::sdk {

inline constexpr uint32_t kHostGpuOutputSlots = 8;
inline constexpr uint32_t kHostGpuRingTextures = 3;
inline constexpr uint32_t kHostGpuDescriptors = 19;  // 2 per output slot, then one UAV per ring texture
inline constexpr uint32_t kHostGpuStagingSlots = 4;
inline constexpr uint32_t kHostGpuStagingBytes = 512;  // a ring header and four 64-byte slots

// Keeps a copy of one decoded picture until it is rendered or released.
struct HostGpuOutputSlot {
  platform::GpuResource* texture;  // decoder surface 0's description, default heap
  platform::GpuCommandAllocator* allocator;
  platform::GpuCommandList* list;
  uint64_t fence_value;            // of the last GPU work that used the slot
  uint64_t picture;                // surface handle of the picture held
  video::DecodedFrame frame;
  uint8_t in_use;
};

struct HostGpuRenderSet {
  platform::GpuCommandAllocator* allocator;
  platform::GpuCommandList* list;
  uint64_t fence_value;            // of the last render into the ring texture
};

// The host GPU decode adapter: its own device, queue and fence, a decode
// session, eight output slots and the ring of shared output textures.
// Lives in the engine handle's storage (host_gpu_video_init); taken apart
// by host_gpu_video_destroy. The host's threads touch only the ring's
// states and the pending output size (atomic); everything else is the
// stepping thread's.
struct HostGpuVideo final : engine::HostGpu {
  uint32_t output_width;
  uint32_t output_height;
  uint8_t output_format;           // 0 RGBA8, 1 RGB10A2, 2 RGBA16F
  platform::GpuDevice* device;
  platform::GpuQueue* queue;
  platform::GpuFence* fence;
  platform::GpuDescriptorHeap* heap;
  uint64_t fence_value;            // last signalled on the queue
  render::GpuConversionPipelines pipelines;
  render::OutputTextureRing ring;
  std::atomic<uint32_t> ring_skipped;  // renders without a free texture
  int64_t last_hdr_time;           // kHostGpuNoTime after prepare and reset
  uint8_t first_hdr;
  video::GpuDecoderSession decoder;
  video::DxvaH264Picture h264_dxva;
  video::DxvaHevcPicture hevc_dxva;
  // Staging rings of a submission: the decode session writes the picture's
  // DecodedFrame into a reserved slot of the first, the second keeps the
  // first 64 bytes of the request; both are emptied before decode returns.
  core::SpscRing decoded_ring;
  core::SpscRing submission_ring;
  alignas(64) uint8_t decoded_storage[kHostGpuStagingBytes];
  alignas(64) uint8_t submission_storage[kHostGpuStagingBytes];
  HostGpuOutputSlot slots[kHostGpuOutputSlots];
  HostGpuRenderSet renders[kHostGpuRingTextures];
  input::TrackInfo track;          // the container's colour description and sizes
  uint32_t visible_height;
  uint8_t prepared;
  uint8_t ten_bit;
  std::atomic<uint64_t> pending_output_size;  // width << 32 | height; 0 none
  uint32_t pictures_decoded, pictures_copied, pictures_rendered, outputs_released, renders_skipped, errors;

  bool prepare(core::Arena* arena, const input::TrackInfo* track, uint32_t coded_width, uint32_t coded_height,
               uint32_t visible_height, uint8_t ten_bit, uint32_t reorder_depth) override;
  bool can_decode() override;
  uint8_t decode(const video::H264Picture* h264, const video::HevcPicture* hevc, const input::SampleRecord* sample,
                 const platform::BlockView* view, uint8_t want_output, const engine::HostGpuReference* references,
                 uint32_t reference_count, uint64_t* surface) override;
  void release_reference(uint64_t surface) override;
  void release_output(uint64_t picture) override;
  bool render_output(uint64_t picture, const engine::HostGpuView* view) override;
  bool reset(uint32_t epoch) override;
  void shutdown() override;
};

inline constexpr int64_t kHostGpuNoTime = INT64_MIN;

// Constructs in place: nothing made yet, output 1920 x 1080 RGBA8.
void host_gpu_video_init(HostGpuVideo* gpu);
// shutdown, then releases the device objects and the ring. Harmless twice.
void host_gpu_video_destroy(HostGpuVideo* gpu);
// Signals the adapter's fence and waits at most `timeout_ms` for it; true
// without a queue. false on a failed signal or a time-out.
bool host_gpu_video_wait(HostGpuVideo* gpu, uint32_t timeout_ms);
// The output format code of a configuration value: 1 and 2 stay, else 0.
uint8_t host_gpu_output_format_code(uint32_t configured);

// The source rectangle render_output converts for a visible rectangle, zoom
// and centre (left and top even, sizes rounded up to even).
struct HostGpuRect {
  uint32_t left, top, right, bottom;
};
HostGpuRect host_gpu_source_rect(uint32_t l, uint32_t t, uint32_t r, uint32_t b, float zoom, float cx, float cy);

}  // namespace media::sdk
