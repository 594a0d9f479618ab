// velio_worker FILE [--seek N:T[:scrub|scrub_exact|continue|anywhere|hold]]...
//              [--no-exact] [--long-idle]
// Runs the real media worker without a window: a stand-in presentation step
// takes every picture of ring C, waits for its decode fence, hashes it and
// hands it back through ring D. The k-th --seek is posted as a Seek to T
// seconds once the k-th generation has shown N pictures (hold: a burst of
// four seeks while the worker takes no messages, the last one to T).
//
// One JSON line per picture handed to ring C: "generation", "pts",
// "duration", "decode_only", "width", "height", "format", "md5" (as velio_dump
// frames; empty for decode-only pictures). The last line has "end": 1,
// "stage", "detail", "pictures", "skipped", "returned", "seeks_applied",
// "seeks_superseded", "previews". Exit 0; 1 when a stage was set (its name on
// stderr); 2 for a usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "engine/base/media_result.h"
#include "engine/platform/clock/clock.h"
#include "tests/tools/tool_arena.h"
#include "tests/tools/velio_worker/worker_harness.h"

using namespace media;
using namespace media::player;
using namespace velio_test;

namespace {

constexpr uint32_t kMaxSeeks = 32;
constexpr int64_t kRunLimit = 3000000000;  // 300 s

struct ScriptedSeek {
  uint32_t after;
  int64_t target;
  uint32_t flags;
  uint8_t hold;
};

int usage() {
  std::fprintf(stderr,
               "usage: velio_worker FILE [--seek N:T[:scrub|scrub_exact|continue|anywhere|hold]]... [--no-exact] "
               "[--long-idle]\n");
  return 2;
}

bool parse_seek(const char* text, ScriptedSeek* out) {
  char mode[32] = {0};
  unsigned after = 0;
  double seconds = 0;
  const int n = std::sscanf(text, "%u:%lf:%31s", &after, &seconds, mode);
  if (n < 2 || seconds < 0) return false;
  *out = ScriptedSeek{after, int64_t(seconds * 1e7 + 0.5), 0, 0};
  if (n == 3) {
    if (std::strcmp(mode, "scrub") == 0) {
      out->flags = kSeekScrub;
    } else if (std::strcmp(mode, "scrub_exact") == 0) {
      out->flags = kSeekScrub | kSeekScrubExact;
    } else if (std::strcmp(mode, "continue") == 0) {
      // The tool takes pictures of older generations as a presenter that
      // keeps its queue does.
      out->flags = kSeekContinueForward | kSeekQueued;
    } else if (std::strcmp(mode, "anywhere") == 0) {
      out->flags = kSeekContinueForward | kSeekContinueAnywhere;
    } else if (std::strcmp(mode, "hold") == 0) {
      out->hold = 1;
    } else {
      return false;
    }
  }
  return true;
}

bool post(PlayerSession* s, const ScriptedSeek& seek) {
  if (seek.hold == 0) return harness_send_seek(s, seek.target, seek.flags);
  s->message_hold.exchange(1);
  bool ok = true;
  for (int k = 3; k >= 0; --k) ok = ok && harness_send_seek(s, seek.target + k * 1000000, 0);
  s->message_hold.exchange(0);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  static ScriptedSeek seeks[kMaxSeeks];
  uint32_t seek_count = 0;
  HarnessOptions options = harness_defaults();
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seek") == 0 && i + 1 < argc && seek_count < kMaxSeeks) {
      if (!parse_seek(argv[++i], &seeks[seek_count++])) return usage();
    } else if (std::strcmp(argv[i], "--no-exact") == 0) {
      options.exact_seek = 0;
    } else if (std::strcmp(argv[i], "--long-idle") == 0) {
      options.long_idle = 1;
    } else {
      return usage();
    }
  }
  void* storage = std::aligned_alloc(64, sizeof(PlayerSession));
  PlayerSession* s = player_session_init(storage, nullptr);
  // One file decoded once: the arena's pages come on first touch (the
  // process gives them back when it exits).
  if (!tool_arena_init(&s->own_arena, kHarnessArenaBytes) || !harness_open(s, argv[1], options)) {
    player_session_destroy(s);
    std::free(storage);
    return 1;
  }
  s->run.exchange(1);
  uint32_t posted = 0;
  uint32_t shown_in_generation = 0;
  uint32_t pictures = 0;
  const int64_t start = platform::clock_now_100ns();
  for (;;) {
    if (s->stage.load() != 0) break;
    ConsumedPicture p;
    if (harness_consume(s, &p, true)) {
      const video::DecodedFrame& f = p.frame;
      const bool decode_only = (f.flags & video::kFrameNotForOutput) != 0;
      std::printf(
          "{\"generation\":%u,\"pts\":%lld,\"duration\":%lld,\"decode_only\":%u,\"width\":%u,\"height\":%u,"
          "\"format\":\"%s\",\"md5\":\"%s\"}\n",
          f.epoch, static_cast<long long>(f.pts), static_cast<long long>(f.duration), decode_only ? 1u : 0u,
          unsigned(f.visible_right - f.visible_left), unsigned(f.visible_bottom - f.visible_top),
          f.format == video::kFrameFormatP010 ? "p010" : "nv12", p.md5);
      if (!decode_only) {
        ++pictures;
        if (f.epoch == s->seek_generation) ++shown_in_generation;
      }
      continue;
    }
    const uint32_t newest = s->seek_generation;
    const bool applied = s->applied_seek_generation.load() >= newest || newest == 1;
    const bool ended = s->worker_end_of_stream.load() != 0 && applied &&
                       core::spsc_ring_count(&s->rings.decoded_frames) == 0;
    const bool preview_done = newest > 1 && s->counters.last_preview_shown.load() == newest;
    if (posted < seek_count && applied &&
        (shown_in_generation >= seeks[posted].after || ended || (preview_done && shown_in_generation >= 1))) {
      if (!post(s, seeks[posted])) break;
      ++posted;
      shown_in_generation = 0;
      continue;
    }
    if (posted == seek_count && (ended || (preview_done && applied && shown_in_generation >= 1))) break;
    if (platform::clock_now_100ns() - start > kRunLimit) {
      std::fprintf(stderr, "velio_worker: time limit reached\n");
      break;
    }
    harness_wait_picture(s, 2);
  }
  s->stop.exchange(1);
  player_session_close(s);
  const uint32_t stage = s->stage.load();
  std::printf(
      "{\"end\":1,\"stage\":%u,\"detail\":%u,\"pictures\":%u,\"skipped\":%u,\"returned\":%u,\"seeks_applied\":%u,"
      "\"seeks_superseded\":%u,\"previews\":%u}\n",
      stage, s->detail.load(), pictures, s->counters.pictures_skipped.load(), s->counters.pictures_returned.load(),
      s->counters.seeks_applied.load(), s->counters.seeks_superseded.load(), s->counters.previews.load());
  if (stage != 0) {
    std::fprintf(stderr, "velio_worker: %s (stage %u, detail 0x%08X)\n", core::open_stage_name(0, stage), stage,
                 s->detail.load());
  }
  player_session_destroy(s);
  s->~PlayerSession();
  std::free(storage);
  return stage != 0 ? 1 : 0;
}
