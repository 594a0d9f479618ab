// The stats panel and flight recorder checks of the end-of-run report (the
// telemetry test 49); the section replaces the check flag. The judge prints
// and answers from the plain record; the report's section collects it from
// the session.
#pragma once
#include <cstdint>
#include <cstdio>

#include "engine/base/event_log.h"
#include "programs/player/report.h"

namespace media::program {

inline constexpr uint32_t kTelemetryReadouts = 6;
inline constexpr uint32_t kMergedEvents = 16;

struct TelemetryReadout {
  const char* text;  // as shown, lines separated by line feeds
  uint8_t applied_level;
  uint32_t explains_change;  // non-zero: a why readout of a governor change
  uint8_t level_left;
  uint8_t suppressed;
  int64_t p95, budget;  // 100 ns
  uint64_t frames_shown;
  uint8_t kind;  // 0 panel, else why
};

struct TelemetrySection {
  TelemetryReadout readouts[kTelemetryReadouts];
  uint32_t count;
  uint8_t done;
  uint8_t panel_live;
  const player::EventLog* presentation;
  const player::EventLog* worker;
  uint32_t first_tier_set;
  uint64_t first_tier_p95;
  uint32_t execution_state;
  uint8_t night_mode;
};

// "%s needed %lld.%lld ms": the level's name and p95 rounded to 0.1 ms.
void telemetry_needed_phrase(uint8_t level, int64_t p95, char* out, uint32_t capacity);

// The newest min(total, 16) entries of both logs, oldest first; on equal
// times the worker's entry comes first. Returns the count.
uint32_t telemetry_merge_events(const player::EventLogEntry* presentation, uint32_t presentation_count,
                                const player::EventLogEntry* worker, uint32_t worker_count, player::EventLogEntry* out);

bool telemetry_section_judge(std::FILE* out, const TelemetrySection& section);
bool report_telemetry_section(const ReportContext& context, bool flag);

}  // namespace media::program
