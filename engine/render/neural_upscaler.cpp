/*
 * Builds the GPU objects for the upscaling pass and records one dispatch of it per picture.
 * Creation makes the root signature, pipeline and buffers, then fills the buffers through a
 * submission of its own and waits for that. Each recorded pass leaves its rectangle, plane depth
 * and history validity in the struct, and the next one reads them to decide whether tiles may be
 * reused. Release brings the struct back to where creation can run again.
 */
#include "engine/render/neural_upscaler.h"

#include <cstring>

#include "engine/render/gpu_resources.h"
#include "engine/render/kernels/kernels.h"

namespace media::render {

using namespace platform;

const Weights kNeuralUpscalerWeights = {{
#include "engine/render/neural_upscaler_weights.inc"
}};

namespace {

// D3D12_RESOURCE_STATE_VERTEX_AND_CONSTANT_BUFFER.
constexpr uint32_t kStateConstantBuffer = 0x1;
constexpr uint32_t kUploadWaitMs = 10000;

// Rounds up, so a partial tile at the edge counts as a whole one: 1080 rows give (1080 + 15) / 16
// = 68.
uint32_t neural_div_up(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

uint32_t create_neural_root_signature(GpuDevice* device, GpuRootSignature** out) {
  const GpuDescriptorRange source{kRangeSrv, 1, 0, 0, kRangeAppend};
  const GpuDescriptorRange upscaled{kRangeUav, 1, 0, 0, kRangeAppend};
  // The order has to match NeuralRoot, because neural_upscaler_record binds each argument by that
  // index.
  const GpuRootParameter parameters[kNeuralRootCount] = {
      {kRootConstants, 0, 0, sizeof(NeuralRegion) / 4, 0, nullptr},
      {kRootCbv, 1, 0, 0, 0, nullptr},
      {kRootTable, 0, 0, 0, 1, &source},
      {kRootTable, 0, 0, 0, 1, &upscaled},
      {kRootUav, 1, 0, 0, 0, nullptr},
  };
  const GpuRootSignatureDesc desc{1, kNeuralRootCount, parameters, 0, nullptr, 0};
  return gpu_root_signature_create(device, desc, out);
}

// Copies the table into the weights buffer and zeros into the counters on a
// list of its own, and waits for it.
uint32_t upload_weights(NeuralUpscaler* up, GpuDevice* device, GpuQueue* queue, const Weights* weights) {
  GpuResource* upload = nullptr;
  GpuCommandAllocator* allocator = nullptr;
  GpuCommandList* list = nullptr;
  GpuFence* fence = nullptr;
  uint32_t hr = gpu_create_buffer(device, kGpuHeapUpload, kNeuralUploadBytes, kStateGenericRead, &upload);
  void* mapped = nullptr;
  if (hr == kHrOk) hr = gpu_resource_map(upload, &mapped);
  if (hr == kHrOk) {
    // The table fills the first 5424 bytes. The zeros behind it pad the weights buffer up to 5632,
    // and the last 16 are the source for the counters.
    std::memset(mapped, 0, kNeuralUploadBytes);
    std::memcpy(mapped, weights->packed, sizeof(Weights));
    gpu_resource_unmap(upload);
  }
  if (hr == kHrOk) hr = gpu_command_allocator_create(device, kCommandListDirect, &allocator);
  if (hr == kHrOk) hr = gpu_command_list_create(device, kCommandListDirect, allocator, &list);
  if (hr == kHrOk) {
    gpu_cmd_copy_buffer_region(list, up->weights, 0, upload, 0, kNeuralWeightsBufferBytes);
    // Only the counters are cleared. The tile codes before them stay unset, which is why creation
    // leaves history_valid at 0.
    gpu_cmd_copy_buffer_region(list, up->history, up->history_bytes, upload, kNeuralWeightsBufferBytes,
                               kNeuralStatsBytes);
    gpu_cmd_barrier(list, up->weights, kStateCopyDest, kStateConstantBuffer);
    gpu_cmd_barrier(list, up->history, kStateCopyDest, kStateUnorderedAccess);
    hr = gpu_command_list_close(list);
  }
  if (hr == kHrOk) hr = gpu_fence_create(device, 0, &fence);
  if (hr == kHrOk) hr = gpu_queue_execute(queue, list);
  if (hr == kHrOk) hr = gpu_queue_signal(queue, fence, 1);
  if (hr == kHrOk && !gpu_fence_wait_cpu(fence, 1, nullptr, kUploadWaitMs)) {
    hr = gpu_device_is_removed(device) ? gpu_device_removed_reason(device) : kHrFail;
  }
  gpu_release(fence);
  gpu_release(list);
  gpu_release(allocator);
  gpu_release(upload);
  return hr;
}

}  // namespace

void neural_upscaler_construct(NeuralUpscaler* up) { std::memset(up, 0, sizeof *up); }

// reuse_mode is neither set nor cleared here, so the owner's choice outlasts a release and a new
// creation.
uint32_t neural_upscaler_create(NeuralUpscaler* up, GpuDevice* device, GpuQueue* queue, const Weights* weights,
                                uint32_t width, uint32_t height, uint32_t simd_level) {
  if (device == nullptr || queue == nullptr || weights == nullptr || up->root != nullptr || width == 0 ||
      height == 0) {
    return kHrInvalidArg;
  }
  // One record per 16 x 16 tile: 1920 x 1080 gives 120 x 68 = 8160 tiles and 6528000 bytes, which
  // is also where the counters begin. The product is taken in 64 bits so that the next check sees
  // an oversize before history_bytes narrows it.
  const uint64_t history = uint64_t(neural_div_up(width, 16)) * neural_div_up(height, 16) * kNeuralHistoryTileBytes;
  if (history + kNeuralStatsBytes > UINT32_MAX) return kHrInvalidArg;
  up->max_width = width;
  up->max_height = height;
  up->history_bytes = uint32_t(history);
  uint32_t hr = create_neural_root_signature(device, &up->root);
  if (hr == kHrOk) {
    const GpuKernelBytecode code = gpu_kernel_bytecode(kernels::neural_kernel(simd_level));
    hr = gpu_compute_pipeline_create(device, up->root, &code, sizeof code, &up->pipeline);
  }
  if (hr == kHrOk) hr = gpu_create_buffer(device, kGpuHeapDefault, kNeuralWeightsBufferBytes, kStateCopyDest, &up->weights);
  if (hr == kHrOk) {
    hr = gpu_create_buffer(device, kGpuHeapDefault, history + kNeuralStatsBytes, kStateCopyDest, &up->history);
  }
  if (hr == kHrOk) {
    // Without the readback the upscaler still works; its counters read 0.
    if (gpu_create_buffer(device, kGpuHeapReadback, kNeuralStatsBytes, kStateCopyDest, &up->stats_readback) == kHrOk) {
      void* mapped = nullptr;
      if (gpu_resource_map(up->stats_readback, &mapped) == kHrOk) {
        up->stats = static_cast<const uint32_t*>(mapped);
      } else {
        gpu_release_and_null(up->stats_readback);
      }
    }
    hr = upload_weights(up, device, queue, weights);
  }
  if (hr != kHrOk) {
    neural_upscaler_release(up);
    return hr;
  }
  up->history_valid = 0;
  up->pictures = 0;
  up->pictures_reuse_allowed = 0;
  return kHrOk;
}

uint32_t neural_upscaler_record(NeuralUpscaler* up, GpuCommandList* list, GpuTable source, GpuTable upscaled,
                                uint32_t left, uint32_t top, uint32_t right, uint32_t bottom, bool sixteen_bit) {
  if (up->root == nullptr || right <= left || bottom <= top) return 0;
  const uint32_t w = right - left, h = bottom - top;
  const bool fits = w <= up->max_width && h <= up->max_height;
  // A tile's kept codes describe one place in the picture, so reuse needs the same rectangle and
  // plane depth as the last pass; a shifted region would put other pixels in the same tile.
  const bool reuse = up->history_valid != 0 && left == up->last_left && top == up->last_top &&
                     right == up->last_right && bottom == up->last_bottom &&
                     up->last_sixteen_bit == (sixteen_bit ? 1 : 0) && up->reuse_mode != 0;
  uint32_t temporal = 0;
  // 1 keeps history without reuse, 3 adds bit 1 for equal tiles, and 7 adds bit 2 as well. Mode 0
  // still records 1, so the history stays current and a later change of mode takes effect on the
  // next matching pass.
  if (fits) temporal = !reuse ? 1u : (up->reuse_mode == 1 ? 3u : 7u);
  const NeuralRegion region{
      left, top, right, bottom, sixteen_bit ? 65535u : 255u, temporal, neural_div_up(w, 16), up->history_bytes};
  // Orders this pass after the history writes of the one recorded before; without it the two
  // dispatches could overlap on the same tiles.
  gpu_cmd_uav_barrier(list, up->history);
  gpu_cmd_set_compute_root_signature(list, up->root);
  gpu_cmd_set_pipeline(list, up->pipeline);
  gpu_cmd_set_compute_root_constants(list, kNeuralRootRegion, sizeof region / 4, &region, 0);
  gpu_cmd_set_compute_root_view(list, kNeuralRootWeights, up->weights, 0);
  gpu_cmd_set_compute_root_table(list, kNeuralRootSource, source.heap, source.start);
  gpu_cmd_set_compute_root_table(list, kNeuralRootUpscaled, upscaled.heap, upscaled.start);
  gpu_cmd_set_compute_root_view(list, kNeuralRootHistory, up->history, 0);
  gpu_cmd_dispatch(list, neural_div_up(w, 16), neural_div_up(h, 16), 1);
  // A region too large for the history counts nothing, so there is nothing new to copy. Afterwards
  // the history returns to the state the next pass expects.
  if (fits && up->stats_readback != nullptr) {
    gpu_cmd_barrier(list, up->history, kStateUnorderedAccess, kStateCopySource);
    gpu_cmd_copy_buffer_region(list, up->stats_readback, 0, up->history, up->history_bytes, kNeuralStatsBytes);
    gpu_cmd_barrier(list, up->history, kStateCopySource, kStateUnorderedAccess);
  }
  ++up->pictures;
  if ((temporal & 2u) != 0) ++up->pictures_reuse_allowed;
  up->last_left = left, up->last_top = top, up->last_right = right, up->last_bottom = bottom;
  up->last_sixteen_bit = sixteen_bit ? 1 : 0;
  // An oversized pass keeps no history, so what is stored no longer belongs to the rectangle just
  // noted. The next pass that fits then starts over with flag 1.
  up->history_valid = fits ? 1 : 0;
  return temporal;
}

void neural_upscaler_tile_stats(const NeuralUpscaler* up, uint32_t* reused, uint32_t* computed) {
  *reused = up->stats != nullptr ? up->stats[0] : 0;
  *computed = up->stats != nullptr ? up->stats[1] : 0;
}

void neural_upscaler_release(NeuralUpscaler* up) {
  // A non-null stats is the sign that the buffer is mapped. Clearing it afterwards keeps a second
  // call from unmapping again.
  if (up->stats_readback != nullptr && up->stats != nullptr) gpu_resource_unmap(up->stats_readback);
  up->stats = nullptr;
  gpu_release_and_null(up->stats_readback);
  gpu_release_and_null(up->history);
  gpu_release_and_null(up->weights);
  gpu_release_and_null(up->pipeline);
  gpu_release_and_null(up->root);
  up->max_width = up->max_height = up->history_bytes = 0;
  up->history_valid = 0;
}

}  // namespace media::render
