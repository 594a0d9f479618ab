/*
 * Builds a resource description with a platform helper and passes it to one committed-resource
 * call, whose status goes straight back; no record is kept here.
 */
#include "engine/render/gpu_resources.h"

namespace media::render {

uint32_t gpu_create_buffer(platform::GpuDevice* device, uint8_t heap_type, uint64_t bytes, uint32_t initial_state,
                           platform::GpuResource** out) {
  // Heap and state go through unchecked, so the caller must pair them correctly.
  return platform::gpu_create_committed_resource(device, heap_type, platform::gpu_buffer_desc(bytes), initial_state,
                                                 out);
}

uint32_t gpu_create_texture2d(platform::GpuDevice* device, uint32_t width, uint32_t height, uint32_t format,
                              uint32_t flags, platform::GpuResource** out) {
  platform::GpuResourceDesc desc = platform::gpu_texture2d_desc(width, height, format);
  // Replaces, not merges with, any flags the helper filled in.
  desc.flags = flags;
  return platform::gpu_create_committed_resource(device, platform::kGpuHeapDefault, desc, platform::kStateCommon, out);
}

}  // namespace media::render
