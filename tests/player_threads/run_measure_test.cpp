// The player's measurement helpers: CPU times of a thread and of the process
// agree with the kernel's own accounts in /proc, the playing and paused
// accounts, the seek landing records and the strongest band.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/platform/clock/clock.h"
#include "engine/platform/thread/thread.h"
#include "engine/player/player_session.h"
#include "engine/player/run_measure.h"
#include "tests/tools/velio_worker/worker_harness.h"

using namespace media;
using namespace media::player;

namespace {

// utime + stime of a /proc stat line, in 100 ns.
uint64_t proc_cpu(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return 0;
  char line[1024] = {};
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!read) return 0;
  // The name in parentheses may hold spaces: count fields after its end.
  const char* p = std::strrchr(line, ')');
  if (p == nullptr) return 0;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
  const long ticks = sysconf(_SC_CLK_TCK);
  return (utime + stime) * (10000000ull / uint64_t(ticks));
}

struct Burner {
  std::atomic<int> tid{0};
  std::atomic<int> stop{0};
};

void burn(void* context) {
  auto* b = static_cast<Burner*>(context);
  b->tid.store(int(syscall(SYS_gettid)));
  volatile uint64_t x = 0;
  while (b->stop.load(std::memory_order_relaxed) == 0) x = x + 1;
}

TEST(RunMeasure, CpuTimesAgreeWithTheKernelAccounts) {
  Burner burner;
  platform::Thread thread;
  platform::thread_construct(&thread);
  uint32_t os_error = 0;
  ASSERT_TRUE(platform::thread_start(&thread, "cpu burner", burn, &burner, &os_error));
  while (burner.tid.load() == 0) std::this_thread::yield();
  const std::string task = "/proc/self/task/" + std::to_string(burner.tid.load()) + "/stat";
  const uint64_t tick = 10000000ull / uint64_t(sysconf(_SC_CLK_TCK));
  // On a busy machine the burner may wait long for a core: until the
  // kernel has booked it a few ticks, not for a fixed stretch.
  const auto burn_start = std::chrono::steady_clock::now();
  while (proc_cpu(task) < 5 * tick && std::chrono::steady_clock::now() - burn_start < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Ours is read between two readings of the kernel's, each a whole tick.
  const uint64_t thread_before = proc_cpu(task);
  const uint64_t process_before = proc_cpu("/proc/self/stat");
  const uint64_t ours = platform::thread_cpu_time(&thread);
  const uint64_t ours_process = platform::process_cpu_time();
  const uint64_t thread_after = proc_cpu(task);
  const uint64_t process_after = proc_cpu("/proc/self/stat");
  burner.stop.store(1);
  EXPECT_TRUE(platform::thread_join(&thread, 10000));
  EXPECT_GT(ours, 0u);
  EXPECT_GE(ours + 2 * tick, thread_before);
  EXPECT_LE(ours, thread_after + 2 * tick);
  EXPECT_GE(ours_process + 2 * tick, process_before);
  EXPECT_LE(ours_process, process_after + 2 * tick);
  EXPECT_GE(ours_process, ours);
  // The calling thread's own clock, and a thread not started.
  EXPECT_GT(platform::thread_cpu_time_current(), 0u);
  EXPECT_EQ(platform::thread_cpu_time(&thread), 0u);
}

using Session = velio_test::OwnedSession;

TEST(RunMeasure, TheFirstSampleBooksNothingAndAPauseBooksTheTimeBeforeAsPlaying) {
  Session session;
  PlayerSession* s = session.s;
  player_sample_cpu_times(s);
  EXPECT_EQ(s->measure.cpu.playing.wall, 0u);
  EXPECT_EQ(s->measure.cpu.paused.wall, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  player_sample_cpu_times(s);  // just before the pause
  s->paused = 1;
  const uint64_t playing = s->measure.cpu.playing.wall;
  EXPECT_GE(playing, 50000u);
  EXPECT_EQ(s->measure.cpu.paused.wall, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  player_sample_cpu_times(s);
  EXPECT_EQ(s->measure.cpu.playing.wall, playing);
  EXPECT_GE(s->measure.cpu.paused.wall, 50000u);
  EXPECT_EQ(s->measure.cpu.paused.worker, 0u) << "no worker runs";
}

int g_seeks_requested = 0;
bool accept_seek(PlayerSession* s, int64_t, bool scrub) {
  ++g_seeks_requested;
  ++s->seek_generation;
  return !scrub;
}

TEST(RunMeasure, AFifthRecordedSeekStartsNoRecordButIsStillRequested) {
  Session session;
  PlayerSession* s = session.s;
  EXPECT_FALSE(player_seek_recorded(s, 10000000)) << "no seek action installed";
  EXPECT_EQ(s->measure.landing_count, 0u);
  s->measure.seek_to = accept_seek;
  g_seeks_requested = 0;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(player_seek_recorded(s, int64_t(i) * 10000000));
  EXPECT_EQ(g_seeks_requested, 5);
  ASSERT_EQ(s->measure.landing_count, kSeekLandingRecords);
  for (uint32_t i = 0; i < kSeekLandingRecords; ++i) {
    EXPECT_EQ(s->measure.landings[i].target, int64_t(i) * 10000000);
    EXPECT_EQ(s->measure.landings[i].generation, 2 + i);
    EXPECT_EQ(s->measure.landings[i].landing_time, -1);
    EXPECT_GT(s->measure.landings[i].request_time, 0);
  }
  // The presenter lands generation 3 (the second record's): that record
  // alone takes the landing, once.
  s->view.seek_landed.generation = 3;
  s->view.seek_landed.pts = 12'000'000;
  s->view.seek_landed.latency = 250'000;
  s->view.seek_landed.time = 987'654'321;
  player_seek_landings_update(s);
  const SeekLanding& landed = s->measure.landings[1];
  EXPECT_EQ(landed.picture_time, 12'000'000);
  EXPECT_EQ(landed.latency, 250'000);
  EXPECT_EQ(landed.landing_time, 987'654'321);
  for (uint32_t i : {0u, 2u, 3u}) EXPECT_EQ(s->measure.landings[i].landing_time, -1) << i;
  s->view.seek_landed.time = 1;
  player_seek_landings_update(s);
  EXPECT_EQ(landed.landing_time, 987'654'321);
}

TEST(RunMeasure, StrongestBandTakesTheLowestIndexOnTies) {
  float levels[32];
  for (float& l : levels) l = 0.5f;
  EXPECT_EQ(strongest_band(levels), 0u);
  levels[7] = 0.9f;
  levels[20] = 0.9f;
  EXPECT_EQ(strongest_band(levels), 7u);
}

TEST(RunMeasure, LoudestBandsInOrderWithoutSilentBands) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint8_t>> set;  // band, byte; the rest 0
    uint32_t want[3];
  };
  const Case cases[] = {
      {"three tones", {{12, 156}, {20, 144}, {16, 130}, {13, 120}, {11, 30}}, {12, 20, 16}},
      {"ties take the lower band", {{30, 90}, {4, 90}, {9, 90}, {2, 90}}, {2, 4, 9}},
      {"band 0 and band 31", {{31, 200}, {0, 201}}, {0, 31, 32}},
      {"silence", {}, {32, 32, 32}},
  };
  for (const Case& k : cases) {
    uint8_t bands[32] = {};
    for (const auto& [band, level] : k.set) bands[band] = level;
    uint32_t out[3] = {99, 99, 99};
    loudest_bands(bands, out, 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], k.want[i]) << k.what << " place " << i;
  }
}

}  // namespace
