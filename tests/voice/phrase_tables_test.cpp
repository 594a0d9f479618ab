/*
 * Pins the contents of the built-in phrase and word tables and checks that the tokeniser, the word
 * classes and the bucket index agree with them. The count, folding and index tests loop over
 * kTables, so a table listed there is covered by all three. The tests about phrase shape read
 * intent_phrase_table alone. The expected numbers are exact, so an edit to the phrase data has to
 * be matched by an edit here.
 */
#include "engine/voice/phrase_tables.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/voice/voice_test_support.h"

namespace media::voice {
namespace {

using test::folded_words;

// Uses the row's length and not a terminator, so comparisons cover exactly the bytes the row
// claims.
std::string row_text(const PhraseRow& row) { return std::string(row.text, row.length); }

// A table with its expected sizes. The name goes into failure messages, because the loops run one
// assertion for many tables.
struct NamedTable {
  const char* name;
  const PhraseTable& table;
  uint32_t rows;
  uint32_t heads;
};

// Rows can outnumber heads: 3400 rows on 2048 heads leave at least 1352 rows that are not first in
// their bucket, so lookups depend on the chain and not only on the head.
const NamedTable kTables[] = {
    {"intent_phrase_table", intent_phrase_table(), 3400, 2048},
    {"intent_word_class_table", intent_word_class_table(), 206, 512},
    {"intent_number_word_table", intent_number_word_table(), 144, 512},
    {"intent_unit_word_table", intent_unit_word_table(), 87, 512},
    {"ordinal_word_table", ordinal_word_table(), 260, 256},
    {"track_word_table", track_word_table(), 412, 1024},
    {"request_opener_table", request_opener_table(), 112, 256},
    {"politeness_phrase_table", politeness_phrase_table(), 17, 64},
    {"politeness_tail_table", politeness_tail_table(), 17, 64},
    {"softener_phrase_table", softener_phrase_table(), 17, 64},
    {"softener_tail_table", softener_tail_table(), 17, 64},
};

TEST(PhraseTables, CountsAndHeadCountsAsStated) {
  for (const NamedTable& named : kTables) {
    EXPECT_EQ(named.table.count, named.rows) << named.name;
    EXPECT_EQ(named.table.head_count, named.heads) << named.name;
  }
  // These lists are not in kTables, so their counts are pinned one by one.
  EXPECT_EQ(japanese_verb_ending_table().count, 26u);
  EXPECT_EQ(gerund_synonym_table().count, 34u);
  EXPECT_EQ(quote_pair_table().count, 9u);
  EXPECT_EQ(chinese_polite_prefixes().count, 4u);
  EXPECT_EQ(japanese_polite_suffixes().count, 4u);
}

// The main table is 85 runs of rows sharing one code.
TEST(PhraseTables, MainTableIsEightyFiveRuns) {
  const PhraseTable& table = intent_phrase_table();
  uint32_t runs = 0;
  for (uint32_t r = 0; r < table.count; ++r) {
    // A run starts wherever the code differs from the row before, so a code that came back later
    // in the table would count as a second run. Row 0 is tested first because it has no row before
    // it.
    if (r == 0 || table.rows[r].code != table.rows[r - 1].code) ++runs;
    // The mask covers bits 16 to 31 only; bits above 31 are not checked here.
    EXPECT_EQ(table.rows[r].code & 0xFFFF0000u, 0u) << "bits 16-31 must be zero: " << row_text(table.rows[r]);
  }
  EXPECT_EQ(runs, 85u);
}

// Tokenising and folding an entry gives the entry back, and no table repeats
// a text (the tail tables repeat their leading twins by design).
TEST(PhraseTables, EveryEntryIsFoldedAndUnique) {
  for (const NamedTable& named : kTables) {
    // The set is new for each table, so two tables may share a text but one table may not hold it
    // twice.
    std::set<std::string> seen;
    for (uint32_t r = 0; r < named.table.count; ++r) {
      const std::string text = row_text(named.table.rows[r]);
      CommandTokens tokens;
      // An entry that folding changed would differ from what the tokeniser makes of the same words
      // in a command.
      EXPECT_EQ(folded_words(text, &tokens), text) << named.name;
      EXPECT_TRUE(seen.insert(text).second) << named.name << " repeats " << text;
    }
  }
  // These row lists get the folding check but no check for repeats.
  const RowList lists[] = {japanese_verb_ending_table(), chinese_polite_prefixes(), japanese_polite_suffixes(),
                           unit_one_words(), times_words(), times_prefix_words(), percent_phrases(),
                           volume_particles()};
  for (const RowList& list : lists) {
    for (uint32_t r = 0; r < list.count; ++r) {
      CommandTokens tokens;
      EXPECT_EQ(folded_words(row_text(list.rows[r]), &tokens), row_text(list.rows[r]));
    }
  }
  const PairList gerunds = gerund_synonym_table();
  for (uint32_t r = 0; r < gerunds.count; ++r) {
    CommandTokens tokens;
    // Only the second text of each pair has to be in folded form; the first is not checked.
    const std::string plain(gerunds.rows[r].second, gerunds.rows[r].second_length);
    EXPECT_EQ(folded_words(plain, &tokens), plain);
  }
}

// Both limits are exact, so a longer phrase fails here even when nothing else breaks. The length
// is in bytes, so a Hebrew or Japanese letter counts more than once.
TEST(PhraseTables, LargestPhraseAndMostWords) {
  const PhraseTable& table = intent_phrase_table();
  uint64_t longest = 0;
  uint32_t most_words = 0;
  for (uint32_t r = 0; r < table.count; ++r) {
    longest = std::max(longest, table.rows[r].length);
    uint32_t words = 1;
    // Words are counted as spaces plus one, so "volume up" gives 2. This holds only while single
    // spaces separate the words.
    for (uint64_t i = 0; i < table.rows[r].length; ++i) words += table.rows[r].text[i] == ' ';
    most_words = std::max(most_words, words);
  }
  EXPECT_EQ(longest, 66u);
  EXPECT_EQ(most_words, 7u);
}

TEST(PhraseTables, FnvVectors) {
  // Empty input must return the starting value of the hash, and a null pointer is accepted when
  // the size is 0.
  EXPECT_EQ(fnv1a32(nullptr, 0), 0x811C9DC5u);
  EXPECT_EQ(fnv1a32(reinterpret_cast<const uint8_t*>("a"), 1), 0xE40C292Cu);
  EXPECT_EQ(fnv1a32(reinterpret_cast<const uint8_t*>("foobar"), 6), 0xBF9CF968u);
}

// Every row is found by walking its own key's bucket, and a bucket returns
// its rows in increasing table order.
TEST(PhraseTables, IndexReachesEveryRowInTableOrder) {
  for (const NamedTable& named : kTables) {
    const PhraseTable& table = named.table;
    for (uint32_t r = 0; r < table.count; ++r) {
      const TextView key = phrase_row_key(table.rows[r], table.key);
      bool found = false;
      uint32_t previous = 0;
      // Without this flag a bucket that starts at row 0 would fail, since 0 is not greater than
      // the initial previous of 0.
      bool first = true;
      for (uint32_t walk = phrase_index_first(table, key.data, key.size); walk != kPhraseIndexEnd;
           walk = phrase_index_next(table, walk)) {
        if (!first) {
          EXPECT_GT(walk, previous) << named.name;
        }
        first = false;
        previous = walk;
        // The walk goes on after the row is found, so the order is checked over the whole bucket,
        // including rows that come after r.
        found = found || walk == r;
      }
      EXPECT_TRUE(found) << named.name << " row " << r;
    }
  }
}

// A phrase written with spaces is keyed by its first word, while the Japanese phrase is keyed by
// its first character.
TEST(PhraseTables, KeysAndWordClasses) {
  const PhraseTable& table = intent_phrase_table();
  bool saw_volume_up = false;
  bool saw_cjk = false;
  for (uint32_t r = 0; r < table.count; ++r) {
    const std::string text = row_text(table.rows[r]);
    const TextView key = phrase_row_key(table.rows[r], table.key);
    if (text == "volume up") {
      saw_volume_up = true;
      EXPECT_EQ(test::text_of(key.data, key.size), "volume");
    }
    if (text == "音量を上げて") {
      saw_cjk = true;
      EXPECT_EQ(test::text_of(key.data, key.size), "音");
    }
  }
  // Without these flags the test would pass silently if either phrase were dropped from the table.
  EXPECT_TRUE(saw_volume_up);
  EXPECT_TRUE(saw_cjk);
  EXPECT_EQ(word_class_of(reinterpret_cast<const uint8_t*>("um"), 2), 0x19u);
  // A word outside the class table has class 0, so no mask test can match it.
  EXPECT_EQ(word_class_of(reinterpret_cast<const uint8_t*>("zebra"), 5), 0u);
}

// Sixteen phrases end in a word the trailing peel drops ("rotate right",
// "noch mal", "שוב"); matching must use every token, not the peeled range.
TEST(PhraseTables, SixteenPhrasesEndInPeeledWords) {
  const PhraseTable& table = intent_phrase_table();
  uint32_t count = 0;
  for (uint32_t r = 0; r < table.count; ++r) {
    CommandTokens tokens;
    const std::string text = row_text(table.rows[r]);
    ASSERT_EQ(command_tokenize(test::view_of(text), &tokens), CommandResult::Ok);
    // Reads the last token, so each phrase must give at least one. Either bit is enough, and a
    // word with both still counts once.
    if ((word_class(tokens.tokens[tokens.count - 1]) & (kWordFiller | kWordAgain)) != 0) ++count;
  }
  EXPECT_EQ(count, 16u);
}

// No phrase begins with a filler, a softener or a peeled phrase, so every
// row can be reached by the parser.
TEST(PhraseTables, NoPhraseStartsWithPeeledWords) {
  const PhraseTable& table = intent_phrase_table();
  const PhraseTable* peeled[] = {&politeness_phrase_table(), &request_opener_table(), &softener_phrase_table()};
  for (uint32_t r = 0; r < table.count; ++r) {
    CommandTokens tokens;
    const std::string text = row_text(table.rows[r]);
    ASSERT_EQ(command_tokenize(test::view_of(text), &tokens), CommandResult::Ok);
    // Only fillers and softeners are barred from the first place; the kWordAgain bit is not tested
    // here.
    EXPECT_EQ(word_class(tokens.tokens[0]) & (kWordFiller | kWordSoftener), 0u) << text;
    for (const PhraseTable* peel : peeled) {
      for (uint32_t p = 0; p < peel->count; ++p) {
        const PhraseRow& row = peel->rows[p];
        // The match is tried at the first token and returns the number of words it covers, 0 for
        // no match. All 17 + 112 + 17 rows are tried against each phrase, about 496,000 calls.
        const uint32_t words = phrase_match_tokens(TextView{reinterpret_cast<const uint8_t*>(row.text), row.length},
                                                   tokens.tokens, tokens.count);
        EXPECT_EQ(words, 0u) << text << " begins with " << row_text(row);
      }
    }
  }
}

}  // namespace
}  // namespace media::voice
