// Stabiliser and view fit: integrates the camera's rotation increments into
// angles and follows them with a smooth second-order filter; the difference
// is the shake to undo, as a shift of the view centre and a roll. The view
// fit keeps the result showable: zoomed in at least 1.25 times, the roll at
// most 0.2 rad and less where the rotated view would leave the picture, the
// centre clamped inside it.
//
// Threads: one thread at a time (the perception thread, or the host's).
#pragma once
#include <cstdint>

#include "engine/perception/motion_flow.h"

namespace media::perception {

inline constexpr uint32_t kStabiliserHistory = 8;

struct StabiliserHistoryEntry {
  int64_t time;
  double smooth_x, smooth_y, smooth_z;
};

struct Stabiliser {
  uint32_t width, height;  // analysed size; 0 until set up
  double focal;            // pixels; 0 when width is 0
  double angle_x, angle_y, angle_z;  // integrated increments: pan, tilt, roll
  double smooth_x, smooth_y, smooth_z;
  double velocity_x, velocity_y, velocity_z;  // rad/s
  int64_t last_time;  // 100 ns; INT64_MIN none
  float shift_x, shift_y;  // fractions of the picture width and height
  float roll;              // radians
  StabiliserHistoryEntry history[kStabiliserHistory];  // oldest first
  uint32_t history_count;
};

// Size and focal length (fov in radians, not positive: pi/2); everything
// else cleared.
void stabiliser_init(Stabiliser* stabiliser, uint32_t width, uint32_t height, float fov);
// Clears angles, filter, output and history; size and focal length stay.
void stabiliser_reset(Stabiliser* stabiliser);
// One filter step to `time` (100 ns) after adding valid increments. A time
// not after the last one pins the filter (no shift, no roll).
void stabiliser_update(Stabiliser* stabiliser, int64_t time, const FlowImuDelta* increments);
// As update, remembering the filter in a short history; a picture older than
// the filter reads the history instead and leaves the filter as it is.
void stabiliser_advance(Stabiliser* stabiliser, int64_t time, const FlowImuDelta* increments);
// Fits the view: zoom, centre x and centre y (fractions, 0.5 the middle) are
// in/out, the roll to apply is written to `roll`.
void view_fit_transform(const Stabiliser* stabiliser, float* zoom, float* centre_x, float* centre_y, float* roll);

}  // namespace media::perception
