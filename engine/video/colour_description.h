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

// Each field is the track's value when the track carries a description and
// the value is a code point other than 0, 2 (unspecified) or anything above
// 255; else the bitstream's. A matrix that stays unspecified becomes 9 with
// BT.2020 primaries, else 5 for a visible height of exactly 576, 6 below and
// 1 above. The full-range flag is the track's when it has a description.
uint32_t colour_description_merge(const input::TrackInfo& track, uint32_t bitstream, uint32_t visible_height);

}  // namespace media::video
