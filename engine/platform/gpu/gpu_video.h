// Video decoding on the CPU GPU: decode support, the video decoder and its
// heap, and the DecodeFrame operation of video-decode command lists.
//
// The decoder takes what a hardware decoder takes (picture parameters,
// inverse-quantisation matrices, slice control, the bitstream buffer with
// 00 00 01 start codes, output and reference surfaces) and checks it the way
// the hardware path would. It decodes with libavcodec, one context per
// decoder, with slice threads (as many as asked, no more than the
// processors this process may use), from the bitstream buffer itself. Its own extra
// input is the stream's parameter-set NAL units (Annex B), which travel with
// the next DecodeFrame after the engine's parser accepts them, because the
// hardware's parameter records do not carry everything libavcodec needs.
//
// The picture libavcodec allocates while one access unit is sent is complete
// when the send returns (slice threads return with the picture done; frame
// threads would hand a picture out only once later ones are sent, which the
// engine's rule that a reference waits for its consumer's return before a
// picture naming it is submitted could never allow); the whole coded picture is copied into the output
// surface (NV12 or P010, 10-bit samples in the high bits) and the queue's
// next signal then means the surface holds it. What the decoder would output
// in display order is drained and dropped: pictures leave in decode order,
// and reordering stays the engine's.
#pragma once
#include <cstdint>

#include "engine/platform/gpu/gpu_commands.h"

namespace media::platform {

enum GpuVideoProfile : uint8_t {
  kVideoProfileNone = 0,
  kVideoProfileH264 = 1,
  kVideoProfileHevcMain = 2,
  kVideoProfileHevcMain10 = 3,
};

inline constexpr uint32_t kVideoDecodeTier2 = 2;
// D3D12_VIDEO_DECODE_CONFIGURATION_FLAGS.
inline constexpr uint32_t kDecodeConfigHeightAlignment = 0x1;      // surfaces rounded up to 32 rows
inline constexpr uint32_t kDecodeConfigReferenceOnly = 0x4;        // reference-only allocations required
// D3D12_VIDEO_DECODE_SUPPORT_FLAG_SUPPORTED.
inline constexpr uint32_t kDecodeSupportSupported = 0x1;

struct GpuDecodeSupportQuery {
  uint32_t node;
  uint8_t profile;  // GpuVideoProfile
  uint8_t encrypted;
  uint8_t interlaced;
  uint32_t width;
  uint32_t height;
  uint32_t format;  // the decode format
  uint32_t frame_rate_numerator;
  uint32_t frame_rate_denominator;
  uint32_t bit_rate;
  // answers
  uint32_t support_flags;
  uint32_t configuration_flags;
  uint32_t tier;
};

// D3D12_FEATURE_VIDEO_DECODE_SUPPORT: kHrOk and the answers; supported for
// H.264 with NV12 and HEVC Main (NV12) or Main 10 (P010), progressive and
// clear, up to 8192 x 8192 (H.264: 4096 x 4096), tier 2 with the height
// alignment flag. kHrInvalidArg for a node other than 0.
uint32_t gpu_check_decode_support(GpuDevice* device, GpuDecodeSupportQuery* query);

struct GpuVideoDecoder {
  GpuObject object;
  GpuDevice* device;
  uint8_t profile;
  struct GpuAvDecoder* av;  // the libavcodec side (gpu_video.cpp)
};

struct GpuVideoDecoderHeap {
  GpuObject object;
  GpuDevice* device;
  uint8_t profile;
  uint32_t width;
  uint32_t height;
  uint32_t format;
  uint32_t max_pictures;  // MaxDecodePictureBufferCount
};

// One thread.
uint32_t gpu_video_decoder_create(GpuDevice* device, uint32_t node, uint8_t profile, GpuVideoDecoder** out);
// The stand-in's own choice: `threads` slice threads (0: one for each
// processor the process may use; never more than those, nor than
// kDecodeMaxThreads). They help only streams cut in several slices or coded
// with wavefront rows, as most HEVC is.
inline constexpr uint32_t kDecodeMaxThreads = 16;
uint32_t gpu_video_decoder_create_threaded(GpuDevice* device, uint32_t node, uint8_t profile, uint32_t threads,
                                           GpuVideoDecoder** out);
// The threads the decoder decodes with.
uint32_t gpu_video_decoder_threads(const GpuVideoDecoder* decoder);
// The decoder heap. `max_bitstream_bytes` is the stand-in's own input (the
// largest bitstream a DecodeFrame brings) and must be non-zero; the
// decoder's packet buffer grows to the largest bitstream once, on the decode
// queue's thread, and is then reused.
uint32_t gpu_video_decoder_heap_create(GpuDevice* device, uint8_t profile, uint32_t width, uint32_t height,
                                       uint32_t format, uint32_t max_pictures, uint32_t max_bitstream_bytes,
                                       GpuVideoDecoderHeap** out);

// Forgets every picture of the stream (avcodec_flush_buffers). The caller has
// waited for every decode of this decoder; the parameter sets are kept.
void gpu_video_decoder_flush(GpuVideoDecoder* decoder);

inline constexpr uint32_t kDecodeMaxReferences = 32;
inline constexpr uint32_t kDecodeMaxParameterBytes = 16384;

// D3D12_VIDEO_DECODE_ARGUMENT_TYPE values, plus the stand-in's own.
inline constexpr uint32_t kDecodeArgumentPictureParameters = 0;
inline constexpr uint32_t kDecodeArgumentInverseQuantizationMatrix = 1;
inline constexpr uint32_t kDecodeArgumentSliceControl = 2;

// What DecodeFrame takes; the byte arguments are copied into the list.
struct GpuDecodeFrameInput {
  const void* picture_parameters;
  uint32_t picture_parameters_bytes;
  const void* qmatrix;  // null when not sent
  uint32_t qmatrix_bytes;
  const void* slice_control;
  uint32_t slice_control_bytes;
  const uint8_t* parameter_sets;  // Annex B units for the stand-in; null when none are new
  uint32_t parameter_set_bytes;
  GpuResource* bitstream;
  uint64_t bitstream_offset;
  uint64_t bitstream_bytes;
  GpuVideoDecoderHeap* heap;
  GpuResource* const* references;  // `reference_count` textures (may be null entries), or null
  uint32_t reference_count;
  GpuResource* output;
  uint32_t output_subresource;
};

// Records a DecodeFrame on a video-decode list: checks sizes, the current
// picture's and the references' indices, that every named reference surface
// is present and matches the heap, and copies the arguments.
void gpu_cmd_decode_frame(GpuCommandList* list, GpuVideoDecoder* decoder, const GpuDecodeFrameInput& input);

// Executes one recorded decode (the decode queue's thread).
void gpu_decode_frame_execute(GpuDecodeFrameArguments* args, GpuDecodeStatistics* statistics);

// Runs a recorded decode's libavcodec work before its turn (the decode
// queue's thread, while it waits for the consumer to finish reading a
// reference surface, gpu_queue_wait_references): libavcodec decodes from the
// picture buffer of its own and reads no surface, so only the copy into the
// output surface, at the decode's turn, must wait. At most one decode is
// prepared at a time; a flush forgets it.
void gpu_video_decoder_prepare(const GpuDecodeFrameArguments* args);

}  // namespace media::platform
