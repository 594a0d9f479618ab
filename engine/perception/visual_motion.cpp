/*
 * Estimates how the whole picture shifted and turned since the previous one. Each luma picture is
 * reduced to a small frame and a half-size copy; a block search on the halves gives one coarse
 * shift, gradient tracking refines it for each tile, and a robust fit over the tiles yields
 * translation and rotation. Two buffer pairs alternate between current and previous, and the last
 * good translation seeds the next search. Initialisation must succeed before updates do anything,
 * and the first picture after it or after a reset only fills the buffers.
 */
#include "engine/perception/visual_motion.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace media::perception {

namespace {

constexpr uint32_t kTileColumns = 8;
constexpr uint32_t kTileRows = 6;
constexpr uint32_t kTiles = kTileColumns * kTileRows;
constexpr uint32_t kMinimumTiles = 8;
constexpr int32_t kSearchRadius = 6;
constexpr int kLucasKanadeIterations = 6;

// Leaves the pictures and estimates counters alone, since they run on across updates and resets.
void clear_estimate(MotionEstimate* e) {
  e->valid = 0;
  e->translation_x = 0.0f;
  e->translation_y = 0.0f;
  e->rotation = 0.0f;
  e->tiles = 0;
  e->inliers = 0;
  e->residual = 0.0f;
}

struct Tile {
  double dx, dy;  // full-frame pixels
  double cx, cy;  // centre relative to the frame centre
  bool covered;
};

// Mean-removed SAD search on the half frames around the prior, in half
// pixels: the current frame at (x, y) matches the previous at (x - dx, y - dy).
void coarse_search(const uint16_t* current, const uint16_t* previous, int32_t w2, int32_t h2, int32_t px,
                   int32_t py, int32_t* bx, int32_t* by) {
  *bx = px;
  *by = py;
  // The largest prior component sets the margin. With lo = m + 7 and candidates at most m + 6
  // away, reads from the previous frame stay inside it.
  const int32_t m = std::max(std::abs(px), std::abs(py));
  // Frames too small for that margin keep the prior as their answer.
  if (!(w2 > 2 * m + 22 && h2 > 2 * m + 22)) return;
  double best = std::numeric_limits<double>::infinity();
  int32_t best_distance = 0;
  const int32_t lo = m + 7;
  for (int32_t dy = py - kSearchRadius; dy <= py + kSearchRadius; ++dy) {
    for (int32_t dx = px - kSearchRadius; dx <= px + kSearchRadius; ++dx) {
      int64_t sum_c = 0, sum_p = 0, samples = 0;
      for (int32_t y = lo; y < h2 - m - 7; y += 2) {
        const uint16_t* c = current + static_cast<size_t>(y) * w2;
        const uint16_t* p = previous + static_cast<size_t>(y - dy) * w2 - dx;
        for (int32_t x = lo; x < w2 - m - 7; x += 2) {
          sum_c += c[x];
          sum_p += p[x];
          ++samples;
        }
      }
      double cost = 0.0;
      if (samples > 0) {
        // The mean difference between the two overlaps is taken out first, so a change of exposure
        // does not count as mismatch.
        const int64_t dc = static_cast<int64_t>(std::round(static_cast<double>(sum_c - sum_p) / samples));
        int64_t total = 0;
        for (int32_t y = lo; y < h2 - m - 7; y += 2) {
          const uint16_t* c = current + static_cast<size_t>(y) * w2;
          const uint16_t* p = previous + static_cast<size_t>(y - dy) * w2 - dx;
          for (int32_t x = lo; x < w2 - m - 7; x += 2) total += std::llabs(c[x] - p[x] - dc);
        }
        cost = static_cast<double>(total);
      }
      const int32_t distance = std::abs(dx - px) + std::abs(dy - py);
      // On equal cost the candidate nearest the prior wins. On a flat picture all costs are 0 and
      // the result is the prior itself.
      if (cost < best || (cost == best && distance < best_distance)) {
        best = cost;
        best_distance = distance;
        *bx = dx;
        *by = dy;
      }
    }
  }
}

// Lucas-Kanade on one tile from (2 bx, 2 by); false when the tile is flat,
// loses its support, diverges or does not converge.
bool track_tile(const uint16_t* current, const uint16_t* previous, int32_t w, int32_t h, int32_t xs, int32_t xe,
                int32_t ys, int32_t ye, double start_x, double start_y, double* out_x, double* out_y) {
  // Gradients come from the current frame, which does not move during the iterations, so these
  // sums are built once. Callers must keep the tile at least one pixel inside the frame, because
  // the neighbours on all four sides are read.
  double sgx = 0, sgy = 0, sxx = 0, sxy = 0, syy = 0;
  int32_t n = 0;
  for (int32_t y = ys; y < ye; ++y) {
    const uint16_t* row = current + static_cast<size_t>(y) * w;
    for (int32_t x = xs; x < xe; ++x) {
      // A difference over two pixels of values stored times 16, so 32 gives luma levels per pixel.
      const double gx = (row[x + 1] - row[x - 1]) / 32.0;
      const double gy = (row[x + w] - row[x - w]) / 32.0;
      sgx += gx;
      sgy += gy;
      sxx += gx * gx;
      sxy += gx * gy;
      syy += gy * gy;
      ++n;
    }
  }
  if (n == 0) return false;
  const double mx = sgx / n, my = sgy / n;
  // Removing the mean gradient makes the solution independent of a uniform brightness offset.
  const double gxx = sxx - n * mx * mx, gxy = sxy - n * mx * my, gyy = syy - n * my * my;
  const double half_diff = (gxx - gyy) / 2.0;
  // The smaller eigenvalue, which is the texture in the weakest direction. A tile holding only a
  // straight edge has almost none and is refused, as its motion along the edge cannot be seen.
  const double lambda = (gxx + gyy) / 2.0 - std::sqrt(half_diff * half_diff + gxy * gxy);
  const double det = gxx * gyy - gxy * gxy;
  if (!(lambda >= 4.0 * n) || !(det > 0.0)) return false;
  double dx = start_x, dy = start_y;
  for (int iteration = 0; iteration < kLucasKanadeIterations; ++iteration) {
    double bx = 0, by = 0, se = 0;
    int32_t count = 0;
    for (int32_t y = ys; y < ye; ++y) {
      const uint16_t* row = current + static_cast<size_t>(y) * w;
      const double sy = y - dy;
      if (sy < 0.0 || sy > h - 1) continue;
      // Capped one short of the last row so that row cy + 1 exists. At sy = h - 1 the fraction
      // becomes 1 and the last row is still read exactly.
      const int32_t cy = std::min(static_cast<int32_t>(std::floor(sy)), h - 2);
      const double fy = sy - cy;
      for (int32_t x = xs; x < xe; ++x) {
        const double sx = x - dx;
        if (sx < 0.0 || sx > w - 1) continue;
        const int32_t cx = std::min(static_cast<int32_t>(std::floor(sx)), w - 2);
        const double fx = sx - cx;
        const uint16_t* p = previous + static_cast<size_t>(cy) * w + cx;
        const double top = p[0] + (p[1] - p[0]) * fx;
        const double bottom = p[w] + (p[w + 1] - p[w]) * fx;
        // Positive where the current pixel is brighter than the previous frame at the shifted
        // place.
        const double e = (row[x] - (top + (bottom - top) * fy)) / 16.0;
        const double gx = (row[x + 1] - row[x - 1]) / 32.0;
        const double gy = (row[x + w] - row[x - w]) / 32.0;
        bx += gx * e;
        by += gy * e;
        se += e;
        ++count;
      }
    }
    // At least half the tile must still land inside the previous frame.
    if (2 * count < n) return false;
    // The matching offset removal on the right-hand side: a constant c added to all n pixels
    // raises bx by c * n * mx, and this takes the same amount off.
    bx -= se * mx;
    by -= se * my;
    const double ddx = -(bx * gyy - by * gxy) / det;
    const double ddy = -(by * gxx - bx * gxy) / det;
    dx += ddx;
    dy += ddy;
    // The coarse start is only good to about two frame pixels, so a tile that wanders more than 4
    // from it has locked onto something else.
    if (std::fabs(dx - start_x) > 4.0 || std::fabs(dy - start_y) > 4.0) return false;
    if (std::fabs(ddx) + std::fabs(ddy) < 0.002) {
      *out_x = dx;
      *out_y = dy;
      return true;
    }
  }
  return false;
}

// Displacement in reduced-frame pixels with a small-angle rotation about the frame centre: theta =
// 0.01 moves a tile 100 pixels right of the centre by 1 pixel in y.
struct Model {
  double tx, ty, theta;
};

double model_error(const Tile& t, const Model& m) {
  return std::hypot(t.dx - (m.tx - m.theta * t.cy), t.dy - (m.ty + m.theta * t.cx));
}

}  // namespace

// Reorders the values it is given. For an even count it returns the upper middle one, the third
// smallest of four.
float median_select(float* values, uint32_t n) {
  if (n == 0) return 0.0f;
  std::nth_element(values, values + n / 2, values + n);
  return values[n / 2];
}

bool visual_motion_init(VisualMotion* motion, media::core::Arena* arena, uint32_t width, uint32_t height, float fov) {
  motion->width = width;
  motion->height = height;
  motion->divisor = 1;
  motion->frame_width = 0;
  motion->frame_height = 0;
  motion->focal = 0.0;
  // The buffers stay null until all four allocations succeed, and a null full[0] makes later
  // updates return an invalid estimate.
  motion->full[0] = motion->full[1] = nullptr;
  motion->half[0] = motion->half[1] = nullptr;
  motion->current = 0;
  motion->has_previous = 0;
  motion->prior_x = motion->prior_y = 0.0f;
  clear_estimate(&motion->estimate);
  motion->estimate.pictures = 0;
  motion->estimate.estimates = 0;
  if (arena == nullptr || width < 32 || height < 32 || width > 16384 || height > 16384) return false;
  // The smallest whole divisor that brings the frame to about 256x192. For 1920x1080 the two terms
  // are 8 and 6, so 8 is used and the frame is 240x135.
  const uint32_t divisor = std::max({1u, (width + 255) / 256, (height + 191) / 192});
  const uint32_t fw = width / divisor, fh = height / divisor;
  const double field = fov > 0.0f ? fov : M_PI / 2.0;
  uint16_t* blocks[4];
  for (int i = 0; i < 4; ++i) {
    const uint64_t samples = i < 2 ? static_cast<uint64_t>(fw) * fh : static_cast<uint64_t>(fw / 2) * (fh / 2);
    blocks[i] = static_cast<uint16_t*>(media::core::arena_alloc(arena, samples * 2, 64));
    if (blocks[i] == nullptr) return false;
  }
  motion->divisor = divisor;
  motion->frame_width = fw;
  motion->frame_height = fh;
  // In source pixels, matching the translation as published. A 90 degree field at 1920 pixels
  // gives 960.
  motion->focal = width * 0.5 / std::tan(field / 2.0);
  motion->full[0] = blocks[0];
  motion->full[1] = blocks[1];
  motion->half[0] = blocks[2];
  motion->half[1] = blocks[3];
  return true;
}

// Buffers and counters survive. The next picture has nothing to compare with and gives no
// estimate.
void visual_motion_reset(VisualMotion* motion) {
  motion->has_previous = 0;
  motion->prior_x = motion->prior_y = 0.0f;
  clear_estimate(&motion->estimate);
}

void visual_motion_downsample(VisualMotion* motion, const uint8_t* luma, uint32_t row_stride, uint16_t* frame) {
  const uint32_t d = motion->divisor;
  // Larger blocks are sampled at every second pixel to save time: a divisor of 8 averages 4x4
  // samples, a divisor of 5 averages 3x3.
  const uint32_t step = d < 4 ? 1 : 2;
  const uint32_t n = (d + step - 1) / step;
  const uint32_t area = n * n;
  for (uint32_t fy = 0; fy < motion->frame_height; ++fy) {
    for (uint32_t fx = 0; fx < motion->frame_width; ++fx) {
      uint32_t sum = 0;
      for (uint32_t j = 0; j < d; j += step) {
        const uint8_t* row = luma + static_cast<size_t>(fy * d + j) * row_stride + fx * d;
        for (uint32_t i = 0; i < d; i += step) sum += row[i];
      }
      // Keeps four fractional bits, so the values reach 255 * 16 = 4080. Adding half the area
      // rounds to nearest.
      frame[static_cast<size_t>(fy) * motion->frame_width + fx] =
          static_cast<uint16_t>((sum * 16 + area / 2) / area);
    }
  }
}

const MotionEstimate* visual_motion_update(VisualMotion* motion, const uint8_t* luma, uint32_t row_stride,
                                           const ObjectSummary* objects, uint32_t object_count) {
  MotionEstimate* est = &motion->estimate;
  clear_estimate(est);
  if (motion->full[0] == nullptr || luma == nullptr) return est;
  ++est->pictures;
  const uint32_t c = motion->current, p = 1 - c;
  const int32_t w = static_cast<int32_t>(motion->frame_width), h = static_cast<int32_t>(motion->frame_height);
  const int32_t w2 = w / 2, h2 = h / 2;
  visual_motion_downsample(motion, luma, row_stride, motion->full[c]);
  const uint16_t* full = motion->full[c];
  uint16_t* half = motion->half[c];
  for (int32_t y = 0; y < h2; ++y) {
    for (int32_t x = 0; x < w2; ++x) {
      const uint16_t* s = full + static_cast<size_t>(2 * y) * w + 2 * x;
      half[static_cast<size_t>(y) * w2 + x] = static_cast<uint16_t>((s[0] + s[1] + s[w] + s[w + 1] + 2) >> 2);
    }
  }
  if (!motion->has_previous) {
    motion->has_previous = 1;
    motion->current = p;
    return est;
  }
  // The current picture still becomes the previous one, so a failed pair costs only itself. The
  // prior is dropped because it no longer describes recent motion.
  auto fail = [&]() {
    motion->prior_x = motion->prior_y = 0.0f;
    motion->current = p;
    return est;
  };

  int32_t bx = 0, by = 0;
  // The prior is in reduced-frame pixels, twice the scale of the half frames.
  coarse_search(half, motion->half[p], w2, h2, static_cast<int32_t>(std::round(motion->prior_x / 2.0)),
                static_cast<int32_t>(std::round(motion->prior_y / 2.0)), &bx, &by);

  Tile tiles[kTiles];
  uint32_t kept = 0, uncovered = 0;
  const int32_t tw = w / static_cast<int32_t>(kTileColumns), th = h / static_cast<int32_t>(kTileRows);
  // Smaller tiles are not tracked at all, which ends in too few tiles and an invalid estimate.
  if (tw >= 6 && th >= 6) {
    for (uint32_t k = 0; k < kTiles; ++k) {
      const int32_t col = static_cast<int32_t>(k % kTileColumns), row = static_cast<int32_t>(k / kTileColumns);
      // The two-pixel border keeps the gradient neighbours inside the frame. At a width of 240 the
      // first column spans 2 to 30.
      const int32_t xs = std::max(col * tw, 2), xe = std::min((col + 1) * tw, w - 2);
      const int32_t ys = std::max(row * th, 2), ye = std::min((row + 1) * th, h - 2);
      bool covered = false;
      for (uint32_t i = 0; i < object_count && objects != nullptr; ++i) {
        const ObjectSummary& o = objects[i];
        // Object boxes are fractions of the frame and are grown by half a tile on each side, so
        // tiles near a moving object count as covered too.
        if (xe > (o.centre_x - o.width / 2) * w - tw / 2.0 && (o.centre_x + o.width / 2) * w + tw / 2.0 > xs &&
            ye > (o.centre_y - o.height / 2) * h - th / 2.0 && (o.centre_y + o.height / 2) * h + th / 2.0 > ys) {
          covered = true;
        }
      }
      double dx = 0, dy = 0;
      if (!track_tile(full, motion->full[p], w, h, xs, xe, ys, ye, 2.0 * bx, 2.0 * by, &dx, &dy)) continue;
      tiles[kept] = Tile{dx, dy, (xs + xe - 1) / 2.0 - (w - 1) / 2.0, (ys + ye - 1) / 2.0 - (h - 1) / 2.0, covered};
      if (!covered) ++uncovered;
      ++kept;
    }
  }
  // Covered tiles are dropped only if enough others remain; otherwise an object filling the view
  // would leave nothing to fit.
  if (uncovered >= kMinimumTiles && uncovered < kept) {
    uint32_t out = 0;
    for (uint32_t i = 0; i < kept; ++i) {
      if (!tiles[i].covered) tiles[out++] = tiles[i];
    }
    kept = out;
  }
  est->tiles = kept;
  if (kept < kMinimumTiles) return fail();

  float scratch[kTiles];
  for (uint32_t i = 0; i < kept; ++i) scratch[i] = static_cast<float>(tiles[i].dx);
  // Medians give a starting shift that a minority of wrong tiles cannot pull away. Rotation starts
  // at 0.
  Model model{median_select(scratch, kept), 0.0, 0.0};
  for (uint32_t i = 0; i < kept; ++i) scratch[i] = static_cast<float>(tiles[i].dy);
  model.ty = median_select(scratch, kept);
  bool inlier[kTiles] = {};
  uint32_t inliers = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (uint32_t i = 0; i < kept; ++i) scratch[i] = static_cast<float>(model_error(tiles[i], model));
    // Copied because median_select reorders scratch, while the inlier test needs the errors in
    // tile order.
    float residuals[kTiles];
    std::copy(scratch, scratch + kept, residuals);
    // Three times the median error, but at least 0.35 pixels, so that a near-perfect fit does not
    // reject good tiles: a median of 0.05 gives 0.35, one of 0.2 gives 0.6.
    const double threshold = std::max(3.0 * median_select(scratch, kept), 0.35);
    inliers = 0;
    double n = 0, scx = 0, scy = 0, sr2 = 0, sdx = 0, sdy = 0, sm = 0;
    for (uint32_t i = 0; i < kept; ++i) {
      inlier[i] = residuals[i] <= threshold;
      if (!inlier[i]) continue;
      ++inliers;
      const Tile& t = tiles[i];
      n += 1;
      scx += t.cx;
      scy += t.cy;
      sr2 += t.cx * t.cx + t.cy * t.cy;
      sdx += t.dx;
      sdy += t.dy;
      sm += t.dy * t.cx - t.dx * t.cy;
    }
    if (inliers < kMinimumTiles) return fail();
    // Normal equations [n 0 -scy; 0 n scx; -scy scx sr2] (tx ty theta) = (sdx sdy sm).
    const double a[3][3] = {{n, 0, -scy}, {0, n, scx}, {-scy, scx, sr2}};
    const double b[3] = {sdx, sdy, sm};
    auto det3 = [](const double m[3][3]) {
      return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
             m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    const double det = det3(a);
    // A nearly singular system keeps the model from before this pass.
    if (std::fabs(det) <= 1e-9) break;
    double solution[3];
    // Cramer's rule: each unknown is the determinant with its column replaced by b, divided by
    // det.
    for (int column = 0; column < 3; ++column) {
      double replaced[3][3];
      for (int r = 0; r < 3; ++r)
        for (int q = 0; q < 3; ++q) replaced[r][q] = q == column ? b[r] : a[r][q];
      solution[column] = det3(replaced) / det;
    }
    model = Model{solution[0], solution[1], solution[2]};
  }
  double squared = 0.0;
  for (uint32_t i = 0; i < kept; ++i) {
    if (inlier[i]) {
      // Measured against the final model, over the inliers picked in the last pass.
      const double e = model_error(tiles[i], model);
      squared += e * e;
    }
  }
  const double d = motion->divisor;
  est->valid = 1;
  est->inliers = inliers;
  // Back to source pixels: 1.5 frame pixels at a divisor of 8 become 12. The rotation is an angle
  // and needs no scaling.
  est->translation_x = static_cast<float>(model.tx * d);
  est->translation_y = static_cast<float>(model.ty * d);
  est->rotation = static_cast<float>(model.theta);
  est->residual = static_cast<float>(std::sqrt(squared / inliers) * d);
  ++est->estimates;
  // Stored unscaled, as the next coarse search works in frame pixels.
  motion->prior_x = static_cast<float>(model.tx);
  motion->prior_y = static_cast<float>(model.ty);
  motion->current = p;
  return est;
}

FlowImuDelta visual_motion_rates(const VisualMotion* motion) {
  const MotionEstimate& e = motion->estimate;
  if (!e.valid || !(motion->focal > 0.0)) return FlowImuDelta{0.0f, 0.0f, 0.0f, 0};
  // Small-angle conversion of pixels to radians between two pictures, not per second. With a focal
  // length of 960, a shift of 9.6 pixels in x becomes -0.01. The x shift and the rotation change
  // sign, the y shift does not.
  return FlowImuDelta{static_cast<float>(-e.translation_x / motion->focal),
                      static_cast<float>(e.translation_y / motion->focal), -e.rotation, 1};
}

}  // namespace media::perception
