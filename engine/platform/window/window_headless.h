// The headless window backend's injections: what a user and a desktop would
// do to velio's windows, made by tests (and by the probe tool) where no
// window system runs. Input is posted to the window's owner queue with the
// injected flag (WindowMsg::flags), as a window system's input would arrive;
// WM_NCHITTEST, WM_MOUSEACTIVATE and WM_DPICHANGED are sent, as Win32 does.
//
// Threads: any thread; a call that sends waits for the owner thread to
// answer (at most the system's send limit).
#pragma once
#include <cstdint>

#include "engine/platform/window/window_system.h"

namespace media::platform {

// A key press (down) or release of virtual key `vk` to the focus window of
// `window`'s thread (`window` itself when none has focus). The headless
// keyboard remembers Shift, Ctrl and Alt: with Alt down and Ctrl up the
// message is WM_SYSKEYDOWN/UP with lparam bit 29. `repeat` sets bit 30 on a
// press (an auto-repeat). kErrorSuccess or the post's failure.
uint32_t headless_inject_key(WindowSystem* system, WindowHandle window, uint32_t vk, bool down, bool repeat);
// One WM_CHAR per UTF-16 unit of `utf8` (an astral character as a surrogate
// pair; bad UTF-8 as U+FFFD). kErrorSuccess, kErrorNoUnicodeTranslation never.
uint32_t headless_inject_text(WindowSystem* system, WindowHandle window, const char* utf8);
// The pointer moves to client point (x, y): WM_MOUSEMOVE inside the window;
// leaving it gives one WM_MOUSELEAVE when leave tracking was asked.
uint32_t headless_inject_move(WindowSystem* system, WindowHandle window, int32_t x, int32_t y);
// Button 1 pressed or released at client point (x, y). A press sends
// WM_NCHITTEST; when the window's thread has not got it focused it first
// sends WM_MOUSEACTIVATE (MA_NOACTIVATEANDEAT eats the press) and gives it
// focus; HTCLIENT posts WM_LBUTTONDOWN (client point), any other area
// WM_NCLBUTTONDOWN (the hit code, screen point). A release posts WM_LBUTTONUP
// (client point). A click is press and release.
uint32_t headless_inject_button(WindowSystem* system, WindowHandle window, int32_t x, int32_t y, bool down);
uint32_t headless_inject_click(WindowSystem* system, WindowHandle window, int32_t x, int32_t y);
// WM_MOUSEWHEEL: `delta` (120 a notch) in wparam's high word, the MK_* bits
// of the headless keyboard in the low word, the screen point of client (x, y).
uint32_t headless_inject_wheel(WindowSystem* system, WindowHandle window, int32_t x, int32_t y, int32_t delta);
// An IME round: WM_IME_STARTCOMPOSITION, then WM_IME_COMPOSITION with
// GCS_COMPSTR for a non-empty `composition` and GCS_RESULTSTR for a
// non-empty `result` (both readable by window_ime_string), and
// WM_IME_ENDCOMPOSITION after a result. Strings of at most 256 units.
uint32_t headless_inject_ime(WindowSystem* system, WindowHandle window, const char* composition, const char* result);
// The window manager's close (WM_CLOSE posted).
uint32_t headless_inject_close(WindowSystem* system, WindowHandle window);
// Any message posted with the injected flag.
uint32_t headless_inject_message(WindowSystem* system, WindowHandle window, uint32_t message, uint64_t wparam,
                                 int64_t lparam);

// The monitor's DPI changes: every window on it gets WM_SETTINGCHANGE
// (posted) and WM_DPICHANGED (sent; wparam the DPI in both words, lparam the
// suggested rectangle scaled about its top-left corner).
bool headless_set_dpi(WindowSystem* system, uint32_t monitor, uint32_t dpi);
// SPI_GETCLIENTAREAANIMATION changes: WM_SETTINGCHANGE to every top-level window.
void headless_set_client_area_animation(WindowSystem* system, bool on);
// Replaces the monitors (1..4; the first is primary): WM_DISPLAYCHANGE to
// every top-level window. False for a bad count or an empty rectangle.
bool headless_set_monitors(WindowSystem* system, const WindowMonitor* monitors, uint32_t count);
// The clipboard holds `utf8` as Unicode text (bad UTF-8 as U+FFFD, at most
// 65,536 units kept); null empties it.
void headless_set_clipboard(WindowSystem* system, const char* utf8);

// A host's window of that client size: the foreign handle, or 0 when the
// table is full. Resizing it posts the location event to each hooking thread.
WindowHandle headless_host_create(WindowSystem* system, int32_t width, int32_t height);
bool headless_host_resize(WindowSystem* system, WindowHandle host, int32_t width, int32_t height);
void headless_host_destroy(WindowSystem* system, WindowHandle host);

// Test hooks: the next `count` calls of that kind fail (with `error`, or
// the call's usual code for 0); dropping the display closes every window
// (WM_CLOSE) and fails every later creation.
enum class WindowFault : uint8_t { Register = 0, Create = 1, Rect = 2, Post = 3, Clipboard = 4 };
void headless_fail(WindowSystem* system, WindowFault kind, uint32_t count, uint32_t error);
void headless_drop_display(WindowSystem* system);
// The send limit (30,000 ms by default), for tests of the time-out.
void headless_set_send_timeout(WindowSystem* system, uint32_t ms);

}  // namespace media::platform
