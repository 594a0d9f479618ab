// Picture analysis readback: one converted (or presented) RGBA8 picture is
// copied into a mapped readback buffer without waiting, and on a later pass,
// once the presentation fence has passed the copy, the CPU analyses it: a
// 4 x 4 grid of mean luminance, hashes of the left and right halves, the
// horizon tilt survey, the black-bar scan, and the bright-spot track of a
// test mode. At most one copy is in flight.
//
// Kinds of copy: 0 level and grid, 2 crop (both from a source the caller
// names), 1 bright spot (the present's copy of the displayed rectangle, its
// sequence the presented count), 3 shown offset (the same copy of a newly
// presented picture, measured by the shown-offset tracker).
//
// Threads: presentation thread only; the GPU copy is ordered by the
// presentation fence and the CPU never waits for it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/perception/auto_level.h"
#include "engine/perception/crop.h"
#include "engine/platform/gpu/gpu_commands.h"
#include "engine/platform/gpu/gpu_device.h"
#include "engine/render/shown_offsets.h"

namespace media::render {

struct PlayerView;
struct PresentSlot;

inline constexpr uint32_t kAnalysisRecords = 8;
inline constexpr uint32_t kBrightSpotRecords = 256;
inline constexpr uint64_t kAnalysisHashBasis = 0x14650FB0739D0383ull;

enum AnalysisKind : uint8_t {
  kAnalysisLevelGrid = 0,
  kAnalysisBrightSpot = 1,
  kAnalysisCrop = 2,
  kAnalysisShownOffset = 3,  // a presented picture, for the shown-offset log
};

struct BrightSpot {
  float x, y;  // mean position of the bright pixels
  int32_t count;
  uint32_t sequence;
};
static_assert(sizeof(BrightSpot) == 16);

struct PictureAnalysis {
  uint64_t left_hash, right_hash;  // over the columns left / right of the middle pair
  uint32_t width, height;
  uint8_t kind;
  float cells[16];  // mean 0.2126 R + 0.7152 G + 0.0722 B (0..255), row-major 4 x 4
  perception::LevelEstimate level;
  perception::CropRect crop;
  uint8_t crop_valid;
};
static_assert(offsetof(PictureAnalysis, right_hash) == 8 && offsetof(PictureAnalysis, kind) == 24);

// A source the caller names for a level/grid or crop copy: an RGBA8 texture
// (borrowed; it must outlive the copy) and the fence value after which it is
// complete.
struct AnalysisSource {
  platform::GpuResource* texture;
  uint32_t width, height;
  uint64_t fence_value;
};

struct AnalysisReadback {
  platform::GpuCommandAllocator* allocator;
  platform::GpuCommandList* list;
  platform::GpuResource* buffer;  // readback heap, the allocation size in RGBA8
  platform::GpuPlacedFootprint footprint;
  uint32_t max_width, max_height;
  uint8_t pending;
  uint64_t pending_fence;
  uint8_t level_request, level_ready;
  uint8_t crop_request, crop_ready;
  AnalysisSource level_source, crop_source;
  uint8_t kind;  // of the copy in flight
  uint32_t sequence;  // of a bright-spot copy in flight
  uint8_t bright_spot_mode;
  uint8_t present_request;  // the next present's displayed picture is analysed (a level/grid record)
  uint8_t run_level_crop;
  uint32_t width, height;  // of the copied picture
  uint32_t copies_analysed;
  PictureAnalysis results[kAnalysisRecords];
  BrightSpot track[kBrightSpotRecords];
  uint32_t track_count;
  // Of a shown-offset copy in flight: the picture's time, the width of the
  // picture region it shows (picture pixels) and the view it went through.
  int64_t shown_time;
  double shown_picture_width;
  uint32_t shown_view_key;
  ShownOffsetTracker shown;  // on while `shown.on` is set
};

// Every field zero or none.
void analysis_readback_construct(AnalysisReadback* a);
// Creates the allocator, list and a readback buffer for `width` x `height`
// RGBA8 pictures. Answers the device's HRESULT; on failure nothing is kept
// and analysis stays off.
uint32_t analysis_readback_create(AnalysisReadback* a, platform::GpuDevice* device, uint32_t width, uint32_t height);
// Releases the GPU objects; a pending copy is forgotten. Harmless twice.
void analysis_readback_release(AnalysisReadback* a);

// Runs the analyses of one picture of 4-byte pixels (R, G, B, A) of the
// given kind: a bright-spot kind appends to the track, the others fill the
// next record (the eighth and later overwrite the last).
void analysis_run_pixels(AnalysisReadback* a, const uint8_t* pixels, uint64_t pitch, uint32_t width,
                         uint32_t height, uint8_t kind, uint32_t sequence);

// The record the last non-bright-spot analysis filled, or null before any.
const PictureAnalysis* analysis_latest(const AnalysisReadback* a);

// The two-phase state machine, once per pass: 0 started a copy or analysed
// one; 1 nothing to do yet; 3 device failure (fence of all ones, or a failing
// reset, close, signal or map).
int32_t presenter_analysis_readback(PlayerView* view);

// Present step 9: in bright-spot mode, with no copy pending and the
// displayed rectangle inside the allocation, records the copy of that
// rectangle of `buffer` (in the render-target state) into `list` and makes it
// the pending bright-spot copy, complete at `fence_value` (the value this
// submission signals). true when recorded. With the shown-offset tracker on,
// a newly presented picture (`shown`, its slot; null for a redraw) is
// copied for it the same way.
bool analysis_readback_record_present(PlayerView* view, platform::GpuCommandList* list, platform::GpuResource* buffer,
                                      uint64_t fence_value, const PresentSlot* shown = nullptr);

// True when the state machine has something to do (a copy pending or a
// request raised).
bool analysis_readback_wanted(const PlayerView* view);
// The pacing pass's step: 3 when the state machine failed, else 0.
int32_t analysis_readback_run(PlayerView* view, int64_t now);

}  // namespace media::render
