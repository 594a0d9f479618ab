// velio_loom run as a user runs it: its summary line, its exit code, and the
// symbols it takes from libvelio.so.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/core/test_support.h"

namespace media::test {
namespace {

TEST(LoomProgram, SummaryLineAndExit) {
  int status = -1;
  const std::string out = run_command(VELIO_LOOM_BINARY, &status);
  // WEXITSTATUS means something only after a normal exit, so a run ended by a signal stops here
  // with its output shown.
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  // regex_match must cover the whole output, so one extra line or a missing newline fails. The
  // corners may carry a minus sign, so a negative one reaches the bounds checks below.
  const std::regex line(
      R"(looming on (\d+) of 90 frames, last TTC (-?[0-9.]+|-?nan|-?inf) s; (\d+) events; tensor (\d+) bytes of region )"
      R"(\[(-?\d+), (-?\d+)\]-\[(-?\d+), (-?\d+)\]\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, line)) << out;
  EXPECT_GE(std::stoull(m[1]), 1u);
  EXPECT_GT(std::stoull(m[3]), 0u);
  EXPECT_EQ(std::stoull(m[4]), 602112u);
  const int x0 = std::stoi(m[5]), y0 = std::stoi(m[6]), x1 = std::stoi(m[7]), y1 = std::stoi(m[8]);
  EXPECT_GE(x0, 0);
  EXPECT_GE(y0, 0);
  EXPECT_LE(x1, 640);
  EXPECT_LE(y1, 480);
  EXPECT_LT(x0, x1);
  EXPECT_LT(y0, y1);
}

// Defined symbols print as address, type, name and undefined ones as type, name, so the name is
// the third field if there is one, else the second. Text from '@' on is a version suffix and is
// cut: "U read@V" gives "read".
std::set<std::string> symbols(const std::string& command) {
  int status = -1;
  std::istringstream lines(run_command(command, &status));
  std::set<std::string> names;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string a, b, c;
    if (!(fields >> a >> b)) continue;
    names.insert((fields >> c) ? c.substr(0, c.find('@')) : b.substr(0, b.find('@')));
  }
  return names;
}

TEST(LoomProgram, TakesOnlyMediaFunctionsFromTheLibrary) {
  const std::set<std::string> offered = symbols("nm -D --defined-only '" VELIO_LIBRARY_FILE "'");
  const std::set<std::string> wanted = symbols("nm -D --undefined-only '" VELIO_LOOM_BINARY "'");
  size_t media = 0;
  for (const std::string& name : wanted) {
    if (name.rfind("media_", 0) == 0) {
      ++media;
      EXPECT_TRUE(offered.count(name)) << name << " is not in libvelio.so";
    } else {
      // Names from other libraries pass here, since libvelio.so does not offer them.
      EXPECT_FALSE(offered.count(name)) << name << " comes from libvelio.so but is not a media_ function";
    }
  }
  // The floor keeps the loop from passing on an empty list, as when nm prints nothing.
  EXPECT_GE(media, 15u);
  int status = -1;
  const std::string needed = run_command("readelf -d '" VELIO_LOOM_BINARY "' | grep NEEDED", &status);
  EXPECT_NE(needed.find("libvelio.so"), std::string::npos) << needed;
}

}  // namespace
}  // namespace media::test
