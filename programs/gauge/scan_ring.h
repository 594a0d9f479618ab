// The sample ring of a scan run: where the MP4 reader's sample callback puts
// the records it emits. Nothing consumes it; the scan only steps the reader
// until its sample tables are ready, and the ring gives emitted samples a
// bounded place to go. 768 bytes, 64-byte aligned, from the run's arena:
// each index on its own cache line, the slots from byte 256.
//
// Threads: the producer (the reader's step, the scan's only thread) writes
// write_count and the reservation; a consumer would write read_count. Each
// side publishes its count with release and reads the other's with acquire.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/input/container_types.h"

namespace media::gauge {

inline constexpr uint32_t kScanRingSlots = 8;

struct alignas(64) ScanRingReservation {
  uint64_t index;              // write count of the slot being filled
  uint64_t cached_read_count;  // producer's copy of read_count
  uint8_t reserved;            // a slot is being filled
  uint8_t padding[47];
};
static_assert(sizeof(ScanRingReservation) == 64);

struct alignas(64) ScanSampleRing {
  std::atomic<uint64_t> write_count;  // producer-only writes
  uint8_t padding0[56];
  std::atomic<uint64_t> read_count;   // consumer-only writes
  uint8_t padding1[56];
  ScanRingReservation reservation;    // producer-only
  uint8_t padding2[64];
  input::SampleRecord slots[kScanRingSlots];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint64_t>) == 8);
static_assert(sizeof(ScanSampleRing) == 768);
static_assert(alignof(ScanSampleRing) == 64);
static_assert(offsetof(ScanSampleRing, read_count) == 64);
static_assert(offsetof(ScanSampleRing, reservation) == 128);
static_assert(offsetof(ScanSampleRing, slots) == 256);

// Zero counts, no reservation, zeroed slots: an empty ring.
void scan_ring_construct(ScanSampleRing* ring);

// The reader's sample callback; `context` is a ScanSampleRing. Reserves slot
// (write count AND 7) unless 8 records are pending (the cached read count is
// refreshed first), copies the 64-byte record and publishes write count + 1.
// true when the record was taken; false, and no change, when the ring is full.
bool scan_packet_sink(void* context, const input::SampleRecord* record);

}  // namespace media::gauge
