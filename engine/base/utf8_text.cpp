/*
 * Converts between UTF-8, code points and UTF-16, and folds text for matching. utf8_decode_next is
 * the strict gate: validation, normalising and the UTF-16 conversion take their code points from
 * it, apart from the entities text_normalize decodes itself. text_normalize runs each code point
 * through unicode_fold, where 0 means drop, and writes the result with utf8_write_code_point.
 */
#include "engine/base/utf8_text.h"

namespace media::core {

uint32_t utf8_write_code_point(uint32_t cp, uint8_t* out) {
  if (cp < 0x80) {
    out[0] = static_cast<uint8_t>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
    out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
    out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
  out[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
  return 4;
}

bool utf8_decode_next(TextView* view, uint32_t* code_point) {
  if (view->size == 0) return false;
  const uint8_t lead = view->data[0];
  uint32_t length = 0;
  uint32_t value = 0;
  // The smallest value that needs this length: E0 80 80 decodes to 0, below 0x800, and is refused
  // as overlong.
  uint32_t minimum = 0;
  if (lead <= 0x7F) {
    length = 1;
    value = lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    minimum = 0x10000;
  } else {
    return false;
  }
  if (view->size < length) return false;
  for (uint32_t i = 1; i < length; ++i) {
    const uint8_t next = view->data[i];
    if ((next & 0xC0) != 0x80) return false;
    value = (value << 6) | (next & 0x3F);
  }
  // The lead byte alone does not bound the value: F4 90 80 80 comes to 0x110000. The view moves
  // only after this check, so a failure leaves it where it was.
  if (value < minimum || value == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return false;
  *code_point = value;
  view->data += length;
  view->size -= length;
  return true;
}

bool utf8_text_valid(TextView text) {
  uint32_t code_point = 0;
  while (text.size != 0) {
    if (!utf8_decode_next(&text, &code_point)) return false;
  }
  return true;
}

namespace {

bool is_space(uint32_t cp) {
  return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool is_invisible(uint32_t cp) {
  return cp == 0xAD || cp == 0x61C || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

bool is_hebrew_point(uint32_t cp) {
  return (cp >= 0x591 && cp <= 0x5BD) || cp == 0x5BF || cp == 0x5C1 || cp == 0x5C2 || cp == 0x5C4 || cp == 0x5C5 ||
         cp == 0x5C7;
}

bool is_arabic_mark(uint32_t cp) {
  return (cp >= 0x610 && cp <= 0x61A) || cp == 0x640 || (cp >= 0x64B && cp <= 0x65F) || cp == 0x670 ||
         (cp >= 0x6D6 && cp <= 0x6DC) || (cp >= 0x6DF && cp <= 0x6E4) || cp == 0x6E7 || cp == 0x6E8 ||
         (cp >= 0x6EA && cp <= 0x6ED);
}

// Handles U+0100 to U+017F. Outside the exceptions taken first, capitals sit on even code points
// with the small letter right after, so U+0100 gives U+0101. U+0130 and U+017F leave the block for
// plain i and s.
uint32_t lower_latin_extended_a(uint32_t cp) {
  if (cp == 0x130) return 0x69;
  if (cp == 0x178) return 0xFF;
  if (cp == 0x17F) return 0x73;
  // In these two runs the capitals sit on odd code points.
  if ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) return (cp & 1) ? cp + 1 : cp;
  // Small letters without a capital partner here; without this line U+0138 would become U+0139.
  if (cp == 0x131 || cp == 0x138 || cp == 0x149) return cp;
  return (cp & 1) ? cp : cp + 1;
}

// Accented capitals sit at uneven distances from their small letters, hence the separate offsets:
// U+0388 + 37 is U+03AD, U+038E + 63 is U+03CD. U+03A2 is unassigned and passes unchanged.
uint32_t lower_greek(uint32_t cp) {
  if (cp == 0x386) return 0x3AC;
  if (cp >= 0x388 && cp <= 0x38A) return cp + 37;
  if (cp == 0x38C) return 0x3CC;
  if (cp == 0x38E || cp == 0x38F) return cp + 63;
  if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 0x20;
  return cp;
}

// Expects U+0400 to U+052F. The first test has no lower bound, so a smaller value would be shifted
// by 80 too; unicode_fold checks the range before calling.
uint32_t lower_cyrillic(uint32_t cp) {
  if (cp <= 0x40F) return cp + 80;
  if (cp <= 0x42F) return cp + 0x20;
  if (cp <= 0x45F) return cp;
  if (cp == 0x4C0) return 0x4CF;
  if (cp >= 0x4C1 && cp <= 0x4CE) return (cp & 1) ? cp + 1 : cp;
  if ((cp >= 0x460 && cp <= 0x481) || (cp >= 0x48A && cp <= 0x4BF)) return (cp & 1) ? cp : cp + 1;
  if (cp >= 0x4D0 && cp <= 0x52F) return (cp & 1) ? cp : cp + 1;
  return cp;  // U+0482..U+0489, U+04CF
}

}  // namespace

uint32_t unicode_fold(uint32_t cp, bool lower) {
  // Spaces and invisible marks are handled whether or not lower is set; everything after the lower
  // test, including the dropping of Hebrew points and Arabic marks, needs it.
  if (is_space(cp)) return 0x20;
  if (is_invisible(cp)) return 0;
  if (!lower) return cp;
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 0x20 : cp;
  if (cp < 0x100) return (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) ? cp + 0x20 : cp;
  if (cp <= 0x17F) return lower_latin_extended_a(cp);
  if (cp <= 0x385) return cp;
  if (cp <= 0x3AB) return lower_greek(cp);
  if (cp == 0x3C2) return 0x3C3;
  if (cp >= 0x400 && cp <= 0x52F) return lower_cyrillic(cp);
  if (cp >= 0x531 && cp <= 0x556) return cp + 48;
  if (is_hebrew_point(cp)) return 0;
  if (is_arabic_mark(cp)) return 0;
  if (cp == 0x622 || cp == 0x623 || cp == 0x625) return 0x627;
  if (cp >= 0xFF21 && cp <= 0xFF3A) return cp + 0x20;
  return cp;
}

namespace {

struct Entity {
  const char* text;
  uint32_t length;
  uint32_t code_point;
};

constexpr Entity kEntities[] = {
    {"&amp;", 5, 0x26},  {"&lt;", 4, 0x3C},    {"&gt;", 4, 0x3E},    {"&nbsp;", 6, 0xA0},
    {"&lrm;", 5, 0x200E}, {"&rlm;", 5, 0x200F}, {"&quot;", 6, 0x22}, {"&apos;", 6, 0x27},
};

bool starts_with(const uint8_t* data, uint64_t size, const char* text, uint32_t length) {
  if (size < length) return false;
  for (uint32_t i = 0; i < length; ++i) {
    if (data[i] != static_cast<uint8_t>(text[i])) return false;
  }
  return true;
}

}  // namespace

uint64_t text_normalize(TextView input, uint8_t* out, uint64_t out_capacity, uint32_t flags) {
  if (out_capacity < input.size) return kTextNormalizeFailed;
  if (input.size == 0) return 0;
  const bool lower = (flags & kTextLower) != 0;
  const bool markup = (flags & kTextStripMarkup) != 0;
  uint64_t written = 0;
  while (input.size > 0) {
    uint32_t cp = 0;
    bool have = false;
    if (markup && input.data[0] == '<') {
      uint64_t close = 1;
      while (close < input.size && input.data[close] != '>') ++close;
      // A '<' with no '>' after it is kept as ordinary text.
      if (close < input.size) {
        input.data += close + 1;
        input.size -= close + 1;
        continue;
      }
    }
    if (markup && input.data[0] == '&') {
      for (const Entity& entity : kEntities) {
        if (starts_with(input.data, input.size, entity.text, entity.length)) {
          // The scan does not go back over its output, so an ampersand decoded here never starts a
          // second entity. The decoded value is still folded: a no-break space becomes 0x20 and
          // the direction marks are dropped.
          cp = entity.code_point;
          input.data += entity.length;
          input.size -= entity.length;
          have = true;
          break;
        }
      }
    }
    if (!have && !utf8_decode_next(&input, &cp)) return kTextNormalizeFailed;
    const uint32_t folded = unicode_fold(cp, lower);
    if (folded == 0) continue;
    // 0x20 cannot be part of a multi-byte sequence, so looking at the last byte written is enough.
    // A leading or trailing run still leaves one space.
    if (folded == 0x20 && written > 0 && out[written - 1] == 0x20) continue;
    // Folding never lengthens a sequence and entities are longer than what
    // they encode, so the output stays within the input's size.
    written += utf8_write_code_point(folded, out + written);
  }
  return written;
}

void text_truncate_utf8(char* buffer, uint64_t buffer_size) {
  if (buffer_size == 0) return;
  buffer[buffer_size - 1] = '\0';
  uint64_t length = 0;
  while (buffer[length] != '\0') ++length;
  if (length == 0 || length < buffer_size - 1) return;
  // Steps back to the lead byte of the last sequence. In a 4-byte buffer holding a, b, E2, 82, the
  // terminator replaces 82; E2 expects three bytes but has one, so the text becomes ab.
  uint64_t lead = length - 1;
  while (lead > 0 && (static_cast<uint8_t>(buffer[lead]) & 0xC0) == 0x80) --lead;
  const uint8_t byte = static_cast<uint8_t>(buffer[lead]);
  const uint64_t expected = byte < 0xC0 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
  if (length - lead < expected) buffer[lead] = '\0';
}

bool utf8_to_utf16(const char* text, uint16_t* out, uint64_t out_length) {
  if (text == nullptr || out == nullptr || out_length == 0) return false;
  uint64_t size = 0;
  while (text[size] != '\0') ++size;
  TextView view = text_view(text, size);
  uint64_t written = 0;
  while (view.size > 0) {
    uint32_t cp = 0;
    if (!utf8_decode_next(&view, &cp)) return false;
    const uint64_t units = cp >= 0x10000 ? 2 : 1;
    // The extra 1 keeps room for the terminator. On failure out may hold a partial text without
    // one.
    if (written + units + 1 > out_length) return false;
    if (units == 2) {
      // U+1F600 less 0x10000 is 0xF600, giving the pair D83D DE00.
      cp -= 0x10000;
      out[written++] = static_cast<uint16_t>(0xD800 | (cp >> 10));
      out[written++] = static_cast<uint16_t>(0xDC00 | (cp & 0x3FF));
    } else {
      out[written++] = static_cast<uint16_t>(cp);
    }
  }
  out[written] = 0;
  return true;
}

uint64_t utf16_length(const uint16_t* text) {
  uint64_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

}  // namespace media::core
