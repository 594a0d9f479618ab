// Where the content of each shown picture sits on the screen, for the
// stabilisation self-test: a dozen textured spots of the first picture shown
// through a view are looked for in every later one, and the median of their
// displacements, in pixels of the picture, is logged with the picture's
// time. A new view (a stabilisation switch, a zoom, a new size on the screen)
// takes a new reference, so the log measures only what moves under a fixed
// view: the shake as it comes, or what the steadied view left of it.
//
// It reads the shown picture itself, after the view's fit and shift, so that
// it judges the stabiliser from outside: no value of the stabiliser goes in.
//
// Threads: presentation thread only (from the analysis readback of a
// presented picture).
#pragma once
#include <cstdint>

namespace media::render {

inline constexpr uint32_t kShownOffsetEntries = 256;
inline constexpr uint32_t kShownSpots = 12;      // 4 x 3 over the middle of the picture
inline constexpr uint32_t kShownSpotSide = 24;   // samples a side
inline constexpr uint32_t kShownSpotReach = 40;  // samples each way the search goes

struct ShownOffset {
  int64_t time;      // the picture's, 100 ns
  float x, y;        // the content's offset from the reference, picture pixels
  uint32_t spots;    // spots found in this picture
  uint32_t sequence; // the presented count of the picture
};
static_assert(sizeof(ShownOffset) == 24);

struct ShownOffsetTracker {
  uint8_t on;
  uint8_t has_reference;
  uint32_t view_key;       // the view the reference was taken through
  uint32_t width, height;  // of the shown picture, screen pixels
  uint32_t step;           // screen pixels per sample
  double picture_per_sample;
  uint32_t spot_count;
  uint32_t spot_x[kShownSpots], spot_y[kShownSpots];  // top left, samples
  uint8_t spots[kShownSpots][kShownSpotSide * kShownSpotSide];
  uint32_t references;     // references taken
  uint32_t found;          // spots found in the latest measured picture
  ShownOffset log[kShownOffsetEntries];
  uint32_t count;
};

void shown_offsets_construct(ShownOffsetTracker* t);

// One shown picture of 4-byte pixels (its second byte read as the
// brightness): `picture_width` is the width of the picture region it shows,
// in pixels of the picture, and `view_key` names the view it was shown
// through. Takes a reference when there is none or the view or size
// changed; else logs the content's offset when at least three spots were
// found. Answers whether an offset was logged.
bool shown_offsets_measure(ShownOffsetTracker* t, const uint8_t* pixels, uint64_t pitch, uint32_t width,
                           uint32_t height, double picture_width, uint32_t view_key, int64_t time,
                           uint32_t sequence);

}  // namespace media::render
