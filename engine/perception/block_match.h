// Block matching: the motion of one 8x8 retina block, found by a zero-mean
// SAD search in a 13x13 window around a prediction from the IMU rotation and
// from neighbouring velocities, refined to sub-pixel precision by a V fit.
// The SAD kernel has scalar, SSE2 and AVX2 forms that give identical costs;
// which one runs is decided once per process.
#pragma once
#include <cstdint>

namespace media::perception {

struct FlowState;

// Zero-mean SAD of the 8x8 block of `current` at (x0, y0) (sum of its 64
// samples = current_sum) against `count` 8x8 blocks of `reference` starting
// at (ref_x[i], ref_y[i]). Both frames are 128 x 128 u16 (0..4080) and every
// block lies wholly inside them. With S' the reference block sum, the offset
// o = (current_sum - S' + 32) >> 6 and costs[i] = sum |C - R - o|.
using Sad8x8Kernel = void (*)(const uint16_t* current, const uint16_t* reference, uint32_t x0, uint32_t y0,
                              int32_t current_sum, const int32_t* ref_x, const int32_t* ref_y, uint32_t count,
                              int64_t* costs);
void sad8x8_scalar(const uint16_t* current, const uint16_t* reference, uint32_t x0, uint32_t y0, int32_t current_sum,
                   const int32_t* ref_x, const int32_t* ref_y, uint32_t count, int64_t* costs);
void sad8x8_sse2(const uint16_t* current, const uint16_t* reference, uint32_t x0, uint32_t y0, int32_t current_sum,
                 const int32_t* ref_x, const int32_t* ref_y, uint32_t count, int64_t* costs);
void sad8x8_avx2(const uint16_t* current, const uint16_t* reference, uint32_t x0, uint32_t y0, int32_t current_sum,
                 const int32_t* ref_x, const int32_t* ref_y, uint32_t count, int64_t* costs);

// 0 scalar, 1 SSE2, 2 AVX2.
enum FlowSimdLevel : uint32_t { kFlowSimdScalar = 0, kFlowSimdSse2 = 1, kFlowSimdAvx2 = 2 };

// The processor's level from the CPU probe; never 0 on x86-64 (SSE2 is part
// of the architecture). Any thread.
uint32_t flow_simd_level_probe();

// The level every search uses, stored from flow_simd_level_probe while the
// library loads.
uint32_t flow_simd_level();

// Lowers the process's level (never raises it), so a measurement program can
// time a narrower kernel in a process of its own. Call before the first
// analysis, on the only thread that runs; the engine itself never calls it.
void flow_simd_level_lower(uint32_t level);

// The kernel for a level (clamped to what the probe found).
Sad8x8Kernel flow_sad_kernel(uint32_t level);

// Cell velocity candidates in picture pixels per second, x then y.
struct FlowVelocityCandidates {
  float velocity[3][2];
  uint32_t count;
};

struct FlowCellResult {
  float velocity_x, velocity_y;  // picture pixels per second, rotation removed
  float time_base;               // seconds between the two retinas compared
  float texture_x, texture_y;    // gradient-weighted centre, picture pixels
  float rotation;                // magnitude of the rotation prediction, pixels
};

// Measures the block at retina (x0, y0) of the newest slot's retina against
// the slots `lags` pictures back (in order; a repeat of the previous lag is
// skipped). true with `out` filled when a match stands; false when the block
// is too flat, its match is ambiguous or on the window border at every lag
// tried, or the time base is not positive.
bool flow_measure_cell(const FlowState* state, const uint16_t* current, uint32_t x0, uint32_t y0,
                       const uint32_t* lags, uint32_t lag_count, int64_t time,
                       const FlowVelocityCandidates* candidates, FlowCellResult* out);

struct FlowSearchResult {
  float displacement_x, displacement_y;  // retina pixels, reference to current
  int64_t cost;
  uint8_t border;  // the minimum lay on the window's edge
  uint8_t confident;
};

// The 13x13 search of one block around predicted offset (px, py); up to four
// candidate offsets seed it. true on an accepted match; `out->border` is
// meaningful on refusal too.
bool flow_block_search(const uint16_t* current, const uint16_t* reference, uint32_t x0, uint32_t y0, int32_t px,
                       int32_t py, const int32_t (*candidate_offsets)[2], uint32_t candidate_count,
                       FlowSearchResult* out);

// Sub-pixel offset of a minimum b between neighbours a (smaller index) and c,
// in -0.5..0.5; 0 when the V is too flat to fit.
float flow_vee_offset(int64_t a, int64_t b, int64_t c);

}  // namespace media::perception
