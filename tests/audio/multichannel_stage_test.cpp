// Night mode, fold-down and headphone rendering inside the chain.
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "engine/audio/audio_fx_chain.h"
#include "engine/audio/output_gain.h"
#include "engine/audio/speaker_layout.h"
#include "tests/audio/audio_test_support.h"

namespace media::audio {
namespace {

std::unique_ptr<AudioFxChain> make_stage_chain(uint32_t channels, bool fold = false) {
  auto chain = std::make_unique<AudioFxChain>();
  audio_fx_chain_init(chain.get());
  EXPECT_TRUE(audio_fx_init(chain.get(), 48000, channels, fold));
  return chain;
}

void run_stage(AudioFxChain* chain, std::vector<float>& x) {
  const uint32_t frames = static_cast<uint32_t>(x.size() / chain->channels);
  for (uint32_t at = 0; at < frames; at += 480)
    audio_fx_process(chain, x.data() + static_cast<size_t>(at) * chain->channels, std::min(480u, frames - at));
}

TEST(MultichannelStage, SoftClipCurveAndScrub) {
  EXPECT_NEAR(audio_soft_clip_to(1.5f, kStageSoftClipCeiling), 0.999997f, 1e-6f);
  EXPECT_NEAR(audio_soft_clip_to(-1.5f, kStageSoftClipCeiling), -0.999997f, 1e-6f);
  EXPECT_NEAR(audio_soft_clip_to(1.0f, kStageSoftClipCeiling), 0.97407f, 1e-5f);
  EXPECT_EQ(audio_soft_clip_to(0.8912509f, kStageSoftClipCeiling), 0.8912509f);
  EXPECT_EQ(audio_soft_clip_to(1e30f, kStageSoftClipCeiling), 0.99999994f);

  // Fold-down: only the centre at 1.0 gives 0.35355339 on both sides; a
  // not-a-number on another channel is scrubbed, not spread.
  auto chain = make_stage_chain(6, true);
  std::vector<float> x(6 * 480, 0.0f);
  for (uint32_t f = 0; f < 480; ++f) x[6 * f + 2] = 1.0f;
  x[6 * 10 + 4] = NAN;
  x[6 * 11 + 5] = INFINITY;
  run_stage(chain.get(), x);
  for (uint32_t f = 0; f < 480; ++f) {
    EXPECT_FLOAT_EQ(x[6 * f], 0.35355339f);
    EXPECT_FLOAT_EQ(x[6 * f + 1], 0.35355339f);
    for (uint32_t c = 2; c < 6; ++c) EXPECT_EQ(x[6 * f + c], 0.0f);
  }
}

TEST(MultichannelStage, SpeakerModelDelays) {
  struct Case {
    uint32_t channels, channel;
    double left_frames, right_frames;
    float rear_blend;
  };
  // Left speaker: 0 and 12.53 frames; 5.1 left surround: 26.47 to the right
  // ear; 7.1 right back: the left ear 12.53 frames (261 us) after the right.
  const Case cases[] = {{2, 0, 0.0, 12.53, 0.0f}, {6, 4, 0.0, 26.47, 0.5f}, {8, 5, 12.53, 0.0, 0.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << "/" << c.channel);
    auto chain = make_stage_chain(c.channels);
    const MultichannelStage& s = chain->stage;
    for (uint32_t e = 0; e < 2; ++e) {
      const EarPath& path = s.ear[c.channel][e];
      // The taps reproduce a ramp exactly, so their centroid is the delay.
      double centroid = 0, sum = 0;
      for (uint32_t k = 0; k < 4; ++k) {
        centroid += path.tap[k] * (path.delay + k);
        sum += path.tap[k];
      }
      EXPECT_NEAR(sum, 1.0, 1e-6);
      EXPECT_NEAR(centroid, e == 0 ? c.left_frames : c.right_frames, 0.005);
      EXPECT_EQ(s.lane_rear_blend[s.first_lane[c.channel] + e], c.rear_blend);
    }
  }
  EXPECT_EQ(make_stage_chain(6)->lane_count, 10u);  // the low-frequency channel has none
  EXPECT_EQ(make_stage_chain(8)->lane_count, 14u);
}

// A click on each 5.1 channel, headphones on: it reaches each ear at the
// model's delay, with half the layout gain as its total (the head-shadow
// and rear filters pass DC at unity). With night mode on as well the stage
// runs its frames in passes; the click still arrives when the model says
// (night mode's compression changes its level, not its timing).
TEST(MultichannelStage, BinauralClickPerChannel) {
  const SpeakerLayout* layout = speaker_layout_get(2);
  for (uint32_t night : {0u, 1u}) {
    for (uint32_t channel = 0; channel < 6; ++channel) {
      SCOPED_TRACE(testing::Message() << "night " << night << ", channel " << channel);
      auto chain = make_stage_chain(6);
      chain->virtualiser_requested = 1;
      chain->night_level = night;
      const uint32_t frames = 4800, click = 2400;  // click well after the 30 ms fade
      std::vector<float> x(6 * frames, 0.0f);
      x[6 * click + channel] = 0.5f;
      run_stage(chain.get(), x);
      EXPECT_EQ(chain->stage.virtualiser_amount, 1.0f);
      const float gain = layout->rows[channel].gain;
      for (uint32_t ear = 0; ear < 2; ++ear) {
        double total = 0;
        uint32_t loudest = 0;
        for (uint32_t f = 0; f < frames; ++f) {
          total += x[6 * f + ear];
          if (std::fabs(x[6 * f + ear]) > std::fabs(x[6 * loudest + ear])) loudest = f;
        }
        if (night == 0) {
          EXPECT_NEAR(total, 0.5 * 0.5 * gain, 0.002);
        }
        double expected = 0;
        if (!layout->rows[channel].direct) {
          const EarPath& p = chain->stage.ear[channel][ear];
          for (uint32_t k = 0; k < 4; ++k) expected += p.tap[k] * (p.delay + k);
        }
        EXPECT_NEAR(static_cast<double>(loudest) - click, expected, 1.0);
      }
      for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t c = 2; c < 6; ++c) ASSERT_EQ(x[6 * f + c], 0.0f);
    }
  }
}

TEST(MultichannelStage, VirtualiserFadesOutThenStageIdles) {
  auto chain = make_stage_chain(6);
  chain->virtualiser_requested = 1;
  std::vector<float> x(6 * 4800, 0.25f);
  run_stage(chain.get(), x);
  chain->virtualiser_requested = 0;
  std::vector<float> y(6 * 4800, 0.25f);
  run_stage(chain.get(), y);
  // 30 ms is 1440 frames: afterwards the surround channels are back.
  EXPECT_LT(y[6 * 700 + 4], 0.25f);
  EXPECT_EQ(y[6 * 1500 + 4], 0.25f);
  EXPECT_EQ(y[6 * 4799 + 2], 0.25f);
  EXPECT_EQ(chain->stage_idle, 1);
}

std::vector<float> stereo_sine(double amplitude, double hz, uint32_t frames) {
  std::vector<float> x(2 * frames);
  for (uint32_t f = 0; f < frames; ++f)
    x[2 * f] = x[2 * f + 1] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * f / 48000.0));
  return x;
}

TEST(MultichannelStage, NightCompressionAndDialogueLift) {
  struct Case {
    uint32_t level;
    double compression_db;
  };
  for (const Case c : {Case{3, -7.5}, Case{0, 0.0}}) {
    SCOPED_TRACE(c.level);
    auto chain = make_stage_chain(2);
    chain->night_level = c.level;
    std::vector<float> x = stereo_sine(0.5, 8000.0, 48000);  // -6 dBFS; fast enough that the 5 ms smoothing is steady
    run_stage(chain.get(), x);
    EXPECT_NEAR(chain->stage.compression_db, c.compression_db, 0.1);
    if (c.level == 0) {
      EXPECT_EQ(chain->stage_idle, 1);
    }
  }

  // Speech (the same in both channels) with its speech band at about
  // -40 dBFS is lifted by up to 10 dB; wide uncorrelated noise is not.
  test::WavAudio speech = test::load_fixture("audio_speech_48000.wav");
  ASSERT_EQ(speech.channels, 1u);
  double power = 0;
  for (float v : speech.samples) power += double(v) * v;
  power /= speech.samples.size();
  const double scale = std::pow(10.0, -38.0 / 20.0) / std::sqrt(power);
  std::vector<float> x(2 * speech.samples.size());
  for (size_t i = 0; i < speech.samples.size(); ++i) x[2 * i] = x[2 * i + 1] = static_cast<float>(speech.samples[i] * scale);
  auto chain = make_stage_chain(2);
  chain->night_level = 3;
  run_stage(chain.get(), x);
  EXPECT_GT(chain->largest_lift_db, 6.0f);
  EXPECT_LE(chain->largest_lift_db, 10.0f);

  std::mt19937 rng(9);
  std::normal_distribution<float> n(0.0f, 0.01f);
  std::vector<float> wide(2 * 96000);
  for (float& v : wide) v = n(rng);
  auto music = make_stage_chain(2);
  music->night_level = 3;
  run_stage(music.get(), wide);
  EXPECT_LT(music->largest_lift_db, 0.5f);
}

}  // namespace
}  // namespace media::audio
