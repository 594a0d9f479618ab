// What the AV1 decode suites share: fixture paths, the temporal units of an
// OBU stream, and ffmpeg's own decode as the reference MD5s.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace media::test {

inline std::string fixture(const std::string& leaf) { return std::string(VELIO_FIXTURE_DIR) + "/av1/" + leaf; }

inline std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Temporal units of a low-overhead OBU stream: each starts at a temporal delimiter.
inline std::vector<std::vector<uint8_t>> temporal_units(const std::vector<uint8_t>& s) {
  std::vector<std::vector<uint8_t>> units;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t start = pos;
    const uint8_t header = s[pos++];
    const uint32_t type = (header >> 3) & 15;
    if (header & 4) ++pos;  // extension
    uint64_t size = 0;
    for (int i = 0; i < 8 && pos < s.size(); ++i) {
      const uint8_t b = s[pos++];
      size |= uint64_t{b & 0x7Fu} << (7 * i);
      if (!(b & 0x80)) break;
    }
    pos = std::min<size_t>(pos + size, s.size());
    if (type == 2 || units.empty()) units.emplace_back();
    units.back().insert(units.back().end(), s.begin() + start, s.begin() + pos);
  }
  return units;
}

// ffmpeg's decode of `file` through libdav1d, one MD5 a picture.
inline std::vector<std::string> ffmpeg_md5s(const std::string& file, const char* pix_fmt = "nv12") {
  const std::string text = run("ffmpeg -v error -nostdin -c:v libdav1d -i '" + file + "' -f framemd5 -pix_fmt " +
                               pix_fmt + " - 2>/dev/null");
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') out.push_back(line.substr(line.rfind(',') + 2));
  return out;
}

inline std::string md5_of(const std::vector<uint8_t>& bytes) {
  // Each process its own file: ctest runs these suites side by side.
  const std::string path = testing::TempDir() + "velio_mf_md5_" + std::to_string(getpid()) + ".raw";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::string out = run("md5sum '" + path + "'");
  std::remove(path.c_str());
  return out.substr(0, 32);
}

}  // namespace media::test
