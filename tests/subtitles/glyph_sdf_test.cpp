// The build kernel's signed distances against FreeType's own rasteriser:
// outlines of real glyphs (TrueType quadratics, CFF cubics, holes, CJK
// strokes) are flattened into edges, built into a cell, and every texel that
// FreeType covers fully must come out inside, every uncovered one outside.
// Only texels FreeType covers partly (the boundary) are not compared.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/subtitles/glyph_shaders.h"
#include "tests/subtitles/font_files.h"

namespace media::subtitles {
namespace {

// Decomposes an outline (26.6 pixels, y up) into edges of the cell (y down):
// curves cut into 32 chords each, far finer than a texel here.
struct Flattener {
  std::vector<GlyphEdge> edges;
  float cx = 0, cy = 0;
  float to_x(const FT_Vector* v) const { return float(v->x) / 64.0f; }
  float to_y(const FT_Vector* v) const { return float(kGlyphCellTexels) - float(v->y) / 64.0f; }
  void line(float x, float y) {
    if (x != cx || y != cy) edges.push_back({cx, cy, x, y});
    cx = x;
    cy = y;
  }
  static int move(const FT_Vector* to, void* user) {
    auto* f = static_cast<Flattener*>(user);
    f->cx = f->to_x(to);
    f->cy = f->to_y(to);
    return 0;
  }
  static int line_to(const FT_Vector* to, void* user) {
    auto* f = static_cast<Flattener*>(user);
    f->line(f->to_x(to), f->to_y(to));
    return 0;
  }
  static int conic(const FT_Vector* c, const FT_Vector* to, void* user) {
    auto* f = static_cast<Flattener*>(user);
    const float x0 = f->cx, y0 = f->cy, x1 = f->to_x(c), y1 = f->to_y(c), x2 = f->to_x(to), y2 = f->to_y(to);
    for (int i = 1; i <= 32; ++i) {
      const float t = float(i) / 32.0f, u = 1.0f - t;
      f->line(u * u * x0 + 2 * u * t * x1 + t * t * x2, u * u * y0 + 2 * u * t * y1 + t * t * y2);
    }
    return 0;
  }
  static int cubic(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    auto* f = static_cast<Flattener*>(user);
    const float x0 = f->cx, y0 = f->cy, x1 = f->to_x(c1), y1 = f->to_y(c1), x2 = f->to_x(c2), y2 = f->to_y(c2);
    const float x3 = f->to_x(to), y3 = f->to_y(to);
    for (int i = 1; i <= 32; ++i) {
      const float t = float(i) / 32.0f, u = 1.0f - t;
      f->line(u * u * u * x0 + 3 * u * u * t * x1 + 3 * u * t * t * x2 + t * t * t * x3,
              u * u * u * y0 + 3 * u * u * t * y1 + 3 * u * t * t * y2 + t * t * t * y3);
    }
    return 0;
  }
};

struct Mismatch {
  uint32_t compared = 0;
  uint32_t inside = 0;
  uint32_t wrong = 0;
};

// One glyph at `pixels` per em, moved into the cell with its ink centred.
Mismatch compare_glyph(FT_Library library, FT_Face face, uint32_t code_point, uint32_t pixels) {
  Mismatch m;
  EXPECT_EQ(FT_Set_Pixel_Sizes(face, 0, pixels), 0);
  const FT_UInt index = FT_Get_Char_Index(face, code_point);
  EXPECT_NE(index, 0u) << code_point;
  if (index == 0 || FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return m;
  FT_Outline* outline = &face->glyph->outline;
  FT_BBox box;
  FT_Outline_Get_CBox(outline, &box);
  // Whole pixels of offset keep FreeType's and the edges' pixel grids equal.
  const FT_Pos dx = ((48 * 64 - (box.xMin + box.xMax) / 2) / 64) * 64;
  const FT_Pos dy = ((48 * 64 - (box.yMin + box.yMax) / 2) / 64) * 64;
  FT_Outline_Translate(outline, dx, dy);

  Flattener f;
  const FT_Outline_Funcs funcs{Flattener::move, Flattener::line_to, Flattener::conic, Flattener::cubic, 0, 0};
  EXPECT_EQ(FT_Outline_Decompose(outline, &funcs, &f), 0);
  const uint32_t winding = (outline->flags & FT_OUTLINE_EVEN_ODD_FILL) != 0 ? 0 : 1;
  std::vector<float> cell(kGlyphCellTexels * kGlyphCellTexels);
  glyph_build_cell(f.edges.data(), uint32_t(f.edges.size()), winding, cell.data());

  std::vector<unsigned char> coverage(kGlyphCellTexels * kGlyphCellTexels);
  FT_Bitmap bitmap{};
  bitmap.rows = kGlyphCellTexels;
  bitmap.width = kGlyphCellTexels;
  bitmap.pitch = int(kGlyphCellTexels);
  bitmap.buffer = coverage.data();
  bitmap.num_grays = 256;
  bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
  EXPECT_EQ(FT_Outline_Get_Bitmap(library, outline, &bitmap), 0);
  for (uint32_t y = 0; y < kGlyphCellTexels; ++y) {
    for (uint32_t x = 0; x < kGlyphCellTexels; ++x) {
      const unsigned char c = coverage[y * kGlyphCellTexels + x];
      if (c != 0 && c != 255) continue;
      const float d = cell[y * kGlyphCellTexels + x];
      ++m.compared;
      m.inside += c == 255 ? 1 : 0;
      if ((c == 255) != (d < 0.0f)) ++m.wrong;
    }
  }
  return m;
}

TEST(GlyphSdf, SignsFollowFreeTypeCoverage) {
  FT_Library library = nullptr;
  ASSERT_EQ(FT_Init_FreeType(&library), 0);
  struct FontCase {
    const char* pattern;
    std::vector<uint32_t> code_points;
    uint32_t pixels;
  };
  const FontCase fonts[] = {
      {"DejaVu Sans", {'g', 'A', 0xE9, '&', '@', 'O', '8', 0x5D0}, 64},
      {"Noto Sans CJK SC:lang=zh", {0x9F98, 0x6F22, 0x5B57, 0x8A9E, 0x3042}, 72},
  };
  for (const FontCase& font : fonts) {
    const std::string file = font_file(font.pattern);
    ASSERT_FALSE(file.empty()) << font.pattern;
    FT_Face face = nullptr;
    ASSERT_EQ(FT_New_Face(library, file.c_str(), 0, &face), 0) << file;
    for (uint32_t cp : font.code_points) {
      const Mismatch m = compare_glyph(library, face, cp, font.pixels);
      EXPECT_GT(m.compared, 6000u) << file << " U+" << std::hex << cp;
      EXPECT_GT(m.inside, 150u) << file << " U+" << std::hex << cp;
      EXPECT_EQ(m.wrong, 0u) << file << " U+" << std::hex << cp;
    }
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
}

}  // namespace
}  // namespace media::subtitles
