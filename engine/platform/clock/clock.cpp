/*
 * Turns readings of the monotonic clock and of the process CPU clock into single integer counts of
 * 100 ns ticks or nanoseconds. The one piece of shared state is the frequency hook, which changes
 * what clock_counter_frequency answers but not how the readings are scaled.
 */
#include "engine/platform/clock/clock.h"

#include <time.h>

#include <atomic>

namespace media::platform {

namespace {
// 0: no test value. Relaxed: a test sets it before the code it drives runs.
std::atomic<int64_t> g_frequency_hook{0};
}  // namespace

int64_t clock_now_100ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The integer division drops the remainder: 2 s and 150 ns give 20000001 ticks.
  return static_cast<int64_t>(now.tv_sec) * kClockTicksPerSecond + now.tv_nsec / 100;
}

uint64_t process_cpu_time() {
  timespec t{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0) return 0;
  return static_cast<uint64_t>(t.tv_sec) * kClockTicksPerSecond + static_cast<uint64_t>(t.tv_nsec) / 100;
}

int64_t clock_now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t clock_counter_frequency() {
  int64_t hooked = g_frequency_hook.load(std::memory_order_relaxed);
  return hooked != 0 ? hooked : kClockTicksPerSecond;
}

void clock_set_counter_frequency(int64_t frequency) { g_frequency_hook.store(frequency, std::memory_order_relaxed); }

}  // namespace media::platform
