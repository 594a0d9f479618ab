// The host audio path on one core. Two figures:
// - the conversion leg of pushed sensor sound (s16 -> f32, 44.1 -> 48 kHz
//   stereo, into the output ring) in input frames per CPU second, beside
//   libswresample doing the same conversion at the comparable quality of
//   bench/audio (Kaiser window, beta 8, 96 taps, cut-off 0.945) into a
//   buffer of the same size;
// - the whole path of an opened file (a step every 5 ms and 240 frames
//   pumped at each step's time, effects neutral) on a 60 s 48 kHz stereo
//   MOV, in seconds of sound per CPU second.
// Prints one JSON line: {"velio", "peer" (frames/s), "ratio", "host_realtime"}.
// Goals: ratio >= 1, host_realtime >= 50. Best of several runs.
//
//   bench_host_audio [MOV]   (default: the host fixtures' long_60s.mov)
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "engine/host/host_audio.h"
#include "engine/host/host_step.h"
#include "tests/host/host_engine.h"

namespace {

using namespace media;

constexpr int kRuns = 5;
constexpr uint32_t kRun = 1024;           // frames a push, the sensor path's run
constexpr uint64_t kInputFrames = 44100 * 30;

double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

template <typename F>
double best_seconds(F&& run) {
  double best = 1e30;
  for (int i = 0; i < kRuns; ++i) {
    const double t0 = cpu_seconds();
    run();
    best = std::min(best, cpu_seconds() - t0);
  }
  return best;
}

uint64_t sink = 0;

std::vector<int16_t> noise(uint64_t frames) {
  std::vector<int16_t> x(frames * 2);
  uint32_t seed = 12345;
  for (int16_t& v : x) {
    seed = seed * 1664525u + 1013904223u;
    v = int16_t(int32_t(seed) >> 18);
  }
  return x;
}

double velio_conversion(const std::vector<int16_t>& in) {
  test::HostEngine e(test::host_config());
  const core::HostSensorParams p{0, 0, 44100, 2, 0.0f, 0.0f};
  if (core::engine_open_host(e.engine, nullptr, &p) != MEDIA_OK) std::abort();
  core::HostSession* s = &e.engine->host;
  // Pushed stereo also feeds the sound-direction estimator, which the
  // peer's conversion does not do.
  s->sound_direction_on = 0;
  const double seconds = best_seconds([&] {
    for (uint64_t done = 0; done < kInputFrames; done += kRun) {
      core::host_ingest_audio_samples(s, in.data() + done * 2, 2, kRun, -1);
      // The consumer's half, without the effects: only the leg into the ring is timed.
      sink += audio::frame_ring_available(&s->output_ring);
      audio::frame_ring_clear(&s->output_ring);
    }
  });
  if (s->sensor_audio_dropped.load() != 0) std::abort();
  return double(kInputFrames) / seconds;
}

double swr_conversion(const std::vector<int16_t>& in) {
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  SwrContext* swr = nullptr;
  if (swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_FLT, 48000, &stereo, AV_SAMPLE_FMT_S16, 44100, 0, nullptr) <
      0) {
    std::abort();
  }
  av_opt_set_int(swr, "filter_size", 96, 0);
  av_opt_set_double(swr, "cutoff", 0.945, 0);
  av_opt_set_int(swr, "filter_type", SWR_FILTER_TYPE_KAISER, 0);
  av_opt_set_int(swr, "kaiser_beta", 8, 0);
  if (swr_init(swr) < 0) std::abort();
  std::vector<float> out(4096 * 2);
  std::vector<float> ring(32768 * 2);  // where the frames would go
  const double seconds = best_seconds([&] {
    swr_init(swr);
    for (uint64_t done = 0; done < kInputFrames; done += kRun) {
      const uint8_t* src = reinterpret_cast<const uint8_t*>(in.data() + done * 2);
      uint8_t* dst = reinterpret_cast<uint8_t*>(out.data());
      const int got = swr_convert(swr, &dst, 4096, &src, int(kRun));
      if (got < 0) std::abort();
      std::copy(out.begin(), out.begin() + got * 2, ring.begin());
      sink += uint64_t(got);
    }
  });
  swr_free(&swr);
  return double(kInputFrames) / seconds;
}

// The open (which commits and touches the arena's pages) is outside the
// timed span: only stepping and pumping count.
double host_realtime(const std::string& file) {
  double best = 0;
  for (int run = 0; run < kRuns; ++run) {
    test::HostEngine e(test::host_config());
    if (core::engine_open_host(e.engine, file.c_str(), nullptr) != MEDIA_OK) std::abort();
    core::HostSession* s = &e.engine->host;
    std::vector<float> buffer(240 * 2);
    uint64_t frames = 0;
    const double t0 = cpu_seconds();
    for (int64_t t = 0;; t += 50000) {
      const uint32_t r = core::host_step(s, t);
      if (r == core::kHostStepFailed) std::abort();
      frames += core::host_pump_audio(s, buffer.data(), 240, t);
      if (r == core::kHostStepEnded) break;
    }
    best = std::max(best, double(frames) / 48000.0 / (cpu_seconds() - t0));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string file = argc > 1 ? argv[1] : std::string(VELIO_FIXTURE_DIR) + "/host/long_60s.mov";
  const std::vector<int16_t> in = noise(kInputFrames);
  const double velio = velio_conversion(in);
  const double peer = swr_conversion(in);
  const double realtime = host_realtime(file);
  std::printf("{\"velio\": %.0f, \"peer\": %.0f, \"ratio\": %.3f, \"host_realtime\": %.1f}\n", velio, peer,
              velio / peer, realtime);
  std::fprintf(stderr, "(%llu frames produced)\n", static_cast<unsigned long long>(sink));
  return 0;
}
