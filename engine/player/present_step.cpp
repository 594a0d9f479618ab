#include "engine/player/present_step.h"

#include <atomic>
#include <thread>

#include "engine/platform/clock/clock.h"
#include "engine/platform/status.h"
#include "engine/player/player_events.h"
#include "engine/player/snapshot_jobs.h"
#include "engine/player/player_seek.h"
#include "engine/player/player_services.h"
#include "engine/player/player_status.h"
#include "engine/render/control_dock.h"
#include "engine/render/held_rerender.h"
#include "engine/render/loop_frame_cache.h"
#include "engine/render/presenter_convert.h"
#include "engine/render/presenter_device.h"
#include "engine/render/presenter_pass.h"
#include "engine/render/presenter_queue.h"

namespace media::player {

namespace {

constexpr int32_t kPresenterDone = 0;
constexpr int32_t kPresenterFailed = 3;
constexpr int32_t kPresenterDeviceLost = 4;
constexpr uint32_t kReporterPresentation = 1;
constexpr const char* kPreviewToast = "Keyframe preview \xC2\xB7 the exact frame follows on release";
constexpr float kPreviewToastHold = 1.5f;

// Relaxed: set by a test before the run, read by the presentation thread.
std::atomic<RecoveryClock> g_recovery_clock{nullptr};

int64_t recovery_now(const PlayerSession* s) {
  const RecoveryClock clock = g_recovery_clock.load(std::memory_order_relaxed);
  return clock != nullptr ? clock() : engine_clock_now(s);
}

bool present_fail(PlayerSession* s, uint32_t stage, uint32_t detail) {
  player_set_failure(s, stage, detail);
  return false;
}

// The worker's applied seek generation; before its first seek it plays
// generation 1 (its word still 0).
uint32_t applied_generation(const PlayerSession* s) {
  const uint32_t g = s->applied_seek_generation.load(std::memory_order_acquire);
  return g != 0 ? g : 1;
}

bool present_stage_set(const PlayerSession* s) { return s->stage.load(std::memory_order_acquire) != 0; }

void wake_worker(PlayerSession* s) { core::spsc_wake_consumer(&s->worker_waiting, &s->worker_event); }

void keep_largest(int64_t value, int64_t pts, int64_t* total, int64_t* largest, int64_t* largest_pts,
                  uint32_t* count) {
  *total += value;
  *count += 1;
  if (value > *largest) {
    *largest = value;
    *largest_pts = pts;
  }
}

// Step 4: at most one decoded frame from ring C into the presenter.
void take_frame(PlayerSession* s) {
  auto* frame = static_cast<video::DecodedFrame*>(core::spsc_ring_peek(&s->rings.decoded_frames));
  if (frame == nullptr) return;
  if ((frame->flags & video::kFrameNotForOutput) == 0 && render::presenter_loop_holds_back(&s->view, *frame)) return;
  auto* back = static_cast<video::ReturnedPicture*>(core::spsc_ring_reserve(&s->rings.returned_pictures));
  if (back == nullptr) return;  // ring D full: the frame waits in ring C
  if ((frame->flags & video::kFrameNotForOutput) != 0) {
    video::returned_picture_make(back, frame->surface_index, frame->surface_generation, frame->epoch, 0);
    core::spsc_ring_commit(&s->rings.returned_pictures);
    wake_worker(s);
    core::spsc_ring_pop(&s->rings.decoded_frames);
    s->pictures_taken += 1;
    s->release_only_records += 1;
    return;
  }
  s->presentation_stage.store(kThreadStageConverting, std::memory_order_relaxed);
  const int64_t started = platform::clock_now_100ns();
  const int32_t r = render::presenter_render_frame(&s->view, *frame, s->gpu_decoder_in_use, back);
  s->presentation_stage.store(kThreadStageStream, std::memory_order_relaxed);
  if (s->playback_start.load(std::memory_order_relaxed) != 0) {
    keep_largest(platform::clock_now_100ns() - started, frame->pts, &s->conversion_total, &s->conversion_largest,
                 &s->conversion_largest_pts, &s->conversion_count);
  }
  if (r == kPresenterDone) {
    core::spsc_ring_commit(&s->rings.returned_pictures);
    wake_worker(s);
    core::spsc_ring_pop(&s->rings.decoded_frames);
    s->pictures_taken += 1;
    return;
  }
  core::spsc_ring_cancel_reserve(&s->rings.returned_pictures);
  if (r == kPresenterDeviceLost) {
    player_latch_device_lost(s, kReporterPresentation, uint32_t(s->view.last_hresult));
  } else if (r == kPresenterFailed) {
    present_fail(s, core::kPlayerStagePresentReserve, uint32_t(s->view.last_hresult));
  }
}

bool stream_ended(PlayerSession* s) {
  return applied_generation(s) == s->seek_generation &&
         s->worker_end_of_stream.load(std::memory_order_acquire) != 0 &&
         core::spsc_ring_peek(&s->rings.decoded_frames) == nullptr;
}

bool played_out(PlayerSession* s, int64_t now) {
  const render::PlayerView& v = s->view;
  if (s->paused != 0 || v.queue.count != 0 || v.present_pending != 0) return false;
  if (s->counters.pictures_sent.load(std::memory_order_relaxed) > s->pictures_taken) return false;
  if (s->device_loss.state.load(std::memory_order_acquire) != kDeviceNormal) return false;
  const int64_t end = player_media_end_time(s);
  audio::AudioClockReading reading{};
  const uint32_t status = audio::audio_clock_media_time_at(&s->audio_clock, now, &reading);
  if (status == audio::kAudioClockOk) {
    if (reading.seek_generation != s->seek_generation || reading.media_time < end) return false;
  } else if (status == audio::kAudioClockNotAnchored || status == audio::kAudioClockStale) {
    // Once the ring ran dry the device's readings stop counting, so a clock
    // that lost its anchor or went stale after the last sound was written
    // never answers again: a presentation pass that came late (a loaded
    // machine) would wait for it for ever. What the device took still says
    // whether the sound was played out.
    if (applied_generation(s) != s->seek_generation) return false;
  } else {
    return false;
  }
  // The clock's estimate may run a little ahead of the device (between its
  // readings and within its filter's error); ending on it alone would drop
  // the last frames the device had not yet taken when the sink closes.
  const int64_t taken = s->audio.played_media_time.load(std::memory_order_acquire);
  return taken != kTimeNone && taken >= end;
}

// The opening start of the sound waits until the picture after the opening
// one can be shown at its time: more pictures queued than the reorder depth
// holds back (more than 8 for AV1 and HTTP sources, whose pictures come in
// bursts), or a full queue, or the end of the stream.
void publish_start_ready(PlayerSession* s, bool ended) {
  PlayerAudioShared& a = s->audio;
  const render::PlayerView& v = s->view;
  if (v.presented_count == 0 || a.start_ready.load(std::memory_order_relaxed) != 0) return;
  const uint32_t depth = s->source_kind == 1 || s->av1_stream != 0 ? 8u : v.queue.reorder_depth;
  if (ended || v.queue.count >= render::kPresentSlots || (depth != UINT32_MAX && v.queue.count > depth)) {
    a.start_ready.store(1, std::memory_order_release);
  }
}

// Step 7 of recovery: where the worker repositions after re-creation.
int64_t resume_position(PlayerSession* s, int64_t now) {
  const render::PlayerView& v = s->view;
  const uint32_t applied = applied_generation(s);
  DeviceLossRecord& d = s->device_loss;
  if (v.seek_pending != 0 || v.generation != applied) return kTimeNone;
  int64_t position = d.picture_time_at_loss;
  d.resume_from_clock.store(0, std::memory_order_relaxed);
  if (d.paused_at_loss == 0) {
    audio::AudioClockReading reading{};
    if (audio::audio_clock_media_time_at(&s->audio_clock, now, &reading) == 0 && reading.seek_generation == applied) {
      position = reading.media_time;
      d.resume_from_clock.store(1, std::memory_order_relaxed);
    }
  }
  if (position != kTimeNone && s->video_track.duration > 0 && position > s->video_track.duration - 1) {
    position = s->video_track.duration - 1;
  }
  return position;
}

}  // namespace

void player_set_recovery_clock(RecoveryClock clock) { g_recovery_clock.store(clock, std::memory_order_relaxed); }

int64_t player_media_end_time(const PlayerSession* s) {
  if (s->media_end_time != kTimeNone) return s->media_end_time;
  // Without the worker's word: the longest of the duration, the end of the
  // last sound packet (a decoder's padding may reach past the duration) and
  // the end of the last picture shown.
  int64_t end = s->duration > 0 ? s->duration : 0;
  const int64_t sound = s->audio.last_audio_end.load(std::memory_order_relaxed);
  if (sound != kTimeNone && sound > end) end = sound;
  const render::PlayerView& v = s->view;
  if (v.last_shown_pts != render::kPresenterTimeNone && v.last_shown_pts + v.last_shown_duration > end) {
    end = v.last_shown_pts + v.last_shown_duration;
  }
  return end;
}

void player_fill_readings(const PlayerSession* s, PresenterReadings* r) {
  const render::PlayerView& v = s->view;
  r->landed_generation = v.landed_generation;
  r->landed_picture_time = v.seek_landed.generation != 0 ? v.seek_landed.pts : kTimeNone;
  r->landing_latency = v.seek_landed.latency;
  r->landing_time = v.seek_landed.generation != 0 ? v.seek_landed.time : kTimeNone;
  r->ui_position = v.ui_position;
  r->pictures_presented = v.presented_count;
  r->pictures_dropped = v.late_drop_count;
  r->fullscreen_requests = v.win.fullscreen_requests.load(std::memory_order_relaxed);
  r->zoom = v.conversion.zoom;
  r->centre_x = v.conversion.centre_x;
  r->centre_y = v.conversion.centre_y;
  const render::QualityGovernor& g = v.conversion.governor;
  // The newest change as the flight recorder tells it: the level left, the
  // level taken and why, with the p95 and budget it was judged by.
  const render::QualityDecision& d = g.last_decision;
  r->tier_changes = uint32_t(g.decision_count);
  r->tier_state[0] = d.level_from;
  r->tier_state[1] = d.level_to;
  r->tier_state[2] = d.reason;
  r->tier_change_time = g.decision_count != 0 ? d.time : kTimeNone;
  r->tier_arg1 = uint64_t(d.p95);
  r->tier_arg2 = uint64_t(d.budget);
  r->drop_picture_time = v.late_drop_count != 0 ? v.late_pts : kTimeNone;
  r->drop_lateness = v.late_by;
  r->drop_flag = v.late_flags;
  r->drop_byte = v.late_by_media;
}

void player_on_frame_presented(void* context, const render::PresentedFrameInfo& info) {
  auto* s = static_cast<PlayerSession*>(context);
  PlayerAudioShared& a = s->audio;
  int64_t none = 0;
  a.first_picture_time.compare_exchange_strong(none, info.time, std::memory_order_relaxed);
  a.pictures_shown.fetch_add(1, std::memory_order_relaxed);
  // Release: the worker's output gate acquires it before it starts sound.
  a.shown_generation.store(info.generation, std::memory_order_release);
  // A host's frame callback takes the records without the telemetry
  // module's ring; with neither nobody reads them.
  const bool has_callback = s->config.frame_callback != nullptr;
  if (s->frame_ring_present == 0 && !has_callback) return;
  const PresentedPicture picture{info.pts,
                                 info.duration,
                                 info.time,
                                 info.measure_time,
                                 info.generation,
                                 {info.measures[0], info.measures[1], info.measures[2]},
                                 uint8_t(info.measures_valid != 0 ? 1 : 0),
                                 0};
  player_frame_hook(s, picture, has_callback);
}

bool player_present_step(PlayerSession* s, bool* ended) {
  *ended = false;
  if (s->step_running != 0) return true;
  s->step_running = 1;
  struct Guard {
    PlayerSession* s;
    ~Guard() { s->step_running = 0; }
  } guard{s};
  render::PlayerView* v = &s->view;

  if (s->device_loss.recovering != 0 || s->device_loss.state.load(std::memory_order_acquire) != kDeviceNormal) {
    return player_recover_device(s);
  }
  const uint32_t stage_before = s->stage.load(std::memory_order_acquire);
  // 3. A seek's flush once the worker applied it.
  if (s->flush_generation != 0 && applied_generation(s) >= s->flush_generation) {
    render::presenter_flush_queue(v, s->flush_exact != 0);
    s->flush_generation = 0;
  }
  take_frame(s);
  int64_t now = engine_clock_now(s);
  // 5. The dock shows the volume on the presenter's clock.
  render::dock_set_volume(&v->dock, s->volume, s->muted != 0, now);
  if (s->audio_only != 0) player_take_audio_analysis(s);
  // 6. End of the stream.
  const bool ended_stream = stream_ended(s);
  bool failed = s->stage.load(std::memory_order_acquire) != stage_before && present_stage_set(s);
  // 7. Paused re-decode of the picture shown when the device was lost: the
  // new device has none, and a paused presenter shows nothing but a seek's
  // landing. Playing, the pictures after the reposition show themselves.
  DeviceLossRecord& loss = s->device_loss;
  if (loss.redecode_pending != 0 && (s->paused == 0 || loss.picture_time_at_loss == kTimeNone)) {
    loss.redecode_pending = 0;
  }
  if (!failed && loss.redecode_pending != 0 && player_request_seek_keep_sound(s, loss.picture_time_at_loss)) {
    loss.redecode_pending = 0;
    s->paused_redecodes += 1;
  }
  // 7b. A still asked for while paused (a re-render of the held picture or
  // a capture of it needs one): a decode of the picture shown, whose
  // conversion keeps the copy; its landing ends the still's flight.
  if (v->still_requested != 0 && (s->paused == 0 || v->last_shown_pts == kTimeNone)) v->still_requested = 0;
  if (!failed && v->still_requested != 0 && v->seek_pending == 0 && v->still_in_flight == 0 &&
      player_request_seek(s, v->last_shown_pts, false)) {
    v->still_requested = 0;
    v->still_in_flight = 1;
  }
  // 8. The pacing pass.
  v->preview_sent_generation = s->counters.last_preview_shown.load(std::memory_order_relaxed);
  v->sound_played_time = applied_generation(s) == s->seek_generation && v->generation == s->seek_generation
                             ? s->audio.played_media_time.load(std::memory_order_acquire)
                             : kTimeNone;
  if (!failed) {
    s->presentation_stage.store(kThreadStagePresenting, std::memory_order_relaxed);
    now = engine_clock_now(s);
    const int32_t r =
        render::presenter_pass(v, &s->audio_clock, now,
                               render::PresenterPassFlags{uint8_t(ended_stream ? 1 : 0), uint8_t(s->paused)});
    s->presentation_stage.store(kThreadStageStream, std::memory_order_relaxed);
    if (s->playback_start.load(std::memory_order_relaxed) != 0) {
      keep_largest(engine_clock_now(s) - now, v->ui_position, &s->present_total, &s->present_largest,
                   &s->present_largest_pts, &s->present_count);
    }
    if (r == kPresenterDeviceLost) {
      player_latch_device_lost(s, kReporterPresentation, uint32_t(v->last_hresult));
    } else if (r == kPresenterFailed) {
      failed = true;
      present_fail(s, core::kPlayerStagePresentPass, uint32_t(v->last_hresult));
    }
  }
  publish_start_ready(s, ended_stream);
  // 9.
  if (v->landed_generation > s->largest_landed_generation) s->largest_landed_generation = v->landed_generation;
  // 10. Scene marks.
  player_take_scene_cuts(s);
  // 11.
  PresenterReadings readings;
  player_fill_readings(s, &readings);
  player_log_presenter_events(s, readings, now);
  // 12. The keyframe preview: the dock's hint follows it, and the first one
  // of a scrub says that the exact picture follows on release.
  const uint8_t preview = player_generation_was_preview(s, v->landed_generation) ? 1 : 0;
  if (preview != s->keyframe_preview_shown) {
    s->keyframe_preview_shown = preview;
    v->dock.preview_shown = preview;
    v->redraw_requested = 1;
    if (preview != 0 && s->preview_toast_shown == 0) {
      s->preview_toast_shown = 1;
      player_show_status(s, kPreviewToast, kStatusIconView, 0, kPreviewToastHold);
    }
  }
  // 13.
  if (!failed && ended_stream && played_out(s, engine_clock_now(s))) *ended = true;
  return !failed;
}

bool player_recover_device(PlayerSession* s) {
  DeviceLossRecord& d = s->device_loss;
  render::PlayerView* v = &s->view;
  const uint32_t state = d.state.load(std::memory_order_acquire);
  const int64_t now = recovery_now(s);
  if (state == kDeviceNormal) {
    d.recovering = 0;
    return true;
  }
  if (d.recovering == 0) {
    d.recovering = 1;
    d.attempts = 0;
    d.removed_reason = 0;
    d.time_quiesced = kTimeNone;
    d.time_device_dropped = kTimeNone;
    d.time_recreated = kTimeNone;
    d.time_lost = now;
    // The shown picture's own time (the dock's position follows the clock
    // between pictures): a paused recovery shows that very picture again.
    d.picture_time_at_loss = v->last_shown_pts;
    d.paused_at_loss = s->paused;
    d.deadline = now + kRecoveryLimit;
    d.next_retry = 0;
  }
  if (state != kDeviceWorkerQuiesced || now < d.next_retry) {
    if (now < d.deadline) return true;
    return present_fail(s, core::kPlayerStageDeviceRecovery, d.removed_reason);
  }
  video::GpuDecoderSession* decoder = s->gpu_decoder_in_use;
  if (d.attempts == 0) {
    d.time_quiesced = now;
    d.reporter_copy = d.reporter.load(std::memory_order_acquire);
    const uint32_t reason = v->core.device != nullptr ? platform::gpu_device_removed_reason(v->core.device) : 0;
    d.removed_reason = reason != 0 ? reason : d.detail.load(std::memory_order_acquire);
    d.presenter_count_at_loss = v->presented_count;
    // Every decoded frame of the lost device is dropped; its surfaces go
    // with the decoder's objects.
    while (core::spsc_ring_peek(&s->rings.decoded_frames) != nullptr) core::spsc_ring_pop(&s->rings.decoded_frames);
    if (s->audio_only == 0) video::gpu_decoder_release(decoder);
    // The snapshot thread may be reading the readback the device release
    // frees: its job is waited out (bounded by the recovery's own limit).
    const int64_t left = d.deadline > now ? (d.deadline - now) / 10000 : 0;
    if (!player_snapshot_quiesce(s, uint32_t(left))) {
      return present_fail(s, core::kPlayerStageDeviceRecovery, d.removed_reason);
    }
    uint32_t references = 0;
    if (!render::presenter_drop_device(v, &references)) {
      return present_fail(s, core::kPlayerStageDeviceRecovery, uint32_t(v->last_hresult));
    }
    d.time_device_dropped = now;
    d.references_left = references;
  }
  d.attempts += 1;
  uint32_t detail = 0;
  bool made = render::presenter_recreate_device(v);
  d.time_recreated = now;
  if (!made) detail = uint32_t(v->last_hresult);
  if (made && s->audio_only == 0) {
    const uint32_t applied = applied_generation(s);
    const uint32_t epoch = applied > decoder->current_epoch ? applied : decoder->current_epoch;
    if (video::gpu_decoder_reopen(decoder, v->core.device, v->core.fence, epoch) != video::kGpuOk) {
      made = false;
      detail = decoder->last_hresult;
    } else if (!render::presenter_register_decoder_surfaces(v, decoder)) {
      made = false;
      detail = platform::kHrFail;
    }
  }
  if (made) {
    s->pictures_taken = s->counters.pictures_sent.load(std::memory_order_relaxed);
    const int64_t position = resume_position(s, engine_clock_now(s));
    d.resume_target = position;
    d.resume_position.store(position, std::memory_order_relaxed);
    d.time_recovered = now;
    d.recoveries += 1;
    event_log_append(&s->presentation_log, engine_clock_now(s), kEventDeviceRecovered, 0, d.recoveries,
                     uint64_t(now - d.time_lost), 0);
    d.redecode_pending = d.paused_at_loss;
    // `recovering` stays set until the worker has repositioned (state 0).
    d.state.store(kDeviceRecreated, std::memory_order_release);
    wake_worker(s);
    return true;
  }
  if (s->audio_only == 0) video::gpu_decoder_release(decoder);
  uint32_t references = 0;
  render::presenter_drop_device(v, &references);
  if (now < d.deadline) {
    d.next_retry = now + kRecoveryRetry;
    return true;
  }
  return present_fail(s, core::kPlayerStageDeviceRecovery, detail);
}

}  // namespace media::player
