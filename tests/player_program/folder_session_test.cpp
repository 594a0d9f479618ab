// The folder session end to end: the release velio_player under Xvfb, one
// run at a time, on folders of linked fixtures in a scratch folder (also the
// local data folder, so the ledger lands there), its ledger read back by the
// independent MRL1 reader; and the session runner in process for what only a
// script can drive (nine switches).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "engine/player/player_open_config.h"
#include "programs/player/folder_session.h"
#include "tests/player_program/program_test_support.h"
#include "tests/window/x11_harness.h"

namespace media::test {
namespace {

std::string release_player() { return std::string(VELIO_SOURCE_DIR) + "/build/release/bin/velio_player"; }
std::string clip(const std::string& name) { return std::string(VELIO_FIXTURE_DIR) + "/velio_player/" + name; }

uint64_t size_of(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? uint64_t(info.st_size) : 0;
}

bool link_or_copy(const std::string& from, const std::string& to) {
  return link(from.c_str(), to.c_str()) == 0 || run_command("cp '" + from + "' '" + to + "'") == 0;
}

// The ledger's used slots as the MRL1 reader prints them: the fields after
// the slot number (media id, file size, position, duration, audio,
// subtitles, ...).
std::vector<std::vector<int64_t>> ledger_entries(const std::string& ledger, bool* valid) {
  std::string out;
  *valid = run_command(python() + " '" + test_script("mrl1.py") + "' read '" + ledger + "'", &out) == 0;
  std::vector<std::vector<int64_t>> entries;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<int64_t> values;
    int64_t slot = 0;
    fields >> slot;
    for (unsigned long long v = 0; fields >> v;) values.push_back(int64_t(v));
    if (values.size() >= 6) entries.push_back(values);
  }
  return entries;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The FAIL lines of a session test's output that are not in `allowed` (the
// checks a loaded machine cannot promise: pictures dropped by the CPU
// standing in for the GPU, and the 50 ms switch, a bound on speed).
std::vector<std::string> unexpected_failures(const std::string& out, const std::vector<std::string>& allowed) {
  std::vector<std::string> left;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("FAIL ", 0) != 0) continue;
    bool known = false;
    for (const std::string& a : allowed) known = known || line.find(a) != std::string::npos;
    if (!known) left.push_back(line);
  }
  return left;
}

// A session test's verdict: PASS with exit 0 exactly when no check printed
// FAIL, else FAIL with exit 1.
void expect_verdict(const std::string& out, int code, const std::string& summary) {
  const bool passed = unexpected_failures(out, {}).empty();
  EXPECT_EQ(code, passed ? 0 : 1) << out;
  EXPECT_NE(out.find(summary + (passed ? "PASS (0 failures)" : "FAIL (")), std::string::npos) << out;
}

class FolderSession : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the release player's runs do not depend on the build that drives them";
#endif
    if (!file_exists(release_player())) GTEST_SKIP() << "release velio_player not built";
    if (!file_exists(clip("playback_multitrack.mp4")) || !file_exists(clip("session_resume.mp4"))) {
      GTEST_SKIP() << "fixtures missing: run tests/fixtures/make.sh";
    }
    if (!x_.start()) GTEST_SKIP() << "Xvfb did not start";
    dir_ = program_scratch("folder_session");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { remove_tree(dir_); }

  // The player with the sound on the virtual endpoint and the ledger under
  // the scratch folder; the exit code, its output in `out`.
  int play(const std::string& args, std::string* out) const {
    return run_command("env DISPLAY=" + x_.display + " VELIO_AUDIO_BACKEND=virtual XDG_DATA_HOME='" + dir_ +
                           "/data' " + release_player() + " " + args + " 2>&1",
                       out);
  }
  std::string ledger() const { return dir_ + "/data/MediaEngine/resume.bin"; }
  // A folder of `names`, each linked from `source` (or "" for a text file
  // that is no media).
  std::string folder(const std::string& leaf, const std::vector<std::pair<std::string, std::string>>& names) const {
    const std::string f = dir_ + "/" + leaf;
    mkdir(f.c_str(), 0755);
    for (const auto& [name, source] : names) {
      if (source.empty()) {
        write_bytes(f + "/" + name, "not a film\n");
      } else {
        EXPECT_TRUE(link_or_copy(source, f + "/" + name)) << name;
      }
    }
    return f;
  }

  platform::x11_test::Xvfb x_;
  std::string dir_;
};

// The music session: three files through two switches, music mode between
// pictures, the decoder kept. The session folder is built beside the given
// file, so the fixtures are linked into a folder of the scratch first.
TEST_F(FolderSession, MusicSessionSwitchesThroughThreeFiles) {
  const std::string f = folder("music", {{"playback_fixture.mp4", clip("playback_fixture.mp4")},
                                         {"music.m4a", clip("playback_music.m4a")}});
  std::string out;
  const int code = play("'" + f + "/music.m4a' --test-music-session", &out);
  expect_verdict(out, code, "Music session: 3 files opened: ");
  EXPECT_NE(out.find("Session file 2: Track 2.m4a: same window, 2 of 3"), std::string::npos) << out;
  EXPECT_EQ(count_of(out, " allocations=0 "), 3u) << out;
  // One device and window, set of slots (the music file draws without
  // them), decoder and endpoint for the three files.
  EXPECT_NE(out.find("Warm session: 3 files prepared; kept: arena 2, device and window 2, slots 1, decoder 1, "
                     "endpoint 2; made: decoder 1, endpoint 1\n"),
            std::string::npos)
      << out;
  const std::vector<std::string> left = unexpected_failures(out, {"no allocation, error or drop", "under 50 ms"});
  EXPECT_TRUE(left.empty()) << out;
}

// The resume session: six openings, Episode 3 passed over twice, resumes
// that land, tracks chosen in two languages; its ledger read independently.
TEST_F(FolderSession, ResumeSessionKeepsItsLedger) {
  const std::string f = folder("resume", {{"playback_fixture.mp4", clip("playback_fixture.mp4")},
                                          {"playback_multitrack.mp4", clip("playback_multitrack.mp4")},
                                          {"long.mp4", clip("session_resume.mp4")}});
  std::string out;
  const int code = play("'" + f + "/long.mp4' --test-resume", &out);
  expect_verdict(out, code, "Resume session: 6 files opened, 2 passed over: ");
  // Every switch changes the picture size and the sound's format, so each
  // file makes its decoder and endpoint; window, device and slots stay.
  EXPECT_NE(out.find("Warm session: 8 files prepared; kept: arena 7, device and window 5, slots 5, decoder 0, "
                     "endpoint 0; made: decoder 6, endpoint 6\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(count_of(out, "Session: Episode 3.mp4 cannot be played (stage 3), passed over\n"), 2u) << out;
  EXPECT_EQ(count_of(out, ": same window, "), 5u) << out;
  EXPECT_EQ(count_of(out, " allocations=0 "), 6u) << out;
  const std::vector<std::string> left = unexpected_failures(out, {"no allocation, no error, no drop", "under 50 ms"});
  EXPECT_TRUE(left.empty()) << out;
  bool valid = false;
  const auto entries = ledger_entries(f + "/resume_session/resume.bin", &valid);
  ASSERT_TRUE(valid) << out;
  ASSERT_EQ(entries.size(), 3u);
  uint32_t seen = 0;
  for (const auto& e : entries) {
    const uint64_t size = uint64_t(e[1]);
    if (size == size_of(clip("session_resume.mp4"))) {
      // Left last by file 5, a second or so after its resume at 1:02:04.
      EXPECT_GE(e[2], 37230000000);
      EXPECT_LT(e[2], 37230000000 + 120000000);
      ++seen;
    } else if (size == size_of(clip("playback_multitrack.mp4"))) {
      EXPECT_EQ(e[4], 3);  // Hebrew audio
      EXPECT_EQ(e[5], 7);  // English subtitles
      EXPECT_LT(e[2], 150000000);
      ++seen;
    } else {
      EXPECT_EQ(size, size_of(clip("playback_fixture.mp4")));
      ++seen;
    }
  }
  EXPECT_EQ(seen, 3u);
}

// A Matroska start is not a playable name of its folder: it plays alone
// (no banner: the line's banner field is empty), and "next video" has
// nowhere to go.
TEST_F(FolderSession, MatroskaStartPlaysAlone) {
  const std::string f = folder("mkv", {{"a.mkv", clip("playback_fixture.mkv")}, {"b.mp4", clip("playback_fixture.mp4")}});
  std::string out;
  EXPECT_EQ(play("'" + f + "/a.mkv' --command 'next video'", &out), 0) << out;
  EXPECT_NE(out.find("Session file 1: a.mkv: new window,  frames="), std::string::npos) << out;
  EXPECT_EQ(out.find("Session file 2"), std::string::npos) << out;
}

// Next onto a last file that cannot be played: passed over, nothing after
// it, the session ends with 1 and only the played file is in the ledger.
TEST_F(FolderSession, NextOntoABadLastFileEndsWithOne) {
  const std::string f = folder("last", {{"a.mp4", clip("playback_fixture.mp4")}, {"b.mp4", ""}});
  std::string out;
  EXPECT_EQ(play("'" + f + "/a.mp4' --command 'next video'", &out), 1) << out;
  EXPECT_NE(out.find("Session file 1: a.mp4: new window, 1 of 2 \xC2\xB7 a.mp4 frames="), std::string::npos) << out;
  EXPECT_NE(out.find("Session: b.mp4 cannot be played (stage 3), passed over\n"), std::string::npos) << out;
  bool valid = false;
  EXPECT_EQ(ledger_entries(ledger(), &valid).size(), 1u);
  EXPECT_TRUE(valid);
}

// A bad file between two playable ones is passed over on the way and never
// saved; the window goes on to the third. Cold, every file has a window of
// its own.
TEST_F(FolderSession, BadFileBetweenTwoIsPassedOverWarmAndCold) {
  const std::string f = folder("between", {{"a.mp4", clip("playback_fixture.mp4")},
                                           {"b.mp4", ""},
                                           {"c.mp4", clip("playback_trim.mp4")}});
  for (const bool cold : {false, true}) {
    SCOPED_TRACE(cold ? "cold" : "warm");
    run_command("rm -rf '" + dir_ + "/data'");
    std::string out;
    EXPECT_EQ(play("'" + f + "/a.mp4' --command 'next video'" + std::string(cold ? " --cold" : ""), &out), 0) << out;
    EXPECT_NE(out.find("Session file 1: a.mp4: new window, 1 of 3"), std::string::npos) << out;
    EXPECT_NE(out.find("Session: b.mp4 cannot be played (stage 3), passed over\n"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("Session file 2: c.mp4: ") + (cold ? "new" : "same") + " window, 3 of 3"),
              std::string::npos)
        << out;
    EXPECT_EQ(count_of(out, "new window, "), cold ? 2u : 1u) << out;
    bool valid = false;
    const auto entries = ledger_entries(ledger(), &valid);
    EXPECT_TRUE(valid);
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& e : entries) {
      EXPECT_TRUE(uint64_t(e[1]) == size_of(f + "/a.mp4") || uint64_t(e[1]) == size_of(f + "/c.mp4"));
    }
  }
}

// In process, headless: nine files stepped through by Ctrl+Right; the
// ninth's report overwrites the eighth slot.
TEST(FolderSessionRunner, NinthFileOverwritesTheLastSlot) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "nine real-time runs are the dev build's";
#endif
  if (!file_exists(clip("playback_fixture.mp4"))) GTEST_SKIP() << "fixtures missing: run tests/fixtures/make.sh";
  const std::string dir = program_scratch("folder_nine");
  ASSERT_FALSE(dir.empty());
  const char* names[] = {"f1.mp4", "f2.mp4", "f3.mp4", "f4.mp4", "f5.mp4", "f6.mp4", "f7.mp4", "f8.mp4", "f9.mp4"};
  for (const char* n : names) ASSERT_TRUE(link_or_copy(clip("playback_fixture.mp4"), dir + "/" + n));
  unsetenv("DISPLAY");
  setenv("VELIO_AUDIO_BACKEND", "virtual", 1);
  static const uint16_t next[] = {0x1D, 0};
  static const uint16_t escape[] = {0x1B, 0};
  static const player::KeyStep next_key[] = {{300, next}};
  static const player::KeyStep escape_key[] = {{300, escape}};
  program::SessionFileScript scripts[9];
  for (uint32_t i = 0; i < 9; ++i) scripts[i] = {names[i], nullptr, 0, i < 8 ? next_key : escape_key, 1};
  player::PlayerOpenConfig config;
  player::open_config_init(config);
  static program::SessionReport report;
  program::session_report_init(&report);
  const std::string start = dir + "/f1.mp4";
  const std::string ledger = dir + "/resume.bin";
  EXPECT_EQ(program::session_run(start.c_str(), config, ledger.c_str(), scripts, 9, &report), 0);
  EXPECT_EQ(report.files_opened, 9u);
  EXPECT_EQ(report.files_passed_over, 0u);
  EXPECT_EQ(report.ledger_saved, 1);
  char name[512];
  program::session_name_utf8(report.files[6].name, name, sizeof name);
  EXPECT_STREQ(name, "f7.mp4");
  program::session_name_utf8(report.files[7].name, name, sizeof name);
  EXPECT_STREQ(name, "f9.mp4");
  EXPECT_EQ(report.files[7].switch_request, 0);
  EXPECT_EQ(report.files[6].switch_request, 1);
  EXPECT_EQ(report.counters.files_prepared, 9u);
  EXPECT_EQ(report.counters.arena_kept, 8u);
  EXPECT_EQ(report.counters.decoder_made, 1u);
  EXPECT_EQ(report.counters.decoder_kept, 8u);
  remove_tree(dir);
}

}  // namespace
}  // namespace media::test
