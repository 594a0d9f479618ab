#include "engine/render/presenter_convert.h"

#include <algorithm>
#include <cstring>

#include "engine/platform/clock/clock.h"
#include "engine/perception/perception_thread.h"
#include "engine/platform/gpu/gpu_dispatch.h"
#include "engine/render/player_view.h"
#include "engine/render/presenter_capture.h"
#include "engine/render/perception_handoff.h"
#include "engine/render/presenter_upscale.h"
#include "engine/render/view_pass.h"

namespace media::render {

using namespace platform;

namespace {

bool removed_code(int32_t hr) {
  uint32_t u = uint32_t(hr);
  return u == kHrDeviceRemoved || u == kHrDeviceHung || u == kHrDeviceReset;
}

void give_back(video::ReturnedPicture* returned, const video::DecodedFrame& frame, uint64_t fence) {
  video::returned_picture_make(returned, frame.surface_index, frame.surface_generation, frame.epoch, fence);
}

bool convert_passed(uint64_t completed, uint64_t value) { return completed >= value; }

// Each slot's part of the block-statistics readback: the 56 statistics
// bytes, then the 1,024-byte edge-orientation histogram.
inline constexpr uint64_t kBlockStatsSlotBytes = 1080;
inline constexpr uint64_t kBlockStatsHistogramOffset = 56;
inline constexpr int64_t kPeriodicInterval = 1000000;  // 0.1 s of media time
inline constexpr uint64_t kLumaTileSlotBytes = 130560;
inline constexpr uint32_t kMicroMotionTiles = 24;        // a 24 x 24 grid of 7 f32 a tile
inline constexpr uint64_t kMicroMotionSlotBytes = 16128;
// What a picture records after its extra passes (the upscaler's barrier, the
// transitions back, the end stamp and its resolve), with room to spare.
inline constexpr GpuListRoom kListRoomAfterPasses{8, 16, 512};

// The last measured conversion time, doubled, fits in the picture's duration
// (there is GPU headroom for an analysis pass). Nothing measured yet: no headroom known.
bool gpu_time_fits(const PlayerView* view, int64_t duration) {
  const QualityGovernor& g = view->conversion.governor;
  if (g.sample_count == 0) return false;
  int64_t last = g.samples[(g.write_index + kQualityWindow - 1) % kQualityWindow];
  return 2 * last <= duration;
}

// A conversion that fails once its slot is queued takes the entry out again,
// so the queue never names a free slot.
int32_t fail_queued(PlayerView* view, uint32_t slot, uint32_t hr) {
  // A list left recording could never be reset again.
  GpuCommandList* list = view->slots[slot].command_list;
  if (list != nullptr && list->open != 0) gpu_command_list_close(list);
  PresentQueue* q = &view->queue;
  for (uint32_t i = 0; i < q->count; ++i) {
    if (q->entries[(q->head + i) % kPresentSlots].slot != slot) continue;
    for (uint32_t j = i; j + 1 < q->count; ++j) {
      q->entries[(q->head + j) % kPresentSlots] = q->entries[(q->head + j + 1) % kPresentSlots];
    }
    --q->count;
    break;
  }
  upscaler_invalidate_history(view);
  // A capture recorded into the list is never computed: it fails rather
  // than answer for the next picture's signal of the same value.
  presenter_tensor_abandon(view, view->core.fence_value + 1);
  view->last_hresult = int32_t(hr);
  return 3;
}

uint32_t choose_slot(const PlayerView* view, uint64_t completed) {
  uint64_t loop_completed = view->loop_fence == nullptr ? UINT64_MAX : gpu_fence_completed(view->loop_fence);
  for (uint32_t s = 0; s < kPresentSlots; ++s) {
    const PresentSlot& slot = view->slots[s];
    if (slot.in_use == 0 && convert_passed(completed, slot.fence_value) &&
        (slot.loop_fence_value == 0 || convert_passed(loop_completed, slot.loop_fence_value))) {
      return s;
    }
  }
  return kNoSlot;
}

bool still_wanted(const PlayerView* view, const video::DecodedFrame& frame, bool current) {
  if (view->paused == 0 || view->still == nullptr || view->seek_pending == 0 || !current) return false;
  int64_t target = view->seek_target;
  return frame.pts <= target && target < frame.pts + std::max<int64_t>(frame.duration, 1);
}

ConversionFrame conversion_frame_of(const video::DecodedFrame& frame, uint64_t sample_aspect) {
  ConversionFrame f;
  f.time = frame.pts;
  f.crop[0] = frame.visible_left;
  f.crop[1] = frame.visible_top;
  f.crop[2] = frame.visible_right;
  f.crop[3] = frame.visible_bottom;
  f.colour = frame.colour;
  // The decoded frame carries no aspect of its own: the stream's, as the
  // open chose it, shapes the picture (0 is square).
  f.pixel_aspect = sample_aspect;
  return f;
}

void apply_event_setting(PlayerView* view) {
  uint64_t word = view->event_setting_word;
  uint16_t sequence = uint16_t(word & 0xFFFF);
  if (sequence == view->event_setting_applied || view->event_camera_open == 0) return;
  view->event_setting_applied = sequence;
  view->event_camera_enabled = uint8_t((word >> 16) & 1);
  if (view->event_camera_enabled == 0) return;
  uint32_t bits = uint32_t(word >> 32);
  std::memcpy(&view->event_setting.threshold, &bits, 4);
  view->event_setting.count = uint32_t((word >> 18) & 0x1F);
  view->event_setting.flag = uint8_t((word >> 17) & 1);
  view->event_setting_changed = 1;
}

void record_luma_tiles(PlayerView* view, GpuCommandList* list, uint32_t index, const video::DecodedFrame& frame,
                       const Parameters& parameters) {
  PresentSlot* slot = &view->slots[index];
  uint32_t cw = uint32_t(frame.visible_right - frame.visible_left), ch = uint32_t(frame.visible_bottom - frame.visible_top);
  if (cw == 0 || ch == 0) return;
  uint32_t size = perception::analysis_divisor(cw, ch);
  uint32_t tx = (cw + size - 1) / size, ty = (ch + size - 1) / size, words = (tx + 3) / 4;
  if (uint64_t(ty) * words * 4 > kLumaTileSlotBytes) return;
  Parameters p = parameters;
  p.left = frame.visible_left, p.top = frame.visible_top, p.right = frame.visible_right, p.bottom = frame.visible_bottom;
  gpu_cmd_barrier(list, view->luma_tiles, kStateCommon, kStateUnorderedAccess);
  gpu_conversion_record_luma_grid(&view->core.conversion, list, p, size, words, ty, view->luma_tiles,
                                  view->luma_tiles_readback, uint64_t(index) * kLumaTileSlotBytes);
  gpu_cmd_barrier(list, view->luma_tiles, kStateUnorderedAccess, kStateCommon);
  slot->tile_size = size, slot->tiles_x = tx, slot->tiles_y = ty, slot->tile_row_words = words;
  slot->tiles_recorded = 1;
}

// Outside pick and follow modes with the gain off, the vibrometry starts
// afresh (once) and nothing is measured; else (either one on) the tile
// statistics of a window around the view centre, or in follow mode 1 around
// the followed point, half the crop over the zoom, clamped inside the crop.
void record_micro_motion(PlayerView* view, GpuCommandList* list, uint32_t index, const video::DecodedFrame& frame,
                         const Parameters& parameters) {
  PresentSlot* slot = &view->slots[index];
  // A target the tracker follows is watched too: the view is centred on it,
  // and the vibration readout speaks of the followed target.
  const ViewControls& controls = view->controls;
  const bool tracked = controls.tracking_on != 0 && controls.target_lost == 0;
  if (view->pick.mode == 0 && !tracked && !(view->conversion.micro > 1.0f)) {
    if (view->vibrometry_reset_done == 0) perception::vibrometry_reset(&view->vibrometry);
    view->vibrometry_reset_done = 1;
    return;
  }
  double cl = frame.visible_left, ct = frame.visible_top;
  double cw = double(frame.visible_right) - cl, ch = double(frame.visible_bottom) - ct;
  double zoom = std::max(double(view->conversion.zoom), 1.0);
  double ww = std::min(cw * 0.5 / zoom, cw), wh = std::min(ch * 0.5 / zoom, ch);
  bool follow = view->pick.mode == 1;
  double cx = cl + (follow ? view->followed_x : view->conversion.centre_x) * cw;
  double cy = ct + (follow ? view->followed_y : view->conversion.centre_y) * ch;
  // Followed, the window goes where the point's path puts it at this
  // picture's time: the last measurement is a picture or more behind.
  double px = 0.0, py = 0.0;
  const bool predicted = follow && perception::point_history_predict(&view->tracking.history, frame.pts, &px, &py);
  if (predicted) cx = cl + px, cy = ct + py;
  double x0 = std::clamp(cx - ww / 2, cl, cl + cw - ww);
  double y0 = std::clamp(cy - wh / 2, ct, ct + ch - wh);
  if (!(ww >= 8.0 && wh >= 8.0)) return;
  gpu_cmd_barrier(list, view->micro_motion, kStateCommon, kStateUnorderedAccess);
  gpu_conversion_record_tile_statistics(&view->core.conversion, list, parameters, float(x0), float(y0),
                                        float(x0 + ww), float(y0 + wh), kMicroMotionTiles, view->micro_motion,
                                        view->micro_motion_readback, uint64_t(index) * kMicroMotionSlotBytes);
  gpu_cmd_barrier(list, view->micro_motion, kStateUnorderedAccess, kStateCommon);
  slot->micro_motion_window[0] = x0, slot->micro_motion_window[1] = y0;
  slot->micro_motion_window[2] = x0 + ww, slot->micro_motion_window[3] = y0 + wh;
  slot->micro_motion_predicted = predicted ? 1 : 0;
  slot->micro_motion_follows = follow || tracked ? 1 : 0;
  slot->micro_motion_recorded = 1;
  view->vibrometry_reset_done = 0;
}

}  // namespace

ConversionFrame presenter_conversion_frame(const PlayerView* view, const video::DecodedFrame& frame) {
  return conversion_frame_of(frame, view->sample_aspect);
}

ConversionView* presenter_conversion_view(PlayerView* view) {
  ConversionView* cv = &view->conversion;
  cv->target_width = view->target_width;
  cv->target_height = view->target_height;
  cv->allocation_width = view->alloc_width;
  cv->allocation_height = view->alloc_height;
  cv->ten_bit = view->ten_bit_surfaces;
  cv->shared_output = view->offscreen;
  cv->view_generation = view->stabilise_generation;
  return cv;
}

int32_t presenter_render_frame(PlayerView* view, const video::DecodedFrame& frame,
                               const video::GpuDecoderSession* decoder, video::ReturnedPicture* returned) {
  int32_t r = presenter_convert_frame(view, frame, decoder, returned);
  if (r == 3 && view->core.device != nullptr &&
      (gpu_device_removed_reason(view->core.device) != kHrOk || removed_code(view->last_hresult))) {
    return 4;
  }
  return r;
}

int32_t presenter_convert_frame(PlayerView* view, const video::DecodedFrame& frame,
                                const video::GpuDecoderSession* decoder, video::ReturnedPicture* returned) {
  // 1. Pictures this presenter cannot take at all.
  uint16_t expected_format = view->ten_bit_surfaces != 0 ? video::kFrameFormatP010 : video::kFrameFormatNv12;
  if (view->decoder_surfaces_bound == 0 || decoder == nullptr || frame.surface_index >= view->decoder_surface_count ||
      frame.format != expected_format || frame.epoch > view->generation) {
    view->last_hresult = int32_t(kHrInvalidArg);
    return 3;
  }
  // 2. Stale pictures wait for the transition, are carried or go back.
  bool carried = false;
  if (frame.epoch < view->generation) {
    if (view->seek_transition == 1) return 1;
    carried = view->seek_transition == 2 && frame.epoch >= view->keep_from_generation &&
              frame.pts + frame.duration > view->keep_target;
    if (!carried) {
      ++view->stale_drop_count;
      give_back(returned, frame, 0);
      return 0;
    }
  }
  // 3, 4. Timing log, decode and presentation fences.
  if (view->conversion_log_count < kTimingLogEntries && frame.pts != view->pending_pts) {
    view->pending_pts = frame.pts;
    view->pending_first_seen = clock_now_100ns();
    view->pending_start = kPresenterTimeNone;
  }
  uint64_t decoded = gpu_fence_completed(decoder->decode_fence);
  if (decoded == UINT64_MAX) return 3;
  if (decoded < frame.fence_value) return 1;
  uint64_t completed = gpu_fence_completed(view->core.fence);
  if (completed == UINT64_MAX) return 3;
  int64_t now = clock_now_100ns();
  if (view->pending_start == kPresenterTimeNone) view->pending_start = now;
  view_pass_update(view, now, completed);
  // 6, 7. One conversion at a time, into a slot whose fences have passed.
  for (const PresentSlot& s : view->slots) {
    if (s.in_use != 0 && !convert_passed(completed, s.fence_value)) return 1;
  }
  uint32_t index = presenter_handoff_slot(view, frame);
  if (index != kNoRequestSlot) {
    if (index >= kPresentSlots || view->slots[index].in_use != 0) index = choose_slot(view, completed);
  } else {
    index = choose_slot(view, completed);
  }
  if (index == kNoSlot) return 1;
  PresentSlot* slot = &view->slots[index];
  slot->tiles_recorded = 0;
  // 8. The stabiliser's view, when a job runs for this picture.
  StabiliserView stabiliser;
  stabiliser_view_construct(&stabiliser);
  if (view->stabilise_applied != 0) {
    int32_t r = presenter_stabilise_handoff(view, frame, index, decoder, completed, &stabiliser);
    if (r != 0) return r;
  }
  // 9. Queue it.
  uint8_t inserted = presenter_queue_insert(&view->queue, frame.pts, index);
  if (inserted == kQueueFull) return 1;
  if (inserted != kQueueInserted) {
    ++view->refused_count;
    give_back(returned, frame, 0);
    return 0;
  }
  if (carried) ++view->carried_count;
  // 10, 11. Record into the slot's own list.
  GpuCommandList* list = slot->command_list;
  uint32_t hr = gpu_command_allocator_reset(slot->allocator);
  if (hr == kHrOk) hr = gpu_command_list_reset(list, slot->allocator);
  if (hr != kHrOk) return fail_queued(view, index, hr);
  bool stamps = view->timestamp_heap != nullptr;
  if (stamps) gpu_cmd_end_query(list, view->timestamp_heap, 2 * index);
  GpuResource* surface = video::gpu_decoder_surface_texture(decoder, frame.surface_index);
  if (surface == nullptr) return fail_queued(view, index, kHrInvalidArg);
  gpu_cmd_barrier(list, surface, kStateCommon, kStateNonPixelShaderResource);
  gpu_cmd_barrier(list, slot->texture, kStateCommon, kStateUnorderedAccess);
  gpu_cmd_set_descriptor_heaps(list, view->descriptor_heap);
  uint32_t n = view->decoder_surface_count;
  // 12. The still: the decoder-format copy of the seek's target picture while paused.
  const bool still_copied = still_wanted(view, frame, carried || frame.epoch == view->generation);
  if (still_copied) {
    gpu_cmd_barrier(list, surface, kStateNonPixelShaderResource, kStateCopySource);
    gpu_cmd_barrier(list, view->still, kStateCommon, kStateCopyDest);
    gpu_cmd_copy_resource(list, view->still, surface);
    gpu_cmd_barrier(list, view->still, kStateCopyDest, kStateCommon);
    gpu_cmd_barrier(list, surface, kStateCopySource, kStateNonPixelShaderResource);
    view->still_frame = frame;
    view->still_frame.epoch = view->generation;
    view->still_generation = view->generation;
    view->still_valid = 1;
    view->still_stabiliser = stabiliser;
    view->still_stabilised_x = view->stabilised_x;
    view->still_stabilised_y = view->stabilised_y;
  }
  // 13. The parameters.
  ConversionView* cv = presenter_conversion_view(view);
  cv->neural_exists = presenter_neural_available(view) ? 1 : 0;
  ConversionSetup setup;
  conversion_setup(cv, &setup, conversion_frame_of(frame, view->sample_aspect), frame.coded_width, frame.coded_height, now, true,
                   stabiliser);
  // 14. Neural reconstruction: the conversion reads the upscaled luma of the visible region.
  bool neural = setup.neural != 0 &&
                presenter_neural_record(view, list, frame.surface_index, setup.region, view->ten_bit_surfaces != 0);
  const GpuTable upscaled{view->descriptor_heap, heap_upscaler_srv(n)};
  // 15. The conversion, then the block statistics the governor and the status read.
  const GpuTable planes{view->descriptor_heap, heap_surface_luma(frame.surface_index)};
  const GpuTable output{view->descriptor_heap, heap_slot_uav(n, index)};
  const GpuListRoom before_conversion = gpu_command_list_room(list);
  gpu_conversion_record(&view->core.conversion, list, planes, output, setup.parameters, neural ? &upscaled : nullptr);
  const GpuListRoom conversion_used = gpu_list_room_used(before_conversion, gpu_command_list_room(list));
  slot->block_stats_available = view->block_stats_mapping != nullptr ? 1 : 0;
  slot->block_stats_recorded = 0;
  if (view->block_stats_readback != nullptr && (setup.parameters.filterFlags & kFilterBlockStats) != 0) {
    uint64_t at = uint64_t(index) * kBlockStatsSlotBytes;
    gpu_conversion_record_block_statistics(&view->core.conversion, list, setup.parameters, view->block_stats_readback,
                                           at, view->block_stats_readback, at + kBlockStatsHistogramOffset);
    slot->block_stats_recorded = 1;
    ++view->block_stats_count;
  }
  // 16. The earliest picture of the generation, which also paces the periodic analysis.
  uint32_t generation = view->generation;
  if (view->earliest_generation == generation && view->earliest_pts != kPresenterTimeNone) {
    view->earliest_pts = std::min(view->earliest_pts, frame.pts);
  } else {
    view->earliest_generation = generation;
    view->earliest_pts = frame.pts;
  }
  // The motion flow's object table (object pick, next target, the
  // snapshot sidecar) is wanted before anything is followed, so a running
  // perception thread asks for the periodic pictures as a followed track does.
  bool periodic = false;
  const bool flow_wanted =
      view->track_id >= 0 || (view->win.perception != nullptr && view->win.perception->running != 0);
  if (view->tracking_analysis != 0 && view->luma_tiles_mapping != nullptr && flow_wanted &&
      view->pick.mode == 0 && gpu_time_fits(view, frame.duration) && view->conversion.governor.mode != kQualityEdge &&
      frame.pts >= view->earliest_pts + kPeriodicInterval) {
    periodic = true;
    view->earliest_pts = frame.pts;
    ++view->periodic_count;
  }
  // 17. Event camera settings, applied once per new sequence.
  apply_event_setting(view);
  // 18. Luma tiles for perception (unless the stabilisation job made them);
  // a followed target is searched for on every picture's tiles.
  const bool following = view->controls.tracking_on != 0 || view->controls.tracking_start_requested != 0;
  if (view->luma_tiles_mapping != nullptr && slot->tiles_recorded == 0 &&
      (view->pick.mode != 0 || periodic || following || view->event_camera_enabled != 0 || stabiliser.active != 0)) {
    record_luma_tiles(view, list, index, frame, setup.parameters);
  }
  // 20. Micro-motion tile statistics of the window being watched.
  slot->micro_motion_recorded = 0;
  if (view->micro_motion_mapping != nullptr) record_micro_motion(view, list, index, frame, setup.parameters);
  // 21. Tensor capture of a playing picture.
  const bool captured = view->paused == 0 && presenter_tensor_record(view, list, frame, setup.parameters);
  // 22. Extra filter passes over the converted picture (SDR, not the fast level).
  uint32_t extra = 0;
  if (view->extra_pass_strength > 0.0f && setup.level != kLevelBilinear && !conversion_is_hdr(setup.parameters) &&
      (setup.parameters.pictureFlags & kPictureMicroRead) == 0) {
    // The load may ask for up to 4,000 passes, more than the CPU GPU's
    // fixed lists hold: one pass is recorded and repeated, with room kept
    // for the rest of this picture's work (an overflow would fail the
    // picture and the run).
    GpuListRoom pass = conversion_used;
    pass.commands += 2;  // the barrier and the repeat
    pass.held += 1;
    if (view->extra_pass_count > 0 &&
        gpu_list_room_fits(gpu_command_list_room(list), pass, kListRoomAfterPasses)) {
      const uint32_t first = list->command_count;
      gpu_cmd_uav_barrier(list, slot->texture);
      gpu_conversion_record(&view->core.conversion, list, planes, output, setup.parameters, neural ? &upscaled : nullptr);
      gpu_cmd_repeat(list, first, view->extra_pass_count - 1);
      extra = view->extra_pass_count;
    }
    view->extra_pass_total += extra;
  }
  // 23, 24. Counters and transitions back.
  uint64_t value = view->core.fence_value + 1;
  if (neural) presenter_neural_finish(view, list, value);
  bool hdr = conversion_is_hdr(setup.parameters);
  if (hdr) ++view->hdr_count;
  gpu_cmd_barrier(list, surface, kStateNonPixelShaderResource, kStateCommon);
  gpu_cmd_barrier(list, slot->texture, kStateUnorderedAccess, kStateCommon);
  if (stamps) {
    gpu_cmd_end_query(list, view->timestamp_heap, 2 * index + 1);
    gpu_cmd_resolve_query(list, view->timestamp_heap, 2 * index, 2, view->timestamp_readback, 16ull * index);
  }
  // 25. Submit behind the decode.
  hr = gpu_command_list_close(list);
  if (hr == kHrOk) hr = gpu_queue_wait(view->core.queue, decoder->decode_fence, frame.fence_value);
  if (hr == kHrOk) hr = gpu_queue_execute(view->core.queue, list);
  if (hr != kHrOk) return fail_queued(view, index, hr);
  hr = gpu_queue_signal(view->core.queue, view->core.fence, value);
  if (hr != kHrOk) return fail_queued(view, index, hr);
  view->core.fence_value = value;
  if (captured) presenter_tensor_submitted(view, value);
  if (still_copied) {
    // The landing's conversion shows the view as it is now: the changes
    // that asked for the still need no conversion of the copy after it.
    view->still_dirty = 0;
    view->controls.changed = 0;
    paused_update_converted(&view->paused_updates, setup, value, true);
  }
  // 26. The slot.
  slot->frame = frame;
  slot->frame.epoch = generation;
  slot->fence_value = value;
  slot->width = setup.output_width;
  slot->height = setup.output_height;
  slot->in_use = 1;
  slot->loop_fence_value = 0;
  ++view->converted_count;
  slot->crop[0] = frame.visible_left;
  slot->crop[1] = frame.visible_top;
  slot->crop[2] = frame.visible_right;
  slot->crop[3] = frame.visible_bottom;
  const PixelRect& r = setup.region;
  slot->display_region[0] = slot->present_region[0] = r.left;
  slot->display_region[1] = slot->present_region[1] = r.top;
  slot->display_region[2] = slot->present_region[2] = r.right;
  slot->display_region[3] = slot->present_region[3] = r.bottom;
  slot->view_generation = view->stabilise_generation;
  slot->zoom_generation = view->controls.zoom_generation;
  slot->generation_at_conversion = generation;
  slot->picked = view->pick.mode != 0 ? 1 : 0;
  slot->timestamps_recorded = stamps ? 1 : 0;
  slot->pass_kind = setup.level;
  slot->extra_passes = extra;
  slot->stabilised = stabiliser.active;
  slot->stabilisation[0] = stabiliser.active != 0 ? stabiliser.x_shift : 0.0f;
  slot->stabilisation[1] = stabiliser.active != 0 ? stabiliser.y_shift : 0.0f;
  slot->stabilisation[2] = stabiliser.active != 0 ? stabiliser.angle : 0.0f;
  uint64_t crop_area = uint64_t(frame.visible_right - frame.visible_left) * (frame.visible_bottom - frame.visible_top);
  slot->pixel_counts = (crop_area & 0xFFFFFFFFu) | (uint64_t(setup.output_width) * setup.output_height) << 32;
  slot->frame_interval = frame.duration < 1 ? kDefaultFrameInterval : frame.duration;
  if (setup.level < 3) ++view->conversions_by_kind[setup.level];
  if (view->conversion.comparison_split != 0) ++view->comparison_pictures;
  // 27. The conversion timing log.
  if (view->conversion_log_count < kTimingLogEntries) {
    uint32_t others = 0;
    for (uint32_t s = 0; s < kPresentSlots; ++s) others += (s != index && view->slots[s].in_use != 0) ? 1 : 0;
    ConversionTimingEntry* e = &view->conversion_log[view->conversion_log_count];
    conversion_timing_construct(e);
    e->pts = frame.pts;
    e->first_seen = view->pending_first_seen;
    e->start = view->pending_start;
    e->recorded = clock_now_100ns();
    e->pass_kind = setup.level;
    e->other_slots = uint8_t(others);
    e->parameter_flags = setup.parameters.filterFlags;
    e->reconstruction = uint16_t(setup.parameters.reconstruction);
    slot->log_index = uint16_t(view->conversion_log_count++);
  } else {
    slot->log_index = 65535;
  }
  view->pending_pts = kPresenterTimeNone;
  // 28. The surface may be reused once the conversion is done.
  give_back(returned, frame, value);
  return 0;
}

}  // namespace media::render
