// The raster threads for real: start and its refusals, the edge cases of
// the exchange through a running thread (the 400-character toast, reading
// direction, the caret kept visible, fast typing coalesced), a failed raster
// not retried until its text or box changes, a failed start leaving the
// toast inert, and device recreation keeping the thread and its raster.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/arena.h"
#include "engine/platform/clock/clock.h"
#include "engine/platform/gpu/gpu_device.h"
#include "engine/platform/status.h"
#include "engine/platform/text/text.h"
#include "engine/render/command_palette.h"
#include "engine/render/status_toast.h"
#include "engine/render/text_raster.h"
#include "tests/core/test_support.h"
#include "tests/render/palette_rig.h"

using namespace media::render;
using namespace media::platform;
using media::core::text_view;

namespace {
media::core::TextView tv(const char* s) { return text_view(s, std::strlen(s)); }
}  // namespace

namespace {

constexpr uint64_t kArenaBytes = 4ull << 20;

struct Device {
  GpuDevice* device = nullptr;
  Device() { EXPECT_EQ(gpu_device_create(&device), kHrOk); }
  ~Device() { gpu_release(device); }
};

struct Arena {
  media::core::Arena arena;
  explicit Arena(uint64_t bytes = kArenaBytes) {
    media::core::arena_construct(&arena);
    EXPECT_TRUE(media::core::arena_init(&arena, int64_t(bytes)));
  }
  ~Arena() { media::core::arena_release(&arena); }
};

// A started renderer of one kind, stopped at the end.
struct Running {
  Device gpu;
  Arena arena;
  TextRenderer r;
  uint32_t hr = 0;
  explicit Running(uint8_t kind) {
    text_renderer_init(&r, kind);
    hr = text_renderer_start(&r, gpu.device, &arena.arena);
  }
  ~Running() { text_renderer_stop(&r); }
};

// Calls `update` until no job is in flight (bounded in time).
template <class F>
bool drain(TextRenderer* r, F update) {
  for (const auto end = media::test::wait_end(); media::test::before(end);) {

    update();
    if (r->job_in_flight == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

struct Toast {
  ToastState t;
  Toast() {
    toast_init(&t);
    toast_layout(&t, 1280, 720, 1.0f);
  }
  void show(TextRenderer* r, const std::string& s) {
    toast_set_text(&t, text_view(s.data(), s.size()), 0, 0, clock_now_100ns(), 2.5f);
    status_text_update(r, &t, clock_now_100ns());
  }
  bool settle(TextRenderer* r) {
    return drain(r, [&] { status_text_update(r, &t, clock_now_100ns()); });
  }
};

// An open palette.
struct OpenPalette : velio_test::PaletteOn {
  OpenPalette() { palette_open(&p, 0); }
  void type(const std::u16string& s) {
    for (char16_t u : s) palette_type_char(&p, uint16_t(u), 0);
  }
};

uint32_t ink_pixels(const TextRenderer& r) {
  uint32_t n = 0;
  for (uint32_t y = 0; y < r.latest.height; ++y) {
    for (uint32_t x = 0; x < r.latest.width; ++x) n += r.coverage[uint64_t(y) * r.latest.stride + x] > 128 ? 1 : 0;
  }
  return n;
}

}  // namespace

TEST(TextRasterThread, StartRefusalsLeaveTheOverlayInert) {
  struct Case {
    const char* what;
    uint32_t expected;
    void (*arrange)();
    bool device, frozen, small_arena, twice;
  };
  const Case cases[] = {
      {"no device", kHrInvalidArg, nullptr, false, false, false, false},
      {"frozen arena", kHrInvalidArg, nullptr, true, true, false, false},
      {"already started", kHrInvalidArg, nullptr, true, false, false, true},
      {"arena too small", kHrOutOfMemory, nullptr, true, false, true, false},
      {"thread refused", hresult_from_win32(kErrorNotEnoughMemory), [] { thread_inject_start_failures(1); }, true,
       false, false, false},
      {"factory hook", kHrFail, [] { text_inject_failures(kTextFailFactory, 1); }, true, false, false, false},
      {"target hook", kHrFail, [] { text_inject_failures(kTextFailTarget, 1); }, true, false, false, false},
      {"warm-up layout hook", kHrFail, [] { text_inject_failures(kTextFailLayout, 1); }, true, false, false, false},
  };
  for (const Case& c : cases) {
    Device gpu;
    Arena arena(c.small_arena ? 256 * 1024 : kArenaBytes);
    if (c.frozen) media::core::arena_freeze(&arena.arena);
    TextRenderer r;
    text_renderer_init(&r, kTextRendererStatus);
    if (c.twice) {
      ASSERT_EQ(text_renderer_start(&r, gpu.device, &arena.arena), kHrOk) << c.what;
    }
    if (c.arrange != nullptr) c.arrange();
    EXPECT_EQ(text_renderer_start(&r, c.device ? gpu.device : nullptr, &arena.arena), c.expected) << c.what;
    text_inject_failures(kTextFailLayout, 0);
    if (c.twice) {
      text_renderer_stop(&r);
      continue;
    }
    EXPECT_FALSE(text_renderer_present(&r)) << c.what;
    EXPECT_EQ(r.thread.started, 0) << c.what;
    // The toast stays as it was: no text set, no job.
    Toast toast;
    status_toast_show(&toast.t, &r, tv("Zoom"), 0, 0, 1.0f);
    EXPECT_EQ(toast.t.text_revision, 0u) << c.what;
    EXPECT_EQ(r.jobs_sent, 0u) << c.what;
    text_renderer_stop(&r);  // a second stop is harmless
  }
}

TEST(TextRasterThread, EdgeCasesThroughARunningThread) {
  Running status(kTextRendererStatus), palette(kTextRendererPalette);
  ASSERT_EQ(status.hr, kHrOk);
  ASSERT_EQ(palette.hr, kHrOk);
  EXPECT_TRUE(text_renderer_present(&status.r));

  // A 400-character toast goes out as at most 384 units into a box no larger
  // than 2048 x 384, and comes back with ink.
  Toast toast;
  toast.show(&status.r, std::string(400, 'W'));
  ASSERT_TRUE(toast.settle(&status.r));
  EXPECT_EQ(status.r.latest.status, 0);
  EXPECT_LE(status.r.latest.width, 2048u);
  EXPECT_LE(status.r.latest.height, 384u);
  EXPECT_TRUE(toast.t.shown);
  EXPECT_GT(ink_pixels(status.r), 100u);

  struct Line {
    std::u16string text;
    uint8_t rtl;
    bool shifted;  // longer than the box: drawn shifted left to keep the caret
  };
  const Line lines[] = {
      {u"play the next one", 0, false},
      {u"שלום עולם", 1, false},
      {u"مرحبا بالعالم", 1, false},
      {u"12 שניות", 1, false},   // digits are not strong: the Hebrew decides
      {u"abc שלום", 0, false},
      {std::u16string(80, u'm'), 0, true},
  };
  OpenPalette on;
  for (const Line& l : lines) {
    palette_open(&on.p, 0);  // a new revision: the line starts empty
    on.type(l.text);
    ASSERT_TRUE(drain(&palette.r, [&] { palette_text_update(&palette.r, &on.p); }));
    // The last answer may be for an older revision; the newest is sent next.
    palette_text_update(&palette.r, &on.p);
    ASSERT_TRUE(drain(&palette.r, [&] { palette_text_update(&palette.r, &on.p); }));
    const RasterResult& res = palette.r.latest;
    ASSERT_EQ(res.status, 0);
    EXPECT_EQ(palette.r.ready_key.revision, on.p.revision);
    EXPECT_EQ(res.rtl, l.rtl) << std::string(l.text.begin(), l.text.end());
    const PaletteTextRect box = palette_text_rect(&on.p);
    const float margin = std::max(std::floor(box.font_size / 6.0f), 2.0f);
    EXPECT_LE(res.caret_x, float(box.width) - margin + 1.0f);
    EXPECT_GE(res.caret_x, 0.0f);
    if (l.shifted) {
      EXPECT_LT(res.text_left, 0.0f);
    }
  }
}

TEST(TextRasterThread, FastTypingSendsOneJobAtATimeAndEndsOnTheNewest) {
  Running palette(kTextRendererPalette);
  ASSERT_EQ(palette.hr, kHrOk);
  OpenPalette on;
  const std::u16string typed = u"seek forward thirty seconds שלום";
  uint32_t most_in_flight = 0;
  for (char16_t u : typed) {
    palette_type_char(&on.p, uint16_t(u), 0);
    palette_text_update(&palette.r, &on.p);
    most_in_flight = std::max(most_in_flight, palette.r.jobs_sent - palette.r.results_taken);
  }
  EXPECT_EQ(most_in_flight, 1u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(drain(&palette.r, [&] { palette_text_update(&palette.r, &on.p); }));
    palette_text_update(&palette.r, &on.p);
  }
  EXPECT_EQ(palette.r.ready_key.revision, on.p.revision);
  EXPECT_LT(palette.r.jobs_sent, uint32_t(typed.size()));
}

TEST(TextRasterThread, FailedRasterIsNotRetriedUntilTextOrBoxChange) {
  Running status(kTextRendererStatus);
  ASSERT_EQ(status.hr, kHrOk);
  Toast toast;
  for (uint32_t stage : {uint32_t(kTextFailLayout), uint32_t(kTextFailDraw)}) {
    const uint32_t sent = status.r.jobs_sent, failed = status.r.failed_rasters;
    text_inject_failures(stage, 1);
    toast.show(&status.r, "Night mode · on " + std::to_string(stage));
    ASSERT_TRUE(toast.settle(&status.r));
    EXPECT_EQ(status.r.failed_rasters, failed + 1) << stage;
    EXPECT_EQ(uint32_t(status.r.last_failure), kHrFail) << stage;
    EXPECT_FALSE(status.r.raster_ready) << stage;
    // The same text in the same box: nothing more is sent, however often asked.
    for (int i = 0; i < 20; ++i) status_text_update(&status.r, &toast.t, clock_now_100ns());
    EXPECT_EQ(status.r.jobs_sent, sent + 1) << stage;
  }
  // A new box (the window grew, so the scale did) sends the same text again.
  const uint32_t sent = status.r.jobs_sent;
  toast_layout(&toast.t, 1920, 1080, 1.0f);
  status_text_update(&status.r, &toast.t, clock_now_100ns());
  EXPECT_EQ(status.r.jobs_sent, sent + 1);
  ASSERT_TRUE(toast.settle(&status.r));
  EXPECT_TRUE(status.r.raster_ready);
  // And a new text after a failure is sent at once.
  text_inject_failures(kTextFailLayout, 1);
  toast.show(&status.r, "fails");
  ASSERT_TRUE(toast.settle(&status.r));
  toast.show(&status.r, "works");
  EXPECT_EQ(status.r.jobs_sent, sent + 3);
  ASSERT_TRUE(toast.settle(&status.r));
  EXPECT_TRUE(status.r.raster_ready);
}

TEST(TextRasterThread, RecreateKeepsTheThreadAndShowsTheLastRasterAgain) {
  Running status(kTextRendererStatus);
  ASSERT_EQ(status.hr, kHrOk);
  EXPECT_EQ(text_renderer_recreate(&status.r, nullptr), 0x8000FFFFu);
  Toast toast;
  toast.show(&status.r, "Audio · עברית");
  ASSERT_TRUE(toast.settle(&status.r));
  ASSERT_TRUE(text_renderer_upload(&status.r, 0));
  const RasterKey shown = status.r.shown_key;
  const std::vector<uint8_t> uploaded(status.r.coverage, status.r.coverage + status.r.shown.stride * status.r.shown.height);
  status.r.slot_fence[status.r.current_slot] = 5;

  Device second;
  ASSERT_EQ(text_renderer_recreate(&status.r, second.device), kHrOk);
  EXPECT_EQ(status.r.thread.started, 1);
  EXPECT_TRUE(status.r.raster_ready);
  EXPECT_EQ(status.r.ready_key.revision, shown.revision);
  EXPECT_EQ(status.r.ready_key.width, shown.width);
  EXPECT_EQ(status.r.current_slot, 0u);
  EXPECT_EQ(status.r.slot_fence[0] + status.r.slot_fence[1] + status.r.slot_fence[2], 0u);
  ASSERT_TRUE(text_renderer_upload(&status.r, 0));
  const uint64_t slot_bytes = kStatusCoverageBytes;
  EXPECT_EQ(std::memcmp(status.r.upload_mapped + status.r.current_slot * slot_bytes, uploaded.data(), uploaded.size()),
            0);
  // The thread still answers on the new device.
  toast.show(&status.r, "Zoom · 2.0×");
  ASSERT_TRUE(toast.settle(&status.r));
  EXPECT_TRUE(status.r.raster_ready);

  // A failed job after the shown raster overwrote the store: a recreate then
  // sends the text again instead of uploading what the store holds.
  ASSERT_TRUE(text_renderer_upload(&status.r, UINT64_MAX - 1));
  text_inject_failures(kTextFailDraw, 1);
  toast.show(&status.r, "Speed · 1.25×");
  ASSERT_TRUE(toast.settle(&status.r));
  ASSERT_EQ(status.r.failed_rasters, 1u);
  const uint32_t sent = status.r.jobs_sent;
  Device third;
  ASSERT_EQ(text_renderer_recreate(&status.r, third.device), kHrOk);
  EXPECT_FALSE(status.r.raster_ready);
  status_text_update(&status.r, &toast.t, clock_now_100ns());
  EXPECT_EQ(status.r.jobs_sent, sent + 1);
  ASSERT_TRUE(toast.settle(&status.r));
  EXPECT_TRUE(status.r.raster_ready);
}
