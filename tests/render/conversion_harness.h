// One device with a conversion set, a picture texture, an output texture and
// a queue to run conversions on: the conversion tests, the benchmark and
// velio_convert share it. Header-only test support.
#pragma once
#include <cstdint>
#include <cstring>

#include "engine/platform/gpu/gpu_dispatch.h"
#include "engine/render/conversion_pipelines.h"
#include "engine/render/gpu_resources.h"

namespace velio_test {

struct ConversionHarness {
  media::platform::GpuDevice* device = nullptr;
  media::render::GpuConversionPipelines set{};
  media::platform::GpuDescriptorHeap* heap = nullptr;  // 0 luma, 1 chroma, 2 output
  media::platform::GpuQueue* queue = nullptr;
  media::platform::GpuCommandAllocator* allocator = nullptr;
  media::platform::GpuCommandList* list = nullptr;  // closed between conversions
  media::platform::GpuFence* fence = nullptr;
  media::platform::GpuResource* picture = nullptr;
  media::platform::GpuResource* output = nullptr;
  uint64_t fence_value = 0;
};

// kHrOk or the first failure (what was made is released by harness_close).
inline uint32_t harness_open(ConversionHarness* h, uint32_t w, uint32_t hgt, uint32_t picture_format, uint32_t out_w,
                             uint32_t out_h, uint32_t output_format, uint32_t simd_level) {
  using namespace media::platform;
  using namespace media::render;
  gpu_conversion_pipelines_construct(&h->set);
  uint32_t hr = gpu_device_create(&h->device);
  if (hr == kHrOk) hr = gpu_conversion_pipelines_create(&h->set, h->device, simd_level);
  if (hr == kHrOk) hr = gpu_descriptor_heap_create(h->device, kDescriptorHeapCbvSrvUav, 8, 1, &h->heap);
  if (hr == kHrOk) hr = gpu_create_texture2d(h->device, w, hgt, picture_format, 0, &h->picture);
  if (hr == kHrOk) hr = gpu_create_texture2d(h->device, out_w, out_h, output_format, 0, &h->output);
  const GpuViewDesc luma{0, 0, 0, 0, 0}, chroma{0, 1, 0, 0, 0};
  if (hr == kHrOk) hr = gpu_create_shader_resource_view(h->heap, 0, h->picture, &luma);
  if (hr == kHrOk) hr = gpu_create_shader_resource_view(h->heap, 1, h->picture, &chroma);
  if (hr == kHrOk) hr = gpu_create_unordered_access_view(h->heap, 2, h->output, nullptr);
  if (hr == kHrOk) hr = gpu_queue_create(h->device, kCommandListDirect, &h->queue);
  if (hr == kHrOk) hr = gpu_command_allocator_create(h->device, kCommandListDirect, &h->allocator);
  if (hr == kHrOk) hr = gpu_command_list_create(h->device, kCommandListDirect, h->allocator, &h->list);
  if (hr == kHrOk) hr = gpu_command_list_close(h->list);
  if (hr == kHrOk) hr = gpu_fence_create(h->device, 0, &h->fence);
  return hr;
}

// Resets the list, sets the heap and binds (gpu_conversion_bind) for the
// caller's own recording; harness_run submits it.
inline bool harness_begin(ConversionHarness* h, const media::render::Parameters& p) {
  using namespace media::platform;
  if (gpu_command_list_reset(h->list, h->allocator) != kHrOk) return false;
  gpu_cmd_set_descriptor_heaps(h->list, h->heap);
  media::render::gpu_conversion_bind(&h->set, h->list, media::render::GpuTable{h->heap, 0},
                                     media::render::GpuTable{h->heap, 2}, p, nullptr);
  return true;
}

// Closes, submits and waits (bounded) for the list.
inline bool harness_run(ConversionHarness* h) {
  using namespace media::platform;
  return gpu_command_list_close(h->list) == kHrOk && gpu_queue_execute(h->queue, h->list) == kHrOk &&
         gpu_queue_signal(h->queue, h->fence, ++h->fence_value) == kHrOk &&
         gpu_fence_wait_cpu(h->fence, h->fence_value, nullptr, 600000);
}

// One conversion of the picture texture into the output texture; with a
// timestamp heap of two queries the conversion is bracketed by them.
inline bool harness_convert(ConversionHarness* h, const media::render::Parameters& p,
                            media::platform::GpuQueryHeap* stamps = nullptr,
                            media::platform::GpuResource* ticks = nullptr) {
  using namespace media::platform;
  if (gpu_command_list_reset(h->list, h->allocator) != kHrOk) return false;
  gpu_cmd_set_descriptor_heaps(h->list, h->heap);
  if (stamps != nullptr) gpu_cmd_end_query(h->list, stamps, 0);
  media::render::gpu_conversion_record(&h->set, h->list, media::render::GpuTable{h->heap, 0},
                                       media::render::GpuTable{h->heap, 2}, p, nullptr);
  if (stamps != nullptr) {
    gpu_cmd_end_query(h->list, stamps, 1);
    gpu_cmd_resolve_query(h->list, stamps, 0, 2, ticks, 0);
  }
  return harness_run(h);
}

inline void harness_close(ConversionHarness* h) {
  using namespace media::platform;
  gpu_release_and_null(h->fence);
  gpu_release_and_null(h->list);
  gpu_release_and_null(h->allocator);
  gpu_release_and_null(h->queue);
  gpu_release_and_null(h->output);
  gpu_release_and_null(h->picture);
  gpu_release_and_null(h->heap);
  media::render::gpu_conversion_pipelines_release(&h->set);
  gpu_release_and_null(h->device);
}

}  // namespace velio_test
