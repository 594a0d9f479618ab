// A window's present surface: the GpuPresentTarget a swap chain made for a
// velio window presents into. window_surface_present takes each back buffer
// the swap chain shows; the headless backend keeps the last one readable
// (in a HeadlessTarget store of the buffer's size), the X11 backend puts it
// into the X window (window_x11.h) and keeps its last image readable;
// refresh comes from the window's monitor.
//
// Threads: presents on the swap chain's direct queue thread; reads from any.
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/platform/gpu/gpu_present_target.h"
#include "engine/platform/window/headless_target.h"
#include "engine/platform/window/window_system.h"
#include "engine/platform/window/window_x11.h"

namespace media::platform {

class WindowSurface final : public GpuPresentTarget {
 public:
  ~WindowSurface() override;
  void show(const GpuPresentBuffer& buffer, GpuPresentShown shown) override;
  bool holding() override;
  uint32_t refresh_rate(uint32_t* numerator, uint32_t* denominator) override;
  // The window's monitor: what full screen asks for.
  void largest_buffer(uint32_t* width, uint32_t* height) override;

  WindowSystem* system;  // borrowed; outlives the surface
  WindowHandle window;
  HeadlessTarget* store;  // owned; null on the X11 backend
  X11Surface* x11;        // owned; null on the headless backend
  std::atomic<uint64_t> x11_presents;  // images put into the X window (present thread writes)
  uint32_t last_result;   // kHrOk, or why the last present showed nothing
};

// Makes the surface of `window` with a store (or X images) of its client
// size: kHrOk, kHrInvalidArg (a stale window or no out), kHrOutOfMemory, and
// on X11 kHrDxgiUnsupported (not a 24-bit TrueColor window) or
// kHrDeviceRemoved (no server).
uint32_t window_surface_create(WindowSystem* system, WindowHandle window, WindowSurface** out);
void window_surface_destroy(WindowSurface** surface);
// Shows `buffer` in the window (a buffer of another size remakes the store);
// `shown.done` runs once, here. A window that is gone shows nothing and
// records hresult_from_win32(kErrorInvalidWindowHandle). On X11 a present
// that finds both MIT-SHM images still on the server shows nothing and
// records kHrWasStillDrawing (holding() says so beforehand).
void window_surface_present(WindowSurface* surface, const GpuPresentBuffer& buffer, GpuPresentShown shown);
// Waits at most `ms` until the surface takes a present (holding() false):
// the X server's completion of an earlier put; at once on headless. True
// when it would be taken now.
bool window_surface_wait_ready(WindowSurface* surface, uint32_t ms);
// The last present, tight RGBA rows: false when none was shown or `bytes` is short.
bool window_surface_copy_frame(WindowSurface* surface, uint8_t* out, uint64_t bytes, uint32_t* width,
                               uint32_t* height);
uint64_t window_surface_present_count(WindowSurface* surface);

}  // namespace media::platform
