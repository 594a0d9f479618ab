// The X11 present surface: RGBA8 back buffers swizzled into two MIT-SHM
// images (or one XPutImage image) on a connection of the surface's own. The
// images are made as large as the screen, so a window resized within it puts
// a corner of the same images: remaking them costs server round trips and
// page faults on the queue thread, which held the frame-latency count back
// for several pictures after every resize.
#include "engine/platform/window/window_x11.h"

// velio's headers come before Xlib's, whose macros would rename their names.
#include "engine/platform/clock/clock.h"
#include "engine/platform/cpu/cpu.h"
#include "engine/platform/status.h"
#include "engine/platform/window/window_x11_internal.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <immintrin.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace media::platform {

// ---- the present surface ------------------------------------------------------------------

namespace {

struct X11Image {
  XImage* image;
  XShmSegmentInfo shm;
  uint8_t busy;  // put with MIT-SHM and not yet completed
  uint32_t width, height;  // the part the last put drew
};

}  // namespace

struct X11Surface {
  Display* display;
  std::atomic<uint8_t> io_error;
  Window xid;
  GC gc;
  Visual* visual;
  uint8_t use_shm;
  int completion_type;
  uint32_t width, height;  // the images' size: the largest buffer they take
  uint32_t red_shift, green_shift, blue_shift;
  X11Image images[2];
  uint32_t image_count;
  uint32_t next;
  int32_t last;  // the image put last, -1 for none
  uint32_t builds;  // times the images were made
  std::mutex lock;  // the images' pixels against copy_frame
};

namespace {

uint32_t mask_shift(unsigned long mask) {
  uint32_t shift = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

void free_images(X11Surface* f) {
  for (uint32_t i = 0; i < f->image_count; ++i) {
    X11Image& im = f->images[i];
    if (im.image == nullptr) continue;
    if (f->use_shm) {
      if (f->io_error.load(std::memory_order_acquire) == 0) XShmDetach(f->display, &im.shm);
      if (im.shm.shmaddr != nullptr) shmdt(im.shm.shmaddr);
      im.image->data = nullptr;
    }
    XDestroyImage(im.image);  // frees the data of an XPutImage image
    im = X11Image{};
  }
  f->image_count = 0;
  f->last = -1;
  if (f->io_error.load(std::memory_order_acquire) == 0) XSync(f->display, False);
}

uint32_t make_images(X11Surface* f, uint32_t width, uint32_t height) {
  free_images(f);
  f->width = width;
  f->height = height;
  ++f->builds;
  if (f->use_shm) {
    for (uint32_t i = 0; i < 2; ++i) {
      X11Image& im = f->images[i];
      im.image = XShmCreateImage(f->display, f->visual, 24, ZPixmap, nullptr, &im.shm, width, height);
      if (im.image == nullptr) return kHrOutOfMemory;
      f->image_count = i + 1;
      const size_t bytes = size_t(im.image->bytes_per_line) * height;
      im.shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
      if (im.shm.shmid < 0) return kHrOutOfMemory;
      im.shm.shmaddr = im.image->data = static_cast<char*>(shmat(im.shm.shmid, nullptr, 0));
      if (im.shm.shmaddr == reinterpret_cast<char*>(-1)) {
        shmctl(im.shm.shmid, IPC_RMID, nullptr);
        im.shm.shmaddr = im.image->data = nullptr;
        XDestroyImage(im.image);
        im.image = nullptr;
        return kHrOutOfMemory;
      }
      std::memset(im.shm.shmaddr, 0, bytes);
      im.shm.readOnly = False;
      const uint64_t errors_before = g_x11_errors.load(std::memory_order_acquire);
      XShmAttach(f->display, &im.shm);
      XSync(f->display, False);
      // Marked for removal at once: the segment goes with the last detach,
      // even when the process dies.
      shmctl(im.shm.shmid, IPC_RMID, nullptr);
      if (g_x11_errors.load(std::memory_order_acquire) != errors_before) return kHrFail;
    }
    return kHrOk;
  }
  const size_t pitch = size_t(width) * 4;
  char* data = static_cast<char*>(std::calloc(pitch * height, 1));
  if (data == nullptr) return kHrOutOfMemory;
  X11Image& im = f->images[0];
  im.image = XCreateImage(f->display, f->visual, 24, ZPixmap, 0, data, width, height, 32, int(pitch));
  if (im.image == nullptr) {
    std::free(data);
    return kHrOutOfMemory;
  }
  f->image_count = 1;
  return kHrOk;
}

void read_completions(X11Surface* f) {
  if (f->io_error.load(std::memory_order_acquire) != 0) return;
  // One read of the socket, then what it brought.
  for (int n = XPending(f->display); n > 0 && f->io_error.load(std::memory_order_acquire) == 0;
       n = XEventsQueued(f->display, QueuedAlready)) {
    XEvent ev;
    XNextEvent(f->display, &ev);
    if (ev.type != f->completion_type) continue;
    const auto* done = reinterpret_cast<const XShmCompletionEvent*>(&ev);
    for (uint32_t i = 0; i < f->image_count; ++i) {
      if (f->images[i].shm.shmseg == done->shmseg) f->images[i].busy = 0;
    }
  }
}

// RGBA8 rows into the image's 32-bit pixels at the visual's channel shifts.
void swizzle_rows(const X11Surface* f, const GpuPresentBuffer& buffer, XImage* image) {
  const uint32_t rs = f->red_shift, gs = f->green_shift, bs = f->blue_shift;
  const bool bgrx = rs == 16 && gs == 8 && bs == 0;
  for (uint32_t y = 0; y < buffer.height; ++y) {
    const uint8_t* src = buffer.pixels + size_t(y) * buffer.pitch;
    auto* dst = reinterpret_cast<uint8_t*>(image->data + size_t(y) * uint32_t(image->bytes_per_line));
    if (bgrx) {
      x11_swizzle_bgrx(src, dst, buffer.width, kSimdAvx2);
      continue;
    }
    const auto* in = reinterpret_cast<const uint32_t*>(src);
    auto* out = reinterpret_cast<uint32_t*>(dst);
    for (uint32_t x = 0; x < buffer.width; ++x) {
      const uint32_t p = in[x];
      out[x] = ((p & 0xFFu) << rs) | (((p >> 8) & 0xFFu) << gs) | (((p >> 16) & 0xFFu) << bs);
    }
  }
}

}  // namespace

uint32_t x11_surface_create(WindowSystem* s, WindowHandle window, uint32_t width, uint32_t height,
                            X11Surface** out) {
  *out = nullptr;
  const Window xid = x11_window_id(s, window);
  if (xid == 0 || width == 0 || height == 0) return kHrInvalidArg;
  x11_install_handlers();
  auto* f = new (std::nothrow) X11Surface();
  if (f == nullptr) return kHrOutOfMemory;
  f->display = XOpenDisplay(nullptr);
  if (f->display == nullptr) {
    delete f;
    return kHrDeviceRemoved;
  }
  x11_watch_io(f->display, &f->io_error);
  // A window larger than its screen is rare; the images grow for one then.
  const int screen = DefaultScreen(f->display);
  const uint32_t screen_width = uint32_t(DisplayWidth(f->display, screen));
  const uint32_t screen_height = uint32_t(DisplayHeight(f->display, screen));
  if (width < screen_width) width = screen_width;
  if (height < screen_height) height = screen_height;
  f->xid = xid;
  f->last = -1;
  XWindowAttributes attributes;
  const uint64_t errors_before = g_x11_errors.load(std::memory_order_acquire);
  if (XGetWindowAttributes(f->display, xid, &attributes) == 0 || g_x11_errors.load() != errors_before) {
    x11_surface_destroy(&f);
    return kHrInvalidArg;
  }
  Visual* v = attributes.visual;
  if (attributes.depth != 24 || v->c_class != TrueColor || v->bits_per_rgb != 8 ||
      (v->red_mask | v->green_mask | v->blue_mask) != 0xFFFFFFu) {
    x11_surface_destroy(&f);
    return kHrDxgiUnsupported;
  }
  f->visual = v;
  f->red_shift = mask_shift(v->red_mask);
  f->green_shift = mask_shift(v->green_mask);
  f->blue_shift = mask_shift(v->blue_mask);
  f->gc = XCreateGC(f->display, xid, 0, nullptr);
  int major = 0, minor = 0;
  Bool pixmaps = False;
  f->use_shm = XShmQueryVersion(f->display, &major, &minor, &pixmaps) ? 1 : 0;
  f->completion_type = f->use_shm ? XShmGetEventBase(f->display) + ShmCompletion : -1;
  uint32_t hr = make_images(f, width, height);
  if (hr != kHrOk && f->use_shm) {
    // MIT-SHM offered but refused (another host, other limits): plain puts.
    free_images(f);
    f->use_shm = 0;
    hr = make_images(f, width, height);
  }
  if (hr != kHrOk) {
    x11_surface_destroy(&f);
    return hr;
  }
  *out = f;
  return kHrOk;
}

void x11_surface_destroy(X11Surface** surface) {
  if (surface == nullptr || *surface == nullptr) return;
  X11Surface* f = *surface;
  if (f->display != nullptr) {
    free_images(f);
    if (f->io_error.load(std::memory_order_acquire) == 0) {
      if (f->gc != nullptr) XFreeGC(f->display, f->gc);
      XCloseDisplay(f->display);
    }
  }
  delete f;
  *surface = nullptr;
}

uint32_t x11_surface_present(X11Surface* f, const GpuPresentBuffer& buffer) {
  if (f->io_error.load(std::memory_order_acquire) != 0) return hresult_from_win32(kErrorInvalidWindowHandle);
  std::lock_guard<std::mutex> g(f->lock);
  if (buffer.width > f->width || buffer.height > f->height) {
    // Only a buffer larger than the images remakes them, once; presents of
    // sizes they hold allocate nothing.
    read_completions(f);
    const uint32_t hr = make_images(f, buffer.width > f->width ? buffer.width : f->width,
                                    buffer.height > f->height ? buffer.height : f->height);
    if (hr != kHrOk) return hr;
  }
  uint32_t index = 0;
  if (f->use_shm) {
    // Completions already received are read without a system call; the
    // socket is asked only when no image is known to be free.
    index = f->next;
    if (f->images[index].busy && f->images[index ^ 1].busy) read_completions(f);
    if (f->images[index].busy) index ^= 1;
    if (f->images[index].busy) return kHrWasStillDrawing;
  }
  XImage* image = f->images[index].image;
  swizzle_rows(f, buffer, image);
  f->images[index].width = buffer.width;
  f->images[index].height = buffer.height;
  if (f->use_shm) {
    XShmPutImage(f->display, f->xid, f->gc, image, 0, 0, 0, 0, buffer.width, buffer.height, True);
    f->images[index].busy = 1;
    f->next = index ^ 1;
  } else {
    XPutImage(f->display, f->xid, f->gc, image, 0, 0, 0, 0, buffer.width, buffer.height);
  }
  XFlush(f->display);
  f->last = int32_t(index);
  if (f->io_error.load(std::memory_order_acquire) != 0) return hresult_from_win32(kErrorInvalidWindowHandle);
  return kHrOk;
}

bool x11_surface_busy(X11Surface* f) {
  std::lock_guard<std::mutex> g(f->lock);
  if (!f->use_shm || f->io_error.load(std::memory_order_acquire) != 0) return false;
  read_completions(f);
  return f->images[0].busy && f->images[1].busy;
}

bool x11_surface_wait(X11Surface* f, uint32_t ms) {
  const int64_t deadline = clock_now_100ns() + int64_t(ms) * 10000;
  for (;;) {
    if (!x11_surface_busy(f)) return true;
    const int64_t left = deadline - clock_now_100ns();
    if (left <= 0 || f->io_error.load(std::memory_order_acquire) != 0) return false;
    pollfd p{ConnectionNumber(f->display), POLLIN, 0};
    poll(&p, 1, int(left / 10000) + 1);
  }
}

bool x11_surface_uses_shm(X11Surface* f) { return f->use_shm != 0; }

uint32_t x11_surface_image_builds(X11Surface* f) {
  std::lock_guard<std::mutex> g(f->lock);
  return f->builds;
}

namespace {

// Red and blue trade places, the fourth byte becomes 0: one byte shuffle.
__attribute__((target("avx2"))) uint32_t swizzle_bgrx_avx2(const uint8_t* rgba, uint8_t* out, uint32_t pixels) {
  const __m256i order = _mm256_setr_epi8(2, 1, 0, -128, 6, 5, 4, -128, 10, 9, 8, -128, 14, 13, 12, -128, 2, 1, 0,
                                         -128, 6, 5, 4, -128, 10, 9, 8, -128, 14, 13, 12, -128);
  uint32_t x = 0;
  for (; x + 8 <= pixels; x += 8) {
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rgba + size_t(x) * 4));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + size_t(x) * 4), _mm256_shuffle_epi8(p, order));
  }
  return x;
}

uint32_t swizzle_bgrx_sse2(const uint8_t* rgba, uint8_t* out, uint32_t pixels) {
  const __m128i green = _mm_set1_epi32(0x0000FF00), low = _mm_set1_epi32(0x000000FF);
  uint32_t x = 0;
  for (; x + 4 <= pixels; x += 4) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgba + size_t(x) * 4));
    const __m128i r = _mm_slli_epi32(_mm_and_si128(p, low), 16);
    const __m128i b = _mm_and_si128(_mm_srli_epi32(p, 16), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size_t(x) * 4),
                     _mm_or_si128(_mm_or_si128(r, b), _mm_and_si128(p, green)));
  }
  return x;
}

}  // namespace

void x11_swizzle_bgrx(const uint8_t* rgba, uint8_t* out, uint32_t pixels, SimdLevel level) {
  if (level > cpu_simd_level()) level = cpu_simd_level();
  uint32_t x = 0;
  if (level == kSimdAvx2) {
    x = swizzle_bgrx_avx2(rgba, out, pixels);
  } else if (level == kSimdSse2) {
    x = swizzle_bgrx_sse2(rgba, out, pixels);
  }
  for (; x < pixels; ++x) {
    const uint8_t* p = rgba + size_t(x) * 4;
    uint8_t* q = out + size_t(x) * 4;
    q[0] = p[2];
    q[1] = p[1];
    q[2] = p[0];
    q[3] = 0;
  }
}

bool x11_surface_copy_frame(X11Surface* f, uint8_t* out, uint64_t bytes, uint32_t* width, uint32_t* height) {
  std::lock_guard<std::mutex> g(f->lock);
  if (f->last < 0) return false;
  const X11Image& last = f->images[f->last];
  const uint32_t w = last.width, h = last.height;
  if (bytes < uint64_t(w) * h * 4) return false;
  const XImage* image = last.image;
  for (uint32_t y = 0; y < h; ++y) {
    const auto* src = reinterpret_cast<const uint32_t*>(image->data + size_t(y) * uint32_t(image->bytes_per_line));
    uint8_t* dst = out + size_t(y) * w * 4;
    for (uint32_t x = 0; x < w; ++x) {
      dst[x * 4 + 0] = uint8_t(src[x] >> f->red_shift);
      dst[x * 4 + 1] = uint8_t(src[x] >> f->green_shift);
      dst[x * 4 + 2] = uint8_t(src[x] >> f->blue_shift);
      dst[x * 4 + 3] = 255;
    }
  }
  if (width != nullptr) *width = w;
  if (height != nullptr) *height = h;
  return true;
}

}  // namespace media::platform
