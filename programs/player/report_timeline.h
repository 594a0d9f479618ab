// The timeline (every media with chapters or scenes), the chapters test 38
// and the window-stall test 55 of the end-of-run report. The timeline and
// test 38 keep the check flag only if it was true and their conditions
// hold; test 55 replaces it. *_collect reads the session after the run loop
// returned (main thread); *_judge prints and answers from the plain record.
#pragma once
#include <cstdint>
#include <cstdio>

#include "engine/player/chapter_index.h"
#include "engine/player/player_scripts.h"
#include "programs/player/harness_measurements.h"
#include "programs/player/report.h"

namespace media::program {

inline constexpr uint32_t kTimelineListed = 8;
inline constexpr uint32_t kChapterNavigations = 8;
inline constexpr uint32_t kChapterScriptCommands = 7;

struct TimelineSection {
  uint32_t test;
  const player::ChapterIndex* index;  // chapters and scene marks
  const player::SceneStatistics* scenes;
  const player::ChapterJournal* journal;  // the navigations
  PackedLevels dock_marks;
  // Test 38.
  const player::ScriptRecord* commands;
  uint32_t command_count;
  uint32_t renderer_cuts;
  uint32_t luma_pictures;
  uint8_t chapter_track_offered;  // a text track of the media is offered as subtitles
};

// Printed for any media with at least 2 chapters or 1 scene, and for test
// 38; nothing otherwise.
bool timeline_wanted(const TimelineSection& section);
void timeline_print(std::FILE* out, const TimelineSection& section);
// Test 38's judgement after the timeline lines.
bool chapters_judge(std::FILE* out, const TimelineSection& section, bool flag);

struct WindowStallSection {
  uint32_t stalls;
  uint32_t presented, dropped;
  uint32_t input_events;
  int64_t input_wait_most;  // 100 ns
  uint8_t window_thread;
};
// Replaces the flag.
bool window_stall_judge(std::FILE* out, const WindowStallSection& section);

bool report_timeline_section(const ReportContext& context, bool flag);
bool report_window_stall_section(const ReportContext& context, bool flag);

}  // namespace media::program
