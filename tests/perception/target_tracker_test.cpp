// Target tracker and point history: an ffmpeg-overlaid patch followed,
// hidden and found again; the acceptance and refresh thresholds; the history.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/perception/target_tracker.h"
#include "engine/platform/cpu/cpu.h"
#include "tests/perception/views_rig.h"

namespace media::perception {
namespace {

// Feeds the tracker synthetic pictures and compares what it reports with known positions,
// thresholds and hand-worked numbers. A tracker is started on one picture and then updated with
// the following ones in order; an update fills a TrackResult and leaves state in the tracker that
// the next update builds on, so the order of pictures matters. The vector searches are held to the
// scalar one, while the parabolic peak, the block means and the point history are checked on small
// tables of their own. Pictures are tightly packed luma planes, 480 x 272 unless a test passes
// another size.
constexpr uint32_t kTrackW = 480, kTrackH = 272;

// The view borrows the vector's bytes, so the vector must outlive it. The width is passed again as
// the stride: a smaller w reads the same bytes as shorter rows, it does not crop the picture.
LumaView view_of(const std::vector<uint8_t>& p, uint32_t w = kTrackW, uint32_t h = kTrackH) {
  return LumaView{p.data(), w, h, w};
}

// The patch's left edge in each picture, from its difference with a picture
// where it is hidden (overlay places it on even columns); -1 while hidden.
std::vector<int> patch_left_edges(const std::vector<std::vector<uint8_t>>& pictures, size_t hidden) {
  // The background has to be identical in all pictures, since a changed background pixel would
  // count as the patch. The hidden picture compared with itself yields -1.
  std::vector<int> edges;
  for (const auto& p : pictures) {
    int left = -1;
    // Columns form the outer loop, so the first difference met is the leftmost. The break leaves
    // only the row loop; the left < 0 condition then ends the column loop.
    for (uint32_t x = 0; x < kTrackW && left < 0; ++x)
      for (uint32_t y = 0; y < kTrackH; ++y)
        if (p[y * kTrackW + x] != pictures[hidden][y * kTrackW + x]) {
          left = static_cast<int>(x);
          break;
        }
    edges.push_back(left);
  }
  return edges;
}

TEST(TargetTrackerTest, FollowsLosesAndReacquiresAnOverlaidPatch) {
  const auto pictures = test::read_view("track_patch.gray", kTrackW, kTrackH);
  VIEW_FIXTURE_OR_SKIP(pictures);
  const std::vector<int> edges = patch_left_edges(pictures, 35);
  // Column 44 plus the 12 px inset is the start point 56 used below, so a different fixture stops
  // the test here.
  ASSERT_EQ(edges[0], 44);
  TargetTracker t;
  LumaView v = view_of(pictures[0]);
  ASSERT_TRUE(tracker_start(&t, &v, 56.0f / kTrackW, 136.0f / kTrackH));  // 12 px inside the patch's left edge
  TrackResult r{};
  bool lost_while_hidden = false, reacquired = false;
  double velocity_sum = 0.0;
  for (int n = 1; n < static_cast<int>(pictures.size()); ++n) {
    v = view_of(pictures[n]);
    tracker_update(&t, &r, &v, 0);
    const double truth = edges[n] + 12.0;
    // Once the loss has been seen, visible pictures skip this branch and fall through to the
    // reacquisition checks.
    if (edges[n] >= 0 && !lost_while_hidden) {
      ASSERT_EQ(r.state, kTrackTracking) << n;
      if (n >= 3) {
        EXPECT_NEAR(r.measured_x * kTrackW, truth, 1.0) << n;
      }
      EXPECT_NEAR(r.measured_y * kTrackH, 136.0, 1.0) << n;
      // Exactly ten pictures, 9 to 18, are summed, which is why the total is divided by 10 at the
      // end. Velocity comes in picture widths a picture, hence the factor kTrackW.
      if (n >= 9 && n < 19) velocity_sum += r.velocity_x * kTrackW;
    } else if (edges[n] < 0) {
      // The first pictures without the patch may still report another state, but after the first
      // loss the state must stay lost until the patch is back.
      if (r.state == kTrackLost) lost_while_hidden = true;
      if (lost_while_hidden) {
        EXPECT_EQ(r.state, kTrackLost) << n << " confidence " << r.confidence;
      }
    } else if (!reacquired) {
      // The first visible picture after the loss: reacquired is 1 for this one update, and the
      // velocity is exactly zero, so no speed from before the gap carries over.
      EXPECT_EQ(r.state, kTrackTracking) << n;
      EXPECT_EQ(r.reacquired, 1) << n;
      EXPECT_EQ(r.velocity_x, 0.0f) << n;
      EXPECT_NEAR(r.measured_x * kTrackW, truth, 1.0) << n;
      reacquired = true;
    } else {
      EXPECT_EQ(r.state, kTrackTracking) << n;
      EXPECT_EQ(r.reacquired, 0) << n;
      // From here on the reported x is checked, not only the measured one.
      EXPECT_NEAR(r.x * kTrackW, truth, 1.0) << n;
    }
  }
  // A run that never lost the patch would meet no failing check in the loop, so both phases are
  // required here.
  EXPECT_TRUE(lost_while_hidden);
  EXPECT_TRUE(reacquired);
  // Steps of 4 and 6 px (even columns) average 5 px a picture.
  EXPECT_NEAR(velocity_sum / 10.0, 5.0, 0.3);
}

TEST(TargetTrackerTest, StartsRefusedOnFlatOrTinyPicturesAndClampedAtEdges) {
  std::vector<uint8_t> grey(kTrackW * kTrackH, 90);
  TargetTracker t;
  LumaView v = view_of(grey);
  EXPECT_FALSE(tracker_start(&t, &v, 0.5f, 0.5f));
  EXPECT_EQ(t.result.state, kTrackIdle);
  LumaView tiny = view_of(grey, 15, 40);
  EXPECT_FALSE(tracker_start(&t, &tiny, 0.5f, 0.5f));
  const std::vector<uint8_t> textured = test::textured_picture(kTrackW, kTrackH, 0, 0);
  v = view_of(textured);
  // The start point is given as fractions of the picture. One 3 px from the corner is accepted but
  // moved to 8, 8.
  ASSERT_TRUE(tracker_start(&t, &v, 3.0f / kTrackW, 3.0f / kTrackH));
  EXPECT_FLOAT_EQ(t.centre_x, 8.0f);
  EXPECT_FLOAT_EQ(t.centre_y, 8.0f);
  TrackResult r;
  // The picture is the very one the tracker started on, so only the cut flag can cause the miss.
  tracker_update(&t, &r, &v, 1);  // a cut
  EXPECT_EQ(r.state, kTrackLost);
  EXPECT_EQ(r.confidence, 0.0f);
  EXPECT_EQ(r.misses, 1u);
  // Two columns narrower than the started picture. The size change counts as a further miss,
  // taking the count from 1 to 2.
  LumaView other = view_of(textured, kTrackW - 2, kTrackH);
  tracker_update(&t, &r, &other, 0);  // another size
  EXPECT_EQ(r.misses, 2u);
}

// Pictures whose best match drifts from the template by degrees: the
// thresholds decide on the confidence the search itself reports.
TEST(TargetTrackerTest, AcceptanceAndRefreshFollowTheirThresholds) {
  const std::vector<uint8_t> base = test::textured_picture(kTrackW, kTrackH, 0, 0);
  std::mt19937 random(3);
  std::normal_distribution<double> noise(0.0, 1.0);
  int accepted_lost = 0, refused_lost = 0, refreshed = 0, kept = 0;
  // 24 strengths from 1.0 to 58.5, each tried with a tracking and a lost tracker. The noise
  // generator runs on, so no two pictures share their noise.
  for (double strength = 1.0; strength <= 60.0; strength += 2.5) {  // an unchanged picture refreshes to itself
    for (bool lost : {false, true}) {
      TargetTracker t;
      LumaView v = view_of(base);
      ASSERT_TRUE(tracker_start(&t, &v, 0.5f, 0.5f));
      // Set by hand to reach the stricter bar for lost targets without having to lose one first.
      if (lost) t.result.state = kTrackLost;
      std::vector<uint8_t> p = base;
      // The clamp must come before the cast, because converting an out-of-range double to uint8_t
      // is undefined.
      for (auto& value : p) value = static_cast<uint8_t>(std::clamp(value + strength * noise(random), 0.0, 255.0));
      // An update may rewrite the template in place, so the values are copied beforehand.
      float before[kTrackPatchPixels];
      std::copy(t.template_values, t.template_values + kTrackPatchPixels, before);
      TrackResult r;
      v = view_of(p);
      tracker_update(&t, &r, &v, 0);
      const bool accepted = r.state == kTrackTracking;
      // A confidence of 0.7, for example, is accepted while tracking but refused when lost.
      EXPECT_EQ(accepted, r.confidence >= (lost ? 0.75f : 0.6f)) << strength << " " << r.confidence;
      if (lost) (accepted ? accepted_lost : refused_lost)++;
      if (accepted) {
        const bool changed = !std::equal(before, before + kTrackPatchPixels, t.template_values);
        // Between the acceptance bar and 0.92 the target is followed with its old template, so a
        // middling match does not alter what is searched for.
        EXPECT_EQ(changed, r.confidence >= 0.92f) << strength << " " << r.confidence;
        (changed ? refreshed : kept)++;
      }
    }
  }
  // Each outcome must occur at least once; otherwise the strengths no longer reach both sides of
  // the thresholds and the comparisons above show nothing for one of them.
  EXPECT_GT(accepted_lost, 0);
  EXPECT_GT(refused_lost, 0);
  EXPECT_GT(refreshed, 0);
  EXPECT_GT(kept, 0);
}

// Every form of the search against the scalar one, bit for bit, on random,
// extreme and flat pictures, with the square inside, across and beyond every
// edge, a started and a refreshed template, and both radii.
TEST(TargetTrackerTest, SearchFormsGiveTheScalarScores) {
  std::mt19937 random(11);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::vector<uint8_t>> pictures;
  std::vector<uint8_t> p(kTrackW * kTrackH);
  for (auto& v : p) v = static_cast<uint8_t>(byte(random));
  pictures.push_back(p);
  for (size_t i = 0; i < p.size(); ++i) p[i] = ((i % kTrackW) + i / kTrackW) % 2 ? 255 : 0;  // extremes
  pictures.push_back(p);
  std::fill(p.begin(), p.end(), 77);  // flat: every den2 is 0
  // One white pixel at column 240, row 136: squares covering it vary, the others stay flat.
  p[kTrackH / 2 * kTrackW + kTrackW / 2] = 255;
  pictures.push_back(p);
  pictures.push_back(test::textured_picture(kTrackW, kTrackH, 0, 0));
  const struct {
    int32_t ox, oy;
  } origins[] = {{232, 128}, {0, 0}, {-15, -25}, {kTrackW - 16, kTrackH - 16}, {kTrackW - 5, 100}, {100, kTrackH + 3}, {-40, 300}};
  const uint32_t levels = media::platform::cpu_simd_level();
  int compared = 0;
  for (size_t a = 0; a < pictures.size(); ++a) {
    TargetTracker t;
    // The template always comes from the textured picture, since tracker_start refuses a flat one.
    const LumaView start = view_of(pictures[3]);
    ASSERT_TRUE(tracker_start(&t, &start, 0.3f, 0.6f));
    for (bool refreshed : {false, true}) {
      if (refreshed) tracker_update_template(&t, &start, 200, 100, 0.9f);
      const LumaView v = view_of(pictures[a]);
      for (const auto& o : origins) {
        for (int32_t radius : {10, 20}) {
          // 41 is 2 * 20 + 1, the side for the larger radius; radius 10 fills only the first 21 *
          // 21 entries.
          float want[41 * 41], got[41 * 41];
          tracker_search_scalar(&t, &v, o.ox, o.oy, radius, want);
          for (uint32_t level = 1; level <= levels; ++level) {
            // An entry the kernel fails to write keeps this 9 instead of a correct score left from
            // the previous level.
            std::fill(got, got + 41 * 41, 9.0f);
            tracker_search_kernel(level)(&t, &v, o.ox, o.oy, radius, got);
            const int side = 2 * radius + 1;
            for (int i = 0; i < side * side; ++i) {
              // Comparing bytes is stricter than ==, which would let 0.0 pass for -0.0.
              ASSERT_EQ(std::memcmp(&want[i], &got[i], 4), 0)
                  << "level " << level << " picture " << a << " origin " << o.ox << "," << o.oy << " radius "
                  << radius << " dx " << i % side - radius << " dy " << i / side - radius << ": " << want[i]
                  << " vs " << got[i];
            }
            ++compared;
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 0) << "no vector form on this processor";
}

TEST(TargetTrackerTest, ParabolicPeak) {
  const struct {
    float a, b, c, want;
  } cases[] = {{0.5f, 1.0f, 0.5f, 0.0f},  {0.8f, 1.0f, 0.6f, -1.0f / 6.0f}, {-2.0f, 1.0f, 0.5f, 0.0f},
               {0.5f, 0.5f, 0.5f, 0.0f},  {0.0f, 0.1f, 1.0f, 0.0f},         {1.0f, 0.9f, -0.5f, -0.5f}};
  for (const auto& c : cases) EXPECT_NEAR(parabolic_peak_offset(c.a, c.b, c.c), c.want, 1e-6) << c.a << c.c;
}

// Blocks of 2 over 5 x 3 pixels make 3 x 2 means. A block cut by an edge divides by the pixels it
// really has: (4 + 14) / 2 = 9, (20 + 21) / 2 = 20.5 rounds to 21, and the corner is the single
// 255.
TEST(BlockMeanMapTest, RoundedMeansWithClippedEdges) {
  const uint8_t luma[3 * 5] = {0, 1, 2, 3, 4, 10, 11, 12, 13, 14, 20, 21, 22, 23, 255};
  uint8_t out[2 * 3] = {};
  block_mean_map(luma, 5, 5, 3, 2, out, 3);
  const uint8_t want[6] = {6, 8, 9, 21, 23, 255};  // (0+1+10+11+2)/4 = 5.5 -> 6
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], want[i]) << i;
}

TEST(PointHistoryTest, FitsTheLastSecondAndRestartsWhenTimeGoesBack) {
  PointHistory h;
  point_history_init(&h);
  double x, y;
  EXPECT_FALSE(point_history_predict(&h, 0, &x, &y));
  // Three seconds: x = 0.1 until 2 s, then moving 0.2 per second.
  for (int n = 0; n <= 30; ++n) {
    const double t = n * 0.1;
    point_history_push(&h, n * 1000000ll, t < 2.0 ? 0.1 : 0.1 + 0.2 * (t - 2.0), 0.5);
  }
  // Times are in 100 ns units, so 35 steps are 3.5 s and the line gives 0.4. Samples from before 2
  // s lie off that line and would bend the fit if they were used.
  ASSERT_TRUE(point_history_predict(&h, 35 * 1000000ll, &x, &y));
  EXPECT_NEAR(x, 0.1 + 0.2 * 1.5, 1e-9);
  EXPECT_NEAR(y, 0.5, 1e-9);
  // The time equals the newest one, so the history is emptied and keeps just this point.
  point_history_push(&h, 30 * 1000000ll, 0.9, 0.9);  // not after the newest
  EXPECT_EQ(h.count, 1u);
  // With a single point there is no slope, and the prediction is that point at whatever later
  // time.
  ASSERT_TRUE(point_history_predict(&h, 99 * 1000000ll, &x, &y));
  EXPECT_EQ(x, 0.9);
}

}  // namespace
}  // namespace media::perception
