// UTF-8 text helpers: strict decoding, encoding, folding for matching,
// normalising whole texts, cutting fixed buffers on whole sequences, and the
// conversion to UTF-16 that path handling needs. All work on caller buffers
// and allocate nothing.
#pragma once
#include <cstdint>

namespace media::core {

// A view of UTF-8 bytes; decoding advances it.
struct TextView {
  const uint8_t* data;
  uint64_t size;
};

inline TextView text_view(const char* data, uint64_t size) {
  return TextView{reinterpret_cast<const uint8_t*>(data), size};
}

// Writes 1 to 4 bytes for `code_point` and returns the count. Callers pass
// only decoded or folded code points: surrogates and values above U+10FFFF
// are not checked.
uint32_t utf8_write_code_point(uint32_t code_point, uint8_t* out);

// Strictly decodes one sequence. false (view unchanged) for an empty view, a
// bad lead byte, a truncated sequence, a bad continuation byte, an overlong
// form, U+0000, a surrogate or a value above U+10FFFF.
bool utf8_decode_next(TextView* view, uint32_t* code_point);

// True when the whole of `text` decodes strictly (as utf8_decode_next).
bool utf8_text_valid(TextView text);

// Folds one code point for matching: spaces become U+0020, invisible marks,
// Hebrew points and Arabic diacritics become 0 (drop the character); with
// `lower`, letters of Latin, Greek, Cyrillic, Armenian and full-width Latin
// are lowered and Arabic alef variants become bare alef.
uint32_t unicode_fold(uint32_t code_point, bool lower);

enum TextNormalizeFlags : uint32_t {
  kTextLower = 1,       // fold with `lower`
  kTextStripMarkup = 2, // remove <tags> and decode the eight entities
};

inline constexpr uint64_t kTextNormalizeFailed = UINT64_MAX;

// Folds a whole text into `out` and collapses runs of spaces to one. Returns
// the bytes written (not zero-terminated), or kTextNormalizeFailed when the
// capacity is below the input's size or the input is not strict UTF-8.
uint64_t text_normalize(TextView input, uint8_t* out, uint64_t out_capacity, uint32_t flags);

// Zero-terminates the buffer's last byte and, when the text filled the
// buffer, cuts a sequence split by that. Never lengthens a text.
void text_truncate_utf8(char* buffer, uint64_t buffer_size);

// Converts zero-terminated strict UTF-8 to zero-terminated UTF-16. false for
// null arguments, length 0, invalid input or a result (terminator included)
// longer than `out_length` code units.
bool utf8_to_utf16(const char* text, uint16_t* out, uint64_t out_length);

// The number of UTF-16 code units written by the last successful conversion
// is the index of its terminator; this helper returns it for convenience.
uint64_t utf16_length(const uint16_t* text);

}  // namespace media::core
