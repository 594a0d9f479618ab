// Intent parser: turns one command text, typed or heard, in English, Hebrew,
// Arabic, Spanish, French, German, Russian, Chinese or Japanese, into a
// CommandIntent. A table-driven matcher: fillers, polite openers, politeness
// tails and softeners are peeled off both ends, the longest phrase that
// matches the first remaining words decides the action, and what follows is
// read as its argument. Chinese and Japanese are matched by prefix inside
// the first token and by verb endings at the end of the last.
//
// Pure functions of their inputs and the constant tables: everything is on
// the stack, nothing is allocated, nothing outside the given text is read,
// and any thread may call them. The returned intent's text (FindSubtitle)
// points into `text` and lives as long as it does.
#pragma once
#include <cstdint>

#include "engine/voice/command_fold.h"
#include "engine/voice/command_records.h"

namespace media::voice {

// Understanding only; every outcome is the intent's result: Ok, Empty,
// TooLong, InvalidText, Unknown, Malformed, OutOfRange, Unavailable or
// NoContext.
CommandIntent command_parse(TextView text, const CommandContext& context);

// command_parse, and when the text is not a command (or is quoted) a
// FindSubtitle for the whole text with whole_text_search set.
CommandIntent command_parse_or_search(TextView text, const CommandContext& context);

// The number of words of `phrase` (split at single spaces) when each equals
// the folded text of tokens[i], tokens[i+1], ..., none of them is too long
// and the phrase has at most `available` words; else 0.
uint32_t phrase_match_tokens(TextView phrase, const CommandToken* tokens, uint32_t available);

// White space trimmed from both ends, then the first enclosing quote pair
// removed (no trimming after that). Returns a view into `text`.
TextView quote_strip(TextView text);

}  // namespace media::voice
