// Subtitle cues: SubRip and WebVTT text buffers read into one sorted cue
// list, and the active-cue query the renderer and the host glue run for
// every shown picture.
//
// Buffer i of one load becomes track i. The list and a copy of every source
// byte come from the caller's arena (exactly two allocations), so each cue's
// text points into memory that lives as long as the arena's contents. After
// a successful load the cues never change; only the track mask is written
// later, by the thread that runs track selection.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/base/arena.h"
#include "engine/base/utf8_text.h"

namespace media::subtitles {

using media::core::TextView;

inline constexpr uint32_t kSubtitleMaxTracks = 16;
inline constexpr uint32_t kSubtitleMaxCues = 16384;
inline constexpr uint64_t kSubtitleMaxCueText = 4096;
inline constexpr uint64_t kSubtitleMaxLoadBytes = 8388607;  // 8 MiB - 1

// One cue; immutable after the load. Read without locks by every consumer.
struct SubtitleCue {
  int64_t start;          // 100 ns
  int64_t end;            // 100 ns, always > start
  int64_t max_end;        // largest end of this cue and all before it
  const uint8_t* text;    // UTF-8, not terminated, into the list's text copy
  uint64_t text_length;   // 1..4096; interior line ends kept as in the file
  uint32_t track;         // index of the source buffer, 0..15
};
static_assert(sizeof(SubtitleCue) == 48);
static_assert(offsetof(SubtitleCue, text) == 24 && offsetof(SubtitleCue, track) == 40);

// The store of one load. The owner constructs it (subtitle_cue_list_init)
// before a load; the load writes every field but the track mask, which the
// owner's track selection changes later from its own thread.
struct SubtitleCueList {
  const SubtitleCue* cues;          // sorted by start, then end; null before a load
  uint32_t count;
  uint32_t first_error_line;        // line of the first bad cue in its buffer, 0 when none
  uint32_t buffer_count;
  uint32_t cues_per_buffer[kSubtitleMaxTracks];
  std::atomic<uint32_t> track_mask; // bit t: queries return cues of track t (relaxed)
  uint32_t bad_cues;                // cue blocks the reader rejected
  uint32_t dropped_cues;            // good cues beyond kSubtitleMaxCues
  uint32_t largest_overlap;         // most cues of all tracks active at one instant
};
static_assert(sizeof(SubtitleCueList) == 104);
static_assert(offsetof(SubtitleCueList, track_mask) == 84);

// Clears every field and sets the track mask.
void subtitle_cue_list_init(SubtitleCueList* list, uint32_t track_mask);

// Reads each buffer as SubRip or WebVTT and stores its good cues. false when
// the list already holds cues, the arena is null or frozen, `buffer_count` is
// 0 or above 16, a buffer is null with a non-zero size, the total size is 0 or
// above kSubtitleMaxLoadBytes, no good cue was found, or the arena refuses one
// of the two blocks. bad_cues, dropped_cues and first_error_line are set by
// the counting pass and stay also when a later step fails; the cue pointer
// stays null on failure. The caller's buffers are not needed afterwards.
// Opening thread only, before any consumer reads the list.
bool subtitle_cues_load(SubtitleCueList* list, media::core::Arena* arena, const TextView* buffers,
                        uint32_t buffer_count);

// Writes the indices of the cues active at `time` (start <= time < end) whose
// track bit is set in the mask, ascending, and returns how many. When more are
// active than `capacity`, the ones with the latest starts are kept. 0 for a
// null list or output. Any thread; allocates nothing.
uint32_t subtitle_cues_active_at(const SubtitleCueList* list, int64_t time, uint32_t* out, uint32_t capacity);

// Reading one buffer; used by the load, exposed for its tests.
struct SubtitleReader {
  TextView buffer;        // after the UTF-8 signature, when there was one
  uint64_t position;      // byte index of the next line
  uint32_t line_number;   // lines taken so far
  uint8_t webvtt;
  uint8_t ok;             // cleared by a bad cue until subtitle_reader_skip_block
  uint8_t last_line_blank;
};

enum SubtitleReadResult : uint8_t {
  kSubtitleCueRead = 0,
  kSubtitleEnd = 1,
  kSubtitleBadCue = 2,  // also while the reader waits for skip_block
};

// Decides SubRip or WebVTT and, for WebVTT, takes the header block.
void subtitle_reader_open(SubtitleReader* reader, TextView buffer);

// Reads the next cue into *cue (start, end, text, text_length; the rest 0).
SubtitleReadResult subtitle_reader_next_cue(SubtitleReader* reader, SubtitleCue* cue);

// After a bad cue: takes the rest of its block and clears the error state.
void subtitle_reader_skip_block(SubtitleReader* reader);

// The next raw line, without its line end (CR LF, CR or LF).
TextView subtitle_reader_read_line(SubtitleReader* reader);

// A timing line "START --> END[ settings]"; true when both times parse and
// end > start. Cue settings are accepted only in WebVTT.
bool subtitle_parse_timing_line(TextView line, bool webvtt, SubtitleCue* cue);

// One cue time, HH:MM:SS.mmm (hours 2..7 digits) or, in WebVTT only, MM:SS.mmm;
// SubRip also takes ',' before the milliseconds. *time in 100 ns.
bool subtitle_parse_time(TextView text, bool webvtt, int64_t* time);

}  // namespace media::subtitles
