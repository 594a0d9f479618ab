// Arena: the bump allocator every session buffer comes from. An open commits
// one block of pages, carves module arenas and buffers from it, then freezes
// them so that nothing allocates during playback. No per-object free: only
// reset (forget everything, keep the memory) or release.
//
// An arena is used by one thread at a time; nothing in it is atomic.
#pragma once
#include <cstdint>

namespace media::core {

enum ArenaStatus : uint8_t {
  kArenaOk = 0,
  kArenaAlreadyInitialised = 1,
  kArenaNoMemory = 2,
  kArenaBadArgument = 3,
  kArenaBadAlignment = 4,
  kArenaOutOfSpace = 5,
  kArenaFrozen = 6,
  kArenaOsFailure = 7,
};

// Invariants: used <= capacity <= reserved; padding_total + requested_total
// == used; base is page aligned for pages, 64-byte aligned for caller memory.
struct Arena {
  uint8_t* base;             // first byte; null when the arena has no memory
  uint64_t capacity;         // bytes that may be handed out (the size asked for)
  uint64_t reserved;         // bytes committed (whole pages), or the caller's size
  uint64_t used;             // offset of the next free byte
  uint64_t requested_total;  // sum of the sizes of successful allocations
  uint64_t padding_total;    // alignment padding inserted before them
  uint64_t peak;             // `used` after the latest successful allocation
  uint64_t allocations;      // successful allocations
  uint64_t failures;         // refused allocation calls; saturates
  uint8_t status;            // ArenaStatus of the latest operation
  uint32_t os_error;         // OS code of the latest page operation, else 0
  uint8_t frozen;            // allocations are refused
  uint8_t external;          // caller memory: never given back to the OS
};

struct OsPageBlock {
  void* address;
  uint64_t size;       // rounded up to whole pages
  uint64_t page_size;
};

// Every field zero.
void arena_construct(Arena* arena);

// Reserves and commits pages for `size` bytes and touches each page once.
// false with status 1 (arena has memory), 3 (size < 1) or 7 (OS failure).
bool arena_init(Arena* arena, int64_t size);

// Uses caller memory, which must stay valid until release and is not touched.
// false with status 1, 3 (null or size 0) or 4 (not 64-byte aligned).
bool arena_init_external(Arena* arena, void* memory, uint64_t size);

// Bump allocation aligned to max(alignment, 64); the memory is not cleared.
// null with status 2 (no memory), 6 (frozen), 3 (size 0), 4 (alignment 0 or
// not a power of two) or 5 (out of space); a refusal changes only `status`
// and `failures`.
void* arena_alloc(Arena* arena, uint64_t size, uint64_t alignment);

// Typed convenience over arena_alloc for `count` records of T.
template <typename T>
T* arena_alloc_array(Arena* arena, uint64_t count) {
  if (count > UINT64_MAX / sizeof(T)) {
    arena->status = kArenaOutOfSpace;
    if (arena->failures != UINT64_MAX) ++arena->failures;
    return nullptr;
  }
  return static_cast<T*>(arena_alloc(arena, count * sizeof(T), alignof(T)));
}

// Forgets every allocation, unfreezes, keeps the memory. false (status 2)
// without memory.
bool arena_reset(Arena* arena);

// Refuses allocations until reset or release. false (status 2) without memory.
bool arena_freeze(Arena* arena);

// Gives page memory back (caller memory is only forgotten) and zeroes every
// field. An OS failure answers false with status 7 and leaves the record.
bool arena_release(Arena* arena);

// The same as arena_release, as the element destructor of arena arrays.
void arena_destroy(Arena* arena);

// The only places where the engine asks the OS for memory. Size 0, or one
// whose page rounding would overflow, fails with OS error 87.
bool os_reserve_pages(uint64_t size, OsPageBlock* block, uint32_t* os_error);
bool os_release_pages(const OsPageBlock* block, uint32_t* os_error);

}  // namespace media::core
