// Auto level: how far the picture is tilted, measured from the orientation
// of the straight lines in it. A survey gathers strongly oriented 10x10
// blocks into a histogram of near-axis angles, the pick finds the dominant
// direction, and a filter accepts it only when recent estimates agree and
// eases the applied angle towards it. Angles are degrees here (the rest of
// perception uses radians).
//
// Threads: a histogram and a filter belong to one thread (the presentation
// thread or the host's calling thread). The SIMD level is process-wide,
// set while the library loads.
#pragma once
#include <cstddef>
#include <cstdint>

namespace media::perception {

// Sums over the 8x8 interior of a 10x10 block of the Scharr gradient.
struct BlockTensor {
  int32_t sxx;  // sum gx^2
  int32_t syy;  // sum gy^2
  int32_t sxy;  // sum gx gy
};

// Entry group * 64 + bin. Group 0: lines near horizontal; group 1: near
// vertical. Bin b covers [-16 + b/2, -16 + (b+1)/2) degrees. The GPU
// conversion pass produces this layout per slot with the survey's own block
// steps (autolevel_block_tensor, autolevel_accumulate_block).
struct LineSurveyEntry {
  uint32_t weight;    // sum of weights
  uint32_t fraction;  // sum of (position in the bin, 0..255) x weight
};
inline constexpr uint32_t kLevelBins = 64;
struct LineSurveyHistogram {
  LineSurveyEntry entries[2 * kLevelBins];
};
static_assert(sizeof(LineSurveyHistogram) == 1024);
static_assert(offsetof(LineSurveyHistogram, entries[64]) == 512);

struct LevelEstimate {
  uint8_t valid;
  float angle;     // degrees; the correction to apply is its negation
  float strength;  // combined peak strength
  uint8_t disagree;
  uint32_t group_flags;  // bit 0 group 0 peak, bit 1 group 1 peak
  float group0_angle;
  float group1_angle;
};
static_assert(sizeof(LevelEstimate) == 28);
static_assert(offsetof(LevelEstimate, angle) == 4);
static_assert(offsetof(LevelEstimate, group_flags) == 16);
static_assert(offsetof(LevelEstimate, group1_angle) == 24);

inline constexpr uint32_t kLevelRing = 15;
struct AutoLevelFilter {
  float ring[kLevelRing];
  uint32_t count;        // 0..15
  uint32_t write_index;  // 0..14
  uint32_t valid_seen;
  uint32_t calls;
  int64_t last_time;  // 100 ns; INT64_MIN none
  uint8_t locked;
  float smoothed;
  float target;
};

// Adds the picture's oriented blocks to `histogram` (zeroed by the caller).
// `pixel_step` is the byte distance between neighbouring pixels (the first
// byte of each is its brightness); `black_level` the code of black (16 for
// limited range). Nothing happens for null pointers, a picture under 16x16
// or a step of 0.
void autolevel_survey(const uint8_t* pixels, uint32_t row_stride, uint32_t width, uint32_t height,
                      LineSurveyHistogram* histogram, uint32_t pixel_step, uint32_t black_level);

// The dominant near-axis line angle of a histogram. Returns `out`.
LevelEstimate* autolevel_pick_angle(LevelEstimate* out, const LineSurveyHistogram* histogram);

// Feeds one estimate (its valid flag and angle) at `time` (100 ns).
void autolevel_filter_angle(AutoLevelFilter* filter, int64_t time, const LevelEstimate* estimate);

// Unlocked, empty, no last time. At open, when auto level is switched on and
// after a seek.
void autolevel_reset(AutoLevelFilter* filter);

// ---- kernels and inner steps (shared with tests and the speed program) ----

// `block` points at the top-left pixel of the 10x10 block.
void autolevel_block_tensor(BlockTensor* out, const uint8_t* block, uint32_t stride, uint32_t pixel_step);
void autolevel_block_tensor_sse2(BlockTensor* out, const uint8_t* block, uint32_t stride);
void autolevel_block_tensor_pair_avx2(const uint8_t* block_a, const uint8_t* block_b, uint32_t stride,
                                      BlockTensor* out_a, BlockTensor* out_b);
void autolevel_accumulate_block(const BlockTensor* tensor, const uint8_t* block, uint32_t stride,
                                uint32_t pixel_step, int32_t dark_level, LineSurveyHistogram* histogram);
// Peak of 64 bin weights at their positions (bin units); the angle in
// degrees. `strength` is written even on failure.
bool autolevel_find_peak(const float weights[64], const float positions[64], float minimum_strength, float* angle,
                         float* strength);

// max(1, the processor's SIMD level): 1 SSE2, 2 AVX2.
uint32_t autolevel_simd_level_probe();
// The level the survey uses: 0 scalar, 1 SSE2, 2 AVX2.
uint32_t autolevel_simd_level();
// Lowers the level (never raises it) so the speed program can time each
// kernel; call before any survey, while one thread runs.
void autolevel_simd_level_lower(uint32_t level);
// Stores min(level, the probed level) and returns it: the speed program
// walks the kernels upwards from scalar, never past what the processor
// runs. Same calling rule as the lowering.
uint32_t autolevel_simd_level_set(uint32_t level);

}  // namespace media::perception
