// The X11 backend against a private Xvfb, checked with the X tools
// (xwininfo, xprop, xdotool, xclip, xrdb, xterm, import): what the server
// shows of velio's windows, and what its input becomes as messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/status.h"
#include "engine/platform/window/window_surface.h"
#include "engine/platform/window/window_system.h"
#include "engine/platform/window/window_x11.h"
#include "tests/core/test_support.h"
#include "tests/window/window_test_support.h"
#include "tests/window/x11_harness.h"

namespace media::platform {
namespace {

using window_test::Recorder;
using window_test::Seen;
using namespace x11_test;

constexpr const char* kCanvasClass = "MediaEngineCanvas";
constexpr const char* kTitle = "Media engine \xe2\x80\x94 Escape to close";

// ctest runs the cases as processes side by side: a file named alone was
// written by one while another read it (a 160 x 96 screenshot where 96 x 64
// was taken).
// The process id goes before the extension, which the X tools read.
std::string scratch_path(const std::string& name) {
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
  return std::string(::testing::TempDir()) + stem + "_" + std::to_string(::getpid()) + extension;
}

// One Xvfb and one X11 window system; the test's thread owns the windows
// and pumps while the X tools run.
struct X11Rig {
  Xvfb server;
  WindowSystem* system = nullptr;
  Recorder recorder;
  bool ready = false;

  explicit X11Rig(const std::vector<std::string>& extra = {}) {
    if (!server.start(extra)) return;
    if (window_system_create(WindowBackend::X11, &system) != kErrorSuccess) return;
    ready = window_register_class(system, kCanvasClass, window_test::record_proc) == kErrorSuccess;
  }
  ~X11Rig() {
    if (system != nullptr) {
      window_thread_end(system);
      window_system_destroy(&system);
    }
  }

  WindowHandle make(int32_t x, int32_t y, int32_t w, int32_t h, WindowHandle parent = 0) {
    uint32_t error = 0;
    const uint32_t style = parent == 0 ? kWsPopup | kWsThickFrame : kWsChild | kWsClipSiblings | kWsClipChildren;
    return window_create(system, 0, kCanvasClass, parent == 0 ? kTitle : "", style, x, y, w, h, parent, &recorder,
                         &error);
  }

  // A top-level window, shown (with focus) and pumped until the server has it.
  WindowHandle shown(int32_t x, int32_t y, int32_t w, int32_t h) {
    const WindowHandle window = make(x, y, w, h);
    if (window != 0) window_show(system, window, kSwShow);
    pump_for(200);
    return window;
  }

  void pump_for(uint32_t ms) {
    pump_before([] { return false; }, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
  }
  // Pumps until `done` holds (true) or the wait's limit passes (false).
  bool pump_until(const std::function<bool()>& done) { return pump_before(done, media::test::wait_end()); }
  bool pump_before(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
    for (;;) {

      WindowMsg m;
      while (window_peek_message(system, &m, 0, 0, 0, kPmRemove)) {
        if (m.message == kWmQuit) return done();
        window_translate(system, &m);
        window_dispatch(system, &m);
      }
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      WaitHandle h;
      if (window_queue_wait_handle(system, &h)) wait_any(&h, 1, 10);
    }
  }
  // Runs an X tool while pumping, so what it makes the server send is
  // answered as it comes (a drag holds the modal loop until its release).
  void run_pumping(const std::vector<std::string>& args) {
    Child tool;
    ASSERT_TRUE(tool.start(args, false));
    pump_until([&] { return !tool.running(); });
    pump_for(150);
  }
  std::vector<Seen> seen(uint32_t message) {
    std::vector<Seen> out;
    for (const Seen& s : recorder.take()) {
      if (s.message == message) out.push_back(s);
    }
    return out;
  }
  std::string id(WindowHandle w) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%x", x11_window_id(system, w));
    return text;
  }
};

#define SKIP_WITHOUT(rig)                                          \
  do {                                                             \
    if (!(rig).ready) GTEST_SKIP() << "Xvfb or the X11 backend is not available"; \
  } while (0)

// A shown window sits at the asked place and size with velio's class and title.
TEST(WindowX11, WindowShowsPlaceSizeClassAndTitle) {
  X11Rig rig;
  SKIP_WITHOUT(rig);
  const WindowHandle w = rig.shown(80, 80, 640, 360);
  ASSERT_NE(w, 0u);
  const std::string info = run("xwininfo -id " + rig.id(w));
  EXPECT_EQ(field(info, "Absolute upper-left X:"), 80) << info;
  EXPECT_EQ(field(info, "Absolute upper-left Y:"), 80);
  EXPECT_EQ(field(info, "Width:"), 640);
  EXPECT_EQ(field(info, "Height:"), 360);
  EXPECT_NE(info.find("IsViewable"), std::string::npos);
  const std::string props = run("xprop -id " + rig.id(w) + " WM_CLASS _NET_WM_NAME");
  EXPECT_NE(props.find("\"MediaEngineCanvas\", \"MediaEngineCanvas\""), std::string::npos) << props;
  EXPECT_NE(props.find(kTitle), std::string::npos) << props;
  // The monitor is Xvfb's screen, at 60 Hz since its mode has no timings.
  WindowMonitor m;
  ASSERT_TRUE(window_monitor_info(rig.system, window_monitor_nearest(rig.system, w), &m));
  EXPECT_EQ(m.rect.right - m.rect.left, 1280);
  EXPECT_EQ(m.rect.bottom - m.rect.top, 800);
  EXPECT_EQ(m.refresh_numerator, 60u);
  EXPECT_EQ(m.refresh_denominator, 1u);
  EXPECT_EQ(m.dpi, 96u);
}

// A press in the caption band moves the window; a press on the corner sizes
// it, never below the window's minimum tracking size.
TEST(WindowX11, CaptionDragMovesAndCornerDragResizesWithinMinimum) {
  if (!have_tool("/usr/bin/xdotool")) GTEST_SKIP() << "xdotool missing";
  X11Rig rig;
  SKIP_WITHOUT(rig);
  rig.recorder.min_track_x = 320;
  rig.recorder.min_track_y = 180;
  const WindowHandle w = rig.shown(80, 80, 640, 360);
  ASSERT_NE(w, 0u);

  rig.recorder.hit = kHtCaption;
  rig.run_pumping({"/usr/bin/xdotool", "mousemove", "300", "90", "mousedown", "1", "mousemove", "350", "140",
                   "mousemove", "400", "190", "mouseup", "1"});
  WindowRect r{};
  ASSERT_TRUE(window_get_rect(rig.system, w, &r));
  EXPECT_EQ(r.left, 180);
  EXPECT_EQ(r.top, 180);
  EXPECT_EQ(r.right - r.left, 640);
  std::string info = run("xwininfo -id " + rig.id(w));
  EXPECT_EQ(field(info, "Absolute upper-left X:"), 180) << info;
  EXPECT_EQ(field(info, "Absolute upper-left Y:"), 180);
  EXPECT_EQ(rig.seen(kWmEnterSizeMove).size(), 1u);
  EXPECT_EQ(rig.seen(kWmExitSizeMove).size(), 1u);

  rig.recorder.hit = kHtBottomRight;
  rig.run_pumping({"/usr/bin/xdotool", "mousemove", "817", "537", "mousedown", "1", "mousemove", "700", "500",
                   "mousemove", "300", "250", "mouseup", "1"});
  ASSERT_TRUE(window_get_rect(rig.system, w, &r));
  EXPECT_EQ(r.left, 180);
  EXPECT_EQ(r.right - r.left, 320);
  EXPECT_EQ(r.bottom - r.top, 180);
  info = run("xwininfo -id " + rig.id(w));
  EXPECT_EQ(field(info, "Width:"), 320) << info;
  EXPECT_EQ(field(info, "Height:"), 180);
  const std::vector<Seen> sizes = rig.seen(kWmSize);
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.back().lparam, int64_t(320 | (180 << 16)));
}

// Keys typed by xdotool arrive as the table's messages, with the input
// method's text as WM_CHAR units (an astral character as a surrogate pair).
TEST(WindowX11, TypedKeysArriveAsKeyAndCharMessages) {
  if (!have_tool("/usr/bin/xdotool")) GTEST_SKIP() << "xdotool missing";
  X11Rig rig;
  SKIP_WITHOUT(rig);
  const WindowHandle w = rig.make(80, 80, 320, 180);
  ASSERT_NE(w, 0u);
  window_show(rig.system, w, kSwShow);
  ASSERT_TRUE(rig.pump_until([&] { return !rig.seen(kWmSetFocus).empty(); }));
  rig.run_pumping({"/usr/bin/xdotool", "key", "a", "Return"});
  // Hebrew "shalom" and U+1F600, typed slowly: xdotool remaps a spare key for each character.
  rig.run_pumping({"/usr/bin/xdotool", "type", "--delay", "120", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d\xf0\x9f\x98\x80"});
  std::vector<uint64_t> keys, chars;
  for (const Seen& s : rig.recorder.take()) {
    if (s.message == kWmKeyDown) keys.push_back(s.wparam);
    if (s.message == kWmChar) chars.push_back(s.wparam);
    if (s.message == kWmKeyDown && s.wparam == 'A') {
      EXPECT_EQ((uint64_t(s.lparam) >> 16) & 0xFF, 0x1Eu);  // the scan code of A
      EXPECT_EQ(uint64_t(s.lparam) & 0xFFFF, 1u);
    }
  }
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(keys[0], uint64_t('A'));
  EXPECT_EQ(keys[1], uint64_t(kVkReturn));
  const std::vector<uint64_t> expected = {'a', '\r', 0x05E9, 0x05DC, 0x05D5, 0x05DD, 0xD83D, 0xDE00};
  EXPECT_EQ(chars, expected);
}

// Wheel notches are WM_MOUSEWHEEL with +-120 in the high word and the screen point.
TEST(WindowX11, WheelNotchesArriveAsMouseWheel) {
  if (!have_tool("/usr/bin/xdotool")) GTEST_SKIP() << "xdotool missing";
  X11Rig rig;
  SKIP_WITHOUT(rig);
  const WindowHandle w = rig.shown(80, 80, 320, 180);
  ASSERT_NE(w, 0u);
  rig.run_pumping({"/usr/bin/xdotool", "mousemove", "200", "150", "click", "4", "click", "5"});
  const std::vector<Seen> wheel = rig.seen(kWmMouseWheel);
  ASSERT_EQ(wheel.size(), 2u);
  EXPECT_EQ(int16_t(wheel[0].wparam >> 16), 120);
  EXPECT_EQ(int16_t(wheel[1].wparam >> 16), -120);
  EXPECT_EQ(wheel[0].lparam, int64_t(200 | (150 << 16)));
}

// CLIPBOARD text as xclip serves it: lines kept, at most 64 KiB read, bad
// UTF-8 as U+FFFD.
TEST(WindowX11, ClipboardTextFromXclip) {
  if (!have_tool("/usr/bin/xclip")) GTEST_SKIP() << "xclip missing";
  X11Rig rig;
  SKIP_WITHOUT(rig);
  struct Case {
    std::string bytes;
    std::vector<uint16_t> head;  // the first units expected
    uint32_t length;             // units expected
  };
  const std::string longest(70000, 'x');
  const Case cases[] = {
      {"one\ntwo\r\nthree", {'o', 'n', 'e', '\n', 't', 'w', 'o', '\r', '\n', 't'}, 14},
      {"ab\xff" "cd\xc3", {'a', 'b', 0xFFFD, 'c', 'd', 0xFFFD}, 6},
      {longest, {'x', 'x'}, 65536},
  };
  static uint16_t units[kWindowClipboardMaxUnits];
  const std::string path = scratch_path("velio_clip.txt");
  for (const Case& c : cases) {
    std::ofstream(path, std::ios::binary) << c.bytes;
    Child xclip;
    ASSERT_TRUE(xclip.start({"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i", path}, false));
    ASSERT_TRUE(rig.pump_until([&] { return window_clipboard_has_text(rig.system); }));
    uint32_t length = 0;
    // xclip owns the selection a moment before it answers; a refusal is retried.
    bool got = false;
    for (const auto end = media::test::wait_end(); media::test::before(end) && !got;) {
      got = window_clipboard_text(rig.system, units, kWindowClipboardMaxUnits, &length);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(length, c.length);
    for (size_t i = 0; i < c.head.size() && i < length; ++i) EXPECT_EQ(units[i], c.head[i]) << i;
    xclip.stop();
  }
}

// Xft.dpi set by xrdb before the system starts is its DPI; a change while
// it runs gives WM_SETTINGCHANGE and WM_DPICHANGED with the scaled rectangle.
TEST(WindowX11, XftDpiBeforeAndDuringARun) {
  if (!have_tool("/usr/bin/xrdb")) GTEST_SKIP() << "xrdb missing";
  Xvfb server;
  if (!server.start()) GTEST_SKIP() << "Xvfb missing";
  const std::string path = scratch_path("velio_dpi.xrdb");
  std::ofstream(path) << "Xft.dpi: 144\n";
  run("xrdb -nocpp -merge " + path);
  {
    WindowSystem* s = nullptr;
    ASSERT_EQ(window_system_create(WindowBackend::X11, &s), kErrorSuccess);
    WindowMonitor m;
    ASSERT_TRUE(window_monitor_info(s, 0, &m));
    EXPECT_EQ(m.dpi, 144u);
    window_system_destroy(&s);
  }
  run("xrdb -remove");
  // A second system on the same server, at 96 until xrdb says otherwise.
  WindowSystem* s = nullptr;
  ASSERT_EQ(window_system_create(WindowBackend::X11, &s), kErrorSuccess);
  Recorder recorder;
  ASSERT_EQ(window_register_class(s, kCanvasClass, window_test::record_proc), kErrorSuccess);
  uint32_t error = 0;
  const WindowHandle w =
      window_create(s, 0, kCanvasClass, kTitle, kWsPopup | kWsThickFrame, 80, 80, 640, 360, 0, &recorder, &error);
  ASSERT_NE(w, 0u);
  EXPECT_EQ(window_get_dpi(s, w), 96u);
  window_show(s, w, kSwShow);
  run("xrdb -nocpp -merge " + path);
  for (const auto end = media::test::wait_end();
       media::test::before(end) && !(recorder.find(kWmDpiChanged) && recorder.find(kWmSettingChange));) {
    WindowMsg m;
    if (window_wait_message(s, &m, 20) == 1) {
      window_translate(s, &m);
      window_dispatch(s, &m);
    }
  }
  Seen changed{};
  ASSERT_TRUE(recorder.find(kWmDpiChanged, &changed));
  EXPECT_TRUE(recorder.find(kWmSettingChange));
  EXPECT_EQ(changed.wparam, uint64_t(144 | (144 << 16)));
  EXPECT_EQ(window_get_dpi(s, w), 144u);
  const WindowRect suggested = recorder.dpi_suggested;
  EXPECT_EQ(suggested.left, 80);
  EXPECT_EQ(suggested.top, 80);
  EXPECT_EQ(suggested.right - suggested.left, 960);
  EXPECT_EQ(suggested.bottom - suggested.top, 540);
  window_thread_end(s);
  window_system_destroy(&s);
  run("xrdb -remove");
}

std::atomic<int> g_hook_calls{0};

// What the engine's location hook does: the child follows the host's client size.
void follow_host(WindowSystem* s, uint32_t, uint32_t, WindowHandle host, int32_t object, int32_t child) {
  if (object != 0 || child != 0) return;
  g_hook_calls.fetch_add(1);
  const WindowHandle mine = window_find_child(s, host, kCanvasClass);
  WindowRect host_rect{}, own{};
  if (mine == 0 || !window_get_client_rect(s, host, &host_rect) || !window_get_client_rect(s, mine, &own)) return;
  if (host_rect.right > 0 && host_rect.bottom > 0 && (host_rect.right != own.right || host_rect.bottom != own.bottom)) {
    window_set_pos(s, mine, 0, 0, host_rect.right, host_rect.bottom, kSwpNoMove | kSwpNoZOrder | kSwpNoActivate);
  }
}

// Host mode: a child of an xterm follows it when xdotool resizes the xterm.
TEST(WindowX11, HostChildFollowsXtermResize) {
  if (!have_tool("/usr/bin/xterm") || !have_tool("/usr/bin/xdotool")) GTEST_SKIP() << "xterm or xdotool missing";
  X11Rig rig;
  SKIP_WITHOUT(rig);
  const std::string path = scratch_path("velio_xterm_id");
  Child xterm;
  const std::string id = start_xterm(&xterm, "20x20+0+0", path);
  ASSERT_FALSE(id.empty());
  const uint32_t xid = uint32_t(std::stoul(id));
  const WindowHandle host = kWindowForeignBit | xid;
  run("xdotool windowsize " + id + " 20 20");
  WindowRect client{};
  ASSERT_TRUE(rig.pump_until([&] { return window_get_client_rect(rig.system, host, &client) && client.right == 20; }));
  const WindowHandle child = rig.make(0, 0, client.right, client.bottom, host);
  ASSERT_NE(child, 0u);
  ASSERT_NE(window_hook_location(rig.system, host, follow_host), 0u);
  window_show(rig.system, child, kSwShowNoActivate);
  rig.pump_for(100);
  g_hook_calls = 0;
  rig.run_pumping({"/usr/bin/xdotool", "windowsize", id, "64", "64"});
  WindowRect own{};
  EXPECT_TRUE(rig.pump_until([&] { return window_get_client_rect(rig.system, child, &own) && own.right == 64; }));
  EXPECT_GT(g_hook_calls.load(), 0);
  EXPECT_EQ(own.bottom, 64);
  const std::string info = run("xwininfo -id " + rig.id(child));
  EXPECT_EQ(field(info, "Width:"), 64) << info;
  EXPECT_EQ(field(info, "Height:"), 64);
  const std::vector<Seen> sizes = rig.seen(kWmSize);
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.back().lparam, int64_t(64 | (64 << 16)));
  xterm.stop();
}

// A presented pattern is what the server shows: import's screenshot of the
// window equals it, with MIT-SHM and with plain puts, at the first size and
// after the window was resized both ways. Sizes within the screen put a
// corner of the images made at creation; only a buffer wider than the screen
// makes them again.
void check_presented_pattern(const std::vector<std::string>& server_args, bool shm) {
  if (!have_tool("/usr/bin/import")) GTEST_SKIP() << "imagemagick missing";
  X11Rig rig(server_args);
  SKIP_WITHOUT(rig);
  const WindowHandle w = rig.shown(80, 80, 96, 64);
  ASSERT_NE(w, 0u);
  WindowSurface* surface = nullptr;
  ASSERT_EQ(window_surface_create(rig.system, w, &surface), kHrOk);
  EXPECT_EQ(x11_surface_uses_shm(surface->x11), shm);
  EXPECT_EQ(x11_surface_image_builds(surface->x11), 1u);
  struct Size {
    uint32_t width, height;
    bool on_screen;  // the whole window lies on the 1280 x 800 screen
  };
  const Size sizes[] = {{96, 64, true}, {320, 48, true}, {40, 200, true}, {1400, 30, false}};
  for (const Size& size : sizes) {
    const uint32_t kW = size.width, kH = size.height;
    SCOPED_TRACE(std::to_string(kW) + "x" + std::to_string(kH));
    window_set_pos(rig.system, w, 0, 0, int32_t(kW), int32_t(kH), kSwpNoMove | kSwpNoZOrder | kSwpNoActivate);
    WindowRect client{};
    ASSERT_TRUE(rig.pump_until([&] {
      return window_get_client_rect(rig.system, w, &client) && client.right == int32_t(kW) &&
             client.bottom == int32_t(kH);
    }));
    rig.pump_for(100);
    std::vector<uint8_t> pattern(kW * kH * 4);
    for (uint32_t y = 0; y < kH; ++y) {
      for (uint32_t x = 0; x < kW; ++x) {
        uint8_t* p = &pattern[(y * kW + x) * 4];
        p[0] = uint8_t(x * 2 + 7 + kW);
        p[1] = uint8_t(y * 3 + 11);
        p[2] = uint8_t((x ^ y) * 2 + kH);
        p[3] = 255;
      }
    }
    media::test::wait_until([&] { return !surface->holding(); });
    std::atomic<int> done{0};
    GpuPresentShown shown{[](void* c) { static_cast<std::atomic<int>*>(c)->fetch_add(1); }, &done};
    window_surface_present(surface, GpuPresentBuffer{pattern.data(), kW * 4, kW, kH}, shown);
    EXPECT_EQ(surface->last_result, kHrOk);
    EXPECT_EQ(done.load(), 1);
    media::test::wait_until([&] { return !surface->holding(); });
    EXPECT_EQ(x11_surface_image_builds(surface->x11), size.on_screen ? 1u : 2u);
    std::vector<uint8_t> back(kW * kH * 4);
    uint32_t bw = 0, bh = 0;
    ASSERT_TRUE(window_surface_copy_frame(surface, back.data(), back.size(), &bw, &bh));
    EXPECT_EQ(bw, kW);
    EXPECT_EQ(bh, kH);
    EXPECT_EQ(back, pattern);
    if (!size.on_screen) continue;
    const std::string path = scratch_path("velio_present.rgb");
    int status = -1;
    run("import -window " + rig.id(w) + " -depth 8 rgb:" + path, &status);
    ASSERT_EQ(status, 0);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> shot((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(shot.size(), size_t(kW * kH * 3));
    uint32_t differ = 0;
    for (uint32_t i = 0; i < kW * kH; ++i) {
      for (uint32_t c = 0; c < 3; ++c) differ += shot[i * 3 + c] != pattern[i * 4 + c];
    }
    EXPECT_EQ(differ, 0u);
  }
  window_surface_destroy(&surface);
}

TEST(WindowX11, PresentedPatternEqualsScreenshotWithShm) { check_presented_pattern({}, true); }
TEST(WindowX11, PresentedPatternEqualsScreenshotWithoutShm) {
  check_presented_pattern({"-extension", "MIT-SHM"}, false);
}

// The server killed mid-run: the probe's window ends as closed (exit 0) and
// an in-process window gets WM_CLOSE, later creations fail; nothing hangs.
TEST(WindowX11, KilledServerEndsAsClosed) {
  X11Rig rig;
  SKIP_WITHOUT(rig);
  const WindowHandle w = rig.shown(80, 80, 320, 180);
  ASSERT_NE(w, 0u);
  Child probe;
  ASSERT_TRUE(probe.start({VELIO_WINDOW_PROBE, "--backend", "x11", "--mode", "own", "--size", "320x180"}, true));
  std::string line;
  bool geometry = false;
  while (!geometry && probe.read_line(&line, 5000)) geometry = line.find("\"width\"") != std::string::npos;
  ASSERT_TRUE(geometry) << line;
  rig.server.kill_now();
  EXPECT_EQ(probe.wait(10000), 0);
  EXPECT_TRUE(rig.pump_until([&] { return !window_is_window(rig.system, w); }));
  EXPECT_FALSE(rig.seen(kWmClose).empty());
  EXPECT_EQ(rig.make(80, 80, 320, 180), 0u);
}

}  // namespace
}  // namespace media::platform

namespace media::platform {
namespace {

using namespace x11_test;

// The probe on the headless backend: its window opens at (80, 80), keys on
// standard input reach it, Escape closes it and it ends with 0.
TEST(WindowProbe, HeadlessOpensReportsAndClosesOnEscape) {
  int status = -1;
  const std::string out =
      run("sh -c \"printf 'key 65\\nkey 27\\n' | " + std::string(VELIO_WINDOW_PROBE) +
              " --backend headless --mode own --size 320x180\"",
          &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("{\"x\":80,\"y\":80,\"width\":320,\"height\":180,\"dpi\":96,\"fullscreen\":false}"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"name\":\"WM_KEYDOWN\",\"wparam\":65"), std::string::npos);
  EXPECT_NE(out.find("\"name\":\"WM_CLOSE\""), std::string::npos);
  EXPECT_NE(out.find("\"name\":\"WM_DESTROY\""), std::string::npos);
  // Window-thread mode: the engine's window thread owns the window; Escape
  // closes it the same way.
  const std::string threaded = run("sh -c \"printf 'key 27\\n' | " + std::string(VELIO_WINDOW_PROBE) +
                                       " --backend headless --mode thread --size 320x180\"",
                                   &status);
  EXPECT_EQ(status, 0) << threaded;
  EXPECT_NE(threaded.find("{\"x\":80,\"y\":80,\"width\":320,\"height\":180,\"dpi\":96,\"fullscreen\":false}"),
            std::string::npos)
      << threaded;
}

// The probe in window-thread mode against its own Xvfb, driven by xdotool.
struct ThreadProbe {
  Xvfb server;
  Child probe;
  std::string window;  // the X id xdotool found
  bool start(const std::vector<std::string>& extra = {}) {
    if (!have_tool("/usr/bin/xdotool") || !server.start()) return false;
    std::vector<std::string> args = {VELIO_WINDOW_PROBE, "--backend", "x11", "--mode", "thread", "--size", "640x360"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!probe.start(args, true)) return false;
    // Its first line comes after the overlays' fonts load, which takes
    // long on a loaded machine.
    if (!wait_for("\"width\":640", nullptr, 30000)) return false;
    for (const auto end = media::test::wait_end(); media::test::before(end) && window.empty();) {
      window = run("xdotool search --class MediaEngineCanvas");
      window = window.substr(0, window.find('\n'));
      if (window.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (window.empty()) return false;
    run("xdotool windowfocus --sync " + window);
    return true;
  }
  // Reads lines until one holds `text`, at most `ms` (10 s) without a
  // line; the lines read before it in `*before`.
  bool wait_for(const std::string& text, std::vector<std::string>* before = nullptr, uint32_t ms = 10000) {
    std::string line;
    while (probe.read_line(&line, ms)) {
      if (line.find(text) != std::string::npos) return true;
      if (before != nullptr) before->push_back(line);
    }
    return false;
  }
  // The next line holding `text` (at most 10 s without a line); "" when none.
  std::string line_with(const std::string& text) {
    std::string line;
    while (probe.read_line(&line, 10000)) {
      if (line.find(text) != std::string::npos) return line;
    }
    return "";
  }
  // Holds a key down for `ms` while the server repeats it.
  void hold(const std::string& key, uint32_t ms) {
    run("xdotool keydown " + key);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    run("xdotool keyup " + key);
  }
};

// Four integers after `key` ("key":[a,b,c,d]); empty when absent or empty.
std::vector<int> box_of(const std::string& json, const std::string& key) {
  std::vector<int> v;
  size_t at = json.find("\"" + key + "\":[");
  if (at == std::string::npos) return v;
  const char* p = json.c_str() + at + key.size() + 4;
  while (*p != ']' && *p != 0 && v.size() < 4) {
    char* end = nullptr;
    v.push_back(int(std::strtol(p, &end, 10)));
    if (end == p) return {};
    p = *end == ',' ? end + 1 : end;
  }
  return v.size() == 4 ? v : std::vector<int>{};
}

size_t count_with(const std::vector<std::string>& lines, const std::string& text) {
  return size_t(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// A held Left under the server's auto-repeat: at zoom 1 one back step (one
// gesture however many repeats); Ctrl+wheel zooms and says so; zoomed, the
// held key pans the centre left and gives no gesture.
TEST(WindowProbe, X11ThreadModeHeldLeftStepsOnceThenPansWhenZoomed) {
  if (!have_tool("/usr/bin/xset")) GTEST_SKIP() << "xset missing";
  ThreadProbe p;
  if (!p.start()) GTEST_SKIP() << "Xvfb or xdotool missing";
  run("xset r rate 200 30");
  p.hold("Left", 800);
  run("xdotool mousemove 400 260 keydown ctrl click 4 keyup ctrl");
  std::vector<std::string> before;
  ASSERT_TRUE(p.wait_for("{\"status\":\"Zoom \xC2\xB7 1.3\xC3\x97\"}", &before));
  EXPECT_EQ(count_with(before, "\"gesture\""), 1u);
  p.hold("Left", 800);
  run("xdotool key F11");
  before.clear();
  ASSERT_TRUE(p.wait_for("\"fullscreen\":true", &before));
  EXPECT_EQ(count_with(before, "\"gesture\""), 0u);
  float centre_x = 0.5f;
  for (const std::string& l : before) {
    const size_t at = l.find("\"centre_x\":");
    if (at != std::string::npos) centre_x = std::strtof(l.c_str() + at + 11, nullptr);
  }
  EXPECT_LT(centre_x, 0.45f);
  run("xdotool key Escape");
  EXPECT_EQ(p.probe.wait(10000), 0);
}

// F11 fills the 1280x800 screen and a second F11 gives back exactly the
// window's place and size.
TEST(WindowProbe, X11ThreadModeFullscreenFillsTheMonitorAndReturnsExactly) {
  ThreadProbe p;
  if (!p.start()) GTEST_SKIP() << "Xvfb or xdotool missing";
  run("xdotool key F11");
  EXPECT_TRUE(p.wait_for("{\"x\":0,\"y\":0,\"width\":1280,\"height\":800,\"dpi\":96,\"fullscreen\":true}"));
  run("xdotool key F11");
  EXPECT_TRUE(p.wait_for("{\"x\":80,\"y\":80,\"width\":640,\"height\":360,\"dpi\":96,\"fullscreen\":false}"));
  run("xdotool key Escape");
  EXPECT_EQ(p.probe.wait(10000), 0);
}

// "/" opens the command bar, typed letters fill it and Return submits them.
TEST(WindowProbe, X11ThreadModeTypedCommandReachesSubmit) {
  ThreadProbe p;
  if (!p.start()) GTEST_SKIP() << "Xvfb or xdotool missing";
  run("xdotool type --delay 120 /play");
  run("xdotool key Return");
  EXPECT_TRUE(p.wait_for("{\"submit\":\"play\"}"));
  run("xdotool key Escape");
  EXPECT_EQ(p.probe.wait(10000), 0);
}

// At 144 DPI (Xft.dpi) the probe's corner drag stops at 320x180 scaled by
// 1.5, and Escape typed by xdotool closes it.
TEST(WindowProbe, X11CornerDragStopsAtScaledMinimum) {
  if (!have_tool("/usr/bin/xdotool") || !have_tool("/usr/bin/xrdb")) GTEST_SKIP() << "xdotool or xrdb missing";
  Xvfb server;
  if (!server.start()) GTEST_SKIP() << "Xvfb missing";
  const std::string path = scratch_path("velio_probe_dpi.xrdb");
  std::ofstream(path) << "Xft.dpi: 144\n";
  run("xrdb -nocpp -merge " + path);
  Child probe;
  ASSERT_TRUE(probe.start({VELIO_WINDOW_PROBE, "--backend", "x11", "--mode", "own", "--size", "640x360"}, true));
  std::string line;
  bool opened = false;
  while (!opened && probe.read_line(&line, 5000)) opened = line.find("\"dpi\":144") != std::string::npos;
  ASSERT_TRUE(opened) << line;
  run("xdotool mousemove 716 436 mousedown 1 mousemove 400 300 mousemove 100 100 mouseup 1");
  bool smallest = false;
  while (!smallest && probe.read_line(&line, 5000)) {
    smallest = line.find("\"width\":480,\"height\":270") != std::string::npos;
  }
  EXPECT_TRUE(smallest) << line;
  run("xdotool key Escape");
  EXPECT_EQ(probe.wait(10000), 0);
}

}  // namespace
}  // namespace media::platform

namespace media::platform {
namespace {

// The present's swizzle: every SIMD form gives the scalar reference's bytes,
// whatever the row length and alignment.
TEST(WindowX11Swizzle, SimdFormsMatchTheScalarReference) {
  std::vector<uint8_t> in(1931 * 4 + 64), ref(1931 * 4 + 64), out(1931 * 4 + 64);
  uint32_t seed = 12345;
  for (uint8_t& b : in) {
    seed = seed * 1103515245u + 12345u;
    b = uint8_t(seed >> 16);
  }
  const uint32_t lengths[] = {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 33, 1920, 1931};
  for (const uint32_t n : lengths) {
    for (const uint32_t shift : {0u, 1u, 3u}) {
      x11_swizzle_bgrx(in.data() + shift, ref.data() + shift, n, kSimdScalar);
      for (const SimdLevel level : {kSimdSse2, kSimdAvx2}) {
        std::fill(out.begin(), out.end(), 0xEE);
        x11_swizzle_bgrx(in.data() + shift, out.data() + shift, n, level);
        EXPECT_TRUE(std::equal(ref.begin() + shift, ref.begin() + shift + n * 4, out.begin() + shift))
            << "length " << n << " offset " << shift << " level " << int(level);
        EXPECT_EQ(out[shift + n * 4], 0xEE);  // nothing written past the row
      }
    }
  }
  const uint8_t pixel[4] = {10, 20, 30, 40};
  uint8_t bgrx[4];
  x11_swizzle_bgrx(pixel, bgrx, 1, kSimdScalar);
  EXPECT_EQ(bgrx[0], 30);
  EXPECT_EQ(bgrx[1], 20);
  EXPECT_EQ(bgrx[2], 10);
  EXPECT_EQ(bgrx[3], 0);
}

}  // namespace
}  // namespace media::platform

namespace media::platform {
namespace {
using namespace x11_test;

// The toast (Latin and Hebrew) and the palette with Hebrew typed by xdotool,
// over the presented pattern, read back from `import -window` with OpenCV:
// the pattern unchanged outside the panels at the top, text ink in the
// toast, and the right-to-left palette text ink in the box's right half.
bool have_screenshots() {
  return have_tool("/usr/bin/import") && have_tool("/usr/bin/python3") &&
         run("/usr/bin/python3 -c 'import cv2, numpy; print(1)'") == "1\n";
}

std::string box_text(const std::vector<int>& b) {
  return std::to_string(b[0]) + "," + std::to_string(b[1]) + "," + std::to_string(b[2]) + "," + std::to_string(b[3]);
}

// The probe's window read back with `import` and the screenshot script
// (with its --scissor and --ink arguments) until `done` holds, bounded in
// time (each read takes seconds on a loaded machine); the last answer.
template <class F>
std::string screenshot_until(const ThreadProbe& p, const std::string& args, F done) {
  const std::string png = scratch_path("velio_probe_shot.png");
  std::string out;
  for (const auto end = media::test::wait_end(); media::test::before(end);) {
    run("import -window " + p.window + " " + png);
    out = run("/usr/bin/python3 " VELIO_OVERLAY_SCREENSHOT " " + png + " " + args);
    if (done(out)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return out;
}

// The number after `key` ("key":N); -1 when absent.
double number_of(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\":");
  return at == std::string::npos ? -1.0 : std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

bool near_box(const std::vector<int>& a, const std::vector<int>& b, int tolerance) {
  if (a.size() != 4 || b.size() != 4) return false;
  for (int i = 0; i < 4; ++i) {
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  }
  return true;
}

TEST(WindowProbe, X11ThreadModeToastAndHebrewPaletteOverThePattern) {
  if (!have_screenshots()) GTEST_SKIP() << "imagemagick, python3 or OpenCV missing";
  ThreadProbe p;
  if (!p.start({"--toast", "Audio \xC2\xB7 \xD7\xA2\xD7\x91\xD7\xA8\xD7\x99\xD7\xAA", "--palette", "--hold"})) {
    GTEST_SKIP() << "Xvfb or xdotool missing";
  }
  run("xdotool type --delay 120 /\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D");
  const std::string png = scratch_path("velio_probe_overlays.png");
  std::string out;
  std::vector<int> toast, palette;
  // Polled, bounded: the rasters land a few frames after the text.
  for (const auto end = media::test::wait_end(); media::test::before(end) && (toast.empty() || palette.empty());) {

    run("import -window " + p.window + " " + png);
    out = run("/usr/bin/python3 " VELIO_OVERLAY_SCREENSHOT " " + png);
    toast = box_of(out, "toast_ink");
    palette = box_of(out, "palette_ink");
    if (toast.empty() || palette.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(toast.size(), 4u) << out;
  ASSERT_EQ(palette.size(), 4u) << out;
  const std::vector<int> changed = box_of(out, "changed");
  ASSERT_EQ(changed.size(), 4u) << out;
  EXPECT_LT(changed[3], 240) << "the lower part of the window keeps the pattern: " << out;
  EXPECT_GT(changed[0], 0) << out;
  EXPECT_LT(changed[2], 639) << out;
  EXPECT_LT(toast[0], 320) << out;  // the toast's text, centred
  EXPECT_GT(toast[2], 320) << out;
  EXPECT_GT(palette[0], 320) << "right-to-left text starts at the box's right: " << out;
  run("xdotool key Escape");
  run("xdotool key Escape");
  EXPECT_EQ(p.probe.wait(10000), 0);
}

// The warm-up strings of both raster threads as toasts over the pattern:
// the screenshot's text ink where the probe says the raster landed (its
// ink placed at the text origin), within a pixel, and the pattern unchanged
// outside the toast's scissor.
TEST(WindowProbe, X11ThreadModeWarmUpStringsAsToastsLandAtTheirOrigins) {
  if (!have_screenshots()) GTEST_SKIP() << "imagemagick, python3 or OpenCV missing";
  const char* strings[] = {
      "Audio \xC2\xB7 \xD7\xA2\xD7\x91\xD7\xA8\xD7\x99\xD7\xAA \xD8\xA7\xD9\x84\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A\xD8\xA9 "
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xD0\xA0\xD1\x83\xD1\x81",
      "Aa \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E "
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"};
  for (const char* text : strings) {
    ThreadProbe p;
    // Held, so that screenshots slower than any hold still find it; the
    // ink line comes after the present that drew the toast fully shown.
    if (!p.start({"--toast", text, "--hold"})) GTEST_SKIP() << "Xvfb or xdotool missing";
    const std::string landed = p.line_with("\"toast_ink\"");
    const std::vector<int> ink = box_of(landed, "toast_ink"), scissor = box_of(landed, "toast_scissor");
    ASSERT_EQ(ink.size(), 4u) << landed;
    ASSERT_EQ(scissor.size(), 4u) << landed;
    const std::string out = screenshot_until(p, "--scissor " + box_text(scissor) + " --ink " + box_text(ink),
                                             [&](const std::string& o) {
                                               return near_box(box_of(o, "ink"), ink, 1) && number_of(o, "outside") == 0.0;
                                             });
    EXPECT_TRUE(near_box(box_of(out, "ink"), ink, 1)) << text << "\n" << landed << "\n" << out;
    EXPECT_EQ(number_of(out, "outside"), 0.0) << out;
    run("xdotool key Escape");
    EXPECT_EQ(p.probe.wait(10000), 0);
  }
}

// The dock over the pattern: shown after a pointer move, inside its scissor
// only, and gone again once 2.5 s pass without activity (both polled with
// a bounded wait).
TEST(WindowProbe, X11ThreadModeDockShowsOnAPointerMoveAndHidesAgain) {
  if (!have_screenshots()) GTEST_SKIP() << "imagemagick, python3 or OpenCV missing";
  ThreadProbe p;
  if (!p.start({"--dock"})) GTEST_SKIP() << "Xvfb or xdotool missing";
  // The controls' first move shows the dock for a while; then it hides.
  std::string line = p.line_with("\"dock\":0");
  ASSERT_FALSE(line.empty());
  const std::vector<int> scissor = box_of(line, "dock_scissor");
  ASSERT_EQ(scissor.size(), 4u) << line;
  EXPECT_LT(scissor[0], scissor[2]);
  EXPECT_GT(scissor[1], 180) << "near the bottom: " << line;
  const std::string args = "--scissor " + box_text(scissor);
  auto changed = [](const std::string& o) { return box_of(o, "changed").size() == 4u; };
  std::string out = screenshot_until(p, args, [&](const std::string& o) { return !changed(o); });
  ASSERT_FALSE(changed(out)) << "hidden: the whole pattern " << out;
  // Away from the dock's parts, so nothing stays hovered.
  run("xdotool mousemove --window " + p.window + " 120 60 mousemove --window " + p.window + " 140 70");
  ASSERT_FALSE(p.line_with("\"dock\":1").empty());
  // A screenshot can catch a frame part way (changes outside the scissor
  // from a redraw in flight): retaken, a bounded number of times.
  // Under load one screenshot can take longer than the dock stays up, so
  // each miss moves the pointer again to keep it shown.
  int moves = 0;
  out = screenshot_until(p, args, [&](const std::string& o) {
    if (changed(o) && number_of(o, "outside") == 0.0) return true;
    const char* at = (++moves % 2) != 0 ? " 130 64" : " 140 70";
    run("xdotool mousemove --window " + p.window + at);
    return false;
  });
  ASSERT_TRUE(changed(out)) << out;
  EXPECT_EQ(number_of(out, "outside"), 0.0) << "nothing drawn outside the scissor: " << out;
  const std::vector<int> c = box_of(out, "changed");
  EXPECT_GE(c[0], scissor[0]);
  EXPECT_GE(c[1], scissor[1]);
  EXPECT_LT(c[2], scissor[2]);
  EXPECT_LT(c[3], scissor[3]);
  ASSERT_FALSE(p.line_with("\"dock\":0").empty()) << "hidden again without activity";
  out = screenshot_until(p, args, [&](const std::string& o) { return !changed(o); });
  EXPECT_FALSE(changed(out)) << out;
  run("xdotool key Escape");
  EXPECT_EQ(p.probe.wait(10000), 0);
}

// Music mode: the audio visual replaces the pattern over the whole window.
TEST(WindowProbe, X11ThreadModeVisualCoversTheWholeWindow) {
  if (!have_screenshots()) GTEST_SKIP() << "imagemagick, python3 or OpenCV missing";
  ThreadProbe p;
  if (!p.start({"--visual"})) GTEST_SKIP() << "Xvfb or xdotool missing";
  auto covered = [](const std::string& o) { return number_of(o, "changed_fraction") > 0.97; };
  const std::string out = screenshot_until(p, "", covered);
  EXPECT_TRUE(covered(out)) << out;
  const std::vector<int> c = box_of(out, "changed");
  ASSERT_EQ(c.size(), 4u) << out;
  EXPECT_EQ(c[0], 0);
  EXPECT_EQ(c[1], 0);
  EXPECT_EQ(c[2], 639);
  EXPECT_EQ(c[3], 359);
  run("xdotool key Escape");
  EXPECT_EQ(p.probe.wait(10000), 0);
}

}  // namespace
}  // namespace media::platform
