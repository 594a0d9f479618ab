/*
 * Reports what the voice input heard and did and, in test 35, checks it against a fixed script of
 * nine phrases. report_voice_section collects the session's counters, heard log and chapter
 * journal into a VoiceSection, using voice_input_summary for the counters, and voice_section_judge
 * prints and judges it. Outside test 35 the judge only prints and hands the flag back. The section
 * borrows the heard log and the last cue's text from the session and the navigations from a local
 * array, so it must not outlive the call.
 */
#include "programs/player/report_voice.h"

#include "engine/player/player_session.h"
#include "programs/player/harness_support.h"

namespace media::program {

namespace {

using voice::ActionCode;
using voice::CommandResult;
using voice::VoiceEventKind;

// What the voice test's nine phrases must leave in the heard log, record by
// record (the corpus schedule says them in this order).
struct HeardRow {
  // The any_ fields switch off a comparison; the action or result beside a true one is only a
  // filler.
  VoiceEventKind kind;
  bool any_action;
  ActionCode action;
  bool any_result;
  CommandResult result;
  int8_t paused;  // -1 any
};

constexpr uint32_t kVoiceTestPhrases = 9;
// Three names alone, three commands in the window after a name and three commands in one breath,
// which are the 3 3 3 the judge expects of the wake gate. Changing a row's kind means changing
// those counts. The paused column follows the script: 1 after the pause, 0 after the play, 1 again
// after the last pause.
constexpr HeardRow kHeardRows[kVoiceTestPhrases] = {
    {VoiceEventKind::Listening, false, ActionCode::None, true, CommandResult::Ok, 0},
    {VoiceEventKind::WindowCommand, false, ActionCode::Pause, false, CommandResult::Ok, 1},
    {VoiceEventKind::Listening, true, ActionCode::None, true, CommandResult::Ok, -1},
    {VoiceEventKind::WindowCommand, false, ActionCode::Play, false, CommandResult::Ok, 0},
    {VoiceEventKind::Listening, true, ActionCode::None, true, CommandResult::Ok, -1},
    {VoiceEventKind::WindowCommand, false, ActionCode::VolumeDown, true, CommandResult::Ok, -1},
    {VoiceEventKind::Command, false, ActionCode::VolumeUp, true, CommandResult::Ok, -1},
    {VoiceEventKind::Command, false, ActionCode::Pause, true, CommandResult::Ok, 1},
    {VoiceEventKind::Command, false, ActionCode::NextChapter, false, CommandResult::Ok, -1},
};

// Compares one heard record with its row. It indexes the log directly, and phrases 6 and 7 also
// look back at earlier records, so the caller must first make sure that all nine exist.
bool heard_matches(const VoiceSection& c, uint32_t i) {
  const voice::HeardCommand& h = c.heard[i];
  const HeardRow& row = kHeardRows[i];
  if (h.kind != uint8_t(row.kind)) return false;
  if (!row.any_action && h.intent.action != row.action) return false;
  if (!row.any_result && h.intent.result != row.result) return false;
  if (row.paused >= 0 && h.paused_after != uint8_t(row.paused)) return false;
  // Quieter inside the window than after the play, then louder again.
  if (i == 5 && !(h.volume_after < c.heard[3].volume_after)) return false;
  if (i == 6 && !(h.volume_after > c.heard[5].volume_after)) return false;
  return true;
}

}  // namespace

// Fills the summary from the live voice state. It starts from an empty one, so that whatever is
// not available reads as zero.
void voice_input_summary(const player::PlayerSession* s, VoiceSummary* out) {
  *out = VoiceSummary{};
  const player::PlayerVoice& v = s->voice;
  out->on = v.state.load(std::memory_order_acquire) == player::kVoiceRunning ? 1 : 0;
  out->native = v.error.load(std::memory_order_acquire);
  // A replay runs at a fixed rate, so the capture device's rate is used only for other sources.
  out->sample_rate = v.source == player::kVoiceSourceReplay ? player::kPlayerVoiceRate
                                                            : v.capture_rate.load(std::memory_order_acquire);
  out->detected = v.sink.utterances_ended;
  out->handed = v.sink.texts_accepted;
  out->too_short = v.sink.too_short;
  out->no_command = v.sink.no_text;
  // There may be no recogniser; its six counters then stay zero and the line still prints.
  if (v.recognizer != nullptr) {
    const voice::RecognizerCounters& r = v.recognizer->counters;
    out->accepted = r.accepted;
    out->sentences = r.connected_accepted;
    out->filler = r.filler;
    out->not_command = r.not_command;
    out->distant = r.no_match;
    out->ambiguous = r.ambiguous;
  }
  // These counters come from the wake gate, apart from the recogniser's: a phrase the recogniser
  // accepted can still be ignored by the gate.
  const voice::WakeGate& g = v.audio_gate;
  out->gate_utterances = g.texts_seen;
  out->gate_commands = g.commands;
  out->gate_names = g.listening;
  out->gate_window_commands = g.window_commands;
  out->gate_ignored = g.ignored;
  out->gate_expired = g.windows_expired;
  out->frames_in = v.delivered.load(std::memory_order_acquire);
  out->replay_finished = v.replay_finished.load(std::memory_order_acquire);
}

bool voice_section_judge(std::FILE* out, const VoiceSection& c, bool flag) {
  const VoiceSummary& v = c.summary;
  std::fprintf(out,
               "Voice: %s (native %08lx), %u Hz; %llu frames in, %u utterances detected, %u handed to the grammar, "
               "%u too short, %u with no command heard; recogniser: %u accepted (%u as sentences), %u filler, %u no "
               "command alone, %u distant, %u ambiguous\n",
               v.on != 0 ? "on" : "off", (unsigned long)v.native, v.sample_rate, (unsigned long long)v.frames_in,
               v.detected, v.handed, v.too_short, v.no_command, v.accepted, v.sentences, v.filler, v.not_command,
               v.distant, v.ambiguous);
  // Cuts only the printed list; the check below uses the full count.
  const uint32_t heard = c.heard_count < kVoiceHeardRead ? c.heard_count : kVoiceHeardRead;
  for (uint32_t i = 0; i < heard; ++i) {
    const voice::HeardCommand& h = c.heard[i];
    std::fprintf(out, "  heard \"%s\" at %.2fs (distance %.2f): %s; %s %s; paused=%d muted=%d volume=%.2f\n", h.text,
                 report_seconds(h.time), double(h.score), voice_event_kind_name(h.kind),
                 voice::action_code_name(uint32_t(h.intent.action)),
                 voice::command_result_name(uint32_t(h.intent.result)), int(h.paused_after), int(h.muted_after),
                 double(h.volume_after));
  }
  // Everything above is printed for any run with a voice source; the script applies to this test
  // alone.
  if (c.test != 35) return flag;
  std::fprintf(out,
               "Wake word: %u utterances, %u commands in one breath, %u names alone, %u commands in a window, %u "
               "ignored, %u windows expired\n",
               v.gate_utterances, v.gate_commands, v.gate_names, v.gate_window_commands, v.gate_ignored,
               v.gate_expired);
  std::fprintf(out, "Status cues: %u shown, %u composites with the pill, last: \"%.*s\"\n", c.cues_shown,
               c.pill_composites, int(c.last_cue_length), c.last_cue != nullptr ? c.last_cue : "");
  ReportChecks k = report_checks(out, "voice");
  report_check(&k, v.on != 0, "voice input on");
  report_check(&k, v.replay_finished != 0, "the voice track played to its end");
  report_check(&k, c.heard_count == kVoiceTestPhrases, "every phrase heard", "%u of %u", c.heard_count,
               kVoiceTestPhrases);
  report_check(&k, v.gate_names == 3 && v.gate_window_commands == 3 && v.gate_commands == 3 && v.gate_ignored == 2,
               "the wake word's counts 3 3 3 2", "%u %u %u %u", v.gate_names, v.gate_window_commands, v.gate_commands,
               v.gate_ignored);
  // Rows are compared only when exactly nine phrases were heard. One phrase missing or extra would
  // shift the later records against their rows and report failures that say nothing new.
  for (uint32_t i = 0; c.heard_count == kVoiceTestPhrases && i < kVoiceTestPhrases; ++i) {
    report_check(&k, heard_matches(c, i), "the phrase heard as planned", "phrase %u", i + 1);
  }
  // The first navigation is read only once the count is known to be 1. A target beyond the start
  // makes it a forward one, as the script's last phrase asks.
  report_check(&k, c.navigation_count == 1 && c.navigations[0].chapter == 1 && c.navigations[0].to > c.navigations[0].from,
               "one forward chapter navigation", "%u navigations", c.navigation_count);
  // The script's last pause is followed only by a chapter change, so the session must still be
  // paused.
  report_check(&k, c.paused != 0, "paused at the end");
  report_check(&k, c.muted == 0, "not muted");
  report_check(&k, c.cues_shown >= 8, "status cues shown >= 8", "%u", c.cues_shown);
  return flag && k.ok;
}

bool report_voice_section(const ReportContext& context, bool flag) {
  const player::PlayerSession* s = context.session;
  // Without a voice source nothing is printed and the flag passes through unchanged.
  if (s->config.voice_source == player::kVoiceSourceNone) return flag;
  VoiceSection c{};
  c.test = context.test;
  voice_input_summary(s, &c.summary);
  c.heard = s->voice.heard_log.entries;
  c.heard_count = s->voice.heard_log.count;
  VoiceNavigation navigations[kVoiceNavigationsRead];
  const player::ChapterJournal& j = s->chapter_journal;
  // Two limits apply: the journal's count can exceed the records it keeps, and the local array has
  // its own size.
  const uint32_t kept = j.count < player::kChapterJournalRecords ? j.count : player::kChapterJournalRecords;
  for (uint32_t i = 0; i < kept && i < kVoiceNavigationsRead; ++i) {
    navigations[i] = VoiceNavigation{j.records[i].kind, j.records[i].position, j.records[i].target};
  }
  c.navigations = navigations;
  // The journal's full count goes in, so navigations that were not copied still break the check
  // for exactly one.
  c.navigation_count = j.count;
  c.cues_shown = s->view.status_cues_shown;
  c.pill_composites = s->view.toast_draws;
  c.last_cue = reinterpret_cast<const char*>(s->view.toast.text);
  c.last_cue_length = s->view.toast.length;
  c.paused = s->paused;
  // A positive value counts as muted and is reduced to 1; zero or less becomes 0.
  c.muted = s->muted > 0 ? 1 : 0;
  return voice_section_judge(context.out, c, flag);
}

}  // namespace media::program
