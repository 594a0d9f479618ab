// The picture-quality checks of the end-of-run report: neural reuse (test
// 40, replaces the check flag) and paused inspection (test 41, keeps it
// only if it was true and its checks hold). The judges print and answer
// from the plain records; the report's sections collect them.
#pragma once
#include <cstdint>
#include <cstdio>

#include "programs/player/report.h"
#include "programs/player/report_loop.h"

namespace media::program {

struct NeuralReusePhase {
  uint32_t reused, computed;
  int64_t gpu_total;  // of the neural conversions, 100 ns
  uint32_t conversions;
  uint32_t shown, dropped;
  uint32_t within[4];  // shown within 0.5, 1, 2 and 3 s of a landing
};
struct NeuralReuseSection {
  NeuralReusePhase phases[3];  // off, exact, tolerant
  uint8_t done;
  int64_t interval;  // the presentation interval, 100 ns
  uint32_t presented, out_of_order;
};
double neural_reuse_percent(const NeuralReusePhase& phase);
bool neural_reuse_section_judge(std::FILE* out, const NeuralReuseSection& section);

inline constexpr uint32_t kPausedUpdates = 4;
inline constexpr uint32_t kPausedCaptures = 8;
struct PausedUpdate {
  uint8_t level;
  uint32_t guided;
  uint8_t comparison;
  uint8_t refresh_landing;
  int64_t presented_after, gpu_after;  // from the key, 100 ns
};
struct PausedSection {
  PausedUpdate updates[kPausedUpdates];
  uint32_t update_count;
  ScreenCapture captures[kPausedCaptures];
  uint32_t capture_count;
  uint32_t refresh_landings;
};
bool paused_section_judge(std::FILE* out, const PausedSection& section, bool flag);

bool report_neural_reuse_section(const ReportContext& context, bool flag);
bool report_paused_section(const ReportContext& context, bool flag);

}  // namespace media::program
