// The neural upscaler: its history and reuse flags, the tile counters,
// flat tiles, the three program forms against each other, the program
// against a numpy forward pass of the committed weights, and its quality
// against 2x bilinear on the pictures the training held out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engine/platform/cpu/cpu.h"
#include "engine/render/gpu_resources.h"
#include "engine/render/kernels/kernel_support.h"
#include "engine/render/neural_upscaler.h"
#include "tests/render/conversion_rig.h"

using namespace velio_test;

namespace {

// A device, one luma picture (NV12 or P010, its luma plane viewed), the
// upscaled texture and a list to run passes on.
struct UpscaleRig {
  GpuDevice* device = nullptr;
  GpuQueue* queue = nullptr;
  GpuCommandAllocator* allocator = nullptr;
  GpuCommandList* list = nullptr;
  GpuFence* fence = nullptr;
  GpuDescriptorHeap* heap = nullptr;  // 0 source luma, 1 upscaled
  GpuResource* picture = nullptr;
  GpuResource* upscaled = nullptr;
  NeuralUpscaler up{};
  uint64_t fence_value = 0;
  uint32_t width, height;
  bool ten;

  UpscaleRig(uint32_t w, uint32_t h, bool sixteen, uint32_t simd_level, uint32_t max_w = 0, uint32_t max_h = 0,
             const Weights* weights = &kNeuralUpscalerWeights)
      : width(w), height(h), ten(sixteen) {
    neural_upscaler_construct(&up);
    uint32_t hr = gpu_device_create(&device);
    if (hr == kHrOk) hr = gpu_queue_create(device, kCommandListDirect, &queue);
    if (hr == kHrOk) hr = gpu_command_allocator_create(device, kCommandListDirect, &allocator);
    if (hr == kHrOk) hr = gpu_command_list_create(device, kCommandListDirect, allocator, &list);
    if (hr == kHrOk) hr = gpu_command_list_close(list);
    if (hr == kHrOk) hr = gpu_fence_create(device, 0, &fence);
    if (hr == kHrOk) hr = gpu_descriptor_heap_create(device, kDescriptorHeapCbvSrvUav, 2, 1, &heap);
    if (hr == kHrOk) hr = gpu_create_texture2d(device, w, h, sixteen ? kFormatP010 : kFormatNv12, 0, &picture);
    if (hr == kHrOk) hr = gpu_create_texture2d(device, 2 * w, 2 * h, kFormatR16Float, 0, &upscaled);
    const GpuViewDesc luma{0, 0, 0, 0, 0};
    if (hr == kHrOk) hr = gpu_create_shader_resource_view(heap, 0, picture, &luma);
    if (hr == kHrOk) hr = gpu_create_unordered_access_view(heap, 1, upscaled, nullptr);
    if (hr == kHrOk) hr = neural_upscaler_create(&up, device, queue, weights, max_w ? max_w : w, max_h ? max_h : h, simd_level);
    EXPECT_EQ(hr, kHrOk);
  }
  ~UpscaleRig() {
    neural_upscaler_release(&up);
    gpu_release(upscaled);
    gpu_release(picture);
    gpu_release(heap);
    gpu_release(fence);
    gpu_release(list);
    gpu_release(allocator);
    gpu_release(queue);
    EXPECT_EQ(gpu_release(device), 0u);
  }

  // Luma samples (8-bit codes, or 16-bit values for P010) into plane 0.
  void set_luma(const std::vector<uint16_t>& samples) {
    GpuPlacedFootprint fp;
    auto* rows = const_cast<uint8_t*>(gpu_texture_plane(picture, 0, &fp));
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        const uint16_t v = samples[size_t(y) * width + x];
        if (ten) {
          std::memcpy(rows + uint64_t(y) * fp.row_pitch + 2 * x, &v, 2);
        } else {
          rows[uint64_t(y) * fp.row_pitch + x] = uint8_t(v);
        }
      }
    }
  }

  // One pass over the region; returns `temporal`.
  uint32_t pass(uint32_t left, uint32_t top, uint32_t right, uint32_t bottom) {
    EXPECT_EQ(gpu_command_list_reset(list, allocator), kHrOk);
    gpu_cmd_set_descriptor_heaps(list, heap);
    const uint32_t temporal =
        neural_upscaler_record(&up, list, GpuTable{heap, 0}, GpuTable{heap, 1}, left, top, right, bottom, ten);
    EXPECT_EQ(gpu_command_list_close(list), kHrOk);
    EXPECT_EQ(gpu_queue_execute(queue, list), kHrOk);
    EXPECT_EQ(gpu_queue_signal(queue, fence, ++fence_value), kHrOk);
    EXPECT_TRUE(gpu_fence_wait_cpu(fence, fence_value, nullptr, 600000));
    return temporal;
  }
  uint32_t pass() { return pass(0, 0, width, height); }

  uint16_t* texel(uint32_t x, uint32_t y) {
    GpuPlacedFootprint fp;
    auto* rows = const_cast<uint8_t*>(gpu_texture_plane(upscaled, 0, &fp));
    return reinterpret_cast<uint16_t*>(rows + uint64_t(y) * fp.row_pitch + 2ull * x);
  }
  // The upscaled picture of a w x h region as floats.
  std::vector<float> result(uint32_t w, uint32_t h) {
    std::vector<float> out(size_t(4) * w * h);
    for (uint32_t y = 0; y < 2 * h; ++y) {
      for (uint32_t x = 0; x < 2 * w; ++x) out[size_t(y) * 2 * w + x] = kernels::half_to_float(*texel(x, y));
    }
    return out;
  }
  void stats(uint32_t* reused, uint32_t* computed) const { neural_upscaler_tile_stats(&up, reused, computed); }
};

std::vector<uint16_t> random_picture(uint32_t w, uint32_t h, uint32_t seed, uint32_t largest) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(size_t(w) * h);
  // Smooth ramps with noise and hard edges, so tiles are neither flat nor pure noise.
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const double base = 0.5 + 0.3 * std::sin(x * 0.21) * std::cos(y * 0.13) + ((x / 7 + y / 5) % 2 ? 0.1 : -0.1);
      const double n = (double(rng() % 1000) / 1000.0 - 0.5) * 0.08;
      v[size_t(y) * w + x] = uint16_t(std::lround(std::clamp(base + n, 0.0, 1.0) * largest));
    }
  }
  return v;
}

// The 2x bilinear value of the region's pixel (x, y), sub-pixel (sx, sy),
// as the program computes it (taps clamped to the region).
float bilinear(const std::vector<uint16_t>& s, uint32_t w, uint32_t h, uint32_t x, uint32_t y, uint32_t sx,
               uint32_t sy, float scale) {
  auto at = [&](int32_t xx, int32_t yy) {
    xx = std::clamp(xx, 0, int32_t(w) - 1), yy = std::clamp(yy, 0, int32_t(h) - 1);
    return float(s[size_t(yy) * w + xx]) * (1.0f / scale);
  };
  const int32_t dx = sx ? 1 : -1, dy = sy ? 1 : -1;
  const float c = at(x, y), hh = at(x + dx, y), v = at(x, y + dy), d = at(x + dx, y + dy);
  return c * (9.0f / 16.0f) + hh * (3.0f / 16.0f) + v * (3.0f / 16.0f) + d * (1.0f / 16.0f);
}

TEST(NeuralUpscaler, CreationSizesAndErrors) {
  {
    UpscaleRig rig(64, 64, false, kSimdScalar, 1920, 1080);
    EXPECT_EQ(rig.up.history_bytes, 120u * 68u * 800u);
    EXPECT_EQ(rig.up.history->desc.width, 6528016u);
    EXPECT_EQ(rig.up.weights->desc.width, 5632u);
    // The weights buffer holds the table, then zeros.
    EXPECT_EQ(std::memcmp(rig.up.weights->memory, kNeuralUpscalerWeights.packed, sizeof(Weights)), 0);
    for (uint32_t i = sizeof(Weights); i < 5632; ++i) ASSERT_EQ(rig.up.weights->memory[i], 0) << i;
    // Before any picture the counters read 0 and 0.
    uint32_t reused = 9, computed = 9;
    rig.stats(&reused, &computed);
    EXPECT_EQ(reused, 0u);
    EXPECT_EQ(computed, 0u);
    // A second creation on a live upscaler is refused.
    EXPECT_EQ(neural_upscaler_create(&rig.up, rig.device, rig.queue, &kNeuralUpscalerWeights, 64, 64, 0), kHrInvalidArg);
  }
  GpuDevice* device = nullptr;
  GpuQueue* queue = nullptr;
  ASSERT_EQ(gpu_device_create(&device), kHrOk);
  ASSERT_EQ(gpu_queue_create(device, kCommandListDirect, &queue), kHrOk);
  struct Case {
    GpuDevice* device;
    GpuQueue* queue;
    uint32_t w, h;
  };
  const Case cases[] = {{nullptr, queue, 64, 64}, {device, nullptr, 64, 64}, {device, queue, 0, 64}, {device, queue, 64, 0}};
  for (const Case& c : cases) {
    NeuralUpscaler up;
    neural_upscaler_construct(&up);
    EXPECT_EQ(neural_upscaler_create(&up, c.device, c.queue, &kNeuralUpscalerWeights, c.w, c.h, 0), kHrInvalidArg);
    EXPECT_EQ(up.root, nullptr);
  }
  // A failing creation part-way releases what was made.
  for (uint32_t skip = 0; skip < 5; ++skip) {
    NeuralUpscaler up;
    neural_upscaler_construct(&up);
    gpu_device_fail_next_creations(device, 1 + skip);
    EXPECT_EQ(neural_upscaler_create(&up, device, queue, &kNeuralUpscalerWeights, 64, 64, 0), kHrOutOfMemory);
    gpu_device_fail_next_creations(device, 0);
    EXPECT_EQ(up.root, nullptr);
    EXPECT_EQ(up.history, nullptr);
    EXPECT_EQ(up.max_width, 0u);
  }
  // Without a mapped readback the counters read 0.
  NeuralUpscaler bare;
  neural_upscaler_construct(&bare);
  uint32_t reused = 1, computed = 1;
  neural_upscaler_tile_stats(&bare, &reused, &computed);
  EXPECT_EQ(reused + computed, 0u);
  gpu_release(queue);
  EXPECT_EQ(gpu_release(device), 0u);
}

TEST(NeuralUpscaler, TemporalFlagsFollowTheRegion) {
  UpscaleRig rig(96, 64, false, cpu_simd_level(), 64, 64);
  rig.set_luma(random_picture(96, 64, 1, 255));
  rig.up.reuse_mode = 2;
  EXPECT_EQ(rig.pass(0, 0, 64, 64), 1u);
  EXPECT_EQ(rig.pass(0, 0, 64, 64), 7u);
  EXPECT_EQ(rig.pass(2, 0, 66, 64), 1u);  // a moved region ends reuse for one picture
  EXPECT_EQ(rig.pass(2, 0, 66, 64), 7u);
  uint32_t reused = 0, computed = 0;
  rig.stats(&reused, &computed);
  EXPECT_EQ(reused, 32u);
  EXPECT_EQ(computed, 32u);
  // Wider than the creation size: no history, no counter copy, history invalid.
  EXPECT_EQ(rig.pass(0, 0, 96, 64), 0u);
  EXPECT_EQ(rig.up.history_valid, 0);
  rig.stats(&reused, &computed);
  EXPECT_EQ(reused + computed, 64u);
  EXPECT_EQ(rig.pass(0, 0, 64, 64), 1u);
  // Reuse mode 1 asks only for equal tiles; mode 0 for none.
  rig.up.reuse_mode = 1;
  EXPECT_EQ(rig.pass(0, 0, 64, 64), 3u);
  rig.up.reuse_mode = 0;
  EXPECT_EQ(rig.pass(0, 0, 64, 64), 1u);
  EXPECT_EQ(rig.up.pictures, 8u);
  EXPECT_EQ(rig.up.pictures_reuse_allowed, 3u);
  // A change of plane depth ends reuse too.
  rig.up.reuse_mode = 2;
  EXPECT_EQ(rig.pass(0, 0, 64, 64), 7u);
  rig.ten = true;
  EXPECT_EQ(rig.pass(0, 0, 64, 64), 1u);
}

TEST(NeuralUpscaler, ReusedTilesKeepTheirPixels) {
  for (const bool ten : {false, true}) {
    SCOPED_TRACE(ten ? "16-bit" : "8-bit");
    const uint32_t step = ten ? 257 : 1, largest = ten ? 65535 : 255;
    UpscaleRig rig(48, 32, ten, cpu_simd_level());
    std::vector<uint16_t> luma = random_picture(48, 32, 2, largest);
    rig.set_luma(luma);
    rig.up.reuse_mode = 1;
    EXPECT_EQ(rig.pass(), 1u);
    const std::vector<float> first = rig.result(48, 32);
    // Mark one upscaled pixel in each of the six tiles: a reused tile is not written.
    auto mark = [&] {
      for (uint32_t t = 0; t < 6; ++t) *rig.texel((t % 3) * 32 + 5, (t / 3) * 32 + 7) = 0x7BFF;
    };
    auto marked = [&](uint32_t t) { return *rig.texel((t % 3) * 32 + 5, (t / 3) * 32 + 7) == 0x7BFF; };
    mark();
    EXPECT_EQ(rig.pass(), 3u);
    for (uint32_t t = 0; t < 6; ++t) EXPECT_TRUE(marked(t)) << t;
    uint32_t reused = 0, computed = 0;
    rig.stats(&reused, &computed);
    EXPECT_EQ(reused, 6u);
    EXPECT_EQ(computed, 6u);
    // One step on one sample of tile 4 (x 16..31, y 16..31): recomputed with 3.
    luma[size_t(20) * 48 + 20] = uint16_t(luma[size_t(20) * 48 + 20] + (luma[size_t(20) * 48 + 20] < largest / 2 ? step : -step));
    rig.set_luma(luma);
    mark();
    EXPECT_EQ(rig.pass(), 3u);
    for (uint32_t t = 0; t < 6; ++t) EXPECT_EQ(marked(t), t != 4) << t;
    rig.stats(&reused, &computed);
    EXPECT_EQ(reused, 11u);
    EXPECT_EQ(computed, 7u);
    // The same again with mode 2: tile 4 differs by one step from its history and is reused.
    rig.up.reuse_mode = 2;
    luma[size_t(21) * 48 + 21] = uint16_t(luma[size_t(21) * 48 + 21] + (luma[size_t(21) * 48 + 21] < largest / 2 ? step : -step));
    rig.set_luma(luma);
    mark();
    EXPECT_EQ(rig.pass(), 7u);
    for (uint32_t t = 0; t < 6; ++t) EXPECT_TRUE(marked(t)) << t;
    // Recomputing all (no reuse) gives back the first picture except near the changed samples.
    rig.up.reuse_mode = 0;
    EXPECT_EQ(rig.pass(), 1u);
    const std::vector<float> again = rig.result(48, 32);
    EXPECT_EQ(again[size_t(14) * 96 + 70], first[size_t(14) * 96 + 70]);
  }
}

TEST(NeuralUpscaler, FlatTilesArePlainBilinear) {
  // Left tile and its apron within one code (flat), right tile a hard edge.
  const uint32_t w = 32, h = 16;
  std::vector<uint16_t> luma(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) luma[size_t(y) * w + x] = x < 20 ? uint16_t(120 + (x + y) % 2) : (x % 4 < 2 ? 30 : 220);
  }
  UpscaleRig rig(w, h, false, cpu_simd_level());
  rig.set_luma(luma);
  rig.pass();
  const std::vector<float> got = rig.result(w, h);
  uint32_t differs = 0;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      for (uint32_t s = 0; s < 4; ++s) {
        const float want = kernels::half_to_float(kernels::float_to_half(bilinear(luma, w, h, x, y, s & 1, s >> 1, 255.0f)));
        const float have = got[size_t(2 * y + (s >> 1)) * 2 * w + 2 * x + (s & 1)];
        if (x < 16) {
          ASSERT_EQ(have, want) << x << "," << y << " sub " << s;
        } else {
          differs += have != want ? 1 : 0;
        }
      }
    }
  }
  EXPECT_GT(differs, 0u);  // the network ran on the edge tile
}

TEST(NeuralUpscaler, FormsGiveIdenticalBits) {
  // A region off the picture's corner with partial tiles, 8- and 16-bit.
  for (const bool ten : {false, true}) {
    const std::vector<uint16_t> luma = random_picture(70, 46, 3, ten ? 65535 : 255);
    std::vector<std::vector<float>> results;
    for (uint32_t level : {kSimdScalar, kSimdSse2, kSimdAvx2}) {
      if (level > cpu_simd_level()) continue;
      UpscaleRig rig(70, 46, ten, level);
      rig.set_luma(luma);
      rig.pass(3, 5, 70, 45);
      results.push_back(rig.result(67, 40));
    }
    for (size_t i = 1; i < results.size(); ++i) {
      uint32_t differ = 0;
      for (size_t k = 0; k < results[0].size(); ++k) differ += std::memcmp(&results[0][k], &results[i][k], 4) != 0;
      EXPECT_EQ(differ, 0u) << "form " << i << (ten ? " 16-bit" : " 8-bit");
    }
  }
}

std::vector<uint16_t> gray_picture(const std::string& name) {
  const std::vector<uint8_t> bytes = read_file(fixture(name));
  return std::vector<uint16_t>(bytes.begin(), bytes.end());
}

TEST(NeuralUpscaler, MatchesNumpyForwardPass) {
  const std::string path = fixture("upscale_sierpinski_half.gray");
  const std::vector<uint16_t> luma = gray_picture("upscale_sierpinski_half.gray");
  if (luma.empty()) GTEST_SKIP() << "no render fixtures";
  const uint32_t w = 160, h = 120;
  ASSERT_EQ(luma.size(), size_t(w) * h);
  const std::string command = std::string(VELIO_SYSTEM_PYTHON) + " " + VELIO_SOURCE_DIR +
                              "/tests/render/neural_oracle.py " + VELIO_SOURCE_DIR +
                              "/engine/render/neural_upscaler_weights.inc " + path + " 160 120";
  FILE* py = popen(command.c_str(), "r");
  ASSERT_NE(py, nullptr);
  std::vector<float> want(size_t(4) * w * h);
  const size_t got_count = std::fread(want.data(), 4, want.size(), py);
  EXPECT_EQ(pclose(py), 0);
  ASSERT_EQ(got_count, want.size());
  UpscaleRig rig(w, h, false, cpu_simd_level());
  rig.set_luma(luma);
  rig.pass();
  const std::vector<float> got = rig.result(w, h);
  double worst = 0;
  for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(double(got[i]) - double(want[i])));
  // Half-float output carries 11 bits: up to 2^-11 of 1 from rounding alone.
  EXPECT_LE(worst, 1e-3);
}

double psnr(const std::vector<float>& a, const std::vector<uint16_t>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(b[i]) / 255.0;
    sum += d * d;
  }
  return 10.0 * std::log10(double(a.size()) / sum);
}

TEST(NeuralUpscaler, BeatsBilinearOnHeldOutPictures) {
  struct Picture {
    const char* name;
    uint32_t w, h;
  };
  for (const Picture& p : {Picture{"sierpinski", 160, 120}, Picture{"ring1", 256, 256}, Picture{"ring2", 256, 256}}) {
    const std::vector<uint16_t> half = gray_picture(std::string("upscale_") + p.name + "_half.gray");
    const std::vector<uint16_t> full = gray_picture(std::string("upscale_") + p.name + ".gray");
    if (half.empty()) GTEST_SKIP() << "no render fixtures";
    ASSERT_EQ(half.size(), size_t(p.w) * p.h);
    ASSERT_EQ(full.size(), size_t(4) * p.w * p.h);
    UpscaleRig rig(p.w, p.h, false, cpu_simd_level());
    rig.set_luma(half);
    rig.pass();
    const std::vector<float> neural = rig.result(p.w, p.h);
    std::vector<float> plain(neural.size());
    for (uint32_t y = 0; y < 2 * p.h; ++y) {
      for (uint32_t x = 0; x < 2 * p.w; ++x) {
        plain[size_t(y) * 2 * p.w + x] = bilinear(half, p.w, p.h, x / 2, y / 2, x & 1, y & 1, 255.0f);
      }
    }
    const double n = psnr(neural, full), b = psnr(plain, full);
    std::printf("%-12s neural %.3f dB, 2x bilinear %.3f dB\n", p.name, n, b);
    EXPECT_GT(n, b) << p.name;
  }
}

}  // namespace
