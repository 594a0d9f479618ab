// The blit programs against numpy's bilinear of the same picture: the
// picture sits in a larger texture whose padding must never be read, is
// scaled up and down into a viewport inside the target, whole or cropped,
// through the row-span path and through quads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/platform/gpu/gpu_blit.h"
#include "tests/gpu/gpu_draw_support.h"

using namespace media::platform;
using namespace media::platform::draw_test;

namespace {

// Draws a 33x21 picture, stored in a 40x30 texture, with the blit programs and checks the target's
// bytes in three ways. run_case lets a numpy script recompute the image and allows a difference of
// 1, random_blit serves byte-exact comparisons with a scalar reference, and a constant colour is
// stored through both rows and quads. Both blit helpers record their draw through record_blit, so
// their root signatures must keep the constants at parameter 0 and the texture table at 1. The
// script has the texture size written out as aw and ah, which must change along with these
// constants.
constexpr uint32_t kAllocW = 40, kAllocH = 30, kPicW = 33, kPicH = 21;

// numpy's reading of the blit: the same constants, float64, D3D's linear
// filter with clamping; prints the largest difference and exits 1 above 1.
const char* kOracle = R"PY(
import sys, numpy as np
d = sys.argv[1]
vx, vy, vw, vh, tw, th = map(float, sys.argv[2:8])
ex, ey, lx, ly, ox, oy, sx, sy = map(float, sys.argv[8:16])
aw, ah = 40, 30
pic = np.fromfile(d + '/picture.rgba', np.uint8).reshape(ah, aw, 4).astype(np.float64) / 255
out = np.fromfile(d + '/out.rgba', np.uint8).reshape(int(th), int(tw), 4).astype(np.int64)
py, px = np.mgrid[0:int(th), 0:int(tw)]
inside = (px + 0.5 >= vx) & (px + 0.5 < vx + vw) & (py + 0.5 >= vy) & (py + 0.5 < vy + vh)
t = ((px + 0.5 - vx) / vw, (py + 0.5 - vy) / vh)
u = np.minimum((ox + t[0] * sx) * ex, lx)
v = np.minimum((oy + t[1] * sy) * ey, ly)
x = u * aw - 0.5
y = v * ah - 0.5
x0 = np.floor(x); y0 = np.floor(y)
wx = (x - x0)[..., None]; wy = (y - y0)[..., None]
def c(i, n): return np.clip(i, 0, n - 1).astype(np.int64)
X0, X1, Y0, Y1 = c(x0, aw), c(x0 + 1, aw), c(y0, ah), c(y0 + 1, ah)
top = pic[Y0, X0] * (1 - wx) + pic[Y0, X1] * wx
bottom = pic[Y1, X0] * (1 - wx) + pic[Y1, X1] * wx
want = np.floor((top * (1 - wy) + bottom * wy) * 255 + 0.5).astype(np.int64)
diff = np.abs(out - want)[inside]
outside = out[~inside]
print('max', int(diff.max()), 'outside', int(outside.max()) if outside.size else 0)
sys.exit(0 if diff.max() <= 1 and (outside.size == 0 or outside.max() == 0) else 1)
)PY";

std::string temp_folder() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal. The result points into it and is copied into the returned string;
  // failure gives an empty string, which run_case asserts against.
  char name[] = "/tmp/velio_blit_XXXXXX";
  const char* made = mkdtemp(name);
  return made != nullptr ? made : "";
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  // This ends write_file alone; the caller carries on, and the script then fails on the missing or
  // short file.
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

// One blit of the picture at heap slot 0 recorded into the rig's open list.
void record_blit(DrawRig& rig, GpuRootSignature* root, GpuGraphicsPipeline* p, const Blit& blit,
                 const GpuViewport& viewport, const GpuRect& scissor) {
  gpu_cmd_set_descriptor_heaps(rig.list, rig.heap);
  gpu_cmd_set_graphics_root_signature(rig.list, root);
  gpu_cmd_set_graphics_pipeline(rig.list, p);
  // The eight values are the four float pairs of Blit: extent, limit, origin and span.
  gpu_cmd_set_graphics_root_constants(rig.list, 0, 8, &blit, 0);
  gpu_cmd_set_graphics_root_table(rig.list, 1, rig.heap, 0);
  gpu_cmd_set_render_target(rig.list, rig.rtv, 0);
  gpu_cmd_set_viewport(rig.list, viewport);
  gpu_cmd_set_scissor(rig.list, scissor);
  gpu_cmd_set_primitive_topology(rig.list, kTopologyTriangleList);
  // No vertex buffer is bound, so the vertex program has to derive the one triangle from the
  // vertex numbers. The checks need it to cover the whole viewport.
  gpu_cmd_draw_instanced(rig.list, 3, 1, 0, 0);
}

struct BlitCase {
  const char* name;
  uint32_t target_w, target_h;
  GpuViewport viewport;
  // Fractions of the picture, not of the texture: origin 0.25 with span 0.5 shows the stretch from
  // a quarter to three quarters of its width.
  float origin[2], span[2];
  bool quads_only;
};

void run_case(const BlitCase& c) {
  SCOPED_TRACE(c.name);
  DrawRig rig(c.target_w, c.target_h);
  // The blit's own signature: eight constants at b0, one SRV table at t0.
  const GpuDescriptorRange srv{kRangeSrv, 1, 0, 0, kRangeAppend};
  const GpuRootParameter params[2] = {{kRootConstants, 0, 0, 8, 0, nullptr}, {kRootTable, 0, 0, 0, 1, &srv}};
  const GpuStaticSampler sampler{kFilterMinMagLinearMipPoint, kAddressClamp, kAddressClamp, kAddressClamp, 0.0f,
                                 3.4e38f, kComparisonNever, 0, 0};
  GpuRootSignature* root = nullptr;
  ASSERT_EQ(gpu_root_signature_create(rig.device, GpuRootSignatureDesc{1, 2, params, 1, &sampler, 0}, &root), kHrOk);
  // Takes the same quad function but no row function, which leaves the quad path as the only way
  // to shade.
  const GpuPixelKernel quads{"blit_quads", 2, gpu_blit_pixel_kernel()->quad, nullptr};
  GpuGraphicsPipeline* p = rig.pipeline(c.quads_only ? &quads : gpu_blit_pixel_kernel(), kBlendOff,
                                        gpu_blit_vertex_kernel(), root);
  GpuResource* picture = nullptr;
  ASSERT_EQ(gpu_create_committed_resource(rig.device, kGpuHeapDefault,
                                          gpu_texture2d_desc(kAllocW, kAllocH, kFormatR8G8B8A8Unorm), kStateCommon,
                                          &picture), kHrOk);
  // Random picture; the padding is white so that a read of it shows.
  std::mt19937 random(7);
  GpuPlacedFootprint layout{};
  // The texels are written straight into the texture's memory, whose rows are row_pitch bytes
  // apart. The copy in tight has rows of exactly 40 * 4 = 160 bytes, since the script reshapes the
  // file without any pitch.
  auto* texels = const_cast<uint8_t*>(gpu_texture_plane(picture, 0, &layout));
  std::vector<uint8_t> tight(kAllocW * kAllocH * 4);
  for (uint32_t y = 0; y < kAllocH; ++y) {
    for (uint32_t x = 0; x < kAllocW * 4; ++x) {
      // x counts bytes, so x / 4 is the texel's column; the alpha byte is random as well.
      const uint8_t v = (x / 4 < kPicW && y < kPicH) ? uint8_t(random() & 0xFF) : 255;
      texels[uint64_t(y) * layout.row_pitch + x] = v;
      tight[uint64_t(y) * kAllocW * 4 + x] = v;
    }
  }
  ASSERT_EQ(gpu_create_shader_resource_view(rig.heap, 0, picture, nullptr), kHrOk);
  // extent scales picture fractions to texture coordinates: 33 / 40 = 0.825. limit is the centre
  // of the last picture texel, 32.5 / 40 = 0.8125; a coordinate held there lies at 0.8125 * 40 -
  // 0.5 = 32 exactly, so the white column 33 gets weight 0.
  const Blit blit{{float(kPicW) / kAllocW, float(kPicH) / kAllocH},
                  {(kPicW - 0.5f) / kAllocW, (kPicH - 0.5f) / kAllocH},
                  {c.origin[0], c.origin[1]},
                  {c.span[0], c.span[1]}};
  rig.begin();
  // The script requires zero in all four channels outside the viewport, so alpha has to be cleared
  // to 0 too.
  const float none[4] = {0, 0, 0, 0};
  rig.clear(none);
  // The scissor equals the viewport, so a pixel written beyond it would show up as a non-zero
  // outside value.
  record_blit(rig, root, p, blit, c.viewport,
              GpuRect{int32_t(c.viewport.x), int32_t(c.viewport.y), int32_t(c.viewport.x + c.viewport.width),
                      int32_t(c.viewport.y + c.viewport.height)});
  rig.run();

  const std::string folder = temp_folder();
  ASSERT_FALSE(folder.empty());
  write_file(folder + "/picture.rgba", tight);
  write_file(folder + "/out.rgba", rig.bytes());
  write_file(folder + "/oracle.py", std::vector<uint8_t>(kOracle, kOracle + std::char_traits<char>::length(kOracle)));
  char args[512];
  // The order must match the script's sys.argv slices: six viewport and target numbers, then the
  // eight constants. Nine significant digits are enough to carry a float through text unchanged,
  // so both sides compute from the same values.
  std::snprintf(args, sizeof args, " %g %g %g %g %u %u %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g", c.viewport.x,
                c.viewport.y, c.viewport.width, c.viewport.height, c.target_w, c.target_h, blit.extent[0],
                blit.extent[1], blit.limit[0], blit.limit[1], blit.origin[0], blit.origin[1], blit.span[0],
                blit.span[1]);
  const std::string command = std::string(VELIO_SYSTEM_PYTHON) + " " + folder + "/oracle.py " + folder + args;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[128] = {};
  // The line with the largest differences is read before the pipe is closed, as it is the message
  // shown if the status is not 0.
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  const int status = pclose(pipe);
  EXPECT_TRUE(read);
  // The script exits with 1 when a channel is off by more than 1 or something was drawn outside; a
  // crash or a missing numpy gives a non-zero status as well.
  EXPECT_EQ(status, 0) << line;
  std::system(("rm -rf " + folder).c_str());
  gpu_release(picture);
  gpu_release(p);
  gpu_release(root);
}

// The scalar reference of the blit's row path: gpu_blit_sample per pixel at
// the span's coordinates.
void reference_span(const GpuBindings& bindings, const GpuSpan& span, float* rgba) {
  Blit b;
  std::memcpy(&b, gpu_bound_constants(bindings, 0), sizeof b);
  const GpuView* picture = gpu_bound_view(bindings, 1, 0);
  for (uint32_t i = 0; i < span.count; ++i) {
    // Each coordinate is computed from the span's start and not by repeated adding, so rounding
    // errors do not pile up along a row. Nothing is clamped here: the limit goes to
    // gpu_blit_sample. With origin 0.25, span 0.5 and a position of 0.5, u is 0.5 * 0.825 =
    // 0.4125.
    const float u = (b.origin[0] + (span.start[0] + float(i) * span.step_x[0]) * b.span[0]) * b.extent[0];
    const float v = (b.origin[1] + (span.start[1] + float(i) * span.step_x[1]) * b.span[1]) * b.extent[1];
    gpu_blit_sample(*picture, b.limit, u, v, rgba + i * 4);
  }
}

// Constant colours through the row path, and the same through quads.
void constant_span(const GpuBindings& b, const GpuSpan& span, float* rgba) {
  // 16 bytes are the four floats of one RGBA pixel, taken from the first four bound constants.
  for (uint32_t i = 0; i < span.count; ++i) std::memcpy(rgba + i * 4, gpu_bound_constants(b, 0), 16);
}

// The target's bytes after one blit of a random RGBA8 picture (the
// texture's padding random too) with `kernel`.
std::vector<uint8_t> random_blit(const GpuPixelKernel* kernel, uint32_t w, uint32_t h, const GpuViewport& viewport,
                                 const GpuRect& scissor, const Blit& blit) {
  DrawRig rig(w, h);
  const GpuDescriptorRange srv{kRangeSrv, 1, 0, 0, kRangeAppend};
  const GpuRootParameter params[2] = {{kRootConstants, 0, 0, 8, 0, nullptr}, {kRootTable, 0, 0, 0, 1, &srv}};
  GpuRootSignature* root = nullptr;
  // EXPECT is used throughout because ASSERT needs a function that returns void.
  EXPECT_EQ(gpu_root_signature_create(rig.device, GpuRootSignatureDesc{1, 2, params, 0, nullptr, 0}, &root), kHrOk);
  GpuGraphicsPipeline* p = rig.pipeline(kernel, kBlendOff, gpu_blit_vertex_kernel(), root);
  GpuResource* picture = nullptr;
  EXPECT_EQ(gpu_create_committed_resource(rig.device, kGpuHeapDefault,
                                          gpu_texture2d_desc(kAllocW, kAllocH, kFormatR8G8B8A8Unorm), kStateCommon,
                                          &picture), kHrOk);
  GpuPlacedFootprint layout{};
  auto* texels = const_cast<uint8_t*>(gpu_texture_plane(picture, 0, &layout));
  std::mt19937 random(11);
  // Fills the whole pitch, row padding included. The fixed seed means that two calls with
  // different kernels sample identical textures, on which the byte comparisons depend.
  for (uint32_t i = 0; i < layout.row_pitch * kAllocH; ++i) texels[i] = uint8_t(random());
  EXPECT_EQ(gpu_create_shader_resource_view(rig.heap, 0, picture, nullptr), kHrOk);
  rig.begin();
  record_blit(rig, root, p, blit, viewport, scissor);
  rig.run();
  std::vector<uint8_t> bytes = rig.bytes();
  gpu_release(picture);
  gpu_release(p);
  gpu_release(root);
  return bytes;
}

// Across the target the horizontal position runs from -0.05 to 1.15, so both the left edge and the
// limit are hit; the vertical one runs from 0.1 to 1.05 and passes only the bottom limit.
const Blit kRandomBlit{{float(kPicW) / kAllocW, float(kPicH) / kAllocH},
                       {(kPicW - 0.5f) / kAllocW, (kPicH - 0.5f) / kAllocH},
                       {-0.05f, 0.1f},
                       {1.2f, 0.95f}};

TEST(GpuBlit, VectorRowsEqualTheScalarReference) {
  // Sampling: the blit's rows against gpu_blit_sample, byte for byte.
  const GpuPixelKernel reference{"blit_reference", 2, gpu_blit_pixel_kernel()->quad, reference_span};
  const GpuViewport viewport{0, 0, 83, 59, 0, 1};
  const GpuRect scissor{0, 0, 83, 59};
  EXPECT_EQ(random_blit(gpu_blit_pixel_kernel(), 83, 59, viewport, scissor, kRandomBlit),
            random_blit(&reference, 83, 59, viewport, scissor, kRandomBlit));

  // Storing: the row path's RGBA8 stores against the texel store of quads,
  // on values at the rounding edges, out of range and NaN.
  const GpuPixelKernel spans{"constant_spans", 0, draw_test::constant_quad, constant_span};
  // 0.5 / 255, 1.5 / 255 and the like scale to exact or near halves, where two ways of rounding
  // part company. No particular byte is demanded, only that both paths store the same one.
  const float values[][4] = {{0.0f, 1.0f, -0.0f, -1.0f},
                             {2.0f, 0.5f / 255.0f, 1.5f / 255.0f, 127.5f / 255.0f},
                             {std::nanf(""), 0.99999f, 1e-9f, 254.5f / 255.0f}};
  for (const auto& colour : values) {
    uint8_t got[2][4];
    for (int k = 0; k < 2; ++k) {
      DrawRig rig(4, 2);
      // k = 0 goes through the row function, k = 1 through quads; each draws into a rig of its own
      // so that neither sees the other's pixels.
      GpuGraphicsPipeline* p = rig.pipeline(k == 0 ? &spans : &kConstantPixel, kBlendOff, gpu_blit_vertex_kernel());
      rig.begin();
      rig.bind(p, colour);
      gpu_cmd_draw_instanced(rig.list, 3, 1, 0, 0);
      rig.run();
      std::memcpy(got[k], rig.pixel(1, 1), 4);
      gpu_release(p);
    }
    EXPECT_EQ(std::memcmp(got[0], got[1], 4), 0) << colour[0] << " " << colour[1] << " " << colour[2];
  }
}

TEST(GpuBlit, EveryLevelStoresTheScalarReferenceBytes) {
  // The per-draw column taps and each level's fused row store (AVX2 where
  // the processor has it) against gpu_blit_sample per pixel: rows of several
  // spans with a short last one, clamping at the left and at the limit, a
  // viewport and a scissor that do not start at column 0, down and up.
  struct Case {
    const char* name;
    uint32_t w, h;
    GpuViewport viewport;
    GpuRect scissor;
    Blit blit;
  };
  // Shows the picture exactly once, from 0 to 1, so the 17x11 target shrinks it from 33x21 without
  // running past its edges.
  Blit down = kRandomBlit;
  down.origin[0] = down.origin[1] = 0.0f;
  down.span[0] = down.span[1] = 1.0f;
  const Case cases[] = {
      {"up, three spans a row", 150, 40, {0, 0, 150, 40, 0, 1}, {0, 0, 150, 40}, kRandomBlit},
      {"viewport from column 7", 150, 40, {7, 3, 131, 33, 0, 1}, {0, 0, 150, 40}, kRandomBlit},
      {"scissor from column 10", 150, 40, {0, 0, 150, 40, 0, 1}, {10, 2, 141, 38}, kRandomBlit},
      {"down", 17, 11, {0, 0, 17, 11, 0, 1}, {0, 0, 17, 11}, down},
  };
  const GpuPixelKernel reference{"blit_reference", 2, gpu_blit_pixel_kernel()->quad, reference_span};
  const SimdLevel levels[] = {kSimdScalar, kSimdSse2, kSimdAvx2};
  for (const Case& c : cases) {
    // One reference image per case serves all levels, as it does not depend on the level.
    const std::vector<uint8_t> want = random_blit(&reference, c.w, c.h, c.viewport, c.scissor, c.blit);
    // An all-zero image would also match a kernel that drew nothing, so the reference must contain
    // something before it is used.
    ASSERT_NE(std::count(want.begin(), want.end(), uint8_t(0)), std::ptrdiff_t(want.size())) << c.name;
    for (SimdLevel level : levels) {
      // Leaves out levels the processor cannot run; this relies on the level values rising from
      // scalar to AVX2.
      if (level > cpu_simd_level()) continue;
      EXPECT_EQ(random_blit(gpu_blit_pixel_kernel_at(level), c.w, c.h, c.viewport, c.scissor, c.blit), want)
          << c.name << ", level " << int(level);
    }
  }
}

TEST(GpuBlit, MatchesNumpyBilinear) {
  // The letterboxed viewport of 55x35 at (3, 5) leaves a border in the 61x47 target that must stay
  // zero. In the edge case the last of 70 columns asks for (0.5 + 69.5 / 70 * 0.5) * 0.825, about
  // 0.822, which is beyond 0.8125 and has to be held. The last case repeats the first through
  // quads.
  const BlitCase cases[] = {
      {"up, whole, letterboxed", 61, 47, {3, 5, 55, 35, 0, 1}, {0, 0}, {1, 1}, false},
      {"down, whole", 19, 13, {0, 0, 19, 13, 0, 1}, {0, 0}, {1, 1}, false},
      {"up, cropped", 50, 40, {0, 2, 50, 36, 0, 1}, {0.25f, 0.1f}, {0.5f, 0.7f}, false},
      {"right and bottom edge held at the limit", 70, 50, {0, 0, 70, 50, 0, 1}, {0.5f, 0.5f}, {0.5f, 0.5f}, false},
      {"quads, up, letterboxed", 61, 47, {3, 5, 55, 35, 0, 1}, {0, 0}, {1, 1}, true},
  };
  for (const BlitCase& c : cases) run_case(c);
}

}  // namespace
