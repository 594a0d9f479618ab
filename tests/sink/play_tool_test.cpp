// velio_audio play on the virtual endpoint: the tap against the tool's own
// offline resampling of the same sox-made file, or of its own decode of an
// ffmpeg-made AAC file, and the printed clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/velio_audio/wav_file.h"

namespace media::test {
namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof(buf), p) != nullptr) out += buf;
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

// Plays `in` with a tap and checks the tap against `ref` (what the stream
// must sound like at the endpoint's rate) and the printed clock readings
// against their own times. How far behind real time playback falls depends
// on how busy the machine is: bench_pacing measures it against its goal.

void check_play(const std::string& in, const std::string& ref, double seconds, const std::string& tag) {
  const std::string dir = ::testing::TempDir();
  const std::string tap = dir + "play_tap_" + tag + ".wav";
  const std::string tool = VELIO_AUDIO_TOOL;
  const std::string printed = run(tool + " play " + in + " --wav " + tap);
  WavAudio played, expected;
  std::string error;
  ASSERT_TRUE(wav_read(tap, &played, &error)) << error;
  ASSERT_TRUE(wav_read(ref, &expected, &error)) << error;
  ASSERT_EQ(played.rate, 48000u);
  ASSERT_EQ(played.channels, expected.channels);
  // Written before the start, so no silence leads; the ring running dry at
  // the end adds silence after.
  ASSERT_GE(played.samples.size(), expected.samples.size());
  for (size_t i = 0; i < expected.samples.size(); ++i) ASSERT_EQ(played.samples[i], expected.samples[i]) << i;
  for (size_t i = expected.samples.size(); i < played.samples.size(); ++i) ASSERT_EQ(played.samples[i], 0.0f);
  EXPECT_NEAR(double(expected.frames()) / 48000.0, seconds, 0.010);

  std::istringstream lines(printed);
  std::string line;
  std::vector<std::pair<double, double>> readings;  // position s, time s
  while (std::getline(lines, line)) {
    unsigned long long pos = 0, freq = 0;
    long long time = 0;
    unsigned valid = 0, generation = 0;
    if (std::sscanf(line.c_str(), "clock position %llu frequency %llu time %lld valid %u generation %u", &pos,
                    &freq, &time, &valid, &generation) == 5) {
      EXPECT_EQ(valid, 1u) << line;
      EXPECT_EQ(generation, 1u) << line;
      readings.emplace_back(double(pos) / double(freq), double(time) / 1e7);
    }
  }
  ASSERT_GE(readings.size(), 2u) << printed;
  for (size_t i = 1; i < readings.size(); ++i) {
    const double dp = readings[i].first - readings[i - 1].first;
    const double dt = readings[i].second - readings[i - 1].second;
    EXPECT_LE(dp, dt + 0.001) << "never ahead of real time";
    EXPECT_GE(dp, 0.0) << "the position never goes back";
  }
}

TEST(PlayTool, TapEqualsTheResampledStreamAndClockReadingsAgreeWithTheirTimes) {
  const std::string dir = ::testing::TempDir();
  const std::string in = dir + "play_in.wav", ref = dir + "play_ref.wav";
  ASSERT_EQ(std::system(("sox -q -n -r 44100 -c 2 -b 16 " + in + " synth 2.2 sine 440 sine 660").c_str()), 0);
  run(std::string(VELIO_AUDIO_TOOL) + " resample " + in + " " + ref + " --rate 48000");
  check_play(in, ref, 2.2, "wav");
}

// An AAC track at 44.1 kHz (2.5 s, made by ffmpeg) decoded, resampled,
// stretched at speed 1 and through the effects chain with every effect off:
// the tap is the tool's own decode resampled to the endpoint's rate, bit for
// bit, and lasts as long as the media (the decode keeps the encoder's last
// partial frame, 7.8 ms here, as ffmpeg's does).
TEST(PlayTool, DecodedAacPlaysAsItsResampledDecode) {
  const std::string media = std::string(VELIO_FIXTURE_DIR) + "/audio_decoder/aac_stereo_44100.mp4";
  const std::string dir = ::testing::TempDir();
  const std::string decoded = dir + "play_decoded.wav", ref = dir + "play_decoded_ref.wav";
  const std::string tool = VELIO_AUDIO_TOOL;
  run(tool + " decode " + media + " " + decoded);
  run(tool + " resample " + decoded + " " + ref + " --rate 48000");
  check_play(media, ref, 2.5, "aac");
}

}  // namespace
}  // namespace media::test
