// The watchdog of a test run: a thread that watches the player session's
// progress counters and ends the whole process with exit code 3 and one
// "WATCHDOG: ..." line when the presentation thread or the media worker stops
// making progress for 20 s, or the run outlives its limit by 15 s.
//
// Threads: the main run starts and stops it; the watchdog thread only reads
// the counters (relaxed loads of the session's atomics) and the stop flag.
// Nothing is allocated: the record lives in the main run's frame.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/platform/thread/thread.h"

namespace media::program {

// The progress words the watchdog reads, borrowed from the player session
// (its presentation and worker passes and ThreadStage words).
struct WatchdogCounters {
  const std::atomic<uint64_t>* presentation_passes;
  const std::atomic<uint64_t>* worker_passes;
  const std::atomic<uint32_t>* presentation_stage;
  const std::atomic<uint32_t>* worker_stage;
};

// The watchdog's time: a millisecond tick count and a sleep, replaceable so
// that tests can run the rules on a clock of their own.
struct WatchdogClock {
  int64_t (*now_ms)(void* context);
  void (*sleep_ms)(void* context, uint32_t ms);
  void* context;
};
// The monotonic clock and a real sleep.
WatchdogClock watchdog_system_clock();

inline constexpr int64_t kWatchdogPollMs = 250;
inline constexpr int64_t kWatchdogStallMs = 20000;
inline constexpr int64_t kWatchdogLimitGraceMs = 15000;

// What the rules remember between polls.
struct WatchdogState {
  int64_t start_ms;
  int64_t last_presentation_ms;
  int64_t last_worker_ms;
  uint64_t presentation_passes;
  uint64_t worker_passes;
  uint32_t presentation_stage;
  uint32_t worker_stage;
};

void watchdog_state_begin(WatchdogState* state, const WatchdogCounters* counters, int64_t now_ms);
// One poll: notes progress, then answers the reason for ending the process,
// or null to poll again. `run_limit_s` 0 = no limit.
const char* watchdog_state_poll(WatchdogState* state, const WatchdogCounters* counters, uint32_t run_limit_s,
                                int64_t now_ms);

struct Watchdog {
  WatchdogCounters counters;
  WatchdogClock clock;
  uint32_t run_limit_s;
  std::atomic<uint8_t> stop;     // main run raises it (exchange)
  std::atomic<uint8_t> started;  // watchdog thread raises it (exchange)
  platform::Thread thread;
};
static_assert(offsetof(Watchdog, stop) == 60 && sizeof(Watchdog) == 152);

// Starts the thread over `counters` (borrowed until watchdog_stop) and waits
// until it runs. false when the thread cannot be started.
bool watchdog_start(Watchdog* watchdog, const WatchdogCounters* counters, uint32_t run_limit_s, WatchdogClock clock);
// Raises stop and joins the thread; harmless when not started.
void watchdog_stop(Watchdog* watchdog);

// Stops the watchdog when the main run's scope ends, however it ends.
struct WatchdogStopGuard {
  Watchdog* watchdog;
  ~WatchdogStopGuard() { watchdog_stop(watchdog); }
};

// "idle", "preparing", ... "stream: presenting" for 0..17; else "?".
const char* thread_stage_name(uint32_t stage);

}  // namespace media::program
