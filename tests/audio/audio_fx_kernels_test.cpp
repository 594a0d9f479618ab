// The effects chain's run-at-once inner loops: every vector form gives the
// same bits as the plain form, and the plain form the same as the chain's
// one-sample-at-a-time definition, on random data with the odd lengths that
// exercise the remainders and with not-a-number and infinite samples.
#include "engine/audio/audio_fx_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/audio/loudness_control.h"
#include "engine/platform/cpu/cpu.h"

namespace media::audio {
namespace {

using PeakRun = void (*)(const float*, uint32_t, float*);

std::vector<float> random_samples(size_t n, uint32_t seed) {
  std::vector<float> x(n);
  for (float& v : x) {
    seed = seed * 1664525u + 1013904223u;
    v = float(int32_t(seed) >> 8) / 4194304.0f;  // +-2, so peaks pass full scale
  }
  return x;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(FxKernels, TruePeakFormsAgreeWithTheOneSampleDefinition) {
  const bool avx2 = platform::cpu_simd_level() >= platform::kSimdAvx2;
  struct Form {
    const char* name;
    PeakRun run;
    bool needs_avx2;
  };
  const Form forms[] = {{"scalar", fx_kernels::true_peak_run_scalar, false},
                        {"sse2", fx_kernels::true_peak_run_sse2, false},
                        {"avx2", fx_kernels::true_peak_run_avx2, true},
                        {"chosen", fx_kernels::true_peak_run, false}};
  for (uint32_t count : {1u, 3u, 4u, 7u, 8u, 9u, 31u, 128u}) {
    std::vector<float> history = random_samples(count + 11, count);
    if (count >= 9) {
      history[13] = NAN;  // a not-a-number centre and not-a-number phases
      history[count + 5] = INFINITY;
    }
    // The definition: the same samples pushed one by one.
    TruePeakState state{};
    for (uint32_t i = 0; i < 11; ++i) true_peak_sample(&state, history[i]);
    std::vector<float> expected(count);
    float largest = 0.0f;
    for (uint32_t j = 0; j < count; ++j) {
      expected[j] = true_peak_sample(&state, history[11 + j]);
      if (expected[j] > largest) largest = expected[j];
    }
    for (const Form& form : forms) {
      if (form.needs_avx2 && !avx2) continue;
      SCOPED_TRACE(testing::Message() << form.name << " count " << count);
      std::vector<float> peaks(count, -1.0f);
      form.run(history.data(), count, peaks.data());
      for (uint32_t j = 0; j < count; ++j) ASSERT_TRUE(same_bits(peaks[j], expected[j])) << j;
    }
    EXPECT_TRUE(same_bits(fx_kernels::true_peak_run_max(history.data(), count), largest));
    // The bound holds for every finite window.
    for (uint32_t j = 0; j < count; ++j) {
      if (std::isnan(expected[j]) || std::isinf(expected[j])) continue;
      EXPECT_LE(expected[j], fx_kernels::true_peak_bound(fx_kernels::largest_magnitude(&history[j], 12)));
    }
  }
}

// Random bands and notches over every channel count the equaliser takes,
// with segments that start mid-period: the vector forms' wavefront must give
// the frame-by-frame form's bits, outputs and filter states alike.
TEST(FxKernels, CascadeFormsAgreeWithFrameByFrame) {
  using Cascade = void (*)(const fx_kernels::BiquadCascade*, float*, uint32_t, uint32_t);
  const bool avx2 = platform::cpu_simd_level() >= platform::kSimdAvx2;
  const struct {
    const char* name;
    Cascade run;
    bool needs_avx2;
  } forms[] = {{"sse2", fx_kernels::cascade_run_sse2, false},
               {"avx2", fx_kernels::cascade_run_avx2, true},
               {"chosen", fx_kernels::cascade_run, false}};
  uint32_t seed = 99;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return float(int32_t(seed) >> 8) / 8388608.0f;  // -1 .. 1
  };
  for (uint32_t channels : {1u, 2u, 3u, 6u, 8u}) {
    for (uint32_t stages : {1u, 2u, 4u, 5u, 9u, 11u, 16u}) {
      for (uint32_t first_count : {0u, 13u, 31u}) {
        SCOPED_TRACE(testing::Message() << channels << " channels, " << stages << " stages, from " << first_count);
        const uint32_t frames = 32 - first_count;
        fx_kernels::BiquadCascade base{};
        base.stages = stages;
        base.channels = channels;
        std::vector<float> states(stages * 16);
        for (float& v : states) v = next() * 0.1f;
        for (uint32_t k = 0; k < stages; ++k) {
          // A stable peaking-like section with a little of everything.
          base.b0[k] = 1.0f + 0.2f * next();
          base.b1[k] = base.a1[k] = -1.8f + 0.1f * next();
          base.b2[k] = 0.8f + 0.1f * next();
          base.a2[k] = 0.85f + 0.1f * next();
          base.notch[k] = (k % 3) == 2;
          base.previous_depth[k] = 0.5f + 0.5f * next();
          base.depth[k] = 0.5f + 0.5f * next();
        }
        std::vector<float> input(frames * channels);
        for (float& v : input) v = next();
        if (frames >= 3) {
          input[channels + channels / 2] = NAN;  // scrubbed to 0 before the first stage
          input[2 * channels] = -INFINITY;
        }
        std::vector<float> expected = input, expected_states = states;
        fx_kernels::BiquadCascade reference = base;
        for (uint32_t k = 0; k < stages; ++k) reference.state[k] = &expected_states[16 * k];
        fx_kernels::cascade_run_scalar(&reference, expected.data(), frames, first_count);
        for (const auto& form : forms) {
          if (form.needs_avx2 && !avx2) continue;
          SCOPED_TRACE(form.name);
          std::vector<float> out = input, out_states = states;
          fx_kernels::BiquadCascade q = base;
          for (uint32_t k = 0; k < stages; ++k) q.state[k] = &out_states[16 * k];
          form.run(&q, out.data(), frames, first_count);
          for (size_t i = 0; i < out.size(); ++i) ASSERT_TRUE(same_bits(out[i], expected[i])) << "sample " << i;
          for (uint32_t k = 0; k < stages; ++k)
            for (uint32_t w = 0; w < 2 * channels; ++w)
              ASSERT_TRUE(same_bits(out_states[16 * k + w], expected_states[16 * k + w])) << k << "/" << w;
        }
      }
    }
  }
}

TEST(FxKernels, FftFormsAgreeAndCountAboveCounts) {
  const bool avx2 = platform::cpu_simd_level() >= platform::kSimdAvx2;
  const uint32_t size = 4096;
  std::vector<float> cosine(size), sine(size);
  for (uint32_t half = 1; half < size; half *= 2) {
    for (uint32_t j = 0; j < half; ++j) {
      cosine[half + j] = float(std::cos(M_PI * j / half));
      sine[half + j] = float(std::sin(M_PI * j / half));
    }
  }
  const std::vector<float> re0 = random_samples(size, 5), im0 = random_samples(size, 6);
  std::vector<float> re = re0, im = im0;
  fx_kernels::fft_run_scalar(re.data(), im.data(), cosine.data(), sine.data(), size);
  using Fft = void (*)(float*, float*, const float*, const float*, uint32_t);
  const struct {
    const char* name;
    Fft run;
    bool needs_avx2;
  } forms[] = {{"sse2", fx_kernels::fft_run_sse2, false}, {"avx2", fx_kernels::fft_run_avx2, true}};
  for (const auto& form : forms) {
    if (form.needs_avx2 && !avx2) continue;
    SCOPED_TRACE(form.name);
    std::vector<float> r = re0, i = im0;
    form.run(r.data(), i.data(), cosine.data(), sine.data(), size);
    for (uint32_t n = 0; n < size; ++n) {
      ASSERT_TRUE(same_bits(r[n], re[n])) << n;
      ASSERT_TRUE(same_bits(i[n], im[n])) << n;
    }
  }
  // The scalar form is the textbook transform: an impulse at 1 (bit-reversed
  // to 2048) gives e^(-i 2 pi k / N).
  std::vector<float> r(size, 0.0f), i(size, 0.0f);
  r[2048] = 1.0f;
  fx_kernels::fft_run_scalar(r.data(), i.data(), cosine.data(), sine.data(), size);
  for (uint32_t k : {0u, 1u, 1000u, 2048u, 4095u}) {
    EXPECT_NEAR(r[k], std::cos(2 * M_PI * k / size), 1e-5) << k;
    EXPECT_NEAR(i[k], -std::sin(2 * M_PI * k / size), 1e-5) << k;
  }

  std::vector<float> x = random_samples(23, 8);
  x[4] = NAN;
  uint32_t expected = 0;
  for (float v : x) expected += v > 0.5f;
  EXPECT_EQ(fx_kernels::count_above(x.data(), 23, 0.5f), expected);
  float largest = 0.0f;
  for (float v : x)
    if (std::fabs(v) > largest) largest = std::fabs(v);
  EXPECT_EQ(fx_kernels::largest_magnitude(x.data(), 23), largest);
}

// The analyser's peak search helpers against their definitions, with ties
// (equal neighbours) and not-a-number powers.
TEST(FxKernels, PeakSearchHelpersFollowTheirDefinitions) {
  std::vector<float> p = random_samples(200, 11);
  for (float& v : p) v = v * v;
  p[40] = p[41];  // a plateau: the left one is no maximum, the right one may be
  p[60] = NAN;
  for (uint32_t first : {1u, 33u, 100u}) {
    uint32_t expected = 0;
    for (uint32_t i = 0; i < 32; ++i) {
      const uint32_t b = first + i;
      expected |= uint32_t(p[b] > p[b - 1] && p[b] >= p[b + 1]) << i;
    }
    EXPECT_EQ(fx_kernels::local_maxima(p.data(), first), expected) << first;
  }
  for (uint32_t b : {24u, 50u, 61u, 120u}) {
    for (float threshold : {0.01f, 0.3f, 1.5f}) {
      uint32_t expected = 0;
      for (int i = -24; i <= 24; ++i)
        if ((i < -3 || i > 3) && p[b + i] > threshold) ++expected;
      EXPECT_EQ(fx_kernels::count_above_around(&p[b], threshold), expected) << b << " " << threshold;
    }
  }
}

}  // namespace
}  // namespace media::audio
