// Black-bar crop: a sparse scan finds the bright extent of each picture, and
// a tracker with hysteresis per side commits insets that exclude letterbox
// and pillarbox bars. Insets shrink at once (content is never cut) and grow
// only after eight agreeing scans spanning a second.
//
// Threads: a tracker belongs to one thread (presentation or host).
#pragma once
#include <cstddef>
#include <cstdint>

namespace media::perception {

// Four fields, 0 meaning nothing found; top and left are stored as 65536
// minus the value so that scans merge by taking each field's maximum. The GPU
// conversion pass produces this encoding per slot by calling crop_scan.
struct CropScan {
  uint32_t top_inverse;    // 65536 - first bright row
  uint32_t bottom;         // last bright row + 1
  uint32_t left_inverse;   // 65536 - first bright column
  uint32_t right;          // last bright column + 1
};
static_assert(sizeof(CropScan) == 16);

struct CropRect {
  uint32_t left, top;
  uint32_t right, bottom;  // exclusive
};

struct CropSide {
  uint32_t committed_inset;
  uint32_t candidate_inset;
  uint32_t stable_count;
  int64_t first_time;  // 100 ns, of the current candidate
  uint8_t committed;
};

enum CropSideIndex : uint32_t { kCropLeft = 0, kCropTop = 1, kCropRight = 2, kCropBottom = 3 };

struct CropTracker {
  CropSide sides[4];  // left, top, right, bottom
  uint32_t width, height;
  uint32_t change_count;  // committed changes once ready, and once on becoming ready
  uint32_t update_count;  // accepted scans
  uint8_t ready;          // every side committed at least once
};

// Merges this picture's bright extent into `scan` (zeroed by the caller).
// Bright means at least black/255 + 0.03 (f32). `pixel_step` bytes between
// neighbouring pixels, brightness in the first. Nothing for null pointers, a
// size of 0 or above 65535, or a step of 0.
void crop_scan(const uint8_t* pixels, uint32_t row_stride, uint32_t width, uint32_t height, CropScan* scan,
               uint32_t black_level, uint32_t pixel_step);

// The scan as a rectangle; false unless every field is set and the
// rectangle is not empty.
bool crop_validate(const CropScan* scan, uint32_t width, uint32_t height, CropRect* out);

void crop_reset(CropTracker* tracker, uint32_t width, uint32_t height);
void crop_update(CropTracker* tracker, int64_t time, const CropScan* scan);
// The rectangle to show: the committed insets once ready, else the picture.
CropRect* crop_rect(const CropTracker* tracker, CropRect* out);
// True once ready with a side whose inset is above 2 pixels and at least 1 %
// of the picture across it.
bool crop_has_bars(const CropTracker* tracker);

// The view auto crop takes from a tracker: with bars, the zoom (at most
// `max_zoom`; 0 = no cap) and centre (fractions of the picture) that fill
// the view with the rectangle inside them, each bar side moved 2 pixels
// inwards past its soft edge.
struct CropView {
  float zoom;
  float center_x;
  float center_y;
};
enum CropViewAnswer : uint8_t {
  kCropViewKeep = 0,    // a rectangle under 16 pixels across, or no picture: leave the view
  kCropViewZoom = 1,    // *out holds the view
  kCropViewNoBars = 2,  // no bars: the whole picture
};
CropViewAnswer crop_view(const CropTracker* tracker, float max_zoom, CropView* out);

}  // namespace media::perception
