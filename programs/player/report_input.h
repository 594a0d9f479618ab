// The volume-ramp and input-isolation checks of the end-of-run report (tests
// 28 and 37). Both keep the check flag only if it was true and their own
// checks hold. The judges print and answer from the plain records; the
// report's sections collect them from the session, its view and the fault
// injector.
#pragma once
#include <cstdint>
#include <cstdio>

#include "programs/player/report.h"

namespace media::program {

struct VolumeSection {
  float volume;
  uint8_t muted;
  uint32_t ramps;
  float largest_step;
  float peak;
  uint64_t frames_scaled;
};
bool volume_section_judge(std::FILE* out, const VolumeSection& section, bool flag);

struct IsolationSection {
  uint8_t isolation_on;
  uint32_t posted, dropped;
  int64_t activation_answer;
  int32_t injector_result;
  uint32_t seeks;
  uint8_t paused;
  uint32_t reanchors;
  uint8_t fullscreen;
  uint8_t quality_mode;
  uint8_t bar_open;
  uint32_t bar_submits;
  float volume;
  uint8_t muted;
  uint8_t foreground;  // the player's window has the focus now
};
bool isolation_section_judge(std::FILE* out, const IsolationSection& section, bool flag);

bool report_volume_section(const ReportContext& context, bool flag);
bool report_isolation_section(const ReportContext& context, bool flag);

}  // namespace media::program
