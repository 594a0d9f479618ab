/*
 * Reads bits out of a borrowed payload through a one-byte window. rbsp_load_byte refills the
 * window and strips emulation bytes, rbsp_read_bits takes bits from it, and the Exp-Golomb and
 * trailing-bits readers are built on rbsp_read_bits. A record must go through rbsp_reader_init
 * first; after a failure, ok stays 0 until the next init.
 */
#include "engine/base/rbsp_reader.h"

namespace media::video {

void rbsp_reader_init(RbspReader* reader, const uint8_t* data, uint64_t size) {
  reader->data = data;
  reader->size = size;
  reader->byte_pos = 0;
  reader->bit_count = 0;
  reader->bits_left = 0;
  reader->current_byte = 0;
  reader->zero_run = 0;
  reader->ok = 1;
}

namespace {

bool rbsp_load_byte(RbspReader* r) {
  if (r->byte_pos >= r->size) return false;
  uint32_t b = r->data[r->byte_pos++];
  uint32_t run = r->zero_run;
  if (run == 2) {
    // After two zero bytes, 0x03 is dropped and the byte behind it is taken instead: 00 00 03 01
    // delivers 00 00 01. That byte must exist and be at most 3.
    if (b == 0x03) {
      if (r->byte_pos >= r->size) return false;
      b = r->data[r->byte_pos++];
      if (b > 0x03) return false;
      // The dropped byte breaks the run, so 00 00 03 00 leaves zero_run at 1.
      run = 0;
    } else if (b <= 0x02) {
      return false;
    }
  }
  r->current_byte = b;
  r->zero_run = b == 0 ? run + 1 : 0;
  r->bits_left = 8;
  return true;
}

}  // namespace

uint32_t rbsp_read_bits(RbspReader* r, uint32_t n) {
  if (n > 32) {
    r->ok = 0;
    return 0;
  }
  if (n == 0 || r->ok == 0) return 0;
  uint32_t value = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (r->bits_left == 0 && !rbsp_load_byte(r)) {
      r->ok = 0;
      return value;
    }
    --r->bits_left;
    ++r->bit_count;
    value = (value << 1) | ((r->current_byte >> r->bits_left) & 1u);
  }
  return value;
}

uint32_t rbsp_read_ue(RbspReader* r) {
  if (r->ok == 0) return 0;
  uint32_t zeros = 0;
  for (;;) {
    const uint32_t bit = rbsp_read_bits(r, 1);
    if (r->ok == 0) return 0;
    if (bit == 1) break;
    if (++zeros == 32) {
      r->ok = 0;
      return 0;
    }
  }
  if (zeros == 0) return 0;
  // 2^z - 1 + suffix stays below 2^32 for z <= 31.
  return ((1u << zeros) - 1u) + rbsp_read_bits(r, zeros);
}

int32_t rbsp_read_se(RbspReader* r) {
  // Odd k maps to a positive value, even k to zero or a negative one: 3 gives 2, 4 gives -2. The
  // largest k, 2^32 - 2, gives -(2^31 - 1), so the cast cannot overflow.
  const uint32_t k = rbsp_read_ue(r);
  if (k & 1u) return static_cast<int32_t>((k >> 1) + 1u);
  return -static_cast<int32_t>(k >> 1);
}

bool rbsp_trailing_ok(RbspReader* r) {
  if (r->ok == 0) return false;
  if (rbsp_read_bits(r, 1) != 1 || r->ok == 0) return false;
  while (r->bits_left > 0) {
    if (rbsp_read_bits(r, 1) != 0) return false;
  }
  if (r->ok != 1) return false;
  // Zero bytes may follow (trailing_zero_8bits: muxers keep them when they
  // cut parameter sets from a stream with four-byte start codes); they are
  // looked at raw, as no emulation prevention is written into them.
  for (; r->byte_pos < r->size; ++r->byte_pos) {
    if (r->data[r->byte_pos] != 0) return false;
  }
  return true;
}

bool rbsp_more_data(const RbspReader* reader) {
  RbspReader copy = *reader;
  return !rbsp_trailing_ok(&copy);
}

}  // namespace media::video
