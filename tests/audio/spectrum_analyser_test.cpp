/*
 * Checks the spectrum analyser's band levels, loudest band, speech presence and tonal tracks on
 * synthetic signals and fixture files, with an outside oracle as the reference for the band
 * levels. Analyser sets one up at a given rate; its feed pushes interleaved frames in and runs the
 * analysis whenever the engine reports a completed hop, which is the caller's job. The tests then
 * read the results straight from the struct. State carries over from one feed to the next, so
 * tests that feed in steps depend on their order.
 */
#include "engine/audio/spectrum_analyser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tests/audio/audio_test_support.h"

namespace media::audio {
namespace {

struct Analyser {
  std::unique_ptr<SpectrumAnalyser> a = std::make_unique<SpectrumAnalyser>();
  explicit Analyser(uint32_t rate) {
    spectrum_analyser_construct(a.get());
    EXPECT_TRUE(spectrum_analyser_init(a.get(), rate));
  }
  // Feeds interleaved frames, analysing at every completed hop; returns the
  // number of analyses.
  uint32_t feed(const float* x, uint64_t frames, uint32_t channels) {
    uint32_t analyses = 0;
    uint64_t done = 0;
    // An engine call stops at the hop boundary, so done advances by the frames taken, not by those
    // offered. With a hop of 1024 the calls take 700, then 324 with ready set, then 700 again.
    while (done < frames) {
      bool ready = false;
      const uint64_t left = frames - done;
      done += spectrum_analyser_feed(a.get(), x + done * channels, uint32_t(left < 700 ? left : 700), channels, &ready);
      if (ready) {
        audio_spectrum_analyse(a.get());
        ++analyses;
      }
    }
    return analyses;
  }
};

TEST(SpectrumAnalyser, BandLevelsMatchTheDefinitionInNumpy) {
  const test::WavAudio noise = test::load_fixture("audio_noise_48000.wav");
  test::WavAudio mixed = noise;
  // Sines at every band centre over the sox noise.
  for (uint64_t f = 0; f < mixed.frames(); ++f) {
    double tone = 0;
    // The ten sines add up to at most 0.5, which leaves room for the noise at a tenth of its
    // level.
    for (float centre : kSpectrumBandCentres) tone += 0.05 * std::sin(2.0 * M_PI * centre / 48000.0 * double(f));
    mixed.samples[2 * f] = float(0.1 * mixed.samples[2 * f] + tone);
    mixed.samples[2 * f + 1] = float(0.1 * mixed.samples[2 * f + 1] + tone);
  }
  const uint64_t frames = 20 * kSpectrumHop;
  Analyser an(48000);
  ASSERT_EQ(an.feed(mixed.samples.data(), frames, 2), 20u);
  const std::string path = test::write_temp("bands.wav", mixed);
  // The file holds the whole fixture, so the frame count makes the oracle stop after the same 20
  // hops.
  auto ref = test::run_oracle("bands " + path + " " + std::to_string(frames));
  for (uint32_t k = 0; k < kSpectrumBands; ++k) {
    EXPECT_NEAR(an.a->band_level[k], ref["band" + std::to_string(k)], 0.01) << "band " << k;
  }
  std::remove(path.c_str());
}

TEST(SpectrumAnalyser, FullScaleSineReadsZeroInItsBand) {
  Analyser an(48000);
  std::vector<float> x(8 * kSpectrumHop);
  for (size_t n = 0; n < x.size(); ++n) x[n] = float(std::sin(2.0 * M_PI * 1000.0 / 48000.0 * double(n)));
  an.feed(x.data(), x.size(), 1);
  EXPECT_NEAR(an.a->band_level[5], 0.0, 0.1);
  EXPECT_EQ(an.a->loudest_band, 5u);
  // At 8000 Hz the three top bands are out of reach.
  Analyser low(8000);
  // Taken at 8000 Hz, the same samples are a tone of about 167 Hz and nothing above 4000 Hz
  // exists. Bands up there hold exactly -144, while a reachable band without sound reads near
  // -200, as the silence test shows.
  low.feed(x.data(), x.size(), 1);
  for (uint32_t k : {7u, 8u, 9u}) EXPECT_EQ(low.a->band_level[k], -144.0f) << k;
  EXPECT_GT(low.a->band_level[6], -144.0f);
}

TEST(SpectrumAnalyser, SilenceReadsTheFloorAndNoLoudestBand) {
  Analyser an(48000);
  std::vector<float> x(2 * 4 * kSpectrumHop, 0.0f);
  x[5] = NAN;  // counts as silence
  x[6] = INFINITY;
  // Planted by hand so that the four analyses have something to decay.
  an.a->speech_presence = 0.8f;
  EXPECT_EQ(an.feed(x.data(), x.size() / 2, 2), 4u);
  for (uint32_t k = 0; k < kSpectrumBands; ++k) EXPECT_NEAR(an.a->band_level[k], -200.0, 0.01) << k;
  EXPECT_EQ(an.a->loudest_band, kSpectrumNoBand);
  // Silence is no speech: the presence decays by its smoothing per analysis.
  EXPECT_NEAR(an.a->speech_presence, 0.8 * std::pow(1.0 - an.a->presence_smoothing, 4), 1e-5);
  // Nothing is taken into an analyser that cannot use it.
  bool ready = true;
  // Null input is consumed whole but adds nothing to the hop: the next call still takes 1024
  // frames, not 974, before ready is set.
  EXPECT_EQ(spectrum_analyser_feed(an.a.get(), nullptr, 50, 2, &ready), 50u);
  EXPECT_FALSE(ready);
  EXPECT_EQ(spectrum_analyser_feed(an.a.get(), x.data(), 5000, 2, &ready), 1024u);
  EXPECT_TRUE(ready);
  SpectrumAnalyser* raw = an.a.get();
  spectrum_analyser_construct(raw);
  EXPECT_FALSE(spectrum_analyser_init(raw, 7999));
  EXPECT_FALSE(spectrum_analyser_init(raw, 192001));
  // After a failed init all frames are still taken, so a loop like Analyser::feed ends instead of
  // spinning on 0.
  EXPECT_EQ(spectrum_analyser_feed(raw, x.data(), 5000, 2, &ready), 5000u);
  EXPECT_FALSE(ready);
}

// The espeak-ng sentence reads as speech; steady noise does not.
TEST(SpectrumAnalyser, SpeechPresenceRisesForSpeechOnly) {
  const test::WavAudio speech = test::load_fixture("audio_speech_48000.wav");
  const test::WavAudio noise = test::load_fixture("audio_noise_48000.wav");
  Analyser talk(48000), hiss(48000);
  float speech_peak = 0, noise_peak = 0;
  // One hop per feed means one analysis, so the peak misses none; a last partial hop is left out.
  for (uint64_t at = 0; at + kSpectrumHop <= speech.frames(); at += kSpectrumHop) {
    talk.feed(speech.samples.data() + at, kSpectrumHop, 1);
    speech_peak = std::max(speech_peak, talk.a->speech_presence);
  }
  for (uint64_t at = 0; at + kSpectrumHop <= noise.frames(); at += kSpectrumHop) {
    hiss.feed(noise.samples.data() + 2 * at, kSpectrumHop, 2);
    noise_peak = std::max(noise_peak, hiss.a->speech_presence);
  }
  std::printf("[ figures  ] speech presence: sentence up to %.2f, noise up to %.2f\n", speech_peak, noise_peak);
  EXPECT_GT(speech_peak, 0.5f);
  EXPECT_LT(noise_peak, 0.1f);
}

// A steady 50 Hz hum at -30 dBFS under noise becomes a track near 50 Hz
// that turns stable after 2 s; about 1 s after the hum stops it is gone.
TEST(SpectrumAnalyser, HumBecomesAStableTrackAndGoesWhenItStops) {
  Analyser an(48000);
  const double amplitude = std::pow(10.0, -30.0 / 20.0);
  uint32_t seed = 3;
  auto noise = [&seed] {
    // The unsigned product wraps, which gives the same noise on each run, within 0.003 either way
    // and about 20 dB below the hum.
    seed = seed * 1664525u + 1013904223u;
    return 0.003 * double(int32_t(seed)) / 2147483648.0;
  };
  std::vector<float> hum(48000 * 4), quiet(48000 * 2);
  for (size_t n = 0; n < hum.size(); ++n) hum[n] = float(amplitude * std::sin(2.0 * M_PI * 50.0 / 48000.0 * double(n)) + noise());
  for (float& v : quiet) v = float(noise());
  auto hum_track = [&]() -> const TonalTrack* {
    for (const TonalTrack& t : an.a->tracks) {
      if (t.active && std::fabs(t.frequency - 50.0f) < 3.0f) return &t;
    }
    return nullptr;
  };
  an.feed(hum.data(), 48000 + 24000, 1);  // 1.5 s: found, not yet stable
  ASSERT_NE(hum_track(), nullptr);
  EXPECT_EQ(hum_track()->stable, 0u);
  // The remaining 2.5 s bring the hum to 4 s, past the 2 s a track needs.
  an.feed(hum.data() + 72000, hum.size() - 72000, 1);
  const TonalTrack* t = hum_track();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->stable, 1u);
  EXPECT_NEAR(t->frequency, 50.0, 0.2);
  EXPECT_NEAR(t->level, 20.0 * std::log10(amplitude), 1.5);
  an.feed(quiet.data(), 36000, 1);  // 0.75 s after the hum
  EXPECT_NE(hum_track(), nullptr);
  an.feed(quiet.data() + 36000, 24000, 1);  // 1.25 s after
  EXPECT_EQ(hum_track(), nullptr);
}

}  // namespace
}  // namespace media::audio
