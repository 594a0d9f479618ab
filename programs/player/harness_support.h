// Harness support of the player program: allocation counting (the program
// replaces the global allocation functions so that a run can prove it
// allocates nothing on the heap once it has started) and the name texts of a
// few engine numbers that the report prints.
//
// Linking this file replaces every form of operator new (plain, array,
// nothrow, aligned) with counting ones over malloc and aligned_alloc, and
// every form of operator delete (sized, aligned, array, nothrow) with free,
// so that each block goes back to the allocator that made it.
//
// Linking it also keeps the system and the display awake for the life of
// the process: the request is made before main runs and cleared at exit.
#pragma once
#include <atomic>
#include <cstdint>

namespace media::platform {
struct Thread;
}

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

// Process start and exit, as the static constructor and the exit step run
// them: the keep-awake request (continuous, system and display required),
// and at exit the continuous request cleared, then one activity signal
// (system and display required, not continuous) so that the idle timers
// start again from the exit.
void harness_process_start();
void harness_process_exit();

// The started-flag handshake with one of the program's own threads (the
// watchdog, the fault injector): returns once `flag` is up, polling with 1 ms
// sleeps. The load is acquire, pairing with the thread's release when it
// raises the flag, so what the thread wrote before is visible after. The
// thread raises it as the first thing it does: the wait ends as soon as the
// OS has run it.
void harness_wait_started(const std::atomic<uint8_t>* flag);

// Joins a harness thread whose stop flag was raised, waiting `timeout_ms` at
// most. A thread that did not end still uses its record (on the caller's
// stack, or the session it watches): returning over it is not safe, so the
// process ends here (abort) after a line naming the thread.
void harness_join_or_end(platform::Thread* thread, uint32_t timeout_ms);

}  // namespace media::program
