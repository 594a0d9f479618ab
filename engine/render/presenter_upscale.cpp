#include "engine/render/presenter_upscale.h"

#include "engine/platform/cpu/cpu.h"
#include "engine/platform/gpu/gpu_dispatch.h"
#include "engine/render/gpu_resources.h"
#include "engine/render/neural_upscaler.h"
#include "engine/render/player_view.h"

namespace media::render {

using namespace platform;

// The presenter reuses only tiles whose codes are all equal, so a reused
// tile's pixels are exactly what recomputing it would give.
inline constexpr uint8_t kPresenterReuseMode = 1;

bool presenter_upscaler_create(PlayerView* view, uint32_t width, uint32_t height) {
  presenter_upscaler_release(view);
  GpuDevice* device = view->core.device;
  if (view->neural_enabled == 0 || device == nullptr || view->descriptor_heap == nullptr) return false;
  // Slots no larger than the input are never shown enlarged: no upscaler,
  // nor its twice-sized texture.
  if (width == 0 || height == 0 || (view->alloc_width <= width && view->alloc_height <= height)) return false;
  NeuralUpscaler* up = &view->upscaler;
  uint32_t hr = neural_upscaler_create(up, device, view->core.queue, &kNeuralUpscalerWeights, width, height,
                                       uint32_t(cpu_simd_level()));
  if (hr == kHrOk) hr = gpu_create_texture2d(device, 2 * width, 2 * height, kFormatR16Float, 0x4, &view->upscaled);
  uint32_t n = view->decoder_surface_count;
  if (hr == kHrOk) hr = gpu_create_unordered_access_view(view->descriptor_heap, heap_upscaler_uav(n), view->upscaled, nullptr);
  const GpuViewDesc plain{0, 0, 0, 0, 0};
  if (hr == kHrOk) hr = gpu_create_shader_resource_view(view->descriptor_heap, heap_upscaler_srv(n), view->upscaled, &plain);
  if (hr != kHrOk) {
    presenter_upscaler_release(view);
    return false;
  }
  up->reuse_mode = kPresenterReuseMode;
  view->upscaled_width = 2 * width;
  view->upscaled_height = 2 * height;
  view->conversion.neural_max_width = 2 * width;
  view->conversion.neural_max_height = 2 * height;
  return true;
}

bool presenter_neural_available(const PlayerView* view) { return view->upscaler.root != nullptr && view->upscaled != nullptr; }

bool presenter_neural_record(PlayerView* view, GpuCommandList* list, uint32_t surface_index, const PixelRect& region,
                             bool sixteen_bit) {
  return presenter_neural_record_from(view, list, GpuTable{view->descriptor_heap, heap_surface_luma(surface_index)},
                                      region, sixteen_bit);
}

bool presenter_neural_record_from(PlayerView* view, GpuCommandList* list, GpuTable luma, const PixelRect& region,
                                  bool sixteen_bit) {
  if (!presenter_neural_available(view)) return false;
  // The tile counters of the upscaling before this one: conversions run one
  // at a time, so its work is done, and this one's copy will overwrite them.
  // Read only when asked, they were almost never found at rest while the
  // neural tier kept the GPU busy.
  uint32_t reused = 0, computed = 0;
  presenter_upscaler_tile_stats(view, &reused, &computed);
  uint32_t n = view->decoder_surface_count;
  gpu_cmd_barrier(list, view->upscaled, kStateCommon, kStateUnorderedAccess);
  neural_upscaler_record(&view->upscaler, list, luma, GpuTable{view->descriptor_heap, heap_upscaler_uav(n)}, region.left, region.top, region.right,
                         region.bottom, sixteen_bit);
  gpu_cmd_barrier(list, view->upscaled, kStateUnorderedAccess, kStateNonPixelShaderResource);
  return true;
}

void presenter_neural_finish(PlayerView* view, GpuCommandList* list, uint64_t fence_value) {
  gpu_cmd_barrier(list, view->upscaled, kStateNonPixelShaderResource, kStateCommon);
  ++view->upscale_count;
  view->upscale_fence = fence_value;
}

void presenter_upscaler_tile_stats(PlayerView* view, uint32_t* reused, uint32_t* computed) {
  if (view->upscale_fence != 0 && view->core.fence != nullptr) {
    uint64_t completed = gpu_fence_completed(view->core.fence);
    if (completed != UINT64_MAX && completed >= view->upscale_fence) {
      neural_upscaler_tile_stats(&view->upscaler, &view->upscale_tiles_reused, &view->upscale_tiles_computed);
    }
  }
  *reused = view->upscale_tiles_reused;
  *computed = view->upscale_tiles_computed;
}

void upscaler_invalidate_history(PlayerView* view) { view->upscaler.history_valid = 0; }

void presenter_upscaler_release(PlayerView* view) {
  neural_upscaler_release(&view->upscaler);
  gpu_release_and_null(view->upscaled);
  view->upscaled_width = 0;
  view->upscaled_height = 0;
  view->conversion.neural_max_width = 0;
  view->conversion.neural_max_height = 0;
  view->upscale_fence = 0;
}

}  // namespace media::render
