// A private X server for the X11 tests: Xvfb started on a free display
// (-displayfd lets the server pick it and tell us), waited for at most 10 s
// and stopped by its pid; helpers that run X tools against it with bounded
// waits. A machine without Xvfb skips the tests.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/test_support.h"

extern char** environ;

namespace media::platform::x11_test {

inline bool have_tool(const char* path) { return ::access(path, X_OK) == 0; }

// A child started with posix_spawn; stdout optionally into a pipe.
struct Child {
  pid_t pid = -1;
  int out_fd = -1;
  std::string partial;  // what read_line has of a line not yet ended

  bool start(const std::vector<std::string>& args, bool capture_out, int pass_fd = -1) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pipe_fds[2] = {-1, -1};
    if (capture_out && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (capture_out) {
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (pass_fd >= 0) posix_spawn_file_actions_adddup2(&actions, pass_fd, 3);
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (capture_out) {
      ::close(pipe_fds[1]);
      out_fd = pipe_fds[0];
    }
    if (rc != 0) {
      pid = -1;
      return false;
    }
    return true;
  }

  // Waits at most `ms` for the child to end: its exit status, or -1 when it still runs.
  int wait(uint32_t ms) {
    if (pid < 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  bool running() { return pid >= 0 && wait(0) == -1; }

  // Reads one line of the child's output, at most `ms`; false at the end or on time-out.
  // A line the child has written only in part when time runs out is kept
  // for the next call, so a line written in two pieces is never lost.
  bool read_line(std::string* line, uint32_t ms) {
    line->clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_fd, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char c = 0;
      if (::read(out_fd, &c, 1) != 1) return false;
      if (c == '\n') {
        line->swap(partial);
        partial.clear();
        return true;
      }
      partial.push_back(c);
    }
  }

  // Ends the child by its pid: SIGTERM, then SIGKILL after 5 s.
  void stop() {
    if (pid >= 0) {
      ::kill(pid, SIGTERM);
      if (wait(5000) == -1) {
        ::kill(pid, SIGKILL);
        wait(5000);
      }
    }
    if (out_fd >= 0) ::close(out_fd);
    out_fd = -1;
  }
  ~Child() { stop(); }
};

struct Xvfb {
  Child server;
  std::string display;  // ":N"

  // Starts the server with one screen of `screen` (WxHxDepth); false when
  // Xvfb is missing or did not answer within 10 s. DISPLAY is set for this
  // process.
  bool start(const std::vector<std::string>& extra = {}, const std::string& screen = "1280x800x24") {
    if (!have_tool("/usr/bin/Xvfb")) return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", screen,
                                     "-nolisten", "tcp", "-noreset"};
    args.insert(args.end(), extra.begin(), extra.end());
    const bool started = server.start(args, false, fds[1]);
    ::close(fds[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (started && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c = 0;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty()) {
      server.stop();
      return false;
    }
    display = ":" + number;
    ::setenv("DISPLAY", display.c_str(), 1);
    return true;
  }
  void kill_now() {
    if (server.pid >= 0) {
      ::kill(server.pid, SIGKILL);
      server.wait(5000);
    }
  }
  ~Xvfb() { server.stop(); }
};

// Runs `command` through the shell with a 20 s limit; its standard output.
inline std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(("timeout 20 " + command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// The integer after `key` in xwininfo-style output, or -1.
inline int field(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::atoi(text.c_str() + at + key.size());
}

// Starts an xterm of `geometry` in `xterm` and answers its window id as the
// shell saw it ($WINDOWID), written through `id_file`; empty when none came
// within 10 s.
inline std::string start_xterm(Child* xterm, const std::string& geometry, const std::string& id_file) {
  std::remove(id_file.c_str());
  if (!xterm->start({"/usr/bin/xterm", "-geometry", geometry, "-e", "/bin/sh", "-c",
                     "echo $WINDOWID > " + id_file + "; exec sleep 60"},
                    false)) {
    return "";
  }
  std::string id;
  for (const auto end = media::test::wait_end(); id.empty() && media::test::before(end);) {
    std::ifstream(id_file) >> id;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return id;
}

}  // namespace media::platform::x11_test
