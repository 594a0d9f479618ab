// velio_dump frames on AV1 in MP4, Matroska and WebM: every picture, read
// back from the upload session's surfaces, equals ffmpeg's libdav1d decode of
// the same file at the same presentation time; pictures come out in
// presentation order, and a seek starts at the sync sample at or before the
// target with the earlier pictures flagged decode_only. H.264 and HEVC
// remuxed into Matroska decode as they do from MP4.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/mf/av1_test_support.h"

namespace {

using namespace media::test;

struct Picture {
  long long pts;
  int decode_only;
  int width;
  int height;
  std::string format;
  std::string md5;
};

std::string json_field(const std::string& line, const std::string& key) {
  const std::string tag = "\"" + key + "\":";
  size_t at = line.find(tag);
  if (at == std::string::npos) return "";
  at += tag.size();
  if (line[at] == '"') return line.substr(at + 1, line.find('"', at + 1) - at - 1);
  return line.substr(at, line.find_first_of(",}", at) - at);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The tool's pictures and its exit code (a sanitizer report makes it nonzero).
std::vector<Picture> velio_frames(const std::string& file, const std::string& extra, int* exit_code) {
  std::vector<std::string> lines =
      lines_of(run(std::string(VELIO_DUMP) + " frames '" + file + "' " + extra + " 2>/dev/null; echo \"exit $?\""));
  *exit_code = -1;
  if (!lines.empty() && lines.back().rfind("exit ", 0) == 0) {
    *exit_code = std::stoi(lines.back().substr(5));
    lines.pop_back();
  }
  std::vector<Picture> pictures;
  for (const std::string& line : lines) {
    pictures.push_back(Picture{std::stoll(json_field(line, "pts")), std::stoi(json_field(line, "decode_only")),
                               std::stoi(json_field(line, "width")), std::stoi(json_field(line, "height")),
                               json_field(line, "format"), json_field(line, "md5")});
  }
  return pictures;
}

// pts (100 ns) -> md5 of ffmpeg's decode of the first video stream.
std::map<long long, std::string> ffmpeg_frames(const std::string& file, const std::string& decoder,
                                               const std::string& pix_fmt) {
  std::map<long long, std::string> frames;
  long long num = 1, den = 1;
  for (const std::string& line : lines_of(run("ffmpeg -v error -nostdin " + decoder + " -i '" + file +
                                              "' -map 0:v:0 -f framemd5 -pix_fmt " + pix_fmt +
                                              " -fps_mode passthrough - 2>/dev/null"))) {
    if (line.rfind("#tb 0:", 0) == 0) std::sscanf(line.c_str(), "#tb 0: %lld/%lld", &num, &den);
    if (line[0] == '#') continue;
    long long stream, dts, pts, duration, size;
    char hash[64];
    if (std::sscanf(line.c_str(), "%lld, %lld, %lld, %lld, %lld, %63s", &stream, &dts, &pts, &duration, &size, hash) == 6)
      frames[pts * 10000000LL * num / den] = hash;
  }
  return frames;
}

bool exists(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f != nullptr) std::fclose(f);
  return f != nullptr;
}

// Every picture against ffmpeg's at its pts; with a seek, the pictures start
// at `first_pts` (the sync sample) and those before `target` are decode-only.
void expect_matches(const std::vector<Picture>& ours, const std::map<long long, std::string>& theirs,
                    const std::string& format, long long target, long long first_pts) {
  ASSERT_FALSE(ours.empty());
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(ours.front().pts, first_pts);
  size_t from_first = 0;
  for (const auto& [pts, md5] : theirs) from_first += pts >= first_pts;
  EXPECT_EQ(ours.size(), from_first);
  for (const Picture& p : ours) {
    EXPECT_EQ(p.format, format);
    const auto it = theirs.find(p.pts);
    ASSERT_NE(it, theirs.end()) << "no ffmpeg picture at pts " << p.pts;
    EXPECT_EQ(p.md5, it->second) << "pts " << p.pts;
    EXPECT_EQ(p.decode_only, p.pts < target ? 1 : 0) << "pts " << p.pts;
  }
}

struct Case {
  const char* file;
  int ten_bit;
  const char* seek;     // empty: from the start
  long long first_pts;  // the sync sample at or before the seek target
  int width;
  int height;
};

class Av1DumpFrames : public testing::TestWithParam<Case> {};

TEST_P(Av1DumpFrames, EveryPictureLikeFfmpegInPresentationOrder) {
  const Case& c = GetParam();
  const std::string file = fixture(c.file);
  if (!exists(file)) GTEST_SKIP() << "run tests/fixtures/av1.sh first";
  const std::string seek = c.seek[0] == '\0' ? "" : std::string("--seek ") + c.seek;
  int exit_code = 0;
  const std::vector<Picture> ours = velio_frames(file, seek, &exit_code);
  EXPECT_EQ(exit_code, 0);
  const long long target = c.seek[0] == '\0' ? 0 : static_cast<long long>(std::stod(c.seek) * 1e7 + 0.5);
  expect_matches(ours, ffmpeg_frames(file, "-c:v libdav1d", c.ten_bit ? "p010le" : "nv12"),
                 c.ten_bit ? "p010" : "nv12", target, c.first_pts);
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i].width, c.width);
    EXPECT_EQ(ours[i].height, c.height);
    if (i > 0) {
      EXPECT_GT(ours[i].pts, ours[i - 1].pts);
    }
  }
}

// The clips are 10 pictures at 25 per second with sync samples at 0 and 0.32 s.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, Av1DumpFrames,
    testing::Values(Case{"av1_8bit.mp4", 0, "", 0, 176, 144}, Case{"av1_8bit.mkv", 0, "", 0, 176, 144},
                    Case{"av1_8bit.webm", 0, "", 0, 176, 144}, Case{"av1_10bit.mp4", 1, "", 0, 176, 144},
                    Case{"av1_10bit.mkv", 1, "", 0, 176, 144}, Case{"av1_10bit.webm", 1, "", 0, 176, 144},
                    Case{"av1_odd.mp4", 0, "", 0, 174, 98}, Case{"av1_odd.mkv", 0, "", 0, 174, 98},
                    Case{"av1_8bit.mp4", 0, "0.35", 3200000, 176, 144},
                    Case{"av1_8bit.mkv", 0, "0.2", 0, 176, 144},
                    Case{"av1_10bit.webm", 1, "0.33", 3200000, 176, 144},
                    Case{"av1_10bit.mp4", 1, "0.32", 3200000, 176, 144}),
    [](const testing::TestParamInfo<Case>& info) {
      std::string name = info.param.file;
      for (char& ch : name)
        if (ch == '.') ch = '_';
      return name + (info.param.seek[0] != '\0' ? "_seek" + std::to_string(info.index) : "");
    });

// A layout the upload surfaces cannot hold is refused with an error, never
// decoded into wrong pictures.
TEST(Av1DumpFramesRefusal, FourFourFour) {
  const std::string file = fixture("av1_444.mkv");
  if (!exists(file)) GTEST_SKIP() << "run tests/fixtures/av1.sh first";
  int exit_code = 0;
  EXPECT_TRUE(velio_frames(file, "", &exit_code).empty());
  EXPECT_EQ(exit_code, 1);
}

// The Matroska reader's samples (block timestamps, no decode times) drive
// the H.264 and HEVC decode as the MP4 reader's do.
TEST(DumpFramesMatroska, H264AndHevcRemuxed) {
  struct Remux {
    const char* name;
    const char* pix_fmt;
    const char* format;
    const char* seek;
  };
  // A remux and ffmpeg's decode of it serve every row of its stream; the
  // remux goes when the test ends.
  struct Remuxed {
    Remuxed() = default;
    Remuxed(const Remuxed&) = delete;
    Remuxed& operator=(const Remuxed&) = delete;
    ~Remuxed() {
      if (!file.empty()) std::remove(file.c_str());
    }
    std::string file;
    std::map<long long, std::string> theirs;
  };
  std::map<std::string, Remuxed> remuxed;
  for (const Remux& r : {Remux{"h264_bpyramid", "nv12", "nv12", ""}, Remux{"hevc_main10", "p010le", "p010", ""},
                         Remux{"h264_bpyramid", "nv12", "nv12", "0.7"}}) {
    SCOPED_TRACE(r.name);
    const std::string source = std::string(VELIO_FIXTURE_DIR) + "/video/" + r.name + ".mp4";
    if (!exists(source)) GTEST_SKIP() << "run tests/fixtures/video.sh first";
    Remuxed& m = remuxed[r.name];
    if (m.file.empty()) {
      m.file = testing::TempDir() + "velio_dump_" + std::to_string(getpid()) + "_" + r.name + ".mkv";
      run("ffmpeg -v error -nostdin -y -i '" + source + "' -map 0:v:0 -c copy '" + m.file + "' 2>/dev/null");
      m.theirs = ffmpeg_frames(m.file, "", r.pix_fmt);
    }
    const std::string& file = m.file;
    const std::map<long long, std::string>& theirs = m.theirs;
    const std::string seek = r.seek[0] == '\0' ? "" : std::string("--seek ") + r.seek;
    int exit_code = 0;
    const std::vector<Picture> ours = velio_frames(file, seek, &exit_code);
    const std::vector<Picture> from_mp4 = velio_frames(source, seek, &exit_code);
    EXPECT_EQ(exit_code, 0);
    const long long target = r.seek[0] == '\0' ? 0 : static_cast<long long>(std::stod(r.seek) * 1e7 + 0.5);
    ASSERT_FALSE(ours.empty());
    if (r.seek[0] == '\0') {
      EXPECT_EQ(ours.size(), theirs.size());
    }
    // The MP4 path is checked against ffmpeg by the GPU suite: the same
    // pictures, seek included.
    EXPECT_EQ(ours.size(), from_mp4.size());
    for (const Picture& p : ours) {
      EXPECT_EQ(p.format, r.format);
      const auto it = theirs.find(p.pts);
      ASSERT_NE(it, theirs.end()) << "no ffmpeg picture at pts " << p.pts;
      EXPECT_EQ(p.md5, it->second) << "pts " << p.pts;
      EXPECT_EQ(p.decode_only, p.pts < target ? 1 : 0) << "pts " << p.pts;
    }
  }
}

}  // namespace
