#include "programs/loom/loom_picture.h"

#include <cmath>

namespace media::loom {

double loom_half_size(int i) { return 150.0 / (5.0 - i * 3.3 / 90.0); }

void loom_draw_picture(uint8_t* luma, int i) {
  const double f = loom_half_size(i);
  // The texture's frequency falls as the square grows, so the texture grows
  // with it, as a surface coming closer does.
  const double e = 30.0 / f;
  for (uint32_t y = 0; y < kLoomHeight; ++y) {
    const double dy = double(y) - 240.0;
    const bool row_inside = std::fabs(dy) < f;
    uint8_t* row = luma + size_t{y} * kLoomWidth;
    for (uint32_t x = 0; x < kLoomWidth; ++x) {
      const double dx = double(x) - 320.0;
      double v;
      if (row_inside && std::fabs(dx) < f) {
        v = 40.0 * std::sin(e * dx * 0.45) * std::cos(e * dy * 0.38) + 150.0;
      } else {
        v = 35.0 * std::sin(0.17 * x) * std::cos(0.21 * y) + 100.0;
      }
      v = v < 0.0 ? 0.0 : (v > 255.0 ? 255.0 : v);
      row[x] = static_cast<uint8_t>(v);
    }
  }
}

}  // namespace media::loom
