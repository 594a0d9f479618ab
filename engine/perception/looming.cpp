/*
 * Finds patches of the flow grid that expand like an approaching object and turns agreeing patches
 * into a time to contact. flow_expansion_candidates fits an affine velocity field to the window of
 * up to 5 x 5 cells around each cell, rejects windows that expand unevenly or that the ground
 * model explains, and appends the rest to state->candidates. flow_looming then gathers the
 * candidates around the strongest and reports only when two detections close in time and place
 * agree. state->horizon has to be filled before candidates are collected, and neither function
 * resets the candidate count.
 */
#include "engine/perception/looming.h"

#include <algorithm>
#include <cmath>

#include "engine/perception/motion_flow.h"

namespace media::perception {

namespace {

constexpr int64_t kConfirmWindow = 1500000;  // 0.15 s
constexpr uint32_t kMaxWindow = 25;

// The model is vx = mean_vx + a dx + b dy and vy = mean_vy + c dx + d dy, with dx and dy measured
// from the mean position. `e` holds squared residuals, those of inactive samples included.
struct WindowFit {
  float mean_x, mean_y, mean_vx, mean_vy;
  float a, b, c, d;
  float rms_residual, rms_model;
  float e[kMaxWindow];
};

struct WindowSamples {
  float x[kMaxWindow], y[kMaxWindow], vx[kMaxWindow], vy[kMaxWindow], time_base[kMaxWindow],
      rotation[kMaxWindow];
  bool active[kMaxWindow];
  uint32_t n;
};

// Local affine fit of the active samples; false when too few are active or
// the positions are too close to collinear.
bool fit_window(const WindowSamples& s, WindowFit* f) {
  uint32_t active = 0;
  float sx = 0.0f, sy = 0.0f, svx = 0.0f, svy = 0.0f;
  for (uint32_t i = 0; i < s.n; ++i) {
    if (!s.active[i]) continue;
    ++active;
    sx += s.x[i];
    sy += s.y[i];
    svx += s.vx[i];
    svy += s.vy[i];
  }
  if (active < 8) return false;
  const float count = static_cast<float>(active);
  f->mean_x = sx / count;
  f->mean_y = sy / count;
  f->mean_vx = svx / count;
  f->mean_vy = svy / count;
  float sxx = 0.0f, sxy = 0.0f, syy = 0.0f, sxu = 0.0f, syu = 0.0f, sxv = 0.0f, syv = 0.0f;
  for (uint32_t i = 0; i < s.n; ++i) {
    if (!s.active[i]) continue;
    const float dx = s.x[i] - f->mean_x;
    const float dy = s.y[i] - f->mean_y;
    const float du = s.vx[i] - f->mean_vx;
    const float dv = s.vy[i] - f->mean_vy;
    sxx += dx * dx;
    sxy += dx * dy;
    syy += dy * dy;
    sxu += dx * du;
    syu += dy * du;
    sxv += dx * dv;
    syv += dy * dv;
  }
  const float det = sxx * syy - sxy * sxy;
  // Equivalent to a squared correlation between x and y below 0.9. Cells in a single row or column
  // give det = 0 and fail too, so the divisions below are defined.
  if (!(det > 0.1f * sxx * syy)) return false;
  f->a = (sxu * syy - syu * sxy) / det;
  f->b = (syu * sxx - sxu * sxy) / det;
  f->c = (sxv * syy - syv * sxy) / det;
  f->d = (syv * sxx - sxv * sxy) / det;
  float sum_e = 0.0f, sum_m = 0.0f;
  for (uint32_t i = 0; i < s.n; ++i) {
    const float dx = s.x[i] - f->mean_x;
    const float dy = s.y[i] - f->mean_y;
    const float mx = f->a * dx + f->b * dy;
    const float my = f->c * dx + f->d * dy;
    const float ex = s.vx[i] - f->mean_vx - mx;
    const float ey = s.vy[i] - f->mean_vy - my;
    f->e[i] = ex * ex + ey * ey;
    if (!s.active[i]) continue;
    sum_e += f->e[i];
    sum_m += mx * mx + my * my;
  }
  f->rms_residual = std::sqrt(sum_e / count);
  f->rms_model = std::sqrt(sum_m / count);
  return true;
}

}  // namespace

void flow_expansion_candidates(FlowState* state, const FlowGridView* grid) {
  const float width = static_cast<float>(state->width);
  const float height = static_cast<float>(state->height);
  const HorizonRecord& horizon = state->horizon;
  const int rows = static_cast<int>(grid->rows);
  const int columns = static_cast<int>(grid->columns);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      WindowSamples s;
      s.n = 0;
      for (int wr = std::max(r - 2, 0); wr <= std::min(r + 2, rows - 1); ++wr) {
        for (int wc = std::max(c - 2, 0); wc <= std::min(c + 2, columns - 1); ++wc) {
          const int cell = wr * columns + wc;
          if (!grid->valid[cell]) continue;
          s.x[s.n] = grid->texture_x[cell];
          s.y[s.n] = grid->texture_y[cell];
          s.vx[s.n] = grid->velocity_x[cell];
          s.vy[s.n] = grid->velocity_y[cell];
          s.time_base[s.n] = grid->time_base[cell];
          s.rotation[s.n] = grid->rotation[cell];
          s.active[s.n] = true;
          ++s.n;
        }
      }
      if (s.n < 8) continue;
      WindowFit f;
      if (!fit_window(s, &f)) continue;
      float largest = 0.0f;
      float sorted[kMaxWindow];
      uint32_t active = 0;
      for (uint32_t i = 0; i < s.n; ++i) {
        largest = std::max(largest, f.e[i]);
        sorted[active++] = f.e[i];
      }
      if (largest > 64.0f) {
        std::nth_element(sorted, sorted + active / 2, sorted + active);
        // `e` is squared, so the factor 9 means three times the median residual and 64 means 8
        // pixels per second: a median of 4 leaves the limit at 64, one of 16 raises it to 144.
        const float limit = std::max(9.0f * sorted[active / 2], 64.0f);
        bool dropped = false;
        for (uint32_t i = 0; i < s.n; ++i) {
          if (f.e[i] > limit) {
            s.active[i] = false;
            dropped = true;
          }
        }
        if (dropped && !fit_window(s, &f)) continue;
      }

      // The divergence, per second. The gates that follow keep growth that is similar along both
      // axes with little shear or rotation: a = 0.6, d = 0.4, b = 0.2, c = -0.2 passes, as 0.4 >=
      // 0.3 and 0.4 <= 0.5.
      const float div = f.a + f.d;
      if (!(div > 0.2f)) continue;
      if (!(f.a > 0.0f && f.d > 0.0f)) continue;
      if (!(std::min(f.a, f.d) >= 0.5f * std::max(f.a, f.d))) continue;
      if (!(std::fabs(f.b) + std::fabs(f.c) <= 0.5f * div)) continue;
      if (!(f.rms_residual <= 0.5f * f.rms_model)) continue;

      if (horizon.found) {
        // Fine windows in the lower two thirds of the ground area are dropped without a
        // comparison: at height 480 with the horizon at 180, those centred below 280.
        if (grid->fine && f.mean_y > horizon.horizon_row + (height - horizon.horizon_row) / 3.0f) {
          ++state->result.ground_rejections;
          continue;
        }
        if (f.mean_y > horizon.horizon_row) {
          float sum = 0.0f;
          uint32_t active_count = 0;
          for (uint32_t i = 0; i < s.n; ++i) {
            if (!s.active[i]) continue;
            const float dy = s.y[i] - horizon.horizon_row;
            const float gx = horizon.lateral_gain * (s.x[i] - horizon.centre_column) * dy + horizon.offset_x;
            const float gy = horizon.curvature * dy * dy + horizon.offset_y;
            sum += (s.vx[i] - gx) * (s.vx[i] - gx) + (s.vy[i] - gy) * (s.vy[i] - gy);
            ++active_count;
          }
          const float rms_ground = std::sqrt(sum / static_cast<float>(active_count));
          // The ground explains the window when it misses by less than three quarters of the
          // modelled motion, or fits nearly as well as the window's own affine fit.
          if (rms_ground < 0.75f * f.rms_model || rms_ground < 1.5f * f.rms_residual) {
            ++state->result.ground_rejections;
            continue;
          }
        }
      }

      float focus_x = f.mean_x, focus_y = f.mean_y;
      const float jd = f.a * f.d - f.b * f.c;
      // The focus is the point where the affine field is zero, found by inverting its 2 x 2
      // matrix: a = d = 0.5, b = c = 0, mean_x = 320 and mean_vx = 10 give 320 - 5 / 0.25 = 300.
      // It can lie outside the window.
      if (jd > 1e-6f) {
        focus_x = f.mean_x - (f.d * f.mean_vx - f.b * f.mean_vy) / jd;
        focus_y = f.mean_y - (f.a * f.mean_vy - f.c * f.mean_vx) / jd;
      }
      float time_base = 0.0f, rotation = 0.0f;
      uint32_t active_count = 0;
      for (uint32_t i = 0; i < s.n; ++i) {
        if (!s.active[i]) continue;
        time_base += s.time_base[i];
        rotation += s.rotation[i];
        ++active_count;
      }
      time_base /= static_cast<float>(active_count);
      rotation /= static_cast<float>(active_count);
      // Velocities are differences over the time base, measured at the newer
      // picture, so a steady expansion reads low by about div x T / 2.
      const float q = 1.0f - div / 2.0f * time_base;
      // Limits the correction to a factor of four. Typical values stay far from it: div = 1 over
      // 0.1 s gives q = 0.95 and a rate of 1.053.
      if (q < 0.25f) continue;
      // The modelled motion over the time base, in pixels, has to reach about 1.09 at 640 x 480,
      // and more when the cells carry rotation.
      if (!(time_base * f.rms_model >= (width + height) / 1024.0f + 0.05f * rotation)) continue;
      // Skips rather than stops, so ground rejections are still counted once the list is full.
      if (state->candidate_count >= kMaxExpansionCandidates) continue;
      state->candidates[state->candidate_count++] = ExpansionCandidate{div / q, focus_x, focus_y, grid->fine};
    }
  }
}

void flow_looming(FlowState* state, int64_t time) {
  const uint32_t n = state->candidate_count;
  if (n == 0) return;
  const float width = static_cast<float>(state->width);
  const float height = static_cast<float>(state->height);
  uint32_t strongest = 0;
  for (uint32_t i = 1; i < n; ++i)
    if (state->candidates[i].rate > state->candidates[strongest].rate) strongest = i;
  const ExpansionCandidate& top = state->candidates[strongest];
  float rates[kMaxExpansionCandidates], xs[kMaxExpansionCandidates], ys[kMaxExpansionCandidates];
  uint32_t near = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const ExpansionCandidate& e = state->candidates[i];
    if (std::fabs(e.focus_x - top.focus_x) <= 0.1f * width && std::fabs(e.focus_y - top.focus_y) <= 0.1f * height) {
      rates[near] = e.rate;
      xs[near] = e.focus_x;
      ys[near] = e.focus_y;
      ++near;
    }
  }
  FlowResult& result = state->result;
  result.looming_support = near;
  // Weak support leaves the history as it is, so an earlier detection can still be confirmed by a
  // later picture within kConfirmWindow.
  if (near < 4) return;
  // The medians are taken separately, so the focus need not belong to one candidate, and a single
  // extreme rate cannot set the result. An even count uses the upper middle, index 2 of 4.
  std::nth_element(rates, rates + near / 2, rates + near);
  std::nth_element(xs, xs + near / 2, xs + near);
  std::nth_element(ys, ys + near / 2, ys + near);
  const float rate = rates[near / 2];
  const float fx = xs[near / 2];
  const float fy = ys[near / 2];
  // Copied before it is overwritten. The new detection is stored even when unconfirmed, so it
  // becomes the reference for the next one.
  const LoomingHistory before = state->looming;
  state->looming = LoomingHistory{1, time, fx, fy};
  if (before.valid && time - before.time <= kConfirmWindow && std::fabs(fx - before.focus_x) <= 0.1f * width &&
      std::fabs(fy - before.focus_y) <= 0.1f * height) {
    result.looming = 1;
    result.expansion_rate = rate;
    // An approach with T seconds left expands each axis at 1 / T, so the divergence is 2 / T: a
    // rate of 4 means 0.5 s.
    result.time_to_contact = 2.0f / rate;
    result.fine_focus = top.fine;
    result.focus_x = std::clamp(fx / width, 0.0f, 1.0f);
    result.focus_y = std::clamp(fy / height, 0.0f, 1.0f);
  }
}

}  // namespace media::perception
