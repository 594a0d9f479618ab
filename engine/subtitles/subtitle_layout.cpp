/*
 * Turns cue text into positioned glyph instances, and glyph shapes into edge lists scaled to fit
 * an atlas cell, on one background thread. On the first path a cue's UTF-8 becomes UTF-16 lines,
 * the platform's text layout turns those into glyph runs, and the collector appends instances that
 * refer to shared (face, glyph) keys. On the second, outline requests name a key through one ring,
 * the flattened edges go into the requested staging slot, and a result leaves through a second
 * ring. A renderer is constructed, started, then stopped; its tables live in the caller's arena.
 * Other threads may read a cue's record and instances only after acquiring its laid_out flag.
 */
#include "engine/subtitles/subtitle_layout.h"

#include <cmath>
#include <cstring>
#include <thread>

#include "engine/platform/clock/clock.h"
#include "engine/platform/status.h"
#include "engine/platform/text/text.h"
#include "engine/subtitles/glyph_atlas.h"

namespace media::subtitles {

using platform::kHrInvalidArg;
using platform::kHrNotImplemented;
using platform::kHrOk;
using platform::kHrOutOfMemory;
using platform::kHrUnexpected;

namespace {

constexpr uint32_t kHrBounds = 0x8000000Bu;  // E_BOUNDS: an outline passed its edge buffer
constexpr uint32_t kOutlineAttempts = 5;
// A squared distance in layout units, so 0.0064 allows 0.08 units of deviation on the first
// attempt.
constexpr float kFirstTolerance = 0.0064f;
constexpr uint32_t kMaxBezierDepth = 10;
// Ink plus both margins take at most 80 + 2 * 8 = 96 cell pixels in each direction.
constexpr float kCellInk = 80.0f;     // the largest glyph extent in cell pixels
constexpr float kCellMargin = 8.0f;   // cell pixels kept free on every side
constexpr int64_t kStartWait100ns = 100000000;  // 10 s for the thread to run

// ---- the Collector: every placed glyph becomes an instance ----------------

struct Collector {
  GlyphKey* keys;
  // Holds key index + 1, so that 0 can mean an empty slot; the table must be zeroed before the
  // first lookup.
  uint32_t* hash;
  GlyphInstance* instances;
  uint32_t key_count;
  uint32_t instance_count;
  uint32_t runs;
  uint32_t rtl_runs;
  // Counts distinct (face, glyph 0) keys, not how often such a glyph occurs in the text.
  uint32_t missing_glyphs;
  // Glyphs that got no instance because a table was full, plus one for each line whose layout
  // failed.
  uint32_t dropped;
  platform::TextFace* faces[kMaxFontFaces];
  // Stops at kMaxFontFaces; further faces still get keys but are not listed or counted.
  uint32_t face_count;
};

// With the identity transform and the scale of 1 below, this lets glyph positions arrive in layout
// units, not rounded to pixels.
bool collector_pixel_snapping_disabled(void*) { return true; }

void collector_current_transform(void*, float matrix[6]) {
  const float identity[6] = {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
  std::memcpy(matrix, identity, sizeof identity);
}

float collector_pixels_per_dip(void*) { return 1.0f; }

// The shift drops low address bits that alignment leaves mostly constant. A collision costs only
// extra probes, since the lookup compares both face and glyph.
uint32_t glyph_hash_of(const platform::TextFace* face, uint16_t glyph) {
  const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(face) >> 4);
  return (address * 0x9E3779B1u) ^ (static_cast<uint32_t>(glyph) * 0x85EBCA77u);
}

// Ink size is the advance minus both side bearings, in design units. A space with advance 500,
// left bearing 0 and right bearing 500 has 0 units of ink and counts as empty. When the metrics
// can't be read the glyph is taken to have ink, so it isn't lost.
bool empty_ink(platform::TextFace* face, uint16_t glyph) {
  platform::TextGlyphDesignMetrics m{};
  if (platform::text_face_design_metrics(face, glyph, &m) != kHrOk) return false;
  return m.advance_width - m.left_side_bearing - m.right_side_bearing < 1 ||
         m.advance_height - m.top_side_bearing - m.bottom_side_bearing < 1;
}

// The key index of (face, glyph), made when new; UINT32_MAX when the glyph
// is dropped (the tables are full).
uint32_t collector_key(Collector* c, platform::TextFace* face, uint16_t glyph) {
  const uint32_t h = glyph_hash_of(face, glyph);
  // Linear probing that wraps through the mask, which works only while kGlyphHashSlots is a power
  // of two. Entries are never removed, so the first empty slot proves that the key is absent.
  for (uint32_t probe = 0; probe < kGlyphHashSlots; ++probe) {
    uint32_t& slot = c->hash[(h + probe) & (kGlyphHashSlots - 1)];
    if (slot != 0) {
      const GlyphKey& key = c->keys[slot - 1];
      if (key.face == face && key.glyph == glyph) return slot - 1;
      continue;
    }
    // Checked only at an empty slot, so keys made earlier are still found when the key table is
    // full.
    if (c->key_count == kGlyphKeyCapacity) return UINT32_MAX;
    const uint32_t index = c->key_count++;
    // One reference per key keeps the face alive after the layout that delivered it; the layout
    // thread gives it back before it ends.
    platform::text_face_add_ref(face);
    c->keys[index] = GlyphKey{face, glyph, empty_ink(face, glyph) ? uint8_t{1} : uint8_t{0}, {}};
    if (glyph == 0) ++c->missing_glyphs;
    bool known = false;
    for (uint32_t i = 0; i < c->face_count && !known; ++i) known = c->faces[i] == face;
    if (!known && c->face_count < kMaxFontFaces) c->faces[c->face_count++] = face;
    // The slot is a reference into the hash table, so this assignment is what makes the new key
    // findable.
    slot = index + 1;
    return index;
  }
  return UINT32_MAX;
}

// Walks the run with a pen that moves right for even bidi levels and left for odd ones. An
// instance stores its glyph's left origin, so a right-to-left glyph is placed one advance before
// the pen. With x = 100 and advances 10 and 20, left-to-right glyphs land at 100 and 110,
// right-to-left ones at 90 and 70. Full tables only raise the dropped count; the run still reports
// success, so the layout goes on.
uint32_t collector_draw_glyph_run(void* context, float x, float y, const platform::TextGlyphRun* run) {
  Collector* c = static_cast<Collector*>(context);
  ++c->runs;
  const bool rtl = (run->bidi_level & 1) != 0;
  if (rtl) ++c->rtl_runs;
  const float direction = rtl ? -1.0f : 1.0f;
  // Outlines are extracted at kLayoutFontSize, so runs of another size reuse the same key and
  // differ only in this factor.
  const float em_scale = run->font_size / kLayoutFontSize;
  float pen = x;
  for (uint32_t i = 0; i < run->glyph_count; ++i) {
    const float advance = run->advances ? run->advances[i] : 0.0f;
    const float dx = run->offsets ? run->offsets[2 * i] : 0.0f;
    const float dy_down = run->offsets ? run->offsets[2 * i + 1] : 0.0f;
    const uint32_t key = collector_key(c, run->face, run->glyphs[i]);
    if (key == UINT32_MAX) {
      ++c->dropped;
    } else if (c->instance_count < kGlyphInstanceCapacity) {
      c->instances[c->instance_count++] =
          GlyphInstance{dx * direction + pen - (rtl ? advance : 0.0f), y + dy_down, em_scale, key};
    } else {
      ++c->dropped;
    }
    // The pen moves for dropped glyphs too, which keeps the rest of the run in place.
    pen += advance * direction;
  }
  return kHrOk;
}

// Serves two entries of the painter table; lines are accepted and not drawn, so they don't make a
// layout fail.
uint32_t collector_draw_line(void*, float, float, const platform::TextUnderline*) { return kHrOk; }
uint32_t collector_draw_inline_object(void*, float, float) { return kHrNotImplemented; }

constexpr platform::TextPainter kCollectorPainter = {
    collector_pixel_snapping_disabled, collector_current_transform, collector_pixels_per_dip,
    collector_draw_glyph_run,          collector_draw_line,         collector_draw_line,
    collector_draw_inline_object,
};

// ---- the Outline: a glyph's figures flattened into a staging slot ---------

struct Outline {
  // Points into the staging slot being filled; the outline doesn't own it.
  OutlineEdge* edges;
  uint32_t count;
  uint32_t capacity;
  uint32_t winding;
  // Stays set until the next attempt clears it, so one lost edge spoils the whole attempt.
  uint8_t overflow;
  float tolerance;
  platform::TextPoint current;
  platform::TextPoint start;
};

void outline_append(Outline* o, platform::TextPoint a, platform::TextPoint b) {
  // Edges past the capacity are dropped, but the walk continues; outline_close then reports the
  // failure, and the extraction tries again with a coarser tolerance.
  if (o->count == o->capacity) {
    o->overflow = 1;
    return;
  }
  o->edges[o->count++] = OutlineEdge{a.x, a.y, b.x, b.y};
}

// An edge from the current point to `p` unless they are equal; `p` becomes current.
void outline_add_point(Outline* o, platform::TextPoint p) {
  // Skipping equal points avoids zero-length edges, for example when a figure that already ends at
  // its start is closed.
  if (p.x != o->current.x || p.y != o->current.y) outline_append(o, o->current, p);
  o->current = p;
}

float cross(platform::TextPoint a, platform::TextPoint b) { return a.x * b.y - a.y * b.x; }
platform::TextPoint minus(platform::TextPoint a, platform::TextPoint b) { return {a.x - b.x, a.y - b.y}; }
platform::TextPoint mid(platform::TextPoint a, platform::TextPoint b) { return {(a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f}; }

// Splits the cubic at its midpoint until both controls lie within the
// tolerance of the chord (at most kMaxBezierDepth levels).
void outline_subdivide_bezier(Outline* o, platform::TextPoint p0, platform::TextPoint p1, platform::TextPoint p2,
                              platform::TextPoint p3, uint32_t depth) {
  // Each cross product is a control point's distance from the chord times the chord length, so the
  // test compares the squared sum of both distances with the tolerance, without a root or a
  // division. The depth limit caps one cubic at 2^10 = 1024 edges.
  const platform::TextPoint c = minus(p3, p0);
  const float spread = std::fabs(cross(minus(p2, p0), c)) + std::fabs(cross(minus(p1, p0), c));
  if (depth >= kMaxBezierDepth || (c.x * c.x + c.y * c.y) * o->tolerance >= spread * spread) {
    outline_add_point(o, p3);
    return;
  }
  // De Casteljau's construction: repeated midpoints give both halves' control points, and m lies
  // on the curve where they meet.
  const platform::TextPoint p01 = mid(p0, p1), p12 = mid(p1, p2), p23 = mid(p2, p3);
  const platform::TextPoint p012 = mid(p01, p12), p123 = mid(p12, p23);
  const platform::TextPoint m = mid(p012, p123);
  // The first half must come first, because edges are chained from the current point that the
  // previous piece left behind.
  outline_subdivide_bezier(o, p0, p01, p012, m, depth + 1);
  outline_subdivide_bezier(o, m, p123, p23, p3, depth + 1);
}

void outline_set_fill_mode(void* context, uint8_t mode) {
  static_cast<Outline*>(context)->winding = mode == platform::kTextFillWinding ? 1u : 0u;
}

void outline_set_segment_flags(void*, uint32_t) {}

void outline_begin_figure(void* context, platform::TextPoint start, uint8_t) {
  Outline* o = static_cast<Outline*>(context);
  o->current = start;
  o->start = start;
}

// The points continue from the current point, so n points give at most n edges.
void outline_add_lines(void* context, const platform::TextPoint* points, uint32_t count) {
  Outline* o = static_cast<Outline*>(context);
  for (uint32_t i = 0; i < count; ++i) outline_add_point(o, points[i]);
}

// Here count is the number of curves, each with three points: two controls and an end. The start
// is the current point, which the previous curve moved to its own end.
void outline_add_beziers(void* context, const platform::TextPoint* points, uint32_t count) {
  Outline* o = static_cast<Outline*>(context);
  for (uint32_t i = 0; i < count; ++i)
    outline_subdivide_bezier(o, o->current, points[3 * i], points[3 * i + 1], points[3 * i + 2], 0);
}

// Every figure is closed, whatever the font says.
void outline_end_figure(void* context, uint8_t) {
  Outline* o = static_cast<Outline*>(context);
  outline_add_point(o, o->start);
}

// The sink's callbacks return nothing, so an overflow can only be reported here, at the end of the
// outline.
uint32_t outline_close(void* context) { return static_cast<Outline*>(context)->overflow ? kHrBounds : kHrOk; }

constexpr platform::TextOutlineSink kOutlineSink = {
    outline_set_fill_mode, outline_set_segment_flags, outline_begin_figure, outline_add_lines,
    outline_add_beziers,   outline_end_figure,        outline_close,
};

}  // namespace

// The layout thread's state: on its stack for the thread's life.
struct SubtitleLayoutContext {
  SubtitleRenderer* renderer;
  platform::TextFactory* factory;
  // Usable only while format_ready is set; without it every cue is laid out empty.
  platform::TextFormat format;
  bool format_ready;
  Collector collector;
  // The cue laid out last; the search for the next one starts here.
  uint32_t last_cue;
  uint16_t text[kCueTextUnits];
};

namespace {

// The tables, rings, device and queue forgotten: a stopped renderer's pointers.
void forget_tables(SubtitleRenderer* r) {
  // A null cue list marks the renderer as stopped, and the start call accepts only such a
  // renderer. The tables themselves belong to the arena and are not freed here.
  r->cue_list = nullptr;
  r->device.store(nullptr, std::memory_order_relaxed);
  r->queue = nullptr;
  r->keys = nullptr;
  r->hash = nullptr;
  r->instances = nullptr;
  r->cue_layouts = nullptr;
  r->staging = nullptr;
  r->glyph_cache = nullptr;
  r->cell_map = nullptr;
  r->free_cell_stack = nullptr;
  r->free_cells = 0;
  core::spsc_ring_construct(&r->requests);
  core::spsc_ring_construct(&r->results);
}

}  // namespace

// Must run once before the first start, which reads cue_list to tell whether the renderer is in
// use.
void subtitle_renderer_construct(SubtitleRenderer* r) {
  forget_tables(r);
  platform::thread_construct(&r->thread);
  platform::event_construct(&r->event);
  r->layout_hint.store(0, std::memory_order_relaxed);
  r->laid_out_cues.store(0, std::memory_order_relaxed);
  r->stop.store(0, std::memory_order_relaxed);
  r->started.store(0, std::memory_order_relaxed);
  r->text_error.store(0, std::memory_order_relaxed);
  r->gpu_result.store(0, std::memory_order_relaxed);
  r->gpu_state.store(0, std::memory_order_relaxed);
  for (std::atomic<uint32_t>& s : r->stats) s.store(0, std::memory_order_relaxed);
  r->cell_count = 0;
  r->resident = r->generated = r->evictions = r->failed = r->atlas_overflows = 0;
  r->no_cell = 0;
  r->free_staging_mask = ~uint64_t{0};
  for (PendingBuild& p : r->pending_builds) p = PendingBuild{0, 0, 0, 0};
  r->pending_count = 0;
  r->frame_stamp = 0;
  r->last_hint = UINT32_MAX;
  r->draw_root = r->build_root = nullptr;
  r->draw_pipeline = nullptr;
  r->build_pipeline = nullptr;
  r->atlas = r->upload = nullptr;
  r->shader_heap = r->cpu_heap = nullptr;
  r->upload_mapping = nullptr;
  for (uint64_t& f : r->part_fences) f = 0;
  r->next_part = 0;
  r->atlas_width = r->atlas_height = 0;
  r->descriptor_size = 0;
  r->atlas_cleared = 0;
}

namespace {

// Takes every table from the arena; false when it refuses one.
bool take_tables(SubtitleRenderer* r, core::Arena* arena, uint32_t cue_count) {
  r->keys = static_cast<GlyphKey*>(core::arena_alloc(arena, sizeof(GlyphKey) * kGlyphKeyCapacity, 8));
  r->hash = static_cast<uint32_t*>(core::arena_alloc(arena, sizeof(uint32_t) * kGlyphHashSlots, 64));
  r->instances =
      static_cast<GlyphInstance*>(core::arena_alloc(arena, sizeof(GlyphInstance) * kGlyphInstanceCapacity, 4));
  // The count is widened first, so that the product is formed in 64 bits.
  r->cue_layouts = static_cast<CueLayout*>(core::arena_alloc(arena, sizeof(CueLayout) * uint64_t{cue_count}, 4));
  r->staging = static_cast<OutlineEdge*>(
      core::arena_alloc(arena, sizeof(OutlineEdge) * uint64_t{kStagingSlots} * kStagingEdges, 16));
  r->glyph_cache =
      static_cast<GlyphCacheEntry*>(core::arena_alloc(arena, sizeof(GlyphCacheEntry) * kGlyphKeyCapacity, 4));
  r->cell_map = static_cast<uint32_t*>(core::arena_alloc(arena, sizeof(uint32_t) * r->cell_count, 64));
  r->free_cell_stack = static_cast<uint32_t*>(core::arena_alloc(arena, sizeof(uint32_t) * r->cell_count, 64));
  // One check serves all the blocks. After a refusal the caller forgets the pointers, but blocks
  // already taken stay in the arena.
  if (!r->keys || !r->hash || !r->instances || !r->cue_layouts || !r->staging || !r->glyph_cache || !r->cell_map ||
      !r->free_cell_stack)
    return false;
  return core::spsc_ring_create(&r->requests, arena, kOutlineRingSlots, kOutlineRingSlotBytes) &&
         core::spsc_ring_create(&r->results, arena, kOutlineRingSlots, kOutlineRingSlotBytes);
}


}  // namespace

// Sizes and fills the tables, publishes the inputs, then starts the thread and waits until it
// runs. The device, the queue and a list with at least one cue are required, and a renderer that
// still holds a cue list is refused. Success means only that the thread is running: GPU set-up and
// text set-up report later through gpu_state, gpu_result and text_error.
uint32_t subtitle_renderer_start(SubtitleRenderer* r, platform::GpuDevice* device, platform::GpuQueue* queue,
                                 core::Arena* arena, const SubtitleCueList* cue_list) {
  if (r == nullptr || device == nullptr || queue == nullptr || r->cue_list != nullptr || arena == nullptr ||
      arena->frozen || cue_list == nullptr || cue_list->cues == nullptr || cue_list->count == 0)
    return kHrInvalidArg;
  uint64_t text_bytes = 0;
  for (uint32_t i = 0; i < cue_list->count; ++i) text_bytes += cue_list->cues[i].text_length;
  // The estimate is two cells per byte of cue text, cut to a multiple of kAtlasColumns. It is
  // compared with the cap in 64 bits before it is narrowed.
  const uint64_t cells = ((2 * text_bytes + 95) / kAtlasColumns) * kAtlasColumns;
  r->cell_count = static_cast<uint32_t>(cells < kAtlasMaxCells ? cells : kAtlasMaxCells);
  if (!take_tables(r, arena, cue_list->count)) {
    forget_tables(r);
    return kHrOutOfMemory;
  }
  // Zero is the empty mark that collector_key relies on; arena memory isn't assumed to be cleared.
  std::memset(r->hash, 0, sizeof(uint32_t) * kGlyphHashSlots);
  for (uint32_t i = 0; i < cue_list->count; ++i) {
    CueLayout& c = r->cue_layouts[i];
    c.first_instance = 0;
    c.instance_count = 0;
    c.height = 0.0f;
    c.laid_out.store(0, std::memory_order_relaxed);
  }
  for (uint32_t i = 0; i < kGlyphKeyCapacity; ++i) glyph_cache_entry_init(&r->glyph_cache[i]);
  // Cell 0 on top of the stack, so it is taken first.
  for (uint32_t i = 0; i < r->cell_count; ++i) {
    r->cell_map[i] = UINT32_MAX;
    // With 4 cells the stack holds 3, 2, 1, 0, and its last element is the top.
    r->free_cell_stack[i] = r->cell_count - 1 - i;
  }
  r->free_cells = r->cell_count;
  r->resident = r->generated = r->evictions = r->failed = 0;
  r->pending_count = 0;
  r->frame_stamp = 0;
  r->last_hint = UINT32_MAX;
  r->layout_hint.store(0, std::memory_order_relaxed);
  r->laid_out_cues.store(0, std::memory_order_relaxed);
  for (std::atomic<uint32_t>& s : r->stats) s.store(0, std::memory_order_relaxed);
  r->stop.store(0, std::memory_order_relaxed);
  r->started.store(0, std::memory_order_relaxed);
  r->text_error.store(0, std::memory_order_relaxed);
  r->gpu_result.store(0, std::memory_order_relaxed);
  // These must be in place before the thread starts, because it reads the device and the tables
  // without waiting for anything.
  r->cue_list = cue_list;
  r->queue = queue;
  r->device.store(device, std::memory_order_relaxed);
  r->gpu_state.store(0, std::memory_order_release);
  uint32_t os_error = 0;
  if (!platform::event_create(&r->event, false, false, &os_error) ||
      !platform::thread_start(&r->thread, kSubtitleThreadName, subtitle_layout_thread_entry, r, &os_error)) {
    // No thread is running at this point, so the tables can be dropped without a join.
    platform::event_destroy(&r->event);
    forget_tables(r);
    return platform::hresult_from_win32(os_error);
  }
  // The thread sets its flag first thing; the wait is bounded all the same.
  const int64_t give_up = platform::clock_now_100ns() + kStartWait100ns;
  // The acquire pairs with the thread's first store. That store comes before the GPU set-up, so
  // slow device work doesn't count against the limit.
  while (r->started.load(std::memory_order_acquire) == 0) {
    if (platform::clock_now_100ns() > give_up) {
      subtitle_renderer_stop(r);
      return kHrUnexpected;
    }
    std::this_thread::yield();
  }
  return kHrOk;
}

// Ends the thread, then takes down what it used: event, GPU objects, table pointers, in that
// order. It blocks until the thread has ended, with no upper limit. A renderer whose thread never
// started skips the join, and null is ignored.
void subtitle_renderer_stop(SubtitleRenderer* r) {
  if (r == nullptr) return;
  if (r->thread.started) {
    // Set before the signal, so that a thread woken by the event finds the flag.
    r->stop.store(1, std::memory_order_release);
    platform::event_signal(&r->event);
    // The thread ends within one round (its wait ends on the event).
    while (!platform::thread_join(&r->thread, 1000)) platform::event_signal(&r->event);
  }
  // Only after the join, since the thread waits on this event.
  platform::event_destroy(&r->event);
  // The thread gave back its keys' face references before its text factory
  // closed (the faces live in that factory).
  subtitle_renderer_release_gpu(r);
  forget_tables(r);
}

// Removes <...> tags, decodes the eight references below and turns CR and CR LF into LF. "<i>A
// &amp; B</i>" gives the 5 units of "A & B". Returns the number of units, without a terminator.
// Malformed UTF-8 or text longer than kCueTextUnits gives 0, so a cue is rejected whole and never
// cut short.
uint32_t cue_text_to_utf16(TextView cue_text, uint16_t out[kCueTextUnits]) {
  struct Reference {
    const char* text;
    uint32_t length;
    uint16_t unit;
  };
  static constexpr Reference kReferences[] = {
      {"&amp;", 5, 0x26},  {"&lt;", 4, 0x3C},    {"&gt;", 4, 0x3E},    {"&nbsp;", 6, 0xA0},
      {"&lrm;", 5, 0x200E}, {"&rlm;", 5, 0x200F}, {"&quot;", 6, 0x22}, {"&apos;", 6, 0x27},
  };
  const uint8_t* p = cue_text.data;
  const uint64_t n = cue_text.data ? cue_text.size : 0;
  uint32_t written = 0;
  auto put = [&](uint32_t unit) {
    if (written == kCueTextUnits) return false;
    out[written++] = static_cast<uint16_t>(unit);
    return true;
  };
  uint64_t i = 0;
  while (i < n) {
    if (p[i] == '<') {
      // A '<' with no '>' after it stays as text, as in "a < b". The search isn't limited to one
      // line, so a tag may span a line end. For a '<' in last place the length is 0 and nothing is
      // found.
      const void* close = std::memchr(p + i + 1, '>', n - i - 1);
      if (close != nullptr) {
        i = static_cast<uint64_t>(static_cast<const uint8_t*>(close) - p) + 1;
        continue;
      }
    }
    if (p[i] == '&') {
      bool matched = false;
      for (const Reference& ref : kReferences) {
        // The scan moves past the whole reference, so its result isn't decoded again: "&amp;lt;"
        // gives the text "&lt;". An '&' that matches nothing falls through and is copied as a
        // character.
        if (n - i >= ref.length && std::memcmp(p + i, ref.text, ref.length) == 0) {
          if (!put(ref.unit)) return 0;
          i += ref.length;
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    if (p[i] == '\r') {
      ++i;
      if (i < n && p[i] == '\n') continue;  // CR LF: the LF stays
      if (!put('\n')) return 0;
      continue;
    }
    TextView rest{p + i, n - i};
    uint32_t cp = 0;
    if (!core::utf8_decode_next(&rest, &cp)) return 0;
    // The decoder shortens rest by what it consumed, so the new position follows from the bytes
    // that are left.
    i = n - rest.size;
    if (cp > 0xFFFF) {
      // Code points above 0xFFFF need a surrogate pair. For U+1F600 the remainder is 0xF600, which
      // gives 0xD83D and 0xDE00.
      if (!put(0xD800 + ((cp - 0x10000) >> 10)) || !put(0xDC00 + ((cp - 0x10000) & 0x3FF))) return 0;
    } else if (!put(cp)) {
      return 0;
    }
  }
  return written;
}

// Lays out each line on its own, because each may have its own reading direction, and stacks them
// by height. The cue's instances form one contiguous range, since only this thread appends to the
// table. A cue whose text or layout fails is still marked as laid out, perhaps empty, so it isn't
// tried again.
void subtitle_layout_cue(SubtitleLayoutContext* ctx, uint32_t index) {
  SubtitleRenderer* r = ctx->renderer;
  Collector& c = ctx->collector;
  const SubtitleCue& cue = r->cue_list->cues[index];
  const uint32_t first = c.instance_count;
  float height = 0.0f;
  const uint32_t units =
      ctx->format_ready ? cue_text_to_utf16(TextView{cue.text, cue.text_length}, ctx->text) : 0;
  if (units > 0) {
    const uint8_t paragraph = platform::text_first_strong_direction(ctx->text, units);
    uint32_t line_start = 0;
    // Runs one step past the last unit, so the end of the text closes the last line. "Hi\nyou" has
    // 6 units and yields units 0..1 at u = 2 and 3..5 at u = 6.
    for (uint32_t u = 0; u <= units; ++u) {
      if (u < units && ctx->text[u] != '\n') continue;
      const uint32_t length = u - line_start;
      const uint16_t* line = ctx->text + line_start;
      line_start = u + 1;
      if (length == 0) continue;  // empty lines add no height
      uint8_t strong = platform::text_first_strong_direction(line, length);
      // A line without a strong character, such as one of digits only, follows the whole cue's
      // direction. When that is 0 too, the line is read left to right.
      if (strong == 0) strong = paragraph;
      const bool rtl = strong == 2;
      platform::TextLayout* layout = nullptr;
      platform::TextMetrics metrics{};
      uint32_t hr = platform::text_layout_create(ctx->factory, &ctx->format, line, length, kLayoutBoxWidth,
                                                 kLayoutBoxHeight,
                                                 rtl ? platform::kReadingRightToLeft : platform::kReadingLeftToRight,
                                                 &layout);
      if (hr == kHrOk) hr = platform::text_layout_metrics(layout, &metrics);
      // The height of the lines before is the vertical origin, so the collector receives positions
      // relative to the top of the cue.
      if (hr == kHrOk) hr = platform::text_layout_draw(layout, &kCollectorPainter, &c, 0.0f, height);
      if (hr == kHrOk && rtl) r->stats[kStatRtlLines].fetch_add(1, std::memory_order_relaxed);
      if (hr != kHrOk) ++c.dropped;
      // A line that fails only while drawing still adds its height; when the metrics failed, the
      // value is still 0.
      if (layout != nullptr && std::isfinite(metrics.height)) height += metrics.height;
    }
  }
  CueLayout& out = r->cue_layouts[index];
  out.first_instance = first;
  out.instance_count = c.instance_count - first;
  out.height = height;
  // The collector is private to this thread; the atomics publish its running totals, so these are
  // stores and not additions.
  r->stats[kStatInstances].store(c.instance_count, std::memory_order_relaxed);
  r->stats[kStatGlyphRuns].store(c.runs, std::memory_order_relaxed);
  r->stats[kStatRtlRuns].store(c.rtl_runs, std::memory_order_relaxed);
  r->stats[kStatMissingGlyphs].store(c.missing_glyphs, std::memory_order_relaxed);
  r->stats[kStatDistinctGlyphs].store(c.key_count, std::memory_order_relaxed);
  r->stats[kStatFontFaces].store(c.face_count, std::memory_order_relaxed);
  r->stats[kStatDroppedGlyphs].store(c.dropped, std::memory_order_relaxed);
  // The instances and the record before the flag: readers acquire it.
  out.laid_out.store(1, std::memory_order_release);
  r->laid_out_cues.fetch_add(1, std::memory_order_release);
}

// Flattens one glyph into its staging slot, then moves and scales the edges into cell pixels. A
// glyph without edges is a success with an edge count of 0; a bad index or five failed attempts
// leave the failed flag set.
OutlineResult glyph_outline_extract(SubtitleLayoutContext* ctx, OutlineRequest request) {
  SubtitleRenderer* r = ctx->renderer;
  OutlineResult result{request.glyph, request.staging_slot, 0, 1, 0.0f, 0.0f, 1.0f, 1};
  // The key count belongs to this thread's collector, so only keys that have been completely
  // written are read.
  if (request.glyph >= ctx->collector.key_count || request.staging_slot >= kStagingSlots) return result;
  const GlyphKey& key = r->keys[request.glyph];
  Outline o{r->staging + uint64_t{request.staging_slot} * kStagingEdges, 0, kStagingEdges, 1, 0, kFirstTolerance,
            {0.0f, 0.0f}, {0.0f, 0.0f}};
  float tolerance = kFirstTolerance;
  // The tolerance is a squared distance, so a factor of 16 allows four times the deviation: 0.08,
  // 0.32, 1.28, 5.12 and 20.48 units. Each attempt rewrites the slot from its beginning.
  for (uint32_t k = 0; k < kOutlineAttempts; ++k, tolerance *= 16.0f) {
    o.count = 0;
    o.overflow = 0;
    o.tolerance = tolerance;
    const uint32_t hr = platform::text_face_glyph_outline(key.face, key.glyph, kLayoutFontSize, &kOutlineSink, &o);
    if (hr == kHrOk && !o.overflow) {
      result.failed = 0;
      break;
    }
  }
  result.winding = o.winding;
  if (result.failed || o.count == 0) return result;
  float left = INFINITY, top = INFINITY, right = -INFINITY, bottom = -INFINITY;
  for (uint32_t i = 0; i < o.count; ++i) {
    const OutlineEdge& e = o.edges[i];
    left = std::fmin(left, std::fmin(e.x0, e.x1));
    right = std::fmax(right, std::fmax(e.x0, e.x1));
    top = std::fmin(top, std::fmin(e.y0, e.y1));
    bottom = std::fmax(bottom, std::fmax(e.y0, e.y1));
  }
  // The lower limit of 1 keeps the division below defined for a degenerate outline.
  const float extent = std::fmax(std::fmax(right - left, bottom - top), 1.0f);
  // Glyphs are shrunk to fit but never enlarged. An extent of 160 units gives scale 0.5 and a
  // margin of 16 units, so the ink runs from 8 to 88 cell pixels; an extent of 40 keeps scale 1
  // and a margin of 8.
  const float scale = std::fmin(kCellInk / extent, 1.0f);
  const float margin = kCellMargin / scale;
  result.origin_x = left - margin;
  result.origin_y = top - margin;
  result.scale = scale;
  result.edge_count = o.count;
  for (uint32_t i = 0; i < o.count; ++i) {
    OutlineEdge& e = o.edges[i];
    // Rewrites the edges in place, which must wait until the bounds have been taken from all of
    // them. A reader gets back to layout units with cell / scale + origin.
    e = OutlineEdge{(e.x0 - result.origin_x) * scale, (e.y0 - result.origin_y) * scale,
                    (e.x1 - result.origin_x) * scale, (e.y1 - result.origin_y) * scale};
  }
  return result;
}

namespace {

// Serves outline requests while results have room; true when any was served.
bool serve_outlines(SubtitleLayoutContext* ctx) {
  SubtitleRenderer* r = ctx->renderer;
  bool served = false;
  for (;;) {
    const void* request_slot = core::spsc_ring_peek(&r->requests);
    if (request_slot == nullptr) break;
    // Room for the answer is reserved before the request is taken. With a full result ring the
    // request stays queued for a later round.
    void* result_slot = core::spsc_ring_reserve(&r->results);
    if (result_slot == nullptr) break;
    OutlineRequest request;
    std::memcpy(&request, request_slot, sizeof request);
    const OutlineResult result = glyph_outline_extract(ctx, request);
    std::memcpy(result_slot, &result, sizeof result);
    // The commit makes the result visible to the other side, so the edges in the staging slot must
    // be finished by then.
    core::spsc_ring_commit(&r->results);
    core::spsc_ring_pop(&r->requests);
    served = true;
  }
  return served;
}

// The cue to lay out this round: the hint when it waits, else the next one
// after the last choice that is not laid out.
uint32_t next_cue(SubtitleLayoutContext* ctx) {
  SubtitleRenderer* r = ctx->renderer;
  const uint32_t count = r->cue_list->count;
  const uint32_t hint = r->layout_hint.load(std::memory_order_relaxed);
  // A hint outside the list is ignored. Relaxed loads are enough, because this thread is the one
  // that sets the flags.
  if (hint < count && r->cue_layouts[hint].laid_out.load(std::memory_order_relaxed) == 0) return hint;
  // The search wraps and ends only if some cue is still waiting, which the caller checks first.
  // With 5 cues, last choice 3, and cues 3, 4 and 0 done, it returns 1. After a hint was served,
  // the cues that follow it come next.
  uint32_t cue = ctx->last_cue < count ? ctx->last_cue : 0;
  while (r->cue_layouts[cue].laid_out.load(std::memory_order_relaxed) != 0) cue = (cue + 1) % count;
  return cue;
}

}  // namespace

// Sets up the GPU objects and the text format, then loops until stopped. Each round serves waiting
// outlines and lays out at most one cue, so a long cue backlog delays a request by about one cue.
void subtitle_layout_thread(SubtitleRenderer* r) {
  r->started.store(1, std::memory_order_seq_cst);
  // The atlas's GPU objects are made here, off the presentation thread; the
  // device is forgotten once they are.
  const uint32_t gpu = subtitle_renderer_create_gpu(r, r->device.load(std::memory_order_acquire));
  r->gpu_result.store(static_cast<int32_t>(gpu), std::memory_order_seq_cst);
  // Stored after the result, so a reader that sees the final state also finds the matching result
  // code.
  r->gpu_state.store(gpu == kHrOk ? kSubtitleGpuReady : kSubtitleGpuFailed, std::memory_order_seq_cst);
  r->device.store(nullptr, std::memory_order_release);

  // Built on this thread's stack; a failed text set-up leaves every cue laid
  // out empty, and the loop still serves outline requests.
  SubtitleLayoutContext context;
  SubtitleLayoutContext* ctx = &context;
  ctx->renderer = r;
  ctx->factory = nullptr;
  ctx->format_ready = false;
  ctx->last_cue = 0;
  // The collector writes straight into the renderer's tables; only its counters and face list live
  // on this stack.
  ctx->collector = Collector{r->keys, r->hash, r->instances, 0, 0, 0, 0, 0, 0, {}, 0};
  uint32_t hr = platform::text_factory_create(&ctx->factory, kCueTextUnits);
  if (hr == kHrOk) hr = platform::text_format_create(ctx->factory, "Segoe UI", 500, kLayoutFontSize, &ctx->format);
  if (hr == kHrOk) {
    ctx->format.text_alignment = platform::kTextAlignCentre;
    ctx->format.word_wrap = 1;
    ctx->format.design_units = 1;
    ctx->format_ready = true;
  }
  r->text_error.store(static_cast<int32_t>(hr), std::memory_order_seq_cst);

  const platform::WaitHandle wake = platform::event_wait_handle(&r->event);
  while (r->stop.load(std::memory_order_acquire) == 0) {
    bool worked = serve_outlines(ctx);
    // The counter rises once per cue, so a value below the count guarantees that next_cue finds
    // one.
    if (r->laid_out_cues.load(std::memory_order_relaxed) < r->cue_list->count) {
      const uint32_t cue = next_cue(ctx);
      subtitle_layout_cue(ctx, cue);
      ctx->last_cue = cue;
      worked = true;
    }
    // Sleeps only after a round without work. The wait has a time limit, so a request queued
    // without a signal is still picked up.
    if (!worked) platform::wait_any(&wake, 1, kLayoutIdleWaitMs);
  }

  // The keys' faces live in this factory: their references go first.
  for (uint32_t i = 0; i < ctx->collector.key_count; ++i) platform::text_face_release(r->keys[i].face);
  platform::text_factory_destroy(&ctx->factory);
}

void subtitle_layout_thread_entry(void* renderer) { subtitle_layout_thread(static_cast<SubtitleRenderer*>(renderer)); }

}  // namespace media::subtitles
