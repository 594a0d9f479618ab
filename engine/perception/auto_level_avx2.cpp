// Two block tensors at once: block a in the low 128-bit half, block b in the
// high half, each computed exactly as the SSE2 kernel does.
#include <immintrin.h>

#include "engine/perception/auto_level.h"

namespace media::perception {

namespace {

// Packs eight bytes of a below eight of b before widening, so after the conversion a fills the low
// 128-bit half and b the high one.
inline __m256i load8_pair(const uint8_t* a, const uint8_t* b) {
  const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a));
  const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b));
  return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(lo, hi));
}

// Adds the two 64-bit halves, then the two remaining lanes; the total ends in lane 0.
inline int32_t sum4(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(v);
}

}  // namespace

// The processor must support AVX2; the survey comes here at level 2 and up. Lanes of 16 bits
// suffice because the row sums and gradients stay within 16 x 255 = 4,080.
void autolevel_block_tensor_pair_avx2(const uint8_t* block_a, const uint8_t* block_b, uint32_t stride,
                                      BlockTensor* out_a, BlockTensor* out_b) {
  __m256i d[10], s[10];
  const __m256i three = _mm256_set1_epi16(3), ten = _mm256_set1_epi16(10);
  for (int y = 0; y < 10; ++y) {
    const size_t offset = static_cast<size_t>(y) * stride;
    const __m256i left = load8_pair(block_a + offset, block_b + offset);
    const __m256i centre = load8_pair(block_a + offset + 1, block_b + offset + 1);
    const __m256i right = load8_pair(block_a + offset + 2, block_b + offset + 2);
    d[y] = _mm256_sub_epi16(right, left);
    s[y] = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_add_epi16(left, right), three),
                            _mm256_mullo_epi16(centre, ten));
  }
  __m256i xx = _mm256_setzero_si256(), yy = _mm256_setzero_si256(), xy = _mm256_setzero_si256();
  for (int y = 1; y <= 8; ++y) {
    const __m256i gx = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_add_epi16(d[y - 1], d[y + 1]), three),
                                        _mm256_mullo_epi16(d[y], ten));
    const __m256i gy = _mm256_sub_epi16(s[y + 1], s[y - 1]);
    // madd adds the products of two neighbouring columns into one 32-bit lane: at most 2 x 4,080 x
    // 4,080 = 33,292,800 per row, or 266,342,400 after eight rows.
    xx = _mm256_add_epi32(xx, _mm256_madd_epi16(gx, gx));
    yy = _mm256_add_epi32(yy, _mm256_madd_epi16(gy, gy));
    xy = _mm256_add_epi32(xy, _mm256_madd_epi16(gx, gy));
  }
  // No step above mixes the 128-bit halves, so each can be reduced on its own.
  out_a->sxx = sum4(_mm256_castsi256_si128(xx));
  out_a->syy = sum4(_mm256_castsi256_si128(yy));
  out_a->sxy = sum4(_mm256_castsi256_si128(xy));
  out_b->sxx = sum4(_mm256_extracti128_si256(xx, 1));
  out_b->syy = sum4(_mm256_extracti128_si256(yy, 1));
  out_b->sxy = sum4(_mm256_extracti128_si256(xy, 1));
}

}  // namespace media::perception
