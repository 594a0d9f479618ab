// Composition onto the headless target and the output ring: decoded
// fixtures against ffmpeg's own decode and conversion, letterboxing, the
// black first frames, a present refused while the target holds, a resize
// waiting for a pending present, no timestamps, and a host that never
// releases its textures.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/render/view_transform.h"
#include "tests/presenter/presenter_rig.h"

namespace {

using namespace velio_test;

constexpr uint32_t kW = 320, kH = 180;

// Every presented picture of `file` equals ffmpeg's RGBA of it within the
// conversion tolerance: 2 codes on 99.9 % of pixels, 4 anywhere.
void expect_one_to_one(const char* file) {
  PresenterRig rig;
  ASSERT_TRUE(rig.open(kW, kH, kW, kH));
  presenter_set_generation(rig.view.get(), 1, 0, kPresenterTimeNone, false, 0);
  // The reference is the edge-directed level's: the governor, fed by the
  // stand-in's GPU times, must not step away from it.
  quality_set_mode(&rig.view->conversion.governor, kQualityEdge, clock_now_100ns());
  std::vector<uint8_t> reference = read_bytes(presenter_fixture(std::string(file) + ".rgba"));
  ASSERT_EQ(reference.size() % (kW * kH * 4), 0u);
  uint64_t shows = 0;
  PlayThrough play(&rig);
  play.on_shown = [&](int64_t) {
    std::vector<uint8_t> frame;
    ASSERT_TRUE(rig.shown_frame(++shows, &frame));
    ASSERT_LE(shows * kW * kH * 4, reference.size());
    Difference d = rgb_difference(frame.data(), reference.data() + (shows - 1) * kW * kH * 4, kW * kH, 2);
    EXPECT_LE(d.largest, 4) << file << " picture " << shows;
    EXPECT_GE(d.within, 0.999) << file << " picture " << shows;
  };
  ASSERT_EQ(play.run(presenter_fixture(std::string(file) + ".mp4")), 0) << play.last_error;
  EXPECT_EQ(shows, reference.size() / (kW * kH * 4));
  EXPECT_EQ(rig.view->presented_count, shows);
  // At its own size the picture is copied, never drawn.
  EXPECT_EQ(rig.view->blits_changed_fit, 0u);
  EXPECT_EQ(rig.view->displayed_rect[2], kW);
  EXPECT_EQ(rig.view->displayed_rect[3], kH);
  EXPECT_GT(rig.view->timing_count + rig.view->presented_count, 0u);
}

TEST(PresenterCompose, DecodedPicturesAtTheirSizeAreCopiesOfFfmpegsConversion) {
  expect_one_to_one("h264");
  expect_one_to_one("hevc10");
}

TEST(PresenterCompose, AWidePictureInASquareTargetIsLetterboxed) {
  PresenterRig rig;
  ASSERT_TRUE(rig.open(1000, 1000, 1920, 1080));
  presenter_set_generation(rig.view.get(), 1, 0, kPresenterTimeNone, false, 0);
  quality_set_mode(&rig.view->conversion.governor, kQualityEdge, clock_now_100ns());
  std::vector<uint8_t> reference = read_bytes(presenter_fixture("gradient_1000x563.rgba"));
  const size_t picture = size_t(1000) * 563 * 4;
  ASSERT_EQ(reference.size(), 3 * picture);
  uint64_t shows = 0;
  PlayThrough play(&rig);
  play.on_shown = [&](int64_t) {
    const uint32_t* d = rig.view->displayed_rect;
    EXPECT_EQ(d[0], 0u);
    EXPECT_EQ(d[1], 218u);
    EXPECT_EQ(d[2], 1000u);
    EXPECT_EQ(d[3], 563u);
    std::vector<uint8_t> frame;
    ASSERT_TRUE(rig.shown_frame(++shows, &frame));
    size_t black_bad = 0;
    for (uint32_t y = 0; y < 1000; ++y) {
      if (y >= 218 && y < 218 + 563) continue;
      for (uint32_t x = 0; x < 1000; ++x) {
        const uint8_t* p = &frame[(size_t(y) * 1000 + x) * 4];
        black_bad += (p[0] | p[1] | p[2]) != 0 || p[3] != 255 ? 1 : 0;
      }
    }
    EXPECT_EQ(black_bad, 0u);
    Difference diff = rgb_difference(frame.data() + size_t(218) * 1000 * 4, reference.data() + (shows - 1) * picture,
                                     size_t(1000) * 563, 3);
    EXPECT_LE(diff.largest, 3) << "picture " << shows << " within 3: " << diff.within;
  };
  ASSERT_EQ(play.run(presenter_fixture("gradient_1080p.mp4")), 0) << play.last_error;
  EXPECT_EQ(shows, 3u);
}

bool all_black(const std::vector<uint8_t>& frame) {
  for (size_t i = 0; i < frame.size(); i += 4) {
    if ((frame[i] | frame[i + 1] | frame[i + 2]) != 0 || frame[i + 3] != 255) return false;
  }
  return !frame.empty();
}

TEST(PresenterCompose, TheFirstPresentAndAnEarlyOverlayRedrawAreBlack) {
  PresenterRig rig;
  ASSERT_TRUE(rig.open(64, 48, 64, 48));
  ASSERT_TRUE(presenter_first_present(rig.view.get()));
  std::vector<uint8_t> frame;
  ASSERT_TRUE(rig.shown_frame(1, &frame));
  EXPECT_TRUE(all_black(frame));
  EXPECT_EQ(present_now(rig.view.get(), kNoSlot), 0);
  ASSERT_TRUE(rig.shown_frame(2, &frame));
  EXPECT_TRUE(all_black(frame));
  EXPECT_EQ(rig.view->picture_shown, 0);
  EXPECT_EQ(rig.view->presented_count, 0u);
  // Pinning needs a shown picture.
  EXPECT_FALSE(presenter_keep_frame_copy(rig.view.get(), 0));
}

// A picture is shown through the view as it is at its present, not as it
// was when it was converted: a zoom made meanwhile crops it, a point
// followed (mode 1) moves the region along its path (at most 64 picture
// intervals on), while a picture converted in a pick mode, or turned, is
// shown as it was made.
TEST(PresenterCompose, TheShownRegionIsTheViewsAtThePresent) {
  struct Case {
    const char* name;
    float zoom, centre_x, centre_y;
    uint32_t pick_mode;
    uint8_t picked;
    uint32_t turns;
    int64_t pts;
    uint32_t region[4];
  };
  // The path: x = 100, 101, 102 px at 0, 40 and 80 ms, one px a picture.
  const Case cases[] = {
      {"as converted", 1.0f, 0.5f, 0.5f, 0, 0, 0, 0, {0, 0, 256, 192}},
      {"zoomed since", 2.0f, 0.25f, 0.25f, 0, 0, 0, 0, {0, 0, 128, 96}},
      {"converted picking", 2.0f, 0.25f, 0.25f, 2, 1, 0, 0, {0, 0, 256, 192}},
      {"turned", 2.0f, 0.25f, 0.25f, 0, 0, 1, 0, {0, 0, 256, 192}},
      {"followed two pictures on", 4.0f, 0.5f, 0.5f, 1, 0, 0, 1600000, {72, 72, 136, 120}},
      {"followed 100 pictures on", 4.0f, 0.5f, 0.5f, 1, 0, 0, 800000 + 100 * 400000, {134, 72, 198, 120}},
  };
  for (const Case& c : cases) {
    PresenterRig rig;
    ASSERT_TRUE(rig.open(256, 192, 256, 192));
    PlayerView* v = rig.view.get();
    v->conversion.zoom = c.zoom;
    v->conversion.centre_x = c.centre_x;
    v->conversion.centre_y = c.centre_y;
    v->conversion.orientation.quarter_turns = c.turns;
    v->pick.mode = c.pick_mode;
    for (int64_t i = 0; i < 3; ++i) {
      perception::point_history_push(&v->tracking.history, i * 400000, 100.0 + double(i), 96.0);
    }
    v->tracking.pts = 800000;
    v->tracking.duration = 400000;
    rig.fill(0, c.pts, 400000);
    v->slots[0].picked = c.picked;
    ASSERT_EQ(present_when_ready(v, 0), 0) << c.name;
    const uint32_t* r = v->slots[0].present_region;
    EXPECT_EQ((std::vector<uint32_t>{r[0], r[1], r[2], r[3]}),
              (std::vector<uint32_t>{c.region[0], c.region[1], c.region[2], c.region[3]}))
        << c.name;
    const bool cropped = c.region[2] - c.region[0] != 256;
    EXPECT_EQ(v->blits_cropped, cropped ? 1u : 0u) << c.name;
  }
}

// The overlay-only redraw of the last shown picture cuts the view's region
// from it too.
TEST(PresenterCompose, AnOverlayRedrawShowsTheLastPictureThroughTheView) {
  PresenterRig rig;
  ASSERT_TRUE(rig.open(256, 192, 256, 192));
  PlayerView* v = rig.view.get();
  rig.fill(0, 0, 400000);
  ASSERT_EQ(present_when_ready(v, 0), 0);
  EXPECT_EQ(v->blits_cropped, 0u);
  v->conversion.zoom = 2.0f;
  v->conversion.centre_x = 0.75f;
  v->conversion.centre_y = 0.75f;
  ASSERT_EQ(present_when_ready(v, kNoSlot), 0);
  EXPECT_EQ(v->blits_cropped, 1u);
  // The view as the picture was made: a plain copy again.
  v->conversion.zoom = 1.0f;
  v->conversion.centre_x = v->conversion.centre_y = 0.5f;
  ASSERT_EQ(present_when_ready(v, kNoSlot), 0);
  EXPECT_EQ(v->blits_cropped, 1u);
}

// A wait on the flush's event that fails keeps the system's own code.
TEST(PresenterCompose, AFlushWhoseWaitFailsKeepsTheSystemsCode) {
  PresenterRig rig;
  ASSERT_TRUE(rig.open(64, 48, 64, 48));
  PlayerView* v = rig.view.get();
  gpu_queue_hold(v->core.queue, true);
  const int fd = v->core.fence_event.fd;
  v->core.fence_event.fd = 1 << 20;  // no descriptor is open at this number
  EXPECT_FALSE(presenter_gpu_flush(v));
  v->core.fence_event.fd = fd;
  gpu_queue_hold(v->core.queue, false);
  EXPECT_EQ(uint32_t(v->last_hresult), hresult_from_win32(kErrorInvalidHandle));
  EXPECT_TRUE(presenter_gpu_flush(v));
}

TEST(PresenterCompose, AHeldTargetIsRetriedWithoutComposingAndAResizeWaitsForIt) {
  PresenterRig rig;
  ASSERT_TRUE(rig.open(64, 48, 64, 48));
  PlayerView* v = rig.view.get();
  rig.fill(0, 0, 100);
  headless_target_hold(rig.target, true);
  uint64_t lists = v->core.queue->executed_lists.load();
  EXPECT_EQ(presenter_present_slot(v, 0, 1), 1);
  EXPECT_EQ(v->present_pending, 1);
  EXPECT_NE(v->present_flags & kPresentStillDrawing, 0);
  // A resize asked for meanwhile waits; the pass only retries the present.
  v->pending_width = 80;
  v->pending_height = 60;
  v->resize_pending = 1;
  audio::AudioClock* none = nullptr;
  EXPECT_EQ(presenter_pass(v, none, 10, PresenterPassFlags{0, 0}), 1);
  EXPECT_EQ(v->target_width, 64u);
  ASSERT_TRUE(rig.idle());
  uint64_t composed = v->core.queue->executed_lists.load();
  EXPECT_LE(composed, lists + 1);  // the picture's list was submitted once; the retry composes nothing
  headless_target_hold(rig.target, false);
  int32_t done = 1;
  int64_t now = 20;
  for (const auto end = wait_end(); before(end) && done == 1; ++now) {
    done = presenter_pass(v, none, now, PresenterPassFlags{0, 0});
    if (v->present_pending != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(done, 0);
  EXPECT_EQ(v->present_pending, 0);
  EXPECT_EQ(v->presented_count, 1u);
  EXPECT_EQ(v->core.queue->executed_lists.load(), composed);
  // With nothing pending the next pass applies the resize.
  int32_t resized = 1;
  for (const auto end = wait_end(); before(end) && v->resize_pending != 0; ++now) {
    now = std::max<int64_t>(now, 5000);
    resized = presenter_pass(v, none, now, PresenterPassFlags{0, 0});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_NE(resized, 3);
  EXPECT_EQ(v->resize_pending, 0);
  EXPECT_EQ(v->target_width, 80u);
  EXPECT_EQ(v->target_height, 60u);
  EXPECT_EQ(v->resize_count, 1u);
}

TEST(PresenterCompose, WithoutTimestampsConversionsRunWithoutGpuTimes) {
  PresenterRig rig;
  PlayerView* v = rig.view.get();
  v->target_width = v->alloc_width = kW;
  v->target_height = v->alloc_height = kH;
  v->decoder_surface_count = 20;
  ASSERT_EQ(headless_target_create(kW, kH, &rig.target), kHrOk);
  v->present_target = rig.target;
  ASSERT_TRUE(presenter_create_device(v));
  gpu_device_set_timestamps_off(v->core.device, true);
  ASSERT_TRUE(presenter_init_renderer(v));
  EXPECT_EQ(v->timestamp_heap, nullptr);
  presenter_set_generation(v, 1, 0, kPresenterTimeNone, false, 0);
  PlayThrough play(&rig);
  ASSERT_EQ(play.run(presenter_fixture("h264.mp4")), 0) << play.last_error;
  EXPECT_EQ(v->presented_count, 12u);
  for (const PresentSlot& s : v->slots) EXPECT_EQ(s.timestamps_recorded, 0);
  for (uint32_t i = 0; i < v->conversion_log_count; ++i) EXPECT_EQ(v->conversion_log[i].gpu_time, -1);
}

TEST(PresenterCompose, OffscreenAHostThatNeverSignalsGetsFlagTwoAndTheFlushEnds) {
  for (uint8_t format : {uint8_t(0), uint8_t(1), uint8_t(2)}) {
    PresenterRig rig;
    ASSERT_TRUE(rig.open(64, 48, 64, 48, true, format));
    PlayerView* v = rig.view.get();
    EXPECT_EQ(v->output_ring.textures[0]->desc.format, presenter_output_dxgi_format(format));
    // The host takes each picture and gives it back with a value its fence never reaches.
    for (uint32_t s = 0; s < 3; ++s) {
      rig.fill(s, 100 * s, 100);
      ASSERT_EQ(present_now(v, s), 0) << int(format);
      OutputRingFrame frame;
      ASSERT_TRUE(output_ring_acquire(&v->output_ring, &frame));
      ASSERT_TRUE(output_ring_release(&v->output_ring, frame.index, 1000));
    }
    rig.fill(3, 300, 100);
    EXPECT_EQ(presenter_present_slot(v, 3, 4), 1);
    EXPECT_NE(v->present_flags & kPresentNoBuffer, 0);
    EXPECT_EQ(v->present_pending, 0);
    EXPECT_TRUE(presenter_gpu_flush(v));
    // Once the host's fence passes, the present goes through.
    ASSERT_EQ(gpu_fence_signal(v->output_ring.consumer_fence, 1000), kHrOk);
    EXPECT_EQ(present_now(v, 3), 0);
    EXPECT_EQ(v->presented_count, 4u);
  }
}

// The bright-spot test mode: each present copies the displayed picture into
// the analysis readback, the pacing pass analyses it once the fence passes,
// and the track grows by one record per presented picture.
TEST(PresenterCompose, BrightSpotCopiesOfPresentsGrowTheTrack) {
  PresenterRig rig;
  ASSERT_TRUE(rig.open(kW, kH, kW, kH));
  presenter_set_generation(rig.view.get(), 1, 0, kPresenterTimeNone, false, 0);
  rig.view->analysis.bright_spot_mode = 1;
  const AnalysisReadback& a = rig.view->analysis;
  uint32_t shows = 0, analysed = 0;
  PlayThrough play(&rig);
  // What the pacing pass does between presents: the pending copy is read
  // back once its fence passes.
  play.on_shown = [&](int64_t) {
    ++shows;
    EXPECT_EQ(a.pending, 1);
    for (const auto end = wait_end(); before(end) && a.pending != 0;) {
      ASSERT_NE(presenter_analysis_readback(rig.view.get()), 3);
      if (a.pending != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    analysed += a.pending == 0 ? 1 : 0;
  };
  ASSERT_EQ(play.run(presenter_fixture("h264.mp4")), 0) << play.last_error;
  EXPECT_EQ(analysed, shows);
  ASSERT_GT(a.track_count, 1u);
  EXPECT_LE(a.track_count, rig.view->presented_count);
  for (uint32_t i = 1; i < a.track_count; ++i) EXPECT_GT(a.track[i].sequence, a.track[i - 1].sequence);
  for (uint32_t i = 0; i < a.track_count; ++i) {
    EXPECT_GT(a.track[i].count, 0);
    EXPECT_LT(a.track[i].x, float(kW));
    EXPECT_LT(a.track[i].y, float(kH));
  }
  EXPECT_EQ(a.copies_analysed, 0u);
}

}  // namespace
