// A device with one conversion set, a picture texture and an output texture,
// shared by the conversion suites.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/platform/cpu/cpu.h"
#include "engine/platform/gpu/gpu_dispatch.h"
#include "engine/render/conversion_pipelines.h"
#include "engine/render/gpu_resources.h"
#include "engine/render/kernels/kernel_support.h"
#include "tests/render/conversion_harness.h"
#include "tests/render/plane_upload.h"

namespace velio_test {

using namespace media::platform;
using namespace media::render;

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string fixture(const std::string& name) { return std::string(VELIO_FIXTURE_DIR) + "/render/" + name; }

inline uint32_t fbits(float f) { return kernels::float_bits(f); }

// Neutral parameters for a w x h picture shown at its own size.
inline Parameters neutral_parameters(uint32_t w, uint32_t h, bool ten_bit) {
  Parameters p{};
  p.width = w, p.height = h, p.codedWidth = w, p.codedHeight = h;
  p.right = w, p.bottom = h;
  p.matrixId = 1, p.tenBit = ten_bit ? 1 : 0, p.primaries = 1, p.transfer = 1;
  p.fixedPeakBits = fbits(1000.0f), p.targetBits = fbits(100.0f);
  p.chromaMode = 6;  // location type 5: where ffmpeg's scaler puts 4:2:0 chroma of raw input
  p.contrastBits = fbits(1.0f), p.saturationBits = fbits(1.0f), p.gammaBits = fbits(1.0f);
  p.microBits = fbits(1.0f);
  p.viewM0 = fbits(1.0f), p.viewM3 = fbits(1.0f);
  return p;
}

// The largest RGB code difference of each pixel of two RGBA8 pictures:
// the worst one and how many exceed 2 codes.
inline void rgb_difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& ref, uint32_t* worst,
                           uint32_t* above2) {
  *worst = 0, *above2 = 0;
  for (size_t i = 0; i + 3 < got.size() && i + 3 < ref.size(); i += 4) {
    uint32_t d = 0;
    for (int c = 0; c < 3; ++c) d = std::max<uint32_t>(d, uint32_t(std::abs(int(got[i + c]) - int(ref[i + c]))));
    *worst = std::max(*worst, d);
    *above2 += d > 2 ? 1 : 0;
  }
}

struct ConversionRig : ConversionHarness {
  uint32_t width = 0, height = 0;

  ConversionRig(uint32_t w, uint32_t h, uint32_t picture_format, uint32_t output_format, uint32_t simd_level,
                uint32_t out_w = 0, uint32_t out_h = 0)
      : width(w), height(h) {
    EXPECT_EQ(harness_open(this, w, h, picture_format, out_w ? out_w : w, out_h ? out_h : h, output_format,
                           simd_level), kHrOk);
  }
  ~ConversionRig() {
    GpuDevice* d = device;
    gpu_add_ref(d);
    harness_close(this);
    EXPECT_EQ(gpu_release(d), 0u);
  }

  void upload(const std::vector<uint8_t>& raw) { ASSERT_TRUE(upload_planes(picture, raw.data(), raw.size())); }

  // Records one conversion and waits for it.
  void convert(const Parameters& p) { ASSERT_TRUE(harness_convert(this, p)); }

  // The output rows, tightly packed.
  std::vector<uint8_t> pixels() const {
    GpuPlacedFootprint p;
    const uint8_t* bytes = gpu_texture_plane(output, 0, &p);
    const uint64_t row = uint64_t(p.width) * gpu_format_element_bytes(p.format);
    std::vector<uint8_t> out(row * p.height);
    for (uint32_t y = 0; y < p.height; ++y) std::memcpy(out.data() + y * row, bytes + uint64_t(y) * p.row_pitch, row);
    return out;
  }
};

}  // namespace velio_test
