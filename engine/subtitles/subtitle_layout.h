// Subtitle layout: the "media subtitles" thread lays out every cue once, at
// a fixed font size of 48 in a box 1632 units wide, records each placed
// glyph as an instance pointing into one shared glyph table, and on request
// flattens a glyph's outline into straight edges scaled into a 96-pixel
// atlas cell. The presentation thread (glyph_atlas.*) chooses the glyphs it
// needs, sends outline requests through one ring and takes finished edge
// lists from a second; on-screen size is a pure scale applied at draw time.
//
// Sharing without locks: the layout thread alone writes the keys, the hash,
// the instances, the cue layouts, the statistics and the staging slot of each
// request it serves; the presentation thread alone writes the glyph cache and
// the cell tables. A cue's instances are read only after its laid-out flag is
// set (release by the layout thread, acquire by the reader).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/base/arena.h"
#include "engine/base/spsc_ring.h"
#include "engine/platform/thread/thread.h"
#include "engine/subtitles/subtitle_cues.h"

namespace media::platform {
struct TextFace;
struct GpuDevice;
struct GpuQueue;
struct GpuResource;
struct GpuRootSignature;
struct GpuPipeline;
struct GpuGraphicsPipeline;
struct GpuDescriptorHeap;
}  // namespace media::platform

namespace media::subtitles {

inline constexpr float kLayoutFontSize = 48.0f;
inline constexpr float kLayoutBoxWidth = 1632.0f;
inline constexpr float kLayoutBoxHeight = 1000000.0f;
inline constexpr uint32_t kGlyphKeyCapacity = 32768;
inline constexpr uint32_t kGlyphHashSlots = 65536;
inline constexpr uint32_t kGlyphInstanceCapacity = 262144;
inline constexpr uint32_t kStagingSlots = 64;
inline constexpr uint32_t kStagingEdges = 4096;  // edges per staging slot
inline constexpr uint32_t kCueTextUnits = 4096;  // UTF-16 units of one laid-out cue
inline constexpr uint32_t kOutlineRingSlots = 64;
inline constexpr uint32_t kOutlineRingSlotBytes = 64;
inline constexpr uint32_t kMaxFontFaces = 64;    // distinct faces the statistics tell apart
inline constexpr uint32_t kAtlasCellPixels = 96;
inline constexpr uint32_t kAtlasColumns = 32;
inline constexpr uint32_t kAtlasMaxCells = 2048;
inline constexpr uint32_t kLayoutIdleWaitMs = 50;
inline constexpr char kSubtitleThreadName[] = "media subtitles";

// One distinct glyph: a face (one counted reference held per key) and a
// glyph index. Keys are never removed while the renderer runs; key i and
// glyph cache entry i describe the same glyph.
struct GlyphKey {
  platform::TextFace* face;
  uint16_t glyph;
  uint8_t empty_ink;  // the design metrics give a black box of width or height below 1
  uint8_t reserved[5];
};
static_assert(sizeof(GlyphKey) == 16);
static_assert(offsetof(GlyphKey, glyph) == 8 && offsetof(GlyphKey, empty_ink) == 10);

// One placed glyph. x, y: the glyph origin in layout units (font size 48,
// box 1632 wide, y downwards from the top of the cue); em scale: the run's
// font size / 48.
struct GlyphInstance {
  float x, y;
  float em_scale;
  uint32_t glyph;  // glyph key (and cache entry) index
};
static_assert(sizeof(GlyphInstance) == 16);

// One cue's place in the instances. The laid-out flag is written last
// (release); read it with acquire before the other fields.
struct CueLayout {
  std::atomic<uint32_t> laid_out;
  uint32_t first_instance;
  uint32_t instance_count;
  float height;  // layout units: the sum of the heights of the non-empty lines
};
static_assert(sizeof(CueLayout) == 16);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

struct OutlineRequest {
  uint32_t glyph;         // glyph entry index
  uint32_t staging_slot;  // 0..63: where the edges go
};
static_assert(sizeof(OutlineRequest) == 8);

// The edges of the request's staging slot are in cell pixels: a layout
// point p lies at ((p.x - origin_x) * scale, (p.y - origin_y) * scale).
struct OutlineResult {
  uint32_t glyph;
  uint32_t staging_slot;
  uint32_t edge_count;
  uint32_t winding;       // 1: non-zero filling, 0: even-odd
  float origin_x, origin_y;
  float scale;
  uint32_t failed;        // no tolerance flattened the outline into 4096 edges
};
static_assert(sizeof(OutlineResult) == 32);
static_assert(sizeof(OutlineRequest) <= kOutlineRingSlotBytes && sizeof(OutlineResult) <= kOutlineRingSlotBytes);

// The outline edge form: a straight segment, y downwards.
struct OutlineEdge {
  float x0, y0, x1, y1;
};
static_assert(sizeof(OutlineEdge) == 16);

// What the layout thread counts, copied to the renderer after each cue.
enum SubtitleStat : uint32_t {
  kStatInstances = 0,
  kStatGlyphRuns = 1,
  kStatRtlRuns = 2,
  kStatRtlLines = 3,
  kStatMissingGlyphs = 4,  // new keys of glyph index 0
  kStatDistinctGlyphs = 5,
  kStatFontFaces = 6,
  kStatDroppedGlyphs = 7,
  kSubtitleStats = 8,
};

// ---- the atlas's side of the renderer (glyph_atlas.* works on these) --------

// Entry i belongs to GlyphKey i. State: 0 new, 1 requested, 2 outline ready,
// 3 resident, 4 empty, 5 failed.
struct GlyphCacheEntry {
  uint32_t wanted_stamp;
  uint32_t shown_stamp;
  int32_t cell;  // -1 none
  float origin_x, origin_y;
  float scale;
  uint8_t state;
};
static_assert(sizeof(GlyphCacheEntry) == 28);

inline void glyph_cache_entry_init(GlyphCacheEntry* entry) {
  *entry = GlyphCacheEntry{0, 0, -1, 0.0f, 0.0f, 1.0f, 0};
}

// An outline received and not yet built.
struct PendingBuild {
  uint32_t glyph;
  uint32_t staging_slot;
  uint32_t edge_count;
  uint32_t winding;
};
static_assert(sizeof(PendingBuild) == 16);

// One per presenter. Constructed with subtitle_renderer_construct (the view's
// constructor), tables taken from an arena by subtitle_renderer_start.
struct SubtitleRenderer {
  const SubtitleCueList* cue_list;  // null while stopped
  GlyphKey* keys;                   // kGlyphKeyCapacity
  uint32_t* hash;                   // kGlyphHashSlots: 0 empty, else key index + 1
  GlyphInstance* instances;         // kGlyphInstanceCapacity, cue after cue
  CueLayout* cue_layouts;           // one per cue
  OutlineEdge* staging;             // kStagingSlots x kStagingEdges
  core::SpscRing requests;          // OutlineRequest: presentation -> layout
  core::SpscRing results;           // OutlineResult: layout -> presentation
  platform::Thread thread;
  platform::Event event;            // auto reset: posted requests, hints, stop
  std::atomic<uint32_t> layout_hint;     // cue wanted first
  std::atomic<uint32_t> laid_out_cues;   // the thread's count
  std::atomic<uint8_t> stop;
  std::atomic<uint8_t> started;
  std::atomic<int32_t> text_error;       // the text set-up's failure, 0 when fine
  std::atomic<int32_t> gpu_result;       // creating the GPU objects
  std::atomic<uint32_t> gpu_state;       // 0 not yet created, 1 ready, 2 failed
  std::atomic<platform::GpuDevice*> device;  // for the thread's GPU objects; it clears it
  platform::GpuQueue* queue;
  std::atomic<uint32_t> stats[kSubtitleStats];  // relaxed: counters a reader may see a cue late

  // The atlas's fields, owned by the presentation thread.
  GlyphCacheEntry* glyph_cache;     // kGlyphKeyCapacity
  uint32_t* cell_map;               // cell_count: owning entry, all ones when free
  uint32_t* free_cell_stack;        // cell_count: the top is taken first
  uint32_t free_cells;
  uint32_t cell_count;              // a multiple of 32, at most 2048
  uint32_t resident, generated, evictions, failed;
  // Glyphs of a cue on screen that found no atlas cell: every cell held a
  // glyph wanted this frame (the atlas too small for what is shown at once).
  // The layout thread's overflow is its dropped-glyph statistic.
  uint32_t atlas_overflows;
  uint8_t no_cell;  // the last refused request found no cell (presentation thread)
  uint64_t free_staging_mask;       // bit s: staging slot s is free
  PendingBuild pending_builds[kStagingSlots];
  uint32_t pending_count;
  uint32_t frame_stamp;
  uint32_t last_hint;
  platform::GpuRootSignature* draw_root;
  platform::GpuRootSignature* build_root;
  platform::GpuGraphicsPipeline* draw_pipeline;
  platform::GpuPipeline* build_pipeline;
  platform::GpuResource* atlas;
  platform::GpuResource* upload;
  platform::GpuDescriptorHeap* shader_heap;
  platform::GpuDescriptorHeap* cpu_heap;
  uint8_t* upload_mapping;
  uint64_t part_fences[4];
  uint32_t next_part;
  uint32_t atlas_width, atlas_height;
  uint32_t descriptor_size;
  uint8_t atlas_cleared;
};

// Every field set: stopped, no tables, all staging slots free, no pending
// build, the event and thread not created.
void subtitle_renderer_construct(SubtitleRenderer* renderer);

// Takes the tables from `arena`, starts the "media subtitles" thread and
// returns once it runs. kHrInvalidArg for a null device or queue, a running
// renderer, a frozen arena or an empty cue list; kHrOutOfMemory when the
// arena refuses (nothing is left in use); the OS error as a result code when
// the event or the thread cannot be made.
uint32_t subtitle_renderer_start(SubtitleRenderer* renderer, platform::GpuDevice* device, platform::GpuQueue* queue,
                                 core::Arena* arena, const SubtitleCueList* cue_list);

// Stops and joins the thread, drops the face references and the GPU
// objects, clears the cue list pointer. Safe on a stopped renderer.
void subtitle_renderer_stop(SubtitleRenderer* renderer);

// The thread body, and the entry thread_start runs.
void subtitle_layout_thread(SubtitleRenderer* renderer);
void subtitle_layout_thread_entry(void* renderer);

// The layout thread's own state (on its stack).
struct SubtitleLayoutContext;

// Lays out cue `index` (laid-out flag last).
void subtitle_layout_cue(SubtitleLayoutContext* context, uint32_t index);

// Cue text (UTF-8 with WebVTT tags and character references) to the UTF-16
// that is laid out: tags skipped, the eight references decoded, CR LF and CR
// to LF. Returns the units written, 0 for nothing to lay out (an empty text,
// invalid UTF-8, or more than 4096 units).
uint32_t cue_text_to_utf16(TextView cue_text, uint16_t out[kCueTextUnits]);

// Flattens the requested glyph's outline into its staging slot (up to five
// flatness tolerances) and scales it into a cell.
OutlineResult glyph_outline_extract(SubtitleLayoutContext* context, OutlineRequest request);

// The layout unit's statistics, for tools and tests.
inline uint32_t subtitle_stat(const SubtitleRenderer* renderer, SubtitleStat stat) {
  return renderer->stats[stat].load(std::memory_order_relaxed);
}

}  // namespace media::subtitles
