// Win32IocpBlockSource: the block source the player uses for local files. It
// keeps a cache of large blocks of the file in arena memory and fills them
// with overlapped reads whose completions arrive at a completion port of its
// own. No thread waits on the port: the owner takes completions with a zero
// wait, at most a bounded number per pass (iocp_block_source_pump), and a
// poll of a block still being read takes one completion itself. A request
// inside a block already cached or being read is served from that block;
// otherwise the least recently used block that no ticket holds and that is
// not being read is read again for the new range. poll() answers with the
// whole block that holds the range, so the caller finds its bytes at
// data + (offset - view offset).
//
// Unbuffered reads go around the system's file cache; every read's offset,
// length and buffer then keep the volume's sector alignment, so a block may
// start before the requested offset.
//
// Threads: one owner thread calls every operation, including the pump; the
// block states change only on it. Memory: all of it comes from the arena at
// open; requests, polls and completions allocate nothing.
#pragma once
#include <cstdint>

#include "engine/base/arena.h"
#include "engine/input/block_source.h"
#include "engine/platform/aio/completion_port.h"

namespace media::platform::windows {

inline constexpr uint32_t kIocpMaxBlockSlots = 65536;
inline constexpr uint32_t kIocpMaxTickets = 1048576;
// How long the destructor waits for reads still in flight before it gives
// up; a local read that takes longer than this is a hung disk.
inline constexpr uint32_t kIocpDrainMs = 60000;

enum IocpOpenResult : uint8_t {
  kIocpOpened = 0,
  kIocpBadArgument = 3,
  kIocpNoMemory = 6,
  kIocpSystemFailure = 8,
};

enum IocpBlockState : uint8_t { kIocpBlockFree = 0, kIocpBlockInFlight = 1, kIocpBlockReady = 2, kIocpBlockFailed = 3 };

struct IocpBlockSourceConfig {
  uint32_t block_bytes;  // one cache block; not 0; with unbuffered reads a multiple of the sector alignment
  uint32_t block_slots;  // 1 to 65,536
  uint8_t unbuffered;    // read around the system's file cache
  uint32_t tickets;      // 1 to 1,048,576
};

// The player's configuration: 8 MiB blocks, 16 slots, 1024 tickets, buffered.
IocpBlockSourceConfig iocp_block_source_player_config();

struct IocpBlockSlot {
  uint8_t* buffer;       // block bytes of arena memory, on the alignment
  uint64_t file_offset;  // of the block's first byte; a multiple of the alignment
  uint64_t use_stamp;    // 0 when never used
  uint32_t bytes_valid;  // what the last read delivered (never past the end of the file)
  uint32_t bytes_asked;  // min(size - file offset, block bytes) of the last read
  uint32_t holders;      // tickets that point into the block
  uint32_t error;        // Win32 code of the last read, 0 none
  uint8_t state;         // IocpBlockState
};

struct IocpTicketEntry {
  uint32_t generation;
  uint32_t block_index;
  uint8_t in_use;
};

class Win32IocpBlockSource final : public IBlockSource {
 public:
  Win32IocpBlockSource();
  ~Win32IocpBlockSource() override;
  uint64_t size() override;
  uint32_t max_request() override;
  BlockStatus request(uint64_t offset, uint32_t length, BlockTicket* ticket) override;
  BlockStatus poll(BlockTicket ticket, BlockView* view) override;
  bool release(BlockTicket ticket) override;

  int32_t file;                  // -1 when closed
  CompletionPort port;           // closed when the file is
  IocpBlockSlot* blocks;         // arena
  IocpTicketEntry* ticket_entries;
  uint64_t file_size;
  uint64_t use_clock;            // increases on every request served
  uint32_t block_slot_count;
  uint32_t ticket_count;
  uint32_t block_bytes;
  uint32_t alignment;            // 1 buffered, else the sector alignment
  uint32_t reads_in_flight;
  uint32_t tickets_held;
  uint32_t ticket_cursor;        // the entry to try first
  uint32_t tickets_issued;       // its new value is each ticket's generation
  uint32_t last_error;           // Win32 code of the last failure
  uint8_t closed;                // set by the destructor: requests answer kBlockClosed
  uint64_t requests_accepted;
  uint64_t reads_started;
  uint64_t bytes_asked_of_file;
};

// The constructed state: no file, alignment 1, everything else 0.
void iocp_block_source_init(Win32IocpBlockSource* source);

// Opens `path` (UTF-8). kIocpOpened; kIocpBadArgument (already open, no
// path, a configuration value out of bounds, a frozen arena, or for
// unbuffered reads an unusable sector size or block bytes that are not a
// multiple of it); kIocpNoMemory (the arena refused); kIocpSystemFailure (a
// system call failed; its code is the last error). Every failure leaves the
// source closed.
uint8_t iocp_block_source_open(Win32IocpBlockSource* source, const char* path, core::Arena* arena,
                               const IocpBlockSourceConfig* config);

// request: kBlockNotOpen, kBlockClosed (destroying), kBlockEmpty (length 0),
// kBlockOutOfRange, kBlockTooLong (does not fit one block from its aligned
// start, or the ticket generations are used up), kBlockBusy (every ticket
// held, or every block held or being read), kBlockIoError (the read could
// not start; last error set) or kBlockPending with a ticket.
BlockStatus iocp_block_source_request(Win32IocpBlockSource* source, uint64_t offset, uint32_t length,
                                      BlockTicket* ticket);
// poll: kBlockStale, kBlockPending, kBlockClosed (the read was cancelled),
// kBlockIoError (the read failed; last error set) or kBlockReady with the
// whole block as the view.
BlockStatus iocp_block_source_poll(Win32IocpBlockSource* source, BlockTicket ticket, BlockView* view);
// release: true when the ticket was current.
bool iocp_block_source_release(Win32IocpBlockSource* source, BlockTicket ticket);

// Takes completions without waiting until none is waiting or `at_most` were
// taken; returns how many.
uint32_t iocp_block_source_pump(Win32IocpBlockSource* source, uint32_t at_most);

// Takes one completion, waiting at most `wait_ms`; true when one was taken.
bool iocp_take_completion(Win32IocpBlockSource* source, uint32_t wait_ms);

// 0 closed; 2 while reads are in flight or tickets are held (nothing changes).
uint8_t iocp_block_source_close(Win32IocpBlockSource* source);

// Whether a completion port can be made here and answers as an idle one
// must; a refusal's code becomes the last error.
bool iocp_available(Win32IocpBlockSource* source);

// Marks the source closed, cancels every read in flight and takes their
// completions (at most kIocpDrainMs), then closes the file and the port.
// Held tickets are not waited for.
void iocp_block_source_destroy(Win32IocpBlockSource* source);

}  // namespace media::platform::windows
