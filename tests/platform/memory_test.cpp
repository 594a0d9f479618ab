#include "engine/platform/memory/memory.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace media::platform
