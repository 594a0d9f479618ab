// The media worker run without a window (velio_worker) over every fixture
// and seek script, against ffprobe's frame list and ffmpeg's framemd5; and
// the faulty streams it must stop on with their stages.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string fixture(const std::string& name) { return std::string(VELIO_FIXTURE_DIR) + "/player/" + name; }

bool exists(const std::string& path) {
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fclose(f);
    return true;
  }
  return false;
}

int run(const std::string& command, std::string* out) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out->append(buffer, n);
  const int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Scripts {
  const char* file;
  const char* scripts;  // empty: every script of worker_vs_ffmpeg.py
};

class WorkerMatchesFfmpeg : public testing::TestWithParam<Scripts> {};

TEST_P(WorkerMatchesFfmpeg, EveryScript) {
  const std::string file = fixture(GetParam().file);
  if (!exists(file)) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  std::string out;
  const int code = run(std::string(VELIO_SYSTEM_PYTHON) + " " VELIO_SOURCE_DIR "/tests/player/worker_vs_ffmpeg.py " +
                           VELIO_WORKER + " '" + file + "' " + GetParam().scripts + " 2>&1",
                       &out);
  EXPECT_EQ(code, 0) << out;
}

// Every script on the two streams whose reordering is richest; the main
// paths on the others.
constexpr const char* kMainScripts = "none exact anywhere scrub_three scrub_exact at_end";
INSTANTIATE_TEST_SUITE_P(Fixtures, WorkerMatchesFfmpeg,
                         testing::Values(Scripts{"h264_bpyramid.mp4", ""}, Scripts{"hevc_open_gop.mp4", ""},
                                         Scripts{"h264_bpyramid.mkv", kMainScripts},
                                         Scripts{"hevc_main10.mp4", kMainScripts},
                                         Scripts{"av1_8.webm", kMainScripts}, Scripts{"av1_10.webm", kMainScripts}),
                         [](const testing::TestParamInfo<Scripts>& info) {
                           std::string name = info.param.file;
                           for (char& c : name) {
                             if (c == '.') c = '_';
                           }
                           return name;
                         });

struct Fault {
  const char* file;
  unsigned stage;
};

class WorkerStopsOnFault : public testing::TestWithParam<Fault> {};

TEST_P(WorkerStopsOnFault, WithItsStage) {
  const Fault& f = GetParam();
  const std::string file = fixture(f.file);
  if (!exists(file)) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh";
  std::string out;
  const int code = run(std::string(VELIO_WORKER) + " '" + file + "' 2>/dev/null", &out);
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("\"stage\":" + std::to_string(f.stage) + ","), std::string::npos) << out;
}

// A broken slice header is a bitstream the parser refuses (20). Two sizes
// joined mid-stream bring a second sequence parameter set after the parser
// froze its sets at the first picture: the set it refused names another
// size, so the stop is a size change (21), not an undecodable stream.
INSTANTIATE_TEST_SUITE_P(Streams, WorkerStopsOnFault,
                         testing::Values(Fault{"h264_corrupt_slice.mp4", 20}, Fault{"h264_two_sizes.mp4", 21},
                                         Fault{"hevc_two_sizes.mp4", 21}),
                         [](const testing::TestParamInfo<Fault>& info) {
                           std::string name = info.param.file;
                           return name.substr(0, name.find('.'));
                         });

TEST(VelioWorker, UsageErrors) {
  std::string out;
  EXPECT_EQ(run(std::string(VELIO_WORKER) + " 2>/dev/null", &out), 2);
  EXPECT_EQ(run(std::string(VELIO_WORKER) + " x.mp4 --seek nonsense 2>/dev/null", &out), 2);
  EXPECT_EQ(run(std::string(VELIO_WORKER) + " x.mp4 --seek 3:1:sideways 2>/dev/null", &out), 2);
  EXPECT_EQ(run(std::string(VELIO_WORKER) + " /nonexistent.mp4 2>/dev/null", &out), 1);
}

}  // namespace
