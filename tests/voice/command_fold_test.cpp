/*
 * Checks how spoken or typed text is cut into tokens and folded to one spelling, and how language
 * codes are brought to one three-letter form. Most cases tokenize a short UTF-8 text into a
 * CommandTokens and compare the folded bytes, the flags or the mapping back to raw bytes. The
 * limits are tested on both sides of their edges. The Latin letters are instead folded one code
 * point at a time and compared with an expectation computed through ICU.
 */
#include "engine/voice/command_fold.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>

#include <string>

#include "tests/voice/voice_test_support.h"

namespace media::voice {
namespace {

using test::folded_words;
using test::view_of;

TEST(CommandFold, TokensFoldToOneSpelling) {
  struct Case {
    const char* text;
    const char* folded;
  };
  const Case cases[] = {
      {"ＰＡＵＳＥ", "pause"},
      {"Pause", "pause"},
      {"Café", "cafe"},
      {"Ёлка ЙОД", "елка иод"},
      {"«pause»", "pause"},
      {"pause!!!", "pause"},
      {"١٠", "10"},
      {"۱۲", "12"},
      {"مكتبة ى ک", "مكتبه ي ك"},
      {"it’s", "it's"},
      {"e\xCC\x81t\xC3\xA9", "ete"},  // combining acute dropped
      {"  two\twords\xE2\x80\x83here ", "two words here"},
      {"\xE2\x80\x8B\xE2\x80\x8Bzero", "zero"},  // format characters do not start a token
      {"「再生」", "再生"},
      {"\"\"", ""},
  };
  // A token made of nothing but punctuation, such as the pair of quotes, leaves no folded word
  // behind.
  for (const Case& c : cases) {
    CommandTokens tokens;
    EXPECT_EQ(folded_words(c.text, &tokens), c.folded) << c.text;
  }
}

TEST(CommandFold, LeadOffsetAndRawBytes) {
  CommandTokens tokens;
  ASSERT_EQ(command_tokenize(view_of("«pause»"), &tokens), CommandResult::Ok);
  ASSERT_EQ(tokens.count, 1u);
  EXPECT_EQ(tokens.tokens[0].lead_offset, 2u);
  // The raw length spans the quotes too: « and » take two bytes each in UTF-8, so 2 + 5 + 2 = 9.
  EXPECT_EQ(tokens.tokens[0].raw_length, 9u);
  EXPECT_EQ(command_token_raw_bytes(tokens.tokens[0], 0), 2u);
  // Maps a count of folded bytes back to raw bytes from the token's start: the lead of 2 plus
  // "pau" gives 5.
  EXPECT_EQ(command_token_raw_bytes(tokens.tokens[0], 3), 5u);
  // Two raw bytes (é) make one folded byte (e).
  ASSERT_EQ(command_tokenize(view_of("écran"), &tokens), CommandResult::Ok);
  EXPECT_EQ(command_token_raw_bytes(tokens.tokens[0], 1), 2u);
  EXPECT_EQ(command_token_raw_bytes(tokens.tokens[0], 2), 3u);
}

TEST(CommandFold, LimitsOfTextAndTokens) {
  CommandTokens tokens;
  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += "w" + std::to_string(i) + " ";
  ASSERT_EQ(command_tokenize(view_of(seventeen), &tokens), CommandResult::Ok);
  // The seventeenth word is dropped and flagged, but the call still returns Ok, so a caller has to
  // look at too_many. The kept words are the first sixteen, w0 to w15.
  EXPECT_EQ(tokens.count, 16u);
  EXPECT_EQ(tokens.too_many, 1);
  EXPECT_EQ(test::text_of(tokens.tokens[15].folded, tokens.tokens[15].folded_length), "w15");

  ASSERT_EQ(command_tokenize(view_of(std::string(50, 'a')), &tokens), CommandResult::Ok);
  EXPECT_EQ(tokens.tokens[0].too_long, 1);
  EXPECT_EQ(tokens.tokens[0].folded_length, 45u);
  ASSERT_EQ(command_tokenize(view_of(std::string(45, 'a')), &tokens), CommandResult::Ok);
  EXPECT_EQ(tokens.tokens[0].too_long, 0);
  // Multi-byte letters stop at the limit without overrunning the 48 bytes.
  std::string hebrew;
  for (int i = 0; i < 30; ++i) hebrew += "ש";
  ASSERT_EQ(command_tokenize(view_of(hebrew), &tokens), CommandResult::Ok);
  EXPECT_EQ(tokens.tokens[0].too_long, 1);
  // A letter is still taken while fewer than 45 bytes are used: 22 letters make 44 bytes, the 23rd
  // brings 46 and the 24th is refused. Even a four-byte letter after 44 bytes would end at 48.
  EXPECT_EQ(tokens.tokens[0].folded_length, 46u);

  EXPECT_EQ(command_tokenize(view_of(std::string(512, 'a')), &tokens), CommandResult::Ok);
  EXPECT_EQ(command_tokenize(view_of(std::string(513, 'a')), &tokens), CommandResult::TooLong);
  // 0xFF cannot occur in UTF-8, and C0 AF is an overlong form of "/". One bad sequence refuses the
  // whole text, even after a good word.
  EXPECT_EQ(command_tokenize(view_of("\xFF"), &tokens), CommandResult::InvalidText);
  EXPECT_EQ(command_tokenize(view_of("pause \xC0\xAF"), &tokens), CommandResult::InvalidText);
  EXPECT_EQ(command_tokenize(view_of(""), &tokens), CommandResult::Ok);
  EXPECT_EQ(tokens.count, 0u);
}

TEST(CommandFold, LanguageCodes) {
  struct Case {
    const char* code;
    const char* normal;  // "" when refused
  };
  // Two-letter codes and older three-letter ones map to one form. An unknown three-letter code
  // passes through, while an unknown two-letter one is refused, as are "und" and "zxx".
  const Case cases[] = {
      {"EN", "eng"}, {"iw", "heb"}, {"ger", "deu"}, {"und", ""}, {"xyz", "xyz"}, {"english", ""},
      {"e", ""},     {"e1", ""},   {"Fre", "fra"}, {"zxx", ""}, {"nl", "nld"},  {"xx", ""},
  };
  for (const Case& c : cases) {
    const LanguageCode code = language_code_normalise(view_of(c.code));
    EXPECT_STREQ(code.code, c.normal) << c.code;
    // The terminator is in place for refused codes too, so the result can be read as a string
    // either way.
    EXPECT_EQ(code.code[3], 0);
  }
  EXPECT_STREQ(language_name_english(view_of("fr")), "French");
  EXPECT_STREQ(language_name_native(view_of("heb")), "עברית");
  EXPECT_STREQ(language_name_native(view_of("jpn")), "日本語");
  // A code can normalise without having a name: "nl" becomes "nld" above, yet the name lookup
  // returns null, which callers must handle.
  EXPECT_EQ(language_name_english(view_of("nld")), nullptr);
  EXPECT_STREQ(language_table_code(0), "eng");
  EXPECT_STREQ(language_table_code(10), "por");
  EXPECT_EQ(language_table_code(11), nullptr);
}

// Across Latin-1 and Latin Extended-A, the fold agrees with ICU's lower case
// followed by canonical decomposition with the combining marks removed;
// letters whose stroke or dot ICU does not decompose are mapped by the
// stated ranges instead, and ſ follows the core fold's lowering to s.
TEST(CommandFold, LatinFoldMatchesIcu) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
  ASSERT_TRUE(U_SUCCESS(status));
  struct Exception {
    uint32_t code_point;
    uint32_t folded;
  };
  const Exception exceptions[] = {
      {0xD8, 'o'},  {0xF8, 'o'},  {0x110, 'd'}, {0x111, 'd'}, {0x126, 'h'}, {0x127, 'h'}, {0x131, 'i'},
      {0x13F, 'l'}, {0x140, 'l'}, {0x141, 'l'}, {0x142, 'l'}, {0x166, 't'}, {0x167, 't'}, {0x17F, 's'},
  };
  for (uint32_t c = 0xC0; c <= 0x17F; ++c) {
    uint32_t expected = static_cast<uint32_t>(u_tolower(static_cast<UChar32>(c)));
    // One UTF-16 unit is enough, because the lower case of each code point in this range lies
    // below U+10000.
    UChar source[2] = {static_cast<UChar>(expected), 0};
    UChar decomposed[8];
    // Reset on each round, since ICU functions do nothing when handed a status that already holds
    // a failure.
    status = U_ZERO_ERROR;
    const int32_t length = unorm2_normalize(nfd, source, 1, decomposed, 8, &status);
    ASSERT_TRUE(U_SUCCESS(status));
    bool marks_only = length > 1;
    for (int32_t i = 1; i < length; ++i) marks_only = marks_only && decomposed[i] >= 0x300 && decomposed[i] <= 0x36F;
    // É, for example, lowers to é and decomposes to e plus U+0301, so e is expected. Æ has no
    // decomposition and is expected as æ.
    if (marks_only && decomposed[0] < 0x80) expected = decomposed[0];
    for (const Exception& exception : exceptions) {
      // Matched on the original code point, not its lower case, which is why the table lists both
      // cases of a letter.
      if (exception.code_point == c) expected = exception.folded;
    }
    EXPECT_EQ(text_fold_char(c), expected) << std::hex << "U+" << c;
  }
}

}  // namespace
}  // namespace media::voice
