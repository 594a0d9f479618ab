#include "engine/platform/memory/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "engine/platform/status.h"

namespace media::platform {

namespace {
std::atomic<uint32_t> g_injected_reserve_failures{0};

uint64_t read_page_size() {
  long value = sysconf(_SC_PAGESIZE);
  return value > 0 ? static_cast<uint64_t>(value) : 4096u;
}
}  // namespace

uint64_t memory_page_size() {
  static const uint64_t page = read_page_size();
  return page;
}

bool memory_reserve_commit(uint64_t size, PageBlock* block, uint32_t* os_error) {
  *block = PageBlock{nullptr, 0, 0};
  *os_error = 0;
  const uint64_t page = memory_page_size();
  if (size == 0 || size > UINT64_MAX - (page - 1)) {
    *os_error = kErrorInvalidParameter;
    return false;
  }
  uint32_t pending = g_injected_reserve_failures.load(std::memory_order_relaxed);
  while (pending != 0) {
    if (g_injected_reserve_failures.compare_exchange_weak(pending, pending - 1, std::memory_order_relaxed)) {
      *os_error = kErrorNotEnoughMemory;
      return false;
    }
  }
  const uint64_t rounded = (size + page - 1) / page * page;
  void* address = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) {
    *os_error = status_from_errno(errno);
    return false;
  }
  *block = PageBlock{address, rounded, page};
  return true;
}

bool memory_release(const PageBlock* block, uint32_t* os_error) {
  *os_error = 0;
  if (block->address == nullptr || block->size == 0) {
    *os_error = kErrorInvalidParameter;
    return false;
  }
  if (munmap(block->address, block->size) != 0) {
    *os_error = status_from_errno(errno);
    return false;
  }
  return true;
}

void memory_inject_reserve_failures(uint32_t count) {
  g_injected_reserve_failures.store(count, std::memory_order_relaxed);
}

}  // namespace media::platform
