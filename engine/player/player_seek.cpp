#include "engine/player/player_seek.h"

#include <cmath>
#include <cstring>

#include "engine/base/event_log.h"
#include "engine/player/player_events.h"
#include "engine/player/player_session.h"
#include "engine/player/player_status.h"
#include "engine/player/present_step.h"
#include "engine/player/run_loop.h"
#include "engine/render/presenter_queue.h"
#include "engine/render/status_texts.h"

namespace media::player {

namespace {

constexpr float kSpeedHold = 1.5f;
constexpr float kFrameEndHold = 1.0f;
constexpr uint32_t kSpeedTextBytes = 32;
constexpr uint16_t kSubScrub = 1;
constexpr uint16_t kSubContinuation = 2;
constexpr int64_t kFrameStepLimit = 100'000'000;  // 10 s: a step that has not landed is over

bool ring_e(const PlayerSession* s) { return s->rings.messages.header != nullptr; }

uint32_t worker_applied(const PlayerSession* s) {
  return s->counters.last_applied_generation.load(std::memory_order_relaxed);
}

// [0, duration - 1]; every target is 0 with an unknown duration.
int64_t clamp_target(const PlayerSession* s, int64_t target) {
  const int64_t duration = player_seek_duration(s);
  const int64_t last = duration > 0 ? duration - 1 : 0;
  return target > last ? last : target < 0 ? 0 : target;
}

int32_t milli_of(float speed) { return int32_t(std::lround(double(speed) * 1000.0)); }

}  // namespace

int64_t player_seek_duration(const PlayerSession* s) {
  return s->video_track.duration > 0 ? s->video_track.duration : s->duration;
}

int64_t player_position_now(const PlayerSession* s) {
  PresenterReadings readings;
  player_fill_readings(s, &readings);
  return player_position(s, readings, engine_clock_now(s));
}

bool player_seek_shown(const PlayerSession* s, uint32_t generation) {
  const render::PlayerView& v = s->view;
  if (v.landed_generation != generation) return false;
  return v.seek_landed.generation == generation ||
         engine_clock_now(s) - s->seek_state.request_time >= kSeekFlightLimit;
}

bool player_has_picture(const PlayerSession* s) { return s->audio_only == 0 && s->video_track.track_id != 0; }

void seek_state_init(SeekState* st) {
  std::memset(static_cast<void*>(st), 0, sizeof *st);
  st->pending_scrub_target = kTimeNone;
  st->last_scrub_target = kTimeNone;
  st->scrub_origin = kTimeNone;
}

namespace {

bool request_seek(PlayerSession* s, int64_t target, bool scrub, uint32_t extra_flags) {
  // 1.
  if (s->seek_generation == kSeekGenerationExhausted) return false;
  // 2.
  target = clamp_target(s, target);
  // 3.
  WorkerMessage* m = worker_message_reserve(&s->rings.messages);
  if (m == nullptr) return false;
  const uint32_t generation = s->seek_generation + 1;
  m->kind = kWorkerSeek;
  m->a = generation;
  m->b = target;
  // 4.
  const render::PlayerView& v = s->view;
  // A picture the presenter dropped as late has left its queue as surely as
  // one it showed: a target at or before it comes back only once the decoder
  // goes back, and a continuation would land on whatever is queued after it.
  int64_t passed = v.last_shown_pts;
  if (passed != kTimeNone && v.queue.popped != 0 && v.queue.last_popped_pts > passed) passed = v.queue.last_popped_pts;
  const bool continuation = s->config.forward_continuation != 0 && passed != kTimeNone && target > passed &&
                            (s->last_seek_target == kTimeNone || target > s->last_seek_target) &&
                            s->device_loss.state.load(std::memory_order_acquire) == kDeviceNormal;
  // 5.
  const int64_t now = engine_clock_now(s);
  // The presenter keeps what it holds only while queued seeks are on; a
  // continuation without them goes on from the decoder's position.
  const bool keep = continuation && s->config.queue_seek != 0;
  const int32_t kept = render::presenter_set_generation(
      &s->view, generation, now, target, keep,
      s->counters.last_reposition_generation.load(std::memory_order_relaxed));
  uint32_t flags = s->config.forward_continuation == 0 ? uint32_t{kSeekFromSyncSample} : 0u;
  if (continuation) {
    flags |= kSeekContinueForward;
    if (keep) flags |= kSeekQueued;
    if (kept == 1) flags |= kSeekContinueAnywhere;
    if (kept == 1 && v.keep_landing_converted != 0) flags |= kSeekLandingConverted;
  }
  const bool scrub_seek = scrub && s->config.scrub_preview != 0;
  if (scrub_seek) {
    flags |= kSeekScrub;
    if (s->seek_state.scrub_forward != 0) flags |= kSeekScrubExact;
  }
  m->flags = flags | extra_flags;
  // 6.
  if (!worker_message_commit(&s->rings.messages, &s->worker_waiting, &s->worker_event)) return false;
  // 7.
  SeekState& st = s->seek_state;
  s->seek_generation = generation;
  ++st.seeks_requested;
  st.in_flight = 1;
  st.request_time = now;
  s->last_seek_target = target;
  // 8.
  const uint16_t sub = scrub_seek ? kSubScrub : continuation ? kSubContinuation : 0;
  event_log_append(&s->presentation_log, now, kEventSeekRequested, sub, generation, uint64_t(target), 0);
  // 9.
  s->flush_generation = continuation ? generation : 0;
  s->flush_exact = scrub_seek ? 0 : 1;
  return true;
}

}  // namespace

bool player_request_seek(PlayerSession* s, int64_t target, bool scrub) { return request_seek(s, target, scrub, 0); }

bool player_request_seek_keep_sound(PlayerSession* s, int64_t target) {
  return request_seek(s, target, false, kSeekKeepSound);
}

bool player_seek_to(PlayerSession* s, int64_t target, bool scrub) {
  // 1.
  if (!ring_e(s) || s->seekable == 0) return false;
  // 2.
  player_service_scrub_seek(s);
  SeekState& st = s->seek_state;
  if (scrub) {
    // 3.
    if (st.scrub_active != 0) {
      if (target != st.last_scrub_target) st.scrub_forward = target > st.last_scrub_target ? 1 : 0;
    } else {
      const int64_t shown = s->view.last_shown_pts;
      st.scrub_forward = (shown == kTimeNone || target > shown) ? 1 : 0;
      st.scrub_origin = player_position_now(s);
    }
    st.scrub_active = 1;
    st.last_scrub_time = engine_clock_now(s);
    st.last_scrub_target = target;
    if (st.in_flight != 0) {
      if (st.pending != 0) ++st.replaced;
      st.pending_scrub_target = target;
      st.pending = 1;
      return true;
    }
  }
  // 4.
  if (st.pending != 0) {
    st.pending = 0;
    ++st.replaced;
  }
  // 5.
  if (scrub) return player_request_seek(s, target, true);
  // 6.
  const bool was_scrub = st.scrub_active != 0;
  s->preview_toast_shown = 0;
  st.scrub_active = 0;
  const int64_t origin = was_scrub ? st.scrub_origin : player_position_now(s);
  const bool on_its_way = was_scrub && s->seek_generation >= 2 && clamp_target(s, target) == s->last_seek_target &&
                          worker_applied(s) == s->seek_generation && !player_generation_was_preview(s, s->seek_generation);
  if (!on_its_way && !player_request_seek(s, target, false)) return false;
  // 7.
  voice::CommandMemory& memory = s->command_memory;
  memory.undo_position = origin;
  memory.undo_valid = 1;
  memory.complaint = 0;
  return true;
}

// An entry of the worker's preview table equal to its generation marks a
// keyframe preview.
bool player_generation_was_preview(const PlayerSession* s, uint32_t generation) {
  return generation != 0 &&
         s->counters.preview_table[generation & 15].load(std::memory_order_relaxed) == generation;
}

void player_service_scrub_seek(PlayerSession* s) {
  SeekState& st = s->seek_state;
  const uint32_t landed = s->view.landed_generation;
  const int64_t now = engine_clock_now(s);
  // 1. While dragging, a landing counts once its picture is on screen, not
  // once its conversion is done: the next scrub seek makes the queued
  // pictures stale, so a landing converted but not yet presented was thrown
  // away, and a drag whose landings all fell between a present and the next
  // request showed nothing until its release.
  const bool shown = st.scrub_active == 0 || s->view.seek_landed.generation == s->seek_generation;
  if (st.in_flight != 0 &&
      ((landed == s->seek_generation && shown) || now - st.request_time >= kSeekFlightLimit)) {
    st.in_flight = 0;
  }
  // 2.
  if (st.pending != 0 && st.in_flight == 0) {
    if (player_request_seek(s, st.pending_scrub_target, true)) st.pending = 0;
    return;
  }
  // 3.
  if (st.scrub_active != 0 && st.in_flight == 0 && st.pending == 0 && landed == s->seek_generation &&
      player_generation_was_preview(s, landed) && now - st.last_scrub_time >= kScrubExactDelay) {
    if (player_request_seek(s, s->last_seek_target, false)) ++st.exact_after_preview;
  }
}

bool player_set_paused(PlayerSession* s, bool paused) {
  // 1.
  if (!ring_e(s)) return false;
  if ((s->paused != 0) == paused) return true;
  // 2.
  WorkerMessage* m = worker_message_reserve(&s->rings.messages);
  if (m == nullptr) return false;
  m->kind = paused ? kWorkerPause : kWorkerPlay;
  if (!worker_message_commit(&s->rings.messages, &s->worker_waiting, &s->worker_event)) return false;
  // 3.
  if (s->cpu_sampling != 0) player_sample_cpu_times(s);
  s->paused = paused ? 1 : 0;
  s->view.paused = s->paused;
  player_keep_awake(s, !paused);
  // 4.
  event_log_append(&s->presentation_log, engine_clock_now(s), paused ? kEventPause : kEventResume, 0, 0,
                   uint64_t(player_position_now(s)), 0);
  return true;
}

bool player_set_speed(PlayerSession* s, float speed) {
  // 1.
  if (!(speed >= 0.25f && speed <= 4.0f) || !ring_e(s)) return false;
  // 2.
  const int32_t milli = milli_of(speed);
  if (milli != milli_of(s->speed)) {
    WorkerMessage* m = worker_message_reserve(&s->rings.messages);
    if (m == nullptr) return false;
    m->kind = kWorkerSpeed;
    m->a = uint32_t(milli);
    if (!worker_message_commit(&s->rings.messages, &s->worker_waiting, &s->worker_event)) return false;
    s->speed = float(milli) / 1000.0f;
    event_log_append(&s->presentation_log, engine_clock_now(s), kEventSpeed, 0, uint32_t(milli), 0, 0);
  }
  // 3. "Speed · 1.25×": the whole part, then the thousandths without
  // trailing zeros.
  char text[kSpeedTextBytes];
  render::TextBuilder b;
  render::text_builder_init(&b, text, sizeof text);
  render::text_append(&b, "Speed \xC2\xB7 ");
  render::text_append_number(&b, milli / 1000, 0);
  int32_t rest = milli % 1000;
  if (rest != 0) {
    uint32_t digits = 3;
    while (rest % 10 == 0) {
      rest /= 10;
      --digits;
    }
    char fraction[5] = {'.', '0', '0', '0', '\0'};
    for (uint32_t i = digits; i > 0; --i) {
      fraction[i] = char('0' + rest % 10);
      rest /= 10;
    }
    fraction[digits + 1] = '\0';
    render::text_append(&b, fraction);
  }
  render::text_append(&b, "\xC3\x97");
  player_show_status(s, core::text_view(text, b.length), kStatusIconView, 0, kSpeedHold);
  return true;
}

bool player_speed_at_end(const PlayerSession* s, int32_t direction) {
  for (float step : kSpeedTable) {
    if (direction >= 1 ? step > s->speed + 0.001f : step < s->speed - 0.001f) return false;
  }
  return true;
}

bool player_step_speed(PlayerSession* s, int32_t direction) {
  // 1.
  float found = -1.0f;
  if (direction >= 1) {
    for (float step : kSpeedTable) {
      if (step > s->speed + 0.001f) {
        found = step;
        break;
      }
    }
  } else {
    for (float step : kSpeedTable) {
      if (step < s->speed - 0.001f) found = step;
    }
  }
  // 2.
  if (found > 0.0f && found != s->speed) return player_set_speed(s, found);
  // 3.
  player_show_status(s, direction >= 1 ? "Speed \xC2\xB7 4\xC3\x97 is the fastest" : "Speed \xC2\xB7 0.25\xC3\x97 is the slowest",
                     kStatusIconRefusal, 1, kSpeedHold);
  return false;
}

bool player_step_frame(PlayerSession* s, int32_t direction) {
  // 1.
  if (!player_has_picture(s) || !ring_e(s) || s->seekable == 0 || s->view.last_shown_pts == kTimeNone) return false;
  // 2.
  if (s->paused == 0 && !player_set_paused(s, true)) return false;
  // 3.
  s->seek_state.pending_frame_steps += direction >= 1 ? 1 : -1;
  player_service_frame_step(s);
  return true;
}

void player_service_frame_step(PlayerSession* s) {
  SeekState& st = s->seek_state;
  // 1.
  if (st.frame_step_generation != 0) {
    // The next step starts from the picture shown, so it waits for the
    // landing picture itself. The seeks' 1 s flight limit is no bound here:
    // on a busy machine a step can take longer, and counting it as landed
    // while the picture before it is still up sent the next step to the
    // same picture again.
    const render::PlayerView& v = s->view;
    const uint32_t g = st.frame_step_generation;
    const bool landed = v.landed_generation == g && v.seek_landed.generation == g;
    if (!landed && engine_clock_now(s) - st.request_time < kFrameStepLimit) return;
    ++st.frame_steps_done;
    st.frame_step_generation = 0;
  }
  // 2.
  if (st.pending_frame_steps == 0) return;
  const int64_t shown = s->view.last_shown_pts;
  if (shown == kTimeNone) return;
  const bool forward = st.pending_frame_steps > 0;
  const int64_t step = s->view.last_shown_duration > 1 ? s->view.last_shown_duration : 1;
  // Back: the tick before this picture lies in the one before, unless the
  // two were rounded apart. Times and durations are each rounded down to
  // 100 ns, so a picture can end a tick short of the next one's start; one
  // tick back then fell in that gap and the step landed on this picture
  // again. Two ticks back lie inside the picture before.
  const int64_t back = shown >= 2 ? shown - 2 : shown - 1;
  const int64_t target = forward ? shown + step : back;
  // 3.
  const int64_t duration = player_seek_duration(s);
  if (target >= 0 && (duration <= 0 || target < duration)) {
    if (!player_seek_to(s, target, false)) return;
    st.frame_step_generation = s->seek_generation;
    st.pending_frame_steps += forward ? -1 : 1;
    return;
  }
  // 4.
  st.pending_frame_steps = 0;
  player_show_status(s, forward ? "Last picture" : "First picture", kStatusIconView, 0, kFrameEndHold);
}

void timecode_append_decimal(char* buffer, uint32_t* length, uint32_t capacity, uint64_t value, uint32_t minimum) {
  char digits[20];
  uint32_t n = 0;
  do {
    digits[n++] = char('0' + value % 10);
    value /= 10;
  } while (value != 0 && n < 19);
  while (n < minimum && n < 19) digits[n++] = '0';
  while (n > 0 && *length + 1 < capacity) buffer[(*length)++] = digits[--n];
  if (capacity != 0) buffer[*length < capacity ? *length : capacity - 1] = '\0';
}

void format_timecode(char* buffer, uint32_t* length, uint32_t capacity, int64_t time) {
  if (capacity == 0) return;
  const int64_t t = (time > 0 ? time : 0) + 500'000;
  const uint64_t s = uint64_t(t / 10'000'000);
  const uint64_t m = uint64_t(t / 600'000'000);
  const uint64_t tenths = uint64_t(t / 1'000'000) - 10 * s;
  if (m < 60) {
    timecode_append_decimal(buffer, length, capacity, m, 1);
  } else {
    const uint64_t h = uint64_t(t / 36'000'000'000);
    timecode_append_decimal(buffer, length, capacity, h, 1);
    if (*length + 1 < capacity) buffer[(*length)++] = ':';
    timecode_append_decimal(buffer, length, capacity, m - 60 * h, 2);
  }
  if (*length + 1 < capacity) buffer[(*length)++] = ':';
  timecode_append_decimal(buffer, length, capacity, s - 60 * m, 2);
  if (*length + 1 < capacity) buffer[(*length)++] = '.';
  timecode_append_decimal(buffer, length, capacity, tenths, 1);
  buffer[*length < capacity ? *length : capacity - 1] = '\0';
}

void pause_schedule_service(PlayerSession* s, PauseSchedule* schedule, int64_t elapsed) {
  const uint32_t start_ms = s->config.pause_at_ms;
  const uint32_t length_ms = s->config.pause_for_ms;
  if (length_ms == 0 || schedule->done != 0) return;
  const int64_t resume_at = (int64_t(start_ms) + int64_t(length_ms)) * 10'000;
  if (schedule->paused != 0) {
    if (elapsed >= resume_at && player_set_paused(s, false)) schedule->done = 1;
    return;
  }
  if (elapsed >= int64_t(start_ms) * 10'000 && player_set_paused(s, true)) {
    schedule->paused = 1;
    if (elapsed >= resume_at && player_set_paused(s, false)) schedule->done = 1;
  }
}

}  // namespace media::player
