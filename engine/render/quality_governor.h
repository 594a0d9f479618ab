// The quality governor: picks the enlargement method (neural, edge-directed,
// bilinear) so that the GPU time per picture stays inside the frame budget.
// It judges the 95th percentile of the last 32 conversions at the current
// level, steps down at once when the GPU falls behind, steps up only after a
// quiet period, and backs off longer each time a level proves too slow.
// Times are 100 ns units; `now` is the engine clock.
//
// Threads: the presentation thread only; the player program reads the log
// and counters after the run has ended.
#pragma once
#include <cstddef>
#include <cstdint>

namespace media::render {

// The settings the presenter gives (80 bytes, in this order).
struct QualitySettings {
  double high_ratio;          // step down when the p95 exceeds budget x this (0.85)
  double low_ratio;           // step up only below budget x this (0.55)
  uint32_t minimum_samples;   // 20
  uint32_t over_budget_limit; // 4 consecutive samples over the budget
  int64_t up_spacing;         // 1 s since the last change before a step up
  int64_t first_back_off;     // 2 s
  int64_t longest_back_off;   // 64 s
  int64_t back_off_reset;     // 10 s without a change forgets a level's back-off
  int64_t slow_memory;        // 30 s: a level judged too slow this recently is not stepped up to
  int64_t emergency_queue;    // 0.1 s of queued pictures
  double emergency_ratio;     // 0.5
};
static_assert(sizeof(QualitySettings) == 80);

// The presenter's settings above.
QualitySettings quality_default_settings();

enum QualityMode : uint8_t { kQualityAuto = 0, kQualityNeural = 1, kQualityEdge = 2, kQualityBilinear = 3 };
enum QualityLevel : uint8_t { kLevelNeural = 0, kLevelEdge = 1, kLevelBilinear = 2 };
enum QualityReason : uint8_t { kReasonTooSlow = 0, kReasonRoom = 1, kReasonUser = 2, kReasonNeuralImpossible = 3 };

struct QualityDecision {
  int64_t time;
  uint8_t level_from;
  uint8_t level_to;
  uint8_t reason;  // QualityReason
  int64_t p95;
  int64_t budget;
};

inline constexpr uint32_t kQualityWindow = 32;
inline constexpr uint32_t kQualityLogEntries = 16;

struct QualityLevelState {
  int64_t last_p95;
  int64_t last_p95_time;
  int64_t not_before;  // no step up to this level before this time
  int64_t back_off;
};

struct QualityGovernor {
  QualitySettings settings;
  uint8_t mode;    // QualityMode
  uint8_t level;   // QualityLevel
  uint8_t neural_possible;
  int64_t samples[kQualityWindow];
  uint32_t sample_count;  // saturates at 32
  uint32_t write_index;
  uint32_t over_budget_run;
  uint64_t key;
  int64_t budget;
  int64_t last_change;
  QualityLevelState levels[3];
  QualityDecision log[kQualityLogEntries];
  uint64_t decision_count;  // also those beyond the 16 logged
  QualityDecision last_decision;  // the newest, logged or not (valid once the count is above 0)
  uint32_t samples_at_level, samples_elsewhere;
  uint32_t steps_down, steps_up, mode_changes, emergency_steps;
  uint32_t samples_per_level[3];
  int64_t largest_sample;
};

// Copies the settings; mode Auto, level edge-directed, neural not possible,
// everything else zero.
void quality_init(QualityGovernor* g, const QualitySettings& settings);
// One finished conversion at `level` that took `gpu_time`, for a picture of
// conversion `key` and frame `budget`, with `queued` presentation time
// ahead (negative: unknown). True when the level changed; false also for a
// refused sample (budget below 1, negative time).
bool quality_add_sample(QualityGovernor* g, uint8_t level, int64_t gpu_time, uint64_t key, int64_t budget,
                        int64_t now, int64_t queued);
// The presenter found a picture past its time: in Auto mode the governor
// steps down at once (an emergency step that counts the level as having
// spent the whole `budget`), so cheaper conversion comes before any picture
// is dropped. True when the level changed; false in a fixed mode, at the
// lowest level or without a budget.
bool quality_note_late(QualityGovernor* g, int64_t budget, int64_t now);
void quality_set_mode(QualityGovernor* g, uint8_t mode, int64_t now);
void quality_set_neural_possible(QualityGovernor* g, bool possible, int64_t now);
// The 95th percentile of the current window (element ceil(n x 0.95) - 1 of
// the sorted samples), 0 when empty.
int64_t quality_p95(const QualityGovernor* g);
// Records a change to `level` for `reason` and makes it (the window restarts).
void quality_log_decision(QualityGovernor* g, uint8_t level, uint8_t reason, int64_t now);
// "Auto", "Neural super-resolution", "Edge-directed", "Fast bilinear"; "" otherwise.
const char* quality_mode_name(uint8_t mode);
const char* quality_level_name(uint8_t level);

}  // namespace media::render
