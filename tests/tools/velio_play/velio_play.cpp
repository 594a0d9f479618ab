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
// virtual sound device and writes what it plays into TAP. --resume FILE
// keeps a raw ResumeTable in FILE: read before the open (a missing file is an
// empty table), written after the run. Exit 0 when no stage was set, else 1.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

// The raw table of --resume: a missing file is an empty table; a file of
// another size is refused rather than read in part.
bool read_resume_table(const std::string& path, ResumeTable* table) {
  std::memset(static_cast<void*>(table), 0, sizeof *table);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return true;
  const size_t n = std::fread(table, 1, sizeof *table, f);
  const bool whole = n == sizeof *table && std::fgetc(f) == EOF;
  std::fclose(f);
  if (!whole) std::memset(static_cast<void*>(table), 0, sizeof *table);
  return whole;
}

// Written beside the file first, so that a failed write leaves the old table.
bool write_resume_table(const std::string& path, const ResumeTable& table) {
  const std::string part = path + ".part";
  std::FILE* f = std::fopen(part.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(&table, 1, sizeof table, f) == sizeof table;
  if (std::fclose(f) != 0 || !written) {
    std::remove(part.c_str());
    return false;
  }
  return std::rename(part.c_str(), path.c_str()) == 0;
}

int usage(const char* why) {
  std::fprintf(stderr, "velio_play: %s\nusage: velio_play FILE|URL [--run-limit S] [--wav TAP] [--modules MASK] "
                       "[--offscreen WxH] [--resume FILE]\n", why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("no file");
  PlayerOpenConfig config;
  player_open_config_defaults(&config);
  std::string tap;
  std::string resume_path;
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
    } else if (a == "--resume" && more) {
      resume_path = argv[++i];
    } else {
      return usage(("unknown or incomplete option " + a).c_str());
    }
  }
  if (!tap.empty()) {
    platform::audio_system_set_backend(platform::AudioBackend::Virtual);
    platform::audio_virtual_set_tap(tap.c_str());
  }
  auto resume_table = std::make_unique<ResumeTable>();
  if (!resume_path.empty()) {
    if (!read_resume_table(resume_path, resume_table.get())) return usage("--resume: not a resume table");
    config.resume_table = resume_table.get();
  }
  auto* block = new SessionBlock;
  PlayerSession* s = player_session_init(block->bytes, nullptr);
  std::atomic<bool> done{false};
  std::thread poller(poll_events, s, &done);
  if (player_open(s, argv[1], &config)) player_run_loop(s);
  const uint32_t stage = s->stage.load();
  const uint32_t detail = s->detail.load();
  player_session_close(s);
  done.store(true, std::memory_order_release);
  poller.join();
  if (!resume_path.empty() && !write_resume_table(resume_path, *resume_table)) {
    std::fprintf(stderr, "velio_play: cannot write %s\n", resume_path.c_str());
  }
  const OpenTimings& t = s->open_timings;
  std::printf("{\"stage\":%u,\"detail\":%u,\"stage_name\":\"%s\",\"open_ms\":%.3f,\"first_picture_ms\":%.3f,"
              "\"presented\":%u,\"dropped\":%u}\n",
              stage, detail, stage != 0 ? core::open_stage_name(0, stage) : "", double(t.steps[8]) / kMs,
              double(t.first_picture) / kMs, s->view.presented_count, s->view.late_drop_count);
  std::fflush(stdout);
  player_session_destroy(s);
  s->~PlayerSession();
  delete block;
  return stage == 0 ? 0 : 1;
}
