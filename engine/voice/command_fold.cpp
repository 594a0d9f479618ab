#include "engine/voice/command_fold.h"

#include <cstring>

#include "engine/voice/phrase_tables.h"

namespace media::voice {

namespace {

// U+00E0..U+00FF to base letters; 0 keeps the letter (æ ð ÷ þ).
constexpr char kLatin1Base[32] = {
    'a', 'a', 'a', 'a', 'a', 'a', 0,   'c', 'e', 'e', 'e', 'e', 'i', 'i', 'i', 'i',
    0,   'n', 'o', 'o', 'o', 'o', 'o', 0,   'o', 'u', 'u', 'u', 'u', 'y', 0,   'y',
};

struct BaseRange {
  uint16_t first;
  uint16_t last;
  char base;
};

constexpr BaseRange kExtendedABase[] = {
    {0x100, 0x105, 'a'}, {0x106, 0x10D, 'c'}, {0x10E, 0x111, 'd'}, {0x112, 0x11B, 'e'}, {0x11C, 0x123, 'g'},
    {0x124, 0x127, 'h'}, {0x128, 0x131, 'i'}, {0x134, 0x135, 'j'}, {0x136, 0x137, 'k'}, {0x139, 0x142, 'l'},
    {0x143, 0x148, 'n'}, {0x14C, 0x151, 'o'}, {0x154, 0x159, 'r'}, {0x15A, 0x161, 's'}, {0x162, 0x167, 't'},
    {0x168, 0x173, 'u'}, {0x174, 0x175, 'w'}, {0x176, 0x178, 'y'}, {0x179, 0x17E, 'z'},
};

bool is_opener(uint32_t c) {
  switch (c) {
    case '"': case '\'': case '(': case '[': case 0xA1: case 0xAB: case 0xBF:
    case 0x2018: case 0x201C: case 0x201E: case 0x300C: case 0x300E:
      return true;
    default:
      return false;
  }
}

bool is_closer(uint32_t c) {
  switch (c) {
    case '!': case '"': case '\'': case ')': case ',': case '.': case ':': case ';': case '?': case ']':
    case 0xBB: case 0x60C: case 0x61F: case 0x2019: case 0x201C: case 0x201D: case 0x2026:
    case 0x3001: case 0x3002: case 0x300D: case 0x300F:
      return true;
    default:
      return false;
  }
}

// The code point that ends `bytes[0, length)`, and where it starts.
uint32_t last_code_point(const uint8_t* bytes, uint32_t length, uint32_t* start) {
  uint32_t s = length - 1;
  while (s > 0 && (bytes[s] & 0xC0) == 0x80) --s;
  core::TextView view{bytes + s, length - s};
  uint32_t c = 0;
  if (!core::utf8_decode_next(&view, &c)) c = 0;
  *start = s;
  return c;
}

const char* pair_second_for(PairList list, const char* code) {
  for (uint32_t i = 0; i < list.count; ++i) {
    if (std::memcmp(list.rows[i].first, code, 3) == 0 && list.rows[i].first_length == 3) return list.rows[i].second;
  }
  return nullptr;
}

const char* name_for(PairList names, TextView code) {
  const LanguageCode normal = language_code_normalise(code);
  if (normal.code[0] == 0) return nullptr;
  for (uint32_t i = 0; i < names.count; ++i) {
    if (std::memcmp(names.rows[i].second, normal.code, 4) == 0) return names.rows[i].first;
  }
  return nullptr;
}

}  // namespace

uint32_t text_fold_char(uint32_t code_point) {
  const uint32_t c = core::unicode_fold(code_point, true);
  if (c < 0xE0) return c;
  if (c <= 0xFF) {
    const char base = kLatin1Base[c - 0xE0];
    return base != 0 ? static_cast<uint32_t>(base) : c;
  }
  if (c <= 0x17F) {
    for (const BaseRange& range : kExtendedABase) {
      if (c >= range.first && c <= range.last) return static_cast<uint32_t>(range.base);
    }
    return c;
  }
  if (c >= 0x300 && c <= 0x36F) return 0;
  if (c == 0x451) return 0x435;
  if (c == 0x439) return 0x438;
  if (c >= 0x600 && c <= 0x6FF) {
    if (c == 0x649 || c == 0x6CC) return 0x64A;
    if (c == 0x629) return 0x647;
    if (c == 0x6A9) return 0x643;
    if (c >= 0x660 && c <= 0x669) return '0' + (c - 0x660);
    if (c >= 0x6F0 && c <= 0x6F9) return '0' + (c - 0x6F0);
    if (c == 0x66A) return '%';
    return c;
  }
  if (c >= 0xFF01 && c <= 0xFF5E) return c - 0xFEE0;
  if (c == 0x2018 || c == 0x2019 || c == 0x2BC) return '\'';
  return c;
}

void command_token_finish(CommandToken* token) {
  token->folded_length = 0;
  token->too_long = 0;
  token->lead_offset = static_cast<uint32_t>(token->raw_length);
  core::TextView view{token->raw, token->raw_length};
  bool kept_any = false;
  while (view.size > 0) {
    const uint64_t position = token->raw_length - view.size;
    uint32_t c = 0;
    if (!core::utf8_decode_next(&view, &c)) break;  // tokens come from validated text
    const uint32_t f = text_fold_char(c);
    if (f == 0) continue;
    if (!kept_any) {
      if (is_opener(c) || is_opener(f)) continue;
      kept_any = true;
      token->lead_offset = static_cast<uint32_t>(position);
    }
    if (token->folded_length >= 45) {
      token->too_long = 1;
      break;
    }
    token->folded_length += core::utf8_write_code_point(f, token->folded + token->folded_length);
  }
  while (token->folded_length > 0) {
    uint32_t start = 0;
    const uint32_t c = last_code_point(token->folded, token->folded_length, &start);
    if (!is_closer(c)) break;
    token->folded_length = start;
  }
}

CommandResult command_tokenize(TextView text, CommandTokens* out) {
  out->count = 0;
  out->too_many = 0;
  if (text.size > kCommandTextLimit) return CommandResult::TooLong;
  core::TextView view = text;
  const uint8_t* token_start = nullptr;
  auto end_token = [&](const uint8_t* end) {
    if (out->count < kCommandTokenCapacity) {
      CommandToken* token = &out->tokens[out->count++];
      token->raw = token_start;
      token->raw_length = static_cast<uint64_t>(end - token_start);
      command_token_finish(token);
    } else {
      out->too_many = 1;
    }
    token_start = nullptr;
  };
  while (view.size > 0) {
    const uint8_t* here = view.data;
    uint32_t c = 0;
    if (!core::utf8_decode_next(&view, &c)) {
      out->count = 0;
      out->too_many = 0;
      return CommandResult::InvalidText;
    }
    const uint32_t f = core::unicode_fold(c, true);
    if (f == 0x20) {
      if (token_start != nullptr) end_token(here);
    } else if (f != 0 && token_start == nullptr) {
      token_start = here;
    }
  }
  if (token_start != nullptr) end_token(text.data + text.size);
  return CommandResult::Ok;
}

uint64_t command_token_raw_bytes(const CommandToken& token, uint32_t n) {
  if (n == 0) return token.lead_offset;
  core::TextView view{token.raw + token.lead_offset, token.raw_length - token.lead_offset};
  uint64_t folded = 0;
  while (view.size > 0 && folded < n) {
    uint32_t c = 0;
    if (!core::utf8_decode_next(&view, &c)) break;
    const uint32_t f = text_fold_char(c);
    if (f == 0) continue;
    uint8_t scratch[4];
    folded += core::utf8_write_code_point(f, scratch);
  }
  return token.raw_length - view.size;
}

LanguageCode language_code_normalise(TextView code) {
  LanguageCode out{{0, 0, 0, 0}};
  auto letter = [](uint8_t b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); };
  auto lower = [](uint8_t b) { return static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b); };
  // A zero byte ends the code too: track records keep codes in 4-byte fields.
  uint64_t size = 0;
  while (size < code.size && code.data[size] != 0) ++size;
  if (size < 2 || size > 3) return out;
  for (uint64_t i = 0; i < size; ++i) {
    if (!letter(code.data[i])) return out;
  }
  char text[4] = {lower(code.data[0]), lower(code.data[1]), size == 3 ? lower(code.data[2]) : '\0', '\0'};
  if (size == 2) {
    const PairList two = language_two_letter_codes();
    for (uint32_t i = 0; i < two.count; ++i) {
      if (two.rows[i].first[0] == text[0] && two.rows[i].first[1] == text[1]) {
        std::memcpy(out.code, two.rows[i].second, 3);
        return out;
      }
    }
    return out;
  }
  if (const char* replacement = pair_second_for(language_bibliographic_codes(), text)) {
    std::memcpy(out.code, replacement, 3);
    return out;
  }
  if (std::memcmp(text, "und", 3) == 0 || std::memcmp(text, "mul", 3) == 0 || std::memcmp(text, "zxx", 3) == 0 ||
      std::memcmp(text, "mis", 3) == 0) {
    return out;
  }
  std::memcpy(out.code, text, 3);
  return out;
}

const char* language_name_english(TextView code) { return name_for(language_english_names(), code); }
const char* language_name_native(TextView code) { return name_for(language_native_names(), code); }

const char* language_table_code(uint32_t row) {
  const PairList names = language_english_names();
  return row < names.count ? names.rows[row].second : nullptr;
}

}  // namespace media::voice
