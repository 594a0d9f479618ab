// Harness support of the player program: allocation counting (the program
// replaces the global allocation functions so that a run can prove it
// allocates nothing on the heap once it has started) and the name texts of a
// few engine numbers that the report prints.
//
// Linking this file replaces every form of operator new (plain, array,
// nothrow, aligned) with counting ones over malloc and aligned_alloc, and
// every form of operator delete (sized, aligned, array, nothrow) with free,
// so that each block goes back to the allocator that made it.
#pragma once
#include <cstdint>

namespace media::program {

// Clears the count and starts counting (the previous count is dropped).
// Allocations on every thread count from here on.
uint64_t alloc_count_begin();
// Stops counting and returns the allocations since the begin.
uint64_t alloc_count_end();

// "none", "Nero chpl", "QuickTime chapter track", "synthesized"; else "?".
const char* chapter_source_name(uint8_t value);
// "structure", "dialogue", "live"; else "?".
const char* scene_kind_name(uint8_t value);
// "Command", "Listening", "WindowCommand", "Ignored"; else "?".
const char* voice_event_kind_name(uint8_t value);

}  // namespace media::program
