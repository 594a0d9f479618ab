// Horizon and ground plane on a perspective floor drawn in the test: a
// camera 1 unit above textured ground moving forward, with the horizon at a
// known row and the heading at a known column.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tests/perception/flow_rig.h"

namespace media::perception {
namespace {

constexpr uint32_t kHorizonWidth = 480;
constexpr uint32_t kHorizonHeight = 272;
constexpr double kFocal = 240.0;  // the default quarter-turn field of view
constexpr double kHorizonRow = 90.0;
constexpr double kHeadingColumn = 220.0;

// Ground texture at world (x, z), its octaves faded out where a picture
// pixel spans more than about a fifth of their wave (so nothing aliases).
double ground(double x, double z, double step_x, double step_z) {
  double sum = 0.0, weight = 0.0;
  for (int o = 0; o < 10; ++o) {
    const double frequency = 1.5 * std::pow(1.8, o);
    const double angle = 1.1 * o;
    const double kx = frequency * std::cos(angle), kz = frequency * std::sin(angle);
    const double phase_step = std::fabs(kx * step_x) + std::fabs(kz * step_z);
    const double w = std::clamp((1.2 - phase_step) / 0.6, 0.0, 1.0);
    sum += w * std::sin(kx * x + kz * z + 0.7 * o);
    weight += w * w;
  }
  return weight > 0.0 ? sum / std::sqrt(weight) : 0.0;
}

std::vector<uint8_t> floor_picture(double travelled) {
  std::vector<uint8_t> p(kHorizonWidth * kHorizonHeight);
  for (uint32_t y = 0; y < kHorizonHeight; ++y)
    for (uint32_t x = 0; x < kHorizonWidth; ++x) {
      double v;
      const double below = y + 0.5 - kHorizonRow;
      if (below > 0.0) {
        const double z = kFocal / below;
        const double wx = (x + 0.5 - kHeadingColumn) * z / kFocal;
        v = 128.0 + 80.0 * ground(wx, z + travelled, z / kFocal, z * z / kFocal);
      } else {
        v = test::texture_at(x, y);  // the sky is infinitely far: it never moves
      }
      p[y * kHorizonWidth + x] = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    }
  return p;
}

TEST(FlowHorizon, ForwardMotionOverAFloorGivesTheHorizonAndHeading) {
  test::FlowRig rig;
  ASSERT_TRUE(rig.init(kHorizonWidth, kHorizonHeight));
  // Slow enough that the displacement over the 0.1 s lag stays close to
  // the instantaneous velocity (the quadratic model reads the latter).
  const double speed = 0.4;  // units per second
  uint32_t known = 0;
  std::vector<float> rows, columns;
  for (int n = 0; n < 20; ++n) {
    const FlowResult& r = rig.feed(floor_picture(speed * n / 30.0), test::picture_time(n, 30.0));
    if (n < 4 || !r.horizon_known) continue;
    ++known;
    rows.push_back(r.horizon_y);
    columns.push_back(r.horizon_centre_x);
    // Below the horizon the flow is ground, not an approaching object.
    EXPECT_EQ(r.looming, 0) << n;
  }
  ASSERT_GE(known, 12u);
  std::sort(rows.begin(), rows.end());
  std::sort(columns.begin(), columns.end());
  EXPECT_NEAR(rows[rows.size() / 2], kHorizonRow / kHorizonHeight, 0.03);
  EXPECT_NEAR(columns[columns.size() / 2], kHeadingColumn / kHorizonWidth, 0.04);
}

// All cells move alike under a pure pan: the vertical fit has no curvature
// to find, so no horizon is reported.
TEST(FlowHorizon, PurePanHasNoHorizon) {
  test::FlowRig rig;
  ASSERT_TRUE(rig.init(kHorizonWidth, kHorizonHeight));
  for (int n = 0; n < 12; ++n) {
    const FlowResult& r = rig.feed(test::textured_picture(kHorizonWidth, kHorizonHeight, 2.0 * n, 1.0 * n),
                                   test::picture_time(n, 30.0));
    EXPECT_EQ(r.horizon_known, 0) << n;
    EXPECT_EQ(r.horizon_y, -1.0f) << n;
  }
}

// After the floor stops the fit is refused; the held horizon is still
// published, moved by the IMU pitch, for up to 0.5 s after its last
// confirmation (which the lag keeps going for up to 0.1 s after the stop).
TEST(FlowHorizon, HeldHorizonCoastsWithPitchThenExpires) {
  test::FlowRig rig;
  ASSERT_TRUE(rig.init(kHorizonWidth, kHorizonHeight));
  int n = 0;
  for (; n < 15; ++n) rig.feed(floor_picture(0.4 * n / 30.0), test::picture_time(n, 30.0));
  ASSERT_EQ(rig.state.result.horizon_known, 1);
  const std::vector<uint8_t> still = floor_picture(0.4 * (n - 1) / 30.0);
  const float pitch = 1.0f * 3.14159265f / 180.0f;  // one degree a picture
  const FlowImuDelta imu{0.0f, pitch, 0.0f, 1};
  const int64_t stopped = test::picture_time(n - 1, 30.0);
  uint32_t coasted = 0;
  float last_row = -1.0f;
  for (; n < 40; ++n) {
    const int64_t time = test::picture_time(n, 30.0);
    const FlowResult& r = rig.feed(still, time, &imu);
    if (time - stopped > 7000000) {
      EXPECT_EQ(r.horizon_known, 0) << n;
      EXPECT_EQ(rig.state.held_horizon.found, 0) << n;
    } else if (time - stopped > 1500000 && r.horizon_known) {
      // 1 degree at focal 240 moves the row by 4.19 pixels a picture.
      if (last_row >= 0.0f) {
        EXPECT_NEAR((r.horizon_y - last_row) * kHorizonHeight, 4.19f, 0.05f) << n;
      }
      last_row = r.horizon_y;
      ++coasted;
    }
  }
  EXPECT_GE(coasted, 5u);
}

}  // namespace
}  // namespace media::perception
