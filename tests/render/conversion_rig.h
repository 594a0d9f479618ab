// A device with one conversion set, a picture texture and an output texture,
// shared by the conversion suites.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/platform/cpu/cpu.h"
#include "engine/platform/gpu/gpu_dispatch.h"
#include "engine/render/conversion_pipelines.h"
#include "engine/render/gpu_resources.h"
#include "engine/render/kernels/kernel_support.h"
#include "tests/render/plane_upload.h"

namespace velio_test {

using namespace media::platform;
using namespace media::render;

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string fixture(const std::string& name) { return std::string(VELIO_FIXTURE_DIR) + "/render/" + name; }

inline uint32_t fbits(float f) { return kernels::float_bits(f); }

// Neutral parameters for a w x h picture shown at its own size.
inline Parameters neutral_parameters(uint32_t w, uint32_t h, bool ten_bit) {
  Parameters p{};
  p.width = w, p.height = h, p.codedWidth = w, p.codedHeight = h;
  p.right = w, p.bottom = h;
  p.matrixId = 1, p.tenBit = ten_bit ? 1 : 0, p.primaries = 1, p.transfer = 1;
  p.fixedPeakBits = fbits(1000.0f), p.targetBits = fbits(100.0f);
  p.chromaMode = 6;  // location type 5: where ffmpeg's scaler puts 4:2:0 chroma of raw input
  p.contrastBits = fbits(1.0f), p.saturationBits = fbits(1.0f), p.gammaBits = fbits(1.0f);
  p.microBits = fbits(1.0f);
  p.viewM0 = fbits(1.0f), p.viewM3 = fbits(1.0f);
  return p;
}

struct ConversionRig {
  GpuDevice* device = nullptr;
  GpuConversionPipelines set{};
  GpuDescriptorHeap* heap = nullptr;
  GpuQueue* queue = nullptr;
  GpuCommandAllocator* allocator = nullptr;
  GpuCommandList* list = nullptr;
  GpuFence* fence = nullptr;
  GpuResource* picture = nullptr;
  GpuResource* output = nullptr;
  uint64_t fence_value = 0;
  uint32_t width = 0, height = 0;

  ConversionRig(uint32_t w, uint32_t h, uint32_t picture_format, uint32_t output_format, uint32_t simd_level,
                uint32_t out_w = 0, uint32_t out_h = 0)
      : width(w), height(h) {
    EXPECT_EQ(gpu_device_create(&device), kHrOk);
    gpu_conversion_pipelines_construct(&set);
    EXPECT_EQ(gpu_conversion_pipelines_create(&set, device, simd_level), kHrOk);
    EXPECT_EQ(gpu_descriptor_heap_create(device, kDescriptorHeapCbvSrvUav, 8, 1, &heap), kHrOk);
    EXPECT_EQ(gpu_create_texture2d(device, w, h, picture_format, 0, &picture), kHrOk);
    EXPECT_EQ(gpu_create_texture2d(device, out_w ? out_w : w, out_h ? out_h : h, output_format, 0, &output), kHrOk);
    GpuViewDesc luma{0, 0, 0, 0, 0}, chroma{0, 1, 0, 0, 0};
    EXPECT_EQ(gpu_create_shader_resource_view(heap, 0, picture, &luma), kHrOk);
    EXPECT_EQ(gpu_create_shader_resource_view(heap, 1, picture, &chroma), kHrOk);
    EXPECT_EQ(gpu_create_unordered_access_view(heap, 2, output, nullptr), kHrOk);
    EXPECT_EQ(gpu_queue_create(device, kCommandListDirect, &queue), kHrOk);
    EXPECT_EQ(gpu_command_allocator_create(device, kCommandListDirect, &allocator), kHrOk);
    EXPECT_EQ(gpu_command_list_create(device, kCommandListDirect, allocator, &list), kHrOk);
    EXPECT_EQ(gpu_command_list_close(list), kHrOk);
    EXPECT_EQ(gpu_fence_create(device, 0, &fence), kHrOk);
  }
  ~ConversionRig() {
    gpu_release(fence);
    gpu_release(list);
    gpu_release(allocator);
    gpu_release(queue);
    gpu_release(output);
    gpu_release(picture);
    gpu_release(heap);
    gpu_conversion_pipelines_release(&set);
    EXPECT_EQ(gpu_release(device), 0u);
  }

  // Copies raw planes (luma rows then interleaved chroma rows, tightly packed)
  // into the picture texture.
  void upload(const std::vector<uint8_t>& raw) { ASSERT_TRUE(upload_planes(picture, raw.data(), raw.size())); }

  // Records one conversion and waits for it.
  void convert(const Parameters& p) {
    ASSERT_EQ(gpu_command_list_reset(list, allocator), kHrOk);
    gpu_cmd_set_descriptor_heaps(list, heap);
    gpu_conversion_record(&set, list, GpuTable{heap, 0}, GpuTable{heap, 2}, p, nullptr);
    ASSERT_EQ(gpu_command_list_close(list), kHrOk);
    ASSERT_EQ(gpu_queue_execute(queue, list), kHrOk);
    ASSERT_EQ(gpu_queue_signal(queue, fence, ++fence_value), kHrOk);
    ASSERT_TRUE(gpu_fence_wait_cpu(fence, fence_value, nullptr, 60000));
  }

  // The output rows, tightly packed.
  std::vector<uint8_t> pixels() const {
    GpuPlacedFootprint p;
    const uint8_t* bytes = gpu_texture_plane(output, 0, &p);
    const uint64_t row = uint64_t(p.width) * gpu_format_element_bytes(p.format);
    std::vector<uint8_t> out(row * p.height);
    for (uint32_t y = 0; y < p.height; ++y) std::memcpy(out.data() + y * row, bytes + uint64_t(y) * p.row_pitch, row);
    return out;
  }
};

}  // namespace velio_test
