/*
 * Hands audio frames from one producer thread to one consumer thread through shared storage
 * without locks. The producer acquires a region, fills it in place and commits it, which advances
 * its private count and then publishes it; the consumer reads or skips up to that published count
 * and publishes its own in turn. Each side works from its private count and loads only the other's
 * published one, so calls belonging to one side must not run concurrently with each other.
 * Construct must precede create, because create inspects the storage pointer.
 */
#include "engine/audio/frame_ring.h"

#include <cstring>

namespace media::audio {
namespace {

void clear_region(AudioWriteRegion* region) {
  region->data = nullptr;
  region->frames = 0;
  region->sequence = 0;
}

uint32_t available_frames(FrameRing* ring) {
  const uint64_t written = ring->published_write.load(std::memory_order_acquire);
  // The counts never wrap in practice and differ by at most the capacity, so the narrowed
  // difference is exact.
  return static_cast<uint32_t>(written - ring->read_count);
}

}  // namespace

void frame_ring_construct(FrameRing* ring) {
  ring->storage = nullptr;
  ring->capacity = 0;
  ring->frame_bytes = 0;
  ring->published_write.store(0, std::memory_order_relaxed);
  ring->published_read.store(0, std::memory_order_relaxed);
  ring->write_count = 0;
  ring->write_sequence = 0;
  ring->region_frames = 0;
  ring->read_count = 0;
}

bool frame_ring_create(FrameRing* ring, core::Arena* arena, uint32_t capacity,
                       uint32_t frame_bytes) {
  if (ring->storage != nullptr) return false;
  // A power of two shares no bit with its predecessor: 16 & 15 is 0, but 12 & 11 is 8. The slot
  // masks depend on this.
  if (capacity == 0 || (capacity & (capacity - 1)) != 0 || capacity > kFrameRingMaxCapacity) {
    return false;
  }
  if (frame_bytes == 0) return false;
  // Both factors are below 2^32, so the product cannot overflow 64 bits; the
  // arena refuses what it cannot hold.
  const uint64_t bytes = static_cast<uint64_t>(capacity) * frame_bytes;
  void* block = core::arena_alloc(arena, bytes, 64);
  if (block == nullptr) return false;
  // Runs only after the last failing return, so a refused create leaves the record as it was.
  frame_ring_construct(ring);
  ring->storage = static_cast<uint8_t*>(block);
  ring->capacity = capacity;
  ring->frame_bytes = frame_bytes;
  return true;
}

uint32_t frame_ring_acquire_write(FrameRing* ring, uint32_t wanted, AudioWriteRegion* region) {
  if (ring->storage == nullptr || wanted == 0 || wanted > ring->capacity) {
    clear_region(region);
    return kFrameRingRefused;
  }
  const uint32_t mask = ring->capacity - 1;
  const uint32_t slot = static_cast<uint32_t>(ring->write_count) & mask;
  // write_count moves only at commit, so the slot computed above is still the start of the open
  // region.
  if (ring->region_frames != 0) {
    region->data = ring->storage + static_cast<uint64_t>(slot) * ring->frame_bytes;
    region->frames = ring->region_frames;
    region->sequence = ring->write_sequence;
    return kFrameRingOk;
  }
  if (ring->write_sequence == UINT64_MAX) {
    clear_region(region);
    return kFrameRingSequenceOverflow;
  }
  const uint64_t read = ring->published_read.load(std::memory_order_acquire);
  const uint32_t held = static_cast<uint32_t>(ring->write_count - read);
  // A stale read count can only make this too small, so unread frames are never handed out.
  const uint32_t free_frames = ring->capacity - held;
  if (free_frames == 0) {
    clear_region(region);
    return kFrameRingFull;
  }
  uint32_t frames = wanted < free_frames ? wanted : free_frames;
  // With capacity 8, write count 13 and read count 10, the slot is 5 and 5 frames are free, but
  // only 3 fit before the end; a later acquire continues at slot 0.
  const uint32_t to_end = ring->capacity - slot;
  if (frames > to_end) frames = to_end;
  ring->write_sequence += 1;
  ring->region_frames = frames;
  region->data = ring->storage + static_cast<uint64_t>(slot) * ring->frame_bytes;
  region->frames = frames;
  region->sequence = ring->write_sequence;
  return kFrameRingOk;
}

uint32_t frame_ring_commit_write(FrameRing* ring, uint64_t sequence, uint32_t frames) {
  // The sequence stays the same after a commit, so the zero region size is what refuses a second
  // commit of one region.
  if (ring->region_frames == 0 || sequence != ring->write_sequence ||
      frames > ring->region_frames) {
    return kFrameRingRefused;
  }
  // After a short commit the next region starts at the first uncommitted frame.
  ring->write_count += frames;
  ring->region_frames = 0;
  // Release: the frames written into the region become visible no later
  // than the count that announces them.
  ring->published_write.store(ring->write_count, std::memory_order_release);
  return kFrameRingOk;
}

uint32_t frame_ring_read(FrameRing* ring, void* destination, uint64_t bytes) {
  if (ring->storage == nullptr || destination == nullptr) return 0;
  // Storage is set only together with a nonzero frame size, so the check above also rules out
  // division by zero.
  if (bytes % ring->frame_bytes != 0) return 0;
  const uint64_t room = bytes / ring->frame_bytes;
  uint32_t frames = available_frames(ring);
  // Compared in 64 bits before narrowing, so a huge buffer size is not truncated.
  if (room < frames) frames = static_cast<uint32_t>(room);
  if (frames == 0) return 0;
  const uint32_t mask = ring->capacity - 1;
  const uint32_t slot = static_cast<uint32_t>(ring->read_count) & mask;
  const uint32_t to_end = ring->capacity - slot;
  const uint32_t first = frames < to_end ? frames : to_end;
  uint8_t* out = static_cast<uint8_t*>(destination);
  std::memcpy(out, ring->storage + static_cast<uint64_t>(slot) * ring->frame_bytes,
              static_cast<uint64_t>(first) * ring->frame_bytes);
  if (frames > first) {
    std::memcpy(out + static_cast<uint64_t>(first) * ring->frame_bytes, ring->storage,
                static_cast<uint64_t>(frames - first) * ring->frame_bytes);
  }
  ring->read_count += frames;
  // Release: the copy above is finished before the producer may reuse the
  // slots.
  ring->published_read.store(ring->read_count, std::memory_order_release);
  return frames;
}

uint32_t frame_ring_skip(FrameRing* ring, uint32_t frames) {
  if (ring->storage == nullptr) return 0;
  uint32_t n = available_frames(ring);
  if (frames < n) n = frames;
  if (n == 0) return 0;
  ring->read_count += n;
  ring->published_read.store(ring->read_count, std::memory_order_release);
  return n;
}

void frame_ring_clear(FrameRing* ring) { frame_ring_skip(ring, UINT32_MAX); }

uint32_t frame_ring_space(FrameRing* ring) {
  if (ring->storage == nullptr) return 0;
  const uint64_t read = ring->published_read.load(std::memory_order_acquire);
  // Frames of an uncommitted region still count as free here.
  return ring->capacity - static_cast<uint32_t>(ring->write_count - read);
}

uint32_t frame_ring_available(FrameRing* ring) {
  if (ring->storage == nullptr) return 0;
  return available_frames(ring);
}

}  // namespace media::audio
