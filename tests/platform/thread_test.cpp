/*
 * Exercises threads, wait objects, once flags, the clock and the processor queries against the
 * running kernel, so the expected values are what /proc, sched_getaffinity and real sleeps report.
 * A thread test hands a stack-held probe to thread_start, lets the new thread fill it, and reads
 * it after a successful thread_join, which is what orders the two accesses. Tests that change
 * priority or affinity do so on a std::thread of their own or in a forked child, because Linux
 * keeps both per thread and dropped root rights cannot be regained. Times are in 100 ns units, so
 * 10000 is one millisecond.
 */
#include "engine/platform/thread/thread.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "engine/platform/clock/clock.h"
#include "engine/platform/cpu/cpu.h"
#include "engine/platform/status.h"
#include "tests/platform/thread_sched_probe.h"

namespace media::platform {
namespace {

// The buffer is larger than fifteen bytes and a terminator, so it cannot itself be what shortens
// the name under test.
struct NameProbe {
  char seen[32];
  std::atomic<int> done{0};
};

void record_name(void* context) {
  auto* probe = static_cast<NameProbe*>(context);
  thread_current_os_name(probe->seen, sizeof(probe->seen));
  probe->done.store(1);
}

TEST(Threads, OsNameIsCutToFifteenBytesOnWholeSequences) {
  struct Row {
    const char* full;
    const char* os;
  };
  // "media perception" is 16 bytes and loses its last letter. In the third row the text before the
  // accents is 12 bytes and an é takes two, so a cut at 15 would leave half a character; the name
  // backs up to 14 bytes instead.
  const Row rows[] = {
      {"media perception", "media perceptio"},
      {"media worker", "media worker"},
      {"media voice \xC3\xA9\xC3\xA9", "media voice \xC3\xA9"},  // 16 bytes: the second é would split
      {"", ""},
  };
  for (const Row& row : rows) {
    char os[16];
    thread_os_name_from(row.full, os);
    EXPECT_STREQ(os, row.os);
  }
  Thread thread;
  thread_construct(&thread);
  NameProbe probe{};
  uint32_t os_error = 0;
  ASSERT_TRUE(thread_start(&thread, "media perception", record_name, &probe, &os_error));
  // The Thread object keeps the full name; the shortened form is what the kernel holds, as the
  // probe shows below.
  EXPECT_STREQ(thread.name, "media perception");
  ASSERT_TRUE(thread_join(&thread, 5000));
  EXPECT_EQ(thread.started, 0);
  EXPECT_STREQ(probe.seen, "media perceptio");
}

// Waits in slices of 100 ms and goes round again on a time-out, so the thread ends when the event
// is signalled and not before. That gives the join test a thread that is certain to be still
// running.
void wait_on_event(void* context) {
  auto* event = static_cast<Event*>(context);
  WaitHandle handle = event_wait_handle(event);
  while (wait_any(&handle, 1, 100) != kWaitObject0) {
  }
}

TEST(Threads, JoinIsBoundedByItsTimeOut) {
  Event release;
  event_construct(&release);
  uint32_t os_error = 0;
  ASSERT_TRUE(event_create(&release, false, false, &os_error));
  Thread thread;
  thread_construct(&thread);
  ASSERT_TRUE(thread_start(&thread, "media test", wait_on_event, &release, &os_error));
  const int64_t start = clock_now_100ns();
  // The worker is still waiting for the event, so the join has to give up. The lower bound of 40
  // ms leaves 10 ms of leeway for timer granularity.
  EXPECT_FALSE(thread_join(&thread, 50));
  EXPECT_GE(clock_now_100ns() - start, 40 * 10000);
  // A timed-out join leaves the thread marked as started, which is what allows the second join
  // below.
  EXPECT_EQ(thread.started, 1);
  event_signal(&release);
  EXPECT_TRUE(thread_join(&thread, 5000));
  // The event is destroyed after the join, since until then the worker may still be waiting on it.
  event_destroy(&release);
  EXPECT_TRUE(thread_join(&thread, 0));  // a thread never started
}

// Each level as the kernel sees it: nice relative to the process's and the
// batch policy below normal; a thread started from a lowered or raised one
// starts at normal. Run on a thread of its own, so the test binary's main
// thread keeps its level.
struct LevelProbe {
  // Plain memory is enough: the child writes it and the creator reads it after thread_join has
  // returned true.
  velio_test::ThreadSched seen;
  std::atomic<int> done{0};
};

void probe_level(void* context) {
  auto* probe = static_cast<LevelProbe*>(context);
  probe->seen = velio_test::thread_sched_current();
  probe->done.store(1);
}

TEST(Threads, PrioritiesReachTheKernel) {
  std::thread t([] {
    // The main thread's id equals the process id, so this reads the nice value of the main thread,
    // which the test leaves alone. Offsets from it keep the test valid under a shell that was
    // itself started with nice.
    const int base = velio_test::thread_sched_of(getpid()).nice;
    struct Row {
      ThreadPriority level;
      int nice_offset, policy;
    };
    // The order goes down before it goes up: with a base of 0 the nice values are 5, 10 and then
    // 0. The first two steps need no privilege, the last one does.
    const Row rows[] = {{ThreadPriority::BelowNormal, 5, SCHED_BATCH},
                        {ThreadPriority::Lowest, 10, SCHED_BATCH},
                        {ThreadPriority::Normal, 0, SCHED_OTHER}};
    // Back to normal from below needs the right to raise, which this
    // process has when it runs as root; without it the row is skipped.
    const bool may_raise = geteuid() == 0;
    for (const Row& r : rows) {
      if (r.level == ThreadPriority::Normal && !may_raise) continue;
      EXPECT_TRUE(thread_set_priority_current(r.level)) << int(r.level);
      const velio_test::ThreadSched s = velio_test::thread_sched_current();
      ASSERT_TRUE(s.read);
      EXPECT_EQ(s.nice, base + r.nice_offset) << int(r.level);
      EXPECT_EQ(s.policy, r.policy) << int(r.level);
      EXPECT_EQ(thread_priority_current(), r.level);
    }
    if (!may_raise) return;
    // Raised (allowed here), then a thread started from it starts at normal.
    ASSERT_TRUE(thread_set_priority_current(ThreadPriority::AboveNormal));
    EXPECT_EQ(velio_test::thread_sched_current().nice, base - 5);
    EXPECT_EQ(thread_priority_current(), ThreadPriority::AboveNormal);
    // Linux lets a new thread inherit its creator's nice value and policy. A child of the Lowest
    // round would therefore show base + 10 and SCHED_BATCH unless thread_start put it back to
    // normal.
    for (ThreadPriority creator : {ThreadPriority::AboveNormal, ThreadPriority::Lowest}) {
      ASSERT_TRUE(thread_set_priority_current(creator));
      LevelProbe probe;
      Thread child;
      thread_construct(&child);
      uint32_t os_error = 0;
      ASSERT_TRUE(thread_start(&child, "media test", probe_level, &probe, &os_error));
      ASSERT_TRUE(thread_join(&child, 5000));
      ASSERT_EQ(probe.done.load(), 1);
      EXPECT_EQ(probe.seen.nice, base) << int(creator);
      EXPECT_EQ(probe.seen.policy, SCHED_OTHER) << int(creator);
      ASSERT_TRUE(thread_set_priority_current(ThreadPriority::Normal));
    }
  });
  t.join();
}

// Without the right to raise (a child that gave up root), a raise is
// refused and answered false, and the thread keeps its level whole,
// policy included; lowering still takes.
TEST(Threads, ARefusedRaiseKeepsTheLevel) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop it";
  // Giving up root cannot be undone within a process, so a child does it and the test binary keeps
  // its rights.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Assertions failing in the child would not reach the parent's results, so each check sets a
    // bit and the exit status carries them back. _exit leaves without running the parent's exit
    // handlers or flushing its copied output buffers.
    int code = 0;
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    const int base = velio_test::thread_sched_current().nice;
    if (thread_set_priority_current(ThreadPriority::AboveNormal)) code |= 1;
    velio_test::ThreadSched s = velio_test::thread_sched_current();
    if (s.nice != base || s.policy != SCHED_OTHER) code |= 2;
    if (!thread_set_priority_current(ThreadPriority::BelowNormal)) code |= 4;
    // Even a return to the level the thread began at counts as a raise, so it is refused and the
    // lowered nice value and policy must both remain.
    if (thread_set_priority_current(ThreadPriority::Normal)) code |= 8;
    s = velio_test::thread_sched_current();
    if (s.nice != base + 5 || s.policy != SCHED_BATCH) code |= 16;
    if (thread_priority_current() != ThreadPriority::BelowNormal) code |= 32;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status to decode, so this is checked before the bits
  // are read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 raise answered success, 2 level moved, 4 lowering refused, "
                                       "8 climb back answered success, 16 lowered level wrong, 32 read back wrong";
}

TEST(Threads, UsableProcessorsFollowTheMask) {
  const uint32_t all = thread_usable_processor_count();
  EXPECT_GE(all, 1u);
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  EXPECT_EQ(all, uint32_t(CPU_COUNT(&mine)));
  if (all < 2) GTEST_SKIP() << "one processor: nothing to narrow";
  // Affinity belongs to the thread on Linux, so narrowing it here leaves the main thread's mask
  // whole, as the last check confirms.
  std::thread t([] {
    const cpu_set_t two = velio_test::first_cpus_of_mask(2);
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    EXPECT_EQ(thread_usable_processor_count(), 2u);
    // Taken from the mask already narrowed to two: from processors 0 to 7 the steps are {0, 1} and
    // then {0}.
    const cpu_set_t one = velio_test::first_cpus_of_mask(1);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(thread_usable_processor_count(), 1u);
  });
  t.join();
  EXPECT_EQ(thread_usable_processor_count(), all);
}

struct Objects : ::testing::Test {
  Event automatic, manual;
  WaitableTimer timer;
  // The three objects are constructed before the first create, because TearDown runs even when an
  // assertion here ends SetUp early and it destroys all three.
  void SetUp() override {
    uint32_t os_error = 0;
    event_construct(&automatic);
    event_construct(&manual);
    waitable_timer_construct(&timer);
    ASSERT_TRUE(event_create(&automatic, false, false, &os_error));
    ASSERT_TRUE(event_create(&manual, true, false, &os_error));
    ASSERT_TRUE(waitable_timer_create(&timer, &os_error));
  }
  void TearDown() override {
    event_destroy(&automatic);
    event_destroy(&manual);
    waitable_timer_destroy(&timer);
  }
  // The array order fixes the answers: index 0 is the auto-reset event, 1 the manual-reset event
  // and 2 the timer.
  uint32_t wait(uint32_t timeout_ms) {
    const WaitHandle handles[3] = {event_wait_handle(&automatic), event_wait_handle(&manual),
                                   waitable_timer_wait_handle(&timer)};
    return wait_any(handles, 3, timeout_ms);
  }
};

TEST_F(Objects, WaitSaysWhichObjectFired) {
  EXPECT_EQ(wait(0), kWaitTimeout);

  event_signal(&automatic);
  event_signal(&automatic);  // still one set state
  EXPECT_EQ(wait(1000), kWaitObject0 + 0);
  EXPECT_EQ(wait(0), kWaitTimeout) << "an auto-reset event is consumed by the wait";

  event_signal(&manual);
  EXPECT_EQ(wait(1000), kWaitObject0 + 1);
  EXPECT_EQ(wait(0), kWaitObject0 + 1) << "a manual-reset event stays set";
  event_reset(&manual);
  EXPECT_EQ(wait(0), kWaitTimeout);

  const int64_t start = clock_now_100ns();
  // 200,000 units are 20 ms, and a period of 0 makes the timer fire once. The check on elapsed
  // time allows 1 ms of rounding.
  ASSERT_TRUE(waitable_timer_set_relative(&timer, 20 * 10000, 0));
  EXPECT_EQ(wait(2000), kWaitObject0 + 2);
  EXPECT_GE(clock_now_100ns() - start, 19 * 10000);
  EXPECT_EQ(wait(0), kWaitTimeout) << "a fired timer is taken by the wait";

  // The manual event is signalled first on purpose, so the answer shows that the index decides and
  // not the order of signalling.
  event_signal(&manual);
  event_signal(&automatic);
  EXPECT_EQ(wait(0), kWaitObject0 + 0) << "the lowest signalled index wins";
}

TEST_F(Objects, AbsoluteTimerCancelAndTimeOut) {
  ASSERT_TRUE(waitable_timer_set_absolute(&timer, clock_now_100ns() + 10 * 10000));
  EXPECT_EQ(wait(2000), kWaitObject0 + 2);
  ASSERT_TRUE(waitable_timer_set_relative(&timer, 10 * 10000, 0));
  ASSERT_TRUE(waitable_timer_cancel(&timer));
  const int64_t start = clock_now_100ns();
  // The wait of 60 ms runs well past the 10 ms the cancelled timer was set to, so a cancel without
  // effect would show as index 2.
  EXPECT_EQ(wait(60), kWaitTimeout);
  EXPECT_GE(clock_now_100ns() - start, 55 * 10000);
  ASSERT_TRUE(waitable_timer_set_relative(&timer, 5 * 10000, 5 * 10000));
  EXPECT_EQ(wait(2000), kWaitObject0 + 2);
  EXPECT_EQ(wait(2000), kWaitObject0 + 2) << "a periodic timer fires again";
}

TEST(Wait, BadArgumentsFail) {
  WaitHandle empty{-1, WaitKind::AutoEvent};
  EXPECT_EQ(wait_any(&empty, 1, 0), kWaitFailed);
  EXPECT_EQ(wait_any(nullptr, 0, 0), kWaitFailed);
}

TEST(Once, RunsExactlyOnce) {
  static OnceFlag once;
  int calls = 0;
  // The lambda captures nothing, so it converts to a plain function pointer and reaches the
  // counter through the context argument.
  for (int i = 0; i < 3; ++i) once_run(&once, [](void* c) { ++*static_cast<int*>(c); }, &calls);
  EXPECT_EQ(calls, 1);
}

TEST(Clock, MonotonicIn100ns) {
  const int64_t a = clock_now_100ns();
  thread_sleep_ms(5);
  const int64_t b = clock_now_100ns();
  // The lower bound allows 1 ms of leeway on the sleep; the wide upper one of ten seconds catches
  // a wrong unit without failing on a busy machine.
  EXPECT_GE(b - a, 4 * 10000);
  EXPECT_LT(b - a, 10 * kClockTicksPerSecond);
}

TEST(Cpu, LevelIsOneOfThree) {
  const SimdLevel level = cpu_simd_level();
  EXPECT_LE(level, kSimdAvx2);
#if defined(__x86_64__)
  EXPECT_GE(level, kSimdSse2) << "every x86-64 processor has SSE2";
  // Compares in both directions: AVX2 must be reported when the processor has it and must not be
  // when it lacks it.
  EXPECT_EQ(level == kSimdAvx2, __builtin_cpu_supports("avx2") != 0);
#endif
}

}  // namespace
}  // namespace media::platform
