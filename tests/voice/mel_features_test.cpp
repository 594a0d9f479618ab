// The speech front end against a float64 reference written from the formulas
// with numpy's FFT and scipy's DCT (mel_features_oracle.py), and its edge
// cases.
#include "engine/voice/mel_features.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace media::voice {
namespace {

// Log of the smallest power the bands report, about -16.12; a band that receives no power is
// expected to read exactly this.
const float kFloorLog = std::log(1e-7f);

// The file holds bare float32 values in host byte order with no count, so a reader has to take the
// count from the file size. The path depends on the name alone and a second write replaces the
// first. The stream closes on return, so the data is on disk before the oracle starts.
std::string write_floats(const std::string& name, const std::vector<float>& values) {
  const std::string path = testing::TempDir() + "velio_mel_" + name + ".f32";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
  return path;
}

// Runs the oracle and reads every number it prints.
std::vector<double> oracle(const std::string& mode, const std::string& path) {
  // VELIO_SOURCE_DIR has to be a string literal, because it is joined to the literal after it at
  // compile time.
  const std::string command = std::string(VELIO_SYSTEM_PYTHON) + " " + VELIO_SOURCE_DIR +
                              "/tests/voice/mel_features_oracle.py " + mode + " " + path;
  FILE* py = popen(command.c_str(), "r");
  std::vector<double> values;
  // An empty result makes the callers' size checks fail, so a missing interpreter cannot pass as a
  // match.
  if (py == nullptr) return values;
  double v = 0.0;
  while (std::fscanf(py, "%lf", &v) == 1) values.push_back(v);
  // Reading stops at the end of output or at the first text that is not a number. A script that
  // dies half way is reported here, but its values are still returned.
  EXPECT_EQ(pclose(py), 0) << command;
  return values;
}

// Speech-like test signal: a gliding harmonic tone with a noise floor and,
// unless steady, a loud part from 0.3 to 1.0 s.
std::vector<float> test_signal(uint32_t samples, bool steady = false) {
  // The fixed seed gives the same samples on every call. The oracle reads these very samples from
  // a file, so nothing depends on how the library draws its noise.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-0.002f, 0.002f);
  std::vector<float> s(samples);
  double phase = 0.0;
  for (uint32_t n = 0; n < samples; ++n) {
    const double t = n / 16000.0;
    // Summing the phase step by step keeps the tone continuous while its pitch climbs from 120 Hz
    // by 90 Hz a second; after 1.3 s the fundamental is at 237 Hz.
    phase += 2.0 * M_PI * (120.0 + 90.0 * t) / 16000.0;
    // A steady signal has no quiet part for the trim to cut, which the six-second test needs to
    // get its full frame count.
    const double envelope = steady || (t > 0.3 && t < 1.0) ? 0.5 : 0.02;
    double v = 0.0;
    for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
    s[n] = static_cast<float>(envelope * v) + noise(random);
  }
  return s;
}

struct FrontEnd {
  MelFrontEnd state;
  FrontEnd() { mel_front_end_init(&state); }
};

TEST(MelFeatures, PowerSpectraMatchNumpy) {
  const std::vector<float> signal = test_signal(20800);
  FrontEnd f;
  std::vector<float> power;
  LogMelFrame frame;
  for (uint32_t i = 0; i < signal.size(); ++i) {
    // Feeding single samples lets the spectrum be read from the state after each frame; one large
    // feed would leave only the state after the last one.
    if (mel_front_end_feed(&f.state, {&signal[i], 1}, &frame, 1) == 1) {
      float p[kMelBinCount];
      mel_front_end_power_spectrum(&f.state, p);
      power.insert(power.end(), p, p + kMelBinCount);
    }
  }
  const std::vector<double> expected = oracle("power", write_floats("signal", signal));
  ASSERT_EQ(expected.size(), power.size());
  // 20800 samples give 1 + (20800 - 400) / 160 = 128 frames, rounding down.
  ASSERT_EQ(power.size(), 128u * kMelBinCount);
  for (uint32_t frame_index = 0; frame_index < power.size() / kMelBinCount; ++frame_index) {
    double peak = 0.0;
    for (uint32_t b = 0; b < kMelBinCount; ++b) peak = std::max(peak, expected[frame_index * kMelBinCount + b]);
    for (uint32_t b = 0; b < kMelBinCount; ++b) {
      const uint32_t i = frame_index * kMelBinCount + b;
      // The allowed error scales with the frame's strongest bin, since float32 rounding in an FFT
      // follows the largest values, not the small bin being compared. The 1e-9 keeps the bound
      // above zero for a silent frame.
      ASSERT_NEAR(power[i], expected[i], 2e-5 * peak + 1e-9) << "frame " << frame_index << " bin " << b;
    }
  }
}

TEST(MelFeatures, BandsMatchNumpyWeights) {
  std::mt19937 random(3);
  std::uniform_real_distribution<float> value(0.0f, 10.0f);
  std::vector<float> spectra;
  for (uint32_t s = 0; s < 20; ++s) {
    // The first spectrum is flat, so each band's result reflects only the sum of its weights.
    for (uint32_t b = 0; b < kMelBinCount; ++b) spectra.push_back(s == 0 ? 1.0f : value(random));
  }
  // One bin at a time over the band edges.
  for (uint32_t b : {0u, 2u, 3u, 4u, 100u, 242u, 243u, 244u, 256u}) {
    // With a single bin lit, a wrong weight at a band edge cannot be hidden by its neighbours.
    for (uint32_t i = 0; i < kMelBinCount; ++i) spectra.push_back(i == b ? 5.0f : 0.0f);
  }
  const std::vector<double> expected = oracle("bands", write_floats("power", spectra));
  ASSERT_EQ(expected.size(), spectra.size() / kMelBinCount * kMelBandCount);
  FrontEnd f;
  for (uint32_t s = 0; s < spectra.size() / kMelBinCount; ++s) {
    LogMelFrame out;
    mel_front_end_bands(&f.state, &spectra[s * kMelBinCount], &out);
    for (uint32_t k = 0; k < kMelBandCount; ++k) {
      EXPECT_NEAR(out.values[k], expected[s * kMelBandCount + k], 2e-4) << "spectrum " << s << " band " << k;
    }
  }
}

// At 16 kHz a bin is 31.25 Hz wide: bin 2 lies at 62.5 Hz, under the lower limit, bin 243 at
// 7593.75 Hz, just inside the upper one, and bin 244 at 7625 Hz, outside it.
TEST(MelFeatures, PowerBelowEightyOrFromSevenSixHundredHzFeedsNoBand) {
  FrontEnd f;
  struct Case {
    uint32_t first, last;
    bool feeds_band_23;
  };
  for (const Case& c : {Case{0, 2, false}, Case{244, 256, false}, Case{243, 243, true}}) {
    float power[kMelBinCount] = {};
    // The power is large so that even a tiny stray weight would lift a band visibly off the floor.
    for (uint32_t b = c.first; b <= c.last; ++b) power[b] = 1000.0f;
    LogMelFrame out;
    mel_front_end_bands(&f.state, power, &out);
    for (uint32_t k = 0; k < kMelBandCount; ++k) {
      if (c.feeds_band_23 && k == 23) {
        EXPECT_GT(out.values[k], kFloorLog + 1.0f);
      } else {
        EXPECT_FLOAT_EQ(out.values[k], kFloorLog) << "bins " << c.first << ".." << c.last << " band " << k;
      }
    }
  }
}

// From 400 samples on, the count is 1 + (samples - 400) / 160 rounded down: 559 still gives 1, 560
// gives 2 and 720 gives 3.
TEST(MelFeatures, FramesAreDueAfterFourHundredSamplesThenEveryHundredSixty) {
  struct Case {
    uint32_t samples, frames;
  };
  for (const Case& c : {Case{399, 0}, Case{400, 1}, Case{559, 1}, Case{560, 2}, Case{720, 3}}) {
    FrontEnd f;
    const std::vector<float> zeros(c.samples, 0.0f);
    LogMelFrame out[4];
    EXPECT_EQ(mel_front_end_feed(&f.state, {zeros.data(), zeros.size()}, out, 4), c.frames) << c.samples;
    EXPECT_EQ(f.state.frames_produced, c.frames);
  }
  // No room: the frames are counted as produced and dropped.
  FrontEnd f;
  const std::vector<float> zeros(720, 0.0f);
  LogMelFrame out[1];
  EXPECT_EQ(mel_front_end_feed(&f.state, {zeros.data(), zeros.size()}, out, 1), 1u);
  EXPECT_EQ(f.state.frames_produced, 3u);
  EXPECT_EQ(f.state.frames_dropped, 2u);
  mel_front_end_reset(&f.state);
  EXPECT_EQ(f.state.frames_produced, 0u);
  EXPECT_EQ(f.state.frames_dropped, 0u);
}

TEST(MelFeatures, NonFiniteSamplesCountAsZero) {
  std::vector<float> clean = test_signal(1200);
  std::vector<float> dirty = clean;
  // Windows overlap, so each replaced sample reaches several frames: sample 500 lies in frames 1,
  // 2 and 3, which start at samples 160, 320 and 480.
  clean[500] = clean[700] = clean[900] = 0.0f;
  dirty[500] = NAN;
  dirty[700] = INFINITY;
  dirty[900] = -INFINITY;
  FrontEnd a, b;
  LogMelFrame fa[6], fb[6];
  ASSERT_EQ(mel_front_end_feed(&a.state, {clean.data(), clean.size()}, fa, 6), 6u);
  ASSERT_EQ(mel_front_end_feed(&b.state, {dirty.data(), dirty.size()}, fb, 6), 6u);
  for (uint32_t t = 0; t < 6; ++t) {
    // The comparison is exact because both runs should do the same arithmetic once the bad samples
    // are zeroed. A NaN that got through would fail too, as it equals nothing.
    for (uint32_t k = 0; k < kMelBandCount; ++k) EXPECT_EQ(fa[t].values[k], fb[t].values[k]);
  }
}

std::vector<float> flatten(const std::vector<LogMelFrame>& frames) {
  std::vector<float> out;
  for (const LogMelFrame& f : frames) out.insert(out.end(), f.values, f.values + kMelBandCount);
  return out;
}

// The oracle prints the frame count first and then the values frame by frame, hence the offset of
// 1 in every index. A failed ASSERT leaves only this helper and the calling test goes on, so the
// messages carry the name.
void expect_features_match_oracle(const std::vector<LogMelFrame>& frames, const std::string& name) {
  std::vector<FeatureFrame> out(frames.size() + 1);
  const uint32_t count = cepstral_features(frames.data(), static_cast<uint32_t>(frames.size()), out.data());
  const std::vector<double> expected = oracle("features", write_floats(name, flatten(frames)));
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(count, static_cast<uint32_t>(expected[0])) << name;
  ASSERT_EQ(expected.size(), 1 + count * kFeatureValueCount);
  for (uint32_t t = 0; t < count; ++t) {
    for (uint32_t k = 0; k < kFeatureValueCount; ++k) {
      ASSERT_NEAR(out[t].values[k], expected[1 + t * kFeatureValueCount + k], 2e-3) << name << " frame " << t << " value " << k;
    }
  }
}

// Every band is drawn around the same level, so no frame stands out as quiet; the trim test relies
// on this when 600 such frames all survive.
std::vector<LogMelFrame> random_frames(uint32_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> value(-4.0f, 2.0f);
  std::vector<LogMelFrame> frames(count);
  for (LogMelFrame& f : frames) {
    for (float& v : f.values) v = value(random);
  }
  return frames;
}

TEST(MelFeatures, CepstraMatchScipy) {
  const std::vector<float> signal = test_signal(20800);
  std::vector<LogMelFrame> frames(kFeatureMaxFrames);
  FrontEnd f;
  // The vector is sized for the longest utterance before the feed writes into it, then cut to the
  // number of frames returned.
  frames.resize(mel_front_end_feed(&f.state, {signal.data(), signal.size()}, frames.data(), kFeatureMaxFrames));
  expect_features_match_oracle(frames, "signal_frames");
  // 71 frames normalise over the whole utterance, 72 over the sliding window;
  // 600 is the longest utterance.
  for (uint32_t count : {12u, 71u, 72u, 150u, 600u}) {
    expect_features_match_oracle(random_frames(count, count), "random_" + std::to_string(count));
  }
}

// A loud part of `loud` frames inside 100 frames of silence.
std::vector<LogMelFrame> burst(uint32_t loud) {
  // The seed is the burst length, so equal lengths give identical loud frames, and burst_in_noise
  // changes only what surrounds them.
  std::vector<LogMelFrame> frames = random_frames(100 + loud, loud);
  for (uint32_t t = 0; t < frames.size(); ++t) {
    const bool speech = t >= 50 && t < 50 + loud;
    for (float& v : frames[t].values) v = speech ? v : -16.0f;
  }
  return frames;
}

// The same loud part inside 100 frames of steady noise whose energy lies
// `depth` under the loud part's mean, varying by +-0.3 frame to frame.
std::vector<LogMelFrame> burst_in_noise(uint32_t loud, float depth) {
  std::vector<LogMelFrame> frames = burst(loud);
  std::mt19937 random(loud);
  std::uniform_real_distribution<float> wobble(-0.3f, 0.3f);
  for (uint32_t t = 0; t < frames.size(); ++t) {
    if (t >= 50 && t < 50 + loud) continue;
    // All bands of a noise frame share one level: a depth of 4.5 puts it at -8.5, give or take
    // 0.3.
    const float level = -4.0f - depth + wobble(random);
    for (float& v : frames[t].values) v = level;
  }
  return frames;
}

// With 10 loud frames at 50 to 59, frames 48 to 61 remain: 2 + 10 + 2 = 14. The count passed in
// must be 100 plus the burst length, the size of the vector that burst returns.
TEST(MelFeatures, TrimKeepsTwoFramesAroundTheLoudPart) {
  std::vector<FeatureFrame> out(200);
  EXPECT_EQ(cepstral_features(burst(10).data(), 110, out.data()), 14u);
  EXPECT_EQ(cepstral_features(burst(7).data(), 107, out.data()), 0u);  // 11 frames left
  expect_features_match_oracle(burst(10), "burst");
  // Noise within 5 of the loudest frame is no speech either: it stays out
  // when it stands 3 or more under the loudest frame; noise closer than that
  // leaves no quiet part to tell apart, so everything is kept.
  EXPECT_EQ(cepstral_features(burst_in_noise(10, 4.5f).data(), 110, out.data()), 14u);
  EXPECT_EQ(cepstral_features(burst_in_noise(10, 6.5f).data(), 110, out.data()), 14u);
  // Noise around -5 is too close to the loud part, so all 110 frames stay.
  EXPECT_EQ(cepstral_features(burst_in_noise(10, 1.0f).data(), 110, out.data()), 110u);
  expect_features_match_oracle(burst_in_noise(10, 4.5f), "burst_in_noise");
  const std::vector<LogMelFrame> some = random_frames(601, 1);
  EXPECT_EQ(cepstral_features(some.data(), 11, out.data()), 0u);
  // Room for 601 frames means that even a wrongly accepted utterance would stay inside the vector
  // and show up as a failed count.
  std::vector<FeatureFrame> many(601);
  EXPECT_EQ(cepstral_features(some.data(), 601, many.data()), 0u);
  EXPECT_EQ(cepstral_features(some.data(), 600, many.data()), 600u);
}

// Unchanging frames have zero variance, so normalising must give exact zeros instead of dividing
// zero by zero. The slope across the bands matters: a flat frame would have zero cepstra before
// any normalising.
TEST(MelFeatures, ConstantCoefficientsNormaliseToZero) {
  std::vector<LogMelFrame> frames(40);
  for (LogMelFrame& f : frames) {
    for (uint32_t b = 0; b < kMelBandCount; ++b) f.values[b] = -2.0f + 0.1f * b;
  }
  std::vector<FeatureFrame> out(40);
  ASSERT_EQ(cepstral_features(frames.data(), 40, out.data()), 40u);
  for (const FeatureFrame& f : out) {
    for (float v : f.values) EXPECT_EQ(v, 0.0f);
  }
}

// 96000 samples make 598 frames, within the limit of 600; 97600 make 608 and are refused whole,
// not cut short. 300 samples do not fill one window.
TEST(MelFeatures, WaveformFeaturesFitSixSecondsNotSixPointOne) {
  std::vector<LogMelFrame> scratch(kFeatureMaxFrames);
  std::vector<FeatureFrame> out(kFeatureMaxFrames);
  const std::vector<float> six = test_signal(96000, true);
  const std::vector<float> more = test_signal(97600, true);
  EXPECT_EQ(waveform_features({six.data(), six.size()}, scratch.data(), out.data()), 598u);
  EXPECT_EQ(waveform_features({more.data(), more.size()}, scratch.data(), out.data()), 0u);
  EXPECT_EQ(waveform_features({six.data(), 300}, scratch.data(), out.data()), 0u);
}

TEST(MelFeatures, CepstrumTableIsBuiltOnceForAllThreads) {
  const float* seen[4] = {};
  std::vector<std::thread> threads;
  // Each thread writes its own slot, so no lock is needed, and the index is captured by value
  // because the loop goes on changing it. The slots are read only after the joins.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&seen, i] { seen[i] = cepstrum_table(); });
  for (std::thread& t : threads) t.join();
  for (const float* p : seen) EXPECT_EQ(p, seen[0]);
  // Row r, band b holds cos((b + 0.5) * (r + 1) * pi / 24) * sqrt(1 / 12). Row 0 is thus the first
  // real cosine, not the constant term; the next check takes row 5, band 23, giving 23.5 * 6.
  EXPECT_FLOAT_EQ(seen[0][0], static_cast<float>(std::cos(0.5 * M_PI / 24) * std::sqrt(1.0 / 12)));
  EXPECT_FLOAT_EQ(seen[0][5 * kMelBandCount + 23], static_cast<float>(std::cos(23.5 * 6 * M_PI / 24) * std::sqrt(1.0 / 12)));
}

}  // namespace
}  // namespace media::voice
