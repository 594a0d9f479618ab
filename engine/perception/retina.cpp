/*
 * Averages a luma picture into a 128 x 128 grid of boxes. For each grid row, the picture rows it
 * covers are summed column by column into the state's row accumulator; each box then adds up its
 * own columns and divides through a precomputed reciprocal. Box edges, base box size, reciprocals
 * and accumulator all come from the FlowState and must agree with each other before a frame is
 * built.
 */
#include "engine/perception/retina.h"


#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/perception/motion_flow.h"

namespace media::perception {

namespace {

// accumulator[x] (+)= row[x]: the retina's one pass over every picture byte,
// 16 bytes at a time (SSE2 is part of x86-64, so no level check is needed).
void accumulate_row(uint16_t* __restrict accumulator, const uint8_t* __restrict row, uint32_t width, bool first) {
  uint32_t x = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; x + 16 <= width; x += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
    // Interleaving with zero widens bytes to u16 in column order: low holds columns x to x + 7,
    // high the next eight.
    __m128i low = _mm_unpacklo_epi8(bytes, zero);
    __m128i high = _mm_unpackhi_epi8(bytes, zero);
    if (!first) {
      low = _mm_add_epi16(low, _mm_loadu_si128(reinterpret_cast<const __m128i*>(accumulator + x)));
      high = _mm_add_epi16(high, _mm_loadu_si128(reinterpret_cast<const __m128i*>(accumulator + x + 8)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(accumulator + x), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(accumulator + x + 8), high);
  }
#endif
  for (; x < width; ++x) accumulator[x] = static_cast<uint16_t>((first ? 0 : accumulator[x]) + row[x]);
}

}  // namespace

ReciprocalRecord reciprocal_make(uint32_t divisor) {
  uint32_t log2_ceiling = 0;
  while ((uint64_t{1} << log2_ceiling) < divisor) ++log2_ceiling;
  ReciprocalRecord r;
  r.shift = 25 + log2_ceiling;
  // Rounded up so the product cannot fall below the true quotient. For divisor 100 the shift is 32
  // and the multiplier 42949673; a value of 408000 then gives 4080.
  r.multiplier = ((uint64_t{1} << r.shift) - 1 + divisor) / divisor;
  r.half_divisor = divisor >> 1;
  return r;
}

void flow_build_retina(FlowState* state, const uint8_t* luma, uint32_t stride, uint16_t* retina) {
  const uint32_t width = state->width;
  uint16_t* accumulator = state->row_accumulator;
  for (uint32_t r = 0; r < kRetinaSize; ++r) {
    const uint32_t y_end = state->row_bounds[r + 1];
    // At most 64 rows per box: 64 x 255 still fits a u16. The first row
    // stores instead of adding, which is the clearing.
    for (uint32_t y = state->row_bounds[r]; y < y_end; ++y)
      accumulate_row(accumulator, luma + static_cast<uint64_t>(y) * stride, width, y == state->row_bounds[r]);
    const uint32_t tall = (y_end - state->row_bounds[r]) > state->base_box_height ? 1u : 0u;
    uint16_t* out = retina + r * kRetinaSize;
    for (uint32_t c = 0; c < kRetinaSize; ++c) {
      const uint32_t x_begin = state->column_bounds[c];
      const uint32_t x_end = state->column_bounds[c + 1];
      uint32_t sum = 0;
      for (uint32_t x = x_begin; x < x_end; ++x) sum += accumulator[x];
      const uint32_t wide = (x_end - x_begin) > state->base_box_width ? 1u : 0u;
      // The index picks the reciprocal for the box's area: bit 0 for an extra column, bit 1 for an
      // extra row. The factor 16 keeps four fraction bits: a sum of 10 over 4 pixels gives 40,
      // which is 2.5.
      out[c] = static_cast<uint16_t>(reciprocal_divide(state->reciprocals[wide + 2 * tall], 16 * sum));
    }
  }
}

}  // namespace media::perception
