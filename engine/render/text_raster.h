// Text raster renderers: the palette's and the status toast's. Laying text
// out can take milliseconds for complex scripts, so each overlay owns a
// renderer with a raster thread: the presentation thread sends one job at a
// time (the text in UTF-16 in the renderer's text buffer, and the box)
// through a two-slot request ring; the thread answers with the coverage in
// the renderer's coverage store and a result through a two-slot result ring.
// The presentation thread then uploads the newest coverage into one of three
// slots of an upload buffer that its overlay program reads.
//
// This file holds the records both threads share, the raster thread itself
// (start, stop, its loop), the presentation thread's side of the exchange
// (taking results and sending jobs, keyed by (revision, width, height, font
// size) so that a raster is made only when one of those changes, and a
// failed one is not retried until one does), and the GPU side: pipeline,
// upload buffer, draws, and the recreation after device loss.
//
// Threads: the presentation thread is the sole producer of jobs, sole
// consumer of results and sole user of the keys, counters and GPU fields;
// the raster thread is the sole consumer of jobs and producer of results,
// and uses the coverage store only while a job is in flight. The text
// buffer and coverage store change hands by that one-job-in-flight rule.
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/base/spsc_ring.h"
#include "engine/platform/text/text.h"
#include "engine/platform/thread/thread.h"
#include "engine/render/overlay_blocks.h"
#include "engine/render/overlay_shaders.h"

namespace media::core {
struct Arena;
}

namespace media::render {

struct ToastState;
struct PaletteState;

enum TextRendererKind : uint8_t { kTextRendererPalette = 1, kTextRendererStatus = 2 };

// The two renderers' sizes.
inline constexpr uint32_t kPaletteTextUnits = 644;   // buffer, UTF-16 units
inline constexpr uint32_t kPaletteJobUnits = 644;
inline constexpr uint32_t kPaletteMaxWidth = 2048, kPaletteMaxHeight = 256;
inline constexpr uint32_t kStatusTextUnits = 386;
inline constexpr uint32_t kStatusJobUnits = 384;
inline constexpr uint32_t kStatusMaxWidth = 2048, kStatusMaxHeight = 384;
inline constexpr uint32_t kPaletteCoverageBytes = kPaletteMaxWidth * kPaletteMaxHeight;
inline constexpr uint32_t kStatusCoverageBytes = kStatusMaxWidth * kStatusMaxHeight;
inline constexpr uint32_t kTextRingSlots = 2, kTextRingSlotBytes = 64;
inline constexpr uint32_t kTextUploadSlots = 3;

// A raster's identity; equal keys need no new raster.
struct RasterKey {
  uint32_t revision;
  uint32_t width;
  uint32_t height;
  float font_size;
  uint8_t valid;
};

// A job in the request ring (the text is in the renderer's text buffer).
struct RasterJob {
  uint32_t length;             // UTF-16 units
  uint32_t composition_start;  // palette: the line's units; the rest is underlined
  uint32_t width, height;      // pixels
  float font_size;             // pixels
};
static_assert(sizeof(RasterJob) <= kTextRingSlotBytes);

// A result in the result ring.
struct RasterResult {
  uint32_t width, height;
  uint32_t stride;    // coverage row pitch: width rounded up to 4
  uint8_t rtl;        // palette: the line reads right to left
  float caret_x;      // palette
  float text_left;    // pixels
  float text_right;
  int32_t status;     // 0, or the first failing HRESULT (the coverage is then undefined)
};
static_assert(sizeof(RasterResult) <= kTextRingSlotBytes);

struct TextRenderer {
  // Set at start, immutable until stop.
  uint8_t kind;              // TextRendererKind
  uint16_t* text;            // UTF-16 job text, from the overlay's arena
  uint8_t* coverage;         // 64-byte aligned, from the overlay's arena
  core::SpscRing requests;   // presentation -> raster thread
  core::SpscRing results;    // raster thread -> presentation
  platform::Thread thread;
  platform::Event wake;      // auto-reset
  platform::Event started_event;        // auto-reset: the raster thread has published its start
  uint8_t rows_bottom_up;               // the raster target's row order, read by the thread at start
  std::atomic<uint8_t> stop;            // presentation writes (release), raster reads (acquire)
  std::atomic<uint8_t> started;         // raster thread publishes (release) after start_result
  std::atomic<int32_t> start_result;
  // Presentation thread only.
  RasterKey pending_key, ready_key, shown_key;
  RasterResult latest, shown;
  uint8_t job_in_flight;
  uint8_t raster_ready;
  uint32_t jobs_sent, results_taken, uploads, failed_rasters;
  int32_t last_failure;
  uint8_t coverage_shown;  // the coverage store still holds the shown raster
  platform::GpuRootSignature* root_signature;
  platform::GpuGraphicsPipeline* pipeline;
  platform::GpuResource* upload;
  uint8_t* upload_mapped;  // three slots of the coverage store's size, mapped for good
  uint64_t slot_fence[kTextUploadSlots];  // each slot is free once this fence value completed
  uint32_t current_slot;
};

using PaletteRenderer = TextRenderer;
using StatusRenderer = TextRenderer;

// Constructs a stopped renderer of `kind` in place.
void text_renderer_init(TextRenderer* renderer, uint8_t kind);

// The overlay exists: the renderer has its coverage store and its pipeline.
bool text_renderer_present(const TextRenderer* renderer);

// Takes finished results, then sends a job for the toast's current text and
// box when its key is new. Every frame before the draw, and at once by
// status_toast_show. A good result lays the toast out (toast_update_layout).
void status_text_update(StatusRenderer* renderer, ToastState* toast, int64_t now);

// The same for the palette's line and composition; nothing is sent while the
// palette is closed and faded out.
void palette_text_update(PaletteRenderer* renderer, PaletteState* palette);

// Takes every result in the ring (the start of the updates and of the draw).
// Returns the number taken. For the status renderer `toast` is laid out by
// each good result; pass null for the palette.
uint32_t text_renderer_take_results(TextRenderer* renderer, ToastState* toast, int64_t now);

// The raster side: what a raster thread owns (its factory with its own
// FreeType library, the bitmap target, the cached format) and the rasterise
// step that turns one job into coverage. Sized at creation for the largest
// job of its kind; nothing of ours is allocated by a job.
struct TextUnderlineBox {
  float x, y, width, thickness;
};

struct RasterWorker {
  uint8_t kind;  // TextRendererKind
  platform::TextFactory* factory;
  platform::TextBitmapTarget target;
  platform::TextFormat format;
  uint8_t has_format;
  uint32_t weight;  // 400 for the palette, 600 for the status toast
  platform::TextLayout* last_layout;  // the last job's layout (the factory's), null when none
  uint8_t rows_bottom_up;  // found by probing the target's first pixel
  // The painter's state: the target and the recorded underlines (palette).
  uint32_t underline_count;
  TextUnderlineBox underlines[8];
};

// The warm-up jobs: the fonts of five scripts are loaded before the first
// real text.
inline constexpr char16_t kPaletteWarmUp[] = u"Aa שלום مرحبا 日本語 Привет";
inline constexpr char16_t kStatusWarmUp[] = u"Audio · עברית العربية 日本語 Рус";

// Creates the factory and the target (rows in the order asked for, which the
// worker then finds by probing), then rasterises the warm-up job. Returns 0
// or the failing HRESULT (everything created is released again).
uint32_t raster_worker_create(RasterWorker* worker, uint8_t kind, bool bottom_up_rows);
void raster_worker_destroy(RasterWorker* worker);
// One job over `text` into `coverage` (stride x height bytes, the kind's
// largest job at most). A failed job leaves the coverage undefined.
RasterResult raster_worker_rasterise(RasterWorker* worker, const RasterJob& job, const uint16_t* text,
                                     uint8_t* coverage);

// The draw's CPU side. The GPU calls (pipeline, root constants, the root
// view at the current slot, viewport, scissor, one triangle) are the
// caller's; these decide what they carry.

// Step 1: a ready raster goes into the next free upload slot after the
// current one (not the slot on screen unless nothing is shown, and only one
// whose fence value has completed). True when it was copied; when no slot is
// free it waits for a later frame and the old raster stays.
bool text_renderer_upload(TextRenderer* renderer, uint64_t completed_fence);

struct OverlayScissor {
  int32_t left, top, right, bottom;  // empty when right <= left or bottom <= top
};

// Steps 2 and 3 for the toast: the Status block, with the current slot's
// fence value set to `frame_fence` when a raster is shown.
void status_constants_fill(TextRenderer* renderer, const ToastState* toast, uint64_t frame_fence, Status* out);
OverlayScissor status_scissor(const ToastState* toast, uint32_t target_width, uint32_t target_height);
// The same for the palette.
void palette_constants_fill(TextRenderer* renderer, const PaletteState* palette, uint64_t frame_fence, Palette* out);
// The caret's x in the shown raster of the palette's line (pixels from the
// text box's left edge), 0 while no raster for the present box is shown.
float palette_raster_caret_x(const TextRenderer* renderer, const PaletteState* palette);
OverlayScissor palette_scissor(const PaletteState* palette, uint32_t target_width, uint32_t target_height);

// After the GPU objects were created again on a new device: the slot fences
// and the current slot start over; a shown raster whose coverage the store
// still holds is made ready again (ready key = shown key) so it is uploaded
// into the new buffer, else the keys are cleared so the text is sent again
// (a job in flight brings its own result).
void text_renderer_device_recreated(TextRenderer* renderer);

// ---- the raster thread and the GPU side -------------------------------------

// Starts a stopped renderer of its kind: the text buffer, coverage store and
// both rings from `arena`, the pipeline and upload buffer on `device`, the
// events and the raster thread, whose start-up (its factory, target and
// warm-up job) is waited for on an event in 100 ms slices. Returns 0;
// kHrInvalidArg without a device or arena, when already started, or when the
// arena is frozen; kHrOutOfMemory when the arena refuses; the pipeline's,
// the event's or the thread's failure (as an HRESULT); or the thread's start
// result. On any failure the renderer is stopped again, so the overlay stays
// absent (status_toast_show does nothing). Presentation thread.
uint32_t text_renderer_start(TextRenderer* renderer, platform::GpuDevice* device, core::Arena* arena);
inline uint32_t palette_renderer_start(PaletteRenderer* r, platform::GpuDevice* d, core::Arena* a) {
  return text_renderer_start(r, d, a);
}
inline uint32_t status_renderer_start(StatusRenderer* r, platform::GpuDevice* d, core::Arena* a) {
  return text_renderer_start(r, d, a);
}

// Stops the thread (joined without a time limit: a job is bounded), closes
// the events, releases the GPU objects, clears keys and results and forgets
// the buffers (their memory stays with the arena). Safe on a stopped renderer.
void text_renderer_stop(TextRenderer* renderer);
inline void palette_renderer_stop(PaletteRenderer* r) { text_renderer_stop(r); }
inline void status_renderer_stop(StatusRenderer* r) { text_renderer_stop(r); }

// The pipeline of the renderer's overlay program and an upload buffer of three
// coverage slots, mapped for good and zeroed. 0, kHrInvalidArg without a
// device or when created already, or the device's failure (nothing kept).
uint32_t text_renderer_pipeline_create(TextRenderer* renderer, platform::GpuDevice* device);
inline uint32_t palette_pipeline_create(PaletteRenderer* r, platform::GpuDevice* d) {
  return text_renderer_pipeline_create(r, d);
}
inline uint32_t status_pipeline_create(StatusRenderer* r, platform::GpuDevice* d) {
  return text_renderer_pipeline_create(r, d);
}

// Unmaps and releases the upload buffer, then the pipeline state and root
// signature. Harmless when nothing is held.
void text_renderer_release_gpu(TextRenderer* renderer);
inline void palette_release_gpu(PaletteRenderer* r) { text_renderer_release_gpu(r); }
inline void status_release_gpu(StatusRenderer* r) { text_renderer_release_gpu(r); }

// Between two views of a folder session (view_part.h): a job in flight is
// waited for (1 ms sleeps, at most 2 s) and its result dropped, then the
// keys, results, upload slots and counters start over, so the next view's
// first text is sent afresh. The thread, its fonts, the buffers and the GPU
// objects stay. Presentation thread; harmless on a stopped renderer.
void text_renderer_hand_over(TextRenderer* renderer);

// After device loss: the GPU objects released and made again on `device`;
// the thread and its raster stay. 0; E_UNEXPECTED without a device or a
// coverage store (not started); or the pipeline's failure (the overlay is
// then absent until a later recreate succeeds).
uint32_t text_renderer_recreate(TextRenderer* renderer, platform::GpuDevice* device);
inline uint32_t palette_renderer_recreate(PaletteRenderer* r, platform::GpuDevice* d) {
  return text_renderer_recreate(r, d);
}
inline uint32_t status_renderer_recreate(StatusRenderer* r, platform::GpuDevice* d) {
  return text_renderer_recreate(r, d);
}

// The fence values a draw needs: the presentation fence's completed value
// and the value this frame's submission will signal.
struct TextFrameFences {
  uint64_t completed;
  uint64_t frame;
};

// Records the toast: a ready raster uploaded into a free slot, the Status
// block, its scissor, the coverage root view at the current slot, one
// triangle. False (nothing recorded) without a pipeline or mapped upload
// buffer, or with an empty scissor.
bool status_draw(StatusRenderer* renderer, const OverlayTarget& target, const ToastState* toast,
                 TextFrameFences fences);
// The same for the palette, which first takes finished results.
bool palette_draw(PaletteRenderer* renderer, const OverlayTarget& target, const PaletteState* palette,
                  TextFrameFences fences);

// Converts UTF-8 into UTF-16 until an invalid sequence, the end, or once
// `stop_after` units are written (a pair may end one unit past it). Returns
// the units written.
uint32_t text_raster_utf16(const uint8_t* utf8, uint32_t bytes, uint16_t* out, uint32_t stop_after);

}  // namespace media::render
