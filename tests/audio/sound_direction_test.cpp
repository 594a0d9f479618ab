/*
 * Feeds synthetic stereo scenes to the sound direction estimator and reads back its latest
 * estimate. A scene is quiet noise with clicks whose level and delay differ between the channels;
 * feeding it lets the estimator learn the background, detect the onset and derive a position from
 * -1 (left) upwards. Each test uses its own record, as background, count and last estimate persist
 * between calls.
 */
#include "engine/audio/sound_direction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace media::audio {
namespace {

struct Estimator {
  std::unique_ptr<SoundDirection> d = std::make_unique<SoundDirection>();
  // A spacing of 0 selects the default of 0.2.
  Estimator(uint32_t rate = 48000, float spacing = 0.0f) { EXPECT_TRUE(sound_direction_init(d.get(), rate, 2, spacing)); }
};

// Quiet noise with a 2 ms click (a decaying 2 kHz burst) at `at` frames on
// the left channel and `delay` frames later, scaled by `right_gain`, on the
// right one.
std::vector<float> click_scene(uint32_t frames, std::vector<uint32_t> at, int delay, float left_gain, float right_gain) {
  // The caller keeps start + 96 within the scene and start + delay at or above 0; only the end of
  // the delayed right channel is bounded here.
  std::vector<float> x(size_t(frames) * 2);
  uint32_t seed = 5;
  for (float& v : x) {
    seed = seed * 1664525u + 1013904223u;
    // The noise peaks near -66 dB, far below the click but not silent.
    v = 0.0005f * float(int32_t(seed)) / 2147483648.0f;
  }
  for (uint32_t start : at) {
    for (uint32_t n = 0; n < 96; ++n) {
      const float s = float(0.8 * std::exp(-double(n) / 20.0) * std::sin(2.0 * M_PI * 2000.0 / 48000.0 * n));
      x[2 * (start + n)] += left_gain * s;
      if (start + n + delay < frames) x[2 * (start + n + delay) + 1] += right_gain * s;
    }
  }
  return x;
}

TEST(SoundDirection, InitSizesTheLagAndRefusesMono) {
  SoundDirection d;
  EXPECT_FALSE(sound_direction_init(&d, 48000, 1, 0.2f));
  EXPECT_EQ(d.rate, 0u);
  EXPECT_FALSE(sound_direction_init(&d, 7999, 2, 0.2f));
  ASSERT_TRUE(sound_direction_init(&d, 48000, 2, 0.0f));
  // Sound needs about 28 frames at 48000 Hz to cross 0.2 m, so 30 covers it. At 192000 Hz it would
  // need 112, and the lag stops at 64.
  EXPECT_EQ(d.largest_lag, 30u);
  EXPECT_EQ(d.spacing, 0.2f);
  EXPECT_EQ(d.block_length, 480u);
  ASSERT_TRUE(sound_direction_init(&d, 192000, 2, 0.2f));
  EXPECT_EQ(d.largest_lag, 64u);
  SoundDirectionResult r{};
  // No sound has been fed yet, so there is no estimate to read.
  EXPECT_FALSE(sound_direction_read(&d, &r));
}

TEST(SoundDirection, LeftOnlyClickFallsBackToTheLevelPosition) {
  Estimator e;
  std::vector<float> x = click_scene(48000, {24000}, 0, 1.0f, 0.0f);
  for (size_t i = 1; i < x.size(); i += 2) x[i] = 0.0f;  // the right channel silent
  sound_direction_feed(e.d.get(), x.data(), 48000, 5000000);
  SoundDirectionResult r{};
  ASSERT_TRUE(sound_direction_read(e.d.get(), &r));
  EXPECT_EQ(r.count, 1u);
  // The level difference is limited to -60 dB, an amplitude ratio of 0.001, so the expected
  // position is -0.9987 and not exactly -1. A silent channel cannot correlate, which leaves the
  // level as the only cue.
  EXPECT_FLOAT_EQ(r.level_difference_db, -60.0f);
  EXPECT_EQ(r.correlation, 0.0f);
  EXPECT_NEAR(r.position, std::atan(0.001) * 4.0 / M_PI - 1.0, 1e-6);
  // The onset block starts at frame 24000 = 0.5 s after the given time.
  EXPECT_EQ(r.media_time, 5000000 + 5000000);
}

TEST(SoundDirection, DelayedRightChannelPointsLeft) {
  Estimator e;
  const std::vector<float> x = click_scene(48000, {24010}, 10, 1.0f, 1.0f);
  sound_direction_feed(e.d.get(), x.data(), 48000, -1);
  SoundDirectionResult r{};
  ASSERT_TRUE(sound_direction_read(e.d.get(), &r));
  EXPECT_NEAR(r.delay_us, 208.3, 5.0);
  // 10 frames are 208.3 us, in which sound travels 0.0715 m; over the spacing of 0.2 that is
  // 0.357, negative because the left channel leads.
  EXPECT_NEAR(r.position, -0.357, 0.01);
  EXPECT_NEAR(r.level_difference_db, 0.0, 3.0);
  EXPECT_GT(r.correlation, 0.9f);
  // A negative time means unknown and is passed on without adding the onset's offset.
  EXPECT_EQ(r.media_time, -1);
}

TEST(SoundDirection, OnsetsCloserThanAQuarterSecondCountOnce) {
  struct Case {
    uint32_t gap;
    uint32_t estimates;
  };
  for (const Case& c : {Case{9600, 1}, Case{14400, 2}}) {  // 0.2 s and 0.3 s
    Estimator e;
    const std::vector<float> x = click_scene(48000, {9600, 9600 + c.gap}, 0, 1.0f, 1.0f);
    sound_direction_feed(e.d.get(), x.data(), 48000, -1);
    SoundDirectionResult r{};
    ASSERT_TRUE(sound_direction_read(e.d.get(), &r)) << c.gap;
    EXPECT_EQ(r.count, c.estimates) << c.gap;
  }
}

TEST(SoundDirection, SteadyToneNeverTriggersAndTheBackgroundFollowsIt) {
  Estimator e;
  std::vector<float> x(2 * 48000);
  // The tone is there from the first frame, so it never rises above a quieter background.
  for (uint32_t n = 0; n < 48000; ++n) x[2 * n] = x[2 * n + 1] = float(0.5 * std::sin(2.0 * M_PI * 1000.0 / 48000.0 * n));
  sound_direction_feed(e.d.get(), x.data(), 48000, -1);
  SoundDirectionResult r{};
  EXPECT_FALSE(sound_direction_read(e.d.get(), &r));
  // The mean power is 0.125 per channel and 0.25 for both, which is the expected -6.02 dB.
  EXPECT_NEAR(e.d->background_db, 20.0 * std::log10(0.5), 0.06);
  // After a reset it learns the background again; the last estimate stays.
  sound_direction_reset(e.d.get());
  EXPECT_EQ(e.d->background_known, 0u);
}

}  // namespace
}  // namespace media::audio
