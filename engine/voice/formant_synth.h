// The formant synthesiser that speaks a custom wake phrase's phone string
// with several synthetic voices, so the recogniser gets templates of a word
// nobody recorded: a phone inventory with formant targets, a segment planner
// (durations, stop closures and bursts, aspiration, formant transitions) and
// a source-filter renderer (glottal pulse and noise through five cascaded
// formant resonators, a nasal resonator and a frication branch), with an
// optional small reverberator and a peak normalisation to 0.5.
//
// Output is 16 kHz mono float. A rendering is deterministic for a phone
// string and a voice: the noise comes from generators seeded by the voice.
//
// Threads: a FormantSynth belongs to one caller (the voice set-up on the
// opening thread). Memory: the caller's; nothing is allocated here.
#pragma once
#include <cstdint>

#include "engine/base/utf8_text.h"

namespace media::voice {

using core::TextView;

enum class PhoneClass : uint8_t {
  Vowel = 0,
  Approximant = 1,
  Nasal = 2,
  Fricative = 3,
  Stop = 4,
  GlottalStop = 5,
  Affricate = 6,
  Aspirate = 7,
};

struct PhoneInfo {
  const char* name;
  PhoneClass phone_class;
  float f1, f2, f3;  // Hz
  float b1, b2, b3;  // Hz
  float duration_ms;
  float voicing;
  float frication;            // amplitude
  float frication_centre;     // Hz
  float frication_bandwidth;  // Hz
  float nasal;
  float burst;  // Hz
  uint8_t voiced_stop;
};

inline constexpr uint32_t kPhoneCount = 39;
extern const PhoneInfo phone_inventory[kPhoneCount];

struct SpeakerVoice {
  float f0;  // Hz
  float formant_scale;
  float tempo;
  float breathiness;
  float open_quotient;
  float jitter;
  float shimmer;
  float spectral_tilt;
  float intonation;
  float reverberation_time;  // s; 0 = dry
  float reverberation_mix;
  uint32_t seed;
};
static_assert(sizeof(SpeakerVoice) == 48);

// The six synthetic voices of the wake templates, in template order; their
// tempo field is 1 and is replaced by the template tempo.
inline constexpr uint32_t kSpeakerVoiceCount = 6;
extern const SpeakerVoice speaker_voices[kSpeakerVoiceCount];

inline constexpr uint32_t kSynthSampleRate = 16000;
inline constexpr uint32_t kSynthMaxSegments = 256;
inline constexpr uint32_t kSynthMaxWords = 24;
inline constexpr uint32_t kSynthLeadSamples = 1600;   // 100 ms of silence before
inline constexpr uint32_t kSynthTrailSamples = 2400;  // 150 ms after
inline constexpr uint32_t kSynthBlockSamples = 40;    // filter coefficients are set once a block

struct SynthSegment {
  float f1, f2, f3, f4, f5;
  float b1, b2, b3;
  float voicing;
  float aspiration;
  float frication;
  float frication_centre;
  float frication_bandwidth;
  float nasal;
  float stress;
  uint32_t duration;  // samples
  uint8_t word_index;
  uint8_t vowel;
  uint8_t release;
};
static_assert(sizeof(SynthSegment) == 68);

inline constexpr uint32_t kReverbCombCount = 4;
inline constexpr uint32_t kReverbCombDelays[kReverbCombCount] = {397, 431, 467, 503};
inline constexpr uint32_t kReverbAllpassDelays[2] = {89, 233};

// The work record of one template set. Planning clears it on every call.
struct FormantSynth {
  SynthSegment segments[kSynthMaxSegments];
  uint32_t segment_count;
  uint32_t word_count;
  uint32_t total_samples;  // lead + segments + trail
  float comb[kReverbCombCount][503];
  float allpass0[89];
  float allpass1[233];
};

// The first and the end output sample of one word of the phone string.
struct SynthWordSpan {
  uint32_t first;
  uint32_t end;
};

// A leading "'" is ignored; true when the rest is exactly an inventory name.
bool phone_known(TextView name);

// The inventory row of a name (no apostrophe), or null.
const PhoneInfo* phone_find(TextView name);

// Plans the segments of a phone string (phones separated by single spaces,
// "'" marking a stressed phone, "|" between words) at the voice's tempo
// (clamped to 0.4..2.5). false, with no segments, for an empty string, an
// unknown phone, more than 24 words or more than 256 segments.
bool formant_segments(FormantSynth* synth, TextView phones, const SpeakerVoice& voice);

// Renders a phone string into out[0..capacity). Returns the sample count
// (the planned total), 0 when planning fails or the capacity is below the
// planned total. When `spans` is given it receives up to `span_capacity`
// word spans and `word_count` (when given) the number of words.
uint32_t formant_synthesise(FormantSynth* synth, const SpeakerVoice& voice, TextView phones, float* out,
                            uint32_t capacity, SynthWordSpan* spans, uint32_t span_capacity, uint32_t* word_count);

}  // namespace media::voice
