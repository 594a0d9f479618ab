/*
 * Draws a picture over a target with bilinear filtering, using one full-screen triangle. The
 * vertex kernel produces texture coordinates, and the pixel kernels turn them into colours by
 * quads, by float spans or straight into RGBA8 bytes. For the last, blit_prepare tabulates the
 * horizontal taps of a draw, and blit_span_rgba8 uses that table or falls back to blit_span. The
 * row paths repeat the arithmetic of gpu_blit_sample in the same order, so a change to one has to
 * be made in all of them. The processor's SIMD level picks the kernel.
 */
#include "engine/platform/gpu/gpu_blit.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace media::platform {

namespace {

// Full-screen triangle: vertices 0, 1, 2 at texture coordinates (0, 0),
// (2, 0), (0, 2), so the viewport is covered by its top-left quarter.
void blit_vertex(const GpuBindings&, uint32_t vertex, uint32_t, GpuVertexOutput* out) {
  // The three positions come out as (-1, 1), (3, 1) and (-1, -3). Inside the visible square u and
  // v run from 0 to 1, with v growing downwards while y falls.
  const float u = float((vertex << 1) & 2u);
  const float v = float(vertex & 2u);
  out->position[0] = u * 2.0f - 1.0f;
  out->position[1] = 1.0f - v * 2.0f;
  out->position[2] = 0.0f;
  out->position[3] = 1.0f;
  out->varyings[0] = u;
  out->varyings[1] = v;
}

// Repeats the edge texel: -1 becomes 0, and `size` becomes size - 1. A size of 0 would yield -1,
// so a picture needs at least one row and one column.
inline void clamp_index(int32_t* i, int32_t size) {
  if (*i < 0) *i = 0;
  if (*i >= size) *i = size - 1;
}

// Maps a position on the target to one in the picture: with origin 0.25, span 0.5 and extent 1, a
// `tu` of 0.5 gives u = 0.5.
inline void sample_at(const GpuView& p, const Blit& b, float tu, float tv, float rgba[4]) {
  const float u = (b.origin[0] + tu * b.span[0]) * b.extent[0];
  const float v = (b.origin[1] + tv * b.span[1]) * b.extent[1];
  gpu_blit_sample(p, b.limit, u, v, rgba);
}

// Copying the bytes avoids any demand on the alignment of the bound memory. The result refers to
// `storage` and is valid only as long as that is.
const Blit& constants_of(const GpuBindings& bindings, Blit* storage) {
  std::memcpy(storage, gpu_bound_constants(bindings, 0), sizeof(Blit));
  return *storage;
}

void blit_quad(const GpuBindings& bindings, const GpuQuad& quad, GpuQuadOutput* out) {
  Blit storage;
  const Blit& b = constants_of(bindings, &storage);
  const GpuView* picture = gpu_bound_view(bindings, 1, 0);
  for (uint32_t i = 0; i < 4; ++i) {
    // With no picture bound the pixels become zero in all four channels, the same answer blit_span
    // gives.
    if (picture == nullptr) {
      for (float& c : out->colour[i]) c = 0.0f;
      continue;
    }
    sample_at(*picture, b, quad.varyings[0][i], quad.varyings[1][i], out->colour[i]);
  }
}

// floor() without the library call that baseline x86-64 makes of it; exact
// for the coordinates a picture can have.
inline float floor_of(float x) {
  // The cast truncates towards zero, which is one too high for negative fractions: -0.5 becomes 0,
  // and since 0 > -0.5 the result is -1. x has to fit an int32_t.
  const float t = float(int32_t(x));
  return t > x ? t - 1.0f : t;
}

// Column i of a span: its horizontal taps and weight, as gpu_blit_sample
// finds them.
struct ColumnTap {
  // Already clamped to the picture, so both may name the same column at an edge.
  int32_t x0, x1;
  // The share of x1: 0 takes x0 alone, and 0.25 takes a quarter of x1.
  float wx;
};

inline ColumnTap column_tap(const GpuView& p, const Blit& b, const GpuSpan& span, uint32_t i) {
  float u = (b.origin[0] + (span.start[0] + float(i) * span.step_x[0]) * b.span[0]) * b.extent[0];
  if (u > b.limit[0]) u = b.limit[0];
  // Subtracting a half measures from texel centres. In a picture 4 wide, u = 0.5 gives x = 1.5, so
  // columns 1 and 2 are mixed evenly. u = 0 gives -0.5, so the columns are -1 and 0.
  const float x = u * float(p.width) - 0.5f;
  const float fx0 = floor_of(x);
  // The weight is taken from the unclamped floor. Where clamping makes both taps equal, as at the
  // left edge, the weight no longer affects the colour.
  ColumnTap t{int32_t(fx0), int32_t(fx0) + 1, x - fx0};
  clamp_index(&t.x0, int32_t(p.width));
  clamp_index(&t.x1, int32_t(p.width));
  return t;
}

// The row's vertical taps, as gpu_blit_sample finds them.
struct RowTaps {
  const uint8_t* row0;
  const uint8_t* row1;
  float wy;
};

// Reads only the span's first v, so it holds only when v is constant along the span. Both callers
// are reached after row_rgba8 has checked that.
RowTaps row_taps(const GpuView& p, const Blit& b, const GpuSpan& span) {
  float v = (b.origin[1] + span.start[1] * b.span[1]) * b.extent[1];
  if (v > b.limit[1]) v = b.limit[1];
  const float y = v * float(p.height) - 0.5f;
  const float fy0 = floor_of(y);
  int32_t y0 = int32_t(fy0), y1 = y0 + 1;
  clamp_index(&y0, int32_t(p.height));
  clamp_index(&y1, int32_t(p.height));
  const uint8_t* base = p.resource->memory + p.offset;
  // The row offsets are multiplied in 64 bits, so they do not wrap at 32 bits in a large picture.
  return RowTaps{base + uint64_t(y0) * p.row_pitch, base + uint64_t(y1) * p.row_pitch, y - fy0};
}

// The common row: an RGBA8 picture with v constant along the row. The same
// operations in the same order as gpu_blit_sample, lane by lane, so the
// bytes agree with it; the row's vertical taps are found once.
void blit_row_rgba8(const GpuView& p, const Blit& b, const GpuSpan& span, float* rgba) {
  const RowTaps r = row_taps(p, b, span);
  const uint8_t* row0 = r.row0;
  const uint8_t* row1 = r.row1;
  const float wy = r.wy;
  // The row paths here all multiply by this same rounded reciprocal. Dividing by 255 in one of
  // them could change the last bit of a result.
  constexpr float k = 1.0f / 255.0f;
#if defined(__SSE2__)
  const __m128 vk = _mm_set1_ps(k);
  const __m128 vwy = _mm_set1_ps(wy);
  const __m128i zero = _mm_setzero_si128();
  auto texel = [&](const uint8_t* t) {
    int32_t word = 0;
    std::memcpy(&word, t, 4);
    // Unpacking against zero twice widens four bytes to four 32-bit integers, ready for conversion
    // to floats in 0 to 1. The memcpy allows a texel at any address.
    const __m128i bytes = _mm_cvtsi32_si128(word);
    return _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero)), vk);
  };
#endif
  for (uint32_t i = 0; i < span.count; ++i) {
    const ColumnTap tap = column_tap(p, b, span, i);
    const int32_t x0 = tap.x0, x1 = tap.x1;
    const float wx = tap.wx;
    // a and c are the left and right texels of the upper row, d and e those of the lower. The
    // fixed 4 bytes per texel rest on the format check in row_rgba8.
    const uint8_t* a = row0 + uint64_t(x0) * 4;
    const uint8_t* c = row0 + uint64_t(x1) * 4;
    const uint8_t* d = row1 + uint64_t(x0) * 4;
    const uint8_t* e = row1 + uint64_t(x1) * 4;
    float* out = rgba + i * 4;
#if defined(__SSE2__)
    const __m128 vwx = _mm_set1_ps(wx);
    const __m128 t00 = texel(a), t10 = texel(c), t01 = texel(d), t11 = texel(e);
    const __m128 top = _mm_add_ps(t00, _mm_mul_ps(_mm_sub_ps(t10, t00), vwx));
    const __m128 bottom = _mm_add_ps(t01, _mm_mul_ps(_mm_sub_ps(t11, t01), vwx));
    _mm_storeu_ps(out, _mm_add_ps(top, _mm_mul_ps(_mm_sub_ps(bottom, top), vwy)));
#else
    for (int ch = 0; ch < 4; ++ch) {
      const float t00 = float(a[ch]) * k, t10 = float(c[ch]) * k;
      const float t01 = float(d[ch]) * k, t11 = float(e[ch]) * k;
      const float top = t00 + (t10 - t00) * wx;
      const float bottom = t01 + (t11 - t01) * wx;
      out[ch] = top + (bottom - top) * wy;
    }
#endif
  }
}

// The common row: an RGBA8 picture with v constant along the row.
bool row_rgba8(const GpuView* picture, const GpuSpan& span) {
  // The comparison is exact on purpose: with any slope in v, later pixels could need other rows
  // than the ones found for the first.
  return picture != nullptr && picture->format == kFormatR8G8B8A8Unorm && span.step_x[1] == 0.0f;
}

void blit_span(const GpuBindings& bindings, const GpuSpan& span, float* rgba) {
  Blit storage;
  const Blit& b = constants_of(bindings, &storage);
  const GpuView* picture = gpu_bound_view(bindings, 1, 0);
  if (row_rgba8(picture, span)) return blit_row_rgba8(*picture, b, span, rgba);
  for (uint32_t i = 0; i < span.count; ++i) {
    float* out = rgba + i * 4;
    if (picture == nullptr) {
      out[0] = out[1] = out[2] = out[3] = 0.0f;
      continue;
    }
    // Each position is computed from the start and not by repeated addition, so rounding does not
    // build up along the span, and column_tap gets the same u for the same i.
    sample_at(*picture, b, span.start[0] + float(i) * span.step_x[0], span.start[1] + float(i) * span.step_x[1], out);
  }
}

// ---- per-draw column taps -------------------------------------------------------
//
// Along a row of the full-screen triangle u depends on the column alone when
// it does not change down the target (step_y 0: plane_at then adds an exact
// zero), so each column's horizontal taps and weight are found once per draw
// from the first row's spans with the operations of gpu_blit_sample, and
// every row reuses them. Words: [0] kTapsReady or kTapsRefused, then per
// column x at 4 + 3x: x0 x 4, x1 x 4 (byte offsets in a row), wx's bits.

constexpr uint32_t kTapsReady = 1, kTapsRefused = 2;

void blit_prepare(const GpuBindings& bindings, const GpuSpan& span, uint32_t* words) {
  Blit storage;
  const Blit& b = constants_of(bindings, &storage);
  const GpuView* picture = gpu_bound_view(bindings, 1, 0);
  // A refusal holds for the rest of the table's use: a later span that fits must not mark it ready
  // while other columns are unfilled.
  if (words[0] == kTapsRefused) return;
  // The table serves only a row with constant v, a u that does not change down the target, and
  // columns that lie inside the prepared range. The sign of span.x is tested before the cast,
  // which would turn a negative into a huge column.
  if (!row_rgba8(picture, span) || span.step_y[0] != 0.0f || span.x < 0 ||
      uint32_t(span.x) + span.count > kGpuSpanPreparedColumns) {
    words[0] = kTapsRefused;
    return;
  }
  for (uint32_t i = 0; i < span.count; ++i) {
    const ColumnTap t = column_tap(*picture, b, span, i);
    // Indexed by target column, so the spans of a row fill separate parts: for a span at x = 8, i
    // = 2 is column 10, at words 34 to 36.
    uint32_t* tap = words + 4 + 3 * (uint32_t(span.x) + i);
    tap[0] = uint32_t(t.x0) * 4;
    tap[1] = uint32_t(t.x1) * 4;
    // Stores the bits of the float unchanged; assigning it would convert the weight to an integer
    // and lose the fraction.
    std::memcpy(&tap[2], &t.wx, 4);
  }
  words[0] = kTapsReady;
}

// The pointer already stands at the span's first column, so the row functions index from 0. Null
// sends the caller to the general path. The span must lie within columns that blit_prepare has
// filled.
inline const uint32_t* taps_of(const GpuSpan& span) {
  return span.prepared != nullptr && span.prepared[0] == kTapsReady ? span.prepared + 4 + 3 * uint32_t(span.x)
                                                                     : nullptr;
}

// The plain forms, operation for operation those of gpu_blit_sample and of
// gpu_texel_store's RGBA8 store.
void taps_rgba8_scalar(const RowTaps& r, const uint32_t* taps, uint32_t count, uint8_t* dst) {
  constexpr float k = 1.0f / 255.0f;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t* tap = taps + 3 * i;
    float wx;
    std::memcpy(&wx, &tap[2], 4);
    const uint8_t *a = r.row0 + tap[0], *c = r.row0 + tap[1], *d = r.row1 + tap[0], *e = r.row1 + tap[1];
    for (int ch = 0; ch < 4; ++ch) {
      const float t00 = float(a[ch]) * k, t10 = float(c[ch]) * k;
      const float t01 = float(d[ch]) * k, t11 = float(e[ch]) * k;
      const float top = t00 + (t10 - t00) * wx;
      const float bottom = t01 + (t11 - t01) * wx;
      float o = top + (bottom - top) * r.wy;
      // Written so that NaN fails the first comparison and becomes 0, matching the SIMD forms.
      o = o > 0.0f ? (o < 1.0f ? o : 1.0f) : 0.0f;
      // Adding a half before truncation rounds to the nearest value: 0.5 gives 127.5 + 0.5, stored
      // as 128.
      dst[i * 4 + ch] = uint8_t(uint32_t(o * 255.0f + 0.5f));
    }
  }
}

#if defined(__SSE2__)
// One texel pair {texel at a, texel at c} as 8 bytes.
inline __m128i texel_pair(const uint8_t* a, const uint8_t* c) {
  int32_t wa = 0, wc = 0;
  std::memcpy(&wa, a, 4);
  std::memcpy(&wc, c, 4);
  return _mm_unpacklo_epi32(_mm_cvtsi32_si128(wa), _mm_cvtsi32_si128(wc));
}

void taps_rgba8_sse2(const RowTaps& r, const uint32_t* taps, uint32_t count, uint8_t* dst) {
  const __m128 k = _mm_set1_ps(1.0f / 255.0f), vwy = _mm_set1_ps(r.wy);
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), scale = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
  const __m128i z = _mm_setzero_si128();
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t* tap = taps + 3 * i;
    float wx;
    std::memcpy(&wx, &tap[2], 4);
    const __m128 vwx = _mm_set1_ps(wx);
    // After widening to 16 bits, the low half holds the left texel and the high half the right
    // one, so the unpacklo and unpackhi below separate t00 from t10. The lower row is handled
    // alike.
    const __m128i top16 = _mm_unpacklo_epi8(texel_pair(r.row0 + tap[0], r.row0 + tap[1]), z);
    const __m128i bottom16 = _mm_unpacklo_epi8(texel_pair(r.row1 + tap[0], r.row1 + tap[1]), z);
    const __m128 t00 = _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(top16, z)), k);
    const __m128 t10 = _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(top16, z)), k);
    const __m128 t01 = _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(bottom16, z)), k);
    const __m128 t11 = _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(bottom16, z)), k);
    const __m128 top = _mm_add_ps(t00, _mm_mul_ps(_mm_sub_ps(t10, t00), vwx));
    const __m128 bottom = _mm_add_ps(t01, _mm_mul_ps(_mm_sub_ps(t11, t01), vwx));
    // maxps answers its second operand for NaN, so NaN stores 0 as saturate does.
    const __m128 o = _mm_min_ps(_mm_max_ps(_mm_add_ps(top, _mm_mul_ps(_mm_sub_ps(bottom, top), vwy)), zero), one);
    const __m128i q = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(o, scale), half));
    // The lanes are already within 0 to 255, so neither saturating pack alters them; the low four
    // bytes are the finished pixel.
    const int32_t word = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(q, q), q));
    std::memcpy(dst + i * 4, &word, 4);
  }
}

// Here the pair is the same tap of two neighbouring pixels, not the two taps of one pixel as in
// the SSE2 form. The target attribute permits AVX2 instructions in a baseline build, so this must
// run only on a processor that has them.
__attribute__((target("avx2"))) inline __m256 texels(const uint8_t* row, uint32_t p, uint32_t q, __m256 k) {
  return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(texel_pair(row + p, row + q))), k);
}

// Two pixels a step: pixel i in the low lane, i + 1 in the high one.
__attribute__((target("avx2"))) void taps_rgba8_avx2(const RowTaps& r, const uint32_t* taps, uint32_t count,
                                                     uint8_t* dst) {
  const __m256 k = _mm256_set1_ps(1.0f / 255.0f), vwy = _mm256_set1_ps(r.wy);
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f), scale = _mm256_set1_ps(255.0f),
               half = _mm256_set1_ps(0.5f);
  uint32_t i = 0;
  for (; i + 2 <= count; i += 2) {
    // Two table entries are read at once: words 0 to 2 belong to pixel i and words 3 to 5 to pixel
    // i + 1.
    const uint32_t* tap = taps + 3 * i;
    float wp, wq;
    std::memcpy(&wp, &tap[2], 4);
    std::memcpy(&wq, &tap[5], 4);
    // _mm256_set_m128 takes the high half first, so the weight of pixel i + 1 comes before that of
    // pixel i.
    const __m256 vwx = _mm256_set_m128(_mm_set1_ps(wq), _mm_set1_ps(wp));
    const __m256 t00 = texels(r.row0, tap[0], tap[3], k), t10 = texels(r.row0, tap[1], tap[4], k);
    const __m256 t01 = texels(r.row1, tap[0], tap[3], k), t11 = texels(r.row1, tap[1], tap[4], k);
    const __m256 top = _mm256_add_ps(t00, _mm256_mul_ps(_mm256_sub_ps(t10, t00), vwx));
    const __m256 bottom = _mm256_add_ps(t01, _mm256_mul_ps(_mm256_sub_ps(t11, t01), vwx));
    const __m256 o =
        _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(top, _mm256_mul_ps(_mm256_sub_ps(bottom, top), vwy)), zero), one);
    const __m256i q = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(o, scale), half));
    // The halves are packed as two 128-bit values because the 256-bit pack works within each lane
    // and would leave the two pixels apart.
    const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i * 4), _mm_packus_epi16(words, words));
  }
  // An odd count leaves one pixel, for example pixel 6 of 7. The SSE2 form applies the same
  // operations, so its bytes match.
  if (i < count) taps_rgba8_sse2(r, taps + 3 * i, count - i, dst + i * 4);
}
#endif

using TapsRgba8 = void (*)(const RowTaps&, const uint32_t*, uint32_t, uint8_t*);

// The row function is a template argument, so each instance is a plain function that fits the
// kernel's pointer field.
template <TapsRgba8 taps_rgba8>
void blit_span_rgba8(const GpuBindings& bindings, const GpuSpan& span, uint8_t* dst) {
  Blit storage;
  const Blit& b = constants_of(bindings, &storage);
  const GpuView* picture = gpu_bound_view(bindings, 1, 0);
  const uint32_t* taps = taps_of(span);
  // The picture and the span are checked again because a ready table holds horizontal taps only
  // and says nothing about v in this span.
  if (taps != nullptr && row_rgba8(picture, span)) return taps_rgba8(row_taps(*picture, b, span), taps, span.count, dst);
  // Sized for the longest span, so span.count must not exceed kGpuSpanMax.
  float rgba[kGpuSpanMax * 4];
  blit_span(bindings, span, rgba);
  gpu_texel_store_rgba8_row(rgba, span.count, dst);
}

const GpuVertexKernel kBlitVertex{"blit_vertex", 2, blit_vertex};
const GpuPixelKernel kBlitPixelScalar{"blit_pixel", 2, blit_quad, blit_span, blit_prepare,
                                      blit_span_rgba8<taps_rgba8_scalar>};
#if defined(__SSE2__)
// Differs from the scalar kernel only in its RGBA8 row function; quads and float spans run the
// same code.
const GpuPixelKernel kBlitPixelSse2{"blit_pixel", 2, blit_quad, blit_span, blit_prepare,
                                    blit_span_rgba8<taps_rgba8_sse2>};
const GpuPixelKernel kBlitPixelAvx2{"blit_pixel", 2, blit_quad, blit_span, blit_prepare,
                                    blit_span_rgba8<taps_rgba8_avx2>};
#endif

}  // namespace

const GpuVertexKernel* gpu_blit_vertex_kernel() { return &kBlitVertex; }
const GpuPixelKernel* gpu_blit_pixel_kernel() { return gpu_blit_pixel_kernel_at(cpu_simd_level()); }

// Lets a caller choose a level other than the probed one. A level above what the processor
// supports would execute instructions it lacks. Builds without SSE2 answer the scalar kernel for
// every level.
const GpuPixelKernel* gpu_blit_pixel_kernel_at(SimdLevel level) {
#if defined(__SSE2__)
  if (level >= kSimdAvx2) return &kBlitPixelAvx2;
  if (level >= kSimdSse2) return &kBlitPixelSse2;
#endif
  (void)level;
  return &kBlitPixelScalar;
}

// The reference for the paths above. It takes the texel size from p.stride and leaves decoding to
// gpu_texel_load, so it is not tied to RGBA8. `limit` caps u and v from above only; low
// coordinates are caught by clamp_index.
void gpu_blit_sample(const GpuView& p, const float limit[2], float u, float v, float rgba[4]) {
  if (u > limit[0]) u = limit[0];
  if (v > limit[1]) v = limit[1];
  const float x = u * float(p.width) - 0.5f;
  const float y = v * float(p.height) - 0.5f;
  const float fx0 = floor_of(x);
  const float fy0 = floor_of(y);
  const float wx = x - fx0;
  const float wy = y - fy0;
  int32_t x0 = int32_t(fx0), y0 = int32_t(fy0);
  int32_t x1 = x0 + 1, y1 = y0 + 1;
  clamp_index(&x0, int32_t(p.width));
  clamp_index(&x1, int32_t(p.width));
  clamp_index(&y0, int32_t(p.height));
  clamp_index(&y1, int32_t(p.height));
  const uint8_t* base = p.resource->memory + p.offset;
  float t00[4], t10[4], t01[4], t11[4];
  gpu_texel_load(p.format, base + uint64_t(y0) * p.row_pitch + uint64_t(x0) * p.stride, t00);
  gpu_texel_load(p.format, base + uint64_t(y0) * p.row_pitch + uint64_t(x1) * p.stride, t10);
  gpu_texel_load(p.format, base + uint64_t(y1) * p.row_pitch + uint64_t(x0) * p.stride, t01);
  gpu_texel_load(p.format, base + uint64_t(y1) * p.row_pitch + uint64_t(x1) * p.stride, t11);
  for (int c = 0; c < 4; ++c) {
    // Mixes across each row first and then between the rows. With upper texels 0 and 1, lower
    // texels 1 and 1, wx 0.25 and wy 0.5, top is 0.25, bottom is 1 and the result is 0.625.
    // Another order could round differently from the row paths.
    const float top = t00[c] + (t10[c] - t00[c]) * wx;
    const float bottom = t01[c] + (t11[c] - t01[c]) * wx;
    rgba[c] = top + (bottom - top) * wy;
  }
}

}  // namespace media::platform
