// Outside text (subtitles, typed commands) through the strict decoder and the
// normaliser, with the input in an exact-size buffer so an over-read trips
// AddressSanitizer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/base/utf8_text.h"

using namespace media::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t flags = data[0] & 3u;
  std::vector<uint8_t> input(data + 1, data + size);
  std::vector<uint8_t> out(input.size());
  const uint64_t written = text_normalize(TextView{input.data(), input.size()}, out.data(), out.size(), flags);
  if (written != kTextNormalizeFailed && written > out.size()) __builtin_trap();
  TextView view{input.data(), input.size()};
  uint32_t cp = 0;
  while (utf8_decode_next(&view, &cp)) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) __builtin_trap();
  }
  std::vector<char> cut(input.begin(), input.end());
  if (!cut.empty()) text_truncate_utf8(cut.data(), cut.size());
  return 0;
}
