#include "engine/base/event_log.h"

namespace media::player {

namespace {

constexpr const char* kEventKindNames[kEventKindCount] = {
    "None",          "SeekRequested", "SeekLanded",   "SeekApplied",     "TierChange", "Drop",
    "Pause",         "Resume",        "Speed",        "Zoom",            "TrackRequested", "TrackSwitched",
    "AudioMoved",    "Underrun",      "DeviceLost",   "DeviceRecovered", "LoopSet",    "LoopCleared",
    "LoopWrap",      "Stats",         "NightMode",    "Bookmark",
};

}  // namespace

const char* event_kind_name(uint32_t kind) { return kind < kEventKindCount ? kEventKindNames[kind] : "?"; }

void event_log_init(EventLog* log) {
  log->write_counter.store(0, std::memory_order_relaxed);
  for (EventLogSlot& e : log->entries) {
    e.sequence.store(0, std::memory_order_relaxed);
    e.time.store(0, std::memory_order_relaxed);
    e.packed.store(0, std::memory_order_relaxed);
    e.arg1.store(0, std::memory_order_relaxed);
    e.arg2.store(0, std::memory_order_relaxed);
  }
}

void event_log_append(EventLog* log, int64_t time, uint16_t kind, uint16_t sub, uint32_t value, uint64_t arg1,
                      uint64_t arg2) {
  // Only this thread writes the counter, so a relaxed load sees its own value.
  const uint64_t n = log->write_counter.load(std::memory_order_relaxed);
  EventLogSlot& e = log->entries[n & (kEventLogEntries - 1)];
  e.sequence.store(2 * n + 1, std::memory_order_relaxed);
  // Each data word is a release store after the odd sequence: a reader that
  // acquires a new word also sees the sequence at least odd, so its second
  // sequence load refuses the entry. (Stand-alone fences would do the same;
  // ThreadSanitizer, which checks these threads, does not accept them.)
  e.time.store(time, std::memory_order_release);
  e.packed.store(uint64_t(kind) | uint64_t(sub) << 16 | uint64_t(value) << 32, std::memory_order_release);
  e.arg1.store(arg1, std::memory_order_release);
  e.arg2.store(arg2, std::memory_order_release);
  e.sequence.store(2 * n + 2, std::memory_order_release);
  log->write_counter.store(n + 1, std::memory_order_release);
}

uint32_t event_log_read_recent(const EventLog* log, EventLogEntry* out, uint32_t max, uint64_t* first_sequence) {
  if (max == 0 || out == nullptr) return 0;
  const uint64_t n = log->write_counter.load(std::memory_order_acquire);
  const uint64_t k = max < kEventLogEntries ? max : kEventLogEntries;
  const uint64_t start = n > k ? n - k : 0;
  uint32_t emitted = 0;
  for (uint64_t i = start; i < n; ++i) {
    const EventLogSlot& e = log->entries[i & (kEventLogEntries - 1)];
    const uint64_t want = 2 * i + 2;
    if (e.sequence.load(std::memory_order_acquire) != want) continue;
    // Acquire loads keep the second sequence load after the data loads.
    const int64_t time = e.time.load(std::memory_order_acquire);
    const uint64_t packed = e.packed.load(std::memory_order_acquire);
    const uint64_t arg1 = e.arg1.load(std::memory_order_acquire);
    const uint64_t arg2 = e.arg2.load(std::memory_order_acquire);
    if (e.sequence.load(std::memory_order_relaxed) != want) continue;
    if (emitted == 0 && first_sequence != nullptr) *first_sequence = i;
    out[emitted++] = EventLogEntry{time, uint16_t(packed), uint16_t(packed >> 16), uint32_t(packed >> 32), arg1, arg2};
  }
  return emitted;
}

}  // namespace media::player
