// The CPU GPU's device: footprints as Direct3D 12 lays them out, queues that
// keep order across threads, fences with events, and device removal.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/platform/gpu/gpu_adapter.h"
#include "engine/platform/gpu/gpu_commands.h"
#include "engine/platform/gpu/gpu_device.h"
#include "engine/platform/gpu/gpu_video.h"
#include "tests/core/test_support.h"

using namespace media::platform;

namespace {

GpuResourceDesc texture(uint32_t w, uint32_t h, uint32_t format) { return gpu_texture2d_desc(w, h, format); }
GpuResourceDesc buffer(uint64_t bytes) { return gpu_buffer_desc(bytes); }

TEST(GpuFootprints, PlanarFormats) {
  struct Row {
    uint32_t w, h, format;
    uint32_t pitch0, pitch1;
    uint64_t offset1, total;
  };
  // Row pitches align to 256, the second plane to 512, the total ends at the
  // last row's bytes.
  const Row rows[] = {
      {1920, 1080, kFormatNv12, 2048, 2048, 2048ull * 1080, 2048ull * 1080 + 2048ull * 539 + 1920},
      {176, 144, kFormatNv12, 256, 256, 256ull * 144, 256ull * 144 + 256ull * 71 + 176},
      {1920, 1080, kFormatP010, 3840, 3840, 3840ull * 1080, 3840ull * 1080 + 3840ull * 539 + 3840},
      {1918, 2, kFormatP010, 3840, 3840, 7680, 7680 + 3836},
  };
  for (const Row& r : rows) {
    GpuPlacedFootprint layouts[2];
    uint32_t count[2];
    uint64_t total = 0;
    gpu_copyable_footprints(texture(r.w, r.h, r.format), 0, 2, 0, layouts, count, nullptr, &total);
    EXPECT_EQ(layouts[0].row_pitch, r.pitch0) << r.w;
    EXPECT_EQ(layouts[1].row_pitch, r.pitch1) << r.w;
    EXPECT_EQ(layouts[1].offset, r.offset1) << r.w;
    EXPECT_EQ(count[1], r.h / 2);
    EXPECT_EQ(total, r.total) << r.w;
  }
  uint64_t total = 0;
  gpu_copyable_footprints(texture(1919, 1080, kFormatNv12), 0, 2, 0, nullptr, nullptr, nullptr, &total);
  EXPECT_EQ(total, kGpuSizeInvalid);
}

TEST(GpuDevice, AdapterAndSupport) {
  GpuDevice* device = nullptr;
  ASSERT_EQ(gpu_device_create(&device), kHrOk);
  GpuAdapterInfo info;
  gpu_device_adapter(device, &info);
  EXPECT_EQ(info.software, 0);
  EXPECT_EQ(info.luid_low, kGpuAdapterLuidLow);
  GpuDecodeSupportQuery q{};
  q.profile = kVideoProfileHevcMain10;
  q.width = 3840;
  q.height = 2160;
  q.format = kFormatP010;
  ASSERT_EQ(gpu_check_decode_support(device, &q), kHrOk);
  EXPECT_EQ(q.support_flags, kDecodeSupportSupported);
  EXPECT_EQ(q.tier, kVideoDecodeTier2);
  EXPECT_NE(q.configuration_flags & kDecodeConfigHeightAlignment, 0u);
  q.format = kFormatNv12;  // Main 10 decodes only into P010
  gpu_check_decode_support(device, &q);
  EXPECT_EQ(q.support_flags, 0u);
  uint32_t s1 = 0, s2 = 0;
  gpu_check_format_support(device, kFormatR16G16Unorm, &s1, &s2);
  EXPECT_NE(s1 & kFormatSupport1ShaderSample, 0u);
  // Default-heap memory is not mappable, as on the real device.
  GpuResource* r = nullptr;
  ASSERT_EQ(gpu_create_committed_resource(device, kGpuHeapDefault, buffer(1024), kStateCommon, &r), kHrOk);
  void* p = nullptr;
  EXPECT_EQ(gpu_resource_map(r, &p), kHrInvalidArg);
  gpu_release(r);
  EXPECT_EQ(gpu_create_committed_resource(device, kGpuHeapUpload, buffer(1024), kStateCommon, &r), kHrInvalidArg);
  gpu_release(r);
  EXPECT_EQ(gpu_release(device), 0u);
}

// One adapter, hardware, the one every device reports; devices at levels up to 12.1.
TEST(GpuDevice, AdapterEnumeration) {
  GpuAdapterInfo first, device_info, past;
  ASSERT_EQ(gpu_enum_adapters(0, &first), kHrOk);
  EXPECT_EQ(first.software, 0);
  EXPECT_EQ(first.luid_low, kGpuAdapterLuidLow);
  EXPECT_EQ(first.luid_high, kGpuAdapterLuidHigh);
  EXPECT_EQ(gpu_enum_adapters(1, &past), kHrDxgiNotFound);
  EXPECT_EQ(past.luid_low, 0u);
  GpuDevice* device = nullptr;
  EXPECT_EQ(gpu_device_create_on_adapter(1, kFeatureLevel11_0, &device), kHrDxgiNotFound);
  EXPECT_EQ(gpu_device_create_on_adapter(0, kFeatureLevel12_1 + 0x100, &device), kHrDxgiUnsupported);
  EXPECT_EQ(device, nullptr);
  ASSERT_EQ(gpu_device_create_on_adapter(0, kFeatureLevel11_0, &device), kHrOk);
  gpu_device_adapter(device, &device_info);
  EXPECT_EQ(std::memcmp(&first, &device_info, sizeof first), 0);
  EXPECT_EQ(gpu_release(device), 0u);
}

// A device with a copy queue, a fence and a copy allocator; at the end
// nothing of the device may be left once they go.
struct CopyQueue {
  GpuDevice* device = nullptr;
  GpuQueue* queue = nullptr;
  GpuFence* fence = nullptr;
  GpuCommandAllocator* allocator = nullptr;
  bool ok = false;
  CopyQueue() {
    ok = gpu_device_create(&device) == kHrOk && gpu_queue_create(device, kCommandListCopy, &queue) == kHrOk &&
         gpu_fence_create(device, 0, &fence) == kHrOk &&
         gpu_command_allocator_create(device, kCommandListCopy, &allocator) == kHrOk;
  }
  ~CopyQueue() {
    if (allocator != nullptr) gpu_release(allocator);
    if (queue != nullptr) gpu_release(queue);
    if (fence != nullptr) gpu_release(fence);
    if (device != nullptr) {
      EXPECT_EQ(gpu_release(device), 0u);
    }
  }
};

// Copies on one queue run in submission order, each signal after the work
// before it; an event set on completion fires once the value is reached.
TEST(GpuQueue, OrderedCopiesAndFenceEvents) {
  CopyQueue q;
  ASSERT_TRUE(q.ok);
  GpuDevice* device = q.device;
  GpuQueue* queue = q.queue;
  GpuFence* fence = q.fence;
  GpuCommandAllocator* allocator = q.allocator;
  GpuResource* upload = nullptr;
  GpuResource* target = nullptr;
  GpuResource* readback = nullptr;
  ASSERT_EQ(gpu_create_committed_resource(device, kGpuHeapUpload, buffer(4096), kStateGenericRead, &upload), kHrOk);
  ASSERT_EQ(gpu_create_committed_resource(device, kGpuHeapDefault, buffer(4096), kStateCommon, &target), kHrOk);
  ASSERT_EQ(gpu_create_committed_resource(device, kGpuHeapReadback, buffer(4096), kStateCopyDest, &readback), kHrOk);
  uint8_t* in = nullptr;
  uint8_t* out = nullptr;
  ASSERT_EQ(gpu_resource_map(upload, reinterpret_cast<void**>(&in)), kHrOk);
  ASSERT_EQ(gpu_resource_map(readback, reinterpret_cast<void**>(&out)), kHrOk);
  GpuCommandList* lists[8] = {};
  for (uint32_t i = 0; i < 8; ++i) {
    std::memset(in + 512 * i, int(i + 1), 512);
    ASSERT_EQ(gpu_command_list_create(device, kCommandListCopy, allocator, &lists[i]), kHrOk);
    gpu_cmd_copy_buffer_region(lists[i], target, 0, upload, 512 * i, 512);   // each overwrites the last
    gpu_cmd_copy_buffer_region(lists[i], readback, 512 * i, target, 0, 512);  // and is read back at once
    ASSERT_EQ(gpu_command_list_close(lists[i]), kHrOk);
    ASSERT_EQ(gpu_queue_execute(queue, lists[i]), kHrOk);
    ASSERT_EQ(gpu_queue_signal(queue, fence, i + 1), kHrOk);
  }
  Event event;
  event_construct(&event);
  uint32_t os_error = 0;
  ASSERT_TRUE(event_create(&event, false, false, &os_error));
  ASSERT_EQ(gpu_fence_set_event_on_completion(fence, 8, &event), kHrOk);
  WaitHandle h = event_wait_handle(&event);
  ASSERT_EQ(wait_any(&h, 1, 5000), kWaitObject0);
  EXPECT_EQ(gpu_fence_completed(fence), 8u);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(out[512 * i + 17], i + 1) << i;
  // A recording error surfaces at close.
  GpuCommandList* bad = nullptr;
  ASSERT_EQ(gpu_command_list_create(device, kCommandListCopy, allocator, &bad), kHrOk);
  gpu_cmd_copy_buffer_region(bad, target, 4000, upload, 0, 512);
  EXPECT_EQ(gpu_command_list_close(bad), kHrInvalidArg);
  gpu_release(bad);
  for (GpuCommandList* l : lists) gpu_release(l);
  gpu_release(upload);
  gpu_release(target);
  gpu_release(readback);
  event_destroy(&event);
}

// A repeat runs its commands again, in order, as often as asked: a copy
// that moves a buffer down by one byte, run once and repeated nine times,
// moves it by ten. A repeat holding a repeat, or starting past the list's
// end, is a recording error.
TEST(GpuQueue, ARepeatRunsItsCommandsAgain) {
  CopyQueue q;
  ASSERT_TRUE(q.ok);
  GpuDevice* device = q.device;
  GpuQueue* queue = q.queue;
  GpuFence* fence = q.fence;
  GpuCommandAllocator* allocator = q.allocator;
  GpuResource* upload = nullptr;
  GpuResource* readback = nullptr;
  ASSERT_EQ(gpu_create_committed_resource(device, kGpuHeapUpload, buffer(1024), kStateGenericRead, &upload), kHrOk);
  ASSERT_EQ(gpu_create_committed_resource(device, kGpuHeapReadback, buffer(1024), kStateCopyDest, &readback), kHrOk);
  uint8_t* in = nullptr;
  uint8_t* out = nullptr;
  ASSERT_EQ(gpu_resource_map(upload, reinterpret_cast<void**>(&in)), kHrOk);
  ASSERT_EQ(gpu_resource_map(readback, reinterpret_cast<void**>(&out)), kHrOk);
  for (uint32_t i = 0; i < 1024; ++i) in[i] = uint8_t(i);
  GpuCommandList* list = nullptr;
  ASSERT_EQ(gpu_command_list_create(device, kCommandListCopy, allocator, &list), kHrOk);
  gpu_cmd_copy_buffer_region(list, readback, 0, upload, 0, 1024);
  gpu_cmd_copy_buffer_region(list, readback, 0, readback, 1, 512);
  gpu_cmd_repeat(list, 1, 9);
  ASSERT_EQ(gpu_command_list_close(list), kHrOk);
  ASSERT_EQ(gpu_queue_execute(queue, list), kHrOk);
  ASSERT_EQ(gpu_queue_signal(queue, fence, 1), kHrOk);
  ASSERT_TRUE(gpu_fence_wait_cpu(fence, 1, nullptr, media::test::kWaitLimitMs));
  for (uint32_t i = 0; i < 500; ++i) ASSERT_EQ(out[i], uint8_t(i + 10)) << i;
  for (const uint32_t first : {1u, 3u}) {
    GpuCommandList* bad = nullptr;
    ASSERT_EQ(gpu_command_list_create(device, kCommandListCopy, allocator, &bad), kHrOk);
    gpu_cmd_copy_buffer_region(bad, readback, 0, upload, 0, 16);
    gpu_cmd_repeat(bad, 0, 2);
    gpu_cmd_repeat(bad, first, 2);
    EXPECT_EQ(gpu_command_list_close(bad), kHrInvalidArg) << first;
    gpu_release(bad);
  }
  gpu_release(list);
  gpu_release(upload);
  gpu_release(readback);
}

// A device with one queue, a gate fence the test opens, a done fence the
// queue signals, and an event to wait for the done fence with.
struct GatedQueue {
  explicit GatedQueue(uint8_t type) {
    event_construct(&event);
    uint32_t os_error = 0;
    ok = gpu_device_create(&device) == kHrOk && gpu_queue_create(device, type, &queue) == kHrOk &&
         gpu_fence_create(device, 0, &gate) == kHrOk && gpu_fence_create(device, 0, &done) == kHrOk &&
         event_create(&event, false, false, &os_error);
  }
  ~GatedQueue() {
    gpu_release(queue);
    gpu_release(gate);
    gpu_release(done);
    event_destroy(&event);
    EXPECT_EQ(gpu_release(device), 0u);
  }
  GpuDevice* device = nullptr;
  GpuQueue* queue = nullptr;
  GpuFence* gate = nullptr;
  GpuFence* done = nullptr;
  Event event;
  bool ok = false;
};

// An idle copy queue may run work on the submitting thread, but nothing may
// overtake a wait still pending: the copy and the signal behind the gate run
// only once it opens, in order, and a wait already satisfied holds nothing up.
// A waiter that arms the same wait again every time it wakes for another
// reason keeps one entry: far more re-arms than the list holds still
// succeed, and the event fires once the value is reached. Distinct waits
// still fill the list and are refused past it.
TEST(GpuFence, ReArmingTheSameWaitKeepsOneEntry) {
  GpuDevice* device = nullptr;
  ASSERT_EQ(gpu_device_create(&device), kHrOk);
  GpuFence* fence = nullptr;
  ASSERT_EQ(gpu_fence_create(device, 0, &fence), kHrOk);
  Event event;
  event_construct(&event);
  uint32_t os_error = 0;
  ASSERT_TRUE(event_create(&event, false, false, &os_error));
  for (uint32_t i = 0; i < 4 * kGpuFenceMaxEvents; ++i) {
    ASSERT_EQ(gpu_fence_set_event_on_completion(fence, 3, &event), kHrOk) << i;
  }
  EXPECT_FALSE(event_try_wait(&event));
  ASSERT_EQ(gpu_fence_signal(fence, 3), kHrOk);
  EXPECT_TRUE(event_try_wait(&event));
  for (uint32_t i = 0; i < kGpuFenceMaxEvents; ++i) {
    ASSERT_EQ(gpu_fence_set_event_on_completion(fence, 10 + i, &event), kHrOk) << i;
  }
  EXPECT_EQ(gpu_fence_set_event_on_completion(fence, 100, &event), kHrOutOfMemory);
  ASSERT_EQ(gpu_fence_signal(fence, 100), kHrOk);
  EXPECT_TRUE(event_try_wait(&event));
  event_destroy(&event);
  gpu_release(fence);
  EXPECT_EQ(gpu_release(device), 0u);
}

// An owner going away takes its waits back: a forgotten wait is never set,
// and another event's wait on the same fence still is.
TEST(GpuFence, AForgottenWaitIsNeverSet) {
  GpuDevice* device = nullptr;
  ASSERT_EQ(gpu_device_create(&device), kHrOk);
  GpuFence* fence = nullptr;
  ASSERT_EQ(gpu_fence_create(device, 0, &fence), kHrOk);
  Event gone, other;
  event_construct(&gone);
  event_construct(&other);
  uint32_t os_error = 0;
  ASSERT_TRUE(event_create(&gone, false, false, &os_error));
  ASSERT_TRUE(event_create(&other, false, false, &os_error));
  ASSERT_EQ(gpu_fence_set_event_on_completion(fence, 2, &gone), kHrOk);
  ASSERT_EQ(gpu_fence_set_event_on_completion(fence, 3, &gone), kHrOk);
  ASSERT_EQ(gpu_fence_set_event_on_completion(fence, 2, &other), kHrOk);
  gpu_fence_forget_event(fence, &gone);
  ASSERT_EQ(gpu_fence_signal(fence, 5), kHrOk);
  EXPECT_FALSE(event_try_wait(&gone));
  EXPECT_TRUE(event_try_wait(&other));
  event_destroy(&gone);
  event_destroy(&other);
  gpu_release(fence);
  EXPECT_EQ(gpu_release(device), 0u);
}

TEST(GpuQueue, NothingOvertakesAPendingWait) {
  GatedQueue q(kCommandListCopy);
  ASSERT_TRUE(q.ok);
  GpuResource* upload = nullptr;
  GpuResource* readback = nullptr;
  ASSERT_EQ(gpu_create_committed_resource(q.device, kGpuHeapUpload, buffer(4096), kStateGenericRead, &upload), kHrOk);
  ASSERT_EQ(gpu_create_committed_resource(q.device, kGpuHeapReadback, buffer(4096), kStateCopyDest, &readback),
            kHrOk);
  uint8_t* in = nullptr;
  uint8_t* out = nullptr;
  ASSERT_EQ(gpu_resource_map(upload, reinterpret_cast<void**>(&in)), kHrOk);
  ASSERT_EQ(gpu_resource_map(readback, reinterpret_cast<void**>(&out)), kHrOk);
  std::memset(in, 7, 4096);
  GpuCommandAllocator* allocator = nullptr;
  ASSERT_EQ(gpu_command_allocator_create(q.device, kCommandListCopy, &allocator), kHrOk);
  GpuCommandList* lists[2] = {};
  for (uint32_t i = 0; i < 2; ++i) {
    ASSERT_EQ(gpu_command_list_create(q.device, kCommandListCopy, allocator, &lists[i]), kHrOk);
    gpu_cmd_copy_buffer_region(lists[i], readback, 2048 * i, upload, 0, 2048);
    ASSERT_EQ(gpu_command_list_close(lists[i]), kHrOk);
  }
  ASSERT_EQ(gpu_queue_wait(q.queue, q.gate, 1), kHrOk);
  ASSERT_EQ(gpu_queue_execute(q.queue, lists[0]), kHrOk);
  ASSERT_EQ(gpu_queue_signal(q.queue, q.done, 1), kHrOk);
  ASSERT_EQ(gpu_fence_set_event_on_completion(q.done, 1, &q.event), kHrOk);
  WaitHandle h = event_wait_handle(&q.event);
  EXPECT_EQ(wait_any(&h, 1, 50), kWaitTimeout);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(gpu_fence_completed(q.done), 0u);
  ASSERT_EQ(gpu_fence_signal(q.gate, 1), kHrOk);
  ASSERT_EQ(wait_any(&h, 1, 5000), kWaitObject0);
  EXPECT_EQ(out[0], 7);
  // The gate is open now: waiting on it again delays nothing.
  ASSERT_EQ(gpu_queue_wait(q.queue, q.gate, 1), kHrOk);
  ASSERT_EQ(gpu_queue_execute(q.queue, lists[1]), kHrOk);
  ASSERT_EQ(gpu_queue_signal(q.queue, q.done, 2), kHrOk);
  ASSERT_EQ(gpu_fence_set_event_on_completion(q.done, 2, &q.event), kHrOk);
  ASSERT_EQ(wait_any(&h, 1, 5000), kWaitObject0);
  EXPECT_EQ(out[2048], 7);
  EXPECT_EQ(q.queue->executed_lists.load(), 2u);
  for (GpuCommandList* l : lists) gpu_release(l);
  gpu_release(allocator);
  gpu_release(upload);
  gpu_release(readback);
}

// A queue waiting on a fence that nobody signals is released by removal:
// fences read all ones, pending events fire, calls answer device removed.
TEST(GpuQueue, RemovalEndsWaitsAndReadsAllOnes) {
  GpuDevice* device = nullptr;
  ASSERT_EQ(gpu_device_create(&device), kHrOk);
  GpuQueue* queue = nullptr;
  GpuFence* gate = nullptr;
  GpuFence* done = nullptr;
  ASSERT_EQ(gpu_queue_create(device, kCommandListVideoDecode, &queue), kHrOk);
  ASSERT_EQ(gpu_fence_create(device, 0, &gate), kHrOk);
  ASSERT_EQ(gpu_fence_create(device, 0, &done), kHrOk);
  ASSERT_EQ(gpu_queue_wait(queue, gate, 1), kHrOk);
  ASSERT_EQ(gpu_queue_signal(queue, done, 1), kHrOk);
  Event event;
  event_construct(&event);
  uint32_t os_error = 0;
  ASSERT_TRUE(event_create(&event, false, false, &os_error));
  ASSERT_EQ(gpu_fence_set_event_on_completion(done, 1, &event), kHrOk);
  WaitHandle h = event_wait_handle(&event);
  EXPECT_EQ(wait_any(&h, 1, 50), kWaitTimeout);
  EXPECT_EQ(gpu_fence_completed(done), 0u);
  gpu_device_inject_removal(device, kHrDeviceHung);
  EXPECT_EQ(wait_any(&h, 1, 5000), kWaitObject0);
  EXPECT_EQ(gpu_fence_completed(done), UINT64_MAX);
  EXPECT_EQ(gpu_device_removed_reason(device), kHrDeviceHung);
  EXPECT_EQ(gpu_fence_signal(done, 2), kHrDeviceRemoved);
  EXPECT_EQ(gpu_queue_signal(queue, done, 3), kHrDeviceRemoved);
  GpuFence* late = nullptr;
  EXPECT_EQ(gpu_fence_create(device, 0, &late), kHrDeviceRemoved);
  gpu_release(queue);
  gpu_release(gate);
  gpu_release(done);
  event_destroy(&event);
  EXPECT_EQ(gpu_release(device), 0u);
}

}  // namespace
