// The listening tool over held-out speech (espeak-ng settings the model's
// builder never uses, tests/fixtures/voice.sh): the system's Python reads
// the tool's JSON lines, so the output format is checked by a parser nobody
// here wrote.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/core/test_support.h"
#include "tests/voice/speech_test_support.h"

namespace {

// Fields that can be null in the JSON hold "-" then, so an utterance without a text can be told
// from one with an empty text.
struct Heard {
  std::string sink, status, text, gate, command, action, result;
  bool wake = false;
};

// One record per utterance; `text` is "-" when none reached the gate.
std::vector<Heard> listen(const std::string& wav, int* exit_status) {
  // The key list is compared in order for each record, so a renamed, added or moved key fails the
  // assert and shows up as a nonzero python_status. Eight of the values are passed on, separated
  // by tabs.
  const std::string script =
      "import json,sys\n"
      "keys=['utterance','start','end','sink','status','text','best','second','score','second_score','frames',"
      "'connected','words','wake_heard','gate','command','action','result']\n"
      "for line in sys.stdin:\n"
      "  o=json.loads(line)\n"
      "  assert list(o.keys())==keys, list(o.keys())\n"
      "  f=lambda v: '-' if v is None else str(v)\n"
      "  print('\\t'.join([o['sink'],o['status'],f(o['text']),f(o['gate']),f(o['command']),f(o['action']),"
      "f(o['result']),str(o['wake_heard'])]))\n";
  const std::string jsonl = media::test::temp_path("velio_listen.jsonl");
  // The output goes to a file because a pipe would report Python's exit status instead of the
  // tool's.
  media::test::run_command(std::string(VELIO_LISTEN_TOOL) + " '" + wav + "' > '" + jsonl + "'", exit_status);
  *exit_status = WEXITSTATUS(*exit_status);
  int python_status = 0;
  // The quoted PY marker keeps the shell from expanding anything in the script, and -c leaves
  // stdin free for the JSON lines.
  const std::string out = media::test::run_command(
      VELIO_SYSTEM_PYTHON " -c \"$(cat <<'PY'\n" + script + "PY\n)\" < '" + jsonl + "'", &python_status);
  EXPECT_EQ(python_status, 0) << wav;
  std::remove(jsonl.c_str());
  std::vector<Heard> heard;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '\t')) f.push_back(field);
    // A tab inside a text would shift the fields, so a line without exactly eight is reported and
    // skipped before f[7] is read.
    if (f.size() != 8) {
      ADD_FAILURE() << "bad line: " << line;
      continue;
    }
    heard.push_back(Heard{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7] == "True"});
  }
  return heard;
}

// key is the middle of the recording's name, as in heard_pause_s1.wav; the other fields are what
// the tool is expected to report for it.
struct Row {
  const char* key;
  const char* text;     // the accepted text, "" for any
  const char* gate;     // the gate's outcome for it; "-": no text at all
  const char* action;   // the command's action, "-" when the gate gives none
  bool wake;
};

// Without the wake word a command is understood, but the gate gives Ignored and no action; "velio"
// alone gives Listening. In the "can_you" row only "pause" is left in the text, and "garden" and
// "noise" must give no accepted text.
const Row kRows[] = {
    {"pause", "pause", "Ignored", "-", false},
    {"mute", "mute", "Ignored", "-", false},
    {"unmute", "unmute", "Ignored", "-", false},  // the pair rule
    {"louder", "louder", "Ignored", "-", false},
    {"next_chapter", "next chapter", "Ignored", "-", false},
    {"velio", "velio", "Listening", "-", true},
    {"velio_pause", "velio pause", "Command", "Pause", true},
    {"can_you", "pause", "Ignored", "-", false},
    {"rewind_ten", "rewind ten seconds", "Ignored", "-", false},
    {"he_play", "נגן", "Ignored", "-", false},
    {"he_stop", "עצור", "Ignored", "-", false},
    {"he_velio_mute", "velio תשתיק", "Command", "Mute", true},
    {"garden", "", "-", "-", false},
    {"noise", "", "-", "-", false},
};

// Phrases after the wake word: the wake word heard at the start, then the
// words understood as one command.
const Row kWakePhraseRows[] = {
    {"velio_volume", "", "Command", "VolumeUp", true},
};

std::vector<std::string> texts_of(const std::vector<Heard>& heard) {
  std::vector<std::string> texts;
  for (const Heard& h : heard) {
    if (h.text != "-") texts.push_back(h.text);
  }
  return texts;
}

TEST(VelioListen, UsageAndUnsuitableFiles) {
  const auto exit_code = [](const std::string& command) {
    int status = 0;
    media::test::run_command(command + " 2>/dev/null", &status);
    return WEXITSTATUS(status);
  };
  const std::string tool = VELIO_LISTEN_TOOL;
  // Exit code 2 stands for a wrong number of arguments, 1 for a file that cannot be opened or
  // used.
  EXPECT_EQ(exit_code(tool), 2);
  EXPECT_EQ(exit_code(tool + " a.wav b.wav"), 2);
  EXPECT_EQ(exit_code(tool + " /nonexistent.wav"), 1);
  // 8 kHz, stereo and 24-bit files are refused.
  const std::string tmp = media::test::temp_path("velio_listen.wav");
  int status = 0;
  // Each format breaks just one condition, the rate, the channel count or the sample size, so one
  // refusal cannot hide another.
  for (const char* format : {"-r 8000 -c 1 -b 16", "-r 16000 -c 2 -b 16", "-r 16000 -c 1 -b 24"}) {
    media::test::run_command("sox -n " + std::string(format) + " '" + tmp + "' synth 0.1 sine 440", &status);
    EXPECT_EQ(exit_code(tool + " '" + tmp + "'"), 1) << format;
  }
  // 16-bit PCM is read like float.
  media::test::run_command("sox -D '" + media::voice::test::voice_fixture("heard_pause_s1.wav") + "' -b 16 -e signed '" +
                               tmp + "'",
                           &status);
  ASSERT_EQ(status, 0);
  const std::vector<Heard> heard = listen(tmp, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(texts_of(heard), std::vector<std::string>{"pause"});
  std::remove(tmp.c_str());
}

// Uses the s1 recordings without added noise. An ASSERT in a helper returns from the helper alone,
// so a row without exactly one text ends the table at that point.
void check_first_voice(const Row* rows, size_t count) {
  for (size_t r = 0; r < count; ++r) {
    const Row& row = rows[r];
    int status = 0;
    const std::vector<Heard> heard =
        listen(media::voice::test::voice_fixture((std::string("heard_") + row.key + "_s1.wav").c_str()), &status);
    EXPECT_EQ(status, 0) << row.key;
    const std::vector<std::string> texts = texts_of(heard);
    if (row.gate[0] == '-') {
      EXPECT_TRUE(texts.empty()) << row.key << ": " << (texts.empty() ? "" : texts[0]);
      continue;
    }
    ASSERT_EQ(texts.size(), 1u) << row.key;
    // texts has exactly one entry here and was picked by the same "-" test, so the loop finds one
    // record and h is not null when it is read.
    const Heard* h = nullptr;
    for (const Heard& one : heard) {
      if (one.text != "-") h = &one;
    }
    if (row.text[0] != 0) {
      EXPECT_EQ(h->text, row.text) << row.key;
    }
    EXPECT_EQ(h->sink, "accepted") << row.key;
    EXPECT_EQ(h->status, "Accepted") << row.key;
    EXPECT_EQ(h->gate, row.gate) << row.key;
    EXPECT_EQ(h->action, row.action) << row.key;
    EXPECT_EQ(h->wake, row.wake) << row.key;
    if (row.action[0] != '-') {
      EXPECT_EQ(h->result, "Ok") << row.key;
    }
  }
}

TEST(VelioListen, HeldOutTableFirstVoice) { check_first_voice(kRows, std::size(kRows)); }

TEST(VelioListen, HeldOutTableFirstVoiceWakePhrases) { check_first_voice(kWakePhraseRows, std::size(kWakePhraseRows)); }

// The acceptance goal over every row, the four held-out settings and noise
// 20 dB down: at least 90 % right, at most 1 % wrong (none of 60).
TEST(VelioListen, HeldOutGridOverNoise) {
  uint32_t right = 0, wrong = 0, total = 0;
  std::string misses;
  for (const char* setting : {"s1", "s2", "s3", "s4"}) {
    std::vector<Row> rows(std::begin(kRows), std::end(kRows));
    rows.insert(rows.end(), std::begin(kWakePhraseRows), std::end(kWakePhraseRows));
    for (const Row& row : rows) {
      int status = 0;
      const std::string name = std::string("heard_") + row.key + "_" + setting + "_noisy.wav";
      const std::vector<std::string> texts = texts_of(listen(media::voice::test::voice_fixture(name.c_str()), &status));
      EXPECT_EQ(status, 0) << name;
      ++total;
      const bool none_expected = row.gate[0] == '-';
      // Right means exactly one text, the expected one, or any text when the row leaves it open.
      // The gate and action are not compared here.
      const bool ok = none_expected ? texts.empty()
                                    : texts.size() == 1 && (row.text[0] == 0 || texts[0] == row.text);
      bool bad = false;
      // Wrong means a text that does not belong there. A missed command is neither right nor
      // wrong, nor is the right text heard twice, so the two counts need not add up to total.
      for (const std::string& t : texts) bad = bad || none_expected || (row.text[0] != 0 && t != row.text);
      right += ok;
      wrong += bad;
      if (!ok) misses += " " + name + (texts.empty() ? "" : "=" + texts[0]);
    }
  }
  std::printf("held-out grid: %u of %u right, %u wrong;%s\n", right, total, wrong, misses.c_str());
  // 15 rows x 4 settings give 60 recordings: at least 54 must be right, and a single wrong one
  // fails, as 1 x 100 > 60. Multiplying avoids the rounding of an integer division.
  EXPECT_GE(right * 100, total * 90);
  EXPECT_LE(wrong * 100, total * 1);
}

}  // namespace

