// Helpers for suites that check the engine against an outside oracle, and
// the bound every wait on another thread's work shares.
#pragma once
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace media::test {

// Runs a command and returns what it printed; the exit status goes to *status.
inline std::string run_command(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return output;
  }
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  *status = pclose(pipe);
  return output;
}

// A wait on another thread's work is bounded in time, never in tries: the
// picture pool and other threads run below normal, and a loaded two-core
// machine holds them off for seconds, so only a hang reaches this limit.
// A wait for something that itself takes real time (a clip played out)
// names a longer limit.
constexpr uint32_t kWaitLimitMs = 30000;
inline std::chrono::steady_clock::time_point wait_end(uint32_t limit_ms = kWaitLimitMs) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
}
inline bool before(std::chrono::steady_clock::time_point end) { return std::chrono::steady_clock::now() < end; }

// Sleeps a millisecond at a time until done() holds or the limit passes;
// answers done()'s last value.
template <typename Done>
bool wait_until(Done done, uint32_t limit_ms = kWaitLimitMs) {
  for (const auto end = wait_end(limit_ms); before(end);) {

    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

inline std::string temp_path(const std::string& leaf) {
  const char* dir = std::getenv("TMPDIR");
  std::string base = dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
  return base + "/velio_test_" + std::to_string(getpid()) + "_" + leaf;
}

}  // namespace media::test
