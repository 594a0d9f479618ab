// Inner loops of the effects chain that run over a run of samples at once
// instead of one frame through every stage. Each has a plain form and, where
// the processor has them, vector forms that compute every output with the
// same operations in the same order, so all forms give the same bits; the
// chain picks one by cpu_simd_level(). Exposed so tests can hold the forms
// against each other. The *_avx2 forms may only run where cpu_simd_level()
// reports AVX2.
//
// Pure functions of their arguments (apart from the interpolation table set
// once at load); any thread.
#pragma once
#include <cstdint>

namespace media::audio::fx_kernels {

// The four-phase true-peak interpolation: taps[k][p] multiplies the k-th
// sample of a 12-sample window, oldest first. Set once by
// true_peak_table_init before any meter runs.
void true_peak_set_taps(const float taps[12][4]);

// For j in 0..count-1, the true peak of the 12-sample window
// history[j .. j + 11] (oldest first): the largest of |history[j + 5]| and
// the magnitudes of the four interpolated phases, with fmax's rule for
// not-a-number. `history` holds count + 11 samples.
void true_peak_run_scalar(const float* history, uint32_t count, float* peaks);
void true_peak_run_sse2(const float* history, uint32_t count, float* peaks);
__attribute__((target("avx2"))) void true_peak_run_avx2(const float* history, uint32_t count, float* peaks);
// The form this processor runs.
void true_peak_run(const float* history, uint32_t count, float* peaks);

// The largest of those peaks (not-a-number never wins; 0 for count 0), as a
// running "if (peak > largest)" over them would give.
float true_peak_run_max(const float* history, uint32_t count);

// An upper bound on any peak of a window whose samples are at most m in
// magnitude: m times the largest phase's sum of tap magnitudes, with room for
// the rounding of the sums.
float true_peak_bound(float m);

// How many of `count` values exceed `threshold` (not-a-number never does).
uint32_t count_above(const float* x, uint32_t count, float threshold);

// How many of centre[-24 .. 24], leaving out centre[-3 .. 3], exceed
// `threshold`: the neighbours of a spectral peak. Reads centre[-24 .. 27].
uint32_t count_above_around(const float* centre, float threshold);

// Bit i set when p[first + i] is a local maximum (p[b] > p[b - 1] and
// p[b] >= p[b + 1]), for i in 0..31. Reads p[first - 1 .. first + 32].
uint32_t local_maxima(const float* p, uint32_t first);

// Largest magnitude among `count` samples (not-a-number ignored; 0 for 0).
float largest_magnitude(const float* x, uint32_t count);

// A cascade of biquads applied to every channel of interleaved frames, in
// stage order, each stage y = b0 x + s1; s1 = b1 x - a1 y + s2;
// s2 = b2 x - a2 y with 1e-20 added to x before and taken from y after.
// A notch stage mixes: x + (y - x) d, with d = previous + (depth - previous)
// times frame i's fraction (first_count + 1 + i) / 32. Samples that are not
// finite become 0 before the first stage.
inline constexpr uint32_t kCascadeStages = 16;
inline constexpr uint32_t kCascadeFrames = 32;

struct BiquadCascade {
  uint32_t stages;                 // 0..16
  uint32_t channels;               // 1..8
  float b0[kCascadeStages], b1[kCascadeStages], b2[kCascadeStages];
  float a1[kCascadeStages], a2[kCascadeStages];
  uint8_t notch[kCascadeStages];
  float previous_depth[kCascadeStages], depth[kCascadeStages];
  float* state[kCascadeStages];    // per stage: [channel][2] state words
};

// `frames` (at most 32) frames in place. The plain form runs frame by frame
// through every stage; the vector forms run stage k on frame t - k at step t,
// so all stages advance together, with the same operations per sample.
void cascade_run_scalar(const BiquadCascade* cascade, float* samples, uint32_t frames, uint32_t first_count);
void cascade_run_sse2(const BiquadCascade* cascade, float* samples, uint32_t frames, uint32_t first_count);
__attribute__((target("avx2"))) void cascade_run_avx2(const BiquadCascade* cascade, float* samples,
                                                       uint32_t frames, uint32_t first_count);
void cascade_run(const BiquadCascade* cascade, float* samples, uint32_t frames, uint32_t first_count);

// In-place radix-2 decimation-in-time FFT of `size` (a power of two, at
// least 8) points whose input already stands in bit-reversed order. The
// butterfly of span h at offset j multiplies by e^(-i theta) with
// (stage_cosine[h + j], stage_sine[h + j]): the twiddles of each span side
// by side. Every form runs the same butterflies with the same operations.
void fft_run_scalar(float* re, float* im, const float* stage_cosine, const float* stage_sine, uint32_t size);
void fft_run_sse2(float* re, float* im, const float* stage_cosine, const float* stage_sine, uint32_t size);
__attribute__((target("avx2"))) void fft_run_avx2(float* re, float* im, const float* stage_cosine,
                                                   const float* stage_sine, uint32_t size);
void fft_run(float* re, float* im, const float* stage_cosine, const float* stage_sine, uint32_t size);

}  // namespace media::audio::fx_kernels
