// The avx2 form of the overlay pixel programs.
#include "engine/render/kernels/overlay_body.h"
#include "engine/render/kernels/overlay_kernels.h"

namespace media::render::kernels {

#if defined(__AVX2__)
const platform::GpuPixelKernel* overlay_kernels_avx2() { return OverlayKernels<F8>::kAll; }
#else
const platform::GpuPixelKernel* overlay_kernels_avx2() { return nullptr; }
#endif

}  // namespace media::render::kernels
