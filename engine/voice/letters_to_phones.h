// Letters to phones: a custom wake phrase arrives as text, and the formant
// synthesiser (formant_synth.h) needs it as phones. Small letter-to-sound
// rule sets for English (two variants, which differ in closed "a" and "o"
// and in reducing later vowels) and for Hebrew spell each word as a phone
// string with its stressed vowel flagged. The same spelling decides whether
// a phrase can be pronounced at all.
//
// Phone strings: inventory names separated by single spaces; the stressed
// vowel carries a leading "'"; words are separated by the token "|". A name
// here may itself hold a space ("e I", "d Z": two inventory phones).
//
// Every function works on caller buffers, allocates nothing and may run on
// any thread. Output capacity is checked before every append (current
// length + separator + phone + terminator); outputs are NUL-terminated.
#pragma once
#include <cstdint>

#include "engine/base/utf8_text.h"

namespace media::voice {

using core::TextView;

inline constexpr uint32_t kPhoneListCapacity = 48;
inline constexpr uint32_t kPhraseMaxBytes = 63;      // letters_to_phones
inline constexpr uint32_t kWakePhraseMaxBytes = 31;  // wake_word_pronounceable
inline constexpr uint32_t kHebrewWordMaxLetters = 32;
inline constexpr uint32_t kPhoneStringCapacity = 256;

struct PhoneEntry {
  char name[8];          // empty: a vowel still to be decided
  uint8_t vowel_letter;  // the spelling letter of an undecided vowel, else 0
  uint8_t vowel;
  uint8_t doubled;  // a doubled consonant closes a syllable (counts 2)
  uint8_t r_coloured;
};
static_assert(sizeof(PhoneEntry) == 12);

struct PhoneList {
  PhoneEntry entries[kPhoneListCapacity];
  uint32_t count;
  uint8_t overflow;  // set instead of adding a 49th entry
};

void phone_list_init(PhoneList* list);

// Appends an entry (name up to 7 characters; null or "" for an undecided
// vowel carrying `letter`). Returns the entry, or null with the overflow
// flag set when the list is full or the name too long.
PhoneEntry* phone_list_add(PhoneList* list, const char* name, uint8_t vowel, uint8_t letter);

// The text without its leading and trailing spaces and tabs.
TextView trim_blanks(TextView text);

// Trims spaces and tabs and copies the rest with A-Z lower-cased and a
// terminator. false for an empty result or when result + terminator exceed
// the capacity.
bool trim_lower(TextView text, char* out, uint32_t capacity);

// Appends one Hebrew word's phones to out (a separating space first when
// *length > 0); the word is UTF-8 letters U+05D0..U+05EA, at most 32.
bool hebrew_letters_to_phones(TextView word, char* out, uint32_t capacity, uint32_t* length);

// The same for one English word of the letters a-z only; variant 0 or 1.
bool english_letters_to_phones(TextView letters, uint32_t variant, char* out, uint32_t capacity, uint32_t* length);

// The whole phrase: words split at space, tab and "-", "'" dropped, a word
// with bytes of 128 and above read as Hebrew. Returns the length of the
// phone string in out, 0 on failure (capacity below 2, empty or longer than
// 63 bytes once trimmed, any other ASCII byte, mixed scripts in one word, a
// word the rules cannot spell, or no room).
uint32_t letters_to_phones(TextView phrase, uint32_t variant, char* out, uint32_t capacity);

// true when the phrase (trimmed, at most 31 bytes) spells in variant 0 into
// 256 bytes and every token is "|" or an inventory phone.
bool wake_word_pronounceable(TextView phrase);

}  // namespace media::voice
