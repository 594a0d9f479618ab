// The voice test's corpus and track: recorded utterances (16 kHz s16) laid
// at fixed times over a quiet noise floor into a 24-second f32 track, which
// the engine's voice input then replays in real time. Three files, side by
// side: the main corpus (magic "MVC1", named by the caller), and beside it
// "voice_sentences.bin" and "voice_wake.bin" (magic "MVS1"). Little-endian:
//   MVC1: "MVC1", u32 entries; each: u32 (unused), u32 name length (< 128),
//         name, u32 samples (< 80,000), s16 samples
//   MVS1: "MVS1", u32 entries; each: u32 key length (< 1,024), key, u32 text
//         length (< 512), text (not used), u32 samples (<= 143,999), samples
// An entry's name or key is "<utterance> | <voice> <settings>"; the voices
// are espeak-ng's "en-us" (A) and "he" (B), the settings "OneCore rate 0
// pitch 0", "rate 0" or "rate -1" (tests/fixtures/voice_corpus.py).
// Main thread only; nothing is allocated.
#pragma once
#include <cstdint>

namespace media::program {

inline constexpr uint32_t kVoiceTrackRate = 16000;
inline constexpr uint32_t kVoiceTrackSamples = 384000;  // 24 s
inline constexpr uint32_t kVoicePlacements = 12;

struct VoicePlacement {
  const char* key;  // "<utterance> | <voice> <settings>", static text
  double time_s;
};

struct VoiceSchedule {
  const VoicePlacement* placements;
  uint32_t count;
};

// The three parts of the schedule, one per file.
VoiceSchedule voice_schedule_main();
VoiceSchedule voice_schedule_sentences();
VoiceSchedule voice_schedule_wake();

// Fills `track` (kVoiceTrackSamples, the caller's) with the noise floor and
// mixes the three files into it. true only when all three were read whole and
// exactly 12 placements were mixed; on false the caller reports the voice
// test as skipped.
bool voice_test_prepare(const char* main_corpus_path, float* track);

// The noise floor: a uniform noise of amplitude 0.0003 from a 32-bit linear
// congruential generator seeded with 777.
void voice_track_fill_noise(float* track);

// Reads one "MVS1" file `file_name` in `folder` (ending in '/', or empty for
// the working folder) and mixes its entries against `schedule`.
bool voice_corpus_read(const char* folder, const char* file_name, VoiceSchedule schedule, float* track,
                       uint32_t* placed);

// Mixes one entry's samples at every placement whose key equals `key` byte
// for byte, cut at the end of the track, and counts each such placement.
void voice_corpus_mix(float* track, uint32_t* placed, const char* key, uint32_t key_length, const int16_t* samples,
                      uint32_t sample_count, VoiceSchedule schedule);

}  // namespace media::program
