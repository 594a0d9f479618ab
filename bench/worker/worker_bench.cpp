// bench_worker FILE...: each file played by the real media worker (reader,
// parser, decode session, rings) into the stand-in presentation step, which
// waits for every picture's fence and hands it back, and decoded by
// libavcodec alone with one thread from samples in memory. One JSON line per
// file: "file", "velio", "velio_one_thread" (the decoder without threads), "peer" and
// "peer_threaded" (pictures per second) and their ratios. Without
// arguments it runs the 1080p clips of tests/fixtures/player.sh.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/decode/clip_peer.h"
#include "engine/platform/cpu/cpu.h"
#include "tests/tools/velio_worker/worker_harness.h"

using namespace media;
using namespace media::player;

namespace {

// Pictures per second from the run flag to the last picture taken; with
// `one_thread`, the decoder without threads of its own.
double run_velio(const char* path, bool one_thread) {
  void* storage = std::aligned_alloc(64, sizeof(PlayerSession));
  PlayerSession* s = player_session_init(storage, nullptr);
  double rate = 0;
  velio_test::HarnessOptions options = velio_test::harness_defaults();
  options.decode_threads = one_thread ? 1 : 0;
  if (velio_test::harness_open(s, path, options)) {
    uint64_t pictures = 0;
    const auto start = std::chrono::steady_clock::now();
    s->run.exchange(1);
    for (;;) {
      velio_test::ConsumedPicture p;
      if (velio_test::harness_consume(s, &p, false)) {
        if ((p.frame.flags & video::kFrameNotForOutput) == 0) ++pictures;
        continue;
      }
      if (s->stage.load() != 0) break;
      if (s->worker_end_of_stream.load() != 0 && core::spsc_ring_count(&s->rings.decoded_frames) == 0) break;
      velio_test::harness_wait_picture(s, 2);
    }
    rate = double(pictures) / velio_bench::seconds_since(start);
  }
  s->stop.exchange(1);
  player_session_destroy(s);
  s->~PlayerSession();
  std::free(storage);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) files.emplace_back(argv[i]);
  if (files.empty()) {
    files.push_back(std::string(VELIO_FIXTURE_DIR) + "/player/bench_1080p_h264.mp4");
    files.push_back(std::string(VELIO_FIXTURE_DIR) + "/player/bench_1080p_hevc.mp4");
  }
  av_log_set_level(AV_LOG_QUIET);
  int code = 0;
  for (const std::string& file : files) {
    velio_bench::Clip clip;
    if (!velio_bench::load(file.c_str(), &clip)) {
      std::fprintf(stderr, "bench_worker: cannot read %s (run tests/fixtures/player.sh)\n", file.c_str());
      code = 1;
      continue;
    }
    // Alternating runs, best of three each, so neither side gets a warmer
    // machine. The threaded peer decodes with as many threads as the
    // processors this process may use (run it under taskset to compare on
    // a given set of cores); the goal is "velio" at 0.8 of it or better.
    double velio = 0;
    double single = 0;
    double peer = 0;
    double threaded = 0;
    for (int round = 0; round < 3; ++round) {
      const double v = run_velio(file.c_str(), false);
      const double o = run_velio(file.c_str(), true);
      const double p = velio_bench::run_peer(clip);
      const double t = velio_bench::run_peer(clip, nullptr, nullptr, int(platform::cpu_usable_count()));
      if (v > velio) velio = v;
      if (o > single) single = o;
      if (p > peer) peer = p;
      if (t > threaded) threaded = t;
    }
    std::printf("{\"file\":\"%s\",\"cores\":%u,\"velio\":%.1f,\"velio_one_thread\":%.1f,\"peer\":%.1f,"
                "\"peer_threaded\":%.1f,\"ratio\":%.3f,\"ratio_threaded\":%.3f}\n",
                file.c_str(), platform::cpu_usable_count(), velio, single, peer, threaded, peer > 0 ? velio / peer : 0.0,
                threaded > 0 ? velio / threaded : 0.0);
  }
  return code;
}
