// The release velio_player under Xvfb, one run at a time: the common clip
// passes --test from the file and through the loopback server, and a
// constant-colour clip without a test shows its colour in an X11 window
// (read back with ImageMagick against ffmpeg's own RGB conversion), ends on
// xdotool's Escape and plays its 440 Hz tone (the virtual endpoint's tap,
// measured by sox).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/core/test_support.h"
#include "tests/player_program/program_test_support.h"

namespace media::test {
namespace {

std::string release_player() { return std::string(VELIO_SOURCE_DIR) + "/build/release/bin/velio_player"; }
std::string clip(const std::string& name) { return std::string(VELIO_FIXTURE_DIR) + "/velio_player/" + name; }

// Xvfb on a display it picks itself (-displayfd), stopped by its pid. Its
// own messages go to a file of its own (its display scan writes two lines
// for every display already taken), shown when a test fails.
class XvfbDisplay {
 public:
  XvfbDisplay() { start(); }
  ~XvfbDisplay() { stop(); }
  const std::string& display() const { return display_; }

  // True while the server runs and answers a client within 10 s.
  bool answers() {
    if (pid_ <= 0 || waitpid(pid_, nullptr, WNOHANG) != 0) {
      pid_ = -1;
      return false;
    }
    return run_command("timeout 10 xdpyinfo -display " + display_ + " >/dev/null 2>&1") == 0;
  }
  // A server that stopped answering gives way to a new one.
  bool restart() {
    stop();
    start();
    return !display_.empty();
  }
  std::string log_tail() const {
    std::string tail;
    run_command("tail -n 5 '" + log_ + "' 2>/dev/null", &tail);
    return tail;
  }

 private:
  void start() {
    display_.clear();
    log_ = std::string(VELIO_FIXTURE_DIR) + "/../player_program_scratch/xvfb-" + std::to_string(getpid()) + ".log";
    run_command("mkdir -p \"$(dirname '" + log_ + "')\"");
    int fds[2];
    // Close-on-exec, so a child another thread starts meanwhile cannot hold
    // the write end open and keep the read below from seeing Xvfb's exit.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      fcntl(fds[1], F_SETFD, 0);  // Xvfb itself writes to it
      const int quiet = open("/dev/null", O_RDONLY);
      const int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (quiet >= 0) dup2(quiet, 0);
      if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
      }
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char buffer[32] = {};
    size_t n = 0;
    // Xvfb writes the number and a line feed once it accepts clients.
    while (n < sizeof buffer - 1) {
      pollfd ready{fds[0], POLLIN, 0};
      if (poll(&ready, 1, 30000) <= 0) break;  // a server that never answers
      const ssize_t got = read(fds[0], buffer + n, 1);
      if (got <= 0 || buffer[n] == '\n') break;
      ++n;
    }
    close(fds[0]);
    if (n > 0) display_ = ":" + std::string(buffer, n);
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    if (!log_.empty()) remove(log_.c_str());
  }

  pid_t pid_ = -1;
  std::string display_;
  std::string log_;
};

class PlayerWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!file_exists(release_player())) GTEST_SKIP() << "release velio_player not built";
    if (!file_exists(clip("playback_fixture.mp4"))) GTEST_SKIP() << "fixtures missing: run tests/fixtures/make.sh";
    if (run_command("command -v Xvfb xdotool xwininfo import sox >/dev/null") != 0) {
      GTEST_SKIP() << "Xvfb, xdotool, x11-utils, imagemagick or sox missing";
    }
    if (x_.display().empty()) GTEST_SKIP() << "Xvfb did not start";
    if (!x_.answers()) {
      ASSERT_TRUE(x_.restart() && x_.answers()) << "Xvfb answers no client\n" << x_.log_tail();
    }
  }
  // A failed run, told apart: the server gone or deaf under it (a new one
  // takes its place, and the run counts for nothing), or the program
  // failing while the server answers (the program's fault).
  bool server_went_away() {
    if (restarts_ == 3 || x_.answers()) return false;
    ++restarts_;
    std::printf("Xvfb on %s stopped answering; a new server for the next try\n%s", x_.display().c_str(),
                x_.log_tail().c_str());
    return x_.restart();
  }
  // A run without a test is a folder session: its ledger goes to the
  // build tree, not the user's data folder.
  static std::string data_folder() { return std::string(VELIO_FIXTURE_DIR) + "/../player_program_scratch/window_data"; }
  std::string env(const std::string& more = "") const {
    return "env DISPLAY=" + x_.display() + " VELIO_AUDIO_BACKEND=virtual XDG_DATA_HOME='" + data_folder() + "' " +
           more + " ";
  }
  XvfbDisplay x_;
  int restarts_ = 0;
};

// The CPU stands in for the GPU here: on a loaded machine pictures can miss
// their time, which the run rightly fails (exit 1). Three tries, the first
// that passes counts; when every try dropped pictures, each picture must
// still be accounted for as shown or dropped, and nothing else may fail.
TEST_F(PlayerWindow, CommonClipPassesTheTestFromFileAndLoopback) {
  for (const char* extra : {"", " --http"}) {
    std::string out;
    int code = -1;
    for (int attempt = 0; attempt < 3 && code != 0; ++attempt) {
      code = run_command(env() + release_player() + " '" + clip("playback_fixture.mp4") + "' --test" + extra, &out);
      if (code != 0 && server_went_away()) --attempt;
    }
    unsigned frames = 0, dropped = 0;
    const size_t at = out.find("Playback: frames=");
    ASSERT_NE(at, std::string::npos) << extra << "\n" << out;
    ASSERT_EQ(std::sscanf(out.c_str() + at, "Playback: frames=%u dropped=%u", &frames, &dropped), 2) << out;
    if (code != 0 && dropped > 0) {
      EXPECT_EQ(code, 1) << extra << "\n" << out;
      EXPECT_EQ(frames + dropped, 72u) << out;
      EXPECT_NE(out.find(" stage=0 "), std::string::npos) << out;
    } else {
      EXPECT_EQ(code, 0) << extra << "\n" << out;
      EXPECT_NE(out.find("Playback: frames=72 "), std::string::npos) << out;
    }
    EXPECT_NE(out.find(" PCM frames=144384 "), std::string::npos) << out;
    EXPECT_NE(out.find(" allocations=0 "), std::string::npos) << out;
    EXPECT_NE(out.find("Stream: H.264 240x240 8-bit NV12, reorder depth 2 (ISO BMFF)\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Network:") != std::string::npos, extra[0] != '\0') << out;
  }
}

// The centre pixel's red, green and blue from `import`'s capture, as text
// "R G B".
std::string centre_of_window(const std::string& env, const std::string& window, const std::string& png) {
  if (run_command(env + "import -window " + window + " '" + png + "' 2>/dev/null") != 0) return "";
  std::string rgb;
  run_command("convert '" + png + "' -gravity center -crop 1x1+0+0 +repage -depth 8 -format '%[fx:int(255*r)] "
              "%[fx:int(255*g)] %[fx:int(255*b)]' info:",
              &rgb);
  return rgb;
}

TEST_F(PlayerWindow, ConstantColourClipShowsItsColourAndPlaysItsTone) {
  const std::string dir = program_scratch("window");
  const std::string tap = dir + "/tap.wav";
  const std::string log = dir + "/player.txt";
  const std::string media = clip("constant_colour.mp4");
  std::string window;
  for (int attempt = 0; attempt < 3 && window.empty(); ++attempt) {
    remove(log.c_str());
    remove((dir + "/code").c_str());
    // Each try starts without a resume ledger: one left by an earlier run
    // would start the 8 s clip where that run stopped, perhaps at its end.
    remove_tree(data_folder());
    // The player in the background; its exit code in a file.
    const std::string background = env("VELIO_AUDIO_TAP='" + tap + "'") + release_player() + " '" + media + "' >'" +
                                   log + "' 2>&1; echo $? >'" + dir + "/code'";
    ASSERT_EQ(run_command("(" + background + ") >/dev/null 2>&1 &"), 0);
    // The engine's window by its class; the open may take seconds on a busy
    // machine. A player that has ended shows no window any more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (window.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      run_command(env() + "xwininfo -root -tree 2>/dev/null | grep 'MediaEngineCanvas' | head -1 | awk '{print $1}'",
                  &window);
      while (!window.empty() && (window.back() == '\n' || window.back() == ' ')) window.pop_back();
      if (window.empty() && file_exists(dir + "/code")) break;
    }
    if (!window.empty() || !file_exists(dir + "/code")) break;
    if (server_went_away()) continue;
    // The player ended without a window while the server answers. Seen in
    // a full suite on two cores, with many servers and clients starting at
    // once: the display did not open for the player ("cannot be played
    // (stage 6)"). What it printed stays in the test's output; two more
    // tries, and a third such end fails the test below.
    std::printf("try %d: the player ended without a window (exit %s) while the server answers:\n%s", attempt + 1,
                file_bytes(dir + "/code").c_str(), file_bytes(log).c_str());
  }
  ASSERT_FALSE(window.empty()) << file_bytes(log) << "server answers: " << (x_.answers() ? "yes" : "no") << "\n"
                               << x_.log_tail();
  std::string expected;
  run_command("ffmpeg -v error -i '" + media + "' -frames:v 1 -vf 'crop=2:2:160:120' -f rawvideo -pix_fmt rgb24 - | "
              "od -An -tu1 | tr -s ' ' | sed 's/^ //'",
              &expected);
  unsigned r = 0, g = 0, b = 0, er = 0, eg = 0, eb = 0;
  ASSERT_EQ(std::sscanf(expected.c_str(), "%u %u %u", &er, &eg, &eb), 3) << expected;
  // The first picture comes some time after the window maps (seconds on a
  // busy machine): the capture is repeated until it shows the clip's colour
  // or 30 s have passed.
  const auto near = [](unsigned a, unsigned e) { return a + 3 >= e && a <= e + 3; };
  std::string shown;
  for (const auto end = wait_end(); before(end);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    shown = centre_of_window(env(), window, dir + "/shot.png");
    if (std::sscanf(shown.c_str(), "%u %u %u", &r, &g, &b) == 3 && near(r, er) && near(g, eg) && near(b, eb)) break;
  }
  ASSERT_EQ(std::sscanf(shown.c_str(), "%u %u %u", &r, &g, &b), 3) << shown;
  EXPECT_NEAR(int(r), int(er), 3);
  EXPECT_NEAR(int(g), int(eg), 3);
  EXPECT_NEAR(int(b), int(eb), 3);
  // Escape ends it; the program exits 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  run_command(env() + "xdotool windowfocus " + window + " key Escape 2>/dev/null");
  std::string code;
  for (const auto end = wait_end(); before(end) && code.empty();) {

    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    code = file_bytes(dir + "/code");
  }
  EXPECT_EQ(code, "0\n") << file_bytes(log);
  std::string stat;
  // The spectrum of the left channel, summed over sox's windows: its
  // strongest bin (11.7 Hz wide).
  run_command("sox '" + tap + "' -n remix 1 stat -freq 2>&1 | awk 'NF==2 && $1+0==$1 {p[$1]+=$2} "
              "END {best=-1; for (f in p) if (p[f]>best) {best=p[f]; bf=f}; print bf}'",
              &stat);
  ASSERT_FALSE(stat.empty()) << "no tap written";
  EXPECT_NEAR(std::atof(stat.c_str()), 440.0, 12.0) << stat;
  remove_tree(dir);
}

}  // namespace
}  // namespace media::test
