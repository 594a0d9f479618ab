// Conversion pipelines: ffmpeg-made NV12 and P010 pictures against ffmpeg's
// own conversion, PQ and HLG against zscale's linear light, the SIMD forms
// against the scalar one, the peak passes and the pipeline choice.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "engine/render/kernels/colour.h"
#include "engine/render/kernels/kernels.h"
#include "tests/render/conversion_rig.h"

using namespace velio_test;

namespace {

constexpr uint32_t kW = 320, kH = 180;

bool have_fixtures() { return !read_file(fixture("testsrc2_bt709_tv.nv12")).empty(); }

TEST(Conversion, SdrMatchesFfmpeg) {
  if (!have_fixtures()) GTEST_SKIP() << "no render fixtures";
  struct Matrix {
    const char* name;
    uint32_t id;
  };
  const Matrix matrices[] = {{"bt709", 1}, {"smpte170m", 6}, {"bt2020nc", 9}};
  for (const char* src : {"testsrc2", "smptehdbars"}) {
    for (const Matrix& m : matrices) {
      for (const char* range : {"tv", "pc"}) {
        for (const char* fmt : {"nv12", "p010"}) {
          const bool ten = std::string(fmt) == "p010";
          const std::string base = std::string(src) + "_" + m.name + "_" + range;
          const std::vector<uint8_t> raw = read_file(fixture(base + "." + fmt));
          const std::vector<uint8_t> ref = read_file(fixture(base + "_" + fmt + ".rgba"));
          ASSERT_EQ(ref.size(), size_t(kW) * kH * 4) << base;
          ConversionRig rig(kW, kH, ten ? kFormatP010 : kFormatNv12, kFormatR8G8B8A8Unorm, cpu_simd_level());
          rig.upload(raw);
          Parameters p = neutral_parameters(kW, kH, ten);
          p.matrixId = m.id;
          p.fullRange = std::string(range) == "pc" ? 1 : 0;
          rig.convert(p);
          const std::vector<uint8_t> got = rig.pixels();
          uint32_t worst = 0, above2 = 0;
          rgb_difference(got, ref, &worst, &above2);
          for (size_t i = 3; i < got.size(); i += 4) ASSERT_EQ(got[i], 255);
          EXPECT_LE(worst, 4u) << base << " " << fmt;
          EXPECT_LE(above2, kW * kH / 1000) << base << " " << fmt;
        }
      }
    }
  }
}

TEST(Conversion, HdrLinearOutputMatchesZscale) {
  if (!have_fixtures()) GTEST_SKIP() << "no render fixtures";
  for (const char* src : {"testsrc2", "smptehdbars"}) {
    for (const char* transfer : {"smpte2084", "arib-std-b67"}) {
      const std::string base = std::string(src) + "_" + transfer;
      const std::vector<uint8_t> raw = read_file(fixture(base + ".p010"));
      const std::vector<uint8_t> ref_bytes = read_file(fixture(base + ".gbrpf32"));
      ASSERT_EQ(ref_bytes.size(), size_t(kW) * kH * 12) << base;
      std::vector<float> ref(ref_bytes.size() / 4);
      std::memcpy(ref.data(), ref_bytes.data(), ref_bytes.size());
      ConversionRig rig(kW, kH, kFormatP010, kFormatR16G16B16A16Float, cpu_simd_level());
      rig.upload(raw);
      Parameters p = neutral_parameters(kW, kH, true);
      const bool hlg = std::string(transfer) != "smpte2084";
      p.matrixId = 9, p.primaries = 9, p.transfer = hlg ? 18 : 16;
      p.chromaMode = 1;  // zscale reads 4:2:0 chroma with the left siting (type 0)
      p.filterFlags = kFilterHdrOutput | kFilterHdrLinear;
      rig.convert(p);
      const std::vector<uint8_t> got = rig.pixels();
      const size_t plane = size_t(kW) * kH;
      uint32_t compared = 0, bad = 0;
      double worst = 0;
      for (size_t i = 0; i < plane; ++i) {
        // gbrp: planes G, B, R; x 12.5 turns 1.0 = 1000 nits into 1.0 = 80 nits.
        float e[3] = {ref[2 * plane + i] * 12.5f, ref[i] * 12.5f, ref[plane + i] * 12.5f};
        // zscale does not limit R'G'B' to the signal range, the engine does:
        // pixels whose BT.2020 light leaves 0..10,000 nits are not compared.
        const float r2020[3] = {0.6274040f * e[0] + 0.3292820f * e[1] + 0.0433136f * e[2],
                                0.0690970f * e[0] + 0.9195400f * e[1] + 0.0113612f * e[2],
                                0.0163916f * e[0] + 0.0880132f * e[1] + 0.8955950f * e[2]};
        bool in_range = true;
        for (float v : r2020) in_range = in_range && v >= -0.01f && v <= 125.0f;
        // For HLG zscale applies the display gamma as the engine does on
        // neutral colours only (its luminance for the gamma differs), so
        // HLG is compared on the grey parts of the pictures.
        const float grey_spread = std::max(std::fabs(e[0] - e[1]), std::fabs(e[1] - e[2]));
        if (!in_range || (hlg && grey_spread > 0.01f * std::max(e[1], 0.05f))) continue;
        ++compared;
        double pixel_worst = 0;
        for (int c = 0; c < 3; ++c) {
          uint16_t h;
          std::memcpy(&h, got.data() + i * 8 + c * 2, 2);
          const double v = kernels::half_to_float(h);
          pixel_worst = std::max(pixel_worst, std::fabs(v - e[c]) / std::max(std::fabs(double(e[c])), 0.05));
        }
        worst = std::max(worst, pixel_worst);
        bad += pixel_worst > 0.01 ? 1 : 0;
      }
      EXPECT_GT(compared, hlg ? size_t(50) : plane / 2) << base;
      // Within 1 %: every compared pixel but a few where the two filters
      // still part (within 5 % there).
      EXPECT_LE(bad, compared / 500) << base << " worst relative error " << worst;
      EXPECT_LE(worst, 0.05) << base;
    }
  }
}

// Random planes and edge values through every pipeline family and a spread of
// settings: the SIMD forms give the scalar form's bytes (HDR within a code).
TEST(Conversion, SimdFormsMatchScalar) {
  const uint32_t w = 70, h = 38;  // partial groups and lanes
  std::mt19937 rng(19);
  struct Case {
    const char* what;
    bool ten;
    uint32_t transfer, primaries, filter, picture, reconstruction;
  };
  const Case cases[] = {
      {"sdr 709", false, 1, 1, 0, 0, 0},
      {"sdr nearest chroma, view", false, 1, 1, kFilterView, 0, 3},
      {"sdr 2020 primaries", true, 1, 9, kFilterDither, 0, 0},
      {"sdr edge-directed sharpened", false, 1, 1, kFilterReconstruct, 0, 1},
      {"sdr controls and view", false, 1, 1, kFilterView, kPictureControls, 0},
      {"sdr comparison", false, 1, 1, kFilterComparison | kFilterReconstruct, kPictureControls, 1},
      {"sdr to pq", true, 1, 1, kFilterHdrOutput, 0, 0},
      {"pq tone mapped", true, 16, 9, kFilterDither, 0, 0},
      {"hlg tone mapped", true, 18, 9, 0, 0, 0},
      {"pq linear", true, 16, 9, kFilterHdrOutput | kFilterHdrLinear, 0, 0},
  };
  for (const Case& k : cases) {
    std::vector<uint8_t> raw(size_t(w) * h * 3 / 2 * (k.ten ? 2 : 1));
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(rng());
    // Edge values: black, white and the range ends in the first rows.
    for (size_t i = 0; i < size_t(w) * 2; ++i) raw[i] = (i / 8) % 2 ? 0xFF : 0x00;
    const bool half = (k.filter & kFilterHdrLinear) != 0;
    std::vector<uint8_t> outputs[3];
    for (uint32_t level = 0; level < 3; ++level) {
      ConversionRig rig(w, h, k.ten ? kFormatP010 : kFormatNv12,
                        half ? kFormatR16G16B16A16Float : kFormatR8G8B8A8Unorm, level);
      rig.upload(raw);
      Parameters p = neutral_parameters(w, h, k.ten);
      p.transfer = k.transfer, p.primaries = k.primaries, p.matrixId = k.primaries == 9 ? 9 : 1;
      p.filterFlags = k.filter, p.pictureFlags = k.picture, p.reconstruction = k.reconstruction;
      if (k.reconstruction == 3) p.reconstruction = 0, p.chromaMode = 0;  // the chroma filter off
      p.peakMode = 1;
      p.sharpnessBits = fbits(0.6f), p.noiseBits = fbits(0.01f);
      if (k.picture != 0) {
        p.brightnessBits = fbits(0.05f), p.contrastBits = fbits(1.2f), p.saturationBits = fbits(1.3f);
        p.gammaBits = fbits(1.1f), p.liftBits = fbits(0.1f);
      }
      if ((k.filter & kFilterView) != 0) {  // a small rotation with zoom
        p.viewM0 = fbits(0.8f), p.viewM1 = fbits(-0.1f), p.viewM2 = fbits(0.1f), p.viewM3 = fbits(0.8f);
        p.viewT0 = fbits(8.0f), p.viewT1 = fbits(2.0f);
      }
      rig.convert(p);
      outputs[level] = rig.pixels();
    }
    const bool hdr = k.transfer != 1 || (k.filter & kFilterHdrOutput) != 0;
    for (uint32_t level = 1; level < 3; ++level) {
      if (kernels::conversion_kernels_sse2() == nullptr && level == 1) continue;
      ASSERT_EQ(outputs[level].size(), outputs[0].size());
      uint32_t differing = 0, worst = 0;
      for (size_t i = 0; i < outputs[0].size(); ++i) {
        if (half) {
          if (i % 2 != 0) continue;
          uint16_t a, b;
          std::memcpy(&a, &outputs[0][i], 2), std::memcpy(&b, &outputs[level][i], 2);
          const uint32_t d = uint32_t(std::abs(int(a) - int(b)));  // half codes of one sign are ordered
          worst = std::max(worst, d);
          differing += d != 0;
        } else {
          const uint32_t d = uint32_t(std::abs(int(outputs[0][i]) - int(outputs[level][i])));
          worst = std::max(worst, d);
          differing += d != 0;
        }
      }
      if (hdr) {
        EXPECT_LE(worst, 1u) << k.what << " level " << level;
      } else {
        EXPECT_EQ(differing, 0u) << k.what << " level " << level << ": worst " << worst;
      }
    }
  }
}

// Neural reconstruction reads the upscaled luma (twice the region) instead
// of the luma plane: scaled without a view it takes the row path, with a
// view matrix that is the same scaling the per-pixel one; both give the same
// bytes in every form, up and down, 8 and 10 bits, either chroma filter,
// over the whole picture and over a region.
TEST(Conversion, NeuralRowsMatchPerPixelSampling) {
  const uint32_t w = 48, h = 30;
  std::mt19937 rng(31);
  struct Case {
    uint32_t out_w, out_h;
    bool ten;
    uint32_t chroma;
    uint32_t left, top, right, bottom;  // right 0: the whole picture
  };
  const Case cases[] = {{144, 90, false, 1, 0, 0, 0, 0}, {150, 77, true, 1, 0, 0, 0, 0}, {40, 26, false, 0, 0, 0, 0, 0},
                        {96, 60, false, 6, 0, 0, 0, 0},  {100, 64, false, 1, 6, 4, 40, 26}, {61, 37, true, 0, 5, 3, 47, 29}};
  for (const Case& k : cases) {
    std::vector<uint8_t> raw(size_t(w) * h * 3 / 2 * (k.ten ? 2 : 1));
    for (uint8_t& b : raw) b = uint8_t(rng());
    std::vector<uint16_t> upscaled(size_t(4) * w * h);
    for (uint16_t& v : upscaled) v = kernels::float_to_half(float(rng() % 4096) / 4095.0f);
    for (uint32_t level = 0; level < 3; ++level) {
      if (kernels::conversion_kernels_sse2() == nullptr && level == 1) continue;
      std::vector<uint8_t> got[2];
      for (uint32_t viewed = 0; viewed < 2; ++viewed) {
        ConversionRig rig(w, h, k.ten ? kFormatP010 : kFormatNv12, kFormatR8G8B8A8Unorm, level, k.out_w, k.out_h);
        rig.upload(raw);
        GpuResource* neural = nullptr;
        ASSERT_EQ(gpu_create_texture2d(rig.device, 2 * w, 2 * h, kFormatR16Float, 0x4, &neural), kHrOk);
        GpuPlacedFootprint f;
        auto* rows = const_cast<uint8_t*>(gpu_texture_plane(neural, 0, &f));
        for (uint32_t y = 0; y < 2 * h; ++y) std::memcpy(rows + uint64_t(y) * f.row_pitch, &upscaled[size_t(y) * 2 * w], 4 * w);
        const GpuViewDesc plain{0, 0, 0, 0, 0};
        ASSERT_EQ(gpu_create_shader_resource_view(rig.heap, 3, neural, &plain), kHrOk);
        Parameters p = neutral_parameters(w, h, k.ten);
        p.width = k.out_w, p.height = k.out_h, p.chromaMode = k.chroma;
        if (k.right != 0) p.left = k.left, p.top = k.top, p.right = k.right, p.bottom = k.bottom;
        p.reconstruction = 2, p.filterFlags = kFilterReconstruct;
        if (viewed != 0) {
          p.filterFlags |= kFilterView;
          p.viewM0 = fbits(float(p.right - p.left) / float(k.out_w));
          p.viewM3 = fbits(float(p.bottom - p.top) / float(k.out_h));
        }
        ASSERT_EQ(gpu_command_list_reset(rig.list, rig.allocator), kHrOk);
        gpu_cmd_set_descriptor_heaps(rig.list, rig.heap);
        const GpuTable table{rig.heap, 3};
        gpu_conversion_record(&rig.set, rig.list, GpuTable{rig.heap, 0}, GpuTable{rig.heap, 2}, p, &table);
        ASSERT_TRUE(harness_run(&rig));
        got[viewed] = rig.pixels();
        gpu_release_and_null(neural);
      }
      ASSERT_EQ(got[0].size(), got[1].size());
      EXPECT_TRUE(got[0] == got[1]) << k.out_w << "x" << k.out_h << " ten " << k.ten << " chroma " << k.chroma
                                    << " region " << k.left << "," << k.top << " level " << level;
    }
  }
}

// The comparison view: its left half is the picture unprocessed, whatever
// the enhancement settings (chroma filter, reconstruction, sharpening), so a
// change of them leaves it as it was; its right half is the picture as those
// settings convert it without the comparison. Scaled up and at its own size,
// with the middle on a group boundary and (for the left half) inside a group.
TEST(Conversion, ComparisonHalves) {
  const uint32_t w = 64, h = 36;
  std::mt19937 rng(29);
  std::vector<uint8_t> raw(size_t(w) * h * 3 / 2);
  for (uint8_t& b : raw) b = uint8_t(rng());
  struct Setting {
    uint32_t chroma, reconstruction;
    bool sharpen;
  };
  const Setting settings[] = {{1, 0, false}, {0, 0, false}, {1, 1, false}, {1, 1, true}, {0, 1, true}, {6, 0, true}};
  struct Size {
    uint32_t out_w, out_h;
  };
  for (const Size size : {Size{128, 72}, Size{64, 36}, Size{120, 60}}) {
    const uint32_t middle = size.out_w / 2;
    const bool aligned = middle % 16 == 0;
    for (uint32_t level = 0; level < 3; ++level) {
      if (kernels::conversion_kernels_sse2() == nullptr && level == 1) continue;
      std::vector<uint8_t> first_left;
      for (const Setting& k : settings) {
        std::vector<uint8_t> got[2];
        for (uint32_t split = 0; split < 2; ++split) {
          ConversionRig rig(w, h, kFormatNv12, kFormatR8G8B8A8Unorm, level, size.out_w, size.out_h);
          rig.upload(raw);
          Parameters p = neutral_parameters(w, h, false);
          p.width = size.out_w, p.height = size.out_h;
          p.chromaMode = k.chroma, p.reconstruction = k.reconstruction;
          p.filterFlags = (k.reconstruction != 0 || k.sharpen ? kFilterReconstruct : 0) |
                          (split != 0 ? kFilterComparison : 0);
          if (k.sharpen) p.sharpnessBits = fbits(0.6f), p.noiseBits = fbits(0.01f);
          rig.convert(p);
          got[split] = rig.pixels();
        }
        const size_t row = size_t(size.out_w) * 4;
        ASSERT_EQ(got[1].size(), row * size.out_h);
        std::vector<uint8_t> left;
        for (uint32_t y = 0; y < size.out_h; ++y) {
          const uint8_t* a = got[0].data() + y * row;
          const uint8_t* b = got[1].data() + y * row;
          left.insert(left.end(), b, b + size_t(middle) * 4);
          if (aligned) {
            ASSERT_TRUE(std::equal(a + size_t(middle) * 4, a + row, b + size_t(middle) * 4))
                << size.out_w << " chroma " << k.chroma << " reconstruction " << k.reconstruction << " sharpen "
                << k.sharpen << " level " << level << ": right half, row " << y;
          }
        }
        if (first_left.empty()) {
          first_left = left;
        } else {
          EXPECT_TRUE(left == first_left) << size.out_w << " chroma " << k.chroma << " reconstruction "
                                          << k.reconstruction << " sharpen " << k.sharpen << " level " << level;
        }
      }
    }
  }
}

// A picture scaled to another size without a view (the window's size) takes
// the per-column taps path; a view matrix that is exactly the same scaling
// takes the per-pixel one. Both must give the same bytes, in every form, for
// down- and upscaling, 8 and 10 bits, either chroma filter, bilinear and
// edge-directed reconstruction (also at the picture's own size, and over a
// region inside the picture, as zoom asks for).
TEST(Conversion, ScaledPathMatchesPerPixelSampling) {
  const uint32_t w = 70, h = 38;
  std::mt19937 rng(23);
  struct Case {
    uint32_t out_w, out_h;
    bool ten;
    uint32_t chroma;
    uint32_t reconstruction;
    uint32_t left, top, right, bottom;  // the region; right 0: the whole picture
  };
  const Case cases[] = {
      {52, 29, false, 1, 0, 0, 0, 0, 0}, {52, 29, false, 0, 0, 0, 0, 0, 0}, {96, 50, false, 6, 0, 0, 0, 0, 0},
      {41, 38, true, 1, 0, 0, 0, 0, 0},  {70, 20, true, 0, 0, 0, 0, 0, 0},  {52, 29, false, 1, 1, 0, 0, 0, 0},
      {96, 50, false, 1, 1, 0, 0, 0, 0}, {41, 38, true, 1, 1, 0, 0, 0, 0},  {70, 38, false, 1, 1, 0, 0, 0, 0},
      {70, 38, true, 0, 1, 0, 0, 0, 0},  {23, 9, false, 1, 1, 0, 0, 0, 0},   {37, 41, false, 1, 1, 5, 3, 66, 35}, {61, 32, true, 1, 1, 9, 6, 70, 38},
      {61, 32, false, 1, 0, 9, 6, 70, 38},
  };
  for (const Case& k : cases) {
    std::vector<uint8_t> raw(size_t(w) * h * 3 / 2 * (k.ten ? 2 : 1));
    for (uint8_t& b : raw) b = uint8_t(rng());
    for (uint32_t level = 0; level < 3; ++level) {
      if (kernels::conversion_kernels_sse2() == nullptr && level == 1) continue;
      std::vector<uint8_t> got[2];
      for (uint32_t viewed = 0; viewed < 2; ++viewed) {
        ConversionRig rig(w, h, k.ten ? kFormatP010 : kFormatNv12, kFormatR8G8B8A8Unorm, level, k.out_w, k.out_h);
        rig.upload(raw);
        Parameters p = neutral_parameters(w, h, k.ten);
        p.width = k.out_w, p.height = k.out_h, p.chromaMode = k.chroma;
        if (k.right != 0) p.left = k.left, p.top = k.top, p.right = k.right, p.bottom = k.bottom;
        p.reconstruction = k.reconstruction;
        if (k.reconstruction != 0) p.filterFlags = kFilterReconstruct;
        if (viewed != 0) {
          p.filterFlags |= kFilterView;
          p.viewM0 = fbits(float(p.right - p.left) / float(k.out_w));
          p.viewM3 = fbits(float(p.bottom - p.top) / float(k.out_h));
        }
        rig.convert(p);
        got[viewed] = rig.pixels();
      }
      ASSERT_EQ(got[0].size(), got[1].size());
      EXPECT_TRUE(got[0] == got[1]) << k.out_w << "x" << k.out_h << " ten " << k.ten << " chroma " << k.chroma
                                    << " reconstruction " << k.reconstruction << " region " << k.left << ","
                                    << k.top << " level " << level;
    }
  }
}

// A 64 x 32 picture fitted into a 64 x 64 output through the view: with the
// letterbox flag the rows above and below the picture are black (also with
// brightened controls, in every form); without it they repeat the edge.
TEST(Conversion, LetterboxBarsAreBlack) {
  constexpr uint32_t w = 64, h = 32, out = 64;
  std::vector<uint8_t> raw(size_t(w) * h * 3 / 2, 128);
  for (size_t i = 0; i < size_t(w) * h; ++i) raw[i] = uint8_t(60 + (i % w) * 2);  // luma ramp, grey chroma
  struct Case {
    const char* what;
    uint32_t filter, picture;
    bool black;
  };
  const Case cases[] = {
      {"letterboxed", kFilterView | kFilterLetterbox | kFilterDither, 0, true},
      {"letterboxed, brightened", kFilterView | kFilterLetterbox, kPictureControls, true},
      {"view only", kFilterView, 0, false},
  };
  for (const Case& k : cases) {
    std::vector<uint8_t> first;
    for (uint32_t level = 0; level < 3; ++level) {
      ConversionRig rig(w, h, kFormatNv12, kFormatR8G8B8A8Unorm, level, out, out);
      rig.upload(raw);
      Parameters p = neutral_parameters(out, out, false);
      p.codedWidth = w, p.codedHeight = h, p.right = w, p.bottom = h;
      p.viewT1 = fbits(-16.0f);  // output row 16 shows source row 0
      p.filterFlags = k.filter, p.pictureFlags = k.picture;
      if (k.picture != 0) p.brightnessBits = fbits(0.2f);
      rig.convert(p);
      const std::vector<uint8_t> got = rig.pixels();
      for (uint32_t y = 0; y < out; ++y) {
        const bool bar = y < 16 || y >= 48;
        for (uint32_t x = 0; x < out; ++x) {
          const uint8_t* px = &got[(size_t(y) * out + x) * 4];
          const uint8_t* edge = &got[(size_t(y < 16 ? 16 : 47) * out + x) * 4];
          ASSERT_EQ(px[3], 255);
          if (bar && k.black) {
            ASSERT_EQ(px[0] | px[1] | px[2], 0) << k.what << " " << x << "," << y;
          } else if (bar) {
            ASSERT_EQ(std::memcmp(px, edge, 4), 0) << k.what << " " << x << "," << y;
          } else {
            ASSERT_GT(px[1], 40) << k.what << " " << x << "," << y;  // the picture itself
          }
        }
      }
      if (level == 0) first = got;
      if (level > 0 && kernels::conversion_kernels_sse2() != nullptr) {
        EXPECT_EQ(got, first) << k.what << " " << level;
      }
    }
  }
}

// Counts the dispatches a list recorded and gives the last one's groups.
uint32_t dispatches(const GpuCommandList* list, uint32_t* gx, uint32_t* gy) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < list->command_count; ++i) {
    if (list->commands[i].kind != kCommandDispatch) continue;
    ++n;
    *gx = list->commands[i].dispatch->groups_x, *gy = list->commands[i].dispatch->groups_y;
  }
  return n;
}

TEST(Conversion, PipelineChoiceAndGeometry) {
  struct Row {
    uint32_t transfer, filter, picture, peak_mode, expected_pipeline, expected_dispatches;
  };
  const Row rows[] = {
      {1, 0, 0, 0, kPipeSdr, 1},
      {16, 0, 0, 0, kPipeHdr, 3},  // measured peak: measure, finalize, convert
      {16, 0, 0, 1, kPipeHdr, 1},
      {18, kFilterComparison, 0, 1, kPipeComparisonHdr, 1},
      {18, kFilterComparison | kFilterView, 0, 1, kPipeMotionComparisonHdr, 1},
      {1, 0, kPictureControls, 0, kPipeMotionSdr, 1},
      {1, kFilterComparison, 0, 0, kPipeComparisonSdr, 1},
      {16, kFilterView, 0, 1, kPipeMotionHdr, 1},
  };
  ConversionRig rig(1920, 1080, kFormatP010, kFormatR8G8B8A8Unorm, kSimdScalar);
  for (const Row& r : rows) {
    Parameters p = neutral_parameters(1920, 1080, true);
    p.transfer = r.transfer, p.filterFlags = r.filter, p.pictureFlags = r.picture, p.peakMode = r.peak_mode;
    EXPECT_EQ(gpu_conversion_pipeline_for(p), r.expected_pipeline) << r.transfer << " " << r.filter;
    ASSERT_EQ(gpu_command_list_reset(rig.list, rig.allocator), kHrOk);
    gpu_cmd_set_descriptor_heaps(rig.list, rig.heap);
    gpu_conversion_record(&rig.set, rig.list, GpuTable{rig.heap, 0}, GpuTable{rig.heap, 2}, p, nullptr);
    uint32_t gx = 0, gy = 0;
    EXPECT_EQ(dispatches(rig.list, &gx, &gy), r.expected_dispatches);
    EXPECT_EQ(gx, 120u);
    EXPECT_EQ(gy, 68u);
    EXPECT_EQ(rig.list->compute->pipeline, rig.set.pipelines[r.expected_pipeline]);
    ASSERT_EQ(gpu_command_list_close(rig.list), kHrOk);
  }
  // Without a motion buffer the motion slot holds the peak buffer.
  EXPECT_EQ(rig.list->compute->parameters[kRootMotion].resource, rig.set.peak);
  EXPECT_EQ(gpu_conversion_ensure_motion_buffer(&rig.set, rig.device, 10), kHrOk);
  EXPECT_EQ(rig.set.motion_capacity, 64u);
  EXPECT_EQ(rig.set.motion->desc.width, 256u);
  GpuResource* first = rig.set.motion;
  EXPECT_EQ(gpu_conversion_ensure_motion_buffer(&rig.set, rig.device, 64), kHrOk);
  EXPECT_EQ(rig.set.motion, first);
  EXPECT_EQ(gpu_conversion_ensure_motion_buffer(&rig.set, rig.device, 65), kHrOk);
  EXPECT_EQ(rig.set.motion_capacity, 65u);
  // A second create on a live set, and a failing creation half-way.
  EXPECT_EQ(gpu_conversion_pipelines_create(&rig.set, rig.device, 0), kHrInvalidArg);
  GpuConversionPipelines other;
  gpu_conversion_pipelines_construct(&other);
  EXPECT_EQ(gpu_conversion_pipelines_create(&other, nullptr, 0), kHrInvalidArg);
  gpu_device_fail_next_creations(rig.device, 1);
  EXPECT_EQ(gpu_conversion_pipelines_create(&other, rig.device, 0), kHrOutOfMemory);
  EXPECT_EQ(other.root, nullptr);
  for (GpuPipeline* pipe : other.pipelines) EXPECT_EQ(pipe, nullptr);
  EXPECT_EQ(other.peak, nullptr);
  EXPECT_EQ(gpu_conversion_pipelines_create(&other, rig.device, 0), kHrOk);
  gpu_conversion_pipelines_release(&other);
  gpu_conversion_pipelines_release(&other);  // harmless twice
}

TEST(Conversion, KneeAndPeakSmoothing) {
  using kernels::F1;
  // The knee's defining points: unchanged below KS, the target at e = 1,
  // continuous at KS with slope 1, and no knee once the target reaches the peak.
  for (float t_max : {0.5f, 0.7f, 0.9f}) {
    const float ks = 1.5f * t_max - 0.5f;
    EXPECT_FLOAT_EQ(kernels::bt2390_knee(F1(ks * 0.9f), F1(t_max)).v, ks * 0.9f);
    EXPECT_NEAR(kernels::bt2390_knee(F1(1.0f), F1(t_max)).v, t_max, 1e-6);
    EXPECT_NEAR(kernels::bt2390_knee(F1(ks + 1e-4f), F1(t_max)).v, ks + 1e-4f, 1e-6);
  }
  EXPECT_FLOAT_EQ(kernels::bt2390_knee(F1(0.95f), F1(1.2f)).v, 0.95f);
  // Against numpy: the knee on a grid, and a run of smoothing steps.
  const char* script =
      "import numpy as np\n"
      "for tm in (0.35, 0.7):\n"
      "  ks=1.5*tm-0.5\n"
      "  for e in np.linspace(0,1,11):\n"
      "    u=(e-ks)/(1-ks)\n"
      "    c=(2*u**3-3*u**2+1)*ks+(u**3-2*u**2+u)*(1-ks)+(-2*u**3+3*u**2)*tm\n"
      "    print('%.9f' % (min(tm,c) if e>=ks else e))\n"
      "p=0.6\n"
      "for m,dt in ((0.65,0.04),(0.66,0.04),(0.55,0.1),(0.9,0.04),(0.7,0.5)):\n"
      "  jump=abs(max(m,0.508078)-p)>0.12\n"
      "  tau=0.1 if p<m else 0.8\n"
      "  p=m if jump else p+(m-p)*(1-np.exp(-dt/tau))\n"
      "  p=min(max(p,0.508078),1.0)\n"
      "  print('%.9f %d' % (p, jump))\n";
  FILE* py = popen((std::string(VELIO_SYSTEM_PYTHON) + " -c \"" + script + "\"").c_str(), "r");
  ASSERT_NE(py, nullptr);
  for (float tm : {0.35f, 0.7f}) {
    for (int i = 0; i <= 10; ++i) {
      double expected = 0;
      ASSERT_EQ(fscanf(py, "%lf", &expected), 1);
      EXPECT_NEAR(kernels::bt2390_knee(F1(float(i) / 10.0f), F1(tm)).v, expected, 2e-6) << tm << " " << i;
    }
  }
  float p = 0.6f;
  const float steps[5][2] = {{0.65f, 0.04f}, {0.66f, 0.04f}, {0.55f, 0.1f}, {0.9f, 0.04f}, {0.7f, 0.5f}};
  for (const auto& s : steps) {
    double expected = 0;
    int jump_expected = 0;
    ASSERT_EQ(fscanf(py, "%lf %d", &expected, &jump_expected), 2);
    bool jump = false;
    p = kernels::peak_smooth_step(p, s[0], s[1], false, &jump);
    EXPECT_NEAR(p, expected, 1e-6);
    EXPECT_EQ(jump, jump_expected != 0);
  }
  pclose(py);
}

// The peak passes on the GPU: the first picture restarts the smoothing at the
// measured peak, a later one moves toward it, a bright cut jumps.
TEST(Conversion, MeasuredPeakThroughTheQueue) {
  const uint32_t w = 64, h = 32;
  ConversionRig rig(w, h, kFormatP010, kFormatR8G8B8A8Unorm, kSimdScalar);
  auto fill = [&](uint16_t luma10) {
    std::vector<uint8_t> raw(size_t(w) * h * 3);
    for (size_t i = 0; i < size_t(w) * h; ++i) {
      const uint16_t v = uint16_t(luma10 << 6);
      std::memcpy(&raw[i * 2], &v, 2);
    }
    for (size_t i = size_t(w) * h; i < raw.size() / 2; ++i) {
      const uint16_t v = uint16_t(512 << 6);
      std::memcpy(&raw[i * 2], &v, 2);
    }
    rig.upload(raw);
  };
  Parameters p = neutral_parameters(w, h, true);
  p.transfer = 16, p.matrixId = 9, p.primaries = 9, p.peakMode = 0, p.peakDtBits = fbits(0.04f);
  auto smoothed = [&] {
    float v;
    std::memcpy(&v, rig.set.peak->memory + kPeakSmoothed, 4);
    return v;
  };
  auto word = [&](uint32_t at) {
    uint32_t v;
    std::memcpy(&v, rig.set.peak->memory + at, 4);
    return v;
  };
  // Luma code 700 (limited range): signal (700 - 64) / 876.
  const float s700 = std::round((700.0f - 64.0f) / 876.0f * 65535.0f) / 65535.0f;
  fill(700);
  rig.convert(p);
  EXPECT_NEAR(smoothed(), s700, 1e-6);
  EXPECT_EQ(word(kPeakPictures), 1u);
  EXPECT_EQ(word(kPeakRestarts), 1u);
  EXPECT_EQ(word(kPeakMeasured), 0u);
  fill(760);  // a small rise: smoothed with tau 0.1 s
  rig.convert(p);
  const float s760 = std::round((760.0f - 64.0f) / 876.0f * 65535.0f) / 65535.0f;
  EXPECT_NEAR(smoothed(), s700 + (s760 - s700) * (1.0f - std::exp(-0.4f)), 1e-5);
  fill(940);  // white: a jump
  rig.convert(p);
  EXPECT_NEAR(smoothed(), 1.0f, 1e-6);
  EXPECT_EQ(word(kPeakJumps), 1u);
  fill(100);  // dark: never below the 100-nit signal
  p.peakFlags = 1;
  rig.convert(p);
  EXPECT_NEAR(smoothed(), kernels::kPqSignal100Nits, 1e-6);
  EXPECT_EQ(word(kPeakRestarts), 2u);
}

}  // namespace

namespace {

// The measured word of one peak-measure dispatch over `raw` (P010, or NV12).
uint32_t measured_peak(const std::vector<uint8_t>& raw, uint32_t w, uint32_t h, const Parameters& p, uint32_t level,
                       uint32_t format = kFormatP010) {
  ConversionRig rig(w, h, format, kFormatR8G8B8A8Unorm, level);
  rig.upload(raw);
  EXPECT_TRUE(harness_begin(&rig, p));
  gpu_cmd_set_pipeline(rig.list, rig.set.pipelines[kPipePeakMeasure]);
  gpu_cmd_dispatch(rig.list, ((p.right + 1) / 2 - p.left / 2 + 15) / 16, ((p.bottom + 1) / 2 - p.top / 2 + 15) / 16, 1);
  EXPECT_TRUE(harness_run(&rig));
  uint32_t v;
  std::memcpy(&v, rig.set.peak->memory + kPeakMeasured, 4);
  return v;
}

}  // namespace

// The peak measure's vector forms against its scalar one: random samples,
// samples at the code range's ends, odd regions with partial lanes and groups.
TEST(Conversion, PeakMeasureFormsMatchScalar) {
  const uint32_t w = 76, h = 40;
  std::mt19937 rng(7);
  for (const uint32_t transfer : {16u, 18u}) {
    for (int picture = 0; picture < 4; ++picture) {
      // Peaks below white, so that the measure is not simply 65535: luma
      // up to 760 and chroma near neutral; and the codes' far ends (chroma
      // 0 and 1023 over black), which saturate.
      std::vector<uint8_t> raw(size_t(w) * h * 3);
      for (size_t i = 0; i < raw.size(); i += 2) {
        const bool is_luma = i < size_t(w) * h * 2;
        uint16_t code = is_luma ? uint16_t(64 + rng() % 697) : uint16_t(448 + rng() % 129);
        if (picture == 1) code = is_luma ? uint16_t((rng() & 1) ? 0 : 64) : uint16_t((rng() & 1) ? 1023 : 0);
        if (picture == 2) code = is_luma ? uint16_t(700 + rng() % 61) : uint16_t(500 + rng() % 25);
        const uint16_t v = uint16_t(code << 6);
        std::memcpy(&raw[i], &v, 2);
      }
      Parameters p = neutral_parameters(w, h, true);
      p.transfer = transfer, p.matrixId = 9, p.primaries = 9;
      if (picture == 3) p.left = 3, p.top = 5, p.right = 67, p.bottom = 33;
      const uint32_t scalar = measured_peak(raw, w, h, p, kSimdScalar);
      if (picture != 1) {
        EXPECT_LT(scalar, 65535u) << "transfer " << transfer << " picture " << picture;
      }
      for (const uint32_t level : {kSimdSse2, kSimdAvx2}) {
        if (level > uint32_t(cpu_simd_level())) continue;
        const uint32_t vector = measured_peak(raw, w, h, p, level);
        EXPECT_EQ(vector, scalar) << "transfer " << transfer << " picture " << picture << " level " << level;
      }
    }
  }
}

namespace {

// The peak measure written plainly, one block at a time with every tap
// clamped, each of its four luma samples taken through the transfer: what
// the kernel's inside rows and its passing over of lanes must reproduce.
uint32_t reference_peak(const std::vector<uint8_t>& raw, uint32_t w, uint32_t h, const Parameters& p) {
  using kernels::F1;
  const bool ten = p.tenBit != 0;
  auto sample = [&](uint64_t index) {
    if (!ten) return float(raw[index]);
    uint16_t v;
    std::memcpy(&v, &raw[index * 2], 2);
    return float(v);
  };
  float yo, ys, co, cs;
  kernels::sample_normalisation(ten, p.fullRange != 0, &yo, &ys, &co, &cs);
  const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  const uint64_t chroma_at = uint64_t(w) * h;
  uint32_t best = 0;
  for (uint32_t by = p.top / 2; by < (p.bottom + 1) / 2; ++by) {
    for (uint32_t bx = p.left / 2; bx < (p.right + 1) / 2; ++bx) {
      const uint32_t cx = std::min(bx, cw - 1), cy = std::min(by, ch - 1);
      const F1 cb((sample(chroma_at + uint64_t(cy) * 2 * cw + 2 * cx) - co) * cs);
      const F1 cr((sample(chroma_at + uint64_t(cy) * 2 * cw + 2 * cx + 1) - co) * cs);
      F1 largest(0.0f), nits(0.0f);
      for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t x = std::clamp(2 * bx + (k & 1), p.left, p.right - 1);
        const uint32_t y = std::clamp(2 * by + (k >> 1), p.top, p.bottom - 1);
        const F1 yy((sample(uint64_t(y) * w + x) - yo) * ys);
        const F1 r = kernels::saturate(yy + F1(1.4746f) * cr);
        const F1 b = kernels::saturate(yy + F1(1.8814f) * cb);
        const F1 g = kernels::saturate((yy - F1(0.2627f) * r - F1(0.0593f) * b) / F1(0.678f));
        if (p.transfer == 18) {
          const float* t = kernels::hlg_scene_table();
          const F1 sr = kernels::vtable(t, kernels::kTransferTableSteps, r);
          const F1 sg = kernels::vtable(t, kernels::kTransferTableSteps, g);
          const F1 sb = kernels::vtable(t, kernels::kTransferTableSteps, b);
          nits = kernels::vmax(nits, kernels::vmax(sr, kernels::vmax(sg, sb)) * kernels::hlg_display_scale(sr, sg, sb));
        } else {
          largest = kernels::vmax(largest, kernels::vmax(r, kernels::vmax(g, b)));
        }
      }
      if (p.transfer == 18) largest = kernels::pq_signal_of(kernels::pq_inverse_table(), nits * F1(1.0f / 10000.0f));
      const uint32_t code = uint32_t((kernels::vmin(largest, F1(1.0f)) * F1(65535.0f) + F1(0.5f)).v);
      best = std::max(best, code);
    }
  }
  return best;
}

}  // namespace

// Every form against the plain measure, on pictures where the peak is one
// small bright spot (most lanes passed over), a smooth ramp (every lane near
// the running maximum), noise, and odd regions whose edge groups clamp;
// 10-bit and 8-bit planes, full and limited range.
TEST(Conversion, PeakMeasureMatchesThePlainMeasure) {
  const uint32_t w = 262, h = 150;
  std::mt19937 rng(11);
  for (const uint32_t transfer : {16u, 18u}) {
    for (const bool ten : {true, false}) {
      for (int picture = 0; picture < 4; ++picture) {
        const uint32_t bytes_per = ten ? 2 : 1;
        std::vector<uint8_t> raw(size_t(w) * h * 3 / 2 * bytes_per + 2 * bytes_per * ((w + 1) / 2));
        const uint64_t luma = uint64_t(w) * h, samples = raw.size() / bytes_per;
        for (uint64_t i = 0; i < samples; ++i) {
          const bool is_luma = i < luma;
          const uint32_t x = uint32_t(i % w), y = uint32_t(i / w);
          uint32_t code;  // 10-bit code
          if (picture == 0) {  // dim noise with one bright spot
            code = is_luma ? 64 + rng() % 300 : 480 + rng() % 64;
            if (is_luma && x >= 200 && x < 203 && y >= 97 && y < 99) code = 850 + rng() % 40;
          } else if (picture == 1) {  // a ramp
            code = is_luma ? 64 + (x * 3 + y) % 800 : 500 + (x % 24);
          } else if (picture == 2) {  // noise over the whole range
            code = is_luma ? rng() % 1024 : rng() % 1024;
          } else {  // bright noise, chroma near neutral
            code = is_luma ? 600 + rng() % 200 : 500 + rng() % 24;
          }
          if (ten) {
            const uint16_t v = uint16_t(code << 6);
            std::memcpy(&raw[i * 2], &v, 2);
          } else {
            raw[i] = uint8_t(code >> 2);
          }
        }
        Parameters p = neutral_parameters(w, h, ten);
        p.transfer = transfer, p.matrixId = 9, p.primaries = 9;
        p.fullRange = picture == 2 ? 1 : 0;
        if (picture == 1) p.left = 3, p.top = 5, p.right = 251, p.bottom = 143;
        if (picture == 3) p.left = 34, p.top = 2, p.right = 230, p.bottom = 149;
        const uint32_t expected = reference_peak(raw, w, h, p);
        if (picture != 2) {
          EXPECT_LT(expected, 65535u) << transfer << " " << ten << " " << picture;
        }
        for (const uint32_t level : {kSimdScalar, kSimdSse2, kSimdAvx2}) {
          if (level > uint32_t(cpu_simd_level())) continue;
          EXPECT_EQ(measured_peak(raw, w, h, p, level, ten ? kFormatP010 : kFormatNv12), expected)
              << "transfer " << transfer << " ten-bit " << ten << " picture " << picture << " level " << level;
        }
      }
    }
  }
}
