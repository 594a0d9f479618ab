// The velio_audio program end to end, with sox reading back what it wrote.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/audio/audio_test_support.h"

namespace media::test {
namespace {

// Runs the tool as a subprocess and checks its exit codes and output files, using sox as an
// independent reader. The tool helper returns the exit code and captures the printed text for
// failure messages. A process that did not exit normally gives -1, which matches none of the
// expected codes.
int tool(const std::string& arguments, std::string* output) {
  int status = 0;
  *output = run_command(std::string(VELIO_AUDIO_TOOL) + " " + arguments + " 2>&1", &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Trailing newlines and spaces are stripped so that callers can compare the answer as an exact
// string.
std::string soxi(const std::string& flag, const std::string& path) {
  int status = 0;
  std::string out = run_command("soxi " + flag + " " + path + " 2>&1", &status);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(AudioTool, ResampleStretchAndGainWriteFilesSoxReads) {
  const std::string sine = audio_fixture("audio_sine_44100.wav");
  // The three commands below write to this same path, so each result must be checked before the
  // next command replaces it.
  const std::string out = temp_path("tool_out.wav");
  std::string log;
  ASSERT_EQ(tool("resample " + sine + " " + out + " --rate 48000 --channels 1", &log), 0) << log;
  EXPECT_EQ(soxi("-r", out), "48000");
  EXPECT_EQ(soxi("-c", out), "1");
  EXPECT_EQ(soxi("-s", out), "48000");  // 44100 frames at 160/147
  EXPECT_EQ(soxi("-e", out), "Floating Point PCM");

  ASSERT_EQ(tool("stretch " + sine + " " + out + " --speed 2", &log), 0) << log;
  EXPECT_EQ(soxi("-s", out), "22050");
  EXPECT_EQ(soxi("-c", out), "2");

  ASSERT_EQ(tool("gain " + sine + " " + out + " --volume 2", &log), 0) << log;
  int status = 0;
  // The stat effect reports on standard error, so without the redirection the captured text would
  // lack the amplitude line.
  const std::string stat = run_command("sox " + out + " -n stat 2>&1", &status);
  const size_t at = stat.find("Maximum amplitude:");
  ASSERT_NE(at, std::string::npos) << stat;
  const double peak = std::atof(stat.c_str() + at + 18);
  EXPECT_GT(peak, 0.95);
  EXPECT_LE(peak, 0.99998);
  std::remove(out.c_str());
}

TEST(AudioTool, RefusalsAndUsageErrors) {
  const std::string low = audio_fixture("audio_noise_8000.wav");
  const std::string out = temp_path("tool_refused.wav");
  std::string log;
  EXPECT_EQ(tool("resample " + low + " " + out + " --rate 48000", &log), 1) << log;  // ratio 6
  EXPECT_EQ(tool("stretch " + low + " " + out + " --speed 5", &log), 1) << log;
  // Leaving out --rate is a usage error, code 2, unlike the unsupported ratio and speed above,
  // which give 1. An unreadable input file also counts as 2.
  EXPECT_EQ(tool("resample " + low + " " + out, &log), 2) << log;
  EXPECT_EQ(tool("mix " + low + " " + out + " --rate 1", &log), 2) << log;
  EXPECT_EQ(tool("gain /nonexistent.wav " + out + " --volume 1", &log), 2) << log;
}

}  // namespace
}  // namespace media::test
