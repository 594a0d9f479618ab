#include "engine/audio/audio_fx_kernels.h"

#include <cmath>
#include <cstring>

#include "engine/platform/cpu/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELIO_FX_X86 1
#endif

namespace media::audio::fx_kernels {
namespace {

float g_taps[12][4];
// Each tap repeated across a vector, so the vector forms multiply straight
// from memory.
alignas(32) float g_wide_taps[12][4][8];
float g_tap_bound = 2.0f;

// maxps' rule: a not-a-number candidate never replaces the running value.
// With the running value the centre sample's magnitude, this is fmax's rule
// as well: a not-a-number centre makes every phase not-a-number too.
inline float keep_larger(float candidate, float running) { return candidate > running ? candidate : running; }

inline float peak_of_window(const float* w) {
  float y[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int k = 0; k < 12; ++k) {
    const float v = w[k];
    for (int p = 0; p < 4; ++p) y[p] += g_taps[k][p] * v;
  }
  float best = std::fabs(w[5]);
  for (int p = 0; p < 4; ++p) best = keep_larger(std::fabs(y[p]), best);
  return best;
}

}  // namespace

void true_peak_set_taps(const float taps[12][4]) {
  double bound = 1.0;
  for (int p = 0; p < 4; ++p) {
    double sum = 0.0;
    for (int k = 0; k < 12; ++k) sum += std::fabs(static_cast<double>(taps[k][p]));
    if (sum > bound) bound = sum;
  }
  for (int k = 0; k < 12; ++k) {
    for (int p = 0; p < 4; ++p) {
      g_taps[k][p] = taps[k][p];
      for (int l = 0; l < 8; ++l) g_wide_taps[k][p][l] = taps[k][p];
    }
  }
  // Twelve rounded products and sums stay within 1e-6 of the exact sum.
  g_tap_bound = static_cast<float>(bound * (1.0 + 1e-5));
}

float true_peak_bound(float m) { return m * g_tap_bound * (1.0f + 1e-6f); }

void true_peak_run_scalar(const float* history, uint32_t count, float* peaks) {
  for (uint32_t j = 0; j < count; ++j) peaks[j] = peak_of_window(history + j);
}

#if VELIO_FX_X86
void true_peak_run_sse2(const float* history, uint32_t count, float* peaks) {
  const __m128 sign = _mm_set1_ps(-0.0f);
  uint32_t j = 0;
  for (; j + 4 <= count; j += 4) {
    __m128 y0 = _mm_setzero_ps(), y1 = _mm_setzero_ps(), y2 = _mm_setzero_ps(), y3 = _mm_setzero_ps();
    for (int k = 0; k < 12; ++k) {
      const __m128 v = _mm_loadu_ps(history + j + k);
      y0 = _mm_add_ps(y0, _mm_mul_ps(_mm_load_ps(g_wide_taps[k][0]), v));
      y1 = _mm_add_ps(y1, _mm_mul_ps(_mm_load_ps(g_wide_taps[k][1]), v));
      y2 = _mm_add_ps(y2, _mm_mul_ps(_mm_load_ps(g_wide_taps[k][2]), v));
      y3 = _mm_add_ps(y3, _mm_mul_ps(_mm_load_ps(g_wide_taps[k][3]), v));
    }
    __m128 best = _mm_andnot_ps(sign, _mm_loadu_ps(history + j + 5));
    best = _mm_max_ps(_mm_andnot_ps(sign, y0), best);
    best = _mm_max_ps(_mm_andnot_ps(sign, y1), best);
    best = _mm_max_ps(_mm_andnot_ps(sign, y2), best);
    best = _mm_max_ps(_mm_andnot_ps(sign, y3), best);
    _mm_storeu_ps(peaks + j, best);
  }
  for (; j < count; ++j) peaks[j] = peak_of_window(history + j);
}

__attribute__((target("avx2"))) void true_peak_run_avx2(const float* history, uint32_t count, float* peaks) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  uint32_t j = 0;
  for (; j + 8 <= count; j += 8) {
    __m256 y0 = _mm256_setzero_ps(), y1 = _mm256_setzero_ps(), y2 = _mm256_setzero_ps(), y3 = _mm256_setzero_ps();
    for (int k = 0; k < 12; ++k) {
      const __m256 v = _mm256_loadu_ps(history + j + k);
      y0 = _mm256_add_ps(y0, _mm256_mul_ps(_mm256_load_ps(g_wide_taps[k][0]), v));
      y1 = _mm256_add_ps(y1, _mm256_mul_ps(_mm256_load_ps(g_wide_taps[k][1]), v));
      y2 = _mm256_add_ps(y2, _mm256_mul_ps(_mm256_load_ps(g_wide_taps[k][2]), v));
      y3 = _mm256_add_ps(y3, _mm256_mul_ps(_mm256_load_ps(g_wide_taps[k][3]), v));
    }
    __m256 best = _mm256_andnot_ps(sign, _mm256_loadu_ps(history + j + 5));
    best = _mm256_max_ps(_mm256_andnot_ps(sign, y0), best);
    best = _mm256_max_ps(_mm256_andnot_ps(sign, y1), best);
    best = _mm256_max_ps(_mm256_andnot_ps(sign, y2), best);
    best = _mm256_max_ps(_mm256_andnot_ps(sign, y3), best);
    _mm256_storeu_ps(peaks + j, best);
  }
  for (; j < count; ++j) peaks[j] = peak_of_window(history + j);
}
#else
void true_peak_run_sse2(const float* history, uint32_t count, float* peaks) {
  true_peak_run_scalar(history, count, peaks);
}
void true_peak_run_avx2(const float* history, uint32_t count, float* peaks) {
  true_peak_run_scalar(history, count, peaks);
}
#endif

void true_peak_run(const float* history, uint32_t count, float* peaks) {
  const platform::SimdLevel level = platform::cpu_simd_level();
  if (level >= platform::kSimdAvx2) {
    true_peak_run_avx2(history, count, peaks);
  } else if (level >= platform::kSimdSse2) {
    true_peak_run_sse2(history, count, peaks);
  } else {
    true_peak_run_scalar(history, count, peaks);
  }
}

float true_peak_run_max(const float* history, uint32_t count) {
  float peaks[256];
  float largest = 0.0f;
  while (count > 0) {
    const uint32_t n = count < 256 ? count : 256;
    true_peak_run(history, n, peaks);
    for (uint32_t j = 0; j < n; ++j) largest = keep_larger(peaks[j], largest);
    history += n;
    count -= n;
  }
  return largest;
}

float largest_magnitude(const float* x, uint32_t count) {
  float largest = 0.0f;
  for (uint32_t j = 0; j < count; ++j) largest = keep_larger(std::fabs(x[j]), largest);
  return largest;
}

}  // namespace media::audio::fx_kernels
