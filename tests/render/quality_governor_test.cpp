// The quality governor on an injected clock: the step-down rules, back-off,
// step-up conditions, modes, the log and the p95.
#include <gtest/gtest.h>

#include "engine/render/quality_governor.h"

using namespace media::render;

namespace {

constexpr int64_t kBudget = 166667;  // 60 fps in 100 ns
constexpr int64_t kMs = 10000;

struct GovernorRig {
  QualityGovernor g;
  int64_t now = 1000 * kMs;
  GovernorRig() { quality_init(&g, quality_default_settings()); }
  // n samples of `time` at the current level, 16.7 ms apart; true when any changed the level.
  bool feed(int n, int64_t time, int64_t queued = 10 * kBudget) {
    bool changed = false;
    for (int i = 0; i < n; ++i) {
      now += kBudget;
      changed |= quality_add_sample(&g, g.level, time, 7, kBudget, now, queued);
    }
    return changed;
  }
};

TEST(QualityGovernor, StepDownRules) {
  {  // Nineteen samples above the budget with runs broken: nothing by the p95 rule.
    GovernorRig r;
    for (int i = 0; i < 19; ++i) EXPECT_FALSE(r.feed(1, i % 3 == 2 ? kBudget / 4 : kBudget * 2)) << i;
    EXPECT_EQ(r.g.level, kLevelEdge);
    EXPECT_TRUE(r.feed(1, kBudget * 2));  // the twentieth: the p95 rule
  }
  {  // Four consecutive samples over the budget step down at the fourth.
    GovernorRig r;
    EXPECT_FALSE(r.feed(3, kBudget + 1));
    EXPECT_TRUE(r.feed(1, kBudget + 1));
    EXPECT_EQ(r.g.level, kLevelBilinear);
    EXPECT_EQ(r.g.steps_down, 1u);
    EXPECT_EQ(r.g.log[0].reason, kReasonTooSlow);
    EXPECT_FALSE(r.feed(10, kBudget * 3));  // nothing below bilinear
  }
  {  // Emergency: less than 0.1 s queued and one sample above half the budget.
    GovernorRig r;
    EXPECT_TRUE(r.feed(1, kBudget * 6 / 10, 5 * kMs));
    EXPECT_EQ(r.g.emergency_steps, 1u);
    GovernorRig unknown;
    EXPECT_FALSE(unknown.feed(1, kBudget * 6 / 10, -1));
  }
}

TEST(QualityGovernor, BackOffDoublesAndIsForgotten) {
  GovernorRig r;
  quality_set_neural_possible(&r.g, true, r.now);
  const int64_t fast = kBudget / 4;
  r.feed(4, kBudget * 2);  // level 1 -> 2, back-off 2 s for level 1
  ASSERT_EQ(r.g.level, kLevelBilinear);
  EXPECT_EQ(r.g.levels[kLevelEdge].back_off, 2000 * kMs);
  const int64_t down_at = r.now;
  // A full quiet window comes after 32 samples (0.53 s), but no step up
  // before the back-off (2 s), nor while level 1's too-slow p95 is less than
  // 30 s old.
  EXPECT_FALSE(r.feed(32, fast));
  while (r.now + kBudget <= down_at + 30000 * kMs) ASSERT_FALSE(r.feed(1, fast));
  EXPECT_TRUE(r.feed(2, fast));
  ASSERT_EQ(r.g.level, kLevelEdge);
  r.feed(4, kBudget * 2);  // down again within 10 s of returning: 4 s
  EXPECT_EQ(r.g.levels[kLevelEdge].back_off, 4000 * kMs);
  for (int64_t expected : {8000, 16000, 32000, 64000, 64000}) {
    const int64_t t = r.now;
    while (r.g.level != kLevelEdge) r.feed(1, fast);
    EXPECT_GE(r.now - t, 30000 * kMs);
    r.feed(4, kBudget * 2);
    EXPECT_EQ(r.g.levels[kLevelEdge].back_off, expected * kMs);
  }
  // Back at level 1 for more than 10 s without a change: the back-off is gone.
  while (r.g.level != kLevelEdge) r.feed(1, fast);
  r.g.mode = kQualityEdge;  // pinned, so that the quiet samples keep it here
  r.feed(700, fast);
  EXPECT_EQ(r.g.levels[kLevelEdge].back_off, 0);
}

TEST(QualityGovernor, StepUpConditions) {
  GovernorRig r;
  const int64_t fast = kBudget / 4;
  // Neural not possible: level 1 never steps up.
  EXPECT_FALSE(r.feed(200, fast));
  EXPECT_EQ(r.g.level, kLevelEdge);
  quality_set_neural_possible(&r.g, true, r.now);
  // A full window of 32 at the level and 1 s since the last change are needed.
  GovernorRig s;
  quality_set_neural_possible(&s.g, true, s.now);
  s.g.last_change = s.now;
  EXPECT_FALSE(s.feed(31, fast));
  bool changed = false;
  int fed = 0;
  while (!changed) changed = s.feed(1, fast), ++fed;
  EXPECT_EQ(s.g.level, kLevelNeural);
  EXPECT_GE(31 + fed, 60);  // 1 s of 16.7 ms pictures
  EXPECT_EQ(s.g.steps_up, 1u);
  EXPECT_EQ(s.g.log[0].reason, kReasonRoom);
  // Samples of another level are counted apart and judge nothing.
  EXPECT_FALSE(quality_add_sample(&s.g, kLevelBilinear, kBudget * 9, 7, kBudget, s.now, -1));
  EXPECT_EQ(s.g.samples_elsewhere, 1u);
  // Neural becoming impossible at level 0 in Auto drops to edge-directed.
  quality_set_neural_possible(&s.g, false, s.now);
  EXPECT_EQ(s.g.level, kLevelEdge);
  EXPECT_EQ(s.g.log[1].reason, kReasonNeuralImpossible);
}

TEST(QualityGovernor, ModesLogAndBudget) {
  GovernorRig r;
  quality_set_mode(&r.g, kQualityBilinear, r.now);
  EXPECT_EQ(r.g.level, kLevelBilinear);
  EXPECT_EQ(r.g.mode_changes, 1u);
  EXPECT_FALSE(r.feed(100, kBudget / 10));  // fixed: judged, never moved
  EXPECT_EQ(r.g.sample_count, 32u);
  quality_set_mode(&r.g, kQualityNeural, r.now);
  EXPECT_EQ(r.g.level, kLevelNeural);
  quality_set_mode(&r.g, kQualityAuto, r.now);  // neural impossible: back to edge
  EXPECT_EQ(r.g.level, kLevelEdge);
  EXPECT_EQ(r.g.log[2].reason, kReasonNeuralImpossible);
  EXPECT_EQ(r.g.log[2].p95, 0);
  EXPECT_EQ(r.g.mode_changes, 2u);
  for (int i = 0; i < 20; ++i) quality_set_mode(&r.g, uint8_t(1 + i % 3), r.now);
  EXPECT_EQ(r.g.decision_count, 23u);  // counted beyond the 16 logged
  EXPECT_EQ(r.g.log[15].level_to, kLevelNeural);
  // The newest decision is kept past the log's end: neural to edge, by hand.
  EXPECT_EQ(r.g.last_decision.level_from, kLevelNeural);
  EXPECT_EQ(r.g.last_decision.level_to, kLevelEdge);
  EXPECT_EQ(r.g.last_decision.reason, kReasonUser);
  // Budget drift: 0.4 % keeps the window, 4 % resets it.
  GovernorRig b;
  b.feed(10, kBudget / 4);
  EXPECT_FALSE(quality_add_sample(&b.g, b.g.level, kBudget / 4, 7, 166000, b.now, -1));
  EXPECT_EQ(b.g.sample_count, 11u);
  EXPECT_FALSE(quality_add_sample(&b.g, b.g.level, kBudget / 4, 7, 160000, b.now, -1));
  EXPECT_EQ(b.g.sample_count, 1u);
  EXPECT_FALSE(quality_add_sample(&b.g, b.g.level, 10, 7, 0, b.now, -1));  // refused
  EXPECT_FALSE(quality_add_sample(&b.g, b.g.level, -1, 7, kBudget, b.now, -1));
  EXPECT_STREQ(quality_mode_name(0), "Auto");
  EXPECT_STREQ(quality_level_name(1), "Edge-directed");
  EXPECT_STREQ(quality_level_name(3), "");
}

TEST(QualityGovernor, P95) {
  GovernorRig r;
  EXPECT_EQ(quality_p95(&r.g), 0);
  r.g.mode = kQualityBilinear;
  quality_add_sample(&r.g, r.g.level, 42, 7, kBudget, r.now, -1);
  EXPECT_EQ(quality_p95(&r.g), 42);
  for (int i = 1; i < 32; ++i) quality_add_sample(&r.g, r.g.level, 1000 - i, 7, kBudget, r.now, -1);
  EXPECT_EQ(quality_p95(&r.g), 998);  // of 32, the second largest
}

}  // namespace
