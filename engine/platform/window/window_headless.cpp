/*
 * Simulates input, display changes and foreign host windows for a window system with no real
 * display. An injector typically changes the shared WindowSystem state under its `lock`, drops the
 * lock, then posts messages to the window's queue. The hit test, the activation question and the
 * DPI change are sent instead, because an answer or a pointer to a local is involved. The mutex is
 * not recursive: helpers such as `mouse_keys` and `focus_target` lock it themselves and must be
 * called without it, while `key_down` needs it held.
 */
#include "engine/platform/window/window_headless.h"

#include <cstring>

#include "engine/platform/status.h"

namespace media::platform {

namespace {

using Guard = std::unique_lock<std::mutex>;

}  // namespace

uint32_t window_scan_code(uint32_t vk) {
  static constexpr char kLetters[] = "\x1e\x30\x2e\x20\x12\x21\x22\x23\x17\x24\x25\x26\x32\x31\x18\x19\x10\x13\x1f\x14"
                                     "\x16\x2f\x11\x2d\x15\x2c";
  if (vk >= 'A' && vk <= 'Z') return uint8_t(kLetters[vk - 'A']);
  // '1' gives 2 and '9' gives 10. '0' comes after '9' in this order, at 0x0B, so it has its own
  // case below.
  if (vk >= '1' && vk <= '9') return vk - '1' + 2;
  switch (vk) {
    case '0': return 0x0B;
    case kVkEscape: return 0x01;
    case kVkBack: return 0x0E;
    case kVkTab: return 0x0F;
    case kVkReturn: return 0x1C;
    case kVkControl: return 0x1D;
    case kVkShift: return 0x2A;
    case kVkMenu: return 0x38;
    case kVkSpace: return 0x39;
    case kVkF4: return 0x3E;
    case kVkF11: return 0x57;
    case kVkHome: return 0x47;
    case kVkUp: return 0x48;
    case kVkPrior: return 0x49;
    case kVkLeft: return 0x4B;
    case kVkRight: return 0x4D;
    case kVkEnd: return 0x4F;
    case kVkDown: return 0x50;
    case kVkNext: return 0x51;
    default: return 0;
  }
}

namespace {

// In the Windows numbering this range is Page Up, Page Down, End, Home and the arrows. They share
// scan codes with the numeric keypad, and the extended bit tells them apart.
bool extended_key(uint32_t vk) { return vk >= kVkPrior && vk <= kVkDown; }

// x goes in the low 16 bits and y in the next 16. Masking first keeps a negative x out of y's
// half: (-1, 5) becomes 0x0005FFFF.
int64_t pack_point(int32_t x, int32_t y) { return int64_t((uint32_t(x) & 0xFFFF) | ((uint32_t(y) & 0xFFFF) << 16)); }

// The caller holds `lock`. The top bit of a key's byte means down, as `headless_inject_key` writes
// it.
bool key_down(WindowSystem* s, uint32_t vk) { return (s->headless_keys[vk] & 0x80) != 0; }

// Reports the modifiers only; a button press adds its own kMkLButton. Takes the lock, so call it
// with the lock free.
uint64_t mouse_keys(WindowSystem* s) {
  Guard g(s->lock);
  return (key_down(s, kVkControl) ? kMkControl : 0) | (key_down(s, kVkShift) ? kMkShift : 0);
}

// Where the focus of `window`'s thread is, `window` when none.
WindowHandle focus_target(WindowSystem* s, WindowHandle window) {
  Guard g(s->lock);
  const WindowRecord* r = window_record_locked(s, window);
  // An unknown window comes back unchanged, leaving the post that follows to judge the handle.
  if (r == nullptr || s->queues[r->queue].focus == 0) return window;
  return s->queues[r->queue].focus;
}

// The pointer goes to client point (x, y) of `window`: its screen point.
bool move_pointer(WindowSystem* s, WindowHandle window, int32_t x, int32_t y, int32_t* sx, int32_t* sy) {
  WindowRect r;
  // The client area is taken to start at the window's own top-left corner, with no frame between:
  // for a window at (100, 50), client point (10, 20) is screen point (110, 70).
  if (!window_get_rect(s, window, &r)) return false;
  *sx = r.left + x;
  *sy = r.top + y;
  Guard g(s->lock);
  s->cursor_x = *sx;
  s->cursor_y = *sy;
  return true;
}

// Posts to every top-level window.
void post_top_level(WindowSystem* s, uint32_t message, uint64_t wparam, int64_t lparam) {
  for (uint32_t i = 0; i < kWindowMaxWindows; ++i) {
    WindowHandle w = 0;
    {
      Guard g(s->lock);
      const WindowRecord& r = s->windows[i];
      // A handle is the slot's generation above an 8-bit slot number counted from 1: slot 2 of
      // generation 5 is 0x503. It is built under the lock but posted to after the lock is dropped,
      // one slot at a time.
      if (r.used && !r.destroying && r.parent == 0) w = (WindowHandle(r.generation) << 8) | (i + 1);
    }
    if (w != 0) window_post_flags(s, w, message, wparam, lparam, kWindowMsgInjected);
  }
}

}  // namespace

// Decodes one sequence per turn and puts U+FFFD in place of malformed input, so bad bytes never
// stop the conversion. It writes no terminator and returns the units written. Text that does not
// fit is cut before the first character that lacks room, so a surrogate pair is never split.
uint32_t window_utf8_to_utf16(const char* utf8, uint16_t* out, uint32_t capacity) {
  const auto* p = reinterpret_cast<const uint8_t*>(utf8);
  uint32_t n = 0;
  while (*p != 0) {
    uint32_t cp = 0xFFFD, length = 1, need = 0;
    const uint8_t b = *p;
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need = 1, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3, cp = b & 0x07;
    }
    bool ok = true;
    for (uint32_t i = 1; i <= need; ++i) {
      // The string's terminator fails this test too, so a sequence cut short never reads past the
      // end. Only the bytes that matched are skipped: E2 82 41 gives one U+FFFD and then 'A'.
      if ((p[i] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      // Each continuation byte adds six bits: E2 82 AC goes 0x02, 0x82, 0x20AC.
      cp = (cp << 6) | (p[i] & 0x3F);
      length = i + 1;
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    if (!ok || (need == 2 && cp < 0x800) || (need == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      cp = 0xFFFD;
      // A complete but forbidden sequence is replaced as a whole: ED A0 80 would be U+D800 and
      // gives one U+FFFD for its three bytes.
      length = ok ? need + 1 : length;
    }
    p += length;
    if (cp >= 0x10000) {
      if (n + 2 > capacity) break;
      // U+1F600 less 0x10000 is 0xF600; its upper ten bits give 0xD83D and its lower ten 0xDE00.
      out[n++] = uint16_t(0xD800 + ((cp - 0x10000) >> 10));
      out[n++] = uint16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      if (n + 1 > capacity) break;
      out[n++] = uint16_t(cp);
    }
  }
  return n;
}

uint32_t headless_inject_message(WindowSystem* s, WindowHandle window, uint32_t message, uint64_t wparam,
                                 int64_t lparam) {
  return window_post_flags(s, window, message, wparam, lparam, kWindowMsgInjected);
}

uint32_t headless_inject_key(WindowSystem* s, WindowHandle window, uint32_t vk, bool down, bool repeat) {
  if (vk == 0 || vk > 255) return kErrorInvalidParameter;
  bool alt = false, ctrl = false;
  {
    Guard g(s->lock);
    if (down) {
      s->headless_keys[vk] |= 0x80;
    } else {
      s->headless_keys[vk] &= uint8_t(~0x80);
    }
    // Read after the key's own change: pressing Alt finds `alt` true, while releasing it finds
    // false and counts as a system key through its code alone.
    alt = key_down(s, kVkMenu);
    ctrl = key_down(s, kVkControl);
  }
  // Alt itself, and any key while Alt is held without Ctrl, is a system key.
  const bool system_key = (alt || vk == kVkMenu) && !ctrl;
  // Repeat count 1 in the low word, scan code from bit 16: Return pressed without Alt gives
  // 0x001C0001.
  uint64_t lparam = 1 | (uint64_t(window_scan_code(vk)) << 16);
  if (extended_key(vk)) lparam |= kKeyExtendedBit;
  if (alt && (down || vk != kVkMenu)) lparam |= kKeyAltBit;
  if (down && repeat) lparam |= kKeyPreviousStateBit;
  // A release reports that the key was down before and is now going up.
  if (!down) lparam |= kKeyPreviousStateBit | kKeyTransitionBit;
  const uint32_t message = down ? (system_key ? kWmSysKeyDown : kWmKeyDown) : (system_key ? kWmSysKeyUp : kWmKeyUp);
  // The key goes to the window that has the focus; `window` only selects whose queue to look in.
  return headless_inject_message(s, focus_target(s, window), message, vk, int64_t(lparam));
}

uint32_t headless_inject_text(WindowSystem* s, WindowHandle window, const char* utf8) {
  if (utf8 == nullptr) return kErrorInvalidParameter;
  uint16_t units[512];
  const uint32_t n = window_utf8_to_utf16(utf8, units, 512);
  // Looked up once, so the whole text goes to one window even if the focus moves meanwhile. A
  // character above U+FFFF arrives as two messages, high surrogate first. If a post fails, the
  // units before it stay queued.
  const WindowHandle target = focus_target(s, window);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t error = headless_inject_message(s, target, kWmChar, units[i], 1);
    if (error != kErrorSuccess) return error;
  }
  return kErrorSuccess;
}

// Moves the pointer, then posts at most one message. Inside the client area, or anywhere while the
// window has the capture, that is a mouse move; the first move outside while leave tracking is on
// gives a leave in its place. A move outside with neither posts nothing and still succeeds.
uint32_t headless_inject_move(WindowSystem* s, WindowHandle window, int32_t x, int32_t y) {
  int32_t sx = 0, sy = 0;
  WindowRect r;
  if (!move_pointer(s, window, x, y, &sx, &sy) || !window_get_client_rect(s, window, &r)) {
    return kErrorInvalidWindowHandle;
  }
  bool leave = false;
  {
    Guard g(s->lock);
    // Right and bottom are exclusive: in a client area 640 wide, x = 639 is inside and 640 is not.
    bool inside = x >= 0 && y >= 0 && x < r.right && y < r.bottom;
    WindowRecord* w = window_record_locked(s, window);
    // The lock was free since the rectangles were read, so the window may have gone and is looked
    // up again.
    if (w == nullptr) return kErrorInvalidWindowHandle;
    if (!inside && w->tracking_leave) {
      w->tracking_leave = 0;  // one WM_MOUSELEAVE per TrackMouseEvent
      leave = true;
    }
    // A window holding the capture keeps getting the moves outside it.
    if (s->queues[w->queue].capture == window) inside = true;
    if (!inside && !leave) return kErrorSuccess;
  }
  if (leave) return headless_inject_message(s, window, kWmMouseLeave, 0, 0);
  return headless_inject_message(s, window, kWmMouseMove, mouse_keys(s), pack_point(x, y));
}

// A release is posted directly. A press first sends a hit test; if the window lacks the focus, it
// then asks about activation and moves the focus, and only after that is the button message
// posted.
uint32_t headless_inject_button(WindowSystem* s, WindowHandle window, int32_t x, int32_t y, bool down) {
  int32_t sx = 0, sy = 0;
  if (!move_pointer(s, window, x, y, &sx, &sy)) return kErrorInvalidWindowHandle;
  {
    Guard g(s->lock);
    s->headless_keys[1] = down ? 0x80 : 0;
  }
  if (!down) return headless_inject_message(s, window, kWmLButtonUp, mouse_keys(s), pack_point(x, y));
  uint32_t error = 0;
  // Sent with the lock free, since the window's answer is needed here. The hit test takes screen
  // coordinates, unlike the client messages.
  const int64_t hit = window_send(s, window, kWmNcHitTest, 0, pack_point(sx, sy), &error);
  if (error != kErrorSuccess) return error;
  bool focused = false;
  {
    Guard g(s->lock);
    const WindowRecord* w = window_record_locked(s, window);
    if (w == nullptr) return kErrorInvalidWindowHandle;
    focused = s->queues[w->queue].focus == window;
  }
  if (!focused) {
    // The low word carries the hit code and the high word the mouse message that caused the
    // question.
    const int64_t answer = window_send(s, window, kWmMouseActivate, window,
                                       int64_t((uint64_t(kWmLButtonDown) << 16) | uint16_t(hit)), &error);
    {
      Guard g(s->lock);
      // The window may have been destroyed while it handled the message, so its record is looked
      // up again before the focus is written.
      if (const WindowRecord* w = window_record_locked(s, window)) s->queues[w->queue].focus = window;
    }
    headless_inject_message(s, window, kWmSetFocus, 0, 0);
    if (answer == kMaNoActivateAndEat) return kErrorSuccess;
  }
  // A client press carries the client point and the modifier keys; a press elsewhere carries the
  // hit code and the screen point.
  if (hit == kHtClient) return headless_inject_message(s, window, kWmLButtonDown, kMkLButton | mouse_keys(s), pack_point(x, y));
  return headless_inject_message(s, window, kWmNcLButtonDown, uint64_t(hit), pack_point(sx, sy));
}

uint32_t headless_inject_click(WindowSystem* s, WindowHandle window, int32_t x, int32_t y) {
  const uint32_t error = headless_inject_button(s, window, x, y, true);
  return error != kErrorSuccess ? error : headless_inject_button(s, window, x, y, false);
}

uint32_t headless_inject_wheel(WindowSystem* s, WindowHandle window, int32_t x, int32_t y, int32_t delta) {
  int32_t sx = 0, sy = 0;
  if (!move_pointer(s, window, x, y, &sx, &sy)) return kErrorInvalidWindowHandle;
  // Narrowing to 16 bits before widening keeps the sign of a backward turn out of the upper bits:
  // -120 becomes 0xFF88, and the word is 0xFF880000 with no modifier held.
  const uint64_t wparam = (uint64_t(uint16_t(int16_t(delta))) << 16) | mouse_keys(s);
  return headless_inject_message(s, focus_target(s, window), kWmMouseWheel, wparam, pack_point(sx, sy));
}

uint32_t headless_inject_ime(WindowSystem* s, WindowHandle window, const char* composition, const char* result) {
  uint16_t comp[kWindowImeMaxUnits], res[kWindowImeMaxUnits];
  const uint32_t comp_n = composition != nullptr ? window_utf8_to_utf16(composition, comp, kWindowImeMaxUnits) : 0;
  const uint32_t res_n = result != nullptr ? window_utf8_to_utf16(result, res, kWindowImeMaxUnits) : 0;
  {
    Guard g(s->lock);
    WindowRecord* w = window_record_locked(s, window);
    if (w == nullptr) return kErrorInvalidWindowHandle;
    // Both strings are stored before any message is posted, so a handler that reads them on the
    // composition message finds them in place. Null and "" both give length 0.
    std::memcpy(w->ime_composition, comp, comp_n * sizeof(uint16_t));
    std::memcpy(w->ime_result, res, res_n * sizeof(uint16_t));
    w->ime_composition_length = comp_n;
    w->ime_result_length = res_n;
  }
  uint32_t error = headless_inject_message(s, window, kWmImeStartComposition, 0, 0);
  if (error != kErrorSuccess) return error;
  const int64_t flags = (comp_n != 0 ? kGcsCompStr : 0) | (res_n != 0 ? kGcsResultStr : 0);
  // The message carries the last unit of the result or, without one, of the composition.
  const uint64_t last = res_n != 0 ? res[res_n - 1] : (comp_n != 0 ? comp[comp_n - 1] : 0);
  error = headless_inject_message(s, window, kWmImeComposition, last, flags);
  // Without a result the composition stays open: no end message is posted.
  if (error != kErrorSuccess || res_n == 0) return error;
  return headless_inject_message(s, window, kWmImeEndComposition, 0, 0);
}

uint32_t headless_inject_close(WindowSystem* s, WindowHandle window) {
  return headless_inject_message(s, window, kWmClose, 0, 0);
}

bool headless_set_dpi(WindowSystem* s, uint32_t monitor, uint32_t dpi) {
  return window_monitor_set_dpi(s, monitor, dpi);
}

bool window_monitor_set_dpi(WindowSystem* s, uint32_t monitor, uint32_t dpi) {
  // Half to ten times the usual 96.
  if (dpi < 48 || dpi > 960) return false;
  uint32_t old_dpi = 0;
  {
    Guard g(s->lock);
    if (monitor >= s->monitor_count) return false;
    old_dpi = s->monitors[monitor].dpi;
    s->monitors[monitor].dpi = dpi;
  }
  for (uint32_t i = 0; i < kWindowMaxWindows; ++i) {
    WindowHandle w = 0;
    WindowRect r{0, 0, 0, 0};
    {
      Guard g(s->lock);
      WindowRecord& rec = s->windows[i];
      if (!rec.used || rec.destroying || rec.dpi == dpi) continue;
      w = (WindowHandle(rec.generation) << 8) | (i + 1);
      r = rec.rect;
      rec.dpi = dpi;
    }
    if (window_monitor_nearest(s, w) != int32_t(monitor)) continue;
    window_post_flags(s, w, kWmSettingChange, 0, 0, kWindowMsgInjected);
    // The suggested rectangle keeps the top-left corner and scales the size.
    const int64_t width = int64_t(r.right - r.left) * dpi / (old_dpi != 0 ? old_dpi : 96);
    // Going from 96 to 144, an 800 x 600 window is offered 1200 x 900. Multiplying in 64 bits
    // before dividing avoids both overflow and early rounding.
    const int64_t height = int64_t(r.bottom - r.top) * dpi / (old_dpi != 0 ? old_dpi : 96);
    WindowRect suggested{r.left, r.top, int32_t(r.left + width), int32_t(r.top + height)};
    // This must be sent, not posted: lparam points at `suggested` on this stack, which is gone
    // once the loop moves on.
    window_send(s, w, kWmDpiChanged, (uint64_t(dpi) << 16) | dpi, int64_t(reinterpret_cast<intptr_t>(&suggested)),
                nullptr);
  }
  return true;
}

void headless_set_client_area_animation(WindowSystem* s, bool on) {
  {
    Guard g(s->lock);
    // Stored before the messages go out, so a window that reacts by asking again gets the new
    // value.
    s->client_area_animation = on;
  }
  post_top_level(s, kWmSettingChange, kSpiGetClientAreaAnimation, 0);
}

bool headless_set_monitors(WindowSystem* s, const WindowMonitor* monitors, uint32_t count) {
  if (monitors == nullptr || count == 0 || count > kWindowMaxMonitors) return false;
  for (uint32_t i = 0; i < count; ++i) {
    // All entries are checked before the first is stored, so one empty rectangle leaves the old
    // layout untouched.
    if (monitors[i].rect.right <= monitors[i].rect.left || monitors[i].rect.bottom <= monitors[i].rect.top) return false;
  }
  {
    Guard g(s->lock);
    for (uint32_t i = 0; i < count; ++i) {
      s->monitors[i] = monitors[i];
      // The first monitor becomes the primary one, whatever the caller's records say.
      s->monitors[i].primary = i == 0;
    }
    s->monitor_count = count;
  }
  post_top_level(s, kWmDisplayChange, 32, 0);
  return true;
}

void headless_set_clipboard(WindowSystem* s, const char* utf8) {
  Guard g(s->lock);
  // Null empties the clipboard, while "" leaves text of length 0 on it; only this flag tells the
  // two apart.
  s->clipboard_has_text = utf8 != nullptr;
  s->clipboard_length = utf8 != nullptr ? window_utf8_to_utf16(utf8, s->clipboard, kWindowClipboardMaxUnits) : 0;
}

WindowHandle headless_host_create(WindowSystem* s, int32_t width, int32_t height) {
  Guard g(s->lock);
  for (HostWindowRecord& h : s->hosts) {
    if (h.used) continue;
    // The id comes from a running counter and not from the slot, so an old handle does not match a
    // new host in a reused slot. With all slots taken the answer is 0.
    h = HostWindowRecord{1, s->next_host_id++, WindowRect{0, 0, width, height}, 1};
    return kWindowForeignBit | h.id;
  }
  return 0;
}

bool headless_host_resize(WindowSystem* s, WindowHandle host, int32_t width, int32_t height) {
  Guard g(s->lock);
  HostWindowRecord* record = nullptr;
  for (HostWindowRecord& h : s->hosts) {
    if (h.used && h.alive && (kWindowForeignBit | h.id) == host) record = &h;
  }
  if (record == nullptr) return false;
  // The new size is stored and the hook events are queued under one lock, so a callback cannot run
  // between the two and read the old size.
  record->client = WindowRect{0, 0, width, height};
  // The hook's callback runs on the thread that set it, inside its loop.
  for (uint32_t i = 0; i < kWindowMaxHooks; ++i) {
    const HookRecord& h = s->hooks[i];
    if (!h.used || h.target != host) continue;
    QueueEntry e{};
    e.msg.window = host;
    e.kind = QueueEntryKind::HookEvent;
    e.hook = i + 1;
    window_queue_push_locked(s, h.queue, e);
  }
  return true;
}

void headless_host_destroy(WindowSystem* s, WindowHandle host) {
  Guard g(s->lock);
  for (HostWindowRecord& h : s->hosts) {
    // Clearing `used` gives the slot back to `headless_host_create`; a handle that matches no host
    // changes nothing.
    if (h.used && (kWindowForeignBit | h.id) == host) h = HostWindowRecord{0, 0, WindowRect{0, 0, 0, 0}, 0};
  }
}

void headless_fail(WindowSystem* s, WindowFault kind, uint32_t count, uint32_t error) {
  Guard g(s->lock);
  // One error code is shared by all the kinds, while each kind has its own count.
  s->fault_error = error;
  switch (kind) {
    case WindowFault::Register: s->faults.fail_register = count; break;
    case WindowFault::Create: s->faults.fail_create = count; break;
    case WindowFault::Rect: s->faults.fail_rect = count; break;
    case WindowFault::Post: s->faults.fail_post = count; break;
    case WindowFault::Clipboard: s->faults.fail_clipboard = count; break;
  }
}

void headless_drop_display(WindowSystem* s) {
  {
    Guard g(s->lock);
    // Set before the close messages are posted, so a window handling one already finds the flag in
    // place.
    s->faults.display_dropped = 1;
  }
  post_top_level(s, kWmClose, 0, 0);
}

void headless_set_send_timeout(WindowSystem* s, uint32_t ms) {
  Guard g(s->lock);
  s->send_timeout_ms = ms;
}

}  // namespace media::platform
