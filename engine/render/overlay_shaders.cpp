/*
 * Selects the form of each overlay pixel program that suits the processor, builds the root
 * signature and pipeline it runs under, and records the draws. A pipeline record starts null, is
 * filled by a create call, serves any number of draws and is emptied by release. Both draws go
 * through overlay_draw_begin, then bind their own blocks at the parameter slots their create
 * function laid out, so the two must change together.
 */
#include "engine/render/overlay_shaders.h"

#include <cmath>
#include <cstring>

#include "engine/platform/cpu/cpu.h"
#include "engine/platform/gpu/gpu_blit.h"
#include "engine/render/kernels/overlay_kernels.h"

namespace media::render {

using namespace platform;

namespace {

// The result is indexed by OverlayProgram, so each table must list its programs in that order. A
// null AVX2 or SSE2 table falls through to the next lower form, and the scalar table ends the
// chain.
const GpuPixelKernel* forms_for(uint32_t simd_level) {
  const GpuPixelKernel* avx2 = kernels::overlay_kernels_avx2();
  const GpuPixelKernel* sse2 = kernels::overlay_kernels_sse2();
  if (simd_level >= kSimdAvx2 && avx2 != nullptr) return avx2;
  if (simd_level >= kSimdSse2 && sse2 != nullptr) return sse2;
  return kernels::overlay_kernels_scalar();
}

int32_t clamp_to(int32_t v, int32_t hi) { return v < 0 ? 0 : (v > hi ? hi : v); }

// floor/ceil of a constant into a target coordinate; NaN gives 0.
int32_t floor_pixel(double v, int32_t hi) {
  // The negated test also catches NaN, for which v <= 0.0 would be false.
  if (!(v > 0.0)) return 0;
  // Compared before the cast, because converting an infinite or oversized double to int32_t is
  // undefined.
  return v >= double(hi) ? hi : int32_t(std::floor(v));
}
int32_t ceil_pixel(double v, int32_t hi) {
  if (!(v > 0.0)) return 0;
  return v >= double(hi) ? hi : int32_t(std::ceil(v));
}

}  // namespace

const GpuPixelKernel* overlay_pixel_kernel(uint32_t program, uint32_t simd_level) {
  if (program >= kOverlayPrograms) return nullptr;
  return &forms_for(simd_level)[program];
}

const GpuPixelKernel* overlay_pixel_kernel_named(const char* name, uint32_t simd_level) {
  if (name == nullptr) return nullptr;
  const GpuPixelKernel* forms = forms_for(simd_level);
  for (uint32_t i = 0; i < kOverlayPrograms; ++i) {
    if (std::strcmp(forms[i].name, name) == 0) return &forms[i];
  }
  return nullptr;
}

const GpuVertexKernel* overlay_vertex_kernel() { return gpu_blit_vertex_kernel(); }

// Needed before the first create, which refuses a record whose pointers are not null.
void overlay_pipeline_init(OverlayPipeline* pipeline) {
  pipeline->root = nullptr;
  pipeline->pipeline = nullptr;
}

uint32_t overlay_pipeline_create(OverlayPipeline* out, GpuDevice* device, const GpuRootParameter* parameters,
                                 uint32_t parameter_count, uint32_t program, uint8_t blend) {
  if (out == nullptr || device == nullptr || out->root != nullptr || out->pipeline != nullptr ||
      program >= kOverlayPrograms) {
    return kHrInvalidArg;
  }
  const GpuRootSignatureDesc desc{1, parameter_count, parameters, 0, nullptr, 0};
  GpuRootSignature* root = nullptr;
  uint32_t hr = gpu_root_signature_create(device, desc, &root);
  if (hr != kHrOk) return hr;
  // The pipeline description holds the addresses of vs and ps, so both must live until the create
  // call returns.
  const GpuDrawBytecode vs = gpu_vertex_bytecode(overlay_vertex_kernel());
  const GpuDrawBytecode ps = gpu_pixel_bytecode(overlay_pixel_kernel(program, cpu_simd_level()));
  const GpuGraphicsPipelineDesc pd{root, &vs, sizeof vs, &ps, sizeof ps, blend, kColourWriteAll,
                                   kTopologyTypeTriangle, kFormatR8G8B8A8Unorm, 1};
  GpuGraphicsPipeline* pipeline = nullptr;
  hr = gpu_graphics_pipeline_create(device, pd, &pipeline);
  if (hr != kHrOk) {
    // Nothing has been stored in out yet, so this local reference would otherwise be lost.
    gpu_release(root);
    return hr;
  }
  out->root = root;
  out->pipeline = pipeline;
  return kHrOk;
}

uint32_t hud_pipeline_create(OverlayPipeline* pipeline, GpuDevice* device) {
  // The 32 + 16 + 16 constants use all 64 DWORDs a D3D12 root signature may hold, so no parameter
  // can be added without shrinking a block.
  const GpuRootParameter parameters[3] = {{kRootConstants, 0, 0, 32, 0, nullptr},
                                          {kRootConstants, 1, 0, 16, 0, nullptr},
                                          {kRootConstants, 2, 0, 16, 0, nullptr}};
  return overlay_pipeline_create(pipeline, device, parameters, 3, kOverlayHud, kBlendPremultiplied);
}

uint32_t text_overlay_pipeline_create(OverlayPipeline* pipeline, GpuDevice* device, uint32_t program) {
  // Only these two programs read 96-byte blocks, which is what the 24 constants below carry.
  if (program != kOverlayStatus && program != kOverlayPalette) return kHrInvalidArg;
  const GpuRootParameter parameters[2] = {{kRootConstants, 0, 0, 24, 0, nullptr}, {kRootSrv, 0, 0, 0, 0, nullptr}};
  return overlay_pipeline_create(pipeline, device, parameters, 2, program, kBlendPremultiplied);
}

// Nulling both pointers lets the same record be passed to a create function again.
void overlay_pipeline_release(OverlayPipeline* pipeline) {
  if (pipeline == nullptr) return;
  gpu_release_and_null(pipeline->pipeline);
  gpu_release_and_null(pipeline->root);
}

GpuRect hud_scissor(const Hud& hud, uint32_t width, uint32_t height) {
  const int32_t w = int32_t(width > 65536 ? 65536 : width);
  const int32_t h = int32_t(height > 65536 ? 65536 : height);
  // With center x 960.5, half width 300 and scale 1.5, px is 356 x 1.5 = 534; the edges 426.5 and
  // 1494.5 round outward to 426 and 1495 in a 1920-wide target.
  const double px = (double(hud.dockHalfWidth) + 56.0) * hud.scale;
  const double py = (double(hud.dockHalfHeight) + 40.0) * hud.scale;
  return GpuRect{floor_pixel(hud.center[0] - px, w), floor_pixel(hud.center[1] - py, h),
                 ceil_pixel(hud.center[0] + px, w), ceil_pixel(hud.center[1] + py, h)};
}

bool overlay_draw_begin(const OverlayPipeline* pipeline, const OverlayTarget& target, GpuRect scissor) {
  // These checks and the empty-scissor test come before the first command, so a false return
  // leaves the list untouched.
  if (pipeline == nullptr || pipeline->pipeline == nullptr || pipeline->root == nullptr || target.list == nullptr ||
      target.rtv_heap == nullptr || target.width == 0 || target.height == 0) {
    return false;
  }
  const int32_t w = int32_t(target.width > 65536 ? 65536 : target.width);
  const int32_t h = int32_t(target.height > 65536 ? 65536 : target.height);
  // A rectangle wholly outside the target collapses here: left -50 and right -10 both become 0,
  // which the test below rejects.
  scissor.left = clamp_to(scissor.left, w);
  scissor.right = clamp_to(scissor.right, w);
  scissor.top = clamp_to(scissor.top, h);
  scissor.bottom = clamp_to(scissor.bottom, h);
  if (scissor.right <= scissor.left || scissor.bottom <= scissor.top) return false;
  // In D3D12 a change of root signature drops the root arguments bound before it, so callers bind
  // their constants only after this function returns.
  gpu_cmd_set_graphics_root_signature(target.list, pipeline->root);
  gpu_cmd_set_graphics_pipeline(target.list, pipeline->pipeline);
  gpu_cmd_set_viewport(target.list, GpuViewport{0.0f, 0.0f, float(target.width), float(target.height), 0.0f, 1.0f});
  gpu_cmd_set_scissor(target.list, scissor);
  gpu_cmd_set_render_target(target.list, target.rtv_heap, target.rtv_index);
  gpu_cmd_set_primitive_topology(target.list, kTopologyTriangleList);
  return true;
}

bool hud_draw(const OverlayPipeline* pipeline, const OverlayTarget& target, const Hud& hud, const Marks* marks,
              const Bookmarks* bookmarks) {
  if (!overlay_draw_begin(pipeline, target, hud_scissor(hud, target.width, target.height))) return false;
  // Zero words are empty ticks, so a missing list still binds a whole block instead of leaving its
  // constants unset.
  const Marks no_marks{};
  const Bookmarks no_bookmarks{};
  gpu_cmd_set_graphics_root_constants(target.list, 0, 32, &hud, 0);
  gpu_cmd_set_graphics_root_constants(target.list, 1, 16, marks != nullptr ? marks : &no_marks, 0);
  gpu_cmd_set_graphics_root_constants(target.list, 2, 16, bookmarks != nullptr ? bookmarks : &no_bookmarks, 0);
  gpu_cmd_draw_instanced(target.list, 3, 1, 0, 0);
  return true;
}

bool text_overlay_draw(const OverlayPipeline* pipeline, const OverlayTarget& target, const void* constants,
                       GpuResource* coverage, uint64_t coverage_offset, const GpuRect& scissor) {
  if (constants == nullptr || coverage == nullptr) return false;
  if (!overlay_draw_begin(pipeline, target, scissor)) return false;
  gpu_cmd_set_graphics_root_constants(target.list, 0, 24, constants, 0);
  gpu_cmd_set_graphics_root_view(target.list, 1, coverage, coverage_offset);
  gpu_cmd_draw_instanced(target.list, 3, 1, 0, 0);
  return true;
}

}  // namespace media::render
