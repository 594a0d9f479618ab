// The engine clock: the monotonic performance counter in 100 ns units, the
// unit of every media time, duration and clock reading in velio.
#pragma once
#include <cstdint>

namespace media::platform {

inline constexpr int64_t kClockTicksPerSecond = 10000000;

// Monotonic, never goes back, unaffected by wall-clock changes.
int64_t clock_now_100ns();

// CPU time (kernel plus user) of the whole process, in 100 ns units; 0 when
// the query fails.
uint64_t process_cpu_time();

// The same counter in nanoseconds, for measurements finer than 100 ns ticks
// resolve (kernel timings of a few microseconds).
int64_t clock_now_ns();

// QueryPerformanceFrequency: counts per second of the performance counter,
// which here counts in 100 ns units, so 10^7 unless a test set another.
int64_t clock_counter_frequency();
// Test hook: the frequency the next reads answer (any value, to drive the
// callers' range checks); 0 puts the real one back. Any thread.
void clock_set_counter_frequency(int64_t frequency);

}  // namespace media::platform
