// The conversion pipelines of one device: YCbCr pictures (NV12 or P010
// planes) to RGBA in one dispatch, with HDR tone mapping, reconstruction,
// picture controls, the view transform and micro-motion, plus the HDR peak
// passes and the analysis passes that read the same planes. The presenter,
// the host GPU decode adapter and the standalone converter each own one set.
//
// These functions only record: the caller has set the descriptor heap, made
// the planes readable and the output writable, and owns lists and fences.
// One thread at a time per set (the owner's).
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/platform/gpu/gpu_dispatch.h"

namespace media::render {

// The constant block of every conversion and analysis kernel: 44 u32 root
// constants. Fields ending in "Bits" and the view and micro matrices carry
// the bit pattern of an f32.
struct Parameters {
  uint32_t width;         // output width (the dispatch covers width x height)
  uint32_t height;
  uint32_t codedWidth;    // luma texture size
  uint32_t codedHeight;
  uint32_t left;          // source region in luma pixels, right and bottom exclusive
  uint32_t top;
  uint32_t right;
  uint32_t bottom;
  uint32_t matrixId;      // H.273 matrix coefficients: 1 BT.709, 9 BT.2020, else BT.601
  uint32_t fullRange;
  uint32_t tenBit;        // 1: 16-bit planes (P010)
  uint32_t primaries;     // H.273 colour primaries
  uint32_t transfer;      // H.273 transfer: 16 PQ, 18 HLG are HDR
  uint32_t peakMode;      // 0: measured each picture, else fixedPeakBits
  uint32_t fixedPeakBits;
  uint32_t targetBits;    // target white, nits
  uint32_t reconstruction;  // 0 bilinear, 1 edge-directed, 2 neural
  uint32_t sharpnessBits;
  uint32_t noiseBits;
  uint32_t chromaMode;    // 0 nearest chroma; 1 + t bilinear, sited as H.273 chroma location type t (1: H.264/HEVC)
  uint32_t peakDtBits;    // seconds since the last measured picture
  uint32_t peakFlags;     // bit 0: restart the peak smoothing
  uint32_t filterFlags;   // kFilter* below
  uint32_t pictureFlags;  // kPicture* below
  uint32_t brightnessBits;
  uint32_t contrastBits;
  uint32_t saturationBits;
  uint32_t gammaBits;
  uint32_t liftBits;
  uint32_t microBits;     // micro-motion gain, 1 = off
  uint32_t viewM0;        // output pixel centre to source position from the region's corner, 2x2 row-major
  uint32_t viewM1;
  uint32_t viewM2;
  uint32_t viewM3;
  uint32_t viewT0;
  uint32_t viewT1;
  uint32_t microRead;     // element offsets in `motion` of the histories
  uint32_t microWrite;
  uint32_t microM0;       // warp current -> previous picture, 2x3 row-major
  uint32_t microM1;
  uint32_t microM2;
  uint32_t microM3;
  uint32_t microM4;
  uint32_t microM5;
};
static_assert(sizeof(Parameters) == 176);
static_assert(offsetof(Parameters, width) == 0 && offsetof(Parameters, height) == 4);
static_assert(offsetof(Parameters, codedWidth) == 8 && offsetof(Parameters, codedHeight) == 12);
static_assert(offsetof(Parameters, left) == 16 && offsetof(Parameters, top) == 20);
static_assert(offsetof(Parameters, right) == 24 && offsetof(Parameters, bottom) == 28);
static_assert(offsetof(Parameters, matrixId) == 32 && offsetof(Parameters, fullRange) == 36);
static_assert(offsetof(Parameters, tenBit) == 40 && offsetof(Parameters, primaries) == 44);
static_assert(offsetof(Parameters, transfer) == 48 && offsetof(Parameters, peakMode) == 52);
static_assert(offsetof(Parameters, fixedPeakBits) == 56 && offsetof(Parameters, targetBits) == 60);
static_assert(offsetof(Parameters, reconstruction) == 64 && offsetof(Parameters, sharpnessBits) == 68);
static_assert(offsetof(Parameters, noiseBits) == 72 && offsetof(Parameters, chromaMode) == 76);
static_assert(offsetof(Parameters, peakDtBits) == 80 && offsetof(Parameters, peakFlags) == 84);
static_assert(offsetof(Parameters, filterFlags) == 88 && offsetof(Parameters, pictureFlags) == 92);
static_assert(offsetof(Parameters, brightnessBits) == 96 && offsetof(Parameters, contrastBits) == 100);
static_assert(offsetof(Parameters, saturationBits) == 104 && offsetof(Parameters, gammaBits) == 108);
static_assert(offsetof(Parameters, liftBits) == 112 && offsetof(Parameters, microBits) == 116);
static_assert(offsetof(Parameters, viewM0) == 120 && offsetof(Parameters, viewM1) == 124);
static_assert(offsetof(Parameters, viewM2) == 128 && offsetof(Parameters, viewM3) == 132);
static_assert(offsetof(Parameters, viewT0) == 136 && offsetof(Parameters, viewT1) == 140);
static_assert(offsetof(Parameters, microRead) == 144 && offsetof(Parameters, microWrite) == 148);
static_assert(offsetof(Parameters, microM0) == 152 && offsetof(Parameters, microM1) == 156);
static_assert(offsetof(Parameters, microM2) == 160 && offsetof(Parameters, microM3) == 164);
static_assert(offsetof(Parameters, microM4) == 168 && offsetof(Parameters, microM5) == 172);
inline constexpr uint32_t kParameterWords = sizeof(Parameters) / 4;

inline constexpr uint32_t kFilterReconstruct = 1;   // edge-directed or neural reconstruction
inline constexpr uint32_t kFilterDither = 2;        // clear only for the shared texture's HDR output modes
inline constexpr uint32_t kFilterComparison = 4;    // left half unprocessed, right half enhanced
inline constexpr uint32_t kFilterView = 8;          // viewM/viewT given
inline constexpr uint32_t kFilterHostView = 16;     // set with kFilterView by the host-picture converter
inline constexpr uint32_t kFilterHistogram = 32;
inline constexpr uint32_t kFilterBlockStats = 64;
inline constexpr uint32_t kFilterLetterbox = 128;
inline constexpr uint32_t kFilterHdrOutput = 256;   // mode 1: PQ BT.2020 output
inline constexpr uint32_t kFilterHdrLinear = 512;   // with 256 (768): mode 2, linear BT.709 where 1.0 = 80 nits

inline constexpr uint32_t kPictureControls = 1;
inline constexpr uint32_t kPictureMicroRead = 2;
inline constexpr uint32_t kPictureMicroRestart = 4;
inline constexpr uint32_t kPictureMicroWrite = 8;
inline constexpr uint32_t kPictureMicroWarp = 16;

// The buffer the HDR peak passes and the block statistics share.
inline constexpr uint32_t kPeakBufferBytes = 1088;
inline constexpr uint32_t kBlocksBufferBytes = 1u << 20;
inline constexpr uint32_t kPeakMeasured = 0;     // u32: largest signal of the picture x 65535 (atomic max)
inline constexpr uint32_t kPeakSmoothed = 4;     // f32: smoothed peak, PQ signal
inline constexpr uint32_t kPeakPictures = 8;
inline constexpr uint32_t kPeakJumps = 12;
inline constexpr uint32_t kPeakRestarts = 16;
inline constexpr uint32_t kPeakBlockSum = 32;
inline constexpr uint32_t kPeakBlockCount = 36;
inline constexpr uint32_t kPeakBlockMax = 40;
inline constexpr uint32_t kPeakBlocksChanged = 44;
// Four u32 atomic maxima: the picture's bright extent in the black-bar
// scan's encoding (perception::CropScan: 65536 - first bright row, last
// bright row + 1, 65536 - first bright column, last bright column + 1),
// relative to the region's top left; 0 where nothing bright was seen.
inline constexpr uint32_t kPeakExtremes = 48;
inline constexpr uint32_t kPeakHistograms = 64;  // two 64-bin histograms of {weight, weighted position}

// Root parameters.
enum ConversionRoot : uint32_t {
  kRootPlanes = 0,     // table: luma t0, chroma t1
  kRootOutput = 1,     // table: rgb u0
  kRootParameters = 2,
  kRootPeak = 3,       // u1
  kRootNeural = 4,     // table: t2
  kRootMotion = 5,     // u2
  kRootBlocks = 6,     // u3
  kConversionRootCount = 7,
};

// Pipeline indices, in creation order.
enum ConversionPipeline : uint32_t {
  kPipeSdr = 0,
  kPipeHdr,
  kPipeComparisonSdr,
  kPipeComparisonHdr,
  kPipeMotionSdr,
  kPipeMotionHdr,
  kPipeMotionComparisonSdr,
  kPipeMotionComparisonHdr,
  kPipePeakFinalize,
  kPipePeakMeasure,
  kPipeBlockStatistics,
  kPipePeakClear,
  kPipeLumaGrid,
  kPipeTileStatistics,
  kPipeCellStatistics,
  kConversionPipelineCount,
};

struct GpuConversionPipelines {
  platform::GpuRootSignature* root;
  platform::GpuPipeline* pipelines[kConversionPipelineCount];  // ConversionPipeline order
  platform::GpuResource* peak;    // kPeakBufferBytes, default heap
  platform::GpuResource* blocks;  // kBlocksBufferBytes, default heap
  platform::GpuResource* motion;  // created on demand
  uint32_t motion_capacity;       // elements of `motion`
  uint32_t simd_level;            // the kernel forms the pipelines run
  // The last gpu_conversion_bind, restored after an analysis pass.
  struct {
    platform::GpuDescriptorHeap* planes_heap;
    uint32_t planes_start;
    platform::GpuDescriptorHeap* output_heap;
    uint32_t output_start;
    platform::GpuDescriptorHeap* neural_heap;
    uint32_t neural_start;
    Parameters parameters;
  } bound;
};

// Constructs an empty set (every field zero).
void gpu_conversion_pipelines_construct(GpuConversionPipelines* set);

// Creates the signature, the 15 pipelines in ConversionPipeline order, the
// peak and the blocks buffers (common state). kHrOk; kHrInvalidArg when the
// set already holds a signature or there is no device; else the first
// failure, with everything made so far released. `simd_level` is a
// platform::SimdLevel (callers pass cpu_simd_level(); tests lower it).
uint32_t gpu_conversion_pipelines_create(GpuConversionPipelines* set, platform::GpuDevice* device,
                                         uint32_t simd_level);
// Releases every object; a second call is harmless.
void gpu_conversion_pipelines_release(GpuConversionPipelines* set);
// Keeps the motion buffer when it holds `elements`; else replaces it by one
// of max(elements, 64) f32. kHrOk or the creation's failure (the old buffer
// is gone then and the capacity 0).
uint32_t gpu_conversion_ensure_motion_buffer(GpuConversionPipelines* set, platform::GpuDevice* device,
                                             uint32_t elements);

// A descriptor table: the heap and its first slot.
struct GpuTable {
  platform::GpuDescriptorHeap* heap;
  uint32_t start;
};

// Sets the signature and all seven root parameters (the neural table falls
// back to the planes, the motion buffer to the peak buffer).
void gpu_conversion_bind(GpuConversionPipelines* set, platform::GpuCommandList* list, GpuTable planes,
                         GpuTable output, const Parameters& parameters, const GpuTable* neural);
// Binds, runs the peak passes when the picture is HDR with a measured peak,
// then the conversion dispatch.
void gpu_conversion_record(GpuConversionPipelines* set, platform::GpuCommandList* list, GpuTable planes,
                           GpuTable output, const Parameters& parameters, const GpuTable* neural);
// The pipeline the conversion of `parameters` uses.
uint32_t gpu_conversion_pipeline_for(const Parameters& parameters);
// True when the parameters describe a PQ or HLG picture.
inline bool conversion_is_hdr(const Parameters& p) { return p.transfer == 16 || p.transfer == 18; }

// The analysis passes. Each binds a copy of the parameters with its own
// fields replaced, records its dispatch and copies, and restores the
// caller's bindings where stated.
void gpu_conversion_record_luma_grid(GpuConversionPipelines* set, platform::GpuCommandList* list,
                                     const Parameters& parameters, uint32_t cell_size, uint32_t words_per_row,
                                     uint32_t rows, platform::GpuResource* destination,
                                     platform::GpuResource* readback, uint64_t readback_offset);
void gpu_conversion_record_block_statistics(GpuConversionPipelines* set, platform::GpuCommandList* list,
                                            const Parameters& parameters, platform::GpuResource* statistics,
                                            uint64_t statistics_offset, platform::GpuResource* histogram,
                                            uint64_t histogram_offset);
void gpu_conversion_record_cell_statistics(GpuConversionPipelines* set, platform::GpuCommandList* list,
                                           const Parameters& parameters, float x0, float y0, float x1, float y1,
                                           uint32_t columns, uint32_t rows, platform::GpuResource* destination,
                                           platform::GpuResource* readback, bool barrier);
void gpu_conversion_record_tile_statistics(GpuConversionPipelines* set, platform::GpuCommandList* list,
                                           const Parameters& parameters, float x0, float y0, float x1, float y1,
                                           uint32_t tiles, platform::GpuResource* destination,
                                           platform::GpuResource* readback, uint64_t readback_offset);

}  // namespace media::render
