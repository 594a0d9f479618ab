/*
 * Fits a flat-ground flow model to the coarse 16 x 16 grid by least squares, decides whether the
 * fit is believable, and carries an accepted model from picture to picture. flow_horizon_stage
 * drives it: it shifts the held record by pitch, tries flow_horizon_fit from one or more start
 * rows, and falls back on flow_ground_check when no fit succeeds. A fit writes state->horizon only
 * after its last gate, so the found flag tells the stage what happened. The held record and its
 * time in FlowState carry over between calls.
 */
#include "engine/perception/horizon.h"

#include <algorithm>
#include <cmath>

#include "engine/perception/motion_flow.h"

namespace media::perception {

namespace {

// Counted in 100 ns ticks from the last picture that confirmed the held model, by a fit or by the
// ground check.
constexpr int64_t kHoldTime = 5000000;  // 0.5 s

// One coarse cell as input to the fit. Clearing `active` takes it out of the sums, but its
// residual is still computed.
struct GroundSample {
  double x, y, vx, vy;
  uint32_t row;
  bool active;
};

double determinant3(const double m[3][3]) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// Solves the 3x3 system by Cramer's rule; false when |det| <= 1e-12.
bool solve3(const double m[3][3], const double rhs[3], double out[3]) {
  const double det = determinant3(m);
  // The negated comparison refuses a NaN determinant too. Both systems solved here use
  // height-scaled coordinates, so one fixed bound serves small and large pictures.
  if (!(std::fabs(det) > 1e-12)) return false;
  for (int k = 0; k < 3; ++k) {
    double t[3][3];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) t[r][c] = c == k ? rhs[r] : m[r][c];
    out[k] = determinant3(t) / det;
  }
  return true;
}

// rms is the misfit over the active samples; spread is how far the model's own velocities vary
// about their mean. Their ratio says how much of the motion stays unexplained.
struct FitPass {
  double k, yh, x0, R, V, g;
  double rms, spread;
};

// One least-squares pass over the active samples: steps that can refuse
// answer false. `residuals` gets every sample's residual.
bool fit_pass(const GroundSample* samples, uint32_t n, double height, FitPass* out, double* residuals) {
  double m[3][3] = {};
  double rhs[3] = {};
  uint32_t active = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (!samples[i].active) continue;
    ++active;
    // The vertical part does not depend on x, so vy = A + B t + C t^2 is solved alone and supplies
    // the horizon row for the second fit.
    const double t = samples[i].y / height;
    const double basis[3] = {1.0, t, t * t};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m[r][c] += basis[r] * basis[c];
      rhs[r] += basis[r] * samples[i].vy;
    }
  }
  if (active < 12) return false;
  double abc[3];
  if (!solve3(m, rhs, abc)) return false;
  const double A = abc[0], B = abc[1], C = abc[2];
  // Ground motion has to grow away from the horizon, so the parabola must open upwards; this also
  // protects the division by C.
  if (C <= 0.0) return false;
  // The horizon is the vertex: B = -400 and C = 500 at height 480 give yh = 0.4 * 480 = 192, and V
  // = A - 500 * 0.16 = A - 80.
  const double yh = -B / (2.0 * C) * height;
  const double k = C / (height * height);
  const double V = A - C * (yh / height) * (yh / height);

  double l[3][3] = {};
  double lr[3] = {};
  for (uint32_t i = 0; i < n; ++i) {
    if (!samples[i].active) continue;
    const double d = samples[i].y - yh;
    const double s = d / height;
    // With yh known, vx is linear in P = g height^2, Q = -g x0 height and R, which is why x0 comes
    // back as -Q / P * height.
    const double u = samples[i].x * d / (height * height);
    const double basis[3] = {u, s, 1.0};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) l[r][c] += basis[r] * basis[c];
      lr[r] += basis[r] * samples[i].vx;
    }
  }
  double pqr[3];
  if (!solve3(l, lr, pqr)) return false;
  const double P = pqr[0], Q = pqr[1], R = pqr[2];
  if (P == 0.0) return false;
  const double g = P / (height * height);
  const double x0 = -Q / P * height;

  double model_x[kCoarseCells];
  double model_y[kCoarseCells];
  double mean_mx = 0.0, mean_my = 0.0, sum_sq = 0.0;
  for (uint32_t i = 0; i < n; ++i) {
    const double d = samples[i].y - yh;
    model_x[i] = g * (samples[i].x - x0) * d;
    model_y[i] = k * d * d;
    residuals[i] = std::hypot(samples[i].vx - model_x[i] - R, samples[i].vy - model_y[i] - V);
    if (!samples[i].active) continue;
    mean_mx += model_x[i];
    mean_my += model_y[i];
    sum_sq += residuals[i] * residuals[i];
  }
  mean_mx /= active;
  mean_my /= active;
  double spread = 0.0;
  for (uint32_t i = 0; i < n; ++i) {
    if (!samples[i].active) continue;
    spread += (model_x[i] - mean_mx) * (model_x[i] - mean_mx) + (model_y[i] - mean_my) * (model_y[i] - mean_my);
  }
  *out = FitPass{k, yh, x0, R, V, g, std::sqrt(sum_sq / active), std::sqrt(spread / active)};
  return true;
}

}  // namespace

// Fits all valid cells, drops outliers, refits once, then tests the model for plausibility. On
// false state->horizon is untouched, so the caller can try another start row.
bool flow_horizon_fit(FlowState* state, uint32_t start_row) {
  const double width = state->width;
  const double height = state->height;
  GroundSample samples[kCoarseCells];
  uint32_t n = 0;
  uint32_t rows_seen = 0, top_row = 16, bottom_row = 0;
  double min_x = 0.0, max_x = 0.0;
  for (uint32_t row = start_row; row < 16; ++row) {
    bool contributes = false;
    for (uint32_t column = 0; column < 16; ++column) {
      const uint32_t cell = row * 16 + column;
      if (!state->coarse_valid[cell]) continue;
      const GroundSample s{state->coarse_texture_x[cell], state->coarse_texture_y[cell],
                           state->coarse_velocity_x[cell], state->coarse_velocity_y[cell], row, true};
      min_x = n == 0 ? s.x : std::min(min_x, s.x);
      max_x = n == 0 ? s.x : std::max(max_x, s.x);
      samples[n++] = s;
      contributes = true;
    }
    if (contributes) {
      ++rows_seen;
      top_row = std::min(top_row, row);
      bottom_row = std::max(bottom_row, row);
    }
  }
  // Three rows are needed to pin down a parabola, and a wide span in x to tell g from x0. From
  // start row 13, rows 13, 14 and 15 must all contribute.
  if (n < 12 || rows_seen < 3 || bottom_row < 13 || max_x - min_x < 0.4 * width) return false;
  const double t0 = state->row_bounds[8 * top_row];
  const double t1 = state->row_bounds[8 * top_row + 8];

  double residuals[kCoarseCells];
  FitPass fit;
  if (!fit_pass(samples, n, height, &fit, residuals)) return false;
  double active_residuals[kCoarseCells];
  uint32_t active = 0;
  for (uint32_t i = 0; i < n; ++i) active_residuals[active++] = residuals[i];
  std::nth_element(active_residuals, active_residuals + active / 2, active_residuals + active);
  // Three times the median residual, but at least 8 pixels per second: a median of 2 gives 8, a
  // median of 5 gives 15. The floor keeps a close fit from discarding cells over noise.
  const double limit = std::max(3.0 * active_residuals[active / 2], 8.0);
  bool dropped = false;
  for (uint32_t i = 0; i < n; ++i) {
    if (residuals[i] > limit) {
      samples[i].active = false;
      dropped = true;
    }
  }
  if (dropped && !fit_pass(samples, n, height, &fit, residuals)) return false;

  const double top_middle = (t0 + t1) / 2.0;
  const double bottom_middle = (static_cast<double>(state->row_bounds[120]) + state->row_bounds[128]) / 2.0;
  if (!(fit.yh < top_middle)) return false;
  // The rows must cover enough of the curve. With middles at 255 and 465, yh = 100 passes (365
  // against 232.5), while yh = -200 fails (665 against 682.5).
  if (!(bottom_middle - fit.yh >= 1.5 * (top_middle - fit.yh))) return false;
  // Straight travel over flat ground gives g equal to k when pixels are square, so the ideal ratio
  // is 1.
  const double ratio = fit.g / fit.k;
  if (!(ratio >= 0.5 && ratio <= 1.6)) return false;
  if (!(fit.k * (height - fit.yh) * (height - fit.yh) >= 20.0)) return false;
  if (!(fit.rms <= 0.75 * fit.spread)) return false;

  HorizonRecord& h = state->horizon;
  h.found = 1;
  h.curvature = static_cast<float>(fit.k);
  h.horizon_row = static_cast<float>(fit.yh);
  h.centre_column = static_cast<float>(fit.x0);
  h.offset_x = static_cast<float>(fit.R);
  h.offset_y = static_cast<float>(fit.V);
  h.lateral_gain = static_cast<float>(fit.g);
  return true;
}

// Re-estimates only the offsets, as the mean difference between measured and modelled velocity;
// the shape of the model stays as held. `held` is changed only on success.
bool flow_ground_check(const FlowState* state, HorizonRecord* held) {
  const double width = state->width;
  const double height = state->height;
  const double yh = held->horizon_row;
  double xs[kCoarseCells], ys[kCoarseCells], vxs[kCoarseCells], vys[kCoarseCells];
  uint32_t n = 0, bottom_row = 0;
  double min_x = 0.0, max_x = 0.0;
  for (uint32_t cell = 0; cell < kCoarseCells; ++cell) {
    if (!state->coarse_valid[cell]) continue;
    const double y = state->coarse_texture_y[cell];
    if (!(y > yh + height / 32.0)) continue;
    const double x = state->coarse_texture_x[cell];
    min_x = n == 0 ? x : std::min(min_x, x);
    max_x = n == 0 ? x : std::max(max_x, x);
    bottom_row = std::max(bottom_row, cell / 16);
    xs[n] = x;
    ys[n] = y;
    vxs[n] = state->coarse_velocity_x[cell];
    vys[n] = state->coarse_velocity_y[cell];
    ++n;
  }
  if (n < 6 || bottom_row < 13 || max_x - min_x < 0.25 * width) return false;
  double mx[kCoarseCells], my[kCoarseCells];
  double rx = 0.0, ry = 0.0, mean_mx = 0.0, mean_my = 0.0;
  for (uint32_t i = 0; i < n; ++i) {
    const double d = ys[i] - yh;
    mx[i] = static_cast<double>(held->lateral_gain) * (xs[i] - held->centre_column) * d;
    my[i] = static_cast<double>(held->curvature) * d * d;
    rx += vxs[i] - mx[i];
    ry += vys[i] - my[i];
    mean_mx += mx[i];
    mean_my += my[i];
  }
  rx /= n;
  ry /= n;
  mean_mx /= n;
  mean_my /= n;
  double residual = 0.0, model = 0.0;
  for (uint32_t i = 0; i < n; ++i) {
    const double ex = vxs[i] - mx[i] - rx;
    const double ey = vys[i] - my[i] - ry;
    residual += ex * ex + ey * ey;
    model += (mx[i] - mean_mx) * (mx[i] - mean_mx) + (my[i] - mean_my) * (my[i] - mean_my);
  }
  // 0.5625 is 0.75 squared: the misfit limit of flow_horizon_fit, applied to sums of squares.
  if (!(model > 0.0) || !(residual <= 0.5625 * model)) return false;
  held->offset_x = static_cast<float>(rx);
  held->offset_y = static_cast<float>(ry);
  return true;
}

void flow_horizon_stage(FlowState* state, int64_t time, float pitch) {
  state->horizon = HorizonRecord{};
  HorizonRecord& held = state->held_horizon;
  bool fitted = false;
  if (held.found) {
    held.horizon_row += pitch * state->focal;
    // A bad IMU value can make the row not a number; then no refit from it.
    if (time - state->held_horizon_time <= kHoldTime && std::isfinite(held.horizon_row)) {
      const float band = static_cast<float>(state->height) / 16.0f;
      // Picks the first row whose top edge is at least half a row below the predicted horizon,
      // taking rows as equally tall: at height 480, 200 / 30 + 0.5 = 7.17 gives row 8, starting at
      // 240. The clamp at 13 leaves the three rows a fit needs.
      const float start = std::clamp(std::ceil(held.horizon_row / band + 0.5f), 0.0f, 13.0f);
      const uint32_t start_row = static_cast<uint32_t>(start);
      fitted = start_row >= 6 && flow_horizon_fit(state, start_row);
    }
  }
  // Searches downwards, so the first success is the one that uses the most rows.
  for (uint32_t row = 6; !fitted && row <= 13; ++row) fitted = flow_horizon_fit(state, row);

  if (state->horizon.found) {
    held = state->horizon;
    state->held_horizon_time = time;
  } else if (held.found && time > state->held_horizon_time) {
    // A passed check restarts the hold, so a model can outlive a long run of failed fits. After a
    // failed check it is still published, with its old offsets, until the hold runs out.
    if (flow_ground_check(state, &held)) {
      state->horizon = held;
      state->held_horizon_time = time;
    } else if (time - state->held_horizon_time <= kHoldTime) {
      state->horizon = held;
    } else {
      held = HorizonRecord{};
    }
  } else {
    held = HorizonRecord{};
  }

  if (state->horizon.found) {
    FlowResult& r = state->result;
    r.horizon_known = 1;
    // Clamped for the result only; state->horizon keeps a row outside the picture as it is, and
    // the looming code works with that.
    r.horizon_y = std::clamp(state->horizon.horizon_row / static_cast<float>(state->height), 0.0f, 1.0f);
    r.horizon_centre_x = std::clamp(state->horizon.centre_column / static_cast<float>(state->width), 0.0f, 1.0f);
  }
}

}  // namespace media::perception
