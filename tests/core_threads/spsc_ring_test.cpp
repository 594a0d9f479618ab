/*
 * Drives a ring of fixed-size slots from one thread and then from two. Each test creates the ring
 * inside the fixture's arena first, then writes through reserve and commit and reads through peek
 * and pop. The single-threaded cases settle what a full, empty, cancelled or refused ring answers,
 * and the last one runs a producer against a sleeping consumer and checks every message.
 */
#include "engine/base/spsc_ring.h"

#include "engine/platform/status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace media::core {
namespace {

struct RingFixture : ::testing::Test {
  Arena arena;
  SpscRing ring;
  void SetUp() override {
    arena_construct(&arena);
    // A fatal failure here makes gtest skip the test body but still run TearDown.
    ASSERT_TRUE(arena_init(&arena, 1 << 20));
  }
  void TearDown() override { arena_release(&arena); }
};

TEST_F(RingFixture, FillsToCapacityThenRefusesUntilAPop) {
  ASSERT_TRUE(spsc_ring_create(&ring, &arena, 8, 64));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ring.header) % 64, 0u);
  for (uint64_t i = 0; i < 8; ++i) {
    auto* slot = static_cast<uint64_t*>(spsc_ring_reserve(&ring));
    ASSERT_NE(slot, nullptr) << i;
    *slot = i;
    ASSERT_TRUE(spsc_ring_commit(&ring));
  }
  // All 8 slots hold data at once; none is kept empty to tell a full ring from an empty one.
  EXPECT_EQ(spsc_ring_reserve(&ring), nullptr);
  EXPECT_EQ(spsc_ring_count(&ring), 8u);
  auto* oldest = static_cast<uint64_t*>(spsc_ring_peek(&ring));
  ASSERT_NE(oldest, nullptr);
  EXPECT_EQ(*oldest, 0u);
  ASSERT_TRUE(spsc_ring_pop(&ring));
  EXPECT_NE(spsc_ring_reserve(&ring), nullptr);
}

TEST_F(RingFixture, RepeatedReserveAndPeekReturnTheSameSlot) {
  ASSERT_TRUE(spsc_ring_create(&ring, &arena, 4, 64));
  void* a = spsc_ring_reserve(&ring);
  EXPECT_EQ(spsc_ring_reserve(&ring), a);
  ASSERT_TRUE(spsc_ring_commit(&ring));
  void* p = spsc_ring_peek(&ring);
  // The reader gets the very slot the writer filled, so the message is not copied on its way.
  EXPECT_EQ(p, a);
  EXPECT_EQ(spsc_ring_peek(&ring), p);
}

TEST_F(RingFixture, MisuseChangesNothing) {
  ASSERT_TRUE(spsc_ring_create(&ring, &arena, 4, 64));
  EXPECT_FALSE(spsc_ring_commit(&ring));
  EXPECT_FALSE(spsc_ring_pop(&ring));
  EXPECT_EQ(ring.header->write_count, 0u);
  EXPECT_EQ(ring.header->read_count, 0u);
  EXPECT_EQ(spsc_ring_peek(&ring), nullptr);
}

TEST_F(RingFixture, CancelledReservationIsHandedOutAgainAndNeverSeen) {
  ASSERT_TRUE(spsc_ring_create(&ring, &arena, 4, 64));
  auto* slot = static_cast<uint64_t*>(spsc_ring_reserve(&ring));
  *slot = 111;
  spsc_ring_cancel_reserve(&ring);
  EXPECT_EQ(spsc_ring_peek(&ring), nullptr);
  auto* again = static_cast<uint64_t*>(spsc_ring_reserve(&ring));
  // Cancelling leaves the write position alone, so the next reservation lands on the same slot and
  // overwrites the 111.
  EXPECT_EQ(again, slot);
  *again = 222;
  ASSERT_TRUE(spsc_ring_commit(&ring));
  EXPECT_EQ(*static_cast<uint64_t*>(spsc_ring_peek(&ring)), 222u);
}

TEST_F(RingFixture, BadShapesAndArenaRefusals) {
  EXPECT_FALSE(spsc_ring_create(&ring, &arena, 6, 64));
  EXPECT_FALSE(spsc_ring_create(&ring, &arena, 0, 64));
  EXPECT_FALSE(spsc_ring_create(&ring, &arena, 8, 12));
  // The product is 2^47 bytes, which would wrap to 0 in 32-bit arithmetic and seem to fit.
  EXPECT_FALSE(spsc_ring_create(&ring, &arena, 1u << 31, 1u << 16));  // larger than the arena
  EXPECT_EQ(arena.status, kArenaOutOfSpace);
  arena_freeze(&arena);
  // The first test creates this same shape successfully, so here the arena causes the refusal.
  EXPECT_FALSE(spsc_ring_create(&ring, &arena, 8, 64));
  EXPECT_EQ(ring.header, nullptr);
}

// About a million sequence-checked messages between two threads, the
// consumer sleeping on its event with the wake rule whenever the ring is empty.
TEST_F(RingFixture, TwoThreadsPassAMillionMessagesInOrder) {
  ASSERT_TRUE(spsc_ring_create(&ring, &arena, 64, 64));
  platform::Event wake;
  platform::event_construct(&wake);
  uint32_t os_error = 0;
  ASSERT_TRUE(platform::event_create(&wake, false, false, &os_error));
  std::atomic<uint32_t> waiting{0};
  constexpr uint64_t kMessages = 1u << 20;

  std::thread producer([&] {
    // The index moves only after a commit, so a full ring retries the same number.
    for (uint64_t i = 0; i < kMessages;) {
      auto* slot = static_cast<uint64_t*>(spsc_ring_reserve(&ring));
      if (slot == nullptr) {
        std::this_thread::yield();
        continue;
      }
      slot[0] = i;
      slot[7] = ~i;  // the last word of the slot travels too
      ASSERT_TRUE(spsc_ring_commit_and_wake(&ring, &waiting, &wake));
      ++i;
    }
  });

  uint64_t expected = 0, sleeps = 0;
  while (expected < kMessages) {
    auto* slot = static_cast<uint64_t*>(spsc_ring_peek(&ring));
    if (slot == nullptr) {
      // Announce the wait before looking again. A commit landing between the first peek and the
      // announcement would see nobody waiting and send no wake, and only the second peek finds its
      // message.
      spsc_waiter_prepare(&waiting);
      if (spsc_ring_peek(&ring) == nullptr) {
        // A lost wake-up would stall here for the whole time-out, and the
        // count of messages would come up short.
        const platform::WaitHandle handle = platform::event_wait_handle(&wake);
        ASSERT_NE(platform::wait_any(&handle, 1, 10000), platform::kWaitTimeout);
        ++sleeps;
      }
      // Runs whether or not the thread slept, so the producer stops seeing a waiter before the
      // next peek.
      spsc_waiter_finish(&waiting);
      continue;
    }
    ASSERT_EQ(slot[0], expected);
    ASSERT_EQ(slot[7], ~expected);
    ASSERT_TRUE(spsc_ring_pop(&ring));
    ++expected;
  }
  producer.join();
  EXPECT_EQ(expected, kMessages);
  EXPECT_EQ(spsc_ring_peek(&ring), nullptr);
  platform::event_destroy(&wake);
}

}  // namespace
}  // namespace media::core
