// What the player open will prepare for the media worker, for the tests and
// tools that run the real worker without a window: the file source, the
// container reader with its header read, the five rings, the parameter-set
// parser and the decode session on its own CPU GPU device, the wait objects
// and the started "media worker" thread. And a stand-in for the
// presentation step that takes pictures from ring C, waits for their decode
// fence, reads their planes and hands them back through ring D.
#pragma once
#include <cstdint>

#include "engine/player/media_worker.h"
#include "engine/player/player_session.h"

namespace velio_test {

// A PlayerSession constructed in a 64-byte aligned block of its own for the
// life of the record, destroyed (and freed) with it.
struct OwnedSession {
  OwnedSession();
  ~OwnedSession();
  OwnedSession(const OwnedSession&) = delete;
  OwnedSession& operator=(const OwnedSession&) = delete;
  void* block;
  media::player::PlayerSession* s;
};

struct HarnessOptions {
  uint8_t timers;      // wait objects (the worker sleeps only with them)
  uint8_t long_idle;   // a paused worker sleeps 250 ms at a time
  uint8_t exact_seek;
  uint8_t start_worker;
  uint8_t sound;         // the AAC and Opus tracks become audio candidates
  uint8_t audio_choice;  // candidate that plays first
  uint8_t decode_threads;  // the decode session's (0: one for each processor the process may use)
};

HarnessOptions harness_defaults();

// The session's own arena: 32 MiB of source blocks, the 48 MiB reader
// buffer, the rest.
constexpr uint64_t kHarnessArenaBytes = 128ull << 20;

// Builds everything in the constructed `session` and starts the worker; on
// success the worker waits for run. Media with sound but no video opens as
// audio-only. false with a message on stderr.
bool harness_open(media::player::PlayerSession* session, const char* path, const HarnessOptions& options);

// Starts the worker thread (when the open did not) and waits until it is
// ready or stopped.
bool harness_start_worker(media::player::PlayerSession* session);

// Sends a Seek as the action side does: the session's newest generation
// and target move first. false when ring E is full.
bool harness_send_seek(media::player::PlayerSession* session, int64_t target, uint32_t flags);
bool harness_send(media::player::PlayerSession* session, uint32_t kind, uint32_t a, int64_t b);

// One picture the consumer took, with its MD5 when shown.
struct ConsumedPicture {
  media::video::DecodedFrame frame;
  char md5[33];
};

// One step of the stand-in presentation: takes at most one record of ring
// C when ring D has room. A decode-only picture goes back at once; a shown
// one once its decode fence is reached (bounded wait), hashed. true when a
// record was taken (`out` filled).
bool harness_consume(media::player::PlayerSession* session, ConsumedPicture* out, bool hash);

// Waits until the worker publishes a picture (its wake of the presentation
// event) or `timeout_ms` pass; without wait objects it only yields.
void harness_wait_picture(media::player::PlayerSession* session, uint32_t timeout_ms);

}  // namespace velio_test
