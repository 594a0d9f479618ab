#include "engine/render/loop_frame_cache.h"

#include <algorithm>

#include "engine/platform/gpu/gpu_dispatch.h"
#include "engine/render/gpu_resources.h"
#include "engine/render/player_view.h"

namespace media::render {

using namespace platform;

namespace {

inline constexpr uint32_t kUnorderedAccessFlag = 0x4;  // the slots' own description
inline constexpr int64_t kContiguousSlack = 2;         // 100 ns units between one picture's end and the next's start

int64_t end_of(const video::DecodedFrame& f) { return f.pts + std::max<int64_t>(f.duration, 1); }

bool present_is_pending(const PlayerView* view, uint32_t slot) {
  return view->present_pending != 0 && view->presenting_slot == slot;
}

// A slot nothing uses: free, its presentation and loop copies done, not being presented.
bool slot_free(const PlayerView* view, uint32_t s, uint64_t completed, uint64_t loop_completed) {
  const PresentSlot& slot = view->slots[s];
  return slot.in_use == 0 && completed >= slot.fence_value &&
         (slot.loop_fence_value == 0 || loop_completed >= slot.loop_fence_value) && !present_is_pending(view, s);
}

void copy_texture(GpuCommandList* list, GpuResource* dst, GpuResource* src, uint32_t width, uint32_t height) {
  gpu_cmd_barrier(list, src, kStateCommon, kStateCopySource);
  gpu_cmd_barrier(list, dst, kStateCommon, kStateCopyDest);
  const GpuBox box{0, 0, 0, width, height, 1};
  gpu_cmd_copy_texture_to_texture(list, dst, 0, 0, 0, src, 0, &box);
  gpu_cmd_barrier(list, dst, kStateCopyDest, kStateCommon);
  gpu_cmd_barrier(list, src, kStateCopySource, kStateCommon);
}

// Copies cache entries [first, last) into `slots` (indexed like the
// entries) on copy list `index`, behind the presentation fence value that
// made the cache, and signals the next loop fence value: kHrOk or the
// failing call's HRESULT.
uint32_t submit_copies(PlayerView* view, uint32_t index, uint32_t first, uint32_t last, const uint32_t* slots) {
  GpuCommandList* list = view->copy_lists[index];
  uint32_t hr = gpu_command_allocator_reset(view->copy_allocators[index]);
  if (hr == kHrOk) hr = gpu_command_list_reset(list, view->copy_allocators[index]);
  if (hr != kHrOk) return hr;
  for (uint32_t e = first; e < last; ++e) {
    const LoopCacheEntry& entry = view->cache_entries[e];
    copy_texture(list, view->slots[slots[e]].texture, view->cache_textures[e], entry.width, entry.height);
  }
  hr = gpu_command_list_close(list);
  // The cached copies were recorded on the direct queue's present lists.
  if (hr == kHrOk) hr = gpu_queue_wait(view->copy_queue, view->core.fence, view->cache_fence);
  if (hr == kHrOk) hr = gpu_queue_execute(view->copy_queue, list);
  const uint64_t value = view->loop_fence_value + 1;
  if (hr == kHrOk) hr = gpu_queue_signal(view->copy_queue, view->loop_fence, value);
  if (hr != kHrOk) return hr;
  view->loop_fence_value = value;
  view->copy_fence_values[index] = value;
  return kHrOk;
}

bool loop_cache_fail(PlayerView* view, uint32_t hr) {
  view->last_hresult = int32_t(hr);
  return false;
}

bool held_for_current(const PlayerView* view) {
  return view->loop_wrap_slot < kPresentSlots && view->cache_count > 0 && view->wrap_generation == view->generation &&
         view->wrap_pts == view->cache_entries[0].frame.pts;
}

void empty_cache(PlayerView* view) {
  view->cache_count = 0;
  view->cache_complete = 0;
}

}  // namespace

void loop_cache_entry_construct(LoopCacheEntry* e) {
  e->frame = video::DecodedFrame{};
  e->frame.pts = kPresenterTimeNone;
  e->width = 0;
  e->height = 0;
  for (uint32_t i = 0; i < 4; ++i) e->crop[i] = e->display_region[i] = 0;
  e->view_generation = 0;
}

bool loop_cache_create(PlayerView* view) {
  GpuDevice* device = view->core.device;
  if (device == nullptr || view->loop_fence == nullptr) return false;
  const uint32_t format = presenter_output_dxgi_format(view->output_format);
  uint32_t hr = kHrOk;
  for (uint32_t i = 0; i < kLoopCacheEntries && hr == kHrOk; ++i) {
    hr = gpu_create_texture2d(device, view->alloc_width, view->alloc_height, format, kUnorderedAccessFlag,
                              &view->cache_textures[i]);
  }
  if (hr == kHrOk) hr = gpu_queue_create(device, kCommandListCopy, &view->copy_queue);
  // The presentation thread submits these copies: a wrap's seven whole
  // pictures held it 4 to 9 ms ahead of the landing it had just queued.
  if (hr == kHrOk) gpu_queue_keep_off_submitters(view->copy_queue);
  for (uint32_t i = 0; i < 2 && hr == kHrOk; ++i) {
    hr = gpu_command_allocator_create(device, kCommandListCopy, &view->copy_allocators[i]);
    if (hr == kHrOk) hr = gpu_command_list_create(device, kCommandListCopy, view->copy_allocators[i], &view->copy_lists[i]);
    if (hr == kHrOk) hr = gpu_command_list_close(view->copy_lists[i]);
  }
  if (hr != kHrOk) {
    loop_cache_release(view);
    return false;
  }
  return true;
}

void loop_cache_release(PlayerView* view) {
  for (GpuResource*& t : view->cache_textures) gpu_release_and_null(t);
  for (uint32_t i = 0; i < 2; ++i) {
    gpu_release_and_null(view->copy_lists[i]);
    gpu_release_and_null(view->copy_allocators[i]);
    view->copy_fence_values[i] = 0;
  }
  gpu_release_and_null(view->copy_queue);
  empty_cache(view);
  view->loop_fence_value = 0;  // the loop fence is made again from 0 with the device
  view->cache_fence = 0;
  view->loop_wrap_slot = kNoSlot;
}

void presenter_set_loop_range(PlayerView* view, int64_t a, int64_t b) {
  if (view->loop_set != 0 && view->loop_a == a && view->loop_b == b) return;
  view->loop_set = 1;
  view->loop_a = a;
  view->loop_b = b;
  empty_cache(view);
  loop_cache_release_wrap_slot(view);
}

void presenter_clear_loop_range(PlayerView* view) {
  view->loop_set = 0;
  empty_cache(view);
  loop_cache_release_wrap_slot(view);
}

int64_t presenter_loop_cache_end(const PlayerView* view) {
  if (view->cache_complete == 0 || view->cache_count == 0) return kPresenterTimeNone;
  return end_of(view->cache_entries[view->cache_count - 1].frame);
}

void loop_cache_release_wrap_slot(PlayerView* view) {
  const uint32_t s = view->loop_wrap_slot;
  if (s < kPresentSlots && !present_is_pending(view, s)) view->slots[s].in_use = 0;
  view->loop_wrap_slot = kNoSlot;
}

bool loop_cache_take_slot(PlayerView* view, uint32_t slot, GpuCommandList* list) {
  if (view->loop_set == 0 || view->cache_complete != 0 || view->copy_queue == nullptr || slot >= kPresentSlots) {
    return false;
  }
  const PresentSlot& s = view->slots[slot];
  const int64_t pts = s.frame.pts, end = end_of(s.frame);
  const int64_t a = view->loop_a;
  if (pts <= a && a < end) {
    view->cache_count = 0;
    view->cache_generation = s.frame.epoch;
  } else {
    if (view->cache_count == 0) return false;
    const LoopCacheEntry& previous = view->cache_entries[view->cache_count - 1];
    const int64_t gap = pts - end_of(previous.frame);
    if (s.frame.epoch != view->cache_generation || gap > kContiguousSlack || gap < -kContiguousSlack) {
      view->cache_count = 0;  // a dropped or foreign picture: fill again on the next pass through A
      return false;
    }
    if (end - a > kLoopCacheSpan || end > view->loop_b - kLoopCacheMarginBeforeB) {
      view->cache_complete = 1;
      return false;
    }
  }
  // A copy queue still reading the cache textures must not see them change.
  const uint64_t loop_completed = gpu_fence_completed(view->loop_fence);
  if (loop_completed == UINT64_MAX || loop_completed < view->loop_fence_value) {
    view->cache_count = 0;
    return false;
  }
  const uint32_t i = view->cache_count;
  GpuResource* texture = view->cache_textures[i];
  gpu_cmd_barrier(list, texture, kStateCommon, kStateCopyDest);
  const GpuBox box{0, 0, 0, s.width, s.height, 1};
  gpu_cmd_copy_texture_to_texture(list, texture, 0, 0, 0, s.texture, 0, &box);
  gpu_cmd_barrier(list, texture, kStateCopyDest, kStateCommon);
  LoopCacheEntry* e = &view->cache_entries[i];
  e->frame = s.frame;
  e->width = s.width;
  e->height = s.height;
  for (uint32_t k = 0; k < 4; ++k) {
    e->crop[k] = s.crop[k];
    e->display_region[k] = s.display_region[k];
  }
  e->view_generation = s.view_generation;
  view->cache_fence = view->core.fence_value + 1;  // the value this present's submission signals
  if (++view->cache_count == kLoopCacheEntries) view->cache_complete = 1;
  return true;
}

bool presenter_loop_holds_back(const PlayerView* view, const video::DecodedFrame& frame) {
  return view->loop_set != 0 && frame.epoch == view->generation && frame.pts >= view->loop_b && held_for_current(view);
}

bool presenter_loop_prepare_wrap(PlayerView* view) {
  // 1. Already held for this generation and the first picture.
  if (held_for_current(view)) return true;
  loop_cache_release_wrap_slot(view);
  // 2. A complete cache, and copy list 0 free again.
  if (view->cache_complete == 0 || view->cache_count == 0 || view->copy_queue == nullptr) return false;
  const uint64_t completed = gpu_fence_completed(view->core.fence);
  const uint64_t loop_completed = gpu_fence_completed(view->loop_fence);
  if (completed == UINT64_MAX || loop_completed == UINT64_MAX || loop_completed < view->copy_fence_values[0]) {
    return false;
  }
  // 3. A free slot.
  uint32_t chosen = kNoSlot;
  for (uint32_t s = 0; s < kPresentSlots && chosen == kNoSlot; ++s) {
    if (slot_free(view, s, completed, loop_completed)) chosen = s;
  }
  if (chosen == kNoSlot) return false;
  // 4. The first cached picture into it on the copy queue.
  uint32_t slots[kLoopCacheEntries];
  slots[0] = chosen;
  uint32_t hr = submit_copies(view, 0, 0, 1, slots);
  if (hr != kHrOk) return loop_cache_fail(view, hr);
  // 5. Held, stale until the wrap requeues it.
  PresentSlot& slot = view->slots[chosen];
  slot.in_use = 1;
  slot.loop_fence_value = view->copy_fence_values[0];
  slot.frame.epoch = 0;
  view->loop_wrap_slot = chosen;
  view->wrap_generation = view->generation;
  view->wrap_pts = view->cache_entries[0].frame.pts;
  ++view->wraps_prepared;
  return true;
}

bool presenter_requeue_loop_pictures(PlayerView* view, uint32_t generation, int64_t request_time, int64_t target,
                                     int64_t* cache_end) {
  // 1. A complete cache and a newer generation.
  if (view->cache_complete == 0 || view->cache_count == 0 || generation <= view->generation ||
      view->copy_queue == nullptr) {
    return false;
  }
  const bool held = held_for_current(view);
  // 2. Both copy lists free again (list 0 only matters without a held slot).
  const uint64_t completed = gpu_fence_completed(view->core.fence);
  const uint64_t loop_completed = gpu_fence_completed(view->loop_fence);
  if (completed == UINT64_MAX || loop_completed == UINT64_MAX || loop_completed < view->copy_fence_values[1] ||
      (!held && loop_completed < view->copy_fence_values[0])) {
    return false;
  }
  // 3. Slots: the held one for entry 0, then free ones.
  uint32_t slots[kLoopCacheEntries];
  uint32_t count = 0;
  if (held) slots[count++] = view->loop_wrap_slot;
  for (uint32_t s = 0; s < kPresentSlots && count < view->cache_count; ++s) {
    if (slot_free(view, s, completed, loop_completed)) slots[count++] = s;
  }
  if (count == 0) return false;
  // 4. The new generation empties the queue (and gives back the held slot,
  // which is taken again below).
  presenter_set_generation(view, generation, request_time, target, false, 0);
  // 5. The copies not yet in a slot.
  uint32_t hr = kHrOk;
  if (!held) hr = submit_copies(view, 0, 0, 1, slots);
  if (hr == kHrOk && count > 1) hr = submit_copies(view, 1, 1, count, slots);
  if (hr != kHrOk) return loop_cache_fail(view, hr);
  // 6. The slots back in the queue under the new generation.
  for (uint32_t e = 0; e < count; ++e) {
    const LoopCacheEntry& entry = view->cache_entries[e];
    PresentSlot& s = view->slots[slots[e]];
    s.frame = entry.frame;
    s.frame.epoch = generation;
    s.width = entry.width;
    s.height = entry.height;
    for (uint32_t k = 0; k < 4; ++k) {
      s.crop[k] = entry.crop[k];
      s.display_region[k] = s.present_region[k] = entry.display_region[k];
    }
    s.view_generation = entry.view_generation;
    // Converted before any zoom change still pending (half the range back).
    s.zoom_generation = view->controls.zoom_generation - 0x7FFFFFFFu;
    s.generation_at_conversion = generation;
    s.in_use = 1;
    s.fence_value = 0;
    s.loop_fence_value = e == 0 ? view->copy_fence_values[0] : view->loop_fence_value;
    // Nothing of the conversion that first filled the slot is left to harvest.
    s.timestamps_recorded = 0;
    s.block_stats_available = s.block_stats_recorded = 0;
    s.tiles_recorded = 0;
    s.micro_motion_recorded = 0;
    s.measures_valid = 0;
    s.log_index = 65535;
    if (presenter_queue_insert(&view->queue, s.frame.pts, slots[e]) != kQueueInserted) {
      s.in_use = 0;
      ++view->refused_count;
      ++view->requeue_refused;
    }
  }
  // 7. Counted; the cache stays complete for the next wrap. The landing is
  // at hand now: the wake the last pass set (its next picture's due time,
  // up to a frame away) would hold it back.
  ++view->requeue_count;
  view->wake_deadline = request_time;
  view->wake_precise = 0;
  if (held) ++view->wraps_with_held_slot;
  view->loop_wrap_slot = kNoSlot;
  *cache_end = end_of(view->cache_entries[count - 1].frame);
  return true;
}

}  // namespace media::render
