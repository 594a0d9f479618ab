// Shared by the gauge suites: a scratch folder in the build tree, running a
// command with its standard output and error captured, and jq over a file.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace media::test {

inline std::string gauge_fixture(const std::string& name) { return std::string(VELIO_FIXTURE_DIR) + "/" + name; }

inline std::string gauge_scratch() {
  static const std::string dir = [] {
    std::string d = std::string(VELIO_FIXTURE_DIR) + "/../gauge_scratch/" + std::to_string(getpid());
    std::system(("mkdir -p '" + d + "'").c_str());
    return d;
  }();
  return dir;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Runs `command` through the shell; returns its exit code (-1 when it did
// not exit).
inline int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The shell's standard output of `command`, trimmed.
inline std::string shell_output(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string text;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
  pclose(pipe);
  return trimmed(text);
}

struct GaugeRun {
  int code;
  std::string out;       // standard output
  std::string err;       // standard error
  std::string out_path;  // where the standard output was kept
};

// Runs the real velio_gauge with `arguments` (already quoted for the shell).
inline GaugeRun run_gauge(const std::string& arguments) {
  static int serial = 0;
  const std::string base = gauge_scratch() + "/run" + std::to_string(serial++);
  GaugeRun run;
  run.out_path = base + ".out";
  run.code = shell(std::string(VELIO_GAUGE_BINARY) + " " + arguments + " >'" + run.out_path + "' 2>'" + base + ".err'");
  run.out = read_text(run.out_path);
  run.err = read_text(base + ".err");
  return run;
}

// jq -c over a file; filters must not hold single quotes.
inline std::string jq(const std::string& filter, const std::string& path, const std::string& options = "") {
  return shell_output("jq -c " + options + " '" + filter + "' '" + path + "'");
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace media::test
