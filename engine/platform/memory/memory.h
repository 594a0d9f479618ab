// Pages of virtual memory: the only door through which velio asks the OS for
// memory. Everything else is carved from arenas over these blocks.
#pragma once
#include <cstdint>

namespace media::platform {

struct PageBlock {
  void* address;       // first byte; page aligned; null when empty
  uint64_t size;       // bytes reserved and committed (whole pages)
  uint64_t page_size;  // the system page size when the block was made
};

// The system page size, read once.
uint64_t memory_page_size();

// Reserves and commits `size` bytes rounded up to whole pages, read-write, in
// one call. Size 0, or a size whose rounding would overflow, fails with
// kErrorInvalidParameter. On failure *os_error holds the Win32-valued code and
// *block is zeroed. The pages are zero. Blocks of 2 MiB and more are made
// present at once, on huge pages where the kernel offers them, so that
// touching them later neither faults nor costs a fault per 4 KiB.
bool memory_reserve_commit(uint64_t size, PageBlock* block, uint32_t* os_error);

// Zeroed pages for the CPU GPU's resources, outside the reserve-failure hook
// (which counts the arenas' reservations). They are not made present: a
// resource that is never drawn into (most of the presenter's 16 slots, say)
// costs no clearing, and one that is gets its pages on first touch, 2 MiB at
// a time where huge pages are offered.
bool memory_commit_zeroed(uint64_t size, PageBlock* block, uint32_t* os_error);

// Makes the pages of [address, address + size) present now (they stay
// zero), so a first write to them later neither faults nor waits for the
// kernel to clear them. Advice: where the kernel cannot, the pages still
// arrive on first touch.
void memory_make_present(void* address, uint64_t size);

// Gives the whole block back. On failure *os_error holds the code and the
// block is left as it was.
bool memory_release(const PageBlock* block, uint32_t* os_error);

// For a program that opens one file after another (the player's folder
// sessions): one C heap for all threads, which keeps what is freed, large
// blocks included, instead of giving it back to the OS. The decoders and
// the CPU GPU's objects of the next file then land on pages already mapped;
// fresh pages fault in one by one, which made a 5.1 sound decoder's open
// cost 4 ms rather than 0.3 ms.
// Process-wide: called once by the program before anything is opened, never
// by the engine library on a host's behalf.
void memory_keep_freed_heap();

// Test hook: the next `count` reserve calls fail with kErrorNotEnoughMemory,
// so callers' recovery paths can be exercised.
void memory_inject_reserve_failures(uint32_t count);

}  // namespace media::platform
