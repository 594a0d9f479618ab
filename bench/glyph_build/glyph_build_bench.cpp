// The glyph build program against FreeType's SDF renderer (the peer) on one
// core: the built-in captions' glyphs and 500 CJK ideographs at 80 px, the
// peer with spread 8 as the atlas caps distances at 8 texels. velio builds
// each glyph's 96 x 96 cell from its flattened edges (the dispatch's block
// code, without the device's pool); the peer renders the same glyph from its
// outline. Then two cues drawn at 1920 x 1080 through the CPU GPU, from
// glyphs already resident: the draw's milliseconds, median and 99th percentile.
// One JSON line: velio_glyphs_per_s (the form this processor runs),
// velio_scalar_glyphs_per_s (the plain form), peer_glyphs_per_s, ratio,
// draw_ms_p50, draw_ms_p99.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MODULE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_pin.h"
#include "engine/base/utf8_text.h"
#include "engine/platform/gpu/gpu_dispatch.h"
#include "engine/subtitles/glyph_atlas.h"
#include "tests/subtitles/scripted_layout.h"
#include "tests/subtitles/font_files.h"

namespace {

using namespace media;
using namespace media::subtitles;
using namespace media::platform;

constexpr uint32_t kPixels = 80;
// The square of 0.08 pixel, compared with squared distances so that the flatness test needs no
// square root.
constexpr float kTolerance = 0.0064f;

const char* const kCaptions[] = {"The quiet between the frames.",
                                 "\xD8\xA7\xD9\x84\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A\xD8\xA9 \xC2\xB7 "
                                 "\xD7\xA2\xD7\x91\xD7\xA8\xD7\x99\xD7\xAA \xC2\xB7 "
                                 "\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\xA8\xE0\xA5\x8D\xE0\xA4\xA6\xE0\xA5\x80",
                                 "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xC2\xB7 \xE4\xB8\xAD\xE6\x96\x87 \xC2\xB7 "
                                 "\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2"};
const char* const kFamilies[] = {"DejaVu Sans", "Noto Sans Arabic", "Noto Sans Hebrew", "Noto Sans Devanagari",
                                 "Noto Sans Thai", "Noto Sans CJK SC:lang=zh"};

// One glyph prepared for both sides: face and index let the peer load it again, while edges
// (already in cell texels) and winding are what the cell builder takes. Winding is 1 for the
// non-zero fill rule and 0 for even-odd.
struct Glyph {
  FT_Face face;
  FT_UInt index;
  std::vector<GlyphEdge> edges;
  uint32_t winding;
};

// Outline to edges in design pixels, cubics split by the layout side's
// flatness rule, then placed in the cell as the layout side places them.
struct Flattener {
  std::vector<GlyphEdge> edges;
  // cx, cy is the pen position, the implied start of the next segment. Every callback must leave
  // it at the segment's end point, or the next edge starts in the wrong place.
  float cx = 0, cy = 0, sx = 0, sy = 0;
  void line(float x, float y) {
    // Segments without length are dropped, such as the closing line FreeType sends when a
    // contour's last curve already ended at its start.
    if (x != cx || y != cy) edges.push_back({cx, cy, x, y});
    cx = x;
    cy = y;
  }
  // Splits the curve in halves until each piece is flat enough to be replaced by its chord. The
  // start point is not a parameter: it is the pen position.
  void cubic(float x1, float y1, float x2, float y2, float x3, float y3, int depth) {
    const float chord_x = x3 - cx, chord_y = y3 - cy;
    const float c1 = std::fabs((x2 - cx) * chord_y - (y2 - cy) * chord_x);
    const float c2 = std::fabs((x1 - cx) * chord_y - (y1 - cy) * chord_x);
    // c1 and c2 are the control points' distances from the chord, each multiplied by the chord's
    // length. Dividing that length out, a piece counts as flat when the two distances add up to at
    // most 0.08 pixel. The depth limit bounds one curve to 1024 lines.
    if (depth >= 10 || (chord_x * chord_x + chord_y * chord_y) * kTolerance >= (c1 + c2) * (c1 + c2)) {
      line(x3, y3);
      return;
    }
    // De Casteljau's halving: repeated midpoints give (mx, my), the curve's point at t = 0.5, and
    // the control points of both halves.
    const float ax = (cx + x1) / 2, ay = (cy + y1) / 2, bx = (x1 + x2) / 2, by = (y1 + y2) / 2;
    const float ex = (x2 + x3) / 2, ey = (y2 + y3) / 2, fx = (ax + bx) / 2, fy = (ay + by) / 2;
    const float gx = (bx + ex) / 2, gy = (by + ey) / 2, mx = (fx + gx) / 2, my = (fy + gy) / 2;
    // The order matters: the first call leaves the pen at (mx, my), which is where the second half
    // starts.
    cubic(ax, ay, fx, fy, mx, my, depth + 1);
    cubic(gx, gy, ex, ey, x3, y3, depth + 1);
  }
  // FreeType gives outline points in 1/64 pixel, so 96 becomes 1.5. Y is negated because
  // FreeType's axis points up and the cell's rows run down.
  static float X(const FT_Vector* v) { return float(v->x) / 64.0f; }
  static float Y(const FT_Vector* v) { return -float(v->y) / 64.0f; }
  // Like the other callbacks it returns 0, since any other value makes FT_Outline_Decompose stop
  // with an error.
  static int move(const FT_Vector* to, void* u) {
    auto* f = static_cast<Flattener*>(u);
    f->cx = f->sx = X(to);
    f->cy = f->sy = Y(to);
    return 0;
  }
  static int line_to(const FT_Vector* to, void* u) {
    static_cast<Flattener*>(u)->line(X(to), Y(to));
    return 0;
  }
  static int conic(const FT_Vector* c, const FT_Vector* to, void* u) {
    auto* f = static_cast<Flattener*>(u);
    const float qx = X(c), qy = Y(c), x3 = X(to), y3 = Y(to);
    // A quadratic is the same curve as a cubic whose control points lie two thirds of the way from
    // each end to the quadratic's one. On one axis, start 0, control 3 and end 6 give 2 and 4.
    f->cubic(f->cx + 2.0f / 3 * (qx - f->cx), f->cy + 2.0f / 3 * (qy - f->cy), x3 + 2.0f / 3 * (qx - x3),
             y3 + 2.0f / 3 * (qy - y3), x3, y3, 0);
    return 0;
  }
  static int cubic_to(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* u) {
    static_cast<Flattener*>(u)->cubic(X(c1), Y(c1), X(c2), Y(c2), X(to), Y(to), 0);
    return 0;
  }
};

// Fills edges and winding from face and index. Returns false, leaving both untouched, when the
// glyph can't be loaded or has no edges, as with a blank.
bool glyph_edges(Glyph* g) {
  // Without hinting the outline keeps its designed shape, and without bitmaps a font's embedded
  // strikes can't take the outline's place.
  if (FT_Load_Glyph(g->face, g->index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return false;
  Flattener f;
  const FT_Outline_Funcs funcs{Flattener::move, Flattener::line_to, Flattener::conic, Flattener::cubic_to, 0, 0};
  if (FT_Outline_Decompose(&g->face->glyph->outline, &funcs, &f) != 0 || f.edges.empty()) return false;
  if (f.edges.size() > kStagingEdges) f.edges.resize(kStagingEdges);
  float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
  for (const GlyphEdge& e : f.edges) {
    x0 = std::min({x0, e.x0, e.x1});
    y0 = std::min({y0, e.y0, e.y1});
    x1 = std::max({x1, e.x0, e.x1});
    y1 = std::max({y1, e.y0, e.y1});
  }
  // The longer side may fill 80 of the cell's 96 texels, leaving 8 on each side for the distance
  // field. Small glyphs are never enlarged, and the 1.0 avoids dividing by zero. A box 100 pixels
  // wide gets scale 0.8 and margin 10, so its left edge lands on (10 * 0.8) = 8.
  const float scale = std::min(80.0f / std::max({x1 - x0, y1 - y0, 1.0f}), 1.0f);
  const float margin = 8.0f / scale;
  for (GlyphEdge& e : f.edges) {
    e = {(e.x0 - (x0 - margin)) * scale, (e.y0 - (y0 - margin)) * scale, (e.x1 - (x0 - margin)) * scale,
         (e.y1 - (y0 - margin)) * scale};
  }
  g->edges = std::move(f.edges);
  g->winding = (g->face->glyph->outline.flags & FT_OUTLINE_EVEN_ODD_FILL) != 0 ? 0 : 1;
  return true;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Two cues of the glyphs' squares drawn at 1920 x 1080; the draws' times in ms.
std::vector<double> draw_times(uint32_t rounds) {
  std::vector<double> times;
  GpuDevice* device = nullptr;
  if (gpu_device_create(&device) != kHrOk) return times;
  // One worker, in keeping with the single core the rest is measured on.
  gpu_device_set_worker_count(device, 1);
  GpuQueue* queue = nullptr;
  GpuFence* fence = nullptr;
  GpuCommandAllocator* allocator = nullptr;
  GpuCommandList* list = nullptr;
  GpuDescriptorHeap* rtv = nullptr;
  GpuResource* target = nullptr;
  // The chain stops at the first failure, leaving the later pointers null. The list is closed
  // straight after its creation because every pass below begins by resetting it.
  bool ok = gpu_queue_create(device, kCommandListDirect, &queue) == kHrOk &&
            gpu_fence_create(device, 0, &fence) == kHrOk &&
            gpu_command_allocator_create(device, kCommandListDirect, &allocator) == kHrOk &&
            gpu_command_list_create(device, kCommandListDirect, allocator, &list) == kHrOk &&
            gpu_command_list_close(list) == kHrOk &&
            gpu_descriptor_heap_create(device, kDescriptorHeapRtv, 1, 0, &rtv) == kHrOk &&
            gpu_create_committed_resource(device, kGpuHeapDefault, gpu_texture2d_desc(1920, 1080, kFormatR8G8B8A8Unorm),
                                          kStateCommon, &target) == kHrOk &&
            gpu_create_render_target_view(rtv, 0, target) == kHrOk;
  ScriptedLayout s(std::vector<std::pair<double, double>>{{0.0, 100.0}, {0.0, 100.0}}, 128);
  ok = ok && s.ok && subtitle_renderer_create_gpu(s.r.get(), device) == kHrOk;
  if (ok) {
    s.r->gpu_state.store(kSubtitleGpuReady);
    s.lay_out_range(0, 0, 30, 60.0f);
    s.lay_out_range(1, 30, 30, 60.0f);
    uint64_t value = 0;
    // Four passes more than asked for, to make up for the warm-up passes that aren't recorded.
    for (uint32_t i = 0; i < rounds + 4; ++i) {
      const auto start = std::chrono::steady_clock::now();
      // The same allocator can be used again each pass only because the previous pass waited for
      // its fence, so none of its commands are still running.
      if (gpu_command_list_reset(list, allocator) != kHrOk) break;
      uint32_t ready[4];
      // The draw is told which fence value has completed and which one this pass will signal;
      // value + 1 must match the ++value in the signal below.
      subtitle_draw(s.r.get(), SubtitleTarget{list, rtv, 0, 1920, 1080}, kSecond, 54.0f, 1.0f,
                    SubtitleFences{gpu_fence_completed(fence), value + 1}, ready, 4);
      if (gpu_command_list_close(list) != kHrOk || gpu_queue_execute(queue, list) != kHrOk ||
          gpu_queue_signal(queue, fence, ++value) != kHrOk || !gpu_fence_wait_cpu(fence, value, nullptr, 10000)) {
        break;
      }
      s.serve();
      // The first passes request and build the glyphs; the rest only draw.
      if (i >= 4) times.push_back(seconds_since(start) * 1000.0);
    }
    subtitle_renderer_release_gpu(s.r.get());
  }
  gpu_release(target);
  gpu_release(rtv);
  gpu_release(list);
  gpu_release(allocator);
  gpu_release(fence);
  gpu_release(queue);
  gpu_release(device);
  return times;
}

double percentile(std::vector<double> v, double p) {
  // Nearest rank on a sorted copy: of 60 times, p50 is entry 30 and p99 entry 58, counted from 0.
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  int core = 0;
  double seconds = 2.0;
  // Options are read in pairs, so unknown pairs are skipped and a last option without its value is
  // ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--core") == 0) core = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  }
  bench_pin_core(core, "bench_glyph_build");
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return 1;
  FT_Int spread = 8;
  FT_Property_Set(library, "sdf", "spread", &spread);
  std::vector<FT_Face> faces;
  // Families that aren't installed are left out, so the number of glyphs depends on the machine.
  // The order is kept, since the glyph search below takes the first face that fits.
  for (const char* family : kFamilies) {
    FT_Face face = nullptr;
    const std::string file = font_file(family);
    if (!file.empty() && FT_New_Face(library, file.c_str(), 0, &face) == 0) {
      // The size stays with the face, so every later FT_Load_Glyph, timed or not, works at 80
      // pixels.
      FT_Set_Pixel_Sizes(face, 0, kPixels);
      faces.push_back(face);
    }
  }
  std::vector<uint32_t> code_points;
  for (const char* caption : kCaptions) {
    core::TextView view = core::text_view(caption, std::strlen(caption));
    uint32_t cp = 0;
    while (core::utf8_decode_next(&view, &cp)) {
      // Spaces have no outline to build, and each remaining character of the captions is taken
      // once.
      if (cp != ' ' && std::find(code_points.begin(), code_points.end(), cp) == code_points.end()) {
        code_points.push_back(cp);
      }
    }
  }
  // Every seventh code point from 0x4E00 to 0x5BA5. They aren't compared with the captions'
  // characters, so one may occur in both sets.
  for (uint32_t i = 0; i < 500; ++i) code_points.push_back(0x4E00 + i * 7);
  std::vector<Glyph> glyphs;
  for (uint32_t cp : code_points) {
    for (FT_Face face : faces) {
      const FT_UInt index = FT_Get_Char_Index(face, cp);
      if (index == 0) continue;
      Glyph g{face, index, {}, 1};
      if (glyph_edges(&g)) glyphs.push_back(std::move(g));
      // The first face that has the character decides: if its outline turns out to be empty or
      // unloadable, the character is dropped and no other face is tried.
      break;
    }
  }
  if (glyphs.empty()) {
    std::fprintf(stderr, "bench_glyph_build: no glyphs\n");
    return 1;
  }
  std::vector<float> cell(kGlyphCellTexels * kGlyphCellTexels);
  uint64_t built = 0;
  // Collects a value from each result and is tested in the return statement, so that the compiler
  // can't discard the measured work.
  float sink = 0;
  auto start = std::chrono::steady_clock::now();
  // The clock is read only between whole passes, so each glyph counts equally often. The last pass
  // may overrun, which is why the rate divides by the time really elapsed.
  while (seconds_since(start) < seconds) {
    for (const Glyph& g : glyphs) {
      glyph_build_cell(g.edges.data(), uint32_t(g.edges.size()), g.winding, cell.data());
      sink += cell[48 * 96 + 48];
    }
    built += glyphs.size();
  }
  const double velio = double(built) / seconds_since(start);
  // The plain form the vector one must match bit for bit, on the same glyphs.
  uint64_t built_plain = 0;
  start = std::chrono::steady_clock::now();
  while (seconds_since(start) < seconds) {
    for (const Glyph& g : glyphs) {
      glyph_build_cell_at(kSimdScalar, g.edges.data(), uint32_t(g.edges.size()), g.winding, cell.data());
      sink += cell[48 * 96 + 48];
    }
    built_plain += glyphs.size();
  }
  const double plain = double(built_plain) / seconds_since(start);
  // The peer renders from a freshly loaded outline each time; the loads
  // alone are timed too and taken off.
  uint64_t rendered = 0;
  start = std::chrono::steady_clock::now();
  while (seconds_since(start) < seconds) {
    for (const Glyph& g : glyphs) {
      // The load has to be repeated for each render because FT_Render_Glyph turns the slot's
      // outline into a bitmap in place.
      FT_Load_Glyph(g.face, g.index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP);
      FT_Render_Glyph(g.face->glyph, FT_RENDER_MODE_SDF);
      if (g.face->glyph->bitmap.buffer != nullptr) sink += float(g.face->glyph->bitmap.buffer[0]);
    }
    rendered += glyphs.size();
  }
  const double with_loads = seconds_since(start);
  uint64_t loaded = 0;
  start = std::chrono::steady_clock::now();
  // Both counters grow by whole passes, so this ends at exactly as many loads as the loop above
  // made.
  while (loaded < rendered) {
    for (const Glyph& g : glyphs) FT_Load_Glyph(g.face, g.index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP);
    loaded += glyphs.size();
  }
  const double loads = seconds_since(start);
  // For example, 30000 glyphs in 2.0 s, of which loading takes 0.5 s, give 20000 a second. The
  // lower bound keeps timing noise from making the divisor zero or negative.
  const double peer = double(rendered) / std::max(with_loads - loads, 1e-9);
  const std::vector<double> draws = draw_times(60);
  std::printf("{\"glyphs\": %zu, \"velio_glyphs_per_s\": %.1f, \"velio_scalar_glyphs_per_s\": %.1f, "
              "\"peer_glyphs_per_s\": %.1f, \"ratio\": %.3f, \"draw_ms_p50\": %.3f, \"draw_ms_p99\": %.3f}\n",
              glyphs.size(), velio, plain, peer, velio / peer, percentile(draws, 0.5), percentile(draws, 0.99));
  // The faces belong to the library and are released before it.
  for (FT_Face face : faces) FT_Done_Face(face);
  FT_Done_FreeType(library);
  return sink == 12345.0f ? 2 : 0;
}
