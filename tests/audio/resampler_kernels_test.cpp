// Every vector form of the resampler's inner product against a plain
// double-precision sum, on random data and the tap counts the converter uses
// (and odd ones that exercise the remainders).
#include "engine/audio/resampler_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/platform/cpu/cpu.h"

namespace media::audio {
namespace {

using Kernel = void (*)(const float*, const float*, uint32_t, float*);

// channels is both the interleave stride of the samples and the number of sums the kernel writes.
struct Named {
  const char* name;
  Kernel kernel;
  uint32_t channels;
  bool needs_avx2;
};

TEST(ResamplerKernels, VectorFormsAgreeWithAPlainSum) {
  const Named kernels[] = {
      {"mono", resampler_kernels::dot_mono, 1, false},
      {"stereo", resampler_kernels::dot_stereo, 2, false},
      {"mono avx2", resampler_kernels::dot_mono_avx2, 1, true},
      {"stereo avx2", resampler_kernels::dot_stereo_avx2, 2, true},
      {"six", resampler_kernels::dot_wide<6>, 6, false},
      {"eight", resampler_kernels::dot_wide<8>, 8, false},
  };
  const bool avx2 = platform::cpu_simd_level() >= platform::kSimdAvx2;
  uint32_t seed = 7;
  // A congruential generator with a fixed seed, so each run sees the same data. The shift leaves a
  // signed 24-bit integer, which a float holds exactly; dividing by 2^23 maps it to [-1, 1).
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return float(int32_t(seed) >> 8) / 8388608.0f;
  };
  for (const Named& k : kernels) {
    // Calling an AVX2 kernel on a processor without it would stop the whole test program with an
    // illegal instruction.
    if (k.needs_avx2 && !avx2) continue;
    for (uint32_t taps : {1u, 2u, 6u, 14u, 96u, 98u, 106u, 144u, 384u}) {
      std::vector<float> h(taps), x(size_t(taps) * k.channels);
      for (float& v : h) v = next() * 0.1f;
      for (float& v : x) v = next();
      float out[8];
      k.kernel(x.data(), h.data(), taps, out);
      for (uint32_t c = 0; c < k.channels; ++c) {
        double sum = 0, magnitude = 0;
        for (uint32_t t = 0; t < taps; ++t) {
          sum += double(h[t]) * x[t * k.channels + c];
          magnitude += std::fabs(double(h[t]) * x[t * k.channels + c]);
        }
        // Products of random sign cancel, so the sum can be near zero while rounding errors are
        // not. The bound therefore scales with the sum of magnitudes; the tiny constant keeps it
        // above zero.
        EXPECT_NEAR(out[c], sum, 1e-6 * magnitude + 1e-30) << k.name << ", " << taps << " taps, channel " << c;
      }
    }
  }
}

}  // namespace
}  // namespace media::audio
