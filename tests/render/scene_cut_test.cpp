// The live scene-cut detector and the ring its cuts are published in.
#include <gtest/gtest.h>

#include "engine/perception/scene_cut.h"

namespace {

using namespace media::player;

TEST(SceneCut, WaitsForFiveEntriesAndCutsAboveTheThreshold) {
  SceneCutDetector d;
  scene_cut_detector_construct(&d);
  int64_t cut = -1;
  // Pictures arrive out of order; the window compares them in time order.
  struct Step {
    int64_t t;
    float measure;
    uint8_t forced;
    int64_t cut;  // -1: none reported
  } steps[] = {
      {0, 0.50f, 0, -1},
      {20, 0.70f, 0, -1},
      {10, 0.55f, 0, -1},
      {30, 0.60f, 0, -1},  // four entries: nothing compared yet
      {40, 0.73f, 0, -1},  // 0 leaves: the first measure known
      {50, 0.73f, 0, -1},  // 10 leaves: 0.05 from 0.50
      {60, 0.50f, 0, 20},  // 20 leaves: 0.15 > 0.12
      {70, 0.50f, 1, -1},  // 30 leaves: 0.10 is not above 0.12
      {80, 0.50f, 0, 40},  // 40 leaves: 0.13
      {90, 0.50f, 0, -1},  // 50 leaves: equal
      {100, 0.50f, 0, 60}, // 60 leaves: 0.23
      {110, 0.50f, 0, 70}, // 70 leaves: forced, at an equal measure
  };
  uint32_t cuts = 0;
  for (const Step& s : steps) {
    cut = -1;
    const bool got = scene_cut_feed(&d, s.t, s.measure, s.forced, &cut);
    EXPECT_EQ(got, s.cut >= 0) << "at " << s.t;
    EXPECT_EQ(cut, s.cut) << "at " << s.t;
    cuts += got ? 1 : 0;
  }
  EXPECT_EQ(d.cuts, cuts);
  EXPECT_EQ(d.entries, 4u);
}

TEST(SceneCut, TheRingWrapsAtSixteenAndTakesOnlyTheNewest) {
  SceneCutRing ring;
  scene_cut_ring_construct(&ring);
  int64_t out[media::player::kSceneCutRing];
  uint32_t taken = 0;
  EXPECT_EQ(scene_cut_ring_take(&ring, &taken, out), 0u);
  for (int64_t t = 1; t <= 3; ++t) scene_cut_ring_push(&ring, t);
  ASSERT_EQ(scene_cut_ring_take(&ring, &taken, out), 3u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[2], 3);
  EXPECT_EQ(taken, 3u);
  // 20 more: the ring holds the 16 newest, index = count mod 16.
  for (int64_t t = 4; t <= 23; ++t) scene_cut_ring_push(&ring, t);
  EXPECT_EQ(ring.times[(ring.count - 1) % media::player::kSceneCutRing], 23);
  ASSERT_EQ(scene_cut_ring_take(&ring, &taken, out), media::player::kSceneCutRing);
  EXPECT_EQ(out[0], 8);
  EXPECT_EQ(out[15], 23);
  EXPECT_EQ(taken, 23u);
  EXPECT_EQ(scene_cut_ring_take(&ring, &taken, out), 0u);
}

}  // namespace
