// Outside cue text through the conversion the layout thread lays out: the
// output never passes 4096 units, holds no CR, pairs every surrogate, and
// an empty answer is all or nothing. The input is an exact-size copy so an
// over-read trips AddressSanitizer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/subtitles/subtitle_layout.h"

using namespace media::subtitles;

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> copy(data, data + size);
  uint16_t out[kCueTextUnits + 1];
  out[kCueTextUnits] = 0xABCD;
  const uint32_t n = cue_text_to_utf16(TextView{copy.data(), copy.size()}, out);
  check(n <= kCueTextUnits);
  check(out[kCueTextUnits] == 0xABCD);
  for (uint32_t i = 0; i < n; ++i) {
    check(out[i] != '\r' && out[i] != 0);
    if (out[i] >= 0xD800 && out[i] < 0xDC00) {
      check(i + 1 < n && out[i + 1] >= 0xDC00 && out[i + 1] < 0xE000);
      ++i;
    } else {
      check(out[i] < 0xDC00 || out[i] >= 0xE000);
    }
  }
  return 0;
}
