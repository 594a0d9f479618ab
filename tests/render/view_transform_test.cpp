// The view's geometry: orientation records and their turns, the roll
// transform, the visible region of a zoom, display sizes and fitting.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/render/presenter_fit.h"
#include "engine/render/view_transform.h"

using namespace media::render;

namespace {

// Leaves the last two fields at zero, and `level` too unless it is given, so a case varies just
// what it names. `level` is in degrees; the roll test converts it to radians.
ViewOrientation oriented(Orientation base, uint32_t turns, float level = 0.0f) {
  return ViewOrientation{base, turns, level, 0, 0};
}

TEST(ViewTransform, Orientations) {
  struct Valid {
    Orientation o;
    bool valid;
  };
  // The valid rows hold entries of -1, 0 or 1 with a single non-zero in each row and column, a
  // flip or a quarter turn. A shear, a scale of 2 and a singular matrix are refused.
  const Valid valid[] = {{{1, 0, 0, 1}, true},  {{-1, 0, 0, 1}, true}, {{0, 1, -1, 0}, true},
                         {{1, 1, 0, 1}, false}, {{2, 0, 0, 1}, false}, {{0, 0, 0, 0}, false}, {{0, 1, 0, 1}, false}};
  for (const Valid& v : valid) EXPECT_EQ(orientation_is_valid(v.o), v.valid) << int(v.o.a) << int(v.o.b);
  struct Row {
    Orientation base;
    uint32_t turns;
    OrientationMatrix m;
    bool swaps, mirrored;
    uint32_t quarter;
  };
  // One turn is {0, -1, 1, 0}; applied twice it gives {-1, 0, 0, -1}, the row for two turns. Axes
  // swap when the diagonal is zero, and a negative determinant, as in {-1, 0, 0, 1}, means
  // mirrored.
  const Row rows[] = {
      {{1, 0, 0, 1}, 0, {1, 0, 0, 1}, false, false, 0},
      {{1, 0, 0, 1}, 1, {0, -1, 1, 0}, true, false, 1},
      {{1, 0, 0, 1}, 2, {-1, 0, 0, -1}, false, false, 2},
      {{1, 0, 0, 1}, 3, {0, 1, -1, 0}, true, false, 3},
      {{1, 0, 0, 1}, 5, {0, -1, 1, 0}, true, false, 1},  // turns count modulo 4
      {{-1, 0, 0, 1}, 0, {-1, 0, 0, 1}, false, true, 0},
      {{2, 0, 0, 1}, 0, {1, 0, 0, 1}, false, false, 0},  // invalid base: identity
  };
  for (const Row& r : rows) {
    const ViewOrientation v = oriented(r.base, r.turns);
    const OrientationMatrix m = orientation_matrix(&v);
    EXPECT_EQ(m.m0, r.m.m0) << r.turns;
    EXPECT_EQ(m.m1, r.m.m1) << r.turns;
    EXPECT_EQ(m.m2, r.m.m2) << r.turns;
    EXPECT_EQ(m.m3, r.m.m3) << r.turns;
    EXPECT_EQ(orientation_swaps_axes(&v), r.swaps);
    EXPECT_EQ(orientation_is_mirrored(&v), r.mirrored);
    EXPECT_EQ(orientation_quarter(&v), r.quarter);
  }
  EXPECT_TRUE(orientation_is_identity(nullptr));
  // A level alone is enough to lose identity, though base and turns are neutral here.
  const ViewOrientation levelled = oriented({1, 0, 0, 1}, 0, 2.5f);
  EXPECT_FALSE(orientation_is_identity(&levelled));
  const ViewOrientation turn = oriented({1, 0, 0, 1}, 1);
  double x = 0.75, y = 0.5;
  // Points turn about the centre (0.5, 0.5): the offset (0.25, 0) becomes (0, -0.25), giving (0.5,
  // 0.25). Read row by row, that applies the transpose of the matrix in the table above.
  orientation_map_point(&turn, &x, &y);
  EXPECT_DOUBLE_EQ(x, 0.5);
  EXPECT_DOUBLE_EQ(y, 0.25);
  x = 1, y = 0;
  // Vectors take the same turn without the centre offset, so (1, 0) becomes (0, -1).
  orientation_map_vector(&turn, &x, &y);
  EXPECT_DOUBLE_EQ(x, 0);
  EXPECT_DOUBLE_EQ(y, -1);
}

TEST(ViewTransform, RollTransformCentresAndCovers) {
  double A[2][2], t[2];
  view_roll_transform(nullptr, 1920, 1080, 960, 540, A, t);
  EXPECT_DOUBLE_EQ(A[0][0], 0.5);
  EXPECT_DOUBLE_EQ(A[1][1], 0.5);
  EXPECT_DOUBLE_EQ(A[0][1], 0.0);
  EXPECT_DOUBLE_EQ(t[0], 0.0);
  const ViewOrientation turn = oriented({1, 0, 0, 1}, 1);
  // The turned sizes match exactly, so there is no scaling: x' = y and y' = 1920 - x. The offset
  // of 1920 keeps the result within the second size, as (1920, 1080) goes to (1080, 0).
  view_roll_transform(&turn, 1920, 1080, 1080, 1920, A, t);
  EXPECT_DOUBLE_EQ(A[0][1], 1.0);
  EXPECT_DOUBLE_EQ(A[1][0], -1.0);
  EXPECT_DOUBLE_EQ(t[0], 0.0);
  EXPECT_DOUBLE_EQ(t[1], 1920.0);
  for (float level : {-15.0f, 3.5f, 10.0f}) {
    const ViewOrientation v = oriented({1, 0, 0, 1}, 0, level);
    view_roll_transform(&v, 1920, 1080, 1920, 1080, A, t);
    // The source centre lands on the destination centre, and the scale
    // shrinks by the fit so that the rolled picture covers it.
    EXPECT_NEAR(A[0][0] * 960 + A[0][1] * 540 + t[0], 960, 1e-9);
    EXPECT_NEAR(A[1][0] * 960 + A[1][1] * 540 + t[1], 540, 1e-9);
    const double theta = level * 3.14159265358979323846 / 180;
    // A 1920x1080 frame rolled by theta stands 1920·|sin| + 1080·|cos| high; divided by 1080 that
    // is `fit`. The width grows by less, so the height decides. At 10 degrees fit is about 1.294
    // and A[0][0] about 0.761. The absolute values make -15 need the same fit as 15.
    const double fit = std::fabs(std::sin(theta)) * (1920.0 / 1080.0) + std::fabs(std::cos(theta));
    EXPECT_NEAR(A[0][0], std::cos(theta) / fit, 1e-12);
  }
}

TEST(ViewTransform, VisibleRegion) {
  struct Row {
    PixelRect picture;
    float zoom, cx, cy;
    bool stabilising;
    PixelRect expected;
  };
  // Right and bottom are exclusive. Zoom 2 leaves 1920 / 2 = 960 columns around 960, so 480 to
  // 1440. At zoom 8 the height of 135 becomes 136 to stay even, and a centre on the border is
  // pushed inward until the region lies inside the picture. In the last row 101 / 8 is raised to
  // 16, and 150.5 - 8 = 142.5 goes down to 142.
  const Row rows[] = {
      {{0, 0, 1920, 1080}, 1.0f, 0.3f, 0.3f, false, {0, 0, 1920, 1080}},
      {{0, 0, 1920, 1080}, 2.0f, 0.5f, 0.5f, false, {480, 270, 1440, 810}},
      {{0, 0, 1920, 1080}, 1.0f, 0.5f, 0.5f, true, {192, 108, 1728, 972}},  // at least 1.25 while steadying
      {{0, 0, 1920, 1080}, 8.0f, 0.0f, 0.0f, false, {0, 0, 240, 136}},
      {{0, 0, 1920, 1080}, 8.0f, 1.0f, 1.0f, false, {1680, 944, 1920, 1080}},
      {{10, 20, 40, 50}, 4.0f, 0.5f, 0.5f, false, {10, 20, 40, 50}},  // under 32 pixels a side
      {{100, 50, 201, 151}, 8.0f, 0.5f, 0.5f, false, {142, 92, 158, 108}},  // at least 16 pixels, even
  };
  for (const Row& r : rows) {
    const PixelRect got = view_visible_region(r.picture, r.zoom, r.cx, r.cy, r.stabilising);
    EXPECT_EQ(got.left, r.expected.left) << r.zoom << " " << r.cx;
    EXPECT_EQ(got.top, r.expected.top) << r.zoom << " " << r.cx;
    EXPECT_EQ(got.right, r.expected.right) << r.zoom << " " << r.cx;
    EXPECT_EQ(got.bottom, r.expected.bottom) << r.zoom << " " << r.cx;
  }
}

TEST(ViewTransform, DisplaySizeAndFit) {
  struct Aspect {
    uint32_t w, h;
    uint64_t aspect;
    uint32_t dw, dh;
  };
  // The low half of the packed aspect is the horizontal term and the high half the vertical one:
  // 720 * 32 / 27 = 853.3 gives 853. One side is stretched and the other kept, so no picture lines
  // are lost.
  const Aspect aspects[] = {
      {720, 480, 27ull << 32 | 32, 853, 480},   // 32:27 widens
      {720, 576, 11ull << 32 | 12, 785, 576},   // 12:11
      {100, 100, 2ull << 32 | 1, 100, 200},     // taller samples stretch the height
      {1920, 1080, 1ull << 32 | 1, 1920, 1080},
      {1920, 1080, 0, 1920, 1080},              // unknown: square
      {1920, 1080, 1ull << 32 | 9, 1920, 1080}, // beyond 8:1: square
      {16000, 10, 1ull << 32 | 2, 16384, 10},   // at most 16384
  };
  for (const Aspect& a : aspects) {
    const uint64_t got = display_size_from_aspect(a.w, a.h, a.aspect);
    // The size comes back packed with the width in the low 32 bits, which the cast keeps, and the
    // height in the high 32.
    EXPECT_EQ(uint32_t(got), a.dw) << a.w;
    EXPECT_EQ(uint32_t(got >> 32), a.dh) << a.w;
  }
  struct Fit {
    uint32_t w, h, tw, th, aw, ah, fw, fh;
  };
  // The aspect is kept inside the target: 1000 * 1080 / 1920 = 562.5 rounds up to 563. A non-zero
  // third pair bounds the result further, and zeros there set no bound. A source without width has
  // no aspect, so the target is returned as it is.
  const Fit fits[] = {
      {1920, 1080, 1000, 1000, 0, 0, 1000, 563},
      {1080, 1920, 1000, 1000, 0, 0, 563, 1000},
      {1920, 1080, 1921, 1081, 0, 0, 1921, 1081},  // 2 pixels or less keep the target
      {1920, 1080, 1000, 1000, 800, 800, 800, 450},
      {0, 1080, 640, 480, 0, 0, 640, 480},
  };
  for (const Fit& f : fits) {
    const uint64_t got = presenter_fit_size(f.w, f.h, f.tw, f.th, f.aw, f.ah);
    EXPECT_EQ(uint32_t(got), f.fw) << f.w << "x" << f.h;
    EXPECT_EQ(uint32_t(got >> 32), f.fh) << f.w << "x" << f.h;
  }
}

}  // namespace
