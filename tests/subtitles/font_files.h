// The font file fontconfig picks for a pattern, as the text layer would
// find it: for the suites and benchmarks that use FreeType as their oracle
// or peer. Empty when fc-match cannot be run.
#pragma once
#include <cstdio>
#include <string>

namespace media::subtitles {

inline std::string font_file(const char* pattern) {
  const std::string command = std::string("fc-match -f '%{file}' '") + pattern + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char buffer[1024] = {};
  const size_t n = fread(buffer, 1, sizeof buffer - 1, pipe);
  pclose(pipe);
  return std::string(buffer, n);
}

}  // namespace media::subtitles
