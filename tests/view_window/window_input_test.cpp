// Window input: the ring, the input lock, clicks and the dock, keys (pan,
// key hook, gestures), the wheel, the command bar with typing, IME (its
// windows at the caret, the composition dropped on focus loss) and the
// clipboard, reduced motion, and the gesture answers, through recording stand-ins.
#include "engine/platform/status.h"
#include "engine/render/text_raster.h"
#include "tests/view_window/view_window_rig.h"

namespace velio_test {
namespace {

// Packs a point as a mouse message carries it: x in the low 16 bits, y in the next 16. Each passes
// through uint16_t first, so a negative x cannot spread its sign bits over y. The point (100, 100)
// gives 0x00640064.
uint64_t client_lparam(int32_t x, int32_t y) { return uint64_t(uint16_t(x)) | uint64_t(uint16_t(y)) << 16; }

// A point of the dock's play/pause core in client pixels.
bool core_point(const DockState& dock, float w, float h, float* x, float* y) {
  // Scans from the bottom row up to the middle, left to right, and stops at the first hit: for 360
  // rows that is 359 down to 181. The point found is a whole pixel, so the callers' casts to
  // int32_t lose nothing.
  for (float yy = h - 1; yy > h / 2; yy -= 1.0f) {
    for (float xx = 0; xx < w; xx += 1.0f) {
      if (dock_hit_test(&dock, xx, yy) == kDockPartCore) {
        *x = xx, *y = yy;
        return true;
      }
    }
  }
  // x and y are left untouched here, which is why callers assert the result before they click.
  return false;
}

TEST(WindowInput, A65thUnreadRecordIsRefusedAndCounted) {
  ViewRig rig(true);
  // No window is created, so nothing drains the ring while it is filled. The loop pushes one
  // record more than the ring holds.
  for (uint32_t i = 0; i < kInputRingRecords + 1; ++i) input_ring_push(rig.view, kWmKeyDown, 'A', i, nullptr, 0, nullptr, 0);
  // The record that does not fit is refused and counted; the count of stored records below stays
  // at the capacity.
  EXPECT_EQ(rig.view->win.input_ring_dropped.load(), 1u);
  EXPECT_EQ(core::spsc_ring_count(&rig.view->win.input_ring), kInputRingRecords);
  // Texts longer than a record holds are cut to 64 units.
  ViewRig other(true);
  uint16_t text[100];
  for (uint16_t& u : text) u = 'x';
  // 100 and 70 units are both over the limit, so the result and the composition must each be cut
  // on their own.
  input_ring_push(other.view, kWmImeComposition, 0, uint64_t(kGcsResultStr), text, 100, text, 70);
  // Peek leaves the record in the ring and returns null when the ring is empty, hence the assert
  // before the lengths are read.
  const auto* r = static_cast<const InputEventRecord*>(core::spsc_ring_peek(&other.view->win.input_ring));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->result_length, 64u);
  EXPECT_EQ(r->composition_length, 64u);
}

// Calls the filter directly for each message, with the lock off and on, and with and without a
// matching injected entry. Neighbouring codes pin where the input ranges end: 0x020E is input and
// 0x020F is not, 0x0257 is and 0x0258 is not.
TEST(WindowInput, InputLockTable) {
  ViewRig rig(false);
  ASSERT_TRUE(rig.create());
  struct Case {
    uint32_t message;
    bool input;
  } messages[] = {
      {kWmInput, true},        {kWmKeyDown, true},     {kWmChar, true},         {kWmUniChar, true},
      {kWmImeStartComposition, true}, {kWmImeComposition, true}, {kWmGesture, true}, {kWmMouseMove, true},
      {kWmLButtonDown, true},  {0x020E, true},         {kWmNcMouseMove, true},  {0x00AD, true},
      {kWmImeChar, true},      {kWmImeKeyUp, true},    {0x02A1, true},          {kWmMouseLeave, true},
      {0x0240, true},          {0x0257, true},         {kWmSize, false},        {kWmClose, false},
      {kWmTimer, false},       {0x020F, false},        {0x0258, false},         {kWmSetFocus, false},
  };
  for (const Case& c : messages) {
    for (int lock = 0; lock < 2; ++lock) {
      for (int matched = 0; matched < 2; ++matched) {
        PlayerView* v = rig.view;
        v->win.input_lock.store(uint8_t(lock));
        // Entries are freed each round because the wparam check at the end of a locked round
        // leaves slot 3 in use.
        for (InjectedInput& e : v->win.injected) e.used.store(0);
        if (matched != 0) {
          // Slot 3 rather than slot 0, so the filter has to search past free entries to find the
          // match.
          v->win.injected[3].message = c.message;
          v->win.injected[3].wparam = 7;
          v->win.injected[3].lparam = 9;
          v->win.injected[3].used.store(1);
        }
        // The drop counter runs on through the whole table, so each round compares the difference
        // and not the total.
        const uint32_t dropped = v->win.input_dropped.load();
        // With the lock off, or for a message that is not input, the answer is a pass even when an
        // entry matches. Only input under the lock is told apart: a match goes through as
        // injected, the rest is dropped.
        const uint8_t want = lock == 0 || !c.input ? kInputPass : (matched != 0 ? kInputInjected : kInputDrop);
        EXPECT_EQ(input_lock_filter(v, c.message, 7, 9), want) << std::hex << c.message << " lock " << lock;
        EXPECT_EQ(v->win.input_dropped.load() - dropped, want == kInputDrop ? 1u : 0u);
        // A matched entry passes once.
        if (want == kInputInjected) {
          // The first call used the entry up, so the same message, wparam and lparam now find
          // nothing.
          EXPECT_EQ(input_lock_filter(v, c.message, 7, 9), kInputDrop);
        }
        // Another wparam does not match.
        if (lock != 0 && c.input) {
          // Arms slot 3 again. In a round without a match its fields still hold this message with
          // 7 and 9 from the unlocked round before, so the wparam of 8 is the one difference the
          // filter sees.
          v->win.injected[3].used.store(1);
          EXPECT_EQ(input_lock_filter(v, c.message, 8, 9), kInputDrop);
        }
      }
    }
  }
  rig.view->win.input_lock.store(0);
}

// Runs once with the window's messages handled on this thread and once through the window thread,
// since the filter has to give the same outcome on both paths.
TEST(WindowInput, UnderTheLockARealClickIsDroppedAndAPostedOnePassesOnce) {
  for (bool threaded : {false, true}) {
    ViewRig rig(threaded);
    ASSERT_TRUE(rig.create());
    float x = 0, y = 0;
    ASSERT_TRUE(core_point(rig.dock, 640, 360, &x, &y));
    rig.view->win.input_lock.store(1);
    // The real click goes in first and uses the same point as the posted one. Its press can
    // therefore equal the posted press in message, wparam and lparam, and whichever of the two is
    // filtered first takes the entry.
    headless_inject_click(rig.system(), rig.window(), int32_t(x), int32_t(y));
    const uint64_t lp = client_lparam(int32_t(x), int32_t(y));
    ASSERT_TRUE(window_post_injected(rig.view, kWmLButtonDown, kMkLButton, lp));
    // Entries match by content: a wparam the real release lacks keeps it from taking this one.
    ASSERT_TRUE(window_post_injected(rig.view, kWmLButtonUp, kMkShift, lp));
    // One press and one release get through whichever press took the entry, so the dock sees one
    // whole click and sends one pause.
    EXPECT_TRUE(rig.pump_until([&] { return rig.rec.gesture_count(kGesturePause) == 1; }));
    EXPECT_GE(rig.view->win.input_dropped.load(), 1u);  // the real release (the press was eaten)
    rig.view->win.input_lock.store(0);
    // Handles whatever is still queued before counting again, so a second pause that arrives late
    // would show up as 2.
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.rec.gesture_count(kGesturePause), 1u);
  }
}

// A click is a press and a release on the same dock part. The test follows it from the window
// system to the recorded gesture, in both thread modes.
TEST(WindowInput, APlainClickOnTheCoreTogglesWithoutACancel) {
  for (bool threaded : {false, true}) {
    ViewRig rig(threaded);
    ASSERT_TRUE(rig.create());
    float x = 0, y = 0;
    ASSERT_TRUE(core_point(rig.dock, 640, 360, &x, &y));
    headless_inject_click(rig.system(), rig.window(), int32_t(x), int32_t(y));
    ASSERT_TRUE(rig.settle());
    // A cancel between press and release would have dropped the press.
    EXPECT_EQ(rig.rec.gesture_count(kGesturePause), 1u) << (threaded ? "window thread" : "own thread");
    // The flag turns to 1 because the recording accepts gestures by default; a refused pause would
    // leave it at 0.
    EXPECT_EQ(rig.view->win.dock_paused, 1);
    // The release must also give the mouse capture back, or later mouse messages would still be
    // treated as part of this click.
    EXPECT_EQ(rig.view->win.thread_capture, 0);
  }
}

// Sends gestures straight to the controls without a window. The player's answer decides what
// follows: an accepted pause or resume changes the dock's paused state, a refused one leaves it,
// and a refused exact seek is counted.
TEST(WindowInput, GestureAnswers) {
  struct Case {
    uint8_t code;
    bool answer;
    uint8_t paused_before, paused_after;
    uint32_t failed_seeks;
  } cases[] = {
      {kGestureSeekExact, false, 0, 0, 1}, {kGestureSeekExact, true, 0, 0, 0}, {kGesturePause, true, 0, 1, 0},
      {kGestureResume, true, 1, 0, 0},     {kGesturePause, false, 0, 0, 0},    {kGestureVolume, false, 0, 0, 0},
      {kGestureSnapshot, false, 1, 1, 0},
  };
  for (const Case& c : cases) {
    ViewRig rig(false);
    rig.rec.gesture_answer = c.answer;
    window_controls_init(rig.view, 60 * kClockTicksPerSecond, true, record_gesture, &rig.rec);
    rig.view->win.dock_paused = c.paused_before;
    // Set by hand so that a cleared scrub can be told from one that never began.
    rig.dock.scrubbing = 1;
    controls_send_gesture(rig.view, GestureEvent{c.code, 5, 0.0f});
    EXPECT_EQ(rig.rec.gesture_count(c.code), 1u);
    EXPECT_EQ(rig.view->win.dock_paused, c.paused_after) << int(c.code);
    EXPECT_EQ(rig.view->win.failed_exact_seeks, c.failed_seeks) << int(c.code);
    // A refusal of a pause, resume or seek clears the dock's press and scrub.
    const bool denied = !c.answer && c.code <= kGestureSeekExact;
    // A refused pause or exact seek ends the scrub, while a refused volume or snapshot leaves it
    // at 1, since neither is part of a drag along the timeline.
    EXPECT_EQ(rig.dock.scrubbing, denied ? 0 : 1) << int(c.code);
  }
}

// The same held key has two meanings. While the picture is zoomed each key-down, repeats included,
// pans; at zoom 1 there is nothing to pan over and the first press becomes a seek.
TEST(WindowInput, HeldLeftPansWhenZoomedAndStepsBackOnceAtZoomOne) {
  for (bool threaded : {false, true}) {
    ViewRig rig(threaded);
    rig.small_screen();
    rig.small_screen();
  ASSERT_TRUE(rig.create(640, 360, 640, 360));
    view_set_zoom(rig.view, 2.0f, 0.5f, 0.5f, false);
    headless_inject_key(rig.system(), rig.window(), kVkLeft, true, false);
    // The last argument marks a repeat. One press and two repeats make three steps of 0.05, so the
    // centre goes from 0.5 to 0.35.
    for (int i = 0; i < 2; ++i) headless_inject_key(rig.system(), rig.window(), kVkLeft, true, true);
    headless_inject_key(rig.system(), rig.window(), kVkLeft, false, false);
    ASSERT_TRUE(rig.settle());
    // At zoom 2 half of the picture's width is visible, so the centre can come no nearer to the
    // side than 0.25. Three steps stay clear of that limit and the full distance shows.
    EXPECT_NEAR(rig.view->conversion.centre_x, 0.35f, 1e-5);  // three steps of 0.1 / 2, to the edge 0.25 at most
    EXPECT_EQ(rig.rec.gestures.size(), 0u);  // the pan consumed the key
    view_set_zoom(rig.view, 1.0f, 0.5f, 0.5f, false);
    headless_inject_key(rig.system(), rig.window(), kVkLeft, true, false);
    // Four key-downs in all at zoom 1, of which the three repeats must not seek again.
    for (int i = 0; i < 3; ++i) headless_inject_key(rig.system(), rig.window(), kVkLeft, true, true);
    headless_inject_key(rig.system(), rig.window(), kVkLeft, false, false);
    ASSERT_TRUE(rig.settle());
    // Counted before the guard below is taken: gesture_count locks the same mutex, and std::mutex
    // must not be locked twice by one thread.
    EXPECT_EQ(rig.rec.gesture_count(kGestureSeekExact), 1u);
    std::lock_guard<std::mutex> g(rig.rec.lock);
    // Two first presses were made, one at each zoom, and only one of them reaches the hook.
    EXPECT_EQ(std::count(rig.rec.keys.begin(), rig.rec.keys.end(), kVkLeft), 1);  // the hook: first presses only
  }
}

// Dispatches key messages on this thread without a queue, so each gesture is recorded before the
// call returns and can be read without the lock.
TEST(WindowInput, KeysGiveTheirGestures) {
  ViewRig rig(false);
  ASSERT_TRUE(rig.create());
  struct Case {
    uint32_t vk;
    bool ctrl;
    uint8_t code;
    int64_t argument;
  } cases[] = {
      {'L', false, kGestureLoopKey, 0},  {'I', false, kGestureStatistics, 0}, {'K', false, kGestureNightMode, 0},
      {'T', false, kGestureTracking, 0}, {'S', false, kGestureSnapshot, 0},   {'B', false, kGestureBookmark, 0},
      {'B', true, kGestureBookmark, 1},  {kVkPrior, false, kGestureChapter, -1}, {kVkNext, false, kGestureChapter, 1},
      {kVkLeft, true, kGestureAdjacentFile, -1}, {kVkRight, true, kGestureAdjacentFile, 1},
  };
  for (const Case& c : cases) {
    rig.rec.gestures.clear();
    // The dispatcher reads Ctrl from this field, so it is set directly in place of a Ctrl key
    // message. B shows the difference: argument 0 alone, 1 with Ctrl.
    rig.view->win.modifiers = c.ctrl ? kModifierCtrl : 0;
    window_input_dispatch(rig.view, rig.window(), kWmKeyDown, c.vk, 1, clock_now_100ns());
    // Must stop the test on failure, because the next lines read element 0.
    ASSERT_EQ(rig.rec.gestures.size(), 1u) << c.vk;
    EXPECT_EQ(rig.rec.gestures[0].code, c.code);
    EXPECT_EQ(rig.rec.gestures[0].argument, c.argument);
  }
  rig.view->win.modifiers = 0;
  rig.rec.gestures.clear();
  // The brackets, comma and full stop act as characters and not as key codes, so they are sent as
  // character messages. They step speed down and up, then the frame back and forward.
  for (uint64_t ch : {'[', ']', ',', '.'}) window_input_dispatch(rig.view, rig.window(), kWmChar, ch, 1, 0);
  ASSERT_EQ(rig.rec.gestures.size(), 4u);
  EXPECT_EQ(rig.rec.gestures[0].code, kGestureSpeedStep);
  EXPECT_EQ(rig.rec.gestures[1].argument, 1);
  EXPECT_EQ(rig.rec.gestures[2].code, kGestureFrameStep);
  EXPECT_EQ(rig.rec.gestures[2].argument, -1);
  // Ctrl+S is not a snapshot; Alt+R turns back with its status.
  rig.rec.gestures.clear();
  rig.view->win.modifiers = kModifierCtrl;
  // Without Ctrl this key gives a snapshot, as the table above shows.
  window_input_dispatch(rig.view, rig.window(), kWmKeyDown, 'S', 1, 0);
  EXPECT_EQ(rig.rec.gestures.size(), 0u);
  // Alt is taken from the bit in lparam. The Ctrl left in the modifiers by the step before does
  // not stop the turn.
  window_input_dispatch(rig.view, rig.window(), kWmSysKeyDown, 'R', 1 | kKeyAltBit, 0);
  // One quarter turn back from 0 is 270 degrees. The escapes are the UTF-8 bytes of the middle dot
  // and the degree sign.
  EXPECT_EQ(rig.rec.last_status(), "Rotation \xC2\xB7 270\xC2\xB0");
  // Alt+S without the analysis picture refuses stabilisation.
  window_input_dispatch(rig.view, rig.window(), kWmSysKeyDown, 'S', 1 | kKeyAltBit, 0);
  EXPECT_EQ(rig.rec.last_status(), "Stabilisation \xC2\xB7 not on this picture");
  // The refusal must leave the request unset as well as show its status.
  EXPECT_EQ(rig.view->stabilise_requested, 0);
}

// Alt is held through real key events here, in place of the lparam bit set by hand, and the keys
// cross from the window thread to this one before they act.
TEST(WindowInput, AltKeysAreForwardedFromTheWindowThread) {
  ViewRig rig(true);
  ASSERT_TRUE(rig.create(640, 360));
  headless_inject_key(rig.system(), rig.window(), kVkMenu, true, false);
  headless_inject_key(rig.system(), rig.window(), 'S', true, false);
  headless_inject_key(rig.system(), rig.window(), 'S', false, false);
  headless_inject_key(rig.system(), rig.window(), 'R', true, false);
  headless_inject_key(rig.system(), rig.window(), 'R', false, false);
  headless_inject_key(rig.system(), rig.window(), kVkMenu, false, false);
  ASSERT_TRUE(rig.settle());
  // The statuses are read directly under the guard; last_status would lock the same mutex again.
  std::lock_guard<std::mutex> g(rig.rec.lock);
  // Exactly two: neither the releases nor Alt itself may show a status. Their order is the order
  // of the presses.
  ASSERT_EQ(rig.rec.statuses.size(), 2u);
  EXPECT_EQ(rig.rec.statuses[0], "Stabilisation \xC2\xB7 not on this picture");
  EXPECT_EQ(rig.rec.statuses[1], "Rotation \xC2\xB7 270\xC2\xB0");
}

TEST(WindowInput, WheelStepsKeepTheirRemainder) {
  ViewRig rig(false);
  ASSERT_TRUE(rig.create());
  // Gives the volume step a known starting value, from which the last check is worked out.
  rig.dock.volume_known = 1;
  rig.dock.volume_target = 0.5f;
  auto wheel = [&](int32_t delta) {
    // The delta sits in the high word of wparam as a signed 16-bit value. The casts keep -200 as
    // 0xFF38 and stop its sign from filling the bits above.
    window_input_dispatch(rig.view, rig.window(), kWmMouseWheel, uint64_t(uint16_t(int16_t(delta))) << 16,
                          client_lparam(100, 100), clock_now_100ns());
  };
  // Half of a 120-unit wheel step: it is kept as remainder and sends nothing.
  wheel(60);
  EXPECT_EQ(rig.rec.gesture_count(kGestureVolume), 0u);
  // 60 + 60 completes one step, which sends one gesture and leaves nothing over.
  wheel(60);
  EXPECT_EQ(rig.rec.gesture_count(kGestureVolume), 1u);
  EXPECT_EQ(rig.view->win.wheel_remainder, 0);
  // -200 is one whole step of -120 with -80 kept. The remainder keeps its sign, so the next turn
  // down needs only 40 more.
  wheel(-200);
  EXPECT_EQ(rig.view->win.wheel_remainder, -80);
  ASSERT_EQ(rig.rec.gesture_count(kGestureVolume), 2u);
  EXPECT_FLOAT_EQ(rig.rec.gestures.back().value, 0.5f);  // up one step, down one
}

TEST(WindowInput, CtrlWheelZoomsTowardTheCursor) {
  for (bool threaded : {false, true}) {
    ViewRig rig(threaded);
    rig.small_screen();
    rig.small_screen();
  ASSERT_TRUE(rig.create(640, 360, 640, 360));
    // No picture has been shown, so the test states where it lies: over the whole client area. The
    // zoom needs this to turn the cursor into a point of the picture.
    rig.view->displayed_rect[0] = 0, rig.view->displayed_rect[1] = 0;
    rig.view->displayed_rect[2] = 640, rig.view->displayed_rect[3] = 360;
    headless_inject_key(rig.system(), rig.window(), kVkControl, true, false);
    // The cursor is at the right edge and half way down, with one wheel step. The centre must
    // therefore move right and stay at 0.5 vertically.
    headless_inject_wheel(rig.system(), rig.window(), 639, 180, 120);
    headless_inject_key(rig.system(), rig.window(), kVkControl, false, false);
    ASSERT_TRUE(rig.settle());
    // The zoom is 1.25; the status shows one decimal, so it reads 1.3.
    EXPECT_EQ(rig.rec.last_status(), "Zoom \xC2\xB7 1.3\xC3\x97");
    EXPECT_FLOAT_EQ(rig.view->conversion.zoom, 1.25f);
    EXPECT_GT(rig.view->conversion.centre_x, 0.5f);
    EXPECT_FLOAT_EQ(rig.view->conversion.centre_y, 0.5f);
  }
  // At zoom 8 another step up keeps 8.
  ViewRig rig(false);
  rig.small_screen();
  ASSERT_TRUE(rig.create(640, 360, 640, 360));
  rig.view->displayed_rect[2] = 640, rig.view->displayed_rect[3] = 360;
  view_set_zoom(rig.view, 8.0f, 0.5f, 0.5f, false);
  // A wheel message carries screen coordinates. The window's corner is at (80, 80), so this is the
  // client point (320, 180), the middle of the picture.
  window_input_dispatch(rig.view, rig.window(), kWmMouseWheel, uint64_t(120) << 16 | kMkControl,
                        client_lparam(80 + 320, 80 + 180), clock_now_100ns());
  EXPECT_FLOAT_EQ(rig.view->conversion.zoom, 8.0f);
  // A whole zoom is shown without a decimal.
  EXPECT_EQ(rig.rec.last_status(), "Zoom \xC2\xB7 8\xC3\x97");
}

TEST(WindowInput, CommandBarTypesSubmitsAndStaysOpenWhenRefused) {
  for (bool threaded : {false, true}) {
    ViewRig rig(threaded);
    ASSERT_TRUE(rig.create());
    // The slash opens the bar and is not part of the line, so what is submitted is "play".
    headless_inject_text(rig.system(), rig.window(), "/play");
    headless_inject_key(rig.system(), rig.window(), kVkReturn, true, false);
    headless_inject_key(rig.system(), rig.window(), kVkReturn, false, false);
    ASSERT_TRUE(rig.settle());
    {
      // The guard has its own block because the next settle pumps messages whose recorders lock
      // this mutex; held any longer, it would block them.
      std::lock_guard<std::mutex> g(rig.rec.lock);
      ASSERT_EQ(rig.rec.submits.size(), 1u);
      EXPECT_EQ(rig.rec.submits[0], "play");
    }
    EXPECT_EQ(rig.palette.open, 0);
    // Refused: the bar stays open with its line; Escape closes the bar, not the window.
    rig.rec.submit_answer = false;
    // Two-byte letters and a four-byte character, which takes two units in UTF-16. The line must
    // come back as the same bytes, with no half of a character lost.
    headless_inject_text(rig.system(), rig.window(), "/\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xF0\x9F\x8E\xAC");
    headless_inject_key(rig.system(), rig.window(), kVkReturn, true, false);
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.palette.open, 1);
    // Counts refusals only: the accepted submit before it adds nothing.
    EXPECT_EQ(rig.view->win.palette_denials, 1u);
    // The line is bytes with a length, so the string is built from both and does not rely on a
    // terminator.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rig.palette.line), rig.palette.line_length),
              "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xF0\x9F\x8E\xAC");
    headless_inject_key(rig.system(), rig.window(), kVkEscape, true, false);
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(rig.palette.open, 0);
    EXPECT_EQ(rig.view->win.close_requested.load(), 0u);
  }
}

TEST(WindowInput, PasteTurnsLineBreaksIntoSpacesAndStopsAtAFullLine) {
  ViewRig rig(false);
  ASSERT_TRUE(rig.create());
  ASSERT_TRUE(window_open_palette(rig.view));
  headless_set_clipboard(rig.system(), "go\r\nto\tten");
  rig.view->win.modifiers = kModifierCtrl;
  window_input_dispatch(rig.view, rig.window(), kWmKeyDown, 'V', 1, clock_now_100ns());
  // Each control character becomes its own space: the carriage return and line feed give two, the
  // tab one.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rig.palette.line), rig.palette.line_length), "go  to ten");
  std::string long_text(2000, 'a');
  headless_set_clipboard(rig.system(), long_text.c_str());
  window_input_dispatch(rig.view, rig.window(), kWmKeyDown, 'V', 1, clock_now_100ns());
  // The second paste adds to the 10 bytes already there. It is cut at the line's capacity and not
  // refused as a whole, so the length lies between the two bounds.
  EXPECT_GT(rig.palette.line_length, 500u);
  EXPECT_LE(rig.palette.line_length, kPaletteLineBytes);
  // The clipboard belongs to the window system that the tests of this process share, so the text
  // is taken out again.
  headless_set_clipboard(rig.system(), nullptr);
}

TEST(WindowInput, ImeRecordsReachTheOpenBarOnly) {
  for (bool threaded : {false, true}) {
    ViewRig rig(threaded);
    ASSERT_TRUE(rig.create());
    // Closed: nothing is typed.
    headless_inject_ime(rig.system(), rig.window(), "\xE6\x97\xA5", "\xE6\x97\xA5\xE6\x9C\xAC");
    ASSERT_TRUE(rig.settle());
    // With the bar closed the result text is discarded too, and is not kept for the next time the
    // bar opens.
    EXPECT_EQ(rig.palette.line_length, 0u);
    // Open: the composition while composing, then the result.
    headless_inject_text(rig.system(), rig.window(), "/");
    ASSERT_TRUE(rig.settle());
    ASSERT_EQ(rig.palette.open, 1);
    // The third argument is the composition and the fourth the finished text; null leaves that
    // part out of the message.
    headless_inject_ime(rig.system(), rig.window(), "\xE6\x97\xA5", nullptr);
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rig.palette.composition), rig.palette.composition_length),
              "\xE6\x97\xA5");
    // The finished text moves into the line and ends the composition, so the same characters are
    // not shown twice.
    headless_inject_ime(rig.system(), rig.window(), nullptr, "\xE6\x97\xA5\xE6\x9C\xAC");
    ASSERT_TRUE(rig.settle());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rig.palette.line), rig.palette.line_length),
              "\xE6\x97\xA5\xE6\x9C\xAC");
    EXPECT_EQ(rig.palette.composition_length, 0u);
  }
}

// Where the window system last placed the composition and candidate windows.
struct ImePlace {
  // A position of -1 in each field stands for a window the system does not know.
  int32_t x, y, candidate_x, candidate_y;
};
// The window thread can change the record, so it is read under the system's lock and returned as a
// copy, which stays valid once the lock is gone.
ImePlace ime_place_of(WindowSystem* s, WindowHandle window) {
  std::lock_guard<std::mutex> g(s->lock);
  const WindowRecord* w = window_record_locked(s, window);
  return w == nullptr ? ImePlace{-1, -1, -1, -1}
                      : ImePlace{w->ime_composition_x, w->ime_composition_y, w->ime_candidate_x, w->ime_candidate_y};
}

TEST(WindowInput, ImeWindowsSitAtTheCaretOfTheShownRaster) {
  for (bool threaded : {false, true}) {
    ViewRig rig(threaded);
    ASSERT_TRUE(rig.create());
    headless_inject_text(rig.system(), rig.window(), "/");
    ASSERT_TRUE(rig.settle());
    ASSERT_EQ(rig.palette.open, 1);
    // The raster of the present box is shown, its caret 57.75 pixels in.
    const PaletteTextRect box = palette_text_rect(&rig.palette);
    TextRenderer* r = rig.view->palette_text;
    // Written by hand because nothing has been drawn. The key must equal that of the present box,
    // with width and height held to the raster's maximum, or the caret below is not used.
    r->shown_key = RasterKey{rig.palette.revision, std::min(box.width, kPaletteMaxWidth),
                             std::min(box.height, kPaletteMaxHeight), box.font_size, 1};
    r->shown.caret_x = 57.75f;
    window_place_ime(rig.view);
    // The placement may be carried out by the window thread, so it is read back only after the
    // queue has been worked off.
    ASSERT_TRUE(rig.settle());
    const ImePlace at = ime_place_of(rig.system(), rig.window());
    // The fraction is dropped after the sum: a box at 100 with the caret at 57.75 gives 157.
    EXPECT_EQ(at.x, int32_t(float(box.x) + 57.75f)) << "threaded " << threaded;
    EXPECT_EQ(at.y, box.y);
    EXPECT_EQ(at.candidate_x, at.x);
    EXPECT_EQ(at.candidate_y, box.y + int32_t(box.height));
    // A raster laid out for another box is not where the caret is: the left edge.
    r->shown_key.width += 1;
    window_place_ime(rig.view);
    ASSERT_TRUE(rig.settle());
    // The stored caret is still 57.75, so the left edge shows that the key was compared and the
    // caret ignored.
    EXPECT_EQ(ime_place_of(rig.system(), rig.window()).x, box.x);
  }
}

TEST(WindowInput, LosingFocusDropsTheCompositionAndItsPendingHalf) {
  for (uint32_t message : {kWmKillFocus, kWmCancelMode}) {
    for (bool threaded : {false, true}) {
      ViewRig rig(threaded);
      ASSERT_TRUE(rig.create());
      headless_inject_text(rig.system(), rig.window(), "/");
      ASSERT_TRUE(rig.settle());
      headless_inject_ime(rig.system(), rig.window(), "\xE6\x97\xA5", nullptr);
      ASSERT_TRUE(rig.settle());
      ASSERT_GT(rig.palette.composition_length, 0u);
      rig.palette.composition_pending_high = 0xD83D;  // the first half of a pair composed
      // Taken after the composition arrived, so a later change can only come from the message
      // under test.
      const uint32_t revision = rig.palette.revision;
      headless_inject_message(rig.system(), rig.window(), message, 0, 0);
      ASSERT_TRUE(rig.settle());
      EXPECT_EQ(rig.palette.composition_length, 0u) << message << " threaded " << threaded;
      // A first half left behind could be joined to the first unit of the next composition and
      // make a wrong character.
      EXPECT_EQ(rig.palette.composition_pending_high, 0u);
      // A new revision: the raster without the composition is drawn.
      EXPECT_NE(rig.palette.revision, revision);
    }
  }
}

TEST(WindowInput, ReducedMotionReachesTheDockTheToastAndTheBar) {
  ViewRig rig(false);
  // Turned off before the window exists, so creation itself has to read the setting.
  headless_set_client_area_animation(rig.system(), false);
  // Kept and asserted only after the setting is back on: the setting is shared by the process, and
  // an early exit here would leave it off for later tests.
  const bool created = rig.create();
  EXPECT_EQ(rig.view->win.reduced_motion, 1);
  EXPECT_EQ(rig.dock.hud.reducedMotion, 1.0f);
  EXPECT_EQ(rig.view->toast.reduced_motion, 1);
  EXPECT_EQ(rig.palette.reduced_motion, 1);
  // The setting turned back on reaches all three again.
  headless_set_client_area_animation(rig.system(), true);
  ASSERT_TRUE(created);
  // The change reaches an existing window as a message, so it takes effect once the queue is
  // pumped.
  ASSERT_TRUE(rig.settle());
  EXPECT_EQ(rig.view->win.reduced_motion, 0);
  EXPECT_EQ(rig.dock.hud.reducedMotion, 0.0f);
  EXPECT_EQ(rig.view->toast.reduced_motion, 0);
  EXPECT_EQ(rig.palette.reduced_motion, 0);
}

TEST(WindowInput, ModalPassRunsOnTheSizingTimer) {
  ViewRig rig(false);
  ASSERT_TRUE(rig.create());
  window_input_dispatch(rig.view, rig.window(), kWmTimer, 1, 0, 0);
  window_input_dispatch(rig.view, rig.window(), kWmTimer, 2, 0, 0);
  // Two timer messages with different ids give one pass between them.
  EXPECT_EQ(rig.rec.modal_passes, 1);
}

}  // namespace
}  // namespace velio_test
