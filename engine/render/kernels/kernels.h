// The GPU programs of the conversion pipelines, as kernels of the CPU GPU.
// The eight conversion programs and the HDR peak measure have a scalar, an
// SSE2 and an AVX2 form that give the same bits (simd_float.h); the other
// peak and analysis programs run one form (their work is a small fraction
// of a conversion's).
#pragma once
#include <cstdint>

#include "engine/platform/gpu/gpu_dispatch.h"

namespace media::render::kernels {

// The conversion kernels of one form, indexed by ConversionPipeline 0..7.
const platform::GpuKernel* conversion_kernels_scalar();
const platform::GpuKernel* conversion_kernels_sse2();  // null when built without SSE2
const platform::GpuKernel* conversion_kernels_avx2();  // null when built without AVX2

// The kernel of pipeline `index` (ConversionPipeline) for a SIMD level
// (platform::SimdLevel); levels the build lacks fall back to a lower form.
const platform::GpuKernel* conversion_kernel(uint32_t index, uint32_t simd_level);

// The neural upscaler's program (neural_upscaler.h) in each form, and the
// one a SIMD level runs.
const platform::GpuKernel* neural_kernel_scalar();
const platform::GpuKernel* neural_kernel_sse2();  // null when built without SSE2
const platform::GpuKernel* neural_kernel_avx2();  // null when built without AVX2
const platform::GpuKernel* neural_kernel(uint32_t simd_level);

// The HDR peak measure: kPeakMeasureKernel is its scalar form.
const platform::GpuKernel* peak_measure_kernel_sse2();  // null when built without SSE2
const platform::GpuKernel* peak_measure_kernel_avx2();  // null when built without AVX2
const platform::GpuKernel* peak_measure_kernel(uint32_t simd_level);

extern const platform::GpuKernel kPeakFinalizeKernel;
extern const platform::GpuKernel kPeakMeasureKernel;
extern const platform::GpuKernel kBlockStatisticsKernel;
extern const platform::GpuKernel kPeakClearKernel;
extern const platform::GpuKernel kLumaGridKernel;
extern const platform::GpuKernel kTileStatisticsKernel;
extern const platform::GpuKernel kCellStatisticsKernel;

}  // namespace media::render::kernels
