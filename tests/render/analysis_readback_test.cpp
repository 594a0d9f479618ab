// Picture analysis readback: the bright-spot track, the half hashes and the
// cell means (against numpy) on pixels, then the two-phase state machine on
// the CPU device: a copy started without waiting, analysed once the fence
// passes, sources that are not complete yet, and a removed device.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/gpu/gpu_commands.h"
#include "engine/platform/status.h"
#include "engine/render/analysis_readback.h"
#include "engine/render/gpu_resources.h"
#include "engine/render/player_view.h"
#include "tests/core/test_support.h"
#include "tests/render/plane_upload.h"

namespace {

using namespace media;
using namespace media::platform;
using namespace media::render;

std::unique_ptr<AnalysisReadback> readback() {
  auto a = std::make_unique<AnalysisReadback>();
  analysis_readback_construct(a.get());
  return a;
}

std::vector<uint8_t> filled(uint32_t w, uint32_t h, uint8_t value) {
  return std::vector<uint8_t>(size_t(w) * h * 4, value);
}

TEST(AnalysisReadback, BrightSpotTrack) {
  auto a = readback();
  a->bright_spot_mode = 1;
  std::vector<uint8_t> white = filled(64, 64, 255);
  analysis_run_pixels(a.get(), white.data(), 256, 64, 64, kAnalysisBrightSpot, 1);
  ASSERT_EQ(a->track_count, 1u);
  EXPECT_FLOAT_EQ(a->track[0].x, 31.0f);
  EXPECT_FLOAT_EQ(a->track[0].y, 31.0f);
  EXPECT_EQ(a->track[0].count, 1024);
  EXPECT_EQ(a->track[0].sequence, 1u);
  // The same picture again adds nothing; a dark one adds nothing.
  analysis_run_pixels(a.get(), white.data(), 256, 64, 64, kAnalysisBrightSpot, 1);
  std::vector<uint8_t> dark = filled(64, 64, 230);  // not above 230
  analysis_run_pixels(a.get(), dark.data(), 256, 64, 64, kAnalysisBrightSpot, 2);
  EXPECT_EQ(a->track_count, 1u);
  // One bright pixel at an odd place is not sampled; at (10, 20) it is.
  std::vector<uint8_t> spot = filled(16, 32, 0);
  spot[(21 * 16 + 11) * 4 + 1] = 255;
  spot[(20 * 16 + 10) * 4 + 1] = 255;
  analysis_run_pixels(a.get(), spot.data(), 64, 16, 32, kAnalysisBrightSpot, 3);
  ASSERT_EQ(a->track_count, 2u);
  EXPECT_FLOAT_EQ(a->track[1].x, 10.0f);
  EXPECT_FLOAT_EQ(a->track[1].y, 20.0f);
  EXPECT_EQ(a->track[1].count, 1);
  // The 257th record is not stored.
  for (uint32_t s = 4; s < 4 + 300; ++s)
    analysis_run_pixels(a.get(), white.data(), 256, 64, 64, kAnalysisBrightSpot, s);
  EXPECT_EQ(a->track_count, kBrightSpotRecords);
  EXPECT_EQ(a->track[255].sequence, 4u + 253u);
  EXPECT_EQ(a->copies_analysed, 0u);  // bright-spot copies fill no record
}

TEST(AnalysisReadback, HalfHashesSkipTheMiddlePair) {
  struct Case {
    uint32_t w;
    bool equal;    // the halves mirror each other's pixels
    bool at_start; // both hashes stay at their start value
  } cases[] = {{1, true, true}, {2, true, true}, {4, false, false}, {10, false, false}};
  for (const Case& c : cases) {
    auto a = readback();
    // Left half and right half equal column for column; the middle pair differs.
    std::vector<uint8_t> p(size_t(c.w) * 3 * 4);
    const uint32_t half = c.w / 2;
    for (uint32_t y = 0; y < 3; ++y) {
      for (uint32_t x = 0; x < c.w; ++x) {
        uint8_t* px = &p[(y * c.w + x) * 4];
        const bool middle = x + 1 == half || x == half;
        const uint32_t column = x < half ? x : x - half;  // the same column of each half
        for (int k = 0; k < 4; ++k) px[k] = middle ? uint8_t(200 + k) : uint8_t(column * 16 + y * 3 + k);
      }
    }
    analysis_run_pixels(a.get(), p.data(), uint64_t(c.w) * 4, c.w, 3, kAnalysisLevelGrid, 0);
    const PictureAnalysis* r = analysis_latest(a.get());
    ASSERT_NE(r, nullptr);
    if (c.at_start) {
      EXPECT_EQ(r->left_hash, kAnalysisHashBasis) << c.w;
      EXPECT_EQ(r->right_hash, kAnalysisHashBasis) << c.w;
      continue;
    }
    // The halves hold different columns (left 0.., right 2..), so compare a
    // picture whose right half repeats the left half's kept columns.
    std::vector<uint8_t> q = p;
    const uint32_t kept = half - 1;
    for (uint32_t y = 0; y < 3; ++y) {
      for (uint32_t i = 0; i < kept && half + 1 + i < c.w; ++i) {
        std::memcpy(&q[(y * c.w + half + 1 + i) * 4], &p[(y * c.w + i) * 4], 4);
      }
    }
    analysis_run_pixels(a.get(), q.data(), uint64_t(c.w) * 4, c.w, 3, kAnalysisLevelGrid, 0);
    r = analysis_latest(a.get());
    EXPECT_EQ(r->left_hash, r->right_hash) << c.w;
    EXPECT_NE(r->left_hash, kAnalysisHashBasis) << c.w;
    // The middle pair never counts.
    const uint64_t left = r->left_hash, right = r->right_hash;
    for (uint32_t y = 0; y < 3; ++y) {
      q[(y * c.w + half) * 4] ^= 0x55;
      q[(y * c.w + half - 1) * 4] ^= 0x55;
    }
    analysis_run_pixels(a.get(), q.data(), uint64_t(c.w) * 4, c.w, 3, kAnalysisLevelGrid, 0);
    r = analysis_latest(a.get());
    EXPECT_EQ(r->left_hash, left) << c.w;
    EXPECT_EQ(r->right_hash, right) << c.w;
  }
}

TEST(AnalysisReadback, CellMeansMatchNumpyAndRecordsStopAtTheLast) {
  const uint32_t w = 37, h = 23;
  std::vector<uint8_t> p(size_t(w) * h * 4);
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t((i * 2654435761u) >> 13);
  const std::string raw = ::testing::TempDir() + "/analysis_cells_" + std::to_string(getpid()) + ".rgba";
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(p.data()), std::streamsize(p.size()));
  const std::string script =
      "import sys, numpy as np\n"
      "w, h = 37, 23\n"
      "p = np.fromfile(sys.argv[1], np.uint8).reshape(h, w, 4).astype(np.float64)\n"
      "l = 0.2126 * p[..., 0] + 0.7152 * p[..., 1] + 0.0722 * p[..., 2]\n"
      "ys, xs = np.mgrid[0:h, 0:w]\n"
      "cell = (4 * xs) // w + 4 * ((4 * ys) // h)\n"
      "print(' '.join('%.6f' % l[cell == c].mean() for c in range(16)))\n";
  const std::string py = raw + ".py", out = raw + ".txt";
  std::ofstream(py) << script;
  ASSERT_EQ(std::system((std::string(VELIO_SYSTEM_PYTHON) + " " + py + " " + raw + " > " + out).c_str()), 0);
  std::ifstream in(out);
  auto a = readback();
  for (uint32_t n = 0; n < 9; ++n) analysis_run_pixels(a.get(), p.data(), uint64_t(w) * 4, w, h, kAnalysisCrop, 0);
  EXPECT_EQ(a->copies_analysed, 9u);
  const PictureAnalysis* r = analysis_latest(a.get());
  EXPECT_EQ(r, &a->results[kAnalysisRecords - 1]);
  EXPECT_EQ(r->kind, kAnalysisCrop);
  EXPECT_EQ(r->width, w);
  for (uint32_t c = 0; c < 16; ++c) {
    double expected = 0;
    ASSERT_TRUE(in >> expected);
    EXPECT_NEAR(r->cells[c], expected, 1e-3) << c;
  }
}

// A view with a CPU device, its queue and presentation fence, and the analysis buffers.
struct DeviceView {
  PlayerView* v = nullptr;
  GpuResource* texture = nullptr;
  DeviceView(uint32_t w, uint32_t h) {
    v = static_cast<PlayerView*>(::operator new(sizeof(PlayerView)));
    player_view_init(v, nullptr);
    EXPECT_EQ(gpu_device_create(&v->core.device), kHrOk);
    EXPECT_EQ(gpu_queue_create(v->core.device, kCommandListDirect, &v->core.queue), kHrOk);
    EXPECT_EQ(gpu_fence_create(v->core.device, 0, &v->core.fence), kHrOk);
    EXPECT_EQ(analysis_readback_create(&v->analysis, v->core.device, w, h), kHrOk);
    EXPECT_EQ(gpu_create_texture2d(v->core.device, w, h, kFormatR8G8B8A8Unorm, 0, &texture), kHrOk);
  }
  ~DeviceView() {
    // Let the queue finish before anything it holds goes.
    for (const auto end = test::wait_end(); test::before(end) && gpu_fence_completed(v->core.fence) < v->core.fence_value;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    analysis_readback_release(&v->analysis);
    gpu_release_and_null(texture);
    gpu_release_and_null(v->core.fence);
    gpu_release_and_null(v->core.queue);
    gpu_release_and_null(v->core.device);
    player_view_destroy(v);
    v->~PlayerView();
    ::operator delete(v);
  }
  // Polls the state machine until it analyses (bounded).
  int32_t settle() {
    for (const auto end = test::wait_end(); test::before(end);) {
      int32_t r = presenter_analysis_readback(v);

      if (r != 1) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 1;
  }
};

TEST(AnalysisReadback, StateMachineCopiesThenAnalysesAfterTheFence) {
  const uint32_t w = 40, h = 24;
  DeviceView d(w, h);
  std::vector<uint8_t> p(size_t(w) * h * 4);
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(i * 7 + (i >> 5));
  ASSERT_TRUE(velio_test::upload_planes(d.texture, p.data(), p.size()));
  AnalysisReadback* a = &d.v->analysis;
  // Nothing asked.
  EXPECT_EQ(presenter_analysis_readback(d.v), 1);
  EXPECT_FALSE(analysis_readback_wanted(d.v));
  // A source not complete yet waits.
  a->level_request = 1;
  a->level_ready = 1;
  a->level_source = AnalysisSource{d.texture, w, h, d.v->core.fence_value + 5};
  EXPECT_TRUE(analysis_readback_wanted(d.v));
  EXPECT_EQ(presenter_analysis_readback(d.v), 1);
  a->level_source.fence_value = 0;
  ASSERT_EQ(presenter_analysis_readback(d.v), 0);  // copy started
  EXPECT_EQ(a->pending, 1);
  EXPECT_EQ(a->level_request, 0);
  ASSERT_EQ(d.settle(), 0);  // analysed
  EXPECT_EQ(a->pending, 0);
  ASSERT_EQ(a->copies_analysed, 1u);
  // The same record as the pixels give directly.
  auto direct = readback();
  analysis_run_pixels(direct.get(), p.data(), uint64_t(w) * 4, w, h, kAnalysisLevelGrid, 0);
  EXPECT_EQ(a->results[0].left_hash, direct->results[0].left_hash);
  EXPECT_EQ(a->results[0].right_hash, direct->results[0].right_hash);
  for (int c = 0; c < 16; ++c) EXPECT_FLOAT_EQ(a->results[0].cells[c], direct->results[0].cells[c]);
  // The crop request next, with the level source no longer ready.
  a->level_ready = 0;
  a->crop_request = 1;
  a->crop_ready = 1;
  a->crop_source = AnalysisSource{d.texture, w / 2, h / 2, 0};
  ASSERT_EQ(presenter_analysis_readback(d.v), 0);
  ASSERT_EQ(d.settle(), 0);
  EXPECT_EQ(a->results[1].kind, kAnalysisCrop);
  EXPECT_EQ(a->results[1].width, w / 2);
  // A removed device answers 3.
  gpu_device_inject_removal(d.v->core.device, kHrDeviceRemoved);
  a->crop_request = 1;
  EXPECT_EQ(presenter_analysis_readback(d.v), 3);
}

}  // namespace
