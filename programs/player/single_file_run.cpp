#include "programs/player/single_file_run.h"

#include <atomic>
#include <cstdio>

#include "engine/platform/clock/clock.h"
#include "engine/player/player_open.h"
#include "engine/player/player_session.h"
#include "engine/player/run_loop.h"
#include "programs/player/fault_injector.h"
#include "programs/player/harness_support.h"
#include "programs/player/player_main.h"
#include "programs/player/report.h"
#include "programs/player/test_modes.h"
#include "programs/player/voice_notice.h"
#include "programs/player/watchdog.h"

namespace media::program {

namespace {

// The order of presented pictures, counted on the presentation thread from
// the presenter's frame callback it wraps, read after the run loop
// (relaxed: plain counts).
struct PresentOrder {
  void (*inner)(void*, const render::PresentedFrameInfo&);
  void* inner_context;
  int64_t duration;         // 0 when unknown
  int64_t last_pts;         // presentation thread only
  uint32_t last_generation; // presentation thread only
  std::atomic<uint32_t> out_of_order;
  std::atomic<uint32_t> validated;
};

void count_present(void* context, const render::PresentedFrameInfo& info) {
  auto* o = static_cast<PresentOrder*>(context);
  const bool same_generation = o->last_generation == info.generation;
  if (same_generation && info.pts < o->last_pts) {
    o->out_of_order.fetch_add(1, std::memory_order_relaxed);
  } else if (info.pts >= 0 && (o->duration <= 0 || info.pts < o->duration)) {
    o->validated.fetch_add(1, std::memory_order_relaxed);
  }
  o->last_pts = info.pts;
  o->last_generation = info.generation;
  if (o->inner != nullptr) o->inner(o->inner_context, info);
}

int64_t run_now_ms() { return platform::clock_now_100ns() / 10000; }

}  // namespace

int single_file_run(const SingleFileRun& run) {
  player::PlayerSession* s = run.session;
  // Step 1: the open, on a copy of the configuration.
  const player::PlayerOpenConfig config = *run.config;
  if (!player::player_open(s, run.media, &config)) {
    std::printf("Preparation failed: stage=%u native=%08lx\n", s->stage.load(), (unsigned long)s->detail.load());
    return kExitFailed;
  }
  // Step 2, 3: the stream lines, the test's audio preset.
  report_stream_lines(s, stdout);
  voice_notice_after_open(s, config, stdout);
  std::fflush(stdout);
  if (run.after_open != nullptr) run.after_open(run.after_open_context, s);
  // Step 4: the injector when the test has a plan, the watchdog in every
  // test run, each waited for until its thread runs. A thread that cannot
  // start raises out of here uncaught: the program ends abnormally rather
  // than judge a run whose fault or guard never came.
  Watchdog watchdog{};
  WatchdogStopGuard watchdog_guard{&watchdog};
  if (run.injection != nullptr) test_injector_start(run.injection);
  if (run.test != 0) test_watchdog_start(&watchdog, s, config.run_limit_s);
  PresentOrder order{s->view.frame_presented, s->view.frame_presented_context, s->duration, -1, 0, {0}, {0}};
  s->view.frame_presented = count_present;
  s->view.frame_presented_context = &order;
  // Step 5: the run loop with its allocations counted.
  const int64_t started = run_now_ms();
  alloc_count_begin();
  const bool run_ok = player::player_run_loop(s);
  const uint64_t allocations = alloc_count_end();
  // The run loop is the presentation thread: with it returned, nothing
  // calls the callback while it is put back.
  s->view.frame_presented = order.inner;
  s->view.frame_presented_context = order.inner_context;
  // Step 6: the injector is joined before the report reads anything.
  if (run.injection != nullptr) fault_injector_stop(run.injection);
  const int64_t wall = run_now_ms() - started;
  // Step 7: the report (it closes the session before its last section),
  // then the exit rule.
  const ReportContext context{s,       &s->view,       &config,    run.test,
                              run_ok,  allocations,    uint64_t(wall < 0 ? 0 : wall),
                              run.options, run.served_size, run.injection,
                              order.out_of_order.load(std::memory_order_relaxed),
                              order.validated.load(std::memory_order_relaxed), stdout,
                              static_cast<const TestRun*>(run.after_open_context), run.media};
  const uint32_t presented = s->view.presented_count;
  const bool music = s->audio_only != 0;
  const bool flag = report_run(context);
  const uint32_t stage = s->stage.load();
  const bool ok = run_ok && flag && stage == 0 && allocations == 0 && (presented >= 1 || music);
  return ok ? kExitOk : kExitFailed;
}

}  // namespace media::program
