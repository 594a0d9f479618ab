// Event camera: the documented numbers, the log table against numpy, a
// moving bar's edges, the 36-bit time wrap and motion compensation.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/perception/event_camera.h"
#include "tests/perception/event_camera_rig.h"
#include "tests/perception/views_rig.h"

namespace media::perception {
namespace {

using test::CameraRig;
using test::bar_picture;

// Each suite opens a CameraRig, feeds it grey pictures with event_camera_feed and reads the
// resulting spikes back from the ring. The first picture only seeds the per-cell reference; later
// ones are compared with it through the log table, and each cell that changed enough fires up to
// the configured count of events. Feed times are in 100 ns units, event times in microseconds,
// hence the divisions by 10. The interval between two pictures is split into 16 sub-steps, and
// events come out in sub-step order.
TEST(EventCameraTest, SizesSettingsAndBytes) {
  EXPECT_EQ(event_camera_cell_size(1920, 1080), 3u);
  EXPECT_EQ(event_camera_cell_size(640, 480), 1u);
  CameraRig big;
  ASSERT_TRUE(big.open(1920, 1080, 1024));
  EXPECT_EQ(big.camera.grid_width, 640u);
  EXPECT_EQ(big.camera.grid_height, 360u);
  EXPECT_EQ(big.arena.requested_total, event_camera_bytes(1920, 1080, 1024) - 32 * 8);
  CameraRig bad;
  // 16 x 16 opens in the suites below, so a width of 15 is just too small. Rings of 255 and 384
  // are refused; the sizes that open here, such as 256 and 1024, are powers of two.
  EXPECT_FALSE(bad.open(15, 100, 1024));
  EXPECT_FALSE(bad.open(100, 100, 255));
  EXPECT_FALSE(bad.open(100, 100, 384));
  EXPECT_EQ(event_camera_feed(&bad.camera, nullptr, 100, 0, 0, 0, 0), 0u);
  // Settings outside the range are clamped, not refused: the threshold to 0.01 to 2.0, the count
  // to 1 to 16.
  const EventCameraSettings zero{0.0f, 0, 0}, large{5.0f, 40, 1};
  event_camera_configure(&big.camera, &zero);
  EXPECT_FLOAT_EQ(big.camera.threshold, 0.01f);
  EXPECT_EQ(big.camera.count, 1u);
  event_camera_configure(&big.camera, &large);
  EXPECT_FLOAT_EQ(big.camera.threshold, 2.0f);
  EXPECT_EQ(big.camera.count, 16u);
  MediaEventCameraConfig config;
  media_event_camera_config_init(&config);
  EXPECT_EQ(config.struct_size, 32u);
  EXPECT_FLOAT_EQ(config.threshold, 0.15f);
  EXPECT_EQ(config.max_events, 4u);
  EXPECT_EQ(config.raw, 0u);
}

TEST(EventCameraTest, LogTableIsNumpys) {
  CameraRig rig;
  ASSERT_TRUE(rig.open(64, 64, 256));
  // The index is luma times 16. From black, -4259, to white, 16, is the step of 4275 units used
  // below.
  EXPECT_EQ(rig.camera.log_table[16 * 16], -4259);
  EXPECT_EQ(rig.camera.log_table[235 * 16], 16);
  const std::vector<double> table = test::oracle("logtable");
  if (table.empty()) GTEST_SKIP() << "python3-numpy missing";
  ASSERT_EQ(table.size(), 4096u);
  for (uint32_t i = 0; i < 4096; ++i) EXPECT_EQ(rig.camera.log_table[i], table[i]) << i;
}

TEST(EventCameraTest, BlackToWhiteGivesFourEventsInTheirSubSteps) {
  CameraRig rig;
  ASSERT_TRUE(rig.open(16, 16, 2048));
  std::vector<uint8_t> black(256, 16), white(256, 235);
  EXPECT_EQ(event_camera_feed(&rig.camera, black.data(), 16, 1000000, 0, 0, 0), 0u);
  EXPECT_EQ(event_camera_feed(&rig.camera, white.data(), 16, 1000000, 0, 0, 0), 0u);  // same time: re-seeded
  // 256 cells with four events each make 1024. The polarity is negative because the second feed
  // made white the reference.
  EXPECT_EQ(event_camera_feed(&rig.camera, black.data(), 16, 2000000, 0, 0, 0), 1024u);
  EXPECT_EQ(rig.camera.reference[0], -4259);  // 27 thresholds: the reference takes the new value
  const auto events = rig.read_all();
  ASSERT_EQ(events.size(), 1024u);
  // 4275 units against a threshold of 154: sub-steps 0, 1, 1, 2.
  for (size_t i = 0; i < events.size(); ++i) {
    // Crossing k falls at 16 x k x 154 / 4275 sub-steps: 0.58, 1.15, 1.73 and 2.31. So 256 events
    // land in sub-step 0, 512 in 1 and 256 in 2, each stamped with the end of its sub-step.
    const int j = i < 256 ? 0 : (i < 768 ? 1 : 2);
    EXPECT_EQ(events[i].time, (1000000 + 1000000ll * (j + 1) / 16) / 10) << i;
    EXPECT_EQ(events[i].polarity, -1);
    EXPECT_EQ(events[i].value, 255);  // 4275 / 16 capped
  }
  // Within a sub-step the cells are visited row by row, 16 to a row.
  EXPECT_EQ(events[0].x, 0);
  EXPECT_EQ(events[1].x, 1);
  EXPECT_EQ(events[16].y, 1);
}

TEST(EventCameraTest, AShortRingKeepsTheEarliestSubSteps) {
  CameraRig rig;
  ASSERT_TRUE(rig.open(16, 16, 256));
  std::vector<uint8_t> a(256, 16), b(256, 16);
  for (int i = 0; i < 75; ++i) b[i] = 235;
  event_camera_feed(&rig.camera, a.data(), 16, 0, 0, 0, 0);
  // 75 cells want 300 events and the ring holds 256, so 44 are dropped. Kept are 75 of sub-step 0,
  // 150 of sub-step 1 and 31 of sub-step 2.
  EXPECT_EQ(event_camera_feed(&rig.camera, b.data(), 16, 400000, 0, 0, 0), 256u);
  EXPECT_EQ(rig.camera.dropped, 44u);
  std::vector<SpikeEventRecord> ten(10);
  ASSERT_EQ(event_camera_read_spikes(&rig.camera, ten.data(), 10), 10u);
  EXPECT_EQ(ten[0].x, 0);
  EXPECT_EQ(ten[9].x, 9);
  const auto rest = rig.read_all();
  ASSERT_EQ(rest.size(), 246u);
  EXPECT_EQ(rest.back().time, (400000 * 3 / 16) / 10);  // the last kept are of sub-step 2
}

TEST(EventCameraTest, TimesSurviveThe36BitWrap) {
  CameraRig rig;
  ASSERT_TRUE(rig.open(16, 16, 2048));
  const int64_t wrap_us = int64_t{1} << 36;
  std::vector<uint8_t> dark(256, 16), bright(256, 235);
  // The pictures are 600 us apart, so the sub-steps end 37.5, 75 and 112.5 us after t0. The wrap
  // comes at 100 us, which puts the first two before it and the last one after.
  const int64_t t0 = (wrap_us - 100) * 10, t1 = (wrap_us + 500) * 10;  // 100 ns units
  event_camera_feed(&rig.camera, dark.data(), 16, t0, 0, 0, 0);
  event_camera_feed(&rig.camera, bright.data(), 16, t1, 0, 0, 0);
  const auto events = rig.read_all();
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) {
    EXPECT_GT(e.time, t0 / 10);
    EXPECT_LE(e.time, t1 / 10);
  }
  EXPECT_LT(events.front().time, wrap_us);
  EXPECT_GT(events.back().time, wrap_us);
  EXPECT_EQ(events.back().time, (t0 + (t1 - t0) * 3 / 16) / 10);  // the last events are of sub-step 2
}

TEST(EventCameraTest, AMovingBarFiresOnlyOnItsEdges) {
  CameraRig rig;
  ASSERT_TRUE(rig.open(64, 48, 1 << 15));
  event_camera_feed(&rig.camera, bar_picture(10).data(), 64, 0, 0, 0, 0);
  for (int n = 1; n <= 5; ++n) {
    const int64_t last = (n - 1) * 400000ll, now = n * 400000ll;
    event_camera_feed(&rig.camera, bar_picture(10 + 4 * n).data(), 64, now, 0, 0, 0);
    const auto events = rig.read_all();
    ASSERT_FALSE(events.empty()) << n;
    // For n = 1 the bar goes from columns 10-17 to 14-21: 18-21 brighten, 10-13 darken, and the
    // overlap 14-17 must stay silent.
    const int leading = 10 + 4 * (n - 1) + 8, trailing = 10 + 4 * (n - 1);
    for (const auto& e : events) {
      if (e.polarity > 0) {
        EXPECT_TRUE(e.x >= leading && e.x < leading + 4) << n << " x " << e.x;
      } else {
        EXPECT_TRUE(e.x >= trailing && e.x < trailing + 4) << n << " x " << e.x;
      }
      EXPECT_GT(e.time, last / 10);
      EXPECT_LE(e.time, now / 10);
    }
  }
}

TEST(EventCameraTest, CompensatedPansDropMostRawEvents) {
  uint64_t totals[2] = {};
  for (uint32_t compensation : {0u, 1u}) {
    CameraRig rig;
    ASSERT_TRUE(rig.open(160, 120, 1 << 15, 0.15f, 4, compensation));
    for (int n = 0; n < 10; ++n) {
      const auto p = test::textured_picture(160, 120, 2.0 * n, 0.0);
      // The motion passed in is in pixels per picture and matches the texture's shift of 2; the
      // first picture has no predecessor, so it gets 0.
      event_camera_feed(&rig.camera, p.data(), 160, n * 400000ll, n == 0 ? 0.0f : 2.0f, 0.0f, 0.0f);
      rig.read_all();
    }
    totals[compensation] = rig.camera.events;
  }
  EXPECT_GT(totals[0], 1000u);
  // Compensation has to remove at least nine tenths of the events.
  EXPECT_LE(totals[1] * 10, totals[0]) << totals[1] << " of " << totals[0];
}

}  // namespace
}  // namespace media::perception
