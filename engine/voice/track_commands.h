// Track, language and ordinal commands: two bag-of-words readers that run
// before the phrase lookup. One chooses an audio or subtitle track or a
// language ("switch the subtitles to french", "subtitles off", "another audio
// track"), the other a search match by its ordinal ("the second one", "השני").
// Both read the words in any order, accept fillers between them and give up
// as soon as a word does not belong, so that the phrase lookup runs.
//
// Pure functions; no allocation; safe on any thread.
#pragma once
#include <cstdint>

#include "engine/voice/command_fold.h"
#include "engine/voice/command_records.h"

namespace media::voice {

// Values of track_word_table.
enum TrackWordValue : uint32_t {
  kTrackWordAudio = 1,
  kTrackWordSubtitles = 2,
  kTrackWordOff = 3,
  kTrackWordOn = 4,
  kTrackWordNext = 5,
  kTrackWordCarrier = 6,
  kTrackWordLanguageFirst = 16,  // 16 + row of the language table
};

struct TrackWord {
  uint32_t value;  // 0: not a track word
  bool prefix_cut; // a Hebrew prefix letter (ב ה ו ל ש) was cut off to find it
};

TrackWord track_word(const CommandToken& token);

// Readers over tokens [from, to). true with *out filled when the words form
// such a command; false (out untouched) to let the phrase lookup run.
bool track_selection_parse(const CommandToken* tokens, uint32_t from, uint32_t to, const CommandContext& context,
                           CommandIntent* out);
bool ordinal_selection_parse(const CommandToken* tokens, uint32_t from, uint32_t to, const CommandContext& context,
                             CommandIntent* out);

}  // namespace media::voice
