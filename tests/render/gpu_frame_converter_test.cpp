// The host-picture converter: its open refusals, readbacks against ffmpeg,
// the region, fit and reconstruction choices, controls, busy slots, the
// stride refusals, micro-motion flags, GPU timing and device removal.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "engine/platform/gpu/gpu_adapter.h"
#include "engine/render/gpu_frame_converter.h"
#include "tests/core/test_support.h"
#include "tests/render/conversion_rig.h"

using namespace velio_test;

namespace {

constexpr uint32_t kW = 320, kH = 180;

GpuFrameMeta plain_meta() {
  GpuFrameMeta m{};
  m.zoom = 1.0f, m.centre_x = 0.5f, m.centre_y = 0.5f;
  m.orientation[0] = 1, m.orientation[3] = 1;
  return m;
}

struct Converter {
  GpuFrameConverter c;
  Converter() { gpu_frame_converter_init(&c); }
  ~Converter() { gpu_frame_converter_close(&c); }
  // Waits (bounded) for the newest picture.
  bool latest(GpuImageInfo* info) {
    for (const auto end = media::test::wait_end(); media::test::before(end);) {
      if (gpu_frame_converter_latest
(&c, info) && info->sequence == uint32_t(c.fence_counter)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

// NV12 bytes split into the three planes submit takes.
struct Planes {
  std::vector<uint8_t> y, u, v;
};
Planes split_nv12(const std::vector<uint8_t>& raw, uint32_t w, uint32_t h) {
  Planes p;
  p.y.assign(raw.begin(), raw.begin() + size_t(w) * h);
  for (size_t i = size_t(w) * h; i + 1 < raw.size(); i += 2) p.u.push_back(raw[i]), p.v.push_back(raw[i + 1]);
  return p;
}

TEST(GpuFrameConverter, OpenRefusesBadSizes) {
  struct Case {
    uint32_t iw, ih, ow, oh;
    bool ok;
  };
  const Case cases[] = {
      {321, 180, 320, 180, false}, {320, 181, 320, 180, false}, {4098, 180, 320, 180, false},
      {62, 180, 320, 180, false},  {320, 180, 8194, 180, false}, {320, 180, 14, 180, false},
      {320, 180, 321, 180, false}, {64, 64, 16, 16, true},      {4096, 64, 8192, 16, true},
  };
  for (const Case& k : cases) {
    Converter cv;
    EXPECT_EQ(gpu_frame_converter_open(&cv.c, k.iw, k.ih, k.ow, k.oh, false), k.ok) << k.iw << "x" << k.ih;
    EXPECT_EQ(cv.c.last_hr, k.ok ? kHrOk : kHrInvalidArg);
    EXPECT_EQ(cv.c.device != nullptr, k.ok);
  }
  // The converter's device is on the one hardware adapter; no picture yet.
  Converter cv;
  ASSERT_TRUE(gpu_frame_converter_open(&cv.c, kW, kH, kW, kH, false));
  GpuAdapterInfo info;
  gpu_device_adapter(cv.c.device, &info);
  EXPECT_EQ(info.software, 0);
  GpuImageInfo image;
  EXPECT_FALSE(gpu_frame_converter_latest(&cv.c, &image));
  EXPECT_EQ(cv.c.pipelines.motion_capacity, kW * kH * 2);  // halves of output pixels
  // Opening again closes first.
  ASSERT_TRUE(gpu_frame_converter_open(&cv.c, 128, 64, 64, 32, true));
  EXPECT_EQ(cv.c.slots[0].input->desc.format, kFormatP010);
}

// Submits the fixture `name` (NV12, or P010 into a ten-bit converter; with
// `eight_into_ten` NV12 into a ten-bit one) and returns the readback rows.
std::vector<uint8_t> convert_fixture(const std::string& name, bool ten, bool p010, GpuImageInfo* info,
                                     Parameters* used = nullptr) {
  const std::vector<uint8_t> raw = read_file(fixture(name));
  Converter cv;
  EXPECT_TRUE(gpu_frame_converter_open(&cv.c, kW, kH, kW, kH, ten));
  const GpuFrameMeta meta = plain_meta();
  if (p010) {
    std::vector<uint16_t> s(raw.size() / 2);
    std::memcpy(s.data(), raw.data(), raw.size());
    EXPECT_EQ(gpu_frame_converter_submit_p010(&cv.c, s.data(), 2 * kW, s.data() + size_t(kW) * kH, 2 * kW, 0, &meta), 0u);
  } else {
    const Planes p = split_nv12(raw, kW, kH);
    EXPECT_EQ(gpu_frame_converter_submit(&cv.c, p.y.data(), kW, p.u.data(), p.v.data(), kW / 2, 0, &meta), 0u);
  }
  EXPECT_TRUE(cv.latest(info));
  if (used != nullptr) {
    ConverterPlan plan;
    gpu_frame_converter_plan(&cv.c, &meta, &plan);
    gpu_frame_converter_parameters(&cv.c, plan, used);
  }
  std::vector<uint8_t> rows;
  for (uint32_t y = 0; y < info->height; ++y) {
    rows.insert(rows.end(), info->pixels + uint64_t(y) * info->row_pitch, info->pixels + uint64_t(y) * info->row_pitch + 4ull * kW);
  }
  info->pixels = nullptr;  // the converter is closed
  return rows;
}

// At most 2 codes on 99.9 % of the pixels and 4 anywhere, as the conversion tests ask.
void expect_close(const std::vector<uint8_t>& got, const std::vector<uint8_t>& ref, const char* what) {
  ASSERT_EQ(got.size(), ref.size()) << what;
  uint32_t worst = 0, above2 = 0;
  rgb_difference(got, ref, &worst, &above2);
  EXPECT_LE(worst, 4u) << what;
  EXPECT_LE(above2, kW * kH / 1000) << what;
}

TEST(GpuFrameConverter, ReadbacksMatchFfmpeg) {
  if (read_file(fixture("host_gray.nv12")).empty()) GTEST_SKIP() << "no render fixtures";
  // Grey pictures against swscale: chroma 128, so its siting cannot differ.
  GpuImageInfo info;
  expect_close(convert_fixture("host_gray.nv12", false, false, &info), read_file(fixture("host_gray_nv12.rgba")), "nv12");
  EXPECT_EQ(info.width, kW);
  EXPECT_EQ(info.right - info.left, kW);
  EXPECT_EQ(info.reconstruction, 0u);
  EXPECT_EQ(info.ten_bit, 0);
  expect_close(convert_fixture("host_gray.p010", true, true, &info), read_file(fixture("host_gray_p010.rgba")), "p010");
  EXPECT_EQ(info.ten_bit, 1);
  expect_close(convert_fixture("host_gray.nv12", true, false, &info), read_file(fixture("host_gray_nv12.rgba")),
               "8-bit planes into a ten-bit converter");
  // Colour pictures: the same bits as the conversion pipelines give for the
  // converter's constants (those pipelines are held to swscale by the
  // conversion tests, with swscale's chroma siting).
  for (const bool ten : {false, true}) {
    Parameters p;
    const std::vector<uint8_t> got = convert_fixture(ten ? "host_testsrc2.p010" : "host_testsrc2.nv12", ten, ten, &info, &p);
    const std::vector<uint8_t> raw = read_file(fixture(ten ? "host_testsrc2.p010" : "host_testsrc2.nv12"));
    ConversionRig rig(kW, kH, ten ? kFormatP010 : kFormatNv12, kFormatR8G8B8A8Unorm, cpu_simd_level());
    rig.upload(raw);
    rig.convert(p);
    EXPECT_TRUE(got == rig.pixels()) << (ten ? "p010" : "nv12");
  }
}

TEST(GpuFrameConverter, RegionFitAndReconstruction) {
  Converter cv;
  ASSERT_TRUE(gpu_frame_converter_open(&cv.c, 1280, 720, 1280, 720, false));
  GpuPictureControls k{0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 1.0f, 2};
  gpu_frame_converter_set_picture_controls(&cv.c, &k);
  struct Case {
    float zoom, cx, cy, roll;
    int32_t o0, o1, o2, o3;
    uint8_t letterbox;
    uint32_t left, top, right, bottom;
    float roll_used;
    uint8_t transformed;
    uint32_t reconstruction;
  };
  const float nan = std::nanf("");
  const Case cases[] = {
      {2, 0.5f, 0.5f, 0, 1, 0, 0, 1, 0, 320, 180, 960, 540, 0, 0, 2},        // centred: enlarged, neural
      {2, 0.95f, 0.05f, 0, 1, 0, 0, 1, 0, 640, 0, 1280, 360, 0, 1, 1},       // clamped: the centre is missed
      {nan, 0.5f, 0.5f, 0, 1, 0, 0, 1, 0, 0, 0, 1280, 720, 0, 0, 1},         // NaN zoom is 1: not enlarged
      {0.5f, 0.5f, 0.5f, 0, 1, 0, 0, 1, 0, 0, 0, 1280, 720, 0, 0, 1},        // below 1 is 1
      {2, 0.5f, 0.5f, 0.8f, 1, 0, 0, 1, 0, 320, 180, 960, 540, 0.5f, 1, 1},  // roll limited to 0.5
      {2, 0.5f, 0.5f, nan, 1, 0, 0, 1, 0, 320, 180, 960, 540, 0, 0, 2},      // NaN roll is 0
      {2, 0.5f, 0.5f, 0, 0, 1, -1, 0, 0, 540, 180, 742, 540, 0, 1, 1},       // turned: trimmed to 9:16
      {2, 0.5f, 0.5f, 0, 2, 0, 0, 1, 0, 320, 180, 960, 540, 0, 0, 2},        // not a quarter turn: identity
      {2, 0.5f, 0.5f, 0, 0, 1, 1, 0, 1, 320, 180, 960, 540, 0, 1, 1},        // turned and letterboxed
      {64, 0.5f, 0.5f, 0, 1, 0, 0, 1, 0, 630, 352, 650, 368, 0, 0, 2},       // at least 16 a side
  };
  for (const Case& t : cases) {
    GpuFrameMeta m = plain_meta();
    m.zoom = t.zoom, m.centre_x = t.cx, m.centre_y = t.cy, m.roll = t.roll, m.letterbox = t.letterbox;
    m.orientation[0] = t.o0, m.orientation[1] = t.o1, m.orientation[2] = t.o2, m.orientation[3] = t.o3;
    ConverterPlan plan;
    gpu_frame_converter_plan(&cv.c, &m, &plan);
    SCOPED_TRACE(testing::Message() << "zoom " << t.zoom << " centre " << t.cx << "," << t.cy << " roll " << t.roll
                                    << " o " << t.o0 << t.o1 << t.o2 << t.o3);
    EXPECT_EQ(plan.left, t.left);
    EXPECT_EQ(plan.top, t.top);
    EXPECT_EQ(plan.right, t.right);
    EXPECT_EQ(plan.bottom, t.bottom);
    EXPECT_EQ(plan.roll, t.roll_used);
    EXPECT_EQ(plan.transformed, t.transformed);
    EXPECT_EQ(plan.reconstruction, t.reconstruction);
  }
  // The view maps the output centre to the asked centre (the region's,
  // 641, missed by one pixel), and for a turn the output's x axis runs
  // along the region's y.
  GpuFrameMeta m = plain_meta();
  m.zoom = 2, m.orientation[0] = 0, m.orientation[1] = 1, m.orientation[2] = -1, m.orientation[3] = 0;
  ConverterPlan plan;
  gpu_frame_converter_plan(&cv.c, &m, &plan);
  const double* v = plan.view;
  EXPECT_NEAR(v[0] * 640 + v[1] * 360 + v[4], 100.0, 1e-9);
  EXPECT_NEAR(v[2] * 640 + v[3] * 360 + v[5], 180.0, 1e-9);
  EXPECT_NEAR(v[0], 0.0, 1e-12);
  EXPECT_NEAR(std::fabs(v[2]), 360.0 / 1280.0, 1e-12);
  // Letterboxed: the whole turned region inside the output, bars left and right.
  m.letterbox = 1;
  gpu_frame_converter_plan(&cv.c, &m, &plan);
  EXPECT_EQ(plan.letterbox, 1);
  EXPECT_EQ(plan.box_top, 0u);
  EXPECT_EQ(plan.box_bottom, 720u);
  EXPECT_EQ(plan.box_left, 438u);  // 640 - 360 * 360 / 640 / 2 rounded
  EXPECT_EQ(plan.box_right, 843u);
}

TEST(GpuFrameConverter, ControlsAreClamped) {
  Converter cv;
  struct Case {
    GpuPictureControls in, out;
  };
  const float nan = std::nanf("");
  const Case cases[] = {
      {{3, 1, 1, 1, 0, 1, 0}, {0.5f, 1, 1, 1, 0, 1, 0}},
      {{-3, 5, -1, 9, 2, 20, 7}, {-0.5f, 2, 0, 2.5f, 1, 8, 2}},
      {{nan, nan, nan, nan, nan, nan, 1}, {0, 1, 1, 1, 0, 1, 1}},
      {{0, 0.5f, 1.5f, 0.1f, -1, 0.5f, 2}, {0, 0.5f, 1.5f, 0.5f, 0, 1, 2}},
  };
  for (const Case& k : cases) {
    gpu_frame_converter_set_picture_controls(&cv.c, &k.in);
    EXPECT_EQ(std::memcmp(&cv.c.controls, &k.out, sizeof k.out), 0) << k.in.brightness << " " << k.in.gamma;
  }
  // Raising the micro gain above 1 restarts the history; changing it above 1 does not.
  cv.c.micro_restart = 0;
  GpuPictureControls k{0, 1, 1, 1, 0, 2, 0};
  gpu_frame_converter_set_picture_controls(&cv.c, &k);
  EXPECT_EQ(cv.c.micro_restart, 1);
  cv.c.micro_restart = 0;
  k.micro_gain = 3;
  gpu_frame_converter_set_picture_controls(&cv.c, &k);
  EXPECT_EQ(cv.c.micro_restart, 0);
}

TEST(GpuFrameConverter, SlotsStridesMotionTimingAndRemoval) {
  Converter cv;
  ASSERT_TRUE(gpu_frame_converter_open(&cv.c, 64, 64, 128, 128, false));
  std::vector<uint8_t> y(64 * 64, 100), u(32 * 32, 128), v(32 * 32, 128);
  GpuFrameMeta meta = plain_meta();
  auto submit = [&](uint32_t ls = 64, uint32_t cs = 32) {
    return gpu_frame_converter_submit(&cv.c, y.data(), ls, u.data(), v.data(), cs, 0, &meta);
  };
  // Strides below a row are refused; missing planes too.
  EXPECT_EQ(submit(63, 32), 2u);
  EXPECT_EQ(submit(64, 31), 2u);
  EXPECT_EQ(gpu_frame_converter_submit(&cv.c, y.data(), 64, nullptr, v.data(), 32, 0, &meta), 2u);
  EXPECT_EQ(gpu_frame_converter_submit_p010(&cv.c, reinterpret_cast<const uint16_t*>(y.data()), 128,
                                            reinterpret_cast<const uint16_t*>(u.data()), 128, 0, &meta), 2u);  // 8-bit converter
  EXPECT_EQ(cv.c.pictures_submitted, 0u);
  // Three in flight, the fourth is dropped and counted.
  gpu_queue_hold(cv.c.queue, true);
  EXPECT_EQ(submit(), 0u);
  EXPECT_EQ(submit(), 0u);
  EXPECT_EQ(submit(), 0u);
  EXPECT_EQ(submit(), 1u);
  EXPECT_EQ(cv.c.busy_drops, 1u);
  gpu_queue_hold(cv.c.queue, false);
  GpuImageInfo info;
  ASSERT_TRUE(cv.latest(&info));
  EXPECT_EQ(cv.c.conversions_completed, 3u);
  EXPECT_GE(info.gpu_ms, 0.0);
  EXPECT_EQ(info.sequence, 3u);
  // Micro-motion: a restart, then an unchanged view (small warp), then a moved one (large warp).
  GpuPictureControls k{0, 1, 1, 1, 0, 2, 0};
  gpu_frame_converter_set_picture_controls(&cv.c, &k);
  std::vector<uint32_t> seen;
  for (int i = 0; i < 3; ++i) {
    meta.zoom = i == 2 ? 2.0f : 1.0f;
    ASSERT_EQ(submit(), 0u);
    ASSERT_TRUE(cv.latest(&info));
    seen.push_back(info.picture_flags);
  }
  EXPECT_EQ(seen[0], 14u);
  EXPECT_EQ(seen[1], 10u);
  EXPECT_EQ(seen[2], 26u);
  EXPECT_EQ(cv.c.history_restarts, 1u);
  EXPECT_EQ(cv.c.small_warp_pictures, 1u);
  EXPECT_EQ(cv.c.large_warp_pictures, 1u);
  // Without timestamps the GPU time stays -1 and conversions still complete.
  gpu_device_set_timestamps_off(cv.c.device, true);
  ASSERT_EQ(submit(), 0u);
  ASSERT_TRUE(cv.latest(&info));
  EXPECT_EQ(info.gpu_ms, -1.0);
  // A removed device is seen by the poll; later pictures are refused.
  gpu_device_inject_removal(cv.c.device, kHrDeviceRemoved);
  gpu_frame_converter_poll(&cv.c);
  EXPECT_EQ(cv.c.last_hr, kHrDeviceRemoved);
  EXPECT_EQ(submit(), 2u);
}

TEST(GpuFrameConverter, NeuralEnlargement) {
  const std::vector<uint8_t> nv12 = read_file(fixture("host_testsrc2.nv12"));
  if (nv12.empty()) GTEST_SKIP() << "no render fixtures";
  const Planes p = split_nv12(nv12, kW, kH);
  const GpuFrameMeta meta = plain_meta();
  std::vector<uint8_t> pictures[2];
  for (uint32_t mode : {0u, 2u}) {
    Converter cv;
    ASSERT_TRUE(gpu_frame_converter_open(&cv.c, kW, kH, 2 * kW, 2 * kH, false));
    GpuPictureControls k{0, 1, 1, 1, 0, 1, mode};
    gpu_frame_converter_set_picture_controls(&cv.c, &k);
    ASSERT_EQ(gpu_frame_converter_submit(&cv.c, p.y.data(), kW, p.u.data(), p.v.data(), kW / 2, 0, &meta), 0u);
    GpuImageInfo info;
    ASSERT_TRUE(cv.latest(&info));
    EXPECT_EQ(info.reconstruction, mode);
    for (uint32_t y = 0; y < info.height; ++y) {
      pictures[mode / 2].insert(pictures[mode / 2].end(), info.pixels + uint64_t(y) * info.row_pitch,
                                info.pixels + uint64_t(y) * info.row_pitch + 4ull * info.width);
    }
    uint32_t reused = 0, computed = 0;
    neural_upscaler_tile_stats(&cv.c.upscaler, &reused, &computed);
    EXPECT_EQ(computed, mode == 2 ? 20u * 12u : 0u);
  }
  uint64_t differ = 0, sum = 0;
  for (size_t i = 0; i < pictures[0].size(); ++i) {
    const int d = std::abs(int(pictures[0][i]) - int(pictures[1][i]));
    differ += d != 0, sum += uint64_t(d);
  }
  EXPECT_GT(differ, 1000u);
  EXPECT_LT(double(sum) / double(pictures[0].size()), 4.0);
}

}  // namespace
