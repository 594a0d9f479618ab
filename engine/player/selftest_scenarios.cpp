#include "engine/player/selftest_scenarios.h"

#include <cstring>

#include "engine/audio/audio_clock.h"
#include "engine/audio/audio_visualiser.h"
#include "engine/base/utf8_text.h"
#include "engine/perception/perception_thread.h"
#include "engine/platform/window/window_system.h"
#include "engine/platform/window_codes.h"
#include "engine/player/command_context.h"
#include "engine/player/player_events.h"
#include "engine/player/player_scripts.h"
#include "engine/player/player_seek.h"
#include "engine/player/player_session.h"
#include "engine/player/run_loop.h"
#include "engine/player/run_measure.h"
#include "engine/render/held_rerender.h"
#include "engine/render/presenter_upscale.h"
#include "engine/render/screen_capture.h"
#include "engine/render/view_transform.h"
#include "engine/render/window_input.h"
#include "engine/render/window_thread.h"
#include "engine/voice/command_records.h"

namespace media::player {
namespace {

using platform::WindowSystem;
using voice::CommandResult;

constexpr int64_t kSecond = 10000000;
constexpr uint8_t kShift = 1, kControl = 2, kAlt = 4;
constexpr uint64_t kMkControl = 0x0008;  // the wheel message's Control flag

constexpr const char* kNames[size_t(SelftestScenario::Count)] = {
    "none",          "live-zoom",     "zoom",        "sentence-loop", "bookmarks",      "quality",
    "window-stall",  "rotation",      "auto-horizon", "music",        "stabilisation",  "speed",
    "chapters",      "injected-keys", "volume-keys", "key-hook",      "compare-keys",   "pin-and-compare",
    "upscaler",      "quality-load",  "shift-keys",  "dock-pointer",  "seek-pair",      "seek-series",
    "seek-ladder",   "long-seeks",    "scrub",       "resize",
};

// The chapters scenario's positions, one per scripted command.
constexpr int64_t kChapterPositions[kChapterCommands] = {kSecond,         4 * kSecond, 7 * kSecond,
                                                          4 * kSecond,     45 * kSecond / 10, 4 * kSecond,
                                                          4 * kSecond};

// ---- conditions ----

int64_t now_of(const PlayerSession* s) { return engine_clock_now(s); }

bool seek_in_flight(const PlayerSession* s) { return s->view.landed_generation != s->seek_generation; }

bool playback_started(const PlayerSession* s) { return s->playback_start.load(std::memory_order_relaxed) != 0; }

// Playing, no seek in flight, and the sound (or the silent clock) has started.
bool settled(const PlayerSession* s) { return s->paused == 0 && !seek_in_flight(s) && playback_started(s); }

// The time of the last picture shown; 0 before the first.
int64_t position(const PlayerSession* s) {
  const int64_t p = s->view.last_shown_pts;
  return p == kTimeNone || p < 0 ? 0 : p;
}

// The clock runs again from seek `generation` (or a later one) on.
bool audio_running_since(const PlayerSession* s, uint32_t generation, int64_t now, audio::AudioClockReading* out) {
  audio::AudioClockReading r{};
  if (audio::audio_clock_media_time_at(&s->audio_clock, now, &r) != 0) return false;
  if (r.seek_generation < generation) return false;
  if (out != nullptr) *out = r;
  return true;
}

// ---- records ----

SelftestNote* note(PlayerSession* s, uint8_t kind, uint32_t detail, uint8_t modifiers, uint8_t result) {
  SelftestState& st = s->selftest;
  if (st.note_count >= kSelftestNotes) return nullptr;
  SelftestNote& n = st.notes[st.note_count++];
  n.time = now_of(s) - s->run_start;
  n.position = position(s);
  n.step = st.step;
  n.detail = detail;
  n.kind = kind;
  n.modifiers = modifiers;
  n.result = result;
  n.muted = s->muted > 0 ? 1 : 0;
  n.volume = s->volume;
  n.zoom = s->view.conversion.zoom;
  n.centre_x = s->view.conversion.centre_x;
  n.centre_y = s->view.conversion.centre_y;
  return &n;
}

void advance(PlayerSession* s, int64_t elapsed) {
  ++s->selftest.step;
  s->selftest.last_step_time = elapsed;
}

void finish(PlayerSession* s) { s->selftest.done = 1; }

void scenario_fail(PlayerSession* s) {
  s->selftest.failed = 1;
  s->selftest.step = kSelftestFailedStep;
  s->selftest.done = 1;
}

// The landing values of the newest landed seek, when it is `generation`.
void capture_landing(const PlayerSession* s, SelftestSeek* r) {
  const render::PlayerView& v = s->view;
  r->landed = 1;
  r->landed_pts = v.seek_landed.pts;
  r->landed_duration = v.seek_landed.duration;
  r->latency = v.seek_landed.latency;
  r->cues = v.seek_landed.cues;
  r->paused_at_landing = s->paused;
  r->zoom = v.conversion.zoom;
  r->centre_x = v.conversion.centre_x;
  r->centre_y = v.conversion.centre_y;
  r->level = v.conversion.orientation.level;
}

// Fills in a seek record's landing and the sound's restart once each comes.
// The restart is the worker's record of the first sound played after the
// seek (when it played, and the media time of its first frame), not the
// clock as this pass finds it, which has run on by a pass's worth.
void follow_seek(PlayerSession* s, SelftestSeek* r) {
  if (r->generation == 0) return;
  if (r->landed == 0) {
    if (!player_seek_shown(s, r->generation)) return;
    capture_landing(s, r);
  }
  int64_t heard = 0;
  int64_t media = 0;
  if (r->audio_restarted == 0 && player_first_sound(&s->audio, r->generation, &heard, &media)) {
    r->audio_restarted = 1;
    r->audio_restart_time = heard;
    r->audio_restart_media_time = media;
  }
}

// A recorded seek (the seek step of the run measure), with its own record;
// false, nothing kept, when the seek was refused (the step waits to retry).
bool seek_recorded(PlayerSession* s, int64_t target) {
  SelftestState& st = s->selftest;
  const uint32_t before = s->seek_generation;
  if (!player_seek_recorded(s, target) || s->seek_generation == before) return false;
  if (st.seek_count < kSelftestSeeks) {
    SelftestSeek& r = st.seeks[st.seek_count++];
    std::memset(&r, 0, sizeof r);
    r.target = target;
    r.request_time = now_of(s);
    r.generation = s->seek_generation;
  }
  return true;
}

// The newest recorded seek; null before the first.
SelftestSeek* last_seek(PlayerSession* s) {
  SelftestState& st = s->selftest;
  return st.seek_count == 0 ? nullptr : &st.seeks[st.seek_count - 1];
}

bool last_seek_landed(PlayerSession* s) {
  const SelftestSeek* r = last_seek(s);
  return r != nullptr && r->landed != 0;
}

// The sound ran again `delay` ago or earlier after the newest recorded seek.
bool restarted_for(PlayerSession* s, int64_t delay) {
  const SelftestSeek* r = last_seek(s);
  return r != nullptr && r->audio_restarted != 0 && now_of(s) - r->audio_restart_time >= delay;
}

// ---- inputs ----

void set_modifiers(WindowSystem* system, uint8_t modifiers, bool down) {
  if (system == nullptr) return;
  if ((modifiers & kShift) != 0) platform::window_set_key_down(system, platform::kVkShift, down);
  if ((modifiers & kControl) != 0) platform::window_set_key_down(system, platform::kVkControl, down);
  if ((modifiers & kAlt) != 0) platform::window_set_key_down(system, platform::kVkMenu, down);
}

// A key-down (and, with `up`, its key-up) with the modifiers held in the
// thread's keyboard state for the send; Alt makes it a system key.
void key(PlayerSession* s, uint32_t vk, uint8_t modifiers = 0, bool up = false) {
  render::PlayerView* v = &s->view;
  WindowSystem* system = v->win.system;
  set_modifiers(system, modifiers, true);
  const bool alt = (modifiers & kAlt) != 0;
  const int64_t lparam = alt ? int64_t(platform::kKeyAltBit) : 0;
  render::window_send(v, alt ? platform::kWmSysKeyDown : platform::kWmKeyDown, vk, lparam);
  if (up) {
    const int64_t up_bits = int64_t(platform::kKeyPreviousStateBit | platform::kKeyTransitionBit);
    render::window_send(v, alt ? platform::kWmSysKeyUp : platform::kWmKeyUp, vk, lparam | up_bits);
  }
  set_modifiers(system, modifiers, false);
  note(s, kNoteKey, vk, modifiers, 0);
}

void character(PlayerSession* s, uint16_t c) {
  render::window_send(&s->view, platform::kWmChar, c, 0);
  note(s, kNoteCharacter, c, 0, 0);
}

void injected_key(PlayerSession* s, uint32_t vk) {
  render::window_post_injected(&s->view, platform::kWmKeyDown, vk, 0);
  note(s, kNoteInjected, vk, 0, 0);
}

// A phrase understood and carried out with the player's command context;
// answers whether it was understood and done.
bool phrase(PlayerSession* s, const char* text) {
  const core::TextView view = core::text_view(text, std::strlen(text));
  const voice::CommandIntent intent =
      voice::command_parse_and_apply(&s->command_applier, view, player_command_context(s));
  note(s, kNotePhrase, uint32_t(intent.action), 0, uint8_t(intent.result));
  return intent.result == CommandResult::Ok;
}

void pause(PlayerSession* s, bool paused) {
  if (player_set_paused(s, paused)) note(s, kNotePause, paused ? 1 : 0, 0, 0);
}

// The view's client rectangle in screen coordinates; false without a window.
bool view_screen_rect(const PlayerSession* s, platform::WindowRect* out) {
  const render::PlayerView& v = s->view;
  if (v.win.system == nullptr || v.win.window == 0) return false;
  return platform::window_get_rect(v.win.system, v.win.window, out);
}

// An injected pointer move over the view, at a fraction of its client area.
void injected_move(PlayerSession* s, float fx, float fy) {
  const render::PlayerView& v = s->view;
  const int32_t x = int32_t(float(v.win.client_width) * fx), y = int32_t(float(v.win.client_height) * fy);
  const uint64_t lparam = uint64_t(uint16_t(x)) | uint64_t(uint16_t(y)) << 16;
  render::window_post_injected(&s->view, platform::kWmMouseMove, 0, lparam);
  note(s, kNoteInjected, platform::kWmMouseMove, 0, 0);
}

// A turn of the wheel with Control held at a fraction of the view (screen
// coordinates, as the wheel message carries them).
void wheel(PlayerSession* s, int32_t delta, float fx, float fy) {
  platform::WindowRect r{};
  if (!view_screen_rect(s, &r)) return;
  const int32_t x = r.left + int32_t(float(r.right - r.left) * fx);
  const int32_t y = r.top + int32_t(float(r.bottom - r.top) * fy);
  WindowSystem* system = s->view.win.system;
  set_modifiers(system, kControl, true);
  const uint64_t wparam = uint64_t(uint16_t(int16_t(delta))) << 16 | kMkControl;
  render::window_send(&s->view, platform::kWmMouseWheel, wparam, int64_t(uint16_t(x)) | int64_t(uint16_t(y)) << 16);
  set_modifiers(system, kControl, false);
  note(s, kNoteWheel, uint32_t(delta), kControl, 0);
}

void dock_event(PlayerSession* s, uint8_t kind, float x, float y) {
  render::DockInput input{};
  input.kind = kind;
  input.x = x;
  input.y = y;
  input.time = now_of(s);
  render::controls_pointer_event(&s->view, input);
  note(s, kNotePointer, kind, 0, 0);
}

// ---- screen captures (zoom, rotation) ----

// Starts the next screen capture; false (try again next pass) while the
// presenter cannot take one.
// Paused, a change shows once the held picture was converted again (after
// its still was decoded, when there was none): the capture waits for that.
bool capture_screen(PlayerSession* s) {
  const render::PlayerView& v = s->view;
  if (s->paused != 0 && (v.still_requested != 0 || v.still_in_flight != 0 || v.still_dirty != 0 ||
                         v.still_dirty_deferred != 0 || v.controls.changed != 0 || v.redraw_requested != 0 ||
                         render::presenter_rerender_in_flight(&v))) {
    return false;
  }
  return render::screen_capture_start(&s->view, render::kScreenComparisonOff, s->paused != 0 ? 1 : 0);
}

// A capture of the comparison drawn as `shown` (screen_capture.h); the same
// waits as capture_screen.
bool capture_comparison(PlayerSession* s, uint8_t shown) {
  const render::PlayerView& v = s->view;
  if (s->paused != 0 && (v.still_requested != 0 || v.still_in_flight != 0 || v.still_dirty != 0 ||
                         v.still_dirty_deferred != 0 || v.controls.changed != 0 || v.redraw_requested != 0 ||
                         render::presenter_rerender_in_flight(&v))) {
    return false;
  }
  return render::screen_capture_start_comparison(&s->view, shown, s->paused != 0 ? 1 : 0);
}

// Playing, the pictures already converted show the view they were
// converted with: a change shows once a picture after the newest of them
// is on screen.
int64_t newest_converted(const PlayerSession* s) {
  int64_t newest = position(s);
  for (const render::PresentSlot& slot : s->view.slots) {
    if (slot.in_use != 0 && slot.frame.pts > newest) newest = slot.frame.pts;
  }
  return newest;
}

// The view's changes that show on screen: zooms and pans, turns and levels.
uint32_t view_changes(const PlayerSession* s) {
  return s->view.controls.zoom_generation + s->view.conversion.orientation.changes;
}

// The scenario's newest collected capture, once per capture.
const render::ScreenCapture* new_capture(PlayerSession* s) {
  SelftestState& st = s->selftest;
  const render::ScreenCaptureLog& log = s->view.screen_captures;
  if (log.count <= st.captures_taken) return nullptr;
  st.captures_taken = log.count;
  return &log.captures[log.count <= render::kScreenCaptures ? log.count - 1 : render::kScreenCaptures - 1];
}

void keep_zoom_step(PlayerSession* s, const render::ScreenCapture& c) {
  SelftestState& st = s->selftest;
  if (st.zoom_step_count >= kZoomStepRecords) return;
  ZoomStepRecord& z = st.zoom_steps[st.zoom_step_count];
  z.zoom = c.zoom;
  z.centre_x = c.centre_x;
  z.centre_y = c.centre_y;
  z.region[0] = c.region.left;
  z.region[1] = c.region.top;
  z.region[2] = c.region.right;
  z.region[3] = c.region.bottom;
  z.digest_left = c.digest_left;
  z.digest_right = c.digest_right;
  z.reconverted = st.zoom_step_count == 0 ? 0 : st.reconverted;
  ++st.zoom_step_count;
}

// Paused at 1 s; a capture at 1.5 s, then each input once the previous
// capture is in, and its capture once the view has changed.
void run_zoom(PlayerSession* s, int64_t elapsed) {
  SelftestState& st = s->selftest;
  if (const render::ScreenCapture* c = new_capture(s)) keep_zoom_step(s, *c);
  if (st.step == 0) {
    if (!playback_started(s) || elapsed < kSecond) return;
    pause(s, true);
    advance(s, elapsed);
    return;
  }
  if (st.step == 1) {
    render::screen_capture_hold_still(&s->view);
    if (elapsed < 15 * kSecond / 10 || !capture_screen(s)) return;
    st.counter = view_changes(s);
    advance(s, elapsed);
    return;
  }
  if (st.step >= 2 && st.step < 10) {
    const uint32_t k = (st.step - 2) / 2;
    if ((st.step - 2) % 2 == 0) {
      if (st.zoom_step_count < k + 1) return;
      st.input_time = now_of(s);
      switch (k) {
        case 0: phrase(s, "zoom in"); break;
        case 1: wheel(s, 360, 0.75f, 0.5f); break;
        case 2: key(s, platform::kVkLeft); break;
        default: phrase(s, "\xD7\x90\xD7\xA4\xD7\xA1 \xD7\x96\xD7\x95\xD7\x9D"); break;
      }
      advance(s, elapsed);
      return;
    }
    if (view_changes(s) < st.counter + k + 1 || !capture_screen(s)) return;
    // The capture starts once the change is converted and shown.
    st.reconverted = now_of(s) - st.input_time;
    advance(s, elapsed);
    return;
  }
  if (st.step == 10 && st.zoom_step_count >= kZoomStepRecords) {
    pause(s, false);
    advance(s, elapsed);
    finish(s);
  }
}

void keep_rotation(PlayerSession* s, const render::ScreenCapture& c) {
  SelftestState& st = s->selftest;
  if (st.rotation_count >= kRotationRecords) return;
  RotationRecord& r = st.rotations[st.rotation_count++];
  r.orientation = c.orientation;
  r.width = c.width;
  r.height = c.height;
  std::memcpy(r.grid, c.grid, sizeof r.grid);
  r.paused = c.paused;
}

// A capture playing, a quarter turn and one more, paused: a half turn, a
// level of three degrees, then straight and turned once more.
void run_rotation(PlayerSession* s, int64_t elapsed) {
  SelftestState& st = s->selftest;
  if (const render::ScreenCapture* c = new_capture(s)) keep_rotation(s, *c);
  switch (st.step) {
    case 0:
      if (!settled(s) || elapsed < kSecond || !capture_screen(s)) return;
      advance(s, elapsed);
      return;
    case 1:
      if (st.rotation_count < 1) return;
      key(s, 'R');
      st.mark = newest_converted(s);
      advance(s, elapsed);
      return;
    case 2:
      if (elapsed - st.last_step_time < kSecond / 2 || position(s) <= st.mark || !capture_screen(s)) return;
      advance(s, elapsed);
      return;
    case 3:
      if (st.rotation_count < 2) return;
      pause(s, true);
      advance(s, elapsed);
      return;
    case 4:
      render::screen_capture_hold_still(&s->view);
      if (elapsed - st.last_step_time < 3 * kSecond / 10) return;
      st.counter = view_changes(s);
      key(s, 'R');
      advance(s, elapsed);
      return;
    case 5:
      if (view_changes(s) <= st.counter || !capture_screen(s)) return;
      advance(s, elapsed);
      return;
    case 6:
    case 7:
    case 8:
      // Each level step once the one before has shown.
      if (st.rotation_count < 3 || view_changes(s) < st.counter + st.step - 5) return;
      phrase(s, "level horizon right");
      advance(s, elapsed);
      return;
    case 9:
      if (view_changes(s) < st.counter + 4 || !capture_screen(s)) return;
      advance(s, elapsed);
      return;
    case 10:
      if (st.rotation_count < 4) return;
      st.counter = view_changes(s);
      phrase(s, "straighten");
      advance(s, elapsed);
      return;
    case 11:
      if (view_changes(s) <= st.counter) return;
      st.counter = view_changes(s);
      phrase(s, "\xD7\xA1\xD7\x95\xD7\x91\xD7\x91 \xD7\xAA\xD7\x9E\xD7\x95\xD7\xA0\xD7\x94");
      advance(s, elapsed);
      return;
    case 12:
      if (view_changes(s) <= st.counter || !capture_screen(s)) return;
      advance(s, elapsed);
      return;
    case 13:
      if (st.rotation_count < kRotationRecords) return;
      pause(s, false);
      advance(s, elapsed);
      finish(s);
      return;
    default:
      return;
  }
}

// One readout per capture, with the view's level, crop and analysis state
// as the capture's present left them.
void keep_horizon(PlayerSession* s, const render::ScreenCapture& c) {
  SelftestState& st = s->selftest;
  if (st.horizon_count >= kHorizonReadouts) return;
  const render::ViewControls& v = s->view.controls;
  const render::PictureAnalysis* a = render::analysis_latest(&s->view.analysis);
  HorizonReadout& r = st.horizon[st.horizon_count++];
  r.time = c.live_time;
  r.auto_level = v.auto_level_on;
  r.locked = v.auto_level.locked;
  r.lines_measured = a != nullptr ? a->level.valid : 0;
  r.bars_found = perception::crop_has_bars(&v.crop) ? 1 : 0;
  r.level = c.orientation.level;
  r.tilt = v.auto_level.smoothed;
  r.width = c.width;
  r.height = c.height;
  r.lines_angle = a != nullptr ? a->level.angle : 0.0f;
  r.lines_mass = a != nullptr ? a->level.strength : 0.0f;
  std::memcpy(r.grid, c.grid, sizeof r.grid);
  r.region = c.region;
  r.cropped = v.crop_zoom_applied;
  r.picture_in_valid = a != nullptr ? a->crop_valid : 0;
  perception::crop_rect(&v.crop, &r.active);
  r.picture_in = a != nullptr ? a->crop : perception::CropRect{0, 0, 0, 0};
}

// Captures at 0.5 s (auto level off), 2.8 s (on, after Shift+R) and 5.8 s
// (with bars, after the spoken crop in the crop-bar test).
void run_auto_horizon(PlayerSession* s, int64_t elapsed) {
  SelftestState& st = s->selftest;
  if (const render::ScreenCapture* c = new_capture(s)) keep_horizon(s, *c);
  switch (st.step) {
    case 0:
      if (!settled(s) || position(s) < kSecond / 2) return;
      render::view_set_quality_mode(&s->view, 3);
      advance(s, elapsed);
      [[fallthrough]];
    case 1:
      if (!capture_screen(s)) return;
      advance(s, elapsed);
      return;
    case 2:
      if (st.horizon_count < 1) return;
      key(s, 'R', kShift);
      advance(s, elapsed);
      return;
    case 3:
      if (position(s) < 28 * kSecond / 10 || !capture_screen(s)) return;
      advance(s, elapsed);
      return;
    case 4:
      if (st.horizon_count < 2) return;
      if (s->config.crop_bars_scenario != 0 && !phrase(s, "recadrer les bandes noires")) {
        scenario_fail(s);
        return;
      }
      advance(s, elapsed);
      return;
    case 5:
      if (position(s) < 58 * kSecond / 10 || !capture_screen(s)) return;
      advance(s, elapsed);
      return;
    case 6:
      if (st.horizon_count < kHorizonReadouts) return;
      st.horizon_pictures = s->view.controls.auto_level.calls;
      st.horizon_histograms = s->view.view_pass.histogram_count;
      advance(s, elapsed);
      finish(s);
      return;
    default:
      return;
  }
}

// ---- the scenarios ----

void run_seek_pair(PlayerSession* s, int64_t elapsed) {
  switch (s->selftest.step) {
    case 0:
      if (elapsed >= 8 * kSecond / 10 && seek_recorded(s, 17 * kSecond / 10)) advance(s, elapsed);
      return;
    case 1:
      if (elapsed >= 14 * kSecond / 10 && restarted_for(s, 0)) {
        pause(s, true);
        if (seek_recorded(s, 6 * kSecond / 10)) advance(s, elapsed);
      }
      return;
    case 2:
      if (elapsed >= 2 * kSecond && s->paused != 0 && last_seek_landed(s)) {
        pause(s, false);
        advance(s, elapsed);
        finish(s);
      }
      return;
    default:
      return;
  }
}

// A recorded seek with one of the seek switches of the session's
// configuration cleared; the switch comes back once the seek has landed
// (restore_on_landing), or at once when the seek was refused.
bool seek_with_switch_cleared(PlayerSession* s, uint8_t* seek_switch, int64_t target) {
  SelftestState& st = s->selftest;
  st.saved_switch = *seek_switch;
  *seek_switch = 0;
  if (seek_recorded(s, target)) return true;
  *seek_switch = st.saved_switch;
  return false;
}

// The last step of the series and the ladder.
void restore_on_landing(PlayerSession* s, uint8_t* seek_switch, int64_t elapsed) {
  if (!last_seek_landed(s)) return;
  *seek_switch = s->selftest.saved_switch;
  advance(s, elapsed);
  finish(s);
}

void run_seek_series(PlayerSession* s, int64_t elapsed) {
  SelftestState& st = s->selftest;
  switch (st.step) {
    case 0:
      if (!settled(s)) return;
      // The queued-seek switch stays cleared while the series runs.
      st.saved_queue_switch = s->config.queue_seek;
      s->config.queue_seek = 0;
      if (seek_recorded(s, 25 * kSecond / 10)) {
        advance(s, elapsed);
      } else {
        s->config.queue_seek = st.saved_queue_switch;
      }
      return;
    case 1:
      if (restarted_for(s, 2 * kSecond / 10) && seek_recorded(s, 13 * kSecond / 10)) advance(s, elapsed);
      return;
    case 2:
      // Settled on the second seek: landed and the sound running again, as
      // this scenario noted them (a third seek before that restart would
      // leave the second without one).
      if (settled(s) && restarted_for(s, 0) &&
          seek_with_switch_cleared(s, &s->config.forward_continuation, 25 * kSecond / 10)) {
        advance(s, elapsed);
      }
      return;
    case 3:
      restore_on_landing(s, &s->config.forward_continuation, elapsed);
      if (st.done != 0) s->config.queue_seek = st.saved_queue_switch;
      return;
    default:
      return;
  }
}

void run_seek_ladder(PlayerSession* s, int64_t elapsed) {
  SelftestState& st = s->selftest;
  // At rest once the previous seek's landing was noted (the presenter may
  // land it in the pass before this scenario notes it).
  const bool at_rest = settled(s) && (st.seek_count == 0 || last_seek_landed(s));
  switch (st.step) {
    case 0:
      if (at_rest && position(s) >= kSecond && seek_recorded(s, 14 * kSecond / 10)) advance(s, elapsed);
      return;
    case 1:
      if (at_rest && position(s) >= 16 * kSecond / 10 && seek_recorded(s, 21 * kSecond / 10)) advance(s, elapsed);
      return;
    case 2:
      if (restarted_for(s, 2 * kSecond / 10) && seek_recorded(s, 9 * kSecond / 10)) advance(s, elapsed);
      return;
    case 3:
      if (at_rest && position(s) >= kSecond && seek_with_switch_cleared(s, &s->config.queue_seek, 14 * kSecond / 10)) {
        advance(s, elapsed);
      }
      return;
    case 4:
      restore_on_landing(s, &s->config.queue_seek, elapsed);
      return;
    default:
      return;
  }
}

void run_long_seeks(PlayerSession* s, int64_t elapsed) {
  SelftestState& st = s->selftest;
  switch (st.step) {
    case 0:
      if (elapsed >= 15 * kSecond / 10 && seek_recorded(s, 36005 * kSecond / 10)) advance(s, elapsed);
      return;
    case 1:
      if (restarted_for(s, kSecond) && seek_recorded(s, 720025 * kSecond / 100)) advance(s, elapsed);
      return;
    case 2:
      if (restarted_for(s, kSecond)) {
        pause(s, true);
        if (seek_recorded(s, 27004 * kSecond / 10)) advance(s, elapsed);
      }
      return;
    case 3: {
      const SelftestSeek* third = last_seek(s);
      if (third != nullptr && third->landed != 0 && third->paused_at_landing != 0) {
        pause(s, false);
        advance(s, elapsed);
      } else if (restarted_for(s, kSecond) && seek_recorded(s, 126003 * kSecond / 10)) {
        st.step = 5;
        st.last_step_time = elapsed;
      }
      return;
    }
    case 4:
      if (restarted_for(s, kSecond) && seek_recorded(s, 126003 * kSecond / 10)) advance(s, elapsed);
      return;
    case 5:
      if (restarted_for(s, 0)) {
        advance(s, elapsed);
        st.mark = elapsed;
        finish(s);
      }
      return;
    default:
      return;
  }
}

// A scrub seek; a refusal is counted (the drag goes on).
void scrub_post(PlayerSession* s, int64_t target) {
  ScrubRecord& r = s->selftest.scrub;
  ++r.posts;
  if (!player_seek_to(s, target < 0 ? 0 : target, true)) ++r.refused;
}

// Where the drag is `t` into it: out to 2.4 s in the first half second,
// then back.
int64_t scrub_target(int64_t t) {
  const int64_t half = kSecond / 2;
  if (t < half) return half + t * 38 / 10;
  return 24 * kSecond / 10 - (t - half) * 52 / 10;
}

constexpr int64_t kScrubPeriod = 83333;  // 12 posts a second

void start_seek_record(PlayerSession* s, SelftestSeek* r, int64_t target) {
  std::memset(r, 0, sizeof *r);
  r->target = target;
  r->request_time = now_of(s);
  r->generation = s->seek_generation;
}

void run_scrub(PlayerSession* s, int64_t elapsed) {
  SelftestState& st = s->selftest;
  ScrubRecord& r = st.scrub;
  const int64_t now = now_of(s);
  switch (st.step) {
    case 0: {
      if (elapsed < kSecond / 2) return;
      r.drag_start = now;
      r.last_landed_generation = s->view.seek_landed.generation;
      const int64_t first = scrub_target(0);
      scrub_post(s, first - 2 * kSecond / 10);
      scrub_post(s, first - kSecond / 10);
      scrub_post(s, first);
      st.mark = now;
      advance(s, elapsed);
      return;
    }
    case 1: {
      const int64_t t = now - r.drag_start;
      if (t >= 75 * kSecond / 100) {
        const int64_t release = 11 * kSecond / 10;
        if (player_seek_to(s, release, false)) {
          start_seek_record(s, &r.release, release);
          advance(s, elapsed);
        }
        return;
      }
      if (now - st.mark >= kScrubPeriod) {
        st.mark += kScrubPeriod * ((now - st.mark) / kScrubPeriod);
        scrub_post(s, scrub_target(t));
      }
      return;
    }
    case 2:
      if (r.release.landed != 0) advance(s, elapsed);
      return;
    case 3: {
      if (!(r.release.audio_restarted != 0 && now - r.release.audio_restart_time >= 3 * kSecond / 10)) return;
      static constexpr int64_t kBurst[kScrubBurst] = {19 * kSecond / 10, 4 * kSecond / 10, 22 * kSecond / 10,
                                                      129 * kSecond / 100};
      r.superseded_before = s->counters.seeks_superseded.load(std::memory_order_relaxed);
      // Held: the worker takes none of the four before the last is queued,
      // so it sees them together and keeps only the newest.
      s->message_hold.store(1, std::memory_order_release);
      bool refused = false;
      for (uint32_t i = 0; i < kScrubBurst; ++i) {
        r.burst_targets[i] = kBurst[i];
        if (!player_seek_to(s, kBurst[i], false)) refused = true;
      }
      s->message_hold.store(0, std::memory_order_release);
      presentation_wake(s);
      r.expected_landing = kBurst[kScrubBurst - 1];
      start_seek_record(s, &r.burst, kBurst[kScrubBurst - 1]);
      if (refused) {
        scenario_fail(s);
        return;
      }
      advance(s, elapsed);
      return;
    }
    case 4:
      if (r.burst.audio_restarted != 0) {
        r.superseded_after = s->counters.seeks_superseded.load(std::memory_order_relaxed);
        advance(s, elapsed);
        finish(s);
      }
      return;
    default:
      return;
  }
}

// Every landing of the drag, with the counts and gaps of each half.
void follow_scrub(PlayerSession* s) {
  SelftestState& st = s->selftest;
  ScrubRecord& r = st.scrub;
  if (st.step >= 1 && st.step <= 2) {
    const render::LandedRecord& landed = s->view.seek_landed;
    if (landed.generation != 0 && landed.generation != r.last_landed_generation) {
      r.last_landed_generation = landed.generation;
      const int64_t since = landed.time - r.drag_start;
      const bool before = since < kSecond / 2;
      int64_t previous = -1;
      for (uint32_t i = r.landing_count; i > 0; --i) {
        const ScrubLanding& l = r.landings[i - 1];
        if ((l.since_drag < kSecond / 2) == before) {
          previous = l.since_drag;
          break;
        }
      }
      if (r.landing_count < kScrubLandings) {
        ScrubLanding& l = r.landings[r.landing_count++];
        l.since_drag = since;
        l.latency = landed.latency;
        l.picture_time = landed.pts;
        l.newest_target = s->last_seek_target;
        l.preview = s->keyframe_preview_shown;
      }
      int64_t& gap = before ? r.largest_gap_before : r.largest_gap_after;
      ++(before ? r.landings_before : r.landings_after);
      if (previous >= 0 && since - previous > gap) gap = since - previous;
    }
  }
  follow_seek(s, &r.release);
  follow_seek(s, &r.burst);
}

void run_speed(PlayerSession* s, int64_t elapsed) {
  SelftestState& st = s->selftest;
  SpeedRecord& r = st.speed;
  switch (st.step) {
    case 0:
      if (elapsed >= 15 * kSecond / 10) {
        character(s, ']');
        advance(s, elapsed);
      }
      return;
    case 1:
      if (elapsed >= 3 * kSecond) {
        phrase(s, "speed 2x");
        advance(s, elapsed);
      }
      return;
    case 2:
      if (elapsed >= 45 * kSecond / 10) {
        phrase(s, "half speed");
        advance(s, elapsed);
      }
      return;
    case 3:
      if (elapsed >= 65 * kSecond / 10) {
        phrase(s, "\xD7\x9E\xD7\x94\xD7\x99\xD7\xA8\xD7\x95\xD7\xAA \xD7\xA8\xD7\x92\xD7\x99\xD7\x9C\xD7\x94");
        advance(s, elapsed);
      }
      return;
    case 4: {
      if (elapsed < 8 * kSecond) return;
      const SeekState& seek = s->seek_state;
      if (seek.pending_frame_steps != 0 || seek.frame_step_generation != 0 || seek_in_flight(s)) return;
      if (r.steps == 0) {
        // The last speed ends where the steps begin.
        const int64_t now = now_of(s);
        audio::AudioClockReading clock{};
        if (audio::audio_clock_media_time_at(&s->audio_clock, now, &clock) == 0) {
          r.end_clock_time = now;
          r.end_media_time = clock.media_time;
        }
      }
      if (r.steps < kSpeedFrameSteps) {
        r.step_pictures[r.steps] = position(s);
        character(s, r.steps < 3 ? '.' : ',');
        ++r.steps;
        return;
      }
      r.step_pictures[kSpeedFrameSteps] = position(s);
      note(s, kNoteValue, 0, 0, 0);
      key(s, platform::kVkEscape);
      advance(s, elapsed);
      finish(s);
      return;
    }
    default:
      return;
  }
}

// Every change of the clock's speed while the speed scenario runs.
void follow_speed(PlayerSession* s, int64_t now) {
  SpeedRecord& r = s->selftest.speed;
  audio::AudioClockReading clock{};
  if (audio::audio_clock_media_time_at(&s->audio_clock, now, &clock) != 0) return;
  const float rate = float(clock.speed);
  if (rate == r.last_rate || r.change_count >= kSpeedChanges) return;
  r.last_rate = rate;
  SpeedChange& c = r.changes[r.change_count++];
  c.rate = rate;
  c.clock_time = now;
  c.media_time = clock.media_time;
}

// Steps due at `first` + `period` x n for n = 0..count-1.
bool periodic_due(const SelftestState& st, int64_t elapsed, int64_t first, int64_t period, uint32_t count) {
  return st.step < count && elapsed >= first + period * int64_t(st.step);
}

// A volume key as a user presses it, one at a time: the key hook posts each
// press as a control, and a burst of 36 would overflow the 32-slot command
// ring within one pass, so each press is taken before the next.
void volume_key(PlayerSession* s, uint32_t vk) {
  key(s, vk);
  player_drain_commands(s);
}

void run_volume_keys(PlayerSession* s, int64_t elapsed) {
  SelftestState& st = s->selftest;
  if (!periodic_due(st, elapsed, kSecond, 35 * kSecond / 100, 5)) return;
  switch (st.step) {
    case 0:
      for (int i = 0; i < 4; ++i) volume_key(s, platform::kVkDown);
      break;
    case 1:
    case 2:
      volume_key(s, 'M');
      break;
    case 3:
      for (int i = 0; i < 2; ++i) volume_key(s, platform::kVkUp);
      break;
    default:
      for (int i = 0; i < 18; ++i) volume_key(s, platform::kVkDown);
      for (int i = 0; i < 18; ++i) volume_key(s, platform::kVkUp);
      break;
  }
  advance(s, elapsed);
  if (st.step == 5) finish(s);
}

void run_injected_keys(PlayerSession* s, int64_t elapsed) {
  if (s->selftest.step != 0 || elapsed < 15 * kSecond / 10) return;
  for (int i = 0; i < 4; ++i) injected_key(s, platform::kVkDown);
  advance(s, elapsed);
  finish(s);
}

// The key-hook keys, at 0.4 s and 0.9 s.
constexpr uint32_t kKeyHookSteps = 2;
bool key_hook_due(uint32_t step, int64_t elapsed) {
  return step < kKeyHookSteps && elapsed >= 4 * kSecond / 10 + kSecond / 2 * int64_t(step);
}
void press_key_hook_keys(PlayerSession* s) {
  key(s, 'D', 0, true);
  key(s, 'S', kShift, true);
}

void run_key_hook(PlayerSession* s, int64_t elapsed) {
  SelftestState& st = s->selftest;
  if (!key_hook_due(st.step, elapsed)) return;
  press_key_hook_keys(s);
  advance(s, elapsed);
  if (st.step == kKeyHookSteps) finish(s);
}

// The DSP test sets the seek switch too, and the seek pair is its scenario;
// the key-hook keys are timed steps of their own that touch no seek state,
// so they run beside it on their own step count.
void run_key_hook_beside(PlayerSession* s, int64_t elapsed) {
  SelftestState& st = s->selftest;
  if (!key_hook_due(st.key_hook_step, elapsed)) return;
  press_key_hook_keys(s);
  ++st.key_hook_step;
}

void run_compare_keys(PlayerSession* s, int64_t elapsed) {
  SelftestState& st = s->selftest;
  if (!periodic_due(st, elapsed, 3 * kSecond / 10, kSecond / 2, 5)) return;
  switch (st.step) {
    case 0:
    case 4:
      key(s, platform::kVkF11);
      break;
    case 1:
      key(s, 'V');
      key(s, 'N');
      break;
    case 2:
      key(s, 'C');
      key(s, 'N');
      break;
    default:
      key(s, 'C');
      key(s, 'V');
      for (int i = 0; i < 3; ++i) key(s, 'N');
      break;
  }
  advance(s, elapsed);
  if (st.step == 5) finish(s);
}

// Paused at 1 s, a capture at 1.5 s; then V, N, C and V, each once the
// previous capture is in, and a capture as soon as the picture it changed
// is on screen (the view's paused updates have counted it); resumed once
// the fifth capture is in.
void run_pin_and_compare(PlayerSession* s, int64_t elapsed) {
  SelftestState& st = s->selftest;
  const uint32_t captures = s->view.screen_captures.count;
  const uint32_t updates = s->view.paused_updates.count;
  if (st.step == 0) {
    if (!playback_started(s) || elapsed < kSecond) return;
    pause(s, true);
    advance(s, elapsed);
    return;
  }
  if (st.step == 1) {
    if (elapsed < 15 * kSecond / 10 || !capture_screen(s)) return;
    st.counter = updates;
    advance(s, elapsed);
    return;
  }
  if (st.step >= 2 && st.step < 10) {
    const uint32_t k = (st.step - 2) / 2;
    if ((st.step - 2) % 2 == 0) {
      if (captures < k + 1) return;
      static constexpr uint32_t kKeys[4] = {'V', 'N', 'C', 'V'};
      key(s, kKeys[k]);
      advance(s, elapsed);
      return;
    }
    if (updates < st.counter + k + 1 || !capture_screen(s)) return;
    advance(s, elapsed);
    return;
  }
  if (st.step == 10 && captures >= 5) {
    pause(s, false);
    advance(s, elapsed);
    finish(s);
  }
}

void run_shift_keys(PlayerSession* s, int64_t elapsed) {
  SelftestState& st = s->selftest;
  if (!periodic_due(st, elapsed, 8 * kSecond / 10, 6 * kSecond / 10, 3)) return;
  key(s, 'S', kShift);
  ++st.counter;
  advance(s, elapsed);
  if (st.step == 3) finish(s);
}

void run_window_stall(PlayerSession* s, int64_t elapsed) {
  SelftestState& st = s->selftest;
  if (!playback_started(s)) return;
  const int64_t now = now_of(s);
  if (now - st.last_pointer_move >= kSecond / 4) {
    st.last_pointer_move = now;
    injected_move(s, 1.0f / 3.0f, 1.0f / 3.0f);
  }
  if (st.stalls < 3) {
    if (s->paused == 0 && !seek_in_flight(s) && elapsed >= kSecond * int64_t(st.stalls + 1) &&
        render::window_post_stall(&s->view, 120)) {
      ++st.stalls;
      note(s, kNoteStall, 120, 0, 0);
      advance(s, elapsed);
    }
    return;
  }
  if (elapsed - st.last_step_time >= kSecond) {
    key(s, platform::kVkEscape);
    if (st.done == 0) finish(s);
  }
}

// Pointer events on the dock, placed from its centre and scale: at 0.5 s a
// press and release on the play/pause core (pause), at 0.65 s the core
// activated again (play), at 0.75 s a press on the timeline 28 units left of
// the dock's right end, where it ends, and a move there (a scrub to the
// end), at 2 s the release (the exact seek that ends the scrub).
void run_dock_pointer(PlayerSession* s, int64_t elapsed) {
  SelftestState& st = s->selftest;
  const render::Hud& hud = s->view.dock.hud;
  const float scale = hud.scale > 0.0f ? hud.scale : 1.0f;
  const float core_x = hud.center[0], core_y = hud.center[1] - 12.0f * scale;
  const float end_x = hud.center[0] + (hud.dockHalfWidth - 28.0f) * scale;
  const float timeline_y = hud.center[1] + hud.timelineY * scale;
  switch (st.step) {
    case 0:
      if (elapsed < kSecond / 2) return;
      dock_event(s, render::kDockPress, core_x, core_y);
      dock_event(s, render::kDockRelease, core_x, core_y);
      advance(s, elapsed);
      return;
    case 1:
      if (elapsed < 65 * kSecond / 100) return;
      dock_event(s, render::kDockActivateCore, 0.0f, 0.0f);
      advance(s, elapsed);
      return;
    case 2:
      if (elapsed < 75 * kSecond / 100) return;
      dock_event(s, render::kDockPress, end_x, timeline_y);
      dock_event(s, render::kDockMove, end_x + 1.0f, timeline_y);
      advance(s, elapsed);
      return;
    case 3:
      if (elapsed < 2 * kSecond) return;
      dock_event(s, render::kDockRelease, end_x + 1.0f, timeline_y);
      advance(s, elapsed);
      finish(s);
      return;
    default:
      return;
  }
}

constexpr uint32_t kSentenceLoopTurns = 6;

void run_sentence_loop(PlayerSession* s, int64_t elapsed) {
  SelftestState& st = s->selftest;
  switch (st.step) {
    case 0:
      if (settled(s) && position(s) >= kSecond) {
        key(s, 'L');
        advance(s, elapsed);
      }
      return;
    case 1:
      if (settled(s) && position(s) >= 2 * kSecond) {
        key(s, 'L');
        advance(s, elapsed);
      }
      return;
    case 2:
      if (s->loop.wraps >= 3 && settled(s) && position(s) >= 15 * kSecond / 10) {
        key(s, 'L');
        advance(s, elapsed);
      }
      return;
    case 3:
      if (elapsed - st.last_step_time < kSecond / 2) return;
      if (!phrase(s, "loop this sentence")) {
        scenario_fail(s);
        return;
      }
      advance(s, elapsed);
      return;
    case 4: {
      // Six turns in all (three of A-B, three of the sentence), the sixth
      // landed and sounding again: cancelled any earlier, the sixth turn
      // would stay journalled without its landing.
      const LoopState& loop = s->loop;
      if (loop.journal_count < kSentenceLoopTurns || loop.journal_count > kLoopWrapRecords) return;
      const LoopWrapRecord& last = loop.journal[kSentenceLoopTurns - 1];
      if (last.landed == 0 || last.audio_delay == 0) return;
      {
        phrase(s, "\xD7\x91\xD7\x98\xD7\x9C \xD7\x9C\xD7\x95\xD7\xA4");
        advance(s, elapsed);
        finish(s);
      }
      return;
    }
    default:
      return;
  }
}

// The perception thread's count of pictures it measured the camera's motion on.
uint32_t motion_measured(const PlayerSession* s) {
  const perception::PerceptionLink* link = s->view.win.perception;
  return link != nullptr ? link->view.valid_motion_count.load(std::memory_order_relaxed) : 0;
}

CommandResult phrase_answer(PlayerSession* s, const char* text) {
  const core::TextView view = core::text_view(text, std::strlen(text));
  const voice::CommandIntent intent =
      voice::command_parse_and_apply(&s->command_applier, view, player_command_context(s));
  note(s, kNotePhrase, uint32_t(intent.action), 0, uint8_t(intent.result));
  return intent.result;
}

void run_stabilisation(PlayerSession* s, int64_t elapsed) {
  SelftestState& st = s->selftest;
  StabiliseRecord& r = st.stabilise;
  render::PlayerView* v = &s->view;
  // Every shown picture is measured from the start: the shake as it comes
  // is the first window of the judgement.
  v->analysis.shown.on = 1;
  switch (st.step) {
    case 0:
      if (elapsed < 25 * kSecond / 10) return;
      r.on_time = position(s);
      r.steadied_at_on = v->steadied_count;
      r.measured_at_on = motion_measured(s);
      r.on_result = uint8_t(phrase_answer(s, "stabiliser la vid\xC3\xA9o"));
      advance(s, elapsed);
      return;
    case 1: {
      if (elapsed < 62 * kSecond / 10) return;
      r.off_time = position(s);
      r.steadied = v->steadied_count - r.steadied_at_on;
      r.measured = motion_measured(s) - r.measured_at_on;
      const bool was_on = v->stabilise_requested != 0;
      key(s, 'S', kAlt);
      r.switched_off = was_on && v->stabilise_requested == 0 ? 1 : 0;
      advance(s, elapsed);
      return;
    }
    case 2:
      if (elapsed < 64 * kSecond / 10) return;
      r.already_off = v->stabilise_requested == 0 ? 1 : 0;
      r.off_result = uint8_t(phrase_answer(s, "stabilize off"));
      advance(s, elapsed);
      finish(s);
      return;
    default:
      return;
  }
}

bool analysis_ready(const PlayerSession* s) { return render::analysis_latest(&s->view.analysis) != nullptr; }

// After the fourth step the run ends on the analysis of a picture shown
// once the reset view is on screen in its own conversion, so that the last
// change is seen through to its end.
void run_live_zoom(PlayerSession* s, int64_t elapsed) {
  SelftestState& st = s->selftest;
  // The steps wait for an analysis of a shown picture: the view is asked for one.
  if (s->view.analysis.copies_analysed == 0 && s->view.analysis.pending == 0) s->view.analysis.present_request = 1;
  if (st.step >= 4) {
    const render::ViewControls& c = s->view.controls;
    const uint32_t analysed = s->view.analysis.copies_analysed;
    const bool native = c.zoom_latency_count != 0 && c.zoom_latency[c.zoom_latency_count - 1].native != 0;
    if (st.counter == 0 && native) {
      st.counter = analysed + 1;
      s->view.analysis.present_request = 1;
    }
    if (st.counter != 0 && analysed >= st.counter && analysis_ready(s)) {
      if (st.done == 0) finish(s);
      st.end_run = 1;
    }
    return;
  }
  if (!settled(s) || !analysis_ready(s) || elapsed < 15 * kSecond / 10 * int64_t(st.step + 1)) return;
  switch (st.step) {
    case 0: phrase(s, "zoom in"); break;
    case 1: wheel(s, 240, 0.25f, 1.0f / 3.0f); break;
    case 2: key(s, platform::kVkRight); break;
    default: phrase(s, "reset zoom"); break;
  }
  advance(s, elapsed);
}

// ---- chapters, bookmarks and music ----

// The music scenario paces itself by the player position: with no picture
// shown, the clock's (the last shown picture stays at none).
int64_t music_position(const PlayerSession* s) {
  const int64_t p = player_position_now(s);
  return p == kTimeNone || p < 0 ? 0 : p;
}

void chapter_snapshot(PlayerSession* s) {
  SelftestState& st = s->selftest;
  if (st.chapter_snapshot_count >= kChapterSnapshots) return;
  ChapterSnapshot& c = st.chapter_snapshots[st.chapter_snapshot_count++];
  const ChapterIndex& index = s->chapters;
  c.time = now_of(s) - s->run_start;
  c.position = music_position(s);
  c.chapter = -1;
  for (uint32_t i = 0; i < index.chapter_count; ++i) {
    if (index.chapters[i].time <= c.position) c.chapter = int32_t(i);
  }
  c.chapter_count = index.chapter_count;
  c.mark_count = index.mark_count;
  c.steps = s->chapter_journal.count;
}

// The test tones, loudest first.
constexpr double kMusicToneHz[kMusicTones] = {440.0, 1760.0, 880.0};

void run_music(PlayerSession* s, int64_t elapsed) {
  SelftestState& st = s->selftest;
  MusicRecord& m = st.music;
  const render::PlayerView& v = s->view;
  const bool at_rest = settled(s);
  const int64_t at = music_position(s);
  switch (st.step) {
    case 0: {
      // Waits for a frame handed to the view: its bands are what it shows.
      if (!at_rest || at < kSecond || v.visual_feed_valid == 0) return;
      m.rate_mark = now_of(s);
      m.composites_at_mark = v.visual_draws;
      const uint32_t rate = s->audio.output_rate.load(std::memory_order_relaxed);
      for (uint32_t i = 0; i < kMusicTones; ++i) {
        m.tone_bands[i] = audio::visualiser_band_at_rate(rate, kMusicToneHz[i]);
      }
      loudest_bands(v.visual_feed.band, m.loudest, kMusicTones);
      note(s, kNoteValue, m.composites_at_mark, 0, 0);
      advance(s, elapsed);
      return;
    }
    case 1: {
      if (!at_rest || at < 2 * kSecond) return;
      const int64_t span = now_of(s) - m.rate_mark;
      const double composites = double(v.visual_draws - m.composites_at_mark);
      m.composite_rate = span > 0 ? float(composites * double(kSecond) / double(span)) : 0.0f;
      chapter_snapshot(s);
      if (phrase(s, "next chapter")) m.generation = s->seek_generation;
      advance(s, elapsed);
      return;
    }
    case 2: {
      if (m.generation == 0) {
        st.step = 4;
        return;
      }
      if (!player_seek_shown(s, m.generation)) return;
      if (at < v.seek_landed.pts + 6 * kSecond / 10) return;
      m.landed = 1;
      m.landed_pts = v.seek_landed.pts;
      m.landed_latency = v.seek_landed.latency;
      note(s, kNoteValue, m.generation, 0, 0);
      chapter_snapshot(s);
      pause(s, true);
      m.pictures_at_pause = s->services.visual_revision;
      m.composites_at_pause = v.visual_draws;
      advance(s, elapsed);
      return;
    }
    case 3:
      if (elapsed - st.last_step_time < kSecond / 2) return;
      m.paused_pictures = s->services.visual_revision - m.pictures_at_pause;
      m.paused_composites = v.visual_draws - m.composites_at_pause;
      note(s, kNoteValue, m.paused_pictures, 0, 0);
      pause(s, false);
      advance(s, elapsed);
      return;
    case 4:
      if (!at_rest || at < 65 * kSecond / 10) return;
      phrase(s, "speed 1.5x");
      advance(s, elapsed);
      return;
    case 5:
      if (at < 8 * kSecond) return;
      chapter_snapshot(s);
      advance(s, elapsed);
      finish(s);
      return;
    default:
      return;
  }
}

// The jump an expected phrase made: its bookmark and its seek.
void note_jump(PlayerSession* s, uint32_t number) {
  SelftestState& st = s->selftest;
  if (st.jump_count >= kBookmarkJumps || st.phrases.count == 0) return;
  const PhraseTestRecord& p = st.phrases.records[st.phrases.count - 1];
  BookmarkJump& j = st.jumps[st.jump_count++];
  std::memset(&j, 0, sizeof j);
  j.number = number != 0 ? number : p.bookmark_number;
  j.target = p.bookmark_time;
  j.generation = p.seek_generation;
}

// An expected phrase; false (step 99) when it was not carried out.
bool expected_phrase(PlayerSession* s, const char* text, uint32_t number) {
  SelftestState& st = s->selftest;
  selftest_run_phrase(s, &st.phrases, core::text_view(text, std::strlen(text)), number);
  const bool ok = st.phrases.failed == 0;
  const uint32_t action = ok && st.phrases.count != 0 ? st.phrases.records[st.phrases.count - 1].action : 0;
  note(s, kNotePhrase, action, 0, ok ? 0 : 1);
  if (!ok) {
    scenario_fail(s);
    return false;
  }
  note_jump(s, number);
  return true;
}

bool last_jump_landed(const PlayerSession* s, int64_t delay) {
  const SelftestState& st = s->selftest;
  if (st.jump_count == 0) return false;
  const BookmarkJump& j = st.jumps[st.jump_count - 1];
  return j.landed != 0 && now_of(s) - s->view.seek_landed.time >= delay;
}

// The bookmark the previous step made, once it is in the list: the three
// are made at rising positions, so the k-th made is entry k. The step waits
// (false) until it is there.
bool note_bookmark_made(PlayerSession* s, uint32_t k) {
  if (s->bookmarks.count <= k) return false;
  s->selftest.bookmark_positions[k] = s->bookmarks.positions[k];
  return true;
}

void run_bookmarks(PlayerSession* s, int64_t elapsed) {
  SelftestState& st = s->selftest;
  const bool at_rest = settled(s);
  switch (st.step) {
    case 0:
      if (!at_rest || position(s) < kSecond) return;
      key(s, 'B');
      advance(s, elapsed);
      return;
    case 1:
      if (!note_bookmark_made(s, 0) || !at_rest || position(s) < 25 * kSecond / 10) return;
      phrase(s, "add bookmark");
      advance(s, elapsed);
      return;
    case 2:
      if (!note_bookmark_made(s, 1) || !at_rest || position(s) < 4 * kSecond) return;
      phrase(s, "\xD7\xA1\xD7\x9E\xD7\x9F \xD7\x94\xD7\xA2\xD7\xA8\xD7\x94");
      advance(s, elapsed);
      return;
    case 3:
      if (!note_bookmark_made(s, 2)) return;
      if (expected_phrase(s, "go to bookmark 1", 1)) advance(s, elapsed);
      return;
    case 4:
    case 5:
    case 6: {
      if (!last_jump_landed(s, kSecond / 2)) return;
      static constexpr const char* kPhrases[3] = {
          "next bookmark", "\xD7\x9C\xD7\x9A \xD7\x9C\xD7\xA1\xD7\x99\xD7\x9E\xD7\xA0\xD7\x99\xD7\x99\xD7\x94 3",
          "previous bookmark"};
      static constexpr uint32_t kNumbers[3] = {2, 3, 2};
      if (expected_phrase(s, kPhrases[st.step - 4], kNumbers[st.step - 4])) advance(s, elapsed);
      return;
    }
    case 7:
      if (!last_jump_landed(s, 3 * kSecond / 10)) return;
      pause(s, true);
      advance(s, elapsed);
      return;
    case 8:
      if (elapsed - st.last_step_time < 3 * kSecond / 10) return;
      if (!phrase(s, "\xD7\x94\xD7\xA7\xD7\xA4\xD7\x90 \xD7\xA4\xD7\xA8\xD7\x99\xD7\x99\xD7\x9D "
                     "\xD7\x9C\xD7\x94\xD7\xA9\xD7\x95\xD7\x95\xD7\x90\xD7\x94")) {
        scenario_fail(s);
        return;
      }
      note(s, kNoteValue, 0, 0, 0);  // the pinned picture's time is the note's position
      advance(s, elapsed);
      return;
    case 9:
      if (elapsed - st.last_step_time < 2 * kSecond / 10) return;
      if (expected_phrase(s, "go to bookmark 3", 3)) advance(s, elapsed);
      return;
    case 10:
      if (!last_jump_landed(s, 3 * kSecond / 10)) return;
      key(s, 'V');
      key(s, 'V');
      advance(s, elapsed);
      return;
    case 11:
      if (elapsed - st.last_step_time < kSecond) return;
      note(s, kNoteValue, 0, 0, 0);
      advance(s, elapsed);
      return;
    case 12: {
      // The comparison three times, each once the previous capture is in:
      // the live picture alone, the pinned one alone, then both halves.
      if (const render::ScreenCapture* c = new_capture(s)) {
        if (st.comparison_count < kComparisonCaptures) st.comparisons[st.comparison_count++] = *c;
      }
      if (st.comparison_count >= kComparisonCaptures) {
        key(s, 'V');
        pause(s, false);
        advance(s, elapsed);
        finish(s);
        st.mark = elapsed;
        return;
      }
      static constexpr uint8_t kShown[kComparisonCaptures] = {
          render::kScreenComparisonOff, render::kScreenComparisonPinned, render::kScreenComparisonSplit};
      if (st.comparison_requested == st.comparison_count && capture_comparison(s, kShown[st.comparison_count])) {
        ++st.comparison_requested;
      }
      return;
    }
    default:
      return;
  }
}

void follow_jumps(PlayerSession* s) {
  SelftestState& st = s->selftest;
  for (uint32_t i = 0; i < st.jump_count; ++i) {
    BookmarkJump& j = st.jumps[i];
    if (j.landed != 0 || j.generation == 0 || !player_seek_shown(s, j.generation)) continue;
    j.landed = 1;
    j.landed_pts = s->view.seek_landed.pts;
    j.landed_duration = s->view.seek_landed.duration;
    j.latency = s->view.seek_landed.latency;
  }
}

void run_quality_load(PlayerSession* s, int64_t elapsed) {
  SelftestState& st = s->selftest;
  switch (st.step) {
    case 0:
      // The presenter's test load: extra conversion passes until a picture
      // costs 37.5 ms of GPU time, past the frame budget.
      if (elapsed < 4 * kSecond) return;
      s->view.extra_pass_strength = 37.5f;
      note(s, kNoteValue, 375, 0, 0);
      advance(s, elapsed);
      return;
    case 1:
      if (elapsed < 9 * kSecond) return;
      s->view.extra_pass_strength = 0.0f;
      note(s, kNoteValue, 0, 0, 0);
      key(s, 'N');
      advance(s, elapsed);
      return;
    case 2:
      if (elapsed < 11 * kSecond) return;
      for (int i = 0; i < 3; ++i) key(s, 'N');
      advance(s, elapsed);
      finish(s);
      return;
    default:
      return;
  }
}

void run_quality(PlayerSession* s, int64_t elapsed) {
  SelftestState& st = s->selftest;
  const uint32_t tiers = uint32_t(s->view.conversion.governor.decision_count);
  switch (st.step) {
    case 0:
      if (!playback_started(s) || elapsed < kSecond) return;
      key(s, 'K');
      key(s, 'I');
      advance(s, elapsed);
      return;
    case 1:
      if (elapsed < 2 * kSecond) return;
      // The presenter's test load: extra conversion passes until a picture
      // costs 40 ms of GPU time, so that the governor has to step down.
      s->view.extra_pass_strength = 40.0f;
      st.tier_changes = tiers;
      note(s, kNoteValue, tiers, 0, 0);
      advance(s, elapsed);
      return;
    case 2:
      // The change must be in the flight recorder before it is asked about.
      if (tiers <= st.tier_changes || s->log_memory.tier_changes != tiers) {
        if (elapsed >= 12 * kSecond) {
          s->view.extra_pass_strength = 0.0f;
          finish(s);
          st.mark = elapsed;
        }
        return;
      }
      s->view.extra_pass_strength = 0.0f;
      phrase(s, "why did quality change?");
      advance(s, elapsed);
      return;
    case 3:
    case 4:
    case 5:
    case 6: {
      if (elapsed - st.last_step_time < kSecond) return;
      static constexpr const char* kPhrases[3] = {
          "\xD7\x94\xD7\xA6\xD7\x92 \xD7\xA0\xD7\xAA\xD7\x95\xD7\xA0\xD7\x99\xD7\x9D",
          "\xD7\x9C\xD7\x9E\xD7\x94 \xD7\x94\xD7\x90\xD7\x99\xD7\x9B\xD7\x95\xD7\xAA \xD7\x99\xD7\xA8\xD7\x93\xD7\x94?",
          "status report"};
      if (st.step < 6) {
        phrase(s, kPhrases[st.step - 3]);
      } else {
        key(s, 'I');
        finish(s);
        st.mark = elapsed;
      }
      advance(s, elapsed);
      return;
    }
    default:
      return;
  }
}

void run_upscaler(PlayerSession* s, int64_t elapsed) {
  SelftestState& st = s->selftest;
  render::PlayerView* v = &s->view;
  switch (st.step) {
    case 0:
      if (elapsed < kSecond / 2) return;
      key(s, platform::kVkF11);
      render::view_set_quality_mode(v, 1);
      advance(s, elapsed);
      return;
    case 1:
    case 2:
    case 3: {
      static constexpr int64_t kAt[3] = {2 * kSecond, 7 * kSecond, 12 * kSecond};
      if (elapsed < kAt[st.step - 1]) return;
      v->upscaler.reuse_mode = uint8_t(st.step - 1);
      if (seek_recorded(s, 0)) advance(s, elapsed);
      return;
    }
    case 4: {
      if (elapsed < 17 * kSecond) return;
      const int64_t duration = player_seek_duration(s);
      if (seek_recorded(s, duration > kSecond ? duration - kSecond : 0)) advance(s, elapsed);
      return;
    }
    default:
      return;
  }
}

// The upscaler's and the presenter's running counters.
UpscalerCapture upscaler_counters(PlayerSession* s) {
  render::PlayerView* v = &s->view;
  UpscalerCapture c{};
  render::presenter_upscaler_tile_stats(v, &c.tiles_reused, &c.tiles_computed);
  c.gpu_total = v->view_pass.upscaler_gpu_total;
  c.conversions = v->view_pass.upscaler_gpu_count;
  c.presented = v->presented_count;
  c.dropped = v->late_drop_count;
  return c;
}

// What each landing's phase did by 0.5, 1, 2 and 3 s after it: the
// counters then less the counters as the landing was seen.
void follow_upscaler(PlayerSession* s, int64_t now) {
  SelftestState& st = s->selftest;
  static constexpr int64_t kAfter[4] = {kSecond / 2, kSecond, 2 * kSecond, 3 * kSecond};
  for (uint32_t phase = 0; phase < st.seek_count && phase < 4; ++phase) {
    const SelftestSeek& r = st.seeks[phase];
    if (r.landed == 0) continue;
    if ((st.upscaler_bases & (1u << phase)) == 0) {
      st.upscaler_base[phase] = upscaler_counters(s);
      st.upscaler_bases |= 1u << phase;
    }
    const int64_t landing = r.request_time + r.latency;
    uint32_t taken = 0;
    for (uint32_t i = 0; i < st.upscaler_count; ++i) taken += st.upscaler[i].phase == phase ? 1 : 0;
    if (taken >= 4 || now - landing < kAfter[taken] || st.upscaler_count >= kUpscalerCaptures) continue;
    const UpscalerCapture counters = upscaler_counters(s);
    const UpscalerCapture& base = st.upscaler_base[phase];
    UpscalerCapture& c = st.upscaler[st.upscaler_count++];
    c.phase = phase;
    c.since_landing = now - landing;
    c.tiles_reused = counters.tiles_reused - base.tiles_reused;
    c.tiles_computed = counters.tiles_computed - base.tiles_computed;
    c.gpu_total = counters.gpu_total - base.gpu_total;
    c.conversions = counters.conversions - base.conversions;
    c.presented = counters.presented - base.presented;
    c.dropped = counters.dropped - base.dropped;
    if (phase == 3 && taken == 3) finish(s);
  }
}

void run_resize(PlayerSession* s, int64_t elapsed) {
  SelftestState& st = s->selftest;
  if (st.step >= kResizeSteps || st.resize_count < st.step) return;  // the previous record is still to come
  if (elapsed < 4 * kSecond / 10 * int64_t(st.step + 1)) return;
  static constexpr uint32_t kSizes[3][2] = {{960, 540}, {540, 960}, {1600, 686}};
  render::PlayerView* v = &s->view;
  if (st.step < 3) {
    if (v->win.system == nullptr || v->win.window == 0) return;
    platform::window_set_pos(v->win.system, v->win.window, 0, 0, int32_t(kSizes[st.step][0]),
                             int32_t(kSizes[st.step][1]),
                             platform::kSwpNoMove | platform::kSwpNoZOrder | platform::kSwpNoActivate);
    note(s, kNoteValue, kSizes[st.step][0] << 16 | kSizes[st.step][1], 0, 0);
  } else {
    key(s, platform::kVkF11);
  }
  st.resize_presented = v->presented_count;
  st.resize[st.step].presented_before = v->presented_count;
  advance(s, elapsed);
}

// A step's record once a new picture has been presented after it, the
// presenter has taken the window's size and nothing is pending. A redraw of
// the held picture is not enough: it lays out the overlays for the new size
// but shows no picture through the resized chain.
void follow_resize(PlayerSession* s, int64_t elapsed) {
  SelftestState& st = s->selftest;
  const render::PlayerView& v = s->view;
  if (st.resize_count >= st.step || st.resize_count >= kResizeSteps) return;
  if (v.presented_count == st.resize_presented) return;
  if (v.redraw_requested != 0 || v.resize_pending != 0 || v.displayed_rect[2] == 0 || v.displayed_rect[3] == 0) return;
  platform::WindowRect client{};
  if (v.win.system == nullptr || !platform::window_get_client_rect(v.win.system, v.win.window, &client)) return;
  if (v.target_width != uint32_t(client.right - client.left) ||
      v.target_height != uint32_t(client.bottom - client.top)) {
    return;
  }
  ResizeRecord& r = st.resize[st.resize_count++];
  r.client_width = uint32_t(client.right - client.left);
  r.client_height = uint32_t(client.bottom - client.top);
  std::memcpy(r.view_rect, v.displayed_rect, sizeof r.view_rect);
  r.target_width = v.target_width;
  r.target_height = v.target_height;
  r.fullscreen = v.win.fullscreen;
  r.placement_changed = v.region_changed;
  r.resize_count = v.resize_count;
  r.time = elapsed;
  // The dock's centre is in window pixels, its half sizes in HUD units.
  const render::Hud& hud = v.dock.hud;
  r.dock_scale = hud.scale;
  r.dock_left = hud.center[0] - hud.dockHalfWidth * hud.scale;
  r.dock_bottom = hud.center[1] + hud.dockHalfHeight * hud.scale;
  r.dpi_scale = v.dpi_scale;
  r.presented_after = v.presented_count;
  if (st.resize_count == kResizeSteps) finish(s);
}

// A kind-2 scene mark within 0.5 s of `time`.
bool live_mark_near(const PlayerSession* s, int64_t time) {
  const ChapterIndex& c = s->chapters;
  for (uint32_t i = 0; i < c.mark_count; ++i) {
    const int64_t d = c.marks[i].time - time;
    if (c.marks[i].kind == 2 && d <= kSecond / 2 && d >= -kSecond / 2) return true;
  }
  return false;
}

void run_chapters(PlayerSession* s, int64_t elapsed) {
  SelftestState& st = s->selftest;
  const int64_t now = now_of(s);
  const uint32_t i = s->scripts.commands_issued;
  if (i >= s->scripts.commands || i >= kChapterCommands) {
    if (st.done == 0) finish(s);
    return;
  }
  if (seek_in_flight(s) || !audio_running_since(s, s->seek_generation, now, nullptr)) return;
  const int64_t at = position(s);
  if (i == 6 && st.page_up_sent == 0 && live_mark_near(s, 6 * kSecond) && at >= 74 * kSecond / 10) {
    key(s, platform::kVkPrior);
    st.page_up_sent = 1;
    return;
  }
  if (at < kChapterPositions[i]) return;
  if (i == 4 && !live_mark_near(s, 3 * kSecond)) return;
  if (i == 6 && st.page_up_sent == 0) return;
  st.chapter_positions[i] = at;
  player_issue_script_command(s);
  st.chapter_commands = s->scripts.commands_issued;
  advance(s, elapsed);
}

}  // namespace

const char* selftest_scenario_name(SelftestScenario scenario) {
  const size_t i = size_t(scenario);
  return i < size_t(SelftestScenario::Count) ? kNames[i] : kNames[0];
}

SelftestScenario selftest_scenario_from_name(const char* name) {
  if (name == nullptr) return SelftestScenario::None;
  for (size_t i = 1; i < size_t(SelftestScenario::Count); ++i) {
    if (std::strcmp(name, kNames[i]) == 0) return SelftestScenario(i);
  }
  return SelftestScenario::None;
}

bool selftest_captures_screen(SelftestScenario scenario) {
  return scenario == SelftestScenario::Zoom || scenario == SelftestScenario::Rotation ||
         scenario == SelftestScenario::AutoHorizon || scenario == SelftestScenario::PinAndCompare ||
         scenario == SelftestScenario::Bookmarks;
}

void selftest_state_init(SelftestState* st) {
  std::memset(static_cast<void*>(st), 0, sizeof *st);
  st->scenario = SelftestScenario::None;
  st->speed.last_rate = 1.0f;
}

SelftestScenario selftest_scenario_of(const PlayerOpenConfig& c) {
  if (c.selftest_scenario != 0) {
    return c.selftest_scenario < uint8_t(SelftestScenario::Count) ? SelftestScenario(c.selftest_scenario)
                                                                   : SelftestScenario::None;
  }
  // The player program's switches, each naming one scenario (the first set wins).
  const struct {
    uint8_t on;
    SelftestScenario scenario;
  } kSwitches[] = {
      {c.zoom_live_scenario, SelftestScenario::LiveZoom},   {c.zoom_scenario, SelftestScenario::Zoom},
      {c.bookmarks_scenario, SelftestScenario::Bookmarks},  {c.quality_scenario, SelftestScenario::QualityLoad},
      {c.window_stall_scenario, SelftestScenario::WindowStall}, {c.rotation_scenario, SelftestScenario::Rotation},
      {c.auto_horizon_scenario, SelftestScenario::AutoHorizon}, {c.music_scenario, SelftestScenario::Music},
      {c.stabilize_scenario, SelftestScenario::Stabilisation}, {c.speed_scenario, SelftestScenario::Speed},
      {c.chapters_scenario, SelftestScenario::Chapters},    {c.scrub_scenario, SelftestScenario::Scrub},
      {c.resize_scenario, SelftestScenario::Resize},        {c.ab_loop_scenario, SelftestScenario::SentenceLoop},
      {c.volume_scenario, SelftestScenario::VolumeKeys},
      // The seek tests; the DSP test seeks too, and its seek pair comes first.
      {c.seek_scenario, SelftestScenario::SeekPair},        {c.seek_forward_scenario, SelftestScenario::SeekSeries},
      {c.seek_micro_scenario, SelftestScenario::SeekLadder}, {c.longform_scenario, SelftestScenario::LongSeeks},
      {c.dsp_scenario, SelftestScenario::KeyHook},
      {c.telemetry_scenario, SelftestScenario::Quality},    {c.surround_scenario, SelftestScenario::ShiftKeys},
      {c.hud_scenario, SelftestScenario::DockPointer},      {c.isolation_scenario, SelftestScenario::InjectedKeys},
      {c.neural_scenario, SelftestScenario::CompareKeys},   {c.paused_quality_scenario, SelftestScenario::PinAndCompare},
      {c.neural_reuse_scenario, SelftestScenario::Upscaler},
  };
  for (const auto& sw : kSwitches) {
    if (sw.on != 0) return sw.scenario;
  }
  return SelftestScenario::None;
}

void selftest_start(PlayerSession* s) {
  selftest_state_init(&s->selftest);
  phrase_test_records_init(&s->selftest.phrases);
  s->selftest.scenario = selftest_scenario_of(s->config);
}

void selftest_run_steps(PlayerSession* s, int64_t elapsed) {
  SelftestState& st = s->selftest;
  if (st.scenario == SelftestScenario::None) return;
  if (s->config.dsp_scenario != 0 && st.scenario != SelftestScenario::KeyHook) run_key_hook_beside(s, elapsed);
  // Live zoom's early end waits past its last step.
  if (st.done != 0 && st.scenario != SelftestScenario::LiveZoom) return;

  switch (st.scenario) {
    case SelftestScenario::SeekPair: run_seek_pair(s, elapsed); return;
    case SelftestScenario::SeekSeries: run_seek_series(s, elapsed); return;
    case SelftestScenario::SeekLadder: run_seek_ladder(s, elapsed); return;
    case SelftestScenario::LongSeeks: run_long_seeks(s, elapsed); return;
    case SelftestScenario::Scrub: run_scrub(s, elapsed); return;
    case SelftestScenario::Speed: run_speed(s, elapsed); return;
    case SelftestScenario::VolumeKeys: run_volume_keys(s, elapsed); return;
    case SelftestScenario::InjectedKeys: run_injected_keys(s, elapsed); return;
    case SelftestScenario::KeyHook: run_key_hook(s, elapsed); return;
    case SelftestScenario::CompareKeys: run_compare_keys(s, elapsed); return;
    case SelftestScenario::PinAndCompare: run_pin_and_compare(s, elapsed); return;
    case SelftestScenario::ShiftKeys: run_shift_keys(s, elapsed); return;
    case SelftestScenario::WindowStall: run_window_stall(s, elapsed); return;
    case SelftestScenario::DockPointer: run_dock_pointer(s, elapsed); return;
    case SelftestScenario::SentenceLoop: run_sentence_loop(s, elapsed); return;
    case SelftestScenario::Stabilisation: run_stabilisation(s, elapsed); return;
    case SelftestScenario::Resize: run_resize(s, elapsed); return;
    case SelftestScenario::Chapters: run_chapters(s, elapsed); return;
    case SelftestScenario::LiveZoom: run_live_zoom(s, elapsed); return;
    case SelftestScenario::Music: run_music(s, elapsed); return;
    case SelftestScenario::Bookmarks: run_bookmarks(s, elapsed); return;
    case SelftestScenario::QualityLoad: run_quality_load(s, elapsed); return;
    case SelftestScenario::Quality: run_quality(s, elapsed); return;
    case SelftestScenario::Upscaler: run_upscaler(s, elapsed); return;
    case SelftestScenario::Zoom: run_zoom(s, elapsed); return;
    case SelftestScenario::Rotation: run_rotation(s, elapsed); return;
    case SelftestScenario::AutoHorizon: run_auto_horizon(s, elapsed); return;
    default: return;
  }
}

bool selftest_holds_end(const PlayerSession* s) {
  const SelftestState& st = s->selftest;
  switch (st.scenario) {
    case SelftestScenario::SeekPair: return st.step < 2;
    case SelftestScenario::LongSeeks:
    case SelftestScenario::Scrub: return st.done == 0;
    case SelftestScenario::Resize: return st.resize_count < kResizeSteps;
    // The drag ends at the media's end: its release, and the dock's seek
    // coming to rest, are still to come.
    case SelftestScenario::DockPointer:
      return st.done == 0 || s->view.dock.seeking != 0 || s->view.dock.scrubbing != 0;
    case SelftestScenario::Chapters: return s->scripts.commands_issued < s->scripts.commands;
    // The last landing lies 1 s before the end; its counters 2 and 3 s
    // after it are taken past the end.
    case SelftestScenario::Upscaler: return st.done == 0;
    default: return false;
  }
}

bool selftest_service_end(PlayerSession* s, int64_t elapsed) {
  SelftestState& st = s->selftest;
  if (st.scenario == SelftestScenario::None) return false;
  const int64_t now = now_of(s);
  for (uint32_t i = 0; i < st.seek_count; ++i) follow_seek(s, &st.seeks[i]);
  if (selftest_captures_screen(st.scenario)) render::screen_capture_collect(&s->view);
  switch (st.scenario) {
    case SelftestScenario::Scrub: follow_scrub(s); break;
    case SelftestScenario::Speed:
      if (st.done == 0) follow_speed(s, now);
      break;
    case SelftestScenario::Resize: follow_resize(s, elapsed); break;
    case SelftestScenario::Upscaler: follow_upscaler(s, now); break;
    case SelftestScenario::Quality:
      // The run ends 1.5 s after the scenario is done.
      if (st.done != 0 && elapsed - st.mark >= 15 * kSecond / 10) st.end_run = 1;
      break;
    case SelftestScenario::LongSeeks:
      // The fourth seek lands some 350 s before the end of the 3.6 h file,
      // far past any run limit: the run ends 1 s after its sound restarted,
      // with every landing the report reads recorded.
      if (st.done != 0 && elapsed - st.mark >= kSecond) st.end_run = 1;
      break;
    case SelftestScenario::Bookmarks:
      follow_jumps(s);
      // The run ends 0.5 s after the scenario is done.
      if (st.done != 0 && st.failed == 0 && elapsed - st.mark >= kSecond / 2) st.end_run = 1;
      break;
    default: break;
  }
  return st.end_run != 0;
}

bool selftest_paces_commands(const PlayerSession* s) {
  return selftest_scenario_of(s->config) == SelftestScenario::Chapters;
}

}  // namespace media::player
