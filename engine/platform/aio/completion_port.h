// Overlapped file reads completed through a completion port. A read is
// started with a context word and comes back, exactly once, as a completion
// carrying that word, the bytes it delivered and its error. Nobody waits on
// the port unless they ask to: taking a completion with a wait of 0 never
// blocks, so an owner thread can poll it inside its own loop.
//
// Two backends stand behind the one record: io_uring, and where the kernel
// refuses it, one reader thread that runs pread and reports through an
// eventfd completion queue. Callers cannot tell them apart except through
// completion_port_backend.
//
// Threads: every operation on one port comes from one thread at a time (its
// owner); the reader thread of the fallback is the port's own business.
// Memory: everything is taken at open; starting and taking reads allocates
// nothing.
#pragma once
#include <cstdint>

#include "engine/platform/memory/memory.h"

namespace media::platform {

// Win32 numbers the port reports besides those of status.h.
inline constexpr uint32_t kErrorNotFound = 1168;  // a cancel found nothing to cancel

enum class CompletionBackend : uint8_t { None = 0, Uring = 1, ReaderThread = 2 };

struct CompletionPortState;  // the backend's record, in `pages`

struct CompletionPort {
  CompletionPortState* state;  // null when closed
  PageBlock pages;             // every byte the port uses, taken at open
  int32_t fd;                  // the file the reads go to; borrowed, not closed here
  uint32_t capacity;           // reads that may be in flight at once
  uint32_t in_flight;          // started and not yet taken (owner thread only)
  uint8_t backend;             // CompletionBackend
};

struct Completion {
  uint64_t context;  // the word given to completion_port_read
  uint32_t bytes;    // delivered; short only at the end of the file or on error
  uint32_t error;    // 0, kErrorOperationAborted for a cancelled read, or the read's Win32 code
};
static_assert(sizeof(Completion) == 16);

void completion_port_construct(CompletionPort* port);

// Opens a port for the reads of `fd` (which stays the caller's), holding up to
// `capacity` reads at once (1 to 65,536). io_uring is used unless the kernel
// or the test hook refuses it; then the reader thread starts. false with
// *os_error: kErrorInvalidParameter (already open, capacity out of bounds),
// kErrorNotEnoughMemory, or the code of a refused thread or eventfd.
bool completion_port_open(CompletionPort* port, int32_t fd, uint32_t capacity, uint32_t* os_error);

// Starts reading `length` bytes at `offset` into `buffer`, which must stay
// valid and untouched until the completion is taken. A read continues past
// short transfers until `length` bytes or the end of the file. true: exactly
// one completion will come for it. false with *os_error: not open
// (kErrorInvalidHandle), `capacity` reads already in flight
// (kErrorNotEnoughMemory), or the submission was refused (its code).
bool completion_port_read(CompletionPort* port, uint64_t offset, void* buffer, uint32_t length, uint64_t context,
                          uint32_t* os_error);

// Takes one completion, waiting at most `wait_ms` (0: never blocks).
// kErrorSuccess with *out filled; kWaitTimeout when none came in time;
// kErrorInvalidHandle when the port is not open; another code when the
// backend failed (the read stays in flight).
uint32_t completion_port_take(CompletionPort* port, uint32_t wait_ms, Completion* out);

// Asks every read in flight to end early. Reads that had not started complete
// with kErrorOperationAborted; a read the disk is already serving may still
// complete normally. Every read still gets its one completion. Returns 0, or
// kErrorNotFound when no read was in flight.
uint32_t completion_port_cancel_all(CompletionPort* port);

// Closes the port. Reads still in flight are cancelled and their completions
// taken (waiting at most `timeout_ms` in all) so that no backend writes into
// a buffer after this returns; true when none was left in flight. The record
// is constructed again either way; on false the pages are kept alive (leaked)
// rather than freed under a read.
bool completion_port_close(CompletionPort* port, uint32_t timeout_ms);

// Whether a port can be created here and answers a wait with a time-out, as
// an idle port must. false with *os_error: the code that refused it, or 0
// when a completion came out of an idle port.
bool completion_port_available(uint32_t* os_error);

// Test hooks (process-wide, for the recovery paths):
// refuse io_uring in later opens, so the reader-thread backend runs;
void completion_port_refuse_uring(bool refuse);
// the next `count` reads started on any port complete with `error` and 0 bytes.
void completion_port_inject_read_errors(uint32_t count, uint32_t error);

}  // namespace media::platform
