#include "engine/audio/audio_visualiser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/audio/audio_test_support.h"

namespace media::audio {
namespace {

struct Visualiser {
  test::ScopedArena scoped{1 << 20};
  AudioVisualiser v;
  Visualiser(uint32_t rate, uint32_t channels) {
    visualiser_construct(&v);
    EXPECT_TRUE(visualiser_init(&v, &scoped.arena, rate, channels));
  }
  // Feeds frames, taking every finished frame; returns how many finished.
  uint32_t feed(const float* x, uint32_t frames) {
    uint32_t done = 0, finished = 0;
    while (done < frames) {
      done += visualiser_update(&v, x + size_t(done) * v.channels, frames - done, 1000 + done, 7);
      if (v.ready) {
        ++finished;
        if (done < frames) v.ready = 0;
      }
    }
    return finished;
  }
};

TEST(AudioVisualiser, InitRefusesAndSetsTheBands) {
  struct Case {
    uint32_t rate, channels;
    bool ok;
  };
  for (const Case& c : {Case{7999, 2, false}, Case{192001, 2, false}, Case{48000, 0, false},
                        Case{48000, 9, false}, Case{8000, 1, true}, Case{192000, 8, true}}) {
    test::ScopedArena scoped(1 << 20);
    AudioVisualiser v;
    visualiser_construct(&v);
    EXPECT_EQ(visualiser_init(&v, &scoped.arena, c.rate, c.channels), c.ok) << c.rate << " x" << c.channels;
  }
  Visualiser at48(48000, 2);
  EXPECT_FALSE(visualiser_init(&at48.v, &at48.scoped.arena, 48000, 2));
  EXPECT_DOUBLE_EQ(at48.v.band_edge[0], 40.0);
  EXPECT_NEAR(at48.v.band_edge[32], 16000.0, 1e-9);
  // A bin is 23.4 Hz: the lowest bands take three bins around their centre.
  EXPECT_EQ(at48.v.band_narrow[0], 1u);
  EXPECT_EQ(at48.v.band_end[0] - at48.v.band_first[0], 3);
  EXPECT_EQ(at48.v.band_narrow[31], 0u);
  EXPECT_LE(at48.v.band_end[31], 1024);
  EXPECT_EQ(visualiser_band_of_frequency(&at48.v, 20.0), 32u);
  EXPECT_EQ(visualiser_band_of_frequency(&at48.v, 16000.0), 32u);
  EXPECT_EQ(visualiser_band_of_frequency(&at48.v, 40.0), 0u);
  Visualiser at8(8000, 1);
  EXPECT_NEAR(at8.v.band_edge[32], 3800.0, 1e-9);
  test::ScopedArena frozen(1 << 20);
  core::arena_freeze(&frozen.arena);
  AudioVisualiser v;
  visualiser_construct(&v);
  EXPECT_FALSE(visualiser_init(&v, &frozen.arena, 48000, 2));
  float x[2] = {};
  EXPECT_EQ(visualiser_update(&v, x, 1, 0, 0), 0u);
}

TEST(AudioVisualiser, FullScaleSineAndSilence) {
  Visualiser vis(48000, 1);
  std::vector<float> sine(4096);
  for (size_t n = 0; n < sine.size(); ++n) sine[n] = float(std::sin(2.0 * M_PI * 1000.0 / 48000.0 * double(n)));
  EXPECT_EQ(vis.feed(sine.data(), 2048), 2u);
  EXPECT_NEAR(vis.v.level, 0.9498, 1e-3);  // rms -3.01 dB
  EXPECT_NEAR(vis.v.peak, 1.0, 1e-3);
  const uint32_t band = visualiser_band_of_frequency(&vis.v, 1000.0);
  EXPECT_NEAR(vis.v.band[band], 235, 3);
  EXPECT_EQ(vis.v.media_time, 1000 + 1024);
  EXPECT_EQ(vis.v.tag, 7u);
  // A waiting frame stops the feed until it is taken.
  EXPECT_EQ(visualiser_update(&vis.v, sine.data(), 100, 0, 0), 0u);
  vis.v.ready = 0;
  visualiser_reset(&vis.v);
  std::vector<float> silence(2048, 0.0f);
  EXPECT_EQ(vis.feed(silence.data(), 1024), 1u);
  EXPECT_EQ(vis.v.level, 0.0f);
  EXPECT_EQ(vis.v.peak, 0.0f);
  for (uint32_t b = 0; b < kVisualiserBands; ++b) EXPECT_EQ(vis.v.band[b], 0u) << b;
  for (uint32_t c = 0; c < kVisualiserColumns; ++c) {
    EXPECT_EQ(vis.v.waveform_min[c], 0);
    EXPECT_EQ(vis.v.waveform_max[c], 0);
  }
}

// The bytes of a known signal (the sox two-tone file, stereo) against the
// same definition evaluated in numpy.
TEST(AudioVisualiser, FrameBytesMatchTheDefinitionInNumpy) {
  const test::WavAudio sine = test::load_fixture("audio_sine_48000.wav");
  Visualiser vis(48000, 2);
  const uint32_t frames = 6 * 1024;
  EXPECT_EQ(vis.feed(sine.samples.data(), frames), 6u);
  auto ref = test::run_oracle("visual " + test::audio_fixture("audio_sine_48000.wav") + " " +
                              std::to_string(frames) + " 48000");
  for (uint32_t b = 0; b < kVisualiserBands; ++b) {
    EXPECT_LE(std::abs(int(vis.v.band[b]) - int(ref["band" + std::to_string(b)])), 1) << "band " << b;
  }
  for (uint32_t c = 0; c < kVisualiserColumns; ++c) {
    EXPECT_EQ(vis.v.waveform_min[c], int(ref["min" + std::to_string(c)])) << c;
    EXPECT_EQ(vis.v.waveform_max[c], int(ref["max" + std::to_string(c)])) << c;
  }
  EXPECT_NEAR(vis.v.level, ref["level"], 1e-6);
  EXPECT_NEAR(vis.v.peak, ref["peak"], 1e-6);
}

TEST(AudioVisualiser, BandAtRateIsTheInitialisedVisualisersBand) {
  for (const uint32_t rate : {8000u, 44100u, 48000u, 96000u}) {
    Visualiser vis(rate, 1);
    for (uint32_t k = 0; k <= kVisualiserBands; ++k) {
      EXPECT_EQ(visualiser_band_edge(rate, k), vis.v.band_edge[k]) << rate << " edge " << k;
    }
    // Each edge, just below it, and frequencies between, past the top and below 40 Hz.
    std::vector<double> probes = {20.0, 39.999, 440.0, 880.0, 1760.0, 17000.0, 0.5 * rate};
    for (uint32_t k = 0; k <= kVisualiserBands; ++k) {
      probes.push_back(vis.v.band_edge[k]);
      probes.push_back(std::nextafter(vis.v.band_edge[k], 0.0));
    }
    for (const double f : probes) {
      EXPECT_EQ(visualiser_band_at_rate(rate, f), visualiser_band_of_frequency(&vis.v, f)) << rate << " " << f;
    }
  }
}

// The music test's tones: 440 Hz sits near the top of its band and spills
// about 11 dB below itself into the next one up, so the quieter tones must
// stand clear of that spill to rank after it in order.
TEST(AudioVisualiser, ThreeTonesRankByLevelAboveTheSpill) {
  struct Mix {
    double db[3];  // 440, 1760 and 880 Hz, relative to a full-scale sine
    uint32_t third;
  };
  for (const Mix& m : {Mix{{-24.0, -28.0, -32.0}, 16}, Mix{{-24.0, -30.0, -36.0}, 13}}) {
    Visualiser vis(48000, 1);
    const double hz[3] = {440.0, 1760.0, 880.0};
    std::vector<float> x(4096);
    for (size_t n = 0; n < x.size(); ++n) {
      double v = 0.0;
      for (int t = 0; t < 3; ++t) {
        v += std::pow(10.0, m.db[t] / 20.0) * std::sin(2.0 * M_PI * hz[t] / 48000.0 * double(n));
      }
      x[n] = float(v);
    }
    ASSERT_EQ(vis.feed(x.data(), 4096), 4u);
    EXPECT_EQ(visualiser_band_of_frequency(&vis.v, 440.0), 12u);
    EXPECT_EQ(visualiser_band_of_frequency(&vis.v, 1760.0), 20u);
    EXPECT_EQ(visualiser_band_of_frequency(&vis.v, 880.0), 16u);
    uint32_t order[kVisualiserBands];
    for (uint32_t b = 0; b < kVisualiserBands; ++b) order[b] = b;
    std::stable_sort(order, order + kVisualiserBands,
                     [&](uint32_t a, uint32_t b) { return vis.v.band[a] > vis.v.band[b]; });
    EXPECT_EQ(order[0], 12u) << m.db[2];
    EXPECT_EQ(order[1], 20u) << m.db[2];
    EXPECT_EQ(order[2], m.third) << m.db[2];
    // The spill: some 11 dB (36 steps of 78 / 255 dB) under the 440 Hz band.
    EXPECT_NEAR(double(vis.v.band[12]) - double(vis.v.band[13]), 36.0, 3.0);
  }
}

}  // namespace
}  // namespace media::audio
