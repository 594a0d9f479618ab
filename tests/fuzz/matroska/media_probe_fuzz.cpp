// Outside bytes through media_probe_file: written to a scratch file, since
// the probe reads paths. Covers the sniff, the Matroska header reader over
// a C stream and the ISO BMFF path with its own arena.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/input/media_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/velio_fuzz_probe_" + std::to_string(getpid());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  MediaProbeResult result;
  result.struct_size = sizeof(result);
  media::input::media_probe_file(path.c_str(), &result);
  return 0;
}
