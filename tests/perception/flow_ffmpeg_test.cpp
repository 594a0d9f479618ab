// Known motion made by ffmpeg (tests/fixtures/perception.sh): exact pans,
// a zoom whose relative rate gives the time to contact, and overlaid
// patches for tracks. 480x272 grey pictures at 30 per second.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "tests/perception/flow_rig.h"

namespace media::perception {
namespace {

using test::FlowRig;
using test::picture_time;

constexpr uint32_t kWidth = 480;
constexpr uint32_t kHeight = 272;

std::vector<FlowResult> analyse(const std::string& name) {
  const auto pictures = test::read_gray(name, kWidth, kHeight);
  std::vector<FlowResult> results;
  if (pictures.empty()) return results;
  FlowRig rig;
  if (!rig.init(kWidth, kHeight)) return results;
  for (size_t n = 0; n < pictures.size(); ++n)
    results.push_back(rig.feed(pictures[n], picture_time(static_cast<int>(n), 30.0)));
  return results;
}

#define LOAD_OR_SKIP(results, name)                                                                       \
  const std::vector<FlowResult> results = analyse(name);                                                  \
  if (results.empty()) GTEST_SKIP() << "fixtures missing: run tests/fixtures/perception.sh " << VELIO_FIXTURE_DIR

float median(std::vector<float> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// The crop window moves +3, +2 pixels a picture: the scene moves -90, -60
// pixels per second.
TEST(FlowFfmpeg, PanGivesTheEgoMotionSignAndSize) {
  LOAD_OR_SKIP(results, "flow_pan.gray");
  ASSERT_EQ(results.size(), 30u);
  EXPECT_EQ(results[0].analysed, 0);
  std::vector<float> xs, ys;
  for (size_t n = 4; n < results.size(); ++n) {
    ASSERT_EQ(results[n].analysed, 1);
    EXPECT_GT(results[n].coverage, 0.5f) << n;
    EXPECT_EQ(results[n].looming, 0) << n;
    xs.push_back(results[n].ego_x);
    ys.push_back(results[n].ego_y);
  }
  EXPECT_NEAR(median(xs), -90.0f / kWidth, 0.15f * 90.0f / kWidth);
  EXPECT_NEAR(median(ys), -60.0f / kHeight, 0.15f * 60.0f / kHeight);
}

// z = 1.5 exp(0.5 t) about the centre: relative rate 0.5/s, contact in 2 s.
TEST(FlowFfmpeg, ZoomLoomsWithTheTimeToContactAtTheCentre) {
  LOAD_OR_SKIP(results, "flow_zoom.gray");
  int first_looming = -1;
  std::vector<float> ttc, focus_x, focus_y, ego_x, ego_y;
  for (size_t n = 1; n < results.size(); ++n) {
    const FlowResult& r = results[n];
    // zoompan places its window on whole pixels, so single pictures wobble
    // by up to a pixel a picture (30 / 272 = 0.11 heights a second); the
    // median must still show no ego motion.
    EXPECT_NEAR(r.ego_x, 0.0f, 0.1f) << n;
    EXPECT_NEAR(r.ego_y, 0.0f, 0.1f) << n;
    ego_x.push_back(r.ego_x);
    ego_y.push_back(r.ego_y);
    if (!r.looming) continue;
    if (first_looming < 0) first_looming = static_cast<int>(n);
    ttc.push_back(r.time_to_contact);
    focus_x.push_back(r.focus_x);
    focus_y.push_back(r.focus_y);
    EXPECT_NEAR(r.focus_x, 0.5f, 0.12f) << n;
    EXPECT_NEAR(r.focus_y, 0.5f, 0.12f) << n;
    EXPECT_FLOAT_EQ(r.time_to_contact, 2.0f / r.expansion_rate);
    EXPECT_GE(r.looming_support, 4u);
  }
  // Looming needs two analysed pictures with enough candidates; the first
  // analysed one (picture 1) can only start the history.
  ASSERT_GE(first_looming, 2);
  EXPECT_LE(first_looming, 4);
  EXPECT_GT(ttc.size(), results.size() * 3 / 4);
  EXPECT_NEAR(median(ego_x), 0.0f, 0.03f);
  EXPECT_NEAR(median(ego_y), 0.0f, 0.03f);
  EXPECT_NEAR(median(ttc), 2.0f, 0.3f);
  EXPECT_NEAR(median(focus_x), 0.5f, 0.03f);
  EXPECT_NEAR(median(focus_y), 0.5f, 0.03f);
}

const ObjectSummary* object_near(const FlowResult& r, float x, float y, float radius) {
  for (uint32_t i = 0; i < r.object_count; ++i)
    if (std::hypot(r.objects[i].centre_x - x, r.objects[i].centre_y - y) < radius) return &r.objects[i];
  return nullptr;
}

// A 64x64 patch at x = 20 + 3n, y = 104 on a still background, hidden for
// 0.3 s and later for 0.8 s.
TEST(FlowFfmpeg, MovingPatchKeepsItsIdOverShortGapsAndLosesItAfterHalfASecond) {
  LOAD_OR_SKIP(results, "flow_patch.gray");
  ASSERT_EQ(results.size(), 100u);
  auto visible = [](int n) {
    const double t = n / 30.0;
    return t < 0.99 || (t >= 1.29 && t < 1.99) || t >= 2.79;
  };
  std::map<int, uint32_t> id_at;
  std::vector<float> velocity;
  for (int n = 2; n < 100; ++n) {
    const FlowResult& r = results[n];
    EXPECT_NEAR(r.ego_x, 0.0f, 1e-3f) << n;
    if (!visible(n) || !visible(n - 1) || !visible(n - 3)) continue;
    const float x = (20.0f + 3.0f * n + 32.0f) / kWidth;
    const ObjectSummary* o = object_near(r, x, 136.0f / kHeight, 0.08f);
    if (o == nullptr) {
      ADD_FAILURE() << "no object at the patch on picture " << n;
      continue;
    }
    id_at[n] = o->track_id;
    EXPECT_EQ(o->approaching, 0);
    if (o->age >= 4) velocity.push_back(o->velocity_x);
  }
  ASSERT_TRUE(id_at.count(10) && id_at.count(45) && id_at.count(95));
  for (const auto& [n, id] : id_at) EXPECT_EQ(id, id_at[n < 84 ? 10 : 95]) << "picture " << n;
  EXPECT_NE(id_at[95], id_at[10]);
  // 90 pixels per second; the centre steps a cell at a time, so the fitted
  // velocity swings about the truth.
  EXPECT_NEAR(median(velocity), 90.0f / kWidth, 0.35f * 90.0f / kWidth);
}

// A 144x144 window whose content zooms at 0.7/s: contact in 1/0.7 s.
TEST(FlowFfmpeg, ApproachingPatchIsFlaggedOnItsSecondExpandingSighting) {
  LOAD_OR_SKIP(results, "flow_approach.gray");
  // Times at which each track was published expanding.
  std::map<uint32_t, std::vector<int64_t>> expanding;
  std::vector<float> looming_ttc, object_ttc;
  uint32_t approaching_sightings = 0;
  for (size_t n = 1; n < results.size(); ++n) {
    const FlowResult& r = results[n];
    if (r.looming) looming_ttc.push_back(r.time_to_contact);
    for (uint32_t i = 0; i < r.object_count; ++i) {
      const ObjectSummary& o = r.objects[i];
      const auto& seen = expanding[o.track_id];
      const bool recent = !seen.empty() && r.time - seen.back() <= 1500000;
      EXPECT_EQ(o.approaching, o.expansion_rate > 0.0f && o.age > 1 && recent)
          << "picture " << n << " track " << o.track_id << " age " << o.age;
      if (o.age == 1) {
        EXPECT_EQ(o.approaching, 0) << "a new track is never approaching";
      }
      if (o.approaching) {
        EXPECT_FLOAT_EQ(o.time_to_contact, 2.0f / o.expansion_rate);
        object_ttc.push_back(o.time_to_contact);
        ++approaching_sightings;
      } else {
        EXPECT_EQ(o.time_to_contact, -1.0f);
      }
      if (o.expansion_rate > 0.0f) expanding[o.track_id].push_back(r.time);
    }
  }
  EXPECT_GT(approaching_sightings, results.size() / 2);
  const float expected = 1.0f / 0.7f;
  ASSERT_GT(looming_ttc.size(), results.size() / 2);
  EXPECT_NEAR(median(looming_ttc), expected, 0.15f * expected);
  EXPECT_NEAR(median(object_ttc), expected, 0.15f * expected);
}

}  // namespace
}  // namespace media::perception
