/*
 * Hands finished pictures to a consumer through three shared textures and two shared fences. The
 * producer claims an entry, submits its drawing and publishes; the consumer acquires the newest
 * picture and later releases it with a value of its own fence. An entry's atomic state runs free,
 * writing, ready, acquired, releasing and back to free. One atomic word names the newest picture,
 * so older ones nobody took are skipped instead of queued.
 */
#include "engine/render/output_texture_ring.h"

#include "engine/platform/gpu/gpu_shared.h"

namespace media::render {

using namespace platform;

namespace {

uint32_t mode_format(uint8_t mode) {
  return mode == 1 ? kFormatR10G10B10A2Unorm : (mode == 2 ? kFormatR16G16B16A16Float : kFormatR8G8B8A8Unorm);
}

bool keep_failure(OutputTextureRing* ring, uint32_t hr) {
  ring->last_hresult = int32_t(hr);
  return false;
}

}  // namespace

void output_ring_construct(OutputTextureRing* ring) {
  for (OutputRingEntry& e : ring->entries) {
    e.state.store(kEntryFree, std::memory_order_relaxed);
    e.consumer_value.store(0, std::memory_order_relaxed);
    e.handle.store(0, std::memory_order_relaxed);
    e.presentation_time = 0;
    e.producer_value = 0;
    e.sequence = 0;
    e.flags = 0;
  }
  for (GpuResource*& t : ring->textures) t = nullptr;
  ring->producer_fence = nullptr;
  ring->consumer_fence = nullptr;
  ring->producer_handle.store(0, std::memory_order_relaxed);
  ring->consumer_handle.store(0, std::memory_order_relaxed);
  ring->producer_counter = 0;
  ring->publication_counter = 0;
  ring->output_mode = 0;
  ring->newest.store(0, std::memory_order_relaxed);
  ring->generation.store(0, std::memory_order_relaxed);
  ring->width = 0;
  ring->height = 0;
  ring->adapter_luid = 0;
  ring->last_hresult = 0;
  // 2 makes the first claim start at entry 0, since (2 + 1) % 3 = 0.
  ring->last_written = 2;
  ring->dropped = 0;
}

// The fences outlive changes of texture size. A producer fence that already exists turns the call
// away, so after a failure past that point output_ring_destroy has to run before another try.
bool output_ring_create_fences(OutputTextureRing* ring, GpuDevice* device) {
  if (device == nullptr || ring->producer_fence != nullptr) return false;
  uint64_t handle = 0;
  uint32_t hr = gpu_create_shared_fence(device, 0, &ring->producer_fence);
  if (hr == kHrOk) hr = gpu_create_shared_handle(ring->producer_fence, &handle);
  if (hr != kHrOk) return keep_failure(ring, hr);
  ring->producer_handle.store(handle, std::memory_order_release);
  hr = gpu_create_shared_fence(device, 0, &ring->consumer_fence);
  if (hr == kHrOk) hr = gpu_create_shared_handle(ring->consumer_fence, &handle);
  if (hr != kHrOk) return keep_failure(ring, hr);
  ring->consumer_handle.store(handle, std::memory_order_release);
  GpuAdapterInfo adapter;
  gpu_device_adapter(device, &adapter);
  ring->adapter_luid = uint64_t(uint32_t(adapter.luid_high)) << 32 | adapter.luid_low;
  return true;
}

// Bad arguments leave the present textures in place; past that check the old ones are gone even if
// creation fails. Success raises the generation twice, for example from 4 to 6: once in the
// release, once at the end.
bool output_ring_create_textures(OutputTextureRing* ring, GpuDevice* device, uint32_t width, uint32_t height,
                                 uint8_t output_mode, uint32_t resource_flags) {
  if (device == nullptr || width < 1 || width > 8192 || height < 1 || height > 8192) {
    return keep_failure(ring, kHrInvalidArg);
  }
  output_ring_release_textures(ring);
  GpuResourceDesc desc = gpu_texture2d_desc(width, height, mode_format(output_mode));
  desc.flags = resource_flags;
  for (uint32_t i = 0; i < 3; ++i) {
    uint64_t handle = 0;
    uint32_t hr = gpu_create_shared_texture(device, desc, &ring->textures[i]);
    if (hr == kHrOk) hr = gpu_create_shared_handle(ring->textures[i], &handle);
    if (hr != kHrOk) {
      output_ring_release_textures(ring);
      return keep_failure(ring, hr);
    }
    ring->entries[i].handle.store(handle, std::memory_order_release);
    ring->entries[i].consumer_value.store(0, std::memory_order_relaxed);
    ring->entries[i].state.store(kEntryFree, std::memory_order_release);
  }
  ring->output_mode = output_mode;
  ring->newest.store(0, std::memory_order_release);
  ring->width = width;
  ring->height = height;
  ring->generation.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

bool output_ring_claim(OutputTextureRing* ring, uint32_t* index) {
  const uint64_t passed = ring->consumer_fence != nullptr ? gpu_fence_completed(ring->consumer_fence) : 0;
  for (uint32_t k = 1; k <= 3; ++k) {
    // Round robin from the entry after the last one written: after entry 0 the order is 1, 2, 0.
    const uint32_t i = (ring->last_written + k) % 3;
    OutputRingEntry& e = ring->entries[i];
    if (ring->textures[i] == nullptr || passed < e.consumer_value.load(std::memory_order_acquire)) continue;
    uint32_t expected = kEntryFree;
    // Only a free entry can be taken, so a picture still marked ready is not drawn over. If no
    // entry can be had, the picture counts as dropped and the caller has nothing to draw into.
    if (e.state.compare_exchange_strong(expected, kEntryWriting, std::memory_order_acq_rel)) {
      ring->last_written = i;
      *index = i;
      return true;
    }
  }
  ++ring->dropped;
  return false;
}

// The drawing must already be submitted on `queue`: the signal comes after it there, and the
// consumer receives that value as producer_value to wait for.
bool output_ring_publish(OutputTextureRing* ring, GpuQueue* queue, uint32_t index, int64_t presentation_time,
                         uint32_t flags) {
  if (index >= 3 || ring->entries[index].state.load(std::memory_order_acquire) != kEntryWriting) return false;
  OutputRingEntry& e = ring->entries[index];
  const uint64_t v = ring->producer_counter + 1;
  const uint32_t hr = queue != nullptr && ring->producer_fence != nullptr
                          ? gpu_queue_signal(queue, ring->producer_fence, v)
                          : kHrInvalidArg;
  if (hr != kHrOk) {
    keep_failure(ring, hr);
    e.state.store(kEntryFree, std::memory_order_release);
    return false;
  }
  ring->producer_counter = v;
  // These are plain fields. The release store of the ready state below makes them visible to the
  // consumer whose compare-exchange takes the entry, so they have to be written first.
  e.presentation_time = presentation_time;
  e.producer_value = v;
  e.sequence = uint32_t(++ring->publication_counter);
  e.flags = flags;
  e.state.store(kEntryReady, std::memory_order_release);
  // The low two bits hold the entry and the rest the fence value: v = 5 and index 2 give 22, and
  // 22 & 3 is 2 again. v starts at 1, so a published word is never 0, which stands for no picture.
  const uint64_t previous = ring->newest.exchange(v * 4 + index, std::memory_order_acq_rel);
  // An older picture nobody took goes back at once; never the one just
  // published, which the previous word names when the host gave this same
  // entry back before the newest word moved on.
  if (previous != 0 && (previous & 3) != index) {
    uint32_t expected = kEntryReady;
    ring->entries[previous & 3].state.compare_exchange_strong(expected, kEntryFree, std::memory_order_acq_rel);
  }
  return true;
}

bool output_ring_acquire(OutputTextureRing* ring, OutputRingFrame* out) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const uint64_t word = ring->newest.load(std::memory_order_acquire);
    if (word == 0) return false;
    const uint32_t i = uint32_t(word & 3);
    OutputRingEntry& e = ring->entries[i];
    uint32_t expected = kEntryReady;
    if (e.state.compare_exchange_strong(expected, kEntryAcquired, std::memory_order_acq_rel)) {
      *out = OutputRingFrame{i, ring->generation.load(std::memory_order_acquire), e.sequence, e.flags,
                             e.producer_value, e.presentation_time};
      return true;
    }
    // The failed exchange left the state it found in `expected`. Acquired or releasing means the
    // newest picture is already taken; free or writing can mean a newer one has replaced it, so
    // the word is read again, up to four times in all.
    if (expected == kEntryAcquired || expected == kEntryReleasing) return false;
  }
  return false;
}

bool output_ring_release(OutputTextureRing* ring, uint32_t index, uint64_t consumer_value) {
  if (index >= 3) return false;
  OutputRingEntry& e = ring->entries[index];
  // Win the entry first: a stale release must not touch the fence value of
  // an entry the producer may be claiming.
  uint32_t expected = kEntryAcquired;
  if (!e.state.compare_exchange_strong(expected, kEntryReleasing, std::memory_order_acq_rel)) return false;
  e.consumer_value.store(consumer_value, std::memory_order_release);
  e.state.store(kEntryFree, std::memory_order_release);
  return true;
}

// The handles remain the ring's, which closes them when the textures or fences go. `out` is filled
// before the checks, so its contents must not be used after false.
bool output_ring_query_textures(OutputTextureRing* ring, OutputRingTextures* out) {
  const uint32_t generation = ring->generation.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < 3; ++i) out->textures[i] = ring->entries[i].handle.load(std::memory_order_acquire);
  out->producer_fence = ring->producer_handle.load(std::memory_order_acquire);
  out->consumer_fence = ring->consumer_handle.load(std::memory_order_acquire);
  out->width = ring->width;
  out->height = ring->height;
  out->generation = generation;
  out->format = mode_format(ring->output_mode);
  out->adapter_luid = ring->adapter_luid;
  if (out->textures[0] == 0 || out->producer_fence == 0) return false;
  return ring->generation.load(std::memory_order_acquire) == generation;
}

// Waits for no fence, so the GPU must be finished with the textures. Entry states are left alone:
// output_ring_claim passes over a null texture, and a new creation sets them free.
void output_ring_release_textures(OutputTextureRing* ring) {
  ring->generation.fetch_add(1, std::memory_order_acq_rel);
  ring->newest.store(0, std::memory_order_release);
  for (uint32_t i = 0; i < 3; ++i) {
    gpu_close_shared_handle(ring->entries[i].handle.exchange(0, std::memory_order_acq_rel));
    gpu_release_and_null(ring->textures[i]);
  }
}

void output_ring_destroy(OutputTextureRing* ring) {
  output_ring_release_textures(ring);
  gpu_release_and_null(ring->producer_fence);
  gpu_release_and_null(ring->consumer_fence);
  gpu_close_shared_handle(ring->producer_handle.exchange(0, std::memory_order_acq_rel));
  gpu_close_shared_handle(ring->consumer_handle.exchange(0, std::memory_order_acq_rel));
  // New fences start at 0, so the counter goes back too and the first value signalled on one is 1.
  ring->producer_counter = 0;
  ring->publication_counter = 0;
}

}  // namespace media::render
