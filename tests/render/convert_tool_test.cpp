// velio_convert: its JSON line, output size and refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/render/conversion_rig.h"

using namespace velio_test;

namespace {

// Runs the tool through the shell and returns its exit code, or -1 if the shell did not end
// normally. `out` is cleared first, so one string can serve several runs. The arguments are pasted
// in unquoted, so a path containing a space would split into two.
int run(const std::string& args, std::string* out) {
  FILE* p = popen((std::string(VELIO_CONVERT) + " " + args + " 2>/dev/null").c_str(), "r");
  char buffer[512];
  out->clear();
  while (std::fgets(buffer, sizeof buffer, p) != nullptr) *out += buffer;
  // pclose waits for the child and returns a wait status, which must be decoded before it can be
  // compared with 0 or 1.
  const int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ConvertTool, LineSizeAndRefusals) {
  const std::string in = fixture("smptehdbars_smpte2084.p010");
  if (read_file(in).empty()) GTEST_SKIP() << "no render fixtures";
  const std::string out = std::string(VELIO_FIXTURE_DIR) + "/render/tool_out.rgba";
  std::string line;
  // Fatal on failure, since the checks below read the line and the file that this run leaves.
  ASSERT_EQ(run(in + " --size 320x180 --format p010 --matrix 9 --primaries 9 --transfer 16 --output 480x270"
                     " --reconstruction edge --hdr-mode 2 --out " + out, &line), 0);
  EXPECT_NE(line.find("\"width\": 480, \"height\": 270, \"reconstruction\": \"edge\", \"peak_nits\": "),
            std::string::npos) << line;
  EXPECT_NE(line.find("\"gpu_ms\": "), std::string::npos);
  // Eight bytes a pixel here, 1036800 in all; the NV12 runs further down give four.
  EXPECT_EQ(read_file(out).size(), size_t(480) * 270 * 8);
  // IN stands for the fixture's path and is filled in by the loop. That file is P010, 172800 bytes
  // at this size, so calling it nv12 asks for 86400 and the count is wrong.
  const char* refused[] = {
      "--size 320x180 --format p010 --out /dev/null",                              // no IN
      "IN --size 321x180 --format nv12 --out /dev/null",                           // odd size
      "IN --size 320x180 --format yuv --out /dev/null",                            // format
      "IN --size 320x180 --format p010 --hdr-mode 3 --out /dev/null",              // mode
      "IN --size 320x180 --format nv12 --out /dev/null",                           // wrong byte count
      "IN --size 320x180 --format p010 --reconstruction lanczos --out /dev/null",  // method
  };
  for (std::string args : refused) {
    const size_t at = args.find("IN");
    // The entry without IN runs as it stands; replacing at npos would throw.
    if (at != std::string::npos) args.replace(at, 2, in);
    // Exactly 1, so a shell that cannot find the tool (127) does not count as a refusal.
    EXPECT_EQ(run(args, &line), 1) << args;
  }
}

// Neural reconstruction of an enlarged picture: a picture of the asked size,
// close to bilinear's but not the same.
TEST(ConvertTool, NeuralReconstruction) {
  const std::string in = fixture("testsrc2_bt709_tv.nv12");
  if (read_file(in).empty()) GTEST_SKIP() << "no render fixtures";
  const std::string dir = std::string(VELIO_FIXTURE_DIR) + "/render/";
  std::string line;
  const std::string common = in + " --size 320x180 --format nv12 --output 640x360 --out ";
  ASSERT_EQ(run(common + dir + "tool_neural.rgba --reconstruction neural", &line), 0);
  EXPECT_NE(line.find("\"width\": 640, \"height\": 360, \"reconstruction\": \"neural\""), std::string::npos) << line;
  ASSERT_EQ(run(common + dir + "tool_bilinear.rgba --reconstruction bilinear", &line), 0);
  const std::vector<uint8_t> neural = read_file(dir + "tool_neural.rgba"), plain = read_file(dir + "tool_bilinear.rgba");
  ASSERT_EQ(neural.size(), size_t(640) * 360 * 4);
  // The loop indexes both pictures by the first one's size, so they must be equally long.
  ASSERT_EQ(plain.size(), neural.size());
  uint64_t differ = 0, sum = 0;
  for (size_t i = 0; i < neural.size(); ++i) {
    const int d = std::abs(int(neural[i]) - int(plain[i]));
    // Counts bytes rather than pixels, the fourth byte of each pixel included.
    differ += d != 0, sum += uint64_t(d);
  }
  // Of 921600 bytes over 1000 must differ, so a run that merely repeated bilinear fails, while the
  // mean difference stays below 4 codes.
  EXPECT_GT(differ, 1000u);
  EXPECT_LT(double(sum) / double(neural.size()), 4.0);
}

// --host: the host-picture converter gives the picture the conversion
// pipelines give for its constants; neural when it enlarges.
TEST(ConvertTool, HostConverter) {
  const std::string in = fixture("host_testsrc2.nv12");
  if (read_file(in).empty()) GTEST_SKIP() << "no render fixtures";
  const std::string dir = std::string(VELIO_FIXTURE_DIR) + "/render/";
  std::string line;
  // No --output, so the picture keeps the input's 320x180.
  ASSERT_EQ(run(in + " --size 320x180 --format nv12 --host --out " + dir + "tool_host.rgba", &line), 0);
  EXPECT_NE(line.find("\"width\": 320, \"height\": 180, \"reconstruction\": \"bilinear\", \"peak_nits\": 0.0, \"gpu_ms\": "),
            std::string::npos) << line;
  EXPECT_EQ(read_file(dir + "tool_host.rgba").size(), size_t(320) * 180 * 4);
  ASSERT_EQ(run(fixture("host_testsrc2.p010") + " --size 320x180 --format p010 --host --output 640x360"
                " --reconstruction neural --out " + dir + "tool_host.rgba", &line), 0);
  EXPECT_NE(line.find("\"width\": 640, \"height\": 360, \"reconstruction\": \"neural\""), std::string::npos) << line;
  // Both runs write the same file: 921600 bytes now instead of 230400 shows that the second one
  // replaced it.
  EXPECT_EQ(read_file(dir + "tool_host.rgba").size(), size_t(640) * 360 * 4);
  // The size and format suit the input, so what is refused is the added option; 8194 is even, so
  // it fails as too wide, not as odd.
  for (const char* refused : {" --size 320x180 --format nv12 --host --matrix 9 --out /dev/null",
                              " --size 320x180 --format nv12 --host --range pc --out /dev/null",
                              " --size 320x180 --format nv12 --host --output 8194x180 --out /dev/null"}) {
    EXPECT_EQ(run(in + refused, &line), 1) << refused;
  }
}

}  // namespace
