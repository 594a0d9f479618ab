#include "engine/platform/memory/memory.h"

#include <malloc.h>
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

// Blocks of this size and more are backed by huge pages where the kernel
// allows them: touching a 4 KiB page at a time costs one fault each, which
// for the player's few hundred MiB is seconds on a virtual machine.
constexpr uint64_t kHugeBlock = uint64_t{2} << 20;

// The largest block the kept heap still serves (above it a block is mapped
// on its own, as the player's arenas are) and how much free space at the
// heap's top it keeps.
constexpr int kHeapMappedFrom = 32 << 20;
constexpr int kHeapTrimFrom = 1 << 30;

bool map_committed(uint64_t size, bool populate, PageBlock* block, uint32_t* os_error) {
  const uint64_t page = memory_page_size();
  const uint64_t rounded = (size + page - 1) / page * page;
  void* address = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) {
    *os_error = status_from_errno(errno);
    return false;
  }
  if (rounded >= kHugeBlock) {
    // Advice only: without huge pages or the populate call the pages still
    // arrive zeroed on first touch.
    (void)madvise(address, rounded, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    if (populate) (void)madvise(address, rounded, MADV_POPULATE_WRITE);
#endif
  }
  *block = PageBlock{address, rounded, page};
  return true;
}

bool size_fits(uint64_t size, uint32_t* os_error) {
  const uint64_t page = memory_page_size();
  if (size == 0 || size > UINT64_MAX - (page - 1)) {
    *os_error = kErrorInvalidParameter;
    return false;
  }
  return true;
}
}  // namespace

uint64_t memory_page_size() {
  static const uint64_t page = read_page_size();
  return page;
}

bool memory_reserve_commit(uint64_t size, PageBlock* block, uint32_t* os_error) {
  *block = PageBlock{nullptr, 0, 0};
  *os_error = 0;
  if (!size_fits(size, os_error)) return false;
  uint32_t pending = g_injected_reserve_failures.load(std::memory_order_relaxed);
  while (pending != 0) {
    if (g_injected_reserve_failures.compare_exchange_weak(pending, pending - 1, std::memory_order_relaxed)) {
      *os_error = kErrorNotEnoughMemory;
      return false;
    }
  }
  return map_committed(size, true, block, os_error);
}

bool memory_commit_zeroed(uint64_t size, PageBlock* block, uint32_t* os_error) {
  *block = PageBlock{nullptr, 0, 0};
  *os_error = 0;
  return size_fits(size, os_error) && map_committed(size, false, block, os_error);
}

void memory_make_present(void* address, uint64_t size) {
#ifdef MADV_POPULATE_WRITE
  const uint64_t page = memory_page_size();
  const uint64_t start = reinterpret_cast<uint64_t>(address) / page * page;
  const uint64_t end = reinterpret_cast<uint64_t>(address) + size;
  if (address == nullptr || size == 0 || end < start) return;
  (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#else
  (void)address;
  (void)size;
#endif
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

void memory_keep_freed_heap() {
  // A fixed threshold also stops the heap's own adjustment, which after the
  // first free of a large block would still map and unmap the next ones.
  mallopt(M_MMAP_THRESHOLD, kHeapMappedFrom);
  mallopt(M_TRIM_THRESHOLD, kHeapTrimFrom);
  // One heap for every thread: each file starts its own threads (the media
  // worker opens the sound decoders), and a heap of their own would be a
  // cold one. The engine allocates nothing while playing, so no thread
  // waits on the shared heap's lock then.
  mallopt(M_ARENA_MAX, 1);
}

void memory_inject_reserve_failures(uint32_t count) {
  g_injected_reserve_failures.store(count, std::memory_order_relaxed);
}

}  // namespace media::platform
