// Contexts and text helpers shared by the voice suites.
#pragma once
#include <cstring>
#include <string>

#include "engine/voice/command_fold.h"
#include "engine/voice/command_records.h"
#include "engine/voice/intent_parser.h"

namespace media::voice::test {

inline constexpr int64_t kSecond = 10000000;

inline TextView view_of(const std::string& text) { return core::text_view(text.data(), text.size()); }
inline TextView view_of(const char* text) { return core::text_view(text, std::strlen(text)); }

inline std::string text_of(const uint8_t* data, uint64_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Seekable media with subtitles, tracks, chapters, scenes, neighbouring
// files, bookmarks, remembered matches and an applied cure: every action is
// available.
inline CommandContext all_available_context(int64_t duration_s = 600, int64_t position_s = 60) {
  CommandContext context;
  command_context_init(&context);
  context.duration = duration_s * kSecond;
  context.position = position_s * kSecond;
  context.volume = 0.5f;
  context.seekable = 1;
  context.has_subtitles = 1;
  context.audio_tracks = 2;
  context.subtitle_tracks = 2;
  context.chapters = 4;
  context.scenes = 4;
  context.search_matches = 3;
  context.has_previous_file = 1;
  context.has_next_file = 1;
  context.bookmarks = 3;
  context.cure_undoable = 1;
  return context;
}

inline CommandContext nothing_open_context() {
  CommandContext context;
  command_context_init(&context);
  context.volume = 1.0f;
  return context;
}

inline CommandIntent parse(const std::string& text, const CommandContext& context) {
  return command_parse(view_of(text), context);
}

// The folded tokens of a text joined by single spaces.
inline std::string folded_words(const std::string& text, CommandTokens* tokens) {
  std::string out;
  if (command_tokenize(view_of(text), tokens) != CommandResult::Ok) return "<failed>";
  for (uint32_t i = 0; i < tokens->count; ++i) {
    if (i > 0) out += ' ';
    out += text_of(tokens->tokens[i].folded, tokens->tokens[i].folded_length);
  }
  return out;
}

}  // namespace media::voice::test
