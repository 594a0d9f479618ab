// The analyser's set-up, reset and per-picture driver: sizes, first and
// repeated pictures, field of view, lag choice, reset, records.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>

#include "engine/perception/motion_flow.h"
#include "tests/perception/flow_rig.h"

namespace media::perception {
namespace {

using test::FlowRig;
using test::picture_time;
using test::textured_picture;

bool same_bytes(const FlowResult& a, const FlowResult& b) { return std::memcmp(&a, &b, sizeof(FlowResult)) == 0; }

TEST(FlowRecords, TemplateHoldsTheDefaults) {
  const FlowResult& t = flow_result_template;
  EXPECT_EQ(t.time, -1);
  EXPECT_EQ(t.time_to_contact, -1.0f);
  EXPECT_EQ(t.focus_x, 0.5f);
  EXPECT_EQ(t.focus_y, 0.5f);
  EXPECT_EQ(t.horizon_y, -1.0f);
  EXPECT_EQ(t.horizon_centre_x, -1.0f);
  for (const auto& o : t.objects) {
    EXPECT_EQ(o.track_id, 0u);
    EXPECT_EQ(o.centre_x, 0.5f);
    EXPECT_EQ(o.centre_y, 0.5f);
    EXPECT_EQ(o.time_to_contact, -1.0f);
  }
  FlowResult array[2];
  std::memset(static_cast<void*>(array), 0xAB, sizeof(array));
  flow_result_array_init(array, 2);
  EXPECT_TRUE(same_bytes(array[0], t));
  EXPECT_TRUE(same_bytes(array[1], t));
}

TEST(FlowInit, RefusesSizesOutsideTheRangeAndThenAnswersDefaults) {
  struct {
    uint32_t width, height;
    bool ok;
  } cases[] = {{127, 240, false}, {240, 127, false}, {8193, 240, false}, {128, 128, true}, {8192, 128, true}};
  for (const auto& c : cases) {
    FlowRig rig;
    EXPECT_EQ(rig.init(c.width, c.height), c.ok) << c.width << "x" << c.height;
    if (c.ok) continue;
    std::vector<uint8_t> luma(static_cast<size_t>(c.width) * c.height, 90);
    const FlowResult& r = *flow_process_frame(&rig.state, luma.data(), c.width, 0, nullptr);
    EXPECT_TRUE(same_bytes(r, flow_result_template)) << c.width << "x" << c.height;
  }
}

TEST(FlowInit, ArenaTooSmallLeavesTheStateConstructed) {
  alignas(64) static uint8_t small[200000];
  media::core::Arena arena;
  media::core::arena_construct(&arena);
  ASSERT_TRUE(media::core::arena_init_external(&arena, small, sizeof(small)));
  FlowState state;
  flow_state_construct(&state);
  EXPECT_FALSE(flow_init(&state, &arena, 320, 240, 0.0f));
  std::vector<uint8_t> luma(320 * 240, 10);
  EXPECT_TRUE(same_bytes(*flow_process_frame(&state, luma.data(), 320, 0, nullptr), flow_result_template));
}

TEST(FlowInit, FieldOfViewOutsideTheOpenRangeMeansAQuarterTurn) {
  struct {
    float fov, focal;
  } cases[] = {
      {0.0f, 240.0f}, {0.05f, 240.0f}, {3.1f, 240.0f}, {-1.0f, 240.0f}, {1.2f, 240.0f / std::tan(0.6f)},
  };
  for (const auto& c : cases) {
    FlowRig rig;
    ASSERT_TRUE(rig.init(480, 272, c.fov));
    EXPECT_FLOAT_EQ(rig.state.focal, c.focal) << "fov " << c.fov;
  }
}

TEST(FlowFrames, FirstPictureAndARepeatedTimeAreNotAnalysed) {
  FlowRig rig;
  ASSERT_TRUE(rig.init(320, 240));
  const FlowResult first = rig.feed(textured_picture(320, 240, 0, 0), 1000);
  EXPECT_EQ(first.frame_counter, 1u);
  EXPECT_EQ(first.time, 1000);
  EXPECT_EQ(first.analysed, 0);
  EXPECT_EQ(first.coverage, 0.0f);
  EXPECT_EQ(first.object_count, 0u);
  EXPECT_EQ(first.salient_cells, 0u);  // without a previous picture only texture scores, at most 38

  const FlowResult same = rig.feed(textured_picture(320, 240, 2, 0), 1000);
  EXPECT_EQ(same.frame_counter, 2u);
  EXPECT_EQ(same.analysed, 0);

  const FlowResult third = rig.feed(textured_picture(320, 240, 4, 0), 1000 + 333333);
  EXPECT_EQ(third.analysed, 1);
  // No held picture is 90 ms older, so the oldest is compared; its time is
  // the repeated one, so 4 pixels read as 4 pixels in 1/30 s.
  EXPECT_NEAR(third.ego_x * 320.0f, 120.0f, 12.0f);
  EXPECT_GT(third.coverage, 0.5f);
}

TEST(FlowFrames, UniformPictureHasNoValidCell) {
  FlowRig rig;
  ASSERT_TRUE(rig.init(320, 240));
  const std::vector<uint8_t> grey(320 * 240, 117);
  rig.feed(grey, 0);
  const FlowResult r = rig.feed(grey, 333333);
  EXPECT_EQ(r.analysed, 1);
  EXPECT_EQ(r.coverage, 0.0f);
  EXPECT_EQ(r.ego_x, 0.0f);
  EXPECT_EQ(r.object_count, 0u);
}

// The coarse grid compares with the first picture at least 90 ms older: at
// 30 pictures per second the third one back; with fewer held, the oldest.
TEST(FlowFrames, LagAtThirtyPicturesPerSecond) {
  FlowRig rig;
  ASSERT_TRUE(rig.init(320, 240));
  const float expected_time_base[] = {0.0f, 1.0f / 30, 2.0f / 30, 3.0f / 30, 3.0f / 30, 3.0f / 30};
  for (int n = 0; n < 6; ++n) {
    rig.feed(textured_picture(320, 240, 1.0 * n, 0), picture_time(n, 30.0));
    if (n == 0) continue;
    uint32_t checked = 0;
    for (uint32_t c = 0; c < kCoarseCells; ++c) {
      if (!rig.state.coarse_valid[c]) continue;
      EXPECT_NEAR(rig.state.coarse_time_base[c], expected_time_base[n], 1e-6) << "picture " << n << " cell " << c;
      ++checked;
    }
    EXPECT_GT(checked, 100u) << "picture " << n;
  }
}

TEST(FlowFrames, PanOfWholePixelsGivesTheVelocity) {
  struct {
    double dx, dy;  // pixels per picture
  } cases[] = {{3, 0}, {0, -2}, {-2.5, 1.5}};
  for (const auto& c : cases) {
    FlowRig rig;
    ASSERT_TRUE(rig.init(480, 272));
    FlowResult r{};
    for (int n = 0; n < 8; ++n) r = rig.feed(textured_picture(480, 272, c.dx * n, c.dy * n), picture_time(n, 30.0));
    // Sub-pixel error of one axis leaks into the other through the texture's
    // diagonal waves, so the bound scales with the whole speed.
    const double tolerance = 0.1 * std::hypot(c.dx, c.dy) * 30.0 + 3.0;
    EXPECT_NEAR(r.ego_x * 480.0f, c.dx * 30.0, tolerance) << c.dx << "," << c.dy;
    EXPECT_NEAR(r.ego_y * 272.0f, c.dy * 30.0, tolerance) << c.dx << "," << c.dy;
    EXPECT_GT(r.coverage, 0.8f);
  }
}

// The camera turns and the scene stands still: the picture shifts by what
// the rotation predicts, and the de-rotated motion is close to zero.
TEST(FlowFrames, ImuYawIsRemovedFromTheMotionAndTheSaliency) {
  FlowRig rig;
  ASSERT_TRUE(rig.init(480, 272));
  const float focal = rig.state.focal;
  const double shift = 4.0;  // pixels per picture
  FlowImuDelta imu{static_cast<float>(-shift / focal), 0.0f, 0.0f, 1};
  FlowResult r{};
  for (int n = 0; n < 8; ++n) r = rig.feed(textured_picture(480, 272, shift * n, 0), picture_time(n, 30.0), &imu);
  EXPECT_EQ(r.imu_valid, 1);
  EXPECT_NEAR(r.ego_x * 480.0f, 0.0f, 6.0f);
  EXPECT_NEAR(r.ego_y * 272.0f, 0.0f, 6.0f);
  EXPECT_GT(r.coverage, 0.8f);
  EXPECT_EQ(r.salient_cells, 0u);
  // The same pan without the IMU reads as motion everywhere.
  FlowRig plain;
  ASSERT_TRUE(plain.init(480, 272));
  for (int n = 0; n < 8; ++n) r = plain.feed(textured_picture(480, 272, shift * n, 0), picture_time(n, 30.0));
  EXPECT_NEAR(r.ego_x * 480.0f, shift * 30.0, 12.0);
}

// Host IMU values far out of range never trap; values that are not finite
// are ignored rather than poisoning the running rotation sums.
TEST(FlowFrames, ExtremeImuValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct {
    FlowImuDelta imu;
    uint8_t used;
  } cases[] = {
      {{1e30f, 0.0f, 0.0f, 1}, 1}, {{0.0f, -1e30f, 0.0f, 1}, 1}, {{0.0f, 0.0f, 1e30f, 1}, 1},
      {{nan, 0.0f, 0.0f, 1}, 0},   {{0.0f, inf, 0.0f, 1}, 0},    {{0.0f, 0.0f, -inf, 1}, 0},
  };
  for (const auto& c : cases) {
    FlowRig rig;
    ASSERT_TRUE(rig.init(320, 240));
    FlowResult r{};
    for (int n = 0; n < 4; ++n) {
      r = rig.feed(textured_picture(320, 240, 2.0 * n, 0), picture_time(n, 30.0), n == 2 ? &c.imu : nullptr);
      if (n == 2) {
        EXPECT_EQ(r.imu_valid, c.used);
      }
    }
    // Once the odd increment is behind the compared pictures, or ignored,
    // motion is measured again.
    for (int n = 4; n < 8; ++n) r = rig.feed(textured_picture(320, 240, 2.0 * n, 0), picture_time(n, 30.0));
    EXPECT_EQ(r.analysed, 1);
    EXPECT_NEAR(r.ego_x * 320.0f, 60.0f, 9.0f) << c.imu.x << " " << c.imu.y << " " << c.imu.z;
  }
}

// A patch of texture moving over a still background, drawn in the test.
std::vector<uint8_t> patch_picture(uint32_t width, uint32_t height, double px, double py, int size) {
  std::vector<uint8_t> p = textured_picture(width, height, 0, 0);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      const int ix = static_cast<int>(px) + x, iy = static_cast<int>(py) + y;
      if (ix < 0 || iy < 0 || ix >= static_cast<int>(width) || iy >= static_cast<int>(height)) continue;
      const double v = 128.0 + 110.0 * std::sin(0.4 * x) * std::cos(0.35 * y);
      p[iy * width + ix] = static_cast<uint8_t>(std::lround(v));
    }
  return p;
}

TEST(FlowReset, CounterContinuesAnalysisRestartsAndIdsAreNotReused) {
  FlowRig rig;
  ASSERT_TRUE(rig.init(480, 272));
  uint32_t first_id = 0;
  int n = 0;
  for (; n < 10; ++n) {
    const FlowResult& r = rig.feed(patch_picture(480, 272, 60 + 4 * n, 100, 64), picture_time(n, 30.0));
    if (r.object_count > 0 && first_id == 0) first_id = r.objects[0].track_id;
  }
  ASSERT_NE(first_id, 0u);
  flow_reset(&rig.state);
  EXPECT_EQ(rig.state.result.frame_counter, 10u);
  EXPECT_EQ(rig.state.result.object_count, 0u);
  const FlowResult after = rig.feed(patch_picture(480, 272, 60 + 4 * n, 100, 64), picture_time(n, 30.0));
  ++n;
  EXPECT_EQ(after.frame_counter, 11u);
  EXPECT_EQ(after.analysed, 0);
  uint32_t next_id = 0;
  for (; n < 20; ++n) {
    const FlowResult& r = rig.feed(patch_picture(480, 272, 60 + 4 * n, 100, 64), picture_time(n, 30.0));
    if (n == 11) {
      EXPECT_EQ(r.analysed, 1);
    }
    if (r.object_count > 0 && next_id == 0) next_id = r.objects[0].track_id;
  }
  EXPECT_GT(next_id, first_id);
}

// Moving patches over noise at uneven, repeated and backward times, with
// odd IMU records: every published result keeps its invariants.
TEST(FlowFrames, ResultsStayWellFormedUnderRandomInput) {
  std::mt19937 rng(2026);
  FlowRig rig;
  ASSERT_TRUE(rig.init(256, 144));
  int64_t time = 0;
  uint32_t with_objects = 0;
  for (int n = 0; n < 150; ++n) {
    std::vector<uint8_t> p = patch_picture(256, 144, (n * 7) % 200, (n * 3) % 100, 40 + n % 30);
    for (size_t i = 0; i < p.size(); i += 1 + rng() % 7) p[i] = static_cast<uint8_t>(rng());
    const uint32_t step = rng() % 8;
    time += step == 0 ? 0 : step == 1 ? -100000 : static_cast<int64_t>(rng() % 1500000);
    FlowImuDelta imu{(rng() % 100) * 1e-4f - 5e-3f, (rng() % 100) * 1e-4f - 5e-3f, (rng() % 100) * 1e-4f - 5e-3f,
                     static_cast<uint8_t>(rng() % 2)};
    const FlowResult& r = rig.feed(p, time, &imu);
    ASSERT_LE(r.object_count, 4u);
    with_objects += r.object_count > 0 ? 1 : 0;
    EXPECT_GE(r.coverage, 0.0f);
    EXPECT_LE(r.coverage, 1.0f);
    EXPECT_TRUE(r.time_to_contact == -1.0f || (r.looming && r.time_to_contact > 0.0f)) << n;
    for (uint32_t i = 0; i < r.object_count; ++i) {
      const ObjectSummary& o = r.objects[i];
      EXPECT_NE(o.track_id, 0u) << n;
      for (uint32_t k = 0; k < i; ++k) EXPECT_NE(o.track_id, r.objects[k].track_id) << n;
      for (float v : {o.centre_x, o.centre_y, o.width, o.height}) {
        EXPECT_GE(v, 0.0f) << n;
        EXPECT_LE(v, 1.0f) << n;
      }
      EXPECT_GE(o.age, 1u) << n;
      EXPECT_TRUE(o.time_to_contact == -1.0f || (o.approaching && o.time_to_contact > 0.0f)) << n;
    }
    for (uint32_t i = r.object_count; i < 4; ++i) EXPECT_EQ(r.objects[i].track_id, 0u) << n;
  }
  EXPECT_GT(with_objects, 20u);
}

TEST(FlowFrames, PerPicturePathTakesNoArenaMemory) {
  FlowRig rig;
  ASSERT_TRUE(rig.init(320, 240));
  const uint64_t used = rig.arena.used;
  const uint64_t allocations = rig.arena.allocations;
  for (int n = 0; n < 12; ++n) rig.feed(patch_picture(320, 240, 30 + 5 * n, 80, 48), picture_time(n, 30.0));
  EXPECT_EQ(rig.arena.used, used);
  EXPECT_EQ(rig.arena.allocations, allocations);
  EXPECT_EQ(allocations, 3u);
}

}  // namespace
}  // namespace media::perception
