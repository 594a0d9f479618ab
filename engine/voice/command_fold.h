// Command text folding and tokens: cuts a command into at most sixteen word
// tokens and folds each so that the spellings people type or a recogniser
// produces meet in one byte string (case, accents, Arabic and Russian letter
// variants, Arabic-Indic digits, full-width forms, typographic apostrophes).
// Also the small language-code operations of track selection.
//
// Pure functions over caller buffers; no allocation; safe on any thread.
#pragma once
#include <cstdint>

#include "engine/voice/command_records.h"

namespace media::voice {

inline constexpr uint32_t kCommandTokenCapacity = 16;
inline constexpr uint32_t kFoldedTokenBytes = 48;

struct CommandToken {
  const uint8_t* raw;       // first byte of the token in the command text (borrowed)
  uint64_t raw_length;      // bytes up to the next separator
  uint8_t folded[kFoldedTokenBytes];
  uint32_t folded_length;
  uint32_t lead_offset;     // raw bytes of opening quotes and brackets before the first kept character
  uint8_t too_long;         // folding stopped at the limit; such a token matches nothing
};

struct CommandTokens {
  CommandToken tokens[kCommandTokenCapacity];
  uint32_t count;
  uint8_t too_many;  // a seventeenth token was found and dropped with all after it
};

// The matching fold of one code point (unicode_fold with lower case, then
// accents to base letters, ё/й, Arabic variants and digits, full-width ASCII,
// typographic apostrophes). 0 means the character is dropped.
uint32_t text_fold_char(uint32_t code_point);

// Cuts `text` into tokens. Returns Ok, TooLong (over 512 bytes) or
// InvalidText (not strict UTF-8); `out` is complete only for Ok. The tokens
// borrow `text`.
CommandResult command_tokenize(TextView text, CommandTokens* out);

// Folds the token's raw text into its folded text, skipping leading openers
// and removing trailing closers.
void command_token_finish(CommandToken* token);

// Raw bytes from the token's raw start that produce its first `n` folded
// bytes (the lead offset included).
uint64_t command_token_raw_bytes(const CommandToken& token, uint32_t n);

// Four bytes: three lower-case letters and a zero, or four zeros when the
// code is refused (two-letter codes and bibliographic codes are mapped; und,
// mul, zxx and mis are refused).
struct LanguageCode {
  char code[4];
};
LanguageCode language_code_normalise(TextView code);

// The English or native name of one of the eleven languages of the command
// vocabulary (UTF-8, zero-terminated, static), or null.
const char* language_name_english(TextView code);
const char* language_name_native(TextView code);

// The three-letter code of row `row` (0 English .. 10 Portuguese) of the
// language table, or null past its end.
const char* language_table_code(uint32_t row);

}  // namespace media::voice
