/*
 * Serves byte ranges of one file from a fixed set of cached blocks filled by overlapped reads. A
 * request finds a block that covers the range or starts a read into a reusable one, then ties a
 * ticket to it; poll turns that ticket into a view, and release gives up the hold. Completions
 * change block states only when the owner takes them, through poll, the pump, iocp_take_completion
 * or the destroy loop, and all of these go through take_one and settle. A block's holder count and
 * its in-flight state together decide whether its buffer may be overwritten.
 */
#include "engine/input/completion_port_block_source.h"

#include "engine/platform/aio/overlapped_file.h"
#include "engine/platform/files/files.h"
#include "engine/platform/status.h"

namespace media::platform::windows {

namespace {

bool is_pow2(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Resets what belongs to one open. last_error, closed and the three statistics counters are left
// alone, so a failed open can still report its code afterwards. Alignment becomes 1 rather than 0
// because requests divide by it.
void iocp_forget_open_state(Win32IocpBlockSource* source) {
  source->file = -1;
  completion_port_construct(&source->port);
  source->blocks = nullptr;
  source->ticket_entries = nullptr;
  source->file_size = 0;
  source->use_clock = 0;
  source->block_slot_count = 0;
  source->ticket_count = 0;
  source->block_bytes = 0;
  source->alignment = 1;
  source->reads_in_flight = 0;
  source->tickets_held = 0;
  source->ticket_cursor = 0;
  source->tickets_issued = 0;
}

// Closes what an open had reached; no read is in flight at that point.
uint8_t iocp_open_fails(Win32IocpBlockSource* source, uint8_t result) {
  // The port may not have been reached yet, so it is closed only if it has state. Block memory
  // already taken is not handed back here; it stays with the arena.
  if (source->port.state != nullptr) completion_port_close(&source->port, kIocpDrainMs);
  overlapped_file_close(source->file);
  iocp_forget_open_state(source);
  return result;
}

// The index is checked against the table before it is used. The generation then tells an old
// ticket from a newer one that reuses the same entry.
bool iocp_ticket_current(const Win32IocpBlockSource* source, BlockTicket ticket) {
  if (source->ticket_entries == nullptr || ticket.index >= source->ticket_count) return false;
  const IocpTicketEntry& entry = source->ticket_entries[ticket.index];
  return entry.in_use != 0 && entry.generation == ticket.generation;
}

// Applies one completion taken from the port.
void settle(Win32IocpBlockSource* source, const Completion& completion) {
  // The context is the slot index that the request gave to completion_port_read.
  if (completion.context >= source->block_slot_count) return;
  IocpBlockSlot* block = &source->blocks[completion.context];
  --source->reads_in_flight;
  block->error = completion.error;
  // An unbuffered read is rounded up to whole sectors, so the count is capped at the bytes left in
  // the file. With a 10000-byte file and a block at 8192, at most 1808 bytes become valid.
  uint64_t left = source->file_size - block->file_offset;
  block->bytes_valid = left < completion.bytes ? static_cast<uint32_t>(left) : completion.bytes;
  if (completion.error == 0) {
    block->state = kIocpBlockReady;
  } else {
    // A failed block with holders keeps its error until they have polled and released it. Without
    // holders nobody needs the error, so the slot is free at once.
    block->state = block->holders > 0 ? kIocpBlockFailed : kIocpBlockFree;
    source->last_error = completion.error;
  }
}

bool take_one(Win32IocpBlockSource* source, uint32_t wait_ms) {
  if (source->port.state == nullptr) return false;
  Completion completion{};
  uint32_t result = completion_port_take(&source->port, wait_ms, &completion);
  if (result == kErrorSuccess) {
    settle(source, completion);
    return true;
  }
  // A timeout only means that no completion was waiting, so it is not recorded as an error.
  if (result != kWaitTimeout) source->last_error = result;
  return false;
}

}  // namespace

IocpBlockSourceConfig iocp_block_source_player_config() {
  IocpBlockSourceConfig config{};
  config.block_bytes = 0x800000;
  config.block_slots = 16;
  config.unbuffered = 0;
  config.tickets = 1024;
  return config;
}

Win32IocpBlockSource::Win32IocpBlockSource() { iocp_block_source_init(this); }
Win32IocpBlockSource::~Win32IocpBlockSource() { iocp_block_source_destroy(this); }
uint64_t Win32IocpBlockSource::size() { return file_size; }
uint32_t Win32IocpBlockSource::max_request() {
  // The longest length that fits one block from any offset. With 8388608-byte blocks and alignment
  // 4096 it is 8384513: an offset 4095 bytes past a boundary then ends exactly at the block's end.
  // A closed source has block_bytes 0 and answers 0.
  return block_bytes < alignment ? 0 : block_bytes - alignment + 1;
}
BlockStatus Win32IocpBlockSource::request(uint64_t offset, uint32_t length, BlockTicket* ticket) {
  return iocp_block_source_request(this, offset, length, ticket);
}
BlockStatus Win32IocpBlockSource::poll(BlockTicket ticket, BlockView* view) {
  return iocp_block_source_poll(this, ticket, view);
}
bool Win32IocpBlockSource::release(BlockTicket ticket) { return iocp_block_source_release(this, ticket); }

void iocp_block_source_init(Win32IocpBlockSource* source) {
  iocp_forget_open_state(source);
  source->last_error = 0;
  source->closed = 0;
  source->requests_accepted = 0;
  source->reads_started = 0;
  source->bytes_asked_of_file = 0;
}

uint8_t iocp_block_source_open(Win32IocpBlockSource* source, const char* path, core::Arena* arena,
                               const IocpBlockSourceConfig* config) {
  // Everything that can be judged without the file is checked first, so a bad argument changes
  // nothing, not even last_error. A file of 0 or more means the source is already open.
  if (source->file >= 0 || path == nullptr || path[0] == '\0' || arena == nullptr || config == nullptr ||
      config->block_slots == 0 || config->block_slots > kIocpMaxBlockSlots || config->block_bytes == 0 ||
      config->tickets == 0 || config->tickets > kIocpMaxTickets || arena->frozen != 0) {
    return kIocpBadArgument;
  }
  source->last_error = 0;
  int32_t fd = -1;
  uint32_t error = 0;
  if (!overlapped_file_open(path, config->unbuffered != 0, &fd, &error)) {
    source->last_error = error;
    return kIocpSystemFailure;
  }
  source->file = fd;
  source->alignment = 1;
  uint64_t file_size = 0;
  if (!files_size(fd, &file_size, &error)) {
    source->last_error = error;
    return iocp_open_fails(source, kIocpSystemFailure);
  }
  if (config->unbuffered != 0) {
    uint32_t logical = 0;
    uint32_t alignment = 0;
    if (!overlapped_file_sector_sizes(fd, &logical, &alignment, &error)) {
      source->last_error = error;
      return iocp_open_fails(source, kIocpSystemFailure);
    }
    // Block bytes must be a multiple of the alignment, so that a read length rounded up to it
    // never exceeds the block buffer.
    if (!is_pow2(logical) || !is_pow2(alignment) || config->block_bytes % alignment != 0) {
      return iocp_open_fails(source, kIocpBadArgument);
    }
    source->alignment = alignment;
  }
  // The slot count is also the most reads that can be outstanding, as a block in flight is never
  // chosen for another read.
  if (!completion_port_open(&source->port, fd, config->block_slots, &error)) {
    source->last_error = error;
    return iocp_open_fails(source, kIocpSystemFailure);
  }
  IocpBlockSlot* blocks = core::arena_alloc_array<IocpBlockSlot>(arena, config->block_slots);
  IocpTicketEntry* entries = core::arena_alloc_array<IocpTicketEntry>(arena, config->tickets);
  if (blocks == nullptr || entries == nullptr) return iocp_open_fails(source, kIocpNoMemory);
  // Generations handed out start at 1 and in_use is 0 here, so no ticket matches a fresh entry.
  for (uint32_t i = 0; i < config->tickets; ++i) entries[i] = IocpTicketEntry{0, 0, 0};
  for (uint32_t i = 0; i < config->block_slots; ++i) {
    blocks[i] = IocpBlockSlot{nullptr, 0, 0, 0, 0, 0, 0, kIocpBlockFree};
    blocks[i].buffer = static_cast<uint8_t*>(core::arena_alloc(arena, config->block_bytes, source->alignment));
    if (blocks[i].buffer == nullptr) return iocp_open_fails(source, kIocpNoMemory);
  }
  // The source receives its tables and sizes only after every allocation has succeeded, so a
  // failed open never leaves it with half-filled tables.
  source->blocks = blocks;
  source->ticket_entries = entries;
  source->file_size = file_size;
  source->block_slot_count = config->block_slots;
  source->ticket_count = config->tickets;
  source->block_bytes = config->block_bytes;
  source->use_clock = 0;
  source->tickets_held = 0;
  source->ticket_cursor = 0;
  source->tickets_issued = 0;
  source->reads_in_flight = 0;
  source->requests_accepted = 0;
  source->reads_started = 0;
  source->bytes_asked_of_file = 0;
  source->closed = 0;
  return kIocpOpened;
}

BlockStatus iocp_block_source_request(Win32IocpBlockSource* source, uint64_t offset, uint32_t length,
                                      BlockTicket* ticket) {
  *ticket = block_ticket_none();
  // A source being destroyed answers as closing, also once its file is gone.
  if (source->closed != 0) return kBlockClosed;
  if (source->file < 0) return kBlockNotOpen;
  if (length == 0) return kBlockEmpty;
  // The length is compared with what remains after the offset; adding offset and length first
  // could overflow for a huge offset.
  if (offset >= source->file_size || length > source->file_size - offset) return kBlockOutOfRange;
  // Reads start on the alignment: with 4096, offset 10000 starts at 8192, and the 1808 bytes
  // before it count against the block size in the next check.
  uint64_t aligned_start = offset - offset % source->alignment;
  if (uint64_t{length} + (offset - aligned_start) > source->block_bytes) return kBlockTooLong;
  if (source->tickets_held >= source->ticket_count) return kBlockBusy;
  // Issuing stops before the 32-bit counter would wrap, since a repeated generation could make a
  // stale ticket look current.
  if (source->tickets_issued == 0xFFFFFFFFu) return kBlockTooLong;
  if (source->block_slot_count == 0) return kBlockBusy;

  uint32_t serving = UINT32_MAX;
  uint32_t candidate = UINT32_MAX;
  // One pass looks for a block that covers the whole range and also remembers the least recently
  // used one that may be overwritten. Never-used slots have stamp 0 and so go first; on equal
  // stamps the lower index stays.
  for (uint32_t i = 0; i < source->block_slot_count; ++i) {
    const IocpBlockSlot& block = source->blocks[i];
    uint32_t count = 0;
    if (block.state == kIocpBlockReady) count = block.bytes_valid;
    // A block still being read counts with the bytes asked for, so a second request for the same
    // range joins that read instead of starting another.
    if (block.state == kIocpBlockInFlight) count = block.bytes_asked;
    if (count > 0 && block.file_offset <= offset && offset - block.file_offset <= count &&
        offset + length <= block.file_offset + count) {
      serving = i;
      break;
    }
    if (block.holders == 0 && block.state != kIocpBlockInFlight &&
        (candidate == UINT32_MAX || block.use_stamp < source->blocks[candidate].use_stamp)) {
      candidate = i;
    }
  }
  if (serving == UINT32_MAX) {
    // Every block is held or being read, so the caller has to release tickets or take completions
    // before asking again.
    if (candidate == UINT32_MAX) return kBlockBusy;
    IocpBlockSlot* block = &source->blocks[candidate];
    uint64_t left = source->file_size - aligned_start;
    // The slot's old contents are given up here, before the read starts, so no later search can
    // match the old range against a buffer being overwritten.
    block->file_offset = aligned_start;
    block->bytes_valid = 0;
    block->error = 0;
    block->state = kIocpBlockInFlight;
    block->bytes_asked = left < source->block_bytes ? static_cast<uint32_t>(left) : source->block_bytes;
    uint32_t rounded = block->bytes_asked;
    // Unbuffered reads need whole sectors even at the end of the file: 1808 remaining bytes are
    // read as 4096. With alignment 1 nothing is added.
    if (rounded % source->alignment != 0) rounded += source->alignment - rounded % source->alignment;
    ++source->reads_in_flight;
    uint32_t error = 0;
    if (!completion_port_read(&source->port, aligned_start, block->buffer, rounded, candidate, &error)) {
      // No completion will arrive for a read that did not start, so the count is taken back and
      // the slot becomes free. No ticket has been issued at this point.
      --source->reads_in_flight;
      block->state = kIocpBlockFree;
      source->last_error = error;
      return kBlockIoError;
    }
    ++source->reads_started;
    source->bytes_asked_of_file += rounded;
    serving = candidate;
  }

  // The search starts at the cursor and wraps round. It must end at a free entry, because
  // tickets_held was found below ticket_count above.
  uint32_t index = source->ticket_cursor % source->ticket_count;
  while (source->ticket_entries[index].in_use != 0) index = (index + 1) % source->ticket_count;
  ++source->tickets_issued;
  source->ticket_entries[index] = IocpTicketEntry{source->tickets_issued, serving, 1};
  source->ticket_cursor = (index + 1) % source->ticket_count;
  ++source->tickets_held;
  IocpBlockSlot* block = &source->blocks[serving];
  ++block->holders;
  ++source->use_clock;
  // The stamp records the latest request, not the latest read, so a cache hit also protects the
  // block from early reuse.
  block->use_stamp = source->use_clock;
  ++source->requests_accepted;
  *ticket = BlockTicket{index, source->tickets_issued};
  // Even a range that is already cached answers pending; the caller gets the bytes from its first
  // poll.
  return kBlockPending;
}

BlockStatus iocp_block_source_poll(Win32IocpBlockSource* source, BlockTicket ticket, BlockView* view) {
  *view = block_view_none();
  if (!iocp_ticket_current(source, ticket)) return kBlockStale;
  IocpBlockSlot* block = &source->blocks[source->ticket_entries[ticket.index].block_index];
  // The one completion taken may belong to another block. It is settled all the same, and this
  // ticket then stays pending until a later poll or pump.
  if (block->state == kIocpBlockInFlight) take_one(source, 0);
  if (block->state == kIocpBlockInFlight) return kBlockPending;
  if (block->state == kIocpBlockFailed) {
    source->last_error = block->error;
    // A read ended by cancellation is reported as closing, not as a disk error.
    return block->error == kErrorOperationAborted ? kBlockClosed : kBlockIoError;
  }
  view->data = block->buffer;
  view->offset = block->file_offset;
  view->bytes = block->bytes_valid;
  view->ticket_index = ticket.index;
  view->ticket_generation = ticket.generation;
  return kBlockReady;
}

bool iocp_block_source_release(Win32IocpBlockSource* source, BlockTicket ticket) {
  if (!iocp_ticket_current(source, ticket)) return false;
  IocpTicketEntry* entry = &source->ticket_entries[ticket.index];
  IocpBlockSlot* block = &source->blocks[entry->block_index];
  entry->in_use = 0;
  --source->tickets_held;
  --block->holders;
  // The last holder has gone, so the failed slot can be reused. A ready block stays cached without
  // holders, and one in flight stays reserved until its completion is settled.
  if (block->holders == 0 && block->state == kIocpBlockFailed) block->state = kIocpBlockFree;
  return true;
}

// Bounding the count keeps one pass short when many reads finish together. It also stops once no
// read is in flight, without asking the port.
uint32_t iocp_block_source_pump(Win32IocpBlockSource* source, uint32_t at_most) {
  uint32_t taken = 0;
  while (taken < at_most && source->reads_in_flight > 0 && take_one(source, 0)) ++taken;
  return taken;
}

bool iocp_take_completion(Win32IocpBlockSource* source, uint32_t wait_ms) { return take_one(source, wait_ms); }

uint8_t iocp_block_source_close(Win32IocpBlockSource* source) {
  // Buffers must not be abandoned while a read may write into them or a view may point into them,
  // so the caller has to drain and release first.
  if (source->reads_in_flight > 0 || source->tickets_held > 0) return 2;
  if (source->port.state != nullptr) completion_port_close(&source->port, kIocpDrainMs);
  overlapped_file_close(source->file);
  iocp_forget_open_state(source);
  return 0;
}

bool iocp_available(Win32IocpBlockSource* source) {
  uint32_t error = 0;
  bool available = completion_port_available(&error);
  if (!available) source->last_error = error;
  return available;
}

void iocp_block_source_destroy(Win32IocpBlockSource* source) {
  // Set before the file check, so later requests answer closed even if no file was open.
  source->closed = 1;
  if (source->file < 0) return;
  if (source->reads_in_flight > 0) {
    uint32_t error = completion_port_cancel_all(&source->port);
    // Not found means there was nothing left to cancel. Such reads have finished, but their
    // completions still have to be taken below.
    if (error != 0 && error != kErrorNotFound) source->last_error = error;
    // Every read still writes into its block buffer until its completion is
    // taken, so the handles close only after the last one.
    int64_t waited_ms = 0;
    while (source->reads_in_flight > 0 && waited_ms < kIocpDrainMs) {
      // Only waits that bring no completion use up the limit: at 100 ms each, 600 of them reach
      // 60000. Progress costs nothing, so many slow completions can still all be taken.
      if (!take_one(source, 100)) waited_ms += 100;
    }
  }
  if (source->port.state != nullptr) completion_port_close(&source->port, kIocpDrainMs);
  overlapped_file_close(source->file);
  uint8_t closed = source->closed;
  uint32_t last_error = source->last_error;
  iocp_forget_open_state(source);
  source->closed = closed;
  source->last_error = last_error;
}

}  // namespace media::platform::windows
