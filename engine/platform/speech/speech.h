// The installed text-to-speech voices, standing in for the system's speech
// voices over libespeak-ng. Voices come in two categories, as the system
// keeps them: the first lists espeak-ng's English and Hebrew voices, each
// token named "eSpeak <voice>" so that the text after the first space is the
// name the library selects the voice by; the second category is empty.
// Synthesis is synchronous and into memory: signed 16-bit mono samples at
// the library's 22,050 Hz.
//
// The library keeps global state, so the stand-in initialises it once per
// process and runs every call, the test hook's included, under one lock;
// any thread may call. No call waits on anything but that lock and the
// synthesis itself, which works through the text given and returns.
#pragma once
#include <cstdint>

namespace media::platform {

inline constexpr uint32_t kSpeechCategoryCount = 2;
inline constexpr uint32_t kSpeechNameCapacity = 64;  // a token's name, terminator included
inline constexpr uint32_t kSpeechRawRate = 22050;
inline constexpr uint32_t kSpeechMinRate = 80;  // words a minute the library accepts
inline constexpr uint32_t kSpeechMaxRate = 450;

// Voice tokens in one category (0 or 1); 0 for any other category.
uint32_t speech_category_count(uint32_t category);

// Copies the "Name" attribute of token `index` (UTF-8, terminated); false
// for a token that does not exist or a name that does not fit.
bool speech_token_name(uint32_t category, uint32_t index, char* out, uint32_t capacity);

// Speaks UTF-8 `text` with token `index` of `category` at `rate` words a
// minute (clamped to the library's 80..450). Writes the first
// min(produced, capacity) samples to `out` and returns that count; the
// whole rendering's length goes to *produced when given. -1 when the token
// does not exist, the library is unavailable or refuses, or the test hook
// makes synthesis fail.
int64_t speech_speak(uint32_t category, uint32_t index, uint32_t rate, const char* text, int16_t* out,
                     uint64_t capacity, uint64_t* produced);

// Test hook: replaces both categories with plain token names (copied, cut
// at the name capacity, at most 16 each) and, when `fail_synthesis` is set,
// makes every speech_speak fail; otherwise a hooked token speaks with the
// voice its name's second word names. speech_test_restore brings back the
// library's lists and working synthesis.
void speech_test_replace(const char* const* first, uint32_t first_count, const char* const* second,
                         uint32_t second_count, bool fail_synthesis);
void speech_test_restore();

}  // namespace media::platform
