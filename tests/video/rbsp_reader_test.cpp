#include "engine/base/rbsp_reader.h"

#include <gtest/gtest.h>

#include <vector>

using namespace media::video;

namespace {

RbspReader reader_over(const std::vector<uint8_t>& bytes) {
  RbspReader r;
  rbsp_reader_init(&r, bytes.data(), bytes.size());
  return r;
}

// Reads every byte the reader yields until it fails.
std::vector<uint8_t> drain(const std::vector<uint8_t>& bytes, bool* failed) {
  RbspReader r = reader_over(bytes);
  std::vector<uint8_t> out;
  for (;;) {
    const uint32_t b = rbsp_read_bits(&r, 8);
    if (!r.ok) break;
    out.push_back(static_cast<uint8_t>(b));
  }
  *failed = r.byte_pos < bytes.size() || r.bits_left != 0;
  return out;
}

}  // namespace

TEST(RbspReader, EmulationPreventionAndStartCodePatterns) {
  struct Case {
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;  // bytes delivered before the end or the failure
    bool fails_early;          // stopped before the end of the data
  } cases[] = {
      {{0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x01}, false},
      {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x02}, {0x00, 0x00, 0x00, 0x00, 0x02}, false},
      {{0x00, 0x00, 0x03, 0x04}, {0x00, 0x00}, false},   // 0x03 must be followed by 0x00..0x03
      {{0x11, 0x00, 0x00, 0x03}, {0x11, 0x00, 0x00}, false},  // 0x03 as the last byte
      {{0x00, 0x00, 0x00, 0x05}, {0x00, 0x00}, true},
      {{0x00, 0x00, 0x01, 0x05}, {0x00, 0x00}, true},
      {{0x00, 0x00, 0x02, 0x05}, {0x00, 0x00}, true},
      {{0x00, 0x00, 0x04, 0x00, 0x00}, {0x00, 0x00, 0x04, 0x00, 0x00}, false},
  };
  for (const Case& c : cases) {
    bool failed = false;
    EXPECT_EQ(drain(c.in, &failed), c.out) << "input size " << c.in.size() << " first " << int(c.in[0]);
    EXPECT_EQ(failed, c.fails_early);
  }
}

TEST(RbspReader, BitCountSkipsRemovedBytes) {
  const std::vector<uint8_t> bytes = {0x00, 0x00, 0x03, 0x01};
  RbspReader r = reader_over(bytes);
  rbsp_read_bits(&r, 24);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bit_count, 24u);
  EXPECT_EQ(r.byte_pos, 4u);
}

TEST(RbspReader, FieldWidthsAndStickyFailure) {
  const std::vector<uint8_t> bytes = {0xA5, 0x5A, 0xFF, 0x00, 0x12};
  RbspReader r = reader_over(bytes);
  const RbspReader before = r;
  EXPECT_EQ(rbsp_read_bits(&r, 0), 0u);
  EXPECT_EQ(r.byte_pos, before.byte_pos);
  EXPECT_EQ(r.bit_count, 0u);
  EXPECT_EQ(rbsp_read_bits(&r, 4), 0xAu);
  EXPECT_EQ(rbsp_read_bits(&r, 32), 0x55AFF001u);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(rbsp_read_bits(&r, 33), 0u);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(rbsp_read_bits(&r, 4), 0u);  // data remains but the reader has failed
  EXPECT_EQ(rbsp_read_ue(&r), 0u);

  const std::vector<uint8_t> one(bytes.begin(), bytes.begin() + 1);
  RbspReader short_read = reader_over(one);
  EXPECT_EQ(rbsp_read_bits(&short_read, 12), 0xA5u);  // the bits gathered before the end
  EXPECT_FALSE(short_read.ok);
}

TEST(RbspReader, ExpGolombCodes) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t ue;
    int32_t se;
  } cases[] = {
      {{0x80}, 0, 0},        // 1
      {{0x40}, 1, 1},        // 010
      {{0x60}, 2, -1},       // 011
      {{0x20}, 3, 2},        // 00100
      {{0x28}, 4, -2},       // 00101
      // 31 zeros, a one, 31 ones: the largest code (escaped, as three zero bytes cannot occur).
      {{0x00, 0x00, 0x03, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFE}, 4294967294u, -2147483647},
  };
  for (const Case& c : cases) {
    RbspReader a = reader_over(c.bytes);
    EXPECT_EQ(rbsp_read_ue(&a), c.ue);
    EXPECT_TRUE(a.ok);
    RbspReader b = reader_over(c.bytes);
    EXPECT_EQ(rbsp_read_se(&b), c.se);
  }
  // 32 leading zeros fail even with bits to follow.
  const std::vector<uint8_t> long_prefix = {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
  // (two escaped zero pairs, then 0x01: more than 32 zero bits before the first one)
  RbspReader r = reader_over(long_prefix);
  EXPECT_EQ(rbsp_read_ue(&r), 0u);
  EXPECT_FALSE(r.ok);
}

TEST(RbspReader, TrailingBitsAndMoreData) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t skip_bits;  // read before the test
    bool trailing_ok;
  } cases[] = {
      {{0x80}, 0, true},
      {{0x80, 0x00}, 0, true},   // zero bytes may follow the stop bit (trailing_zero_8bits)
      {{0x80, 0x00, 0x00, 0x00}, 0, true},
      {{0x80, 0x00, 0x01}, 0, false},  // anything else may not
      {{0x80, 0x03}, 0, false},
      {{0xC0}, 1, true},         // stop bit in the middle of the byte
      {{0xA0}, 1, false},        // a one after the stop bit
      {{0x00}, 0, false},        // no stop bit
      {{0x55}, 8, false},        // at the very end of the data
      {{0x12, 0x80}, 8, true},
  };
  for (const Case& c : cases) {
    RbspReader r = reader_over(c.bytes);
    rbsp_read_bits(&r, c.skip_bits);
    const RbspReader before = r;
    EXPECT_EQ(rbsp_more_data(&r), !c.trailing_ok);
    EXPECT_EQ(r.byte_pos, before.byte_pos);  // more_data leaves the reader as it was
    EXPECT_EQ(r.bit_count, before.bit_count);
    EXPECT_EQ(rbsp_trailing_ok(&r), c.trailing_ok);
  }
}
