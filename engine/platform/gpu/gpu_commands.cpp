/*
 * Records GPU work into command lists of fixed capacity and runs it on the CPU through queues,
 * each a ring of items drained in order by a thread of its own. Recording checks arguments and
 * takes references but leaves resource memory alone; the first failure stays in the list and comes
 * out at close. A list is created open, recorded, closed, queued and, once it has run, reset for
 * new recording. Queues order lists, signals, fence waits and calls, and an idle copy queue may
 * run an item on the submitter's thread instead.
 */
#include "engine/platform/gpu/gpu_commands.h"
#include "engine/platform/gpu/gpu_object_memory.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/platform/gpu/gpu_dispatch.h"
#include "engine/platform/gpu/gpu_graphics.h"
#include "engine/platform/gpu/gpu_video.h"

namespace media::platform {

namespace {

// The cast relies on the object part standing at the start of the allocator. No command memory is
// freed here, because each list owns its own storage.
void allocator_destroy(GpuObject* o) {
  auto* a = reinterpret_cast<GpuCommandAllocator*>(o);
  gpu_release(a->device);
  gpu_delete(a);
}

void query_heap_destroy(GpuObject* o) {
  auto* q = reinterpret_cast<GpuQueryHeap*>(o);
  gpu_delete_array(q->entries);
  gpu_delete_array(q->ticks);
  gpu_release(q->device);
  gpu_delete(q);
}

// Gives back one reference for each gpu_command_list_hold that took a slot, duplicates included.
// The commands still point at those objects, so they must not run after this.
void list_drop_held(GpuCommandList* list) {
  for (uint32_t i = 0; i < list->held_count; ++i) gpu_release(list->held[i]);
  list->held_count = 0;
}

void list_destroy(GpuObject* o) {
  auto* l = reinterpret_cast<GpuCommandList*>(o);
  list_drop_held(l);
  // The store came from std::aligned_alloc and so goes back through std::free, unlike the members
  // made with gpu_new.
  std::free(l->store);
  gpu_delete(l->compute);
  gpu_delete(l->graphics);
  gpu_delete(l->scratch);
  gpu_release(l->device);
  gpu_delete(l);
}

// Keeps the first error; later ones are often only its consequences. gpu_command_list_close reads
// it and reset clears it.
void list_fail(GpuCommandList* list, uint32_t hr) {
  if (list->error == 0) list->error = hr;
}

// Hands out the next slot of the list's own array, or null with the error recorded when the list
// is closed or full. Callers check their arguments before this call, so a refused command takes no
// slot.
GpuCommand* list_add(GpuCommandList* list, uint8_t kind) {
  if (list->open == 0) {
    list_fail(list, kHrInvalidArg);
    return nullptr;
  }
  if (list->command_count == kGpuListCommands) {
    list_fail(list, kHrOutOfMemory);
    return nullptr;
  }
  GpuCommand* c = &list->commands[list->command_count++];
  // Slots are reused after a reset, so the fields of an earlier command must not show through in
  // those the new kind leaves unset.
  std::memset(c, 0, sizeof *c);
  c->kind = kind;
  return c;
}

}  // namespace

GpuCommand* gpu_command_list_add(GpuCommandList* list, uint8_t kind) { return list_add(list, kind); }
void gpu_command_list_fail(GpuCommandList* list, uint32_t hr) { list_fail(list, hr); }

// Room left for commands, held references and store bytes. Taken before and after a piece of
// recording, two of these give its cost through gpu_list_room_used.
GpuListRoom gpu_command_list_room(const GpuCommandList* list) {
  constexpr uint32_t held_capacity = sizeof list->held / sizeof list->held[0];
  return GpuListRoom{kGpuListCommands - list->command_count, held_capacity - list->held_count,
                     kGpuListStoreBytes - list->store_used};
}

// Room shrinks while recording, so the earlier value is the larger: 100 commands left before and
// 97 after means 3 used. A reset between the two would make the unsigned differences wrap.
GpuListRoom gpu_list_room_used(const GpuListRoom& before, const GpuListRoom& after) {
  return GpuListRoom{before.commands - after.commands, before.held - after.held, before.bytes - after.bytes};
}

// The sums are made in 64 bits so that a large need plus reserve cannot wrap and seem to fit. With
// room for 10 commands, a need of 7 fits beside a reserve of 3 but not beside one of 4.
bool gpu_list_room_fits(const GpuListRoom& room, const GpuListRoom& need, const GpuListRoom& reserve) {
  return uint64_t(need.commands) + reserve.commands <= room.commands &&
         uint64_t(need.held) + reserve.held <= room.held && uint64_t(need.bytes) + reserve.bytes <= room.bytes;
}

uint32_t gpu_command_allocator_create(GpuDevice* device, uint8_t type, GpuCommandAllocator** out) {
  *out = nullptr;
  if (gpu_device_is_removed(device)) return kHrDeviceRemoved;
  auto* a = gpu_object_make<GpuCommandAllocator>(kGpuObjectAllocator, allocator_destroy);
  if (a == nullptr) return kHrOutOfMemory;
  a->device = device;
  a->type = type;
  gpu_add_ref(device);
  *out = a;
  return kHrOk;
}

// Has nothing to rewind, since recorded commands live in the lists; it reports only whether the
// device is still there.
uint32_t gpu_command_allocator_reset(GpuCommandAllocator* allocator) {
  return gpu_device_is_removed(allocator->device) ? kHrDeviceRemoved : kHrOk;
}

uint32_t gpu_query_heap_create(GpuDevice* device, uint32_t count, GpuQueryHeap** out) {
  *out = nullptr;
  if (gpu_device_is_removed(device)) return kHrDeviceRemoved;
  if (count == 0) return kHrInvalidArg;
  auto* q = gpu_object_make<GpuQueryHeap>(kGpuObjectQueryHeap, query_heap_destroy);
  if (q == nullptr) return kHrOutOfMemory;
  q->entries = gpu_new_array<GpuDecodeStatistics>(count);
  if (q->entries == nullptr) {
    // The device reference is not taken yet, so the heap is deleted directly instead of through
    // query_heap_destroy, which would release one.
    gpu_delete(q);
    return kHrOutOfMemory;
  }
  q->count = count;
  q->device = device;
  gpu_add_ref(device);
  *out = q;
  return kHrOk;
}

// The allocator is checked for its type and then not kept, so the list does not depend on its
// lifetime. Only direct lists get draw state and scratch memory; in the others both pointers stay
// null.
uint32_t gpu_command_list_create(GpuDevice* device, uint8_t type, GpuCommandAllocator* allocator,
                                 GpuCommandList** out) {
  *out = nullptr;
  if (gpu_device_is_removed(device)) return kHrDeviceRemoved;
  if (allocator == nullptr || allocator->type != type) return kHrInvalidArg;
  auto* l = gpu_object_make<GpuCommandList>(kGpuObjectCommandList, list_destroy);
  if (l == nullptr) return kHrOutOfMemory;
  l->store = static_cast<uint8_t*>(std::aligned_alloc(64, kGpuListStoreBytes));
  l->compute = gpu_new<GpuBindings>();
  if (type == kCommandListDirect) {
    l->graphics = gpu_new<GpuDrawState>();
    l->scratch = gpu_new<GpuDrawScratch>();
  }
  // The allocations are checked together, and whatever succeeded is freed by hand. The device
  // reference comes after this point, so there is none to give back.
  if (l->store == nullptr || l->compute == nullptr ||
      (type == kCommandListDirect && (l->graphics == nullptr || l->scratch == nullptr))) {
    std::free(l->store);
    gpu_delete(l->compute);
    gpu_delete(l->graphics);
    gpu_delete(l->scratch);
    gpu_delete(l);
    return kHrOutOfMemory;
  }
  l->type = type;
  // A new list can be recorded at once; gpu_command_list_reset would refuse it until it has been
  // closed.
  l->open = 1;
  l->device = device;
  gpu_add_ref(device);
  *out = l;
  return kHrOk;
}

// A list that recorded an error is closed all the same, so it can be reset and used again. The
// caller gets kHrInvalidArg whichever error was recorded, out of memory included.
uint32_t gpu_command_list_close(GpuCommandList* list) {
  if (gpu_device_is_removed(list->device)) return kHrDeviceRemoved;
  if (list->open == 0) return kHrInvalidArg;
  list->open = 0;
  return list->error != 0 ? kHrInvalidArg : kHrOk;
}

// Takes a closed list back to empty, keeping its memory. The queue's thread reads commands and
// store in place, so the caller must know that the last run is over, for example by a fence
// signalled after it.
uint32_t gpu_command_list_reset(GpuCommandList* list, GpuCommandAllocator* allocator) {
  if (gpu_device_is_removed(list->device)) return kHrDeviceRemoved;
  if (list->open != 0 || allocator == nullptr || allocator->type != list->type) return kHrInvalidArg;
  list_drop_held(list);
  list->command_count = 0;
  list->store_used = 0;
  *list->compute = GpuBindings{};
  if (list->graphics != nullptr) *list->graphics = GpuDrawState{};
  list->error = 0;
  list->open = 1;
  return kHrOk;
}

// Gives out space that stays valid until the next reset, for data that commands refer to. There is
// no freeing of single pieces; null means the store is full and the error is recorded.
void* gpu_command_list_store(GpuCommandList* list, uint32_t bytes) {
  // Rounds up to a multiple of 8, so 13 bytes take 16 and the next piece starts on an 8-byte
  // boundary again.
  const uint32_t rounded = (bytes + 7u) & ~7u;
  if (rounded > kGpuListStoreBytes - list->store_used) {
    list_fail(list, kHrOutOfMemory);
    return nullptr;
  }
  void* p = list->store + list->store_used;
  list->store_used += rounded;
  return p;
}

// Keeps an object alive until the list is reset or destroyed. Repeats are not merged: an object
// held twice takes two slots and two references.
void gpu_command_list_hold(GpuCommandList* list, void* object) {
  if (object == nullptr) return;
  if (list->held_count == sizeof list->held / sizeof list->held[0]) {
    list_fail(list, kHrOutOfMemory);
    return;
  }
  gpu_add_ref(object);
  list->held[list->held_count++] = object;
}

// Only records the change; the resource's state moves when the list runs, so `before` must be the
// state it will have then, not the one it has now.
void gpu_cmd_barrier(GpuCommandList* list, GpuResource* resource, uint32_t before, uint32_t after) {
  if (resource == nullptr || before == after) return list_fail(list, kHrInvalidArg);
  GpuCommand* c = list_add(list, kCommandBarrier);
  if (c == nullptr) return;
  c->dst = resource;
  c->before = before;
  c->after = after;
  gpu_command_list_hold(list, resource);
}

void gpu_cmd_copy_buffer_region(GpuCommandList* list, GpuResource* dst, uint64_t dst_offset, GpuResource* src,
                                uint64_t src_offset, uint64_t bytes) {
  // Each offset is tested against the width before it is subtracted, so the subtraction cannot
  // wrap. In a buffer of 100 bytes, offset 40 allows 60 bytes and refuses 61.
  if (dst == nullptr || src == nullptr || dst->desc.dimension != kDimensionBuffer ||
      src->desc.dimension != kDimensionBuffer || dst_offset > dst->desc.width ||
      bytes > dst->desc.width - dst_offset || src_offset > src->desc.width || bytes > src->desc.width - src_offset ||
      dst->heap_type == kGpuHeapUpload) {
    return list_fail(list, kHrInvalidArg);
  }
  GpuCommand* c = list_add(list, kCommandCopyBuffer);
  if (c == nullptr) return;
  c->dst = dst;
  c->src = src;
  c->dst_offset = dst_offset;
  c->src_offset = src_offset;
  c->bytes = bytes;
  gpu_command_list_hold(list, dst);
  gpu_command_list_hold(list, src);
}

void gpu_cmd_copy_texture_region(GpuCommandList* list, GpuResource* dst, uint32_t subresource, uint32_t dst_x,
                                 uint32_t dst_y, GpuResource* src, const GpuPlacedFootprint& footprint,
                                 const GpuBox* box) {
  if (dst == nullptr || src == nullptr || dst->desc.dimension != kDimensionTexture2D ||
      src->desc.dimension != kDimensionBuffer || subresource >= dst->plane_count ||
      footprint.format != dst->planes[subresource].format || footprint.row_pitch % kGpuPitchAlignment != 0 ||
      footprint.offset % kGpuPlacementAlignment != 0) {
    return list_fail(list, kHrInvalidArg);
  }
  // Without a box the whole footprint is copied. The box is in texels of the footprint, not of the
  // destination.
  GpuBox b = box != nullptr ? *box : GpuBox{0, 0, 0, footprint.width, footprint.height, 1};
  const GpuPlacedFootprint& plane = dst->planes[subresource];
  const uint32_t element = gpu_format_element_bytes(footprint.format);
  // Empty or inverted boxes are refused first, so that the unsigned widths and heights worked out
  // after that are positive.
  if (b.right <= b.left || b.bottom <= b.top || b.right > footprint.width || b.bottom > footprint.height ||
      dst_x + (b.right - b.left) > plane.width || dst_y + (b.bottom - b.top) > plane.height) {
    return list_fail(list, kHrInvalidArg);
  }
  // End of the last byte read. The final row needs only its texels, not a full pitch: with offset
  // 0, pitch 256, bottom 4, right 10 and 4-byte elements it is 256 x 3 + 40 = 808.
  const uint64_t last = footprint.offset + uint64_t(footprint.row_pitch) * (b.bottom - 1) + uint64_t(b.right) * element;
  if (last > src->desc.width) return list_fail(list, kHrInvalidArg);
  GpuCommand* c = list_add(list, kCommandCopyTexture);
  if (c == nullptr) return;
  c->dst = dst;
  c->src = src;
  c->subresource = subresource;
  c->dst_x = dst_x;
  c->dst_y = dst_y;
  c->footprint = footprint;
  c->box = b;
  gpu_command_list_hold(list, dst);
  gpu_command_list_hold(list, src);
}

void gpu_cmd_copy_resource(GpuCommandList* list, GpuResource* dst, GpuResource* src) {
  // Equal sizes and shapes let the run be a single memcpy of the whole allocation. That is also
  // why a copy onto itself is refused, as memcpy does not allow overlap.
  if (dst == nullptr || src == nullptr || dst == src || dst->size != src->size ||
      dst->desc.dimension != src->desc.dimension || dst->desc.format != src->desc.format ||
      dst->desc.width != src->desc.width || dst->desc.height != src->desc.height) {
    return list_fail(list, kHrInvalidArg);
  }
  GpuCommand* c = list_add(list, kCommandCopyResource);
  if (c == nullptr) return;
  c->dst = dst;
  c->src = src;
  gpu_command_list_hold(list, dst);
  gpu_command_list_hold(list, src);
}

void gpu_cmd_end_query(GpuCommandList* list, GpuQueryHeap* heap, uint32_t index) {
  if (heap == nullptr || index >= heap->count) return list_fail(list, kHrInvalidArg);
  GpuCommand* c = list_add(list, kCommandEndQuery);
  if (c == nullptr) return;
  c->query_heap = heap;
  c->query_index = index;
  gpu_command_list_hold(list, heap);
}

void gpu_cmd_resolve_query(GpuCommandList* list, GpuQueryHeap* heap, uint32_t start, uint32_t count,
                           GpuResource* dst, uint64_t dst_offset) {
  // Start is checked before the subtraction: in a heap of 4, start 2 leaves 2 entries, so a count
  // of 3 is refused. The 8 and 32 are the bytes of one tick and one statistics entry and must
  // agree with the sizes execute_command copies.
  if (heap == nullptr || dst == nullptr || start > heap->count || count > heap->count - start ||
      dst->desc.dimension != kDimensionBuffer || dst_offset % 8 != 0 ||
      dst_offset > dst->desc.width ||
      uint64_t(count) * (heap->timestamps != 0 ? 8 : 32) > dst->desc.width - dst_offset) {
    return list_fail(list, kHrInvalidArg);
  }
  GpuCommand* c = list_add(list, kCommandResolveQuery);
  if (c == nullptr) return;
  c->query_heap = heap;
  c->query_index = start;
  c->query_count = count;
  c->dst = dst;
  c->dst_offset = dst_offset;
  gpu_command_list_hold(list, heap);
  gpu_command_list_hold(list, dst);
}

// Asks for the commands from `first` up to this point to run `times` more, after their normal run.
// With commands 0 to 4 recorded, first 2 and times 3, commands 2, 3 and 4 run four times in total.
void gpu_cmd_repeat(GpuCommandList* list, uint32_t first, uint32_t times) {
  if (list->open == 0 || first >= list->command_count) return list_fail(list, kHrInvalidArg);
  for (uint32_t i = first; i < list->command_count; ++i) {
    // Repeats do not nest: execute_command has no case for one, so an inner repeat would silently
    // do nothing.
    if (list->commands[i].kind == kCommandRepeat) return list_fail(list, kHrInvalidArg);
  }
  if (times == 0) return;
  GpuCommand* c = list_add(list, kCommandRepeat);
  if (c == nullptr) return;
  c->repeat_first = first;
  c->repeat_times = times;
}

namespace {

void execute_command(GpuCommandList* list, const GpuCommand& c) {
  switch (c.kind) {
    case kCommandBarrier: {
      // A copy is needed because a failed exchange writes the state it found into this variable,
      // and the recorded command must stay unchanged for another run.
      uint32_t expected = c.before;
      if (!c.dst->state.compare_exchange_strong(expected, c.after, std::memory_order_acq_rel)) {
        // The runtime's validation would report it; the stand-in counts it
        // for the tests and moves on in the state asked for.
        list->device->barrier_mismatches.fetch_add(1, std::memory_order_relaxed);
        c.dst->state.store(c.after, std::memory_order_release);
      }
      break;
    }
    case kCommandCopyBuffer:
      // Source and destination may be the same buffer with overlapping ranges, which recording
      // allows, hence memmove.
      std::memmove(c.dst->memory + c.dst_offset, c.src->memory + c.src_offset, c.bytes);
      break;
    case kCommandCopyTexture: {
      const GpuPlacedFootprint& plane = c.dst->planes[c.subresource];
      const uint32_t element = gpu_format_element_bytes(plane.format);
      const uint64_t row = uint64_t(c.box.right - c.box.left) * element;
      // y counts source rows, and taking off the box's top turns it into a destination row: with
      // top 2 and dst_y 10, source row 2 lands in row 10. Rows are copied one by one since the two
      // pitches can differ.
      for (uint32_t y = c.box.top; y < c.box.bottom; ++y) {
        uint8_t* d = c.dst->memory + plane.offset + uint64_t(c.dst_y + y - c.box.top) * plane.row_pitch +
                     uint64_t(c.dst_x) * element;
        const uint8_t* s = c.src->memory + c.footprint.offset + uint64_t(y) * c.footprint.row_pitch +
                           uint64_t(c.box.left) * element;
        std::memcpy(d, s, row);
      }
      break;
    }
    case kCommandCopyResource:
      std::memcpy(c.dst->memory, c.src->memory, c.dst->size);
      break;
    case kCommandDecodeFrame:
      // Leaves its statistics in the list, where a later end-query command picks them up. The
      // query must therefore be recorded after the decode it reports on.
      gpu_decode_frame_execute(c.decode, &list->last_decode);
      break;
    case kCommandEndQuery:
      if (c.query_heap->timestamps != 0) {
        c.query_heap->ticks[c.query_index] = gpu_timestamp_now(list->device);
      } else {
        c.query_heap->entries[c.query_index] = list->last_decode;
      }
      break;
    case kCommandResolveQuery:
      if (c.query_heap->timestamps != 0) {
        std::memcpy(c.dst->memory + c.dst_offset, &c.query_heap->ticks[c.query_index],
                    uint64_t(c.query_count) * sizeof(uint64_t));
      } else {
        std::memcpy(c.dst->memory + c.dst_offset, &c.query_heap->entries[c.query_index],
                    uint64_t(c.query_count) * sizeof(GpuDecodeStatistics));
      }
      break;
    case kCommandDispatch:
      gpu_dispatch_execute(list->device, c.dispatch);
      break;
    case kCommandCopyTextureToBuffer:
    case kCommandCopyTextureToTexture:
      gpu_copy_texture_execute(c);
      break;
    case kCommandDraw:
      gpu_draw_execute(list->device, c.draw, list->scratch);
      break;
    case kCommandClearRenderTarget:
      gpu_clear_execute(c.clear);
      break;
    case kCommandClearUnorderedAccess:
      gpu_uav_clear_execute(list->device, c.uav_clear);
      break;
    default:
      break;
  }
}

}  // namespace

// Runs the commands in recorded order on the calling thread. A repeat replays the range from
// repeat_first up to itself, whose commands have already run once by then.
void gpu_command_list_execute(GpuCommandList* list) {
  for (uint32_t i = 0; i < list->command_count; ++i) {
    const GpuCommand& c = list->commands[i];
    if (c.kind != kCommandRepeat) {
      execute_command(list, c);
      continue;
    }
    for (uint32_t t = 0; t < c.repeat_times; ++t) {
      for (uint32_t j = c.repeat_first; j < i; ++j) execute_command(list, list->commands[j]);
    }
  }
}

// ---- queues ---------------------------------------------------------------

namespace {

// Gives back the references queue_push took. The thread calls this on its own copy of an item; the
// old pointers in the ring slot are not used again, because head then moves past it.
void queue_item_drop(GpuQueueItem* item) {
  gpu_release(item->list);
  gpu_release(item->fence);
  gpu_release(item->holder);
  item->list = nullptr;
  item->fence = nullptr;
  item->holder = nullptr;
}

// The queue waits for a consumer to finish with reference surfaces: the
// next decode may run its libavcodec work now when only signals and
// satisfied waits stand before it. False while nothing after the wait is
// queued yet (the submitter queues the decode right after it).
bool queue_prepare_decode(GpuQueue* q) {
  // Called from the queue's own thread while its wait is still at head. Head cannot move
  // meanwhile, so the list found here keeps its queue reference after the lock is let go.
  const GpuCommandList* list = nullptr;
  {
    std::lock_guard<std::mutex> guard(q->lock);
    uint64_t i = q->head + 1;
    // Looks at up to seven items behind the wait. A call or an unsatisfied wait ends the search
    // with true, meaning there is nothing to prepare and no use in looking again.
    for (; i < q->tail && i < q->head + 8; ++i) {
      const GpuQueueItem& item = q->items[i % kGpuQueueDepth];
      if (item.kind == 1) {
        list = item.list;
        break;
      }
      if (item.kind == 3 && gpu_fence_completed(item.fence) >= item.value) continue;
      if (item.kind != 2) return true;
    }
    // True when all seven items were passed over, false when the queue ended first and a decode
    // may still arrive.
    if (list == nullptr) return i == q->head + 8;
  }
  for (uint32_t k = 0; k < list->command_count; ++k) {
    if (list->commands[k].kind == kCommandDecodeFrame) {
      gpu_video_decoder_prepare(list->commands[k].decode);
      break;
    }
  }
  return true;
}

// The queue's thread: takes the item at head, runs it without the lock, drops its references and
// only then advances head. After a stop or a device removal, items are dropped unrun, so their
// fences are not signalled and their calls not made.
void queue_run(void* context) {
  auto* q = static_cast<GpuQueue*>(context);
  for (;;) {
    GpuQueueItem item;
    {
      std::unique_lock<std::mutex> guard(q->lock);
      // A stop overrides both an empty queue and a hold, so a held queue can still be destroyed.
      while ((q->head == q->tail || q->running_inline != 0 || q->held.load(std::memory_order_acquire) != 0) &&
             q->stop.load(std::memory_order_acquire) == 0) {
        // The wait is timed because queue_destroy sets stop without the lock; a wake-up that slips
        // in between test and wait costs at most one slice.
        q->work.wait_for(guard, std::chrono::milliseconds(100));
      }
      if (q->head == q->tail) return;  // stopped and empty
      // Stopping: a submitter's item in progress ends before the rest drops.
      while (q->running_inline != 0) q->work.wait_for(guard, std::chrono::milliseconds(100));
      // Head stays where it is while the copy runs, so the queue does not count as idle and no
      // submitter can overtake this item.
      item = q->items[q->head % kGpuQueueDepth];
    }
    const bool dropping = gpu_device_is_removed(q->device) || q->stop.load(std::memory_order_acquire) != 0;
    if (!dropping) {
      if (item.kind == 1) {
        gpu_command_list_execute(item.list);
        q->executed_lists.fetch_add(1, std::memory_order_relaxed);
      } else if (item.kind == 2) {
        gpu_fence_signal(item.fence, item.value);
      } else if (item.kind == 4) {
        item.call(item.holder, item.value);
      } else if (item.kind == 3) {
        if (item.references_only != 0 && q->type == kCommandListVideoDecode) {
          // Looks again a few times, briefly, for the decode queued after it.
          for (int look = 0; look < 20 && gpu_fence_completed(item.fence) < item.value; ++look) {
            if (queue_prepare_decode(q) || gpu_fence_wait_cpu(item.fence, item.value, &q->stop, 1)) break;
          }
        }
        // Waits in slices so that a stop or a removal ends it.
        while (!gpu_fence_wait_cpu(item.fence, item.value, &q->stop, 100)) {
          if (gpu_device_is_removed(q->device) || q->stop.load(std::memory_order_acquire) != 0) break;
        }
      }
    }
    // Done outside the lock, since letting go of a last reference can destroy the object.
    queue_item_drop(&item);
    {
      std::lock_guard<std::mutex> guard(q->lock);
      ++q->head;
    }
    q->space.notify_all();
  }
}

void queue_destroy(GpuObject* o) {
  auto* q = reinterpret_cast<GpuQueue*>(o);
  q->stop.store(1, std::memory_order_release);
  q->work.notify_all();
  // The thread drops what is left without running it; a decode in progress
  // finishes first. Bounded: a decode takes far less than this.
  thread_join(&q->thread, 10000);
  for (uint64_t i = q->head; i < q->tail; ++i) queue_item_drop(&q->items[i % kGpuQueueDepth]);
  gpu_release(q->device);
  gpu_delete(q);
}

// On an idle queue (nothing queued or running), a wait already satisfied is
// done, and a copy queue's list or signal runs here; the item then counts as
// run in order, since nothing can be queued before it. True when the item
// was taken care of.
bool queue_run_idle(GpuQueue* q, std::unique_lock<std::mutex>& guard, const GpuQueueItem& item) {
  // Head equal to tail also means that the thread is between items, as it advances head only after
  // finishing one.
  if (q->head != q->tail || q->running_inline != 0 || q->held.load(std::memory_order_acquire) != 0) return false;
  // An unsatisfied wait goes to the thread, so the submitter is not blocked by the fence.
  if (item.kind == 3) return gpu_fence_completed(item.fence) >= item.value;
  if (q->type != kCommandListCopy || item.kind == 4 || q->own_thread_only != 0) return false;
  // Keeps the thread and other submitters from starting items while the lock is released; whatever
  // they queue meanwhile stays behind this one. No references are taken, as the submitter's own
  // last through the call.
  q->running_inline = 1;
  guard.unlock();
  if (item.kind == 1) {
    gpu_command_list_execute(item.list);
    q->executed_lists.fetch_add(1, std::memory_order_relaxed);
  } else {
    gpu_fence_signal(item.fence, item.value);
  }
  guard.lock();
  q->running_inline = 0;
  return true;
}

// Runs the item at once on an idle queue or puts it in the ring. The result tells whether it was
// accepted, not how it went. When the ring is full the caller blocks, for up to two seconds.
uint32_t queue_push(GpuQueue* q, const GpuQueueItem& item) {
  if (gpu_device_is_removed(q->device)) return kHrDeviceRemoved;
  std::unique_lock<std::mutex> guard(q->lock);
  if (q->stop.load(std::memory_order_acquire) == 0 && queue_run_idle(q, guard, item)) {
    // Items queued meanwhile waited for this one.
    const bool queued = q->head != q->tail;
    guard.unlock();
    if (queued) q->work.notify_one();
    return kHrOk;
  }
  // Fixed once before the loop, so that wake-ups which find the ring full again do not extend the
  // wait. A timeout returns before any reference is taken.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (q->tail - q->head == kGpuQueueDepth) {
    if (q->space.wait_until(guard, deadline) == std::cv_status::timeout) return kHrFail;
  }
  // Head and tail only grow and are reduced to a slot on use: in a ring of 8, tail 10 is slot 2.
  // Their difference is the number of items not yet finished.
  GpuQueueItem& slot = q->items[q->tail % kGpuQueueDepth];
  slot = item;
  gpu_add_ref(slot.list);
  gpu_add_ref(slot.fence);
  gpu_add_ref(slot.holder);
  ++q->tail;
  guard.unlock();
  q->work.notify_one();
  return kHrOk;
}

}  // namespace

uint32_t gpu_queue_create(GpuDevice* device, uint8_t type, GpuQueue** out) {
  *out = nullptr;
  if (gpu_device_is_removed(device)) return kHrDeviceRemoved;
  if (type != kCommandListDirect && type != kCommandListCopy && type != kCommandListVideoDecode) return kHrInvalidArg;
  auto* q = gpu_object_make<GpuQueue>(kGpuObjectQueue, queue_destroy);
  if (q == nullptr) return kHrOutOfMemory;
  q->type = type;
  q->device = device;
  gpu_add_ref(device);
  thread_construct(&q->thread);
  const char* name = type == kCommandListCopy ? "gpu copy" : type == kCommandListVideoDecode ? "gpu decode" : "gpu direct";
  uint32_t os_error = 0;
  if (!thread_start(&q->thread, name, queue_run, q, &os_error)) {
    // The queue is taken apart by hand because queue_destroy would join a thread that never
    // started.
    gpu_release(device);
    gpu_delete(q);
    // An error code of 0 would read as success, so a general failure takes its place.
    return hresult_from_win32(os_error == 0 ? kErrorGenFailure : os_error);
  }
  *out = q;
  return kHrOk;
}

// Stops the queue from starting items, or lets it go on; an item already running is not
// interrupted. The flag changes under the lock so that the thread cannot miss it between its test
// and its wait.
void gpu_queue_hold(GpuQueue* queue, bool hold) {
  {
    std::lock_guard<std::mutex> guard(queue->lock);
    queue->held.store(hold ? 1 : 0, std::memory_order_release);
  }
  queue->work.notify_all();
}

// After this, lists and signals run on the queue's thread even when a copy queue is idle. A wait
// that is already satisfied is still settled in the submitter's call.
void gpu_queue_keep_off_submitters(GpuQueue* queue) {
  std::lock_guard<std::mutex> guard(queue->lock);
  queue->own_thread_only = 1;
}

// The list must be closed and of the queue's type. The queue's reference keeps it alive but does
// not stop it from being reset, so the caller leaves it alone until it has run.
uint32_t gpu_queue_execute(GpuQueue* queue, GpuCommandList* list) {
  if (list == nullptr || list->open != 0 || list->type != queue->type) return kHrInvalidArg;
  return queue_push(queue, GpuQueueItem{1, list, nullptr, 0, nullptr, nullptr, 0});
}

uint32_t gpu_queue_signal(GpuQueue* queue, GpuFence* fence, uint64_t value) {
  if (fence == nullptr) return kHrInvalidArg;
  return queue_push(queue, GpuQueueItem{2, nullptr, fence, value, nullptr, nullptr, 0});
}

// Holds back the items queued after it until the fence reaches the value. On an idle queue with
// the value already reached, it takes no slot.
uint32_t gpu_queue_wait(GpuQueue* queue, GpuFence* fence, uint64_t value) {
  if (fence == nullptr) return kHrInvalidArg;
  return queue_push(queue, GpuQueueItem{3, nullptr, fence, value, nullptr, nullptr, 0});
}

// Orders work exactly as gpu_queue_wait does. The flag at the end only lets a video decode queue
// prepare the next decode while it waits; other queue types ignore it.
uint32_t gpu_queue_wait_references(GpuQueue* queue, GpuFence* fence, uint64_t value) {
  if (fence == nullptr) return kHrInvalidArg;
  return queue_push(queue, GpuQueueItem{3, nullptr, fence, value, nullptr, nullptr, 1});
}

// Runs `call` with holder and value in queue order, on the queue's thread. The holder is a counted
// object whose reference lasts until the call returns, or until the item is dropped without it.
uint32_t gpu_queue_call(GpuQueue* queue, GpuQueueCall call, void* holder, uint64_t value) {
  if (call == nullptr || holder == nullptr) return kHrInvalidArg;
  return queue_push(queue, GpuQueueItem{4, nullptr, nullptr, value, call, holder, 0});
}

}  // namespace media::platform
