// The shown-offset tracker: a textured picture shown through a view and
// moved by known amounts is found where it went, in pixels of the picture,
// at the screen's scale of 1 and 2; a new view takes a new reference; a flat
// picture has no spot to follow; a covered part of the picture does not move
// the median.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/render/shown_offsets.h"

namespace {

using namespace media::render;

// Smoothed value noise, 0..255, 512 x 512: texture at every scale the spots
// see, and no repeat within a search's reach.
std::vector<uint8_t> texture() {
  constexpr int kSide = 512;
  std::vector<double> raw(size_t(kSide) * kSide);
  uint32_t v = 12345;
  for (double& r : raw) {
    v = v * 1664525u + 1013904223u;
    r = double(v >> 24);
  }
  std::vector<uint8_t> out(raw.size());
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      double s = 0.0;
      for (int j = -1; j <= 1; ++j) {
        for (int i = -1; i <= 1; ++i) s += raw[size_t((y + j + kSide) % kSide) * kSide + (x + i + kSide) % kSide];
      }
      out[size_t(y) * kSide + x] = uint8_t(std::fmin(255.0, std::fmax(0.0, (s / 9.0 - 128.0) * 3.0 + 128.0)));
    }
  }
  return out;
}

// The 320 x 240 window of the texture at (100 + dx, 100 + dy), each pixel of
// the picture drawn as scale x scale screen pixels of 4 bytes.
std::vector<uint8_t> shown(const std::vector<uint8_t>& tex, int dx, int dy, uint32_t scale) {
  const uint32_t w = 320 * scale, h = 240 * scale;
  std::vector<uint8_t> out(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t value = tex[size_t(100 + dy + int(y / scale)) * 512 + size_t(100 + dx + int(x / scale))];
      uint8_t* p = &out[(size_t(y) * w + x) * 4];
      p[0] = p[1] = p[2] = value;
      p[3] = 255;
    }
  }
  return out;
}

std::unique_ptr<ShownOffsetTracker> tracker() {
  auto t = std::make_unique<ShownOffsetTracker>();
  shown_offsets_construct(t.get());
  return t;
}

bool measure(ShownOffsetTracker* t, const std::vector<uint8_t>& picture, uint32_t scale, uint32_t key, int64_t time) {
  return shown_offsets_measure(t, picture.data(), uint64_t(320 * scale) * 4, 320 * scale, 240 * scale, 320.0, key,
                               time, uint32_t(time));
}

TEST(ShownOffsets, FindsTheContentWhereItMoved) {
  const std::vector<uint8_t> tex = texture();
  struct Move {
    int dx, dy;
  };
  // Content moves the other way from the window over it; up to the reach.
  const Move moves[] = {{0, 0}, {5, -3}, {-17, 12}, {25, 21}, {-38, -38}, {1, 0}};
  for (uint32_t scale : {1u, 2u}) {
    auto t = tracker();
    ASSERT_FALSE(measure(t.get(), shown(tex, 0, 0, scale), scale, 7, 0)) << "the first picture is the reference";
    EXPECT_EQ(t->spot_count, kShownSpots);
    for (const Move& m : moves) {
      ASSERT_TRUE(measure(t.get(), shown(tex, m.dx, m.dy, scale), scale, 7, t->count + 1))
          << "scale " << scale << " move " << m.dx << "," << m.dy;
      const ShownOffset& e = t->log[t->count - 1];
      EXPECT_NEAR(e.x, -m.dx, 0.26) << "scale " << scale;
      EXPECT_NEAR(e.y, -m.dy, 0.26) << "scale " << scale;
      EXPECT_EQ(e.spots, kShownSpots);
    }
  }
}

TEST(ShownOffsets, ANewViewTakesANewReference) {
  const std::vector<uint8_t> tex = texture();
  auto t = tracker();
  measure(t.get(), shown(tex, 0, 0, 1), 1, 1, 0);
  ASSERT_TRUE(measure(t.get(), shown(tex, 10, 0, 1), 1, 1, 1));
  // Through another view the picture now on screen is where offsets start.
  EXPECT_FALSE(measure(t.get(), shown(tex, 10, 0, 1), 1, 2, 2));
  EXPECT_EQ(t->references, 2u);
  ASSERT_TRUE(measure(t.get(), shown(tex, 14, 0, 1), 1, 2, 3));
  EXPECT_NEAR(t->log[t->count - 1].x, -4.0, 0.26);
  // So does a new size on the screen.
  EXPECT_FALSE(measure(t.get(), shown(tex, 14, 0, 2), 2, 2, 4));
  EXPECT_EQ(t->references, 3u);
}

TEST(ShownOffsets, FlatAndCoveredPictures) {
  auto t = tracker();
  const std::vector<uint8_t> flat(size_t(320) * 240 * 4, 128);
  measure(t.get(), flat, 1, 1, 0);
  EXPECT_EQ(t->spot_count, 0u);
  EXPECT_FALSE(measure(t.get(), flat, 1, 1, 1));
  EXPECT_EQ(t->count, 0u);
  // A flat band over the top third (a banner, say) hides four spots; the
  // others still say where the picture went.
  const std::vector<uint8_t> tex = texture();
  auto u = tracker();
  measure(u.get(), shown(tex, 0, 0, 1), 1, 1, 0);
  std::vector<uint8_t> covered = shown(tex, 6, -4, 1);
  for (size_t i = 0; i < size_t(320) * 90 * 4; ++i) covered[i] = 20;
  ASSERT_TRUE(measure(u.get(), covered, 1, 1, 1));
  EXPECT_EQ(u->log[0].spots, kShownSpots - 4);
  EXPECT_NEAR(u->log[0].x, -6.0, 0.26);
  EXPECT_NEAR(u->log[0].y, 4.0, 0.26);
}

}  // namespace
