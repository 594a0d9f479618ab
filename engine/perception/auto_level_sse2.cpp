// The block tensor eight interior columns at a time in 16-bit lanes
// (|gx|, |gy| <= 4,080, so nothing overflows); sums identical to the scalar
// kernel. Each row is read as three 8-byte loads at offsets 0, 1 and 2, so
// nothing beyond the block's ten columns is touched.
#include <emmintrin.h>

#include "engine/perception/auto_level.h"

namespace media::perception {

namespace {

inline __m128i load8(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

inline int32_t sum4(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(v);
}

}  // namespace

void autolevel_block_tensor_sse2(BlockTensor* out, const uint8_t* block, uint32_t stride) {
  __m128i d[10], s[10];
  const __m128i three = _mm_set1_epi16(3), ten = _mm_set1_epi16(10);
  for (int y = 0; y < 10; ++y) {
    const uint8_t* row = block + static_cast<size_t>(y) * stride;
    const __m128i left = load8(row), centre = load8(row + 1), right = load8(row + 2);
    d[y] = _mm_sub_epi16(right, left);
    s[y] = _mm_add_epi16(_mm_mullo_epi16(_mm_add_epi16(left, right), three), _mm_mullo_epi16(centre, ten));
  }
  __m128i xx = _mm_setzero_si128(), yy = _mm_setzero_si128(), xy = _mm_setzero_si128();
  for (int y = 1; y <= 8; ++y) {
    const __m128i gx = _mm_add_epi16(_mm_mullo_epi16(_mm_add_epi16(d[y - 1], d[y + 1]), three),
                                     _mm_mullo_epi16(d[y], ten));
    const __m128i gy = _mm_sub_epi16(s[y + 1], s[y - 1]);
    xx = _mm_add_epi32(xx, _mm_madd_epi16(gx, gx));
    yy = _mm_add_epi32(yy, _mm_madd_epi16(gy, gy));
    xy = _mm_add_epi32(xy, _mm_madd_epi16(gx, gy));
  }
  out->sxx = sum4(xx);
  out->syy = sum4(yy);
  out->sxy = sum4(xy);
}

}  // namespace media::perception
