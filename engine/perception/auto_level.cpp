/*
 * Turns brightness images into a smoothed tilt angle in three stages that the caller runs in
 * order. The survey lays a grid over the picture, has a scalar or SIMD kernel compute a gradient
 * tensor per block, and adds clearly oriented blocks to a histogram that accumulates across calls.
 * The pick searches that histogram for peaks and fills an estimate; the filter takes estimates
 * with their times and moves its smoothed angle. A filter needs a reset before its first estimate.
 */
#include "engine/perception/auto_level.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/platform/cpu/cpu.h"

namespace media::perception {

namespace {

uint32_t g_autolevel_simd_level = autolevel_simd_level_probe();

// Below this the block has too little contrast to say anything (about a
// step of 20 grey levels across the block).
constexpr double kMinimumTrace = 332927.9925584793;
// Coherence 0.85, squared, as the f32 value the thresholds were set with.
constexpr double kMinimumCoherence2 = 0.722500040531159;
// A block weighs 12 to 16, so over an empty background this takes six perfectly oriented blocks (6
// x 16 = 96) or eight that barely pass the coherence test (8 x 12 = 96).
constexpr float kMinimumPeakStrength = 96.0f;

// Largest 8-bit code within 3 percent of full scale above black: for 16 the limit is 16 / 255 +
// 0.03 = 0.0927, which gives 23; for 0 the result is 7.
int32_t dark_level_for(uint32_t black_level) {
  const float t = static_cast<float>(black_level) / 255.0f + 0.03f;
  int32_t dark = -1;
  for (int32_t k = 0; k < 256; ++k) {
    if (static_cast<float>(k) / 255.0f <= t) dark = k;
  }
  return dark;
}

bool side_dark(const uint8_t* first, ptrdiff_t step, int32_t dark_level) {
  for (int i = 0; i < 10; ++i) {
    if (static_cast<int32_t>(first[i * step]) > dark_level) return false;
  }
  return true;
}

// Upper median of 64 values.
float upper_median(const float values[64]) {
  float sorted[64];
  std::memcpy(sorted, values, sizeof(sorted));
  std::nth_element(sorted, sorted + 32, sorted + 64);
  return sorted[32];
}

}  // namespace

// The first pass leaves differences and 3-10-3 sums per row, the second combines rows y - 1 to y +
// 1. A gradient is at most 16 x 255 = 4,080, and 64 of its squares sum to 1,065,369,600, which
// fits int32_t.
void autolevel_block_tensor(BlockTensor* out, const uint8_t* block, uint32_t stride, uint32_t pixel_step) {
  int32_t d[10][8];
  int32_t s[10][8];
  for (int y = 0; y < 10; ++y) {
    const uint8_t* row = block + static_cast<size_t>(y) * stride;
    for (int x = 1; x <= 8; ++x) {
      const int32_t left = row[(x - 1) * pixel_step];
      const int32_t centre = row[x * pixel_step];
      const int32_t right = row[(x + 1) * pixel_step];
      d[y][x - 1] = right - left;
      s[y][x - 1] = 3 * (left + right) + 10 * centre;
    }
  }
  int32_t sxx = 0, syy = 0, sxy = 0;
  for (int y = 1; y <= 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const int32_t gx = 3 * (d[y - 1][x] + d[y + 1][x]) + 10 * d[y][x];
      const int32_t gy = s[y + 1][x] - s[y - 1][x];
      sxx += gx * gx;
      syy += gy * gy;
      sxy += gx * gy;
    }
  }
  out->sxx = sxx;
  out->syy = syy;
  out->sxy = sxy;
}

void autolevel_accumulate_block(const BlockTensor* tensor, const uint8_t* block, uint32_t stride,
                                uint32_t pixel_step, int32_t dark_level, LineSurveyHistogram* histogram) {
  const double sxx = tensor->sxx, syy = tensor->syy, sxy = tensor->sxy;
  const double trace = sxx + syy;
  if (trace < kMinimumTrace) return;
  // Squared coherence: 1 when all gradients share one direction, 0 when sxx equals syy and sxy is
  // 0. The trace test above keeps the divisor away from 0.
  const double c2 = (4.0 * sxy * sxy + (sxx - syy) * (sxx - syy)) / (trace * trace);
  if (c2 < kMinimumCoherence2) return;
  // This is the gradient's direction, perpendicular to the line. Near 0 the line is close to
  // vertical (group 1); beyond 45 it is close to horizontal and the angle is turned by 90, so 87
  // degrees is stored as -3 in group 0.
  double angle = 0.5 * std::atan2(2.0 * sxy, sxx - syy) * (180.0 / M_PI);
  uint32_t group = 1;
  if (std::fabs(angle) > 45.0) {
    group = 0;
    angle += angle > 0.0 ? -90.0 : 90.0;
  }
  if (std::fabs(angle) < 1.0) {
    // A block on the edge of a black bar measures the bar, not the picture.
    const ptrdiff_t step = static_cast<ptrdiff_t>(pixel_step);
    const ptrdiff_t row = static_cast<ptrdiff_t>(stride);
    bool dark;
    // A bar's edge runs parallel to the measured line, so group 1 tests the left and right columns
    // and group 0 the top and bottom rows.
    if (group == 1) {
      dark = side_dark(block, row, dark_level) || side_dark(block + 9 * step, row, dark_level);
    } else {
      dark = side_dark(block, step, dark_level) || side_dark(block + 9 * row, step, dark_level);
    }
    if (dark) return;
  }
  // Half-degree bins from -16: an angle of 3.2 gives v = 38.4, so bin 38 and fraction 102. The
  // negated test drops out-of-range angles, and would drop a NaN, before the cast to unsigned.
  const double v = 2.0 * (angle + 16.0);
  if (!(v >= 0.0 && v < 64.0)) return;
  const uint32_t bin = std::min(static_cast<uint32_t>(std::floor(v)), 63u);
  const uint32_t weight = static_cast<uint32_t>(std::floor(c2 * 16.0 + 0.5));
  const uint32_t fraction = std::min(static_cast<uint32_t>(std::floor((v - bin) * 256.0)), 255u);
  LineSurveyEntry& entry = histogram->entries[group * kLevelBins + bin];
  entry.weight += weight;
  entry.fraction += fraction * weight;
}

void autolevel_survey(const uint8_t* pixels, uint32_t row_stride, uint32_t width, uint32_t height,
                      LineSurveyHistogram* histogram, uint32_t pixel_step, uint32_t black_level) {
  if (pixels == nullptr || histogram == nullptr || width < 16 || height < 16 || pixel_step == 0) return;
  const int32_t dark = dark_level_for(black_level);
  // Grid pitch near width / 80, rounded to a multiple of 8 and at least 8: a width of 1920 gives
  // 24. Blocks reach from centre - 5 to centre + 4, so the loops below trim columns that would
  // leave the row; at pitch 8, column 0 is centred on 4 and skipped.
  const uint32_t g = std::max(((width / 80) + 4) & ~7u, 8u);
  const uint32_t half = g / 2;
  uint32_t c0 = 0;
  while (c0 < width / g && c0 * g + half < 5) ++c0;
  uint32_t c1 = width / g;
  if (c0 >= c1) return;
  while (c1 > c0 && (c1 - 1) * g + half + 4 > width - 1) --c1;
  // The SIMD kernels load neighbouring bytes as neighbouring pixels, so other pixel steps need the
  // scalar kernel.
  const uint32_t level = pixel_step == 1 ? g_autolevel_simd_level : 0;
  for (uint32_t r = 0; r < height / g; ++r) {
    const uint32_t cy = r * g + half;
    if (cy < 5 || cy + 4 > height - 1) continue;
    const uint8_t* row = pixels + static_cast<size_t>(cy - 5) * row_stride;
    auto block_at = [&](uint32_t c) { return row + static_cast<size_t>(c * g + half - 5) * pixel_step; };
    uint32_t c = c0;
    if (level >= 2) {
      for (; c + 1 < c1; c += 2) {
        BlockTensor a, b;
        autolevel_block_tensor_pair_avx2(block_at(c), block_at(c + 1), row_stride, &a, &b);
        autolevel_accumulate_block(&a, block_at(c), row_stride, 1, dark, histogram);
        autolevel_accumulate_block(&b, block_at(c + 1), row_stride, 1, dark, histogram);
      }
    }
    for (; c < c1; ++c) {
      BlockTensor t;
      if (level >= 1) {
        autolevel_block_tensor_sse2(&t, block_at(c), row_stride);
      } else {
        autolevel_block_tensor(&t, block_at(c), row_stride, pixel_step);
      }
      autolevel_accumulate_block(&t, block_at(c), row_stride, pixel_step, dark, histogram);
    }
  }
}

bool autolevel_find_peak(const float weights[64], const float positions[64], float minimum_strength, float* angle,
                         float* strength) {
  const float m = upper_median(weights);
  uint32_t peak = 0;
  float best = -1.0f;
  for (int k = 0; k < 64; ++k) {
    float sum = 0.0f;
    for (int j = k - 2; j <= k + 2; ++j) {
      if (j >= 0 && j < 64) sum += weights[j];
    }
    if (sum > best) {
      best = sum;
      peak = static_cast<uint32_t>(k);
    }
  }
  *strength = best - 5.0f * m;
  // The median stands for the background per bin. The five-bin sum must also reach ten medians:
  // with a median of 30 and a sum of 280, the strength 130 passes a minimum of 96 but not 5 x 30 =
  // 150.
  if (*strength < minimum_strength || 5.0f * m > *strength) return false;
  double c = peak + 0.5;
  // Recentres on the mean position of the weight above the median within two bins, until a step is
  // under 0.01 bin (0.005 degrees) or eight rounds are done.
  for (int iteration = 0; iteration < 8; ++iteration) {
    double sum = 0.0, moment = 0.0;
    for (int k = 0; k < 64; ++k) {
      if (std::fabs(positions[k] - c) <= 2.0 && weights[k] > m) {
        sum += weights[k] - m;
        moment += (weights[k] - m) * positions[k];
      }
    }
    if (!(sum > 0.0)) return false;
    const double next = moment / sum;
    const bool settled = std::fabs(next - c) < 0.01;
    c = next;
    if (settled) break;
  }
  *angle = static_cast<float>(c * 0.5 - 16.0);
  return true;
}

LevelEstimate* autolevel_pick_angle(LevelEstimate* out, const LineSurveyHistogram* histogram) {
  out->valid = 0;
  out->angle = 0.0f;
  out->strength = 0.0f;
  out->disagree = 0;
  out->group_flags = 0;
  out->group0_angle = 0.0f;
  out->group1_angle = 0.0f;
  if (histogram == nullptr) return out;
  float w0[64], p0[64], w1[64], p1[64], wc[64], pc[64];
  for (uint32_t k = 0; k < kLevelBins; ++k) {
    const LineSurveyEntry& e0 = histogram->entries[k];
    const LineSurveyEntry& e1 = histogram->entries[kLevelBins + k];
    w0[k] = static_cast<float>(e0.weight);
    w1[k] = static_cast<float>(e1.weight);
    p0[k] = k + (e0.weight != 0 ? static_cast<float>(e0.fraction) / 256.0f / w0[k] : 0.5f);
    p1[k] = k + (e1.weight != 0 ? static_cast<float>(e1.fraction) / 256.0f / w1[k] : 0.5f);
    wc[k] = w0[k] + 0.5f * w1[k];
    const float fc = static_cast<float>(e0.fraction) + 0.5f * static_cast<float>(e1.fraction);
    pc[k] = k + (wc[k] > 0.0f ? fc / 256.0f / wc[k] : 0.5f);
  }
  float angle = 0.0f, strength = 0.0f;
  if (autolevel_find_peak(w0, p0, kMinimumPeakStrength, &angle, &strength)) {
    out->group_flags |= 1u;
    out->group0_angle = angle;
  }
  if (autolevel_find_peak(w1, p1, kMinimumPeakStrength, &angle, &strength)) {
    out->group_flags |= 2u;
    out->group1_angle = angle;
  }
  const bool found = autolevel_find_peak(wc, pc, kMinimumPeakStrength, &angle, &strength);
  out->strength = strength;
  if (!found) return out;
  out->angle = angle;
  if (out->group_flags == 3u && std::fabs(out->group0_angle - out->group1_angle) > 3.0f) {
    out->disagree = 1;
    return out;
  }
  // Beyond 15 degrees the two-bin window around the peak would pass the histogram's end at 16.
  if (std::fabs(angle) > 15.0f) return out;
  out->valid = 1;
  return out;
}

void autolevel_filter_angle(AutoLevelFilter* filter, int64_t time, const LevelEstimate* estimate) {
  ++filter->calls;
  double dt = 0.0;
  // A time that does not advance gives dt = 0 and keeps last_time, so the smoothed angle holds
  // still for that call.
  if (filter->last_time == INT64_MIN) {
    filter->last_time = time;
  } else if (time > filter->last_time) {
    dt = static_cast<double>(time - filter->last_time) / 1e7;
    filter->last_time = time;
  }
  if (estimate != nullptr && estimate->valid) {
    ++filter->valid_seen;
    filter->ring[filter->write_index] = estimate->angle;
    filter->write_index = (filter->write_index + 1) % kLevelRing;
    filter->count = std::min(filter->count + 1, kLevelRing);
    float sorted[kLevelRing];
    std::memcpy(sorted, filter->ring, filter->count * sizeof(float));
    std::sort(sorted, sorted + filter->count);
    const float median = sorted[filter->count / 2];
    uint32_t supporters = 0;
    for (uint32_t i = 0; i < filter->count; ++i) {
      if (std::fabs(sorted[i] - median) <= 1.0f) ++supporters;
    }
    // Needs at least five valid estimates within 1 degree of the median. Without that agreement
    // the old target and lock stay.
    if (supporters >= 5) {
      filter->target = median;
      filter->locked = 1;
    }
  }
  if (filter->locked) {
    // Exponential easing: a step of 1/30 s covers about 12 percent of the remaining gap, and the
    // cap at 0.5 s limits one call to about 86 percent after a pause.
    const double k = std::exp(-4.0 * std::min(dt, 0.5));
    filter->smoothed += static_cast<float>((1.0 - k) * (filter->target - filter->smoothed));
  }
}

// The ring keeps its old values; with count and write_index at 0 they are overwritten before they
// are read.
void autolevel_reset(AutoLevelFilter* filter) {
  filter->count = 0;
  filter->write_index = 0;
  filter->valid_seen = 0;
  filter->calls = 0;
  filter->last_time = INT64_MIN;
  filter->locked = 0;
  filter->smoothed = 0.0f;
  filter->target = 0.0f;
}

uint32_t autolevel_simd_level_probe() {
  const uint32_t level = media::platform::cpu_simd_level();
  return level < 1 ? 1 : level;
}

uint32_t autolevel_simd_level() { return g_autolevel_simd_level; }

void autolevel_simd_level_lower(uint32_t level) {
  if (level < g_autolevel_simd_level) g_autolevel_simd_level = level;
}

uint32_t autolevel_simd_level_set(uint32_t level) {
  const uint32_t probed = autolevel_simd_level_probe();
  g_autolevel_simd_level = level < probed ? level : probed;
  return g_autolevel_simd_level;
}

}  // namespace media::perception
