/*
 * Scores each position of the 16x16 template that lies inside the picture, eight columns at a
 * time. tracker_search_prepare first sets the scores to -2 and converts the covered pixels to
 * floats; the search then walks the offsets, handing score_group six neighbours at once and the
 * leftovers singly. score_group makes two passes, because the correlation sums need the finished
 * window mean. Without AVX2 in the build, the scalar search does the work.
 */
#include "engine/perception/target_tracker.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace media::perception {

#if defined(__AVX2__)

namespace {

// Positions scored together, so that the additions of one do not wait on
// the previous one's result.
constexpr int32_t kGroup = 6;

// The scalar form's fold: ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)).
inline float fold(__m256 v) {
  // Lanes holding 0 to 7 become 4, 6, 8, 10, then 12 and 16 in the low two lanes, then 28.
  __m128 t = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  t = _mm_add_ps(t, _mm_movehl_ps(t, t));
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
}

template <int32_t N>
void score_group(const TargetTracker* tracker, const float* area, int32_t stride, float* out) {
  __m256 sum[N];
  for (int32_t q = 0; q < N; ++q) sum[q] = _mm256_setzero_ps();
  for (uint32_t j = 0; j < kTrackPatch; ++j) {
    const float* row = area + j * stride;
    for (uint32_t h = 0; h < kTrackPatch; h += 8) {
      const __m256 w = _mm256_loadu_ps(tracker->window + j * kTrackPatch + h);
      // Neighbouring positions start one float apart, so the loads must be unaligned. Multiply and
      // add stay separate: a fused step rounds once and would change the scores.
      for (int32_t q = 0; q < N; ++q) sum[q] = _mm256_add_ps(sum[q], _mm256_mul_ps(w, _mm256_loadu_ps(row + q + h)));
    }
  }
  __m256 mean[N], num[N], den2[N];
  for (int32_t q = 0; q < N; ++q) {
    mean[q] = _mm256_set1_ps(fold(sum[q]) / tracker->window_sum);
    num[q] = den2[q] = _mm256_setzero_ps();
  }
  for (uint32_t j = 0; j < kTrackPatch; ++j) {
    const float* row = area + j * stride;
    for (uint32_t h = 0; h < kTrackPatch; h += 8) {
      const __m256 w = _mm256_loadu_ps(tracker->window + j * kTrackPatch + h);
      const __m256 t = _mm256_loadu_ps(tracker->template_values + j * kTrackPatch + h);
      for (int32_t q = 0; q < N; ++q) {
        const __m256 v = _mm256_sub_ps(_mm256_loadu_ps(row + q + h), mean[q]);
        const __m256 wv = _mm256_mul_ps(w, v);
        num[q] = _mm256_add_ps(num[q], _mm256_mul_ps(wv, t));
        den2[q] = _mm256_add_ps(den2[q], _mm256_mul_ps(wv, v));
      }
    }
  }
  for (int32_t q = 0; q < N; ++q) out[q] = tracker_score(tracker, fold(num[q]), fold(den2[q]));
}

}  // namespace

void tracker_search_avx2(const TargetTracker* tracker, const LumaView* picture, int32_t ox, int32_t oy,
                         int32_t radius, float* scores) {
  const int32_t side = 2 * radius + 1;
  alignas(32) float area[kTrackSearchArea * kTrackSearchArea];
  TrackerSearchSpan span;
  if (!tracker_search_prepare(picture, ox, oy, radius, scores, area, &span)) return;
  for (int32_t dy = span.dy_begin; dy < span.dy_end; ++dy) {
    // out points at dx = 0, so negative offsets index backwards; with radius 20, dy = dx = -20
    // lands on scores[0].
    float* out = scores + (dy + radius) * side + radius;
    const float* row = area + (dy - span.dy_begin) * kTrackSearchArea;
    int32_t dx = span.dx_begin;
    for (; dx + kGroup <= span.dx_end; dx += kGroup) {
      score_group<kGroup>(tracker, row + (dx - span.dx_begin), kTrackSearchArea, out + dx);
    }
    // A full span of 41 positions leaves five after six groups of six.
    for (; dx < span.dx_end; ++dx) score_group<1>(tracker, row + (dx - span.dx_begin), kTrackSearchArea, out + dx);
  }
}

#else

void tracker_search_avx2(const TargetTracker* tracker, const LumaView* picture, int32_t ox, int32_t oy,
                         int32_t radius, float* scores) {
  tracker_search_scalar(tracker, picture, ox, oy, radius, scores);
}

#endif

}  // namespace media::perception
