/*
 * Reads the words after a command and fills a CommandIntent with a volume, time, speed or bookmark
 * index. The argument_read functions pass token text to the parsers above them, then check the
 * value against fixed limits and the CommandContext, and every path through them sets
 * intent->result. Numbers for durations travel as quarters, so a half is 2 and three is 12, which
 * keeps that arithmetic in integers. The duration, clock and speed parsers write their output only
 * on success, and no state is kept between calls.
 */
#include "engine/voice/argument_readers.h"

#include <cmath>
#include <cstring>

#include "engine/voice/phrase_tables.h"

namespace media::voice {

namespace {

TextView folded_text(const CommandToken& token) { return TextView{token.folded, token.folded_length}; }

bool equals(TextView text, const char* literal, uint64_t length) {
  return text.size == length && std::memcmp(text.data, literal, length) == 0;
}

bool starts_with(TextView text, const char* literal, uint64_t length) {
  return text.size >= length && std::memcmp(text.data, literal, length) == 0;
}

bool ends_with(TextView text, const char* literal, uint64_t length) {
  // The size test has to come first: sizes are unsigned, so a text shorter than the literal would
  // make the subtraction wrap and send memcmp out of bounds.
  return text.size >= length && std::memcmp(text.data + text.size - length, literal, length) == 0;
}

bool is_ascii_digit(uint8_t b) { return b >= '0' && b <= '9'; }

// 1 to 6 ASCII digits and nothing else.
bool plain_number(TextView text, uint32_t* value) {
  // The six-digit cap holds v to 999999, so neither this sum nor the later multiplication by 4
  // into quarters can overflow 32 bits.
  if (text.size < 1 || text.size > 6) return false;
  uint32_t v = 0;
  for (uint64_t i = 0; i < text.size; ++i) {
    if (!is_ascii_digit(text.data[i])) return false;
    v = v * 10 + (text.data[i] - '0');
  }
  *value = v;
  return true;
}

// Decodes the code point at the start of the text (0 when none).
uint32_t first_code_point(TextView text, uint64_t* bytes) {
  TextView view = text;
  uint32_t c = 0;
  // A failed decode on non-empty text still reports one byte, so the scan in compound_duration
  // moves forward instead of looping on the same position. The 0 returned with it is no numeral.
  if (!core::utf8_decode_next(&view, &c)) {
    *bytes = text.size > 0 ? 1 : 0;
    return 0;
  }
  *bytes = text.size - view.size;
  return c;
}

// Chinese numeral digits 0-9, or -1. 十 and 百 are multipliers, handled apart.
int cjk_digit(uint32_t c) {
  switch (c) {
    case 0x3007: case 0x96F6: return 0;  // 〇 零
    case 0x4E00: return 1;               // 一
    case 0x4E8C: case 0x4E24: case 0x5169: return 2;  // 二 两 兩
    case 0x4E09: return 3;
    case 0x56DB: return 4;
    case 0x4E94: return 5;
    case 0x516D: return 6;
    case 0x4E03: return 7;
    case 0x516B: return 8;
    case 0x4E5D: return 9;
    default: return -1;
  }
}

constexpr uint32_t kCjkTen = 0x5341;      // 十
constexpr uint32_t kCjkHundred = 0x767E;  // 百
constexpr uint32_t kCjkHalf = 0x534A;     // 半

// Marks where a new number begins inside an unspaced word. Half is included so that it ends the
// unit before it in compound_duration.
bool is_cjk_numeral(uint32_t c) { return cjk_digit(c) >= 0 || c == kCjkTen || c == kCjkHundred || c == kCjkHalf; }

bool in_list(RowList list, TextView text) {
  for (uint32_t i = 0; i < list.count; ++i) {
    if (equals(text, list.rows[i].text, list.rows[i].length)) return true;
  }
  return false;
}

// Hebrew vav or Arabic waw ("and") glued to the next word.
bool strip_and_letter(TextView text, TextView* rest) {
  // The letter alone is refused, since nothing would be left to read. `rest` is written only on
  // success, so a caller can keep using the whole word otherwise.
  if (!(starts_with(text, "\xD7\x95", 2) || starts_with(text, "\xD9\x88", 2)) || text.size <= 2) return false;
  TextView r{text.data + 2, text.size - 2};
  if (r.size > 0 && r.data[0] == '-') {
    r.data += 1;
    r.size -= 1;
  }
  if (r.size == 0) return false;
  *rest = r;
  return true;
}

}  // namespace

// Tries plain digits, then the word table, then a Chinese numeral, and answers in quarters. The
// second field tells duration_parse whether the number may stand alone as seconds: true for digits
// and for Chinese numerals of at least one, false for table words and for fractions.
NumberValue number_word_value(TextView text) {
  uint32_t digits = 0;
  if (plain_number(text, &digits)) return NumberValue{true, true, digits * 4};
  const PhraseTable& table = intent_number_word_table();
  const uint32_t row = phrase_table_find(table, text.data, text.size);
  if (row != kPhraseIndexEnd) return NumberValue{true, false, word_value(table.rows[row].code)};
  if (text.size > 0 && is_cjk_lead(text.data[0])) {
    const PrefixNumber prefix = cjk_number_prefix(text);
    // The numeral has to fill the whole text. A numeral with a unit glued to it is not a number
    // here and is left to compound_duration.
    if (prefix.bytes > 0 && prefix.bytes == text.size) return NumberValue{true, prefix.quarters >= 4, prefix.quarters};
  }
  return NumberValue{false, false, 0};
}

// Reads the number at the start of the text and reports how many bytes it took, 0 bytes meaning
// none. Digits in a row build up a pending value, which a ten or hundred multiplies into the
// total. 一百二十 goes 1, then total 100, then pending 2, then total 120, and comes out as 480
// quarters.
PrefixNumber cjk_number_prefix(TextView text) {
  uint64_t digits = 0;
  while (digits < text.size && is_ascii_digit(text.data[digits])) ++digits;
  if (digits > 0) {
    // A longer run is refused outright rather than cut at six digits, which would leave the
    // remaining digits to be read as a second number.
    if (digits > 6) return PrefixNumber{0, 0};
    uint32_t v = 0;
    for (uint64_t i = 0; i < digits; ++i) v = v * 10 + (text.data[i] - '0');
    return PrefixNumber{v * 4, digits};
  }
  uint32_t total = 0;
  uint32_t pending = 0;
  bool have_pending = false;
  uint64_t used = 0;
  for (uint32_t characters = 0; characters < 6 && used < text.size; ++characters) {
    uint64_t bytes = 0;
    const uint32_t c = first_code_point(TextView{text.data + used, text.size - used}, &bytes);
    if (c == kCjkHalf) {
      // Half counts only as the first character. After other numerals it ends the number and stays
      // unread, so the caller can take it as a fraction of its own.
      if (characters != 0) break;
      return PrefixNumber{2, bytes};
    }
    const int d = cjk_digit(c);
    if (d >= 0) {
      pending = have_pending ? pending * 10 + static_cast<uint32_t>(d) : static_cast<uint32_t>(d);
      have_pending = true;
    } else if (c == kCjkTen || c == kCjkHundred) {
      // A multiplier without a digit before it counts once, so 十五 is 10 plus 5.
      total += (have_pending ? pending : 1) * (c == kCjkTen ? 10 : 100);
      pending = 0;
      have_pending = false;
    } else {
      break;
    }
    used += bytes;
  }
  if (used == 0) return PrefixNumber{0, 0};
  return PrefixNumber{(total + pending) * 4, used};
}

// Answers the unit's length in seconds, with 0 standing for "not a unit"; callers test for that 0
// instead of a separate flag.
uint32_t unit_word_seconds(TextView text) {
  const PhraseTable& table = intent_unit_word_table();
  const uint32_t row = phrase_table_find(table, text.data, text.size);
  return row == kPhraseIndexEnd ? 0 : word_value(table.rows[row].code);
}

// Reads number and unit pairs written without spaces. A unit runs up to the next digit or numeral,
// so the table must hold it exactly as written. With a unit of 3600 seconds, "1", the unit and 半
// give 4 * 3600 quarters and then 2 * 3600, together 5400 seconds.
bool compound_duration(TextView text, int64_t* out) {
  if (text.size == 0) return false;
  int64_t total = 0;
  uint32_t last_unit = 0;
  uint64_t position = 0;
  while (position < text.size) {
    const PrefixNumber number = cjk_number_prefix(TextView{text.data + position, text.size - position});
    if (number.bytes == 0) return false;
    position += number.bytes;
    uint64_t unit_end = position;
    while (unit_end < text.size) {
      if (is_ascii_digit(text.data[unit_end])) break;
      uint64_t bytes = 0;
      const uint32_t c = first_code_point(TextView{text.data + unit_end, text.size - unit_end}, &bytes);
      if (is_cjk_numeral(c)) break;
      unit_end += bytes;
    }
    int64_t piece = 0;
    if (unit_end > position) {
      const uint32_t seconds = unit_word_seconds(TextView{text.data + position, unit_end - position});
      if (seconds == 0) return false;
      piece = static_cast<int64_t>(number.quarters) * seconds;
      last_unit = seconds;
    } else if (number.quarters < 4 && last_unit != 0) {
      // A trailing fraction has no unit of its own and takes the one before it. A whole number
      // without a unit fails, as does a fraction with nothing before it.
      piece = static_cast<int64_t>(number.quarters) * last_unit;
    } else {
      return false;
    }
    total += piece * kTicksPerQuarterSecond;
    position = unit_end;
  }
  *out = total;
  return true;
}

// Accepts two fields as minutes and seconds or three as hours, minutes and seconds. "1:02:03" is
// 3600 + 120 + 3 = 3723 seconds.
bool clock_time(TextView text, int64_t* out) {
  uint32_t fields[3] = {0, 0, 0};
  uint32_t count = 0;
  uint64_t start = 0;
  // The loop runs one step past the last byte so that the end of the text closes the final field
  // just as a colon does.
  for (uint64_t i = 0; i <= text.size; ++i) {
    if (i < text.size && text.data[i] != ':') continue;
    // Checked before the field is stored, because a fourth one would be written beyond the array.
    if (count == 3) return false;
    if (!plain_number(TextView{text.data + start, i - start}, &fields[count])) return false;
    ++count;
    start = i + 1;
  }
  if (count < 2) return false;
  // Only the fields after the first are held below 60, so "90:00" is a valid 5400 seconds.
  for (uint32_t i = 1; i < count; ++i) {
    if (fields[i] >= 60) return false;
  }
  const int64_t seconds = count == 2 ? int64_t{fields[0]} * 60 + fields[1]
                                     : int64_t{fields[0]} * 3600 + int64_t{fields[1]} * 60 + fields[2];
  *out = seconds * kTicksPerSecond;
  return true;
}

// Drops a one-letter Hebrew or Arabic preposition, with an optional hyphen or maqaf, but only when
// a digit follows. Ordinary words that begin with the same letter come back unchanged.
TextView number_prefix_strip(TextView text) {
  static constexpr const char* kPrefixes[] = {"\xD7\x91", "\xD7\x9C", "\xD7\x9B", "\xD8\xA8", "\xD9\x84"};  // ב ל כ ب ل
  for (const char* prefix : kPrefixes) {
    if (!starts_with(text, prefix, 2)) continue;
    uint64_t at = 2;
    if (at < text.size && text.data[at] == '-') {
      at += 1;
    } else if (starts_with(TextView{text.data + at, text.size - at}, "\xD6\xBE", 2)) {  // maqaf
      at += 2;
    }
    if (at < text.size && is_ascii_digit(text.data[at])) return TextView{text.data + at, text.size - at};
    return text;
  }
  return text;
}

// Adds up parts, each a number with a unit, a lone unit, a compound word or a fraction of the last
// unit. If the tables give "an" 4 quarters, "half" 2 and "hour" 3600 seconds, "an hour and a half"
// adds 3600 seconds, skips "and", turns "a half" into 2 quarters and reuses the hour for 1800
// more.
bool duration_parse(const CommandToken* tokens, uint32_t count, int64_t* out) {
  if (count == 0) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (tokens[i].too_long != 0) return false;
  }
  // A clock time counts only as the sole token; it cannot be combined with other parts.
  if (count == 1 && clock_time(number_prefix_strip(folded_text(tokens[0])), out)) return true;
  int64_t total = 0;
  uint32_t parts = 0;
  uint32_t last_unit = 0;
  uint32_t i = 0;
  while (i < count) {
    TextView text = number_prefix_strip(folded_text(tokens[i]));
    if (parts > 0) {
      if ((word_class(tokens[i]) & kWordAnd) != 0) {
        // A joining word needs something after it, so a duration that ends in one is refused.
        if (i + 1 == count) return false;
        ++i;
        continue;
      }
      TextView rest{};
      int64_t ignored = 0;
      // The glued "and" is removed only if the remainder reads as a number, unit or compound.
      // Otherwise the letter may belong to the word itself, which is then read whole.
      if (strip_and_letter(text, &rest) &&
          (number_word_value(rest).found || unit_word_seconds(rest) != 0 || compound_duration(rest, &ignored))) {
        text = rest;
      }
    }
    const NumberValue number = number_word_value(text);
    if (!number.found) {
      const uint32_t seconds = unit_word_seconds(text);
      int64_t compound = 0;
      if (seconds != 0) {
        // A unit without a number means one of it. A word for "one" placed after the unit is
        // consumed below without adding anything.
        total += int64_t{seconds} * kTicksPerSecond;
        last_unit = seconds;
        ++i;
        if (i < count && in_list(unit_one_words(), folded_text(tokens[i]))) ++i;
      } else if (compound_duration(text, &compound)) {
        total += compound;
        ++i;
      } else {
        return false;
      }
      ++parts;
      continue;
    }
    uint32_t quarters = number.quarters;
    ++i;
    // A number word for one directly before a fraction acts as an article, so "a half" is 2
    // quarters, not 4 followed by 2. A digit 1 is excluded by plain_digits.
    if (quarters == 4 && !number.plain_digits && i < count) {
      const NumberValue next = number_word_value(folded_text(tokens[i]));
      if (next.found && next.quarters < 4 && !next.plain_digits) {
        quarters = next.quarters;
        ++i;
      }
    }
    // Skips the article between a fraction and its unit, as in "half an hour".
    if (quarters < 4 && i < count &&
        (equals(folded_text(tokens[i]), "a", 1) || equals(folded_text(tokens[i]), "an", 2))) {
      ++i;
    }
    const uint32_t unit = i < count ? unit_word_seconds(folded_text(tokens[i])) : 0;
    if (unit != 0) {
      total += int64_t{quarters} * unit * kTicksPerQuarterSecond;
      last_unit = unit;
      ++i;
    } else if (quarters < 4 && last_unit != 0) {
      total += int64_t{quarters} * last_unit * kTicksPerQuarterSecond;
    } else if (number.plain_digits && parts == 0 && i == count) {
      // A bare number means seconds only when it is the entire argument. After another part, or
      // with words following that are no unit, it is refused.
      total += int64_t{quarters / 4} * kTicksPerSecond;
    } else {
      return false;
    }
    ++parts;
  }
  *out = total;
  return true;
}

bool is_times_word(TextView text) { return in_list(times_words(), text); }

// Strips a leading preposition, a leading times sign and one trailing sign, then reads a decimal
// with a point or comma. "150%" becomes 150 * 0.01 = 1.5. The range is left to
// speed_argument_read.
bool speed_value_parse(TextView text, double* out) {
  if (text.size > 2 && (starts_with(text, "\xD7\x91", 2) || starts_with(text, "\xD7\x9C", 2))) {  // ב ל
    text = TextView{text.data + 2, text.size - 2};
    if (text.size > 0 && text.data[0] == '-') text = TextView{text.data + 1, text.size - 1};
  }
  if (text.size > 1 && text.data[0] == 'x') {
    text = TextView{text.data + 1, text.size - 1};
  } else if (text.size > 2 && starts_with(text, "\xC3\x97", 2)) {  // ×
    text = TextView{text.data + 2, text.size - 2};
  }
  double scale = 1.0;
  struct Sign {
    const char* bytes;
    uint64_t length;
  };
  static constexpr Sign kTrailing[] = {
      {"x", 1}, {"\xC3\x97", 2}, {"\xE5\x80\x8D\xE9\x80\x9F", 6}, {"\xE5\x80\x8D", 3}, {"%", 1}};  // x × 倍速 倍 %
  for (const Sign& sign : kTrailing) {
    // The strict comparison leaves at least one byte, so a sign on its own is not stripped to
    // nothing and fails later for lack of digits.
    if (text.size > sign.length && ends_with(text, sign.bytes, sign.length)) {
      text.size -= sign.length;
      if (sign.bytes[0] == '%') scale = 0.01;
      break;
    }
  }
  if (text.size == 0) return false;
  uint64_t i = 0;
  uint32_t whole = 0;
  uint32_t whole_digits = 0;
  while (i < text.size && is_ascii_digit(text.data[i])) {
    // Tested before the multiplication, so `whole` never passes 10009 and cannot overflow.
    if (whole > 1000) return false;
    whole = whole * 10 + (text.data[i] - '0');
    ++whole_digits;
    ++i;
  }
  double value = whole;
  if (i < text.size) {
    if ((text.data[i] != '.' && text.data[i] != ',') || whole_digits == 0) return false;
    ++i;
    const uint64_t fraction_start = i;
    uint32_t fraction = 0;
    while (i < text.size && is_ascii_digit(text.data[i])) {
      fraction = fraction * 10 + (text.data[i] - '0');
      ++i;
    }
    const uint64_t fraction_digits = i - fraction_start;
    // One to three decimals are required, so "1." fails. A long run of digits may wrap the
    // unsigned fraction, but its digit count rejects it here before the value is used.
    if (i != text.size || fraction_digits < 1 || fraction_digits > 3) return false;
    value += fraction / (fraction_digits == 1 ? 10.0 : fraction_digits == 2 ? 100.0 : 1000.0);
  } else if (whole_digits == 0) {
    return false;
  }
  *out = value * scale;
  return true;
}

// Reads an optional number with an optional percent mark, glued on or as following words, then
// either steps the current volume or sets it. The intent's volume is written only together with an
// Ok result.
void volume_argument_read(const CommandToken* tokens, uint32_t count, uint32_t kind, int32_t direction,
                          const CommandContext& context, CommandIntent* intent) {
  bool has_number = false;
  uint32_t number = 0;
  if (count > 0) {
    if (tokens[0].too_long != 0) {
      intent->result = CommandResult::Malformed;
      return;
    }
    TextView text = number_prefix_strip(folded_text(tokens[0]));
    const RowList particles = volume_particles();
    for (uint32_t p = 0; p < particles.count; ++p) {
      if (text.size > particles.rows[p].length && ends_with(text, particles.rows[p].text, particles.rows[p].length)) {
        text.size -= particles.rows[p].length;
        break;
      }
    }
    bool percent = false;
    if (text.size > 1 && ends_with(text, "%", 1)) {
      text.size -= 1;
      percent = true;
    } else if (text.size > 15 && ends_with(text, "\xE3\x83\x91\xE3\x83\xBC\xE3\x82\xBB\xE3\x83\xB3\xE3\x83\x88", 15)) {
      text.size -= 15;  // パーセント
      percent = true;
    }
    // A number that carries its own percent sign takes no further word:
    // "50% bananas" is as malformed as "50 bananas".
    if (percent && count > 1) {
      intent->result = CommandResult::Malformed;
      return;
    }
    if (count >= 2 && !percent) {
      if (count == 2) {
        percent = tokens[1].too_long == 0 && (word_class(tokens[1]) & kWordPercent) != 0;
      } else {
        const RowList phrases = percent_phrases();
        for (uint32_t p = 0; p < phrases.count && !percent; ++p) {
          // The row's value is compared with the count of words after the number, so the loop
          // below splits only phrases of matching length and compares them word by word.
          if (word_value(phrases.rows[p].code) != count - 1) continue;
          const char* word = phrases.rows[p].text;
          const char* end = word + phrases.rows[p].length;
          bool same = true;
          for (uint32_t t = 1; t < count && same; ++t) {
            const char* space = word;
            while (space < end && *space != ' ') ++space;
            same = tokens[t].too_long == 0 &&
                   equals(folded_text(tokens[t]), word, static_cast<uint64_t>(space - word));
            word = space + 1;
          }
          percent = same;
        }
      }
    }
    if (!plain_number(text, &number) || (count > 1 && !percent)) {
      intent->result = CommandResult::Malformed;
      return;
    }
    has_number = true;
  }
  double current = context.volume > 0.0f ? context.volume : 0.0;  // NaN counts as 0 too
  if (current > 2.0) current = 2.0;
  // Stepping stops at 100 percent unless the volume is already above it, in which case it may go
  // on to 200. The small margin keeps a float that is barely over 1.0 from counting as boosted.
  const int64_t ceiling = current > 1.000001 ? 200 : 100;
  if (kind == kArgumentVolumeStep) {
    int64_t level = 0;
    if (has_number) {
      if (number < 1 || number > 100) {
        intent->result = CommandResult::OutOfRange;
        return;
      }
      // The number is in percentage points, not a share of the current level: 50 percent raised by
      // 10 is 60, not 55.
      level = std::llround(current * 100.0) + int64_t{number} * direction;
    } else {
      // Without a number the level is rounded to the nearest multiple of 5 and moved one step from
      // there. At 0.52, 10.4 rounds to 10 and a direction of 1 gives 55 percent.
      level = (std::llround(current * 20.0) + direction) * 5;
    }
    if (level > ceiling) level = ceiling;
    if (level < 1) level = 0;
    intent->volume = static_cast<float>(level / 100.0);
    intent->result = CommandResult::Ok;
    return;
  }
  if (!has_number) {
    intent->result = CommandResult::Malformed;
    return;
  }
  // A volume set outright may go up to 200 whatever the current level, unlike a step.
  if (number > 200) {
    intent->result = CommandResult::OutOfRange;
    return;
  }
  intent->volume = static_cast<float>(number / 100.0);
  intent->result = CommandResult::Ok;
}

// Checks run from the words to the player's state: unreadable input is Malformed, an excessive
// time OutOfRange, and only then is a source that cannot seek Unavailable. Kinds other than
// relative and absolute take no argument and leave the time at 0, so they target the start.
void time_argument_read(const CommandToken* tokens, uint32_t count, uint32_t kind, int32_t direction,
                        const CommandContext& context, CommandIntent* intent) {
  int64_t time = 0;
  if (kind == kArgumentRelativeTime) {
    if (count == 0) {
      time = kDefaultRelativeJump;
    } else if (!duration_parse(tokens, count, &time)) {
      intent->result = CommandResult::Malformed;
      return;
    } else if (time == 0) {
      // A relative jump of zero is refused, whereas zero is a valid absolute time.
      intent->result = CommandResult::OutOfRange;
      return;
    }
  } else if (kind == kArgumentAbsoluteTime) {
    if (count == 0 || !duration_parse(tokens, count, &time)) {
      intent->result = CommandResult::Malformed;
      return;
    }
  } else if (count > 0) {
    intent->result = CommandResult::Malformed;
    return;
  }
  if (time > kLongestTime) {
    intent->result = CommandResult::OutOfRange;
    return;
  }
  if (context.seekable == 0 || context.duration < 1) {
    intent->result = CommandResult::Unavailable;
    return;
  }
  if (kind == kArgumentRelativeTime) {
    // The position is brought into 0 to duration first, so a stale or negative one cannot shift
    // the target.
    int64_t position = context.position < 0 ? 0 : context.position;
    if (position > context.duration) position = context.duration;
    intent->delta = direction * time;
    intent->target = intent->delta + position;
    if (intent->target < 0) {
      // Jumping back past the start lands on 0 and succeeds, while jumping forward to or past the
      // end is OutOfRange. The delta keeps the full requested distance: 10 seconds back from 5
      // gives target 0 and delta -10 seconds.
      intent->target = 0;
      intent->result = CommandResult::Ok;
    } else {
      intent->result = intent->target >= context.duration ? CommandResult::OutOfRange : CommandResult::Ok;
    }
    return;
  }
  intent->target = time;
  intent->delta = 0;
  intent->result = time >= context.duration ? CommandResult::OutOfRange : CommandResult::Ok;
}

// Takes one token, or two of which one is a times word and the other the value. If the first
// qualifies, the second is the value.
void speed_argument_read(const CommandToken* tokens, uint32_t count, CommandIntent* intent) {
  TextView text{};
  bool readable = false;
  if (count == 1) {
    readable = tokens[0].too_long == 0;
    text = folded_text(tokens[0]);
  } else if (count == 2 && tokens[0].too_long == 0 && tokens[1].too_long == 0) {
    const TextView first = folded_text(tokens[0]);
    const TextView second = folded_text(tokens[1]);
    readable = true;
    if (is_times_word(first) || in_list(times_prefix_words(), first)) {
      text = second;
    } else if (is_times_word(second)) {
      text = first;
    } else {
      readable = false;
    }
  }
  double value = 0.0;
  if (!readable || !speed_value_parse(text, &value)) {
    intent->result = CommandResult::Malformed;
    return;
  }
  // The margins let 0.25 and 4 through even when the percent scaling leaves a tiny rounding error.
  if (value < 0.249999999 || value > 4.000000001) {
    intent->result = CommandResult::OutOfRange;
    return;
  }
  intent->speed = static_cast<float>(value);
  intent->result = CommandResult::Ok;
}

// Bookmarks are numbered from 1. An explicit 0 is refused, so an index of 0 in an Ok result means
// that no number was given.
void bookmark_argument_read(const CommandToken* tokens, uint32_t count, const CommandContext& context,
                            CommandIntent* intent) {
  uint32_t number = 0;
  if (count > 1 || (count == 1 && (tokens[0].too_long != 0 ||
                                   !plain_number(number_prefix_strip(folded_text(tokens[0])), &number)))) {
    intent->result = CommandResult::Malformed;
    return;
  }
  if (context.seekable == 0) {
    intent->result = CommandResult::Unavailable;
    return;
  }
  if (context.bookmarks == 0) {
    intent->result = CommandResult::NoContext;
    return;
  }
  if (count == 1 && (number < 1 || number > context.bookmarks)) {
    intent->result = CommandResult::OutOfRange;
    return;
  }
  intent->index = number;
  intent->result = CommandResult::Ok;
}

}  // namespace media::voice
