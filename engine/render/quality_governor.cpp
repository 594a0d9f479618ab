/*
 * Chooses one of three enlargement levels from measured GPU times. The main path,
 * quality_add_sample, files a time in a ring of samples, takes the 95th percentile and then steps
 * down, steps up or stays. A new key or a clearly different budget makes it forget what it had
 * learned about the levels. After quality_init, which must come first, each level change is logged
 * while g->level still holds the old level, and the window is then emptied so that times of two
 * levels do not mix.
 */
#include "engine/render/quality_governor.h"

#include <cstring>

namespace media::render {

namespace {

void clear_window(QualityGovernor* g) {
  g->sample_count = 0;
  g->write_index = 0;
  g->over_budget_run = 0;
}

// The first 16 decisions stay in the log; later ones reach only last_decision while the count goes
// on. Call it before assigning g->level, because the old level is read from there.
void log_entry(QualityGovernor* g, uint8_t to, uint8_t reason, int64_t p95, int64_t now) {
  g->last_decision = QualityDecision{now, g->level, to, reason, p95, g->budget};
  if (g->decision_count < kQualityLogEntries) g->log[g->decision_count] = g->last_decision;
  ++g->decision_count;
}

// Leaves level L for L + 1 because it was too slow, backing off longer each time.
bool step_down(QualityGovernor* g, int64_t p, int64_t sample, int64_t now, bool emergency) {
  const uint8_t L = g->level;
  if (L >= kLevelBilinear) return false;
  if (emergency) ++g->emergency_steps;
  QualityLevelState& s = g->levels[L];
  int64_t back_off = g->settings.first_back_off;
  // Doubles up to the cap: with the default settings 2 s, 4 s, 8 s and so on to 64 s.
  if (s.back_off > 0) back_off = s.back_off * 2 < g->settings.longest_back_off ? s.back_off * 2 : g->settings.longest_back_off;
  // Keeping the larger value lets one slow picture in a fast window count against this level when
  // a return to it is weighed.
  s.last_p95 = p > sample ? p : sample;
  s.last_p95_time = now;
  s.back_off = back_off;
  s.not_before = now + back_off;
  quality_log_decision(g, uint8_t(L + 1), kReasonTooSlow, now);
  return true;
}

}  // namespace

QualitySettings quality_default_settings() {
  return QualitySettings{0.85, 0.55, 20, 4, 10000000, 20000000, 640000000, 100000000, 300000000, 1000000, 0.5};
}

void quality_init(QualityGovernor* g, const QualitySettings& settings) {
  std::memset(g, 0, sizeof *g);
  g->settings = settings;
  g->mode = kQualityAuto;
  g->level = kLevelEdge;
  g->neural_possible = 0;
}

int64_t quality_p95(const QualityGovernor* g) {
  const uint32_t n = g->sample_count;
  if (n == 0) return 0;
  int64_t sorted[kQualityWindow];
  for (uint32_t i = 0; i < n; ++i) {
    const int64_t v = g->samples[i];
    uint32_t j = i;
    while (j > 0 && sorted[j - 1] > v) {
      sorted[j] = sorted[j - 1];
      --j;
    }
    sorted[j] = v;
  }
  // Rounds up in integers: 20 samples give index 1999 / 100 - 1 = 18, and 32 give 30, the second
  // largest, so one outlier does not decide a full window.
  return sorted[(n * 95 + 99) / 100 - 1];
}

void quality_log_decision(QualityGovernor* g, uint8_t level, uint8_t reason, int64_t now) {
  log_entry(g, level, reason, quality_p95(g), now);
  if (reason == kReasonTooSlow) ++g->steps_down;
  if (reason == kReasonRoom) ++g->steps_up;
  if (reason == kReasonUser) ++g->mode_changes;
  g->level = level;
  clear_window(g);
  g->last_change = now;
}

bool quality_add_sample(QualityGovernor* g, uint8_t level, int64_t gpu_time, uint64_t key, int64_t budget,
                        int64_t now, int64_t queued) {
  if (budget < 1 || gpu_time < 0 || level > kLevelBilinear) return false;
  const int64_t drift = budget > g->budget ? budget - g->budget : g->budget - budget;
  // Resets on a drift above 1 %: at a budget of 166667, a difference of 1666 passes (166600) and
  // 1667 resets (166700). Smaller drifts leave the stored budget alone, so they cannot add up
  // unnoticed.
  if (key != g->key || drift * 100 > g->budget) {
    g->key = key;
    g->budget = budget;
    std::memset(g->levels, 0, sizeof g->levels);
    clear_window(g);
    g->last_change = now;
  }
  ++g->samples_per_level[level];
  if (gpu_time > g->largest_sample) g->largest_sample = gpu_time;
  // A time from another level says nothing about the current one's cost, so it is counted but kept
  // out of the window.
  if (level != g->level) {
    ++g->samples_elsewhere;
    return false;
  }
  ++g->samples_at_level;
  g->samples[g->write_index] = gpu_time;
  g->write_index = (g->write_index + 1) % kQualityWindow;
  if (g->sample_count < kQualityWindow) ++g->sample_count;
  g->over_budget_run = gpu_time > budget ? g->over_budget_run + 1 : 0;
  const int64_t p = quality_p95(g);
  const QualitySettings& s = g->settings;
  QualityLevelState& here = g->levels[level];
  if (g->sample_count >= s.minimum_samples) {
    here.last_p95 = p;
    here.last_p95_time = now;
  }
  // Shortens only the next back-off; a not_before already set stays in force.
  if (now - g->last_change >= s.back_off_reset) here.back_off = 0;
  if (g->mode != kQualityAuto) return false;
  const double b = double(budget);
  // With little queued, one picture over half the budget is enough, without waiting for a
  // percentile. A negative `queued` means unknown and skips this.
  if (queued >= 0 && queued < s.emergency_queue && double(gpu_time) > b * s.emergency_ratio) {
    return step_down(g, p, gpu_time, now, true);
  }
  // This run can act before minimum_samples is reached.
  if (g->over_budget_run >= s.over_budget_limit) return step_down(g, p, gpu_time, now, false);
  if (g->sample_count >= s.minimum_samples && double(p) > b * s.high_ratio) return step_down(g, p, gpu_time, now, false);
  // Stepping up needs a full window, so at least 32 samples since the last change, besides the
  // time spacing and the low percentile.
  if (level == 0 || g->sample_count != kQualityWindow || now - g->last_change < s.up_spacing ||
      !(double(p) < b * s.low_ratio) || (level == kLevelEdge && g->neural_possible == 0)) {
    return false;
  }
  const QualityLevelState& up = g->levels[level - 1];
  if (now < up.not_before) return false;
  if (now - up.last_p95_time <= s.slow_memory && double(up.last_p95) > b * s.high_ratio) {
    return false;
  }
  quality_log_decision(g, uint8_t(level - 1), kReasonRoom, now);
  return true;
}

bool quality_note_late(QualityGovernor* g, int64_t budget, int64_t now) {
  if (g->mode != kQualityAuto || budget < 1) return false;
  // Before the first sample the governor has no budget of its own yet; the
  // decision log still wants the one the picture was judged by.
  if (g->budget < 1) g->budget = budget;
  // Passing the budget as the sample makes last_p95 at least the budget, which is above
  // high_ratio, so slow_memory also holds back a return.
  return step_down(g, quality_p95(g), budget, now, true);
}

void quality_set_mode(QualityGovernor* g, uint8_t mode, int64_t now) {
  g->mode = mode;
  if (mode >= kQualityNeural && mode <= kQualityBilinear) {
    // Fixed modes 1 to 3 map to levels 0 to 2.
    const uint8_t target = uint8_t(mode - 1);
    if (target != g->level) {
      log_entry(g, target, kReasonUser, quality_p95(g), now);
      ++g->mode_changes;
      g->level = target;
    }
  }
  clear_window(g);
  g->last_change = now;
  if (mode == kQualityAuto && g->level == kLevelNeural && g->neural_possible == 0) {
    // The window was emptied just above, hence the percentile of 0.
    log_entry(g, kLevelEdge, kReasonNeuralImpossible, 0, now);
    g->level = kLevelEdge;
    clear_window(g);
  }
}

void quality_set_neural_possible(QualityGovernor* g, bool possible, int64_t now) {
  g->neural_possible = possible ? 1 : 0;
  // A fixed Neural mode keeps its level here. When neural becomes possible nothing changes at
  // once; quality_add_sample may step up later.
  if (!possible && g->mode == kQualityAuto && g->level == kLevelNeural) {
    log_entry(g, kLevelEdge, kReasonNeuralImpossible, quality_p95(g), now);
    g->level = kLevelEdge;
    clear_window(g);
    g->last_change = now;
  }
}

const char* quality_mode_name(uint8_t mode) {
  switch (mode) {
    case kQualityAuto: return "Auto";
    case kQualityNeural: return "Neural super-resolution";
    case kQualityEdge: return "Edge-directed";
    case kQualityBilinear: return "Fast bilinear";
    default: return "";
  }
}

const char* quality_level_name(uint8_t level) { return level <= kLevelBilinear ? quality_mode_name(uint8_t(level + 1)) : ""; }

}  // namespace media::render
