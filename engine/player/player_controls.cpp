/*
 * Turns two kinds of input, numbered control operations with a double value and window gestures,
 * into actions on the player session. A control is checked first; frame steps and track choices
 * then go straight to their own functions, while the rest are packed into a command intent and
 * handed to player_execute_action. Gestures skip the intent and call the player's functions
 * directly, with volume changed in place. Both paths report whether the request was taken, as a
 * CommandResult or a bool.
 */
#include "engine/player/player_controls.h"

#include <cmath>

#include "engine/input/container_reader.h"
#include "engine/player/ab_loop.h"
#include "engine/player/action_executor.h"
#include "engine/player/bookmarks.h"
#include "engine/player/player_events.h"
#include "engine/player/player_seek.h"
#include "engine/player/player_session.h"
#include "engine/player/player_services.h"
#include "engine/player/player_statistics.h"
#include "engine/player/player_status.h"
#include "engine/player/snapshot_jobs.h"
#include "engine/player/track_select.h"
#include "engine/render/window_input.h"

namespace media::player {
namespace {

using voice::ActionCode;
using voice::CommandResult;

// Control values count in seconds, media times in 100 ns ticks: 1.5 becomes 15,000,000.
constexpr double kTicksPerSecond = 1e7;
// Beyond any media time, well inside int64_t: a target past it cannot be
// converted safely when the duration does not bound it.
constexpr double kTargetLargest = 4611686018427387904.0;  // 2^62
// Volumes and speeds far outside what the executor takes still refuse or
// clamp the same way, and convert to f32 safely.
constexpr double kFactorLargest = 1e9;

constexpr float kAdjacentHold = 2.5f;
constexpr int64_t kNone = 0;

// A NaN fails both comparisons and would come back unchanged, so callers must rule it out first.
// Infinities end up at a bound.
double clamp_double(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

// Ops 1 and 7: the target clamped in double to 0 .. duration - 1 (or to the
// largest safe target when the duration is not known), then converted.
int64_t control_target(const PlayerSession* s, double t) {
  // The last reachable tick is duration - 1: in a 60 s file (600,000,000 ticks) a request for 75 s
  // lands on 599,999,999.
  const double high = s->duration > 0 ? double(s->duration - 1) : kTargetLargest;
  return int64_t(clamp_double(t, 0.0, high));
}

}  // namespace

voice::CommandResult player_apply_control(PlayerSession* s, uint32_t op, double value) {
  // Runs before any conversion, because casting NaN or infinity to an integer is undefined. A
  // finite value can still overflow to infinity when multiplied into ticks, which the later clamps
  // absorb.
  if (!std::isfinite(value)) return CommandResult::Malformed;
  switch (op) {
    case kControlFrameStep:
      // Zero counts as a step back, since only values above 0 step forward.
      return player_step_frame(s, value > 0.0 ? 1 : -1) ? CommandResult::Ok : CommandResult::Unavailable;
    case kControlAudioTrack:
      // The range is checked before the cast because a negative double has no defined uint32_t
      // value. Fractions are dropped, so 2.7 selects track 2.
      if (value < 0.0 || value > kControlTrackIdLargest) return CommandResult::Malformed;
      return player_select_audio_track(s, uint32_t(value)) ? CommandResult::Ok : CommandResult::Unavailable;
    case kControlSubtitleTrack:
      if (value > kControlTrackIdLargest) return CommandResult::Malformed;
      // Any negative value turns subtitles off, so unlike the audio case there is no lower bound
      // to refuse.
      return player_select_subtitle_track(s, value < 0.0 ? kSubtitlesOff : uint32_t(value)) ? CommandResult::Ok
                                                                                           : CommandResult::Unavailable;
    default:
      break;
  }
  voice::CommandIntent r = voice::command_intent_fresh();
  r.result = CommandResult::Ok;
  r.volume = 0.0f;
  r.speed = 0.0f;
  // The origin byte 1 marks a record built from a control operation.
  r.origin = static_cast<ActionCode>(1);
  // Operations handled by the first switch have already returned; an unknown number passes through
  // both and is refused as Malformed here.
  switch (op) {
    case kControlSeekAbsolute:
    case kControlSeekRelative: {
      if (!input::container_can_seek(&s->reader)) return CommandResult::Unavailable;
      const double offset = value * kTicksPerSecond;
      if (op == kControlSeekAbsolute) {
        r.action = ActionCode::SeekAbsolute;
        r.target = control_target(s, offset);
      } else {
        r.action = ActionCode::SeekRelative;
        // The delta keeps the requested distance and only the target is held inside the media.
        // From 10 s, a value of -30 gives a delta of -300,000,000 and a target of 0.
        r.delta = int64_t(clamp_double(offset, -kTargetLargest, kTargetLargest));
        r.target = control_target(s, double(player_position(s, s->readings, engine_clock_now(s))) + offset);
      }
      break;
    }
    case kControlPause:
      r.action = value == 0.0 ? ActionCode::Play : ActionCode::Pause;
      break;
    case kControlVolume:
      r.action = ActionCode::VolumeSet;
      r.volume = float(clamp_double(value, -kFactorLargest, kFactorLargest));
      break;
    case kControlMute:
      r.action = value == 0.0 ? ActionCode::Unmute : ActionCode::Mute;
      break;
    case kControlSpeed:
      r.action = ActionCode::SpeedSet;
      r.speed = float(clamp_double(value, -kFactorLargest, kFactorLargest));
      break;
    default:
      return CommandResult::Malformed;
  }
  return player_execute_action(s, r);
}

// Opens nothing itself: it leaves a request in the session, 2 for previous or 1 for next, and Ok
// means only that the request was recorded. A direction of 0 counts as previous. With no file on
// that side it shows a refusal and leaves any earlier request as it was.
voice::CommandResult player_open_adjacent(PlayerSession* s, int32_t direction) {
  const bool previous = direction < 1;
  const uint32_t available = previous ? s->config.folder_index : s->config.folder_remaining;
  if (available == 0) {
    player_show_status(s, previous ? "No previous video in this folder" : "No next video in this folder",
                       kStatusIconRefusal, 1, kAdjacentHold);
    return CommandResult::NotFound;
  }
  s->adjacent_request = previous ? 2 : 1;
  return CommandResult::Ok;
}

bool player_on_gesture(void* session, const render::GestureEvent* g) {
  auto* s = static_cast<PlayerSession*>(session);
  if (s == nullptr || g == nullptr) return false;
  // An argument of 0 gives -1, the backward direction, for every gesture that uses it.
  const int32_t direction = g->argument > kNone ? 1 : -1;
  switch (g->code) {
    case render::kGesturePause:
    case render::kGestureResume:
      return player_set_paused(s, g->code == render::kGesturePause);
    case render::kGestureSeekExact:
    case render::kGestureSeekFast:
      return player_seek_to(s, g->argument, g->code == render::kGestureSeekFast);
    case render::kGestureSpeedStep:
      return player_step_speed(s, direction);
    case render::kGestureFrameStep:
      return player_step_frame(s, direction);
    case render::kGestureLoopKey:
      // Relies on the order of the loop results: those up to and including kLoopCleared count as
      // handled, later ones as refused.
      return player_loop_step(s, 2) <= kLoopCleared;
    case render::kGestureVolume: {
      const float before = s->volume;
      float v = g->value;
      // NaN needs its own test, as it would pass both range comparisons and be stored as the
      // volume.
      if (std::isnan(v) || v < 0.0f) v = 0.0f;
      if (v > 2.0f) v = 2.0f;
      s->volume = v;
      // Only a real raise unmutes, judged after limiting: 0.5 to 0.6 does, but asking for 2.5 when
      // already at 2.0 does not. Both fields are set before the sound settings update that follows
      // them.
      if (v > before) s->muted = 0;
      player_sound_settings_update(s);
      return true;
    }
    case render::kGestureChapter:
      return chapter_step(s, true, direction) == CommandResult::Ok;
    case render::kGestureAdjacentFile:
      return player_open_adjacent(s, direction) == CommandResult::Ok;
    case render::kGestureStatistics:
      // Asks for the opposite of what is on screen now, which makes the gesture a toggle.
      return player_toggle_statistics(s, !player_statistics_on_screen(s), false) == CommandResult::Ok;
    case render::kGestureBookmark:
      return (g->argument != 0 ? frame_pin(s) : bookmark_add(s)) == CommandResult::Ok;
    case render::kGestureNightMode:
      return player_gesture_night_mode(s);
    case render::kGestureTracking:
      return player_gesture_tracking(s);
    case render::kGestureNextTarget:
      return player_gesture_next_target(s);
    case render::kGestureSnapshot:
      // The gesture counts as handled once the request is made, whatever becomes of the snapshot.
      player_request_snapshot(s, nullptr, nullptr);
      return true;
    default:
      return false;
  }
}

}  // namespace media::player
