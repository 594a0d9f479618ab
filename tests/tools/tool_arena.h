// Arenas for the test tools that read or decode a file once and exit
// (velio_dump, velio_audio decode, velio_worker): the pages of the budget
// arrive on first touch instead of all at start. Such a run touches a few
// MiB of its budget; committing and clearing all of it up front is most of
// a short file's run on a virtual machine, and these tools keep no
// real-time promise that prefaulting is for. The allocator and the limits
// are the arena's own, as in the engine.
#pragma once
#include <cstdint>

#include "engine/base/arena.h"
#include "engine/platform/memory/memory.h"

namespace velio_test {

inline bool tool_arena_init(media::core::Arena* arena, uint64_t bytes) {
  media::core::arena_construct(arena);
  media::platform::PageBlock pages{};
  uint32_t os_error = 0;
  if (!media::platform::memory_commit_zeroed(bytes, &pages, &os_error)) return false;
  if (media::core::arena_init_external(arena, pages.address, pages.size)) return true;
  media::platform::memory_release(&pages, &os_error);
  return false;
}

// Gives the pages back; the arena is then empty.
inline void tool_arena_release(media::core::Arena* arena) {
  if (arena->base == nullptr) return;
  const media::platform::PageBlock pages{arena->base, arena->reserved, media::platform::memory_page_size()};
  media::core::arena_release(arena);
  uint32_t os_error = 0;
  media::platform::memory_release(&pages, &os_error);
}

}  // namespace velio_test
