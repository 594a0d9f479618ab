/*
 * Checks the conversion of single subtitle samples into WebVTT text: the file header, time
 * formatting, the three sample kinds, the rules for dropping a cue, and the limits on output
 * space. Most cases run through a helper that supplies the output buffer and returns the written
 * bytes as a string, so an empty string stands for a sample that gives no cue. The expected cue
 * text is built separately and compared byte for byte. The last test feeds random samples to the
 * converter and loads the result with the cue parser, checking that both sides agree on cue
 * boundaries and times.
 */
#include "engine/subtitles/subtitle_webvtt_convert.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/subtitles/subtitle_cues.h"

namespace media::subtitles {
namespace {

// Times are counted in 100 ns units, so a second is 10,000,000 of them and a millisecond 10,000.
constexpr int64_t kVttSecond = 10000000;
constexpr int64_t kMs = 10000;

// The sample is taken by value because the converter wants a pointer to mutable bytes; the
// caller's string stays as it was. The default times match the ones written by block().
std::string convert(uint32_t kind, std::string sample, int64_t start = 0, int64_t end = kVttSecond,
                    uint64_t capacity = 4096) {
  std::vector<uint8_t> out(capacity);
  const uint64_t n = subtitle_sample_to_webvtt(out.data(), capacity, kind, start, end,
                                               reinterpret_cast<uint8_t*>(sample.data()), sample.size());
  return std::string(reinterpret_cast<const char*>(out.data()), n);
}

// The timing line takes 30 bytes and the closing line feeds 2, so a block is its text plus 32
// bytes. The capacity cases below depend on this.
std::string block(const std::string& text) { return "00:00:00.000 --> 00:00:01.000\n" + text + "\n\n"; }

TEST(WebvttConvert, HeaderAndTimes) {
  uint8_t out[24];
  EXPECT_EQ(webvtt_write_header(out, 7), 0u);
  ASSERT_EQ(webvtt_write_header(out, 8), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 8), "WEBVTT\n\n");
  struct Case {
    int64_t time;
    const char* text;
  };
  // Negative times clamp to zero and fractions of a millisecond are cut, not rounded: 9999 units
  // still print as .000. 3723 s is 1 h 2 min 3 s. Hours grow beyond two digits, up to the 19
  // characters of INT64_MAX, which fit the 24-byte buffer.
  const Case cases[] = {
      {0, "00:00:00.000"},
      {-5 * kVttSecond, "00:00:00.000"},
      {kMs - 1, "00:00:00.000"},
      {(3723 * 1000 + 4) * kMs, "01:02:03.004"},
      {100LL * 3600 * kVttSecond + 59 * kVttSecond, "100:00:59.000"},
      {INT64_MAX, "256204778:48:05.477"},
  };
  for (const Case& c : cases) {
    const uint64_t n = webvtt_format_time(out, c.time);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.text) << c.time;
  }
}

TEST(WebvttConvert, SampleKinds) {
  struct Case {
    const char* name;
    uint32_t kind;
    std::string sample;
    std::string want;  // empty: no cue
  };
  // Timed text starts with a two-byte big-endian length, and SSA text follows the eighth comma.
  // Samples holding NUL bytes pass an explicit size, since a plain literal would end at the first
  // one. The pair D83D DE00 joins to U+1F600, while a lone surrogate becomes U+FFFD. In UTF-8 text
  // each bad byte becomes one question mark.
  const Case cases[] = {
      {"timed text length capped by the sample", kSampleTimedText, "\xFF\xFFHi", block("Hi")},
      {"timed text style box ignored", kSampleTimedText, std::string("\x00\x02Hi\x00\x00\x00\x0Cstyl", 12),
       block("Hi")},
      {"timed text UTF-16", kSampleTimedText, std::string("\x00\x06\xFE\xFF\x00H\x00i", 8), block("Hi")},
      {"timed text UTF-16 pair", kSampleTimedText, std::string("\x00\x06\xFE\xFF\xD8\x3D\xDE\x00", 8),
       block("\xF0\x9F\x98\x80")},
      {"timed text lone surrogates", kSampleTimedText, std::string("\x00\x08\xFE\xFF\xD8\x3D\x00H\xDC\x00", 10),
       block("\xEF\xBF\xBDH\xEF\xBF\xBD")},
      {"timed text UTF-16 too short", kSampleTimedText, std::string("\x00\x03\xFE\xFF\x00", 5), ""},
      {"timed text under 3 bytes", kSampleTimedText, std::string("\x00\x01", 2), ""},
      {"timed text empty", kSampleTimedText, std::string("\x00\x00\x00", 3), ""},
      {"ssa", kSampleSsa, "0,0,Default,,0,0,0,,{\\i1}Hello\\Nworld", block("Hello\nworld")},
      {"ssa escapes", kSampleSsa, "1,0,S,,0,0,0,fx,a\\hb\\nc\\q{unclosed", block("a b\nc\\q{unclosed")},
      {"ssa trailing backslash", kSampleSsa, "1,0,S,,0,0,0,,x\\", block("x\\")},
      {"ssa text keeps commas", kSampleSsa, "1,0,S,,0,0,0,,a, b", block("a, b")},
      {"ssa seven commas", kSampleSsa, "0,0,Default,,0,0,0", ""},
      {"ssa only an override", kSampleSsa, "0,0,Default,,0,0,0,,{\\pos(1,2)}", ""},
      {"utf8 CR LF and blank line", kSampleUtf8Text, "one\r\n\r\ntwo\r\n", block("one\ntwo")},
      {"utf8 line of spaces removed", kSampleUtf8Text, "Hello\n \t\nWorld", block("Hello\nWorld")},
      {"utf8 leading line feeds", kSampleUtf8Text, "\n\n  \nx  \n ", block("x")},
      {"utf8 only spaces and line feeds", kSampleUtf8Text, " \n \n\t", ""},
      {"utf8 bad bytes", kSampleUtf8Text, std::string("a\xC0\x80\0b", 5), block("a???b")},
      {"utf8 NUL and CR", kSampleUtf8Text, std::string("\0\r", 2), block("?")},
      {"utf8 FE FF is not UTF-16 here", kSampleUtf8Text, std::string("\xFE\xFF\x00H", 4), block("???H")},
      {"unknown kind", 7, "text", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(convert(c.kind, c.sample), c.want) << c.name;
}

TEST(WebvttConvert, TimesCapacityAndSkippedSamples) {
  // Only the start is clamped; the cue keeps its end at 0.5 s.
  EXPECT_EQ(convert(kSampleUtf8Text, "x", -kVttSecond / 2, kVttSecond / 2), "00:00:00.000 --> 00:00:00.500\nx\n\n");
  EXPECT_EQ(convert(kSampleUtf8Text, "x", kVttSecond, kVttSecond), "");
  EXPECT_EQ(convert(kSampleUtf8Text, "x", 0, 0), "");
  EXPECT_EQ(convert(kSampleUtf8Text, "x", -2 * kVttSecond, -kVttSecond), "");
  // Different in 100 ns but equal in milliseconds: the block would be an
  // equal-time cue, so the sample gives none.
  EXPECT_EQ(convert(kSampleUtf8Text, "x", 10 * kMs + 1, 10 * kMs + 9999), "");
  EXPECT_EQ(convert(kSampleUtf8Text, "x", -1, kMs - 1), "");
  // One unit apart is enough when the two times fall in different milliseconds.
  EXPECT_EQ(convert(kSampleUtf8Text, "x", 10 * kMs + 9999, 11 * kMs), "00:00:00.010 --> 00:00:00.011\nx\n\n");
  const std::string ten(10, 'a');
  // The capacity test uses a bound, not the real size: ten characters need 71 bytes of room
  // although the block takes 42, so 70 is refused.
  EXPECT_EQ(convert(kSampleUtf8Text, ten, 0, kVttSecond, 3 * 10 / 2 + 56 - 1), "");
  EXPECT_EQ(convert(kSampleUtf8Text, ten, 0, kVttSecond, 3 * 10 / 2 + 56), block(ten));
  uint8_t out[64];
  EXPECT_EQ(subtitle_sample_to_webvtt(out, sizeof(out), kSampleUtf8Text, 0, kVttSecond, nullptr, 0), 0u);
}

TEST(WebvttConvert, PlayerRulesReadUtf16InEveryKindAndSkipTheCapacityTest) {
  const WebvttSampleRules player{1, 0};
  // The prefix is 14 bytes, followed by a byte order mark and two UTF-16 units, 20 in all.
  std::string ssa("0,0,S,,0,0,0,,\xFE\xFF\x00H\x00i", 20);
  std::vector<uint8_t> out(64);
  uint64_t n = subtitle_sample_to_webvtt_with(player, out.data(), out.size(), kSampleSsa, 0, kVttSecond,
                                              reinterpret_cast<uint8_t*>(ssa.data()), ssa.size());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), n), block("Hi"));
  // Thirty characters give a bound of 3 * 30 / 2 + 56 = 101, over the 64 available, but the block
  // itself is 62 bytes and fits.
  const std::string long_text(30, 'b');
  std::string sample = long_text;
  EXPECT_EQ(subtitle_sample_to_webvtt(out.data(), out.size(), kSampleUtf8Text, 0, kVttSecond,
                                      reinterpret_cast<uint8_t*>(sample.data()), sample.size()),
            0u);
  n = subtitle_sample_to_webvtt_with(player, out.data(), out.size(), kSampleUtf8Text, 0, kVttSecond,
                                     reinterpret_cast<uint8_t*>(sample.data()), sample.size());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), n), block(long_text));
  // Without the capacity test a text that does not fit still gives nothing.
  sample = std::string(100, 'c');
  EXPECT_EQ(subtitle_sample_to_webvtt_with(player, out.data(), out.size(), kSampleUtf8Text, 0, kVttSecond,
                                           reinterpret_cast<uint8_t*>(sample.data()), sample.size()),
            0u);
}

// Whatever bytes a sample holds, each block written reads back as exactly one
// cue with the written times: that is what the output's rules are for.
TEST(WebvttConvert, RandomSamplesReadBackAsOneCueEach) {
  // The fixed seed repeats the same samples on each run, so a failure can be reproduced.
  std::mt19937 rng(11);
  // These bytes can form arrows, blank lines, override blocks, escapes, valid and broken UTF-8,
  // byte order marks and surrogates.
  const char alphabet[] = {'a', ' ', '\t', '\n', '\r', '\0', '-', '>', '{', '}', '\\', 'N', 'h', ',', '\xC3',
                           '\xA9', '\xFE', '\xFF', '\xD8', '\xDC'};
  for (int round = 0; round < 3000; ++round) {
    const uint32_t kind = rng() % 3;
    std::string sample;
    if (kind == kSampleSsa) sample = "0,0,S,,0,0,0,,";
    // The length says 32 but at most 23 bytes follow, so the sample's own size sets the limit.
    if (kind == kSampleTimedText) sample = std::string("\x00\x20", 2);
    const int length = static_cast<int>(rng() % 24);
    for (int i = 0; i < length; ++i) sample.push_back(alphabet[rng() % sizeof(alphabet)]);
    const int64_t start = static_cast<int64_t>(rng() % 5000) * kMs - 1000 * kMs + static_cast<int64_t>(rng() % kMs);
    // The cue lasts under 3 ms and may be empty, so some rounds collapse to equal milliseconds and
    // are skipped.
    const int64_t end = start + static_cast<int64_t>(rng() % (3 * kMs));
    std::string file = "WEBVTT\n\n";
    const std::string cue = convert(kind, sample, start, end);
    if (cue.empty()) continue;
    file += cue;
    media::core::Arena arena;
    media::core::arena_construct(&arena);
    ASSERT_TRUE(media::core::arena_init(&arena, 1 << 16));
    SubtitleCueList list;
    subtitle_cue_list_init(&list, ~0u);
    const TextView buffer{reinterpret_cast<const uint8_t*>(file.data()), file.size()};
    ASSERT_TRUE(subtitle_cues_load(&list, &arena, &buffer, 1)) << file;
    EXPECT_EQ(list.count, 1u) << file;
    EXPECT_EQ(list.bad_cues, 0u) << file;
    EXPECT_EQ(list.cues[0].start, (start < 0 ? 0 : start) / kMs * kMs);
    // The end needs no clamp: a written cue ends in a later millisecond than its clamped start, so
    // its end is above zero.
    EXPECT_EQ(list.cues[0].end, end / kMs * kMs);
    media::core::arena_release(&arena);
  }
}

}  // namespace
}  // namespace media::subtitles
