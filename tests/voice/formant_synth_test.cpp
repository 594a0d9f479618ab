/*
 * Tests the formant speech synthesiser at two depths. formant_segments only plans: it turns a
 * phone string into segments with durations and formants, which the tests read straight from the
 * synth object. formant_synthesise plans and renders into a caller's buffer, returning the sample
 * count or 0 when it refuses. Both write their plan into the same object, so segments,
 * total_samples and word_count describe the latest call. The last test measures the sound with sox
 * and a Python script, so it needs both programs on the machine.
 */
#include "engine/voice/formant_synth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/core/test_support.h"
#include "tests/tools/velio_audio/wav_file.h"
#include "tests/voice/voice_test_support.h"

namespace media::voice {
namespace {

using test::view_of;

// Six seconds at 16 kHz, room enough for the phrases spoken here; refusals for lack of space are
// tested with explicit sizes instead.
constexpr uint32_t kCapacity = 96000;

// Returns a copy, so tests can alter tempo, seed or pitch without touching the shared voice table.
SpeakerVoice voice_at(uint32_t index, float tempo) {
  SpeakerVoice voice = speaker_voices[index];
  voice.tempo = tempo;
  return voice;
}

// The buffer starts at 7.0, far outside the 0.5 peak, so a sample that is counted but not written
// shows up in the peak check. A refused string gives an empty vector.
std::vector<float> speak(FormantSynth* synth, const SpeakerVoice& voice, const char* phones) {
  std::vector<float> out(kCapacity, 7.0f);
  const uint32_t count = formant_synthesise(synth, voice, view_of(phones), out.data(), kCapacity, nullptr, 0, nullptr);
  out.resize(count);
  return out;
}

// Sample count of a duration at 16 samples per millisecond, rounded to the nearest: 95 ms at tempo
// 1.15 is 1321.7, so 1322.
uint32_t ms(double milliseconds, double tempo = 1.0) {
  return static_cast<uint32_t>(std::lround(milliseconds / tempo * 16.0));
}

TEST(FormantSynth, InventoryAndVoices) {
  // The checks below index the table by number, and the eight class counts add up to this 39. A
  // phone added or moved means updating the names, the counts and the two indexed checks at the
  // end.
  ASSERT_EQ(kPhoneCount, 39u);
  const char* names[] = {"a",  "e", "i", "o", "u", "ae", "E", "I", "O", "V", "@", "U",  "o~",
                         "a~", "m", "n", "N", "l", "j",  "w", "R", "r", "f", "v", "s",  "z",
                         "S",  "Z", "X", "h", "p", "b",  "t", "d", "k", "g", "?", "ts", "tS"};
  uint32_t classes[8] = {};
  for (uint32_t i = 0; i < kPhoneCount; ++i) {
    EXPECT_STREQ(phone_inventory[i].name, names[i]);
    EXPECT_TRUE(phone_known(view_of(names[i])));
    EXPECT_TRUE(phone_known(view_of(std::string("'") + names[i])));
    ++classes[static_cast<uint32_t>(phone_inventory[i].phone_class)];
  }
  const uint32_t expected_classes[8] = {14, 5, 3, 7, 6, 1, 2, 1};
  for (uint32_t c = 0; c < 8; ++c) EXPECT_EQ(classes[c], expected_classes[c]) << c;
  // An unknown name, two phones in one token and a doubled stress mark: a token is one phone with
  // at most one apostrophe before it.
  EXPECT_FALSE(phone_known(view_of("x")));
  EXPECT_FALSE(phone_known(view_of("e I")));
  EXPECT_FALSE(phone_known(view_of("''a")));
  ASSERT_EQ(kSpeakerVoiceCount, 6u);
  const uint32_t seeds[] = {11, 23, 37, 41, 53, 67};
  for (uint32_t v = 0; v < kSpeakerVoiceCount; ++v) EXPECT_EQ(speaker_voices[v].seed, seeds[v]);
  EXPECT_FLOAT_EQ(speaker_voices[2].f0, 92.0f);
  EXPECT_FLOAT_EQ(speaker_voices[3].formant_scale, 1.2f);
  EXPECT_FLOAT_EQ(phone_inventory[20].frication_centre, 1300.0f);  // "R"
  EXPECT_EQ(phone_inventory[35].voiced_stop, 1);                   // "g"
}

TEST(FormantSynth, PlannedDurations) {
  std::unique_ptr<FormantSynth> synth(new FormantSynth());
  // k: closure, burst, aspiration; stressed a (1.35, and 6/5 as the last vowel); t.
  ASSERT_TRUE(formant_segments(synth.get(), view_of("k 'a t"), voice_at(0, 1.0f)));
  ASSERT_EQ(synth->segment_count, 7u);
  // The vowel is rounded twice, first after stress and then after the final lengthening: 95 * 1.35
  // ms is 2052 samples, times 1.2 is 2462.4, so 2462. The other six are 960, 160, 560, 880, 160
  // and 560, which makes a sum of 5742.
  const uint32_t expected[] = {ms(60), ms(10), ms(35), static_cast<uint32_t>(std::lround(ms(95 * 1.35) * 1.2)),
                               ms(55), ms(10), ms(35)};
  uint32_t sum = 0;
  for (uint32_t i = 0; i < 7; ++i) {
    EXPECT_EQ(synth->segments[i].duration, expected[i]) << i;
    sum += expected[i];
  }
  // The 4000 extra samples are the silent lead and trail around the speech, giving 9742 here.
  EXPECT_EQ(synth->total_samples, 4000 + sum);
  std::vector<float> out = speak(synth.get(), voice_at(0, 1.0f), "k 'a t");
  EXPECT_EQ(out.size(), 4000u + sum);

  // At tempo 1.15 a 95 ms vowel that is neither stressed nor last lasts 1322 samples.
  ASSERT_TRUE(formant_segments(synth.get(), view_of("a i"), voice_at(0, 1.15f)));
  EXPECT_EQ(synth->segments[0].duration, 1322u);
  ASSERT_TRUE(formant_segments(synth.get(), view_of("'a i"), voice_at(0, 1.0f)));
  EXPECT_EQ(synth->segments[0].duration, ms(95 * 1.35));
  // Tempos are clamped to 0.4..2.5.
  ASSERT_TRUE(formant_segments(synth.get(), view_of("a i"), voice_at(0, 9.0f)));
  // Tempo 9 counts as 2.5, which gives 608 samples; tempo 0.1 below counts as 0.4 and gives 3800.
  EXPECT_EQ(synth->segments[0].duration, ms(95, 2.5));
  ASSERT_TRUE(formant_segments(synth.get(), view_of("a i"), voice_at(0, 0.1f)));
  EXPECT_EQ(synth->segments[0].duration, ms(95, 0.4));
}

TEST(FormantSynth, BorrowedFormants) {
  std::unique_ptr<FormantSynth> synth(new FormantSynth());
  // "h" between two vowels takes the following vowel's formants.
  ASSERT_TRUE(formant_segments(synth.get(), view_of("a h i"), voice_at(0, 1.0f)));
  // 2250 Hz is the second formant of "i"; the neighbours differ, so the value tells which side was
  // borrowed from.
  EXPECT_FLOAT_EQ(synth->segments[1].f2, 2250.0f);
  EXPECT_FLOAT_EQ(synth->segments[1].aspiration, 0.6f);
  // So does the aspiration after a voiceless t; the glottal stop the preceding.
  ASSERT_TRUE(formant_segments(synth.get(), view_of("a t i ? u"), voice_at(0, 1.0f)));
  // One segment each for a, i, ? and u, and three for the voiceless t: closure, burst and
  // aspiration, at indexes 1 to 3.
  ASSERT_EQ(synth->segment_count, 7u);
  EXPECT_FLOAT_EQ(synth->segments[1].b1, 150.0f);  // closure
  EXPECT_EQ(synth->segments[2].release, 1);        // burst
  EXPECT_FLOAT_EQ(synth->segments[2].frication_centre, 4000.0f);
  EXPECT_FLOAT_EQ(synth->segments[3].f2, 2250.0f);  // aspiration
  EXPECT_FLOAT_EQ(synth->segments[5].f2, 2250.0f);  // glottal stop
  // Nothing to borrow from: the neutral formants.
  ASSERT_TRUE(formant_segments(synth.get(), view_of("h"), voice_at(0, 1.0f)));
  EXPECT_FLOAT_EQ(synth->segments[0].f1, 500.0f);
  EXPECT_FLOAT_EQ(synth->segments[0].f5, 4500.0f);
  EXPECT_FLOAT_EQ(synth->segments[0].b3, 150.0f);
}

TEST(FormantSynth, RefusedPhoneStrings) {
  std::unique_ptr<FormantSynth> synth(new FormantSynth());
  std::vector<float> out(kCapacity);
  std::string many;
  for (int w = 0; w < 25; ++w) many += w > 0 ? " | a" : "a";
  std::string segments;
  for (int s = 0; s < 86; ++s) segments += s > 0 ? " t" : "t";  // 3 segments each: 258
  // In order: three strings without a phone, an unknown phone, a stress mark with nothing after
  // it, 25 words, and 258 segments.
  const char* refused[] = {"", "  ", "|", "a xx", "'", many.c_str(), segments.c_str()};
  for (const char* phones : refused) {
    EXPECT_EQ(
        formant_synthesise(synth.get(), voice_at(0, 1.0f), view_of(phones), out.data(), kCapacity, nullptr, 0, nullptr),
        0u)
        << phones;
  }
  // 24 words are fine; empty words do not count.
  std::string twenty_four;
  // Builds "| a | | a ..." with a leading separator and doubled ones, so counting separators
  // instead of words holding phones would exceed the limit.
  for (int w = 0; w < 24; ++w) twenty_four += w > 0 ? " | | a" : "| a";
  EXPECT_GT(formant_synthesise(synth.get(), voice_at(0, 1.0f), view_of(twenty_four), out.data(), kCapacity, nullptr, 0,
                               nullptr),
            0u);
  EXPECT_EQ(synth->word_count, 24u);
  // A buffer below the planned length.
  ASSERT_TRUE(formant_segments(synth.get(), view_of("k 'a t"), voice_at(0, 1.0f)));
  const uint32_t total = synth->total_samples;
  // One sample short must be refused outright, not truncated; the exact planned length must be
  // accepted.
  EXPECT_EQ(
      formant_synthesise(synth.get(), voice_at(0, 1.0f), view_of("k 'a t"), out.data(), total - 1, nullptr, 0, nullptr),
      0u);
  EXPECT_EQ(
      formant_synthesise(synth.get(), voice_at(0, 1.0f), view_of("k 'a t"), out.data(), total, nullptr, 0, nullptr),
      total);
}

TEST(FormantSynth, SilentEdgesPeakAndRepeats) {
  std::unique_ptr<FormantSynth> synth(new FormantSynth());
  const char* phrase = "h 'e I | k 'O m p u t @ r";
  for (uint32_t v = 0; v < kSpeakerVoiceCount; ++v) {
    const SpeakerVoice voice = voice_at(v, 1.0f);
    const std::vector<float> out = speak(synth.get(), voice, phrase);
    // Besides catching a refusal, this keeps the unsigned start index of the tail loop below from
    // wrapping around.
    ASSERT_GT(out.size(), 4000u);
    float peak = 0.0f;
    for (float s : out) peak = std::max(peak, std::fabs(s));
    EXPECT_NEAR(peak, 0.5f, 1e-6f) << v;
    float lead = 0.0f;
    float trail = 0.0f;
    for (uint32_t i = 0; i < kSynthLeadSamples; ++i) lead = std::max(lead, std::fabs(out[i]));
    for (size_t i = out.size() - kSynthTrailSamples; i < out.size(); ++i) trail = std::max(trail, std::fabs(out[i]));
    EXPECT_LT(lead, 1e-6f) << v;
    if (voice.reverberation_time > 0.0f) {
      EXPECT_GT(trail, 1e-4f) << v;  // only reverberation fills the tail
    } else {
      EXPECT_LT(trail, 1e-6f) << v;
    }
    // The same synth object has already spoken, so equal samples mean that its noise, filter and
    // reverberation state starts afresh on each call.
    EXPECT_EQ(speak(synth.get(), voice, phrase), out) << v;
  }
  // The seed makes the difference between otherwise equal voices.
  SpeakerVoice other = voice_at(1, 1.0f);
  other.seed += 1;
  EXPECT_NE(speak(synth.get(), other, phrase), speak(synth.get(), voice_at(1, 1.0f), phrase));

  SynthWordSpan spans[4];
  uint32_t words = 0;
  std::vector<float> out(kCapacity);
  ASSERT_GT(
      formant_synthesise(synth.get(), voice_at(0, 1.0f), view_of(phrase), out.data(), kCapacity, spans, 4, &words), 0u);
  ASSERT_EQ(words, 2u);
  // The word spans leave no gap: the first begins right after the lead, each ends where the next
  // begins, and the last stops before the trail.
  EXPECT_EQ(spans[0].first, kSynthLeadSamples);
  EXPECT_EQ(spans[0].end, spans[1].first);
  EXPECT_EQ(spans[1].end, synth->total_samples - kSynthTrailSamples);
}

// sox reads the peak as -6.02 dB, and LPC of a long stressed "a" finds its
// three formants at 730, 1300 and 2500 Hz times the voice's scale.
TEST(FormantSynth, OutsideMeasurements) {
  std::unique_ptr<FormantSynth> synth(new FormantSynth());
  for (const float scale : {1.0f, 1.2f}) {
    // Tempo 0.4 with stress and last-vowel lengthening stretches the "a" to about 385 ms, some
    // 6150 samples, so the 2048 samples analysed around the middle lie within the vowel. A flat
    // 100 Hz pitch keeps the spectrum steady over that window.
    SpeakerVoice voice = voice_at(5, 0.4f);
    voice.formant_scale = scale;
    voice.f0 = 100.0f;
    voice.intonation = 0.0f;
    media::test::WavAudio audio;
    audio.rate = 16000;
    audio.channels = 1;
    audio.samples = speak(synth.get(), voice, "'a");
    ASSERT_GT(audio.samples.size(), 4000u);
    const std::string path = media::test::temp_path("formant_a.wav");
    std::string error;
    ASSERT_TRUE(media::test::wav_write(path, audio, &error)) << error;
    int status = 0;
    // sox writes its stats to the error stream, hence the redirection into the captured text.
    const std::string stats = media::test::run_command("sox " + path + " -n stats 2>&1", &status);
    ASSERT_EQ(status, 0) << stats;
    const size_t at = stats.find("Pk lev dB");
    ASSERT_NE(at, std::string::npos) << stats;
    // Skips the nine characters of the label; strtod then passes over the spaces. -6.02 dB is 20 *
    // log10(0.5).
    EXPECT_NEAR(std::strtod(stats.c_str() + at + 9, nullptr), -6.02, 0.005) << stats;

    // Order 14 linear prediction after pre-emphasis and a Hamming window. Of each conjugate pair
    // the root with positive imaginary part is kept; its angle gives the frequency and its radius
    // the bandwidth. Broad resonances of 500 Hz or more, and those at or below 200 Hz, are dropped
    // as not being formants.
    const std::string script =
        "import sys, numpy as np, scipy.io.wavfile as w, scipy.linalg as l\n"
        "r, x = w.read(sys.argv[1]); x = x.astype(np.float64)\n"
        "m = len(x) // 2; x = x[m - 1024:m + 1024]\n"
        "x = np.append(x[0], x[1:] - 0.95 * x[:-1]) * np.hamming(len(x))\n"
        "c = np.correlate(x, x, 'full')[len(x) - 1:][:15]\n"
        "a = l.solve_toeplitz(c[:14], c[1:15])\n"
        "z = np.roots(np.concatenate(([1.0], -a)))\n"
        "z = z[np.imag(z) > 0]\n"
        "f = np.angle(z) * r / (2 * np.pi); b = -np.log(np.abs(z)) * r / np.pi\n"
        "print(' '.join('%.1f' % v for v in sorted(f[(b < 500) & (f > 200)])))\n";
    const std::string script_path = media::test::temp_path("formant_lpc.py");
    FILE* file = std::fopen(script_path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(script.c_str(), file);
    std::fclose(file);
    const std::string found =
        media::test::run_command(std::string(VELIO_SYSTEM_PYTHON) + " " + script_path + " " + path + " 2>&1", &status);
    ASSERT_EQ(status, 0) << found;
    std::vector<double> formants;
    const char* p = found.c_str();
    char* end = nullptr;
    // strtod leaves end equal to p when it finds no further number, and that ends the loop.
    for (double v = std::strtod(p, &end); end != p; v = std::strtod(p, &end)) {
      formants.push_back(v);
      p = end;
    }
    for (const double target : {730.0, 1300.0, 2500.0}) {
      const double want = target * scale;
      bool near = false;
      // Within 5 percent: at scale 1.2 the first target is 876 Hz, so 832.2 to 919.8 passes.
      for (double f : formants) near = near || std::fabs(f - want) <= 0.05 * want;
      EXPECT_TRUE(near) << "scale " << scale << ": no formant near " << want << " in " << found;
    }
    std::remove(path.c_str());
    std::remove(script_path.c_str());
  }
}

}  // namespace
}  // namespace media::voice
