// Plane access and output stores shared by the kernels: taps clamped to a
// region, bilinear and limited cubic sampling, sample normalisation and
// the stores of the three output formats.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/platform/gpu/gpu_dispatch.h"

namespace media::render::kernels {

float half_to_float(uint16_t h);
uint16_t float_to_half(float f);  // round to nearest even, saturating to infinity

// Internal linkage: each form's file compiles these with its own
// instruction set, and the linker must not merge them across forms.
namespace {

inline float bits_float(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
inline uint32_t float_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

}  // namespace

// A view's plane as the kernels read it: raw sample values as floats
// (0..255 for 8-bit, 0..65535 for 16-bit, the value itself for float formats).
struct PlaneReader {
  const uint8_t* data;  // null when nothing is bound
  uint32_t pitch;
  uint32_t width, height;
  uint8_t kind;      // 0 u8, 1 u16, 2 f16, 3 f32
  uint8_t channels;  // 1 or 2
  float unit_to_code;  // float planes (the neural picture): value to the luma plane's raw scale
};

void plane_reader_init(PlaneReader* r, const platform::GpuView* view);

namespace {

inline float plane_sample(const PlaneReader& r, uint32_t x, uint32_t y, uint32_t channel) {
  const uint8_t* row = r.data + uint64_t(y) * r.pitch;
  const uint32_t i = x * r.channels + channel;
  switch (r.kind) {
    case 0: return float(row[i]);
    case 1: {
      uint16_t v;
      std::memcpy(&v, row + 2 * i, 2);
      return float(v);
    }
    case 2: {
      uint16_t v;
      std::memcpy(&v, row + 2 * i, 2);
      return half_to_float(v);
    }
    default: {
      float v;
      std::memcpy(&v, row + 4 * i, 4);
      return v;
    }
  }
}

// Tap index for continuous position `p` (in sample units, centres at
// integers), clamped to [lo, hi - 1] and to the plane.
inline void taps(float p, uint32_t lo, uint32_t hi, uint32_t size, int32_t* t0, int32_t* t1, float* f) {
  if (hi > size) hi = size;
  if (lo >= hi) lo = hi == 0 ? 0 : hi - 1;
  const float fl = std::floor(p);
  *f = p - fl;
  int32_t a = int32_t(fl);
  int32_t b = a + 1;
  const int32_t l = int32_t(lo), h = int32_t(hi) - 1;
  a = a < l ? l : (a > h ? h : a);
  b = b < l ? l : (b > h ? h : b);
  *t0 = a;
  *t1 = b;
}

inline float plane_bilinear(const PlaneReader& r, float px, float py, uint32_t left, uint32_t top, uint32_t right,
                            uint32_t bottom, uint32_t channel) {
  int32_t x0, x1, y0, y1;
  float fx, fy;
  taps(px, left, right, r.width, &x0, &x1, &fx);
  taps(py, top, bottom, r.height, &y0, &y1, &fy);
  const float a = plane_sample(r, uint32_t(x0), uint32_t(y0), channel);
  const float b = plane_sample(r, uint32_t(x1), uint32_t(y0), channel);
  const float c = plane_sample(r, uint32_t(x0), uint32_t(y1), channel);
  const float d = plane_sample(r, uint32_t(x1), uint32_t(y1), channel);
  const float t = a + (b - a) * fx;
  const float u = c + (d - c) * fx;
  return t + (u - t) * fy;
}

// The Catmull-Rom weights of the four taps around a position whose
// fraction past the second tap is t. Shared by plane_cubic_limited and the
// kernels' row forms of it, which must give the same bits.
inline void catmull_rom(float t, float w[4]) {
  const float t2 = t * t, t3 = t2 * t;
  w[0] = 0.5f * (-t3 + 2.0f * t2 - t);
  w[1] = 0.5f * (3.0f * t3 - 5.0f * t2 + 2.0f);
  w[2] = 0.5f * (-3.0f * t3 + 4.0f * t2 + t);
  w[3] = 0.5f * (t3 - t2);
}

inline int32_t clamp_index(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

inline void plane_bilinear2(const PlaneReader& r, float px, float py, uint32_t left, uint32_t top, uint32_t right,
                            uint32_t bottom, float* c0, float* c1) {
  *c0 = plane_bilinear(r, px, py, left, top, right, bottom, 0);
  *c1 = plane_bilinear(r, px, py, left, top, right, bottom, 1);
}

}  // namespace

// Catmull-Rom over 4 x 4 taps, limited to the inner 2 x 2 range.
float plane_cubic_limited(const PlaneReader& r, float px, float py, uint32_t left, uint32_t top, uint32_t right,
                          uint32_t bottom);

// Raw sample values to normalised Y (0..1) and C (-0.5..0.5):
// n = (raw - offset) * scale.
void sample_normalisation(bool ten_bit, bool full_range, float* y_offset, float* y_scale, float* c_offset,
                          float* c_scale);

// Writes one pixel into an RGBA8, RGB10A2 or RGBA16F view (alpha 1).
void store_pixel(const platform::GpuView* out, uint32_t x, uint32_t y, float r, float g, float b);

}  // namespace media::render::kernels
