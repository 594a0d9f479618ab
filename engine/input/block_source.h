// The one door through which readers see a medium. A reader asks for a byte
// range and gets a ticket; it polls the ticket until the bytes are there and
// reads them in place from memory the source owns; the bytes stay unchanged
// until the ticket is released. A sample record carries its ticket, so a
// sample pins its bytes until the consumer gives it back.
//
// Contract of every source:
// 1. size() and max_request() may be called any time after a successful
//    open; before it size() is 0.
// 2. request() first sets the ticket to none (index 0xFFFFFFFF, generation
//    0). Only kBlockPending gives a valid ticket. kBlockBusy is transient:
//    ask again after releasing tickets or pumping completions. Every other
//    result is final for that request.
// 3. poll() first zeroes the view (ticket index 0xFFFFFFFF). kBlockReady
//    fills it; kBlockPending means poll again later.
// 4. Every accepted ticket is released exactly once, also after a failed
//    poll. The view's bytes stay valid until the release and must not be
//    touched after it. Releasing an unknown or stale ticket returns false
//    and changes nothing.
// 5. One thread at a time calls all operations of one source.
//
// A view shows either exactly the requested range or a whole cached block
// that contains it: the caller finds its bytes at data + (offset - view
// offset) and never assumes the view starts at its offset.
#pragma once
#include <cstddef>
#include <cstdint>

namespace media::platform {

inline constexpr uint32_t kNoTicket = 0xFFFFFFFFu;

// Passed by value as one 64-bit word: the index in the low half, the
// generation the source gave this request in the high half.
struct BlockTicket {
  uint32_t index;
  uint32_t generation;
};
static_assert(sizeof(BlockTicket) == 8);

inline BlockTicket block_ticket_none() { return BlockTicket{kNoTicket, 0}; }

struct BlockView {
  const uint8_t* data;  // first byte the view shows; read-only
  uint64_t offset;      // position of that byte in the medium
  uint32_t bytes;       // bytes available from data onwards
  uint32_t ticket_index;
  uint32_t ticket_generation;
  uint32_t reserved;    // no meaning; callers ignore it
};
static_assert(sizeof(BlockView) == 32);
static_assert(offsetof(BlockView, ticket_index) == 20);

inline BlockView block_view_none() { return BlockView{nullptr, 0, 0, kNoTicket, 0, 0}; }

enum BlockStatus : uint8_t {
  kBlockReady = 0,       // poll: the bytes are there, the view is filled
  kBlockPending = 1,     // request: accepted; poll: still on its way
  kBlockBusy = 2,        // request: no free slot; try again later
  kBlockEmpty = 3,       // request: length 0 (asynchronous sources)
  kBlockStale = 4,       // poll: unknown or stale ticket
  kBlockOutOfRange = 5,  // request: the range is not inside the medium
  kBlockTooLong = 6,     // request: longer than max_request()
  kBlockClosed = 7,      // the source is closing or cancelled the request
  kBlockIoError = 8,     // the read failed for good
  kBlockNotOpen = 9,     // request: no medium is open
};

class IBlockSource {
 public:
  virtual ~IBlockSource() = default;
  virtual uint64_t size() = 0;
  virtual uint32_t max_request() = 0;
  virtual BlockStatus request(uint64_t offset, uint32_t length, BlockTicket* ticket) = 0;
  virtual BlockStatus poll(BlockTicket ticket, BlockView* view) = 0;
  virtual bool release(BlockTicket ticket) = 0;
};

}  // namespace media::platform
