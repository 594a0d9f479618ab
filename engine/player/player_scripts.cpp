/*
 * Runs a session's scheduled commands and key entries as their times come and keeps a record of
 * what the commands did. player_scripts_start sets the counts, then player_run_scripts is called
 * on each pass with the time elapsed, issuing what is due and filling in the landings of earlier
 * seeks. Scripted and typed commands both end in record_command, which shares one record array
 * between them. The issued and typed counters in ScriptState are the only cursors into the
 * configured lists, so the deadline and completion queries read the same progress the pass
 * advances.
 */
#include "engine/player/player_scripts.h"

#include <cstring>

#include "engine/platform/window/window_system.h"
#include "engine/platform/window_codes.h"
#include "engine/player/command_context.h"
#include "engine/player/player_session.h"
#include "engine/player/selftest_scenarios.h"
#include "engine/render/window_thread.h"
#include "engine/voice/heard_text.h"

namespace media::player {
namespace {

using voice::ActionCode;

constexpr int64_t kTicksPerMs = 10000;
// Control codes in a key script's text that send_key turns into key presses; any other unit goes
// out as a character message.
constexpr uint16_t kKeyEnter = 13;
constexpr uint16_t kKeyEscape = 27;
constexpr uint16_t kKeyBackspace = 8;
constexpr uint16_t kKeyCtrlLeft = 28;
constexpr uint16_t kKeyCtrlRight = 29;

// Carries out one command and keeps what it did in the next record: the
// scripted ones in script order, those typed into the command bar by a key
// script where they came. Past the 16th the command still runs, unrecorded.
voice::CommandIntent record_command(PlayerSession* s, core::TextView view, bool typed) {
  ScriptState& st = s->scripts;
  const uint32_t notice_before = s->status_note.revision;
  const int64_t before = engine_clock_now(s);
  const voice::CommandIntent intent =
      typed ? voice::command_parse_or_search_and_apply(&s->command_applier, view, player_command_context(s))
            : voice::command_parse_and_apply(&s->command_applier, view, player_command_context(s));
  // Covers understanding the command and carrying it out, but not the wait for a seek to land,
  // which landing_latency holds.
  const int64_t took = engine_clock_now(s) - before;
  if (st.record_count >= kScriptCommands) return intent;
  ScriptRecord& rec = st.records[st.record_count++];
  std::memset(&rec, 0, sizeof rec);
  rec.understood = intent;
  rec.understood.text = nullptr;  // pointed into the script's text or the memory
  rec.understood.text_length = 0;
  rec.took = took;
  rec.volume = s->volume;
  rec.muted = s->muted > 0 ? 1 : 0;
  rec.paused = s->paused;
  rec.audio_track_id = s->current_audio_track_id;
  rec.subtitle_track_id = s->subtitle_track_id;
  // line_search belongs to the session, not to this command, so its result is credited only when
  // the action was FindSubtitle.
  rec.found_line = rec.understood.action == ActionCode::FindSubtitle && s->line_search.found != 0 ? 1 : 0;
  rec.concept_answered =
      rec.understood.action == ActionCode::FindSubtitle && s->line_search.concept_match != 0 ? 1 : 0;
  rec.cues.display_time = -1;
  // An unchanged revision means the notice predates this command, so toast stays empty. The copy
  // includes the terminator, so length + 1 has to fit in kScriptToastBytes.
  if (s->status_note.revision != notice_before) {
    std::memcpy(rec.toast, s->status_note.text, s->status_note.length + 1);
  }
  // Read after the command ran, so this is the generation its seek raised. Left at 0, the record
  // is skipped by the landing capture and does not hold up player_scripts_done.
  if (voice::recognition_seek_action(rec.understood.action) && rec.understood.result == voice::CommandResult::Ok) {
    rec.seek_generation = s->seek_generation;
  }
  return intent;
}

void issue_command(PlayerSession* s, uint32_t i) {
  const char* text = s->config.command_script[i].text;
  record_command(s, core::text_view(text, text == nullptr ? 0 : std::strlen(text)), false);
  ++s->scripts.commands_issued;
}

void send_key(render::PlayerView* view, uint16_t unit) {
  switch (unit) {
    case kKeyEnter:
      render::window_send(view, platform::kWmKeyDown, platform::kVkReturn, 0);
      return;
    case kKeyEscape:
      render::window_send(view, platform::kWmKeyDown, platform::kVkEscape, 0);
      return;
    case kKeyBackspace:
      render::window_send(view, platform::kWmKeyDown, platform::kVkBack, 0);
      return;
    case kKeyCtrlLeft:
    case kKeyCtrlRight: {
      platform::WindowSystem* system = view->win.system;
      // The key message carries only the arrow, so Ctrl is marked down around the send and
      // released straight after; otherwise later keys would still see it held.
      if (system != nullptr) platform::window_set_key_down(system, platform::kVkControl, true);
      render::window_send(view, platform::kWmKeyDown, unit == kKeyCtrlLeft ? platform::kVkLeft : platform::kVkRight,
                          0);
      if (system != nullptr) platform::window_set_key_down(system, platform::kVkControl, false);
      return;
    }
    default:
      render::window_send(view, platform::kWmChar, unit, 0);
      return;
  }
}

void type_keys(PlayerSession* s, const uint16_t* text) {
  if (text == nullptr) return;
  for (const uint16_t* p = text; *p != 0; ++p) send_key(&s->view, *p);
}

// A step's time after the run's start in 100 ns; times beyond a century are
// never due, rather than overflowing the product.
int64_t step_offset(uint64_t time_ms) {
  constexpr uint64_t kLatestMs = 3155760000000ull;
  // 1500 ms gives 15,000,000. Half of INT64_MAX leaves room for player_next_script_deadline to add
  // run_start.
  return time_ms > kLatestMs ? INT64_MAX / 2 : int64_t(time_ms) * kTicksPerMs;
}

}  // namespace

void script_state_init(ScriptState* st) {
  st->commands = 0;
  st->commands_issued = 0;
  st->keys = 0;
  st->keys_typed = 0;
  st->record_count = 0;
  std::memset(st->records, 0, sizeof st->records);
}

void player_scripts_start(PlayerSession* s) {
  ScriptState& st = s->scripts;
  script_state_init(&st);
  const PlayerOpenConfig& c = s->config;
  // With 20 configured commands only the first 16 are issued. Typed lines use up the same records,
  // so a late scripted command can still run unrecorded.
  if (c.command_script != nullptr) st.commands = c.command_count < kScriptCommands ? c.command_count
                                                                                           : kScriptCommands;
  if (c.key_script != nullptr) st.keys = c.key_count;
}

void player_run_scripts(PlayerSession* s, int64_t elapsed) {
  ScriptState& st = s->scripts;
  const PlayerOpenConfig& c = s->config;
  const bool by_time = !selftest_paces_commands(s);
  // issue_command advances commands_issued, which is what ends this loop. An entry at 200 ms
  // listed after one at 500 ms waits until 500.
  while (by_time && st.commands_issued < st.commands &&
         elapsed >= step_offset(c.command_script[st.commands_issued].time_ms)) {
    issue_command(s, st.commands_issued);
  }
  while (st.keys_typed < st.keys && elapsed >= step_offset(c.key_script[st.keys_typed].time_ms)) {
    type_keys(s, c.key_script[st.keys_typed].text);
    ++st.keys_typed;
  }
  for (uint32_t i = 0; i < st.record_count; ++i) {
    ScriptRecord& rec = st.records[i];
    // The presenter counts a generation landed a pass before its landing
    // record names it: until then the record still holds the older landing.
    const render::LandedRecord& landed = s->view.seek_landed;
    // The generations are compared with "less than", so a seek overtaken by a newer one still
    // completes: if generation 3 never lands but 4 does, records of both take the landing of 4.
    if (rec.seek_generation == 0 || rec.landed != 0 || s->readings.landed_generation < rec.seek_generation ||
        landed.generation < rec.seek_generation) {
      continue;
    }
    rec.landed = 1;
    rec.landed_pts = landed.pts;
    rec.landing_latency = landed.latency;
    rec.landed_duration = landed.duration;
    rec.cues = landed.cues;
  }
}

// Leaves commands_issued alone: a typed line takes a record but not a scripted command's turn.
voice::CommandIntent player_record_typed_command(PlayerSession* s, core::TextView text) {
  return record_command(s, text, true);
}

bool player_issue_script_command(PlayerSession* s) {
  ScriptState& st = s->scripts;
  if (st.commands_issued >= st.commands) return false;
  issue_command(s, st.commands_issued);
  return true;
}

int64_t player_next_script_deadline(const PlayerSession* s) {
  const ScriptState& st = s->scripts;
  const PlayerOpenConfig& c = s->config;
  int64_t next = INT64_MAX;
  // Self-test commands are left out because the timed loop will not issue them, and an overdue one
  // would keep the deadline in the past.
  if (st.commands_issued < st.commands && !selftest_paces_commands(s)) {
    next = s->run_start + step_offset(c.command_script[st.commands_issued].time_ms);
  }
  if (st.keys_typed < st.keys) {
    const int64_t key = s->run_start + step_offset(c.key_script[st.keys_typed].time_ms);
    if (key < next) next = key;
  }
  return next;
}

bool player_scripts_done(const PlayerSession* s) {
  const ScriptState& st = s->scripts;
  if (st.commands_issued < st.commands || st.keys_typed < st.keys) return false;
  for (uint32_t i = 0; i < st.record_count; ++i) {
    // landed is set only by player_run_scripts, so passes must go on after the last command for
    // this to become true.
    if (st.records[i].seek_generation != 0 && st.records[i].landed == 0) return false;
  }
  return true;
}

}  // namespace media::player
