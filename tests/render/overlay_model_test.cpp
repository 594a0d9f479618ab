// The overlay models on an injected clock: the status toast (text rules,
// holds, appear, replace, fade, reduced motion, geometry, quoting), the
// control dock (scale, layout, hit tests, gestures, hiding, ticks) and the
// command palette (edits, surrogates, refusals, spring, caret, geometry).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "engine/render/command_palette.h"
#include "engine/render/control_dock.h"
#include "engine/render/status_toast.h"

using namespace media::render;
using media::core::text_view;

namespace {

constexpr int64_t kModelSec = 10'000'000;
constexpr int64_t kModelMs = 10'000;

std::string toast_text(const ToastState& t) { return std::string(reinterpret_cast<const char*>(t.text), t.length); }

void set(ToastState* t, const std::string& s, int64_t now, float hold = 2.5f, uint8_t tone = 0) {
  toast_set_text(t, text_view(s.data(), s.size()), 1, tone, now, hold);
}

struct ModelToastRig {
  ToastState t;
  ModelToastRig(bool reduced = false) {
    toast_init(&t);
    t.reduced_motion = reduced;
    toast_layout(&t, 1280, 720, 1.0f);
  }
  // Sets a text and lets its raster arrive at once.
  void show(const std::string& s, int64_t now, float hold = 2.5f, uint8_t tone = 0, float width = 200.0f) {
    set(&t, s, now, hold, tone);
    toast_update_layout(&t, t.text_revision, width, now);
  }
  float at(int64_t now) {
    toast_animate(&t, now);
    return t.block.visibility;
  }
};

}  // namespace

TEST(StatusToast, TextRules) {
  struct Case {
    std::string in, out;
    uint32_t lines;
  } cases[] = {
      {"\n\nA\n\nB\n", "A\nB", 2},
      {"a\tb\xC2\x85" "c", "a b c", 1},
      {"x\xFFy", "x?y", 1},
      {"1\n2\n3\n4\n5\n6\n7\n8\n9", "1\n2\n3\n4\n5\n6\n7\n8 9", 8},
      {"\n\n", "", 1},
      {std::string("a\0b", 3), "a b", 1},
  };
  for (const Case& c : cases) {
    ModelToastRig r;
    set(&r.t, c.in, kModelSec);
    EXPECT_EQ(toast_text(r.t), c.out) << c.in;
    EXPECT_EQ(r.t.lines, c.lines) << c.in;
  }
  // 400 bytes of two-byte letters: cut at or before 384 on a whole sequence.
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "\xC3\xA9";
  ModelToastRig r;
  set(&r.t, "x" + long_text, kModelSec);
  EXPECT_LE(r.t.length, 384u);
  EXPECT_EQ(r.t.length % 2, 1u);
  EXPECT_EQ(r.t.text[r.t.length - 1], 0xA9);
}

TEST(StatusToast, HoldsAndPhases) {
  struct Case {
    float hold;
    double full_for;
  } cases[] = {{0.1f, 0.5}, {45.0f, 30.0}, {NAN, 2.5}, {3.0f, 3.0}};
  for (const Case& c : cases) {
    ModelToastRig r;
    int64_t t0 = 10 * kModelSec;
    r.show("Hello", t0, c.hold);
    EXPECT_EQ(r.at(t0), 0.0f);
    int64_t full_from = t0 + 220 * kModelMs;
    int64_t full_to = full_from + static_cast<int64_t>(c.full_for * kModelSec);
    EXPECT_EQ(r.at(full_from + 1), 1.0f) << c.hold;
    EXPECT_EQ(r.at(full_to - kModelMs), 1.0f) << c.hold;
    EXPECT_LT(r.at(full_to + 100 * kModelMs), 1.0f) << c.hold;
    EXPECT_TRUE(r.t.shown);
    EXPECT_EQ(r.at(full_to + 501 * kModelMs), 0.0f) << c.hold;
    EXPECT_FALSE(r.t.shown);
  }
}

TEST(StatusToast, ReplaceFadeAndPendingValues) {
  ModelToastRig r;
  int64_t t0 = 10 * kModelSec;
  r.show("First", t0, 2.5f, 0, 100.0f);
  r.at(t0 + kModelSec);
  float width_before = r.t.block.halfWidth;
  // A second text waits for its raster: nothing changes on screen.
  set(&r.t, "Second, longer", t0 + kModelSec, 3.0f, 2);
  EXPECT_EQ(r.t.active_tone, 0);
  EXPECT_EQ(r.t.active_hold, 2.5f);
  // It arrives: no slide (fully visible), its own hold, the width animates.
  int64_t t1 = t0 + kModelSec + 10 * kModelMs;
  toast_update_layout(&r.t, r.t.text_revision, 400.0f, t1);
  EXPECT_GT(r.at(t1), 0.9999f);
  EXPECT_LT(r.t.block.travel, 0.001f);
  EXPECT_EQ(r.t.active_tone, 2);
  EXPECT_EQ(r.t.block.halfWidth, width_before);
  r.at(t1 + 150 * kModelMs);
  EXPECT_FLOAT_EQ(r.t.block.halfWidth, (400.0f / 1.0f + 62.0f) * 0.5f);
  EXPECT_EQ(r.at(t1 + 3 * kModelSec - kModelMs), 1.0f);
  // A stale revision does nothing.
  uint32_t shown_rev = r.t.laid_out_revision;
  toast_update_layout(&r.t, r.t.text_revision - 1, 10.0f, t1);
  EXPECT_EQ(r.t.laid_out_revision, shown_rev);
  // An empty text fades the toast out over 0.5 s starting now.
  int64_t t2 = t1 + kModelSec;
  set(&r.t, "", t2);
  float v = r.at(t2 + 250 * kModelMs);
  EXPECT_GT(v, 0.0f);
  EXPECT_LT(v, 1.0f);
  EXPECT_EQ(r.at(t2 + 501 * kModelMs), 0.0f);
}

TEST(StatusToast, ReducedMotion) {
  ModelToastRig r(true);
  int64_t t0 = 10 * kModelSec;
  r.show("Listening", t0, 2.0f, kToastToneListening, 300.0f);
  EXPECT_EQ(r.at(t0 + 100 * kModelMs + 1), 1.0f);
  EXPECT_EQ(r.t.block.travel, 0.0f);
  EXPECT_FLOAT_EQ(r.t.block.pulse, 0.6f);
  r.show("Other", t0 + 500 * kModelMs, 2.0f, 0, 50.0f);
  r.at(t0 + 500 * kModelMs);
  EXPECT_EQ(r.t.block.halfWidth, r.t.width_to);  // no width animation
  // Hidden without reduced motion: travel 8.
  ModelToastRig plain;
  plain.at(0);
  EXPECT_EQ(plain.t.block.travel, 8.0f);
}

TEST(StatusToast, Geometry) {
  ModelToastRig r;
  r.show("A\nB", kModelSec, 2.5f, 0, 100.0f);
  EXPECT_EQ(r.t.block.halfHeight, 29.0f);
  EXPECT_EQ(r.t.block.center[0], 640.0f);
  EXPECT_EQ(r.t.block.center[1], 55.0f);
  ToastTextRect one = toast_text_rect(&r.t, 1);
  EXPECT_EQ(one.width, 538u);
  EXPECT_EQ(one.height, 38u);
  EXPECT_EQ(one.font_size, 15.0f);
  // Two lines at 1280 wide: L = clamp(640 - 12, 300, 420) = 420 -> (840 - 62).
  ToastTextRect two = toast_shown_rect(&r.t);
  EXPECT_EQ(two.width, 778u);
  EXPECT_EQ(two.height, 58u);
  EXPECT_EQ(two.y, 55 - 29);
  EXPECT_EQ(two.x, static_cast<int32_t>(std::lround(toast_text_left(&r.t))));
}

TEST(StatusToast, QuoteTruncated) {
  char out[256];
  std::string sixty = "The quick brown fox jumps over the lazy dog and runs away!!";
  uint32_t n = quote_truncated(text_view(sixty.data(), sixty.size()), out, sizeof out, 28);
  EXPECT_EQ(std::string(out, n), "\"The quick brown fox jumps\xE2\x80\xA6\"");
  std::string twenty = "  Short <i>line</i> &amp; ok ";
  n = quote_truncated(text_view(twenty.data(), twenty.size()), out, sizeof out, 28);
  EXPECT_EQ(std::string(out, n), "\"Short line & ok\"");
  std::string word = "abcdefghijklmnopqrstuvwxyzabcdefgh";
  n = quote_truncated(text_view(word.data(), word.size()), out, sizeof out, 28);
  EXPECT_EQ(std::string(out, n), "\"abcdefghijklmnopqrstuvwxyzab\xE2\x80\xA6\"");
  EXPECT_EQ(quote_truncated(text_view(twenty.data(), twenty.size()), out, 10, 28), 0u);
  EXPECT_EQ(quote_truncated(text_view("   ", 3), out, sizeof out, 28), 0u);
  EXPECT_EQ(quote_truncated(text_view("a", 1), nullptr, 8, 28), 0u);
}

TEST(ControlDock, ScaleAndLayout) {
  struct Case {
    float w, h, dpi, scale;
  } cases[] = {{1920, 1080, 1, 1.25f}, {1280, 720, 1, 1.0f}, {800, 600, 1, 0.8f}, {2560, 1440, 2, 2.0f},
               {1280, 720, NAN, 1.0f}};
  for (const Case& c : cases) EXPECT_FLOAT_EQ(ui_scale(c.w, c.h, c.dpi), c.scale) << c.w;
  DockState d;
  dock_init(&d, 1280, 720, 60 * kModelSec, false, 1);
  EXPECT_EQ(d.hud.dockHalfWidth, 280.0f);
  EXPECT_EQ(d.hud.volumeHalfWidth, 60.0f);
  EXPECT_EQ(d.hud.center[1], 720.0f - 78.0f);
  EXPECT_EQ(d.hud.durationSeconds, 60.0f);
  dock_layout(&d, 400, 720, 1);  // scale 0.8 (fit 0.31)
  EXPECT_LT(d.hud.dockHalfWidth, 280.0f);
  dock_layout(&d, 32 * 0.8f + 2 * 0.8f * 235, 720, 1);  // dockHalfWidth 235
  EXPECT_FLOAT_EQ(d.hud.dockHalfWidth, 235.0f);
  EXPECT_EQ(d.hud.volumeHalfWidth, 0.0f);
}

namespace {
struct DockRig {
  DockState d;
  int64_t now = 100 * kModelSec;
  DockRig(int64_t duration = 100 * kModelSec, bool pinned = false) {
    dock_init(&d, 1280, 720, duration, pinned, 1);
    dock_set_volume(&d, 0.5f, false, now);
  }
  GestureEvent ev(uint8_t kind, float x, float y, bool paused = false, int64_t step = 10 * kModelMs) {
    now += step;
    return dock_pointer_event(&d, DockEvent{kind, x, y, now}, paused);
  }
  void animate(bool paused, int64_t pos, int64_t step = 16 * kModelMs) {
    now += step;
    dock_animate(&d, now, paused, pos);
  }
  float timeline_y() const { return d.hud.center[1] + 28.0f; }
  float core_y() const { return d.hud.center[1] - 12.0f; }
};
}  // namespace

TEST(ControlDock, HitTest) {
  DockRig r;
  float cx = r.d.hud.center[0];
  EXPECT_EQ(dock_hit_test(&r.d, cx, r.core_y()), kDockPartCore);
  EXPECT_EQ(dock_hit_test(&r.d, cx + 200, r.timeline_y()), kDockPartTimeline);
  EXPECT_EQ(dock_hit_test(&r.d, cx + r.d.hud.volumeX, r.core_y()), kDockPartNone);  // slider not shown
  r.d.hud.volumeVisibility = 1.0f;
  EXPECT_EQ(dock_hit_test(&r.d, cx + r.d.hud.volumeX, r.core_y()), kDockPartVolume);
  DockRig unknown(0);
  EXPECT_EQ(dock_hit_test(&unknown.d, cx + 200, unknown.timeline_y()), kDockPartNone);
  EXPECT_EQ(dock_seek_to(&unknown.d, kModelSec).code, kGestureNone);
}

TEST(ControlDock, Gestures) {
  float cx = 640.0f;
  {  // A press while hidden and not pinned does nothing.
    DockRig r;
    EXPECT_EQ(r.ev(kDockPress, cx, r.core_y()).code, kGestureNone);
    EXPECT_FALSE(r.d.core_pressed);
  }
  {  // Release on the core toggles; after moving off it, nothing.
    DockRig r(100 * kModelSec, true);
    r.ev(kDockPress, cx, r.core_y());
    EXPECT_EQ(r.ev(kDockRelease, cx, r.core_y()).code, kGesturePause);
    r.ev(kDockPress, cx, r.core_y(), true);
    EXPECT_EQ(r.ev(kDockRelease, cx, r.core_y(), true).code, kGestureResume);
    r.ev(kDockPress, cx, r.core_y());
    r.ev(kDockMove, cx + 100, r.core_y());
    EXPECT_EQ(r.ev(kDockRelease, cx + 100, r.core_y()).code, kGestureNone);
  }
  struct Step {
    uint8_t kind;
    int64_t position;
    int64_t expect;
  } steps[] = {{kDockStepBack, 3 * kModelSec, 0},
               {kDockStepBack, 50 * kModelSec, 45 * kModelSec},
               {kDockStepForward, 96 * kModelSec, 100 * kModelSec},
               {kDockStepForward, 50 * kModelSec, 55 * kModelSec},
               {kDockGoStart, 50 * kModelSec, 0},
               {kDockGoEnd, 50 * kModelSec, 100 * kModelSec}};
  for (const Step& s : steps) {
    DockRig r;
    r.animate(false, s.position);
    GestureEvent g = r.ev(s.kind, 0, 0);
    EXPECT_EQ(g.code, kGestureSeekExact);
    EXPECT_EQ(g.argument, s.expect) << int(s.kind) << " " << s.position;
    EXPECT_EQ(r.d.hud.focus, 2.0f);
  }
  {  // Wheel: twenty notches up from 0.5 stop at 1; before any volume, nothing.
    DockRig r;
    GestureEvent g{};
    for (int i = 0; i < 20; ++i) g = r.ev(kDockWheel, 0, 1);
    EXPECT_EQ(g.code, kGestureVolume);
    EXPECT_EQ(g.value, 1.0f);
    DockState fresh;
    dock_init(&fresh, 1280, 720, kModelSec, false, 1);
    EXPECT_EQ(dock_pointer_event(&fresh, DockEvent{kDockWheel, 0, 1, kModelSec}, false).code, kGestureNone);
  }
  {  // An older event, a NaN position or a negative time is ignored.
    DockRig r(100 * kModelSec, true);
    r.ev(kDockMove, cx, r.core_y());
    EXPECT_EQ(dock_pointer_event(&r.d, DockEvent{kDockActivateCore, 0, 0, r.now - 1}, false).code, kGestureNone);
    EXPECT_EQ(dock_pointer_event(&r.d, DockEvent{kDockActivateCore, NAN, 0, r.now}, false).code, kGestureNone);
    EXPECT_EQ(dock_pointer_event(&r.d, DockEvent{kDockActivateCore, 0, 0, -5}, false).code, kGestureNone);
    EXPECT_EQ(dock_pointer_event(&r.d, DockEvent{kDockActivateCore, 0, 0, r.now}, false).code, kGesturePause);
  }
}

TEST(ControlDock, ScrubVelocityUsesThePreviousEvent) {
  // Moves 100 ms apart across a tenth of the timeline: 1 fraction per second,
  // below the saturation of 4 (the event's own time would give 0 s and saturate).
  DockRig r(100 * kModelSec, true);
  float half = (r.d.hud.dockHalfWidth - 28.0f) * r.d.hud.scale;
  float x0 = 640.0f - half;
  r.ev(kDockPress, x0 + 0.2f * 2 * half, r.timeline_y());
  EXPECT_TRUE(r.d.scrubbing);
  GestureEvent g = r.ev(kDockMove, x0 + 0.3f * 2 * half, r.timeline_y(), false, 100 * kModelMs);
  EXPECT_EQ(g.code, kGestureSeekFast);
  EXPECT_NEAR(r.d.hud.scrubVelocity, 1.0f, 0.01f);
  g = r.ev(kDockRelease, x0 + 0.3f * 2 * half, r.timeline_y(), false, 100 * kModelMs);
  EXPECT_EQ(g.code, kGestureSeekExact);
  EXPECT_NEAR(static_cast<double>(g.argument), 30.0 * kModelSec, kModelSec * 0.01);
}

TEST(ControlDock, HidingAndSeekEnd) {
  DockRig r;
  r.ev(kDockMove, 10, 10);  // activity, nothing hovered
  for (int i = 0; i < 60; ++i) r.animate(false, 10 * kModelSec);  // ~1 s
  EXPECT_GT(r.d.hud.visibility, 0.99f);
  for (int i = 0; i < 120; ++i) r.animate(false, 10 * kModelSec);  // ~2.9 s after the move
  EXPECT_LT(r.d.hud.visibility, 0.01f);
  for (int i = 0; i < 400; ++i) r.animate(true, 10 * kModelSec);  // paused: never hides
  EXPECT_GT(r.d.hud.visibility, 0.99f);
  EXPECT_LT(r.d.hud.energy, 0.01f);
  // A pending seek keeps it and ends within 0.25 s of the target.
  GestureEvent g = dock_seek_to(&r.d, 50 * kModelSec);
  EXPECT_EQ(g.argument, 50 * kModelSec);
  r.animate(false, 10 * kModelSec);
  EXPECT_TRUE(r.d.seeking);
  r.animate(false, 50 * kModelSec - kModelSec / 5);
  EXPECT_FALSE(r.d.seeking);
  // Refused: snaps back and flashes.
  dock_seek_to(&r.d, 80 * kModelSec);
  dock_deny(&r.d);
  EXPECT_EQ(r.d.shown_time, r.d.position);
  EXPECT_EQ(r.d.hud.denied, 1.0f);
}

TEST(ControlDock, TimelineMarks) {
  TimelineMarks m{};
  EXPECT_TRUE(timeline_mark_add(&m, 1.0f, 0));
  EXPECT_EQ(m.marks.words[0] & 0xFFFF, 32767u);
  EXPECT_TRUE(timeline_mark_add(&m, 0.0f, 1));
  EXPECT_EQ(m.marks.words[0] >> 16, 0x8001u);
  EXPECT_FALSE(timeline_mark_add(&m, 1.5f, 0));
  EXPECT_FALSE(timeline_mark_add(&m, NAN, 0));
  for (int i = 2; i < 32; ++i) EXPECT_TRUE(timeline_mark_add(&m, 0.5f, 0));
  EXPECT_FALSE(timeline_mark_add(&m, 0.5f, 0));
}

namespace {
struct PaletteRig {
  PaletteState p;
  uint8_t block[kPaletteBufferBytes];
  int64_t now = 10 * kModelSec;
  PaletteRig(bool reduced = false) {
    palette_init(&p);
    palette_set_buffers(&p, block, sizeof block);
    palette_layout(&p, 1280, 720, 1);
    p.reduced_motion = reduced;
    palette_open(&p, now);
  }
  std::string line() const { return std::string(reinterpret_cast<const char*>(p.line), p.line_length); }
  bool type(uint16_t u) { return palette_type_char(&p, u, now); }
};
}  // namespace

TEST(CommandPalette, TypingLimits) {
  {
    PaletteRig r;
    for (int i = 0; i < 130; ++i) r.type('a');
    EXPECT_EQ(r.p.line_length, 130u);
  }
  {
    PaletteRig r;
    for (int i = 0; i < 600; ++i) r.type('a');
    EXPECT_EQ(r.p.line_length, 509u);
  }
  for (uint32_t before : {508u, 509u}) {
    PaletteRig r;
    for (uint32_t i = 0; i < before; ++i) r.type('a');
    bool ok = palette_insert_code_point(&r.p, 0x1F600, r.now);
    EXPECT_EQ(ok, before == 508) << before;
    EXPECT_EQ(r.p.line_length, before == 508 ? 512u : 509u);
  }
  struct Refused {
    uint32_t cp;
  } refused[] = {{'\t'}, {'\r'}, {0x7F}, {0x85}, {0xFFFE}, {0xFFFF}, {0x1FFFF}, {0}};
  for (const Refused& c : refused) {
    PaletteRig r;
    EXPECT_FALSE(palette_insert_code_point(&r.p, c.cp, r.now)) << c.cp;
  }
  PaletteState closed;
  palette_init(&closed);
  EXPECT_FALSE(palette_open(&closed, 0));  // no buffers
}

TEST(CommandPalette, Surrogates) {
  PaletteRig r;
  EXPECT_FALSE(r.type(0xD83D));
  EXPECT_TRUE(r.type(0xDE00));
  EXPECT_EQ(r.line(), "\xF0\x9F\x98\x80");
  EXPECT_FALSE(r.type(0xDE00));  // a low surrogate alone
  r.type(0xD83D);
  EXPECT_TRUE(r.type('x'));  // the high one is lost, the letter kept
  EXPECT_EQ(r.line(), "\xF0\x9F\x98\x80x");
  palette_compose_char(&r.p, 0xD840);
  palette_compose_char(&r.p, 0xDC00);
  EXPECT_EQ(r.p.composition_length, 4u);
}

TEST(CommandPalette, Deleting) {
  PaletteRig r;
  palette_insert_code_point(&r.p, 'c', r.now);
  palette_insert_code_point(&r.p, 0xE9, r.now);
  uint32_t rev = r.p.revision;
  EXPECT_TRUE(palette_backspace(&r.p, r.now));
  EXPECT_EQ(r.line(), "c");
  EXPECT_EQ(r.p.revision, rev + 1);
  palette_compose_char(&r.p, 'k');
  EXPECT_FALSE(palette_backspace(&r.p, r.now));  // composing
  palette_end_composition(&r.p, r.now);
  PaletteRig w;
  for (char c : std::string("play the  ")) w.type(c);
  EXPECT_TRUE(palette_delete_word(&w.p, w.now));
  EXPECT_EQ(w.line(), "play ");
  palette_set_hint(&w.p, 3, 5000);
  EXPECT_EQ(w.p.block.matches, 999.0f);
}

TEST(CommandPalette, SpringCaretAndGeometry) {
  PaletteRig r;
  EXPECT_EQ(r.p.block.halfWidth, 320.0f);
  EXPECT_EQ(r.p.block.center[1], 273.0f);
  PaletteTextRect box = palette_text_rect(&r.p);
  EXPECT_EQ(box.width, 524u);
  EXPECT_EQ(box.height, 56u);
  EXPECT_EQ(box.font_size, 22.0f);
  palette_animate(&r.p, r.now);
  for (int i = 1; i <= 30; ++i) palette_animate(&r.p, r.now + i * 16 * kModelMs);
  EXPECT_EQ(r.p.block.visibility, 1.0f);
  struct Blink {
    int64_t since;
    float caret;
  } blinks[] = {{0, 1}, {5'299'998, 1}, {5'300'000, 0}, {10'599'999, 0}, {10'600'000, 1}};
  for (const Blink& b : blinks) {
    PaletteRig c;
    palette_animate(&c.p, c.now + b.since);
    EXPECT_EQ(c.p.block.caret, b.caret) << b.since;
  }
  // A refusal shakes and decays; reduced motion holds a steady 1 for 0.5 s.
  palette_deny(&r.p, r.now + kModelSec);
  palette_animate(&r.p, r.now + kModelSec + 30 * kModelMs);
  EXPECT_NE(r.p.block.shake, 0.0f);
  PaletteRig q(true);
  palette_animate(&q.p, q.now);
  EXPECT_EQ(q.p.block.visibility, 1.0f);
  palette_deny(&q.p, q.now + kModelSec);
  palette_animate(&q.p, q.now + kModelSec + 400 * kModelMs);
  EXPECT_EQ(q.p.block.denied, 1.0f);
  EXPECT_EQ(q.p.block.shake, 0.0f);
  palette_animate(&q.p, q.now + kModelSec + 500 * kModelMs);
  EXPECT_EQ(q.p.block.denied, 0.0f);
  palette_close(&q.p, q.now + 2 * kModelSec);
  palette_animate(&q.p, q.now + 2 * kModelSec);
  EXPECT_EQ(q.p.block.visibility, 0.0f);
}

TEST(CommandPalette, Preview) {
  struct Seen {
    int calls = 0;
    std::string line;
  } seen;
  PaletteRig r;
  r.p.preview = [](void* ctx, const char* s, uint32_t n, uint32_t* matches) -> uint8_t {
    auto* v = static_cast<Seen*>(ctx);
    ++v->calls;
    v->line.assign(s, n);
    *matches = 7;
    return 2;
  };
  r.p.preview_context = &seen;
  palette_preview(&r.p);  // empty line: hint 0, no call
  EXPECT_EQ(seen.calls, 0);
  for (char c : std::string("play")) r.type(c);
  palette_preview(&r.p);
  palette_preview(&r.p);  // same revision: once
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.line, "play");
  EXPECT_EQ(r.p.block.hint, 2.0f);
  EXPECT_EQ(r.p.block.matches, 7.0f);
}
