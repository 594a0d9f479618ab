/*
 * Computes the block costs one sample at a time in plain integers, and serves as the fallback for
 * both vector kernels when their instruction set is not compiled in.
 */
#include <cstdlib>

#include "engine/perception/block_match.h"
#include "engine/perception/retina.h"

namespace media::perception {

void sad8x8_scalar(const uint16_t* current, const uint16_t* reference, uint32_t x0, uint32_t y0, int32_t current_sum,
                   const int32_t* ref_x, const int32_t* ref_y, uint32_t count, int64_t* costs) {
  const uint16_t* c = current + y0 * kRetinaSize + x0;
  for (uint32_t k = 0; k < count; ++k) {
    const uint16_t* r = reference + static_cast<uint32_t>(ref_y[k]) * kRetinaSize + static_cast<uint32_t>(ref_x[k]);
    int32_t reference_sum = 0;
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 8; ++x) reference_sum += r[y * kRetinaSize + x];
    // The offset depends on the whole reference sum, so the block is walked twice: once for the
    // sum, once for the differences.
    const int32_t offset = (current_sum - reference_sum + 32) >> 6;
    int64_t cost = 0;
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 8; ++x) cost += std::abs(c[y * kRetinaSize + x] - r[y * kRetinaSize + x] - offset);
    costs[k] = cost;
  }
}

}  // namespace media::perception
