/*
 * Turns the toast's or the command bar's text into 8-bit coverage on a raster thread and draws it
 * from a GPU upload buffer. The owning thread writes UTF-16 and pushes a job; the worker fills the
 * coverage store and answers through a second ring; the next upload copies the store into a free
 * slot, and the draw fills its constants from that raster. Only one job is in flight at a time,
 * which is what lets both threads use the text buffer and the store without a lock. Three keys
 * record which raster was asked for, is ready and is shown.
 */
#include "engine/render/text_raster.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/base/arena.h"
#include "engine/base/utf8_text.h"
#include "engine/platform/gpu/gpu_device.h"
#include "engine/platform/status.h"
#include "engine/render/gpu_resources.h"
#include "engine/render/command_palette.h"
#include "engine/render/status_toast.h"

namespace media::render {
namespace {

RasterKey no_key() { return RasterKey{0, 0, 0, 0.0f, 0}; }

RasterResult no_result() { return RasterResult{0, 0, 0, 0, 0.0f, 0.0f, 0.0f, 0}; }

// Nothing sent, nothing ready, nothing shown, every upload slot free.
void clear_exchange(TextRenderer* r) {
  r->pending_key = no_key();
  r->ready_key = no_key();
  r->shown_key = no_key();
  r->latest = no_result();
  r->shown = no_result();
  r->job_in_flight = 0;
  r->raster_ready = 0;
  r->coverage_shown = 0;
  // Zero is not above any completed fence value, so the slot counts as free.
  for (uint64_t& f : r->slot_fence) f = 0;
  r->current_slot = 0;
}

bool same_key(const RasterKey& a, const RasterKey& b) {
  // An invalid key matches nothing, not even another invalid one, so clearing a key lets the same
  // text be sent again.
  return a.valid && b.valid && a.revision == b.revision && a.width == b.width && a.height == b.height &&
         a.font_size == b.font_size;
}

// Pushes the job whose text is already in the buffer; false when the ring is
// full (nothing changes then).
bool send_job(TextRenderer* r, const RasterJob& job, const RasterKey& key) {
  // The ring is tried before any state changes, so after a refusal the pending key is still the
  // old one and the next update tries again.
  void* slot = core::spsc_ring_reserve(&r->requests);
  if (slot == nullptr) return false;
  *static_cast<RasterJob*>(slot) = job;
  core::spsc_ring_commit(&r->requests);
  r->coverage_shown = 0;  // the raster thread overwrites the store from here
  ++r->jobs_sent;
  r->pending_key = key;
  r->job_in_flight = 1;
  // Signalled after the commit, so the woken thread finds the job in the ring.
  platform::event_signal(&r->wake);
  return true;
}

}  // namespace

void text_renderer_init(TextRenderer* r, uint8_t kind) {
  r->kind = kind;
  r->text = nullptr;
  // A null store marks a renderer that is not started: start demands it, while drawing, hand-over
  // and recreation refuse it.
  r->coverage = nullptr;
  core::spsc_ring_construct(&r->requests);
  core::spsc_ring_construct(&r->results);
  platform::thread_construct(&r->thread);
  platform::event_construct(&r->wake);
  platform::event_construct(&r->started_event);
  r->rows_bottom_up = 0;
  r->stop.store(0, std::memory_order_relaxed);
  r->started.store(0, std::memory_order_relaxed);
  r->start_result.store(0, std::memory_order_relaxed);
  clear_exchange(r);
  r->jobs_sent = r->results_taken = r->uploads = r->failed_rasters = 0;
  r->last_failure = 0;
  r->root_signature = nullptr;
  r->pipeline = nullptr;
  r->upload = nullptr;
  r->upload_mapped = nullptr;
}

bool text_renderer_present(const TextRenderer* r) { return r->coverage != nullptr && r->pipeline != nullptr; }

uint32_t text_raster_utf16(const uint8_t* utf8, uint32_t bytes, uint16_t* out, uint32_t stop_after) {
  core::TextView view{utf8, utf8 == nullptr ? 0 : bytes};
  uint32_t n = 0;
  uint32_t cp = 0;
  // The limit is tested before each code point, so a surrogate pair may end one unit beyond
  // stop_after. Callers therefore pass one unit less than the job may hold. Conversion also ends
  // where the decoder reports failure.
  while (n < stop_after && core::utf8_decode_next(&view, &cp)) {
    if (cp > 0xFFFF) {
      // U+1F600 becomes 0xF600 here and is written as 0xD83D, 0xDE00.
      cp -= 0x10000;
      out[n++] = static_cast<uint16_t>(0xD800 + (cp >> 10));
      out[n++] = static_cast<uint16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out[n++] = static_cast<uint16_t>(cp);
    }
  }
  return n;
}

uint32_t text_renderer_take_results(TextRenderer* r, ToastState* toast, int64_t now) {
  uint32_t taken = 0;
  // The rings have no storage until the renderer is started.
  if (r->results.header == nullptr) return 0;
  while (void* slot = core::spsc_ring_peek(&r->results)) {
    r->latest = *static_cast<const RasterResult*>(slot);
    core::spsc_ring_pop(&r->results);
    ++r->results_taken;
    ++taken;
    // Cleared for failures as well, otherwise one failed raster would block every later job.
    r->job_in_flight = 0;
    if (r->latest.status != 0) {
      // The pending key stays, so the same text in the same box is not sent
      // again until one of them changes.
      ++r->failed_rasters;
      r->last_failure = r->latest.status;
      r->ready_key = no_key();
    } else if (r->upload_mapped != nullptr) {
      r->raster_ready = 1;
      // One job at a time means the pending key is the key of this result.
      r->ready_key = r->pending_key;
      // The toast changes its panel now, before the upload. Until the upload follows,
      // status_constants_fill sees a different revision in the shown key and withholds the old
      // raster.
      if (toast != nullptr)
        toast_update_layout(toast, r->ready_key.revision, r->latest.text_right - r->latest.text_left, now);
    } else {
      // Without an upload buffer the raster cannot be shown; with both keys cleared the text is
      // sent again by a later update.
      r->pending_key = no_key();
      r->ready_key = no_key();
    }
  }
  return taken;
}

namespace {

uint32_t coverage_bytes(const TextRenderer* r) {
  return r->kind == kTextRendererPalette ? kPaletteCoverageBytes : kStatusCoverageBytes;
}

}  // namespace

bool text_renderer_upload(TextRenderer* r, uint64_t completed_fence) {
  // raster_ready also says that the worker is not writing the store, because the update functions
  // clear it before they send a job.
  if (!r->raster_ready || r->upload_mapped == nullptr || r->coverage == nullptr) return false;
  bool something_shown = r->shown_key.valid != 0;
  // The search starts after the current slot and comes back to it last, when it is allowed only if
  // nothing is shown.
  for (uint32_t t = 1; t <= kTextUploadSlots; ++t) {
    uint32_t slot = (r->current_slot + t) % kTextUploadSlots;
    if (something_shown && slot == r->current_slot) continue;
    // A frame that reads this slot has not completed yet, so overwriting it could change a picture
    // still being drawn.
    if (r->slot_fence[slot] > completed_fence) continue;
    uint64_t bytes = static_cast<uint64_t>(r->latest.height) * r->latest.stride;
    // The copy never runs past its slot into the next one.
    if (bytes > coverage_bytes(r)) bytes = coverage_bytes(r);
    std::memcpy(r->upload_mapped + static_cast<uint64_t>(slot) * coverage_bytes(r), r->coverage, bytes);
    r->current_slot = slot;
    r->shown_key = r->ready_key;
    r->shown = r->latest;
    r->raster_ready = 0;
    r->coverage_shown = 1;
    ++r->uploads;
    return true;
  }
  // With every slot busy raster_ready stays set, and the next draw tries again while the old
  // raster remains shown.
  return false;
}

namespace {

OverlayScissor scissor_around(float cx, float cy, float px, float py, float top_shift, uint32_t w, uint32_t h) {
  OverlayScissor s;
  // Edges are rounded outwards and clipped to the target. Only the top is moved by top_shift, so
  // with a travel of 8 at scale 1 the box covers both the raised panel and its resting place.
  s.left = static_cast<int32_t>(std::max(std::floor(cx - px), 0.0f));
  s.top = static_cast<int32_t>(std::max(std::floor(cy - py + top_shift), 0.0f));
  s.right = static_cast<int32_t>(std::min(std::ceil(cx + px), static_cast<float>(w)));
  s.bottom = static_cast<int32_t>(std::min(std::ceil(cy + py), static_cast<float>(h)));
  return s;
}

}  // namespace

void status_constants_fill(TextRenderer* r, const ToastState* toast, uint64_t frame_fence, Status* out) {
  ToastTextRect box = toast_shown_rect(toast);
  uint32_t w = std::min(box.width, kStatusMaxWidth), h = std::min(box.height, kStatusMaxHeight);
  // The raster must belong to the revision the toast has laid out and have the size of its box;
  // after a resize the old raster is withheld until a new one is uploaded.
  bool shown = r->shown_key.valid && r->shown_key.revision == toast->laid_out_revision && r->shown_key.width == w &&
               r->shown_key.height == h;
  out->toast = toast->block;
  // The raster's own left margin is subtracted, so the glyphs and not the raster's edge begin at
  // the toast's text position.
  out->textOrigin[0] = std::round(toast_text_left(toast) - (shown ? r->shown.text_left : 0.0f));
  // A box taller than the largest raster keeps it centred: a box 10 pixels taller puts the raster
  // 5 pixels down.
  out->textOrigin[1] = static_cast<float>(box.y + (static_cast<int32_t>(box.height) - static_cast<int32_t>(h)) / 2);
  out->textSize[0] = static_cast<float>(w);
  out->textSize[1] = static_cast<float>(h);
  out->stride = shown ? r->shown.stride : 0;
  out->travelY = -std::round(toast->block.travel * toast->block.scale);
  out->unused[0] = out->unused[1] = 0.0f;
  // Marks the slot as read by this frame; text_renderer_upload leaves it alone until that fence
  // completes.
  if (shown) r->slot_fence[r->current_slot] = frame_fence;
}

OverlayScissor status_scissor(const ToastState* toast, uint32_t target_width, uint32_t target_height) {
  const ToastBlock& b = toast->block;
  float travel_y = -std::round(b.travel * b.scale);
  return scissor_around(b.center[0], b.center[1], (b.halfWidth + 40.0f) * b.scale, (b.halfHeight + 40.0f) * b.scale,
                        travel_y, target_width, target_height);
}

namespace {

// The shown raster is the one laid out for the bar's present text box.
bool palette_raster_shown(const TextRenderer* r, const PaletteTextRect& box) {
  // Unlike the toast's test this ignores the revision, so the previous raster stays on screen
  // while the one for the latest edit is being made.
  uint32_t w = std::min(box.width, kPaletteMaxWidth), h = std::min(box.height, kPaletteMaxHeight);
  return r->shown_key.valid && r->shown_key.width == w && r->shown_key.height == h;
}

}  // namespace

float palette_raster_caret_x(const TextRenderer* r, const PaletteState* p) {
  if (r == nullptr || p == nullptr || !palette_raster_shown(r, palette_text_rect(p))) return 0.0f;
  return r->shown.caret_x;
}

void palette_constants_fill(TextRenderer* r, const PaletteState* p, uint64_t frame_fence, Palette* out) {
  PaletteTextRect box = palette_text_rect(p);
  uint32_t w = std::min(box.width, kPaletteMaxWidth), h = std::min(box.height, kPaletteMaxHeight);
  bool shown = palette_raster_shown(r, box);
  out->palette = p->block;
  // With text present but no usable raster the caret's place is unknown, so it is hidden. An empty
  // bar keeps its caret, at position 0.
  if (!shown && (p->line_length > 0 || p->composition_length > 0)) out->palette.caret = 0.0f;
  out->textOrigin[0] = static_cast<float>(box.x);
  out->textOrigin[1] = static_cast<float>(box.y + (static_cast<int32_t>(box.height) - static_cast<int32_t>(h)) / 2);
  out->textSize[0] = static_cast<float>(w);
  out->textSize[1] = static_cast<float>(h);
  out->caretX = shown ? std::round(r->shown.caret_x) : 0.0f;
  out->stride = shown ? r->shown.stride : 0;
  out->travel[0] = std::round(p->block.scale * p->block.shake);
  // The bar sits up to 10 units higher while invisible and settles as it appears: visibility 0.5
  // at scale 1 gives -5.
  out->travel[1] = -std::round((1.0f - p->block.visibility) * 10.0f * p->block.scale);
  if (shown) r->slot_fence[r->current_slot] = frame_fence;
}

OverlayScissor palette_scissor(const PaletteState* p, uint32_t target_width, uint32_t target_height) {
  const PaletteBlock& b = p->block;
  // No top shift is passed because the vertical travel of at most 10 units lies within the margin
  // of 84.
  return scissor_around(b.center[0], b.center[1], (b.halfWidth + 84.0f) * b.scale, (b.halfHeight + 84.0f) * b.scale,
                        0.0f, target_width, target_height);
}

void text_renderer_device_recreated(TextRenderer* r) {
  // The old fence values belonged to reads of a buffer that is gone, so they must not hold back
  // the new slots.
  for (uint64_t& f : r->slot_fence) f = 0;
  r->current_slot = 0;
  // A raster that is waiting, or a job still in flight, will fill the new buffer by itself.
  // Otherwise the shown raster is queued again if the store still holds it, and if not, the
  // cleared keys make the next update send the text anew.
  if (!r->raster_ready && !r->job_in_flight) {
    if (r->shown_key.valid && r->coverage_shown) {
      // The coverage store still holds the shown raster: upload it again.
      r->ready_key = r->shown_key;
      r->latest = r->shown;
      r->raster_ready = 1;
    } else {
      r->pending_key = no_key();
      r->ready_key = no_key();
    }
  }
  r->shown_key = no_key();  // the new upload buffer holds nothing yet
}

void status_text_update(StatusRenderer* r, ToastState* toast, int64_t now) {
  // Results come first, since taking one ends the job in flight and lets a newer text be sent in
  // this same call.
  text_renderer_take_results(r, toast, now);
  if (r->text == nullptr) return;
  ToastTextRect box = toast_measure(toast);
  RasterKey key{toast->text_revision, box.width < kStatusMaxWidth ? box.width : kStatusMaxWidth,
                box.height < kStatusMaxHeight ? box.height : kStatusMaxHeight, box.font_size, 1};
  // The negated comparison also rejects a NaN font size.
  if (key.width == 0 || key.height == 0 || !(key.font_size >= 1.0f) || toast->length == 0) return;
  // While a job is in flight nothing is queued and the worker's text buffer stays untouched. The
  // key is built afresh on each call, so of several texts set meanwhile only the latest is
  // rastered.
  if (same_key(r->pending_key, key) || r->job_in_flight) return;
  // The raster asked for is already there, so only the pending key is brought into line.
  if (same_key(r->shown_key, key) || same_key(r->ready_key, key)) {
    r->pending_key = key;
    return;
  }
  r->ready_key = no_key();
  // Must be cleared before the job goes out: the worker then overwrites the store, and an upload
  // could copy a half-written raster.
  r->raster_ready = 0;
  uint32_t units = text_raster_utf16(toast->text, toast->length, r->text, kStatusJobUnits - 1);
  send_job(r, RasterJob{units, units, key.width, key.height, key.font_size}, key);
}

void palette_text_update(PaletteRenderer* r, PaletteState* palette) {
  text_renderer_take_results(r, nullptr, 0);
  // A closed bar that has faded out needs no raster, so a waiting one is dropped and no job is
  // sent.
  if (!palette->open && palette->block.visibility <= 0.002f) {
    r->raster_ready = 0;
    return;
  }
  if (r->text == nullptr) return;
  PaletteTextRect box = palette_text_rect(palette);
  RasterKey key{palette->revision, box.width < kPaletteMaxWidth ? box.width : kPaletteMaxWidth,
                box.height < kPaletteMaxHeight ? box.height : kPaletteMaxHeight, box.font_size, 1};
  if (key.width == 0 || key.height == 0 || !(key.font_size >= 1.0f)) return;
  if (same_key(r->pending_key, key) || r->job_in_flight) return;
  r->ready_key = no_key();
  r->raster_ready = 0;
  const uint32_t budget = kPaletteJobUnits - 1;
  uint32_t line = text_raster_utf16(palette->line, palette->line_length, r->text, budget);
  uint32_t composed = 0;
  // The composition follows the typed line in one buffer, and the job notes where it begins: 5
  // units typed and 3 composed give length 8 and start 5.
  if (line < budget)
    composed = text_raster_utf16(palette->composition, palette->composition_length, r->text + line, budget - line);
  send_job(r, RasterJob{line + composed, line, key.width, key.height, key.font_size}, key);
}

}  // namespace media::render

namespace media::render {
namespace {

using platform::TextGlyphRun;
using platform::TextUnderline;

struct PainterContext {
  RasterWorker* worker;
};

bool painter_snapping_disabled(void*) { return false; }
// The identity transform together with one pixel per DIP makes layout coordinates equal to target
// pixels.
void painter_transform(void*, float m[6]) {
  m[0] = 1;
  m[1] = 0;
  m[2] = 0;
  m[3] = 1;
  m[4] = 0;
  m[5] = 0;
}
float painter_pixels_per_dip(void*) { return 1.0f; }

uint32_t painter_glyph_run(void* context, float x, float y, const TextGlyphRun* run) {
  auto* w = static_cast<RasterWorker*>(context);
  return platform::text_bitmap_target_draw_glyph_run(&w->target, x, y, run);
}

uint32_t painter_underline(void* context, float x, float y, const TextUnderline* u) {
  auto* w = static_cast<RasterWorker*>(context);
  // Underlines are only noted here and painted into the coverage after the glyphs are copied.
  // Those beyond the eighth are left out, and the layout still gets a success code so that drawing
  // goes on.
  if (w->kind != kTextRendererPalette || w->underline_count >= 8) return 0;
  // A right-to-left run's underline extends leftwards from its origin.
  w->underlines[w->underline_count++] =
      TextUnderlineBox{u->right_to_left ? x - u->width : x, y + u->offset, u->width, u->thickness};
  return 0;
}

uint32_t painter_nothing(void*, float, float, const TextUnderline*) { return 0; }
uint32_t painter_inline_object(void*, float, float) { return platform::kHrNotImplemented; }

constexpr platform::TextPainter kPainter = {painter_snapping_disabled, painter_transform, painter_pixels_per_dip,
                                            painter_glyph_run,         painter_underline, painter_nothing,
                                            painter_inline_object};

uint32_t max_height_of(uint8_t kind) { return kind == kTextRendererPalette ? kPaletteMaxHeight : kStatusMaxHeight; }
uint32_t max_units_of(uint8_t kind) { return kind == kTextRendererPalette ? kPaletteJobUnits : kStatusJobUnits; }

}  // namespace

uint32_t raster_worker_create(RasterWorker* w, uint8_t kind, bool bottom_up_rows) {
  w->kind = kind;
  // The handles are emptied before anything can fail, because the failure path hands them to
  // raster_worker_destroy.
  w->factory = nullptr;
  w->target = platform::TextBitmapTarget{nullptr, 0, 0, 0, 0};
  w->has_format = 0;
  w->weight = kind == kTextRendererPalette ? 400 : 600;
  w->last_layout = nullptr;
  w->rows_bottom_up = 0;
  w->underline_count = 0;
  uint32_t hr = platform::text_factory_create(&w->factory, max_units_of(kind));
  if (hr == 0) hr = platform::text_bitmap_target_create(&w->target, kPaletteMaxWidth, max_height_of(kind), bottom_up_rows);
  if (hr != 0) {
    raster_worker_destroy(w);
    return hr;
  }
  // The rows' order: pixel (0, 0) set white either lands first in memory
  // (top-down) or not (bottom-up: row y is memory row height - 1 - y).
  platform::text_bitmap_target_clear(&w->target, w->target.height);
  platform::text_bitmap_target_set_pixel(&w->target, 0, 0, 0xFFFFFFFFu);
  // Flushed so that the pixel has reached memory before it is read back.
  platform::text_bitmap_target_flush(&w->target);
  w->rows_bottom_up = w->target.pixels[0] == 0 ? 1 : 0;
  platform::text_bitmap_target_clear(&w->target, w->target.height);

  const char16_t* warm = kind == kTextRendererPalette ? kPaletteWarmUp : kStatusWarmUp;
  uint16_t text[64];
  uint32_t n = 0;
  while (warm[n] != 0 && n < 64) {
    text[n] = static_cast<uint16_t>(warm[n]);
    ++n;
  }
  RasterJob job = kind == kTextRendererPalette ? RasterJob{n, n, 640, 56, 22.0f} : RasterJob{n, n, 512, 40, 16.0f};
  // The warm-up coverage is thrown away: the target's own pixels serve.
  RasterResult r = raster_worker_rasterise(w, job, text, nullptr);
  // The warm-up takes the same path as a real job, so a font or layout that cannot be made fails
  // the start instead of the first text.
  if (r.status != 0) {
    hr = static_cast<uint32_t>(r.status);
    raster_worker_destroy(w);
    return hr;
  }
  return 0;
}

void raster_worker_destroy(RasterWorker* w) {
  platform::text_bitmap_target_destroy(&w->target);
  platform::text_factory_destroy(&w->factory);
  w->has_format = 0;
}

RasterResult raster_worker_rasterise(RasterWorker* w, const RasterJob& in, const uint16_t* text, uint8_t* coverage) {
  RasterJob job = in;
  bool palette = w->kind == kTextRendererPalette;
  // The job is cut to the target and the text buffer first; the loops below rely on these bounds.
  if (job.width > kPaletteMaxWidth) job.width = kPaletteMaxWidth;
  if (job.height > w->target.height) job.height = w->target.height;
  if (job.length > max_units_of(w->kind)) job.length = max_units_of(w->kind);
  if (job.composition_start > job.length) job.composition_start = job.length;
  // The stride is the width rounded up to a multiple of 4: 509 becomes 512.
  RasterResult r{job.width, job.height, (job.width + 3) & ~3u, 0, 0.0f, 0.0f, 0.0f, 0};
  // The format is kept between jobs and made again only for another font size. After a failure
  // has_format is 0, so the next job tries again.
  if (!w->has_format || w->format.size != job.font_size) {
    uint32_t hr =
        platform::text_format_create(w->factory, "Segoe UI", w->weight, job.font_size, &w->format);
    if (hr != 0) {
      w->has_format = 0;
      r.status = static_cast<int32_t>(hr);
      return r;
    }
    w->format.word_wrap = 0;
    w->format.paragraph_alignment = platform::kParagraphCentre;
    w->has_format = 1;
  }
  platform::text_bitmap_target_clear(&w->target, job.height);
  w->underline_count = 0;
  w->last_layout = nullptr;
  // An empty job skips the layout and still succeeds, giving a coverage of zeros from the cleared
  // target.
  if (job.length > 0 && job.width > 0 && job.height > 0) {
    bool rtl = platform::text_first_strong_direction(text, job.length) == 2;
    platform::TextLayout* layout = nullptr;
    uint32_t hr = platform::text_layout_create(w->factory, &w->format, text, job.length, static_cast<float>(job.width),
                                               static_cast<float>(job.height),
                                               rtl ? platform::kReadingRightToLeft : platform::kReadingLeftToRight,
                                               &layout);
    w->last_layout = layout;
    platform::TextMetrics m{};
    if (hr == 0 && palette && job.composition_start < job.length)
      platform::text_layout_set_underline(layout, job.composition_start, job.length - job.composition_start);
    if (hr == 0) hr = platform::text_layout_metrics(layout, &m);
    float shift = 0.0f;
    if (hr == 0 && palette) {
      float caret = 0.0f, caret_y = 0.0f;
      // The trailing edge of the last unit is the caret's place at the end of the text.
      hr = platform::text_layout_hit_test_position(layout, job.length - 1, true, &caret, &caret_y);
      float margin = std::fmax(std::floor(job.font_size / 6.0f), 2.0f);
      float width = static_cast<float>(job.width);
      // Text longer than the bar is moved so that its end stays in view. At font size 22 the
      // margin is 3, so in a width of 640 a caret at 700 gives a shift of -63.
      if (caret > width - margin)
        shift = std::floor(width - margin - caret);
      else if (rtl && caret < margin)
        shift = std::ceil(margin - caret);
      r.rtl = rtl ? 1 : 0;
      // Keeps the caret on a pixel column inside the raster.
      r.caret_x = std::fmin(std::fmax(caret + shift, 0.0f), width - 1.0f);
      r.text_left = m.left + shift;
      r.text_right = m.left + shift + m.width_including_trailing_whitespace;
    }
    if (hr == 0) hr = platform::text_layout_draw(layout, &kPainter, w, shift, 0.0f);
    if (hr != 0) {
      // Returns before the coverage is written; the nonzero status keeps
      // text_renderer_take_results from offering the store for upload.
      r.status = static_cast<int32_t>(hr);
      return r;
    }
    if (!palette) {
      // The ink range is rounded outwards and kept inside the box; toast_update_layout sizes the
      // panel from it.
      r.text_left = std::floor(std::fmax(m.left, 0.0f));
      r.text_right = std::ceil(std::fmin(static_cast<float>(job.width), m.left + m.width));
    }
  }
  if (coverage == nullptr) return r;
  for (uint32_t y = 0; y < job.height; ++y) {
    // In a bottom-up target 96 rows high, row 0 of the text is memory row 95. The whole target's
    // height counts here, not the job's.
    uint32_t memory_row = w->rows_bottom_up ? w->target.height - 1 - y : y;
    const uint8_t* src = w->target.pixels + static_cast<uint64_t>(memory_row) * w->target.stride;
    uint8_t* dst = coverage + static_cast<uint64_t>(y) * r.stride;
    // One byte of each four-byte pixel is taken as the coverage.
    for (uint32_t x = 0; x < job.width; ++x) dst[x] = src[4 * x + 1];
    // The padding is cleared because the store still holds bytes from earlier jobs, perhaps of
    // another width.
    for (uint32_t x = job.width; x < r.stride; ++x) dst[x] = 0;
  }
  for (uint32_t i = 0; i < w->underline_count; ++i) {
    const TextUnderlineBox& u = w->underlines[i];
    int64_t x0 = static_cast<int64_t>(std::fmax(std::floor(u.x), 0.0f));
    int64_t x1 = std::min<int64_t>(static_cast<int64_t>(std::ceil(u.x + u.width)), job.width);
    int64_t y0 = std::max<int64_t>(std::lround(u.y), 0);
    // A thin line keeps at least one row: a thickness of 0.4 rounds to 0 and is raised to 1.
    int64_t rows = std::max<int64_t>(std::lround(u.thickness), 1);
    // Rows outside the job are skipped, and the value replaces glyph coverage under the line
    // instead of adding to it.
    for (int64_t y = y0; y < y0 + rows && y < job.height; ++y)
      for (int64_t x = x0; x < x1; ++x) coverage[y * r.stride + x] = 215;
  }
  return r;
}

}  // namespace media::render

namespace media::render {
namespace {

using namespace platform;

inline constexpr uint32_t kHrRendererUnexpected = 0x8000FFFFu;  // E_UNEXPECTED
inline constexpr uint32_t kWaitSliceMs = 100;

uint32_t text_units_of(uint8_t kind) { return kind == kTextRendererPalette ? kPaletteTextUnits : kStatusTextUnits; }

// The raster thread: its factory, target and format live on its own stack
// (the worker record), so nothing of it is shared but the rings, the text
// buffer and the coverage store, which change hands by the one-job rule.
void raster_thread_main(void* context) {
  auto* r = static_cast<TextRenderer*>(context);
  RasterWorker worker;
  uint32_t hr = raster_worker_create(&worker, r->kind, r->rows_bottom_up != 0);
  // Stored before the release on started, so whoever sees that flag with acquire also sees the
  // result.
  r->start_result.store(int32_t(hr), std::memory_order_relaxed);
  r->started.store(1, std::memory_order_release);
  event_signal(&r->started_event);
  // A failed create has already destroyed its worker, so there is nothing left to undo here.
  if (hr != kHrOk) return;
  const WaitHandle wake = event_wait_handle(&r->wake);
  for (;;) {
    // The slice bounds how long a lost wake could delay a stop.
    wait_any(&wake, 1, kWaitSliceMs);
    if (r->stop.load(std::memory_order_acquire) != 0) break;
    while (void* slot = core::spsc_ring_peek(&r->requests)) {
      // Copied before the pop, which gives the slot back to the sender.
      const RasterJob job = *static_cast<const RasterJob*>(slot);
      core::spsc_ring_pop(&r->requests);
      const RasterResult result = raster_worker_rasterise(&worker, job, r->text, r->coverage);
      // With one job in flight the result ring never fills; a result that
      // found it full would be dropped.
      if (void* out = core::spsc_ring_reserve(&r->results)) {
        *static_cast<RasterResult*>(out) = result;
        core::spsc_ring_commit(&r->results);
      }
    }
  }
  raster_worker_destroy(&worker);
}

OverlayPipeline pipeline_of(const TextRenderer* r) { return OverlayPipeline{r->root_signature, r->pipeline}; }

bool draw_ready(const TextRenderer* r) {
  return r->pipeline != nullptr && r->root_signature != nullptr && r->upload != nullptr && r->upload_mapped != nullptr;
}

// The draw over the current upload slot with a filled block.
bool draw_coverage(const TextRenderer* r, const OverlayTarget& target, const void* constants,
                   const OverlayScissor& scissor) {
  const OverlayPipeline p = pipeline_of(r);
  const uint64_t offset = uint64_t(r->current_slot) * coverage_bytes(r);
  return text_overlay_draw(&p, target, constants, r->upload, offset,
                           GpuRect{scissor.left, scissor.top, scissor.right, scissor.bottom});
}

}  // namespace

uint32_t text_renderer_pipeline_create(TextRenderer* r, GpuDevice* device) {
  if (device == nullptr || r->pipeline != nullptr || r->upload != nullptr) return kHrInvalidArg;
  // Everything is built in locals and handed to the renderer at the end, so a failure leaves its
  // GPU fields null and the call can be repeated.
  OverlayPipeline p;
  overlay_pipeline_init(&p);
  uint32_t hr =
      text_overlay_pipeline_create(&p, device, r->kind == kTextRendererPalette ? kOverlayPalette : kOverlayStatus);
  if (hr != kHrOk) return hr;
  const uint64_t bytes = uint64_t(kTextUploadSlots) * coverage_bytes(r);
  GpuResource* upload = nullptr;
  void* mapped = nullptr;
  hr = gpu_create_buffer(device, kGpuHeapUpload, bytes, kStateGenericRead, &upload);
  if (hr == kHrOk) hr = gpu_resource_map(upload, &mapped);
  if (hr != kHrOk) {
    gpu_release_and_null(upload);
    overlay_pipeline_release(&p);
    return hr;
  }
  // Slots that have had no upload yet then read as zero coverage.
  std::memset(mapped, 0, bytes);
  r->root_signature = p.root;
  r->pipeline = p.pipeline;
  r->upload = upload;
  r->upload_mapped = static_cast<uint8_t*>(mapped);
  return kHrOk;
}

// Nothing here waits on the slot fences, so the caller must know that the GPU has finished with
// the buffer. Repeated calls find null fields and skip the unmapping.
void text_renderer_release_gpu(TextRenderer* r) {
  if (r->upload_mapped != nullptr && r->upload != nullptr) gpu_resource_unmap(r->upload);
  r->upload_mapped = nullptr;
  gpu_release_and_null(r->upload);
  OverlayPipeline p = pipeline_of(r);
  overlay_pipeline_release(&p);
  r->root_signature = nullptr;
  r->pipeline = nullptr;
}

uint32_t text_renderer_start(TextRenderer* r, GpuDevice* device, core::Arena* arena) {
  // Only a renderer that is new or has been stopped may start, and the arena must still accept
  // allocations.
  if (device == nullptr || arena == nullptr || arena->frozen != 0 || r->thread.started != 0 ||
      r->started.load(std::memory_order_acquire) != 0 || r->coverage != nullptr) {
    return kHrInvalidArg;
  }
  auto fail = [r](uint32_t hr) {
    // One path undoes every stage: text_renderer_stop joins the thread only if it was started and
    // resets the rest, whatever had been reached.
    text_renderer_stop(r);
    return hr;
  };
  r->text = static_cast<uint16_t*>(core::arena_alloc(arena, uint64_t(text_units_of(r->kind)) * 2, 2));
  r->coverage = static_cast<uint8_t*>(core::arena_alloc(arena, coverage_bytes(r), 64));
  if (r->text == nullptr || r->coverage == nullptr ||
      !core::spsc_ring_create(&r->requests, arena, kTextRingSlots, kTextRingSlotBytes) ||
      !core::spsc_ring_create(&r->results, arena, kTextRingSlots, kTextRingSlotBytes)) {
    return fail(kHrOutOfMemory);
  }
  uint32_t hr = text_renderer_pipeline_create(r, device);
  if (hr != kHrOk) return fail(hr);
  uint32_t os_error = 0;
  if (!event_create(&r->wake, false, false, &os_error) || !event_create(&r->started_event, false, false, &os_error)) {
    return fail(os_error != 0 ? hresult_from_win32(os_error) : kHrFail);
  }
  // Reset before the thread exists, since it reads stop and writes start_result as soon as it
  // runs.
  r->stop.store(0, std::memory_order_relaxed);
  r->start_result.store(0, std::memory_order_relaxed);
  const char* name = r->kind == kTextRendererPalette ? "palette raster" : "status raster";
  if (!thread_start(&r->thread, name, raster_thread_main, r, &os_error)) {
    return fail(os_error != 0 ? hresult_from_win32(os_error) : kHrFail);
  }
  // The thread always publishes its start, failed or not; the wait sleeps on
  // the event and looks at the flag between slices.
  const WaitHandle started = event_wait_handle(&r->started_event);
  while (r->started.load(std::memory_order_acquire) == 0) wait_any(&started, 1, kWaitSliceMs);
  // A relaxed load is enough after the acquire on started in the loop above.
  hr = uint32_t(r->start_result.load(std::memory_order_relaxed));
  if (hr != kHrOk) return fail(hr);
  return kHrOk;
}

void text_renderer_stop(TextRenderer* r) {
  if (r->thread.started != 0) {
    r->stop.store(1, std::memory_order_release);
    event_signal(&r->wake);
    // No time limit: a job is bounded and the loop looks at the flag every slice.
    while (!thread_join(&r->thread, kWaitSliceMs)) {
    }
  }
  // The events go only after the join, because the thread waits on one and signals the other.
  event_destroy(&r->wake);
  event_destroy(&r->started_event);
  text_renderer_release_gpu(r);
  clear_exchange(r);
  r->stop.store(0, std::memory_order_relaxed);
  r->started.store(0, std::memory_order_release);
  // The memory belongs to the arena, so the pointers are just dropped; a null store also allows
  // another start.
  r->text = nullptr;
  r->coverage = nullptr;
  core::spsc_ring_construct(&r->requests);
  core::spsc_ring_construct(&r->results);
}

void text_renderer_hand_over(TextRenderer* r) {
  if (r->coverage == nullptr) return;
  constexpr uint32_t kHandOverWaitMs = 2000;
  // Lets a running job finish so that its late result does not reach the next user as if it were
  // theirs. The loop polls up to 2000 times with a sleep of 1 ms.
  for (uint32_t waited = 0; r->job_in_flight != 0 && waited < kHandOverWaitMs; ++waited) {
    // No toast is passed, so the old user's panel is left as it is.
    if (text_renderer_take_results(r, nullptr, 0) != 0) break;
    thread_sleep_ms(1);
  }
  while (core::spsc_ring_peek(&r->results) != nullptr) core::spsc_ring_pop(&r->results);
  // Also forgets the slot fences and the shown key, so the next text begins without a raster.
  clear_exchange(r);
  r->jobs_sent = r->results_taken = r->uploads = r->failed_rasters = 0;
  r->last_failure = 0;
}

uint32_t text_renderer_recreate(TextRenderer* r, GpuDevice* device) {
  if (device == nullptr || r->coverage == nullptr) return kHrRendererUnexpected;
  // Only the GPU side is replaced. The thread, the rings and the coverage store live on, which is
  // what allows a shown raster to be uploaded again without a new job.
  text_renderer_release_gpu(r);
  const uint32_t hr = text_renderer_pipeline_create(r, device);
  if (hr != kHrOk) return hr;
  // Comes after the new buffer exists, since it marks the stored raster as ready to be copied
  // there.
  text_renderer_device_recreated(r);
  return kHrOk;
}

bool status_draw(StatusRenderer* r, const OverlayTarget& target, const ToastState* toast, TextFrameFences fences) {
  if (!draw_ready(r)) return false;
  // The upload precedes the constants because it may change the shown raster and the current slot
  // that they describe.
  text_renderer_upload(r, fences.completed);
  Status constants;
  status_constants_fill(r, toast, fences.frame, &constants);
  return draw_coverage(r, target, &constants, status_scissor(toast, target.width, target.height));
}

bool palette_draw(PaletteRenderer* r, const OverlayTarget& target, const PaletteState* palette,
                  TextFrameFences fences) {
  // Results are taken here as well as in palette_text_update, so a raster finished between the two
  // calls still makes this frame. The toast's draw leaves that to status_text_update.
  text_renderer_take_results(r, nullptr, 0);
  if (!draw_ready(r)) return false;
  text_renderer_upload(r, fences.completed);
  Palette constants;
  palette_constants_fill(r, palette, fences.frame, &constants);
  return draw_coverage(r, target, &constants, palette_scissor(palette, target.width, target.height));
}

}  // namespace media::render
