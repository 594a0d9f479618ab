/*
 * Tests page-wise memory: sizes are rounded up to whole pages, new blocks read as zero, and a
 * failed reservation leaves a null address and an error value. A block is released before its
 * PageBlock is used again.
 */
#include "engine/platform/memory/memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <vector>

#include "engine/platform/status.h"

namespace media::platform {
namespace {

TEST(Memory, ReserveRoundsToPagesAndInjectedFailuresReport) {
  const uint64_t page = memory_page_size();
  EXPECT_GE(page, 4096u);
  PageBlock block{};
  uint32_t os_error = 0;
  ASSERT_TRUE(memory_reserve_commit(page + 1, &block, &os_error));
  EXPECT_EQ(block.size, 2 * page);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block.address) % page, 0u);
  static_cast<uint8_t*>(block.address)[block.size - 1] = 1;  // writable to the last byte
  EXPECT_TRUE(memory_release(&block, &os_error));
  memory_inject_reserve_failures(1);
  EXPECT_FALSE(memory_reserve_commit(page, &block, &os_error));
  EXPECT_EQ(os_error, kErrorNotEnoughMemory);
  EXPECT_EQ(block.address, nullptr);
  EXPECT_FALSE(memory_reserve_commit(0, &block, &os_error));
  EXPECT_EQ(os_error, kErrorInvalidParameter);
}

// mincore (the kernel's own view) says which pages of a block are present.
uint64_t present_pages(const PageBlock& block) {
  std::vector<unsigned char> flags(block.size / block.page_size);
  // The largest value marks a failed query, as no page count can reach it.
  if (mincore(block.address, block.size, flags.data()) != 0) return UINT64_MAX;
  uint64_t n = 0;
  // Only the lowest bit of each flag says that the page is present; the other bits have no defined
  // meaning.
  for (unsigned char f : flags) n += f & 1;
  return n;
}

TEST(Memory, ZeroedBlocksArriveOnFirstTouchOrWhenMadePresent) {
  const uint64_t page = memory_page_size();
  PageBlock block{};
  uint32_t os_error = 0;
  ASSERT_TRUE(memory_commit_zeroed(64 * page, &block, &os_error));
  const uint64_t before = present_pages(block);
  ASSERT_NE(before, UINT64_MAX);
  // Not compared with 0, since the kernel may bring in some pages by itself.
  EXPECT_LT(before, 64u);
  // A range that starts inside a page covers that page too.
  memory_make_present(static_cast<uint8_t*>(block.address) + 1, block.size - 1);
#ifdef MADV_POPULATE_WRITE
  // Checked only where the system headers know this request; elsewhere the pages may still arrive
  // on first touch.
  EXPECT_EQ(present_pages(block), 64u);
#endif
  const auto* bytes = static_cast<const uint8_t*>(block.address);
  // A step of 997 is smaller than a page, so every page is sampled, at changing offsets.
  for (uint64_t i = 0; i < block.size; i += 997) ASSERT_EQ(bytes[i], 0) << i;
  memory_make_present(nullptr, page);  // nothing to do, and no fault
  EXPECT_TRUE(memory_release(&block, &os_error));
}

}  // namespace
}  // namespace media::platform
