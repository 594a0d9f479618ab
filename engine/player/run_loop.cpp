#include "engine/player/run_loop.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <immintrin.h>
#include <thread>

#include "engine/platform/clock/clock.h"
#include "engine/platform/status.h"
#include "engine/platform/thread/thread.h"
#include "engine/platform/window/execution_state.h"
#include "engine/platform/window/window_system.h"
#include "engine/player/ab_loop.h"
#include "engine/player/bookmarks.h"
#include "engine/player/player_events.h"
#include "engine/player/player_seek.h"
#include "engine/player/player_open.h"
#include "engine/player/player_scripts.h"
#include "engine/player/player_statistics.h"
#include "engine/player/player_services.h"
#include "engine/player/selftest_scenarios.h"
#include "engine/player/present_step.h"
#include "engine/player/run_measure.h"
#include "engine/player/snapshot_jobs.h"
#include "engine/render/presenter_overlays.h"
#include "engine/render/presenter_queue.h"
#include "engine/render/window_input.h"
#include "engine/render/window_thread.h"

namespace media::player {

namespace {

constexpr uint32_t kCallbackSteps = 8;
constexpr int64_t kOrdinaryShortest = 6000;  // 0.6 ms
constexpr int64_t kLate1ms = 10000;
constexpr int64_t kLate4ms = 40000;
constexpr uint32_t kWaitSliceMs = 100;  // "no time limit" is a re-wait in slices that rechecks stop
// The longest a pass that may not idle, or that is past due and held, sleeps
// before it looks again; the event and the GPU end it sooner.
constexpr int64_t kPollWait = 10000;  // 1 ms
constexpr int64_t kLoopSecond = 10000000;
constexpr float kAudioToastHold = 2.5f;
constexpr uint8_t kIconAudio = 5;
constexpr uint8_t kRunLoopIconInfo = 4;

enum WakeSource : uint32_t {
  kWakeNone = 0,
  kWakeTimer = 1,
  kWakeEvent = 2,
  kWakeGpu = 3,
  kWakeWindow = 4,
  kWakeSliceEnd = 5,
};

// Relaxed: set by a test before the run, read by the presentation thread.
std::atomic<RunLoopClock> g_run_loop_clock{nullptr};
// Relaxed as well: set before the run, read by the presentation thread.
std::atomic<RunLoopPassHook> g_pass_hook{nullptr};
std::atomic<void*> g_pass_hook_context{nullptr};

int64_t loop_now(const PlayerSession* s) {
  const RunLoopClock clock = g_run_loop_clock.load(std::memory_order_relaxed);
  return clock != nullptr ? clock() : engine_clock_now(s);
}

bool run_loop_stage_set(const PlayerSession* s) { return s->stage.load(std::memory_order_acquire) != 0; }

// Pass step 11: the held frame records, oldest first, to the open
// configuration's frame callback on this thread.
void player_deliver_held_frames(PlayerSession* s) {
  const PlayerFrameCallback callback = s->config.frame_callback;
  const uint32_t held = s->frame_held_count;
  s->frame_held_count = 0;
  if (callback == nullptr) return;
  for (uint32_t i = 0; i < held; ++i) callback(s->config.frame_callback_context, &s->frame_held[i]);
}

void show_toast(PlayerSession* s, const char* text, uint8_t icon, uint8_t tone, float hold) {
  render::status_toast_show(&s->view, core::text_view(text, std::strlen(text)), icon, tone, hold);
}

void post_run_started(PlayerSession* s, int64_t now) {
  PlayerEventRecord e{};
  e.kind = kPlayerEventRunStarted;
  e.clock = now;
  e.duration = s->duration;
  e.width = s->display_width;
  e.height = s->display_height;
  player_event_push(s, e);
}

void post_run_ended(PlayerSession* s, int64_t now, bool window_closed) {
  PlayerEventRecord e{};
  e.kind = kPlayerEventRunEnded;
  e.clock = now;
  PresenterReadings readings;
  player_fill_readings(s, &readings);
  e.position = player_position(s, readings, now);
  e.duration = s->duration;
  const uint32_t stage = s->stage.load(std::memory_order_acquire);
  if (stage == core::kPlayerStageRunLimit) {
    e.reason = kRunEndLimit;
  } else if (stage != 0) {
    e.reason = kRunEndFailed;
    e.failed_or_refused = 1;
  } else if (s->stop_requested.load(std::memory_order_acquire) != 0) {
    e.reason = kRunEndStopped;
  } else if (window_closed) {
    e.reason = kRunEndWindowClosed;
  } else {
    e.reason = kRunEndMedia;
  }
  player_event_push(s, e);
}

// End step 4: the worker gets at most 10 s to see stop.
void stop_worker(PlayerSession* s) {
  s->stop.exchange(1);
  core::spsc_wake_consumer(&s->worker_waiting, &s->worker_event);
  const int64_t start = loop_now(s);
  while (s->worker_stopped.load(std::memory_order_acquire) == 0) {
    if (loop_now(s) - start > kWorkerStopLimit) {
      player_set_failure(s, core::kPlayerStageWorkerStop, 0);
      return;
    }
    std::this_thread::yield();
    _mm_pause();
  }
}

// A wait in slices: the first handle that fires, or kWaitTimeout once stop
// or a stage is set between slices.
uint32_t wait_in_slices(PlayerSession* s, const platform::WaitHandle* handles, uint32_t count) {
  for (;;) {
    const uint32_t r = platform::wait_any(handles, count, kWaitSliceMs);
    if (r != platform::kWaitTimeout) return r;
    if (s->stop_requested.load(std::memory_order_acquire) != 0 || run_loop_stage_set(s)) return platform::kWaitTimeout;
  }
}

// Reasons to leave the wait at once: the loop is about to end.
bool must_leave(PlayerSession* s) {
  return run_loop_stage_set(s) || s->stop_requested.load(std::memory_order_acquire) != 0;
}

bool must_not_wait(PlayerSession* s) {
  const render::PlayerView& v = s->view;
  if (must_leave(s)) return true;
  if (v.landed_generation != s->seek_generation) return true;  // a seek in flight
  if (s->paused == 0 && s->playback_start.load(std::memory_order_relaxed) == 0) return true;
  if (s->device_loss.recovering != 0 || s->device_loss.state.load(std::memory_order_acquire) != kDeviceNormal) {
    return true;
  }
  const SeekState& seek = s->seek_state;
  if (seek.pending_frame_steps != 0 || seek.frame_step_generation != 0 || seek.pending != 0) return true;
  if (s->flush_generation != 0 || v.redraw_requested != 0) return true;
  if (s->adjacent_request != 0) return true;
  return s->stop_requested.load(std::memory_order_acquire) != 0;
}

// What the passes achieved so far: a pass after which this did not move
// changed nothing.
uint64_t presentation_progress(const PlayerSession* s) {
  const render::PlayerView& v = s->view;
  return s->pictures_taken + v.presented_count + v.late_drop_count + v.stale_drop_count + uint64_t(v.last_redraw) +
         v.requeue_count;
}

}  // namespace

void player_set_run_loop_clock(RunLoopClock clock) { g_run_loop_clock.store(clock, std::memory_order_relaxed); }

void player_set_run_loop_pass_hook(RunLoopPassHook hook, void* context) {
  g_pass_hook_context.store(context, std::memory_order_relaxed);
  g_pass_hook.store(hook, std::memory_order_relaxed);
}

uint32_t presentation_last_wake(const PlayerSession* s) { return s->pacing.last_wake; }

void presentation_wake(PlayerSession* s) { core::spsc_wake_consumer(&s->presentation_waiting, &s->presentation_event); }

void player_present_callback(void* context) {
  auto* s = static_cast<PlayerSession*>(context);
  for (uint32_t i = 0; i < kCallbackSteps; ++i) {
    if (run_loop_stage_set(s)) return;
    bool ended = false;
    if (!player_present_step(s, &ended)) return;
    if (core::spsc_ring_peek(&s->rings.decoded_frames) == nullptr) return;
  }
}

void player_keep_awake(PlayerSession* s, bool on) {
  if ((s->keep_awake_on != 0) == on) return;
  const uint32_t display = s->audio_only != 0 ? 0 : platform::kExecutionDisplayRequired;
  if (on) {
    const uint32_t before =
        platform::execution_state_set(platform::kExecutionContinuous | platform::kExecutionSystemRequired | display);
    s->execution_state_saved = before != 0 ? before : platform::kExecutionContinuous;
    s->keep_awake_on = 1;
    return;
  }
  s->execution_state_last = platform::execution_state_set(s->execution_state_saved | platform::kExecutionContinuous);
  platform::execution_state_set(platform::kExecutionSystemRequired | display);
  s->keep_awake_on = 0;
}

void presentation_wait(PlayerSession* s) {
  PacingCounters& c = s->pacing;
  render::PlayerView* v = &s->view;
  c.last_wake = kWakeNone;
  // 1. Without the timer the loop spins.
  if (s->presentation_timer.fd < 0) {
    ++c.without_timer;
    return;
  }
  // 2. Passes that may not idle still do not spin: they sleep at most a
  // poll's length, and the presentation event (a frame, a command, stop)
  // ends that sooner.
  if (must_leave(s)) {
    ++c.not_idle;
    return;
  }
  const uint64_t progress = presentation_progress(s);
  const bool unchanged = progress == c.progress_seen;
  c.progress_seen = progress;
  const int64_t now = engine_clock_now(s);
  const bool busy = must_not_wait(s);
  if (busy) ++c.not_idle;
  // 3. The due time: the presenter's wake, or an earlier script deadline
  // during the presenter's long idle.
  int64_t due = busy ? now + kPollWait : v->wake_deadline;
  if (!busy && v->wake_idle != 0 && s->next_script_deadline != kTimeNone && s->next_script_deadline < due) {
    due = s->next_script_deadline > now ? s->next_script_deadline : now;
  }
  // 4. The handles.
  platform::WaitHandle handles[5];
  uint32_t count = 0;
  handles[count++] = platform::waitable_timer_wait_handle(&s->presentation_timer);
  handles[count++] = platform::event_wait_handle(&s->presentation_event);
  int32_t window_index = -1;
  if (v->window_thread_mode != 0 && v->win.input_event.fd >= 0) {
    window_index = int32_t(count);
    handles[count++] = platform::event_wait_handle(&v->win.input_event);
  }
  // 5. A frame at the head of ring C.
  int32_t gpu_index = -1;
  const auto* head = static_cast<const video::DecodedFrame*>(core::spsc_ring_peek(&s->rings.decoded_frames));
  // A full ring D keeps the frame in ring C whatever the presenter could do:
  // nothing on the GPU to wait for then, the worker empties the ring.
  bool returns_full = false;
  if (head != nullptr) {
    returns_full = core::spsc_ring_reserve(&s->rings.returned_pictures) == nullptr;
    if (!returns_full) core::spsc_ring_cancel_reserve(&s->rings.returned_pictures);
  }
  if (head != nullptr && !returns_full) {
    if ((head->flags & video::kFrameNotForOutput) != 0) {
      ++c.work_at_hand;
      return;
    }
    const uint8_t kind = render::presenter_gpu_wait_kind(v, *head, s->gpu_decoder_in_use);
    if (kind == render::kWaitNone) {
      ++c.work_at_hand;
      return;
    }
    if (kind != render::kWaitNothing) {
      if (s->gpu_wait_event.fd < 0 ||
          !render::presenter_arm_gpu_wait(v, kind, *head, s->gpu_decoder_in_use, &s->gpu_wait_event)) {
        ++c.work_at_hand;
        return;
      }
      gpu_index = int32_t(count);
      handles[count++] = platform::event_wait_handle(&s->gpu_wait_event);
    }
  }
  // 6. The A-B loop's point B.
  bool precise = !busy && v->wake_precise != 0;
  const int64_t loop_due = loop_point_due(s, now);
  const bool loop_governs = loop_due < due;
  if (loop_governs) {
    due = loop_due;
    precise = true;
  }
  // 7.
  int64_t ahead = due - now;
  if ((!busy || loop_governs) && (precise ? ahead <= s->pace_spin_limit : ahead <= kOrdinaryShortest)) {
    if (ahead < 0) {
      ++c.past_due;
    } else if (precise) {
      ++c.too_short_precise;
    } else {
      ++c.too_short_ordinary;
    }
    // Past due after a pass that changed nothing: the presenter is held (by
    // its conversion, a busy back buffer, the frame latency, or a clock that
    // gives no due time). Returning at once spun until that ended; instead
    // sleep until the presentation fence moves, at most a poll.
    if (ahead >= 0 || !unchanged) return;
    ++c.held_polls;
    if (gpu_index < 0 && s->gpu_wait_event.fd >= 0 && render::presenter_arm_progress_wait(v, &s->gpu_wait_event)) {
      gpu_index = int32_t(count);
      handles[count++] = platform::event_wait_handle(&s->gpu_wait_event);
    }
    due = now + kPollWait;
    ahead = kPollWait;
    precise = false;
  } else if (busy) {
    ++c.busy_polls;
  }
  const int64_t wake = precise ? due - s->pace_spin_lead : due;
  // 8.
  if (!platform::waitable_timer_set_relative(&s->presentation_timer, wake - now, 0)) {
    ++c.without_timer;
    return;
  }
  int32_t queue_index = -1;
  if (v->wake_frame_waiting == 0 && !loop_governs && v->window_thread_mode == 0 && v->win.system != nullptr) {
    platform::WaitHandle queue{-1, platform::WaitKind::None};
    if (platform::window_queue_wait_handle(v->win.system, &queue) && queue.fd >= 0) {
      queue_index = int32_t(count);
      handles[count++] = queue;
    }
  }
  core::spsc_waiter_prepare(&s->presentation_waiting);
  if ((head == nullptr && core::spsc_ring_peek(&s->rings.decoded_frames) != nullptr) ||
      core::spsc_ring_peek(&s->commands) != nullptr ||
      voice::heard_text_peek_player(&s->voice.heard) != nullptr) {
    core::spsc_waiter_finish(&s->presentation_waiting);
    waitable_timer_cancel(&s->presentation_timer);
    ++c.work_at_hand;
    return;
  }
  // 9.
  const int64_t before = engine_clock_now(s);
  const uint32_t r = wait_in_slices(s, handles, count);
  core::spsc_waiter_finish(&s->presentation_waiting);
  const int64_t after = engine_clock_now(s);
  ++c.done;
  c.wait_total += after - before;
  if (s->paused != 0) {
    ++c.paused_waits;
    if (v->wake_idle != 0) ++c.paused_idle_waits;
  }
  // 10.
  const int32_t fired = r == platform::kWaitTimeout || r == platform::kWaitFailed ? -1 : int32_t(r - platform::kWaitObject0);
  if (fired != 0) {
    platform::waitable_timer_cancel(&s->presentation_timer);
    ++c.woken_early;
    c.last_wake = fired < 0 ? kWakeSliceEnd
                  : fired == 1 ? kWakeEvent
                  : fired == gpu_index ? kWakeGpu
                  : (fired == window_index || fired == queue_index) ? kWakeWindow
                                                                     : kWakeSliceEnd;
    return;
  }
  c.last_wake = kWakeTimer;
  if (!precise) return;
  ++c.precise;
  const int64_t lateness = after - wake;
  c.lateness_total += lateness;
  if (lateness > c.lateness_largest) c.lateness_largest = lateness;
  if (lateness > kLate1ms) ++c.late_1ms;
  if (lateness > kLate4ms) ++c.late_4ms;
  if (after > due) {
    ++c.overshoots;
    c.overshoot_total += after - due;
    if (after - due > c.overshoot_largest) c.overshoot_largest = after - due;
  }
}

bool player_run_loop(PlayerSession* s) {
  // Start 1.
  if (s->worker_ready.load(std::memory_order_acquire) == 0 || s->main_arena == nullptr ||
      s->main_arena->frozen == 0) {
    return false;
  }
  // Start 2: the resume seek.
  const int64_t resume_at = player_resume_target(s);
  if (resume_at >= 1 && s->seekable != 0 && player_request_seek(s, resume_at, false)) {
    s->resume_applied = 1;
    s->resume_target = resume_at;
    s->resume_generation = s->seek_generation;
  }
  // The presentation thread is the host's: raised above normal for the run
  // where the process may raise (else it stays normal, still above the CPU
  // GPU's pool), and given its level back at the end.
  const platform::ThreadPriority host_priority = platform::thread_priority_current();
  platform::thread_set_priority_current(platform::ThreadPriority::AboveNormal);
  // Start 3. (The presenter's run-start words join with the statistics.)
  const int64_t start = engine_clock_now(s);
  s->run_start = start;
  s->pass_wait_end = start;
  s->presentation_thread.store(platform::window_current_thread_id(), std::memory_order_relaxed);
  s->run.exchange(1);
  // 4.
  post_run_started(s, start);
  // 5.
  player_keep_awake(s, s->paused == 0);
  if (s->bookmarks.count != 0) bookmark_marks_update(s);
  // 6.
  if (s->audio_state == 2) {
    char text[128];
    player_audio_refusal_text(s, text, sizeof text);
    show_toast(s, text, kIconAudio, 1, kAudioToastHold);
  }
  // 7.
  player_show_resume_banner(s, s->resume_applied != 0 ? s->resume_target : 0);
  // 8: the scripted commands and keys, and the pause schedule.
  player_scripts_start(s);
  selftest_start(s);
  PauseSchedule pause_schedule{};
  s->audio_device_generation_seen = s->audio.device_generation.load(std::memory_order_relaxed);
  const int64_t run_start_hooked = loop_now(s);
  bool window_closed = false;
  // 9.
  s->presentation_passes.fetch_add(1, std::memory_order_relaxed);
  s->presentation_stage.store(kThreadStageWaiting, std::memory_order_relaxed);
  while (!run_loop_stage_set(s)) {
    // Pass 1.
    const int64_t pumping = engine_clock_now(s);
    const uint32_t pumped = render::window_pump_messages(&s->view);
    player_note_message_pass(s, engine_clock_now(s) - pumping);
    if (pumped == 0) {
      window_closed = true;
      break;
    }
    s->presentation_stage.store(kThreadStageServices, std::memory_order_relaxed);
    // 2: the player program opens the next or previous file.
    if (s->adjacent_request != 0) break;
    // 3.
    player_service_frame_step(s);
    // The resume seek's landing, once its picture is shown.
    if (s->resume_generation != 0 && s->resume_landed == 0 && player_seek_shown(s, s->resume_generation)) {
      s->resume_landed = 1;
      s->resume_landed_pts = s->view.seek_landed.pts;
      s->resume_landed_duration = s->view.seek_landed.duration;
      s->resume_landing_latency = s->view.seek_landed.latency;
    }
    player_seek_landings_update(s);
    // 4: the statistics panel follows the session while it is shown.
    player_service_statistics(s, engine_clock_now(s));
    // 5: the self-test scenarios, then the scripted commands and keys.
    if (const RunLoopPassHook hook = g_pass_hook.load(std::memory_order_relaxed)) {
      hook(s, g_pass_hook_context.load(std::memory_order_relaxed));
    }
    selftest_run_steps(s, engine_clock_now(s) - start);
    player_run_scripts(s, engine_clock_now(s) - start);
    if (s->playback_start.load(std::memory_order_relaxed) != 0) {
      const int64_t spent = engine_clock_now(s) - s->pass_wait_end;
      s->pass_total += spent;
      s->pass_count += 1;
      if (spent > s->pass_largest) {
        s->pass_largest = spent;
        // The clock runs on past the last sound by the device's latency.
        const int64_t at = s->view.ui_position;
        s->pass_largest_pts = s->duration > 0 && at > s->duration ? s->duration : at;
      }
    }
    // 6.
    pause_schedule_service(s, &pause_schedule, loop_now(s) - run_start_hooked);
    // 7.
    player_drain_commands(s);
    player_drain_heard_text(s);
    render::window_take_requested_size(&s->view);
    s->zoom_copy = s->view.conversion.zoom;
    s->centre_x_copy = s->view.conversion.centre_x;
    int64_t now = engine_clock_now(s);
    PresenterReadings readings;
    player_fill_readings(s, &readings);
    player_publish_state(s, readings, now);
    // 8.
    if (s->stop_requested.load(std::memory_order_acquire) != 0) break;
    // 9.
    const uint32_t generation = s->audio.device_generation.load(std::memory_order_relaxed);
    if (generation != s->audio_device_generation_seen) {
      s->audio_device_generation_seen = generation;
      show_toast(s, "Audio \xC2\xB7 now on the default output device", kRunLoopIconInfo, 0, kAudioToastHold);
    }
    // 10.
    s->presentation_stage.store(kThreadStageStream, std::memory_order_relaxed);
    bool ended = false;
    if (!player_present_step(s, &ended)) break;
    // 11.
    player_deliver_held_frames(s);
    // 12: the loop, snapshot, tracking and sound-steering services.
    s->presentation_stage.store(kThreadStageServices, std::memory_order_relaxed);
    player_service_loop(s, ended);
    player_service_snapshot(s);
    player_service_tracking(s);
    player_service_look_at_sound(s);
    // 13.
    now = engine_clock_now(s);
    if (s->open_timings.first_picture == 0 && (s->view.picture_shown != 0 || s->view.presented_count != 0)) {
      s->open_timings.first_picture = now - start;
    }
    // 14: an A-B loop wraps at the media's end instead, and a script that
    // still has commands, keys or seeks to come keeps the run going past it.
    if (ended && s->loop.state != 2 && player_scripts_done(s) && !selftest_holds_end(s)) break;
    // 15: the self-test's captures and early ends.
    if (selftest_service_end(s, engine_clock_now(s) - start)) break;
    player_service_scrub_seek(s);
    // 16.
    if (s->config.run_limit_s != 0 && loop_now(s) - run_start_hooked > int64_t(s->config.run_limit_s) * kLoopSecond) {
      player_set_failure(s, core::kPlayerStageRunLimit, 0);
      break;
    }
    // 17: CPU sampling once sound has started.
    if (s->playback_start.load(std::memory_order_relaxed) != 0 && s->cpu_sampling == 0) {
      s->cpu_sampling = 1;
      player_sample_cpu_times(s);
    }
    // 18.
    s->next_script_deadline =
        s->config.run_limit_s != 0 ? start + int64_t(s->config.run_limit_s) * kLoopSecond + 10000 : INT64_MAX;
    if (s->config.pause_for_ms != 0 && pause_schedule.done == 0) {
      const int64_t step_ms = int64_t(s->config.pause_at_ms) +
                              (pause_schedule.paused != 0 ? int64_t(s->config.pause_for_ms) : 0);
      const int64_t at = start + step_ms * 10000;
      if (at < s->next_script_deadline) s->next_script_deadline = at;
    }
    const int64_t script_due = player_next_script_deadline(s);
    if (script_due < s->next_script_deadline) s->next_script_deadline = script_due;
    // 19.
    presentation_wait(s);
    s->pass_wait_end = engine_clock_now(s);
    s->presentation_passes.fetch_add(1, std::memory_order_relaxed);
    s->presentation_stage.store(kThreadStageWaiting, std::memory_order_relaxed);
  }
  // End 1.
  s->presentation_stage.store(kThreadStageStoppingWorker, std::memory_order_relaxed);
  // The voice thread stops listening once the run is over.
  s->voice_stop.exchange(1);
  if (s->cpu_sampling != 0) player_sample_cpu_times(s);
  // 2.
  player_keep_awake(s, false);
  // 3, 4.
  stop_worker(s);
  // Records held by the last steps (the window's presentation callback
  // among them) still reach the host.
  player_deliver_held_frames(s);
  // The last steps may have presented pictures after the pass published its
  // state: what a caller reads after the run counts them too.
  {
    PresenterReadings readings;
    player_fill_readings(s, &readings);
    player_publish_state(s, readings, engine_clock_now(s));
  }
  // 5.
  player_resume_store(s);
  // 6.
  post_run_ended(s, engine_clock_now(s), window_closed);
  s->presentation_thread.store(0, std::memory_order_relaxed);
  platform::thread_set_priority_current(host_priority);
  return !run_loop_stage_set(s);
}

}  // namespace media::player
