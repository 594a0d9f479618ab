// RbspReader: the one bit reader under every H.264 and HEVC syntax reader
// and the media probe's look at parameter sets, so it sits in the base, under
// both input and video.
//
// It reads a NAL unit's payload most significant bit first and drops
// emulation-prevention bytes as it goes, so callers see the raw byte
// sequence payload. It owns nothing and never allocates; copying the record
// is a free look-ahead.
//
// Errors are sticky: the first failure (end of data, a bad emulation
// sequence, a start-code pattern inside the payload, an over-long ue(v)
// prefix, a request for more than 32 bits) clears `ok`, and every later read
// returns 0. Callers test `ok` at their own checkpoints.
//
// Threads: a reader belongs to the call that set it up. The payload bytes are
// borrowed and must outlive the reader.
#pragma once
#include <cstdint>

namespace media::video {

struct RbspReader {
  const uint8_t* data;    // first payload byte, past the NAL unit header
  uint64_t size;          // bytes from data to the end of the NAL unit
  uint64_t byte_pos;      // index of the next byte to load
  uint64_t bit_count;     // payload bits delivered; dropped 0x03 bytes not counted
  uint32_t bits_left;     // bits of current_byte not yet delivered
  uint32_t current_byte;
  uint32_t zero_run;      // 0x00 bytes loaded in a row just before (0 to 2)
  uint8_t ok;             // 1 until the first failure
};

// Sets every field: data and size as given, counters 0, ok 1.
void rbsp_reader_init(RbspReader* reader, const uint8_t* data, uint64_t size);

// The next n bits (0..32), the first in the highest position. n > 32 fails.
uint32_t rbsp_read_bits(RbspReader* reader, uint32_t n);
// ue(v); 32 leading zeros fail. The largest value is 2^32 - 2.
uint32_t rbsp_read_ue(RbspReader* reader);
// se(v) from ue(v) in 32-bit arithmetic.
int32_t rbsp_read_se(RbspReader* reader);
// Consumes the rest; true only for exactly rbsp_trailing_bits(), followed by
// nothing or by zero bytes alone.
bool rbsp_trailing_ok(RbspReader* reader);
// more_rbsp_data(); leaves the reader unchanged.
bool rbsp_more_data(const RbspReader* reader);

}  // namespace media::video
