// Outside subtitle files through the cue load, the active-cue query and the
// phrase search. Byte 0 picks how many buffers the rest is split into, byte 1
// an arena budget (0: ample; else a small one, so refused blocks are
// exercised), then comes a search query up to a NUL byte, then the file.
// Every buffer is an exact-size copy so an over-read trips AddressSanitizer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/subtitles/cue_search.h"
#include "engine/subtitles/subtitle_cues.h"

using namespace media::subtitles;
using media::core::TextView;

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// Caller memory for the arena: committing pages on every run would cost more
// than the load itself.
alignas(64) uint8_t g_arena_memory[4u << 20];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t buffer_count = 1 + (data[0] & 3u);
  uint64_t budget = data[1] == 0 ? 2 * size + (1u << 20) : uint64_t{data[1]} * 64;
  if (budget > sizeof(g_arena_memory)) budget = sizeof(g_arena_memory);
  size_t at = 2;
  const size_t query_begin = at;
  while (at < size && data[at] != 0 && at - query_begin < 300) ++at;
  const std::vector<uint8_t> query(data + query_begin, data + at);
  if (at < size) ++at;

  std::vector<std::vector<uint8_t>> buffers(buffer_count);
  std::vector<TextView> views(buffer_count);
  const size_t rest = size - at;
  for (uint32_t b = 0; b < buffer_count; ++b) {
    const size_t from = at + rest * b / buffer_count;
    const size_t to = at + rest * (b + 1) / buffer_count;
    buffers[b].assign(data + from, data + to);
    views[b] = TextView{buffers[b].data(), buffers[b].size()};
  }

  media::core::Arena arena;
  media::core::arena_construct(&arena);
  if (!media::core::arena_init_external(&arena, g_arena_memory, budget)) return 0;
  SubtitleCueList list;
  subtitle_cue_list_init(&list, ~0u);
  if (subtitle_cues_load(&list, &arena, views.data(), buffer_count)) {
    const SubtitleCue* cues = list.cues;
    check(list.count >= 1 && list.count <= kSubtitleMaxCues);
    int64_t running = INT64_MIN;
    for (uint32_t i = 0; i < list.count; ++i) {
      const SubtitleCue& c = cues[i];
      check(c.end > c.start && c.track < buffer_count);
      check(c.text_length >= 1 && c.text_length <= kSubtitleMaxCueText);
      check(c.text >= arena.base && c.text + c.text_length <= arena.base + arena.used);
      if (i > 0) check(cues[i - 1].start < c.start || (cues[i - 1].start == c.start && cues[i - 1].end <= c.end));
      running = running > c.end ? running : c.end;
      check(c.max_end == running);
    }
    if (list.count <= 256) {
      uint32_t out[kSubtitleMaxCues];
      for (uint32_t i = 0; i <= list.count; ++i) {
        const int64_t t = i < list.count ? cues[i].start : cues[list.count - 1].end - 1;
        uint32_t want = 0;
        for (uint32_t j = 0; j < list.count; ++j) want += cues[j].start <= t && t < cues[j].end;
        const uint32_t got = subtitle_cues_active_at(&list, t, out, kSubtitleMaxCues);
        check(got == want);
        for (uint32_t k = 0; k < got; ++k) check(cues[out[k]].start <= t && t < cues[out[k]].end);
        for (uint32_t k = 1; k < got; ++k) check(out[k - 1] < out[k]);
        if (i < list.count) check(list.largest_overlap >= got);
      }
    }
    CueSearchIndex index;
    cue_index_init(&index);
    if (cue_index_build(&index, &arena, &list)) {
      const uint32_t matches = cue_search_count(&index, TextView{query.data(), query.size()});
      check(matches <= list.count);
      CueMatch match;
      if (matches > 0) check(cue_search_nth(&index, TextView{query.data(), query.size()}, matches - 1, &match));
      check(!cue_search_nth(&index, TextView{query.data(), query.size()}, matches, &match));
    }
  } else {
    check(list.cues == nullptr);
  }
  media::core::arena_release(&arena);
  return 0;
}
