#include "engine/platform/clock/clock.h"

#include <time.h>

namespace media::platform {

int64_t clock_now_100ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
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

}  // namespace media::platform
