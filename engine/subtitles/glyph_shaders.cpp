#include "engine/subtitles/glyph_shaders.h"

#include <cmath>
#include <cstring>

#include "engine/platform/gpu/gpu_dispatch.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELIO_GLYPH_X86 1
#else
#define VELIO_GLYPH_X86 0
#endif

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

// The edges one 8 x 8 block visits: for the distances those whose box lies
// within reach of its texel centres, which span [left, right] x [top,
// bottom]; for the winding those that can cross one of its rows.
struct BlockEdges {
  uint16_t near[kBlockEdges];
  uint16_t crossing[kBlockEdges];
  uint32_t near_count;
  uint32_t crossing_count;
  float left, right, top, bottom;
};

void block_edges_init(BlockEdges* b, uint32_t bx, uint32_t by) {
  b->near_count = 0;
  b->crossing_count = 0;
  b->left = float(bx) + 0.5f;
  b->right = float(bx) + float(kGroup) - 0.5f;
  b->top = float(by) + 0.5f;
  b->bottom = float(by) + float(kGroup) - 0.5f;
}

inline void block_edges_take(BlockEdges* b, const GlyphEdge& e, uint32_t i) {
  const float lo_x = e.x0 < e.x1 ? e.x0 : e.x1;
  const float hi_x = e.x0 < e.x1 ? e.x1 : e.x0;
  const float lo_y = e.y0 < e.y1 ? e.y0 : e.y1;
  const float hi_y = e.y0 < e.y1 ? e.y1 : e.y0;
  if (lo_x <= b->right + kNearReach && hi_x >= b->left - kNearReach && lo_y <= b->bottom + kNearReach &&
      hi_y >= b->top - kNearReach) {
    b->near[b->near_count++] = uint16_t(i);
  }
  // The crossing rule is half-open (y0 <= p.y < y1): an edge takes part in
  // a row only when its span reaches that row's centre.
  if (lo_y <= b->bottom && hi_y > b->top) b->crossing[b->crossing_count++] = uint16_t(i);
}

// One 8 x 8 block of texels whose top-left texel is (bx, by), into out[y][x]:
// the per-texel rule, visiting for the distances only the edges near the
// block and for the winding only the edges that cross one of its rows.
void build_block_scalar(const GlyphEdge* edges, uint32_t count, uint32_t winding, uint32_t bx, uint32_t by,
                        float out[kGroup][kGroup]) {
  BlockEdges b;
  block_edges_init(&b, bx, by);
  const uint32_t n = count < kBlockEdges ? count : kBlockEdges;
  for (uint32_t i = 0; i < n; ++i) block_edges_take(&b, edges[i], i);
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
    for (uint32_t k = 0; k < b.near_count; ++k) {
      const GlyphEdge& e = edges[b.near[k]];
      for (uint32_t x = 0; x < kGroup; ++x) {
        const float d2 = squared_distance(e, px[x], py);
        best[x] = d2 < best[x] ? d2 : best[x];
      }
    }
    for (uint32_t k = 0; k < b.crossing_count; ++k) {
      const GlyphEdge& e = edges[b.crossing[k]];
      const bool up = e.y0 <= py && py < e.y1;
      const bool down = e.y1 <= py && py < e.y0;
      if (!up && !down) continue;
      for (uint32_t x = 0; x < kGroup; ++x) wind[x] += crossing(e, px[x], py);
    }
    for (uint32_t x = 0; x < kGroup; ++x) out[y][x] = signed_result(best[x], wind[x], winding);
  }
}

#if VELIO_GLYPH_X86
// The first of the block's rows (0 .. 8) whose centre by + y + 0.5 lies at
// or after v + margin, and the first whose centre lies after it. The callers'
// margins are wider than the rule's reach by far more than these sums round,
// so a row the rule needs is never left out.
inline uint32_t block_row_at_or_after(float v, float margin, uint32_t by) {
  const float r = std::ceil(v + margin - float(by) - 0.5f);
  return r <= 0.0f ? 0u : (r >= float(kGroup) ? kGroup : uint32_t(r));
}
inline uint32_t block_row_after(float v, float margin, uint32_t by) {
  const float r = std::floor(v + margin - float(by) - 0.5f) + 1.0f;
  return r <= 0.0f ? 0u : (r >= float(kGroup) ? kGroup : uint32_t(r));
}

// The lane each of eight edges lands in after the transpose below.
constexpr uint8_t kTransposedEdge[8] = {0, 2, 4, 6, 1, 3, 5, 7};

// The same block, eight texels of a row at once. Every lane operation is the
// scalar rule's own IEEE operation in the same order (no contraction, min
// and max taking the operand the scalar comparison keeps), so the texels
// come out with the same bits. The scalar form took about 1.3 ms of one core
// for a CJK glyph's cell, this one about 0.3 ms (bench_glyph_build): the
// overflow test's 4,200 glyphs in 3 s had held the queue in front of the
// pictures' conversions.
__attribute__((target("avx2"))) void build_block_avx2(const GlyphEdge* edges, uint32_t count, uint32_t winding,
                                                       uint32_t bx, uint32_t by, float out[kGroup][kGroup]) {
  BlockEdges b;
  block_edges_init(&b, bx, by);
  const uint32_t n = count < kBlockEdges ? count : kBlockEdges;
  const __m256 near_left = _mm256_set1_ps(b.left - kNearReach);
  const __m256 near_right = _mm256_set1_ps(b.right + kNearReach);
  const __m256 near_top = _mm256_set1_ps(b.top - kNearReach);
  const __m256 near_bottom = _mm256_set1_ps(b.bottom + kNearReach);
  const __m256 row_top = _mm256_set1_ps(b.top);
  const __m256 row_bottom = _mm256_set1_ps(b.bottom);
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Eight edges of x0 y0 x1 y1 become one vector of each coordinate.
    const float* p = &edges[i].x0;
    const __m256 e01 = _mm256_loadu_ps(p);
    const __m256 e23 = _mm256_loadu_ps(p + 8);
    const __m256 e45 = _mm256_loadu_ps(p + 16);
    const __m256 e67 = _mm256_loadu_ps(p + 24);
    const __m256d lo_ab = _mm256_castps_pd(_mm256_unpacklo_ps(e01, e23));
    const __m256d hi_ab = _mm256_castps_pd(_mm256_unpackhi_ps(e01, e23));
    const __m256d lo_cd = _mm256_castps_pd(_mm256_unpacklo_ps(e45, e67));
    const __m256d hi_cd = _mm256_castps_pd(_mm256_unpackhi_ps(e45, e67));
    const __m256 x0 = _mm256_castpd_ps(_mm256_unpacklo_pd(lo_ab, lo_cd));
    const __m256 y0 = _mm256_castpd_ps(_mm256_unpackhi_pd(lo_ab, lo_cd));
    const __m256 x1 = _mm256_castpd_ps(_mm256_unpacklo_pd(hi_ab, hi_cd));
    const __m256 y1 = _mm256_castpd_ps(_mm256_unpackhi_pd(hi_ab, hi_cd));
    const __m256 lo_x = _mm256_min_ps(x0, x1);
    const __m256 hi_x = _mm256_max_ps(x0, x1);
    const __m256 lo_y = _mm256_min_ps(y0, y1);
    const __m256 hi_y = _mm256_max_ps(y0, y1);
    const __m256 is_near = _mm256_and_ps(
        _mm256_and_ps(_mm256_cmp_ps(lo_x, near_right, _CMP_LE_OQ), _mm256_cmp_ps(hi_x, near_left, _CMP_GE_OQ)),
        _mm256_and_ps(_mm256_cmp_ps(lo_y, near_bottom, _CMP_LE_OQ), _mm256_cmp_ps(hi_y, near_top, _CMP_GE_OQ)));
    const __m256 crosses =
        _mm256_and_ps(_mm256_cmp_ps(lo_y, row_bottom, _CMP_LE_OQ), _mm256_cmp_ps(hi_y, row_top, _CMP_GT_OQ));
    for (uint32_t m = uint32_t(_mm256_movemask_ps(is_near)); m != 0; m &= m - 1) {
      b.near[b.near_count++] = uint16_t(i + kTransposedEdge[__builtin_ctz(m)]);
    }
    for (uint32_t m = uint32_t(_mm256_movemask_ps(crosses)); m != 0; m &= m - 1) {
      b.crossing[b.crossing_count++] = uint16_t(i + kTransposedEdge[__builtin_ctz(m)]);
    }
  }
  for (; i < n; ++i) block_edges_take(&b, edges[i], i);

  const __m256 px = _mm256_add_ps(_mm256_set1_ps(float(bx)),
                                  _mm256_setr_ps(0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f, 7.5f));
  const __m256 zero = _mm256_setzero_ps();
  const __m256 one = _mm256_set1_ps(1.0f);
  // Edge by edge, over the block's rows that the edge can reach: an edge
  // met by one or two rows of the eight costs one or two row passes.
  __m256 best[kGroup];
  for (uint32_t y = 0; y < kGroup; ++y) best[y] = _mm256_set1_ps(kGlyphEmptyDistance);
  for (uint32_t k = 0; k < b.near_count; ++k) {
    const GlyphEdge& e = edges[b.near[k]];
    const float ex = e.x1 - e.x0;
    const float ey = e.y1 - e.y0;
    float length = ex * ex + ey * ey;
    if (length < 1e-12f) length = 1e-12f;
    const uint32_t first = block_row_at_or_after(e.y0 < e.y1 ? e.y0 : e.y1, -kNearReach, by);
    const uint32_t last = block_row_after(e.y0 < e.y1 ? e.y1 : e.y0, kNearReach, by);
    const __m256 vex = _mm256_set1_ps(ex);
    const __m256 vey = _mm256_set1_ps(ey);
    const __m256 vlength = _mm256_set1_ps(length);
    const __m256 dx = _mm256_sub_ps(px, _mm256_set1_ps(e.x0));
    const __m256 dx_ex = _mm256_mul_ps(dx, vex);
    for (uint32_t y = first; y < last; ++y) {
      const float dy = (float(by + y) + 0.5f) - e.y0;
      __m256 t = _mm256_div_ps(_mm256_add_ps(dx_ex, _mm256_set1_ps(dy * ey)), vlength);
      // t < 0 ? 0 : (t > 1 ? 1 : t), -0 kept as the comparisons keep it.
      t = _mm256_min_ps(one, _mm256_max_ps(zero, t));
      const __m256 qx = _mm256_sub_ps(dx, _mm256_mul_ps(vex, t));
      const __m256 qy = _mm256_sub_ps(_mm256_set1_ps(dy), _mm256_mul_ps(vey, t));
      const __m256 d2 = _mm256_add_ps(_mm256_mul_ps(qx, qx), _mm256_mul_ps(qy, qy));
      best[y] = _mm256_min_ps(d2, best[y]);
    }
  }
  __m256i wind[kGroup];
  for (uint32_t y = 0; y < kGroup; ++y) wind[y] = _mm256_setzero_si256();
  for (uint32_t k = 0; k < b.crossing_count; ++k) {
    const GlyphEdge& e = edges[b.crossing[k]];
    const __m256 vey = _mm256_set1_ps(e.y1 - e.y0);
    const __m256 dx = _mm256_sub_ps(px, _mm256_set1_ps(e.x0));
    const uint32_t first = block_row_at_or_after(e.y0 < e.y1 ? e.y0 : e.y1, -1.0f, by);
    const uint32_t last = block_row_after(e.y0 < e.y1 ? e.y1 : e.y0, 1.0f, by);
    for (uint32_t y = first; y < last; ++y) {
      const float py = float(by + y) + 0.5f;
      const bool up = e.y0 <= py && py < e.y1;
      const bool down = e.y1 <= py && py < e.y0;
      if (!up && !down) continue;
      const __m256 cross = _mm256_sub_ps(_mm256_set1_ps((e.x1 - e.x0) * (py - e.y0)), _mm256_mul_ps(vey, dx));
      // A comparison's lanes are all ones (-1) where it holds.
      if (up) {
        wind[y] = _mm256_sub_epi32(wind[y], _mm256_castps_si256(_mm256_cmp_ps(cross, zero, _CMP_GT_OQ)));
      } else {
        wind[y] = _mm256_add_epi32(wind[y], _mm256_castps_si256(_mm256_cmp_ps(cross, zero, _CMP_LT_OQ)));
      }
    }
  }
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256i lowest = _mm256_set1_epi32(1);
  for (uint32_t y = 0; y < kGroup; ++y) {
    const __m256i counted = winding != 0 ? wind[y] : _mm256_and_si256(wind[y], lowest);
    const __m256 outside = _mm256_castsi256_ps(_mm256_cmpeq_epi32(counted, _mm256_setzero_si256()));
    const __m256 d = _mm256_sqrt_ps(best[y]);
    _mm256_storeu_ps(out[y], _mm256_xor_ps(d, _mm256_andnot_ps(outside, sign)));
  }
}
#endif

void build_block_at(SimdLevel level, const GlyphEdge* edges, uint32_t count, uint32_t winding, uint32_t bx,
                    uint32_t by, float out[kGroup][kGroup]) {
#if VELIO_GLYPH_X86
  if (level >= kSimdAvx2) {
    build_block_avx2(edges, count, winding, bx, by, out);
    return;
  }
#endif
  (void)level;
  build_block_scalar(edges, count, winding, bx, by, out);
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
  build_block_at(cpu_simd_level(), reinterpret_cast<const GlyphEdge*>(first), r.edge_count, r.winding, bx, by,
                 block);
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

// The draw constants and the atlas of a pixel quad; without an atlas the
// quad's colours are 0 and null is returned.
const GpuView* pixel_inputs(const GpuBindings& bindings, Draw* d, GpuQuadOutput* out) {
  std::memcpy(d, gpu_bound_constants(bindings, 0), sizeof *d);
  const GpuView* atlas = gpu_bound_view(bindings, 2, 0);
  out->discard = 0;
  if (atlas == nullptr) std::memset(out->colour, 0, sizeof out->colour);
  return atlas;
}

void glyph_pixel_scalar(const GpuBindings& bindings, const GpuQuad& quad, GpuQuadOutput* out) {
  Draw d;
  const GpuView* atlas = pixel_inputs(bindings, &d, out);
  if (atlas == nullptr) return;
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
    // Nothing to add: blending a zero colour of zero alpha leaves the
    // target as it was, so the pixel is left out of the blend. Most of a
    // cell's pixels lie beyond the shadow and the outline.
    if (fill + rest == 0.0f) out->discard |= uint8_t(1u << i);
  }
}

#if defined(__SSE2__)
// The same program, the quad's four pixels as the four lanes: the scalar
// form's operations in its order (min and max taking the operand its
// comparisons keep), so the colours have the same bits. The texels are
// still read one by one, as the scalar form reads them.
struct CellLanes {
  __m128 ox, oy, sx, sy;
};

inline __m128 lanes_clamp(__m128 v, __m128 lo, __m128 hi) { return _mm_min_ps(hi, _mm_max_ps(lo, v)); }

// cell_distance for four positions.
__m128 cell_distance_lanes(const GpuView& atlas, const uint8_t* base, const CellLanes& c, __m128 u, __m128 v) {
  const __m128 half = _mm_set1_ps(0.5f);
  u = lanes_clamp(u, half, _mm_sub_ps(c.sx, half));
  v = lanes_clamp(v, half, _mm_sub_ps(c.sy, half));
  const __m128 fu = _mm_sub_ps(u, half);
  const __m128 fv = _mm_sub_ps(v, half);
  const __m128i iu = _mm_cvttps_epi32(fu);  // fu >= 0: truncation is floor
  const __m128i iv = _mm_cvttps_epi32(fv);
  const __m128 wu = _mm_sub_ps(fu, _mm_cvtepi32_ps(iu));
  const __m128 wv = _mm_sub_ps(fv, _mm_cvtepi32_ps(iv));
  alignas(16) int32_t cu[4], cv[4], ox[4], oy[4], sx[4], sy[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(cu), iu);
  _mm_store_si128(reinterpret_cast<__m128i*>(cv), iv);
  _mm_store_si128(reinterpret_cast<__m128i*>(ox), _mm_cvttps_epi32(c.ox));
  _mm_store_si128(reinterpret_cast<__m128i*>(oy), _mm_cvttps_epi32(c.oy));
  _mm_store_si128(reinterpret_cast<__m128i*>(sx), _mm_cvttps_epi32(c.sx));
  _mm_store_si128(reinterpret_cast<__m128i*>(sy), _mm_cvttps_epi32(c.sy));
  alignas(16) float a[4], b[4], cc[4], d[4];
  for (uint32_t i = 0; i < 4; ++i) {
    const int32_t x0 = ox[i] + clamp_int(cu[i], 0, sx[i] - 1);
    const int32_t x1 = ox[i] + clamp_int(cu[i] + 1, 0, sx[i] - 1);
    const int32_t y0 = oy[i] + clamp_int(cv[i], 0, sy[i] - 1);
    const int32_t y1 = oy[i] + clamp_int(cv[i] + 1, 0, sy[i] - 1);
    // A cell inside the atlas keeps the four texels inside it: read them
    // without the texel-by-texel bounds checks.
    if (ox[i] >= 0 && oy[i] >= 0 && sx[i] > 0 && sy[i] > 0 && uint64_t(ox[i]) + uint64_t(sx[i]) <= atlas.width &&
        uint64_t(oy[i]) + uint64_t(sy[i]) <= atlas.height) {
      const uint8_t* row0 = base + uint64_t(y0) * atlas.row_pitch;
      const uint8_t* row1 = base + uint64_t(y1) * atlas.row_pitch;
      std::memcpy(&a[i], row0 + uint64_t(x0) * 4, 4);
      std::memcpy(&b[i], row0 + uint64_t(x1) * 4, 4);
      std::memcpy(&cc[i], row1 + uint64_t(x0) * 4, 4);
      std::memcpy(&d[i], row1 + uint64_t(x1) * 4, 4);
      continue;
    }
    a[i] = atlas_texel(atlas, base, x0, y0);
    b[i] = atlas_texel(atlas, base, x1, y0);
    cc[i] = atlas_texel(atlas, base, x0, y1);
    d[i] = atlas_texel(atlas, base, x1, y1);
  }
  const __m128 va = _mm_load_ps(a), vb = _mm_load_ps(b), vc = _mm_load_ps(cc), vd = _mm_load_ps(d);
  const __m128 top = _mm_add_ps(va, _mm_mul_ps(_mm_sub_ps(vb, va), wu));
  const __m128 bottom = _mm_add_ps(vc, _mm_mul_ps(_mm_sub_ps(vd, vc), wu));
  return _mm_add_ps(top, _mm_mul_ps(_mm_sub_ps(bottom, top), wv));
}

inline __m128 lanes_smooth(__m128 t) {
  return _mm_mul_ps(_mm_mul_ps(t, t), _mm_sub_ps(_mm_set1_ps(3.0f), _mm_mul_ps(_mm_set1_ps(2.0f), t)));
}

void glyph_pixel_sse2(const GpuBindings& bindings, const GpuQuad& quad, GpuQuadOutput* out) {
  Draw d;
  const GpuView* atlas = pixel_inputs(bindings, &d, out);
  if (atlas == nullptr) return;
  const uint8_t* base = gpu_view_bytes(atlas);
  const __m128 zero = _mm_setzero_ps();
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 k = _mm_loadu_ps(quad.varyings[kPixelsPerTexel]);
  const CellLanes cell{_mm_loadu_ps(quad.varyings[kOriginX]), _mm_loadu_ps(quad.varyings[kOriginY]),
                       _mm_loadu_ps(quad.varyings[kSizeX]), _mm_loadu_ps(quad.varyings[kSizeY])};
  const __m128 u = _mm_loadu_ps(quad.varyings[kTexelX]);
  const __m128 v = _mm_loadu_ps(quad.varyings[kTexelY]);
  const __m128 dk = _mm_mul_ps(cell_distance_lanes(*atlas, base, cell, u, v), k);
  // k > 0 ? the distance one shadow offset up : the empty value; a lane
  // with k <= 0 reads some texel of the atlas and is not kept.
  const __m128 positive = _mm_cmpgt_ps(k, zero);
  const __m128 safe_k = _mm_or_ps(_mm_and_ps(positive, k), _mm_andnot_ps(positive, one));
  const __m128 shifted = _mm_sub_ps(v, _mm_div_ps(_mm_set1_ps(d.shadowPx), safe_k));
  const __m128 ds_read = cell_distance_lanes(*atlas, base, cell, u, shifted);
  const __m128 ds = _mm_or_ps(_mm_and_ps(positive, ds_read), _mm_andnot_ps(positive, _mm_set1_ps(kGlyphEmptyDistance)));
  __m128 t = one;
  if (d.shadowPx > 0.0f) {
    t = lanes_clamp(_mm_div_ps(_mm_add_ps(_mm_mul_ps(ds, k), _mm_set1_ps(0.3f * d.shadowPx)),
                               _mm_set1_ps(2.2f * d.shadowPx)),
                    zero, one);
  }
  const __m128 shadow = _mm_mul_ps(_mm_set1_ps(0.58f), _mm_sub_ps(one, lanes_smooth(t)));
  alignas(16) float dks[4];
  _mm_store_ps(dks, dk);
  // Quad differences, as the coarse ddx and ddy of hardware.
  const float w = std::fmax(0.6f, 0.6f * (std::fabs(dks[1] - dks[0]) + std::fabs(dks[2] - dks[0])));
  const __m128 vw = _mm_set1_ps(w);
  const __m128 two_w = _mm_set1_ps(2.0f * w);
  const __m128 fill =
      _mm_sub_ps(one, lanes_smooth(lanes_clamp(_mm_div_ps(_mm_add_ps(dk, vw), two_w), zero, one)));
  const __m128 outline = _mm_sub_ps(
      one, lanes_smooth(lanes_clamp(
               _mm_div_ps(_mm_add_ps(_mm_sub_ps(dk, _mm_set1_ps(d.outlinePx)), vw), two_w), zero, one)));
  const __m128 edge = _mm_add_ps(outline, _mm_mul_ps(shadow, _mm_sub_ps(one, outline)));
  const __m128 rest = _mm_mul_ps(_mm_sub_ps(one, fill), edge);
  alignas(16) float r[4], g[4], bl[4], al[4];
  _mm_store_ps(r, _mm_add_ps(_mm_mul_ps(fill, _mm_set1_ps(0.965f)), _mm_mul_ps(rest, _mm_set1_ps(0.008f))));
  _mm_store_ps(g, _mm_add_ps(_mm_mul_ps(fill, _mm_set1_ps(0.975f)), _mm_mul_ps(rest, _mm_set1_ps(0.009f))));
  _mm_store_ps(bl, _mm_add_ps(_mm_mul_ps(fill, _mm_set1_ps(0.99f)), _mm_mul_ps(rest, _mm_set1_ps(0.013f))));
  const __m128 alpha = _mm_add_ps(fill, rest);
  _mm_store_ps(al, alpha);
  for (uint32_t i = 0; i < 4; ++i) {
    out->colour[i][0] = r[i];
    out->colour[i][1] = g[i];
    out->colour[i][2] = bl[i];
    out->colour[i][3] = al[i];
  }
  out->discard = uint8_t(_mm_movemask_ps(_mm_cmpeq_ps(alpha, zero)));
}
#endif

void glyph_pixel(const GpuBindings& bindings, const GpuQuad& quad, GpuQuadOutput* out) {
#if defined(__SSE2__)
  glyph_pixel_sse2(bindings, quad, out);
#else
  glyph_pixel_scalar(bindings, quad, out);
#endif
}

const GpuKernel kBuildKernel{"glyph build", kGroup, kGroup, 1, build_group};
const GpuVertexKernel kVertexKernel{"glyph vertex", kVaryings, glyph_vertex};
const GpuPixelKernel kPixelKernel{"glyph pixel", kVaryings, glyph_pixel, nullptr};
const GpuPixelKernel kPixelKernelScalar{"glyph pixel", kVaryings, glyph_pixel_scalar, nullptr};

}  // namespace

const GpuKernel* glyph_build_kernel() { return &kBuildKernel; }
const GpuVertexKernel* glyph_vertex_kernel() { return &kVertexKernel; }
const GpuPixelKernel* glyph_pixel_kernel() { return &kPixelKernel; }
const GpuPixelKernel* glyph_pixel_kernel_scalar() { return &kPixelKernelScalar; }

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
  glyph_build_cell_at(cpu_simd_level(), edges, count, winding, texels);
}

void glyph_build_cell_at(SimdLevel level, const GlyphEdge* edges, uint32_t count, uint32_t winding, float* texels) {
  float block[kGroup][kGroup];
  for (uint32_t by = 0; by < kGlyphCellTexels; by += kGroup) {
    for (uint32_t bx = 0; bx < kGlyphCellTexels; bx += kGroup) {
      build_block_at(level, edges, count, winding, bx, by, block);
      for (uint32_t y = 0; y < kGroup; ++y) {
        std::memcpy(texels + uint64_t(by + y) * kGlyphCellTexels + bx, block[y], sizeof block[y]);
      }
    }
  }
}

}  // namespace media::subtitles
