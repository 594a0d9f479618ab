// velio_convert: its JSON line, output size and refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/render/conversion_rig.h"

using namespace velio_test;

namespace {

int run(const std::string& args, std::string* out) {
  FILE* p = popen((std::string(VELIO_CONVERT) + " " + args + " 2>/dev/null").c_str(), "r");
  char buffer[512];
  out->clear();
  while (std::fgets(buffer, sizeof buffer, p) != nullptr) *out += buffer;
  const int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ConvertTool, LineSizeAndRefusals) {
  const std::string in = fixture("smptehdbars_smpte2084.p010");
  if (read_file(in).empty()) GTEST_SKIP() << "no render fixtures";
  const std::string out = std::string(VELIO_FIXTURE_DIR) + "/render/tool_out.rgba";
  std::string line;
  ASSERT_EQ(run(in + " --size 320x180 --format p010 --matrix 9 --primaries 9 --transfer 16 --output 480x270"
                     " --reconstruction edge --hdr-mode 2 --out " + out, &line), 0);
  EXPECT_NE(line.find("\"width\": 480, \"height\": 270, \"reconstruction\": \"edge\", \"peak_nits\": "),
            std::string::npos) << line;
  EXPECT_NE(line.find("\"gpu_ms\": "), std::string::npos);
  EXPECT_EQ(read_file(out).size(), size_t(480) * 270 * 8);
  const char* refused[] = {
      "--size 320x180 --format p010 --out /dev/null",                              // no IN
      "IN --size 321x180 --format nv12 --out /dev/null",                           // odd size
      "IN --size 320x180 --format yuv --out /dev/null",                            // format
      "IN --size 320x180 --format p010 --hdr-mode 3 --out /dev/null",              // mode
      "IN --size 320x180 --format nv12 --out /dev/null",                           // wrong byte count
      "IN --size 320x180 --format p010 --reconstruction neural --out /dev/null",   // not built
      "IN --size 320x180 --format p010 --host --out /dev/null",                    // not built
  };
  for (std::string args : refused) {
    const size_t at = args.find("IN");
    if (at != std::string::npos) args.replace(at, 2, in);
    EXPECT_EQ(run(args, &line), 1) << args;
  }
}

}  // namespace
