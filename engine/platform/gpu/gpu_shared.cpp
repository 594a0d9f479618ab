/*
 * Creates and opens textures and fences whose storage is a memfd mapped MAP_SHARED, so several
 * processes can work on the same bytes. Creating sizes a new memfd and fills in its header or
 * first value; opening duplicates the descriptors packed in a handle. Both paths then meet in one
 * builder per kind, texture_over or fence_with, which wraps the mapping in an ordinary engine
 * object. Each object owns its own descriptors and mapping, so handles and objects can be closed
 * in any order.
 */
#include "engine/platform/gpu/gpu_shared.h"
#include "engine/platform/gpu/gpu_object_memory.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "engine/platform/gpu/gpu_pipeline.h"

namespace media::platform {

namespace {

constexpr uint32_t kTextureTag = 0x58455456u;  // "VTEX"
// A whole page, so the planes after it start page-aligned in the mapping.
constexpr uint64_t kHeaderBytes = 4096;

// Written and read back as raw bytes, so creator and opener must agree on the layout of
// GpuResourceDesc.
struct TextureHeader {
  uint32_t tag;
  GpuResourceDesc desc;
};

struct SharedTexture : GpuResource {  // the engine sees the GpuResource
  int memfd;
  uint8_t* mapping;
  uint64_t mapping_bytes;
};

void shared_texture_destroy(GpuObject* o) {
  auto* t = static_cast<SharedTexture*>(reinterpret_cast<GpuResource*>(o));
  munmap(t->mapping, t->mapping_bytes);
  close(t->memfd);
  gpu_release(t->device);
  gpu_delete(t);
}

// Call before any cleanup: a later close can overwrite errno.
uint32_t errno_result() { return hresult_from_win32(status_from_errno(errno)); }

// Maps a texture memfd and builds the resource over it.
uint32_t texture_over(GpuDevice* device, int memfd, const GpuResourceDesc& desc, GpuResource** out) {
  // Takes memfd over only on success; after a failure the caller still has to close it.
  uint64_t size = 0, alignment = 0;
  gpu_resource_allocation_info(device, desc, &size, &alignment);
  if (size == kGpuSizeInvalid || desc.dimension != kDimensionTexture2D) return kHrInvalidArg;
  // For a size of 65536 the mapping is 69632 bytes and the texels begin at byte 4096.
  const uint64_t bytes = kHeaderBytes + size;
  void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
  if (map == MAP_FAILED) return errno_result();
  auto* t = gpu_object_make<SharedTexture>(kGpuObjectResource, shared_texture_destroy);
  if (t == nullptr) {
    munmap(map, bytes);
    return kHrOutOfMemory;
  }
  t->memfd = memfd;
  t->mapping = static_cast<uint8_t*>(map);
  t->mapping_bytes = bytes;
  GpuResource& r = *t;
  r.desc = desc;
  r.heap_type = kGpuHeapDefault;
  r.memory = t->mapping + kHeaderBytes;
  r.size = size;
  r.plane_count = gpu_format_plane_count(desc.format);
  // Plane offsets count from 0 because r.memory already lies past the header.
  gpu_copyable_footprints(desc, 0, r.plane_count, 0, r.planes, r.plane_rows, nullptr, nullptr);
  r.state.store(kStateCommon, std::memory_order_relaxed);
  r.device = device;
  gpu_add_ref(device);
  *out = t;
  return kHrOk;
}

}  // namespace

uint32_t gpu_create_shared_texture(GpuDevice* device, const GpuResourceDesc& desc, GpuResource** out) {
  *out = nullptr;
  if (gpu_device_is_removed(device)) return kHrDeviceRemoved;
  uint64_t size = 0, alignment = 0;
  gpu_resource_allocation_info(device, desc, &size, &alignment);
  if (size == kGpuSizeInvalid || desc.dimension != kDimensionTexture2D) return kHrInvalidArg;
  // Taken after the argument checks, so a refused description does not use up a requested failure.
  if (gpu_device_take_creation_failure(device)) return kHrOutOfMemory;
  const int fd = memfd_create("velio texture", MFD_CLOEXEC);
  if (fd < 0) return errno_result();
  TextureHeader header{kTextureTag, desc};
  // The file must reach its full length before it is mapped: touching a mapped page beyond the end
  // of a file raises SIGBUS. The extended part reads as zero, so a new texture starts zeroed.
  if (ftruncate(fd, off_t(kHeaderBytes + size)) != 0 || pwrite(fd, &header, sizeof header, 0) != sizeof header) {
    const uint32_t hr = errno_result();
    close(fd);
    return hr;
  }
  const uint32_t hr = texture_over(device, fd, desc, out);
  if (hr != kHrOk) close(fd);
  return hr;
}

uint32_t gpu_open_shared_texture(GpuDevice* device, uint64_t handle, GpuResource** out) {
  *out = nullptr;
  const int fd = int(uint32_t(handle));
  TextureHeader header{};
  // A texture handle has an empty high half, which turns fence handles away here. pread leaves the
  // file offset alone, which duplicated descriptors share.
  if (handle == 0 || (handle >> 32) != 0 || pread(fd, &header, sizeof header, 0) != sizeof header ||
      header.tag != kTextureTag) {
    return kHrInvalidArg;
  }
  // The texture keeps its own duplicate, so the caller may close the handle straight after
  // opening.
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return errno_result();
  const uint32_t hr = texture_over(device, own, header.desc, out);
  if (hr != kHrOk) close(own);
  return hr;
}

// ---- fences ---------------------------------------------------------------------

namespace {

// Maps the value page of `memfd` and takes both descriptors.
GpuSharedFence* shared_fence_over(int memfd, int event) {
  // On null, both descriptors still belong to the caller.
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
  if (page == MAP_FAILED) return nullptr;
  auto* s = gpu_new<GpuSharedFence>(memfd, event, static_cast<std::atomic<uint64_t>*>(page));
  if (s == nullptr) munmap(page, 4096);
  return s;
}

// Consumes `shared` either way: a failure frees it with its descriptors, so callers must not close
// them again.
uint32_t fence_with(GpuDevice* device, GpuSharedFence* shared, GpuFence** out) {
  const uint64_t value = shared->value->load(std::memory_order_acquire);
  const uint32_t hr = gpu_fence_create(device, value, out);
  if (hr != kHrOk) {
    gpu_shared_fence_free(shared);
    return hr;
  }
  (*out)->shared = shared;
  return kHrOk;
}

}  // namespace

void gpu_shared_fence_publish(GpuSharedFence* shared, uint64_t value) {
  // The value is stored before the eventfd is written, so a waiter woken by the write finds the
  // new value in the page.
  shared->value->store(value, std::memory_order_release);
  const uint64_t one = 1;
  // A full counter only means a waiter has many wake-ups pending.
  if (write(shared->eventfd, &one, sizeof one) != sizeof one) return;
}

uint64_t gpu_shared_fence_value(const GpuSharedFence* shared) { return shared->value->load(std::memory_order_acquire); }

// Ends only this object's mapping and descriptors; the memory lives on while another descriptor or
// mapping refers to it.
void gpu_shared_fence_free(GpuSharedFence* shared) {
  if (shared == nullptr) return;
  munmap(shared->value, 4096);
  close(shared->memfd);
  close(shared->eventfd);
  gpu_delete(shared);
}

uint32_t gpu_create_shared_fence(GpuDevice* device, uint64_t initial_value, GpuFence** out) {
  *out = nullptr;
  if (gpu_device_is_removed(device)) return kHrDeviceRemoved;
  if (gpu_device_take_creation_failure(device)) return kHrOutOfMemory;
  const int memfd = memfd_create("velio fence", MFD_CLOEXEC);
  if (memfd < 0) return errno_result();
  // Non-blocking, so that a signal on a full counter fails at once instead of stalling the
  // signalling thread.
  const int event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event < 0 || ftruncate(memfd, 4096) != 0) {
    const uint32_t hr = errno_result();
    close(memfd);
    if (event >= 0) close(event);
    return hr;
  }
  GpuSharedFence* shared = shared_fence_over(memfd, event);
  if (shared == nullptr) {
    close(memfd);
    close(event);
    return kHrOutOfMemory;
  }
  // Must precede fence_with, which reads the fence's starting value back from the page.
  shared->value->store(initial_value, std::memory_order_release);
  return fence_with(device, shared, out);
}

uint32_t gpu_open_shared_fence(GpuDevice* device, uint64_t handle, GpuFence** out) {
  *out = nullptr;
  // Handle 0x0000000900000007 gives memfd 7 and eventfd 9. A texture handle has 0 in the high half
  // and is refused below.
  const int fd = int(uint32_t(handle)), event = int(uint32_t(handle >> 32));
  if (handle == 0 || event == 0) return kHrInvalidArg;
  const int memfd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  const int own_event = memfd >= 0 ? fcntl(event, F_DUPFD_CLOEXEC, 0) : -1;
  if (memfd < 0 || own_event < 0) {
    if (memfd >= 0) close(memfd);
    return kHrInvalidArg;
  }
  GpuSharedFence* shared = shared_fence_over(memfd, own_event);
  if (shared == nullptr) {
    close(memfd);
    close(own_event);
    return kHrInvalidArg;
  }
  return fence_with(device, shared, out);
}

// ---- handles ---------------------------------------------------------------------

uint32_t gpu_create_shared_handle(void* object, uint64_t* handle) {
  *handle = 0;
  auto* o = static_cast<GpuObject*>(object);
  if (o == nullptr) return kHrInvalidArg;
  // The destroy function identifies a SharedTexture; other resources have the same object type but
  // no memfd, so the downcast depends on this test.
  if (o->type == kGpuObjectResource && o->destroy == shared_texture_destroy) {
    const int fd = fcntl(static_cast<SharedTexture*>(reinterpret_cast<GpuResource*>(o))->memfd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return errno_result();
    *handle = uint64_t(uint32_t(fd));
    return kHrOk;
  }
  if (o->type == kGpuObjectFence && reinterpret_cast<GpuFence*>(o)->shared != nullptr) {
    const GpuSharedFence* s = reinterpret_cast<GpuFence*>(o)->shared;
    const int memfd = fcntl(s->memfd, F_DUPFD_CLOEXEC, 0);
    const int event = memfd >= 0 ? fcntl(s->eventfd, F_DUPFD_CLOEXEC, 0) : -1;
    if (memfd < 0 || event < 0) {
      // Read before close, so that the duplication's error is the one returned.
      const uint32_t hr = errno_result();
      if (memfd >= 0) close(memfd);
      return hr;
    }
    *handle = uint64_t(uint32_t(memfd)) | uint64_t(uint32_t(event)) << 32;
    return kHrOk;
  }
  return kHrInvalidArg;
}

void gpu_close_shared_handle(uint64_t handle) {
  if (handle == 0) return;
  close(int(uint32_t(handle)));
  // Only fence handles carry a second descriptor.
  if ((handle >> 32) != 0) close(int(uint32_t(handle >> 32)));
}

}  // namespace media::platform
