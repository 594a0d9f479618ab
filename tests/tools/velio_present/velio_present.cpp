// velio_present FILE [--size WxH] [--offscreen] [--seek S] [--refresh HZ] [--dump DIR]
// Decodes the first video track with the landed session and plays it
// through the presenter on the headless target (or, --offscreen, into the
// output texture ring), paced by an audio clock that follows the monotonic
// clock from the first picture on. Prints one JSON line per timing-log entry
// with exactly "pts", "due", "at", "flags", "dropped", then one with
// "presented", "late_drops", "refused", "stale_drops", "hdr". --dump writes
// every shown frame into DIR as frame_NNNNNN.pam (window mode). The target
// is 640x360 unless --size says otherwise. The pictures are decoded on the
// presenting thread, so a slow decode shows as late pictures. Exit 0, or 1
// with a reason on stderr.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "engine/audio/audio_clock.h"
#include "engine/platform/clock/clock.h"
#include "engine/platform/window/headless_target.h"
#include "engine/render/player_view.h"
#include "engine/render/presenter_compose.h"
#include "engine/render/presenter_convert.h"
#include "engine/render/presenter_device.h"
#include "engine/render/presenter_pass.h"
#include "tests/tools/decode_loop.h"

using namespace media;
using namespace media::render;

namespace {

// Presentation order needs this many later pictures queued behind the head
// before it is shown (the streams the tests make reorder at most three).
constexpr uint32_t kReorderDepth = 4;
constexpr int kMaxIdleSteps = 200000;  // about 20 s of 0.1 ms waits without progress

struct Player {
  PlayerView* view = nullptr;
  platform::HeadlessTarget* target = nullptr;
  audio::AudioClock clock;
  uint8_t started = 0;
  int64_t start_time = 0;   // engine time of the first picture on screen
  int64_t start_media = 0;  // its display time
  int64_t anchor_time = 0;
  int64_t seek_target = kPresenterTimeNone;
  uint32_t generation = 1;
  const char* failure = nullptr;
};

int fail(const char* reason) {
  std::fprintf(stderr, "velio_present: %s\n", reason);
  return 1;
}

// The stand-in sound device: its position runs with the engine clock from
// the first picture on. A gap the clock takes for a discontinuity (the
// decode loop busy for a while) anchors it again where playback has got to.
void feed_clock(Player* p, int64_t now) {
  if (p->started == 0) {
    p->started = 1;
    p->start_time = now;
    p->start_media = p->view->ui_position;
  }
  audio::AudioSinkClock reading{0, 10000000, now, 1, 0};
  if (p->clock.anchored == 0) {
    audio::audio_clock_anchor(&p->clock, &reading, p->start_media + (now - p->start_time), p->generation, 1.0);
    p->anchor_time = now;
    return;
  }
  reading.device_position = uint64_t(now - p->anchor_time);
  audio::audio_clock_update(&p->clock, &reading);
}

// One pass, then a short sleep toward its wake deadline. False on failure.
// The sound starts with the first picture on screen, at its display time.
bool step(Player* p, bool end) {
  int64_t now = platform::clock_now_100ns();
  if (p->view->picture_shown != 0) feed_clock(p, now);
  int32_t r = presenter_pass(p->view, &p->clock, now, PresenterPassFlags{uint8_t(end ? 1 : 0), 0});
  if (r == 3 || r == 4) {
    p->failure = r == 4 ? "the device was removed" : "a present failed";
    return false;
  }
  int64_t wait = p->view->wake_deadline - platform::clock_now_100ns();
  std::this_thread::sleep_for(std::chrono::microseconds(wait > 20000 ? 2000 : (wait > 1000 ? wait / 10 : 100)));
  return true;
}

bool opened(void* context, video::GpuDecoderSession* session) {
  auto* p = static_cast<Player*>(context);
  if (!presenter_register_decoder_surfaces(p->view, session)) {
    p->failure = "the decoder's surfaces could not be bound";
    return false;
  }
  return true;
}

bool frame(void* context, video::GpuDecoderSession* session, const video::DecodedFrame& f) {
  auto* p = static_cast<Player*>(context);
  if ((f.flags & video::kFrameNotForOutput) != 0) {
    return video::gpu_decoder_hold_surface(session, video::SurfaceHold{f.surface_index, f.surface_generation, f.epoch,
                                                                       session->config.return_tag, 0});
  }
  video::ReturnedPicture back;
  for (int i = 0; i < kMaxIdleSteps; ++i) {
    int32_t r = presenter_render_frame(p->view, f, session, &back);
    if (r == 0) return video::gpu_decoder_hold_surface(session, back.hold);
    if (r != 1) {
      p->failure = r == 4 ? "the device was removed" : "a conversion failed";
      return false;
    }
    if (!step(p, false)) return false;
  }
  p->failure = "the presenter took no picture for too long";
  return false;
}

bool ended(void* context, video::GpuDecoderSession*) {
  auto* p = static_cast<Player*>(context);
  for (int i = 0; i < kMaxIdleSteps && (p->view->queue.count > 0 || p->view->present_pending != 0); ++i) {
    if (!step(p, true)) return false;
  }
  if (p->view->queue.count > 0) {
    p->failure = "pictures were left in the queue";
    return false;
  }
  return presenter_gpu_flush(p->view);
}

bool parse_size(const char* s, uint32_t* w, uint32_t* h) {
  unsigned a = 0, b = 0;
  if (std::sscanf(s, "%ux%u", &a, &b) != 2 || a < 1 || b < 1 || a > 8192 || b > 8192) return false;
  *w = a;
  *h = b;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: velio_present FILE [--size WxH] [--offscreen] [--seek S] [--refresh HZ] [--dump DIR]\n");
    return 1;
  }
  uint32_t width = 640, height = 360, refresh = 0;
  bool offscreen = false;
  double seek = -1;
  std::string dump;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    bool more = i + 1 < argc;
    if (a == "--size" && more) {
      if (!parse_size(argv[++i], &width, &height)) return fail("--size takes WxH of 1..8192 each");
    } else if (a == "--offscreen") {
      offscreen = true;
    } else if (a == "--seek" && more) {
      seek = std::atof(argv[++i]);
      if (seek < 0) return fail("--seek takes seconds from 0 on");
    } else if (a == "--refresh" && more) {
      refresh = uint32_t(std::atoi(argv[++i]));
      if (refresh < 1 || refresh > 1000) return fail("--refresh takes 1..1000 Hz");
    } else if (a == "--dump" && more) {
      dump = argv[++i];
      if (dump.empty() || dump.back() != '/') dump += '/';
    } else {
      return fail(("unknown or incomplete option " + a).c_str());
    }
  }
  if (offscreen && !dump.empty()) return fail("--dump writes what the window shows; it does not go with --offscreen");
  auto* view = static_cast<PlayerView*>(::operator new(sizeof(PlayerView)));
  player_view_init(view, nullptr);
  Player p;
  p.view = view;
  audio::AudioClockParams params = audio::audio_clock_engine_params();
  audio::audio_clock_init(&p.clock, &params);
  view->offscreen = offscreen ? 1 : 0;
  view->target_width = view->alloc_width = width;
  view->target_height = view->alloc_height = height;
  view->decoder_surface_count = 20;
  int code = 0;
  if (!offscreen && platform::headless_target_create(width, height, &p.target) != platform::kHrOk) {
    code = fail("the headless target could not be made");
  }
  if (code == 0 && p.target != nullptr) {
    view->present_target = p.target;
    if (refresh != 0) platform::headless_target_set_refresh_rate(p.target, refresh, 1);
    std::error_code made;
    if (!dump.empty()) std::filesystem::create_directories(dump, made);
    if (!dump.empty() && (made || !platform::headless_target_set_dump_folder(p.target, dump.c_str()))) {
      code = fail("the dump folder cannot be made or its name is too long");
    }
  }
  if (code == 0 && !presenter_init_renderer(view)) code = fail("the presenter could not be created");
  if (code == 0) {
    view->queue.reorder_depth = kReorderDepth;
    // A seek makes the decode loop start generation 2 at the target.
    p.generation = seek >= 0 ? 2 : 1;
    p.seek_target = seek >= 0 ? int64_t(seek * 1e7) : kPresenterTimeNone;
    presenter_set_generation(view, p.generation, platform::clock_now_100ns(), p.seek_target, false, 0);
    velio_test::DecodeLoopOptions o{argv[1], seek, "velio_present", view->core.device, view->core.fence, 20, &p,
                                    opened, frame, ended};
    if (velio_test::decode_loop_run(o) != 0) {
      code = fail(p.failure != nullptr ? p.failure : "the file could not be played");
    }
  }
  if (code == 0) {
    for (uint32_t i = 0; i < view->timing_count; ++i) {
      const TimingLogEntry& e = view->timing_log[i];
      std::printf("{\"pts\":%lld,\"due\":%lld,\"at\":%lld,\"flags\":%u,\"dropped\":%u}\n", (long long)e.pts,
                  (long long)e.due, (long long)e.at, unsigned(e.flags), unsigned(e.dropped));
    }
    std::printf("{\"presented\":%u,\"late_drops\":%u,\"refused\":%u,\"stale_drops\":%u,\"hdr\":%u}\n",
                view->presented_count, view->late_drop_count, view->refused_count, view->stale_drop_count,
                view->hdr_count);
  }
  player_view_destroy(view);
  view->~PlayerView();
  ::operator delete(view);
  platform::headless_target_destroy(&p.target);
  return code;
}
