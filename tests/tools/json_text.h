// JSON string output for the test tools: quotes and backslashes escaped,
// control bytes as \u00XX, UTF-8 passed through.
#pragma once
#include <cstdint>
#include <cstdio>

namespace media::test {

inline void print_json_string(const uint8_t* text, uint64_t length) {
  std::putchar('"');
  for (uint64_t i = 0; i < length; ++i) {
    const uint8_t c = text[i];
    if (c == '"' || c == '\\') {
      std::printf("\\%c", c);
    } else if (c < 0x20) {
      std::printf("\\u%04x", c);
    } else {
      std::putchar(c);
    }
  }
  std::putchar('"');
}

}  // namespace media::test
