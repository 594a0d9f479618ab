// Concept search over subtitle cues: the fallback of a subtitle search when
// no cue holds the words as typed. A built-in lexicon maps English, Hebrew
// and Arabic words to 92 concepts; every cue is indexed once by the concepts
// its words evoke, and a query is scored against each cue by shared concepts
// and by the words it contains literally (English suffixes, Hebrew and
// Arabic prefixes and Hebrew final letters allowed for).
//
// The lexicon is parsed once per process on first use and is read-only
// afterwards. A ConceptIndex is built on the opening thread from the
// session's arena right after the cue search index; searches then only read
// it and keep their plans on the stack, so they need no lock.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/base/arena.h"
#include "engine/base/utf8_text.h"
#include "engine/subtitles/cue_search.h"

namespace media::voice {

using core::TextView;

inline constexpr uint32_t kConceptMaxEntries = 2048;
inline constexpr uint32_t kConceptMaxConcepts = 128;  // slot 0 names the stop line
inline constexpr uint32_t kConceptMaxWordBytes = 64;  // a lexicon word is shorter
inline constexpr uint32_t kConceptMaxCuePairs = 24;
inline constexpr uint32_t kConceptMaxTerms = 12;
inline constexpr uint32_t kConceptTermPairs = 4;
inline constexpr uint64_t kConceptQueryMaxBytes = 256;
inline constexpr uint32_t kConceptLiteralBytes = 256;
inline constexpr uint32_t kConceptLookupMaxBytes = 128;  // longer words are never looked up

enum ConceptScript : uint8_t {
  kConceptLatin = 0,  // and every script without a rule of its own
  kConceptHebrew = 1,
  kConceptArabic = 2,
};

// The built-in lexicon text (UTF-8, one line per concept after the stop
// line, each ended by a line feed); static, never freed.
TextView concept_lexicon_text();

struct ConceptEntry {
  uint16_t offset;     // of the word in the lexicon text
  uint8_t length;      // bytes, below kConceptMaxWordBytes
  uint8_t concept_id;  // 0 for stop words
  uint8_t weight;      // 0 for stop words, else 1 to 3
};
static_assert(sizeof(ConceptEntry) == 6);

struct ConceptName {
  uint16_t offset;
  uint8_t length;
};

struct ConceptLexicon {
  ConceptEntry entries[kConceptMaxEntries];  // sorted by concept_word_compare
  ConceptName concepts[kConceptMaxConcepts]; // slot n names concept n
  uint32_t entry_count;
  uint32_t concept_count;
  uint8_t entries_overflowed;  // a 2,049th word or a 128th concept was refused
  uint8_t format_error;        // a line without a colon (parsing stopped there), a bad marker or a long word
  TextView text;               // the parsed text, borrowed for the lexicon's life
};

// The parsed built-in lexicon: parsed on the first call from any thread (the
// runtime's thread-safe static initialisation), shared read-only afterwards.
const ConceptLexicon& concept_lexicon();

// Parses `text` (which must stay alive as long as `out` is used) into *out;
// every field is written. Offsets are 16-bit, so a text of 65,536 bytes or
// more sets the format error and parses nothing.
void concept_lexicon_parse(TextView text, ConceptLexicon* out);

// Byte order where '_' counts as a space and, after the Hebrew lead byte
// 0xD7, the final letters count as their normal forms; a prefix sorts first.
// Negative, 0 or positive.
int concept_word_compare(TextView a, TextView b);

struct ConceptWord {
  TextView text;   // into the scanned text
  uint8_t script;  // ConceptScript
};

// The next word of `text` at or after *position, which moves past it. false
// when no word is left.
bool concept_next_word(TextView text, uint64_t* position, ConceptWord* word);

struct ConceptRun {
  uint32_t first;  // index into the lexicon's entries
  uint32_t count;  // 0: the word is not in the lexicon
};

// The equal run of entries for `word`, trying the script's prefix and suffix
// cuts in their fixed order when the word itself is absent.
ConceptRun concept_lexicon_lookup(const ConceptLexicon& lexicon, TextView word, uint8_t script);

// One English variant: the first `length` bytes of the word, then `append`
// when it is not 0.
struct StemVariant {
  uint32_t length;
  uint8_t append;
};
inline constexpr uint32_t kStemVariantCapacity = 6;

// The variants of a Latin word, the word itself first; returns how many.
uint32_t english_stem_variants(TextView word, StemVariant out[kStemVariantCapacity]);

// Whether a cue word holds the literal term `term` (stored folded) under the
// rules of `script`: equal words, a Hebrew or Arabic prefix before the term,
// or shared English stem variants.
bool concept_word_matches(TextView cue_word, TextView term, uint8_t script);

struct ConceptPair {
  uint8_t concept_id;
  uint8_t weight;
};
static_assert(sizeof(ConceptPair) == 2);

// Built by concept_index_build, read-only afterwards. Blocks from the
// session arena; the index owns nothing.
struct ConceptIndex {
  const subtitles::CueSearchIndex* cue_index;  // borrowed; must outlive the index
  const uint32_t* offsets;                     // cue_count + 1 offsets into pairs; null while not built
  const ConceptPair* pairs;                    // at most kConceptMaxCuePairs per cue
  uint32_t cue_count;
  uint64_t byte_size;  // (pairs + (cue_count + 1) * 2) * 2
};

struct ConceptTerm {
  ConceptPair pairs[kConceptTermPairs];
  uint32_t pair_count;  // 0: a literal term
  const uint8_t* text;  // literal terms: folded, in the query's buffer
  uint32_t length;
  uint8_t script;
};

// The plan of one query; on the caller's stack. Not copyable safely: the
// literal terms point into its own buffer.
struct ConceptQuery {
  ConceptTerm terms[kConceptMaxTerms];
  uint8_t text[kConceptLiteralBytes];
  uint32_t text_used;
  uint32_t term_count;
};

struct ConceptMatch {
  uint32_t cue_index;
  int64_t start;  // 100 ns
  int64_t end;
  uint32_t matched_terms;
  uint32_t query_terms;
  uint32_t score_sum;
  float strength;            // score_sum / (query_terms * 9)
  uint8_t concept_matched;   // at least one concept term matched
};

// Every field zero: an unbuilt index, on which every search finds nothing.
void concept_index_init(ConceptIndex* index);

// Indexes every cue of a built cue search index. false when the index is
// already built, the cue index is missing, unbuilt or empty, the arena is
// null or frozen, or the arena refuses a block (the index then stays
// unbuilt). Opening thread only.
bool concept_index_build(ConceptIndex* index, core::Arena* arena, const subtitles::CueSearchIndex* cue_index);

// The scan of a cue text: its concepts with their largest weights, at most
// `capacity` (the rest dropped); returns how many were written.
uint32_t concept_cue_scan(const ConceptLexicon& lexicon, TextView text, ConceptPair* out, uint32_t capacity);

// Fills *query from a normalised query text; returns the term count.
uint32_t concept_query_scan(const ConceptLexicon& lexicon, TextView text, ConceptQuery* query);

// The ranking score of cue i (0: no term matched); fills *out when not null
// (its start and end are left to the caller).
uint64_t concept_score_cue(const ConceptIndex* index, const ConceptQuery& query, uint32_t cue, ConceptMatch* out);

// Number of cues of the tracks in the cue list's mask whose score is not 0.
// 0 for no index, or a query that is empty, longer than 256 bytes, not UTF-8
// or without a term. Any thread once built.
uint32_t concept_search(const ConceptIndex* index, TextView query);

// true and *out filled when the n-th best cue (from 0) exists: more matched
// terms first, then the larger sum, then the earlier cue.
bool concept_match_cue(const ConceptIndex* index, TextView query, uint32_t n, ConceptMatch* out);

}  // namespace media::voice
