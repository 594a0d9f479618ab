// The X translation table, a row each: keys (message, virtual key, lparam
// bits), characters, buttons through the hit test and mouse activation, the
// wheel, motion, leave, focus, configure, close, RandR and capture.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/platform/window/x11_translate.h"
#include "engine/platform/window_codes.h"

using namespace media::platform;

namespace {

// Builds a key event from a value-initialised X11Event, so keysym slots the row leaves out stay 0
// and the coordinates and button are 0 too. A list longer than kX11MaxKeysyms is cut off, not
// written past the array.
X11Event key(uint8_t type, uint32_t keycode, std::vector<uint32_t> syms, uint32_t state, bool repeat = false) {
  X11Event e{};
  e.type = type;
  e.keycode = keycode;
  for (size_t i = 0; i < syms.size() && i < kX11MaxKeysyms; ++i) e.keysyms[i] = syms[i];
  e.state = state;
  e.auto_repeat = repeat;
  return e;
}

// Each row goes through x11_translate with a fresh state and a null window procedure, so key
// translation has to work without asking the window anything. The expected lparam holds a repeat
// count of 1 in the low word and the scan code from bit 16. For the main block the scan code is
// the X keycode minus 8: Return is 36, giving 28. The navigation keys don't follow that: Prior is
// keycode 112 but scan code 0x49, with the extended bit.
TEST(X11Translate, KeysGiveTheirMessageVirtualKeyAndLparamBits) {
  // A release carries both bits, since the key was down before and is now going up. An
  // auto-repeated press carries the previous-state bit alone, as the repeated Left row shows.
  constexpr uint64_t kUp = kKeyPreviousStateBit | kKeyTransitionBit;
  struct Row {
    X11Event event;
    uint32_t message;
    uint32_t vk;
    uint64_t lparam;
  };
  // X reports the modifier state from just before the event. The press of Alt itself therefore has
  // state 0 and must still give a system key with the Alt bit, while its release arrives with Mod1
  // set. The unknown key at the end expects kVkPacket and a scan code of 0, although its keycode
  // is 200.
  const Row rows[] = {
      {key(kX11KeyPress, 9, {0xFF1B}, 0), kWmKeyDown, kVkEscape, 1 | (1u << 16)},
      {key(kX11KeyRelease, 9, {0xFF1B}, 0), kWmKeyUp, kVkEscape, 1 | (1u << 16) | kUp},
      {key(kX11KeyPress, 36, {0xFF0D}, 0), kWmKeyDown, kVkReturn, 1 | (28u << 16)},
      {key(kX11KeyPress, 22, {0xFF08}, 0), kWmKeyDown, kVkBack, 1 | (14u << 16)},
      {key(kX11KeyPress, 23, {0xFF09}, 0), kWmKeyDown, kVkTab, 1 | (15u << 16)},
      {key(kX11KeyPress, 65, {0x20}, 0), kWmKeyDown, kVkSpace, 1 | (57u << 16)},
      {key(kX11KeyPress, 112, {0xFF55}, 0), kWmKeyDown, kVkPrior, 1 | (0x49u << 16) | kKeyExtendedBit},
      {key(kX11KeyPress, 117, {0xFF56}, 0), kWmKeyDown, kVkNext, 1 | (0x51u << 16) | kKeyExtendedBit},
      {key(kX11KeyPress, 115, {0xFF57}, 0), kWmKeyDown, kVkEnd, 1 | (0x4Fu << 16) | kKeyExtendedBit},
      {key(kX11KeyPress, 110, {0xFF50}, 0), kWmKeyDown, kVkHome, 1 | (0x47u << 16) | kKeyExtendedBit},
      {key(kX11KeyPress, 113, {0xFF51}, 0), kWmKeyDown, kVkLeft, 1 | (0x4Bu << 16) | kKeyExtendedBit},
      {key(kX11KeyPress, 111, {0xFF52}, 0), kWmKeyDown, kVkUp, 1 | (0x48u << 16) | kKeyExtendedBit},
      {key(kX11KeyPress, 114, {0xFF53}, 0), kWmKeyDown, kVkRight, 1 | (0x4Du << 16) | kKeyExtendedBit},
      {key(kX11KeyPress, 116, {0xFF54}, 0), kWmKeyDown, kVkDown, 1 | (0x50u << 16) | kKeyExtendedBit},
      {key(kX11KeyPress, 113, {0xFF51}, 0, true), kWmKeyDown, kVkLeft,
       1 | (0x4Bu << 16) | kKeyExtendedBit | kKeyPreviousStateBit},
      {key(kX11KeyRelease, 113, {0xFF51}, 0), kWmKeyUp, kVkLeft, 1 | (0x4Bu << 16) | kKeyExtendedBit | kUp},
      {key(kX11KeyPress, 95, {0xFFC8}, 0), kWmKeyDown, kVkF11, 1 | (87u << 16)},
      {key(kX11KeyPress, 50, {0xFFE1}, 0), kWmKeyDown, kVkShift, 1 | (42u << 16)},
      {key(kX11KeyPress, 37, {0xFFE3}, 0), kWmKeyDown, kVkControl, 1 | (29u << 16)},
      {key(kX11KeyPress, 64, {0xFFE9}, 0), kWmSysKeyDown, kVkMenu, 1 | (56u << 16) | kKeyAltBit},
      {key(kX11KeyRelease, 64, {0xFFE9}, kX11Mod1Mask), kWmSysKeyUp, kVkMenu, 1 | (56u << 16) | kKeyAltBit | kUp},
      {key(kX11KeyPress, 27, {'r', 'R'}, kX11Mod1Mask), kWmSysKeyDown, 'R', 1 | (19u << 16) | kKeyAltBit},
      {key(kX11KeyPress, 36, {0xFF0D}, kX11Mod1Mask), kWmSysKeyDown, kVkReturn, 1 | (28u << 16) | kKeyAltBit},
      // Ctrl+Alt is not a system key.
      {key(kX11KeyPress, 27, {'r'}, kX11Mod1Mask | kX11ControlMask), kWmKeyDown, 'R', 1 | (19u << 16) | kKeyAltBit},
      {key(kX11KeyPress, 38, {'a', 'A'}, 0), kWmKeyDown, 'A', 1 | (30u << 16)},
      {key(kX11KeyPress, 52, {'z', 'Z'}, kX11ShiftMask), kWmKeyDown, 'Z', 1 | (44u << 16)},
      // A Hebrew layout: the letter comes from the key's first Latin keysym.
      {key(kX11KeyPress, 41, {0x0CEB, 0x0CEB, 'f', 'F'}, 0), kWmKeyDown, 'F', 1 | (33u << 16)},
      {key(kX11KeyPress, 10, {'1', '!'}, 0), kWmKeyDown, '1', 1 | (2u << 16)},
      {key(kX11KeyPress, 59, {','}, 0), kWmKeyDown, 0xBC, 1 | (51u << 16)},
      {key(kX11KeyPress, 34, {'['}, 0), kWmKeyDown, 0xDB, 1 | (26u << 16)},
      {key(kX11KeyPress, 200, {0x1008FF12}, 0), kWmKeyDown, kVkPacket, 1},  // an unknown key
  };
  // State and output are rebuilt for each row, so no row depends on the ones before it. The count
  // is asserted before out[0] is read; a wrong count ends the whole test, and the later rows don't
  // run.
  for (const Row& r : rows) {
    X11TranslateState st{};
    X11Translated out{};
    x11_translate(r.event, &st, nullptr, nullptr, &out);
    ASSERT_EQ(out.count, 1u) << r.event.keycode;
    EXPECT_EQ(out.out[0].kind, X11OutKind::Post);
    EXPECT_EQ(out.out[0].message, r.message) << r.event.keycode;
    EXPECT_EQ(out.out[0].wparam, r.vk) << r.event.keycode;
    EXPECT_EQ(uint64_t(out.out[0].lparam), r.lparam) << r.event.keycode << " state " << r.event.state;
  }
}

// Covers the text side of a key press: UTF-8 in, UTF-16 units out, plus a flag for system
// characters. The astral row is U+1F3AC: less 0x10000 it is 0xF3AC, whose top bits give 0xD83C and
// low ten bits 0xDFAC. Ctrl+letter gives the letter's low five bits, so 'v' (0x76) becomes 22. The
// Hebrew Ctrl+K row has empty text, so its 11 can come only from the keysyms.
TEST(X11Translate, CharactersAreUtf16UnitsAndCtrlLettersTheirControlCodes) {
  struct Row {
    const char* text;
    std::vector<uint32_t> syms;
    uint32_t state;
    std::vector<uint16_t> units;
    bool system;
  };
  const Row rows[] = {
      {"/", {'/'}, 0, {'/'}, false},
      {"\xD7\xA9", {0x0CF9, 'a'}, 0, {0x05E9}, false},           // Hebrew shin
      {"\xF0\x9F\x8E\xAC", {0}, 0, {0xD83C, 0xDFAC}, false},     // astral: a pair
      {"v", {'v', 'V'}, kX11ControlMask, {22}, false},           // Ctrl+V
      {"", {0x0CEB, 'k'}, kX11ControlMask, {11}, false},         // Ctrl+K on a Hebrew layout
      {"r", {'r'}, kX11Mod1Mask, {'r'}, true},                   // Alt+r: WM_SYSCHAR
      {"\r", {0xFF0D}, 0, {'\r'}, false},
      {"", {0xFF51}, 0, {}, false},                              // arrows type nothing
  };
  for (const Row& r : rows) {
    uint32_t syms[kX11MaxKeysyms] = {0, 0, 0, 0};
    for (size_t i = 0; i < r.syms.size(); ++i) syms[i] = r.syms[i];
    uint16_t units[8];
    // Starts as the opposite of the expected value, so a call that never writes the flag fails the
    // row.
    bool system = !r.system;
    const uint32_t n = x11_translate_chars(r.text, uint32_t(std::strlen(r.text)), syms, r.state, units, 8, &system);
    EXPECT_EQ(std::vector<uint16_t>(units, units + n), r.units) << r.text;
    EXPECT_EQ(system, r.system) << r.text;
  }
}

// Canned replies of a window procedure, together with the messages it was asked, in order. The
// button test compares that list to prove which questions were put and which were skipped.
struct Answers {
  int64_t hit = kHtClient;
  int64_t activate = kMaActivate;
  std::vector<uint32_t> asked;
};

// Stands in for the window procedure; `context` must point to an Answers. Whatever isn't a hit
// test gets the activation reply, and `asked` shows if something unexpected came through.
int64_t answer(void* context, uint32_t message, uint64_t, int64_t) {
  Answers* a = static_cast<Answers*>(context);
  a->asked.push_back(message);
  return message == kWmNcHitTest ? a->hit : a->activate;
}

// The root point is the client point plus 80 on both axes, so the two spaces never coincide and a
// message packed from the wrong one fails its lparam check.
X11Event pointer(uint8_t type, uint32_t button, int32_t x, int32_t y, uint32_t state = 0) {
  X11Event e{};
  e.type = type;
  e.button = button;
  e.x = x;
  e.y = y;
  e.x_root = x + 80;
  e.y_root = y + 80;
  e.state = state;
  return e;
}

// A left press in a focused window asks the hit test alone; an unfocused one asks for mouse
// activation next, and an eating reply leaves nothing posted. A non-client hit posts its hit code
// as wparam with the screen point. The other events here ask nothing, so their hit and activate
// columns are plain zeros.
TEST(X11Translate, ButtonsGoThroughHitTestAndActivation) {
  struct Row {
    X11Event event;
    bool focused;
    int64_t hit, activate;
    std::vector<uint32_t> messages;  // what is posted, in order
    std::vector<uint32_t> asked;     // what the procedure was asked
    uint64_t wparam;                 // of the last post
    int64_t lparam;
  };
  // Points are packed with x in the low word and y in the high word. Client (10, 20) is screen
  // (90, 100) through the offset in pointer().
  const int64_t client = 10 | (20 << 16), screen = 90 | (100 << 16);
  // The left release arrives with Button1Mask still set, because X reports the state before the
  // event, yet wparam must be 0. Wheel buttons 4 and 5 give +120 and -120 in wparam's high word,
  // -120 being 0xFF88 as 16 bits. The release of button 4 posts nothing, so one notch counts once.
  const Row rows[] = {
      {pointer(kX11ButtonPress, 1, 10, 20), true, kHtClient, kMaActivate, {kWmLButtonDown}, {kWmNcHitTest},
       kMkLButton, client},
      {pointer(kX11ButtonPress, 1, 10, 20), false, kHtClient, kMaActivate, {kWmLButtonDown},
       {kWmNcHitTest, kWmMouseActivate}, kMkLButton, client},
      {pointer(kX11ButtonPress, 1, 10, 20), false, kHtClient, kMaNoActivateAndEat, {}, {kWmNcHitTest, kWmMouseActivate},
       0, 0},
      {pointer(kX11ButtonPress, 1, 10, 20), true, kHtCaption, kMaActivate, {kWmNcLButtonDown}, {kWmNcHitTest},
       uint64_t(kHtCaption), screen},
      {pointer(kX11ButtonPress, 1, 10, 20), true, kHtBottomRight, kMaActivate, {kWmNcLButtonDown}, {kWmNcHitTest},
       uint64_t(kHtBottomRight), screen},
      {pointer(kX11ButtonRelease, 1, 10, 20, kX11Button1Mask), true, 0, 0, {kWmLButtonUp}, {}, 0, client},
      {pointer(kX11ButtonPress, 3, 10, 20), true, 0, 0, {kWmRButtonDown}, {}, kMkRButton, client},
      {pointer(kX11ButtonPress, 4, 10, 20), true, 0, 0, {kWmMouseWheel}, {}, 120u << 16, screen},
      {pointer(kX11ButtonPress, 5, 10, 20, kX11ControlMask), true, 0, 0, {kWmMouseWheel}, {},
       (uint64_t(uint16_t(-120)) << 16) | kMkControl, screen},
      {pointer(kX11ButtonRelease, 4, 10, 20), true, 0, 0, {}, {}, 0, 0},
      {pointer(kX11MotionNotify, 0, -5, 7, kX11Button1Mask), true, 0, 0, {kWmMouseMove}, {}, kMkLButton,
       int64_t(0xFFFB | (7 << 16))},  // signed 16-bit client point
  };
  for (const Row& r : rows) {
    Answers a;
    a.hit = r.hit;
    a.activate = r.activate;
    X11TranslateState st{};
    st.focused = r.focused;
    X11Translated out{};
    x11_translate(r.event, &st, answer, &a, &out);
    std::vector<uint32_t> posted;
    const X11OutMessage* last = nullptr;
    // Output entries can also be pointer grabs or ungrabs, so only the Post entries are compared
    // with the expected messages.
    for (uint32_t i = 0; i < out.count; ++i) {
      if (out.out[i].kind == X11OutKind::Post) {
        posted.push_back(out.out[i].message);
        last = &out.out[i];
      }
    }
    EXPECT_EQ(posted, r.messages) << int(r.event.type) << " button " << r.event.button;
    EXPECT_EQ(a.asked, r.asked) << int(r.event.type) << " button " << r.event.button;
    // Null when the row posts nothing; the zeros in its wparam and lparam columns are then not
    // checked.
    if (last != nullptr) {
      EXPECT_EQ(last->wparam, r.wparam) << int(r.event.type) << " button " << r.event.button;
      EXPECT_EQ(last->lparam, r.lparam) << int(r.event.type) << " button " << r.event.button;
    }
  }
}

// One state runs through all the steps, so their order matters: the leave request, the focus flag
// and the starting size of 640x360 are read or changed along the way.
TEST(X11Translate, WindowEventsFocusLeaveConfigureCloseRandrAndCapture) {
  X11TranslateState st{};
  st.width = 640;
  st.height = 360;
  // Captures `st` by reference, so changes carry over to the next call, while the output is new
  // each time.
  auto run = [&](X11Event e) {
    X11Translated out{};
    x11_translate(e, &st, nullptr, nullptr, &out);
    return out;
  };
  X11Event e{};
  e.type = kX11LeaveNotify;
  EXPECT_EQ(run(e).count, 0u);  // nobody asked to be told
  // The request is used up by the first leave event: the same event sent again right after gives
  // nothing.
  st.tracking_leave = 1;
  X11Translated out = run(e);
  ASSERT_EQ(out.count, 1u);
  EXPECT_EQ(out.out[0].message, kWmMouseLeave);
  EXPECT_EQ(run(e).count, 0u);  // once per request

  e.type = kX11FocusIn;
  out = run(e);
  ASSERT_EQ(out.count, 1u);
  EXPECT_EQ(out.out[0].message, kWmSetFocus);
  // This is the flag the button test sets by hand to decide whether a press asks for mouse
  // activation.
  EXPECT_EQ(st.focused, 1);
  e.type = kX11FocusOut;
  out = run(e);
  ASSERT_EQ(out.count, 1u);
  EXPECT_EQ(out.out[0].message, kWmKillFocus);

  e = X11Event{};
  e.type = kX11ConfigureNotify;
  e.mapped = 1;
  e.width = 640;
  e.height = 360;
  // The size equals the one held in the state, so there is nothing to tell the window.
  EXPECT_EQ(run(e).count, 0u);  // a move only
  e.width = 800;
  out = run(e);
  ASSERT_EQ(out.count, 1u);
  EXPECT_EQ(out.out[0].message, kWmSize);
  EXPECT_EQ(out.out[0].wparam, kSizeRestored);
  EXPECT_EQ(out.out[0].lparam, int64_t(800 | (360 << 16)));
  // The width and height stay at 800x360; the cleared mapped flag alone turns the message into a
  // minimise.
  e.mapped = 0;
  out = run(e);
  ASSERT_EQ(out.count, 1u);
  EXPECT_EQ(out.out[0].wparam, kSizeMinimized);
  e.type = kX11UnmapNotify;
  out = run(e);
  ASSERT_EQ(out.count, 1u);
  EXPECT_EQ(out.out[0].wparam, kSizeMinimized);
  EXPECT_EQ(out.out[0].lparam, 0);

  e = X11Event{};
  e.type = kX11ClientMessage;
  EXPECT_EQ(run(e).count, 0u);  // another protocol
  e.delete_window = 1;
  out = run(e);
  ASSERT_EQ(out.count, 1u);
  EXPECT_EQ(out.out[0].message, kWmClose);

  e = X11Event{};
  e.type = kX11RandrScreenChange;
  e.width = 3200;
  e.height = 1080;
  out = run(e);
  ASSERT_EQ(out.count, 1u);
  EXPECT_EQ(out.out[0].message, kWmDisplayChange);
  EXPECT_EQ(out.out[0].lparam, int64_t(3200 | (1080 << 16)));

  e = X11Event{};
  e.type = kX11CaptureSet;
  EXPECT_EQ(run(e).out[0].kind, X11OutKind::GrabPointer);
  e.type = kX11CaptureRelease;
  EXPECT_EQ(run(e).out[0].kind, X11OutKind::UngrabPointer);
  // An event type the table doesn't know is dropped without output.
  e.type = 77;
  EXPECT_EQ(run(e).count, 0u);
}

}  // namespace
