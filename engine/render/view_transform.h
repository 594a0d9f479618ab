// The view's geometry: orientation records (a fixed flip or quarter turn
// plus user quarter turns), the roll transform that maps a picture onto its
// destination, the visible region of a zoom, and the display size of a
// picture with non-square samples. Pure functions; any thread. The view's
// setters join them here later.
#pragma once
#include <cstdint>

namespace media::render {

// A 2 x 2 integer matrix [[a, b], [c, d]] acting on (x, y). Valid when every
// entry is -1, 0 or 1 and it is diagonal (a, d non-zero, b = c = 0) or
// anti-diagonal (a = d = 0, b, c non-zero); an invalid record counts as the identity.
struct Orientation {
  int8_t a, b, c, d;
};

struct ViewOrientation {
  Orientation base;        // from the configuration (identity when invalid)
  uint32_t quarter_turns;  // 0..3 user quarter turns
  float level;             // roll in degrees, -15..15
  uint32_t user_changes;
  uint32_t changes;
};

// The four entries {m0, m1, m2, m3} = {a, c, b, d} of the base after its turns.
struct OrientationMatrix {
  int32_t m0, m1, m2, m3;
};

bool orientation_is_valid(const Orientation& o);
// Each of these accepts null as the identity record (level 0).
OrientationMatrix orientation_matrix(const ViewOrientation* v);
bool orientation_swaps_axes(const ViewOrientation* v);
bool orientation_is_mirrored(const ViewOrientation* v);
// 0 upright, 1 90 degrees, 2 180, 3 270 (mirrors first undone).
uint32_t orientation_quarter(const ViewOrientation* v);
bool orientation_is_identity(const ViewOrientation* v);
// Points as fractions of the picture about its centre; vectors without the offset.
void orientation_map_point(const ViewOrientation* v, double* x, double* y);
void orientation_map_vector(const ViewOrientation* v, double* x, double* y);

// The matrix A and translation t that map source (w x h) onto destination
// (W x H) with the orientation and the level, scaled so that the rolled
// picture still covers the destination and centred on it.
void view_roll_transform(const ViewOrientation* v, double w, double h, double W, double H, double A[2][2],
                         double t[2]);

struct PixelRect {
  uint32_t left, top, right, bottom;
};

// The part of `picture` shown at `zoom` about (centre_x, centre_y), fractions
// of the picture: even offsets and sizes of at least 16 pixels; the whole
// rectangle at zoom 1 or below or for pictures under 32 pixels a side. While
// stabilising, the zoom is at least 1.25 (room for the steadying shifts).
PixelRect view_visible_region(const PixelRect& picture, float zoom, float centre_x, float centre_y,
                              bool stabilising);

// The picture's display size for a packed sample aspect (horizontal spacing
// in the low 32 bits, vertical in the high): the wider spacing stretches its
// axis, rounded, at least 1 and at most 16384. Answers height << 32 | width.
uint64_t display_size_from_aspect(uint32_t width, uint32_t height, uint64_t aspect);

}  // namespace media::render
