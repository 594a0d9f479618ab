// One text sample of a container track (3GPP timed text, UTF-8 text or an
// SSA/ASS dialogue line) written as one WebVTT cue block, so that embedded
// tracks reach the cue store through the same reader as sidecar files.
//
// Every block is "START --> END\nTEXT\n\n" with times as HH:MM:SS.mmm. The
// text written has no CR, no NUL, no line that is empty or only spaces and
// tabs, and does not start with a line feed nor end with a line feed or a
// space, so the reader takes each block as exactly one cue.
//
// Pure functions over caller buffers: no state, no allocation, any thread.
#pragma once
#include <cstdint>

namespace media::subtitles {

enum SubtitleSampleKind : uint32_t {
  kSampleTimedText = 0,  // 3GPP timed text: u16 big-endian length, text, style boxes
  kSampleUtf8Text = 1,
  kSampleSsa = 2,        // SSA/ASS: eight fields, then the text
};

inline constexpr uint64_t kWebvttHeaderBytes = 8;
// Bytes a block needs beyond its text's UTF-8: two times of up to 19 bytes,
// the arrow and three line feeds, with room to spare.
inline constexpr uint64_t kWebvttBlockOverhead = 56;

// Writes "WEBVTT\n\n"; returns 8, or 0 (nothing written) below 8 bytes.
uint64_t webvtt_write_header(uint8_t* destination, uint64_t capacity);

// Writes one time as HH:MM:SS.mmm (hours at least two digits), truncated to
// milliseconds; a negative time is written as 0. Returns the bytes written,
// at most 20; `out` must have room for them.
uint64_t webvtt_format_time(uint8_t* out, int64_t time);

// How the two track loops differ in reading one sample.
struct WebvttSampleRules {
  uint8_t utf16_in_every_kind;  // FE FF marks UTF-16 in every kind, not only timed text
  uint8_t check_capacity;       // refuse a block unless capacity >= 3 * text / 2 + 56
};

// Converts one sample into one cue block at `destination` and returns its
// bytes, or 0 when the sample gives no cue: no bytes, a timed-text sample
// under 3 bytes, an SSA/ASS line with fewer than eight commas, an empty text
// after cleaning, too little capacity, an unknown kind, or an end that is not
// after the start once both are cut to whole milliseconds (the start clamped
// to 0). The SSA/ASS cleaning rewrites `sample` in place. Times in 100 ns.
uint64_t subtitle_sample_to_webvtt(uint8_t* destination, uint64_t capacity, uint32_t kind, int64_t start,
                                   int64_t end, uint8_t* sample, uint64_t sample_size);

// The same with explicit rules; subtitle_sample_to_webvtt uses {0, 1}.
uint64_t subtitle_sample_to_webvtt_with(const WebvttSampleRules& rules, uint8_t* destination, uint64_t capacity,
                                        uint32_t kind, int64_t start, int64_t end, uint8_t* sample,
                                        uint64_t sample_size);

}  // namespace media::subtitles
