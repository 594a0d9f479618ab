#include "engine/render/view_transform.h"

#include <cmath>
#include <numeric>

namespace media::render {

namespace {

Orientation base_of(const ViewOrientation* v) {
  if (v == nullptr || !orientation_is_valid(v->base)) return Orientation{1, 0, 0, 1};
  return v->base;
}

// The oriented record's entries a, b, c, d after the quarter turns.
void turned(const ViewOrientation* v, int32_t* a, int32_t* b, int32_t* c, int32_t* d) {
  const Orientation o = base_of(v);
  *a = o.a, *b = o.b, *c = o.c, *d = o.d;
  const uint32_t turns = v != nullptr ? (v->quarter_turns & 3) : 0;
  for (uint32_t i = 0; i < turns; ++i) {
    const int32_t na = -*b, nb = *a, nc = -*d, nd = *c;
    *a = na, *b = nb, *c = nc, *d = nd;
  }
}


// Lowest terms of a packed sample aspect; 1:1 for a zero term or a ratio
// beyond 8, which no real picture has.
uint64_t aspect_reduce(uint64_t packed) {
  uint64_t w = packed & 0xFFFFFFFFu, h = packed >> 32;
  if (w == 0 || h == 0) return 0x100000001ull;
  const uint64_t g = std::gcd(w, h);
  w /= g, h /= g;
  if (w > 8 * h || h > 8 * w) return 0x100000001ull;
  return h << 32 | w;
}

}  // namespace

bool orientation_is_valid(const Orientation& o) {
  const auto unit = [](int8_t e) { return e >= -1 && e <= 1; };
  if (!unit(o.a) || !unit(o.b) || !unit(o.c) || !unit(o.d)) return false;
  const bool diagonal = o.a != 0 && o.d != 0 && o.b == 0 && o.c == 0;
  const bool anti = o.a == 0 && o.d == 0 && o.b != 0 && o.c != 0;
  return diagonal || anti;
}

OrientationMatrix orientation_matrix(const ViewOrientation* v) {
  int32_t a, b, c, d;
  turned(v, &a, &b, &c, &d);
  return OrientationMatrix{a, c, b, d};
}

bool orientation_swaps_axes(const ViewOrientation* v) { return orientation_matrix(v).m0 == 0; }

bool orientation_is_mirrored(const ViewOrientation* v) {
  const OrientationMatrix m = orientation_matrix(v);
  return m.m0 * m.m3 - m.m1 * m.m2 < 0;
}

uint32_t orientation_quarter(const ViewOrientation* v) {
  int32_t a, b, c, d;
  turned(v, &a, &b, &c, &d);
  if (orientation_is_mirrored(v)) a = -a, b = -b;
  if (a == 1) return 0;
  if (b == 1) return 1;
  if (a == -1) return 2;
  return 3;
}

bool orientation_is_identity(const ViewOrientation* v) {
  const OrientationMatrix m = orientation_matrix(v);
  return m.m0 == 1 && m.m3 == 1 && (v == nullptr || v->level == 0.0f);
}

void orientation_map_point(const ViewOrientation* v, double* x, double* y) {
  int32_t a, b, c, d;
  turned(v, &a, &b, &c, &d);
  const double px = *x - 0.5, py = *y - 0.5;
  *x = a * px + b * py + 0.5;
  *y = c * px + d * py + 0.5;
}

void orientation_map_vector(const ViewOrientation* v, double* x, double* y) {
  int32_t a, b, c, d;
  turned(v, &a, &b, &c, &d);
  const double px = *x, py = *y;
  *x = a * px + b * py;
  *y = c * px + d * py;
}

void view_roll_transform(const ViewOrientation* v, double w, double h, double W, double H, double A[2][2],
                         double t[2]) {
  int32_t a, b, c, d;
  turned(v, &a, &b, &c, &d);
  const double theta = (v != nullptr ? double(v->level) : 0.0) * 3.14159265358979323846 / 180.0;
  const bool swaps = orientation_swaps_axes(v);
  const double p = swaps ? H / w : W / w, q = swaps ? W / h : H / h;
  const double fit = std::fabs(std::sin(theta)) * std::fmax(h / w, w / h) + std::fabs(std::cos(theta));
  const double K[2][2] = {{p * std::cos(theta) / fit, p * std::sin(theta) / fit},
                          {-q * std::sin(theta) / fit, q * std::cos(theta) / fit}};
  const double O[2][2] = {{double(a), double(b)}, {double(c), double(d)}};
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) A[i][j] = O[i][0] * K[0][j] + O[i][1] * K[1][j];
  }
  t[0] = W / 2 - (w * A[0][0] + h * A[0][1]) / 2;
  t[1] = H / 2 - (w * A[1][0] + h * A[1][1]) / 2;
}

PixelRect view_visible_region(const PixelRect& picture, float zoom, float centre_x, float centre_y,
                              bool stabilising) {
  const uint32_t w = picture.right > picture.left ? picture.right - picture.left : 0;
  const uint32_t h = picture.bottom > picture.top ? picture.bottom - picture.top : 0;
  float z = std::isnan(zoom) ? 1.0f : zoom;
  if (stabilising && z < 1.25f) z = 1.25f;
  if (z <= 1.0f || w < 32 || h < 32) return picture;
  auto side = [z](uint32_t n) {
    int64_t r = 2 * int64_t(std::lround(double(n) / double(z) / 2.0));
    const int64_t hi = int64_t(n & ~1u);
    return uint32_t(r < 16 ? 16 : (r > hi ? hi : r));
  };
  auto offset = [](uint32_t n, uint32_t r, float centre) {
    double x0 = double(n) * double(centre) - double(r) / 2.0;
    const double room = double(n - r);
    x0 = x0 < 0.0 ? 0.0 : (x0 > room ? room : x0);
    int64_t even = 2 * int64_t(std::lround(x0 / 2.0));
    const int64_t hi = int64_t((n - r) & ~1u);
    return uint32_t(even > hi ? hi : even);
  };
  const uint32_t rw = side(w), rh = side(h);
  const uint32_t x0 = offset(w, rw, centre_x), y0 = offset(h, rh, centre_y);
  return PixelRect{picture.left + x0, picture.top + y0, picture.left + x0 + rw, picture.top + y0 + rh};
}

uint64_t display_size_from_aspect(uint32_t width, uint32_t height, uint64_t aspect) {
  const uint64_t reduced = aspect_reduce(aspect);
  const uint64_t hs = reduced & 0xFFFFFFFFu, vs = reduced >> 32;
  uint64_t w = width, h = height;
  auto limit = [](uint64_t v) { return v == 0 ? 1 : (v > 16384 ? 16384 : v); };
  if (hs > vs) w = limit((hs * width + vs / 2) / vs);
  if (hs < vs) h = limit((vs * height + hs / 2) / hs);
  return h << 32 | w;
}

}  // namespace media::render
