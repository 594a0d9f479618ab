// The survey run: the auto-level line survey over raw grey pictures at each
// SIMD level from scalar up to what the processor offers.
#include <cstdio>
#include <cstring>

#include "engine/perception/auto_level.h"
#include "engine/platform/clock/clock.h"
#include "programs/gauge/gauge.h"
#include "programs/gauge/gauge_raw.h"

namespace media::gauge {

namespace {

// The survey call takes a histogram, the picture and constants but no scratch buffer, so this
// extra room has to cover the histogram taken after the pictures are loaded.
constexpr uint64_t kSurveyArenaExtra = 1u << 20;
constexpr uint32_t kSurveyRuns = 5;
constexpr uint32_t kSurveyBlackLevel = 16;
const char* const kLevelNames[] = {"scalar", "sse2", "avx2"};

constexpr const char kSurveySetupFailed[] = "survey setup failed";

}  // namespace

// Loads all pictures first, so the timed loops below do no file reads. The one histogram is reused
// for every picture, level and run.
int gauge_survey(const char* path, uint32_t width, uint32_t height, uint32_t pictures) {
  core::Arena arena;
  core::arena_construct(&arena);
  const uint8_t* frames = nullptr;
  const int setup = gauge_raw_open(&arena, path, pictures, width, height, kSurveyArenaExtra, kLineSurveyArena,
                                   kSurveySetupFailed, &frames);
  if (setup != kExitDone) return setup;
  auto* histogram = core::arena_alloc_array<perception::LineSurveyHistogram>(&arena, 1);
  if (histogram == nullptr) {
    core::arena_release(&arena);
    std::fprintf(stderr, "%s\n", kSurveySetupFailed);
    return kExitSetup;
  }
  // The last allocation has to come before this freeze.
  core::arena_freeze(&arena);

  std::printf("{\"bench\":\"velio_survey\",\"platform\":\"%s\",\"width\":%u,\"height\":%u,\"pictures\":%u,\"levels\":[",
              gauge_platform_label(), width, height, pictures);
  // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits, and the frame offsets
  // below are multiples of this size.
  const uint64_t picture_size = uint64_t(width) * height;
  // Asks for level 2 and takes the answer as the highest level to time. Levels index kLevelNames,
  // so the table must stay in level order.
  const uint32_t top = cpu_simd_level_set(2);
  for (uint32_t level = 0; level <= top; ++level) {
    cpu_simd_level_set(level);
    double best_ms = 0.0;
    for (uint32_t run = 0; run < kSurveyRuns; ++run) {
      const int64_t start = platform::clock_now_ns();
      for (uint32_t k = 0; k < pictures; ++k) {
        // Each picture starts from an empty histogram; the clearing counts towards the measured
        // time.
        std::memset(histogram, 0, sizeof(*histogram));
        perception::autolevel_survey(frames + k * picture_size, width, width, height, histogram, 1,
                                     kSurveyBlackLevel);
      }
      // Nanoseconds to milliseconds per picture: 50,000,000 ns over 100 pictures gives 0.5.
      const double per_picture_ms = double(platform::clock_now_ns() - start) / 1e6 / pictures;
      // The fastest run is kept, which filters out interruptions. Run 0 has to seed the value,
      // since no time is below the initial 0.0.
      if (run == 0 || per_picture_ms < best_ms) best_ms = per_picture_ms;
    }
    std::printf("%s{\"level\":\"%s\",\"ms_mean\":%s,\"allocations\":%lld}", level == 0 ? "" : ",",
                kLevelNames[level], json_number(best_ms, 4).text, -1LL);
  }
  std::printf("]}\n");
  std::fflush(stdout);
  core::arena_release(&arena);
  return kExitDone;
}

}  // namespace media::gauge
