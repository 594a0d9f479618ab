// Objects from looming and saliency: looming clusters of expansion
// candidates and salient regions of the saliency grid become at most 32
// measured candidates; regions holding several predicted tracks are split
// among them. The best four go on to the tracks.
#pragma once
#include <cstdint>

namespace media::perception {

struct FlowState;

inline constexpr uint32_t kMaxObjectCandidates = 32;

struct ObjectCandidate {
  float centre_x, centre_y;  // picture pixels
  float left, top, right, bottom;
  float rate;           // 1/s; 0 for objects found by saliency alone
  float saliency_sum;   // sum of score / 255 over its cells
  uint32_t support;     // members of its looming cluster
  uint32_t cells;
  uint8_t fine;
  int32_t track;        // -1, or the bound track slot
  float velocity_x, velocity_y;  // pixels per second
  float luma;           // 0..255
  uint32_t flow_cells;  // cells with a valid velocity
  uint8_t split;
  uint8_t occluded;
};

// A track's prediction for this picture.
struct TrackPrediction {
  float x, y, velocity_x, velocity_y;
  uint8_t predicted;
};

// The whole object stage of one analysed picture: detection here, then the
// tracks (tracks.h) bind and publish.
void flow_objects(FlowState* state, int64_t time);

}  // namespace media::perception
