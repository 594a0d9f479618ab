// The developer tool prints one JSON object with exactly the documented
// keys; the system's Python reads it back, so the quoting is checked by a
// parser nobody here wrote.
#include <gtest/gtest.h>

#include <string>

#include "tests/core/test_support.h"

namespace {

std::string tool_path() { return VELIO_INTENT_TOOL; }

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs the tool and lets Python print "key=value" for each key in order.
std::string run_tool(const std::string& text) {
  const std::string script =
      "import json,sys\n"
      "o=json.loads(sys.stdin.read())\n"
      "print(';'.join('%s=%s'%(k,o[k]) for k in o))\n";
  const std::string command = shell_quote(tool_path()) + " " + shell_quote(text) + " | " VELIO_SYSTEM_PYTHON " -c " +
                              shell_quote(script);
  int status = 0;
  std::string out = media::test::run_command(command, &status);
  EXPECT_EQ(status, 0) << command;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(VelioIntentTool, PrintsExactlyTheIntentKeys) {
  EXPECT_EQ(run_tool("pause"),
            "action=Pause;result=Ok;target=0;delta=0;volume=0;speed=0;text=;language=;index=0;track_mode=0");
  EXPECT_EQ(run_tool("subtitles in english"),
            "action=SelectSubtitles;result=Ok;target=0;delta=0;volume=0;speed=0;text=;language=eng;index=0;"
            "track_mode=0");
  EXPECT_EQ(run_tool("search for \"a\\b\" \x01 שלום"),
            "action=FindSubtitle;result=Ok;target=0;delta=0;volume=0;speed=0;text=\"a\\b\" \x01 שלום;language=;"
            "index=0;track_mode=0");
  EXPECT_EQ(run_tool("skip back 5 seconds"),
            "action=SeekRelative;result=Ok;target=550000000;delta=-50000000;volume=0;speed=0;text=;language=;"
            "index=0;track_mode=0");
}

}  // namespace
