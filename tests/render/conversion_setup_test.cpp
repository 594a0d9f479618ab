// The conversion set-up: enlargement and neural super-resolution, the peak
// timing of held pictures, picture and micro-motion flags, and the view
// transform with the stabiliser.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/render/conversion_setup.h"
#include "engine/render/kernels/kernel_support.h"

using namespace media::render;

namespace {

struct Rig {
  ConversionView view;
  ConversionSetup out;
  ConversionFrame frame{};
  StabiliserView still;
  Rig(uint32_t tw, uint32_t th) {
    conversion_view_construct(&view, quality_default_settings());
    view.target_width = tw, view.target_height = th;
    view.neural_exists = 1, view.neural_max_width = 3840, view.neural_max_height = 2160;
    frame.crop[2] = 1920, frame.crop[3] = 1080;
    frame.colour = 1 | 1 << 16 | 1u << 24;
    frame.pixel_aspect = 1ull << 32 | 1;
    stabiliser_view_construct(&still);
  }
  void run(int64_t time, bool new_picture, const StabiliserView* s = nullptr) {
    frame.time = time;
    conversion_setup(&view, &out, frame, 1920, 1088, time, new_picture, s != nullptr ? *s : still);
  }
};

TEST(ConversionSetup, EnlargementAndNeural) {
  Rig same(1920, 1080);
  quality_set_mode(&same.view.governor, kQualityNeural, 0);
  same.run(1, true);  // not enlarged: no neural, edge-directed instead
  EXPECT_EQ(same.out.level, kLevelEdge);
  EXPECT_EQ(same.out.parameters.reconstruction, 1u);
  Rig big(3840, 2160);
  quality_set_mode(&big.view.governor, kQualityNeural, 0);
  big.run(1, true);
  EXPECT_EQ(big.out.level, kLevelNeural);
  EXPECT_EQ(big.out.parameters.reconstruction, 2u);
  EXPECT_EQ(big.out.parameters.width, 3840u);
  EXPECT_EQ(big.out.parameters.chromaMode, 1u);
  // A quarter turn, a level angle or an active stabiliser forbid it.
  Rig turned = big;
  turned.view.orientation.quarter_turns = 1;
  turned.run(2, true);
  EXPECT_EQ(turned.out.level, kLevelEdge);
  EXPECT_NE(turned.out.parameters.filterFlags & kFilterView, 0u);
  Rig levelled = big;
  levelled.view.orientation.level = 2.0f;
  levelled.run(2, true);
  EXPECT_EQ(levelled.out.level, kLevelEdge);
  Rig steady = big;
  StabiliserView s{0.01f, -0.02f, 0.0f, 1};
  steady.run(2, true, &s);
  EXPECT_EQ(steady.out.level, kLevelEdge);
  // The resting stabiliser (no shift, no angle) puts the output centre on the crop's centre.
  const Parameters& p = steady.out.parameters;
  const float cx = 1920.0f, cy = 1080.0f;  // output centre of 3840 x 2160
  const float sx = kernels::bits_float(p.viewM0) * cx + kernels::bits_float(p.viewM1) * cy + kernels::bits_float(p.viewT0);
  EXPECT_NEAR(sx, 960.0f + 0.01f * 1920.0f, 1e-2);
  EXPECT_EQ(p.left, 0u);
  EXPECT_EQ(p.right, 1920u);
  // Fast bilinear: no sharpening, no chroma filter, dither only.
  Rig fast(3840, 2160);
  quality_set_mode(&fast.view.governor, kQualityBilinear, 0);
  fast.view.sharpness = 0.5f;
  fast.run(1, true);
  EXPECT_EQ(fast.out.parameters.reconstruction, 0u);
  EXPECT_EQ(fast.out.parameters.sharpnessBits, 0u);
  EXPECT_EQ(fast.out.parameters.chromaMode, 0u);
  EXPECT_EQ(fast.out.parameters.filterFlags & 3u, kFilterDither);
}

TEST(ConversionSetup, PeakTimingAndFlags) {
  Rig r(1920, 1080);
  r.frame.colour = 9 | 16 << 16 | 9u << 24;  // PQ
  r.view.peak_reset = 1;
  r.run(1000000, true);
  EXPECT_EQ(r.out.parameters.peakFlags, 1u);
  EXPECT_EQ(r.out.parameters.peakDtBits, 0u);
  r.run(1400000, true);
  EXPECT_FLOAT_EQ(kernels::bits_float(r.out.parameters.peakDtBits), 0.04f);
  r.run(1400000, false);  // held and rendered again
  EXPECT_EQ(r.out.parameters.peakDtBits, 0u);
  EXPECT_EQ(r.out.parameters.transfer, 16u);
  EXPECT_EQ(r.out.parameters.matrixId, 9u);
  // Picture flags: neutral 0, brightness 1; micro-motion 14 (15), then 10 (11), held 2 (3).
  Rig m(1920, 1080);
  m.run(1, true);
  EXPECT_EQ(m.out.parameters.pictureFlags, 0u);
  m.view.brightness = 0.1f;
  m.run(2, true);
  EXPECT_EQ(m.out.parameters.pictureFlags, 1u);
  m.view.brightness = 0.0f;
  m.view.micro = 3.0f;
  m.view.history.surface_width = 1920, m.view.history.surface_height = 1080;
  m.run(3, true);
  EXPECT_EQ(m.out.parameters.pictureFlags, 14u);
  m.run(4, true);
  EXPECT_EQ(m.out.parameters.pictureFlags, 10u);
  m.run(4, false);
  EXPECT_EQ(m.out.parameters.pictureFlags, 2u);
  m.view.lift = 0.2f;
  m.run(5, true);
  EXPECT_EQ(m.out.parameters.pictureFlags, 11u);
  // Block statistics every picture, or every fourth while throttled; the
  // shared texture's HDR modes clear the dither.
  Rig t(1920, 1080);
  t.view.analysis_throttle = 1;
  uint32_t with_stats = 0;
  for (int i = 0; i < 8; ++i) t.run(10 + i, true), with_stats += (t.out.parameters.filterFlags & kFilterBlockStats) != 0;
  EXPECT_EQ(with_stats, 2u);
  t.view.shared_output = 1, t.view.hdr_output_mode = 2;
  t.run(30, true);
  EXPECT_EQ(t.out.parameters.filterFlags & (kFilterDither | kFilterHdrOutput | kFilterHdrLinear), 768u);
}

}  // namespace
