// The timeline (every media with chapters or scenes), the chapters test 38,
// the music test 45, the window-stall test 55 and the auto-horizon tests 56
// and 57 of the end-of-run report. The timeline and test 38 keep the check
// flag only if it was true and their conditions hold; tests 45 and 55 to 57
// replace it. *_collect reads the session after the run loop
// returned (main thread); *_judge prints and answers from the plain record.
#pragma once
#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/player/chapter_index.h"
#include "engine/player/player_scripts.h"
#include "engine/player/selftest_scenarios.h"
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

// Test 45: the audio-only picture. Pictures are the visualiser's frames
// (made by the worker, shown by the view), composites the view's draws of
// the audio visual.
struct MusicSection {
  uint8_t ran;         // the run loop's music scenario came to its end
  uint8_t music_mode;
  uint32_t made, dropped;                  // made by the worker; lost to a full ring
  uint32_t shown, passed_over, left_epoch; // taken; taken and replaced in one pass; of an older seek
  int64_t lag_min, lag_max, lag_sum;       // 100 ns, over the shown
  float composite_rate;                    // a second, from the scenario's 1 s to its 2 s step
  int64_t refresh_period;                  // 100 ns; 0 unknown
  uint32_t composites;                     // in all
  uint32_t loudest[player::kMusicTones];
  uint32_t tone_bands[player::kMusicTones];
  uint8_t landed;                          // the "next chapter" seek landed
  int64_t landed_pts, landed_latency;
  uint32_t paused_pictures, paused_composites;
  uint32_t presented, dropped_pictures;    // video pictures
};
// Replaces the flag.
bool music_judge(std::FILE* out, const MusicSection& section);

struct WindowStallSection {
  uint32_t stalls;
  uint32_t presented, dropped;
  uint32_t input_events;
  int64_t input_wait_most;  // 100 ns
  uint8_t window_thread;
};
// Replaces the flag.
bool window_stall_judge(std::FILE* out, const WindowStallSection& section);

// Tests 56 and 57: the three readouts against the program's own rendering
// of the pictures shown. Replaces the flag.
inline constexpr uint32_t kHorizonWidth = 640;
inline constexpr uint32_t kHorizonHeight = 352;
inline constexpr float kHorizonGridLimit = 24.0f;  // codes
struct AutoHorizonSection {
  uint8_t crop_bars;  // test 57
  uint8_t valid;      // the scenario ran to its end
  const player::HorizonReadout* readouts;
  uint32_t count;
  uint32_t pictures_measured;
  uint32_t histogram_readbacks;
  uint32_t dropped;
  // The pictures shown for truths A and B (horizon_test_picture with
  // crop_bars), drawn once by the caller: each is sixteen samples a pixel.
  const uint8_t* picture_a;
  const uint8_t* picture_b;
};
// The picture shown for a truth angle (A for a positive one, else B), 640 x
// 352 luma bytes, with test 57's letterbox bars when `bars`.
void horizon_test_picture(double truth, bool bars, std::vector<uint8_t>* out);
// The 4 x 4 grid (full-range codes) the view should show of `source`
// through the readout's level, region and shown size, and the largest
// distance of the measured grid from it.
void horizon_grid_prediction(const player::HorizonReadout& readout, const uint8_t* source, float grid[16]);
float horizon_grid_worst(const player::HorizonReadout& readout, const uint8_t* source);
bool auto_horizon_judge(std::FILE* out, const AutoHorizonSection& section);

bool report_timeline_section(const ReportContext& context, bool flag);
bool report_music_section(const ReportContext& context, bool flag);
bool report_window_stall_section(const ReportContext& context, bool flag);
bool report_auto_horizon_section(const ReportContext& context, bool flag);

}  // namespace media::program
