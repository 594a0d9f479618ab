// The adaptive equaliser and audio zoom: band responses against sox's
// equalizer, the equal-loudness lifts, dialogue protection, hum notches that
// follow the analyser, and the zoom's steering.
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/audio/audio_fx_chain.h"
#include "engine/audio/output_gain.h"
#include "tests/audio/audio_test_support.h"

namespace media::audio {
namespace {

// Transfer estimate at `hz` from input x to output y (mono), Hann-windowed
// segments averaged over [from, end).
double response_db(const std::vector<float>& x, const std::vector<float>& y, double hz, size_t from) {
  const size_t length = 16384, hop = 8192;
  std::complex<double> cross = 0;
  double auto_power = 0;
  for (size_t at = from; at + length <= x.size(); at += hop) {
    std::complex<double> X = 0, Y = 0;
    for (size_t n = 0; n < length; ++n) {
      const double w = 0.5 - 0.5 * std::cos(2 * M_PI * n / length);
      const std::complex<double> e = std::polar(w, -2 * M_PI * hz * n / 48000.0);
      X += double(x[at + n]) * e;
      Y += double(y[at + n]) * e;
    }
    cross += Y * std::conj(X);
    auto_power += std::norm(X);
  }
  return 20 * std::log10(std::abs(cross) / auto_power);
}

double design_response_db(const EqBiquad& q, double hz, double rate) {
  const std::complex<double> z = std::polar(1.0, -2 * M_PI * hz / rate);
  return 20 * std::log10(std::abs((double(q.b0) + double(q.b1) * z + double(q.b2) * z * z) /
                                  (1.0 + double(q.a1) * z + double(q.a2) * z * z)));
}

TEST(AdaptiveEq, BandsMatchDesignAndSoxEqualizer) {
  const test::WavAudio input = test::load_fixture("audio_eq_noise_48000.wav");
  ASSERT_EQ(input.channels, 1u);
  for (uint32_t band = 0; band < kEqBands; ++band) {
    for (const float gain : {12.0f, -12.0f}) {
      const float hz = kSpectrumBandCentres[band];
      SCOPED_TRACE(testing::Message() << hz << " Hz " << gain << " dB");
      char name[64];
      std::snprintf(name, sizeof name, "audio_eq_sox_%d_%g.wav", static_cast<int>(gain), hz);
      const test::WavAudio sox = test::load_fixture(name);
      ASSERT_EQ(sox.samples.size(), input.samples.size());
      auto eq = std::make_unique<AdaptiveEq>();
      adaptive_eq_construct(eq.get());
      ASSERT_TRUE(audio_eq_state_init(eq.get(), 48000, 1));
      audio_fx_set_eq_band(eq.get(), band, gain);
      std::vector<float> ours = input.samples;
      for (size_t at = 0; at < ours.size(); at += 480)
        adaptive_eq_process(eq.get(), ours.data() + at, 480, nullptr);
      EXPECT_EQ(eq->total_gain[band], gain);
      EXPECT_NEAR(design_response_db(eq->band[band], hz, 48000), gain, 0.01);
      const double measured_ours = response_db(input.samples, ours, hz, 24000);
      const double measured_sox = response_db(input.samples, sox.samples, hz, 24000);
      EXPECT_NEAR(measured_ours, measured_sox, 0.5);
      // Below 125 Hz the band is narrower than the estimate's resolution;
      // the design check above covers those.
      if (hz >= 125.0f) {
        EXPECT_NEAR(measured_ours, gain, 0.5);
      }
    }
  }
}

TEST(AdaptiveEq, LoudnessCompensationFollowsEqualLoudnessContours) {
  auto eq = std::make_unique<AdaptiveEq>();
  adaptive_eq_construct(eq.get());
  eq->loudness_compensation = 1;
  eq->volume_db = volume_to_db(0.5f);
  audio_eq_adapt(eq.get(), nullptr);
  const double expected[kEqBands] = {12, 11.24, 8.08, 4.73, 1.73, 0, 0, 0, 0.35, 4.73};
  for (uint32_t k = 0; k < kEqBands; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(std::round(eq->compensation[k] * 100.0) / 100.0, expected[k]);
  }
  // Volume 1 and above lifts nothing.
  for (float volume : {1.0f, 1.5f}) {
    eq->volume_db = volume_to_db(volume);
    audio_eq_adapt(eq.get(), nullptr);
    for (float c : eq->compensation) EXPECT_EQ(c, 0.0f);
  }
  // The contour at its own reference point: 80 phon at 1 kHz is 80 dB.
  EXPECT_NEAR(iso226_spl_at(1000, 80), 80.0, 0.05);
  EXPECT_EQ(iso226_spl_at(16000, 50), iso226_spl_at(12500, 50));
}

std::vector<float> sine(double amplitude, double hz, uint32_t frames, uint32_t channels = 1) {
  std::vector<float> x(static_cast<size_t>(frames) * channels);
  for (uint32_t f = 0; f < frames; ++f)
    for (uint32_t c = 0; c < channels; ++c)
      x[f * channels + c] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * f / 48000.0));
  return x;
}

double rms_db(const std::vector<float>& x, size_t from, size_t to, uint32_t stride = 1, uint32_t channel = 0) {
  double sum = 0;
  size_t n = 0;
  for (size_t f = from; f < to; ++f, ++n) sum += double(x[f * stride + channel]) * x[f * stride + channel];
  return 10 * std::log10(sum / n + 1e-30);
}

TEST(AdaptiveEq, UserGainGlidesAndBandSwitchesOffAfterHold) {
  auto eq = std::make_unique<AdaptiveEq>();
  adaptive_eq_construct(eq.get());
  ASSERT_TRUE(audio_eq_state_init(eq.get(), 48000, 1));
  audio_fx_set_eq_band(eq.get(), 5, 6.0f);
  std::vector<float> x = sine(0.1, 1000, 48000);
  std::vector<float> y = x;
  adaptive_eq_process(eq.get(), y.data(), 48000, nullptr);
  EXPECT_NEAR(rms_db(y, 24000, 48000) - rms_db(x, 24000, 48000), 6.0, 0.05);
  audio_fx_set_eq_band(eq.get(), 5, 0.0f);
  // Back to 0 dB within 0.5 s; the band keeps filtering for 0.25 s after
  // its gain reached 0, then switches off and the equaliser bypasses.
  y = x;
  adaptive_eq_process(eq.get(), y.data(), 24000, nullptr);
  EXPECT_NEAR(rms_db(y, 19200, 24000) - rms_db(x, 19200, 24000), 0.0, 0.05);
  EXPECT_EQ(eq->total_gain[5], 0.0f);
  uint32_t frames_to_off = 0;
  while (eq->band_active[5] && frames_to_off < 48000) {
    adaptive_eq_process(eq.get(), y.data(), 32, nullptr);
    frames_to_off += 32;
  }
  EXPECT_LT(frames_to_off, 12000u);
  std::vector<float> z = x;
  adaptive_eq_process(eq.get(), z.data(), 4800, nullptr);
  EXPECT_EQ(eq->bypassed, 1);
  EXPECT_EQ(std::memcmp(z.data(), x.data(), 4800 * sizeof(float)), 0);

  // At 8000 Hz the 4, 8 and 16 kHz bands never filter.
  ASSERT_TRUE(audio_eq_state_init(eq.get(), 8000, 1));
  for (uint32_t k = 0; k < kEqBands; ++k) audio_fx_set_eq_band(eq.get(), k, 6.0f);
  std::vector<float> w = sine(0.1, 440, 8000);
  adaptive_eq_process(eq.get(), w.data(), 8000, nullptr);
  for (uint32_t k = 0; k < kEqBands; ++k) EXPECT_EQ(eq->band_active[k] != 0, k < 7) << k;
}

TEST(AdaptiveEq, DialogueKeepsSpeechBandsFromDeepCuts) {
  auto eq = std::make_unique<AdaptiveEq>();
  adaptive_eq_construct(eq.get());
  auto analyser = std::make_unique<SpectrumAnalyser>();
  spectrum_analyser_construct(analyser.get());
  analyser->speech_presence = 1.0f;
  for (uint32_t k = 0; k < kSpectrumBands; ++k) analyser->band_level[k] = -40.0f;
  analyser->band_level[1] = -20.0f;  // boomy 63 Hz band while someone speaks
  eq->dialogue = 1;
  audio_fx_set_eq_band(eq.get(), 5, -12.0f);
  for (int i = 0; i < 3000; ++i) audio_eq_adapt(eq.get(), analyser.get());
  EXPECT_NEAR(eq->total_gain[5], -3.0f, 0.01f);
  // 63 Hz sits 15 dB above the speech level (-35.2 dB), 9 dB past the
  // allowance: the cut is capped at 6 dB.
  EXPECT_NEAR(eq->dialogue_cut[1], -6.0f, 0.01f);
  EXPECT_EQ(eq->dialogue_cut[0], 0.0f);
}

TEST(AdaptiveEq, HumNotchFollowsTheAnalyser) {
  auto chain = std::make_unique<AudioFxChain>();
  audio_fx_chain_init(chain.get());
  auto analyser = std::make_unique<SpectrumAnalyser>();
  spectrum_analyser_construct(analyser.get());
  chain->analyser = analyser.get();
  chain->eq.hum_notches = 1;
  ASSERT_TRUE(audio_fx_init(chain.get(), 48000, 1, false));
  std::mt19937 rng(4);
  std::normal_distribution<float> n(0.0f, 0.003f);
  const uint32_t frames = 48000 * 4;
  std::vector<float> hum(frames);
  for (uint32_t f = 0; f < frames; ++f) hum[f] = 0.2f * std::sin(2 * M_PI * 60 * f / 48000.0) + n(rng);
  std::vector<float> out = hum;
  uint32_t first_active = 0;
  for (uint32_t at = 0; at < frames; at += 480) {
    audio_fx_process(chain.get(), out.data() + at, 480);
    if (!first_active && audio_eq_active_notches(&chain->eq) > 0) first_active = at;
  }
  ASSERT_GT(first_active, 0u);
  EXPECT_EQ(audio_eq_active_notches(&chain->eq), 1u);
  EXPECT_NEAR(chain->eq.notch[0].frequency, 60.0f, 0.5f);
  EXPECT_GT(chain->eq.notch[0].depth, 0.99f);
  // Fully in, the hum is more than 20 dB down.
  EXPECT_LT(rms_db(out, frames - 48000, frames) - rms_db(hum, frames - 48000, frames), -20.0);

  // The hum stops: the track goes, the notch fades over 300 ms and is released.
  std::vector<float> quiet(frames);
  for (float& v : quiet) v = n(rng);
  uint32_t released_after = 0;
  for (uint32_t at = 0; at < frames; at += 480) {
    audio_fx_process(chain.get(), quiet.data() + at, 480);
    if (!released_after && !chain->eq.notch[0].active) released_after = at;
  }
  EXPECT_GT(released_after, 0u);
  EXPECT_EQ(audio_eq_active_notches(&chain->eq), 0u);
}

TEST(AudioZoom, SteersTowardThePicture) {
  struct Case {
    float zoom, direction, left, right, expect_left, expect_right;
  };
  // 100 Hz: far below the presence band, so only the steering shows.
  const Case cases[] = {
      {2.4f, 0.5f, 1.0f, 1.0f, 1.0f, 1.0f},          // centred voice kept
      {2.4f, 0.5f, 1.0f, -1.0f, 0.2512f, -0.2512f},  // antiphase -12 dB
      {2.4f, 0.5f, 1.0f, 0.0f, 0.6256f, 0.3744f},    // hard left spread
      {2.4f, 0.0f, 1.0f, 1.0f, 1.0f, 0.2512f},       // left steered, right -12 dB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.direction << " " << c.left << "/" << c.right);
    AudioZoomState zoom;
    audio_zoom_construct(&zoom);
    ASSERT_TRUE(audio_zoom_init(&zoom, 48000, 2));
    zoom.enabled = 1;
    zoom.zoom_factor = c.zoom;
    zoom.direction = c.direction;
    std::vector<float> x(2 * 24000);
    for (uint32_t f = 0; f < 24000; ++f) {
      const float s = 0.3f * std::sin(2 * M_PI * 100 * f / 48000.0);
      x[2 * f] = c.left * s;
      x[2 * f + 1] = c.right * s;
    }
    std::vector<float> y = x;
    audio_zoom_process(&zoom, y.data(), 24000);
    EXPECT_EQ(zoom.amount, 1.0f);
    const double in_db = rms_db(x, 12000, 24000, 2, 0);
    EXPECT_NEAR(rms_db(y, 12000, 24000, 2, 0) - in_db, 20 * std::log10(std::fabs(c.expect_left)), 0.15);
    EXPECT_NEAR(rms_db(y, 12000, 24000, 2, 1) - in_db, 20 * std::log10(std::fabs(c.expect_right)), 0.15);
  }
  // Zoomed to 1.2 or less: untouched.
  AudioZoomState zoom;
  audio_zoom_construct(&zoom);
  ASSERT_TRUE(audio_zoom_init(&zoom, 48000, 2));
  zoom.enabled = 1;
  zoom.zoom_factor = 1.2f;
  std::vector<float> x = sine(0.3, 2500, 4800, 2);
  std::vector<float> y = x;
  audio_zoom_process(&zoom, y.data(), 4800);
  EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(float)), 0);
  // A centred voice in the presence band gains the +5 dB lift.
  zoom.zoom_factor = 2.4f;
  audio_zoom_process(&zoom, y.data(), 4800);
  y = x;
  audio_zoom_process(&zoom, y.data(), 4800);
  EXPECT_NEAR(rms_db(y, 2400, 4800, 2, 0) - rms_db(x, 2400, 4800, 2, 0), 5.0, 0.2);
}

}  // namespace
}  // namespace media::audio
