// The CPU GPU's draw side: graphics pipelines naming a vertex and a pixel
// kernel, render-target clears, viewports and scissors, the graphics root
// bindings and DrawInstanced of triangle lists, run by a small rasteriser.
//
// A draw runs the vertex kernel for every vertex of every instance; each
// triangle's outputs are interpolated at pixel centres (perspective-correct
// with 1/w) and the pixel kernel runs over 2x2 quads aligned to even target
// coordinates, so ddx/ddy are the differences inside a quad as on hardware.
// Pixels are written where they lie in the triangle (top-left fill rule,
// 8-bit sub-pixel snapping, no culling) and in viewport ∩ scissor ∩ target.
// A triangle that covers that whole rectangle with one w (the full-screen
// triangle) takes a row-span path when the pixel kernel has one: its
// varyings are then affine along rows and the kernel fills whole rows.
// Triangles with a vertex at w <= 0 are not drawn (nothing here needs
// clipping against the near plane).
//
// The rows of a draw are split into bands of kGpuDrawBandRows run
// concurrently on the device's "gpu pool"; within a band triangles are drawn
// in order, so blending is in submission order and the bytes produced do not
// depend on the pool's size.
//
// Threads: recording on the owner's thread; execution on the direct queue's
// thread and the pool. Results are HRESULTs of status.h; recording errors
// surface at close (gpu_commands.h).
#pragma once
#include <cstdint>

#include "engine/platform/gpu/gpu_commands.h"
#include "engine/platform/gpu/gpu_dispatch.h"
#include "engine/platform/gpu/gpu_pipeline.h"

namespace media::platform {

// D3D12_RESOURCE_STATES of the draw side (present is common's 0).
inline constexpr uint32_t kStatePresent = 0;
inline constexpr uint32_t kStateRenderTarget = 0x4;
inline constexpr uint32_t kStatePixelShaderResource = 0x80;

// D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST and D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE.
inline constexpr uint32_t kTopologyTriangleList = 4;
inline constexpr uint8_t kTopologyTypeTriangle = 3;
// D3D12_COLOR_WRITE_ENABLE_ALL.
inline constexpr uint8_t kColourWriteAll = 0xF;

inline constexpr uint32_t kGpuMaxVaryings = 16;  // floats a vertex kernel passes on
inline constexpr uint32_t kGpuSpanMax = 64;      // pixels of one span call
inline constexpr uint32_t kGpuDrawBandRows = 16; // rows of one pool task (even)
inline constexpr uint32_t kGpuDrawMaxTriangles = 256;  // triangles shaded per batch

// ---- kernels ------------------------------------------------------------------

struct GpuVertexOutput {
  float position[4];  // clip space: x, y, z, w
  float varyings[kGpuMaxVaryings];
};

// SV_VertexID and SV_InstanceID (first_vertex and first_instance included).
using GpuVertexEntry = void (*)(const GpuBindings& bindings, uint32_t vertex, uint32_t instance,
                                GpuVertexOutput* out);

// One 2x2 quad: pixel i is (x + (i & 1), y + (i >> 1)); its centre adds 0.5.
struct GpuQuad {
  int32_t x, y;        // the top-left pixel, both even
  uint8_t covered;     // bit i: pixel i is drawn; the others are helpers
  uint8_t front;       // 1: clockwise on screen, D3D's front face (SV_IsFrontFace)
  uint32_t instance;   // of the triangle
  float varyings[kGpuMaxVaryings][4];
};

struct GpuQuadOutput {
  float colour[4][4];  // RGBA per pixel
  uint8_t discard;     // bit i: pixel i discarded (clip())
};

using GpuQuadEntry = void (*)(const GpuBindings& bindings, const GpuQuad& quad, GpuQuadOutput* out);

// A run of `count` (<= kGpuSpanMax, or a whole clipped row for the byte
// entries of a kernel with wide_byte_spans) pixels of row y, all drawn. Varying k of
// pixel x + i is start[k] + i * step_x[k]; step_x and step_y are its ddx and ddy.
// `prepared`: the words the kernel's prepare entry filled for this draw's
// triangle, or null (no prepare entry, or another triangle of the batch).
struct GpuSpan {
  int32_t x, y;
  uint32_t count;
  uint32_t instance;
  float start[kGpuMaxVaryings];
  float step_x[kGpuMaxVaryings];
  float step_y[kGpuMaxVaryings];
  const uint32_t* prepared;
};

// Writes count x 4 floats (RGBA per pixel) to `rgba`.
using GpuSpanEntry = void (*)(const GpuBindings& bindings, const GpuSpan& span, float* rgba);

// Words of a draw's scratch a pixel kernel may fill once per draw for its
// spans (per-column tables of a target up to 8192 pixels wide, and a header).
inline constexpr uint32_t kGpuSpanPreparedColumns = 8192;
inline constexpr uint32_t kGpuSpanPreparedWords = 4 + 3 * kGpuSpanPreparedColumns;

// Called on the queue thread before the rows run, once for each span of the
// first row of the batch's first row-span triangle, with the span as its
// rows will get it; `words` (kGpuSpanPreparedWords, zero before the first
// call of each draw) are then passed read-only to every span of that
// triangle, on any thread of the pool.
using GpuSpanPrepare = void (*)(const GpuBindings& bindings, const GpuSpan& span, uint32_t* words);

// A span stored straight into an RGBA8 target with blending off and every
// channel written: `dst` is pixel (x, y); the bytes must be those of the
// span entry's colours stored as gpu_texel_store stores them.
using GpuSpanRgba8Entry = void (*)(const GpuBindings& bindings, const GpuSpan& span, uint8_t* dst);

struct GpuVertexKernel {
  const char* name;
  uint32_t varyings;  // 0..kGpuMaxVaryings
  GpuVertexEntry entry;
};

struct GpuPixelKernel {
  const char* name;
  uint32_t varyings;  // read; at most the vertex kernel's
  GpuQuadEntry quad;  // required
  GpuSpanEntry span;  // optional: the row-span path
  GpuSpanPrepare prepare = nullptr;  // optional, with span
  GpuSpanRgba8Entry span_rgba8 = nullptr;  // optional, with span
  // Optional, with span: a span blended into an RGBA8 target with
  // premultiplied blending and every channel written; the bytes must be
  // those of the span entry's colours through that blend. Pixels it leaves
  // untouched must be ones whose colours are all 0.
  GpuSpanRgba8Entry span_over_rgba8 = nullptr;
  // 1: the byte entries take each row's whole clipped run in one call
  // (count up to the target's width), which saves their per-call set-up.
  uint8_t wide_byte_spans = 0;
};

// Quad differences of varying k: coarse (the top row and left column, as
// HLSL's ddx and ddy) and fine (the pixel's own row or column).
inline float gpu_quad_ddx(const GpuQuad& q, uint32_t k) { return q.varyings[k][1] - q.varyings[k][0]; }
inline float gpu_quad_ddy(const GpuQuad& q, uint32_t k) { return q.varyings[k][2] - q.varyings[k][0]; }
inline float gpu_quad_ddx_fine(const GpuQuad& q, uint32_t k, uint32_t pixel) {
  return pixel < 2 ? q.varyings[k][1] - q.varyings[k][0] : q.varyings[k][3] - q.varyings[k][2];
}
inline float gpu_quad_ddy_fine(const GpuQuad& q, uint32_t k, uint32_t pixel) {
  return (pixel & 1) == 0 ? q.varyings[k][2] - q.varyings[k][0] : q.varyings[k][3] - q.varyings[k][1];
}

// The "bytecode" of a draw program, as GpuKernelBytecode is a compute one's.
inline constexpr uint32_t kGpuVertexBytecodeTag = 0x58545656u;  // "VVTX"
inline constexpr uint32_t kGpuPixelBytecodeTag = 0x58495056u;   // "VPIX"
struct GpuDrawBytecode {
  uint32_t tag;
  uint32_t size;  // sizeof(GpuDrawBytecode)
  const void* kernel;  // GpuVertexKernel or GpuPixelKernel by the tag
};
static_assert(sizeof(GpuDrawBytecode) == 16);

inline GpuDrawBytecode gpu_vertex_bytecode(const GpuVertexKernel* kernel) {
  return GpuDrawBytecode{kGpuVertexBytecodeTag, uint32_t(sizeof(GpuDrawBytecode)), kernel};
}
inline GpuDrawBytecode gpu_pixel_bytecode(const GpuPixelKernel* kernel) {
  return GpuDrawBytecode{kGpuPixelBytecodeTag, uint32_t(sizeof(GpuDrawBytecode)), kernel};
}

// ---- pipelines ----------------------------------------------------------------

// The three blend states the engine uses. Straight: colour SRC_ALPHA /
// INV_SRC_ALPHA, alpha ONE / INV_SRC_ALPHA; premultiplied: ONE /
// INV_SRC_ALPHA for colour and alpha. Unsigned-normalised targets clamp the
// kernel's output to [0, 1] first and round to nearest when storing.
enum GpuBlendMode : uint8_t { kBlendOff = 0, kBlendStraight = 1, kBlendPremultiplied = 2 };

struct GpuGraphicsPipelineDesc {
  GpuRootSignature* root;
  const void* vertex_bytecode;
  uint64_t vertex_bytecode_size;
  const void* pixel_bytecode;
  uint64_t pixel_bytecode_size;
  uint8_t blend;          // GpuBlendMode
  uint8_t write_mask;     // kColourWriteAll, or bits R 1, G 2, B 4, A 8
  uint8_t topology_type;  // kTopologyTypeTriangle
  uint32_t render_target_format;  // R8G8B8A8, R10G10B10A2 or R16G16B16A16_FLOAT
  uint32_t sample_count;  // 1
};

struct GpuGraphicsPipeline {
  GpuObject object;
  GpuDevice* device;        // one reference
  GpuRootSignature* root;   // one reference
  const GpuVertexKernel* vertex;  // static storage of the engine
  const GpuPixelKernel* pixel;
  uint8_t blend;
  uint8_t write_mask;
  uint32_t format;
};

// CreateGraphicsPipelineState: kHrOk, kHrInvalidArg (no root signature,
// bytes that are not a vertex or pixel kernel's bytecode, a kernel without
// entry or name, more varyings read than written or above the limit, an
// unknown blend mode, a topology other than triangles, a render-target
// format other than the three, a sample count other than 1),
// kHrOutOfMemory, kHrDeviceRemoved.
uint32_t gpu_graphics_pipeline_create(GpuDevice* device, const GpuGraphicsPipelineDesc& desc,
                                      GpuGraphicsPipeline** out);

// ---- recording ----------------------------------------------------------------

struct GpuViewport {
  float x, y, width, height;
  float min_depth, max_depth;
};

// D3D12_RECT: left and top inside, right and bottom outside.
struct GpuRect {
  int32_t left, top, right, bottom;
};

// Draw state of a direct list, kept beside its compute bindings.
struct GpuDrawState {
  GpuBindings bindings;  // the graphics root signature's arguments (pipeline unused)
  const GpuGraphicsPipeline* pipeline;
  GpuView target;        // a copy of the render-target view; kind kViewNone when unset
  GpuViewport viewport;
  GpuRect scissor;
  uint8_t viewport_set, scissor_set, topology_set;
};

// A recorded draw, in the list's store.
struct GpuDraw {
  GpuDrawState state;
  uint32_t vertices;       // per instance
  uint32_t instances;
  uint32_t first_vertex;
  uint32_t first_instance;
};

// A recorded clear, in the list's store.
struct GpuClear {
  GpuView target;
  float colour[4];
  uint32_t rect_count;  // 0: the whole target
  GpuRect rects[8];
};
inline constexpr uint32_t kGpuClearMaxRects = 8;

// Each checks its arguments and keeps the first error for close. Only
// direct lists record them.
void gpu_cmd_set_graphics_root_signature(GpuCommandList* list, GpuRootSignature* root);
void gpu_cmd_set_graphics_pipeline(GpuCommandList* list, GpuGraphicsPipeline* pipeline);
// A table at slot `start` of the heap set by gpu_cmd_set_descriptor_heaps.
void gpu_cmd_set_graphics_root_table(GpuCommandList* list, uint32_t parameter, GpuDescriptorHeap* heap,
                                     uint32_t start);
void gpu_cmd_set_graphics_root_constants(GpuCommandList* list, uint32_t parameter, uint32_t count,
                                         const void* values, uint32_t first);
// Root CBV, SRV or UAV: a buffer at a byte offset (a kernel reads it as
// bytes through gpu_bound_root_view).
void gpu_cmd_set_graphics_root_view(GpuCommandList* list, uint32_t parameter, GpuResource* buffer,
                                    uint64_t offset);
// OMSetRenderTargets with one view: slot `index` of an RTV heap (refused
// when the slot holds no render-target view of a drawable format).
void gpu_cmd_set_render_target(GpuCommandList* list, GpuDescriptorHeap* rtv_heap, uint32_t index);
// RSSetViewports and RSSetScissorRects with one each (refused: negative or
// non-finite sizes, a rectangle with right < left or bottom < top).
void gpu_cmd_set_viewport(GpuCommandList* list, const GpuViewport& viewport);
void gpu_cmd_set_scissor(GpuCommandList* list, const GpuRect& scissor);
// IASetPrimitiveTopology: kTopologyTriangleList only.
void gpu_cmd_set_primitive_topology(GpuCommandList* list, uint32_t topology);
// ClearRenderTargetView of slot `index` of an RTV heap, over `rects` (at
// most 8, clipped to the target) or the whole target when `rect_count` is 0.
void gpu_cmd_clear_render_target(GpuCommandList* list, GpuDescriptorHeap* rtv_heap, uint32_t index,
                                 const float colour[4], uint32_t rect_count, const GpuRect* rects);
// DrawInstanced: refused with no graphics pipeline, a pipeline of another
// signature, a parameter left unset, no render target, viewport, scissor or
// topology, a target format other than the pipeline's, or a vertex count
// that is not a multiple of 3. A count of 0 records nothing.
void gpu_cmd_draw_instanced(GpuCommandList* list, uint32_t vertices_per_instance, uint32_t instances,
                            uint32_t first_vertex, uint32_t first_instance);

// ---- execution (queue thread) -------------------------------------------------

// One triangle set up for rasterising. Edge i (opposite vertex i) is
// E = a x px + b x py + c at the centre of pixel (px, py), in 1/256 pixel
// units squared, the fill rule folded into c: the pixel is inside when all
// three are >= 0. Plane k gives varying k (or, when not affine, varying k / w)
// as value + dx (x - ref_x) + dy (y - ref_y); plane kGpuMaxVaryings is 1 / w.
struct GpuTriangleSetup {
  int64_t edge_a[3], edge_b[3], edge_c[3];
  int32_t x0, y0, x1, y1;  // pixels that may be inside: [x0, x1) x [y0, y1)
  float ref_x, ref_y;
  float plane[kGpuMaxVaryings + 1][3];
  uint8_t drawn;   // 0: degenerate, w <= 0 or off the coordinate range
  uint8_t affine;  // all three w equal: the planes are the varyings themselves
  uint8_t front;
  uint8_t covers;  // the whole clip rectangle lies inside (the row-span case)
  uint32_t instance;
};

// Scratch of a direct list for one batch of shaded triangles; made with the list.
struct GpuDrawScratch {
  GpuVertexOutput vertices[kGpuDrawMaxTriangles * 3];
  GpuTriangleSetup triangles[kGpuDrawMaxTriangles];
  uint32_t prepared[kGpuSpanPreparedWords];  // GpuSpanPrepare's words
};

// Texels of the three drawable formats as floats: unsigned-normalised ones
// in [0, 1] (stores clamp, then round to nearest), half floats as they are
// (stores round to nearest even).
void gpu_texel_load(uint32_t format, const uint8_t* texel, float rgba[4]);
void gpu_texel_store(uint32_t format, uint8_t* texel, const float rgba[4]);
// `pixels` RGBA8 texels stored from 4 floats each, as gpu_texel_store does.
void gpu_texel_store_rgba8_row(const float* rgba, uint32_t pixels, uint8_t* dst);
// True for R8G8B8A8, R10G10B10A2 and R16G16B16A16_FLOAT.
bool gpu_format_drawable(uint32_t format);

void gpu_draw_execute(GpuDevice* device, const GpuDraw* draw, GpuDrawScratch* scratch);
void gpu_clear_execute(const GpuClear* clear);

}  // namespace media::platform
