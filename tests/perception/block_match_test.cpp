// The SAD kernels against the scalar reference, the retina's reciprocals
// against exact division, and the block search on shifted retinas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <random>
#include <vector>

#include "engine/perception/block_match.h"
#include "engine/perception/retina.h"

namespace media::perception {
namespace {

using Frame = std::vector<uint16_t>;

// Both bounds are included. The generator is passed in, so frames drawn one after another differ
// while a test's seed still fixes them all.
Frame random_frame(std::mt19937* rng, int low, int high) {
  std::uniform_int_distribution<int> d(low, high);
  Frame f(kRetinaSamples);
  for (auto& v : f) v = static_cast<uint16_t>(d(*rng));
  return f;
}

// Runs every available kernel on the same positions and reports only the
// positions whose cost differs from the scalar one.
void expect_kernels_agree(const Frame& current, const Frame& reference, uint32_t x0, uint32_t y0,
                          const std::vector<int32_t>& xs, const std::vector<int32_t>& ys, const char* what) {
  // The kernels take the sum of the current block from the caller, who computes it once for all
  // positions. They need it to cancel the difference in mean brightness between the two blocks.
  int32_t sum = 0;
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) sum += current[(y0 + y) * kRetinaSize + x0 + x];
  const uint32_t n = static_cast<uint32_t>(xs.size());
  std::vector<int64_t> want(n), got(n);
  sad8x8_scalar(current.data(), reference.data(), x0, y0, sum, xs.data(), ys.data(), n, want.data());
  // Goes only up to the level the probe reports, as a higher kernel could use instructions this
  // processor lacks. The scalar kernel is left out of the loop because it supplies the expected
  // costs.
  for (uint32_t level = kFlowSimdSse2; level <= flow_simd_level_probe(); ++level) {
    flow_sad_kernel(level)(current.data(), reference.data(), x0, y0, sum, xs.data(), ys.data(), n, got.data());
    for (uint32_t k = 0; k < n; ++k)
      EXPECT_EQ(got[k], want[k]) << what << " level " << level << " block (" << x0 << "," << y0 << ") ref ("
                                 << xs[k] << "," << ys[k] << ")";
  }
}

TEST(SadKernels, AgreeWithScalarOnRandomAndExtremeBlocks) {
  std::mt19937 rng(14);
  struct Case {
    const char* what;
    int cur_low, cur_high, ref_low, ref_high;
  } cases[] = {
      {"random", 0, 4080, 0, 4080},
      {"zero against full", 0, 0, 4080, 4080},
      {"full against zero", 4080, 4080, 0, 0},
      {"extremes mixed", 0, 1, 4079, 4080},
  };
  for (const Case& c : cases) {
    for (int trial = 0; trial < 20; ++trial) {
      Frame current = random_frame(&rng, c.cur_low, c.cur_high);
      Frame reference = random_frame(&rng, c.ref_low, c.ref_high);
      // The narrow ranges serve as coin flips here: 0 or 1 becomes 0 or 4080, and 4079 or 4080
      // becomes 0 or 4080. Both frames then mix the two extremes within a block.
      if (std::string(c.what) == "extremes mixed") {
        for (auto& v : current) v = v ? 4080 : 0;
        for (auto& v : reference) v = v == 4080 ? 4080 : 0;
      }
      // The retina is 128 samples wide, so 120 is the last position where a block of 8 still fits.
      std::uniform_int_distribution<uint32_t> pos(0, 120);
      const uint32_t x0 = pos(rng), y0 = pos(rng);
      std::vector<int32_t> xs, ys;
      for (int k = 0; k < 40; ++k) {
        xs.push_back(static_cast<int32_t>(pos(rng)));
        ys.push_back(static_cast<int32_t>(pos(rng)));
      }
      // The frame corners: loads at the very end of the frame.
      xs.push_back(120), ys.push_back(120);
      xs.push_back(0), ys.push_back(0);
      expect_kernels_agree(current, reference, x0, y0, xs, ys, c.what);
    }
  }
}

TEST(SadKernels, ZeroMeanRemovesABrightnessStep) {
  std::mt19937 rng(3);
  Frame current = random_frame(&rng, 100, 3000);
  Frame reference(kRetinaSamples);
  // The brightest sample is 3000 + 640 = 3640, still within the retina's range, so the step is the
  // same everywhere and removing the mean leaves exactly zero.
  for (uint32_t i = 0; i < kRetinaSamples; ++i) reference[i] = static_cast<uint16_t>(current[i] + 640);
  int32_t sum = 0;
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) sum += current[(16 + y) * kRetinaSize + 16 + x];
  const int32_t xs[1] = {16}, ys[1] = {16};
  // Starts at level 0, so the scalar kernel, which is the reference elsewhere, is held to the same
  // rule.
  for (uint32_t level = 0; level <= flow_simd_level_probe(); ++level) {
    int64_t cost = -1;
    flow_sad_kernel(level)(current.data(), reference.data(), 16, 16, sum, xs, ys, 1, &cost);
    EXPECT_EQ(cost, 0) << "level " << level;
  }
}

TEST(SimdLevel, ProbeIsNeverScalarAndTheLevelIsTheProbe) {
  EXPECT_GE(flow_simd_level_probe(), 1u);
  EXPECT_EQ(flow_simd_level(), flow_simd_level_probe());
}

// Every divisor a box can have (1..65 x 1..65) and every 16 x sum it can see.
TEST(Retina, ReciprocalMatchesRoundedDivisionForEveryBoxSize) {
  // Marks the areas that a box of up to 65 x 65 can have. Not every number up to 4225 is one: 67
  // is prime and larger than 65, so it is skipped below.
  std::vector<bool> seen(65 * 65 + 1);
  for (uint32_t bw = 1; bw <= 65; ++bw)
    for (uint32_t bh = 1; bh <= 65; ++bh) seen[bw * bh] = true;
  for (uint32_t d = 1; d < seen.size(); ++d) {
    if (!seen[d]) continue;
    const ReciprocalRecord r = reciprocal_make(d);
    uint32_t mismatches = 0;
    // A box of d bytes sums to at most 255 x d. Even 16 x 255 x 4225, about 17 million, fits
    // easily in 32 bits.
    for (uint32_t sum = 0; sum <= 255 * d; ++sum) {
      const uint32_t value = 16 * sum;
      // Adding half the divisor rounds to nearest: for d = 3 and sum = 2 this is (32 + 1) / 3 =
      // 11, where plain division would give 10.
      const uint32_t exact = (value + d / 2) / d;
      // Counts each mismatch but prints just the first three, and the assertion after the loop
      // stops at the first bad divisor, so a broken reciprocal doesn't flood the log.
      if (reciprocal_divide(r, value) != exact && ++mismatches <= 3)
        ADD_FAILURE() << "d " << d << " sum " << sum << " gives " << reciprocal_divide(r, value) << " not " << exact;
    }
    ASSERT_EQ(mismatches, 0u) << "divisor " << d;
  }
}

TEST(BlockSearch, VeeOffsetTable) {
  // The costs are those left of, at and right of the minimum, and the offset leans towards the
  // cheaper neighbour. The cases fit (a - c) / (2 x (max(a, c) - b)): 150, 50, 100 gives 50 / 200
  // = 0.25. Three equal costs would divide by zero and have to give 0.
  struct {
    int64_t a, b, c;
    float offset;
  } cases[] = {
      {100, 50, 100, 0.0f}, {150, 50, 100, 0.25f}, {60, 60, 100, -0.5f}, {50, 50, 50, 0.0f},
      {100, 50, 150, -0.25f}, {1000, 0, 10, 0.495f},
  };
  for (const auto& c : cases)
    EXPECT_FLOAT_EQ(flow_vee_offset(c.a, c.b, c.c), c.offset) << c.a << " " << c.b << " " << c.c;
}

// Long-wave texture: one clear minimum within any 13x13 window.
Frame smooth_texture() {
  Frame f(kRetinaSamples);
  for (uint32_t y = 0; y < kRetinaSize; ++y)
    for (uint32_t x = 0; x < kRetinaSize; ++x) {
      // The waves add up to at most 2000 either side of 2040, so values stay between 40 and 4040
      // and the cast to 16 bits can't wrap.
      const double v = 2040.0 + 800.0 * std::sin(x * 0.17 + 0.3) + 800.0 * std::sin(y * 0.21 + 1.0) +
                       400.0 * std::sin((x + 2.0 * y) * 0.09);
      f[y * kRetinaSize + x] = static_cast<uint16_t>(v);
    }
  return f;
}

// Moves the content right by dx and down by dy: with dx = 3, sample 56 comes from 53. Clamping
// repeats the edge samples, so only positions well inside the frame are exact copies.
Frame shifted(const Frame& f, int dx, int dy) {
  Frame out(kRetinaSamples);
  for (int y = 0; y < static_cast<int>(kRetinaSize); ++y)
    for (int x = 0; x < static_cast<int>(kRetinaSize); ++x) {
      const int sx = std::clamp(x - dx, 0, 127), sy = std::clamp(y - dy, 0, 127);
      out[y * kRetinaSize + x] = f[sy * kRetinaSize + sx];
    }
  return out;
}

TEST(BlockSearch, FindsWholePixelShiftsAndFlagsTheBorder) {
  struct {
    int dx, dy;
    bool found, border;
  } cases[] = {
      {3, 0, true, false}, {0, -2, true, false}, {-5, 4, true, false},
      // A shift of 6 puts the minimum on the window's last index.
      {6, 0, false, true}, {0, -6, false, true}, {-6, 3, false, true},
  };
  const Frame reference = smooth_texture();
  for (const auto& c : cases) {
    const Frame current = shifted(reference, c.dx, c.dy);
    FlowSearchResult r;
    // The block at (56, 56) is far enough from the edges that the clamped samples don't reach it.
    // The prediction is zero and no candidates are given, so the search covers shifts from -6 to
    // 6.
    const bool found = flow_block_search(current.data(), reference.data(), 56, 56, 0, 0, nullptr, 0, &r);
    EXPECT_EQ(found, c.found) << c.dx << "," << c.dy;
    EXPECT_EQ(r.border != 0, c.border) << c.dx << "," << c.dy;
    if (c.found) {
      // The displacement includes a sub-pixel offset, which needn't be zero because the texture
      // rises differently on the two sides. The cost belongs to the whole-pixel match, so it is
      // exactly 0.
      EXPECT_NEAR(r.displacement_x, c.dx, 0.25) << c.dx << "," << c.dy;
      EXPECT_NEAR(r.displacement_y, c.dy, 0.25) << c.dx << "," << c.dy;
      EXPECT_EQ(r.cost, 0);
    }
  }
}

TEST(BlockSearch, CandidateReachesAShiftBeyondTheWindow) {
  const Frame reference = smooth_texture();
  const Frame current = shifted(reference, 10, 0);
  // A shift of 10 can't be reached from a prediction of 0, whose window ends at 6. Around the
  // prediction of 9 the window runs from 3 to 15.
  const int32_t candidate[1][2] = {{10, 0}};
  FlowSearchResult r;
  // Centred on the prediction 9, the shift 10 lies inside the window.
  ASSERT_TRUE(flow_block_search(current.data(), reference.data(), 56, 56, 9, 0, candidate, 1, &r));
  EXPECT_NEAR(r.displacement_x, 10.0f, 0.25f);
  EXPECT_EQ(r.cost, 0);
}

TEST(BlockSearch, FlatAndOutsideBlocksAreRefused) {
  const Frame flat(kRetinaSamples, 2000);
  FlowSearchResult r;
  // On a flat frame each position costs the same, so there is no distinct minimum to report.
  EXPECT_FALSE(flow_block_search(flat.data(), flat.data(), 56, 56, 0, 0, nullptr, 0, &r));
  const Frame texture = smooth_texture();
  // Every position of the window lies outside the retina.
  EXPECT_FALSE(flow_block_search(texture.data(), texture.data(), 56, 56, 200, 200, nullptr, 0, &r));
  // The border flag means a minimum on the window's edge. Here no position could be compared, so
  // the search fails without raising it.
  EXPECT_EQ(r.border, 0);
}

}  // namespace
}  // namespace media::perception
