// The three programs of subtitle drawing as CPU GPU kernels, with the
// records and constant buffers they read, and the plain per-texel rule the
// build kernel must reproduce exactly.
//
// - "glyph build" (compute, 8 x 8 x 1): one thread per texel of a 96 x 96
//   atlas cell, glyph z of the dispatch: the signed distance (texels, capped
//   at 8, negative inside) to the glyph's edges.
// - "glyph vertex": one GlyphQuad per instance, six vertices (two triangles).
// - "glyph pixel": fill, outline and soft shadow from the distance atlas,
//   premultiplied (blend ONE / INV_SRC_ALPHA).
//
// Bindings. Build: 0 = 4 constants (Build), 1 = root SRV of the edges
// (float4), 2 = root SRV of the GlyphBuildRecords, 3 = table of one UAV (the
// R32_FLOAT atlas). Draw: 0 = 12 constants (Draw), 1 = root SRV of the
// GlyphQuads, 2 = table of one SRV (the atlas).
//
// Threads: the kernels run on the CPU GPU's pool, any number at once; they
// write only their own texels and pixels.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/platform/cpu/cpu.h"
#include "engine/platform/gpu/gpu_graphics.h"

namespace media::subtitles {

inline constexpr uint32_t kGlyphCellTexels = 96;
inline constexpr uint32_t kGlyphAtlasColumns = 32;
inline constexpr float kGlyphDistanceCap = 8.0f;     // texels; the empty value is its square, 64
inline constexpr float kGlyphEmptyDistance = 64.0f;  // what a cleared atlas holds

// One glyph on screen (layout units, atlas texels).
struct GlyphQuad {
  float position[2];
  float size[2];
  float atlas_origin[2];  // (cell mod 32) x 96, (cell / 32) x 96
  float atlas_size[2];    // 96, 96
};
static_assert(sizeof(GlyphQuad) == 32 && offsetof(GlyphQuad, atlas_origin) == 16);

// One glyph to build: its edges in the part, its filling rule and its cell.
struct GlyphBuildRecord {
  uint32_t first_edge;
  uint32_t edge_count;
  uint32_t winding;  // 1 non-zero, 0 even-odd
  uint32_t cell;
};
static_assert(sizeof(GlyphBuildRecord) == 16 && offsetof(GlyphBuildRecord, cell) == 12);

// The draw constants (b0), set per cue.
struct Draw {
  float viewport[2];     // target width, height in pixels
  float offset[2];       // left edge of the 1632-unit box, top of the cue, pixels
  uint32_t firstGlyph;   // the cue's first GlyphQuad in the part
  float scale;           // font px / 48
  float atlasSize[2];
  float outlinePx;
  float shadowPx;
  float reserved[2];
};
static_assert(sizeof(Draw) == 48 && offsetof(Draw, firstGlyph) == 16 && offsetof(Draw, scale) == 20 &&
              offsetof(Draw, atlasSize) == 24 && offsetof(Draw, outlinePx) == 32 && offsetof(Draw, shadowPx) == 36 &&
              offsetof(Draw, reserved) == 40);

// The build constants (b0).
struct Build {
  uint32_t columns;  // 32
  uint32_t cell;     // 96
  uint32_t unused0;
  uint32_t unused1;
};
static_assert(sizeof(Build) == 16);

// An edge as the build reads it: x0, y0, x1, y1 in cell texels.
struct GlyphEdge {
  float x0, y0, x1, y1;
};
static_assert(sizeof(GlyphEdge) == 16);

// Static storage, named "glyph build", "glyph vertex" and "glyph pixel".
const platform::GpuKernel* glyph_build_kernel();
const platform::GpuVertexKernel* glyph_vertex_kernel();
const platform::GpuPixelKernel* glyph_pixel_kernel();
// The pixel program's plain form, one pixel of the quad after another; the
// one above runs the quad's four pixels as lanes and gives the same bits.
const platform::GpuPixelKernel* glyph_pixel_kernel_scalar();

// The per-texel rule over every edge, for texel (x, y) of a cell: the
// square root of the smallest squared distance from the texel centre to the
// edges (starting at 64), negated inside (non-zero winding with `winding`
// set, odd winding otherwise). The build kernel gives exactly these values.
float glyph_texel_distance(const GlyphEdge* edges, uint32_t count, uint32_t winding, uint32_t x, uint32_t y);

// One whole cell built as the kernel builds it (96 x 96 floats, row after
// row), for tests and the benchmark without a device: in the form this
// processor runs, or in the form of `level` (a level above the processor's
// must not be asked for; one the build lacks falls back to the scalar form).
void glyph_build_cell(const GlyphEdge* edges, uint32_t count, uint32_t winding, float* texels);
void glyph_build_cell_at(platform::SimdLevel level, const GlyphEdge* edges, uint32_t count, uint32_t winding,
                         float* texels);

}  // namespace media::subtitles
