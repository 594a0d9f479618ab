// Fitting a picture into a target keeping its aspect ratio, shared by the
// conversion set-up and the slot composition. Pure; any thread.
#pragma once
#include <cstdint>

namespace media::render {

// The size inside target_w x target_h (first limited to the allocation size
// when one is given, 0 for none) with the picture's aspect: the target's
// short side is kept, the other shrinks unless by 2 pixels or less; a zero
// dimension returns the (limited) target. Answers height << 32 | width.
uint64_t presenter_fit_size(uint32_t width, uint32_t height, uint32_t target_w, uint32_t target_h,
                            uint32_t allocation_w, uint32_t allocation_h);

}  // namespace media::render
