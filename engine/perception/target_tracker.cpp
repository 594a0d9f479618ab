/*
 * Follows a small patch of luma from picture to picture by windowed, normalised correlation.
 * Starting cuts a template out of the first picture; each update predicts the position, scores a
 * square of offsets with the kernel chosen for this CPU, refines the best one below a pixel and
 * feeds it to a position and velocity filter. A lost target is searched for over a wider square
 * with a stricter threshold. The block mean map and the point history, which extrapolates timed
 * points along a fitted line, are independent helpers that do not touch the tracker.
 */
#include "engine/perception/target_tracker.h"

#include <algorithm>
#include <cmath>

#include "engine/platform/cpu/cpu.h"

namespace media::perception {

namespace {

constexpr float kAcceptTracking = 0.6f;
constexpr float kAcceptLost = 0.75f;
constexpr float kRefresh = 0.92f;
constexpr float kMinimumDeviation = 2.0f;

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// Only the published position is clamped; the centre in pixels keeps its value for the next
// prediction.
void publish(TargetTracker* t) {
  t->result.x = clamp01(t->centre_x / t->picture_width);
  t->result.y = clamp01(t->centre_y / t->picture_height);
}

// The centre stays where it was, so the wider search starts around the last known place; zero
// velocity keeps it from drifting. Confidence is left to the caller.
void miss(TargetTracker* t) {
  ++t->result.misses;
  t->result.state = kTrackLost;
  t->velocity_x = t->velocity_y = 0.0f;
}

}  // namespace

namespace {

// Float addition depends on order, so both this pairing and the assignment of column i to lane i &
// 7 affect the last bits of a score.
float fold_lanes(const float lane[8]) {
  return ((lane[0] + lane[4]) + (lane[2] + lane[6])) + ((lane[1] + lane[5]) + (lane[3] + lane[7]));
}

// Does no bounds check: the whole patch at x, y must lie inside the picture.
float window_mean(const TargetTracker* tracker, const LumaView* picture, uint32_t x, uint32_t y) {
  float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (uint32_t j = 0; j < kTrackPatch; ++j) {
    const uint8_t* row = picture->pixels + static_cast<size_t>(y + j) * picture->row_stride + x;
    const float* w = tracker->window + j * kTrackPatch;
    for (uint32_t i = 0; i < kTrackPatch; ++i) lane[i & 7] += w[i] * row[i];
  }
  return fold_lanes(lane) / tracker->window_sum;
}

float correlate(const TargetTracker* tracker, const LumaView* picture, int32_t x, int32_t y) {
  if (x < 0 || y < 0 || static_cast<int64_t>(x) + kTrackPatch > picture->width ||
      static_cast<int64_t>(y) + kTrackPatch > picture->height) {
    // Below the -1..1 range of a correlation, so it marks a position outside the picture and loses
    // to any real score.
    return -2.0f;
  }
  const float m = window_mean(tracker, picture, static_cast<uint32_t>(x), static_cast<uint32_t>(y));
  float num[8] = {0, 0, 0, 0, 0, 0, 0, 0}, den2[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (uint32_t j = 0; j < kTrackPatch; ++j) {
    const uint8_t* row = picture->pixels + static_cast<size_t>(y + j) * picture->row_stride + x;
    for (uint32_t i = 0; i < kTrackPatch; ++i) {
      const float wv = tracker->window[j * kTrackPatch + i] * (row[i] - m);
      num[i & 7] += wv * tracker->template_values[j * kTrackPatch + i];
      den2[i & 7] += wv * (row[i] - m);
    }
  }
  return tracker_score(tracker, fold_lanes(num), fold_lanes(den2));
}

// Chosen once during static initialisation; each update calls through it.
const TrackerSearchKernel g_search_kernel = tracker_search_kernel(media::platform::cpu_simd_level());

}  // namespace

float tracker_score(const TargetTracker* tracker, float num, float den2) {
  // A patch with almost no contrast would divide by nearly zero; it scores 0, which neither
  // threshold accepts.
  if (den2 <= 0.001f) return 0.0f;
  return num / (std::sqrt(den2) * tracker->template_norm);
}

float tracker_window_mean(TargetTracker* tracker, const LumaView* picture, uint32_t x, uint32_t y) {
  return window_mean(tracker, picture, x, y);
}

// keep is the share of the old template that survives: 0 replaces it, 0.9 mixes in a tenth of the
// new patch. The norm is recomputed in the same pass because scores divide by it and it must match
// the values.
void tracker_update_template(TargetTracker* tracker, const LumaView* picture, uint32_t x, uint32_t y, float keep) {
  const float m = window_mean(tracker, picture, x, y);
  float norm = 0.0f;
  for (uint32_t j = 0; j < kTrackPatch; ++j) {
    const uint8_t* row = picture->pixels + static_cast<size_t>(y + j) * picture->row_stride + x;
    for (uint32_t i = 0; i < kTrackPatch; ++i) {
      float& t = tracker->template_values[j * kTrackPatch + i];
      t = (row[i] - m) * (1.0f - keep) + keep * t;
      norm += tracker->window[j * kTrackPatch + i] * t * t;
    }
  }
  tracker->template_norm = std::sqrt(norm);
}

float tracker_correlate(TargetTracker* tracker, const LumaView* picture, int32_t x, int32_t y) {
  return correlate(tracker, picture, x, y);
}

// Offsets at which the patch fits in the picture, ends exclusive. With width 100, ox = 80, a
// 16-pixel patch and radius 10, dx runs from -10 to 4, so dx_end is 5. An end at or below its
// begin means nothing fits.
TrackerSearchSpan tracker_search_span(const LumaView* picture, int32_t ox, int32_t oy, int32_t radius) {
  const int64_t last_x = static_cast<int64_t>(picture->width) - kTrackPatch - ox;
  const int64_t last_y = static_cast<int64_t>(picture->height) - kTrackPatch - oy;
  return TrackerSearchSpan{std::max(-radius, -ox), static_cast<int32_t>(std::min<int64_t>(radius, last_x) + 1),
                           std::max(-radius, -oy), static_cast<int32_t>(std::min<int64_t>(radius, last_y) + 1)};
}

bool tracker_search_prepare(const LumaView* picture, int32_t ox, int32_t oy, int32_t radius, float* scores,
                            float* area, TrackerSearchSpan* span) {
  const int32_t side = 2 * radius + 1;
  // The full square is filled first, so offsets outside the span read as outside the picture, even
  // when this returns false.
  for (int32_t i = 0; i < side * side; ++i) scores[i] = -2.0f;
  *span = tracker_search_span(picture, ox, oy, radius);
  if (span->dx_end <= span->dx_begin || span->dy_end <= span->dy_begin) return false;
  // The patch at the last offset reaches 15 pixels further: 21 offsets need 36 columns. Rows in
  // area are kTrackSearchArea floats apart whatever the width used.
  const int32_t aw = span->dx_end - span->dx_begin + kTrackPatch - 1;
  const int32_t ah = span->dy_end - span->dy_begin + kTrackPatch - 1;
  for (int32_t y = 0; y < ah; ++y) {
    const uint8_t* src =
        picture->pixels + static_cast<size_t>(oy + span->dy_begin + y) * picture->row_stride + (ox + span->dx_begin);
    for (int32_t x = 0; x < aw; ++x) area[y * kTrackSearchArea + x] = src[x];
  }
  return true;
}

void tracker_search_scalar(const TargetTracker* tracker, const LumaView* picture, int32_t ox, int32_t oy,
                           int32_t radius, float* scores) {
  const int32_t side = 2 * radius + 1;
  for (int32_t dy = -radius; dy <= radius; ++dy) {
    for (int32_t dx = -radius; dx <= radius; ++dx) {
      scores[(dy + radius) * side + dx + radius] = correlate(tracker, picture, ox + dx, oy + dy);
    }
  }
}

TrackerSearchKernel tracker_search_kernel(uint32_t level) {
  const uint32_t probed = media::platform::cpu_simd_level();
  // A level above what the CPU reports is lowered, so a caller cannot select instructions it
  // lacks.
  if (level > probed) level = probed;
  switch (level) {
    case media::platform::kSimdAvx2:
      return tracker_search_avx2;
    case media::platform::kSimdSse2:
      return tracker_search_sse2;
    default:
      return tracker_search_scalar;
  }
}

// Vertex of the parabola through three neighbouring scores, as an offset from the middle one. For
// 0.8, 0.9 and 0.86 the curvature is -0.14 and the offset about 0.21, towards the higher side. An
// outside-picture neighbour, or a curve that is not clearly a peak, gives 0.
float parabolic_peak_offset(float left, float centre, float right) {
  if (left < -1.0f || right < -1.0f) return 0.0f;
  const float d = left - 2.0f * centre + right;
  if (!(d < -0.000001f)) return 0.0f;
  return std::clamp((left - right) * 0.5f / d, -0.5f, 0.5f);
}

bool tracker_start(TargetTracker* t, const LumaView* picture, float x, float y) {
  // Idle until every check has passed; after a failed start, updates just return this result.
  t->result = TrackResult{kTrackIdle, 0.5f, 0.5f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 0, 0};
  if (picture == nullptr || picture->pixels == nullptr || picture->width < kTrackPatch ||
      picture->height < kTrackPatch) {
    return false;
  }
  // Top left corner of the patch around the requested point, pushed inside the picture: x = 0.5 in
  // a width of 640 gives 312 and a centre of 320.
  const float x0 = std::clamp(std::round(picture->width * x - 8.0f), 0.0f, picture->width - 16.0f);
  const float y0 = std::clamp(std::round(picture->height * y - 8.0f), 0.0f, picture->height - 16.0f);
  t->window_sum = 0.0f;
  for (uint32_t j = 0; j < kTrackPatch; ++j) {
    // Raised cosine that favours the patch centre over its edges. The half-sample offset makes it
    // symmetric and keeps the outermost weights above zero.
    const float wy = 0.5f - 0.5f * std::cos(2.0f * static_cast<float>(M_PI) * (j + 0.5f) / 16.0f);
    for (uint32_t i = 0; i < kTrackPatch; ++i) {
      const float wx = 0.5f - 0.5f * std::cos(2.0f * static_cast<float>(M_PI) * (i + 0.5f) / 16.0f);
      t->window[j * kTrackPatch + i] = wx * wy;
      t->window_sum += wx * wy;
    }
  }
  // Needed even though keep is 0 below: an old NaN or infinity times 0 would still spoil the new
  // template.
  std::fill(t->template_values, t->template_values + kTrackPatchPixels, 0.0f);
  tracker_update_template(t, picture, static_cast<uint32_t>(x0), static_cast<uint32_t>(y0), 0.0f);
  // This ratio is the window-weighted standard deviation of the patch in luma levels; a patch that
  // is too flat would match almost anywhere.
  if (t->template_norm / std::sqrt(t->window_sum) < kMinimumDeviation) return false;
  t->velocity_x = t->velocity_y = 0.0f;
  t->centre_x = x0 + 8.0f;
  t->centre_y = y0 + 8.0f;
  t->picture_width = picture->width;
  t->picture_height = picture->height;
  t->result.state = kTrackTracking;
  t->result.confidence = 1.0f;
  publish(t);
  return true;
}

TrackResult* tracker_update(TargetTracker* t, TrackResult* out, const LumaView* picture, uint8_t cut_hint) {
  TrackResult& r = t->result;
  r.reacquired = 0;
  if (r.state == kTrackIdle) {
    *out = r;
    return out;
  }
  // Reference into the tracker, so a miss below publishes zero velocity without further work.
  r.velocity_x = r.velocity_y = 0.0f;
  // Centre and velocity are in pixels of the starting size, so a picture of another size counts as
  // a miss.
  if (picture == nullptr || picture->pixels == nullptr || picture->width != t->picture_width ||
      picture->height != t->picture_height) {
    miss(t);
    *out = r;
    return out;
  }
  if (cut_hint) {
    r.confidence = 0.0f;
    miss(t);
    *out = r;
    return out;
  }
  const bool tracking = r.state == kTrackTracking;
  // Velocity is in pixels per update, not per second. It is zero while lost, so the search then
  // centres on the last position.
  const float px = t->centre_x + t->velocity_x, py = t->centre_y + t->velocity_y;
  const int32_t ox = static_cast<int32_t>(std::round(px - 8.0f)), oy = static_cast<int32_t>(std::round(py - 8.0f));
  const int32_t radius = tracking ? 10 : 20;
  const int32_t side = 2 * radius + 1;
  // Scores kept for the sub-pixel fit; 41 x 41 at most.
  float scores[(2 * kTrackMaxRadius + 1) * (2 * kTrackMaxRadius + 1)];
  g_search_kernel(t, picture, ox, oy, radius, scores);
  float best = -2.0f;
  int32_t best_x = 0, best_y = 0;
  for (int32_t dy = -radius; dy <= radius; ++dy) {
    for (int32_t dx = -radius; dx <= radius; ++dx) {
      const float score = scores[(dy + radius) * side + dx + radius];
      // Strictly greater, so the first of equal scores in row order wins.
      if (score > best) {
        best = score;
        best_x = dx;
        best_y = dy;
      }
    }
  }
  r.confidence = best < -1.0f ? 0.0f : best;
  // A score of 0.7 keeps a current track but is not enough to pick up a lost one.
  if (best < (tracking ? kAcceptTracking : kAcceptLost)) {
    miss(t);
    *out = r;
    return out;
  }
  // Offsets beyond the searched square return the outside mark, which switches off the sub-pixel
  // fit at its border.
  auto score_at = [&](int32_t dx, int32_t dy) {
    if (dx < -radius || dx > radius || dy < -radius || dy > radius) return -2.0f;
    return scores[(dy + radius) * side + dx + radius];
  };
  const float offset_x = parabolic_peak_offset(score_at(best_x - 1, best_y), best, score_at(best_x + 1, best_y));
  const float offset_y = parabolic_peak_offset(score_at(best_x, best_y - 1), best, score_at(best_x, best_y + 1));
  const float mx = ox + best_x + offset_x + 8.0f, my = oy + best_y + offset_y + 8.0f;
  if (tracking) {
    // The gap between measurement and prediction corrects both values: predicted 100 and measured
    // 104 give a centre of 102.8 and add 1.2 to the velocity.
    const float ex = mx - px, ey = my - py;
    t->centre_x = px + 0.7f * ex;
    t->centre_y = py + 0.7f * ey;
    t->velocity_x += 0.3f * ex;
    t->velocity_y += 0.3f * ey;
  } else {
    // After a loss the old prediction means little, so the measurement is taken whole and the
    // velocity starts again from zero.
    t->centre_x = mx;
    t->centre_y = my;
    t->velocity_x = t->velocity_y = 0.0f;
    r.reacquired = 1;
  }
  // Only a very close match is blended in, which limits how far the template can drift towards
  // something else.
  if (best >= kRefresh) {
    tracker_update_template(t, picture, static_cast<uint32_t>(ox + best_x), static_cast<uint32_t>(oy + best_y), 0.9f);
  }
  r.state = kTrackTracking;
  r.misses = 0;
  publish(t);
  r.measured_x = clamp01(mx / t->picture_width);
  r.measured_y = clamp01(my / t->picture_height);
  r.velocity_x = t->velocity_x / t->picture_width;
  r.velocity_y = t->velocity_y / t->picture_height;
  *out = r;
  return out;
}

void block_mean_map(const uint8_t* luma, uint32_t stride, uint32_t width, uint32_t height, uint32_t block,
                    uint8_t* out, uint32_t out_stride) {
  if (luma == nullptr || out == nullptr || block == 0) return;
  // Rounded up, so partial blocks at the right and bottom edges get an entry: width 100 with block
  // 16 gives 7 columns, the last 4 pixels wide. Each is divided by its own pixel count.
  const uint32_t mw = (width + block - 1) / block, mh = (height + block - 1) / block;
  for (uint32_t by = 0; by < mh; ++by) {
    const uint32_t y1 = std::min(height, (by + 1) * block);
    for (uint32_t bx = 0; bx < mw; ++bx) {
      const uint32_t x1 = std::min(width, (bx + 1) * block);
      uint32_t sum = 0, count = 0;
      for (uint32_t y = by * block; y < y1; ++y) {
        const uint8_t* row = luma + static_cast<size_t>(y) * stride;
        for (uint32_t x = bx * block; x < x1; ++x) sum += row[x];
        count += x1 - bx * block;
      }
      out[static_cast<size_t>(by) * out_stride + bx] = static_cast<uint8_t>((sum + count / 2) / count);
    }
  }
}

void point_history_init(PointHistory* history) {
  for (uint32_t i = 0; i < kPointHistory; ++i) {
    history->time[i] = 0;
    history->x[i] = 0.0;
    history->y[i] = 0.0;
  }
  history->count = 0;
  history->write_index = 0;
}

void point_history_push(PointHistory* h, int64_t time, double x, double y) {
  // A time not after the newest entry restarts the history, which keeps stored times strictly
  // increasing. Adding kPointHistory before subtracting avoids unsigned wrap at index 0.
  if (h->count > 0 && time <= h->time[(h->write_index + kPointHistory - 1) % kPointHistory]) {
    h->count = 0;
    h->write_index = 0;
  }
  h->time[h->write_index] = time;
  h->x[h->write_index] = x;
  h->y[h->write_index] = y;
  h->write_index = (h->write_index + 1) % kPointHistory;
  h->count = std::min(h->count + 1, kPointHistory);
}

// Fits a least-squares line to x and y over the entries within one second of the newest and
// evaluates it at the given time. Returns false, leaving x and y alone, when the history is empty.
bool point_history_predict(const PointHistory* h, int64_t time, double* x, double* y) {
  if (h->count == 0) return false;
  const uint32_t newest = (h->write_index + kPointHistory - 1) % kPointHistory;
  const int64_t t0 = h->time[newest];
  double n = 0, st = 0, st2 = 0, sx = 0, sy = 0, sxt = 0, syt = 0;
  for (uint32_t k = 0; k < h->count; ++k) {
    const uint32_t i = (newest + kPointHistory - k) % kPointHistory;
    const double dt = static_cast<double>(h->time[i] - t0) / 1e7;
    // Entries are visited newest first, so all that follow are older still.
    if (dt < -1.0) break;
    n += 1;
    st += dt;
    st2 += dt * dt;
    sx += h->x[i];
    sy += h->y[i];
    sxt += h->x[i] * dt;
    syt += h->y[i] * dt;
  }
  const double det = n * st2 - st * st;
  // One entry, or times too close together, defines no slope; the newest point is then returned as
  // it is.
  if (n >= 2 && det > 1e-12) {
    const double at = static_cast<double>(time - t0) / 1e7;
    // Slopes per second. With x = 8 at -0.1 s and 10 at 0 s, bx is 20 and the line passes through
    // 10, so 0.05 s ahead predicts 11.
    const double bx = (n * sxt - st * sx) / det, by = (n * syt - st * sy) / det;
    *x = (sx - bx * st) / n + bx * at;
    *y = (sy - by * st) / n + by * at;
  } else {
    *x = h->x[newest];
    *y = h->y[newest];
  }
  return true;
}

}  // namespace media::perception
