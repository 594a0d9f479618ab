// A small drawing rig for the CPU GPU's draw-side suites: a device, its
// direct queue and fence, one RGBA8 render target in slot 0 of an RTV heap
// of 4, a
// shader-visible heap, and kernels whose colours come from root constants
// or varyings, with the vertices from a byte-address root view.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/platform/gpu/gpu_graphics.h"

namespace media::platform::draw_test {

// Root signature of the rig: 0 eight constants (b0), 1 a root SRV (t0: the
// vertex buffer), 2 a table of one SRV (t1).
inline constexpr uint32_t kRigConstants = 8;

// Vertex i of the buffer: x, y in target pixels, then four varyings; instance
// j moves it by (constants[4 + 0], constants[4 + 1]) x j.
inline void rig_vertex(const GpuBindings& b, uint32_t vertex, uint32_t instance, GpuVertexOutput* out) {
  uint64_t bytes = 0;
  const uint8_t* data = gpu_bound_root_view(b, 1, &bytes);
  float f[8];
  std::memcpy(f, data + uint64_t(vertex) * sizeof f, sizeof f);
  const uint32_t* k = gpu_bound_constants(b, 0);
  float step[2];
  std::memcpy(step, k + 4, sizeof step);
  float size[2];
  std::memcpy(size, k + 6, sizeof size);
  const float x = f[0] + step[0] * float(instance);
  const float y = f[1] + step[1] * float(instance);
  const float w = f[7] == 0.0f ? 1.0f : f[7];
  // Pixels to clip space for a viewport covering the target.
  out->position[0] = (x / size[0] * 2.0f - 1.0f) * w;
  out->position[1] = (1.0f - y / size[1] * 2.0f) * w;
  out->position[2] = 0.0f;
  out->position[3] = w;
  for (int i = 0; i < 4; ++i) out->varyings[i] = f[2 + i];
  out->varyings[4] = float(instance);
}

// Colour = constants 0..3 as floats.
inline void constant_quad(const GpuBindings& b, const GpuQuad&, GpuQuadOutput* out) {
  float c[4];
  std::memcpy(c, gpu_bound_constants(b, 0), sizeof c);
  for (auto& px : out->colour) std::memcpy(px, c, sizeof c);
}

// Colour = the first four varyings.
inline void varying_quad(const GpuBindings&, const GpuQuad& q, GpuQuadOutput* out) {
  for (uint32_t i = 0; i < 4; ++i) {
    for (uint32_t c = 0; c < 4; ++c) out->colour[i][c] = q.varyings[c][i];
  }
}

inline const GpuVertexKernel kRigVertex{"rig_vertex", 5, rig_vertex};
inline const GpuPixelKernel kConstantPixel{"constant", 0, constant_quad, nullptr};
inline const GpuPixelKernel kVaryingPixel{"varying", 4, varying_quad, nullptr};

struct DrawRig {
  GpuDevice* device = nullptr;
  GpuQueue* queue = nullptr;
  GpuFence* fence = nullptr;
  uint64_t fence_value = 0;
  GpuCommandAllocator* allocator = nullptr;
  GpuCommandList* list = nullptr;
  GpuRootSignature* root = nullptr;
  GpuDescriptorHeap* rtv = nullptr;
  GpuDescriptorHeap* heap = nullptr;
  GpuResource* target = nullptr;
  GpuResource* vertices = nullptr;
  uint32_t width = 0, height = 0;

  DrawRig(uint32_t w, uint32_t h, uint32_t format = kFormatR8G8B8A8Unorm) : width(w), height(h) {
    EXPECT_EQ(gpu_device_create(&device), kHrOk);
    EXPECT_EQ(gpu_queue_create(device, kCommandListDirect, &queue), kHrOk);
    EXPECT_EQ(gpu_fence_create(device, 0, &fence), kHrOk);
    EXPECT_EQ(gpu_command_allocator_create(device, kCommandListDirect, &allocator), kHrOk);
    EXPECT_EQ(gpu_command_list_create(device, kCommandListDirect, allocator, &list), kHrOk);
    EXPECT_EQ(gpu_command_list_close(list), kHrOk);
    const GpuDescriptorRange srv{kRangeSrv, 1, 1, 0, kRangeAppend};
    const GpuRootParameter params[3] = {{kRootConstants, 0, 0, kRigConstants, 0, nullptr},
                                        {kRootSrv, 0, 0, 0, 0, nullptr},
                                        {kRootTable, 0, 0, 0, 1, &srv}};
    const GpuStaticSampler sampler{kFilterMinMagLinearMipPoint, kAddressClamp, kAddressClamp, kAddressClamp,
                                   0.0f, 3.4e38f, kComparisonNever, 0, 0};
    EXPECT_EQ(gpu_root_signature_create(device, GpuRootSignatureDesc{1, 3, params, 1, &sampler, 0}, &root), kHrOk);
    EXPECT_EQ(gpu_descriptor_heap_create(device, kDescriptorHeapRtv, 4, 0, &rtv), kHrOk);
    EXPECT_EQ(gpu_descriptor_heap_create(device, kDescriptorHeapCbvSrvUav, 4, 1, &heap), kHrOk);
    EXPECT_EQ(gpu_create_committed_resource(device, kGpuHeapDefault, gpu_texture2d_desc(w, h, format), kStateCommon,
                                            &target), kHrOk);
    EXPECT_EQ(gpu_create_render_target_view(rtv, 0, target), kHrOk);
    EXPECT_EQ(gpu_create_committed_resource(device, kGpuHeapUpload, gpu_buffer_desc(65536), kStateGenericRead,
                                            &vertices), kHrOk);
  }
  ~DrawRig() {
    gpu_release(vertices);
    gpu_release(target);
    gpu_release(heap);
    gpu_release(rtv);
    gpu_release(root);
    gpu_release(list);
    gpu_release(allocator);
    gpu_release(fence);
    gpu_release(queue);
    gpu_release(device);
  }

  GpuGraphicsPipeline* pipeline(const GpuPixelKernel* pixel, uint8_t blend = kBlendOff,
                                const GpuVertexKernel* vertex = &kRigVertex, GpuRootSignature* signature = nullptr,
                                uint32_t format = kFormatR8G8B8A8Unorm) {
    const GpuDrawBytecode vs = gpu_vertex_bytecode(vertex);
    const GpuDrawBytecode ps = gpu_pixel_bytecode(pixel);
    const GpuGraphicsPipelineDesc desc{signature != nullptr ? signature : root, &vs, sizeof vs, &ps, sizeof ps, blend,
                                       kColourWriteAll, kTopologyTypeTriangle, format, 1};
    GpuGraphicsPipeline* p = nullptr;
    EXPECT_EQ(gpu_graphics_pipeline_create(device, desc, &p), kHrOk);
    return p;
  }

  // Vertices of 8 floats: x, y, four varyings, unused, w (0 reads as 1).
  void set_vertices(const std::vector<float>& f) {
    void* data = nullptr;
    ASSERT_EQ(gpu_resource_map(vertices, &data), kHrOk);
    std::memcpy(data, f.data(), f.size() * sizeof(float));
    gpu_resource_unmap(vertices);
  }

  void begin() {
    ASSERT_EQ(gpu_command_list_reset(list, allocator), kHrOk);
  }

  // Binds the rig's state with `colour` and the instance step in the constants.
  void bind(GpuGraphicsPipeline* p, const float colour[4], float step_x = 0, float step_y = 0,
            const GpuViewport* viewport = nullptr, const GpuRect* scissor = nullptr) {
    gpu_cmd_set_descriptor_heaps(list, heap);
    gpu_cmd_set_graphics_root_signature(list, root);
    gpu_cmd_set_graphics_pipeline(list, p);
    float k[8] = {colour[0], colour[1], colour[2], colour[3], step_x, step_y, float(width), float(height)};
    gpu_cmd_set_graphics_root_constants(list, 0, 8, k, 0);
    gpu_cmd_set_graphics_root_view(list, 1, vertices, 0);
    gpu_cmd_set_graphics_root_table(list, 2, heap, 0);
    gpu_cmd_set_render_target(list, rtv, 0);
    const GpuViewport whole{0, 0, float(width), float(height), 0, 1};
    const GpuRect all{0, 0, int32_t(width), int32_t(height)};
    gpu_cmd_set_viewport(list, viewport != nullptr ? *viewport : whole);
    gpu_cmd_set_scissor(list, scissor != nullptr ? *scissor : all);
    gpu_cmd_set_primitive_topology(list, kTopologyTriangleList);
  }

  void clear(const float colour[4]) { gpu_cmd_clear_render_target(list, rtv, 0, colour, 0, nullptr); }

  // Closes, executes and waits for the list. The bound is for a list that
  // never completes: a sanitised build on a loaded two-core machine can take
  // seconds over one document's draws.
  void run() {
    ASSERT_EQ(gpu_command_list_close(list), kHrOk);
    ASSERT_EQ(gpu_queue_execute(queue, list), kHrOk);
    ASSERT_EQ(gpu_queue_signal(queue, fence, ++fence_value), kHrOk);
    ASSERT_TRUE(gpu_fence_wait_cpu(fence, fence_value, nullptr, 120000));
  }

  const uint8_t* pixel(uint32_t x, uint32_t y) const {
    GpuPlacedFootprint layout{};
    const uint8_t* p = gpu_texture_plane(target, 0, &layout);
    return p + uint64_t(y) * layout.row_pitch + uint64_t(x) * gpu_format_element_bytes(layout.format);
  }

  // The target's bytes, rows tight.
  std::vector<uint8_t> bytes() const {
    GpuPlacedFootprint layout{};
    const uint8_t* p = gpu_texture_plane(target, 0, &layout);
    const uint32_t row = width * gpu_format_element_bytes(layout.format);
    std::vector<uint8_t> out(uint64_t(row) * height);
    for (uint32_t y = 0; y < height; ++y) std::memcpy(&out[uint64_t(y) * row], p + uint64_t(y) * layout.row_pitch, row);
    return out;
  }
};

}  // namespace media::platform::draw_test
