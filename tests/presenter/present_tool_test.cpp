// velio_present on the presenter fixtures: the exact JSON lines, every
// picture accounted for (presented or dropped late: the tool decodes on the
// presenting thread, so a loaded machine may drop some), seeks, HDR, dumps
// and refusals.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/presenter/presenter_rig.h"

namespace {

// Runs the player tool as a child process and judges it only by exit status and standard output.
// run_tool captures both in a ToolRun, totals checks the timing lines and reads the counts from
// the last one, and the tests compare those with the known picture numbers. A status of -1 means
// no pipe was opened or the command did not exit normally.
struct ToolRun {
  int status = -1;
  std::vector<std::string> lines;
};

ToolRun run_tool(const std::string& args) {
  ToolRun r;
  std::string command = std::string(VELIO_PRESENT) + " " + args + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  // fgets keeps each newline, which the pattern in totals requires.
  std::array<char, 512> buffer;
  while (std::fgets(buffer.data(), int(buffer.size()), pipe) != nullptr) r.lines.emplace_back(buffer.data());
  int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The totals of the last line; the other lines are timing entries of exactly five keys.
std::array<long, 5> totals(const ToolRun& r) {
  // Fields sscanf cannot fill stay -1, so a malformed last line fails the callers' checks.
  std::array<long, 5> t{-1, -1, -1, -1, -1};
  const std::regex entry(R"(^\{"pts":-?\d+,"due":-?\d+,"at":-?\d+,"flags":\d+,"dropped":[01]\}\n$)");
  // Written as i + 1 < size because size() - 1 would wrap round on empty output.
  for (size_t i = 0; i + 1 < r.lines.size(); ++i) EXPECT_TRUE(std::regex_match(r.lines[i], entry)) << r.lines[i];
  if (r.lines.empty()) return t;
  std::sscanf(r.lines.back().c_str(), "{\"presented\":%ld,\"late_drops\":%ld,\"refused\":%ld,\"stale_drops\":%ld,\"hdr\":%ld}",
              &t[0], &t[1], &t[2], &t[3], &t[4]);
  return t;
}

TEST(PresentTool, PlaysEveryPictureOfTheFixtures) {
  struct Case {
    const char* args;
    long pictures, hdr;
  };
  const Case cases[] = {{"h264.mp4", 12, 0}, {"hevc10.mp4 --offscreen", 12, 0}, {"pq.mp4 --size 320x180", 6, 6},
                        {"h264.mp4 --seek 0.2 --refresh 144", 7, 0}};
  for (const Case& c : cases) {
    ToolRun r = run_tool(velio_test::presenter_fixture("") + c.args);
    ASSERT_EQ(r.status, 0) << c.args;
    std::array<long, 5> t = totals(r);
    EXPECT_EQ(t[0] + t[1], c.pictures) << c.args;
    // Without this, a run that dropped every picture late would still satisfy the sum.
    EXPECT_GE(t[0], 1) << c.args;
    EXPECT_EQ(t[2], 0) << c.args;
    EXPECT_EQ(t[4], c.hdr) << c.args;
  }
}

TEST(PresentTool, DumpsEveryShownFrame) {
  std::string dir = std::string(VELIO_FIXTURE_DIR) + "/presenter/dump_test";
  // Dumps left by an interrupted run would be counted below.
  std::filesystem::remove_all(dir);
  ToolRun r = run_tool(velio_test::presenter_fixture("h264.mp4") + " --size 320x180 --dump " + dir);
  ASSERT_EQ(r.status, 0);
  std::array<long, 5> t = totals(r);
  long files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files += e.path().extension() == ".pam" ? 1 : 0;
  // Compared with the presented count, not 12, since late drops vary with load.
  EXPECT_EQ(files, t[0]);
  std::filesystem::remove_all(dir);
}

TEST(PresentTool, RefusesWhatItCannotPlay) {
  for (const char* args : {"/nonexistent.mp4", "h264.mp4 --size 0x10", "h264.mp4 --bogus", "h264.mp4 --refresh 0",
                           "h264.mp4 --offscreen --dump /tmp/x"}) {
    std::string a = args[0] == '/' ? std::string(args) : velio_test::presenter_fixture("") + args;
    ToolRun r = run_tool(a);
    // Exactly 1 tells a refusal from a crash or the shell's 127 for a missing tool.
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_TRUE(r.lines.empty()) << args;
  }
}

}  // namespace
