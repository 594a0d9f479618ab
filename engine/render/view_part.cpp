/*
 * Moves a player view's renderer between the view and a spare view record by swapping fields, so
 * whatever the receiving side held goes back to the other. A part is initialised once; a closing
 * view then stores into it, and the next view adopts from it and is lent its text renderers. Both
 * moves therefore need an empty receiver, and `held` tells whether the carrier has a renderer core
 * to give.
 */
#include "engine/render/view_part.h"

#include <utility>

#include "engine/platform/gpu/gpu_device.h"
#include "engine/render/loop_frame_cache.h"
#include "engine/render/presenter_device.h"
#include "engine/render/presenter_overlays.h"

namespace media::render {

namespace {

constexpr uint64_t kTextArenaBytes = 4194304;

// Every kept object, exchanged between two view records; one list serves
// both directions, so a field cannot be kept one way and lost the other.
void exchange_core(PlayerView* a, PlayerView* b) {
  std::swap(a->core, b->core);
  std::swap(a->win.surface, b->win.surface);
  std::swap(a->present_target, b->present_target);
  std::swap(a->refresh_period, b->refresh_period);
  std::swap(a->hud_pipeline, b->hud_pipeline);
  std::swap(a->visual_pipeline, b->visual_pipeline);
}

// The objects sized by the slots' allocation.
void exchange_slots(PlayerView* a, PlayerView* b) {
  std::swap(a->alloc_width, b->alloc_width);
  std::swap(a->alloc_height, b->alloc_height);
  // Of each slot only the GPU objects change sides; its fence value, frame and recorded flags stay
  // with their own view.
  for (uint32_t i = 0; i < kPresentSlots; ++i) {
    std::swap(a->slots[i].texture, b->slots[i].texture);
    std::swap(a->slots[i].allocator, b->slots[i].allocator);
    std::swap(a->slots[i].command_list, b->slots[i].command_list);
  }
  std::swap(a->last_shown, b->last_shown);
  std::swap(a->pinned_texture, b->pinned_texture);
  std::swap(a->keep_allocator, b->keep_allocator);
  std::swap(a->keep_list, b->keep_list);
  std::swap(a->still_allocator, b->still_allocator);
  std::swap(a->still_list, b->still_list);
  std::swap(a->loop_fence, b->loop_fence);
  // The value travels with its fence: a count restarted at 0 against a fence that already reached
  // 500 would make new waits return at once.
  std::swap(a->loop_fence_value, b->loop_fence_value);
  for (uint32_t i = 0; i < kLoopCacheEntries; ++i) std::swap(a->cache_textures[i], b->cache_textures[i]);
  std::swap(a->copy_queue, b->copy_queue);
  for (uint32_t i = 0; i < 2; ++i) {
    std::swap(a->copy_allocators[i], b->copy_allocators[i]);
    std::swap(a->copy_lists[i], b->copy_lists[i]);
    std::swap(a->copy_fence_values[i], b->copy_fence_values[i]);
  }
  std::swap(a->timestamp_heap, b->timestamp_heap);
  std::swap(a->timestamp_readback, b->timestamp_readback);
  // A mapping points into its readback buffer's memory, so the two must change sides together.
  std::swap(a->timestamp_mapping, b->timestamp_mapping);
  std::swap(a->timestamp_frequency, b->timestamp_frequency);
  std::swap(a->block_stats_readback, b->block_stats_readback);
  std::swap(a->block_stats_mapping, b->block_stats_mapping);
  std::swap(a->luma_tiles, b->luma_tiles);
  std::swap(a->luma_tiles_readback, b->luma_tiles_readback);
  std::swap(a->luma_tiles_mapping, b->luma_tiles_mapping);
  std::swap(a->micro_motion, b->micro_motion);
  std::swap(a->micro_motion_readback, b->micro_motion_readback);
  std::swap(a->micro_motion_mapping, b->micro_motion_mapping);
  AnalysisReadback& x = a->analysis;
  AnalysisReadback& y = b->analysis;
  std::swap(x.allocator, y.allocator);
  std::swap(x.list, y.list);
  std::swap(x.buffer, y.buffer);
  std::swap(x.footprint, y.footprint);
  std::swap(x.max_width, y.max_width);
  std::swap(x.max_height, y.max_height);
}

// The kept slots and everything sized with them, released on the view
// (whose renderer is idle) with the view's own release of them.
void drop_slots(PlayerView* view) {
  presenter_release_view_objects(view);
  // At 0 x 0 any real picture size fails the fit test, so no later check takes the slots for
  // usable.
  view->alloc_width = 0;
  view->alloc_height = 0;
}

}  // namespace

void view_part_init(ViewPart* part) {
  player_view_init(&part->carrier, nullptr);
  part->window = 0;
  part->held = 0;
}

bool view_part_store(ViewPart* part, PlayerView* view) {
  // A refusal comes before anything moves: the view still owns all its objects, and a part holding
  // older ones keeps them.
  if (view->core.device == nullptr || gpu_device_is_removed(view->core.device) || view->offscreen != 0 ||
      view->host_child != 0 || view->handover.window == 0) {
    return false;
  }
  // Without this the swap would put the older objects into the view that is closing.
  if (part->held != 0) view_part_release(part);
  exchange_core(&part->carrier, view);
  exchange_slots(&part->carrier, view);
  part->window = view->handover.window;
  part->held = 1;
  // The part's text renderers are no longer this view's to release.
  view->palette_text = &view->palette_renderer;
  view->status_text = &view->status_renderer;
  view->text_arena = nullptr;
  return true;
}

bool view_part_adopt(ViewPart* part, PlayerView* view, platform::WindowHandle window, uint32_t width,
                     uint32_t height, bool* slots_fit) {
  *slots_fit = false;
  if (part->held == 0) return false;
  // The view must not have a device yet, since the swap would push it into a carrier then marked
  // empty. The carrier's device is not null here, because the store refuses a view without one.
  const bool usable = window != 0 && window == part->window && view->offscreen == 0 && view->win.host_parent == 0 &&
                      view->core.device == nullptr && !gpu_device_is_removed(part->carrier.core.device);
  if (!usable) {
    // This also ends the carrier's text renderers, so adopting has to come before lending;
    // pointers lent earlier would be left to stopped renderers.
    view_part_release(part);
    return false;
  }
  exchange_core(&part->carrier, view);
  exchange_slots(&part->carrier, view);
  // Only the renderer core has left: the text renderers and their arena stay in the carrier, and
  // with `held` at 0 the next store does not release them.
  part->held = 0;
  part->window = 0;
  *slots_fit = view->alloc_width >= width && view->alloc_height >= height && view->slots[0].texture != nullptr;
  // Kept slots of 1920 x 1080 serve 1280 x 720, but 1920 x 1200 fails on height alone. The slots
  // then go while the device stays, so the result is still true.
  if (!*slots_fit) drop_slots(view);
  return true;
}

void view_part_lend_text(ViewPart* part, PlayerView* view, bool same_device) {
  PlayerView* c = &part->carrier;
  // The arena is made on the first lend and reused afterwards. If that fails, the view's text
  // pointers stay as they were.
  if (c->status_arena.base == nullptr && !core::arena_init(&c->status_arena, int64_t(kTextArenaBytes))) return;
  view->palette_text = &c->palette_renderer;
  view->status_text = &c->status_renderer;
  view->text_arena = &c->status_arena;
  for (TextRenderer* r : {view->palette_text, view->status_text}) {
    text_renderer_hand_over(r);
    // A renderer without a coverage object is skipped here. The view needs its device by now, as
    // the new objects are made on it.
    if (!same_device && r->coverage != nullptr && text_renderer_recreate(r, view->core.device) != 0) {
      // An overlay without its GPU objects is not drawn; the next lend tries again.
      text_renderer_release_gpu(r);
    }
  }
}

void view_part_release(ViewPart* part) {
  // Runs whatever `held` says, because after an adopt the carrier still owns the text renderers
  // and the arena.
  player_view_destroy(&part->carrier);
  player_view_init(&part->carrier, nullptr);
  part->window = 0;
  part->held = 0;
}

}  // namespace media::render
