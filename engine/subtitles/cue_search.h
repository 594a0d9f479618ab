// Phrase search over a loaded cue list. The index keeps each cue's text
// normalised for matching (tags removed, the eight character references
// decoded, folded, spaces collapsed) and a 256-bit signature of its code
// points and neighbouring pairs, so that a query rejects most cues with four
// AND-compares before any byte search.
//
// Built once on the opening thread right after the cue load, from the same
// arena; afterwards read-only, so searches from several threads need no lock.
// The index owns nothing: its blocks live as long as the arena's contents.
#pragma once
#include <cstdint>

#include "engine/base/arena.h"
#include "engine/base/utf8_text.h"
#include "engine/subtitles/subtitle_cues.h"

namespace media::subtitles {

inline constexpr uint64_t kCueQueryMaxBytes = 256;

struct CueSearchIndex {
  const SubtitleCueList* cues;  // borrowed; must outlive the index
  const uint64_t* signatures;   // 4 words per cue; null while not built
  const uint32_t* text_offsets; // count + 1; cue i's text is [offset i, offset i + 1)
  const uint8_t* text;          // every normalised text, one after another
  uint64_t byte_size;           // count * 36 + 4 + normalised bytes
};

struct CueMatch {
  uint32_t cue_index;
  int64_t start;  // 100 ns
  int64_t end;
};

// Every field zero: an unbuilt index, on which every search finds nothing.
void cue_index_init(CueSearchIndex* index);

// false when the index is already built, the list holds no cue, the arena is
// null or frozen, or the arena refuses a block (the index then stays unbuilt).
// A cue whose text cannot be normalised gets an empty text and a zero
// signature. Opening thread only.
bool cue_index_build(CueSearchIndex* index, media::core::Arena* arena, const SubtitleCueList* list);

// Cues whose normalised text contains the normalised query (folded, not
// stripped of tags: a "<" in a query is literal), visited in cue order and
// limited to the tracks of the list's current mask. A query that is empty,
// longer than 256 bytes, not UTF-8, or normalises to nothing or to a single
// space matches nothing.
uint32_t cue_search_count(const CueSearchIndex* index, TextView query);

// true when there are more than n matches; *match gets match number n (from 0).
bool cue_search_nth(const CueSearchIndex* index, TextView query, uint32_t n, CueMatch* match);

// The shared body: with `match` null returns the number of matches; otherwise
// returns 1 and fills *match when match n exists, else 0.
uint32_t cue_search(const CueSearchIndex* index, TextView query, uint32_t n, CueMatch* match);

// The normalised text of cue i; empty when the index is not built or i is
// not below the cue count.
TextView cue_text_at(const CueSearchIndex* index, uint32_t cue_index);

// Bits of the code points (word 0) and of neighbouring pairs (words 1 to 3).
// false, with the words unspecified, when the text is not strict UTF-8; an
// empty text has the all-zero signature.
bool cue_signature(TextView text, uint64_t out[4]);

}  // namespace media::subtitles
