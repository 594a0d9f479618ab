/*
 * Finds the first sequence header in a run of AV1 OBUs and packs its profile, level, bit depth and
 * chroma layout into the four leading bytes of a codec configuration record. The OBU walk bounds
 * each payload before the parser sees it. Sequence header fields have no fixed offsets, so the
 * parser must read even those it discards, in bitstream order. Running out of bits is recorded by
 * the reader and checked once at the end, before the record is touched.
 */
#include "engine/video/av1_sequence_header.h"

namespace media::video {

namespace {

// Most significant bit first; reads past the end give 0 and mark it.
struct BitReader {
  const uint8_t* data;
  uint64_t bits;
  uint64_t at;
  bool overrun;
};

// Takes n up to 32, and n of 0 reads nothing and gives 0. The position advances even past the end,
// where no byte is fetched.
uint32_t f(BitReader* r, uint32_t n) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t bit = 0;
    if (r->at < r->bits) {
      bit = (r->data[r->at >> 3] >> (7 - (r->at & 7))) & 1;
    } else {
      r->overrun = true;
    }
    ++r->at;
    v = (v << 1) | bit;
  }
  return v;
}

// uvlc() of AV1 4.10.3.
void skip_uvlc(BitReader* r) {
  // The count of leading zeros is also the number of value bits after the 1: 00101 has two zeros,
  // then the two bits 01. With 32 or more zeros no value bits follow.
  uint32_t zeros = 0;
  while (!r->overrun && f(r, 1) == 0) ++zeros;
  if (zeros < 32) f(r, zeros);
}

bool read_leb128(const uint8_t* p, uint64_t size, uint64_t* at, uint64_t* value) {
  *value = 0;
  // Seven bits per byte, lowest group first: 85 01 gives 5 + (1 << 7) = 133. An eighth byte that
  // still asks for more is refused.
  for (uint32_t i = 0; i < 8; ++i) {
    if (*at >= size) return false;
    const uint8_t b = p[(*at)++];
    *value |= uint64_t(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// sequence_header_obu() of AV1 5.5 up to color_config().
bool parse_sequence_header(const uint8_t* p, uint64_t size, uint8_t record[4]) {
  BitReader r{p, size * 8, 0, false};
  const uint32_t profile = f(&r, 3);
  f(&r, 1);  // still_picture
  const uint32_t reduced = f(&r, 1);
  uint32_t level = 0;
  if (reduced != 0) {
    level = f(&r, 5);
  } else {
    uint32_t decoder_model = 0;
    uint32_t delay_length = 0;
    if (f(&r, 1) != 0) {  // timing_info_present_flag
      f(&r, 32);
      f(&r, 32);
      if (f(&r, 1) != 0) skip_uvlc(&r);  // equal_picture_interval
      decoder_model = f(&r, 1);
      if (decoder_model != 0) {
        // Width of the two delay fields of each operating point below, 1 to 32 bits, so it must be
        // kept until then.
        delay_length = f(&r, 5) + 1;
        f(&r, 32);
        f(&r, 5);
        f(&r, 5);
      }
    }
    const uint32_t display_delay = f(&r, 1);
    const uint32_t points = f(&r, 5) + 1;
    // Up to 32 points; the overrun test ends the loop early on cut data. Only the first point's
    // level is kept, but the others must be read to reach the fields behind them.
    for (uint32_t i = 0; i < points && !r.overrun; ++i) {
      f(&r, 12);  // operating_point_idc
      const uint32_t point_level = f(&r, 5);
      if (i == 0) level = point_level;
      if (point_level > 7) f(&r, 1);  // seq_tier
      if (decoder_model != 0 && f(&r, 1) != 0) {
        f(&r, delay_length);
        f(&r, delay_length);
        f(&r, 1);
      }
      if (display_delay != 0 && f(&r, 1) != 0) f(&r, 4);
    }
  }
  const uint32_t width_bits = f(&r, 4) + 1;
  const uint32_t height_bits = f(&r, 4) + 1;
  f(&r, width_bits);
  f(&r, height_bits);
  if (reduced == 0 && f(&r, 1) != 0) {  // frame_id_numbers_present_flag
    f(&r, 4);
    f(&r, 3);
  }
  f(&r, 3);  // use_128x128_superblock, enable_filter_intra, enable_intra_edge_filter
  if (reduced == 0) {
    f(&r, 4);  // interintra, masked compound, warped motion, dual filter
    const uint32_t order_hint = f(&r, 1);
    if (order_hint != 0) f(&r, 2);  // enable_jnt_comp, enable_ref_frame_mvs
    // 2 means the choice is left to each frame; like 1, it makes the integer motion vector bits
    // below present.
    uint32_t screen_content = 2;
    if (f(&r, 1) == 0) screen_content = f(&r, 1);  // seq_choose_screen_content_tools
    if (screen_content > 0 && f(&r, 1) == 0) f(&r, 1);  // seq_choose_integer_mv
    if (order_hint != 0) f(&r, 3);
  }
  f(&r, 3);  // enable_superres, enable_cdef, enable_restoration
  // color_config() (5.5.2).
  const uint32_t high_bitdepth = f(&r, 1);
  // The bit exists only for profile 2 with high bit depth; reading it elsewhere would shift every
  // later field.
  const uint32_t twelve_bit = profile == 2 && high_bitdepth != 0 ? f(&r, 1) : 0;
  const uint32_t mono = profile == 1 ? 0 : f(&r, 1);
  uint32_t primaries = 2, transfer = 2, matrix = 2;
  if (f(&r, 1) != 0) {
    primaries = f(&r, 8);
    transfer = f(&r, 8);
    matrix = f(&r, 8);
  }
  uint32_t sub_x = 1, sub_y = 1;
  // BT.709 primaries with the sRGB transfer and identity matrix mean RGB, which is 4:4:4 and
  // carries no range or subsampling bits.
  if (mono == 0 && primaries == 1 && transfer == 13 && matrix == 0) {
    sub_x = 0;
    sub_y = 0;
  } else if (mono == 0) {
    f(&r, 1);  // color_range
    if (profile == 1) {
      sub_x = 0;
      sub_y = 0;
    } else if (profile == 2) {
      // Profile 2 is 4:2:2 at 8 and 10 bits; at 12 bits the stream states its subsampling.
      sub_y = 0;
      if (twelve_bit != 0) {
        sub_x = f(&r, 1);
        sub_y = sub_x != 0 ? f(&r, 1) : 0;
      }
    }
  }
  // Zeros read past the end look like real values, so nothing is stored unless all reads stayed
  // inside.
  if (r.overrun) return false;
  record[0] = 0x81;
  // Profile 0, level 5, 10-bit 4:2:0 gives the record 81 05 4C 00.
  record[1] = uint8_t(profile << 5 | (level & 31));
  record[2] = uint8_t(high_bitdepth << 6 | twelve_bit << 5 | mono << 4 | sub_x << 3 | sub_y << 2);
  record[3] = 0;
  return true;
}

}  // namespace

bool av1_record_from_sequence_header(const uint8_t* data, uint64_t size, uint8_t record[4]) {
  uint64_t at = 0;
  while (at < size) {
    const uint8_t header = data[at++];
    if ((header & 0x80) != 0) return false;  // obu_forbidden_bit
    const uint32_t type = (header >> 3) & 15;
    if ((header & 0x04) != 0) ++at;  // obu_extension_flag
    // Without a size field the OBU runs to the end of the data. The extension skip may have moved
    // past the end, so the index is capped before subtracting.
    uint64_t length = size - (at < size ? at : size);
    if ((header & 0x02) != 0 && !read_leb128(data, size, &at, &length)) return false;
    // The first test keeps size - at from wrapping, and comparing with the remainder avoids a sum
    // that a huge length could overflow.
    if (at > size || length > size - at) return false;
    // The first sequence header decides the result; if it fails to parse, no later one is tried.
    if (type == 1) return parse_sequence_header(data + at, length, record);
    at += length;
  }
  return false;
}

}  // namespace media::video
