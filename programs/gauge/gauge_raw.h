// Raw grey pictures for the flow and survey runs: the byte count of a
// command line's pictures in checked arithmetic, and reading them whole
// into a run's arena.
#pragma once
#include <cstdint>

#include "engine/core/arena.h"

namespace media::gauge {

// pictures x width x height + extra, false when it does not fit an arena
// size (an int64). `picture_bytes` gets the first product.
bool gauge_raw_sizes(uint32_t pictures, uint32_t width, uint32_t height, uint64_t extra, uint64_t* picture_bytes,
                     uint64_t* arena_bytes);

// true when `path` names a file of at least `bytes` bytes. Checked before
// the arena is committed, so a file that is too short never costs one.
bool gauge_raw_file_holds(const char* path, uint64_t bytes);

// The first `bytes` bytes of the file in a 64-byte aligned block of the
// arena, or null (no such file, too short, a read error, no room).
uint8_t* gauge_raw_read(core::Arena* arena, const char* path, uint64_t bytes);

}  // namespace media::gauge
