// The neural upscaler: the luma of a picture's region to a half-float
// picture of twice its size through a small convolutional network, one
// compute dispatch per picture. Per 16 x 16 tile it keeps the tile's source
// codes between pictures and may skip a tile whose source did not change;
// the program counts reused and computed tiles, and each pass copies the two
// counters into a mapped readback buffer.
//
// The network (weights in neural_upscaler_weights.inc, trained by
// tools/upscaler_weights/train.py): a 3 x 3 convolution of the patch into 16
// maps, a 3 x 3 convolution into 8 features (leaky rectifier of slope 0.1
// after both), a 1 x 1 layer into 4 residuals, one per output sub-pixel,
// added to the 2x bilinear value and limited to the range of its four
// source pixels. Flat tiles (range below 1.5/255) skip the network.
//
// One thread at a time per upscaler (its owner's); recording only: the
// caller owns the list, sets the descriptor heap, makes the source readable
// and the upscaled texture writable, and reads the counters after the list's
// fence has passed.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/platform/gpu/gpu_dispatch.h"
#include "engine/render/conversion_pipelines.h"

namespace media::render {

// Root constants b0: the source region and the reuse flags.
struct NeuralRegion {
  uint32_t left;         // source region in luma pixels, right and bottom exclusive
  uint32_t top;
  uint32_t right;
  uint32_t bottom;
  uint32_t codeScale;    // 65535 for 16-bit planes, 255 for 8-bit
  uint32_t temporal;     // bit 0 keep history and count, bit 1 reuse equal tiles, bit 2 also near-equal ones
  uint32_t tilesPerRow;  // ceil((right - left) / 16)
  uint32_t statsOffset;  // bytes of history before the counters
};
static_assert(sizeof(NeuralRegion) == 32);
static_assert(offsetof(NeuralRegion, left) == 0 && offsetof(NeuralRegion, top) == 4);
static_assert(offsetof(NeuralRegion, right) == 8 && offsetof(NeuralRegion, bottom) == 12);
static_assert(offsetof(NeuralRegion, codeScale) == 16 && offsetof(NeuralRegion, temporal) == 20);
static_assert(offsetof(NeuralRegion, tilesPerRow) == 24 && offsetof(NeuralRegion, statsOffset) == 28);

inline constexpr uint32_t kNeuralWeightCount = 1356;
// The constant buffer b1: 339 four-float registers.
struct Weights {
  float packed[kNeuralWeightCount];
};
static_assert(sizeof(Weights) == 5424);
// Offsets into Weights::packed.
inline constexpr uint32_t kNeuralLayer1Weights = 0;    // c * 9 + t
inline constexpr uint32_t kNeuralLayer1Bias = 144;
inline constexpr uint32_t kNeuralLayer2Weights = 160;  // k * 144 + c * 9 + t
inline constexpr uint32_t kNeuralLayer2Bias = 1312;
inline constexpr uint32_t kNeuralLayer3Weights = 1320; // j * 8 + i
inline constexpr uint32_t kNeuralLayer3Bias = 1352;

// The engine's own table (neural_upscaler_weights.inc).
extern const Weights kNeuralUpscalerWeights;

inline constexpr uint32_t kNeuralWeightsBufferBytes = 5632;  // the table, then zeros
inline constexpr uint32_t kNeuralUploadBytes = 5648;         // the weights buffer's bytes and 16 zeros for the counters
inline constexpr uint32_t kNeuralHistoryTileBytes = 800;     // 20 x 20 16-bit codes, two a word, the even one low
inline constexpr uint32_t kNeuralStatsBytes = 16;            // u32 tiles reused, u32 tiles computed, 8 spare

enum NeuralRoot : uint32_t {
  kNeuralRootRegion = 0,    // 8 constants, b0
  kNeuralRootWeights = 1,   // root CBV, b1
  kNeuralRootSource = 2,    // table: t0 (the luma plane)
  kNeuralRootUpscaled = 3,  // table: u0 (R16_FLOAT, twice the region)
  kNeuralRootHistory = 4,   // root UAV, u1 (byte address)
  kNeuralRootCount = 5,
};

struct NeuralUpscaler {
  platform::GpuRootSignature* root;
  platform::GpuPipeline* pipeline;
  platform::GpuResource* weights;        // kNeuralWeightsBufferBytes, default heap, constant-buffer state
  platform::GpuResource* history;        // history_bytes + 16, default heap, unordered access
  platform::GpuResource* stats_readback; // 16 bytes, mapped for the upscaler's lifetime, or null
  const uint32_t* stats;                 // its mapping, or null
  uint32_t max_width, max_height;        // the largest region
  uint32_t history_bytes;                // tiles x 800: where the counters start
  uint32_t last_left, last_top, last_right, last_bottom;
  uint8_t last_sixteen_bit;
  uint8_t history_valid;
  uint8_t reuse_mode;                    // 0 none, 1 equal tiles, 2 also near-equal ones
  uint32_t pictures;                     // pictures recorded
  uint32_t pictures_reuse_allowed;
};

// Every field zero: released, no reuse.
void neural_upscaler_construct(NeuralUpscaler* up);

// Creates the pipeline, the weights buffer (filled from `weights`), the
// history for regions up to width x height and the counters' readback, and
// waits (at most 10 s) for the upload. kHrOk; kHrInvalidArg without device,
// queue or weights, when the upscaler already holds a root signature, or for
// a zero size; kHrFail when the upload does not finish in time; else the
// first failing call's HRESULT, with everything made released. A readback
// that cannot be mapped only leaves the counters reading 0. `simd_level` is
// a platform::SimdLevel (callers pass cpu_simd_level()).
uint32_t neural_upscaler_create(NeuralUpscaler* up, platform::GpuDevice* device, platform::GpuQueue* queue,
                                const Weights* weights, uint32_t width, uint32_t height, uint32_t simd_level);

// Records one pass over region [left, right) x [top, bottom) of the luma
// plane viewed by `source` into the R16_FLOAT texture viewed by `upscaled`
// (tables of the heap the caller set), the region's pixel (x, y) becoming the four at (2x, 2y)..
// (2x + 1, 2y + 1). Returns the `temporal` flags recorded: 0 when the region
// exceeds the creation size (no history, no counters), 1 without reuse, 3
// (reuse mode 1) or 7 (mode 2) when the region and plane depth repeat the
// last pass and the history is valid.
uint32_t neural_upscaler_record(NeuralUpscaler* up, platform::GpuCommandList* list, GpuTable source,
                                GpuTable upscaled, uint32_t left, uint32_t top, uint32_t right, uint32_t bottom, bool sixteen_bit);

// Tiles reused and tiles computed since creation, as the last finished pass
// copied them; both 0 when the readback is not mapped.
void neural_upscaler_tile_stats(const NeuralUpscaler* up, uint32_t* reused, uint32_t* computed);

// Unmaps and releases everything; history invalid, sizes 0. A second call is harmless.
void neural_upscaler_release(NeuralUpscaler* up);

}  // namespace media::render
