/*
 * Turns sparse brightness scans into committed black-bar insets and a zoomed view that leaves the
 * bars out. crop_scan fills a CropScan, crop_update checks it and advances the state of each side,
 * and the remaining tracker functions read only the committed insets. crop_reset has to set the
 * picture size first, since updates are ignored while either dimension is 0. Until all four sides
 * have committed, crop_rect answers with the whole picture and crop_has_bars with false.
 */
#include "engine/perception/crop.h"

#include <algorithm>
#include <cstdlib>

namespace media::perception {

namespace {

constexpr uint32_t kCropBase = kCropScanBase;
constexpr uint32_t kStableScans = 8;
constexpr int64_t kGrowthSpan = 10000000;  // 1 s
constexpr uint32_t kJitter = 2;

// Finds the smallest byte value above the limit: black level 16 gives 0.0927, so 24 is the first
// bright value. A result of 256 is out of reach for a byte, so no pixel then counts as bright.
uint32_t bright_threshold(uint32_t black_level) {
  const float t = static_cast<float>(black_level) / 255.0f + 0.03f;
  for (uint32_t v = 0; v < 256; ++v) {
    if (static_cast<float>(v) / 255.0f > t) return v;
  }
  return 256;
}

struct ClampedInsets {
  uint32_t left, top, right, bottom;
};

// Left and top may take at most half the picture, and right and bottom must leave one pixel. At
// width 100, insets of 60 and 70 become 50 and 49. The size must not be 0, or the subtraction
// wraps; callers check `ready` first.
ClampedInsets clamped_insets(const CropTracker* t) {
  ClampedInsets c;
  c.left = std::min(t->width / 2, t->sides[kCropLeft].committed_inset);
  c.top = std::min(t->height / 2, t->sides[kCropTop].committed_inset);
  c.right = std::min(t->width - 1 - c.left, t->sides[kCropRight].committed_inset);
  c.bottom = std::min(t->height - 1 - c.top, t->sides[kCropBottom].committed_inset);
  return c;
}

}  // namespace

void crop_scan(const uint8_t* pixels, uint32_t row_stride, uint32_t width, uint32_t height, CropScan* scan,
               uint32_t black_level, uint32_t pixel_step) {
  // The size limit keeps 65536 minus a coordinate above 0, so that 0 can go on meaning nothing
  // found.
  if (pixels == nullptr || scan == nullptr || width == 0 || height == 0 || width > 65535 || height > 65535 ||
      pixel_step == 0) {
    return;
  }
  const uint32_t threshold = bright_threshold(black_level);
  crop_scan_sampled(width, height, scan, [&](uint32_t x, uint32_t y) {
    return pixels[static_cast<size_t>(y) * row_stride + static_cast<size_t>(x) * pixel_step] >= threshold;
  });
}

bool crop_validate(const CropScan* scan, uint32_t width, uint32_t height, CropRect* out) {
  // The minimum keeps a field above 65536 from wrapping the subtraction.
  out->left = kCropBase - std::min(scan->left_inverse, kCropBase);
  out->top = kCropBase - std::min(scan->top_inverse, kCropBase);
  out->right = std::min(width, scan->right);
  out->bottom = std::min(height, scan->bottom);
  return scan->top_inverse != 0 && scan->bottom != 0 && scan->left_inverse != 0 && scan->right != 0 &&
         out->top < out->bottom && out->left < out->right;
}

void crop_reset(CropTracker* tracker, uint32_t width, uint32_t height) {
  for (CropSide& side : tracker->sides) {
    side.committed_inset = 0;
    side.candidate_inset = 0;
    side.stable_count = 0;
    side.first_time = 0;
    side.committed = 0;
  }
  tracker->width = width;
  tracker->height = height;
  tracker->change_count = 0;
  tracker->update_count = 0;
  tracker->ready = 0;
}

void crop_update(CropTracker* tracker, int64_t time, const CropScan* scan) {
  const uint32_t width = tracker->width, height = tracker->height;
  if (scan == nullptr || width == 0 || height == 0 || scan->top_inverse == 0 || scan->bottom == 0 ||
      scan->left_inverse == 0 || scan->right == 0) {
    return;
  }
  const uint32_t left = kCropBase - std::min(scan->left_inverse, kCropBase);
  const uint32_t top = kCropBase - std::min(scan->top_inverse, kCropBase);
  const uint32_t right_edge = std::min(width, scan->right);
  const uint32_t bottom_edge = std::min(height, scan->bottom);
  if (!(top < bottom_edge && left < right_edge)) return;
  ++tracker->update_count;
  // Same order as CropSideIndex; right and bottom are turned from edges into distances from the
  // border.
  const uint32_t insets[4] = {left, top, width - right_edge, height - bottom_edge};
  bool changed = false;
  for (uint32_t i = 0; i < 4; ++i) {
    CropSide& side = tracker->sides[i];
    const uint32_t v = insets[i];
    const uint32_t gap = v > side.candidate_inset ? v - side.candidate_inset : side.candidate_inset - v;
    // The candidate keeps its first value while scans agree, so a slow drift cannot carry it
    // along: after 100, a scan of 102 counts, but 103 starts a new candidate.
    if (side.stable_count != 0 && gap <= kJitter) {
      ++side.stable_count;
      // If time runs backwards the start moves with it, and the span is measured from the earlier
      // time.
      if (time < side.first_time) side.first_time = time;
    } else {
      side.candidate_inset = v;
      side.stable_count = 1;
      side.first_time = time;
    }
    const uint32_t before = side.committed_inset;
    // Shrinking waits for no agreement: with 140 committed, a scan of 130 takes effect at once,
    // while 138 is within the jitter and changes nothing.
    if (side.committed && v + kJitter < side.committed_inset) {
      side.committed_inset = v;
    } else if (side.stable_count >= kStableScans && time - side.first_time >= kGrowthSpan) {
      if (!side.committed) {
        // The smaller of the latest scan and the candidate is taken, so the commit does not cut
        // into what this scan saw as bright.
        side.committed_inset = std::min(v, side.candidate_inset);
        side.committed = 1;
      } else if (side.candidate_inset > side.committed_inset + kJitter) {
        side.committed_inset = std::min(v, side.candidate_inset);
      }
    }
    if (side.committed_inset != before) changed = true;
  }
  const bool all = tracker->sides[0].committed && tracker->sides[1].committed && tracker->sides[2].committed &&
                   tracker->sides[3].committed;
  if (changed && all) ++tracker->change_count;
  if (all && !tracker->ready) {
    ++tracker->change_count;
    tracker->ready = 1;
  }
}

CropRect* crop_rect(const CropTracker* tracker, CropRect* out) {
  if (!tracker->ready) {
    *out = CropRect{0, 0, tracker->width, tracker->height};
    return out;
  }
  const ClampedInsets c = clamped_insets(tracker);
  *out = CropRect{c.left, c.top, tracker->width - c.right, tracker->height - c.bottom};
  return out;
}

CropViewAnswer crop_view(const CropTracker* tracker, float max_zoom, CropView* out) {
  constexpr uint32_t kMargin = 2;  // past the bar's soft edge
  constexpr uint32_t kLeast = 16;  // a crop leaving less is ignored
  if (!crop_has_bars(tracker)) return kCropViewNoBars;
  CropRect r;
  crop_rect(tracker, &r);
  const uint32_t w = tracker->width, h = tracker->height;
  if (r.left > 0) r.left += kMargin;
  if (r.top > 0) r.top += kMargin;
  if (r.right < w) r.right -= kMargin;
  if (r.bottom < h) r.bottom -= kMargin;
  // Adding to the near edge avoids a difference that would wrap if the margins made the edges
  // cross.
  if (r.right < r.left + kLeast || r.bottom < r.top + kLeast || w == 0 || h == 0) return kCropViewKeep;
  const float width = static_cast<float>(r.right - r.left), height = static_cast<float>(r.bottom - r.top);
  // The larger ratio fills the view in both directions. For 1920x1080 with 140-row bars, the rows
  // kept are 142 to 938, so the zoom is 1080 / 796 = 1.357.
  float zoom = std::max(static_cast<float>(h) / height, static_cast<float>(w) / width);
  if (max_zoom > 0.0f) zoom = std::min(max_zoom, zoom);
  out->zoom = zoom;
  out->center_x = (static_cast<float>(r.left) + static_cast<float>(r.right)) / 2.0f / static_cast<float>(w);
  out->center_y = (static_cast<float>(r.top) + static_cast<float>(r.bottom)) / 2.0f / static_cast<float>(h);
  return kCropViewZoom;
}

bool crop_has_bars(const CropTracker* tracker) {
  if (!tracker->ready) return false;
  const ClampedInsets c = clamped_insets(tracker);
  auto bar = [](uint32_t inset, uint32_t extent) {
    // The product is 64-bit so that it cannot overflow. At a height of 1080 an inset of 11 is a
    // bar (1100 >= 1080) and one of 10 is not.
    return inset > kJitter && static_cast<uint64_t>(inset) * 100 >= extent;
  };
  return bar(c.left, tracker->width) || bar(c.right, tracker->width) || bar(c.top, tracker->height) ||
         bar(c.bottom, tracker->height);
}

}  // namespace media::perception
