// The scalar form of the conversion kernels.
#include "engine/render/kernels/convert_body.h"
#include "engine/render/kernels/kernels.h"

namespace media::render::kernels {

namespace {
// Instantiates the conversion kernels on F1 and picks the table a caller gets. Position encodes
// the three flags as bits worth 1, 2 and 4, so index 5 is true, false, true: motion hdr. One index
// serves whichever table is picked, so their orders must agree.
const platform::GpuKernel kKernels[8] = {
    {"convert sdr", 16, 16, 1, convert_group<F1, false, false, false>},
    {"convert hdr", 16, 16, 1, convert_group<F1, true, false, false>},
    {"convert comparison sdr", 16, 16, 1, convert_group<F1, false, true, false>},
    {"convert comparison hdr", 16, 16, 1, convert_group<F1, true, true, false>},
    {"convert motion sdr", 16, 16, 1, convert_group<F1, false, false, true>},
    {"convert motion hdr", 16, 16, 1, convert_group<F1, true, false, true>},
    {"convert motion comparison sdr", 16, 16, 1, convert_group<F1, false, true, true>},
    {"convert motion comparison hdr", 16, 16, 1, convert_group<F1, true, true, true>},
};
}  // namespace
const platform::GpuKernel* conversion_kernels_scalar() { return kKernels; }

const platform::GpuKernel* conversion_kernel(uint32_t index, uint32_t simd_level) {
  if (index >= 8) return nullptr;
  const platform::GpuKernel* avx2 = conversion_kernels_avx2();
  const platform::GpuKernel* sse2 = conversion_kernels_sse2();
  // A null table drops the request to the next lower level, ending at the scalar table, so only an
  // index of 8 or more yields null.
  if (simd_level >= 2 && avx2 != nullptr) return &avx2[index];
  if (simd_level >= 1 && sse2 != nullptr) return &sse2[index];
  return &kKernels[index];
}

}  // namespace media::render::kernels
