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

}  // namespace
}  // namespace media::audio
