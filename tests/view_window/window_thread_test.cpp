// The window thread and the window: creation in each mode and its refusals,
// the class and thread shared by engines, a stalled window thread, the hit
// test, fullscreen, size requests, the host child and closing, and what a
// creation starts afresh (the governor) or shows once (the first present).
#include <cstring>

#include "engine/platform/status.h"
#include "engine/platform/window/window_surface.h"
#include "engine/render/quality_governor.h"
#include "tests/view_window/view_window_rig.h"

namespace velio_test {
namespace {

// The same monitor that ViewRig puts back after small_screen, so tests start from one known
// screen.
const WindowMonitor kSingle{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96, 60, 1, 1};

// Restores the monitor from a destructor because a failed ASSERT returns from the test early, and
// the window system is shared by the whole process.
struct MonitorsReset {
  ~MonitorsReset() { headless_set_monitors(window_process_system(), &kSingle, 1); }
};

// Each case breaks one limit and keeps the rest valid: width 8193, height 0, 33 surfaces, none,
// prefill 15, and an offscreen width of 15.
TEST(WindowThread, CreationRefusesBadArgumentsAtOnce) {
  struct Case {
    uint32_t width, height, surfaces, prefill;
    uint8_t offscreen;
    uint32_t offscreen_width;
  } cases[] = {
      {8193, 600, 4, 0, 0, 0}, {800, 0, 4, 0, 0, 0}, {800, 600, 33, 0, 0, 0}, {800, 600, 0, 0, 0, 0},
      {800, 600, 4, 15, 0, 0}, {800, 600, 4, 0, 1, 15},
  };
  for (const Case& c : cases) {
    ViewRig rig(false);
    rig.view->offscreen = c.offscreen;
    rig.view->offscreen_width = c.offscreen_width;
    // A valid height, so that the offscreen case can fail on its width alone.
    rig.view->offscreen_height = 600;
    // Calls presenter_create directly, since ViewRig's create fixes the surface count at 4 and the
    // prefill at 0.
    EXPECT_FALSE(presenter_create(rig.view, c.width, c.height, c.surfaces, false, c.prefill, false, 0, 0, 0));
    // The result is a signed value with its top bit set on failure, so it is compared as unsigned.
    EXPECT_EQ(uint32_t(rig.view->last_hresult), kHrInvalidArg) << c.width << " " << c.surfaces << " " << c.prefill;
    EXPECT_EQ(rig.window(), 0u);
  }
}

TEST(WindowThread, CounterFrequencyOutsideItsRangeFailsCreation) {
  // One value below the range and one above it. 922337203686 is the first whole number whose
  // product with 10,000,000 no longer fits a signed 64-bit integer.
  for (int64_t f : {int64_t(0) - 5, int64_t(922337203686)}) {
    clock_set_counter_frequency(f);
    ViewRig rig(false);
    // A plain EXPECT, so that the frequency below is put back even when this fails.
    EXPECT_FALSE(rig.create());
    clock_set_counter_frequency(0);
  }
  EXPECT_EQ(clock_counter_frequency(), 10000000);
}

TEST(WindowThread, TwoEnginesShareTheThreadAndTheClass) {
  ViewRig a(true), b(true);
  ASSERT_TRUE(a.create(640, 360));
  ASSERT_TRUE(b.create(320, 200));
  // Without arguments this gives the shared window thread's id; the platform function of the same
  // name, called below, gives the thread that owns a window.
  const int32_t tid = window_thread_id();
  ASSERT_NE(tid, 0);
  EXPECT_EQ(platform::window_thread_id(a.system(), a.window()), tid);
  EXPECT_EQ(platform::window_thread_id(b.system(), b.window()), tid);
  WindowRect r{};
  ASSERT_TRUE(window_get_rect(a.system(), a.window(), &r));
  EXPECT_EQ(r.left, 80);
  EXPECT_EQ(r.top, 80);
  // The outer size equals the requested one, so the window has no frame around its client area.
  EXPECT_EQ(r.right - r.left, 640);
  EXPECT_EQ(r.bottom - r.top, 360);
  char title[128];
  ASSERT_TRUE(window_get_title(a.system(), a.window(), title, sizeof title));
  EXPECT_STREQ(title, "Media engine \xE2\x80\x94 Escape to close");
  EXPECT_TRUE(window_is_visible(a.system(), a.window()));
  EXPECT_EQ(a.view->target_width, 640u);
  EXPECT_EQ(a.view->alloc_width, 64u);  // audio only
}

TEST(WindowThread, CreationStartsTheGovernorAfreshAndClearsOnceWhenAsked) {
  for (bool wanted : {false, true}) {
    ViewRig rig(false);
    // What an earlier window of the view left in the governor.
    QualityGovernor& g = rig.view->conversion.governor;
    // Each value differs from what a fresh governor holds, so a field that creation forgets to
    // reset is noticed.
    g.sample_count = 7;
    g.mode = kQualityBilinear;
    g.level = kLevelBilinear;
    g.steps_down = 3;
    rig.view->first_present_wanted = wanted ? 1 : 0;
    ASSERT_TRUE(rig.create());
    EXPECT_EQ(g.sample_count, 0u);
    EXPECT_EQ(g.mode, kQualityAuto);
    EXPECT_EQ(g.level, kLevelEdge);
    EXPECT_EQ(g.steps_down, 0u);
    EXPECT_EQ(g.settings.minimum_samples, quality_default_settings().minimum_samples);
    WindowSurface* surface = rig.view->win.surface;
    ASSERT_NE(surface, nullptr);
    if (!wanted) {
      // Unless it is asked for, creation presents nothing and leaves the timing at 0.
      EXPECT_EQ(window_surface_present_count(surface), 0u);
      EXPECT_EQ(rig.view->first_present_total, 0);
      continue;
    }
    media::test::wait_until([&] { return window_surface_present_count(surface) != 0; });

    // Exactly one present: the wait above ends at the first, and this assert also catches a wait
    // that ran out.
    ASSERT_EQ(window_surface_present_count(surface), 1u);
    // Four bytes a pixel: 640 x 360 x 4 is 921,600 bytes.
    std::vector<uint8_t> frame(size_t(640) * 360 * 4);
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(window_surface_copy_frame(surface, frame.data(), frame.size(), &w, &h));
    ASSERT_EQ(w, 640u);
    bool black = true;
    // Looks at the first three bytes of each pixel; the fourth is not part of being black.
    for (size_t i = 0; i < frame.size(); i += 4) black = black && (frame[i] | frame[i + 1] | frame[i + 2]) == 0;
    EXPECT_TRUE(black);
    // Both timings kept for the statistics, the total covering the present.
    EXPECT_GT(rig.view->first_present_total, 0);
    EXPECT_GE(rig.view->first_present_total, rig.view->first_present_time);
  }
}

TEST(WindowThread, SlotsCoverTheScreenForAPicture) {
  ViewRig rig(false);
  ASSERT_TRUE(rig.create(640, 360, 320, 180));
  // The picture is only 320 x 180, yet the slots take the monitor's full 1920 x 1080, so the
  // window can grow without new ones. The height is that of the whole monitor and not of its
  // 1040-row work area.
  EXPECT_EQ(rig.view->win.limit_width, 1920u);
  EXPECT_EQ(rig.view->win.limit_height, 1080u);
  EXPECT_EQ(rig.view->alloc_width, 1920u);
}

// The creator waits 10 s for the window thread; here the wait is 150 ms
// and the thread is stalled 250 ms (the same proportion as a 10.5 s stall
// beside a 10 s wait): the creation fails and the late answer leaves no window.
TEST(WindowThread, StalledCreationFailsAndLeavesNoWindow) {
  // This engine keeps the window thread running and is the means to stall it and, through settle,
  // to wait until it has caught up.
  ViewRig first(true);
  ASSERT_TRUE(first.create());
  WindowSystem* s = first.system();
  // Compared as a difference, because the window system is shared and the first engine's window is
  // among those counted.
  const uint32_t before = live_windows(s);
  window_thread_set_create_wait(150);
  // Posted before the second creation, so the request waits behind the stall and the creator gives
  // up about 100 ms before it can be answered.
  ASSERT_TRUE(window_post_stall(first.view, 250));
  {
    ViewRig late(true);
    EXPECT_FALSE(late.create());
    EXPECT_EQ(late.window(), 0u);
    // Runs while the failed view still exists, so the late answer meets a live view and not one
    // already freed.
    first.settle();  // the window thread is past the stall and the request
  }
  EXPECT_EQ(live_windows(s), before);
  // Waits too short for any answer: whatever the thread made late is destroyed.
  window_thread_set_create_wait(1);
  uint32_t made = 0;
  // With a 1 ms wait each creation may succeed or fail, depending on timing. The number made is
  // therefore only printed; the rule is that no window is left either way.
  for (int i = 0; i < 8; ++i) {
    ViewRig r(true);
    if (r.create()) ++made;
    first.settle();
  }
  window_thread_set_create_wait(0);
  first.settle();
  EXPECT_EQ(live_windows(s), before) << made << " made";
}

TEST(WindowThread, HitTestTable) {
  ViewRig rig(false);
  ASSERT_TRUE(rig.create(640, 360));
  WindowSystem* s = rig.system();
  // Turns a client point into the packed screen point the hit test takes, with the window's corner
  // at (80, 80): (2, 2) becomes (82, 82).
  auto at = [](int32_t x, int32_t y) { return int64_t(uint16_t(x + 80)) | int64_t(uint16_t(y + 80)) << 16; };
  struct Case {
    int32_t x, y;
    float scale;
    bool fullscreen;
    int64_t hit;
  } cases[] = {
      {2, 2, 1, false, kHtTopLeft},      {637, 2, 1, false, kHtTopRight},   {2, 357, 1, false, kHtBottomLeft},
      {637, 357, 1, false, kHtBottomRight}, {2, 100, 1, false, kHtLeft},   {637, 100, 1, false, kHtRight},
      {300, 2, 1, false, kHtTop},        {300, 357, 1, false, kHtBottom},   {300, 10, 1, false, kHtCaption},
      {300, 23, 1, false, kHtCaption},   {300, 24, 1, false, kHtClient},    {300, 100, 1, false, kHtClient},
      {8, 100, 2, false, kHtLeft},       {300, 40, 2, false, kHtCaption},   {2, 2, 1, true, kHtClient},
      {300, 10, 1, true, kHtClient},
  };
  // Corners win over edges, and edges over the caption. At scale 1 the caption ends before row 24;
  // at scale 2 the zones double, so row 40 is still caption and x = 8 still the left edge.
  // Fullscreen answers client everywhere.
  for (const Case& c : cases) {
    EXPECT_EQ(window_hit_test(s, rig.window(), at(c.x, c.y), c.fullscreen, c.scale), c.hit) << c.x << "," << c.y;
  }
}

TEST(WindowThread, FullscreenFillsTheNearerMonitorAndReturnsExactly) {
  // Declared before the monitors change, so they are restored even if an assert leaves the test
  // early.
  MonitorsReset reset;
  const WindowMonitor two[2] = {kSingle, {{1920, 0, 4480, 1440}, {1920, 0, 4480, 1400}, 96, 60, 1, 0}};
  for (bool threaded : {false, true}) {
    ViewRig rig(threaded);
    ASSERT_TRUE(rig.create(640, 360));
    ASSERT_TRUE(headless_set_monitors(rig.system(), two, 2));
    // Onto the second monitor: the nearer one is its own.
    ASSERT_TRUE(window_set_pos(rig.system(), rig.window(), 2000, 100, 640, 360, kSwpNoZOrder | kSwpNoActivate));
    WindowRect before{}, now{};
    // The rectangle that leaving fullscreen must give back, position included.
    ASSERT_TRUE(window_get_rect(rig.system(), rig.window(), &before));
    headless_inject_key(rig.system(), rig.window(), kVkF11, true, false);
    headless_inject_key(rig.system(), rig.window(), kVkF11, false, false);
    // Waits for the new width in the view as well as for the window's rectangle: with a window
    // thread the window changes first and the size reaches the view later. The second monitor
    // spans 1920 to 4480, hence 2560.
    ASSERT_TRUE(rig.pump_until([&] {
      return window_get_rect(rig.system(), rig.window(), &now) && now.left == 1920 && now.right == 4480 &&
             rig.view->pending_width == 2560;
    }));
    EXPECT_EQ(now.top, 0);
    EXPECT_EQ(now.bottom, 1440);
    EXPECT_EQ(rig.view->win.fullscreen, 1);
    EXPECT_EQ(rig.view->pending_width, 2560u);
    EXPECT_EQ(rig.view->pending_height, 1440u);
    // Enters by key and leaves by direct call, so both ways in are used.
    window_toggle_fullscreen(rig.view);
    // Compares all four edges at once, so a right size at a wrong position does not pass.
    ASSERT_TRUE(rig.pump_until([&] {
      return window_get_rect(rig.system(), rig.window(), &now) && std::memcmp(&now, &before, sizeof now) == 0;
    }));
    EXPECT_EQ(rig.view->win.fullscreen, 0);
    EXPECT_EQ(rig.view->win.fullscreen_published.load(), 0);
    // Put back in each round, so the next window is again created with a single monitor.
    headless_set_monitors(rig.system(), &kSingle, 1);
  }
}

TEST(WindowThread, HostChildIsAtLeast64AndFollowsTheHost) {
  for (bool threaded : {false, true}) {
    ViewRig rig(threaded);
    // Smaller than the child's minimum: the child must come out at 64 x 64, neither the host's 20
    // x 20 nor the 800 x 600 asked for below.
    WindowHandle host = headless_host_create(rig.system(), 20, 20);
    ASSERT_NE(host, 0u);
    rig.view->win.host_parent = host;
    ASSERT_TRUE(rig.create(800, 600));
    WindowRect client{};
    ASSERT_TRUE(window_get_client_rect(rig.system(), rig.window(), &client));
    EXPECT_EQ(client.right, 64);
    EXPECT_EQ(client.bottom, 64);
    // A child has no edges or caption of its own, so nothing in it may start a move or a resize.
    EXPECT_EQ(window_hit_test(rig.system(), rig.window(), 0, false, 1.0f), kHtClient);
    // Fullscreen is the host's to decide: the window stays.
    window_toggle_fullscreen(rig.view);
    window_toggle_fullscreen(rig.view);
    // Both calls are counted for the host to read, and the window's size stays as it was.
    EXPECT_EQ(rig.view->win.fullscreen_requests.load(), 2u);
    WindowRect still{};
    ASSERT_TRUE(window_get_rect(rig.system(), rig.window(), &still));
    EXPECT_EQ(still.right - still.left, 64);
    // The host grows: the location hook gives the child its size.
    ASSERT_TRUE(headless_host_resize(rig.system(), host, 300, 200));
    EXPECT_TRUE(rig.pump_until([&] {
      WindowRect c{};
      return window_get_client_rect(rig.system(), rig.window(), &c) && c.right == 300 && c.bottom == 200;
    }));
    // Escape in a child does nothing.
    window_send(rig.view, kWmKeyDown, kVkEscape, 1);
    EXPECT_EQ(rig.view->win.close_requested.load(), 0u);
    // The child goes before its host. The rig's destructor calls player_view_destroy once more, so
    // the test relies on a second call being harmless.
    player_view_destroy(rig.view);
    headless_host_destroy(rig.system(), host);
  }
}

TEST(WindowThread, RequestedSizesOutsideTheRangeAreIgnored) {
  ViewRig rig(false);
  struct Case {
    uint64_t width, height;
    bool taken;
  } cases[] = {{0, 600, false}, {20000, 600, false}, {800, 16385, false}, {800, 600, true}, {16384, 1, true}};
  for (const Case& c : cases) {
    rig.view->resize_pending = 0;
    // Width and height travel in one atomic value, width in the upper 32 bits, so a reader cannot
    // pair the width of one request with the height of another.
    rig.view->win.requested_size.store(c.width << 32 | c.height);
    window_take_requested_size(rig.view);
    // 16384 is still taken and 16385 is not; a zero on either side is refused.
    EXPECT_EQ(rig.view->resize_pending, c.taken ? 1 : 0) << c.width << "x" << c.height;
    // An ignored request is cleared too, or it would be looked at again on each pass.
    EXPECT_EQ(rig.view->win.requested_size.load(), 0u);
    if (c.taken) {
      EXPECT_EQ(rig.view->pending_width, c.width);
    }
  }
}

TEST(WindowThread, ClosingSetsTheFlagOnce) {
  for (bool threaded : {false, true}) {
    ViewRig rig(threaded);
    ASSERT_TRUE(rig.create());
    // The pump answers 1 while the window is to stay open and 0 once a close was requested.
    EXPECT_EQ(window_pump_messages(rig.view), 1u);
    headless_inject_close(rig.system(), rig.window());
    EXPECT_TRUE(rig.pump_until([&] { return window_pump_messages(rig.view) == 0; }));
    EXPECT_EQ(rig.view->win.close_requested.load(), 1u);
    headless_inject_close(rig.system(), rig.window());
    window_pump_messages(rig.view);
    // A second close message leaves the flag at 1 and does not count up.
    EXPECT_EQ(rig.view->win.close_requested.load(), 1u);
    EXPECT_TRUE(window_is_window(rig.system(), rig.window()));  // the engine closes it, not the message
  }
}

}  // namespace
}  // namespace velio_test
