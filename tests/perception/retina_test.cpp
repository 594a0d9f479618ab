// The retina against box means computed here, and the cell measurement's
// fall-back to the one-picture lag.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/perception/block_match.h"
#include "engine/perception/retina.h"
#include "tests/perception/flow_rig.h"

namespace media::perception {
namespace {

TEST(Retina, SamplesAreSixteenTimesTheRoundedBoxMean) {
  struct {
    uint32_t width, height, stride;
  } cases[] = {
      {130, 130, 130},     // boxes of 1 and 2 pixels: all four reciprocals
      {128, 128, 160},     // one pixel a box, a window inside wider rows
      {481, 271, 512},     // a tail narrower than 16 bytes
      {1920, 1080, 1920},  // 15 x 8 and 15 x 9 boxes
  };
  std::mt19937 rng(5);
  for (const auto& c : cases) {
    test::FlowRig rig;
    ASSERT_TRUE(rig.init(c.width, c.height));
    std::vector<uint8_t> luma(static_cast<size_t>(c.stride) * c.height);
    for (auto& v : luma) v = static_cast<uint8_t>(rng());
    std::vector<uint16_t> retina(kRetinaSamples);
    flow_build_retina(&rig.state, luma.data(), c.stride, retina.data());
    uint32_t wrong = 0;
    for (uint32_t r = 0; r < kRetinaSize; ++r)
      for (uint32_t col = 0; col < kRetinaSize; ++col) {
        const uint32_t y0 = c.height * r / 128, y1 = c.height * (r + 1) / 128;
        const uint32_t x0 = c.width * col / 128, x1 = c.width * (col + 1) / 128;
        uint32_t sum = 0;
        for (uint32_t y = y0; y < y1; ++y)
          for (uint32_t x = x0; x < x1; ++x) sum += luma[y * c.stride + x];
        const uint32_t count = (y1 - y0) * (x1 - x0);
        const uint32_t want = (16 * sum + count / 2) / count;
        if (retina[r * kRetinaSize + col] != want && ++wrong <= 3)
          ADD_FAILURE() << c.width << "x" << c.height << " sample (" << col << "," << r << ") "
                        << retina[r * kRetinaSize + col] << " not " << want;
      }
    EXPECT_EQ(wrong, 0u) << c.width << "x" << c.height;
  }
}

// 2.2 retina pixels a picture: 6.6 at the three-picture lag lies beyond the
// window, so the search reports the border and the cell is measured again
// one picture back.
TEST(CellMeasure, BorderAtTheLongLagFallsBackToOnePicture) {
  test::FlowRig rig;
  ASSERT_TRUE(rig.init(512, 256));
  const double shift = 2.2 * 512 / 128;  // picture pixels a picture
  for (int n = 0; n < 4; ++n) rig.feed(test::textured_picture(512, 256, shift * n, 0), test::picture_time(n, 30.0));
  const FlowState& s = rig.state;
  const uint16_t* current = s.retina + s.newest_slot * kRetinaSamples;
  const int64_t now = test::picture_time(3, 30.0);
  const FlowVelocityCandidates none{};
  const uint32_t both[2] = {3, 1};
  const uint32_t long_only[1] = {3};
  uint32_t fell_back = 0;
  for (uint32_t y0 = 16; y0 <= 104; y0 += 8)
    for (uint32_t x0 = 16; x0 <= 104; x0 += 8) {
      FlowCellResult long_result, r;
      const bool long_found = flow_measure_cell(&s, current, x0, y0, long_only, 1, now, &none, &long_result);
      if (!flow_measure_cell(&s, current, x0, y0, both, 2, now, &none, &r)) {
        EXPECT_FALSE(long_found) << x0 << "," << y0;
        continue;
      }
      if (long_found) {
        EXPECT_EQ(r.time_base, long_result.time_base) << x0 << "," << y0;
        continue;
      }
      EXPECT_NEAR(r.time_base, 1.0f / 30.0f, 1e-6f) << x0 << "," << y0;
      EXPECT_NEAR(r.velocity_x, shift * 30.0, 0.1 * shift * 30.0) << x0 << "," << y0;
      EXPECT_NEAR(r.velocity_y, 0.0, 0.15 * shift * 30.0) << x0 << "," << y0;
      ++fell_back;
    }
  EXPECT_GT(fell_back, 20u);
}

}  // namespace
}  // namespace media::perception
