// The glyph atlas and subtitle drawing: the presentation thread's half of
// the SubtitleRenderer (subtitle_layout.h). Each frame it stamps the glyphs
// of the cues on screen and of those starting within 10 s, requests missing
// outlines from the layout thread, builds finished outlines into a 96 x 96
// texel cell of a signed-distance atlas (R32_FLOAT, 32 cells a row) with one
// dispatch, and draws every glyph of a ready cue as one quad whose pixel
// program gives the fill, an outline and a soft shadow.
//
// A cell is either on the free stack or owned by exactly one glyph in state
// 1 (requested), 2 (outline ready) or 3 (resident). A cue is drawn only when
// all its glyphs are resident, empty or failed: never half a cue.
//
// Threads: the presentation thread runs everything here but the GPU
// objects' creation, which the layout thread runs once at its start (and a
// reset on the presentation thread afterwards). Nothing allocates after the
// objects are made.
#pragma once
#include <cstdint>

#include "engine/platform/gpu/gpu_graphics.h"
#include "engine/subtitles/glyph_shaders.h"
#include "engine/subtitles/subtitle_layout.h"

namespace media::subtitles {

inline constexpr uint64_t kGlyphUploadPartBytes = 1314816;
inline constexpr uint32_t kGlyphUploadParts = 4;
inline constexpr uint64_t kGlyphUploadBytes = kGlyphUploadPartBytes * kGlyphUploadParts;  // 5,259,264
inline constexpr uint64_t kGlyphQuadsOffset = 0;
inline constexpr uint64_t kGlyphBuildRecordsOffset = 262144;
inline constexpr uint64_t kGlyphEdgesOffset = 266240;
inline constexpr uint32_t kGlyphQuadsPerFrame = 8192;
inline constexpr uint32_t kGlyphBuildsPerFrame = 64;
inline constexpr uint32_t kGlyphEdgesPerFrame = 65536;
inline constexpr uint32_t kGlyphAtlasWidth = kGlyphAtlasColumns * kGlyphCellTexels;  // 3072
inline constexpr uint32_t kSubtitleActiveCues = 4;
inline constexpr uint32_t kSubtitleUpcomingCues = 64;
inline constexpr int64_t kSubtitleLookAhead = 100000000;  // 10 s in 100 ns
static_assert(kGlyphQuadsOffset + kGlyphQuadsPerFrame * sizeof(GlyphQuad) <= kGlyphBuildRecordsOffset);
static_assert(kGlyphBuildRecordsOffset + kGlyphBuildsPerFrame * sizeof(GlyphBuildRecord) <= kGlyphEdgesOffset);
static_assert(kGlyphEdgesOffset + uint64_t(kGlyphEdgesPerFrame) * sizeof(GlyphEdge) == kGlyphUploadPartBytes);

enum GlyphState : uint8_t {
  kGlyphNew = 0,
  kGlyphRequested = 1,
  kGlyphOutlineReady = 2,
  kGlyphResident = 3,
  kGlyphEmpty = 4,
  kGlyphFailed = 5,
};

enum SubtitleGpuState : uint32_t {
  kSubtitleGpuPending = 0,
  kSubtitleGpuReady = 1,
  kSubtitleGpuFailed = 2,
};

// The fence values of a draw: what the GPU has completed, and the value this
// frame's list will signal (0: no fence, any part may be used).
struct SubtitleFences {
  uint64_t completed;
  uint64_t frame;
};

// Where a draw goes: a direct list and the render target (an R8G8B8A8 view
// at `rtv_index` of `rtv_heap`).
struct SubtitleTarget {
  platform::GpuCommandList* list;
  platform::GpuDescriptorHeap* rtv_heap;
  uint32_t rtv_index;
  uint32_t width;
  uint32_t height;
};

// Font size in pixels for a W x H target: the user scale is clamped to
// [0.5, 8] (not finite: 1); max(1, min(max(18 s, H / 24), 0.92 W / 34)).
float subtitle_font_px(uint32_t width, uint32_t height, float user_scale);

// The atlas's start state (the layout side's start calls it once the
// tables exist): every entry new, every cell free with cell 0 on top, all
// staging slots free, nothing pending, counters and stamps 0.
void glyph_cache_clear(SubtitleRenderer* renderer);

// The per-frame cache work at media time `t`: collects outlines, stamps the
// glyphs of the active and upcoming cues, hints the layout thread and
// requests outlines (the first refused request ends the frame's requests).
// Nothing without a cue list or glyph cache.
void subtitle_schedule(SubtitleRenderer* renderer, int64_t t);

// Requests the outline of glyph entry `entry` (state 0): a free staging slot,
// a free cell (or the resident one wanted longest ago, never one wanted this
// frame) and a request slot. false, with nothing changed but a possible
// eviction, when one of them is missing.
bool glyph_request(SubtitleRenderer* renderer, uint32_t entry);

// Takes every finished outline from the result ring: edges go pending,
// empty and failed outlines give their cell and staging slot back.
void subtitle_collect_outlines(SubtitleRenderer* renderer);

// Draws the ready active cues at `t` into `target`, stacked upwards from
// `bottom_margin` pixels above its bottom edge; writes their indices (up to
// `capacity`) to `out` and returns how many cues were ready (0: nothing
// drawn: no cue list, GPU state not ready, empty target, every upload part
// still in use, or no ready cue).
uint32_t subtitle_draw(SubtitleRenderer* renderer, const SubtitleTarget& target, int64_t t, float bottom_margin,
                       float user_scale, SubtitleFences fences, uint32_t* out, uint32_t capacity);

// Active cues at `t` (at most 4) that are laid out and whose glyphs all have
// their outlines (states 2 to 5), written to `out` up to `capacity`; 0
// without a cue list or with the GPU state not ready.
uint32_t subtitle_ready_cue_count(const SubtitleRenderer* renderer, int64_t t, uint32_t* out, uint32_t capacity);

// The GPU objects: atlas, heaps, mapped upload buffer, both root signatures
// and pipelines. kHrOk, kHrInvalidArg (no device, no cells), or the
// device's failure, with everything made so far released.
uint32_t subtitle_renderer_create_gpu(SubtitleRenderer* renderer, platform::GpuDevice* device);

// Waits (1 ms steps, at most 5 s) while the layout thread still makes the
// objects, then releases them. Harmless when there are none.
void subtitle_renderer_release_gpu(SubtitleRenderer* renderer);

// After a device change: kHrUnexpected without device, queue or cue list.
// Resident glyphs become new (cells freed), the free stack is rebuilt from
// every unowned cell (cell 0 on top), fences and the cleared flag go, and
// the objects are made again here; the result and the GPU state are stored.
// Requested and outline-ready glyphs keep their cells.
uint32_t subtitle_renderer_reset(SubtitleRenderer* renderer, platform::GpuDevice* device, platform::GpuQueue* queue);

}  // namespace media::subtitles
