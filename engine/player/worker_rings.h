// The five rings between the media worker, the presentation thread and the
// thread that carries out actions, and the records that travel in them. All
// slots are 64 bytes; each ring has one producer and one consumer thread:
//
//   A samples          8  SampleRecord     reader's sink (opening thread, then worker) -> worker
//   B lease releases  32  SampleRecord     worker -> worker, at the start of its next pass
//   C decoded frames  32  DecodedFrame     worker -> presentation thread
//   D returned        64  ReturnedPicture  presentation thread -> worker
//   E messages        16  WorkerMessage    action thread -> worker
//
// A full ring refuses and counts nothing; its producer retries later (ring E:
// the action that wanted to send fails).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/base/arena.h"
#include "engine/base/spsc_ring.h"
#include "engine/input/container_types.h"
#include "engine/platform/thread/thread.h"
#include "engine/video/gpu_decoder_session.h"

namespace media::player {

inline constexpr uint32_t kWorkerSlotBytes = 64;
inline constexpr uint32_t kSampleRingSlots = 8;
inline constexpr uint32_t kLeaseReleaseRingSlots = 32;
inline constexpr uint32_t kDecodedFrameRingSlots = 32;
inline constexpr uint32_t kReturnedPictureRingSlots = 64;
inline constexpr uint32_t kWorkerMessageRingSlots = 16;

inline constexpr int64_t kTimeNone = INT64_MIN;

enum WorkerMessageKind : uint32_t {
  kWorkerPause = 0,
  kWorkerPlay = 1,
  kWorkerSeek = 2,
  kWorkerAudioTrack = 3,
  kWorkerSpeed = 4,
  kWorkerLoopChanged = 5,
};

// SeekFlags bits of a Seek message.
enum SeekFlags : uint32_t {
  kSeekContinueForward = 1,   // the video track may keep decoding forward
  kSeekContinueAnywhere = 2,  // with 1: also outside [last target, video horizon)
  kSeekScrub = 4,             // may land on the sync sample first (a keyframe preview)
  kSeekScrubExact = 8,        // with 4: never a keyframe preview
  // With 1: the presenter keeps what it holds of older generations, so a
  // target within [last target, video horizon) lands on pictures already
  // decoded (a queue seek). Without it only a target the decoder has not
  // reached yet can be continued to.
  kSeekQueued = 16,
  kSeekLandingConverted = 32,  // with 2: the picture covering the target is already converted
  // The picture shown is decoded again where it stands (a paused recovery
  // after a device loss): the sound already queued stays and goes on from
  // where it paused, so nothing is heard twice and nothing is skipped.
  kSeekKeepSound = 64,
  // Continuations are switched off: the decoder starts again at the
  // target's sync sample. The reader's exact seek keeps the video track
  // where it reads, so the decoder would go on from where it is, as a
  // continuation does; it is not taken.
  kSeekFromSyncSample = 128,
};

// The flags as the worker obeys them: a modifier without the bit it
// modifies means nothing.
uint32_t seek_flags_effective(uint32_t flags);

// One slot of ring E; every field zero unless its kind sets it.
struct WorkerMessage {
  uint32_t kind;        // WorkerMessageKind
  uint32_t a;           // Seek: generation; AudioTrack: track-table index; Speed: thousandths
  int64_t b;            // Seek: target (100 ns); AudioTrack: request time; LoopChanged: loop start or none
  uint32_t flags;       // Seek: SeekFlags
  uint32_t loop_wrap;   // Seek: bit 0 when the seek wraps an A-B loop
  int64_t wrap_start;   // Seek: loop start A of the wrap
  uint8_t reserved[32];
};
static_assert(sizeof(WorkerMessage) == 64);
static_assert(offsetof(WorkerMessage, a) == 4);
static_assert(offsetof(WorkerMessage, b) == 8);
static_assert(offsetof(WorkerMessage, flags) == 16);
static_assert(offsetof(WorkerMessage, loop_wrap) == 20);
static_assert(offsetof(WorkerMessage, wrap_start) == 24);
static_assert(offsetof(WorkerMessage, reserved) == 32);

// One slot of ring D: the decode session's own ReturnedPicture.
using video::kReturnedPictureKind;
using video::ReturnedPicture;
static_assert(sizeof(video::DecodedFrame) == kWorkerSlotBytes);
static_assert(sizeof(input::SampleRecord) == kWorkerSlotBytes);

struct WorkerRings {
  core::SpscRing samples;           // A
  core::SpscRing lease_releases;    // B
  core::SpscRing decoded_frames;    // C
  core::SpscRing returned_pictures; // D
  core::SpscRing messages;          // E
};

// Constructs the five ring records empty (no storage).
void worker_rings_construct(WorkerRings* rings);

// Takes the five rings from `arena` (768, 2304, 2304, 4352 and 1280 bytes).
// false when the arena refuses one; the rings made before stay in the arena.
bool worker_rings_create(WorkerRings* rings, core::Arena* arena);

// Ring E, sender's side (any one action thread at a time): reserve a slot
// zeroed for filling, or null when full; commit publishes it and wakes the
// worker when it said it sleeps. false when nothing was reserved.
WorkerMessage* worker_message_reserve(core::SpscRing* ring);
bool worker_message_commit(core::SpscRing* ring, std::atomic<uint32_t>* worker_waiting, platform::Event* worker_event);

// Ring E, worker's side: the oldest message or null; pop after handling.
WorkerMessage* worker_message_peek(core::SpscRing* ring);
bool worker_message_pop(core::SpscRing* ring);

// A whole Seek message in one call: false, with nothing sent, when ring E is
// full.
bool worker_message_send_seek(core::SpscRing* ring, std::atomic<uint32_t>* worker_waiting,
                              platform::Event* worker_event, uint32_t generation, int64_t target, uint32_t flags);

}  // namespace media::player
