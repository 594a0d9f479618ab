#include "engine/render/text_raster.h"

#include "engine/core/utf8_text.h"
#include "engine/render/command_palette.h"
#include "engine/render/status_toast.h"

namespace media::render {
namespace {

RasterKey no_key() { return RasterKey{0, 0, 0, 0.0f, 0}; }

RasterResult no_result() { return RasterResult{0, 0, 0, 0, 0.0f, 0.0f, 0.0f, 0}; }

bool same_key(const RasterKey& a, const RasterKey& b) {
  return a.valid && b.valid && a.revision == b.revision && a.width == b.width && a.height == b.height &&
         a.font_size == b.font_size;
}

// Pushes the job whose text is already in the buffer; false when the ring is
// full (nothing changes then).
bool send_job(TextRenderer* r, const RasterJob& job, const RasterKey& key) {
  void* slot = core::spsc_ring_reserve(&r->requests);
  if (slot == nullptr) return false;
  *static_cast<RasterJob*>(slot) = job;
  core::spsc_ring_commit(&r->requests);
  ++r->jobs_sent;
  r->pending_key = key;
  r->job_in_flight = 1;
  platform::event_signal(&r->wake);
  return true;
}

}  // namespace

void text_renderer_init(TextRenderer* r, uint8_t kind) {
  r->kind = kind;
  r->text = nullptr;
  r->coverage = nullptr;
  core::spsc_ring_construct(&r->requests);
  core::spsc_ring_construct(&r->results);
  platform::thread_construct(&r->thread);
  platform::event_construct(&r->wake);
  r->stop.store(0, std::memory_order_relaxed);
  r->started.store(0, std::memory_order_relaxed);
  r->start_result.store(0, std::memory_order_relaxed);
  r->pending_key = no_key();
  r->ready_key = no_key();
  r->shown_key = no_key();
  r->latest = no_result();
  r->shown = no_result();
  r->job_in_flight = 0;
  r->raster_ready = 0;
  r->jobs_sent = r->results_taken = r->uploads = r->failed_rasters = 0;
  r->last_failure = 0;
  r->root_signature = nullptr;
  r->pipeline = nullptr;
  r->upload = nullptr;
  r->upload_mapped = nullptr;
  for (uint64_t& f : r->slot_fence) f = 0;
  r->current_slot = 0;
}

bool text_renderer_present(const TextRenderer* r) { return r->coverage != nullptr && r->pipeline != nullptr; }

uint32_t text_raster_utf16(const uint8_t* utf8, uint32_t bytes, uint16_t* out, uint32_t stop_after) {
  core::TextView view{utf8, utf8 == nullptr ? 0 : bytes};
  uint32_t n = 0;
  uint32_t cp = 0;
  while (n < stop_after && core::utf8_decode_next(&view, &cp)) {
    if (cp > 0xFFFF) {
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
  if (r->results.header == nullptr) return 0;
  while (void* slot = core::spsc_ring_peek(&r->results)) {
    r->latest = *static_cast<const RasterResult*>(slot);
    core::spsc_ring_pop(&r->results);
    ++r->results_taken;
    ++taken;
    r->job_in_flight = 0;
    if (r->latest.status != 0) {
      // The pending key stays, so the same text in the same box is not sent
      // again until one of them changes.
      ++r->failed_rasters;
      r->last_failure = r->latest.status;
      r->ready_key = no_key();
    } else if (r->upload_mapped != nullptr) {
      r->raster_ready = 1;
      r->ready_key = r->pending_key;
      if (toast != nullptr)
        toast_update_layout(toast, r->ready_key.revision, r->latest.text_right - r->latest.text_left, now);
    } else {
      r->pending_key = no_key();
      r->ready_key = no_key();
    }
  }
  return taken;
}

void status_text_update(StatusRenderer* r, ToastState* toast, int64_t now) {
  text_renderer_take_results(r, toast, now);
  if (r->text == nullptr) return;
  ToastTextRect box = toast_measure(toast);
  RasterKey key{toast->text_revision, box.width < kStatusMaxWidth ? box.width : kStatusMaxWidth,
                box.height < kStatusMaxHeight ? box.height : kStatusMaxHeight, box.font_size, 1};
  if (key.width == 0 || key.height == 0 || !(key.font_size >= 1.0f) || toast->length == 0) return;
  if (same_key(r->pending_key, key) || r->job_in_flight) return;
  if (same_key(r->shown_key, key) || same_key(r->ready_key, key)) {
    r->pending_key = key;
    return;
  }
  r->ready_key = no_key();
  r->raster_ready = 0;
  uint32_t units = text_raster_utf16(toast->text, toast->length, r->text, kStatusJobUnits - 1);
  send_job(r, RasterJob{units, units, key.width, key.height, key.font_size}, key);
}

void palette_text_update(PaletteRenderer* r, PaletteState* palette) {
  text_renderer_take_results(r, nullptr, 0);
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
  if (line < budget)
    composed = text_raster_utf16(palette->composition, palette->composition_length, r->text + line, budget - line);
  send_job(r, RasterJob{line + composed, line, key.width, key.height, key.font_size}, key);
}

}  // namespace media::render
