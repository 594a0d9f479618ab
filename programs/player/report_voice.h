// The voice section of the end-of-run report's common tail: what the voice
// path did (every run whose voice source is set) and, in the voice test 35,
// the verdict on the wake word, the commands said in one breath with it and
// those said inside the listening window, which keeps the check flag only if
// it was true and every check holds. The judge prints and answers from the
// plain record; the report's section collects it from the session.
#pragma once
#include <cstdint>
#include <cstdio>

#include "engine/voice/heard_text.h"
#include "programs/player/report.h"

namespace media::program {

// What voice_input_summary copies out of the session.
struct VoiceSummary {
  uint8_t on;  // the voice thread published the running state
  uint32_t native;
  uint32_t sample_rate;
  // The endpointer's side: utterances ended, texts handed on to the wake
  // gate and the grammar, too short, and those the recogniser gave no text.
  uint32_t detected, handed, too_short, no_command;
  // The recogniser's: accepted (as sentences), filler, no command alone,
  // distant (nothing near enough), ambiguous.
  uint32_t accepted, sentences, filler, not_command, distant, ambiguous;
  // The audio wake gate's.
  uint32_t gate_utterances, gate_commands, gate_names, gate_window_commands, gate_ignored, gate_expired;
  uint64_t frames_in;
  uint8_t replay_finished;
};

// The summary of the session's voice path as it stands (all zeros without
// voice input).
void voice_input_summary(const player::PlayerSession* session, VoiceSummary* out);

inline constexpr uint32_t kVoiceHeardRead = 16;
inline constexpr uint32_t kVoiceNavigationsRead = 16;

struct VoiceNavigation {
  uint8_t chapter;  // 1 a chapter step, 0 a scene step
  int64_t from, to;
};

struct VoiceSection {
  uint32_t test;
  VoiceSummary summary;
  const voice::HeardCommand* heard;  // kVoiceHeardRead entries or `heard_count`, whichever is less
  uint32_t heard_count;
  const VoiceNavigation* navigations;
  uint32_t navigation_count;
  uint32_t cues_shown, pill_composites;
  const char* last_cue;
  uint32_t last_cue_length;
  uint8_t paused, muted;
};

// Prints the summary and the heard lines; in test 35 the wake-word and
// status-cue lines and the verdict.
bool voice_section_judge(std::FILE* out, const VoiceSection& section, bool flag);

// Every run whose voice source is set; nothing otherwise.
bool report_voice_section(const ReportContext& context, bool flag);

}  // namespace media::program
