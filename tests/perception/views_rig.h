// Shared by the view-analysis suites: fixtures and the outside oracle.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/core/test_support.h"
#include "tests/perception/flow_rig.h"

namespace media::perception::test {

inline std::vector<std::vector<uint8_t>> read_view(const std::string& name, uint32_t width, uint32_t height) {
  return read_gray("views/" + name, width, height);
}

inline std::string view_fixture(const std::string& name) { return std::string(VELIO_FIXTURE_DIR) + "/views/" + name; }

// Runs views_oracle.py MODE ARGS and returns its numbers, empty on failure.
inline std::vector<double> oracle(const std::string& args) {
  // The script's error output goes to /dev/null, so a missing Python module shows up only as a
  // non-zero status and the test log stays readable.
  int status = 0;
  const std::string text = media::test::run_command(
      std::string(VELIO_SYSTEM_PYTHON) + " " VELIO_SOURCE_DIR "/tests/perception/views_oracle.py " + args +
          " 2>/dev/null",
      &status);
  std::vector<double> values;
  // A failed run gives the same empty vector as a run that prints nothing, so a caller can only
  // treat empty as "no reference available".
  if (status != 0) return values;
  std::istringstream in(text);
  // Reading stops at the first word that is not a number; whatever follows it is dropped without
  // notice.
  double v;
  while (in >> v) values.push_back(v);
  return values;
}

inline bool write_file(const std::string& path, const void* data, size_t bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, bytes, f) == bytes;
  std::fclose(f);
  return ok;
}

// A macro, because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper and the test would run on.
#define VIEW_FIXTURE_OR_SKIP(pictures)                                                                     \
  if ((pictures).empty()) GTEST_SKIP() << "fixtures missing: run tests/fixtures/perception_views.sh " \
                                       << VELIO_FIXTURE_DIR

}  // namespace media::perception::test
