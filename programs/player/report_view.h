// The orientation and zoom checks of the end-of-run report: the rotation
// test 54, the zoom test 44 and the live-zoom test 47. Each replaces the
// check flag by its own result. *_judge prints and answers from the plain
// record; the report's sections collect the records from the session.
#pragma once
#include <cstdint>
#include <cstdio>

#include "engine/render/view_transform.h"
#include "programs/player/report.h"

namespace media::program {

inline constexpr uint32_t kRotationPictures = 5;
inline constexpr float kGridWorstLimit = 24.0f;

struct RotationPicture {
  render::ViewOrientation orientation;  // base, quarter turns, level (degrees)
  uint32_t width, height;               // as shown, after the quarter turns
  float grid[16];                       // mean full-range luma of a 4 x 4 split, row by row
  uint8_t paused;
};

struct RotationSection {
  RotationPicture pictures[kRotationPictures];
  uint32_t count;
  uint8_t done;
  uint32_t dropped;
};

// The largest |prediction - measured| of the 16 cells of a picture of the
// 2:1 rotation clip (dark left half, light right half, a bright square near
// the top left corner).
float rotation_grid_worst(const RotationPicture& picture);
bool rotation_section_judge(std::FILE* out, const RotationSection& section);

inline constexpr uint32_t kZoomSteps = 5;
struct ZoomStep {
  float zoom, centre_x, centre_y;
  uint32_t left, top, right, bottom;  // the visible source region
  uint64_t digest_left, digest_right;
  int64_t reconverted;  // 100 ns
};
struct ZoomSection {
  ZoomStep steps[kZoomSteps];
  uint32_t count;
  uint8_t done;
  uint32_t picture[4];  // left, top, right, bottom shown at zoom 1
  uint32_t dropped;
};
bool zoom_section_judge(std::FILE* out, const ZoomSection& section);

inline constexpr uint32_t kLiveZoomChanges = 8;
struct LiveZoomChange {
  int64_t to_screen;  // from the change to the first picture on screen
  int64_t native;     // native re-conversion time
  uint32_t images_through;
  uint32_t region[4];
};
struct LiveZoomSection {
  LiveZoomChange changes[kLiveZoomChanges];
  uint32_t count;
  uint32_t all_changes;
  int64_t refresh_period;
  float zoom_at_end;
  uint32_t dropped;
};
bool live_zoom_section_judge(std::FILE* out, const LiveZoomSection& section);

bool report_rotation_section(const ReportContext& context, bool flag);
bool report_zoom_section(const ReportContext& context, bool flag);
bool report_live_zoom_section(const ReportContext& context, bool flag);

}  // namespace media::program
