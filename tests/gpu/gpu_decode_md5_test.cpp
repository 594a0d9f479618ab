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

std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  const int code = pclose(p);
  if (status != nullptr) *status = code;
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

std::vector<Picture> velio_frames(const std::string& file, const std::string& extra, int* status = nullptr) {
  std::vector<Picture> pictures;
  const std::string out = run(std::string(VELIO_DUMP) + " frames '" + file + "' " + extra, status);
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

// pts (100 ns) -> md5 of ffmpeg's decode, in its own time base; with a seek,
// what ffmpeg outputs after seeking there, on the file's own timeline.
std::map<long long, std::string> ffmpeg_frames(const std::string& file, const std::string& pix_fmt,
                                               const std::string& seek = "") {
  std::map<long long, std::string> frames;
  const std::string from = seek.empty() ? "" : "-ss " + seek + " -copyts ";
  const std::string out = run("ffmpeg -v error -nostdin " + from + "-i '" + file + "' -map 0:v:0 -f framemd5 -pix_fmt " +
                              pix_fmt + " -fps_mode passthrough - 2>/dev/null");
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

std::string fixture(const char* name, const char* extension = ".mp4") {
  return std::string(VELIO_FIXTURE_DIR) + "/video/" + name + extension;
}

bool present(const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (f != nullptr) std::fclose(f);
  return f != nullptr;
}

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

// Seeks that land on a sync sample which is not an IDR picture: an open-GOP
// I picture or an intra-refresh P picture with a recovery point SEI, in MP4
// and remuxed to Matroska. Every picture shown is one ffmpeg outputs after
// the same seek, with its bytes; the ones decoded before (behind the target,
// or before the recovery point) are decode-only. velio decides what to show
// in decoding order, when a picture is submitted, so a picture decoded
// before the recovery point stays hidden even where it follows that point
// in output order (ffmpeg shows it): `hidden` counts those. When ffmpeg has
// nothing to show after the seek (the recovery point lies beyond the end),
// neither has velio, and its dump fails.
struct SeekCase {
  const char* name;
  const char* extension;
  const char* seek;
  size_t hidden;
};

class RecoveryPointSeek : public testing::TestWithParam<SeekCase> {};

TEST_P(RecoveryPointSeek, ShowsWhatFfmpegShows) {
  const SeekCase& c = GetParam();
  const std::string file = fixture(c.name, c.extension);
  if (!present(file)) GTEST_SKIP() << "fixture missing: run tests/fixtures/video.sh";
  int status = -1;
  const std::vector<Picture> ours = velio_frames(file, std::string("--seek ") + c.seek + " 2>/dev/null", &status);
  const std::map<long long, std::string> theirs = ffmpeg_frames(file, "nv12", c.seek);
  ASSERT_FALSE(ours.empty()) << "nothing decoded";
  EXPECT_EQ(status == 0, !theirs.empty());
  size_t shown = 0;
  for (const Picture& p : ours) {
    if (p.decode_only != 0) continue;
    ++shown;
    auto it = theirs.find(p.pts);
    ASSERT_NE(it, theirs.end()) << "ffmpeg shows no picture at pts " << p.pts;
    EXPECT_EQ(p.md5, it->second) << "pts " << p.pts;
  }
  EXPECT_EQ(shown + c.hidden, theirs.size());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RecoveryPointSeek,
                         testing::Values(SeekCase{"h264_open_gop", ".mp4", "1.37", 0},
                                         SeekCase{"h264_open_gop", ".mkv", "1.37", 0},
                                         SeekCase{"h264_open_gop", ".mp4", "2.41", 0},
                                         SeekCase{"h264_intra_refresh", ".mp4", "1.37", 1},
                                         SeekCase{"h264_intra_refresh", ".mkv", "1.37", 1},
                                         SeekCase{"h264_intra_refresh", ".mp4", "3.3", 0}),
                         [](const testing::TestParamInfo<SeekCase>& info) {
                           std::string name = std::string(info.param.name) + "_" + (info.param.extension + 1) + "_" +
                                              info.param.seek;
                           for (char& ch : name) ch = ch == '.' ? '_' : ch;
                           return name;
                         });

// A decode that shows no picture is a failure, never an empty success: a
// target beyond the last picture decodes the last GOP for nothing.
TEST(DecodeNothingShown, ExitsNonZero) {
  const std::string file = fixture("h264_main");
  if (!present(file)) GTEST_SKIP();
  int status = 0;
  const std::vector<Picture> ours = velio_frames(file, "--seek 30 2>/dev/null", &status);
  EXPECT_NE(status, 0);
  for (const Picture& p : ours) EXPECT_EQ(p.decode_only, 1) << "pts " << p.pts;
}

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
