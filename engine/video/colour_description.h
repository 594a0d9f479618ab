// The colour description of decoded pictures: the container's where it
// carries a valid one, the bitstream's otherwise. Pure functions; any thread.
#pragma once
#include <cstdint>

#include "engine/input/container_types.h"

namespace media::video {

// Packed form used by decode requests and decoded frames: primaries in bits
// 24-31, transfer characteristics 16-23, the full-range flag in bit 8 and
// matrix coefficients in bits 0-7 (H.273 code points).
inline uint32_t colour_description_pack(uint32_t primaries, uint32_t transfer, uint32_t matrix, uint32_t full) {
  return (primaries & 0xFF) << 24 | (transfer & 0xFF) << 16 | (full != 0 ? 1u : 0u) << 8 | (matrix & 0xFF);
}

// The packed word taken apart; the description-present and range-known
// flags are cleared (the word does not carry them).
struct ColourDescription {
  uint8_t primaries;
  uint8_t transfer;
  uint8_t matrix;
  uint8_t full_range;
  uint8_t present;
  uint8_t range_known;
};
inline ColourDescription colour_description_unpack(uint32_t packed) {
  return ColourDescription{static_cast<uint8_t>(packed >> 24), static_cast<uint8_t>(packed >> 16),
                           static_cast<uint8_t>(packed), static_cast<uint8_t>((packed >> 8) & 1), 0, 0};
}

// The container's description (when the track has one) merged with the
// bitstream's, always fully specified. A field takes the first side whose
// value counts (primaries 1, 4..12 or 22; transfer 1 or 4..18; matrix 0, 1 or
// 4..14), the container first. What stays unspecified follows the visible
// height h: a matrix becomes 9 with BT.2020 primaries, else 1 above 576
// lines, 5 at 576 and 6 below; primaries become 9 with the BT.2020 matrix,
// else by height the same way; a transfer becomes 14 with BT.2020 primaries,
// else 1 above 576 lines and 6 otherwise. The full-range flag is the
// container's when it gives the range, else the bitstream's.
uint32_t colour_description_merge(const input::TrackInfo& track, uint32_t bitstream, uint32_t visible_height);

}  // namespace media::video
