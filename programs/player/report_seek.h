// The seek, scrub, DSP and subtitle sections of the end-of-run report
// (tests 8 to 16 and 22). Each section keeps the check flag only if it was
// true and its own condition holds.
//
// Two steps, as the statistics block: *_collect reads the session after the
// run loop returned (main thread), *_judge prints the lines and answers the
// flag from the plain record, so that the judgement can be checked on
// records of a test's own.
#pragma once
#include <cstdint>
#include <cstdio>

#include "engine/player/selftest_scenarios.h"
#include "programs/player/harness_measurements.h"
#include "programs/player/report.h"

namespace media::program {

// A seek lands exactly when its picture covers the target and the sound
// restarted within 20.9 us of it.
inline constexpr int64_t kSeekAudioTolerance = 209;
inline constexpr uint32_t kReportSeeks = 4;

// One seek as the section reads it. Times in 100 ns.
struct ReportSeek {
  int64_t target;
  int64_t request_time;  // engine clock
  int64_t landed_pts;
  int64_t landed_duration;
  int64_t latency;         // request to landing
  int64_t clock_resumed;   // engine clock the sound ran again; 0 never
  int64_t audio_position;  // media time the sound ran from after the landing
  uint8_t landed;
  uint8_t paused;               // made (and landed) while paused
  int32_t seek_id;              // the seek generation
  CaptionExpectation captions;  // the cues the view showed at the landing
};

// True when the seek landed, its picture covers the target and the audio
// lies within kSeekAudioTolerance of it.
bool report_seek_exact(const ReportSeek& seek);

// "Seek %u: ... exact|WRONG" with `suffix` before the line feed.
void report_seek_line(std::FILE* out, uint32_t number, const ReportSeek& seek, const char* suffix);

struct SeekSection {
  uint32_t test;
  uint32_t requested;
  uint32_t landed;
  ReportSeek seeks[kReportSeeks];  // a fifth and later landing reads the fourth
  DecoderSeekLog decoders;
  const subtitles::SubtitleCueList* cues;  // for the caption checks; may be null
  uint32_t presented, dropped, out_of_order;
  uint32_t queue_seeks;                 // seeks the presenter's queue answered
  uint32_t adopted;                     // pictures the queue adopted for a landing
  uint32_t forward_continuations;       // the worker's continued seeks
  uint64_t index_samples, index_bytes;  // test 22
};

// Tests 8, 9, 10, 12, 13 and 22; other tests answer the flag unchanged.
bool seek_section_judge(std::FILE* out, const SeekSection& section, bool flag);
void seek_section_collect(const ReportContext& context, SeekSection* section);

struct ScrubSection {
  uint32_t requests, sent, applied, coalesced, superseded;
  uint32_t frames_while_dragging, keyframe_previews;
  int64_t max_gap;
  uint32_t forward_frames, backward_frames;
  int64_t forward_gap, backward_gap;
  uint32_t preview_seeks_applied;
  uint8_t scrub_preview;    // the configuration's switch
  uint8_t expect_previews;  // "--expect-previews"
  uint8_t preview_on_screen;
  uint8_t last_was_release;
  uint8_t burst_done;
  uint8_t trace;  // "MEDIA_SCRUB_TRACE" present
  ReportSeek release;
  ReportSeek burst;  // its target is the expected landing
  uint32_t burst_superseded;
  const player::ScrubLanding* landings;  // frames shown while dragging (trace)
  uint32_t landing_count;
};

bool scrub_section_judge(std::FILE* out, const ScrubSection& section, bool flag);
void scrub_section_collect(const ReportContext& context, ScrubSection* section);

struct DspSection {
  uint64_t frames;
  float peak;
  float boost_db, gain_db;
  uint32_t resets;
  uint32_t clarity;
  uint32_t binaural;
};

bool dsp_section_judge(std::FILE* out, const DspSection& section, bool flag);

// Test 15 and test 16 judge the renderer's figures; no line but a failed
// check's.
struct SubtitleSection {
  uint32_t state;            // the session's, re-read from the renderer when ready
  uint32_t renderer_status;  // subtitle_status
  SubtitleSummary summary;   // cells, resident, distinct, generated, evictions, dropped, composites
  uint32_t cues_shown;
  uint64_t cue_count;
  int64_t prepared;  // 100 ns
  uint32_t composites;
};

bool subtitle_overflow_judge(std::FILE* out, const SubtitleSection& section, bool flag);
bool subtitle_missing_judge(std::FILE* out, const SubtitleSection& section, bool flag);

// The sections as the report plan runs them.
bool report_seek_section(const ReportContext& context, bool flag);
bool report_scrub_section(const ReportContext& context, bool flag);
bool report_dsp_section(const ReportContext& context, bool flag);
bool report_gpu_subtitles_section(const ReportContext& context, bool flag);
bool report_subtitle_state_section(const ReportContext& context, bool flag);
// Test 14, after the resize section: the captions at the release and the
// burst landings.
bool report_scrub_captions_section(const ReportContext& context, bool flag);

}  // namespace media::program
