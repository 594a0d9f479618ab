/*
 * Runs a three-buffer swap chain on the CPU. A present counts itself as unshown, queues
 * swap_chain_show on the direct queue and moves the back index; the show hands the buffer's pixels
 * to the target, whose callback swap_chain_shown returns a latency count, lowers the unshown count
 * and wakes waiters. The state both sides share lives in GpuSwapShows, which has its own
 * references and can outlive the chain. A resize first waits until nothing is unshown, then
 * replaces the buffers, inside the old heap where it can.
 */
#include "engine/platform/gpu/gpu_swap_chain.h"
#include "engine/platform/gpu/gpu_object_memory.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "engine/platform/gpu/gpu_pipeline.h"
#include "engine/platform/memory/memory.h"

namespace media::platform {

namespace {

// D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET.
constexpr uint32_t kResourceAllowRenderTarget = 0x1;
constexpr uint32_t kBlockingPresentMs = 1000;
constexpr uint32_t kResizeWaitMs = 100;

void release_buffers(GpuSwapShows* s) {
  // Iterates by reference so that the array's own slots become null; gpu_swap_chain_buffer refuses
  // a null slot.
  for (GpuResource*& b : s->buffers) gpu_release_and_null(b);
}

// The distance between two buffers in the heap: the allocation size rounded up to its alignment,
// so that every multiple of it is an aligned offset. A size of 100 with alignment 64 gives 163 /
// 64 * 64 = 128. kGpuSizeInvalid reports a size that cannot be had.
uint64_t buffer_stride(GpuDevice* device, uint32_t width, uint32_t height) {
  uint64_t size = 0, alignment = 0;
  gpu_resource_allocation_info(device, gpu_texture2d_desc(width, height, kFormatR8G8B8A8Unorm), &size, &alignment);
  if (size == kGpuSizeInvalid || alignment == 0) return kGpuSizeInvalid;
  return (size + alignment - 1) / alignment * alignment;
}

// The buffers are placed in one heap backed (its pages present) when it is
// made, for the target's largest buffer at least: a resize within it reuses
// that memory. Fresh pages cost the pool threads their faults under the first
// draws after every resize, several pictures' time at full screen. A heap
// whose old buffers someone still holds is left to them, so that those keep
// their bytes.
uint32_t make_buffers(GpuSwapChain* sc, uint32_t width, uint32_t height, bool reuse) {
  GpuSwapShows* s = sc->shows;
  const uint64_t stride = buffer_stride(sc->device, width, height);
  if (stride == kGpuSizeInvalid) return kHrInvalidArg;
  // A new heap is needed when there is none, when the new buffers do not fit the old spacing, or
  // when the caller forbids reuse because an old buffer is still held.
  if (s->heap == nullptr || stride > s->stride || !reuse) {
    uint32_t largest_width = 0, largest_height = 0;
    s->target->largest_buffer(&largest_width, &largest_height);
    uint64_t wanted = stride;
    // The target's figure is only a hint: a zero or oversized one is ignored and the heap is sized
    // for the requested buffers alone.
    if (largest_width != 0 && largest_height != 0 && largest_width <= 16384 && largest_height <= 16384) {
      const uint64_t largest = buffer_stride(sc->device, largest_width, largest_height);
      if (largest != kGpuSizeInvalid && largest > wanted) wanted = largest;
    }
    gpu_release_and_null(s->heap);
    // Heap and stride are cleared together, so if the creation below fails, the next call finds no
    // heap and makes one.
    s->stride = 0;
    const uint32_t hr = gpu_heap_create(sc->device, kGpuHeapDefault, wanted * kSwapChainBuffers, 0, 0, &s->heap);
    if (hr != kHrOk) return hr;
    // Keeps the spacing allocated, not the one this size needs. Smaller buffers then sit further
    // apart than necessary, and a later growth up to `wanted` still fits.
    s->stride = wanted;
    memory_make_present(s->heap->memory, s->heap->size);
  }
  for (uint32_t i = 0; i < kSwapChainBuffers; ++i) {
    GpuResourceDesc desc = gpu_texture2d_desc(width, height, kFormatR8G8B8A8Unorm);
    desc.flags = kResourceAllowRenderTarget;
    // With three buffers the offsets are 0, stride and 2 * stride, which the heap's size of wanted
    // * kSwapChainBuffers covers.
    const uint32_t hr = gpu_create_placed_resource(sc->device, s->heap, s->stride * i, desc, kStateCommon,
                                                   &s->buffers[i]);
    if (hr != kHrOk) {
      // Drops the buffers already placed, so a failure leaves no partial set. The heap stays with
      // its stride for a later attempt.
      release_buffers(sc->shows);
      return hr;
    }
  }
  // Size and index change only once all the buffers exist.
  sc->width = width;
  sc->height = height;
  sc->back_index = 0;
  return kHrOk;
}

// Runs when the last reference goes, which may be in swap_chain_shown after the swap chain itself
// is gone. The cast relies on GpuObject being the first member.
void shows_destroy(GpuObject* o) {
  auto* s = reinterpret_cast<GpuSwapShows*>(o);
  release_buffers(s);
  gpu_release(s->heap);
  if (s->latency_fd >= 0) close(s->latency_fd);
  gpu_delete(s);
}

void swap_chain_destroy(GpuObject* o) {
  auto* sc = reinterpret_cast<GpuSwapChain*>(o);
  // Drops only the chain's own reference: shows still under way keep the buffers, the target
  // pointer and the eventfd usable.
  gpu_release(sc->shows);
  gpu_release(sc->queue);
  gpu_release(sc->device);
  gpu_delete(sc);
}

// Gives one count back to the latency semaphore, unless a lowered latency
// still keeps some back.
void give_back_latency(GpuSwapShows* s) {
  if (s->latency_fd < 0) return;
  uint32_t debt = s->latency_debt.load(std::memory_order_relaxed);
  while (debt != 0) {
    // A failed exchange reloads debt, so the loop retries with the current value and ends when
    // another thread has used up the rest. On success the count is swallowed and nothing is
    // written to the eventfd.
    if (s->latency_debt.compare_exchange_weak(debt, debt - 1, std::memory_order_relaxed)) return;
  }
  const uint64_t one = 1;
  // A semaphore far below its limit never refuses a write of 1.
  (void)!write(s->latency_fd, &one, sizeof one);
}

void swap_chain_shown(void* context) {
  auto* s = static_cast<GpuSwapShows*>(context);
  // Comes before the counters, so a thread that reads the new shown_count with acquire also finds
  // the latency count already returned or set against the debt.
  give_back_latency(s);
  {
    // The count changes under the lock because waiters test it under the same lock; otherwise a
    // wake-up could fall between a waiter's test and its sleep and be lost.
    std::lock_guard<std::mutex> guard(s->lock);
    s->unshown.fetch_sub(1, std::memory_order_acq_rel);
    s->shown_count.fetch_add(1, std::memory_order_release);
    s->shown.notify_all();
  }
  // Must stay last and outside the guard: it may destroy s, and the mutex with it.
  gpu_release(s);  // the show's reference
}

// On the direct queue's thread, behind the list that drew the buffer.
void swap_chain_show(void* holder, uint64_t index) {
  auto* s = static_cast<GpuSwapShows*>(holder);
  GpuPlacedFootprint layout{};
  const uint8_t* pixels = gpu_texture_plane(s->buffers[index], 0, &layout);
  gpu_add_ref(s);  // kept until the target says the buffer was shown
  s->target->show(GpuPresentBuffer{pixels, layout.row_pitch, layout.width, layout.height},
                  GpuPresentShown{swap_chain_shown, s});
}

bool has_room(GpuSwapShows* s) {
  // At most two of the three buffers are unshown after a present, so the next back buffer is not
  // among them. With 0 and 1 unshown the back index is 2, and a further present has to wait.
  return s->unshown.load(std::memory_order_acquire) < kSwapChainUnshownLimit && !s->target->holding();
}

}  // namespace

uint32_t gpu_swap_chain_create(GpuDevice* device, GpuQueue* queue, GpuPresentTarget* target,
                               const GpuSwapChainDesc& desc, GpuSwapChain** out) {
  *out = nullptr;
  if (gpu_device_is_removed(device)) return kHrDeviceRemoved;
  if (queue == nullptr || target == nullptr || queue->type != kCommandListDirect || queue->device != device ||
      desc.width == 0 || desc.height == 0 || desc.width > 16384 || desc.height > 16384 ||
      desc.format != kFormatR8G8B8A8Unorm || desc.sample_count != 1 || desc.buffer_count != kSwapChainBuffers ||
      desc.swap_effect != kSwapEffectFlipDiscard) {
    return kHrInvalidArg;
  }
  if (gpu_device_take_creation_failure(device)) return kHrOutOfMemory;
  auto* sc = gpu_object_make<GpuSwapChain>(kGpuObjectSwapChain, swap_chain_destroy);
  if (sc == nullptr) return kHrOutOfMemory;
  sc->device = device;
  gpu_add_ref(device);
  sc->queue = queue;
  gpu_add_ref(queue);
  sc->flags = desc.flags;
  sc->max_latency = 1;
  sc->shows = gpu_object_make<GpuSwapShows>(kGpuObjectSwapChain, shows_destroy);
  if (sc->shows == nullptr) {
    // Called directly rather than through a release, since nobody else has seen the chain yet.
    swap_chain_destroy(&sc->object);
    return kHrOutOfMemory;
  }
  sc->shows->target = target;
  // 0 is a valid descriptor, and shows_destroy closes whatever is not negative, so -1 has to be
  // set before any failure path can run.
  sc->shows->latency_fd = -1;
  if ((desc.flags & kSwapChainFlagLatencyWaitable) != 0) {
    // The initial count of 1 matches max_latency. EFD_SEMAPHORE makes each read take one count
    // instead of the whole value, and EFD_NONBLOCK makes a read at zero fail rather than block.
    sc->shows->latency_fd = eventfd(1, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
    if (sc->shows->latency_fd < 0) {
      // errno is read before the clean-up, whose own calls could overwrite it.
      const uint32_t hr = hresult_from_win32(status_from_errno(errno));
      swap_chain_destroy(&sc->object);
      return hr;
    }
  }
  const uint32_t hr = make_buffers(sc, desc.width, desc.height, false);
  if (hr != kHrOk) {
    swap_chain_destroy(&sc->object);
    return hr;
  }
  *out = sc;
  return kHrOk;
}

uint32_t gpu_swap_chain_buffer(GpuSwapChain* sc, uint32_t index, GpuResource** out) {
  *out = nullptr;
  if (index >= kSwapChainBuffers || sc->shows->buffers[index] == nullptr) return kHrInvalidArg;
  gpu_add_ref(sc->shows->buffers[index]);
  *out = sc->shows->buffers[index];
  return kHrOk;
}

uint32_t gpu_swap_chain_back_buffer_index(const GpuSwapChain* sc) { return sc->back_index; }

uint32_t gpu_swap_chain_set_maximum_frame_latency(GpuSwapChain* sc, uint32_t latency) {
  GpuSwapShows* s = sc->shows;
  if (s->latency_fd < 0 || latency == 0 || latency > kSwapChainMaxLatency) return kHrDxgiInvalidCall;
  // Lowering from 3 to 1 leaves a debt of 2. Raising to 4 then needs 3 counts: two cancel the debt
  // and one is written to the eventfd.
  if (latency > sc->max_latency) {
    uint32_t add = latency - sc->max_latency;
    // Counts still kept back from an earlier lowering are forgiven first.
    uint32_t debt = s->latency_debt.load(std::memory_order_relaxed);
    while (debt != 0 && add != 0) {
      if (s->latency_debt.compare_exchange_weak(debt, debt - 1, std::memory_order_relaxed)) {
        --add;
        debt = s->latency_debt.load(std::memory_order_relaxed);
      }
    }
    if (add != 0) {
      const uint64_t count = add;
      if (write(s->latency_fd, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) {
        return hresult_from_win32(status_from_errno(errno));
      }
    }
  } else if (latency < sc->max_latency) {
    // Counts already in the semaphore are not taken out; the next shown presents withhold theirs
    // instead, so the lower limit takes hold gradually.
    s->latency_debt.fetch_add(sc->max_latency - latency, std::memory_order_relaxed);
  }
  sc->max_latency = latency;
  return kHrOk;
}

WaitHandle gpu_swap_chain_latency_waitable(const GpuSwapChain* sc) {
  const int32_t fd = sc->shows->latency_fd;
  return WaitHandle{fd, fd >= 0 ? WaitKind::AutoEvent : WaitKind::None};
}

uint32_t gpu_swap_chain_present(GpuSwapChain* sc, uint32_t sync_interval, uint32_t flags) {
  GpuSwapShows* s = sc->shows;
  if (gpu_device_is_removed(sc->device)) return gpu_device_removed_reason(sc->device);
  // The exchange clears the hook as it reads it, so one stored failure affects one present. It is
  // used up even if the sync interval is then refused.
  const uint32_t failure = sc->fail_next.exchange(kHrOk, std::memory_order_acq_rel);
  if (failure != kHrOk) return failure;
  if (sync_interval > 4) return kHrDxgiInvalidCall;
  if (!has_room(s)) {
    if ((flags & kPresentDoNotWait) != 0) return kHrWasStillDrawing;
    // A held target completes nothing, so its release is polled in slices.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBlockingPresentMs);
    // The lock is held from the test to the wait, and wait_for releases it while sleeping so that
    // swap_chain_shown can get in.
    std::unique_lock<std::mutex> guard(s->lock);
    while (!has_room(s)) {
      if (std::chrono::steady_clock::now() >= deadline) return kHrWasStillDrawing;
      s->shown.wait_for(guard, std::chrono::milliseconds(10));
    }
  }
  // Counted before queueing: the show may complete before the call returns.
  s->unshown.fetch_add(1, std::memory_order_acq_rel);
  // The index is passed by value, so advancing back_index below does not change which buffer this
  // show reads.
  const uint32_t hr = gpu_queue_call(sc->queue, swap_chain_show, s, sc->back_index);
  if (hr != kHrOk) {
    // No show was queued and none will lower the count, so it is taken back here. The back index
    // stays, and the same buffer can be presented again.
    s->unshown.fetch_sub(1, std::memory_order_acq_rel);
    return hr;
  }
  sc->presents.fetch_add(1, std::memory_order_relaxed);
  sc->back_index = (sc->back_index + 1) % kSwapChainBuffers;
  return kHrOk;
}

bool gpu_swap_chain_wait_shown(GpuSwapChain* sc, uint32_t timeout_ms) {
  GpuSwapShows* s = sc->shows;
  std::unique_lock<std::mutex> guard(s->lock);
  // The predicate is tested before sleeping, so with nothing unshown this returns true at once,
  // even for a timeout of 0.
  return s->shown.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                           [&] { return s->unshown.load(std::memory_order_acquire) == 0; });
}

uint32_t gpu_swap_chain_resize_buffers(GpuSwapChain* sc, uint32_t count, uint32_t width, uint32_t height,
                                       uint32_t format, uint32_t flags) {
  if (gpu_device_is_removed(sc->device)) return kHrDeviceRemoved;
  if ((count != 0 && count != kSwapChainBuffers) || (format != 0 && format != kFormatR8G8B8A8Unorm) ||
      width == 0 || height == 0 || width > 16384 || height > 16384) {
    return kHrInvalidArg;
  }
  // No show may still read the old buffers. Other holders (views, lists)
  // keep theirs alive by reference: here a view holds its resource, so the
  // runtime's refusal of outstanding references would refuse every caller.
  if (!gpu_swap_chain_wait_shown(sc, kResizeWaitMs)) return kHrDxgiInvalidCall;
  bool held = false;
  for (GpuResource* b : sc->shows->buffers) {
    // One reference is the chain's own; more than one means a view, a list or a caller still holds
    // the buffer. This has to be read before release_buffers drops the chain's references.
    held = held || (b != nullptr && b->object.references.load(std::memory_order_acquire) > 1);
  }
  release_buffers(sc->shows);
  sc->flags = flags;
  // A held buffer still occupies the old heap, and placing new ones there would overwrite its
  // pixels, so reuse is allowed only when none was held.
  return make_buffers(sc, width, height, !held);
}

uint64_t gpu_swap_chain_present_count(const GpuSwapChain* sc) {
  return sc->presents.load(std::memory_order_relaxed);
}

uint64_t gpu_swap_chain_shown_count(const GpuSwapChain* sc) {
  // Pairs with the release in swap_chain_shown.
  return sc->shows->shown_count.load(std::memory_order_acquire);
}

void gpu_swap_chain_fail_next_present(GpuSwapChain* sc, uint32_t hr) {
  // A later call replaces a failure not yet consumed, and kHrOk cancels it.
  sc->fail_next.store(hr, std::memory_order_release);
}

}  // namespace media::platform
