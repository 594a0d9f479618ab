// SpscRing: a lock-free ring of 2^n fixed-size slots with exactly one
// producer thread and one consumer thread. Nothing here blocks, allocates or
// makes a system call; a sleeping consumer is woken through its event only
// when it said it sleeps (the wake rule below).
//
// Header lines, each written by one side only:
//   1 published write count  producer writes (release), consumer reads (acquire)
//   2 published read count   consumer writes (release), producer reads (acquire)
//   3 producer's line        producer only
//   4 consumer's line        consumer only
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/base/arena.h"
#include "engine/platform/thread/thread.h"

namespace media::core {

struct alignas(64) SpscRingHeader {
  alignas(64) std::atomic<uint64_t> published_write;
  alignas(64) std::atomic<uint64_t> published_read;
  alignas(64) uint64_t write_count;
  uint64_t cached_read;
  uint8_t reserved;
  alignas(64) uint64_t read_count;
  uint64_t cached_write;
  uint8_t peeked;
};
static_assert(sizeof(SpscRingHeader) == 256);
static_assert(offsetof(SpscRingHeader, published_read) == 64);
static_assert(offsetof(SpscRingHeader, write_count) == 128);
static_assert(offsetof(SpscRingHeader, read_count) == 192);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// The ring's handle: immutable after creation, so both sides may hold a copy.
struct SpscRing {
  SpscRingHeader* header;  // null when not created
  uint8_t* slots;          // capacity * slot_size bytes right after the header
  uint32_t capacity;       // a power of two
  uint32_t slot_size;      // bytes per slot, a multiple of 8
};

void spsc_ring_construct(SpscRing* ring);

// Bytes one block of header and slots needs; 0 for a bad shape (capacity not
// a power of two or 0, slot size 0 or not a multiple of 8, overflow).
uint64_t spsc_ring_storage_bytes(uint32_t capacity, uint32_t slot_size);

// Takes the block from `arena`, 64-byte aligned, and zeroes it. false when
// the shape is bad or the arena refuses (its status says why).
bool spsc_ring_create(SpscRing* ring, Arena* arena, uint32_t capacity, uint32_t slot_size);

// The same over a block the owner's record holds (`block_bytes` of it, 64-byte
// aligned): rings that live inside a record instead of an arena.
bool spsc_ring_create_in(SpscRing* ring, uint8_t* block, uint64_t block_bytes, uint32_t capacity, uint32_t slot_size);

// Producer side.
void* spsc_ring_reserve(SpscRing* ring);      // the slot to fill, or null when full
bool spsc_ring_commit(SpscRing* ring);        // false when nothing is reserved
void spsc_ring_cancel_reserve(SpscRing* ring);

// Consumer side.
void* spsc_ring_peek(SpscRing* ring);         // the oldest slot, or null when empty
bool spsc_ring_pop(SpscRing* ring);           // false when nothing is peeked

// Slots committed and not yet popped, as the consumer sees it now.
uint64_t spsc_ring_count(SpscRing* ring);

// The wake rule. A consumer about to sleep calls spsc_waiter_prepare, peeks
// every ring it sleeps for once more, sleeps only when all are empty, and
// calls spsc_waiter_finish when it wakes or decides not to sleep. A producer
// calls spsc_wake_consumer after each commit. The two full fences pair, so
// either the producer sees the flag or the consumer sees the new slot.
void spsc_waiter_prepare(std::atomic<uint32_t>* waiting);
void spsc_waiter_finish(std::atomic<uint32_t>* waiting);
void spsc_wake_consumer(std::atomic<uint32_t>* waiting, platform::Event* event);

// Commit, then apply the wake rule: what every producer towards a sleeping
// thread does.
bool spsc_ring_commit_and_wake(SpscRing* ring, std::atomic<uint32_t>* waiting, platform::Event* event);

}  // namespace media::core
