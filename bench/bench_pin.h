// Benchmarks compare velio and a peer on one core, so that a shared machine's
// other work moves both figures alike; a thread started after the pin
// inherits it.
#pragma once
#include <sched.h>

#include <cstdio>

// The first core this process may run on: `taskset -c N` chooses it.
inline int bench_first_allowed_core() {
  cpu_set_t allowed;
  int cpu = 0;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &allowed)) ++cpu;
  }
  return cpu;
}

// Pins the calling thread to `core` (negative: the one it runs on now).
// A refused pin is reported and the run goes on unpinned.
inline int bench_pin_core(int core, const char* tool) {
  if (core < 0) core = sched_getcpu();
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  if (sched_setaffinity(0, sizeof(one), &one) != 0) std::fprintf(stderr, "%s: not pinned\n", tool);
  return core;
}
