/*
 * Gets a stabiliser view for one picture from the perception link and lends the link the GPU work
 * this takes. presenter_stabilise_handoff fills a view request from the frame and the view's zoom,
 * then hands it over with three callbacks: record the luma pass, read the fence, find the slot's
 * readback region. The request's state stays in the link between tries, and the slot, pending and
 * wait queries read it there. The luma pass signals the presentation fence, and that same value
 * then guards the slot's command list.
 */
#include "engine/render/perception_handoff.h"

#include "engine/perception/perception_thread.h"
#include "engine/platform/gpu/gpu_dispatch.h"
#include "engine/render/conversion_setup.h"
#include "engine/render/player_view.h"

namespace media::render {

using namespace platform;

namespace {

// What the perception request calls back into for one picture.
struct HandoffContext {
  // Borrowed pointers: the context lives on the stack of presenter_stabilise_handoff, so nothing
  // may keep it past that call.
  PlayerView* view;
  const video::DecodedFrame* frame;
  const video::GpuDecoderSession* decoder;
};

// The analysis luma of the picture into the slot's region of the tile
// readback, on the slot's own list (free: the slot's fences have passed),
// signalled with `fence_value` on the presentation fence.
bool submit_luma_pass(void* context, uint32_t slot, uint32_t width, uint32_t, uint32_t pitch_words,
                      uint64_t fence_value) {
  auto* h = static_cast<HandoffContext*>(context);
  PlayerView* view = h->view;
  const video::DecodedFrame& frame = *h->frame;
  PresentSlot* s = &view->slots[slot];
  GpuResource* surface = video::gpu_decoder_surface_texture(h->decoder, frame.surface_index);
  // Common exit for a failed step. A list left open could not be reset by the next try, so it is
  // closed first, and the error is kept in last_hresult for the caller that gets a 3.
  auto failed = [&](uint32_t hr) {
    if (s->command_list->open != 0) gpu_command_list_close(s->command_list);
    view->last_hresult = int32_t(hr);
    return false;
  };
  uint32_t hr = gpu_command_allocator_reset(s->allocator);
  if (hr == kHrOk) hr = gpu_command_list_reset(s->command_list, s->allocator);
  if (hr != kHrOk) return failed(hr);
  if (surface == nullptr) return failed(kHrInvalidArg);
  const uint32_t crop_w = uint32_t(frame.visible_right - frame.visible_left);
  const uint32_t crop_h = uint32_t(frame.visible_bottom - frame.visible_top);
  const uint32_t cell = perception::analysis_divisor(crop_w, crop_h);
  // Rounds up so that a partial cell at the bottom edge gets its own row: with a cell of 16, a
  // crop 1080 high gives (1080 + 15) / 16 = 68 rows, not 67.
  const uint32_t rows = (crop_h + cell - 1) / cell;
  GpuCommandList* list = s->command_list;
  Parameters p{};
  p.left = frame.visible_left, p.top = frame.visible_top, p.right = frame.visible_right, p.bottom = frame.visible_bottom;
  const uint32_t n = view->decoder_surface_count;
  // The surface and the tile buffer both start in the common state and are put back into it before
  // the list closes, because the next list to use them begins its barriers from there.
  gpu_cmd_barrier(list, surface, kStateCommon, kStateNonPixelShaderResource);
  gpu_cmd_set_descriptor_heaps(list, view->descriptor_heap);
  gpu_conversion_bind(&view->core.conversion, list, GpuTable{view->descriptor_heap, heap_surface_luma(frame.surface_index)},
                      GpuTable{view->descriptor_heap, heap_slot_uav(n, slot)}, p, nullptr);
  gpu_cmd_barrier(list, view->luma_tiles, kStateCommon, kStateUnorderedAccess);
  // The destination offset must agree with readback_region: slot 3 is written at 3 *
  // kReadbackBytes and read back from the same place.
  gpu_conversion_record_luma_grid(&view->core.conversion, list, p, cell, pitch_words, rows, view->luma_tiles,
                                  view->luma_tiles_readback, uint64_t(slot) * perception::kReadbackBytes);
  gpu_cmd_barrier(list, view->luma_tiles, kStateUnorderedAccess, kStateCommon);
  gpu_cmd_barrier(list, surface, kStateNonPixelShaderResource, kStateCommon);
  hr = gpu_command_list_close(list);
  // The wait is on the GPU queue, so this thread does not block, yet the shader cannot read the
  // surface before its decode is done. The signal comes after the execute, so reaching fence_value
  // means the pass has finished.
  if (hr == kHrOk) hr = gpu_queue_wait(view->core.queue, h->decoder->decode_fence, frame.fence_value);
  if (hr == kHrOk) hr = gpu_queue_execute(view->core.queue, list);
  if (hr == kHrOk) hr = gpu_queue_signal(view->core.queue, view->core.fence, fence_value);
  if (hr != kHrOk) return failed(hr);
  // The slot itself stays free: the conversion that waits for this job
  // takes it. Its list is the queue's until the fence passes, so no other
  // conversion may reset it before then.
  view->core.fence_value = fence_value;
  s->fence_value = fence_value;
  s->tile_size = cell, s->tiles_x = width, s->tiles_y = rows, s->tile_row_words = pitch_words;
  return true;
}

uint64_t completed_fence(void* context) {
  const PlayerView* view = static_cast<HandoffContext*>(context)->view;
  return gpu_fence_completed(view->core.fence);
}

const uint8_t* readback_region(void* context, uint32_t slot) {
  const PlayerView* view = static_cast<HandoffContext*>(context)->view;
  // The range check keeps a slot number of kPresentSlots or more from pointing past the last
  // region.
  if (view->luma_tiles_mapping == nullptr || view->luma_tiles == nullptr || slot >= kPresentSlots) return nullptr;
  return view->luma_tiles_mapping + uint64_t(slot) * perception::kReadbackBytes;
}

}  // namespace

int32_t presenter_stabilise_handoff(PlayerView* view, const video::DecodedFrame& frame, uint32_t slot,
                                    const video::GpuDecoderSession* decoder, uint64_t completed,
                                    StabiliserView* result) {
  (void)completed;  // the request reads the fence itself, after its own submission
  // Done before any return, so a wait, a failure or an answer without a transform leaves the
  // result as constructed and not with an earlier picture's shift.
  stabiliser_view_construct(result);
  perception::PerceptionLink* link = view->win.perception;
  // An inverted crop must stop here as well as an empty one, since the sizes below are cast to
  // unsigned: left 8 and right 0 would become a width of 4294967288.
  if (link == nullptr || frame.visible_right <= frame.visible_left || frame.visible_bottom <= frame.visible_top) {
    return 0;
  }
  // A switch of stabilisation starts the stabiliser over; a new seek
  // generation does so by the request's own rule.
  if (view->stabilise_reset != 0) {
    // Handed over once. Without a link the return above comes first, so the flag stays set until a
    // link can take it.
    link->request.reset_pending = 1;
    view->stabilise_reset = 0;
  }
  HandoffContext context{view, &frame, decoder};
  perception::PerceptionPresenter presenter{&context, submit_luma_pass, completed_fence, readback_region,
                                            view->core.fence_value};
  perception::ViewRequest request;
  request.slot = slot;
  request.time = frame.pts;
  request.generation = frame.epoch;
  request.shown_width = uint32_t(frame.visible_right - frame.visible_left);
  request.shown_height = uint32_t(frame.visible_bottom - frame.visible_top);
  request.zoom = view->conversion.zoom;
  request.centre_x = view->conversion.centre_x;
  request.centre_y = view->conversion.centre_y;
  perception::ViewTransform transform;
  const uint32_t r = perception::perception_request_view(link, &presenter, &request, &transform, nullptr);
  if (r == perception::kViewGpuFailed) return 3;
  if (r == perception::kViewWait) return 1;
  // The shift is the distance from the picture's middle: a centre_x of 0.53 gives an x_shift of
  // 0.03. Without a valid transform the stabilised centre keeps its former value.
  if (transform.valid != 0) {
    result->x_shift = transform.centre_x - 0.5f;
    result->y_shift = transform.centre_y - 0.5f;
    result->angle = transform.roll;
    result->active = 1;
    view->stabilised_x = transform.centre_x;
    view->stabilised_y = transform.centre_y;
  }
  view->stabiliser = *result;
  return 0;
}

// Time and generation must both match, because a seek can bring the same time back under a new
// generation, and that picture must not take over the old job's slot.
uint32_t presenter_handoff_slot(const PlayerView* view, const video::DecodedFrame& frame) {
  const perception::PerceptionLink* link = view->win.perception;
  if (link == nullptr || view->stabilise_applied == 0) return kNoRequestSlot;
  const perception::ViewRequestState& r = link->request;
  if (r.readback_state == perception::kReadbackIdle || r.time != frame.pts || r.generation != frame.epoch) {
    return kNoRequestSlot;
  }
  return r.slot;
}

bool presenter_handoff_pending(const PlayerView* view, uint64_t completed) {
  const perception::PerceptionLink* link = view->win.perception;
  if (link == nullptr || view->stabilise_applied == 0) return false;
  const perception::ViewRequestState& r = link->request;
  // A pass signalled with 41 is pending while the fence stands at 40 and no longer at 41. Once the
  // fence has passed or the answer is in, this is false although the request is not idle yet, so
  // the picture can be tried again.
  if (r.readback_state == perception::kReadbackSubmitted) return completed < r.fence_value;
  return r.readback_state == perception::kReadbackJobPosted && link->view.state.load(std::memory_order_acquire) != 2;
}

bool presenter_handoff_arm_wait(PlayerView* view, Event* event) {
  perception::PerceptionLink* link = view->win.perception;
  if (link == nullptr || event == nullptr) return false;
  const perception::ViewRequestState& r = link->request;
  // Each stage has its own wake source: the fence while the GPU works, the perception thread once
  // the job is posted. A fence that has already passed sets the event at once.
  if (r.readback_state == perception::kReadbackSubmitted) {
    return view->core.fence != nullptr &&
           gpu_fence_set_event_on_completion(view->core.fence, r.fence_value, event) == kHrOk;
  }
  if (r.readback_state != perception::kReadbackJobPosted) return false;
  perception::perception_park_wake(link, event);
  return true;
}

}  // namespace media::render
