/*
 * Records compute work into a command list and later carries it out on the CPU. The gpu_bind_* and
 * gpu_cmd_* functions check their arguments, mark the list as failed on misuse, hold the objects
 * they are given and store what the command needs; the execute functions repeat none of those
 * checks. Set the root signature before its arguments and the descriptor heap before a table, and
 * have all of them and the pipeline in place before a dispatch. Dispatches and clears become
 * counted tasks for gpu_pool_run, which shares them between its caller and the device's worker
 * threads and handles one job at a time. Texture copies run on the executing thread, and
 * timestamps come from the monotonic clock.
 */
#include "engine/platform/gpu/gpu_dispatch.h"
#include "engine/platform/gpu/gpu_object_memory.h"

#include <time.h>

#include <cstring>
#include <new>

#include "engine/platform/gpu/gpu_graphics.h"

namespace media::platform {

// ---- recording --------------------------------------------------------------

namespace {

// Holds an object once per list: a list that binds the same buffers for
// every dispatch would otherwise spend its hold slots on repeats.
void hold_once(GpuCommandList* list, void* object) {
  // Null is let through because a table may cover a view without a resource and a barrier may name
  // none.
  if (object == nullptr) return;
  // Searches from the newest hold back, since a repeated binding was usually held a short while
  // ago. With nothing held the loop body does not run.
  for (uint32_t i = list->held_count; i-- > 0;) {
    if (list->held[i] == object) return;
  }
  gpu_command_list_hold(list, object);
}

// The recording functions return nothing, so misuse is noted on the list itself through
// gpu_command_list_fail and the caller only has to return.
bool recording(GpuCommandList* list) {
  if (list->open == 0 || list->type != kCommandListDirect) {
    gpu_command_list_fail(list, kHrInvalidArg);
    return false;
  }
  return true;
}

// Tells whether the current signature has this parameter with a kind between kind_low and
// kind_high, and fails the list if not. The range test relies on the numeric order of the kinds:
// gpu_bind_root_view passes kRootCbv and kRootUav to accept what lies between them as well.
bool parameter_is(GpuCommandList* list, const GpuBindings* b, uint32_t parameter, uint8_t kind_low,
                  uint8_t kind_high) {
  const GpuRootSignature* root = b->root;
  // The index is tested before parameters[parameter] is read, so the order of these conditions
  // matters.
  if (root == nullptr || parameter >= root->parameter_count || root->parameters[parameter].kind < kind_low ||
      root->parameters[parameter].kind > kind_high) {
    gpu_command_list_fail(list, kHrInvalidArg);
    return false;
  }
  return true;
}

}  // namespace

void gpu_bind_root_signature(GpuCommandList* list, GpuBindings* b, GpuRootSignature* root) {
  if (!recording(list)) return;
  if (root == nullptr) return gpu_command_list_fail(list, kHrInvalidArg);
  // Setting a signature clears the arguments bound under the previous one.
  if (b->root != root) {
    // Zeroing also resets the `set` marks that gpu_bindings_complete looks at, so every parameter
    // must be bound again before the next dispatch. Setting the same signature again skips this
    // and keeps its arguments.
    std::memset(b->parameters, 0, sizeof b->parameters);
    std::memset(b->constants, 0, sizeof b->constants);
  }
  b->root = root;
  hold_once(list, root);
}

void gpu_bind_root_table(GpuCommandList* list, GpuBindings* b, uint32_t parameter, GpuDescriptorHeap* heap,
                         uint32_t start) {
  if (!recording(list) || !parameter_is(list, b, parameter, kRootTable, kRootTable)) return;
  const uint32_t size = b->root->parameters[parameter].table_size;
  // The table must lie in the heap currently set on the list. Testing start first keeps count -
  // start from wrapping: with 10 views, start 8 and a table of 3, the test is 3 > 2 and the bind
  // is refused.
  if (heap == nullptr || heap != b->heap || start > heap->count || size > heap->count - start) {
    return gpu_command_list_fail(list, kHrInvalidArg);
  }
  b->parameters[parameter] = GpuBoundParameter{heap, start, 1, nullptr, 0};
  // What the table names now stays alive until the list is done with it.
  for (uint32_t i = 0; i < size; ++i) hold_once(list, heap->views[start + i].resource);
}

// Writes `count` four-byte values beginning at value `first` of the parameter. Values outside that
// span keep what earlier calls wrote, so constants can be updated piecemeal.
void gpu_bind_root_constants(GpuCommandList* list, GpuBindings* b, uint32_t parameter, uint32_t count,
                             const void* values, uint32_t first) {
  if (!recording(list) || !parameter_is(list, b, parameter, kRootConstants, kRootConstants)) return;
  const GpuRootSlot& slot = b->root->parameters[parameter];
  // The range is checked against the parameter's own slot, so a write cannot run past its
  // constants. With 8 constants, first 6 and count 3, the test is 3 > 2 and the list fails.
  if (values == nullptr || count == 0 || first > slot.constant_count || count > slot.constant_count - first) {
    return gpu_command_list_fail(list, kHrInvalidArg);
  }
  std::memcpy(&b->constants[slot.constant_offset + first], values, size_t(count) * 4);
  b->parameters[parameter].set = 1;
}

void gpu_bind_root_view(GpuCommandList* list, GpuBindings* b, uint32_t parameter, GpuResource* buffer,
                        uint64_t offset) {
  if (!recording(list) || !parameter_is(list, b, parameter, kRootCbv, kRootUav)) return;
  if (buffer == nullptr || buffer->desc.dimension != kDimensionBuffer || offset >= buffer->desc.width ||
      offset % 4 != 0) {
    return gpu_command_list_fail(list, kHrInvalidArg);
  }
  // A shader may write through an unordered-access view, and as in Direct3D 12 only default-heap
  // buffers allow that; the other view kinds may also point into upload or readback buffers.
  if (b->root->parameters[parameter].kind == kRootUav && buffer->heap_type != kGpuHeapDefault) {
    return gpu_command_list_fail(list, kHrInvalidArg);
  }
  b->parameters[parameter] = GpuBoundParameter{nullptr, 0, 1, buffer, offset};
  hold_once(list, buffer);
}

// Needs a root signature to be set, as it reads b->root unchecked; gpu_cmd_dispatch tests for null
// before calling it.
bool gpu_bindings_complete(const GpuBindings* b) {
  for (uint32_t p = 0; p < b->root->parameter_count; ++p) {
    if (b->parameters[p].set == 0) return false;
  }
  return true;
}

bool gpu_cmd_recording_direct(GpuCommandList* list) { return recording(list); }

void gpu_cmd_set_descriptor_heaps(GpuCommandList* list, GpuDescriptorHeap* heap) {
  if (!recording(list)) return;
  if (heap == nullptr || heap->type != kDescriptorHeapCbvSrvUav || heap->shader_visible == 0) {
    return gpu_command_list_fail(list, kHrInvalidArg);
  }
  // Compute and graphics share one descriptor heap, so both sets of bindings are updated together;
  // gpu_bind_root_table compares its heap against the one stored here.
  list->compute->heap = heap;
  if (list->graphics != nullptr) list->graphics->bindings.heap = heap;
  hold_once(list, heap);
}

void gpu_cmd_set_compute_root_signature(GpuCommandList* list, GpuRootSignature* root) {
  gpu_bind_root_signature(list, list->compute, root);
}

void gpu_cmd_set_pipeline(GpuCommandList* list, GpuPipeline* pipeline) {
  if (!recording(list)) return;
  if (pipeline == nullptr) return gpu_command_list_fail(list, kHrInvalidArg);
  list->compute->pipeline = pipeline;
  hold_once(list, pipeline);
}

void gpu_cmd_set_compute_root_table(GpuCommandList* list, uint32_t parameter, GpuDescriptorHeap* heap,
                                    uint32_t start) {
  gpu_bind_root_table(list, list->compute, parameter, heap, start);
}

void gpu_cmd_set_compute_root_constants(GpuCommandList* list, uint32_t parameter, uint32_t count,
                                        const void* values, uint32_t first) {
  gpu_bind_root_constants(list, list->compute, parameter, count, values, first);
}

void gpu_cmd_set_compute_root_view(GpuCommandList* list, uint32_t parameter, GpuResource* buffer, uint64_t offset) {
  gpu_bind_root_view(list, list->compute, parameter, buffer, offset);
}

void gpu_cmd_dispatch(GpuCommandList* list, uint32_t groups_x, uint32_t groups_y, uint32_t groups_z) {
  if (!recording(list)) return;
  const GpuBindings* b = list->compute;
  // The pipeline must have been built with the very signature object that is bound, since pointers
  // are compared rather than contents. Each group count must be from 1 to 65535, the Direct3D 12
  // limit per dimension.
  if (b->pipeline == nullptr || b->root == nullptr || b->pipeline->root != b->root || groups_x == 0 ||
      groups_y == 0 || groups_z == 0 || groups_x > 65535 || groups_y > 65535 || groups_z > 65535) {
    return gpu_command_list_fail(list, kHrInvalidArg);
  }
  if (!gpu_bindings_complete(b)) return gpu_command_list_fail(list, kHrInvalidArg);
  // The command gets its own snapshot of the bindings, because later calls go on changing
  // list->compute. Storage is taken before the command is added, so a failure here never leaves a
  // dispatch without its payload on the list.
  auto* copy = static_cast<GpuBindings*>(gpu_command_list_store(list, sizeof(GpuBindings)));
  if (copy == nullptr) return;
  GpuCommand* c = gpu_command_list_add(list, kCommandDispatch);
  if (c == nullptr) return;
  *copy = *b;
  copy->groups_x = groups_x;
  copy->groups_y = groups_y;
  copy->groups_z = groups_z;
  c->dispatch = copy;
}

void gpu_cmd_uav_barrier(GpuCommandList* list, GpuResource* resource) {
  if (!recording(list)) return;
  // A null resource is accepted, as in Direct3D 12, where it stands for all unordered accesses
  // rather than those to one resource.
  if (resource != nullptr && resource->heap_type != kGpuHeapDefault) return gpu_command_list_fail(list, kHrInvalidArg);
  GpuCommand* c = gpu_command_list_add(list, kCommandUavBarrier);
  if (c == nullptr) return;
  c->dst = resource;
  hold_once(list, resource);
}

void gpu_cmd_clear_uav_float(GpuCommandList* list, uint32_t index, GpuDescriptorHeap* cpu_heap, uint32_t cpu_index,
                             GpuResource* resource, const float values[4]) {
  if (!recording(list)) return;
  const GpuDescriptorHeap* heap = list->compute->heap;
  // As in Direct3D 12 the same view is named twice: by its index in the shader-visible heap set on
  // the list, and by a copy in a heap that is not shader-visible. Both must be texture views of
  // `resource`.
  if (heap == nullptr || index >= heap->count || cpu_heap == nullptr || cpu_heap->shader_visible != 0 ||
      cpu_index >= cpu_heap->count || resource == nullptr || values == nullptr) {
    return gpu_command_list_fail(list, kHrInvalidArg);
  }
  const GpuView& v = heap->views[index];
  const GpuView& cpu = cpu_heap->views[cpu_index];
  // Only R32Float is accepted. uav_clear_band depends on this: it writes four bytes per texel and
  // takes them from values[0] alone.
  if (v.kind != kViewUavTexture || cpu.kind != kViewUavTexture || v.resource != resource ||
      cpu.resource != resource || v.format != kFormatR32Float) {
    return gpu_command_list_fail(list, kHrInvalidArg);
  }
  auto* clear = static_cast<GpuUavClear*>(gpu_command_list_store(list, sizeof(GpuUavClear)));
  if (clear == nullptr) return;
  GpuCommand* c = gpu_command_list_add(list, kCommandClearUnorderedAccess);
  if (c == nullptr) return;
  // The view is copied by value, so rewriting the descriptor after recording does not redirect the
  // clear.
  clear->target = v;
  std::memcpy(clear->values, values, sizeof clear->values);
  c->uav_clear = clear;
  gpu_command_list_hold(list, resource);
}

namespace {

// Rows of one pool task of a clear.
constexpr uint32_t kUavClearBandRows = 64;

// One band: its first row texel by texel, the others copied from it.
void uav_clear_band(const void* context, uint32_t band) {
  const auto* clear = static_cast<const GpuUavClear*>(context);
  const GpuView& v = clear->target;
  uint8_t* base = gpu_view_bytes(&v);
  const uint32_t top = band * kUavClearBandRows;
  // The last band may be short: with 100 rows, band 1 runs from row 64 to row 100, not to 128.
  const uint32_t bottom = top + kUavClearBandRows < v.height ? top + kUavClearBandRows : v.height;
  uint8_t* first = base + uint64_t(top) * v.row_pitch;
  for (uint32_t x = 0; x < v.width; ++x) std::memcpy(first + uint64_t(x) * 4, &clear->values[0], 4);
  for (uint32_t y = top + 1; y < bottom; ++y) std::memcpy(base + uint64_t(y) * v.row_pitch, first, uint64_t(v.width) * 4);
}

}  // namespace

void gpu_uav_clear_execute(GpuDevice* device, const GpuUavClear* clear) {
  const GpuView& v = clear->target;
  // On the pool in bands: the subtitle atlas (3072 x 6144 texels, 75 MB,
  // its pages first touched here) took 160 ms of the queue on one thread,
  // and the pictures' conversions queued behind it.
  const uint32_t bands = (v.height + kUavClearBandRows - 1) / kUavClearBandRows;
  // gpu_pool_run does nothing when the device has no pool, so the bands are then run one after
  // another on this thread.
  if (device->pool != nullptr) {
    gpu_pool_run(device, bands, uav_clear_band, clear);
    return;
  }
  for (uint32_t b = 0; b < bands; ++b) uav_clear_band(clear, b);
}

// ---- texture copies ---------------------------------------------------------

namespace {

// Resolves an optional box against one plane; null means the whole plane. Empty or inverted boxes
// are refused, so callers can subtract the edges, and even take 1 off the height, without
// wrapping.
bool box_of(const GpuPlacedFootprint& plane, const GpuBox* box, GpuBox* out) {
  *out = box != nullptr ? *box : GpuBox{0, 0, 0, plane.width, plane.height, 1};
  return out->right > out->left && out->bottom > out->top && out->right <= plane.width &&
         out->bottom <= plane.height;
}

}  // namespace

void gpu_cmd_copy_texture_to_buffer(GpuCommandList* list, GpuResource* dst, const GpuPlacedFootprint& footprint,
                                    GpuResource* src, uint32_t subresource, const GpuBox* box) {
  GpuBox b{};
  // Copies move raw bytes with no conversion, so the footprint must have the source plane's
  // format. An upload buffer cannot be a destination, and pitch and offset must meet the 256 and
  // 512 byte alignments.
  if (dst == nullptr || src == nullptr || src->desc.dimension != kDimensionTexture2D ||
      dst->desc.dimension != kDimensionBuffer || dst->heap_type == kGpuHeapUpload || subresource >= src->plane_count ||
      !box_of(src->planes[subresource], box, &b) || footprint.format != src->planes[subresource].format ||
      footprint.row_pitch % kGpuPitchAlignment != 0 || footprint.offset % kGpuPlacementAlignment != 0 ||
      b.right - b.left > footprint.width || b.bottom - b.top > footprint.height) {
    return gpu_command_list_fail(list, kHrInvalidArg);
  }
  const uint32_t element = gpu_format_element_bytes(footprint.format);
  // The end is counted to the last byte written, not to a full last pitch. For 100 x 10 texels of
  // 4 bytes with a pitch of 512 at offset 0, this gives 512 * 9 + 400 = 5008, so a buffer of 5008
  // bytes is enough.
  const uint64_t last = footprint.offset + uint64_t(footprint.row_pitch) * (b.bottom - b.top - 1) +
                        uint64_t(b.right - b.left) * element;
  // A row longer than the pitch would be overwritten by the start of the next one.
  if (uint64_t(b.right - b.left) * element > footprint.row_pitch || last > dst->desc.width) {
    return gpu_command_list_fail(list, kHrInvalidArg);
  }
  GpuCommand* c = gpu_command_list_add(list, kCommandCopyTextureToBuffer);
  if (c == nullptr) return;
  c->dst = dst;
  c->src = src;
  c->subresource = subresource;
  c->footprint = footprint;
  c->box = b;
  gpu_command_list_hold(list, dst);
  gpu_command_list_hold(list, src);
}

void gpu_cmd_copy_texture_to_texture(GpuCommandList* list, GpuResource* dst, uint32_t dst_subresource,
                                     uint32_t dst_x, uint32_t dst_y, GpuResource* src, uint32_t src_subresource,
                                     const GpuBox* box) {
  GpuBox b{};
  if (dst == nullptr || src == nullptr || dst->desc.dimension != kDimensionTexture2D ||
      src->desc.dimension != kDimensionTexture2D || dst_subresource >= dst->plane_count ||
      src_subresource >= src->plane_count || !box_of(src->planes[src_subresource], box, &b) ||
      dst->planes[dst_subresource].format != src->planes[src_subresource].format ||
      uint64_t(dst_x) + (b.right - b.left) > dst->planes[dst_subresource].width ||
      uint64_t(dst_y) + (b.bottom - b.top) > dst->planes[dst_subresource].height) {
    return gpu_command_list_fail(list, kHrInvalidArg);
  }
  GpuCommand* c = gpu_command_list_add(list, kCommandCopyTextureToTexture);
  if (c == nullptr) return;
  c->dst = dst;
  c->src = src;
  c->subresource = dst_subresource;
  // For this command kind query_index carries the source plane, since `subresource` already holds
  // the destination's. gpu_copy_texture_execute reads it back the same way.
  c->query_index = src_subresource;
  c->dst_x = dst_x;
  c->dst_y = dst_y;
  c->box = b;
  gpu_command_list_hold(list, dst);
  gpu_command_list_hold(list, src);
}

// Copies the box row by row. Source and destination have their own pitches, so the rows cannot be
// moved as one block.
void gpu_copy_texture_execute(const GpuCommand& c) {
  const GpuPlacedFootprint& from = c.kind == kCommandCopyTextureToBuffer ? c.src->planes[c.subresource]
                                                                         : c.src->planes[c.query_index];
  const uint32_t element = gpu_format_element_bytes(from.format);
  const uint64_t row = uint64_t(c.box.right - c.box.left) * element;
  for (uint32_t y = c.box.top; y < c.box.bottom; ++y) {
    const uint8_t* s = c.src->memory + from.offset + uint64_t(y) * from.row_pitch + uint64_t(c.box.left) * element;
    uint8_t* d = nullptr;
    if (c.kind == kCommandCopyTextureToBuffer) {
      d = c.dst->memory + c.footprint.offset + uint64_t(y - c.box.top) * c.footprint.row_pitch;
    } else {
      const GpuPlacedFootprint& to = c.dst->planes[c.subresource];
      d = c.dst->memory + to.offset + uint64_t(c.dst_y + y - c.box.top) * to.row_pitch + uint64_t(c.dst_x) * element;
    }
    // memmove allows the two byte ranges of a row to overlap, which can happen when source and
    // destination are the same texture.
    std::memmove(d, s, row);
  }
}

// ---- the pool ---------------------------------------------------------------

namespace {

// Runs per thread of a job: enough that the threads finish together when
// one is held up, few enough that claims stay rare (a 1080p conversion's
// 8,160 groups go in runs of about a group row on 8 threads).
constexpr uint32_t kRunsPerThread = 8;

// Claims runs until none is left; a removed device ends the job early.
void run_tasks(GpuDispatchPool* pool, GpuPoolTask task, const void* context, uint32_t total, uint32_t run) {
  GpuDevice* device = pool->device;
  for (;;) {
    const uint32_t first = pool->next.fetch_add(run, std::memory_order_relaxed);
    if (first >= total || gpu_device_is_removed(device)) return;
    // The last run is cut at the total: with 8160 tasks in runs of 127, the run starting at 8128
    // ends at 8160 and has 32 tasks. Comparing the remainder avoids adding past the end.
    const uint32_t end = total - first < run ? total : first + run;
    for (uint32_t i = first; i < end; ++i) task(context, i);
  }
}

// Turns a flat task index back into group coordinates, x fastest, then y, then z. With 120 x 68 x
// 1 groups, index 250 is x = 250 % 120 = 10, y = 2, z = 0.
void dispatch_group(const void* context, uint32_t i) {
  const auto* job = static_cast<const GpuBindings*>(context);
  const uint32_t per_plane = job->groups_x * job->groups_y;
  const uint32_t z = i / per_plane;
  const uint32_t r = i - z * per_plane;
  job->pipeline->kernel->entry(*job, r % job->groups_x, r / job->groups_x, z);
}

void pool_worker(void* context) {
  auto* w = static_cast<GpuDispatchPool::Worker*>(context);
  GpuDispatchPool* pool = w->pool;
  // Fails soft: a thread may always lower itself, and where even that is
  // refused the pool still runs, at normal priority.
  thread_set_priority_current(ThreadPriority::BelowNormal);
  // The pool's generations start at 0 with the pool, so a job posted
  // before this thread first looks is still seen.
  uint64_t seen = 0;
  for (;;) {
    GpuPoolTask task = nullptr;
    const void* job = nullptr;
    uint32_t total = 0, run = 0;
    {
      std::unique_lock<std::mutex> guard(pool->lock);
      // A worker joins only a job it has not seen and that is still posted. `seen` keeps it from
      // joining the same job twice, and the null test keeps a late waker out of a job that is
      // already closed.
      pool->work.wait(guard, [&] { return pool->stop != 0 || (pool->generation != seen && pool->task != nullptr); });
      if (pool->stop != 0) return;
      seen = pool->generation;
      task = pool->task;
      job = pool->job;
      total = pool->total;
      run = pool->run;
      // Counted under the same lock that read the job, so gpu_pool_run cannot find `active` at 0
      // while a worker has picked up the job but not yet begun.
      ++pool->active;
    }
    run_tasks(pool, task, job, total, run);
    {
      std::lock_guard<std::mutex> guard(pool->lock);
      if (--pool->active == 0) pool->done.notify_all();
    }
  }
}

}  // namespace

// `threads` includes the thread that calls gpu_pool_run, so one fewer is started: 8 gives 7
// workers, and 1 gives a pool with none, whose jobs run entirely on the caller.
uint32_t gpu_dispatch_pool_start(GpuDevice* device, uint32_t threads) {
  if (threads == 0 || threads > kGpuPoolMaxThreads || device->pool != nullptr) return kHrInvalidArg;
  auto* pool = gpu_new<GpuDispatchPool>();
  if (pool == nullptr) return kHrOutOfMemory;
  pool->device = device;
  for (uint32_t i = 0; i + 1 < threads; ++i) {
    pool->workers[i].pool = pool;
    thread_construct(&pool->workers[i].thread);
    uint32_t os_error = 0;
    if (!thread_start(&pool->workers[i].thread, "gpu pool", pool_worker, &pool->workers[i], &os_error)) {
      // The count is limited to the threads that did start, and the pool is attached to the device
      // so that gpu_dispatch_pool_stop can find it, join those threads and free it.
      pool->thread_count = i;
      device->pool = pool;
      gpu_dispatch_pool_stop(device);
      // A start that failed without an error code is still reported as a general failure.
      return hresult_from_win32(os_error == 0 ? kErrorGenFailure : os_error);
    }
    pool->thread_count = i + 1;
  }
  device->pool = pool;
  return kHrOk;
}

// Does nothing without a pool, so it may be called again. No gpu_pool_run may be under way on the
// device, because the pool and its locks are freed here.
void gpu_dispatch_pool_stop(GpuDevice* device) {
  GpuDispatchPool* pool = device->pool;
  if (pool == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(pool->lock);
    // Set under the lock so that a worker between testing its wait condition and falling asleep
    // cannot miss the wake-up that follows.
    pool->stop = 1;
  }
  pool->work.notify_all();
  // A worker leaves after the run it holds; runs are short.
  for (uint32_t i = 0; i < pool->thread_count; ++i) thread_join(&pool->workers[i].thread, 10000);
  gpu_delete(pool);
  device->pool = nullptr;
}

uint32_t gpu_device_set_worker_count(GpuDevice* device, uint32_t threads) {
  // Checked before the old pool is stopped, so a bad count leaves the device as it was.
  if (threads == 0 || threads > kGpuPoolMaxThreads) return kHrInvalidArg;
  gpu_dispatch_pool_stop(device);
  const uint32_t hr = gpu_dispatch_pool_start(device, threads);
  if (hr == kHrOk) device->worker_count = threads;
  return hr;
}

// Flattens the three group counts into one task count, which dispatch_group splits up again. The
// bindings must stay in place until this returns, as the workers read them directly.
void gpu_dispatch_execute(GpuDevice* device, const GpuBindings* bindings) {
  gpu_pool_run(device, bindings->groups_x * bindings->groups_y * bindings->groups_z, dispatch_group, bindings);
}

void gpu_pool_run(GpuDevice* device, uint32_t count, GpuPoolTask task, const void* context) {
  GpuDispatchPool* pool = device->pool;
  if (pool == nullptr || count == 0 || gpu_device_is_removed(device)) return;
  // The pool has room for a single job, so callers on different threads take turns. A task must
  // not call gpu_pool_run on the same device: it would wait for a turn that its own job is
  // holding.
  std::lock_guard<std::mutex> turn(pool->turn);
  const uint32_t threads = pool->thread_count + 1;
  // For 8160 tasks on 8 threads a run is 8160 / 64 = 127 tasks, which makes 65 runs and wakes all
  // 7 workers. Three tasks make three runs of one and wake only 2, as the caller takes a share
  // too.
  uint32_t run = count / (threads * kRunsPerThread);
  if (run == 0) run = 1;
  const uint32_t runs = (count + run - 1) / run;
  const uint32_t helpers = runs - 1 < pool->thread_count ? runs - 1 : pool->thread_count;
  // With a single run or no workers, waking anyone would gain nothing, so the caller does all the
  // tasks itself.
  if (helpers == 0) {
    for (uint32_t i = 0; i < count && !gpu_device_is_removed(device); ++i) task(context, i);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(pool->lock);
    pool->task = task;
    pool->job = context;
    pool->total = count;
    pool->run = run;
    pool->next.store(0, std::memory_order_relaxed);
    // The new generation is what marks the job as unseen. The counter is reset in the same locked
    // section, so a worker that reads this job also finds `next` starting from 0.
    ++pool->generation;
  }
  for (uint32_t i = 0; i < helpers; ++i) pool->work.notify_one();
  run_tasks(pool, task, context, count, run);
  // Every run is claimed: no worker joins from here on, and those inside
  // finish the runs they hold.
  std::unique_lock<std::mutex> guard(pool->lock);
  // Closes the job to workers that wake late. One that joined after this call returned could claim
  // indices of the next job while still using this job's task and context.
  pool->task = nullptr;
  pool->job = nullptr;
  // The caller may reuse or free `context` once this returns, so workers still inside must finish
  // first. Passing through the lock also makes their writes visible to the caller.
  pool->done.wait(guard, [&] { return pool->active == 0; });
}

// ---- timestamps -------------------------------------------------------------

namespace {

void timestamp_heap_destroy(GpuObject* o) {
  // The cast relies on the GpuObject being the first member of the query heap.
  auto* q = reinterpret_cast<GpuQueryHeap*>(o);
  gpu_delete_array(q->ticks);
  gpu_release(q->device);
  gpu_delete(q);
}

}  // namespace

uint32_t gpu_timestamp_query_heap_create(GpuDevice* device, uint32_t count, GpuQueryHeap** out) {
  *out = nullptr;
  if (gpu_device_is_removed(device)) return kHrDeviceRemoved;
  if (count == 0) return kHrInvalidArg;
  if (gpu_device_take_creation_failure(device)) return kHrOutOfMemory;
  auto* q = gpu_object_make<GpuQueryHeap>(kGpuObjectQueryHeap, timestamp_heap_destroy);
  if (q == nullptr) return kHrOutOfMemory;
  q->ticks = gpu_new_array<uint64_t>(count);
  if (q->ticks == nullptr) {
    // Freed directly rather than through gpu_release: the destroy function would drop a device
    // reference that has not been taken yet.
    gpu_delete(q);
    return kHrOutOfMemory;
  }
  q->timestamps = 1;
  q->count = count;
  q->device = device;
  gpu_add_ref(device);
  *out = q;
  return kHrOk;
}

uint64_t gpu_timestamp_now(const GpuDevice* device) {
  if (device->timestamps_off.load(std::memory_order_acquire) != 0) return 0;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // tv_nsec is added unscaled, so the sum is right only while kGpuTimestampFrequency means one
  // tick per nanosecond. A result of 0 means timestamps are switched off.
  return uint64_t(ts.tv_sec) * kGpuTimestampFrequency + uint64_t(ts.tv_nsec);
}

uint32_t gpu_queue_timestamp_frequency(GpuQueue* queue, uint64_t* frequency) {
  *frequency = 0;
  if (queue->device->timestamps_off.load(std::memory_order_acquire) != 0) return kHrFail;
  *frequency = kGpuTimestampFrequency;
  return kHrOk;
}

void gpu_device_set_timestamps_off(GpuDevice* device, bool off) {
  // The release store pairs with the acquire loads in gpu_timestamp_now and
  // gpu_queue_timestamp_frequency, so the switch can be flipped from another thread.
  device->timestamps_off.store(off ? 1 : 0, std::memory_order_release);
}

}  // namespace media::platform
