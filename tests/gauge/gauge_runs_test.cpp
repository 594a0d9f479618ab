// velio_gauge flow and survey on ffmpeg-made grey pictures, and its usage
// and setup failures, through the real binary.
#include <gtest/gtest.h>

#include <string>

#include "engine/perception/auto_level.h"
#include "engine/perception/block_match.h"
#include "tests/gauge/gauge_test_support.h"

namespace media::test {
namespace {

// Starts the gauge program through run_gauge and checks its exit code, its error text and the JSON
// it prints. Successful runs go through expect_one_line, which fixes the shape of the output, and
// jq then reads single values from the saved output file. Failing runs must leave stdout empty.
// The key lists are compared as text, so the order of the keys matters as well as their names.
const char kFlowKeys[] =
    "[\"bench\",\"platform\",\"simd_level\",\"width\",\"height\",\"pictures\",\"ms_mean\",\"ms_p50\",\"ms_p99\","
    "\"allocations\",\"looming\",\"objects\"]";
const char kSurveyKeys[] = "[\"bench\",\"platform\",\"width\",\"height\",\"pictures\",\"levels\"]";
const char kLevelKeys[] = "[\"level\",\"ms_mean\",\"allocations\"]";
const char kUsage[] =
    "usage: velio_gauge scan <file.mp4> <pictures> | flow|survey <gray.raw> <width> <height> <pictures>\n";

// The assertions return from this helper only, so after a failure the calling test still goes on
// to its own checks. keys_unsorted keeps the order in which the program wrote the keys, where
// plain keys would sort them.
void expect_one_line(const GaugeRun& run, const char* keys) {
  ASSERT_EQ(run.code, 0) << run.err;
  ASSERT_EQ(lines_of(run.out).size(), 1u) << run.out;
  EXPECT_EQ(jq("keys_unsorted", run.out_path), keys);
}

// The path is in single quotes because the arguments pass through a shell.
GaugeRun flow(const std::string& clip, uint32_t pictures) {
  return run_gauge("flow '" + gauge_fixture(clip) + "' 320 240 " + std::to_string(pictures));
}

TEST(GaugeFlow, ApproachLooms) {
  const GaugeRun run = flow("gauge/zoom.gray", 45);
  expect_one_line(run, kFlowKeys);
  // Of the 45 pictures the first 30 are not timed, so 15 are reported.
  EXPECT_EQ(jq("[.bench, .width, .height, .pictures, .allocations]", run.out_path), "[\"velio_flow\",320,240,15,-1]");
  EXPECT_EQ(jq(".looming > 0", run.out_path), "true") << run.out;
  // The flow kernels run at the processor's level: the gauge lowers only
  // the auto-level kernels.
  EXPECT_EQ(jq(".simd_level", run.out_path), std::to_string(perception::flow_simd_level_probe()));
}

TEST(GaugeFlow, StillPicturesDoNotLoom) {
  const GaugeRun run = flow("gauge/still.gray", 40);
  expect_one_line(run, kFlowKeys);
  EXPECT_EQ(jq("[.pictures, .looming]", run.out_path), "[10,0]");
}

TEST(GaugeFlow, OneTimedPictureIsItsOwnPercentiles) {
  const GaugeRun run = flow("gauge/still.gray", 31);
  expect_one_line(run, kFlowKeys);
  // With 31 pictures one time remains, and both percentiles pick index trunc(0 x p + 0.5) = 0.
  EXPECT_EQ(jq("[.pictures, (.ms_p50 == .ms_p99), (.ms_p50 > 0)]", run.out_path), "[1,true,true]");
}

TEST(GaugeSurvey, EveryLevelOfThisProcessor) {
  const GaugeRun run = run_gauge("survey '" + gauge_fixture("gauge/survey.gray") + "' 640 360 4");
  expect_one_line(run, kSurveyKeys);
  // SSE2 is part of every x86-64 processor, so only the AVX2 entry depends on the probe.
  const std::string expected =
      perception::autolevel_simd_level_probe() >= 2 ? "[\"scalar\",\"sse2\",\"avx2\"]" : "[\"scalar\",\"sse2\"]";
  EXPECT_EQ(jq("[.levels[].level]", run.out_path), expected);
  // unique folds equal key lists into one, so a single list in the result means that all levels
  // have the same keys in the same order.
  EXPECT_EQ(jq("[.levels[] | keys_unsorted] | unique", run.out_path), std::string("[") + kLevelKeys + "]");
  EXPECT_EQ(jq("[.levels[] | .allocations] | unique", run.out_path), "[-1]");
  EXPECT_EQ(jq("[.levels[] | .ms_mean > 0] | all", run.out_path), "true");
  EXPECT_EQ(jq("[.bench, .width, .height, .pictures]", run.out_path), "[\"velio_survey\",640,360,4]");
}

TEST(GaugeCommandLine, UsageErrors) {
  const std::string raw = "'" + gauge_fixture("gauge/still.gray") + "'";
  const std::string mp4 = "'" + gauge_fixture("gauge/cut_h264.mp4") + "'";
  // The rows cover missing arguments, unknown or wrongly capitalised commands and numbers that are
  // not plain decimal digits within 32 bits. The inner quotes reach the program as an empty word
  // and as a number with a leading space, which the shell would otherwise drop or trim.
  const std::string cases[] = {
      "",
      "scan",
      "scan " + mp4,
      "flow " + raw + " 320 240",
      "survey " + raw + " 320",
      "measure " + raw + " 320 240 31",
      "Scan " + mp4 + " 10",
      "scan " + mp4 + " 12x",
      "scan " + mp4 + " -5",
      "scan " + mp4 + " +5",
      "scan " + mp4 + " 4294967296",
      "scan " + mp4 + " ''",
      "flow " + raw + " 320 240 0x20",
      "flow " + raw + " 320.0 240 31",
      "survey " + raw + " 320 ' 240' 31",
  };
  for (const std::string& arguments : cases) {
    const GaugeRun run = run_gauge(arguments);
    EXPECT_EQ(run.code, 1) << arguments;
    EXPECT_EQ(run.err, kUsage) << arguments;
    EXPECT_EQ(run.out, "") << arguments;
  }
}

TEST(GaugeCommandLine, SetupFailures) {
  const std::string dir = gauge_scratch();
  shell("head -c 1000 /dev/urandom > '" + dir + "/noise.bin'");
  const std::string raw = "'" + gauge_fixture("gauge/still.gray") + "'";
  const std::string missing = dir + "/missing.mp4";
  struct Case {
    std::string arguments;
    std::string last_line;
  };
  // These command lines are well formed, so the code is 2 and not 1. Even 4294967295 is a valid
  // number; it is the product of the three sizes that is too large. Each text is matched as a
  // whole line, including the numbers in the two "setup failed at line" messages.
  const Case cases[] = {
      {"scan '" + missing + "' 10", "cannot open " + missing},
      {"scan '" + dir + "/noise.bin' 10", "no sample tables"},
      {"scan '" + gauge_fixture("gauge/audio_only.mp4") + "' 10", "no H.264 or HEVC track"},
      {"scan '" + gauge_fixture("gauge/cut_h264.mp4") + "' 0", "nothing to time"},
      {"flow '" + missing + "' 320 240 40", "flow setup failed"},
      {"flow " + raw + " 320 240 41", "flow setup failed"},  // the file holds 40
      {"flow " + raw + " 100 240 40", "flow setup failed"},  // below the analyser's 128
      {"flow " + raw + " 320 240 30", "nothing to time"},
      {"flow " + raw + " 4294967295 4294967295 4294967295", "setup failed at line 193"},
      {"survey '" + missing + "' 320 240 4", "survey setup failed"},
      {"survey " + raw + " 320 240 41", "survey setup failed"},
      {"survey " + raw + " 320 240 0", "survey setup failed"},
      {"survey " + raw + " 65536 65536 4294967295", "setup failed at line 224"},
  };
  for (const Case& c : cases) {
    const GaugeRun run = run_gauge(c.arguments);
    EXPECT_EQ(run.code, 2) << c.arguments;
    const std::vector<std::string> lines = lines_of(run.err);
    // Stops here on empty error output, since back() on an empty vector or string is undefined.
    ASSERT_FALSE(lines.empty()) << c.arguments;
    // Only the last line is compared, so other messages may come before it.
    EXPECT_EQ(lines.back(), c.last_line) << c.arguments;
    EXPECT_EQ(run.err.back(), '\n') << c.arguments;
    EXPECT_EQ(run.out, "") << c.arguments;
  }
}

// The scratch folder of this process goes when the suite ends.
class ScratchCleanup : public testing::Environment {
 public:
  void TearDown() override { shell("rm -rf '" + gauge_scratch() + "'"); }
};
// The initialiser registers the environment before main runs the tests. GoogleTest takes ownership
// of the object and deletes it, so nothing here may do so.
testing::Environment* const kScratchCleanup = testing::AddGlobalTestEnvironment(new ScratchCleanup);

}  // namespace
}  // namespace media::test
