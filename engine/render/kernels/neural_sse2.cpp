// The sse2 form of the neural upscaler's program.
#include "engine/render/kernels/kernels.h"
#include "engine/render/kernels/neural_body.h"

namespace media::render::kernels {

#if defined(__SSE2__)
namespace {
const platform::GpuKernel kKernel{"neural upscale", 16, 16, 1, neural_group<F4>};
}  // namespace
const platform::GpuKernel* neural_kernel_sse2() { return &kKernel; }
#else
const platform::GpuKernel* neural_kernel_sse2() { return nullptr; }
#endif

}  // namespace media::render::kernels
