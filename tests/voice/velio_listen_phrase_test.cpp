// The listening tool's spelling, synthesis and custom-phrase modes, read
// back by the system's Python (JSON) and by sox (the WAV it writes).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/core/test_support.h"

namespace {

// args is pasted into a shell command, so callers quote it themselves. The tool's stderr is
// dropped, and the wait status from run_command is turned into the plain exit code that the tests
// compare.
std::string tool(const std::string& args, int* status) {
  const std::string out =
      media::test::run_command(std::string(VELIO_LISTEN_TOOL) + " " + args + " 2>/dev/null", status);
  *status = WEXITSTATUS(*status);
  return out;
}

// Each JSON line of `jsonl` through a Python expression over `o`.
std::string python_lines(const std::string& jsonl, const std::string& expression) {
  const std::string path = media::test::temp_path("listen_lines.jsonl");
  FILE* file = std::fopen(path.c_str(), "w");
  EXPECT_NE(file, nullptr);
  if (file == nullptr) return "";
  std::fputs(jsonl.c_str(), file);
  std::fclose(file);
  int status = 0;
  // expression sits inside a double-quoted shell word, so it may hold single quotes but no double
  // quotes or dollar signs. Its commas separate arguments of print, hence the spaces between
  // values. Python's errors are kept in the output for the failure message.
  const std::string out = media::test::run_command(
      VELIO_SYSTEM_PYTHON " -c \"import json,sys\nfor line in open(sys.argv[1]):\n  o=json.loads(line)\n  print(" +
          expression + ")\" '" + path + "' 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out;
  std::remove(path.c_str());
  return out;
}

TEST(VelioListenPhrase, Phones) {
  int status = 0;
  std::string out = tool("phones 'Hey Computer'", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(python_lines(out, "list(o.keys()), o['variant0'], o['variant1'], o['pronounceable']"),
            "['variant0', 'variant1', 'pronounceable'] h 'e I | k 'O m p u t @ r h 'e I | k 'a m p u t @ r True\n");
  // A phrase that cannot be spelled is an answer, not an error: exit code 0 with null variants,
  // which Python prints as None.
  out = tool("phones r2d2", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(python_lines(out, "o['variant0'], o['variant1'], o['pronounceable']"), "None None False\n");
}

TEST(VelioListenPhrase, Synth) {
  const std::string wav = media::test::temp_path("listen_synth.wav");
  int status = 0;
  const std::string out = tool("synth \"k 'ae t | d 'O g\" --voice 3 --tempo 1.15 " + wav, &status);
  ASSERT_EQ(status, 0) << out;
  const std::string fields = python_lines(out, "o['samples'], o['words']");
  // fields holds the sample count, a space and the word count. The bar in the input separates the
  // two words; the sample count is compared with the written file below.
  EXPECT_EQ(fields.substr(fields.find(' ')), " 2\n");
  const std::string samples = media::test::run_command("soxi -s " + wav, &status);
  EXPECT_EQ(samples.substr(0, samples.find('\n')), fields.substr(0, fields.find(' ')));
  const std::string stats = media::test::run_command("sox " + wav + " -n stats 2>&1", &status);
  const size_t at = stats.find("Pk lev dB");
  ASSERT_NE(at, std::string::npos) << stats;
  // Skips the 9 characters of the label, and strtod passes over the blanks. The peak is half of
  // full scale: 20 x log10(0.5) = -6.02 dB.
  EXPECT_NEAR(std::strtod(stats.c_str() + at + 9, nullptr), -6.02, 0.005);
  std::remove(wav.c_str());
  // An unknown sound gives exit code 1; a voice out of range or a tempo that is not a number gives
  // 2.
  tool("synth 'k xx' --voice 0 --tempo 1 " + wav, &status);
  EXPECT_EQ(status, 1);
  tool("synth 'k a' --voice 6 --tempo 1 " + wav, &status);
  EXPECT_EQ(status, 2);
  tool("synth 'k a' --voice 0 --tempo fast " + wav, &status);
  EXPECT_EQ(status, 2);
}

TEST(VelioListenPhrase, CustomPhraseTemplates) {
  const std::string raw = media::test::temp_path("listen_phrase_22k.wav");
  const std::string wav = media::test::temp_path("listen_phrase.wav");
  int status = 0;
  media::test::run_command(
      "espeak-ng -v en-us -w " + raw + " 'hey computer pause' && sox " + raw + " -r 16000 " + wav + " pad 0.6 0.6",
      &status);
  ASSERT_EQ(status, 0);
  std::string out = tool("--phrase 'hey computer' " + wav, &status);
  ASSERT_EQ(status, 0) << out;
  // The + 1 keeps the newline with the first line, so out.substr(first.size()) starts at the first
  // utterance record.
  const std::string first = out.substr(0, out.find('\n') + 1);
  const std::string counts =
      python_lines(first, "list(o.keys()), o['wake_templates'] - o['rendered'], o['rendered'] > 0");
  // The number rendered is left open as long as it is above zero; what is fixed is that 36 wake
  // templates exist beside the rendered ones.
  EXPECT_EQ(counts, "['wake_templates', 'rendered'] 36 True\n") << first;
  // Every line after the first is an utterance record.
  EXPECT_EQ(python_lines(out.substr(first.size()), "'utterance' in o").find("False"), std::string::npos);
  // The phrase's own templates match the start of the utterance as a whole
  // word; the command after it is still heard.
  EXPECT_EQ(python_lines(out.substr(first.size()), "o['text'], o['gate'], o['action']"),
            "hey computer pause Command Pause\n");
  // A phrase that cannot be spelled leaves the built-in model alone.
  out = tool("--phrase r2d2 " + wav, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.substr(0, out.find('\n')), "{\"wake_templates\":0,\"rendered\":0}");
  std::remove(raw.c_str());
  std::remove(wav.c_str());
}

}  // namespace
