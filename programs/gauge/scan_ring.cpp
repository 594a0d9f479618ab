/*
 * Sets up a bounded sample ring and fills it from the reader's callback. Both counts only grow;
 * their difference is the number of pending records, and the low bits of the write count choose
 * the slot.
 */
#include "programs/gauge/scan_ring.h"

#include <cstring>

namespace media::gauge {

void scan_ring_construct(ScanSampleRing* ring) {
  ring->write_count.store(0, std::memory_order_relaxed);
  std::memset(ring->padding0, 0, sizeof(ring->padding0));
  ring->read_count.store(0, std::memory_order_relaxed);
  std::memset(ring->padding1, 0, sizeof(ring->padding1));
  ring->reservation.index = 0;
  ring->reservation.cached_read_count = 0;
  ring->reservation.reserved = 0;
  std::memset(ring->reservation.padding, 0, sizeof(ring->reservation.padding));
  std::memset(ring->padding2, 0, sizeof(ring->padding2));
  std::memset(ring->slots, 0, sizeof(ring->slots));
}

bool scan_packet_sink(void* context, const input::SampleRecord* record) {
  ScanSampleRing* ring = static_cast<ScanSampleRing*>(context);
  const uint64_t write = ring->write_count.load(std::memory_order_relaxed);
  ScanRingReservation* reservation = &ring->reservation;
  // The shared read count is loaded only when the cached copy suggests a full ring. With write 8
  // and cached 0 it is refreshed; if it is now 3, five records are pending and slot 0 is reused.
  if (write - reservation->cached_read_count >= kScanRingSlots) {
    reservation->cached_read_count = ring->read_count.load(std::memory_order_acquire);
    if (write - reservation->cached_read_count >= kScanRingSlots) return false;
  }
  reservation->index = write;
  reservation->reserved = 1;
  std::memcpy(&ring->slots[write & (kScanRingSlots - 1)], record, sizeof(input::SampleRecord));
  reservation->reserved = 0;
  // Published after the copy, so a reader that acquires the new count sees the whole record.
  ring->write_count.store(write + 1, std::memory_order_release);
  return true;
}

}  // namespace media::gauge
