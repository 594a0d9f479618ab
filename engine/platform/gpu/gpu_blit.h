// The blit programs: a full-screen triangle made from the vertex index that
// samples one texture, `picture`, bilinearly with the `Blit` constants.
//
// Root signature the pipeline is made with: parameter 0 eight 32-bit root
// constants at b0 (`Blit`), parameter 1 a table of one shader resource view
// at t0 (`picture`: R8G8B8A8, R10G10B10A2 or R16G16B16A16_FLOAT), one static
// sampler (linear, clamp). Draw 3 vertices as a triangle list.
//
// Texture coordinate of a target pixel: uv = (origin + t x span) x extent,
// t running from 0 to 1 across the viewport; each axis is then limited to
// `limit` (the centre of the picture's last texel) so the padding of a
// texture larger than its picture is never read. Texel coordinates are
// uv x size - 0.5 with clamping at the edges, as D3D's linear filter.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/platform/cpu/cpu.h"
#include "engine/platform/gpu/gpu_graphics.h"

namespace media::platform {

struct Blit {
  float extent[2];  // picture size / allocation size
  float limit[2];   // (picture size - 0.5) / allocation size
  float origin[2];  // the shown region as fractions of the content
  float span[2];
};
static_assert(sizeof(Blit) == 32);
static_assert(offsetof(Blit, limit) == 8 && offsetof(Blit, origin) == 16 && offsetof(Blit, span) == 24);

// Static storage; name them in a graphics pipeline through their bytecode.
const GpuVertexKernel* gpu_blit_vertex_kernel();
// The pixel kernel's row forms are picked by cpu_simd_level(); _at gives
// those of a level (not above the processor's), for tests: every level
// stores the same bytes.
const GpuPixelKernel* gpu_blit_pixel_kernel();
const GpuPixelKernel* gpu_blit_pixel_kernel_at(SimdLevel level);

// The bilinear fetch of the blit at (u, v), clamped to `limit`, for tests
// and for kernels that sample the same way: RGBA in [0, 1] (RGBA16F as is).
void gpu_blit_sample(const GpuView& picture, const float limit[2], float u, float v, float rgba[4]);

}  // namespace media::platform
