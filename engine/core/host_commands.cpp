/*
 * Carries out commands on a host session, whether they arrive as text, as a numeric control or
 * from the engine's queue. Text goes through the voice parser with a context taken from the
 * session, while most numeric controls are turned into the same kind of intent and end in
 * host_execute_action. Times are in 100 ns units, and play, seek and a speed change without sound
 * move the paired media and host origins together so that the clock continues from the right
 * place. A snapshot command only raises a flag, which code holding the engine handle must clear
 * and act on. host_engine_step fixes the order: queued commands, heard text, the step itself, then
 * a snapshot still requested.
 */
#include "engine/core/host_commands.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/host_gpu_video.h"
#include "engine/core/host_snapshot.h"
#include "engine/core/host_step.h"

namespace media::core {

namespace {

using voice::ActionCode;
using voice::CommandResult;

constexpr int64_t kBannerTime = 15000000;  // 1.5 s
// Bounds the commands handled in one step; the rest stay queued for the next.
constexpr uint32_t kDrainLimit = 8;
// Must stay in ascending order, because the speed up and down search relies on it.
constexpr float kSpeedSteps[] = {0.5f, 0.75f, 1.0f, 1.25f, 1.5f, 1.75f, 2.0f, 2.5f, 3.0f, 4.0f};

// Uses the host time the session last recorded, not a fresh clock reading, so commands drained
// together share one moment.
int64_t now(const HostSession* s) { return host_media_time(s, s->last_host_time); }

// The seek target a control gives: not below 0, and below the duration when
// it is known. An unknown duration (below 1) limits only from below.
int64_t control_target(const HostSession* s, double seconds_from, double value) {
  // The start is in 100 ns units despite its name, and only value is in seconds. From 50,000,000
  // with value -10 the sum is -50,000,000, which becomes 0; with a duration of 600,000,000, a seek
  // to 90 s lands on 599,999,999. A NaN value also gives 0, because std::max keeps its first
  // argument.
  double t = std::max(0.0, seconds_from + value * 1e7);
  if (s->duration >= 1) t = std::min(t, static_cast<double>(s->duration - 1));
  return static_cast<int64_t>(t);
}

CommandResult set_speed(HostSession* s, float speed) {
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(speed >= 0.25f && speed <= 4.0f)) return CommandResult::OutOfRange;
  // Without sound the origins are moved to the present before the speed changes, so the new speed
  // applies only from here on. now() has to be read while the old origins and speed still stand.
  if (!s->audio_present) {
    s->origin_media_time = now(s);
    s->origin_host_time = s->last_host_time;
  }
  s->speed = speed;
  return CommandResult::Ok;
}

CommandResult set_zoom(HostSession* s, float zoom) {
  if (s->video_track_index < 0) return CommandResult::Unavailable;
  // Out-of-range zooms are clamped and still succeed, so zooming in at 8 stays at 8 and answers
  // Ok.
  zoom = std::clamp(zoom, 1.0f, 8.0f);
  s->view_zoom = zoom;
  if (zoom == 1.0f) {
    s->view_center_x = s->view_center_y = 0.5f;
  } else {
    // Keeps the visible part inside the picture. At zoom 4 a quarter of each side shows, so the
    // centre may lie from 0.125 to 0.875.
    const float lo = 0.5f / zoom, hi = 1.0f - 0.5f / zoom;
    s->view_center_x = std::clamp(s->view_center_x, lo, hi);
    s->view_center_y = std::clamp(s->view_center_y, lo, hi);
  }
  s->audio_zoom = zoom;
  s->audio_zoom_centre = s->view_center_x;
  return CommandResult::Ok;
}

// Output and reference holds on a GPU picture are given back separately, each only if held.
// Clearing the flags afterwards keeps a second call from releasing them twice.
void release_slot(HostSession* s, HostFrameSlot* slot) {
  if (s->gpu_decoding_active) {
    if (slot->gpu_output_held) s->config.host_gpu->release_output(slot->gpu_picture);
    if (slot->gpu_reference_held) s->config.host_gpu->release_reference(slot->gpu_picture);
  }
  slot->waiting = 0;
  slot->reference = 0;
  slot->gpu_output_held = 0;
  slot->gpu_reference_held = 0;
}

}  // namespace

void host_command_context(HostSession* s, voice::CommandContext* c) {
  voice::command_context_init(c);
  // An unknown duration becomes 0, and the position is then limited only from below.
  c->duration = s->duration > 0 ? s->duration : 0;
  const int64_t position = std::max<int64_t>(now(s), 0);
  c->position = s->duration > 0 ? std::min(position, s->duration) : position;
  c->volume = s->volume;
  c->muted = s->muted;
  c->paused = s->paused;
  c->seekable = !s->sensor_mode && input::container_can_seek(&s->reader) ? 1 : 0;
  const subtitles::SubtitleCueList& cues = s->subtitles.slots[s->subtitles.current_slot];
  c->has_subtitles = cues.count != 0 ? 1 : 0;
  c->audio_tracks = s->audio_entry_count;
  // The usable subtitle tracks, as the landed context counts them.
  uint32_t usable = 0;
  for (uint32_t i = 0; i < s->track_list_count; ++i) {
    if (s->track_list[i].kind == 3 && s->track_list[i].usable) ++usable;
  }
  c->subtitle_tracks = usable;
  // Chapters, cue search matches and the fix undo join here with their services.
}

// The context is rebuilt for each command, so a relative one starts from what the previous command
// left.
voice::CommandIntent host_submit_text_command(HostSession* s, const char* text, uint64_t length) {
  voice::CommandContext context;
  host_command_context(s, &context);
  return voice::command_parse_and_apply(&s->command_applier, text_view(text, length), context);
}

// Callback form of host_execute_action; the argument must be the HostSession itself.
voice::CommandResult host_intent_sink(void* argument, const voice::CommandIntent* intent) {
  return host_execute_action(static_cast<HostSession*>(argument), intent);
}

bool host_seek(HostSession* s, int64_t target) {
  if (s->sensor_mode || !input::container_can_seek(&s->reader)) return false;
  // Clamped here as well, since targets from parsed text do not pass through control_target.
  target = std::max<int64_t>(0, s->duration >= 1 ? std::min(target, s->duration - 1) : target);
  const int64_t before = now(s);
  // The new generation is stored only after the reader accepts it, so a refused seek leaves the
  // clock, decoders and undo position untouched.
  const uint32_t epoch = s->seek_generation + 1;
  if (!input::container_seek_epoch(&s->reader, target, epoch, 0)) return false;
  s->seek_generation = epoch;
  s->state = kHostSeeking;
  // The held sample belongs to the old position, and its lease must go back to the reader before
  // the flag is dropped.
  if (s->sample_held) {
    input::container_release_lease(&s->reader, &s->held_sample);
    s->sample_held = 0;
  }
  if (s->video_track_index >= 0) {
    // The flush reports the pictures it removed, but the list is not needed: all slots are
    // released just below.
    uint64_t removed[video::kH264DpbSize];
    uint32_t count = 0;
    if (s->video_track.codec == input::kCodecH264) {
      video::h264_flush(&s->h264, removed, video::kH264DpbSize, &count);
    } else {
      video::hevc_flush(&s->hevc, removed, video::kH264DpbSize, &count);
    }
  }
  for (HostFrameSlot& slot : s->slots) release_slot(s, &slot);
  // Comes after the slots have returned their pictures, so no hold from before the seek is left
  // for the reset.
  if (s->gpu_decoding_active) s->config.host_gpu->reset(epoch);
  s->origin_host_time = s->last_host_time;
  // The paused position moves too; otherwise Play after a seek during pause would jump back to the
  // old place.
  s->position = s->paused_position = s->origin_media_time = target;
  s->queued_picture_end = 0;
  // Only pictures end the hold; a file without them follows its sound at once.
  s->hold_until_picture = s->video_track_index >= 0 ? 1 : 0;
  s->input_ended = 0;
  s->audio_discontinuity = 1;
  s->video_discontinuity = 1;
  // The start and base times are written before the epoch is released, so a thread that acquires
  // the new epoch also sees the new times. Keep that store last.
  if (s->audio_present) {
    s->audio_start_time = target;
    s->queued_audio_end = 0;
    HostAudioEntry& e = s->audio_entries[s->audio_chosen];
    if (e.converter != nullptr) audio::resampler_reset(e.converter, 0.0);
    s->audio_base_time.store(target, std::memory_order_release);
    // Release: the pump flushes and the audio step resumes on the new epoch.
    s->requested_epoch.store(epoch, std::memory_order_release);
  }
  // Pictures from before the seek must not be compared with those after it, or the jump could pass
  // for a scene cut.
  s->luma_grid_previous = 0;
  player::scene_cut_detector_construct(&s->scene_cut);
  // Tracking is switched off here, with its banner, once it exists.
  s->command_memory.undo_position = before;
  s->command_memory.undo_valid = 1;
  return true;
}

voice::CommandResult host_execute_action(HostSession* s, const voice::CommandIntent* a) {
  switch (a->action) {
    case ActionCode::Play:
      // Restarting the host origin leaves the pause out of the clock: paused at 50,000,000 for 20
      // s, playback resumes at 50,000,000. Play while already playing changes nothing.
      if (s->paused) {
        s->position = s->origin_media_time = s->paused_position;
        s->origin_host_time = s->last_host_time;
        s->paused = 0;
      }
      return CommandResult::Ok;
    case ActionCode::Pause:
      if (!s->paused) {
        s->paused_position = now(s);
        s->paused = 1;
      }
      return CommandResult::Ok;
    case ActionCode::VolumeUp:
    case ActionCode::VolumeSet:
      // The intent carries the resulting volume, not a step. Raising or setting it also ends a
      // mute, while lowering it below keeps the mute.
      s->volume = a->volume;
      s->muted = 0;
      return CommandResult::Ok;
    case ActionCode::VolumeDown:
      s->volume = a->volume;
      return CommandResult::Ok;
    case ActionCode::Mute:
    case ActionCode::Unmute:
      s->muted = a->action == ActionCode::Mute ? 1 : 0;
      return CommandResult::Ok;
    case ActionCode::SeekRelative:
    case ActionCode::SeekAbsolute:
      // Both kinds of seek use the absolute target, so whoever builds a relative intent must have
      // worked it out already.
      return host_seek(s, a->target) ? CommandResult::Ok : CommandResult::Rejected;
    case ActionCode::SpeedUp:
    case ActionCode::SpeedDown: {
      const float speed = s->speed;
      // Speeding up stops at the first larger step; slowing down runs on and keeps the last
      // smaller one. From 1.1 that gives 1.25 or 1.0. The 0.001 margin keeps a speed already on a
      // step from choosing itself, and at 4.0 going up nothing is found, so the answer is
      // OutOfRange.
      float chosen = -1.0f;
      for (float step : kSpeedSteps) {
        if (a->action == ActionCode::SpeedUp && step > speed + 0.001f) {
          chosen = step;
          break;
        }
        if (a->action == ActionCode::SpeedDown && step < speed - 0.001f) chosen = step;
      }
      return chosen < 0 ? CommandResult::OutOfRange : set_speed(s, chosen);
    }
    case ActionCode::SpeedSet:
      return set_speed(s, a->speed);
    case ActionCode::ZoomIn:
      return set_zoom(s, s->view_zoom * 2.0f);
    case ActionCode::ZoomOut:
      return set_zoom(s, s->view_zoom * 0.5f);
    case ActionCode::ZoomReset:
      return set_zoom(s, 1.0f);
    case ActionCode::NightOn:
    case ActionCode::NightOff:
      if (!s->audio_present) return CommandResult::Unavailable;
      s->night_mode = a->action == ActionCode::NightOn ? 1 : 0;
      return CommandResult::Ok;
    case ActionCode::Snapshot:
      if (s->video_track_index < 0) return CommandResult::Unavailable;
      // The session cannot save without the engine handle, so Ok here means requested, not
      // written.
      s->snapshot_requested = 1;
      host_set_status_text(s, "Snapshot", kBannerTime);
      return CommandResult::Ok;
    default:
      // Chapters, cues, tracks, fixes, the view and tracking actions join
      // here with their services; the rest is not carried out in host mode.
      return CommandResult::Unavailable;
  }
}

voice::CommandResult host_apply_control(HostSession* s, uint32_t op, double value) {
  const bool seekable = !s->sensor_mode && input::container_can_seek(&s->reader);
  // Tested up front so that an unseekable source answers Unavailable; host_seek alone would lead
  // to Rejected.
  if ((op == MEDIA_CONTROL_SEEK || op == MEDIA_CONTROL_SEEK_RELATIVE) && !seekable) return CommandResult::Unavailable;
  voice::CommandIntent a = voice::command_intent_fresh();
  a.origin = ActionCode::None;
  switch (op) {
    case MEDIA_CONTROL_SEEK:
      a.action = ActionCode::SeekAbsolute;
      a.target = control_target(s, 0.0, value);
      break;
    case MEDIA_CONTROL_PAUSE:
      a.action = value == 0.0 ? ActionCode::Play : ActionCode::Pause;
      break;
    case MEDIA_CONTROL_VOLUME:
      a.action = ActionCode::VolumeSet;
      a.volume = static_cast<float>(value);
      break;
    case MEDIA_CONTROL_MUTE:
      a.action = value == 0.0 ? ActionCode::Unmute : ActionCode::Mute;
      break;
    case MEDIA_CONTROL_SPEED:
      a.action = ActionCode::SpeedSet;
      a.speed = static_cast<float>(value);
      break;
    case MEDIA_CONTROL_SEEK_RELATIVE:
      a.action = ActionCode::SeekRelative;
      a.delta = static_cast<int64_t>(value * 1e7);
      // A position below 0 counts as 0, so a relative seek before the start is measured from the
      // beginning.
      a.target = control_target(s, static_cast<double>(std::max<int64_t>(now(s), 0)), value);
      break;
    case MEDIA_CONTROL_SUBTITLE_TRACK:
      // Any negative value turns subtitles off and succeeds. The choice is made directly here,
      // because host_execute_action has no subtitle case.
      if (value < 0) {
        subtitles::host_subtitle_select(&s->subtitles, -1);
        return CommandResult::Ok;
      }
      return subtitles::host_subtitle_select(&s->subtitles, static_cast<int64_t>(value)) ? CommandResult::Ok
                                                                                          : CommandResult::NotFound;
    default:
      // The audio track choice joins here with the track switch; frame
      // steps and unknown operations are not carried out.
      return CommandResult::Unavailable;
  }
  return host_execute_action(s, &a);
}

void host_drain_commands(EngineHandle* engine) {
  HostSession* s = &engine->host;
  for (uint32_t n = 0; n < kDrainLimit; ++n) {
    // The record is only peeked at, so its text stays in place while the command runs.
    const auto* record = static_cast<const QueuedCommand*>(spsc_ring_peek(&engine->host_commands));
    if (record == nullptr) return;
    ++engine->commands_seen;
    bool done = false;
    // A control_op of 0 marks a text command.
    if (record->control_op != 0) {
      done = host_apply_control(s, record->control_op, record->control_value) == CommandResult::Ok;
    } else {
      const voice::CommandIntent intent = host_submit_text_command(s, record->text, record->text_length);
      done = intent.result == CommandResult::Ok;
      // The command's reported result then depends on the save, not just on the request having
      // been accepted.
      if (done && s->snapshot_requested) {
        s->snapshot_requested = 0;
        done = host_save_snapshot(engine, nullptr, nullptr) == MEDIA_OK;
      }
    }
    if (!done) ++engine->commands_refused;
    // Copied before the pop, after which the producer may reuse the record's slot.
    const uint32_t token = record->token;
    spsc_ring_pop(&engine->host_commands);
    auto* event = static_cast<EventSlot*>(spsc_ring_reserve(&engine->host_events));
    // With the event queue full the command has still run; only its report is lost. After three
    // losses the next event that fits carries 3 in dropped_before, and the count starts again from
    // 0.
    if (event == nullptr) {
      ++engine->host_events_dropped;
      continue;
    }
    std::memset(event, 0, sizeof *event);
    event->kind = MEDIA_EVENT_COMMAND_RESULT;
    event->token = token;
    event->failed_or_refused = done ? 0 : 1;
    event->dropped_before = engine->host_events_dropped;
    engine->host_events_dropped = 0;
    spsc_ring_commit(&engine->host_events);
  }
}

MediaResult host_engine_step(EngineHandle* engine, int64_t host_time) {
  HostSession* s = &engine->host;
  // Commands run before the step so that it already works with the new state; their times come
  // from the previously recorded host time.
  host_drain_commands(engine);
  host_drain_heard_text(s);
  const uint32_t r = host_step(s, host_time);
  // Picks up requests the drain did not settle, such as one raised by heard text. A failed save
  // does not change the step's result.
  if (s->snapshot_requested) {
    s->snapshot_requested = 0;
    host_save_snapshot(engine, nullptr, nullptr);
  }
  if (r == kHostStepRunning) return MEDIA_OK;
  // The end of playback is reported as MEDIA_NOTHING_AVAILABLE, apart from a failure, which also
  // leaves its stage in the last error.
  if (r == kHostStepEnded) return MEDIA_NOTHING_AVAILABLE;
  engine->last_error.stage = s->stage;
  return MEDIA_RUN_FAILED;
}

}  // namespace media::core
