/*
 * Gives the five rings their storage and wraps ring E in typed calls. Construction comes first,
 * because the ring E calls test the header pointer to tell whether a ring has storage. A sender
 * then reserves, fills and commits a slot, while the worker peeks, handles and pops it.
 */
#include "engine/player/worker_rings.h"

#include <cstring>

namespace media::player {

uint32_t seek_flags_effective(uint32_t flags) {
  if ((flags & kSeekContinueForward) == 0) flags &= ~uint32_t{kSeekContinueAnywhere | kSeekQueued};
  // Must follow the line above, which may just have cleared the bit tested here: 34 (2 and 32)
  // without 1 drops to 32 there and to 0 here.
  if ((flags & kSeekContinueAnywhere) == 0) flags &= ~uint32_t{kSeekLandingConverted};
  if ((flags & kSeekScrub) == 0) flags &= ~uint32_t{kSeekScrubExact};
  // 255 covers the eight defined bits; 64 and 128 modify nothing and pass through.
  return flags & 255u;
}

void worker_rings_construct(WorkerRings* rings) {
  core::spsc_ring_construct(&rings->samples);
  core::spsc_ring_construct(&rings->lease_releases);
  core::spsc_ring_construct(&rings->decoded_frames);
  core::spsc_ring_construct(&rings->returned_pictures);
  core::spsc_ring_construct(&rings->messages);
}

bool worker_rings_create(WorkerRings* rings, core::Arena* arena) {
  // The first refusal ends the chain, so later rings stay without storage.
  return core::spsc_ring_create(&rings->samples, arena, kSampleRingSlots, kWorkerSlotBytes) &&
         core::spsc_ring_create(&rings->lease_releases, arena, kLeaseReleaseRingSlots, kWorkerSlotBytes) &&
         core::spsc_ring_create(&rings->decoded_frames, arena, kDecodedFrameRingSlots, kWorkerSlotBytes) &&
         core::spsc_ring_create(&rings->returned_pictures, arena, kReturnedPictureRingSlots, kWorkerSlotBytes) &&
         core::spsc_ring_create(&rings->messages, arena, kWorkerMessageRingSlots, kWorkerSlotBytes);
}

WorkerMessage* worker_message_reserve(core::SpscRing* ring) {
  if (ring->header == nullptr) return nullptr;
  void* slot = core::spsc_ring_reserve(ring);
  if (slot == nullptr) return nullptr;
  // Slots are reused; without this, fields the sender leaves unset would carry an older message's
  // values.
  std::memset(slot, 0, sizeof(WorkerMessage));
  return static_cast<WorkerMessage*>(slot);
}

bool worker_message_commit(core::SpscRing* ring, std::atomic<uint32_t>* worker_waiting, platform::Event* worker_event) {
  if (ring->header == nullptr) return false;
  return core::spsc_ring_commit_and_wake(ring, worker_waiting, worker_event);
}

WorkerMessage* worker_message_peek(core::SpscRing* ring) {
  if (ring->header == nullptr) return nullptr;
  return static_cast<WorkerMessage*>(core::spsc_ring_peek(ring));
}

bool worker_message_pop(core::SpscRing* ring) { return ring->header != nullptr && core::spsc_ring_pop(ring); }

bool worker_message_send_seek(core::SpscRing* ring, std::atomic<uint32_t>* worker_waiting,
                              platform::Event* worker_event, uint32_t generation, int64_t target, uint32_t flags) {
  WorkerMessage* m = worker_message_reserve(ring);
  if (m == nullptr) return false;
  // loop_wrap and wrap_start stay zero, so worker_apply_seek treats this as a plain seek, not a
  // loop wrap.
  m->kind = kWorkerSeek;
  m->a = generation;
  m->b = target;
  m->flags = flags;
  return worker_message_commit(ring, worker_waiting, worker_event);
}

}  // namespace media::player
