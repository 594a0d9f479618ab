// The X11 backend's translation table: what an X event means as the
// engine's window messages, as one pure function over the event's fields
// (X protocol values: event types, state masks, keysyms, buttons) so every
// row is tested without a server. The X11 backend fills an X11Event from
// what Xlib delivers and carries the answer out: posts go to the window's
// queue, sends are asked of the window procedure through `ask`, grabs become
// XGrabPointer/XUngrabPointer.
//
// Threads: any; no state but what the caller passes.
#pragma once
#include <cstdint>

namespace media::platform {

// X event types (X.h) and the RandR notification the backend reports.
inline constexpr uint8_t kX11KeyPress = 2;
inline constexpr uint8_t kX11KeyRelease = 3;
inline constexpr uint8_t kX11ButtonPress = 4;
inline constexpr uint8_t kX11ButtonRelease = 5;
inline constexpr uint8_t kX11MotionNotify = 6;
inline constexpr uint8_t kX11LeaveNotify = 8;
inline constexpr uint8_t kX11FocusIn = 9;
inline constexpr uint8_t kX11FocusOut = 10;
inline constexpr uint8_t kX11UnmapNotify = 18;
inline constexpr uint8_t kX11ConfigureNotify = 22;
inline constexpr uint8_t kX11ClientMessage = 33;
inline constexpr uint8_t kX11RandrScreenChange = 200;  // the backend's number for RRScreenChangeNotify
inline constexpr uint8_t kX11CaptureSet = 201;         // velio's SetCapture, for the grab row
inline constexpr uint8_t kX11CaptureRelease = 202;     // velio's ReleaseCapture

// Modifier and button state bits (X.h).
inline constexpr uint32_t kX11ShiftMask = 1u << 0;
inline constexpr uint32_t kX11ControlMask = 1u << 2;
inline constexpr uint32_t kX11Mod1Mask = 1u << 3;  // Alt
inline constexpr uint32_t kX11Button1Mask = 1u << 8;
inline constexpr uint32_t kX11Button3Mask = 1u << 10;

inline constexpr uint32_t kX11MaxKeysyms = 4;

// The fields of one X event that the table reads.
struct X11Event {
  uint8_t type;
  uint8_t auto_repeat;  // a KeyPress the backend saw as auto-repeated (detectable auto-repeat)
  uint8_t mapped;       // ConfigureNotify: the window is mapped
  uint8_t delete_window;  // ClientMessage: WM_PROTOCOLS with WM_DELETE_WINDOW
  uint32_t keycode;     // KeyPress/KeyRelease: the X keycode (evdev: scan code + 8)
  uint32_t keysyms[kX11MaxKeysyms];  // the keycode's keysyms, first group first (0: none)
  uint32_t state;       // modifier and button masks before the event
  uint32_t button;      // ButtonPress/ButtonRelease: 1 left, 3 right, 4/5 wheel
  int32_t x, y;         // window point
  int32_t x_root, y_root;  // screen point
  int32_t width, height;   // ConfigureNotify and the RandR change: the new size
};

// What the translation keeps between events of one window.
struct X11TranslateState {
  uint8_t focused;         // the window has the keyboard focus
  uint8_t tracking_leave;  // a TrackMouseEvent(TME_LEAVE) is pending
  int32_t width, height;   // the client size last reported by WM_SIZE
};

enum class X11OutKind : uint8_t { None = 0, Post = 1, Send = 2, GrabPointer = 3, UngrabPointer = 4 };

struct X11OutMessage {
  X11OutKind kind;
  uint32_t message;
  uint64_t wparam;
  int64_t lparam;
};

inline constexpr uint32_t kX11MaxOut = 4;
struct X11Translated {
  uint32_t count;
  X11OutMessage out[kX11MaxOut];
};

// Asks the window procedure (a send): its answer. Used for WM_NCHITTEST and
// WM_MOUSEACTIVATE, whose answers decide what follows.
using X11Ask = int64_t (*)(void* context, uint32_t message, uint64_t wparam, int64_t lparam);

// The virtual key of a key: the usual VK of the first keysym that has one
// (letters 0x41..0x5A from the first Latin letter among the keysyms), else
// kVkPacket (0xE7).
uint32_t x11_virtual_key(const uint32_t keysyms[kX11MaxKeysyms]);

// Translates `event` into `*out` (count 0 when it means nothing), updating
// `state`. Sends are made through `ask` as the table reaches them and also
// listed in `out` (kind Send, with the answer in lparam's place left as
// asked); `ask` may be null when the event is not a button press.
// The rows:
//   key press: WM_KEYDOWN, or WM_SYSKEYDOWN with Alt and not Ctrl; release
//   WM_KEYUP/WM_SYSKEYUP. lparam: count 1, scan code (keycode - 8) at bit 16,
//   bit 24 for arrows/Home/End/Page keys, bit 29 with Alt, bit 30 on
//   auto-repeat and on release, bit 31 on release.
//   button 1 press: send WM_NCHITTEST (screen point); when not focused, send
//   WM_MOUSEACTIVATE first (MA_NOACTIVATEANDEAT ends here) and post
//   WM_SETFOCUS; then WM_LBUTTONDOWN (client point) for HTCLIENT or
//   WM_NCLBUTTONDOWN (the hit, screen point). Release: WM_LBUTTONUP.
//   button 3: WM_RBUTTONDOWN/UP. buttons 4/5: WM_MOUSEWHEEL +120/-120 in
//   wparam's high word, MK_* low, screen point.
//   motion: WM_MOUSEMOVE, MK_* and the signed 16-bit client point.
//   leave: WM_MOUSELEAVE once per tracking request.
//   focus in/out: WM_SETFOCUS/WM_KILLFOCUS.
//   configure: WM_SIZE with the new size when it changed (unmapped: SIZE_MINIMIZED, 0);
//   unmap: WM_SIZE SIZE_MINIMIZED.
//   WM_DELETE_WINDOW: WM_CLOSE. RandR change: WM_DISPLAYCHANGE (24 bits, the size).
//   capture set/release: a pointer grab/ungrab.
void x11_translate(const X11Event& event, X11TranslateState* state, X11Ask ask, void* ask_context,
                   X11Translated* out);

// TranslateMessage's part: the WM_CHAR units (WM_SYSCHAR with Alt, not Ctrl)
// that a key press of `utf8` (Xutf8LookupString's text, `length` bytes)
// types: one per UTF-16 unit (astral characters as pairs), a letter with
// Ctrl its control code (1..26). Result: units written (at most `capacity`);
// `*system` says WM_SYSCHAR.
uint32_t x11_translate_chars(const char* utf8, uint32_t length, const uint32_t keysyms[kX11MaxKeysyms],
                             uint32_t state, uint16_t* units, uint32_t capacity, bool* system);

}  // namespace media::platform
