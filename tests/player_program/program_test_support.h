// Shared by the player program's suites: a scratch folder in the build tree
// (made as the local data folder too), file helpers and running a command
// with its output captured.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace media::test {

inline std::string program_scratch(const std::string& leaf) {
  std::string dir = std::string(VELIO_FIXTURE_DIR) + "/../player_program_scratch/" + leaf + "_" +
                    std::to_string(getpid());
  std::string command = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
  if (std::system(command.c_str()) != 0) return "";
  char resolved[4096];
  return realpath(dir.c_str(), resolved) != nullptr ? std::string(resolved) : "";
}

inline void remove_tree(const std::string& dir) {
  if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
}

inline std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline bool file_exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// Runs a shell command; its standard output goes to `out` when given.
inline int run_command(const std::string& command, std::string* out = nullptr) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n = 0;
  std::string text;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
  int status = pclose(pipe);
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string python() { return VELIO_SYSTEM_PYTHON; }
inline std::string test_script(const std::string& name) {
  return std::string(VELIO_SOURCE_DIR) + "/tests/player_program/" + name;
}

}  // namespace media::test
