// velio_perceive: one JSON line a picture for each analysis, and its exit codes.
#include <gtest/gtest.h>

#include <string>

#include "tests/perception/views_rig.h"

namespace media::perception {
namespace {

// Runs the built velio_perceive program through a shell. One test pipes each analysis into Python,
// where a condition from the table judges the parsed lines; the other discards the output and
// looks only at the exit code.
const std::string kTool = std::string(VELIO_FIXTURE_DIR) + "/../bin/velio_perceive";

TEST(VelioPerceiveTool, PrintsOneJsonLineAPicture) {
  if (test::read_view("ego_pan.gray", 480, 272).empty()) GTEST_SKIP() << "fixtures missing";
  // The conditions end up inside a double-quoted shell argument, so they must use single quotes
  // and no dollar signs. The numbers can be derived: track starts at 0.11667 * 480 = 56 px, a 1.2
  // Hz flicker is 72 beats a minute, and 200704 is 224 * 224 * 4.
  const struct {
    std::string args;
    std::string check;  // python over the parsed lines `r`
  } cases[] = {
      {"ego " + test::view_fixture("ego_pan.gray") + " 480 272 30",
       "len(r)==10 and r[0]['f']==0 and not r[0]['valid'] and all(abs(x['tx']+4)<0.05 for x in r[1:])"},
      {"level " + test::view_fixture("level_2.gray") + " 640 360 25", "len(r)==1 and r[0]['valid']"},
      {"crop " + test::view_fixture("crop_letterbox.gray") + " 1920 1080 25",
       "len(r)==1 and r[0]['rect']==[0,0,1920,1080] and not r[0]['ready']"},
      {"track " + test::view_fixture("track_patch.gray") + " 480 272 25 0.11667 0.5",
       "len(r)==60 and r[5]['state']=='tracking' and r[35]['state']=='lost'"},
      {"vib " + test::view_fixture("vib_flicker.gray") + " 160 120 25 20 20 140 100",
       "len(r)==250 and abs(r[-1]['vib_hz']-1.2)<0.02 and abs(r[-1]['pulse_bpm']-72)<1.2"},
      {"events " + test::view_fixture("ego_pan.gray") + " 480 272 30", "r[0]['events']==0 and r[1]['events']>0"},
      {"tensor " + test::view_fixture("ego_pan.gray") + " 480 272 30",
       "r[0]['bytes']==200704 and r[0]['region']==[0,0,480,272]"},
  };
  for (const auto& c : cases) {
    int status = 0;
    // When the condition is false Python prints the first three records instead of ok, and 2>&1
    // adds any traceback, so the failure message shows what arrived.
    const std::string out = media::test::run_command(
        kTool + " " + c.args + " | " VELIO_SYSTEM_PYTHON " -c \"import json,sys; r=[json.loads(l) for l in sys.stdin]; "
                               "print('ok' if (" + c.check + ") else r[:3])\" 2>&1",
        &status);
    EXPECT_EQ(out, "ok\n") << c.args;
  }
}

TEST(VelioPerceiveTool, ExitCodes) {
  // 2 answers arguments that are refused: none, an unknown analysis, track without a start point,
  // a zero width. 1 answers a file that cannot be opened and a width of 31 for ego. An empty input
  // with good arguments ends in 0.
  const struct {
    std::string args;
    int code;
  } cases[] = {{"", 2},
               {"level /nonexistent 480 272 30", 1},
               {"spin /dev/null 480 272 30", 2},
               {"track /dev/null 480 272 30", 2},
               {"ego /dev/null 0 272 30", 2},
               {"ego /dev/null 31 272 30", 1},
               {"level /dev/null 480 272 30", 0}};
  for (const auto& c : cases) {
    int status = 0;
    media::test::run_command(kTool + " " + c.args + " >/dev/null 2>&1", &status);
    EXPECT_EQ(WEXITSTATUS(status), c.code) << c.args;
  }
}

}  // namespace
}  // namespace media::perception
