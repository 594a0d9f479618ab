/*
 * Builds the root signature, compute pipelines and buffers for picture conversion, and records
 * their dispatches into the caller's command list. gpu_conversion_bind stores the tables and
 * parameters in the set and puts them on the list; gpu_conversion_record does so before it
 * dispatches, and the statistics and grid recorders rely on those bindings. The luma, cell and
 * tile recorders put their own constants and output buffer in place for one pass, then restore the
 * caller's from the stored copy. The peak buffer is shared between conversion and statistics, so
 * barriers order the passes that use it.
 */
#include "engine/render/conversion_pipelines.h"

#include <cstring>

#include "engine/render/gpu_resources.h"
#include "engine/render/kernels/kernel_support.h"
#include "engine/render/kernels/kernels.h"

namespace media::render {

using namespace platform;

namespace {

const GpuKernel* kernel_for(uint32_t index, uint32_t level) {
  // Relies on the eight conversion pipelines having the indices 0 to 7. Any index not named below
  // gets the cell statistics kernel, so a new pipeline needs its own case.
  if (index < 8) return kernels::conversion_kernel(index, level);
  switch (index) {
    case kPipePeakFinalize: return &kernels::kPeakFinalizeKernel;
    case kPipePeakMeasure: return kernels::peak_measure_kernel(level);
    case kPipeBlockStatistics: return &kernels::kBlockStatisticsKernel;
    case kPipePeakClear: return &kernels::kPeakClearKernel;
    case kPipeLumaGrid: return &kernels::kLumaGridKernel;
    case kPipeTileStatistics: return &kernels::kTileStatisticsKernel;
    default: return &kernels::kCellStatisticsKernel;
  }
}

uint32_t create_root_signature(GpuDevice* device, GpuRootSignature** out) {
  const GpuDescriptorRange planes{kRangeSrv, 2, 0, 0, kRangeAppend};
  const GpuDescriptorRange rgb{kRangeUav, 1, 0, 0, kRangeAppend};
  const GpuDescriptorRange neural{kRangeSrv, 1, 2, 0, kRangeAppend};
  // Later calls address these by position, so the order must agree with the kRoot indices. The
  // registers must not overlap either: the planes take 0 and 1 and the neural table 2, while the
  // output takes 0 and the root views 1 to 3.
  const GpuRootParameter parameters[kConversionRootCount] = {
      {kRootTable, 0, 0, 0, 1, &planes},
      {kRootTable, 0, 0, 0, 1, &rgb},
      {kRootConstants, 0, 0, kParameterWords, 0, nullptr},
      {kRootUav, 1, 0, 0, 0, nullptr},
      {kRootTable, 0, 0, 0, 1, &neural},
      {kRootUav, 2, 0, 0, 0, nullptr},
      {kRootUav, 3, 0, 0, 0, nullptr},
  };
  // "pointClamp": linear minification and magnification, point mip, clamp.
  const GpuStaticSampler sampler{kFilterMinMagLinearMipPoint, kAddressClamp, kAddressClamp, kAddressClamp, 0.0f,
                                 3.402823466e38f, kComparisonNever, 0, 0};
  const GpuRootSignatureDesc desc{1, kConversionRootCount, parameters, 1, &sampler, 0};
  return gpu_root_signature_create(device, desc, out);
}

void set_tables(GpuConversionPipelines* set, GpuCommandList* list) {
  const auto& b = set->bound;
  // As in Direct3D 12, changing the root signature drops the root arguments, so it goes first and
  // the tables and views follow.
  gpu_cmd_set_compute_root_signature(list, set->root);
  gpu_cmd_set_compute_root_table(list, kRootPlanes, b.planes_heap, b.planes_start);
  gpu_cmd_set_compute_root_table(list, kRootOutput, b.output_heap, b.output_start);
  gpu_cmd_set_compute_root_table(list, kRootNeural, b.neural_heap, b.neural_start);
  gpu_cmd_set_compute_root_view(list, kRootPeak, set->peak, 0);
  // Before a motion buffer exists the peak buffer fills the slot, so the root view always has a
  // buffer behind it.
  gpu_cmd_set_compute_root_view(list, kRootMotion, set->motion != nullptr ? set->motion : set->peak, 0);
}

void set_constants(GpuCommandList* list, const Parameters& p) {
  // Reads kParameterWords 32-bit words from p, so that constant must match the size of Parameters.
  gpu_cmd_set_compute_root_constants(list, kRootParameters, kParameterWords, &p, 0);
}

// The caller's parameters and the blocks buffer again, after an analysis
// pass replaced them.
void restore(GpuConversionPipelines* set, GpuCommandList* list) {
  set_constants(list, set->bound.parameters);
  gpu_cmd_set_compute_root_view(list, kRootBlocks, set->blocks, 0);
}

void dispatch(GpuConversionPipelines* set, GpuCommandList* list, uint32_t pipeline, uint32_t x, uint32_t y) {
  gpu_cmd_set_pipeline(list, set->pipelines[pipeline]);
  // A count of 0 is raised to 1, so an empty area still runs one group.
  gpu_cmd_dispatch(list, x == 0 ? 1 : x, y == 0 ? 1 : y, 1);
}

// Rounds up so that a partial group at the edge is covered: 1080 / 16 gives 68. 0 gives 0, and a +
// b - 1 must not wrap.
uint32_t div_up(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

}  // namespace

// For raw memory before the first create. On a live set it would lose the pointers without
// releasing them.
void gpu_conversion_pipelines_construct(GpuConversionPipelines* set) { std::memset(set, 0, sizeof *set); }

uint32_t gpu_conversion_pipelines_create(GpuConversionPipelines* set, GpuDevice* device, uint32_t simd_level) {
  // A set that already has a root signature is refused, as creating again would overwrite its
  // objects.
  if (set->root != nullptr || device == nullptr) return kHrInvalidArg;
  set->simd_level = simd_level;
  uint32_t hr = create_root_signature(device, &set->root);
  // The loop condition carries hr, so the first failure stops it and skips the buffers below.
  for (uint32_t i = 0; hr == kHrOk && i < kConversionPipelineCount; ++i) {
    const GpuKernelBytecode code = gpu_kernel_bytecode(kernel_for(i, simd_level));
    hr = gpu_compute_pipeline_create(device, set->root, &code, sizeof code, &set->pipelines[i]);
  }
  if (hr == kHrOk) hr = gpu_create_buffer(device, kGpuHeapDefault, kPeakBufferBytes, kStateCommon, &set->peak);
  if (hr == kHrOk) hr = gpu_create_buffer(device, kGpuHeapDefault, kBlocksBufferBytes, kStateCommon, &set->blocks);
  // Drops whatever was made before the failure; the root pointer is null again, so create can be
  // retried.
  if (hr != kHrOk) gpu_conversion_pipelines_release(set);
  return hr;
}

void gpu_conversion_pipelines_release(GpuConversionPipelines* set) {
  gpu_release_and_null(set->root);
  for (GpuPipeline*& p : set->pipelines) gpu_release_and_null(p);
  gpu_release_and_null(set->peak);
  gpu_release_and_null(set->blocks);
  gpu_release_and_null(set->motion);
  set->motion_capacity = 0;
  // The stored bindings hold heap pointers, which must not outlive the release.
  std::memset(&set->bound, 0, sizeof set->bound);
}

uint32_t gpu_conversion_ensure_motion_buffer(GpuConversionPipelines* set, GpuDevice* device, uint32_t elements) {
  if (set->motion != nullptr && set->motion_capacity >= elements) return kHrOk;
  // The old contents aren't carried over, and a list recorded earlier may still refer to the old
  // buffer, so its work must be finished. The new buffer reaches the root slot at the next bind.
  gpu_release_and_null(set->motion);
  set->motion_capacity = 0;
  // Elements are 4 bytes and at least 64 are made: 10 gives 256 bytes, 100 gives 400.
  const uint32_t count = elements > 64 ? elements : 64;
  const uint32_t hr = gpu_create_buffer(device, kGpuHeapDefault, uint64_t(count) * 4, kStateCommon, &set->motion);
  // On failure the capacity stays 0, so the next call for a nonzero size tries again.
  if (hr == kHrOk) set->motion_capacity = count;
  return hr;
}

uint32_t gpu_conversion_pipeline_for(const Parameters& p) {
  const bool hdr = conversion_is_hdr(p);
  const bool comparison = (p.filterFlags & kFilterComparison) != 0;
  // Any picture flag, not just the view filter, selects the motion family.
  const bool motion = (p.filterFlags & kFilterView) != 0 || p.pictureFlags != 0;
  static constexpr uint32_t kFamily[2][2] = {{kPipeSdr, kPipeHdr}, {kPipeComparisonSdr, kPipeComparisonHdr}};
  static constexpr uint32_t kMotion[2][2] = {{kPipeMotionSdr, kPipeMotionHdr},
                                             {kPipeMotionComparisonSdr, kPipeMotionComparisonHdr}};
  // The rows are picked by comparison and the columns by HDR: a comparison of an HDR picture
  // without motion gives kPipeComparisonHdr.
  return motion ? kMotion[comparison][hdr] : kFamily[comparison][hdr];
}

void gpu_conversion_bind(GpuConversionPipelines* set, GpuCommandList* list, GpuTable planes, GpuTable output,
                         const Parameters& parameters, const GpuTable* neural) {
  // Kept so that restore can bring the caller's parameters back after an analysis pass.
  auto& b = set->bound;
  b.planes_heap = planes.heap, b.planes_start = planes.start;
  b.output_heap = output.heap, b.output_start = output.start;
  // Without a neural table the planes' table stands in, so the slot holds a valid one.
  b.neural_heap = neural != nullptr ? neural->heap : planes.heap;
  b.neural_start = neural != nullptr ? neural->start : planes.start;
  b.parameters = parameters;
  // Must come before the constants and the blocks view, because it sets the root signature.
  set_tables(set, list);
  set_constants(list, parameters);
  gpu_cmd_set_compute_root_view(list, kRootBlocks, set->blocks, 0);
}

void gpu_conversion_record(GpuConversionPipelines* set, GpuCommandList* list, GpuTable planes, GpuTable output,
                           const Parameters& p, const GpuTable* neural) {
  gpu_conversion_bind(set, list, planes, output, p, neural);
  if (conversion_is_hdr(p) && p.peakMode == 0) {
    // Half-size extent of the picture rectangle, with the start rounded down and the end up so odd
    // edges are covered: left 3 and right 9 give 5 - 1 = 4. A 1920 x 1080 picture gives 960 x 540,
    // or 60 x 34 groups.
    const uint32_t w = div_up(p.right, 2) - p.left / 2, h = div_up(p.bottom, 2) - p.top / 2;
    // Each pass uses what the one before wrote to the peak buffer: earlier work, then measuring,
    // then finalizing, then the conversion. Without the barriers they could overlap on the GPU.
    gpu_cmd_uav_barrier(list, set->peak);
    dispatch(set, list, kPipePeakMeasure, div_up(w, 16), div_up(h, 16));
    gpu_cmd_uav_barrier(list, set->peak);
    dispatch(set, list, kPipePeakFinalize, 1, 1);
    gpu_cmd_uav_barrier(list, set->peak);
  }
  // Sized by width and height, not by the picture rectangle, in groups of 16: 1920 x 1080 gives
  // 120 x 68.
  dispatch(set, list, gpu_conversion_pipeline_for(p), div_up(p.width, 16), div_up(p.height, 16));
}

void gpu_conversion_record_luma_grid(GpuConversionPipelines* set, GpuCommandList* list, const Parameters& parameters,
                                     uint32_t cell_size, uint32_t words_per_row, uint32_t rows,
                                     GpuResource* destination, GpuResource* readback, uint64_t readback_offset) {
  Parameters p = parameters;
  // For this pass the width and height fields carry the cell size and the words per row, so the
  // kernel doesn't see the output size in them.
  p.width = cell_size;
  p.height = words_per_row;
  set_constants(list, p);
  gpu_cmd_set_compute_root_view(list, kRootBlocks, destination, 0);
  dispatch(set, list, kPipeLumaGrid, div_up(words_per_row, 8), div_up(rows, 8));
  // The destination must arrive in the unordered access state; it is switched for the copy and
  // handed back in the same state.
  gpu_cmd_barrier(list, destination, kStateUnorderedAccess, kStateCopySource);
  // Four bytes per word, multiplied in 64 bits: 20 words by 12 rows copy 960 bytes.
  gpu_cmd_copy_buffer_region(list, readback, readback_offset, destination, 0, uint64_t(words_per_row) * rows * 4);
  gpu_cmd_barrier(list, destination, kStateCopySource, kStateUnorderedAccess);
  restore(set, list);
}

void gpu_conversion_record_block_statistics(GpuConversionPipelines* set, GpuCommandList* list,
                                            const Parameters& p, GpuResource* statistics, uint64_t statistics_offset,
                                            GpuResource* histogram, uint64_t histogram_offset) {
  // Makes the conversion's writes to the peak buffer finish before this pass. The kernel runs with
  // the constants already bound; p sets the group count and the histogram test, so it should be
  // the bound one.
  gpu_cmd_uav_barrier(list, set->peak);
  dispatch(set, list, kPipeBlockStatistics, div_up(p.right - p.left, 64), div_up(p.bottom - p.top, 64));
  gpu_cmd_barrier(list, set->peak, kStateUnorderedAccess, kStateCopySource);
  // Both copies are recorded before the clear pass, which runs on the same buffer and would
  // otherwise change what they read.
  gpu_cmd_copy_buffer_region(list, statistics, statistics_offset, set->peak, kPeakPictures, 56);
  if (histogram != nullptr && (p.filterFlags & kFilterHistogram) != 0) {
    gpu_cmd_copy_buffer_region(list, histogram, histogram_offset, set->peak, kPeakHistograms, 1024);
  }
  gpu_cmd_barrier(list, set->peak, kStateCopySource, kStateUnorderedAccess);
  dispatch(set, list, kPipePeakClear, 1, 1);
  // Lets the next pass on this list see the peak buffer as the clear pass left it.
  gpu_cmd_uav_barrier(list, set->peak);
}

void gpu_conversion_record_cell_statistics(GpuConversionPipelines* set, GpuCommandList* list,
                                           const Parameters& parameters, float x0, float y0, float x1, float y1,
                                           uint32_t columns, uint32_t rows, GpuResource* destination,
                                           GpuResource* readback, bool barrier) {
  Parameters p = parameters;
  p.width = columns;
  p.height = rows;
  // The view fields are integer words, so the rectangle's corners travel as raw float bits. The
  // caller's view is out of place until restore.
  p.viewM0 = kernels::float_bits(x0), p.viewM1 = kernels::float_bits(y0);
  p.viewM2 = kernels::float_bits(x1), p.viewM3 = kernels::float_bits(y1);
  set_constants(list, p);
  gpu_cmd_set_compute_root_view(list, kRootBlocks, destination, 0);
  dispatch(set, list, kPipeCellStatistics, div_up(columns, 8), div_up(rows, 8));
  // Twelve bytes per cell: 16 x 9 cells take 1728 bytes.
  const uint64_t bytes = uint64_t(columns) * rows * 12;
  gpu_cmd_barrier(list, destination, kStateUnorderedAccess, kStateCopySource);
  gpu_cmd_copy_buffer_region(list, readback, 0, destination, 0, bytes);
  gpu_cmd_barrier(list, destination, kStateCopySource, kStateUnorderedAccess);
  restore(set, list);
  if (conversion_is_hdr(parameters)) {
    // With `barrier` false the caller must already have the peak buffer in a state that a copy can
    // read.
    if (barrier) gpu_cmd_barrier(list, set->peak, kStateUnorderedAccess, kStateCopySource);
    // The smoothed peak goes straight after the cells, so for HDR the readback buffer needs 4
    // bytes more than they take: with 16 x 9 cells it lies at offset 1728.
    gpu_cmd_copy_buffer_region(list, readback, bytes, set->peak, kPeakSmoothed, 4);
    if (barrier) gpu_cmd_barrier(list, set->peak, kStateCopySource, kStateUnorderedAccess);
  }
}

void gpu_conversion_record_tile_statistics(GpuConversionPipelines* set, GpuCommandList* list,
                                           const Parameters& parameters, float x0, float y0, float x1, float y1,
                                           uint32_t tiles, GpuResource* destination, GpuResource* readback,
                                           uint64_t readback_offset) {
  Parameters p = parameters;
  p.width = tiles;
  p.viewM0 = kernels::float_bits(x0), p.viewM1 = kernels::float_bits(y0);
  p.viewM2 = kernels::float_bits(x1), p.viewM3 = kernels::float_bits(y1);
  set_constants(list, p);
  gpu_cmd_set_compute_root_view(list, kRootBlocks, destination, 0);
  // One group per tile, so the counts aren't divided as in the other passes: 8 tiles a side run 64
  // groups.
  dispatch(set, list, kPipeTileStatistics, tiles, tiles);
  gpu_cmd_barrier(list, destination, kStateUnorderedAccess, kStateCopySource);
  // Each tile takes 28 bytes, so 8 x 8 tiles copy 1792 bytes, starting at the caller's offset.
  gpu_cmd_copy_buffer_region(list, readback, readback_offset, destination, 0, uint64_t(tiles) * tiles * 28);
  gpu_cmd_barrier(list, destination, kStateCopySource, kStateUnorderedAccess);
  restore(set, list);
}

}  // namespace media::render
