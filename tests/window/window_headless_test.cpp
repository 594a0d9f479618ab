// The headless backend's injections as the engine's window procedure sees
// them: key lparam bits, text as UTF-16 units, clicks through the hit test
// and mouse activation, the wheel, IME strings, DPI and settings changes,
// monitors, host windows with their location hook, the clipboard, the
// failure hooks, and the present surface fed by the CPU GPU's swap chain.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/platform/gpu/gpu_graphics.h"
#include "engine/platform/gpu/gpu_swap_chain.h"
#include "engine/platform/status.h"
#include "engine/platform/window/window_headless.h"
#include "engine/platform/window/window_surface.h"
#include "engine/platform/window/window_system.h"
#include "tests/gpu/gpu_draw_support.h"
#include "tests/window/window_test_support.h"

using namespace media::platform;
using namespace media::platform::window_test;

namespace {

// Reads the calling thread's queue until the peek returns false. Nothing is translated or
// dispatched, so tests see the queued messages raw and in order. Calls sent straight to the window
// procedure, such as the hit test, show up in rig.recorder instead.
std::vector<WindowMsg> drain(WindowSystem* s) {
  std::vector<WindowMsg> out;
  WindowMsg m;
  while (window_peek_message(s, &m, 0, 0, 0, kPmRemove)) out.push_back(m);
  return out;
}

TEST(WindowHeadless, DefaultsAreOneFullHdMonitorAt96DpiAnd60Hz) {
  SystemRig rig;
  WindowSystem* s = rig.system;
  EXPECT_EQ(window_backend_default(), WindowBackend::Headless);
  const WindowHandle w = make_window(s, &rig.recorder);
  WindowMonitor m;
  ASSERT_TRUE(window_monitor_info(s, window_monitor_nearest(s, w), &m));
  EXPECT_EQ(m.rect.right, 1920);
  EXPECT_EQ(m.rect.bottom, 1080);
  EXPECT_EQ(m.dpi, 96u);
  EXPECT_EQ(m.refresh_numerator, 60u);
  EXPECT_EQ(m.refresh_denominator, 1u);
  EXPECT_EQ(window_get_dpi(s, w), 96u);
  WindowRect r;
  ASSERT_TRUE(window_get_rect(s, w, &r));
  // make_window's default place is used here: left 80 plus a width of 640 gives right 720. Later
  // tests add this 80, 80 origin to client points to get screen points.
  EXPECT_EQ(r.left, 80);
  EXPECT_EQ(r.right, 720);
  char title[16];
  ASSERT_TRUE(window_get_title(s, w, title, sizeof title));
  EXPECT_STREQ(title, "test");
  EXPECT_TRUE(window_client_area_animation(s));
  // The set-up has already registered kTestClass, so a second registration under the same name is
  // refused with its own error code.
  EXPECT_EQ(window_register_class(s, kTestClass, record_proc), kErrorClassAlreadyExists);
}

// Each lparam holds the repeat count in the low word, the scan code from bit 16, then the
// extended, Alt, previous-state and transition bits. Left pressed once is 1 | 0x4B0000 | 0x1000000
// = 0x014B0001.
TEST(WindowHeadless, KeysCarryWin32LparamBits) {
  SystemRig rig;
  WindowSystem* s = rig.system;
  const WindowHandle w = make_window(s, &rig.recorder);
  struct Case {
    uint32_t vk;
    bool down, repeat;
    uint32_t message;
    uint64_t lparam;
  };
  // Alt is held from the Alt row on; Ctrl too from the Ctrl row (not a system key).
  const Case cases[] = {
      {kVkEscape, true, false, kWmKeyDown, 1 | (0x01u << 16)},
      {kVkEscape, false, false, kWmKeyUp, 1 | (0x01u << 16) | kKeyPreviousStateBit | kKeyTransitionBit},
      {kVkLeft, true, false, kWmKeyDown, 1 | (0x4Bu << 16) | kKeyExtendedBit},
      {kVkLeft, true, true, kWmKeyDown, 1 | (0x4Bu << 16) | kKeyExtendedBit | kKeyPreviousStateBit},
      {kVkReturn, true, false, kWmKeyDown, 1 | (0x1Cu << 16)},
      {kVkMenu, true, false, kWmSysKeyDown, 1 | (0x38u << 16) | kKeyAltBit},
      {'R', true, false, kWmSysKeyDown, 1 | (0x13u << 16) | kKeyAltBit},
      {kVkControl, true, false, kWmKeyDown, 1 | (0x1Du << 16) | kKeyAltBit},
      {'K', true, false, kWmKeyDown, 1 | (0x25u << 16) | kKeyAltBit},
  };
  // The rows share one keyboard and run in order, so a row depends on the keys left down by those
  // before it. Moving a row above the Alt row, for example, would change its expected Alt bit.
  for (const Case& c : cases) {
    ASSERT_EQ(headless_inject_key(s, w, c.vk, c.down, c.repeat), kErrorSuccess);
    // Draining after each injection keeps one row's message from being counted in the next.
    const std::vector<WindowMsg> got = drain(s);
    ASSERT_EQ(got.size(), 1u) << c.vk;
    EXPECT_EQ(got[0].message, c.message) << c.vk;
    EXPECT_EQ(uint64_t(got[0].lparam), c.lparam) << c.vk;
    EXPECT_EQ(got[0].wparam, c.vk);
    EXPECT_EQ(got[0].flags, kWindowMsgInjected);
  }
  // With Ctrl or Alt still down, the letter below would not be typed as a plain character.
  headless_inject_key(s, w, kVkControl, false, false);
  headless_inject_key(s, w, kVkMenu, false, false);
  // Key state follows the messages a thread has read, so the two releases must be read, not just
  // injected, before the letter is translated.
  drain(s);
  // TranslateMessage types letters (shifted, or as control codes with Ctrl).
  headless_inject_key(s, w, 'A', true, false);
  WindowMsg m;
  ASSERT_TRUE(window_peek_message(s, &m, 0, 0, 0, kPmRemove));
  // The first peek took the key press. Translating it queues a separate character message, which
  // the second peek finds.
  EXPECT_TRUE(window_translate(s, &m));
  ASSERT_TRUE(window_peek_message(s, &m, 0, 0, 0, kPmRemove));
  EXPECT_EQ(m.message, kWmChar);
  // The key code is the capital letter's, but Shift is up, so the character is lower case.
  EXPECT_EQ(m.wparam, uint64_t('a'));
}

TEST(WindowHeadless, TextArrivesAsUtf16Units) {
  SystemRig rig;
  WindowSystem* s = rig.system;
  const WindowHandle w = make_window(s, &rig.recorder);
  struct Case {
    const char* utf8;
    std::vector<uint16_t> units;
  };
  // The astral row is U+1F3AC: less 0x10000 it is 0xF3AC, whose top bits 0x3C give 0xD83C and low
  // ten bits 0x3AC give 0xDFAC. Broken input becomes U+FFFD: the overlong pair gives one for each
  // byte, the encoded surrogate and the cut sequence one for the whole. The stray-byte literal is
  // split in two because the letter b is a hex digit and would otherwise be read as part of the
  // escape.
  const Case cases[] = {
      {"/play", {'/', 'p', 'l', 'a', 'y'}},
      {"\xD7\xA9\xD7\x9C", {0x05E9, 0x05DC}},                  // Hebrew
      {"\xF0\x9F\x8E\xAC", {0xD83C, 0xDFAC}},                  // an astral character as a pair
      {"a\xFF" "b", {'a', 0xFFFD, 'b'}},                       // a stray byte
      {"\xC0\xAF", {0xFFFD, 0xFFFD}},                          // an overlong form
      {"\xED\xA0\x80", {0xFFFD}},                              // an encoded surrogate
      {"\xE2\x82", {0xFFFD}},                                  // cut short at the end
  };
  for (const Case& c : cases) {
    // Malformed text is still accepted with success; only the units that arrive show the
    // replacement.
    ASSERT_EQ(headless_inject_text(s, w, c.utf8), kErrorSuccess);
    std::vector<uint16_t> got;
    for (const WindowMsg& m : drain(s)) {
      EXPECT_EQ(m.message, kWmChar);
      got.push_back(uint16_t(m.wparam));
    }
    // Comparing whole vectors also catches a missing or an extra unit.
    EXPECT_EQ(got, c.units) << c.utf8;
  }
}

TEST(WindowHeadless, ClicksGoThroughHitTestAndActivation) {
  SystemRig rig;
  WindowSystem* s = rig.system;
  const WindowHandle w = make_window(s, &rig.recorder);
  // First click: not focused, so WM_MOUSEACTIVATE comes first; then the press.
  ASSERT_EQ(headless_inject_click(s, w, 100, 50), kErrorSuccess);
  std::vector<WindowMsg> got = drain(s);
  // The hit test and the activation query go directly to the procedure, so they are counted in the
  // recorder below and are not among these three.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].message, kWmSetFocus);
  EXPECT_EQ(got[1].message, kWmLButtonDown);
  // Client presses carry the client point as given, x in the low word and y in the high word.
  EXPECT_EQ(got[1].lparam, int64_t(100 | (50 << 16)));
  EXPECT_EQ(got[1].wparam & kMkLButton, kMkLButton);
  EXPECT_EQ(got[2].message, kWmLButtonUp);
  EXPECT_EQ(rig.recorder.count(kWmMouseActivate), 1u);
  // The press and its release together cost a single hit test.
  EXPECT_EQ(rig.recorder.count(kWmNcHitTest), 1u);
  EXPECT_EQ(window_get_focus(s), w);
  // Focused now: no activation; a caption press becomes WM_NCLBUTTONDOWN
  // with the hit code and the screen point.
  rig.recorder.hit = kHtCaption;
  ASSERT_EQ(headless_inject_button(s, w, 300, 10, true), kErrorSuccess);
  got = drain(s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, kWmNcLButtonDown);
  EXPECT_EQ(got[0].wparam, uint64_t(kHtCaption));
  // The window's origin is 80, 80, so client 300, 10 becomes screen 380, 90.
  EXPECT_EQ(got[0].lparam, int64_t(380 | (90 << 16)));
  EXPECT_EQ(rig.recorder.count(kWmMouseActivate), 1u);
  // Lets the button up again and empties the queue, so the next case starts with no press pending.
  headless_inject_button(s, w, 300, 10, false);
  drain(s);
  // MA_NOACTIVATEANDEAT eats the press of an unfocused window.
  const WindowHandle other = make_window(s, &rig.recorder, 900, 80);
  // Both windows share one recorder. The caption answer left from the case above would turn this
  // press into a non-client one.
  rig.recorder.hit = kHtClient;
  rig.recorder.activate = kMaNoActivateAndEat;
  ASSERT_EQ(headless_inject_button(s, other, 5, 5, true), kErrorSuccess);
  got = drain(s);
  ASSERT_EQ(got.size(), 1u);
  // The focus message still arrives; what is absent is kWmLButtonDown.
  EXPECT_EQ(got[0].message, kWmSetFocus);
}

TEST(WindowHeadless, WheelMovesAndLeave) {
  SystemRig rig;
  WindowSystem* s = rig.system;
  const WindowHandle w = make_window(s, &rig.recorder);
  // Ctrl is held, and its press read, before the wheel turns, so that the wheel message has a
  // modifier to report.
  headless_inject_key(s, w, kVkControl, true, false);
  drain(s);
  ASSERT_EQ(headless_inject_wheel(s, w, 10, 20, -kWheelDelta), kErrorSuccess);
  std::vector<WindowMsg> got = drain(s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, kWmMouseWheel);
  // The delta is the signed high word of wparam: -120 is stored as 0xFF88 and needs the int16_t
  // cast to read as negative.
  EXPECT_EQ(int16_t(got[0].wparam >> 16), -120);
  // Equality, not a bit test: Ctrl must be the only flag in the low word.
  EXPECT_EQ(got[0].wparam & 0xFFFF, kMkControl);
  EXPECT_EQ(got[0].lparam, int64_t(90 | (100 << 16)));  // screen point
  int32_t cx = 0, cy = 0;
  // The wheel injection also moves the cursor. Converting its screen position back must give the
  // client point 10, 20 that was passed in.
  window_cursor_pos(s, &cx, &cy);
  ASSERT_TRUE(window_screen_to_client(s, w, &cx, &cy));
  EXPECT_EQ(cx, 10);
  EXPECT_EQ(cy, 20);
  headless_inject_key(s, w, kVkControl, false, false);
  drain(s);
  // Moves inside report the signed client point; leaving gives one
  // WM_MOUSELEAVE per tracking request.
  ASSERT_EQ(headless_inject_move(s, w, 5, 6), kErrorSuccess);
  got = drain(s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].lparam, int64_t(5 | (6 << 16)));
  // One request pays for one leave message: the move to -10 uses it up, and the move to -20 then
  // gives nothing.
  EXPECT_TRUE(window_track_leave(s, w));
  headless_inject_move(s, w, -10, 6);
  headless_inject_move(s, w, -20, 6);
  got = drain(s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, kWmMouseLeave);
  // With the capture the window keeps the moves outside it.
  window_set_capture(s, w);
  headless_inject_move(s, w, -30, 6);
  got = drain(s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, kWmMouseMove);
  // Each coordinate is cut to 16 bits, so -30 becomes 0x10000 - 30 = 0xFFE2 and its sign does not
  // spill into y.
  EXPECT_EQ(got[0].lparam, int64_t(0xFFE2 | (6 << 16)));
  EXPECT_TRUE(window_release_capture(s));
  got = drain(s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, kWmCaptureChanged);
}

TEST(WindowHeadless, ImeStringsAreReadableFromTheComposition) {
  SystemRig rig;
  WindowSystem* s = rig.system;
  const WindowHandle w = make_window(s, &rig.recorder);
  // The third argument is the text being composed and the fourth the committed result; null leaves
  // that part out. With no result the composition stays open, so no end message follows.
  ASSERT_EQ(headless_inject_ime(s, w, "\xE3\x81\x8B", nullptr), kErrorSuccess);  // か, still composing
  std::vector<WindowMsg> got = drain(s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, kWmImeStartComposition);
  EXPECT_EQ(got[1].message, kWmImeComposition);
  EXPECT_EQ(got[1].lparam, kGcsCompStr);
  uint16_t units[8];
  // The flag picks the string: false reads the composition, true the result. The return value is
  // the length in UTF-16 units.
  ASSERT_EQ(window_ime_string(s, w, false, units, 8), 1u);
  EXPECT_EQ(units[0], 0x304B);
  EXPECT_EQ(window_ime_string(s, w, true, units, 8), 0u);
  ASSERT_EQ(headless_inject_ime(s, w, nullptr, "\xE6\xBC\xA2\xE5\xAD\x97"), kErrorSuccess);  // 漢字
  got = drain(s);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].lparam, kGcsResultStr);
  EXPECT_EQ(got[2].message, kWmImeEndComposition);
  // The result can still be read after the end message has been taken from the queue.
  ASSERT_EQ(window_ime_string(s, w, true, units, 8), 2u);
  EXPECT_EQ(units[1], 0x5B57);
  EXPECT_TRUE(window_ime_associate(s, w, true));
  EXPECT_TRUE(window_ime_place(s, w, 10, 20, 10, 40));
  EXPECT_TRUE(window_ime_cancel(s, w));
  // Cancelling empties the composition string.
  EXPECT_EQ(window_ime_string(s, w, false, units, 8), 0u);
}

TEST(WindowHeadless, DpiSettingsAndMonitorsReachTheWindows) {
  SystemRig rig;
  WindowSystem* s = rig.system;
  const WindowHandle w = make_window(s, &rig.recorder, 100, 100, 400, 300);
  ASSERT_TRUE(headless_set_dpi(s, 0, 144));
  Seen dpi{};
  ASSERT_TRUE(rig.recorder.find(kWmDpiChanged, &dpi));  // sent: handled before the call returned
  // Both words of wparam hold the new DPI, one for each axis: 0x00900090 for 144.
  EXPECT_EQ(dpi.wparam, (144u << 16) | 144u);
  EXPECT_EQ(window_get_dpi(s, w), 144u);
  std::vector<WindowMsg> got = drain(s);
  // kWmDpiChanged went directly to the procedure, so only the posted settings message is left in
  // the queue.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, kWmSettingChange);
  // The second argument is a monitor index, and there is no monitor 3 here.
  EXPECT_FALSE(headless_set_dpi(s, 3, 144));

  headless_set_client_area_animation(s, false);
  EXPECT_FALSE(window_client_area_animation(s));
  got = drain(s);
  ASSERT_EQ(got.size(), 1u);
  // wparam names the setting that changed.
  EXPECT_EQ(got[0].wparam, uint64_t(kSpiGetClientAreaAnimation));

  // Two monitors: the window belongs to the nearer; the virtual screen spans both.
  const WindowMonitor two[2] = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96, 60, 1, 1},
                                {{1920, 0, 3200, 1024}, {1920, 0, 3200, 1024}, 96, 75, 1, 0}};
  ASSERT_TRUE(headless_set_monitors(s, two, 2));
  got = drain(s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, kWmDisplayChange);
  EXPECT_EQ(window_monitor_nearest(s, w), 0);
  // Left edge 2500 lies within the second monitor's 1920 to 3200.
  ASSERT_TRUE(window_set_pos(s, w, 2500, 500, 400, 300, kSwpNoZOrder));
  EXPECT_EQ(window_monitor_nearest(s, w), 1);
  const WindowRect v = window_virtual_screen(s);
  // The bounds are the union of both monitors: right is the larger of 1920 and 3200, bottom the
  // larger of 1080 and 1024.
  EXPECT_EQ(v.right, 3200);
  EXPECT_EQ(v.bottom, 1080);
  // An empty monitor list is refused.
  EXPECT_FALSE(headless_set_monitors(s, two, 0));
}

// What on_location saw. Plain fields are enough because the hook runs on the same thread that
// reads them.
struct HookSeen {
  int32_t tid = 0;
  int calls = 0;
};
HookSeen* g_hook_seen = nullptr;  // the hook callback has no context argument, as WINEVENTPROC

// Follows g_hook_seen without a null check, so the pointer must be set before a hook is installed.
void on_location(WindowSystem*, uint32_t, uint32_t event, WindowHandle, int32_t, int32_t) {
  if (event == kEventObjectLocationChange) {
    g_hook_seen->tid = window_current_thread_id();
    ++g_hook_seen->calls;
  }
}

TEST(WindowHeadless, HostWindowsTakeChildrenAndRunTheHookOnTheHookingThread) {
  SystemRig rig;
  WindowSystem* s = rig.system;
  HookSeen seen;
  g_hook_seen = &seen;
  const WindowHandle host = headless_host_create(s, 20, 20);
  ASSERT_NE(host, 0u);
  EXPECT_TRUE(window_is_foreign(host));
  WindowRect r;
  ASSERT_TRUE(window_get_client_rect(s, host, &r));
  EXPECT_EQ(r.right, 20);
  const WindowHandle child = make_window(s, &rig.recorder, 0, 0, 64, 64, host);
  ASSERT_NE(child, 0u);
  EXPECT_EQ(window_find_child(s, host, kTestClass), child);
  const uint32_t hook = window_hook_location(s, host, on_location);
  ASSERT_NE(hook, 0u);
  // The resize comes from a second thread that is joined at once, so it has finished before the
  // count is checked. A count of 0 then means the callback is waiting for this thread's loop, not
  // that the resize is late.
  std::thread([&] {
    EXPECT_TRUE(headless_host_resize(s, host, 64, 48));
    window_thread_end(s);
  }).join();
  EXPECT_EQ(seen.calls, 0);  // runs inside the hooking thread's own loop
  rig.pump();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.tid, window_current_thread_id());
  EXPECT_TRUE(window_unhook(s, hook));
  // A resize after the unhook must leave the count at 1, even once the queue is pumped.
  headless_host_resize(s, host, 80, 48);
  rig.pump();
  EXPECT_EQ(seen.calls, 1);
  headless_host_destroy(s, host);
  EXPECT_FALSE(window_is_window(s, host));
  // A destroyed host can neither be hooked nor serve as a parent; both calls return 0.
  EXPECT_EQ(window_hook_location(s, host, on_location), 0u);
  uint32_t error = 0;
  EXPECT_EQ(window_create(s, 0, kTestClass, "", kWsChild, 0, 0, 64, 64, host, &rig.recorder, &error), 0u);
  EXPECT_EQ(error, kErrorInvalidWindowHandle);
}

TEST(WindowHeadless, ClipboardKeepsUnicodeTextAndFaultsFailTheirCalls) {
  SystemRig rig;
  WindowSystem* s = rig.system;
  uint16_t units[16];
  // Starts non-zero so the check below proves that a failed read sets the length to 0.
  uint32_t n = 9;
  EXPECT_FALSE(window_clipboard_text(s, units, 16, &n));
  EXPECT_EQ(n, 0u);
  headless_set_clipboard(s, "a\nb\xFF");
  ASSERT_TRUE(window_clipboard_has_text(s));
  ASSERT_TRUE(window_clipboard_text(s, units, 16, &n));
  // Four units: the line feed stays single, with no carriage return added, and the stray byte
  // becomes U+FFFD.
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(units[1], '\n');
  EXPECT_EQ(units[3], 0xFFFD);
  ASSERT_TRUE(window_clipboard_text(s, units, 2, &n));  // cut to the caller's room
  EXPECT_EQ(n, 2u);

  // The third argument is how many calls fail. With 1, the next call fails and the one after it
  // works again, a pattern repeated for each fault below.
  headless_fail(s, WindowFault::Clipboard, 1, 0);
  EXPECT_FALSE(window_clipboard_text(s, units, 16, &n));
  EXPECT_TRUE(window_clipboard_text(s, units, 16, &n));
  headless_fail(s, WindowFault::Register, 1, 0);
  EXPECT_NE(window_register_class(s, "Other", record_proc), kErrorSuccess);
  // Success here also shows that the failed attempt did not take the class name.
  EXPECT_EQ(window_register_class(s, "Other", record_proc), kErrorSuccess);
  headless_fail(s, WindowFault::Create, 1, kErrorAccessDenied);
  uint32_t error = 0;
  EXPECT_EQ(window_create(s, 0, kTestClass, "", kWsPopup, 0, 0, 64, 64, 0, &rig.recorder, &error), 0u);
  EXPECT_EQ(error, kErrorAccessDenied);
  const WindowHandle w = make_window(s, &rig.recorder);
  ASSERT_NE(w, 0u);
  headless_fail(s, WindowFault::Rect, 1, 0);
  WindowRect r;
  EXPECT_FALSE(window_get_client_rect(s, w, &r));
  EXPECT_TRUE(window_get_client_rect(s, w, &r));
  headless_fail(s, WindowFault::Post, 1, 0);
  // The queue-full code comes back although the fault was set with error 0; the create fault above
  // returned the code it was given.
  EXPECT_EQ(window_post(s, w, kWmUser, 0, 0), kErrorNotEnoughQuota);
  EXPECT_EQ(window_post(s, w, kWmUser, 0, 0), kErrorSuccess);
  // Removes the post that succeeded, so that the close message is the only one counted after the
  // display drops.
  drain(s);
  // A lost display closes the windows and refuses new ones.
  headless_drop_display(s);
  std::vector<WindowMsg> got = drain(s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, kWmClose);
  // The close is only a queued message; the window goes when its procedure handles it.
  window_dispatch(s, &got[0]);
  EXPECT_FALSE(window_is_window(s, w));
  EXPECT_EQ(make_window(s, &rig.recorder), 0u);
}

TEST(WindowHeadless, SurfaceShowsTheSwapChainsBackBuffers) {
  SystemRig rig;
  WindowSystem* s = rig.system;
  constexpr uint32_t kW = 24, kH = 16;
  const WindowHandle w = make_window(s, &rig.recorder, 80, 80, kW, kH);
  WindowSurface* surface = nullptr;
  ASSERT_EQ(window_surface_create(s, w, &surface), kHrOk);
  uint32_t n = 0, d = 0;
  ASSERT_EQ(surface->refresh_rate(&n, &d), kHrOk);
  EXPECT_EQ(n, 60u);
  std::vector<uint8_t> frame(kW * kH * 4);
  uint32_t fw = 0, fh = 0;
  EXPECT_FALSE(window_surface_copy_frame(surface, frame.data(), frame.size(), &fw, &fh));  // nothing shown yet
  {
    // The device, queue and chain live only in this block. The frame is read after they are gone,
    // so the surface must hold its own copy of the pixels.
    draw_test::DrawRig rig_gpu(kW, kH);
    GpuSwapChain* chain = nullptr;
    ASSERT_EQ(gpu_swap_chain_create(rig_gpu.device, rig_gpu.queue, surface, gpu_swap_chain_desc(kW, kH), &chain),
              kHrOk);
    const uint32_t i = gpu_swap_chain_back_buffer_index(chain);
    GpuResource* b = nullptr;
    ASSERT_EQ(gpu_swap_chain_buffer(chain, i, &b), kHrOk);
    ASSERT_EQ(gpu_create_render_target_view(rig_gpu.rtv, 1, b), kHrOk);
    ASSERT_EQ(gpu_command_list_reset(rig_gpu.list, rig_gpu.allocator), kHrOk);
    // The back buffer must be a render target while it is cleared and go back to the present state
    // before it is presented.
    gpu_cmd_barrier(rig_gpu.list, b, kStatePresent, kStateRenderTarget);
    const float red[4] = {1, 0, 0, 1}, blue[4] = {0, 0, 1, 1};
    gpu_cmd_clear_render_target(rig_gpu.list, rig_gpu.rtv, 1, red, 0, nullptr);
    // Left, top, right, bottom: the band covers rows 4 to 7 at full width. It is cleared after the
    // red, which would otherwise paint over it.
    const GpuRect band{0, 4, int32_t(kW), 8};
    gpu_cmd_clear_render_target(rig_gpu.list, rig_gpu.rtv, 1, blue, 1, &band);
    gpu_cmd_barrier(rig_gpu.list, b, kStateRenderTarget, kStatePresent);
    gpu_release(b);
    ASSERT_EQ(gpu_command_list_close(rig_gpu.list), kHrOk);
    ASSERT_EQ(gpu_queue_execute(rig_gpu.queue, rig_gpu.list), kHrOk);
    ASSERT_EQ(gpu_swap_chain_present(chain, 0, 0), kHrOk);
    // Showing the frame may finish after the present call returns, so the test waits for it before
    // releasing the chain and reading the surface.
    ASSERT_TRUE(gpu_swap_chain_wait_shown(chain, 5000));
    gpu_release(chain);
  }
  EXPECT_EQ(window_surface_present_count(surface), 1u);
  ASSERT_TRUE(window_surface_copy_frame(surface, frame.data(), frame.size(), &fw, &fh));
  EXPECT_EQ(fw, kW);
  EXPECT_EQ(fh, kH);
  // Four bytes a pixel, column 3: row 1 starts at byte (24 + 3) * 4 = 108 and is red, row 5 at
  // (120 + 3) * 4 = 492 and is in the blue band. Byte 0 is red and byte 2 blue.
  const uint8_t* top = &frame[(1 * kW + 3) * 4];
  const uint8_t* mid = &frame[(5 * kW + 3) * 4];
  EXPECT_EQ(top[0], 255);
  EXPECT_EQ(top[2], 0);
  EXPECT_EQ(mid[0], 0);
  EXPECT_EQ(mid[2], 255);

  // A buffer of another size remakes the store; a gone window shows nothing.
  std::vector<uint8_t> big(40 * 30 * 4, 7);
  bool done = false;
  // The lambda captures nothing, so it converts to a plain function pointer; the flag travels
  // through the context pointer.
  GpuPresentShown shown{[](void* c) { *static_cast<bool*>(c) = true; }, &done};
  window_surface_present(surface, GpuPresentBuffer{big.data(), 40 * 4, 40, 30}, shown);
  // Checked with no wait: the callback has run by the time the present returns.
  EXPECT_TRUE(done);
  std::vector<uint8_t> back(40 * 30 * 4);
  ASSERT_TRUE(window_surface_copy_frame(surface, back.data(), back.size(), &fw, &fh));
  EXPECT_EQ(fw, 40u);
  EXPECT_EQ(back, big);
  window_destroy_now(s, w);
  done = false;
  window_surface_present(surface, GpuPresentBuffer{big.data(), 40 * 4, 40, 30}, shown);
  // The callback runs even when the window is gone, so whoever waits for the frame is not left
  // hanging; the failure is reported through last_result.
  EXPECT_TRUE(done);
  EXPECT_EQ(surface->last_result, hresult_from_win32(kErrorInvalidWindowHandle));
  // Counts the swap chain's frame and the 40 by 30 one; the present to the destroyed window adds
  // nothing.
  EXPECT_EQ(window_surface_present_count(surface), 2u);
  // Takes the pointer's address so that it can clear it as well.
  window_surface_destroy(&surface);
  EXPECT_EQ(surface, nullptr);
}

}  // namespace
