// A bit writer for hand-made NAL units: fixed-width fields, Exp-Golomb codes,
// trailing bits, and emulation prevention when the payload becomes a NAL unit.
#pragma once
#include <cstdint>
#include <vector>

namespace media::test {

struct BitWriter {
  std::vector<uint8_t> bytes;
  uint32_t bit_pos = 0;  // bits used in the last byte (0 = byte aligned)

  void put(uint64_t value, uint32_t n) {
    for (uint32_t i = n; i-- > 0;) put_bit(static_cast<uint32_t>((value >> i) & 1u));
  }
  void put_bit(uint32_t bit) {
    if (bit_pos == 0) bytes.push_back(0);
    if (bit) bytes.back() |= static_cast<uint8_t>(0x80u >> bit_pos);
    bit_pos = (bit_pos + 1) & 7;
  }
  void ue(uint64_t v) {
    const uint64_t x = v + 1;
    uint32_t len = 0;
    while ((x >> len) > 1) ++len;
    put(0, len);
    put(x, len + 1);
  }
  void se(int64_t v) { ue(v > 0 ? static_cast<uint64_t>(2 * v - 1) : static_cast<uint64_t>(-2 * v)); }
  void align_zero() {
    while (bit_pos != 0) put_bit(0);
  }
  void trailing() {
    put_bit(1);
    align_zero();
  }
  bool aligned() const { return bit_pos == 0; }
};

// Payload bytes with emulation-prevention bytes inserted (0x03 after two zeros
// before any byte of 0x00 to 0x03).
inline std::vector<uint8_t> escape_rbsp(const std::vector<uint8_t>& rbsp) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// A NAL unit: its header bytes, then the escaped payload.
inline std::vector<uint8_t> make_nal(std::initializer_list<uint8_t> header, const BitWriter& payload) {
  std::vector<uint8_t> out(header);
  const std::vector<uint8_t> body = escape_rbsp(payload.bytes);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Samples of length-prefixed NAL units (4-byte lengths) and the same units as
// an Annex B stream.
inline void append_length_prefixed(std::vector<uint8_t>* sample, const std::vector<uint8_t>& nal, uint32_t size = 4) {
  for (uint32_t i = size; i-- > 0;) sample->push_back(static_cast<uint8_t>(nal.size() >> (8 * i)));
  sample->insert(sample->end(), nal.begin(), nal.end());
}
inline void append_annexb(std::vector<uint8_t>* stream, const std::vector<uint8_t>& nal) {
  const uint8_t start[4] = {0, 0, 0, 1};
  stream->insert(stream->end(), start, start + 4);
  stream->insert(stream->end(), nal.begin(), nal.end());
}

}  // namespace media::test
