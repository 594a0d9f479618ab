/*
 * Computes the largest size with a picture's aspect ratio inside a target, in integers only, and
 * packs both dimensions into one 64-bit value.
 */
#include "engine/render/presenter_fit.h"

namespace media::render {

uint64_t presenter_fit_size(uint32_t width, uint32_t height, uint32_t target_w, uint32_t target_h,
                            uint32_t allocation_w, uint32_t allocation_h) {
  uint64_t tw = target_w, th = target_h;
  if (allocation_w != 0 && tw > allocation_w) tw = allocation_w;
  if (allocation_h != 0 && th > allocation_h) th = allocation_h;
  if (width == 0 || height == 0 || tw == 0 || th == 0) return th << 32 | tw;
  // Cross-multiplied in 64 bits to compare the ratios without division. A 1920x1080 picture in
  // 1000x1000 takes the other branch: (1000 x 1080 + 960) / 1920 = 563 rows.
  if (th * width < tw * height) {
    uint64_t fitted = (th * width + height / 2) / height;
    if (fitted == 0) fitted = 1;
    if (fitted + 2 < tw) tw = fitted;
  } else {
    uint64_t fitted = (tw * height + width / 2) / width;
    if (fitted == 0) fitted = 1;
    if (fitted + 2 < th) th = fitted;
  }
  return th << 32 | tw;
}

}  // namespace media::render
