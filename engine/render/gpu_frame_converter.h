// The host-picture converter: pictures the host hands over in CPU memory
// (8-bit planes or P010) converted on a device of its own with the player's
// conversion pipelines (and the neural upscaler when it can be made), read
// back as RGBA into mapped memory for the host's analysis and
// media_query_gpu_image. Three slots are in flight; a picture that finds
// its slot busy is dropped and counted, never waited for.
//
// Constructed in the engine's storage; owns everything it creates until it
// is closed. Used from the host's threads that call the C interface, one at
// a time (the engine does not serialise them). GPU work is ordered by the
// one fence. Nothing is allocated per picture.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/platform/gpu/gpu_dispatch.h"
#include "engine/platform/thread/thread.h"
#include "engine/render/conversion_pipelines.h"
#include "engine/render/neural_upscaler.h"

namespace media::render {

// What the last finished conversion of a slot describes (copied out).
struct GpuImageInfo {
  uint64_t reserved;            // the image's GPU handle: 0
  int64_t time;                 // the picture's, as submitted; -1 none
  uint32_t sequence;            // low 32 bits of the slot's fence value
  uint32_t width, height;       // output size
  uint32_t row_pitch;           // bytes between readback rows
  const uint8_t* pixels;        // first readback pixel, RGBA8; the converter's until the slot is reused
  uint32_t left, top, right, bottom;  // source region
  uint32_t reconstruction;      // 0 bilinear, 1 edge-directed, 2 neural
  uint32_t picture_flags;       // Parameters::pictureFlags used
  double gpu_ms;                // GPU time of the conversion, -1 until measured
  float roll;                   // radians, for transformed pictures, else 0
  uint8_t ten_bit;
  uint32_t orientation[4];      // the orientation matrix used (entries as two's complement)
  uint8_t letterbox;            // the picture does not fill the output
  uint32_t box_left, box_top, box_right, box_bottom;  // the picture inside the output when letterboxed
};

// Given with each picture.
struct GpuFrameMeta {
  float zoom;                   // at least 1; NaN means 1
  float centre_x, centre_y;     // fractions of the input
  float roll;                   // radians
  float stabilisation[3];       // offsets (output pixels) and angle (radians)
  uint8_t restart_micro;        // restart the micro-motion history
  int32_t orientation[4];       // 2x2 row-major quarter-turn or mirror
  uint8_t letterbox;            // fit the whole region inside the output
};

struct GpuPictureControls {
  float brightness, contrast, saturation, gamma, lift, micro_gain;
  uint32_t reconstruction;      // 0 bilinear, 1 edge-directed, 2 neural
};

struct ConverterSlot {
  platform::GpuCommandAllocator* allocator;
  platform::GpuCommandList* list;
  platform::GpuResource* upload;    // the input planes at the input footprints; generic read
  uint8_t* upload_mapped;
  platform::GpuResource* input;     // NV12, or P010 when ten-bit
  platform::GpuResource* output;    // R8G8B8A8_UNORM, unordered access
  platform::GpuResource* readback;  // the output footprint; copy destination
  const uint8_t* readback_mapped;
  uint64_t fence_value;
  GpuImageInfo info;
  uint8_t busy;
};

inline constexpr uint32_t kConverterSlots = 3;
inline constexpr uint32_t kConverterDescriptors = 11;  // 3 per slot (luma, chroma, output), upscaled UAV, SRV
inline constexpr uint32_t kConverterUpscaledUav = 9;
inline constexpr uint32_t kConverterUpscaledSrv = 10;

struct GpuFrameConverter {
  platform::GpuDevice* device;
  platform::GpuQueue* queue;
  platform::GpuFence* fence;
  platform::Event event;                // auto-reset, for the close's bounded wait
  platform::GpuResource* upscaled;      // R16_FLOAT, twice the input, or null
  platform::GpuDescriptorHeap* heap;    // kConverterDescriptors, shader visible
  platform::GpuQueryHeap* timestamps;   // 6 (two per slot), or null
  platform::GpuResource* timestamp_readback;  // 48 bytes, or null
  const uint64_t* timestamp_mapped;
  GpuConversionPipelines pipelines;
  NeuralUpscaler upscaler;
  ConverterSlot slots[kConverterSlots];
  platform::GpuPlacedFootprint input_planes[2];
  platform::GpuPlacedFootprint output_footprint;
  uint32_t input_width, input_height, output_width, output_height;
  uint32_t descriptor_increment;
  uint32_t next_slot;
  uint64_t fence_counter;               // the last value signalled
  uint8_t ten_bit;
  uint64_t timestamp_frequency;         // 0: no GPU timing
  int32_t newest;                       // newest finished slot, -1 none
  GpuPictureControls controls;
  // Micro-motion: two halves of output width x output height in the motion buffer.
  uint8_t micro_restart;
  uint32_t history_half;
  uint32_t history_width, history_height;
  double previous_mapping[8];           // viewM0..3, viewT0..1, region left and top of the last stored picture
  uint8_t history_valid;
  uint64_t pictures_submitted, conversions_completed, history_restarts, small_warp_pictures, large_warp_pictures,
      transformed_pictures, busy_drops;
  double largest_gpu_ms;
  uint32_t last_hr;
};

// Constructs the record: no device, newest -1, every slot's GPU time -1.
void gpu_frame_converter_init(GpuFrameConverter* c);

// Closes, then opens for input and output sizes (input 64..4096, output
// 16..8192 a side, all even; else kHrInvalidArg in last_hr) on the first
// hardware adapter that makes a feature level 11.0 device (none:
// kHrDxgiUnsupported). True when open; on false last_hr says why and
// nothing is held.
bool gpu_frame_converter_open(GpuFrameConverter* c, uint32_t input_width, uint32_t input_height,
                              uint32_t output_width, uint32_t output_height, bool ten_bit);
// Waits at most 5 s for the GPU, then releases everything. Harmless twice.
void gpu_frame_converter_close(GpuFrameConverter* c);

// Submits one 8-bit picture: luma rows of `luma_stride` bytes, U and V rows
// of `chroma_stride` (half width, half height). Borrowed for the call only.
// 0 submitted; 1 the slot is busy (dropped, counted); 2 refused (not open,
// a plane missing, a luma stride below the input width or a chroma stride
// below half of it, an earlier failure) or failed (last_hr).
uint32_t gpu_frame_converter_submit(GpuFrameConverter* c, const uint8_t* luma, uint32_t luma_stride,
                                    const uint8_t* u, const uint8_t* v, uint32_t chroma_stride, int64_t time,
                                    const GpuFrameMeta* meta);
// Submits one P010 picture (16-bit samples, interleaved chroma) to a
// ten-bit converter; strides in bytes, each at least twice the input width.
// Codes as gpu_frame_converter_submit.
uint32_t gpu_frame_converter_submit_p010(GpuFrameConverter* c, const uint16_t* luma, uint32_t luma_stride,
                                         const uint16_t* chroma, uint32_t chroma_stride, int64_t time,
                                         const GpuFrameMeta* meta);
// Clamps and stores the controls (NaN takes the neutral value); raising the
// micro gain above 1 from at most 1 restarts the micro-motion history.
void gpu_frame_converter_set_picture_controls(GpuFrameConverter* c, const GpuPictureControls* controls);
// Collects finished slots.
void gpu_frame_converter_poll(GpuFrameConverter* c);
// Polls, then copies the newest finished slot's description: false when
// there is none or it is busy again.
bool gpu_frame_converter_latest(GpuFrameConverter* c, GpuImageInfo* out);

// The recording's choices for one picture, without a device: region, view,
// reconstruction and flags. Exposed for the converter's tests.
struct ConverterPlan {
  uint32_t left, top, right, bottom;
  int32_t orientation[4];
  float roll;
  uint8_t transformed, letterbox;
  uint32_t box_left, box_top, box_right, box_bottom;
  double view[6];          // output pixel centre -> source position from the region's corner
  uint32_t reconstruction;
};
void gpu_frame_converter_plan(const GpuFrameConverter* c, const GpuFrameMeta* meta, ConverterPlan* plan);
// The conversion's constants for a plan; the recording adds pictureFlags
// and the micro-motion fields.
void gpu_frame_converter_parameters(const GpuFrameConverter* c, const ConverterPlan& plan, Parameters* out);

}  // namespace media::render
