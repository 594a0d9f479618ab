// The presenter's two captures into memory.
//
// The snapshot capture copies the presented picture as it is displayed
// (zoom, crop and comparison, before subtitles and overlays) into a mapped
// readback buffer; the snapshot service turns it into a file. The tensor
// capture records per-cell Y, Cb, Cr means of a region of the current
// picture, chosen by a capture mode, into a readback buffer that the tensor
// export waits for; while paused it is served from the still.
//
// Threads. The snapshot capture: presenter_capture_prepare and
// presenter_capture_release run on the snapshot thread while the snapshot
// state is 0 (idle); the request, the copy and the result run on the
// presentation thread. The state word is atomic: the request's 0 -> 1 is a
// compare-and-swap, the descriptor is written before 2 (release) and read
// after 3 (acquire).
// The tensor capture: presenter_capture_to_memory, presenter_capture_wait_result
// and presenter_capture_cancel run on the tensor export's thread (any thread
// of the caller); the presentation thread records the capture. They meet
// only through `tensor_capture_state` (moves 1 -> 4, 4 -> 2 and 4 -> 5 on
// the presentation thread are compare-and-swaps, so a cancel in between
// always wins), `tensor_fence`, `tensor_buffers_fence` and the wake event.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/platform/gpu/gpu_commands.h"

namespace media::video {
struct DecodedFrame;
}

namespace media::render {

struct PlayerView;
struct Parameters;

// Snapshot capture states.
enum SnapshotCaptureState : uint8_t {
  kSnapshotIdle = 0,
  kSnapshotRequested = 1,
  kSnapshotPending = 2,  // the copy is recorded; `snapshot_fence` not yet passed
  kSnapshotDone = 3,
};

// Tensor capture states.
enum TensorCaptureState : uint32_t {
  kTensorIdle = 0,
  kTensorRequested = 1,
  kTensorPending = 2,    // recorded; `tensor_fence` not yet passed
  kTensorPreparing = 3,  // the requesting thread makes the buffers
  kTensorRecording = 4,  // the presentation thread records it
  kTensorFailed = 5,
};

// The most pixels a tensor capture takes (1024 x 1024).
inline constexpr uint64_t kTensorMaxPixels = 1048576;
// The tensor buffer: three f32 a pixel, then 16 bytes whose first f32 is the
// picture's peak as a PQ code value.
inline constexpr uint64_t kTensorPixelBytes = 12;
inline constexpr uint64_t kTensorTailBytes = 16;

// Given by the caller.
struct TensorCaptureRequest {
  uint32_t width, height;  // cells
  uint32_t mode;           // 0 view window, 1 shown region, 2 whole picture, 3 the fractions below
  float left, top, right, bottom;  // fractions of the picture, mode 3
};
static_assert(sizeof(TensorCaptureRequest) == 28);
static_assert(offsetof(TensorCaptureRequest, mode) == 8 && offsetof(TensorCaptureRequest, left) == 12);
static_assert(offsetof(TensorCaptureRequest, bottom) == 24);

// Handed back by presenter_capture_wait_result.
struct TensorCaptureResult {
  double left, top, right, bottom;  // the captured rectangle in picture pixels
  int64_t pts;
  uint32_t track_id;  // the followed track in a pick or follow mode, else 0
  uint8_t spare0[4];
  uint64_t data;      // address of the mapped readback: the engine's until the cancel
  uint32_t transfer;
  uint8_t full_range;
  uint8_t ten_bit;
  uint8_t spare1[2];
  float peak_nits;    // 1000.0 unless the picture is PQ or HLG
  uint8_t from_still;
  uint8_t spare2[3];
};
static_assert(sizeof(TensorCaptureResult) == 72);
static_assert(offsetof(TensorCaptureResult, pts) == 32 && offsetof(TensorCaptureResult, track_id) == 40);
static_assert(offsetof(TensorCaptureResult, data) == 48 && offsetof(TensorCaptureResult, transfer) == 56);
static_assert(offsetof(TensorCaptureResult, full_range) == 60 && offsetof(TensorCaptureResult, peak_nits) == 64);
static_assert(offsetof(TensorCaptureResult, from_still) == 68);

// What the snapshot copy holds: RGBA8 rows of the displayed rectangle.
struct SnapshotCaptureResult {
  const uint8_t* data;  // the first pixel in the mapping: the readback's until the state goes back to 0
  uint32_t row_pitch;
  uint32_t width, height;  // the displayed rectangle's size
  int64_t pts;             // the presented picture's time
  uint32_t region[4];      // the view region: left, top, right, bottom of the picture
  float zoom, centre_x, centre_y;
  float level;             // the view's roll, degrees
  uint32_t quarter_turns;
  uint8_t mirrored;
  uint8_t auto_level;
  uint8_t comparison;      // 2 the pinned picture beside the live one, else whether it was upscaled
};

void snapshot_capture_result_construct(SnapshotCaptureResult* r);
void tensor_capture_result_construct(TensorCaptureResult* r);

// ---- snapshot capture -------------------------------------------------------

// Makes sure a mapped readback for a width x height RGBA8 picture exists
// (kept when the mapped one is at least that large). False when any step
// fails, and then none is kept. Snapshot thread, while the state is 0.
bool presenter_capture_prepare(PlayerView* view, uint32_t width, uint32_t height);
// Unmaps and releases the snapshot readback; its sizes become 0. Harmless twice.
void presenter_capture_release(PlayerView* view);
// True, state 1 and a redraw requested only when the state is 0, the
// readback is mapped, the window is not a host child, a picture has been
// shown and the output is not offscreen in a format other than RGBA8.
// Presentation thread.
bool presenter_capture_request(PlayerView* view);
// Present step for `slot` (16: the last shown picture again): when
// requested, copies the displayed rectangle of `buffer`
// (in the render-target state) into the readback and fills the descriptor
// (state 2, fence = the value this submission signals); a rectangle larger
// than the readback sends the state back to 0. True when a copy was recorded.
bool presenter_snapshot_copy(PlayerView* view, platform::GpuCommandList* list, platform::GpuResource* buffer,
                             uint32_t slot);
// State 2 with the fence passed becomes 3; in state 3 the descriptor is
// copied out and true returned; otherwise false. Presentation thread.
bool presenter_capture_result(PlayerView* view, SnapshotCaptureResult* result);
// The caller has used the pixels: the state goes back to 0.
void presenter_capture_done(PlayerView* view);

// ---- tensor capture ---------------------------------------------------------

// False without a device, for a zero size, more than 1,048,576 cells (the
// product taken in 64 bits), a mode of 4 or more, when a capture is in
// progress (the state is not 0), while a cancelled capture is still being
// recorded, or when new buffers are needed while a cancelled capture's copy
// may still write the old ones. Otherwise stores
// the request, state 1, sets the wake event; true. Any thread.
bool presenter_capture_to_memory(PlayerView* view, const TensorCaptureRequest& request);
// Polls every millisecond, at most timeout_ms + 1 times: 1 done (`result`
// copied out, peak in nits for PQ and HLG), 0 time-out, -1 failed or no
// capture. Any thread.
int32_t presenter_capture_wait_result(PlayerView* view, TensorCaptureResult* result, uint32_t timeout_ms);
// Withdraws a requested capture at once; otherwise waits (at most 1 s) for
// a copy in flight, then the state becomes 0. Buffers a copy may still
// write after that wait are kept until the presentation fence passes it.
// Any thread.
void presenter_capture_cancel(PlayerView* view);
// The region of `frame` to capture, in pixels of its crop, by the
// request's mode; `job_view` is the stabilised view (centre x, y, zoom,
// flag) or null. False when the crop or the mode 3 fractions are not valid.
bool presenter_capture_rect(const PlayerView* view, const video::DecodedFrame& frame, const float* job_view,
                            double rect[4]);
// Conversion step: records the tensor capture of the picture being
// converted (its planes bound with `parameters`); false when none was requested
// or the rectangle could not be made (state 5). A recorded capture stays in
// state 4 until the conversion says how its submission went, below.
bool presenter_tensor_record(PlayerView* view, platform::GpuCommandList* list, const video::DecodedFrame& frame,
                             const Parameters& parameters);
// The list holding the recorded capture was submitted and signals
// `fence_value`: state 2. Nothing recorded: no effect.
void presenter_tensor_submitted(PlayerView* view, uint64_t fence_value);
// The conversion holding the recorded capture failed before its signal of
// `fence_value`: state 5 (the waiter answers -1). Nothing recorded: no effect.
void presenter_tensor_abandon(PlayerView* view, uint64_t fence_value);
// The paused-picture capture run by the pacing pass: 0 (also: try next
// pass), 3 a GPU call failed.
int32_t presenter_capture_paused(PlayerView* view);
// True while a snapshot or tensor capture is in progress.
bool presenter_capture_busy(const PlayerView* view);
// True once a tensor capture has been accepted: a pause then keeps the still for it.
bool presenter_capture_taken(const PlayerView* view);
// Device release: both captures' buffers go, after the GPU is idle; a
// requester preparing buffers is waited for (at most about 1 s).
void presenter_capture_release_all(PlayerView* view);

}  // namespace media::render
