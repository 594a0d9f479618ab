/*
 * Copies GPU pictures into CPU-readable memory in two ways: the displayed rectangle as RGBA8 rows,
 * and a grid of cell statistics over a chosen region. Each way is a small state machine in
 * PlayerView: a request arms it, a command list records the work, and the result is handed out
 * once the fence has passed the value stored for that submission. The tensor path also keeps a
 * mark on its buffers, 0 for unused, a fence value for a submitted copy and UINT64_MAX while being
 * recorded, which outlives a cancel and decides when the buffers may be replaced. A tensor capture
 * is recorded either inside a running conversion, which must then report submitted or abandon, or
 * from the still while paused, which submits its own list.
 */
#include "engine/render/presenter_capture.h"

#include <algorithm>
#include <cstring>

#include "engine/perception/tensor_export.h"
#include "engine/platform/clock/clock.h"
#include "engine/platform/gpu/gpu_dispatch.h"
#include "engine/platform/gpu/gpu_graphics.h"
#include "engine/render/gpu_resources.h"
#include "engine/render/held_rerender.h"
#include "engine/render/player_view.h"
#include "engine/render/presenter_convert.h"

namespace media::render {

using namespace platform;

namespace {

// Counts polls with a 1 ms sleep between them, so the real wait can exceed one second when sleeps
// run long.
inline constexpr uint32_t kCancelWaitMs = 1000;
inline constexpr uint32_t kCaptureUnorderedAccessFlag = 0x4;  // D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS
inline constexpr float kDefaultPeakNits = 1000.0f;
inline constexpr float kStabilisedMinimumZoom = 1.25f;

// A missing fence reads as UINT64_MAX, the value D3D12 also reports for a removed device. Callers
// test for it before comparing, because it would otherwise satisfy every fence value.
uint64_t fence_completed_of(const PlayerView* view) {
  return view->core.fence == nullptr ? UINT64_MAX : gpu_fence_completed(view->core.fence);
}

// Looks at no fence, so the caller must know that no copy can still write these buffers. It copes
// with a half-built pair and can be repeated, since each pointer is nulled.
void release_tensor_buffers(PlayerView* view) {
  if (view->tensor_mapped != nullptr) gpu_resource_unmap(view->tensor_readback);
  view->tensor_mapped = nullptr;
  gpu_release_and_null(view->tensor_readback);
  gpu_release_and_null(view->tensor_buffer);
  view->tensor_capacity = 0;
}

// Makes a GPU-side buffer for the shader to write and a mapped readback of the same size. 256 x
// 256 cells take 65,536 x 12 + 16 = 786,448 bytes. The old pair must already be released, since
// both pointers are overwritten.
bool make_tensor_buffers(PlayerView* view, uint64_t pixels) {
  const uint64_t bytes = pixels * kTensorPixelBytes + kTensorTailBytes;
  GpuResourceDesc desc = gpu_buffer_desc(bytes);
  desc.flags = kCaptureUnorderedAccessFlag;
  void* data = nullptr;
  if (gpu_create_committed_resource(view->core.device, kGpuHeapDefault, desc, kStateCommon, &view->tensor_buffer) !=
          kHrOk ||
      gpu_create_buffer(view->core.device, kGpuHeapReadback, bytes, kStateCopyDest, &view->tensor_readback) != kHrOk ||
      gpu_resource_map(view->tensor_readback, &data) != kHrOk) {
    release_tensor_buffers(view);
    return false;
  }
  view->tensor_mapped = static_cast<uint8_t*>(data);
  // Capacity is in cells, not bytes, because requests are compared with it as width x height.
  view->tensor_capacity = pixels;
  return true;
}

// The job view handed to the rectangle: the stabilised one while
// stabilisation is on (the still's own when the still is captured), else
// the picture centre.
void job_view_of(const PlayerView* view, bool from_still, float out[4]) {
  const bool on = view->stabilise_applied != 0;
  out[0] = on ? (from_still ? view->still_stabilised_x : view->stabilised_x) : 0.5f;
  out[1] = on ? (from_still ? view->still_stabilised_y : view->stabilised_y) : 0.5f;
  out[2] = on ? std::max(kStabilisedMinimumZoom, view->conversion.zoom) : view->conversion.zoom;
  out[3] = on ? 1.0f : 0.0f;
}

// The descriptor of a capture of `frame` over `rect` (crop pixels).
void fill_tensor_result(PlayerView* view, const video::DecodedFrame& frame, const double rect[4], bool from_still) {
  // The rectangle is relative to the visible crop while the result is in picture pixels, hence the
  // added offsets: with visible_top 8, a rectangle starting at 0 is reported as starting at 8.
  TensorCaptureResult* r = &view->tensor_result;
  tensor_capture_result_construct(r);
  r->left = rect[0] + frame.visible_left;
  r->top = rect[1] + frame.visible_top;
  r->right = rect[2] + frame.visible_left;
  r->bottom = rect[3] + frame.visible_top;
  r->pts = frame.pts;
  // The sign test comes before the cast, so a negative track id becomes 0 and not a huge unsigned
  // number.
  r->track_id = view->pick.mode != 0 && view->track_id > 0 ? uint32_t(view->track_id) : 0;
  r->data = uint64_t(reinterpret_cast<uintptr_t>(view->tensor_mapped));
  // The colour word packs the transfer code in bits 16 to 23 and the range flag in bit 8:
  // 0x00100100 gives transfer 16 and full_range 1.
  r->transfer = (frame.colour >> 16) & 0xFF;
  r->full_range = uint8_t((frame.colour >> 8) & 1);
  r->ten_bit = view->ten_bit_surfaces;
  r->from_still = from_still ? 1 : 0;
}

// Records the cell statistics of `rect` of `frame` (its planes bound with
// `parameters`) into the tensor buffer and its readback.
void record_cells(PlayerView* view, GpuCommandList* list, const video::DecodedFrame& frame,
                  const Parameters& parameters, const double rect[4]) {
  const float x0 = float(rect[0] + frame.visible_left), y0 = float(rect[1] + frame.visible_top);
  const float x1 = float(rect[2] + frame.visible_left), y1 = float(rect[3] + frame.visible_top);
  gpu_cmd_barrier(list, view->tensor_buffer, kStateCommon, kStateUnorderedAccess);
  gpu_conversion_record_cell_statistics(&view->core.conversion, list, parameters, x0, y0, x1, y1,
                                        view->tensor_request.width, view->tensor_request.height, view->tensor_buffer,
                                        view->tensor_readback, true);
  // Back to the common state it was created in, which the first barrier of the next capture names
  // as its starting state.
  gpu_cmd_barrier(list, view->tensor_buffer, kStateUnorderedAccess, kStateCommon);
}

// 1 -> 4 by compare-and-swap, with the buffers marked as being written
// first: a cancel that sees 4 also sees that mark. On a lost race the mark
// goes back. `previous` receives the mark it replaced.
bool begin_recording(PlayerView* view, uint64_t* previous) {
  *previous = view->tensor_buffers_fence.exchange(UINT64_MAX, std::memory_order_relaxed);
  uint32_t expected = kTensorRequested;
  if (view->tensor_capture_state.compare_exchange_strong(expected, kTensorRecording, std::memory_order_acq_rel,
                                                         std::memory_order_acquire)) {
    return true;
  }
  // Left at UINT64_MAX, the mark would make presenter_capture_to_memory refuse further requests
  // and presenter_tensor_submitted believe that something had been recorded.
  view->tensor_buffers_fence.store(*previous, std::memory_order_release);
  return false;
}

// 4 -> `next` by compare-and-swap: a cancel meanwhile has already made it 0,
// and then it stays 0.
void end_recording(PlayerView* view, uint32_t next) {
  uint32_t expected = kTensorRecording;
  view->tensor_capture_state.compare_exchange_strong(expected, next, std::memory_order_acq_rel,
                                                     std::memory_order_relaxed);
}

}  // namespace

void snapshot_capture_result_construct(SnapshotCaptureResult* r) {
  r->data = nullptr;
  r->row_pitch = 0;
  r->width = 0;
  r->height = 0;
  r->pts = kPresenterTimeNone;
  for (uint32_t& v : r->region) v = 0;
  r->zoom = 1.0f;
  r->centre_x = 0.5f;
  r->centre_y = 0.5f;
  r->level = 0.0f;
  r->quarter_turns = 0;
  r->mirrored = 0;
  r->auto_level = 0;
  r->comparison = 0;
}

void tensor_capture_result_construct(TensorCaptureResult* r) {
  std::memset(r, 0, sizeof(*r));
  r->pts = kPresenterTimeNone;
  r->peak_nits = kDefaultPeakNits;
}

// ---- snapshot capture -------------------------------------------------------

bool presenter_capture_prepare(PlayerView* view, uint32_t width, uint32_t height) {
  // Both sides must fit, not just the area: a 1920 x 1080 readback serves 1280 x 720 but not 1080
  // x 1920.
  if (view->snapshot_mapped != nullptr && view->snapshot_width >= width && view->snapshot_height >= height) return true;
  presenter_capture_release(view);
  if (view->core.device == nullptr || width == 0 || height == 0) return false;
  GpuPlacedFootprint footprint{};
  uint64_t total = 0;
  // Buffer rows are padded to D3D12's 256-byte pitch, so the size is asked for and not computed as
  // width x height x 4: a row of 1000 pixels holds 4000 bytes but occupies 4096.
  gpu_copyable_footprints(gpu_texture2d_desc(width, height, kFormatR8G8B8A8Unorm), 0, 1, 0, &footprint, nullptr,
                          nullptr, &total);
  if (total == kGpuSizeInvalid) return false;
  void* data = nullptr;
  if (gpu_create_buffer(view->core.device, kGpuHeapReadback, total, kStateCopyDest, &view->snapshot_readback) != kHrOk ||
      gpu_resource_map(view->snapshot_readback, &data) != kHrOk) {
    // Mapping is the last step, so on failure there is never a mapping to undo, only a buffer that
    // may or may not exist.
    gpu_release_and_null(view->snapshot_readback);
    return false;
  }
  view->snapshot_mapped = static_cast<uint8_t*>(data);
  view->snapshot_width = width;
  view->snapshot_height = height;
  view->snapshot_bytes = total;
  // A high-water mark: presenter_capture_release clears the other sizes but leaves this one.
  view->snapshot_largest = std::max(view->snapshot_largest, total);
  view->snapshot_footprint = footprint;
  return true;
}

void presenter_capture_release(PlayerView* view) {
  if (view->snapshot_mapped != nullptr) gpu_resource_unmap(view->snapshot_readback);
  view->snapshot_mapped = nullptr;
  gpu_release_and_null(view->snapshot_readback);
  view->snapshot_width = 0;
  view->snapshot_height = 0;
  view->snapshot_bytes = 0;
  view->snapshot_footprint = GpuPlacedFootprint{};
}

bool presenter_capture_request(PlayerView* view) {
  if (view->snapshot_mapped == nullptr || view->host_child != 0 || view->picture_shown == 0 ||
      (view->offscreen != 0 && view->output_format != 0)) {
    return false;
  }
  uint8_t expected = kSnapshotIdle;
  if (!view->snapshot_capture_state.compare_exchange_strong(expected, kSnapshotRequested, std::memory_order_acq_rel,
                                                            std::memory_order_relaxed)) {
    return false;
  }
  // The copy is recorded as part of a present, so one is asked for even if the picture on screen
  // has not changed.
  view->redraw_requested = 1;
  return true;
}

bool presenter_snapshot_copy(PlayerView* view, GpuCommandList* list, GpuResource* buffer, uint32_t slot) {
  if (view->snapshot_capture_state.load(std::memory_order_acquire) != kSnapshotRequested) return false;
  // Left, top, width and height, unlike the regions, which hold right and bottom edges.
  const uint32_t* d = view->displayed_rect;
  if (view->snapshot_mapped == nullptr || d[2] == 0 || d[3] == 0 || d[2] > view->snapshot_width ||
      d[3] > view->snapshot_height) {
    // Never truncated: a capture that does not fit is dropped.
    view->snapshot_capture_state.store(kSnapshotIdle, std::memory_order_release);
    return false;
  }
  // Only the extent shrinks; offset and row pitch stay those of the prepared size. With a readback
  // made for 1920 pixels the pitch is 7680, and a 1280-pixel rectangle fills 5120 bytes of each
  // row, so readers must step by row_pitch.
  GpuPlacedFootprint footprint = view->snapshot_footprint;
  footprint.width = d[2];
  footprint.height = d[3];
  const GpuBox box{d[0], d[1], 0, d[0] + d[2], d[1] + d[3], 1};
  gpu_cmd_barrier(list, buffer, kStateRenderTarget, kStateCopySource);
  gpu_cmd_copy_texture_to_buffer(list, view->snapshot_readback, footprint, buffer, 0, &box);
  gpu_cmd_barrier(list, buffer, kStateCopySource, kStateRenderTarget);
  SnapshotCaptureResult* r = &view->snapshot_result;
  snapshot_capture_result_construct(r);
  r->data = view->snapshot_mapped + footprint.offset;
  r->row_pitch = footprint.row_pitch;
  r->width = d[2];
  r->height = d[3];
  // A slot at or past kPresentSlots means the last shown picture is presented again; it must not
  // index the slots, so time and region come from the saved copies.
  const bool real = slot < kPresentSlots;
  r->pts = real ? view->slots[slot].frame.pts : view->last_shown_pts;
  const uint32_t* region = real ? view->slots[slot].present_region : view->last_shown_region;
  for (uint32_t i = 0; i < 4; ++i) r->region[i] = region[i];
  const ConversionView& cv = view->conversion;
  r->zoom = cv.zoom;
  r->centre_x = cv.centre_x;
  r->centre_y = cv.centre_y;
  r->level = cv.orientation.level;
  r->quarter_turns = cv.orientation.quarter_turns;
  // A negative determinant of the 2 x 2 orientation means a reflection. The flip (-1, 0, 0, 1)
  // gives -1, so mirrored is 1; the quarter turn (0, 1, -1, 0) gives 0 + 1 = 1, so it is 0.
  r->mirrored = uint8_t(int32_t(cv.orientation.base.a) * cv.orientation.base.d -
                            int32_t(cv.orientation.base.b) * cv.orientation.base.c < 0
                        ? 1
                        : 0);
  r->auto_level = cv.auto_level;
  // The pinned comparison takes precedence: 2 is reported even when the live picture was also
  // upscaled.
  r->comparison = view->comparison_mode == 2 && view->pinned_valid != 0 ? 2 : (view->upscale_count != 0 ? 1 : 0);
  view->snapshot_fence = view->core.fence_value + 1;  // the value this present's submission signals
  view->snapshot_capture_state.store(kSnapshotPending, std::memory_order_release);
  return true;
}

bool presenter_capture_result(PlayerView* view, SnapshotCaptureResult* result) {
  uint8_t state = view->snapshot_capture_state.load(std::memory_order_acquire);
  if (state == kSnapshotPending) {
    const uint64_t completed = fence_completed_of(view);
    // A lost device leaves the state pending and reports nothing, because the copy may never have
    // been written.
    if (completed == UINT64_MAX || completed < view->snapshot_fence) return false;
    view->snapshot_capture_state.store(kSnapshotDone, std::memory_order_release);
    state = kSnapshotDone;
  }
  // The state stays at done after a successful read, so the descriptor can be fetched again until
  // presenter_capture_done.
  if (state != kSnapshotDone) return false;
  *result = view->snapshot_result;
  return true;
}

void presenter_capture_done(PlayerView* view) {
  // From here presenter_capture_prepare may replace the readback, so the data pointer handed out
  // earlier must no longer be used.
  view->snapshot_capture_state.store(kSnapshotIdle, std::memory_order_release);
}

// ---- tensor capture ---------------------------------------------------------

bool presenter_capture_to_memory(PlayerView* view, const TensorCaptureRequest& request) {
  // 64 bits: 65,536 x 65,537 wraps to 65,536 in 32.
  const uint64_t pixels = uint64_t(request.width) * uint64_t(request.height);
  // Mode 3 fractions are not checked here. Bad ones surface when the capture is recorded, as the
  // failed state and a -1 from the waiter.
  if (view->core.device == nullptr || pixels == 0 || pixels > kTensorMaxPixels || request.mode >= 4) return false;
  uint32_t expected = kTensorIdle;
  // State 3 keeps others out while the buffers change: another requester needs 0 and the
  // presentation thread records only from 1.
  if (!view->tensor_capture_state.compare_exchange_strong(expected, kTensorPreparing, std::memory_order_acq_rel,
                                                          std::memory_order_relaxed)) {
    return false;
  }
  // A cancelled capture the presentation thread is still recording reads
  // the request: nothing changes before it is done (and says so with its
  // fence, release).
  const uint64_t busy = view->tensor_buffers_fence.load(std::memory_order_acquire);
  if (busy == UINT64_MAX) {
    view->tensor_capture_state.store(kTensorIdle, std::memory_order_release);
    return false;
  }
  if (view->tensor_mapped == nullptr || view->tensor_capacity < pixels) {
    // A cancelled capture's copy may still write the old buffers: they are
    // not freed before the presentation fence passes it.
    const uint64_t completed = fence_completed_of(view);
    // A mark of 0 means no copy was ever recorded into the present buffers, so there is nothing to
    // wait for.
    if (busy != 0 && (completed == UINT64_MAX || completed < busy)) {
      view->tensor_capture_state.store(kTensorIdle, std::memory_order_release);
      return false;
    }
    release_tensor_buffers(view);
    if (!make_tensor_buffers(view, pixels)) {
      view->tensor_capture_state.store(kTensorIdle, std::memory_order_release);
      return false;
    }
    // No copy refers to the new buffers yet, so the old fence value no longer applies.
    view->tensor_buffers_fence.store(0, std::memory_order_relaxed);
  }
  view->tensor_request = request;
  view->tensor_result_valid = 0;
  view->tensor_requests.fetch_add(1, std::memory_order_relaxed);
  view->tensor_capture_state.store(kTensorRequested, std::memory_order_release);
  // Signalled after the state is stored; the other way round, the woken thread could still see 3
  // and miss the request.
  event_signal(&view->wake_event);
  return true;
}

int32_t presenter_capture_wait_result(PlayerView* view, TensorCaptureResult* result, uint32_t timeout_ms) {
  // The counter is 64 bits wide because a 32-bit one could never exceed a timeout of 0xFFFFFFFF
  // and the loop would not end. A timeout of 0 still polls once, without sleeping.
  for (uint64_t attempt = 0; attempt <= uint64_t(timeout_ms); ++attempt) {
    const uint32_t state = view->tensor_capture_state.load(std::memory_order_acquire);
    if (state == kTensorPending) {
      const uint64_t completed = fence_completed_of(view);
      if (completed == UINT64_MAX) return -1;
      if (completed >= view->tensor_fence) {
        *result = view->tensor_result;
        // 16 and 18 are the standard transfer codes of PQ and HLG; for others the peak keeps its
        // default of 1000 nits.
        if (result->transfer == 16 || result->transfer == 18) {
          // The peak follows this request's cells, not the buffer's capacity: for 64 x 64 cells it
          // lies at byte 4096 x 12 = 49,152, even in a larger buffer.
          const uint64_t pixels = uint64_t(view->tensor_request.width) * view->tensor_request.height;
          float code = 0.0f;
          std::memcpy(&code, view->tensor_mapped + pixels * kTensorPixelBytes, 4);
          result->peak_nits = float(perception::pq_to_nits(double(code)));
        }
        view->tensor_result_valid = 1;
        // The state stays pending so that the mapped data remains valid for the caller;
        // presenter_capture_cancel is also what ends a successful capture and allows the next one.
        return 1;
      }
    } else if (state != kTensorRequested && state != kTensorRecording) {
      return -1;
    }
    if (attempt < uint64_t(timeout_ms)) thread_sleep_ms(1);
  }
  // A time-out withdraws nothing: the capture goes on and can be waited for again or cancelled.
  return 0;
}

void presenter_capture_cancel(PlayerView* view) {
  uint32_t expected = kTensorRequested;
  if (view->tensor_capture_state.compare_exchange_strong(expected, kTensorIdle, std::memory_order_acq_rel,
                                                         std::memory_order_acquire)) {
    view->tensor_result_valid = 0;
    return;
  }
  for (uint32_t i = 0; i < kCancelWaitMs; ++i) {
    const uint32_t state = view->tensor_capture_state.load(std::memory_order_acquire);
    if (state == kTensorPending) {
      const uint64_t completed = fence_completed_of(view);
      // On a removed device the fence will not advance in any useful way, so waiting longer is
      // pointless.
      if (completed == UINT64_MAX || completed >= view->tensor_fence) break;
    } else if (state != kTensorRecording) {
      break;
    }
    thread_sleep_ms(1);
  }
  // A copy still in flight keeps its buffers through `tensor_buffers_fence`;
  // the recording's own 4 -> 2 then finds 0 and leaves it.
  view->tensor_capture_state.store(kTensorIdle, std::memory_order_release);
  view->tensor_result_valid = 0;
}

// The rectangle is relative to the crop's top left corner; callers add visible_left and
// visible_top themselves. Modes 1 to 3 return early and ignore the request's aspect, which only
// mode 0 fits.
bool presenter_capture_rect(const PlayerView* view, const video::DecodedFrame& frame, const float* job_view,
                            double rect[4]) {
  const double w = double(frame.visible_right) - double(frame.visible_left);
  const double h = double(frame.visible_bottom) - double(frame.visible_top);
  if (!(w > 0.0) || !(h > 0.0)) return false;
  const TensorCaptureRequest& q = view->tensor_request;
  const bool has_job = job_view != nullptr && job_view[3] != 0.0f;
  if (q.mode == 2) {
    rect[0] = 0.0, rect[1] = 0.0, rect[2] = w, rect[3] = h;
    return true;
  }
  if (q.mode == 3) {
    // Written as a negated conjunction so that a NaN fraction, for which every comparison is
    // false, is refused too.
    if (!(q.left >= 0.0f && q.left < q.right && q.right <= 1.0f && q.top >= 0.0f && q.top < q.bottom &&
          q.bottom <= 1.0f)) {
      return false;
    }
    rect[0] = q.left * w, rect[1] = q.top * h, rect[2] = q.right * w, rect[3] = q.bottom * h;
    return true;
  }
  if (q.mode == 1) {
    const PixelRect& r = view->conversion.last_region;
    double l = std::clamp(double(r.left) - frame.visible_left, 0.0, w);
    double t = std::clamp(double(r.top) - frame.visible_top, 0.0, h);
    double rr = std::clamp(double(r.right) - frame.visible_left, 0.0, w);
    double b = std::clamp(double(r.bottom) - frame.visible_top, 0.0, h);
    // A shown region that is empty or lies outside the crop falls back to the whole crop.
    if (!(rr > l) || !(b > t)) l = 0.0, t = 0.0, rr = w, b = h;
    if (has_job) {
      // Moves the region to the stabilised centre without resizing it, stopping at the crop's
      // edges. With w 1920, a region of 480 to 1440 and a centre of 0.9, the wanted shift is 1728
      // - 960 = 768; it is held to 480, giving 960 to 1920.
      const double dx = std::clamp(job_view[0] * w - (l + rr) / 2, -l, w - rr);
      const double dy = std::clamp(job_view[1] * h - (t + b) / 2, -t, h - b);
      l += dx, rr += dx, t += dy, b += dy;
    }
    rect[0] = l, rect[1] = t, rect[2] = rr, rect[3] = b;
    return true;
  }
  // Mode 0: a window of the request's aspect about the view's centre.
  double z = view->conversion.zoom;
  z = view->stabilise_applied != 0 ? std::max(double(kStabilisedMinimumZoom), z) : std::max(z, 1.0);
  double cx = (has_job ? job_view[0] : view->conversion.centre_x) * w;
  double cy = (has_job ? job_view[1] : view->conversion.centre_y) * h;
  // The window spans half of the view on each axis: a 1920 x 1080 crop at zoom 2 gives 480 x 270.
  double sw = w * 0.5 / z, sh = h * 0.5 / z;
  // Here the picked point replaces the view's centre; if the followed track is among the published
  // objects, its box then replaces both centre and size. Otherwise the point and the zoom-based
  // size stand.
  if (view->pick.mode == 1) {
    cx = view->pick.point_x * w, cy = view->pick.point_y * h;
    const perception::FlowResult& flow = view->flow_results[view->controls.flow_current & 1];
    for (uint32_t i = 0; i < flow.object_count && i < perception::kMaxPublishedObjects; ++i) {
      const perception::ObjectSummary& o = flow.objects[i];
      if (view->track_id <= 0 || o.track_id != uint32_t(view->track_id)) continue;
      cx = o.centre_x * w, cy = o.centre_y * h;
      // A fifth larger than the object, to leave a margin: a width of 0.1 in a 1920 crop gives
      // 230.4 pixels.
      sw = o.width * w * 1.2, sh = o.height * h * 1.2;
      break;
    }
  }
  const double aspect = double(q.width) / double(q.height);
  // Reaches the aspect by growing the short side, so nothing already inside is cut: 480 x 270 for
  // a square request becomes 480 x 480.
  if (sw / sh < aspect) {
    sw = sh * aspect;
  } else {
    sh = sw / aspect;
  }
  // One factor for both sides keeps the aspect: 1200 x 1200 in a 1920 x 1080 crop is scaled by 0.9
  // to 1080 x 1080. It must precede the clamps below, whose bounds would cross for a window larger
  // than the crop.
  const double fit = std::min({1.0, w / sw, h / sh});
  sw *= fit, sh *= fit;
  cx = std::clamp(cx, sw / 2, w - sw / 2);
  cy = std::clamp(cy, sh / 2, h - sh / 2);
  rect[0] = cx - sw / 2, rect[1] = cy - sh / 2, rect[2] = cx + sw / 2, rect[3] = cy + sh / 2;
  return sw > 0.0 && sh > 0.0;
}

bool presenter_tensor_record(PlayerView* view, GpuCommandList* list, const video::DecodedFrame& frame,
                             const Parameters& parameters) {
  // Checked before begin_recording so that conversions without a request never touch the buffer
  // mark.
  if (view->tensor_capture_state.load(std::memory_order_acquire) != kTensorRequested) return false;
  uint64_t previous = 0;
  if (!begin_recording(view, &previous)) return false;
  float job[4];
  job_view_of(view, false, job);
  double rect[4];
  if (view->tensor_buffer == nullptr || !presenter_capture_rect(view, frame, job, rect)) {
    // Nothing was recorded, so the buffers are again only as busy as the earlier copy left them.
    view->tensor_buffers_fence.store(previous, std::memory_order_release);
    end_recording(view, kTensorFailed);
    return false;
  }
  record_cells(view, list, frame, parameters, rect);
  fill_tensor_result(view, frame, rect, false);
  // Still 4 with the buffers marked as being written: the capture is
  // pending only once the list that computes it has been submitted.
  return true;
}

void presenter_tensor_submitted(PlayerView* view, uint64_t fence_value) {
  // Tests the buffer mark and not the state: a cancel may already have set the state to 0, yet the
  // submitted list still writes the buffers and the mark needs its real fence value.
  if (view->tensor_buffers_fence.load(std::memory_order_relaxed) != UINT64_MAX) return;
  view->tensor_fence = fence_value;
  view->tensor_buffers_fence.store(fence_value, std::memory_order_release);
  end_recording(view, kTensorPending);
}

void presenter_tensor_abandon(PlayerView* view, uint64_t fence_value) {
  if (view->tensor_buffers_fence.load(std::memory_order_relaxed) != UINT64_MAX) return;
  // The list may have reached the queue before the call that failed: the
  // buffers are kept until a later signal of that value has passed it.
  view->tensor_buffers_fence.store(fence_value, std::memory_order_release);
  end_recording(view, kTensorFailed);
}

// Works across several pacing passes: one asks for a still, later ones return 0 until it is ready,
// and then one records and submits. Success also returns 0; the outcome is seen through the
// capture state.
int32_t presenter_capture_paused(PlayerView* view) {
  if (view->tensor_capture_state.load(std::memory_order_acquire) != kTensorRequested || view->tensor_mapped == nullptr ||
      view->picture_shown == 0) {
    return 0;
  }
  RendererCore* c = &view->core;
  // The still must belong to the current generation and carry the time of the picture on screen,
  // or the capture would show a different one.
  const bool matching = view->still != nullptr && view->still_valid != 0 &&
                        view->still_generation == view->generation &&
                        view->still_frame.pts == view->last_shown_pts;
  if (!matching) {
    // 4. Ask for the still; the capture follows once it is made.
    if (view->seek_pending == 0 && view->still_requested == 0 && view->still_in_flight == 0) {
      view->still_request_time = clock_now_100ns();
      view->still_requested = 1;
    }
    return 0;
  }
  // 1. The still must be complete and no seek under way.
  const uint64_t completed = fence_completed_of(view);
  if (completed == UINT64_MAX) {
    view->last_hresult = int32_t(kHrDeviceRemoved);
    return 3;
  }
  // Beyond waiting for the still's pixels, this makes the allocator reset below legal: D3D12
  // forbids it while the GPU may still run commands from that allocator.
  if (view->seek_pending != 0 || completed < view->still_fence) return 0;
  uint64_t previous = 0;
  if (!begin_recording(view, &previous)) return 0;
  // 2. The rectangle.
  float job[4];
  job_view_of(view, true, job);
  double rect[4];
  const video::DecodedFrame& frame = view->still_frame;
  if (!presenter_capture_rect(view, frame, job, rect)) {
    view->tensor_buffers_fence.store(previous, std::memory_order_release);
    end_recording(view, kTensorFailed);
    return 0;
  }
  // 3. On the still's own list: the capture pass over its planes.
  auto failed = [&](uint32_t hr) {
    view->last_hresult = int32_t(hr);
    // The larger value is kept so that a failure never shortens the protection an earlier copy
    // still needs. The fence value has not advanced here, so adding 1 names the next signal.
    presenter_tensor_abandon(view, std::max(previous, c->fence_value + 1));
    return 3;
  };
  GpuCommandList* list = view->still_list;
  uint32_t hr = gpu_command_allocator_reset(view->still_allocator);
  if (hr == kHrOk) hr = gpu_command_list_reset(list, view->still_allocator);
  if (hr != kHrOk) return failed(hr);
  ConversionSetup setup;
  presenter_held_setup(view, &setup);
  const uint32_t n = view->decoder_surface_count;
  gpu_cmd_barrier(list, view->still, kStateCommon, kStateNonPixelShaderResource);
  gpu_cmd_set_descriptor_heaps(list, view->descriptor_heap);
  const GpuTable planes{view->descriptor_heap, heap_still_luma(n)};
  const GpuTable output{view->descriptor_heap, heap_last_shown_uav(n)};
  gpu_conversion_bind(&c->conversion, list, planes, output, setup.parameters, nullptr);
  record_cells(view, list, frame, setup.parameters, rect);
  gpu_cmd_barrier(list, view->still, kStateNonPixelShaderResource, kStateCommon);
  hr = gpu_command_list_close(list);
  if (hr == kHrOk) hr = gpu_queue_execute(c->queue, list);
  const uint64_t value = c->fence_value + 1;
  if (hr == kHrOk) hr = gpu_queue_signal(c->queue, c->fence, value);
  if (hr != kHrOk) return failed(hr);
  // Advanced only after the signal succeeded, so a failed attempt does not use up a value.
  c->fence_value = value;
  // The still's list and allocator are now in use by this submission, so the next pass through
  // here must wait for it as well.
  view->still_fence = value;
  fill_tensor_result(view, frame, rect, true);
  view->tensor_fence = value;
  view->tensor_buffers_fence.store(value, std::memory_order_release);
  end_recording(view, kTensorPending);
  return 0;
}

bool presenter_capture_busy(const PlayerView* view) {
  // Finished and failed captures count as busy too, until presenter_capture_done or
  // presenter_capture_cancel returns their state to 0.
  return view->snapshot_capture_state.load(std::memory_order_acquire) != kSnapshotIdle ||
         view->tensor_capture_state.load(std::memory_order_acquire) != kTensorIdle;
}

bool presenter_capture_taken(const PlayerView* view) {
  return view->tensor_requests.load(std::memory_order_relaxed) != 0;
}

void presenter_capture_release_all(PlayerView* view) {
  // A requester preparing buffers (3) owns them until it moves on: wait for
  // it, then hold 3 here, so that no request makes or takes buffers while
  // they go.
  uint32_t state = kTensorPreparing;
  bool held = false;
  for (uint32_t i = 0; i < kCancelWaitMs && !held; ++i) {
    state = view->tensor_capture_state.load(std::memory_order_acquire);
    if (state == kTensorPreparing) {
      thread_sleep_ms(1);
      continue;
    }
    // On success `state` keeps the value that was replaced, which the end of the function uses to
    // tell an interrupted capture from an idle or failed one.
    held = view->tensor_capture_state.compare_exchange_strong(state, kTensorPreparing, std::memory_order_acq_rel,
                                                              std::memory_order_acquire);
  }
  presenter_capture_release(view);
  view->snapshot_capture_state.store(kSnapshotIdle, std::memory_order_release);
  // A requester that never let go keeps the buffers it may be writing.
  if (!held) return;
  release_tensor_buffers(view);
  view->tensor_buffers_fence.store(0, std::memory_order_relaxed);
  view->tensor_result_valid = 0;
  // A capture the released device can no longer finish fails; its waiter
  // answers -1 and its cancel returns it to 0.
  const bool settled = state == kTensorIdle || state == kTensorFailed;
  view->tensor_capture_state.store(settled ? state : kTensorFailed, std::memory_order_release);
}

}  // namespace media::render
