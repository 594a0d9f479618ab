// Helpers shared by the audio suites: arenas, fixtures, the numpy oracle and
// sine measurements.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/arena.h"
#include "tests/core/test_support.h"
#include "tests/tools/velio_audio/wav_file.h"

namespace media::test {

struct ScopedArena {
  core::Arena arena;
  explicit ScopedArena(int64_t bytes = 64 << 20) {
    core::arena_construct(&arena);
    EXPECT_TRUE(core::arena_init(&arena, bytes));
  }
  ~ScopedArena() { core::arena_release(&arena); }
  ScopedArena(const ScopedArena&) = delete;
  ScopedArena& operator=(const ScopedArena&) = delete;
};

inline std::string audio_fixture(const std::string& name) {
  return std::string(VELIO_FIXTURE_DIR) + "/audio/" + name;
}

// Reads a fixture; fails the test (with the way to make it) when absent.
inline WavAudio load_fixture(const std::string& name) {
  WavAudio audio;
  std::string error;
  EXPECT_TRUE(wav_read(audio_fixture(name), &audio, &error))
      << error << " (make it with: bash tests/fixtures/audio.sh " << VELIO_FIXTURE_DIR << ")";
  return audio;
}

inline std::string write_temp(const std::string& leaf, const WavAudio& audio) {
  const std::string path = temp_path(leaf);
  std::string error;
  EXPECT_TRUE(wav_write(path, audio, &error)) << error;
  return path;
}

// Runs tests/audio/audio_oracle.py and returns its "name value" lines.
inline std::map<std::string, double> run_oracle(const std::string& arguments) {
  int status = 0;
  const std::string output = run_command(
      std::string(VELIO_SYSTEM_PYTHON) + " " + VELIO_AUDIO_ORACLE + " " + arguments + " 2>&1", &status);
  EXPECT_EQ(status, 0) << output;
  std::map<std::string, double> values;
  std::istringstream lines(output);
  std::string name;
  double value = 0;
  while (lines >> name >> value) values[name] = value;
  return values;
}

inline double db(double ratio) { return 20.0 * std::log10(ratio + 1e-300); }

// Least-squares fit of a cos + b sin at `cycles_per_frame` to channel `c`
// of interleaved `x` over frames [from, to): the amplitude of the fit and
// the RMS of what the fit leaves.
struct SineFit {
  double amplitude;
  double residual_rms;
};

inline SineFit fit_sine(const std::vector<float>& x, uint32_t channels, uint32_t c,
                        double cycles_per_frame, uint64_t from, uint64_t to) {
  const double w = 2.0 * M_PI * cycles_per_frame;
  double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;
  for (uint64_t n = from; n < to; ++n) {
    const double y = x[n * channels + c];
    const double co = std::cos(w * double(n)), si = std::sin(w * double(n));
    cc += co * co;
    ss += si * si;
    cs += co * si;
    yc += y * co;
    ys += y * si;
  }
  const double det = cc * ss - cs * cs;
  const double a = (yc * ss - ys * cs) / det;
  const double b = (ys * cc - yc * cs) / det;
  double residual = 0;
  for (uint64_t n = from; n < to; ++n) {
    const double e = x[n * channels + c] - (a * std::cos(w * double(n)) + b * std::sin(w * double(n)));
    residual += e * e;
  }
  return {std::sqrt(a * a + b * b), std::sqrt(residual / double(to - from))};
}

}  // namespace media::test
