// The conversion parameters of one picture: the output size fitted to the
// display aspect, the visible region of the zoom, the colour description,
// the enlargement method the quality governor chose (and whether neural
// super-resolution may run), the HDR peak timing, the view transform with
// the stabiliser, and the picture controls with the micro-motion history.
// Presentation thread only.
#pragma once
#include <cstdint>

#include "engine/render/conversion_pipelines.h"
#include "engine/render/quality_governor.h"
#include "engine/render/view_transform.h"

namespace media::render {

// The stabiliser's view of one picture, as perception hands it over.
struct StabiliserView {
  float x_shift;  // fractions of the crop size
  float y_shift;
  float angle;    // radians
  uint8_t active;
};
static_assert(sizeof(StabiliserView) == 16);
void stabiliser_view_construct(StabiliserView* v);

// What conversion_setup reads of a decoded picture.
struct ConversionFrame {
  int64_t time;          // presentation time, 100 ns
  uint16_t crop[4];      // left, top, right, bottom
  uint32_t colour;       // byte 0 matrix, bit 8 full range, byte 2 transfer, byte 3 primaries
  uint64_t pixel_aspect; // horizontal spacing low 32 bits, vertical high
};

// The micro-motion history surface and what it was written for.
struct MicroHistory {
  uint32_t surface_width, surface_height;  // pixels the history holds (0: none)
  uint32_t generation, width, height;
  float configuration;
  PixelRect region;
  int64_t time;
  uint8_t valid;
};

// The view's state the set-up reads and moves on (the view record holds it).
struct ConversionView {
  uint32_t target_width, target_height;
  uint32_t allocation_width, allocation_height;  // 0: no limit
  ViewOrientation orientation;
  float zoom, centre_x, centre_y;
  PixelRect last_region;
  QualityGovernor governor;
  uint8_t neural_exists;
  uint32_t neural_max_width, neural_max_height;  // the upscaler's largest input
  uint8_t peak_reset;
  int64_t peak_time;
  uint8_t comparison_split;
  uint8_t auto_level;
  uint8_t shared_output;    // output goes to the shared texture ring
  uint8_t hdr_output_mode;  // of the shared textures: 0 none, 1 PQ, 2 linear
  uint8_t analysis_throttle;
  uint32_t analysis_counter;
  float brightness, contrast, saturation, gamma, lift, micro;
  uint32_t reconstruction_setting;  // the edge-directed level's reconstruction
  float sharpness;
  uint8_t chroma_filter;
  uint8_t ten_bit;
  uint32_t view_generation;
  MicroHistory history;
  uint32_t history_uses;
};

struct ConversionSetup {
  Parameters parameters;
  uint8_t level;   // QualityLevel actually used
  uint8_t neural;
  uint32_t output_width, output_height;
  PixelRect region;
};

// Defaults: neutral controls, chroma filter on, zoom 1 about the centre, the
// governor initialised with `settings`.
void conversion_view_construct(ConversionView* view, const QualitySettings& settings);

void conversion_setup(ConversionView* view, ConversionSetup* out, const ConversionFrame& frame,
                      uint32_t coded_width, uint32_t coded_height, int64_t now, bool new_picture,
                      const StabiliserView& stabiliser);

}  // namespace media::render
