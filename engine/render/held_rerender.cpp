#include "engine/render/held_rerender.h"

#include <atomic>

#include "engine/perception/perception_thread.h"
#include "engine/platform/clock/clock.h"
#include "engine/platform/gpu/gpu_commands.h"
#include "engine/platform/gpu/gpu_device.h"
#include "engine/render/player_view.h"
#include "engine/render/presenter_convert.h"
#include "engine/render/presenter_device.h"
#include "engine/render/presenter_overlays.h"
#include "engine/render/presenter_upscale.h"
#include "engine/subtitles/glyph_atlas.h"

namespace media::render {

using namespace platform;

namespace {

inline constexpr uint32_t kPerceptionWaitMs = 5000;
std::atomic<uint32_t> g_perception_wait_ms{0};  // test hook; 0: the default

int32_t rerender_fail(PlayerView* view, uint32_t hr) {
  view->last_hresult = int32_t(hr);
  return 3;
}

// Perception reads pictures the presenter's device made: wait (bounded)
// until its view job is no longer in progress, then take the job back.
bool wait_for_perception(PlayerView* view) {
  perception::PerceptionLink* link = view->win.perception;
  if (link == nullptr || link->running == 0) return true;
  const uint32_t hooked = g_perception_wait_ms.load(std::memory_order_relaxed);
  const int64_t limit = int64_t(hooked != 0 ? hooked : kPerceptionWaitMs) * 10000;
  const int64_t start = clock_now_100ns();
  while (link->view.state.load(std::memory_order_acquire) == 1) {
    if (clock_now_100ns() - start >= limit) return false;
    thread_sleep_ms(1);
  }
  link->view.state.store(0, std::memory_order_release);
  return true;
}

// Everything a dropped device leaves: no queued or shown picture, fences from 0.
void reset_presentation_state(PlayerView* view) {
  const uint32_t depth = view->queue.reorder_depth;
  for (PresentSlot& s : view->slots) present_slot_construct(&s);
  present_queue_construct(&view->queue);
  view->queue.reorder_depth = depth;
  view->core.fence_value = 0;
  view->presenting_slot = kNoSlot;
  view->present_pending = 0;
  view->present_flags = 0;
  view->still_requested = view->still_in_flight = view->still_valid = 0;
  view->still_dirty = view->still_dirty_deferred = 0;
  view->still_fence = 0;
  view->keep_fence = 0;
  view->upscale_fence = 0;
  view->queue_reset = 1;  // the next picture is a first frame
  view->last_shown_pts = kPresenterTimeNone;
  view->picture_shown = 0;
  view->dock_drawn = view->dock_drawn_last = 0;
}

void release_all(PlayerView* view, uint32_t* references) {
  const uint32_t surfaces = view->decoder_surface_count;  // configuration, kept for the rebuild
  presenter_release_device_objects(view);
  presenter_release_gpu(view);
  view->decoder_surface_count = surfaces;
  const uint32_t left = gpu_release(view->core.device);
  if (references != nullptr) *references = left;
  view->core.device = nullptr;
  reset_presentation_state(view);
}

}  // namespace

void presenter_set_perception_wait(uint32_t ms) { g_perception_wait_ms.store(ms, std::memory_order_relaxed); }

bool presenter_rerender_in_flight(const PlayerView* view) {
  if (view->core.fence == nullptr || view->still_fence == 0) return false;
  const uint64_t completed = gpu_fence_completed(view->core.fence);
  return completed != UINT64_MAX && completed < view->still_fence;
}

void presenter_held_setup(PlayerView* view, ConversionSetup* setup) {
  StabiliserView stabiliser;
  stabiliser_view_construct(&stabiliser);
  if (view->stabilise_applied != 0 && view->still_stabiliser.active != 0) stabiliser = view->still_stabiliser;
  const video::DecodedFrame& frame = view->still_frame;
  conversion_setup(presenter_conversion_view(view), setup, presenter_conversion_frame(view, frame), frame.coded_width,
                   frame.coded_height, clock_now_100ns(), false, stabiliser);
}

int32_t presenter_rerender_held(PlayerView* view) {
  RendererCore* c = &view->core;
  if (c->fence == nullptr || view->still == nullptr || view->still_list == nullptr || view->last_shown == nullptr) {
    return rerender_fail(view, kHrFail);
  }
  // 1. The previous re-render.
  const uint64_t completed = gpu_fence_completed(c->fence);
  if (completed == UINT64_MAX) return rerender_fail(view, gpu_device_removed_reason(c->device));
  if (completed < view->still_fence) return 1;
  // 2. The list.
  GpuCommandList* list = view->still_list;
  uint32_t hr = gpu_command_allocator_reset(view->still_allocator);
  if (hr == kHrOk) hr = gpu_command_list_reset(list, view->still_allocator);
  if (hr != kHrOk) return rerender_fail(view, hr);
  // 3. The view: the stabiliser's fit while it steadies the picture, else the centre.
  ConversionSetup setup;
  presenter_held_setup(view, &setup);
  // 4. The conversion of the held picture into the shown texture; at the
  // neural level the upscaler reads the held copy's luma first, as it read
  // the decoder surface's when the picture was converted. (Without it the
  // conversion read no upscaled luma and interpolated instead: a re-render
  // at the neural level changed the picture it should have kept.)
  const uint32_t n = view->decoder_surface_count;
  const uint64_t value = c->fence_value + 1;
  gpu_cmd_barrier(list, view->still, kStateCommon, kStateNonPixelShaderResource);
  gpu_cmd_barrier(list, view->last_shown, kStateCommon, kStateUnorderedAccess);
  gpu_cmd_set_descriptor_heaps(list, view->descriptor_heap);
  const GpuTable planes{view->descriptor_heap, heap_still_luma(n)};
  const GpuTable output{view->descriptor_heap, heap_last_shown_uav(n)};
  const bool neural = setup.neural != 0 &&
                      presenter_neural_record_from(view, list, planes, setup.region, view->ten_bit_surfaces != 0);
  const GpuTable upscaled{view->descriptor_heap, heap_upscaler_srv(n)};
  gpu_conversion_record(&c->conversion, list, planes, output, setup.parameters, neural ? &upscaled : nullptr);
  if (neural) presenter_neural_finish(view, list, value);
  gpu_cmd_barrier(list, view->last_shown, kStateUnorderedAccess, kStateCommon);
  gpu_cmd_barrier(list, view->still, kStateNonPixelShaderResource, kStateCommon);
  // 5. Submitted behind everything before it.
  hr = gpu_command_list_close(list);
  if (hr == kHrOk) hr = gpu_queue_execute(c->queue, list);
  if (hr == kHrOk) hr = gpu_queue_signal(c->queue, c->fence, value);
  if (hr != kHrOk) {
    if (neural) upscaler_invalidate_history(view);
    return rerender_fail(view, hr);
  }
  c->fence_value = value;
  view->still_fence = value;
  paused_update_converted(&view->paused_updates, setup, value, false);
  // 6. What is shown now; the pass presents it as an overlay redraw.
  view->last_shown_width = setup.output_width;
  view->last_shown_height = setup.output_height;
  view->picture_shown = 1;
  view->last_shown_region[0] = setup.region.left;
  view->last_shown_region[1] = setup.region.top;
  view->last_shown_region[2] = setup.region.right;
  view->last_shown_region[3] = setup.region.bottom;
  view->last_shown_view_generation = view->stabilise_generation;
  view->last_shown_pass_kind = setup.level;
  view->last_shown_crop[0] = view->still_frame.visible_left;
  view->last_shown_crop[1] = view->still_frame.visible_top;
  view->last_shown_crop[2] = view->still_frame.visible_right;
  view->last_shown_crop[3] = view->still_frame.visible_bottom;
  view->last_shown_picked = view->pick.mode != 0 ? 1 : 0;
  view->last_shown_stabilised = view->stabilise_applied != 0 && view->still_stabiliser.active != 0 ? 1 : 0;
  view->last_shown_through = 0;
  view->controls.changed = 0;
  view->redraw_requested = 1;
  view->redraw_now = 1;
  // The redraw that shows it is the one the change asked for: its time from
  // the request is measured.
  view->probe_redraw = 1;
  return 0;
}

void presenter_release_device_objects(PlayerView* view) {
  // Slots, the upscaler, the held and pinned pictures, the re-render and
  // keep lists, the descriptor heap, timing and analysis readbacks.
  presenter_release_view_objects(view);
  // Tracking stops with the pictures it followed.
  view->track_id = -1;
  view_target_reset(&view->controls);
  view->followed_x = view->followed_y = 0.5f;
  view_pick_point_reset(&view->pick);
  subtitles::subtitle_renderer_release_gpu(&view->subtitles);
}

void presenter_release_output_textures(PlayerView* view) {
  if (view->offscreen != 0) {
    for (GpuResource*& b : view->core.back_buffers) gpu_release_and_null(b);
  }
  output_ring_release_textures(&view->output_ring);
}

void presenter_release_upscale_buffers(PlayerView* view) { presenter_upscaler_release(view); }

void presenter_release_gpu(PlayerView* view) {
  overlays_release_gpu(view);
  presenter_release_core_objects(view);
  presenter_release_output_textures(view);
  output_ring_destroy(&view->output_ring);
}

bool presenter_drop_device(PlayerView* view, uint32_t* references) {
  if (references != nullptr) *references = 0;
  if (view->core.device == nullptr) return false;
  if (!presenter_gpu_flush(view)) return false;
  // Before anything goes: a perception thread still reading leaves it all in place.
  if (!wait_for_perception(view)) return false;
  release_all(view, references);
  return true;
}

bool presenter_recreate_device(PlayerView* view) {
  if (view->core.device != nullptr || view->win.window == 0) return false;
  if (presenter_init_renderer(view)) {
    if (view->subtitles.cue_list != nullptr) {
      subtitles::subtitle_renderer_reset(&view->subtitles, view->core.device, view->core.queue);
    }
    // A renderer that cannot follow stays absent and keeps its failure;
    // the picture itself is back, so the recreate stands.
    overlays_recreate_device(view);
    ++view->device_epoch;
    // The lost device's failure is not the new one's: left in place, the
    // next device poll took it for a removal of the new device, and the
    // player recovered again and again (for ever while paused, where no
    // present replaced it).
    view->last_hresult = 0;
    view->first_frame_after_recreate = 1;
    const int64_t now = clock_now_100ns();
    view->last_redraw = now;
    view->last_ui_tick = now;
    // The first picture of the current generation on the new device is the
    // recovery's landing; until it is shown the pass holds (at most 1 s).
    view->reset_hold = 1;
    view->reset_time = now;
    view->subtitle_draws_at_recreate = view->subtitle_draws;
    return true;
  }
  if (view->core.device != nullptr) {
    presenter_gpu_flush(view);
    release_all(view, nullptr);
  }
  return false;
}

}  // namespace media::render
