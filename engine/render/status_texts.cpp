/*
 * Turns playback state into short UTF-8 texts: event log lines, a several-line stats panel, the
 * reason for the upscaler's quality level, track labels, and toasts for quality changes and
 * vibration readings. The text_append functions write through a TextBuilder over a caller's or
 * local buffer, and an append that does not fit leaves the text as it was. Larger texts are built
 * as small pieces, joined with a middle dot into lines, and those lines are added to the output,
 * so a short buffer loses whole parts instead of ending inside one. Times and durations are
 * integers in 100 ns units. The only state kept between calls is in the caller's records, such as
 * VibrationReadout, whose two-second limit is lifted by vibration_readout_follow.
 */
#include "engine/render/status_texts.h"

#include <cmath>
#include <cstring>

#include "engine/base/utf8_text.h"
#include "engine/perception/vibrometry.h"
#include "engine/platform/clock/clock.h"
#include "engine/render/status_toast.h"
#include "engine/render/text_raster.h"

namespace media::render {
namespace {

// One second in 100 ns units, the unit of the ages and slot times compared with it below.
constexpr int64_t kStatusSecond = 10'000'000;
// These are arrays, not pointers, because join takes sizeof kJoin as a byte count: 4 bytes and the
// NUL here, though only three characters show. A const char* would make that sizeof the size of a
// pointer.
constexpr char kJoin[] = " \xC2\xB7 ";  // " · "
constexpr char kTimes[] = "\xC3\x97";   // "×"
constexpr char kArrow[] = " \xE2\x86\x92 ";  // " → "
constexpr char kDash[] = " \xE2\x80\x93 ";   // " – "

// A scratch builder for one piece.
struct Piece {
  // Room for 255 bytes and the NUL. A single append that would pass this adds nothing, so a very
  // long title or track name is left out whole, not cut inside a UTF-8 sequence.
  char storage[256];
  // Points into this object's own storage, so a Piece must not be copied or moved: the copy's
  // builder would still write into the first object's array.
  TextBuilder b;
  Piece() { text_builder_init(&b, storage, sizeof storage); }
};

bool has_text(const char* s) { return s != nullptr && s[0] != '\0'; }

// Rounds half away from zero.
int64_t round_away(double v) { return static_cast<int64_t>(v < 0 ? v - 0.5 : v + 0.5); }

// Takes a fraction, not a percentage: 0.85 becomes 85 and reads "85%". Rounding happens before the
// number is written, since text_append_number only takes integers.
void append_percent(TextBuilder* b, double fraction) {
  text_append_number(b, round_away(fraction * 100.0), 0);
  text_append(b, "%");
}

// Scales to tenths, rounds, then lets text_append_number place the point: -23.04 gives -230.4,
// rounds to -230 and reads "-23.0". A small negative such as -0.04 rounds to 0 and so loses its
// minus sign.
void append_one_decimal(TextBuilder* b, double v) { text_append_number(b, round_away(v * 10.0), 1); }

// Shorter names for the one-line panel form; the long form in upscaler_tier_text uses
// quality_level_name. An unlisted level gives an empty string, not null, so the result can be
// appended directly.
const char* short_level_name(uint8_t level) {
  switch (level) {
    case kLevelNeural: return "Neural";
    case kLevelEdge: return "Edge-directed";
    case kLevelBilinear: return "Fast";
    default: return "";
  }
}

// The p95 and the budget are worth showing only with a measured time, a positive budget and at
// least one sample. stats_panel_text tests the same conditions in two steps because it has its own
// words for the unmeasured case; keep both in step.
bool gpu_measured_with_budget(const StatsSnapshot* s) {
  return s->gpu_time_measured && s->budget >= 1 && s->samples > 0;
}

// Appends "sep" + piece when both fit together.
void join(TextBuilder* line, const TextBuilder& piece) {
  // Callers rely on this to pass optional pieces without testing them: a piece left empty adds
  // neither text nor a stray separator.
  if (piece.length == 0) return;
  // Separator, piece and NUL are checked together, because two separate appends could leave a
  // dangling dot when only the separator fits. A refused piece does not stop later, shorter ones
  // from being joined.
  if (line->length + sizeof kJoin - 1 + piece.length + 1 > line->capacity) return;
  text_append(line, kJoin);
  text_append_piece(line, piece);
}

// Appends a finished line (and its line feed) as one piece.
void add_line(TextBuilder* out, const TextBuilder& line) {
  // The 2 covers the line feed and the NUL. A line that does not fit is dropped whole, and a
  // shorter line after it may still be added.
  if (line.length == 0 || out->length + line.length + 2 > out->capacity) return;
  text_append_piece(out, line);
  text_append(out, "\n");
}

// Decides which events may fill the panel's "Last" line. Kinds not listed, such as pauses, seek
// requests and telemetry requests, are passed over, so they do not hide an earlier event that is
// listed.
bool listed_for_last(uint16_t kind) {
  switch (kind) {
    case player::kEventSeekLanded: case player::kEventTierChange: case player::kEventDrop: case player::kEventSpeed:
    case player::kEventZoom: case player::kEventTrackSwitched: case player::kEventAudioMoved:
    case player::kEventUnderrun: case player::kEventDeviceRecovered: case player::kEventLoopSet:
    case player::kEventLoopCleared: case player::kEventLoopWrap: case player::kEventNightMode:
    case player::kEventBookmark:
      return true;
    default:
      return false;
  }
}

void append_rate(TextBuilder* b, uint32_t rate) {
  // Whole kilohertz are written without a decimal and others rounded to one: 48,000 reads "48",
  // while 44,100 becomes (44,100 + 50) / 100 = 441 and reads "44.1".
  if (rate % 1000 == 0)
    text_append_number(b, rate / 1000, 0);
  else
    text_append_number(b, (rate + 50) / 100, 1);
}

}  // namespace

// A null buffer gets capacity 0, which makes text_append_bytes refuse every write, so callers need
// no null test of their own. Otherwise the buffer is a valid empty string from here on.
void text_builder_init(TextBuilder* b, char* buffer, uint32_t capacity) {
  b->buffer = buffer;
  b->capacity = buffer == nullptr ? 0 : capacity;
  b->length = 0;
  if (b->capacity > 0) buffer[0] = '\0';
}

bool text_append_bytes(TextBuilder* b, const char* text, uint32_t bytes) {
  // All or nothing: a refused append changes neither the text nor its length. The extra 1 keeps
  // room for the NUL, and the 64-bit sum cannot wrap for large 32-bit lengths.
  if (b->capacity == 0 || static_cast<uint64_t>(b->length) + bytes + 1 > b->capacity) return false;
  std::memcpy(b->buffer + b->length, text, bytes);
  b->length += bytes;
  b->buffer[b->length] = '\0';
  return true;
}

bool text_append(TextBuilder* b, const char* text) {
  // Null counts as an empty text and as success, so optional strings can be passed directly.
  if (text == nullptr) return true;
  return text_append_bytes(b, text, static_cast<uint32_t>(std::strlen(text)));
}

bool text_append_piece(TextBuilder* b, const TextBuilder& piece) {
  return text_append_bytes(b, piece.buffer, piece.length);
}

// Writes `v` as a fixed-point number whose last `decimals` digits follow the point. Digits are
// collected lowest first and padded with zeros to decimals + 1, so one always stands before the
// point: -5 with 2 decimals is padded to 005 and reads "-0.05".
bool text_append_number(TextBuilder* b, int64_t v, uint32_t decimals) {
  // The magnitude as u64: -INT64_MIN does not fit an i64.
  uint64_t m = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char digits[24];
  uint32_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m != 0 && n < 24);
  // With this limit the padding stops at 23 digits, inside `digits`, and the sign and the point
  // still fit the 32 bytes of `text`.
  if (decimals > 22) decimals = 22;
  while (n < decimals + 1) digits[n++] = '0';
  char text[32];
  uint32_t w = 0;
  if (v < 0) text[w++] = '-';
  for (uint32_t i = n; i-- > 0;) {
    text[w++] = digits[i];
    if (i == decimals && decimals > 0) text[w++] = '.';
  }
  return text_append_bytes(b, text, w);
}

// Works on the magnitude and puts the sign back afterwards, so halves round away from zero both
// ways: -1,500 reads "-0.2 ms". Number and unit go out as one piece, so a full buffer cannot end
// in a number without its unit.
bool text_append_ms(TextBuilder* b, int64_t duration) {
  char storage[40];
  TextBuilder piece;
  text_builder_init(&piece, storage, sizeof storage);
  int64_t magnitude = duration < 0 ? -(duration / 1000) * 1000 - duration % 1000 : duration;  // no overflow
  // A tenth of a millisecond is 1,000 units. For 166,667 the quotient is 166 and the remainder 667
  // rounds it up to 167, which reads "16.7 ms".
  int64_t tenths = magnitude / 1000 + (magnitude % 1000 >= 500 ? 1 : 0);
  text_append_number(&piece, duration < 0 ? -tenths : tenths, 1);
  text_append(&piece, " ms");
  return text_append_piece(b, piece);
}

// Knows only the channel count, not the speaker positions, so 6 reads as "5.1" and 8 as "7.1".
// Other counts are written out, for example "3 ch".
bool text_append_layout(TextBuilder* b, uint32_t channels) {
  switch (channels) {
    case 1: return text_append(b, "mono");
    case 2: return text_append(b, "stereo");
    case 6: return text_append(b, "5.1");
    case 8: return text_append(b, "7.1");
    default: {
      char storage[24];
      TextBuilder piece;
      text_builder_init(&piece, storage, sizeof storage);
      text_append_number(&piece, channels, 0);
      text_append(&piece, " ch");
      return text_append_piece(b, piece);
    }
  }
}

bool text_append_age(TextBuilder* b, int64_t age) {
  // Also catches negative ages, which arise when the event's time is later than the caller's
  // `now`.
  if (age < kStatusSecond) return text_append(b, "just now");
  char storage[40];
  TextBuilder piece;
  text_builder_init(&piece, storage, sizeof storage);
  // Ages are cut down, not rounded: 119.9 seconds reads "119 s ago", and both 120 and 179 seconds
  // read "2 min ago".
  if (age < 120 * kStatusSecond) {
    text_append_number(&piece, age / kStatusSecond, 0);
    text_append(&piece, " s ago");
  } else {
    text_append_number(&piece, age / (60 * kStatusSecond), 0);
    text_append(&piece, " min ago");
  }
  return text_append_piece(b, piece);
}

bool text_append_clock(TextBuilder* b, int64_t media_time) {
  if (media_time < 0) media_time = 0;
  // Rounds to tenths of a second before splitting into fields, so a carry reaches the minutes:
  // 59.96 seconds becomes 600 tenths and reads "1:00.0". Rounding the seconds afterwards could
  // show "0:60.0".
  int64_t tenths = media_time / 1'000'000 + (media_time % 1'000'000 >= 500'000 ? 1 : 0);
  int64_t hours = tenths / 36000;
  int64_t minutes = tenths / 600 % 60;
  int64_t seconds = tenths / 10 % 60;
  char storage[40];
  TextBuilder piece;
  text_builder_init(&piece, storage, sizeof storage);
  // Hours appear only when there are any, and only then are minutes padded to two digits: 37,253
  // tenths read "1:02:05.3", while 1,253 tenths read "2:05.3".
  if (hours > 0) {
    text_append_number(&piece, hours, 0);
    text_append(&piece, ":");
    if (minutes < 10) text_append(&piece, "0");
    text_append_number(&piece, minutes, 0);
  } else {
    text_append_number(&piece, tenths / 600, 0);
  }
  text_append(&piece, seconds < 10 ? ":0" : ":");
  text_append_number(&piece, seconds, 0);
  text_append(&piece, ".");
  text_append_number(&piece, tenths % 10, 0);
  return text_append_piece(b, piece);
}

const char* late_cause_text(uint32_t flags) {
  // Several bits may be set but one cause is named, so the order of the tests is the priority:
  // flags 6 holds both 4 and 2 and gives the display queue. Do not sort these by value.
  if (flags & 1) return "its GPU conversion";
  if (flags & 4) return "the display queue";
  if (flags & 2) return "a back buffer";
  if (flags & 8) return "Present";
  return "nothing (the presentation thread was late)";
}

// Appends to the text already in `label`, padding with zeros: 7 with 3 digits adds "007". The
// label must have 64 bytes; what passes 63 characters is cut from the number's low end, and the
// NUL is written in every case.
void append_padded_decimal(char label[64], uint64_t v, uint32_t min_digits) {
  char digits[24];
  uint32_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  uint32_t length = static_cast<uint32_t>(strnlen(label, 63));
  for (uint32_t i = n; i < min_digits && length < 63; ++i) label[length++] = '0';
  for (uint32_t i = n; i-- > 0 && length < 63;) label[length++] = digits[i];
  label[length] = '\0';
}

// Builds "Audio" or "Subtitles", then the track's own name, its language and, for audio, the codec
// and layout. The language code stands in for a missing language name, and the track number is
// used only when name, language name and code are all empty.
uint32_t track_label_text(char* out, uint32_t capacity, bool is_audio, const char* name, const char* language_name,
                          const char* language_second_name, const char* language_code, const char* codec_name,
                          uint32_t channels, uint32_t track_number) {
  if (out == nullptr) return 0;
  TextBuilder b;
  text_builder_init(&b, out, capacity);
  text_append(&b, is_audio ? "Audio" : "Subtitles");
  if (has_text(name)) {
    Piece p;
    text_append(&p.b, name);
    join(&b, p.b);
  }
  if (has_text(language_name)) {
    Piece p;
    text_append(&p.b, language_name);
    // The second name is shown only when it differs, which avoids a doubled name such as "English
    // (English)".
    if (has_text(language_second_name) && std::strcmp(language_second_name, language_name) != 0) {
      text_append(&p.b, " (");
      text_append(&p.b, language_second_name);
      text_append(&p.b, ")");
    }
    join(&b, p.b);
  } else if (has_text(language_code)) {
    Piece p;
    text_append(&p.b, language_code);
    join(&b, p.b);
  } else if (!has_text(name)) {
    Piece p;
    text_append(&p.b, "Track ");
    text_append_number(&p.b, track_number, 0);
    join(&b, p.b);
  }
  if (is_audio) {
    Piece p;
    if (has_text(codec_name)) {
      text_append(&p.b, codec_name);
      text_append(&p.b, " ");
    }
    text_append(&p.b, channels == 6 ? "5.1" : (channels == 1 ? "mono" : "stereo"));
    join(&b, p.b);
  }
  return b.length;
}

// Words one governor decision, using the figures stored with it and the name of the level it left,
// since that level is the one that was timed. An unknown reason adds nothing, and join then skips
// the empty piece.
void upscaler_tier_text(TextBuilder* b, const StatsSnapshot* s, const QualityDecision& d, bool long_form) {
  Piece p;
  const char* name = long_form ? quality_level_name(d.level_from) : short_level_name(d.level_from);
  switch (d.reason) {
    case kReasonTooSlow:
      text_append(&p.b, name);
      text_append(&p.b, " needed ");
      text_append_ms(&p.b, d.p95);
      if (long_form) text_append(&p.b, " per picture");
      if (d.budget >= 1) {
        // A tier can be too slow while still inside the frame, because the limit is a share of the
        // budget. With a p95 of 150,000, a budget of 166,667 and a high ratio of 0.85, this reads
        // "needed 15.0 ms, over 85% of the 16.7 ms frame", and the long form adds the limit,
        // "(14.2 ms)".
        if (d.p95 <= d.budget) {
          text_append(&p.b, ", over ");
          append_percent(&p.b, s->high_ratio);
          text_append(&p.b, " of the ");
          text_append_ms(&p.b, d.budget);
          text_append(&p.b, " frame");
          if (long_form) {
            text_append(&p.b, " (");
            text_append_ms(&p.b, static_cast<int64_t>(static_cast<double>(s->high_ratio) * d.budget));
            text_append(&p.b, ")");
          }
        } else {
          text_append(&p.b, ", over the whole ");
          text_append_ms(&p.b, d.budget);
          text_append(&p.b, " frame");
        }
      }
      break;
    case kReasonRoom:
      text_append(&p.b, name);
      text_append(&p.b, " took ");
      text_append_ms(&p.b, d.p95);
      if (d.budget > 0) {
        text_append(&p.b, ", under ");
        append_percent(&p.b, s->low_ratio);
        text_append(&p.b, " of the ");
        text_append_ms(&p.b, d.budget);
        text_append(&p.b, " frame");
      }
      if (long_form) text_append(&p.b, ": room for the better tier");
      break;
    case kReasonUser:
      text_append(&p.b, long_form ? "Chosen by hand (the N key or a command)" : "chosen by hand");
      break;
    case kReasonNeuralImpossible:
      text_append(&p.b, long_form ? "Neural super-resolution cannot run: the picture is not being enlarged"
                                  : "Neural cannot run: the picture is not enlarged");
      break;
    default:
      return;
  }
  text_append_piece(b, p.b);
}

uint32_t event_log_line_text(const player::EventLogEntry* e, int64_t now, char* out, uint32_t capacity) {
  if (out == nullptr || e == nullptr) return 0;
  TextBuilder b;
  text_builder_init(&b, out, capacity);
  Piece p;
  TextBuilder* t = &p.b;
  // What these hold depends on the kind: for a landed seek a1 is the position and a2 the time it
  // took, while a rebuilt device has its duration in a1. The cases below must match what the
  // event's producer stores.
  int64_t a1 = static_cast<int64_t>(e->arg1), a2 = static_cast<int64_t>(e->arg2);
  switch (e->kind) {
    case player::kEventSeekRequested:
      text_append(t, e->sub == 1 ? "Scrub to " : "Seek to ");
      text_append_clock(t, a1);
      break;
    case player::kEventSeekLanded:
      text_append(t, "Seek landed at ");
      text_append_clock(t, a1);
      text_append(t, " in ");
      text_append_ms(t, a2);
      break;
    case player::kEventSeekApplied:
      // The bits are tested from 2 down to 1, so an event with both set reads as a queue seek.
      text_append(t, (e->sub & 2) ? "Queue seek to " : ((e->sub & 1) ? "Seek (continued) to " : "Seek to "));
      text_append_clock(t, a1);
      break;
    case player::kEventTierChange:
      // `sub` packs two levels: the old one in the high byte and the new one in the low byte, so
      // 0x0201 means from level 2 to level 1.
      text_append(t, quality_level_name(static_cast<uint8_t>(e->sub >> 8)));
      text_append(t, kArrow);
      text_append(t, quality_level_name(static_cast<uint8_t>(e->sub & 0xFF)));
      if (e->value == 0) {
        text_append(t, " (GPU ");
        text_append_ms(t, a1);
        text_append(t, ")");
      }
      break;
    case player::kEventDrop:
      text_append(t, "Dropped the picture at ");
      text_append_clock(t, a1);
      text_append(t, " (waited for ");
      text_append(t, late_cause_text(e->sub & 0xFF));
      text_append(t, ")");
      break;
    case player::kEventPause:
    case player::kEventResume:
      text_append(t, e->kind == player::kEventPause ? "Paused at " : "Resumed at ");
      text_append_clock(t, a1);
      break;
    case player::kEventSpeed:
      text_append(t, "Speed ");
      // The value is in thousandths and its last digit is dropped: 1,250 becomes 125 and reads
      // "1.25×".
      text_append_number(t, e->value / 10, 2);
      text_append(t, kTimes);
      break;
    case player::kEventZoom:
      // Zoom is in hundredths, unlike speed: 250 becomes 25 and reads "2.5×", and 100 or less is
      // the unzoomed picture.
      if (e->value <= 100) {
        text_append(t, "Zoom off");
      } else {
        text_append(t, "Zoom ");
        text_append_number(t, e->value / 10, 1);
        text_append(t, kTimes);
      }
      break;
    case player::kEventTrackRequested:
      text_append(t, e->sub == 1 ? "Audio track " : "Subtitle track ");
      text_append_number(t, e->value, 0);
      text_append(t, " asked for");
      break;
    case player::kEventTrackSwitched:
      text_append(t, "Audio track ");
      text_append_number(t, e->value, 0);
      text_append(t, e->sub != 0 ? " spliced in at " : " started at ");
      text_append_clock(t, a1);
      break;
    case player::kEventAudioMoved:
      text_append(t, "Audio moved to the default output device");
      break;
    case player::kEventUnderrun:
      text_append(t, "Audio ran dry; the clock re-anchored");
      break;
    case player::kEventDeviceLost:
      text_append(t, "GPU device lost");
      break;
    case player::kEventDeviceRecovered:
      text_append(t, "GPU device rebuilt in ");
      text_append_ms(t, a1);
      break;
    case player::kEventLoopSet:
      text_append(t, e->sub != 0 ? "Sentence loop " : "Loop ");
      text_append_clock(t, a1);
      text_append(t, kDash);
      text_append_clock(t, a2);
      break;
    case player::kEventLoopCleared:
      text_append(t, "Loop cleared");
      break;
    case player::kEventLoopWrap:
      text_append(t, "Loop turned back to ");
      text_append_clock(t, a2);
      text_append(t, " (");
      text_append_number(t, e->value, 0);
      text_append(t, e->value == 1 ? " turn)" : " turns)");
      break;
    case player::kEventStats:
      text_append(t, "Telemetry asked for");
      break;
    case player::kEventNightMode:
      text_append(t, e->sub == 0 ? "Night mode off" : "Night mode on");
      break;
    case player::kEventBookmark:
      if (e->sub == 3) {
        text_append(t, "Frame pinned at ");
      } else {
        text_append(t, e->sub == 1 ? "Bookmark " : "Went to bookmark ");
        text_append_number(t, e->value, 0);
        text_append(t, " at ");
      }
      text_append_clock(t, a1);
      break;
    default:
      // The bound keeps an unknown kind from reaching the name lookup.
      if (e->kind < player::kEventKindCount) text_append(t, player::event_kind_name(e->kind));
      break;
  }
  text_append_piece(&b, p.b);
  // A time of 0 or less counts as not set, so a caller that passes 0 for `now` gets the line
  // without an age. If the age does not fit, the event text stays without it.
  if (now >= 1 && e->time >= 1) {
    Piece age;
    text_append_age(&age.b, now - e->time);
    join(&b, age.b);
  }
  return b.length;
}

// Builds the lines in a fixed order, each in its own 256-byte buffer that add_line then takes or
// refuses whole. The picture and audio lines are built even without a picture or sound and then
// say "none". `s` must not be null.
uint32_t stats_panel_text(const StatsSnapshot* s, char* out, uint32_t capacity) {
  if (out == nullptr) return 0;
  TextBuilder b;
  text_builder_init(&b, out, capacity);
  {  // Quality.
    char storage[256];
    TextBuilder line;
    text_builder_init(&line, storage, sizeof storage);
    Piece p;
    text_append(&p.b, "Quality");
    text_append_piece(&line, p.b);
    Piece level;
    text_append(&level.b, quality_level_name(s->quality_level));
    text_append(&level.b, s->quality_fixed ? " (fixed)" : " (auto)");
    join(&line, level.b);
    if (s->has_picture) {
      Piece gpu;
      if (!s->gpu_time_measured) {
        text_append(&gpu.b, "GPU time not measured");
      } else if (s->budget >= 1 && s->samples > 0) {
        text_append(&gpu.b, "GPU ");
        text_append_ms(&gpu.b, s->p95);
        text_append(&gpu.b, " p95 of ");
        text_append_ms(&gpu.b, s->budget);
      }
      // The piece is still empty when the time was measured but there is no budget or no sample
      // yet; join then leaves it out.
      join(&line, gpu.b);
    }
    add_line(&b, line);
  }
  if (s->has_decision) {
    char storage[256];
    TextBuilder line;
    text_builder_init(&line, storage, sizeof storage);
    text_append(&line, "Why");
    Piece why;
    upscaler_tier_text(&why.b, s, s->decision, false);
    join(&line, why.b);
    Piece age;
    text_append_age(&age.b, s->now - s->decision.time);
    join(&line, age.b);
    add_line(&b, line);
  }
  {  // Picture.
    char storage[256];
    TextBuilder line;
    text_builder_init(&line, storage, sizeof storage);
    text_append(&line, "Picture");
    Piece p;
    if (s->has_picture) {
      if (has_text(s->codec_name)) {
        text_append(&p.b, s->codec_name);
        text_append(&p.b, " ");
      }
      text_append_number(&p.b, s->bit_depth, 0);
      text_append(&p.b, "-bit");
      if (has_text(s->colour_text)) {
        text_append(&p.b, " ");
        text_append(&p.b, s->colour_text);
      }
      text_append(&p.b, " ");
      text_append_number(&p.b, s->picture_size[0], 0);
      text_append(&p.b, kTimes);
      text_append_number(&p.b, s->picture_size[1], 0);
      // The second pair is a target size, shown only when both of its sides are set, as in
      // "1920×1080 → 3840×2160".
      if (s->picture_size[2] != 0 && s->picture_size[3] != 0) {
        text_append(&p.b, kArrow);
        text_append_number(&p.b, s->picture_size[2], 0);
        text_append(&p.b, kTimes);
        text_append_number(&p.b, s->picture_size[3], 0);
      }
    } else {
      text_append(&p.b, "none (music mode)");
    }
    join(&line, p.b);
    if (s->has_picture && s->zoom > 1.0f) {
      Piece z;
      text_append(&z.b, "zoom ");
      append_one_decimal(&z.b, s->zoom);
      text_append(&z.b, kTimes);
      join(&line, z.b);
    }
    add_line(&b, line);
  }
  {  // Audio.
    char storage[256];
    TextBuilder line;
    text_builder_init(&line, storage, sizeof storage);
    text_append(&line, "Audio");
    Piece p;
    if (!s->has_audio) {
      text_append(&p.b, "none");
      join(&line, p.b);
    } else if (s->audio_unsupported) {
      text_append(&p.b, "this track cannot play here (");
      text_append_layout(&p.b, s->channels);
      text_append(&p.b, ")");
      join(&line, p.b);
    } else {
      append_rate(&p.b, s->sample_rate);
      text_append(&p.b, " kHz ");
      text_append_layout(&p.b, s->channels);
      if (s->binaural) {
        text_append(&p.b, kArrow);
        text_append(&p.b, "binaural stereo");
      } else if (s->downmix) {
        text_append(&p.b, kArrow);
        // Binaural output is tested first, so it wins when both flags are set. Without either
        // flag, a differing output layout is shown only when its channel count is known, that is,
        // not 0.
        text_append(&p.b, "stereo downmix");
      } else if (s->output_channels != 0 && s->output_channels != s->channels) {
        text_append(&p.b, kArrow);
        text_append_layout(&p.b, s->output_channels);
      }
      join(&line, p.b);
      Piece v;
      if (s->muted) {
        text_append(&v.b, "muted");
      } else if (s->volume < 0.995f) {
        append_percent(&v.b, s->volume);
      }
      join(&line, v.b);
      if (s->speed != 1.0f) {
        Piece sp;
        text_append_number(&sp.b, round_away(s->speed * 100.0), 2);
        text_append(&sp.b, kTimes);
        join(&line, sp.b);
      }
    }
    add_line(&b, line);
  }
  // Readings of -100 or less count as silence. They normally hide the line, but with night mode on
  // it stays, so its gain can still be read.
  if (s->loudness_valid && (s->loudness > -100.0f || s->night_mode)) {
    char storage[256];
    TextBuilder line;
    text_builder_init(&line, storage, sizeof storage);
    text_append(&line, "Loudness");
    Piece l;
    if (s->loudness <= -100.0f) {
      text_append(&l.b, "silence");
    } else {
      append_one_decimal(&l.b, s->loudness);
      text_append(&l.b, " LUFS");
    }
    join(&line, l.b);
    if (s->true_peak > -100.0f) {
      Piece pk;
      text_append(&pk.b, "peak ");
      append_one_decimal(&pk.b, s->true_peak);
      text_append(&pk.b, " dBTP");
      join(&line, pk.b);
    }
    if (s->night_mode) {
      Piece n;
      // The plus sign is written here because text_append_number only writes a minus: a gain of
      // 3.2 reads "night +3.2 dB" and -2 reads "night -2.0 dB".
      text_append(&n.b, s->night_gain >= 0.0f ? "night +" : "night ");
      append_one_decimal(&n.b, s->night_gain);
      text_append(&n.b, " dB");
      join(&line, n.b);
    }
    add_line(&b, line);
  }
  if (s->has_picture) {
    char storage[256];
    TextBuilder line;
    text_builder_init(&line, storage, sizeof storage);
    text_append(&line, "Frames");
    Piece shown;
    text_append_number(&shown.b, static_cast<int64_t>(s->frames_shown), 0);
    text_append(&shown.b, " shown");
    join(&line, shown.b);
    Piece dropped;
    text_append_number(&dropped.b, static_cast<int64_t>(s->frames_dropped), 0);
    text_append(&dropped.b, " dropped");
    if (s->frames_dropped > 0) {
      text_append(&dropped.b, " (last waited for ");
      text_append(&dropped.b, late_cause_text(s->last_drop_cause));
      text_append(&dropped.b, ")");
    }
    join(&line, dropped.b);
    uint64_t tiles = s->tiles_reused + s->tiles_computed;
    // Without this test, a picture with no tiles counted would divide zero by zero.
    if (tiles != 0) {
      Piece reuse;
      text_append(&reuse.b, "tile reuse ");
      append_percent(&reuse.b, static_cast<double>(s->tiles_reused) / static_cast<double>(tiles));
      join(&line, reuse.b);
    }
    add_line(&b, line);
  }
  if (s->loop_set) {
    char storage[256];
    TextBuilder line;
    text_builder_init(&line, storage, sizeof storage);
    text_append(&line, "Loop");
    Piece span;
    text_append_clock(&span.b, s->loop_start);
    text_append(&span.b, kDash);
    text_append_clock(&span.b, s->loop_end);
    join(&line, span.b);
    Piece turns;
    text_append_number(&turns.b, s->loop_turns, 0);
    text_append(&turns.b, s->loop_turns == 1 ? " turn" : " turns");
    join(&line, turns.b);
    add_line(&b, line);
  }
  // Walks the entries from the end of the array and stops at the first kind listed_for_last
  // accepts, so at most one event is shown. A null array counts as empty, and testing before the
  // decrement keeps the unsigned index from wrapping.
  for (uint32_t i = s->event_entries == nullptr ? 0 : s->entry_count; i-- > 0;) {
    const player::EventLogEntry& e = s->event_entries[i];
    if (!listed_for_last(e.kind)) continue;
    char storage[256];
    TextBuilder line;
    text_builder_init(&line, storage, sizeof storage);
    text_append(&line, "Last");
    char event_text[160];
    Piece p;
    text_append_bytes(&p.b, event_text, event_log_line_text(&e, s->now, event_text, sizeof event_text));
    join(&line, p.b);
    add_line(&b, line);
    break;
  }
  // add_line ends each line with a line feed; the last one is overwritten by the NUL so the panel
  // does not end in an empty line.
  if (b.length > 0 && b.buffer[b.length - 1] == '\n') b.buffer[--b.length] = '\0';
  return b.length;
}

uint32_t quality_reason_text(const StatsSnapshot* s, char* out, uint32_t capacity) {
  if (out == nullptr) return 0;
  TextBuilder b;
  text_builder_init(&b, out, capacity);
  text_append(&b, "Quality");
  Piece level;
  text_append(&level.b, quality_level_name(s->quality_level));
  join(&b, level.b);
  if (!s->has_picture) {
    Piece p;
    text_append(&p.b, "no picture to convert (music mode)");
    join(&b, p.b);
    return b.length;
  }
  if (s->has_decision) {
    Piece since;
    text_append(&since.b, " since ");
    text_append_age(&since.b, s->now - s->decision.time);
    text_append_piece(&b, since.b);
    Piece why;
    text_append(&why.b, "\n");
    upscaler_tier_text(&why.b, s, s->decision, true);
    text_append_piece(&b, why.b);
    // The decision's p95 dates from when it was made, so the current one is added for comparison.
    // This is left out when the level is fixed or was chosen by hand, as no timing led to it.
    if (!s->quality_fixed && gpu_measured_with_budget(s) && s->decision.reason != kReasonUser) {
      Piece now;
      text_append(&now.b, "\nNow ");
      text_append_ms(&now.b, s->p95);
      text_append(&now.b, " per picture (p95)");
      text_append_piece(&b, now.b);
    }
  } else {
    text_append(&b, s->quality_fixed ? " (fixed by hand) has not changed" : " has not changed");
    if (gpu_measured_with_budget(s)) {
      Piece gpu;
      text_append(&gpu.b, "\nGPU ");
      text_append_ms(&gpu.b, s->p95);
      text_append(&gpu.b, " per picture (p95) of a ");
      text_append_ms(&gpu.b, s->budget);
      text_append(&gpu.b, " frame");
      text_append_piece(&b, gpu.b);
    }
  }
  return b.length;
}

void quality_tier_toast(ToastState* toast, TextRenderer* renderer, const QualityGovernor* g, bool by_hand,
                        int64_t now) {
  char storage[384];  // cut at 383 bytes
  TextBuilder b;
  text_builder_init(&b, storage, sizeof storage);
  if (by_hand) {
    text_append(&b, "Quality");
    text_append(&b, kJoin);
    text_append(&b, quality_mode_name(g->mode));
    if (g->mode != kQualityAuto) text_append(&b, " (manual)");
  } else {
    text_append(&b, "Auto quality");
    if (g->decision_count > 0) {
      // The log is a ring and decision_count keeps counting past its size, so the newest entry is
      // at (count - 1) modulo the size. With 8 slots, a count of 9 would read slot 0. The test for
      // a count above 0 must come first.
      const QualityDecision& d = g->log[(g->decision_count - 1) % kQualityLogEntries];
      text_append(&b, kJoin);
      text_append(&b, quality_level_name(d.level_to));
      if (d.level_to > d.level_from) {  // a step down: a cheaper level
        Piece gpu;
        // The separator goes into the same piece as the figure, so both appear or neither does.
        text_append(&gpu.b, kJoin);
        text_append(&gpu.b, "GPU ");
        int64_t tenths = d.p95 / 1000 + (d.p95 % 1000 >= 500 ? 1 : 0);
        text_append_number(&gpu.b, tenths, 1);
        text_append(&gpu.b, " ms");
        text_append_piece(&b, gpu.b);
      }
    }
  }
  if (renderer == nullptr || !text_renderer_present(renderer)) return;
  toast_set_text(toast, core::text_view(storage, b.length), kToastIconPanel, kToastToneOrdinary, now, 2.5f);
  status_text_update(renderer, toast, now);
}

void vibration_readout_init(VibrationReadout* r) {
  // No valid track is expected at -1, so following a track with another number counts as a change.
  r->track_id = -1;
  r->tracking_state = 0;
  r->reset_counter = 0;
  r->has_last = 0;
  r->last_time = 0;
  r->counter = 0;
  std::memset(r->text, 0, sizeof r->text);
}

// Answers true when the track, its state or the reset counter differs from the last call. Call it
// before vibration_status_update, so that a new subject's first reading is not held back by the
// time limit of the previous one.
bool vibration_readout_follow(VibrationReadout* r, int32_t track_id, uint32_t tracking_state, uint32_t reset_counter) {
  if (r->track_id == track_id && r->tracking_state == tracking_state && r->reset_counter == reset_counter)
    return false;
  r->track_id = track_id;
  r->tracking_state = tracking_state;
  r->reset_counter = reset_counter;
  // Only the time limit is lifted; the old text and the counter stay until the next reading
  // replaces them.
  r->has_last = 0;
  return true;
}

bool vibration_status_update(VibrationReadout* r, const perception::VibrometryResult& result, int64_t slot_time,
                             ToastState* toast, TextRenderer* renderer) {
  bool pulse = result.pulse_score > 0.0f && result.pulse_bpm >= 0.0f;
  bool vibration = result.vibration_score > 0.0f && result.vibration_hz >= 0.0f &&
                   (!pulse || std::fabs(result.vibration_hz * 60.0f - result.pulse_bpm) >= 1.0f);
  if (!vibration && !pulse) return false;
  // At most one new text per two seconds of slot time. A slot time earlier than the last one, as
  // after a jump back, passes at once; without that test the readout would stay still until the
  // old time was reached again.
  if (r->has_last && slot_time >= r->last_time && slot_time - r->last_time < 2 * kStatusSecond) return false;
  TextBuilder b;
  text_builder_init(&b, r->text, sizeof r->text);
  if (vibration) {
    text_append(&b, "Vibration ");
    text_append_number(&b, round_away(result.vibration_hz * 10.0), 1);
    text_append(&b, " Hz");
  }
  if (pulse) {
    text_append(&b, vibration ? kJoin : "");
    text_append(&b, vibration ? "pulse " : "Pulse ");
    text_append_number(&b, round_away(result.pulse_bpm), 0);
    text_append(&b, " BPM");
  }
  r->has_last = 1;
  r->last_time = slot_time;
  // Counts each new text, with or without a toast, so a reader of the record can tell that it
  // changed even when the wording is the same.
  ++r->counter;
  if (toast != nullptr && renderer != nullptr && text_renderer_present(renderer)) {
    // The toast is given the platform clock, not slot_time, which serves only the limit above.
    int64_t now = platform::clock_now_100ns();
    toast_set_text(toast, core::text_view(r->text, b.length), kToastIconView, kToastToneOrdinary, now, 2.5f);
    status_text_update(renderer, toast, now);
  }
  return true;
}

}  // namespace media::render
