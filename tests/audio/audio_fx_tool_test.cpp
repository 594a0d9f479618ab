// velio_audio fx and analyse on reference files.
#include <cstdlib>
#include <string>

#include "tests/audio/audio_test_support.h"

namespace media::test {
namespace {

// Runs the command-line tool as a subprocess on fixtures and checks what it prints, writes and
// returns. Readings from analyse are compared with ffmpeg's ebur128 filter as an independent
// meter, while fx output is either read back sample by sample or measured by the same filter.
// Error output is merged into the returned text, so a failed assertion can show the tool's
// message.
std::string fx_tool(const std::string& arguments, int* status) {
  return run_command(std::string(VELIO_AUDIO_TOOL) + " " + arguments + " 2>&1", status);
}

// Searches for the quoted key instead of parsing the JSON, then skips the key, its two quotes and
// the colon: 9 + 3 characters for momentary. A missing key fails the test and returns NAN, which
// also fails numeric comparisons made on it.
double json_number(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\":");
  EXPECT_NE(at, std::string::npos) << key << " in " << json;
  if (at == std::string::npos) return NAN;
  return std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

// The last ebur128 log line's M, S and running true peak.
void ebur128_last(const std::string& path, double* m, double* s, double* peak) {
  int status = 0;
  const std::string log = run_command("ffmpeg -nostats -hide_banner -loglevel verbose -i '" + path +
                                          "' -af ebur128=peak=true:framelog=verbose -f null - 2>&1 | grep ' t: ' | tail -1",
                                      &status);
  ASSERT_EQ(status, 0);
  *m = std::strtod(log.c_str() + log.find("M:") + 2, nullptr);
  *s = std::strtod(log.c_str() + log.find("S:") + 2, nullptr);
  // "FTPK:" itself contains "TPK:", so the search starts just past that label to reach the running
  // peak and not the per-frame one. Two numbers follow, left then right, and the second parse
  // resumes where the first stopped.
  const size_t tpk = log.find("TPK:", log.find("FTPK:") + 5) + 4;
  char* end = nullptr;
  const double left = std::strtod(log.c_str() + tpk, &end);
  const double right = std::strtod(end, nullptr);
  *peak = std::max(left, right);
}

TEST(AudioFxTool, AnalysePrintsTheChainsReadings) {
  const std::string file = audio_fixture("audio_sinestep_48000.wav");
  int status = 0;
  const std::string json = fx_tool("analyse '" + file + "'", &status);
  ASSERT_EQ(status, 0) << json;
  for (const char* key : {"momentary", "short_term", "true_peak", "bands", "speech", "loudest_band", "direction",
                          "delay_us"})
    EXPECT_NE(json.find(std::string("\"") + key + "\":"), std::string::npos) << key;
  double m, s, peak;
  ebur128_last(file, &m, &s, &peak);
  EXPECT_NEAR(json_number(json, "momentary"), m, 0.2);
  EXPECT_NEAR(json_number(json, "short_term"), s, 0.2);
  EXPECT_NEAR(json_number(json, "true_peak"), peak, 0.2);
  EXPECT_EQ(json_number(json, "loudest_band"), 1000.0);

  // A click louder and earlier on the left: 12 samples are 250 us.
  const std::string click = fx_tool("analyse '" + audio_fixture("audio_click_panned_48000.wav") + "'", &status);
  ASSERT_EQ(status, 0) << click;
  // One sample at 48000 Hz lasts about 20.8 us, so the tolerance of 21 admits an error of one
  // sample. A positive delay means the left is earlier; a negative direction means it is louder.
  EXPECT_NEAR(json_number(click, "delay_us"), 250.0, 21.0);
  EXPECT_LT(json_number(click, "direction"), -0.2);
}

TEST(AudioFxTool, FxFoldsAndNormalises) {
  int status = 0;
  const std::string folded = temp_path("fx_folded.wav");
  std::string out = fx_tool("fx '" + audio_fixture("audio_pink51_48000.wav") + "' '" + folded + "' --downmix stereo", &status);
  ASSERT_EQ(status, 0) << out;
  WavAudio source = load_fixture("audio_pink51_48000.wav");
  WavAudio two;
  std::string error;
  ASSERT_TRUE(wav_read(folded, &two, &error)) << error;
  ASSERT_EQ(two.channels, 2u);
  ASSERT_EQ(two.frames(), source.frames());
  // Left = 0.5 L + 0.35355 C + 0.35355 Ls (the low-frequency channel is left out).
  const size_t f = 12345;
  const float* in = &source.samples[f * 6];
  EXPECT_NEAR(two.samples[2 * f], 0.5f * in[0] + 0.35355339f * in[2] + 0.35355339f * in[4], 1e-6f);
  EXPECT_NEAR(two.samples[2 * f + 1], 0.5f * in[1] + 0.35355339f * in[2] + 0.35355339f * in[5], 1e-6f);

  // Pink noise at -30.5 LUFS rises at 3 dB/s toward -20 LUFS.
  const std::string louder = temp_path("fx_louder.wav");
  out = fx_tool("fx '" + audio_fixture("audio_pink_48000.wav") + "' '" + louder + "' --loudness", &status);
  ASSERT_EQ(status, 0) << out;
  double m, s, peak;
  ebur128_last(louder, &m, &s, &peak);
  // The threshold is -20.5 LUFS, which takes at least 10 dB of gain. At 3 dB/s that needs about
  // 3.3 seconds, so a much shorter fixture could not pass.
  EXPECT_GT(m, -30.5 + 10.0);
  EXPECT_LE(peak, -0.8);

  // std::system returns a wait status with the exit code in the next byte up, hence the shift by
  // 8. Code 2 marks a malformed command line, here --night with nothing after it; code 1 marks a
  // well-formed request that is refused.
  EXPECT_EQ(std::system((std::string(VELIO_AUDIO_TOOL) + " fx '" + louder + "' /dev/null --night 2>/dev/null").c_str()) >> 8, 2);
  EXPECT_EQ(std::system((std::string(VELIO_AUDIO_TOOL) + " fx '" + audio_fixture("audio_tone440_48000.wav") +
                         "' /dev/null --downmix stereo 2>/dev/null").c_str()) >> 8,
            1);
}

}  // namespace
}  // namespace media::test
