// The scalar form of the neural upscaler's program.
#include "engine/render/kernels/kernels.h"
#include "engine/render/kernels/neural_body.h"

namespace media::render::kernels {

namespace {
// One call of neural_group computes a whole 16 x 16 tile; F1 steps through it one position at a
// time.
const platform::GpuKernel kKernel{"neural upscale", 16, 16, 1, neural_group<F1>};
}  // namespace
const platform::GpuKernel* neural_kernel_scalar() { return &kKernel; }

const platform::GpuKernel* neural_kernel(uint32_t simd_level) {
  const platform::GpuKernel* avx2 = neural_kernel_avx2();
  const platform::GpuKernel* sse2 = neural_kernel_sse2();
  // Level 2 in a build without AVX2 drops to the SSE2 test below; level 1 skips AVX2 even when
  // built.
  if (simd_level >= 2 && avx2 != nullptr) return avx2;
  if (simd_level >= 1 && sse2 != nullptr) return sse2;
  return &kKernel;
}

}  // namespace media::render::kernels
