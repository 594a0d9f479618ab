/*
 * Computes the zero-mean SAD of one 8x8 block against a list of reference blocks, holding two rows
 * in each 256-bit register. The current block is loaded once; each candidate is then summed to
 * find its brightness offset, and its absolute differences less that offset are added up. A build
 * without AVX2 compiles a body that passes the call to the scalar kernel, so the function can be
 * linked either way.
 */
#include "engine/perception/block_match.h"
#include "engine/perception/retina.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace media::perception {

#if defined(__AVX2__)

namespace {

// The row at p goes to the low 128-bit lane and the row below it to the high one. Loads are
// unaligned because a block may start at any column.
inline __m256i load_two_rows(const uint16_t* p) {
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + kRetinaSize));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

inline int32_t horizontal_sum(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(s);
}

}  // namespace

// Two block rows per register; the same 16-bit range argument as the SSE2
// form holds (four row pairs summed per lane stay below 16,320).
void sad8x8_avx2(const uint16_t* current, const uint16_t* reference, uint32_t x0, uint32_t y0, int32_t current_sum,
                 const int32_t* ref_x, const int32_t* ref_y, uint32_t count, int64_t* costs) {
  const uint16_t* c = current + y0 * kRetinaSize + x0;
  const __m256i block0 = load_two_rows(c);
  const __m256i block1 = load_two_rows(c + 2 * kRetinaSize);
  const __m256i block2 = load_two_rows(c + 4 * kRetinaSize);
  const __m256i block3 = load_two_rows(c + 6 * kRetinaSize);
  const __m256i ones = _mm256_set1_epi16(1);
  for (uint32_t k = 0; k < count; ++k) {
    const uint16_t* r = reference + static_cast<uint32_t>(ref_y[k]) * kRetinaSize + static_cast<uint32_t>(ref_x[k]);
    const __m256i r0 = load_two_rows(r);
    const __m256i r1 = load_two_rows(r + 2 * kRetinaSize);
    const __m256i r2 = load_two_rows(r + 4 * kRetinaSize);
    const __m256i r3 = load_two_rows(r + 6 * kRetinaSize);
    const __m256i column_sum = _mm256_add_epi16(_mm256_add_epi16(r0, r1), _mm256_add_epi16(r2, r3));
    // Multiplying by ones adds neighbouring 16-bit lanes into 32-bit ones. The whole block can
    // reach 64 * 4080 = 261,120, too much for 16 bits.
    const int32_t reference_sum = horizontal_sum(_mm256_madd_epi16(column_sum, ones));
    // The shift rounds the mean difference to the nearest integer: block sums of 64,000 and 63,000
    // give (1000 + 32) >> 6 = 16.
    const __m256i offset = _mm256_set1_epi16(static_cast<int16_t>((current_sum - reference_sum + 32) >> 6));
    const __m256i a0 = _mm256_abs_epi16(_mm256_sub_epi16(_mm256_sub_epi16(block0, r0), offset));
    const __m256i a1 = _mm256_abs_epi16(_mm256_sub_epi16(_mm256_sub_epi16(block1, r1), offset));
    const __m256i a2 = _mm256_abs_epi16(_mm256_sub_epi16(_mm256_sub_epi16(block2, r2), offset));
    const __m256i a3 = _mm256_abs_epi16(_mm256_sub_epi16(_mm256_sub_epi16(block3, r3), offset));
    const __m256i total = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(a0, ones), _mm256_madd_epi16(a1, ones)),
                                           _mm256_add_epi32(_mm256_madd_epi16(a2, ones), _mm256_madd_epi16(a3, ones)));
    costs[k] = horizontal_sum(total);
  }
}

#else

void sad8x8_avx2(const uint16_t* current, const uint16_t* reference, uint32_t x0, uint32_t y0, int32_t current_sum,
                 const int32_t* ref_x, const int32_t* ref_y, uint32_t count, int64_t* costs) {
  sad8x8_scalar(current, reference, x0, y0, current_sum, ref_x, ref_y, count, costs);
}

#endif

}  // namespace media::perception
