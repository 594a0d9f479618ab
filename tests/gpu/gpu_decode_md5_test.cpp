// Every H.264 and HEVC fixture decoded through the session (velio_dump
// frames) against ffmpeg's own decode of the same file, picture by picture,
// matched by presentation time.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

struct Picture {
  long long pts;
  int decode_only;
  std::string format;
  std::string md5;
};

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

std::string json_field(const std::string& line, const std::string& key) {
  const std::string tag = "\"" + key + "\":";
  size_t at = line.find(tag);
  if (at == std::string::npos) return "";
  at += tag.size();
  if (line[at] == '"') {
    const size_t end = line.find('"', at + 1);
    return line.substr(at + 1, end - at - 1);
  }
  const size_t end = line.find_first_of(",}", at);
  return line.substr(at, end - at);
}

std::vector<Picture> velio_frames(const std::string& file, const std::string& extra) {
  std::vector<Picture> pictures;
  const std::string out = run(std::string(VELIO_DUMP) + " frames '" + file + "' " + extra);
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    const std::string line = out.substr(start, end - start);
    start = end == std::string::npos ? out.size() : end + 1;
    if (line.empty()) continue;
    pictures.push_back(Picture{std::stoll(json_field(line, "pts")), std::stoi(json_field(line, "decode_only")),
                               json_field(line, "format"), json_field(line, "md5")});
  }
  return pictures;
}

// pts (100 ns) -> md5 of ffmpeg's decode, in its own time base.
std::map<long long, std::string> ffmpeg_frames(const std::string& file, const std::string& pix_fmt) {
  std::map<long long, std::string> frames;
  const std::string out = run("ffmpeg -v error -nostdin -i '" + file + "' -map 0:v:0 -f framemd5 -pix_fmt " + pix_fmt +
                              " -fps_mode passthrough - 2>/dev/null");
  long long num = 1;
  long long den = 1;
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    const std::string line = out.substr(start, end - start);
    start = end == std::string::npos ? out.size() : end + 1;
    if (line.rfind("#tb 0:", 0) == 0) {
      std::sscanf(line.c_str(), "#tb 0: %lld/%lld", &num, &den);
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    long long stream, dts, pts, duration, size;
    char hash[64];
    if (std::sscanf(line.c_str(), "%lld, %lld, %lld, %lld, %lld, %63s", &stream, &dts, &pts, &duration, &size, hash) == 6) {
      frames[pts * 10000000LL * num / den] = hash;
    }
  }
  return frames;
}

std::string fixture(const char* name) { return std::string(VELIO_FIXTURE_DIR) + "/video/" + name + ".mp4"; }

struct Case {
  const char* name;
  const char* format;
  const char* seek;  // empty: from the start
};

class DecodeMatchesFfmpeg : public testing::TestWithParam<Case> {};

TEST_P(DecodeMatchesFfmpeg, EveryPicture) {
  const Case& c = GetParam();
  const std::string file = fixture(c.name);
  if (FILE* f = std::fopen(file.c_str(), "rb")) {
    std::fclose(f);
  } else {
    GTEST_SKIP() << "fixture missing: run tests/fixtures/video.sh";
  }
  const std::string extra = c.seek[0] == '\0' ? "" : std::string("--seek ") + c.seek;
  const std::vector<Picture> ours = velio_frames(file, extra);
  const std::map<long long, std::string> theirs = ffmpeg_frames(file, std::string(c.format) == "p010" ? "p010le" : "nv12");
  ASSERT_FALSE(ours.empty());
  ASSERT_FALSE(theirs.empty());
  if (c.seek[0] == '\0') {
    EXPECT_EQ(ours.size(), theirs.size());
  } else {
    EXPECT_LT(ours.size(), theirs.size());
  }
  int shown = 0;
  for (const Picture& p : ours) {
    EXPECT_EQ(p.format, c.format);
    auto it = theirs.find(p.pts);
    ASSERT_NE(it, theirs.end()) << "no ffmpeg picture at pts " << p.pts;
    EXPECT_EQ(p.md5, it->second) << "pts " << p.pts;
    const long long target = c.seek[0] == '\0' ? 0 : static_cast<long long>(std::stod(c.seek) * 1e7);
    EXPECT_EQ(p.decode_only, p.pts < target ? 1 : 0) << "pts " << p.pts;
    shown += p.decode_only == 0;
  }
  EXPECT_GT(shown, 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DecodeMatchesFfmpeg,
                         testing::Values(Case{"h264_main", "nv12", ""}, Case{"h264_bpyramid", "nv12", ""},
                                         Case{"h264_ref16", "nv12", ""}, Case{"h264_slices4", "nv12", ""},
                                         Case{"h264_bframes0", "nv12", ""}, Case{"h264_cavlc", "nv12", ""},
                                         Case{"hevc_main", "nv12", ""}, Case{"hevc_open_gop", "nv12", ""},
                                         Case{"hevc_bpyramid", "nv12", ""}, Case{"hevc_slices", "nv12", ""},
                                         Case{"hevc_scaling", "nv12", ""}, Case{"hevc_repeat_headers", "nv12", ""},
                                         Case{"hevc_aud", "nv12", ""}, Case{"hevc_main10", "p010", ""},
                                         Case{"h264_bpyramid", "nv12", "0.7"}, Case{"h264_main", "nv12", "0.5"},
                                         Case{"hevc_open_gop", "nv12", "0.9"}, Case{"hevc_main10", "p010", "0.3"}),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name) + (info.param.seek[0] != '\0' ? "_seek" : "");
                         });

// Streams the session cannot take are refused with an error, never decoded
// into wrong pictures.
TEST(DecodeRefusal, InterlacedAnd422) {
  for (const char* name : {"h264_tff", "h264_422"}) {
    const std::string file = fixture(name);
    if (FILE* f = std::fopen(file.c_str(), "rb")) {
      std::fclose(f);
    } else {
      GTEST_SKIP();
    }
    EXPECT_TRUE(velio_frames(file, "2>/dev/null").empty()) << name;
  }
}

}  // namespace
