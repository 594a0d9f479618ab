#include "programs/player/watchdog.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "engine/platform/clock/clock.h"
#include "tests/core/test_support.h"

namespace media::program {
namespace {

struct Progress {
  std::atomic<uint64_t> presentation{0}, worker{0};
  std::atomic<uint32_t> presentation_stage{3}, worker_stage{8};
  WatchdogCounters counters() const { return {&presentation, &worker, &presentation_stage, &worker_stage}; }
};

// Polls every 250 ms of a made-up clock from 0 to `until_ms`, calling `step`
// before each poll; answers the time of the first verdict (or -1) and its
// reason.
int64_t run_rules(Progress* progress, uint32_t limit_s, int64_t until_ms, const std::function<void(int64_t)>& step,
                  std::string* reason) {
  WatchdogCounters counters = progress->counters();
  WatchdogState state{};
  watchdog_state_begin(&state, &counters, 0);
  for (int64_t now = kWatchdogPollMs; now <= until_ms; now += kWatchdogPollMs) {
    step(now);
    if (const char* verdict = watchdog_state_poll(&state, &counters, limit_s, now)) {
      *reason = verdict;
      return now;
    }
  }
  return -1;
}

TEST(WatchdogRules, StallsAndTheRunLimit) {
  struct Case {
    const char* what;
    uint32_t limit_s;
    uint32_t worker_stage;
    bool presentation_moves, worker_moves;
    int64_t verdict_ms;
    const char* reason;
  };
  const Case cases[] = {
      {"presentation stalls", 0, 8, false, true, 20250, "the presentation thread made no progress for 20 s"},
      {"worker stalls in its loop", 0, 8, true, false, 20250, "the media worker made no progress for 20 s"},
      {"worker waits for Run", 0, 7, true, false, -1, ""},
      {"worker stopped", 0, 13, true, false, -1, ""},
      {"worker in teardown", 0, 14, true, false, -1, ""},
      {"worker resting, presentation stalls", 0, 13, false, false, 20250,
       "the presentation thread made no progress for 20 s"},
      {"limit of 15 s", 15, 8, true, true, 30250, "the run outlived its limit by 15 s"},
      {"all well", 0, 8, true, true, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Progress progress;
    progress.worker_stage = c.worker_stage;
    std::string reason;
    int64_t at = run_rules(&progress, c.limit_s, 40000,
                           [&](int64_t) {
                             if (c.presentation_moves) progress.presentation.fetch_add(1);
                             if (c.worker_moves) progress.worker.fetch_add(1);
                           },
                           &reason);
    EXPECT_EQ(at, c.verdict_ms);
    EXPECT_EQ(reason, c.reason);
  }
  // A change of stage alone is progress.
  Progress progress;
  std::string reason;
  int64_t at = run_rules(&progress, 0, 40000,
                         [&](int64_t now) {
                           progress.presentation_stage = now % 500 == 0 ? 16 : 17;
                           progress.worker_stage = now < 10000 ? (now % 500 == 0 ? 11 : 12) : 12;
                         },
                         &reason);
  EXPECT_EQ(at, 30000);  // the worker's last change at 9.75 s, 20.25 s before
  EXPECT_EQ(reason, "the media worker made no progress for 20 s");
}

TEST(WatchdogRules, StageNames) {
  EXPECT_STREQ(thread_stage_name(0), "idle");
  EXPECT_STREQ(thread_stage_name(7), "worker: waiting for Run");
  EXPECT_STREQ(thread_stage_name(17), "stream: presenting");
  EXPECT_STREQ(thread_stage_name(18), "?");
}

// The real thread over the system clock: stop ends it within a poll.
TEST(Watchdog, StopsWhenAsked) {
  Progress progress;
  WatchdogCounters counters = progress.counters();
  Watchdog watchdog;
  {
    ASSERT_TRUE(watchdog_start(&watchdog, &counters, 0, watchdog_system_clock()));
    WatchdogStopGuard guard{&watchdog};
    EXPECT_EQ(watchdog.started.load(), 1);
  }
  EXPECT_EQ(watchdog.thread.started, 0);
}

// A process whose worker a test hook stalls ends with exit code 3 and the
// WATCHDOG line. Its clock runs 200 times fast, so 20 s pass in 0.1 s.
int64_t fast_now(void*) { return platform::clock_now_100ns() / 50; }
void fast_sleep(void*, uint32_t ms) { std::this_thread::sleep_for(std::chrono::microseconds(ms * 5)); }

TEST(Watchdog, AStalledWorkerEndsTheProcessWithCode3) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]);
    static Progress progress;
    progress.worker_stage = 12;
    WatchdogCounters counters = progress.counters();
    static Watchdog watchdog;
    if (!watchdog_start(&watchdog, &counters, 0, WatchdogClock{fast_now, fast_sleep, nullptr})) _exit(10);
    // The presentation thread keeps going; the worker passes 5 times, then
    // the hook holds it.
    for (int i = 0; i < 5; ++i) progress.worker.fetch_add(1);
    for (const auto end = test::wait_end(); test::before(end);) {
      progress.presentation.fetch_add(1);

      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    _exit(0);  // the watchdog did not act
  }
  close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  const std::string prefix =
      "WATCHDOG: the media worker made no progress for 20 s; presentation thread: stream (";
  EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
  EXPECT_NE(text.find(" passes), media worker: worker: media (5 passes)\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace media::program
