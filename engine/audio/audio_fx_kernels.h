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

// Largest magnitude among `count` samples (not-a-number ignored; 0 for 0).
float largest_magnitude(const float* x, uint32_t count);

}  // namespace media::audio::fx_kernels
