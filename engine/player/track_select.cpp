/*
 * Carries out track commands by changing the session's current audio and subtitle tracks. A
 * command enters through player_cycle_track, which picks a helper by action and mode; the helpers
 * search the track table and hand the chosen id to one of the two select functions, where the
 * session's state changes. An audio switch travels to the worker as a message in its ring, while a
 * subtitle switch only stores a new source mask. Successful switches show a notice through
 * track_show_status, and language requests that find nothing usable show a refusal naming the
 * language.
 */
#include "engine/player/track_select.h"

#include <cstdio>
#include <cstring>

#include "engine/input/container_types.h"
#include "engine/player/player_session.h"
#include "engine/player/player_status.h"
#include "engine/render/status_texts.h"
#include "engine/voice/command_fold.h"

namespace media::player {
namespace {

using voice::CommandResult;

constexpr float kTrackNoticeHold = 2.5f;
constexpr uint32_t kRefusalBytes = 96;  // the refusal texts stay within 95 bytes
constexpr uint32_t kLabelBytes = 384;

bool usable(const PlayerTrackEntry& e) { return e.status == kTrackUsable; }

// Measures at most four bytes, so a code that fills all four needs no terminator here.
core::TextView code_view(const char* code) { return core::text_view(code, strnlen(code, 4)); }

// The English name of a language, or its code when the table has none.
const char* language_english_or_code(const char* code) {
  const char* name = voice::language_name_english(code_view(code));
  return name != nullptr ? name : code;
}

// "%s %s cannot play here" (Unavailable) or "No %s %s" (NotFound), with the
// record's language and what was asked for.
CommandResult show_refusal(PlayerSession* s, const char* language, const char* what, bool cannot_play) {
  char text[kRefusalBytes];
  const char* name = language_english_or_code(language);
  const int n = cannot_play ? std::snprintf(text, sizeof text, "%s %s cannot play here", name, what)
                            : std::snprintf(text, sizeof text, "No %s %s", name, what);
  // A negative result is a formatting error; the notice is then empty instead of showing an unset
  // buffer.
  if (n < 0) text[0] = '\0';
  // snprintf returns the length the whole text would have had, so 96 or more means it was cut at
  // 95 bytes, possibly in the middle of a multi-byte character.
  if (n >= int(sizeof text)) core::text_truncate_utf8(text, sizeof text);
  player_show_status(s, text, kStatusIconRefusal, 1, kTrackNoticeHold);
  return cannot_play ? CommandResult::Unavailable : CommandResult::NotFound;
}

// Leaves subtitle_track_id_copy untouched, which is how subtitles_on can bring the same track back
// later. The null entry makes track_show_status print the off notice.
void subtitles_off(PlayerSession* s) {
  s->shown_source_mask = 0;
  s->cues.track_mask.store(0, std::memory_order_relaxed);
  s->subtitle_track_id = kSubtitlesOff;
  track_show_status(s, nullptr, false);
}

CommandResult selected(bool ok) { return ok ? CommandResult::Ok : CommandResult::Rejected; }

// The first usable text entry at or after table index `from`, walking
// `count` entries cyclically; -1 when none.
int32_t next_usable_text(const PlayerSession* s, uint32_t from, uint32_t count) {
  const uint32_t n = s->track_count;
  for (uint32_t k = 0; k < count && n > 0; ++k) {
    // The modulo lets a caller pass the position just after the last entry: with n = 4 and from =
    // 4 the first index tried is 0. The n > 0 test in the loop condition keeps an empty table from
    // dividing by zero.
    const uint32_t i = (from + k) % n;
    if (s->tracks[i].kind == input::kTrackText && usable(s->tracks[i])) return int32_t(i);
  }
  return -1;
}

// The subtraction is valid only for a pointer into s->tracks, as player_find_track returns; null
// becomes -1.
int32_t table_index(const PlayerSession* s, const PlayerTrackEntry* e) {
  return e == nullptr ? -1 : int32_t(e - s->tracks);
}

// Prefers the track chosen last, which the copy remembers across subtitles_off. The first usable
// text entry in table order stands in when nothing is remembered or the remembered id has left the
// table.
CommandResult subtitles_on(PlayerSession* s) {
  const PlayerTrackEntry* e = nullptr;
  if (s->subtitle_track_id_copy != kSubtitlesOff) e = player_find_track(s, s->subtitle_track_id_copy, input::kTrackText);
  if (e == nullptr) {
    const int32_t first = next_usable_text(s, 0, s->track_count);
    if (first >= 0) e = &s->tracks[first];
  }
  if (e == nullptr || !player_select_subtitle_track(s, e->id)) return CommandResult::NotFound;
  return CommandResult::Ok;
}

// Steps through the usable text tracks in table order, with "off" as one more position after the
// last. With usable text entries at indices 2 and 4, repeated calls starting from off give 2, 4,
// off, 2.
CommandResult cycle_subtitles(PlayerSession* s) {
  if (s->subtitle_track_id == kSubtitlesOff) {
    const int32_t first = next_usable_text(s, 0, s->track_count);
    if (first < 0 || !player_select_subtitle_track(s, s->tracks[first].id)) return CommandResult::NotFound;
    return CommandResult::Ok;
  }
  const int32_t current = table_index(s, player_find_track(s, s->subtitle_track_id, input::kTrackText));
  int32_t last_usable = -1;
  for (uint32_t i = 0; i < s->track_count; ++i) {
    if (s->tracks[i].kind == input::kTrackText && usable(s->tracks[i])) last_usable = int32_t(i);
  }
  // This test has to come before the cyclic search, which would wrap from the last track to the
  // first and never reach "off".
  if (current >= 0 && current == last_usable) {
    subtitles_off(s);
    return CommandResult::Ok;
  }
  // A current id that is no longer in the table gives -1, and the search starts again at index 0.
  const uint32_t from = current >= 0 ? uint32_t(current) + 1 : 0;
  const int32_t next = next_usable_text(s, from, s->track_count);
  if (next < 0 || !player_select_subtitle_track(s, s->tracks[next].id)) return CommandResult::NotFound;
  return CommandResult::Ok;
}

// Starts one entry after the current track and wraps. With n = 4, usable audio at indices 1 and 2,
// and index 2 current, it tries 3, 0 and then selects 1. When the current id is not in the table,
// c stays -1 and the walk starts at index 0.
CommandResult cycle_audio(PlayerSession* s) {
  const uint32_t n = s->track_count;
  const uint32_t current = s->current_audio_track_id;
  int32_t c = -1;
  for (uint32_t i = 0; i < n; ++i) {
    if (s->tracks[i].kind == input::kTrackAudio && s->tracks[i].id == current) c = int32_t(i);
  }
  for (uint32_t k = 0; k < n; ++k) {
    const PlayerTrackEntry& e = s->tracks[(uint32_t(c + 1) + k) % n];
    // The walk covers all n entries and so comes back to the current one at the end; the id test
    // skips it, and a file with a single audio track gets the notice below.
    if (e.kind == input::kTrackAudio && usable(e) && e.id != current) return selected(player_select_audio_track(s, e.id));
  }
  player_show_status(s, "No other audio track", kStatusIconRefusal, 1, kTrackNoticeHold);
  return CommandResult::NotFound;
}

// Usable audio in the language wins over subtitles. Only SelectLanguage goes on to text tracks;
// SelectAudio stops with a refusal about audio. If a usable audio track is found but the switch
// fails, the result is Rejected and subtitles are not tried.
CommandResult select_by_language(PlayerSession* s, const voice::CommandIntent& r) {
  bool audio_unusable = false;
  const bool language_action = r.action == voice::ActionCode::SelectLanguage;
  const PlayerTrackEntry* audio = track_find_by_language(s, r.language, input::kTrackAudio, &audio_unusable);
  if (audio != nullptr) return selected(player_select_audio_track(s, audio->id));
  if (!language_action) return show_refusal(s, r.language, "audio", audio_unusable);
  bool text_unusable = false;
  const PlayerTrackEntry* text = track_find_by_language(s, r.language, input::kTrackText, &text_unusable);
  if (text != nullptr) return selected(player_select_subtitle_track(s, text->id));
  // Neither search found a usable track here. One that exists but cannot be chosen is reported
  // before plain absence, audio first: unusable audio together with unusable subtitles gives the
  // audio refusal and Unavailable, and no entry of either kind gives NotFound.
  if (audio_unusable) return show_refusal(s, r.language, "audio", true);
  if (text_unusable) return show_refusal(s, r.language, "subtitles", true);
  return show_refusal(s, r.language, "audio or subtitles", false);
}

}  // namespace

const PlayerTrackEntry* player_find_track(const PlayerSession* s, uint32_t id, uint8_t kind) {
  for (uint32_t i = 0; i < s->track_count && i < kPlayerTrackEntries; ++i) {
    // The kind is compared as well as the id, so an audio and a text entry sharing an id are told
    // apart.
    if (s->tracks[i].id == id && s->tracks[i].kind == kind) return &s->tracks[i];
  }
  return nullptr;
}

const PlayerTrackEntry* track_find_by_language(const PlayerSession* s, const char* language, uint8_t kind,
                                               bool* unusable_exists) {
  // Cleared ahead of the early return, so the caller's flag is valid for an empty language too.
  if (unusable_exists != nullptr) *unusable_exists = false;
  if (language == nullptr || language[0] == '\0') return nullptr;
  const PlayerTrackEntry* candidate = nullptr;
  for (uint32_t i = 0; i < s->track_count && i < kPlayerTrackEntries; ++i) {
    const PlayerTrackEntry& e = s->tracks[i];
    if (e.kind != kind || std::strncmp(e.language, language, sizeof e.language) != 0) continue;
    if (!usable(e)) {
      if (unusable_exists != nullptr) *unusable_exists = true;
      continue;
    }
    // A default track replaces a candidate that is not one, and nothing replaces a default. Usable
    // matches in the order plain, default, default therefore give the second.
    if (candidate == nullptr || (e.is_default != 0 && candidate->is_default == 0)) candidate = &e;
  }
  return candidate;
}

bool player_select_audio_track(PlayerSession* s, uint32_t id) {
  const PlayerTrackEntry* e = player_find_track(s, id, input::kTrackAudio);
  if (e == nullptr || !usable(*e) || s->rings.messages.header == nullptr) return false;
  if (id == s->current_audio_track_id) {
    track_show_status(s, e, true);
    return true;
  }
  // The message must be filled between reserve and commit. The current id and the notice change
  // only after the commit succeeds, so a failure at either step leaves the session naming the old
  // track.
  WorkerMessage* m = worker_message_reserve(&s->rings.messages);
  if (m == nullptr) return false;
  m->kind = kWorkerAudioTrack;
  m->a = e->index;  // the worker switches by decoder slot
  m->b = engine_clock_now(s);
  if (!worker_message_commit(&s->rings.messages, &s->worker_waiting, &s->worker_event)) return false;
  s->current_audio_track_id = id;
  track_show_status(s, e, true);
  return true;
}

bool player_select_subtitle_track(PlayerSession* s, uint32_t id) {
  if (id == kSubtitlesOff) {
    subtitles_off(s);
    return true;
  }
  const PlayerTrackEntry* e = player_find_track(s, id, input::kTrackText);
  if (e == nullptr || !usable(*e)) return false;
  // The entry's index picks the bit: index 3 gives mask 8. The & 31 keeps the shift count below
  // 32, since a larger shift of a 32-bit value is undefined. A relaxed store is enough because the
  // mask is complete in itself and announces no other data.
  s->shown_source_mask = 1u << (e->index & 31);
  s->cues.track_mask.store(s->shown_source_mask, std::memory_order_relaxed);
  s->subtitle_track_id = id;
  s->subtitle_track_id_copy = id;
  track_show_status(s, e, false);
  return true;
}

// SelectAudio and SelectLanguage share their modes, so "next" cycles the audio track for both. Off
// and on exist for subtitles alone; for the other two actions they are Rejected.
voice::CommandResult player_cycle_track(PlayerSession* s, const voice::CommandIntent& r) {
  switch (r.action) {
    case voice::ActionCode::SelectAudio:
    case voice::ActionCode::SelectLanguage:
      if (r.track_mode == voice::kTrackModeNext) return cycle_audio(s);
      if (r.track_mode == voice::kTrackModeLanguage) return select_by_language(s, r);
      return CommandResult::Rejected;
    case voice::ActionCode::SelectSubtitles:
      switch (r.track_mode) {
        case voice::kTrackModeLanguage: {
          bool unusable = false;
          const PlayerTrackEntry* e = track_find_by_language(s, r.language, input::kTrackText, &unusable);
          if (e != nullptr) return selected(player_select_subtitle_track(s, e->id));
          return show_refusal(s, r.language, "subtitles", unusable);
        }
        case voice::kTrackModeOff:
          subtitles_off(s);
          return CommandResult::Ok;
        case voice::kTrackModeOn:
          return subtitles_on(s);
        case voice::kTrackModeNext:
          return cycle_subtitles(s);
        default:
          return CommandResult::Rejected;
      }
    default:
      return CommandResult::Rejected;
  }
}

void track_show_status(PlayerSession* s, const PlayerTrackEntry* e, bool audio) {
  if (e == nullptr) {
    player_show_status(s, "Subtitles off", kStatusIconSubtitles, 0, kTrackNoticeHold);
    return;
  }
  char label[kLabelBytes];
  const char* codec = nullptr;
  // The codec stays null for subtitles and for audio that is neither Opus nor AAC; subtitles also
  // pass a channel count of 0.
  if (audio) codec = e->codec == input::kCodecOpus ? "Opus" : (e->codec == input::kCodecAac ? "AAC" : nullptr);
  const core::TextView code = code_view(e->language);
  const uint32_t n = render::track_label_text(label, sizeof label, audio, e->name, voice::language_name_english(code),
                                              voice::language_name_native(code), e->language, codec,
                                              audio ? e->channels : 0, e->id);
  player_show_status(s, core::text_view(label, n), audio ? kStatusIconSound : kStatusIconSubtitles, 0,
                     kTrackNoticeHold);
}

}  // namespace media::player
