// FrameRing: a lock-free single-producer single-consumer ring of fixed-size
// audio frames (one sample of every channel) in arena memory. Unlike the
// slot ring SpscRing, the producer is handed a contiguous region in place,
// writes into it and commits what it wrote, so audio is produced without a
// copy; the consumer copies frames out or discards them. Nothing blocks.
//
// Lines, each written by one side only:
//   published write count   producer stores (release), consumer loads (acquire)
//   published read count    consumer stores (release), producer loads (acquire)
//   producer's line         producer only
//   consumer's line         consumer only
// Counts grow without bound; the slot of a count is count & (capacity - 1).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/base/arena.h"

namespace media::audio {

enum FrameRingStatus : uint32_t {
  kFrameRingOk = 0,
  kFrameRingFull = 1,
  kFrameRingRefused = 2,
  kFrameRingSequenceOverflow = 4,
};

inline constexpr uint32_t kFrameRingMaxCapacity = 1u << 30;

struct FrameRing {
  uint8_t* storage;       // capacity * frame_bytes, the arena's; null until created
  uint32_t capacity;      // frames, a power of two
  uint32_t frame_bytes;
  alignas(64) std::atomic<uint64_t> published_write;
  alignas(64) std::atomic<uint64_t> published_read;
  alignas(64) uint64_t write_count;
  uint64_t write_sequence;   // regions handed out so far
  uint32_t region_frames;    // frames of the outstanding region, 0 when none
  alignas(64) uint64_t read_count;
};
static_assert(offsetof(FrameRing, published_write) == 64);
static_assert(offsetof(FrameRing, published_read) == 128);
static_assert(offsetof(FrameRing, write_count) == 192);
static_assert(offsetof(FrameRing, read_count) == 256);
static_assert(sizeof(FrameRing) == 320);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// Where the producer writes: `frames` contiguous frames from `data`; the
// commit gives `sequence` back.
struct AudioWriteRegion {
  uint8_t* data;
  uint32_t frames;
  uint64_t sequence;
};

// Sets every field: no storage, all counts 0. Call before create, and again
// to reset a record whose arena was reset.
void frame_ring_construct(FrameRing* ring);

// Takes capacity * frame_bytes bytes, 64-byte aligned, from `arena`; the
// storage lives as long as the arena's current contents. false, with the
// record unchanged, when the ring has storage already, the capacity is 0,
// not a power of two or above 2^30, the frame size is 0, the product
// overflows, or the arena refuses.
bool frame_ring_create(FrameRing* ring, core::Arena* arena, uint32_t capacity,
                       uint32_t frame_bytes);

// Producer. 0 with a region of min(wanted, free frames, frames to the end of
// the storage) frames; 1 full (region cleared); 2 refused (no storage, wanted
// 0 or above the capacity; region cleared); 4 the sequence would overflow.
// While a region is outstanding the same region and sequence come back and
// `wanted` is ignored.
uint32_t frame_ring_acquire_write(FrameRing* ring, uint32_t wanted, AudioWriteRegion* region);

// Producer. Publishes `frames` (0 to the region's size) of the outstanding
// region and closes it: 0; or 2, with nothing changed, when no region is
// outstanding, the sequence is not the region's, or frames exceed it.
uint32_t frame_ring_commit_write(FrameRing* ring, uint64_t sequence, uint32_t frames);

// Consumer. Copies min(available, bytes / frame size) frames into
// `destination` (in two pieces across the end of the storage) and consumes
// them. 0 without storage, when bytes is not a whole number of frames, or
// when nothing is available.
uint32_t frame_ring_read(FrameRing* ring, void* destination, uint64_t bytes);

// Consumer. Discards min(available, frames) frames; returns how many.
uint32_t frame_ring_skip(FrameRing* ring, uint32_t frames);

// Consumer. Discards everything available now.
void frame_ring_clear(FrameRing* ring);

// Producer. Free frames as the producer sees them; 0 without storage.
uint32_t frame_ring_space(FrameRing* ring);

// Consumer. Frames the consumer can read now; 0 without storage.
uint32_t frame_ring_available(FrameRing* ring);

}  // namespace media::audio
