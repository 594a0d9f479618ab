/*
 * Chooses each colour field from the container or the bitstream, then fills what is left
 * unspecified, code point 2, from the fields already settled and the picture height.
 */
#include "engine/video/colour_description.h"

namespace media::video {

namespace {

bool primaries_count(uint32_t v) { return v == 1 || (v >= 4 && v <= 12) || v == 22; }
bool transfer_counts(uint32_t v) { return v == 1 || (v >= 4 && v <= 18); }
bool matrix_counts(uint32_t v) { return v <= 1 || (v >= 4 && v <= 14); }

uint32_t by_height(uint32_t visible_height) {
  if (visible_height > 576) return 1;
  return visible_height == 576 ? 5 : 6;
}

}  // namespace

uint32_t colour_description_merge(const input::TrackInfo& track, uint32_t bitstream, uint32_t visible_height) {
  const ColourDescription own = colour_description_unpack(bitstream);
  const bool container = track.has_colour != 0;
  auto pick = [container](uint32_t theirs, uint32_t ours, bool (*counts)(uint32_t)) -> uint32_t {
    if (container && counts(theirs)) return theirs;
    return counts(ours) ? ours : 2;
  };
  uint32_t primaries = pick(track.colour_primaries, own.primaries, primaries_count);
  uint32_t transfer = pick(track.transfer_characteristics, own.transfer, transfer_counts);
  uint32_t matrix = pick(track.matrix_coefficients, own.matrix, matrix_counts);
  const uint32_t full = container && track.has_range != 0 ? (track.full_range != 0 ? 1u : 0u) : own.full_range;
  // The order matters: the matrix looks at the primaries as picked, the primaries at the settled
  // matrix, and the transfer at the settled primaries. With only matrix 9 given, primaries become
  // 9 and the transfer 14; with nothing given at 480 lines, all three become 6.
  if (matrix == 2) matrix = primaries == 9 ? 9 : by_height(visible_height);
  if (primaries == 2) primaries = matrix == 9 ? 9 : by_height(visible_height);
  if (transfer == 2) transfer = primaries == 9 ? 14 : (visible_height > 576 ? 1 : 6);
  return colour_description_pack(primaries, transfer, matrix, full);
}

}  // namespace media::video
