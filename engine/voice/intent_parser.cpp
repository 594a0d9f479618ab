#include "engine/voice/intent_parser.h"

#include <cstring>

#include "engine/voice/argument_readers.h"
#include "engine/voice/phrase_tables.h"
#include "engine/voice/track_commands.h"

namespace media::voice {

namespace {

bool token_equals(const CommandToken& token, const char* text, uint64_t length) {
  return token.too_long == 0 && token.folded_length == length && std::memcmp(token.folded, text, length) == 0;
}

bool bytes_start_with(const uint8_t* data, uint64_t size, const char* text, uint64_t length) {
  return size >= length && std::memcmp(data, text, length) == 0;
}

bool is_white_space(uint8_t b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }

// The phrase of `table` (looked up by token `p`) with the most words that
// matches tokens p, p+1, ... within `available` tokens; 0 when none does.
uint32_t longest_leading_phrase(const PhraseTable& table, const CommandToken* tokens, uint32_t p, uint32_t available) {
  const CommandToken& token = tokens[p];
  uint32_t best = 0;
  for (uint32_t r = phrase_index_first(table, token.folded, token.folded_length); r != kPhraseIndexEnd;
       r = phrase_index_next(table, r)) {
    const PhraseRow& row = table.rows[r];
    const uint32_t words =
        phrase_match_tokens(TextView{reinterpret_cast<const uint8_t*>(row.text), row.length}, tokens + p, available);
    if (words > best) best = words;
  }
  return best;
}

// The tail phrase (looked up by token e-1) with the most words w <= e-p
// whose words equal tokens e-w .. e-1; 0 when none does.
uint32_t longest_trailing_phrase(const PhraseTable& table, const CommandToken* tokens, uint32_t p, uint32_t e) {
  const CommandToken& last = tokens[e - 1];
  uint32_t best = 0;
  for (uint32_t r = phrase_index_first(table, last.folded, last.folded_length); r != kPhraseIndexEnd;
       r = phrase_index_next(table, r)) {
    const PhraseRow& row = table.rows[r];
    const uint32_t words = word_value(row.code);
    if (words == 0 || words > e - p || words <= best) continue;
    if (phrase_match_tokens(TextView{reinterpret_cast<const uint8_t*>(row.text), row.length}, tokens + (e - words),
                            words) == words) {
      best = words;
    }
  }
  return best;
}

// Drops trailing fillers, Again words and politeness tails from [p, *e).
void trailing_peel(const CommandToken* tokens, uint32_t p, uint32_t* e) {
  bool dropped = true;
  while (dropped) {
    dropped = false;
    while (*e > p && tokens[*e - 1].too_long == 0 && (word_class(tokens[*e - 1]) & (kWordFiller | kWordAgain)) != 0) {
      --*e;
      dropped = true;
    }
    if (*e > p) {
      const uint32_t words = longest_trailing_phrase(politeness_tail_table(), tokens, p, *e);
      if (words > 0) {
        *e -= words;
        dropped = true;
      }
    }
  }
}

// Drops softener phrases and softener words from both ends of [*p, *e).
void softener_trim(const CommandToken* tokens, uint32_t* p, uint32_t* e) {
  bool changed = true;
  while (changed) {
    changed = false;
    while (*e > *p) {
      const uint32_t words = longest_trailing_phrase(softener_tail_table(), tokens, *p, *e);
      if (words > 0) {
        *e -= words;
      } else if ((word_class(tokens[*e - 1]) & kWordSoftener) != 0) {
        --*e;
      } else {
        break;
      }
      changed = true;
    }
    while (*e > *p) {
      const uint32_t words = longest_leading_phrase(softener_phrase_table(), tokens, *p, *e - *p);
      if (words > 0) {
        *p += words;
      } else if ((word_class(tokens[*p]) & kWordSoftener) != 0) {
        ++*p;
      } else {
        break;
      }
      changed = true;
    }
  }
}

// Cuts the first `bytes` folded bytes off a token, moving its raw start past
// the raw bytes that made them.
void token_cut_front(CommandToken* token, uint32_t bytes) {
  const uint64_t raw = command_token_raw_bytes(*token, bytes);
  token->raw += raw;
  token->raw_length -= raw;
  std::memmove(token->folded, token->folded + bytes, token->folded_length - bytes);
  token->folded_length -= bytes;
  token->lead_offset = 0;
}

// Splits token p after its first `prefix` folded bytes; the rest becomes a
// new token right after it. With sixteen tokens the last one falls off.
void token_split(CommandTokens* t, uint32_t p, uint32_t prefix) {
  CommandToken* token = &t->tokens[p];
  CommandToken rest = *token;
  token_cut_front(&rest, prefix);
  token->raw_length = command_token_raw_bytes(*token, prefix);
  token->folded_length = prefix;
  token->too_long = 0;
  if (t->count == kCommandTokenCapacity) {
    t->too_many = 1;
    --t->count;
  }
  for (uint32_t i = t->count; i > p + 1; --i) t->tokens[i] = t->tokens[i - 1];
  t->tokens[p + 1] = rest;
  ++t->count;
}

uint32_t object_bit(ActionCode action) {
  switch (action) {
    case ActionCode::Play:
    case ActionCode::Pause:
      return kWordPlayObject;
    case ActionCode::Mute:
    case ActionCode::Unmute:
      return kWordMuteObject;
    case ActionCode::VolumeUp:
    case ActionCode::VolumeDown:
    case ActionCode::VolumeSet:
      return kWordVolumeObject;
    case ActionCode::SeekRelative:
      return kWordRelativeSeekObject;
    case ActionCode::SeekAbsolute:
      return kWordAbsoluteSeekObject;
    default:
      return 0;
  }
}

int32_t direction_of(const CommandToken& token) {
  const uint32_t bits = word_class(token);
  if ((bits & kWordBackward) != 0) return -1;
  if ((bits & kWordForward) != 0) return 1;
  return 0;
}

CommandResult availability(const CommandIntent& intent, const CommandContext& context) {
  const bool seekable = context.seekable != 0;
  switch (intent.action) {
    case ActionCode::NextChapter:
    case ActionCode::PreviousChapter:
      return seekable && context.chapters > 0 ? CommandResult::Ok : CommandResult::Unavailable;
    case ActionCode::NextScene:
    case ActionCode::PreviousScene:
      return seekable && context.scenes > 0 ? CommandResult::Ok : CommandResult::Unavailable;
    case ActionCode::NextFile:
      return context.has_next_file != 0 ? CommandResult::Ok : CommandResult::Unavailable;
    case ActionCode::PreviousFile:
      return context.has_previous_file != 0 ? CommandResult::Ok : CommandResult::Unavailable;
    case ActionCode::NextMatch:
    case ActionCode::PreviousMatch:
    case ActionCode::NthMatch:
      if (!seekable) return CommandResult::Unavailable;
      return context.search_matches == 0 ? CommandResult::NoContext : CommandResult::Ok;
    case ActionCode::Undo:
      return context.cure_undoable != 0 || (seekable && context.duration > 0) ? CommandResult::Ok
                                                                               : CommandResult::Unavailable;
    case ActionCode::ReplayCue:
      return seekable && context.has_subtitles != 0 ? CommandResult::Ok : CommandResult::Unavailable;
    case ActionCode::LoopStart:
    case ActionCode::LoopEnd:
      return seekable && context.duration >= 1 ? CommandResult::Ok : CommandResult::Unavailable;
    case ActionCode::LoopCue:
      return seekable && context.duration >= 1 && context.has_subtitles != 0 ? CommandResult::Ok
                                                                              : CommandResult::Unavailable;
    case ActionCode::BookmarkNext:
    case ActionCode::BookmarkPrevious:
      if (!seekable) return CommandResult::Unavailable;
      return context.bookmarks == 0 ? CommandResult::NoContext : CommandResult::Ok;
    default:
      return CommandResult::Ok;
  }
}

CommandIntent with_result(CommandIntent intent, CommandResult result) {
  intent.result = result;
  return intent;
}

}  // namespace

uint32_t phrase_match_tokens(TextView phrase, const CommandToken* tokens, uint32_t available) {
  uint32_t words = 0;
  uint64_t start = 0;
  while (start <= phrase.size) {
    uint64_t end = start;
    while (end < phrase.size && phrase.data[end] != ' ') ++end;
    if (words == available) return 0;
    const CommandToken& token = tokens[words];
    if (token.too_long != 0 || token.folded_length != end - start ||
        std::memcmp(token.folded, phrase.data + start, end - start) != 0) {
      return 0;
    }
    ++words;
    start = end + 1;
  }
  return words;
}

TextView quote_strip(TextView text) {
  while (text.size > 0 && is_white_space(text.data[0])) {
    ++text.data;
    --text.size;
  }
  while (text.size > 0 && is_white_space(text.data[text.size - 1])) --text.size;
  const PairList pairs = quote_pair_table();
  for (uint32_t i = 0; i < pairs.count; ++i) {
    const TextPair& pair = pairs.rows[i];
    if (text.size < uint64_t{pair.first_length} + pair.second_length) continue;
    if (std::memcmp(text.data, pair.first, pair.first_length) != 0) continue;
    if (std::memcmp(text.data + text.size - pair.second_length, pair.second, pair.second_length) != 0) continue;
    return TextView{text.data + pair.first_length, text.size - pair.first_length - pair.second_length};
  }
  return text;
}

CommandIntent command_parse(TextView text, const CommandContext& context) {
  CommandIntent intent = command_intent_fresh();
  CommandTokens tokenised;
  const CommandResult tokenise_result = command_tokenize(text, &tokenised);
  if (tokenise_result != CommandResult::Ok) return with_result(intent, tokenise_result);
  CommandToken* tokens = tokenised.tokens;
  const uint8_t* raw_end = text.data + text.size;

  // Leading peel.
  uint32_t p = 0;
  bool opener = false;
  while (p < tokenised.count) {
    const uint32_t available = tokenised.count - p;
    if (tokens[p].too_long != 0) break;
    const uint32_t bits = word_class(tokens[p]);
    if ((bits & kWordFiller) != 0) {
      ++p;
      continue;
    }
    uint32_t words = longest_leading_phrase(politeness_phrase_table(), tokens, p, available);
    if (words == 0) {
      words = longest_leading_phrase(request_opener_table(), tokens, p, available);
      if (words > 0) opener = true;
    }
    if (words == 0) words = longest_leading_phrase(softener_phrase_table(), tokens, p, available);
    if (words == 0 && (bits & kWordSoftener) != 0) words = 1;
    if (words == 0) break;
    p += words;
  }
  if (p == tokenised.count) {
    return with_result(intent, tokenised.count == 0 ? CommandResult::Empty : CommandResult::Unknown);
  }

  if (opener) {
    CommandToken* token = &tokens[p];
    const PairList gerunds = gerund_synonym_table();
    for (uint32_t i = 0; i < gerunds.count; ++i) {
      if (token_equals(*token, gerunds.rows[i].first, gerunds.rows[i].first_length)) {
        std::memcpy(token->folded, gerunds.rows[i].second, gerunds.rows[i].second_length);
        token->folded_length = gerunds.rows[i].second_length;
        break;
      }
    }
    // A Hebrew "and" or "that" glued to the verb: ותעצור, שתעצור.
    for (int cut = 0; cut < 2; ++cut) {
      if (token->too_long != 0 || token->folded_length < 4) break;
      if (!(bytes_start_with(token->folded, token->folded_length, "\xD7\x95", 2) ||
            bytes_start_with(token->folded, token->folded_length, "\xD7\xA9", 2))) {
        break;
      }
      if (phrase_start_known(token->folded, token->folded_length)) break;
      if (!phrase_start_known(token->folded + 2, token->folded_length - 2)) break;
      token_cut_front(token, 2);
    }
  }

  if (tokenised.too_many == 0) {
    uint32_t e = tokenised.count;
    trailing_peel(tokens, p, &e);
    CommandIntent selected;
    if (track_selection_parse(tokens, p, e, context, &selected)) return selected;
    if (ordinal_selection_parse(tokens, p, e, context, &selected)) return selected;
  }

  // Chinese politeness before the verb, Japanese after it.
  {
    CommandToken* token = &tokens[p];
    const RowList prefixes = chinese_polite_prefixes();
    for (uint32_t i = 0; i < prefixes.count; ++i) {
      const PhraseRow& row = prefixes.rows[i];
      if (token->folded_length > row.length &&
          bytes_start_with(token->folded, token->folded_length, row.text, row.length)) {
        token_cut_front(token, static_cast<uint32_t>(row.length));
        break;
      }
    }
    CommandToken* last = &tokens[tokenised.count - 1];
    if (tokenised.too_many == 0 && last->too_long == 0) {
      const RowList suffixes = japanese_polite_suffixes();
      for (uint32_t i = 0; i < suffixes.count; ++i) {
        const PhraseRow& row = suffixes.rows[i];
        if (last->folded_length > row.length &&
            std::memcmp(last->folded + last->folded_length - row.length, row.text, row.length) == 0) {
          last->folded_length -= static_cast<uint32_t>(row.length);
          break;
        }
      }
    }
  }

  // Phrase lookup at token p.
  const PhraseTable& table = intent_phrase_table();
  const PhraseRow* best = nullptr;
  uint32_t best_words = 0;
  bool best_is_prefix = false;
  {
    const CommandToken& token = tokens[p];
    const uint32_t available = tokenised.count - p;
    for (uint32_t r = phrase_index_first(table, token.folded, token.folded_length); r != kPhraseIndexEnd;
         r = phrase_index_next(table, r)) {
      const PhraseRow& row = table.rows[r];
      if (is_cjk_lead(static_cast<uint8_t>(row.text[0]))) continue;
      if (best != nullptr && row.length <= best->length) continue;
      const uint32_t words = phrase_match_tokens(TextView{reinterpret_cast<const uint8_t*>(row.text), row.length},
                                                 tokens + p, available);
      if (words > 0) {
        best = &row;
        best_words = words;
      }
    }
    if (token.folded_length >= 3 && is_cjk_lead(token.folded[0])) {
      for (uint32_t r = phrase_index_first(table, token.folded, 3); r != kPhraseIndexEnd;
           r = phrase_index_next(table, r)) {
        const PhraseRow& row = table.rows[r];
        if (!is_cjk_lead(static_cast<uint8_t>(row.text[0]))) continue;
        if (best != nullptr && row.length <= best->length) continue;
        if (row.length > token.folded_length || std::memcmp(row.text, token.folded, row.length) != 0) continue;
        best = &row;
        best_words = 1;
        best_is_prefix = row.length < token.folded_length || token.too_long != 0;
      }
    }
  }
  if (best != nullptr && best_is_prefix) token_split(&tokenised, p, static_cast<uint32_t>(best->length));

  ActionCode action = ActionCode::None;
  uint32_t kind = kArgumentNone;
  int32_t value = 0;
  bool row_found = false;
  uint32_t e = tokenised.count;
  if (best != nullptr) {
    action = phrase_action(best->code);
    kind = phrase_kind(best->code);
    value = phrase_value(best->code);
    row_found = true;
    p += best_words;
  } else if (tokenised.too_many != 0) {
    return with_result(intent, CommandResult::Unknown);
  } else if (tokenised.count - p >= 2 && direction_of(tokens[tokenised.count - 1]) != 0) {
    action = ActionCode::SeekRelative;
    kind = kArgumentRelativeTime;
    value = direction_of(tokens[tokenised.count - 1]);
    e = tokenised.count - 1;
  } else {
    CommandToken* last = &tokens[tokenised.count - 1];
    const RowList endings = japanese_verb_ending_table();
    const PhraseRow* ending = nullptr;
    if (last->too_long == 0) {
      for (uint32_t i = 0; i < endings.count; ++i) {
        const PhraseRow& row = endings.rows[i];
        if (row.length >= last->folded_length || (ending != nullptr && row.length <= ending->length)) continue;
        if (std::memcmp(last->folded + last->folded_length - row.length, row.text, row.length) == 0) ending = &row;
      }
    }
    if (ending == nullptr) return with_result(intent, CommandResult::Unknown);
    action = phrase_action(ending->code);
    kind = phrase_kind(ending->code);
    value = phrase_value(ending->code);
    last->folded_length -= static_cast<uint32_t>(ending->length);
    raw_end = last->raw + command_token_raw_bytes(*last, last->folded_length);
  }
  intent.action = action;

  if (kind == kArgumentSearchText) {
    if (p >= tokenised.count) return with_result(intent, CommandResult::Malformed);
    const uint8_t* start = tokens[p].raw;
    const TextView search = quote_strip(TextView{start, raw_end > start ? static_cast<uint64_t>(raw_end - start) : 0});
    if (search.size == 0) return with_result(intent, CommandResult::Malformed);
    if (search.size > kSearchTextLimit) return with_result(intent, CommandResult::TooLong);
    intent.text = search.data;
    intent.text_length = search.size;
    intent.result = context.seekable != 0 && context.has_subtitles != 0 ? CommandResult::Ok
                                                                        : CommandResult::Unavailable;
    return intent;
  }

  if (tokenised.too_many != 0) return with_result(intent, CommandResult::Malformed);
  trailing_peel(tokens, p, &e);
  if (kind != kArgumentVolumeLevel) softener_trim(tokens, &p, &e);
  int32_t direction = value;
  if (kind == kArgumentAbsoluteTime && e > p && direction_of(tokens[e - 1]) != 0) {
    action = ActionCode::SeekRelative;
    kind = kArgumentRelativeTime;
    direction = 2;
  }
  if (action == ActionCode::Play && row_found && e > p) {
    if (direction_of(tokens[e - 1]) != 0) {
      action = ActionCode::SeekRelative;
      kind = kArgumentRelativeTime;
      direction = 2;
    } else if (direction_of(tokens[p]) != 0) {
      action = ActionCode::SeekRelative;
      kind = kArgumentRelativeTime;
      direction = direction_of(tokens[p]);
      ++p;
    }
  }
  intent.action = action;
  if (action == ActionCode::SeekRelative && row_found && e > p) {
    const int32_t said = direction_of(tokens[e - 1]);
    if (said != 0) {
      if (direction == 2) {
        direction = said;
      } else if (direction != said) {
        return with_result(intent, CommandResult::Malformed);
      }
      --e;
    }
  }
  if (direction == 2) direction = 1;
  const uint32_t object = object_bit(action);
  if (object != 0) {
    while (p < e && (word_class(tokens[p]) & object) != 0) ++p;
    while (e > p && (word_class(tokens[e - 1]) & object) != 0) --e;
  }

  const CommandToken* argument = tokens + p;
  const uint32_t argument_count = e - p;
  switch (kind) {
    case kArgumentVolumeStep:
    case kArgumentVolumeLevel:
      volume_argument_read(argument, argument_count, kind, direction, context, &intent);
      return intent;
    case kArgumentRelativeTime:
    case kArgumentAbsoluteTime:
    case kArgumentStart:
      time_argument_read(argument, argument_count, kind, direction, context, &intent);
      return intent;
    case kArgumentSpeed:
      speed_argument_read(argument, argument_count, &intent);
      return intent;
    case kArgumentBookmark:
      bookmark_argument_read(argument, argument_count, context, &intent);
      return intent;
    default:
      break;
  }
  if (argument_count > 0) return with_result(intent, CommandResult::Malformed);
  if (action == ActionCode::SpeedSet) intent.speed = static_cast<float>(value / 100.0);
  if (action == ActionCode::NthMatch) intent.index = value < 199 ? static_cast<uint32_t>(value - 100) : kMatchIndexLast;
  intent.result = availability(intent, context);
  return intent;
}

CommandIntent command_parse_or_search(TextView text, const CommandContext& context) {
  const CommandIntent parsed = command_parse(text, context);
  if (parsed.result == CommandResult::Empty || parsed.result == CommandResult::TooLong ||
      parsed.result == CommandResult::InvalidText) {
    return parsed;
  }
  TextView trimmed = text;
  while (trimmed.size > 0 && is_white_space(trimmed.data[0])) {
    ++trimmed.data;
    --trimmed.size;
  }
  while (trimmed.size > 0 && is_white_space(trimmed.data[trimmed.size - 1])) --trimmed.size;
  const TextView quoted_text = quote_strip(text);
  const bool quoted = quoted_text.size < trimmed.size;
  const bool not_command = parsed.result == CommandResult::Unknown || parsed.result == CommandResult::Malformed ||
                           parsed.result == CommandResult::NoContext;
  if (quoted_text.size == 0 || !(quoted || not_command)) return parsed;
  CommandIntent search = command_intent_fresh();
  search.action = ActionCode::FindSubtitle;
  search.text = quoted_text.data;
  search.text_length = quoted_text.size;
  search.whole_text_search = 1;
  if (context.seekable != 0 && context.has_subtitles != 0) {
    search.result = quoted_text.size > kSearchTextLimit ? CommandResult::TooLong : CommandResult::Ok;
    return search;
  }
  if (!quoted) return parsed;
  search.result = quoted_text.size > kSearchTextLimit ? CommandResult::TooLong : CommandResult::Unavailable;
  return search;
}

}  // namespace media::voice
