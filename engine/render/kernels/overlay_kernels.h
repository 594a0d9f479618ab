// The overlay pixel programs in each form: four kernels in OverlayProgram
// order (overlay_shaders.h), the same bytes from every form.
#pragma once
#include "engine/platform/gpu/gpu_graphics.h"

namespace media::render::kernels {

const platform::GpuPixelKernel* overlay_kernels_scalar();
const platform::GpuPixelKernel* overlay_kernels_sse2();  // null when built without SSE2
const platform::GpuPixelKernel* overlay_kernels_avx2();  // null when built without AVX2

}  // namespace media::render::kernels
