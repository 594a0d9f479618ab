// The analysis passes of the conversion set against numpy on an ffmpeg-made
// picture: the luma grid (partial cells clipped), the cell and tile means
// (pixels partly inside counting by their area), and the block statistics;
// the block statistics' line survey against the CPU survey on the numpy
// horizon picture.
#include <cmath>
#include <cstdio>
#include <map>

#include "engine/perception/auto_level.h"

#include "tests/render/conversion_rig.h"

using namespace velio_test;

namespace {

constexpr uint32_t kAnalysisW = 320, kAnalysisH = 180;

struct Buffers {
  GpuResource* destination = nullptr;
  GpuResource* readback = nullptr;
  explicit Buffers(GpuDevice* device) {
    EXPECT_EQ(gpu_create_buffer(device, kGpuHeapDefault, 65536, kStateUnorderedAccess, &destination), kHrOk);
    EXPECT_EQ(gpu_create_buffer(device, kGpuHeapReadback, 65536, kStateCopyDest, &readback), kHrOk);
  }
  ~Buffers() {
    gpu_release(destination);
    gpu_release(readback);
  }
  template <typename T>
  T at(size_t index) const {
    T v;
    std::memcpy(&v, readback->memory + index * sizeof(T), sizeof(T));
    return v;
  }
};

void run(ConversionRig& rig) { ASSERT_TRUE(harness_run(&rig)); }

void begin(ConversionRig& rig, const Parameters& p) { ASSERT_TRUE(harness_begin(&rig, p)); }

TEST(Analysis, MatchesNumpy) {
  const std::string picture = fixture("testsrc2_bt709_tv.nv12");
  const std::vector<uint8_t> raw = read_file(picture);
  if (raw.empty()) GTEST_SKIP() << "no render fixtures";
  const std::string command = std::string(VELIO_SYSTEM_PYTHON) + " " + VELIO_SOURCE_DIR +
                              "/tests/render/analysis_oracle.py " + picture + " 320 180";
  FILE* py = popen(command.c_str(), "r");
  ASSERT_NE(py, nullptr);
  ConversionRig rig(kAnalysisW, kAnalysisH, kFormatNv12, kFormatR8G8B8A8Unorm, kSimdScalar);
  rig.upload(raw);
  const Parameters p = neutral_parameters(kAnalysisW, kAnalysisH, false);
  Buffers grid(rig.device), cells(rig.device), tiles(rig.device);
  const uint32_t cell = 7, words = 12, rows = 26;  // 46 x 26 cells of 7 pixels, the last ones partial
  begin(rig, p);
  gpu_conversion_record_luma_grid(&rig.set, rig.list, p, cell, words, rows, grid.destination, grid.readback, 0);
  gpu_conversion_record_cell_statistics(&rig.set, rig.list, p, 3.3f, 2.7f, 301.9f, 170.2f, 13, 9,
                                        cells.destination, cells.readback, false);
  gpu_conversion_record_tile_statistics(&rig.set, rig.list, p, 3.3f, 2.7f, 301.9f, 170.2f, 5, tiles.destination,
                                        tiles.readback, 0);
  // The caller's parameters are bound again after the passes.
  EXPECT_EQ(std::memcmp(gpu_bound_constants(*rig.list->compute, kRootParameters), &p, sizeof p), 0);
  EXPECT_EQ(rig.list->compute->parameters[kRootBlocks].resource, rig.set.blocks);
  run(rig);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < words * 4; ++c) {
      int expected = 0;
      ASSERT_EQ(fscanf(py, "%d", &expected), 1);
      const uint8_t got = grid.readback->memory[(r * words) * 4 + c];
      EXPECT_EQ(got, expected) << "grid cell " << c << "," << r;
    }
  }
  for (uint32_t i = 0; i < 13 * 9 * 3; ++i) {
    double expected = 0;
    ASSERT_EQ(fscanf(py, "%lf", &expected), 1);
    EXPECT_NEAR(cells.at<float>(i), expected, 2e-3) << "cell value " << i;
  }
  for (uint32_t i = 0; i < 5 * 5 * 7; ++i) {
    double expected = 0;
    ASSERT_EQ(fscanf(py, "%lf", &expected), 1);
    EXPECT_NEAR(tiles.at<float>(i), expected, 2e-3) << "tile value " << i;
  }
  pclose(py);

  // Block statistics: the centre samples of the 40 x 23 blocks, as 10-bit values.
  Buffers stats(rig.device);
  begin(rig, p);
  gpu_conversion_record_block_statistics(&rig.set, rig.list, p, stats.readback, 0, nullptr, 0);
  run(rig);
  uint64_t sum = 0;
  uint32_t largest = 0, count = 0;
  GpuPlacedFootprint fp;
  const uint8_t* luma = gpu_texture_plane(rig.picture, 0, &fp);
  for (uint32_t by = 0; by < 23; ++by) {
    for (uint32_t bx = 0; bx < 40; ++bx) {
      const uint32_t y = std::min(by * 8 + 4, kAnalysisH - 1), v = luma[y * fp.row_pitch + bx * 8 + 4] * 4u;
      sum += v, largest = std::max(largest, v), ++count;
    }
  }
  // The readback starts at byte 8 of the peak buffer.
  EXPECT_EQ(stats.at<uint32_t>((kPeakBlockSum - 8) / 4), uint32_t(sum));
  EXPECT_EQ(stats.at<uint32_t>((kPeakBlockCount - 8) / 4), count);
  EXPECT_EQ(stats.at<uint32_t>((kPeakBlockMax - 8) / 4), largest);
  EXPECT_EQ(stats.at<uint32_t>((kPeakBlocksChanged - 8) / 4), count);  // every block changed from 0
  // The clear pass ran after the copy: a second picture counts afresh and sees no change.
  begin(rig, p);
  gpu_conversion_record_block_statistics(&rig.set, rig.list, p, stats.readback, 0, nullptr, 0);
  run(rig);
  EXPECT_EQ(stats.at<uint32_t>((kPeakBlocksChanged - 8) / 4), 0u);
  EXPECT_EQ(stats.at<uint32_t>((kPeakBlockMax - 8) / 4), largest);
}

// The numpy horizon picture (the player tests' fixture), w x h grey bytes.
std::vector<uint8_t> horizon_luma(double angle, uint32_t w, uint32_t h) {
  const std::string out = ::testing::TempDir() + "horizon_" + std::to_string(int(angle * 10)) + ".y";
  const std::string command = std::string(VELIO_SYSTEM_PYTHON) + " " + VELIO_SOURCE_DIR +
                              "/tests/player_program/horizon_picture.py " + std::to_string(angle) + " " +
                              std::to_string(w) + " " + std::to_string(h) + " " + out;
  if (std::system(command.c_str()) != 0) return {};
  std::vector<uint8_t> y = read_file(out);
  std::remove(out.c_str());
  return y.size() == size_t(w) * h ? y : std::vector<uint8_t>{};
}

// The block statistics pass with the histogram flag writes the auto level's
// line survey of the region's luma: bin for bin what the CPU survey (black
// level 16) makes of the same bytes, so the pick finds the picture's tilt.
// Cases: both tilts, letterbox bars (their edges are rejected), a region
// inside the picture (the crop of the bars test) and a 10-bit plane.
TEST(Analysis, LineSurveyIsTheCpuSurvey) {
  constexpr uint32_t w = 640, h = 352;
  struct Case {
    const char* name;
    double angle;
    bool bars, ten;
    uint32_t left, top, right, bottom;
  };
  const Case cases[] = {
      {"+4.5", 4.5, false, false, 0, 0, w, h},
      {"-6.0", -6.0, false, false, 0, 0, w, h},
      {"-6.0 with bars", -6.0, true, false, 0, 0, w, h},
      {"+4.5 with bars, cropped region", 4.5, true, false, 76, 42, 564, 310},
      {"+4.5 10-bit", 4.5, false, true, 0, 0, w, h},
  };
  std::map<double, std::vector<uint8_t>> pictures;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t>& plain = pictures[k.angle];
    if (plain.empty()) plain = horizon_luma(k.angle, w, h);
    if (plain.empty()) GTEST_SKIP() << "numpy missing";
    std::vector<uint8_t> y = plain;
    if (k.bars) {
      std::memset(y.data(), 16, 40 * w);
      std::memset(y.data() + (h - 40) * w, 16, 40 * w);
    }
    std::vector<uint8_t> raw;
    if (k.ten) {
      // P010: the 10-bit code 4 x Y in the high bits of each 16-bit sample.
      raw.resize(size_t(w) * h * 3);
      for (size_t i = 0; i < y.size(); ++i) raw[2 * i] = 0, raw[2 * i + 1] = y[i];
      for (size_t i = y.size(); i < size_t(w) * h * 3 / 2; ++i) raw[2 * i] = 0, raw[2 * i + 1] = 128;
    } else {
      raw = y;
      raw.resize(size_t(w) * h * 3 / 2, 128);
    }
    ConversionRig rig(w, h, k.ten ? kFormatP010 : kFormatNv12, kFormatR8G8B8A8Unorm, kSimdScalar);
    rig.upload(raw);
    Parameters p = neutral_parameters(w, h, k.ten);
    p.left = k.left, p.top = k.top, p.right = k.right, p.bottom = k.bottom;
    p.filterFlags |= kFilterHistogram;
    Buffers stats(rig.device), lines(rig.device);
    begin(rig, p);
    gpu_conversion_record_block_statistics(&rig.set, rig.list, p, stats.readback, 0, lines.readback, 0);
    run(rig);
    media::perception::LineSurveyHistogram got, want;
    std::memcpy(&got, lines.readback->memory, sizeof got);
    std::memset(&want, 0, sizeof want);
    media::perception::autolevel_survey(y.data() + size_t(k.top) * w + k.left, w, k.right - k.left,
                                        k.bottom - k.top, &want, 1, 16);
    uint32_t blocks = 0;
    for (uint32_t e = 0; e < 128; ++e) {
      blocks += want.entries[e].weight;
      EXPECT_EQ(got.entries[e].weight, want.entries[e].weight) << "weight of entry " << e;
      EXPECT_EQ(got.entries[e].fraction, want.entries[e].fraction) << "fraction of entry " << e;
    }
    EXPECT_GT(blocks, 1000u);  // the picture's lines are there to be found
    media::perception::LevelEstimate estimate;
    media::perception::autolevel_pick_angle(&estimate, &got);
    EXPECT_EQ(estimate.valid, 1);
    EXPECT_NEAR(estimate.angle, k.angle, 0.35);
    // Without the flag nothing is surveyed.
    p.filterFlags &= ~kFilterHistogram;
    std::memset(lines.readback->memory, 0xAB, 1024);
    begin(rig, p);
    gpu_conversion_record_block_statistics(&rig.set, rig.list, p, stats.readback, 0, lines.readback, 0);
    run(rig);
    EXPECT_EQ(lines.readback->memory[0], 0xAB);
  }
}

}  // namespace
