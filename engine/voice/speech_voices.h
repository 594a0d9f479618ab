// The installed speech voices as a SpeechRenderer: the voice list the
// player's (and, without a host callback, the host's) voice set-up makes
// when a custom wake phrase is to be spoken by real voices, and the render
// function over it. Voices come from the platform's two voice categories
// (engine/platform/speech), at most eight, each listed once by its short
// name; speaking converts the platform's 16-bit 22,050 Hz samples to float
// and resamples them to 16 kHz with the engine's resampler.
//
// Threads: the list belongs to the thread that made it (the opening
// thread); the platform serialises the library underneath. Memory: the
// list takes its working buffers (the platform's samples, the resampler)
// from an arena of its own when voices are listed and gives them back on
// release; speaking allocates nothing.
#pragma once
#include <cstdint>

#include "engine/audio/resampler.h"
#include "engine/base/arena.h"

namespace media::voice {

inline constexpr uint32_t kSpeechListCapacity = 8;
inline constexpr uint32_t kSpeechShortNameCapacity = 32;  // 31 UTF-16 units and the terminator
inline constexpr uint32_t kSpeechPhraseUnits = 64;        // UTF-16 units, terminator included
inline constexpr uint32_t kSpeechRateSlow = 125;          // words a minute for speeds -1, 0, +1
inline constexpr uint32_t kSpeechRateNormal = 175;
inline constexpr uint32_t kSpeechRateFast = 245;
inline constexpr uint32_t kSpeechRawCapacity = 22050 * 8;  // platform samples kept per rendering

struct SpeechVoiceToken {
  uint32_t category;
  uint32_t index;
};

struct SpeechVoiceList {
  SpeechVoiceToken tokens[kSpeechListCapacity];
  uint16_t short_names[kSpeechListCapacity][kSpeechShortNameCapacity];
  uint32_t count;
  uint8_t com_initialised;  // the apartment set-up is a no-op here; kept for the release order
  core::Arena arena;
  audio::AudioResampler* resampler;
  int16_t* raw;    // kSpeechRawCapacity platform samples
  float* staging;  // one push of converted samples
};

// Every field empty; no memory.
void speech_voice_list_construct(SpeechVoiceList* list);

// Releases what the list held, then lists the voices of both categories:
// a token's short name is its name's text after the first space up to the
// next (the whole name without a space), at most 31 units; it is kept when
// not empty, fewer than 8 are listed and it equals neither a listed nor one
// of the `excluded` short names (exact comparison). true when at least one
// voice was listed and the working buffers were made.
bool speech_voices_enumerate(SpeechVoiceList* list, const uint16_t* const* excluded, uint32_t excluded_count);

// Gives back the voices and the buffers; harmless on an empty list.
void speech_voices_release(SpeechVoiceList* list);

// The SpeechRenderFunction over a list (the context): speaks the UTF-8
// phrase with voice `voice_index` at speed -1, 0 or +1 (125, 175 or 245
// words a minute; any other value by its sign) into at most `capacity`
// 16 kHz samples. 0 when the phrase or output is missing, the index is not
// below the count, the phrase is not valid UTF-8 or needs more than 63
// UTF-16 units, it holds '"', '&', '<' or '>', or the platform fails.
int64_t speech_synthesise(void* list, const char* phrase, uint32_t voice_index, int32_t speed, float* output,
                          uint32_t capacity);

}  // namespace media::voice
