// Heard text: the ring that carries recognised commands from the voice road
// to the thread that owns the session, and the player's two small logs of
// what was heard and what was typed into the command bar.
//
// The ring has 8 slots of 128 bytes. A host slot holds up to 124 bytes of
// text (a longer text is cut before the first UTF-8 sequence that would not
// fit whole, and the cut length stored); a player slot holds up to 116 bytes
// with the recogniser's best score and the wake gate's verdict (a longer
// text is dropped, never cut). A full ring drops the new text.
//
// Threads: the voice road (the "media voice" thread, or the host's feeding
// thread) is the only producer, the session thread the only consumer; the
// ring's single-producer single-consumer protocol is the only
// synchronisation. The logs belong to the session thread.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/base/arena.h"
#include "engine/base/spsc_ring.h"
#include "engine/base/utf8_text.h"
#include "engine/platform/thread/thread.h"
#include "engine/voice/command_records.h"
#include "engine/voice/wake_gate.h"

namespace media::voice {

inline constexpr uint32_t kHeardTextSlots = 8;
inline constexpr uint32_t kHeardTextSlotBytes = 128;
inline constexpr uint32_t kHostHeardTextBytes = 124;
inline constexpr uint32_t kPlayerHeardTextBytes = 116;
inline constexpr uint32_t kHeardLogEntries = 16;
inline constexpr uint32_t kRecognitionStatusBytes = 384;  // 383 bytes and the terminator
inline constexpr uint32_t kCaptionCueIndices = 4;
// Header and slots, each header word on its own cache line.
inline constexpr uint64_t kHeardTextRingBytes = sizeof(core::SpscRingHeader) + kHeardTextSlots * kHeardTextSlotBytes;
static_assert(kHeardTextRingBytes == 1280);

struct HostHeardSlot {
  uint8_t text[kHostHeardTextBytes];
  uint32_t length;
};
static_assert(sizeof(HostHeardSlot) == kHeardTextSlotBytes);

struct PlayerHeardSlot {
  uint8_t text[kPlayerHeardTextBytes];
  uint32_t length;
  float score;  // the recogniser's best score of its last result
  uint8_t kind;  // VoiceEventKind
  uint8_t reserved[3];
};
static_assert(sizeof(PlayerHeardSlot) == kHeardTextSlotBytes);
static_assert(offsetof(PlayerHeardSlot, score) == 120 && offsetof(PlayerHeardSlot, kind) == 124);

struct HeardTextRing {
  core::SpscRing ring;  // not created: every push drops, every drain finds nothing
};

void heard_text_ring_construct(HeardTextRing* ring);

// The ring over 1,280 bytes taken from `arena` (64-byte aligned), empty.
// false when the arena refuses.
bool heard_text_ring_create(HeardTextRing* ring, core::Arena* arena);
// The same over a block of at least kHeardTextRingBytes, 64-byte aligned,
// that the owner's record holds.
bool heard_text_ring_create_in(HeardTextRing* ring, uint8_t* block, uint64_t block_bytes);

// The longest prefix of `text` of at most `limit` bytes that ends on a
// whole UTF-8 sequence (a sequence is never split; invalid bytes count as
// sequences of one).
uint32_t heard_text_whole_prefix(core::TextView text, uint32_t limit);

// Producer. Host: stores the whole-sequence prefix of at most 124 bytes and
// its length; false when the ring is full or not created.
bool heard_text_push_host(HeardTextRing* ring, core::TextView text);
// Player: false, nothing stored, when the text is over 116 bytes, the ring
// is full or not created. After publishing, the consumer's event is set when
// it announced that it waits (`waiting`, `event`: may be null).
bool heard_text_push_player(HeardTextRing* ring, VoiceEventKind kind, core::TextView text, float score,
                            std::atomic<uint32_t>* waiting, platform::Event* event);

// Consumer: the oldest slot or null; pop releases it.
const HostHeardSlot* heard_text_peek_host(HeardTextRing* ring);
const PlayerHeardSlot* heard_text_peek_player(HeardTextRing* ring);
void heard_text_pop(HeardTextRing* ring);

// One entry of the player's heard-command log.
struct HeardCommand {
  char text[kHeardTextSlotBytes];  // zero-terminated ("velio" for a Listening entry)
  CommandIntent intent;            // the applied intent; its text pointer is not kept (null, length 0)
  float score;
  int64_t time;                    // engine clock since the session's clock origin, 100 ns
  float volume_after;
  uint8_t muted_after;
  uint8_t paused_after;
  uint8_t kind;                    // VoiceEventKind as queued
};

struct HeardLog {
  HeardCommand entries[kHeardLogEntries];
  uint32_t count;
};

// The seconds of a landing: where the jump landed and the cues then shown.
struct CaptionExpectation {
  int64_t time;  // -1 until the landing
  uint32_t cue_count;
  uint32_t cue_indices[kCaptionCueIndices];
};

// One entry of the player's log of submitted commands.
struct RecognitionEntry {
  CommandIntent intent;            // its text pointer is not kept (null, length 0)
  int64_t execution_time;          // 100 ns spent parsing and applying
  float volume_after;
  uint8_t muted_after;
  uint8_t paused_after;
  uint32_t seek_generation;        // of an Ok jump (see recognition_seek_action); else 0
  uint8_t landed;
  int64_t landed_pts;
  int64_t landed_duration;
  int64_t landing_latency;
  CaptionExpectation caption;
  uint32_t audio_track_after;      // 0 from the command bar
  uint32_t subtitle_track_after;   // 0 from the command bar; 0xFFFFFFFF off
  uint8_t concept_answered;
  uint8_t from_bar;                // typed into the command bar (a scripted run also keeps it in its records)
  char status_text[kRecognitionStatusBytes];  // zero-terminated, cut on a whole UTF-8 sequence
};

struct RecognitionLog {
  RecognitionEntry entries[kHeardLogEntries];
  uint32_t count;
};

// Both logs empty.
void heard_log_init(HeardLog* log);
void recognition_log_init(RecognitionLog* log);

// The next free entry, every field cleared (caption time -1), the count
// raised; null once sixteen exist (entries are never replaced).
HeardCommand* heard_log_append(HeardLog* log);
RecognitionEntry* recognition_log_append(RecognitionLog* log);

// An intent as a log keeps it: without the borrowed text pointer.
CommandIntent heard_intent_for_log(const CommandIntent& intent);

// true for the actions whose Ok result makes a jump that the log follows
// to its landing: SeekRelative, SeekAbsolute, FindSubtitle, NextChapter,
// PreviousChapter, NextScene, PreviousScene, ReplayCue.
bool recognition_seek_action(ActionCode action);

// Copies at most capacity - 1 bytes of `text` into `out`, cut on a whole
// UTF-8 sequence, and terminates it; the bytes copied.
uint32_t heard_text_copy(core::TextView text, char* out, uint32_t capacity);

}  // namespace media::voice
