// Compute recording and execution of the CPU GPU: the bindings a dispatch
// sees, the list commands that set them, Dispatch and UAV barriers, the
// "gpu pool" that runs a dispatch's groups, and timestamp queries.
//
// A list holds a reference on everything it binds (pipeline, signature,
// heaps, the resources in each bound table's range, root views) until it is
// reset or freed, so nothing a queued dispatch reads is freed under it.
// Commands of a list run in order and a dispatch ends before the next
// command starts, so UAV barriers are checked and otherwise no-ops.
//
// Threads: recording on the owner's thread; execution on the queue's thread,
// which shares the groups with the pool, runs its part and waits for the
// rest. The groups of one
// dispatch run concurrently; kernels write disjoint outputs or use atomics,
// so the bytes produced do not depend on the pool's size.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "engine/platform/gpu/gpu_commands.h"
#include "engine/platform/gpu/gpu_pipeline.h"

namespace media::platform {

// What one root parameter carries at a dispatch.
struct GpuBoundParameter {
  GpuDescriptorHeap* heap;  // tables: the heap and the table's first slot
  uint32_t table_start;
  uint8_t set;              // 1 once the parameter was given
  GpuResource* resource;    // root views: the buffer and its byte offset
  uint64_t offset;
};

// The bindings of one dispatch, copied into the list's store when it is
// recorded; a kernel reads them through the helpers below.
struct GpuBindings {
  const GpuRootSignature* root;
  const GpuPipeline* pipeline;
  GpuDescriptorHeap* heap;  // SetDescriptorHeaps
  GpuBoundParameter parameters[kGpuRootMaxParameters];
  uint32_t constants[kGpuRootMaxDwords];
  uint32_t groups_x, groups_y, groups_z;
};

// The view at `index` of the table bound to `parameter`, or null when the
// parameter is no table or the slot holds no view.
inline const GpuView* gpu_bound_view(const GpuBindings& b, uint32_t parameter, uint32_t index) {
  const GpuBoundParameter& p = b.parameters[parameter];
  if (p.heap == nullptr || uint64_t(p.table_start) + index >= p.heap->count) return nullptr;
  const GpuView* v = &p.heap->views[p.table_start + index];
  return v->kind == kViewNone ? nullptr : v;
}
// The root constants of `parameter` (constant_count words).
inline const uint32_t* gpu_bound_constants(const GpuBindings& b, uint32_t parameter) {
  return &b.constants[b.root->parameters[parameter].constant_offset];
}
// The bytes of a root view and how many follow its offset (0 when unbound).
inline uint8_t* gpu_bound_root_view(const GpuBindings& b, uint32_t parameter, uint64_t* bytes) {
  const GpuBoundParameter& p = b.parameters[parameter];
  if (p.resource == nullptr) {
    *bytes = 0;
    return nullptr;
  }
  *bytes = p.resource->desc.width - p.offset;
  return p.resource->memory + p.offset;
}
// The first element of a view's bytes.
inline uint8_t* gpu_view_bytes(const GpuView* v) { return v->resource->memory + v->offset; }

// ---- recording --------------------------------------------------------------
// Each checks its arguments and keeps the first error for close, as the
// other recording calls do (gpu_commands.h).

void gpu_cmd_set_descriptor_heaps(GpuCommandList* list, GpuDescriptorHeap* heap);
void gpu_cmd_set_compute_root_signature(GpuCommandList* list, GpuRootSignature* root);
void gpu_cmd_set_pipeline(GpuCommandList* list, GpuPipeline* pipeline);
// A table at slot `start` of the heap set by gpu_cmd_set_descriptor_heaps.
void gpu_cmd_set_compute_root_table(GpuCommandList* list, uint32_t parameter, GpuDescriptorHeap* heap, uint32_t start);
void gpu_cmd_set_compute_root_constants(GpuCommandList* list, uint32_t parameter, uint32_t count,
                                        const void* values, uint32_t first);
// Root CBV, SRV or UAV: a buffer at a byte offset.
void gpu_cmd_set_compute_root_view(GpuCommandList* list, uint32_t parameter, GpuResource* buffer, uint64_t offset);
// Dispatch: refused with no pipeline, a pipeline of another signature, a
// parameter left unset, or 0 or more than 65,535 groups on an axis.
void gpu_cmd_dispatch(GpuCommandList* list, uint32_t groups_x, uint32_t groups_y, uint32_t groups_z);
// A UAV barrier on `resource` (null: all).
void gpu_cmd_uav_barrier(GpuCommandList* list, GpuResource* resource);

// ClearUnorderedAccessViewFloat: every texel of the texture UAV at slot
// `index` of the shader-visible heap set on the list takes values[0] (R32_FLOAT
// views, the only ones the engine clears). As on the runtime the same view
// must also sit at `cpu_index` of the CPU-only `cpu_heap`, over `resource`;
// refused otherwise.
struct GpuUavClear {
  GpuView target;
  float values[4];
};
void gpu_cmd_clear_uav_float(GpuCommandList* list, uint32_t index, GpuDescriptorHeap* cpu_heap, uint32_t cpu_index,
                             GpuResource* resource, const float values[4]);
void gpu_uav_clear_execute(GpuDevice* device, const GpuUavClear* clear);

// CopyTextureRegion from texture plane `subresource` (the part in `box`, or
// the whole plane) into a buffer laid out as `footprint` (its format the
// plane's, pitch a multiple of 256, offset of 512).
void gpu_cmd_copy_texture_to_buffer(GpuCommandList* list, GpuResource* dst, const GpuPlacedFootprint& footprint,
                                    GpuResource* src, uint32_t subresource, const GpuBox* box);
// CopyTextureRegion between planes of one format, the source part in `box`
// (or all of it) placed at (dst_x, dst_y).
void gpu_cmd_copy_texture_to_texture(GpuCommandList* list, GpuResource* dst, uint32_t dst_subresource,
                                     uint32_t dst_x, uint32_t dst_y, GpuResource* src, uint32_t src_subresource,
                                     const GpuBox* box);

// The binding calls behind both binding points, compute's and graphics'
// (gpu_graphics.h): each checks its arguments against `bindings`' signature.
void gpu_bind_root_signature(GpuCommandList* list, GpuBindings* bindings, GpuRootSignature* root);
void gpu_bind_root_table(GpuCommandList* list, GpuBindings* bindings, uint32_t parameter, GpuDescriptorHeap* heap,
                         uint32_t start);
void gpu_bind_root_constants(GpuCommandList* list, GpuBindings* bindings, uint32_t parameter, uint32_t count,
                             const void* values, uint32_t first);
void gpu_bind_root_view(GpuCommandList* list, GpuBindings* bindings, uint32_t parameter, GpuResource* buffer,
                        uint64_t offset);
// True when every parameter of the bound signature was given.
bool gpu_bindings_complete(const GpuBindings* bindings);
// True when the list is open and direct; else the error is kept for close.
bool gpu_cmd_recording_direct(GpuCommandList* list);

// Execution on the queue thread: a recorded dispatch on the device's pool,
// and the two texture copies above.
void gpu_dispatch_execute(GpuDevice* device, const GpuBindings* bindings);
void gpu_copy_texture_execute(const GpuCommand& command);

// ---- the pool ---------------------------------------------------------------

// One task of a pool job: `index` runs from 0 to the job's count - 1, in any
// order and concurrently.
using GpuPoolTask = void (*)(const void* context, uint32_t index);

inline constexpr uint32_t kGpuPoolMaxThreads = 64;

// The threads of a job are the pool's and the queue thread that posts it.
// Tasks are claimed in runs of consecutive indices (a run of groups along a
// row shares its source rows in cache), a few runs a thread, so that a
// thread the OS holds up delays the job by one run only, and only as many
// workers are woken as there are runs to share: a one-group dispatch (the
// peak passes) runs on the queue thread alone. The workers run below
// normal priority (batch), so picture work never keeps the media worker or
// the presentation thread from a core.
struct GpuDispatchPool {
  std::mutex turn;  // held for a whole job, so that queues of one device take turns
  std::mutex lock;
  std::condition_variable work;  // a job was posted or the pool stops (under `lock`)
  std::condition_variable done;  // the last worker left the job (under `lock`)
  uint64_t generation;           // raised per job (under `lock`)
  uint32_t active;               // workers inside the current job (under `lock`)
  uint8_t stop;                  // under `lock`
  GpuPoolTask task;              // the current job, null once its runs are all claimed (under `lock`)
  const void* job;               // its context
  uint32_t total;                // its tasks
  uint32_t run;                  // tasks claimed at a time
  GpuDevice* device;             // not a reference: the device owns the pool
  uint32_t thread_count;         // pool threads: the device's worker_count - 1
  // On a line of its own: every claim writes it, and the fields above are
  // read by every worker.
  alignas(64) std::atomic<uint32_t> next;  // the next unclaimed task (relaxed: the lock orders the job)
  struct Worker {
    GpuDispatchPool* pool;
    Thread thread;
  };
  alignas(64) Worker workers[kGpuPoolMaxThreads];
};

// Starts the pool of a device whose dispatches use `threads` (1..64)
// threads: `threads` - 1 "gpu pool" threads, the queue thread being the
// last. kHrOk, kHrInvalidArg, kHrOutOfMemory or the thread failure. Called
// by the device's creation, which sizes it from the processors the creating
// thread may run on (its affinity mask), never more.
uint32_t gpu_dispatch_pool_start(GpuDevice* device, uint32_t threads);
// Runs tasks 0 .. count - 1 on the pool and returns when all have run (or
// the device was removed). Queue threads; jobs of several queues of one
// device take turns.
void gpu_pool_run(GpuDevice* device, uint32_t count, GpuPoolTask task, const void* context);
// Joins the threads; harmless when none run.
void gpu_dispatch_pool_stop(GpuDevice* device);
// Test and benchmark hook: restarts the pool with `threads` and stores it in
// the device's worker_count. Only while no dispatch is queued. kHrOk or as start.
uint32_t gpu_device_set_worker_count(GpuDevice* device, uint32_t threads);

// ---- timestamps -------------------------------------------------------------

inline constexpr uint64_t kGpuTimestampFrequency = 1000000000ull;

// A query heap of `count` timestamps: EndQuery stores the CLOCK_MONOTONIC
// nanosecond when the queue reaches it; ResolveQueryData copies u64 ticks.
// kHrOk, kHrInvalidArg (count 0), kHrOutOfMemory, kHrDeviceRemoved.
uint32_t gpu_timestamp_query_heap_create(GpuDevice* device, uint32_t count, GpuQueryHeap** out);
// GetTimestampFrequency: 10^9, or kHrFail while the timestamps-off hook is set.
uint32_t gpu_queue_timestamp_frequency(GpuQueue* queue, uint64_t* frequency);
// The tick a timestamp query stores now (0 while the hook below is set).
uint64_t gpu_timestamp_now(const GpuDevice* device);
// Test hook: timestamps unavailable (frequency fails, queries store 0).
void gpu_device_set_timestamps_off(GpuDevice* device, bool off);

}  // namespace media::platform
