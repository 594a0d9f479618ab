// Black-bar crop: ffmpeg-padded pictures against ffmpeg's cropdetect, and the
// tracker's hysteresis rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "engine/perception/crop.h"
#include "tests/perception/views_rig.h"

namespace media::perception {
namespace {

// Raw grey pictures go through crop_scan, which finds the bright extent, and crop_update, which
// folds each scan into a CropTracker; crop_rect then gives the rectangle in force. The tracker
// suites skip the pixels and feed it scans built by scan_with. Times are in 100 ns units. A
// growing bar is committed after eight scans spanning 10000000 units, which is why the loops here
// run eight times.
constexpr uint32_t kW = 1920, kH = 1080;

// cropdetect's last "crop=w:h:x:y" for the raw picture.
bool cropdetect(const std::string& path, CropRect* out) {
  int status = 0;
  // cropdetect ignores its first two frames by default, so the single picture is looped to give it
  // five. ffmpeg logs to stderr, hence the redirect into the captured text. The size in the
  // command is written out and has to follow kW and kH.
  const std::string text = media::test::run_command(
      "ffmpeg -hide_banner -nostdin -f rawvideo -pix_fmt gray -s 1920x1080 -i " + path +
          " -vf loop=loop=4:size=1,cropdetect=limit=24:round=2 -f null - 2>&1",
      &status);
  std::smatch m;
  std::string rest = text;
  bool found = false;
  const std::regex crop("crop=(\\d+):(\\d+):(\\d+):(\\d+)");
  while (std::regex_search(rest, m, crop)) {
    const uint32_t w = std::stoul(m[1]), h = std::stoul(m[2]), x = std::stoul(m[3]), y = std::stoul(m[4]);
    *out = CropRect{x, y, x + w, y + h};
    found = true;
    // The match points into rest, so its numbers must be taken out before rest is replaced.
    rest = m.suffix();
  }
  return status == 0 && found;
}

TEST(CropScanTest, CommittedRectangleAgreesWithCropdetect) {
  for (const char* name : {"crop_letterbox.gray", "crop_pillarbox.gray", "crop_both.gray", "crop_asymmetric.gray"}) {
    const auto pictures = test::read_view(name, kW, kH);
    VIEW_FIXTURE_OR_SKIP(pictures);
    CropRect reference;
    ASSERT_TRUE(cropdetect(test::view_fixture(name), &reference)) << name;
    CropTracker tracker;
    crop_reset(&tracker, kW, kH);
    for (int n = 0; n < 8; ++n) {
      CropScan scan{};
      crop_scan(pictures[0].data(), kW, kW, kH, &scan, 16, 1);
      crop_update(&tracker, n * 10000000ll / 7, &scan);
      // Scan 7 is stamped exactly 10000000; scan 6 comes at 8571428, short of the second, so the
      // tracker must still be waiting.
      EXPECT_EQ(tracker.ready, n == 7) << name << " scan " << n;
    }
    CropRect r;
    crop_rect(&tracker, &r);
    EXPECT_NEAR(r.left, reference.left, 2) << name;
    EXPECT_NEAR(r.top, reference.top, 2) << name;
    EXPECT_NEAR(r.right, reference.right, 2) << name;
    EXPECT_NEAR(r.bottom, reference.bottom, 2) << name;
    EXPECT_TRUE(crop_has_bars(&tracker)) << name;
    // Committing the insets is one change, becoming ready another.
    EXPECT_EQ(tracker.change_count, 2u) << name;
  }
}

TEST(CropScanTest, LetterboxRowsAndColumnsAsScanned) {
  const auto pictures = test::read_view("crop_letterbox.gray", kW, kH);
  VIEW_FIXTURE_OR_SKIP(pictures);
  CropScan scan{};
  crop_scan(pictures[0].data(), kW, kW, kH, &scan, 16, 1);
  CropRect r;
  ASSERT_TRUE(crop_validate(&scan, kW, kH, &r));
  // Only even rows and columns are tested.
  EXPECT_EQ(r.top, 140u);
  // Ends are exclusive: the last even bright row is 938, giving 938 + 1 = 939, and the last even
  // column 1918 gives 1919.
  EXPECT_EQ(r.bottom, 939u);
  EXPECT_EQ(r.left, 0u);
  EXPECT_EQ(r.right, 1919u);
}

TEST(CropScanTest, DarkEmptyAndOversizedPicturesScanNothing) {
  std::vector<uint8_t> dark(64 * 64, 20);
  CropScan scan{};
  crop_scan(dark.data(), 64, 64, 64, &scan, 16, 1);
  CropRect r;
  EXPECT_FALSE(crop_validate(&scan, 64, 64, &r));
  CropTracker t;
  crop_reset(&t, 64, 64);
  // A scan without a valid rectangle is ignored entirely; not even update_count moves.
  crop_update(&t, 0, &scan);
  EXPECT_EQ(t.update_count, 0u);
  std::vector<uint8_t> row(70000, 200);
  // A width of 65536 leaves right at 0, while 65535 is scanned: its last even column, 65534, gives
  // 65535.
  crop_scan(row.data(), 70000, 65536, 1, &scan, 16, 1);
  EXPECT_EQ(scan.right, 0u);
  crop_scan(row.data(), 70000, 65535, 1, &scan, 16, 1);
  EXPECT_EQ(scan.right, 65535u);
}

// A scan with the given insets on a 1920 x 1080 picture.
CropScan scan_with(uint32_t left, uint32_t top, uint32_t right, uint32_t bottom) {
  // Top and left are stored as 65536 minus the position, so a zeroed field means nothing was
  // found. Insets of 140 above and below give {65396, 940, 65536, 1920}.
  return CropScan{65536 - top, kH - bottom, 65536 - left, kW - right};
}

TEST(CropTrackerTest, ShrinksAtOnceGrowsAfterASecond) {
  CropTracker t;
  crop_reset(&t, kW, kH);
  int64_t time = 0;
  // Division truncates: 7 x 1428571 = 9999997 would fall 3 units short, 7 x 1428572 = 10000004
  // does not.
  const int64_t step = 10000000 / 7 + 1;  // seven steps reach the full second
  for (int n = 0; n < 8; ++n, time += step) {
    CropScan s = scan_with(0, 140, 0, 140);
    crop_update(&t, time, &s);
  }
  ASSERT_TRUE(t.ready);
  CropRect r;
  EXPECT_EQ(crop_rect(&t, &r)->top, 140u);
  // The bar shrinks to 100: taken at once.
  CropScan smaller = scan_with(0, 100, 0, 100);
  crop_update(&t, time, &smaller);
  time += step;
  EXPECT_EQ(crop_rect(&t, &r)->top, 100u);
  EXPECT_EQ(t.change_count, 3u);
  // Back to 140: waits for eight scans spanning a second.
  CropScan larger = scan_with(0, 140, 0, 140);
  for (int n = 0; n < 7; ++n, time += step) {
    crop_update(&t, time, &larger);
    EXPECT_EQ(crop_rect(&t, &r)->top, 100u) << n;
  }
  crop_update(&t, time, &larger);
  EXPECT_EQ(crop_rect(&t, &r)->top, 140u);
  // Jitter of 1 to 2 px keeps the candidate; a jump of 3 restarts it.
  const CropSide& top = t.sides[kCropTop];
  const uint32_t before = top.stable_count;
  CropScan jitter = scan_with(0, 142, 0, 140);
  crop_update(&t, time += step, &jitter);
  EXPECT_EQ(top.stable_count, before + 1);
  // The candidate must still be 140 here: measured from the jittered 142, a top of 143 would be
  // only 1 px away and would not restart the count.
  CropScan jump = scan_with(0, 143, 0, 140);
  crop_update(&t, time += step, &jump);
  EXPECT_EQ(top.stable_count, 1u);
}

TEST(CropTrackerTest, SmallBarsCommitButAreNoBars) {
  const struct {
    uint32_t top;
    bool bars;
  } cases[] = {{2, false}, {3, false}, {10, false}, {11, true}, {140, true}};
  for (const auto& c : cases) {
    CropTracker t;
    crop_reset(&t, kW, kH);
    for (int n = 0; n < 8; ++n) {
      CropScan s = scan_with(0, c.top, 0, 0);
      crop_update(&t, n * 10000000ll / 7, &s);
    }
    ASSERT_TRUE(t.ready) << c.top;
    EXPECT_EQ(t.sides[kCropTop].committed_inset, c.top);
    EXPECT_EQ(crop_has_bars(&t), c.bars) << c.top;
  }
}

}  // namespace
}  // namespace media::perception
