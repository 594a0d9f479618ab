// The CPU GPU's flip-model swap chain: three R8G8B8A8 buffers presented in
// turn to a GpuPresentTarget (gpu_present_target.h).
//
// A present queues a show on the direct queue behind everything submitted
// before it (so behind the list that drew the buffer) and advances the back
// buffer index; the show hands the buffer to the target, which says when it
// has been shown. The frame-latency object is an eventfd semaphore holding
// the maximum latency (2 once set as the engine sets it): a zero-time-out
// wait takes a count, each shown present gives one back.
//
// Threads: create, present, resize and the hooks on the presenting thread;
// shows complete on the queue's thread or the target's. The counts that
// cross threads are atomics.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "engine/platform/gpu/gpu_commands.h"
#include "engine/platform/gpu/gpu_device.h"
#include "engine/platform/gpu/gpu_present_target.h"
#include "engine/platform/thread/thread.h"

namespace media::platform {

inline constexpr uint32_t kSwapChainBuffers = 3;
inline constexpr uint32_t kSwapChainMaxLatency = 16;  // SetMaximumFrameLatency's upper bound
// Presents that may wait to be shown before another is refused.
inline constexpr uint32_t kSwapChainUnshownLimit = 2;
// DXGI_PRESENT_DO_NOT_WAIT.
inline constexpr uint32_t kPresentDoNotWait = 0x8;
// DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT.
inline constexpr uint32_t kSwapChainFlagLatencyWaitable = 0x40;
// DXGI_SWAP_EFFECT_FLIP_DISCARD and DXGI_SCALING_STRETCH.
inline constexpr uint8_t kSwapEffectFlipDiscard = 4;
inline constexpr uint8_t kScalingStretch = 0;

struct GpuSwapChainDesc {
  uint32_t width;
  uint32_t height;
  uint32_t format;        // kFormatR8G8B8A8Unorm only
  uint32_t sample_count;  // 1
  uint32_t buffer_count;  // 3
  uint8_t swap_effect;    // kSwapEffectFlipDiscard
  uint8_t scaling;        // kScalingStretch
  uint32_t flags;         // kSwapChainFlagLatencyWaitable or 0
};

// The description the engine creates its swap chain with.
inline GpuSwapChainDesc gpu_swap_chain_desc(uint32_t width, uint32_t height) {
  return GpuSwapChainDesc{width, height, kFormatR8G8B8A8Unorm, 1, kSwapChainBuffers, kSwapEffectFlipDiscard,
                          kScalingStretch, kSwapChainFlagLatencyWaitable};
}

// What a queued show needs: the buffers, the target and the counts the
// shows complete. Kept apart from the swap chain, which holds the queue, so
// that a queued show may keep it alive without the queue's own thread ever
// dropping the last reference on its queue.
struct GpuSwapShows {
  GpuObject object;
  GpuPresentTarget* target;   // borrowed: outlives the swap chain
  GpuResource* buffers[kSwapChainBuffers];  // one reference each; replaced only with no show unshown
  GpuHeap* heap;              // one reference: the buffers' memory, placed at `stride` apart; grows only
  uint64_t stride;
  int32_t latency_fd;         // eventfd semaphore, -1 without the waitable flag
  // Counts kept back by a lowered latency (relaxed: a counter only).
  std::atomic<uint32_t> latency_debt;
  std::atomic<uint32_t> unshown;  // presents queued and not yet shown (acq_rel)
  std::atomic<uint64_t> shown_count;  // presents shown (release after the count is given back)
  std::mutex lock;                // with `shown`: waits for shows (flush, resize)
  std::condition_variable shown;
};

struct GpuSwapChain {
  GpuObject object;
  GpuDevice* device;          // one reference
  GpuQueue* queue;            // one reference: the direct queue shows run on
  GpuSwapShows* shows;        // one reference (each queued show holds another)
  uint32_t width, height;
  uint32_t flags;
  uint32_t back_index;        // presenting thread
  uint32_t max_latency;       // presenting thread
  std::atomic<uint64_t> presents;   // presents accepted
  std::atomic<uint32_t> fail_next;  // test hook: the next present answers this HRESULT
};

// CreateSwapChainForHwnd on `queue` (a direct queue) for `target`: kHrOk,
// kHrInvalidArg (no queue or target, a queue of another type, a size of 0 or
// above 16,384, a format other than R8G8B8A8, a sample count other than 1,
// a buffer count other than 3, another swap effect), kHrOutOfMemory, the
// eventfd's failure as an HRESULT, kHrDeviceRemoved. The maximum frame
// latency starts at 1.
uint32_t gpu_swap_chain_create(GpuDevice* device, GpuQueue* queue, GpuPresentTarget* target,
                               const GpuSwapChainDesc& desc, GpuSwapChain** out);
// GetBuffer: adds a reference for the caller. kHrOk or kHrInvalidArg.
uint32_t gpu_swap_chain_buffer(GpuSwapChain* swap_chain, uint32_t index, GpuResource** out);
// GetCurrentBackBufferIndex.
uint32_t gpu_swap_chain_back_buffer_index(const GpuSwapChain* swap_chain);
// SetMaximumFrameLatency (1..16): raising it adds counts to the semaphore,
// lowering it keeps back as many shown counts. kHrOk, kHrDxgiInvalidCall
// (out of range, or no waitable object).
uint32_t gpu_swap_chain_set_maximum_frame_latency(GpuSwapChain* swap_chain, uint32_t latency);
// GetFrameLatencyWaitableObject: an auto-reset handle whose wait takes one
// count; fd -1 without the waitable flag.
WaitHandle gpu_swap_chain_latency_waitable(const GpuSwapChain* swap_chain);
// Present with `sync_interval` 0..4. With kPresentDoNotWait: kHrWasStillDrawing
// while two presents are unshown or the target holds; without it the call
// waits for room at most 1 s and then answers the same. Otherwise kHrOk (a
// show queued, the back buffer index advanced), kHrDxgiInvalidCall (sync
// interval above 4), kHrDeviceRemoved, the queue's failure, or the HRESULT
// given to gpu_swap_chain_fail_next_present.
uint32_t gpu_swap_chain_present(GpuSwapChain* swap_chain, uint32_t sync_interval, uint32_t flags);
// ResizeBuffers to `width` x `height` (`count` 0 or 3, `format` 0 or
// R8G8B8A8): waits at most 100 ms for queued presents to be shown, then
// makes new buffers (the old ones live on while views or lists hold them).
// kHrOk (back buffer index 0), kHrDxgiInvalidCall (presents still unshown),
// kHrInvalidArg, kHrOutOfMemory, kHrDeviceRemoved.
uint32_t gpu_swap_chain_resize_buffers(GpuSwapChain* swap_chain, uint32_t count, uint32_t width, uint32_t height,
                                       uint32_t format, uint32_t flags);
// Waits at most `timeout_ms` until every accepted present has been shown:
// true when none is left unshown.
bool gpu_swap_chain_wait_shown(GpuSwapChain* swap_chain, uint32_t timeout_ms);
// Presents accepted and presents shown so far.
uint64_t gpu_swap_chain_present_count(const GpuSwapChain* swap_chain);
uint64_t gpu_swap_chain_shown_count(const GpuSwapChain* swap_chain);

// Test hook: the next present answers `hr` (not kHrOk) and queues nothing.
void gpu_swap_chain_fail_next_present(GpuSwapChain* swap_chain, uint32_t hr);

}  // namespace media::platform
