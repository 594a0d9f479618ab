// The platform boundary between the CPU GPU's swap chain and whatever shows
// its buffers: the headless target (platform/window/headless_target.h) or a
// window system's. The swap chain hands each presented back buffer to its
// target on the direct queue's thread, after the list that drew it; the
// target says when the buffer has been shown.
#pragma once
#include <cstdint>

namespace media::platform {

// One presented buffer, R8G8B8A8 rows top-down. Borrowed: valid until the
// target calls its `shown` completion.
struct GpuPresentBuffer {
  const uint8_t* pixels;
  uint32_t pitch;  // bytes between rows
  uint32_t width;
  uint32_t height;
};

// Called once per show, on any thread, when the buffer has reached the screen
// (or the target's store) and may be drawn into again.
struct GpuPresentShown {
  void (*done)(void* context);
  void* context;
};

class GpuPresentTarget {
 public:
  virtual ~GpuPresentTarget() = default;
  // Shows `buffer`; calls `shown.done` exactly once, at once or later (a
  // window system completes its copy asynchronously). Direct queue thread.
  virtual void show(const GpuPresentBuffer& buffer, GpuPresentShown shown) = 0;
  // True while the target takes no new show (a present then answers
  // "still drawing"). Any thread.
  virtual bool holding() = 0;
  // The display's refresh rate as a fraction (60/1 for 60 Hz): kHrOk, or the
  // failure that the platform reported. Any thread.
  virtual uint32_t refresh_rate(uint32_t* numerator, uint32_t* denominator) = 0;
  // The largest buffer the target expects to show (a window's monitor), or
  // 0 x 0 when it cannot say. The swap chain backs its buffers for this size
  // once, so that a resize within it takes no fresh memory. Any thread.
  virtual void largest_buffer(uint32_t* width, uint32_t* height) {
    *width = 0;
    *height = 0;
  }
};

}  // namespace media::platform
