/*
 * Turns one X event into at most a few window messages, written to the caller's X11Translated,
 * with all lasting state in the caller's X11TranslateState. x11_translate empties the output and
 * switches on the event type; keys and buttons go to their own helpers, the other events are
 * handled in place. Keys pass through x11_virtual_key, which reduces the keysyms to one virtual
 * key that the message choice, scan code and lparam bits then depend on. A left press is the one
 * event that needs answers midway, so it calls `ask` before it decides what to post. Typed text is
 * separate: x11_translate_chars works from the looked-up UTF-8 and shares only the virtual key
 * lookup.
 */
#include "engine/platform/window/x11_translate.h"

#include <cstring>

#include "engine/platform/window/window_system.h"
#include "engine/platform/window_codes.h"

namespace media::platform {

namespace {

// Keysyms (keysymdef.h) of the keys with a fixed virtual key.
struct KeysymVk {
  uint32_t keysym;
  uint32_t vk;
};
// Searched from the start for keys that vk_of_keysym cannot compute. Left and right modifiers
// share one virtual key, so the side is lost here.
constexpr KeysymVk kKeysymVks[] = {
    {0xFF08, kVkBack},   {0xFF09, kVkTab},     {0xFF0D, kVkReturn}, {0xFF8D, kVkReturn},  // KP_Enter
    {0xFF1B, kVkEscape}, {0x0020, kVkSpace},   {0xFF55, kVkPrior},  {0xFF56, kVkNext},
    {0xFF57, kVkEnd},    {0xFF50, kVkHome},    {0xFF51, kVkLeft},   {0xFF52, kVkUp},
    {0xFF53, kVkRight},  {0xFF54, kVkDown},    {0xFFE1, kVkShift},  {0xFFE2, kVkShift},
    {0xFFE3, kVkControl}, {0xFFE4, kVkControl}, {0xFFE9, kVkMenu},   {0xFFEA, kVkMenu},
    {0xFF63, 0x2D},  // Insert
    {0xFFFF, 0x2E},  // Delete
    {0x002C, 0xBC}, {0x002E, 0xBE}, {0x002D, 0xBD}, {0x003D, 0xBB}, {0x002F, 0xBF},  // , . - = /
    {0x003B, 0xBA}, {0x0027, 0xDE}, {0x0060, 0xC0}, {0x005B, 0xDB}, {0x005D, 0xDD},  // ; ' ` [ ]
    {0x005C, 0xDC},                                                                  // backslash
};

// Letters, digits and F1..F12 are computed, the rest looked up. Small letters drop by 32, so 'a'
// (0x61) gives 0x41; F5 (0xFFC2) gives 0x70 + 4 = 0x74. The result 0 means no virtual key, which
// x11_virtual_key takes as a cue to try the next keysym.
uint32_t vk_of_keysym(uint32_t keysym) {
  if (keysym >= 'a' && keysym <= 'z') return keysym - 32;
  if (keysym >= 'A' && keysym <= 'Z') return keysym;
  if (keysym >= '0' && keysym <= '9') return keysym;
  if (keysym >= 0xFFBE && keysym <= 0xFFC9) return 0x70 + (keysym - 0xFFBE);  // F1..F12
  for (const KeysymVk& k : kKeysymVks) {
    if (k.keysym == keysym) return k.vk;
  }
  return 0;
}

// Relies on Page Up to Down being one unbroken run, 0x21..0x28.
bool extended_vk(uint32_t vk) { return vk >= kVkPrior && vk <= kVkDown; }

// x goes in the low word and y in the high word, each cut to 16 bits so that a negative x cannot
// spill into y: (-1, 5) gives 0x0005FFFF. Readers must sign-extend each half.
int64_t x11_pack_point(int32_t x, int32_t y) {
  return int64_t((uint32_t(x) & 0xFFFF) | ((uint32_t(y) & 0xFFFF) << 16));
}

uint64_t x11_mouse_keys(uint32_t state) {
  return ((state & kX11Button1Mask) ? kMkLButton : 0) | ((state & kX11Button3Mask) ? kMkRButton : 0) |
         ((state & kX11ShiftMask) ? kMkShift : 0) | ((state & kX11ControlMask) ? kMkControl : 0);
}

// A full list drops the message silently. The longest path, a left press without focus, adds
// three.
void add(X11Translated* out, X11OutKind kind, uint32_t message, uint64_t wparam, int64_t lparam) {
  if (out->count < kX11MaxOut) out->out[out->count++] = X11OutMessage{kind, message, wparam, lparam};
}

bool is_latin_letter(uint32_t keysym) { return (keysym >= 'a' && keysym <= 'z') || (keysym >= 'A' && keysym <= 'Z'); }

void translate_key(const X11Event& e, X11Translated* out) {
  const uint32_t vk = x11_virtual_key(e.keysyms);
  const bool release = e.type == kX11KeyRelease;
  const bool alt = (e.state & kX11Mod1Mask) != 0, ctrl = (e.state & kX11ControlMask) != 0;
  // Alt pressed on its own is a system key too (its state bit is not set yet).
  const bool system_key = (alt || (vk == kVkMenu && !release)) && !ctrl;
  // evdev key codes (X keycode - 8) equal the set-1 scan codes below 0x59;
  // the extended keys above take their set-1 code from the virtual key.
  const uint32_t evdev = e.keycode >= 8 ? e.keycode - 8 : 0;
  // The A key has X keycode 38, so evdev 30 = 0x1E is used directly. The Up arrow has keycode 111,
  // so evdev 103 = 0x67 is past the shared range and the virtual key supplies the code. A keycode
  // below 8 gives scan code 0.
  const uint32_t scan = evdev < 0x59 ? evdev : window_scan_code(vk);
  uint64_t lparam = 1 | (uint64_t(scan) << 16);
  if (extended_vk(vk)) lparam |= kKeyExtendedBit;
  if (alt || (vk == kVkMenu && !release)) lparam |= kKeyAltBit;
  if (release) lparam |= kKeyPreviousStateBit | kKeyTransitionBit;
  // A first press leaves the previous-state bit clear, which is how a receiver tells it from a
  // repeat.
  if (!release && e.auto_repeat) lparam |= kKeyPreviousStateBit;
  const uint32_t message = release ? (system_key ? kWmSysKeyUp : kWmKeyUp) : (system_key ? kWmSysKeyDown : kWmKeyDown);
  add(out, X11OutKind::Post, message, vk, int64_t(lparam));
}

void translate_button(const X11Event& e, X11TranslateState* st, X11Ask ask, void* context, X11Translated* out) {
  const bool press = e.type == kX11ButtonPress;
  const int64_t client = x11_pack_point(e.x, e.y), screen = x11_pack_point(e.x_root, e.y_root);
  if (e.button == 4 || e.button == 5) {
    if (!press) return;  // a wheel notch is a press and release pair: one message
    const int16_t delta = e.button == 4 ? int16_t(kWheelDelta) : int16_t(-kWheelDelta);
    // The delta passes through uint16_t so that its sign does not fill the upper bits: -120
    // becomes 0xFF88, and the high word of wparam holds just that.
    add(out, X11OutKind::Post, kWmMouseWheel, (uint64_t(uint16_t(delta)) << 16) | x11_mouse_keys(e.state), screen);
    return;
  }
  if (e.button == 3) {
    add(out, X11OutKind::Post, press ? kWmRButtonDown : kWmRButtonUp,
        x11_mouse_keys(e.state) | (press ? kMkRButton : 0), client);
    return;
  }
  if (e.button != 1) return;
  if (!press) {
    // The X state describes the moment before the event, so button 1 still counts as held on its
    // own release and its bit has to be removed. A press has the opposite problem and adds the bit
    // below.
    add(out, X11OutKind::Post, kWmLButtonUp, x11_mouse_keys(e.state) & ~kMkLButton, client);
    return;
  }
  // The hit test comes first because its answer is part of the activation question and also picks
  // the final message. With no `ask`, the point counts as client area.
  const int64_t hit = ask != nullptr ? ask(context, kWmNcHitTest, 0, screen) : kHtClient;
  add(out, X11OutKind::Send, kWmNcHitTest, 0, screen);
  if (!st->focused) {
    // Low word the hit code, high word the button message: a caption hit (2) gives 0x02010002.
    const int64_t activate_lparam = int64_t((uint64_t(kWmLButtonDown) << 16) | uint16_t(hit));
    const int64_t answer = ask != nullptr ? ask(context, kWmMouseActivate, 0, activate_lparam) : kMaActivate;
    add(out, X11OutKind::Send, kWmMouseActivate, 0, activate_lparam);
    // The click is used up by the refusal, so no button message follows. `focused` is not changed
    // here in either case; only the focus events set it.
    if (answer == kMaNoActivateAndEat) return;
  }
  if (hit == kHtClient) {
    add(out, X11OutKind::Post, kWmLButtonDown, x11_mouse_keys(e.state) | kMkLButton, client);
  } else {
    add(out, X11OutKind::Post, kWmNcLButtonDown, uint64_t(hit), screen);
  }
}

}  // namespace

uint32_t x11_virtual_key(const uint32_t keysyms[kX11MaxKeysyms]) {
  // A letter key gives its letter whatever the layout's first group is
  // (a Hebrew or Cyrillic layout still has its Latin letter in a later group).
  for (uint32_t i = 0; i < kX11MaxKeysyms; ++i) {
    // Keysyms {0x05D0, 't'} give 'T' (0x54), although the Hebrew letter comes first.
    if (is_latin_letter(keysyms[i])) return vk_of_keysym(keysyms[i]);
  }
  // Without a Latin letter the first keysym with a virtual key wins: {'1', '!'} gives 0x31.
  for (uint32_t i = 0; i < kX11MaxKeysyms; ++i) {
    const uint32_t vk = keysyms[i] != 0 ? vk_of_keysym(keysyms[i]) : 0;
    if (vk != 0) return vk;
  }
  return kVkPacket;
}

void x11_translate(const X11Event& e, X11TranslateState* st, X11Ask ask, void* context, X11Translated* out) {
  out->count = 0;
  switch (e.type) {
    case kX11KeyPress:
    case kX11KeyRelease:
      translate_key(e, out);
      break;
    case kX11ButtonPress:
    case kX11ButtonRelease:
      translate_button(e, st, ask, context, out);
      break;
    case kX11MotionNotify:
      add(out, X11OutKind::Post, kWmMouseMove, x11_mouse_keys(e.state), x11_pack_point(e.x, e.y));
      break;
    case kX11LeaveNotify:
      // The flag is cleared as the message is posted, so further leave events stay silent until
      // the caller sets it again.
      if (st->tracking_leave) {
        st->tracking_leave = 0;
        add(out, X11OutKind::Post, kWmMouseLeave, 0, 0);
      }
      break;
    case kX11FocusIn:
      // Repeated focus events of the same kind post nothing, which keeps set-focus and kill-focus
      // messages alternating.
      if (!st->focused) add(out, X11OutKind::Post, kWmSetFocus, 0, 0);
      st->focused = 1;
      break;
    case kX11FocusOut:
      if (st->focused) add(out, X11OutKind::Post, kWmKillFocus, 0, 0);
      st->focused = 0;
      break;
    case kX11ConfigureNotify:
      if (!e.mapped) {
        add(out, X11OutKind::Post, kWmSize, kSizeMinimized, 0);
      } else if (e.width != st->width || e.height != st->height) {
        st->width = e.width;
        st->height = e.height;
        add(out, X11OutKind::Post, kWmSize, kSizeRestored, x11_pack_point(e.width, e.height));
      }
      break;
    case kX11UnmapNotify:
      add(out, X11OutKind::Post, kWmSize, kSizeMinimized, 0);
      st->width = st->height = 0;  // the size after a restore is reported again
      break;
    case kX11ClientMessage:
      if (e.delete_window) add(out, X11OutKind::Post, kWmClose, 0, 0);
      break;
    case kX11RandrScreenChange:
      add(out, X11OutKind::Post, kWmDisplayChange, 24, x11_pack_point(e.width, e.height));
      break;
    case kX11CaptureSet:
      add(out, X11OutKind::GrabPointer, 0, 0, 0);
      break;
    case kX11CaptureRelease:
      add(out, X11OutKind::UngrabPointer, 0, 0, 0);
      break;
    default:
      break;
  }
}

uint32_t x11_translate_chars(const char* utf8, uint32_t length, const uint32_t keysyms[kX11MaxKeysyms],
                             uint32_t state, uint16_t* units, uint32_t capacity, bool* system) {
  const bool ctrl = (state & kX11ControlMask) != 0, alt = (state & kX11Mod1Mask) != 0;
  *system = alt && !ctrl;
  // `*system` is already set by now, so it is valid even when no unit can be written.
  if (capacity == 0) return 0;
  if (ctrl) {
    // Ctrl+letter types its control code even where the layout's text is not Latin.
    const uint32_t vk = x11_virtual_key(keysyms);
    if (vk >= 'A' && vk <= 'Z') {
      // Ctrl+C gives 'C' - 'A' + 1 = 3, whatever text was passed in. Ctrl with a key that is not a
      // letter falls through to the text.
      units[0] = uint16_t(vk - 'A' + 1);
      return 1;
    }
  }
  char text[65];  // Xutf8LookupString's buffer is this size in the backend
  // The copy is needed to add a terminator, since the conversion call takes no length. Text beyond
  // 64 bytes is cut.
  const uint32_t n = length < 64 ? length : 64;
  std::memcpy(text, utf8, n);
  text[n] = 0;
  return window_utf8_to_utf16(text, units, capacity);
}

}  // namespace media::platform
