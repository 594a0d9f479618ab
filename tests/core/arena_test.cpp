/*
 * Checks the arena's bookkeeping by calling its free functions and comparing the struct's fields
 * with numbers worked out by hand. A test gives a constructed arena its memory through arena_init
 * or arena_init_external, allocates, and then reads used, padding_total, status and failures.
 * Construction has to come first, because the later calls read the state it sets up. The last test
 * goes one level lower, to the page functions.
 */
#include "engine/base/arena.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/platform/memory/memory.h"

namespace media::core {
namespace {

// The arena is constructed but has no memory yet, so each test picks its own size or tests the
// empty state. TearDown also runs after a failed ASSERT, so the arena is still released then.
struct ArenaFixture : ::testing::Test {
  Arena arena;
  void SetUp() override { arena_construct(&arena); }
  void TearDown() override { arena_release(&arena); }
};

TEST_F(ArenaFixture, ByteAllocationsLandOnSixtyFourByteBoundaries) {
  ASSERT_TRUE(arena_init(&arena, 4096));
  uint8_t* a = static_cast<uint8_t*>(arena_alloc(&arena, 1, 1));
  uint8_t* b = static_cast<uint8_t*>(arena_alloc(&arena, 1, 1));
  ASSERT_NE(a, nullptr);
  // An alignment of 1 is raised to 64. The first byte sits at offset 0 and the second at 64, so 63
  // bytes are padding and used is 63 + 2 = 65.
  EXPECT_EQ(b - a, 64);
  EXPECT_EQ(arena.used, 65u);
  EXPECT_EQ(arena.padding_total, 63u);
  EXPECT_EQ(arena.requested_total, 2u);
  EXPECT_EQ(arena.peak, 65u);
  EXPECT_EQ(arena.allocations, 2u);
}

TEST_F(ArenaFixture, PageAlignmentPadsFromSixtyFourPastBoundary) {
  ASSERT_TRUE(arena_init(&arena, 16384));
  ASSERT_NE(arena_alloc(&arena, 64, 64), nullptr);
  // With 64 bytes used, the next 4096 boundary is at offset 4096, hence 4096 - 64 = 4032 bytes of
  // padding.
  void* p = arena_alloc(&arena, 8, 4096);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
  EXPECT_EQ(arena.padding_total, 4032u);
  EXPECT_EQ(arena.padding_total + arena.requested_total, arena.used);
}

TEST_F(ArenaFixture, ExactFitThenOneByteTooMany) {
  ASSERT_TRUE(arena_init(&arena, 1000));
  ASSERT_NE(arena_alloc(&arena, 1000, 64), nullptr);
  arena_reset(&arena);
  ASSERT_NE(arena_alloc(&arena, 500, 64), nullptr);
  EXPECT_EQ(arena_alloc(&arena, 489, 64), nullptr);  // 12 bytes of padding leave 488
  EXPECT_EQ(arena.status, kArenaOutOfSpace);
  EXPECT_EQ(arena.failures, 1u);
  EXPECT_EQ(arena.used, 500u);
  // The refused call took nothing, not even its padding, so 512 + 488 ends at exactly 1000.
  EXPECT_NE(arena_alloc(&arena, 488, 64), nullptr);
  EXPECT_EQ(arena.used, 1000u);
}

// One line a refusal: what the call was and what it answers.
TEST_F(ArenaFixture, RefusalsAndTheirStatus) {
  struct Case {
    const char* what;
    uint64_t size;
    uint64_t alignment;
    bool freeze_first;
    uint8_t status;
  };
  // The frozen check comes before the size check, as the row with both faults shows. UINT64_MAX -
  // 8 would wrap to 0 if rounded up to a multiple of 64, yet it has to answer out of space.
  const Case cases[] = {
      {"alignment 0", 8, 0, false, kArenaBadAlignment},
      {"alignment 48", 8, 48, false, kArenaBadAlignment},
      {"size 0", 0, 64, false, kArenaBadArgument},
      {"frozen", 8, 64, true, kArenaFrozen},
      {"frozen beats size 0", 0, 64, true, kArenaFrozen},
      {"too large", 1u << 20, 64, false, kArenaOutOfSpace},
      {"size near the largest value", UINT64_MAX - 8, 64, false, kArenaOutOfSpace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new arena for each row keeps failures at exactly 1 and stops a freeze from reaching the
    // next row.
    Arena local;
    arena_construct(&local);
    ASSERT_TRUE(arena_init(&local, 8192));
    if (c.freeze_first) {
      ASSERT_TRUE(arena_freeze(&local));
    }
    EXPECT_EQ(arena_alloc(&local, c.size, c.alignment), nullptr);
    EXPECT_EQ(local.status, c.status);
    EXPECT_EQ(local.failures, 1u);
    EXPECT_EQ(local.used, 0u);
    arena_release(&local);
  }
  Arena empty;
  arena_construct(&empty);
  EXPECT_EQ(arena_alloc(&empty, 8, 64), nullptr);
  EXPECT_EQ(empty.status, kArenaNoMemory);
  EXPECT_FALSE(arena_reset(&empty));
  EXPECT_FALSE(arena_freeze(&empty));
  EXPECT_EQ(empty.status, kArenaNoMemory);
}

TEST_F(ArenaFixture, FreezeHoldsUntilReset) {
  ASSERT_TRUE(arena_init(&arena, 8192));
  ASSERT_NE(arena_alloc(&arena, 100, 64), nullptr);
  ASSERT_TRUE(arena_freeze(&arena));
  EXPECT_EQ(arena_alloc(&arena, 1, 64), nullptr);
  EXPECT_EQ(arena.status, kArenaFrozen);
  ASSERT_TRUE(arena_reset(&arena));
  EXPECT_EQ(arena.frozen, 0);
  EXPECT_EQ(arena.used, 0u);
  EXPECT_EQ(arena.failures, 0u);
  EXPECT_NE(arena_alloc(&arena, 1, 64), nullptr);
}

TEST_F(ArenaFixture, InitTwiceKeepsOldMemory) {
  ASSERT_TRUE(arena_init(&arena, 100));
  uint8_t* base = arena.base;
  EXPECT_FALSE(arena_init(&arena, 200));
  EXPECT_EQ(arena.status, kArenaAlreadyInitialised);
  EXPECT_EQ(arena.base, base);
  EXPECT_EQ(arena.capacity, 100u);
}

TEST_F(ArenaFixture, InitOfOneByteCommitsOnePage) {
  // Capacity stays at the one byte asked for, while reserved is rounded up to a whole page.
  ASSERT_TRUE(arena_init(&arena, 1));
  EXPECT_EQ(arena.capacity, 1u);
  EXPECT_EQ(arena.reserved, platform::memory_page_size());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(arena.base) % platform::memory_page_size(), 0u);
  EXPECT_FALSE(arena_init(&arena, 0));
}

TEST_F(ArenaFixture, InitRefusesBadSizesAndOsFailure) {
  EXPECT_FALSE(arena_init(&arena, 0));
  EXPECT_EQ(arena.status, kArenaBadArgument);
  EXPECT_FALSE(arena_init(&arena, -5));
  EXPECT_EQ(arena.status, kArenaBadArgument);
  // The one injected failure is used up by the next init, so the init after it succeeds and clears
  // os_error.
  platform::memory_inject_reserve_failures(1);
  EXPECT_FALSE(arena_init(&arena, 4096));
  EXPECT_EQ(arena.status, kArenaOsFailure);
  EXPECT_EQ(arena.os_error, 8u);
  EXPECT_EQ(arena.base, nullptr);
  EXPECT_TRUE(arena_init(&arena, 4096));
  EXPECT_EQ(arena.os_error, 0u);
}

TEST_F(ArenaFixture, ExternalMemory) {
  alignas(64) static uint8_t block[256];
  EXPECT_FALSE(arena_init_external(&arena, block + 32, 128));
  EXPECT_EQ(arena.status, kArenaBadAlignment);
  EXPECT_FALSE(arena_init_external(&arena, nullptr, 128));
  EXPECT_EQ(arena.status, kArenaBadArgument);
  EXPECT_FALSE(arena_init_external(&arena, block, 0));
  EXPECT_EQ(arena.status, kArenaBadArgument);
  ASSERT_TRUE(arena_init_external(&arena, block, sizeof(block)));
  EXPECT_EQ(arena.external, 1);
  EXPECT_EQ(arena.capacity, 256u);
  EXPECT_EQ(arena.reserved, 256u);
  // The full 256 bytes start at block itself, so the arena keeps no header of its own in the
  // memory.
  EXPECT_EQ(arena_alloc(&arena, 256, 64), block);
  block[0] = 7;
  EXPECT_TRUE(arena_release(&arena));  // forgotten, not unmapped
  EXPECT_EQ(arena.base, nullptr);
  EXPECT_EQ(arena.external, 0);
  EXPECT_EQ(block[0], 7);
  EXPECT_TRUE(arena_release(&arena));  // an empty arena releases fine
}

TEST(OsPages, SizeZeroAndOverflowAreInvalidParameter) {
  OsPageBlock block{};
  uint32_t os_error = 0;
  EXPECT_FALSE(os_reserve_pages(0, &block, &os_error));
  EXPECT_EQ(os_error, 87u);
  EXPECT_FALSE(os_reserve_pages(UINT64_MAX - 10, &block, &os_error));
  EXPECT_EQ(os_error, 87u);
  // With 4096-byte pages 5000 becomes 8192. The checks ask only for whole pages, so they hold for
  // other page sizes too.
  ASSERT_TRUE(os_reserve_pages(5000, &block, &os_error));
  EXPECT_EQ(block.size % block.page_size, 0u);
  EXPECT_GE(block.size, 5000u);
  EXPECT_TRUE(os_release_pages(&block, &os_error));
}

}  // namespace
}  // namespace media::core
