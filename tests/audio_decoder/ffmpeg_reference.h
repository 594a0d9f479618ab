// ffmpeg's own decode of a file as interleaved 32-bit float samples: the
// reference the engine's decoders are held to, sample for sample.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace media::test {

// With `status` null a failing ffmpeg fails the test; otherwise its exit
// status lands there and the caller judges it.
inline std::vector<float> ffmpeg_decode_f32(const std::string& file, int* status = nullptr) {
  // Each process its own file: ctest runs the cases side by side.
  const std::string raw = ::testing::TempDir() + "velio_ffmpeg_f32_" + std::to_string(getpid()) + ".f32";
  const std::string cmd = "ffmpeg -v quiet -nostdin -y -i '" + file + "' -f f32le '" + raw + "'";
  const int s = std::system(cmd.c_str());
  const int code = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  if (status != nullptr) {
    *status = code;
  } else {
    EXPECT_EQ(code, 0) << cmd;
  }
  std::ifstream f(raw, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::remove(raw.c_str());
  std::vector<float> out(bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

}  // namespace media::test
