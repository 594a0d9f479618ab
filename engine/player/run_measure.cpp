/*
 * Splits the player's CPU time into playing and paused shares, times laps of the open, and ties
 * requested seeks to the pictures they land on. CPU samples and seek records live in the session's
 * measure, where each call works from what the previous one left. A seek fills the next record,
 * and the per-pass update completes it by matching generations with the view's newest landing.
 * Initialisation clears the seek action too, so that must be installed afterwards.
 */
#include "engine/player/run_measure.h"

#include <cstring>

#include "engine/platform/clock/clock.h"
#include "engine/platform/thread/thread.h"
#include "engine/player/player_session.h"

namespace media::player {

namespace {

void book(CpuAccount* account, uint64_t wall, uint64_t presentation, uint64_t worker, uint64_t process) {
  account->wall += wall;
  account->presentation += presentation;
  account->worker += worker;
  account->process += process;
}

// A CPU clock never runs back; a failed query (0) after a good one books 0.
uint64_t since(uint64_t now, uint64_t before) { return now > before ? now - before : 0; }

}  // namespace

void run_measure_init(RunMeasure* m) {
  std::memset(m, 0, sizeof *m);
  m->seek_to = nullptr;
  for (SeekLanding& r : m->landings) r.landing_time = -1;
  m->landing_count = 0;
}

void player_sample_cpu_times(PlayerSession* s) {
  CpuAccounts& c = s->measure.cpu;
  const int64_t wall = engine_clock_now(s);
  const uint64_t presentation = platform::thread_cpu_time_current();
  const uint64_t worker = platform::thread_cpu_time(&s->worker_thread);
  const uint64_t process = platform::process_cpu_time();
  if (c.previous_wall != 0) {
    // The whole interval goes to the state found now: 3 s playing then 1 s paused with no sample
    // between books 4 s as paused.
    CpuAccount* account = s->paused != 0 ? &c.paused : &c.playing;
    // Without the comparison, a clock that stepped back would wrap to a huge unsigned sum.
    book(account, uint64_t(wall > c.previous_wall ? wall - c.previous_wall : 0),
         since(presentation, c.previous_presentation), since(worker, c.previous_worker),
         since(process, c.previous_process));
  }
  c.previous_wall = wall;
  c.previous_presentation = presentation;
  c.previous_worker = worker;
  c.previous_process = process;
}

void open_lap_timer_start(OpenLapTimer* timer) { timer->last = platform::clock_now_100ns(); }

int64_t open_lap_timer(OpenLapTimer* timer) {
  const int64_t now = platform::clock_now_100ns();
  const int64_t lap = now - timer->last;
  timer->last = now;
  return lap;
}

bool player_seek_recorded(PlayerSession* s, int64_t target) {
  RunMeasure& m = s->measure;
  SeekLanding* record = nullptr;
  if (m.landing_count < kSeekLandingRecords) {
    // The slot is not counted yet, so a refused seek leaves it to be overwritten by the next
    // request.
    record = &m.landings[m.landing_count];
    std::memset(record, 0, sizeof *record);
    record->target = target;
    record->request_time = engine_clock_now(s);
    record->picture_time = kTimeNone;
    record->landing_time = -1;
  }
  const bool accepted = m.seek_to != nullptr && m.seek_to(s, target, false);
  if (accepted && record != nullptr) {
    // Read after acceptance, so that it is the generation the landing will be matched against.
    record->generation = s->seek_generation;
    ++m.landing_count;
  }
  return accepted;
}

void player_seek_landings_update(PlayerSession* s) {
  RunMeasure& m = s->measure;
  const render::LandedRecord& landed = s->view.seek_landed;
  for (uint32_t i = 0; i < m.landing_count; ++i) {
    SeekLanding& r = m.landings[i];
    // The view holds one landing, so a seek whose generation is never seen here keeps -1.
    if (r.landing_time != -1 || r.generation == 0 || landed.generation != r.generation) continue;
    r.picture_time = landed.pts;
    r.latency = landed.latency;
    r.landing_time = landed.time;
  }
}

uint32_t strongest_band(const float levels[32]) {
  uint32_t best = 0;
  for (uint32_t i = 1; i < 32; ++i) {
    if (levels[i] > levels[best]) best = i;
  }
  return best;
}

void loudest_bands(const uint8_t bands[32], uint32_t* out, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k) {
    // 32 means no band found yet. Levels 5, 9, 9 at bands 3, 7, 12 with count 4 give 7, 12, 3, 32.
    uint32_t best = 32;
    for (uint32_t i = 0; i < 32; ++i) {
      bool taken = false;
      for (uint32_t j = 0; j < k; ++j) taken = taken || out[j] == i;
      if (!taken && bands[i] > 0 && (best == 32 || bands[i] > bands[best])) best = i;
    }
    out[k] = best;
  }
}

}  // namespace media::player
