// Retina: every analysed picture reduced to 128 x 128 box means, 16 x the
// rounded mean luma of each box (0..4080). Box sizes differ by at most one
// pixel in each direction, so four exact reciprocals replace every division.
#pragma once
#include <cstdint>

namespace media::perception {

struct FlowState;

inline constexpr uint32_t kRetinaSize = 128;
inline constexpr uint32_t kRetinaSamples = kRetinaSize * kRetinaSize;

// Rounded division by a fixed divisor d (1..65 x 65 boxes) as a multiply and
// shift: shift = 25 + ceil(log2 d), multiplier = (2^shift - 1 + d) / d. Exact
// for every 16 x box sum the retina can produce (below 2^25).
struct ReciprocalRecord {
  uint64_t multiplier;
  uint32_t half_divisor;
  uint32_t shift;
};
static_assert(sizeof(ReciprocalRecord) == 16);

// d >= 1; the caller never passes 0.
ReciprocalRecord reciprocal_make(uint32_t divisor);

// round(value / d) for value = 16 x box sum, as the retina computes it.
inline uint32_t reciprocal_divide(const ReciprocalRecord& r, uint32_t value) {
  return static_cast<uint32_t>(((static_cast<uint64_t>(value) + r.half_divisor) * r.multiplier) >> r.shift);
}

// Fills one retina frame (kRetinaSamples u16) from a width x height window of
// 8-bit luma at `stride` bytes per row. The state must be initialised; uses
// its row accumulator as scratch. Calling thread: the state's owner.
void flow_build_retina(FlowState* state, const uint8_t* luma, uint32_t stride, uint16_t* retina);

}  // namespace media::perception
