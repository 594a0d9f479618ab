/*
 * Looks folded words up in value tables and gathers their meanings in local variables, so word
 * order hardly matters; a conflict, or an unknown word that is no filler, ends the reading with
 * false. The track reader goes through track_word, which can cut Hebrew prefixes, while the
 * ordinal reader searches its table directly. Both build a fresh intent and copy it to *out as the
 * last step. A command the context cannot carry out still returns true, with the obstacle in
 * intent.result.
 */
#include "engine/voice/track_commands.h"

#include <cstring>

#include "engine/voice/phrase_tables.h"

namespace media::voice {

namespace {

constexpr uint32_t kOrdinalCarrier = 100;
constexpr uint32_t kOrdinalOne = 101;
constexpr uint32_t kOrdinalLast = 99;
// Table values from 1000 up mark an ordinal that suffices alone: 1002 gives ordinal 2 and strong,
// while 2 gives the same ordinal but needs a second table word.
constexpr uint32_t kStrongOrdinal = 1000;

bool hebrew_prefix_letter(const uint8_t* text) {
  // ב ה ו ל ש
  return text[0] == 0xD7 && (text[1] == 0x91 || text[1] == 0x94 || text[1] == 0x95 || text[1] == 0x9C ||
                             text[1] == 0xA9);
}

}  // namespace

TrackWord track_word(const CommandToken& token) {
  const PhraseTable& table = track_word_table();
  const uint8_t* text = token.folded;
  uint64_t length = token.folded_length;
  // Up to three lookups: the whole word, then without one and without two prefix letters. The
  // whole word goes first, so a table word that itself starts with such a letter is found uncut.
  for (uint32_t cuts = 0;; ++cuts) {
    const uint32_t row = phrase_table_find(table, text, length);
    if (row != kPhraseIndexEnd) return TrackWord{word_value(table.rows[row].code), cuts > 0};
    // A Hebrew letter takes two bytes, so four bytes guarantee that something remains after the
    // cut.
    if (cuts == 2 || length < 4 || !hebrew_prefix_letter(text)) return TrackWord{0, false};
    text += 2;
    length -= 2;
  }
}

bool track_selection_parse(const CommandToken* tokens, uint32_t from, uint32_t to, const CommandContext& context,
                           CommandIntent* out) {
  if (from >= to) return false;
  uint32_t words = 0;
  uint32_t kind = 0;
  uint32_t mode = 0;
  uint32_t language = 0;  // 16 + row, 0 for none
  bool qualifier = false;
  for (uint32_t i = from; i < to; ++i) {
    if (tokens[i].too_long != 0) return false;
    const TrackWord word = track_word(tokens[i]);
    const uint32_t v = word.value;
    if (v == 0) {
      if ((word_class(tokens[i]) & kWordFiller) == 0) return false;
      continue;
    }
    ++words;
    if (word.prefix_cut) qualifier = true;
    if (v == kTrackWordAudio || v == kTrackWordSubtitles) {
      if (kind != 0 && kind != v) return false;
      kind = v;
    } else if (v < kTrackWordLanguageFirst) {
      qualifier = true;
      // Repeating a mode is harmless, two different modes are a conflict. The carrier value 6 lies
      // outside this range and counts as a qualifier only.
      if (v >= kTrackWordOff && v <= kTrackWordNext) {
        if (mode != 0 && mode != v) return false;
        mode = v;
      }
    } else {
      if (language != 0 && language != v) return false;
      language = v;
    }
  }
  if (words == 0 || (kind == 0 && language == 0)) return false;
  if (kind == kTrackWordAudio && mode == kTrackWordOff) return false;
  // A language name alone, such as "french", is not taken as a command; it needs a track kind, a
  // cut prefix or another track word beside it.
  if (kind == 0 && !qualifier) return false;
  CommandIntent intent = command_intent_fresh();
  intent.action = kind == kTrackWordAudio       ? ActionCode::SelectAudio
                  : kind == kTrackWordSubtitles ? ActionCode::SelectSubtitles
                                                : ActionCode::SelectLanguage;
  // Off is tested first, so a language named along with it is ignored.
  if (mode == kTrackWordOff) {
    intent.track_mode = kTrackModeOff;
  } else if (language == 0) {
    if (mode == kTrackWordNext) {
      intent.track_mode = kTrackModeNext;
    } else if (kind == kTrackWordSubtitles) {
      // "subtitles" without mode or language means on; audio in the same position has no meaning
      // and is left to the phrase lookup.
      intent.track_mode = kTrackModeOn;
    } else {
      return false;
    }
  } else {
    const char* code = language_table_code(language - kTrackWordLanguageFirst);
    if (code == nullptr) return false;
    intent.track_mode = kTrackModeLanguage;
    std::memcpy(intent.language, code, 3);
  }
  const uint32_t tracks = intent.action == ActionCode::SelectAudio       ? context.audio_tracks
                          : intent.action == ActionCode::SelectSubtitles ? context.subtitle_tracks
                                                                         : context.audio_tracks + context.subtitle_tracks;
  // Moving to the next audio track needs a second one to move to.
  if (tracks == 0 ||
      (intent.action == ActionCode::SelectAudio && intent.track_mode == kTrackModeNext && context.audio_tracks < 2)) {
    intent.result = CommandResult::Unavailable;
  } else {
    intent.result = CommandResult::Ok;
  }
  *out = intent;
  return true;
}

bool ordinal_selection_parse(const CommandToken* tokens, uint32_t from, uint32_t to, const CommandContext& context,
                             CommandIntent* out) {
  const PhraseTable& table = ordinal_word_table();
  uint32_t words = 0;
  uint32_t ordinal = 0;
  bool strong = false;
  for (uint32_t i = from; i < to; ++i) {
    if (tokens[i].too_long != 0) return false;
    const uint32_t row = phrase_table_find(table, tokens[i].folded, tokens[i].folded_length);
    if (row == kPhraseIndexEnd) {
      if ((word_class(tokens[i]) & kWordFiller) == 0) return false;
      continue;
    }
    const uint32_t v = word_value(table.rows[row].code);
    ++words;
    if (v == kOrdinalCarrier) continue;
    if (v == kOrdinalOne) {
      // "one" counts only after an ordinal: "second one" passes, "one second" does not.
      if (ordinal == 0) return false;
      continue;
    }
    if (ordinal != 0) return false;
    ordinal = v % kStrongOrdinal;
    strong = v >= kStrongOrdinal;
  }
  // A weak ordinal needs company, since a word like "second" can also be a unit of time.
  if (ordinal == 0 || (words < 2 && !strong)) return false;
  CommandIntent intent = command_intent_fresh();
  intent.action = ActionCode::NthMatch;
  intent.index = ordinal == kOrdinalLast ? kMatchIndexLast : ordinal;
  if (context.seekable == 0) {
    intent.result = CommandResult::Unavailable;
  } else if (context.search_matches == 0) {
    intent.result = CommandResult::NoContext;
  } else {
    intent.result = CommandResult::Ok;
  }
  *out = intent;
  return true;
}

}  // namespace media::voice
