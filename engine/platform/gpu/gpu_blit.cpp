#include "engine/platform/gpu/gpu_blit.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace media::platform {

namespace {

// Full-screen triangle: vertices 0, 1, 2 at texture coordinates (0, 0),
// (2, 0), (0, 2), so the viewport is covered by its top-left quarter.
void blit_vertex(const GpuBindings&, uint32_t vertex, uint32_t, GpuVertexOutput* out) {
  const float u = float((vertex << 1) & 2u);
  const float v = float(vertex & 2u);
  out->position[0] = u * 2.0f - 1.0f;
  out->position[1] = 1.0f - v * 2.0f;
  out->position[2] = 0.0f;
  out->position[3] = 1.0f;
  out->varyings[0] = u;
  out->varyings[1] = v;
}

inline void clamp_index(int32_t* i, int32_t size) {
  if (*i < 0) *i = 0;
  if (*i >= size) *i = size - 1;
}

inline void sample_at(const GpuView& p, const Blit& b, float tu, float tv, float rgba[4]) {
  const float u = (b.origin[0] + tu * b.span[0]) * b.extent[0];
  const float v = (b.origin[1] + tv * b.span[1]) * b.extent[1];
  gpu_blit_sample(p, b.limit, u, v, rgba);
}

const Blit& constants_of(const GpuBindings& bindings, Blit* storage) {
  std::memcpy(storage, gpu_bound_constants(bindings, 0), sizeof(Blit));
  return *storage;
}

void blit_quad(const GpuBindings& bindings, const GpuQuad& quad, GpuQuadOutput* out) {
  Blit storage;
  const Blit& b = constants_of(bindings, &storage);
  const GpuView* picture = gpu_bound_view(bindings, 1, 0);
  for (uint32_t i = 0; i < 4; ++i) {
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
  const float t = float(int32_t(x));
  return t > x ? t - 1.0f : t;
}

// The common row: an RGBA8 picture with v constant along the row. The same
// operations in the same order as gpu_blit_sample, lane by lane, so the
// bytes agree with it; the row's vertical taps are found once.
void blit_row_rgba8(const GpuView& p, const Blit& b, const GpuSpan& span, float* rgba) {
  float v = (b.origin[1] + span.start[1] * b.span[1]) * b.extent[1];
  if (v > b.limit[1]) v = b.limit[1];
  const float y = v * float(p.height) - 0.5f;
  const float fy0 = floor_of(y);
  const float wy = y - fy0;
  int32_t y0 = int32_t(fy0), y1 = y0 + 1;
  clamp_index(&y0, int32_t(p.height));
  clamp_index(&y1, int32_t(p.height));
  const uint8_t* row0 = p.resource->memory + p.offset + uint64_t(y0) * p.row_pitch;
  const uint8_t* row1 = p.resource->memory + p.offset + uint64_t(y1) * p.row_pitch;
  const int32_t w = int32_t(p.width);
  constexpr float k = 1.0f / 255.0f;
#if defined(__SSE2__)
  const __m128 vk = _mm_set1_ps(k);
  const __m128 vwy = _mm_set1_ps(wy);
  const __m128i zero = _mm_setzero_si128();
  auto texel = [&](const uint8_t* t) {
    int32_t word = 0;
    std::memcpy(&word, t, 4);
    const __m128i bytes = _mm_cvtsi32_si128(word);
    return _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero)), vk);
  };
#endif
  for (uint32_t i = 0; i < span.count; ++i) {
    float u = (b.origin[0] + (span.start[0] + float(i) * span.step_x[0]) * b.span[0]) * b.extent[0];
    if (u > b.limit[0]) u = b.limit[0];
    const float x = u * float(p.width) - 0.5f;
    const float fx0 = floor_of(x);
    const float wx = x - fx0;
    int32_t x0 = int32_t(fx0), x1 = x0 + 1;
    clamp_index(&x0, w);
    clamp_index(&x1, w);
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

void blit_span(const GpuBindings& bindings, const GpuSpan& span, float* rgba) {
  Blit storage;
  const Blit& b = constants_of(bindings, &storage);
  const GpuView* picture = gpu_bound_view(bindings, 1, 0);
  if (picture != nullptr && picture->format == kFormatR8G8B8A8Unorm && span.step_x[1] == 0.0f) {
    return blit_row_rgba8(*picture, b, span, rgba);
  }
  for (uint32_t i = 0; i < span.count; ++i) {
    float* out = rgba + i * 4;
    if (picture == nullptr) {
      out[0] = out[1] = out[2] = out[3] = 0.0f;
      continue;
    }
    sample_at(*picture, b, span.start[0] + float(i) * span.step_x[0], span.start[1] + float(i) * span.step_x[1], out);
  }
}

const GpuVertexKernel kBlitVertex{"blit_vertex", 2, blit_vertex};
const GpuPixelKernel kBlitPixel{"blit_pixel", 2, blit_quad, blit_span};

}  // namespace

const GpuVertexKernel* gpu_blit_vertex_kernel() { return &kBlitVertex; }
const GpuPixelKernel* gpu_blit_pixel_kernel() { return &kBlitPixel; }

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
    const float top = t00[c] + (t10[c] - t00[c]) * wx;
    const float bottom = t01[c] + (t11[c] - t01[c]) * wx;
    rgba[c] = top + (bottom - top) * wy;
  }
}

}  // namespace media::platform
