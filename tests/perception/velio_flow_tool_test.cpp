// The velio_flow test tool prints one JSON object a picture with the keys
// other areas read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/core/test_support.h"

namespace {

// Runs the built velio_flow program on a 30-picture fixture, pipes its lines into a short Python
// check and compares what comes out, so a malformed line, a lacking key or a wrong value all end
// as something other than ok.
TEST(VelioFlowTool, PrintsOneJsonResultAPicture) {
  const std::string tool = std::string(VELIO_FIXTURE_DIR) + "/../bin/velio_flow";
  const std::string pan = std::string(VELIO_FIXTURE_DIR) + "/flow_pan.gray";
  if (access(tool.c_str(), X_OK) != 0 || access(pan.c_str(), R_OK) != 0)
    GTEST_SKIP() << "velio_flow or its fixture is not built";
  // Times are in 100 ns units: at 30 pictures a second, picture 1 falls on 333333 and picture 29
  // on 9666667.
  const std::string check =
      "import json,sys\n"
      "rows=[json.loads(l) for l in sys.stdin]\n"
      "keys={'time','ego_x','ego_y','coverage','looming','ttc','foe_x','foe_y','horizon','salient','objects'}\n"
      "assert len(rows)==30, len(rows)\n"
      "assert all(keys <= r.keys() for r in rows)\n"
      "assert rows[0]['time']==0 and rows[1]['time']==333333 and rows[29]['time']==9666667\n"
      "assert rows[0]['ttc']==-1 and rows[0]['looming'] is False\n"
      "assert rows[10]['ego_x'] < 0 and rows[10]['ego_y'] < 0\n"
      "print('ok')\n";
  int status = 0;
  const std::string out = media::test::run_command(
      tool + " " + pan + " 480 272 30 | " VELIO_SYSTEM_PYTHON " -c \"" + check + "\" 2>&1", &status);
  // A pipeline's status is that of its last command, here Python.
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "ok\n");
  // Bad arguments answer 2.
  media::test::run_command(tool + " " + pan + " 100 100 30 2>/dev/null", &status);
  // The status is in the form wait returns, so the exit code has to be extracted from it.
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
