// The presentation queue, the generation and the wait kinds on a view with
// hand-filled slots (no conversion): what each operation leaves visible.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/render/player_view.h"

namespace {

using namespace media;
using namespace media::render;

struct ViewDeleter {
  void operator()(PlayerView* v) const {
    player_view_destroy(v);
    v->~PlayerView();
    ::operator delete(v);
  }
};
using ViewPtr = std::unique_ptr<PlayerView, ViewDeleter>;

ViewPtr make_view() {
  auto* v = static_cast<PlayerView*>(::operator new(sizeof(PlayerView)));
  player_view_init(v, nullptr);
  return ViewPtr(v);
}

std::vector<int64_t> queued_times(const PresentQueue& q) {
  std::vector<int64_t> out;
  for (uint32_t i = 0; i < q.count; ++i) out.push_back(q.entries[(q.head + i) % kPresentSlots].pts);
  return out;
}

// Slot `s` holds a picture of [pts, pts + duration) of `generation`, queued.
void fill(PlayerView* v, uint32_t s, int64_t pts, int64_t duration, uint32_t generation) {
  v->slots[s].in_use = 1;
  v->slots[s].frame.pts = pts;
  v->slots[s].frame.duration = duration;
  v->slots[s].frame.epoch = generation;
  ASSERT_EQ(presenter_queue_insert(&v->queue, pts, s), kQueueInserted);
}

TEST(PresenterQueue, InsertKeepsTimeOrderAndRefusesDuplicatesAndFullness) {
  PresentQueue q;
  present_queue_construct(&q);
  EXPECT_EQ(presenter_queue_insert(&q, 30, 0), kQueueInserted);
  EXPECT_EQ(presenter_queue_insert(&q, 10, 1), kQueueInserted);
  EXPECT_EQ(presenter_queue_insert(&q, 20, 2), kQueueInserted);
  EXPECT_EQ(queued_times(q), (std::vector<int64_t>{10, 20, 30}));
  EXPECT_EQ(presenter_queue_insert(&q, 20, 3), kQueueDuplicate);
  EXPECT_EQ(q.count, 3u);
  // Order holds across the ring's wrap.
  q.head = 14;
  present_queue_construct(&q);
  q.head = 14;
  for (int64_t t : {50, 10, 40, 20, 30}) EXPECT_EQ(presenter_queue_insert(&q, t, 0), kQueueInserted);
  EXPECT_EQ(queued_times(q), (std::vector<int64_t>{10, 20, 30, 40, 50}));
  for (int64_t t = 60; q.count < kPresentSlots; t += 10) EXPECT_EQ(presenter_queue_insert(&q, t, 0), kQueueInserted);
  EXPECT_EQ(presenter_queue_insert(&q, 1000, 0), kQueueFull);
}

TEST(PresenterQueue, AfterAPopNothingAtOrBeforeItIsTakenUntilTheQueueResets) {
  ViewPtr v = make_view();
  fill(v.get(), 0, 40, 10, 0);
  fill(v.get(), 1, 50, 10, 0);
  EXPECT_EQ(presenter_drop_slot(v.get(), 0, true), 0);
  EXPECT_EQ(v->presented_count, 1u);
  EXPECT_EQ(v->slots[0].in_use, 0);
  EXPECT_EQ(presenter_queue_insert(&v->queue, 40, 2), kQueueBehind);
  EXPECT_EQ(presenter_queue_insert(&v->queue, 35, 2), kQueueBehind);
  EXPECT_EQ(presenter_queue_insert(&v->queue, 45, 2), kQueueInserted);
  // A slot not at the head is freed without touching the queue, counted late.
  EXPECT_EQ(presenter_drop_slot(v.get(), 1, false), 0);
  EXPECT_EQ(v->late_drop_count, 1u);
  EXPECT_EQ(v->queue.count, 2u);
  // A new generation without kept pictures resets the queue.
  EXPECT_EQ(presenter_set_generation(v.get(), 1, 0, kPresenterTimeNone, false, 0), 0);
  EXPECT_EQ(v->queue.count, 0u);
  EXPECT_EQ(presenter_queue_insert(&v->queue, 40, 2), kQueueInserted);
}

TEST(PresenterQueue, SeekKeepingFramesDropsThoseEndingByTheTargetAndRestampsTheRest) {
  ViewPtr v = make_view();
  fill(v.get(), 0, 0, 10, 0);
  fill(v.get(), 1, 10, 10, 0);
  fill(v.get(), 2, 20, 10, 0);
  EXPECT_EQ(presenter_set_generation(v.get(), 1, 777, 15, true, 0), 1);
  EXPECT_EQ(queued_times(v->queue), (std::vector<int64_t>{10, 20}));
  EXPECT_EQ(v->slots[0].in_use, 0);
  EXPECT_EQ(v->stale_drop_count, 1u);
  EXPECT_EQ(v->carried_count, 2u);
  EXPECT_EQ(v->slots[1].frame.epoch, 1u);
  EXPECT_EQ(v->slots[2].frame.epoch, 1u);
  EXPECT_EQ(v->seek_transition, 2);
  EXPECT_EQ(v->keep_target, 15);
  EXPECT_EQ(v->keep_landing_converted, 1);  // the picture at 10 covers 15
  EXPECT_EQ(v->seek_pending, 1);
  EXPECT_EQ(v->seek_request_time, 777);
  EXPECT_EQ(v->generation, 1u);
  // The target lies inside the first kept picture: it is what is shown.
  EXPECT_EQ(presenter_display_time(v.get(), v->slots[1].frame), 15);
  EXPECT_EQ(presenter_display_time(v.get(), v->slots[2].frame), 20);
  // An older or equal generation changes nothing.
  EXPECT_EQ(presenter_set_generation(v.get(), 1, 0, 0, false, 0), 0);
  EXPECT_EQ(v->queue.count, 2u);
  // Deferring keeps them; the flush proper frees them as stale.
  presenter_flush_queue(v.get(), true);
  EXPECT_EQ(v->seek_transition, 2);
  EXPECT_EQ(v->queue.count, 2u);
  presenter_flush_queue(v.get(), false);
  EXPECT_EQ(v->queue.count, 0u);
  EXPECT_EQ(v->seek_transition, 0);
  EXPECT_EQ(v->stale_drop_count, 3u);
  EXPECT_EQ(v->queue_reset, 1);
  // With no transition a flush does nothing.
  fill(v.get(), 3, 100, 10, 1);
  presenter_flush_queue(v.get(), false);
  EXPECT_EQ(v->queue.count, 1u);
}

// A kept queue whose head starts after the target holds no converted
// landing: the picture covering it is still to come from the decoder.
TEST(PresenterQueue, AKeptQueueStartingAfterTheTargetHasNoConvertedLanding) {
  ViewPtr v = make_view();
  fill(v.get(), 0, 20, 10, 0);
  fill(v.get(), 1, 30, 10, 0);
  EXPECT_EQ(presenter_set_generation(v.get(), 1, 0, 15, true, 0), 1);
  EXPECT_EQ(v->keep_landing_converted, 0);
  EXPECT_EQ(presenter_set_generation(v.get(), 2, 0, 25, true, 0), 1);
  EXPECT_EQ(v->keep_landing_converted, 1);
  // Not keeping clears it.
  EXPECT_EQ(presenter_set_generation(v.get(), 3, 0, 25, false, 0), 0);
  EXPECT_EQ(v->keep_landing_converted, 0);
}

TEST(PresenterQueue, TheSlotBeingPresentedSurvivesAFlushAndANewGeneration) {
  ViewPtr v = make_view();
  fill(v.get(), 0, 0, 10, 0);
  fill(v.get(), 1, 10, 10, 0);
  v->presenting_slot = 1;
  v->present_pending = 1;
  EXPECT_EQ(presenter_set_generation(v.get(), 1, 0, 5, true, 0), 1);
  EXPECT_EQ(v->slots[1].frame.epoch, 0u);  // not re-stamped while it is being presented
  v->seek_transition = 1;
  presenter_flush_queue(v.get(), false);
  EXPECT_EQ(v->slots[1].in_use, 1);
  EXPECT_EQ(v->slots[0].in_use, 0);
  fill(v.get(), 2, 20, 10, 1);
  EXPECT_EQ(presenter_set_generation(v.get(), 2, 0, kPresenterTimeNone, false, 0), 0);
  EXPECT_EQ(v->slots[1].in_use, 1);
  EXPECT_EQ(v->slots[2].in_use, 0);
}

TEST(PresenterQueue, WaitKindsFollowTheSlotsAndTheFences) {
  using namespace media::platform;
  ViewPtr v = make_view();
  GpuDevice* device = nullptr;
  ASSERT_EQ(gpu_device_create(&device), kHrOk);
  GpuFence* decode = nullptr;
  ASSERT_EQ(gpu_fence_create(device, 0, &v->core.fence), kHrOk);
  ASSERT_EQ(gpu_fence_create(device, 0, &decode), kHrOk);
  auto session = std::make_unique<video::GpuDecoderSession>();
  session->decode_fence = decode;
  video::DecodedFrame frame{};
  frame.fence_value = 3;
  // Surfaces not bound: nothing to wait for from the presenter.
  EXPECT_EQ(presenter_gpu_wait_kind(v.get(), frame, session.get()), kWaitNone);
  for (uint32_t s = 0; s < kPresentSlots; ++s) v->slots[s].in_use = 1;
  // ... unless it cannot take the picture at all: no free slot, or a full
  // queue (else the presentation thread spins until one frees).
  EXPECT_EQ(presenter_gpu_wait_kind(v.get(), frame, session.get()), kWaitNothing);
  v->slots[2].in_use = 0;
  v->queue.count = kPresentSlots;
  EXPECT_EQ(presenter_gpu_wait_kind(v.get(), frame, session.get()), kWaitNothing);
  v->queue.count = 0;
  v->slots[2].in_use = 1;
  v->decoder_surfaces_bound = 1;
  EXPECT_EQ(presenter_gpu_wait_kind(v.get(), frame, session.get()), kWaitNothing);
  v->slots[4].in_use = 0;
  EXPECT_EQ(presenter_gpu_wait_kind(v.get(), frame, session.get()), kWaitDecode);
  ASSERT_EQ(gpu_fence_signal(decode, 3), kHrOk);
  EXPECT_EQ(presenter_gpu_wait_kind(v.get(), frame, session.get()), kWaitNone);
  // A free slot whose fence is still pending and nothing else: the presentation fence.
  v->slots[4].fence_value = 7;
  v->slots[9].fence_value = 5;
  v->slots[9].in_use = 0;
  EXPECT_EQ(presenter_gpu_wait_kind(v.get(), frame, session.get()), kWaitPresentation);
  frame.epoch = 1;
  EXPECT_EQ(presenter_gpu_wait_kind(v.get(), frame, session.get()), kWaitNone);
  frame.epoch = 0;
  Event event;
  event_construct(&event);
  uint32_t os_error = 0;
  ASSERT_TRUE(event_create(&event, false, false, &os_error));
  EXPECT_TRUE(presenter_arm_gpu_wait(v.get(), kWaitPresentation, frame, session.get(), &event));
  EXPECT_FALSE(event_try_wait(&event));
  ASSERT_EQ(gpu_fence_signal(v->core.fence, 5), kHrOk);  // the smallest pending value
  EXPECT_TRUE(event_try_wait(&event));
  EXPECT_FALSE(presenter_arm_gpu_wait(v.get(), kWaitPerception, frame, session.get(), &event));
  EXPECT_FALSE(presenter_arm_gpu_wait(v.get(), kWaitNothing, frame, session.get(), &event));
  // The progress wait: the presentation fence's next completion while work
  // is outstanding on it, nothing once it has caught up.
  v->core.fence_value = 7;
  EXPECT_TRUE(presenter_arm_progress_wait(v.get(), &event));
  EXPECT_FALSE(event_try_wait(&event));
  ASSERT_EQ(gpu_fence_signal(v->core.fence, 6), kHrOk);
  EXPECT_TRUE(event_try_wait(&event));
  ASSERT_EQ(gpu_fence_signal(v->core.fence, 7), kHrOk);
  EXPECT_FALSE(presenter_arm_progress_wait(v.get(), &event));
  // A removed device reads every fence as all ones: no wait.
  gpu_device_inject_removal(device, kHrDeviceRemoved);
  EXPECT_EQ(presenter_gpu_wait_kind(v.get(), frame, session.get()), kWaitNone);
  event_destroy(&event);
  gpu_release(decode);
  gpu_release_and_null(v->core.fence);
  gpu_release(device);
}

TEST(PlayerViewRecord, AFreshViewShowsNothingAndDestroysHarmlessly) {
  ViewPtr v = make_view();
  EXPECT_EQ(v->picture_shown, 0);
  EXPECT_EQ(v->generation, 0u);
  EXPECT_EQ(v->queue.count, 0u);
  EXPECT_EQ(v->presenting_slot, kNoSlot);
  EXPECT_EQ(v->refresh_period, 166667);
  EXPECT_EQ(v->last_shown_pts, kPresenterTimeNone);
  EXPECT_EQ(v->queue_reset, 1);
  EXPECT_EQ(v->slots[5].pass_kind, 1);
  EXPECT_EQ(v->slots[5].log_index, 65535);
  EXPECT_EQ(v->probe[3].pass_kind, 1);
  EXPECT_EQ(v->probe_pending, kNoSlot);
  EXPECT_EQ(v->pick.point_x, 0.5f);
  EXPECT_EQ(v->track_id, -1);
  EXPECT_EQ(v->content_measured, -1.0f);
  EXPECT_EQ(v->conversion.governor.settings.high_ratio, 0.85);
  EXPECT_EQ(v->flow_results[1].time, -1);
  // Destroyed without a presenter, then constructed again on the same storage.
  player_view_destroy(v.get());
  player_view_init(v.get(), nullptr);
  EXPECT_EQ(v->presenting_slot, kNoSlot);
  EXPECT_EQ(v->core.device, nullptr);
}

}  // namespace
