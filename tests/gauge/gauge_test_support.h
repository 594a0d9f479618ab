// Shared by the gauge suites: a scratch folder in the build tree and the
// real program run with its standard output and error captured.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/tools/shell_capture.h"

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

}  // namespace media::test
