/*
 * Works out one weighted row of column sums, sixteen columns per pass, using AVX2. The first and
 * last rows are scaled in floats, while the rows between are added as 16-bit integers and folded
 * in chunk by chunk. Columns left after the last full sixteen go to the scalar form, as does the
 * whole call when the build does not enable AVX2.
 */
#include "engine/perception/tensor_export.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace media::perception {

#if defined(__AVX2__)

namespace {

// Reads exactly eight bytes, so the sixteen-column loop never touches a byte past `count`.
inline __m256 bytes_to_floats(const uint8_t* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

}  // namespace

void tensor_columns_avx2(const uint8_t* first, float first_weight, const uint8_t* units, uint32_t stride,
                         uint32_t unit_rows, const uint8_t* last, float last_weight, uint32_t count, float* out) {
  const __m256 w0 = _mm256_set1_ps(first_weight), w1 = _mm256_set1_ps(last_weight);
  uint32_t x = 0;
  for (; x + 16 <= count; x += 16) {
    __m256 lo = _mm256_mul_ps(w0, bytes_to_floats(first + x));
    __m256 hi = _mm256_mul_ps(w0, bytes_to_floats(first + x + 8));
    for (uint32_t done = 0; done < unit_rows;) {
      // With 600 unit rows the chunks are 257, 257 and 86; a longer chunk of bright pixels could
      // wrap a lane.
      const uint32_t rows = unit_rows - done < kTensorUnitChunk ? unit_rows - done : kTensorUnitChunk;
      const uint8_t* p = units + static_cast<size_t>(done) * stride + x;
      __m256i sum = _mm256_setzero_si256();
      for (uint32_t j = 0; j < rows; ++j, p += stride) {
        sum = _mm256_add_epi16(sum, _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
      }
      // Widening has to be unsigned, because a lane above 32,767 would turn negative if
      // sign-extended.
      lo = _mm256_add_ps(lo, _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(sum))));
      hi = _mm256_add_ps(hi, _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(sum, 1))));
      done += rows;
    }
    if (last != nullptr) {
      lo = _mm256_add_ps(lo, _mm256_mul_ps(w1, bytes_to_floats(last + x)));
      hi = _mm256_add_ps(hi, _mm256_mul_ps(w1, bytes_to_floats(last + x + 8)));
    }
    _mm256_storeu_ps(out + x, lo);
    _mm256_storeu_ps(out + x + 8, hi);
  }
  // A null `last` must stay null here, since the scalar form would take an offset pointer for a
  // real row.
  if (x < count) {
    tensor_columns_scalar(first + x, first_weight, units + x, stride, unit_rows, last == nullptr ? nullptr : last + x,
                          last_weight, count - x, out + x);
  }
}

#else

void tensor_columns_avx2(const uint8_t* first, float first_weight, const uint8_t* units, uint32_t stride,
                         uint32_t unit_rows, const uint8_t* last, float last_weight, uint32_t count, float* out) {
  tensor_columns_scalar(first, first_weight, units, stride, unit_rows, last, last_weight, count, out);
}

#endif

}  // namespace media::perception
