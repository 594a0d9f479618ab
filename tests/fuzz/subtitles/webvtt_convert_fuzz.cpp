// One container text sample through the WebVTT block writer, and the block
// back through the cue reader: whatever the sample holds, a written block
// must read as exactly one cue (or, past the cue text limit, one bad cue).
// Byte 0: kind (low 2 bits), player rules (bit 2), capacity (bits 3..7;
// 0: ample); bytes 1..3 the start, 4..7 the duration; the rest the sample.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/subtitles/subtitle_cues.h"
#include "engine/subtitles/subtitle_webvtt_convert.h"

using namespace media::subtitles;
using media::core::TextView;

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

alignas(64) uint8_t g_arena_memory[1u << 16];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const uint32_t kind = data[0] & 3u;
  const WebvttSampleRules rules{static_cast<uint8_t>((data[0] >> 2) & 1u), static_cast<uint8_t>(((data[0] >> 2) & 1u) ^ 1u)};
  const int64_t start = (int64_t{data[1]} << 16 | int64_t{data[2]} << 8 | data[3]) * 997 - 5000000;
  const int64_t end = start + (int64_t{data[4]} << 24 | int64_t{data[5]} << 16 | int64_t{data[6]} << 8 | data[7]) * 3;
  std::vector<uint8_t> sample(data + 8, data + size);
  const uint64_t ample = 3 * sample.size() / 2 + kWebvttBlockOverhead + kWebvttHeaderBytes;
  const uint64_t capacity = (data[0] >> 3) == 0 ? ample : static_cast<uint64_t>(data[0] >> 3) * 6;
  std::vector<uint8_t> out(capacity);
  const uint64_t header = webvtt_write_header(out.data(), out.size());
  if (header == 0) return 0;
  const uint64_t n = subtitle_sample_to_webvtt_with(rules, out.data() + header, out.size() - header, kind, start,
                                                    end, sample.data(), sample.size());
  check(n <= out.size() - header);
  if (n == 0) return 0;
  out.resize(header + n);

  uint64_t timing_end = header;
  while (out[timing_end] != '\n') ++timing_end;
  const uint64_t text_length = out.size() - 2 - (timing_end + 1);
  media::core::Arena arena;
  media::core::arena_construct(&arena);
  if (!media::core::arena_init_external(&arena, g_arena_memory, sizeof(g_arena_memory))) return 0;
  SubtitleCueList list;
  subtitle_cue_list_init(&list, ~0u);
  const TextView buffer{out.data(), out.size()};
  const bool loaded = subtitle_cues_load(&list, &arena, &buffer, 1);
  if (text_length <= kSubtitleMaxCueText) {
    check(loaded && list.count == 1 && list.bad_cues == 0);
    check(list.cues[0].start == (start < 0 ? 0 : start) / 10000 * 10000);
    check(list.cues[0].end == end / 10000 * 10000);
    check(list.cues[0].text_length == text_length);
  } else {
    check(!loaded && list.bad_cues == 1);
  }
  media::core::arena_release(&arena);
  return 0;
}
