/*
 * Turns SubRip-style or WebVTT bytes into one array of timed cues sorted by start, and answers
 * which of them are active at a given time. A reader walks a buffer block by block; a bad block
 * latches an error that must be cleared with subtitle_reader_skip_block before reading goes on.
 * The load runs this reader twice over the same bytes, first to count cues and faults, then over a
 * copy in the arena to store them, so both passes must accept exactly the same cues. Sorting, the
 * overlap count and the running maximum of ends follow in that order, and the lookup depends on
 * both the sort and that maximum.
 */
#include "engine/subtitles/subtitle_cues.h"

#include <algorithm>
#include <cstring>

namespace media::subtitles {

using media::core::Arena;

namespace {

bool is_blank_byte(uint8_t b) { return b == ' ' || b == '\t'; }

bool line_is_blank(TextView line) {
  for (uint64_t i = 0; i < line.size; ++i) {
    if (!is_blank_byte(line.data[i])) return false;
  }
  return true;
}

TextView trim(TextView text) {
  while (text.size > 0 && is_blank_byte(text.data[0])) {
    ++text.data;
    --text.size;
  }
  while (text.size > 0 && is_blank_byte(text.data[text.size - 1])) --text.size;
  return text;
}

bool equals(TextView text, const char* literal) {
  const uint64_t length = std::strlen(literal);
  return text.size == length && std::memcmp(text.data, literal, length) == 0;
}

bool starts_with(TextView text, const char* literal) {
  const uint64_t length = std::strlen(literal);
  return text.size >= length && std::memcmp(text.data, literal, length) == 0;
}

// Index of the first "-->", or text.size when there is none.
uint64_t find_arrow(TextView text) {
  // Adding 3 to i, not subtracting it from the size, keeps the unsigned comparison right for texts
  // shorter than three bytes.
  for (uint64_t i = 0; i + 3 <= text.size; ++i) {
    if (text.data[i] == '-' && text.data[i + 1] == '-' && text.data[i + 2] == '>') return i;
  }
  return text.size;
}

// An empty range passes, so callers check the length themselves.
bool all_digits(const uint8_t* data, uint64_t size) {
  for (uint64_t i = 0; i < size; ++i) {
    if (data[i] < '0' || data[i] > '9') return false;
  }
  return true;
}

// Expects bytes that already passed all_digits. Callers hand over at most seven digits, so the
// value cannot overflow.
int64_t digits_value(const uint8_t* data, uint64_t size) {
  int64_t value = 0;
  for (uint64_t i = 0; i < size; ++i) value = value * 10 + (data[i] - '0');
  return value;
}

// The view is taken by value: decoding eats this local copy and the caller's text stays whole.
bool is_valid_utf8(TextView text) {
  uint32_t code_point = 0;
  while (text.size > 0) {
    if (!media::core::utf8_decode_next(&text, &code_point)) return false;
  }
  return true;
}

// NOTE, STYLE and REGION blocks carry no cue. The test is on the raw line on
// purpose: "STYLE " or "  NOTE" are not block keywords.
bool starts_skipped_block(TextView line) {
  if (equals(line, "NOTE") || equals(line, "STYLE") || equals(line, "REGION")) return true;
  // "NOTE" must be followed by a blank, so a WebVTT cue identifier such as "NOTES" is still read
  // as one. The size test comes first because it guards data[4].
  return line.size > 4 && starts_with(line, "NOTE") && is_blank_byte(line.data[4]);
}

// Takes lines up to and including the next empty one. Only a line of zero
// bytes ends a header or comment block, unlike a cue's text.
void skip_to_empty_line(SubtitleReader* reader) {
  while (reader->position < reader->buffer.size) {
    if (subtitle_reader_read_line(reader).size == 0) return;
  }
}

// Clearing ok makes each further subtitle_reader_next_cue call return bad at once, until
// subtitle_reader_skip_block has moved past the block.
SubtitleReadResult bad_cue(SubtitleReader* reader) {
  reader->ok = 0;
  return kSubtitleBadCue;
}

bool cue_before(const SubtitleCue& a, const SubtitleCue& b) {
  if (a.start != b.start) return a.start < b.start;
  if (a.end != b.end) return a.end < b.end;
  // Text pointers follow buffer and file order in the copy, which keeps
  // equal-timed cues in a reproducible order.
  return a.text < b.text;
}

// Heap sort over one field of an array of records. The load sorts the ends
// in the max_end slots before they take their final values, so that the
// overlap count needs no third block of memory.
void sort_max_end_slots(SubtitleCue* cues, uint32_t count) {
  // Restores the heap below root, assuming both subtrees are heaps already. Only max_end values
  // are swapped; each cue's times, text and track stay in place.
  auto sift_down = [cues](uint32_t root, uint32_t size) {
    for (;;) {
      uint32_t child = root * 2 + 1;
      if (child >= size) return;
      if (child + 1 < size && cues[child + 1].max_end > cues[child].max_end) ++child;
      if (cues[root].max_end >= cues[child].max_end) return;
      std::swap(cues[root].max_end, cues[child].max_end);
      root = child;
    }
  };
  // Builds a max-heap from the last parent upwards; entries from count / 2 on are leaves and need
  // no sifting.
  for (uint32_t i = count / 2; i > 0; --i) sift_down(i - 1, count);
  // Moves the largest remaining end behind the shrinking heap, which leaves the slots in ascending
  // order.
  for (uint32_t size = count; size > 1; --size) {
    std::swap(cues[0].max_end, cues[size - 1].max_end);
    sift_down(0, size - 1);
  }
}

// The most cues active at any cue's start. A cue j with end <= start_i also
// has start_j < start_i, so it sorts before i: the cues active at start_i are
// i + 1 minus all cues that ended by then. Counting ends with a second pointer
// keeps this O(n log n) where walking back cue by cue is quadratic once a
// single cue spans the whole file.
uint32_t largest_overlap(SubtitleCue* cues, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) cues[i].max_end = cues[i].end;
  sort_max_end_slots(cues, count);
  uint32_t ended = 0;
  uint32_t largest = 0;
  for (uint32_t i = 0; i < count; ++i) {
    while (ended < count && cues[ended].max_end <= cues[i].start) ++ended;
    // With equal starts the earlier cues count too few, but the last of the group counts them all,
    // so the maximum is still right.
    largest = std::max(largest, i + 1 - ended);
  }
  return largest;
}

}  // namespace

// Only resets fields and frees nothing, as the cues belong to an arena. A list has to pass through
// here before it can be loaded again, because the load refuses one whose cues pointer is set.
void subtitle_cue_list_init(SubtitleCueList* list, uint32_t track_mask) {
  list->cues = nullptr;
  list->count = 0;
  list->first_error_line = 0;
  list->buffer_count = 0;
  for (uint32_t& n : list->cues_per_buffer) n = 0;
  list->track_mask.store(track_mask, std::memory_order_relaxed);
  list->bad_cues = 0;
  list->dropped_cues = 0;
  list->largest_overlap = 0;
}

// Returns a view into the buffer without the line ending. At the end of the buffer it would give
// an empty line and still count it, so callers test the position first.
TextView subtitle_reader_read_line(SubtitleReader* reader) {
  const uint8_t* data = reader->buffer.data;
  const uint64_t size = reader->buffer.size;
  uint64_t end = reader->position;
  while (end < size && data[end] != '\r' && data[end] != '\n') ++end;
  const TextView line{data + reader->position, end - reader->position};
  if (end < size) {
    // CR LF counts as one ending, a lone CR or LF also as one; taking CR LF as two would create a
    // blank line after every line and cut each cue off from its text.
    end += (data[end] == '\r' && end + 1 < size && data[end + 1] == '\n') ? 2 : 1;
  }
  reader->position = end;
  ++reader->line_number;
  reader->last_line_blank = line_is_blank(line) ? 1 : 0;
  return line;
}

void subtitle_reader_open(SubtitleReader* reader, TextView buffer) {
  reader->buffer = buffer;
  reader->position = 0;
  reader->line_number = 0;
  reader->webvtt = 0;
  reader->ok = 1;
  reader->last_line_blank = 1;
  // Too short for a byte order mark or the signature, so the buffer is read under the non-WebVTT
  // rules.
  if (buffer.size < 3) return;
  // The mark is cut from the view, as it would otherwise hide the signature or spoil a first
  // numeric identifier.
  if (buffer.data[0] == 0xEF && buffer.data[1] == 0xBB && buffer.data[2] == 0xBF) {
    reader->buffer.data += 3;
    reader->buffer.size -= 3;
  }
  const TextView rest = reader->buffer;
  if (!starts_with(rest, "WEBVTT")) return;
  if (rest.size > 6) {
    // A longer word such as "WEBVTTX" is no signature; the reader then stays at the first line in
    // the non-WebVTT form.
    const uint8_t next = rest.data[6];
    if (next != ' ' && next != '\t' && next != '\n' && next != '\r') return;
  }
  reader->webvtt = 1;
  subtitle_reader_read_line(reader);
  // Everything up to the first empty line belongs to the header, so a cue placed directly below
  // the signature is skipped with it.
  skip_to_empty_line(reader);
}

// Skips blank lines and comment blocks, then reads an optional identifier, the timing line and the
// text up to a blank line. The end is reported only between blocks; a block cut short by the end
// of the buffer is a bad cue.
SubtitleReadResult subtitle_reader_next_cue(SubtitleReader* reader, SubtitleCue* cue) {
  if (!reader->ok) return kSubtitleBadCue;
  *cue = SubtitleCue{};
  const uint64_t size = reader->buffer.size;
  TextView line{};
  for (;;) {
    do {
      if (reader->position >= size) return kSubtitleEnd;
      line = subtitle_reader_read_line(reader);
    } while (line_is_blank(line));
    if (reader->webvtt && starts_skipped_block(line)) {
      skip_to_empty_line(reader);
      continue;
    }
    break;
  }
  if (find_arrow(line) == line.size) {
    if (!reader->webvtt) {
      const TextView id = trim(line);
      // Outside WebVTT an identifier must be a number of one to seven digits; WebVTT takes any
      // line without an arrow.
      if (id.size < 1 || id.size > 7 || !all_digits(id.data, id.size)) return bad_cue(reader);
    }
    if (reader->position >= size) return bad_cue(reader);
    // This may be a blank line; it then fails as a timing line, and last_line_blank tells the skip
    // that the block is already over.
    line = subtitle_reader_read_line(reader);
  }
  if (!subtitle_parse_timing_line(line, reader->webvtt != 0, cue)) return bad_cue(reader);

  const uint64_t text_begin = reader->position;
  uint64_t text_end = text_begin;
  while (reader->position < size) {
    const uint64_t line_begin = reader->position;
    const TextView text_line = subtitle_reader_read_line(reader);
    if (line_is_blank(text_line)) break;
    // The end moves only with non-blank lines, so inner line endings stay and the last one is left
    // out: "Hi", CR LF, "you", CR LF gives 7 bytes.
    text_end = line_begin + text_line.size;
  }
  const TextView text{reader->buffer.data + text_begin, text_end - text_begin};
  if (text.size == 0 || text.size > kSubtitleMaxCueText || !is_valid_utf8(text)) return bad_cue(reader);
  cue->text = text.data;
  cue->text_length = text.size;
  return kSubtitleCueRead;
}

void subtitle_reader_skip_block(SubtitleReader* reader) {
  // If the failing read already consumed the blank line that closes the block, reading on would
  // swallow the next good cue.
  if (!reader->last_line_blank) {
    while (reader->position < reader->buffer.size) {
      if (line_is_blank(subtitle_reader_read_line(reader))) break;
    }
  }
  reader->ok = 1;
}

// Accepts hours:minutes:seconds, and minutes:seconds in WebVTT only; *time is written only on
// success. "00:01:02,500" outside WebVTT gives first 2, second 5, rest 6, hence 62,500 ms times
// 10,000 = 625,000,000.
bool subtitle_parse_time(TextView text, bool webvtt, int64_t* time) {
  const uint8_t* d = text.data;
  uint64_t first = 0;
  while (first < text.size && d[first] != ':') ++first;
  // Seven hour digits at most keep the final product, about 3.6e17, well inside int64_t.
  if (first == text.size || first < 1 || first > 7) return false;
  uint64_t second = first + 1;
  while (second < text.size && d[second] != ':') ++second;

  int64_t hours = 0;
  int64_t minutes = 0;
  uint64_t rest = 0;
  if (second < text.size) {
    if (second != first + 3 || first < 2) return false;
    if (!all_digits(d, first) || !all_digits(d + first + 1, 2)) return false;
    hours = digits_value(d, first);
    minutes = digits_value(d + first + 1, 2);
    rest = second + 1;
  } else {
    if (!webvtt || first != 2 || !all_digits(d, 2)) return false;
    minutes = digits_value(d, 2);
    rest = first + 1;
  }
  // Both branches leave rest no larger than the size, so the subtraction cannot wrap. Six bytes
  // are two digits, a separator and three digits.
  if (text.size - rest != 6) return false;
  const uint8_t* r = d + rest;
  // WebVTT takes only a point; the other form takes a comma or a point.
  const bool separator_ok = r[2] == '.' || (r[2] == ',' && !webvtt);
  if (!all_digits(r, 2) || !separator_ok || !all_digits(r + 3, 3)) return false;
  const int64_t seconds = digits_value(r, 2);
  if (minutes >= 60 || seconds >= 60) return false;
  const int64_t milliseconds = digits_value(r + 3, 3);
  *time = ((hours * 3600 + minutes * 60 + seconds) * 1000 + milliseconds) * 10000;
  return true;
}

bool subtitle_parse_timing_line(TextView line, bool webvtt, SubtitleCue* cue) {
  if (line.size < 3) return false;
  const uint64_t arrow = find_arrow(line);
  if (arrow == line.size) return false;
  const TextView start_text = trim(TextView{line.data, arrow});
  const TextView after = trim(TextView{line.data + arrow + 3, line.size - arrow - 3});
  uint64_t cut = 0;
  while (cut < after.size && !is_blank_byte(after.data[cut])) ++cut;
  // Whatever follows the end time is ignored in WebVTT, where cue settings stand there, and makes
  // the line invalid otherwise.
  if (cut < after.size && !webvtt) return false;
  int64_t start = 0;
  int64_t end = 0;
  if (!subtitle_parse_time(start_text, webvtt, &start)) return false;
  if (!subtitle_parse_time(TextView{after.data, cut}, webvtt, &end)) return false;
  // Empty and reversed spans are refused; largest_overlap relies on each cue ending after its
  // start.
  if (end <= start) return false;
  cue->start = start;
  cue->end = end;
  return true;
}

// On failure the list keeps null cues and a zero count, but blocks already taken stay in the arena
// until its owner resets it.
bool subtitle_cues_load(SubtitleCueList* list, Arena* arena, const TextView* buffers, uint32_t buffer_count) {
  if (list == nullptr || arena == nullptr || buffers == nullptr) return false;
  if (list->cues != nullptr || arena->frozen) return false;
  if (buffer_count < 1 || buffer_count > kSubtitleMaxTracks) return false;
  uint64_t total = 0;
  for (uint32_t b = 0; b < buffer_count; ++b) {
    if (buffers[b].data == nullptr && buffers[b].size != 0) return false;
    if (buffers[b].size > kSubtitleMaxLoadBytes) return false;
    total += buffers[b].size;
  }
  if (total == 0 || total > kSubtitleMaxLoadBytes) return false;

  uint32_t good = 0;
  uint32_t bad = 0;
  uint32_t dropped = 0;
  uint32_t first_error_line = 0;
  for (uint32_t b = 0; b < buffer_count; ++b) {
    if (buffers[b].size == 0) continue;
    SubtitleReader reader;
    subtitle_reader_open(&reader, buffers[b]);
    SubtitleCue cue;
    for (;;) {
      const SubtitleReadResult result = subtitle_reader_next_cue(&reader, &cue);
      if (result == kSubtitleEnd) break;
      if (result == kSubtitleCueRead) {
        if (good < kSubtitleMaxCues) {
          ++good;
        } else {
          ++dropped;
        }
        continue;
      }
      // The line number is local to its buffer and must be taken before the skip moves the reader
      // on.
      if (bad++ == 0) first_error_line = reader.line_number;
      subtitle_reader_skip_block(&reader);
    }
  }
  // Stored before the test for good cues, so a load that fails for want of any still reports what
  // it met.
  list->bad_cues = bad;
  list->dropped_cues = dropped;
  list->first_error_line = first_error_line;
  list->largest_overlap = 0;
  if (good == 0) return false;

  uint8_t* text = static_cast<uint8_t*>(media::core::arena_alloc(arena, total, 64));
  if (text == nullptr) return false;
  SubtitleCue* cues = static_cast<SubtitleCue*>(media::core::arena_alloc(arena, uint64_t{good} * sizeof(SubtitleCue), 8));
  if (cues == nullptr) return false;

  uint32_t stored = 0;
  uint64_t copied = 0;
  for (uint32_t b = 0; b < buffer_count; ++b) {
    list->cues_per_buffer[b] = 0;
    if (buffers[b].size == 0) continue;
    // The second pass reads the copy, so cue text points into the arena and the caller's buffers
    // may go afterwards.
    std::memcpy(text + copied, buffers[b].data, buffers[b].size);
    SubtitleReader reader;
    subtitle_reader_open(&reader, TextView{text + copied, buffers[b].size});
    copied += buffers[b].size;
    SubtitleCue cue;
    for (;;) {
      const SubtitleReadResult result = subtitle_reader_next_cue(&reader, &cue);
      if (result == kSubtitleEnd) break;
      if (result == kSubtitleBadCue) {
        subtitle_reader_skip_block(&reader);
        continue;
      }
      // Applies the same cap as the first pass: cues past it in buffer order are dropped, whatever
      // their start times.
      if (stored < good) {
        // The buffer's index is the track number, and thus the cue's bit in track_mask; empty
        // buffers keep theirs.
        cue.track = b;
        cues[stored++] = cue;
        ++list->cues_per_buffer[b];
      }
    }
  }
  for (uint32_t b = buffer_count; b < kSubtitleMaxTracks; ++b) list->cues_per_buffer[b] = 0;
  if (stored != good) return false;

  list->buffer_count = buffer_count;
  std::sort(cues, cues + good, cue_before);
  // Has to run before the loop below, since it uses the max_end slots as scratch space.
  list->largest_overlap = largest_overlap(cues, good);
  // Each max_end becomes the latest end among this cue and those before it: ends 10, 4, 12 give
  // 10, 10, 12.
  int64_t running = INT64_MIN;
  for (uint32_t i = 0; i < good; ++i) {
    running = std::max(running, cues[i].end);
    cues[i].max_end = running;
  }
  list->cues = cues;
  list->count = good;
  return true;
}

uint32_t subtitle_cues_active_at(const SubtitleCueList* list, int64_t time, uint32_t* out, uint32_t capacity) {
  if (list == nullptr || out == nullptr || capacity == 0 || list->cues == nullptr) return 0;
  const SubtitleCue* cues = list->cues;
  uint32_t lower = 0;
  uint32_t upper = list->count;
  // Finds the first cue that starts after time; a cue starting exactly at time counts as started.
  while (lower < upper) {
    const uint32_t middle = lower + (upper - lower) / 2;
    if (cues[middle].start > time) {
      upper = middle;
    } else {
      lower = middle + 1;
    }
  }
  const uint32_t mask = list->track_mask.load(std::memory_order_relaxed);
  uint32_t written = 0;
  // Walks back from the latest started cue and stops once max_end shows that no earlier one is
  // still running. When capacity runs out, the cues that started last are the ones kept.
  for (uint32_t i = lower; i > 0 && written < capacity;) {
    const SubtitleCue& cue = cues[--i];
    if (cue.max_end <= time) break;
    // The end is exclusive, so a cue is gone at its own end time. The modulo keeps the shift
    // within 32 bits.
    if (cue.end > time && ((mask >> (cue.track % 32)) & 1u) != 0) out[written++] = i;
  }
  // The walk collected indices backwards; callers get them in ascending cue order.
  std::reverse(out, out + written);
  return written;
}

}  // namespace media::subtitles
