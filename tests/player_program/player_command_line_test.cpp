// velio_player's command line: the table of argument lists and what each
// ends with (exit code, what is printed), run against the program itself;
// the option scan, the "--http" cache and loopback URL as functions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "programs/player/player_main.h"
#include "programs/player/test_modes.h"
#include "tests/player_program/program_test_support.h"

namespace media::test {
namespace {

std::string player() { return std::string(VELIO_FIXTURE_DIR) + "/../bin/velio_player"; }
std::string clip(const std::string& name) { return std::string(VELIO_FIXTURE_DIR) + "/velio_player/" + name; }

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs the program headless with the sound on the virtual endpoint; the
// standard output in `out`.
int run_player(const std::vector<std::string>& args, std::string* out, const std::string& env = "") {
  std::string command = "env -u DISPLAY VELIO_AUDIO_BACKEND=virtual " + env + " " + quoted(player());
  for (const std::string& a : args) command += " " + quoted(a);
  return run_command(command + " 2>/dev/null", out);
}

TEST(PlayerCommandLine, WrongCountsPrintTheUsageText) {
  const std::string golden = file_bytes(std::string(VELIO_SOURCE_DIR) + "/tests/player_program/usage.golden");
  ASSERT_FALSE(golden.empty());
  std::string out;
  EXPECT_EQ(run_player({}, &out), 2);
  EXPECT_EQ(out, golden);
  // The media and nine options: 11 arguments.
  std::vector<std::string> eleven{"x.mp4"};
  for (int i = 0; i < 9; ++i) eleven.push_back("--neural");
  EXPECT_EQ(run_player(eleven, &out), 2);
  EXPECT_EQ(out, golden);
}

// Every test option the usage line names is the mode table's own name for
// its mode, and the usage's one valued test option is test 35.
TEST(PlayerCommandLine, UsageTestOptionsAreTheModeTable) {
  const std::string golden = file_bytes(std::string(VELIO_SOURCE_DIR) + "/tests/player_program/usage.golden");
  const size_t open = golden.find('[');
  const size_t close = golden.find(']', open);
  ASSERT_TRUE(open != std::string::npos && close != std::string::npos);
  const std::string list = golden.substr(open + 1, close - open - 1) + " | ";
  uint32_t tests = 0;
  for (size_t at = 0, bar; (bar = list.find(" | ", at)) != std::string::npos; at = bar + 3) {
    const std::string item = list.substr(at, bar - at);
    const std::string name = item.substr(0, item.find(' '));
    const program::TestMode mode = program::test_mode_from_option(name.c_str());
    if (name == "--expect-stage") {
      EXPECT_EQ(mode, program::kTestNone);
      continue;
    }
    ASSERT_NE(mode, program::kTestNone) << name;
    EXPECT_STREQ(program::test_mode_option(mode), name.c_str());
    EXPECT_EQ(item != name, mode == program::kTestVoice) << item;
    ++tests;
  }
  EXPECT_EQ(tests, 29u);
}

struct Row {
  std::vector<std::string> args;  // after the program name; "@clip" is the common clip
  int code;
  const char* printed;            // a line the output holds; "" for nothing printed at all
};

TEST(PlayerCommandLine, TableOfArgumentLists) {
  const std::string common = clip("playback_fixture.mp4");
  if (!file_exists(common)) GTEST_SKIP() << "fixtures missing: run tests/fixtures/make.sh";
  const std::string dir = program_scratch("command_line");
  const std::string text_mp4 = dir + "/text.mp4";
  write_bytes(text_mp4, "this is no container at all\n");
  const std::string bad_corpus = dir + "/corpus.bin";
  write_bytes(bad_corpus, "MVC0");
  const std::vector<Row> rows = {
      {{"@clip", "--subtitles"}, 2, ""},
      {{"@clip", "--test-seek", "--test-scrub"}, 2, ""},
      {{"@clip", "--test", "--test"}, 2, ""},
      {{"@clip", "--TEST"}, 2, ""},
      {{"@clip", "--test "}, 2, ""},
      {{"@clip", "--test-voice"}, 77, "SKIP voice corpus not readable\n"},
      {{"@clip", "--test", "--test-voice", dir + "/none.bin"}, 77, "SKIP voice corpus not readable\n"},
      {{"@clip", "--test-voice", dir + "/none.bin", "--test"}, 2, ""},
      // "--test-voice" with its value replaces an earlier test: test 35 runs
      // and refuses the corpus that is no corpus.
      {{"@clip", "--test-seek", "--test-voice", bad_corpus}, 77, "SKIP voice corpus not readable\n"},
      // The search fixture is the subtitle file: none given, or a folder.
      {{"@clip", "--test-fixture-search"}, 77, "SKIP fixture not generated\n"},
      {{"@clip", "--test-fixture-search", "--subtitles", dir}, 77, "SKIP fixture not generated\n"},
      {{dir + "/missing.mp4", "--test"}, 77, "SKIP fixture not generated\n"},
      {{dir + "/missing.mp4", "--expect-stage", "3"}, 77, "SKIP fixture not generated\n"},
      {{"@clip", "--neural", "--expect-stage", "3"}, 2, ""},
      {{"@clip", "--expect-stage", "0"}, 1, "Preparation succeeded: stage=0 native=00000000 (expected stage 0)\n"},
      {{"@clip", "--command", "\xC3\x28"}, 2, ""},
      {{"@clip", "--command", std::string(1024, 'a')}, 2, ""},
      {{"@clip", "--command", "\xE2\x82"}, 2, ""},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args;
    std::string shown;
    for (const std::string& a : row.args) {
      args.push_back(a == "@clip" ? common : a);
      shown += " " + a.substr(0, 40);
    }
    std::string out;
    EXPECT_EQ(run_player(args, &out), row.code) << shown;
    if (row.printed[0] == '\0') {
      EXPECT_EQ(out, "") << shown;
    } else {
      EXPECT_NE(out.find(row.printed), std::string::npos) << shown << "\n" << out;
    }
  }
  remove_tree(dir);
}

// A text file named .mp4 fails at the container's header: the stage it
// reports is the one an expect-stage run must be given to pass.
TEST(PlayerCommandLine, ExpectStageOnAFileThatIsNoContainer) {
  if (!file_exists(player())) GTEST_SKIP() << "velio_player not built";
  const std::string dir = program_scratch("expect_stage");
  const std::string text_mp4 = dir + "/text.mp4";
  write_bytes(text_mp4, "this is no container at all\n");
  std::string out;
  EXPECT_EQ(run_player({text_mp4, "--expect-stage", "999"}, &out), 1);
  const size_t at = out.find("Preparation failed: stage=");
  ASSERT_NE(at, std::string::npos) << out;
  const unsigned stage = unsigned(std::stoul(out.substr(at + std::strlen("Preparation failed: stage="))));
  EXPECT_NE(stage, 0u);
  EXPECT_EQ(run_player({text_mp4, "--expect-stage", std::to_string(stage)}, &out), 0) << out;
  EXPECT_EQ(run_player({text_mp4, "--expect-stage", std::to_string(stage + 1)}, &out), 1) << out;
  remove_tree(dir);
}

TEST(PlayerOptionScan, ValuesDefaultsAndTheCommandLimit) {
  using program::PlayerOptions;
  PlayerOptions o;
  auto scan = [&o](std::vector<const char*> args) {
    args.insert(args.begin(), "velio_player");
    return program::player_options_scan(int(args.size()), args.data(), &o);
  };
  ASSERT_EQ(scan({"m.mp4"}), program::kOptionsOk);
  EXPECT_EQ(o.pace_spin_us, 450u);
  EXPECT_EQ(o.queue_seek, 1);
  EXPECT_EQ(o.scrub_preview, 1);
  EXPECT_EQ(o.lock_input, 1);
  EXPECT_EQ(o.test, 0u);
  // Test options go through the mode table; "--test-voice" alone is test 35
  // without a corpus, with its value it replaces the test before it.
  ASSERT_EQ(scan({"m.mp4", "--test-stabilize"}), program::kOptionsOk);
  EXPECT_EQ(o.test, 61u);
  ASSERT_EQ(scan({"m.mp4", "--test-voice"}), program::kOptionsOk);
  EXPECT_EQ(o.test, 35u);
  EXPECT_EQ(o.voice_corpus, nullptr);
  ASSERT_EQ(scan({"m.mp4", "--test-seek", "--test-voice", "c.bin"}), program::kOptionsOk);
  EXPECT_EQ(o.test, 35u);
  EXPECT_STREQ(o.voice_corpus, "c.bin");
  EXPECT_EQ(scan({"m.mp4", "--test-seek", "--test-scrub"}), program::kOptionsRejected);
  ASSERT_EQ(scan({"m.mp4", "--pace-spin-us", "abc"}), program::kOptionsOk);
  EXPECT_EQ(o.pace_spin_us, 0u);
  ASSERT_EQ(scan({"m.mp4", "--pace-spin-us", "5000"}), program::kOptionsOk);
  EXPECT_EQ(o.pace_spin_us, 5000u);
  ASSERT_EQ(scan({"m.mp4", "--voice", "speaker", "--surround", "auto"}), program::kOptionsOk);
  EXPECT_EQ(o.voice_source, 0);
  EXPECT_EQ(o.surround_mode, 0);
  ASSERT_EQ(scan({"m.mp4", "--voice", "loopback", "--surround", "stereo", "--http-slow"}), program::kOptionsOk);
  EXPECT_EQ(o.voice_source, 2);
  EXPECT_EQ(o.surround_mode, 2);
  EXPECT_EQ(o.http, 1);
  EXPECT_EQ(o.http_slow, 1);
  // 1,023 bytes fit with the terminator; Hebrew is strict UTF-8.
  const std::string longest(1023, 'x');
  ASSERT_EQ(scan({"m.mp4", "--command", longest.c_str()}), program::kOptionsOk);
  EXPECT_EQ(std::strlen(o.command), 1023u);
  ASSERT_EQ(scan({"m.mp4", "--command", "\xD7\xA2\xD7\xA6\xD7\x95\xD7\xA8"}), program::kOptionsOk);
  EXPECT_EQ(o.has_command, 1);
  // The overlong form of '/' and a lone surrogate are refused.
  EXPECT_EQ(scan({"m.mp4", "--command", "\xC0\xAF"}), program::kOptionsRejected);
  EXPECT_EQ(scan({"m.mp4", "--command", "\xED\xA0\x80"}), program::kOptionsRejected);

  player::PlayerOpenConfig c;
  player::ScriptStep step{};
  ASSERT_EQ(scan({"m.mp4", "--busy-spin", "--no-perception", "--window-thread-off", "--command", "mute"}),
            program::kOptionsOk);
  program::player_config_from_options(o, c, &step);
  EXPECT_EQ(c.wait_allowed, 0);
  EXPECT_EQ(c.perception, 0);
  EXPECT_EQ(c.window_thread, 0);
  ASSERT_EQ(c.command_count, 1u);
  EXPECT_EQ(c.command_script, &step);
  EXPECT_EQ(step.time_ms, 1000u);
  EXPECT_STREQ(step.text, "mute");
}

TEST(PlayerHttp, CacheSizeAndLoopbackUrl) {
  EXPECT_EQ(program::player_http_cache_bytes(0), 65536u);
  EXPECT_EQ(program::player_http_cache_bytes(131072), 65536u);
  EXPECT_EQ(program::player_http_cache_bytes(131073), 131072u);
  EXPECT_EQ(program::player_http_cache_bytes(1ull << 40), 8388608u);
  char url[512];
  ASSERT_TRUE(program::player_loopback_url(8080, "/a/b/clip.mp4", url, sizeof url));
  EXPECT_STREQ(url, "http://127.0.0.1:8080/media/clip.mp4");
  // A space, '#', '?', '%' and non-ASCII are encoded; names the server
  // treats specially stay under /media/.
  ASSERT_TRUE(program::player_loopback_url(1, "d/my clip#1?x%.mp4", url, sizeof url));
  EXPECT_STREQ(url, "http://127.0.0.1:1/media/my%20clip%231%3Fx%25.mp4");
  ASSERT_TRUE(program::player_loopback_url(1, "missing_\xC3\xA9~.mp4", url, sizeof url));
  EXPECT_STREQ(url, "http://127.0.0.1:1/media/missing_%C3%A9~.mp4");
  EXPECT_FALSE(program::player_loopback_url(1, "clip.mp4", url, 30));
}

}  // namespace
}  // namespace media::test
