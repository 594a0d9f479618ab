#include "engine/video/colour_description.h"

namespace media::video {

uint32_t colour_description_merge(const input::TrackInfo& track, uint32_t bitstream, uint32_t visible_height) {
  auto field = [&](uint32_t container_value, uint32_t shift) {
    const uint32_t own = (bitstream >> shift) & 0xFF;
    const bool valid = track.has_colour != 0 && container_value != 2 && container_value != 0 && container_value < 256;
    return valid ? container_value : own;
  };
  const uint32_t primaries = field(track.colour_primaries, 24);
  const uint32_t transfer = field(track.transfer_characteristics, 16);
  uint32_t matrix = field(track.matrix_coefficients, 0);
  const uint32_t full = track.has_colour != 0 ? (track.full_range != 0 ? 1u : 0u) : (bitstream >> 8) & 1;
  if (matrix == 2) {
    if (primaries == 9) {
      matrix = 9;
    } else if (visible_height == 576) {
      matrix = 5;
    } else {
      matrix = visible_height < 576 ? 6 : 1;
    }
  }
  return colour_description_pack(primaries, transfer, matrix, full);
}

}  // namespace media::video
