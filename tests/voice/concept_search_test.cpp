// Concept search: the lexicon recounted by the system's Python against the
// published counts, the word rules one table each, and searches over a small
// two-track SubRip fixture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/arena.h"
#include "engine/subtitles/cue_search.h"
#include "engine/subtitles/subtitle_cues.h"
#include "engine/voice/concept_search.h"
#include "tests/core/test_support.h"
#include "tests/voice/voice_test_support.h"

namespace media::voice {
namespace {

using test::view_of;

// One row of the published counts, without a weight 3 column because the tests derive it as the
// remainder. For "danger" that is 30 + 30 + 7 = 67 words, less 13 of weight 2 and 0 of weight 1,
// which leaves 54 of weight 3. Rows have to stay in lexicon line order, since row i is compared
// with concept id i + 1.
struct LineCounts {
  const char* name;
  int english, hebrew, arabic, weight2, weight1;
};

// The 92 concepts in line order with their English / Hebrew / Arabic word
// counts and how many words have weight 2 and 1.
const LineCounts kConceptLines[] = {
    {"danger", 30, 30, 7, 13, 0}, {"vehicle", 32, 28, 4, 26, 5}, {"accident", 6, 5, 1, 0, 0}, {"police", 9, 9, 2, 6, 0},
    {"justice", 14, 16, 3, 9, 0}, {"revenge", 5, 5, 2, 0, 0}, {"fight", 11, 13, 2, 2, 0}, {"war", 10, 9, 3, 2, 0},
    {"weapon", 14, 10, 3, 7, 0}, {"death", 13, 13, 3, 6, 0}, {"fear", 9, 10, 2, 2, 0}, {"anger", 6, 9, 2, 3, 0},
    {"joy", 8, 9, 2, 5, 0}, {"sadness", 11, 9, 2, 8, 0}, {"laughter", 11, 9, 1, 5, 0}, {"love", 11, 12, 2, 8, 0},
    {"wedding", 8, 8, 2, 4, 0}, {"family", 18, 13, 1, 0, 27}, {"mother", 5, 2, 1, 2, 0}, {"father", 4, 2, 1, 2, 0},
    {"sibling", 4, 4, 2, 0, 0}, {"grandparent", 4, 2, 2, 0, 0}, {"child", 10, 8, 2, 4, 0}, {"friend", 5, 6, 2, 0, 0},
    {"food", 14, 13, 3, 10, 0}, {"fruit", 6, 6, 2, 9, 0}, {"apple", 2, 2, 1, 0, 0}, {"drink", 8, 12, 1, 8, 0},
    {"money", 15, 17, 2, 12, 0}, {"theft", 8, 6, 2, 0, 0}, {"secret", 8, 8, 1, 8, 0}, {"truth", 4, 3, 1, 0, 0},
    {"help", 9, 11, 3, 0, 0}, {"escape", 10, 11, 1, 8, 0}, {"sleep", 10, 12, 2, 8, 0}, {"wake", 8, 6, 1, 5, 0},
    {"night", 5, 5, 2, 2, 0}, {"nature", 11, 10, 2, 13, 0}, {"tree", 2, 2, 1, 0, 0}, {"flower", 2, 2, 1, 0, 0},
    {"animal", 15, 12, 3, 0, 21}, {"rabbit", 5, 4, 1, 0, 0}, {"squirrel", 2, 2, 2, 0, 0}, {"bird", 2, 2, 2, 0, 0},
    {"dog", 3, 4, 1, 0, 0}, {"cat", 3, 3, 1, 0, 0}, {"horse", 2, 2, 1, 0, 0}, {"butterfly", 2, 2, 1, 0, 0},
    {"insect", 6, 6, 1, 2, 0}, {"sound", 11, 10, 2, 14, 0}, {"calm", 8, 5, 2, 0, 0}, {"water", 9, 9, 2, 6, 0},
    {"weather", 9, 8, 1, 6, 0}, {"fire", 8, 9, 2, 0, 0}, {"medical", 11, 12, 2, 8, 0}, {"home", 5, 5, 2, 4, 0},
    {"city", 5, 3, 2, 0, 0}, {"travel", 6, 6, 2, 1, 0}, {"aircraft", 5, 4, 1, 0, 0}, {"train", 4, 3, 1, 2, 0},
    {"ship", 5, 5, 2, 0, 0}, {"phone", 5, 5, 1, 0, 0}, {"music", 7, 8, 2, 0, 0}, {"party", 6, 8, 1, 0, 0},
    {"time", 8, 10, 1, 0, 0}, {"school", 8, 10, 1, 0, 0}, {"work", 5, 7, 1, 0, 0}, {"greeting", 5, 4, 1, 0, 0},
    {"apology", 5, 5, 2, 4, 0}, {"royal", 8, 8, 1, 0, 0}, {"religion", 7, 6, 1, 0, 0}, {"magic", 7, 7, 1, 0, 0},
    {"computer", 7, 5, 1, 0, 0}, {"game", 11, 8, 1, 9, 0}, {"insult", 5, 7, 1, 3, 0}, {"size", 7, 8, 1, 5, 0},
    {"beauty", 4, 5, 1, 0, 0}, {"kindness", 3, 4, 1, 0, 0}, {"color", 12, 17, 6, 0, 0}, {"breaking", 12, 7, 1, 0, 0},
    {"falling", 6, 5, 1, 0, 0}, {"annoyance", 7, 6, 3, 0, 0}, {"capture", 6, 8, 1, 1, 0}, {"plan", 7, 9, 1, 0, 0},
    {"cleverness", 5, 4, 1, 0, 0}, {"flight", 4, 5, 1, 0, 0}, {"smell", 4, 3, 1, 0, 0}, {"ending", 4, 3, 1, 0, 0},
    {"beginning", 5, 5, 1, 0, 0}, {"arrival", 4, 5, 2, 0, 0}, {"cinema", 7, 6, 1, 0, 0}, {"light", 4, 3, 1, 0, 0},
};

// Binary mode keeps the bytes unchanged for the exact comparison with the embedded text. A file
// that cannot be opened gives an empty string, which the fixture's SetUp takes as "missing".
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string lexicon_path() { return std::string(VELIO_SOURCE_DIR) + "/engine/voice/concept_lexicon.txt"; }

// Copies by explicit size, because a TextView carries its length and need not end in a zero byte.
std::string as_string(TextView text) { return std::string(reinterpret_cast<const char*>(text.data), text.size); }

// name -> {english, hebrew, arabic, w3, w2, w1}, from the Python recount.
std::vector<std::pair<std::string, std::vector<int>>> python_counts(std::vector<std::string>* problems) {
  int status = 0;
  // The recount runs as a separate program, so its totals do not depend on the C++ parser that the
  // other tests check.
  const std::string out = media::test::run_command(std::string(VELIO_SYSTEM_PYTHON) + " " + VELIO_SOURCE_DIR +
                                                "/tests/voice/concept_lexicon_counts.py " + lexicon_path(),
                                            &status);
  EXPECT_EQ(status, 0) << out;
  std::vector<std::pair<std::string, std::vector<int>>> rows;
  std::istringstream lines(out);
  std::string line;
  // The output has two parts: count rows first, then a line starting with "problems". Whatever
  // follows that line is collected as a complaint and is not parsed as a row.
  bool in_problems = false;
  while (std::getline(lines, line)) {
    if (in_problems) {
      problems->push_back(line);
      continue;
    }
    std::istringstream cells(line);
    std::string name;
    cells >> name;
    if (name == "problems") {
      in_problems = true;
      continue;
    }
    // A row that ends early leaves -1 in its missing columns, so it cannot pass for a published
    // count of 0.
    std::vector<int> counts(6, -1);
    for (int& c : counts) cells >> c;
    rows.emplace_back(name, counts);
  }
  return rows;
}

TEST(ConceptLexicon, PythonRecountsEveryLineAsPublished) {
  std::vector<std::string> problems;
  const auto rows = python_counts(&problems);
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(problems.empty()) << problems.front();
  // One stop line plus 92 concepts. This is an ASSERT because the loop below indexes up to
  // rows[92].
  ASSERT_EQ(rows.size(), 93u);
  EXPECT_EQ(rows[0].first, "stop");
  // 114 + 66 + 19 = 199 stop words. The Python recount puts them in the weight 3 column, whereas
  // the C++ parser gives them weight 0, as the next test expects.
  EXPECT_EQ(rows[0].second, (std::vector<int>{114, 66, 19, 199, 0, 0}));
  int total = 0;
  for (size_t i = 0; i < 92; ++i) {
    const LineCounts& want = kConceptLines[i];
    const int words = want.english + want.hebrew + want.arabic;
    EXPECT_EQ(rows[i + 1].first, want.name) << "line " << i + 2;
    // Row order is the three languages, then weights 3, 2 and 1, so "danger" has to read 30, 30,
    // 7, 54, 13, 0.
    EXPECT_EQ(rows[i + 1].second, (std::vector<int>{want.english, want.hebrew, want.arabic,
                                                    words - want.weight2 - want.weight1, want.weight2, want.weight1}))
        << want.name;
    total += words;
  }
  // The concept lines add up to 1540 words. With the 199 stop words that makes the 1739 entries
  // the parser test expects.
  EXPECT_EQ(total + 199, 1739);
}

TEST(ConceptLexicon, EmbedsTheSourceFileAndParsesItCleanly) {
  const std::string source = read_bytes(lexicon_path());
  // Catches a build that embeds a stale or altered copy: the text inside the program has to equal
  // the source file byte for byte.
  EXPECT_EQ(as_string(concept_lexicon_text()), source);
  EXPECT_LT(source.size(), 65536u);
  const ConceptLexicon& lexicon = concept_lexicon();
  // Repeated calls have to return the same object, so callers can compare entries and names across
  // calls.
  EXPECT_EQ(&lexicon, &concept_lexicon());
  EXPECT_EQ(lexicon.entry_count, 1739u);
  EXPECT_EQ(lexicon.concept_count, 92u);
  EXPECT_EQ(lexicon.format_error, 0);
  EXPECT_EQ(lexicon.entries_overflowed, 0);
  // Per concept and weight, the parse agrees with the published counts.
  std::map<int, std::vector<int>> weights;
  for (uint32_t i = 0; i < lexicon.entry_count; ++i) {
    const ConceptEntry& e = lexicon.entries[i];
    // The first entry of a concept creates four zero counters indexed by weight 0 to 3. For later
    // entries the resize changes nothing.
    weights[e.concept_id].resize(4);
    ++weights[e.concept_id][e.weight];
    if (i > 0) {
      const TextView a{lexicon.text.data + lexicon.entries[i - 1].offset, lexicon.entries[i - 1].length};
      const TextView b{lexicon.text.data + e.offset, e.length};
      // Equal neighbours are allowed because one word may belong to several concepts, as "dog"
      // does to animal and dog. Sorting keeps such entries adjacent, which is what lets a lookup
      // return them as one run of first index and count.
      EXPECT_LE(concept_word_compare(a, b), 0) << "not sorted at " << i;
    }
  }
  // Concept id 0 stands for the stop line, and its entries all carry weight 0.
  EXPECT_EQ(weights[0], (std::vector<int>{199, 0, 0, 0}));
  for (uint32_t c = 1; c <= 92; ++c) {
    const LineCounts& want = kConceptLines[c - 1];
    const ConceptName& name = lexicon.concepts[c];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(lexicon.text.data) + name.offset, name.length), want.name);
    const int words = want.english + want.hebrew + want.arabic;
    // Indexed by weight, so the order is the reverse of the Python rows: "danger" gives 0, 0, 13,
    // 54. The leading 0 also shows that no concept word was left without a weight.
    EXPECT_EQ(weights[c], (std::vector<int>{0, want.weight1, want.weight2, words - want.weight2 - want.weight1}))
        << want.name;
  }
}

TEST(ConceptLexicon, ParseFlagsBadLinesAndOverflow) {
  // The two flags are separate: malformed text sets format_error, while running out of room sets
  // entries_overflowed. In both cases the entries read so far are kept and counted.
  struct Case {
    std::string text;
    uint32_t entries, concepts;
    uint8_t format_error, overflowed;
  };
  std::string many_concepts;
  // 128 concepts is one more than fits, so the last line is dropped and 127 remain.
  for (int i = 0; i < 128; ++i) many_concepts += "c" + std::to_string(i) + ": w" + std::to_string(i) + "\n";
  std::string many_words = "stop:";
  // 2049 words is one more than the 2048 entries that fit. They all sit on the stop line, so the
  // concept count stays 0.
  for (int i = 0; i < 2049; ++i) many_words += " w" + std::to_string(i);
  many_words += "\n";
  // In the second case the "animal" line is not read at all, so just "the" is counted. A bad
  // weight mark is milder: it is skipped with the flag set and the rest of its line still counts.
  // A word may have at most 63 bytes, so of the two long ones the 64-byte word is left out.
  const Case cases[] = {
      {"stop: the a\nanimal: dog |1 cat\n", 4, 1, 0, 0},
      {"stop: the\nvehicle car\nanimal: dog\n", 1, 0, 1, 0},  // parsing stops at the line without a colon
      {"stop: the |2 a\n", 2, 0, 1, 0},                        // no weights on the stop line
      {"dog: dog |4 puppy |x |22\n", 3, 1, 1, 0},              // "|22" is a word; "|4" and "|x" are skipped
      {"dog: " + std::string(64, 'd') + " " + std::string(63, 'd') + "\n", 1, 1, 1, 0},
      {"dog: dog", 1, 1, 0, 0},  // the last line may lack its line feed
      {many_concepts, 127, 127, 0, 1},
      {many_words, 2048, 0, 0, 1},
  };
  for (const Case& c : cases) {
    ConceptLexicon lexicon;
    concept_lexicon_parse(view_of(c.text), &lexicon);
    // Messages show the first 40 bytes, since the overflow inputs are thousands of bytes long.
    EXPECT_EQ(lexicon.entry_count, c.entries) << c.text.substr(0, 40);
    EXPECT_EQ(lexicon.concept_count, c.concepts) << c.text.substr(0, 40);
    EXPECT_EQ(lexicon.format_error, c.format_error) << c.text.substr(0, 40);
    EXPECT_EQ(lexicon.entries_overflowed, c.overflowed) << c.text.substr(0, 40);
  }
  ConceptLexicon weights;
  // A weight mark applies to the words after it until the next mark, and words before the first
  // mark get 3. So "dog" has 3, "cat" 1, "bee" 2 and "ant" 3 again.
  concept_lexicon_parse(view_of("stop: x\nanimal: dog |1 cat |2 bee |3 ant\n"), &weights);
  ASSERT_EQ(weights.entry_count, 5u);
  const char* words[] = {"ant", "bee", "cat", "dog", "x"};
  // Pairs of concept id and weight, in sorted word order and not in the order of the text: "x"
  // from the stop line comes last with id 0 and weight 0.
  const uint8_t want[][2] = {{1, 3}, {1, 2}, {1, 1}, {1, 3}, {0, 0}};
  for (int i = 0; i < 5; ++i) {
    const ConceptEntry& e = weights.entries[i];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(weights.text.data) + e.offset, e.length), words[i]);
    EXPECT_EQ(e.concept_id, want[i][0]);
    EXPECT_EQ(e.weight, want[i][1]);
  }
}

TEST(ConceptWords, CompareFoldsFinalsAndUnderscores) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  // The Hebrew final-letter fold looks at the whole two-byte letter: D7 9A equals D7 9B, but a
  // bare 9A still sorts before 9B. Bytes compare as unsigned, which puts "é" (first byte C3) after
  // "z" (7A). A word that is a prefix of another sorts first.
  const Case cases[] = {
      {"watch_out", "watch out", 0}, {"שלום", "שלומ", 0},  {"ארץ", "ארצ", 0},   {"כלבים", "כלבימ", 0},
      {"dog", "dogs", -1},           {"dogs", "dog", 1},    {"a", "b", -1},      {"\xD7\x9A", "\xD7\x9B", 0},
      {"\x9A", "\x9B", -1},          {"é", "z", 1},         {"", "", 0},          {"", "a", -1},
  };
  for (const Case& c : cases) {
    const int r = concept_word_compare(view_of(c.a), view_of(c.b));
    // Reduces the result to -1, 0 or 1, because just the sign of the comparison is part of its
    // contract here.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " / " << c.b;
  }
}

TEST(ConceptWords, NextWordKeepsApostrophesAndDecidesTheScript) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
    std::vector<int> scripts;
  };
  // Script codes are 0 for Latin, 1 for Hebrew and 2 for Arabic. The first letter decides and
  // Western digits before it are passed over, so "42" followed by Hebrew is 1 while "abc" followed
  // by Hebrew is 0. Quote marks stay just when letters stand on both sides. Invalid bytes separate
  // words, and so do × and ÷ although they lie among the accented letters.
  const Case cases[] = {
      {"don't stop", {"don't", "stop"}, {0, 0}},
      {"dogs' bowl", {"dogs", "bowl"}, {0, 0}},
      {"\"quoted\" dog’s", {"quoted", "dog’s"}, {0, 0}},
      {"ג'יפ צה\"ל", {"ג'יפ", "צה\"ל"}, {1, 1}},
      {"12abc 12 ١٢", {"12abc", "12", "١٢"}, {0, 0, 2}},
      {"42כלב abcכלב", {"42כלב", "abcכלב"}, {1, 0}},
      {"\xFF" "dog\xC3(cat", {"dog", "cat"}, {0, 0}},
      {"a×b ÷ ÀÉ", {"a", "b", "ÀÉ"}, {0, 0, 0}},
      {"بالسيارة، وكلب", {"بالسيارة", "وكلب"}, {2, 2}},
      {" ...!? ", {}, {}},
  };
  for (const Case& c : cases) {
    const TextView text = view_of(c.text);
    // The cursor has to start at 0. Each call reads from it and moves it past the word it returns,
    // so the loop needs no other state.
    uint64_t position = 0;
    ConceptWord word;
    std::vector<std::string> words;
    std::vector<int> scripts;
    while (concept_next_word(text, &position, &word)) {
      words.push_back(as_string(word.text));
      scripts.push_back(word.script);
    }
    EXPECT_EQ(words, c.words) << c.text;
    EXPECT_EQ(scripts, c.scripts) << c.text;
    // The call that returns false also consumes trailing punctuation, so the cursor ends at the
    // text's size even for input without words.
    EXPECT_EQ(position, text.size);
  }
}

// The concept names of the run a word looks up to, "-" for none, "stop"
// for stop words only.
std::string looked_up(const std::string& word) {
  const ConceptLexicon& lexicon = concept_lexicon();
  uint64_t position = 0;
  ConceptWord w;
  const TextView text = view_of(word);
  uint8_t script = 0;
  // The script comes from the first word, but the lookup below gets the whole text, so a phrase
  // such as "car crash" is looked up as one entry. Text without words keeps script 0.
  if (concept_next_word(text, &position, &w)) script = w.script;
  const ConceptRun run = concept_lexicon_lookup(lexicon, text, script);
  if (run.count == 0) return "-";
  std::string out;
  for (uint32_t i = 0; i < run.count; ++i) {
    const ConceptEntry& e = lexicon.entries[run.first + i];
    // Stop words need no special case: id 0 has a name entry too, so "the" prints as "stop0".
    const ConceptName& n = lexicon.concepts[e.concept_id];
    if (!out.empty()) out += ",";
    out += std::string(reinterpret_cast<const char*>(lexicon.text.data) + n.offset, n.length) + std::to_string(e.weight);
  }
  return out;
}

TEST(ConceptWords, LookupCutsSuffixesAndPrefixes) {
  // The first spelling found wins and shorter cuts are not added to it. "dogs" is itself an entry
  // and yields dog3 alone, while "dog's" has to be cut to "dog" and so also gets animal1.
  // "smiling" loses "ing" to give "smil", which is no word, and then gains an "e". "bugged" goes
  // through "bugg" to "bug".
  const std::pair<const char*, const char*> cases[] = {
      {"dog", "animal1,dog3"},
      {"dogs", "dog3"},  // "dogs" itself is a word of the dog line
      {"dog's", "animal1,dog3"},
      {"dog’s", "animal1,dog3"},
      {"puppies", "dog3"},       // ies -> y
      {"crashes", "accident3"},  // es
      {"drives", "vehicle2"},    // es fails, s
      {"buss", "-"},             // no s cut after ss, though bus is a word
      {"loudly", "sound2"},
      {"smiling", "joy2"},   // ing + e
      {"bugged", "insect3"}, // ed, then the doubled letter
      {"robbed", "-"},
      {"the", "stop0"},
      {"car crash", "accident3"},
      {"watch out", "danger3"},
      {"הכלב", "animal1,dog3"},
      {"וכשהכלב", "animal1,dog3"},  // four prefix letters
      {"הים", "nature2,water2"},
      {"שים", "stop0"},            // a stop word before the ים it would cut to
      {"בעל חיים", "animal3"},
      {"الكلب", "dog3"},
      {"والكلب", "dog3"},
      {"للكلب", "dog3"},
      {"بالسيارة", "vehicle3"},
      {"zebra", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(looked_up(c.first), c.second) << c.first;
}

std::string variants_of(const std::string& word) {
  StemVariant v[kStemVariantCapacity];
  const uint32_t n = english_stem_variants(view_of(word), v);
  std::string out;
  for (uint32_t i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    // A variant holds no text of its own: it is a length into the word plus an optional letter to
    // append. "ponies" yields length 3 and "y", hence "pony".
    out += word.substr(0, v[i].length);
    if (v[i].append != 0) out += static_cast<char>(v[i].append);
  }
  return out;
}

TEST(ConceptWords, EnglishStemVariants) {
  // The uncut word comes first, then longer suffixes before shorter ones: "bosses" loses "es" to
  // give "boss", then "s" to give "bosse". Short words such as "bring" and "red" keep their
  // endings, because too little would remain. Doubled letters are not undone at this stage:
  // "running" yields "runn" and "runne", not "run".
  const std::pair<const char*, const char*> cases[] = {
      {"dog", "dog"},
      {"dogs", "dogs,dog"},
      {"boss", "boss,bos"},         // four bytes: the ss rule starts at five
      {"bosses", "bosses,boss,bosse"},
      {"kiss", "kiss,kis"},
      {"dog's", "dog's,dog,dog'"},
      {"ponies", "ponies,pony"},
      {"ties", "ties,tie"},          // too short for ies
      {"running", "running,runn,runne"},
      {"bring", "bring"},
      {"jumped", "jumped,jump,jumpe"},
      {"red", "red"},
      {"quickly", "quickly,quick"},
      {"caresses", "caresses,caress,caresse"},
  };
  for (const auto& c : cases) EXPECT_EQ(variants_of(c.first), c.second) << c.first;
}

TEST(ConceptWords, LiteralTermsMatchCueWords) {
  struct Case {
    const char* cue;
    const char* term;
    uint8_t script;
    bool match;
  };
  // Latin endings are cut on both sides, so "jumping" and "jumped" meet at "jump" and either side
  // may be the plural. Hebrew and Arabic prefixes are taken off the cue word, and just from known
  // letters: up to four in Hebrew, and in Arabic the listed forms of the article with its attached
  // letters. The Hebrew term must already have its final letter in normal form, as the query plan
  // stores it.
  const Case cases[] = {
      {"zebras", "zebra", 0, true},   {"zebra", "zebras", 0, true},  {"zebra's", "zebra", 0, true},
      {"zebu", "zebra", 0, false},    {"jumping", "jumped", 0, true}, {"ponies", "pony", 0, true},
      {"zebraz", "zebra", 0, false},  {"הזברה", "זברה", 1, true},     {"וכשהזברה", "זברה", 1, true},
      {"מהמהמהזברה", "זברה", 1, false},  // five prefix letters are too many
      {"תזברה", "זברה", 1, false},    {"ברונך", "ברונכ", 1, true},
      {"بالحمار", "حمار", 2, true},   {"للحمار", "حمار", 2, true},   {"والحمار", "حمار", 2, true},
      {"تحمار", "حمار", 2, false},    {"ببالحمار", "حمار", 2, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(concept_word_matches(view_of(c.cue), view_of(c.term), c.script), c.match) << c.cue << " / " << c.term;
  }
}

std::string plan_of(const std::string& query) {
  ConceptQuery plan;
  uint8_t folded[kConceptQueryMaxBytes];
  // Lowercasing happens before the scan, so "The Zebra" plans as 'zebra'. Failed normalization
  // returns a marker that cannot be mistaken for the empty plan of a query made of stop words.
  const uint64_t n = core::text_normalize(view_of(query), folded, sizeof(folded), core::kTextLower);
  if (n == core::kTextNormalizeFailed) return "<bad>";
  concept_query_scan(concept_lexicon(), TextView{folded, n}, &plan);
  const ConceptLexicon& lexicon = concept_lexicon();
  std::string out;
  for (uint32_t t = 0; t < plan.term_count; ++t) {
    const ConceptTerm& term = plan.terms[t];
    if (!out.empty()) out += " | ";
    // A term without concept pairs is a literal, and its own text is printed in quotes. Terms are
    // joined by " | " and the pairs inside one term by a comma.
    if (term.pair_count == 0) {
      out += "'" + std::string(reinterpret_cast<const char*>(term.text), term.length) + "'";
      continue;
    }
    for (uint32_t p = 0; p < term.pair_count; ++p) {
      const ConceptName& name = lexicon.concepts[term.pairs[p].concept_id];
      if (p > 0) out += ",";
      out += std::string(reinterpret_cast<const char*>(lexicon.text.data) + name.offset, name.length) +
             std::to_string(term.pairs[p].weight);
    }
  }
  return out;
}

TEST(ConceptQueryPlan, TermsFromConceptsAndLiterals) {
  // Repeats are judged by the resulting pairs, not by spelling: "dog" and "dogs" both stay because
  // their pairs differ. A phrase takes its words together, so "car crash" gives accident3 and no
  // separate vehicle term for "car". Words that are too short use up no term slot, which is why
  // the five words after "i9" all appear in the last case.
  const std::pair<std::string, std::string> cases[] = {
      {"the dog", "animal1,dog3"},
      {"the", ""},
      {"The Zebra", "'zebra'"},
      {"zebra zebra dog dogs", "'zebra' | animal1,dog3 | dog3"},
      {"dogs puppy", "dog3"},                // puppy gives the same pairs as dogs: not repeated
      {"ox xy", ""},                          // Latin literals need three letters
      {"זברה אב", "'זברה' | father3"},
      {"צב", "'צב'"},                         // two Hebrew letters are enough
      {"ארץ", "'ארצ'"},                       // stored with the final letter's normal form
      {"car crash on the highway", "accident3 | vehicle2"},
      {"a1 b2 c3 d4 e5 f6 g7 h8 i9 j10 k11 l12 m13 n14", "'j10' | 'k11' | 'l12' | 'm13' | 'n14'"},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_of(c.first), c.second) << c.first;
  std::string many;
  // Fourteen distinct literals, to show that the count is held at kConceptMaxTerms and not
  // reported beyond it.
  for (int i = 0; i < 14; ++i) many += "word" + std::to_string(i) + " ";
  ConceptQuery plan;
  EXPECT_EQ(concept_query_scan(concept_lexicon(), view_of(many), &plan), kConceptMaxTerms);
  std::string long_words;
  // Four words of 60 bytes use 240. The fifth would reach 300, so it is dropped whole and not cut
  // to fit, and text_used stays at 240.
  for (int i = 0; i < 5; ++i) long_words += std::string(60, static_cast<char>('a' + i)) + " ";
  EXPECT_EQ(concept_query_scan(concept_lexicon(), view_of(long_words), &plan), 4u);  // the buffer holds 256 bytes
  EXPECT_EQ(plan.text_used, 240u);
}

// The fixture's two tracks loaded, indexed for phrases and for concepts.
class ConceptFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    first_ = read_bytes(std::string(VELIO_FIXTURE_DIR) + "/concept_cues.srt");
    second_ = read_bytes(std::string(VELIO_FIXTURE_DIR) + "/concept_cues_other.srt");
    if (first_.empty() || second_.empty()) GTEST_SKIP() << "fixtures missing";
    core::arena_construct(&arena_);
    ASSERT_TRUE(core::arena_init(&arena_, 1 << 20));
    // The mask has one bit per track: 1 enables the first track alone, although both are loaded
    // and indexed.
    subtitles::subtitle_cue_list_init(&list_, 1u);
    const TextView buffers[] = {view_of(first_), view_of(second_)};
    ASSERT_TRUE(subtitles::subtitle_cues_load(&list_, &arena_, buffers, 2));
    ASSERT_EQ(list_.count, 9u);
    // The order matters: the phrase index is built from the loaded cues, and the concept index
    // from the phrase index. All of them allocate from the one arena.
    subtitles::cue_index_init(&cues_);
    ASSERT_TRUE(subtitles::cue_index_build(&cues_, &arena_, &list_));
    concept_index_init(&index_);
    ASSERT_TRUE(concept_index_build(&index_, &arena_, &cues_));
  }
  void TearDown() override { core::arena_release(&arena_); }

  // Texts of the ranked matches, best first.
  std::vector<std::string> ranked(const std::string& query) {
    std::vector<std::string> out;
    ConceptMatch match;
    // Asks for rank 0, 1, 2 and so on until there is no such match. The check after the loop then
    // ties the two entry points together: the number of ranks served has to equal the count that
    // concept_search reports.
    for (uint32_t n = 0; concept_match_cue(&index_, view_of(query), n, &match); ++n) {
      out.push_back(as_string(subtitles::cue_text_at(&cues_, match.cue_index)));
    }
    EXPECT_EQ(out.size(), concept_search(&index_, view_of(query))) << query;
    return out;
  }

  std::string first_, second_;
  core::Arena arena_;
  // Tests change this list's track mask after the indexes are built, and searches follow it at
  // once. The mask is therefore applied when searching and needs no rebuild.
  subtitles::SubtitleCueList list_;
  subtitles::CueSearchIndex cues_;
  ConceptIndex index_;
};

TEST_F(ConceptFixture, TheDogFindsEnglishAndHebrewCuesInCueOrder) {
  // Equal scores rank by cue order; the other track's cue is masked out.
  EXPECT_EQ(ranked("the dog"),
            (std::vector<std::string>{"the dogs are barking", "כלבים בחצר", "הכלב שלי", "two dogs again"}));
  ConceptMatch match;
  // Mixed case has to give the same match as lower case, since the query is folded first.
  ASSERT_TRUE(concept_match_cue(&index_, view_of("The DOG"), 1, &match));
  EXPECT_EQ(match.cue_index, 2u);  // the other track's cue sorts between the first two
  EXPECT_EQ(match.start, 30000000);
  EXPECT_EQ(match.end, 40000000);
  EXPECT_EQ(match.matched_terms, 1u);
  // "the" is a stop word and does not count as a term, so one matched term out of one is a full
  // match.
  EXPECT_EQ(match.query_terms, 1u);
  // The score of a term is the product of query weight and cue weight for a shared concept: dog 3
  // x dog 3 = 9, the largest possible.
  EXPECT_EQ(match.score_sum, 9u);
  EXPECT_FLOAT_EQ(match.strength, 1.0f);
  EXPECT_EQ(match.concept_matched, 1);
  // Ranks start at 0, so with four matches rank 4 is the first one out of range.
  EXPECT_FALSE(concept_match_cue(&index_, view_of("the dog"), 4, &match));

  // Bits 0 and 1 together enable both tracks, which adds the fifth dog cue. It takes rank 1
  // because cues of both tracks share one order.
  list_.track_mask.store(3u);
  EXPECT_EQ(concept_search(&index_, view_of("the dog")), 5u);
  ASSERT_TRUE(concept_match_cue(&index_, view_of("the dog"), 1, &match));
  EXPECT_EQ(as_string(subtitles::cue_text_at(&cues_, match.cue_index)), "a dog on the other track");
  list_.track_mask.store(2u);
  EXPECT_EQ(ranked("the dog"), (std::vector<std::string>{"a dog on the other track"}));
}

TEST_F(ConceptFixture, WeakProductsDoNotMatchAndLiteralsAddNine) {
  // "uncle" has weight 1 and the family cue 3, so the product 3 is enough to match, while a
  // product of 1 is not.
  EXPECT_EQ(ranked("uncle"), (std::vector<std::string>{"the whole family came"}));  // aunt x uncle is 1
  EXPECT_EQ(ranked("aunt"), (std::vector<std::string>{"the whole family came"}));
  // The larger sum first, although the aunt cue comes earlier.
  EXPECT_EQ(ranked("family"), (std::vector<std::string>{"the whole family came", "my aunt is here"}));
  EXPECT_EQ(ranked("zebra"), (std::vector<std::string>{"look at those zebras!"}));
  ConceptMatch match;
  ASSERT_TRUE(concept_match_cue(&index_, view_of("zebra"), 0, &match));
  // A literal hit has no weights to multiply and counts as a flat 9, equal to the best concept
  // hit. The concept_matched flag stays 0 to tell them apart.
  EXPECT_EQ(match.score_sum, 9u);
  EXPECT_EQ(match.concept_matched, 0);
  // More matched terms first: family x aunt is 3, aunt x aunt only 1.
  EXPECT_EQ(ranked("family aunt"), (std::vector<std::string>{"the whole family came", "my aunt is here"}));
  ASSERT_TRUE(concept_match_cue(&index_, view_of("family aunt"), 0, &match));
  EXPECT_EQ(match.matched_terms, 2u);
  // family x family is 9 and aunt x family is 3, together 12 over two matched terms.
  EXPECT_EQ(match.score_sum, 12u);
  ASSERT_TRUE(concept_match_cue(&index_, view_of("family aunt"), 1, &match));
  EXPECT_EQ(match.matched_terms, 1u);
  EXPECT_EQ(match.score_sum, 3u);
  ASSERT_TRUE(concept_match_cue(&index_, view_of("family zebra barking"), 0, &match));
  EXPECT_EQ(match.query_terms, 3u);
  EXPECT_EQ(match.matched_terms, 1u);
  // Strength is the sum divided by 9 for each query term, so unmatched terms lower it: one full
  // hit among three terms is 9 / 27.
  EXPECT_FLOAT_EQ(match.strength, 9.0f / 27.0f);
  EXPECT_EQ(ranked("dogs barking"), ranked("dog barking"));
  EXPECT_EQ(ranked("dogs barking").front(), "the dogs are barking");
}

TEST_F(ConceptFixture, EmptyStopWordAndOversizedQueriesCountNothing) {
  // "xy" is below the three-letter minimum for literals, and 257 bytes is over the query limit.
  // The last string has an invalid byte: unlike the word scanner, which treats such a byte as a
  // separator, a search rejects the whole query and does not fall back to "dog".
  const std::string cases[] = {"", "the", "the a and", "!!!", "xy", std::string(257, 'd'),
                               std::string("dog\xFF", 4)};
  for (const std::string& q : cases) {
    EXPECT_EQ(concept_search(&index_, view_of(q)), 0u) << q;
    ConceptMatch match;
    EXPECT_FALSE(concept_match_cue(&index_, view_of(q), 0, &match)) << q;
  }
  EXPECT_EQ(concept_search(&index_, view_of(std::string(252, ' ') + "dog")), 4u);  // 255 bytes
  // A valid literal term that no cue contains also gives 0, so a count of 0 does not by itself
  // mean that the query was refused.
  EXPECT_EQ(concept_search(&index_, view_of("giraffe")), 0u);
  EXPECT_EQ(concept_search(nullptr, view_of("dog")), 0u);
}

TEST_F(ConceptFixture, BuildIsRefusedTwiceOnFrozenArenasAndWithoutCues) {
  EXPECT_FALSE(concept_index_build(&index_, &arena_, &cues_));  // already built
  // A refused second build has to leave the existing index as it was.
  EXPECT_EQ(index_.cue_count, 9u);
  // Nine cues need ten offsets, the last of which is the total number of pairs. The formula
  // amounts to 2 bytes per pair plus 4 bytes per offset: with 12 pairs it would be (12 + 20) * 2 =
  // 64.
  EXPECT_EQ(index_.byte_size, (uint64_t{index_.offsets[9]} + 10 * 2) * 2);
  // The same index is reused for every refusal below. That works because a failed build leaves it
  // unbuilt; otherwise later calls would be refused for being built already.
  ConceptIndex other;
  concept_index_init(&other);
  subtitles::CueSearchIndex unbuilt;
  subtitles::cue_index_init(&unbuilt);
  EXPECT_FALSE(concept_index_build(&other, &arena_, &unbuilt));
  EXPECT_FALSE(concept_index_build(&other, nullptr, &cues_));
  // Comes after the other refusals, because from here on the arena itself is a reason to fail and
  // would hide theirs.
  core::arena_freeze(&arena_);
  EXPECT_FALSE(concept_index_build(&other, &arena_, &cues_));
  EXPECT_EQ(concept_search(&other, view_of("dog")), 0u);  // an unbuilt index finds nothing
  ConceptMatch match;
  EXPECT_FALSE(concept_match_cue(&other, view_of("dog"), 0, &match));

  // An arena too small for the offsets leaves the index unbuilt.
  alignas(64) static uint8_t tiny[64];
  core::Arena small;
  core::arena_construct(&small);
  ASSERT_TRUE(core::arena_init_external(&small, tiny, sizeof(tiny)));
  // Takes one byte first, so a block that needs the buffer's full 64-byte alignment no longer
  // fits.
  ASSERT_TRUE(core::arena_alloc(&small, 1, 1) != nullptr);
  EXPECT_FALSE(concept_index_build(&other, &small, &cues_));
  EXPECT_EQ(other.offsets, nullptr);
}

TEST_F(ConceptFixture, CuePairsKeepTheLargestWeight) {
  // "הכלב שלי": dog 3 and animal 1.
  const ConceptLexicon& lexicon = concept_lexicon();
  const uint32_t cue = 3;
  // Pins cue 3 to the expected text, so a changed fixture stops the test here and not with a
  // confusing pair mismatch.
  ASSERT_EQ(as_string(subtitles::cue_text_at(&cues_, cue)), "הכלב שלי");
  std::map<std::string, int> pairs;
  // The pairs of a cue lie between its own offset and the next one, end excluded. This is why the
  // offsets array has one element more than there are cues.
  for (uint32_t p = index_.offsets[cue]; p < index_.offsets[cue + 1]; ++p) {
    const ConceptName& name = lexicon.concepts[index_.pairs[p].concept_id];
    pairs[std::string(reinterpret_cast<const char*>(lexicon.text.data) + name.offset, name.length)] =
        index_.pairs[p].weight;
  }
  EXPECT_EQ(pairs, (std::map<std::string, int>{{"animal", 1}, {"dog", 3}}));
  ConceptPair out[kConceptMaxCuePairs];
  // "dog" brings animal 1 and dog 3, "puppy" repeats dog 3, and "animal" raises its own pair in
  // place. Two pairs remain, with animal still first because it was stored first.
  EXPECT_EQ(concept_cue_scan(lexicon, view_of("dog puppy animal dog"), out, kConceptMaxCuePairs), 2u);
  EXPECT_EQ(out[0].weight, 3);  // animal raised from 1 to 3
  std::string crowded;
  for (uint32_t c = 1; c <= 40; ++c) {
    const ConceptName& name = lexicon.concepts[c];
    crowded += std::string(reinterpret_cast<const char*>(lexicon.text.data) + name.offset, name.length) + " ";
  }
  // With a full array the scan keeps what fits and returns the capacity, not a failure or a larger
  // count.
  EXPECT_EQ(concept_cue_scan(lexicon, view_of(crowded), out, kConceptMaxCuePairs), kConceptMaxCuePairs);
}

// Ranking many matches in passes gives the order of sorting every score.
TEST(ConceptRanking, AgreesWithSortingEveryScoreBeyondOnePass) {
  const char* words[] = {"dog", "zebra", "family", "aunt", "car", "crash", "the", "night", "fire", "barking"};
  std::string srt;
  // A fixed seed gives the same 300 cues on each run, so a failure can be repeated.
  uint32_t seed = 7;
  for (int i = 0; i < 300; ++i) {
    char timing[64];
    // Cue i starts at second i and lasts half a second: cue 75 runs from 00:01:15,000 to
    // 00:01:15,500. Start times rise with i, so cue numbers equal the loop index.
    std::snprintf(timing, sizeof(timing), "%02d:%02d:%02d,000 --> %02d:%02d:%02d,500", i / 3600, i / 60 % 60, i % 60,
                  i / 3600, i / 60 % 60, i % 60);
    srt += std::to_string(i + 1) + "\n" + timing + "\n";
    for (int w = 0; w < 4; ++w) {
      // The unsigned product wraps by design. The word is picked from the upper bits because the
      // low bits of such a generator repeat after short periods.
      seed = seed * 1103515245u + 12345u;
      // The blank line after the fourth word ends the SubRip cue.
      srt += std::string(words[(seed >> 16) % 10]) + (w < 3 ? " " : "\n\n");
    }
  }
  core::Arena arena;
  core::arena_construct(&arena);
  ASSERT_TRUE(core::arena_init(&arena, 1 << 20));
  subtitles::SubtitleCueList list;
  subtitles::subtitle_cue_list_init(&list, 1u);
  const TextView buffer = view_of(srt);
  ASSERT_TRUE(subtitles::subtitle_cues_load(&list, &arena, &buffer, 1));
  ASSERT_EQ(list.count, 300u);
  subtitles::CueSearchIndex cues;
  subtitles::cue_index_init(&cues);
  ASSERT_TRUE(subtitles::cue_index_build(&cues, &arena, &list));
  ConceptIndex index;
  concept_index_init(&index);
  ASSERT_TRUE(concept_index_build(&index, &arena, &cues));
  for (const char* query : {"the dog zebra", "family fire", "barking"}) {
    ConceptQuery plan;
    ASSERT_GT(concept_query_scan(concept_lexicon(), view_of(query), &plan), 0u);
    std::vector<std::pair<uint64_t, uint32_t>> scores;
    for (uint32_t i = 0; i < list.count; ++i) {
      // A score of 0 means no match, so those cues stay out of the expected list and its size can
      // be compared with concept_search.
      const uint64_t score = concept_score_cue(&index, plan, i, nullptr);
      if (score != 0) scores.emplace_back(score, i);
    }
    // Sorting through reverse iterators puts the highest score first and, on a tie, the higher cue
    // number. It can therefore agree with earlier-cue-first ranking only if the score itself
    // already ranks the earlier of two equal cues higher.
    std::sort(scores.rbegin(), scores.rend());
    ASSERT_GT(scores.size(), 64u) << query;  // more than one pass of the ranking
    EXPECT_EQ(concept_search(&index, view_of(query)), scores.size());
    ConceptMatch match;
    // Tests every rank up to 70, which covers the step past the 64th match, then every 13th to
    // save time. The stride may jump over the last rank, so that one is checked separately below.
    for (uint32_t n = 0; n < scores.size(); n += (n < 70 ? 1 : 13)) {
      ASSERT_TRUE(concept_match_cue(&index, view_of(query), n, &match)) << query << " " << n;
      EXPECT_EQ(match.cue_index, scores[n].second) << query << " " << n;
    }
    EXPECT_TRUE(concept_match_cue(&index, view_of(query), static_cast<uint32_t>(scores.size() - 1), &match));
    EXPECT_EQ(match.cue_index, scores.back().second);
    EXPECT_FALSE(concept_match_cue(&index, view_of(query), static_cast<uint32_t>(scores.size()), &match));
  }
  core::arena_release(&arena);
}

TEST(VelioSubsConcept, PrintsTheCountThenOneLinePerMatch) {
  const std::string fixture = std::string(VELIO_FIXTURE_DIR) + "/concept_cues.srt";
  if (!std::ifstream(fixture)) GTEST_SKIP() << "fixtures missing";
  // Comparing the key list also fixes the order of the JSON keys, not just their presence. The
  // script then prints each match as cue:start-end:matched/terms:sum:strength:concept.
  const std::string check =
      "import json,sys\n"
      "rows=[json.loads(l) for l in sys.stdin if l.strip()]\n"
      "assert list(rows[0])==['count'], rows[0]\n"
      "keys=['cue','start','end','matched','terms','sum','strength','concept']\n"
      "assert all(list(r)==keys for r in rows[1:]), rows\n"
      "print(rows[0]['count'], ';'.join('%d:%d-%d:%d/%d:%d:%.3f:%d' % tuple(r[k] for k in keys) for r in rows[1:]))\n";
  const std::string script = media::test::temp_path("velio_subs_concept.py");
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before Python reads it.
  std::ofstream(script) << check;
  const auto run = [&](const std::string& args, int* status) {
    // The status of a shell pipeline is that of its last command, so what comes back here is
    // whether the Python check passed, not the tool's own exit code.
    return media::test::run_command(std::string(VELIO_SUBS_TOOL) + " " + args + " | " VELIO_SYSTEM_PYTHON " " + script,
                             status);
  };
  int status = 0;
  // Just one track is loaded here, so the second dog cue is number 1 and not 2 as in the two-track
  // fixture. The single quotes pass the query as one argument.
  EXPECT_EQ(run("concept " + fixture + " 'the dog'", &status),
            "4 0:10000000-20000000:1/1:9:1.000:1;1:30000000-40000000:1/1:9:1.000:1;"
            "2:50000000-60000000:1/1:9:1.000:1;7:150000000-165000000:1/1:9:1.000:1\n");
  EXPECT_EQ(status, 0);
  // Each hit covers one of two terms: 9 / 18 = 0.500 and 3 / 18 = 0.167. The zebra cue is a
  // literal hit, so its last field is 0, and it precedes the family cue of equal sum by cue order.
  EXPECT_EQ(run("concept " + fixture + " 'zebra family'", &status),
            "3 3:70000000-80000000:1/2:9:0.500:0;5:110000000-120000000:1/2:9:0.500:1;"
            "4:90000000-100000000:1/2:3:0.167:1\n");  // aunt (weight 1) x family (3)
  // With no matches the joined list is empty, which leaves the space that print puts after the
  // count.
  EXPECT_EQ(run("concept " + fixture + " the", &status), "0 \n");
  std::remove(script.c_str());
  // Run without the pipe so that the status is the tool's own: leaving out the query has to be
  // reported as an error. The message it prints is discarded to keep the test log quiet.
  media::test::run_command(std::string(VELIO_SUBS_TOOL) + " concept " + fixture + " 2>/dev/null", &status);
  EXPECT_NE(status, 0);
}

}  // namespace
}  // namespace media::voice
