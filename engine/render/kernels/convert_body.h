// The conversion kernel, written once over the lane types and included by
// each form's file (convert_scalar.cpp, convert_sse2.cpp, convert_avx2.cpp).
//
// One group is 16 x 16 output pixels. Per row the samples are fetched lane
// by lane (bilinear taps at arbitrary view positions) and the colour stage
// runs on whole lanes. What this program adds to the fixed stages:
// - Sampling: an output pixel centre maps to a source position linearly
//   over the region, or through the view matrix (filterFlags bit 3) to a
//   position relative to the region's top-left corner. Taps
//   clamp to the region. chromaMode 0 takes the nearest chroma sample,
//   1 + t interpolates chroma sited as H.273 location type t (1: the H.264
//   and HEVC default), see chroma_offsets.
// - Reconstruction 1 (edge-directed): luma by Catmull-Rom over 4 x 4 taps,
//   limited to the range of the inner 2 x 2, so edges get steeper without
//   halos. Reconstruction 2 (neural): luma from the `neural` texture (the
//   region at twice its size) sampled bilinearly; chroma stays bilinear.
// - Sharpening (filterFlags bit 0 with sharpnessBits > 0): luma plus
//   sharpness x (luma - mean of the four taps one source pixel away), left
//   alone where that detail is below noiseBits (grain is not amplified).
// - Comparison (filterFlags bit 2): output columns left of the middle show
//   the picture unprocessed (bilinear, nearest chroma, no sharpening, no
//   controls, no micro-motion); the right half is enhanced. The unprocessed
//   half depends on none of the enhancement settings, so it stays as it is
//   while they change under it.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/platform/gpu/gpu_dispatch.h"
#include "engine/render/conversion_pipelines.h"
#include "engine/render/kernels/colour.h"
#include "engine/render/kernels/kernel_support.h"

namespace media::render::kernels {
// Internal linkage: each form's file compiles these with its own
// instruction set, and the linker must not merge them across forms.
namespace {

struct ConvertContext {
  const Parameters* p;
  PlaneReader luma, chroma;
  PlaneReader neural;
  const platform::GpuView* out;
  float* motion;
  uint64_t motion_elements;
  const uint8_t* peak;
  float kr, kb;
  // Per-picture factors of the per-pixel arithmetic, each the expression
  // the lanes used to evaluate, so the same bits: evaluated in the lane loop
  // they cost a division per eight pixels, the loop's longest wait.
  float cr_to_r, cb_to_b, g_scale;  // 2 (1 - kr), 2 (1 - kb), 1 / (1 - kr - kb)
  float t_max, inv_target;           // target signal / peak signal, 1 / target
  float noise_threshold;             // noise / y_scale
  float y_offset, y_scale, c_offset, c_scale;  // code values to normalised Y and C
  float scale_x, scale_y;                      // source pixels per output pixel
  float sharpness, noise, target, smoothed_peak;
  float peak_signal, target_signal;
  const float* pq_table;      // pq_eotf_table()
  const float* encode_table;  // display_encode_table()
  const float* hlg_table;     // hlg_scene_table()
  const float* pq_inverse;    // pq_inverse_table()  // PQ signals of the source peak (at least 0.0001) and the target white
  float brightness, contrast, saturation, gamma, lift, micro;
  float view[6];
  float warp[6];
  uint32_t reconstruction;  // the filter this picture takes (see convert_context_init)
  bool view_given, sharpen, dither, hdr_out, hdr_linear, controls;
};

// `hdr`: the kernel converts PQ or HLG pictures and needs the tone mapping's
// signals, two PQ encodings per group that SDR kernels skip.
inline void convert_context_init(ConvertContext* c, const platform::GpuBindings& b, bool hdr) {
  const Parameters* p = reinterpret_cast<const Parameters*>(platform::gpu_bound_constants(b, kRootParameters));
  c->p = p;
  plane_reader_init(&c->luma, platform::gpu_bound_view(b, kRootPlanes, 0));
  plane_reader_init(&c->chroma, platform::gpu_bound_view(b, kRootPlanes, 1));
  plane_reader_init(&c->neural, platform::gpu_bound_view(b, kRootNeural, 0));
  // The upscaler writes luma in 0..1; the conversion works in plane codes.
  if (c->neural.kind >= 2) c->neural.unit_to_code = p->tenBit != 0 ? 65535.0f : 255.0f;
  c->out = platform::gpu_bound_view(b, kRootOutput, 0);
  uint64_t bytes = 0;
  c->motion = reinterpret_cast<float*>(platform::gpu_bound_root_view(b, kRootMotion, &bytes));
  c->motion_elements = bytes / 4;
  c->peak = platform::gpu_bound_root_view(b, kRootPeak, &bytes);
  if (bytes < kPeakBufferBytes) c->peak = nullptr;
  if (p->matrixId == 1) {
    c->kr = 0.2126f, c->kb = 0.0722f;
  } else if (p->matrixId == 9) {
    c->kr = 0.2627f, c->kb = 0.0593f;
  } else {
    c->kr = 0.299f, c->kb = 0.114f;
  }
  c->cr_to_r = 2.0f * (1.0f - c->kr), c->cb_to_b = 2.0f * (1.0f - c->kb);
  c->g_scale = 1.0f / (1.0f - c->kr - c->kb);
  sample_normalisation(p->tenBit != 0, p->fullRange != 0, &c->y_offset, &c->y_scale, &c->c_offset, &c->c_scale);
  const float region_w = float(p->right - p->left), region_h = float(p->bottom - p->top);
  c->scale_x = p->width != 0 ? region_w / float(p->width) : 1.0f;
  c->scale_y = p->height != 0 ? region_h / float(p->height) : 1.0f;
  c->sharpness = bits_float(p->sharpnessBits);
  c->noise = bits_float(p->noiseBits);
  c->noise_threshold = c->noise / c->y_scale;
  c->target = bits_float(p->targetBits);
  if (!(c->target > 0.0f)) c->target = 100.0f;
  c->smoothed_peak = kPqSignal100Nits;
  if (c->peak != nullptr) std::memcpy(&c->smoothed_peak, c->peak + kPeakSmoothed, 4);
  float peak_signal = p->peakMode == 0 ? c->smoothed_peak : 0.0f;
  if (hdr && p->peakMode != 0) peak_signal = pq_from_linear(F1(bits_float(p->fixedPeakBits) / 10000.0f)).v;
  c->peak_signal = peak_signal >= 0.0001f ? peak_signal : 0.0001f;
  c->target_signal = hdr ? pq_from_linear(F1(c->target / 10000.0f)).v : 0.0f;
  c->t_max = c->target_signal / c->peak_signal;
  c->inv_target = 1.0f / c->target;
  c->pq_table = pq_eotf_table();
  c->encode_table = display_encode_table();
  c->hlg_table = hlg_scene_table();
  c->pq_inverse = pq_inverse_table();
  c->brightness = bits_float(p->brightnessBits);
  c->contrast = bits_float(p->contrastBits);
  c->saturation = bits_float(p->saturationBits);
  c->gamma = bits_float(p->gammaBits);
  c->lift = bits_float(p->liftBits);
  c->micro = bits_float(p->microBits);
  const uint32_t* vm = &p->viewM0;
  for (int i = 0; i < 6; ++i) c->view[i] = bits_float(vm[i]);
  const uint32_t* wm = &p->microM0;
  for (int i = 0; i < 6; ++i) c->warp[i] = bits_float(wm[i]);
  c->view_given = (p->filterFlags & kFilterView) != 0;
  // Edge-directed reconstruction steepens the edges that enlarging blurs.
  // Where no axis is enlarged (the picture at its own size, or shown
  // smaller, as in a window) its 16 taps add nothing the bilinear filter's
  // 4 lack, and at 1080p it was most of a picture's conversion: the
  // bilinear filter stands in there. The source step of an output pixel
  // along each output axis is the view matrix's column length.
  const float step_x = c->view_given ? std::sqrt(c->view[0] * c->view[0] + c->view[2] * c->view[2]) : c->scale_x;
  const float step_y = c->view_given ? std::sqrt(c->view[1] * c->view[1] + c->view[3] * c->view[3]) : c->scale_y;
  c->reconstruction = p->reconstruction == 1 && step_x >= 1.0f && step_y >= 1.0f ? 0 : p->reconstruction;
  c->sharpen = (p->filterFlags & kFilterReconstruct) != 0 && c->sharpness > 0.0f;
  const bool hdr_transfer = p->transfer == 16 || p->transfer == 18;
  c->dither = (p->filterFlags & kFilterDither) != 0 && (p->tenBit != 0 || hdr_transfer);
  c->hdr_out = (p->filterFlags & kFilterHdrOutput) != 0;
  c->hdr_linear = c->hdr_out && (p->filterFlags & kFilterHdrLinear) != 0;
  c->controls = (p->pictureFlags & kPictureControls) != 0;
}

// chromaMode 0: chroma filter off (the nearest sample, H.264/HEVC siting);
// 1 + t: bilinear chroma sited as H.273 chroma sample location type t, so 1
// is the H.264 and HEVC default. Chroma sample (i, j) of type t sits at luma
// position (2i + 0.5 + h, 2j + 0.5 + v) with h = 0.5 for odd t and v = 0.5
// for t 0 and 1, 0 for 2 and 3, 1 for 4 and 5; as chroma coordinates that is
// (sx / 2 - ox, sy / 2 - oy).
VELIO_LANES_INLINE void chroma_offsets(uint32_t mode, float* ox, float* oy) {
  const uint32_t t = mode >= 1 && mode <= 6 ? mode - 1 : 0;
  *ox = (t & 1) != 0 ? 0.5f : 0.25f;
  *oy = t <= 1 ? 0.5f : (t <= 3 ? 0.25f : 0.75f);
}

// The source position (luma pixels, continuous) of output pixel (x, y).
inline void source_position(const ConvertContext& c, uint32_t x, uint32_t y, float* sx, float* sy) {
  const float ox = float(x) + 0.5f, oy = float(y) + 0.5f;
  if (c.view_given) {  // relative to the region's top-left corner
    *sx = float(c.p->left) + (c.view[0] * ox + c.view[1] * oy + c.view[4]);
    *sy = float(c.p->top) + (c.view[2] * ox + c.view[3] * oy + c.view[5]);
  } else {
    *sx = float(c.p->left) + ox * c.scale_x;
    *sy = float(c.p->top) + oy * c.scale_y;
  }
}

// Normalised Y, Cb, Cr of one output pixel, fetched lane by lane.
struct PixelSamples {
  float y, cb, cr;
};

inline float luma_at(const ConvertContext& c, float sx, float sy, uint32_t reconstruction) {
  const Parameters& p = *c.p;
  if (reconstruction == 2 && c.neural.data != nullptr) {
    const float nx = (sx - float(p.left)) * 2.0f - 0.5f, ny = (sy - float(p.top)) * 2.0f - 0.5f;
    return plane_bilinear(c.neural, nx, ny, 0, 0, c.neural.width, c.neural.height, 0) * c.neural.unit_to_code;
  }
  if (reconstruction == 1) return plane_cubic_limited(c.luma, sx - 0.5f, sy - 0.5f, p.left, p.top, p.right, p.bottom);
  return plane_bilinear(c.luma, sx - 0.5f, sy - 0.5f, p.left, p.top, p.right, p.bottom, 0);
}

inline PixelSamples fetch_pixel(const ConvertContext& c, uint32_t x, uint32_t y, bool enhanced) {
  const Parameters& p = *c.p;
  float sx, sy;
  source_position(c, x, y, &sx, &sy);
  const uint32_t reconstruction = enhanced ? c.reconstruction : 0;
  float yc = luma_at(c, sx, sy, reconstruction);
  if (enhanced && c.sharpen) {
    const float sum = plane_bilinear(c.luma, sx - 1.5f, sy - 0.5f, p.left, p.top, p.right, p.bottom, 0) +
                      plane_bilinear(c.luma, sx + 0.5f, sy - 0.5f, p.left, p.top, p.right, p.bottom, 0) +
                      plane_bilinear(c.luma, sx - 0.5f, sy - 1.5f, p.left, p.top, p.right, p.bottom, 0) +
                      plane_bilinear(c.luma, sx - 0.5f, sy + 0.5f, p.left, p.top, p.right, p.bottom, 0);
    const float detail = yc - sum * 0.25f;
    const float threshold = c.noise_threshold;  // noise is given in normalised luma
    if (std::fabs(detail) >= threshold) yc += c.sharpness * detail;
  }
  const uint32_t chroma_mode = enhanced ? p.chromaMode : 0;
  float ox, oy;
  chroma_offsets(chroma_mode, &ox, &oy);
  float cx = sx * 0.5f - ox, cy = sy * 0.5f - oy;
  if (chroma_mode == 0) cx = std::floor(cx + 0.5f), cy = std::floor(cy + 0.5f);  // filter off: nearest sample
  const uint32_t cl = p.left / 2, ct = p.top / 2, cr = (p.right + 1) / 2, cb = (p.bottom + 1) / 2;
  float u = 0, v = 0;
  plane_bilinear2(c.chroma, cx, cy, cl, ct, cr, cb, &u, &v);
  return PixelSamples{(yc - c.y_offset) * c.y_scale, (u - c.c_offset) * c.c_scale, (v - c.c_offset) * c.c_scale};
}

// The common case, a picture shown at its own size without a view, with
// bilinear reconstruction and no sharpening: the luma taps land on sample
// centres, so the general path's bilinear reads exactly one sample, and the
// chroma weights are shared by the row. This computes the same floats as
// fetch_pixel with the per-sample work hoisted out of the loop.
inline bool fast_row_possible(const ConvertContext& c) {
  const Parameters& p = *c.p;
  // At its own size the edge-directed filter's taps land on sample centres
  // too: the Catmull-Rom weights of fraction 0 are exactly (0, 1, 0, 0), so
  // it reads the one sample the bilinear filter reads.
  return !c.view_given && c.scale_x == 1.0f && c.scale_y == 1.0f && c.reconstruction <= 1 && !c.sharpen &&
         p.chromaMode != 0 &&
         p.right <= c.luma.width && p.bottom <= c.luma.height && c.luma.kind == (p.tenBit != 0 ? 1 : 0) &&
         c.chroma.kind == c.luma.kind && c.chroma.channels == 2;
}

// The chroma taps of the group's 16 columns: with the fast path they depend
// on x only, so they are taken once per group instead of once per pixel.
struct FastColumns {
  int32_t a[16], b[16];
  float fx[16];
  bool adjacent;  // b = a + 1 in every column: no tap clamped to the region's edge
};

// Chroma position along one axis: chroma mode 0 takes the nearest sample.
VELIO_LANES_INLINE float chroma_position(uint32_t mode, float luma_position, float offset) {
  const float p = luma_position * 0.5f - offset;
  return mode == 0 ? std::floor(p + 0.5f) : p;
}

inline void fast_columns_init(const ConvertContext& c, uint32_t x_begin, FastColumns* cols) {
  const Parameters& p = *c.p;
  float ox, oy;
  chroma_offsets(p.chromaMode, &ox, &oy);
  const uint32_t cl = p.left / 2, cr = (p.right + 1) / 2;
  for (uint32_t i = 0; i < 16; ++i) {
    const float sx = float(p.left) + (float(x_begin + i) + 0.5f) * c.scale_x;
    taps(chroma_position(p.chromaMode, sx, ox), cl, cr, c.chroma.width, &cols->a[i], &cols->b[i], &cols->fx[i]);
  }
  cols->adjacent = true;
  for (uint32_t i = 0; i < 16; ++i) cols->adjacent = cols->adjacent && cols->b[i] == cols->a[i] + 1;
}

// Groups run along a row of groups, each reading its own short piece of
// sixteen source lines: too many streams for the hardware prefetcher, so
// the first read of a line missed the cache and the loads waited on memory
// (most of a 10-bit picture's fetch). Each line a group reads asks for the
// next group's piece of it. A hint only: it reads nothing, faults nowhere.
VELIO_LANES_INLINE void prefetch_line(const void* p) { __builtin_prefetch(p, 0, 3); }

// Chroma rows of a group filtered horizontally (raw codes), U and V: each
// chroma row serves about four output rows, so it is filtered once. Two
// slots, since an output row reads two chroma rows.
struct ChromaRows {
  int32_t row[2];
  alignas(32) float u[2][16];
  alignas(32) float v[2][16];
};

// Of two slots of filtered rows, the one holding row j, or, when neither
// does, the one to fill with it (not the one holding row `keep`), marked
// as holding j; *fill says which.
VELIO_LANES_INLINE uint32_t row_slot(int32_t row[2], int32_t j, int32_t keep, bool* fill) {
  *fill = false;
  if (row[0] == j) return 0;
  if (row[1] == j) return 1;
  const uint32_t s = row[0] == keep ? 1 : 0;
  row[s] = j;
  *fill = true;
  return s;
}

// The slot holding chroma row j filtered, filling one (not the one holding
// row `keep`) when neither does.
template <class V, class T>
VELIO_LANES_INLINE uint32_t chroma_row(const ConvertContext& c, const FastColumns& cols, uint32_t count, int32_t j, int32_t keep,
                           ChromaRows* rows) {
  bool fill;
  const uint32_t s = row_slot(rows->row, j, keep, &fill);
  if (!fill) return s;
  const T* line = reinterpret_cast<const T*>(c.chroma.data + uint64_t(j) * c.chroma.pitch);
  prefetch_line(line + 2 * cols.b[15] + 2);
  // U and V interleave: U of chroma column k at 2k, V at 2k + 1. Every
  // column's taps lie inside the plane, past `count` too.
  int32_t ia[16], ib[16];
  for (uint32_t i = 0; i < 16; ++i) ia[i] = 2 * cols.a[i], ib[i] = 2 * cols.b[i];
  for (uint32_t i0 = 0; i0 < 16; i0 += V::kLanes) {
    const V fx = V::load(cols.fx + i0);
    V u0, v0, u1, v1;
    if (cols.adjacent) {  // U, V of column a, then of a + 1
      gather_quads(V(0.0f), line, ia + i0, &u0, &v0, &u1, &v1);
    } else {
      gather_pairs(V(0.0f), line, ia + i0, &u0, &v0);
      gather_pairs(V(0.0f), line, ib + i0, &u1, &v1);
    }
    (u0 + (u1 - u0) * fx).store(rows->u[s] + i0);
    (v0 + (v1 - v0) * fx).store(rows->v[s] + i0);
  }
  for (uint32_t i = count; i < 16; ++i) rows->u[s][i] = rows->u[s][count - 1], rows->v[s][i] = rows->v[s][count - 1];
  return s;
}

template <class V, class T>
inline V load_samples(const T* p) {
  if constexpr (sizeof(T) == 1) {
    return V::load_u8(p);
  } else {
    return V::load_u16(p);
  }
}

// The luma and chroma rows (and their weights) that output row y reads.
struct RowTaps {
  int32_t luma0, luma1, chroma0, chroma1;
  float luma_f, chroma_f;
};

VELIO_LANES_INLINE RowTaps row_taps(const ConvertContext& c, uint32_t y) {
  const Parameters& p = *c.p;
  float ox, oy;
  chroma_offsets(p.chromaMode, &ox, &oy);
  const float sy = float(p.top) + (float(y) + 0.5f) * c.scale_y;
  RowTaps r;
  taps(sy - 0.5f, p.top, p.bottom, c.luma.height, &r.luma0, &r.luma1, &r.luma_f);
  taps(chroma_position(p.chromaMode, sy, oy), p.top / 2, (p.bottom + 1) / 2, c.chroma.height, &r.chroma0, &r.chroma1,
       &r.chroma_f);
  return r;
}

// Normalised Cb and Cr of lanes i0.. from the two horizontally filtered
// chroma rows in slots s0 and s1.
template <class V>
VELIO_LANES_INLINE void store_chroma_lanes(const ConvertContext& c, const ChromaRows& rows, uint32_t s0, uint32_t s1,
                                           float fy, uint32_t i0, float* us, float* vs) {
  const V c_offset(c.c_offset), c_scale(c.c_scale), f(fy);
  const V ut = V::load(rows.u[s0] + i0), ub = V::load(rows.u[s1] + i0);
  const V vt = V::load(rows.v[s0] + i0), vb = V::load(rows.v[s1] + i0);
  ((ut + (ub - ut) * f - c_offset) * c_scale).store(us + i0);
  ((vt + (vb - vt) * f - c_offset) * c_scale).store(vs + i0);
}

// Normalised samples of the group's `count` pixels of row y (lanes past
// `count` repeat the last pixel).
template <class V, class T>
inline void fetch_row_fast(const ConvertContext& c, const FastColumns& cols, ChromaRows* rows, uint32_t x_begin,
                           uint32_t count, uint32_t y, float* ys, float* us, float* vs) {
  constexpr uint32_t kLanes = V::kLanes;
  const Parameters& p = *c.p;
  const RowTaps r = row_taps(c, y);
  const T* luma_row = reinterpret_cast<const T*>(c.luma.data + uint64_t(r.luma0) * c.luma.pitch) + p.left + x_begin;
  prefetch_line(luma_row + 16);
  const uint32_t s0 = chroma_row<V, T>(c, cols, count, r.chroma0, r.chroma1, rows);
  const uint32_t s1 = chroma_row<V, T>(c, cols, count, r.chroma1, r.chroma0, rows);
  const V y_offset(c.y_offset), y_scale(c.y_scale);
  for (uint32_t i0 = 0; i0 < count; i0 += kLanes) {
    V luma;
    if (i0 + kLanes <= count) {
      luma = load_samples<V>(luma_row + i0);
    } else {  // the output's last lanes: no read past the row
      alignas(32) float tail[kLanes];
      for (uint32_t i = 0; i < kLanes; ++i) tail[i] = float(luma_row[i0 + i < count ? i0 + i : count - 1]);
      luma = V::load(tail);
    }
    ((luma - y_offset) * y_scale).store(ys + i0);
    store_chroma_lanes<V>(c, *rows, s0, s1, r.chroma_f, i0, us, vs);
  }
}

// A picture scaled without a view (a window smaller or larger than the
// picture), bilinear, without sharpening: every luma and chroma tap depends
// on the column alone or on the row alone, so they are taken once per group
// and once per row instead of once per pixel, and the plane reads skip the
// per-sample format switch. The same floats as fetch_pixel.
inline bool scaled_row_possible(const ConvertContext& c) {
  const Parameters& p = *c.p;
  return !c.view_given && c.reconstruction == 0 && !c.sharpen && c.luma.kind == (p.tenBit != 0 ? 1 : 0) &&
         c.luma.channels == 1 && c.chroma.kind == c.luma.kind && c.chroma.channels == 2;
}

struct ScaledColumns {
  int32_t a[16], b[16];  // luma taps
  alignas(32) float fx[16];
  bool adjacent;  // b = a + 1 in every column
  FastColumns chroma;
};

inline void scaled_columns_init(const ConvertContext& c, uint32_t x_begin, ScaledColumns* cols) {
  const Parameters& p = *c.p;
  fast_columns_init(c, x_begin, &cols->chroma);
  for (uint32_t i = 0; i < 16; ++i) {
    const float sx = float(p.left) + (float(x_begin + i) + 0.5f) * c.scale_x;
    taps(sx - 0.5f, p.left, p.right, c.luma.width, &cols->a[i], &cols->b[i], &cols->fx[i]);
  }
  cols->adjacent = true;
  for (uint32_t i = 0; i < 16; ++i) cols->adjacent = cols->adjacent && cols->b[i] == cols->a[i] + 1;
}

// Luma rows of a group filtered horizontally (raw codes): as with chroma,
// a source row serves the one or two output rows that read it, so it is
// filtered once. Two slots, since an output row reads two luma rows.
struct LumaRows {
  int32_t row[2];
  alignas(32) float h[2][16];
};

template <class V, class T>
inline uint32_t luma_row(const ConvertContext& c, const ScaledColumns& cols, int32_t j, int32_t keep,
                         LumaRows* rows) {
  bool fill;
  const uint32_t s = row_slot(rows->row, j, keep, &fill);
  if (!fill) return s;
  const T* line = reinterpret_cast<const T*>(c.luma.data + uint64_t(j) * c.luma.pitch);
  prefetch_line(line + cols.b[15] + 1);
  prefetch_line(line + 2 * cols.b[15] - cols.a[0] + 1);
  for (uint32_t i0 = 0; i0 < 16; i0 += V::kLanes) {
    V a, b;
    if (cols.adjacent) {
      gather_pairs(V(0.0f), line, cols.a + i0, &a, &b);
    } else {
      a = gather_samples(V(0.0f), line, cols.a + i0), b = gather_samples(V(0.0f), line, cols.b + i0);
    }
    (a + (b - a) * V::load(cols.fx + i0)).store(rows->h[s] + i0);
  }
  return s;
}

template <class V, class T>
inline void fetch_row_scaled(const ConvertContext& c, const ScaledColumns& cols, LumaRows* luma, ChromaRows* rows,
                             uint32_t count, uint32_t y, float* ys, float* us, float* vs) {
  constexpr uint32_t kLanes = V::kLanes;
  const RowTaps r = row_taps(c, y);
  const uint32_t l0 = luma_row<V, T>(c, cols, r.luma0, r.luma1, luma);
  const uint32_t l1 = luma_row<V, T>(c, cols, r.luma1, r.luma0, luma);
  const uint32_t s0 = chroma_row<V, T>(c, cols.chroma, count, r.chroma0, r.chroma1, rows);
  const uint32_t s1 = chroma_row<V, T>(c, cols.chroma, count, r.chroma1, r.chroma0, rows);
  const V y_offset(c.y_offset), y_scale(c.y_scale), lf(r.luma_f);
  for (uint32_t i0 = 0; i0 < count; i0 += kLanes) {
    const V t = V::load(luma->h[l0] + i0), u = V::load(luma->h[l1] + i0);
    ((t + (u - t) * lf - y_offset) * y_scale).store(ys + i0);
    store_chroma_lanes<V>(c, *rows, s0, s1, r.chroma_f, i0, us, vs);
  }
}

// A picture reconstructed by the neural upscaler, scaled without a view and
// without sharpening: the taps into the upscaled luma (twice the region)
// depend on the column alone or on the row alone, as the bilinear ones do,
// so each upscaled row a group reads is filtered across its columns once;
// chroma as in the bilinear rows. Pixel by pixel, a full-screen picture cost
// several times the network itself, and the upscaler's tile reuse saved
// nothing that showed. The same floats as fetch_pixel.
inline bool neural_row_possible(const ConvertContext& c) {
  const Parameters& p = *c.p;
  return !c.view_given && c.reconstruction == 2 && c.neural.data != nullptr && c.neural.channels == 1 &&
         !c.sharpen && c.chroma.kind == (p.tenBit != 0 ? 1 : 0) && c.chroma.channels == 2;
}

struct NeuralColumns {
  int32_t a[16], b[16];  // upscaled luma taps
  alignas(32) float fx[16];
  FastColumns chroma;
};

inline void neural_columns_init(const ConvertContext& c, uint32_t x_begin, NeuralColumns* cols) {
  const Parameters& p = *c.p;
  fast_columns_init(c, x_begin, &cols->chroma);
  for (uint32_t i = 0; i < 16; ++i) {
    const float sx = float(p.left) + (float(x_begin + i) + 0.5f) * c.scale_x;
    const float nx = (sx - float(p.left)) * 2.0f - 0.5f;
    taps(nx, 0, c.neural.width, c.neural.width, &cols->a[i], &cols->b[i], &cols->fx[i]);
  }
}

// The slot holding upscaled row j filtered horizontally (plane values),
// filling one (not the one holding row `keep`) when neither does.
template <class V>
inline uint32_t neural_row(const ConvertContext& c, const NeuralColumns& cols, int32_t j, int32_t keep,
                           LumaRows* rows) {
  bool fill;
  const uint32_t s = row_slot(rows->row, j, keep, &fill);
  if (!fill) return s;
  alignas(32) float a[16], b[16];
  if (c.neural.kind == 2) {
    // The upscaler's half floats, read in place: normal values widen by
    // moving their fields, the rest (zero, subnormals) take the full path.
    const uint8_t* line = c.neural.data + uint64_t(j) * c.neural.pitch;
    auto widen = [line](int32_t x) {
      uint16_t h;
      std::memcpy(&h, line + 2 * uint32_t(x), 2);
      const uint32_t e = (h >> 10) & 0x1Fu;
      if (e == 0 || e == 31) return half_to_float(h);
      return bits_float(uint32_t(h & 0x8000u) << 16 | (e + 112) << 23 | uint32_t(h & 0x3FFu) << 13);
    };
    for (uint32_t i = 0; i < 16; ++i) a[i] = widen(cols.a[i]), b[i] = widen(cols.b[i]);
  } else {
    for (uint32_t i = 0; i < 16; ++i) {
      a[i] = plane_sample(c.neural, uint32_t(cols.a[i]), uint32_t(j), 0);
      b[i] = plane_sample(c.neural, uint32_t(cols.b[i]), uint32_t(j), 0);
    }
  }
  for (uint32_t i0 = 0; i0 < 16; i0 += V::kLanes) {
    const V va = V::load(a + i0), vb = V::load(b + i0);
    (va + (vb - va) * V::load(cols.fx + i0)).store(rows->h[s] + i0);
  }
  return s;
}

template <class V, class T>
inline void fetch_row_neural(const ConvertContext& c, const NeuralColumns& cols, LumaRows* luma, ChromaRows* rows,
                             uint32_t count, uint32_t y, float* ys, float* us, float* vs) {
  constexpr uint32_t kLanes = V::kLanes;
  const Parameters& p = *c.p;
  const float sy = float(p.top) + (float(y) + 0.5f) * c.scale_y;
  const float ny = (sy - float(p.top)) * 2.0f - 0.5f;
  int32_t n0, n1;
  float nf;
  taps(ny, 0, c.neural.height, c.neural.height, &n0, &n1, &nf);
  const RowTaps r = row_taps(c, y);
  const uint32_t l0 = neural_row<V>(c, cols, n0, n1, luma);
  const uint32_t l1 = neural_row<V>(c, cols, n1, n0, luma);
  const uint32_t s0 = chroma_row<V, T>(c, cols.chroma, count, r.chroma0, r.chroma1, rows);
  const uint32_t s1 = chroma_row<V, T>(c, cols.chroma, count, r.chroma1, r.chroma0, rows);
  const V code(c.neural.unit_to_code), y_offset(c.y_offset), y_scale(c.y_scale), f(nf);
  for (uint32_t i0 = 0; i0 < count; i0 += kLanes) {
    const V t = V::load(luma->h[l0] + i0), u = V::load(luma->h[l1] + i0);
    (((t + (u - t) * f) * code - y_offset) * y_scale).store(ys + i0);
    store_chroma_lanes<V>(c, *rows, s0, s1, r.chroma_f, i0, us, vs);
  }
}

// A picture scaled without a view by the edge-directed filter, without
// sharpening. As with bilinear scaling a column's taps depend on x alone
// and a row's on y alone, and the limited Catmull-Rom filter is separable
// up to its final limit: each source row is filtered across the group's
// columns once, with the least and largest of its two inner taps, and each
// output row combines four such rows and limits the sum. At 1080p to the
// window's 1440 x 810 that is about 1.4 filtered rows per output row
// instead of 16 taps per pixel. The same floats as plane_cubic_limited:
// the same products summed in the same order.
inline bool edge_row_possible(const ConvertContext& c) {
  const Parameters& p = *c.p;
  return !c.view_given && c.reconstruction == 1 && !c.sharpen && c.luma.kind == (p.tenBit != 0 ? 1 : 0) &&
         c.luma.channels == 1 && p.right <= c.luma.width && p.bottom <= c.luma.height &&
         c.chroma.kind == c.luma.kind && c.chroma.channels == 2;
}

struct EdgeColumns {
  int32_t tap[4][16];          // luma columns x0 - 1 .. x0 + 2, clamped to the region
  alignas(32) float w[4][16];  // their Catmull-Rom weights
  bool adjacent;               // no column clamped: the four taps are neighbours
  FastColumns chroma;
};

inline void edge_columns_init(const ConvertContext& c, uint32_t x_begin, EdgeColumns* cols) {
  const Parameters& p = *c.p;
  fast_columns_init(c, x_begin, &cols->chroma);
  const int32_t l = int32_t(p.left), r = int32_t(p.right) - 1;
  for (uint32_t i = 0; i < 16; ++i) {
    const float px = float(p.left) + (float(x_begin + i) + 0.5f) * c.scale_x - 0.5f;
    const float fx0 = std::floor(px);
    const int32_t x0 = int32_t(fx0);
    float w[4];
    catmull_rom(px - fx0, w);
    for (int32_t k = 0; k < 4; ++k) cols->tap[k][i] = clamp_index(x0 - 1 + k, l, r), cols->w[k][i] = w[k];
  }
  cols->adjacent = true;
  for (uint32_t i = 0; i < 16; ++i) {
    for (int32_t k = 1; k < 4; ++k) cols->adjacent = cols->adjacent && cols->tap[k][i] == cols->tap[0][i] + k;
  }
}

// Source rows of a group filtered across its 16 columns. Rows are asked
// for in rising order and an output row needs at most four, the four most
// recently filtered ones, so eight slots taken in turn never drop a row
// still needed by the output row being made.
struct EdgeRows {
  int32_t row[8];
  uint32_t next;
  alignas(32) float sum[8][16];
  alignas(32) float lo[8][16], hi[8][16];  // of the two inner taps
};

inline void edge_rows_init(EdgeRows* rows) {
  for (int32_t& r : rows->row) r = -1;
  rows->next = 0;
}

template <class V, class T>
inline uint32_t edge_row(const ConvertContext& c, const EdgeColumns& cols, int32_t j, EdgeRows* rows) {
  for (uint32_t s = 0; s < 8; ++s) {
    if (rows->row[s] == j) return s;
  }
  const uint32_t s = rows->next;
  rows->next = (s + 1) & 7;
  rows->row[s] = j;
  const T* line = reinterpret_cast<const T*>(c.luma.data + uint64_t(j) * c.luma.pitch);
  prefetch_line(line + cols.tap[3][15] + 1);
  prefetch_line(line + 2 * cols.tap[3][15] - cols.tap[0][0] + 1);
  for (uint32_t i0 = 0; i0 < 16; i0 += V::kLanes) {
    V s0, s1, s2, s3;
    if (cols.adjacent) {
      gather_quads(V(0.0f), line, cols.tap[0] + i0, &s0, &s1, &s2, &s3);
    } else {
      s0 = gather_samples(V(0.0f), line, cols.tap[0] + i0), s1 = gather_samples(V(0.0f), line, cols.tap[1] + i0);
      s2 = gather_samples(V(0.0f), line, cols.tap[2] + i0), s3 = gather_samples(V(0.0f), line, cols.tap[3] + i0);
    }
    V sum = V(0.0f) + V::load(cols.w[0] + i0) * s0;
    sum = sum + V::load(cols.w[1] + i0) * s1;
    sum = sum + V::load(cols.w[2] + i0) * s2;
    sum = sum + V::load(cols.w[3] + i0) * s3;
    sum.store(rows->sum[s] + i0);
    vmin(s1, s2).store(rows->lo[s] + i0);
    vmax(s1, s2).store(rows->hi[s] + i0);
  }
  return s;
}

template <class V, class T>
inline void fetch_row_edge(const ConvertContext& c, const EdgeColumns& cols, EdgeRows* edge, ChromaRows* rows,
                           uint32_t count, uint32_t y, float* ys, float* us, float* vs) {
  constexpr uint32_t kLanes = V::kLanes;
  const Parameters& p = *c.p;
  const float py = float(p.top) + (float(y) + 0.5f) * c.scale_y - 0.5f;
  const float fy0 = std::floor(py);
  const int32_t y0 = int32_t(fy0);
  float wy[4];
  catmull_rom(py - fy0, wy);
  const int32_t top = int32_t(p.top), bottom = int32_t(p.bottom) - 1;
  uint32_t s[4];
  for (int32_t j = 0; j < 4; ++j) s[j] = edge_row<V, T>(c, cols, clamp_index(y0 - 1 + j, top, bottom), edge);
  const RowTaps r = row_taps(c, y);
  const uint32_t c0 = chroma_row<V, T>(c, cols.chroma, count, r.chroma0, r.chroma1, rows);
  const uint32_t c1 = chroma_row<V, T>(c, cols.chroma, count, r.chroma1, r.chroma0, rows);
  const V y_offset(c.y_offset), y_scale(c.y_scale);
  const V w0(wy[0]), w1(wy[1]), w2(wy[2]), w3(wy[3]);
  for (uint32_t i0 = 0; i0 < count; i0 += kLanes) {
    V sum = V(0.0f) + w0 * V::load(edge->sum[s[0]] + i0);
    sum = sum + w1 * V::load(edge->sum[s[1]] + i0);
    sum = sum + w2 * V::load(edge->sum[s[2]] + i0);
    sum = sum + w3 * V::load(edge->sum[s[3]] + i0);
    const V lo = vmin(V::load(edge->lo[s[1]] + i0), V::load(edge->lo[s[2]] + i0));
    const V hi = vmax(V::load(edge->hi[s[1]] + i0), V::load(edge->hi[s[2]] + i0));
    const V limited = select(sum < lo, lo, select(sum > hi, hi, sum));
    ((limited - y_offset) * y_scale).store(ys + i0);
    store_chroma_lanes<V>(c, *rows, c0, c1, r.chroma_f, i0, us, vs);
  }
}

// ---- the colour stage on lanes ------------------------------------------------

template <class V>
struct Rgb {
  V r, g, b;
};

template <class V>
VELIO_LANES_INLINE Rgb<V> ycbcr_to_rgb(const ConvertContext& c, V y, V cb, V cr) {
  const V kr(c.kr), kb(c.kb);
  V r = y + V(c.cr_to_r) * cr;
  V b = y + V(c.cb_to_b) * cb;
  V g = (y - kr * r - kb * b) * V(c.g_scale);
  return Rgb<V>{saturate(r), saturate(g), saturate(b)};
}

// Moves an out-of-range colour toward `y` until it fits (the pull toward grey).
template <class V>
VELIO_LANES_INLINE Rgb<V> pull_toward(Rgb<V> c, V y) {
  const V hi = vmax(c.r, vmax(c.g, c.b));
  const V lo = vmin(c.r, vmin(c.g, c.b));
  const auto over = hi > V(1.0f);
  const V k_over = (V(1.0f) - y) / vmax(hi - y, V(1e-12f));
  const auto under = lo < V(0.0f);
  const V k_under = y / vmax(y - lo, V(1e-12f));
  const V k = select(over, k_over, select(under, k_under, V(1.0f)));
  return Rgb<V>{y + (c.r - y) * k, y + (c.g - y) * k, y + (c.b - y) * k};
}

template <class V>
VELIO_LANES_INLINE V luminance709(const Rgb<V>& c) {
  return V(0.2126f) * c.r + V(0.7152f) * c.g + V(0.0722f) * c.b;
}

template <class V>
VELIO_LANES_INLINE Rgb<V> encode_power(Rgb<V> c, float exponent) {
  return Rgb<V>{vpow(c.r, V(exponent)), vpow(c.g, V(exponent)), vpow(c.b, V(exponent))};
}

// SDR pictures: display R'G'B', PQ BT.2020 (HDR output) or linear BT.709
// (mode 2, 1.0 = 80 nits).
template <class V>
VELIO_LANES_INLINE Rgb<V> colour_sdr(const ConvertContext& c, Rgb<V> rgb) {
  const bool bt2020 = c.p->primaries == 9;
  if (!c.hdr_out) {
    if (!bt2020) return rgb;
    Rgb<V> lin = encode_power(rgb, 2.4f);
    bt2020_to_bt709(&lin.r, &lin.g, &lin.b);
    lin = Rgb<V>{saturate(lin.r), saturate(lin.g), saturate(lin.b)};
    return encode_power(lin, 1.0f / 2.4f);
  }
  Rgb<V> lin = encode_power(rgb, 2.4f);
  const V nits(c.target);
  lin = Rgb<V>{lin.r * nits, lin.g * nits, lin.b * nits};
  if (c.hdr_linear) {
    if (bt2020) bt2020_to_bt709(&lin.r, &lin.g, &lin.b);
    return Rgb<V>{lin.r * V(0.0125f), lin.g * V(0.0125f), lin.b * V(0.0125f)};
  }
  if (!bt2020) bt709_to_bt2020(&lin.r, &lin.g, &lin.b);
  const V k(1.0f / 10000.0f);
  return Rgb<V>{pq_from_linear(lin.r * k), pq_from_linear(lin.g * k), pq_from_linear(lin.b * k)};
}

// PQ and HLG pictures (R'G'B' in 0..1, as ycbcr_to_rgb gives): tone mapped
// display R'G'B' (SDR output), or the source light untouched as PQ BT.2020
// or linear BT.709. The transfer functions come from the tables of colour.h.
template <class V>
VELIO_LANES_INLINE Rgb<V> colour_hdr(const ConvertContext& c, Rgb<V> rgb) {
  constexpr uint32_t N = kTransferTableSteps;
  const bool pq = c.p->transfer == 16;
  Rgb<V> nits;
  if (pq) {
    const V k(10000.0f);
    nits = Rgb<V>{vtable_unit(c.pq_table, N, rgb.r) * k, vtable_unit(c.pq_table, N, rgb.g) * k,
                  vtable_unit(c.pq_table, N, rgb.b) * k};
  } else {
    Rgb<V> scene{vtable_unit(c.hlg_table, N, rgb.r), vtable_unit(c.hlg_table, N, rgb.g),
                 vtable_unit(c.hlg_table, N, rgb.b)};
    const V s = hlg_display_scale(scene.r, scene.g, scene.b);
    nits = Rgb<V>{scene.r * s, scene.g * s, scene.b * s};
  }
  const bool bt2020 = c.p->primaries == 9;
  if (c.hdr_out) {
    if (c.hdr_linear) {
      if (bt2020) bt2020_to_bt709(&nits.r, &nits.g, &nits.b);
      return Rgb<V>{nits.r * V(0.0125f), nits.g * V(0.0125f), nits.b * V(0.0125f)};
    }
    if (!bt2020) bt709_to_bt2020(&nits.r, &nits.g, &nits.b);
    const V k(1.0f / 10000.0f);
    return Rgb<V>{pq_from_linear(nits.r * k), pq_from_linear(nits.g * k), pq_from_linear(nits.b * k)};
  }
  const float peak_signal = c.peak_signal;
  const V P(peak_signal);
  const V m = vmax(nits.r, vmax(nits.g, nits.b));
  // PQ: the EOTF rises, so the largest component's signal is the signal of m.
  const V e = (pq ? vmax(rgb.r, vmax(rgb.g, rgb.b)) : pq_signal_of(c.pq_inverse, m * V(1.0f / 10000.0f))) / P;
  const V e2 = bt2390_knee(e, V(c.t_max));
  // Light below the knee keeps its level exactly; only compressed lanes read
  // the new maximum back (decided per lane, so every form gives the same bits).
  const auto compressed = e2 < e;
  V scale(c.inv_target);
  if (any(compressed)) {
    const V m2 = vtable(c.pq_table, N, P * e2) * V(10000.0f);
    const V ratio = select(m > V(0.0f), m2 / vmax(m, V(1e-30f)), V(0.0f)) * V(c.inv_target);
    scale = select(compressed, ratio, scale);
  }
  Rgb<V> out{nits.r * scale, nits.g * scale, nits.b * scale};
  if (bt2020) bt2020_to_bt709(&out.r, &out.g, &out.b);
  const V L = luminance709(out);
  const V lo = vmin(out.r, vmin(out.g, out.b));
  const auto fix = (lo < V(0.0f)) & (L > V(0.0f));
  // The division only where some lane lies outside BT.709; the others scale by 1 either way.
  const V k = any(fix) ? select(fix, L / vmax(L - lo, V(1e-12f)), V(1.0f)) : V(1.0f);
  out = Rgb<V>{L + (out.r - L) * k, L + (out.g - L) * k, L + (out.b - L) * k};
  // Encoded with the power 1 / 2.4, read at sqrt(x) where the table is smooth.
  return Rgb<V>{vtable_unit(c.encode_table, N, vsqrt(saturate(out.r))),
                vtable_unit(c.encode_table, N, vsqrt(saturate(out.g))),
                vtable_unit(c.encode_table, N, vsqrt(saturate(out.b)))};
}

template <class V>
VELIO_LANES_INLINE Rgb<V> picture_controls(const ConvertContext& c, Rgb<V> px) {
  if (c.lift > 0.0f) {
    const V y = luminance709(px);
    const V q = V(1.0f) - V(4.0f / 3.0f) * y;
    const V k = q * q;
    const V add = select(y < V(0.75f), V(2.0f * c.lift) * y * k, V(0.0f));
    px = Rgb<V>{px.r + add, px.g + add, px.b + add};
    px = pull_toward(px, saturate(luminance709(px)));
  }
  if (c.contrast != 1.0f || c.brightness != 0.0f) {
    const V k(c.contrast), o(0.5f + c.brightness);
    px = Rgb<V>{(px.r - V(0.5f)) * k + o, (px.g - V(0.5f)) * k + o, (px.b - V(0.5f)) * k + o};
  }
  if (c.gamma != 1.0f && c.gamma > 0.0f) {
    px = Rgb<V>{saturate(px.r), saturate(px.g), saturate(px.b)};
    px = encode_power(px, 1.0f / c.gamma);
  }
  if (c.saturation != 1.0f) {
    const V L = luminance709(px);
    const V s(c.saturation);
    px = Rgb<V>{L + (px.r - L) * s, L + (px.g - L) * s, L + (px.b - L) * s};
  }
  return Rgb<V>{saturate(px.r), saturate(px.g), saturate(px.b)};
}

// The previous picture's value of output pixel (x, y) and its confidence.
inline void micro_previous(const ConvertContext& c, uint32_t x, uint32_t y, float current, float* previous,
                           float* confidence) {
  const Parameters& p = *c.p;
  *confidence = 1.0f;
  *previous = current;
  if ((p.pictureFlags & kPictureMicroRestart) != 0) return;
  const uint64_t plane = uint64_t(p.width) * p.height;
  if (c.motion == nullptr || p.microRead + plane > c.motion_elements) return;
  const float* history = c.motion + p.microRead;
  if ((p.pictureFlags & kPictureMicroWarp) == 0) {
    *previous = history[uint64_t(y) * p.width + x];
    return;
  }
  const float px = float(x) + 0.5f, py = float(y) + 0.5f;
  const float wx = c.warp[0] * px + c.warp[1] * py + c.warp[2] - 0.5f;
  const float wy = c.warp[3] * px + c.warp[4] * py + c.warp[5] - 0.5f;
  if (!(wx >= 0.0f && wy >= 0.0f && wx <= float(p.width - 1) && wy <= float(p.height - 1))) return;
  const uint32_t x0 = uint32_t(wx), y0 = uint32_t(wy);
  const uint32_t x1 = x0 + 1 < p.width ? x0 + 1 : x0, y1 = y0 + 1 < p.height ? y0 + 1 : y0;
  const float fx = wx - float(x0), fy = wy - float(y0);
  const float a = history[uint64_t(y0) * p.width + x0], b = history[uint64_t(y0) * p.width + x1];
  const float d = history[uint64_t(y1) * p.width + x0], e = history[uint64_t(y1) * p.width + x1];
  const float top = a + (b - a) * fx, bottom = d + (e - d) * fx;
  *previous = top + (bottom - top) * fy;
  const float hi = std::fmax(std::fmax(a, b), std::fmax(d, e)), lo = std::fmin(std::fmin(a, b), std::fmin(d, e));
  const float k = (0.0235294f - (hi - lo)) * 85.0f;
  *confidence = k < 0.0f ? 0.0f : (k > 1.0f ? 1.0f : k);
}

// Micro-motion on one pixel (scalar: it reads and writes the history per pixel).
inline void micro_motion(const ConvertContext& c, uint32_t x, uint32_t y, float* r, float* g, float* b) {
  const Parameters& p = *c.p;
  const float lum = 0.2126f * *r + 0.7152f * *g + 0.0722f * *b;
  float prev = lum, confidence = 1.0f;
  micro_previous(c, x, y, lum, &prev, &confidence);
  const float d = lum - prev;
  const float ad = std::fabs(d);
  float w = 0.0f;
  if (ad <= 0.08f) {
    const float a = (0.08f - ad) * 25.0f, s = ad * 510.0f - 1.0f;
    w = (a < 0 ? 0 : a > 1 ? 1 : a) * confidence * (s < 0 ? 0 : s > 1 ? 1 : s);
  }
  if ((p.pictureFlags & kPictureMicroWrite) != 0 && c.motion != nullptr &&
      p.microWrite + uint64_t(p.width) * p.height <= c.motion_elements) {
    c.motion[p.microWrite + uint64_t(y) * p.width + x] = ad > 0.08f ? lum : prev + d * 0.125f;
  }
  if (w > 0.0f) {
    const float gd = w * (c.micro - 1.0f) * d;
    F1 y2 = saturate(F1(lum + gd));
    Rgb<F1> px = pull_toward(Rgb<F1>{F1(*r + gd), F1(*g + gd), F1(*b + gd)}, y2);
    *r = saturate(px.r).v, *g = saturate(px.g).v, *b = saturate(px.b).v;
  }
}

// Interleaved gradient noise of output pixels (x, y), in [0, 1), and the
// dither: at most half a code of noise, fading to none at black and white.
// Pixel coordinates are not negative, so t and u are not either and their
// truncations are their floors: two steps each instead of vfloor's five.
template <class V>
VELIO_LANES_INLINE V gradient_noise(V x, V y) {
  const V t = V(0.06711056f) * x + V(0.00583715f) * y;
  const V u = V(52.9829189f) * (t - vtrunc(t));
  return u - vtrunc(u);
}
template <class V>
VELIO_LANES_INLINE V dither_component(V c, V n) {
  const V k = saturate(vmin(c, V(1.0f) - c) * V(510.0f));
  return saturate(c + (n - V(0.5f)) * V(1.0f / 255.0f) * k);
}

// Output codes of RGBA8 pixels: saturated, times 255, rounded half up.
template <class V>
VELIO_LANES_INLINE void store_rgba8(uint8_t* row, uint32_t x, uint32_t count, V r, V g, V b) {
  const V k(255.0f), half(0.5f);
  const V qr = saturate(r) * k + half, qg = saturate(g) * k + half, qb = saturate(b) * k + half;
  if (count == uint32_t(V::kLanes)) {
    pack_rgba8(qr, qg, qb, row + 4ull * x);
    return;
  }
  alignas(32) uint8_t packed[4 * V::kLanes];
  pack_rgba8(qr, qg, qb, packed);
  std::memcpy(row + 4ull * x, packed, 4ull * count);
}

// Where an output row of a group is stored.
struct GroupRow {
  uint8_t* bytes;  // the output row
  uint32_t x_begin, y, middle;
  bool rgba8;
};

// Lanes i0.. of a row after the colour stage and micro-motion: the
// controls, the dither, the bars and the stores. rr, gg, bb hold the lanes'
// colour where the comparison's split controls or the per-pixel stores
// need them.
template <class V, bool kComparison>
VELIO_LANES_INLINE void finish_lanes(const ConvertContext& c, Rgb<V> px, uint32_t i0, const GroupRow& row,
                                     uint32_t count, bool controls, bool any_bar, const bool* bar, const float* xs,
                                     float* rr, float* gg, float* bb) {
  constexpr uint32_t kLanes = V::kLanes;
  const uint32_t x_begin = row.x_begin, middle = row.middle;
  if (controls) {
    const Rgb<V> controlled = picture_controls(c, px);
    if (kComparison && x_begin + i0 < middle) {
      // The unprocessed half keeps its colour.
      alignas(32) float cr_[kLanes], cg_[kLanes], cb_[kLanes];
      controlled.r.store(cr_), controlled.g.store(cg_), controlled.b.store(cb_);
      for (uint32_t i = 0; i < kLanes; ++i) {
        if (x_begin + i0 + i < middle) continue;
        rr[i0 + i] = cr_[i], gg[i0 + i] = cg_[i], bb[i0 + i] = cb_[i];
      }
      px = Rgb<V>{V::load(rr + i0), V::load(gg + i0), V::load(bb + i0)};
    } else {
      px = controlled;
    }
  }
  if (c.dither) {
    const V n = gradient_noise(V::load(xs + i0), V(float(row.y)));
    px = Rgb<V>{dither_component(px.r, n), dither_component(px.g, n), dither_component(px.b, n)};
  }
  if (any_bar) {
    // Bars stay black whatever the controls do.
    const V zero(0.0f);
    alignas(32) float mask[kLanes];
    for (uint32_t i = 0; i < kLanes; ++i) mask[i] = bar[i0 + i] ? 1.0f : 0.0f;
    const auto black = V::load(mask) > zero;
    px = Rgb<V>{select(black, zero, px.r), select(black, zero, px.g), select(black, zero, px.b)};
  }
  const uint32_t n = count - i0 < kLanes ? count - i0 : kLanes;
  if (row.rgba8) {
    store_rgba8(row.bytes, x_begin + i0, n, px.r, px.g, px.b);
  } else {
    px.r.store(rr + i0), px.g.store(gg + i0), px.b.store(bb + i0);
    for (uint32_t i = i0; i < i0 + n; ++i) store_pixel(c.out, x_begin + i, row.y, rr[i], gg[i], bb[i]);
  }
}

// ---- the kernel ------------------------------------------------------------------

// One group, row by row: the samples of the group's (at most) 16 pixels of
// a row, then the colour stage on whole lanes, the per-pixel micro-motion,
// the controls, the dither and the stores on lanes again. Lanes past the
// output repeat its last pixel and are not stored.
template <class V, bool kHdr, bool kComparison, bool kMotion>
void convert_group(const platform::GpuBindings& b, uint32_t gx, uint32_t gy, uint32_t) {
  ConvertContext c;
  convert_context_init(&c, b, kHdr);
  const Parameters& p = *c.p;
  if (c.luma.data == nullptr || c.chroma.data == nullptr || c.out == nullptr || p.right <= p.left ||
      p.bottom <= p.top) {
    return;
  }
  constexpr uint32_t kLanes = V::kLanes;
  const uint32_t x_begin = gx * 16, y_begin = gy * 16;
  const uint32_t out_w = p.width < c.out->width ? p.width : c.out->width;
  const uint32_t out_h = p.height < c.out->height ? p.height : c.out->height;
  if (x_begin >= out_w) return;
  const uint32_t count = out_w - x_begin < 16 ? out_w - x_begin : 16;
  const uint32_t middle = p.width / 2;
  // The row paths take the chroma filter as set: groups that hold some of
  // the comparison's unprocessed half sample pixel by pixel.
  const bool plain = kComparison && x_begin < middle;
  const bool fast = !plain && fast_row_possible(c);
  const bool scaled = !plain && !fast && scaled_row_possible(c);
  const bool neural_rows = !plain && !fast && !scaled && neural_row_possible(c);
  // The comparison's left half is bilinear: only groups wholly right of the
  // middle take the edge-directed rows.
  const bool edge = !fast && !scaled && (!kComparison || x_begin >= middle) && edge_row_possible(c);
  const bool rgba8 = c.out->format == platform::kFormatR8G8B8A8Unorm;
  const uint32_t pixel_bytes = c.out->format == platform::kFormatR16G16B16A16Float ? 8 : 4;
  // A letterboxed picture fits inside the output: pixels whose source lies
  // outside the region are the bars, black, not the region's edge repeated.
  const bool letterbox = c.view_given && (p.filterFlags & kFilterLetterbox) != 0;
  const bool micro = kMotion && !c.hdr_out && (p.pictureFlags & kPictureMicroRead) != 0;
  const bool controls = kMotion && !c.hdr_out && c.controls;
  FastColumns cols;
  ChromaRows rows;
  rows.row[0] = rows.row[1] = -1;
  if (fast) fast_columns_init(c, x_begin, &cols);
  ScaledColumns scaled_cols;
  LumaRows luma_rows;
  luma_rows.row[0] = luma_rows.row[1] = -1;
  if (scaled) scaled_columns_init(c, x_begin, &scaled_cols);
  NeuralColumns neural_cols;
  if (neural_rows) neural_columns_init(c, x_begin, &neural_cols);
  EdgeColumns edge_cols;
  EdgeRows edge_rows;
  if (edge) edge_columns_init(c, x_begin, &edge_cols), edge_rows_init(&edge_rows);
  alignas(32) float xs[16], ys[16], us[16], vs[16], rr[16], gg[16], bb[16];
  bool bar[16] = {};
  bool any_bar = false;
  for (uint32_t i = 0; i < 16; ++i) xs[i] = float(x_begin + i);
  uint8_t* out_bytes = platform::gpu_view_bytes(c.out);
  for (uint32_t y = y_begin; y < y_begin + 16 && y < out_h; ++y) {
    if (fast) {
      if (c.luma.kind == 0) {
        fetch_row_fast<V, uint8_t>(c, cols, &rows, x_begin, count, y, ys, us, vs);
      } else {
        fetch_row_fast<V, uint16_t>(c, cols, &rows, x_begin, count, y, ys, us, vs);
      }
    } else if (scaled) {
      if (c.luma.kind == 0) {
        fetch_row_scaled<V, uint8_t>(c, scaled_cols, &luma_rows, &rows, count, y, ys, us, vs);
      } else {
        fetch_row_scaled<V, uint16_t>(c, scaled_cols, &luma_rows, &rows, count, y, ys, us, vs);
      }
    } else if (neural_rows) {
      if (c.chroma.kind == 0) {
        fetch_row_neural<V, uint8_t>(c, neural_cols, &luma_rows, &rows, count, y, ys, us, vs);
      } else {
        fetch_row_neural<V, uint16_t>(c, neural_cols, &luma_rows, &rows, count, y, ys, us, vs);
      }
    } else if (edge) {
      if (c.luma.kind == 0) {
        fetch_row_edge<V, uint8_t>(c, edge_cols, &edge_rows, &rows, count, y, ys, us, vs);
      } else {
        fetch_row_edge<V, uint16_t>(c, edge_cols, &edge_rows, &rows, count, y, ys, us, vs);
      }
    } else {
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t x = x_begin + i;
        const bool enhanced = !kComparison || x >= middle;
        const PixelSamples s = fetch_pixel(c, x, y, enhanced);
        ys[i] = s.y, us[i] = s.cb, vs[i] = s.cr;
        if (letterbox) {
          float sx, sy;
          source_position(c, x, y, &sx, &sy);
          bar[i] = !(sx >= float(p.left) && sx < float(p.right) && sy >= float(p.top) && sy < float(p.bottom));
          any_bar = any_bar || bar[i];
        }
      }
    }
    for (uint32_t i = count; i < 16; ++i) ys[i] = ys[count - 1], us[i] = us[count - 1], vs[i] = vs[count - 1];
    const GroupRow row{out_bytes + uint64_t(y) * c.out->row_pitch, x_begin, y, middle, rgba8};
    // The next group's piece of this output row, to be written: a store
    // that misses waits in the store queue as a load waits for its line.
    __builtin_prefetch(row.bytes + uint64_t(pixel_bytes) * (x_begin + 16), 1, 3);
    // Without micro-motion, bars or the comparison's split controls a lane
    // goes from its samples to its store in registers.
    const bool fused = !micro && !any_bar && !(kComparison && controls);
    for (uint32_t i0 = 0; i0 < count; i0 += kLanes) {
      Rgb<V> rgb = ycbcr_to_rgb(c, V::load(ys + i0), V::load(us + i0), V::load(vs + i0));
      rgb = kHdr ? colour_hdr(c, rgb) : colour_sdr(c, rgb);
      if (fused) {
        finish_lanes<V, kComparison>(c, rgb, i0, row, count, controls, false, bar, xs, rr, gg, bb);
      } else {
        rgb.r.store(rr + i0), rgb.g.store(gg + i0), rgb.b.store(bb + i0);
      }
    }
    if (!fused) {
      if (any_bar) {
        for (uint32_t i = 0; i < count; ++i) {
          if (bar[i]) rr[i] = gg[i] = bb[i] = 0.0f;
        }
      }
      if (micro) {
        for (uint32_t i = 0; i < count; ++i) {
          const uint32_t x = x_begin + i;
          if (kComparison && x < middle) continue;
          micro_motion(c, x, y, &rr[i], &gg[i], &bb[i]);
        }
      }
      for (uint32_t i0 = 0; i0 < count; i0 += kLanes) {
        const Rgb<V> px{V::load(rr + i0), V::load(gg + i0), V::load(bb + i0)};
        finish_lanes<V, kComparison>(c, px, i0, row, count, controls, any_bar, bar, xs, rr, gg, bb);
      }
    }
    any_bar = false;
  }
}

}  // namespace
}  // namespace media::render::kernels
