/*
 * Carries spoken and typed commands into the player and tells the user what became of them.
 * Recognised text is pushed into a ring and drained later, where each entry is parsed, applied,
 * shown and logged. Text handed in directly passes a wake gate first, and command bar lines are
 * parsed with a search as fallback. The logs keep the player's state after a command, and later
 * drains fill in where its jump landed. The voice record must be constructed before any of this,
 * since that sets up the gates, the ring and the logs.
 */
#include "engine/player/player_voice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/player/command_context.h"
#include "engine/player/player_scripts.h"
#include "engine/player/player_session.h"
#include "engine/player/player_status.h"
#include "engine/subtitles/cue_search.h"
#include "engine/voice/concept_search.h"
#include "engine/voice/intent_parser.h"

namespace media::player {

namespace {

using voice::ActionCode;
using voice::CommandResult;
using voice::VoiceEventKind;

constexpr char kListeningToast[] = "Velio \xC2\xB7 Listening\xE2\x80\xA6";  // 21 bytes
// Counted in UTF-8 bytes: 5 for the word, 1 space, 2 for the dot, 1 space, 9 for the next word and
// 3 for the ellipsis make 21.
static_assert(sizeof(kListeningToast) - 1 == 21);
constexpr char kListeningSuffix[] = " \xC2\xB7 Listening\xE2\x80\xA6";
constexpr char kNotDone[] = " \xC2\xB7 not done";
constexpr float kHeardToastSeconds = 2.5f;
// The engine clock runs in 100 ns units: 25,000,000 of them divided by 10,000 are 2,500 ms.
constexpr int64_t kVoiceTicksPerMs = 10000;

float listening_seconds(const PlayerSession* s) { return float(s->config.listen_window_ms) / 1000.0f; }

// A clock reading before the origin gives 0, which also keeps the unsigned cast in player_hear
// from wrapping.
int64_t since_origin(const PlayerSession* s) {
  return std::max<int64_t>(0, engine_clock_now(s) - s->voice.clock_origin);
}

// For these actions the drain puts up no quoted text, since a further notice would replace the one
// the action had shown.
bool shows_own_status(ActionCode action) {
  return action == ActionCode::SelectAudio || action == ActionCode::SelectSubtitles ||
         action == ActionCode::SelectLanguage;
}

// Call it after the command has been applied: it copies volume, mute and pause as they stand at
// that moment.
void fill_after(const PlayerSession* s, voice::HeardCommand* e) {
  e->time = since_origin(s);
  e->volume_after = s->volume;
  e->muted_after = s->muted > 0 ? 1 : 0;
  e->paused_after = s->paused;
}

// The text as the toast shows it between quotation marks.
void show_heard(PlayerSession* s, core::TextView text, bool done) {
  char toast[kStatusNoteBytes];
  // The text comes as pointer and length, so the precision bounds the read instead of a
  // terminator.
  const int n = std::snprintf(toast, sizeof toast, "\xE2\x80\x9C%.*s\xE2\x80\x9D%s", int(text.size),
                              reinterpret_cast<const char*>(text.data), done ? "" : kNotDone);
  if (n <= 0) return;
  // snprintf returns the length it wanted, not what fitted: with a 384-byte buffer, a wanted 400
  // is cut to 383 here.
  player_show_status(s, core::text_view(toast, std::min<uint64_t>(uint64_t(n), sizeof toast - 1)), kStatusIconVoice,
                     done ? 0 : 1, kHeardToastSeconds);
}

// Entries of the submitted-command log whose jump has landed since.
void follow_landings(PlayerSession* s) {
  voice::RecognitionLog& log = s->voice.recognition_log;
  for (uint32_t i = 0; i < log.count; ++i) {
    voice::RecognitionEntry& e = log.entries[i];
    // Passes over entries without a jump, those already filled in and those whose jump is still
    // under way. A later landing settles an earlier jump as well: an entry of generation 5 is
    // completed once generation 7 has landed, with the figures of 7.
    if (e.seek_generation == 0 || e.landed != 0 || s->readings.landed_generation < e.seek_generation) continue;
    // The presenter counts a generation landed a pass before its landing
    // record names it: until then the record still holds the older landing.
    const render::LandedRecord& landed = s->view.seek_landed;
    if (landed.generation < e.seek_generation) continue;
    e.landed = 1;
    e.landed_pts = landed.pts;
    e.landed_duration = landed.duration;
    e.landing_latency = landed.latency;
    e.caption.time = landed.cues.display_time;
    e.caption.cue_count = landed.cues.count < voice::kCaptionCueIndices ? landed.cues.count
                                                                         : voice::kCaptionCueIndices;
    for (uint32_t k = 0; k < voice::kCaptionCueIndices; ++k) {
      // Slots past the cue count, or past what the landing record holds, are set to 0, so the
      // whole array is defined.
      e.caption.cue_indices[k] = k < e.caption.cue_count && k < render::kShownCueIds ? landed.cues.ids[k] : 0;
    }
  }
}

}  // namespace

// Only brings the record to an idle state: the pointers are null, the counters zero and no source
// is chosen.
void player_voice_construct(PlayerVoice* v) {
  // Both gates start from the same settings but keep their own state; player_hear filters through
  // `hear_gate` alone.
  const voice::WakeGateConfig gate{kPlayerVoiceRate, 4000, 1, 0};
  voice::wake_gate_init(&v->hear_gate, gate, nullptr, nullptr);
  voice::wake_gate_init(&v->audio_gate, gate, nullptr, nullptr);
  voice::heard_text_ring_construct(&v->heard);
  v->endpointer = nullptr;
  v->recognizer = nullptr;
  v->capture = nullptr;
  v->arena = nullptr;
  voice::voice_sink_init(&v->sink, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  v->source = kVoiceSourceNone;
  v->input_ready = 0;
  v->template_count = 0;
  v->renderer_voices = 0;
  v->clock_origin = 0;
  std::memset(v->phrase, 0, sizeof v->phrase);
  voice::heard_log_init(&v->heard_log);
  voice::recognition_log_init(&v->recognition_log);
  v->state.store(kVoiceNotStarted);
  v->error.store(0);
  v->delivered.store(0);
  v->replay_finished.store(0);
  v->capture_rate.store(0);
  v->heard_dropped = 0;
}

void player_push_heard_text(void* session, VoiceEventKind kind, core::TextView text, const voice::UtteranceInfo*) {
  auto* s = static_cast<PlayerSession*>(session);
  PlayerVoice* v = &s->voice;
  // The score is taken from the recognizer's last result, and is 0 when there is no recognizer.
  const float score = v->recognizer != nullptr ? v->recognizer->last.best_score : 0.0f;
  if (!voice::heard_text_push_player(&v->heard, kind, text, score, &s->presentation_waiting,
                                     &s->presentation_event)) {
    // A push that fails loses the text; only this count tells of it.
    ++v->heard_dropped;
  }
}

// Landings are followed before the ring is looked at, so a drain that finds no new text still
// completes older log entries. The loop then runs until the ring is empty.
void player_drain_heard_text(PlayerSession* s) {
  PlayerVoice* v = &s->voice;
  follow_landings(s);
  for (;;) {
    const voice::PlayerHeardSlot* slot = voice::heard_text_peek_player(&v->heard);
    if (slot == nullptr) return;
    // Read out before the slot goes back to the voice thread.
    uint8_t text[voice::kPlayerHeardTextBytes];
    // Bounds the copy by the local buffer, whatever length the slot states.
    const uint32_t length = std::min(slot->length, voice::kPlayerHeardTextBytes);
    std::memcpy(text, slot->text, length);
    const float score = slot->score;
    const auto kind = static_cast<VoiceEventKind>(slot->kind);
    voice::heard_text_pop(&v->heard);
    const core::TextView view{text, length};

    if (kind == VoiceEventKind::Listening) {
      player_show_status(s, kListeningToast, kStatusIconVoice, 2, listening_seconds(s));
      // A null entry only means that nothing is logged; the notice has gone up already.
      if (voice::HeardCommand* e = voice::heard_log_append(&v->heard_log)) {
        // Six bytes: the five letters and the NUL.
        std::memcpy(e->text, "velio", 6);
        e->score = score;
        e->kind = uint8_t(VoiceEventKind::Listening);
        fill_after(s, e);
      }
      continue;
    }
    const voice::CommandIntent intent =
        voice::command_parse_and_apply(&s->command_applier, view, player_command_context(s));
    // Shown after the command has run, because the toast needs its result, and so it replaces any
    // notice the command put up.
    if (!shows_own_status(intent.action)) show_heard(s, view, intent.result == CommandResult::Ok);
    if (voice::HeardCommand* e = voice::heard_log_append(&v->heard_log)) {
      voice::heard_text_copy(view, e->text, sizeof e->text);
      e->intent = voice::heard_intent_for_log(intent);
      e->score = score;
      e->kind = uint8_t(kind);
      fill_after(s, e);
    }
  }
}

// The return value says whether the gate let the text through, not whether the command worked: a
// refused command still returns true, with its result in `applied`. When the text is ignored,
// `applied` is left unwritten.
bool player_hear(PlayerSession* s, core::TextView text, voice::CommandIntent* applied) {
  PlayerVoice* v = &s->voice;
  const uint64_t time_ms = static_cast<uint64_t>(since_origin(s) / kVoiceTicksPerMs);
  core::TextView command{nullptr, 0};
  const VoiceEventKind kind = voice::wake_gate_filter_ms(&v->hear_gate, text, time_ms, &command);
  if (kind == VoiceEventKind::Ignored) return false;
  if (kind == VoiceEventKind::Listening) {
    char toast[64];
    // With no phrase set, the toast falls back to the built-in word.
    const char* word = v->phrase[0] != '\0' ? v->phrase : "Velio";
    const int n = std::snprintf(toast, sizeof toast, "%s%s", word, kListeningSuffix);
    if (n > 0) player_show_status(s, core::text_view(toast, uint64_t(n)), kStatusIconVoice, 2, listening_seconds(s));
    // Hearing the wake word alone carries no command, so the caller gets a fresh intent marked Ok.
    if (applied != nullptr) {
      *applied = voice::command_intent_fresh();
      applied->result = CommandResult::Ok;
    }
    return true;
  }
  const voice::CommandIntent intent =
      voice::command_parse_and_apply(&s->command_applier, command, player_command_context(s));
  if (applied != nullptr) *applied = intent;
  return true;
}

// Parses without applying, so the line can be judged while it is still being typed. Returns 1 for
// a command, 2 for a subtitle search with hits and 3 for a line that is refused or finds nothing;
// `matches` is above 0 only with 2.
uint8_t command_bar_preview(void* session, const char* utf8, uint32_t length, uint32_t* matches) {
  auto* s = static_cast<PlayerSession*>(session);
  if (matches != nullptr) *matches = 0;
  const voice::CommandIntent intent =
      voice::command_parse_or_search(core::text_view(utf8, length), player_command_context(s));
  if (intent.result != CommandResult::Ok) return 3;
  if (intent.action != ActionCode::FindSubtitle) return 1;
  const core::TextView phrase{intent.text, intent.text_length};
  uint32_t count = subtitles::cue_search_count(&s->cue_index, phrase);
  // Concepts are searched only when the literal search finds nothing, so the count comes from one
  // search and is not a sum of both.
  if (count == 0) count = voice::concept_search(&s->concept_index, phrase);
  if (matches != nullptr) *matches = count;
  return count != 0 ? 2 : 3;
}

bool command_bar_submit(void* session, const char* utf8, uint32_t length) {
  auto* s = static_cast<PlayerSession*>(session);
  // Taken before parsing, so the logged execution time covers both parsing and applying.
  const int64_t start = engine_clock_now(s);
  // A scripted run keeps what each typed line did beside its scripted
  // commands, for the run's report.
  const bool scripted = s->scripts.keys != 0 || s->scripts.commands != 0;
  const voice::CommandIntent intent =
      scripted ? player_record_typed_command(s, core::text_view(utf8, length))
               : voice::command_parse_or_search_and_apply(&s->command_applier, core::text_view(utf8, length),
                                                          player_command_context(s));
  const bool done = intent.result == CommandResult::Ok;
  // The log is kept only when a command script is configured; otherwise the entry is null and the
  // line just runs.
  voice::RecognitionEntry* e =
      s->config.command_script != nullptr ? voice::recognition_log_append(&s->voice.recognition_log) : nullptr;
  if (e != nullptr) {
    e->intent = voice::heard_intent_for_log(intent);
    e->execution_time = engine_clock_now(s) - start;
    e->volume_after = s->volume;
    e->muted_after = s->muted > 0 ? 1 : 0;
    e->paused_after = s->paused;
    // Read after the command has run, so it is the generation that was current once its jump had
    // been asked for. follow_landings later matches landings against it and skips entries where it
    // is 0.
    if (done && voice::recognition_seek_action(intent.action)) e->seek_generation = s->seek_generation;
    e->concept_answered =
        intent.action == ActionCode::FindSubtitle && s->line_search.concept_match != 0 ? 1 : 0;
    e->from_bar = 1;
    // Copies the newest notice, so it has to happen before anything else shows one.
    voice::heard_text_copy(core::text_view(s->status_note.text, s->status_note.length), e->status_text,
                           sizeof e->status_text);
  }
  return done;
}

bool player_set_wake_phrase(PlayerSession* s, uint8_t wake_word_required, uint8_t push_to_talk,
                            core::TextView phrase) {
  PlayerVoice* v = &s->voice;
  // The phrase is tried on this gate first; a refusal returns before the modes, the other gate and
  // the stored phrase are touched.
  if (!voice::wake_gate_set_word(&v->hear_gate, phrase)) return false;
  voice::wake_gate_set_modes(&v->hear_gate, wake_word_required, push_to_talk);
  voice::wake_gate_set_word(&v->audio_gate, phrase);
  voice::wake_gate_set_modes(&v->audio_gate, wake_word_required, push_to_talk);
  std::memset(v->phrase, 0, sizeof v->phrase);
  // An empty phrase leaves the stored one zeroed, which makes player_hear use its built-in word.
  if (phrase.size > 0) voice::heard_text_copy(phrase, v->phrase, sizeof v->phrase);
  return true;
}

// Both gates are switched together, so directly given text and audio follow the same talk state.
void player_set_talk(PlayerSession* s, uint8_t talking) {
  voice::wake_gate_set_talking(&s->voice.hear_gate, talking);
  voice::wake_gate_set_talking(&s->voice.audio_gate, talking);
}

}  // namespace media::player
