#include "engine/render/presenter_compose.h"

#include <algorithm>


#include "engine/perception/target_tracker.h"
#include "engine/platform/clock/clock.h"
#include "engine/platform/gpu/gpu_blit.h"
#include "engine/platform/gpu/gpu_dispatch.h"
#include "engine/platform/gpu/gpu_graphics.h"
#include "engine/platform/gpu/gpu_swap_chain.h"
#include "engine/render/analysis_readback.h"
#include "engine/render/loop_frame_cache.h"
#include "engine/render/player_view.h"
#include "engine/render/presenter_capture.h"
#include "engine/render/presenter_fit.h"
#include "engine/render/presenter_overlays.h"
#include "engine/render/presenter_pass.h"

namespace media::render {

using namespace platform;

namespace {

inline constexpr float kBlack[4] = {0.0f, 0.0f, 0.0f, 1.0f};
inline constexpr float kDivider[4] = {0.92f, 0.94f, 0.97f, 1.0f};

bool compose_passed(uint64_t completed, uint64_t value) { return completed != UINT64_MAX && completed >= value; }

int32_t compose_fail(PlayerView* view, uint32_t hr) {
  view->last_hresult = int32_t(hr);
  return 3;
}

struct Source {
  GpuResource* texture;
  uint32_t descriptor;
  uint32_t width, height;
  uint32_t content[4];  // the picture's content rectangle (the display region it was made of)
  uint32_t region[4];   // the part shown now
};

bool region_cropped(const Source& s) {
  bool empty = s.region[2] <= s.region[0] || s.region[3] <= s.region[1];
  return !empty && (s.region[0] != s.content[0] || s.region[1] != s.content[1] || s.region[2] != s.content[2] ||
                    s.region[3] != s.content[3]);
}

Blit blit_constants(const PlayerView* view, uint32_t width, uint32_t height, const Source* cropped) {
  Blit b;
  float aw = float(view->alloc_width), ah = float(view->alloc_height);
  b.extent[0] = float(width) / aw;
  b.extent[1] = float(height) / ah;
  b.limit[0] = (float(width) - 0.5f) / aw;
  b.limit[1] = (float(height) - 0.5f) / ah;
  b.origin[0] = 0.0f;
  b.origin[1] = 0.0f;
  b.span[0] = 1.0f;
  b.span[1] = 1.0f;
  if (cropped != nullptr) {
    const uint32_t* c = cropped->content;
    const uint32_t* r = cropped->region;
    float cw = float(c[2] - c[0]), ch = float(c[3] - c[1]);
    b.origin[0] = float(r[0] - c[0]) / cw;
    b.origin[1] = float(r[1] - c[1]) / ch;
    b.span[0] = float(r[2] - r[0]) / cw;
    b.span[1] = float(r[3] - r[1]) / ch;
  }
  return b;
}

void record_blit(PlayerView* view, GpuCommandList* list, uint32_t rtv, uint32_t descriptor, const Blit& constants,
                 const uint32_t rect[4], const GpuRect& scissor) {
  gpu_cmd_set_descriptor_heaps(list, view->descriptor_heap);
  gpu_cmd_set_graphics_root_signature(list, view->core.blit_root_signature);
  gpu_cmd_set_graphics_pipeline(list, view->core.blit_pipeline);
  gpu_cmd_set_graphics_root_constants(list, 0, 8, &constants, 0);
  gpu_cmd_set_graphics_root_table(list, 1, view->descriptor_heap, descriptor);
  gpu_cmd_set_render_target(list, view->core.rtv_heap, rtv);
  gpu_cmd_set_viewport(list, GpuViewport{float(rect[0]), float(rect[1]), float(rect[2]), float(rect[3]), 0.0f, 1.0f});
  gpu_cmd_set_scissor(list, scissor);
  gpu_cmd_set_primitive_topology(list, kTopologyTriangleList);
  gpu_cmd_draw_instanced(list, 3, 1, 0, 0);
}

GpuRect rect_of(const uint32_t r[4]) {
  return GpuRect{int32_t(r[0]), int32_t(r[1]), int32_t(r[0] + r[2]), int32_t(r[1] + r[3])};
}

// The rectangle a picture of width x height lands on, centred in the target.
void fit_rect(const PlayerView* view, uint32_t width, uint32_t height, uint32_t out[4]) {
  uint64_t fitted = presenter_fit_size(width, height, view->target_width, view->target_height, view->alloc_width,
                                       view->alloc_height);
  uint32_t fw = uint32_t(fitted), fh = uint32_t(fitted >> 32);
  uint32_t tw = view->target_width, th = view->target_height;
  out[0] = tw > fw ? (tw - fw) / 2 : 0;
  out[1] = th > fh ? (th - fh) / 2 : 0;
  out[2] = fw;
  out[3] = fh;
}

void copy_into(GpuCommandList* list, GpuResource* dst, uint32_t x, uint32_t y, GpuResource* src, uint32_t w,
               uint32_t h) {
  GpuBox box{0, 0, 0, w, h, 1};
  gpu_cmd_copy_texture_to_texture(list, dst, 0, x, y, src, 0, &box);
}

// What the comparison draws in this present: the pinned picture beside the
// live one in comparison mode 2. A self-test screen capture of the
// comparison may ask for either picture alone instead (Off: the live one,
// Pinned: the pinned one over the whole rectangle), so that the halves of
// the composite can be checked against the pictures they came from.
uint8_t comparison_drawn(const PlayerView* view) {
  if (view->comparison_mode != 2 || view->pinned_valid == 0) return kScreenComparisonOff;
  const ScreenCaptureLog& log = view->screen_captures;
  const bool capturing = log.pending != 0 && log.comparison_shown != 0 &&
                         view->snapshot_capture_state.load(std::memory_order_acquire) == kSnapshotRequested;
  return capturing ? log.comparison : uint8_t{kScreenComparisonSplit};
}

// The pinned picture on the left half and the divider (or the pinned
// picture alone over the whole rectangle).
void compose_comparison(PlayerView* view, GpuCommandList* list, GpuResource* buffer, uint32_t rtv, bool alone) {
  uint32_t n = view->decoder_surface_count;
  const uint32_t* d = view->displayed_rect;
  uint32_t pinned[4];
  fit_rect(view, view->pinned_width, view->pinned_height, pinned);
  uint32_t width = alone ? d[2] : d[2] / 2;
  if (pinned[0] == d[0] && pinned[1] == d[1] && pinned[2] == d[2] && pinned[3] == d[3] &&
      pinned[2] == view->pinned_width && pinned[3] == view->pinned_height) {
    gpu_cmd_barrier(list, buffer, kStateRenderTarget, kStateCopyDest);
    gpu_cmd_barrier(list, view->pinned_texture, kStateCommon, kStateCopySource);
    copy_into(list, buffer, d[0], d[1], view->pinned_texture, width, d[3]);
    gpu_cmd_barrier(list, view->pinned_texture, kStateCopySource, kStateCommon);
    gpu_cmd_barrier(list, buffer, kStateCopyDest, kStateRenderTarget);
  } else {
    gpu_cmd_barrier(list, view->pinned_texture, kStateCommon, kStatePixelShaderResource);
    Blit b = blit_constants(view, view->pinned_width, view->pinned_height, nullptr);
    GpuRect scissor = rect_of(d);
    scissor.right = int32_t(d[0] + width);
    record_blit(view, list, rtv, heap_pinned_srv(n), b, d, scissor);
    gpu_cmd_barrier(list, view->pinned_texture, kStatePixelShaderResource, kStateCommon);
  }
  if (alone) return;
  int32_t middle = int32_t(d[0] + d[2] / 2);
  GpuRect divider{middle - 1, int32_t(d[1]), middle + 1, int32_t(d[1] + d[3])};
  gpu_cmd_clear_render_target(list, view->core.rtv_heap, rtv, kDivider, 1, &divider);
  ++view->comparison_draws;
}

// The newest zoom change of the view as it is now, while no picture
// converted with it has been shown; null otherwise.
ZoomLatencyRecord* pending_zoom(PlayerView* view) {
  ViewControls& c = view->controls;
  if (c.zoom_latency_count == 0 || view->paused != 0) return nullptr;
  ZoomLatencyRecord& r = c.zoom_latency[c.zoom_latency_count - 1];
  if (r.region_generation != c.zoom_generation || r.native != 0) return nullptr;
  return &r;
}

// A slot converted at or after the change is its own conversion of it, even
// when the centre has moved on since (a followed target).
bool converted_with(const PresentSlot& s, const ZoomLatencyRecord& z) {
  return int32_t(s.zoom_generation - z.generation) >= 0;
}

bool same_region(const uint32_t a[4], const PixelRect& b) {
  return a[0] == b.left && a[1] == b.top && a[2] == b.right && a[3] == b.bottom;
}

// Shows a picture converted for another region through the new one: the
// part of the new region the picture holds, placed where the new view puts
// it in the displayed rectangle `d` (the rest stays black). False when the
// two regions do not meet.
bool through_region(Source* src, const PixelRect& wanted, const uint32_t d[4], uint32_t dest[4]) {
  const uint32_t* c = src->content;
  const uint32_t l = std::max(c[0], wanted.left), t = std::max(c[1], wanted.top);
  const uint32_t r = std::min(c[2], wanted.right), b = std::min(c[3], wanted.bottom);
  if (r <= l || b <= t || wanted.right <= wanted.left || wanted.bottom <= wanted.top) return false;
  const double sx = double(d[2]) / double(wanted.right - wanted.left);
  const double sy = double(d[3]) / double(wanted.bottom - wanted.top);
  const uint32_t x0 = d[0] + uint32_t(double(l - wanted.left) * sx + 0.5);
  const uint32_t y0 = d[1] + uint32_t(double(t - wanted.top) * sy + 0.5);
  const uint32_t x1 = d[0] + uint32_t(double(r - wanted.left) * sx + 0.5);
  const uint32_t y1 = d[1] + uint32_t(double(b - wanted.top) * sy + 0.5);
  if (x1 <= x0 || y1 <= y0) return false;
  dest[0] = x0;
  dest[1] = y0;
  dest[2] = x1 - x0;
  dest[3] = y1 - y0;
  src->region[0] = l;
  src->region[1] = t;
  src->region[2] = r;
  src->region[3] = b;
  return true;
}

// Inside `content` when it fits there: a view moved past the converted
// part keeps its size and stops at the part's edge, so the picture at hand
// is cropped, never shown with an edge it does not hold.
PixelRect kept_inside(PixelRect r, const uint32_t content[4]) {
  const uint32_t w = r.right - r.left, h = r.bottom - r.top;
  if (w > content[2] - content[0] || h > content[3] - content[1]) return r;
  const uint32_t left = std::clamp(r.left, content[0], content[2] - w);
  const uint32_t top = std::clamp(r.top, content[1], content[3] - h);
  return PixelRect{left, top, left + w, top + h};
}

// The region a slot shows now, by the view as it is (the slot was converted
// for the view of its moment): outside pick and follow modes the view's
// visible region of the slot's crop; in a pick or follow mode the slot's own
// region when it was converted in one, else, following (mode 1) a target
// whose picture interval is known, the region about the target's point
// where its path puts it at the slot's time (at most 64 intervals from its
// last measurement), else the view's region. False when the slot keeps the
// region it was converted with: a turned, levelled or steadied conversion is
// no axis-aligned copy of its region that another part could be cut from.
bool shown_region(const PlayerView* view, const uint32_t crop[4], int64_t pts, bool picked, bool stabilised,
                  PixelRect* out) {
  const ConversionView& cv = view->conversion;
  if (!orientation_is_identity(&cv.orientation) || stabilised) return false;
  if (view->pick.mode != 0 && picked) return false;
  if (crop[2] <= crop[0] || crop[3] <= crop[1]) return false;
  const PixelRect picture{crop[0], crop[1], crop[2], crop[3]};
  const double cw = double(crop[2] - crop[0]), ch = double(crop[3] - crop[1]);
  float cx = cv.centre_x, cy = cv.centre_y;
  const ViewTracking& t = view->tracking;
  if (view->pick.mode == 1 && t.pts != kPresenterTimeNone && t.duration > 0) {
    const double intervals = std::clamp(double(pts - t.pts) / double(t.duration), -64.0, 64.0);
    double x = 0.0, y = 0.0;
    if (perception::point_history_predict(&t.history, t.pts + int64_t(intervals * double(t.duration)), &x, &y)) {
      cx = float(x / cw), cy = float(y / ch);
    }
  }
  *out = view_visible_region(picture, cv.zoom, cx, cy, false);
  return true;
}

// Offscreen: the next output texture by the ring's rule (free and its
// consumer fence passed), whose last present has also left the queue.
bool claim_output(PlayerView* view, uint32_t* index) {
  if (!output_ring_claim(&view->output_ring, index)) return false;
  if (compose_passed(gpu_fence_completed(view->core.fence), view->core.back_buffer_frames[*index].fence_value))
    return true;
  // Its list still runs: give the entry back untouched for a later pass.
  view->output_ring.entries[*index].state.store(kEntryFree, std::memory_order_release);
  return false;
}

// The landing of the current generation by its first picture on screen.
void write_landed(const PlayerView* view, LandedRecord* r, const video::DecodedFrame& frame, int64_t latency,
                  int64_t now) {
  landed_record_construct(r);
  r->generation = view->generation;
  r->pts = frame.pts;
  r->duration = frame.duration;
  r->latency = latency;
  r->time = now;
  r->cues = view->ready_cues;
  r->present_flags = view->present_flags;
}

// A frame-time probe entry for the present signalled with `value`: from
// the last still or redraw request to now; the pass fills in the GPU's
// completion once the fence passes it.
void record_probe(PlayerView* view, uint8_t pass_kind, uint64_t value, int64_t now) {
  const uint32_t e = view->probe_count < kProbeEntries - 1 ? view->probe_count : kProbeEntries - 1;
  FrameTimeProbeEntry* p = &view->probe[e];
  frame_time_probe_construct(p);
  p->pass_kind = pass_kind;
  p->upscaler_on = view->upscaler.pipeline != nullptr ? 1 : 0;
  p->upscaler_reuse = view->upscaler.reuse_mode;
  p->to_present = view->still_request_time == kPresenterTimeNone ? 0 : now - view->still_request_time;
  view->probe_pending = e;
  view->probe_fence = value;
  ++view->probe_count;
}

}  // namespace

int32_t presenter_present_slot(PlayerView* view, uint32_t slot, int64_t now) {
  RendererCore* c = &view->core;
  bool real = slot < kPresentSlots;
  // 1. The slot's own work must be done.
  uint64_t completed = gpu_fence_completed(c->fence);
  if (completed == UINT64_MAX) return compose_fail(view, kHrDeviceRemoved);
  if (real) {
    const PresentSlot& s = view->slots[slot];
    bool loop_done = s.loop_fence_value == 0 || view->loop_fence == nullptr ||
                     compose_passed(gpu_fence_completed(view->loop_fence), s.loop_fence_value);
    if (!compose_passed(completed, s.fence_value) || !loop_done) {
      view->present_flags |= kPresentSlotBusy;
      return 1;
    }
  }
  // 2. The buffer.
  uint32_t buffer_index = 0;
  if (view->offscreen != 0) {
    if (!claim_output(view, &buffer_index)) {
      if (real) view->present_flags |= kPresentNoBuffer;
      return 1;
    }
  } else {
    if (c->swap_chain == nullptr) return compose_fail(view, kHrDxgiInvalidCall);
    buffer_index = gpu_swap_chain_back_buffer_index(c->swap_chain);
    if (!compose_passed(completed, c->back_buffer_frames[buffer_index].fence_value)) {
      view->present_flags |= kPresentNoBuffer;
      return 1;
    }
    WaitHandle latency = gpu_swap_chain_latency_waitable(c->swap_chain);
    if (latency.fd >= 0 && wait_any(&latency, 1, 0) != kWaitObject0) {
      view->present_flags |= kPresentLatency;
      return 1;
    }
  }
  GpuResource* buffer = c->back_buffers[buffer_index];
  BackBufferFrame* frame = &c->back_buffer_frames[buffer_index];
  auto give_back_output = [&]() {
    if (view->offscreen != 0) view->output_ring.entries[buffer_index].state.store(kEntryFree, std::memory_order_release);
  };
  // 3. Its list.
  uint32_t hr = gpu_command_allocator_reset(frame->allocator);
  if (hr == kHrOk) hr = gpu_command_list_reset(frame->command_list, frame->allocator);
  if (hr != kHrOk) {
    give_back_output();
    return compose_fail(view, hr);
  }
  GpuCommandList* list = frame->command_list;
  uint32_t rtv = buffer_index;
  // 4. This frame's bookkeeping.
  for (uint32_t& v : view->displayed_rect) v = 0;
  view->redraw_now = 0;
  view->visual_drawn = 0;
  view->frame_changed = 0;
  view->region_changed = 0;
  bool overlays = !(view->offscreen != 0 && view->output_format != 0);
  uint32_t n = view->decoder_surface_count;
  // 5. The picture.
  uint8_t comparison = kScreenComparisonOff;
  Source src{};
  bool picture = true;
  PixelRect view_region{0, 0, 0, 0};
  bool has_view_region = false;
  if (real) {
    PresentSlot& s = view->slots[slot];
    src.texture = s.texture;
    src.descriptor = heap_slot_srv(n, slot);
    src.width = s.width;
    src.height = s.height;
    for (uint32_t i = 0; i < 4; ++i) src.content[i] = src.region[i] = s.display_region[i];
    PixelRect wanted;
    if (shown_region(view, s.crop, s.frame.pts, s.picked != 0, s.stabilised != 0, &wanted)) {
      view_region = kept_inside(wanted, src.content);
      has_view_region = true;
    }
    view->frame_changed = s.view_generation != view->stabilise_generation ? 1 : 0;
  } else if (view->host_child != 0 && overlays_visual_available(view) && overlays) {
    gpu_cmd_barrier(list, buffer, kStatePresent, kStateRenderTarget);
    picture = false;
  } else if (view->picture_shown == 0) {
    gpu_cmd_barrier(list, buffer, kStatePresent, kStateRenderTarget);
    gpu_cmd_clear_render_target(list, c->rtv_heap, rtv, kBlack, 0, nullptr);
    picture = false;
  } else {
    src.texture = view->last_shown;
    src.descriptor = heap_last_shown_srv(n);
    src.width = view->last_shown_width;
    src.height = view->last_shown_height;
    for (uint32_t i = 0; i < 4; ++i) src.content[i] = src.region[i] = view->last_shown_region[i];
    PixelRect wanted;
    if (view->last_shown_through == 0 &&
        shown_region(view, view->last_shown_crop, view->last_shown_pts, view->last_shown_picked != 0,
                     view->last_shown_stabilised != 0, &wanted)) {
      view_region = kept_inside(wanted, src.content);
      has_view_region = true;
    }
  }
  view->zoom_present_kind = 0;
  if (picture) {
    // 6. Fit.
    fit_rect(view, src.width, src.height, view->displayed_rect);
    const uint32_t* d = view->displayed_rect;
    uint32_t dest[4] = {d[0], d[1], d[2], d[3]};
    bool through = false;
    const ZoomLatencyRecord* z = pending_zoom(view);
    const PixelRect* through_to = nullptr;
    if (z != nullptr) {
      if (same_region(src.content, z->region) || (real && converted_with(view->slots[slot], *z))) {
        // The last shown picture may be the one at hand already drawn through it.
        view->zoom_present_kind = !real && view->last_shown_through != 0 ? 1 : 2;
      } else if (through_region(&src, z->region, d, dest)) {
        view->zoom_present_kind = 1;
        through = true;
        through_to = &z->region;
      }
    }
    if (!through && view->zoom_present_kind != 2 && has_view_region && !same_region(src.content, view_region) &&
        through_region(&src, view_region, d, dest)) {
      through = true;
      through_to = &view_region;
    }
    if (real) {
      const PixelRect chosen = through_to != nullptr ? *through_to : PixelRect{src.content[0], src.content[1],
                                                                               src.content[2], src.content[3]};
      uint32_t* pr = view->slots[slot].present_region;
      pr[0] = chosen.left, pr[1] = chosen.top, pr[2] = chosen.right, pr[3] = chosen.bottom;
    }
    bool cropped = region_cropped(src);
    view->region_changed = cropped ? 1 : 0;
    bool covers = d[2] == view->target_width && d[3] == view->target_height &&
                  (!through || (dest[0] == d[0] && dest[1] == d[1] && dest[2] == d[2] && dest[3] == d[3]));
    bool blit = d[2] != src.width || d[3] != src.height || cropped || through;
    // 7a. A real slot's picture is kept as the last shown one.
    if (real) {
      PresentSlot& s = view->slots[slot];
      gpu_cmd_barrier(list, src.texture, kStateCommon, kStateCopySource);
      gpu_cmd_barrier(list, view->last_shown, kStateCommon, kStateCopyDest);
      // Only the converted picture: the slot is of the allocation size, and a
      // window smaller than that left most of a whole-texture copy unused.
      copy_into(list, view->last_shown, 0, 0, src.texture, s.width, s.height);
      gpu_cmd_barrier(list, view->last_shown, kStateCopyDest, kStateCommon);
      view->last_shown_width = s.width;
      view->last_shown_height = s.height;
      for (uint32_t i = 0; i < 4; ++i) view->last_shown_region[i] = s.display_region[i];
      view->last_shown_view_generation = s.view_generation;
      view->last_shown_pass_kind = s.pass_kind;
      for (uint32_t i = 0; i < 4; ++i) view->last_shown_crop[i] = s.crop[i];
      view->last_shown_picked = s.picked;
      view->last_shown_stabilised = s.stabilised;
      view->last_shown_through = 0;
      loop_cache_take_slot(view, slot, list);
      gpu_cmd_barrier(list, src.texture, kStateCopySource, kStateCommon);
    }
    // 7b. Bars.
    if (blit || !covers) {
      gpu_cmd_barrier(list, buffer, kStatePresent, kStateRenderTarget);
      if (!covers) gpu_cmd_clear_render_target(list, c->rtv_heap, rtv, kBlack, 0, nullptr);
    }
    if (blit) {
      // 7c. Scaled into the displayed rectangle.
      gpu_cmd_barrier(list, src.texture, kStateCommon, kStatePixelShaderResource);
      Blit b = blit_constants(view, src.width, src.height, cropped ? &src : nullptr);
      record_blit(view, list, rtv, src.descriptor, b, dest, rect_of(dest));
      gpu_cmd_barrier(list, src.texture, kStatePixelShaderResource, kStateCommon);
      if (view->last_size_width != d[2] || view->last_size_height != d[3]) ++view->blits_changed_fit;
      if (cropped) ++view->blits_cropped;
      // A picture shown through a zoom change is kept as drawn: the redraws
      // until the next picture copy it instead of drawing it again.
      if (real && through && d[2] <= view->alloc_width && d[3] <= view->alloc_height) {
        gpu_cmd_barrier(list, buffer, kStateRenderTarget, kStateCopySource);
        gpu_cmd_barrier(list, view->last_shown, kStateCommon, kStateCopyDest);
        const GpuBox box{d[0], d[1], 0, d[0] + d[2], d[1] + d[3], 1};
        gpu_cmd_copy_texture_to_texture(list, view->last_shown, 0, 0, 0, buffer, 0, &box);
        gpu_cmd_barrier(list, view->last_shown, kStateCopyDest, kStateCommon);
        gpu_cmd_barrier(list, buffer, kStateCopySource, kStateRenderTarget);
        view->last_shown_width = d[2];
        view->last_shown_height = d[3];
        view->last_shown_region[0] = through_to->left;
        view->last_shown_region[1] = through_to->top;
        view->last_shown_region[2] = through_to->right;
        view->last_shown_region[3] = through_to->bottom;
        view->last_shown_through = 1;
      }
    } else {
      // 7d. At its own size: copied, never drawn.
      gpu_cmd_barrier(list, buffer, covers ? kStatePresent : kStateRenderTarget, kStateCopyDest);
      gpu_cmd_barrier(list, src.texture, kStateCommon, kStateCopySource);
      copy_into(list, buffer, d[0], d[1], src.texture, src.width, src.height);
      gpu_cmd_barrier(list, src.texture, kStateCopySource, kStateCommon);
      gpu_cmd_barrier(list, buffer, kStateCopyDest, kStateRenderTarget);
    }
    view->last_size_width = d[2];
    view->last_size_height = d[3];
    // 8. Comparison.
    comparison = comparison_drawn(view);
    if (comparison != kScreenComparisonOff) {
      compose_comparison(view, list, buffer, rtv, comparison == kScreenComparisonPinned);
    }
  }
  // 9, 10. Copies for analysis and snapshots.
  analysis_readback_record_present(view, list, buffer, c->fence_value + 1, real ? &view->slots[slot] : nullptr);
  presenter_snapshot_copy(view, list, buffer, slot);
  // 11. Overlays.
  int64_t display_time = real ? presenter_display_time(view, view->slots[slot].frame) : view->ui_position;
  view->ready_cues.count = 0;
  view->ready_cues.display_time = display_time;
  if (overlays) overlays_draw(view, list, buffer, display_time);
  // What the pass compares with the cues ready later. An output that takes no
  // overlays counts the ready ones as drawn: nothing would ever draw them.
  if (overlays) {
    view->cue_hash = overlays_cue_hash(view->ready_cues.ids, view->ready_cues.count);
  } else {
    uint32_t ready[kShownCueIds];
    view->cue_hash = overlays_cue_hash(ready, overlays_ready_cues(view, display_time, ready));
  }
  // 12. Submit.
  gpu_cmd_barrier(list, buffer, kStateRenderTarget, kStatePresent);
  hr = gpu_command_list_close(list);
  if (hr == kHrOk) hr = gpu_queue_execute(c->queue, list);
  if (hr != kHrOk) {
    give_back_output();
    return compose_fail(view, hr);
  }
  uint64_t value = c->fence_value + 1;
  hr = gpu_queue_signal(c->queue, c->fence, value);
  if (hr != kHrOk) {
    give_back_output();
    return compose_fail(view, hr);
  }
  c->fence_value = value;
  frame->fence_value = value;
  if (view->offscreen != 0) {
    uint32_t transfer = real ? (view->slots[slot].frame.colour >> 16) & 0xFF : view->last_shown_transfer;
    // Publishing never waits on the host: the claim has already seen its consumer fence pass.
    if (!output_ring_publish(&view->output_ring, c->queue, buffer_index, display_time, transfer)) {
      return compose_fail(
          view, uint32_t(view->output_ring.last_hresult != 0 ? view->output_ring.last_hresult : int32_t(kHrFail)));
    }
    view->last_buffer = buffer_index;
  }
  // 13. In progress.
  view->present_pending = 1;
  view->presenting_slot = slot;
  view->presenting_buffer = buffer_index;
  view->redraw_requested = 0;
  if (real) {
    view->slots[slot].fence_value = value;
    view->picture_shown = 1;
    view->probe_armed = 0;
  } else {
    view->probe_armed = view->probe_redraw;
    view->probe_redraw = 0;
  }
  return presenter_complete_present(view, now);
}

int32_t presenter_complete_present(PlayerView* view, int64_t now) {
  RendererCore* c = &view->core;
  uint32_t slot = view->presenting_slot;
  bool real = slot < kPresentSlots;
  // 1. The present itself (offscreen presents nothing: the publication was it).
  if (view->offscreen == 0) {
    uint32_t hr = gpu_swap_chain_present(c->swap_chain, 0, kPresentDoNotWait);
    if (hr == kHrWasStillDrawing) {
      if (real) view->present_flags |= kPresentStillDrawing;
      return 1;
    }
    if (hr != kHrOk) return compose_fail(view, hr);
  }
  // 2. The present's own fence value.
  uint64_t value = c->fence_value + 1;
  uint32_t hr = gpu_queue_signal(c->queue, c->fence, value);
  if (hr != kHrOk) return compose_fail(view, hr);
  c->fence_value = value;
  c->back_buffer_frames[view->presenting_buffer].fence_value = value;
  // 3. Drawn states.
  view->present_pending = 0;
  view->dock_drawn_last = view->dock_drawn;
  view->last_redraw = now;
  // 4. The newest zoom change on screen.
  if (view->zoom_present_kind != 0) {
    if (ZoomLatencyRecord* z = pending_zoom(view)) {
      const int64_t since = std::max<int64_t>(platform::clock_now_100ns() - z->request_time, 1);
      if (z->to_screen == 0) z->to_screen = since;
      if (view->zoom_present_kind == 2) {
        z->native = since;
      } else {
        ++z->images_through;
      }
    }
    view->zoom_present_kind = 0;
  }
  // 5. A measured redraw.
  if (view->probe_armed != 0) {
    record_probe(view, real ? view->slots[slot].pass_kind : view->last_shown_pass_kind, value, now);
    view->probe_armed = 0;
  }
  // 6. Cues shown.
  for (uint32_t i = 0; i < view->ready_cues.count && i < kShownCueIds; ++i) {
    uint32_t id = view->ready_cues.ids[i];
    if (id >= 16384) continue;
    uint8_t bit = uint8_t(1u << (id & 7));
    if ((view->shown_cues[id >> 3] & bit) == 0) ++view->newly_shown_cues;
    view->shown_cues[id >> 3] |= bit;
  }
  // 7. The dock's frame counts.
  overlays_count_dock_frame(view);
  // 8. An overlay-only redraw ends here; it shows a copy converted again while paused.
  if (!real) {
    paused_update_presented(&view->paused_updates, false, gpu_fence_completed(c->fence), now);
    return 0;
  }
  // 9. The shown picture.
  PresentSlot& s = view->slots[slot];
  s.fence_value = value;
  view->last_shown_pts = s.frame.pts;
  view->last_shown_duration = s.frame.duration;
  bool target_inside = view->seek_pending != 0 && s.frame.pts <= view->seek_target &&
                       view->seek_target < s.frame.pts + s.frame.duration;
  view->ui_position = target_inside ? view->seek_target : s.frame.pts;
  view->last_shown_transfer = (s.frame.colour >> 16) & 0xFF;
  double crop_w = double(s.crop[2]) - s.crop[0], crop_h = double(s.crop[3]) - s.crop[1];
  double region_w = double(s.present_region[2]) - s.present_region[0];
  if (crop_w > 0 && crop_h > 0) {
    view->content_centre_x = float(((s.present_region[0] + s.present_region[2]) * 0.5 - s.crop[0]) / crop_w);
    view->content_centre_y = float(((s.present_region[1] + s.present_region[3]) * 0.5 - s.crop[1]) / crop_h);
    view->content_scale = region_w > 0 ? float(crop_w / region_w) : 1.0f;
    view->content_measured = 1.0f;
  }
  // 10. Lateness.
  if (view->presented_due != 0) {
    int64_t lateness = now - view->presented_due;
    if (lateness > view->worst_lateness) {
      view->worst_lateness = lateness;
      view->worst_late_pts = s.frame.pts;
      view->worst_late_flags = view->present_flags;
    }
    presenter_log_timing(view, s.frame.pts, view->presented_due, now, false);
  }
  view->presented_due = 0;
  view->present_flags = 0;
  bool current = s.frame.epoch == view->generation;
  // 11, 12. Landings of the generation.
  if (view->reset_hold != 0 && current) {
    view->reset_hold = 0;
    write_landed(view, &view->reset_landed, s.frame, now - view->reset_time, now);
  }
  if (current) view->landed_generation = view->generation;
  // 13. The frame presented callback.
  if (view->frame_presented != nullptr) {
    PresentedFrameInfo info{s.frame.pts, s.frame.duration, now, s.measures_valid != 0 ? s.measure_time : -1,
                            s.frame.epoch, {s.measures[0], s.measures[1], s.measures[2]}, s.measures_valid};
    view->frame_presented(view->frame_presented_context, info);
  }
  // 14. The seek landed.
  if (view->seek_pending != 0 && current) {
    view->seek_pending = 0;
    write_landed(view, &view->seek_landed, s.frame, now - view->seek_request_time, now);
    if (view->still_in_flight != 0) {
      view->still_in_flight = 0;
      paused_update_presented(&view->paused_updates, true, gpu_fence_completed(c->fence), now);
      // The still's request ends with this present: measured from the request.
      record_probe(view, s.pass_kind, value, now);
      if (view->still_dirty_deferred != 0) view->still_dirty = 1;
      view->still_dirty_deferred = 0;
    }
  }
  // 15. The slot is free again.
  return presenter_drop_slot(view, slot, true);
}

void presenter_note_audio_resumed(PlayerView* view, int64_t media_time, int64_t now) {
  if (view->seek_pending == 0) return;
  video::DecodedFrame heard{};
  heard.pts = media_time;
  write_landed(view, &view->seek_landed, heard, now - view->seek_request_time, now);
  view->seek_pending = 0;
  view->landed_generation = view->generation;
  view->ui_position = media_time;
}

bool presenter_keep_frame_copy(PlayerView* view, int64_t position) {
  (void)position;
  RendererCore* c = &view->core;
  if (view->picture_shown == 0 || view->pinned_texture == nullptr || view->keep_list == nullptr ||
      !compose_passed(gpu_fence_completed(c->fence), view->keep_fence)) {
    return false;
  }
  uint32_t hr = gpu_command_allocator_reset(view->keep_allocator);
  if (hr == kHrOk) hr = gpu_command_list_reset(view->keep_list, view->keep_allocator);
  if (hr != kHrOk) {
    view->last_hresult = int32_t(hr);
    return false;
  }
  GpuCommandList* list = view->keep_list;
  gpu_cmd_barrier(list, view->last_shown, kStateCommon, kStateCopySource);
  gpu_cmd_barrier(list, view->pinned_texture, kStateCommon, kStateCopyDest);
  copy_into(list, view->pinned_texture, 0, 0, view->last_shown, view->last_shown_width, view->last_shown_height);
  gpu_cmd_barrier(list, view->pinned_texture, kStateCopyDest, kStateCommon);
  gpu_cmd_barrier(list, view->last_shown, kStateCopySource, kStateCommon);
  hr = gpu_command_list_close(list);
  if (hr == kHrOk) hr = gpu_queue_execute(c->queue, list);
  if (hr == kHrOk) hr = gpu_queue_signal(c->queue, c->fence, c->fence_value + 1);
  if (hr != kHrOk) {
    view->last_hresult = int32_t(hr);
    return false;
  }
  view->keep_fence = ++c->fence_value;
  view->pinned_width = view->last_shown_width;
  view->pinned_height = view->last_shown_height;
  view->pinned_pts = view->last_shown_pts != kPresenterTimeNone ? view->last_shown_pts : view->ui_position;
  view->pinned_valid = 1;
  view->redraw_requested = 1;
  return true;
}

}  // namespace media::render
