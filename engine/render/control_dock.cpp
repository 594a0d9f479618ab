/*
 * Turns pointer, key and wheel events into gestures for the player, and eases the drawn values
 * towards the state those events leave behind. dock_pointer_event hit-tests in dock units, updates
 * flags such as scrubbing, seeking and core_pressed, and returns one gesture or none. dock_animate
 * later reads the same flags to choose targets for the Hud fields. The shown time follows the
 * player's position except while a scrub or a pending seek holds it. dock_init must come first: it
 * fills the state and calls dock_layout, which sets the scale that the hit test divides by.
 */
#include "engine/render/control_dock.h"

#include <algorithm>
#include <cmath>

namespace media::render {
namespace {

constexpr int64_t kSecond = 10'000'000;
// In dock units, far beyond the largest half width of 280, so it stands for no pointer.
constexpr float kNoPointer = -1000.0f;

// Subtracts in int64 and divides in double, so large clock values lose no precision before the
// result narrows to float.
float seconds_between(int64_t later, int64_t earlier) {
  return static_cast<float>(static_cast<double>(later - earlier) / 1e7);
}

GestureEvent no_gesture() { return GestureEvent{kGestureNone, 0, 0.0f}; }

GestureEvent toggle_gesture(bool paused) {
  return GestureEvent{paused ? kGestureResume : kGesturePause, 0, 0.0f};
}

// Moves `value` towards `target` by the fraction `a`, snapping when close.
float approach(float value, float target, float a) {
  // The fraction alone would creep towards the target, so within 0.001 the target itself is
  // returned and a fade really ends. From 0 to 1 with a = 0.5 it gives 0.5, then 0.75.
  float next = value + (target - value) * a;
  return std::fabs(next - target) <= 0.001f ? target : next;
}

GestureEvent volume_gesture(DockState* dock, float x, int64_t time) {
  // Moves the target and leaves hud.volume for dock_animate to ease. The time stamp holds the
  // slider open for 1.5 s after the last change.
  dock->volume_target = dock_volume_at(dock, x);
  dock->volume_change_time = time;
  dock->volume_recent = 1;
  return GestureEvent{kGestureVolume, 0, dock->volume_target};
}

GestureEvent seek_edge(DockState* dock, bool end) {
  if (dock->duration <= 0) return no_gesture();
  dock->shown_time = end ? dock->duration : 0;
  dock->seeking = 1;
  dock->seek_wait = 0.0f;
  return GestureEvent{kGestureSeekExact, dock->shown_time, 0.0f};
}

}  // namespace

// Uses the closed solution of the spring rather than small sums, so a long dt can't make it
// unstable and dt = 0 changes nothing. From rest at 0 towards 1 with omega 24 and dt 0.1: x = -1,
// k = -24, e = 0.0907, and the new value is 1 - 3.4 * 0.0907 = 0.69.
void overlay_spring_step(float* value, float* velocity, float target, float omega, float dt) {
  float x = *value - target;
  float e = std::exp(-omega * dt);
  float k = omega * x + *velocity;
  *velocity = (*velocity - omega * k * dt) * e;
  *value = target + (k * dt + x) * e;
}

float ui_scale(float width, float height, float dpi) {
  // At 1920 x 1080 and dpi 1 the fit is 1.5, cut to 1.25. At dpi 2 the same window fits 0.75, is
  // raised to 0.8, and the scale becomes 1.6.
  float u = std::isfinite(dpi) ? std::clamp(dpi, 0.5f, 8.0f) : 1.0f;
  float fit = std::fmin(height / (720.0f * u), width / (1280.0f * u));
  return u * std::clamp(fit, 0.8f, 1.25f);
}

void dock_layout(DockState* dock, float width, float height, float dpi) {
  Hud& h = dock->hud;
  float s = ui_scale(width, height, dpi);
  h.scale = s;
  // The centre is in window pixels; the widths and volumeX below are in dock units, which is why
  // they are divided by the scale.
  h.center[0] = width * 0.5f;
  h.center[1] = height - 78.0f * s;
  // Leaves 16 units of margin on each side. A 1280-pixel window at scale 1 would give 624 and is
  // capped at 280; 360 pixels at scale 0.8 give 209.
  h.dockHalfWidth = std::clamp((width - 32.0f * s) / (2.0f * s), 64.0f, 280.0f);
  h.volumeX = (h.dockHalfWidth - 72.0f) * 0.5f;
  float room = h.dockHalfWidth - 152.0f;
  // The slider needs a half width of at least 236 for the dock, otherwise it is 0 wide and the hit
  // test and dock_animate treat it as absent. At 280 the room is 128, so it gets the full 60.
  h.volumeHalfWidth = room >= 84.0f ? std::fmin(room * 0.5f, 60.0f) : 0.0f;
}

void dock_init(DockState* dock, float width, float height, int64_t duration, bool pinned, float dpi) {
  Hud& h = dock->hud;
  h.center[0] = 0.0f;
  h.center[1] = 0.0f;
  h.scale = 1.0f;
  h.clockTime = 0.0f;
  h.energy = 1.0f;
  h.freeze = 0.0f;
  h.pulse = 0.0f;
  h.visibility = pinned ? 1.0f : 0.0f;
  h.progress = 0.0f;
  h.scrubOffset = 0.0f;
  h.scrubVelocity = 0.0f;
  h.hover = 0.0f;
  h.denied = 0.0f;
  h.coreRadius = 22.0f;
  h.dockHalfWidth = 280.0f;
  h.dockHalfHeight = 52.0f;
  h.pointer[0] = kNoPointer;
  h.pointer[1] = kNoPointer;
  h.timelineHover = 0.0f;
  h.timelineY = 28.0f;
  h.elapsedSeconds = 0.0f;
  h.durationSeconds = 0.0f;
  h.focus = 0.0f;
  h.reducedMotion = 0.0f;
  h.volume = 1.0f;
  h.volumeVisibility = 0.0f;
  h.muted = 0.0f;
  h.volumeHover = 0.0f;
  h.volumeX = 0.0f;
  h.volumeHalfWidth = 0.0f;
  h.preview = 0.0f;
  h.loopMarks = 0;
  dock->duration = duration > 0 ? duration : 0;
  dock->position = 0;
  dock->shown_time = 0;
  dock->last_activity = 0;
  // Makes the first dock_animate step use dt = 0, as there is no earlier step to measure from.
  dock->last_animation = -1;
  dock->volume_change_time = 0;
  dock->energy_velocity = 0.0f;
  dock->visibility_velocity = 0.0f;
  dock->seek_wait = 0.0f;
  dock->volume_target = 1.0f;
  dock->pinned = pinned ? 1 : 0;
  dock->scrubbing = 0;
  dock->core_pressed = 0;
  dock->seeking = 0;
  dock->has_activity = 0;
  // Until this is set, volume_target is just the default above: the wheel is ignored, and the
  // first dock_set_volume is taken without easing.
  dock->volume_known = 0;
  dock->volume_recent = 0;
  dock->muted_target = 0;
  dock->volume_dragging = 0;
  dock->preview_shown = 0;
  dock->hovered = kDockPartNone;
  dock_layout(dock, width, height, dpi);
  // The division is done on integers, so the seconds are whole: 90.9 s is shown as 90.
  h.durationSeconds = static_cast<float>(dock->duration / kSecond);
}

void dock_resize(DockState* dock, float width, float height, float dpi) {
  dock_layout(dock, width, height, dpi);
  // The stored pointer is in units of the old centre and scale, so it no longer fits the new
  // layout. The next move event sets it again.
  dock->hud.pointer[0] = kNoPointer;
  dock->hud.pointer[1] = kNoPointer;
  if (!dock->scrubbing) dock->hovered = kDockPartNone;
}

uint8_t dock_hit_test(const DockState* dock, float x, float y) {
  const Hud& h = dock->hud;
  float lx = (x - h.center[0]) / h.scale;
  float ly = (y - h.center[1]) / h.scale;
  // The core is tested first and so wins where the areas meet: its circle reaches down to 14,
  // while the timeline band starts at 12. The radius of 26 gives 4 units of slack around the drawn
  // 22.
  if (std::hypot(lx, ly + 12.0f) <= 26.0f) return kDockPartCore;
  // The slider takes the pointer once it is at least half faded in.
  if (h.volumeHalfWidth > 0.0f && h.volumeVisibility >= 0.5f && std::fabs(lx - h.volumeX) <= h.volumeHalfWidth &&
      std::fabs(ly + 12.0f) <= 14.0f)
    return kDockPartVolume;
  // The band reaches 12 units beyond each end of the range dock_scrub_time uses, so a press just
  // past an end still lands and clamps to 0 or the duration.
  if (dock->duration > 0 && std::fabs(lx) <= h.dockHalfWidth - 16.0f && std::fabs(ly - h.timelineY) <= 16.0f)
    return kDockPartTimeline;
  return kDockPartNone;
}

int64_t dock_scrub_time(const DockState* dock, float x) {
  const Hud& h = dock->hud;
  float half = (h.dockHalfWidth - 28.0f) * h.scale;
  // With a half width of 280 and scale 1, half is 252; a pointer 126 right of the centre gives 378
  // / 504 = 0.75 of the duration.
  float f = half > 0.0f ? std::clamp(((x - h.center[0]) + half) / (2.0f * half), 0.0f, 1.0f) : 0.0f;
  if (f >= 1.0f) return dock->duration;
  return static_cast<int64_t>(static_cast<double>(dock->duration) * f);
}

float dock_volume_at(const DockState* dock, float x) {
  const Hud& h = dock->hud;
  float lx = (x - h.center[0]) / h.scale;
  // The track is inset by 34 units on the left and 12 on the right. With volumeX 104 and half
  // width 60 it runs from 78 to 152, so 115 gives 0.5.
  float from = h.volumeX - h.volumeHalfWidth + 34.0f;
  float to = h.volumeX + h.volumeHalfWidth - 12.0f;
  // With no slider the inset ends cross over; this catches it before the division.
  if (!(to > from)) return lx >= to ? 1.0f : 0.0f;
  return std::clamp((lx - from) / (to - from), 0.0f, 1.0f);
}

GestureEvent dock_seek_to(DockState* dock, int64_t time) {
  if (dock->duration <= 0) return no_gesture();
  dock->shown_time = time < 0 ? 0 : (time > dock->duration ? dock->duration : time);
  // Holds shown_time at the target until dock_animate sees the position arrive or gives up
  // waiting.
  dock->seeking = 1;
  dock->seek_wait = 0.0f;
  return GestureEvent{kGestureSeekExact, dock->shown_time, 0.0f};
}

void dock_deny(DockState* dock) {
  dock->shown_time = dock->position;
  dock->scrubbing = 0;
  dock->seeking = 0;
  // dock_animate lets this fade with a time constant of 0.18 s.
  dock->hud.denied = 1.0f;
}

void dock_reveal(DockState* dock, int64_t time) {
  // The stamp moves forward only, because dock_pointer_event drops events older than it. A time
  // ahead of the clock would therefore block input until the clock caught up.
  if (time < 0 || (dock->has_activity && time < dock->last_activity)) return;
  dock->last_activity = time;
  dock->has_activity = 1;
}

void dock_set_loop_state(DockState* dock, uint32_t packed_marks, int64_t time) {
  // Repeating the same marks must not count as activity, or regular calls would keep the dock on
  // screen.
  if (dock->hud.loopMarks == packed_marks) return;
  dock->hud.loopMarks = packed_marks;
  dock_reveal(dock, time);
}

void dock_set_volume(DockState* dock, float volume, bool muted, int64_t time) {
  // clamp would let NaN through, so it is turned into 0 first.
  float v = std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 1.0f);
  uint8_t m = muted ? 1 : 0;
  if (!dock->volume_known) {
    dock->hud.volume = v;
    dock->volume_target = v;
    dock->hud.muted = m;
    dock->muted_target = m;
    dock->volume_known = 1;
    return;
  }
  // The player reporting back a volume the dock itself asked for ends here, without restarting the
  // 1.5 s hold.
  if (v == dock->volume_target && m == dock->muted_target) return;
  dock->volume_target = v;
  dock->muted_target = m;
  dock->volume_change_time = time;
  dock->volume_recent = 1;
}

GestureEvent dock_pointer_event(DockState* dock, const DockEvent& e, bool paused) {
  // A rejected event leaves the state untouched, including the activity stamp.
  if (!std::isfinite(e.x) || !std::isfinite(e.y) || e.time < 0) return no_gesture();
  if (dock->has_activity && e.time < dock->last_activity) return no_gesture();
  // A press on a dock less than half visible starts nothing, but the stamp below is still renewed,
  // so the press brings the dock up.
  bool open = dock->pinned || dock->hud.visibility >= 0.5f;
  // The scrub velocity divides by the time since the previous event, which
  // the activity stamp below overwrites.
  int64_t previous_event = dock->has_activity ? dock->last_activity : e.time;
  dock->last_activity = e.time;
  dock->has_activity = 1;
  uint8_t part = dock_hit_test(dock, e.x, e.y);
  Hud& h = dock->hud;
  switch (e.kind) {
    case kDockMove: {
      dock->hovered = part;
      h.pointer[0] = (e.x - h.center[0]) / h.scale;
      h.pointer[1] = (e.y - h.center[1]) / h.scale;
      // A volume drag goes on wherever the pointer is, as does a scrub; the part under it matters
      // at the press.
      if (dock->volume_dragging) return volume_gesture(dock, e.x, e.time);
      if (dock->scrubbing) {
        int64_t t = dock_scrub_time(dock, e.x);
        int64_t before = dock->shown_time;
        if (dock->duration > 0) {
          float fraction = static_cast<float>(static_cast<double>(t - before) / static_cast<double>(dock->duration));
          // The floor of 1 ms keeps two events with the same stamp from dividing by zero. Moving
          // 0.05 of the duration in 10 ms gives 5 per second, clamped to 4.
          float dt = std::fmax(seconds_between(e.time, previous_event), 0.001f);
          h.scrubVelocity = std::clamp(fraction / dt, -4.0f, 4.0f);
        }
        dock->shown_time = t;
        if (t != before) return GestureEvent{kGestureSeekFast, t, 0.0f};
      }
      return no_gesture();
    }
    case kDockPress:
      if (!open) return no_gesture();
      h.focus = 0.0f;
      dock->hovered = part;
      if (part == kDockPartCore) {
        dock->core_pressed = 1;
      } else if (part == kDockPartTimeline) {
        dock->scrubbing = 1;
        // The scrub takes over shown_time from a pending seek. No gesture goes out yet: moves send
        // fast seeks and the release sends the exact one.
        dock->seeking = 0;
        dock->shown_time = dock_scrub_time(dock, e.x);
      } else if (part == kDockPartVolume) {
        dock->volume_dragging = 1;
        return volume_gesture(dock, e.x, e.time);
      }
      return no_gesture();
    case kDockRelease: {
      GestureEvent g = no_gesture();
      if (dock->volume_dragging) {
        dock->volume_dragging = 0;
        dock->volume_change_time = e.time;
      }
      if (dock->scrubbing) {
        dock->scrubbing = 0;
        g = dock_seek_to(dock, dock_scrub_time(dock, e.x));
      }
      if (dock->core_pressed) {
        dock->core_pressed = 0;
        // Sliding off the core before letting go cancels the toggle.
        if (part == kDockPartCore && g.code == kGestureNone) g = toggle_gesture(paused);
      }
      return g;
    }
    case kDockLeave:
      // Drags and presses stay active, so leaving the window doesn't end a scrub.
      dock->hovered = kDockPartNone;
      return no_gesture();
    case kDockActivateCore:
      return toggle_gesture(paused);
    case kDockCancel:
      dock->volume_dragging = 0;
      dock->core_pressed = 0;
      dock->seeking = 0;
      dock->scrubbing = 0;
      dock->hovered = kDockPartNone;
      h.focus = 0.0f;
      dock->shown_time = dock->position;
      return no_gesture();
    case kDockMoveFocus:
      // Cycles 1, 2, 1 and so on; without a duration the timeline (2) is skipped and focus stays
      // at 1.
      h.focus = (h.focus == 1.0f && dock->duration > 0) ? 2.0f : 1.0f;
      return no_gesture();
    case kDockActivateFocused:
      if (h.focus == 2.0f) return dock_seek_to(dock, dock->seeking ? dock->shown_time : dock->position);
      return toggle_gesture(paused);
    case kDockStepBack: {
      h.focus = 2.0f;
      // Steps start from a pending target, so quick presses add up: from 20 s, two steps back
      // reach 10 s even if the player hasn't moved yet.
      int64_t base = dock->seeking ? dock->shown_time : dock->position;
      return dock_seek_to(dock, base < 5 * kSecond ? 0 : base - 5 * kSecond);
    }
    case kDockStepForward: {
      h.focus = 2.0f;
      int64_t base = dock->seeking ? dock->shown_time : dock->position;
      return dock_seek_to(dock, dock->duration - base < 5 * kSecond ? dock->duration : base + 5 * kSecond);
    }
    case kDockGoStart:
    case kDockGoEnd:
      h.focus = 2.0f;
      return seek_edge(dock, e.kind == kDockGoEnd);
    case kDockWheel: {
      float n = std::round(e.y);
      if (!dock->volume_known || n == 0.0f) return no_gesture();
      // Snaps to twentieths before adding the notches: 0.52 is 10.4 steps, rounds to 10, and one
      // notch up gives 11 / 20 = 0.55.
      float steps = std::clamp(std::round(dock->volume_target * 20.0f) + n, 0.0f, 20.0f);
      dock->volume_target = steps / 20.0f;
      dock->volume_change_time = e.time;
      dock->volume_recent = 1;
      return GestureEvent{kGestureVolume, 0, dock->volume_target};
    }
    default:
      return no_gesture();
  }
}

void dock_animate(DockState* dock, int64_t now, bool paused, int64_t position) {
  if (now < 0 || (dock->last_animation >= 0 && now < dock->last_animation)) return;
  Hud& h = dock->hud;
  // The cap of 0.1 s stops values from leaping after a long gap between passes.
  float dt = dock->last_animation < 0 ? 0.0f : std::clamp(seconds_between(now, dock->last_animation), 0.0f, 0.1f);
  dock->last_animation = now;
  // Wraps at 1000 s so the float keeps enough precision for small steps.
  h.clockTime = std::fmod(h.clockTime + dt, 1000.0f);

  if (position < 0) position = 0;
  if (dock->duration > 0 && position > dock->duration) position = dock->duration;
  dock->position = position;

  if (dock->seeking) {
    dock->seek_wait += dt;
    int64_t gap = dock->shown_time - position;
    if (gap < 0) gap = -gap;
    // The seek counts as done within 0.25 s of its target. The 3 s limit frees the display if the
    // position never gets there; it sums capped steps, so slow passes stretch it.
    if (gap <= kSecond / 4 || dock->seek_wait > 3.0f) dock->seeking = 0;
  }
  if (!dock->scrubbing && !dock->seeking) dock->shown_time = position;

  if (dock->duration > 0) {
    double d = static_cast<double>(dock->duration);
    h.progress = static_cast<float>(static_cast<double>(position) / d);
    // The difference is taken on integers first. progress plus scrubOffset is the shown fraction:
    // position 30 s and target 45 s of 60 s give 0.5 and 0.25.
    h.scrubOffset = static_cast<float>(static_cast<double>(dock->shown_time - position) / d);
  } else {
    h.progress = 0.0f;
    h.scrubOffset = 0.0f;
  }
  int64_t elapsed = (dock->scrubbing || dock->seeking) ? dock->shown_time : position;
  h.elapsedSeconds = static_cast<float>(elapsed / kSecond);

  bool reduced = h.reducedMotion != 0.0f;
  // The exponential makes the easing independent of the pass rate: at dt = 0.016 the fraction is
  // 0.18, and two half steps cover the same distance.
  float a = 1.0f - std::exp(-dt / 0.08f);
  h.hover = approach(h.hover, dock->hovered != kDockPartNone ? 1.0f : 0.0f, a);
  bool timeline = dock->scrubbing || dock->hovered == kDockPartTimeline || h.focus == 2.0f;
  h.timelineHover = approach(h.timelineHover, timeline ? 1.0f : 0.0f, a);
  h.pulse = approach(h.pulse, dock->core_pressed ? 1.0f : 0.0f, a);
  h.denied *= std::exp(-dt / 0.18f);
  if (!dock->scrubbing) h.scrubVelocity *= std::exp(-dt / 0.12f);

  bool volume_active = dock->volume_dragging || dock->hovered == kDockPartVolume;
  if (dock->volume_recent && now - dock->volume_change_time >= 15 * kSecond / 10) dock->volume_recent = 0;
  // Muting keeps the slider shown for as long as it lasts.
  bool slider = h.volumeHalfWidth > 0.0f && (volume_active || dock->volume_recent || dock->muted_target);
  float targets[4] = {dock->volume_target, dock->muted_target ? 1.0f : 0.0f, slider ? 1.0f : 0.0f,
                      volume_active ? 1.0f : 0.0f};
  float* values[5] = {&h.volume, &h.muted, &h.volumeVisibility, &h.volumeHover, &h.preview};
  float rates[5] = {1.0f - std::exp(-dt / 0.06f), a, 1.0f - std::exp(-dt / 0.1f), a, a};
  for (int i = 0; i < 5; ++i) {
    // The fifth value, preview, has no entry in targets and takes its target from preview_shown.
    float target = i < 4 ? targets[i] : (dock->preview_shown ? 1.0f : 0.0f);
    *values[i] = reduced ? target : approach(*values[i], target, rates[i]);
  }

  // The dock stays up for 2.5 s after the last activity.
  bool recent_activity = dock->has_activity && now - dock->last_activity < 25 * kSecond / 10;
  bool shown = paused || dock->scrubbing || dock->pinned || volume_active || dock->volume_recent ||
               dock->hovered != kDockPartNone || dock->seeking || h.focus != 0.0f || recent_activity;
  float visibility_target = shown ? 1.0f : 0.0f;
  float energy_target = paused ? 0.0f : 1.0f;
  if (reduced) {
    h.energy = energy_target;
    h.visibility = visibility_target;
    // Clearing the velocities lets the springs start from rest if reduced motion is turned off
    // later.
    dock->energy_velocity = 0.0f;
    dock->visibility_velocity = 0.0f;
    h.scrubVelocity = 0.0f;
  } else {
    overlay_spring_step(&h.energy, &dock->energy_velocity, energy_target, 24.0f, dt);
    overlay_spring_step(&h.visibility, &dock->visibility_velocity, visibility_target, 24.0f, dt);
  }
  // Leftover velocity can carry a spring past its target, so the drawn values are held to 0..1.
  h.energy = std::clamp(h.energy, 0.0f, 1.0f);
  h.visibility = std::clamp(h.visibility, 0.0f, 1.0f);
  h.freeze = 1.0f - h.energy;
}

bool timeline_mark_add(TimelineMarks* list, float fraction, uint8_t kind) {
  // Written as a negated range test so that NaN is refused too.
  if (list->count >= 32 || !(fraction >= 0.0f && fraction <= 1.0f)) return false;
  // The low 15 bits hold the position plus 1, so a stored tick is never 0, and the top bit holds
  // the kind. 0.5 gives 16384 (0x4000), or 0xC000 with a nonzero kind; 1.0 gives 0x7FFF, which
  // still fits.
  uint32_t entry = (static_cast<uint32_t>(std::lround(fraction * 32766.0f)) + 1) | (kind ? 0x8000u : 0u);
  uint32_t shift = (list->count % 2) * 16;
  // Two ticks share a word, the even one in the low half: the third goes to the low half of word
  // 1. The OR relies on the half still being zero.
  list->marks.words[list->count / 2] |= entry << shift;
  ++list->count;
  return true;
}

}  // namespace media::render
