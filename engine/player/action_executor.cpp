/*
 * Turns one action record at a time into calls on the player, its view, its loop model and its
 * sound settings, and turns their outcome into a CommandResult. player_execute_action switches on
 * the action code; paired codes share a case and differ in a flag or a direction, and cases that
 * need checks, a notice or several steps go to a helper in the unnamed namespace. The zoom, view,
 * audio zoom and saccade helpers test for a picture or sound before they change anything. Volume
 * and mute live in the session, so player_sound_settings_update has to follow each change to them
 * here.
 */
#include "engine/player/action_executor.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/player/ab_loop.h"
#include "engine/player/bookmarks.h"
#include "engine/player/player_controls.h"
#include "engine/player/player_events.h"
#include "engine/player/player_services.h"
#include "engine/player/player_seek.h"
#include "engine/player/player_session.h"
#include "engine/player/player_statistics.h"
#include "engine/player/player_status.h"
#include "engine/player/snapshot_jobs.h"
#include "engine/player/track_select.h"
#include "engine/render/status_toast.h"
#include "engine/render/view_transform.h"

namespace media::player {
namespace {

using voice::ActionCode;
using voice::CommandResult;

constexpr float kViewHold = 1.2f;
constexpr float kSoundRefusalHold = 1.5f;
constexpr float kAudioZoomHold = 2.0f;
constexpr float kLongHold = 2.5f;
// The refusal in zoom_action spells this limit out as 8×, so the number and the text have to
// change together.
constexpr float kZoomClosest = 8.0f;
// Chooses only the wording of the audio zoom notice; the zoom is handed to the sound settings
// whatever its value. At exactly 1.2 the notice still asks the user to zoom in, because the test
// is strictly greater.
constexpr float kAudioZoomSteers = 1.2f;
constexpr uint32_t kQuoteCodePoints = 28;

void notice(PlayerSession* s, const char* text, uint8_t icon, uint8_t tone, float hold) {
  player_show_status(s, text, icon, tone, hold);
}

// A volume of the record: 0..2, and 0 for a value that is not a number.
float clamped_volume(float v) {
  // NaN needs its own test: it compares false with every number, so the two range checks alone
  // would let it through to the sound settings. -0.5 gives 0, 1.4 stays 1.4 and 3 gives 2.
  if (std::isnan(v) || v < 0.0f) return 0.0f;
  return v > 2.0f ? 2.0f : v;
}

bool has_sound(const PlayerSession* s) { return s->audio_present != 0 && s->audio_track.track_id != 0; }

// Reads the engine clock at the call, so two calls within one action can give different positions.
// Take it once per action and pass the value on, as the callers here do.
int64_t position_now(const PlayerSession* s) { return player_position(s, s->readings, engine_clock_now(s)); }

CommandResult ok_or(bool done, CommandResult otherwise) { return done ? CommandResult::Ok : otherwise; }

// Tests the origin, not the action: find_line runs for FindSubtitle records, and the origin is
// what tells a step between matches from a plain search.
bool shows_count(const voice::CommandIntent& r) {
  return r.origin == ActionCode::NextMatch || r.origin == ActionCode::PreviousMatch ||
         r.origin == ActionCode::NthMatch;
}

// player_find_line does the search and the seek and leaves its findings in s->line_search, which
// is why they are judged after the call. A plain exact match ends with Ok and no notice; a concept
// match or a request that shows its number goes on to build one.
CommandResult find_line(PlayerSession* s, const voice::CommandIntent& r) {
  const core::TextView phrase{r.text, r.text == nullptr ? 0 : r.text_length};
  const bool done = player_find_line(s, phrase, r.index);
  const LineSearchResult& found = s->line_search;
  // A line that was found but whose seek was refused answers Rejected; the other failures answer
  // NotFound. Neither shows a notice here.
  if (!done) return found.found != 0 && found.seek_accepted == 0 ? CommandResult::Rejected : CommandResult::NotFound;
  const bool count = shows_count(r);
  if (!count && found.concept_match == 0) return CommandResult::Ok;
  uint32_t matches = 0;
  // Counting repeats the search, so it runs only when the number will be shown. The exact count
  // comes first and the concept count replaces it only at 0, the order player_find_line follows,
  // so that ordinal and total speak of the same kind of match.
  if (count) {
    matches = subtitles::cue_search_count(&s->cue_index, phrase);
    if (matches == 0) matches = voice::concept_search(&s->concept_index, phrase);
  }
  core::TextView line{nullptr, 0};
  // The found index is checked against the cue list before it is used; if it does not fit, the
  // notice is built with an empty line.
  if (found.cue_index < s->cues.count && s->cues.cues != nullptr) {
    line = core::TextView{s->cues.cues[found.cue_index].text, s->cues.cues[found.cue_index].text_length};
  }
  char text[kFindTextBytes];
  const uint32_t n = find_line_status_text(text, found.concept_match != 0, count, r.index, matches, line);
  player_show_status(s, core::text_view(text, n), kStatusIconSubtitles, 0, kLongHold);
  return CommandResult::Ok;
}

// LoopStart (0) and LoopEnd (1): the step result as the action's answer.
CommandResult loop_step(PlayerSession* s, uint32_t which) {
  // player_loop_step has already shown the notice and applied the loop, so only the answer is left
  // to choose. kLoopCannot falls to the default and becomes Unavailable.
  switch (player_loop_step(s, which)) {
    case kLoopASet:
    case kLoopSet:
    case kLoopCleared:
      return CommandResult::Ok;
    case kLoopTooShort:
      return CommandResult::OutOfRange;
    case kLoopStartFirst:
      return CommandResult::NoContext;
    default:
      return CommandResult::Unavailable;
  }
}

// Works on the model directly instead of through player_loop_step, so clearing is not refused on
// media that cannot seek. The model changes first because the notice and loop_apply both work from
// it. The answer is Ok even when no loop was set.
CommandResult loop_clear_action(PlayerSession* s) {
  const LoopResult result = loop_clear(&s->loop);
  loop_show_status(s, result);
  loop_apply(s);
  return CommandResult::Ok;
}

// The record carries the resulting volume, not a step, so the three volume codes differ only in
// the mute: turning down keeps a muted player muted, while up and set make it audible again.
CommandResult volume_action(PlayerSession* s, const voice::CommandIntent& r) {
  s->volume = clamped_volume(r.volume);
  if (r.action != ActionCode::VolumeDown) s->muted = 0;
  player_sound_settings_update(s);
  return CommandResult::Ok;
}

// Leaves s->volume alone, so unmuting returns to the volume the session holds, including one
// changed by VolumeDown during the mute.
CommandResult mute_action(PlayerSession* s, bool mute) {
  s->muted = mute ? 1 : 0;
  player_sound_settings_update(s);
  return CommandResult::Ok;
}

CommandResult replay_cue(PlayerSession* s) {
  // The result is an index into s->cues.cues and holds only while that list is unchanged, so it is
  // used at once. A negative value covers both no line within reach and no cue list.
  const int32_t i = replay_cue_find(s, position_now(s));
  if (i < 0) {
    notice(s, "No line to replay", kStatusIconSubtitles, 1, kLongHold);
    return CommandResult::NotFound;
  }
  return ok_or(player_seek_to(s, s->cues.cues[i].start, false), CommandResult::Rejected);
}

CommandResult bookmark_previous(PlayerSession* s) {
  const int32_t i = bookmark_list_previous(&s->bookmarks, position_now(s));
  // The list index starts at 0 while bookmark_goto counts from 1, so the first bookmark, index 0,
  // is passed as 1.
  if (i >= 0) return bookmark_goto(s, uint32_t(i) + 1);
  // Having bookmarks, but none before this position, is kept apart from having none at all: the
  // first answers NotFound, the second NoContext, each with its own notice.
  if (s->bookmarks.count > 0) {
    notice(s, "No bookmark before this", kStatusIconRefusal, 1, kLongHold);
    return CommandResult::NotFound;
  }
  // The space between the escape and the B is needed: a hex escape takes in every hex digit that
  // follows it, and B is one.
  notice(s, "No bookmarks yet \xC2\xB7 B adds one", kStatusIconRefusal, 1, kLongHold);
  return CommandResult::NoContext;
}

// A step doubles or halves the zoom about the picture's centre (0.5, 0.5): from 2, ZoomIn asks for
// 4 and ZoomOut for 1. The limits are tested on the zoom before the step. ZoomReset is handled
// ahead of them and so answers Ok even at zoom 1.
CommandResult zoom_action(PlayerSession* s, ActionCode code) {
  render::PlayerView* v = &s->view;
  if (!player_has_picture(s)) {
    notice(s, "Zoom \xC2\xB7 no picture to zoom", kStatusIconView, 0, kViewHold);
    return CommandResult::Rejected;
  }
  const float zoom = v->conversion.zoom;
  if (code == ActionCode::ZoomReset) {
    render::view_set_zoom(v, 1.0f, 0.5f, 0.5f, true);
    return CommandResult::Ok;
  }
  if (code == ActionCode::ZoomIn) {
    if (zoom >= kZoomClosest) {
      notice(s, "Zoom \xC2\xB7 8\xC3\x97 is the closest", kStatusIconView, 0, kViewHold);
      return CommandResult::OutOfRange;
    }
    render::view_zoom_at_point(v, 2.0f, 0.5f, 0.5f, true);
    return CommandResult::Ok;
  }
  if (zoom <= 1.0f) {
    notice(s, "Zoom off", kStatusIconView, 0, kViewHold);
    return CommandResult::OutOfRange;
  }
  render::view_zoom_at_point(v, 0.5f, 0.5f, 0.5f, true);
  return CommandResult::Ok;
}

// Codes 61..71: the no-picture refusal of the row's group.
const char* no_picture_text(uint8_t code) {
  if (code <= 65) return "Rotation \xC2\xB7 no picture to turn";
  if (code <= 67) return "Auto level \xC2\xB7 no picture";
  if (code <= 69) return "Stabilisation \xC2\xB7 no picture";
  return "Crop \xC2\xB7 no picture";
}

// Expects one of the eleven codes player_execute_action sends here; another code would reach the
// default and be handled as CropBarsOff. A switch that already stands as asked answers NoContext,
// with no notice and no call on the view.
CommandResult view_action(PlayerSession* s, ActionCode code) {
  render::PlayerView* v = &s->view;
  const uint8_t c = uint8_t(code);
  if (!player_has_picture(s)) {
    notice(s, no_picture_text(c), kStatusIconView, 0, kViewHold);
    return CommandResult::Rejected;
  }
  switch (code) {
    case ActionCode::RotateVideo:
    case ActionCode::RotateVideoBack:
      render::view_rotate_quarter(v, code == ActionCode::RotateVideo ? 1 : -1, true);
      return CommandResult::Ok;
    case ActionCode::LevelLeft:
    case ActionCode::LevelRight:
      render::view_set_level(v, code == ActionCode::LevelLeft ? -1.0f : 1.0f, true, true);
      return CommandResult::Ok;
    case ActionCode::LevelHorizon:
      // Only an exact 0 counts as already level; the smallest tilt left by the level steps is
      // still reset.
      if (v->conversion.orientation.level == 0.0f) return CommandResult::NoContext;
      render::view_set_level(v, 0.0f, false, true);
      return CommandResult::Ok;
    case ActionCode::AutoLevel:
    case ActionCode::AutoLevelOff: {
      const bool on = code == ActionCode::AutoLevel;
      if ((v->controls.auto_level_on != 0) == on) return CommandResult::NoContext;
      render::view_set_auto_level(v, on, true);
      return CommandResult::Ok;
    }
    case ActionCode::Stabilize:
    case ActionCode::StabilizeOff: {
      const bool on = code == ActionCode::Stabilize;
      if ((v->stabilise_requested != 0) == on) return CommandResult::NoContext;
      // Unlike the other switches in this function, this call can be refused, and the refusal
      // becomes a notice and Rejected.
      if (!render::view_set_stabilization(v, on)) {
        notice(s, "Stabilisation \xC2\xB7 not on this picture", kStatusIconRefusal, 1, kSoundRefusalHold);
        return CommandResult::Rejected;
      }
      return CommandResult::Ok;
    }
    default: {
      const bool on = code == ActionCode::CropBars;
      if ((v->controls.auto_crop_on != 0) == on) return CommandResult::NoContext;
      render::view_set_auto_crop(v, on, true);
      return CommandResult::Ok;
    }
  }
}

CommandResult audio_zoom_action(PlayerSession* s, bool on) {
  // Only switching on needs sound. Switching off goes through without it, so the flag can be
  // cleared after the sound track has gone.
  if (on && !has_sound(s)) {
    notice(s, "Audio zoom \xC2\xB7 no sound to steer", kStatusIconRefusal, 1, kSoundRefusalHold);
    return CommandResult::Rejected;
  }
  // Taken from the view once, so that the stored settings and the notice below speak of the same
  // zoom. Both values are stored when switching off as well.
  const float zoom = s->view.conversion.zoom;
  const float centre = s->view.conversion.centre_x;
  audio_settings_update(&s->audio.settings, [&](AudioSettingsValues* v) {
    v->audio_zoom = zoom;
    v->audio_zoom_centre = centre;
    v->audio_zoom_on = on ? 1 : 0;
  });
  const char* text = !on ? "Audio zoom off"
                     : zoom > kAudioZoomSteers ? "Audio zoom \xC2\xB7 the sound follows the picture's zoom"
                                               : "Audio zoom \xC2\xB7 zoom in to steer the sound";
  notice(s, text, kStatusIconSound, 0, kAudioZoomHold);
  return CommandResult::Ok;
}

CommandResult audio_saccade_action(PlayerSession* s, bool on) {
  // Off is handled before the picture and stereo checks, so the switch can be cleared after either
  // has gone.
  if (!on) {
    if (s->services.audio_saccade == 0) return CommandResult::NoContext;
    s->services.audio_saccade = 0;
    notice(s, "Audio saccade off", kStatusIconView, 0, kViewHold);
    return CommandResult::Ok;
  }
  if (!player_has_picture(s) || !player_direction_available(&s->audio)) {
    notice(s, "Audio saccade \xC2\xB7 needs stereo sound and a picture", kStatusIconRefusal, 1, kSoundRefusalHold);
    return CommandResult::Unavailable;
  }
  audio::SoundDirectionResult latest{};
  latest.count = 0;
  latest.position = 0.0f;
  latest.level_db = -144.0f;
  latest.level_difference_db = 0.0f;
  latest.delay_us = 0.0f;
  latest.correlation = 0.0f;
  latest.media_time = -1;
  const bool read = player_direction_read(&s->audio, &latest);
  // The look-at-sound service steers on estimates newer than this one.
  s->services.audio_saccade = 1;
  // An estimate made before the switch is marked as seen and does not count as a new sound. When
  // none could be read, 0 is stored.
  s->services.direction_count_seen = read ? latest.count : 0;
  notice(s, "Audio saccade \xC2\xB7 looking at sounds", kStatusIconView, 0, kViewHold);
  return CommandResult::Ok;
}

CommandResult compare_pinned(PlayerSession* s) {
  // The comparison needs a pinned frame to show, so this is tested before the mode is set. The
  // mode here is 2, while CompareOn and CompareOff pass 1 and 0 through presenter_set_comparison.
  if (s->view.pinned_valid == 0) {
    notice(s, "Comparison \xC2\xB7 pin a frame first (Ctrl+B)", kStatusIconRefusal, 1, kLongHold);
    return CommandResult::NoContext;
  }
  render::view_set_comparison(&s->view, 2, true);
  return CommandResult::Ok;
}

}  // namespace

// Volume and mute go over in one update but stay separate values, so muting does not overwrite the
// volume. Mute is handed on as exactly 0 or 1, whatever positive value the session holds.
void player_sound_settings_update(PlayerSession* s) {
  const float volume = s->volume;
  const uint32_t muted = s->muted > 0 ? 1u : 0u;
  audio_settings_update(&s->audio.settings, [&](AudioSettingsValues* v) {
    v->volume = volume;
    v->muted = muted;
  });
}

// At position 12 s a cue from 8 to 10 s fits (12 < 13) and one from 5 to 8 s does not (12 >= 11).
// A long cue still on screen loses to a short one that started later, even if the short one has
// ended. The early break depends on the list staying sorted by start.
int32_t replay_cue_find(const PlayerSession* s, int64_t position) {
  const subtitles::SubtitleCueList& list = s->cues;
  if (list.cues == nullptr) return -1;
  int32_t best = -1;
  for (uint32_t i = 0; i < list.count; ++i) {
    const subtitles::SubtitleCue& cue = list.cues[i];
    if (cue.start > position) break;  // sorted by start
    // The mask has one bit per track, and shifting a 32-bit value by 32 or more is undefined, so
    // tracks from 32 up are skipped before the shift.
    if (cue.track >= 32 || (s->shown_source_mask & (1u << cue.track)) == 0) continue;
    if (position >= cue.end + kReplayReach) continue;
    if (best < 0 || cue.start > list.cues[best].start) best = int32_t(i);
  }
  return best;
}

// Ordinal 2 of 5 matches gives "Match 3 of 5"; a concept match adds the quoted line after a colon.
// n tracks the bytes written so far, and each part is appended at that offset.
uint32_t find_line_status_text(char out[kFindTextBytes], bool concept_match, bool show_count, uint32_t ordinal,
                               uint32_t matches, core::TextView line) {
  int n = std::snprintf(out, kFindTextBytes, "%s", concept_match ? "Concept match" : "Match");
  if (show_count) {
    // Widened before the 1 is added, so the largest 32-bit ordinal does not wrap round to 0.
    n += std::snprintf(out + n, kFindTextBytes - uint32_t(n), " %llu of %u",
                       static_cast<unsigned long long>(ordinal) + 1, matches);
  }
  if (concept_match && uint32_t(n) + 3 < kFindTextBytes) {
    char quoted[kFindTextBytes];
    // Room is what is left after the text so far and the two bytes of ": ". The quote has to stay
    // below it, because the terminator is written after the quote.
    const uint32_t room = kFindTextBytes - uint32_t(n) - 2;
    const uint32_t q = render::quote_truncated(line, quoted, room, kQuoteCodePoints);
    if (q > 0) {
      std::memcpy(out + n, ": ", 2);
      std::memcpy(out + n + 2, quoted, q);
      n += 2 + int(q);
      out[n] = '\0';
    }
  }
  return uint32_t(n);
}

// session has to point to a PlayerSession and record must not be null, as both are dereferenced on
// the way.
voice::CommandResult player_intent_sink(void* session, const voice::CommandIntent* record) {
  return player_execute_action(static_cast<PlayerSession*>(session), *record);
}

// Handlers that answer a bool go through ok_or, where false becomes Rejected; those with a
// CommandResult of their own pass it on unchanged. A new code needs its own case, or the default
// rejects it without a notice.
voice::CommandResult player_execute_action(PlayerSession* s, const voice::CommandIntent& r) {
  switch (r.action) {
    case ActionCode::Play:
    case ActionCode::Pause:
      return ok_or(player_set_paused(s, r.action == ActionCode::Pause), CommandResult::Rejected);
    case ActionCode::SeekRelative:
    case ActionCode::SeekAbsolute:
      // The target is absolute for both: understanding or the control added the delta.
      return ok_or(player_seek_to(s, r.target, false), CommandResult::Rejected);
    case ActionCode::FindSubtitle:
      return find_line(s, r);
    case ActionCode::SpeedUp:
    case ActionCode::SpeedDown: {
      // Past the table's end is out of range; a step the worker could not
      // be told of (ring E full) is refused.
      const int32_t direction = r.action == ActionCode::SpeedUp ? 1 : -1;
      if (player_step_speed(s, direction)) return CommandResult::Ok;
      return player_speed_at_end(s, direction) ? CommandResult::OutOfRange : CommandResult::Rejected;
    }
    case ActionCode::SpeedSet:
      return ok_or(player_set_speed(s, r.speed), CommandResult::Rejected);
    case ActionCode::LoopStart:
    case ActionCode::LoopEnd:
      return loop_step(s, r.action == ActionCode::LoopStart ? 0 : 1);
    case ActionCode::LoopClear:
      return loop_clear_action(s);
    case ActionCode::LoopCue:
      return loop_current_line(s);
    case ActionCode::VolumeUp:
    case ActionCode::VolumeDown:
    case ActionCode::VolumeSet:
      return volume_action(s, r);
    case ActionCode::Mute:
    case ActionCode::Unmute:
      return mute_action(s, r.action == ActionCode::Mute);
    case ActionCode::SelectAudio:
    case ActionCode::SelectSubtitles:
    case ActionCode::SelectLanguage:
      return player_cycle_track(s, r);
    case ActionCode::ReplayCue:
      return replay_cue(s);
    case ActionCode::CompareOn:
    case ActionCode::CompareOff:
      render::presenter_set_comparison(&s->view, r.action == ActionCode::CompareOn ? 1 : 0, true);
      return CommandResult::Ok;
    case ActionCode::ComparePinned:
      return compare_pinned(s);
    case ActionCode::NextFile:
    case ActionCode::PreviousFile:
      return player_open_adjacent(s, r.action == ActionCode::NextFile ? 1 : -1);
    case ActionCode::ZoomIn:
    case ActionCode::ZoomOut:
    case ActionCode::ZoomReset:
      return zoom_action(s, r.action);
    case ActionCode::ShowStats:
      return player_toggle_statistics(s, true, false);
    case ActionCode::HideStats:
      return player_toggle_statistics(s, false, false);
    case ActionCode::ExplainQuality:
      return player_toggle_statistics(s, true, true);
    case ActionCode::BookmarkAdd:
      return bookmark_add(s);
    case ActionCode::BookmarkGo:
      // The index is passed as it stands, so here it counts bookmarks from 1, while the index of
      // FindSubtitle counts matches from 0.
      return bookmark_goto(s, r.index);
    case ActionCode::BookmarkNext:
      return bookmark_next(s);
    case ActionCode::BookmarkPrevious:
      return bookmark_previous(s);
    case ActionCode::PinFrame:
      return frame_pin(s);
    case ActionCode::AudioZoomOn:
    case ActionCode::AudioZoomOff:
      return audio_zoom_action(s, r.action == ActionCode::AudioZoomOn);
    case ActionCode::AudioSaccadeOn:
    case ActionCode::AudioSaccadeOff:
      return audio_saccade_action(s, r.action == ActionCode::AudioSaccadeOn);
    case ActionCode::RotateVideo:
    case ActionCode::RotateVideoBack:
    case ActionCode::LevelLeft:
    case ActionCode::LevelRight:
    case ActionCode::LevelHorizon:
    case ActionCode::AutoLevel:
    case ActionCode::AutoLevelOff:
    case ActionCode::Stabilize:
    case ActionCode::StabilizeOff:
    case ActionCode::CropBars:
    case ActionCode::CropBarsOff:
      return view_action(s, r.action);
    case ActionCode::NextChapter:
    case ActionCode::PreviousChapter:
      // chapter_step serves both lists: true steps through chapters, false through scenes, and the
      // last argument is the direction.
      return chapter_step(s, true, r.action == ActionCode::NextChapter ? 1 : -1);
    case ActionCode::NextScene:
    case ActionCode::PreviousScene:
      return chapter_step(s, false, r.action == ActionCode::NextScene ? 1 : -1);
    case ActionCode::CureDark:
    case ActionCode::CureNoise:
    case ActionCode::CureMuffled:
    case ActionCode::UndoCure:
      return player_quick_fix(s, r.action);
    case ActionCode::NightOn:
    case ActionCode::NightOff:
      return ok_or(player_set_night_mode(s, r.action == ActionCode::NightOn, true), CommandResult::Rejected);
    case ActionCode::MicroMotionOn:
    case ActionCode::MicroMotionOff:
      return ok_or(player_set_micro_motion(s, r.action == ActionCode::MicroMotionOn, true), CommandResult::Rejected);
    case ActionCode::TrackTarget:
    case ActionCode::StopTracking:
      return player_set_tracking(s, r.action == ActionCode::TrackTarget);
    case ActionCode::NextTarget:
      return target_next(s);
    case ActionCode::Snapshot:
      return player_request_snapshot(s, nullptr, nullptr);
    default:
      // 0, the follow-ups 18..22 (resolved before they get here) and every
      // code above 73.
      return CommandResult::Rejected;
  }
}

}  // namespace media::player
