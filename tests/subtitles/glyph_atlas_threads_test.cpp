// The glyph atlas against a scripted layout side: the test lays out cues
// itself and answers outline requests from its own table, so the cache
// policy (cells, evictions, never half a cue), device resets, creation
// failures and the drawing can be checked frame by frame on the CPU GPU.
#include "engine/subtitles/glyph_atlas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/platform/gpu/gpu_dispatch.h"
#include "tests/gpu/gpu_draw_support.h"
#include "tests/subtitles/scripted_layout.h"

namespace media::subtitles {
namespace {

using namespace platform;
using draw_test::DrawRig;

// A scripted renderer drawing into a rig's target, one list per frame.
struct Atlas : ::testing::Test {
  std::unique_ptr<DrawRig> rig;
  std::unique_ptr<ScriptedLayout> s;
  uint32_t ready[4] = {};
  template <typename Source>
  void make(const Source& source, uint32_t cells, uint32_t w = 320, uint32_t h = 180) {
    rig = std::make_unique<DrawRig>(w, h);
    s = std::make_unique<ScriptedLayout>(source, cells);
    ASSERT_TRUE(s->ok);
    ASSERT_EQ(subtitle_renderer_create_gpu(s->r.get(), rig->device), kHrOk);
    s->r->gpu_state.store(kSubtitleGpuReady);
  }
  // Draws one frame at `seconds`; executes it when asked. Returns the ready count.
  uint32_t frame(double seconds, bool execute = false) {
    rig->begin();
    const SubtitleTarget target{rig->list, rig->rtv, 0, rig->width, rig->height};
    const SubtitleFences fences{gpu_fence_completed(rig->fence), rig->fence_value + 1};
    const uint32_t n = subtitle_draw(s->r.get(), target, int64_t(seconds * kSecond), 10.0f, 1.0f, fences, ready, 4);
    if (execute) {
      rig->run();
    } else {
      EXPECT_EQ(gpu_command_list_close(rig->list), kHrOk);
      ++rig->fence_value;
      EXPECT_EQ(gpu_fence_signal(rig->fence, rig->fence_value), kHrOk);
    }
    return n;
  }
  // The Draw constants of the recorded draws of the last frame.
  std::vector<Draw> draws() const {
    std::vector<Draw> out;
    for (uint32_t i = 0; i < rig->list->command_count; ++i) {
      const GpuCommand& c = rig->list->commands[i];
      if (c.kind != kCommandDraw) continue;
      Draw d;
      std::memcpy(&d, &c.draw->state.bindings.constants[c.draw->state.bindings.root->parameters[0].constant_offset],
                  sizeof d);
      out.push_back(d);
    }
    return out;
  }
  void TearDown() override {
    s.reset();
    rig.reset();
  }
};

TEST(SubtitleFontSize, Table) {
  struct Case {
    uint32_t w, h;
    float scale;
    float px;
  };
  const Case cases[] = {
      {1920, 1080, 1.0f, 45.0f},
      {1920, 1080, 100.0f, 0.92f * 1920 / 34},  // 8 x 18 = 144, held by the width
      {1920, 1080, std::nanf(""), 45.0f},
      {1920, 1080, 0.1f, 45.0f},
      {640, 360, 1.0f, 0.92f * 640 / 34},
      {3840, 2160, 4.0f, 90.0f},
      {0, 0, 1.0f, 1.0f},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(subtitle_font_px(c.w, c.h, c.scale), c.px) << c.w << "x" << c.h;
  const float px = subtitle_font_px(1920, 1080, 1.0f);
  EXPECT_FLOAT_EQ(px / 48.0f, 0.9375f);
  EXPECT_NEAR(px * 0.046666667f, 2.1f, 1e-5);
  EXPECT_NEAR(px * 0.053333335f, 2.4f, 1e-5);
  EXPECT_FLOAT_EQ(0.4f * px, 18.0f);
}

// Random edge soups and nested polygons: the block kernel's texels are the
// per-texel rule's, bit for bit, for both filling rules.
TEST(GlyphBuild, BlocksMatchThePerTexelRule) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> coordinate(-4.0f, 100.0f);
  std::vector<std::vector<GlyphEdge>> shapes;
  for (int k = 0; k < 4; ++k) {
    std::vector<GlyphEdge> soup;
    for (int i = 0; i < 60 * (k + 1); ++i) soup.push_back({coordinate(random), coordinate(random), coordinate(random), coordinate(random)});
    shapes.push_back(soup);
  }
  // Two rings of many edges, the inner one reversed: a hole under both rules;
  // the same direction: a hole only under even-odd. Edges end on texel centres too.
  for (int reversed = 0; reversed < 2; ++reversed) {
    std::vector<GlyphEdge> rings;
    for (float radius : {38.0f, 20.0f}) {
      const int n = 300;
      for (int i = 0; i < n; ++i) {
        float a0 = 6.2831853f * float(i) / n;
        float a1 = 6.2831853f * float(i + 1) / n;
        if (reversed != 0 && radius < 30.0f) std::swap(a0, a1);
        rings.push_back({48.5f + radius * std::cos(a0), 48.5f + radius * std::sin(a0), 48.5f + radius * std::cos(a1),
                         48.5f + radius * std::sin(a1)});
      }
    }
    rings.push_back({10.5f, 10.5f, 10.5f, 30.5f});  // vertical, on centres
    rings.push_back({10.5f, 30.5f, 10.5f, 10.5f});
    rings.push_back({60.0f, 5.0f, 60.0f, 5.0f});    // a point
    shapes.push_back(rings);
  }
  // Edge counts that leave a tail past the vector form's runs of eight, and
  // an outline far outside the cell.
  shapes.push_back(std::vector<GlyphEdge>(shapes[0].begin(), shapes[0].begin() + 13));
  shapes.push_back({{-300.0f, -300.0f, 400.0f, -250.0f}, {400.0f, -250.0f, 48.0f, 400.0f}, {48.0f, 400.0f, -300.0f, -300.0f}});
  std::vector<float> cell(kGlyphCellTexels * kGlyphCellTexels);
  // Every form this processor runs: the scalar one and the vector one.
  const SimdLevel levels[] = {kSimdScalar, cpu_simd_level()};
  for (SimdLevel level : levels) {
    for (size_t k = 0; k < shapes.size(); ++k) {
      for (uint32_t winding = 0; winding < 2; ++winding) {
        const std::vector<GlyphEdge>& e = shapes[k];
        glyph_build_cell_at(level, e.data(), uint32_t(e.size()), winding, cell.data());
        uint32_t differing = 0;
        for (uint32_t y = 0; y < kGlyphCellTexels; ++y) {
          for (uint32_t x = 0; x < kGlyphCellTexels; ++x) {
            const float want = glyph_texel_distance(e.data(), uint32_t(e.size()), winding, x, y);
            const float got = cell[y * kGlyphCellTexels + x];
            if (std::memcmp(&want, &got, 4) != 0 && differing++ < 5) {
              ADD_FAILURE() << "level " << int(level) << " shape " << k << " winding " << winding << " texel " << x
                            << "," << y << ": " << got << " vs " << want;
            }
          }
        }
        EXPECT_EQ(differing, 0u) << "level " << int(level) << " shape " << k << " winding " << winding;
      }
    }
  }
  // The rings: inside the outer ring and outside the inner one is inside;
  // the centre is a hole when reversed (both rules) and under even-odd.
  const std::vector<GlyphEdge>& same = shapes[4];
  EXPECT_LT(glyph_texel_distance(same.data(), uint32_t(same.size()), 1, 48, 48 - 30), 0.0f);
  EXPECT_LT(glyph_texel_distance(same.data(), uint32_t(same.size()), 1, 48, 48), 0.0f);
  EXPECT_GT(glyph_texel_distance(same.data(), uint32_t(same.size()), 0, 48, 48), 0.0f);
  const std::vector<GlyphEdge>& reversed = shapes[5];
  EXPECT_GT(glyph_texel_distance(reversed.data(), uint32_t(reversed.size()), 1, 48, 48), 0.0f);
  EXPECT_FLOAT_EQ(glyph_texel_distance(same.data(), uint32_t(same.size()), 1, 94, 94), 8.0f);
}

// An atlas of 64 cells and a cue of 100 distinct glyphs: requests stop when
// every cell is held by a glyph wanted now, and the cue is never drawn.
TEST_F(Atlas, HundredGlyphsInSixtyFourCellsWaitWhole) {
  make(std::vector<std::pair<double, double>>{{0.0, 10.0}}, 64);
  s->lay_out_range(0, 0, 100);
  for (int f = 0; f < 6; ++f) {
    EXPECT_EQ(frame(1.0 + 0.1 * f), 0u) << f;
    EXPECT_TRUE(draws().empty()) << f;
    s->serve();
  }
  EXPECT_EQ(s->served, 64u);
  EXPECT_EQ(s->r->resident, 64u);
  EXPECT_EQ(s->r->evictions, 0u);
  EXPECT_EQ(s->r->free_cells, 0u);
  EXPECT_EQ(s->count_state(kGlyphNew, 0, 100), 36u);
  uint32_t out[4];
  EXPECT_EQ(subtitle_ready_cue_count(s->r.get(), 1 * kSecond, out, 4), 0u);
}


// A cue of more new glyphs than staging slots, met with nothing prepared (a
// seek, the start): the builds of one picture free their slots for the rest
// of its glyphs at once, so a cue 50 ms long is drawn on its third picture.
TEST_F(Atlas, ColdCueWiderThanTheStagingSlotsIsReadyOnItsThirdPicture) {
  make(std::vector<std::pair<double, double>>{{0.0, 0.05}, {10.0, 11.0}}, 128);
  s->lay_out_range(0, 0, 70);
  s->lay_out_range(1, 100, 4);
  const double pictures[3] = {0.0, 1.0 / 60, 2.0 / 60};
  uint32_t shown_on = 0;
  for (uint32_t f = 0; f < 3 && shown_on == 0; ++f) {
    if (frame(pictures[f], true) == 1) shown_on = f + 1;
    s->serve();
  }
  EXPECT_EQ(shown_on, 3u);
  EXPECT_EQ(s->count_state(kGlyphResident, 0, 70), 70u);
  EXPECT_EQ(s->served, 74u);  // the look-ahead cue's glyphs went out with the rest
  EXPECT_FALSE(draws().empty());
}
// Past glyphs give their cells up, the one wanted longest ago first and in
// cell order on a tie; glyphs wanted in this frame never.
TEST_F(Atlas, EvictionTakesTheLongestUnwantedFirst) {
  make(std::vector<std::pair<double, double>>{{0.0, 1.0}, {20.0, 21.0}, {40.0, 41.0}}, 32);
  s->lay_out_range(0, 0, 24);    // cue 0: glyphs 0..23
  s->lay_out_range(1, 100, 8);   // cue 1: glyphs 100..107
  s->lay_out_range(2, 200, 16);  // cue 2: glyphs 200..215
  for (double t : {0.5, 0.6, 0.7}) {
    frame(t);
    s->serve();
  }
  frame(0.8);
  EXPECT_EQ(s->count_state(kGlyphResident, 0, 24), 24u);
  // Cue 1 takes the 8 free cells; its glyphs are newer than cue 0's.
  for (double t : {20.5, 20.6, 20.7}) {
    EXPECT_EQ(frame(t), t < 20.55 ? 0u : 1u);
    s->serve();
  }
  EXPECT_EQ(s->r->evictions, 0u);
  EXPECT_EQ(s->r->free_cells, 0u);
  // Cue 2 needs 16 cells: cue 0's glyphs go, those in the lowest cells first.
  std::vector<int32_t> cells_of_cue0(24);
  for (uint32_t g = 0; g < 24; ++g) cells_of_cue0[g] = s->cache[g].cell;
  for (double t : {40.5, 40.6, 40.7}) {
    frame(t);
    s->serve();
  }
  EXPECT_EQ(frame(40.8), 1u);
  EXPECT_EQ(s->r->evictions, 16u);
  EXPECT_EQ(s->count_state(kGlyphResident, 100, 8), 8u);
  EXPECT_EQ(s->count_state(kGlyphResident, 200, 16), 16u);
  std::vector<int32_t> sorted = cells_of_cue0;
  std::sort(sorted.begin(), sorted.end());
  for (uint32_t g = 0; g < 24; ++g) {
    const bool evicted = cells_of_cue0[g] < sorted[16];
    EXPECT_EQ(s->cache[g].state, evicted ? kGlyphNew : kGlyphResident) << g;
  }
  // Back to cue 0: its evicted glyphs come back, cue 1's (older) go now.
  for (double t : {0.5, 0.6, 0.7}) {
    frame(t);
    s->serve();
  }
  EXPECT_EQ(frame(0.8), 1u);
  EXPECT_EQ(s->count_state(kGlyphResident, 0, 24), 24u);
  EXPECT_EQ(s->count_state(kGlyphNew, 100, 8), 8u);
}

// A device change: resident glyphs are requested and built again into the
// new atlas; a failing creation leaves state 2 and draws nothing.
TEST_F(Atlas, DeviceResetAndCreationFailure) {
  make(std::vector<std::pair<double, double>>{{0.0, 10.0}}, 32);
  s->lay_out_range(0, 0, 5);
  frame(1.0);
  s->serve();
  EXPECT_EQ(frame(1.1), 1u);
  EXPECT_EQ(s->r->generated, 5u);
  EXPECT_EQ(subtitle_renderer_reset(s->r.get(), nullptr, rig->queue), kHrUnexpected);
  ASSERT_EQ(subtitle_renderer_reset(s->r.get(), rig->device, rig->queue), kHrOk);
  EXPECT_EQ(s->r->resident, 0u);
  EXPECT_EQ(s->r->free_cells, 32u);
  EXPECT_EQ(s->count_state(kGlyphNew, 0, 5), 5u);
  EXPECT_EQ(frame(1.2), 0u);  // requested again, not yet served
  s->serve();
  EXPECT_EQ(frame(1.3), 1u);
  EXPECT_EQ(s->r->generated, 10u);
  EXPECT_EQ(s->served, 10u);

  // Asked for before the first picture on the new device (the presenter does
  // so while it waits for it): drawn on that picture. A schedule before any
  // time is known asks for nothing.
  ASSERT_EQ(subtitle_renderer_reset(s->r.get(), rig->device, rig->queue), kHrOk);
  subtitle_schedule(s->r.get(), INT64_MIN);
  s->serve();
  EXPECT_EQ(s->served, 10u);
  subtitle_schedule(s->r.get(), int64_t(1.35 * kSecond));
  s->serve();
  EXPECT_EQ(frame(1.4), 1u);
  EXPECT_EQ(s->r->generated, 15u);

  gpu_device_fail_next_creations(rig->device, 3);
  EXPECT_EQ(subtitle_renderer_reset(s->r.get(), rig->device, rig->queue), kHrOutOfMemory);
  EXPECT_EQ(s->r->gpu_state.load(), uint32_t(kSubtitleGpuFailed));
  EXPECT_EQ(s->r->atlas, nullptr);
  EXPECT_EQ(s->r->upload_mapping, nullptr);
  EXPECT_EQ(frame(1.4), 0u);
  uint32_t out[4];
  EXPECT_EQ(subtitle_ready_cue_count(s->r.get(), int64_t(1.4 * kSecond), out, 4), 0u);
}

// Cues laid out without glyphs (the text set-up failed, or only tags) and
// all-space cues are ready and give no quad; failed outlines count and are
// never drawn, and their cells go back.
TEST_F(Atlas, EmptyAndFailedGlyphsMakeReadyCuesWithoutQuads) {
  make(std::vector<std::pair<double, double>>{{0.0, 10.0}, {0.0, 10.0}, {0.0, 10.0}}, 32);
  s->lay_out(0, {});
  s->lay_out_range(1, 10, 3);
  for (uint32_t g = 10; g < 13; ++g) s->keys[g].empty_ink = 1;
  s->lay_out_range(2, 20, 2);
  s->fails[20] = 1;
  s->outlines[21].clear();  // an outline with no edges
  EXPECT_EQ(frame(1.0), 2u);  // the glyph-less and the all-space cue at once
  EXPECT_EQ(s->serve(), 2u);
  EXPECT_EQ(frame(1.1), 3u);
  EXPECT_TRUE(draws().empty());
  EXPECT_EQ(s->r->failed, 1u);
  EXPECT_EQ(s->cache[20].state, kGlyphFailed);
  EXPECT_EQ(s->cache[21].state, kGlyphEmpty);
  EXPECT_EQ(s->count_state(kGlyphEmpty, 10, 3), 3u);
  EXPECT_EQ(s->r->free_cells, 32u);
  EXPECT_EQ(s->r->free_staging_mask, ~uint64_t{0});
}

// The pixel program's four-lane form against its plain form on random
// quads over an atlas of random distances: colours and discards with the
// same bits, for quads inside cells, cells reaching past the atlas, no
// pixels per texel, and with and without a shadow.
TEST_F(Atlas, PixelFormsGiveTheSameBits) {
  make(std::vector<std::pair<double, double>>{{0.0, 10.0}}, 64);
  GpuPlacedFootprint layout{};
  auto* texels = const_cast<uint8_t*>(gpu_texture_plane(s->r->atlas, 0, &layout));
  std::mt19937 random(5);
  std::uniform_real_distribution<float> distance(-9.0f, 9.0f);
  for (uint32_t y = 0; y < s->r->atlas_height; ++y) {
    for (uint32_t x = 0; x < s->r->atlas_width; ++x) {
      const float v = (x / 96 + y / 96) % 3 == 0 ? kGlyphEmptyDistance : distance(random);
      std::memcpy(texels + uint64_t(y) * layout.row_pitch + x * 4, &v, 4);
    }
  }
  GpuBindings bindings{};
  bindings.root = s->r->draw_root;
  bindings.parameters[2].heap = s->r->shader_heap;
  bindings.parameters[2].table_start = 1;
  bindings.parameters[2].set = 1;
  const GpuPixelKernel* lanes = glyph_pixel_kernel();
  const GpuPixelKernel* plain = glyph_pixel_kernel_scalar();
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const float origins[][2] = {{0, 0}, {96, 96}, {2976, 96}, {3000, 100}, {-40, 0}, {0, 150}};
  uint32_t differing = 0, discarded = 0;
  for (uint32_t n = 0; n < 20000; ++n) {
    const Draw d{{640, 360}, {0, 0}, 0, 0.4f, {3072, 192}, 2.1f, n % 4 == 0 ? 0.0f : 2.4f * unit(random), {0, 0}};
    std::memcpy(&bindings.constants[bindings.root->parameters[0].constant_offset], &d, sizeof d);
    GpuQuad quad{};
    const float* origin = origins[n % 6];
    const float k = n % 7 == 0 ? (n % 14 == 0 ? 0.0f : -0.3f) : 0.05f + 3.0f * unit(random);
    const float u = -8.0f + 112.0f * unit(random), v = -8.0f + 112.0f * unit(random);
    const float step = k > 0.0f ? 1.0f / k : 1.0f;  // a pixel's step in texels
    for (uint32_t i = 0; i < 4; ++i) {
      quad.varyings[0][i] = u + float(i & 1) * step;
      quad.varyings[1][i] = v + float(i >> 1) * step;
      quad.varyings[2][i] = k;
      quad.varyings[3][i] = origin[0];
      quad.varyings[4][i] = origin[1];
      quad.varyings[5][i] = 96.0f;
      quad.varyings[6][i] = 96.0f;
    }
    GpuQuadOutput a{}, b{};
    lanes->quad(bindings, quad, &a);
    plain->quad(bindings, quad, &b);
    discarded += a.discard != 0 ? 1 : 0;
    if ((std::memcmp(a.colour, b.colour, sizeof a.colour) != 0 || a.discard != b.discard) && differing++ < 5) {
      ADD_FAILURE() << "quad " << n << " at " << u << "," << v << " k " << k << ": alpha " << a.colour[0][3] << " vs "
                    << b.colour[0][3];
    }
  }
  EXPECT_EQ(differing, 0u);
  EXPECT_GT(discarded, 0u);
}

// Drawn for real: stacked cues, their constants, the atlas texels as the
// rule gives them, and white fill inside a glyph over a clear target.
TEST_F(Atlas, DrawsStackedCuesFromTheBuiltAtlas) {
  make(std::vector<std::pair<double, double>>{{0.0, 10.0}, {1.0, 10.0}}, 32, 640, 360);
  s->lay_out_range(0, 0, 2, 60.0f);
  s->lay_out_range(1, 2, 1, 120.0f);
  s->outlines[2] = square(24, 24, 48);
  frame(2.0, true);
  s->serve();
  EXPECT_EQ(frame(2.1, true), 2u);
  EXPECT_EQ(ready[0], 0u);
  EXPECT_EQ(ready[1], 1u);
  const std::vector<Draw> d = draws();
  ASSERT_EQ(d.size(), 2u);
  const float px = subtitle_font_px(640, 360, 1.0f);
  const float em = px / 48.0f;
  // The later cue is the lowest; the earlier one sits above it with a gap.
  EXPECT_FLOAT_EQ(d[0].offset[1], 360.0f - 10.0f - em * 120.0f);
  EXPECT_FLOAT_EQ(d[1].offset[1], d[0].offset[1] - 0.4f * px - em * 60.0f);
  EXPECT_FLOAT_EQ(d[0].offset[0], (640.0f - em * 1632.0f) / 2.0f);
  EXPECT_EQ(d[0].firstGlyph, 0u);
  EXPECT_EQ(d[1].firstGlyph, 1u);
  EXPECT_FLOAT_EQ(d[0].outlinePx, std::fmax(1.0f, px * 0.046666667f));
  EXPECT_FLOAT_EQ(d[0].atlasSize[1], 96.0f);

  // The dispatched build wrote the rule's texels into glyph 2's cell.
  GpuPlacedFootprint layout{};
  const uint8_t* atlas = gpu_texture_plane(s->r->atlas, 0, &layout);
  const int32_t cell = s->cache[2].cell;
  ASSERT_GE(cell, 0);
  std::vector<float> want(kGlyphCellTexels * kGlyphCellTexels);
  const std::vector<OutlineEdge>& e = s->outlines[2];
  glyph_build_cell(reinterpret_cast<const GlyphEdge*>(e.data()), uint32_t(e.size()), 1, want.data());
  uint32_t differing = 0;
  for (uint32_t y = 0; y < kGlyphCellTexels; ++y) {
    for (uint32_t x = 0; x < kGlyphCellTexels; ++x) {
      float got;
      std::memcpy(&got, atlas + uint64_t((cell / 32) * 96 + y) * layout.row_pitch + ((cell % 32) * 96 + x) * 4, 4);
      differing += got != want[y * 96 + x] ? 1 : 0;
    }
  }
  EXPECT_EQ(differing, 0u);
  // Cells never written hold the empty value.
  float empty;
  std::memcpy(&empty, atlas + uint64_t(layout.row_pitch) * 95 + 4 * 3000, 4);
  EXPECT_EQ(empty, kGlyphEmptyDistance);

  // Glyph 2's square: the quad spans 96 / scale layout units from the
  // origin (-10, -60) at the instance (0, 50); the square is texels 24..72.
  const float cx = d[0].offset[0] + (-10.0f + 48.0f) * em;
  const float cy = d[0].offset[1] + (-60.0f + 50.0f + 48.0f) * em;
  const uint8_t* inside = rig->pixel(uint32_t(cx), uint32_t(cy));
  EXPECT_GE(inside[0], 240);
  EXPECT_GE(inside[3], 250);
  const uint8_t* outside = rig->pixel(uint32_t(cx), uint32_t(cy + 40.0f * em));
  EXPECT_LE(outside[3], 5);
}

// The overflow document: 60 cues of 50 ms, each "字幕 " and 70 ideographs of
// its own, drawn at 60 pictures a second. Far more distinct glyphs than the
// 2,048 cells: past cues give their cells to the coming ones, and every cue
// is drawn whole while it is on screen.
TEST_F(Atlas, OverflowDocumentAtSixtyPicturesASecond) {
  std::string document = "WEBVTT\n\n";
  uint64_t text_bytes = 0;
  for (uint32_t i = 0; i < 60; ++i) {
    char timing[64];
    const uint32_t a = i * 50, b = i * 50 + 50;
    std::snprintf(timing, sizeof timing, "00:%02u.%03u --> 00:%02u.%03u\n", a / 1000, a % 1000, b / 1000, b % 1000);
    std::string text = "\xE5\xAD\x97\xE5\xB9\x95 ";
    for (uint32_t k = 0; k < 70; ++k) {
      uint8_t utf8[4];
      text.append(reinterpret_cast<char*>(utf8), core::utf8_write_code_point(0x6000 + 70 * i + k, utf8));
    }
    text_bytes += text.size();
    document += timing + text + "\n\n";
  }
  // The layout side's cell count: min(2048, (2 x text bytes + 95) in 32s).
  const uint64_t cells = std::min<uint64_t>(2048, (2 * text_bytes + 95) / 32 * 32);
  ASSERT_EQ(cells, 2048u);
  make(document, uint32_t(cells));
  ASSERT_EQ(s->cues.count, 60u);
  // Scripted layout: one key per code point, the space with no ink.
  std::vector<uint32_t> key_of(0x10000, UINT32_MAX);
  uint32_t keys = 0;
  for (uint32_t c = 0; c < 60; ++c) {
    TextView view{s->cues.cues[c].text, s->cues.cues[c].text_length};
    std::vector<uint32_t> glyphs;
    uint32_t cp = 0;
    while (core::utf8_decode_next(&view, &cp)) {
      if (key_of[cp] == UINT32_MAX) {
        key_of[cp] = keys++;
        s->keys[key_of[cp]].empty_ink = cp == ' ' ? 1 : 0;
      }
      glyphs.push_back(key_of[cp]);
    }
    s->lay_out(c, glyphs);
  }
  EXPECT_GT(keys, 2 * cells);
  std::vector<uint8_t> shown(60);
  // A batch of 64 outlines takes two passes (requested, then built, which
  // frees the staging slots for the next batch), so the first cue's 71
  // glyphs need four passes: the passes over the first picture before the
  // clock runs, as the presenter makes them at the start.
  for (uint32_t f = 0; f < 4 + 200; ++f) {
    const double t = f < 4 ? 0.0 : double(f - 4) / 60.0;
    const uint32_t n = frame(t, f % 16 == 0);  // every 16th frame also runs on the device
    for (uint32_t i = 0; i < n; ++i) shown[ready[i]] = 1;
    s->serve();
  }
  uint32_t cues_shown = 0;
  for (uint8_t v : shown) cues_shown += v;
  EXPECT_EQ(cues_shown, 60u);
  for (uint32_t c = 0; c < 60; ++c) EXPECT_EQ(shown[c], 1) << "cue " << c;
  EXPECT_GT(s->r->evictions, 0u);
  EXPECT_EQ(s->r->failed, 0u);
  EXPECT_GT(s->r->generated, 4096u);
  EXPECT_LE(s->r->resident, uint32_t(cells));
  RecordProperty("evictions", std::to_string(s->r->evictions));
  RecordProperty("generated", std::to_string(s->r->generated));
}

}  // namespace
}  // namespace media::subtitles
