/*
 * Supports the conversion kernels at both ends of a pixel's path: it describes and samples input
 * planes, gives the constants that normalise their codes, supplies transfer curves as tables, and
 * packs the finished colour into the output format. The half-float conversions work on bit
 * patterns, and store_pixel relies on one of them for float targets. The curve tables are the only
 * shared state, built together on first use and read-only afterwards.
 */
#include "engine/render/kernels/kernel_support.h"

#include <cmath>

#include "engine/render/kernels/colour.h"

namespace media::render::kernels {

float half_to_float(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1Fu;
  uint32_t mantissa = h & 0x3FFu;
  uint32_t bits = 0;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // Each shift lowers the exponent by one until the implicit leading bit appears. For h = 1
      // that takes ten shifts, e ends at 9, and the exponent field 103 gives 2^-24.
      int e = -1;
      do {
        ++e;
        mantissa <<= 1;
      } while ((mantissa & 0x400u) == 0);
      bits = sign | uint32_t(127 - 15 - e) << 23 | (mantissa & 0x3FFu) << 13;
    }
  } else if (exponent == 31) {
    bits = sign | 0x7F800000u | mantissa << 13;
  } else {
    bits = sign | (exponent + 112) << 23 | mantissa << 13;
  }
  return bits_float(bits);
}

// Rounds to nearest, ties to even. NaN stays NaN as a quiet one with its payload dropped, and the
// sign survives even when the value becomes zero.
uint16_t float_to_half(float f) {
  const uint32_t bits = float_bits(f);
  const uint16_t sign = uint16_t((bits >> 16) & 0x8000u);
  const uint32_t abs = bits & 0x7FFFFFFFu;
  if (abs >= 0x7F800000u) return uint16_t(sign | 0x7C00u | (abs > 0x7F800000u ? 0x200u : 0u));
  if (abs >= 0x477FF000u) return uint16_t(sign | 0x7C00u);  // rounds above 65504
  if (abs < 0x38800000u) {  // below the smallest normal half: subnormal or zero
    if (abs < 0x33000000u) return sign;
    // Exact round-to-nearest-even through the float unit: subnormal halves
    // are multiples of 2^-24.
    const float scaled = bits_float(abs) * 16777216.0f;  // in units of 2^-24, < 1024
    // Needs the default rounding mode. A result of 1024 is still right: it is 0x400, the smallest
    // normal half.
    return uint16_t(sign | uint16_t(std::nearbyint(scaled)));
  }
  // Moves the exponent bias from 127 to 15, so 1.0f (0x3F800000) becomes 0x3C00.
  uint32_t h = ((abs >> 13) - (112u << 10));
  const uint32_t rest = abs & 0x1FFFu;
  // A carry out of the mantissa raises the exponent, which is the correct next value. It can't
  // reach infinity, since such inputs returned earlier.
  if (rest > 0x1000u || (rest == 0x1000u && (h & 1u) != 0)) ++h;
  return uint16_t(sign | h);
}

// A missing view, a resource that is not a 2D texture or an unlisted format leaves the reader with
// null data. kind tells the sample encoding: 0 for 8-bit, 1 for 16-bit, 2 for half and 3 for
// float.
void plane_reader_init(PlaneReader* r, const platform::GpuView* view) {
  *r = PlaneReader{nullptr, 0, 0, 0, 0, 1, 1.0f};
  if (view == nullptr || view->resource == nullptr || view->resource->desc.dimension != platform::kDimensionTexture2D) {
    return;
  }
  switch (view->format) {
    case platform::kFormatR8Unorm: r->kind = 0, r->channels = 1; break;
    case platform::kFormatR8G8Unorm: r->kind = 0, r->channels = 2; break;
    case platform::kFormatR16Unorm: r->kind = 1, r->channels = 1; break;
    case platform::kFormatR16G16Unorm: r->kind = 1, r->channels = 2; break;
    case platform::kFormatR16Float: r->kind = 2, r->channels = 1; break;
    case platform::kFormatR32Float: r->kind = 3, r->channels = 1; break;
    default: return;
  }
  r->data = platform::gpu_view_bytes(view);
  r->pitch = view->row_pitch;
  r->width = view->width;
  r->height = view->height;
}

// Filters channel 0 with 4x4 Catmull-Rom weights, rows first. The rectangle excludes right and
// bottom, and taps outside it repeat its edge, so neighbouring content never bleeds in. An empty
// rectangle gives 0. For px = 10.25 the taps are columns 9 to 12 with fraction 0.25.
float plane_cubic_limited(const PlaneReader& r, float px, float py, uint32_t left, uint32_t top, uint32_t right,
                          uint32_t bottom) {
  if (right > r.width) right = r.width;
  if (bottom > r.height) bottom = r.height;
  if (right <= left || bottom <= top) return 0.0f;
  const float fx0 = std::floor(px), fy0 = std::floor(py);
  const int32_t x0 = int32_t(fx0), y0 = int32_t(fy0);
  float wx[4], wy[4];
  catmull_rom(px - fx0, wx);
  catmull_rom(py - fy0, wy);
  const int32_t l = int32_t(left), t = int32_t(top), rr = int32_t(right) - 1, b = int32_t(bottom) - 1;
  float sum = 0.0f, lo = 1e30f, hi = -1e30f;
  for (int j = 0; j < 4; ++j) {
    const uint32_t yy = uint32_t(clamp_index(y0 - 1 + j, t, b));
    float row = 0.0f;
    for (int i = 0; i < 4; ++i) {
      const float s = plane_sample(r, uint32_t(clamp_index(x0 - 1 + i, l, rr)), yy, 0);
      row += wx[i] * s;
      // Only the four texels around the position set the limits; clamping to them removes the
      // overshoot that negative cubic weights cause at sharp edges.
      if ((i == 1 || i == 2) && (j == 1 || j == 2)) {
        lo = s < lo ? s : lo;
        hi = s > hi ? s : hi;
      }
    }
    sum += wy[j] * row;
  }
  return sum < lo ? lo : (sum > hi ? hi : sum);
}

// Offsets and scales are in raw sample units, for (raw - offset) * scale. Limited ten-bit luma has
// offset 4096 and scale 1/56064, so white, code 940 or raw 60160, gives exactly 1.
void sample_normalisation(bool ten_bit, bool full_range, float* y_offset, float* y_scale, float* c_offset,
                          float* c_scale) {
  // 16-bit samples hold 10-bit codes in their high bits (P010).
  const float raw_per_code = ten_bit ? 64.0f : 1.0f;
  const float s = ten_bit ? 4.0f : 1.0f;
  const float largest = ten_bit ? 1023.0f : 255.0f;
  if (full_range) {
    *y_offset = 0.0f;
    *y_scale = 1.0f / (largest * raw_per_code);
    *c_offset = 128.0f * s * raw_per_code;
    *c_scale = 1.0f / (largest * raw_per_code);
  } else {
    *y_offset = 16.0f * s * raw_per_code;
    *y_scale = 1.0f / (219.0f * s * raw_per_code);
    *c_offset = 128.0f * s * raw_per_code;
    *c_scale = 1.0f / (224.0f * s * raw_per_code);
  }
}

// The caller must keep x and y inside the view, as nothing here checks them. Unorm targets clamp
// to 0..1 and round, while the float target keeps values beyond that range. Other formats write
// nothing.
void store_pixel(const platform::GpuView* out, uint32_t x, uint32_t y, float r, float g, float b) {
  uint8_t* p = platform::gpu_view_bytes(out) + uint64_t(y) * out->row_pitch;
  auto code = [](float c, float scale) {
    c = c < 0.0f ? 0.0f : (c > 1.0f ? 1.0f : c);
    return uint32_t(c * scale + 0.5f);
  };
  switch (out->format) {
    case platform::kFormatR8G8B8A8Unorm: {
      uint8_t* q = p + 4ull * x;
      q[0] = uint8_t(code(r, 255.0f));
      q[1] = uint8_t(code(g, 255.0f));
      q[2] = uint8_t(code(b, 255.0f));
      q[3] = 255;
      break;
    }
    case platform::kFormatR10G10B10A2Unorm: {
      const uint32_t v = code(r, 1023.0f) | code(g, 1023.0f) << 10 | code(b, 1023.0f) << 20 | 3u << 30;
      std::memcpy(p + 4ull * x, &v, 4);
      break;
    }
    case platform::kFormatR16G16B16A16Float: {
      const uint16_t v[4] = {float_to_half(r), float_to_half(g), float_to_half(b), 0x3C00u};
      std::memcpy(p + 8ull * x, v, 8);
      break;
    }
    default:
      break;
  }
}

namespace {

// One extra entry per curve, so that both x = 0 and x = 1 are stored.
struct TransferTables {
  float pq[kTransferTableSteps + 1];
  float encode[kTransferTableSteps + 1];
  float hlg[kTransferTableSteps + 1];
  float pq_inverse[kTransferTableSteps + 1];
};

TransferTables make_transfer_tables() {
  TransferTables t;
  const double m1 = kPqM1, m2 = kPqM2, c1 = kPqC1, c2 = kPqC2, c3 = kPqC3;
  for (uint32_t i = 0; i <= kTransferTableSteps; ++i) {
    const double x = double(i) / kTransferTableSteps;
    const double np = std::pow(x, 1.0 / m2);
    // Near black np falls below c1, and a negative base would make the fractional power NaN.
    const double num = np - c1 > 0.0 ? np - c1 : 0.0;
    t.pq[i] = float(std::pow(num / (c2 - c3 * np), 1.0 / m1));
    // Indexed by the square root of linear light, which spends more entries on dark tones: linear
    // 0.25 sits at x = 0.5.
    t.encode[i] = float(std::pow(x, 2.0 / 2.4));
    // Indexed by the fourth root of linear light, so linear 0.0001 sits at x = 0.1.
    const double ym = std::pow(x * x * x * x, m1);
    t.pq_inverse[i] = float(std::pow((c1 + c2 * ym) / (1.0 + c3 * ym), m2));
    // The two branches meet at x = 0.5 with 1/12, and x = 1 gives 1.
    t.hlg[i] = float(x <= 0.5 ? x * x / 3.0 : (std::exp((x - 0.55991073) / 0.17883277) + 0.28466892) / 12.0);
  }
  return t;
}

// Constant once made; the first kernel to ask makes it (thread-safe).
const TransferTables& transfer_tables() {
  static const TransferTables tables = make_transfer_tables();
  return tables;
}

}  // namespace

// These pointers stay valid until the program exits; the first call to any of the four pays for
// building every table.
const float* pq_eotf_table() { return transfer_tables().pq; }
const float* display_encode_table() { return transfer_tables().encode; }
const float* hlg_scene_table() { return transfer_tables().hlg; }
const float* pq_inverse_table() { return transfer_tables().pq_inverse; }

}  // namespace media::render::kernels
