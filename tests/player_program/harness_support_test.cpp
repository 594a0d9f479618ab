#include "programs/player/harness_support.h"

#include <gtest/gtest.h>

#include "engine/platform/window/execution_state.h"

#include <atomic>
#include <cstdint>
#include <new>
#include <thread>
#include <vector>

namespace media::program {
namespace {

// Keeps the compiler from folding a new and its delete away.
template <typename T>
T* kept(T* pointer) {
  asm volatile("" : : "g"(pointer) : "memory");
  return pointer;
}

struct alignas(64) Wide {
  uint8_t bytes[64];
};

TEST(AllocationCount, EveryFormCountsAndEveryDeleteFrees) {
  alloc_count_begin();
  void* zero = kept(::operator new(0));
  void* other = kept(::operator new(0));
  uint64_t zeros = alloc_count_end();
  EXPECT_EQ(zeros, 2u);  // a zero-byte block counts like any other
  EXPECT_NE(zero, nullptr);
  EXPECT_NE(zero, other);
  ::operator delete(zero);
  ::operator delete(other, static_cast<std::size_t>(0));

  alloc_count_begin();
  int* one = kept(new int(5));
  int* many = kept(new int[7]);
  int* quiet = kept(new (std::nothrow) int(3));
  int* quiet_many = kept(new (std::nothrow) int[3]);
  Wide* wide = kept(new Wide);
  Wide* wides = kept(new Wide[3]);
  void* raw_aligned = kept(::operator new(10, std::align_val_t(256)));
  void* raw_quiet = kept(::operator new[](10, std::align_val_t(32), std::nothrow));
  uint64_t counted = alloc_count_end();
  EXPECT_EQ(counted, 8u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(wide) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(wides) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(raw_aligned) % 256, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(raw_quiet) % 32, 0u);
  // Each delete form: plain, sized, array, aligned, sized and aligned,
  // nothrow; the sanitizer build reports any block freed the wrong way.
  delete one;
  delete[] many;
  ::operator delete(quiet, std::nothrow);
  ::operator delete[](quiet_many, std::nothrow);
  delete wide;
  delete[] wides;
  ::operator delete(raw_aligned, 10, std::align_val_t(256));
  ::operator delete[](raw_quiet, std::align_val_t(32), std::nothrow);

  void* after = kept(::operator new(16));
  ::operator delete(after);
  EXPECT_EQ(alloc_count_end(), 8u);  // nothing counts once ended
  alloc_count_begin();
  EXPECT_EQ(alloc_count_end(), 0u);
}

TEST(AllocationCount, OtherThreadsCountOnlyWhileCounting) {
  constexpr int kThreads = 3, kEach = 25;
  std::atomic<int> phase{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 1; round <= 2; ++round) {
        while (phase.load(std::memory_order_acquire) < round) std::this_thread::yield();
        for (int i = 0; i < kEach; ++i) delete kept(new int(i));
        done.fetch_add(1, std::memory_order_acq_rel);
      }
    });
  }
  alloc_count_begin();
  phase.store(1, std::memory_order_release);
  while (done.load(std::memory_order_acquire) < kThreads) std::this_thread::yield();
  uint64_t during = alloc_count_end();
  phase.store(2, std::memory_order_release);
  while (done.load(std::memory_order_acquire) < 2 * kThreads) std::this_thread::yield();
  uint64_t after = alloc_count_end();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(during, static_cast<uint64_t>(kThreads * kEach));
  EXPECT_EQ(after, during);
}

TEST(NameTexts, KnownValuesAndQuestionMarks) {
  EXPECT_STREQ(chapter_source_name(0), "none");
  EXPECT_STREQ(chapter_source_name(2), "QuickTime chapter track");
  EXPECT_STREQ(chapter_source_name(3), "synthesized");
  EXPECT_STREQ(chapter_source_name(4), "?");
  EXPECT_STREQ(scene_kind_name(1), "dialogue");
  EXPECT_STREQ(scene_kind_name(3), "?");
  EXPECT_STREQ(voice_event_kind_name(2), "WindowCommand");
  EXPECT_STREQ(voice_event_kind_name(3), "Ignored");
  EXPECT_STREQ(voice_event_kind_name(255), "?");
}

}  // namespace
}  // namespace media::program

namespace media::program {
namespace {

// The suite links the harness support, so its process started kept awake;
// the exit step clears the continuous request, then signals activity once.
TEST(KeepAwakeTest, StartRequestsAndExitClearsThenSignalsOnce) {
  EXPECT_EQ(platform::execution_state_record().in_force, 0x80000003u);
  const uint64_t resets = platform::execution_state_record().idle_resets;
  harness_process_exit();
  const platform::ExecutionStateRecord after = platform::execution_state_record();
  // The continuous request is cleared (the default again), then activity is
  // signalled once without holding anything.
  EXPECT_EQ(after.in_force, 0x80000000u);
  EXPECT_EQ(after.last_request, 0x00000003u);
  EXPECT_EQ(after.idle_resets, resets + 1);
  EXPECT_EQ(platform::execution_state_set(0x80000003u), 0x80000000u);
  EXPECT_EQ(platform::execution_state_set(0x80000003u), 0x80000003u);
}

}  // namespace
}  // namespace media::program
