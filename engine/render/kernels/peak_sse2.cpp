// The sse2 form of the HDR peak measure.
#include "engine/render/kernels/kernels.h"
#include "engine/render/kernels/peak_body.h"

namespace media::render::kernels {

#if defined(__SSE2__)
namespace {
const platform::GpuKernel kKernel{"peak measure", 16, 16, 1, peak_measure_group<F4>};
}  // namespace
const platform::GpuKernel* peak_measure_kernel_sse2() { return &kKernel; }
#else
const platform::GpuKernel* peak_measure_kernel_sse2() { return nullptr; }
#endif

}  // namespace media::render::kernels
