// velio_audio decode on every AAC and Opus fixture against ffmpeg's own
// decode of the same file, sample for sample after the priming both drop;
// and the two configurations ffmpeg never writes, patched into an esds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/velio_audio/wav_file.h"
#include "tests/audio_decoder/ffmpeg_reference.h"

namespace {

using media::test::WavAudio;

std::string tool_fixture(const std::string& leaf) { return std::string(VELIO_FIXTURE_DIR) + "/audio_decoder/" + leaf; }

std::string scratch(const char* what) {
  return testing::TempDir() + "velio_decode_" + what + "_" + std::to_string(getpid());
}

// Standard output, standard error appended; the exit status in *status.
std::string run(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int s = pclose(p);
  *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  return out;
}

// Frames the container says to drop at the end (Matroska's DiscardPadding),
// as ffprobe reads them.
uint64_t discard_padding_frames(const std::string& file) {
  int status = 0;
  const std::string text = run("ffprobe -v error -select_streams a -show_entries packet_side_data=discard_padding "
                               "-of csv=p=0 '" + file + "'",
                               &status);
  uint64_t total = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) total += std::stoull(line);
  }
  return total;
}

// velio_audio decode of a fixture into `out`: what it printed.
std::string tool_decode(const std::string& leaf, const std::string& out, int* status) {
  return run(std::string(VELIO_AUDIO_TOOL) + " decode '" + tool_fixture(leaf) + "' '" + out + "'", status);
}

TEST(DecodeTool, EveryFixtureEqualsFfmpegsDecode) {
  struct Case {
    const char* leaf;
    uint32_t rate;
    uint32_t channels;
    bool tail_padded;  // Matroska Opus: ffmpeg also cuts the last block's discard padding
  } cases[] = {
      {"aac_mono_44100.mp4", 44100, 1, false},  {"aac_mono_44100.mkv", 44100, 1, false},
      {"aac_stereo_48000.mp4", 48000, 2, false}, {"aac_stereo_48000.mkv", 48000, 2, false},
      {"aac_51_48000.mp4", 48000, 6, false},     {"aac_51_48000.mkv", 48000, 6, false},
      {"opus_mono.mp4", 48000, 1, false},        {"opus_mono.webm", 48000, 1, true},
      {"opus_stereo.mp4", 48000, 2, false},      {"opus_stereo.webm", 48000, 2, true},
      {"opus_stereo.mkv", 48000, 2, true},
  };
  const std::string out = scratch("out") + ".wav";
  for (const Case& c : cases) {
    int status = 0;
    const std::string printed = tool_decode(c.leaf, out, &status);
    ASSERT_EQ(status, 0) << c.leaf << ": " << printed;
    WavAudio ours;
    std::string error;
    ASSERT_TRUE(media::test::wav_read(out, &ours, &error)) << c.leaf << ": " << error;
    EXPECT_EQ(ours.rate, c.rate) << c.leaf;
    ASSERT_EQ(ours.channels, c.channels) << c.leaf;
    const std::vector<float> reference = media::test::ffmpeg_decode_f32(tool_fixture(c.leaf), &status);
    ASSERT_EQ(status, 0) << c.leaf;
    const uint64_t tail = c.tail_padded ? discard_padding_frames(tool_fixture(c.leaf)) : 0;
    if (c.tail_padded) {
      EXPECT_GT(tail, 0u) << c.leaf;
    }
    ASSERT_EQ(ours.frames(), reference.size() / c.channels + tail) << c.leaf;
    ASSERT_GT(reference.size(), size_t(c.rate) * c.channels * 9 / 10) << c.leaf;
    for (size_t i = 0; i < reference.size(); ++i) ASSERT_EQ(ours.samples[i], reference[i]) << c.leaf << " sample " << i;
  }
  std::remove(out.c_str());
}

// A packet the decoder refuses is dropped, counted and replaced by a frame
// of silence, so the rest of the sound keeps its place: one bit flipped in
// one packet (MP4, and the same file remuxed to Matroska), and a Matroska
// file cut inside its last packet, whose cut block the reader keeps. ffmpeg
// drops the same packet without a gap (its Matroska demuxer drops the cut
// one), so velio's decode is ffmpeg's with 1024 silent frames inserted
// where the packet was, and as long as the undamaged file's decode.
TEST(DecodeTool, RefusedPacketsBecomeSilence) {
  struct Case {
    const char* leaf;
    const char* undamaged;
  } cases[] = {
      {"aac_damaged.mp4", "aac_stereo_48000.mp4"},
      {"aac_damaged.mkv", "aac_stereo_48000.mkv"},
      {"aac_cut.mkv", "aac_stereo_48000.mkv"},
  };
  const uint32_t channels = 2;
  const size_t gap = size_t(1024) * channels;
  const std::string out = scratch("refused_packets") + ".wav";
  for (const Case& c : cases) {
    int status = 0;
    const std::string printed = tool_decode(c.leaf, out, &status);
    ASSERT_EQ(status, 0) << c.leaf << ": " << printed;
    EXPECT_NE(printed.find("1 packets refused by the decoder"), std::string::npos) << c.leaf << ": " << printed;
    WavAudio ours;
    std::string error;
    ASSERT_TRUE(media::test::wav_read(out, &ours, &error)) << c.leaf << ": " << error;
    ASSERT_EQ(ours.channels, channels) << c.leaf;
    const std::vector<float> reference = media::test::ffmpeg_decode_f32(tool_fixture(c.leaf), &status);
    const std::vector<float> whole = media::test::ffmpeg_decode_f32(tool_fixture(c.undamaged), &status);
    ASSERT_EQ(ours.samples.size(), whole.size()) << c.leaf;
    ASSERT_EQ(ours.samples.size(), reference.size() + gap) << c.leaf;
    size_t at = 0;
    while (at < reference.size() && ours.samples[at] == reference[at]) ++at;
    at -= at % channels;
    for (size_t i = at; i < at + gap; ++i) ASSERT_EQ(ours.samples[i], 0.0f) << c.leaf << " sample " << i;
    for (size_t i = at; i < reference.size(); ++i) {
      ASSERT_EQ(ours.samples[i + gap], reference[i]) << c.leaf << " sample " << i + gap;
    }
  }
  std::remove(out.c_str());
}

TEST(DecodeTool, PatchedConfigurationsAreRefusedWithTheirReason) {
  const std::string out = scratch("refused") + ".wav";
  int status = 0;
  // HE-AAC: the engine refuses the configuration before any decoder exists.
  std::string printed = run(std::string(VELIO_AUDIO_TOOL) + " decode '" + tool_fixture("aac_he.mp4") + "' '" + out + "'",
                            &status);
  EXPECT_EQ(status, 1) << printed;
  EXPECT_NE(printed.find("0xA0000AAC"), std::string::npos) << printed;
  EXPECT_NE(printed.find("object type 5"), std::string::npos) << printed;
  // An explicit 24-bit frequency parses (48000 Hz, the track's rate), and
  // the decoder transform then refuses the input type: libavcodec's AAC
  // decoder takes only indexed frequencies, and ffmpeg itself cannot decode
  // the file either.
  printed = run(std::string(VELIO_AUDIO_TOOL) + " decode '" + tool_fixture("aac_explicit_rate.mp4") + "' '" + out + "'",
                &status);
  EXPECT_EQ(status, 1) << printed;
  EXPECT_NE(printed.find("0xC00D36B4"), std::string::npos) << printed;
  EXPECT_NE(printed.find("configuration is playable (object type 2, 48000 Hz, 2 channels)"), std::string::npos)
      << printed;
  const std::vector<float> reference = media::test::ffmpeg_decode_f32(tool_fixture("aac_explicit_rate.mp4"), &status);
  EXPECT_TRUE(status != 0 || reference.empty());
  std::remove(out.c_str());
}

}  // namespace
