// The run loop's self-test scenarios, each played through velio_play
// --selftest NAME on the clips of tests/fixtures/player_selftest.sh: what the
// scenario injected, and what the player did with it, read from the records
// the tool prints after the run (the ones the player program's checks read).
// Headless runs draw into small output textures unless the release
// velio_play is current; the resize runs under a private Xvfb and is
// measured there by xwininfo while it plays.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "engine/player/selftest_scenarios.h"
#include "engine/render/control_dock.h"
#include "tests/player/player_test_session.h"
#include "tests/window/x11_harness.h"

using namespace media;
using media::platform::x11_test::Child;
using media::platform::x11_test::Xvfb;

namespace {

constexpr int64_t kSecond = 10000000;
constexpr int64_t kFrame = 400000;  // 25 fps

std::string clip(const char* name) { return test::player_clip("player_selftest", name); }

bool release_player(std::string* path) {
  const std::string release = std::string(VELIO_SOURCE_DIR) + "/build/release/bin/velio_play";
  const bool current = ::access(release.c_str(), X_OK) == 0;
  *path = current ? release : std::string(VELIO_PLAY);
  return current;
}

int64_t number(const std::string& line, const char* key, int64_t none = INT64_MIN) {
  const std::string k = std::string("\"") + key + "\":";
  const size_t at = line.find(k);
  if (at == std::string::npos) return none;
  return std::strtoll(line.c_str() + at + k.size(), nullptr, 10);
}

double real(const std::string& line, const char* key) {
  const std::string k = std::string("\"") + key + "\":";
  const size_t at = line.find(k);
  return at == std::string::npos ? NAN : std::strtod(line.c_str() + at + k.size(), nullptr);
}

std::string text(const std::string& line, const char* key) {
  const std::string k = std::string("\"") + key + "\":\"";
  const size_t at = line.find(k);
  if (at == std::string::npos) return "";
  const size_t end = line.find('"', at + k.size());
  return line.substr(at + k.size(), end - at - k.size());
}

// The numbers of a JSON array value.
std::vector<int64_t> numbers(const std::string& line, const char* key) {
  std::vector<int64_t> out;
  const std::string k = std::string("\"") + key + "\":[";
  size_t at = line.find(k);
  if (at == std::string::npos) return out;
  at += k.size();
  while (at < line.size() && line[at] != ']') {
    char* end = nullptr;
    out.push_back(std::strtoll(line.c_str() + at, &end, 10));
    at = size_t(end - line.c_str());
    if (line[at] == ',') ++at;
  }
  return out;
}

struct ScenarioRun {
  int exit_code = -1;
  std::vector<std::string> events;             // kind lines
  std::map<std::string, std::vector<std::string>> records;  // by "record"
  std::vector<std::string> commands;           // scripted command lines
  std::string last;                            // the stage line
  std::string selftest;                        // the closing selftest line
  std::string snapshot;                        // the snapshot's line
};

// One run to its end (60 s at most); `during` is called every 50 ms while it plays.
template <typename F>
ScenarioRun play(const std::vector<std::string>& extra, F during) {
  std::string player;
  const bool release = release_player(&player);
  std::vector<std::string> args = {player};
  args.insert(args.end(), extra.begin(), extra.end());
  const char* display = std::getenv("DISPLAY");
  if (!release && (display == nullptr || display[0] == '\0')) {
    args.push_back("--offscreen");
    args.push_back("160x120");
  }
  ScenarioRun run;
  Child p;
  if (!p.start(args, true)) return run;
  std::string line;
  // A bound, not a speed: an instrumented run on a loaded machine can take
  // several times its quiet length.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  bool ended = false;
  auto looked = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    const bool got = p.read_line(&line, 20);
    // The lines stream in while it plays: `during` goes by the clock.
    if (!ended && std::chrono::steady_clock::now() - looked >= std::chrono::milliseconds(20)) {
      during();
      looked = std::chrono::steady_clock::now();
    }
    if (!got) {
      if (ended) break;
      // Once it has ended, what it wrote last is still to be read.
      run.exit_code = p.wait(0);
      ended = run.exit_code != -1;
      continue;
    }
    const std::string record = text(line, "record");
    if (!record.empty()) {
      run.records[record].push_back(line);
    } else if (line.find("\"snapshot\":") != std::string::npos) {
      run.snapshot = line;
    } else if (line.find("\"selftest\":") != std::string::npos) {
      run.selftest = line;
    } else if (line.find("\"command\":") != std::string::npos) {
      run.commands.push_back(line);
    } else if (line.find("\"stage\":") != std::string::npos) {
      run.last = line;
    } else if (line.find("\"kind\":") != std::string::npos) {
      run.events.push_back(line);
    }
  }
  if (!ended) run.exit_code = p.wait(10000);
  return run;
}

ScenarioRun play(const std::vector<std::string>& extra) {
  return play(extra, [] {});
}

// The run ended by itself (the media's end, or a key that closes the
// window: `reason`), with no failure stage.
void expect_clean_end(const ScenarioRun& run, int64_t reason = 0) {
  EXPECT_EQ(run.exit_code, 0) << run.last;
  EXPECT_EQ(number(run.last, "stage"), 0) << run.last;
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(number(run.events.back(), "kind"), 7);
  EXPECT_EQ(number(run.events.back(), "reason"), reason) << run.events.back();
}

// The landed picture holds `target` (a seek lands on the picture shown at it).
void expect_lands_on(const std::string& seek, int64_t target) {
  EXPECT_EQ(number(seek, "landed"), 1) << seek;
  const int64_t pts = number(seek, "landed_pts");
  EXPECT_LE(pts, target) << seek;
  EXPECT_GT(pts + kFrame, target) << seek;
}

bool fixtures_present() { return test::file_exists(clip("short.mp4")) && test::file_exists(clip("long.mkv")); }

#define NEED_FIXTURES \
  if (!fixtures_present()) GTEST_SKIP() << "fixture missing: run tests/fixtures/player_selftest.sh"

}  // namespace

TEST(SelftestScenarios, NamesRoundTripAndUnknownNamesSelectNothing) {
  for (uint32_t i = 1; i < uint32_t(player::SelftestScenario::Count); ++i) {
    const auto s = player::SelftestScenario(i);
    EXPECT_EQ(player::selftest_scenario_from_name(player::selftest_scenario_name(s)), s) << i;
  }
  EXPECT_EQ(player::selftest_scenario_from_name("no-such-test"), player::SelftestScenario::None);
  EXPECT_EQ(player::selftest_scenario_from_name(nullptr), player::SelftestScenario::None);
  EXPECT_STREQ(player::selftest_scenario_name(player::SelftestScenario::Count), "none");
}

TEST(SelftestScenarios, WithoutASwitchNothingIsInjected) {
  NEED_FIXTURES;
  ::unsetenv("DISPLAY");
  ScenarioRun run = play({clip("short.mp4")});
  expect_clean_end(run);
  EXPECT_TRUE(run.records.empty());
  EXPECT_EQ(text(run.selftest, "selftest"), "none") << run.selftest;
  EXPECT_EQ(number(run.selftest, "step"), 0);
  // No seek landed, and every state event says playing at volume 1 and speed 1.
  for (const std::string& e : run.events) {
    EXPECT_NE(number(e, "kind"), 4) << e;
    if (number(e, "kind") != 2) continue;
    EXPECT_EQ(number(e, "paused"), 0) << e;
    EXPECT_EQ(real(e, "volume"), 1.0) << e;
    EXPECT_EQ(real(e, "speed"), 1.0) << e;
  }
}

TEST(SelftestScenarios, SeekPairLandsBothSeeksAndResumesAfterThePausedOne) {
  NEED_FIXTURES;
  ::unsetenv("DISPLAY");
  ScenarioRun run = play({clip("short.mp4"), "--selftest", "seek-pair"});
  expect_clean_end(run);
  EXPECT_EQ(number(run.selftest, "done"), 1) << run.selftest;
  const auto& seeks = run.records["seek"];
  ASSERT_EQ(seeks.size(), 2u);
  EXPECT_EQ(number(seeks[0], "target"), 17 * kSecond / 10);
  expect_lands_on(seeks[0], 17 * kSecond / 10);
  EXPECT_EQ(number(seeks[0], "paused"), 0);
  EXPECT_EQ(number(seeks[0], "audio_restarted"), 1) << seeks[0];
  // The second seek waits for the first one's sound and 1.4 s, and lands paused.
  EXPECT_GE(number(seeks[1], "request_time"), number(seeks[0], "audio_restart_time"));
  EXPECT_EQ(number(seeks[1], "target"), 6 * kSecond / 10);
  expect_lands_on(seeks[1], 6 * kSecond / 10);
  EXPECT_EQ(number(seeks[1], "paused"), 1) << seeks[1];
  EXPECT_EQ(number(seeks[1], "audio_restarted"), 1) << seeks[1];
  EXPECT_GT(number(seeks[1], "generation"), number(seeks[0], "generation"));
  // Pause then resume, the resume at 2 s or later.
  std::vector<int64_t> pauses;
  for (const auto& n : run.records["note"]) {
    if (number(n, "kind") != player::kNotePause) continue;
    pauses.push_back(number(n, "detail"));
    if (pauses.back() == 0) {
      EXPECT_GE(number(n, "time"), 2 * kSecond);
    }
  }
  EXPECT_EQ(pauses, (std::vector<int64_t>{1, 0}));
}

TEST(SelftestScenarios, ScrubLandsOnTheBurstsLastTargetAndTheWorkerSupersedesThree) {
  NEED_FIXTURES;
  ::unsetenv("DISPLAY");
  ScenarioRun run = play({clip("short.mp4"), "--selftest", "scrub"});
  expect_clean_end(run);
  EXPECT_EQ(number(run.selftest, "done"), 1) << run.selftest;
  EXPECT_EQ(number(run.selftest, "failed"), 0);
  ASSERT_EQ(run.records["scrub"].size(), 1u);
  const std::string& scrub = run.records["scrub"][0];
  // 12 posts a second for 0.75 s, three at the first.
  EXPECT_GE(number(scrub, "posts"), 5) << scrub;
  EXPECT_EQ(number(scrub, "refused"), 0) << scrub;
  EXPECT_FALSE(run.records["scrub_landing"].empty());
  // Every landing is counted; the first 64 are kept.
  EXPECT_EQ(std::min<int64_t>(number(scrub, "landings_before") + number(scrub, "landings_after"), 64),
            int64_t(run.records["scrub_landing"].size()));
  expect_lands_on(run.records["scrub_release"][0], 11 * kSecond / 10);
  EXPECT_EQ(number(scrub, "expected_landing"), 129 * kSecond / 100);
  const std::string& burst = run.records["scrub_burst"][0];
  expect_lands_on(burst, 129 * kSecond / 100);
  EXPECT_EQ(number(burst, "audio_restarted"), 1) << burst;
  EXPECT_EQ(number(scrub, "superseded_after") - number(scrub, "superseded_before"), 3) << scrub;
}

TEST(SelftestScenarios, SpeedChangesTheClockRateInTurnAndStepsFrames) {
  NEED_FIXTURES;
  ::unsetenv("DISPLAY");
  ScenarioRun run = play({clip("long.mkv"), "--selftest", "speed"});
  // The scenario ends with Escape, which closes the window.
  expect_clean_end(run, 2);
  EXPECT_EQ(number(run.selftest, "done"), 1) << run.selftest;
  std::vector<double> rates;
  for (const auto& c : run.records["speed_change"]) rates.push_back(real(c, "rate"));
  EXPECT_EQ(rates, (std::vector<double>{1.25, 2.0, 0.5, 1.0}));
  // Three pictures forward, two back: each step moves one picture.
  ASSERT_EQ(run.records["speed"].size(), 1u);
  const std::vector<int64_t> pictures = numbers(run.records["speed"][0], "pictures");
  ASSERT_EQ(pictures.size(), 6u);
  const int64_t moves[5] = {1, 1, 1, -1, -1};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_NEAR(pictures[i + 1] - pictures[i], moves[i] * kFrame, kFrame / 10) << "step " << i;
  }
}

TEST(SelftestScenarios, VolumeKeysReachTheKeyHookInTurn) {
  NEED_FIXTURES;
  ::unsetenv("DISPLAY");
  ScenarioRun run = play({clip("short.mp4"), "--selftest", "volume-keys"});
  expect_clean_end(run);
  EXPECT_EQ(number(run.selftest, "done"), 1) << run.selftest;
  std::vector<int64_t> expected(4, 0x28);
  expected.insert(expected.end(), {0x4D, 0x4D, 0x26, 0x26});
  expected.insert(expected.end(), 18, 0x28);
  expected.insert(expected.end(), 18, 0x26);
  EXPECT_EQ(numbers(run.selftest, "hook_keys"), expected);
  // Down four times, mute twice, Up twice, to silence and back up: 90 %.
  EXPECT_NEAR(real(run.selftest, "hook_volume"), 0.9, 1e-6) << run.selftest;
  EXPECT_EQ(number(run.selftest, "hook_muted"), 0);
  // Five steps at 1 s + 0.35 s x n.
  std::vector<int64_t> steps;
  for (const auto& n : run.records["note"]) {
    const int64_t step = number(n, "step");
    if (steps.empty() || steps.back() != step) {
      steps.push_back(step);
      EXPECT_GE(number(n, "time"), kSecond + step * 35 * kSecond / 100) << n;
    }
  }
  EXPECT_EQ(steps, (std::vector<int64_t>{0, 1, 2, 3, 4}));
}

TEST(SelftestScenarios, KeyScenariosTypeTheirKeysInOrder) {
  NEED_FIXTURES;
  ::unsetenv("DISPLAY");
  const struct {
    const char* scenario;
    std::vector<int64_t> keys;  // what the key hook saw: first presses only, key-ups never
  } kCases[] = {
      {"key-hook", {0x44, 0x53, 0x44, 0x53}},
      {"shift-keys", {0x53, 0x53, 0x53}},
      {"compare-keys", {0x7A, 0x56, 0x4E, 0x43, 0x4E, 0x43, 0x56, 0x4E, 0x4E, 0x4E, 0x7A}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.scenario);
    ScenarioRun run = play({clip("short.mp4"), "--selftest", c.scenario});
    expect_clean_end(run);
    EXPECT_EQ(number(run.selftest, "done"), 1) << run.selftest;
    EXPECT_EQ(numbers(run.selftest, "hook_keys"), c.keys) << run.selftest;
  }
}

TEST(SelftestScenarios, ChaptersIssuesTheScriptedCommandsByPosition) {
  NEED_FIXTURES;
  ::unsetenv("DISPLAY");
  // Times of 0: the scenario alone decides when each is due.
  ScenarioRun run = play({clip("long.mkv"), "--selftest", "chapters", "--command", "0:next chapter", "--command",
                        "0:mute", "--command", "0:unmute", "--command", "0:previous chapter"});
  expect_clean_end(run);
  const auto& chapters = run.records["chapter"];
  ASSERT_EQ(chapters.size(), 4u) << run.selftest;
  const int64_t least[4] = {kSecond, 4 * kSecond, 7 * kSecond, 4 * kSecond};
  for (size_t i = 0; i < 4; ++i) EXPECT_GE(number(chapters[i], "position"), least[i]) << i;
  ASSERT_EQ(run.commands.size(), 4u);
  EXPECT_EQ(text(run.commands[0], "result"), "Ok") << run.commands[0];
  EXPECT_EQ(number(run.commands[0], "landed"), 1) << run.commands[0];
  // On the picture shown at chapter 2's start.
  EXPECT_LE(number(run.commands[0], "landed_pts"), 3 * kSecond) << run.commands[0];
  EXPECT_GT(number(run.commands[0], "landed_pts") + kFrame, 3 * kSecond) << run.commands[0];
  // The first command went to 3 s; the second waited for 4 s of the picture.
  EXPECT_GE(number(chapters[1], "position"), number(run.commands[0], "landed_pts") + kSecond);
}

TEST(SelftestScenarios, APhraseNotUnderstoodEndsTheScenarioAtStep99AndTheRunGoesOn) {
  NEED_FIXTURES;
  ::unsetenv("DISPLAY");
  ScenarioRun run = play({clip("short.mp4"), "--selftest", "sentence-loop"});
  expect_clean_end(run);
  EXPECT_EQ(number(run.selftest, "step"), player::kSelftestFailedStep) << run.selftest;
  EXPECT_EQ(number(run.selftest, "failed"), 1);
  EXPECT_EQ(number(run.selftest, "done"), 1);
  // A, B, three turns, the loop key again, then the phrase that failed.
  std::vector<int64_t> kinds;
  for (const auto& n : run.records["note"]) kinds.push_back(number(n, "kind"));
  EXPECT_EQ(kinds, (std::vector<int64_t>{player::kNoteKey, player::kNoteKey, player::kNoteKey, player::kNotePhrase}));
  EXPECT_NE(number(run.records["note"].back(), "result"), 0);
}

TEST(SelftestScenarios, ResizeUnderXvfbGivesTheWindowEachSize) {
  NEED_FIXTURES;
  if (!platform::x11_test::have_tool("/usr/bin/xwininfo") || !platform::x11_test::have_tool("/usr/bin/xdotool") ||
      !platform::x11_test::have_tool("/usr/bin/xev")) {
    GTEST_SKIP() << "xwininfo, xdotool or xev missing";
  }
  Xvfb server;
  if (!server.start({}, "1920x1080x24")) GTEST_SKIP() << "Xvfb missing";
  std::vector<std::string> seen;
  std::string id;  // the player's window, the only one on this server
  // The server's own word on every size the window takes: its configure
  // events, as xev prints them. A size the scenario holds for one picture
  // only (a step that came late catches up with its schedule) falls
  // between two polls on a loaded machine, never between two events.
  platform::x11_test::Child events;
  const auto note_size = [&](const std::string& size) {
    if (seen.empty() || seen.back() != size) seen.push_back(size);
  };
  const auto read_events = [&](uint32_t ms) {
    std::string line;
    while (events.out_fd >= 0 && events.read_line(&line, ms)) {
      const size_t at = line.find(", width ");
      if (at == std::string::npos) continue;
      int width = 0, height = 0;
      if (std::sscanf(line.c_str() + at, ", width %d, height %d", &width, &height) == 2) {
        note_size(std::to_string(width) + "x" + std::to_string(height));

      }
    }
  };
  // Each step's record waits for a picture presented after it, which none
  // is once the media has ended: the 12 s clip outlasts the five steps (2 s
  // on their schedule) on a machine busy enough to put them seconds late,
  // where the 4 s one ended first and the run waited for ever.
  ScenarioRun run = play({clip("long.mkv"), "--selftest", "resize"}, [&] {
    if (id.empty()) {
      id = platform::x11_test::run("xdotool search --onlyvisible --name . | head -n 1");
      while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
      // Line-buffered: into a pipe xev's output would otherwise wait for its end.
      if (!id.empty()) events.start({"/usr/bin/stdbuf", "-oL", "/usr/bin/xev", "-id", id, "-event", "structure"}, true);
    }
    if (id.empty()) return;
    read_events(1);
    const std::string info = platform::x11_test::run("xwininfo -id " + id);
    note_size(std::to_string(platform::x11_test::field(info, "Width: ")) + "x" +
              std::to_string(platform::x11_test::field(info, "Height: ")));
  });
  // xev ends by itself once the window is gone: what it printed last is read then.
  events.wait(5000);
  read_events(200);
  events.stop();

  expect_clean_end(run);
  EXPECT_EQ(number(run.selftest, "done"), 1) << run.selftest;
  for (const char* size : {"960x540", "540x960", "1600x686"}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), size), seen.end()) << size << " never seen";
  }
  const auto& records = run.records["resize"];
  ASSERT_EQ(records.size(), player::kResizeSteps);
  const int64_t sizes[3][2] = {{960, 540}, {540, 960}, {1600, 686}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(number(records[i], "client_width"), sizes[i][0]) << records[i];
    EXPECT_EQ(number(records[i], "client_height"), sizes[i][1]) << records[i];
    // The picture (4:3) fits inside the client area.
    const std::vector<int64_t> rect = numbers(records[i], "view_rect");
    ASSERT_EQ(rect.size(), 4u);
    EXPECT_LE(rect[0] + rect[2], sizes[i][0]) << records[i];
    EXPECT_LE(rect[1] + rect[3], sizes[i][1]) << records[i];
  }
  // F11 twice: full screen on, then off.
  EXPECT_EQ(number(records[3], "fullscreen"), 1) << records[3];
  EXPECT_EQ(number(records[4], "fullscreen"), 0) << records[4];
  for (const std::string& r : records) {
    // Each record follows a picture presented after its step (a redraw of
    // the held one does not count) ...
    EXPECT_GT(number(r, "presented_after"), number(r, "presented_before")) << r;
    // ... and places the dock in window pixels: 16 scaled units in from the
    // left, its lower edge 26 above the bottom.
    // Printed with 9 digits: each float reads back as itself.
    const float scale = float(real(r, "dock_scale"));
    EXPECT_EQ(scale, render::ui_scale(float(number(r, "client_width")), float(number(r, "client_height")),
                                      float(real(r, "dpi_scale"))))
        << r;
    EXPECT_GE(real(r, "dock_left"), 16.0 * scale - 0.01) << r;
    EXPECT_NEAR(double(number(r, "client_height")) - real(r, "dock_bottom"), 26.0 * scale, 0.01) << r;
  }
}

TEST(SelftestScenarios, ASnapshotAfterTheWindowGrewIsWrittenAtTheGrownSize) {
  NEED_FIXTURES;
  if (!platform::x11_test::have_tool("/usr/bin/identify")) GTEST_SKIP() << "ImageMagick missing";
  // The sanitised build converts a window's pictures slower than they are due.
  std::string player;
  if (!release_player(&player)) GTEST_SKIP() << "no current release velio_play: ./run build release --target velio_play";
  Xvfb server;
  if (!server.start({}, "1920x1080x24")) GTEST_SKIP() << "Xvfb missing";
  // The window is 1600 x 686 again by 5 s (full screen on and off), and the
  // tool asks no sooner than the scenario's last record: the snapshot's
  // readback, made for the first window, is too small, so the job asks the
  // snapshot thread for a larger one before it captures. The request's own
  // redraw takes the picture when the presenter drops every late one.
  const std::string bmp = test::temp_file("velio_selftest", "grown.bmp");
  ScenarioRun run = play({clip("long.mkv"), "--selftest", "resize", "--snapshot", "5000:" + bmp});
  expect_clean_end(run);
  const auto& records = run.records["resize"];
  ASSERT_EQ(records.size(), player::kResizeSteps);
  const std::vector<int64_t> rect = numbers(records.back(), "view_rect");
  ASSERT_EQ(rect.size(), 4u);
  EXPECT_NE(run.snapshot.find("\"written\":true"), std::string::npos) << run.snapshot;
  EXPECT_EQ(number(run.snapshot, "width"), rect[2]) << run.snapshot;
  EXPECT_EQ(number(run.snapshot, "height"), rect[3]) << run.snapshot;
  const std::string info = platform::x11_test::run("identify -format '%w %h %m' '" + bmp + "'");
  EXPECT_EQ(info, std::to_string(rect[2]) + " " + std::to_string(rect[3]) + " BMP3") << records.back();
  // A version-3 BMP of 24 bits a pixel (the header's bit count at byte 28).
  std::FILE* f = std::fopen(bmp.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  uint8_t header[30] = {};
  EXPECT_EQ(std::fread(header, 1, sizeof header, f), sizeof header);
  std::fclose(f);
  EXPECT_EQ(header[28] | header[29] << 8, 24);
  std::remove(bmp.c_str());
  std::remove((bmp.substr(0, bmp.size() - 4) + ".json").c_str());
}
