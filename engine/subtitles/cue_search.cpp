/*
 * Finds subtitle cues containing a query by testing compact signatures before comparing text. The
 * build normalises each cue into one shared text block and stores a 256-bit signature and a start
 * offset for it. A search folds the query, computes its signature the same way, and runs the byte
 * search only on cues whose signature covers it. An index must be initialised before it is built,
 * and it borrows the cue list, which must outlive it with its count unchanged.
 */
#include "engine/subtitles/cue_search.h"

#include <cstring>

namespace media::subtitles {

using media::core::Arena;

namespace {

constexpr uint32_t kCueNormaliseFlags = media::core::kTextLower | media::core::kTextStripMarkup;

// The needle must not be empty, since its first byte is read unconditionally. `last` is the final
// start at which the needle still fits, so memcmp stays in bounds. For "ab" in "aab", `last` is 1:
// the hit at 0 fails and the hit at 1 matches.
bool contains(TextView haystack, TextView needle) {
  if (needle.size > haystack.size) return false;
  const uint64_t last = haystack.size - needle.size;
  for (uint64_t i = 0; i <= last; ++i) {
    const void* hit = std::memchr(haystack.data + i, needle.data[0], last - i + 1);
    if (hit == nullptr) return false;
    i = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - haystack.data);
    if (std::memcmp(haystack.data + i, needle.data, needle.size) == 0) return true;
  }
  return false;
}

}  // namespace

void cue_index_init(CueSearchIndex* index) {
  index->cues = nullptr;
  index->signatures = nullptr;
  index->text_offsets = nullptr;
  index->text = nullptr;
  index->byte_size = 0;
}

// Word 0 holds one hashed bit per code point; words 1 to 3 hold one per adjacent pair, in order.
// False on undecodable text leaves `out` partly filled, so callers must discard it.
bool cue_signature(TextView text, uint64_t out[4]) {
  out[0] = out[1] = out[2] = out[3] = 0;
  uint32_t previous = 0;
  bool have_previous = false;
  while (text.size > 0) {
    uint32_t c = 0;
    if (!media::core::utf8_decode_next(&text, &c)) return false;
    uint32_t h = c * 0x9E3779B1u;
    h ^= h >> 15;
    h *= 0x85EBCA77u;
    out[0] |= uint64_t{1} << ((h ^ (h >> 13)) & 63u);
    if (have_previous) {
      uint32_t g = previous * 0x17E879B1u - c * 0x61C8864Fu;
      g ^= g >> 15;
      g *= 0x85EBCA77u;
      g ^= g >> 13;
      // Pairs share 192 bits: r = 130 sets bit 2 of out[3].
      const uint32_t r = g % 192u;
      out[1 + r / 64] |= uint64_t{1} << (r & 63u);
    }
    previous = c;
    have_previous = true;
  }
  return true;
}

bool cue_index_build(CueSearchIndex* index, Arena* arena, const SubtitleCueList* list) {
  if (index == nullptr || arena == nullptr || list == nullptr) return false;
  // Non-null `signatures` marks a built index, so a second build is refused.
  if (index->signatures != nullptr || list->cues == nullptr || list->count == 0 || arena->frozen) return false;
  const uint32_t count = list->count;
  uint8_t scratch[kSubtitleMaxCueText];
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const SubtitleCue& cue = list->cues[i];
    const uint64_t n = media::core::text_normalize(TextView{cue.text, cue.text_length}, scratch, sizeof(scratch),
                                                   kCueNormaliseFlags);
    if (n != media::core::kTextNormalizeFailed) total += n;
  }
  // Offsets are 32-bit, so the whole text must fit that range.
  if (total > UINT32_MAX) return false;

  auto* signatures = static_cast<uint64_t*>(media::core::arena_alloc(arena, uint64_t{count} * 32, 8));
  if (signatures == nullptr) return false;
  auto* offsets = static_cast<uint32_t*>(media::core::arena_alloc(arena, (uint64_t{count} + 1) * 4, 4));
  if (offsets == nullptr) return false;
  auto* text = static_cast<uint8_t*>(media::core::arena_alloc(arena, total == 0 ? 1 : total, 64));
  if (text == nullptr) return false;

  uint64_t running = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const SubtitleCue& cue = list->cues[i];
    offsets[i] = static_cast<uint32_t>(running);
    uint64_t* signature = signatures + uint64_t{i} * 4;
    signature[0] = signature[1] = signature[2] = signature[3] = 0;
    const uint64_t n = media::core::text_normalize(TextView{cue.text, cue.text_length}, scratch, sizeof(scratch),
                                                   kCueNormaliseFlags);
    // A skipped cue keeps a zero signature and an empty text range, so offsets stay aligned with
    // cue numbers. The size test keeps the copy inside the block measured by the first pass.
    if (n == media::core::kTextNormalizeFailed || n > total - running) continue;
    std::memcpy(text + running, scratch, n);
    if (!cue_signature(TextView{text + running, n}, signature)) {
      signature[0] = signature[1] = signature[2] = signature[3] = 0;
      // `running` has not moved, so the next cue overwrites these bytes.
      continue;
    }
    running += n;
  }
  // The extra offset gives the last cue an end.
  offsets[count] = static_cast<uint32_t>(running);
  index->cues = list;
  index->text_offsets = offsets;
  index->text = text;
  // Each cue takes 32 signature bytes and 4 offset bytes; two cues with 10 text bytes give 86.
  index->byte_size = uint64_t{count} * 36 + 4 + running;
  index->signatures = signatures;
  return true;
}

TextView cue_text_at(const CueSearchIndex* index, uint32_t cue_index) {
  if (index == nullptr || index->signatures == nullptr || cue_index >= index->cues->count) return TextView{nullptr, 0};
  const uint32_t begin = index->text_offsets[cue_index];
  return TextView{index->text + begin, index->text_offsets[cue_index + 1] - begin};
}

// With `match`, returns 1 and fills in the zero-based nth hit, or returns 0; without it, `n` is
// ignored and the result is the number of hits.
uint32_t cue_search(const CueSearchIndex* index, TextView query, uint32_t n, CueMatch* match) {
  if (index == nullptr || index->signatures == nullptr) return 0;
  if (query.size == 0 || query.size > kCueQueryMaxBytes || query.data == nullptr) return 0;
  uint8_t folded[kCueQueryMaxBytes];
  // Markup is not stripped here, unlike in cue text, so typed tags are searched literally.
  const uint64_t length = media::core::text_normalize(query, folded, sizeof(folded), media::core::kTextLower);
  if (length == media::core::kTextNormalizeFailed || length == 0) return 0;
  if (length == 1 && folded[0] == ' ') return 0;
  const TextView needle{folded, length};
  uint64_t wanted[4];
  if (!cue_signature(needle, wanted)) return 0;

  const SubtitleCueList* list = index->cues;
  const uint32_t mask = list->track_mask.load(std::memory_order_relaxed);
  uint32_t found = 0;
  for (uint32_t i = 0; i < list->count; ++i) {
    const SubtitleCue& cue = list->cues[i];
    // Tracks 32 apart share a mask bit: 33 is filtered with 1.
    if (((mask >> (cue.track % 32)) & 1u) == 0) continue;
    const uint64_t* have = index->signatures + uint64_t{i} * 4;
    // A missing bit proves the cue cannot contain the query; a full cover may be a hash collision,
    // so the text is still compared.
    if ((have[0] & wanted[0]) != wanted[0] || (have[1] & wanted[1]) != wanted[1] ||
        (have[2] & wanted[2]) != wanted[2] || (have[3] & wanted[3]) != wanted[3]) {
      continue;
    }
    if (!contains(cue_text_at(index, i), needle)) continue;
    if (match != nullptr && found == n) {
      match->cue_index = i;
      match->start = cue.start;
      match->end = cue.end;
      return 1;
    }
    ++found;
  }
  return match != nullptr ? 0 : found;
}

uint32_t cue_search_count(const CueSearchIndex* index, TextView query) { return cue_search(index, query, 0, nullptr); }

bool cue_search_nth(const CueSearchIndex* index, TextView query, uint32_t n, CueMatch* match) {
  if (match == nullptr) return false;
  return cue_search(index, query, n, match) == 1;
}

}  // namespace media::subtitles
