// velio_play FILE|URL [--run-limit S] [--wav TAP] [--modules MASK] [--offscreen WxH]
// Opens the file or URL in a player session, runs the run loop on this
// thread until the media ends (or the run limit passes, the window closes, a
// thread fails) and closes. Prints one JSON line per player event with
// "kind", "time", "position", "duration", "d" (the fourth time value: a
// seek's target), "token", "result", "paused", "muted", "volume", "speed",
// "width", "height", "reason", "dropped"; then one line with "stage",
// "detail", "stage_name", "open_ms", "first_picture_ms", "presented",
// "dropped". The window is the X11 one with DISPLAY set, else headless;
// --offscreen draws into the output textures instead. --wav plays on the
// virtual sound device and writes what it plays into TAP. --snapshot
// MS[:NAME] asks for a snapshot at the first present MS milliseconds into
// the run (NAME: the BMP's path; without it the title and picture time in
// the snapshot folder, which --snapshot-folder DIR sets) and prints, after
// the run, one line with "snapshot" (the request's answer), "written",
// "path", "width", "height", "pts". Exit 0 when no stage was set, else 1.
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
#include "engine/player/snapshot_jobs.h"
#include "tests/tools/json_text.h"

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

// The caller's polling thread: events as they come, until told to stop.
void poll_events(PlayerSession* s, std::atomic<bool>* done) {
  PlayerEventRecord r{};
  for (;;) {
    const bool last = done->load(std::memory_order_acquire);
    while (player_poll_event(s, &r)) print_event(r);
    std::fflush(stdout);
    if (last) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The snapshot request, made on the presentation thread from inside the
// presenter's frame callback (which the tool wraps).
struct SnapshotAsk {
  PlayerSession* s = nullptr;
  void (*inner)(void*, const render::PresentedFrameInfo&) = nullptr;
  void* inner_context = nullptr;
  int64_t at = -1;  // engine clock offset from the run's start, 100 ns; -1 none
  std::string name;
  int answer = -1;  // the CommandResult, -1 not asked yet
};

void ask_snapshot(void* context, const render::PresentedFrameInfo& info) {
  auto* a = static_cast<SnapshotAsk*>(context);
  if (a->inner != nullptr) a->inner(a->inner_context, info);
  if (a->answer >= 0 || a->s->run_start == 0 || info.time - a->s->run_start < a->at) return;
  a->answer = int(player_request_snapshot(a->s, a->name.empty() ? nullptr : a->name.c_str(), nullptr));
}

void print_snapshot(const SnapshotAsk& a) {
  LastSnapshot last;
  const bool made = player_last_snapshot(a.s, &last);
  std::printf("{\"snapshot\":%d,\"written\":%s,\"path\":", a.answer,
              made && last.result.written != 0 ? "true" : "false");
  media::test::print_json_string(reinterpret_cast<const uint8_t*>(last.result.path), std::strlen(last.result.path));
  std::printf(",\"width\":%u,\"height\":%u,\"pts\":%lld}\n", last.result.width, last.result.height,
              (long long)last.result.pts);
}

int usage(const char* why) {
  std::fprintf(stderr, "velio_play: %s\nusage: velio_play FILE|URL [--run-limit S] [--wav TAP] [--modules MASK] "
                       "[--offscreen WxH] [--snapshot MS[:NAME]] [--snapshot-folder DIR]\n", why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("no file");
  PlayerOpenConfig config;
  player_open_config_defaults(&config);
  std::string tap, folder;
  SnapshotAsk ask;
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
    } else if (a == "--snapshot" && more) {
      const std::string v = argv[++i];
      char* end = nullptr;
      const long ms = std::strtol(v.c_str(), &end, 10);
      if (end == v.c_str() || ms < 0 || ms > 86400000 || (*end != '\0' && *end != ':')) {
        return usage("--snapshot takes MS[:NAME]");
      }
      ask.at = int64_t(ms) * kMs;
      if (*end == ':') ask.name = end + 1;
    } else if (a == "--snapshot-folder" && more) {
      folder = argv[++i];
      config.snapshot_folder = folder.c_str();
    } else {
      return usage(("unknown or incomplete option " + a).c_str());
    }
  }
  if (!tap.empty()) {
    platform::audio_system_set_backend(platform::AudioBackend::Virtual);
    platform::audio_virtual_set_tap(tap.c_str());
  }
  auto* block = new SessionBlock;
  PlayerSession* s = player_session_init(block->bytes, nullptr);
  std::atomic<bool> done{false};
  std::thread poller(poll_events, s, &done);
  if (player_open(s, argv[1], &config)) {
    if (ask.at >= 0) {
      ask.s = s;
      ask.inner = s->view.frame_presented;
      ask.inner_context = s->view.frame_presented_context;
      s->view.frame_presented = ask_snapshot;
      s->view.frame_presented_context = &ask;
    }
    player_run_loop(s);
  }
  const uint32_t stage = s->stage.load();
  const uint32_t detail = s->detail.load();
  player_session_close(s);
  done.store(true, std::memory_order_release);
  poller.join();
  const OpenTimings& t = s->open_timings;
  std::printf("{\"stage\":%u,\"detail\":%u,\"stage_name\":\"%s\",\"open_ms\":%.3f,\"first_picture_ms\":%.3f,"
              "\"presented\":%u,\"dropped\":%u}\n",
              stage, detail, stage != 0 ? core::open_stage_name(0, stage) : "", double(t.steps[8]) / kMs,
              double(t.first_picture) / kMs, s->view.presented_count, s->view.late_drop_count);
  if (ask.at >= 0) print_snapshot(ask);
  std::fflush(stdout);
  player_session_destroy(s);
  s->~PlayerSession();
  delete block;
  return stage == 0 ? 0 : 1;
}
