/*
 * Exercises the text search over subtitle cues, from building an index to counting and picking
 * matches. The Indexed fixture turns a list of strings into WebVTT text, loads it as cues and
 * builds the index in one arena; the tests then query that index and compare its normalised texts.
 * The index keeps referring to the cue list, so a track mask stored in the list afterwards changes
 * the next answer without a rebuild. The last test replays random texts and queries against a
 * plain substring search.
 */
#include "engine/subtitles/cue_search.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace media::subtitles {
namespace {

using media::core::Arena;

// Borrows the string's bytes, so the string must outlive the view. A literal passed here makes a
// temporary that lives until the end of the full expression, long enough for one call.
TextView view(const std::string& s) { return TextView{reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string str(TextView v) { return std::string(reinterpret_cast<const char*>(v.data), v.size); }

// Cue i of `texts` runs from i to i + 1 seconds; tracks alternate when asked.
struct Indexed {
  // The index refers to the list beside it, so the two have to stay together for as long as
  // queries run.
  Arena arena;
  SubtitleCueList list;
  CueSearchIndex index;
  bool ok = false;

  explicit Indexed(const std::vector<std::string>& texts, bool two_tracks = false) {
    media::core::arena_construct(&arena);
    EXPECT_TRUE(media::core::arena_init(&arena, 4 << 20));
    subtitle_cue_list_init(&list, ~0u);
    cue_index_init(&index);
    std::string files[2] = {"WEBVTT\n\n", "WEBVTT\n\n"};
    // Cue 59 gets "00:00:59.000 --> 00:01:00.000": 60 / 60 carries into the minutes and 60 % 60
    // leaves no seconds.
    for (size_t i = 0; i < texts.size(); ++i) {
      char times[64];
      std::snprintf(times, sizeof(times), "00:%02zu:%02zu.000 --> 00:%02zu:%02zu.000\n", i / 60, i % 60,
                    (i + 1) / 60, (i + 1) % 60);
      // The blank line ends the cue, so a text may hold a line break but no empty line of its own.
      files[two_tracks ? i % 2 : 0] += times + texts[i] + "\n\n";
    }
    const TextView buffers[2] = {view(files[0]), view(files[1])};
    // The index is built only once the cues have loaded. The result is kept in a field because a
    // constructor cannot use ASSERT_TRUE; each test asserts it before going on.
    ok = subtitle_cues_load(&list, &arena, buffers, two_tracks ? 2 : 1) && cue_index_build(&index, &arena, &list);
  }
  ~Indexed() { media::core::arena_release(&arena); }
  uint32_t count(const std::string& q) const { return cue_search_count(&index, view(q)); }
};

TEST(CueSearch, NormalisedMatching) {
  Indexed x({"<i>HELLO</i> there", "a &lt;b&gt; c", "two  spaces\r\nline", "caf\xC3\x89", "x<y"});
  ASSERT_TRUE(x.ok);
  EXPECT_EQ(str(cue_text_at(&x.index, 0)), "hello there");
  EXPECT_EQ(str(cue_text_at(&x.index, 2)), "two spaces line");
  struct Case {
    const char* query;
    uint32_t matches;
  };
  // Counts are of cues, not of occurrences: "e" appears three times in "hello there" and again in
  // "two spaces line", which makes 2. The accented query is lower case while its cue is upper
  // case, so folding has to reach past ASCII.
  const Case cases[] = {
      {"hello", 1},
      {"HeLLo ThErE", 1},
      {"<i>", 0},        // tags are gone from cue texts, a query's are literal
      {"<b>", 1},        // decoded references match literally
      {"x<y", 1},        // a "<" with no later ">" stays in the cue text
      {"spaces line", 1},
      {"CAF\xC3\xA9", 1},
      {"e", 2},          // one character: no pair bits to test
      {"  ", 0},         // one space after folding
      {"", 0},
      {"\xC0\x80", 0},
      {"zzz", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(x.count(c.query), c.matches) << c.query;
  // No cue holds this many letters, so these two give 0 whatever the length limit is; the next
  // test pins the limit itself.
  EXPECT_EQ(x.count(std::string(256, 'e')), 0u);
  EXPECT_EQ(x.count(std::string(257, 'e')), 0u);
}

TEST(CueSearch, QueryOfExactly256BytesIsSearched) {
  const std::string long_text(300, 'q');
  Indexed x({long_text});
  ASSERT_TRUE(x.ok);
  // The needle fits at 45 places in the 300 letters, yet the cue counts once. The 257-byte query
  // would fit too, so its 0 comes from the limit alone.
  EXPECT_EQ(x.count(std::string(256, 'Q')), 1u);
  EXPECT_EQ(x.count(std::string(257, 'q')), 0u);
}

TEST(CueSearch, NthMatchInTimeOrderAndTrackMask) {
  Indexed x({"find me", "other", "FIND me", "nope", "find"}, true);
  ASSERT_TRUE(x.ok);
  CueMatch m{};
  // Matches are numbered from 0: cues 0, 2 and 4 match, so number 2 is cue 4 and number 3 does not
  // exist. Times are in units of 100 ns, which puts second 4 at 40000000.
  ASSERT_TRUE(cue_search_nth(&x.index, view("find"), 2, &m));
  EXPECT_EQ(m.cue_index, 4u);
  EXPECT_EQ(m.start, 40000000);
  EXPECT_EQ(m.end, 50000000);
  EXPECT_FALSE(cue_search_nth(&x.index, view("find"), 3, &m));
  x.list.track_mask.store(2);  // cues 1 and 3 sit on track 1
  EXPECT_EQ(x.count("find"), 0u);
  EXPECT_EQ(x.count("o"), 2u);
  x.list.track_mask.store(0);
  EXPECT_EQ(x.count("o"), 0u);
  // The count is one past the last valid cue index and gives an empty text.
  EXPECT_EQ(cue_text_at(&x.index, x.list.count).size, 0u);
}

TEST(CueSearch, BuildRefusals) {
  Indexed x({"a"});
  ASSERT_TRUE(x.ok);
  EXPECT_FALSE(cue_index_build(&x.index, &x.arena, &x.list));  // already built
  CueSearchIndex fresh;
  cue_index_init(&fresh);
  // An index that is initialised but not built answers with nothing.
  EXPECT_EQ(cue_search_count(&fresh, view("a")), 0u);
  EXPECT_EQ(cue_text_at(&fresh, 0).size, 0u);
  SubtitleCueList empty;
  subtitle_cue_list_init(&empty, ~0u);
  EXPECT_FALSE(cue_index_build(&fresh, &x.arena, &empty));
  // Freezing comes last because it spoils the arena for later builds; the refusal of the empty
  // list above had to happen with a usable one.
  media::core::arena_freeze(&x.arena);
  EXPECT_FALSE(cue_index_build(&fresh, &x.arena, &x.list));
  EXPECT_EQ(fresh.signatures, nullptr);
}

// The first word holds the bits of single characters and the other three those of adjacent pairs.
// "ab" has one pair, whose bit may fall in any of the three, hence the sum. The byte 0xFF occurs
// nowhere in UTF-8, so no signature is made.
TEST(CueSearch, SignatureBits) {
  uint64_t s[4];
  ASSERT_TRUE(cue_signature(view(""), s));
  EXPECT_EQ(s[0] | s[1] | s[2] | s[3], 0u);
  ASSERT_TRUE(cue_signature(view("a"), s));
  EXPECT_EQ(__builtin_popcountll(s[0]), 1);
  EXPECT_EQ(s[1] | s[2] | s[3], 0u);
  ASSERT_TRUE(cue_signature(view("ab"), s));
  EXPECT_EQ(__builtin_popcountll(s[1]) + __builtin_popcountll(s[2]) + __builtin_popcountll(s[3]), 1);
  EXPECT_FALSE(cue_signature(view("\xFF"), s));
}

// The prefilter may only ever skip cues that cannot match: the count must be
// a plain substring count over the normalised texts.
TEST(CueSearch, CountEqualsBruteForceOverNormalisedTexts) {
  // The fixed seed gives the same texts on every run, so a failing query can be repeated.
  std::mt19937 rng(3);
  // The lone "<" and ">" can join with their neighbours into tags, as in "<", "a", ">", or stay
  // behind as plain text.
  const std::vector<std::string> pieces = {"a", "b", "A", " ", "  ", "<i>", "</i>", "&amp;", "\xC3\xA9", "\xC3\x89",
                                           "\xD7\xA9", "ab", "ba", "\t", "<", ">"};
  auto random_text = [&](int max_pieces) {
    std::string t;
    const int n = 1 + static_cast<int>(rng() % max_pieces);
    for (int i = 0; i < n; ++i) t += pieces[rng() % pieces.size()];
    return t;
  };
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> texts;
    for (int i = 0; i < 40; ++i) {
      std::string t = random_text(10);
      // A text of nothing but spaces and tabs gets a letter, so that no cue has a blank body.
      if (t.find_first_not_of(" \t") == std::string::npos) t += "a";
      texts.push_back(t);
    }
    Indexed x(texts);
    ASSERT_TRUE(x.ok);
    for (int q = 0; q < 50; ++q) {
      const std::string query = random_text(3);
      std::vector<uint8_t> folded(query.size());
      // Only lower-casing is asked for, not the stripping of markup, because the search takes a
      // query's tags literally.
      const uint64_t n = media::core::text_normalize(view(query), folded.data(), folded.size(), media::core::kTextLower);
      const std::string needle(folded.begin(), folded.begin() + (n == media::core::kTextNormalizeFailed ? 0 : n));
      uint32_t want = 0;
      // An empty needle would be found in every text and a single space in many, while the search
      // gives 0 for both.
      if (!needle.empty() && needle != " ") {
        // Each cue adds 0 or 1, however often the needle occurs in it.
        for (uint32_t i = 0; i < x.list.count; ++i) want += str(cue_text_at(&x.index, i)).find(needle) != std::string::npos;
      }
      EXPECT_EQ(x.count(query), want) << "query [" << query << "]";
    }
  }
}

}  // namespace
}  // namespace media::subtitles
