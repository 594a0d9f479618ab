// Expansion candidates, looming and time to contact: a local affine fit of
// every 5x5 window of cell velocities keeps windows that expand cleanly and
// are not the ground plane; the looming decision confirms the strongest
// focus of expansion over two analysed pictures within 0.15 s.
#pragma once
#include <cstdint>

namespace media::perception {

struct FlowState;

struct ExpansionCandidate {
  float rate;     // corrected divergence, 1/s
  float focus_x;  // focus of expansion, picture pixels
  float focus_y;
  uint8_t fine;   // found on the fine central grid
};
static_assert(sizeof(ExpansionCandidate) == 16);

struct LoomingHistory {
  uint8_t valid;
  int64_t time;
  float focus_x, focus_y;
};

// One grid's arrays as the candidate search reads them (borrowed from the
// state for the call).
struct FlowGridView {
  uint32_t columns, rows;
  const float* velocity_x;
  const float* velocity_y;
  const float* time_base;
  const float* texture_x;
  const float* texture_y;
  const float* rotation;
  const uint8_t* valid;
  uint8_t fine;
};

// Appends the grid's candidates to state->candidates; counts windows
// rejected as ground into the result.
void flow_expansion_candidates(FlowState* state, const FlowGridView* grid);

// Decides looming from the candidates and fills the result's looming fields
// and looming support; updates the looming history.
void flow_looming(FlowState* state, int64_t time);

}  // namespace media::perception
