// The effects chain as a whole: format checks, the untouched path, settings.
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/audio/audio_fx_chain.h"
#include "tests/audio/audio_test_support.h"

namespace media::audio {
namespace {

// Exercises the whole effects chain: which formats it accepts, that neutral settings leave samples
// alone, and what survives a reset. Each test constructs a chain with audio_fx_chain_init and
// configures it with audio_fx_init before relying on a format; interleaved blocks then go through
// audio_fx_process in place. Input comes from a seeded generator, so a failure repeats with the
// same samples.
std::vector<float> noise(uint32_t samples, uint32_t seed, float scale = 0.5f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<float> x(samples);
  for (float& v : x) v = u(rng);
  return x;
}

TEST(AudioFxChain, FormatChecks) {
  auto chain = std::make_unique<AudioFxChain>();
  audio_fx_chain_init(chain.get());
  struct Case {
    uint32_t rate, channels;
    bool fold, ok;
  };
  // Rates from 8000 to 192000 Hz inclusive are accepted, with one step outside each end refused.
  // Folding is accepted with six channels; mono and stereo are valid formats but are refused when
  // it is asked for.
  const Case cases[] = {{48000, 3, false, false}, {48000, 4, false, false}, {48000, 5, false, false},
                        {48000, 7, false, false}, {7999, 2, false, false},  {192001, 2, false, false},
                        {48000, 1, true, false},  {48000, 2, true, false},  {8000, 2, false, true},
                        {192000, 8, false, true}, {48000, 6, true, true},   {44100, 1, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.channels << " ch fold " << c.fold);
    audio_fx_chain_init(chain.get());
    EXPECT_EQ(audio_fx_init(chain.get(), c.rate, c.channels, c.fold), c.ok);
    EXPECT_EQ(chain->channels, c.ok ? c.channels : 0u);
  }
  // A mono chain ignores the headphone switch.
  audio_fx_chain_init(chain.get());
  chain->virtualiser_requested = 1;
  ASSERT_TRUE(audio_fx_init(chain.get(), 48000, 1, false));
  EXPECT_EQ(chain->virtualiser_requested, 0);
  EXPECT_NEAR(chain->fold_left[2], 0.0f, 0.0f);
  ASSERT_TRUE(audio_fx_init(chain.get(), 48000, 6, true));
  // 0.35355339 is 0.5 / sqrt(2): the centre goes equally to both sides, while channel 3 is
  // dropped. Loudness is set up for the two folded channels, not the six inputs.
  EXPECT_FLOAT_EQ(chain->fold_left[2], 0.35355339f);
  EXPECT_FLOAT_EQ(chain->fold_right[2], 0.35355339f);
  EXPECT_EQ(chain->fold_left[3], 0.0f);
  EXPECT_EQ(chain->loudness.channels, 2u);
}

TEST(AudioFxChain, NeutralChainLeavesBlocksBitExact) {
  SpectrumAnalyser* analyser = new SpectrumAnalyser;
  spectrum_analyser_construct(analyser);
  for (uint32_t channels : {0u, 1u, 2u, 6u, 8u}) {
    SCOPED_TRACE(channels);
    auto chain = std::make_unique<AudioFxChain>();
    audio_fx_chain_init(chain.get());
    chain->analyser = analyser;
    chain->analysis_wanted = 1;
    // Zero channels means audio_fx_init is skipped and the chain stays unconfigured. Its buffer is
    // sized as stereo, since a stride of 0 would leave no samples to compare.
    const uint32_t stride = channels ? channels : 2;
    if (channels) {
      ASSERT_TRUE(audio_fx_init(chain.get(), 48000, channels, false));
    }
    std::vector<float> x = noise(stride * 9000, channels);
    x[5] = 1.7f;  // above full scale: still untouched
    std::vector<float> y = x;
    for (uint32_t at = 0; at < 9000; at += 1500) audio_fx_process(chain.get(), y.data() + at * stride, 1500);
    audio_fx_process(chain.get(), nullptr, 100);
    EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(float)), 0);
    if (channels) {
      EXPECT_EQ(chain->eq.bypassed, 1);
      // Uniform noise within +-0.5 has an RMS of 0.5 / sqrt(3), about -10.8 dB, so a running meter
      // clears -20 easily; one that has just been reset reads -144.
      EXPECT_GT(chain->loudness.input.momentary, -20.0f);  // measured all the same
      EXPECT_GE(analyser->analyses, 8u);
    }
  }
  delete analyser;
}

TEST(AudioFxChain, EqBandSettingAndReset) {
  auto chain = std::make_unique<AudioFxChain>();
  audio_fx_chain_init(chain.get());
  audio_fx_set_eq_band(&chain->eq, 10, 5.0f);
  for (float g : chain->eq.user_gain) EXPECT_EQ(g, 0.0f);
  audio_fx_set_eq_band(&chain->eq, 3, 20.0f);
  EXPECT_EQ(chain->eq.user_gain[3], 12.0f);
  // Negative infinity becomes 0 instead of clamping to -12 as -30 does below. Band 3 held 12 just
  // before, so the 0 shows that the call wrote to it.
  audio_fx_set_eq_band(&chain->eq, 3, -INFINITY);
  EXPECT_EQ(chain->eq.user_gain[3], 0.0f);
  audio_fx_set_eq_band(&chain->eq, 4, -30.0f);
  EXPECT_EQ(chain->eq.user_gain[4], -12.0f);

  // Reset forgets the signal but keeps settings and the loudness level.
  ASSERT_TRUE(audio_fx_init(chain.get(), 48000, 2, false));
  chain->night_level = 2;
  chain->loudness.normalise = 1;
  std::vector<float> x = noise(2 * 48000, 3, 0.1f);
  audio_fx_process(chain.get(), x.data(), 48000);
  // Taken after processing and before the reset, so the later equality compares against the gain
  // the signal produced.
  const float gain = chain->loudness.gain_db;
  audio_fx_reset(chain.get());
  EXPECT_EQ(chain->eq.user_gain[4], -12.0f);
  EXPECT_EQ(chain->night_level, 2u);
  EXPECT_EQ(chain->loudness.gain_db, gain);
  EXPECT_EQ(chain->loudness.input.momentary, -144.0f);
  EXPECT_EQ(chain->stage.night_amount, 0.0f);
  // Construction again puts the settings back.
  audio_fx_chain_init(chain.get());
  EXPECT_EQ(chain->eq.user_gain[4], 0.0f);
  EXPECT_EQ(chain->night_level, 0u);
  EXPECT_EQ(chain->zoom.zoom_factor, 1.0f);
  EXPECT_EQ(chain->zoom.direction, 0.5f);
}

}  // namespace
}  // namespace media::audio
