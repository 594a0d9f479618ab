// Per-pass view services on a view whose readbacks are test memory: earliest
// fence first, the luma statistics, the lighting check, the scene-cut ring,
// GPU times and their bad spans, the synthetic-load passes, the governor
// fed, the id hash, and the visual wave kept inside its byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/perception/perception_thread.h"
#include "engine/perception/vibrometry.h"
#include "engine/platform/thread/thread.h"
#include "engine/render/audio_visual.h"
#include "engine/render/player_view.h"
#include "engine/render/view_pass.h"

namespace {

using namespace media;
using namespace media::render;

struct ViewDeleter {
  void operator()(PlayerView* v) const {
    // The readbacks are the test's memory.
    v->block_stats_mapping = nullptr;
    v->luma_tiles_mapping = nullptr;
    v->timestamp_mapping = nullptr;
    player_view_destroy(v);
    v->~PlayerView();
    ::operator delete(v);
  }
};

std::unique_ptr<PlayerView, ViewDeleter> make_view() {
  auto* v = static_cast<PlayerView*>(::operator new(sizeof(PlayerView)));
  player_view_init(v, nullptr);
  return std::unique_ptr<PlayerView, ViewDeleter>(v);
}

void put_word(uint8_t* p, uint32_t offset, uint32_t v) { std::memcpy(p + offset, &v, 4); }

// A converted slot of the current generation complete at `fence`.
void fill_slot(PlayerView* v, uint32_t i, uint64_t fence, int64_t pts) {
  PresentSlot* s = &v->slots[i];
  s->in_use = 1;
  s->fence_value = fence;
  s->frame.pts = pts;
  s->frame.epoch = v->generation;
  s->width = 320;
  s->height = 180;
  s->frame_interval = 400000;
  for (uint32_t k = 0; k < 4; ++k) s->crop[k] = k == 2 ? 320 : (k == 3 ? 180 : 0);
}

TEST(ViewPass, IdHashOrdersItsIds) {
  const uint32_t a[] = {1, 2}, b[] = {2, 1}, five[] = {1, 2, 3, 4, 5}, four[] = {1, 2, 3, 4};
  EXPECT_EQ(overlay_id_hash(2, a), 8197u);  // (0 x 4097 + 2) x 4097 + 3
  EXPECT_NE(overlay_id_hash(2, a), overlay_id_hash(2, b));
  EXPECT_EQ(overlay_id_hash(0, a), 0u);
  EXPECT_EQ(overlay_id_hash(5, five), overlay_id_hash(4, four));
}

TEST(ViewPass, GpuTimeAndLoadPassTables) {
  struct Span {
    uint64_t start, end, frequency;
    int64_t gpu;
  } spans[] = {
      {100, 100, 1000, -1},                     // not after
      {200, 100, 1000, -1},                     // before
      {0, 10001, 1000, -1},                     // over 10 s
      {0, 10000, 1000, 100000000},              // exactly 10 s
      {5, 16666672, 1000000000, 166666},        // 16.67 ms at 1 GHz
      {0, 3000000000000ull, 300000000000ull, 100000000},  // a span whose x 10^7 overflows u64
      {0, 10, 0, -1},
  };
  for (const Span& s : spans) EXPECT_EQ(view_pass_gpu_time(s.start, s.end, s.frequency), s.gpu) << s.end;
  struct Load {
    float load_ms;
    int64_t gpu;
    uint32_t passes, current, expected;
  } loads[] = {
      {0.0f, 20000, 0, 7, 0},        // no load: none
      {5.0f, 20000, 0, 0, 3},        // ceil(50,000 / 20,000)
      {5.0f, 20000, 3, 0, 10},       // cost 5,000 per pass
      {5.0f, 25000, 0, 0, 2},        // exactly 2
      {1000.0f, 100, 0, 0, 4000},    // capped
      {5.0f, 0, 0, 9, 9},            // no cost: unchanged
      {NAN, 20000, 0, 5, 0},
  };
  for (const Load& l : loads) {
    EXPECT_EQ(view_pass_load_passes(l.load_ms, l.gpu, l.passes, l.current), l.expected) << l.load_ms << " " << l.gpu;
  }
}

TEST(ViewPass, TimestampsCompleteTheLogSetPassesAndFeedTheGovernor) {
  auto v = make_view();
  std::vector<uint64_t> ticks(2 * kPresentSlots, 0);
  v->timestamp_mapping = ticks.data();
  v->timestamp_frequency = 10000000;  // ticks are 100 ns
  v->extra_pass_strength = 5.0f;
  v->conversion_log_count = 2;
  fill_slot(v.get(), 0, 10, 0);
  fill_slot(v.get(), 1, 11, 400000);
  fill_slot(v.get(), 2, 30, 800000);  // not finished
  fill_slot(v.get(), 3, 12, 1200000);
  for (uint32_t i = 0; i < 4; ++i) v->slots[i].timestamps_recorded = 1;
  v->slots[0].log_index = 0, v->slots[1].log_index = 1;
  v->slots[0].pass_kind = kLevelNeural;
  v->slots[1].pass_kind = kLevelEdge;
  v->slots[1].extra_passes = 1;
  ticks[0] = 1000, ticks[1] = 21000;   // 2 ms
  ticks[2] = 5000, ticks[3] = 45000;   // 4 ms over 2 passes
  ticks[4] = 0, ticks[5] = 10;
  ticks[6] = 9000, ticks[7] = 8000;    // end before start
  const uint32_t neural_before = v->conversion.governor.samples_per_level[kLevelNeural];
  const uint32_t edge_before = v->conversion.governor.samples_per_level[kLevelEdge];
  view_pass_timestamps(v.get(), 777, 20);
  EXPECT_EQ(v->conversion_log[0].gpu_time, 20000);
  EXPECT_EQ(v->conversion_log[0].completed, 777);
  EXPECT_EQ(v->conversion_log[1].gpu_time, 40000);
  EXPECT_EQ(v->slots[0].log_index, 65535);
  EXPECT_EQ(v->view_pass.upscaler_gpu_total, 20000);
  EXPECT_EQ(v->view_pass.upscaler_gpu_count, 1u);
  // Slot 1 is the last good one: cost 20,000 per pass, 50,000 of load.
  EXPECT_EQ(v->view_pass.last_gpu_time, 40000);
  EXPECT_EQ(v->extra_pass_count, 3u);
  EXPECT_EQ(v->slots[2].timestamps_recorded, 1);  // waits for its fence
  EXPECT_EQ(v->slots[3].timestamps_recorded, 0);
  EXPECT_EQ(v->conversion.governor.samples_per_level[kLevelNeural], neural_before + 1);
  EXPECT_EQ(v->conversion.governor.samples_per_level[kLevelEdge], edge_before + 1);
  EXPECT_EQ(v->conversion.governor.largest_sample, 40000);
  // A bad span on its own leaves the GPU time as it was; so does a span over 10 s.
  v->slots[3].timestamps_recorded = 1;
  ticks[6] = 0, ticks[7] = 100000001;
  view_pass_timestamps(v.get(), 778, 20);
  EXPECT_EQ(v->view_pass.last_gpu_time, 40000);
  // The fast level keeps the passes; no load clears them.
  v->slots[3].timestamps_recorded = 1;
  v->slots[3].pass_kind = kLevelBilinear;
  ticks[6] = 0, ticks[7] = 1000;
  view_pass_timestamps(v.get(), 779, 20);
  EXPECT_EQ(v->extra_pass_count, 3u);
  EXPECT_EQ(v->view_pass.last_gpu_time, 1000);
  v->extra_pass_strength = 0.0f;
  v->slots[3].timestamps_recorded = 1;
  view_pass_timestamps(v.get(), 780, 20);
  EXPECT_EQ(v->extra_pass_count, 0u);
  // A removed device skips everything.
  v->slots[3].timestamps_recorded = 1;
  view_pass_update(v.get(), 781, UINT64_MAX);
  EXPECT_EQ(v->slots[3].timestamps_recorded, 1);
  // Paused re-conversions are timed but never judged: the still picture
  // keeps the method it was shown with.
  const uint32_t edge_playing = v->conversion.governor.samples_per_level[kLevelEdge];
  v->paused = 1;
  v->slots[3].pass_kind = kLevelEdge;
  v->slots[3].timestamps_recorded = 1;
  view_pass_timestamps(v.get(), 782, 20);
  EXPECT_EQ(v->view_pass.last_gpu_time, 1000);
  EXPECT_EQ(v->conversion.governor.samples_per_level[kLevelEdge], edge_playing);
}

TEST(ViewPass, StatisticsTakeTheEarliestFenceFirst) {
  auto v = make_view();
  std::vector<uint8_t> stats(kPresentSlots * 1080, 0);
  v->block_stats_mapping = stats.data();
  // Slot 5 finished first (fence 3), slot 2 later (fence 7), slot 9 not yet.
  fill_slot(v.get(), 5, 3, 0);
  fill_slot(v.get(), 2, 7, 400000);
  fill_slot(v.get(), 9, 50, 800000);
  for (uint32_t i : {2u, 5u, 9u}) v->slots[i].block_stats_recorded = 1;
  // Cumulative counters: slot 5 at 100 samples summing 51,150 (mean 0.5),
  // slot 2 at 300 samples, the 200 new ones summing 20,460 (mean 0.1).
  uint8_t* s5 = stats.data() + 5 * 1080;
  put_word(s5, 24, 51150), put_word(s5, 28, 100), put_word(s5, 32, 1023 | 4096), put_word(s5, 36, 9);
  uint8_t* s2 = stats.data() + 2 * 1080;
  put_word(s2, 24, 51150 + 20460), put_word(s2, 28, 300), put_word(s2, 32, 511), put_word(s2, 36, 50);
  put_word(s2, 4, 1);  // a scene jump
  view_pass_readback(v.get(), 10);
  const SlotStatistics& a = v->view_pass.slot_stats[5];
  const SlotStatistics& b = v->view_pass.slot_stats[2];
  ASSERT_EQ(a.valid, 1);
  ASSERT_EQ(b.valid, 1);
  EXPECT_NEAR(a.mean_luma, 0.5, 1e-6);  // against zero: slot 5 came first
  EXPECT_NEAR(b.mean_luma, 0.1, 1e-6);
  EXPECT_FLOAT_EQ(a.peak_luma, 1.0f);   // the low 10 bits
  EXPECT_NEAR(b.peak_luma, 511.0 / 1023.0, 1e-6);
  EXPECT_FLOAT_EQ(a.changed, -1.0f);    // no previous statistics slot
  EXPECT_FLOAT_EQ(b.changed, 0.25f);    // 50 of 200, same generation and rectangle
  EXPECT_EQ(v->view_pass.analysis_count, 2u);
  EXPECT_EQ(v->slots[9].block_stats_recorded, 1);
  EXPECT_EQ(v->view_pass.slot_stats[9].valid, 0);
  // Counters that did not move count nothing; the waiting slot goes when its fence passes.
  std::memcpy(stats.data() + 9 * 1080, s2, 56);
  view_pass_readback(v.get(), 60);
  EXPECT_EQ(v->slots[9].block_stats_recorded, 0);
  EXPECT_EQ(v->view_pass.analysis_count, 2u);
}

TEST(ViewPass, LightingJumpsAboveTwelveHundredths) {
  struct Case {
    float from, to;
    bool jump;
  } cases[] = {{0.30f, 0.45f, true}, {0.30f, 0.40f, false}, {0.45f, 0.30f, true}, {0.5f, 0.5f, false}};
  for (const Case& c : cases) {
    auto v = make_view();
    EXPECT_FALSE(view_pass_lighting(v.get(), c.from, 0));  // no reference yet
    v->view_pass.flow_reset_request = 0;
    v->view_pass.last_flow_pts = 5;
    EXPECT_EQ(view_pass_lighting(v.get(), c.to, 0), c.jump) << c.from << " " << c.to;
    EXPECT_EQ(v->view_pass.flow_reset_request, c.jump ? 1 : 0);
    EXPECT_EQ(v->view_pass.last_flow_pts, c.jump ? kPresenterTimeNone : 5);
    EXPECT_FLOAT_EQ(v->controls.luma_reference, c.to);
  }
  // A new generation asks for a fresh flow job without a jump.
  auto v = make_view();
  view_pass_lighting(v.get(), 0.3f, 0);
  v->view_pass.flow_reset_request = 0;
  EXPECT_FALSE(view_pass_lighting(v.get(), 0.3f, 1));
  EXPECT_EQ(v->view_pass.flow_reset_request, 1);
  // Flow jobs: the first, after 0.1 s, or when the pts went back.
  ViewPassState s;
  view_pass_state_construct(&s);
  EXPECT_TRUE(view_pass_flow_due(s, 0));
  s.last_flow_pts = 1000000;
  EXPECT_FALSE(view_pass_flow_due(s, 1999999));
  EXPECT_TRUE(view_pass_flow_due(s, 2000000));
  EXPECT_TRUE(view_pass_flow_due(s, 999999));
}

TEST(ViewPass, PerceptionPictureMeanGoesThroughTheLightingCheck) {
  auto v = make_view();
  std::vector<uint8_t> tiles(kPresentSlots * 130560, 0);
  v->luma_tiles_mapping = tiles.data();
  v->core.fence_value = 10;
  for (uint32_t i : {0u, 1u}) {
    fill_slot(v.get(), i, 4 + i, int64_t(i) * 400000);
    v->slots[i].tiles_recorded = 1;
    v->slots[i].tiles_x = 6, v->slots[i].tiles_y = 4, v->slots[i].tile_row_words = 2;
  }
  // 0.30 and 0.45 of white, row pitch 8 bytes with 6 used.
  for (uint32_t y = 0; y < 4; ++y) {
    std::memset(&tiles[y * 8], 0, 8);
    for (uint32_t x = 0; x < 6; ++x) tiles[y * 8 + x] = 153;  // 0.6 on every other: mean 0.3
    for (uint32_t x = 0; x < 6; x += 2) tiles[y * 8 + x] = 0;
    std::memset(&tiles[130560 + y * 8], 0xFF, 8);
    for (uint32_t x = 0; x < 6; ++x) tiles[130560 + y * 8 + x] = uint8_t(x % 2 == 0 ? 0 : 230);  // 0.451
  }
  view_pass_perception(v.get(), 10);
  EXPECT_NEAR(v->controls.luma_reference, 0.3f, 1e-6);
  EXPECT_EQ(v->view_pass.lighting_jumps, 0u);
  view_pass_perception(v.get(), 10);  // the next picture, though the first is still flagged
  EXPECT_EQ(v->view_pass.lighting_jumps, 1u);
  view_pass_perception(v.get(), 10);  // each is checked once
  EXPECT_EQ(v->view_pass.lighting_jumps, 1u);
  EXPECT_NEAR(v->controls.luma_reference, 0.451f, 1e-3);
  // A shown picture's fence moves on: it is not checked a second time.
  v->slots[0].fence_value = 8;
  view_pass_perception(v.get(), 10);
  EXPECT_EQ(v->view_pass.lighting_jumps, 1u);
  EXPECT_NEAR(v->controls.luma_reference, 0.451f, 1e-3);
  // An older generation's picture is passed over, and does not hold up
  // the next picture of the current one.
  fill_slot(v.get(), 2, 6, 800000);
  v->slots[2].tiles_recorded = 1;
  v->slots[2].tiles_x = 1, v->slots[2].tiles_y = 1, v->slots[2].tile_row_words = 1;
  v->slots[2].frame.epoch = v->generation + 1;
  view_pass_perception(v.get(), 10);
  EXPECT_NEAR(v->controls.luma_reference, 0.451f, 1e-3);
  EXPECT_EQ(v->slots[2].tiles_recorded, 0);
  fill_slot(v.get(), 3, 7, 1200000);
  v->slots[3].tiles_recorded = 1;
  v->slots[3].tiles_x = 6, v->slots[3].tiles_y = 4, v->slots[3].tile_row_words = 2;
  std::memcpy(&tiles[3 * 130560], &tiles[0], 4 * 8);  // 0.30 again
  view_pass_perception(v.get(), 10);
  EXPECT_NEAR(v->controls.luma_reference, 0.3f, 1e-6);
}

// The analysed picture goes to the perception thread's frame job (its
// mailbox answered here by hand): a new generation's first job starts the
// flow afresh; a busy mailbox takes nothing, and the lighting jump's reset
// rides on the next job that goes.
TEST(ViewPass, AnalysedPicturesPostTheFrameJob) {
  auto v = make_view();
  std::vector<uint8_t> tiles(kPresentSlots * 130560, 0);
  v->luma_tiles_mapping = tiles.data();
  v->core.fence_value = 20;
  auto link = std::make_unique<perception::PerceptionLink>();
  perception::perception_link_construct(link.get());
  uint32_t os_error = 0;
  ASSERT_TRUE(platform::event_create(&link->wake, false, false, &os_error));
  std::vector<uint8_t> job(6 * 4, 0);
  link->running = 1;
  link->frame.luma = job.data();
  link->frame.capacity = uint32_t(job.size());
  link->flow.width = 6, link->flow.height = 4;
  v->win.perception = link.get();
  auto picture = [&](uint32_t i, uint64_t fence, int64_t pts, uint8_t value) {
    fill_slot(v.get(), i, fence, pts);
    v->slots[i].tiles_recorded = 1;
    v->slots[i].tiles_x = 6, v->slots[i].tiles_y = 4, v->slots[i].tile_row_words = 2;
    for (uint32_t y = 0; y < 4; ++y) {
      for (uint32_t x = 0; x < 8; ++x) tiles[i * 130560 + y * 8 + x] = uint8_t(x < 6 ? value + x + y : 0xEE);
    }
  };
  picture(3, 4, 0, 80);
  view_pass_perception(v.get(), 20);
  ASSERT_EQ(link->frame.pending.load(), 1u);
  EXPECT_EQ(link->frame.flow_due, 1);
  EXPECT_EQ(link->frame.flow_reset, 1);
  EXPECT_EQ(link->frame.time, 0);
  EXPECT_EQ(job[0], 80);
  EXPECT_EQ(job[6 * 3 + 5], 80 + 5 + 3);  // rows packed, the pitch's padding left out
  EXPECT_EQ(v->view_pass.flow_reset_request, 0);
  // Busy: a lighting jump 0.2 s later is checked but not posted.
  picture(5, 5, 2000000, 200);
  view_pass_perception(v.get(), 20);
  EXPECT_EQ(v->view_pass.lighting_jumps, 1u);
  EXPECT_EQ(link->frame.time, 0);
  EXPECT_EQ(v->view_pass.flow_reset_request, 1);
  // The thread took the job; the next picture goes with the reset.
  link->frame.pending.store(0);
  picture(6, 6, 2400000, 200);
  view_pass_perception(v.get(), 20);
  ASSERT_EQ(link->frame.pending.load(), 1u);
  EXPECT_EQ(link->frame.time, 2400000);
  EXPECT_EQ(link->frame.flow_reset, 1);
  EXPECT_EQ(v->view_pass.flow_reset_request, 0);
  EXPECT_EQ(v->view_pass.last_flow_pts, 2400000);
  // Decode order: a B picture finishing after the later one it leans on is
  // not posted (the flow answers a step back in time with no objects); a
  // jump back by more than the reordering spans (a loop) is.
  link->frame.pending.store(0);
  picture(7, 7, 2000000, 200);
  view_pass_perception(v.get(), 20);
  EXPECT_EQ(link->frame.pending.load(), 0u);
  EXPECT_EQ(link->frame.time, 2400000);
  picture(8, 8, 6000000, 200);
  view_pass_perception(v.get(), 20);
  ASSERT_EQ(link->frame.pending.load(), 1u);
  EXPECT_EQ(link->frame.time, 6000000);
  link->frame.pending.store(0);
  picture(9, 9, 0, 200);
  view_pass_perception(v.get(), 20);
  ASSERT_EQ(link->frame.pending.load(), 1u);
  EXPECT_EQ(link->frame.time, 0);
  v->win.perception = nullptr;
  platform::event_destroy(&link->wake);
}

// The thread's newest flow result becomes the view's once, when it is new;
// none before the first picture, and nothing without a running thread.
TEST(ViewPass, NewFlowResultsBecomeTheViews) {
  auto v = make_view();
  auto link = std::make_unique<perception::PerceptionLink>();
  perception::perception_link_construct(link.get());
  v->win.perception = link.get();
  auto publish = [&](int64_t time, uint32_t counter, uint32_t objects) {
    const uint32_t next = link->published_index.load() ^ 1u;
    link->published[next].time = time;
    link->published[next].frame_counter = counter;
    link->published[next].object_count = objects;
    link->published_index.store(next);
  };
  publish(1000000, 1, 2);
  view_pass_take_flow(v.get());
  EXPECT_EQ(v->controls.flow_current, 0u) << "the thread is not running";
  link->running = 1;
  const uint32_t before = v->controls.flow_current;
  link->published[link->published_index.load()].time = -1;
  view_pass_take_flow(v.get());
  EXPECT_EQ(v->controls.flow_current, before) << "no picture analysed yet";
  publish(1000000, 1, 2);
  view_pass_take_flow(v.get());
  view_pass_take_flow(v.get());
  EXPECT_EQ(v->controls.flow_current, before + 1);
  EXPECT_EQ(v->flow_results[v->controls.flow_current & 1].object_count, 2u);
  publish(2000000, 2, 3);
  view_pass_take_flow(v.get());
  EXPECT_EQ(v->controls.flow_current, before + 2);
  EXPECT_EQ(v->flow_results[v->controls.flow_current & 1].object_count, 3u);
  v->win.perception = nullptr;
}

TEST(ViewPass, CutRingWrapsAtSixteen) {
  auto v = make_view();
  for (uint32_t i = 0; i < 20; ++i) view_pass_note_cut(v.get(), i % kPresentSlots, int64_t(i) * 1000);
  EXPECT_EQ(v->view_pass.cut_count, 20u);
  EXPECT_EQ(v->view_pass.cuts[0], 16000);
  EXPECT_EQ(v->view_pass.cuts[3], 19000);
  EXPECT_EQ(v->view_pass.cuts[4], 4000);
  EXPECT_EQ(v->view_pass.slot_stats[3].cut, 1);
  EXPECT_EQ(v->view_pass.slot_stats[3].cut_time, 19000);
}

// The statistics feed the scene-cut detector in time order: nothing is
// reported before its window holds 5 pictures; a mean step of 0.4 is a cut
// at the first picture after it; a scene jump forces one without a step;
// a picture of another generation feeds nothing.
TEST(ViewPass, StatisticsFeedTheSceneCutDetector) {
  auto v = make_view();
  std::vector<uint8_t> stats(kPresentSlots * 1080, 0);
  v->block_stats_mapping = stats.data();
  uint32_t sum = 0, jumps = 0;
  auto analysed = [&](uint32_t i, uint32_t mean_sum, bool jump) {
    // Slot i at fence i + 1: 100 new samples summing mean_sum.
    fill_slot(v.get(), i, i + 1, int64_t(i) * 400000);
    v->slots[i].block_stats_recorded = 1;
    sum += mean_sum;
    jumps += jump ? 1 : 0;
    uint8_t* p = stats.data() + uint64_t(i) * 1080;
    put_word(p, 4, jumps), put_word(p, 24, sum), put_word(p, 28, 100 * (i + 1));
  };
  // Means 0.2, 0.2, 0.2, then 0.6 from slot 3 on.
  for (uint32_t i = 0; i < 7; ++i) analysed(i, i < 3 ? 20460 : 61380, false);
  view_pass_readback(v.get(), 7);
  EXPECT_EQ(v->view_pass.cut_count, 0u);  // slot 3 is still in the window
  analysed(7, 61380, false);
  view_pass_readback(v.get(), 8);
  ASSERT_EQ(v->view_pass.cut_count, 1u);
  EXPECT_EQ(v->view_pass.cuts[0], 3 * 400000);
  EXPECT_EQ(v->view_pass.slot_stats[3].cut, 1);
  EXPECT_EQ(v->view_pass.slot_stats[3].cut_time, 3 * 400000);
  // A forced cut at slot 8 (no step) comes out four pictures later.
  analysed(8, 61380, true);
  for (uint32_t i = 9; i < 12; ++i) analysed(i, 61380, false);
  view_pass_readback(v.get(), 12);
  EXPECT_EQ(v->view_pass.cut_count, 1u);
  analysed(12, 61380, false);
  view_pass_readback(v.get(), 13);
  ASSERT_EQ(v->view_pass.cut_count, 2u);
  EXPECT_EQ(v->view_pass.cuts[1], 8 * 400000);
  // A picture of another generation, however different, feeds nothing.
  const uint32_t entries = v->view_pass.scene_cut.entries;
  analysed(13, 0, true);
  v->slots[13].frame.epoch = v->generation + 1;
  view_pass_readback(v.get(), 14);
  EXPECT_EQ(v->view_pass.scene_cut.entries, entries);
  EXPECT_EQ(v->view_pass.cut_count, 2u);
}

// A seek's landing is compared with nothing before it: the first pictures of
// a new generation, however different from the last ones shown, are no cut
// (nor is a jump the analysis counted across the seek); a step inside the
// new generation still is.
TEST(ViewPass, ASeekLandingIsNoCut) {
  auto v = make_view();
  std::vector<uint8_t> stats(kPresentSlots * 1080, 0);
  v->block_stats_mapping = stats.data();
  uint32_t sum = 0, jumps = 0;
  auto analysed = [&](uint32_t i, uint32_t mean_sum, bool jump) {
    fill_slot(v.get(), i, i + 1, int64_t(i) * 400000);
    v->slots[i].block_stats_recorded = 1;
    sum += mean_sum;
    jumps += jump ? 1 : 0;
    uint8_t* p = stats.data() + uint64_t(i) * 1080;
    put_word(p, 4, jumps), put_word(p, 24, sum), put_word(p, 28, 100 * (i + 1));
  };
  for (uint32_t i = 0; i < 4; ++i) analysed(i, 20460, false);  // 0.2
  view_pass_readback(v.get(), 4);
  ++v->generation;  // the seek
  analysed(4, 61380, true);  // 0.6, with the analysis's jump counter moved
  for (uint32_t i = 5; i < 10; ++i) analysed(i, 61380, false);
  view_pass_readback(v.get(), 10);
  EXPECT_EQ(v->view_pass.cut_count, 0u);
  for (uint32_t i = 10; i < 16; ++i) analysed(i, 20460, false);  // back to 0.2 while playing on
  view_pass_readback(v.get(), 16);
  ASSERT_EQ(v->view_pass.cut_count, 1u);
  EXPECT_EQ(v->view_pass.cuts[0], 10 * 400000);
}

// The micro-motion harvest: pictures finish in decode order (a B picture
// after the P picture it precedes), but the vibrometry hears them in time
// order once shown, each once; a picture of another generation is dropped,
// one not yet shown waits, and a redraw of a picture already heard adds
// nothing. Heard by fence order, the times would go back and the estimator
// would start afresh at every B picture.
TEST(ViewPass, MicroMotionFeedsTheVibrometryInTimeOrderOnceShown) {
  auto v = make_view();
  std::vector<uint8_t> cells(kPresentSlots * 16128, 0);
  v->micro_motion_mapping = cells.data();
  v->pick.mode = 2;
  for (uint32_t i = 0; i < kPresentSlots; ++i) {
    auto* c = reinterpret_cast<perception::VibrometryCellValues*>(cells.data() + uint64_t(i) * 16128);
    for (uint32_t k = 0; k < perception::kVibCells; ++k) c[k] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
  }
  struct Converted {
    uint32_t slot;
    uint64_t fence;
    int64_t picture;  // x 400,000
  };
  // Decode order P3 B1 B2, slot 4 of another generation, P6 shown later,
  // slot 9 not finished.
  const Converted order[] = {{7, 2, 3}, {1, 3, 1}, {5, 4, 2}, {4, 5, 2}, {2, 6, 6}, {9, 40, 4}};
  auto record = [&](const Converted& o) {
    fill_slot(v.get(), o.slot, o.fence, o.picture * 400000);
    PresentSlot* s = &v->slots[o.slot];
    s->micro_motion_recorded = 1;
    const double window[4] = {100, 50, 200, 130};
    std::memcpy(s->micro_motion_window, window, sizeof window);
  };
  for (const Converted& o : order) record(o);
  v->slots[4].frame.epoch = v->generation + 1;
  v->last_shown_pts = 3 * 400000;
  const uint32_t before = v->vibrometry.count;
  const uint32_t restarts = v->vibrometry.restarts;
  view_pass_update(v.get(), 0, 10);
  auto newest = [&](uint32_t back) {
    return v->vibrometry.times[(v->vibrometry.write_index + perception::kVibSamples - back) % perception::kVibSamples];
  };
  EXPECT_EQ(v->slots[7].micro_motion_recorded, 0);
  EXPECT_EQ(v->slots[1].micro_motion_recorded, 0);
  EXPECT_EQ(v->slots[5].micro_motion_recorded, 0);
  EXPECT_EQ(v->slots[4].micro_motion_recorded, 0);
  EXPECT_EQ(v->slots[2].micro_motion_recorded, 1);  // not shown yet
  EXPECT_EQ(v->slots[9].micro_motion_recorded, 1);  // not finished
  ASSERT_EQ(v->vibrometry.count, before + 3);
  EXPECT_EQ(newest(3), 1 * 400000);
  EXPECT_EQ(newest(2), 2 * 400000);
  EXPECT_EQ(newest(1), 3 * 400000);
  // The picture shown again after a redraw, and the next one shown.
  record(Converted{8, 7, 3});
  v->last_shown_pts = 6 * 400000;
  view_pass_update(v.get(), 0, 10);
  EXPECT_EQ(v->slots[8].micro_motion_recorded, 0);
  ASSERT_EQ(v->vibrometry.count, before + 4);
  EXPECT_EQ(newest(1), 6 * 400000);
  EXPECT_EQ(v->vibrometry.restarts, restarts);
  v->micro_motion_mapping = nullptr;
}

// The estimator starts afresh at a seek, when tracking starts or stops and
// when the followed target changes; samples of one stretch and target keep
// adding up.
TEST(ViewPass, VibrometryStartsOverAtASeekATrackingSwitchOrANewTarget) {
  auto v = make_view();
  std::vector<uint8_t> cells(kPresentSlots * 16128, 0);
  v->micro_motion_mapping = cells.data();
  v->pick.mode = 2;
  int64_t picture = 0;
  uint64_t fence = 1;
  auto show = [&] {
    const uint32_t slot = uint32_t(picture % kPresentSlots);
    fill_slot(v.get(), slot, fence++, picture * 400000);
    PresentSlot* s = &v->slots[slot];
    s->micro_motion_recorded = 1;
    const double window[4] = {100, 50, 200, 130};
    std::memcpy(s->micro_motion_window, window, sizeof window);
    v->last_shown_pts = picture * 400000;
    ++picture;
    view_pass_update(v.get(), 0, fence);
  };
  struct Change {
    const char* name;
    void (*apply)(PlayerView*);
  };
  const Change changes[] = {
      {"seek", [](PlayerView* view) { ++view->generation; }},
      {"tracking on", [](PlayerView* view) { view->controls.tracking_on = 1; }},
      {"another target", [](PlayerView* view) { ++view->controls.target_changes; }},
      {"tracking off", [](PlayerView* view) { view->controls.tracking_on = 0; }},
  };
  for (int i = 0; i < 3; ++i) show();
  ASSERT_EQ(v->vibrometry.count, 3u);
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    c.apply(v.get());
    show();
    EXPECT_EQ(v->vibrometry.count, 1u);
    show();
    EXPECT_EQ(v->vibrometry.count, 2u);
  }
  v->micro_motion_mapping = nullptr;
}

// A readout of one target holds the next for 2 s of presentation time;
// another followed target starts without that hold, and its estimator afresh.
TEST(ViewPass, TheVibrationReadoutStartsOverForANewFollowedTarget) {
  auto v = make_view();
  std::vector<uint8_t> cells(kPresentSlots * 16128, 0);
  v->micro_motion_mapping = cells.data();
  v->pick.mode = 2;
  uint64_t fence = 1;
  int64_t picture = 0;
  auto show = [&] {
    const uint32_t slot = uint32_t(picture % kPresentSlots);
    fill_slot(v.get(), slot, fence++, picture * 400000);
    PresentSlot* s = &v->slots[slot];
    s->micro_motion_recorded = 1;
    const double window[4] = {100, 50, 200, 130};
    std::memcpy(s->micro_motion_window, window, sizeof window);
    v->last_shown_pts = picture * 400000;
    ++picture;
    view_pass_update(v.get(), 0, fence);
  };
  v->controls.tracking_on = 1;
  v->track_id = 4;
  show();
  show();
  ASSERT_EQ(v->vibration_readout.track_id, 4);
  ASSERT_EQ(v->vibrometry.count, 2u);
  // Target 4 was read out just now; target 9 is followed next.
  v->vibration_readout.has_last = 1;
  v->vibration_readout.last_time = v->last_shown_pts;
  v->track_id = 9;
  show();
  EXPECT_EQ(v->vibration_readout.track_id, 9);
  EXPECT_EQ(v->vibration_readout.has_last, 0);
  EXPECT_EQ(v->vibrometry.count, 1u);
  v->micro_motion_mapping = nullptr;
}

TEST(ViewPass, VisualWaveStaysInsideItsByteAtGainTwo) {
  VisualMeters m;
  visual_meters_init(&m);
  VisualFeed feed{};
  feed.wave_min[0] = -100;  // x 2 = -200: below the byte
  feed.wave_max[0] = 100;   // x 2 = 200: above it
  feed.wave_min[1] = -63;
  feed.wave_max[1] = 63;
  VisualInputs in{640, 360, 1.0f, 2.0f, 0, 0};
  Visual v;
  visual_constants(&m, feed, in, 0, &v);
  EXPECT_EQ(v.wave[0] & 0xFFFFu, 0u | (255u << 8));
  EXPECT_EQ(v.wave[0] >> 16, 2u | (254u << 8));
}

}  // namespace

// ---- target tracking on the analysis pictures ------------------------------------

// A view whose perception pictures are 64 x 48 luma grids of tile size 1
// (test memory), with flow analysis running so that objects can be named.
namespace {
struct TrackRig {
  std::unique_ptr<PlayerView, ViewDeleter> v = make_view();
  std::vector<uint8_t> tiles = std::vector<uint8_t>(kPresentSlots * 130560, 0);
  std::unique_ptr<perception::PerceptionLink> link = std::make_unique<perception::PerceptionLink>();
  uint64_t fence = 0;
  uint32_t slot = 0;

  TrackRig() {
    v->luma_tiles_mapping = tiles.data();
    perception::perception_link_construct(link.get());
    link->running = 1;  // no mailbox: the frame job takes nothing
    v->win.perception = link.get();
  }
  ~TrackRig() { v->win.perception = nullptr; }

  // One picture at `pts`: background 40 with a bright square of side 10
  // whose top left is (x, y), or no square with x < 0; then the pass.
  void picture(int64_t pts, int32_t x, int32_t y, uint8_t background = 40) {
    const uint32_t i = slot++ % kPresentSlots;
    fill_slot(v.get(), i, ++fence, pts);
    PresentSlot* s = &v->slots[i];
    s->frame.duration = 400000;
    s->crop[2] = 64, s->crop[3] = 48;
    s->tiles_recorded = 1;
    s->tile_size = 1, s->tiles_x = 64, s->tiles_y = 48, s->tile_row_words = 16;
    uint8_t* p = &tiles[i * 130560];
    for (int32_t r = 0; r < 48; ++r) {
      for (int32_t c = 0; c < 64; ++c) {
        const bool in = x >= 0 && c >= x && c < x + 10 && r >= y && r < y + 10;
        p[r * 64 + c] = in ? 200 : background;
      }
    }
    v->core.fence_value = fence;
    view_pass_perception(v.get(), fence);
  }
};
}  // namespace

// A square starting under the view's centre is followed as it moves right:
// the start zooms to 2, the view's centre and the target box follow it, and
// its path is in the point history in picture pixels.
TEST(ViewPassTracking, AMovingSquareIsFollowed) {
  TrackRig t;
  PlayerView* v = t.v.get();
  view_set_tracking(v, true);
  ASSERT_EQ(v->controls.tracking_start_requested, 1);
  EXPECT_FLOAT_EQ(v->conversion.zoom, 2.0f);
  const uint32_t changes = v->controls.target_changes;
  t.picture(0, 27, 19);  // centre (32, 24)
  EXPECT_EQ(v->controls.tracking_on, 1);
  EXPECT_EQ(v->controls.tracking_start_requested, 0);
  EXPECT_EQ(view_tracking_mode(v), kViewTrackingFollowing);
  EXPECT_EQ(v->controls.target_changes, changes + 1);
  for (int32_t k = 1; k <= 8; ++k) t.picture(k * 400000, 27 + k, 19);
  EXPECT_EQ(v->controls.target_changes, changes + 1);  // following all along: no change
  EXPECT_NEAR(v->controls.target_box[0] * 64.0f, 40.0f, 1.0f);
  EXPECT_NEAR(v->controls.target_box[1] * 48.0f, 24.0f, 1.0f);
  EXPECT_NEAR(v->conversion.centre_x, 40.0f / 64.0f, 1.0f / 64.0f);
  EXPECT_NEAR(v->conversion.centre_y, 0.5f, 1.0f / 48.0f);
  EXPECT_FLOAT_EQ(v->conversion.zoom, 2.0f);
  EXPECT_EQ(v->tracking.history.count, 9u);
  double px = 0, py = 0;
  ASSERT_TRUE(perception::point_history_predict(&v->tracking.history, 9 * 400000, &px, &py));
  EXPECT_NEAR(px, 41.0, 1.5);  // one more pixel right
  EXPECT_NEAR(py, 24.0, 1.0);
}

// The object under the target becomes the target; a point outside every
// object (beyond half its size plus 0.05) names none; the target wins over
// an earlier object that also holds the point.
TEST(ViewPassTracking, ObjectAtHitsMissesAndKeepsTheTarget) {
  TrackRig t;
  PlayerView* v = t.v.get();
  perception::FlowResult& r = v->flow_results[v->controls.flow_current & 1];
  r.object_count = 2;
  r.objects[0] = perception::ObjectSummary{};
  r.objects[0].track_id = 5, r.objects[0].centre_x = 0.45f, r.objects[0].centre_y = 0.5f;
  r.objects[0].width = 0.2f, r.objects[0].height = 0.2f;
  r.objects[1] = r.objects[0];
  r.objects[1].track_id = 9, r.objects[1].centre_x = 0.55f;
  EXPECT_EQ(view_object_at(v, 0.5f, 0.5f), 5u);   // both hold it: the first
  EXPECT_EQ(view_object_at(v, 0.5f, 0.64f), 5u);  // 0.14 off: within 0.1 + 0.05
  EXPECT_EQ(view_object_at(v, 0.5f, 0.66f), 0u);  // beyond
  EXPECT_EQ(view_object_at(v, 0.9f, 0.5f), 0u);
  view_set_tracking(v, true);
  EXPECT_EQ(v->controls.target_id, 5u);
  v->controls.target_id = 9;
  EXPECT_EQ(view_object_at(v, 0.5f, 0.5f), 9u);  // the target wins
  // Following a square in the second object's box keeps naming it.
  t.picture(0, 27, 19);
  t.picture(400000, 28, 19);
  EXPECT_EQ(v->controls.target_id, 9u);
  // Without flow analysis nothing is named.
  t.link->running = 0;
  EXPECT_EQ(view_object_at(v, 0.5f, 0.5f), 0u);
}

// Each picture is tracked once: presenting it moves its slot's fence on,
// and a second update on it, some 0.4 s behind the pictures converted
// ahead, shook the view; a picture a step back in decode order is still
// tracked.
TEST(ViewPassTracking, AShownPictureIsNotTrackedAgain) {
  TrackRig t;
  PlayerView* v = t.v.get();
  view_set_tracking(v, true);
  t.picture(0, 27, 19);
  t.picture(800000, 29, 19);
  t.picture(400000, 28, 19);  // the B picture between them
  EXPECT_EQ(v->tracking.updates, 2u);
  EXPECT_EQ(v->tracking.pts, 400000);
  for (uint32_t i = 0; i < 3; ++i) v->slots[i].fence_value = ++t.fence;  // each presented
  v->core.fence_value = t.fence;
  view_pass_perception(v, t.fence);
  view_pass_perception(v, t.fence);
  EXPECT_EQ(v->tracking.updates, 2u);
  EXPECT_EQ(v->tracking.pts, 400000);
}

// A target that vanishes is lost and the view held where it was; when it
// comes back it is found again, each change counted once.
TEST(ViewPassTracking, ALostTargetHoldsTheViewUntilFoundAgain) {
  TrackRig t;
  PlayerView* v = t.v.get();
  view_set_tracking(v, true);
  t.picture(0, 27, 19);
  t.picture(400000, 29, 19);
  const float held_x = v->conversion.centre_x, held_y = v->conversion.centre_y;
  const uint32_t changes = v->controls.target_changes;
  const uint32_t history = v->tracking.history.count;
  t.picture(800000, -1, 0);  // gone
  EXPECT_EQ(view_tracking_mode(v), kViewTrackingHeld);
  EXPECT_EQ(v->controls.target_changes, changes + 1);
  t.picture(1200000, -1, 0);
  EXPECT_EQ(v->controls.target_changes, changes + 1);  // still lost: no new change
  EXPECT_EQ(v->conversion.centre_x, held_x);
  EXPECT_EQ(v->conversion.centre_y, held_y);
  EXPECT_EQ(v->tracking.history.count, history);
  t.picture(1600000, 31, 19);  // back, 2 pixels on
  EXPECT_EQ(view_tracking_mode(v), kViewTrackingFollowing);
  EXPECT_EQ(v->tracking.found_again, 1);
  EXPECT_EQ(v->controls.target_changes, changes + 2);
  EXPECT_NEAR(v->controls.target_box[0] * 64.0f, 36.0f, 1.0f);
  // Off: the next pictures leave the view alone.
  view_set_tracking(v, false);
  t.picture(2000000, 35, 19);
  EXPECT_EQ(view_tracking_mode(v), kViewTrackingOff);
  EXPECT_NEAR(v->controls.target_box[0], 0.5f, 1e-6);
}

// A start on a flat picture finds nothing: tracking stays off, the change
// is counted with the nothing-at-the-centre flag, and the zoom the start
// made goes back to 1.
TEST(ViewPassTracking, AStartOnNothingUndoesItsZoom) {
  TrackRig t;
  PlayerView* v = t.v.get();
  view_set_tracking(v, true);
  EXPECT_FLOAT_EQ(v->conversion.zoom, 2.0f);
  const uint32_t changes = v->controls.target_changes;
  t.picture(0, -1, 0);
  EXPECT_EQ(v->controls.tracking_on, 0);
  EXPECT_EQ(v->controls.tracking_start_requested, 0);
  EXPECT_EQ(v->controls.target_id, 0u);
  EXPECT_EQ(v->tracking.nothing_at_centre, 1);
  EXPECT_EQ(v->controls.target_changes, changes + 1);
  EXPECT_FLOAT_EQ(v->conversion.zoom, 1.0f);
  // A start by point (next target) begins at the object's centre instead.
  view_set_tracking(v, true);
  v->controls.start_by_point = 1;
  v->controls.start_x = 12.0f / 64.0f, v->controls.start_y = 10.0f / 48.0f;
  t.picture(400000, 7, 5);  // centre (12, 10)
  EXPECT_EQ(v->controls.tracking_on, 1);
  EXPECT_EQ(v->tracking.nothing_at_centre, 0);
  EXPECT_NEAR(v->controls.target_box[0] * 64.0f, 12.0f, 1.0f);
  EXPECT_NEAR(v->controls.target_box[1] * 48.0f, 10.0f, 1.0f);
  // A start by point that finds nothing is not "nothing at the centre".
  view_set_tracking(v, true);
  v->controls.start_by_point = 1;
  t.picture(800000, -1, 0);
  EXPECT_EQ(v->controls.tracking_on, 0);
  EXPECT_EQ(v->tracking.nothing_at_centre, 0);
}
