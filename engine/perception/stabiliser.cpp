/*
 * Separates wanted camera movement from shake. Rotation increments are summed into angles, a
 * damped filter trails those angles, and the gap between the two becomes a shift and a roll. The
 * update is the plain filter step; the advance wraps it and records each step, so that a late
 * picture can be answered from the past. The view fit only reads the resulting shift and roll.
 * Initialisation must come first, since a zero size turns both steps into no-ops.
 */
#include "engine/perception/stabiliser.h"

#include <algorithm>
#include <cmath>

namespace media::perception {

namespace {

// Natural frequency of the follower (1 / 0.35 s): poles at -w +- i w.
constexpr double kFollowRate = 1.0 / 0.35;
constexpr float kMinimumZoom = 1.25f;
// Widened from the float so that a roll at the limit converts back to exactly 0.2f.
constexpr double kMaximumRoll = static_cast<double>(0.2f);

void clear_motion(Stabiliser* s) {
  s->angle_x = s->angle_y = s->angle_z = 0.0;
  s->smooth_x = s->smooth_y = s->smooth_z = 0.0;
  s->velocity_x = s->velocity_y = s->velocity_z = 0.0;
  // Marks that no step has run, so the next update pins the filter to the angles instead of
  // measuring a time step.
  s->last_time = INT64_MIN;
  s->shift_x = s->shift_y = s->roll = 0.0f;
  for (StabiliserHistoryEntry& e : s->history) e = StabiliserHistoryEntry{0, 0.0, 0.0, 0.0};
  s->history_count = 0;
}

// The smoothed angles are parameters so that a late picture can pass interpolated ones. Angle
// times focal length approximates pixels: a gap of 0.01 rad at focal 640 and width 1280 gives
// shift_x = -0.005.
void write_output(Stabiliser* s, double smooth_x, double smooth_y, double smooth_z) {
  s->shift_x = static_cast<float>((s->angle_x - smooth_x) * (-s->focal) / s->width);
  s->shift_y = static_cast<float>((s->angle_y - smooth_y) * s->focal / s->height);
  s->roll = static_cast<float>(smooth_z - s->angle_z);
}

void add_increments(Stabiliser* s, const FlowImuDelta* increments) {
  if (increments != nullptr && increments->valid) {
    s->angle_x += increments->x;
    s->angle_y += increments->y;
    s->angle_z += increments->z;
  }
}

// Closed-form solution of the damped oscillator over one step, holding the angle constant, so a
// long step cannot make it diverge. d, c and sn are the decay, cosine and sine of rate times step,
// shared by the three axes.
void follow(double angle, double* smooth, double* velocity, double d, double c, double sn) {
  const double w = kFollowRate;
  // Both old values are saved first, because each output depends on both.
  const double e = *smooth - angle, v = *velocity;
  *velocity = (c * v - (2.0 * w * e + v) * sn) * d;
  *smooth = ((v / w + e) * sn + c * e) * d + angle;
}

// Half the bounding box of the rotated view, as fractions of picture width and height. Without
// roll both equal half; the view fits around the middle while neither exceeds 0.5.
void view_extents(double roll, double half, double aspect, double* ex, double* ey) {
  const double s = std::fabs(std::sin(roll)), c = std::fabs(std::cos(roll));
  *ex = (s / aspect + c) * half;
  *ey = (s * aspect + c) * half;
}

}  // namespace

void stabiliser_init(Stabiliser* stabiliser, uint32_t width, uint32_t height, float fov) {
  stabiliser->width = width;
  stabiliser->height = height;
  const double field = fov > 0.0f ? fov : M_PI / 2.0;
  stabiliser->focal = width == 0 ? 0.0 : width * 0.5 / std::tan(field / 2.0);
  clear_motion(stabiliser);
}

void stabiliser_reset(Stabiliser* stabiliser) { clear_motion(stabiliser); }

void stabiliser_update(Stabiliser* s, int64_t time, const FlowImuDelta* increments) {
  if (s->width == 0 || s->height == 0) return;
  // Added before the time check, so rotation is counted even when the time does not advance.
  add_increments(s, increments);
  if (s->last_time == INT64_MIN || time <= s->last_time) {
    s->smooth_x = s->angle_x;
    s->smooth_y = s->angle_y;
    s->smooth_z = s->angle_z;
    s->velocity_x = s->velocity_y = s->velocity_z = 0.0;
  } else {
    const double dt = static_cast<double>(time - s->last_time) / 1e7;
    const double wdt = kFollowRate * dt;
    const double d = std::exp(-wdt), c = std::cos(wdt), sn = std::sin(wdt);
    follow(s->angle_x, &s->smooth_x, &s->velocity_x, d, c, sn);
    follow(s->angle_y, &s->smooth_y, &s->velocity_y, d, c, sn);
    follow(s->angle_z, &s->smooth_z, &s->velocity_z, d, c, sn);
  }
  s->last_time = time;
  write_output(s, s->smooth_x, s->smooth_y, s->smooth_z);
}

void stabiliser_advance(Stabiliser* s, int64_t time, const FlowImuDelta* increments) {
  if (s->width == 0 || s->height == 0) return;
  if (s->last_time != INT64_MIN && time <= s->last_time) {
    // The late picture's rotation still belongs in the angles; only the filter and its time stay
    // untouched.
    add_increments(s, increments);
    uint32_t i = 0;
    while (i < s->history_count && s->history[i].time < time) ++i;
    const StabiliserHistoryEntry* h = s->history;
    // Empty when only plain updates have run since the last clear; the current filter values then
    // serve.
    if (s->history_count == 0) {
      write_output(s, s->smooth_x, s->smooth_y, s->smooth_z);
    } else if (i > 0 && i < s->history_count) {
      const double span = static_cast<double>(h[i].time - h[i - 1].time);
      const double f = span > 0.0 ? static_cast<double>(time - h[i - 1].time) / span : 0.0;
      write_output(s, h[i - 1].smooth_x + (h[i].smooth_x - h[i - 1].smooth_x) * f,
                   h[i - 1].smooth_y + (h[i].smooth_y - h[i - 1].smooth_y) * f,
                   h[i - 1].smooth_z + (h[i].smooth_z - h[i - 1].smooth_z) * f);
    } else {
      // Outside the recorded times the nearest end is used: the oldest entry before the range, the
      // newest after it.
      const StabiliserHistoryEntry& e = h[i == 0 ? 0 : i - 1];
      write_output(s, e.smooth_x, e.smooth_y, e.smooth_z);
    }
    return;
  }
  stabiliser_update(s, time, increments);
  if (s->history_count == kStabiliserHistory) {
    std::copy(s->history + 1, s->history + kStabiliserHistory, s->history);
    --s->history_count;
  }
  s->history[s->history_count++] = StabiliserHistoryEntry{s->last_time, s->smooth_x, s->smooth_y, s->smooth_z};
}

void view_fit_transform(const Stabiliser* s, float* zoom, float* centre_x, float* centre_y, float* roll) {
  *zoom = std::max(kMinimumZoom, *zoom);
  if (s->width == 0 || s->height == 0) {
    *roll = 0.0f;
    const float half = 0.5f / *zoom;
    *centre_x = std::clamp(s->shift_x + *centre_x, half, 1.0f - half);
    *centre_y = std::clamp(s->shift_y + *centre_y, half, 1.0f - half);
    return;
  }
  double r = std::clamp(static_cast<double>(s->roll), -kMaximumRoll, kMaximumRoll);
  const double half = 0.5 / *zoom;
  const double aspect = static_cast<double>(s->width) / s->height;
  double ex, ey;
  view_extents(r, half, aspect, &ex, &ey);
  if (ex > 0.5 || ey > 0.5) {
    // Bisects between 0, which fits because the zoom leaves half at 0.4 or less, and the roll that
    // does not. lo has always passed the test, so taking it keeps ex and ey within 0.5 and the
    // clamp limits below in order.
    double lo = 0.0, hi = r;
    for (int i = 0; i < 16; ++i) {
      const double mid = (lo + hi) / 2.0;
      double mx, my;
      view_extents(mid, half, aspect, &mx, &my);
      if (mx > 0.5 || my > 0.5) {
        hi = mid;
      } else {
        lo = mid;
      }
    }
    r = lo;
    view_extents(r, half, aspect, &ex, &ey);
  }
  // Rotated in pixels, since width and height fractions have different scales unless the picture
  // is square.
  const double dx = (static_cast<double>(s->shift_x) + *centre_x - 0.5) * s->width;
  const double dy = (static_cast<double>(s->shift_y) + *centre_y - 0.5) * s->height;
  const double x = (dx * std::cos(r) - dy * std::sin(r)) / s->width + 0.5;
  const double y = (dx * std::sin(r) + dy * std::cos(r)) / s->height + 0.5;
  *centre_x = static_cast<float>(std::clamp(x, ex, 1.0 - ex));
  *centre_y = static_cast<float>(std::clamp(y, ey, 1.0 - ey));
  *roll = static_cast<float>(r);
}

}  // namespace media::perception
