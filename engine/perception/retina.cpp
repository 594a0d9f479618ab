#include "engine/perception/retina.h"

#include <cstring>

#include "engine/perception/motion_flow.h"

namespace media::perception {

ReciprocalRecord reciprocal_make(uint32_t divisor) {
  uint32_t log2_ceiling = 0;
  while ((uint64_t{1} << log2_ceiling) < divisor) ++log2_ceiling;
  ReciprocalRecord r;
  r.shift = 25 + log2_ceiling;
  r.multiplier = ((uint64_t{1} << r.shift) - 1 + divisor) / divisor;
  r.half_divisor = divisor >> 1;
  return r;
}

void flow_build_retina(FlowState* state, const uint8_t* luma, uint32_t stride, uint16_t* retina) {
  const uint32_t width = state->width;
  uint16_t* accumulator = state->row_accumulator;
  for (uint32_t r = 0; r < kRetinaSize; ++r) {
    std::memset(accumulator, 0, width * sizeof(uint16_t));
    const uint32_t y_end = state->row_bounds[r + 1];
    // At most 64 rows per box: 64 x 255 still fits a u16, and the plain
    // loop below is what the compiler widens into 16-byte adds.
    for (uint32_t y = state->row_bounds[r]; y < y_end; ++y) {
      const uint8_t* row = luma + static_cast<uint64_t>(y) * stride;
      for (uint32_t x = 0; x < width; ++x) accumulator[x] = static_cast<uint16_t>(accumulator[x] + row[x]);
    }
    const uint32_t tall = (y_end - state->row_bounds[r]) > state->base_box_height ? 1u : 0u;
    uint16_t* out = retina + r * kRetinaSize;
    for (uint32_t c = 0; c < kRetinaSize; ++c) {
      const uint32_t x_begin = state->column_bounds[c];
      const uint32_t x_end = state->column_bounds[c + 1];
      uint32_t sum = 0;
      for (uint32_t x = x_begin; x < x_end; ++x) sum += accumulator[x];
      const uint32_t wide = (x_end - x_begin) > state->base_box_width ? 1u : 0u;
      out[c] = static_cast<uint16_t>(reciprocal_divide(state->reciprocals[wide + 2 * tall], 16 * sum));
    }
  }
}

}  // namespace media::perception
