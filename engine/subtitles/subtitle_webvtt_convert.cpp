/*
 * Turns one text sample into a WebVTT cue block in the caller's buffer. The sample's kind decides
 * where its text lies, then the times line is written and the text decoded, as UTF-8 or UTF-16,
 * into code points that all pass through one writer. That writer drops blank lines as they end,
 * and a last trim removes what trails, so the blank line closing the block is the first one in it.
 * A result of 0 can leave a times line or part of the text in the buffer, so callers must go by
 * the returned length.
 */
#include "engine/subtitles/subtitle_webvtt_convert.h"

#include <cstring>

#include "engine/base/utf8_text.h"

namespace media::subtitles {

namespace {

constexpr int64_t kTicksPerMillisecond = 10000;

// Collects the cue text and keeps the guarantees the reader depends on.
struct CueTextWriter {
  uint8_t* out;
  uint64_t capacity;
  uint64_t position;
  uint64_t text_begin;
  // Start of the line being written; a line that proves blank is undone by moving the position
  // back here.
  uint64_t line_begin;
  // Stays set once a character does not fit, and the whole block is then refused, so a shortened
  // text is not returned as a cue.
  bool overflow;
};

bool writer_line_is_blank(const CueTextWriter& w) {
  for (uint64_t i = w.line_begin; i < w.position; ++i) {
    if (w.out[i] != ' ' && w.out[i] != '\t') return false;
  }
  return true;
}

void writer_put(CueTextWriter* w, uint32_t code_point) {
  // Dropping CR makes CR LF a single line feed.
  if (code_point == 0 || code_point == '\r') return;
  if (code_point == '\n') {
    // A line of only spaces and tabs would end the cue in the reader and turn
    // the next text line into a lost identifier, so it goes like an empty one.
    if (writer_line_is_blank(*w)) {
      // Also covers leading line feeds: at the start of the text the current line is empty, so
      // nothing is stored and the text cannot begin with one.
      w->position = w->line_begin;
      return;
    }
    if (w->position >= w->capacity) {
      w->overflow = true;
      return;
    }
    w->out[w->position++] = '\n';
    w->line_begin = w->position;
    return;
  }
  const uint64_t bytes = code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
  // The position never passes the capacity, so the subtraction cannot wrap, and a character is
  // written whole or not at all.
  if (w->capacity - w->position < bytes) {
    w->overflow = true;
    return;
  }
  w->position += media::core::utf8_write_code_point(code_point, w->out + w->position);
}

// Bytes of text left once the last line, when blank, and trailing line feeds
// and spaces are gone.
uint64_t writer_finish(CueTextWriter* w) {
  // The last line has no line feed to trigger the blank check, so it is checked here. A tab-only
  // line must go this way, since the loop below strips only line feeds and spaces.
  if (writer_line_is_blank(*w)) w->position = w->line_begin;
  while (w->position > w->text_begin && (w->out[w->position - 1] == '\n' || w->out[w->position - 1] == ' ')) {
    --w->position;
  }
  return w->position - w->text_begin;
}

void write_utf16(CueTextWriter* w, const uint8_t* units, uint64_t bytes) {
  // An odd last byte is ignored.
  const uint64_t count = bytes / 2;
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t unit = (uint32_t{units[2 * i]} << 8) | units[2 * i + 1];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 < count) {
        const uint32_t low = (uint32_t{units[2 * i + 2]} << 8) | units[2 * i + 3];
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra increment steps
          // over the low half.
          writer_put(w, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          ++i;
          continue;
        }
      }
      // Only the unpaired high half is replaced; the unit after it is still read on its own in the
      // next round.
      writer_put(w, 0xFFFD);
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      writer_put(w, 0xFFFD);
    } else {
      writer_put(w, unit);
    }
  }
}

void write_utf8(CueTextWriter* w, const uint8_t* text, uint64_t size) {
  media::core::TextView view{text, size};
  while (view.size > 0) {
    uint32_t code_point = 0;
    if (media::core::utf8_decode_next(&view, &code_point)) {
      writer_put(w, code_point);
    } else {
      writer_put(w, '?');
      ++view.data;
      --view.size;
    }
  }
}

// Removes override blocks and turns the \N, \n and \h escapes into text, in
// place; returns the new length.
uint64_t clean_ssa_text(uint8_t* text, uint64_t size) {
  // Never ahead of the read index, because each step writes at most as many bytes as it reads;
  // that is what makes working in place possible. "{\b1}Hi\Nyou" shrinks from 12 bytes to 6: "Hi",
  // a line feed, "you".
  uint64_t written = 0;
  uint64_t i = 0;
  while (i < size) {
    const uint8_t b = text[i];
    if (b == '{') {
      uint64_t close = i + 1;
      while (close < size && text[close] != '}') ++close;
      // A brace that is never closed falls through and is kept as ordinary text.
      if (close < size) {
        i = close + 1;
        continue;
      }
    } else if (b == '\\' && i + 1 < size) {
      const uint8_t next = text[i + 1];
      if (next == 'N' || next == 'n' || next == 'h') {
        text[written++] = next == 'h' ? ' ' : '\n';
        i += 2;
        continue;
      }
    }
    text[written++] = b;
    ++i;
  }
  return written;
}

// Needs a value of 0 or more. Digits come out lowest first, are padded with zeros and then
// reversed: 7 with three digits gives "007".
uint32_t append_digits(uint8_t* out, int64_t value, uint32_t min_digits) {
  uint8_t reversed[20];
  uint32_t n = 0;
  do {
    reversed[n++] = static_cast<uint8_t>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n < min_digits) reversed[n++] = '0';
  for (uint32_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
  return n;
}

}  // namespace

uint64_t webvtt_write_header(uint8_t* destination, uint64_t capacity) {
  if (destination == nullptr || capacity < kWebvttHeaderBytes) return 0;
  std::memcpy(destination, "WEBVTT\n\n", kWebvttHeaderBytes);
  return kWebvttHeaderBytes;
}

uint64_t webvtt_format_time(uint8_t* out, int64_t time) {
  const int64_t ms = time < 0 ? 0 : time / kTicksPerMillisecond;
  // Hours are not wrapped: the largest int64_t time has 256204778 of them, 9 digits, which makes
  // 19 bytes in all.
  uint64_t n = append_digits(out, ms / 3600000, 2);
  out[n++] = ':';
  n += append_digits(out + n, ms / 60000 % 60, 2);
  out[n++] = ':';
  n += append_digits(out + n, ms / 1000 % 60, 2);
  out[n++] = '.';
  n += append_digits(out + n, ms % 1000, 3);
  return n;
}

uint64_t subtitle_sample_to_webvtt_with(const WebvttSampleRules& rules, uint8_t* destination, uint64_t capacity,
                                        uint32_t kind, int64_t start, int64_t end, uint8_t* sample,
                                        uint64_t sample_size) {
  if (destination == nullptr || sample == nullptr || sample_size == 0) return 0;
  // Compare what the block will say: equal millisecond times make a cue the
  // reader refuses.
  const int64_t start_ms = (start < 0 ? 0 : start) / kTicksPerMillisecond;
  // Times of 15000 and 19999 ticks both become 1 ms, so that sample is refused. A negative end
  // cannot pass either, as the start is at least 0.
  const int64_t end_ms = end / kTicksPerMillisecond;
  if (end_ms <= start_ms) return 0;

  uint8_t* text = sample;
  uint64_t length = sample_size;
  if (kind == kSampleTimedText) {
    if (sample_size < 3) return 0;
    const uint64_t declared = (uint64_t{sample[0]} << 8) | sample[1];
    text = sample + 2;
    // The declared length is capped by the bytes present, and whatever follows the text, such as
    // style boxes, is left out.
    length = declared < sample_size - 2 ? declared : sample_size - 2;
  } else if (kind == kSampleSsa) {
    uint32_t commas = 0;
    uint64_t i = 0;
    // Stops just past the eighth comma, so commas inside the dialogue text stay in it.
    while (i < sample_size && commas < 8) {
      if (sample[i++] == ',') ++commas;
    }
    if (commas < 8) return 0;
    text = sample + i;
    length = clean_ssa_text(text, sample_size - i);
  } else if (kind != kSampleUtf8Text) {
    return 0;
  }
  if (length == 0) return 0;
  // The factor 3 / 2 is the worst growth: a two-byte UTF-16 unit can take three bytes in UTF-8.
  // 100 bytes of text need a capacity of 206.
  if (rules.check_capacity && capacity < 3 * length / 2 + kWebvttBlockOverhead) return 0;
  // 48 bytes hold both times at their longest, the arrow, its line feed and the two closing ones,
  // so the times can be written unchecked and capacity - 2 is not below the text's start.
  if (capacity < 2 * 20 + 5 + 1 + 2) return 0;

  uint64_t n = webvtt_format_time(destination, start_ms * kTicksPerMillisecond);
  std::memcpy(destination + n, " --> ", 5);
  n += 5;
  n += webvtt_format_time(destination + n, end_ms * kTicksPerMillisecond);
  destination[n++] = '\n';

  // Two bytes stay free for the closing line feeds.
  CueTextWriter w{destination, capacity - 2, n, n, n, false};
  const bool utf16 = (kind == kSampleTimedText || rules.utf16_in_every_kind) && length >= 2 && text[0] == 0xFE &&
                     text[1] == 0xFF;
  if (utf16) {
    // A byte order mark without one whole unit after it gives no cue.
    if (length < 4) return 0;
    write_utf16(&w, text + 2, length - 2);
  } else {
    write_utf8(&w, text, length);
  }
  // The trim moves the position back, so the closing line feeds land right after the last kept
  // byte.
  if (w.overflow || writer_finish(&w) == 0) return 0;
  destination[w.position++] = '\n';
  destination[w.position++] = '\n';
  return w.position;
}

uint64_t subtitle_sample_to_webvtt(uint8_t* destination, uint64_t capacity, uint32_t kind, int64_t start,
                                   int64_t end, uint8_t* sample, uint64_t sample_size) {
  return subtitle_sample_to_webvtt_with(WebvttSampleRules{0, 1}, destination, capacity, kind, start, end, sample,
                                        sample_size);
}

}  // namespace media::subtitles
