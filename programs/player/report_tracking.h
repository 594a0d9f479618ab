// The tracking, vibrometry and stabilisation checks of the end-of-run
// report (tests 51, 59, 60 and 61). Each replaces the check flag by its own
// result. *_judge prints and answers from the plain record; the report's
// sections collect the records from the session.
#pragma once
#include <cstdint>
#include <cstdio>

#include "engine/player/player_services.h"
#include "programs/player/harness_measurements.h"
#include "programs/player/report.h"
#include "programs/player/report_view.h"

namespace media::program {

// The tracking clip's square: its centre x (a fraction of the 64-sample
// width) at media time t, and the view centre expected there.
double tracking_square_centre(int64_t t);
double tracking_view_centre(int64_t t);

struct TrackingSample {
  int64_t time;  // media time of the picture
  float view_x;
  float focus_x;          // audio focus
  uint8_t state;          // 1 tracking, 2 lost and holding
  int64_t measured_time;  // the picture the tracker last measured
  float estimate_x;
  float zoom;
};

struct TrackingSection {
  const TrackingSample* samples;
  uint32_t count;
  uint32_t tracker_events;
  const char* cue;  // the status cue shown last
  LiveZoomChange first_change;
  uint32_t change_count;  // live zoom changes recorded
  int64_t refresh_period;
  uint32_t dropped;
};
bool tracking_section_judge(std::FILE* out, const TrackingSection& section);

// The micro-motion self-test's readout as the runtime keeps it.
using VibrometryReadout = player::VibrometryLook;
struct VibrometrySection {
  uint32_t test;                  // 59 or 60
  VibrometryReadout readouts[2];  // while tracking, with micro-motion
  uint8_t phases_done[2];
  uint32_t dropped;
};
const char* vibrometry_channel_name(uint32_t channel);
bool vibrometry_section_judge(std::FILE* out, const VibrometrySection& section);

struct StabiliseSection {
  const StabiliserOffsetLog* log;
  int64_t on_time, off_time;
  int64_t log_end;  // the newest logged offset's time
  uint32_t steadied, measured;
  uint8_t on_result, off_result;  // CommandResult of the two commands
  uint8_t already_off;
  uint8_t done;
  uint32_t spots;
  uint32_t dropped;
};
bool stabilise_section_judge(std::FILE* out, const StabiliseSection& section);

bool report_tracking_section(const ReportContext& context, bool flag);
bool report_vibrometry_section(const ReportContext& context, bool flag);
bool report_stabilise_section(const ReportContext& context, bool flag);

}  // namespace media::program
