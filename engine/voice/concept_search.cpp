/*
 * Finds subtitle cues by meaning as well as by wording, with a lexicon that lists words under
 * weighted concepts. The lexicon text is parsed once into a sorted table, and concept_index_build
 * scans each cue into concept pairs stored in an arena. A query goes through the same word scanner
 * and becomes concept terms and literal terms, which concept_score_cue compares with a cue's pairs
 * and text. concept_search counts the matching cues; concept_match_cue picks the nth best. The
 * index must be initialised and built before searching, and it keeps pointing to the cue index.
 */
#include "engine/voice/concept_search.h"

#include <algorithm>
#include <cstring>

#include "engine/voice/concept_lexicon_text.inc"

namespace media::voice {

// Entry and name offsets are 16-bit.
static_assert(sizeof(kConceptLexiconBytes) < 65536, "the concept lexicon must stay below 64 KiB");

namespace {

// The first UTF-8 byte of the Hebrew letters: U+05D0 to U+05EA are D7 90 to D7 AA.
constexpr uint8_t kHebrewLead = 0xD7;

// Second bytes of the Hebrew final letters ך ם ן ף ץ; each normal form is
// the next code point.
bool is_hebrew_final_tail(uint8_t byte) {
  return byte == 0x9A || byte == 0x9D || byte == 0x9F || byte == 0xA3 || byte == 0xA5;
}

// Maps final mem, D7 9D, to D7 9E. The underscore becomes a space so that a lexicon entry written
// with an underscore equals two words joined by a space. The flag is needed because the same
// second byte means something else after another lead byte.
uint8_t fold_byte(uint8_t byte, bool after_hebrew_lead) {
  if (byte == '_') return ' ';
  if (after_hebrew_lead && is_hebrew_final_tail(byte)) return static_cast<uint8_t>(byte + 1);
  return byte;
}

// ו ה ב ל מ ש כ: the letters that may be glued in front of a Hebrew word.
bool is_hebrew_prefix_letter(const uint8_t* letter) {
  if (letter[0] != kHebrewLead) return false;
  switch (letter[1]) {
    case 0x95: case 0x94: case 0x91: case 0x9C: case 0x9E: case 0xA9: case 0x9B:
      return true;
    default:
      return false;
  }
}

bool concept_starts_with(TextView text, const char* prefix, uint64_t length) {
  return text.size >= length && std::memcmp(text.data, prefix, length) == 0;
}

bool concept_ends_with(TextView text, const char* suffix, uint64_t length) {
  return text.size >= length && std::memcmp(text.data + text.size - length, suffix, length) == 0;
}

// `bytes` must not exceed the size, or the unsigned size wraps; callers check the length first.
TextView drop_front(TextView text, uint64_t bytes) { return TextView{text.data + bytes, text.size - bytes}; }

// Bytes of a final apostrophe s ('s or ’s), else 0.
uint64_t apostrophe_s_bytes(TextView word) {
  if (concept_ends_with(word, "'s", 2)) return 2;
  if (concept_ends_with(word, "\xE2\x80\x99s", 4)) return 4;
  return 0;
}

// Marks outside these ranges, such as Hebrew points and Arabic vowel signs, are not word
// characters and end a word.
bool is_word_char(uint32_t c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // U+00D7 and U+00F7 are the multiplication and division signs in the middle of the accented
  // letters.
  if (c >= 0xC0 && c <= 0x24F) return c != 0xD7 && c != 0xF7;
  return (c >= 0x370 && c <= 0x52F) || (c >= 0x5D0 && c <= 0x5F2) || (c >= 0x620 && c <= 0x64A) ||
         (c >= 0x660 && c <= 0x669) || (c >= 0x671 && c <= 0x6D3);
}

// The double quote and U+05F4 are included because Hebrew abbreviations carry such a mark before
// their last letter.
bool is_apostrophe(uint32_t c) { return c == '\'' || c == 0x2019 || c == 0x5F3 || c == 0x5F4 || c == '"'; }

// Latin is also the fallback: Greek and Cyrillic words land here and go through the English suffix
// rules.
uint8_t script_of(uint32_t c) {
  if (c >= 0x5D0 && c <= 0x5F2) return kConceptHebrew;
  if ((c >= 0x620 && c <= 0x64A) || (c >= 0x660 && c <= 0x669) || (c >= 0x671 && c <= 0x6D3)) return kConceptArabic;
  return kConceptLatin;
}

// Decodes the code point at `position`; false (with *length 0) for bytes
// that are not strict UTF-8.
bool decode_at(TextView text, uint64_t position, uint32_t* code_point, uint64_t* length) {
  TextView rest{text.data + position, text.size - position};
  *length = 0;
  if (!core::utf8_decode_next(&rest, code_point)) return false;
  *length = text.size - position - rest.size;
  return true;
}

TextView entry_text(const ConceptLexicon& lexicon, const ConceptEntry& entry) {
  return TextView{lexicon.text.data + entry.offset, entry.length};
}

// Returns the range of entries equal to the key, as first index and count. One word listed under
// three concepts gives a count of 3. The binary searches need the table sorted by the same
// concept_word_compare, which concept_lexicon_parse sees to.
ConceptRun equal_run(const ConceptLexicon& lexicon, TextView key) {
  const ConceptEntry* begin = lexicon.entries;
  const ConceptEntry* end = lexicon.entries + lexicon.entry_count;
  const ConceptEntry* low = std::lower_bound(begin, end, key, [&](const ConceptEntry& entry, TextView k) {
    return concept_word_compare(entry_text(lexicon, entry), k) < 0;
  });
  const ConceptEntry* high = std::upper_bound(low, end, key, [&](TextView k, const ConceptEntry& entry) {
    return concept_word_compare(k, entry_text(lexicon, entry)) < 0;
  });
  return ConceptRun{static_cast<uint32_t>(low - begin), static_cast<uint32_t>(high - low)};
}

// One English stem of the lookup: the word's first `stem` bytes plus an
// optional letter, searched only when it is 2 to 127 bytes long.
bool search_stem(const ConceptLexicon& lexicon, TextView word, uint64_t stem, uint8_t append, ConceptRun* run) {
  // The length is checked before the copy, which keeps the stem and the added letter inside the
  // buffer.
  const uint64_t length = stem + (append != 0 ? 1 : 0);
  if (length < 2 || length >= kConceptLookupMaxBytes) return false;
  uint8_t buffer[kConceptLookupMaxBytes];
  std::memcpy(buffer, word.data, stem);
  if (append != 0) buffer[stem] = append;
  *run = equal_run(lexicon, TextView{buffer, length});
  return run->count > 0;
}

// The rules run in order and the first stem found in the lexicon wins. A failed rule falls through
// to the next: "scenes" is tried as "scen" by the "es" rule and then as "scene" by the "s" rule.
ConceptRun lookup_latin(const ConceptLexicon& lexicon, TextView word) {
  ConceptRun run{0, 0};
  const uint64_t n = word.size;
  if (const uint64_t s = apostrophe_s_bytes(word); s != 0 && search_stem(lexicon, word, n - s, 0, &run)) return run;
  if (concept_ends_with(word, "ies", 3) && search_stem(lexicon, word, n - 3, 'y', &run)) return run;
  if (concept_ends_with(word, "es", 2) && search_stem(lexicon, word, n - 2, 0, &run)) return run;
  // A word in "ss", such as "glass", is not a plural and keeps its last letter.
  if (concept_ends_with(word, "s", 1) && !concept_ends_with(word, "ss", 2) &&
      search_stem(lexicon, word, n - 1, 0, &run))
    return run;
  if (concept_ends_with(word, "ly", 2) && search_stem(lexicon, word, n - 2, 0, &run)) return run;
  const char* suffixes[] = {"ing", "ed"};
  for (const char* suffix : suffixes) {
    const uint64_t length = std::strlen(suffix);
    if (!concept_ends_with(word, suffix, length)) continue;
    const uint64_t stem = n - length;
    if (search_stem(lexicon, word, stem, 0, &run) || search_stem(lexicon, word, stem, 'e', &run)) return run;
    // Undoes a doubled consonant: "running" is tried as "runn" and "runne", then as "run". The
    // minimum of 3 keeps at least two letters in the result.
    if (stem >= 3 && word.data[stem - 1] == word.data[stem - 2] && search_stem(lexicon, word, stem - 1, 0, &run)) {
      return run;
    }
  }
  return ConceptRun{0, 0};
}

ConceptRun lookup_arabic(const ConceptLexicon& lexicon, TextView word) {
  // و and ف (conjunctions), لل, then ب ل ك (prepositions), then ال (the
  // article); each cut stays for the rules after it.
  TextView rest = word;
  ConceptRun run{0, 0};
  // The prefix test comes first, so the size is at least 2 and the subtraction cannot wrap. With
  // two-byte letters, more than 4 bytes left means at least three letters.
  if ((concept_starts_with(rest, "\xD9\x88", 2) || concept_starts_with(rest, "\xD9\x81", 2)) && rest.size - 2 > 4) {
    rest = drop_front(rest, 2);
    if ((run = equal_run(lexicon, rest)).count > 0) return run;
  }
  // Here two letters may remain: the shortest even size that passes is 8, of which 4 are cut.
  if (rest.size >= 7 && concept_starts_with(rest, "\xD9\x84\xD9\x84", 4)) {
    rest = drop_front(rest, 4);
    if ((run = equal_run(lexicon, rest)).count > 0) return run;
  }
  if ((concept_starts_with(rest, "\xD8\xA8", 2) || concept_starts_with(rest, "\xD9\x84", 2) ||
       concept_starts_with(rest, "\xD9\x83", 2)) &&
      rest.size - 2 > 4) {
    rest = drop_front(rest, 2);
    if ((run = equal_run(lexicon, rest)).count > 0) return run;
  }
  // Reached with the earlier cuts still in place, so a conjunction followed by the article is
  // removed in two steps. At least three letters stay.
  if (rest.size >= 9 && concept_starts_with(rest, "\xD8\xA7\xD9\x84", 4)) {
    rest = drop_front(rest, 4);
    if ((run = equal_run(lexicon, rest)).count > 0) return run;
  }
  return ConceptRun{0, 0};
}

// Removes one to four prefix letters, one more each round, and stops at the first remainder the
// lexicon knows, so the shortest prefix wins. At least two letters must remain.
ConceptRun lookup_hebrew(const ConceptLexicon& lexicon, TextView word) {
  for (uint64_t k = 1; k <= 4; ++k) {
    if (word.size < 2 * k + 4 || !is_hebrew_prefix_letter(word.data + 2 * (k - 1))) break;
    const ConceptRun run = equal_run(lexicon, drop_front(word, 2 * k));
    if (run.count > 0) return run;
  }
  return ConceptRun{0, 0};
}

// Units of a scanned text: a pair of neighbouring words of one script that
// the lexicon holds as a two-word expression, else one word.
struct UnitScanner {
  TextView text;
  uint64_t position;
  ConceptWord pending;
  bool has_pending;
};

// The run is a range in the lexicon's entries; a count of 0 means the lexicon does not know the
// word.
struct ConceptUnit {
  ConceptWord word;  // the first word (the whole unit when it is one word)
  ConceptRun run;
};

// Reads one word ahead to try a pair. If the pair is in the lexicon, both words are used up; if
// not, the second waits in `pending` and becomes the first word of the next unit. For words A B C
// with only "B C" listed, the units are A and then "B C".
bool scanner_next_unit(const ConceptLexicon& lexicon, UnitScanner* scanner, ConceptUnit* unit) {
  ConceptWord first;
  if (scanner->has_pending) {
    first = scanner->pending;
    scanner->has_pending = false;
  } else if (!concept_next_word(scanner->text, &scanner->position, &first)) {
    return false;
  }
  ConceptWord second;
  if (concept_next_word(scanner->text, &scanner->position, &second)) {
    // The joined text also has to fit the buffer, with one byte for the space between the words.
    if (second.script == first.script && first.text.size + second.text.size + 1 < kConceptMaxWordBytes) {
      uint8_t joined[kConceptMaxWordBytes];
      std::memcpy(joined, first.text.data, first.text.size);
      joined[first.text.size] = ' ';
      std::memcpy(joined + first.text.size + 1, second.text.data, second.text.size);
      // The full lookup runs on the joined text, so suffix rules reach its second word and prefix
      // rules its first.
      const ConceptRun run =
          concept_lexicon_lookup(lexicon, TextView{joined, first.text.size + 1 + second.text.size}, first.script);
      if (run.count > 0) {
        *unit = ConceptUnit{first, run};
        return true;
      }
    }
    scanner->pending = second;
    scanner->has_pending = true;
  }
  // An overlong word is not looked up and counts as unknown.
  const ConceptRun run = first.text.size < kConceptLookupMaxBytes ? concept_lexicon_lookup(lexicon, first.text, first.script)
                                                                  : ConceptRun{0, 0};
  *unit = ConceptUnit{first, run};
  return true;
}

UnitScanner scanner_start(TextView text) { return UnitScanner{text, 0, ConceptWord{TextView{nullptr, 0}, 0}, false}; }

// Adds or raises one concept in a small pair set; false when it is full.
bool pair_set_add(ConceptPair* pairs, uint32_t* count, uint32_t capacity, const ConceptEntry& entry) {
  for (uint32_t i = 0; i < *count; ++i) {
    if (pairs[i].concept_id == entry.concept_id) {
      // A concept named by several words keeps its strongest weight, not a sum, so repetition does
      // not raise a score.
      pairs[i].weight = std::max(pairs[i].weight, entry.weight);
      return true;
    }
  }
  // A full set still lets known concepts rise in weight, because the loop above has already
  // handled them; a new concept is dropped.
  if (*count == capacity) return false;
  pairs[(*count)++] = ConceptPair{entry.concept_id, entry.weight};
  return true;
}

// Counts code points, not bytes, and leaves out apostrophes and quotes. Digits count as letters
// here.
uint32_t literal_letters(TextView word) {
  uint32_t letters = 0;
  uint64_t position = 0;
  while (position < word.size) {
    uint32_t c = 0;
    uint64_t length = 0;
    if (!decode_at(word, position, &c, &length)) break;
    if (!is_apostrophe(c)) ++letters;
    position += length;
  }
  return letters;
}

// The scan keeps every literal term folded: Hebrew finals as normal forms.
void fold_copy(TextView word, uint8_t* out) {
  bool after_lead = false;
  for (uint64_t i = 0; i < word.size; ++i) {
    out[i] = fold_byte(word.data[i], after_lead);
    after_lead = word.data[i] == kHebrewLead;
  }
}

// Turns a lexicon unit into one term holding the concepts it may mean. The caller has to make sure
// that a slot in the terms is free.
void plan_add_concept_term(const ConceptLexicon& lexicon, const ConceptUnit& unit, ConceptQuery* query) {
  ConceptTerm term{};
  for (uint32_t i = 0; i < unit.run.count; ++i) {
    const ConceptEntry& entry = lexicon.entries[unit.run.first + i];
    // Concept 0 holds the stop words, which carry no meaning for the search.
    if (entry.concept_id == 0) continue;
    pair_set_add(term.pairs, &term.pair_count, kConceptTermPairs, entry);
  }
  if (term.pair_count == 0) return;  // stop words only
  for (uint32_t t = 0; t < query->term_count; ++t) {
    const ConceptTerm& earlier = query->terms[t];
    // Two words with the same concepts and weights are one term, so synonyms do not count twice.
    // Comparing bytes works because runs are sorted by concept, which gives the pairs the same
    // order.
    if (earlier.pair_count == term.pair_count &&
        std::memcmp(earlier.pairs, term.pairs, sizeof(ConceptPair) * term.pair_count) == 0) {
      return;
    }
  }
  term.text = nullptr;
  term.length = 0;
  term.script = unit.word.script;
  query->terms[query->term_count++] = term;
}

// Keeps a word the lexicon does not know, to be compared with the cue text itself. Terms with
// pair_count 0 are the literal ones.
void plan_add_literal_term(const ConceptWord& word, ConceptQuery* query) {
  // Short Latin words would match too much, so they need three letters; Hebrew and Arabic words
  // need two.
  const uint32_t needed = word.script == kConceptLatin ? 3 : 2;
  if (literal_letters(word.text) < needed) return;
  // Written as a subtraction so that the sum cannot overflow. A word that does not fit is left out
  // of the query.
  if (word.text.size > kConceptLiteralBytes - query->text_used) return;
  uint8_t* text = query->text + query->text_used;
  fold_copy(word.text, text);
  const uint32_t length = static_cast<uint32_t>(word.text.size);
  for (uint32_t t = 0; t < query->term_count; ++t) {
    const ConceptTerm& earlier = query->terms[t];
    if (earlier.pair_count == 0 && earlier.length == length && std::memcmp(earlier.text, text, length) == 0) return;
  }
  // The space is claimed only after the duplicate check, so the bytes of a repeated word are
  // overwritten by the next one.
  query->text_used += length;
  ConceptTerm& term = query->terms[query->term_count++];
  term = ConceptTerm{};
  // Points into the query's own buffer, so a copied ConceptQuery would still refer to the
  // original.
  term.text = text;
  term.length = length;
  term.script = word.script;
}

// Compares two stems without building them, taking the added letter as the byte after the kept
// ones. "making" cut to 3 bytes plus 'e' equals "make" kept whole at 4 bytes.
bool variants_equal(TextView a, StemVariant va, TextView b, StemVariant vb) {
  const uint64_t la = va.length + (va.append != 0 ? 1 : 0);
  const uint64_t lb = vb.length + (vb.append != 0 ? 1 : 0);
  if (la != lb || la == 0) return false;
  for (uint64_t i = 0; i < la; ++i) {
    const uint8_t ca = i < va.length ? a.data[i] : va.append;
    const uint8_t cb = i < vb.length ? b.data[i] : vb.append;
    if (ca != cb) return false;
  }
  return true;
}

// One bit stands for each track number modulo 32, so tracks 0 and 32 share a bit.
bool cue_in_mask(const subtitles::SubtitleCue& cue, uint32_t mask) { return ((mask >> (cue.track % 32)) & 1u) != 0; }

// The query normalised (lower case, tags kept) and planned; false when
// nothing can match.
bool concept_prepare(const ConceptIndex* index, TextView query, ConceptQuery* plan) {
  // Null offsets mark an index that has not been built.
  if (index == nullptr || index->offsets == nullptr) return false;
  if (query.data == nullptr || query.size == 0 || query.size > kConceptQueryMaxBytes) return false;
  uint8_t folded[kConceptQueryMaxBytes];
  const uint64_t length = core::text_normalize(query, folded, sizeof(folded), core::kTextLower);
  if (length == core::kTextNormalizeFailed || length == 0) return false;
  // The folded buffer ends with this function. That is fine because literal terms are copied into
  // the plan and concept terms hold no text.
  return concept_query_scan(concept_lexicon(), TextView{folded, length}, plan) > 0;
}

}  // namespace

TextView concept_lexicon_text() { return TextView{kConceptLexiconBytes, sizeof(kConceptLexiconBytes)}; }

// The one order used for sorting, searching and equality. Both sides are folded during the
// comparison, so a final letter equals its normal form, and a text that is the beginning of
// another sorts first.
int concept_word_compare(TextView a, TextView b) {
  const uint64_t n = std::min(a.size, b.size);
  bool after_lead = false;
  for (uint64_t i = 0; i < n; ++i) {
    // Both sides agree so far, so a lead byte on one side is one on the other.
    const uint8_t ca = fold_byte(a.data[i], after_lead);
    const uint8_t cb = fold_byte(b.data[i], after_lead);
    if (ca != cb) return ca < cb ? -1 : 1;
    after_lead = a.data[i] == kHebrewLead;
  }
  if (a.size == b.size) return 0;
  return a.size < b.size ? -1 : 1;
}

// Reads lines of the form name:word word |2 word. Each name takes the next concept number from 1,
// except "stop", which is concept 0. Most errors set a flag and reading goes on; a line without a
// colon or one concept too many ends it. The entries read so far are sorted in either case.
void concept_lexicon_parse(TextView text, ConceptLexicon* out) {
  std::memset(out, 0, sizeof(*out));
  out->text = text;
  // Offsets are stored in 16 bits, so a longer text could not be addressed.
  if (text.size >= 65536 || (text.data == nullptr && text.size != 0)) {
    out->format_error = 1;
    return;
  }
  uint64_t position = 0;
  uint32_t next_concept = 1;
  while (position < text.size) {
    const auto* feed = static_cast<const uint8_t*>(std::memchr(text.data + position, '\n', text.size - position));
    const uint64_t line_end = feed != nullptr ? static_cast<uint64_t>(feed - text.data) : text.size;
    // The search ends at the line end, so a colon on a later line is not taken for this one. An
    // empty line therefore counts as a format error.
    const auto* colon = static_cast<const uint8_t*>(std::memchr(text.data + position, ':', line_end - position));
    if (colon == nullptr) {
      out->format_error = 1;
      break;
    }
    const uint64_t name_length = static_cast<uint64_t>(colon - text.data) - position;
    uint8_t concept_id = 0;
    uint8_t weight = 0;
    if (!(name_length == 4 && std::memcmp(text.data + position, "stop", 4) == 0)) {
      if (next_concept == kConceptMaxConcepts) {
        out->entries_overflowed = 1;
        break;
      }
      concept_id = static_cast<uint8_t>(next_concept++);
      if (name_length > 255) out->format_error = 1;
      out->concepts[concept_id] =
          ConceptName{static_cast<uint16_t>(position), static_cast<uint8_t>(std::min<uint64_t>(name_length, 255))};
      out->concept_count = concept_id;
      // Words start at the strongest weight on each new line.
      weight = 3;
    } else {
      out->concepts[0] = ConceptName{static_cast<uint16_t>(position), 4};
    }
    uint64_t word = static_cast<uint64_t>(colon - text.data) + 1;
    while (word < line_end) {
      if (text.data[word] == ' ') {
        ++word;
        continue;
      }
      const auto* space = static_cast<const uint8_t*>(std::memchr(text.data + word, ' ', line_end - word));
      const uint64_t word_end = space != nullptr ? static_cast<uint64_t>(space - text.data) : line_end;
      const uint64_t length = word_end - word;
      // A mark such as |2 sets the weight of the words after it, up to the end of the line or the
      // next mark. Stop words have no weight, so a mark on their line is an error.
      if (length == 2 && text.data[word] == '|') {
        const uint8_t digit = text.data[word + 1];
        if (concept_id == 0 || digit < '1' || digit > '3') {
          out->format_error = 1;
        } else {
          weight = static_cast<uint8_t>(digit - '0');
        }
      } else if (length >= kConceptMaxWordBytes) {
        out->format_error = 1;
      } else if (out->entry_count == kConceptMaxEntries) {
        out->entries_overflowed = 1;
      } else {
        out->entries[out->entry_count++] =
            ConceptEntry{static_cast<uint16_t>(word), static_cast<uint8_t>(length), concept_id, weight};
      }
      word = word_end;
    }
    position = line_end + 1;
  }
  // Words listed under several concepts sort by concept, so runs come out
  // the same on every library.
  std::sort(out->entries, out->entries + out->entry_count, [&](const ConceptEntry& a, const ConceptEntry& b) {
    // Uses the folded comparison, the same one as equal_run; a plain byte order would break its
    // binary search.
    const int order = concept_word_compare(entry_text(*out, a), entry_text(*out, b));
    if (order != 0) return order < 0;
    if (a.concept_id != b.concept_id) return a.concept_id < b.concept_id;
    return a.weight < b.weight;
  });
}

const ConceptLexicon& concept_lexicon() {
  // Parsed on first use into static storage and never freed. C++ runs the initialiser once, even
  // if several threads arrive together.
  static const ConceptLexicon* const lexicon = [] {
    static ConceptLexicon parsed;
    concept_lexicon_parse(concept_lexicon_text(), &parsed);
    return &parsed;
  }();
  return *lexicon;
}

// Finds the next word at or after *position and moves the position behind it. The word is a view
// into `text`. At the end it returns false and leaves the position at the size, so calling again
// is harmless.
bool concept_next_word(TextView text, uint64_t* position, ConceptWord* word) {
  uint64_t at = *position;
  uint32_t c = 0;
  uint64_t length = 0;
  while (at < text.size) {
    if (!decode_at(text, at, &c, &length)) {
      ++at;  // undecodable bytes are skipped one at a time
      continue;
    }
    if (is_word_char(c)) break;
    at += length;
  }
  if (at >= text.size) {
    *position = text.size;
    return false;
  }
  const uint64_t start = at;
  bool decided = false;
  uint8_t script = kConceptLatin;
  while (at < text.size && decode_at(text, at, &c, &length)) {
    if (is_word_char(c)) {
      // The first character that is not an ASCII digit decides the script for the whole word; a
      // number alone stays Latin.
      if (!decided && !(c >= '0' && c <= '9')) {
        script = script_of(c);
        decided = true;
      }
      at += length;
      continue;
    }
    uint32_t next = 0;
    uint64_t next_length = 0;
    // An apostrophe belongs to the word only between word characters: "don't" is one word, while
    // "dogs'" ends before the mark.
    if (is_apostrophe(c) && at + length < text.size && decode_at(text, at + length, &next, &next_length) &&
        is_word_char(next)) {
      at += length;
      continue;
    }
    break;
  }
  *position = at;
  *word = ConceptWord{TextView{text.data + start, at - start}, script};
  return true;
}

// The exact form goes first, so an inflected word with its own entry is not reduced to its stem.
ConceptRun concept_lexicon_lookup(const ConceptLexicon& lexicon, TextView word, uint8_t script) {
  if (word.size == 0) return ConceptRun{0, 0};
  const ConceptRun run = equal_run(lexicon, word);
  if (run.count > 0) return run;
  switch (script) {
    case kConceptHebrew: return lookup_hebrew(lexicon, word);
    case kConceptArabic: return lookup_arabic(lexicon, word);
    default: return lookup_latin(lexicon, word);
  }
}

// Lists the forms a word may be compared by, each as a number of kept bytes plus an optional
// letter. The word itself comes first. No word gets more than three, since its ending fits few of
// the rules.
uint32_t english_stem_variants(TextView word, StemVariant out[kStemVariantCapacity]) {
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(word.size, UINT32_MAX));
  uint32_t count = 0;
  out[count++] = StemVariant{n, 0};
  const uint64_t apostrophe = apostrophe_s_bytes(word);
  // At least three bytes must remain: "dog's" gives "dog".
  if (apostrophe != 0 && n >= apostrophe + 3) out[count++] = StemVariant{n - static_cast<uint32_t>(apostrophe), 0};
  if (n >= 6 && concept_ends_with(word, "ies", 3)) {
    out[count++] = StemVariant{n - 3, 'y'};
  } else if (n >= 5 && concept_ends_with(word, "es", 2)) {
    // Both cuts are listed because the ending alone does not tell which is right: "boxes" needs
    // "box", "scenes" needs "scene".
    out[count++] = StemVariant{n - 2, 0};
    out[count++] = StemVariant{n - 1, 0};
  } else if (n >= 4 && concept_ends_with(word, "s", 1) && !(n >= 5 && concept_ends_with(word, "ss", 2))) {
    out[count++] = StemVariant{n - 1, 0};
  }
  if (n >= 6 && concept_ends_with(word, "ing", 3)) {
    out[count++] = StemVariant{n - 3, 0};
    out[count++] = StemVariant{n - 3, 'e'};
  } else if (n >= 5 && concept_ends_with(word, "ed", 2)) {
    // "worked" needs the first cut, "work", and "loved" the second, "love".
    out[count++] = StemVariant{n - 2, 0};
    out[count++] = StemVariant{n - 1, 0};
  } else if (n >= 5 && concept_ends_with(word, "ly", 2)) {
    out[count++] = StemVariant{n - 2, 0};
  }
  return count;
}

// For Hebrew and Arabic only the cue word loses prefixes, so a bare query word finds a prefixed
// cue word but not the reverse. In the Latin case both sides are reduced and any common form is a
// match.
bool concept_word_matches(TextView cue_word, TextView term, uint8_t script) {
  if (concept_word_compare(cue_word, term) == 0) return true;
  if (script == kConceptHebrew) {
    // Tries up to four two-byte prefix letters and always leaves something to compare. The first
    // letter that cannot be a prefix ends the search.
    for (uint64_t prefix = 2; prefix <= 8 && prefix < cue_word.size; prefix += 2) {
      if (!is_hebrew_prefix_letter(cue_word.data + prefix - 2)) break;
      if (concept_word_compare(drop_front(cue_word, prefix), term) == 0) return true;
    }
    return false;
  }
  if (script == kConceptArabic) {
    // ال و ب ل ف ك وال بال فال كال لل
    static const char* const prefixes[] = {
        "\xD8\xA7\xD9\x84", "\xD9\x88", "\xD8\xA8", "\xD9\x84", "\xD9\x81", "\xD9\x83",
        "\xD9\x88\xD8\xA7\xD9\x84", "\xD8\xA8\xD8\xA7\xD9\x84", "\xD9\x81\xD8\xA7\xD9\x84",
        "\xD9\x83\xD8\xA7\xD9\x84", "\xD9\x84\xD9\x84"};
    // Each prefix is tried alone on the whole word, which is why combinations of conjunction or
    // preposition and article are listed too.
    for (const char* prefix : prefixes) {
      const uint64_t length = std::strlen(prefix);
      if (concept_starts_with(cue_word, prefix, length) &&
          concept_word_compare(drop_front(cue_word, length), term) == 0) {
        return true;
      }
    }
    return false;
  }
  StemVariant cue_variants[kStemVariantCapacity];
  StemVariant term_variants[kStemVariantCapacity];
  const uint32_t cue_count = english_stem_variants(cue_word, cue_variants);
  const uint32_t term_count = english_stem_variants(term, term_variants);
  for (uint32_t i = 0; i < cue_count; ++i) {
    for (uint32_t j = 0; j < term_count; ++j) {
      if (variants_equal(cue_word, cue_variants[i], term, term_variants[j])) return true;
    }
  }
  return false;
}

// Collects the distinct concepts of a cue, each with its highest weight, and returns their number.
// Concepts beyond `capacity` are dropped. The same text and capacity give the same result, which
// concept_index_build depends on.
uint32_t concept_cue_scan(const ConceptLexicon& lexicon, TextView text, ConceptPair* out, uint32_t capacity) {
  UnitScanner scanner = scanner_start(text);
  ConceptUnit unit;
  uint32_t count = 0;
  while (scanner_next_unit(lexicon, &scanner, &unit)) {
    for (uint32_t i = 0; i < unit.run.count; ++i) {
      const ConceptEntry& entry = lexicon.entries[unit.run.first + i];
      if (entry.concept_id != 0) pair_set_add(out, &count, capacity, entry);
    }
  }
  return count;
}

uint32_t concept_query_scan(const ConceptLexicon& lexicon, TextView text, ConceptQuery* query) {
  query->text_used = 0;
  query->term_count = 0;
  UnitScanner scanner = scanner_start(text);
  ConceptUnit unit;
  // The limit is tested before each unit, so the plan functions find a free slot; words after the
  // last slot are ignored.
  while (query->term_count < kConceptMaxTerms && scanner_next_unit(lexicon, &scanner, &unit)) {
    if (unit.run.count > 0) {
      plan_add_concept_term(lexicon, unit, query);
    } else {
      plan_add_literal_term(unit.word, query);
    }
  }
  return query->term_count;
}

// Needed before the first build, because concept_index_build reads `offsets` to see whether the
// index is already built.
void concept_index_init(ConceptIndex* index) {
  index->cue_index = nullptr;
  index->offsets = nullptr;
  index->pairs = nullptr;
  index->cue_count = 0;
  index->byte_size = 0;
}

// Scans the cues twice: once to count the pairs, then again to write them into an arena block of
// exactly that size. Cue i owns the pairs from offsets[i] up to offsets[i + 1]. On failure the
// index fields stay unchanged.
bool concept_index_build(ConceptIndex* index, core::Arena* arena, const subtitles::CueSearchIndex* cue_index) {
  if (index == nullptr || arena == nullptr || cue_index == nullptr) return false;
  if (index->offsets != nullptr || cue_index->signatures == nullptr || cue_index->cues == nullptr) return false;
  if (cue_index->cues->count == 0 || arena->frozen) return false;
  const ConceptLexicon& lexicon = concept_lexicon();
  const uint32_t count = cue_index->cues->count;
  ConceptPair scratch[kConceptMaxCuePairs];
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    total += concept_cue_scan(lexicon, subtitles::cue_text_at(cue_index, i), scratch, kConceptMaxCuePairs);
  }
  // Offsets are 32-bit, so the total has to fit.
  if (total > UINT32_MAX) return false;
  auto* offsets = static_cast<uint32_t*>(core::arena_alloc(arena, (uint64_t{count} + 1) * 4, 4));
  if (offsets == nullptr) return false;
  auto* pairs = static_cast<ConceptPair*>(core::arena_alloc(arena, total == 0 ? 1 : total * 2, 1));
  if (pairs == nullptr) return false;
  uint32_t running = 0;
  for (uint32_t i = 0; i < count; ++i) {
    offsets[i] = running;
    // Passes the same capacity as the counting scan, not the space left. Another value here could
    // write more pairs than were counted and run past the block.
    running += concept_cue_scan(lexicon, subtitles::cue_text_at(cue_index, i), pairs + running, kConceptMaxCuePairs);
  }
  // One extra offset gives the last cue an end like the others.
  offsets[count] = running;
  index->cue_index = cue_index;
  index->pairs = pairs;
  index->cue_count = count;
  // Two bytes per pair and four per offset: 25 pairs and 10 cues make (25 + 22) * 2 = 94.
  index->byte_size = (uint64_t{running} + (uint64_t{count} + 1) * 2) * 2;
  // Set last, since non-null offsets mean that the index is ready.
  index->offsets = offsets;
  return true;
}

// Scores one cue, with 0 for no match. Concept terms are settled from the stored pairs first; the
// cue text is read only if literal terms remain. `out` may be null when only the score is wanted.
uint64_t concept_score_cue(const ConceptIndex* index, const ConceptQuery& query, uint32_t cue, ConceptMatch* out) {
  const ConceptPair* pairs = index->pairs + index->offsets[cue];
  const uint32_t pair_count = index->offsets[cue + 1] - index->offsets[cue];
  uint32_t matched = 0;
  uint32_t sum = 0;
  uint8_t concept_matched = 0;
  uint32_t literal_waiting = 0;  // bit t: literal term t not yet found
  for (uint32_t t = 0; t < query.term_count; ++t) {
    const ConceptTerm& term = query.terms[t];
    if (term.pair_count == 0) {
      // One bit per term, so term numbers must stay below 32.
      literal_waiting |= 1u << t;
      continue;
    }
    uint32_t best = 0;
    for (uint32_t p = 0; p < term.pair_count; ++p) {
      for (uint32_t q = 0; q < pair_count; ++q) {
        if (pairs[q].concept_id == term.pairs[p].concept_id) {
          // Weights 3 and 2 give 6, and two full weights give 9. The best product counts, not the
          // sum over shared concepts.
          best = std::max<uint32_t>(best, uint32_t{term.pairs[p].weight} * pairs[q].weight);
        }
      }
    }
    // A product of 1 (two weak words) is too loose to count.
    if (best >= 2) {
      ++matched;
      sum += best;
      concept_matched = 1;
    }
  }
  if (literal_waiting != 0) {
    const TextView text = subtitles::cue_text_at(index->cue_index, cue);
    uint64_t position = 0;
    ConceptWord word;
    while (literal_waiting != 0 && concept_next_word(text, &position, &word)) {
      for (uint32_t t = 0; t < query.term_count; ++t) {
        const ConceptTerm& term = query.terms[t];
        // One cue word may settle several literal terms, so the loop goes on after a hit.
        if ((literal_waiting & (1u << t)) == 0 || term.script != word.script) continue;
        if (concept_word_matches(word.text, TextView{term.text, term.length}, word.script)) {
          literal_waiting &= ~(1u << t);
          ++matched;
          // A literal hit counts as much as the strongest concept product.
          sum += 9;
        }
      }
    }
  }
  if (out != nullptr) {
    out->cue_index = cue;
    out->matched_terms = matched;
    out->query_terms = query.term_count;
    out->score_sum = sum;
    // The share of the best possible sum: two terms scoring 6 and 9 give 15 / 18, about 0.83.
    out->strength = query.term_count == 0 ? 0.0f : static_cast<float>(sum) / static_cast<float>(query.term_count * 9);
    out->concept_matched = concept_matched;
  }
  if (matched == 0) return 0;
  // Matched terms outrank the sum, and the sum outranks position: 2 terms with sum 6 beat 1 term
  // with sum 9. On a tie the earlier cue has the larger low part. This order holds for cue indexes
  // up to 16777215.
  return (uint64_t{matched} << 48) + (uint64_t{sum} << 24) + (16777215u - cue);
}

uint32_t concept_search(const ConceptIndex* index, TextView query) {
  ConceptQuery plan;
  if (!concept_prepare(index, query, &plan)) return 0;
  const subtitles::SubtitleCueList* list = index->cue_index->cues;
  // Read once, so that the whole count uses the same set of tracks even if the selection changes
  // meanwhile.
  const uint32_t mask = list->track_mask.load(std::memory_order_relaxed);
  uint32_t found = 0;
  for (uint32_t i = 0; i < index->cue_count; ++i) {
    if (cue_in_mask(list->cues[i], mask) && concept_score_cue(index, plan, i, nullptr) != 0) ++found;
  }
  return found;
}

// Finds the match ranked n, counted from 0, under the same mask and score rules as concept_search.
// Returns false, with `out` untouched, when there are not that many matches.
bool concept_match_cue(const ConceptIndex* index, TextView query, uint32_t n, ConceptMatch* out) {
  if (out == nullptr) return false;
  ConceptQuery plan;
  if (!concept_prepare(index, query, &plan)) return false;
  const subtitles::SubtitleCueList* list = index->cue_index->cues;
  const uint32_t mask = list->track_mask.load(std::memory_order_relaxed);
  // Scores are distinct (the cue index is in the low bits), so round k takes
  // exactly one cue: the best below round k - 1's. One pass over the cues
  // settles up to kRoundsPerPass rounds, keeping the best scores below the
  // ceiling in descending order; scoring, not the insertion, is the cost.
  constexpr uint32_t kRoundsPerPass = 64;
  uint64_t ceiling = UINT64_MAX;
  // For n = 69 this is 70: the first pass settles 64 and leaves 6, and the second finds the chosen
  // cue in its sixth slot.
  uint32_t remaining = n + 1;
  uint32_t chosen = 0;
  for (;;) {
    const uint32_t wanted = std::min(remaining, kRoundsPerPass);
    uint64_t top[kRoundsPerPass];
    uint32_t top_cue[kRoundsPerPass];
    uint32_t filled = 0;
    for (uint32_t i = 0; i < index->cue_count; ++i) {
      if (!cue_in_mask(list->cues[i], mask)) continue;
      const uint64_t score = concept_score_cue(index, plan, i, nullptr);
      // The ceiling shuts out cues settled in earlier passes. Once the list is full, a score no
      // better than its last one cannot enter.
      if (score == 0 || score >= ceiling || (filled == wanted && score <= top[filled - 1])) continue;
      // A list with room grows by one slot; a full one gives up its last entry.
      uint32_t at = filled < wanted ? filled++ : filled - 1;
      for (; at > 0 && top[at - 1] < score; --at) {
        top[at] = top[at - 1];
        top_cue[at] = top_cue[at - 1];
      }
      top[at] = score;
      top_cue[at] = i;
    }
    // Too few cues are left below the ceiling, so rank n does not exist.
    if (filled < wanted) return false;
    if (remaining == filled) {
      chosen = top_cue[filled - 1];
      break;
    }
    remaining -= filled;
    // The lowest score of this pass becomes the exclusive upper limit of the next.
    ceiling = top[filled - 1];
  }
  // The passes kept only scores, so the chosen cue is scored once more to fill in the details.
  concept_score_cue(index, plan, chosen, out);
  out->start = list->cues[chosen].start;
  out->end = list->cues[chosen].end;
  return true;
}

}  // namespace media::voice
