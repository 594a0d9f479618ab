/*
 * Gives a window's swap chain a place to present into, on either of two backends.
 * window_surface_create fills store (headless) or x11, and the present, wait and copy calls then
 * pick their path by testing x11 for null. A present goes from show to window_surface_present,
 * which checks the window, hands the buffer on and leaves the outcome in last_result. The X11 path
 * and each failure run shown.done here; on the headless path the callback goes to the store
 * together with the buffer.
 */
#include "engine/platform/window/window_surface.h"

#include <new>

#include "engine/platform/status.h"

namespace media::platform {

WindowSurface::~WindowSurface() {
  headless_target_destroy(&store);
  x11_surface_destroy(&x11);
}

void WindowSurface::show(const GpuPresentBuffer& buffer, GpuPresentShown shown) {
  window_surface_present(this, buffer, shown);
}

bool WindowSurface::holding() { return x11 != nullptr ? x11_surface_busy(x11) : store->holding(); }

uint32_t WindowSurface::refresh_rate(uint32_t* numerator, uint32_t* denominator) {
  WindowMonitor monitor;
  // window_monitor_nearest gives -1 for a stale window and window_monitor_info refuses that index,
  // so one test covers both calls and the outputs stay unwritten on failure.
  if (!window_monitor_info(system, window_monitor_nearest(system, window), &monitor)) {
    return hresult_from_win32(kErrorInvalidWindowHandle);
  }
  *numerator = monitor.refresh_numerator;
  *denominator = monitor.refresh_denominator;
  return kHrOk;
}

void WindowSurface::largest_buffer(uint32_t* width, uint32_t* height) {
  *width = 0;
  *height = 0;
  WindowMonitor monitor;
  if (!window_monitor_info(system, window_monitor_nearest(system, window), &monitor)) return;
  if (monitor.rect.right > monitor.rect.left && monitor.rect.bottom > monitor.rect.top) {
    *width = uint32_t(monitor.rect.right - monitor.rect.left);
    *height = uint32_t(monitor.rect.bottom - monitor.rect.top);
  }
}

uint32_t window_surface_create(WindowSystem* system, WindowHandle window, WindowSurface** out) {
  if (out == nullptr) return kHrInvalidArg;
  *out = nullptr;
  WindowRect client;
  if (system == nullptr || !window_get_client_rect(system, window, &client)) return kHrInvalidArg;
  // An empty client area still gets a target of at least one pixel: a window of 0 by 300 asks for
  // 1 by 300.
  const uint32_t width = client.right > 0 ? uint32_t(client.right) : 1;
  const uint32_t height = client.bottom > 0 ? uint32_t(client.bottom) : 1;
  WindowSurface* surface = new (std::nothrow) WindowSurface();
  if (surface == nullptr) return kHrOutOfMemory;
  surface->system = system;
  surface->window = window;
  surface->store = nullptr;
  surface->x11 = nullptr;
  surface->x11_presents = 0;
  surface->last_result = kHrOk;
  const uint32_t hr = system->x11 != nullptr ? x11_surface_create(system, window, width, height, &surface->x11)
                                             : headless_target_create(width, height, &surface->store);
  if (hr != kHrOk) {
    // The destructor hands both pointers to their destroy functions, which is why they were set to
    // null before the backend call that may fail.
    delete surface;
    return hr;
  }
  *out = surface;
  return kHrOk;
}

void window_surface_destroy(WindowSurface** surface) {
  if (surface == nullptr || *surface == nullptr) return;
  delete *surface;
  *surface = nullptr;
}

void window_surface_present(WindowSurface* surface, const GpuPresentBuffer& buffer, GpuPresentShown shown) {
  if (!window_is_window(surface->system, surface->window)) {
    surface->last_result = hresult_from_win32(kErrorInvalidWindowHandle);
    shown.done(shown.context);
    return;
  }
  if (surface->x11 != nullptr) {
    // The image is a copy: the back buffer is free again at once.
    surface->last_result = x11_surface_present(surface->x11, buffer);
    if (surface->last_result == kHrOk) ++surface->x11_presents;
    shown.done(shown.context);
    return;
  }
  HeadlessTarget* store = surface->store;
  bool same_size = false;
  {
    // Only the size comparison runs under the store's lock; it is released before
    // headless_target_resize and show are called on the same store.
    std::lock_guard<std::mutex> g(store->lock);
    same_size = store->width == buffer.width && store->height == buffer.height;
  }
  // A resized swap chain's buffers remake the store once; presents of one
  // size allocate nothing.
  if (!same_size) {
    const uint32_t hr = headless_target_resize(store, buffer.width, buffer.height);
    if (hr != kHrOk) {
      surface->last_result = hr;
      shown.done(shown.context);
      return;
    }
  }
  surface->last_result = kHrOk;
  store->show(buffer, shown);
}

bool window_surface_wait_ready(WindowSurface* surface, uint32_t ms) {
  if (surface->x11 != nullptr) return x11_surface_wait(surface->x11, ms);
  // `ms` plays no part here: the headless store is asked once and its answer returned at once.
  return !surface->store->holding();
}

bool window_surface_copy_frame(WindowSurface* surface, uint8_t* out, uint64_t bytes, uint32_t* width,
                               uint32_t* height) {
  if (surface->x11 != nullptr) return x11_surface_copy_frame(surface->x11, out, bytes, width, height);
  // A new store already has a size but no picture, so the count is what tells a shown frame from a
  // fresh store.
  if (headless_target_show_count(surface->store) == 0) return false;
  return headless_target_copy_frame(surface->store, out, bytes, width, height);
}

uint64_t window_surface_present_count(WindowSurface* surface) {
  if (surface->x11 != nullptr) return surface->x11_presents;
  return headless_target_show_count(surface->store);
}

}  // namespace media::platform
