// Auto level: the three block kernels against each other and against
// OpenCV's Scharr, ffmpeg-rotated grids, and the pick and filter rules.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/perception/auto_level.h"
#include "tests/perception/views_rig.h"

namespace media::perception {
namespace {

// Builds 207 blocks of 10 x 10 bytes: 200 random ones followed by 7 patterns with flat areas and
// hard edges. The fixed seed keeps the block numbers in failure messages the same from run to run.
std::vector<std::vector<uint8_t>> kernel_blocks() {
  std::vector<std::vector<uint8_t>> blocks;
  std::mt19937 random(7);
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> b(100);
    for (auto& v : b) v = static_cast<uint8_t>(random() & 255);
    blocks.push_back(b);
  }
  auto pattern = [&](auto f) {
    std::vector<uint8_t> b(100);
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 10; ++x) b[y * 10 + x] = f(x, y);
    blocks.push_back(b);
  };
  // The two flat blocks have no gradient at either end of the byte range; the patterns after them
  // jump between 0 and 255, which gives the largest differences a byte picture can have.
  pattern([](int, int) { return uint8_t{0}; });
  pattern([](int, int) { return uint8_t{255}; });
  pattern([](int x, int y) { return uint8_t((x + y) % 2 ? 255 : 0); });  // checkerboard
  pattern([](int x, int) { return uint8_t(x % 2 ? 255 : 0); });
  pattern([](int, int y) { return uint8_t(y < 5 ? 0 : 255); });
  pattern([](int x, int y) { return uint8_t(x > y ? 255 : 0); });
  pattern([](int x, int y) { return uint8_t((x * 3 + y * 7) % 2 ? 255 : 0); });
  return blocks;
}

// The comparison is exact, without a tolerance, so a faster kernel may not round or saturate
// differently from the scalar one.
bool same(const BlockTensor& a, const BlockTensor& b) { return a.sxx == b.sxx && a.syy == b.syy && a.sxy == b.sxy; }

TEST(AutoLevelKernels, ScalarSse2Avx2AndPixelStepAgree) {
  const auto blocks = kernel_blocks();
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    BlockTensor scalar, sse2, wide{}, step4;
    autolevel_block_tensor(&scalar, b.data(), 10, 1);
    autolevel_block_tensor_sse2(&sse2, b.data(), 10);
    EXPECT_TRUE(same(scalar, sse2)) << "block " << i;
    // The same block is spread over the first byte of four-byte pixels, with a stride of 40 and a
    // step of 4. The other bytes hold 7, so a kernel that read a wrong channel would get different
    // sums.
    std::vector<uint8_t> rgba(400, 7);
    for (int p = 0; p < 100; ++p) rgba[p * 4] = b[p];
    autolevel_block_tensor(&step4, rgba.data(), 40, 4);
    EXPECT_TRUE(same(scalar, step4)) << "block " << i;
    // The pair kernel runs only where the probe reports level 2 or more, since AVX2 instructions
    // would fault on a processor without them.
    if (autolevel_simd_level_probe() >= 2) {
      // The pair kernel takes two blocks at once, so each block is paired with the next and the
      // last, 206, wraps round to 0. Different blocks on the two sides would show up a mix-up
      // between the halves.
      const auto& other = blocks[(i + 1) % blocks.size()];
      BlockTensor other_scalar, other_wide;
      autolevel_block_tensor(&other_scalar, other.data(), 10, 1);
      autolevel_block_tensor_pair_avx2(b.data(), other.data(), 10, &wide, &other_wide);
      EXPECT_TRUE(same(scalar, wide)) << "block " << i;
      EXPECT_TRUE(same(other_scalar, other_wide)) << "block " << i;
    }
  }
}

TEST(AutoLevelKernels, BlockSumsEqualOpenCvScharr) {
  const auto blocks = kernel_blocks();
  std::vector<uint8_t> all;
  // The blocks lie end to end, 100 bytes each, and the oracle answers with three sums per block in
  // the order sxx, syy, sxy: 621 numbers for 207 blocks.
  for (const auto& b : blocks) all.insert(all.end(), b.begin(), b.end());
  const std::string path = media::test::temp_path("scharr_blocks.u8");
  ASSERT_TRUE(test::write_file(path, all.data(), all.size()));
  const std::vector<double> sums = test::oracle("scharr " + path);
  // Removed before the skip below, so the file doesn't stay behind when OpenCV is missing.
  std::remove(path.c_str());
  if (sums.empty()) GTEST_SKIP() << "python3-opencv missing";
  ASSERT_EQ(sums.size(), blocks.size() * 3);
  for (size_t i = 0; i < blocks.size(); ++i) {
    BlockTensor t;
    autolevel_block_tensor(&t, blocks[i].data(), 10, 1);
    EXPECT_EQ(t.sxx, sums[3 * i]) << i;
    EXPECT_EQ(t.syy, sums[3 * i + 1]) << i;
    EXPECT_EQ(t.sxy, sums[3 * i + 2]) << i;
  }
}

LevelEstimate estimate_of(const std::vector<uint8_t>& picture, uint32_t width, uint32_t height) {
  // The histogram starts at zero for each picture, so an estimate never includes lines from an
  // earlier one. The rows are packed, which is why the width is passed twice.
  LineSurveyHistogram histogram{};
  autolevel_survey(picture.data(), width, width, height, &histogram, 1, 16);
  LevelEstimate e;
  autolevel_pick_angle(&e, &histogram);
  return e;
}

TEST(AutoLevelSurvey, RotatedGridsGiveTheirAngle) {
  const auto reference = test::read_view("level_2.gray", 640, 360);
  VIEW_FIXTURE_OR_SKIP(reference);
  const LevelEstimate two = estimate_of(reference[0], 640, 360);
  // The sign below is read from this estimate, so the test can't go on without a valid one.
  ASSERT_TRUE(two.valid);
  // ffmpeg's rotate turns clockwise for a positive angle on screen; the sign
  // is taken once from the 2-degree picture.
  const double sign = two.angle > 0 ? 1.0 : -1.0;
  const struct {
    const char* name;
    double degrees;
  } cases[] = {{"level_-12.gray", -12}, {"level_-4.gray", -4}, {"level_-1.5.gray", -1.5},
               {"level_0.gray", 0},     {"level_2.gray", 2},   {"level_9.gray", 9}};
  for (const auto& c : cases) {
    const auto pictures = test::read_view(c.name, 640, 360);
    ASSERT_FALSE(pictures.empty()) << c.name;
    const LevelEstimate e = estimate_of(pictures[0], 640, 360);
    EXPECT_TRUE(e.valid) << c.name;
    // If the 2-degree picture reads as -2, the -12 picture has to read as +12. The tolerance of
    // 0.25 degrees is half a histogram bin.
    EXPECT_NEAR(e.angle, sign * c.degrees, 0.25) << c.name;
  }
  const auto steep = test::read_view("level_17.gray", 640, 360);
  ASSERT_FALSE(steep.empty());
  // 17 degrees is past the limit that PeaksAndRefusals pins down, where 15.0 is accepted and 15.5
  // refused.
  EXPECT_FALSE(estimate_of(steep[0], 640, 360).valid);
  // Black bars along the picture's edges are not lines of the picture.
  const auto boxed = test::read_view("level_box_2.gray", 640, 360);
  ASSERT_FALSE(boxed.empty());
  const LevelEstimate b = estimate_of(boxed[0], 640, 360);
  EXPECT_TRUE(b.valid);
  // Compared with the measured angle of the same tilt without bars, so the check needs no sign of
  // its own.
  EXPECT_NEAR(b.angle, two.angle, 0.25);
}

TEST(AutoLevelSurvey, SmallPicturesAddNothing) {
  std::vector<uint8_t> p(15 * 100);
  // The bytes run 0, 37, 74 and so on, wrapping at 256, so the picture is full of edges and an
  // empty histogram can't be put down to a flat input.
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>((i * 37) & 255);
  LineSurveyHistogram h{};
  autolevel_survey(p.data(), 15, 15, 100, &h, 1, 16);
  autolevel_survey(p.data(), 100, 100, 15, &h, 1, 16);
  autolevel_survey(p.data(), 15, 15, 100, &h, 0, 16);
  for (const auto& e : h.entries) EXPECT_EQ(e.weight, 0u);
}

// A histogram whose group holds one peak at `degrees`.
void put_peak(LineSurveyHistogram* h, uint32_t group, double degrees, uint32_t weight) {
  // Bins are half a degree wide and start at -16, with 64 to a group: 2.0 degrees gives v = 36,
  // and 15.5 gives 63, the last bin. An angle outside -16 to just under 16 would land in another
  // group or outside the table.
  const double v = 2.0 * (degrees + 16.0);
  const uint32_t bin = static_cast<uint32_t>(std::floor(v));
  h->entries[group * 64 + bin].weight += weight;
  // The position inside the bin is kept in 1/256 steps and multiplied by the weight, so that
  // several lines in one bin average correctly. An angle of 1.25 gives v = 34.5 and adds 128 times
  // the weight.
  h->entries[group * 64 + bin].fraction += static_cast<uint32_t>((v - bin) * 256) * weight;
}

TEST(AutoLevelPick, PeaksAndRefusals) {
  const struct {
    double group0, group1;  // NaN: no peak in the group
    bool valid;
    uint8_t disagree;
    double angle;
  } cases[] = {
      {2.0, NAN, true, 0, 2.0},
      {2.0, -2.0, false, 1, 0.0},   // 4 degrees apart
      {2.0, 1.0, true, 0, 1.667},   // within 3: combined, vertical lines at half weight
      {15.5, NAN, false, 0, 15.5},
      {15.0, NAN, true, 0, 15.0},
      {NAN, NAN, false, 0, 0.0},
  };
  // With equal peaks at 2.0 and 1.0 the second counts half: (2.0 + 0.5 x 1.0) / 1.5 = 1.667. Peaks
  // at 2.0 and -2.0 are too far apart to combine, so the estimate is refused and marked as a
  // disagreement.
  for (const auto& c : cases) {
    LineSurveyHistogram h{};
    if (!std::isnan(c.group0)) put_peak(&h, 0, c.group0, 1000);
    if (!std::isnan(c.group1)) put_peak(&h, 1, c.group1, 1000);
    LevelEstimate e;
    autolevel_pick_angle(&e, &h);
    EXPECT_EQ(e.valid, c.valid) << c.group0 << " " << c.group1;
    EXPECT_EQ(e.disagree, c.disagree) << c.group0 << " " << c.group1;
    // An estimate refused for being too steep still reports its angle, so 15.5 is checked as well.
    // For the other refusals the angle is left unchecked.
    if (c.valid || c.angle > 15) {
      EXPECT_NEAR(e.angle, c.angle, 0.01) << c.group0 << " " << c.group1;
    }
  }
}

TEST(AutoLevelFilterTest, LocksOnTheFifthAndEasesWithAQuarterSecond) {
  AutoLevelFilter f;
  autolevel_reset(&f);
  LevelEstimate e{1, 3.0f, 200.0f, 0, 1, 3.0f, 0.0f};
  for (int n = 0; n < 4; ++n) {
    // Times are in 100 ns units, 400000 being 0.04 s. The first four estimates agree but don't
    // lock the filter yet.
    autolevel_filter_angle(&f, n * 400000ll, &e);
    EXPECT_FALSE(f.locked) << n;
  }
  autolevel_filter_angle(&f, 4 * 400000ll, &e);
  EXPECT_TRUE(f.locked);
  EXPECT_FLOAT_EQ(f.target, 3.0f);
  // 0.04 s a step with a 0.25 s time constant.
  double expected = 3.0 * (1.0 - std::exp(-4.0 * 0.04));
  EXPECT_NEAR(f.smoothed, expected, 1e-5);
  // Each further call closes the same share, about 14.8 percent, of the gap that is left. After
  // these 55 steps less than 0.001 degrees remains.
  for (int n = 5; n < 60; ++n) {
    autolevel_filter_angle(&f, n * 400000ll, &e);
    expected += (1.0 - std::exp(-0.16)) * (3.0 - expected);
  }
  EXPECT_NEAR(f.smoothed, expected, 1e-4);
  EXPECT_NEAR(f.smoothed, 3.0, 0.01);
  EXPECT_EQ(f.calls, 60u);
  // An outlier does not move a locked filter's target.
  LevelEstimate odd{1, -9.0f, 200.0f, 0, 1, -9.0f, 0.0f};
  // The estimate is marked valid and carries the same weight as before, so it is its distance of
  // 12 degrees from the target that makes it an outlier.
  autolevel_filter_angle(&f, 61 * 400000ll, &odd);
  EXPECT_FLOAT_EQ(f.target, 3.0f);
}

TEST(AutoLevelFilterTest, OneStepNeverCoversMoreThanHalfASecond) {
  AutoLevelFilter f;
  autolevel_reset(&f);
  LevelEstimate e{1, 5.0f, 200.0f, 0, 1, 5.0f, 0.0f};
  for (int n = 0; n < 5; ++n) autolevel_filter_angle(&f, 0, &e);  // no time passes: locked, not moved
  EXPECT_TRUE(f.locked);
  EXPECT_FLOAT_EQ(f.smoothed, 0.0f);
  // The elapsed 5 s count as 0.5 s, or two time constants, so smoothed reaches about 4.32. Without
  // the cap it would jump almost the whole way to 5 after a pause.
  autolevel_filter_angle(&f, 50000000, &e);  // 5 s later
  EXPECT_NEAR(f.smoothed, 5.0 * (1.0 - std::exp(-2.0)), 1e-5);
}

}  // namespace
}  // namespace media::perception
