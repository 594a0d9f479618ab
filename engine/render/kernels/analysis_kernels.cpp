// The HDR peak passes and the analysis passes.
//
// Decisions this program makes where the pipeline contract leaves them open:
// - The orientation histograms are the auto level's line survey of the
//   region's 8-bit luma, in its layout (near-horizontal lines, then
//   near-vertical ones at +512) and by its own block, threshold and binning
//   steps, so the pick reads them as it reads a CPU survey: each thread whose
//   8x8 block holds a survey block's centre measures that 10x10 block; the
//   group sums its blocks and adds the non-empty bins to the shared words.
// - The four extreme values are the crop edges of the black-bar tracker,
//   found by the host's own sparse scan (the same sample lines, the same
//   brightness rule: black + 0.03 of full scale), run once per picture by
//   the first group, so that a player and a host commit the same bars.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/perception/auto_level.h"
#include "engine/perception/crop.h"
#include "engine/platform/gpu/gpu_dispatch.h"
#include "engine/render/conversion_pipelines.h"
#include "engine/render/kernels/colour.h"
#include "engine/render/kernels/kernel_support.h"
#include "engine/render/kernels/kernels.h"
#include "engine/render/kernels/peak_body.h"

namespace media::render::kernels {

float peak_smooth_step(float p, float m, float dt, bool first, bool* jump) {
  *jump = !first && std::fabs(std::fmax(m, kPqSignal100Nits) - p) > 0.12f;
  float next = m;
  if (!first && !*jump) {
    const float tau = p < m ? 0.1f : 0.8f;
    next = p + (m - p) * (1.0f - std::exp(-std::fmax(dt, 0.0f) / tau));
  }
  return next < kPqSignal100Nits ? kPqSignal100Nits : (next > 1.0f ? 1.0f : next);
}

namespace {

const Parameters& parameters_of(const platform::GpuBindings& b) {
  return *reinterpret_cast<const Parameters*>(platform::gpu_bound_constants(b, kRootParameters));
}

uint32_t* word_at(uint8_t* base, uint64_t byte) { return reinterpret_cast<uint32_t*>(base + byte); }

void atomic_max(uint32_t* p, uint32_t v) {
  uint32_t old = __atomic_load_n(p, __ATOMIC_RELAXED);
  while (old < v && !__atomic_compare_exchange_n(p, &old, v, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
}
void atomic_add(uint32_t* p, uint32_t v) { __atomic_fetch_add(p, v, __ATOMIC_RELAXED); }

uint8_t* peak_buffer(const platform::GpuBindings& b) {
  uint64_t bytes = 0;
  uint8_t* p = platform::gpu_bound_root_view(b, kRootPeak, &bytes);
  return bytes >= kPeakBufferBytes ? p : nullptr;
}

void peak_finalize(const platform::GpuBindings& b, uint32_t, uint32_t, uint32_t) {
  const Parameters& p = parameters_of(b);
  uint8_t* peak = peak_buffer(b);
  if (peak == nullptr) return;
  const float m = float(*word_at(peak, kPeakMeasured)) / 65535.0f;
  float previous;
  std::memcpy(&previous, peak + kPeakSmoothed, 4);
  const bool first = *word_at(peak, kPeakPictures) == 0 || (p.peakFlags & 1u) != 0;
  bool jump = false;
  const float next = peak_smooth_step(previous, m, bits_float(p.peakDtBits), first, &jump);
  std::memcpy(peak + kPeakSmoothed, &next, 4);
  *word_at(peak, kPeakMeasured) = 0;
  *word_at(peak, kPeakPictures) += 1;
  if (jump) *word_at(peak, kPeakJumps) += 1;
  if (first) *word_at(peak, kPeakRestarts) += 1;
}

void peak_clear(const platform::GpuBindings& b, uint32_t, uint32_t, uint32_t) {
  uint8_t* peak = peak_buffer(b);
  if (peak != nullptr) std::memset(peak + kPeakBlockMax, 0, kPeakBufferBytes - kPeakBlockMax);
}

// ---- block statistics -----------------------------------------------------------

// Luma as a 10-bit value at a clamped position.
float luma10(const PlaneReader& luma, int32_t x, int32_t y, const Parameters& p) {
  const int32_t l = int32_t(p.left), t = int32_t(p.top);
  int32_t r = int32_t(p.right) - 1, btm = int32_t(p.bottom) - 1;
  if (r >= int32_t(luma.width)) r = int32_t(luma.width) - 1;
  if (btm >= int32_t(luma.height)) btm = int32_t(luma.height) - 1;
  x = x < l ? l : (x > r ? r : x);
  y = y < t ? t : (y > btm ? btm : y);
  const float raw = plane_sample(luma, uint32_t(x), uint32_t(y), 0);
  return luma.kind == 1 ? raw / 64.0f : raw * 4.0f;
}

// The survey's block grid over a region of w x h: spacing g, the columns
// c0 .. c1 - 1 whose 10x10 blocks fit, and the row range likewise (the
// survey's own rules).
struct SurveyGrid {
  uint32_t g, half, c0, c1;
  bool any;
};

SurveyGrid survey_grid(uint32_t w, uint32_t h) {
  SurveyGrid s{};
  if (w < 16 || h < 16) return s;
  s.g = std::max(((w / 80) + 4) & ~7u, 8u);
  s.half = s.g / 2;
  while (s.c0 < w / s.g && s.c0 * s.g + s.half < 5) ++s.c0;
  s.c1 = w / s.g;
  if (s.c0 >= s.c1) return s;
  while (s.c1 > s.c0 && (s.c1 - 1) * s.g + s.half + 4 > w - 1) --s.c1;
  s.any = s.c1 > s.c0;
  return s;
}

// The survey index (column or row) whose block centre lies in the 8 samples
// from `start`, or -1. Centres are g apart, g >= 8, so there is at most one.
int32_t survey_index_in(const SurveyGrid& s, uint32_t start) {
  if (start + 7 < s.half) return -1;
  const uint32_t index = (start + 7 - s.half) / s.g;
  return index * s.g + s.half >= start ? int32_t(index) : -1;
}

// Luma on the survey's 0..255 scale: a 16-bit plane's high byte, rounded,
// so a 10-bit code 4 x Y reads as the 8-bit Y.
uint8_t luma8(const PlaneReader& luma, uint32_t x, uint32_t y) {
  const float raw = plane_sample(luma, x, y, 0);
  if (luma.kind != 1) return uint8_t(raw);
  const uint32_t v = (uint32_t(raw) + 128u) >> 8;
  return uint8_t(v > 255u ? 255u : v);
}

// One survey block with its centre at (cx, cy) of the region, into the
// group's histogram.
void survey_block(perception::LineSurveyHistogram* histogram, const PlaneReader& luma, const Parameters& p,
                  uint32_t cx, uint32_t cy, int32_t dark_level) {
  const uint32_t x0 = p.left + cx - 5, y0 = p.top + cy - 5;
  // An 8-bit luma plane is read in place; a 16-bit one through a copy.
  const uint8_t* block;
  uint32_t stride;
  uint8_t copy[100];
  if (luma.kind == 0 && luma.channels == 1) {
    block = luma.data + uint64_t(y0) * luma.pitch + x0;
    stride = luma.pitch;
  } else {
    for (uint32_t j = 0; j < 10; ++j) {
      for (uint32_t i = 0; i < 10; ++i) copy[j * 10 + i] = luma8(luma, x0 + i, y0 + j);
    }
    block = copy;
    stride = 10;
  }
  perception::BlockTensor t;
  if (perception::autolevel_simd_level() >= 1) {
    perception::autolevel_block_tensor_sse2(&t, block, stride);
  } else {
    perception::autolevel_block_tensor(&t, block, stride, 1);
  }
  perception::autolevel_accumulate_block(&t, block, stride, 1, dark_level, histogram);
}

// The survey's dark level for a black code: the largest k with k / 255 at
// most black / 255 + 0.03, in f32.
int32_t survey_dark_level(uint32_t black) {
  const float t = float(black) / 255.0f + 0.03f;
  int32_t dark = -1;
  for (int32_t k = 0; k < 256; ++k) {
    if (float(k) / 255.0f <= t) dark = k;
  }
  return dark;
}

// The black-bar scan's brightness step above black (of full scale).
constexpr float kCropBright = 0.03f;

// The picture's bright extent, sampled as the host's black-bar scan samples
// its luma plane (the same lines, the same order), so that host and player
// commit the same bars. Positions relative to the region's top left.
void crop_extent(uint8_t* peak, const PlaneReader& luma, const Parameters& p, float bright) {
  const uint32_t w = p.right - p.left, h = p.bottom - p.top;
  if (w > 65535 || h > 65535) return;
  perception::CropScan scan{0, 0, 0, 0};
  perception::crop_scan_sampled(w, h, &scan, [&](uint32_t x, uint32_t y) {
    return luma10(luma, int32_t(p.left + x), int32_t(p.top + y), p) >= bright;
  });
  if (scan.top_inverse != 0) atomic_max(word_at(peak, kPeakExtremes), scan.top_inverse);
  if (scan.bottom != 0) atomic_max(word_at(peak, kPeakExtremes + 4), scan.bottom);
  if (scan.left_inverse != 0) atomic_max(word_at(peak, kPeakExtremes + 8), scan.left_inverse);
  if (scan.right != 0) atomic_max(word_at(peak, kPeakExtremes + 12), scan.right);
}

void block_statistics(const platform::GpuBindings& b, uint32_t gx, uint32_t gy, uint32_t) {
  const Parameters& p = parameters_of(b);
  uint8_t* peak = peak_buffer(b);
  uint64_t block_bytes = 0;
  uint8_t* blocks = platform::gpu_bound_root_view(b, kRootBlocks, &block_bytes);
  PlaneReader luma;
  plane_reader_init(&luma, platform::gpu_bound_view(b, kRootPlanes, 0));
  if (peak == nullptr || blocks == nullptr || luma.data == nullptr || p.right <= p.left || p.bottom <= p.top) return;
  const uint32_t w = p.right - p.left, h = p.bottom - p.top;
  const uint32_t per_row = (w + 7) / 8, rows = (h + 7) / 8;
  const float bright = (p.fullRange != 0 ? 0.0f : 64.0f) + kCropBright * 1023.0f;
  // The group's sums and largest value, added to the shared words once: an
  // atomic per block from every pool thread on one cache line cost more than
  // the blocks' own work.
  uint32_t sum = 0, count = 0, largest = 0, changed = 0;
  const bool survey = (p.filterFlags & kFilterHistogram) != 0;
  const SurveyGrid grid = survey ? survey_grid(w, h) : SurveyGrid{};
  const int32_t dark = survey_dark_level(p.fullRange != 0 ? 0u : 16u);
  perception::LineSurveyHistogram lines;
  bool surveyed = false;
  if (grid.any) std::memset(&lines, 0, sizeof lines);
  for (uint32_t ty = 0; ty < 8; ++ty) {
    const uint32_t by = gy * 8 + ty;
    if (by >= rows) break;
    for (uint32_t tx = 0; tx < 8; ++tx) {
      const uint32_t bx = gx * 8 + tx;
      if (bx >= per_row) break;
      if (grid.any) {
        const int32_t c = survey_index_in(grid, bx * 8), r = survey_index_in(grid, by * 8);
        const uint32_t cy = uint32_t(r) * grid.g + grid.half;
        if (c >= int32_t(grid.c0) && c < int32_t(grid.c1) && r >= 0 && uint32_t(r) < h / grid.g && cy >= 5 &&
            cy + 4 <= h - 1) {
          survey_block(&lines, luma, p, uint32_t(c) * grid.g + grid.half, cy, dark);
          surveyed = true;
        }
      }
      const uint64_t index = uint64_t(by) * per_row + bx;
      if (index >= block_bytes / 4 || index >= (1u << 18)) continue;
      const int32_t cx = int32_t(p.left + bx * 8 + 4), cy = int32_t(p.top + by * 8 + 4);
      const uint32_t value = uint32_t(luma10(luma, cx, cy, p) + 0.5f);
      sum += value, ++count;
      largest = value > largest ? value : largest;
      uint32_t* last = word_at(blocks, index * 4);
      const uint32_t change = value > *last ? value - *last : *last - value;
      if (change > 12) ++changed;
      *last = value;
    }
  }
  // One group scans the whole region: the sparse scan stops at the first
  // bright lines, so it costs a few hundred samples, not a pass.
  if (gx == 0 && gy == 0) crop_extent(peak, luma, p, bright);
  if (surveyed) {
    for (uint32_t e = 0; e < 2 * perception::kLevelBins; ++e) {
      if (lines.entries[e].weight == 0) continue;
      atomic_add(word_at(peak, kPeakHistograms + e * 8), lines.entries[e].weight);
      atomic_add(word_at(peak, kPeakHistograms + e * 8 + 4), lines.entries[e].fraction);
    }
  }
  if (count == 0) return;
  atomic_add(word_at(peak, kPeakBlockSum), sum);
  atomic_add(word_at(peak, kPeakBlockCount), count);
  atomic_max(word_at(peak, kPeakBlockMax), largest);
  if (changed != 0) atomic_add(word_at(peak, kPeakBlocksChanged), changed);
}

// ---- luma grid, cells and tiles ---------------------------------------------------

uint8_t* blocks_buffer(const platform::GpuBindings& b, uint64_t* bytes) {
  return platform::gpu_bound_root_view(b, kRootBlocks, bytes);
}

// The sample on the 0..255 scale: the texture's unorm value x 255 (x 255.996
// for 16-bit planes, so that the largest 10-bit code reads just below 256).
float sample255(const PlaneReader& r, uint32_t x, uint32_t y, uint32_t channel) {
  const float raw = plane_sample(r, x, y, channel);
  return r.kind == 1 ? raw * (255.996f / 65535.0f) : raw;
}

// The area-weighted mean over [x0, x1) x [y0, y1) (sample units), clamped
// to the plane; pixels partly inside count by their covered area.
float area_mean(const PlaneReader& r, uint32_t channel, float x0, float y0, float x1, float y1) {
  const float w = float(r.width), h = float(r.height);
  x0 = std::fmax(0.0f, std::fmin(x0, w)), x1 = std::fmax(0.0f, std::fmin(x1, w));
  y0 = std::fmax(0.0f, std::fmin(y0, h)), y1 = std::fmax(0.0f, std::fmin(y1, h));
  if (!(x1 > x0) || !(y1 > y0)) {
    const uint32_t x = uint32_t(std::fmin(x0, w - 1.0f)), y = uint32_t(std::fmin(y0, h - 1.0f));
    return sample255(r, x, y, channel);
  }
  double sum = 0.0, area = 0.0;
  for (uint32_t y = uint32_t(y0); float(y) < y1 && y < r.height; ++y) {
    const double cy = std::fmin(double(y) + 1.0, y1) - std::fmax(double(y), y0);
    for (uint32_t x = uint32_t(x0); float(x) < x1 && x < r.width; ++x) {
      const double cx = std::fmin(double(x) + 1.0, x1) - std::fmax(double(x), x0);
      sum += cx * cy * sample255(r, x, y, channel);
      area += cx * cy;
    }
  }
  return area > 0.0 ? float(sum / area) : 0.0f;
}

void luma_grid(const platform::GpuBindings& b, uint32_t gx, uint32_t gy, uint32_t) {
  const Parameters& p = parameters_of(b);
  uint64_t bytes = 0;
  uint8_t* out = blocks_buffer(b, &bytes);
  PlaneReader luma;
  plane_reader_init(&luma, platform::gpu_bound_view(b, kRootPlanes, 0));
  const uint32_t cell = p.width, words = p.height;
  if (out == nullptr || luma.data == nullptr || cell == 0 || words == 0 || p.right <= p.left || p.bottom <= p.top) {
    return;
  }
  const uint32_t right = p.right < luma.width ? p.right : luma.width;
  const uint32_t bottom = p.bottom < luma.height ? p.bottom : luma.height;
  for (uint32_t ty = 0; ty < 8; ++ty) {
    const uint32_t row = gy * 8 + ty;
    const uint64_t y0 = p.top + uint64_t(row) * cell;
    if (y0 >= bottom) break;
    for (uint32_t tx = 0; tx < 8; ++tx) {
      const uint32_t word = gx * 8 + tx;
      if (word >= words) break;
      const uint64_t at = (uint64_t(row) * words + word) * 4;
      if (at + 4 > bytes) continue;
      uint32_t packed = 0;
      for (uint32_t k = 0; k < 4; ++k) {
        const uint64_t x0 = p.left + (uint64_t(word) * 4 + k) * cell;
        uint64_t sum = 0, count = 0;
        for (uint64_t y = y0; y < y0 + cell && y < bottom; ++y) {
          for (uint64_t x = x0; x < x0 + cell && x < right; ++x) {
            const float raw = plane_sample(luma, uint32_t(x), uint32_t(y), 0);
            sum += luma.kind == 1 ? uint64_t(raw * (255.0f / 65535.0f) + 0.5f) : uint64_t(raw);
            ++count;
          }
        }
        const uint32_t mean = count != 0 ? uint32_t((sum + count / 2) / count) : 0;
        packed |= (mean > 255 ? 255 : mean) << (8 * k);
      }
      std::memcpy(out + at, &packed, 4);
    }
  }
}

// What the cell and tile passes read: the destination, both planes and
// the source rectangle (viewM0..viewM3); `ok` false when anything is missing.
struct RectPass {
  uint8_t* out;
  uint64_t bytes;
  PlaneReader luma, chroma;
  float x0, y0, x1, y1;
  bool ok;
};

RectPass rect_pass(const platform::GpuBindings& b, const Parameters& p) {
  RectPass r{};
  r.out = blocks_buffer(b, &r.bytes);
  plane_reader_init(&r.luma, platform::gpu_bound_view(b, kRootPlanes, 0));
  plane_reader_init(&r.chroma, platform::gpu_bound_view(b, kRootPlanes, 1));
  r.x0 = bits_float(p.viewM0), r.y0 = bits_float(p.viewM1), r.x1 = bits_float(p.viewM2), r.y1 = bits_float(p.viewM3);
  r.ok = r.out != nullptr && r.luma.data != nullptr && r.chroma.data != nullptr;
  return r;
}

// The mean U and V over a luma-pixel rectangle, at half resolution.
void chroma_means(const PlaneReader& chroma, float a, float c, float e, float f, float* u, float* v) {
  *u = area_mean(chroma, 0, a * 0.5f, c * 0.5f, e * 0.5f, f * 0.5f);
  *v = area_mean(chroma, 1, a * 0.5f, c * 0.5f, e * 0.5f, f * 0.5f);
}

void cell_statistics(const platform::GpuBindings& b, uint32_t gx, uint32_t gy, uint32_t) {
  const Parameters& p = parameters_of(b);
  const RectPass r = rect_pass(b, p);
  const uint32_t columns = p.width, rows = p.height;
  if (!r.ok || columns == 0 || rows == 0) return;
  const float cw = (r.x1 - r.x0) / float(columns), ch = (r.y1 - r.y0) / float(rows);
  for (uint32_t ty = 0; ty < 8; ++ty) {
    const uint32_t row = gy * 8 + ty;
    if (row >= rows) break;
    for (uint32_t tx = 0; tx < 8; ++tx) {
      const uint32_t col = gx * 8 + tx;
      if (col >= columns) break;
      const uint64_t at = (uint64_t(row) * columns + col) * 12;
      if (at + 12 > r.bytes) continue;
      const float a = r.x0 + cw * float(col), c = r.y0 + ch * float(row);
      float v[3];
      v[0] = area_mean(r.luma, 0, a, c, a + cw, c + ch);
      chroma_means(r.chroma, a, c, a + cw, c + ch, &v[1], &v[2]);
      std::memcpy(r.out + at, v, 12);
    }
  }
}

void tile_statistics(const platform::GpuBindings& b, uint32_t gx, uint32_t gy, uint32_t) {
  const Parameters& p = parameters_of(b);
  const RectPass r = rect_pass(b, p);
  const uint32_t tiles = p.width;
  if (!r.ok || tiles == 0 || gx >= tiles || gy >= tiles) return;
  const uint64_t at = (uint64_t(gy) * tiles + gx) * 28;
  if (at + 28 > r.bytes) return;
  const float tw = (r.x1 - r.x0) / float(tiles), th = (r.y1 - r.y0) / float(tiles);
  const float a = r.x0 + tw * float(gx), c = r.y0 + th * float(gy), e = a + tw, f = c + th;
  float v[7];
  v[0] = area_mean(r.luma, 0, a, c, e, f);
  v[1] = area_mean(r.luma, 0, a + 0.5f, c, e + 0.5f, f);
  v[2] = area_mean(r.luma, 0, a - 0.5f, c, e - 0.5f, f);
  v[3] = area_mean(r.luma, 0, a, c + 0.5f, e, f + 0.5f);
  v[4] = area_mean(r.luma, 0, a, c - 0.5f, e, f - 0.5f);
  chroma_means(r.chroma, a, c, e, f, &v[5], &v[6]);
  std::memcpy(r.out + at, v, 28);
}

}  // namespace

const platform::GpuKernel kPeakFinalizeKernel{"peak finalize", 1, 1, 1, peak_finalize};
const platform::GpuKernel kPeakMeasureKernel{"peak measure", 16, 16, 1, peak_measure_group<F1>};

const platform::GpuKernel* peak_measure_kernel(uint32_t simd_level) {
  const platform::GpuKernel* avx2 = peak_measure_kernel_avx2();
  const platform::GpuKernel* sse2 = peak_measure_kernel_sse2();
  if (simd_level >= 2 && avx2 != nullptr) return avx2;
  if (simd_level >= 1 && sse2 != nullptr) return sse2;
  return &kPeakMeasureKernel;
}
const platform::GpuKernel kBlockStatisticsKernel{"block statistics", 8, 8, 1, block_statistics};
const platform::GpuKernel kPeakClearKernel{"peak clear", 64, 1, 1, peak_clear};
const platform::GpuKernel kLumaGridKernel{"luma grid", 8, 8, 1, luma_grid};
const platform::GpuKernel kTileStatisticsKernel{"tile statistics", 8, 8, 1, tile_statistics};
const platform::GpuKernel kCellStatisticsKernel{"cell statistics", 8, 8, 1, cell_statistics};

}  // namespace media::render::kernels
