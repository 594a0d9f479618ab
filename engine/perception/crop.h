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

inline constexpr uint32_t kCropScanBase = 65536;
inline constexpr uint32_t kCropScanMaxSamples = 32;

// The sample lines across `extent`: min(ceil(extent / 8), 32) of them, each
// in the middle of its equal share. Returns their count.
inline uint32_t crop_sample_positions(uint32_t extent, uint32_t out[kCropScanMaxSamples]) {
  uint32_t n = (extent + 7) / 8;
  if (n > kCropScanMaxSamples) n = kCropScanMaxSamples;
  for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint32_t>((2ull * i + 1) * extent / (2ull * n));
  return n;
}

// The sparse scan every producer of a CropScan runs, so that the host's
// scan of its planes and the player's GPU pass agree to the pixel: every
// second row from the top and from the bottom, sampled at the sample
// columns, and every second column from each side at the sample rows,
// until the first bright sample. `bright(x, y)` says whether the pixel at x,
// y (0 .. width - 1, 0 .. height - 1) is bright. Merges into `scan`.
template <typename Bright>
void crop_scan_sampled(uint32_t width, uint32_t height, CropScan* scan, Bright bright) {
  uint32_t columns[kCropScanMaxSamples], rows[kCropScanMaxSamples];
  const uint32_t n = crop_sample_positions(width, columns);
  const uint32_t m = crop_sample_positions(height, rows);
  auto row_bright = [&](uint32_t y) {
    for (uint32_t i = 0; i < n; ++i) {
      if (bright(columns[i], y)) return true;
    }
    return false;
  };
  auto column_bright = [&](uint32_t x) {
    for (uint32_t j = 0; j < m; ++j) {
      if (bright(x, rows[j])) return true;
    }
    return false;
  };
  auto raise = [](uint32_t* field, uint32_t value) {
    if (value > *field) *field = value;
  };
  const uint32_t last_row = (height - 1) & ~1u;
  for (uint32_t y = 0; y <= last_row; y += 2) {
    if (!row_bright(y)) continue;
    raise(&scan->top_inverse, kCropScanBase - y);
    for (uint32_t b = last_row;; b -= 2) {
      if (row_bright(b)) {
        raise(&scan->bottom, b + 1);
        break;
      }
      if (b < 2) break;
    }
    break;
  }
  const uint32_t last_column = (width - 1) & ~1u;
  for (uint32_t x = 0; x <= last_column; x += 2) {
    if (!column_bright(x)) continue;
    raise(&scan->left_inverse, kCropScanBase - x);
    for (uint32_t r = last_column;; r -= 2) {
      if (column_bright(r)) {
        raise(&scan->right, r + 1);
        break;
      }
      if (r < 2) break;
    }
    break;
  }
}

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
