// Command allocators, command lists, queues and query heaps of the CPU GPU.
//
// A list records into storage taken at creation (a fixed number of commands
// and a byte store for decode arguments); recording never allocates. A list
// holds a reference on every object it records until it is reset or freed,
// so a queue may still execute it after its owner has let go. Recording
// errors surface at close (kHrInvalidArg), as on the real runtime.
//
// A queue runs its submissions (lists, signals, waits) in order on its own
// thread; a removed device makes it drop what it holds. Releasing the last
// reference on a queue stops and joins its thread (bounded). An idle queue
// drops a wait whose fence has already reached its value, and an idle copy
// queue runs lists and signals at once on the submitting thread: a copy is a
// memcpy here, and the hop to the queue's thread only added a wake-up to
// every decode that waits for its bitstream.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "engine/platform/gpu/gpu_device.h"

namespace media::platform {

struct GpuVideoDecoder;      // gpu_video.h
struct GpuVideoDecoderHeap;  // gpu_video.h
struct GpuDecodeFrameArguments;

enum GpuCommandListType : uint8_t {
  kCommandListDirect = 0,
  kCommandListCopy = 3,
  kCommandListVideoDecode = 4,
};

struct GpuCommandAllocator {
  GpuObject object;
  GpuDevice* device;
  uint8_t type;
};

uint32_t gpu_command_allocator_create(GpuDevice* device, uint8_t type, GpuCommandAllocator** out);
// kHrOk; the allocator keeps nothing of its own here.
uint32_t gpu_command_allocator_reset(GpuCommandAllocator* allocator);

// D3D12_QUERY_DATA_VIDEO_DECODE_STATISTICS.
struct GpuDecodeStatistics {
  uint64_t status;  // 0 ok, 1 continue, 2 continue without display, 3 restart
  uint64_t macroblocks_affected;
  uint32_t frame_rate_numerator;
  uint32_t frame_rate_denominator;
  uint64_t bit_rate;
};
static_assert(sizeof(GpuDecodeStatistics) == 32);

struct GpuQueryHeap {
  GpuObject object;
  GpuDevice* device;
  uint32_t count;
  GpuDecodeStatistics* entries;  // video-decode statistics heaps
  uint8_t timestamps;            // 1: a timestamp heap (gpu_dispatch.h), `ticks` in place of `entries`
  uint64_t* ticks;
};

// A query heap of video-decode statistics with `count` entries.
uint32_t gpu_query_heap_create(GpuDevice* device, uint32_t count, GpuQueryHeap** out);

enum GpuCommandKind : uint8_t {
  kCommandBarrier = 1,
  kCommandCopyBuffer = 2,
  kCommandCopyTexture = 3,
  kCommandCopyResource = 4,
  kCommandDecodeFrame = 5,
  kCommandEndQuery = 6,
  kCommandResolveQuery = 7,
  kCommandDispatch = 8,        // gpu_dispatch.h
  kCommandUavBarrier = 9,
  kCommandCopyTextureToBuffer = 10,
  kCommandCopyTextureToTexture = 11,
  kCommandDraw = 12,                 // gpu_graphics.h
  kCommandClearRenderTarget = 13,
  kCommandClearUnorderedAccess = 14,  // gpu_dispatch.h
  kCommandRepeat = 15,
};

struct GpuBox {
  uint32_t left, top, front, right, bottom, back;
};

struct GpuCommand {
  uint8_t kind;  // GpuCommandKind
  GpuResource* dst;
  GpuResource* src;
  uint64_t dst_offset;
  uint64_t src_offset;
  uint64_t bytes;
  uint32_t before;  // barriers
  uint32_t after;
  uint32_t subresource;         // texture copies: destination plane
  uint32_t dst_x, dst_y;
  GpuPlacedFootprint footprint;  // texture copies: the source buffer layout
  GpuBox box;
  GpuQueryHeap* query_heap;
  uint32_t query_index;
  uint32_t query_count;
  uint32_t repeat_first;  // repeats: the first command of the run again
  uint32_t repeat_times;
  GpuDecodeFrameArguments* decode;  // inside the list's byte store
  const struct GpuBindings* dispatch;  // inside the list's byte store
  const struct GpuDraw* draw;          // inside the list's byte store
  const struct GpuClear* clear;        // inside the list's byte store
  const struct GpuUavClear* uav_clear; // inside the list's byte store
};

inline constexpr uint32_t kGpuListCommands = 96;
inline constexpr uint32_t kGpuListStoreBytes = 32768;

struct GpuCommandList {
  GpuObject object;
  GpuDevice* device;
  uint8_t type;   // GpuCommandListType
  uint8_t open;   // recording
  uint32_t error; // first recording error, reported by close
  GpuCommand commands[kGpuListCommands];
  uint32_t command_count;
  void* held[kGpuListCommands * 4];  // references taken while recording
  uint32_t held_count;
  uint8_t* store;  // kGpuListStoreBytes
  uint32_t store_used;
  GpuDecodeStatistics last_decode;  // written by the last decode executed
  struct GpuBindings* compute;  // the compute bindings being recorded (gpu_dispatch.h)
  struct GpuDrawState* graphics;    // direct lists: the draw state being recorded (gpu_graphics.h)
  struct GpuDrawScratch* scratch;   // direct lists: shaded triangles of a draw (gpu_graphics.h)
};

// Created open (recording), as CreateCommandList does.
uint32_t gpu_command_list_create(GpuDevice* device, uint8_t type, GpuCommandAllocator* allocator,
                                 GpuCommandList** out);
// Close: kHrOk, kHrInvalidArg (a recording error or already closed),
// kHrDeviceRemoved.
uint32_t gpu_command_list_close(GpuCommandList* list);
// Reset: kHrOk, kHrInvalidArg while still recording, kHrDeviceRemoved.
uint32_t gpu_command_list_reset(GpuCommandList* list, GpuCommandAllocator* allocator);

// Recording. Each checks its arguments and keeps the first error for close.
void gpu_cmd_barrier(GpuCommandList* list, GpuResource* resource, uint32_t before, uint32_t after);
void gpu_cmd_copy_buffer_region(GpuCommandList* list, GpuResource* dst, uint64_t dst_offset, GpuResource* src,
                                uint64_t src_offset, uint64_t bytes);
// CopyTextureRegion from a buffer footprint into texture plane `subresource`.
void gpu_cmd_copy_texture_region(GpuCommandList* list, GpuResource* dst, uint32_t subresource, uint32_t dst_x,
                                 uint32_t dst_y, GpuResource* src, const GpuPlacedFootprint& footprint,
                                 const GpuBox* box);
void gpu_cmd_copy_resource(GpuCommandList* list, GpuResource* dst, GpuResource* src);
void gpu_cmd_end_query(GpuCommandList* list, GpuQueryHeap* heap, uint32_t index);
void gpu_cmd_resolve_query(GpuCommandList* list, GpuQueryHeap* heap, uint32_t start, uint32_t count,
                           GpuResource* dst, uint64_t dst_offset);

// Runs the commands from `first` to the end of the list `times` more times,
// holding nothing new: a real list has room for thousands of identical
// passes, this one's fixed storage would hold a few. The run may not hold
// a repeat itself.
void gpu_cmd_repeat(GpuCommandList* list, uint32_t first, uint32_t times);

// Runs a closed list's commands on the calling (queue) thread.
void gpu_command_list_execute(GpuCommandList* list);

// Takes `bytes` (8-aligned) of the list's store, or null (error recorded).
void* gpu_command_list_store(GpuCommandList* list, uint32_t bytes);
// The list keeps a reference on `object` until reset or destruction.
void gpu_command_list_hold(GpuCommandList* list, void* object);
// Appends a zeroed command of `kind`, or null with the error kept for close.
GpuCommand* gpu_command_list_add(GpuCommandList* list, uint8_t kind);
// Keeps `hr` as the list's error unless one is kept already.
void gpu_command_list_fail(GpuCommandList* list, uint32_t hr);

// What a recording list can still take before it fails with
// kHrOutOfMemory: commands, held references and store bytes. A caller that
// records a variable number of passes measures one and stops while the
// rest still fits.
struct GpuListRoom {
  uint32_t commands;
  uint32_t held;
  uint32_t bytes;
};
GpuListRoom gpu_command_list_room(const GpuCommandList* list);
// The room `after` took from `before` (what the recording in between used).
GpuListRoom gpu_list_room_used(const GpuListRoom& before, const GpuListRoom& after);
// True when `room` holds `need` and then `reserve` besides.
bool gpu_list_room_fits(const GpuListRoom& room, const GpuListRoom& need, const GpuListRoom& reserve);

// ---- queues ---------------------------------------------------------------

inline constexpr uint32_t kGpuQueueDepth = 256;

// A call run in order on a queue's thread (a swap chain's show): `holder`
// is a device object the item keeps one reference on while queued.
using GpuQueueCall = void (*)(void* holder, uint64_t value);

struct GpuQueueItem {
  uint8_t kind;  // 1 execute, 2 signal, 3 wait, 4 call
  GpuCommandList* list;
  GpuFence* fence;
  uint64_t value;
  GpuQueueCall call;
  void* holder;
  uint8_t references_only;  // a wait that guards reference surfaces only
};

struct GpuQueue {
  GpuObject object;
  GpuDevice* device;
  uint8_t type;  // GpuCommandListType
  std::mutex lock;
  std::condition_variable work;   // items queued
  std::condition_variable space;  // items taken
  GpuQueueItem items[kGpuQueueDepth];
  uint64_t head;  // next item to run (queue thread)
  uint64_t tail;  // next free item (submitters), both under `lock`
  uint8_t running_inline;  // a submitter is running an item of an idle queue (under `lock`)
  uint8_t own_thread_only;  // gpu_queue_keep_off_submitters: never run on a submitter
  std::atomic<uint8_t> stop;
  std::atomic<uint64_t> executed_lists;
  std::atomic<uint8_t> held;  // test hook: while set the queue runs nothing
  Thread thread;
};

// Test hook: holds the queue (nothing queued runs) or lets it go on.
void gpu_queue_hold(GpuQueue* queue, bool hold);

// Starts the queue's thread ("gpu copy", "gpu decode", "gpu direct").
uint32_t gpu_queue_create(GpuDevice* device, uint8_t type, GpuQueue** out);
// An idle copy queue runs a submitted list on the submitting thread (a
// decode's upload then waits for no thread to wake). A queue whose
// submitter must not be held by the copies themselves (the presentation
// thread's loop pictures, several whole pictures a wrap) runs everything on
// its own thread instead, as a hardware copy engine would.
void gpu_queue_keep_off_submitters(GpuQueue* queue);
// ExecuteCommandLists with one list; the list must be closed and of the
// queue's type. kHrOk, kHrInvalidArg, kHrDeviceRemoved, kHrFail when the
// queue stays full for 2 s.
uint32_t gpu_queue_execute(GpuQueue* queue, GpuCommandList* list);
// Signal: the fence takes `value` once everything queued before has run.
uint32_t gpu_queue_signal(GpuQueue* queue, GpuFence* fence, uint64_t value);
// Wait: later items run only once the fence reaches `value`.
uint32_t gpu_queue_wait(GpuQueue* queue, GpuFence* fence, uint64_t value);
// A Wait (the same on the GPU) whose only purpose is that another queue is
// done with surfaces the next decode reads as references. The stand-in
// decoder reads none (libavcodec keeps its own pictures), so while a video
// decode queue waits here it runs the libavcodec work of the next decode
// early, when nothing else stands before it (gpu_video_decoder_prepare); the
// decode's writes and everything else still wait.
uint32_t gpu_queue_wait_references(GpuQueue* queue, GpuFence* fence, uint64_t value);
// Runs `call(holder, value)` on the queue's thread once everything queued
// before has run; a removed device or a stopping queue drops it uncalled.
// kHrOk, kHrInvalidArg, kHrDeviceRemoved, kHrFail (full for 2 s).
uint32_t gpu_queue_call(GpuQueue* queue, GpuQueueCall call, void* holder, uint64_t value);

}  // namespace media::platform
