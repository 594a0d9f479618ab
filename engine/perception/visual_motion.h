// Visual ego-motion: how the camera moved between two consecutive pictures,
// from the pictures alone — a translation in pixels and a small rotation
// about the picture centre. Coarse to fine: block averaging to a working
// frame of at most about 256 x 192, an exhaustive mean-removed search at half
// resolution around the previous estimate, Lucas-Kanade on 48 tiles, and a
// robust fit of translation plus rotation. Tiles under the motion flow's
// objects are left out so that things moving by themselves do not count.
//
// Threads: one thread at a time (the perception thread, or the host's).
#pragma once
#include <cstdint>

#include "engine/base/arena.h"
#include "engine/perception/motion_flow.h"

namespace media::perception {

struct MotionEstimate {
  uint8_t valid;
  float translation_x, translation_y;  // input pixels; positive when content moved right or down
  float rotation;                      // radians about the frame centre
  uint32_t tiles;
  uint32_t inliers;
  float residual;        // RMS inlier residual, input pixels
  uint32_t pictures;     // updates with a picture
  uint32_t estimates;    // valid results
};

struct VisualMotion {
  uint32_t width, height;   // input picture size
  uint32_t divisor;         // max(1, ceil(width / 256), ceil(height / 192))
  uint32_t frame_width, frame_height;
  double focal;             // input pixels
  uint16_t* full[2];        // frame_width x frame_height, 16 x block mean; arena
  uint16_t* half[2];        // (frame_width / 2) x (frame_height / 2); arena
  uint32_t current;         // the pair the next picture fills
  uint8_t has_previous;
  float prior_x, prior_y;   // last valid translation, full-frame pixels
  MotionEstimate estimate;
};

// Sizes the estimator for width x height pictures (32..16384 each) with a
// horizontal field of view in radians (not positive: pi/2). Takes four frames
// from the arena. false for a size out of range or a refused allocation; the
// frame pointers are then null and every update answers invalid.
bool visual_motion_init(VisualMotion* motion, media::core::Arena* arena, uint32_t width, uint32_t height, float fov);

// Compares the picture with the previous one. `objects` (may be null when
// `object_count` is 0) are the motion flow's current objects, fractions of
// the picture. Returns the state's own estimate, valid until the next call.
const MotionEstimate* visual_motion_update(VisualMotion* motion, const uint8_t* luma, uint32_t row_stride,
                                           const ObjectSummary* objects, uint32_t object_count);

// The estimate as rotation increments for the stabiliser: x = -tx / focal,
// y = ty / focal, z = -rotation; all zero (not valid) without an estimate.
FlowImuDelta visual_motion_rates(const VisualMotion* motion);

// Forgets the previous picture, the prior and the estimate; the counters and
// the current index stay.
void visual_motion_reset(VisualMotion* motion);

// Fills one full frame from the picture.
void visual_motion_downsample(VisualMotion* motion, const uint8_t* luma, uint32_t row_stride, uint16_t* frame);

// The value at position n / 2 of `values` in ascending order; reorders them.
float median_select(float* values, uint32_t n);

}  // namespace media::perception
