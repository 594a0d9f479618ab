// Stabiliser and view fit: the filter step against numpy's matrix
// exponential, a steady pan, the view-fit rules, and an ffmpeg-shaken clip
// steadied through visual ego-motion and measured by OpenCV.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/perception/stabiliser.h"
#include "engine/perception/visual_motion.h"
#include "tests/perception/views_rig.h"

namespace media::perception {
namespace {

// Feeds rotation increments to the stabiliser and compares its smoothed angle, shift and roll with
// results worked out independently. Each update adds the increment to the running angle, the
// smooth angle follows it, and the difference becomes the output that view_fit_transform applies
// to a crop. This constant is the follower's rate w per second, needed for the expected lag; the
// oracle request below repeats it as text, so the two must change together.
constexpr double kStabiliserW = 2.857142857142857;

TEST(StabiliserTest, StepIsTheFollowersMatrixExponential) {
  const std::vector<double> m = test::oracle("expm 2.857142857142857 0.04");
  if (m.empty()) GTEST_SKIP() << "python3-numpy missing";
  ASSERT_EQ(m.size(), 4u);
  Stabiliser s;
  stabiliser_init(&s, 480, 270, 0.0f);
  const FlowImuDelta pan{0.03f, -0.02f, 0.01f, 1};
  // The first call only sets the starting time; the next, 400000 units or 0.04 s later, brings the
  // rotation.
  stabiliser_update(&s, 0, nullptr);
  stabiliser_update(&s, 400000, &pan);  // a step: the follower starts behind the angle
  // The state is the pair of error and velocity. With no rotation in the next step the angle
  // stands still, so the matrix alone carries this pair forward.
  const double e0 = s.smooth_x - s.angle_x, v0 = s.velocity_x;
  // With zero velocity the second column of the matrix would go untested.
  ASSERT_NE(v0, 0.0);
  stabiliser_update(&s, 800000, nullptr);
  EXPECT_NEAR(s.smooth_x - s.angle_x, m[0] * e0 + m[1] * v0, 1e-12);
  EXPECT_NEAR(s.velocity_x, m[2] * e0 + m[3] * v0, 1e-12);
  // Output: shift x = (angle - smooth) x (-focal) / width; focal 240 at 90 degrees.
  EXPECT_NEAR(s.shift_x, (s.angle_x - s.smooth_x) * -240.0 / 480.0, 1e-6);
  // Roll is an angle already, so unlike the shift it is not scaled by the focal length.
  EXPECT_NEAR(s.roll, s.smooth_z - s.angle_z, 1e-6);
}

TEST(StabiliserTest, ConstantPanSettlesToAConstantShift) {
  Stabiliser s;
  stabiliser_init(&s, 480, 270, 0.0f);
  const FlowImuDelta pan{0.01f, 0.0f, 0.0f, 1};
  float previous = 0.0f;
  // 150 steps of 0.04 s are about 17 time constants 1 / w, enough for the start-up transient to
  // fade below the tolerances.
  for (int n = 0; n < 150; ++n) {
    previous = s.shift_x;
    stabiliser_advance(&s, n * 400000ll, &pan);
  }
  // A ramp r lags a follower with poles -w +- iw by r / w; the increments
  // arrive as a staircase, which leads the ramp by half a step.
  const double r = 0.01 / 0.04;
  // In numbers: r = 0.25 rad/s, so the lag is 0.0875 - 0.005 = 0.0825 rad and the shift settles at
  // -0.04125 of the width.
  const double lag = r / kStabiliserW - r * 0.02;
  EXPECT_NEAR(s.shift_x, -lag * 240.0 / 480.0, 1e-3);
  EXPECT_NEAR(s.shift_x, previous, 1e-6);
}

TEST(StabiliserTest, TimeNotAfterTheLastPinsUpdateAndReadsHistoryInAdvance) {
  Stabiliser s;
  stabiliser_init(&s, 480, 270, 0.0f);
  const FlowImuDelta pan{0.02f, 0.0f, 0.0f, 1};
  for (int n = 0; n < 10; ++n) stabiliser_advance(&s, n * 400000ll, &pan);
  // Ten advances but eight entries: the oldest two are gone, and indices 6 and 7 hold times
  // 3200000 and 3600000.
  EXPECT_EQ(s.history_count, 8u);
  const Stabiliser before = s;
  // Half way between the two newest entries.
  stabiliser_advance(&s, 8 * 400000ll + 200000, nullptr);
  EXPECT_EQ(s.last_time, before.last_time);
  EXPECT_EQ(s.smooth_x, before.smooth_x);
  const double smooth = (s.history[6].smooth_x + s.history[7].smooth_x) / 2;
  // Only the smooth angle is read from the history; the angle is still the current one.
  EXPECT_NEAR(s.shift_x, (s.angle_x - smooth) * -240.0 / 480.0, 1e-6);
  // Unlike advance, update with an earlier time drops the lag: the shift and the velocity go to
  // zero at once.
  stabiliser_update(&s, 0, nullptr);
  EXPECT_EQ(s.shift_x, 0.0f);
  EXPECT_EQ(s.velocity_x, 0.0);
}

TEST(ViewFitTest, Cases) {
  Stabiliser none;
  // A stabiliser without a size adds no motion, which leaves the fit's own rules: zoom is at least
  // 1.25, and the centre stays 0.5 / zoom from each edge, here between 0.4 and 0.6.
  stabiliser_init(&none, 0, 0, 0.0f);
  float zoom = 1.0f, cx = 0.9f, cy = 0.1f, roll = 1.0f;
  view_fit_transform(&none, &zoom, &cx, &cy, &roll);
  EXPECT_EQ(zoom, 1.25f);
  EXPECT_FLOAT_EQ(cx, 0.6f);
  EXPECT_FLOAT_EQ(cy, 0.4f);
  EXPECT_EQ(roll, 0.0f);
  zoom = 2.0f;
  view_fit_transform(&none, &zoom, &cx, &cy, &roll);
  EXPECT_EQ(zoom, 2.0f);

  Stabiliser s;
  stabiliser_init(&s, 1920, 1080, 0.0f);
  const struct {
    float roll_in;
    float zoom;
  } cases[] = {{0.3f, 1.25f}, {-0.3f, 1.25f}, {0.05f, 1.25f}, {0.3f, 3.0f}};
  for (const auto& c : cases) {
    s.roll = c.roll_in;
    float z = c.zoom, x = 0.5f, y = 0.5f, r = 0.0f;
    view_fit_transform(&s, &z, &x, &y, &r);
    const double half = 0.5 / z, aspect = 1920.0 / 1080.0;
    // Half extents of the turned crop as fractions of the picture's width and height; the aspect
    // ratio enters because a turn mixes the two axes.
    auto fits = [&](double roll) {
      const double sn = std::fabs(std::sin(roll)), cs = std::fabs(std::cos(roll));
      return (sn / aspect + cs) * half <= 0.5 && (sn * aspect + cs) * half <= 0.5;
    };
    EXPECT_LE(std::fabs(r), 0.2 + 1e-7) << c.roll_in;
    EXPECT_TRUE(fits(r)) << c.roll_in;
    // Checks tightness only where the fit itself limited the roll. At zoom 1.25 an input of 0.3 is
    // cut to about 0.147; at zoom 3 the cap of 0.2 acts first, and 0.05 passes unchanged.
    if (std::fabs(r) < 0.2 - 1e-6 && std::fabs(c.roll_in) > std::fabs(r)) {
      EXPECT_FALSE(fits(r + std::copysign(1e-4, r))) << c.roll_in;  // the largest that fits
    }
    EXPECT_EQ(std::signbit(r), std::signbit(c.roll_in));
  }
  s.roll = 0.0f;
  for (float want : {0.0f, 0.3f, 0.5f, 0.61f, 1.0f}) {
    float z = 1.25f, x = want, y = want, r = 0.0f;
    view_fit_transform(&s, &z, &x, &y, &r);
    EXPECT_NEAR(x, std::clamp(want, 0.4f, 0.6f), 1e-6) << want;
    EXPECT_NEAR(y, std::clamp(want, 0.4f, 0.6f), 1e-6) << want;
  }
}

TEST(StabiliserTest, ShakenClipKeepsUnderAThirdOfItsJitter) {
  // 384 is 480 / 1.25, and 216 lies just under 272 / 1.25 = 217.6, so a crop centred anywhere in
  // 0.4 to 0.6 stays inside the picture after rounding.
  constexpr uint32_t kWidth = 480, kHeight = 272, kCropW = 384, kCropH = 216;
  const auto pictures = test::read_view("ego_shake.gray", kWidth, kHeight);
  VIEW_FIXTURE_OR_SKIP(pictures);
  media::core::Arena arena;
  media::core::arena_construct(&arena);
  ASSERT_TRUE(media::core::arena_init(&arena, 1 << 20));
  VisualMotion motion;
  ASSERT_TRUE(visual_motion_init(&motion, &arena, kWidth, kHeight, 0.0f));
  Stabiliser s;
  stabiliser_init(&s, kWidth, kHeight, 0.0f);
  std::vector<uint8_t> steadied, plain;
  for (size_t n = 0; n < pictures.size(); ++n) {
    // The order matters: the motion of this picture must be measured before its rates are read and
    // passed on, or the correction would trail by one picture.
    visual_motion_update(&motion, pictures[n].data(), kWidth, nullptr, 0);
    const FlowImuDelta rates = visual_motion_rates(&motion);
    stabiliser_advance(&s, test::picture_time(static_cast<int>(n), 25.0), &rates);
    float zoom = 1.25f, cx = 0.5f, cy = 0.5f, roll = 0.0f;
    view_fit_transform(&s, &zoom, &cx, &cy, &roll);
    // Only the shift is applied; the roll is ignored, since the crop is copied in whole pixels.
    const long x0 = std::lround(cx * kWidth - kCropW / 2.0), y0 = std::lround(cy * kHeight - kCropH / 2.0);
    for (uint32_t y = 0; y < kCropH; ++y) {
      const uint8_t* row = pictures[n].data() + (y0 + y) * kWidth;
      steadied.insert(steadied.end(), row + x0, row + x0 + kCropW);
      const uint8_t* centre = pictures[n].data() + ((kHeight - kCropH) / 2 + y) * kWidth + (kWidth - kCropW) / 2;
      plain.insert(plain.end(), centre, centre + kCropW);
    }
  }
  media::core::arena_release(&arena);
  const std::string a = media::test::temp_path("steadied.gray"), b = media::test::temp_path("plain.gray");
  ASSERT_TRUE(test::write_file(a, steadied.data(), steadied.size()));
  ASSERT_TRUE(test::write_file(b, plain.data(), plain.size()));
  const std::vector<double> ds = test::oracle("phase " + a + " 384 216");
  const std::vector<double> dp = test::oracle("phase " + b + " 384 216");
  // Removed before the skip below, so a machine without OpenCV keeps no temporary files.
  std::remove(a.c_str());
  std::remove(b.c_str());
  if (ds.empty() || dp.empty()) GTEST_SKIP() << "python3-opencv missing";
  // Jitter: the RMS change of the measured shift from picture to picture.
  auto jitter = [](const std::vector<double>& d) {
    // The shifts come as pairs, and stepping by two from index 2 compares the first value of each
    // pair with that of the picture before.
    double sum = 0.0;
    size_t n = 0;
    for (size_t i = 2; i + 1 < d.size(); i += 2, ++n) sum += (d[i] - d[i - 2]) * (d[i] - d[i - 2]);
    return std::sqrt(sum / n);
  };
  // The unsteadied crop has to shake by more than 3 pixels, otherwise a nearly still clip would
  // make the ratio meaningless.
  EXPECT_GT(jitter(dp), 3.0);
  EXPECT_LT(jitter(ds), jitter(dp) / 3.0) << jitter(ds) << " vs " << jitter(dp);
}

}  // namespace
}  // namespace media::perception
