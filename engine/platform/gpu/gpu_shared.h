// Shared textures and fences for hosts, backed by memfd memory.
//
// A shared texture's bytes live in a memfd (a header page with its
// description, then its planes); its handle is a duplicated descriptor of
// that memfd widened to 64 bits. A shared fence's value lives in a memfd page
// and every signal also writes an eventfd; its handle carries the memfd in
// the low 32 bits and the eventfd in the high 32 bits, so that another
// process can map the value, wait on the eventfd and signal back. Fence
// values signalled by another process are seen by polling (completed
// value); events registered in this process fire only on this process's
// signals.
//
// Threads: any. A handle is the caller's until gpu_close_shared_handle.
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/platform/gpu/gpu_device.h"

namespace media::platform {

struct GpuSharedFence {
  int memfd;
  int eventfd;
  std::atomic<uint64_t>* value;  // the shared page
};

// A committed default-heap texture in the common state whose memory is
// shareable: kHrOk, kHrInvalidArg (not a texture the device can hold),
// kHrOutOfMemory, kHrDeviceRemoved.
uint32_t gpu_create_shared_texture(GpuDevice* device, const GpuResourceDesc& desc, GpuResource** out);
// A fence whose value other processes can see: as gpu_fence_create.
uint32_t gpu_create_shared_fence(GpuDevice* device, uint64_t initial_value, GpuFence** out);
// CreateSharedHandle: kHrOk, kHrInvalidArg (not a shared texture or fence),
// or the descriptor duplication's failure.
uint32_t gpu_create_shared_handle(void* object, uint64_t* handle);
// Closes the descriptors of a handle (0 is ignored).
void gpu_close_shared_handle(uint64_t handle);
// OpenSharedHandle, in this or another process: kHrOk, kHrInvalidArg (not
// such a handle), kHrOutOfMemory. The handle stays the caller's.
uint32_t gpu_open_shared_texture(GpuDevice* device, uint64_t handle, GpuResource** out);
uint32_t gpu_open_shared_fence(GpuDevice* device, uint64_t handle, GpuFence** out);

// The fence's side (gpu_device.cpp): every signal of a shared fence, its
// completed value, and its end (null is ignored).
void gpu_shared_fence_publish(GpuSharedFence* shared, uint64_t value);
uint64_t gpu_shared_fence_value(const GpuSharedFence* shared);
void gpu_shared_fence_free(GpuSharedFence* shared);

}  // namespace media::platform
