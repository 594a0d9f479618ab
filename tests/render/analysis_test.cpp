// The analysis passes of the conversion set against numpy on an ffmpeg-made
// picture: the luma grid (partial cells clipped), the cell and tile means
// (pixels partly inside counting by their area), and the block statistics.
#include <cstdio>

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

}  // namespace
