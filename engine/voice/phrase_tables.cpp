/*
 * Turns the generated vocabulary rows into tables that can be searched by hashed key, with the
 * indexes worked out at compile time. Each row's key bytes are hashed to a bucket, whose head
 * names its first row and whose chain links the rest. A lookup hashes its own bytes the same way,
 * walks that chain and compares text, since unrelated keys can share a bucket. The small lists get
 * no index and are handed out as plain row ranges.
 */
#include "engine/voice/phrase_tables.h"

#include <cstring>

namespace media::voice {

namespace {

#include "engine/voice/command_vocabulary_tables.inc"

// Must give the same result as fnv1a32: the index is built with this function and searched with
// that one, so a difference would send lookups to the wrong bucket. Row text is char, which a
// constant expression cannot reinterpret as uint8_t bytes. The cast keeps bytes from 0x80 up from
// being sign-extended into the hash.
constexpr uint32_t char_hash(const char* text, uint64_t begin, uint64_t length) {
  uint32_t hash = 0x811C9DC5u;
  for (uint64_t i = begin; i < begin + length; ++i) {
    hash ^= static_cast<uint8_t>(text[i]);
    hash *= 0x01000193u;
  }
  return hash;
}

struct KeyRange {
  uint64_t begin;
  uint64_t length;
};

// For the 10-byte row "turn it up", Whole gives {0, 10}, FirstWord stops at the space at offset 4
// and gives {0, 4}, and LastWord walks back to offset 8 and gives {8, 2}. A row without a space
// yields its whole text for either word key.
constexpr KeyRange key_range(const PhraseRow& row, PhraseKey key) {
  switch (key) {
    case PhraseKey::Whole:
      return KeyRange{0, row.length};
    case PhraseKey::FirstWordOrCjk:
      // Lead bytes in this range open three-byte UTF-8 sequences, so the key is exactly one
      // character; the length test keeps the range inside the row. Other rows fall through to the
      // first word.
      if (row.length >= 3 && is_cjk_lead(static_cast<uint8_t>(row.text[0]))) return KeyRange{0, 3};
      [[fallthrough]];
    case PhraseKey::FirstWord: {
      uint64_t end = 0;
      while (end < row.length && row.text[end] != ' ') ++end;
      return KeyRange{0, end};
    }
    case PhraseKey::LastWord: {
      uint64_t begin = row.length;
      while (begin > 0 && row.text[begin - 1] != ' ') --begin;
      return KeyRange{begin, row.length - begin};
    }
  }
  return KeyRange{0, row.length};
}

template <uint32_t Rows, uint32_t Heads>
struct IndexArrays {
  uint16_t heads[Heads];
  uint16_t chain[Rows];
};

// Rows are appended at the end of their bucket's chain, so a walk returns
// them in table order and the first row of the table wins every tie.
template <uint32_t Heads, uint32_t Rows>
constexpr IndexArrays<Rows, Heads> index_build(const PhraseRow (&rows)[Rows], PhraseKey key) {
  // Buckets are picked by masking with Heads - 1, which can reach every bucket only for a power of
  // two.
  static_assert((Heads & (Heads - 1)) == 0, "head count must be a power of two");
  static_assert(Rows < kPhraseIndexEnd, "row numbers must fit below the end mark");
  IndexArrays<Rows, Heads> index{};
  uint16_t tails[Heads]{};
  for (uint32_t h = 0; h < Heads; ++h) index.heads[h] = kPhraseIndexEnd;
  for (uint32_t r = 0; r < Rows; ++r) {
    index.chain[r] = kPhraseIndexEnd;
    const KeyRange range = key_range(rows[r], key);
    const uint32_t bucket = char_hash(rows[r].text, range.begin, range.length) & (Heads - 1);
    // If rows 3, 7 and 9 share a bucket, heads holds 3, chain[3] is 7, chain[7] is 9 and chain[9]
    // keeps the end mark. tails is read only once the bucket has a head, so its initial zero is
    // never taken for row 0.
    if (index.heads[bucket] == kPhraseIndexEnd) {
      index.heads[bucket] = static_cast<uint16_t>(r);
    } else {
      index.chain[tails[bucket]] = static_cast<uint16_t>(r);
    }
    tails[bucket] = static_cast<uint16_t>(r);
  }
  return index;
}

template <uint32_t Rows, uint32_t Heads>
constexpr PhraseTable table_of(const PhraseRow (&rows)[Rows], const IndexArrays<Rows, Heads>& index, PhraseKey key) {
  return PhraseTable{rows, Rows, index.heads, Heads, index.chain, key};
}

// The head count is given explicitly and the row count deduced from the array. The key must match
// the one passed to table_of below, which only records it, while the index is hashed with it.
constexpr auto kMainIndex = index_build<2048>(kVocab_phrase, PhraseKey::FirstWordOrCjk);
constexpr auto kWordClassIndex = index_build<512>(kVocab_word_class, PhraseKey::Whole);
constexpr auto kNumberIndex = index_build<512>(kVocab_number_word, PhraseKey::Whole);
constexpr auto kUnitIndex = index_build<512>(kVocab_unit_word, PhraseKey::Whole);
constexpr auto kOrdinalIndex = index_build<256>(kVocab_ordinal_word, PhraseKey::Whole);
constexpr auto kTrackIndex = index_build<1024>(kVocab_track_word, PhraseKey::Whole);
constexpr auto kOpenerIndex = index_build<256>(kVocab_request_opener, PhraseKey::FirstWord);
constexpr auto kPolitenessIndex = index_build<64>(kVocab_politeness, PhraseKey::FirstWord);
// The same rows indexed a second time by their last word, so a row number means the same row in
// both politeness tables.
constexpr auto kPolitenessTailIndex = index_build<64>(kVocab_politeness, PhraseKey::LastWord);
constexpr auto kSoftenerIndex = index_build<64>(kVocab_softener, PhraseKey::FirstWord);
constexpr auto kSoftenerTailIndex = index_build<64>(kVocab_softener, PhraseKey::LastWord);

constexpr PhraseTable kMainTable = table_of(kVocab_phrase, kMainIndex, PhraseKey::FirstWordOrCjk);
constexpr PhraseTable kWordClassTable = table_of(kVocab_word_class, kWordClassIndex, PhraseKey::Whole);
constexpr PhraseTable kNumberTable = table_of(kVocab_number_word, kNumberIndex, PhraseKey::Whole);
constexpr PhraseTable kUnitTable = table_of(kVocab_unit_word, kUnitIndex, PhraseKey::Whole);
constexpr PhraseTable kOrdinalTable = table_of(kVocab_ordinal_word, kOrdinalIndex, PhraseKey::Whole);
constexpr PhraseTable kTrackTable = table_of(kVocab_track_word, kTrackIndex, PhraseKey::Whole);
constexpr PhraseTable kOpenerTable = table_of(kVocab_request_opener, kOpenerIndex, PhraseKey::FirstWord);
constexpr PhraseTable kPolitenessTable = table_of(kVocab_politeness, kPolitenessIndex, PhraseKey::FirstWord);
constexpr PhraseTable kPolitenessTailTable = table_of(kVocab_politeness, kPolitenessTailIndex, PhraseKey::LastWord);
constexpr PhraseTable kSoftenerTable = table_of(kVocab_softener, kSoftenerIndex, PhraseKey::FirstWord);
constexpr PhraseTable kSoftenerTailTable = table_of(kVocab_softener, kSoftenerTailIndex, PhraseKey::LastWord);

template <uint32_t N>
constexpr RowList list_of(const PhraseRow (&rows)[N]) {
  return RowList{rows, N};
}
template <uint32_t N>
constexpr PairList list_of(const TextPair (&rows)[N]) {
  return PairList{rows, N};
}

}  // namespace

TextView phrase_row_key(const PhraseRow& row, PhraseKey key) {
  const KeyRange range = key_range(row, key);
  return TextView{reinterpret_cast<const uint8_t*>(row.text) + range.begin, range.length};
}

// The row returned shares the bucket, not necessarily the key. The 16-bit end mark keeps its value
// when widened, so an empty bucket compares equal to kPhraseIndexEnd.
uint32_t phrase_index_first(const PhraseTable& table, const uint8_t* key, uint64_t length) {
  return table.heads[fnv1a32(key, length) & (table.head_count - 1)];
}

uint32_t phrase_table_find(const PhraseTable& table, const uint8_t* text, uint64_t length) {
  for (uint32_t r = phrase_index_first(table, text, length); r != kPhraseIndexEnd; r = table.chain[r]) {
    const PhraseRow& row = table.rows[r];
    // Comparing lengths first keeps memcmp within the row's text and stops a mere prefix from
    // matching.
    if (row.length == length && std::memcmp(row.text, text, length) == 0) return r;
  }
  return kPhraseIndexEnd;
}

const PhraseTable& intent_phrase_table() { return kMainTable; }
const PhraseTable& intent_word_class_table() { return kWordClassTable; }
const PhraseTable& intent_number_word_table() { return kNumberTable; }
const PhraseTable& intent_unit_word_table() { return kUnitTable; }
const PhraseTable& ordinal_word_table() { return kOrdinalTable; }
const PhraseTable& track_word_table() { return kTrackTable; }
const PhraseTable& request_opener_table() { return kOpenerTable; }
const PhraseTable& politeness_phrase_table() { return kPolitenessTable; }
const PhraseTable& politeness_tail_table() { return kPolitenessTailTable; }
const PhraseTable& softener_phrase_table() { return kSoftenerTable; }
const PhraseTable& softener_tail_table() { return kSoftenerTailTable; }

RowList japanese_verb_ending_table() { return list_of(kVocab_japanese_verb_ending); }
RowList chinese_polite_prefixes() { return list_of(kVocab_chinese_polite_prefix); }
RowList japanese_polite_suffixes() { return list_of(kVocab_japanese_polite_suffix); }
RowList unit_one_words() { return list_of(kVocab_unit_one_word); }
RowList times_words() { return list_of(kVocab_times_word); }
RowList times_prefix_words() { return list_of(kVocab_times_prefix); }
RowList percent_phrases() { return list_of(kVocab_percent_phrase); }
RowList volume_particles() { return list_of(kVocab_volume_particle); }
PairList gerund_synonym_table() { return list_of(kVocab_gerund); }
PairList quote_pair_table() { return list_of(kVocab_quote_pair); }
PairList language_english_names() { return list_of(kVocab_language_english); }
PairList language_native_names() { return list_of(kVocab_language_native); }
PairList language_two_letter_codes() { return list_of(kVocab_language_two_letter); }
PairList language_bibliographic_codes() { return list_of(kVocab_language_bibliographic); }

uint32_t word_class_of(const uint8_t* text, uint64_t length) {
  const uint32_t r = phrase_table_find(kWordClassTable, text, length);
  return r == kPhraseIndexEnd ? 0 : word_value(kWordClassTable.rows[r].code);
}

uint32_t word_class(const CommandToken& token) {
  if (token.too_long != 0) return 0;
  return word_class_of(token.folded, token.folded_length);
}

bool phrase_start_known(const uint8_t* text, uint64_t length) {
  if (length == 0) return false;
  for (uint32_t r = phrase_index_first(kMainTable, text, length); r != kPhraseIndexEnd; r = kMainTable.chain[r]) {
    const PhraseRow& row = kMainTable.rows[r];
    // The index files these rows under their first character rather than their first word, so they
    // are passed over. For the remaining rows FirstWord yields the same bytes that the index
    // hashed.
    if (is_cjk_lead(static_cast<uint8_t>(row.text[0]))) continue;
    const TextView key = phrase_row_key(row, PhraseKey::FirstWord);
    if (key.size == length && std::memcmp(key.data, text, length) == 0) return true;
  }
  return false;
}

}  // namespace media::voice
