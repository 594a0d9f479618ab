// Target tracker: follows one picked point from picture to picture with a
// 16x16 Hann-windowed, mean-removed template, an exhaustive normalised
// correlation search around the prediction, a parabolic sub-pixel peak and
// an alpha-beta filter; very good matches refresh the template slowly. The
// point history remembers where the target was, so that other stages can
// predict its position at any picture time.
//
// Threads: one thread (the presentation thread, or the host's).
#pragma once
#include <cstdint>

namespace media::perception {

struct LumaView {
  const uint8_t* pixels;
  uint32_t width, height;
  uint32_t row_stride;
};

enum TrackState : uint8_t { kTrackIdle = 0, kTrackTracking = 1, kTrackLost = 2 };

struct TrackResult {
  uint8_t state;                   // TrackState
  float x, y;                      // smoothed centre, fractions 0..1
  float measured_x, measured_y;    // last matched centre, fractions 0..1
  float velocity_x, velocity_y;    // fractions per update; 0 without a match
  float confidence;                // best correlation of the last search
  uint32_t misses;                 // consecutive updates without a match
  uint8_t reacquired;              // found again after a loss, this update
};

inline constexpr uint32_t kTrackPatch = 16;
inline constexpr uint32_t kTrackPatchPixels = kTrackPatch * kTrackPatch;

struct TargetTracker {
  float window[kTrackPatchPixels];
  float window_sum;
  float template_values[kTrackPatchPixels];
  float template_norm;
  float centre_x, centre_y;      // pixels
  float velocity_x, velocity_y;  // pixels per update
  uint32_t picture_width, picture_height;
  TrackResult result;
};

inline constexpr uint32_t kPointHistory = 128;
struct PointHistory {
  int64_t time[kPointHistory];  // 100 ns
  double x[kPointHistory];
  double y[kPointHistory];
  uint32_t count;
  uint32_t write_index;
};

// Starts on the patch around (x, y), fractions of the picture. false (state
// idle) without a picture, for one under 16x16, or on a flat patch.
bool tracker_start(TargetTracker* tracker, const LumaView* picture, float x, float y);
// One search; `cut_hint` non-zero when the picture follows a cut. Returns
// `out`, a copy of the tracker's result.
TrackResult* tracker_update(TargetTracker* tracker, TrackResult* out, const LumaView* picture, uint8_t cut_hint);

// Each output byte the rounded mean of a block x block square, edge blocks
// clipped to the picture; the map is ceil(width / block) x ceil(height / block).
void block_mean_map(const uint8_t* luma, uint32_t stride, uint32_t width, uint32_t height, uint32_t block,
                    uint8_t* out, uint32_t out_stride);

// Inner steps. Every 256-term sum of the window mean and of the correlation
// runs in one fixed order: eight lanes, lane l taking columns l and l + 8 of
// each row in turn, the lanes then folded as ((l0 + l4) + (l2 + l6)) +
// ((l1 + l5) + (l3 + l7)). The vector forms of the search use the same
// order, so every form gives bit-identical scores.
float tracker_window_mean(TargetTracker* tracker, const LumaView* picture, uint32_t x, uint32_t y);
float tracker_correlate(TargetTracker* tracker, const LumaView* picture, int32_t x, int32_t y);
void tracker_update_template(TargetTracker* tracker, const LumaView* picture, uint32_t x, uint32_t y, float keep);
float parabolic_peak_offset(float left, float centre, float right);

// The exhaustive search: scores[(dy + radius) * (2 radius + 1) + dx + radius]
// = tracker_correlate(ox + dx, oy + dy) for dx, dy in -radius..radius, radius
// at most 20. The scalar form calls tracker_correlate; the SSE2 and AVX2
// forms give identical scores. Which one runs is decided once per process
// from cpu_simd_level().
using TrackerSearchKernel = void (*)(const TargetTracker* tracker, const LumaView* picture, int32_t ox, int32_t oy,
                                     int32_t radius, float* scores);
inline constexpr int32_t kTrackMaxRadius = 20;
void tracker_search_scalar(const TargetTracker* tracker, const LumaView* picture, int32_t ox, int32_t oy,
                           int32_t radius, float* scores);
void tracker_search_sse2(const TargetTracker* tracker, const LumaView* picture, int32_t ox, int32_t oy,
                         int32_t radius, float* scores);
void tracker_search_avx2(const TargetTracker* tracker, const LumaView* picture, int32_t ox, int32_t oy,
                         int32_t radius, float* scores);
// The form for a level (0 scalar, 1 SSE2, 2 AVX2), clamped to what the
// processor has.
TrackerSearchKernel tracker_search_kernel(uint32_t level);

// Shared by the vector forms: the rectangle of positions wholly inside the
// picture, as offsets from (ox, oy) within -radius..radius; empty when
// dx_end <= dx_begin or dy_end <= dy_begin (ends exclusive).
struct TrackerSearchSpan {
  int32_t dx_begin, dx_end, dy_begin, dy_end;
};
TrackerSearchSpan tracker_search_span(const LumaView* picture, int32_t ox, int32_t oy, int32_t radius);
// The square's side, as floats: the widest span (41 positions) plus the patch.
inline constexpr int32_t kTrackSearchArea = 2 * kTrackMaxRadius + 1 + kTrackPatch - 1;
// The vector forms' first step: every score -2, then the span, and the
// pixels it covers as floats (exact) into area (kTrackSearchArea a row), so
// that every position shares one conversion. false when no position lies
// wholly inside the picture.
bool tracker_search_prepare(const LumaView* picture, int32_t ox, int32_t oy, int32_t radius, float* scores,
                            float* area, TrackerSearchSpan* span);
// The score from the two folded sums, as tracker_correlate forms it.
float tracker_score(const TargetTracker* tracker, float num, float den2);

void point_history_init(PointHistory* history);
// A time not after the newest starts the history afresh.
void point_history_push(PointHistory* history, int64_t time, double x, double y);
// Linear fit over the last second, evaluated at `time`; false when empty.
bool point_history_predict(const PointHistory* history, int64_t time, double* x, double* y);

}  // namespace media::perception
