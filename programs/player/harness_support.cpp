/*
 * Routes the C++ allocations of the whole process through malloc and aligned_alloc and counts them
 * while a flag is up. The operator new forms at the end call allocate or allocate_aligned, which
 * count first; the throwing forms pass the result through checked. alloc_count_begin and
 * alloc_count_end bracket the span to measure and share two atomics with every allocating thread.
 * Apart from that, a static object requests the keep-awake state before main and registers the
 * step that withdraws it at exit.
 */
#include "programs/player/harness_support.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>

#include "engine/platform/thread/thread.h"
#include "engine/platform/window/execution_state.h"

namespace media::program {

namespace {

// Program-wide by nature: the allocation functions have no context. The flag
// is read without ordering on every allocation (one byte load while off);
// begin and end publish it with exchanges.
std::atomic<uint8_t> g_counting{0};
// Both atomics are constant-initialised, so an allocation made by another file's static
// constructor already finds them ready.
std::atomic<uint64_t> g_allocations{0};

// Counts requests, not successes: it runs before the block is obtained. Relaxed order is enough,
// since the atomic add loses no increment and no other data depends on it.
inline void count_one() {
  if (g_counting.load(std::memory_order_relaxed) != 0) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

// A size of 0 becomes 1 because malloc(0) may return null, which checked would take for exhausted
// memory.
void* allocate(std::size_t size) {
  count_one();
  return std::malloc(size == 0 ? 1 : size);
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  count_one();
  std::size_t align = static_cast<std::size_t>(alignment);
  // aligned_alloc may refuse alignments smaller than a pointer, so those are raised.
  if (align < sizeof(void*)) align = sizeof(void*);
  // aligned_alloc wants a size that is a whole number of alignments.
  std::size_t rounded = ((size == 0 ? 1 : size) + align - 1) / align * align;
  // A size near the top of the range wraps in the rounding and comes out smaller than asked, which
  // is reported as a failed allocation. Normally 100 bytes at alignment 64 become 128.
  return rounded < size ? nullptr : std::aligned_alloc(align, rounded);
}

// Used by the throwing forms only; the nothrow forms hand the null to their caller.
template <typename T>
T checked(T block) {
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void run_exit_step() { harness_process_exit(); }

// Before main: the test suites that link this file run kept awake too, as
// the program does.
struct ProcessStart {
  ProcessStart() { harness_process_start(); }
};
// Holds no data; it exists so that its constructor runs during static initialisation.
const ProcessStart g_process_start;

}  // namespace

void harness_process_start() {
  platform::execution_state_set(platform::kExecutionContinuous | platform::kExecutionSystemRequired |
                                platform::kExecutionDisplayRequired);
  // The exit step runs on a return from main or on exit, but not on abort. Each call registers it
  // once more.
  std::atexit(run_exit_step);
}

void harness_process_exit() {
  platform::execution_state_set(platform::kExecutionContinuous);
  platform::execution_state_set(platform::kExecutionSystemRequired | platform::kExecutionDisplayRequired);
}

// The count is cleared before the flag goes up; the other way round, an allocation in between
// would be counted and then wiped. A second begin without an end starts again from 0.
uint64_t alloc_count_begin() {
  uint64_t previous = g_allocations.exchange(0, std::memory_order_acq_rel);
  g_counting.exchange(1, std::memory_order_acq_rel);
  return previous;
}

// The flag goes down before the total is read. The total stays stored until the next begin, which
// returns it.
uint64_t alloc_count_end() {
  g_counting.exchange(0, std::memory_order_acq_rel);
  return g_allocations.load(std::memory_order_acquire);
}

// The value is the index into the table, so the order of the names must follow the engine's
// numbers; 4 and above give "?". The texts are literals, so the pointer stays valid and needs no
// release.
const char* chapter_source_name(uint8_t value) {
  static constexpr const char* kNames[] = {"none", "Nero chpl", "QuickTime chapter track", "synthesized"};
  return value < std::size(kNames) ? kNames[value] : "?";
}

const char* scene_kind_name(uint8_t value) {
  static constexpr const char* kNames[] = {"structure", "dialogue", "live"};
  return value < std::size(kNames) ? kNames[value] : "?";
}

const char* voice_event_kind_name(uint8_t value) {
  static constexpr const char* kNames[] = {"Command", "Listening", "WindowCommand", "Ignored"};
  return value < std::size(kNames) ? kNames[value] : "?";
}

void harness_wait_started(const std::atomic<uint8_t>* flag) {
  while (flag->load(std::memory_order_acquire) == 0) platform::thread_sleep_ms(1);
}

void harness_join_or_end(platform::Thread* thread, uint32_t timeout_ms) {
  if (platform::thread_join(thread, timeout_ms)) return;
  std::printf("FAIL: the %s thread did not end within %u ms\n", thread->name, timeout_ms);
  // abort does not flush stdio buffers, so without this the line could be lost when output goes to
  // a file or pipe.
  std::fflush(stdout);
  std::abort();
}

}  // namespace media::program

using media::program::allocate;
using media::program::allocate_aligned;
using media::program::checked;

void* operator new(std::size_t size) { return checked(allocate(size)); }
void* operator new[](std::size_t size) { return checked(allocate(size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
// Chosen by the compiler for types aligned beyond the default for new, such as those declared
// alignas(64).
void* operator new(std::size_t size, std::align_val_t alignment) { return checked(allocate_aligned(size, alignment)); }
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return checked(allocate_aligned(size, alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, alignment);
}

// Every block above came from malloc or aligned_alloc, which free returns;
// the library's own deletes would hand them to whatever allocator it uses.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
// The sized and aligned forms ignore their extra arguments, as free needs only the pointer; a null
// pointer does nothing.
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
