/*
 * Serves allocations by moving an offset through one block, which is either pages from the
 * platform layer or memory the caller lends. A non-null base marks an arena that has memory: both
 * init functions demand a null one, and the other operations test it. Refused allocations share
 * one exit that records the status and counts them. A successful release returns the record to its
 * constructed state, ready for another init.
 */
#include "engine/base/arena.h"

#include "engine/platform/memory/memory.h"

namespace media::core {

namespace {

void* refuse(Arena* arena, ArenaStatus status) {
  arena->status = status;
  if (arena->failures != UINT64_MAX) ++arena->failures;
  return nullptr;
}

}  // namespace

// Overwrites base without giving anything back, so on an arena that still holds pages it would
// lose the only pointer to them.
void arena_construct(Arena* arena) {
  arena->base = nullptr;
  arena->capacity = 0;
  arena->reserved = 0;
  arena->used = 0;
  arena->requested_total = 0;
  arena->padding_total = 0;
  arena->peak = 0;
  arena->allocations = 0;
  arena->failures = 0;
  arena->status = kArenaOk;
  arena->os_error = 0;
  arena->frozen = 0;
  arena->external = 0;
}

// The block is filled in on failure as well, so callers must go by the returned flag.
bool os_reserve_pages(uint64_t size, OsPageBlock* block, uint32_t* os_error) {
  platform::PageBlock pages{};
  bool ok = platform::memory_reserve_commit(size, &pages, os_error);
  *block = OsPageBlock{pages.address, pages.size, pages.page_size};
  return ok;
}

bool os_release_pages(const OsPageBlock* block, uint32_t* os_error) {
  platform::PageBlock pages{block->address, block->size, block->page_size};
  return platform::memory_release(&pages, os_error);
}

bool arena_init(Arena* arena, int64_t size) {
  arena->os_error = 0;
  if (arena->base != nullptr) {
    arena->status = kArenaAlreadyInitialised;
    return false;
  }
  // Tested while still signed: a negative size would turn into a huge one in the cast below.
  if (size < 1) {
    arena->status = kArenaBadArgument;
    return false;
  }
  OsPageBlock block{};
  uint32_t os_error = 0;
  if (!os_reserve_pages(static_cast<uint64_t>(size), &block, &os_error)) {
    arena->status = kArenaOsFailure;
    arena->os_error = os_error;
    return false;
  }
  // Touch every page now so that no later access faults in fresh memory.
  auto* bytes = static_cast<volatile uint8_t*>(block.address);
  // One volatile write per page, which the compiler may not drop. For 10000 bytes in 4096-byte
  // pages the block is 12288 bytes, touched at 0, 4096 and 8192.
  for (uint64_t offset = 0; offset < block.size; offset += block.page_size) bytes[offset] = 0;
  arena_construct(arena);
  arena->base = static_cast<uint8_t*>(block.address);
  // The size asked for, not the rounded one, so the rest of the last page is never handed out.
  arena->capacity = static_cast<uint64_t>(size);
  arena->reserved = block.size;
  return true;
}

bool arena_init_external(Arena* arena, void* memory, uint64_t size) {
  arena->os_error = 0;
  if (arena->base != nullptr) {
    arena->status = kArenaAlreadyInitialised;
    return false;
  }
  if (memory == nullptr || size == 0) {
    arena->status = kArenaBadArgument;
    return false;
  }
  if (reinterpret_cast<uintptr_t>(memory) % 64 != 0) {
    arena->status = kArenaBadAlignment;
    return false;
  }
  arena_construct(arena);
  arena->base = static_cast<uint8_t*>(memory);
  arena->capacity = size;
  arena->reserved = size;
  arena->external = 1;
  return true;
}

void* arena_alloc(Arena* arena, uint64_t size, uint64_t alignment) {
  arena->os_error = 0;
  if (arena->base == nullptr) return refuse(arena, kArenaNoMemory);
  if (arena->frozen) return refuse(arena, kArenaFrozen);
  if (size == 0) return refuse(arena, kArenaBadArgument);
  // The mask below works only for powers of two. 96 is refused because 96 & 95 is 64, not 0.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) return refuse(arena, kArenaBadAlignment);
  const uint64_t effective = alignment > 64 ? alignment : 64;
  // Alignment is worked out on the address, not the offset, so it also holds above the alignment
  // of base. With base at a multiple of 64 and 100 bytes used, misalign is 36, padding 28 and the
  // result sits at offset 128.
  const uintptr_t next = reinterpret_cast<uintptr_t>(arena->base) + arena->used;
  const uint64_t misalign = next & (effective - 1);
  const uint64_t padding = misalign == 0 ? 0 : effective - misalign;
  const uint64_t left = arena->capacity - arena->used;
  // Compared by subtraction because padding + size could wrap for a huge size.
  if (padding > left || size > left - padding) return refuse(arena, kArenaOutOfSpace);
  uint8_t* result = arena->base + arena->used + padding;
  arena->requested_total += size;
  arena->padding_total += padding;
  arena->allocations += 1;
  arena->used += padding + size;
  // Between resets `used` only grows, so the latest value is also the highest.
  arena->peak = arena->used;
  arena->status = kArenaOk;
  return result;
}

// The bytes are not cleared, and later allocations reuse them, so pointers handed out before must
// no longer be used.
bool arena_reset(Arena* arena) {
  arena->os_error = 0;
  if (arena->base == nullptr) {
    arena->status = kArenaNoMemory;
    return false;
  }
  arena->used = 0;
  arena->requested_total = 0;
  arena->padding_total = 0;
  arena->peak = 0;
  arena->allocations = 0;
  arena->failures = 0;
  arena->frozen = 0;
  arena->status = kArenaOk;
  return true;
}

bool arena_freeze(Arena* arena) {
  arena->os_error = 0;
  if (arena->base == nullptr) {
    arena->status = kArenaNoMemory;
    return false;
  }
  arena->frozen = 1;
  arena->status = kArenaOk;
  return true;
}

bool arena_release(Arena* arena) {
  arena->os_error = 0;
  if (arena->base != nullptr && !arena->external) {
    // The arena does not store the page size, so it is asked for again to rebuild the block.
    const uint64_t page = platform::memory_page_size();
    OsPageBlock block{arena->base, arena->reserved, page};
    uint32_t os_error = 0;
    if (!os_release_pages(&block, &os_error)) {
      arena->status = kArenaOsFailure;
      arena->os_error = os_error;
      return false;
    }
  }
  // Reached only when the pages are gone or there were none to return. After an OS failure the
  // record still holds them, and release can be called again.
  arena_construct(arena);
  return true;
}

// Drops the result; a failure shows only in status and os_error.
void arena_destroy(Arena* arena) { arena_release(arena); }

}  // namespace media::core
