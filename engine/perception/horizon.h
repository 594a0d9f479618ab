// Horizon and ground plane: forward motion over flat ground makes the cell
// velocities below the horizon grow with the square (vertically) and with
// the product of the distances to the horizon row and a centre column
// (horizontally). The stage fits that model to the coarse grid, holds it over
// short gaps, moves it with IMU pitch and publishes the horizon.
#pragma once
#include <cstdint>

namespace media::perception {

struct FlowState;

// vy = k (y - yh)^2 + V, vx = g (x - x0)(y - yh) + R; pixels and pixels per
// second. A cleared record has every field 0.
struct HorizonRecord {
  uint8_t found;
  float curvature;        // k
  float horizon_row;      // yh
  float centre_column;    // x0
  float offset_x;         // R
  float offset_y;         // V
  float lateral_gain;     // g
};
static_assert(sizeof(HorizonRecord) == 28);

// Once per analysed picture, after saliency. `pitch` is the IMU's y increment
// when valid, else 0. Fills the current and held records and the result's
// horizon fields.
void flow_horizon_stage(FlowState* state, int64_t time, float pitch);

// Fits a fresh model from coarse rows start_row..15; true with the current
// record filled.
bool flow_horizon_fit(FlowState* state, uint32_t start_row);

// Tests `held` against this picture's coarse cells; true with its two
// offsets refreshed.
bool flow_ground_check(const FlowState* state, HorizonRecord* held);

}  // namespace media::perception
