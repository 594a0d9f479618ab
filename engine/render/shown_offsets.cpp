#include "engine/render/shown_offsets.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace media::render {

namespace {

constexpr uint32_t kSide = kShownSpotSide;
constexpr int32_t kReach = int32_t(kShownSpotReach);
// A spot needs texture to be found again: the standard deviation of its
// samples, in levels of 255.
constexpr double kSpotTexture = 6.0;
// A match whose mean difference stays above this is no match: the spot left
// the picture, or something covers it.
constexpr double kSpotMatch = 16.0;

struct Samples {
  const uint8_t* pixels;
  uint64_t pitch;
  uint32_t step;
  uint8_t at(int32_t x, int32_t y) const {
    return pixels[uint64_t(y) * step * pitch + uint64_t(x) * step * 4 + 1];
  }
};

// Sum of absolute differences of the spot against the picture with the
// spot's top left at (x, y), every `stride`-th sample; stops once above
// `limit`.
uint32_t difference(const uint8_t* spot, const Samples& p, int32_t x, int32_t y, uint32_t stride, uint32_t limit) {
  uint32_t sum = 0;
  for (uint32_t j = 0; j < kSide; j += stride) {
    const uint8_t* row = spot + j * kSide;
    for (uint32_t i = 0; i < kSide; i += stride) {
      const int32_t d = int32_t(row[i]) - int32_t(p.at(x + int32_t(i), y + int32_t(j)));
      sum += uint32_t(d < 0 ? -d : d);
    }
    if (sum > limit) return sum;
  }
  return sum;
}

// The vertex of the parabola through three costs around the middle one, as
// an offset in (-0.5, 0.5).
double vertex(double before, double middle, double after) {
  const double bend = before - 2.0 * middle + after;
  if (!(bend > 0.0)) return 0.0;
  return std::clamp(0.5 * (before - after) / bend, -0.5, 0.5);
}

void take_reference(ShownOffsetTracker* t, const Samples& p, uint32_t columns, uint32_t rows) {
  t->spot_count = 0;
  t->has_reference = 1;
  ++t->references;
  if (columns < 2 * kReach + kSide + 2 || rows < 2 * kReach + kSide + 2) return;
  const uint32_t span_x = columns - 2 * kReach - kSide, span_y = rows - 2 * kReach - kSide;
  for (uint32_t j = 0; j < 3; ++j) {
    for (uint32_t i = 0; i < 4; ++i) {
      const uint32_t x = kReach + i * span_x / 3, y = kReach + j * span_y / 2;
      uint8_t* spot = t->spots[t->spot_count];
      double sum = 0.0, squares = 0.0;
      for (uint32_t v = 0; v < kSide; ++v) {
        for (uint32_t u = 0; u < kSide; ++u) {
          const uint8_t s = p.at(int32_t(x + u), int32_t(y + v));
          spot[v * kSide + u] = s;
          sum += s;
          squares += double(s) * s;
        }
      }
      const double n = double(kSide) * kSide, mean = sum / n;
      if (std::sqrt(std::max(0.0, squares / n - mean * mean)) < kSpotTexture) continue;
      t->spot_x[t->spot_count] = x;
      t->spot_y[t->spot_count] = y;
      ++t->spot_count;
    }
  }
}

// The spot's displacement in samples; false when it is not found.
bool find_spot(const ShownOffsetTracker* t, uint32_t k, const Samples& p, double* dx, double* dy) {
  const uint8_t* spot = t->spots[k];
  const int32_t x0 = int32_t(t->spot_x[k]), y0 = int32_t(t->spot_y[k]);
  // Coarse: every displacement on every fourth sample (a texture finer than
  // a sample would hide its match between every second displacement).
  uint32_t best = UINT32_MAX;
  int32_t bx = 0, by = 0;
  for (int32_t y = -kReach; y <= kReach; ++y) {
    for (int32_t x = -kReach; x <= kReach; ++x) {
      const uint32_t d = difference(spot, p, x0 + x, y0 + y, 4, best);
      if (d < best || (d == best && std::abs(x) + std::abs(y) < std::abs(bx) + std::abs(by))) {
        best = d, bx = x, by = y;
      }
    }
  }
  // Fine: around it on every sample, for the costs the sub-sample vertex needs.
  best = UINT32_MAX;
  int32_t fx = bx, fy = by;
  uint32_t costs[5][5];
  for (int32_t y = -2; y <= 2; ++y) {
    for (int32_t x = -2; x <= 2; ++x) {
      const int32_t cx = std::clamp(bx + x, -kReach, kReach), cy = std::clamp(by + y, -kReach, kReach);
      const uint32_t d = difference(spot, p, x0 + cx, y0 + cy, 1, UINT32_MAX);
      costs[y + 2][x + 2] = d;
      if (d < best) best = d, fx = cx, fy = cy;
    }
  }
  if (double(best) / (double(kSide) * kSide) > kSpotMatch) return false;
  const int32_t gx = fx - bx + 2, gy = fy - by + 2;
  double sx = 0.0, sy = 0.0;
  if (gx > 0 && gx < 4) sx = vertex(costs[gy][gx - 1], costs[gy][gx], costs[gy][gx + 1]);
  if (gy > 0 && gy < 4) sy = vertex(costs[gy - 1][gx], costs[gy][gx], costs[gy + 1][gx]);
  *dx = fx + sx;
  *dy = fy + sy;
  return true;
}

double median(double* values, uint32_t n) {
  std::sort(values, values + n);
  return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

}  // namespace

void shown_offsets_construct(ShownOffsetTracker* t) { std::memset(t, 0, sizeof *t); }

bool shown_offsets_measure(ShownOffsetTracker* t, const uint8_t* pixels, uint64_t pitch, uint32_t width,
                           uint32_t height, double picture_width, uint32_t view_key, int64_t time,
                           uint32_t sequence) {
  if (pixels == nullptr || width == 0 || height == 0 || !(picture_width > 0.0)) return false;
  const double screen_per_picture = double(width) / picture_width;
  const uint32_t step = std::max<uint32_t>(1, uint32_t(std::lround(screen_per_picture)));
  const Samples p{pixels, pitch, step};
  const uint32_t columns = width / step, rows = height / step;
  if (t->has_reference == 0 || t->view_key != view_key || t->width != width || t->height != height ||
      t->step != step) {
    t->view_key = view_key;
    t->width = width;
    t->height = height;
    t->step = step;
    t->picture_per_sample = double(step) / screen_per_picture;
    take_reference(t, p, columns, rows);
    t->found = 0;
    return false;
  }
  double xs[kShownSpots], ys[kShownSpots];
  uint32_t found = 0;
  for (uint32_t k = 0; k < t->spot_count; ++k) {
    if (find_spot(t, k, p, &xs[found], &ys[found])) ++found;
  }
  t->found = found;
  if (found < 3 || t->count >= kShownOffsetEntries) return false;
  const double x = median(xs, found) * t->picture_per_sample, y = median(ys, found) * t->picture_per_sample;
  t->log[t->count++] = ShownOffset{time, float(x), float(y), found, sequence};
  return true;
}

}  // namespace media::render
