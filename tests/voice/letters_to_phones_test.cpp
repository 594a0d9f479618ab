#include "engine/voice/letters_to_phones.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/voice/formant_synth.h"
#include "tests/voice/voice_test_support.h"

namespace media::voice {
namespace {

using test::view_of;

// "" stands for a failed spelling.
std::string spell(const std::string& phrase, uint32_t variant, uint32_t capacity = kPhoneStringCapacity) {
  char out[kPhoneStringCapacity + 8];
  const uint32_t length = letters_to_phones(view_of(phrase), variant, out, capacity);
  if (length == 0) return "";
  EXPECT_EQ(length, std::strlen(out));
  return std::string(out, length);
}

std::string repeat_words(const char* word, uint32_t count) {
  std::string text;
  for (uint32_t i = 0; i < count; ++i) text += (i > 0 ? " " : "") + std::string(word);
  return text;
}

TEST(LettersToPhones, WordsInBothVariants) {
  struct Case {
    const char* phrase;
    const char* variant0;
    const char* variant1;
  };
  const Case cases[] = {
      {"cake", "k 'e I k", "k 'e I k"},  // silent e opens the a
      {"cat", "k 'ae t", "k 'a t"},
      {"tree", "t r 'i", "t r 'i"},
      {"moon", "m 'u n", "m 'u n"},
      {"cow", "k 'a U", "k 'a U"},
      {"rocket", "r 'O k @ t", "r 'a k E t"},  // the doubled ck closes the o
      {"car", "k 'a r", "k 'a r"},             // r-coloured
      {"carry", "k 'ae r i", "k 'a r i"},      // doubled r: an ordinary closed a
      {"knife", "n 'a I f", "n 'a I f"},
      {"phone", "f 'o n", "f 'o n"},
      {"box", "b 'O k s", "b 'a k s"},
      {"Hey Computer", "h 'e I | k 'O m p u t @ r", "h 'e I | k 'a m p u t @ r"},
      {"cat-dog", "k 'ae t | d 'O g", "k 'a t | d 'a g"},  // a hyphen splits words
      {"  don't\t", "d 'O n t", "d 'a n t"},               // "'" is dropped
      {"yes", "j 'E s", "j 'E s"},
      {"nigh", "n 'i", "n 'i"},                                  // gh silent after the start
      {"\xD7\xA0\xD7\x92\xD7\x9F", "n a g 'a n", "n a g 'a n"},  // נגן
      {"\xD7\x91\xD7\x99\xD7\xAA", "b 'i t", "b 'i t"},          // בית
      {"\xD7\x9B\xD7\x9C\xD7\x91", "k a l 'a v", "k a l 'a v"},  // כלב: k and v by position
      {"\xD7\xA9\xD7\x9C\xD7\x94", "S a l 'a", "S a l 'a"},      // שלה: final he
      {"\xD7\x95\xD7\x95\xD7\x93", "v 'a d", "v 'a d"},          // וו: one v, then a consonant
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spell(c.phrase, 0), c.variant0) << c.phrase;
    EXPECT_EQ(spell(c.phrase, 1), c.variant1) << c.phrase;
  }
}

TEST(LettersToPhones, RefusedPhrases) {
  const char* refused[] = {
      "",                   // nothing
      " \t ",               // nothing once trimmed
      "cat 9",              // a digit
      "cat.",               // other ASCII
      "cat\xD7\xA0",        // Hebrew and Latin in one word
      "\xD7\xA0",           // a Hebrew word without a vowel
      "\xC3\xA9t\xC3\xA9",  // not Hebrew letters
      "\xD7",               // a cut sequence
  };
  for (const char* phrase : refused) EXPECT_EQ(spell(phrase, 0), "") << phrase;
  // Mixed scripts across words are fine.
  EXPECT_EQ(spell("cat \xD7\x91\xD7\x99\xD7\xAA", 0), "k 'ae t | b 'i t");
}

TEST(LettersToPhones, LengthLimits) {
  const std::string sixty_three = repeat_words("cat", 16);  // 63 bytes
  const std::string sixty_four = sixty_three + "s";
  ASSERT_EQ(sixty_three.size(), 63u);
  EXPECT_NE(spell(sixty_three, 0), "");
  EXPECT_EQ(spell(sixty_four, 0), "");
  // Spaces around the phrase do not count.
  EXPECT_NE(spell("  " + sixty_three + " \t", 0), "");
  // The output's room is checked before every append, terminator included.
  EXPECT_EQ(spell("cat", 0, 8), "k 'ae t");
  EXPECT_EQ(spell("cat", 0, 7), "");
  EXPECT_EQ(spell("cat", 0, 1), "");
  // 33 Hebrew letters are too many for one word.
  std::string long_hebrew;
  for (int i = 0; i < 33; ++i) long_hebrew += "\xD7\xA0";
  EXPECT_EQ(spell(long_hebrew, 0), "");

  const std::string thirty_one = repeat_words("cat", 8);  // 31 bytes
  ASSERT_EQ(thirty_one.size(), 31u);
  EXPECT_TRUE(wake_word_pronounceable(view_of(thirty_one)));
  EXPECT_FALSE(wake_word_pronounceable(view_of(thirty_one + "s")));
  EXPECT_TRUE(wake_word_pronounceable(view_of(" Hey Computer ")));
  EXPECT_TRUE(wake_word_pronounceable(view_of("\xD7\xA0\xD7\x92\xD7\x9F")));
  EXPECT_FALSE(wake_word_pronounceable(view_of("r2d2")));
  EXPECT_FALSE(wake_word_pronounceable(view_of("")));
}

TEST(LettersToPhones, EveryPhoneOfEverySpellingIsKnown) {
  // The spelled names are inventory phones (a name with a space is two).
  const char* phrases[] = {"church", "judge", "quick", "whistle", "wrong", "science", "thought",   "view",
                           "beauty", "boy",   "saw",   "new",     "rain",  "fox",     "xylophone", "singing"};
  for (const char* phrase : phrases) {
    const std::string phones = spell(phrase, 0);
    ASSERT_NE(phones, "") << phrase;
    EXPECT_TRUE(wake_word_pronounceable(view_of(phrase))) << phrase << ": " << phones;
  }
  EXPECT_EQ(spell("church", 0), "tS '@ r tS");
  EXPECT_EQ(spell("judge", 0), "d Z 'V d d Z");
  EXPECT_EQ(spell("fox", 0), "f 'O k s");
  EXPECT_EQ(spell("xylophone", 0), "z 'a I l o f o n");
}

TEST(PhoneList, OverflowIsFlagged) {
  PhoneList list;
  phone_list_init(&list);
  for (uint32_t i = 0; i < kPhoneListCapacity; ++i) ASSERT_NE(phone_list_add(&list, "t", 0, 0), nullptr);
  EXPECT_EQ(list.overflow, 0);
  EXPECT_EQ(phone_list_add(&list, "t", 0, 0), nullptr);
  EXPECT_EQ(list.overflow, 1);
  EXPECT_EQ(list.count, kPhoneListCapacity);
}

TEST(TrimLower, Cases) {
  char out[8];
  EXPECT_TRUE(trim_lower(view_of(" \tHeY 1\t"), out, sizeof(out)));
  EXPECT_STREQ(out, "hey 1");
  EXPECT_FALSE(trim_lower(view_of("  "), out, sizeof(out)));
  EXPECT_TRUE(trim_lower(view_of("ABCDEFG"), out, 8));
  EXPECT_FALSE(trim_lower(view_of("ABCDEFGH"), out, 8));
}

}  // namespace
}  // namespace media::voice
