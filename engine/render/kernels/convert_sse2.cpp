// The sse2 form of the conversion kernels.
#include "engine/render/kernels/convert_body.h"
#include "engine/render/kernels/kernels.h"

namespace media::render::kernels {

#if defined(__SSE2__)
namespace {
// Instantiates the conversion kernels on F4 when the build targets SSE2, and otherwise offers a
// null table. The entries keep the flag order of the scalar table, because conversion_kernel
// applies the same index to both.
const platform::GpuKernel kKernels[8] = {
    {"convert sdr", 16, 16, 1, convert_group<F4, false, false, false>},
    {"convert hdr", 16, 16, 1, convert_group<F4, true, false, false>},
    {"convert comparison sdr", 16, 16, 1, convert_group<F4, false, true, false>},
    {"convert comparison hdr", 16, 16, 1, convert_group<F4, true, true, false>},
    {"convert motion sdr", 16, 16, 1, convert_group<F4, false, false, true>},
    {"convert motion hdr", 16, 16, 1, convert_group<F4, true, false, true>},
    {"convert motion comparison sdr", 16, 16, 1, convert_group<F4, false, true, true>},
    {"convert motion comparison hdr", 16, 16, 1, convert_group<F4, true, true, true>},
};
}  // namespace
const platform::GpuKernel* conversion_kernels_sse2() { return kKernels; }
#else
// Null makes conversion_kernel fall through to the scalar table, and keeps the symbol defined for
// builds without SSE2.
const platform::GpuKernel* conversion_kernels_sse2() { return nullptr; }
#endif

}  // namespace media::render::kernels
