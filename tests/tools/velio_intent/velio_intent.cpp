// velio_intent "TEXT": parses one command text in a context where every
// action is available and prints the intent as one JSON object.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "engine/voice/intent_parser.h"
#include "tests/tools/json_text.h"

using namespace media::voice;

using media::test::print_json_string;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velio_intent \"TEXT\"\n");
    return 2;
  }
  // Ten minutes of seekable media at one minute, with subtitles, tracks,
  // chapters, scenes, neighbouring files, bookmarks, matches and a cure.
  CommandContext context;
  command_context_init(&context);
  context.duration = 600LL * 10000000;
  context.position = 60LL * 10000000;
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
  const CommandIntent intent = command_parse(media::core::text_view(argv[1], std::strlen(argv[1])), context);
  char language[4] = {0, 0, 0, 0};
  std::memcpy(language, intent.language, 3);
  std::printf("{\"action\":\"%s\",\"result\":\"%s\",\"target\":%" PRId64 ",\"delta\":%" PRId64
              ",\"volume\":%.6g,\"speed\":%.6g,\"text\":",
              action_code_name(static_cast<uint32_t>(intent.action)),
              command_result_name(static_cast<uint32_t>(intent.result)), intent.target, intent.delta,
              static_cast<double>(intent.volume), static_cast<double>(intent.speed));
  print_json_string(intent.text, intent.text_length);
  std::printf(",\"language\":");
  print_json_string(reinterpret_cast<const uint8_t*>(language), std::strlen(language));
  std::printf(",\"index\":%" PRIu32 ",\"track_mode\":%u}\n", intent.index, static_cast<unsigned>(intent.track_mode));
  return 0;
}
