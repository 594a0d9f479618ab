// velio_play FILE|URL [--run-limit S] [--wav TAP] [--modules MASK] [--offscreen WxH] [--frames]
// Opens the file or URL in a player session, runs the run loop on this
// thread until the media ends (or the run limit passes, the window closes, a
// thread fails) and closes. Prints one JSON line per player event with
// "kind", "time", "position", "duration", "d" (the fourth time value: a
// seek's target), "token", "result", "paused", "muted", "volume", "speed",
// "width", "height", "reason", "dropped"; then one line with "stage",
// "detail", "stage_name", "open_ms", "first_picture_ms", "presented",
// "dropped". The window is the X11 one with DISPLAY set, else headless;
// --offscreen draws into the output textures instead. --wav plays on the
// virtual sound device and writes what it plays into TAP. Exit 0 when no
// stage was set, else 1.
// --frames also prints each frame record as {"frame":SEQUENCE,"pts","time",
// "generation"} (the frame ring exists with the telemetry module, 32) and
// adds to the last line "checked", "early" and "earliest": presents read
// against the audio clock, those that came before their picture was due,
// the most any came early (100 ns) and "underruns", the sound sink's.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "engine/core/engine_handle.h"
#include "engine/core/media_result.h"
#include "engine/platform/audio/audio_endpoint.h"
#include "engine/player/player_events.h"
#include "engine/player/player_open.h"
#include "engine/player/player_session.h"
#include "engine/player/run_loop.h"
#include "engine/render/window_thread.h"
#include "tests/tools/velio_play/present_check.h"

using namespace media;
using namespace media::player;

namespace {

constexpr int64_t kMs = 10000;

struct SessionBlock {
  alignas(64) uint8_t bytes[core::kPlayerSessionStorageBytes];
};

void print_event(const PlayerEventRecord& r) {
  MediaEvent e{};
  e.struct_size = sizeof e;
  player_event_to_public(r, &e);
  std::printf(
      "{\"kind\":%u,\"time\":%lld,\"position\":%lld,\"duration\":%lld,\"d\":%lld,\"token\":%u,\"result\":%u,"
      "\"paused\":%u,\"muted\":%u,\"volume\":%.4f,\"speed\":%.4f,\"width\":%u,\"height\":%u,\"reason\":%u,"
      "\"dropped\":%u}\n",
      e.kind, (long long)e.clock, (long long)e.position, (long long)e.duration, (long long)e.target, e.token,
      e.result, e.paused, e.muted, double(e.volume), double(e.speed), e.width, e.height, e.reason,
      e.dropped_before);
}

void print_frame(const MediaFrameInfo& f) {
  std::printf("{\"frame\":%u,\"pts\":%lld,\"time\":%lld,\"generation\":%u}\n", f.sequence, (long long)f.pts,
              (long long)f.time, f.generation);
}

// The caller's polling thread: events (and frame records) as they come,
// until told to stop.
void poll_events(PlayerSession* s, std::atomic<bool>* done, bool frames) {
  PlayerEventRecord r{};
  MediaFrameInfo f{};
  for (;;) {
    const bool last = done->load(std::memory_order_acquire);
    while (player_poll_event(s, &r)) print_event(r);
    while (frames && player_poll_frame(s, &f)) print_frame(f);
    std::fflush(stdout);
    if (last) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int usage(const char* why) {
  std::fprintf(stderr, "velio_play: %s\nusage: velio_play FILE|URL [--run-limit S] [--wav TAP] [--modules MASK] "
                       "[--offscreen WxH] [--frames]\n", why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("no file");
  PlayerOpenConfig config;
  player_open_config_defaults(&config);
  std::string tap;
  bool frames = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--run-limit" && more) {
      const long v = std::strtol(argv[++i], nullptr, 10);
      if (v < 0 || v > 86400) return usage("--run-limit takes 0..86400 seconds");
      config.run_limit_s = uint32_t(v);
    } else if (a == "--wav" && more) {
      tap = argv[++i];
      if (tap.size() >= 511) return usage("the tap's path is too long");
    } else if (a == "--modules" && more) {
      const unsigned long v = std::strtoul(argv[++i], nullptr, 0);
      if (v > 63) return usage("--modules takes a mask of 0..63");
      config.module_mask = uint32_t(v);
    } else if (a == "--offscreen" && more) {
      unsigned w = 0, h = 0;
      if (std::sscanf(argv[++i], "%ux%u", &w, &h) != 2 || w < 16 || h < 16 || w > 8192 || h > 8192) {
        return usage("--offscreen takes WxH of 16..8192 each");
      }
      config.offscreen_width = w;
      config.offscreen_height = h;
    } else if (a == "--frames") {
      frames = true;
    } else {
      return usage(("unknown or incomplete option " + a).c_str());
    }
  }
  if (!tap.empty()) {
    platform::audio_system_set_backend(platform::AudioBackend::Virtual);
    platform::audio_virtual_set_tap(tap.c_str());
  }
  // The process's window system is made once, before the open asks for it.
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && display[0] != '\0' &&
      render::window_process_system_on(platform::WindowBackend::X11) == nullptr) {
    std::fprintf(stderr, "velio_play: no X11 window system on %s\n", display);
    return 1;
  }
  auto* block = new SessionBlock;
  PlayerSession* s = player_session_init(block->bytes, nullptr);
  std::atomic<bool> done{false};
  std::thread poller(poll_events, s, &done, frames);
  test::PresentCheck check{nullptr, nullptr, s};
  if (player_open(s, argv[1], &config)) {
    if (frames) test::present_check_install(&check);
    player_run_loop(s);
  }
  const uint32_t stage = s->stage.load();
  const uint32_t detail = s->detail.load();
  player_session_close(s);
  done.store(true, std::memory_order_release);
  poller.join();
  const OpenTimings& t = s->open_timings;
  std::printf("{\"stage\":%u,\"detail\":%u,\"stage_name\":\"%s\",\"open_ms\":%.3f,\"first_picture_ms\":%.3f,"
              "\"presented\":%u,\"dropped\":%u",
              stage, detail, stage != 0 ? core::open_stage_name(0, stage) : "", double(t.steps[8]) / kMs,
              double(t.first_picture) / kMs, s->view.presented_count, s->view.late_drop_count);
  if (frames) {
    std::printf(",\"checked\":%u,\"early\":%u,\"earliest\":%lld,\"underruns\":%u", check.checked.load(),
                check.early.load(), (long long)check.earliest.load(), s->audio.sink_underruns);
  }
  std::printf("}\n");
  std::fflush(stdout);
  player_session_destroy(s);
  s->~PlayerSession();
  delete block;
  return stage == 0 ? 0 : 1;
}
