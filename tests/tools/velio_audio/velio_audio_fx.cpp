// velio_audio fx and analyse: the effects chain over a whole file, and the
// chain's readings of a file as one JSON object.
//   velio_audio fx IN OUT [--eq BAND:DB ...] [--night N] [--dialogue] [--zoom]
//                         [--downmix stereo|binaural] [--loudness]
//   velio_audio analyse IN
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine/audio/audio_fx_chain.h"
#include "engine/audio/sound_direction.h"
#include "tests/tools/velio_audio/wav_file.h"

namespace {

using namespace media::audio;
using media::test::WavAudio;

// Frames handed to the chain per call, which is 10 ms at 48 kHz. Both commands walk the file in
// these steps and pass a shorter last block: 1000 frames go in as 480, 480 and 40.
constexpr uint32_t kBlock = 480;

// The return value is the exit code, so a caller can leave with "return fx_usage()". Bad arguments
// and file errors exit with 2, a chain that refuses the format with 1.
int fx_usage() {
  std::fprintf(stderr,
               "usage: velio_audio fx IN OUT [--eq BAND:DB ...] [--night N] [--dialogue] [--zoom]\n"
               "                     [--downmix stereo|binaural] [--loudness]\n"
               "       velio_audio analyse IN\n");
  return 2;
}

// On failure the reason has already gone to stderr, so callers only return.
bool read_input(const char* path, WavAudio* in) {
  std::string error;
  if (media::test::wav_read(path, in, &error)) return true;
  std::fprintf(stderr, "velio_audio: %s\n", error.c_str());
  return false;
}

// A number as JSON: -144 stands for "not measured" and stays a number.
void print_number(double v) {
  // printf would write a NaN or an infinity as a word, which JSON does not accept as a number.
  if (!std::isfinite(v)) v = -144.0;
  std::printf("%.3f", v);
}

}  // namespace

// Sets up the chain from the options, runs it in place over the samples in memory, then writes the
// result. OUT is not touched until the whole file has been processed.
int velio_audio_fx(int argc, char** argv) {
  if (argc < 4) return fx_usage();
  WavAudio in;
  if (!read_input(argv[2], &in)) return 2;
  auto chain = std::make_unique<AudioFxChain>();
  auto analyser = std::make_unique<SpectrumAnalyser>();
  audio_fx_chain_init(chain.get());
  spectrum_analyser_construct(analyser.get());
  // The chain keeps a plain pointer, so the analyser has to live until the last audio_fx_process
  // call.
  chain->analyser = analyser.get();
  bool fold = false;
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but comes last matches none of the branches and ends in the
    // usage text.
    const bool has_value = i + 1 < argc;
    if (arg == "--eq" && has_value) {
      char* end = nullptr;
      const unsigned long band = std::strtoul(argv[++i], &end, 10);
      // For "3:-2.5" strtoul stops at the colon, strtof reads -2.5 from just after it, and end_db
      // must then be at the end of the string. The band is checked before it is used as an index.
      if (*end != ':') return fx_usage();
      char* end_db = nullptr;
      const float gain = std::strtof(end + 1, &end_db);
      if (*end_db != '\0' || band >= kEqBands) return fx_usage();
      audio_fx_set_eq_band(&chain->eq, static_cast<uint32_t>(band), gain);
    } else if (arg == "--night" && has_value) {
      const unsigned long level = std::strtoul(argv[++i], nullptr, 10);
      // Levels above 3 are held at 3, and text that is not a number reads as 0.
      chain->night_level = level > 3 ? 3 : static_cast<uint32_t>(level);
    } else if (arg == "--dialogue") {
      chain->eq.dialogue = 1;
    } else if (arg == "--zoom") {
      // The picture zoomed to its centre at 2.4 times: the full steering.
      chain->zoom.enabled = 1;
      chain->zoom.zoom_factor = 2.4f;
      chain->zoom.direction = 0.5f;
    } else if (arg == "--downmix" && has_value) {
      const std::string mode = argv[++i];
      if (mode == "stereo") {
        // Stereo is an argument of audio_fx_init, while binaural is a request stored on the chain
        // that leaves the file's channel count as it is.
        fold = true;
      } else if (mode == "binaural") {
        chain->virtualiser_requested = 1;
      } else {
        return fx_usage();
      }
    } else if (arg == "--loudness") {
      chain->loudness.normalise = 1;
    } else {
      return fx_usage();
    }
  }
  // Comes after the option loop because fold must be known by now.
  if (!audio_fx_init(chain.get(), in.rate, in.channels, fold)) {
    std::fprintf(stderr, "velio_audio: the chain refuses %u Hz, %u channels%s\n", in.rate, in.channels,
                 fold ? " with fold-down" : "");
    return 1;
  }
  const uint64_t frames = in.frames();
  for (uint64_t at = 0; at < frames; at += kBlock) {
    const uint32_t n = static_cast<uint32_t>(frames - at < kBlock ? frames - at : kBlock);
    // The block is overwritten with its processed sound. Multiplying by the channel count turns a
    // frame index into a sample index.
    audio_fx_process(chain.get(), in.samples.data() + at * in.channels, n);
  }
  // Copied after the loop, so it holds the processed samples and the input's rate.
  WavAudio out = in;
  if (fold) {
    // Folded sound lives in the first two channels; the file carries only those.
    out.channels = 2;
    out.samples.resize(frames * 2);
    // Picks the first two samples of each frame. With six channels, frame 1 starts at sample 6, so
    // samples 6 and 7 become output samples 2 and 3.
    for (uint64_t f = 0; f < frames; ++f) {
      out.samples[2 * f] = in.samples[f * in.channels];
      out.samples[2 * f + 1] = in.samples[f * in.channels + 1];
    }
  }
  std::string error;
  if (!media::test::wav_write(argv[3], out, &error)) {
    std::fprintf(stderr, "velio_audio: %s\n", error.c_str());
    return 2;
  }
  return 0;
}

// Runs the chain only for its readings: the processed samples are dropped. Every failure returns
// before the first printf to stdout, so a reader gets a whole object or nothing.
int velio_audio_analyse(int argc, char** argv) {
  if (argc != 3) return fx_usage();
  WavAudio in;
  if (!read_input(argv[2], &in)) return 2;
  auto chain = std::make_unique<AudioFxChain>();
  auto analyser = std::make_unique<SpectrumAnalyser>();
  auto direction = std::make_unique<SoundDirection>();
  audio_fx_chain_init(chain.get());
  spectrum_analyser_construct(analyser.get());
  chain->analyser = analyser.get();
  chain->analysis_wanted = 1;
  if (!audio_fx_init(chain.get(), in.rate, in.channels, false)) {
    std::fprintf(stderr, "velio_audio: the chain refuses %u Hz, %u channels\n", in.rate, in.channels);
    return 1;
  }
  const bool stereo = in.channels >= 2;
  // A direction needs two channels to compare. A mono file skips the set-up and reports null.
  if (stereo && !sound_direction_init(direction.get(), in.rate, in.channels, 0.2f)) return 1;
  const uint64_t frames = in.frames();
  float true_peak = -144.0f;
  for (uint64_t at = 0; at < frames; at += kBlock) {
    const uint32_t n = static_cast<uint32_t>(frames - at < kBlock ? frames - at : kBlock);
    float* block = in.samples.data() + at * in.channels;
    // Must come before audio_fx_process, which changes the block in place. The time is in 100 ns
    // units: frame 480 at 48000 Hz gives 100000, or 10 ms.
    if (stereo) sound_direction_feed(direction.get(), block, n, static_cast<int64_t>(at * 10000000 / in.rate));
    audio_fx_process(chain.get(), block, n);
    const float peak = loudness_peak_db(&chain->loudness.input);
    // Keeps the highest reading of all blocks. A file without frames leaves it at -144.
    if (peak > true_peak) true_peak = peak;
  }
  SoundDirectionResult found{};
  const bool have_direction = stereo && sound_direction_read(direction.get(), &found) && found.count > 0;
  std::printf("{\"momentary\": ");
  // Momentary and short-term loudness are the values left after the last block, so they describe
  // the end of the file, unlike the peak.
  print_number(chain->loudness.input.momentary);
  std::printf(", \"short_term\": ");
  print_number(chain->loudness.input.short_term);
  std::printf(", \"true_peak\": ");
  print_number(true_peak);
  std::printf(", \"bands\": [");
  for (uint32_t k = 0; k < kSpectrumBands; ++k) {
    if (k) std::printf(", ");
    print_number(analyser->band_level[k]);
  }
  std::printf("], \"speech\": ");
  print_number(analyser->speech_presence);
  // An index outside the table means no band was found, so the check also guards the lookup.
  if (analyser->loudest_band < kSpectrumBands) {
    std::printf(", \"loudest_band\": %g", kSpectrumBandCentres[analyser->loudest_band]);
  } else {
    std::printf(", \"loudest_band\": null");
  }
  if (have_direction) {
    std::printf(", \"direction\": ");
    print_number(found.position);
    std::printf(", \"delay_us\": ");
    print_number(found.delay_us);
    std::printf("}\n");
  } else {
    std::printf(", \"direction\": null, \"delay_us\": null}\n");
  }
  return 0;
}
