/*
 * Serves short ranges through the wrapped file source and longer ones from a single block, using
 * the ticket index to tell them apart in poll and release. A long range is already read when
 * request returns, yet it answers pending like a queued one, so callers follow the same request,
 * poll, release order for both. The generation number makes tickets of earlier long ranges stale.
 */
#include "programs/gauge/whole_samples.h"

namespace media::gauge {

using platform::BlockStatus;
using platform::BlockTicket;
using platform::BlockView;

WholeSamples::WholeSamples() { whole_samples_init(this, nullptr, nullptr); }

void whole_samples_init(WholeSamples* whole, platform::FileBlockSource* inner, uint8_t* block) {
  whole->inner = inner;
  whole->block = block;
  whole->block_view = platform::block_view_none();
  whole->block_generation = 0;
  whole->block_in_use = 0;
}

uint64_t WholeSamples::size() { return inner != nullptr ? inner->size() : 0; }

uint32_t WholeSamples::max_request() { return kWholeSamplesMaxRequest; }

BlockStatus WholeSamples::request(uint64_t offset, uint32_t length, BlockTicket* ticket) {
  *ticket = platform::block_ticket_none();
  if (inner == nullptr) return platform::kBlockNotOpen;
  if (length <= inner->max_request()) return platform::file_block_source_request(inner, offset, length, ticket);
  if (length > kWholeSamplesMaxRequest || block == nullptr) return platform::kBlockTooLong;
  const uint64_t file_size = inner->size();
  if (file_size == 0) return platform::kBlockNotOpen;
  // Compared by subtraction so that offset + length cannot wrap. In a 10 MiB file, 2 MiB at offset
  // 9 MiB fails because only 1 MiB remains.
  if (offset > file_size || length > file_size - offset) return platform::kBlockOutOfRange;
  // Must precede the read, which would overwrite the bytes a held view still points to.
  if (block_in_use != 0) return platform::kBlockBusy;
  // A failed read leaves the block free, so a later request can use it.
  if (!platform::file_block_source_read_at(inner, offset, block, length)) return platform::kBlockIoError;
  block_generation += 1;
  block_in_use = 1;
  block_view = BlockView{block, offset, length, kWholeSamplesSlot, block_generation, 0};
  *ticket = BlockTicket{kWholeSamplesSlot, block_generation};
  return platform::kBlockPending;
}

BlockStatus WholeSamples::poll(BlockTicket ticket, BlockView* view) {
  if (ticket.index != kWholeSamplesSlot) {
    if (inner != nullptr) return platform::file_block_source_poll(inner, ticket, view);
    *view = platform::block_view_none();
    return platform::kBlockStale;
  }
  *view = platform::block_view_none();
  // A released ticket, or one from before the latest long request, gets the empty view set above.
  if (block_in_use == 0 || ticket.generation != block_generation) return platform::kBlockStale;
  *view = block_view;
  return platform::kBlockReady;
}

bool WholeSamples::release(BlockTicket ticket) {
  if (ticket.index != kWholeSamplesSlot) {
    return inner != nullptr && platform::file_block_source_release(inner, ticket);
  }
  if (block_in_use == 0 || ticket.generation != block_generation) return false;
  // The generation stays as it is; the cleared flag alone makes a second release of this ticket
  // fail.
  block_in_use = 0;
  block_view = platform::block_view_none();
  return true;
}

}  // namespace media::gauge
