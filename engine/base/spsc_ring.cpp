/*
 * Passes fixed-size slots from one producer to one consumer in two steps on each side: reserve
 * then commit, peek then pop. The write and read counts keep growing and are masked into slot
 * indexes, so their difference is the fill level. Each side keeps a cached copy of the other's
 * count and reloads the shared one when the cache says full or empty. The waiter functions handle
 * a consumer that is about to sleep.
 */
#include "engine/base/spsc_ring.h"

#include <cstring>

namespace media::core {

void spsc_ring_construct(SpscRing* ring) {
  ring->header = nullptr;
  ring->slots = nullptr;
  ring->capacity = 0;
  ring->slot_size = 0;
}

uint64_t spsc_ring_storage_bytes(uint32_t capacity, uint32_t slot_size) {
  // A power of two has a single bit set, so 8 & 7 is 0 while 6 & 5 is 4. The slot index mask
  // depends on this.
  if (capacity == 0 || (capacity & (capacity - 1)) != 0) return 0;
  if (slot_size == 0 || slot_size % 8 != 0) return 0;
  return sizeof(SpscRingHeader) + static_cast<uint64_t>(capacity) * slot_size;
}

bool spsc_ring_create(SpscRing* ring, Arena* arena, uint32_t capacity, uint32_t slot_size) {
  spsc_ring_construct(ring);
  const uint64_t bytes = spsc_ring_storage_bytes(capacity, slot_size);
  if (bytes == 0) return false;
  void* block = arena_alloc(arena, bytes, 64);
  if (block == nullptr) return false;
  std::memset(block, 0, bytes);
  // Zeroed storage is the empty state; the atomics are lock-free words.
  ring->header = new (block) SpscRingHeader{};
  ring->slots = static_cast<uint8_t*>(block) + sizeof(SpscRingHeader);
  ring->capacity = capacity;
  ring->slot_size = slot_size;
  return true;
}

bool spsc_ring_create_in(SpscRing* ring, uint8_t* block, uint64_t block_bytes, uint32_t capacity, uint32_t slot_size) {
  Arena arena;
  arena_construct(&arena);
  if (!arena_init_external(&arena, block, block_bytes)) return false;
  return spsc_ring_create(ring, &arena, capacity, slot_size);
}

void* spsc_ring_reserve(SpscRing* ring) {
  SpscRingHeader* h = ring->header;
  const uint64_t mask = ring->capacity - 1;
  if (!h->reserved) {
    if (h->write_count - h->cached_read == ring->capacity) {
      h->cached_read = h->published_read.load(std::memory_order_acquire);
      if (h->write_count - h->cached_read == ring->capacity) return nullptr;
    }
    // A repeated reserve without a commit returns the same slot, as write_count has not moved.
    h->reserved = 1;
  }
  return ring->slots + (h->write_count & mask) * ring->slot_size;
}

bool spsc_ring_commit(SpscRing* ring) {
  SpscRingHeader* h = ring->header;
  if (!h->reserved) return false;
  h->write_count += 1;
  h->reserved = 0;
  // Release makes the slot's contents visible to the consumer before the new count; storing the
  // count earlier would expose a half-written slot.
  h->published_write.store(h->write_count, std::memory_order_release);
  return true;
}

void spsc_ring_cancel_reserve(SpscRing* ring) { ring->header->reserved = 0; }

void* spsc_ring_peek(SpscRing* ring) {
  SpscRingHeader* h = ring->header;
  const uint64_t mask = ring->capacity - 1;
  if (!h->peeked) {
    if (h->read_count == h->cached_write) {
      h->cached_write = h->published_write.load(std::memory_order_acquire);
      if (h->read_count == h->cached_write) return nullptr;
    }
    h->peeked = 1;
  }
  return ring->slots + (h->read_count & mask) * ring->slot_size;
}

bool spsc_ring_pop(SpscRing* ring) {
  SpscRingHeader* h = ring->header;
  if (!h->peeked) return false;
  h->read_count += 1;
  h->peeked = 0;
  // The producer may overwrite the slot once this is published, so the consumer must be done with
  // it before popping.
  h->published_read.store(h->read_count, std::memory_order_release);
  return true;
}

// For the consumer's thread: read_count is a plain field that pop changes.
uint64_t spsc_ring_count(SpscRing* ring) {
  SpscRingHeader* h = ring->header;
  return h->published_write.load(std::memory_order_acquire) - h->read_count;
}

// The two full fences of the wake rule are read-modify-writes on the waiting
// flag itself: they are totally ordered, so either the producer's reads the 1
// or the consumer's reads from the producer's and so sees its published
// count. (ThreadSanitizer does not model stand-alone fences.)
void spsc_waiter_prepare(std::atomic<uint32_t>* waiting) { waiting->exchange(1, std::memory_order_seq_cst); }

// Relaxed is enough: a producer that still reads the 1 merely signals once more than needed.
void spsc_waiter_finish(std::atomic<uint32_t>* waiting) { waiting->store(0, std::memory_order_relaxed); }

void spsc_wake_consumer(std::atomic<uint32_t>* waiting, platform::Event* event) {
  if (waiting->fetch_add(0, std::memory_order_seq_cst) != 0) platform::event_signal(event);
}

bool spsc_ring_commit_and_wake(SpscRing* ring, std::atomic<uint32_t>* waiting, platform::Event* event) {
  if (!spsc_ring_commit(ring)) return false;
  spsc_wake_consumer(waiting, event);
  return true;
}

}  // namespace media::core
