#include "engine/player/media_worker.h"

#include <cstring>

#include "engine/platform/status.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace media::player {

namespace {

constexpr uint32_t kReturnedPerPass = 32;
constexpr uint32_t kHttpPumpBudget = 4;
constexpr uint32_t kFilePumpBudget = 16;
constexpr int64_t kPausedSleep = 100000;        // 10 ms
constexpr int64_t kPausedLongSleep = 2500000;   // 250 ms
constexpr int64_t kShortestSleep = 5000;        // 0.5 ms
constexpr int64_t kPlayingSleep = 20000;        // 2 ms
constexpr int64_t kLossSleep = 10000;           // 1 ms
constexpr uint32_t kAv1DefaultInputBytes = 2u << 20;
constexpr uint32_t kAv1LeastInputBytes = 64u << 10;

void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

void set_stage(PlayerSession* s, ThreadStage stage) { s->worker_stage.store(stage, std::memory_order_relaxed); }

// What decides whether a pass changed anything.
struct PassMemory {
  uint64_t frames_written;
  uint32_t packets;
  uint8_t running;
  uint32_t seek_generation;
  uint32_t pictures_sent;
  uint32_t returned;
  uint8_t has_held;
  uint8_t paused;
  uint8_t end_of_stream;
};

PassMemory remember(const WorkerState* w) {
  const PlayerSession* s = w->s;
  return PassMemory{w->audio.written_total, s->audio.packets.load(std::memory_order_relaxed), w->audio.running,
                    w->seek_generation, s->counters.pictures_sent.load(std::memory_order_relaxed),
                    s->counters.pictures_returned.load(std::memory_order_relaxed), w->has_held, w->paused,
                    w->end_of_stream};
}

bool same(const PassMemory& a, const PassMemory& b) {
  return a.frames_written == b.frames_written && a.packets == b.packets && a.running == b.running &&
         a.seek_generation == b.seek_generation && a.pictures_sent == b.pictures_sent && a.returned == b.returned &&
         a.has_held == b.has_held && a.paused == b.paused && a.end_of_stream == b.end_of_stream;
}

bool stage_set(const PlayerSession* s) { return s->stage.load(std::memory_order_acquire) != 0; }

// Step 6: the platform's AV1 decoder, with input buffers for the largest
// sample the container knows.
bool open_av1(WorkerState* w) {
  PlayerSession* s = w->s;
  uint32_t bytes = 0;
  if (input::container_can_seek(&s->reader)) {
    const input::TrackInfo* t = input::container_track(&s->reader, s->video_reader_track);
    if (t != nullptr) bytes = t->max_sample_size;
  }
  if (bytes == 0) bytes = kAv1DefaultInputBytes;
  if (bytes < kAv1LeastInputBytes) bytes = kAv1LeastInputBytes;
  const uint8_t ten_bit = s->ten_bit;
  // The worker also keeps the sound device fed: a picture's decode on this
  // thread starved the device's 20 ms and slowed the clock (0.83x at 1080p).
  s->av1_decoder.asynchronous = 1;
  if (!video::mf_video_decoder_open(&s->av1_decoder, platform::kMfFourccAv1, s->video_track.width,
                                    s->video_track.height, ten_bit, bytes)) {
    worker_fail(w, core::kPlayerStageAv1Prepare, s->av1_decoder.last_hresult);
    return false;
  }
  w->av1_open = 1;
  return true;
}

void take_returned_pictures(WorkerState* w) {
  PlayerSession* s = w->s;
  video::GpuDecoderSession* decoder = s->gpu_decoder_in_use;
  for (uint32_t i = 0; i < kReturnedPerPass; ++i) {
    auto* r = static_cast<ReturnedPicture*>(core::spsc_ring_peek(&s->rings.returned_pictures));
    if (r == nullptr) return;
    platform::GpuDecodeStatistics statistics;
    std::memset(&statistics, 0, sizeof statistics);
    const uint64_t handle = video::gpu_surface_handle(r->hold.surface_index, r->hold.generation);
    const video::GpuDecoderResult polled = video::gpu_decoder_poll_surface(decoder, handle, &statistics);
    if (polled == video::kGpuBusy) return;
    if (polled == video::kGpuDeviceRemoved) {
      player_latch_device_lost(s, 2, decoder->last_hresult);
      return;
    }
    if (polled != video::kGpuOk || statistics.status != 0) {
      worker_fail(w, core::kPlayerStageSurfaceState, decoder->last_hresult);
      return;
    }
    if (!video::gpu_decoder_hold_surface(decoder, r->hold)) {
      worker_fail(w, core::kPlayerStageReturnPicture, 0);
      return;
    }
    core::spsc_ring_pop(&s->rings.returned_pictures);
    s->counters.pictures_returned.fetch_add(1, std::memory_order_relaxed);
    w->progressed = 1;
  }
}

void release_submitted_leases(WorkerState* w) {
  core::SpscRing* ring = &w->s->rings.lease_releases;
  while (auto* r = static_cast<const input::SampleRecord*>(core::spsc_ring_peek(ring))) {
    if (!worker_release_lease(w, *r)) return;
    core::spsc_ring_pop(ring);
    w->progressed = 1;
  }
}

// Sleeps only after a pass that changed nothing, and with timers: while
// output plays until at most 2 ms ahead (or the next clock update + 10 ms,
// the sink's period event waking it sooner); while paused 10 ms (250 ms with
// the long idle). A playing worker whose output has not started never
// sleeps, except during device loss: there it waits for the presentation
// thread's recovery (which wakes it when re-creation is done) 1 ms at a time
// at most, sound permitting; spinning through the loss took the processor
// the recovery needed on a loaded machine.
void sleep_or_spin(WorkerState* w, const PassMemory& before, int64_t media_step_start) {
  PlayerSession* s = w->s;
  const bool idle = w->progressed == 0 && same(before, remember(w));
  const bool normal = s->device_loss.state.load(std::memory_order_acquire) == kDeviceNormal;
  const bool playing = worker_audio_output_active(w);
  if (idle && !normal && s->worker_timer.fd < 0) {
    platform::thread_sleep_ms(1);
    return;
  }
  if (!idle || s->worker_timer.fd < 0 || (normal && w->paused == 0 && !playing)) {
    cpu_pause();
    return;
  }
  int64_t due;
  if (playing) {
    due = worker_audio_next_due(w) - engine_clock_now(s);
    if (due > kPlayingSleep) due = kPlayingSleep;
    if (!normal && due > kLossSleep) due = kLossSleep;
  } else if (!normal) {
    due = kLossSleep;
  } else {
    due = s->config.long_idle_wait != 0 ? kPausedLongSleep : kPausedSleep;
  }
  if (due < kShortestSleep || !platform::waitable_timer_set_relative(&s->worker_timer, due, 0)) {
    cpu_pause();
    return;
  }
  core::spsc_waiter_prepare(&s->worker_waiting);
  // Ring D is left alone while the device is lost (its surfaces wait for
  // the reposition), so only messages then cut the wait short.
  const bool empty = core::spsc_ring_peek(&s->rings.messages) == nullptr &&
                     (!normal || core::spsc_ring_peek(&s->rings.returned_pictures) == nullptr);
  if (empty) {
    platform::WaitHandle handles[3] = {platform::waitable_timer_wait_handle(&s->worker_timer),
                                       platform::event_wait_handle(&s->worker_event),
                                       worker_audio_sink_event(w)};
    const uint32_t count = playing && handles[2].fd >= 0 ? 3 : 2;
    // The timer bounds the wait; the extra limit only guards a lost timer.
    const uint32_t woke = platform::wait_any(handles, count, uint32_t(due / 10000) + 50);
    if (woke == platform::kWaitObject0 + 1) s->counters.waits_woken_by_event.fetch_add(1, std::memory_order_relaxed);
    if (woke == platform::kWaitObject0 + 2) worker_audio_note_sink_event(w);
    s->counters.waits.fetch_add(1, std::memory_order_relaxed);
    s->counters.waited_time.fetch_add(engine_clock_now(s) - media_step_start, std::memory_order_relaxed);
  }
  core::spsc_waiter_finish(&s->worker_waiting);
  platform::waitable_timer_cancel(&s->worker_timer);
}

void run_pass(WorkerState* w) {
  PlayerSession* s = w->s;
  s->worker_passes.fetch_add(1, std::memory_order_relaxed);
  set_stage(s, kThreadStageWorkerLoop);
  w->progressed = 0;
  const PassMemory before = remember(w);

  worker_pump_source(w);

  const uint32_t loss = s->device_loss.state.load(std::memory_order_acquire);
  if (loss == kDeviceLost) {
    worker_device_quiesce(w);
  } else if (loss == kDeviceRecreated) {
    worker_device_reposition(w);
  }
  if (worker_failed(w)) return;
  if (s->device_loss.state.load(std::memory_order_acquire) == kDeviceNormal) take_returned_pictures(w);
  if (worker_failed(w)) return;
  release_submitted_leases(w);
  if (worker_failed(w)) return;

  set_stage(s, kThreadStageWorkerCommands);
  worker_take_messages(w);
  set_stage(s, kThreadStageWorkerTrackSwitch);
  worker_apply_track_switch(w);
  if (worker_failed(w)) return;
  set_stage(s, kThreadStageWorkerSeek);
  worker_apply_seek(w);
  if (worker_failed(w)) return;

  set_stage(s, kThreadStageWorkerMedia);
  const int64_t media_step_start = engine_clock_now(s);
  worker_audio_media_step(w);
  if (worker_failed(w)) return;
  worker_media_step(w);
  if (worker_failed(w)) return;
  worker_check_end_of_media(w);
  sleep_or_spin(w, before, media_step_start);
}

void teardown(WorkerState* w) {
  PlayerSession* s = w->s;
  // A failure stage may already be set; the lease releases below still run
  // and never replace it with a later, lesser one.
  worker_release_held(w);
  worker_release_parked(w);
  worker_audio_stop(w);
  set_stage(s, kThreadStageWorkerStopped);
  s->worker_stopped.exchange(1);
  while (s->teardown.load(std::memory_order_acquire) == 0) {
    cpu_pause();
    platform::thread_sleep_ms(0);
  }
  set_stage(s, kThreadStageWorkerTeardown);
  if (w->av1_picture_held != 0) video::mf_video_decoder_release_output(&s->av1_decoder);
  w->av1_picture_held = 0;
  if (w->av1_open != 0) video::mf_video_decoder_close(&s->av1_decoder);
  w->av1_open = 0;
  worker_audio_close(w);
}

}  // namespace

void worker_state_init(WorkerState* w, PlayerSession* s) {
  std::memset(static_cast<void*>(w), 0, sizeof *w);
  w->s = s;
  w->sync_sample = -1;
  w->first_shown_time = kTimeNone;
  w->seek_generation = s->applied_seek_generation.load(std::memory_order_relaxed);
  if (w->seek_generation == 0) w->seek_generation = 1;
  w->last_seek_target = kTimeNone;
  w->video_horizon = kTimeNone;
  w->pending_track = kNoTrackSwitch;
  w->speed = 1.0f;
  w->loop_start = kTimeNone;
  w->seek_record = kSeekRecords;
  // H.264 counts a frame's picture order in fields, HEVC in pictures.
  video::picture_order_times_init(&w->order_times, s->hevc_parser != nullptr ? 1 : 2);
}

bool worker_failed(const WorkerState* w) { return stage_set(w->s); }

void worker_fail(WorkerState* w, uint32_t stage, uint32_t detail) { player_set_failure(w->s, stage, detail); }

bool worker_release_lease(WorkerState* w, const input::SampleRecord& record) {
  if (input::container_release_lease(&w->s->reader, &record)) return true;
  worker_fail(w, core::kPlayerStageLeaseRelease, 0);
  return false;
}

void worker_release_held(WorkerState* w) {
  if (w->has_held == 0) return;
  w->has_held = 0;
  w->picture_waiting = 0;
  // A refused release is the reader's bookkeeping gone wrong, as for a
  // parked sample: stage 11.
  if (!input::container_release_lease(&w->s->reader, &w->held)) worker_fail(w, core::kPlayerStageLeaseRelease, 0);
}

void worker_release_parked(WorkerState* w) {
  while (w->parked_count != 0) {
    const input::SampleRecord& r = w->parked[w->parked_head];
    w->parked_head = (w->parked_head + 1) % kParkedSlots;
    --w->parked_count;
    if (!input::container_release_lease(&w->s->reader, &r)) worker_fail(w, core::kPlayerStageLeaseRelease, 0);
  }
  w->parked_head = 0;
  w->parked_parsed = 0;
  w->reading_ahead = 0;
}

void worker_drain_sample_ring(WorkerState* w) {
  core::SpscRing* ring = &w->s->rings.samples;
  while (auto* r = static_cast<const input::SampleRecord*>(core::spsc_ring_peek(ring))) {
    input::container_release_lease(&w->s->reader, r);
    core::spsc_ring_pop(ring);
  }
}

void worker_wake_presentation(WorkerState* w) {
  core::spsc_wake_consumer(&w->s->presentation_waiting, &w->s->presentation_event);
}

bool worker_flush_video(WorkerState* w) {
  PlayerSession* s = w->s;
  uint64_t removed[16];
  uint32_t count = 0;
  bool flushed = true;
  if (s->h264_parser != nullptr) {
    flushed = video::h264_flush(s->h264_parser, removed, 16, &count);
  } else if (s->hevc_parser != nullptr) {
    flushed = video::hevc_flush(s->hevc_parser, removed, 16, &count);
  }
  if (!flushed) {
    worker_fail(w, core::kPlayerStageParserFinish, 0);
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (!video::gpu_decoder_release_held_surface(s->gpu_decoder_in_use, removed[i])) {
      worker_fail(w, core::kPlayerStageSurfaceRelease, 0);
      return false;
    }
  }
  w->picture_waiting = 0;
  video::picture_order_times_reset(&w->order_times);
  return true;
}

void worker_pump_source(WorkerState* w) {
  PlayerSession* s = w->s;
  if (s->active_source == &s->file_source) {
    platform::windows::iocp_block_source_pump(&s->file_source, kFilePumpBudget);
  } else if (s->active_source == &s->http_source) {
    platform::windows::http_block_source_pump(&s->http_source, kHttpPumpBudget);
  }
}

void media_worker_main(PlayerSession* s) {
  WorkerState w;
  worker_state_init(&w, s);
  // COM and Media Foundation start-up have nothing to do here; their results
  // count as S_OK.
  worker_audio_construct(&w);
  bool started = worker_audio_start(&w);
  if (started && s->av1_stream != 0) started = open_av1(&w);
  if (started) {
    // The sound path runs here: above the CPU GPU's pool, which sits below
    // normal, and above normal where the process may raise (fails soft to
    // normal). After the decoders' opening, whose own threads would take
    // the level on.
    platform::thread_set_priority_current(platform::ThreadPriority::AboveNormal);
    // The stage first: the open returns on the ready word, and whoever it
    // returns to may read the stage at once.
    set_stage(s, kThreadStageWorkerWaitRun);
    s->worker_ready.exchange(1);
    while (s->run.load(std::memory_order_acquire) == 0 && s->stop.load(std::memory_order_acquire) == 0 &&
           !stage_set(s)) {
      cpu_pause();
      platform::thread_sleep_ms(0);
    }
    while (!stage_set(s) && s->stop.load(std::memory_order_acquire) == 0) run_pass(&w);
  }
  teardown(&w);
}

void media_worker_thread(void* session) { media_worker_main(static_cast<PlayerSession*>(session)); }

bool player_bitstream_buffer_bytes(uint64_t largest_sample, uint32_t* out) {
  *out = 0;
  if (largest_sample > UINT64_MAX - 1023) return false;
  uint64_t bytes = (largest_sample + 1023) & ~uint64_t{127};
  if (bytes < 65536) bytes = 65536;
  if (bytes > UINT32_MAX) return false;
  *out = uint32_t(bytes);
  return true;
}

bool media_worker_start(PlayerSession* s, uint32_t* os_error) {
  return platform::thread_start_sized(&s->worker_thread, "media worker", media_worker_thread, s,
                                      kMediaWorkerStackBytes, os_error);
}

}  // namespace media::player
