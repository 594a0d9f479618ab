// The flow run: the motion flow analyser over raw grey pictures, each call
// timed after a warm-up of 30 pictures.
#include <cstdio>
#include <cstring>

#include "engine/perception/block_match.h"
#include "engine/perception/motion_flow.h"
#include "engine/platform/clock/clock.h"
#include "programs/gauge/gauge.h"
#include "programs/gauge/gauge_raw.h"

namespace media::gauge {

namespace {

// Picture times of 1/59.94 s, in 100 ns.
constexpr int64_t kFlowPictureTicks = 166833;
// These first pictures run untimed, and a run needs more than this many: 30 pictures are refused,
// 31 leave one timed call.
constexpr uint32_t kFlowWarmUp = 30;
constexpr float kFlowFieldOfView = 1.2f;
// Room beyond the pictures and the column map: the analyser's fixed blocks,
// the state and the times.
constexpr uint64_t kFlowArenaExtra = 17108992;

constexpr const char kFlowSetupFailed[] = "flow setup failed";

}  // namespace

// Loads every picture, prepares the analyser in the same arena, freezes it, then feeds pictures in
// order. The first 30 calls are discarded and the rest are timed one by one as well as over the
// whole span. Every exit after a successful open releases the arena.
int gauge_flow(const char* path, uint32_t width, uint32_t height, uint32_t pictures) {
  if (pictures <= kFlowWarmUp) {
    std::fprintf(stderr, "nothing to time\n");
    return kExitSetup;
  }
  core::Arena arena;
  core::arena_construct(&arena);
  const uint8_t* frames = nullptr;
  // The extra width bytes pay for the column map. On failure the arena has already been dealt
  // with, so the code is returned as it is.
  const int setup = gauge_raw_open(&arena, path, pictures, width, height, uint64_t(width) + kFlowArenaExtra,
                                   kLineFlowArena, kFlowSetupFailed, &frames);
  if (setup != kExitDone) return setup;
  double* times = core::arena_alloc_array<double>(&arena, pictures);
  auto* state = static_cast<perception::FlowState*>(core::arena_alloc(&arena, perception::kFlowStateBudget, 64));
  if (state != nullptr) {
    std::memset(static_cast<void*>(state), 0, perception::kFlowStateBudget);
    perception::flow_state_construct(state);
  }
  // The null tests come first, so flow_init runs only on a constructed state.
  if (times == nullptr || state == nullptr || !perception::flow_init(state, &arena, width, height, kFlowFieldOfView)) {
    core::arena_release(&arena);
    std::fprintf(stderr, "%s\n", kFlowSetupFailed);
    return kExitSetup;
  }
  core::arena_freeze(&arena);

  const uint64_t picture_size = uint64_t(width) * height;  // checked by the setup
  const perception::FlowImuDelta still{0.0f, 0.0f, 0.0f, 0};
  for (uint32_t k = 0; k < kFlowWarmUp; ++k) {
    // Timestamps count from picture 0 through both loops, so the analyser sees no jump where
    // timing begins: picture 30 is at 30 x 166833 = 5004990 ticks.
    perception::flow_process_frame(state, frames + k * picture_size, width, int64_t(k) * kFlowPictureTicks, &still);
  }
  uint32_t looming = 0;
  uint32_t objects = 0;
  const uint32_t timed = pictures - kFlowWarmUp;
  const int64_t span_start = platform::clock_now_ns();
  for (uint32_t k = kFlowWarmUp; k < pictures; ++k) {
    const int64_t t0 = platform::clock_now_ns();
    const perception::FlowResult* result = perception::flow_process_frame(
        state, frames + k * picture_size, width, int64_t(k) * kFlowPictureTicks, &still);
    // Nanoseconds become microseconds here; the report divides by 1000 again for milliseconds.
    times[k - kFlowWarmUp] = double(platform::clock_now_ns() - t0) / 1000.0;
    if (result->looming != 0) ++looming;
    objects += result->object_count;
  }
  const double span_ms = double(platform::clock_now_ns() - span_start) / 1e6;
  gauge_sort_times(times, timed);
  // The mean comes from the whole span, including clock reads and counting, while the percentiles
  // come from single calls. With 100 timed pictures, p50 is sorted element 50 and p99 is element
  // 98.
  std::printf(
      "{\"bench\":\"velio_flow\",\"platform\":\"%s\",\"simd_level\":%u,\"width\":%u,\"height\":%u,\"pictures\":%u,"
      "\"ms_mean\":%s,\"ms_p50\":%s,\"ms_p99\":%s,\"allocations\":%lld,\"looming\":%u,\"objects\":%u}\n",
      gauge_platform_label(), perception::flow_simd_level(), width, height, timed,
      json_number(span_ms / timed, 4).text, json_number(gauge_percentile_sorted(times, timed, 0.5) / 1000.0, 4).text,
      json_number(gauge_percentile_sorted(times, timed, 0.99) / 1000.0, 4).text, -1LL, looming, objects);
  std::fflush(stdout);
  core::arena_release(&arena);
  return kExitDone;
}

}  // namespace media::gauge
