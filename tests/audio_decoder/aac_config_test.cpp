// Which AudioSpecificConfigs play, and how decoder speaker masks become
// mono, stereo or 5.1. Configurations are written bit by bit here, program
// config elements included; the quad one ffmpeg's encoder writes is checked
// as well.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/audio/aac_config.h"
#include "tests/tools/velio_audio/audio_track_file.h"

namespace {

using namespace media::audio;

// Writes bit fields with the most significant bit first, as an AudioSpecificConfig is read; bits
// not yet used in the last byte are 0. Object type 2 in five bits, frequency index 3 in four,
// configuration 2 in four and three zero flags give 00010001 10010000, the bytes 0x11 0x90 of the
// first case below.
struct Bits {
  std::vector<uint8_t> bytes;
  uint32_t used = 0;
  Bits& put(uint32_t value, uint32_t count) {
    for (uint32_t i = count; i-- > 0;) {
      // A byte is added only when a bit needs it, so back() is valid from the first bit on. With
      // used at 9 the bit lands at position 7 - 1 = 6 of the second byte.
      if (used % 8 == 0) bytes.push_back(0);
      bytes.back() |= uint8_t(((value >> i) & 1) << (7 - used % 8));
      ++used;
    }
    return *this;
  }
};

// AAC LC at 48000 Hz (index 3) with a program config element of these
// elements (1 a pair, 0 a single); GASpecificConfig flags all 0.
std::vector<uint8_t> with_pce(const std::vector<int>& front, const std::vector<int>& side, const std::vector<int>& back,
                              uint32_t lfe, uint32_t coupling = 0, uint32_t comment = 0, uint32_t comment_given = 0) {
  Bits b;
  // Channel configuration 0 says that the speakers come from the program config element after the
  // flags.
  b.put(2, 5).put(3, 4).put(0, 4).put(0, 3);
  b.put(0, 4).put(1, 2).put(3, 4);
  b.put(uint32_t(front.size()), 4).put(uint32_t(side.size()), 4).put(uint32_t(back.size()), 4);
  b.put(lfe, 2).put(0, 3).put(coupling, 4);
  b.put(0, 1).put(0, 1).put(1, 1).put(2, 3);  // a matrix mixdown
  // The tag runs on through front, side and back, so no two of these elements share one; four bits
  // allow 16.
  uint32_t tag = 0;
  for (const auto* list : {&front, &side, &back}) {
    for (int pair : *list) b.put(uint32_t(pair), 1).put(tag++, 4);
  }
  for (uint32_t i = 0; i < lfe; ++i) b.put(i, 4);
  for (uint32_t i = 0; i < coupling; ++i) b.put(i, 5);
  // The comment's length byte must start on a byte boundary, counted here from the start of the
  // whole config.
  if (b.used % 8 != 0) b.put(0, 8 - b.used % 8);
  b.put(comment, 8);
  // Writing fewer characters than announced makes the config end inside its comment.
  for (uint32_t i = 0; i < comment_given; ++i) b.put('a', 8);
  return b.bytes;
}

TEST(AacConfig, ParsesWhatPlaysAndSaysWhyTheRestDoesNot) {
  // Result 0 accepts, 1 goes to configs whose bytes end too early, 2 and 3 to the other refusals.
  // Frequency and channels show how far parsing got: HE-AAC keeps the 24000 Hz it read first, and
  // a front pair with a side single keeps its 3 channels. The mask is 0 in every refused row.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint8_t result;
    uint32_t frequency;
    uint32_t channels;
    uint32_t mask;
  } cases[] = {
      {"LC 48 kHz stereo", {0x11, 0x90}, 0, 48000, 2, 0x3},
      {"LC 44.1 kHz mono", {0x12, 0x08}, 0, 44100, 1, 0x4},
      {"configuration 4", {0x11, 0xA0}, 0, 48000, 4, 0x107},
      {"configuration 7 parses: eight channels", {0x11, 0xB8}, 0, 48000, 8, 0xFF},
      {"configuration 11", {0x11, 0xD8}, 0, 48000, 7, 0x70F},
      {"configuration 12", {0x11, 0xE0}, 0, 48000, 8, 0x63F},
      {"explicit 24-bit frequency", {0x17, 0x80, 0x5D, 0xC0, 0x10}, 0, 48000, 2, 0x3},
      {"HE-AAC, object type 5", {0x2B, 0x11, 0x88, 0x00}, 3, 24000, 0, 0},
      {"960-sample frames", {0x11, 0x94}, 3, 48000, 0, 0},
      {"depends on a core coder", {0x11, 0x92, 0x00, 0x00}, 3, 48000, 0, 0},
      {"extension flag", {0x11, 0x91}, 2, 48000, 0, 0},
      {"configuration 8", {0x11, 0xC0}, 2, 48000, 0, 0},
      {"configuration 13", {0x11, 0xE8}, 3, 48000, 0, 0},
      {"configuration 15", {0x11, 0xF8}, 2, 48000, 0, 0},
      {"frequency index 13", {0x16, 0x90}, 2, 0, 0, 0},
      {"explicit frequency 0", {0x17, 0x80, 0x00, 0x00, 0x10}, 2, 0, 0, 0},
      {"escaped object type 32", {0xF8, 0x06, 0x40}, 3, 48000, 0, 0},
      {"one byte", {0x11}, 1, 0, 0, 0},
      {"explicit frequency cut short", {0x17, 0x80}, 1, 0, 0, 0},
      {"GASpecificConfig cut short", {0x11, 0x92, 0x00}, 1, 48000, 0, 0},
      {"nothing", {}, 1, 0, 0, 0},
      {"5.1 from a program config element", with_pce({0, 1}, {}, {1}, 1), 0, 48000, 6, 0x3F},
      {"quad", with_pce({1}, {}, {1}, 0), 0, 48000, 4, 0x33},
      {"two front pairs", with_pce({1, 1}, {}, {}, 0), 0, 48000, 4, 0xC3},
      {"side pair and back centre", with_pce({1}, {1}, {0}, 0), 0, 48000, 5, 0x703},
      {"with a comment", with_pce({1}, {}, {}, 0, 0, 3, 3), 0, 48000, 2, 0x3},
      {"comment cut short", with_pce({1}, {}, {}, 0, 0, 3, 2), 1, 48000, 0, 0},
      {"side single", with_pce({1}, {0}, {}, 0), 3, 48000, 3, 0},
      {"two front singles", with_pce({0, 0}, {}, {}, 0), 3, 48000, 2, 0},
      {"three front pairs", with_pce({1, 1, 1}, {}, {}, 0), 3, 48000, 6, 0},
      {"two LFE", with_pce({1}, {}, {}, 2), 3, 48000, 4, 0},
      {"a coupling element", with_pce({1}, {}, {}, 0, 1), 3, 48000, 2, 0},
      {"no elements", with_pce({}, {}, {}, 0), 2, 48000, 0, 0},
  };
  // The empty vector may pass a null pointer with size 0, which has to give result 1 without being
  // read.
  for (const Case& c : cases) {
    AacConfig config;
    EXPECT_EQ(aac_config_parse(c.bytes.data(), uint32_t(c.bytes.size()), &config), c.result) << c.what;
    EXPECT_EQ(config.frequency, c.frequency) << c.what;
    EXPECT_EQ(config.channels, c.channels) << c.what;
    EXPECT_EQ(config.channel_mask, c.mask) << c.what;
  }
  AacConfig config;
  // Index 21 is the 5.1 row, so a row inserted above it shifts this number. The counts are of
  // elements, not channels: a single and a pair in front are 2 elements with 3 channels.
  ASSERT_EQ(aac_config_parse(cases[21].bytes.data(), uint32_t(cases[21].bytes.size()), &config), 0);
  EXPECT_EQ(config.from_program_config, 1);
  EXPECT_EQ(config.front_elements, 2u);
  EXPECT_EQ(config.back_elements, 1u);
  EXPECT_EQ(config.lfe_elements, 1u);
}

TEST(AacConfig, QuadConfigurationOfFfmpegsEncoder) {
  media::test::AudioTrackFile track;
  std::string error;
  ASSERT_TRUE(media::test::audio_track_file_read(std::string(VELIO_FIXTURE_DIR) + "/audio_decoder/aac_quad_48000.mp4",
                                                 &track, &error))
      << error;
  // These bits come from a real encoder and not from with_pce, yet must give the same mask as the
  // quad row above.
  AacConfig config;
  ASSERT_EQ(aac_config_parse(track.config.data(), uint32_t(track.config.size()), &config), 0);
  EXPECT_EQ(config.channel_configuration, 0u);
  EXPECT_EQ(config.channel_mask, 0x33u);
  EXPECT_EQ(config.channels, 4u);
}

TEST(ChannelLayout, MasksOntoMonoStereoOr51) {
  // One cell of the matrix: output out takes input in times weight. Inputs are numbered by the set
  // bits of the mask from the lowest up, so in 0x107 bit 8, the back centre, is input 3 and feeds
  // outputs 4 and 5.
  struct Route {
    uint32_t out, in;
    float weight;
  };
  // Ones on the diagonal are not enough for pass-through: 0x60F maps channel to channel, but its
  // side pair comes out as the back pair, so the mask changes. A lone 0x1 becomes 5.1, since mono
  // here means the centre, 0x4.
  struct Case {
    uint32_t mask;
    bool accepted;
    uint32_t outputs;
    bool pass_through;
    std::vector<Route> routes;  // every non-zero weight
  } cases[] = {
      {0x4, true, 1, true, {{0, 0, 1}}},
      {0x3, true, 2, true, {{0, 0, 1}, {1, 1, 1}}},
      {0x3F, true, 6, true, {{0, 0, 1}, {1, 1, 1}, {2, 2, 1}, {3, 3, 1}, {4, 4, 1}, {5, 5, 1}}},
      {0x33, true, 6, false, {{0, 0, 1}, {1, 1, 1}, {4, 2, 1}, {5, 3, 1}}},
      {0x107, true, 6, false, {{0, 0, 1}, {1, 1, 1}, {2, 2, 1}, {4, 3, 0.70710677f}, {5, 3, 0.70710677f}}},
      {0x60F, true, 6, false, {{0, 0, 1}, {1, 1, 1}, {2, 2, 1}, {3, 3, 1}, {4, 4, 1}, {5, 5, 1}}},
      {0x1, true, 6, false, {{0, 0, 1}}},
      {0x70F, false, 0, false, {}},
      {0xC3, false, 0, false, {}},
      {0x47, false, 0, false, {}},
      {0x803, false, 0, false, {}},
      {0x7F, false, 0, false, {}},
      {0, false, 0, false, {}},
  };
  for (const Case& c : cases) {
    ChannelLayout layout;
    channel_layout_construct(&layout);
    EXPECT_EQ(channel_layout_from_mask(c.mask, &layout), c.accepted) << std::hex << c.mask;
    EXPECT_EQ(layout.output_channels, c.outputs) << std::hex << c.mask;
    EXPECT_EQ(layout.pass_through != 0, c.pass_through) << std::hex << c.mask;
    EXPECT_EQ(layout.output_mask, !c.accepted ? 0u : c.outputs == 6 ? 0x3Fu : c.mask) << std::hex << c.mask;
    // Starting from zeros also checks that unlisted cells are 0 and that a refused mask leaves the
    // whole matrix at 0.
    float expected[6][6] = {};
    for (const Route& r : c.routes) expected[r.out][r.in] = r.weight;
    for (uint32_t o = 0; o < 6; ++o) {
      for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(layout.matrix[o][i], expected[o][i]) << std::hex << c.mask << " " << o << i;
    }
  }
}

}  // namespace
