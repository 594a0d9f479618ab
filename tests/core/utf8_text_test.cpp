/*
 * Checks the strict UTF-8 decoder and the functions for encoding, folding, normalising, truncating
 * and converting to UTF-16. The decoder is compared with Python's: fixed and random byte strings
 * go to a file as hex, a script answers with one line for each, and both answers are compared as
 * text in the same order. The other tests use small tables and literals with results worked out by
 * hand.
 */
#include "engine/base/utf8_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/core/test_support.h"

namespace media::core {
namespace {

using Bytes = std::vector<uint8_t>;

// Decodes a whole text the way the engine does, one strict sequence at a time.
std::string engine_decode(const Bytes& bytes) {
  // The answer is compared as a string with the script's line, so the spellings here must match
  // it: "-" for an empty text, "err" for a refused one, otherwise lowercase hex numbers with one
  // space between them.
  if (bytes.empty()) return "-";
  TextView view{bytes.data(), bytes.size()};
  std::ostringstream out;
  bool first = true;
  while (view.size > 0) {
    uint32_t cp = 0;
    TextView before = view;
    if (!utf8_decode_next(&view, &cp)) {
      EXPECT_EQ(view.data, before.data) << "a failed decode must not advance";
      // One bad sequence refuses the whole text, and code points already decoded are dropped.
      return "err";
    }
    out << (first ? "" : " ") << std::hex << cp;
    first = false;
  }
  return out.str();
}

std::string hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

TEST(Utf8Decode, AgreesWithPythonStrictDecoder) {
  // The valid rows sit at the edges of each length: U+007F, U+0080, U+07FF, U+0800, U+FFFF,
  // U+10000 and U+10FFFF.
  std::vector<Bytes> cases = {
      {},
      {0x41},
      {0x7F},
      {0xC2, 0x80},
      {0xDF, 0xBF},
      {0xE0, 0xA0, 0x80},
      {0xEF, 0xBF, 0xBF},
      {0xF0, 0x90, 0x80, 0x80},
      {0xF4, 0x8F, 0xBF, 0xBF},
      {0xC0, 0x80},              // overlong NUL
      {0xC1, 0xBF},              // overlong
      {0xE0, 0x80, 0x80},        // overlong three-byte
      {0xF0, 0x80, 0x80, 0x80},  // overlong four-byte
      {0xED, 0xA0, 0x80},        // surrogate
      {0xED, 0xBF, 0xBF},        // surrogate
      {0xF4, 0x90, 0x80, 0x80},  // above U+10FFFF
      {0xF5, 0x80, 0x80, 0x80},
      {0xFF},
      {0x80},
      {0xC2},
      {0xE2, 0x82},
      {0xC2, 0x41},
      {0xE2, 0x82, 0xAC, 0x80},
  };
  // The seed is fixed and the standard defines this generator's output, so each run tests the same
  // strings and a failure can be repeated.
  std::mt19937 random(12345);
  // Random strings built from pieces that look like UTF-8, so that many of
  // them are nearly valid: the interesting region for a strict decoder.
  const std::vector<uint8_t> leads = {0x00, 0x41, 0x7F, 0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
                                      0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  for (int i = 0; i < 3000; ++i) {
    Bytes bytes;
    int pieces = 1 + static_cast<int>(random() % 4);
    for (int p = 0; p < pieces; ++p) {
      bytes.push_back(leads[random() % leads.size()]);
      // A piece is one lead byte and up to three more. About four in five of those are
      // continuation bytes, 0x80 to 0xBF, and the rest can be any value. Lengths often fail to
      // match the lead, which gives cut-off and overlong sequences.
      int tail = static_cast<int>(random() % 4);
      for (int t = 0; t < tail; ++t) {
        bytes.push_back(random() % 5 == 0 ? static_cast<uint8_t>(random()) : static_cast<uint8_t>(0x80 | (random() % 64)));
      }
    }
    cases.push_back(bytes);
  }
  const std::string input = test::temp_path("utf8_cases.txt");
  {
    // The inner scope closes the file, and so flushes it, before the script reads it. The empty
    // case becomes an empty line, which keeps cases and answers in step.
    std::ofstream file(input);
    for (const Bytes& c : cases) file << hex(c) << "\n";
  }
  int status = 0;
  const std::string output = test::run_command(std::string(VELIO_SYSTEM_PYTHON) + " " + VELIO_SOURCE_DIR +
                                                   "/tests/core/utf8_oracle.py " + input,
                                               &status);
  // Removed before the status is checked, since a failed ASSERT leaves the test at once.
  std::remove(input.c_str());
  ASSERT_EQ(status, 0) << output;
  std::istringstream lines(output);
  std::string expected;
  size_t disagreements = 0;
  for (const Bytes& c : cases) {
    // Stops if the script printed too few lines; otherwise the previous answer would be compared
    // again.
    ASSERT_TRUE(std::getline(lines, expected));
    // U+0000 is the engine's one deliberate difference: it never decodes.
    bool has_nul = false;
    // The numbers are hex without padding, so U+0000 is exactly "0". A text containing it is
    // expected to fail as a whole, just as engine_decode answers.
    std::istringstream cps(expected);
    for (std::string cp; cps >> cp;) has_nul |= cp == "0";
    if (has_nul) expected = "err";
    const std::string actual = engine_decode(c);
    // Details are printed for the first nine disagreements only, while the count goes on for the
    // final check.
    if (actual != expected && ++disagreements < 10) {
      ADD_FAILURE() << "bytes " << hex(c) << ": engine " << actual << ", python " << expected;
    }
  }
  EXPECT_EQ(disagreements, 0u);
}

TEST(Utf8Encode, RoundTripsEveryLength) {
  // The lowest and highest values around each change of length, from one byte to four.
  for (uint32_t cp : {0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    uint8_t bytes[4];
    uint32_t n = utf8_write_code_point(cp, bytes);
    TextView view{bytes, n};
    uint32_t back = 0;
    ASSERT_TRUE(utf8_decode_next(&view, &back)) << std::hex << cp;
    EXPECT_EQ(back, cp);
    // Nothing may be left over: the length the encoder returned must be the length the decoder
    // consumed.
    EXPECT_EQ(view.size, 0u);
  }
}

// Each row: code point, fold with lower, fold without lower.
TEST(UnicodeFold, Table) {
  struct Row {
    uint32_t in, lower, plain;
  };
  // A result of 0 means the code point is dropped. 0x200B goes in both modes, 0x5B8 only with
  // lower. Many rows test gaps and edges: 0xD7 lies among the capitals 0xC0 to 0xDE but stays as
  // it is. Pairs start on even numbers in some ranges and odd ones in others, so 0x100 becomes
  // 0x101 and 0x139 becomes 0x13A.
  const Row rows[] = {
      {0x41, 0x61, 0x41},      {0x09, 0x20, 0x20},      {0xA0, 0x20, 0x20},      {0x3000, 0x20, 0x20},
      {0x2029, 0x20, 0x20},    {0x200B, 0, 0},          {0xFEFF, 0, 0},          {0xAD, 0, 0},
      {0x2066, 0, 0},          {0xC0, 0xE0, 0xC0},      {0xD7, 0xD7, 0xD7},      {0xDE, 0xFE, 0xDE},
      {0xDF, 0xDF, 0xDF},      {0x130, 0x69, 0x130},    {0x178, 0xFF, 0x178},    {0x17F, 0x73, 0x17F},
      {0x100, 0x101, 0x100},   {0x101, 0x101, 0x101},   {0x139, 0x13A, 0x139},   {0x13A, 0x13A, 0x13A},
      {0x179, 0x17A, 0x179},   {0x131, 0x131, 0x131},   {0x138, 0x138, 0x138},   {0x149, 0x149, 0x149},
      {0x14A, 0x14B, 0x14A},   {0x180, 0x180, 0x180},   {0x386, 0x3AC, 0x386},   {0x388, 0x3AD, 0x388},
      {0x38C, 0x3CC, 0x38C},   {0x38E, 0x3CD, 0x38E},   {0x38F, 0x3CE, 0x38F},   {0x391, 0x3B1, 0x391},
      {0x3A2, 0x3A2, 0x3A2},   {0x3A3, 0x3C3, 0x3A3},   {0x387, 0x387, 0x387},   {0x3C2, 0x3C3, 0x3C2},
      {0x401, 0x451, 0x401},   {0x410, 0x430, 0x410},   {0x42F, 0x44F, 0x42F},   {0x430, 0x430, 0x430},
      {0x460, 0x461, 0x460},   {0x482, 0x482, 0x482},   {0x48A, 0x48B, 0x48A},   {0x4C0, 0x4CF, 0x4C0},
      {0x4C1, 0x4C2, 0x4C1},   {0x4CF, 0x4CF, 0x4CF},   {0x4D0, 0x4D1, 0x4D0},   {0x52E, 0x52F, 0x52E},
      {0x531, 0x561, 0x531},   {0x556, 0x586, 0x556},   {0x5B8, 0, 0x5B8},       {0x5BF, 0, 0x5BF},
      {0x5C7, 0, 0x5C7},       {0x5D0, 0x5D0, 0x5D0},   {0x64B, 0, 0x64B},       {0x640, 0, 0x640},
      {0x670, 0, 0x670},       {0x6E7, 0, 0x6E7},       {0x622, 0x627, 0x622},   {0x623, 0x627, 0x623},
      {0x625, 0x627, 0x625},   {0x624, 0x624, 0x624},   {0xFF21, 0xFF41, 0xFF21}, {0xFF3A, 0xFF5A, 0xFF3A},
      {0xFF41, 0xFF41, 0xFF41}, {0x4E2D, 0x4E2D, 0x4E2D}, {0x61C, 0, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(unicode_fold(r.in, true), r.lower) << std::hex << "U+" << r.in;
    EXPECT_EQ(unicode_fold(r.in, false), r.plain) << std::hex << "U+" << r.in;
  }
}

std::string normalize(const std::string& text, uint32_t flags, uint64_t capacity = 0) {
  // The extra byte keeps the buffer from being empty when the text is.
  std::vector<uint8_t> out(text.size() + 1);
  // A capacity of 0 stands for the input's own size. Failure is turned into a marker string so
  // that the tables can list it like any other result.
  uint64_t n = text_normalize(text_view(text.data(), text.size()), out.data(),
                              capacity ? capacity : text.size(), flags);
  if (n == kTextNormalizeFailed) return "<failed>";
  return std::string(reinterpret_cast<char*>(out.data()), n);
}

TEST(TextNormalize, Table) {
  struct Row {
    const char* in;
    uint32_t flags;
    const char* out;
  };
  // Some literals are split because a following letter such as B would be read as part of the hex
  // escape. Entities are decoded once and the result is not scanned again for tags, so "&lt;i&gt;"
  // gives "<i>". Their names are case-sensitive, and a decoded "&nbsp;" merges with the space
  // beside it.
  const Row rows[] = {
      {"\xC3\x80" "B  C", kTextLower, "\xC3\xA0" "b c"},
      {"\xC3\x80" "B  C", 0, "\xC3\x80" "B C"},
      {"a<b>b</b>&amp;c&lrm;", kTextStripMarkup, "ab&c"},
      {"a<b>b</b>&amp;c&lrm;", 0, "a<b>b</b>&amp;c&lrm;"},
      {"a < b", kTextStripMarkup, "a < b"},
      {"&lt;i&gt;", kTextStripMarkup, "<i>"},
      {"&AMP;", kTextStripMarkup, "&AMP;"},
      {"x&nbsp; y", kTextStripMarkup, "x y"},
      {" \xC2\xA0\xE3\x80\x80", 0, " "},
      {"  lead", 0, " lead"},
      {"\xD7\xA9\xD6\xB8\xD7\x81\xD7\x9C\xD7\x95\xD6\xB9\xD7\x9D", kTextLower, "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},
      {"\xD8\xA3\xD8\xA5\xD8\xA2\xD8\xA4", kTextLower, "\xD8\xA7\xD8\xA7\xD8\xA7\xD8\xA4"},
      {"\xCE\x86\xD0\x81\xC4\xB0\xC5\xBF\xEF\xBC\xA1", kTextLower, "\xCE\xAC\xD1\x91i" "s\xEF\xBD\x81"},
      {"", 0, ""},
      {"\xC0\x80", 0, "<failed>"},
      {"\xED\xA0\x80", 0, "<failed>"},
      {"\xF4\x90\x80\x80", 0, "<failed>"},
      {"\x80", 0, "<failed>"},
  };
  for (const Row& r : rows) EXPECT_EQ(normalize(r.in, r.flags), r.out) << r.in;
  // The length is given explicitly so that the zero byte reaches the normaliser instead of ending
  // the string.
  EXPECT_EQ(normalize(std::string("a\0b", 3), 0), "<failed>");
}

TEST(TextNormalize, CapacityBelowInputFailsEvenIfFoldingShortens) {
  const std::string text = "a\xE2\x80\x8B" "b";  // the zero-width space folds away
  // The input has 1 + 3 + 1 = 5 bytes. A capacity of 4 is refused although the result needs only
  // 2, so callers must size the output by the input.
  EXPECT_EQ(normalize(text, 0, text.size() - 1), "<failed>");
  EXPECT_EQ(normalize(text, 0, text.size()), "ab");
}

TEST(TextTruncate, CutsOnlyWholeSequences) {
  // Two letters and a euro sign formatted into five bytes: two of its three
  // bytes fit before the terminator.
  char five[5];
  std::memcpy(five, "ab\xE2\x82", 4);
  five[4] = '\xAC';
  // The terminator replaces AC, which leaves E2 82, an unfinished sequence that has to go as well.
  text_truncate_utf8(five, sizeof(five));
  EXPECT_STREQ(five, "ab");
  char four[4] = "abc";
  text_truncate_utf8(four, sizeof(four));
  EXPECT_STREQ(four, "abc");
  char whole[6] = "a\xE2\x82\xAC";  // fits with room to spare: untouched
  text_truncate_utf8(whole, sizeof(whole));
  EXPECT_STREQ(whole, "a\xE2\x82\xAC");
  // The euro sign ends at index 3, so it is complete once index 4 is the terminator. Always
  // dropping the last sequence would fail here.
  char exact[5] = {'a', '\xE2', '\x82', '\xAC', 'x'};  // the last byte becomes the terminator
  text_truncate_utf8(exact, sizeof(exact));
  EXPECT_STREQ(exact, "a\xE2\x82\xAC");
  text_truncate_utf8(nullptr, 0);
}

TEST(Utf8ToUtf16, ConvertsSurrogatePairsAndRefusesWhatDoesNotFit) {
  uint16_t out[8];
  // One unit for the letter, two for U+1F600 and one for the terminator make exactly 4. With room
  // for 3 the call refuses instead of cutting the text short.
  ASSERT_TRUE(utf8_to_utf16("a\xF0\x9F\x98\x80", out, 4));
  EXPECT_EQ(out[0], 0x61);
  EXPECT_EQ(out[1], 0xD83D);
  EXPECT_EQ(out[2], 0xDE00);
  EXPECT_EQ(out[3], 0);
  EXPECT_FALSE(utf8_to_utf16("a\xF0\x9F\x98\x80", out, 3));
  EXPECT_FALSE(utf8_to_utf16("\xC0\x80", out, 8));
  EXPECT_FALSE(utf8_to_utf16(nullptr, out, 8));
  EXPECT_FALSE(utf8_to_utf16("a", out, 0));
  // Even an empty text needs one unit for its terminator, which is why a capacity of 0 is refused
  // above.
  ASSERT_TRUE(utf8_to_utf16("", out, 1));
  EXPECT_EQ(out[0], 0);
}

}  // namespace
}  // namespace media::core
