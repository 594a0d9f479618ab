// The whole speech road (endpointer, sink, recogniser with the built-in
// model, wake gate) on one pinned core, timed in thread CPU time:
//   bench_voice TRACK.wav LONG.wav
// TRACK is the 60 s held-out track of 20 commands over noise, LONG 5.5 s of
// continuous speech near the 600-frame limit (both connected passes run).
// Prints one JSON line: "audio_seconds" and "cpu_seconds" of the track,
// "ratio" (audio / CPU, the track), "worst_ratio" (the long case), "simd"
// (the distance form used). Goals: ratio >= 30, worst_ratio >= 10.
#include <sched.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_pin.h"
#include "tests/tools/velio_audio/wav_file.h"
#include "tests/tools/velio_listen/speech_road.h"

using namespace media::voice;

namespace {

double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

bool load(const char* path, std::vector<float>* samples) {
  media::test::WavAudio audio;
  std::string error;
  if (!media::test::wav_read(path, &audio, &error) || audio.rate != 16000 || audio.channels != 1) {
    std::fprintf(stderr, "bench_voice: %s: %s\n", path, error.empty() ? "not 16 kHz mono" : error.c_str());
    return false;
  }
  *samples = std::move(audio.samples);
  samples->insert(samples->end(), 4800, 0.0f);  // the end counts as silence
  return true;
}

struct Counts {
  uint32_t utterances = 0;
  uint32_t accepted = 0;
};

void count(void* context, const tools::UtteranceReport& report) {
  Counts* c = static_cast<Counts*>(context);
  ++c->utterances;
  if (report.sink == tools::SinkOutcome::Accepted) ++c->accepted;
}

// Best of three runs of the road over the samples (set-up not timed).
double run(const std::vector<float>& samples, Counts* counts) {
  double best = 1e30;
  for (int pass = 0; pass < 3; ++pass) {
    std::unique_ptr<tools::SpeechRoad> road(new tools::SpeechRoad());
    Counts c;
    if (!tools::speech_road_open(road.get(), tools::kVoiceBudgetBytes, &count, &c)) return -1.0;
    const double t0 = thread_seconds();
    tools::speech_road_feed(road.get(), samples.data(), samples.size());
    const double spent = thread_seconds() - t0;
    tools::speech_road_close(road.get());
    if (spent < best) best = spent;
    *counts = c;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_voice TRACK.wav LONG.wav\n");
    return 2;
  }
  bench_pin_core(0, "bench_voice");
  std::vector<float> track, long_speech;
  if (!load(argv[1], &track) || !load(argv[2], &long_speech)) return 1;
  Counts track_counts, long_counts;
  const double track_cpu = run(track, &track_counts);
  const double long_cpu = run(long_speech, &long_counts);
  if (track_cpu < 0.0 || long_cpu < 0.0) {
    std::fprintf(stderr, "bench_voice: the speech road could not be built\n");
    return 1;
  }
  const double track_audio = track.size() / 16000.0;
  const double long_audio = long_speech.size() / 16000.0;
  static const char* const kSimd[] = {"scalar", "sse2", "avx2"};
  std::printf("{\"audio_seconds\":%.3f,\"cpu_seconds\":%.4f,\"ratio\":%.1f,\"worst_ratio\":%.1f,\"simd\":\"%s\","
              "\"utterances\":%u,\"accepted\":%u,\"long_utterances\":%u}\n",
              track_audio, track_cpu, track_audio / track_cpu, long_audio / long_cpu,
              kSimd[media::platform::cpu_simd_level()], track_counts.utterances, track_counts.accepted,
              long_counts.utterances);
  return 0;
}
