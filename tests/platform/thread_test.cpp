#include "engine/platform/thread/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "engine/platform/clock/clock.h"
#include "engine/platform/cpu/cpu.h"
#include "engine/platform/status.h"

namespace media::platform {
namespace {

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
  EXPECT_STREQ(thread.name, "media perception");
  ASSERT_TRUE(thread_join(&thread, 5000));
  EXPECT_EQ(thread.started, 0);
  EXPECT_STREQ(probe.seen, "media perceptio");
}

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
  EXPECT_FALSE(thread_join(&thread, 50));
  EXPECT_GE(clock_now_100ns() - start, 40 * 10000);
  EXPECT_EQ(thread.started, 1);
  event_signal(&release);
  EXPECT_TRUE(thread_join(&thread, 5000));
  event_destroy(&release);
  EXPECT_TRUE(thread_join(&thread, 0));  // a thread never started
}

struct Objects : ::testing::Test {
  Event automatic, manual;
  WaitableTimer timer;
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
  ASSERT_TRUE(waitable_timer_set_relative(&timer, 20 * 10000, 0));
  EXPECT_EQ(wait(2000), kWaitObject0 + 2);
  EXPECT_GE(clock_now_100ns() - start, 19 * 10000);
  EXPECT_EQ(wait(0), kWaitTimeout) << "a fired timer is taken by the wait";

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
  for (int i = 0; i < 3; ++i) once_run(&once, [](void* c) { ++*static_cast<int*>(c); }, &calls);
  EXPECT_EQ(calls, 1);
}

TEST(Clock, MonotonicIn100ns) {
  const int64_t a = clock_now_100ns();
  thread_sleep_ms(5);
  const int64_t b = clock_now_100ns();
  EXPECT_GE(b - a, 4 * 10000);
  EXPECT_LT(b - a, 10 * kClockTicksPerSecond);
}

TEST(Cpu, LevelIsOneOfThree) {
  const SimdLevel level = cpu_simd_level();
  EXPECT_LE(level, kSimdAvx2);
#if defined(__x86_64__)
  EXPECT_GE(level, kSimdSse2) << "every x86-64 processor has SSE2";
  EXPECT_EQ(level == kSimdAvx2, __builtin_cpu_supports("avx2") != 0);
#endif
}

}  // namespace
}  // namespace media::platform
