// The CPU GPU's compute side: views, root signatures and pipelines refuse
// what the runtime refuses; dispatches give the same bytes on any pool size,
// keep what they bind alive, end early on removal; copies and timestamps.
#include <gtest/gtest.h>

#include <chrono>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/platform/gpu/gpu_dispatch.h"
#include "tests/core/test_support.h"
#include "tests/platform/thread_sched_probe.h"

using namespace media::platform;

namespace {

// Writes, per thread, a hash of its position and the root constant into an
// R32F texture (u0, table 1) and adds its x to a raw buffer word (root UAV 2).
void fill_kernel(const GpuBindings& b, uint32_t gx, uint32_t gy, uint32_t) {
  // Parameter 1 is the table and 0 the slot inside it. The indices here and below must match the
  // order of params in ComputeRig, which puts the constants at 0, the table at 1 and the root UAV
  // at 2.
  const GpuView* out = gpu_bound_view(b, 1, 0);
  const uint32_t k = gpu_bound_constants(b, 0)[0];
  uint64_t bytes = 0;
  // Groups of one dispatch may run on several pool threads and all add to this one word, so it has
  // to be atomic. Relaxed order is enough, as the tests read the total after the fence wait.
  auto* sum = reinterpret_cast<std::atomic<uint32_t>*>(gpu_bound_root_view(b, 2, &bytes));
  for (uint32_t ty = 0; ty < 8; ++ty) {
    for (uint32_t tx = 0; tx < 8; ++tx) {
      const uint32_t x = gx * 8 + tx, y = gy * 8 + ty;
      // Groups on the right and bottom edges reach past a texture whose size is no multiple of 8.
      // Skipping those threads keeps the write inside the rows and leaves their x out of the sum.
      if (x >= out->width || y >= out->height) continue;
      // Unsigned products wrap, so the value depends on x, y and k alone and not on which thread
      // or group order wrote it. That is what lets tests compare whole textures byte for byte.
      float v = float((x * 2654435761u) ^ (y * 40503u) ^ k) * 1e-6f;
      std::memcpy(gpu_view_bytes(out) + uint64_t(y) * out->row_pitch + x * 4, &v, 4);
      sum->fetch_add(x, std::memory_order_relaxed);
    }
  }
}
const GpuKernel kFill{"fill", 8, 8, 1, fill_kernel};

// UINT32_MAX matches no group index a dispatch can reach, so the kernel behaves like the fill
// until a test stores a column here. It is atomic because pool threads read it while they run
// groups.
std::atomic<uint32_t> g_removal_group{UINT32_MAX};
void removing_kernel(const GpuBindings& b, uint32_t gx, uint32_t gy, uint32_t gz) {
  // The test is on gx alone, so each group of that column that still runs asks for the removal
  // again, and then fills its texels as usual.
  if (gx == g_removal_group.load()) gpu_device_inject_removal(b.pipeline->device, kHrDeviceRemoved);
  fill_kernel(b, gx, gy, gz);
}
const GpuKernel kRemoving{"removing", 8, 8, 1, removing_kernel};

// Holds one of each object a dispatch needs, wired to fit the kernel's bindings. The constructor
// uses EXPECT, so a failed creation is reported but does not stop the test, and the pointer
// concerned may stay null.
struct ComputeRig {
  GpuDevice* device = nullptr;
  GpuRootSignature* root = nullptr;
  GpuPipeline* pipeline = nullptr;
  GpuDescriptorHeap* heap = nullptr;
  GpuQueue* queue = nullptr;
  GpuCommandAllocator* allocator = nullptr;
  GpuCommandList* list = nullptr;
  GpuFence* fence = nullptr;
  GpuResource* texture = nullptr;
  GpuResource* sum = nullptr;
  ComputeRig(uint32_t w, uint32_t h, const GpuKernel* kernel = &kFill) {
    EXPECT_EQ(gpu_device_create(&device), kHrOk);
    // One UAV at register 0, space 0. The root UAV below takes register 1, since two parameters
    // claiming the same register of one space would be refused.
    const GpuDescriptorRange uav{kRangeUav, 1, 0, 0, kRangeAppend};
    const GpuRootParameter params[3] = {
        {kRootConstants, 0, 0, 1, 0, nullptr}, {kRootTable, 0, 0, 0, 1, &uav}, {kRootUav, 1, 0, 0, 0, nullptr}};
    const GpuRootSignatureDesc desc{1, 3, params, 0, nullptr, 0};
    EXPECT_EQ(gpu_root_signature_create(device, desc, &root), kHrOk);
    const GpuKernelBytecode code = gpu_kernel_bytecode(kernel);
    EXPECT_EQ(gpu_compute_pipeline_create(device, root, &code, sizeof code, &pipeline), kHrOk);
    // Four slots: the texture's UAV goes into slot 0 and slots 1 to 3 stay free for tests that
    // make views of their own. Index 4 is the first one out of range.
    EXPECT_EQ(gpu_descriptor_heap_create(device, kDescriptorHeapCbvSrvUav, 4, 1, &heap), kHrOk);
    EXPECT_EQ(gpu_create_committed_resource(device, kGpuHeapDefault, gpu_texture2d_desc(w, h, kFormatR32Float),
                                            kStateCommon, &texture), kHrOk);
    EXPECT_EQ(gpu_create_committed_resource(device, kGpuHeapDefault, gpu_buffer_desc(256), kStateCommon, &sum), kHrOk);
    EXPECT_EQ(gpu_create_unordered_access_view(heap, 0, texture, nullptr), kHrOk);
    EXPECT_EQ(gpu_queue_create(device, kCommandListDirect, &queue), kHrOk);
    EXPECT_EQ(gpu_command_allocator_create(device, kCommandListDirect, &allocator), kHrOk);
    // The list comes out open, so record() can follow at once. A test that wants to reset it has
    // to close it first.
    EXPECT_EQ(gpu_command_list_create(device, kCommandListDirect, allocator, &list), kHrOk);
    EXPECT_EQ(gpu_fence_create(device, 0, &fence), kHrOk);
  }
  // The constants, table and view address parameters of the root signature by index, so the
  // signature is set before them. The dispatch comes last because it uses whatever is bound at
  // that point.
  void record(uint32_t constant, uint32_t gx, uint32_t gy) {
    gpu_cmd_set_descriptor_heaps(list, heap);
    gpu_cmd_set_compute_root_signature(list, root);
    gpu_cmd_set_pipeline(list, pipeline);
    gpu_cmd_set_compute_root_constants(list, 0, 1, &constant, 0);
    gpu_cmd_set_compute_root_table(list, 1, heap, 0);
    gpu_cmd_set_compute_root_view(list, 2, sum, 0);
    gpu_cmd_dispatch(list, gx, gy, 1);
  }
  // Runs the list and waits (bounded) for it: true when the fence reached 1.
  bool run() {
    // The recording calls return nothing to their caller; a refused one shows up as a failed
    // close, and then nothing is submitted.
    if (gpu_command_list_close(list) != kHrOk) return false;
    EXPECT_EQ(gpu_queue_execute(queue, list), kHrOk);
    // The fence value is fixed at 1, so this serves one run per rig: a second wait for 1 would
    // find it already reached.
    EXPECT_EQ(gpu_queue_signal(queue, fence, 1), kHrOk);
    return gpu_fence_wait_cpu(fence, 1, nullptr, media::test::kWaitLimitMs);
  }
  // Returns the texture's rows at full pitch followed by the four bytes of the sum. Row padding is
  // included, so a stray write past the last texel of a row would show as a difference too. Call
  // it after run() has returned true, when no group is still writing.
  std::vector<uint8_t> bytes() const {
    GpuPlacedFootprint p;
    const uint8_t* t = gpu_texture_plane(texture, 0, &p);
    std::vector<uint8_t> out(t, t + uint64_t(p.row_pitch) * p.height);
    const uint8_t* s = sum->memory;
    out.insert(out.end(), s, s + 4);
    return out;
  }
  // Tests may let members go early, provided they null them as gpu_release_and_null does;
  // otherwise the reference would be dropped twice here.
  ~ComputeRig() {
    gpu_release(fence);
    gpu_release(list);
    gpu_release(allocator);
    gpu_release(queue);
    gpu_release(texture);
    gpu_release(sum);
    gpu_release(heap);
    gpu_release(pipeline);
    gpu_release(root);
    // The device goes last and must reach zero, so an object leaked by a test that still holds the
    // device fails here. Tests therefore release their own objects before the rig leaves scope.
    EXPECT_EQ(gpu_release(device), 0u);
  }
};

TEST(GpuCompute, RootSignatureRefusals) {
  GpuDevice* device = nullptr;
  ASSERT_EQ(gpu_device_create(&device), kHrOk);
  // Fields run kind, count, first register, space, offset. This range covers t0 and t1, so it
  // collides with srv_at1 below, which starts at t1.
  const GpuDescriptorRange srv2{kRangeSrv, 2, 0, 0, kRangeAppend};
  const GpuDescriptorRange srv_at1{kRangeSrv, 1, 1, 0, kRangeAppend};
  const GpuDescriptorRange empty{kRangeSrv, 0, 0, 0, kRangeAppend};
  // The SRV at t5 clashes with nothing, which leaves the sampler beside it as the reason for the
  // refusal.
  const GpuDescriptorRange mixed[2] = {{kRangeSrv, 1, 5, 0, kRangeAppend}, {kRangeSampler, 1, 0, 0, kRangeAppend}};
  const GpuStaticSampler good{kFilterMinMagLinearMipPoint, kAddressClamp, kAddressClamp, kAddressClamp, 0.f, 1e30f,
                              kComparisonNever, 0, 0};
  // Each bad sampler is the good one with a single rule broken: an address mode that does not
  // exist, or a minimum LOD of 2 above a maximum of 1.
  GpuStaticSampler bad_address = good;
  bad_address.address_v = 9;
  GpuStaticSampler bad_lod = good;
  bad_lod.min_lod = 2.f;
  bad_lod.max_lod = 1.f;
  struct Row {
    const char* what;
    uint32_t version;
    // Parameters point at the ranges declared above, which must outlive the rows. An empty vector
    // is valid input and leaves the sampler as the one thing under test.
    std::vector<GpuRootParameter> params;
    const GpuStaticSampler* sampler;
    uint32_t expected;
  };
  // Cost is counted in 32-bit words: a table takes 1, a root view 2 and a constant 1 each. The
  // first row costs 1 + 44 + 2 = 47 and passes, while 63 constants and a root view make 65, one
  // over the limit of 64.
  const Row rows[] = {
      {"a table, constants and root views", 1,
       {{kRootTable, 0, 0, 0, 1, &srv2}, {kRootConstants, 0, 0, 44, 0, nullptr}, {kRootUav, 1, 0, 0, 0, nullptr}},
       &good, kHrOk},
      {"version 2", 2, {{kRootConstants, 0, 0, 1, 0, nullptr}}, nullptr, kHrInvalidArg},
      {"no constants", 1, {{kRootConstants, 0, 0, 0, 0, nullptr}}, nullptr, kHrInvalidArg},
      {"cost above 64 words", 1, {{kRootConstants, 0, 0, 63, 0, nullptr}, {kRootUav, 0, 0, 0, 0, nullptr}}, nullptr,
       kHrInvalidArg},
      {"empty table", 1, {{kRootTable, 0, 0, 0, 0, nullptr}}, nullptr, kHrInvalidArg},
      {"empty range", 1, {{kRootTable, 0, 0, 0, 1, &empty}}, nullptr, kHrInvalidArg},
      {"samplers mixed into a view table", 1, {{kRootTable, 0, 0, 0, 2, mixed}}, nullptr, kHrInvalidArg},
      {"t1 twice", 1, {{kRootTable, 0, 0, 0, 1, &srv2}, {kRootTable, 0, 0, 0, 1, &srv_at1}}, nullptr, kHrInvalidArg},
      {"b0 twice", 1, {{kRootConstants, 0, 0, 1, 0, nullptr}, {kRootCbv, 0, 0, 0, 0, nullptr}}, nullptr,
       kHrInvalidArg},
      {"same register, other space", 1, {{kRootUav, 0, 0, 0, 0, nullptr}, {kRootUav, 0, 1, 0, 0, nullptr}}, nullptr,
       kHrOk},
      {"unknown kind", 1, {{7, 0, 0, 0, 0, nullptr}}, nullptr, kHrInvalidArg},
      {"sampler address mode", 1, {}, &bad_address, kHrInvalidArg},
      {"sampler LOD range", 1, {}, &bad_lod, kHrInvalidArg},
  };
  for (const Row& r : rows) {
    GpuRootSignature* root = nullptr;
    const GpuRootSignatureDesc desc{r.version, uint32_t(r.params.size()), r.params.data(), r.sampler ? 1u : 0u,
                                    r.sampler, 0};
    EXPECT_EQ(gpu_root_signature_create(device, desc, &root), r.expected) << r.what;
    // A refusal must also leave the out pointer null, not just return the error.
    EXPECT_EQ(root != nullptr, r.expected == kHrOk) << r.what;
    gpu_release(root);
  }
  EXPECT_EQ(gpu_release(device), 0u);
}

TEST(GpuCompute, ViewAndPipelineRefusals) {
  ComputeRig rig(16, 16);
  GpuResource *nv12 = nullptr, *upload = nullptr;
  ASSERT_EQ(gpu_create_committed_resource(rig.device, kGpuHeapDefault, gpu_texture2d_desc(64, 32, kFormatNv12),
                                          kStateCommon, &nv12), kHrOk);
  ASSERT_EQ(gpu_create_committed_resource(rig.device, kGpuHeapUpload, gpu_buffer_desc(1024), kStateGenericRead,
                                          &upload), kHrOk);
  // An unknown format lets the plane decide. Plane 1 of a 64 x 32 NV12 texture holds half-size
  // pairs of bytes, hence the R8G8 format and the width of 32 checked below.
  GpuViewDesc chroma{kFormatUnknown, 1, 0, 0, 0};
  EXPECT_EQ(gpu_create_shader_resource_view(rig.heap, 1, nv12, &chroma), kHrOk);
  EXPECT_EQ(rig.heap->views[1].format, uint32_t(kFormatR8G8Unorm));
  EXPECT_EQ(rig.heap->views[1].width, 32u);
  GpuViewDesc plane2{kFormatUnknown, 2, 0, 0, 0};
  GpuViewDesc wrong_format{kFormatR16Unorm, 0, 0, 0, 0};
  // With no stride given an element is 4 bytes, so the 1024-byte buffer has 256 of them. 192 + 64
  // ends exactly at 256 and fits; 193 + 64 = 257 is one too many.
  GpuViewDesc range_ok{kFormatUnknown, 0, 192, 64, 0};
  GpuViewDesc range_out{kFormatUnknown, 0, 193, 64, 0};
  GpuViewDesc no_elements{kFormatUnknown, 0, 0, 0, 16};
  EXPECT_EQ(gpu_create_shader_resource_view(rig.heap, 2, nv12, &plane2), kHrInvalidArg);
  EXPECT_EQ(rig.heap->views[2].kind, kViewNone);
  EXPECT_EQ(gpu_create_shader_resource_view(rig.heap, 2, nv12, &wrong_format), kHrInvalidArg);
  EXPECT_EQ(gpu_create_unordered_access_view(rig.heap, 2, nv12, nullptr), kHrInvalidArg);
  // The same range passes as a shader resource view on the next line, so it is the upload heap
  // that rules out unordered access.
  EXPECT_EQ(gpu_create_unordered_access_view(rig.heap, 2, upload, &range_ok), kHrInvalidArg);
  EXPECT_EQ(gpu_create_shader_resource_view(rig.heap, 2, upload, &range_ok), kHrOk);
  // Slot 2 holds a good view at this point. The refusal clears it and drops its reference to the
  // buffer, which the release count further down depends on.
  EXPECT_EQ(gpu_create_shader_resource_view(rig.heap, 2, upload, &range_out), kHrInvalidArg);
  EXPECT_EQ(gpu_create_shader_resource_view(rig.heap, 2, upload, &no_elements), kHrInvalidArg);
  EXPECT_EQ(gpu_create_shader_resource_view(rig.heap, 4, upload, &range_ok), kHrInvalidArg);
  // A constant buffer view needs a size that is a multiple of 256, so 100 fails. 768 + 256 = 1024
  // ends right at the buffer's end and passes.
  EXPECT_EQ(gpu_create_constant_buffer_view(rig.heap, 3, upload, 0, 100), kHrInvalidArg);
  EXPECT_EQ(gpu_create_constant_buffer_view(rig.heap, 3, upload, 768, 256), kHrOk);
  GpuDescriptorHeap* rtv = nullptr;
  EXPECT_EQ(gpu_descriptor_heap_create(rig.device, kDescriptorHeapRtv, 2, 1, &rtv), kHrInvalidArg);
  EXPECT_EQ(gpu_descriptor_heap_create(rig.device, kDescriptorHeapCbvSrvUav, 0, 1, &rtv), kHrInvalidArg);
  // The same heap type and size were refused above with the flag at 1; with 0 the heap is made.
  ASSERT_EQ(gpu_descriptor_heap_create(rig.device, kDescriptorHeapRtv, 2, 0, &rtv), kHrOk);
  EXPECT_EQ(gpu_create_render_target_view(rtv, 0, rig.texture), kHrOk);
  EXPECT_EQ(gpu_create_render_target_view(rtv, 1, nv12), kHrInvalidArg);
  EXPECT_EQ(gpu_create_shader_resource_view(rtv, 1, rig.texture, nullptr), kHrInvalidArg);
  gpu_release(rtv);

  // A view keeps its resource: released by its creator, it lives on in the heap.
  EXPECT_EQ(gpu_release(nv12), 1u);
  EXPECT_EQ(gpu_release(upload), 1u);  // the CBV at 3; the refused views emptied slot 2

  const GpuKernel no_entry{"none", 8, 8, 1, nullptr};
  // 64 x 32 x 1 is 2,048 threads, above the 1,024 that a D3D12 group may have. The entry function
  // is a real one, so the size is what gets refused.
  const GpuKernel too_big{"big", 64, 32, 1, fill_kernel};
  const GpuKernelBytecode codes[2] = {gpu_kernel_bytecode(&no_entry), gpu_kernel_bytecode(&too_big)};
  GpuPipeline* p = nullptr;
  for (const GpuKernelBytecode& c : codes) EXPECT_EQ(gpu_compute_pipeline_create(rig.device, rig.root, &c, sizeof c, &p), kHrInvalidArg);
  const uint32_t junk[4] = {1, 2, 3, 4};
  EXPECT_EQ(gpu_compute_pipeline_create(rig.device, rig.root, junk, sizeof junk, &p), kHrInvalidArg);
  EXPECT_EQ(gpu_compute_pipeline_create(rig.device, nullptr, &codes[0], sizeof codes[0], &p), kHrInvalidArg);
  EXPECT_EQ(p, nullptr);

  // The creation-failure hook: the next two creations of any kind fail.
  gpu_device_fail_next_creations(rig.device, 2);
  GpuResource* r = nullptr;
  GpuDescriptorHeap* h = nullptr;
  // The two failures are spent on different kinds of object, a resource and then a heap, which
  // shows that the count is shared. The third creation succeeds.
  EXPECT_EQ(gpu_create_committed_resource(rig.device, kGpuHeapDefault, gpu_buffer_desc(64), kStateCommon, &r),
            kHrOutOfMemory);
  EXPECT_EQ(gpu_descriptor_heap_create(rig.device, kDescriptorHeapCbvSrvUav, 1, 1, &h), kHrOutOfMemory);
  EXPECT_EQ(gpu_descriptor_heap_create(rig.device, kDescriptorHeapCbvSrvUav, 1, 1, &h), kHrOk);
  gpu_release(h);
}

TEST(GpuCompute, DispatchRecordingRefusals) {
  ComputeRig rig(16, 16);
  struct Row {
    const char* what;
    // -1 matches no step, so nothing is left out and the group count alone decides the result.
    int skip;  // the recording step left out
    uint32_t gx;
  };
  // Steps: 0 heap, 1 signature, 2 pipeline, 3 constants, 4 table, 5 root view.
  const Row rows[] = {{"complete", -1, 2}, {"no heap", 0, 2}, {"no pipeline", 2, 2}, {"constants unset", 3, 2},
                      {"table unset", 4, 2}, {"root view unset", 5, 2}, {"zero groups", -1, 0},
                      {"65,536 groups", -1, 65536}};
  ASSERT_EQ(gpu_command_list_close(rig.list), kHrOk);  // created open
  for (const Row& r : rows) {
    // Each row starts from a fresh reset, which also has to work after a close that reported an
    // error: one refused recording must not spoil the next.
    ASSERT_EQ(gpu_command_list_reset(rig.list, rig.allocator), kHrOk);
    const uint32_t k = 0;
    if (r.skip != 0) gpu_cmd_set_descriptor_heaps(rig.list, rig.heap);
    if (r.skip != 1) gpu_cmd_set_compute_root_signature(rig.list, rig.root);
    if (r.skip != 2) gpu_cmd_set_pipeline(rig.list, rig.pipeline);
    if (r.skip != 3) gpu_cmd_set_compute_root_constants(rig.list, 0, 1, &k, 0);
    if (r.skip != 4) gpu_cmd_set_compute_root_table(rig.list, 1, rig.heap, 0);
    if (r.skip != 5) gpu_cmd_set_compute_root_view(rig.list, 2, rig.sum, 0);
    gpu_cmd_dispatch(rig.list, r.gx, 2, 1);
    // Of these rows just the complete one may close cleanly. 65,536 groups is one more than D3D12
    // allows along an axis.
    EXPECT_EQ(gpu_command_list_close(rig.list), r.skip == -1 && r.gx == 2 ? kHrOk : kHrInvalidArg) << r.what;
  }
  // Misuse of single calls: a table past the heap's end, two constants into one.
  ASSERT_EQ(gpu_command_list_reset(rig.list, rig.allocator), kHrOk);
  gpu_cmd_set_descriptor_heaps(rig.list, rig.heap);
  gpu_cmd_set_compute_root_signature(rig.list, rig.root);
  // The heap ends at slot 3, so a table starting at 4 has no descriptor to read. No dispatch
  // follows: the bad call alone must fail the close.
  gpu_cmd_set_compute_root_table(rig.list, 1, rig.heap, 4);
  EXPECT_EQ(gpu_command_list_close(rig.list), kHrInvalidArg);
  ASSERT_EQ(gpu_command_list_reset(rig.list, rig.allocator), kHrOk);
  gpu_cmd_set_compute_root_signature(rig.list, rig.root);
  const uint32_t two[2] = {1, 2};
  gpu_cmd_set_compute_root_constants(rig.list, 0, 2, two, 0);
  EXPECT_EQ(gpu_command_list_close(rig.list), kHrInvalidArg);
}

TEST(GpuCompute, PoolSizeDoesNotChangeTheBytes) {
  std::vector<uint8_t> reference;
  for (uint32_t threads : {1u, 3u, 8u}) {
    ComputeRig rig(203, 77);  // partial groups on both axes
    ASSERT_EQ(gpu_device_set_worker_count(rig.device, threads), kHrOk);
    EXPECT_EQ(rig.device->worker_count, threads);
    // 26 x 10 groups of 8 x 8 cover 208 x 80 threads, just enough for the 203 x 77 texture.
    rig.record(0xABCD, 26, 10);
    ASSERT_TRUE(rig.run());
    const std::vector<uint8_t> got = rig.bytes();
    uint32_t sum = 0;
    std::memcpy(&sum, rig.sum->memory, 4);
    // Each of the 77 rows adds 0 to 202, which is 20,503, so the total is 1,578,731. A lost or
    // repeated group would generally change it, and the buffer must have started at zero.
    EXPECT_EQ(sum, 77u * (202u * 203u / 2u));
    // The single-worker run comes first and sets the bytes that the runs with 3 and 8 workers must
    // match.
    if (reference.empty()) {
      reference = got;
    } else {
      EXPECT_EQ(got, reference) << threads << " threads";
    }
  }
  ComputeRig rig(8, 8);
  EXPECT_EQ(gpu_device_set_worker_count(rig.device, 0), kHrInvalidArg);
  EXPECT_EQ(gpu_device_set_worker_count(rig.device, 65), kHrInvalidArg);
}

// The pool takes the processors the creating thread may run on, never
// more: n of them give n - 1 pool threads beside the queue thread, each in
// the batch policy below normal; one gives none, the queue thread running
// every group itself.
TEST(GpuCompute, PoolFollowsTheAffinityMask) {
  const cpu_set_t all = velio_test::first_cpus_of_mask(CPU_SETSIZE);
  const int usable = CPU_COUNT(&all);
  // The pid is also the thread id of the main thread, so this is the nice level the pool's offset
  // of 5 is measured from.
  const int base = velio_test::thread_sched_of(getpid()).nice;
  for (int n : {1, 2, 3}) {
    // A machine or container with fewer processors runs the smaller cases and skips the rest
    // without failing.
    if (n > usable) break;
    // sched_setaffinity with 0 changes the calling thread, so the narrowed mask lives and dies
    // with this helper and the test runner keeps its own. The rig is built in here because the
    // creating thread's mask is the one that counts. An ASSERT leaves just this lambda, not the
    // whole test.
    std::thread t([n, base] {
      const cpu_set_t mask = velio_test::first_cpus_of_mask(n);
      ASSERT_EQ(sched_setaffinity(0, sizeof mask, &mask), 0);
      // Threads that already carry the name are noted first, so that the difference taken later
      // contains this rig's pool threads and no older ones.
      const std::vector<pid_t> before = velio_test::threads_named("gpu pool");
      ComputeRig rig(203, 77);
      EXPECT_EQ(rig.device->worker_count, uint32_t(n));
      ASSERT_NE(rig.device->pool, nullptr);
      EXPECT_EQ(rig.device->pool->thread_count, uint32_t(n - 1));
      // The groups run, with or without pool threads.
      rig.record(0xABCD, 26, 10);
      ASSERT_TRUE(rig.run());
      uint32_t sum = 0;
      std::memcpy(&sum, rig.sum->memory, 4);
      EXPECT_EQ(sum, 77u * (202u * 203u / 2u)) << n;
      // Each pool thread names itself and takes its level once it first
      // runs, which on a busy machine can be after the groups above ran.
      std::vector<pid_t> added;
      const auto settled = [&] {
        // The list is rebuilt on each poll, so after the wait it holds the last look and not a
        // pile of earlier ones. With n = 1 it must stay empty, and the wait can end at once.
        added.clear();
        for (pid_t tid : velio_test::threads_named("gpu pool")) {
          if (std::find(before.begin(), before.end(), tid) == before.end()) added.push_back(tid);
        }
        if (added.size() != size_t(n - 1)) return false;
        for (pid_t tid : added) {
          const velio_test::ThreadSched s = velio_test::thread_sched_of(tid);
          if (!s.read || s.policy != SCHED_BATCH || s.nice != base + 5) return false;
        }
        return true;
      };
      media::test::wait_until(settled);

      // The outcome of the wait is ignored on purpose of these checks: on a timeout they fail one
      // by one and tell whether the count, the policy or the nice level was off.
      EXPECT_EQ(added.size(), size_t(n - 1));
      for (pid_t tid : added) {
        const velio_test::ThreadSched s = velio_test::thread_sched_of(tid);
        ASSERT_TRUE(s.read);
        EXPECT_EQ(s.policy, SCHED_BATCH) << tid;
        EXPECT_EQ(s.nice, base + 5) << tid;
      }
    });
    // Joining before the next n keeps two rigs and their pools from overlapping.
    t.join();
  }
}

TEST(GpuCompute, AListKeepsWhatItBinds) {
  ComputeRig rig(64, 64);
  rig.record(7, 8, 8);
  ASSERT_EQ(gpu_command_list_close(rig.list), kHrOk);
  // The queue is held before the list is submitted, so the dispatch cannot run until the releases
  // below are done.
  gpu_queue_hold(rig.queue, true);
  ASSERT_EQ(gpu_queue_execute(rig.queue, rig.list), kHrOk);
  ASSERT_EQ(gpu_queue_signal(rig.queue, rig.fence, 1), kHrOk);
  // Everything the dispatch reads is let go by its owner while it waits.
  GpuResource* texture = rig.texture;
  gpu_add_ref(texture);  // the test's own look afterwards
  // Nulling the members as well keeps the rig's destructor from releasing them a second time. From
  // here on the submitted list has to keep the bound objects alive.
  gpu_release_and_null(rig.texture);
  gpu_release_and_null(rig.sum);
  gpu_release_and_null(rig.heap);
  gpu_release_and_null(rig.pipeline);
  gpu_release_and_null(rig.root);
  // Gives a queue that ignored the hold time to reach the signal, so that the zero below means
  // something.
  thread_sleep_ms(20);
  EXPECT_EQ(gpu_fence_completed(rig.fence), 0u);  // held
  gpu_queue_hold(rig.queue, false);
  ASSERT_TRUE(gpu_fence_wait_cpu(rig.fence, 1, nullptr, media::test::kWaitLimitMs));
  GpuPlacedFootprint p;
  const uint8_t* t = gpu_texture_plane(texture, 0, &p);
  float v = 0;
  // Reads the last texel, x = 63 and y = 63, with the root constant 7. The expected value repeats
  // the kernel's formula, so an exact float comparison is right.
  std::memcpy(&v, t + p.row_pitch * 63 + 63 * 4, 4);
  EXPECT_EQ(v, float((63u * 2654435761u) ^ (63u * 40503u) ^ 7u) * 1e-6f);
  // The test's extra reference must go before the rig's destructor checks the device count.
  gpu_release(texture);
}

TEST(GpuCompute, RemovalMidDispatchEndsIt) {
  ComputeRig rig(512, 512, &kRemoving);
  // The dispatch is 64 groups wide, so column 10 exists and is reached with many groups still to
  // go. It is set before the list is submitted, as groups may start right away.
  g_removal_group = 10;
  rig.record(1, 64, 64);
  ASSERT_EQ(gpu_command_list_close(rig.list), kHrOk);
  ASSERT_EQ(gpu_queue_execute(rig.queue, rig.list), kHrOk);
  // The removal may strike before or after this call, so its result is left unchecked.
  gpu_queue_signal(rig.queue, rig.fence, 1);
  // The fence reads all ones once removed; the queue drops the rest.
  media::test::wait_until([&] { return gpu_fence_completed(rig.fence) == UINT64_MAX; });
  EXPECT_EQ(gpu_fence_completed(rig.fence), UINT64_MAX);
  EXPECT_EQ(gpu_device_removed_reason(rig.device), kHrDeviceRemoved);
  // Back to the value no group matches, so that a later use of the removing kernel in this process
  // would not trip over it.
  g_removal_group = UINT32_MAX;
}

TEST(GpuCompute, TextureCopiesAndTimestamps) {
  ComputeRig rig(8, 8);
  GpuResource *src = nullptr, *dst = nullptr, *readback = nullptr;
  ASSERT_EQ(gpu_create_committed_resource(rig.device, kGpuHeapDefault, gpu_texture2d_desc(64, 32, kFormatNv12),
                                          kStateCommon, &src), kHrOk);
  ASSERT_EQ(gpu_create_committed_resource(rig.device, kGpuHeapDefault, gpu_texture2d_desc(64, 32, kFormatNv12),
                                          kStateCommon, &dst), kHrOk);
  ASSERT_EQ(gpu_create_committed_resource(rig.device, kGpuHeapReadback, gpu_buffer_desc(8192), kStateCopyDest,
                                          &readback), kHrOk);
  for (uint32_t plane = 0; plane < 2; ++plane) {
    GpuPlacedFootprint p;
    auto* bytes = const_cast<uint8_t*>(gpu_texture_plane(src, plane, &p));
    for (uint32_t y = 0; y < p.height; ++y) {
      // The pattern steps by 1 per byte, 7 per row and 100 per plane, modulo 256, so a copy that
      // is off by a column, row or plane reads a different value.
      for (uint32_t x = 0; x < p.row_pitch; ++x) bytes[y * p.row_pitch + x] = uint8_t(x + 7 * y + 100 * plane);
    }
  }
  GpuQueryHeap* stamps = nullptr;
  ASSERT_EQ(gpu_timestamp_query_heap_create(rig.device, 2, &stamps), kHrOk);
  uint64_t frequency = 0;
  EXPECT_EQ(gpu_queue_timestamp_frequency(rig.queue, &frequency), kHrOk);
  // One tick is a nanosecond.
  EXPECT_EQ(frequency, 1000000000ull);
  // The right and bottom edges are exclusive: x runs from 3 to 10 and y from 2 to 5.
  const GpuBox box{3, 2, 0, 11, 6, 1};  // 8 x 4 chroma samples
  // The copy lands at byte 512 with 256 bytes per row, and its last row ends at 512 + 3 * 256 + 16
  // = 1296. That keeps it clear of the two timestamps resolved to the first 16 bytes of the same
  // buffer.
  const GpuPlacedFootprint fp{512, kFormatR8G8Unorm, 8, 4, 1, 256};
  gpu_cmd_end_query(rig.list, stamps, 0);
  gpu_cmd_copy_texture_to_buffer(rig.list, readback, fp, src, 1, &box);
  // The same box now selects luma samples of one byte each and goes to x = 5, y = 9 of the other
  // texture.
  gpu_cmd_copy_texture_to_texture(rig.list, dst, 0, 5, 9, src, 0, &box);
  gpu_cmd_end_query(rig.list, stamps, 1);
  // Both queries have ended by this point in the list, so the resolve copies two finished 8-byte
  // values.
  gpu_cmd_resolve_query(rig.list, stamps, 0, 2, readback, 0);
  ASSERT_TRUE(rig.run());
  uint64_t ticks[2];
  std::memcpy(ticks, readback->memory, 16);
  EXPECT_GT(ticks[0], 0u);
  // Equal stamps are allowed, as the copies between them may take less than the clock can tell.
  EXPECT_GE(ticks[1], ticks[0]);
  for (uint32_t y = 0; y < 4; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      // A chroma sample is two bytes, so the box's left edge of 3 is byte 6, and its top edge adds
      // 2 rows. The first byte is 6 + 7 * 2 + 100 = 120.
      ASSERT_EQ(readback->memory[512 + y * 256 + x], uint8_t(6 + x + 7 * (y + 2) + 100)) << x << "," << y;
    }
  }
  GpuPlacedFootprint p;
  const uint8_t* copied = gpu_texture_plane(dst, 0, &p);
  // The box's first sample, (3, 2), must land at (5, 9), and its last, (10, 5), at (12, 12). The
  // row just above the target must still be zero.
  EXPECT_EQ(copied[9 * p.row_pitch + 5], uint8_t(3 + 7 * 2));
  EXPECT_EQ(copied[12 * p.row_pitch + 12], uint8_t(10 + 7 * 5));
  EXPECT_EQ(copied[8 * p.row_pitch + 5], 0);

  // Refused copies: a box outside the plane, a footprint of another format,
  // a destination too small for the box.
  ASSERT_EQ(gpu_command_list_reset(rig.list, rig.allocator), kHrOk);
  // The chroma plane is 32 samples wide, so a right edge of 40 lies outside it, although it would
  // fit the 64-wide luma plane.
  const GpuBox outside{30, 0, 0, 40, 4, 1};
  gpu_cmd_copy_texture_to_buffer(rig.list, readback, fp, src, 1, &outside);
  EXPECT_EQ(gpu_command_list_close(rig.list), kHrInvalidArg);
  ASSERT_EQ(gpu_command_list_reset(rig.list, rig.allocator), kHrOk);
  // Differs from the accepted footprint in the format alone: one byte per sample against the two
  // of plane 1.
  const GpuPlacedFootprint luma_fp{512, kFormatR8Unorm, 8, 4, 1, 256};
  gpu_cmd_copy_texture_to_buffer(rig.list, readback, luma_fp, src, 1, &box);
  EXPECT_EQ(gpu_command_list_close(rig.list), kHrInvalidArg);
  ASSERT_EQ(gpu_command_list_reset(rig.list, rig.allocator), kHrOk);
  // The box is 8 wide, and 60 + 8 = 68 passes the destination's width of 64.
  gpu_cmd_copy_texture_to_texture(rig.list, dst, 0, 60, 0, src, 0, &box);
  EXPECT_EQ(gpu_command_list_close(rig.list), kHrInvalidArg);

  // Done last, because the frequency query and the stamps above need timestamps switched on.
  gpu_device_set_timestamps_off(rig.device, true);
  EXPECT_EQ(gpu_queue_timestamp_frequency(rig.queue, &frequency), kHrFail);
  gpu_release(stamps);
  gpu_release(src);
  gpu_release(dst);
  gpu_release(readback);
}

}  // namespace
