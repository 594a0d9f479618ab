/*
 * Runs a polling thread that samples the counters, hands each sample and the current time to
 * watchdog_state_poll, and ends the process on the first reason it returns. The rules live in
 * watchdog_state_begin and watchdog_state_poll, which take the time as an argument and so run
 * without a thread. watchdog_start fills the record before the thread exists and returns once the
 * thread has taken its baseline; watchdog_stop raises the flag and joins.
 */
#include "programs/player/watchdog.h"

#include <unistd.h>

#include <cstdio>
#include <iterator>

#include "engine/platform/clock/clock.h"
#include "programs/player/harness_support.h"

namespace media::program {

namespace {

// Stages in which the worker may stand still without being reported. The numbers are indices into
// kNames in thread_stage_name, so the two must change together.
constexpr uint32_t kStageWorkerWaitingForRun = 7;
constexpr uint32_t kStageWorkerStopped = 13;
constexpr uint32_t kStageWorkerTeardown = 14;

// The clock counts 100 ns units, 10,000 to the millisecond.
int64_t system_now_ms(void*) { return platform::clock_now_100ns() / 10000; }
void system_sleep_ms(void*, uint32_t ms) { platform::thread_sleep_ms(ms); }

void read_counters(const WatchdogCounters* counters, uint64_t* presentation, uint64_t* worker,
                   uint32_t* presentation_stage, uint32_t* worker_stage) {
  // Stale values only delay a verdict by one poll.
  *presentation = counters->presentation_passes->load(std::memory_order_relaxed);
  *worker = counters->worker_passes->load(std::memory_order_relaxed);
  *presentation_stage = counters->presentation_stage->load(std::memory_order_relaxed);
  *worker_stage = counters->worker_stage->load(std::memory_order_relaxed);
}

void watchdog_thread(void* context) {
  auto* watchdog = static_cast<Watchdog*>(context);
  const WatchdogClock& clock = watchdog->clock;
  WatchdogState state{};
  // The baseline is taken before `started` is raised, so the run's start cannot slip past the
  // moment watchdog_start returns.
  watchdog_state_begin(&state, &watchdog->counters, clock.now_ms(clock.context));
  watchdog->started.exchange(1, std::memory_order_acq_rel);
  while (watchdog->stop.load(std::memory_order_acquire) == 0) {
    clock.sleep_ms(clock.context, kWatchdogPollMs);
    // Checked again after the sleep: a run that finished meanwhile must not be ended by a last
    // verdict.
    if (watchdog->stop.load(std::memory_order_acquire) != 0) break;
    const char* reason =
        watchdog_state_poll(&state, &watchdog->counters, watchdog->run_limit_s, clock.now_ms(clock.context));
    if (reason == nullptr) continue;
    std::printf("WATCHDOG: %s; presentation thread: %s (%llu passes), media worker: %s (%llu passes)\n", reason,
                thread_stage_name(state.presentation_stage),
                static_cast<unsigned long long>(state.presentation_passes), thread_stage_name(state.worker_stage),
                static_cast<unsigned long long>(state.worker_passes));
    // _exit does not flush stdio buffers, so without this the line could be lost.
    std::fflush(stdout);
    // A hung run cannot be closed: the process ends here, with nothing
    // torn down.
    _exit(3);
  }
}

}  // namespace

WatchdogClock watchdog_system_clock() { return WatchdogClock{system_now_ms, system_sleep_ms, nullptr}; }

// Both progress times begin at now, which gives each thread the full stall time before its first
// sign of life is due.
void watchdog_state_begin(WatchdogState* state, const WatchdogCounters* counters, int64_t now_ms) {
  state->start_ms = now_ms;
  state->last_presentation_ms = now_ms;
  state->last_worker_ms = now_ms;
  read_counters(counters, &state->presentation_passes, &state->worker_passes, &state->presentation_stage,
                &state->worker_stage);
}

const char* watchdog_state_poll(WatchdogState* state, const WatchdogCounters* counters, uint32_t run_limit_s,
                                int64_t now_ms) {
  uint64_t presentation = 0, worker = 0;
  uint32_t presentation_stage = 0, worker_stage = 0;
  read_counters(counters, &presentation, &worker, &presentation_stage, &worker_stage);
  // A changed pass count or a changed stage is progress, so a long step that only moves between
  // stages is not a stall.
  if (presentation != state->presentation_passes || presentation_stage != state->presentation_stage) {
    state->last_presentation_ms = now_ms;
  }
  if (worker != state->worker_passes || worker_stage != state->worker_stage) state->last_worker_ms = now_ms;
  state->presentation_passes = presentation;
  state->worker_passes = worker;
  state->presentation_stage = presentation_stage;
  state->worker_stage = worker_stage;

  // Strictly greater: with the last progress noted at 1,000 ms, a poll at 21,000 ms still passes
  // and one at 21,250 ms ends the run.
  if (now_ms - state->last_presentation_ms > kWatchdogStallMs) return "the presentation thread made no progress for 20 s";
  // last_worker_ms keeps ageing while the worker rests. Leaving the rest changes the stage, which
  // renews the time in the same poll, so a long rest is not reported afterwards.
  bool worker_resting = worker_stage == kStageWorkerWaitingForRun || worker_stage == kStageWorkerStopped ||
                        worker_stage == kStageWorkerTeardown;
  if (now_ms - state->last_worker_ms > kWatchdogStallMs && !worker_resting) {
    return "the media worker made no progress for 20 s";
  }
  // A limit of 60 s gives a verdict once more than 75,000 ms have passed. The cast comes before
  // the multiplication because a 32-bit product would wrap for limits above 4,294,967 s.
  if (run_limit_s != 0 && now_ms - state->start_ms > static_cast<int64_t>(run_limit_s) * 1000 + kWatchdogLimitGraceMs) {
    return "the run outlived its limit by 15 s";
  }
  return nullptr;
}

bool watchdog_start(Watchdog* watchdog, const WatchdogCounters* counters, uint32_t run_limit_s, WatchdogClock clock) {
  watchdog->counters = *counters;
  watchdog->clock = clock;
  watchdog->run_limit_s = run_limit_s;
  // Relaxed stores are enough here, as the thread that reads these flags does not exist yet.
  watchdog->stop.store(0, std::memory_order_relaxed);
  watchdog->started.store(0, std::memory_order_relaxed);
  platform::thread_construct(&watchdog->thread);
  uint32_t os_error = 0;
  if (!platform::thread_start(&watchdog->thread, "media watchdog", watchdog_thread, watchdog, &os_error)) return false;
  harness_wait_started(&watchdog->started);
  return true;
}

void watchdog_stop(Watchdog* watchdog) {
  if (!watchdog->thread.started) return;
  watchdog->stop.exchange(1, std::memory_order_acq_rel);
  // The thread sees the flag after at most one poll's sleep.
  harness_join_or_end(&watchdog->thread, 10000);
}

// Indexed by stage number; a number past the table answers "?" instead of reading beyond it.
const char* thread_stage_name(uint32_t stage) {
  static constexpr const char* kNames[] = {"idle",
                                           "preparing",
                                           "window messages",
                                           "stream",
                                           "scripts",
                                           "stopping the worker",
                                           "closing",
                                           "worker: waiting for Run",
                                           "worker: loop",
                                           "worker: commands",
                                           "worker: track switch",
                                           "worker: seek",
                                           "worker: media",
                                           "worker: stopped",
                                           "worker: teardown",
                                           "joined",
                                           "stream: converting a picture",
                                           "stream: presenting"};
  return stage < std::size(kNames) ? kNames[stage] : "?";
}

}  // namespace media::program
