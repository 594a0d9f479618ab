// The resampler's inner products, one output frame each: out[c] =
// sum over t of h[t] * x[t * channels + c], for `taps` taps. Exposed so the
// vector forms can be checked against each other and against a plain sum;
// the resampler picks one by the processor's SIMD level. The *_avx2 forms
// may only run where cpu_simd_level() reports AVX2.
#pragma once
#include <cstdint>

namespace media::audio::resampler_kernels {

void dot_mono(const float* x, const float* h, uint32_t taps, float* out);
void dot_stereo(const float* x, const float* h, uint32_t taps, float* out);
__attribute__((target("avx2"))) void dot_mono_avx2(const float* x, const float* h, uint32_t taps, float* out);
__attribute__((target("avx2"))) void dot_stereo_avx2(const float* x, const float* h, uint32_t taps, float* out);

template <uint32_t kChannels>
inline void dot_wide(const float* x, const float* h, uint32_t taps, float* out) {
  float acc[kChannels] = {};
  for (uint32_t t = 0; t < taps; ++t, x += kChannels) {
    const float w = h[t];
    for (uint32_t c = 0; c < kChannels; ++c) acc[c] += w * x[c];
  }
  for (uint32_t c = 0; c < kChannels; ++c) out[c] = acc[c];
}

}  // namespace media::audio::resampler_kernels
