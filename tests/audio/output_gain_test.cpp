/*
 * Checks the output gain stage from three sides: the pure mappings from volume to gain and from
 * channel count to speaker layout, the ramp between two gains, and the soft clip on the way out.
 * The stage tests share one fixture that constructs the record before each test. Init then fixes
 * rate and channels, set moves the target, and apply walks the interleaved samples in place while
 * updating the counters read here.
 */
#include "engine/audio/output_gain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/audio/speaker_layout.h"
#include "tests/audio/audio_test_support.h"

namespace media::audio {
namespace {

TEST(VolumeMapping, TaperBelowUnityAndDecibelsAbove) {
  struct Case {
    float volume;
    float db;
    float gain;
  };
  // Up to 1 the volume is linear in decibels, 60 * (v - 1): 0.5 gives -30 dB and so a gain of
  // 10^(-30/20) = 0.0316. Above 1 it is the gain itself, capped at 2 (6.02 dB). Zero, negative and
  // NaN volumes all mean silence.
  const Case cases[] = {
      {0.5f, -30.0f, 0.031622777f}, {1.0f, 0.0f, 1.0f},          {1.5f, 3.5218252f, 1.5f},
      {2.0f, 6.0205999f, 2.0f},     {3.0f, 6.0205999f, 2.0f},    {INFINITY, 6.0205999f, 2.0f},
      {0.75f, -15.0f, 0.17782794f}, {0.0f, -INFINITY, 0.0f},     {-1.0f, -INFINITY, 0.0f},
      {NAN, -INFINITY, 0.0f},
  };
  for (const Case& c : cases) {
    const float db = volume_to_db(c.volume);
    // The difference of two infinities is NaN, so silence is checked by sign and infinity instead
    // of by distance.
    if (std::isinf(c.db)) {
      EXPECT_TRUE(std::isinf(db) && db < 0) << c.volume;
    } else {
      EXPECT_NEAR(db, c.db, 1e-4) << c.volume;
    }
    EXPECT_NEAR(volume_to_gain(c.volume, false), c.gain, 1e-6) << c.volume;
    // With the second argument true the gain is exactly 0, whatever the volume.
    EXPECT_EQ(volume_to_gain(c.volume, true), 0.0f) << c.volume;
  }
}

TEST(SpeakerLayouts, TableAndFoldWeights) {
  EXPECT_EQ(speaker_layout_code(1), 0u);
  EXPECT_EQ(speaker_layout_code(2), 1u);
  EXPECT_EQ(speaker_layout_code(6), 2u);
  EXPECT_EQ(speaker_layout_code(8), 3u);
  for (uint32_t bad : {0u, 3u, 4u, 5u, 7u, 9u}) EXPECT_EQ(speaker_layout_code(bad), kSpeakerLayoutNone) << bad;
  EXPECT_EQ(speaker_layout_get(4), nullptr);
  const SpeakerLayout* eight = speaker_layout_get(3);
  ASSERT_NE(eight, nullptr);
  EXPECT_EQ(eight->channels, 8u);
  EXPECT_EQ(eight->rows[3].direct, 1u);
  EXPECT_EQ(eight->rows[4].azimuth_deg, -150.0f);
  EXPECT_EQ(eight->rows[7].azimuth_deg, 90.0f);
  struct Case {
    uint32_t channels;
    float left[8];
    float right[8];
  };
  // Half of 0.7071: centre and surround channels enter a side at -3 dB, then take the same halving
  // as the front channels. Slot 3 enters neither side.
  const float c = 0.35355339f;
  const Case cases[] = {
      {1, {0.5f}, {0.5f}},
      {2, {0.5f, 0}, {0, 0.5f}},
      {6, {0.5f, 0, c, 0, c, 0}, {0, 0.5f, c, 0, 0, c}},
      {8, {0.5f, 0, c, 0, c, 0, c, 0}, {0, 0.5f, c, 0, 0, c, 0, c}},
      {3, {}, {}},
  };
  for (const Case& k : cases) {
    // Left uninitialised on purpose of the check: all eight slots are compared, so the function
    // has to write zeros past the channel count and for a count without a layout, such as 3.
    float left[8], right[8];
    speaker_fold_weights(k.channels, left, right);
    for (int i = 0; i < 8; ++i) {
      EXPECT_NEAR(left[i], k.left[i], 1e-7) << k.channels << " channels, slot " << i;
      EXPECT_NEAR(right[i], k.right[i], 1e-7) << k.channels << " channels, slot " << i;
    }
  }
}

struct GainTest : ::testing::Test {
  OutputGainStage stage;
  void SetUp() override { output_gain_construct(&stage); }
};

TEST_F(GainTest, InitChecksTheFormatAndSizesTheRamp) {
  struct Case {
    uint32_t rate, channels;
    bool ok;
    uint32_t ramp;
  };
  // The ramp is rate / 50 frames, 20 ms: 22050 gives 441. Both ends of the ranges 8000 to 192000
  // Hz and 1 to 8 channels are accepted, and one step outside is refused.
  const Case cases[] = {{48000, 2, true, 960}, {8000, 1, true, 160},  {192000, 8, true, 3840},
                        {22050, 2, true, 441}, {7999, 2, false, 0},   {192001, 2, false, 0},
                        {48000, 0, false, 0},  {48000, 9, false, 0}};
  for (const Case& c : cases) {
    output_gain_construct(&stage);
    EXPECT_EQ(output_gain_init(&stage, c.rate, c.channels), c.ok) << c.rate << " x" << c.channels;
    if (c.ok) {
      EXPECT_EQ(stage.ramp_frames, c.ramp) << c.rate;
    }
  }
}

TEST_F(GainTest, ChangesRampOverTwentyMillisecondsAndLandOnTheTarget) {
  ASSERT_TRUE(output_gain_init(&stage, 48000, 1));
  std::vector<float> x(3000, 0.25f);
  output_gain_apply(&stage, x.data(), 3000);  // unity, no ramp: returns at once
  EXPECT_EQ(stage.frames_processed, 0u);
  EXPECT_EQ(x[0], 0.25f);
  output_gain_set(&stage, 2.0f);
  EXPECT_EQ(stage.ramp_left, 960u);
  // The gain moves from 1 to 2 in 960 equal steps.
  EXPECT_FLOAT_EQ(stage.largest_step, 1.0f / 960.0f);
  output_gain_apply(&stage, x.data(), 3000);
  // Frame i already has i + 1 steps applied, so frame 0 is above unity and frame 959 is the first
  // at the full gain.
  for (int i = 0; i < 959; ++i) {
    ASSERT_NEAR(x[i], 0.25 * (1.0 + (i + 1) / 960.0), 1e-5) << i;
    ASSERT_GT(x[i + 1], x[i]) << i;
  }
  for (int i = 959; i < 3000; ++i) ASSERT_EQ(x[i], 0.5f) << i;  // 0.5 is below the knee
  EXPECT_EQ(stage.current, 2.0f);
  EXPECT_EQ(stage.frames_processed, 3000u);
  EXPECT_EQ(stage.target_changes, 1u);
  // Setting the same target again starts nothing; bad gains clamp.
  output_gain_set(&stage, 2.0f);
  EXPECT_EQ(stage.ramp_left, 0u);
  EXPECT_EQ(stage.target_changes, 1u);
  // 7 clamps to 2, which is already the target, so no ramp starts. NaN then becomes 0 and counts
  // as the second change; -3 clamps to the same 0 and adds none.
  output_gain_set(&stage, 7.0f);
  EXPECT_EQ(stage.ramp_left, 0u);
  output_gain_set(&stage, NAN);
  EXPECT_EQ(stage.target, 0.0f);
  output_gain_set(&stage, -3.0f);
  EXPECT_EQ(stage.target_changes, 2u);
  // A new format keeps the target, ends the ramp and jumps to it.
  ASSERT_TRUE(output_gain_init(&stage, 44100, 2));
  EXPECT_EQ(stage.current, 0.0f);
  EXPECT_EQ(stage.ramp_left, 0u);
  EXPECT_EQ(stage.ramp_frames, 882u);
  // The gain is 0 here, not the unity that returns early, so the null buffer itself has to end the
  // call.
  output_gain_apply(&stage, nullptr, 10);
}

// The sox sine (-6 dBFS) at gain 2 reaches full scale: what stays below
// -1 dBFS is only scaled, what passes it follows the tanh knee, and nothing
// reaches the ceiling 0.99998.
TEST_F(GainTest, GainAboveOneSoftClipsAboveMinusOneDecibel) {
  const test::WavAudio sine = test::load_fixture("audio_sine_48000.wav");
  ASSERT_TRUE(output_gain_init(&stage, sine.rate, sine.channels));
  output_gain_set(&stage, 2.0f);
  std::vector<float> x = sine.samples;
  output_gain_apply(&stage, x.data(), uint32_t(sine.frames()));
  // The expected values assume the full gain, so the samples of the 960 ramp frames are left out.
  const uint64_t settled = 960 * sine.channels;
  uint64_t clipped = 0;
  double worst = 0;
  for (uint64_t i = settled; i < x.size(); ++i) {
    const double m = std::fabs(double(sine.samples[i]) * 2.0);
    double expected = m;
    if (m > 0.8912509) {
      // The knee starts with slope 1 and flattens: m = 1.0 lies one knee width above the
      // threshold, giving 0.89125 + 0.10875 * tanh(1) = 0.974.
      expected = std::min(0.99998, 0.8912509 + 0.10874909 * std::tanh((m - 0.8912509) / 0.10874909));
      ++clipped;
    }
    expected = std::copysign(expected, double(sine.samples[i]));
    worst = std::max(worst, std::fabs(double(x[i]) - expected));
    ASSERT_LE(std::fabs(x[i]), 0.99998f) << i;
  }
  // Without enough samples above the threshold the comparison would only exercise plain scaling.
  EXPECT_GT(clipped, 1000u);
  EXPECT_LT(worst, 2e-7);
  EXPECT_LE(stage.peak_output, 0.99998f);
  EXPECT_GT(stage.peak_output, 0.95f);
  // The curve itself: identity to the threshold, continuous there, capped.
  EXPECT_EQ(audio_soft_clip(0.8912509f), 0.8912509f);
  EXPECT_NEAR(audio_soft_clip(0.8912510f), 0.8912510f, 1e-6);
  EXPECT_EQ(audio_soft_clip(-40.0f), -0.99998f);
  EXPECT_EQ(audio_soft_clip(0.5f), 0.5f);
}

}  // namespace
}  // namespace media::audio
