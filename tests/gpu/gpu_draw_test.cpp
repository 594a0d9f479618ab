// The CPU GPU's draw side: coverage by the top-left rule, interpolation,
// quad differences, clipping to viewport, scissor and target, the three
// blend modes, instancing through a byte-address root view, 56 root
// constants, what pipelines and draws refuse, and the same bytes from pools
// of 1 and 3 threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/platform/gpu/gpu_blit.h"
#include "tests/gpu/gpu_draw_support.h"

using namespace media::platform;
using namespace media::platform::draw_test;

namespace {

// One vertex of the rig's buffer: position in pixels and four varyings.
void push(std::vector<float>* v, float x, float y, float a = 0, float b = 0, float c = 0, float d = 0, float w = 0) {
  for (float f : {x, y, a, b, c, d, 0.0f, w}) v->push_back(f);
}

std::string mask_of(const DrawRig& rig) {
  std::string s;
  for (uint32_t y = 0; y < rig.height; ++y) {
    for (uint32_t x = 0; x < rig.width; ++x) {
      const uint8_t r = rig.pixel(x, y)[0];
      s += r == 0 ? '.' : r < 80 ? '1' : '2';
    }
    s += '/';
  }
  return s;
}

// Draws `triangles` additively (premultiplied with alpha 0 adds 0.2 a time)
// into a cleared 8 x 6 target and returns one character per pixel: '.'
// untouched, '1' drawn once, '2' twice.
std::string coverage(const std::vector<float>& triangles) {
  DrawRig rig(8, 6);
  GpuGraphicsPipeline* p = rig.pipeline(&kConstantPixel, kBlendPremultiplied);
  rig.set_vertices(triangles);
  rig.begin();
  const float black[4] = {0, 0, 0, 0};
  rig.clear(black);
  const float add[4] = {0.2f, 0, 0, 0};
  rig.bind(p, add);
  gpu_cmd_draw_instanced(rig.list, uint32_t(triangles.size() / 8), 1, 0, 0);
  rig.run();
  gpu_release(p);
  return mask_of(rig);
}

TEST(GpuDraw, CoverageFollowsTheTopLeftRule) {
  struct Case {
    const char* name;
    std::vector<float> vertices;
    const char* expected;
  };
  std::vector<Case> cases;
  {
    // A square of 4 x 4 pixels split along its diagonal: every pixel once.
    std::vector<float> v;
    push(&v, 1, 1), push(&v, 5, 1), push(&v, 5, 5);
    push(&v, 1, 1), push(&v, 5, 5), push(&v, 1, 5);
    cases.push_back({"split square", v, "......../.1111.../.1111.../.1111.../.1111.../......../"});
  }
  {
    // Edges through pixel centres: the top and left ones are drawn, the
    // hypotenuse (a right edge) is not, whichever way the triangle winds.
    std::vector<float> v;
    push(&v, 0.5f, 0.5f), push(&v, 4.5f, 0.5f), push(&v, 0.5f, 4.5f);
    cases.push_back({"centres clockwise", v, "1111..../111...../11....../1......./......../......../"});
    std::vector<float> w;
    push(&w, 0.5f, 0.5f), push(&w, 0.5f, 4.5f), push(&w, 4.5f, 0.5f);
    cases.push_back({"centres counter-clockwise", w, "1111..../111...../11....../1......./......../......../"});
  }
  {
    // A bottom edge through centres is not drawn; a right edge neither.
    std::vector<float> v;
    push(&v, 2, 0.5f), push(&v, 6.5f, 4.5f), push(&v, 2, 4.5f);
    cases.push_back({"bottom and right", v, "......../..1...../..11..../..111.../......../......../"});
  }
  {
    // Two triangles meeting on a vertical edge through centres: each pixel once.
    std::vector<float> v;
    push(&v, 0, 0), push(&v, 3.5f, 0), push(&v, 3.5f, 6);
    push(&v, 0, 0), push(&v, 3.5f, 6), push(&v, 0, 6);
    push(&v, 3.5f, 0), push(&v, 8, 0), push(&v, 8, 6);
    push(&v, 3.5f, 0), push(&v, 8, 6), push(&v, 3.5f, 6);
    cases.push_back({"shared vertical edge", v,
                     "11111111/11111111/11111111/11111111/11111111/11111111/"});
  }
  {
    // Degenerate and behind-the-eye triangles draw nothing.
    std::vector<float> v;
    push(&v, 1, 1), push(&v, 5, 1), push(&v, 3, 1);
    push(&v, 1, 1, 0, 0, 0, 0, -1), push(&v, 5, 1, 0, 0, 0, 0, -1), push(&v, 1, 5, 0, 0, 0, 0, -1);
    cases.push_back({"degenerate, w < 0", v, "......../......../......../......../......../......../"});
  }
  for (const Case& c : cases) EXPECT_EQ(coverage(c.vertices), c.expected) << c.name;
}

TEST(GpuDraw, VaryingsInterpolateAtPixelCentres) {
  DrawRig rig(16, 16);
  GpuGraphicsPipeline* p = rig.pipeline(&kVaryingPixel);
  std::vector<float> v;
  // Varyings 0 and 1 are x / 16 and y / 16: each pixel reads its own centre.
  push(&v, 0, 0, 0, 0, 0.25f, 1), push(&v, 16, 0, 1, 0, 0.25f, 1), push(&v, 0, 16, 0, 1, 0.25f, 1);
  push(&v, 16, 0, 1, 0, 0.25f, 1), push(&v, 16, 16, 1, 1, 0.25f, 1), push(&v, 0, 16, 0, 1, 0.25f, 1);
  rig.set_vertices(v);
  rig.begin();
  const float none[4] = {0, 0, 0, 0};
  rig.bind(p, none);
  gpu_cmd_draw_instanced(rig.list, 6, 1, 0, 0);
  rig.run();
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      const uint8_t* px = rig.pixel(x, y);
      ASSERT_EQ(px[0], uint8_t(std::lround((x + 0.5) / 16 * 255))) << x << "," << y;
      ASSERT_EQ(px[1], uint8_t(std::lround((y + 0.5) / 16 * 255))) << x << "," << y;
      ASSERT_EQ(px[2], 64);
      ASSERT_EQ(px[3], 255);
    }
  }
  gpu_release(p);
}

TEST(GpuDraw, PerspectiveInterpolationDividesByW) {
  DrawRig rig(16, 4);
  GpuGraphicsPipeline* p = rig.pipeline(&kVaryingPixel);
  std::vector<float> v;
  // Varying 0 runs 0 -> 1 from x 0 (w 1) to x 16 (w 3), constant along y.
  push(&v, 0, -16, 0, 0, 0, 1, 1), push(&v, 16, 0, 1, 0, 0, 1, 3), push(&v, 0, 16, 0, 0, 0, 1, 1);
  rig.set_vertices(v);
  rig.begin();
  const float none[4] = {0, 0, 0, 0};
  rig.bind(p, none);
  gpu_cmd_draw_instanced(rig.list, 3, 1, 0, 0);
  rig.run();
  for (uint32_t x = 0; x < 8; ++x) {
    // Screen position s = (x + 0.5) / 16 of the way; the attribute is
    // (s / 3) / ((1 - s) + s / 3) with perspective.
    const double s = (x + 0.5) / 16;
    const double expected = (s / 3) / ((1 - s) + s / 3);
    EXPECT_NEAR(rig.pixel(x, 1)[0], expected * 255, 1.0) << x;
  }
  gpu_release(p);
}

// Colour red = the quad's coarse ddx of (v0 x 16)^2 / 64, green = its ddy of
// v1 x 16, blue = fine ddx of the same square, all over 255.
void derivative_quad(const GpuBindings&, const GpuQuad& q, GpuQuadOutput* out) {
  GpuQuad sq = q;
  for (uint32_t i = 0; i < 4; ++i) sq.varyings[0][i] = (q.varyings[0][i] * 16) * (q.varyings[0][i] * 16);
  for (uint32_t i = 0; i < 4; ++i) {
    out->colour[i][0] = gpu_quad_ddx(sq, 0) / 64.0f;
    out->colour[i][1] = gpu_quad_ddy(q, 1) * 16.0f / 255.0f * 10.0f;
    out->colour[i][2] = gpu_quad_ddx_fine(sq, 0, i) / 64.0f;
    out->colour[i][3] = 1.0f;
  }
}
const GpuPixelKernel kDerivativePixel{"derivative", 2, derivative_quad, nullptr};

TEST(GpuDraw, DerivativesAreDifferencesInsideAlignedQuads) {
  DrawRig rig(16, 16);
  GpuGraphicsPipeline* p = rig.pipeline(&kDerivativePixel);
  std::vector<float> v;
  // A triangle whose slanted edge cuts quads: helpers still give differences.
  push(&v, 0, 0, 0, 0), push(&v, 16, 0, 1, 0), push(&v, 0, 16, 0, 1);
  rig.set_vertices(v);
  rig.begin();
  const float none[4] = {0, 0, 0, 0};
  rig.clear(none);
  rig.bind(p, none);
  gpu_cmd_draw_instanced(rig.list, 3, 1, 0, 0);
  rig.run();
  uint32_t drawn = 0;
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      const uint8_t* px = rig.pixel(x, y);
      if (x + y >= 15) {
        EXPECT_EQ(px[3], 0) << x << "," << y;  // outside: untouched
        continue;
      }
      ++drawn;
      // Quad at even qx: (qx + 1.5)^2 - (qx + 0.5)^2 = 2 qx + 2, for both columns.
      const uint32_t qx = x & ~1u;
      EXPECT_NEAR(px[0], (2.0 * qx + 2) / 64 * 255, 0.51) << x << "," << y;
      EXPECT_EQ(px[1], 10) << x << "," << y;  // ddy of y / 16 is 1 / 16
      // The fine difference of the bottom row of a quad is the same in x here.
      EXPECT_NEAR(px[2], (2.0 * qx + 2) / 64 * 255, 0.51) << x << "," << y;
    }
  }
  EXPECT_EQ(drawn, 120u);
  gpu_release(p);
}

TEST(GpuDraw, DrawsOnlyInsideViewportScissorAndTarget) {
  struct Case {
    const char* name;
    GpuViewport viewport;
    GpuRect scissor;
    GpuRect expected;  // the drawn pixels
  };
  const Case cases[] = {
      {"whole", {0, 0, 12, 10, 0, 1}, {0, 0, 12, 10}, {0, 0, 12, 10}},
      {"viewport inside", {2, 3, 5, 4, 0, 1}, {0, 0, 12, 10}, {2, 3, 7, 7}},
      {"scissor inside", {0, 0, 12, 10, 0, 1}, {3, 1, 9, 6}, {3, 1, 9, 6}},
      {"both, crossing", {1, 1, 6, 6, 0, 1}, {4, 0, 12, 5}, {4, 1, 7, 5}},
      {"past the target", {-4, -3, 30, 30, 0, 1}, {-10, -10, 100, 100}, {0, 0, 12, 10}},
      {"fractional viewport", {1.5f, 0.25f, 3.0f, 2.5f, 0, 1}, {0, 0, 12, 10}, {1, 0, 4, 3}},
      {"empty scissor", {0, 0, 12, 10, 0, 1}, {5, 5, 5, 9}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    DrawRig rig(12, 10);
    GpuGraphicsPipeline* p = rig.pipeline(&kConstantPixel, kBlendOff, gpu_blit_vertex_kernel());
    rig.begin();
    const float none[4] = {0, 0, 0, 0};
    rig.clear(none);
    const float white[4] = {1, 1, 1, 1};
    rig.bind(p, white, 0, 0, &c.viewport, &c.scissor);
    gpu_cmd_draw_instanced(rig.list, 3, 1, 0, 0);
    rig.run();
    for (int32_t y = 0; y < 10; ++y) {
      for (int32_t x = 0; x < 12; ++x) {
        const bool in = x >= c.expected.left && x < c.expected.right && y >= c.expected.top && y < c.expected.bottom;
        ASSERT_EQ(rig.pixel(x, y)[0], in ? 255 : 0) << c.name << " " << x << "," << y;
      }
    }
    gpu_release(p);
  }
}

TEST(GpuDraw, BlendModesMatchHandComputedValues) {
  struct Case {
    uint8_t blend;
    uint8_t expected[4];
  };
  // Destination (0.2, 0.4, 0.6, 0.8), source (1, 0.5, 0, 0.25):
  // off: the source; straight: rgb s a + d (1 - a), alpha a + d (1 - a);
  // premultiplied: s + d (1 - a) on all four, clamped.
  const Case cases[] = {
      {kBlendOff, {255, 128, 0, 64}},
      {kBlendStraight, {102, 108, 115, 217}},
      {kBlendPremultiplied, {255, 204, 115, 217}},
  };
  for (const Case& c : cases) {
    DrawRig rig(4, 4);
    GpuGraphicsPipeline* p = rig.pipeline(&kConstantPixel, c.blend, gpu_blit_vertex_kernel());
    rig.begin();
    const float dst[4] = {0.2f, 0.4f, 0.6f, 0.8f};
    rig.clear(dst);
    const float src[4] = {1.0f, 0.5f, 0.0f, 0.25f};
    rig.bind(p, src);
    gpu_cmd_draw_instanced(rig.list, 3, 1, 0, 0);
    rig.run();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(rig.pixel(2, 1)[i], c.expected[i]) << int(c.blend) << " channel " << i;
    gpu_release(p);
  }
}

TEST(GpuDraw, ClearFillsRectanglesClippedToTheTarget) {
  DrawRig rig(6, 4);
  rig.begin();
  const float black[4] = {0, 0, 0, 1};
  rig.clear(black);
  const float grey[4] = {0.5f, 0.5f, 0.5f, 1};
  const GpuRect rects[2] = {{-2, -2, 1, 1}, {4, 2, 10, 10}};
  gpu_cmd_clear_render_target(rig.list, rig.rtv, 0, grey, 2, rects);
  rig.run();
  EXPECT_EQ(mask_of(rig), "2...../....../....22/....22/");
}

TEST(GpuDraw, InstancesReadTheirOffsetAndVaryingsPerInstance) {
  DrawRig rig(12, 4);
  GpuGraphicsPipeline* p = rig.pipeline(&kConstantPixel, kBlendPremultiplied);
  std::vector<float> v;
  // A 2 x 2 square at (0, 1); each instance moves it 4 pixels right.
  push(&v, 0, 1), push(&v, 2, 1), push(&v, 2, 3);
  push(&v, 0, 1), push(&v, 2, 3), push(&v, 0, 3);
  rig.set_vertices(v);
  rig.begin();
  const float none[4] = {0, 0, 0, 0};
  rig.clear(none);
  const float add[4] = {0.2f, 0, 0, 0};
  rig.bind(p, add, 4, 0);
  // Instances 1 and 2 only (first instance 1): squares at x 4 and 8.
  gpu_cmd_draw_instanced(rig.list, 6, 2, 0, 1);
  rig.run();
  EXPECT_EQ(mask_of(rig), "............/....11..11../....11..11../............/");
  gpu_release(p);
}

// 56 root constants: the colour is read from the last four.
void last_constants_quad(const GpuBindings& b, const GpuQuad&, GpuQuadOutput* out) {
  float c[4];
  std::memcpy(c, gpu_bound_constants(b, 0) + 52, sizeof c);
  for (auto& px : out->colour) std::memcpy(px, c, sizeof c);
}
const GpuPixelKernel kLastConstants{"last_constants", 0, last_constants_quad, nullptr};

TEST(GpuDraw, TakesFiftySixRootConstants) {
  DrawRig rig(4, 4);
  const GpuDescriptorRange srv{kRangeSrv, 1, 0, 0, kRangeAppend};
  const GpuRootParameter params[2] = {{kRootConstants, 0, 0, 56, 0, nullptr}, {kRootTable, 0, 0, 0, 1, &srv}};
  GpuRootSignature* root = nullptr;
  ASSERT_EQ(gpu_root_signature_create(rig.device, GpuRootSignatureDesc{1, 2, params, 0, nullptr, 0}, &root), kHrOk);
  GpuGraphicsPipeline* p = rig.pipeline(&kLastConstants, kBlendOff, gpu_blit_vertex_kernel(), root);
  rig.begin();
  gpu_cmd_set_descriptor_heaps(rig.list, rig.heap);
  gpu_cmd_set_graphics_root_signature(rig.list, root);
  gpu_cmd_set_graphics_pipeline(rig.list, p);
  float k[56] = {};
  k[52] = 0.0f, k[53] = 1.0f, k[54] = 0.2f, k[55] = 1.0f;
  gpu_cmd_set_graphics_root_constants(rig.list, 0, 56, k, 0);
  gpu_cmd_set_graphics_root_table(rig.list, 1, rig.heap, 0);
  gpu_cmd_set_render_target(rig.list, rig.rtv, 0);
  gpu_cmd_set_viewport(rig.list, GpuViewport{0, 0, 4, 4, 0, 1});
  gpu_cmd_set_scissor(rig.list, GpuRect{0, 0, 4, 4});
  gpu_cmd_set_primitive_topology(rig.list, kTopologyTriangleList);
  gpu_cmd_draw_instanced(rig.list, 3, 1, 0, 0);
  rig.run();
  EXPECT_EQ(rig.pixel(3, 3)[1], 255);
  EXPECT_EQ(rig.pixel(3, 3)[2], 51);
  gpu_release(p);
  gpu_release(root);
}

TEST(GpuDraw, RefusesWhatTheRuntimeRefuses) {
  DrawRig rig(4, 4);
  const GpuDrawBytecode vs = gpu_vertex_bytecode(&kRigVertex);
  const GpuDrawBytecode ps = gpu_pixel_bytecode(&kConstantPixel);
  const GpuKernelBytecode compute = gpu_kernel_bytecode(nullptr);
  const GpuPixelKernel greedy{"greedy", 6, constant_quad, nullptr};
  const GpuDrawBytecode greedy_ps = gpu_pixel_bytecode(&greedy);
  struct Case {
    const char* name;
    GpuGraphicsPipelineDesc desc;
  };
  const Case cases[] = {
      {"no root", {nullptr, &vs, sizeof vs, &ps, sizeof ps, 0, 0xF, 3, kFormatR8G8B8A8Unorm, 1}},
      {"pixel as vertex", {rig.root, &ps, sizeof ps, &ps, sizeof ps, 0, 0xF, 3, kFormatR8G8B8A8Unorm, 1}},
      {"compute bytes", {rig.root, &compute, sizeof compute, &ps, sizeof ps, 0, 0xF, 3, kFormatR8G8B8A8Unorm, 1}},
      {"reads more varyings", {rig.root, &vs, sizeof vs, &greedy_ps, sizeof greedy_ps, 0, 0xF, 3, kFormatR8G8B8A8Unorm, 1}},
      {"blend 3", {rig.root, &vs, sizeof vs, &ps, sizeof ps, 3, 0xF, 3, kFormatR8G8B8A8Unorm, 1}},
      {"lines", {rig.root, &vs, sizeof vs, &ps, sizeof ps, 0, 0xF, 2, kFormatR8G8B8A8Unorm, 1}},
      {"R8 target", {rig.root, &vs, sizeof vs, &ps, sizeof ps, 0, 0xF, 3, kFormatR8Unorm, 1}},
      {"4 samples", {rig.root, &vs, sizeof vs, &ps, sizeof ps, 0, 0xF, 3, kFormatR8G8B8A8Unorm, 4}},
  };
  for (const Case& c : cases) {
    GpuGraphicsPipeline* p = nullptr;
    EXPECT_EQ(gpu_graphics_pipeline_create(rig.device, c.desc, &p), kHrInvalidArg) << c.name;
    EXPECT_EQ(p, nullptr);
  }
  // Draws missing a piece of state, or of a count that is no triangle list.
  GpuGraphicsPipeline* p = rig.pipeline(&kConstantPixel);
  GpuGraphicsPipeline* wide = rig.pipeline(&kConstantPixel, kBlendOff, &kRigVertex, nullptr, kFormatR16G16B16A16Float);
  const float c[4] = {1, 1, 1, 1};
  for (int missing = 0; missing < 5; ++missing) {
    rig.begin();
    rig.bind(p, c);
    if (missing == 0) gpu_cmd_set_graphics_pipeline(rig.list, wide);  // format differs from the target's
    if (missing == 1) gpu_cmd_set_graphics_root_signature(rig.list, nullptr);
    if (missing == 2) gpu_cmd_set_primitive_topology(rig.list, 5);
    gpu_cmd_draw_instanced(rig.list, missing == 3 ? 4 : 3, 1, 0, 0);
    if (missing == 4) gpu_cmd_set_scissor(rig.list, GpuRect{4, 4, 2, 2});
    EXPECT_EQ(gpu_command_list_close(rig.list), kHrInvalidArg) << missing;
  }
  // A list that never set a viewport refuses its draw.
  rig.begin();
  gpu_cmd_set_descriptor_heaps(rig.list, rig.heap);
  gpu_cmd_set_graphics_root_signature(rig.list, rig.root);
  gpu_cmd_set_graphics_pipeline(rig.list, p);
  gpu_cmd_draw_instanced(rig.list, 3, 1, 0, 0);
  EXPECT_EQ(gpu_command_list_close(rig.list), kHrInvalidArg);
  // Draw recording is for direct lists only.
  GpuCommandAllocator* copy_allocator = nullptr;
  GpuCommandList* copy = nullptr;
  ASSERT_EQ(gpu_command_allocator_create(rig.device, kCommandListCopy, &copy_allocator), kHrOk);
  ASSERT_EQ(gpu_command_list_create(rig.device, kCommandListCopy, copy_allocator, &copy), kHrOk);
  gpu_cmd_clear_render_target(copy, rig.rtv, 0, c, 0, nullptr);
  EXPECT_EQ(gpu_command_list_close(copy), kHrInvalidArg);
  gpu_release(copy);
  gpu_release(copy_allocator);
  gpu_release(wide);
  gpu_release(p);
}

// A scene of overlapping blended triangles, instanced squares and a clear.
std::vector<uint8_t> scene(uint32_t workers, uint32_t format) {
  DrawRig rig(97, 61, format);
  EXPECT_EQ(gpu_device_set_worker_count(rig.device, workers), kHrOk);
  GpuGraphicsPipeline* varying = rig.pipeline(&kVaryingPixel, kBlendStraight, &kRigVertex, nullptr, format);
  GpuGraphicsPipeline* constant = rig.pipeline(&kConstantPixel, kBlendPremultiplied, &kRigVertex, nullptr, format);
  std::vector<float> v;
  push(&v, -10, 3, 1, 0, 0, 0.7f), push(&v, 90, 7, 0, 1, 0, 0.3f), push(&v, 20, 70, 0, 0, 1, 0.9f);
  push(&v, 97, 0, 0.2f, 0.8f, 0.1f, 0.5f, 2), push(&v, 3, 40, 0.9f, 0.1f, 0.4f, 0.6f, 1),
      push(&v, 60, 61, 0.3f, 0.3f, 0.9f, 0.8f, 3);
  push(&v, 5, 5), push(&v, 12, 5), push(&v, 5, 13);
  rig.set_vertices(v);
  rig.begin();
  const float base[4] = {0.1f, 0.2f, 0.3f, 1.0f};
  rig.clear(base);
  rig.bind(varying, base);
  gpu_cmd_draw_instanced(rig.list, 6, 1, 0, 0);
  const float add[4] = {0.1f, 0.05f, 0.2f, 0.3f};
  rig.bind(constant, add, 9.5f, 4.25f);
  gpu_cmd_draw_instanced(rig.list, 3, 7, 6, 0);
  rig.run();
  gpu_release(constant);
  gpu_release(varying);
  return rig.bytes();
}

TEST(GpuDraw, SameBytesOnPoolsOfOneAndThree) {
  for (uint32_t format : {kFormatR8G8B8A8Unorm, kFormatR10G10B10A2Unorm, kFormatR16G16B16A16Float}) {
    EXPECT_EQ(scene(1, format), scene(3, format)) << format;
  }
}

// ClearUnorderedAccessViewFloat over an R32_FLOAT texture: every texel, and
// refused without the shader-visible heap or with a CPU view of another resource.
TEST(GpuUavClear, FillsEveryTexelAndRefusesMismatchedViews) {
  DrawRig rig(8, 8);
  GpuResourceDesc desc = gpu_texture2d_desc(40, 3, kFormatR32Float);
  desc.flags = 0x4;
  GpuResource* texture = nullptr;
  GpuResource* other = nullptr;
  ASSERT_EQ(gpu_create_committed_resource(rig.device, kGpuHeapDefault, desc, kStateUnorderedAccess, &texture), kHrOk);
  ASSERT_EQ(gpu_create_committed_resource(rig.device, kGpuHeapDefault, desc, kStateUnorderedAccess, &other), kHrOk);
  GpuDescriptorHeap* cpu = nullptr;
  ASSERT_EQ(gpu_descriptor_heap_create(rig.device, kDescriptorHeapCbvSrvUav, 2, 0, &cpu), kHrOk);
  const GpuViewDesc view{kFormatR32Float, 0, 0, 0, 0};
  ASSERT_EQ(gpu_create_unordered_access_view(rig.heap, 2, texture, &view), kHrOk);
  ASSERT_EQ(gpu_create_unordered_access_view(cpu, 0, texture, &view), kHrOk);
  ASSERT_EQ(gpu_create_unordered_access_view(cpu, 1, other, &view), kHrOk);
  const float values[4] = {64.0f, 0.0f, 0.0f, 0.0f};
  rig.begin();
  gpu_cmd_set_descriptor_heaps(rig.list, rig.heap);
  gpu_cmd_clear_uav_float(rig.list, 2, cpu, 0, texture, values);
  rig.run();
  GpuPlacedFootprint layout{};
  const uint8_t* bytes = gpu_texture_plane(texture, 0, &layout);
  for (uint32_t y = 0; y < 3; ++y) {
    for (uint32_t x = 0; x < 40; ++x) {
      float v = 0;
      std::memcpy(&v, bytes + uint64_t(y) * layout.row_pitch + x * 4, 4);
      EXPECT_EQ(v, 64.0f) << x << "," << y;
    }
  }
  // Taller textures are cleared on the pool in bands of rows: one whole
  // band, and bands with a short last one; nothing past a row's texels.
  const uint32_t heights[] = {64, 130, 257};
  for (uint32_t height : heights) {
    GpuResourceDesc tall = gpu_texture2d_desc(33, height, kFormatR32Float);
    tall.flags = 0x4;
    GpuResource* big = nullptr;
    ASSERT_EQ(gpu_create_committed_resource(rig.device, kGpuHeapDefault, tall, kStateUnorderedAccess, &big), kHrOk);
    ASSERT_EQ(gpu_create_unordered_access_view(rig.heap, 3, big, &view), kHrOk);
    ASSERT_EQ(gpu_create_unordered_access_view(cpu, 1, big, &view), kHrOk);
    GpuPlacedFootprint big_layout{};
    auto* texels = const_cast<uint8_t*>(gpu_texture_plane(big, 0, &big_layout));
    std::memset(texels, 0xAB, uint64_t(big_layout.row_pitch) * height);
    const float value[4] = {-2.5f, 0.0f, 0.0f, 0.0f};
    rig.begin();
    gpu_cmd_set_descriptor_heaps(rig.list, rig.heap);
    gpu_cmd_clear_uav_float(rig.list, 3, cpu, 1, big, value);
    rig.run();
    uint32_t wrong = 0, beyond = 0;
    for (uint32_t y = 0; y < height; ++y) {
      const uint8_t* row = texels + uint64_t(y) * big_layout.row_pitch;
      for (uint32_t x = 0; x < 33; ++x) {
        float v = 0;
        std::memcpy(&v, row + x * 4, 4);
        wrong += v != -2.5f ? 1 : 0;
      }
      for (uint32_t b = 33 * 4; b < big_layout.row_pitch; ++b) beyond += row[b] != 0xAB ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0u) << height;
    EXPECT_EQ(beyond, 0u) << height;
    gpu_release(big);
  }
  ASSERT_EQ(gpu_create_unordered_access_view(cpu, 1, other, &view), kHrOk);
  rig.begin();
  gpu_cmd_clear_uav_float(rig.list, 2, cpu, 0, texture, values);  // no heap set
  EXPECT_EQ(gpu_command_list_close(rig.list), kHrInvalidArg);
  rig.begin();
  gpu_cmd_set_descriptor_heaps(rig.list, rig.heap);
  gpu_cmd_clear_uav_float(rig.list, 2, cpu, 1, texture, values);  // the CPU view is another texture's
  EXPECT_EQ(gpu_command_list_close(rig.list), kHrInvalidArg);
  gpu_release(cpu);
  gpu_release(other);
  gpu_release(texture);
}

}  // namespace
