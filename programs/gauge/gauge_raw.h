// Raw grey pictures for the flow and survey runs: the byte count of a
// command line's pictures in checked arithmetic, and reading them whole
// into a run's arena.
#pragma once
#include <cstdint>

#include "engine/base/arena.h"

namespace media::gauge {

// pictures x width x height + extra, false when it does not fit an arena
// size (an int64). `picture_bytes` gets the first product.
bool gauge_raw_sizes(uint32_t pictures, uint32_t width, uint32_t height, uint64_t extra, uint64_t* picture_bytes,
                     uint64_t* arena_bytes);

// The setup shared by the flow and survey runs: sizes the arena for the
// pictures plus `extra`, checks that the file holds them (before the arena
// is committed, so a short file never costs one), commits the arena and
// reads the pictures into a 64-byte aligned block of it. 0 with `frames`
// set; otherwise the message is printed and 2 returned: "setup failed at
// line <arena_line>" when the sizes overflow or the arena cannot be had,
// "<failure>" for a missing, short or unreadable file (the arena is then
// released).
int gauge_raw_open(core::Arena* arena, const char* path, uint32_t pictures, uint32_t width, uint32_t height,
                   uint64_t extra, int arena_line, const char* failure, const uint8_t** frames);

}  // namespace media::gauge
