// The headless present target, the default where no window system runs and
// every test's: each shown buffer is copied into a frame store made at
// creation and at resize; shows are counted; frames can be written out as
// PAM files (P7, RGB_ALPHA) for ffmpeg and numpy to read.
//
// Hooks for tests: hold the target (presents then answer "still drawing" and
// shows that arrive meanwhile complete on release), set the refresh rate
// (60/1 by default) or make its query fail.
//
// Threads: shows arrive on the direct queue's thread; everything else from
// any thread. The store, the counters and the held shows are under `lock`.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "engine/platform/gpu/gpu_present_target.h"

namespace media::platform {

inline constexpr uint32_t kHeadlessMaxHeld = 4;
inline constexpr uint32_t kHeadlessMaxSize = 16384;

class HeadlessTarget final : public GpuPresentTarget {
 public:
  ~HeadlessTarget() override;
  void show(const GpuPresentBuffer& buffer, GpuPresentShown shown) override;
  bool holding() override;
  uint32_t refresh_rate(uint32_t* numerator, uint32_t* denominator) override;

  std::mutex lock;
  uint8_t* store;        // width x height x 4 bytes, rows of `pitch`; owned
  uint32_t width, height, pitch;
  uint64_t show_count;   // shows copied into the store
  std::atomic<uint8_t> held;
  uint32_t held_count;   // shows waiting for the release
  GpuPresentBuffer held_buffers[kHeadlessMaxHeld];
  GpuPresentShown held_shown[kHeadlessMaxHeld];
  uint32_t rate_numerator, rate_denominator;
  uint32_t rate_failure;  // kHrOk, or what the rate query answers
  char dump_folder[256];  // "" : none; else each show is written as frame_NNNNNN.pam
  uint32_t dump_errors;
};

// Creates the target with a black, opaque-free (all zero) store of
// `width` x `height` (1..16,384): kHrOk, kHrInvalidArg or kHrOutOfMemory.
uint32_t headless_target_create(uint32_t width, uint32_t height, HeadlessTarget** out);
// Frees the target and nulls the pointer (null harmless). Held shows complete first.
void headless_target_destroy(HeadlessTarget** target);
// Remakes the store at the new size (zeroed): kHrOk, kHrInvalidArg, kHrOutOfMemory.
uint32_t headless_target_resize(HeadlessTarget* target, uint32_t width, uint32_t height);
uint64_t headless_target_show_count(HeadlessTarget* target);
// Copies the store (width x height x 4, tight rows) into `out` of `bytes`:
// false when it does not fit. Sizes may be null.
bool headless_target_copy_frame(HeadlessTarget* target, uint8_t* out, uint64_t bytes, uint32_t* width,
                                uint32_t* height);
// Writes the store to `path` as a PAM file: true, or false with the Win32 error.
bool headless_target_dump_pam(HeadlessTarget* target, const char* path, uint32_t* os_error);
// Every later show is also written into `folder` (ending in '/') as
// frame_000000.pam, frame_000001.pam, ... by show count; "" or null stops it.
// False when the name does not fit.
bool headless_target_set_dump_folder(HeadlessTarget* target, const char* folder);

// Test hooks.
void headless_target_hold(HeadlessTarget* target, bool hold);
void headless_target_set_refresh_rate(HeadlessTarget* target, uint32_t numerator, uint32_t denominator);
void headless_target_fail_refresh_rate(HeadlessTarget* target, uint32_t hr);

}  // namespace media::platform
