// Saliency grid: per coarse cell, how much the retina changed since the
// previous picture beyond what camera rotation explains, how fast its flow is
// and how textured it is. Scores 0..255; 64 and above is salient.
#pragma once
#include <cstdint>

namespace media::perception {

struct FlowState;

inline constexpr uint8_t kSalientScore = 64;

// Fills state->saliency and the result's salient count and fraction.
// `previous` is the previous picture's retina, or null when there is none
// (first picture, or one whose time did not advance). Reads the coarse grid's
// velocities and valid flags and the rotation since the previous picture.
void flow_saliency(FlowState* state, const uint16_t* current, const uint16_t* previous);

}  // namespace media::perception
