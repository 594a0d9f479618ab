/*
 * Runs the template search with four-lane SSE2 arithmetic, imitating the scalar form's eight lanes
 * with a pair of registers per sum. The search prepares a shared float copy of the pixels, then
 * scores positions in pairs, with a single one at the end of an odd span. Each score takes a pass
 * for the window mean and a pass for the two correlation sums. Builds without SSE2 fall back to
 * the scalar search.
 */
#include "engine/perception/target_tracker.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace media::perception {

#if defined(__SSE2__)

namespace {

// Positions scored together, so that the additions of one do not wait on
// the previous one's result.
constexpr int32_t kGroup = 2;

// The scalar form's fold of lanes lo = l0..l3, hi = l4..l7.
inline float fold(__m128 lo, __m128 hi) {
  // This first add pairs l0 with l4 up to l3 with l7, so swapping the later steps would alter the
  // rounding.
  __m128 t = _mm_add_ps(lo, hi);
  t = _mm_add_ps(t, _mm_movehl_ps(t, t));
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
}

// Lanes 0..3 and 4..7 of the scalar form's eight, as two halves per sum.
template <int32_t N>
void score_group(const TargetTracker* tracker, const float* area, int32_t stride, float* out) {
  __m128 sum[N][2];
  for (int32_t q = 0; q < N; ++q) sum[q][0] = sum[q][1] = _mm_setzero_ps();
  for (uint32_t j = 0; j < kTrackPatch; ++j) {
    const float* row = area + j * stride;
    for (uint32_t h = 0; h < kTrackPatch; h += 4) {
      const __m128 w = _mm_loadu_ps(tracker->window + j * kTrackPatch + h);
      // h = 0 and 8 feed lanes 0..3, h = 4 and 12 feed lanes 4..7, which puts columns l and l + 8
      // in the same lane.
      const uint32_t half = (h >> 2) & 1;
      for (int32_t q = 0; q < N; ++q) {
        sum[q][half] = _mm_add_ps(sum[q][half], _mm_mul_ps(w, _mm_loadu_ps(row + q + h)));
      }
    }
  }
  __m128 mean[N], num[N][2], den2[N][2];
  for (int32_t q = 0; q < N; ++q) {
    // The mean is weighted by the window, so it is divided by the window's sum and not by 256.
    mean[q] = _mm_set1_ps(fold(sum[q][0], sum[q][1]) / tracker->window_sum);
    num[q][0] = num[q][1] = den2[q][0] = den2[q][1] = _mm_setzero_ps();
  }
  for (uint32_t j = 0; j < kTrackPatch; ++j) {
    const float* row = area + j * stride;
    for (uint32_t h = 0; h < kTrackPatch; h += 4) {
      const __m128 w = _mm_loadu_ps(tracker->window + j * kTrackPatch + h);
      const __m128 t = _mm_loadu_ps(tracker->template_values + j * kTrackPatch + h);
      const uint32_t half = (h >> 2) & 1;
      for (int32_t q = 0; q < N; ++q) {
        const __m128 v = _mm_sub_ps(_mm_loadu_ps(row + q + h), mean[q]);
        const __m128 wv = _mm_mul_ps(w, v);
        num[q][half] = _mm_add_ps(num[q][half], _mm_mul_ps(wv, t));
        den2[q][half] = _mm_add_ps(den2[q][half], _mm_mul_ps(wv, v));
      }
    }
  }
  for (int32_t q = 0; q < N; ++q) {
    out[q] = tracker_score(tracker, fold(num[q][0], num[q][1]), fold(den2[q][0], den2[q][1]));
  }
}

}  // namespace

void tracker_search_sse2(const TargetTracker* tracker, const LumaView* picture, int32_t ox, int32_t oy,
                         int32_t radius, float* scores) {
  const int32_t side = 2 * radius + 1;
  // 56 x 56 floats: 41 positions plus the 15 further pixels the last patch reaches. A radius above
  // 20 would not fit.
  alignas(32) float area[kTrackSearchArea * kTrackSearchArea];
  TrackerSearchSpan span;
  if (!tracker_search_prepare(picture, ox, oy, radius, scores, area, &span)) return;
  for (int32_t dy = span.dy_begin; dy < span.dy_end; ++dy) {
    float* out = scores + (dy + radius) * side + radius;
    // Row 0 of area belongs to dy_begin and column 0 to dx_begin, hence the subtractions here and
    // below.
    const float* row = area + (dy - span.dy_begin) * kTrackSearchArea;
    int32_t dx = span.dx_begin;
    for (; dx + kGroup <= span.dx_end; dx += kGroup) {
      score_group<kGroup>(tracker, row + (dx - span.dx_begin), kTrackSearchArea, out + dx);
    }
    for (; dx < span.dx_end; ++dx) score_group<1>(tracker, row + (dx - span.dx_begin), kTrackSearchArea, out + dx);
  }
}

#else

// Keeps the function defined in every build, so that code naming it still links.
void tracker_search_sse2(const TargetTracker* tracker, const LumaView* picture, int32_t ox, int32_t oy,
                         int32_t radius, float* scores) {
  tracker_search_scalar(tracker, picture, ox, oy, radius, scores);
}

#endif

}  // namespace media::perception
