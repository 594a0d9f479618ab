// The stream lines printed after the open, against ffprobe -show_streams on
// a table of fixtures: size, NV12 or P010 by pix_fmt, reorder depth by
// has_b_frames, sample aspects, colour names (mapped by this test's own
// table from ffprobe's names) and the container. A file without a picture
// track prints the music-mode line alone and its run exits 0.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "engine/host/engine_handle.h"
#include "engine/platform/audio/audio_endpoint.h"
#include "engine/player/player_open.h"
#include "engine/player/player_session.h"
#include "programs/player/report.h"
#include "tests/player_program/program_test_support.h"

namespace media::test {
namespace {

std::string clip(const std::string& name) { return std::string(VELIO_FIXTURE_DIR) + "/velio_player/" + name; }

struct SessionBlock {
  alignas(64) uint8_t bytes[core::kPlayerSessionStorageBytes];
};

// The three lines of an open of `path` in a headless session.
std::string stream_lines(const std::string& path) {
  platform::audio_system_set_backend(platform::AudioBackend::Virtual);
  std::unique_ptr<SessionBlock> block(new SessionBlock);
  player::PlayerSession* s = player::player_session_init(block->bytes, nullptr);
  player::PlayerOpenConfig c;
  player::open_config_init(c);
  c.show_window = 0;
  c.module_mask = 4 | 32;
  std::string text;
  if (player::player_open(s, path.c_str(), &c)) {
    std::FILE* f = std::tmpfile();
    program::report_stream_lines(s, f);
    std::rewind(f);
    char buffer[2048];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
    player::player_session_close(s);
  }
  player::player_session_destroy(s);
  s->~PlayerSession();
  return text;
}

// "key=value" lines of ffprobe for the first video stream.
std::map<std::string, std::string> probe(const std::string& path) {
  std::string out;
  run_command("ffprobe -v error -select_streams v:0 -show_streams '" + path + "'", &out);
  std::map<std::string, std::string> fields;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return fields;
}

// ffprobe's colour names to the report's.
const std::map<std::string, std::string> kPrimaries = {{"bt709", "BT.709"}, {"bt2020", "BT.2020"},
                                                       {"smpte170m", "SMPTE 170M (525)"}};
const std::map<std::string, std::string> kTransfers = {{"bt709", "BT.709"}, {"smpte2084", "PQ"},
                                                       {"arib-std-b67", "HLG"}};
const std::map<std::string, std::string> kMatrices = {{"bt709", "BT.709"}, {"bt2020nc", "BT.2020 NCL"},
                                                      {"smpte170m", "BT.601 (525)"}};

TEST(PlayerStreamLines, AgreeWithFfprobe) {
  struct Row {
    const char* name;
    const char* container;
  };
  const Row rows[] = {{"playback_fixture.mp4", "ISO BMFF"},
                      {"playback_fixture.mkv", "Matroska"},
                      {"playback_pq.mp4", "ISO BMFF"},
                      {"constant_colour.mp4", "ISO BMFF"}};
  for (const Row& row : rows) {
    const std::string path = clip(row.name);
    if (!file_exists(path)) GTEST_SKIP() << "fixtures missing: run tests/fixtures/make.sh";
    const std::string lines = stream_lines(path);
    auto f = probe(path);
    ASSERT_FALSE(f.empty()) << row.name;
    const bool ten_bit = f["pix_fmt"].find("10") != std::string::npos;
    const std::string codec = f["codec_name"] == "hevc" ? "HEVC" : "H.264";
    const std::string stream = "Stream: " + codec + " " + f["width"] + "x" + f["height"] + " " +
                               (ten_bit ? "10-bit P010" : "8-bit NV12") + ", reorder depth " + f["has_b_frames"] +
                               " (" + row.container + ")\n";
    EXPECT_NE(lines.find(stream), std::string::npos) << row.name << ": " << stream << lines;
    const std::string size = f["width"] + "x" + f["height"];
    EXPECT_NE(lines.find(" = " + size + " of "), std::string::npos) << lines;
    EXPECT_NE(lines.find("shown as " + size + "\n"), std::string::npos) << lines;
    const std::string sar = f["sample_aspect_ratio"];
    if (sar.empty() || sar == "N/A" || sar == "1:1") {
      EXPECT_NE(lines.find("sample aspect 1:1 (square;"), std::string::npos) << lines;
    }
    if (kPrimaries.count(f["color_primaries"]) != 0) {
      const std::string colour = "Colour: primaries " + kPrimaries.at(f["color_primaries"]) + ", transfer " +
                                 kTransfers.at(f["color_transfer"]) + ", matrix " + kMatrices.at(f["color_space"]) +
                                 ", " + (f["color_range"] == "pc" ? "full" : "limited") + " range";
      EXPECT_NE(lines.find(colour), std::string::npos) << colour << "\n" << lines;
    }
  }
}

TEST(PlayerStreamLines, MusicFileHasTheMusicModeLineAlone) {
  const std::string path = clip("playback_music.m4a");
  if (!file_exists(path)) GTEST_SKIP() << "fixtures missing: run tests/fixtures/make.sh";
  EXPECT_EQ(stream_lines(path), "Stream: no picture track: music mode (AAC alone)\n");
  // The line names the sound it plays.
  const std::string opus = std::string(VELIO_FIXTURE_DIR) + "/player/opus.mkv";
  if (file_exists(opus)) {
    EXPECT_EQ(stream_lines(opus), "Stream: no picture track: music mode (Opus alone)\n");
  }
  // The whole run: no picture, and still exit code 0. Without a test a
  // local file starts a folder session, so the file plays alone from a
  // folder of its own, its ledger in a scratch data folder. (Served over the
  // loopback it would meet the transfer rule of two range requests, which a
  // file this small never needs.)
  const std::string dir = program_scratch("music_alone");
  ASSERT_FALSE(dir.empty());
  write_bytes(dir + "/playback_music.m4a", file_bytes(path));
  std::string out;
  const std::string player = std::string(VELIO_FIXTURE_DIR) + "/../bin/velio_player";
  EXPECT_EQ(run_command("env -u DISPLAY VELIO_AUDIO_BACKEND=virtual XDG_DATA_HOME='" + dir + "' '" + player + "' '" +
                            dir + "/playback_music.m4a' 2>/dev/null",
                        &out),
            0)
      << out;
  EXPECT_NE(out.find("Session file 1: playback_music.m4a: "), std::string::npos) << out;
  EXPECT_NE(out.find(" frames=0 "), std::string::npos) << out;
  EXPECT_EQ(out.find("Session file 2"), std::string::npos) << out;
  remove_tree(dir);
}

}  // namespace
}  // namespace media::test
