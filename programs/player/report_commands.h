// The scripted-command checks of the end-of-run report: the intents test 29,
// the command-bar test 30, the follow-ups test 39 and the quote search of
// test 32. Each keeps the check flag only if it was true and its own checks
// hold. The judges print and answer from the plain records; the report's
// sections collect them from the session's command log.
#pragma once
#include <cstdint>
#include <cstdio>

#include "engine/subtitles/subtitle_cues.h"
#include "engine/voice/command_records.h"
#include "programs/player/harness_measurements.h"
#include "programs/player/report.h"

namespace media::program {

inline constexpr uint32_t kCommandEntries = 16;

// One command of the run as the checks read it.
struct CommandEntry {
  voice::CommandIntent intent;
  int64_t took;  // 100 ns
  float volume;
  uint8_t muted, paused;
  uint32_t seek_generation;
  uint8_t landed;
  int64_t landed_pts, landed_duration, latency;
  CaptionExpectation captions;
  uint8_t concept_answered;  // answered by the concept search
  const char* status;        // the status text shown for it
  uint32_t audio_track;      // after the command
  uint32_t subtitle_track;   // after the command; 0xFFFFFFFF off
};

struct CommandsSection {
  uint32_t test;
  const CommandEntry* entries;
  uint32_t count;
  const subtitles::SubtitleCueList* cues;
  uint32_t applied, carried_out, not_understood, refused;
  uint32_t seeks;
  float volume;
  uint8_t muted, paused;
  uint32_t pill_composites;
  uint32_t gain_ramps;
  // The command bar (test 30) and the quote search (test 32).
  uint32_t bar_submits, bar_refused, bar_composites, bar_rasters, bar_shown, bar_failures;
  uint8_t bar_open;
  float bar_spring;
  // The follow-ups (test 39).
  const uint8_t* search_text;
  uint32_t search_length;
  uint32_t match_index;
  uint32_t comparison_pictures;
  uint8_t comparison_on;
  // The quote search (test 32).
  uint8_t subtitle_state;
  uint32_t subtitle_status;
  uint32_t subtitle_composites;
  uint32_t generated_glyphs;
};

// Tests 29 and 30.
bool intents_section_judge(std::FILE* out, const CommandsSection& section, bool flag);
// Test 39.
bool followups_section_judge(std::FILE* out, const CommandsSection& section, bool flag);
// Test 32.
bool quote_section_judge(std::FILE* out, const CommandsSection& section, bool flag);

// The session's command log as entries (`storage`: kCommandEntries of
// them) with the counters and states the sections read.
void commands_collect(const ReportContext& context, CommandEntry* storage, CommandsSection* section);

bool report_commands_section(const ReportContext& context, bool flag);
// Test 32, after the fixture line.
bool report_quote_section(const ReportContext& context, bool flag);

}  // namespace media::program
