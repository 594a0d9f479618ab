// EventLog: the last 256 entries of one thread's journal (the presentation
// log, the worker log). Exactly one thread appends; any thread reads the
// recent entries at any time without stopping the writer, skipping an entry
// that is being overwritten (a sequence lock per entry).
//
// Entry n lives at index n & 255; its sequence is 2n + 1 while it is being
// written and 2n + 2 once complete. Every word is an atomic: the data words
// relaxed, the sequence and the write counter published with release and
// read with acquire, so a reader that sees 2n + 2 before and after copying
// has a consistent copy.
//
// The journal and its kinds are the player's; they sit in the base so that
// the status texts of render, which print its entries, need nothing of the
// player.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace media::player {

enum EventKind : uint16_t {
  kEventNone = 0,
  kEventSeekRequested = 1,
  kEventSeekLanded = 2,
  kEventSeekApplied = 3,
  kEventTierChange = 4,
  kEventDrop = 5,
  kEventPause = 6,
  kEventResume = 7,
  kEventSpeed = 8,
  kEventZoom = 9,
  kEventTrackRequested = 10,
  kEventTrackSwitched = 11,
  kEventAudioMoved = 12,
  kEventUnderrun = 13,
  kEventDeviceLost = 14,
  kEventDeviceRecovered = 15,
  kEventLoopSet = 16,
  kEventLoopCleared = 17,
  kEventLoopWrap = 18,
  kEventStats = 19,
  kEventNightMode = 20,
  kEventBookmark = 21,
};
inline constexpr uint32_t kEventKindCount = 22;

// The journal's printed name ("SeekLanded"); "?" past the table.
const char* event_kind_name(uint32_t kind);

inline constexpr uint32_t kEventLogEntries = 256;

struct EventLogSlot {
  std::atomic<uint64_t> sequence;
  std::atomic<int64_t> time;
  std::atomic<uint64_t> packed;  // kind | sub << 16 | value << 32
  std::atomic<uint64_t> arg1;
  std::atomic<uint64_t> arg2;
};
static_assert(sizeof(EventLogSlot) == 40);

struct EventLog {
  alignas(64) std::atomic<uint64_t> write_counter;  // entries ever written; the writer's line
  alignas(64) EventLogSlot entries[kEventLogEntries];
};
static_assert(offsetof(EventLog, entries) == 64);
static_assert(sizeof(EventLog) == 64 + kEventLogEntries * 40);

// An entry as readers receive it.
struct EventLogEntry {
  int64_t time;
  uint16_t kind;
  uint16_t sub;
  uint32_t value;
  uint64_t arg1;
  uint64_t arg2;
};
static_assert(sizeof(EventLogEntry) == 32);

// Empties the log. Only while no thread reads or writes it.
void event_log_init(EventLog* log);

// The owning thread's append.
void event_log_append(EventLog* log, int64_t time, uint16_t kind, uint16_t sub, uint32_t value, uint64_t arg1,
                      uint64_t arg2);

// Any thread: copies up to min(max, 256) of the newest complete entries into
// `out`, oldest first; `first_sequence` (may be null) gets the number of the
// first entry copied. Returns the count copied (0 for max 0 or no buffer).
uint32_t event_log_read_recent(const EventLog* log, EventLogEntry* out, uint32_t max, uint64_t* first_sequence);

}  // namespace media::player
