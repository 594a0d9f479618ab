// Screen captures for the player's self-tests: the picture as the presenter
// displayed it (zoom, crop and comparison, before subtitles and overlays),
// copied through the snapshot capture's readback and reduced at once to
// what the checks compare: a digest of each half and the mean luma of a
// 4 x 4 grid, with the view's values of that present.
//
// The readback is made before the run (screen_capture_prepare, at open),
// as a run makes no allocation. Threads: the presentation thread, while no
// snapshot job runs (the self-tests that capture take no snapshots).
#pragma once
#include <cstdint>

#include "engine/render/view_transform.h"

namespace media::render {

struct PlayerView;

// Comparison modes of a capture.
enum ScreenComparison : uint8_t {
  kScreenComparisonOff = 0,
  kScreenComparisonSplit = 1,   // pinned | live
  kScreenComparisonPinned = 2,  // the pinned picture alone
};

struct ScreenCapture {
  int64_t pinned_time;  // the pinned picture's time, -1 without one
  int64_t live_time;    // the presented picture's time
  uint64_t digest_left, digest_right;  // FNV-1a over the RGB bytes of each half, row by row,
                                       // the middle pair of columns (the divider's) left out
  uint32_t width, height;              // the displayed rectangle
  uint8_t comparison;                  // ScreenComparison
  uint8_t paused;
  float grid[16];  // mean full-range luma (BT.709 weights) of a 4 x 4 split, row by row from the top left
  PixelRect region;  // the visible source region
  float zoom, centre_x, centre_y;
  ViewOrientation orientation;  // quarter turns and level of that present (base as configured)
};

inline constexpr uint32_t kScreenCaptures = 8;

struct ScreenCaptureLog {
  ScreenCapture captures[kScreenCaptures];
  uint32_t count;     // captures completed; past 8 the last record is written again
  uint8_t pending;    // a capture is requested and not yet collected
  uint8_t comparison; // the comparison mode the pending capture is recorded with
  uint8_t paused;
  uint8_t comparison_shown;  // the present it takes draws that mode (screen_capture_start_comparison)
};

// The readback for a displayed rectangle up to width x height, made once.
bool screen_capture_prepare(PlayerView* view, uint32_t width, uint32_t height);

// Paused: asks for the still of the picture shown (the held picture that a
// view change converts again), unless it is there or on its way, so the
// first change shows as fast as the later ones.
void screen_capture_hold_still(PlayerView* view);

// Asks for the next present's picture; `comparison` and `paused` are
// recorded with it. False while one is pending or the snapshot capture is
// busy or unprepared.
bool screen_capture_start(PlayerView* view, uint8_t comparison, uint8_t paused);

// The same for a comparison in mode 2 (pinned | live): the captured present
// draws `comparison` instead, the live picture alone (Off), the pinned one
// alone (Pinned) or both halves (Split), and the next present draws the
// comparison as set again.
bool screen_capture_start_comparison(PlayerView* view, uint8_t comparison, uint8_t paused);

// Collects a finished capture into the log. True when one completed now.
bool screen_capture_collect(PlayerView* view);

// The reduction of an RGBA8 image (rows `pitch` bytes apart) into the
// capture's digests and grid.
void screen_capture_reduce(const uint8_t* pixels, uint32_t pitch, uint32_t width, uint32_t height,
                           ScreenCapture* out);

}  // namespace media::render
