// velio_loom's pictures drawn in process against the picture formula: the
// square's edge, its texture and the background.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "programs/loom/loom_picture.h"

namespace media::test {
namespace {

using loom::kLoomHeight;
using loom::kLoomWidth;

uint8_t background(uint32_t x, uint32_t y) {
  return static_cast<uint8_t>(35.0 * std::sin(0.17 * x) * std::cos(0.21 * y) + 100.0);
}

uint8_t square(double f, uint32_t x, uint32_t y) {
  const double e = 30.0 / f;
  return static_cast<uint8_t>(40.0 * std::sin(e * (double(x) - 320.0) * 0.45) *
                                  std::cos(e * (double(y) - 240.0) * 0.38) +
                              150.0);
}

TEST(LoomPicture, SquareEdgeAndTexture) {
  std::vector<uint8_t> luma(size_t{kLoomWidth} * kLoomHeight);
  EXPECT_EQ(loom::loom_half_size(0), 30.0);
  EXPECT_NEAR(loom::loom_half_size(89), 86.4, 0.05);
  loom::loom_draw_picture(luma.data(), 0);
  auto at = [&](uint32_t x, uint32_t y) { return luma[size_t{y} * kLoomWidth + x]; };
  struct Case {
    uint32_t x, y;
    bool inside;
  } cases[] = {
      {350, 240, false},  // exactly f = 30 right of the centre
      {290, 240, false},  // exactly f left
      {320, 270, false},  // exactly f below
      {320, 210, false},  // exactly f above
      {349, 240, true},  {291, 269, true}, {320, 240, true}, {0, 0, false}, {639, 479, false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(at(k.x, k.y), k.inside ? square(30.0, k.x, k.y) : background(k.x, k.y)) << k.x << "," << k.y;
  }
  // The last picture's square reaches past 86 pixels; the background stays put.
  loom::loom_draw_picture(luma.data(), 89);
  const double f = loom::loom_half_size(89);
  EXPECT_EQ(at(320 + 86, 240), square(f, 320 + 86, 240));
  EXPECT_EQ(at(320 + 87, 240), background(320 + 87, 240));
  EXPECT_EQ(at(10, 10), background(10, 10));
}

}  // namespace
}  // namespace media::test
