// One shape for every committed resource the converters create, so that the
// only choices left to a caller are the heap, the size, the format and the
// state. Stateless; any thread.
#pragma once
#include <cstdint>

#include "engine/platform/gpu/gpu_device.h"

namespace media::render {

// A committed buffer of `bytes` on `heap_type` (kGpuHeapUpload starts in
// kStateGenericRead, kGpuHeapReadback in kStateCopyDest, default as asked).
// The device's HRESULT is returned unchanged; *out is null on failure.
uint32_t gpu_create_buffer(platform::GpuDevice* device, uint8_t heap_type, uint64_t bytes, uint32_t initial_state,
                           platform::GpuResource** out);

// A committed 2-D texture on the default heap in the common state. `flags`
// are D3D12_RESOURCE_FLAGS (the CPU device takes every use without them).
uint32_t gpu_create_texture2d(platform::GpuDevice* device, uint32_t width, uint32_t height, uint32_t format,
                              uint32_t flags, platform::GpuResource** out);

}  // namespace media::render
