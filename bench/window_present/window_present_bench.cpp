// bench_window_present [--frames N] [--core C]: 1920x1080 RGBA frames put
// into a 1080p window of a bench-started Xvfb, by velio's
// window_surface_present (RGBA swizzled into two MIT-SHM images) against
// libswscale's RGBA->BGR0 conversion into the same kind of two MIT-SHM
// images with XShmPutImage; one JSON line {"velio", "peer" (frames per
// second), "ratio"}. Both wait for the server's completion the same way
// (a present finding both images busy waits), and the process is pinned to
// one core (the server is not).
#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "engine/platform/status.h"
#include "engine/platform/window/window_surface.h"
#include "engine/platform/window/window_system.h"
#include "tests/window/x11_harness.h"

// The peer's own X path; after velio's headers (Xlib's macros would rename them).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

using namespace media::platform;

namespace {

constexpr uint32_t kW = 1920, kH = 1080;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Writes tightly packed RGBA: red rises with x, green with y, and blue switches between 40 and 220
// in 64-pixel squares. The ramps end at 254, since 1919 * 255 / 1920 rounds down.
void fill_picture(uint8_t* p) {
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) {
      uint8_t* q = p + (size_t(y) * kW + x) * 4;
      q[0] = uint8_t(x * 255 / kW);
      q[1] = uint8_t(y * 255 / kH);
      q[2] = ((x / 64) + (y / 64)) % 2 != 0 ? 220 : 40;
      q[3] = 255;
    }
  }
}

// By the Win32 convention, answering 0 to this message leaves the whole window rectangle as client
// area, so the canvas keeps its full 1920x1080.
int64_t canvas_proc(WindowSystem* s, WindowHandle w, uint32_t m, uint64_t wp, int64_t lp) {
  return m == kWmNcCalcSize ? 0 : window_default_proc(s, w, m, wp, lp);
}

// Returns 0 when the window system, window, surface or any present fails. The window, surface and
// both warm-up presents stay outside the timed span.
double velio_fps(uint32_t frames, const std::vector<uint8_t>& picture, uint32_t* xid_out) {
  WindowSystem* s = nullptr;
  if (window_system_create(WindowBackend::X11, &s) != kErrorSuccess) return 0;
  window_register_class(s, "MediaEngineCanvas", canvas_proc);
  uint32_t error = 0;
  const WindowHandle w =
      window_create(s, 0, "MediaEngineCanvas", "bench", kWsPopup, 0, 0, int32_t(kW), int32_t(kH), 0, nullptr, &error);
  double fps = 0;
  WindowSurface* surface = nullptr;
  if (w != 0 && window_surface_create(s, w, &surface) == kHrOk) {
    window_show(s, w, kSwShow);
    *xid_out = x11_window_id(s, w);
    GpuPresentShown shown{[](void*) {}, nullptr};
    const GpuPresentBuffer buffer{picture.data(), kW * 4, kW, kH};
    // Presents one frame. While the surface answers that it is still drawing, it waits and tries
    // the same frame again; any other result ends the loop, and only kHrOk counts as success.
    auto one = [&] {
      for (;;) {
        window_surface_present(surface, buffer, shown);
        if (surface->last_result != kHrWasStillDrawing) return surface->last_result == kHrOk;
        if (!window_surface_wait_ready(surface, 1000)) return false;
      }
    };
    // Two untimed presents let both images be used once before the clock starts.
    bool ok = one() && one() && window_surface_wait_ready(surface, 1000);
    const auto t0 = std::chrono::steady_clock::now();
    // The first failed present stops the loop with `ok` false, which also skips the rate below.
    for (uint32_t f = 0; ok && f < frames; ++f) ok = one();
    // Both sides end when the server has shown every frame.
    while (ok && surface->holding()) ok = window_surface_wait_ready(surface, 1000);
    if (ok) fps = frames / seconds_since(t0);
  }
  // Runs on the failure paths too. The surface goes first because it was created from the window
  // system.
  window_surface_destroy(&surface);
  window_thread_end(s);
  window_system_destroy(&s);
  return fps;
}

// `busy` is true from the put request until the server's completion event. In that span the server
// may still read the pixels, so they must not be overwritten.
struct PeerImage {
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  bool busy = false;
};

// Uses its own connection, window and images, built anew on each call and released at the end.
// Only a missing display gives 0.
double peer_fps(uint32_t frames, const std::vector<uint8_t>& picture) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 0;
  const int screen = DefaultScreen(d);
  const Window window = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, kW, kH, 0, 0, 0);
  XMapWindow(d, window);
  GC gc = XCreateGC(d, window, 0, nullptr);
  // The server assigns extension event numbers at run time, so the completion type is found from
  // the extension's base.
  const int completion = XShmGetEventBase(d) + ShmCompletion;
  PeerImage images[2];
  for (PeerImage& im : images) {
    // Creates only the image header. The pixel memory is the segment attached below, sized from
    // the row length Xlib chose.
    im.image = XShmCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, nullptr, &im.shm, kW, kH);
    im.shm.shmid = shmget(IPC_PRIVATE, size_t(im.image->bytes_per_line) * kH, IPC_CREAT | 0600);
    im.shm.shmaddr = im.image->data = static_cast<char*>(shmat(im.shm.shmid, nullptr, 0));
    im.shm.readOnly = False;
    XShmAttach(d, &im.shm);
    // The round trip makes sure the server has attached before the segment is marked for removal.
    // Once marked, the segment lives until its last user detaches, so none is left behind after a
    // crash.
    XSync(d, False);
    shmctl(im.shm.shmid, IPC_RMID, nullptr);
  }
  SwsContext* sws = sws_getContext(kW, kH, AV_PIX_FMT_RGBA, kW, kH, AV_PIX_FMT_BGR0, SWS_POINT, nullptr, nullptr,
                                   nullptr);
  const uint8_t* src[4] = {picture.data(), nullptr, nullptr, nullptr};
  const int src_stride[4] = {int(kW * 4), 0, 0, 0};
  uint32_t next = 0;
  // With `block` set, waits until one completion has arrived, then takes whatever else is queued.
  // Without it, only queued events are read.
  auto read_completions = [&](bool block) {
    while (block || XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      // Other events leave `block` as it was, so they cannot end a wait for a completion.
      if (ev.type != completion) continue;
      const auto* done = reinterpret_cast<const XShmCompletionEvent*>(&ev);
      for (PeerImage& im : images) {
        if (im.shm.shmseg == done->shmseg) im.busy = false;
      }
      block = false;
    }
  };
  // Converts into a free image and puts it, waiting only when both are busy. With `next` 0, image
  // 0 busy and image 1 free, it uses image 1 and leaves `next` at 0 again.
  auto one = [&] {
    read_completions(false);
    while (images[next].busy && images[next ^ 1].busy) read_completions(true);
    if (images[next].busy) next ^= 1;
    PeerImage& im = images[next];
    uint8_t* dst[4] = {reinterpret_cast<uint8_t*>(im.image->data), nullptr, nullptr, nullptr};
    const int dst_stride[4] = {im.image->bytes_per_line, 0, 0, 0};
    sws_scale(sws, src, src_stride, 0, kH, dst, dst_stride);
    // The last True asks for a completion event. Without it `busy` would never clear and the third
    // frame would wait for ever.
    XShmPutImage(d, window, gc, im.image, 0, 0, 0, 0, kW, kH, True);
    // Sends the request now, so the server can copy while the next frame is being converted.
    XFlush(d);
    im.busy = true;
    next ^= 1;
  };
  auto drain = [&] {
    while (images[0].busy || images[1].busy) read_completions(true);
  };
  one();
  one();
  drain();
  const auto t0 = std::chrono::steady_clock::now();
  for (uint32_t f = 0; f < frames; ++f) one();
  // Draining before the clock is read counts a frame only when the server has finished with it.
  drain();
  const double fps = frames / seconds_since(t0);
  sws_freeContext(sws);
  for (PeerImage& im : images) {
    XShmDetach(d, &im.shm);
    shmdt(im.shm.shmaddr);
    // The pixels are already unmapped, so the image must not keep a pointer to them when it is
    // destroyed.
    im.image->data = nullptr;
    XDestroyImage(im.image);
  }
  XFreeGC(d, gc);
  XCloseDisplay(d);
  return fps;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t frames = 120;
  int core = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--frames") == 0) frames = uint32_t(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--core") == 0) core = std::atoi(argv[i + 1]);
  }
  if (frames == 0) frames = 1;
  media::platform::x11_test::Xvfb server;
  // The server starts before the affinity is set, because a child process inherits the mask and
  // would otherwise share the one core.
  if (!server.start({}, "1920x1080x24")) {
    std::fprintf(stderr, "bench_window_present: Xvfb did not start\n");
    return 1;
  }
  // Without --core, the process is pinned to the core it is running on now.
  if (core < 0) core = sched_getcpu();
  cpu_set_t mask;
  CPU_ZERO(&mask);
  CPU_SET(core, &mask);
  if (sched_setaffinity(0, sizeof mask, &mask) != 0) std::fprintf(stderr, "bench_window_present: not pinned\n");
  std::vector<uint8_t> picture(size_t(kW) * kH * 4);
  fill_picture(picture.data());
  uint32_t xid = 0;
  // The sides alternate for five rounds and each keeps its best: on a shared
  // machine one round alone says more about the neighbours than about the code.
  double v = 0, p = 0;
  for (int round = 0; round < 5; ++round) {
    const double pv = peer_fps(frames, picture);
    const double vv = velio_fps(frames, picture, &xid);
    // A failed round returns 0 and cannot replace a better one, so a side ends at 0 only if all
    // five rounds failed.
    if (pv > p) p = pv;
    if (vv > v) v = vv;
  }
  std::printf("{\"velio\": %.2f, \"peer\": %.2f, \"ratio\": %.3f}\n", v, p, p > 0 ? v / p : 0.0);
  // The exit code is 1 when either side has no rate, though the JSON line is still printed.
  return v > 0 && p > 0 ? 0 : 1;
}
