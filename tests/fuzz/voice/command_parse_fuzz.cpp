// Command texts come from outside (typed, posted, heard): the parser, the
// search wrapper and the application step over any bytes, the text in an
// exact-size buffer so an over-read trips AddressSanitizer. The first two
// bytes choose the context, so availability and argument paths all run.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/voice/intent_parser.h"

using namespace media::voice;

namespace {

CommandResult accept(void*, const CommandIntent* intent) {
  if (intent->result != CommandResult::Ok) __builtin_trap();  // only understood intents are executed
  return CommandResult::Ok;
}

void check(const CommandIntent& intent, const uint8_t* begin, uint64_t size, const CommandMemory* memory) {
  if (intent.text == nullptr) return;
  const uint8_t* memory_begin = reinterpret_cast<const uint8_t*>(memory);
  const bool in_text = intent.text >= begin && intent.text + intent.text_length <= begin + size;
  const bool in_memory = intent.text >= memory_begin && intent.text + intent.text_length <= memory_begin + sizeof(*memory);
  if (!in_text && !in_memory) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t a = data[0];
  const uint8_t b = data[1];
  CommandContext context;
  command_context_init(&context);
  context.duration = (a & 1) ? 3600LL * 10000000 : 0;
  context.position = (a & 2) ? 60LL * 10000000 : -5;
  context.volume = (a & 4) ? 1.5f : 0.25f;
  context.seekable = (a >> 3) & 1;
  context.has_subtitles = (a >> 4) & 1;
  context.audio_tracks = (a >> 5) & 3;
  context.subtitle_tracks = b & 3;
  context.chapters = (b >> 2) & 1;
  context.scenes = (b >> 2) & 1;
  context.search_matches = (b >> 3) & 3;
  context.has_next_file = (b >> 5) & 1;
  context.has_previous_file = (b >> 5) & 1;
  context.bookmarks = (b >> 6) & 3;
  context.cure_undoable = (a >> 7) & 1;
  std::vector<uint8_t> text(data + 2, data + size);
  const TextView view{text.data(), text.size()};
  CommandMemory memory;
  command_memory_init(&memory);
  const CommandIntent parsed = command_parse(view, context);
  check(parsed, text.data(), text.size(), &memory);
  if (static_cast<uint32_t>(parsed.action) >= kActionCodeCount) __builtin_trap();
  if (static_cast<uint32_t>(parsed.result) >= kCommandResultCount) __builtin_trap();
  const CommandIntent searched = command_parse_or_search(view, context);
  check(searched, text.data(), text.size(), &memory);
  CommandApplier applier;
  command_applier_init(&applier, accept, nullptr, &memory);
  // Twice, so that the second round resolves follow-ups against what the
  // first one left in the memory.
  for (int round = 0; round < 2; ++round) {
    const CommandIntent applied = command_parse_or_search_and_apply(&applier, view, context);
    check(applied, text.data(), text.size(), &memory);
    if (memory.search_length > sizeof(memory.search_text)) __builtin_trap();
    if (memory.last_command_length > sizeof(memory.last_command)) __builtin_trap();
  }
  return 0;
}
