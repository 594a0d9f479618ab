// The log of picture updates made while paused: which present and which
// fence complete an update, what it records of its conversion, and the
// changes that are no update.
#include <gtest/gtest.h>

#include "engine/render/conversion_pipelines.h"
#include "engine/render/conversion_setup.h"
#include "engine/render/paused_updates.h"
#include "engine/render/quality_governor.h"

namespace {

using namespace media::render;

ConversionSetup setup_of(uint8_t level, uint32_t chroma, bool comparison) {
  ConversionSetup s{};
  s.level = level;
  s.parameters.chromaMode = chroma;
  s.parameters.filterFlags = kFilterReconstruct | (comparison ? kFilterComparison : 0);
  return s;
}

struct Log {
  PausedUpdateLog log;
  Log() { paused_updates_construct(&log); }
};

// The first change needs the picture decoded again: the landing's slot
// shows it, not an overlay redraw of the old picture made meanwhile; its
// GPU work is done by the time the slot is presented.
TEST(PausedUpdates, LandingShownByItsSlot) {
  Log l;
  paused_update_changed(&l.log, 1000);
  paused_update_converted(&l.log, setup_of(kLevelNeural, 1, true), 7, true);
  paused_update_presented(&l.log, false, 6, 1500);  // a redraw of the picture before it
  EXPECT_EQ(l.log.count, 0u);
  paused_update_poll(&l.log, 7, 1800);
  paused_update_presented(&l.log, true, 7, 2000);
  ASSERT_EQ(l.log.count, 1u);
  EXPECT_EQ(l.log.refresh_landings, 1u);
  const PausedUpdate& u = l.log.updates[0];
  EXPECT_EQ(u.refresh_landing, 1);
  EXPECT_EQ(u.level, kLevelNeural);
  EXPECT_EQ(u.guided, 1u);
  EXPECT_EQ(u.comparison, 1);
  EXPECT_EQ(u.presented_after, 1000);
  EXPECT_EQ(u.gpu_after, 800);
}

// A copy converted again is presented by the next redraw, usually before
// the GPU has done it: the GPU time comes with the pass that sees the fence.
TEST(PausedUpdates, ReconversionCompletesAfterItsPresent) {
  Log l;
  paused_update_changed(&l.log, 100);
  paused_update_converted(&l.log, setup_of(kLevelEdge, 0, false), 9, false);
  paused_update_presented(&l.log, true, 8, 150);  // a landing is not this update's picture
  EXPECT_EQ(l.log.count, 0u);
  paused_update_presented(&l.log, false, 8, 200);
  ASSERT_EQ(l.log.count, 1u);
  EXPECT_EQ(l.log.refresh_landings, 0u);
  EXPECT_EQ(l.log.updates[0].presented_after, 100);
  EXPECT_EQ(l.log.updates[0].gpu_after, 0);
  paused_update_poll(&l.log, 8, 300);
  EXPECT_EQ(l.log.updates[0].gpu_after, 0);
  paused_update_poll(&l.log, 9, 400);
  EXPECT_EQ(l.log.updates[0].gpu_after, 300);
  EXPECT_EQ(l.log.updates[0].guided, 0u);
  EXPECT_EQ(l.log.updates[0].comparison, 0);
  // A later redraw shows nothing new.
  paused_update_presented(&l.log, false, 9, 500);
  EXPECT_EQ(l.log.count, 1u);
}

// Without a change a conversion is no update (a capture's still); two
// changes before one conversion are one update, timed from the first; a
// change while a conversion is under way is shown by the next one, which
// still counts from the earlier change.
TEST(PausedUpdates, ChangesAndConversions) {
  Log l;
  paused_update_converted(&l.log, setup_of(kLevelEdge, 1, false), 3, true);
  paused_update_presented(&l.log, true, 3, 50);
  EXPECT_EQ(l.log.count, 0u);
  EXPECT_EQ(l.log.refresh_landings, 0u);

  paused_update_changed(&l.log, 100);
  paused_update_changed(&l.log, 120);
  paused_update_converted(&l.log, setup_of(kLevelEdge, 1, true), 4, false);
  paused_update_changed(&l.log, 130);
  paused_update_converted(&l.log, setup_of(kLevelBilinear, 0, true), 5, false);
  paused_update_presented(&l.log, false, 5, 160);
  ASSERT_EQ(l.log.count, 1u);
  EXPECT_EQ(l.log.updates[0].level, kLevelBilinear);
  EXPECT_EQ(l.log.updates[0].presented_after, 60);
  EXPECT_EQ(l.log.updates[0].gpu_after, 60);
}

// Past four updates the last record is written again; the count goes on.
TEST(PausedUpdates, FifthUpdateRewritesTheLast) {
  Log l;
  for (int64_t i = 1; i <= 5; ++i) {
    paused_update_changed(&l.log, 100 * i);
    paused_update_converted(&l.log, setup_of(uint8_t(i % 3), 1, false), uint64_t(i), false);
    paused_update_presented(&l.log, false, uint64_t(i), 100 * i + i);
  }
  EXPECT_EQ(l.log.count, 5u);
  EXPECT_EQ(l.log.updates[3].presented_after, 5);
  EXPECT_EQ(l.log.updates[3].level, 2);
}

}  // namespace
