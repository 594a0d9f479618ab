#include "engine/subtitles/glyph_shaders.h"

#include <cmath>
#include <cstring>

#include "engine/platform/gpu/gpu_dispatch.h"

namespace media::subtitles {

using namespace platform;

namespace {

constexpr uint32_t kGroup = 8;
// An edge whose bounding box lies farther than this from every texel centre
// of a block cannot bring a squared distance below the cap of 64: the box's
// distance bounds the segment's, and the margin covers the rounding of the
// segment distance (well below 1e-3 texels for a 96-texel cell).
constexpr float kNearReach = kGlyphDistanceCap + 0.25f;
// Edges of one block kept for the distance and the crossings; the cell's
// share of a staging slot's 4096 edges.
constexpr uint32_t kBlockEdges = 4096;

inline float squared_distance(const GlyphEdge& e, float px, float py) {
  const float dx = px - e.x0;
  const float dy = py - e.y0;
  const float ex = e.x1 - e.x0;
  const float ey = e.y1 - e.y0;
  float length = ex * ex + ey * ey;
  if (length < 1e-12f) length = 1e-12f;
  float t = (dx * ex + dy * ey) / length;
  t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
  const float qx = dx - ex * t;
  const float qy = dy - ey * t;
  return qx * qx + qy * qy;
}

// +1, -1 or 0: the edge's contribution to the winding number at p.
inline int32_t crossing(const GlyphEdge& e, float px, float py) {
  const float cross = (e.x1 - e.x0) * (py - e.y0) - (e.y1 - e.y0) * (px - e.x0);
  if (e.y0 <= py && py < e.y1 && cross > 0.0f) return 1;
  if (e.y1 <= py && py < e.y0 && cross < 0.0f) return -1;
  return 0;
}

inline float signed_result(float best, int32_t winding_number, uint32_t winding) {
  const bool inside = winding != 0 ? winding_number != 0 : (winding_number & 1) != 0;
  const float d = std::sqrt(best);
  return inside ? -d : d;
}

// One 8 x 8 block of texels whose top-left texel is (bx, by), into out[y][x]:
// the per-texel rule, visiting for the distances only the edges near the
// block and for the winding only the edges that cross one of its rows.
void build_block(const GlyphEdge* edges, uint32_t count, uint32_t winding, uint32_t bx, uint32_t by,
                 float out[kGroup][kGroup]) {
  uint16_t near[kBlockEdges];
  uint16_t crossing_rows[kBlockEdges];
  uint32_t near_count = 0;
  uint32_t crossing_count = 0;
  const float left = float(bx) + 0.5f;
  const float right = float(bx) + float(kGroup) - 0.5f;
  const float top = float(by) + 0.5f;
  const float bottom = float(by) + float(kGroup) - 0.5f;
  const uint32_t n = count < kBlockEdges ? count : kBlockEdges;
  for (uint32_t i = 0; i < n; ++i) {
    const GlyphEdge& e = edges[i];
    const float lo_x = e.x0 < e.x1 ? e.x0 : e.x1;
    const float hi_x = e.x0 < e.x1 ? e.x1 : e.x0;
    const float lo_y = e.y0 < e.y1 ? e.y0 : e.y1;
    const float hi_y = e.y0 < e.y1 ? e.y1 : e.y0;
    if (lo_x <= right + kNearReach && hi_x >= left - kNearReach && lo_y <= bottom + kNearReach &&
        hi_y >= top - kNearReach) {
      near[near_count++] = uint16_t(i);
    }
    // The crossing rule is half-open (y0 <= p.y < y1): an edge takes part in
    // a row only when its span reaches that row's centre.
    if (lo_y <= bottom && hi_y > top) crossing_rows[crossing_count++] = uint16_t(i);
  }
  for (uint32_t y = 0; y < kGroup; ++y) {
    const float py = float(by + y) + 0.5f;
    float best[kGroup];
    int32_t wind[kGroup];
    float px[kGroup];
    for (uint32_t x = 0; x < kGroup; ++x) {
      best[x] = kGlyphEmptyDistance;
      wind[x] = 0;
      px[x] = float(bx + x) + 0.5f;
    }
    for (uint32_t k = 0; k < near_count; ++k) {
      const GlyphEdge& e = edges[near[k]];
      for (uint32_t x = 0; x < kGroup; ++x) {
        const float d2 = squared_distance(e, px[x], py);
        best[x] = d2 < best[x] ? d2 : best[x];
      }
    }
    for (uint32_t k = 0; k < crossing_count; ++k) {
      const GlyphEdge& e = edges[crossing_rows[k]];
      const bool up = e.y0 <= py && py < e.y1;
      const bool down = e.y1 <= py && py < e.y0;
      if (!up && !down) continue;
      for (uint32_t x = 0; x < kGroup; ++x) wind[x] += crossing(e, px[x], py);
    }
    for (uint32_t x = 0; x < kGroup; ++x) out[y][x] = signed_result(best[x], wind[x], winding);
  }
}

void build_group(const GpuBindings& bindings, uint32_t gx, uint32_t gy, uint32_t gz) {
  Build b;
  std::memcpy(&b, gpu_bound_constants(bindings, 0), sizeof b);
  uint64_t edge_bytes = 0;
  uint64_t record_bytes = 0;
  const uint8_t* edge_base = gpu_bound_root_view(bindings, 1, &edge_bytes);
  const uint8_t* record_base = gpu_bound_root_view(bindings, 2, &record_bytes);
  const GpuView* atlas = gpu_bound_view(bindings, 3, 0);
  if (edge_base == nullptr || record_base == nullptr || atlas == nullptr || b.columns == 0 ||
      uint64_t(gz + 1) * sizeof(GlyphBuildRecord) > record_bytes) {
    return;
  }
  GlyphBuildRecord r;
  std::memcpy(&r, record_base + uint64_t(gz) * sizeof r, sizeof r);
  if ((uint64_t(r.first_edge) + r.edge_count) * sizeof(GlyphEdge) > edge_bytes) return;
  const uint32_t bx = gx * kGroup;
  const uint32_t by = gy * kGroup;
  if (bx >= b.cell || by >= b.cell) return;
  // Edge records sit at 16-byte multiples of a 64-byte aligned mapping.
  const uint8_t* first = edge_base + uint64_t(r.first_edge) * sizeof(GlyphEdge);
  if (reinterpret_cast<uintptr_t>(first) % alignof(GlyphEdge) != 0) return;
  float block[kGroup][kGroup];
  build_block(reinterpret_cast<const GlyphEdge*>(first), r.edge_count, r.winding, bx, by, block);
  const uint64_t column = r.cell % b.columns;
  const uint64_t row = r.cell / b.columns;
  uint8_t* base = gpu_view_bytes(atlas);
  for (uint32_t y = 0; y < kGroup && by + y < b.cell; ++y) {
    const uint64_t ty = row * b.cell + by + y;
    if (ty >= atlas->height) return;
    for (uint32_t x = 0; x < kGroup && bx + x < b.cell; ++x) {
      const uint64_t tx = column * b.cell + bx + x;
      if (tx >= atlas->width) break;
      std::memcpy(base + ty * atlas->row_pitch + tx * 4, &block[y][x], 4);
    }
  }
}

// ---- drawing ------------------------------------------------------------------

enum Varying : uint32_t {
  kTexelX = 0,
  kTexelY = 1,
  kPixelsPerTexel = 2,
  kOriginX = 3,
  kOriginY = 4,
  kSizeX = 5,
  kSizeY = 6,
  kVaryings = 7,
};

void glyph_vertex(const GpuBindings& bindings, uint32_t vertex, uint32_t instance, GpuVertexOutput* out) {
  Draw d;
  std::memcpy(&d, gpu_bound_constants(bindings, 0), sizeof d);
  uint64_t bytes = 0;
  const uint8_t* quads = gpu_bound_root_view(bindings, 1, &bytes);
  GlyphQuad q{};
  const uint64_t index = uint64_t(d.firstGlyph) + instance;
  if (quads != nullptr && (index + 1) * sizeof q <= bytes) std::memcpy(&q, quads + index * sizeof q, sizeof q);
  static constexpr float kCornerX[6] = {0, 1, 0, 0, 1, 1};
  static constexpr float kCornerY[6] = {0, 0, 1, 1, 0, 1};
  const float cx = kCornerX[vertex % 6];
  const float cy = kCornerY[vertex % 6];
  const float pixel_x = (q.position[0] + cx * q.size[0]) * d.scale + d.offset[0];
  const float pixel_y = (q.position[1] + cy * q.size[1]) * d.scale + d.offset[1];
  out->position[0] = (pixel_x / d.viewport[0]) * 2.0f - 1.0f;
  out->position[1] = (pixel_y / d.viewport[1]) * -2.0f + 1.0f;
  out->position[2] = 0.0f;
  out->position[3] = 1.0f;
  out->varyings[kTexelX] = cx * q.atlas_size[0];
  out->varyings[kTexelY] = cy * q.atlas_size[1];
  out->varyings[kPixelsPerTexel] = q.atlas_size[0] != 0.0f ? q.size[0] * d.scale / q.atlas_size[0] : 0.0f;
  out->varyings[kOriginX] = q.atlas_origin[0];
  out->varyings[kOriginY] = q.atlas_origin[1];
  out->varyings[kSizeX] = q.atlas_size[0];
  out->varyings[kSizeY] = q.atlas_size[1];
}

inline float saturate(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }
inline float smooth(float t) { return t * t * (3.0f - 2.0f * t); }

inline float atlas_texel(const GpuView& atlas, const uint8_t* base, int32_t x, int32_t y) {
  if (x < 0 || y < 0 || uint32_t(x) >= atlas.width || uint32_t(y) >= atlas.height) return kGlyphEmptyDistance;
  float v;
  std::memcpy(&v, base + uint64_t(y) * atlas.row_pitch + uint64_t(x) * 4, 4);
  return v;
}

inline int32_t clamp_int(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Bilinear filtering made of four loads, kept inside the cell.
float cell_distance(const GpuView& atlas, const uint8_t* base, float ox, float oy, float sx, float sy, float u,
                    float v) {
  const float hx = sx - 0.5f;
  const float hy = sy - 0.5f;
  u = u < 0.5f ? 0.5f : (u > hx ? hx : u);
  v = v < 0.5f ? 0.5f : (v > hy ? hy : v);
  const float fu = u - 0.5f;
  const float fv = v - 0.5f;
  const int32_t iu = int32_t(fu);  // fu >= 0: truncation is floor
  const int32_t iv = int32_t(fv);
  const float wu = fu - float(iu);
  const float wv = fv - float(iv);
  const int32_t last_x = int32_t(sx) - 1;
  const int32_t last_y = int32_t(sy) - 1;
  const int32_t x0 = int32_t(ox) + clamp_int(iu, 0, last_x);
  const int32_t x1 = int32_t(ox) + clamp_int(iu + 1, 0, last_x);
  const int32_t y0 = int32_t(oy) + clamp_int(iv, 0, last_y);
  const int32_t y1 = int32_t(oy) + clamp_int(iv + 1, 0, last_y);
  const float a = atlas_texel(atlas, base, x0, y0);
  const float b = atlas_texel(atlas, base, x1, y0);
  const float c = atlas_texel(atlas, base, x0, y1);
  const float d = atlas_texel(atlas, base, x1, y1);
  const float top = a + (b - a) * wu;
  const float bottom = c + (d - c) * wu;
  return top + (bottom - top) * wv;
}

void glyph_pixel(const GpuBindings& bindings, const GpuQuad& quad, GpuQuadOutput* out) {
  Draw d;
  std::memcpy(&d, gpu_bound_constants(bindings, 0), sizeof d);
  const GpuView* atlas = gpu_bound_view(bindings, 2, 0);
  out->discard = 0;
  if (atlas == nullptr) {
    std::memset(out->colour, 0, sizeof out->colour);
    return;
  }
  const uint8_t* base = gpu_view_bytes(atlas);
  float dk[4];
  float shadow[4];
  for (uint32_t i = 0; i < 4; ++i) {
    const float k = quad.varyings[kPixelsPerTexel][i];
    const float ox = quad.varyings[kOriginX][i];
    const float oy = quad.varyings[kOriginY][i];
    const float sx = quad.varyings[kSizeX][i];
    const float sy = quad.varyings[kSizeY][i];
    const float u = quad.varyings[kTexelX][i];
    const float v = quad.varyings[kTexelY][i];
    const float dist = cell_distance(*atlas, base, ox, oy, sx, sy, u, v);
    dk[i] = dist * k;
    const float ds = k > 0.0f ? cell_distance(*atlas, base, ox, oy, sx, sy, u, v - d.shadowPx / k) : kGlyphEmptyDistance;
    const float t = d.shadowPx > 0.0f ? saturate((ds * k + 0.3f * d.shadowPx) / (2.2f * d.shadowPx)) : 1.0f;
    shadow[i] = 0.58f * (1.0f - smooth(t));
  }
  // Quad differences, as the coarse ddx and ddy of hardware.
  const float w = std::fmax(0.6f, 0.6f * (std::fabs(dk[1] - dk[0]) + std::fabs(dk[2] - dk[0])));
  for (uint32_t i = 0; i < 4; ++i) {
    const float fill = 1.0f - smooth(saturate((dk[i] + w) / (2.0f * w)));
    const float outline = 1.0f - smooth(saturate((dk[i] - d.outlinePx + w) / (2.0f * w)));
    const float edge = outline + shadow[i] * (1.0f - outline);
    const float rest = (1.0f - fill) * edge;
    out->colour[i][0] = fill * 0.965f + rest * 0.008f;
    out->colour[i][1] = fill * 0.975f + rest * 0.009f;
    out->colour[i][2] = fill * 0.99f + rest * 0.013f;
    out->colour[i][3] = fill + rest;
  }
}

const GpuKernel kBuildKernel{"glyph build", kGroup, kGroup, 1, build_group};
const GpuVertexKernel kVertexKernel{"glyph vertex", kVaryings, glyph_vertex};
const GpuPixelKernel kPixelKernel{"glyph pixel", kVaryings, glyph_pixel, nullptr};

}  // namespace

const GpuKernel* glyph_build_kernel() { return &kBuildKernel; }
const GpuVertexKernel* glyph_vertex_kernel() { return &kVertexKernel; }
const GpuPixelKernel* glyph_pixel_kernel() { return &kPixelKernel; }

float glyph_texel_distance(const GlyphEdge* edges, uint32_t count, uint32_t winding, uint32_t x, uint32_t y) {
  const float px = float(x) + 0.5f;
  const float py = float(y) + 0.5f;
  float best = kGlyphEmptyDistance;
  int32_t wind = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const float d2 = squared_distance(edges[i], px, py);
    best = d2 < best ? d2 : best;
    wind += crossing(edges[i], px, py);
  }
  return signed_result(best, wind, winding);
}

void glyph_build_cell(const GlyphEdge* edges, uint32_t count, uint32_t winding, float* texels) {
  float block[kGroup][kGroup];
  for (uint32_t by = 0; by < kGlyphCellTexels; by += kGroup) {
    for (uint32_t bx = 0; bx < kGlyphCellTexels; bx += kGroup) {
      build_block(edges, count, winding, bx, by, block);
      for (uint32_t y = 0; y < kGroup; ++y) {
        std::memcpy(texels + uint64_t(by + y) * kGlyphCellTexels + bx, block[y], sizeof block[y]);
      }
    }
  }
}

}  // namespace media::subtitles
