// Loudness meters and the true-peak limiter: the worked numbers, and the
// meter's momentary/short-term readings and true peak against ffmpeg's
// ebur128 filter on sox- and ffmpeg-made signals.
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/audio/audio_fx_chain.h"
#include "tests/audio/audio_test_support.h"

namespace media::audio {
namespace {

using test::load_fixture;
using test::run_command;

struct Reading {
  double m, s, peak;
};

// One line per 100 ms with M, S and the running true peak (largest channel).
std::vector<Reading> ebur128_readings(const std::string& path) {
  int status = 0;
  const std::string log = run_command("ffmpeg -nostats -hide_banner -loglevel verbose -i '" + path +
                                          "' -af ebur128=peak=true:framelog=verbose -f null - 2>&1",
                                      &status);
  EXPECT_EQ(status, 0) << log;
  std::vector<Reading> out;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("Parsed_ebur128") == std::string::npos || line.find(" t: ") == std::string::npos) continue;
    Reading r{};
    const size_t m = line.find("M:"), s = line.find("S:"), tpk = line.find("TPK:", line.find("FTPK:") + 5);
    if (m == std::string::npos || s == std::string::npos || tpk == std::string::npos) continue;
    r.m = std::stod(line.substr(m + 2));
    r.s = std::stod(line.substr(s + 2));
    std::istringstream peaks(line.substr(tpk + 4));
    r.peak = -1e9;
    double p;
    while (peaks >> p) r.peak = std::fmax(r.peak, p);
    out.push_back(r);
  }
  return out;
}

std::unique_ptr<AudioFxChain> make_chain(uint32_t rate, uint32_t channels, bool fold = false) {
  auto chain = std::make_unique<AudioFxChain>();
  audio_fx_chain_init(chain.get());
  EXPECT_TRUE(audio_fx_init(chain.get(), rate, channels, fold));
  return chain;
}

TEST(LoudnessMeter, MatchesEbur128OnReferenceSignals) {
  for (const char* name : {"audio_sinestep_48000.wav", "audio_pink_48000.wav", "audio_speech_48000.wav",
                           "audio_pink51_48000.wav"}) {
    SCOPED_TRACE(name);
    test::WavAudio audio = load_fixture(name);
    ASSERT_EQ(audio.rate, 48000u);
    const std::vector<Reading> reference = ebur128_readings(test::audio_fixture(name));
    auto chain = make_chain(audio.rate, audio.channels);
    const uint32_t block = audio.rate / 10;
    std::vector<Reading> ours;
    double running_peak = -144.0;
    for (uint64_t at = 0; at + block <= audio.frames(); at += block) {
      audio_fx_process(chain.get(), audio.samples.data() + at * audio.channels, block);
      running_peak = std::fmax(running_peak, loudness_peak_db(&chain->loudness.input));
      ours.push_back({chain->loudness.input.momentary, chain->loudness.input.short_term, running_peak});
    }
    ASSERT_GE(reference.size(), 40u);
    const size_t n = std::min(ours.size(), reference.size());
    size_t compared = 0;
    for (size_t k = 3; k < n; ++k) {
      SCOPED_TRACE("block " + std::to_string(k));
      // ebur128 prints one decimal and -120.7 for silence where we read -144.
      if (reference[k].m > -70.0) {
        EXPECT_NEAR(ours[k].m, reference[k].m, 0.2);
        ++compared;
      }
      if (k >= 29 && reference[k].s > -70.0) {
        EXPECT_NEAR(ours[k].s, reference[k].s, 0.2);
      }
    }
    EXPECT_GT(compared, 20u);
    EXPECT_NEAR(ours[n - 1].peak, reference[n - 1].peak, 0.2);
  }
}

TEST(LoudnessMeter, WorkedNumbers) {
  // 997 Hz at 0 dBFS on one channel of a stereo meter: -3.01 LUFS.
  LoudnessMeter meter;
  ASSERT_TRUE(loudness_meter_design(&meter, 48000, 2, 0, 0));
  loudness_meter_reset(&meter);
  EXPECT_EQ(meter.momentary, -144.0f);
  std::vector<float> x(2 * 4800);
  std::vector<float> readings;
  for (int block = 0; block < 5; ++block) {
    for (int i = 0; i < 4800; ++i) x[2 * i] = static_cast<float>(std::sin(2 * M_PI * 997 * (block * 4800 + i) / 48000.0));
    loudness_meter_feed(&meter, x.data(), 4800, 2);
    readings.push_back(meter.momentary);
  }
  EXPECT_NEAR(readings[4], -3.01, 0.02);
  // Before four blocks the blocks stored so far are averaged: the filter's
  // start-up makes the first block read a little lower, not -144.
  EXPECT_GT(readings[0], -4.0f);
  EXPECT_NEAR(readings[3], -3.01, 0.05);
  EXPECT_NEAR(loudness_peak_db(&meter), 0.0, 0.05);

  // A surround channel weighs 1.41 times its energy; an excluded channel
  // does not count.
  float energy[3];
  const uint8_t masks[3][2] = {{0, 0}, {0x02, 0}, {0, 0x02}};
  for (int m = 0; m < 3; ++m) {
    ASSERT_TRUE(loudness_meter_design(&meter, 48000, 2, masks[m][0], masks[m][1]));
    loudness_meter_reset(&meter);
    for (int block = 0; block < 4; ++block) {
      for (int i = 0; i < 4800; ++i) {
        const float s = 0.5f * static_cast<float>(std::sin(2 * M_PI * 997 * (block * 4800 + i) / 48000.0));
        x[2 * i] = s;
        x[2 * i + 1] = s;
      }
      loudness_meter_feed(&meter, x.data(), 4800, 2);
    }
    energy[m] = meter.momentary;
  }
  EXPECT_NEAR(energy[1] - energy[0], 10 * std::log10(2.41 / 2.0), 0.01);
  EXPECT_NEAR(energy[2] - energy[0], -3.0103, 0.01);

  // The interpolation table's first phase.
  TruePeakState state{};
  const float expected[12] = {-0.000022f, 0.002105f, -0.008765f, 0.022567f, -0.050522f, 0.132015f,
                              0.973305f,  -0.099138f, 0.041332f, -0.018212f, 0.006561f, -0.001225f};
  // An impulse walks through the ring: phase 0's output at each step is its tap.
  for (int k = 0; k < 12; ++k) {
    const float peak = true_peak_sample(&state, k == 0 ? 1.0f : 0.0f);
    EXPECT_GE(peak + 1e-6f, std::fabs(expected[k]));
  }
}

TEST(LoudnessControl, NormaliserRisesFallsAndLimits) {
  struct Case {
    float level_db;
    float expect_gain_db;   // after 6 s
    float rate_db_per_s;    // measured over the first second of movement
  };
  for (const Case c : {Case{-30.0f, 10.0f, 3.0f}, Case{-5.0f, -12.0f, -10.0f}}) {
    SCOPED_TRACE(c.level_db);
    auto chain = make_chain(48000, 2);
    chain->loudness.normalise = 1;
    // Stereo 997 Hz pair at a programme loudness of c.level_db LUFS.
    const double amplitude = std::pow(10.0, (c.level_db + 3.01 - 3.0103) / 20.0);
    std::vector<float> block(2 * 480);
    uint64_t n = 0;
    std::vector<float> gains;
    for (int b = 0; b < 600; ++b) {
      for (int i = 0; i < 480; ++i, ++n) {
        const float s = static_cast<float>(amplitude * std::sin(2 * M_PI * 997 * n / 48000.0));
        block[2 * i] = block[2 * i + 1] = s;
      }
      audio_fx_process(chain.get(), block.data(), 480);
      if (b % 100 == 99) gains.push_back(chain->loudness.gain_db);
    }
    EXPECT_NEAR(chain->loudness.gain_db, c.expect_gain_db, 0.3);
    if (c.rate_db_per_s > 0) {
      // Steady rise of 3 dB/s once the short-term reading settled.
      EXPECT_NEAR(gains[1] - gains[0], 3.0, 0.2);
      EXPECT_NEAR(chain->loudness.output.short_term, -20.0, 0.5);
    } else {
      // The momentary level after gain sits above -16 LUFS at first, so the
      // gain drops at 30 dB/s: -12 dB well within the first second.
      EXPECT_LT(gains[0], -10.0f);
      EXPECT_LE(loudness_peak_db(&chain->loudness.output), -0.9f);
    }
  }
}

TEST(LoudnessControl, ClickComesOutDelayedAndBelowCeilingThenRecovers) {
  auto chain = make_chain(48000, 2);
  chain->loudness.normalise = 1;
  const uint32_t frames = 48000;
  std::vector<float> x(2 * frames, 0.0f);
  // One full-scale click on silence: before it the normaliser has nothing
  // to measure and holds 0 dB.
  const uint32_t click = 24000;
  x[2 * click] = 1.0f;
  std::vector<float> out = x;
  for (uint32_t at = 0; at < frames; at += 480) audio_fx_process(chain.get(), out.data() + 2 * at, 480);
  uint32_t loudest = 0;
  for (uint32_t i = 0; i < frames; ++i)
    if (std::fabs(out[2 * i]) > std::fabs(out[2 * loudest])) loudest = i;
  EXPECT_EQ(loudest, click + kLimiterDelay);
  TruePeakState tp{};
  float peak = 0;
  for (uint32_t i = 0; i < frames; ++i) peak = std::fmax(peak, true_peak_sample(&tp, out[2 * i]));
  EXPECT_LE(20 * std::log10(peak), -0.95);
  // Recovery at 8 dB/s: half a second after the click the limiter is back
  // at unity, and it never exceeds it.
  EXPECT_LE(chain->loudness.limiter_gain, 1.0f);
  EXPECT_GT(20 * std::log10(chain->loudness.limiter_gain), -0.01);
}

}  // namespace
}  // namespace media::audio
