// WholeSamples: the block source velio_gauge hands the MP4 reader, so that
// the reader may ask for ranges of up to 64 MiB (a sample table or a
// sample of a lossless 1080p picture) from a file source whose own slots
// hold 1 MiB. Ranges the file source serves go straight to it; a longer
// range is read synchronously into the one 64 MiB block the owner gives,
// under a ticket of this wrapper's own (slot index 8, one past the file
// source's slots), and only one such range is held at a time.
//
// One thread at a time, like the file source it wraps. Nothing is
// allocated: the block comes from the owner's arena.
#pragma once
#include <cstdint>

#include "engine/input/block_source.h"
#include "engine/input/file_block_source.h"

namespace media::gauge {

inline constexpr uint32_t kWholeSamplesMaxRequest = 0x4000000;  // 64 MiB
// The ticket index of the long-range block: the file source's tickets use 0..7.
inline constexpr uint32_t kWholeSamplesSlot = platform::kFileSourceSlots;

class WholeSamples final : public platform::IBlockSource {
 public:
  WholeSamples();
  ~WholeSamples() override = default;
  uint64_t size() override;
  uint32_t max_request() override;
  platform::BlockStatus request(uint64_t offset, uint32_t length, platform::BlockTicket* ticket) override;
  platform::BlockStatus poll(platform::BlockTicket ticket, platform::BlockView* view) override;
  bool release(platform::BlockTicket ticket) override;

  platform::FileBlockSource* inner;  // borrowed; outlives the wrapper
  uint8_t* block;                    // kWholeSamplesMaxRequest bytes from the owner's arena, or null
  platform::BlockView block_view;    // the view of the held long range
  uint32_t block_generation;
  uint8_t block_in_use;
};

// Binds the wrapper to `inner` and the long-range block (null: ranges above
// the inner source's limit answer kBlockTooLong). Frees the block's ticket.
void whole_samples_init(WholeSamples* whole, platform::FileBlockSource* inner, uint8_t* block);

}  // namespace media::gauge
