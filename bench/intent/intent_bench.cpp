// Parses per second: the recogniser tries many candidate texts per
// utterance, so one parse should stay well under 5 µs.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/voice/intent_parser.h"
#include "engine/voice/phrase_tables.h"

using namespace media::voice;

namespace {

// Fills in state on top of command_context_init's defaults, so commands about subtitles, chapters,
// neighbouring files and bookmarks meet a context that has them. Times count 10,000,000 units a
// second: the duration is one hour, 36,000,000,000 units, which overflows a 32-bit int, hence the
// LL suffix.
CommandContext bench_context() {
  CommandContext context;
  command_context_init(&context);
  context.duration = 3600LL * 10000000;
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
  return context;
}

// Long commands in the nine languages: openers, politeness, softeners,
// compound durations, track words, searches, CJK splits, and texts that
// match nothing (the recogniser's rejected candidates).
const char* const kLongCommands[] = {
    "could you please skip forward five minutes and thirty seconds for me thank you",
    "hey so um would you kindly turn the volume up by 20 percent please",
    "i would like you to switch the subtitles to french if you don't mind",
    "please search for the man in the red car who drove away at night",
    "can you please go to one hour twenty minutes and fifteen seconds",
    "אני רוצה שתדלג קדימה שתי דקות ושלושים שניות בבקשה",
    "תוכל בבקשה להעביר את הכתוביות לעברית תודה רבה",
    "من فضلك ارفع الصوت الي ثمانين بالمئه لو سمحت",
    "podrias por favor saltar adelante dos minutos y medio",
    "pourrais tu s'il te plait mettre les sous-titres en anglais merci",
    "kannst du bitte die lautstarke auf 40 prozent stellen danke",
    "пожалуиста перемотаи вперед полторы минуты спасибо",
    "请把音量调到百分之五十好吗谢谢你",
    "調高音量10",
    "2分半進めてください",
    "字幕を日本語に切り替えてお願いします",
    "the quick brown fox jumps over the lazy dog near the river bank",
    "this sentence is not a command at all and should match nothing here",
    "show me the last result please",
    "go to bookmark 2 right now",
};

// Copies each row by its stored length, so a phrase doesn't depend on a terminator. The benchmark
// calls this before its timed loop, which keeps the allocations out of the figure.
std::vector<std::string> all_phrases() {
  std::vector<std::string> out;
  const PhraseTable& table = intent_phrase_table();
  for (uint32_t r = 0; r < table.count; ++r) out.emplace_back(table.rows[r].text, table.rows[r].length);
  return out;
}

// One iteration parses the whole table, so the time printed per iteration is for all phrases
// together; the per-parse cost comes from the items rate.
void BM_ParseEveryPhrase(benchmark::State& state) {
  const std::vector<std::string> phrases = all_phrases();
  const CommandContext context = bench_context();
  for (auto _ : state) {
    for (const std::string& phrase : phrases) {
      CommandIntent intent = command_parse(media::core::text_view(phrase.data(), phrase.size()), context);
      // Without this the compiler could see the result as unused and drop the parse being timed.
      benchmark::DoNotOptimize(intent);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(phrases.size()));
}
BENCHMARK(BM_ParseEveryPhrase);

void BM_ParseLongCommands(benchmark::State& state) {
  const CommandContext context = bench_context();
  for (auto _ : state) {
    for (const char* text : kLongCommands) {
      CommandIntent intent = command_parse(media::core::text_view(text, std::strlen(text)), context);
      benchmark::DoNotOptimize(intent);
    }
  }
  // Twenty texts are parsed per iteration, so 1000 iterations count as 20,000 items. The division
  // yields the element count because kLongCommands is a true array here, not a pointer.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(sizeof(kLongCommands) / sizeof(kLongCommands[0])));
}
BENCHMARK(BM_ParseLongCommands);

// Takes the same texts and context as BM_ParseLongCommands, so the gap between the two rates is
// what the search entry point adds.
void BM_ParseOrSearchLongCommands(benchmark::State& state) {
  const CommandContext context = bench_context();
  for (auto _ : state) {
    for (const char* text : kLongCommands) {
      CommandIntent intent = command_parse_or_search(media::core::text_view(text, std::strlen(text)), context);
      benchmark::DoNotOptimize(intent);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(sizeof(kLongCommands) / sizeof(kLongCommands[0])));
}
BENCHMARK(BM_ParseOrSearchLongCommands);

}  // namespace

// Defines main, which runs the benchmarks that the BENCHMARK lines registered during static
// initialisation.
BENCHMARK_MAIN();
