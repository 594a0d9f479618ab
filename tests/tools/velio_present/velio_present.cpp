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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "tests/tools/present_loop.h"

using namespace media;
using namespace media::render;

namespace {

using namespace velio_test;

int fail(const char* reason) {
  std::fprintf(stderr, "velio_present: %s\n", reason);
  return 1;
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
                                    opened, frame, ended, false};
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
