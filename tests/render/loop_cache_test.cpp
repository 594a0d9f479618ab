// The A-B loop frame cache through the presenter: pictures converted and
// presented one after another, the wrap paced by a scripted audio clock. A
// loop under 0.55 s completes its cache 0.1 s before B; a dropped picture
// empties it; changing B gives back the held slot; at the wrap the cached
// pictures come back under the new generation and are presented on time,
// never before the copy queue has put them back.
#include <gtest/gtest.h>

#include <thread>

#include "engine/render/loop_frame_cache.h"
#include "engine/render/presenter_queue.h"
#include "tests/presenter/presenter_rig.h"

namespace {

using namespace velio_test;

constexpr int64_t kA = 10000000, kB = 14000000;  // a 0.4 s loop from 1 s
constexpr int64_t kD = 800000;                   // 0.08 s pictures

// Each picture's luma tells its time.
uint8_t luma_of(int64_t pts) { return uint8_t(16 + (pts / kD) * 9 % 200); }

struct LoopRig {
  UploadRig u{64, 48};

  // Converts and presents each picture of `pts` (in order) under `generation`.
  void play(uint32_t generation, std::initializer_list<int64_t> times) {
    if (generation > u.v->generation) presenter_set_generation(u.v, generation, 0, kPresenterTimeNone, false, 0);
    for (int64_t pts : times) {
      std::fill(u.luma.begin(), u.luma.end(), luma_of(pts));
      video::DecodedFrame f = u.upload(pts, kD);
      const uint32_t decoded_epoch = f.epoch;
      f.epoch = generation;  // the presenter's generation; the session keeps its own
      video::ReturnedPicture back;
      ASSERT_EQ(u.convert(f, &back), 0) << pts;
      back.hold.epoch = decoded_epoch;
      ASSERT_TRUE(video::gpu_decoder_hold_surface(&u.session, back.hold)) << pts;
      ASSERT_EQ(present_when_ready(u.v, u.v->queue.entries[u.v->queue.head].slot), 0) << pts;
    }
  }
  void fill(uint32_t generation) { play(generation, {kA - kD, kA, kA + kD, kA + 2 * kD, kA + 3 * kD, kA + 4 * kD}); }
};

TEST(LoopCache, AShortLoopCompletesATenthOfASecondBeforeB) {
  LoopRig r;
  presenter_set_loop_range(r.u.v, kA, kB);
  EXPECT_EQ(presenter_loop_cache_end(r.u.v), kPresenterTimeNone);
  r.fill(2);
  // 1.0, 1.08 and 1.16 s; the picture ending at 1.32 s would end less than 0.1 s before B.
  EXPECT_EQ(r.u.v->cache_complete, 1);
  EXPECT_EQ(r.u.v->cache_count, 3u);
  EXPECT_EQ(presenter_loop_cache_end(r.u.v), kA + 3 * kD);
  // The same range again keeps it.
  presenter_set_loop_range(r.u.v, kA, kB);
  EXPECT_EQ(r.u.v->cache_count, 3u);
}

TEST(LoopCache, ADroppedPictureEmptiesTheCacheUntilTheNextPassThroughA) {
  LoopRig r;
  presenter_set_loop_range(r.u.v, kA, kB);
  r.play(2, {kA, kA + kD, kA + 3 * kD});  // the picture at 1.16 s never shown
  EXPECT_EQ(r.u.v->cache_count, 0u);
  EXPECT_EQ(r.u.v->cache_complete, 0);
  r.fill(3);
  EXPECT_EQ(r.u.v->cache_complete, 1);
  EXPECT_EQ(r.u.v->cache_count, 3u);
}

TEST(LoopCache, ChangingBGivesBackTheHeldSlot) {
  LoopRig r;
  presenter_set_loop_range(r.u.v, kA, kB);
  r.fill(2);
  ASSERT_TRUE(presenter_loop_prepare_wrap(r.u.v));
  const uint32_t held = r.u.v->loop_wrap_slot;
  ASSERT_LT(held, kPresentSlots);
  EXPECT_EQ(r.u.v->slots[held].in_use, 1);
  EXPECT_EQ(r.u.v->slots[held].frame.epoch, 0u);  // stale until the wrap
  ASSERT_TRUE(presenter_loop_prepare_wrap(r.u.v));  // already held
  EXPECT_EQ(r.u.v->loop_wrap_slot, held);
  EXPECT_EQ(r.u.v->wraps_prepared, 1u);
  presenter_set_loop_range(r.u.v, kA, kB + kD);
  EXPECT_EQ(r.u.v->loop_wrap_slot, kNoSlot);
  EXPECT_EQ(r.u.v->slots[held].in_use, 0);
  EXPECT_EQ(r.u.v->cache_count, 0u);
  EXPECT_EQ(presenter_loop_cache_end(r.u.v), kPresenterTimeNone);
  EXPECT_FALSE(presenter_loop_prepare_wrap(r.u.v));
}

TEST(LoopCache, PicturesFromBWaitWhileTheWrapIsHeld) {
  LoopRig r;
  presenter_set_loop_range(r.u.v, kA, kB);
  r.fill(2);
  video::DecodedFrame past_b{};
  past_b.epoch = 2;
  past_b.pts = kB;
  video::DecodedFrame before_b = past_b;
  before_b.pts = kB - 1;
  EXPECT_FALSE(presenter_loop_holds_back(r.u.v, past_b));  // no wrap at hand yet
  ASSERT_TRUE(presenter_loop_prepare_wrap(r.u.v));
  EXPECT_TRUE(presenter_loop_holds_back(r.u.v, past_b));
  EXPECT_EQ(presenter_gpu_wait_kind(r.u.v, past_b, &r.u.session), kWaitNothing);
  EXPECT_FALSE(presenter_loop_holds_back(r.u.v, before_b));
  video::DecodedFrame stale = past_b;
  stale.epoch = 1;
  EXPECT_FALSE(presenter_loop_holds_back(r.u.v, stale));
  // The loop's end lets them through.
  presenter_clear_loop_range(r.u.v);
  EXPECT_FALSE(presenter_loop_holds_back(r.u.v, past_b));
}

TEST(LoopCache, TheWrapRequeuesTheCacheUnderTheNewGenerationWithoutAGap) {
  LoopRig r;
  PlayerView* v = r.u.v;
  presenter_set_loop_range(v, kA, kB);
  r.fill(2);
  ASSERT_TRUE(presenter_loop_prepare_wrap(v));
  int64_t cache_end = 0;
  EXPECT_FALSE(presenter_requeue_loop_pictures(v, 2, 0, kA, &cache_end));  // not a newer generation
  ASSERT_TRUE(presenter_requeue_loop_pictures(v, 3, clock_now_100ns(), kA, &cache_end));
  EXPECT_EQ(cache_end, kA + 3 * kD);
  EXPECT_EQ(v->requeue_count, 1u);
  EXPECT_EQ(v->wraps_with_held_slot, 1u);
  EXPECT_EQ(v->loop_wrap_slot, kNoSlot);
  ASSERT_EQ(v->queue.count, 3u);
  ASSERT_TRUE(r.u.rig.idle());
  for (uint32_t i = 0; i < 3; ++i) {
    const PresentQueueEntry& e = v->queue.entries[(v->queue.head + i) % kPresentSlots];
    EXPECT_EQ(e.pts, kA + i * kD);
    EXPECT_EQ(v->slots[e.slot].frame.epoch, 3u);
    // The copy queue put the cached picture back: the slot shows what the
    // cache holds, which is what was shown at that time.
    for (const auto end = wait_end();
         before(end) && gpu_fence_completed(v->loop_fence) < v->slots[e.slot].loop_fence_value;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    GpuPlacedFootprint slot_layout{}, cache_layout{};
    const uint8_t* slot = gpu_texture_plane(v->slots[e.slot].texture, 0, &slot_layout);
    const uint8_t* cache = gpu_texture_plane(v->cache_textures[i], 0, &cache_layout);
    size_t differ = 0;
    for (uint32_t y = 0; y < 48; ++y) {
      differ += std::memcmp(slot + size_t(y) * slot_layout.row_pitch, cache + size_t(y) * cache_layout.row_pitch,
                            64 * 4) != 0;
    }
    EXPECT_EQ(differ, 0u) << i;
  }
  // Distinct pictures: the first and second cached differ.
  GpuPlacedFootprint l0{}, l1{};
  EXPECT_NE(gpu_texture_plane(v->cache_textures[0], 0, &l0)[0], gpu_texture_plane(v->cache_textures[1], 0, &l1)[0]);
  // Paced by the clock of the new generation: each on time, none dropped.
  ScriptedClock clock;
  const int64_t t0 = clock_now_100ns();
  ASSERT_TRUE(clock.anchor(t0, kA, 3));
  const uint32_t logged = v->timing_count, late = v->late_drop_count, shown = v->presented_count;
  for (uint32_t i = 0; i < 3; ++i) {
    const int64_t now = t0 + int64_t(i) * kD;
    for (const auto end = wait_end(); before(end) && v->presented_count == shown + i;) {
      ASSERT_NE(presenter_pass(v, &clock.clock, now, PresenterPassFlags{0, 0}), 3);
      if (v->presented_count == shown + i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(v->presented_count, shown + i + 1) << i;
  }
  EXPECT_EQ(v->late_drop_count, late);
  EXPECT_EQ(v->seek_landed.generation, 3u);
  EXPECT_EQ(v->seek_landed.pts, kA);
  // The first picture landed the seek; the others were logged on time, one
  // after the other.
  ASSERT_EQ(v->timing_count, logged + 2);
  for (uint32_t i = 0; i < 2; ++i) {
    const TimingLogEntry& e = v->timing_log[logged + i];
    EXPECT_EQ(e.pts, kA + (i + 1) * kD);
    EXPECT_EQ(e.dropped, 0);
  }
  // The cache stays complete for the next wrap.
  EXPECT_EQ(presenter_loop_cache_end(v), kA + 3 * kD);
}

}  // namespace

namespace {

TEST(LoopCache, ARequeuedPictureIsNotShownBeforeItsCopy) {
  LoopRig r;
  PlayerView* v = r.u.v;
  presenter_set_loop_range(v, kA, kB);
  r.fill(2);
  ASSERT_TRUE(r.u.rig.idle());
  gpu_queue_hold(v->copy_queue, true);
  ASSERT_TRUE(presenter_loop_prepare_wrap(v));
  int64_t cache_end = 0;
  ASSERT_TRUE(presenter_requeue_loop_pictures(v, 3, clock_now_100ns(), kA, &cache_end));
  const uint32_t head = v->queue.entries[v->queue.head].slot;
  EXPECT_EQ(presenter_present_slot(v, head, clock_now_100ns()), 1);
  EXPECT_NE(v->present_flags & kPresentSlotBusy, 0);
  // A new hold waits until copy list 0 is free again.
  EXPECT_FALSE(presenter_loop_prepare_wrap(v));
  gpu_queue_hold(v->copy_queue, false);
  EXPECT_EQ(present_when_ready(v, head), 0);
  EXPECT_EQ(v->seek_landed.generation, 3u);
}

}  // namespace
