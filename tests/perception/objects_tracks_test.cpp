// Objects from salient regions (pictures drawn in the test) and the track
// rules (association, approach, expiry, full slots) on hand-made objects.
#include <gtest/gtest.h>

#include <vector>

#include "engine/perception/objects.h"
#include "engine/perception/tracks.h"
#include "tests/perception/flow_rig.h"

namespace media::perception {
namespace {

// Tests the object stage and the track stage apart. change_cells draws pictures and runs the whole
// analyser, which shows which salient regions become objects; TrackRig draws nothing and hands
// finished candidates to the track functions. Each case builds its own rig, so no track or id
// carries over from one to the next. Times count 100 ns units: 333333 is one picture at 30 per
// second, 5000000 is half a second.
constexpr uint32_t kTracksWidth = 480;
constexpr uint32_t kTracksHeight = 272;

// Measured in coarse cells, 16 to a row. An end may equal 16, as in {0, 0, 7, 16}, because the
// bounds tables are then read at their closing entry, 8 * 16 = 128.
struct CellBlock {
  uint32_t row, column, rows, columns;
};

// A still textured scene, then the same scene with some coarse cells
// inverted: those cells change, nothing else does.
FlowResult change_cells(const std::vector<CellBlock>& blocks) {
  test::FlowRig rig;
  // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning
  // FlowResult cannot do.
  EXPECT_TRUE(rig.init(kTracksWidth, kTracksHeight));
  const std::vector<uint8_t> scene = test::textured_picture(kTracksWidth, kTracksHeight, 0, 0);
  std::vector<uint8_t> changed = scene;
  const FlowState& s = rig.state;
  // A coarse cell spans 8 entries of the bounds tables, so {5, 5, 1, 2} covers column entries 40
  // to 56. Pixels are read from scene, not from changed, so overlapping blocks would not invert a
  // pixel back.
  for (const CellBlock& b : blocks)
    for (uint32_t y = s.row_bounds[8 * b.row]; y < s.row_bounds[8 * (b.row + b.rows)]; ++y)
      for (uint32_t x = s.column_bounds[8 * b.column]; x < s.column_bounds[8 * (b.column + b.columns)]; ++x)
        changed[y * kTracksWidth + x] = static_cast<uint8_t>(255 - scene[y * kTracksWidth + x]);
  // The first picture is never analysed, and the second repeats it to give a comparison without
  // change. Only the third differs, so what it reports comes from the inverted cells.
  rig.feed(scene, 0);
  rig.feed(scene, 333333);
  return rig.feed(changed, 666667);
}

// Brackets both size limits: 1 cell is refused and 2 accepted, 6 x 16 = 96 accepted and 7 x 16 =
// 112 refused.
TEST(FlowObjects, SalientRegionSizes) {
  struct {
    const char* what;
    std::vector<CellBlock> blocks;
    uint32_t objects;
    uint32_t cells;  // of the first object
  } cases[] = {
      {"one cell is never an object", {{5, 5, 1, 1}}, 0, 0},
      {"two cells are", {{5, 5, 1, 2}}, 1, 2},
      {"96 cells are", {{0, 0, 6, 16}}, 1, 96},
      {"112 cells are a whole-picture change", {{0, 0, 7, 16}}, 0, 0},
  };
  for (const auto& c : cases) {
    const FlowResult r = change_cells(c.blocks);
    ASSERT_EQ(r.object_count, c.objects) << c.what;
    if (c.objects == 0) continue;
    EXPECT_EQ(r.objects[0].cell_count, c.cells) << c.what;
    EXPECT_EQ(r.objects[0].age, 1u) << c.what;
    EXPECT_EQ(r.objects[0].approaching, 0) << c.what;
  }
}

TEST(FlowObjects, FiveRegionsKeepTheFourMostSalient) {
  // The blocks hold 2, 4, 6, 6 and 9 cells, with at least three untouched cells between neighbours
  // so that they stay separate regions. The one with 2 must be dropped, hence the lower bound of 4
  // below.
  const FlowResult r = change_cells({{1, 1, 1, 2}, {1, 6, 2, 2}, {1, 11, 2, 3}, {8, 1, 3, 2}, {8, 8, 3, 3}});
  ASSERT_EQ(r.object_count, 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_GE(r.objects[i].cell_count, 4u) << "object " << i;
    if (i > 0) {
      EXPECT_GE(r.objects[i - 1].saliency_sum, r.objects[i].saliency_sum);
    }
  }
  EXPECT_EQ(r.objects[0].cell_count, 9u);
}

// Hand-made objects for the track stage.
ObjectCandidate object_at(float x, float y, float rate = 0.0f) {
  ObjectCandidate o{};
  o.centre_x = x * kTracksWidth;
  o.centre_y = y * kTracksHeight;
  // The box is 40 by 24 pixels wherever the centre lies; only the centre is given as a fraction of
  // the picture.
  o.left = o.centre_x - 20.0f;
  o.right = o.centre_x + 20.0f;
  o.top = o.centre_y - 12.0f;
  o.bottom = o.centre_y + 12.0f;
  o.rate = rate;
  o.saliency_sum = 2.0f;
  o.cells = 4;
  o.luma = 100.0f;
  o.track = -1;
  return o;
}

struct TrackRig {
  test::FlowRig rig;
  TrackRig() { EXPECT_TRUE(rig.init(kTracksWidth, kTracksHeight)); }
  // Stands in for the per-picture driver: the result goes back to the defaults, then prepare fills
  // the predictions that publish reads. The returned reference points into the rig and the next
  // step overwrites it, so callers copy what they compare later. An empty list is a picture in
  // which nothing was seen.
  const FlowResult& step(int64_t time, std::vector<ObjectCandidate> objects) {
    FlowResult& r = rig.state.result;
    r = flow_result_template;
    TrackPrediction predictions[kTrackSlots];
    flow_tracks_prepare(&rig.state, time, predictions);
    flow_tracks_publish(&rig.state, time, objects.data(), static_cast<uint32_t>(objects.size()), predictions);
    return r;
  }
};

TEST(FlowTracks, NewObjectIsApproachingOnlyFromItsNextExpandingSighting) {
  TrackRig t;
  const FlowResult first = t.step(1000000, {object_at(0.5f, 0.5f, 1.6f)});
  ASSERT_EQ(first.object_count, 1u);
  EXPECT_EQ(first.objects[0].track_id, 1u);
  EXPECT_EQ(first.objects[0].age, 1u);
  EXPECT_EQ(first.objects[0].approaching, 0);
  EXPECT_EQ(first.objects[0].time_to_contact, -1.0f);
  // Exactly 0.15 s after the first sighting, the longest gap that still confirms an approach. The
  // expected time to contact is 2 / 1.6 = 1.25 s.
  const FlowResult second = t.step(1000000 + 1500000, {object_at(0.51f, 0.5f, 1.6f)});
  ASSERT_EQ(second.object_count, 1u);
  EXPECT_EQ(second.objects[0].track_id, 1u);
  EXPECT_EQ(second.objects[0].age, 2u);
  EXPECT_EQ(second.objects[0].approaching, 1);
  EXPECT_FLOAT_EQ(second.objects[0].time_to_contact, 2.0f / 1.6f);
  // More than 0.15 s after the last expanding sighting: not approaching.
  const FlowResult late = t.step(1000000 + 3100000, {object_at(0.52f, 0.5f, 1.6f)});
  EXPECT_EQ(late.objects[0].track_id, 1u);
  EXPECT_EQ(late.objects[0].approaching, 0);
}

TEST(FlowTracks, GapsUpToHalfASecondKeepTheId) {
  struct {
    int64_t gap;
    bool same_id;
  } cases[] = {{4000000, true}, {5000000, true}, {5000001 + 333333, false}};
  for (const auto& c : cases) {
    TrackRig t;
    t.step(0, {object_at(0.3f, 0.5f)});
    const uint32_t id = t.step(333333, {object_at(0.3f, 0.5f)}).objects[0].track_id;
    // Unseen pictures in between only age the track.
    for (int64_t time = 666666; time < 333333 + c.gap; time += 333333) t.step(time, {});
    const FlowResult r = t.step(333333 + c.gap, {object_at(0.31f, 0.5f)});
    ASSERT_EQ(r.object_count, 1u);
    EXPECT_EQ(r.objects[0].track_id == id, c.same_id) << "gap " << c.gap;
  }
}

TEST(FlowTracks, OneObjectInsideTheGateOfOneTrackIsAlwaysBound) {
  TrackRig t;
  t.step(0, {object_at(0.5f, 0.5f)});
  // Other size, shape and brightness, near the gate's edge: the binding
  // costs at most 2.55, below the 3.0 of leaving the object unbound.
  ObjectCandidate o = object_at(0.62f, 0.5f);
  // Only the right edge moves: the box grows from 40 to 120 pixels while the centre stays 57.6
  // pixels from the track.
  o.right = o.left + 120.0f;
  o.cells = 40;
  o.luma = 220.0f;
  const FlowResult r = t.step(333333, {o});
  ASSERT_EQ(r.object_count, 1u);
  EXPECT_EQ(r.objects[0].track_id, 1u);
  EXPECT_EQ(r.objects[0].age, 2u);
  // Outside every gate: a new track.
  const FlowResult far = t.step(666666, {object_at(0.1f, 0.1f)});
  EXPECT_EQ(far.objects[0].track_id, 2u);
}

TEST(FlowTracks, NinthObjectWithEightLiveTracksIsNotPublished) {
  TrackRig t;
  const float xs[] = {0.1f, 0.35f, 0.6f, 0.85f};
  // Columns are 120 pixels apart and the second row lies 95 pixels below the first, outside its
  // gates. The second step therefore opens four more tracks, while the first four, unseen for one
  // picture, keep their slots.
  t.step(0, {object_at(xs[0], 0.15f), object_at(xs[1], 0.15f), object_at(xs[2], 0.15f), object_at(xs[3], 0.15f)});
  const FlowResult second =
      t.step(333333, {object_at(xs[0], 0.5f), object_at(xs[1], 0.5f), object_at(xs[2], 0.5f), object_at(xs[3], 0.5f)});
  ASSERT_EQ(second.object_count, 4u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_GE(second.objects[i].track_id, 5u);
  // No track is half a second old yet, so no slot is free, and the object is left out rather than
  // pushing out a live track.
  const FlowResult ninth = t.step(666666, {object_at(0.5f, 0.88f)});
  EXPECT_EQ(ninth.object_count, 0u);
  EXPECT_EQ(ninth.objects[0].track_id, 0u);
}

TEST(FlowTracks, IdsWrapToOneNeverZero) {
  TrackRig t;
  t.rig.state.next_track_id = UINT32_MAX;
  EXPECT_EQ(t.step(0, {object_at(0.2f, 0.2f)}).objects[0].track_id, UINT32_MAX);
  // The new object comes first in the list and both have the same saliency, so the results keep
  // the order of the input. Adding 1 to UINT32_MAX gives 0, which marks an empty entry and has to
  // be skipped.
  const FlowResult r = t.step(333333, {object_at(0.8f, 0.8f), object_at(0.2f, 0.2f)});
  ASSERT_EQ(r.object_count, 2u);
  EXPECT_EQ(r.objects[0].track_id, 1u);  // the new track, after the largest id
  EXPECT_EQ(r.objects[1].track_id, UINT32_MAX);
  EXPECT_EQ(t.rig.state.next_track_id, 2u);
}

TEST(FlowTracks, PredictionFitsALineThroughTheHistory) {
  ObjectTrack track;
  track_free(&track);
  track.id = 1;
  for (int k = 0; k < 5; ++k) {
    // Five sightings, 3 pixels apart every 1/30 s; the line through them reaches 100 + 3 * 5 = 115
    // at the sixth time.
    const int64_t time = k * 333333;
    track.history_time[k] = time;
    track.history_x[k] = 100.0f + 3.0f * k;  // 90 pixels per second
    track.history_y[k] = 50.0f;
  }
  track.history_count = 5;
  track.history_next = 5;
  track.last_update = 4 * 333333;
  float x, y, vx, vy;
  ASSERT_TRUE(track_predict(&track, 5 * 333333, &x, &y, &vx, &vy));
  EXPECT_NEAR(vx, 90.0f, 1e-2f);
  EXPECT_NEAR(x, 115.0f, 1e-2f);
  EXPECT_NEAR(vy, 0.0f, 1e-3f);
  // Two sightings are too few for a line: a constant-velocity step.
  track.history_count = 2;
  track.velocity_x = 10.0f;
  track.x = 160.0f;
  // Puts the last update exactly 10000000 units, one second, before the asked time, so the step is
  // 160 + 10 * 1 = 170. The false return tells the caller that no line was fitted.
  track.last_update = 333333;
  EXPECT_FALSE(track_predict(&track, 10333333, &x, &y, &vx, &vy));
  EXPECT_NEAR(x, 170.0f, 1e-3f);
}

}  // namespace
}  // namespace media::perception
