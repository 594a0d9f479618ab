// bench_present [--frames N] [--core C]: a 1920x1080 slot blitted into a
// 1280x720 output (bilinear) by the presenter, against libswscale scaling
// the same RGBA picture to 1280x720 (bilinear, one thread); one JSON line
// {"case", "velio", "peer" (frames per second), "ratio"}. The process is
// pinned to one core and the CPU GPU's pool holds one thread, so both get
// the same core. velio's presents go offscreen into the output ring, so no
// target's copy of the shown frame is counted.
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "bench/bench_pin.h"
#include "engine/platform/gpu/gpu_dispatch.h"
#include "engine/render/player_view.h"
#include "engine/render/presenter_compose.h"
#include "engine/render/presenter_device.h"

using namespace media::platform;
using namespace media::render;

namespace {

constexpr uint32_t kW = 1920, kH = 1080, kOutW = 1280, kOutH = 720;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Gradients and edges in RGBA, rows of `pitch` bytes.
void fill_picture(uint8_t* p, uint32_t pitch) {
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) {
      uint8_t* q = p + size_t(y) * pitch + x * 4;
      bool check = ((x / 64) + (y / 64)) % 2 != 0;
      q[0] = uint8_t(x * 255 / kW);
      q[1] = uint8_t(y * 255 / kH);
      q[2] = check ? 220 : 40;
      q[3] = 255;
    }
  }
}

double velio_fps(uint32_t frames) {
  auto* v = static_cast<PlayerView*>(::operator new(sizeof(PlayerView)));
  player_view_init(v, nullptr);
  v->offscreen = 1;
  v->target_width = kOutW;
  v->target_height = kOutH;
  v->alloc_width = kW;
  v->alloc_height = kH;
  v->decoder_surface_count = 1;
  double fps = 0;
  if (presenter_create_device(v) && gpu_device_set_worker_count(v->core.device, 1) == kHrOk &&
      presenter_init_renderer(v)) {
    PresentSlot& s = v->slots[0];
    fill_picture(s.texture->memory + s.texture->planes[0].offset, s.texture->planes[0].row_pitch);
    s.width = kW;
    s.height = kH;
    uint32_t region[4] = {0, 0, kW, kH};
    for (uint32_t i = 0; i < 4; ++i) s.crop[i] = s.display_region[i] = region[i];
    auto one = [&](int64_t pts) {
      s.in_use = 1;
      s.frame.pts = pts;
      s.frame.duration = 1;
      presenter_queue_insert(&v->queue, pts, 0);
      for (;;) {
        int32_t r = presenter_present_slot(v, 0, pts);
        if (r != 1) return r == 0;
        // No free output yet: the GPU, on this same core, is still on an earlier one.
        v->present_flags = 0;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    };
    bool ok = one(0) && presenter_gpu_flush(v);
    const auto t0 = std::chrono::steady_clock::now();
    for (uint32_t f = 1; ok && f <= frames; ++f) ok = one(f);
    ok = ok && presenter_gpu_flush(v);
    if (ok) fps = frames / seconds_since(t0);
    if (v->blits_changed_fit == 0) fps = 0;  // a copy is no blit
  }
  player_view_destroy(v);
  v->~PlayerView();
  ::operator delete(v);
  return fps;
}

double peer_fps(uint32_t frames) {
  std::vector<uint8_t> src(size_t(kW) * kH * 4), dst(size_t(kOutW) * kOutH * 4);
  fill_picture(src.data(), kW * 4);
  SwsContext* sws = sws_alloc_context();
  av_opt_set_int(sws, "srcw", kW, 0);
  av_opt_set_int(sws, "srch", kH, 0);
  av_opt_set_int(sws, "src_format", AV_PIX_FMT_RGBA, 0);
  av_opt_set_int(sws, "dstw", kOutW, 0);
  av_opt_set_int(sws, "dsth", kOutH, 0);
  av_opt_set_int(sws, "dst_format", AV_PIX_FMT_RGBA, 0);
  av_opt_set_int(sws, "sws_flags", SWS_BILINEAR, 0);
  av_opt_set_int(sws, "threads", 1, 0);
  if (sws_init_context(sws, nullptr, nullptr) < 0) return 0;
  const uint8_t* s[4] = {src.data(), nullptr, nullptr, nullptr};
  uint8_t* d[4] = {dst.data(), nullptr, nullptr, nullptr};
  const int ss[4] = {int(kW * 4), 0, 0, 0};
  const int ds[4] = {int(kOutW * 4), 0, 0, 0};
  sws_scale(sws, s, ss, 0, kH, d, ds);
  const auto t0 = std::chrono::steady_clock::now();
  for (uint32_t f = 0; f < frames; ++f) sws_scale(sws, s, ss, 0, kH, d, ds);
  const double fps = frames / seconds_since(t0);
  sws_freeContext(sws);
  return fps;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t frames = 60;
  int core = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--frames") == 0) frames = uint32_t(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--core") == 0) core = std::atoi(argv[i + 1]);
  }
  if (frames == 0) frames = 1;
  // Before the device starts its threads, so that they inherit the core.
  core = bench_pin_core(core, "bench_present");
  const double v = velio_fps(frames);
  const double p = peer_fps(frames);
  std::printf("{\"case\": \"blit_1080p_to_720p\", \"velio\": %.2f, \"peer\": %.2f, \"ratio\": %.3f}\n", v, p,
              p > 0 ? v / p : 0.0);
  return 0;
}
