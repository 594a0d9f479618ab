// The pacing pass against a scripted audio clock and a scripted `now`, on
// an offscreen presenter with hand-filled slots: late drops, wake requests,
// seeks, reorder depth, refresh periods, the idle wait and the clock's
// fallbacks.
#include <gtest/gtest.h>

#include "tests/presenter/presenter_rig.h"

namespace {

using namespace velio_test;

constexpr int64_t kT0 = 10000000;  // the clock's anchor on the engine clock
constexpr PresenterPassFlags kPlaying{0, 0};

struct PassRig {
  PresenterRig rig;
  ScriptedClock clock;
  PlayerView* v = nullptr;
  PassRig() {
    EXPECT_TRUE(rig.open(64, 48, 64, 48, true));
    v = rig.view.get();
    v->last_device_poll = kT0;  // the device poll is not what these passes are about
  }
  int32_t pass(int64_t now, PresenterPassFlags flags = kPlaying) { return presenter_pass(v, &clock.clock, now, flags); }
};

// The governor at its cheapest level: nothing left to step down to, so a
// late picture behind which a newer one is due is dropped at once.
void at_lowest_level(PlayerView* v) { v->conversion.governor.level = kLevelBilinear; }

TEST(PresenterPass, AHeadLaterThanItsDurationGivesWayToANewerDuePictureAndIsLogged) {
  struct Case {
    int64_t duration, lateness;
    bool dropped;
  };
  const Case cases[] = {{400000, 400001, true}, {400000, 400000, false}, {0, 1, true}, {0, 0, false}};
  for (const Case& c : cases) {
    PassRig p;
    at_lowest_level(p.v);
    ASSERT_TRUE(p.clock.anchor(kT0, 0, 0));
    p.rig.fill(0, 1000000, c.duration);
    // The next picture starts where the head ends: due exactly when the head
    // has become late.
    p.rig.fill(1, 1000000 + std::max<int64_t>(c.duration, 1), 400000);
    int64_t due = p.clock.due(1000000, kT0);
    EXPECT_EQ(p.pass(due + c.lateness), 0);
    EXPECT_EQ(p.v->late_drop_count, c.dropped ? 1u : 0u) << c.duration << " " << c.lateness;
    EXPECT_EQ(p.v->presented_count, c.dropped ? 0u : 1u);
    EXPECT_EQ(p.v->late_shown_count, 0u);
    ASSERT_EQ(p.v->timing_count, 1u);
    EXPECT_EQ(p.v->timing_log[0].pts, 1000000);
    EXPECT_EQ(p.v->timing_log[0].due, due);
    EXPECT_EQ(p.v->timing_log[0].dropped, c.dropped ? 1 : 0);
    if (c.dropped) {
      EXPECT_EQ(p.v->late_by, c.lateness);
      EXPECT_EQ(p.v->late_by_media, 0);
    }
  }
}

// A late head with nothing newer that could take its place is shown: the
// picture moves on at whatever rate the pictures arrive.
TEST(PresenterPass, ALatePictureIsShownWhenNothingNewerIsDue) {
  struct Case {
    const char* what;
    int64_t next_pts;  // 0: none queued
    uint32_t depth;
    bool dropped;
  };
  const Case cases[] = {
      {"alone", 0, 0, false},
      {"the next one not yet due", 3000000, 0, false},
      {"the next one due but still waiting on the reorder depth", 1400000, 1, false},
      {"the next one due", 1400000, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PassRig p;
    at_lowest_level(p.v);
    ASSERT_TRUE(p.clock.anchor(kT0, 0, 0));
    p.v->queue.reorder_depth = c.depth;
    p.rig.fill(0, 1000000, 400000);
    if (c.next_pts != 0) p.rig.fill(1, c.next_pts, 400000);
    const int64_t due = p.clock.due(1000000, kT0);
    const int64_t now = due + 900000;  // 90 ms late, past its 40 ms
    EXPECT_EQ(p.pass(now), 0);
    EXPECT_EQ(p.v->late_drop_count, c.dropped ? 1u : 0u);
    EXPECT_EQ(p.v->presented_count, c.dropped ? 0u : 1u);
    EXPECT_EQ(p.v->late_shown_count, c.dropped ? 0u : 1u);
    EXPECT_EQ(p.v->late_pts, 1000000);
    EXPECT_EQ(p.v->late_by, 900000);
    ASSERT_EQ(p.v->timing_count, 1u);
    EXPECT_EQ(p.v->timing_log[0].due, due);
    EXPECT_EQ(p.v->timing_log[0].dropped, c.dropped ? 1 : 0);
  }
}

// Falling behind, cheaper conversion comes first: the first late picture
// steps the governor down and is shown; only at the cheapest level are
// pictures dropped. A method the user fixed is left alone.
TEST(PresenterPass, TheGovernorStepsDownBeforeAnyPictureIsDropped) {
  PassRig p;
  QualityGovernor& g = p.v->conversion.governor;
  ASSERT_EQ(g.mode, kQualityAuto);
  ASSERT_EQ(g.level, kLevelEdge);
  ASSERT_TRUE(p.clock.anchor(kT0, 0, 0));
  for (uint32_t s = 0; s < 4; ++s) p.rig.fill(s, 1000000 + 400000 * s, 400000);
  const int64_t now = p.clock.due(2200000, kT0);  // the fourth is due, the others late
  EXPECT_EQ(p.pass(now), 0);
  EXPECT_EQ(g.level, kLevelBilinear);
  EXPECT_EQ(g.steps_down, 1u);
  EXPECT_EQ(g.emergency_steps, 1u);
  EXPECT_EQ(g.last_decision.reason, kReasonTooSlow);
  const int64_t budget = p.v->slots[0].frame_interval;
  EXPECT_EQ(g.last_decision.budget, budget);
  // Stepping up waits out the back-off, and the level counts as too slow.
  EXPECT_EQ(g.levels[kLevelEdge].not_before, now + g.settings.first_back_off);
  EXPECT_GE(g.levels[kLevelEdge].last_p95, budget);
  EXPECT_EQ(p.v->presented_count, 1u);
  EXPECT_EQ(p.v->late_drop_count, 0u);
  // Nothing cheaper is left: the next late picture gives way to the due one.
  EXPECT_EQ(p.pass(now + 1), 0);
  EXPECT_EQ(p.v->late_drop_count, 1u);
  EXPECT_EQ(g.steps_down, 1u);
  EXPECT_EQ(p.pass(now + 2), 0);  // 1.8 s ends where the due 2.2 s begins
  EXPECT_EQ(p.v->late_drop_count, 2u);
  EXPECT_EQ(p.pass(now + 3), 0);
  EXPECT_EQ(p.v->late_drop_count, 2u);
  EXPECT_EQ(p.v->presented_count, 2u);
  EXPECT_EQ(p.v->late_shown_count, 1u);
  EXPECT_EQ(p.v->queue.last_popped_pts, 2200000);

  PassRig fixed;
  quality_set_mode(&fixed.v->conversion.governor, kQualityEdge, kT0);
  ASSERT_TRUE(fixed.clock.anchor(kT0, 0, 0));
  fixed.rig.fill(0, 1000000, 400000);
  fixed.rig.fill(1, 1400000, 400000);
  EXPECT_EQ(fixed.pass(fixed.clock.due(1400000, kT0) + 1), 0);
  EXPECT_EQ(fixed.v->late_drop_count, 1u);
  EXPECT_EQ(fixed.v->conversion.governor.level, kLevelEdge);
  EXPECT_EQ(fixed.v->conversion.governor.steps_down, 0u);
}

// A decoder at half speed with pictures out of display order (I P B B ...)
// and a reorder depth of 2: every picture arrives late, yet each arrival
// puts a newer picture on screen, in order, none refused.
TEST(PresenterPass, AStalledDecoderStillShowsMovingPicturesInOrder) {
  PassRig p;
  ASSERT_TRUE(p.clock.anchor(kT0, 0, 0));
  p.v->queue.reorder_depth = 2;
  constexpr int64_t kFrame = 333333;
  // Decode order in frame numbers: 0 3 1 2 6 4 5 9 7 8 ...
  std::vector<int64_t> order{0};
  for (int64_t g = 0; g < 12; ++g) {
    order.push_back(3 * g + 3);
    order.push_back(3 * g + 1);
    order.push_back(3 * g + 2);
  }
  std::vector<int64_t> shown;
  uint32_t shown_before = 0;
  uint32_t longest_still = 0, still = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    uint32_t free_slot = kPresentSlots;
    for (uint32_t s = 0; s < kPresentSlots && free_slot == kPresentSlots; ++s) {
      if (p.v->slots[s].in_use == 0) free_slot = s;
    }
    ASSERT_LT(free_slot, kPresentSlots);
    p.rig.fill(free_slot, order[i] * kFrame, kFrame);
    // Each picture is decoded two frame times after the one before.
    const int64_t now = kT0 + int64_t(2 * i) * kFrame + kFrame / 2;
    ASSERT_TRUE(p.clock.anchor(now, now - kT0, 0));  // the sound plays on at speed 1
    // Passes until one finds nothing to do before its wake deadline (a
    // present waiting for the GPU asks to be tried again at once).
    int64_t pass = 0;
    for (const auto end = wait_end(); before(end); ++pass) {
      const uint32_t slot = p.v->queue.count != 0 ? p.v->queue.entries[p.v->queue.head].slot : kNoSlot;
      const int64_t pts = slot != kNoSlot ? p.v->slots[slot].frame.pts : 0;
      const uint32_t before = p.v->presented_count;
      const bool pending = p.v->present_pending != 0;
      const int32_t r = p.pass(now + pass);
      if (p.v->presented_count != before && !pending) shown.push_back(pts);
      if (r != 0 && p.v->present_pending == 0 && p.v->wake_deadline > now + pass) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    still = p.v->presented_count == shown_before ? still + 1 : 0;
    longest_still = std::max(longest_still, still);
    shown_before = p.v->presented_count;
  }
  // The first pictures wait for the reorder depth; after that no arrival
  // leaves the picture standing.
  EXPECT_LE(longest_still, 2u);
  ASSERT_GE(shown.size(), order.size() / 2);
  for (size_t i = 1; i < shown.size(); ++i) EXPECT_LT(shown[i - 1], shown[i]) << i;
  EXPECT_EQ(p.v->refused_count, 0u);
  EXPECT_GT(p.v->late_shown_count, 0u);
}

TEST(PresenterPass, AHeadDueSoonAsksForAPreciseWakeUnlessTheUiTickComesFirst) {
  PassRig p;
  ASSERT_TRUE(p.clock.anchor(kT0, 0, 0));
  p.rig.fill(0, 1000000, 400000);
  int64_t due = p.clock.due(1000000, kT0);
  int64_t now = due - 200000;
  EXPECT_EQ(p.pass(now), 1);
  EXPECT_EQ(p.v->wake_deadline, now + kUiTick);
  EXPECT_EQ(p.v->wake_precise, 0);
  EXPECT_EQ(p.v->wake_frame_waiting, 1);
  now = due - 50000;
  EXPECT_EQ(p.pass(now), 1);
  EXPECT_EQ(p.v->wake_deadline, now + 50000);
  EXPECT_EQ(p.v->wake_precise, 1);
  EXPECT_EQ(p.v->wake_frame_waiting, 1);
  EXPECT_EQ(p.v->presented_count, 0u);
  EXPECT_EQ(p.pass(due), 0);
  EXPECT_EQ(p.v->presented_count, 1u);
}

TEST(PresenterPass, AfterASeekTheTargetPictureIsShownAtOnceEvenPaused) {
  PassRig p;
  presenter_set_generation(p.v, 1, kT0, 1500000, false, 0);
  p.rig.fill(0, 1000000, 1000000);
  EXPECT_EQ(p.pass(kT0 + 100, PresenterPassFlags{0, 1}), 0);
  EXPECT_EQ(p.v->presented_count, 1u);
  EXPECT_EQ(p.v->seek_pending, 0);
  EXPECT_EQ(p.v->seek_landed.generation, 1u);
  EXPECT_EQ(p.v->seek_landed.pts, 1000000);
  EXPECT_EQ(p.v->seek_landed.latency, 100);
  EXPECT_EQ(p.v->landed_generation, 1u);
  EXPECT_EQ(p.v->ui_position, 1500000);
  EXPECT_EQ(p.v->last_shown_pts, 1000000);
  // Paused with no seek, the next picture waits.
  p.rig.fill(1, 2000000, 1000000);
  EXPECT_EQ(p.pass(kT0 + 200, PresenterPassFlags{0, 1}), 1);
  EXPECT_EQ(p.v->presented_count, 1u);
}

// A scrub's keyframe preview lies before its target and nothing follows it
// until the next seek, so the reorder wait would hold it for ever.
TEST(PresenterPass, AKeyframePreviewTheWorkerSentIsShownAtOnce) {
  PassRig p;
  p.v->queue.reorder_depth = 2;
  presenter_set_generation(p.v, 1, kT0, 15000000, false, 0);
  p.rig.fill(0, 0, 1000000);
  EXPECT_EQ(p.pass(kT0 + 100), 1);
  EXPECT_EQ(p.v->presented_count, 0u);
  p.v->preview_sent_generation = 1;
  EXPECT_EQ(p.pass(kT0 + 200), 0);
  EXPECT_EQ(p.v->presented_count, 1u);
  EXPECT_EQ(p.v->seek_landed.generation, 1u);
  EXPECT_EQ(p.v->seek_landed.pts, 0);
  // An older generation's preview does not start the next seek's pictures.
  presenter_set_generation(p.v, 2, kT0 + 300, 15000000, false, 0);
  p.rig.fill(1, 0, 1000000);
  EXPECT_EQ(p.pass(kT0 + 400), 1);
  EXPECT_EQ(p.v->presented_count, 1u);
}

TEST(PresenterPass, SoundHeardFirstLandsTheSeek) {
  PassRig p;
  presenter_note_audio_resumed(p.v, 123, kT0);
  EXPECT_EQ(p.v->seek_landed.generation, 0u);  // no seek pending: nothing
  presenter_set_generation(p.v, 1, kT0, 1500000, false, 0);
  presenter_note_audio_resumed(p.v, 1500000, kT0 + 300);
  EXPECT_EQ(p.v->seek_pending, 0);
  EXPECT_EQ(p.v->landed_generation, 1u);
  EXPECT_EQ(p.v->seek_landed.generation, 1u);
  EXPECT_EQ(p.v->seek_landed.pts, 1500000);
  EXPECT_EQ(p.v->seek_landed.duration, 0);
  EXPECT_EQ(p.v->seek_landed.latency, 300);
  EXPECT_EQ(p.v->ui_position, 1500000);
}

TEST(PresenterPass, NothingIsShownUntilMoreThanTheReorderDepthIsQueuedOrTheMediaEnds) {
  PassRig p;
  ASSERT_TRUE(p.clock.anchor(kT0, 0, 0));
  p.v->queue.reorder_depth = 2;
  p.rig.fill(0, 1000000, 400000);
  p.rig.fill(1, 1400000, 400000);
  int64_t now = p.clock.due(1000000, kT0);
  EXPECT_EQ(p.pass(now), 1);
  EXPECT_EQ(p.v->presented_count, 0u);
  p.rig.fill(2, 1800000, 400000);
  EXPECT_EQ(p.pass(now), 0);
  EXPECT_EQ(p.v->presented_count, 1u);
  now = p.clock.due(1400000, kT0);
  EXPECT_EQ(p.pass(now), 1);
  EXPECT_EQ(p.pass(now, PresenterPassFlags{1, 0}), 0);
  EXPECT_EQ(p.v->presented_count, 2u);
  // Depth 0xFFFFFFFF: the count alone never starts presentation.
  p.v->queue.reorder_depth = UINT32_MAX;
  p.rig.fill(3, 2200000, 400000);
  for (uint32_t s = 4; s < 8; ++s) p.rig.fill(s, 2200000 + 400000 * (s - 2), 400000);
  EXPECT_EQ(p.pass(p.clock.due(1800000, kT0)), 1);
  EXPECT_EQ(p.v->presented_count, 2u);
}

// After a seek's landing the queue refills from empty while the clock runs:
// a head that starts where the picture last taken from the queue ended has
// nothing to wait for; one after a gap, or any head without a seek landing
// in its generation, waits out the reorder depth as before.
TEST(PresenterPass, APictureRightAfterASeekLandingSkipsTheReorderWait) {
  struct Case {
    const char* what;
    int64_t next_pts;
    bool seek;
    bool shown;
  };
  const Case cases[] = {
      {"where the landing ends", 1400000, true, true},
      {"a unit later (rounded time stamps)", 1400001, true, true},
      {"after a gap", 1800000, true, false},
      {"no seek", 1400000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PassRig p;
    p.v->queue.reorder_depth = 2;
    const uint32_t generation = c.seek ? 1u : 0u;
    if (c.seek) {
      presenter_set_generation(p.v, 1, kT0, 1100000, false, 0);
    } else {
      // The opening picture has no wait of its own; the next one has.
      ASSERT_TRUE(p.clock.anchor(kT0, 0, 0));
      p.v->queue.start_pts = 1000000;
    }
    p.rig.fill(0, 1000000, 400000);
    ASSERT_EQ(p.pass(c.seek ? kT0 + 100 : p.clock.due(1000000, kT0)), 0);
    ASSERT_EQ(p.v->presented_count, 1u);
    if (c.seek) {
      ASSERT_TRUE(p.clock.anchor(kT0 + 1000, 1100000, generation));
    }
    p.rig.fill(1, c.next_pts, 400000);
    EXPECT_EQ(p.pass(p.clock.due(c.next_pts, kT0 + 1000)), c.shown ? 0 : 1);
    EXPECT_EQ(p.v->presented_count, c.shown ? 2u : 1u);
    EXPECT_EQ(p.v->late_drop_count, 0u);
  }
}

// The opening picture at or before where the presentation begins has
// nothing to wait for; any other head, and any later one, waits out the
// reorder depth as before.
TEST(PresenterPass, TheOpeningPictureAtThePresentationStartSkipsTheReorderWait) {
  struct Case {
    const char* what;
    int64_t start, pts;
    uint32_t shown_before;
    bool shown;
  };
  const Case cases[] = {
      {"at the start", 1000000, 1000000, 0, true},
      {"before the start", 1200000, 1000000, 0, true},
      {"after the start", 0, 1000000, 0, false},
      {"start unknown", INT64_MIN, 1000000, 0, false},
      {"not the first picture", 1000000, 1000000, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PassRig p;
    ASSERT_TRUE(p.clock.anchor(kT0, 0, 0));
    p.v->queue.reorder_depth = 2;
    p.v->queue.start_pts = c.start;
    p.v->presented_count = c.shown_before;
    p.rig.fill(0, c.pts, 400000);
    EXPECT_EQ(p.pass(p.clock.due(c.pts, kT0)), c.shown ? 0 : 1);
    EXPECT_EQ(p.v->presented_count, c.shown_before + (c.shown ? 1u : 0u));
  }
}

TEST(PresenterPass, RefreshRatesGiveTheirPeriodsInsideTheAcceptedRange) {
  struct Case {
    uint32_t numerator, denominator;
    int64_t period;
  };
  const Case cases[] = {{60, 1, 166666}, {144, 1, 69444}, {20, 1, 166667}, {60000, 1001, 166833}, {0, 1, 166667},
                        {1001, 0, 166667}, {1001, 1, 166667}};
  for (const Case& c : cases) EXPECT_EQ(presenter_period_of_rate(c.numerator, c.denominator), c.period);
  // Read from the present target.
  PresenterRig rig;
  ASSERT_TRUE(rig.open(32, 32, 32, 32));
  EXPECT_EQ(rig.view->refresh_period, 166666);
  headless_target_set_refresh_rate(rig.target, 144, 1);
  presenter_refresh_period(rig.view.get());
  EXPECT_EQ(rig.view->refresh_period, 69444);
  headless_target_fail_refresh_rate(rig.target, kHrFail);
  presenter_refresh_period(rig.view.get());
  EXPECT_EQ(rig.view->refresh_period, 166667);
}

TEST(PresenterPass, PausedAndAtRestTheWakeIsTheLongIdleWait) {
  PassRig p;
  p.v->idle_interval = 2500000;
  EXPECT_EQ(p.pass(kT0, PresenterPassFlags{0, 1}), 1);
  EXPECT_EQ(p.v->wake_idle, 1);
  EXPECT_EQ(p.v->wake_deadline, p.v->last_ui_tick + 2500000);
  // Playing, the UI tick sets the pace.
  EXPECT_EQ(p.pass(kT0 + kUiTick), 1);
  EXPECT_EQ(p.v->wake_idle, 0);
  EXPECT_EQ(p.v->wake_deadline, kT0 + 2 * kUiTick);
}

TEST(PresenterPass, WithoutADueTimeTheClocksPositionJudgesTheHead) {
  // Due more than the clock's horizon away: the position says it is late;
  // a newer picture also behind the position takes its place.
  PassRig p;
  at_lowest_level(p.v);
  ASSERT_TRUE(p.clock.anchor(kT0, 100000000, 0));
  p.rig.fill(0, 50000000, 400000);
  p.rig.fill(1, 50400000, 400000);
  EXPECT_EQ(p.pass(kT0 + 10), 0);
  EXPECT_EQ(p.v->late_drop_count, 1u);
  EXPECT_EQ(p.v->late_by_media, 1);
  EXPECT_NEAR(double(p.v->late_by), 50000000.0, 1000.0);
  ASSERT_EQ(p.v->timing_count, 1u);
  EXPECT_EQ(p.v->timing_log[0].due, 0);
  // The last one behind the position, with nothing newer: shown late.
  EXPECT_EQ(p.pass(kT0 + 15), 0);
  EXPECT_EQ(p.v->late_drop_count, 1u);
  EXPECT_EQ(p.v->presented_count, 1u);
  EXPECT_EQ(p.v->late_shown_count, 1u);
  EXPECT_EQ(p.v->late_pts, 50400000);
  // Ahead of the position and beyond the horizon: blocked, polled.
  p.rig.fill(1, 200000000, 400000);
  EXPECT_EQ(p.pass(kT0 + 20), 1);
  EXPECT_EQ(p.v->presented_count, 1u);
  EXPECT_EQ(p.v->wake_deadline, kT0 + 20);
}

// The clock lets go once the sound runs dry; pictures the device has
// already played past still go (the last of them shown, the ones before it
// dropped), or a full queue would wait for ever.
TEST(PresenterPass, WithoutAClockThePicturesTheSoundHasPassedAreLate) {
  PassRig p;
  at_lowest_level(p.v);
  p.v->queue.reorder_depth = 0;
  p.rig.fill(0, 6000000, 400000);
  p.rig.fill(1, 6400000, 400000);
  EXPECT_EQ(p.pass(kT0 + 5), 1);  // nothing known of the sound: blocked
  p.v->sound_played_time = 6200000;  // inside the picture: it may still be shown
  EXPECT_EQ(p.pass(kT0 + 10), 1);
  EXPECT_EQ(p.v->late_drop_count, 0u);
  p.v->sound_played_time = 15000000;
  EXPECT_EQ(p.pass(kT0 + 15), 0);
  EXPECT_EQ(p.v->late_drop_count, 1u);
  EXPECT_EQ(p.v->presented_count, 0u);
  EXPECT_EQ(p.pass(kT0 + 20), 0);
  EXPECT_EQ(p.v->late_drop_count, 1u);
  EXPECT_EQ(p.v->presented_count, 1u);
  EXPECT_EQ(p.v->queue.count, 0u);
}

TEST(PresenterPass, AnUnanchoredClockBlocksTheHeadWithAWakeAtNow) {
  PassRig p;
  p.rig.fill(0, 1000000, 400000);
  EXPECT_EQ(p.pass(kT0 + 5), 1);
  EXPECT_EQ(p.v->presented_count, 0u);
  EXPECT_EQ(p.v->late_drop_count, 0u);
  EXPECT_EQ(p.v->wake_deadline, kT0 + 5);
  EXPECT_EQ(p.v->wake_precise, 1);
}

TEST(PresenterPass, ARemovedDeviceIsReportedAtTheNextPoll) {
  PassRig p;
  EXPECT_EQ(p.pass(kT0 + 10), 1);
  gpu_device_inject_removal(p.v->core.device, kHrDeviceHung);
  EXPECT_EQ(p.pass(kT0 + 20), 1);  // polled every 250 ms only
  EXPECT_EQ(p.pass(kT0 + kDevicePollInterval), 4);
}

}  // namespace

namespace {

// The frame-time probe's entries: the landing of a still request is one,
// measured from the request to the present and, once the GPU is done, to
// its completion.
TEST(PresenterProbe, AStillRequestEndsWithAProbeEntry) {
  PassRig p;
  p.rig.fill(0, 0, 400000);
  p.v->seek_pending = 1;
  p.v->seek_target = 0;
  p.v->seek_request_time = kT0;
  p.v->still_in_flight = 1;
  p.v->still_request_time = kT0;
  ASSERT_NE(p.pass(kT0 + 50000, PresenterPassFlags{0, 1}), 3);
  EXPECT_EQ(p.v->seek_pending, 0);
  ASSERT_EQ(p.v->probe_count, 1u);
  EXPECT_EQ(p.v->probe[0].to_present, 50000);
  EXPECT_EQ(p.v->probe[0].one, 1);
  EXPECT_EQ(p.v->probe_pending, 0u);
  ASSERT_TRUE(p.rig.idle());
  p.pass(kT0 + 90000, PresenterPassFlags{0, 1});
  EXPECT_EQ(p.v->probe[0].to_completion, 90000);
  EXPECT_EQ(p.v->probe_pending, kNoSlot);
}

// A re-render of the held picture while paused is shown by a measured
// redraw: its present makes a probe entry.
TEST(PresenterProbe, AHeldReRenderIsShownByAMeasuredRedraw) {
  UploadRig u;
  PlayerView* v = u.v;
  v->paused = 1;
  v->seek_pending = 1;
  v->seek_target = 0;
  video::ReturnedPicture back;
  video::DecodedFrame f = u.upload(0, 400000);
  f.epoch = v->generation;
  ASSERT_EQ(u.convert(f, &back), 0);
  ASSERT_EQ(v->still_valid, 1);
  ASSERT_TRUE(u.rig.idle());
  v->seek_pending = 0;
  v->still_dirty = 1;
  v->still_request_time = kT0;
  const int64_t now = kT0 + 70000;
  v->last_device_poll = now;
  ASSERT_NE(presenter_pass(v, nullptr, now, PresenterPassFlags{0, 1}), 3);
  EXPECT_EQ(v->still_dirty, 0);
  EXPECT_EQ(v->probe_redraw, 0);
  ASSERT_EQ(v->probe_count, 1u);
  EXPECT_EQ(v->probe[0].to_present, 70000);
}

// Paused, the analysis readback waits while a measured redraw is due.
TEST(PresenterPass, PausedTheAnalysisReadbackWaitsForAMeasuredRedraw) {
  struct Case {
    const char* name;
    uint8_t probe_redraw;
    bool runs;
  };
  const Case cases[] = {{"nothing due", 0, true}, {"a measured redraw due", 1, false}};
  for (const Case& c : cases) {
    PassRig p;
    AnalysisReadback& a = p.v->analysis;
    a.level_request = 1;
    a.level_ready = 1;
    a.level_source.fence_value = 0;
    p.v->probe_redraw = c.probe_redraw;
    ASSERT_NE(p.pass(kT0, PresenterPassFlags{0, 1}), 3) << c.name;
    EXPECT_EQ(a.level_request == 0, c.runs) << c.name;
  }
}

}  // namespace
