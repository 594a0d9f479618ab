// The scalar form of the overlay pixel programs.
#include "engine/render/kernels/overlay_body.h"
#include "engine/render/kernels/overlay_kernels.h"

namespace media::render::kernels {

const platform::GpuPixelKernel* overlay_kernels_scalar() { return OverlayKernels<F1>::kAll; }

}  // namespace media::render::kernels
