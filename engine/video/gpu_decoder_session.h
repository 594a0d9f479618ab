// GpuDecoderSession: one H.264 or HEVC picture at a time into a decoder
// surface (NV12 or P010) through GPU video decoding, and the surface pool
// that CPU-decoded pictures are uploaded into (kind 2).
//
// Surfaces are lent by handle: index in the low 32 bits, generation in the
// high 32 bits. A surface is recycled only when the parser no longer holds it
// as a reference, its consumer has returned it, and the decode and consumer
// fences have passed the values it carries. A generation that reaches
// 0xFFFFFFFF retires its surface for good.
//
// Threads: one thread at a time drives a session; it starts no thread and
// takes no lock (the GPU's queues are the other party, ordered by fences).
// CPU waits happen only in close and flush. Memory: the surface table and
// picture records come from the arena at configure; GPU objects are made at
// open; nothing per picture.
//
// GpuDecoderResult: 0 submitted, 1 ok, 2 busy or not yet, 3 bad argument or
// wrong state, 4 unsupported, 5 device removed, 6 failed. The HRESULT of a
// failure stays in `last_hresult`.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/base/arena.h"
#include "engine/input/block_source.h"
#include "engine/input/container_types.h"
#include "engine/platform/gpu/gpu_video.h"
#include "engine/platform/thread/thread.h"
#include "engine/video/dxva_structures.h"

namespace media::video {

enum GpuDecoderResult : uint8_t {
  kGpuSubmitted = 0,
  kGpuOk = 1,
  kGpuBusy = 2,
  kGpuBadArgument = 3,
  kGpuUnsupported = 4,
  kGpuDeviceRemoved = 5,
  kGpuFailed = 6,
};

enum GpuDecoderKind : uint8_t { kGpuKindH264 = 0, kGpuKindHevc = 1, kGpuKindUpload = 2 };

inline constexpr uint64_t kGpuSurfaceNone = UINT64_MAX;
inline constexpr uint32_t kGpuMaxSurfaces = 32;
inline constexpr uint32_t kGpuMaxNalUnits = 256;
inline constexpr uint32_t kGpuStagingBuffers = 4;
inline constexpr int64_t kGpuTimeNone = INT64_MIN;
inline constexpr uint32_t kGpuParameterSetBytes = 16384;

inline uint64_t gpu_surface_handle(uint32_t index, uint32_t generation) {
  return uint64_t(index) | (uint64_t(generation) << 32);
}

struct GpuDecoderConfig {
  uint8_t kind;  // GpuDecoderKind
  uint16_t coded_width;
  uint16_t coded_height;
  uint32_t surface_count;   // 2..32
  uint32_t bitstream_bytes; // 128 B .. 256 MiB, a multiple of 128
  uint32_t first_epoch;
  uint32_t producer_tag;
  uint32_t return_tag;      // differs from producer_tag
  uint8_t ten_bit;          // P010 and Main 10; not with H.264
  uint8_t decode_threads;   // the stand-in decoder's threads; 0: one for each processor the process may use
};

struct GpuNalRange {
  uint32_t offset;  // of the NAL header byte within the sample
  uint32_t size;
};

// Built by the DXVA builders, read by submit. Pointers are borrowed for the
// call.
struct GpuDecodeRequest {
  input::SampleRecord sample;
  platform::BlockView view;
  const GpuNalRange* nal_ranges;
  uint64_t nal_count;
  const uint64_t* reference_handles;
  uint64_t reference_count;
  const DXVA_PicParams_H264* h264_picture_params;
  const DXVA_Qmatrix_H264* h264_qmatrix;
  const DXVA_PicParams_HEVC* hevc_picture_params;
  const DXVA_Qmatrix_HEVC* hevc_qmatrix;
  uint32_t colour;  // primaries 24..31, transfer 16..23, bit 8 full range, matrix 0..7
  uint16_t visible_right;   // exclusive; 0: the coded width
  uint16_t visible_bottom;  // exclusive; 0: the coded height
  uint16_t visible_left;
  uint16_t visible_top;
  uint8_t reference;  // stays a reference until gpu_decoder_release_held_surface
  uint8_t output;     // handed to a consumer; 0 for pictures decoded only as references
};

enum : uint16_t { kFrameFormatNv12 = 1, kFrameFormatP010 = 2 };
inline constexpr uint16_t kFrameNotForOutput = 16;

struct DecodedFrame {
  int64_t pts;
  int64_t duration;
  uint64_t fence_value;  // the decode fence reaches it when the picture is complete
  uint32_t surface_index;
  uint32_t surface_generation;
  uint32_t epoch;
  uint32_t producer_tag;
  uint32_t colour;
  uint16_t coded_width;
  uint16_t coded_height;
  uint16_t visible_left;
  uint16_t visible_top;
  uint16_t visible_right;
  uint16_t visible_bottom;
  uint16_t format;  // 1 NV12, 2 P010
  uint16_t flags;   // kFrameNotForOutput
};
static_assert(sizeof(DecodedFrame) == 64);
static_assert(offsetof(DecodedFrame, fence_value) == 16);
static_assert(offsetof(DecodedFrame, colour) == 40);
static_assert(offsetof(DecodedFrame, format) == 56);

struct SurfaceHold {
  uint32_t surface_index;
  uint32_t generation;
  uint32_t epoch;
  uint32_t return_tag;
  uint64_t consumer_fence_value;  // 0: the consumer did no GPU work on it
};
static_assert(sizeof(SurfaceHold) == 24);

// A surface the consumer gives back: the first 24 bytes are the SurfaceHold
// handed to gpu_decoder_hold_surface unchanged (its return tag is always 2),
// the rest zero. It travels in a 64-byte ring slot beside DecodedFrame.
inline constexpr uint32_t kReturnedPictureKind = 2;
struct ReturnedPicture {
  SurfaceHold hold;
  uint8_t reserved[40];
};
static_assert(sizeof(ReturnedPicture) == 64);
static_assert(offsetof(ReturnedPicture, hold) == 0);
static_assert(offsetof(SurfaceHold, consumer_fence_value) == 16);

// Every field set: the surface, its generation and seek generation, kind 2,
// the fence value after which the surface may be reused (0: at once).
inline void returned_picture_make(ReturnedPicture* r, uint32_t surface_index, uint32_t generation, uint32_t epoch,
                                  uint64_t fence_value) {
  r->hold.surface_index = surface_index;
  r->hold.generation = generation;
  r->hold.epoch = epoch;
  r->hold.return_tag = kReturnedPictureKind;
  r->hold.consumer_fence_value = fence_value;
  for (uint8_t& b : r->reserved) b = 0;
}

// A picture in CPU memory for kind 2.
struct CpuPicture {
  int64_t time;
  int64_t duration;
  const uint8_t* plane0;  // luma
  const uint8_t* plane1;  // interleaved chroma
  uint32_t pitch0;
  uint32_t pitch1;
  uint32_t width;
  uint32_t height;
  uint32_t colour;
  uint16_t visible_left;
  uint16_t visible_top;
  uint16_t visible_right;   // 0: width
  uint16_t visible_bottom;  // 0: height
  uint8_t output;
};

struct StagingBuffer {
  platform::GpuResource* buffer;
  uint8_t* mapping;
  uint64_t fence_value;  // of the last copy that read it
};

struct DecoderSurfaceEntry {
  uint64_t last_decode_fence;
  uint64_t consumer_fence;
  uint32_t generation;
  uint8_t in_use;
  uint8_t decoded;
  uint8_t reference_hold;
  uint8_t returned;
  uint8_t not_for_output;
};

struct SurfacePictureRecord {
  platform::GpuResource* texture;
  platform::GpuResource* bitstream;
  platform::GpuResource* upload;
  platform::GpuCommandAllocator* copy_allocator;
  platform::GpuCommandAllocator* decode_allocator;
  platform::GpuCommandList* copy_list;
  platform::GpuCommandList* decode_list;
  uint64_t submission_fence;  // 0: none since open or flush
  uint8_t* upload_mapping;
  DXVA_PicParams_H264 h264_params;
  DXVA_Qmatrix_H264 h264_qmatrix;
  DXVA_PicParams_HEVC hevc_params;
  DXVA_Qmatrix_HEVC hevc_qmatrix;
  DXVA_Slice_H264_Short h264_slices[kGpuMaxNalUnits];
  DXVA_Slice_HEVC_Short hevc_slices[kGpuMaxNalUnits];
};

struct GpuDecoderSession {
  StagingBuffer staging[kGpuStagingBuffers];  // kind 2
  platform::GpuPlacedFootprint staging_planes[2];
  uint32_t staging_rows[2];
  uint64_t staging_bytes;
  uint32_t next_staging;
  SurfacePictureRecord* pictures;
  DecoderSurfaceEntry* surfaces;
  uint32_t surface_count;
  GpuDecoderConfig config;
  platform::GpuDevice* device;  // one reference
  platform::GpuVideoDecoder* decoder;
  platform::GpuVideoDecoderHeap* decoder_heap;
  platform::GpuHeap* bitstream_heap;
  platform::GpuQueue* copy_queue;
  platform::GpuQueue* decode_queue;  // kinds 0 and 1
  platform::GpuFence* copy_fence;
  platform::GpuFence* decode_fence;
  platform::GpuFence* consumer_fence;  // one reference; may be null
  platform::GpuQueryHeap* query_heap;
  platform::GpuResource* readback;
  uint8_t* readback_mapping;
  platform::Event wait_event;  // auto-reset, for CPU waits on fences
  uint64_t fence_counter;      // the value the last submission signalled
  uint64_t highest_consumer_fence;
  uint32_t current_epoch;
  uint32_t last_hresult;
  uint8_t open;
  uint8_t failed;
  uint32_t surface_height;  // the texture's rows: the coded height, rounded up when the decoder asks
  // The stand-in decoder's own input: the stream's parameter-set units in
  // Annex B, sent with the next decode when `parameter_sets_pending`.
  uint8_t* parameter_sets;  // kGpuParameterSetBytes from the arena
  uint32_t parameter_set_bytes;
  uint8_t parameter_sets_pending;
};

// Clears every field and sets the configuration defaults (H.264, 1920 x 1088,
// 20 surfaces, 4 MiB bitstream buffers, epoch 1, tags 1 and 2, one decode
// thread).
void gpu_decoder_config_defaults(GpuDecoderSession* session);

// 1 configured and open; 3 bad configuration, a session already configured,
// no device or a frozen arena; 6 (E_OUTOFMEMORY) when the arena refuses; or
// open's result.
GpuDecoderResult gpu_decoder_configure(GpuDecoderSession* session, core::Arena* arena, platform::GpuDevice* device,
                                       platform::GpuFence* consumer_fence, const GpuDecoderConfig& config);
// Creates every GPU object of the configured kind: 1, 4 unsupported, 6.
GpuDecoderResult gpu_decoder_open(GpuDecoderSession* session, platform::GpuDevice* device,
                                  platform::GpuFence* consumer_fence);
bool gpu_decoder_config_matches(const GpuDecoderSession* session, const platform::GpuDevice* device,
                                const platform::GpuFence* consumer_fence, const GpuDecoderConfig& config);

// The stand-in decoder's parameter sets: `units` concatenated in Annex B (each
// with its 00 00 01). Call after configure and whenever the parser accepts a
// new set; they go with the next submit (and again after a reopen).
// 1, or 3 when not configured or larger than 16 KiB.
GpuDecoderResult gpu_decoder_set_parameter_sets(GpuDecoderSession* session, const uint8_t* units, uint32_t bytes);

// The parameter sets an access unit of `length_size`-prefixed NAL units
// carries (H.264 SPS/PPS, HEVC VPS/SPS/PPS), written to `out` in Annex B for
// gpu_decoder_set_parameter_sets: the bytes written; a set that no longer
// fits is left out.
uint32_t gpu_decoder_in_band_sets(const uint8_t* au, uint32_t size, uint32_t length_size, bool h264, uint8_t* out,
                                  uint32_t capacity);

// 0 submitted (frame filled), 2 busy (no surface, reference not ready),
// 3 bad request, 4 unsupported stream, 5 device removed, 6 failed.
GpuDecoderResult gpu_decoder_submit_picture(GpuDecoderSession* session, const GpuDecodeRequest& request,
                                            DecodedFrame* frame);
// Kind 2: 0 submitted, 2 busy (staging buffer or surfaces), 3, 5, 6.
GpuDecoderResult gpu_decoder_upload_picture(GpuDecoderSession* session, const CpuPicture& picture,
                                            DecodedFrame* frame);
// 1 complete (statistics copied), 2 not yet, 3 bad handle, 5 or 6.
GpuDecoderResult gpu_decoder_poll_surface(GpuDecoderSession* session, uint64_t handle,
                                          platform::GpuDecodeStatistics* statistics);
bool gpu_decoder_hold_surface(GpuDecoderSession* session, const SurfaceHold& hold);
bool gpu_decoder_release_held_surface(GpuDecoderSession* session, uint64_t handle);
bool gpu_decoder_free_surface(GpuDecoderSession* session, uint64_t handle);
bool gpu_decoder_surfaces_idle(const GpuDecoderSession* session);
// 1; 2 while a surface is out; 3 not open, failed or epoch 0; 5, 6.
GpuDecoderResult gpu_decoder_flush(GpuDecoderSession* session, uint32_t epoch);
// 1 closed (or nothing to close); 2 while a surface is out (nothing released); 5, 6.
GpuDecoderResult gpu_decoder_close(GpuDecoderSession* session);
GpuDecoderResult gpu_decoder_shutdown(GpuDecoderSession* session);
GpuDecoderResult gpu_decoder_reset(GpuDecoderSession* session);
// 3 without picture records or device, or an epoch below first_epoch; else open's result.
GpuDecoderResult gpu_decoder_reopen(GpuDecoderSession* session, platform::GpuDevice* device,
                                    platform::GpuFence* consumer_fence, uint32_t epoch);
// Releases every object without waiting (device loss, before a reopen).
void gpu_decoder_release(GpuDecoderSession* session);

// The surface texture of an index (for consumers binding views); null past
// the count or when closed. Borrowed from the session.
platform::GpuResource* gpu_decoder_surface_texture(const GpuDecoderSession* session, uint32_t index);
// Test hook: presets the generation of a free surface.
bool gpu_decoder_preset_generation(GpuDecoderSession* session, uint32_t index, uint32_t generation);

}  // namespace media::video
