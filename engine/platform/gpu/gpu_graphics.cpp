/*
 * Runs graphics pipelines on the CPU, from recording a draw or clear to storing texels in the
 * target. The recording calls check their arguments and gather state in the list's draw state; a
 * draw copies that state whole, so later calls cannot change it. On execution the queue thread
 * runs the vertex kernel and sets up triangles in batches, then the pool shades each batch in
 * bands of rows. A band takes the triangles in order, through whole-row spans when a flat triangle
 * covers the clip rectangle and through 2x2 quads otherwise. Texel conversion and blending sit
 * below both paths.
 */
#include "engine/platform/gpu/gpu_graphics.h"
#include "engine/platform/gpu/gpu_object_memory.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace media::platform {

// ---- texels -------------------------------------------------------------------

namespace {

// Rebuilds the float's bits from the half's fields, with no rounding, since a float can hold each
// half value.
float half_to_float(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1Fu;
  const uint32_t mantissa = h & 0x3FFu;
  uint32_t bits = 0;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      // Subnormal: exact as a float.
      float f = float(mantissa) * (1.0f / 16777216.0f);
      std::memcpy(&bits, &f, 4);
      bits |= sign;
    }
  } else if (exponent == 31) {
    // Infinity and NaN: the mantissa is kept, so infinity (mantissa 0) stays infinity and a NaN
    // stays a NaN.
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else {
    // Rebiases the exponent from 15 to 127, hence the 112. 0x3C00 has exponent 15 and mantissa 0,
    // which gives 127 << 23 = 0x3F800000, or 1.0.
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  }
  float out = 0;
  std::memcpy(&out, &bits, 4);
  return out;
}

// Rounds to the nearest half, ties to even, working on the magnitude and putting the sign back at
// the end.
uint16_t float_to_half(float f) {
  uint32_t bits = 0;
  std::memcpy(&bits, &f, 4);
  const uint16_t sign = uint16_t((bits >> 16) & 0x8000u);
  const uint32_t magnitude = bits & 0x7FFFFFFFu;
  if (magnitude > 0x7F800000u) return uint16_t(sign | 0x7E00u);   // NaN
  // 0x477FF000 is 65520, halfway between the largest half, 65504, and the next step; the tie goes
  // to even, which is infinity.
  if (magnitude >= 0x477FF000u) return uint16_t(sign | 0x7C00u);  // rounds to infinity
  if (magnitude < 0x38800000u) {
    // Subnormal or zero: scale into the 10-bit mantissa, round to nearest even.
    float a = 0;
    std::memcpy(&a, &magnitude, 4);
    // 2^24 turns the value into units of the smallest subnormal half. A value just under 2^-14 may
    // round to 1024 = 0x400, which is the smallest normal half, so the carry needs no case of its
    // own. Ties go to even under the default rounding mode.
    return uint16_t(sign | uint16_t(std::nearbyint(a * 16777216.0f)));
  }
  // Adding 0xFFF, plus 1 when the lowest kept bit is odd, carries into bit 13 just when the 13
  // dropped bits are above half, or are half with an odd result. A carry out of the mantissa
  // raises the exponent, as it should.
  const uint32_t rounded = magnitude + 0xFFFu + ((magnitude >> 13) & 1u);
  return uint16_t(sign | ((rounded - 0x38000000u) >> 13));
}

float saturate(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }  // NaN becomes 0

// Rounds by adding a half and truncating: 0.5 at scale 255 gives 127.5 + 0.5 = 128. The clamp
// comes first, so the result never exceeds `scale` and fits its bit field.
uint32_t unorm(float v, float scale) { return uint32_t(saturate(v) * scale + 0.5f); }

}  // namespace

// The texel functions treat a format that is neither of the two unorm ones as four halves, so
// callers filter formats here first: pipeline creation and target_view both do. A format added
// here needs its own branch in them.
bool gpu_format_drawable(uint32_t format) {
  return format == kFormatR8G8B8A8Unorm || format == kFormatR10G10B10A2Unorm || format == kFormatR16G16B16A16Float;
}

// Unpacks one texel to floats in RGBA order; unorm channels land in 0..1, half channels keep their
// full range.
void gpu_texel_load(uint32_t format, const uint8_t* t, float rgba[4]) {
  if (format == kFormatR8G8B8A8Unorm) {
    for (int c = 0; c < 4; ++c) rgba[c] = float(t[c]) * (1.0f / 255.0f);
  } else if (format == kFormatR10G10B10A2Unorm) {
    uint32_t w = 0;
    std::memcpy(&w, t, 4);
    // Red sits in the lowest ten bits and alpha in the top two, so alpha has four levels: 0, 1/3,
    // 2/3 and 1.
    rgba[0] = float(w & 0x3FFu) * (1.0f / 1023.0f);
    rgba[1] = float((w >> 10) & 0x3FFu) * (1.0f / 1023.0f);
    rgba[2] = float((w >> 20) & 0x3FFu) * (1.0f / 1023.0f);
    rgba[3] = float(w >> 30) * (1.0f / 3.0f);
  } else {
    uint16_t h[4];
    std::memcpy(h, t, 8);
    for (int c = 0; c < 4; ++c) rgba[c] = half_to_float(h[c]);
  }
}

// Inverse of gpu_texel_load. Unorm formats clamp to 0..1 and store NaN as 0; the half format keeps
// values outside that range. Writes 4 bytes for the unorm formats and 8 for the half one.
void gpu_texel_store(uint32_t format, uint8_t* t, const float rgba[4]) {
  if (format == kFormatR8G8B8A8Unorm) {
    for (int c = 0; c < 4; ++c) t[c] = uint8_t(unorm(rgba[c], 255.0f));
  } else if (format == kFormatR10G10B10A2Unorm) {
    // Opaque red (1, 0, 0, 1) packs to 1023 | 3 << 30 = 0xC00003FF.
    const uint32_t w = unorm(rgba[0], 1023.0f) | (unorm(rgba[1], 1023.0f) << 10) | (unorm(rgba[2], 1023.0f) << 20) |
                       (unorm(rgba[3], 3.0f) << 30);
    std::memcpy(t, &w, 4);
  } else {
    uint16_t h[4];
    for (int c = 0; c < 4; ++c) h[c] = float_to_half(rgba[c]);
    std::memcpy(t, h, 8);
  }
}

// ---- pipelines ----------------------------------------------------------------

namespace {

// Gives back the two references taken at creation. The kernels are not owned, so they are left
// alone.
void graphics_pipeline_destroy(GpuObject* o) {
  auto* p = reinterpret_cast<GpuGraphicsPipeline*>(o);
  gpu_release(p->root);
  gpu_release(p->device);
  gpu_delete(p);
}

// The "bytecode" is a small tagged record that carries a pointer to a native kernel. It is copied
// out before reading, so the caller's bytes need no alignment. The tag keeps a vertex record from
// being taken for a pixel one; a mismatch in tag or size gives null, which creation refuses.
const void* kernel_of(const void* bytecode, uint64_t size, uint32_t tag) {
  if (bytecode == nullptr || size != sizeof(GpuDrawBytecode)) return nullptr;
  GpuDrawBytecode b{};
  std::memcpy(&b, bytecode, sizeof b);
  return b.tag == tag && b.size == sizeof(GpuDrawBytecode) ? b.kernel : nullptr;
}

}  // namespace

// Checks the whole description before allocating, so a refusal leaves `*out` null and no reference
// taken. The pipeline stores the kernel pointers themselves, so the kernels must outlive it.
uint32_t gpu_graphics_pipeline_create(GpuDevice* device, const GpuGraphicsPipelineDesc& desc,
                                      GpuGraphicsPipeline** out) {
  *out = nullptr;
  if (gpu_device_is_removed(device)) return kHrDeviceRemoved;
  const auto* vertex = static_cast<const GpuVertexKernel*>(
      kernel_of(desc.vertex_bytecode, desc.vertex_bytecode_size, kGpuVertexBytecodeTag));
  const auto* pixel = static_cast<const GpuPixelKernel*>(
      kernel_of(desc.pixel_bytecode, desc.pixel_bytecode_size, kGpuPixelBytecodeTag));
  // The pixel kernel may read fewer varyings than the vertex kernel writes but not more, as set_up
  // builds its planes from the vertex outputs by index. The `quad` entry is required even when a
  // kernel has span entries, since triangles that do not cover the clip rectangle need it.
  if (desc.root == nullptr || vertex == nullptr || pixel == nullptr || vertex->entry == nullptr ||
      vertex->name == nullptr || pixel->quad == nullptr || pixel->name == nullptr ||
      vertex->varyings > kGpuMaxVaryings || pixel->varyings > vertex->varyings || desc.blend > kBlendPremultiplied ||
      desc.write_mask > kColourWriteAll || desc.topology_type != kTopologyTypeTriangle ||
      !gpu_format_drawable(desc.render_target_format) || desc.sample_count != 1) {
    return kHrInvalidArg;
  }
  if (gpu_device_take_creation_failure(device)) return kHrOutOfMemory;
  auto* p = gpu_object_make<GpuGraphicsPipeline>(kGpuObjectGraphicsPipeline, graphics_pipeline_destroy);
  if (p == nullptr) return kHrOutOfMemory;
  // Both references are dropped in graphics_pipeline_destroy.
  p->device = device;
  gpu_add_ref(device);
  p->root = desc.root;
  gpu_add_ref(desc.root);
  p->vertex = vertex;
  p->pixel = pixel;
  p->blend = desc.blend;
  p->write_mask = desc.write_mask;
  p->format = desc.render_target_format;
  *out = p;
  return kHrOk;
}

// ---- recording ----------------------------------------------------------------

namespace {

// The render-target view in slot `index`, or null (error kept).
const GpuView* target_view(GpuCommandList* list, GpuDescriptorHeap* heap, uint32_t index) {
  // The pointer returned leads into the heap's slot, which may be rewritten later, so callers copy
  // the view by value.
  if (heap == nullptr || heap->type != kDescriptorHeapRtv || index >= heap->count ||
      heap->views[index].kind != kViewRtv || !gpu_format_drawable(heap->views[index].format)) {
    gpu_command_list_fail(list, kHrInvalidArg);
    return nullptr;
  }
  return &heap->views[index];
}

}  // namespace

// The graphics root calls go through the binding code compute uses too, but on the list's own
// graphics bindings, so the two binding points do not disturb each other.
void gpu_cmd_set_graphics_root_signature(GpuCommandList* list, GpuRootSignature* root) {
  if (!gpu_cmd_recording_direct(list)) return;
  gpu_bind_root_signature(list, &list->graphics->bindings, root);
}

void gpu_cmd_set_graphics_pipeline(GpuCommandList* list, GpuGraphicsPipeline* pipeline) {
  if (!gpu_cmd_recording_direct(list)) return;
  if (pipeline == nullptr) return gpu_command_list_fail(list, kHrInvalidArg);
  // Whether the pipeline fits the root signature is left to the draw, so the two may be set in
  // either order.
  list->graphics->pipeline = pipeline;
  gpu_command_list_hold(list, pipeline);
}

void gpu_cmd_set_graphics_root_table(GpuCommandList* list, uint32_t parameter, GpuDescriptorHeap* heap,
                                     uint32_t start) {
  if (!gpu_cmd_recording_direct(list)) return;
  gpu_bind_root_table(list, &list->graphics->bindings, parameter, heap, start);
}

void gpu_cmd_set_graphics_root_constants(GpuCommandList* list, uint32_t parameter, uint32_t count,
                                         const void* values, uint32_t first) {
  if (!gpu_cmd_recording_direct(list)) return;
  gpu_bind_root_constants(list, &list->graphics->bindings, parameter, count, values, first);
}

void gpu_cmd_set_graphics_root_view(GpuCommandList* list, uint32_t parameter, GpuResource* buffer,
                                    uint64_t offset) {
  if (!gpu_cmd_recording_direct(list)) return;
  gpu_bind_root_view(list, &list->graphics->bindings, parameter, buffer, offset);
}

void gpu_cmd_set_render_target(GpuCommandList* list, GpuDescriptorHeap* rtv_heap, uint32_t index) {
  if (!gpu_cmd_recording_direct(list)) return;
  const GpuView* v = target_view(list, rtv_heap, index);
  if (v == nullptr) return;
  // The view is copied, so reusing the heap slot after this call does not move the target. The
  // hold is on the resource, which is all the copy needs to stay valid.
  list->graphics->target = *v;
  gpu_command_list_hold(list, v->resource);
}

void gpu_cmd_set_viewport(GpuCommandList* list, const GpuViewport& viewport) {
  if (!gpu_cmd_recording_direct(list)) return;
  // isfinite is needed besides the sign tests, because a NaN width would pass `width < 0`. A width
  // or height of 0 is accepted and draws nothing.
  if (!std::isfinite(viewport.x) || !std::isfinite(viewport.y) || !std::isfinite(viewport.width) ||
      !std::isfinite(viewport.height) || viewport.width < 0 || viewport.height < 0) {
    return gpu_command_list_fail(list, kHrInvalidArg);
  }
  list->graphics->viewport = viewport;
  list->graphics->viewport_set = 1;
}

void gpu_cmd_set_scissor(GpuCommandList* list, const GpuRect& scissor) {
  if (!gpu_cmd_recording_direct(list)) return;
  // An empty scissor (right == left) is valid and leaves the draw with no pixels; only an inverted
  // one is refused.
  if (scissor.right < scissor.left || scissor.bottom < scissor.top) return gpu_command_list_fail(list, kHrInvalidArg);
  list->graphics->scissor = scissor;
  list->graphics->scissor_set = 1;
}

void gpu_cmd_set_primitive_topology(GpuCommandList* list, uint32_t topology) {
  if (!gpu_cmd_recording_direct(list)) return;
  if (topology != kTopologyTriangleList) return gpu_command_list_fail(list, kHrInvalidArg);
  list->graphics->topology_set = 1;
}

// Records a clear of the given rectangles, or of the whole target when `rect_count` is 0. The
// viewport and scissor do not limit it, and the bound render target is left as it was.
void gpu_cmd_clear_render_target(GpuCommandList* list, GpuDescriptorHeap* rtv_heap, uint32_t index,
                                 const float colour[4], uint32_t rect_count, const GpuRect* rects) {
  if (!gpu_cmd_recording_direct(list)) return;
  const GpuView* v = target_view(list, rtv_heap, index);
  if (v == nullptr) return;
  if (colour == nullptr || rect_count > kGpuClearMaxRects || (rect_count != 0 && rects == nullptr)) {
    return gpu_command_list_fail(list, kHrInvalidArg);
  }
  // The payload is allocated before the command is added, so a failed allocation cannot leave a
  // command in the list without its data.
  auto* clear = static_cast<GpuClear*>(gpu_command_list_store(list, sizeof(GpuClear)));
  if (clear == nullptr) return;
  GpuCommand* c = gpu_command_list_add(list, kCommandClearRenderTarget);
  if (c == nullptr) return;
  clear->target = *v;
  std::memcpy(clear->colour, colour, sizeof clear->colour);
  clear->rect_count = rect_count;
  // Slots past `rect_count` are zeroed so that the stored record holds no uninitialised bytes.
  for (uint32_t i = 0; i < kGpuClearMaxRects; ++i) clear->rects[i] = i < rect_count ? rects[i] : GpuRect{0, 0, 0, 0};
  c->clear = clear;
  gpu_command_list_hold(list, v->resource);
}

// Checks that the state is complete and consistent, then snapshots it into the list's store.
// Setters can therefore run in any order before the draw, and state carries over from one draw to
// the next.
void gpu_cmd_draw_instanced(GpuCommandList* list, uint32_t vertices_per_instance, uint32_t instances,
                            uint32_t first_vertex, uint32_t first_instance) {
  if (!gpu_cmd_recording_direct(list)) return;
  const GpuDrawState* s = list->graphics;
  const GpuRootSignature* root = s->bindings.root;
  // The 64-bit sums keep vertex and instance numbers from wrapping at execution.
  // `vertices_per_instance` must be a multiple of 3, since gpu_draw_execute divides it into whole
  // triangles.
  if (s->pipeline == nullptr || root == nullptr || s->pipeline->root != root || !gpu_bindings_complete(&s->bindings) ||
      s->target.kind != kViewRtv || s->viewport_set == 0 || s->scissor_set == 0 || s->topology_set == 0 ||
      s->target.format != s->pipeline->format || vertices_per_instance % 3 != 0 ||
      uint64_t(first_vertex) + vertices_per_instance > UINT32_MAX ||
      uint64_t(first_instance) + instances > UINT32_MAX) {
    return gpu_command_list_fail(list, kHrInvalidArg);
  }
  // Tested after the checks, so an empty draw with bad state still fails the list, while a valid
  // one records nothing.
  if (vertices_per_instance == 0 || instances == 0) return;
  auto* draw = static_cast<GpuDraw*>(gpu_command_list_store(list, sizeof(GpuDraw)));
  if (draw == nullptr) return;
  GpuCommand* c = gpu_command_list_add(list, kCommandDraw);
  if (c == nullptr) return;
  // Whole copy of the bindings, target view, viewport and scissor. The objects it points to stay
  // alive through the holds taken when they were set.
  draw->state = *s;
  draw->vertices = vertices_per_instance;
  draw->instances = instances;
  draw->first_vertex = first_vertex;
  draw->first_instance = first_instance;
  c->draw = draw;
}

// ---- execution ----------------------------------------------------------------

namespace {

// Half-open pixel rectangle: `right` and `bottom` lie one past the last pixel.
struct ClipRect {
  int32_t left, top, right, bottom;
};

// Takes coordinates already clipped to the target: the unsigned casts would turn a negative one
// into a huge offset.
uint8_t* target_pixel(const GpuView& t, int32_t x, int32_t y) {
  return t.resource->memory + t.offset + uint64_t(y) * t.row_pitch + uint64_t(x) * t.stride;
}

// The general blend for one pixel; the row functions below are faster forms of its common cases
// and must store the same bytes.
void blend_store(const GpuView& t, uint8_t blend, uint8_t mask, uint8_t* dst, const float src_in[4]) {
  float src[4];
  const bool unorm_target = t.format != kFormatR16G16B16A16Float;
  // Unorm targets clamp the source before blending as well as on the store, so a colour of 2.0 at
  // alpha 0.5 adds 0.5 and not 1.0. Half targets blend the raw values.
  for (int c = 0; c < 4; ++c) src[c] = unorm_target ? saturate(src_in[c]) : src_in[c];
  // The one case that needs nothing from the target, so it skips the load.
  if (blend == kBlendOff && mask == kColourWriteAll) return gpu_texel_store(t.format, dst, src);
  float d[4];
  gpu_texel_load(t.format, dst, d);
  float out[4];
  const float a = src[3];
  if (blend == kBlendStraight) {
    // Straight alpha with colour 1.0 and alpha 0.25 over 0.5 gives 0.25 + 0.375 = 0.625. Alpha has
    // its own line below because it must not be multiplied by itself.
    for (int c = 0; c < 3; ++c) out[c] = src[c] * a + d[c] * (1.0f - a);
    out[3] = a + d[3] * (1.0f - a);
  } else if (blend == kBlendPremultiplied) {
    for (int c = 0; c < 4; ++c) out[c] = src[c] + d[c] * (1.0f - a);
  } else {
    for (int c = 0; c < 4; ++c) out[c] = src[c];
  }
  // A channel outside the mask gets the target's loaded value back.
  for (int c = 0; c < 4; ++c) {
    if ((mask & (1u << c)) == 0) out[c] = d[c];
  }
  gpu_texel_store(t.format, dst, out);
}

// The pixels whose centres lie in the viewport, in the scissor and in the target.
ClipRect clip_of(const GpuDrawState& s) {
  const GpuViewport& v = s.viewport;
  // A pixel belongs when its centre, x + 0.5, is at or past the left edge and before the right
  // one. For a viewport from 10.5 to 20.5 this gives 10 to 20: centre 10.5 is in and 20.5 is out,
  // so viewports that touch share no pixel.
  ClipRect r{int32_t(std::ceil(v.x - 0.5f)), int32_t(std::ceil(v.y - 0.5f)),
             int32_t(std::ceil(v.x + v.width - 0.5f)), int32_t(std::ceil(v.y + v.height - 0.5f))};
  if (s.scissor.left > r.left) r.left = s.scissor.left;
  if (s.scissor.top > r.top) r.top = s.scissor.top;
  if (s.scissor.right < r.right) r.right = s.scissor.right;
  if (s.scissor.bottom < r.bottom) r.bottom = s.scissor.bottom;
  // These clamps keep target_pixel inside the resource whatever viewport and scissor were set. The
  // result may come out empty or inverted, which gpu_draw_execute tests for.
  if (r.left < 0) r.left = 0;
  if (r.top < 0) r.top = 0;
  if (r.right > int32_t(s.target.width)) r.right = int32_t(s.target.width);
  if (r.bottom > int32_t(s.target.height)) r.bottom = int32_t(s.target.height);
  return r;
}

constexpr double kSnap = 256.0;          // 8 bits of sub-pixel precision
// The limit keeps the integer arithmetic in set_up within 64 bits: a snapped coordinate is at most
// 2^28, a difference 2^29, a product 2^58.
constexpr double kCoordinateLimit = 1 << 20;  // pixels either side of the target

// Coverage test for one pixel. The coefficients already include the half-pixel shift to the centre
// and the fill rule, so whole pixel coordinates and a plain >= 0 are enough.
bool inside(const GpuTriangleSetup& t, int64_t px, int64_t py) {
  for (int e = 0; e < 3; ++e) {
    if (t.edge_a[e] * px + t.edge_b[e] * py + t.edge_c[e] < 0) return false;
  }
  return true;
}

void set_up(const GpuDrawState& s, const GpuVertexOutput* v, uint32_t varyings, const ClipRect& clip,
            GpuTriangleSetup* t) {
  // `drawn` stays 0 on each early return and is set last, so a triangle marked as drawn has all
  // its other fields filled. On an early return those fields may hold values of an earlier batch.
  t->drawn = 0;
  double sx[3], sy[3];
  int64_t fx[3], fy[3];
  float w[3];
  for (int i = 0; i < 3; ++i) {
    w[i] = v[i].position[3];
    // Written as a negation so that NaN is refused too. A triangle with one vertex at w <= 0 is
    // dropped whole; there is no clipping against a near plane.
    if (!(w[i] > 0.0f)) return;
    const double nx = double(v[i].position[0]) / w[i];
    const double ny = double(v[i].position[1]) / w[i];
    // Maps -1..1 to the viewport: with x 0 and width 1920, nx = 0 lands on 960. Y is flipped, as
    // clip space points up and rows run down.
    const double x = s.viewport.x + (nx + 1.0) * 0.5 * s.viewport.width;
    const double y = s.viewport.y + (1.0 - ny) * 0.5 * s.viewport.height;
    if (!(std::fabs(x) < kCoordinateLimit) || !(std::fabs(y) < kCoordinateLimit)) return;
    // Coverage uses the snapped integers, and the varying planes use the same positions turned
    // back into doubles, so shading and coverage agree on where the vertices are.
    fx[i] = std::llround(x * kSnap);
    fy[i] = std::llround(y * kSnap);
    sx[i] = double(fx[i]) / kSnap;
    sy[i] = double(fy[i]) / kSnap;
  }
  // Twice the signed area in snapped units, exact in integers. With y down, positive means
  // clockwise on screen. Zero means a degenerate triangle, and the return below also keeps `det`
  // from being 0.
  const int64_t area = (fx[1] - fx[0]) * (fy[2] - fy[0]) - (fy[1] - fy[0]) * (fx[2] - fx[0]);
  if (area == 0) return;
  // Edges run clockwise on screen (y down) so that inside is E >= 0.
  int order[3] = {0, 1, 2};
  // Swaps two corners for the edges only, so that the inside is positive for both windings. The
  // planes keep the original vertex order, and neither winding is culled: `front` just tells the
  // kernel which it was.
  if (area < 0) {
    order[1] = 2;
    order[2] = 1;
  }
  t->front = area > 0 ? 1 : 0;
  for (int e = 0; e < 3; ++e) {
    const int a = order[(e + 1) % 3];
    const int b = order[(e + 2) % 3];
    const int64_t dx = fx[b] - fx[a];
    const int64_t dy = fy[b] - fy[a];
    // Top edge: horizontal, running right; left edge: running up.
    const bool top_left = (dy == 0 && dx > 0) || dy < 0;
    // The edge function dx * (y - ya) - dy * (x - xa), rewritten for whole pixel numbers: one
    // pixel is 256 units and its centre lies at 128.
    t->edge_a[e] = -dy * 256;
    t->edge_b[e] = dx * 256;
    // The -1 excludes centres lying exactly on an edge that is neither top nor left, so triangles
    // sharing an edge draw each pixel on it once. For corners (0,0), (2,0), (0,2) the slanted edge
    // has a = b = -131072 and c = 131071: pixel (0,0) gives 131071 and is in, while pixel (1,0),
    // whose centre is on the edge, gives -1 and is out.
    t->edge_c[e] = dx * (128 - fy[a]) - dy * (128 - fx[a]) + (top_left ? 0 : -1);
  }
  int64_t min_x = fx[0], max_x = fx[0], min_y = fy[0], max_y = fy[0];
  for (int i = 1; i < 3; ++i) {
    if (fx[i] < min_x) min_x = fx[i];
    if (fx[i] > max_x) max_x = fx[i];
    if (fy[i] < min_y) min_y = fy[i];
    if (fy[i] > max_y) max_y = fy[i];
  }
  // Pixels whose centres may be inside, limited to the clip rectangle.
  auto lo = [](int64_t f) { return int32_t((f - 128 + 255) >> 8); };
  // `lo` rounds up to the first centre at or past the minimum, `hi` gives one past the last centre
  // at or before the maximum. An extent of 0 to 512 units (two pixels) gives 0 and 2.
  auto hi = [](int64_t f) { return int32_t(((f - 128) >> 8) + 1); };
  t->x0 = lo(min_x) > clip.left ? lo(min_x) : clip.left;
  t->x1 = hi(max_x) < clip.right ? hi(max_x) : clip.right;
  t->y0 = lo(min_y) > clip.top ? lo(min_y) : clip.top;
  t->y1 = hi(max_y) < clip.bottom ? hi(max_y) : clip.bottom;
  if (t->x0 >= t->x1 || t->y0 >= t->y1) return;
  // With equal w the varyings are linear on screen, so no division per pixel is needed;
  // takes_spans relies on this as well.
  t->affine = (w[0] == w[1] && w[1] == w[2]) ? 1 : 0;
  // Planes are anchored at the first vertex rather than at the origin, which keeps the offsets
  // small and the float results more precise.
  t->ref_x = float(sx[0]);
  t->ref_y = float(sy[0]);
  const double det = (sx[1] - sx[0]) * (sy[2] - sy[0]) - (sx[2] - sx[0]) * (sy[1] - sy[0]);
  // Solves for the value at vertex 0 and its change per pixel in x and in y. Values 0, 1, 0 at
  // (0,0), (2,0), (0,2) give det 4 and an x step of 2 / 4 = 0.5.
  auto plane = [&](double f0, double f1, double f2, float* out) {
    out[0] = float(f0);
    out[1] = float(((f1 - f0) * (sy[2] - sy[0]) - (f2 - f0) * (sy[1] - sy[0])) / det);
    out[2] = float(((f2 - f0) * (sx[1] - sx[0]) - (f1 - f0) * (sx[2] - sx[0])) / det);
  };
  for (uint32_t k = 0; k < varyings; ++k) {
    if (t->affine != 0) {
      plane(v[0].varyings[k], v[1].varyings[k], v[2].varyings[k], t->plane[k]);
    } else {
      // Under perspective it is value / w that is linear on screen, so that is what gets a plane;
      // quad_varyings then divides by the interpolated 1 / w stored in the slot after the
      // varyings.
      plane(double(v[0].varyings[k]) / w[0], double(v[1].varyings[k]) / w[1], double(v[2].varyings[k]) / w[2],
            t->plane[k]);
    }
  }
  plane(1.0 / w[0], 1.0 / w[1], 1.0 / w[2], t->plane[kGpuMaxVaryings]);
  // A triangle is convex, so if the four corner pixels of the clip rectangle are inside, all its
  // pixels are. The caller has already ruled out an empty rectangle.
  t->covers = inside(*t, clip.left, clip.top) && inside(*t, clip.right - 1, clip.top) &&
              inside(*t, clip.left, clip.bottom - 1) && inside(*t, clip.right - 1, clip.bottom - 1);
  t->drawn = 1;
}

// The SSE2 code in quad_varyings repeats these operations in this order; change both together, or
// the two builds round differently.
inline float plane_at(const float* p, float x, float y, float ref_x, float ref_y) {
  return p[0] + p[1] * (x - ref_x) + p[2] * (y - ref_y);
}

}  // namespace

// Lane by lane as gpu_texel_store (maxps answers its second operand for NaN,
// so NaN stores 0 as saturate does).
void gpu_texel_store_rgba8_row(const float* rgba, uint32_t pixels, uint8_t* dst) {
#if defined(__SSE2__)
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), scale = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
  for (uint32_t i = 0; i < pixels; ++i) {
    const __m128 v = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(rgba + i * 4), zero), one);
    const __m128i q = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(v, scale), half));
    // Narrows 32-bit lanes to bytes in two steps. The values are already 0..255, so the saturating
    // packs never alter them, and the pixel ends up in the low four bytes.
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(q, q), q);
    const int32_t word = _mm_cvtsi128_si32(packed);
    std::memcpy(dst + i * 4, &word, 4);
  }
#else
  for (uint32_t i = 0; i < pixels * 4; ++i) dst[i] = uint8_t(unorm(rgba[i], 255.0f));
#endif
}

namespace {

// Premultiplied blending into RGBA8 with every channel written: the same
// operations as blend_store in the same order, four channels a lane. A
// pixel whose colour and alpha are both 0 would store the target's own
// bytes again, so it is skipped.
void blend_premultiplied_rgba8(const GpuView& t, const float* rgba, uint32_t pixels, uint8_t* dst) {
#if defined(__SSE2__)
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), scale = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
  const __m128 k = _mm_set1_ps(1.0f / 255.0f);
  const __m128i zero_i = _mm_setzero_si128();
  for (uint32_t i = 0; i < pixels; ++i) {
    const __m128 src = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(rgba + i * 4), zero), one);
    // Tests all four lanes, so a pixel with alpha 0 but some colour is still blended: it adds
    // light to the target.
    if (_mm_movemask_ps(_mm_cmpneq_ps(src, zero)) == 0) continue;
    uint8_t* px = dst + uint64_t(i) * 4;
    int32_t word = 0;
    std::memcpy(&word, px, 4);
    const __m128i bytes = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero_i), zero_i);
    const __m128 d = _mm_mul_ps(_mm_cvtepi32_ps(bytes), k);
    const __m128 keep = _mm_sub_ps(one, _mm_shuffle_ps(src, src, _MM_SHUFFLE(3, 3, 3, 3)));
    // The clamp is needed when colour exceeds alpha: 0.8 at alpha 0.2 over 1.0 gives 0.8 + 0.8 =
    // 1.6.
    const __m128 out = _mm_min_ps(_mm_max_ps(_mm_add_ps(src, _mm_mul_ps(d, keep)), zero), one);
    const __m128i q = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(out, scale), half));
    word = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(q, q), q));
    std::memcpy(px, &word, 4);
  }
#else
  for (uint32_t i = 0; i < pixels; ++i) {
    blend_store(t, kBlendPremultiplied, kColourWriteAll, dst + uint64_t(i) * 4, &rgba[i * 4]);
  }
#endif
  (void)t;
}

// What the bands of one batch share. The pool's threads only read it; gpu_draw_execute changes it
// between pool runs.
struct DrawJob {
  const GpuDraw* draw;
  const GpuTriangleSetup* triangles;
  uint32_t count;
  ClipRect clip;
  int32_t first_row;  // even
  const uint32_t* prepared;  // for triangle `prepared_triangle` alone
  uint32_t prepared_triangle;
};

// Spans fill the clip rectangle from side to side without a coverage test, so they need a triangle
// that covers it all. `drawn` has to be tested too, as the other flags may be stale when it is 0.
inline bool takes_spans(const GpuPixelKernel* k, const GpuTriangleSetup& t) {
  return k->span != nullptr && t.drawn != 0 && t.affine != 0 && t.covers != 0;
}

// Which entry draw_spans calls: the float span and the blend, or a byte entry.
enum SpanPath : uint8_t { kSpanFloat, kSpanStore, kSpanOver };

// The byte entries write the target themselves, so they are chosen only for RGBA8 with every
// channel written and a blend mode that matches the entry. Anything else goes through floats.
SpanPath span_path(const GpuDrawState& s) {
  const GpuPixelKernel* k = s.pipeline->pixel;
  const bool rgba8 = s.target.format == kFormatR8G8B8A8Unorm && s.pipeline->write_mask == kColourWriteAll;
  if (rgba8 && s.pipeline->blend == kBlendOff && k->span_rgba8 != nullptr) return kSpanStore;
  if (rgba8 && s.pipeline->blend == kBlendPremultiplied && k->span_over_rgba8 != nullptr) return kSpanOver;
  return kSpanFloat;
}

// Pixels of one span call on that path.
uint32_t span_step(const GpuDrawState& s, const ClipRect& clip) {
  // The float path is bound to kGpuSpanMax by the buffer in draw_spans. Byte entries have no such
  // buffer, so a kernel that sets `wide_byte_spans` gets the whole row in one call.
  if (span_path(s) == kSpanFloat || s.pipeline->pixel->wide_byte_spans == 0) return kGpuSpanMax;
  return clip.right > clip.left ? uint32_t(clip.right - clip.left) : 1u;
}

// Spans of row y of triangle t, as draw_spans makes them, handed to `each`.
template <typename Each>
void spans_of_row(const DrawJob& job, const GpuTriangleSetup& t, GpuSpan* span, int32_t y, Each&& each) {
  const uint32_t nv = job.draw->state.pipeline->pixel->varyings;
  const uint32_t step = span_step(job.draw->state, job.clip);
  // The last span takes what is left: a width of 150 with a step of 64 gives 64, 64 and 22.
  for (int32_t x = job.clip.left; x < job.clip.right; x += int32_t(step)) {
    const uint32_t n = uint32_t(job.clip.right - x) < step ? uint32_t(job.clip.right - x) : step;
    span->x = x;
    span->y = y;
    span->count = n;
    // Each span's start is computed afresh from the plane at its first pixel's centre, so rounding
    // does not build up along the row or depend on how rows are split into bands.
    for (uint32_t v = 0; v < nv; ++v) span->start[v] = plane_at(t.plane[v], float(x) + 0.5f, float(y) + 0.5f, t.ref_x, t.ref_y);
    each(*span);
  }
}

// Fills in what stays the same over the whole triangle; spans_of_row then sets only position,
// count and start values.
void span_template(const GpuPixelKernel* k, const GpuTriangleSetup& t, GpuSpan* span) {
  *span = GpuSpan{};
  span->instance = t.instance;
  for (uint32_t v = 0; v < k->varyings; ++v) {
    span->step_x[v] = t.plane[v][1];
    span->step_y[v] = t.plane[v][2];
  }
}

// Shades rows y0 to y1 - 1 of a triangle that covers the clip rectangle. The path is chosen once,
// as it depends on the pipeline and target and not on the row.
void draw_spans(const DrawJob& job, uint32_t index, int32_t y0, int32_t y1) {
  const GpuTriangleSetup& t = job.triangles[index];
  const GpuDrawState& s = job.draw->state;
  const GpuPixelKernel* k = s.pipeline->pixel;
  GpuSpan span;
  span_template(k, t, &span);
  // The tables were made from one triangle's spans, so the others get null.
  span.prepared = index == job.prepared_triangle ? job.prepared : nullptr;
  float rgba[kGpuSpanMax * 4];
  const bool plain_rgba8 = s.target.format == kFormatR8G8B8A8Unorm && s.pipeline->blend == kBlendOff &&
                           s.pipeline->write_mask == kColourWriteAll;
  const bool premultiplied_rgba8 = s.target.format == kFormatR8G8B8A8Unorm &&
                                   s.pipeline->blend == kBlendPremultiplied &&
                                   s.pipeline->write_mask == kColourWriteAll;
  const SpanPath path = span_path(s);
  for (int32_t y = y0; y < y1; ++y) {
    spans_of_row(job, t, &span, y, [&](const GpuSpan& row) {
      uint8_t* dst = target_pixel(s.target, row.x, row.y);
      if (path == kSpanStore) return k->span_rgba8(s.bindings, row, dst);
      if (path == kSpanOver) return k->span_over_rgba8(s.bindings, row, dst);
      k->span(s.bindings, row, rgba);
      if (plain_rgba8) return gpu_texel_store_rgba8_row(rgba, row.count, dst);
      if (premultiplied_rgba8) return blend_premultiplied_rgba8(s.target, rgba, row.count, dst);
      for (uint32_t i = 0; i < row.count; ++i) {
        blend_store(s.target, s.pipeline->blend, s.pipeline->write_mask, dst + uint64_t(i) * s.target.stride,
                    &rgba[i * 4]);
      }
    });
  }
}

// The varyings of quad (qx, qy)'s four pixels, each plane_at(...) times the
// pixel's 1 / w (1 for an affine triangle, where the product is the value).
void quad_varyings(const GpuTriangleSetup& t, uint32_t nv, int32_t qx, int32_t qy, GpuQuad* quad) {
#if defined(__SSE2__)
  // The four pixels as lanes, each lane plane_at's operations in its order.
  const __m128 x = _mm_add_ps(_mm_cvtepi32_ps(_mm_setr_epi32(qx, qx + 1, qx, qx + 1)), _mm_set1_ps(0.5f));
  // Lane order is top-left, top-right, bottom-left, bottom-right, the same as the bits of
  // `covered` and the entries of `out.colour`.
  const __m128 y = _mm_add_ps(_mm_cvtepi32_ps(_mm_setr_epi32(qy, qy, qy + 1, qy + 1)), _mm_set1_ps(0.5f));
  const __m128 dx = _mm_sub_ps(x, _mm_set1_ps(t.ref_x));
  const __m128 dy = _mm_sub_ps(y, _mm_set1_ps(t.ref_y));
  auto lanes_at = [&](const float* p) {
    return _mm_add_ps(_mm_add_ps(_mm_set1_ps(p[0]), _mm_mul_ps(_mm_set1_ps(p[1]), dx)),
                      _mm_mul_ps(_mm_set1_ps(p[2]), dy));
  };
  if (t.affine != 0) {
    for (uint32_t v = 0; v < nv; ++v) _mm_storeu_ps(quad->varyings[v], lanes_at(t.plane[v]));
    return;
  }
  // The reciprocal of the interpolated 1 / w is w: with value / w at 0.25 and 1 / w at 0.5, q is 2
  // and the varying is 0.5.
  const __m128 q = _mm_div_ps(_mm_set1_ps(1.0f), lanes_at(t.plane[kGpuMaxVaryings]));
  for (uint32_t v = 0; v < nv; ++v) _mm_storeu_ps(quad->varyings[v], _mm_mul_ps(lanes_at(t.plane[v]), q));
#else
  for (uint32_t i = 0; i < 4; ++i) {
    const float x = float(qx + int32_t(i & 1)) + 0.5f;
    const float y = float(qy + int32_t(i >> 1)) + 0.5f;
    const float q = t.affine != 0 ? 1.0f : 1.0f / plane_at(t.plane[kGpuMaxVaryings], x, y, t.ref_x, t.ref_y);
    for (uint32_t v = 0; v < nv; ++v) quad->varyings[v][i] = plane_at(t.plane[v], x, y, t.ref_x, t.ref_y) * q;
  }
#endif
}

// Shades a triangle in 2x2 quads aligned to even coordinates, keeping only the pixels in rows y0
// to y1 - 1 that pass the edge and clip tests.
void draw_quads(const DrawJob& job, const GpuTriangleSetup& t, int32_t y0, int32_t y1) {
  const GpuDrawState& s = job.draw->state;
  const GpuPixelKernel* k = s.pipeline->pixel;
  const uint32_t nv = k->varyings;
  const ClipRect& c = job.clip;
  GpuQuad quad{};
  quad.front = t.front;
  quad.instance = t.instance;
  GpuQuadOutput out{};
  const int32_t qx0 = t.x0 & ~1;
  // Rounding down may take in a row above y0. The test on `py` below masks it, so a band never
  // writes rows that belong to another.
  for (int32_t qy = y0 & ~1; qy < y1; qy += 2) {
    for (int32_t qx = qx0; qx < t.x1; qx += 2) {
      // The edge functions at the quad's top-left pixel, stepped to the
      // other three: the same integers inside() computes, without its
      // twelve products a quad (a subtitle cue's glyph quads spent a third
      // of their draw here).
      int64_t edge[3];
      for (int e = 0; e < 3; ++e) edge[e] = t.edge_a[e] * qx + t.edge_b[e] * qy + t.edge_c[e];
      uint8_t covered = 0;
      for (uint32_t i = 0; i < 4; ++i) {
        const int32_t px = qx + int32_t(i & 1);
        const int32_t py = qy + int32_t(i >> 1);
        if (px < c.left || px >= c.right || py < y0 || py >= y1) continue;
        bool in = true;
        for (int e = 0; e < 3; ++e) {
          // One pixel right adds edge_a and one pixel down adds edge_b, since the function is
          // linear.
          const int64_t value = edge[e] + ((i & 1) != 0 ? t.edge_a[e] : 0) + ((i >> 1) != 0 ? t.edge_b[e] : 0);
          in = in && value >= 0;
        }
        if (in) covered |= uint8_t(1u << i);
      }
      if (covered == 0) continue;
      quad.x = qx;
      quad.y = qy;
      quad.covered = covered;
      // Helpers get their varyings too, so the differences hold at the edges.
      quad_varyings(t, nv, qx, qy, &quad);
      // `out` is reused from quad to quad, so an earlier quad's discards would carry over without
      // this.
      out.discard = 0;
      k->quad(s.bindings, quad, &out);
      for (uint32_t i = 0; i < 4; ++i) {
        // Uncovered pixels were shaded only as helpers. With covered 0111 and discard 0010, pixels
        // 0 and 2 are stored.
        if ((covered & ~out.discard & (1u << i)) == 0) continue;
        blend_store(s.target, s.pipeline->blend, s.pipeline->write_mask,
                    target_pixel(s.target, qx + int32_t(i & 1), qy + int32_t(i >> 1)), out.colour[i]);
      }
    }
  }
}

// One band of rows: every triangle of the batch, in order.
void draw_band(const void* context, uint32_t band) {
  // Pool task for one band. Bands have separate rows, so they write the target without locks, and
  // going through the triangles in order keeps blending order right for each pixel.
  const auto& job = *static_cast<const DrawJob*>(context);
  const int32_t band_top = job.first_row + int32_t(band * kGpuDrawBandRows);
  const int32_t band_bottom = band_top + int32_t(kGpuDrawBandRows);
  const GpuPixelKernel* k = job.draw->state.pipeline->pixel;
  for (uint32_t i = 0; i < job.count; ++i) {
    const GpuTriangleSetup& t = job.triangles[i];
    if (t.drawn == 0) continue;
    // The last band may reach past the clip rectangle; y1 from set_up, already limited to it,
    // stops the rows there.
    const int32_t y0 = t.y0 > band_top ? t.y0 : band_top;
    const int32_t y1 = t.y1 < band_bottom ? t.y1 : band_bottom;
    if (y0 >= y1) continue;
    if (takes_spans(k, t)) {
      draw_spans(job, i, y0, y1);
    } else {
      draw_quads(job, t, y0, y1);
    }
  }
}

}  // namespace

// Runs a recorded draw on the queue thread, using `scratch` for one batch of vertices and
// triangles at a time.
void gpu_draw_execute(GpuDevice* device, const GpuDraw* draw, GpuDrawScratch* scratch) {
  const GpuDrawState& s = draw->state;
  const ClipRect clip = clip_of(s);
  if (clip.left >= clip.right || clip.top >= clip.bottom) return;
  const GpuVertexKernel* vk = s.pipeline->vertex;
  const uint32_t per_instance = draw->vertices / 3;
  // 64 bits, as triangles per instance times instances can exceed 32.
  const uint64_t total = uint64_t(per_instance) * draw->instances;
  DrawJob job{draw, scratch->triangles, 0, clip, clip.top & ~1, nullptr, 0};
  const GpuPixelKernel* pk = s.pipeline->pixel;
  // Rounds up so that a partial last band is counted. Rows 3 to 35 start from row 2; with 16 rows
  // a band that is (33 + 15) / 16 = 3 bands.
  const uint32_t bands = uint32_t((clip.bottom - job.first_row + int32_t(kGpuDrawBandRows) - 1) / int32_t(kGpuDrawBandRows));
  for (uint64_t first = 0; first < total; first += kGpuDrawMaxTriangles) {
    if (gpu_device_is_removed(device)) return;
    const uint32_t count = total - first < kGpuDrawMaxTriangles ? uint32_t(total - first) : kGpuDrawMaxTriangles;
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t triangle = first + i;
      // Triangles are numbered through all instances: with 2 per instance, triangle 5 is instance
      // 2 and starts at vertex 3, each counted from the draw's first.
      const uint32_t instance = draw->first_instance + uint32_t(triangle / per_instance);
      const uint32_t base = draw->first_vertex + uint32_t(triangle % per_instance) * 3;
      GpuVertexOutput* v = &scratch->vertices[i * 3];
      for (uint32_t k = 0; k < 3; ++k) {
        // Cleared for each vertex, so outputs the kernel leaves unset do not keep values from an
        // earlier batch.
        v[k] = GpuVertexOutput{};
        vk->entry(s.bindings, base + k, instance, &v[k]);
      }
      scratch->triangles[i].instance = instance;
      set_up(s, v, s.pipeline->pixel->varyings, clip, &scratch->triangles[i]);
    }
    job.count = count;
    // The triangles were just replaced, so tables from the previous batch no longer match.
    job.prepared = nullptr;
    if (pk->prepare != nullptr && clip.right <= int32_t(kGpuSpanPreparedColumns)) {
      // The first row-span triangle's per-draw tables, made before the pool
      // reads them; the rows then start from the same spans.
      for (uint32_t i = 0; i < count && job.prepared == nullptr; ++i) {
        const GpuTriangleSetup& t = scratch->triangles[i];
        if (!takes_spans(pk, t)) continue;
        std::memset(scratch->prepared, 0, sizeof scratch->prepared);
        GpuSpan span;
        span_template(pk, t, &span);
        // The prepare calls for one row's spans all fill the same tables. Row t.y0 stands for the
        // triangle, and draw_spans hands the tables to each of its rows.
        spans_of_row(job, t, &span, t.y0, [&](const GpuSpan& row) { pk->prepare(s.bindings, row, scratch->prepared); });
        job.prepared = scratch->prepared;
        job.prepared_triangle = i;
      }
    }
    // Has to finish before the next batch, which overwrites the triangles the bands read and must
    // blend over what they stored.
    gpu_pool_run(device, bands, draw_band, &job);
  }
}

// Converts the colour to a texel once and then only copies bytes, so a clear neither blends nor
// reads the target.
void gpu_clear_execute(const GpuClear* clear) {
  const GpuView& t = clear->target;
  // Room for the largest drawable texel, four halves.
  uint8_t texel[8];
  gpu_texel_store(t.format, texel, clear->colour);
  // No rectangles still means one pass, over the whole target.
  const uint32_t whole = clear->rect_count == 0 ? 1 : clear->rect_count;
  for (uint32_t r = 0; r < whole; ++r) {
    GpuRect rect = clear->rect_count == 0 ? GpuRect{0, 0, int32_t(t.width), int32_t(t.height)} : clear->rects[r];
    // Rectangles are stored as the caller gave them, so they are cut to the target here; one that
    // is empty or inverted after that is skipped.
    if (rect.left < 0) rect.left = 0;
    if (rect.top < 0) rect.top = 0;
    if (rect.right > int32_t(t.width)) rect.right = int32_t(t.width);
    if (rect.bottom > int32_t(t.height)) rect.bottom = int32_t(t.height);
    if (rect.right <= rect.left || rect.bottom <= rect.top) continue;
    // The first row texel by texel, the others copied from it: a clear of
    // the window's back buffer per presented picture was a call per texel.
    uint8_t* first = target_pixel(t, 0, rect.top) + uint64_t(rect.left) * t.stride;
    const uint64_t bytes = uint64_t(rect.right - rect.left) * t.stride;
    // With the size a constant, the copies for 4- and 8-byte texels can become single stores.
    if (t.stride == 4) {
      uint32_t word;
      std::memcpy(&word, texel, 4);
      for (uint64_t i = 0; i < bytes; i += 4) std::memcpy(first + i, &word, 4);
    } else if (t.stride == 8) {
      uint64_t word;
      std::memcpy(&word, texel, 8);
      for (uint64_t i = 0; i < bytes; i += 8) std::memcpy(first + i, &word, 8);
    } else {
      for (uint64_t i = 0; i < bytes; i += t.stride) std::memcpy(first + i, texel, t.stride);
    }
    // Rows are copied one at a time and only over the rectangle's width, so bytes beside it and
    // any padding in the pitch stay untouched.
    for (int32_t y = rect.top + 1; y < rect.bottom; ++y) {
      std::memcpy(target_pixel(t, 0, y) + uint64_t(rect.left) * t.stride, first, bytes);
    }
  }
}

}  // namespace media::platform
