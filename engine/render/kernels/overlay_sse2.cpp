// The sse2 form of the overlay pixel programs.
#include "engine/render/kernels/overlay_body.h"
#include "engine/render/kernels/overlay_kernels.h"

namespace media::render::kernels {

#if defined(__SSE2__)
const platform::GpuPixelKernel* overlay_kernels_sse2() { return OverlayKernels<F4>::kAll; }
#else
const platform::GpuPixelKernel* overlay_kernels_sse2() { return nullptr; }
#endif

}  // namespace media::render::kernels
