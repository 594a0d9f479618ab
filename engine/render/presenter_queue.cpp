/*
 * Keeps decoded pictures in presentation order: a ring holds pts and slot indices, while the slots
 * hold the textures, command lists and fence values. Inserting sorts by pts, and dropping frees a
 * slot and pops it when it is the head. A new seek generation either restamps the pictures it
 * keeps or frees the slots and resets the ring. Both seek paths leave in_use set on a slot whose
 * present is pending. The wait functions compare slot fence values with the completed value to
 * choose what to sleep on, then arm an event for it.
 */
#include "engine/render/presenter_queue.h"

#include "engine/render/loop_frame_cache.h"
#include "engine/render/player_view.h"
#include "engine/render/perception_handoff.h"
#include "engine/render/presenter_upscale.h"

namespace media::render {

using platform::gpu_fence_completed;

// A fence value of 0 counts as passed at any completed value, so a slot that has never been used
// does not hold up a GPU wait.
void present_slot_construct(PresentSlot* s) {
  s->texture = nullptr;
  s->allocator = nullptr;
  s->command_list = nullptr;
  s->frame = video::DecodedFrame{};
  s->fence_value = 0;
  s->width = 0;
  s->height = 0;
  s->in_use = 0;
  s->spare = 0;
  s->timestamps_recorded = 0;
  s->pass_kind = 1;
  s->extra_passes = 0;
  s->log_index = 65535;
  s->micro_motion_recorded = 0;
  s->micro_motion_predicted = 0;
  s->micro_motion_follows = 0;
  for (double& w : s->micro_motion_window) w = 0.0;
  s->block_stats_available = 0;
  s->block_stats_recorded = 0;
  s->tiles_recorded = 0;
  s->stabilised = 0;
  for (float& v : s->stabilisation) v = 0.0f;
  s->tile_size = 1;
  s->tiles_x = 0;
  s->tiles_y = 0;
  s->tile_row_words = 0;
  s->generation_at_conversion = 0;
  for (float& m : s->measures) m = -1.0f;
  s->measures_valid = 0;
  s->measure_time = -1;
  for (uint32_t i = 0; i < 4; ++i) {
    s->crop[i] = 0;
    s->display_region[i] = 0;
    s->present_region[i] = 0;
  }
  s->view_generation = 0;
  s->zoom_generation = 0;
  s->picked = 0;
  s->loop_fence_value = 0;
  s->pixel_counts = 0;
  s->frame_interval = kDefaultFrameInterval;
}

void present_queue_construct(PresentQueue* q) {
  for (PresentQueueEntry& e : q->entries) e = PresentQueueEntry{0, kNoSlot, 0};
  q->last_popped_pts = INT64_MIN;
  q->last_popped_end = INT64_MIN;
  q->head = 0;
  q->count = 0;
  q->reorder_depth = 0;
  q->popped = 0;
  q->start_pts = INT64_MIN;
}

uint8_t presenter_queue_insert(PresentQueue* q, int64_t pts, uint32_t slot) {
  if (q->count >= kPresentSlots) return kQueueFull;
  // A reset leaves last_popped_pts at its old value and clears only popped. Without that test, a
  // seek backwards could not queue its earlier pictures.
  if (q->popped != 0 && pts <= q->last_popped_pts) return kQueueBehind;
  // Walk from the tail towards the head to the first smaller entry.
  uint32_t place = q->count;
  // With 10, 20 and 40 queued, inserting 30 starts at place 3, steps over 40 to place 2 and stops
  // at 20. Pictures that arrive in order stop at the first comparison.
  while (place > 0) {
    const PresentQueueEntry& e = q->entries[(q->head + place - 1) % kPresentSlots];
    if (e.pts == pts) return kQueueDuplicate;
    if (e.pts < pts) break;
    --place;
  }
  // Moves entries from the tail down so that none is overwritten before it is copied. Indices
  // wrap: with head 15, place 2 is entry 1.
  for (uint32_t i = q->count; i > place; --i) {
    q->entries[(q->head + i) % kPresentSlots] = q->entries[(q->head + i - 1) % kPresentSlots];
  }
  q->entries[(q->head + place) % kPresentSlots] = PresentQueueEntry{pts, slot, 0};
  ++q->count;
  return kQueueInserted;
}

namespace {

void pop_head(PresentQueue* q, int64_t duration) {
  q->last_popped_pts = q->entries[q->head].pts;
  // An unknown duration leaves the end at INT64_MIN, which puts no lower bound on the next
  // picture.
  q->last_popped_end = duration > 0 ? q->last_popped_pts + duration : INT64_MIN;
  q->popped = 1;
  q->head = (q->head + 1) % kPresentSlots;
  --q->count;
}

void reset_queue(PlayerView* view) {
  view->queue.head = 0;
  view->queue.count = 0;
  view->queue.popped = 0;
  view->seek_transition = 0;
  view->queue_reset = 1;
  view->queue_reset_pts = kPresenterTimeNone;
}

bool queue_present_is_pending(const PlayerView* view, uint32_t slot) {
  return view->present_pending != 0 && view->presenting_slot == slot;
}

// Frees every in-use slot but the one being presented, counted as stale.
void free_stale_slots(PlayerView* view) {
  for (uint32_t s = 0; s < kPresentSlots; ++s) {
    if (view->slots[s].in_use == 0 || queue_present_is_pending(view, s)) continue;
    view->slots[s].in_use = 0;
    ++view->stale_drop_count;
  }
}

// A removed device reports UINT64_MAX, which passes every value, so presenter_gpu_wait_kind tests
// for it before calling this.
bool queue_passed(uint64_t completed, uint64_t value) { return completed >= value; }

}  // namespace

int32_t presenter_drop_slot(PlayerView* view, uint32_t slot, bool shown) {
  PresentQueue* q = &view->queue;
  // A slot that a keeping seek already popped while its present was pending no longer matches the
  // head, so only its in_use flag is cleared. kNoSlot frees nothing but still counts as presented
  // or late.
  if (q->count > 0 && q->entries[q->head].slot == slot) {
    pop_head(q, slot < kPresentSlots ? view->slots[slot].frame.duration : 0);
  }
  if (slot < kPresentSlots) view->slots[slot].in_use = 0;
  if (shown) {
    ++view->presented_count;
    if (slot < kPresentSlots && view->slots[slot].stabilised != 0) ++view->steadied_count;
  } else {
    ++view->late_drop_count;
  }
  return 0;
}

void presenter_flush_queue(PlayerView* view, bool defer) {
  if (view->seek_transition == 0) return;
  if (defer) {
    // The pictures stay queued until a later call without defer frees them. That call also sets
    // the transition back to 0, so repeating it does nothing.
    view->seek_transition = 2;
    return;
  }
  free_stale_slots(view);
  reset_queue(view);
}

int32_t presenter_set_generation(PlayerView* view, uint32_t generation, int64_t request_time, int64_t target,
                                 bool keep, uint32_t keep_from) {
  if (generation <= view->generation) return 0;
  loop_cache_release_wrap_slot(view);
  if (view->pick.mode != 0) {
    view_pick_point_reset(&view->pick);
    ++view->pick_resets;
  }
  int32_t result = 0;
  PresentQueue* q = &view->queue;
  if (keep && target != kPresenterTimeNone) {
    // Drops pictures that end at or before the target. For target 1,000,000 and duration 416,667,
    // the picture at 416,667 ends at 833,334 and goes; the one at 833,334 ends at 1,250,001 and
    // stays. The queue is not reset, so pts values up to the last popped one are still refused.
    while (q->count > 0) {
      const PresentQueueEntry& head = q->entries[q->head];
      const PresentSlot& slot = view->slots[head.slot];
      if (slot.frame.pts + slot.frame.duration > target) break;
      uint32_t index = head.slot;
      pop_head(q, slot.frame.duration);
      ++view->stale_drop_count;
      if (!queue_present_is_pending(view, index)) view->slots[index].in_use = 0;
    }
    for (uint32_t s = 0; s < kPresentSlots; ++s) {
      PresentSlot& slot = view->slots[s];
      if (slot.in_use == 0 || queue_present_is_pending(view, s) || slot.frame.epoch >= generation) continue;
      // presenter_display_time and presenter_gpu_wait_kind compare the epoch with the view's
      // generation; a kept picture with its old epoch would not be shown at the seek target.
      slot.frame.epoch = generation;
      ++view->carried_count;
    }
    // Has to run before seek_transition is overwritten below. A seek that arrives during
    // transition 2 keeps the first seek's keep_from_generation.
    if (view->seek_transition != 2) view->keep_from_generation = keep_from;
    view->keep_target = target;
    view->seek_transition = q->count > 0 ? 2 : 1;
    result = q->count > 0 ? 1 : 0;
    // The loop above left a head that ends after the target, so a head starting at or before the
    // target contains it.
    view->keep_landing_converted =
        q->count > 0 && view->slots[q->entries[q->head].slot].frame.pts <= target ? 1 : 0;
  } else {
    view->keep_landing_converted = 0;
    free_stale_slots(view);
    reset_queue(view);
  }
  view->seek_request_time = request_time;
  upscaler_invalidate_history(view);
  view->generation = generation;
  view->seek_target = target;
  view->seek_pending = 1;
  return result;
}

int64_t presenter_display_time(const PlayerView* view, const video::DecodedFrame& frame) {
  if (view->seek_pending != 0 && frame.epoch == view->generation && frame.pts < view->seek_target &&
      view->seek_target < frame.pts + frame.duration) {
    return view->seek_target;
  }
  return frame.pts;
}

uint8_t presenter_gpu_wait_kind(const PlayerView* view, const video::DecodedFrame& frame,
                                const video::GpuDecoderSession* decoder) {
  // A stale picture goes back without a slot.
  if (frame.epoch != view->generation) return kWaitNone;
  // Past B with the wrap at hand: nothing to take until the wrap or the loop's end.
  if (presenter_loop_holds_back(view, frame)) return kWaitNothing;
  // Whatever else holds a current picture back, a presenter without a free
  // slot or with a full queue cannot take it: answering "take it now" made
  // the presentation thread spin pass after pass until a slot came free.
  bool any_free = false;
  for (const PresentSlot& s : view->slots) any_free = any_free || s.in_use == 0;
  // This test looks at in_use alone. A slot can be free while its last GPU work is still running,
  // which ready_free below tells apart.
  if (!any_free || view->queue.count >= kPresentSlots) return kWaitNothing;
  if (view->decoder_surfaces_bound == 0 || decoder == nullptr) return kWaitNone;
  if (view->core.fence == nullptr || decoder->decode_fence == nullptr) return kWaitNone;
  uint64_t presented = gpu_fence_completed(view->core.fence);
  uint64_t decoded = gpu_fence_completed(decoder->decode_fence);
  if (presented == UINT64_MAX || decoded == UINT64_MAX) return kWaitNone;  // device removed
  bool ready_free = false, pending_in_use = false;
  for (const PresentSlot& s : view->slots) {
    bool done = queue_passed(presented, s.fence_value);
    if (s.in_use == 0) {
      ready_free = ready_free || done;
    } else {
      pending_in_use = pending_in_use || !done;
    }
  }
  // The order sets the priority: the picture's own decode first, then unfinished work in occupied
  // slots, even if a free slot is ready, then the perception job.
  if (!queue_passed(decoded, frame.fence_value)) return kWaitDecode;
  if (pending_in_use) return kWaitPresentation;
  if (presenter_handoff_pending(view, presented)) return kWaitPerception;
  return ready_free ? kWaitNone : kWaitPresentation;
}

bool presenter_arm_gpu_wait(PlayerView* view, uint8_t kind, const video::DecodedFrame& frame,
                            video::GpuDecoderSession* decoder, platform::Event* event) {
  if (event == nullptr) return false;
  if (kind == kWaitDecode) {
    if (decoder == nullptr || decoder->decode_fence == nullptr) return false;
    return platform::gpu_fence_set_event_on_completion(decoder->decode_fence, frame.fence_value, event) ==
           platform::kHrOk;
  }
  if (kind == kWaitPresentation) {
    if (view->core.fence == nullptr) return false;
    uint64_t completed = gpu_fence_completed(view->core.fence);
    // Finds the lowest outstanding value so that the event fires at the first completion. With 7
    // completed and slots at 5, 8 and 9, it arms 8. UINT64_MAX means nothing is outstanding.
    uint64_t smallest = UINT64_MAX;
    for (const PresentSlot& s : view->slots) {
      if (!queue_passed(completed, s.fence_value) && s.fence_value < smallest) smallest = s.fence_value;
    }
    if (smallest == UINT64_MAX) return false;
    return platform::gpu_fence_set_event_on_completion(view->core.fence, smallest, event) == platform::kHrOk;
  }
  if (kind == kWaitPerception) return presenter_handoff_arm_wait(view, event);
  return false;
}

bool presenter_arm_progress_wait(PlayerView* view, platform::Event* event) {
  if (event == nullptr || view->core.fence == nullptr) return false;
  const uint64_t completed = gpu_fence_completed(view->core.fence);
  // Once the last signalled value is reached, no further signal is due and an armed event might
  // not fire. With 7 completed of 9, the event is set at 8, not at 9.
  if (completed == UINT64_MAX || completed >= view->core.fence_value) return false;
  return platform::gpu_fence_set_event_on_completion(view->core.fence, completed + 1, event) == platform::kHrOk;
}

}  // namespace media::render
