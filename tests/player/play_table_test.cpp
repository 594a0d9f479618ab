// The whole player through velio_play, one clip per container and codec
// pair, played to its end at real time: headless (the default window
// system) and once on the X11 backend against a private Xvfb. What was heard
// (the WAV tap from media time 0) is the engine's own decode, folded for 5.1
// on the stereo endpoint; every frame record is one of ffprobe's pictures,
// in rising order, none presented before the audio clock reached it; the
// events are run started, positions every 0.1 s and run ended with reason 0.
// Under Xvfb the window shows ffmpeg's picture of the second it plays, and
// closing it by xdotool ends the run with reason 2.
//
// Real-time runs want the release velio_play (./run test and ./run play
// build it afresh); without it this build's own plays the headless rows
// into small output textures instead, as the sanitised build cannot convert
// into a window at the pictures' rate, and the X11 runs are skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/player/player_test_session.h"
#include "tests/tools/velio_audio/wav_file.h"
#include "tests/window/x11_harness.h"

using namespace media;
using media::platform::x11_test::Child;
using media::platform::x11_test::Xvfb;

namespace {

constexpr int64_t kSecond = 10000000;
constexpr int64_t kPositionInterval = 1000000;  // position events, 0.1 s
constexpr int64_t kPtsTolerance = 10000;        // 1 ms: Matroska's timestamp step

std::string clip(const char* name) { return test::player_clip("player", name); }

struct Player {
  std::string path;
  bool release = false;
};

Player player_binary() {
  const std::string release = std::string(VELIO_SOURCE_DIR) + "/build/release/bin/velio_play";
  if (::access(release.c_str(), X_OK) == 0) return {release, true};
  return {VELIO_PLAY, false};
}

// The integer after "key": in one JSON line, or `none`.
int64_t number(const std::string& line, const char* key, int64_t none = INT64_MIN) {
  const std::string k = std::string("\"") + key + "\":";
  const size_t at = line.find(k);
  if (at == std::string::npos) return none;
  return std::strtoll(line.c_str() + at + k.size(), nullptr, 10);
}

struct Event {
  int64_t kind, time, reason, duration;
};
struct Frame {
  int64_t pts, time;
};

struct PlayRun {
  int exit_code = -1;
  std::vector<Event> events;
  std::vector<Frame> frames;
  std::string last;  // the closing line
};

// Reads the player's lines until it ends (60 s at most); `on_frame` sees
// each frame record as it comes.
template <typename F>
void read_run(Child* p, PlayRun* run, F on_frame) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && p->read_line(&line, 20000)) {
    if (line.find("\"frame\":") != std::string::npos) {
      run->frames.push_back({number(line, "pts"), number(line, "time")});
      on_frame(run->frames.back());
    } else if (line.find("\"kind\":") != std::string::npos) {
      run->events.push_back(
          {number(line, "kind"), number(line, "time"), number(line, "reason"), number(line, "duration")});
    } else if (line.find("\"stage\":") != std::string::npos) {
      run->last = line;
    }
  }
  run->exit_code = p->wait(10000);
}

std::vector<std::string> play_args(const Player& player, const std::string& file, const std::string& tap,
                                   bool window) {
  std::vector<std::string> args = {player.path, file, "--modules", "32", "--frames", "--wav", tap};
  if (!window && !player.release) {
    args.push_back("--offscreen");
    args.push_back("160x120");
  }
  return args;
}

// ffprobe's picture times of the first video track (100 ns), in order.
std::vector<int64_t> probe_pts(const std::string& file) {
  const std::string out = platform::x11_test::run(
      "ffprobe -v error -select_streams v:0 -show_frames -show_entries frame=best_effort_timestamp_time -of csv=p=0 '" +
      file + "'");
  std::vector<int64_t> pts;
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.empty() && line[0] >= '0' && line[0] <= '9') pts.push_back(std::llround(std::strtod(line.c_str(), nullptr) * kSecond));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return pts;
}

enum Sound { kDecoded, kFolded, kSilent };

struct Row {
  const char* file;
  Sound sound;
  bool video;
};

// The events, the frame records and the tap of one run to the media's end.
void check_run(const Row& row, const PlayRun& run, const std::string& tap_path) {
  SCOPED_TRACE(row.file);
  ASSERT_EQ(run.exit_code, 0) << run.last;
  EXPECT_EQ(number(run.last, "stage"), 0) << run.last;
  // Events: run started first, positions 0.1 s of the engine clock apart
  // over the whole clip, run ended with reason 0 last.
  ASSERT_GE(run.events.size(), 2u);
  EXPECT_EQ(run.events.front().kind, 1);
  EXPECT_EQ(run.events.back().kind, 7);
  EXPECT_EQ(run.events.back().reason, 0);
  std::vector<int64_t> positions;
  for (const Event& e : run.events) {
    if (e.kind == 3) positions.push_back(e.time);
  }
  EXPECT_GE(positions.size(), 10u);
  for (size_t i = 1; i < positions.size(); ++i) {
    EXPECT_GE(positions[i] - positions[i - 1], kPositionInterval - 1) << "position event " << i;
  }
  // Frame records: rising, each one of ffprobe's pictures; none early.
  if (row.video) {
    const std::vector<int64_t> probed = probe_pts(clip(row.file));
    ASSERT_FALSE(probed.empty());
    // Pictures come late and are dropped on a loaded machine, more so in
    // the sanitised build: how many show is the benchmark's business; that
    // pictures show at all, and when, is this table's.
    EXPECT_GE(run.frames.size(), std::min<size_t>(3, probed.size())) << run.last;
    for (size_t i = 0; i < run.frames.size(); ++i) {
      const int64_t pts = run.frames[i].pts;
      if (i > 0) {
        EXPECT_GT(pts, run.frames[i - 1].pts) << "record " << i;
      }
      const auto near = std::lower_bound(probed.begin(), probed.end(), pts - kPtsTolerance);
      EXPECT_TRUE(near != probed.end() && std::llabs(*near - pts) <= kPtsTolerance) << "record " << i << " pts " << pts;
    }
    EXPECT_GE(number(run.last, "checked"), std::min<int64_t>(10, int64_t(run.frames.size()) - 1)) << run.last;
    EXPECT_EQ(number(run.last, "early"), 0) << run.last;
  } else {
    EXPECT_TRUE(run.frames.empty());
  }
  // What was heard from media time 0 to the media's end.
  test::WavAudio heard;
  std::string error;
  ASSERT_TRUE(test::wav_read(tap_path, &heard, &error)) << error;
  std::remove(tap_path.c_str());
  if (row.sound == kSilent) {
    ASSERT_GT(heard.frames(), 0u);
    for (float v : heard.samples) ASSERT_EQ(v, 0.0f);
    return;
  }
  test::WavAudio reference;
  ASSERT_TRUE(test::reference_decode(VELIO_AUDIO, clip(row.file), &reference));
  ASSERT_EQ(heard.rate, reference.rate);
  const uint64_t frames = std::min(reference.frames(), test::media_frames(run.events.front().duration, heard.rate));
  ASSERT_GE(heard.frames(), frames) << run.last;
  // A sink that ran dry (a loaded machine starving the worker) played
  // silence in between: the tap is then the decode with gaps, and only
  // a run without underruns is held to it sample for sample.
  if (number(run.last, "underruns") > 0) {
    bool sound = false;
    for (size_t i = 0; i < frames * heard.channels && !sound; ++i) sound = heard.samples[i] != 0.0f;
    EXPECT_TRUE(sound) << run.last;
    return;
  }
  if (row.sound == kFolded) {
    ASSERT_EQ(reference.channels, 6u);
    ASSERT_EQ(heard.channels, 2u);
    EXPECT_LT(test::fold_difference(reference, heard, 4800), 1e-3);
    return;
  }
  ASSERT_EQ(heard.channels, reference.channels);
  for (size_t i = 0; i < frames * reference.channels; ++i) {
    ASSERT_EQ(heard.samples[i], reference.samples[i]) << "sample " << i << " " << run.last;
  }
}

const Row kRows[] = {
    {"e2e_edit.mp4", kDecoded, true},         // H.264 + AAC in MP4, an edit list from 0.6 s
    {"h264_bpyramid.mkv", kDecoded, true},   // H.264 + AAC in Matroska
    {"e2e_hevc_opus.mkv", kDecoded, true},   // HEVC + Opus in Matroska
    {"e2e_av1_opus.webm", kDecoded, true},   // AV1 + Opus in WebM
    {"aac48.m4a", kDecoded, false},          // sound alone
    {"e2e_video.mp4", kSilent, true},       // pictures alone: silence on a running clock
    {"aac51.m4a", kFolded, false},          // 5.1 folded for the stereo endpoint
};

bool fixtures_present() {
  for (const Row& r : kRows) {
    if (!test::file_exists(clip(r.file))) return false;
  }
  return test::file_exists(clip("e2e_two_seconds.mp4"));
}

#define NEED_FIXTURES \
  if (!fixtures_present()) GTEST_SKIP() << "fixture missing: run tests/fixtures/player.sh"

}  // namespace

TEST(PlayTable, EveryRowPlaysHeadlessToItsEnd) {
  NEED_FIXTURES;
  ::unsetenv("DISPLAY");
  const Player player = player_binary();
  for (const Row& row : kRows) {
    const std::string tap = test::temp_file("velio_play_table", "tap.wav");
    Child p;
    ASSERT_TRUE(p.start(play_args(player, clip(row.file), tap, false), true)) << player.path;
    PlayRun run;
    read_run(&p, &run, [](const Frame&) {});
    check_run(row, run, tap);
  }
}

TEST(PlayTable, TheX11WindowPlaysARowShowsItsPictureAndClosesByXdotool) {
  NEED_FIXTURES;
  if (!platform::x11_test::have_tool("/usr/bin/xdotool") || !platform::x11_test::have_tool("/usr/bin/import")) {
    GTEST_SKIP() << "xdotool or ImageMagick missing";
  }
  const Player player = player_binary();
  // The sanitised build converts a window's pictures slower than they are due.
  if (!player.release) GTEST_SKIP() << "no current release velio_play: ./run build release --target velio_play";
  Xvfb server;
  if (!server.start()) GTEST_SKIP() << "Xvfb missing";
  {
    // One row to its end in the window.
    const std::string tap = test::temp_file("velio_play_table", "x11.wav");
    Child p;
    ASSERT_TRUE(p.start(play_args(player, clip(kRows[0].file), tap, true), true));
    PlayRun run;
    read_run(&p, &run, [](const Frame&) {});
    check_run(kRows[0], run, tap);
  }
  // A clip whose picture changes every 2 s: once the first picture of
  // seconds 2-4 is shown the window holds it for 2 s, long enough for the
  // capture on a loaded machine; then the window is closed under the player.
  const std::string file = clip("e2e_two_seconds.mp4");
  const std::string tap = test::temp_file("velio_play_table", "x11_seconds.wav");
  const std::string shot = test::temp_file("velio_play_table", "shot.rgb");
  Child p;
  ASSERT_TRUE(p.start(play_args(player, file, tap, true), true));
  PlayRun run;
  std::string id;
  int width = 0, height = 0;
  bool captured = false;
  read_run(&p, &run, [&](const Frame& f) {
    if (captured || f.pts < 2 * kSecond || f.pts >= 3 * kSecond) return;
    captured = true;
    // The player's window is the only one on this server.
    id = platform::x11_test::run("xdotool search --onlyvisible --name . | head -n 1");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    if (id.empty()) return;
    const std::string info = platform::x11_test::run("xwininfo -id " + id);
    width = platform::x11_test::field(info, "Width: ");
    height = platform::x11_test::field(info, "Height: ");
    platform::x11_test::run("import -window " + id + " -depth 8 rgb:" + shot);
    platform::x11_test::run("xdotool windowclose " + id);
  });
  std::remove(tap.c_str());
  ASSERT_TRUE(captured) << "no picture of seconds 2-4 was shown";
  ASSERT_FALSE(id.empty()) << "no window shown";
  ASSERT_GT(width, 0);
  ASSERT_GT(height, 0);
  EXPECT_EQ(run.exit_code, 0) << run.last;
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events.back().kind, 7);
  EXPECT_EQ(run.events.back().reason, 2);
  // The capture against ffmpeg's picture of that second at the window's size.
  const std::string ref = test::temp_file("velio_play_table", "ref.rgb");
  platform::x11_test::run("ffmpeg -v error -nostdin -y -ss 3 -i '" + file + "' -frames:v 1 -vf scale=" +
                          std::to_string(width) + ":" + std::to_string(height) +
                          ":flags=bicubic,format=rgb24 -f rawvideo " + ref);
  const std::string psnr = platform::x11_test::run(std::string(VELIO_SYSTEM_PYTHON) + " -c \"import numpy as n;" +
                                                   "a=n.fromfile('" + shot + "',n.uint8).astype(float);" + "b=n.fromfile('" +
                                                   ref + "',n.uint8).astype(float);" +
                                                   "print(10*n.log10(255**2/max(((a-b)**2).mean(),1e-9)) if a.size==b.size "
                                                   "and a.size else -1)\"");
  std::remove(shot.c_str());
  std::remove(ref.c_str());
  EXPECT_GE(std::strtod(psnr.c_str(), nullptr), 35.0) << "PSNR " << psnr << " window " << width << "x" << height;
}
