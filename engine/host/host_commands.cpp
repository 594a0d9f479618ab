/*
 * Turns queued host commands into changes of a HostSession and answers them with events. A text
 * goes through the session's applier and a control operation becomes an intent or a track
 * selection; intents from either path meet in host_execute_action. Jumps in time, whether by
 * target, chapter, cue or phrase, end in host_seek, which asks the reader first and touches the
 * session only once it agreed. Sound settings such as volume and speed are atomics, while the
 * clock origins, pause state and view are plain fields, so these functions belong on the one
 * thread that steps the session. A snapshot is only flagged by the executor and saved by the
 * callers that hold the EngineHandle.
 */
#include "engine/host/host_commands.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "engine/host/host_gpu_video.h"
#include "engine/host/host_snapshot.h"
#include "engine/host/host_step.h"
#include "engine/host/host_tracking.h"
#include "engine/host/host_view.h"
#include "engine/voice/command_fold.h"

namespace media::core {

namespace {

using voice::ActionCode;
using voice::CommandResult;

// Media times and spans here count units of 100 ns, so 10000000 is one second.
constexpr int64_t kBannerTime = 15000000;  // 1.5 s
constexpr uint32_t kDrainLimit = 8;
constexpr int64_t kChapterAhead = 5000000;   // 0.5 s: a chapter just begun is not the next one
constexpr int64_t kChapterBack = 20000000;   // 2 s: going back from just after a start goes one further
constexpr int64_t kReplaySpan = 30000000;    // 3 s after a cue's end it can still be replayed
constexpr uint32_t kAudioBannerBytes = 64;   // "Audio · " and the name, 63 bytes
// Must stay in ascending order: the search in host_execute_action takes the first larger step
// going up and the last smaller one going down.
constexpr float kSpeedSteps[] = {0.5f, 0.75f, 1.0f, 1.25f, 1.5f, 1.75f, 2.0f, 2.5f, 3.0f, 4.0f};

// Reads the media time at the host time last recorded in the session, not at a clock read here, so
// several readings within one command refer to the same instant.
int64_t now(const HostSession* s) { return host_media_time(s, s->last_host_time); }

// The seek target a control gives: not below 0, and below the duration when
// it is known. An unknown duration (below 1) limits only from below.
int64_t control_target(const HostSession* s, double seconds_from, double value) {
  // The value is in seconds and the start in 100 ns. From 600000000 (60 s) a value of -90 gives
  // -300000000, which becomes 0. With 0.0 as the first argument of max, a NaN also ends as 0.
  double t = std::max(0.0, seconds_from + value * 1e7);
  // The last reachable time is one unit before the end: with a duration of 1200000000, a request
  // for 200 s gives 1199999999.
  if (s->duration >= 1) t = std::min(t, static_cast<double>(s->duration - 1));
  return static_cast<int64_t>(t);
}

// The test is written as a negation so that NaN, which fails both comparisons, is refused as well.
CommandResult set_speed(HostSession* s, float speed) {
  if (!(speed >= 0.25f && speed <= 4.0f)) return CommandResult::OutOfRange;
  // Without sound the origin pair is moved to the present media time while the old speed is still
  // stored, so the new speed applies from here on and not to the time already played. The order
  // matters: now(s) has to be read before the store.
  if (!s->audio_present) {
    s->origin_media_time = now(s);
    s->origin_host_time = s->last_host_time;
  }
  s->speed.store(speed, std::memory_order_relaxed);
  return CommandResult::Ok;
}

// The centre is kept, so repeated zooming stays on the same spot of the picture.
CommandResult set_zoom(HostSession* s, float zoom) {
  if (s->video_track_index < 0) return CommandResult::Unavailable;
  // A zoom by hand ends the automatic crop without a word.
  s->view.auto_crop_on = 0;
  s->view.crop_applied = 0;
  host_view_set(s, zoom, s->view_center_x, s->view_center_y);
  return CommandResult::Ok;
}

bool chapters_on(const HostSession* s) {
  return (s->config.modules & MEDIA_MODULE_CHAPTERS) != 0 && input::container_chapter_count(&s->reader) != 0;
}

// NextChapter: the first start later than now + 0.5 s. PreviousChapter: the
// last start earlier than now - 2 s, else the beginning.
CommandResult chapter_step(HostSession* s, bool next) {
  // At 12 s with chapters at 0, 10, 12.3 and 30 s, next needs a start above 12.5 s and takes 30 s;
  // previous needs one below 10 s, so the chapter at exactly 10 s is passed over and 0 is taken.
  // The scan keeps the smallest or largest fitting start, so the chapters need not be in order of
  // time.
  if (!chapters_on(s)) return CommandResult::OutOfRange;
  const int64_t position = std::max<int64_t>(now(s), 0);
  bool found = false;
  int64_t target = 0;
  const uint32_t count = input::container_chapter_count(&s->reader);
  for (uint32_t i = 0; i < count; ++i) {
    int64_t time = 0;
    const char* title = nullptr;
    if (!input::container_chapter(&s->reader, i, &time, &title)) continue;
    if (next && time > position + kChapterAhead && (!found || time < target)) {
      target = time;
      found = true;
    } else if (!next && time < position - kChapterBack && (!found || time > target)) {
      target = time;
      found = true;
    }
  }
  // Only next can run out of chapters; previous falls back to the start of the file.
  if (!found && next) return CommandResult::OutOfRange;
  return host_seek(s, found ? target : 0) ? CommandResult::Ok : CommandResult::Rejected;
}

const subtitles::SubtitleCueList& active_cues(const HostSession* s) {
  return s->subtitles.slots[s->subtitles.current_slot];
}

CommandResult find_subtitle(HostSession* s, const voice::CommandIntent* a) {
  if (active_cues(s).count == 0) return CommandResult::NotFound;
  // The index must come from the same slot as the cue list tested above, since each slot has its
  // own.
  const subtitles::CueSearchIndex* index = &s->subtitles.indexes[s->subtitles.current_slot];
  const TextView phrase{a->text, a->text == nullptr ? 0 : a->text_length};
  uint32_t ordinal = a->index;
  // The last match has no fixed ordinal, so the matches are counted first: 4 matches give ordinal
  // 3. The test for 0 has to come before the subtraction, which would otherwise wrap to
  // 4294967295.
  if (ordinal == voice::kMatchIndexLast) {
    const uint32_t count = subtitles::cue_search_count(index, phrase);
    if (count == 0) return CommandResult::NotFound;
    ordinal = count - 1;
  }
  subtitles::CueMatch match;
  if (!subtitles::cue_search_nth(index, phrase, ordinal, &match)) return CommandResult::NotFound;
  return host_seek(s, match.start) ? CommandResult::Ok : CommandResult::Rejected;
}

// The latest cue of the shown tracks that started by now, while now is
// within 3 s of its end.
CommandResult replay_cue(HostSession* s) {
  const subtitles::SubtitleCueList& list = active_cues(s);
  if (list.count == 0 || list.cues == nullptr) return CommandResult::NotFound;
  const int64_t position = std::max<int64_t>(now(s), 0);
  const uint32_t mask = list.track_mask.load(std::memory_order_relaxed);
  // Runs from the last cue to the first; the decrement inside the condition lets the unsigned
  // index reach 0 and stop. Cues of tracks missing from the mask are passed over.
  for (uint32_t i = list.count; i-- > 0;) {
    const subtitles::SubtitleCue& cue = list.cues[i];
    if (cue.start > position || (mask & (1u << cue.track)) == 0) continue;
    // The first cue that fits decides alone, and earlier ones are not tried after it. A cue from
    // 10 s to 12 s is replayed at 14.9 s, but at 15 s (120000000 + 30000000) the answer is
    // NotFound.
    if (position >= cue.end + kReplaySpan) return CommandResult::NotFound;
    return host_seek(s, cue.start) ? CommandResult::Ok : CommandResult::Rejected;
  }
  return CommandResult::NotFound;
}

CommandResult select_audio(HostSession* s, const voice::CommandIntent* a) {
  // Next wraps around: with 3 entries and entry 2 playing, (2 + 1) % 3 gives entry 0. With a
  // single entry it would select itself, so fewer than two answer NotFound. This path shows no
  // banner.
  if (a->track_mode == voice::kTrackModeNext) {
    if (s->audio_entry_count < 2) return CommandResult::NotFound;
    return host_select_audio_track(s, (s->audio_chosen + 1) % s->audio_entry_count) ? CommandResult::Ok
                                                                                     : CommandResult::Rejected;
  }
  for (uint32_t i = 0; i < s->audio_entry_count; ++i) {
    // An intent without a language matches no entry and falls through to NotFound. Otherwise the
    // first entry with the same three bytes is taken, and if it is already playing the switch is a
    // plain success and the banner still appears.
    if (a->language[0] == '\0' || std::memcmp(s->audio_entries[i].language, a->language, 3) != 0) continue;
    if (!host_select_audio_track(s, i)) return CommandResult::Rejected;
    const char* name = voice::language_name_english(text_view(a->language, 3));
    char text[kAudioBannerBytes];
    // snprintf cuts a long name at a byte, which may fall inside a multi-byte character; the
    // truncation after it deals with such a broken tail before the text goes to the host. A
    // language without an English name is shown by the entry's own code.
    std::snprintf(text, sizeof text, "Audio · %s", name != nullptr ? name : s->audio_entries[i].language);
    text_truncate_utf8(text, sizeof text);
    host_set_status_text(s, text, kBannerTime);
    return CommandResult::Ok;
  }
  return CommandResult::NotFound;
}

// "English subtitles": the embedded track in that language, shown alone.
// Toggling stood in for it, so a language the file has no track in
// answered Ok (and could turn the subtitles off).
CommandResult select_subtitles_in(HostSession* s, const char* language) {
  const uint32_t count = input::container_track_count(&s->reader);
  for (uint32_t i = 0; i < count; ++i) {
    const input::TrackInfo* t = input::container_track(&s->reader, i);
    if (t == nullptr || t->kind != input::kTrackText) continue;
    // At most three bytes are read, so a code that fills the field without a terminator is not
    // overrun.
    uint64_t length = 0;
    while (length < 3 && t->language[length] != '\0') ++length;
    // Only the track's code is normalised here; the wanted one is compared as it comes, so the
    // caller must pass it in normalised form.
    const voice::LanguageCode code = voice::language_code_normalise(text_view(t->language, length));
    if (std::memcmp(code.code, language, 3) != 0) continue;
    // A track that cannot be selected does not end the search: a later track in the same language
    // may still be taken.
    if (subtitles::host_subtitle_select(&s->subtitles, t->track_id)) return CommandResult::Ok;
  }
  return CommandResult::NotFound;
}

CommandResult select_subtitles(HostSession* s, const voice::CommandIntent* a) {
  if (active_cues(s).count == 0) return CommandResult::NotFound;
  const uint8_t mode = a->track_mode;
  if (mode == voice::kTrackModeLanguage && a->language[0] != '\0') return select_subtitles_in(s, a->language);
  // A reference, so the assignment below changes the session. Off and On set the flag outright;
  // any other mode toggles it, including a language request that names no language.
  uint8_t& on = s->subtitles.subtitles_on;
  on = mode == voice::kTrackModeOff ? 0 : mode == voice::kTrackModeOn ? 1 : (on ? 0 : 1);
  subtitles::host_subtitle_current_track(&s->subtitles);
  return CommandResult::Ok;
}

// One turn back is passed as 3, which keeps the unsigned sum from going below zero: from 0 it
// gives 3, from 1 it gives 4 % 4 = 0. The banner names the quarter of the orientation that
// host_view_orientation answers, not the stored quarter_turns.
CommandResult rotate(HostSession* s, uint32_t turns) {
  if (s->video_track_index < 0) return CommandResult::Unavailable;
  s->view.quarter_turns = (s->view.quarter_turns + turns) % 4;
  static const char* const kTexts[4] = {"Rotation · upright", "Rotation · 90°", "Rotation · 180°",
                                        "Rotation · 270°"};
  const render::ViewOrientation o = host_view_orientation(s);
  host_set_status_text(s, kTexts[render::orientation_quarter(&o) % 4], kBannerTime);
  return CommandResult::Ok;
}

CommandResult level(HostSession* s, ActionCode code) {
  if (code == ActionCode::LevelHorizon) {
    if (s->video_track_index < 0) return CommandResult::Unavailable;
    // Nothing to straighten: the angle is already 0 and automatic levelling is off.
    if (s->view.level_angle == 0.0f && !s->view.auto_level_on) return CommandResult::NoContext;
    return host_set_orientation(s, s->view.quarter_turns, 0.0f);
  }
  const float step = code == ActionCode::LevelLeft ? -1.0f : 1.0f;
  // Each command moves the angle by 1 and stops at 15 to either side, so 14.5 goes to 15 and stays
  // there.
  return host_set_orientation(s, s->view.quarter_turns, std::clamp(s->view.level_angle + step, -15.0f, 15.0f));
}

// Gives back what a slot holds of the GPU decoder, then empties it. Output and reference are
// separate holds, each released only when its flag is set; clearing the flags keeps a second call
// from releasing the same picture twice.
void release_slot(HostSession* s, HostFrameSlot* slot) {
  if (s->gpu_decoding_active) {
    if (slot->gpu_output_held) s->config.host_gpu->release_output(slot->gpu_picture);
    if (slot->gpu_reference_held) s->config.host_gpu->release_reference(slot->gpu_picture);
  }
  slot->waiting = 0;
  slot->reference = 0;
  slot->gpu_output_held = 0;
  slot->gpu_reference_held = 0;
}

}  // namespace

// Built from the session as it stands. An unknown duration is given as 0, and then the position is
// limited only from below; otherwise it lies between 0 and the duration.
void host_command_context(HostSession* s, voice::CommandContext* c) {
  voice::command_context_init(c);
  c->duration = s->duration > 0 ? s->duration : 0;
  const int64_t position = std::max<int64_t>(now(s), 0);
  c->position = s->duration > 0 ? std::min(position, s->duration) : position;
  c->volume = s->volume.load(std::memory_order_relaxed);
  c->muted = s->muted.load(std::memory_order_relaxed);
  c->paused = s->paused;
  c->seekable = !s->sensor_mode && input::container_can_seek(&s->reader) ? 1 : 0;
  const subtitles::SubtitleCueList& cues = s->subtitles.slots[s->subtitles.current_slot];
  c->has_subtitles = cues.count != 0 ? 1 : 0;
  c->audio_tracks = s->audio_entry_count;
  // The usable subtitle tracks, as the landed context counts them.
  uint32_t usable = 0;
  for (uint32_t i = 0; i < s->track_list_count; ++i) {
    if (s->track_list[i].kind == 3 && s->track_list[i].usable) ++usable;
  }
  c->subtitle_tracks = usable;
  c->chapters = (s->config.modules & MEDIA_MODULE_CHAPTERS) != 0 ? input::container_chapter_count(&s->reader) : 0;
  const voice::CommandMemory& m = s->command_memory;
  // The remembered search is counted again on the slot current now, so the count fits the cues a
  // repeated search would run on. Without remembered text or cues the field keeps its initial
  // value.
  if (m.search_length != 0 && cues.count != 0) {
    c->search_matches = subtitles::cue_search_count(&s->subtitles.indexes[s->subtitles.current_slot],
                                                    TextView{m.search_text, m.search_length});
  }
  // A fix can be undone only while it is the last thing complained of; a
  // seek since then makes the jump what "undo" takes back.
  c->cure_undoable = m.complaint;
}

bool host_select_audio_track(HostSession* s, uint32_t index) {
  if (index == s->audio_chosen) return true;
  if (index >= s->audio_entry_count) return false;
  // The new track starts where the sound stands now; what the old one left
  // queued plays out, and the audio step drops the new one's sound before it.
  const int64_t at = std::max<int64_t>(now(s), 0);
  // Both entries are needed at once because the reader swaps one track for the other. Everything
  // below this switch runs only after it succeeded, which is what leaves the session untouched on
  // a refusal.
  HostAudioEntry& from = s->audio_entries[s->audio_chosen];
  HostAudioEntry& to = s->audio_entries[index];
  if (!input::container_switch_track(&s->reader, from.track_index, to.track_index, at, 0)) return false;
  s->audio_chosen = index;
  s->audio_start_time = at;
  s->queued_audio_end = 0;
  s->audio_discontinuity = 1;
  s->chosen_audio_track_id = to.track_id;
  if (to.converter != nullptr) audio::resampler_reset(to.converter, 0.0);
  // A sample taken from the reader before the switch may still be waiting. Unless it is the video
  // track's, it is given back so that sound of the old track is not fed on; the lease must be
  // returned before the flag forgets it.
  if (s->sample_held && !(s->video_track_index >= 0 && s->held_sample.track_id == s->video_track_id)) {
    input::container_release_lease(&s->reader, &s->held_sample);
    s->sample_held = 0;
  }
  return true;
}

// Works on a copy: the present sound settings are gathered, the fix or its undo changes the copy,
// and the copy is stored back. An early return therefore leaves every setting as it was.
voice::CommandResult host_quick_fix(HostSession* s, ActionCode code, uint8_t undo) {
  // The host keeps no picture settings: its part of the record is fixed
  // (brightness and saturation NaN, the rest 0), so a picture fix changes
  // nothing that is carried back.
  player::FixSettings f;
  const uint32_t fixed[6] = {0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0, 0, 0};
  std::memcpy(&f.brightness, fixed, sizeof fixed);
  // The copy above writes six words, 24 bytes, in one go starting at brightness. The assertion
  // stops the build if micro_motion, the last of them, moves from offset 20.
  static_assert(offsetof(player::FixSettings, micro_motion) == 20);
  for (uint32_t b = 0; b < 10; ++b) f.band_gain_db[b] = s->eq_gain_db[b].load(std::memory_order_relaxed);
  // Some fields carry a session setting of another name: night_level stands for dialogue_level and
  // dialogue_eq for loudness_normalise. The stores further down must use the same pairs, or a fix
  // would write one setting into another.
  f.night_level = s->dialogue_level.load(std::memory_order_relaxed);
  f.hum_notches = s->hum_notches.load(std::memory_order_relaxed);
  f.dialogue_eq = s->loudness_normalise.load(std::memory_order_relaxed);
  f.loudness_compensation = s->loudness_compensation.load(std::memory_order_relaxed);
  f.audio_zoom = s->audio_zoom_on.load(std::memory_order_relaxed);
  if (undo) {
    if (!player::quick_fix_undo(&s->quick_fix, &f)) return CommandResult::NoContext;
  } else if (!player::quick_fix_apply(&s->quick_fix, static_cast<uint8_t>(code), &f)) {
    return CommandResult::Rejected;
  }
  for (uint32_t b = 0; b < 10; ++b) s->eq_gain_db[b].store(f.band_gain_db[b], std::memory_order_relaxed);
  s->dialogue_level.store(f.night_level, std::memory_order_relaxed);
  s->hum_notches.store(f.hum_notches != 0 ? 1 : 0, std::memory_order_relaxed);
  s->loudness_normalise.store(f.dialogue_eq != 0 ? 1 : 0, std::memory_order_relaxed);
  s->loudness_compensation.store(f.loudness_compensation != 0 ? 1 : 0, std::memory_order_relaxed);
  s->audio_zoom_on.store(f.audio_zoom != 0 ? 1 : 0, std::memory_order_relaxed);
  host_set_status_text(s, undo ? "Settings put back" : player::quick_fix_status_text(static_cast<uint8_t>(code)),
                       kBannerTime);
  return CommandResult::Ok;
}

// The context is taken anew for each text, so a command that follows another in the same drain
// sees what the first one changed.
voice::CommandIntent host_submit_text_command(HostSession* s, const char* text, uint64_t length) {
  voice::CommandContext context;
  host_command_context(s, &context);
  return voice::command_parse_and_apply(&s->command_applier, text_view(text, length), context);
}

// The cast is unchecked: the argument must be the HostSession itself, not the EngineHandle that
// contains it.
voice::CommandResult host_intent_sink(void* argument, const voice::CommandIntent* intent) {
  return host_execute_action(static_cast<HostSession*>(argument), intent);
}

bool host_seek(HostSession* s, int64_t target) {
  if (s->sensor_mode || !input::container_can_seek(&s->reader)) return false;
  target = std::max<int64_t>(0, s->duration >= 1 ? std::min(target, s->duration - 1) : target);
  // Read before the clock origins are overwritten below; it becomes the position an undo returns
  // to.
  const int64_t before = now(s);
  // The new epoch is only stored once the reader has accepted it, so a refused seek does not use
  // up a number.
  const uint32_t epoch = s->seek_generation + 1;
  if (!input::container_seek_epoch(&s->reader, target, epoch, 0)) return false;
  s->seek_generation = epoch;
  s->state = kHostSeeking;
  if (s->sample_held) {
    input::container_release_lease(&s->reader, &s->held_sample);
    s->sample_held = 0;
  }
  if (s->video_track_index >= 0) {
    // The decoder's picture buffer is emptied, but the list of removed pictures is not needed: all
    // slots are released just below.
    uint64_t removed[video::kH264DpbSize];
    uint32_t count = 0;
    if (s->video_track.codec == input::kCodecH264) {
      video::h264_flush(&s->h264, removed, video::kH264DpbSize, &count);
    } else {
      video::hevc_flush(&s->hevc, removed, video::kH264DpbSize, &count);
    }
  }
  // The slots give back their GPU pictures before the decoder is reset to the new epoch, while
  // those holds still belong to it.
  for (HostFrameSlot& slot : s->slots) release_slot(s, &slot);
  if (s->gpu_decoding_active) s->config.host_gpu->reset(epoch);
  s->origin_host_time = s->last_host_time;
  // The paused position moves along with the origin, so a seek during a pause stays in force when
  // Play later resumes from paused_position.
  s->position = s->paused_position = s->origin_media_time = target;
  s->queued_picture_end = 0;
  // Only pictures end the hold; a file without them follows its sound at once.
  s->hold_until_picture = s->video_track_index >= 0 ? 1 : 0;
  s->input_ended = 0;
  s->audio_discontinuity = 1;
  s->video_discontinuity = 1;
  if (s->audio_present) {
    s->audio_start_time = target;
    s->queued_audio_end = 0;
    HostAudioEntry& e = s->audio_entries[s->audio_chosen];
    if (e.converter != nullptr) audio::resampler_reset(e.converter, 0.0);
    // Stored before the epoch: a thread that reads the new epoch with acquire order is then sure
    // to see the new base time as well.
    s->audio_base_time.store(target, std::memory_order_release);
    // Release: the pump flushes and the audio step resumes on the new epoch.
    s->requested_epoch.store(epoch, std::memory_order_release);
  }
  s->luma_grid_previous = 0;
  // The telemetry of the last picture belongs to the old position: until a
  // picture of the new epoch is analysed a query answers its defaults (and
  // 8, nothing analysed), not the picture before the seek.
  s->flow.result = perception::flow_result_template;
  s->picture_state.crop_pictures = 0;
  // What is compared from one picture to the next starts over, so that the jump itself is not
  // measured as a change within the film.
  player::scene_cut_detector_construct(&s->scene_cut);
  s->tracking.previous_mean = -1.0f;
  if (host_tracking_on(s)) {
    host_tracking_stop(s);
    host_set_status_text(s, "Tracking off · the picture changed", kBannerTime);
  }
  // One position is remembered, and each successful seek replaces it. Chapter steps, phrase
  // searches and replays pass through here too, so they can be taken back in the same way.
  s->command_memory.undo_position = before;
  s->command_memory.undo_valid = 1;
  s->command_memory.complaint = 0;
  return true;
}

voice::CommandResult host_execute_action(HostSession* s, const voice::CommandIntent* a) {
  switch (a->action) {
    case ActionCode::Play:
      // The guard matters: a Play while already running would otherwise throw the clock back to an
      // old paused position. On resuming, the origin pair is set anew so that the time spent
      // paused is not counted as played.
      if (s->paused) {
        s->position = s->origin_media_time = s->paused_position;
        s->origin_host_time = s->last_host_time;
        s->paused = 0;
      }
      return CommandResult::Ok;
    case ActionCode::Pause:
      if (!s->paused) {
        // The time is read while the session still counts as running, and only then is the pause
        // flag set.
        s->paused_position = now(s);
        s->paused = 1;
      }
      return CommandResult::Ok;
    // The intent carries the final volume, not a step. Raising or setting it also unmutes;
    // lowering it leaves the mute as it is.
    case ActionCode::VolumeUp:
    case ActionCode::VolumeSet:
      s->volume.store(a->volume, std::memory_order_relaxed);
      s->muted.store(0, std::memory_order_relaxed);
      return CommandResult::Ok;
    case ActionCode::VolumeDown:
      s->volume.store(a->volume, std::memory_order_relaxed);
      return CommandResult::Ok;
    case ActionCode::Mute:
    case ActionCode::Unmute:
      s->muted.store(a->action == ActionCode::Mute ? 1 : 0, std::memory_order_relaxed);
      return CommandResult::Ok;
    case ActionCode::SeekRelative:
    case ActionCode::SeekAbsolute:
      // Relative seeks arrive with their target already worked out; the delta in the intent is not
      // used here.
      return host_seek(s, a->target) ? CommandResult::Ok : CommandResult::Rejected;
    case ActionCode::SpeedUp:
    case ActionCode::SpeedDown: {
      // From 1.1 up gives 1.25 and down gives 1.0. The margin of 0.001 keeps a speed that is a
      // step up to rounding from choosing that same step again. Up from 4.0 or down from 0.5 finds
      // nothing, chosen stays -1 and the answer is OutOfRange.
      const float speed = s->speed.load(std::memory_order_relaxed);
      float chosen = -1.0f;
      for (float step : kSpeedSteps) {
        if (a->action == ActionCode::SpeedUp && step > speed + 0.001f) {
          chosen = step;
          break;
        }
        if (a->action == ActionCode::SpeedDown && step < speed - 0.001f) chosen = step;
      }
      return chosen < 0 ? CommandResult::OutOfRange : set_speed(s, chosen);
    }
    case ActionCode::SpeedSet:
      return set_speed(s, a->speed);
    case ActionCode::ZoomIn:
      return set_zoom(s, s->view_zoom * 2.0f);
    case ActionCode::ZoomOut:
      return set_zoom(s, s->view_zoom * 0.5f);
    case ActionCode::ZoomReset:
      return set_zoom(s, 1.0f);
    case ActionCode::NightOn:
    case ActionCode::NightOff:
      if (!s->audio_present) return CommandResult::Unavailable;
      s->night_mode.store(a->action == ActionCode::NightOn ? 1 : 0, std::memory_order_relaxed);
      return CommandResult::Ok;
    case ActionCode::FindSubtitle:
      return find_subtitle(s, a);
    case ActionCode::SelectAudio:
    case ActionCode::SelectLanguage:
      return select_audio(s, a);
    case ActionCode::SelectSubtitles:
      return select_subtitles(s, a);
    case ActionCode::NextChapter:
    case ActionCode::PreviousChapter:
      return chapter_step(s, a->action == ActionCode::NextChapter);
    case ActionCode::ReplayCue:
      return replay_cue(s);
    case ActionCode::AudioZoomOn:
    case ActionCode::AudioZoomOff:
      if (!s->audio_present) return CommandResult::Unavailable;
      host_view_follow_audio(s);
      s->audio_zoom_on.store(a->action == ActionCode::AudioZoomOn ? 1 : 0, std::memory_order_relaxed);
      return CommandResult::Ok;
    case ActionCode::CureNoise:
    case ActionCode::CureMuffled:
      if (!s->audio_present) return CommandResult::Unavailable;
      return host_quick_fix(s, a->action, 0);
    case ActionCode::UndoCure:
      // Needs no test for sound: with nothing saved the undo answers NoContext by itself.
      return host_quick_fix(s, a->action, 1);
    case ActionCode::TrackTarget:
    case ActionCode::StopTracking:
      return host_track_target(s, a->action == ActionCode::TrackTarget ? 1 : 0);
    case ActionCode::AudioSaccadeOn:
    case ActionCode::AudioSaccadeOff:
      return host_set_audio_saccade(s, a->action == ActionCode::AudioSaccadeOn ? 1 : 0);
    case ActionCode::RotateVideo:
      return rotate(s, 1);
    case ActionCode::RotateVideoBack:
      return rotate(s, 3);
    case ActionCode::LevelLeft:
    case ActionCode::LevelRight:
    case ActionCode::LevelHorizon:
      return level(s, a->action);
    case ActionCode::AutoLevel:
    case ActionCode::AutoLevelOff:
      return host_set_auto_level(s, a->action == ActionCode::AutoLevel ? 1 : 0);
    case ActionCode::Stabilize:
    case ActionCode::StabilizeOff:
      return host_set_stabilization(s, a->action == ActionCode::Stabilize ? 1 : 0);
    case ActionCode::CropBars:
    case ActionCode::CropBarsOff:
      return host_set_auto_crop(s, a->action == ActionCode::CropBars ? 1 : 0);
    case ActionCode::NextTarget:
      return host_next_target(s, 0);
    case ActionCode::Snapshot:
      if (s->video_track_index < 0) return CommandResult::Unavailable;
      // Saving needs the engine handle, which the executor does not have, so it only leaves a
      // request for host_drain_commands or host_engine_step.
      s->snapshot_requested = 1;
      host_set_status_text(s, "Snapshot", kBannerTime);
      return CommandResult::Ok;
    default:
      // Not carried out in host mode.
      return CommandResult::Unavailable;
  }
}

voice::CommandResult host_apply_control(HostSession* s, uint32_t op, double value) {
  const bool seekable = !s->sensor_mode && input::container_can_seek(&s->reader);
  // Tested here so that a file that cannot seek answers Unavailable; left to the executor it would
  // come back as Rejected, the same as a refused seek.
  if ((op == MEDIA_CONTROL_SEEK || op == MEDIA_CONTROL_SEEK_RELATIVE) && !seekable) return CommandResult::Unavailable;
  voice::CommandIntent a = voice::command_intent_fresh();
  a.origin = ActionCode::None;
  switch (op) {
    case MEDIA_CONTROL_SEEK:
      a.action = ActionCode::SeekAbsolute;
      a.target = control_target(s, 0.0, value);
      break;
    case MEDIA_CONTROL_PAUSE:
      a.action = value == 0.0 ? ActionCode::Play : ActionCode::Pause;
      break;
    case MEDIA_CONTROL_VOLUME:
      a.action = ActionCode::VolumeSet;
      a.volume = static_cast<float>(value);
      break;
    case MEDIA_CONTROL_MUTE:
      a.action = value == 0.0 ? ActionCode::Unmute : ActionCode::Mute;
      break;
    case MEDIA_CONTROL_SPEED:
      a.action = ActionCode::SpeedSet;
      a.speed = static_cast<float>(value);
      break;
    case MEDIA_CONTROL_SEEK_RELATIVE:
      a.action = ActionCode::SeekRelative;
      a.delta = static_cast<int64_t>(value * 1e7);
      // The start is the media time now, held at 0 or above. At 30 s a value of -45 gives a delta
      // of -450000000 but a target of 0.
      a.target = control_target(s, static_cast<double>(std::max<int64_t>(now(s), 0)), value);
      break;
    case MEDIA_CONTROL_SUBTITLE_TRACK:
      // A negative value turns to the selection of no track, which answers Ok whatever the call
      // returns.
      if (value < 0) {
        subtitles::host_subtitle_select(&s->subtitles, -1);
        return CommandResult::Ok;
      }
      return subtitles::host_subtitle_select(&s->subtitles, static_cast<int64_t>(value)) ? CommandResult::Ok
                                                                                          : CommandResult::NotFound;
    case MEDIA_CONTROL_AUDIO_TRACK: {
      // Tested before the cast, because converting a double outside the range of uint32_t is
      // undefined. NaN fails the test too.
      if (!(value >= 0.0 && value <= 4294967295.0)) return CommandResult::NotFound;
      const uint32_t id = static_cast<uint32_t>(value);
      for (uint32_t i = 0; i < s->track_list_count; ++i) {
        const HostTrackEntry& e = s->track_list[i];
        // 0xFF marks a listed track without an audio entry; it cannot be switched to, so the
        // search goes on.
        if (e.kind != 2 || e.audio_index == 0xFF || e.track_id != id) continue;
        if (!host_select_audio_track(s, e.audio_index)) return CommandResult::Rejected;
        // Needed for the track that already plays: host_select_audio_track then returns early
        // without storing the id.
        s->chosen_audio_track_id = id;
        return CommandResult::Ok;
      }
      return CommandResult::NotFound;
    }
    default:
      // Frame steps and unknown operations are not carried out.
      return CommandResult::Unavailable;
  }
  return host_execute_action(s, &a);
}

void host_drain_commands(EngineHandle* engine) {
  HostSession* s = &engine->host;
  // The limit bounds the work of one step; commands beyond it stay in the ring for the next one.
  for (uint32_t n = 0; n < kDrainLimit; ++n) {
    // The record is only looked at, not removed, because its text is read in place while the
    // command runs.
    const auto* record = static_cast<const QueuedCommand*>(spsc_ring_peek(&engine->host_commands));
    if (record == nullptr) return;
    ++engine->commands_seen;
    bool done = false;
    if (record->control_op != 0) {
      done = host_apply_control(s, record->control_op, record->control_value) == CommandResult::Ok;
    } else {
      const voice::CommandIntent intent = host_submit_text_command(s, record->text, record->text_length);
      done = intent.result == CommandResult::Ok;
      // Saved at once rather than after the step, so that the event can report whether the saving
      // worked. Clearing the request first keeps host_engine_step from saving a second time.
      if (done && s->snapshot_requested) {
        s->snapshot_requested = 0;
        done = host_save_snapshot(engine, nullptr, nullptr) == MEDIA_OK;
      }
    }
    if (!done) ++engine->commands_refused;
    // Copied out before the pop, after which the producer may write over the record.
    const uint32_t token = record->token;
    spsc_ring_pop(&engine->host_commands);
    auto* event = static_cast<EventSlot*>(spsc_ring_reserve(&engine->host_events));
    // With the event ring full the command has still been carried out; only its answer is lost,
    // and it is counted.
    if (event == nullptr) {
      ++engine->host_events_dropped;
      continue;
    }
    std::memset(event, 0, sizeof *event);
    event->kind = MEDIA_EVENT_COMMAND_RESULT;
    event->token = token;
    event->failed_or_refused = done ? 0 : 1;
    // After three lost events the next one that finds room carries 3, and the count starts again
    // from 0.
    event->dropped_before = engine->host_events_dropped;
    engine->host_events_dropped = 0;
    spsc_ring_commit(&engine->host_events);
  }
}

MediaResult host_engine_step(EngineHandle* engine, int64_t host_time) {
  HostSession* s = &engine->host;
  // Commands and heard text come before the step, so the step already works with the seek, pause
  // or setting they made.
  host_drain_commands(engine);
  host_drain_heard_text(s);
  const uint32_t r = host_step(s, host_time);
  // Runs before the result is judged, so a requested snapshot is attempted even when the step
  // reports the end or a failure.
  if (s->snapshot_requested) {
    s->snapshot_requested = 0;
    host_save_snapshot(engine, nullptr, nullptr);
  }
  if (r == kHostStepRunning) return MEDIA_OK;
  if (r == kHostStepEnded) return MEDIA_NOTHING_AVAILABLE;
  engine->last_error.stage = s->stage;
  return MEDIA_RUN_FAILED;
}

}  // namespace media::core
