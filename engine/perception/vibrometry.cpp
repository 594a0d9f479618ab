/*
 * Turns pictures of one region into five time series, brightness, two chroma means and a two-axis
 * shift, and searches them for periodic change. Pixel input and ready-made cell grids enter by
 * different functions, but both check the region, fill the current grid and then meet in one push
 * step, which compares that grid with the stored reference. Every fourth push runs the spectral
 * scan, which rewrites the result from the ring and leaves its time axis and windowed signals in
 * the state for peak refinement. A region jump or a time that does not advance starts the rings
 * afresh.
 */
#include "engine/perception/vibrometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/perception/tensor_export.h"

namespace media::perception {

namespace {

constexpr uint32_t kMinimumSamples = 32;
constexpr double kMinimumSpan = 2.5;  // seconds
constexpr float kLowestFrequency = 0.7f;
constexpr double kPulseLow = 0.75, kPulseHigh = 3.5;
constexpr double kLocalMeanHalfSpan = 0.7142857313156128;  // 1 / 1.4 Hz as f32
constexpr double kGolden = 0.6180339887498949;
constexpr uint32_t kAnalyseEvery = 4;

void clear_result(VibrometryResult* r) {
  *r = VibrometryResult{0, -1.0f, 0.0f, 0.0f, 0, -1.0f, 0.0f, 0, 0.0f, 0.0f, 0, 0.0f, 0.0f};
}

// The sample arrays keep their old contents; a count of 0 is what puts them out of reach. Dropping
// the reference makes the next push capture a new one, so the accumulated shift must restart from
// 0 with it.
void empty_rings(VibrometryState* s) {
  s->write_index = 0;
  s->count = 0;
  s->decimation = 0;
  s->has_reference = 0;
  s->accumulated_x = s->accumulated_y = 0.0;
}

struct CellBox {
  double x0, y0, x1, y1;
};

// Row i, column j. A region from x = 48 to 96 has cells 2 pixels wide, so column 3 spans 54 to 56.
CellBox cell_box(const double region[4], uint32_t i, uint32_t j) {
  const double cw = (region[2] - region[0]) / kVibGridSide, ch = (region[3] - region[1]) / kVibGridSide;
  return CellBox{region[0] + j * cw, region[1] + i * ch, region[0] + (j + 1) * cw, region[1] + (i + 1) * ch};
}

// Moves the box, not the picture, by (dx, dy) pixels. Callers treat a negative mean as no data.
double box_mean(const VibrometryPicture* p, const CellBox& b, double dx, double dy) {
  double box[4] = {b.x0 + dx, b.y0 + dy, b.x1 + dx, b.y1 + dy};
  return plane_box_average(p->y, p->luma_stride, p->width, p->height, box);
}

double chroma_mean(const uint8_t* plane, const VibrometryPicture* p, const double region[4]) {
  // A missing plane yields a constant 0, whose residual has no energy, so the scan later leaves
  // that channel out.
  if (plane == nullptr) return 0.0;
  double box[4] = {region[0] / 2, region[1] / 2, region[2] / 2, region[3] / 2};
  return plane_box_average(plane, p->chroma_stride, (p->width + 1) / 2, (p->height + 1) / 2, box);
}

// The displacement of the current grid against the reference (pixels), by
// one Gauss-Newton step on the reference gradients; 0 without enough texture.
void grid_shift(const VibrometryState* s, double* dx, double* dy) {
  double sxx = 0, syy = 0, sxy = 0, sex = 0, sey = 0;
  uint32_t count = 0;
  for (uint32_t i = 0; i < kVibCells; ++i) {
    // A negative mean marks a cell without data in one of the two grids.
    if (s->current[i] < 0.0f || s->reference[i] < 0.0f) continue;
    const double e = s->current[i] - s->reference[i];
    const double gx = s->reference_gradient_x[i], gy = s->reference_gradient_y[i];
    sxx += gx * gx;
    syy += gy * gy;
    sxy += gx * gy;
    sex += e * gx;
    sey += e * gy;
    ++count;
  }
  *dx = *dy = 0.0;
  // If content moves by d, a cell changes by about -gradient * d, and the 2x2 system solves that
  // for d by least squares. The determinant test rejects texture that varies in one direction
  // only: sxx = 100 with syy = sxy = 0 gives det = 0, and both shifts stay 0.
  const double det = sxx * syy - sxy * sxy;
  if (count > 0 && (sxx + syy) / count > 0.01 && det > 0.001 * (sxx + syy) * (sxx + syy)) {
    *dx = -(sex * syy - sey * sxy) / det;
    *dy = -(sey * sxx - sex * sxy) / det;
  }
}

template <typename CaptureReference>
void push_sample(VibrometryState* s, float y, float cb, float cr, const double region[4], int64_t time,
                 CaptureReference capture) {
  double own_x = 0.0, own_y = 0.0;
  if (s->has_reference) {
    grid_shift(s, &own_x, &own_y);
    const double half_w = (region[2] - region[0]) / kVibGridSide / 2, half_h = (region[3] - region[1]) / kVibGridSide / 2;
    // The linear step holds only for small shifts, so beyond half a cell the shift is banked and
    // the current grid becomes the reference. The recorded curve stays continuous: with 2-pixel
    // cells a shift of 1.2 is banked and stored as 1.2, and a further 0.1 against the new
    // reference is stored as 1.3.
    if (std::fabs(own_x) > half_w || std::fabs(own_y) > half_h) {
      s->accumulated_x += own_x;
      s->accumulated_y += own_y;
      own_x = own_y = 0.0;
      capture();
    }
  } else {
    // The first sample after a restart is its own reference, so its shift is 0.
    capture();
  }
  const uint32_t w = s->write_index;
  s->samples[kVibY][w] = y;
  s->samples[kVibCb][w] = cb;
  s->samples[kVibCr][w] = cr;
  s->samples[kVibShiftX][w] = static_cast<float>(own_x + s->accumulated_x);
  s->samples[kVibShiftY][w] = static_cast<float>(own_y + s->accumulated_y);
  s->times[w] = time;
  s->write_index = (w + 1) % kVibSamples;
  s->count = std::min(s->count + 1, kVibSamples);
  // Runs after the ring has advanced, so the scan includes the sample just stored.
  if (++s->decimation == kAnalyseEvery) {
    s->decimation = 0;
    vibrometry_analyse(s);
  }
}

}  // namespace

void vibrometry_state_init(VibrometryState* state) {
  std::memset(state, 0, sizeof(*state));
  // Zeroed memory is not an empty result, because the rate fields use -1 for none.
  clear_result(&state->result);
}

void vibrometry_reset(VibrometryState* state) {
  empty_rings(state);
  state->restarts = 0;
  for (double& v : state->region) v = 0.0;
  clear_result(&state->result);
  state->follows_target = 0;
}

bool vibrometry_check_region(VibrometryState* s, const double region[4], int64_t time, uint8_t follows_target) {
  const double width = region[2] - region[0], height = region[3] - region[1];
  // Written as negated comparisons so that NaN sizes are refused too. A refused region leaves the
  // state as it was.
  if (!(width >= 4.0) || !(height >= 4.0)) return false;
  if (s->count > 0) {
    const double old_w = s->region[2] - s->region[0], old_h = s->region[3] - s->region[1];
    // Tolerances are fractions of the previous region's size. A fixed region 100 pixels wide may
    // move its centre by 25 pixels in x, a followed one by 50; more restarts the rings.
    const double tol = follows_target ? 0.5 : 0.25;
    const double move_x = std::fabs((region[0] + region[2]) / 2 - (s->region[0] + s->region[2]) / 2);
    const double move_y = std::fabs((region[1] + region[3]) / 2 - (s->region[1] + s->region[3]) / 2);
    // Index of the last stored sample; write_index 0 wraps to 255. Times must strictly increase,
    // since the scan divides by their span and walks them in order.
    const int64_t newest = s->times[(s->write_index + kVibSamples - 1) % kVibSamples];
    const bool restart = move_x > tol * old_w || move_y > tol * old_h || std::fabs(width - old_w) > 0.1 * old_w ||
                         std::fabs(height - old_h) > 0.1 * old_h || follows_target != s->follows_target ||
                         time <= newest;
    if (restart) {
      ++s->restarts;
      empty_rings(s);
      clear_result(&s->result);
    }
  }
  // Stored for each accepted picture, so the next check measures the step from this one. Slow
  // drift can therefore add up to any distance without a restart.
  for (int i = 0; i < 4; ++i) s->region[i] = region[i];
  s->follows_target = follows_target;
  return true;
}

// The current cells must already come from this same grid, or values and gradients would describe
// different pictures. The two shifted means lie one pixel apart, so their difference is already a
// slope per pixel.
void vibrometry_capture_reference(VibrometryState* s, const VibrometryGrid* grid) {
  std::memcpy(s->reference, s->current, sizeof(s->reference));
  for (uint32_t i = 0; i < kVibCells; ++i) {
    s->reference_gradient_x[i] = grid->cells_plus_x[i] - grid->cells_minus_x[i];
    s->reference_gradient_y[i] = grid->cells_plus_y[i] - grid->cells_minus_y[i];
  }
  s->has_reference = 1;
}

void vibrometry_capture_reference_host(VibrometryState* s, const VibrometryPicture* picture, const double region[4]) {
  std::memcpy(s->reference, s->current, sizeof(s->reference));
  for (uint32_t i = 0; i < kVibGridSide; ++i) {
    for (uint32_t j = 0; j < kVibGridSide; ++j) {
      const uint32_t k = i * kVibGridSide + j;
      const CellBox b = cell_box(region, i, j);
      s->reference_gradient_x[k] = 0.0f;
      s->reference_gradient_y[k] = 0.0f;
      // A half-pixel shift would push this cell's box past the picture edge. Its gradient stays 0,
      // so it adds nothing to the shift sums.
      if (b.x0 < 0.5 || b.y0 < 0.5 || b.x1 > picture->width - 0.5 || b.y1 > picture->height - 0.5) continue;
      const double px = box_mean(picture, b, 0.5, 0), mx = box_mean(picture, b, -0.5, 0);
      const double py = box_mean(picture, b, 0, 0.5), my = box_mean(picture, b, 0, -0.5);
      if (px < 0 || mx < 0 || py < 0 || my < 0) continue;
      s->reference_gradient_x[k] = static_cast<float>(px - mx);
      s->reference_gradient_y[k] = static_cast<float>(py - my);
    }
  }
  s->has_reference = 1;
}

void vibrometry_push_host(VibrometryState* s, float y, float cb, float cr, const double region[4], int64_t time,
                          const VibrometryPicture* picture) {
  push_sample(s, y, cb, cr, region, time, [&] { vibrometry_capture_reference_host(s, picture, region); });
}

void vibrometry_push(VibrometryState* s, float y, float cb, float cr, const double region[4], int64_t time,
                     const VibrometryGrid* grid) {
  push_sample(s, y, cb, cr, region, time, [&] { vibrometry_capture_reference(s, grid); });
}

void vibrometry_sample(VibrometryState* s, const VibrometryPicture* picture, const double region[4], int64_t time,
                       uint8_t follows_target) {
  if (picture == nullptr || picture->y == nullptr) return;
  // This comes before any sampling because it may empty the rings and drop the reference that the
  // push step consults.
  if (!vibrometry_check_region(s, region, time, follows_target)) return;
  double box[4] = {region[0], region[1], region[2], region[3]};
  const double y = plane_box_average(picture->y, picture->luma_stride, picture->width, picture->height, box);
  // Without luma no sample is stored, though the region has already been taken over.
  if (y < 0.0) return;
  const double cb = chroma_mean(picture->cb, picture, region), cr = chroma_mean(picture->cr, picture, region);
  for (uint32_t i = 0; i < kVibGridSide; ++i) {
    for (uint32_t j = 0; j < kVibGridSide; ++j) {
      s->current[i * kVibGridSide + j] = static_cast<float>(box_mean(picture, cell_box(region, i, j), 0, 0));
    }
  }
  vibrometry_push_host(s, static_cast<float>(y), static_cast<float>(cb), static_cast<float>(cr), region, time,
                       picture);
}

void vibrometry_update(VibrometryState* s, const VibrometryGrid* grid, const double region[4], int64_t time,
                       uint8_t follows_target) {
  if (grid == nullptr) return;
  if (!vibrometry_check_region(s, region, time, follows_target)) return;
  std::memcpy(s->current, grid->cells, sizeof(s->current));
  vibrometry_push(s, grid->y_mean, grid->cb_mean, grid->cr_mean, region, time, grid);
}

void vibrometry_cell_values(const VibrometryPicture* picture, const double region[4],
                            VibrometryCellValues out[kVibCells]) {
  for (uint32_t i = 0; i < kVibGridSide; ++i) {
    for (uint32_t j = 0; j < kVibGridSide; ++j) {
      const CellBox b = cell_box(region, i, j);
      VibrometryCellValues& v = out[i * kVibGridSide + j];
      v.y = static_cast<float>(box_mean(picture, b, 0, 0));
      v.y_plus_x = static_cast<float>(box_mean(picture, b, 0.5, 0));
      v.y_minus_x = static_cast<float>(box_mean(picture, b, -0.5, 0));
      v.y_plus_y = static_cast<float>(box_mean(picture, b, 0, 0.5));
      v.y_minus_y = static_cast<float>(box_mean(picture, b, 0, -0.5));
      // Passed in luma pixels; chroma_mean does the halving.
      const double cell[4] = {b.x0, b.y0, b.x1, b.y1};
      v.cb = static_cast<float>(chroma_mean(picture->cb, picture, cell));
      v.cr = static_cast<float>(chroma_mean(picture->cr, picture, cell));
    }
  }
}

void vibrometry_grid_from_cells(const VibrometryCellValues cells[kVibCells], VibrometryGrid* grid) {
  double y = 0, cb = 0, cr = 0;
  for (uint32_t i = 0; i < kVibCells; ++i) {
    const VibrometryCellValues& v = cells[i];
    grid->cells[i] = v.y;
    grid->cells_plus_x[i] = v.y_plus_x;
    grid->cells_minus_x[i] = v.y_minus_x;
    grid->cells_plus_y[i] = v.y_plus_y;
    grid->cells_minus_y[i] = v.y_minus_y;
    y += v.y;
    cb += v.cb;
    cr += v.cr;
  }
  // The cells are equal in size, so a plain average of them stands for the region mean.
  grid->y_mean = static_cast<float>(y / kVibCells);
  grid->cb_mean = static_cast<float>(cb / kVibCells);
  grid->cr_mean = static_cast<float>(cr / kVibCells);
}

// Squared magnitude of the Fourier sum at an arbitrary frequency, using the real sample times so
// uneven spacing does no harm. It reads the seconds and windowed arrays, so it is valid only after
// the scan has filled them for the current count.
double vibrometry_power_at(const VibrometryState* s, uint32_t channel, double frequency) {
  double re = 0.0, im = 0.0;
  for (uint32_t k = 0; k < s->count; ++k) {
    const double phase = 2.0 * M_PI * frequency * s->seconds[k];
    re += s->windowed[channel][k] * std::cos(phase);
    im += s->windowed[channel][k] * std::sin(phase);
  }
  return re * re + im * im;
}

// Golden-section search for the maximum within centre +- half_width, assuming a single hump there.
// The ratio lets one inner point be reused, so each step costs one new power evaluation. After 24
// steps the bracket has shrunk to about a hundred-thousandth of its width.
VibrometryPeak vibrometry_refine_peak(const VibrometryState* s, uint32_t channel, double centre, double half_width) {
  double a = centre - half_width, b = centre + half_width;
  double c = b - kGolden * (b - a), d = a + kGolden * (b - a);
  double pc = vibrometry_power_at(s, channel, c), pd = vibrometry_power_at(s, channel, d);
  for (int step = 0; step < 24; ++step) {
    if (pd > pc) {
      a = c;
      c = d;
      pc = pd;
      d = a + kGolden * (b - a);
      pd = vibrometry_power_at(s, channel, d);
    } else {
      b = d;
      d = c;
      pd = pc;
      c = b - kGolden * (b - a);
      pc = vibrometry_power_at(s, channel, c);
    }
  }
  return pd > pc ? VibrometryPeak{d, pd} : VibrometryPeak{c, pc};
}

void vibrometry_analyse(VibrometryState* s) {
  const uint32_t n = s->count;
  // With 40 samples and write_index 40 this is 0; in a full ring it equals write_index, the slot
  // to be overwritten next.
  const uint32_t oldest = (s->write_index + kVibSamples - n) % kVibSamples;
  auto at = [&](uint32_t k) { return (oldest + k) % kVibSamples; };
  const double span = n >= 1 ? static_cast<double>(s->times[at(n - 1)] - s->times[at(0)]) / 1e7 : 0.0;
  const double rate = n >= 2 && span > 0.0 ? (n - 1) / span : 0.0;
  VibrometryResult& r = s->result;
  // Cleared before the early returns, so a scan with too little data reports its span and count
  // but no stale rates.
  clear_result(&r);
  r.seconds = static_cast<float>(span);
  r.sample_rate = static_cast<float>(rate);
  r.sample_count = n;
  // At 25 pictures a second the span is what decides: 60 samples cover 2.36 s and are refused, 64
  // cover 2.52 s and pass.
  if (n < kMinimumSamples || span < kMinimumSpan) return;
  // Stays below half the sample rate, where frequencies would fold back. 25 samples a second give
  // 11.25 Hz.
  const double fmax = std::min(0.45 * rate, 15.0);
  if (fmax < static_cast<double>(1.2f)) return;

  double tm = 0.0;
  for (uint32_t k = 0; k < n; ++k) {
    s->seconds[k] = static_cast<double>(s->times[at(k)] - s->times[at(0)]) / 1e7;
    tm += s->seconds[k];
  }
  tm /= n;
  double sum_t2 = 0.0;
  for (uint32_t k = 0; k < n; ++k) sum_t2 += (s->seconds[k] - tm) * (s->seconds[k] - tm);
  bool active[kVibChannels];
  s->window_sum = 0.0;
  // Sum of the Hann weights, needed later to turn a peak's power back into an amplitude.
  for (uint32_t k = 0; k < n; ++k) s->window_sum += 0.5 - 0.5 * std::cos(2.0 * M_PI * s->seconds[k] / span);
  for (uint32_t c = 0; c < kVibChannels; ++c) {
    double mu = 0.0;
    for (uint32_t k = 0; k < n; ++k) mu += s->samples[c][at(k)];
    mu /= n;
    double slope = 0.0;
    if (sum_t2 > 0.0) {
      for (uint32_t k = 0; k < n; ++k) slope += (s->samples[c][at(k)] - mu) * (s->seconds[k] - tm);
      slope /= sum_t2;
    }
    if (s->follows_target) {
      // Local means over +-1/1.4 s follow a target's slow changes of light
      // better than one straight line.
      uint32_t lo = 0, hi = 0;
      // Both ends only move forward because the times increase. The window includes sample k
      // itself, so hi - lo is at least 1.
      double window = 0.0;
      for (uint32_t k = 0; k < n; ++k) {
        while (hi < n && s->seconds[hi] <= s->seconds[k] + kLocalMeanHalfSpan) window += s->samples[c][at(hi++)];
        while (s->seconds[lo] < s->seconds[k] - kLocalMeanHalfSpan) window -= s->samples[c][at(lo++)];
        s->local_means[k] = window / (hi - lo);
      }
    }
    double energy = 0.0;
    for (uint32_t k = 0; k < n; ++k) {
      const double x = s->samples[c][at(k)];
      double e;
      if (s->follows_target) {
        const double local = s->local_means[k];
        e = x - local;
        // Scales brightness changes to the mean level, so a dim stretch counts like a bright one:
        // a residual of 1 at a local mean of 50 becomes 2 when the overall mean is 100. The test
        // keeps near-black values out of the divisor.
        if (c == kVibY && local > 1.0) e *= mu / local;
      } else {
        e = x - (mu + slope * (s->seconds[k] - tm));
      }
      energy += e * e;
      s->windowed[c][k] = (0.5 - 0.5 * std::cos(2.0 * M_PI * s->seconds[k] / span)) * e;
    }
    // Colour channels are in sample levels and shifts in pixels, hence two floors. The comparison
    // relies on Y, Cb and Cr coming first in VibChannel.
    const double floor = c <= kVibCr ? 0.01 : 0.001;
    active[c] = std::sqrt(energy / n) >= floor;
  }

  const double low = static_cast<double>(kLowestFrequency);
  // Half the natural resolution of 1 / span, so a peak between two bins is not missed. A 10 s span
  // gives steps of 0.05 Hz. When the bins are capped, df is stretched so that the last one still
  // lands on fmax.
  double df = 1.0 / (2.0 * span);
  uint32_t bins = static_cast<uint32_t>(std::floor((fmax - low) / df)) + 1;
  if (bins > kVibFrequencies) {
    bins = kVibFrequencies;
    df = (fmax - low) / (kVibFrequencies - 1);
  }
  for (uint32_t c = 0; c < kVibChannels; ++c) {
    double re[kVibFrequencies] = {}, im[kVibFrequencies] = {};
    for (uint32_t k = 0; k < n; ++k) {
      const double t = s->seconds[k], v = s->windowed[c][k];
      // One rotating phasor per sample replaces a sine and cosine per bin: it starts at the lowest
      // frequency and turns by df each step.
      double pr = std::cos(-2.0 * M_PI * low * t), pi = std::sin(-2.0 * M_PI * low * t);
      const double sr = std::cos(-2.0 * M_PI * df * t), si = std::sin(-2.0 * M_PI * df * t);
      for (uint32_t f = 0; f < bins; ++f) {
        re[f] += v * pr;
        im[f] += v * pi;
        // Kept aside because the imaginary part below still needs the old pr.
        const double nr = pr * sr - pi * si;
        pi = pr * si + pi * sr;
        pr = nr;
      }
    }
    for (uint32_t f = 0; f < bins; ++f) s->power[c][f] = static_cast<float>(re[f] * re[f] + im[f] * im[f]);
  }

  double best_vib = 0.0, best_pulse = 0.0, vib_f = 0.0, vib_power = 0.0, pulse_f = 0.0;
  uint32_t vib_channel = 0, pulse_channel = 0;
  bool have_pulse = false;
  for (uint32_t c = 0; c < kVibChannels; ++c) {
    if (!active[c]) continue;
    float sorted[kVibFrequencies];
    std::copy(s->power[c], s->power[c] + bins, sorted);
    std::nth_element(sorted, sorted + bins / 2, sorted + bins);
    // The median bin serves as the noise level, since a few strong peaks hardly move it. Channels
    // compete on the ratio to it, as their units differ.
    const double noise = std::max(1e-30, static_cast<double>(sorted[bins / 2]));
    uint32_t g = 0;
    int32_t b = -1;
    for (uint32_t f = 0; f < bins; ++f) {
      if (s->power[c][f] > s->power[c][g]) g = f;
      const double freq = low + f * df;
      if (freq >= kPulseLow && freq <= kPulseHigh && (b < 0 || s->power[c][f] > s->power[c][b])) {
        b = static_cast<int32_t>(f);
      }
    }
    if (s->power[c][g] / noise > best_vib) {
      const VibrometryPeak peak = vibrometry_refine_peak(s, c, low + g * df, df);
      if (peak.power / noise > best_vib) {
        best_vib = peak.power / noise;
        vib_f = peak.frequency;
        vib_power = peak.power;
        vib_channel = c;
      }
    }
    if (b >= 0 && s->power[c][b] / noise > best_pulse) {
      const VibrometryPeak peak = vibrometry_refine_peak(s, c, low + b * df, df);
      // Refinement may move up to df past the bin and so leave the pulse band, hence the second
      // check.
      if (peak.frequency >= kPulseLow && peak.frequency <= kPulseHigh && peak.power / noise > best_pulse) {
        best_pulse = peak.power / noise;
        pulse_f = peak.frequency;
        pulse_channel = c;
        have_pulse = true;
      }
    }
  }
  // A strong vibration can pose as a pulse through its harmonics, folded by sampling. At 25
  // samples a second a vibration of 11 Hz has its second harmonic at 22, which folds to 25 - 22 =
  // 3 Hz, so a pulse found at 3 Hz is dropped.
  if (have_pulse && best_vib > best_pulse && std::fabs(vib_f - pulse_f) > 2.0 * df) {
    for (int h = 2; h <= 6; ++h) {
      double a = std::fmod(h * vib_f, rate);
      if (a > rate / 2.0) a = rate - a;
      if (std::fabs(a - pulse_f) < 2.0 * df) {
        have_pulse = false;
        best_pulse = 0.0;
        break;
      }
    }
  }
  // A ratio of 20 or less scores 0, 40 scores 0.5, and 60 or more scores 1.
  const double vib_score = std::clamp((best_vib - 20.0) / 40.0, 0.0, 1.0);
  const double pulse_score = have_pulse ? std::clamp((best_pulse - 20.0) / 40.0, 0.0, 1.0) : 0.0;
  r.analysed = 1;
  r.vibration_score = static_cast<float>(vib_score);
  if (vib_score > 0.0) {
    r.vibration_hz = static_cast<float>(vib_f);
    r.vibration_channel = vib_channel;
    // A sine of amplitude A gives a sum of about A * window_sum / 2, which this inverts. The unit
    // is that of the winning channel.
    if (s->window_sum > 0.0) r.vibration_amplitude = static_cast<float>(2.0 * std::sqrt(vib_power) / s->window_sum);
  }
  r.pulse_score = static_cast<float>(pulse_score);
  if (pulse_score > 0.0) {
    r.pulse_bpm = static_cast<float>(60.0 * pulse_f);
    r.pulse_channel = pulse_channel;
  }
  // The ratios are reported even when the score is 0; a pulse dropped as a harmonic reports 0.
  r.vibration_snr = static_cast<float>(best_vib);
  r.pulse_snr = static_cast<float>(best_pulse);
}

}  // namespace media::perception
