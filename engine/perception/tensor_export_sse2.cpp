/*
 * Works out one weighted row of column sums, eight columns per pass, using SSE2. It takes the rows
 * in the same order as the AVX2 form: first row, then each chunk of interior rows, then the
 * optional last row. Leftover columns, or the whole call in a build without SSE2, go to the scalar
 * form.
 */
#include "engine/perception/tensor_export.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace media::perception {

#if defined(__SSE2__)

void tensor_columns_sse2(const uint8_t* first, float first_weight, const uint8_t* units, uint32_t stride,
                         uint32_t unit_rows, const uint8_t* last, float last_weight, uint32_t count, float* out) {
  const __m128 w0 = _mm_set1_ps(first_weight), w1 = _mm_set1_ps(last_weight);
  const __m128i zero = _mm_setzero_si128();
  uint32_t x = 0;
  for (; x + 8 <= count; x += 8) {
    // Interleaving with zero widens unsigned bytes to 16 bits, and the same step on 16-bit lanes
    // gives 32 bits; the low and high halves keep the columns in order.
    const __m128i f16 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(first + x)), zero);
    __m128 lo = _mm_mul_ps(w0, _mm_cvtepi32_ps(_mm_unpacklo_epi16(f16, zero)));
    __m128 hi = _mm_mul_ps(w0, _mm_cvtepi32_ps(_mm_unpackhi_epi16(f16, zero)));
    for (uint32_t done = 0; done < unit_rows;) {
      const uint32_t rows = unit_rows - done < kTensorUnitChunk ? unit_rows - done : kTensorUnitChunk;
      // The row offset is widened to size_t before multiplying, so a tall plane does not overflow
      // 32 bits.
      const uint8_t* p = units + static_cast<size_t>(done) * stride + x;
      __m128i sum = zero;
      for (uint32_t j = 0; j < rows; ++j, p += stride) {
        sum = _mm_add_epi16(sum, _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero));
      }
      // Each chunk is added as a float separately, because merging chunk sums first could round
      // differently from the other forms.
      lo = _mm_add_ps(lo, _mm_cvtepi32_ps(_mm_unpacklo_epi16(sum, zero)));
      hi = _mm_add_ps(hi, _mm_cvtepi32_ps(_mm_unpackhi_epi16(sum, zero)));
      done += rows;
    }
    if (last != nullptr) {
      const __m128i l16 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(last + x)), zero);
      lo = _mm_add_ps(lo, _mm_mul_ps(w1, _mm_cvtepi32_ps(_mm_unpacklo_epi16(l16, zero))));
      hi = _mm_add_ps(hi, _mm_mul_ps(w1, _mm_cvtepi32_ps(_mm_unpackhi_epi16(l16, zero))));
    }
    _mm_storeu_ps(out + x, lo);
    _mm_storeu_ps(out + x + 4, hi);
  }
  // With a count of 21, columns 0 to 15 are done above and the last five here.
  if (x < count) {
    tensor_columns_scalar(first + x, first_weight, units + x, stride, unit_rows, last == nullptr ? nullptr : last + x,
                          last_weight, count - x, out + x);
  }
}

#else

void tensor_columns_sse2(const uint8_t* first, float first_weight, const uint8_t* units, uint32_t stride,
                         uint32_t unit_rows, const uint8_t* last, float last_weight, uint32_t count, float* out) {
  tensor_columns_scalar(first, first_weight, units, stride, unit_rows, last, last_weight, count, out);
}

#endif

}  // namespace media::perception
