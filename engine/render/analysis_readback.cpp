/*
 * Two paths fill one readback buffer and one step drains it. presenter_analysis_readback submits
 * its own copy of a level or crop source, while analysis_readback_record_present adds a copy to
 * the present's command list; both then set pending and the fence value that completes the copy. A
 * later pass of presenter_analysis_readback sees that value reached, maps the buffer and gives the
 * pixels to analysis_run_pixels, which picks the analysis by kind. The buffer, kind and size
 * belong to the copy in flight, so both paths check pending before they record another.
 */
#include "engine/render/analysis_readback.h"

#include <cstring>

#include "engine/platform/status.h"
#include "engine/render/gpu_resources.h"
#include "engine/render/player_view.h"

namespace media::render {

using namespace platform;

namespace {

constexpr uint64_t kHashPrime = 0x100000001B3ull;
constexpr uint8_t kBrightGreen = 230;

// The xor comes before the multiply, so the result depends on byte order as well as byte values.
// Alpha is hashed too, so two pictures that differ only there get different hashes.
uint64_t hash_pixel(uint64_t h, const uint8_t* p) {
  for (uint32_t i = 0; i < 4; ++i) {
    h ^= p[i];
    h *= kHashPrime;
  }
  return h;
}

// Samples every second column of every second row and looks at the green byte alone. The stored
// count is therefore of samples, not pixels: bright samples at x 10 and 12 on one row give a mean
// x of 11 and a count of 2.
void bright_spot(AnalysisReadback* a, const uint8_t* pixels, uint64_t pitch, uint32_t width, uint32_t height,
                 uint32_t sequence) {
  uint64_t sum_x = 0, sum_y = 0;
  uint32_t count = 0;
  for (uint32_t y = 0; y < height; y += 2) {
    const uint8_t* row = pixels + uint64_t(y) * pitch;
    for (uint32_t x = 0; x < width; x += 2) {
      if (row[uint64_t(x) * 4 + 1] > kBrightGreen) {
        sum_x += x;
        sum_y += y;
        ++count;
      }
    }
  }
  // A full track keeps its first entries and drops new ones. The zero count must leave here too,
  // because the means below divide by it.
  if (a->track_count >= kBrightSpotRecords || count == 0) return;
  // Only the newest entry is compared, which is enough to stop consecutive copies with the same
  // sequence from adding a second spot.
  if (a->track_count > 0 && a->track[a->track_count - 1].sequence == sequence) return;
  a->track[a->track_count] = BrightSpot{float(double(sum_x) / count), float(double(sum_y) / count), int32_t(count),
                                        sequence};
  ++a->track_count;
}

void picture_record(AnalysisReadback* a, PictureAnalysis* r, const uint8_t* pixels, uint64_t pitch, uint32_t width,
                    uint32_t height, uint8_t kind) {
  std::memset(r, 0, sizeof *r);
  r->left_hash = kAnalysisHashBasis;
  r->right_hash = kAnalysisHashBasis;
  r->width = width;
  r->height = height;
  r->kind = kind;
  double sums[16] = {};
  uint64_t counts[16] = {};
  // The middle pair (width / 2 - 1 and width / 2) is the divider of a split
  // comparison; signed so a 1-pixel picture leaves both halves empty.
  const int64_t left_end = int64_t(width / 2) - 1;
  // With width 8 the left half is columns 0 to 2, the right half 5 to 7, and columns 3 and 4 enter
  // neither hash. A half with no columns keeps the starting basis as its hash.
  const int64_t right_start = int64_t(width / 2) + 1;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = pixels + uint64_t(y) * pitch;
    // The product is taken in 64 bits so it cannot wrap, and y < height keeps the quotient at 3 or
    // less. For height 1080, row 269 gives 0 and row 270 gives 1, so cell_row is 4 there; adding
    // the column part keeps the index below 16.
    const uint32_t cell_row = 4 * uint32_t((uint64_t(4) * y) / height);
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = row + uint64_t(x) * 4;
      const uint32_t cell = cell_row + uint32_t((uint64_t(4) * x) / width);
      sums[cell] += 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
      ++counts[cell];
      if (int64_t(x) < left_end) {
        r->left_hash = hash_pixel(r->left_hash, p);
      } else if (int64_t(x) >= right_start) {
        r->right_hash = hash_pixel(r->right_hash, p);
      }
    }
  }
  // A picture narrower or shorter than 4 pixels leaves some cells without a pixel; they read 0
  // instead of dividing by zero.
  for (uint32_t c = 0; c < 16; ++c) r->cells[c] = counts[c] != 0 ? float(sums[c] / double(counts[c])) : 0.0f;
  // When this is off, level, crop and crop_valid keep the zeros from the memset above.
  if (a->run_level_crop != 0) {
    perception::LineSurveyHistogram histogram;
    std::memset(&histogram, 0, sizeof histogram);
    perception::autolevel_survey(pixels, uint32_t(pitch), width, height, &histogram, 4, 0);
    perception::autolevel_pick_angle(&r->level, &histogram);
    perception::CropScan scan{0, 0, 0, 0};
    perception::crop_scan(pixels, uint32_t(pitch), width, height, &scan, 0, 4);
    r->crop_valid = perception::crop_validate(&scan, width, height, &r->crop) ? 1 : 0;
  }
}

// A completed value of all ones reports a lost device, yet it would compare as past every fence
// value, so it is excluded first.
bool passed(uint64_t completed, uint64_t value) { return completed != UINT64_MAX && completed >= value; }

}  // namespace

void analysis_readback_construct(AnalysisReadback* a) {
  std::memset(a, 0, sizeof *a);  // pointers null, flags and counts 0, records zero
}

// Starts by releasing what an earlier call made, so it can be called again for a new size. The
// size limits are stored last, so after a failure they stay 0.
uint32_t analysis_readback_create(AnalysisReadback* a, GpuDevice* device, uint32_t width, uint32_t height) {
  analysis_readback_release(a);
  const GpuResourceDesc desc = gpu_texture2d_desc(width, height, kFormatR8G8B8A8Unorm);
  uint64_t total = 0;
  // The layout is made for the largest picture. Smaller copies use the same footprint, so readers
  // must step rows by its row_pitch and not by width * 4.
  gpu_copyable_footprints(desc, 0, 1, 0, &a->footprint, nullptr, nullptr, &total);
  if (total == kGpuSizeInvalid) return kHrInvalidArg;
  uint32_t hr = gpu_command_allocator_create(device, kCommandListDirect, &a->allocator);
  if (hr == kHrOk) hr = gpu_command_list_create(device, kCommandListDirect, a->allocator, &a->list);
  // Closed at once so that each later copy can begin with the same reset of allocator and list.
  if (hr == kHrOk) hr = gpu_command_list_close(a->list);
  if (hr == kHrOk) hr = gpu_create_buffer(device, kGpuHeapReadback, total, kStateCopyDest, &a->buffer);
  if (hr != kHrOk) {
    analysis_readback_release(a);
    return hr;
  }
  a->max_width = width;
  a->max_height = height;
  return kHrOk;
}

// Clears only the GPU side. Requests, mode flags, records and the track survive, and the null
// buffer makes both copy paths refuse until the next create.
void analysis_readback_release(AnalysisReadback* a) {
  gpu_release_and_null(a->list);
  gpu_release_and_null(a->allocator);
  gpu_release_and_null(a->buffer);
  a->pending = 0;
  a->pending_fence = 0;
  a->max_width = 0;
  a->max_height = 0;
}

void analysis_run_pixels(AnalysisReadback* a, const uint8_t* pixels, uint64_t pitch, uint32_t width,
                         uint32_t height, uint8_t kind, uint32_t sequence) {
  if (pixels == nullptr || width == 0 || height == 0) return;
  // The mode is tested again here because it may have changed during the copy; a bright-spot copy
  // that lands after the mode went off becomes an ordinary record.
  if (a->bright_spot_mode != 0 && kind == kAnalysisBrightSpot) {
    bright_spot(a, pixels, pitch, width, height, sequence);
    return;
  }
  if (kind == kAnalysisShownOffset) {
    shown_offsets_measure(&a->shown, pixels, pitch, width, height, a->shown_picture_width, a->shown_view_key,
                          a->shown_time, sequence);
    return;
  }
  const uint32_t index = a->copies_analysed < kAnalysisRecords - 1 ? a->copies_analysed : kAnalysisRecords - 1;
  picture_record(a, &a->results[index], pixels, pitch, width, height, kind);
  ++a->copies_analysed;
}

const PictureAnalysis* analysis_latest(const AnalysisReadback* a) {
  if (a->copies_analysed == 0) return nullptr;
  const uint32_t done = a->copies_analysed - 1;
  // The counter has already moved past the record just filled, so one less names it. After 3
  // copies this is slot 2; after 10 it is slot 7, matching the clamp used when writing.
  return &a->results[done < kAnalysisRecords - 1 ? done : kAnalysisRecords - 1];
}

int32_t presenter_analysis_readback(PlayerView* view) {
  AnalysisReadback* a = &view->analysis;
  const uint64_t completed = gpu_fence_completed(view->core.fence);
  if (completed == UINT64_MAX) return 3;
  if (a->pending == 0) {
    AnalysisSource* source = nullptr;
    uint8_t kind = kAnalysisLevelGrid;
    // Level goes before crop. When both are raised, the crop request stays set and is served on a
    // later pass.
    if (a->level_request != 0 && a->level_ready != 0) {
      source = &a->level_source;
    } else if (a->crop_request != 0 && a->crop_ready != 0) {
      source = &a->crop_source;
      kind = kAnalysisCrop;
    } else {
      return 1;
    }
    // Both ready sources must be complete, not just the chosen one, so an unfinished crop source
    // also holds back a level copy.
    if ((a->level_ready != 0 && !passed(completed, a->level_source.fence_value)) ||
        (a->crop_ready != 0 && !passed(completed, a->crop_source.fence_value))) {
      return 1;
    }
    // Lowered before the source is checked, so a source that cannot be copied is not tried again
    // on every pass.
    if (kind == kAnalysisLevelGrid) {
      a->level_request = 0;
    } else {
      a->crop_request = 0;
    }
    if (a->buffer == nullptr || source->texture == nullptr || source->width == 0 || source->height == 0 ||
        source->width > a->max_width || source->height > a->max_height) {
      return 1;  // nothing that can be copied: the request is dropped
    }
    // An allocator may be reset only when the GPU has finished the commands it holds. The second
    // phase clears pending after the fence has passed, and this branch runs only with pending
    // clear.
    uint32_t hr = gpu_command_allocator_reset(a->allocator);
    if (hr != kHrOk) return 3;
    hr = gpu_command_list_reset(a->list, a->allocator);
    if (hr != kHrOk) return 3;
    const GpuBox box{0, 0, 0, source->width, source->height, 1};
    gpu_cmd_barrier(a->list, source->texture, kStateCommon, kStateCopySource);
    gpu_cmd_copy_texture_to_buffer(a->list, a->buffer, a->footprint, source->texture, 0, &box);
    gpu_cmd_barrier(a->list, source->texture, kStateCopySource, kStateCommon);
    hr = gpu_command_list_close(a->list);
    if (hr == kHrOk) hr = gpu_queue_execute(view->core.queue, a->list);
    // The signal is queued after the copy, so reaching this value means the copy is done. The
    // shared counter advances only once the signal has succeeded, so it never names a value that
    // was not queued.
    const uint64_t value = view->core.fence_value + 1;
    if (hr == kHrOk) hr = gpu_queue_signal(view->core.queue, view->core.fence, value);
    if (hr != kHrOk) return 3;
    view->core.fence_value = value;
    a->pending_fence = value;
    a->kind = kind;
    a->width = source->width;
    a->height = source->height;
    a->pending = 1;
    return 0;
  }
  if (!passed(completed, a->pending_fence)) return 1;
  // Cleared before the map, so a failing map gives up this copy and does not repeat on the next
  // pass.
  a->pending = 0;
  void* mapped = nullptr;
  if (gpu_resource_map(a->buffer, &mapped) != kHrOk || mapped == nullptr) return 3;
  const auto* pixels = static_cast<const uint8_t*>(mapped) + a->footprint.offset;
  analysis_run_pixels(a, pixels, a->footprint.row_pitch, a->width, a->height, a->kind, a->sequence);
  gpu_resource_unmap(a->buffer);
  return 0;
}

bool analysis_readback_record_present(PlayerView* view, GpuCommandList* list, GpuResource* buffer,
                                      uint64_t fence_value, const PresentSlot* shown) {
  AnalysisReadback* a = &view->analysis;
  const bool measured = a->shown.on != 0 && shown != nullptr;
  // One buffer serves every kind of copy, so a present that finds a copy in flight records nothing
  // and leaves present_request raised for a later one.
  if ((a->bright_spot_mode == 0 && a->present_request == 0 && !measured) || a->buffer == nullptr ||
      a->pending != 0 || buffer == nullptr) {
    return false;
  }
  const uint32_t* d = view->displayed_rect;  // x, y, width, height
  if (d[2] == 0 || d[3] == 0 || d[2] > a->max_width || d[3] > a->max_height) return false;
  const GpuBox box{d[0], d[1], 0, d[0] + d[2], d[1] + d[3], 1};
  // The caller's list goes on with the buffer as a render target, so the second barrier must
  // restore the state the first one left.
  gpu_cmd_barrier(list, buffer, kStateRenderTarget, kStateCopySource);
  gpu_cmd_copy_texture_to_buffer(list, a->buffer, a->footprint, buffer, 0, &box);
  gpu_cmd_barrier(list, buffer, kStateCopySource, kStateRenderTarget);
  a->pending = 1;
  a->pending_fence = fence_value;
  // One copy serves one kind: bright spot first, then a requested level grid, then the shown
  // offset.
  if (a->bright_spot_mode != 0) {
    a->kind = kAnalysisBrightSpot;
  } else if (a->present_request != 0) {
    a->kind = kAnalysisLevelGrid;
  } else {
    a->kind = kAnalysisShownOffset;
    const uint32_t* r = shown->display_region;
    a->shown_time = shown->frame.pts;
    // The region holds left, top, right and bottom. The test keeps an inverted region from
    // wrapping the unsigned difference into a huge width.
    a->shown_picture_width = r[2] > r[0] ? double(r[2] - r[0]) : 0.0;
    // A new view is a new stabilisation generation or a new zoom.
    a->shown_view_key = view->stabilise_generation * 0x9E3779B1u ^ (r[2] - r[0]) ^ ((r[3] - r[1]) << 16);
  }
  a->present_request = 0;
  a->sequence = view->presented_count;
  a->width = d[2];
  a->height = d[3];
  return true;
}

// Must match the conditions under which presenter_analysis_readback acts. A request without a
// ready source does not count, and present_request is absent because the present itself serves it.
bool analysis_readback_wanted(const PlayerView* view) {
  const AnalysisReadback& a = view->analysis;
  return a.pending != 0 || (a.level_request != 0 && a.level_ready != 0) || (a.crop_request != 0 && a.crop_ready != 0);
}

int32_t analysis_readback_run(PlayerView* view, int64_t) { return presenter_analysis_readback(view) == 3 ? 3 : 0; }

}  // namespace media::render
