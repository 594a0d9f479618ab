/*
 * Backs the device, heaps, resources and fences of the GPU with plain memory, atomics and locks.
 * Objects are counted: a heap, resource or fence holds a reference on its device and a placed
 * resource one on its heap, so whatever it points into outlives it. Texture sizes, plane offsets
 * and allocation sizes come from one layout calculation, which resource creation also stores for
 * later plane lookups. Fences are listed in their device, so a removal can find them and release
 * their waiters. Where both locks are needed, the device's removal lock is taken before a fence's
 * lock.
 */
#include "engine/platform/gpu/gpu_device.h"
#include "engine/platform/gpu/gpu_object_memory.h"

#include "engine/platform/gpu/gpu_adapter.h"
#include "engine/platform/gpu/gpu_dispatch.h"
#include "engine/platform/gpu/gpu_pipeline.h"
#include "engine/platform/gpu/gpu_shared.h"
#include "engine/platform/memory/memory.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

namespace media::platform {

// Returns the new count. Relaxed order is enough because the caller already holds a reference, so
// the object cannot go away meanwhile.
uint32_t gpu_add_ref(void* object) {
  if (object == nullptr) return 0;
  return static_cast<GpuObject*>(object)->references.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t gpu_release(void* object) {
  if (object == nullptr) return 0;
  auto* o = static_cast<GpuObject*>(object);
  // fetch_sub gives the count before the drop, so 1 means this was the last reference.
  // Acquire-release order lets the thread that destroys the object see what the other holders
  // wrote before letting go.
  const uint32_t left = o->references.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) o->destroy(o);
  return left;
}

namespace {

// Resources from this size on take whole pages, which the kernel hands out
// zeroed on first touch (and, being large, 2 MiB at a time); clearing
// hundreds of MiB of textures by hand made the player's open take seconds.
constexpr uint64_t kPagedResourceBytes = 256 * 1024;

// Sizes are rounded up to 64 bytes, so 100 takes 128. A size of 0, or one so large that the
// rounding wraps, gives null. The rounded size picks the allocator, and gpu_free_zeroed repeats
// the same sum to find out which one it was.
uint8_t* gpu_zeroed_memory(uint64_t size) {
  const uint64_t rounded = (size + 63) & ~uint64_t{63};
  if (rounded < size || rounded == 0) return nullptr;
  if (rounded >= kPagedResourceBytes) {
    PageBlock block{};
    uint32_t os_error = 0;
    if (!memory_commit_zeroed(rounded, &block, &os_error)) return nullptr;
    return static_cast<uint8_t*>(block.address);
  }
  void* p = std::aligned_alloc(64, rounded);
  if (p != nullptr) std::memset(p, 0, rounded);
  return static_cast<uint8_t*>(p);
}

// Gives back what gpu_zeroed_memory made for the same size.
void gpu_free_zeroed(uint8_t* memory, uint64_t size) {
  if (memory == nullptr) return;
  const uint64_t rounded = (size + 63) & ~uint64_t{63};
  if (rounded < kPagedResourceBytes) {
    std::free(memory);
    return;
  }
  // The block is not kept anywhere, so it is rebuilt from the address and the size in whole pages:
  // with 4096-byte pages, 262208 bytes become 266240.
  const uint64_t page = memory_page_size();
  const PageBlock block{memory, (rounded + page - 1) / page * page, page};
  uint32_t os_error = 0;
  (void)memory_release(&block, &os_error);
}

bool device_removed(const GpuDevice* device) {
  return device->removed_reason.load(std::memory_order_acquire) != 0;
}

// The cast works because gpu_release passes the object's own address on. The pool was started on
// this device, so it stops before the device's memory is freed.
void device_destroy(GpuObject* o) {
  auto* d = reinterpret_cast<GpuDevice*>(o);
  gpu_dispatch_pool_stop(d);
  gpu_delete(d);
}

}  // namespace

// Raises the alignment to at least a pointer's and treats 0 bytes as 1, so null only means
// failure. 100 bytes at alignment 64 take 128; a sum that wraps comes out below `bytes` and gives
// null. The memory is not cleared.
void* gpu_memory_allocate(std::size_t bytes, std::size_t alignment) {
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  if (bytes == 0) bytes = 1;
  // aligned_alloc wants a whole number of alignments.
  const std::size_t rounded = (bytes + alignment - 1) / alignment * alignment;
  return rounded < bytes ? nullptr : std::aligned_alloc(alignment, rounded);
}

void gpu_memory_free(void* block) { std::free(block); }

// 0 means the format has no single element size here, which covers unknown formats and also the
// two-plane ones. Callers use it as a test for support.
uint32_t gpu_format_element_bytes(uint32_t format) {
  switch (format) {
    case kFormatR8Unorm: return 1;
    case kFormatR8G8Unorm:
    case kFormatR16Unorm:
    case kFormatR16Float: return 2;
    case kFormatR16G16Unorm:
    case kFormatR8G8B8A8Unorm:
    case kFormatR10G10B10A2Unorm:
    case kFormatR32Float: return 4;
    case kFormatR16G16B16A16Float: return 8;
    default: return 0;
  }
}

// 0 planes marks a format that no texture can have.
uint32_t gpu_format_plane_count(uint32_t format) {
  if (format == kFormatNv12 || format == kFormatP010) return 2;
  return gpu_format_element_bytes(format) != 0 ? 1 : 0;
}

// Walks the planes in order, placing each at the next aligned offset and writing the outputs that
// are not null. If pitches align to 256 and planes to 512, a 1920x1080 NV12 texture has a luma
// plane at 0 with pitch 2048, a chroma plane at 2211840 with 540 rows, and a total of 3317632.
void gpu_copyable_footprints(const GpuResourceDesc& desc, uint32_t first, uint32_t count, uint64_t base_offset,
                             GpuPlacedFootprint* layouts, uint32_t* rows, uint64_t* row_bytes, uint64_t* total) {
  // Failure is told through the outputs alone: every entry asked for is filled with ones and the
  // total is kGpuSizeInvalid, which gpu_resource_allocation_info tests for.
  auto invalid = [&] {
    for (uint32_t i = 0; i < count; ++i) {
      if (layouts != nullptr) std::memset(&layouts[i], 0xFF, sizeof(GpuPlacedFootprint));
      if (rows != nullptr) rows[i] = UINT32_MAX;
      if (row_bytes != nullptr) row_bytes[i] = UINT64_MAX;
    }
    if (total != nullptr) *total = kGpuSizeInvalid;
  };
  if (desc.dimension == kDimensionBuffer) {
    // A buffer has exactly one subresource, laid out as a single row.
    if (first != 0 || count != 1 || desc.width == 0) return invalid();
    if (layouts != nullptr) layouts[0] = GpuPlacedFootprint{base_offset, kFormatUnknown, uint32_t(desc.width), 1, 1,
                                                            uint32_t((desc.width + 255) & ~uint64_t{255})};
    if (rows != nullptr) rows[0] = 1;
    if (row_bytes != nullptr) row_bytes[0] = desc.width;
    if (total != nullptr) *total = desc.width;
    return;
  }
  const uint32_t planes = gpu_format_plane_count(desc.format);
  // One mip level and one array slice at most; 0 passes for either. The size limit also keeps the
  // 32-bit pitch and the offsets far from overflow.
  if (desc.dimension != kDimensionTexture2D || planes == 0 || desc.width == 0 || desc.height == 0 ||
      desc.width > 16384 || desc.height > 16384 || desc.mip_levels > 1 || desc.depth_or_array_size > 1 ||
      first + count > planes || count == 0) {
    return invalid();
  }
  const bool two_plane = planes == 2;
  // Chroma has half the width and height, so an odd size would lose a column or a row.
  if (two_plane && ((desc.width & 1) != 0 || (desc.height & 1) != 0)) return invalid();
  uint64_t offset = base_offset;
  uint64_t end = 0;
  for (uint32_t s = 0; s < planes; ++s) {
    uint32_t format = desc.format;
    uint32_t w = uint32_t(desc.width);
    uint32_t h = desc.height;
    if (desc.format == kFormatNv12) {
      format = s == 0 ? kFormatR8Unorm : kFormatR8G8Unorm;
    } else if (desc.format == kFormatP010) {
      format = s == 0 ? kFormatR16Unorm : kFormatR16G16Unorm;
    }
    // Half as many elements of twice the size: an NV12 row of 1920 pixels is 1920 bytes in both
    // planes, so both get the same pitch.
    if (two_plane && s == 1) {
      w /= 2;
      h /= 2;
    }
    const uint64_t bytes = uint64_t(w) * gpu_format_element_bytes(format);
    const uint32_t pitch = uint32_t((bytes + kGpuPitchAlignment - 1) & ~uint64_t{kGpuPitchAlignment - 1});
    offset = (offset + kGpuPlacementAlignment - 1) & ~uint64_t{kGpuPlacementAlignment - 1};
    if (s >= first && s < first + count) {
      const uint32_t k = s - first;
      if (layouts != nullptr) layouts[k] = GpuPlacedFootprint{offset, format, w, h, 1, pitch};
      if (rows != nullptr) rows[k] = h;
      if (row_bytes != nullptr) row_bytes[k] = bytes;
      // The last row counts only its own bytes, not its padding, so the total can be less than
      // pitch times rows.
      end = offset + uint64_t(pitch) * (h - 1) + bytes;
    }
    offset += uint64_t(pitch) * h;
  }
  if (total != nullptr) *total = end - base_offset;
}

namespace {

std::atomic<uint32_t> g_failing_device_creations{0};
std::atomic<bool> g_refuse_typed_stores{false};

// Takes one injected failure when any is pending; all ones never runs out.
bool take_creation_failure() {
  uint32_t pending = g_failing_device_creations.load(std::memory_order_relaxed);
  while (pending != 0) {
    if (pending == 0xFFFFFFFFu) return true;
    // A failed exchange reloads `pending`, so two threads never take the same failure and the
    // count cannot drop below 0.
    if (g_failing_device_creations.compare_exchange_weak(pending, pending - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace

void gpu_refuse_typed_uav_stores(bool refuse) { g_refuse_typed_stores.store(refuse, std::memory_order_relaxed); }

// Replaces the pending count rather than adding to it; 0 cancels what is left.
void gpu_inject_device_creation_failures(uint32_t count) {
  g_failing_device_creations.store(count, std::memory_order_relaxed);
}

uint32_t gpu_device_create(GpuDevice** out) {
  *out = nullptr;
  if (take_creation_failure()) return kHrDxgiUnsupported;
  GpuDevice* d = gpu_object_make<GpuDevice>(kGpuObjectDevice, device_destroy);
  if (d == nullptr) return kHrOutOfMemory;
  gpu_adapter_describe(&d->adapter);
  // The processors this thread may run on, which the pool's threads inherit:
  // one thread per online CPU put 15 threads on the 2 cores a process was
  // given, each dispatch waiting on threads the OS had no core for.
  const uint32_t usable = thread_usable_processor_count();
  d->worker_count = usable < kGpuPoolMaxThreads ? usable : kGpuPoolMaxThreads;
  const uint32_t pool = gpu_dispatch_pool_start(d, d->worker_count);
  if (pool != kHrOk) {
    // gpu_delete and not gpu_release, because device_destroy would stop a pool that did not start.
    gpu_delete(d);
    return pool;
  }
  *out = d;
  return kHrOk;
}

void gpu_device_adapter(const GpuDevice* device, GpuAdapterInfo* out) { *out = device->adapter; }

uint32_t gpu_device_removed_reason(const GpuDevice* device) {
  return device->removed_reason.load(std::memory_order_acquire);
}

// The removal lock keeps the fence list still: fence_destroy needs it to unlist a fence, so none
// is freed during the walk.
void gpu_device_inject_removal(GpuDevice* device, uint32_t reason) {
  // 0 stands for a working device, so it cannot serve as a reason.
  if (reason == 0) reason = kHrDeviceRemoved;
  std::lock_guard<std::mutex> guard(device->removal_lock);
  uint32_t expected = 0;
  // The first reason stays; a later removal changes nothing and wakes nobody again.
  if (!device->removed_reason.compare_exchange_strong(expected, reason, std::memory_order_acq_rel)) return;
  // A removed device satisfies every wait: events fire, sleepers wake.
  for (uint32_t i = 0; i < device->fence_count; ++i) {
    GpuFence* f = device->fences[i];
    // The reason is set before this lock is taken. A thread in gpu_fence_wait_cpu therefore either
    // sees it at its check or is already asleep and gets the notify.
    std::lock_guard<std::mutex> fence_guard(f->lock);
    for (uint32_t k = 0; k < f->waiting_count; ++k) event_signal(f->waiting[k].event);
    f->waiting_count = 0;
    f->reached.notify_all();
  }
}

// An unknown format is no error: both masks come back 0 with kHrOk. The two-plane formats report
// no typed store whatever the test flag says.
uint32_t gpu_check_format_support(GpuDevice* device, uint32_t format, uint32_t* support1, uint32_t* support2) {
  (void)device;
  uint32_t s1 = 0;
  uint32_t s2 = 0;
  if (format == kFormatNv12 || format == kFormatP010) {
    s1 = kFormatSupport1Texture2D | kFormatSupport1DecoderOutput | kFormatSupport1ShaderLoad;
  } else if (gpu_format_element_bytes(format) != 0) {
    s1 = kFormatSupport1Buffer | kFormatSupport1Texture2D | kFormatSupport1ShaderLoad | kFormatSupport1ShaderSample |
         kFormatSupport1RenderTarget;
    s2 = g_refuse_typed_stores.load(std::memory_order_relaxed) ? 0 : kFormatSupport2UavTypedStore;
  }
  if (support1 != nullptr) *support1 = s1;
  if (support2 != nullptr) *support2 = s2;
  return kHrOk;
}

// ---- heaps and resources --------------------------------------------------

namespace {

// Placed resources hold a reference on the heap, so none still points into this memory when it is
// freed.
void heap_destroy(GpuObject* o) {
  auto* h = reinterpret_cast<GpuHeap*>(o);
  gpu_free_zeroed(h->memory, h->size);
  gpu_release(h->device);
  gpu_delete(h);
}

// A placed resource leaves its memory to the heap and only drops its reference. For a committed
// one `heap` is null, which gpu_release ignores.
void resource_destroy(GpuObject* o) {
  auto* r = reinterpret_cast<GpuResource*>(o);
  if (r->owns_memory != 0) gpu_free_zeroed(r->memory, r->size);
  gpu_release(r->heap);
  gpu_release(r->device);
  gpu_delete(r);
}

// Upload and readback heaps each allow one initial state; a default heap takes any.
bool state_fits_heap(uint8_t heap_type, uint32_t state) {
  if (heap_type == kGpuHeapUpload) return state == kStateGenericRead;
  if (heap_type == kGpuHeapReadback) return state == kStateCopyDest;
  return heap_type == kGpuHeapDefault;
}

// Makes both kinds of resource: with a heap it borrows memory at `offset`, without one it
// allocates its own. Arguments are checked before anything is allocated, and the device reference
// is taken last, so an early return has none to give back.
uint32_t resource_create(GpuDevice* device, GpuHeap* heap, uint64_t offset, uint8_t heap_type,
                         const GpuResourceDesc& desc, uint32_t initial_state, GpuResource** out) {
  *out = nullptr;
  if (device_removed(device)) return kHrDeviceRemoved;
  if (!state_fits_heap(heap_type, initial_state)) return kHrInvalidArg;
  if (gpu_device_take_creation_failure(device)) return kHrOutOfMemory;
  if (desc.dimension == kDimensionTexture2D && heap_type != kGpuHeapDefault) return kHrInvalidArg;
  uint64_t size = 0;
  uint64_t alignment = 0;
  gpu_resource_allocation_info(device, desc, &size, &alignment);
  if (size == kGpuSizeInvalid) return kHrInvalidArg;
  if (heap != nullptr) {
    const bool is_buffer = desc.dimension == kDimensionBuffer;
    // The offset is compared first so that the subtraction cannot wrap. In a 1 MiB heap, offset
    // 960 KiB leaves 64 KiB, so a 128 KiB resource is refused.
    if (offset % alignment != 0 || offset > heap->size || size > heap->size - offset) return kHrInvalidArg;
    (void)is_buffer;
  }
  GpuResource* r = gpu_object_make<GpuResource>(kGpuObjectResource, resource_destroy);
  if (r == nullptr) return kHrOutOfMemory;
  r->desc = desc;
  r->heap_type = heap_type;
  r->size = size;
  if (heap != nullptr) {
    // Placed memory is not cleared here: the resource starts with whatever the heap holds at that
    // offset.
    r->memory = heap->memory + offset;
    r->heap = heap;
    gpu_add_ref(heap);
  } else {
    r->memory = gpu_zeroed_memory(size);
    r->owns_memory = 1;
    if (r->memory == nullptr) {
      // Nothing is referenced yet, so the bare object is deleted without running resource_destroy.
      gpu_delete(r);
      return kHrOutOfMemory;
    }
  }
  if (desc.dimension == kDimensionTexture2D) {
    r->plane_count = gpu_format_plane_count(desc.format);
    // Base offset 0 makes the stored plane offsets relative to the resource's own memory, as
    // gpu_texture_plane expects.
    gpu_copyable_footprints(desc, 0, r->plane_count, 0, r->planes, r->plane_rows, nullptr, nullptr);
  }
  r->state.store(initial_state, std::memory_order_relaxed);
  r->device = device;
  gpu_add_ref(device);
  *out = r;
  return kHrOk;
}

}  // namespace

uint32_t gpu_heap_create(GpuDevice* device, uint8_t heap_type, uint64_t size, uint64_t alignment, uint32_t flags,
                         GpuHeap** out) {
  *out = nullptr;
  if (device_removed(device)) return kHrDeviceRemoved;
  if (size == 0 || heap_type < kGpuHeapDefault || heap_type > kGpuHeapReadback) return kHrInvalidArg;
  // The alignment is only checked, not stored; 0 asks for the default.
  if (alignment != 0 && alignment != kGpuResourceAlignment && alignment != 4 * 1024 * 1024) return kHrInvalidArg;
  (void)flags;
  GpuHeap* h = gpu_object_make<GpuHeap>(kGpuObjectHeap, heap_destroy);
  if (h == nullptr) return kHrOutOfMemory;
  h->memory = gpu_zeroed_memory(size);
  if (h->memory == nullptr) {
    gpu_delete(h);
    return kHrOutOfMemory;
  }
  h->heap_type = heap_type;
  h->size = size;
  h->device = device;
  gpu_add_ref(device);
  *out = h;
  return kHrOk;
}

// The size starts out invalid, so each early return reports a refused description. With 64 KiB
// alignment a 1-byte buffer takes 65536 bytes, and a texture of 3317632 bytes takes 3342336.
void gpu_resource_allocation_info(GpuDevice* device, const GpuResourceDesc& desc, uint64_t* size, uint64_t* alignment) {
  (void)device;
  *alignment = kGpuResourceAlignment;
  *size = kGpuSizeInvalid;
  if (desc.dimension == kDimensionBuffer) {
    if (desc.width == 0 || desc.height != 1 || desc.format != kFormatUnknown || desc.row_major == 0) return;
    // The cap keeps the rounding below from wrapping.
    if (desc.width > (1ull << 40)) return;
    *size = (desc.width + kGpuResourceAlignment - 1) & ~(kGpuResourceAlignment - 1);
    return;
  }
  uint64_t total = 0;
  const uint32_t planes = gpu_format_plane_count(desc.format);
  if (planes == 0) return;
  gpu_copyable_footprints(desc, 0, planes, 0, nullptr, nullptr, nullptr, &total);
  if (total == kGpuSizeInvalid) return;
  *size = (total + kGpuResourceAlignment - 1) & ~(kGpuResourceAlignment - 1);
}

uint32_t gpu_create_committed_resource(GpuDevice* device, uint8_t heap_type, const GpuResourceDesc& desc,
                                       uint32_t initial_state, GpuResource** out) {
  return resource_create(device, nullptr, 0, heap_type, desc, initial_state, out);
}

uint32_t gpu_create_placed_resource(GpuDevice* device, GpuHeap* heap, uint64_t offset, const GpuResourceDesc& desc,
                                    uint32_t initial_state, GpuResource** out) {
  *out = nullptr;
  if (heap == nullptr) return kHrInvalidArg;
  return resource_create(device, heap, offset, heap->heap_type, desc, initial_state, out);
}

// All entries are checked before any is touched, so a null in the list leaves nothing half done.
uint32_t gpu_make_resident(GpuResource* const* resources, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (resources[i] == nullptr) return kHrInvalidArg;
  }
  for (uint32_t i = 0; i < count; ++i) {
    GpuResource* r = resources[i];
    // Small resources were cleared by hand when they were made.
    if (r->size >= kPagedResourceBytes) memory_make_present(r->memory, r->size);
  }
  return kHrOk;
}

// Hands out the resource's memory itself, not a copy, so repeated maps give the same address.
// Textures and default-heap buffers are refused.
uint32_t gpu_resource_map(GpuResource* resource, void** data) {
  *data = nullptr;
  if (resource->heap_type != kGpuHeapUpload && resource->heap_type != kGpuHeapReadback) return kHrInvalidArg;
  if (resource->desc.dimension != kDimensionBuffer) return kHrInvalidArg;
  resource->map_count.fetch_add(1, std::memory_order_relaxed);
  *data = resource->memory;
  return kHrOk;
}

// The loop stops at 0, so an unmap without a matching map leaves the count alone instead of
// wrapping it.
void gpu_resource_unmap(GpuResource* resource) {
  uint32_t n = resource->map_count.load(std::memory_order_relaxed);
  while (n != 0 && !resource->map_count.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
  }
}

// Returns null for a buffer or a plane that does not exist, and then leaves `layout` unwritten.
const uint8_t* gpu_texture_plane(const GpuResource* resource, uint32_t plane, GpuPlacedFootprint* layout) {
  if (resource->desc.dimension != kDimensionTexture2D || plane >= resource->plane_count) return nullptr;
  *layout = resource->planes[plane];
  return resource->memory + resource->planes[plane].offset;
}

// ---- fences ---------------------------------------------------------------

namespace {

void fence_destroy(GpuObject* o) {
  auto* f = reinterpret_cast<GpuFence*>(o);
  GpuDevice* d = f->device;
  {
    std::lock_guard<std::mutex> guard(d->removal_lock);
    for (uint32_t i = 0; i < d->fence_count; ++i) {
      if (d->fences[i] == f) {
        // The last entry fills the gap, so the order of the list means nothing.
        d->fences[i] = d->fences[--d->fence_count];
        break;
      }
    }
  }
  gpu_shared_fence_free(f->shared);
  // Must come after the guard's scope: this may be the last reference, and the mutex lives in the
  // device.
  gpu_release(d);
  gpu_delete(f);
}

}  // namespace

uint32_t gpu_fence_create(GpuDevice* device, uint64_t initial_value, GpuFence** out) {
  *out = nullptr;
  if (device_removed(device)) return kHrDeviceRemoved;
  GpuFence* f = gpu_object_make<GpuFence>(kGpuObjectFence, fence_destroy);
  if (f == nullptr) return kHrOutOfMemory;
  f->value.store(initial_value, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> guard(device->removal_lock);
    if (device->fence_count == sizeof device->fences / sizeof device->fences[0]) {
      // The fence is not listed and its `device` is not set yet; fence_destroy would go through
      // that pointer.
      gpu_delete(f);
      return kHrOutOfMemory;
    }
    device->fences[device->fence_count++] = f;
  }
  f->device = device;
  gpu_add_ref(device);
  *out = f;
  return kHrOk;
}

uint64_t gpu_fence_completed(const GpuFence* fence) {
  // The largest value makes every comparison with a target pass, so pollers do not hang on a
  // removed device.
  if (device_removed(fence->device)) return UINT64_MAX;
  // Another process may have signalled a shared fence.
  if (fence->shared != nullptr) return gpu_shared_fence_value(fence->shared);
  return fence->value.load(std::memory_order_acquire);
}

uint32_t gpu_fence_signal(GpuFence* fence, uint64_t value) {
  if (device_removed(fence->device)) return kHrDeviceRemoved;
  // Storing the value under the lock closes the gap between a waiter's check and its sleep;
  // otherwise the notify could fall in between and be lost.
  std::lock_guard<std::mutex> guard(fence->lock);
  fence->value.store(value, std::memory_order_release);
  if (fence->shared != nullptr) gpu_shared_fence_publish(fence->shared, value);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < fence->waiting_count; ++i) {
    // Fires what is reached and packs the rest to the front. With waits for 3, 7 and 5, a signal
    // of 5 fires the first and last, and 7 moves to slot 0.
    if (fence->waiting[i].value <= value) {
      event_signal(fence->waiting[i].event);
    } else {
      fence->waiting[kept++] = fence->waiting[i];
    }
  }
  fence->waiting_count = kept;
  fence->reached.notify_all();
  return kHrOk;
}

uint32_t gpu_fence_set_event_on_completion(GpuFence* fence, uint64_t value, Event* event) {
  if (event == nullptr) return kHrInvalidArg;
  // gpu_device_inject_removal sets the reason under this lock, so no removal can slip in between
  // the check below and the new entry and leave the event unset. Taking the locks in the same
  // order as there avoids a deadlock.
  std::lock_guard<std::mutex> removal(fence->device->removal_lock);
  std::lock_guard<std::mutex> guard(fence->lock);
  if (device_removed(fence->device) || fence->value.load(std::memory_order_acquire) >= value) {
    event_signal(event);
    return kHrOk;
  }
  // A waiter that arms the same wait again each time it wakes for another
  // reason keeps one entry, so the bounded list does not fill with copies
  // and refuse it.
  for (uint32_t i = 0; i < fence->waiting_count; ++i) {
    if (fence->waiting[i].event == event && fence->waiting[i].value == value) return kHrOk;
  }
  if (fence->waiting_count == kGpuFenceMaxEvents) return kHrOutOfMemory;
  fence->waiting[fence->waiting_count++] = {value, event};
  return kHrOk;
}

// Drops every entry for the event, whatever its value. The list holds bare pointers, so an owner
// calls this before freeing an event that may still be armed.
void gpu_fence_forget_event(GpuFence* fence, const Event* event) {
  // The signal sets events under this lock, so none is being set once we
  // hold it, and none is set after.
  std::lock_guard<std::mutex> guard(fence->lock);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < fence->waiting_count; ++i) {
    if (fence->waiting[i].event != event) fence->waiting[kept++] = fence->waiting[i];
  }
  fence->waiting_count = kept;
}

// True only when the value was reached; removal, stop and timeout all give false. `stop` is read
// only at the start and after a wake, so setting it without notifying `reached` can leave the wait
// running until the deadline.
bool gpu_fence_wait_cpu(GpuFence* fence, uint64_t value, const std::atomic<uint8_t>* stop, uint32_t timeout_ms) {
  std::unique_lock<std::mutex> guard(fence->lock);
  // A fixed point in time, so early wake-ups do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The completed value, not the local one: a host that signals a shared
  // fence writes only its shared page, and a queue waiting on it (the output
  // ring's release fence) must see that.
  for (;;) {
    // Tested before the value, because gpu_fence_completed reports the largest value on a removed
    // device and that would pass as success.
    if (device_removed(fence->device)) return false;
    if (gpu_fence_completed(fence) >= value) return true;
    if (stop != nullptr && stop->load(std::memory_order_acquire) != 0) return false;
    // The lock is released while sleeping, which lets gpu_fence_signal in. After a timeout the
    // value is checked once more, so a signal that arrives right at the deadline still counts.
    if (fence->reached.wait_until(guard, deadline) == std::cv_status::timeout) {
      return !device_removed(fence->device) && gpu_fence_completed(fence) >= value;
    }
  }
}

}  // namespace media::platform
