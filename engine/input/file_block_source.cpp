/*
 * Serves byte ranges of a local file through a request, poll and release cycle, although the read
 * itself is finished inside the request. The class methods forward to free functions that work on
 * the same public fields. Open must succeed first, since it supplies the file and the slot
 * buffers. A request then fills a free slot and hands out a ticket, poll turns that ticket into a
 * view of the slot's buffer, and release frees the slot for another range.
 */
#include "engine/input/file_block_source.h"

#include "engine/base/utf8_text.h"
#include "engine/platform/files/files.h"

namespace media::platform {

namespace {

void reset_slot(FileSourceSlot* slot) {
  slot->buffer = nullptr;
  slot->view = block_view_none();
  slot->generation = 0;
  slot->in_use = 0;
}

// Keeps buffer and generation, unlike reset_slot; a cleared in_use is enough for current_slot to
// refuse the slot's tickets.
void free_slots(FileBlockSource* source) {
  for (FileSourceSlot& slot : source->slots) {
    slot.in_use = 0;
    slot.view = block_view_none();
  }
}

// The index is checked before it is used on the array. If slot 0 served generation 1, was released
// and now serves generation 2, ticket {0, 1} gives null.
FileSourceSlot* current_slot(FileBlockSource* source, BlockTicket ticket) {
  if (ticket.index >= kFileSourceSlots) return nullptr;
  FileSourceSlot* slot = &source->slots[ticket.index];
  if (slot->in_use == 0 || slot->generation != ticket.generation) return nullptr;
  return slot;
}

// One positioned read: pread is the seek and the read in one call.
bool read_fully(int32_t file, uint64_t offset, void* buffer, uint32_t length) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint64_t done = 0;
  while (done < length) {
    uint64_t got = 0;
    uint32_t os_error = 0;
    // A read may deliver less than asked, so the loop continues from what has arrived. Zero bytes
    // means the end was reached early; without that test the loop would never finish.
    if (!files_read_at(file, offset + done, out + done, length - done, &got, &os_error) || got == 0) {
      return false;
    }
    done += got;
  }
  return true;
}

}  // namespace

FileBlockSource::FileBlockSource() { file_block_source_init(this); }
FileBlockSource::~FileBlockSource() { file_block_source_close(this); }
uint64_t FileBlockSource::size() { return file_size; }
uint32_t FileBlockSource::max_request() { return largest_request; }
BlockStatus FileBlockSource::request(uint64_t offset, uint32_t length, BlockTicket* ticket) {
  return file_block_source_request(this, offset, length, ticket);
}
BlockStatus FileBlockSource::poll(BlockTicket ticket, BlockView* view) {
  return file_block_source_poll(this, ticket, view);
}
bool FileBlockSource::release(BlockTicket ticket) { return file_block_source_release(this, ticket); }

// Overwrites the file handle without closing it, so an open source must go through close first.
void file_block_source_init(FileBlockSource* source) {
  source->file = kNoFile;
  source->file_size = 0;
  source->bytes_read = 0;
  source->largest_request = kFileSourceDefaultRequest;
  for (FileSourceSlot& slot : source->slots) reset_slot(&slot);
}

void file_block_source_close(FileBlockSource* source) {
  if (source->file != kNoFile) {
    uint32_t os_error = 0;
    files_close(source->file, &os_error);
    source->file = kNoFile;
  }
  source->file_size = 0;
  free_slots(source);
}

bool file_block_source_open(FileBlockSource* source, core::Arena* arena, const char* path,
                            uint32_t largest_request) {
  // Close leaves this field alone, so the new limit stays in force even when the open fails.
  source->largest_request =
      largest_request == kFileSourceLargeRequest ? kFileSourceLargeRequest : kFileSourceDefaultRequest;
  file_block_source_close(source);
  if (path == nullptr || path[0] == '\0' || arena == nullptr) return false;
  // Paths travel as UTF-16 of at most 2048 units on the reference platform;
  // the same limit and the same refusal of invalid UTF-8 hold here.
  uint16_t wide[2048];
  if (!core::utf8_to_utf16(path, wide, 2048)) return false;
  int32_t file = kNoFile;
  uint32_t os_error = 0;
  if (!files_open_read(path, &file, &os_error)) return false;
  uint64_t size = 0;
  if (!files_size(file, &size, &os_error) || size == 0 || size > INT64_MAX) {
    files_close(file, &os_error);
    return false;
  }
  // Stored before the buffers are allocated, so that the close on a failed allocation finds the
  // file and closes it.
  source->file = file;
  source->file_size = size;
  for (FileSourceSlot& slot : source->slots) {
    reset_slot(&slot);
    slot.buffer = static_cast<uint8_t*>(core::arena_alloc(arena, source->largest_request, 64));
    if (slot.buffer == nullptr) {
      file_block_source_close(source);
      return false;
    }
  }
  return true;
}

BlockStatus file_block_source_request(FileBlockSource* source, uint64_t offset, uint32_t length,
                                      BlockTicket* ticket) {
  *ticket = block_ticket_none();
  if (source->file == kNoFile) return kBlockNotOpen;
  // Subtracting avoids overflow in offset + length. With a 100-byte file and offset 90, length 10
  // passes and 11 is refused.
  if (length == 0 || offset > source->file_size || length > source->file_size - offset) return kBlockOutOfRange;
  if (length > source->largest_request) return kBlockTooLong;
  uint32_t index = kFileSourceSlots;
  for (uint32_t i = 0; i < kFileSourceSlots; ++i) {
    if (source->slots[i].in_use == 0) {
      index = i;
      break;
    }
  }
  if (index == kFileSourceSlots) return kBlockBusy;
  FileSourceSlot* slot = &source->slots[index];
  // The slot is claimed only after a full read, so a failure leaves its generation and the byte
  // count unchanged.
  if (!read_fully(source->file, offset, slot->buffer, length)) return kBlockIoError;
  source->bytes_read += length;
  slot->generation += 1;
  slot->in_use = 1;
  slot->view = BlockView{slot->buffer, offset, length, index, slot->generation, 0};
  *ticket = BlockTicket{index, slot->generation};
  return kBlockPending;
}

BlockStatus file_block_source_poll(FileBlockSource* source, BlockTicket ticket, BlockView* view) {
  *view = block_view_none();
  FileSourceSlot* slot = current_slot(source, ticket);
  if (slot == nullptr) return kBlockStale;
  *view = slot->view;
  return kBlockReady;
}

bool file_block_source_release(FileBlockSource* source, BlockTicket ticket) {
  FileSourceSlot* slot = current_slot(source, ticket);
  if (slot == nullptr) return false;
  // The buffer is not cleared, but a later request may overwrite it, so data pointers from earlier
  // views must no longer be used.
  slot->in_use = 0;
  slot->view = block_view_none();
  return true;
}

bool file_block_source_read_at(FileBlockSource* source, uint64_t offset, void* buffer, uint32_t length) {
  // The range is checked before the zero length, so an empty read exactly at the end succeeds and
  // one beyond it fails.
  if (source->file == kNoFile || offset > source->file_size || length > source->file_size - offset) return false;
  if (length == 0) return true;
  if (!read_fully(source->file, offset, buffer, length)) return false;
  source->bytes_read += length;
  return true;
}

}  // namespace media::platform
