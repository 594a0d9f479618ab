// velio_audio: runs WAV files through the engine's audio components.
//   velio_audio resample IN OUT --rate R [--channels C]
//   velio_audio stretch IN OUT --speed S
//   velio_audio gain IN OUT --volume V
//   velio_audio fx IN OUT [effect switches] and velio_audio analyse IN
//     (velio_audio_fx.cpp)
//   velio_audio play IN [--wav TAP] [--speed S] [--volume V]
//   velio_audio decode FILE OUT (velio_audio_decode.cpp): AAC or Opus in MP4
//     or Matroska through the engine's decoders
// IN may be any PCM or float WAV; OUT is 32-bit float. Exit status 0 on
// success, 1 when the engine refuses the conversion, 2 on a usage or file
// error.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/audio/output_gain.h"
#include "engine/audio/resampler.h"
#include "engine/audio/time_stretch.h"
#include "engine/base/arena.h"
#include "tests/tools/velio_audio/wav_file.h"

namespace {

using namespace media;
using media::test::WavAudio;

int usage() {
  std::fprintf(stderr,
               "usage: velio_audio resample IN OUT --rate R [--channels C]\n"
               "       velio_audio stretch IN OUT --speed S\n"
               "       velio_audio gain IN OUT --volume V\n"
               "       velio_audio decode FILE OUT\n"
               "       velio_audio play FILE [--wav TAP] [--speed S] [--volume V]\n");
  return 2;
}

// The option's value, or null when it is absent.
const char* option(int argc, char** argv, const char* name) {
  for (int i = 4; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return nullptr;
}

bool parse_u32(const char* text, uint32_t* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (*end != '\0' || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool parse_float(const char* text, float* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  *out = std::strtof(text, &end);
  return *end == '\0';
}

struct ScopedArena {
  core::Arena arena;
  explicit ScopedArena(int64_t bytes) {
    core::arena_construct(&arena);
    core::arena_init(&arena, bytes);
  }
  ~ScopedArena() { core::arena_release(&arena); }
};

int resample(const WavAudio& in, WavAudio* out, uint32_t rate, uint32_t channels) {
  if (!audio::resampler_supported(in.rate, in.channels, rate, channels)) {
    std::fprintf(stderr, "velio_audio: %u Hz x %u -> %u Hz x %u is not supported\n", in.rate,
                 in.channels, rate, channels);
    return 1;
  }
  constexpr uint32_t kBlock = 4096;
  ScopedArena scoped(64 << 20);
  audio::AudioResampler* rs = audio::resampler_alloc(&scoped.arena);
  if (rs == nullptr ||
      !audio::resampler_init(rs, &scoped.arena, in.rate, in.channels, rate, channels, kBlock)) {
    std::fprintf(stderr, "velio_audio: resampler_init refused\n");
    return 1;
  }
  out->rate = rate;
  out->channels = channels;
  std::vector<float> block(static_cast<size_t>(kBlock) * 4 * channels);
  const uint64_t frames = in.frames();
  uint64_t done = 0;
  bool drained = false;
  for (;;) {
    while (done < frames) {
      const uint64_t left = frames - done;
      const uint32_t n = audio::resampler_push(rs, in.samples.data() + done * in.channels,
                                               left < kBlock ? uint32_t(left) : kBlock);
      if (n == 0) break;
      done += n;
    }
    if (done == frames && !drained) {
      audio::resampler_drain(rs);
      drained = true;
    }
    const uint32_t got = audio::resampler_pull(rs, block.data(), kBlock * 4);
    out->samples.insert(out->samples.end(), block.begin(), block.begin() + size_t(got) * channels);
    if (got == 0 && drained) break;
  }
  return 0;
}

int stretch(const WavAudio& in, WavAudio* out, float speed) {
  ScopedArena scoped(64 << 20);
  audio::TimeStretch ts;
  audio::time_stretch_construct(&ts);
  if (!audio::time_stretch_init(&ts, &scoped.arena, in.rate, in.channels,
                                audio::kTimeStretchEngineCapacity) ||
      !audio::time_stretch_set_speed(&ts, speed)) {
    std::fprintf(stderr, "velio_audio: cannot stretch %u Hz x %u at speed %g\n", in.rate,
                 in.channels, double(speed));
    return 1;
  }
  out->rate = in.rate;
  out->channels = in.channels;
  // The stretcher holds back the input it still searches; silence after the
  // end lets the last real frames out, and the result is cut to the length
  // the speed gives.
  const uint64_t frames = in.frames();
  const uint64_t expected = uint64_t(std::llround(double(frames) / double(speed)));
  const uint64_t padding = 4ull * (ts.window + ts.search_radius) + uint64_t(ts.window * speed);
  std::vector<float> source(in.samples);
  source.resize((frames + padding) * in.channels, 0.0f);
  const uint64_t total = frames + padding;
  std::vector<float> block(size_t(4096) * in.channels);
  uint64_t done = 0;
  while (out->frames() < expected) {
    const uint32_t wanted = audio::time_stretch_input_wanted(&ts);
    if (done < total && wanted > 0) {
      const uint64_t left = total - done;
      done += audio::time_stretch_write(&ts, source.data() + done * in.channels,
                                        left < wanted ? uint32_t(left) : wanted);
    }
    const uint32_t got = audio::time_stretch_read(&ts, block.data(), 4096);
    out->samples.insert(out->samples.end(), block.begin(), block.begin() + size_t(got) * in.channels);
    if (got == 0 && (done == total || wanted == 0)) break;
  }
  if (out->frames() > expected) out->samples.resize(expected * in.channels);
  return 0;
}

int gain(const WavAudio& in, WavAudio* out, float volume) {
  audio::OutputGainStage stage;
  audio::output_gain_construct(&stage);
  // Setting the target before init starts the file at the gain: no ramp.
  audio::output_gain_set(&stage, audio::volume_to_gain(volume, false));
  if (!audio::output_gain_init(&stage, in.rate, in.channels)) {
    std::fprintf(stderr, "velio_audio: no gain stage for %u Hz x %u\n", in.rate, in.channels);
    return 1;
  }
  *out = in;
  audio::output_gain_apply(&stage, out->samples.data(), uint32_t(out->frames()));
  return 0;
}

}  // namespace

int velio_audio_play(int argc, char** argv);
int velio_audio_decode(int argc, char** argv);

int velio_audio_fx(int argc, char** argv);
int velio_audio_analyse(int argc, char** argv);

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "fx") == 0) return velio_audio_fx(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "analyse") == 0) return velio_audio_analyse(argc, argv);
  if (argc >= 3 && std::strcmp(argv[1], "play") == 0) return velio_audio_play(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "decode") == 0) return velio_audio_decode(argc, argv);
  if (argc < 4) return usage();
  const std::string command = argv[1];
  WavAudio in, out;
  std::string error;
  if (!media::test::wav_read(argv[2], &in, &error)) {
    std::fprintf(stderr, "velio_audio: %s\n", error.c_str());
    return 2;
  }
  int status = 0;
  if (command == "resample") {
    uint32_t rate = 0, channels = in.channels;
    if (!parse_u32(option(argc, argv, "--rate"), &rate)) return usage();
    const char* c = option(argc, argv, "--channels");
    if (c != nullptr && !parse_u32(c, &channels)) return usage();
    status = resample(in, &out, rate, channels);
  } else if (command == "stretch") {
    float speed = 0;
    if (!parse_float(option(argc, argv, "--speed"), &speed)) return usage();
    status = stretch(in, &out, speed);
  } else if (command == "gain") {
    float volume = 0;
    if (!parse_float(option(argc, argv, "--volume"), &volume)) return usage();
    status = gain(in, &out, volume);
  } else {
    return usage();
  }
  if (status != 0) return status;
  if (!media::test::wav_write(argv[3], out, &error)) {
    std::fprintf(stderr, "velio_audio: %s\n", error.c_str());
    return 2;
  }
  return 0;
}
