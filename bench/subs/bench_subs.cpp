// Cue list load and active-cue query speed on a 16,384-cue SubRip file:
// cues of 1.5 s every second (two overlap at a time), and the same file with
// its first cue stretched over the whole length, the case in which the
// query's backward walk can no longer stop early. Queries run at every 40 ms
// of the length, as the presentation loop asks at 25 pictures per second.
// Figures: loads_per_second, queries_per_second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/base/arena.h"
#include "engine/subtitles/subtitle_cues.h"

namespace {

using namespace media;

constexpr uint32_t kCues = 16384;
constexpr int64_t kSecond = 10000000;
constexpr int64_t kLength = int64_t{kCues} * kSecond;
constexpr int64_t kStep = 400000;  // 40 ms

std::string time_text(int64_t ms) {
  char b[32];
  std::snprintf(b, sizeof(b), "%02lld:%02lld:%02lld,%03lld", static_cast<long long>(ms / 3600000),
                static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                static_cast<long long>(ms % 1000));
  return b;
}

const std::string& cue_file(bool spanning) {
  static std::string files[2];
  std::string& file = files[spanning ? 1 : 0];
  if (!file.empty()) return file;
  for (uint32_t i = 0; i < kCues; ++i) {
    const int64_t start = int64_t{i} * 1000;
    const int64_t end = spanning && i == 0 ? kLength / 10000 : start + 1500;
    file += std::to_string(i + 1) + "\n" + time_text(start) + " --> " + time_text(end) + "\nCue number " +
            std::to_string(i) + " with <i>some</i> text\nand a second line\n\n";
  }
  return file;
}

struct Store {
  core::Arena arena;
  subtitles::SubtitleCueList list;
  Store() {
    core::arena_construct(&arena);
    core::arena_init(&arena, 32 << 20);
  }
  ~Store() { core::arena_release(&arena); }
  bool load(const std::string& file) {
    core::arena_reset(&arena);
    subtitles::subtitle_cue_list_init(&list, ~0u);
    const core::TextView buffer{reinterpret_cast<const uint8_t*>(file.data()), file.size()};
    return subtitles::subtitle_cues_load(&list, &arena, &buffer, 1);
  }
};

void BM_Load(benchmark::State& state) {
  const std::string& file = cue_file(state.range(0) != 0);
  Store store;
  for (auto _ : state) {
    if (!store.load(file)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(store.list.cues);
  }
  state.counters["loads_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["file_bytes"] = static_cast<double>(file.size());
  state.counters["largest_overlap"] = store.list.largest_overlap;
}

void BM_ActiveQueries(benchmark::State& state) {
  const std::string& file = cue_file(state.range(0) != 0);
  Store store;
  if (!store.load(file)) {
    state.SkipWithError("load failed");
    return;
  }
  uint32_t out[16];
  uint64_t queries = 0;
  uint64_t found = 0;
  for (auto _ : state) {
    for (int64_t t = 0; t < kLength; t += kStep) {
      found += subtitles::subtitle_cues_active_at(&store.list, t, out, 16);
      ++queries;
    }
  }
  benchmark::DoNotOptimize(found);
  state.counters["queries_per_second"] = benchmark::Counter(static_cast<double>(queries), benchmark::Counter::kIsRate);
  state.counters["active_per_query"] = static_cast<double>(found) / static_cast<double>(queries);
}

BENCHMARK(BM_Load)->ArgName("spanning")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ActiveQueries)->ArgName("spanning")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
