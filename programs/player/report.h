// The single-file run's report: the stream lines printed right after the
// open, the check flag's common start, and the end-of-run report as an
// ordered list of sections. Each section is given the run's ReportContext
// and the check flag and answers the flag it leaves: a section that keeps
// the flag answers (flag && its own condition), one that replaces it answers
// its own result. The flag is never printed.
//
// Main thread only, after the run loop returned (the sections read the
// session's counters; the engine's threads stop only at the close).
#pragma once
#include <cstdint>
#include <cstdio>

#include "engine/player/player_open_config.h"
#include "engine/render/presenter_timing.h"
#include "programs/player/harness_measurements.h"

namespace media::player {
struct PlayerSession;
}
namespace media::render {
struct PlayerView;
}

namespace media::program {

struct FaultInjection;
struct PlayerOptions;
struct TestRun;

// The run as every section sees it.
struct ReportContext {
  player::PlayerSession* session;
  const render::PlayerView* view;
  const player::PlayerOpenConfig* config;
  uint32_t test;                  // TestMode, 0 none
  bool run_ok;                    // player_run_loop's result
  uint64_t allocations;           // counted during the run loop
  uint64_t wall_ms;
  const PlayerOptions* options;   // "--expect-previews", "--http-slow", ...
  uint64_t served_size;           // the "--http" file's size, 0 without it
  const FaultInjection* injection;  // the test's injector, or null
  uint32_t out_of_order;          // presented pictures earlier than the one before, same seek generation
  uint32_t validated;             // presented pictures in order and within the media
  std::FILE* out;
  const TestRun* test_run;  // the test's audio controls and injector; null without a test
  const char* media;        // what the open took (the bookmark test opens it again)
};

using ReportSection = bool (*)(const ReportContext& context, bool flag);

// Record times (100 ns) as the report prints them.
inline double report_seconds(int64_t t) { return double(t) / 1e7; }
inline double report_ms(int64_t t) { return double(t) / 1e4; }

// A judge's conditions, checked one by one: each that does not hold prints
// "FAIL: SECTION: CONDITION (VALUES)", naming it with the values it was
// judged on, and clears `ok`; report_check answers whether it held.
// `values` is a printf format for what follows it (left out for none).
struct ReportChecks {
  std::FILE* out;
  const char* section;
  bool ok;
};
inline ReportChecks report_checks(std::FILE* out, const char* section) { return ReportChecks{out, section, true}; }
bool report_check(ReportChecks* checks, bool holds, const char* condition, const char* values, ...)
    __attribute__((format(printf, 4, 5)));
bool report_check(ReportChecks* checks, bool holds, const char* condition);

// The key hook's audio words as the test left them (0 without a test): the
// dialogue clarity mode and the binaural flag.
uint32_t report_clarity(const ReportContext& context);
uint32_t report_binaural(const ReportContext& context);
// The sound chain's peak meter as a level (0 for -144 dB and below).
float report_peak_level(const player::PlayerSession* session);
// What the presenter showed at a landing as the caption check's expectation.
CaptionExpectation report_captions_of(const render::ShownCueRecord& shown);

// ---- stream lines ------------------------------------------------------------

// Names of ISO/IEC 23091-2 code points; "unspecified" for every code not
// listed.
const char* colour_primaries_name(uint32_t code);
const char* colour_transfer_name(uint32_t code);
const char* colour_matrix_name(uint32_t code);

// The stream's own description and sample aspect, from the first parameter
// set the open's parser accepted (AV1 carries neither here: unspecified, 0:0).
struct StreamValues {
  ColourDescription colour;
  uint32_t sar_w, sar_h;
};
StreamValues report_stream_values(const player::PlayerSession* session);
// The byte size of the container reader's sample index: the ISO BMFF
// sample tables or the Matroska index, as their work area holds them.
uint64_t report_sample_index_bytes(const player::PlayerSession* session);
// The container's own description (values above 255 read as unspecified).
ColourDescription report_container_colour(const player::PlayerSession* session);

// "Stream: ...", "Picture: ..." and "Colour: ..." of the open session, or the
// music-mode line alone for media without a picture track.
void report_stream_lines(const player::PlayerSession* session, std::FILE* out);

// ---- the check flag's start ---------------------------------------------------

// The session's counters the start reads.
struct CheckCounters {
  uint32_t presented;
  uint32_t dropped;
  uint32_t hidden;
  uint32_t validated;
  uint32_t out_of_order;
  uint64_t pcm_frames;
  uint32_t reorder_depth;
  uint8_t hevc;
};

// The four start groups: tests with expectations of their own, tests that
// skip the frame checks, the 72-picture clip's exact counts, and no test.
// Each count that fails is named on `out`.
bool check_flag_start(uint32_t test, const CheckCounters& counters, std::FILE* out);

// ---- the ordered report -------------------------------------------------------

// The statistics block; sets the flag to its common start at its end.
bool report_statistics_section(const ReportContext& context, bool flag);

// The sections that follow the statistics, in order: each test's own
// section, then the common tail (track catalogue, fixtures and timing,
// voice). The last section runs after player_session_close.
struct ReportPlan {
  const ReportSection* sections;
  uint32_t count;
  ReportSection after_close;  // or null
};

// The plan of a test: its own sections, then the common tail.
ReportPlan report_plan(uint32_t test);

// Runs the statistics, the plan's sections, closes the session, runs the
// last section; answers the check flag.
bool report_run(const ReportContext& context);

}  // namespace media::program
