// Real-time factors of velio's resampler (44.1 -> 48 kHz stereo) and time
// stretch (1.5x, 48 kHz stereo) on one core, each beside libswresample
// converting the same input, so the figures carry their own yardstick.
// Prints one JSON line per case: {"case", "velio", "peer", "ratio"} with
// real-time factors (seconds of input per second of work) and
// ratio = velio / peer. The effects chain has no peer: its lines carry the
// best real-time factor with every effect on, the median of its runs and the
// goal it must reach; the clicks case (a click every 100 ms over the noise,
// lifted past -1 dBTP by the normaliser) drives the limiter in nine blocks of
// ten, where the noise alone lets it skip its peak search.
// Best of several runs, so other load on the machine counts as little as it
// can.
//
//   bench_audio [SECONDS_OF_INPUT]   (default 20)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "engine/audio/audio_fx_chain.h"
#include "engine/audio/output_gain.h"
#include "engine/audio/resampler.h"
#include "engine/audio/time_stretch.h"
#include "engine/base/arena.h"

namespace {

using namespace media;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;
constexpr uint32_t kBlock = 4096;

std::vector<float> noise(uint64_t frames) {
  std::vector<float> x(frames * 2);
  uint32_t seed = 12345;
  for (float& v : x) {
    seed = seed * 1664525u + 1013904223u;
    v = float(int32_t(seed) >> 8) / 16777216.0f * 0.5f;
  }
  return x;
}

template <typename F>
double best_seconds(F&& run) {
  double best = 1e30;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = Clock::now();
    run();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
}

uint64_t sink = 0;  // keeps results observable

double velio_resample(const std::vector<float>& in, uint32_t in_rate, uint32_t out_rate) {
  core::Arena arena;
  core::arena_construct(&arena);
  core::arena_init(&arena, 16 << 20);
  audio::AudioResampler* rs = audio::resampler_alloc(&arena);
  if (!audio::resampler_init(rs, &arena, in_rate, 2, out_rate, 2, kBlock)) std::abort();
  std::vector<float> out(size_t(kBlock) * 8);
  const uint64_t frames = in.size() / 2;
  const double seconds = best_seconds([&] {
    audio::resampler_reset(rs, 0.0);
    uint64_t done = 0;
    while (done < frames) {
      const uint64_t left = frames - done;
      done += audio::resampler_push(rs, in.data() + 2 * done, left < kBlock ? uint32_t(left) : kBlock);
      sink += audio::resampler_pull(rs, out.data(), kBlock * 4);
    }
  });
  core::arena_release(&arena);
  return double(frames) / in_rate / seconds;
}

// `filter_size` 0 keeps libswresample's defaults.
double swr_resample(const std::vector<float>& in, uint32_t in_rate, uint32_t out_rate, int filter_size,
                    double cutoff) {
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  SwrContext* swr = nullptr;
  if (swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_FLT, int(out_rate), &stereo, AV_SAMPLE_FMT_FLT,
                          int(in_rate), 0, nullptr) < 0) {
    std::abort();
  }
  if (filter_size > 0) {
    av_opt_set_int(swr, "filter_size", filter_size, 0);
    av_opt_set_double(swr, "cutoff", cutoff, 0);
    av_opt_set_int(swr, "filter_type", SWR_FILTER_TYPE_KAISER, 0);
    av_opt_set_int(swr, "kaiser_beta", 8, 0);
  }
  if (swr_init(swr) < 0) std::abort();
  std::vector<float> out(size_t(kBlock) * 8);
  const uint64_t frames = in.size() / 2;
  const double seconds = best_seconds([&] {
    swr_init(swr);
    uint64_t done = 0;
    while (done < frames) {
      const uint64_t left = frames - done;
      const int n = left < kBlock ? int(left) : int(kBlock);
      const uint8_t* src = reinterpret_cast<const uint8_t*>(in.data() + 2 * done);
      uint8_t* dst = reinterpret_cast<uint8_t*>(out.data());
      const int got = swr_convert(swr, &dst, int(kBlock) * 4, &src, n);
      if (got < 0) std::abort();
      sink += uint64_t(got);
      done += uint64_t(n);
    }
  });
  swr_free(&swr);
  return double(frames) / in_rate / seconds;
}

double velio_stretch(const std::vector<float>& in, uint32_t rate, float speed) {
  core::Arena arena;
  core::arena_construct(&arena);
  core::arena_init(&arena, 16 << 20);
  audio::TimeStretch ts;
  audio::time_stretch_construct(&ts);
  if (!audio::time_stretch_init(&ts, &arena, rate, 2, audio::kTimeStretchEngineCapacity)) std::abort();
  std::vector<float> out(size_t(kBlock) * 2);
  const uint64_t frames = in.size() / 2;
  const double seconds = best_seconds([&] {
    audio::time_stretch_reset(&ts);
    audio::time_stretch_set_speed(&ts, speed);
    uint64_t done = 0;
    while (done < frames) {
      const uint32_t wanted = audio::time_stretch_input_wanted(&ts);
      const uint64_t left = frames - done;
      done += audio::time_stretch_write(&ts, in.data() + 2 * done, left < wanted ? uint32_t(left) : wanted);
      sink += audio::time_stretch_read(&ts, out.data(), kBlock);
    }
  });
  core::arena_release(&arena);
  return double(frames) / rate / seconds;
}

// The whole effects chain with every effect on: equaliser bands, loudness
// compensation, dialogue equalisation, hum notches, audio zoom, night mode,
// headphone rendering (folded for multichannel), loudness normalisation with
// the limiter, and the analyser fed. Returns the best and the median
// real-time factor of kChainRuns runs.
struct Factors {
  double best, median;
};

constexpr int kChainRuns = 15;

Factors velio_fx_chain(uint32_t channels, bool clicks) {
  const uint32_t rate = 48000;
  const std::vector<float> stereo = noise(uint64_t(10.0 * rate));
  std::vector<float> in(stereo.size() / 2 * channels);
  for (size_t f = 0; f < stereo.size() / 2; ++f) {
    for (uint32_t c = 0; c < channels; ++c) {
      in[f * channels + c] = clicks && f % 4800 == 0 ? 0.9f : stereo[2 * f + (c & 1)] * 0.3f;
    }
  }
  auto* chain = new audio::AudioFxChain;
  auto* analyser = new audio::SpectrumAnalyser;
  audio::audio_fx_chain_init(chain);
  audio::spectrum_analyser_construct(analyser);
  chain->analyser = analyser;
  chain->analysis_wanted = 1;
  for (uint32_t k = 0; k < audio::kEqBands; ++k) audio::audio_fx_set_eq_band(&chain->eq, k, k % 2 ? 3.0f : -3.0f);
  chain->eq.loudness_compensation = 1;
  chain->eq.volume_db = audio::volume_to_db(0.5f);
  chain->eq.dialogue = 1;
  chain->eq.hum_notches = 1;
  chain->zoom.enabled = 1;
  chain->zoom.zoom_factor = 2.4f;
  chain->zoom.direction = 0.4f;
  chain->night_level = 3;
  chain->virtualiser_requested = 1;
  chain->loudness.normalise = 1;
  if (!audio::audio_fx_init(chain, rate, channels, channels >= 6)) std::abort();
  std::vector<float> work(in.size());
  const uint64_t frames = in.size() / channels;
  std::vector<double> factors;
  uint32_t limited = 0;
  for (int run = 0; run < kChainRuns; ++run) {
    work = in;
    limited = 0;
    const auto t0 = Clock::now();
    for (uint64_t at = 0; at < frames; at += kBlock) {
      const uint64_t left = frames - at;
      audio::audio_fx_process(chain, work.data() + at * channels, left < kBlock ? uint32_t(left) : kBlock);
      limited += chain->loudness.reduction_db < 0.0f;
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    sink += uint64_t(work[0] != 0.0f);
    factors.push_back(double(frames) / rate / s);
  }
  if (clicks && limited == 0) std::abort();  // the case is there to make the limiter work
  delete analyser;
  delete chain;
  std::sort(factors.begin(), factors.end());
  return {factors.back(), factors[factors.size() / 2]};
}

void report_goal(const char* name, Factors velio, double goal) {
  std::printf("{\"case\": \"%s\", \"velio\": %.1f, \"median\": %.1f, \"goal\": %.1f}\n", name, velio.best,
              velio.median, goal);
}

void report(const char* name, double velio, double peer) {
  std::printf("{\"case\": \"%s\", \"velio\": %.1f, \"peer\": %.1f, \"ratio\": %.3f}\n", name, velio, peer,
              velio / peer);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  const std::vector<float> cd = noise(uint64_t(seconds * 44100));
  const std::vector<float> dvd = noise(uint64_t(seconds * 48000));

  const double v = velio_resample(cd, 44100, 48000);
  // At comparable quality: a Kaiser window with beta 8, velio's cut-off and
  // the same 96 taps (libswresample's filter_size counts all taps, as an
  // impulse through it shows); then at its defaults (32 taps, cheaper and
  // less selective) for reference.
  report("resample_44100_48000_stereo", v, swr_resample(cd, 44100, 48000, 96, 0.945));
  report("resample_44100_48000_stereo_peer_default", v, swr_resample(cd, 44100, 48000, 0, 0.0));
  // A stretch by 1.5 makes as many output frames as converting 48 kHz to
  // 32 kHz; that conversion (which changes the pitch) is the peer's figure.
  report("stretch_1.5x_48000_stereo", velio_stretch(dvd, 48000, 1.5f),
         swr_resample(dvd, 48000, 32000, 96, 0.945));
  report_goal("fx_chain_all_48000_stereo", velio_fx_chain(2, false), 200.0);
  report_goal("fx_chain_all_48000_5.1", velio_fx_chain(6, false), 0.0);
  report_goal("fx_chain_all_48000_stereo_clicks", velio_fx_chain(2, true), 0.0);
  report_goal("fx_chain_all_48000_5.1_clicks", velio_fx_chain(6, true), 0.0);
  std::fprintf(stderr, "(%llu frames produced)\n", static_cast<unsigned long long>(sink));
  return 0;
}
