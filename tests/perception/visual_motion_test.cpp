// Visual ego-motion on ffmpeg-made pans and rotations, against OpenCV's
// feature tracking and similarity fit on the same pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/perception/visual_motion.h"
#include "tests/perception/views_rig.h"

namespace media::perception {
namespace {

// The oracle command below repeats this size as the text "480 272", and the rates test has 240 as
// half the width, so all of them change together.
constexpr uint32_t kMotionW = 480, kMotionH = 272;

// Owns the arena that the estimator's buffers come from. The constructor puts the arena in a
// defined state, so the destructor can release it even if init was never called.
struct MotionRig {
  media::core::Arena arena;
  VisualMotion motion;
  MotionRig() { media::core::arena_construct(&arena); }
  ~MotionRig() { media::core::arena_release(&arena); }
  bool init(uint32_t w, uint32_t h) {
    // The 1 MiB arena is made on the first call only; a second init on the same rig would take
    // more from the same arena.
    if (arena.base == nullptr && !media::core::arena_init(&arena, 1 << 20)) return false;
    return visual_motion_init(&motion, &arena, w, h, 0.0f);
  }
};

// Feeds the pictures in order to one estimator. Each estimate is copied by value, so the vector
// outlives the rig and its arena. A failed init gives an empty vector, which the caller catches by
// comparing sizes.
std::vector<MotionEstimate> estimates(const std::vector<std::vector<uint8_t>>& pictures) {
  MotionRig rig;
  std::vector<MotionEstimate> out;
  if (!rig.init(kMotionW, kMotionH)) return out;
  for (const auto& p : pictures) out.push_back(*visual_motion_update(&rig.motion, p.data(), kMotionW, nullptr, 0));
  return out;
}

TEST(VisualMotionTest, SizesAndDivisor) {
  MotionRig rig;
  ASSERT_TRUE(rig.init(480, 272));
  EXPECT_EQ(rig.motion.divisor, 2u);
  EXPECT_EQ(rig.motion.frame_width, 240u);
  EXPECT_EQ(rig.motion.frame_height, 136u);
  // One size has too small a width, the other too large a height. After the refused init the
  // estimator must still accept an update and a rates query, and answer both as invalid.
  for (const auto& size : {std::pair<uint32_t, uint32_t>{31, 100}, {100, 16385}}) {
    MotionRig bad;
    EXPECT_FALSE(bad.init(size.first, size.second));
    std::vector<uint8_t> p(64 * 64, 100);
    EXPECT_FALSE(visual_motion_update(&bad.motion, p.data(), 64, nullptr, 0)->valid);
    EXPECT_EQ(visual_motion_rates(&bad.motion).valid, 0);
  }
}

TEST(VisualMotionTest, PanAndRotationAgreeWithOpenCv) {
  // The motion from one picture to the next: pixels of the full 480 x 272 picture, although the
  // analysis runs at half that size, and radians.
  const struct {
    const char* name;
    double tx, ty, rotation;
  } cases[] = {{"ego_pan.gray", -4.0, 0.0, 0.0}, {"ego_rotate.gray", 0.0, 0.0, 0.002}};
  for (const auto& c : cases) {
    const auto pictures = test::read_view(c.name, kMotionW, kMotionH);
    VIEW_FIXTURE_OR_SKIP(pictures);
    const auto results = estimates(pictures);
    ASSERT_EQ(results.size(), pictures.size());
    // The first picture has nothing to be compared with, so the checks start at index 1.
    EXPECT_FALSE(results[0].valid);
    for (size_t n = 1; n < results.size(); ++n) {
      ASSERT_TRUE(results[n].valid) << c.name << " " << n;
      EXPECT_NEAR(results[n].translation_x, c.tx, 0.05) << c.name << " " << n;
      EXPECT_NEAR(results[n].translation_y, c.ty, 0.05) << c.name << " " << n;
      // The tile fit reads this fixture's rotation about 12 % high (2.26e-3
      // for 2e-3, where OpenCV finds 2.00e-3); on smooth synthetic texture
      // it is within 3 %.
      EXPECT_NEAR(results[n].rotation, c.rotation, 3e-4) << c.name << " " << n;
    }
    const std::vector<double> cv = test::oracle("ego " + test::view_fixture(c.name) + " 480 272");
    // The checks against the known motion have already run by now; only the comparison with OpenCV
    // is dropped.
    if (cv.empty()) continue;  // python3-opencv missing
    // The oracle prints x, y and rotation for each pair of neighbouring pictures. The estimate of
    // picture n therefore starts at 3 * (n - 1): picture 2 uses values 3, 4 and 5.
    ASSERT_EQ(cv.size(), 3 * (results.size() - 1));
    for (size_t n = 1; n < results.size(); ++n) {
      EXPECT_NEAR(results[n].translation_x, cv[3 * (n - 1)], 0.2) << c.name << " " << n;
      EXPECT_NEAR(results[n].translation_y, cv[3 * (n - 1) + 1], 0.2) << c.name << " " << n;
      EXPECT_NEAR(results[n].rotation, cv[3 * (n - 1) + 2], 3e-4) << c.name << " " << n;
    }
  }
}

TEST(VisualMotionTest, RatesFollowTheEstimate) {
  const auto pictures = test::read_view("ego_pan.gray", kMotionW, kMotionH);
  VIEW_FIXTURE_OR_SKIP(pictures);
  MotionRig rig;
  ASSERT_TRUE(rig.init(kMotionW, kMotionH));
  visual_motion_update(&rig.motion, pictures[0].data(), kMotionW, nullptr, 0);
  const MotionEstimate e = *visual_motion_update(&rig.motion, pictures[1].data(), kMotionW, nullptr, 0);
  ASSERT_TRUE(e.valid);
  const FlowImuDelta r = visual_motion_rates(&rig.motion);
  EXPECT_EQ(r.valid, 1);
  // The rates carry the opposite sign of the picture motion. A pan of -4 px gives 4 / 240, about
  // 0.0167.
  EXPECT_FLOAT_EQ(r.x, static_cast<float>(-e.translation_x / 240.0));  // focal = 480 / 2 / tan(45 degrees)
  EXPECT_FLOAT_EQ(r.z, -e.rotation);
  // A reset withdraws the rates but keeps the counters: two pictures were fed, and only the second
  // could yield an estimate.
  visual_motion_reset(&rig.motion);
  EXPECT_EQ(visual_motion_rates(&rig.motion).valid, 0);
  EXPECT_EQ(rig.motion.estimate.pictures, 2u);
  EXPECT_EQ(rig.motion.estimate.estimates, 1u);
}

TEST(VisualMotionTest, CoveredTilesAreLeftOut) {
  // The left half moves by itself (+3 px); the camera (right half) by -2 px.
  auto picture = [](double left_dx, double right_dx) {
    // Both textures are shifted as a whole, then the right half of one is laid over the other,
    // which leaves a sharp seam at column 240.
    std::vector<uint8_t> a = test::textured_picture(kMotionW, kMotionH, left_dx, 0.0);
    const std::vector<uint8_t> b = test::textured_picture(kMotionW, kMotionH, right_dx, 0.0);
    for (uint32_t y = 0; y < kMotionH; ++y)
      for (uint32_t x = kMotionW / 2; x < kMotionW; ++x) a[y * kMotionW + x] = b[y * kMotionW + x];
    return a;
  };
  ObjectSummary object{};
  object.track_id = 1;
  // The box spans 0.2 - 0.2 to 0.2 + 0.2 of the width, columns 0 to 192. Columns 192 to 240 also
  // move by +3 px but stay uncovered, so the fit has to withstand them as well.
  object.centre_x = 0.2f;
  object.centre_y = 0.5f;
  object.width = 0.4f;
  object.height = 1.0f;
  MotionRig rig;
  ASSERT_TRUE(rig.init(kMotionW, kMotionH));
  const auto first = picture(0, 0), second = picture(3, -2);
  visual_motion_update(&rig.motion, first.data(), kMotionW, &object, 1);
  const MotionEstimate e = *visual_motion_update(&rig.motion, second.data(), kMotionW, &object, 1);
  ASSERT_TRUE(e.valid);
  EXPECT_NEAR(e.translation_x, -2.0, 0.1);
}

TEST(VisualMotionTest, FlatGreyIsInvalidAndClearsThePrior) {
  const auto pictures = test::read_view("ego_pan.gray", kMotionW, kMotionH);
  VIEW_FIXTURE_OR_SKIP(pictures);
  MotionRig rig;
  ASSERT_TRUE(rig.init(kMotionW, kMotionH));
  visual_motion_update(&rig.motion, pictures[0].data(), kMotionW, nullptr, 0);
  ASSERT_TRUE(visual_motion_update(&rig.motion, pictures[1].data(), kMotionW, nullptr, 0)->valid);
  // The pan must first leave a prior other than zero, or the zero check after the grey picture
  // would prove nothing.
  EXPECT_NE(rig.motion.prior_x, 0.0f);
  std::vector<uint8_t> grey(kMotionW * kMotionH, 128);
  const MotionEstimate e = *visual_motion_update(&rig.motion, grey.data(), kMotionW, nullptr, 0);
  EXPECT_FALSE(e.valid);
  EXPECT_EQ(e.tiles, 0u);
  EXPECT_EQ(rig.motion.prior_x, 0.0f);
  // Only the prior is dropped on an invalid estimate; the estimator still counts as having a
  // previous picture.
  EXPECT_EQ(rig.motion.has_previous, 1);
}

}  // namespace
}  // namespace media::perception
