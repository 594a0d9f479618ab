/*
 * Exports the presented picture as a tensor: checks the request, asks the presenter for a capture,
 * waits on the calling thread and converts the averaged cells into the caller's buffer. Once a
 * capture has been accepted, success, timeout and failure all run down to the one cancel, so no
 * return may be added in between.
 */
#include "engine/player/player_tensor.h"

#include "engine/perception/tensor_export.h"
#include "engine/platform/thread/thread.h"
#include "engine/player/player_session.h"

namespace media::player {

int32_t player_export_foveated_tensor(PlayerSession* s, const perception::TensorRequest& request, uint32_t mode,
                                      const float* region, void* output, uint64_t capacity,
                                      TensorExportResult* result, uint32_t wait_ms) {
  // An unknown mode falls back to the view's window.
  if (mode > 3) mode = 0;
  const uint64_t need = perception::tensor_byte_size(&request);
  // These refusals come before the presenter is asked for anything, so they need no cancel.
  if (need == 0 || output == nullptr || capacity < need || (mode == 3 && region == nullptr)) return -1;
  // The capture is recorded by the presentation thread: waiting for it there
  // would only ever time out.
  const uint64_t presenter = s->snapshot_jobs.presentation_thread_id.load(std::memory_order_relaxed);
  // An id of 0 means no presentation thread is recorded, and the check is passed.
  if (presenter != 0 && presenter == platform::thread_current_id()) return -1;
  render::TensorCaptureRequest capture{request.width, request.height, mode, 0.0f, 0.0f, 1.0f, 1.0f};
  if (mode == 3) {
    capture.left = region[0];
    capture.top = region[1];
    capture.right = region[2];
    capture.bottom = region[3];
  }
  render::PlayerView* view = &s->view;
  if (!render::presenter_capture_to_memory(view, capture)) return -1;
  render::TensorCaptureResult captured;
  render::tensor_capture_result_construct(&captured);
  int32_t r = render::presenter_capture_wait_result(view, &captured, wait_ms);
  if (r == 1) {
    // Three f32 a cell (Y, U, V in 8-bit code units), read before the
    // cancel hands the buffer back to the presenter.
    const auto* cells = reinterpret_cast<const float*>(uintptr_t(captured.data));
    const perception::TensorColour colour{captured.transfer, captured.full_range, captured.ten_bit,
                                          captured.peak_nits};
    // A failed conversion only changes `r`; returning here would skip the cancel.
    if (cells == nullptr || !perception::tensor_fill_from_cells(cells, &request, output, capacity, &colour)) r = -1;
  }
  render::presenter_capture_cancel(view);
  // `captured` is a local record, so its plain figures can still be read after the cancel; the
  // cell buffer cannot.
  if (r == 1 && result != nullptr) {
    result->region[0] = float(captured.left);
    result->region[1] = float(captured.top);
    result->region[2] = float(captured.right);
    result->region[3] = float(captured.bottom);
    result->pts = captured.pts;
    result->track_id = captured.track_id;
    result->from_still = captured.from_still;
  }
  return r;
}

}  // namespace media::player
