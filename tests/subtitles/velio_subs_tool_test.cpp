// velio_subs prints JSON lines with exactly the keys start, end, track and
// text; checked with the system's JSON parser rather than our own reading.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/core/test_support.h"

namespace {

std::string fixture(const std::string& name) { return std::string(VELIO_FIXTURE_DIR) + "/" + name; }

// Runs the tool and has python check every line; returns python's summary.
std::string run_checked(const std::string& args, int* status) {
  // Python prints the number of cues, a space, then start-end:text for each, joined by semicolons.
  // A line with a missing or extra key trips the assert, which leaves stdout empty and the exit
  // status nonzero.
  const std::string check =
      "import json,sys\n"
      "rows=[json.loads(l) for l in sys.stdin if l.strip()]\n"
      "assert all(sorted(r)==['end','start','text','track'] for r in rows), rows\n"
      "print(len(rows), ';'.join('%d-%d:%s' % (r['start'], r['end'], r['text']) for r in rows))\n";
  const std::string script = media::test::temp_path("velio_subs_check.py");
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before python opens it.
  std::ofstream(script) << check;
  // A shell pipeline returns the status of its last command, here python's; a failure of the tool
  // itself has to show in the output.
  const std::string command = std::string(VELIO_SUBS_TOOL) + " " + args + " | " VELIO_SYSTEM_PYTHON " " + script;
  const std::string out = media::test::run_command(command, status);
  std::remove(script.c_str());
  return out;
}

TEST(VelioSubsTool, PrintsEveryCueAndTheActiveOnes) {
  if (!std::ifstream(fixture("subtitles_source.srt"))) GTEST_SKIP() << "fixtures missing";
  int status = 0;
  const std::string all = run_checked(fixture("subtitles_source.srt"), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(all.substr(0, 2), "5 ");
  // Times are in units of 100 ns, so this cue runs from 0.5 s to 2 s. Its markup is printed as it
  // stands.
  EXPECT_NE(all.find("5000000-20000000:Hello <i>world</i>"), std::string::npos) << all;
  // 1.75 s is 17500000, inside both 5000000-20000000 and 15000000-32500000, so two cues are
  // active.
  const std::string at = run_checked(fixture("subtitles_source.srt") + " 1.75", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(at, "2 5000000-20000000:Hello <i>world</i>;15000000-32500000:Second cue overlaps\r\non two lines\n");
  const std::string none = run_checked(fixture("subtitles_source.srt") + " 3.5", &status);
  // With no active cue the tool prints no rows, and the summary is the count and an empty list.
  EXPECT_EQ(none, "0 \n");
}

TEST(VelioSubsTool, ConvertsTheTextTracksOfAMediaFile) {
  if (!std::ifstream(fixture("subtitles_mov_text.mp4"))) GTEST_SKIP() << "fixtures missing";
  int status = 0;
  const std::string at = run_checked(fixture("subtitles_mov_text.mp4") + " 9.5", &status);
  EXPECT_EQ(status, 0);
  // 9.5 s is 95000000, within the cue's 90000000-115000000.
  EXPECT_EQ(at, "1 90000000-115000000:Last one\n");
}

}  // namespace
