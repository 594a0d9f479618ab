// The playback speed and frame step checks of the end-of-run report (the
// speed test 43); the section replaces the check flag. The judge prints and
// answers from the plain record; the report's section collects it from the
// session.
#pragma once
#include <cstdint>
#include <cstdio>

#include "programs/player/report.h"

namespace media::program {

inline constexpr uint32_t kSpeedPhases = 5;
inline constexpr uint32_t kSpeedTones = 8;
inline constexpr uint32_t kFrameSteps = 5;

struct SpeedPhase {
  float speed;
  int64_t clock_start, media_start, clock_end, media_end;  // 100 ns
};
struct SpeedTone {
  float speed;
  uint32_t windows, marks, quiet_runs;
  double frequency_sum;  // Hz, one per window
  int64_t worst_mark;    // 100 ns
};
struct SpeedSection {
  SpeedPhase phases[kSpeedPhases];
  uint32_t phase_count;
  uint8_t done;
  SpeedTone tones[kSpeedTones];
  uint32_t tone_count;
  int64_t step_from;
  int64_t steps[kFrameSteps];
  uint32_t step_count;
  uint32_t steps_landed;
  uint32_t dropped;
};

bool speed_section_judge(std::FILE* out, const SpeedSection& section);
bool report_speed_section(const ReportContext& context, bool flag);

}  // namespace media::program
