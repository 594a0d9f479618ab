// velio_host: its lines, its result and its exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "tests/core/test_support.h"
#include "tests/host/host_test_support.h"

namespace media::test {
namespace {

// Runs the velio_host program as a child process and checks its exit status and the text it
// prints. `run_tool` appends the arguments to the tool's path, discards the error stream and
// gathers standard output; a child that did not exit normally gives status -1. The tests then
// search that output for the expected JSON pieces, so they depend on its exact spacing and field
// order.
struct ToolRun {
  int status;
  std::string out;
};

ToolRun run_tool(const std::string& args) {
  ToolRun r{-1, ""};
  FILE* p = popen((std::string(VELIO_HOST_TOOL) + " " + args + " 2>/dev/null").c_str(), "r");
  char line[512];
  while (fgets(line, sizeof line, p) != nullptr) r.out += line;
  const int s = pclose(p);
  r.status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  return r;
}

// Status 0 goes with media that ended, 1 with an open that failed, and 3 with arguments the tool
// does not accept.
TEST(HostTool, ResultsAndExitStatus) {
  struct Case {
    std::string args;
    int status;
    const char* last;  // what the result line holds
  } cases[] = {
      {"play " + fixture("host/tone_48000_mono.mov") + " --channels 1", 0,
       "{\"result\": \"ended\", \"stage\": 0, \"stage_name\": \"\", \"frames\": 48000}"},
      {"play " + fixture("audio_decoder/aac_stereo_48000.mp4") + " --libav", 0, "\"result\": \"ended\""},
      {"play " + fixture("host/no_such.mov"), 1, "\"result\": \"failed\", \"stage\": 3"},
      {"sensor " + fixture("host/tone_44100.wav") + " --format s16", 0, "\"result\": \"ended\""},
      {"play", 3, ""},
      {"sensor x.wav --format u8", 3, ""},
  };
  for (const Case& k : cases) {
    const ToolRun r = run_tool(k.args);
    EXPECT_EQ(r.status, k.status) << k.args;
    EXPECT_NE(r.out.find(k.last), std::string::npos) << k.args << "\n" << r.out;
  }
  // One line a second of host time, with every field, before the result.
  const ToolRun r = run_tool("play " + fixture("host/click_48000.mov") + " --seconds 1.2");
  EXPECT_NE(r.out.find("{\"host_time\": 1.000, \"position\": "), std::string::npos) << r.out;
  for (const char* field : {"\"duration\": 2.0000", "\"state\": 3", "\"frames\": ", "\"silence_frames\": ",
                            "\"dropped\": 0}",
                            "\"result\": \"time\""}) {
    EXPECT_NE(r.out.find(field), std::string::npos) << field << "\n" << r.out;
  }
}

TEST(HostTool, FrameRecordsAndDumpedTextures) {
  const std::string dump = temp_path("tool_dump.rgba");
  const ToolRun r = run_tool("play " + fixture("host/h264_b16.mp4") + " --output 160x90 --dump '" + dump + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  size_t records = 0;
  // Each search starts one past the last hit; starting at the hit itself would find it again
  // forever.
  for (size_t at = r.out.find("{\"pts\": "); at != std::string::npos; at = r.out.find("{\"pts\": ", at + 1)) ++records;
  EXPECT_EQ(records, 10u) << r.out;
  EXPECT_NE(r.out.find("\"sequence\": 0, \"generation\": 1,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"decoder\": \"gpu\"}"), std::string::npos) << r.out;
  FILE* f = std::fopen(dump.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::fseek(f, 0, SEEK_END);
  // One texture of 160 x 90 RGBA pixels for each of the 10 records, 576000 bytes in all.
  EXPECT_EQ(std::ftell(f), 10L * 160 * 90 * 4);
  std::fclose(f);
  std::remove(dump.c_str());
  // Commands at their host time, each with its result.
  const ToolRun c = run_tool("play " + fixture("host/h264_b16.mp4") + " --seconds 0.5 --at 0.2:pause --at 0.3:blorp");
  EXPECT_NE(c.out.find("{\"at\": 0.200, \"text\": \"pause\", \"result\": \"Ok\"}"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("{\"at\": 0.300, \"text\": \"blorp\", \"result\": \"Refused\"}"), std::string::npos)
      << c.out;
  // Each of these is a usage error: a time without a command, a dump without an output size, and
  // an output of 8x8.
  EXPECT_EQ(run_tool("play x.mp4 --at 3").status, 3);
  EXPECT_EQ(run_tool("play x.mp4 --dump y.rgba").status, 3) << "a dump needs --output";
  EXPECT_EQ(run_tool("play x.mp4 --output 8x8").status, 3);
}

}  // namespace
}  // namespace media::test
