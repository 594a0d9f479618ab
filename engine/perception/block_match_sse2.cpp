/*
 * Computes the zero-mean SAD costs with one 8-sample row per 128-bit register. For each candidate
 * a first loop loads and sums the reference rows, which fixes the offset, and a second loop adds
 * up the absolute differences. Without SSE2 the function forwards to the scalar kernel.
 */
#include "engine/perception/block_match.h"
#include "engine/perception/retina.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace media::perception {

#if defined(__SSE2__)

namespace {

// Adds the upper pair of 32-bit lanes onto the lower, then the two that remain.
inline int32_t horizontal_sum(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(v);
}

}  // namespace

// Samples are at most 4080, so eight rows summed per lane (32,640) and every
// C - R - o (|x| <= 12,240) fit signed 16-bit lanes; pair sums go to 32 bits.
void sad8x8_sse2(const uint16_t* current, const uint16_t* reference, uint32_t x0, uint32_t y0, int32_t current_sum,
                 const int32_t* ref_x, const int32_t* ref_y, uint32_t count, int64_t* costs) {
  const uint16_t* c = current + y0 * kRetinaSize + x0;
  __m128i block[8];
  for (int y = 0; y < 8; ++y) block[y] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + y * kRetinaSize));
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i zero = _mm_setzero_si128();
  for (uint32_t k = 0; k < count; ++k) {
    const uint16_t* r = reference + static_cast<uint32_t>(ref_y[k]) * kRetinaSize + static_cast<uint32_t>(ref_x[k]);
    __m128i rows[8];
    __m128i column_sum = zero;
    for (int y = 0; y < 8; ++y) {
      // Rows are kept for the second loop, which can start only when the offset is known.
      rows[y] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + y * kRetinaSize));
      column_sum = _mm_add_epi16(column_sum, rows[y]);
    }
    const int32_t reference_sum = horizontal_sum(_mm_madd_epi16(column_sum, ones));
    const __m128i offset = _mm_set1_epi16(static_cast<int16_t>((current_sum - reference_sum + 32) >> 6));
    __m128i total = zero;
    for (int y = 0; y < 8; ++y) {
      const __m128i d = _mm_sub_epi16(_mm_sub_epi16(block[y], rows[y]), offset);
      // SSE2 has no 16-bit absolute value, so the larger of d and -d stands in for it. This would
      // fail only at -32768, which the range above excludes.
      const __m128i a = _mm_max_epi16(d, _mm_sub_epi16(zero, d));
      total = _mm_add_epi32(total, _mm_madd_epi16(a, ones));
    }
    costs[k] = horizontal_sum(total);
  }
}

#else

void sad8x8_sse2(const uint16_t* current, const uint16_t* reference, uint32_t x0, uint32_t y0, int32_t current_sum,
                 const int32_t* ref_x, const int32_t* ref_y, uint32_t count, int64_t* costs) {
  sad8x8_scalar(current, reference, x0, y0, current_sum, ref_x, ref_y, count, costs);
}

#endif

}  // namespace media::perception
