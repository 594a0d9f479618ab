// Phrase tables and their index: the constant vocabulary of the intent
// parser (the main phrase table and the word and phrase tables beside it),
// stored folded so that a token compares byte for byte, each table searched
// by word indexed by FNV-1a 32 bucket heads and chains.
//
// The rows come from engine/voice/command_vocabulary.tsv (generated into C++
// at build time); the indexes are built from them at compile time. Everything
// here is read-only and shared by all threads.
#pragma once
#include <cstdint>

#include "engine/voice/command_fold.h"
#include "engine/voice/command_records.h"

namespace media::voice {

// Argument kinds of main-table rows (bits 8-15 of the code).
enum ArgumentKind : uint8_t {
  kArgumentNone = 0,
  kArgumentVolumeStep = 1,
  kArgumentVolumeLevel = 2,
  kArgumentRelativeTime = 3,
  kArgumentAbsoluteTime = 4,
  kArgumentStart = 5,
  kArgumentSearchText = 6,
  kArgumentSpeed = 7,
  kArgumentBookmark = 8,
};

// One row. Main table and Japanese verb endings: code bits 0-7 ActionCode,
// 8-15 argument kind, 32-63 signed value. Word tables: the value in the low
// 32 bits.
struct PhraseRow {
  const char* text;  // folded UTF-8, words separated by single spaces
  uint64_t length;
  uint64_t code;
};

struct TextPair {
  const char* first;
  uint32_t first_length;
  const char* second;
  uint32_t second_length;
};

constexpr uint64_t phrase_code(ActionCode action, uint32_t kind, int32_t value) {
  return static_cast<uint64_t>(static_cast<uint8_t>(action)) | (static_cast<uint64_t>(kind & 0xFF) << 8) |
         (static_cast<uint64_t>(static_cast<uint32_t>(value)) << 32);
}
constexpr ActionCode phrase_action(uint64_t code) { return static_cast<ActionCode>(code & 0xFF); }
constexpr uint32_t phrase_kind(uint64_t code) { return static_cast<uint32_t>((code >> 8) & 0xFF); }
constexpr int32_t phrase_value(uint64_t code) { return static_cast<int32_t>(static_cast<uint32_t>(code >> 32)); }
constexpr uint32_t word_value(uint64_t code) { return static_cast<uint32_t>(code); }

constexpr uint32_t fnv1a32(const uint8_t* bytes, uint64_t length) {
  uint32_t hash = 0x811C9DC5u;
  for (uint64_t i = 0; i < length; ++i) {
    hash ^= bytes[i];
    hash *= 0x01000193u;
  }
  return hash;
}

inline constexpr uint16_t kPhraseIndexEnd = 0xFFFF;

// Which bytes of a row are its key.
enum class PhraseKey : uint8_t {
  Whole,      // the whole text
  FirstWord,  // up to the first space
  LastWord,   // after the last space
  FirstWordOrCjk,  // the first word, or the first 3 bytes of a row beginning with 0xE3..0xE9
};

// A table with its index. heads: `head_count` (a power of two) row numbers
// or kPhraseIndexEnd; chain: one next-row number per row.
struct PhraseTable {
  const PhraseRow* rows;
  uint32_t count;
  const uint16_t* heads;
  uint32_t head_count;
  const uint16_t* chain;
  PhraseKey key;
};

// The key bytes of row text under `key` (a prefix or suffix of the text).
TextView phrase_row_key(const PhraseRow& row, PhraseKey key);

// Bucket walk: the first row of the key's bucket, then the row after `row`
// in that bucket; kPhraseIndexEnd at the end. Rows come in table order; the
// caller compares each row's key with its own.
uint32_t phrase_index_first(const PhraseTable& table, const uint8_t* key, uint64_t length);
inline uint32_t phrase_index_next(const PhraseTable& table, uint32_t row) { return table.chain[row]; }

// The first row whose whole text equals the bytes, or kPhraseIndexEnd. For
// tables keyed by whole text.
uint32_t phrase_table_find(const PhraseTable& table, const uint8_t* text, uint64_t length);

const PhraseTable& intent_phrase_table();
const PhraseTable& intent_word_class_table();
const PhraseTable& intent_number_word_table();
const PhraseTable& intent_unit_word_table();
const PhraseTable& ordinal_word_table();
const PhraseTable& track_word_table();
const PhraseTable& request_opener_table();
const PhraseTable& politeness_phrase_table();
const PhraseTable& politeness_tail_table();
const PhraseTable& softener_phrase_table();
const PhraseTable& softener_tail_table();

// Small lists walked in order (no index).
struct RowList {
  const PhraseRow* rows;
  uint32_t count;
};
struct PairList {
  const TextPair* rows;
  uint32_t count;
};
RowList japanese_verb_ending_table();
RowList chinese_polite_prefixes();
RowList japanese_polite_suffixes();
RowList unit_one_words();
RowList times_words();
RowList times_prefix_words();
RowList percent_phrases();   // value: word count
RowList volume_particles();
PairList gerund_synonym_table();  // first: gerund, second: plain form
PairList quote_pair_table();      // first: opening, second: closing
PairList language_english_names();  // first: name, second: code
PairList language_native_names();
PairList language_two_letter_codes();    // first: two letters, second: code
PairList language_bibliographic_codes(); // first: bibliographic, second: code

// Word classes of intent_word_class_table.
enum WordClass : uint32_t {
  kWordFiller = 0x1,
  kWordPlayObject = 0x2,
  kWordMuteObject = 0x4,
  kWordVolumeObject = 0x8,
  kWordRelativeSeekObject = 0x10,
  kWordAbsoluteSeekObject = 0x20,
  kWordAnd = 0x40,
  kWordPercent = 0x80,
  kWordBackward = 0x100,
  kWordForward = 0x200,
  kWordSoftener = 0x400,
  kWordAgain = 0x800,
};

// Class bits of the token's folded text (0 for a word not in the table and
// for a too-long token).
uint32_t word_class(const CommandToken& token);
uint32_t word_class_of(const uint8_t* text, uint64_t length);

// Whether the folded text is the first word of a main-table row that does not
// begin with a Chinese or Japanese character.
bool phrase_start_known(const uint8_t* text, uint64_t length);

constexpr bool is_cjk_lead(uint8_t byte) { return byte >= 0xE3 && byte <= 0xE9; }

}  // namespace media::voice
