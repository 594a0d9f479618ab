// Argument readers of the intent parser: spoken or written numbers in nine
// languages (counted in quarters, so a quarter, a half and one and a half are
// exact), units of time, clock times, compact durations (10s, 1h30m, 2分半),
// volume steps and levels, playback speeds and bookmark numbers.
//
// Texts are folded token bytes (command_fold.h). Pure functions; no
// allocation; safe on any thread. Digit runs are capped at six digits, so no
// reader can overflow.
#pragma once
#include <cstdint>

#include "engine/voice/command_fold.h"
#include "engine/voice/command_records.h"

namespace media::voice {

inline constexpr int64_t kTicksPerSecond = 10000000;
inline constexpr int64_t kTicksPerQuarterSecond = 2500000;
inline constexpr int64_t kLongestTime = 86400 * kTicksPerSecond;
inline constexpr int64_t kDefaultRelativeJump = 10 * kTicksPerSecond;

struct NumberValue {
  bool found;
  bool plain_digits;  // written as ASCII digits (or as CJK numerals worth at least one)
  uint32_t quarters;
};

// A number token: 1 to 6 ASCII digits, a number word, or CJK numerals that
// make up the whole text.
NumberValue number_word_value(TextView text);

// A number at the start of the text: ASCII digits or CJK numerals. `bytes`
// is 0 when the text does not begin with a number.
struct PrefixNumber {
  uint32_t quarters;
  uint64_t bytes;
};
PrefixNumber cjk_number_prefix(TextView text);

// Seconds of a unit word, or 0.
uint32_t unit_word_seconds(TextView text);

// 10s, 1h30m, 2分半: 100 ns, or false.
bool compound_duration(TextView text, int64_t* out);

// m:ss or h:mm:ss: 100 ns, or false.
bool clock_time(TextView text, int64_t* out);

// The text after a Hebrew or Arabic number prefix (ב, ל, כ, ب, ل with an
// optional hyphen or maqaf) when a digit follows, else the text unchanged.
TextView number_prefix_strip(TextView text);

// A duration spread over tokens: 100 ns, or false.
bool duration_parse(const CommandToken* tokens, uint32_t count, int64_t* out);

bool is_times_word(TextView text);

// 1.5, 1,5, x1.5, 1.5x, 150%, 2倍速: the speed factor, or false.
bool speed_value_parse(TextView text, double* out);

// The readers of the parser. Each fills the intent's argument fields and its
// result (Ok, Malformed, OutOfRange, Unavailable or NoContext) from the
// argument tokens [tokens, tokens + count).
//
// Volume: `kind` is the volume step (with direction +1 or -1) or the level.
void volume_argument_read(const CommandToken* tokens, uint32_t count, uint32_t kind, int32_t direction,
                          const CommandContext& context, CommandIntent* intent);
// Time: relative (direction -1 or +1), absolute or start.
void time_argument_read(const CommandToken* tokens, uint32_t count, uint32_t kind, int32_t direction,
                        const CommandContext& context, CommandIntent* intent);
void speed_argument_read(const CommandToken* tokens, uint32_t count, CommandIntent* intent);
void bookmark_argument_read(const CommandToken* tokens, uint32_t count, const CommandContext& context,
                            CommandIntent* intent);

}  // namespace media::voice
