// The fixture, timing and loopback-transfer checks of the end-of-run
// report's common tail: the fixture line (tests 31, 32, 33 and 53, which
// replaces the check flag), the HDR fixture (33), the underrun, hiccup and
// pause tests (3, 4 replacing the flag, 5), the pacing test (53), the HDR
// test (6), the
// tone-mapping rule of every other test and the "--http" transfer check.
// The judges print and answer from the plain record; the report's section
// collects it from the session.
#pragma once
#include <cstdint>
#include <cstdio>

#include "programs/player/report.h"

namespace media::program {

struct FixtureSection {
  uint32_t test;
  uint32_t presented, dropped, out_of_order, hidden, skipped;
  uint32_t pcm_frames, sample_rate;
  uint8_t audio_state;
  uint64_t samples_indexed, index_bytes;
  uint32_t width, height;
  uint8_t hevc, ten_bit;
  int64_t interval;       // presentation interval, 100 ns
  int64_t last_pts;       // the last presented picture's time
  int64_t first_after_run;
  int64_t clock_after_run;  // clock start - Run; 0 when the clock never started
  int64_t latest_flip_late;
  uint64_t wall_ms;
  uint32_t tone_mapped;
  uint32_t reanchors;
  uint64_t silence_frames;
  uint32_t underruns_bridged;
  // Test 53: the run's pacing record (Part of the statistics block).
  uint8_t wait_allowed;
  uint8_t av1_platform;                 // the platform's AV1 decoder decoded the pictures
  int64_t playing_time, paused_time;    // wall time, 100 ns
  uint64_t playing_cpu[2], paused_cpu[2];  // presentation thread, worker; 100 ns
  uint32_t waits, worker_waits, waits_settled;
  // "--http".
  uint8_t http;           // the run asked for the loopback transfer
  uint8_t through_http;   // the session reads through the HTTP source
  uint64_t bytes_received;
  uint32_t range_requests, failed_requests;
  uint64_t served_size;
  // Test 7: the dock's presents (all, and while paused), the seeks asked
  // for and those the player refused, the seek bar's lane (its scrub
  // offset), the seek generation on screen and the keyframe-preview flag.
  uint32_t hud_presents, hud_paused_presents;
  uint32_t seeks, rejected_seeks;
  float lane;
  uint32_t generation_on_screen;
  uint8_t preview_shown;
};

// The anamorphic test (34): the picture description, the window and the
// picture placed in it.
struct AnamorphicSection {
  uint32_t coded_width, coded_height;
  uint32_t crop[4];  // left, top, right, bottom
  uint32_t stream_sar[2], container_sar[2], sar[2];
  uint8_t sar_source;  // 0 square, 1 stream, 2 container
  uint32_t shown_width, shown_height;
  ColourDescription stream_colour, container_colour;
  uint32_t colour;  // in use: primaries << 24 | transfer << 16 | full << 8 | matrix
  uint32_t renderer_sar[2];
  uint32_t window_width, window_height;
  uint32_t picture[4];  // left, top, width, height in the window
};
// Prints "Anamorphic: ..."; keeps the flag only if every value is the
// fixture's.
bool anamorphic_section_judge(std::FILE* out, const AnamorphicSection& section, bool flag);
// Test 34, after the voice section.
bool report_anamorphic_section(const ReportContext& context, bool flag);

bool fixture_group(uint32_t test);
bool fixtures_section_judge(std::FILE* out, const FixtureSection& section, bool flag);
bool report_fixtures_section(const ReportContext& context, bool flag);

}  // namespace media::program
