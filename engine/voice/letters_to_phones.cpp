/*
 * Spells a written English or Hebrew phrase as a string of phone names. The phrase is cut into
 * words, the bytes of a word decide which of the two rule sets reads it, and those rules fill a
 * PhoneList on the stack before any output is written. The stressed vowel is picked from the
 * complete list, since the choice depends on the other vowels. The words share the output buffer
 * and its running length, and one word that cannot be spelled empties the whole result. The wake
 * phrase check runs the same spelling and then tests each phone.
 */
#include "engine/voice/letters_to_phones.h"

#include <cstring>

#include "engine/voice/formant_synth.h"

namespace media::voice {

namespace {

bool is_space(uint8_t c) { return c == ' ' || c == '\t'; }

bool vowel5(uint8_t c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

bool vowel6(uint8_t c) { return vowel5(c) || c == 'y'; }

// Appends " " (when out is not empty) and the text; false when it does not
// fit with its terminator.
bool append_phone(char* out, uint32_t capacity, uint32_t* length, const char* text, uint64_t size) {
  const uint64_t separator = *length > 0 ? 1 : 0;
  // The 1 is the terminator. The test comes before the first write, so a phone that does not fit
  // leaves out and *length as they were.
  if (*length + separator + size + 1 > capacity) return false;
  if (separator != 0) out[(*length)++] = ' ';
  std::memcpy(out + *length, text, size);
  *length += static_cast<uint32_t>(size);
  out[*length] = '\0';
  return true;
}

// The list's named entries in order, the stressed one marked.
bool write_list(const PhoneList& list, uint32_t stressed, char* out, uint32_t capacity, uint32_t* length) {
  for (uint32_t i = 0; i < list.count; ++i) {
    const PhoneEntry& entry = list.entries[i];
    const size_t size = std::strlen(entry.name);
    if (size == 0) continue;
    // Room for the stress mark, a name of at most 7 characters and no terminator, since the size
    // is passed on separately.
    char marked[9];
    uint64_t marked_size = 0;
    // The mark goes before the whole name, so a two-phone vowel such as "e I" is written "'e I",
    // with only its first phone marked.
    if (i == stressed) marked[marked_size++] = '\'';
    std::memcpy(marked + marked_size, entry.name, size);
    marked_size += size;
    // A failure here leaves the entries already written in out and counted in *length, so the
    // caller has to discard the buffer.
    if (!append_phone(out, capacity, length, marked, marked_size)) return false;
  }
  return true;
}

// The name must have at most 7 characters. The terminator is copied too, so a shorter name such as
// "@" fully replaces a longer one such as "ae".
void set_name(PhoneEntry* entry, const char* name) {
  const size_t size = std::strlen(name);
  std::memcpy(entry->name, name, size + 1);
}

// The English vowel table: open, closed, closed in variant 1, final.
struct VowelRow {
  uint8_t letter;
  const char* open;
  const char* closed;
  const char* closed_variant1;
  const char* final;
};

constexpr VowelRow kVowelRows[] = {
    {'a', "e I", "ae", "a", "@"}, {'e', "i", "E", "E", "i"}, {'i', "a I", "I", "I", "i"},
    {'o', "o", "O", "a", "o"},    {'u', "u", "V", "V", "u"}, {'y', "a I", "I", "I", "i"},
};

const VowelRow* vowel_row(uint8_t letter) {
  for (const VowelRow& row : kVowelRows) {
    if (row.letter == letter) return &row;
  }
  return nullptr;
}

// The Hebrew consonants; U+05D0 is index 0. Entries for the letters with
// rules of their own (alef, he, vav, yod, ayin) are unused or the plain
// reading of he.
struct HebrewRow {
  const char* plain;
  const char* at_start;  // null: as plain
};

constexpr HebrewRow kHebrewRows[27] = {
    {nullptr, nullptr},  // alef
    {"v", "b"},          // bet
    {"g", nullptr},      // gimel
    {"d", nullptr},      // dalet
    {"h", nullptr},      // he
    {nullptr, nullptr},  // vav
    {"z", nullptr},      // zayin
    {"X", nullptr},      // het
    {"t", nullptr},      // tet
    {nullptr, nullptr},  // yod
    {"X", "k"},          // final kaf
    {"X", "k"},          // kaf
    {"l", nullptr},      // lamed
    {"m", nullptr},      // final mem
    {"m", nullptr},      // mem
    {"n", nullptr},      // final nun
    {"n", nullptr},      // nun
    {"s", nullptr},      // samekh
    {nullptr, nullptr},  // ayin
    {"f", "p"},          // final pe
    {"f", "p"},          // pe
    {"ts", nullptr},     // final tsadi
    {"ts", nullptr},     // tsadi
    {"k", nullptr},      // qof
    {"R", nullptr},      // resh
    {"S", nullptr},      // shin
    {"t", nullptr},      // tav
};

constexpr uint32_t kAlef = 0x00;
constexpr uint32_t kHe = 0x04;
constexpr uint32_t kVav = 0x05;
constexpr uint32_t kYod = 0x09;
constexpr uint32_t kAyin = 0x12;

bool add_vowel(PhoneList* list, const char* name) { return phone_list_add(list, name, 1, 0) != nullptr; }

bool add_consonant(PhoneList* list, const char* name, bool doubled) {
  PhoneEntry* entry = phone_list_add(list, name, 0, 0);
  if (entry == nullptr) return false;
  entry->doubled = doubled ? 1 : 0;
  return true;
}

// Compares against the whole word, including a silent final e. No spelling looked up here ends in
// a consonant plus e, so a match cannot swallow that e.
bool matches(TextView w, uint64_t at, const char* text) {
  const size_t size = std::strlen(text);
  return at + size <= w.size && std::memcmp(w.data + at, text, size) == 0;
}

}  // namespace

TextView trim_blanks(TextView text) {
  uint64_t first = 0;
  uint64_t end = text.size;
  while (first < end && is_space(text.data[first])) ++first;
  while (end > first && is_space(text.data[end - 1])) --end;
  return TextView{text.data + first, end - first};
}

void phone_list_init(PhoneList* list) {
  for (PhoneEntry& entry : list->entries) entry = PhoneEntry{{0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0, 0};
  list->count = 0;
  list->overflow = 0;
}

PhoneEntry* phone_list_add(PhoneList* list, const char* name, uint8_t vowel, uint8_t letter) {
  const size_t size = name != nullptr ? std::strlen(name) : 0;
  // 7 characters is the limit because name[8] must keep its terminator.
  if (list->count >= kPhoneListCapacity || size > 7) {
    list->overflow = 1;
    return nullptr;
  }
  PhoneEntry* entry = &list->entries[list->count++];
  *entry = PhoneEntry{{0, 0, 0, 0, 0, 0, 0, 0}, letter, vowel, 0, 0};
  if (size > 0) std::memcpy(entry->name, name, size);
  return entry;
}

bool trim_lower(TextView text, char* out, uint32_t capacity) {
  const TextView trimmed = trim_blanks(text);
  // The size is checked with its terminator: 31 bytes fit a 32-byte buffer, 32 do not.
  if (trimmed.size == 0 || trimmed.size + 1 > capacity) return false;
  for (uint64_t i = 0; i < trimmed.size; ++i) {
    const uint8_t c = trimmed.data[i];
    out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  out[trimmed.size] = '\0';
  return true;
}

// Reads the letters left to right and supplies the vowels the spelling leaves out: an "a" goes
// between two consonants. Shin, lamed, vav, final mem becomes "S a l 'o m": the "a" is inserted,
// the vav is read as "o", and the last vowel takes the stress.
bool hebrew_letters_to_phones(TextView word, char* out, uint32_t capacity, uint32_t* length) {
  if (word.size == 0 || word.size % 2 != 0 || word.size / 2 > kHebrewWordMaxLetters) return false;
  uint32_t letters[kHebrewWordMaxLetters];
  const uint32_t count = static_cast<uint32_t>(word.size / 2);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t lead = word.data[2 * i];
    const uint8_t trail = word.data[2 * i + 1];
    // In UTF-8 the lead byte 0xD7 covers U+05C0 to U+05FF, so the low six bits of the trail byte
    // are added to 0x5C0. The range check below narrows this to the 27 letters, which keeps every
    // index inside kHebrewRows.
    if (lead != 0xD7 || (trail & 0xC0) != 0x80) return false;
    const uint32_t code = 0x5C0u + (trail & 0x3Fu);
    if (code < 0x5D0 || code > 0x5EA) return false;
    letters[i] = code - 0x5D0;
  }
  PhoneList list;
  phone_list_init(&list);
  bool any_vowel = false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t letter = letters[i];
    const bool has_next = i + 1 < count;
    bool ok = true;
    if (letter == kVav || letter == kYod) {
      const char* consonant = letter == kVav ? "v" : "j";
      // A doubled vav or yod is one consonant, and the extra ++i consumes the second letter. A
      // single one is a consonant only at the start of the word and a vowel elsewhere.
      if (has_next && letters[i + 1] == letter) {
        ok = add_consonant(&list, consonant, false);
        ++i;
      } else if (i == 0) {
        ok = add_consonant(&list, consonant, false);
      } else {
        ok = add_vowel(&list, letter == kVav ? "o" : "i");
        any_vowel = true;
      }
    } else if (letter == kAlef || letter == kAyin) {
      // A leading alef or ayin before vav or yod adds nothing itself. The next letter is then no
      // longer at index 0, so a single vav there is read as the vowel "o": alef, vav, resh gives
      // "'o R".
      if (i == 0 && has_next && (letters[i + 1] == kVav || letters[i + 1] == kYod)) continue;
      ok = add_vowel(&list, "a");
      any_vowel = true;
    } else if (letter == kHe && i + 1 == count && i != 0) {
      ok = add_vowel(&list, "a");
      any_vowel = true;
    } else {
      // The rows with a null plain reading belong to alef, vav, yod and ayin, which the branches
      // above have taken, so consonant is not null here.
      const HebrewRow& row = kHebrewRows[letter];
      const char* consonant = i == 0 && row.at_start != nullptr ? row.at_start : row.plain;
      if (list.count > 0 && list.entries[list.count - 1].vowel == 0) {
        ok = add_vowel(&list, "a");
        any_vowel = true;
      }
      ok = ok && add_consonant(&list, consonant, false);
    }
    // Inserted vowels can fill the list before the letters run out: 25 plain consonants need 1 +
    // 24 * 2 = 49 entries, one more than it holds.
    if (!ok) return false;
  }
  // A lone consonant such as bet has no vowel to carry the stress and is refused.
  if (list.overflow != 0 || list.count == 0 || !any_vowel) return false;
  uint32_t stressed = 0;
  for (uint32_t i = 0; i < list.count; ++i) {
    if (list.entries[i].vowel != 0) stressed = i;
  }
  return write_list(list, stressed, out, capacity, length);
}

bool english_letters_to_phones(TextView w, uint32_t variant, char* out, uint32_t capacity, uint32_t* length) {
  const uint64_t n = w.size;
  for (uint64_t i = 0; i < n; ++i) {
    if (w.data[i] < 'a' || w.data[i] > 'z') return false;
  }
  // A final e after a consonant, with a vowel before that, is not read but
  // opens the vowel before it ("cake").
  bool silent_e = false;
  uint64_t effective = n;
  // "the" has no vowel before its last consonant, so its e is kept and read.
  if (n >= 3 && w.data[n - 1] == 'e' && !vowel6(w.data[n - 2])) {
    for (uint64_t i = 0; i + 2 < n; ++i) {
      if (vowel5(w.data[i])) silent_e = true;
    }
    if (silent_e) effective = n - 1;
  }
  // A silent e counts as the end of the word here, so "awe" still matches "aw" and gives "O".
  auto at_end_or_consonant = [&](uint64_t next) { return next >= effective || !vowel6(w.data[next]); };
  PhoneList list;
  phone_list_init(&list);
  uint64_t i = 0;
  while (i < effective) {
    const uint8_t c = w.data[i];
    // Looks as far as n, not effective, so a silent e still softens the consonant before it: the c
    // of "face" becomes "s".
    const uint8_t next = i + 1 < n ? w.data[i + 1] : 0;
    bool ok = true;
    // The order of the branches matters: longer spellings come before the shorter ones they
    // contain, "iew" before "ie", "eau" before "ea" and, further down, "tch" before "ch".
    if (matches(w, i, "iew")) {
      ok = add_vowel(&list, "j u");
      i += 3;
    } else if (matches(w, i, "eau")) {
      ok = add_vowel(&list, "o");
      i += 3;
    } else if (matches(w, i, "ee") || matches(w, i, "ea") || matches(w, i, "ie")) {
      ok = add_vowel(&list, "i");
      i += 2;
    } else if (matches(w, i, "oo")) {
      ok = add_vowel(&list, "u");
      i += 2;
    } else if (matches(w, i, "ou") || (matches(w, i, "ow") && at_end_or_consonant(i + 2))) {
      ok = add_vowel(&list, "a U");
      i += 2;
    } else if (matches(w, i, "ai") || matches(w, i, "ay") || matches(w, i, "ei") || matches(w, i, "ey")) {
      ok = add_vowel(&list, "e I");
      i += 2;
    } else if (matches(w, i, "oa")) {
      ok = add_vowel(&list, "o");
      i += 2;
    } else if (matches(w, i, "oi") || matches(w, i, "oy")) {
      ok = add_vowel(&list, "O I");
      i += 2;
    } else if (matches(w, i, "au") || (matches(w, i, "aw") && at_end_or_consonant(i + 2))) {
      ok = add_vowel(&list, "O");
      i += 2;
    } else if (matches(w, i, "eu") || (matches(w, i, "ew") && at_end_or_consonant(i + 2)) ||
               (matches(w, i, "ue") && i + 2 == effective)) {
      ok = add_vowel(&list, "j u");
      i += 2;
    } else if (c == 'y' && i == 0 && vowel6(next)) {
      ok = add_consonant(&list, "j", false);
      i += 1;
    } else if (vowel6(c)) {
      const uint8_t after = i + 2 < n ? w.data[i + 2] : 0;
      // The r colours the vowel only when no vowel and no second r follows. "car" gives "k 'a r",
      // while the a of "care" and "carry" stays undecided and becomes "e I" and "ae" in variant 0.
      if (next == 'r' && (after == 0 || (!vowel6(after) && after != 'r'))) {
        PhoneEntry* entry = phone_list_add(&list, c == 'a' ? "a" : (c == 'o' ? "O" : "@"), 1, 0);
        if (entry != nullptr) entry->r_coloured = 1;
        ok = entry != nullptr && add_consonant(&list, "r", false);
        i += 2;
      } else {
        // The empty name marks the vowel as undecided, and c is kept to find its table row in the
        // second pass.
        ok = phone_list_add(&list, nullptr, 1, c) != nullptr;
        i += 1;
      }
    } else if (matches(w, i, "tch")) {
      // Marked doubled so that it counts as 2 and closes the vowel before it: "kitchen" gets "I",
      // not "a I". The "ck" below works the same way.
      ok = add_consonant(&list, "tS", true);
      i += 3;
    } else if (matches(w, i, "ch")) {
      ok = add_consonant(&list, "tS", false);
      i += 2;
    } else if (matches(w, i, "sh")) {
      ok = add_consonant(&list, "S", false);
      i += 2;
    } else if (matches(w, i, "th")) {
      ok = add_consonant(&list, "t", false);
      i += 2;
    } else if (matches(w, i, "ph")) {
      ok = add_consonant(&list, "f", false);
      i += 2;
    } else if (matches(w, i, "ck")) {
      ok = add_consonant(&list, "k", true);
      i += 2;
    } else if (matches(w, i, "qu")) {
      ok = add_consonant(&list, "k", false) && add_consonant(&list, "w", false);
      i += 2;
    } else if (matches(w, i, "wh")) {
      ok = add_consonant(&list, "w", false);
      i += 2;
    } else if (i == 0 && matches(w, i, "kn")) {
      ok = add_consonant(&list, "n", false);
      i += 2;
    } else if (i == 0 && matches(w, i, "wr")) {
      ok = add_consonant(&list, "r", false);
      i += 2;
    } else if (matches(w, i, "gh")) {
      // Only a leading gh is sounded; elsewhere it adds no entry, so it does not count as a
      // consonant after the vowel either.
      if (i == 0) ok = add_consonant(&list, "g", false);
      i += 2;
    } else if (matches(w, i, "ng") && at_end_or_consonant(i + 2)) {
      ok = add_consonant(&list, "N", false);
      i += 2;
    } else if (matches(w, i, "sc") && i + 2 < n &&
               (w.data[i + 2] == 'e' || w.data[i + 2] == 'i' || w.data[i + 2] == 'y')) {
      // Only the s is added, since the soft c would otherwise give a second "s" in "scene".
      ok = add_consonant(&list, "s", false);
      i += 2;
    } else if (c == 'h' && i + 1 == effective && i != 0) {
      // Leaves the letter loop, as a final h is silent and nothing follows it but perhaps a silent
      // e.
      break;
    } else if (c == 'x') {
      if (i == 0) {
        ok = add_consonant(&list, "z", false);
      } else {
        ok = add_consonant(&list, "k", false) && add_consonant(&list, "s", true);
      }
      i += 1;
    } else {
      // Only the very next letter counts, so the first c of a doubled pair is hard: "cc" becomes a
      // single doubled "k".
      const bool soft = next == 'e' || next == 'i' || next == 'y';
      const char* name = nullptr;
      switch (c) {
        case 'b': name = "b"; break;
        case 'c': name = soft ? "s" : "k"; break;
        case 'd': name = "d"; break;
        case 'f': name = "f"; break;
        case 'g': name = soft ? "d Z" : "g"; break;
        case 'h': name = "h"; break;
        case 'j': name = "d Z"; break;
        case 'k':
        case 'q': name = "k"; break;
        case 'l': name = "l"; break;
        case 'm': name = "m"; break;
        case 'n': name = "n"; break;
        case 'p': name = "p"; break;
        case 'r': name = "r"; break;
        case 's': name = "s"; break;
        case 't': name = "t"; break;
        case 'v': name = "v"; break;
        case 'w': name = "w"; break;
        case 'z': name = "z"; break;
        default: return false;
      }
      const bool doubled = next == c;
      ok = add_consonant(&list, name, doubled);
      i += doubled ? 2 : 1;
    }
    if (!ok) return false;
  }
  if (list.overflow != 0 || list.count == 0) return false;

  // The first vowel, decided or not, carries the stress.
  uint32_t first_vowel = list.count;
  for (uint32_t j = 0; j < list.count; ++j) {
    if (list.entries[j].vowel != 0) {
      first_vowel = j;
      break;
    }
  }
  // Words without a vowel, such as "hmm", cannot be spelled.
  if (first_vowel == list.count) return false;
  for (uint32_t j = 0; j < list.count; ++j) {
    PhoneEntry* entry = &list.entries[j];
    if (entry->vowel == 0 || entry->name[0] != '\0') continue;
    uint32_t consonants = 0;
    bool vowel_follows = false;
    for (uint32_t k = j + 1; k < list.count; ++k) {
      if (list.entries[k].vowel != 0) {
        vowel_follows = true;
        break;
      }
      // Counts up to the next vowel or the end of the word; 2 or more before a following vowel
      // close the syllable.
      if (list.entries[k].name[0] != '\0') consonants += list.entries[k].doubled != 0 ? 2 : 1;
    }
    const VowelRow* row = vowel_row(entry->vowel_letter);
    if (row == nullptr) return false;
    const char* name;
    if (vowel_follows) {
      name = consonants < 2 ? row->open : (variant == 1 ? row->closed_variant1 : row->closed);
    } else if (j + 1 == list.count) {
      // "spa" ends in its first vowel, which is stressed, so it gets "a" rather than the weak "@".
      name = entry->vowel_letter == 'a' && j == first_vowel ? "a" : row->final;
    } else if (silent_e && consonants == 1) {
      // Exactly one consonant is required: "cake" is open, but "dance" has two before its silent e
      // and stays closed.
      name = row->open;
    } else {
      name = variant == 1 ? row->closed_variant1 : row->closed;
    }
    set_name(entry, name);
  }
  // Reduces vowels after the stressed one, including those already named in the first pass.
  // "doctor" becomes "d 'O k t @ r" here, but "d 'a k t O r" in variant 1.
  if (variant == 0) {
    for (uint32_t j = first_vowel + 1; j < list.count; ++j) {
      PhoneEntry* entry = &list.entries[j];
      if (entry->vowel == 0) continue;
      if (std::strcmp(entry->name, "ae") == 0 || std::strcmp(entry->name, "E") == 0 ||
          std::strcmp(entry->name, "O") == 0 || std::strcmp(entry->name, "V") == 0) {
        set_name(entry, "@");
      }
    }
  }
  return write_list(list, first_vowel, out, capacity, length);
}

uint32_t letters_to_phones(TextView phrase, uint32_t variant, char* out, uint32_t capacity) {
  if (out == nullptr || capacity < 2) return 0;
  out[0] = '\0';
  const TextView trimmed = trim_blanks(phrase);
  if (trimmed.size == 0 || trimmed.size > kPhraseMaxBytes) return 0;
  uint32_t length = 0;
  bool first_word = true;
  uint64_t at = 0;
  while (at < trimmed.size) {
    const uint8_t c0 = trimmed.data[at];
    if (is_space(c0) || c0 == '-') {
      ++at;
      continue;
    }
    // One word: its kept bytes, lower-cased, with "'" dropped.
    uint8_t letters[kPhraseMaxBytes];
    uint32_t kept = 0;
    bool ascii_letters = false;
    bool high_bytes = false;
    for (; at < trimmed.size; ++at) {
      uint8_t c = trimmed.data[at];
      if (is_space(c) || c == '-') break;
      if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c + ('a' - 'A'));
      if (c == '\'') continue;
      if (c >= 128) {
        high_bytes = true;
      } else if (c >= 'a' && c <= 'z') {
        ascii_letters = true;
      } else {
        out[0] = '\0';
        return 0;
      }
      letters[kept++] = c;
    }
    if (!first_word) {
      // Room for " |" and the terminator. The space after the bar comes from append_phone, which
      // sees a length above 0.
      if (length + 3 > capacity) {
        out[0] = '\0';
        return 0;
      }
      out[length++] = ' ';
      out[length++] = '|';
      out[length] = '\0';
    }
    first_word = false;
    const TextView word{letters, kept};
    bool ok;
    if (high_bytes) {
      // One ASCII letter among high bytes fails the word. A word made only of apostrophes arrives
      // at the English rules empty and fails there.
      ok = !ascii_letters && hebrew_letters_to_phones(word, out, capacity, &length);
    } else {
      ok = english_letters_to_phones(word, variant, out, capacity, &length);
    }
    if (!ok) {
      out[0] = '\0';
      return 0;
    }
  }
  return length;
}

bool wake_word_pronounceable(TextView phrase) {
  char word[kWakePhraseMaxBytes + 1];
  // This sets the 31-byte limit, as letters_to_phones would accept up to 63 bytes.
  if (!trim_lower(phrase, word, sizeof(word))) return false;
  char phones[kPhoneStringCapacity];
  const uint32_t length =
      letters_to_phones(TextView{reinterpret_cast<const uint8_t*>(word), std::strlen(word)}, 0, phones, sizeof(phones));
  if (length == 0) return false;
  uint32_t at = 0;
  while (at < length) {
    if (phones[at] == ' ') {
      ++at;
      continue;
    }
    // Splitting at every space tests the phones of a two-phone name one by one: "hey" spells "h 'e
    // I" and is tested as "h", "'e" and "I". The stress mark stays on the token passed to
    // phone_known.
    uint32_t end = at;
    while (end < length && phones[end] != ' ') ++end;
    const TextView token{reinterpret_cast<const uint8_t*>(phones + at), end - at};
    if (!(token.size == 1 && token.data[0] == '|') && !phone_known(token)) return false;
    at = end;
  }
  return true;
}

}  // namespace media::voice
