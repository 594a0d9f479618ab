/*
 * Takes pictures back from the presenter and boils each down to two digests and a 4 x 4 luma grid.
 * A start call places a request and notes its settings in the view's log; screen_capture_collect
 * is then called until it returns true, when the record is complete. One request is pending at a
 * time, and the log, the readback and the redraw flag are all reached through the PlayerView. The
 * readback has to be prepared before the first start.
 */
#include "engine/render/screen_capture.h"

#include "engine/platform/clock/clock.h"
#include "engine/render/analysis_readback.h"
#include "engine/render/player_view.h"
#include "engine/render/presenter_capture.h"
#include "engine/render/snapshot_files.h"

namespace media::render {

namespace {

// Takes the running hash and returns it extended, so rows chain into one digest. The fourth byte
// of each pixel is left out, and zero pixels return `h` unchanged.
uint64_t fnv_rgb(uint64_t h, const uint8_t* p, uint32_t pixels) {
  for (uint32_t i = 0; i < pixels; ++i, p += 4) {
    for (uint32_t k = 0; k < 3; ++k) h = (h ^ p[k]) * kFnvPrime;
  }
  return h;
}

}  // namespace

void screen_capture_reduce(const uint8_t* pixels, uint32_t pitch, uint32_t width, uint32_t height,
                           ScreenCapture* out) {
  // The two middle columns are left out of both halves: the comparison's
  // divider lies there, and each half then holds only its own picture.
  const uint32_t half = width / 2;
  // At width 6 the left half is columns 0 and 1 and the right half 4 and 5. Below 4 columns
  // nothing is skipped, which keeps `half - skip` from wrapping below zero.
  const uint32_t skip = width >= 4 ? 1 : 0;
  uint64_t left = kFnvOffsetBasis, right = kFnvOffsetBasis;
  double sums[16] = {};
  uint32_t counts[16] = {};
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = pixels + uint64_t(y) * pitch;
    left = fnv_rgb(left, row, half - skip);
    right = fnv_rgb(right, row + uint64_t(half + skip) * 4, width - half - skip);
    // Scales to cells 0 to 3 in 64 bits, so the product cannot overflow; at height 6 the rows fall
    // in cells 0, 0, 1, 2, 2, 3.
    const uint32_t cy = uint32_t(uint64_t(y) * 4 / height);
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = row + uint64_t(x) * 4;
      const uint32_t c = cy * 4 + uint32_t(uint64_t(x) * 4 / width);
      sums[c] += 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
      ++counts[c];
    }
  }
  out->digest_left = left;
  out->digest_right = right;
  out->width = width;
  out->height = height;
  // An image under 4 pixels wide or high leaves some cells without pixels; they read 0 instead of
  // dividing by zero.
  for (uint32_t c = 0; c < 16; ++c) out->grid[c] = counts[c] != 0 ? float(sums[c] / counts[c]) : 0.0f;
}

bool screen_capture_prepare(PlayerView* view, uint32_t width, uint32_t height) {
  return presenter_capture_prepare(view, width, height);
}

void screen_capture_hold_still(PlayerView* view) {
  if (view->paused == 0 || view->still_requested != 0 || view->still_in_flight != 0 || view->seek_pending != 0) return;
  // A still counts as present only if both its generation and its time match the picture last
  // shown.
  if (view->still_valid != 0 && view->still_generation == view->generation &&
      view->still_frame.pts == view->last_shown_pts) {
    return;
  }
  view->still_request_time = platform::clock_now_100ns();
  view->still_requested = 1;
}

namespace {

bool start(PlayerView* view, uint8_t comparison, uint8_t paused, uint8_t shown) {
  ScreenCaptureLog& log = view->screen_captures;
  // The log is written only once the presenter has accepted the request, so a refusal leaves the
  // earlier settings alone.
  if (log.pending != 0 || !presenter_capture_request(view)) return false;
  log.pending = 1;
  log.comparison = comparison;
  log.paused = paused;
  log.comparison_shown = shown;
  return true;
}

}  // namespace

bool screen_capture_start(PlayerView* view, uint8_t comparison, uint8_t paused) {
  return start(view, comparison, paused, 0);
}

bool screen_capture_start_comparison(PlayerView* view, uint8_t comparison, uint8_t paused) {
  return start(view, comparison, paused, 1);
}

bool screen_capture_collect(PlayerView* view) {
  ScreenCaptureLog& log = view->screen_captures;
  if (log.pending == 0) return false;
  if (view->snapshot_capture_state.load(std::memory_order_acquire) == kSnapshotIdle) {
    // Dropped (the displayed picture outgrew the readback): ask again.
    log.pending = 0;
    start(view, log.comparison, log.paused, log.comparison_shown);
    return false;
  }
  SnapshotCaptureResult r;
  if (!presenter_capture_result(view, &r)) return false;
  // Captures 0 to 7 get their own slots; from the ninth on, slot 7 is reused, and the assignment
  // below wipes its old record.
  ScreenCapture& c = log.captures[log.count < kScreenCaptures ? log.count : kScreenCaptures - 1];
  c = ScreenCapture{};
  screen_capture_reduce(r.data, r.row_pitch, r.width, r.height, &c);
  // A test that judges the shown picture's own lines and bars has them
  // measured on the very pixels it captured.
  if (view->analysis.run_level_crop != 0) {
    analysis_run_pixels(&view->analysis, r.data, r.row_pitch, r.width, r.height, kAnalysisLevelGrid, 0);
  }
  c.live_time = r.pts;
  c.pinned_time = view->pinned_valid != 0 ? view->pinned_pts : -1;
  c.comparison = log.comparison;
  c.paused = log.paused;
  c.region = PixelRect{r.region[0], r.region[1], r.region[2], r.region[3]};
  c.zoom = r.zoom;
  c.centre_x = r.centre_x;
  c.centre_y = r.centre_y;
  c.orientation = view->conversion.orientation;
  // The base comes from the view's configuration, while turns and level are replaced by those of
  // the captured present, as the view may have changed since.
  c.orientation.quarter_turns = r.quarter_turns;
  c.orientation.level = r.level;
  // Comes after the last use of `r`, whose pixels the reduction and the analysis above read in
  // place.
  presenter_capture_done(view);
  log.pending = 0;
  ++log.count;
  // The comparison as set shows again.
  if (log.comparison_shown != 0) view->redraw_requested = 1;
  log.comparison_shown = 0;
  return true;
}

}  // namespace media::render
