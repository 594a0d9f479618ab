// FileBlockSource: the synchronous block source over a local file, used by
// the host session, the probe and the test tools. Each request reads its
// range straight from the file into one of 8 slot buffers taken from the
// arena at open; a ticket names a slot and its generation, so a released or
// reused slot's old tickets are recognised as stale. poll() never answers
// kBlockPending: a request that returned kBlockPending can be polled at once.
//
// One thread at a time; no lock, no thread. Nothing is allocated after open.
#pragma once
#include <cstdint>

#include "engine/base/arena.h"
#include "engine/input/block_source.h"

namespace media::platform {

inline constexpr uint32_t kFileSourceSlots = 8;
inline constexpr uint32_t kFileSourceDefaultRequest = 0x100000;  // 1 MiB
inline constexpr uint32_t kFileSourceLargeRequest = 0x400000;    // 4 MiB

struct FileSourceSlot {
  uint8_t* buffer;  // arena memory of the largest-request size, 64-byte aligned
  BlockView view;   // the view of the slot's current request
  uint32_t generation;
  uint8_t in_use;
};

class FileBlockSource final : public IBlockSource {
 public:
  FileBlockSource();
  ~FileBlockSource() override;
  uint64_t size() override;
  uint32_t max_request() override;
  BlockStatus request(uint64_t offset, uint32_t length, BlockTicket* ticket) override;
  BlockStatus poll(BlockTicket ticket, BlockView* view) override;
  bool release(BlockTicket ticket) override;

  int32_t file;              // the platform's file, kNoFile when closed
  uint64_t file_size;        // 0 when closed
  uint64_t bytes_read;       // statistic: bytes complete reads delivered
  uint32_t largest_request;  // 1 MiB, or 4 MiB when the open asked for exactly that
  FileSourceSlot slots[kFileSourceSlots];
};

// The constructor's state: 1 MiB largest request, no file, every slot free
// with no buffer and generation 0.
void file_block_source_init(FileBlockSource* source);

// Opens `path` (UTF-8) for reading. `largest_request` of exactly 4 MiB
// selects 4 MiB, anything else 1 MiB. Closes a file already open first.
// false for a null, empty or invalid UTF-8 path, a file that cannot be
// opened, an empty file, or an arena that cannot give the 8 slot buffers;
// the source is then closed. Every open takes 8 new buffers from the arena.
bool file_block_source_open(FileBlockSource* source, core::Arena* arena, const char* path,
                            uint32_t largest_request);

// Closes the file, sets the size to 0 and frees every slot (tickets issued
// before become stale). Slot buffers stay with the arena.
void file_block_source_close(FileBlockSource* source);

// request: kBlockNotOpen, kBlockOutOfRange (length 0 or outside the file),
// kBlockTooLong, kBlockBusy (8 tickets held), kBlockIoError (short read; the
// slot stays free) or kBlockPending with a ticket.
BlockStatus file_block_source_request(FileBlockSource* source, uint64_t offset, uint32_t length,
                                      BlockTicket* ticket);
// poll: kBlockReady with the view, or kBlockStale.
BlockStatus file_block_source_poll(FileBlockSource* source, BlockTicket ticket, BlockView* view);
// release: true when the ticket was current; false and no change otherwise.
bool file_block_source_release(FileBlockSource* source, BlockTicket ticket);

// A synchronous read into the caller's buffer, bypassing slots and tickets.
// true when all `length` bytes were read (length 0 inside the file is true).
bool file_block_source_read_at(FileBlockSource* source, uint64_t offset, void* buffer, uint32_t length);

}  // namespace media::platform
