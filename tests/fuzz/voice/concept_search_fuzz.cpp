// Outside subtitle text and a query through the concept index and search.
// Byte 0 is the track mask of the cue list (two tracks), byte 1 an arena
// budget for the indexes (0: ample; else a small one, so refused blocks are
// exercised), then comes the query up to a NUL byte, then the cue file, cut
// into two exact-size buffers so an over-read trips AddressSanitizer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/subtitles/cue_search.h"
#include "engine/subtitles/subtitle_cues.h"
#include "engine/voice/concept_search.h"

using namespace media;
using media::core::TextView;

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

alignas(64) uint8_t g_cue_memory[4u << 20];
alignas(64) uint8_t g_index_memory[4u << 20];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t mask = data[0] & 3u;
  uint64_t budget = data[1] == 0 ? 4 * size + (1u << 20) : uint64_t{data[1]} * 64;
  if (budget > sizeof(g_index_memory)) budget = sizeof(g_index_memory);
  size_t at = 2;
  const size_t query_begin = at;
  while (at < size && data[at] != 0 && at - query_begin < 300) ++at;
  const std::vector<uint8_t> query(data + query_begin, data + at);
  if (at < size) ++at;
  const size_t half = at + (size - at) / 2;
  const std::vector<uint8_t> first(data + at, data + half);
  const std::vector<uint8_t> second(data + half, data + size);
  const TextView views[] = {TextView{first.data(), first.size()}, TextView{second.data(), second.size()}};

  core::Arena cue_arena;
  core::arena_construct(&cue_arena);
  if (!core::arena_init_external(&cue_arena, g_cue_memory, sizeof(g_cue_memory))) return 0;
  subtitles::SubtitleCueList list;
  subtitles::subtitle_cue_list_init(&list, mask);
  subtitles::CueSearchIndex cues;
  subtitles::cue_index_init(&cues);
  if (!subtitles::subtitle_cues_load(&list, &cue_arena, views, 2) ||
      !subtitles::cue_index_build(&cues, &cue_arena, &list)) {
    return 0;
  }
  core::Arena arena;
  core::arena_construct(&arena);
  if (!core::arena_init_external(&arena, g_index_memory, budget)) return 0;
  voice::ConceptIndex index;
  voice::concept_index_init(&index);
  const bool built = voice::concept_index_build(&index, &arena, &cues);
  check(built == (index.offsets != nullptr));
  const TextView text{query.data(), query.size()};
  const uint32_t count = voice::concept_search(&index, text);
  check(built || count == 0);
  check(count <= list.count);
  if (built) {
    check(index.cue_count == list.count);
    for (uint32_t i = 0; i < list.count; ++i) {
      check(index.offsets[i + 1] >= index.offsets[i]);
      check(index.offsets[i + 1] - index.offsets[i] <= voice::kConceptMaxCuePairs);
    }
  }
  uint64_t previous = UINT64_MAX;
  for (uint32_t n = 0; n < 4; ++n) {
    voice::ConceptMatch match;
    const bool found = voice::concept_match_cue(&index, text, n, &match);
    check(found == (n < count));
    if (!found) break;
    check(match.cue_index < list.count && ((mask >> list.cues[match.cue_index].track) & 1u) != 0);
    check(match.matched_terms >= 1 && match.matched_terms <= match.query_terms);
    check(match.query_terms <= voice::kConceptMaxTerms && match.score_sum <= match.query_terms * 9);
    check(match.strength > 0.0f && match.strength <= 1.0f);
    const uint64_t rank = (uint64_t{match.matched_terms} << 32) | match.score_sum;
    check(rank <= previous);
    previous = rank;
  }
  return 0;
}
