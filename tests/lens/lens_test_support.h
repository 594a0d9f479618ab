// Shared by the lens suites: its fixtures, a scratch folder in the build
// tree and jq over a text.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/tools/shell_capture.h"

namespace media::test {

inline std::string lens_fixture(const std::string& name) { return std::string(VELIO_FIXTURE_DIR) + "/lens/" + name; }

inline std::string lens_scratch() {
  static const std::string dir = [] {
    std::string d = std::string(VELIO_FIXTURE_DIR) + "/../lens_scratch/" + std::to_string(getpid());
    std::system(("rm -rf '" + d + "' && mkdir -p '" + d + "'").c_str());
    return d;
  }();
  return dir;
}

// jq -c over a text, kept in a scratch file.
inline std::string jq_text(const std::string& filter, const std::string& text) {
  const std::string path = lens_scratch() + "/jq_input.json";
  std::ofstream(path, std::ios::binary) << text;
  return jq(filter, path);
}

}  // namespace media::test
