/*
 * Carries traffic between the presentation thread and the caller through single-producer rings. On
 * the presentation thread, the drain answers queued commands with result events, the publish step
 * compares the player with what it last reported and pushes events for the differences, and the
 * frame hook records each presented picture. The caller's side polls events and frames and posts
 * commands, which wake the presentation thread. Every producer here gives up rather than waits
 * when its ring is full, and lost events and frames are counted. Change detection rests on
 * remembered values in the session, so each step updates its memory as it reports.
 */
#include "engine/player/player_events.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <numeric>

#include "engine/audio/spectrum_analyser.h"
#include "engine/base/command_ring.h"

namespace media::player {

namespace {

constexpr uint32_t kDrainPerPass = 8;

// Clearing the whole record first leaves the fields a kind does not use, such as token and target,
// at zero.
PlayerEventRecord event_with_state(const PlayerSession* s, uint32_t kind, int64_t now, int64_t position) {
  PlayerEventRecord e;
  std::memset(&e, 0, sizeof e);
  e.kind = kind;
  e.clock = now;
  e.position = position;
  e.duration = s->duration;
  e.paused = s->paused != 0 ? 1 : 0;
  e.muted = s->muted > 0 ? 1 : 0;
  e.volume = s->volume;
  e.speed = s->speed;
  return e;
}


// Rounds to the nearest integer, halves away from zero: a zoom of 1.25 with scale 100 gives 125.
int64_t round_scaled(float v, double scale) { return int64_t(std::llround(double(v) * scale)); }

}  // namespace

void player_event_push(PlayerSession* s, const PlayerEventRecord& record) {
  auto* slot = static_cast<PlayerEventRecord*>(core::spsc_ring_reserve(&s->events));
  if (slot == nullptr) {
    ++s->events_dropped;
    return;
  }
  std::memcpy(slot, &record, 80);
  // Written after the copy, so whatever the record held here is replaced. After three failed
  // pushes, the next one that fits carries 3 and the count restarts at 0.
  slot->dropped_before = s->events_dropped;
  s->events_dropped = 0;
  core::spsc_ring_commit(&s->events);
}

bool player_poll_event(PlayerSession* s, PlayerEventRecord* out) {
  const void* slot = core::spsc_ring_peek(&s->events);
  if (slot == nullptr) return false;
  std::memset(out, 0, sizeof *out);
  std::memcpy(out, slot, 80);
  // Popped only after the copy, because the producer may reuse the slot from then on.
  core::spsc_ring_pop(&s->events);
  return true;
}

void player_event_to_public(const PlayerEventRecord& r, MediaEvent* out) {
  out->struct_size = sizeof(MediaEvent);
  out->kind = r.kind;
  out->clock = r.clock;
  out->position = r.position;
  out->duration = r.duration;
  out->target = r.target;
  out->token = r.token;
  out->result = 0;
  // Only command results and run ends turn the failure mark into a result; other kinds report 0
  // whatever the mark holds.
  if (r.kind == kPlayerEventCommandResult && r.failed_or_refused > 0) out->result = MEDIA_BUSY;
  if (r.kind == kPlayerEventRunEnded && r.failed_or_refused > 0) out->result = MEDIA_RUN_FAILED;
  out->paused = r.paused;
  out->muted = r.muted;
  out->volume = r.volume;
  out->speed = r.speed;
  out->width = r.width;
  out->height = r.height;
  out->reason = r.reason;
  out->dropped_before = r.dropped_before;
}

bool player_poll_frame(PlayerSession* s, MediaFrameInfo* out) {
  if (s->frame_ring == nullptr || s->frame_ring->header == nullptr) return false;
  const void* slot = core::spsc_ring_peek(s->frame_ring);
  if (slot == nullptr) return false;
  std::memcpy(out, slot, sizeof *out);
  core::spsc_ring_pop(s->frame_ring);
  return true;
}

namespace {

// Operation 0 marks a text command, and the drain tells texts from controls by it alone.
bool post_slot(PlayerSession* s, const char* text, uint32_t length, uint32_t op, double value, uint32_t token) {
  if (length >= core::kCommandTextBytes) return false;
  if (core::command_ring_fill(&s->commands, text, length, op, value, token) == nullptr) return false;
  return core::spsc_ring_commit_and_wake(&s->commands, &s->presentation_waiting, &s->presentation_event);
}

}  // namespace

bool player_post_command(PlayerSession* s, const char* text, uint32_t length, uint32_t token) {
  if (text == nullptr && length != 0) return false;
  return post_slot(s, text, length, 0, 0.0, token);
}

bool player_post_control(PlayerSession* s, uint32_t operation, double value, uint32_t token) {
  return post_slot(s, nullptr, 0, operation, value, token);
}

voice::CommandIntent player_command_text(PlayerSession* s, core::TextView text) {
  return voice::command_parse_and_apply(&s->command_applier, text, player_command_context(s));
}

// With 12 commands queued, 8 are answered in this pass and 4 wait for the next, so a burst cannot
// hold up presentation.
void player_drain_commands(PlayerSession* s) {
  for (uint32_t i = 0; i < kDrainPerPass; ++i) {
    auto* slot = static_cast<core::QueuedCommand*>(core::spsc_ring_peek(&s->commands));
    if (slot == nullptr) return;
    voice::CommandResult result;
    if (slot->control_op == 0) {
      // The view points into the ring slot, so the slot must stay unpopped until the command has
      // been applied.
      const core::TextView text{reinterpret_cast<const uint8_t*>(slot->text), slot->text_length};
      result = player_command_text(s, text).result;
    } else {
      result = player_apply_control(s, slot->control_op, slot->control_value);
    }
    PlayerEventRecord e;
    std::memset(&e, 0, sizeof e);
    e.kind = kPlayerEventCommandResult;
    e.clock = engine_clock_now(s);
    e.token = slot->token;
    e.failed_or_refused = result != voice::CommandResult::Ok ? 1 : 0;
    core::spsc_ring_pop(&s->commands);
    player_event_push(s, e);
  }
}

int64_t player_position(const PlayerSession* s, const PresenterReadings& readings, int64_t now) {
  // Generation 1 is the start of playback, not a seek, so it never counts as in flight. With
  // generation 5 wanted, 4 landed and a target of 300000000, the answer is 30 s, which keeps the
  // position from jumping back while the seek runs.
  const bool in_flight = s->seek_generation >= 2 && readings.landed_generation != s->seek_generation;
  if (in_flight && s->last_seek_target != kTimeNone) return s->last_seek_target;
  if (s->paused == 0) {
    audio::AudioClockReading clock;
    // A clock still anchored for an older generation would give a time from before the seek, so it
    // is passed over for the last picture's time.
    if (audio::audio_clock_media_time_at(&s->audio_clock, now, &clock) == audio::kAudioClockOk &&
        clock.seek_generation == s->seek_generation) {
      return clock.media_time;
    }
  }
  return readings.ui_position;
}

void player_publish_state(PlayerSession* s, const PresenterReadings& r, int64_t now) {
  s->readings = r;
  PublishedState& p = s->published;
  const int64_t position = player_position(s, r, now);
  const uint8_t paused = s->paused != 0 ? 1 : 0;
  const uint8_t muted = s->muted > 0 ? 1 : 0;
  p.position = position;
  p.duration = s->duration;
  // Bit 0 is paused and bit 1 muted, so both together give 3; player_copy_state unpacks them.
  p.flags = uint32_t(paused) | uint32_t(muted) << 1;
  p.pictures_presented = r.pictures_presented;
  p.pictures_dropped = r.pictures_dropped;
  p.audio_track_id = s->current_audio_track_id;
  p.subtitle_track_id = s->subtitle_track_id;
  p.volume = s->volume;
  p.speed = s->speed;

  // The first pass sends a state event even when nothing changed, which gives the caller a
  // starting point. Pause and resume edges count only after that pass.
  if (p.published_once == 0 || paused != p.last_paused || muted != p.last_muted || s->volume != p.last_volume ||
      s->speed != p.last_speed) {
    const bool now_paused = p.published_once != 0 && p.last_paused == 0 && paused != 0;
    const bool resumed = p.published_once != 0 && p.last_paused != 0 && paused == 0;
    player_event_push(s, event_with_state(s, kPlayerEventState, now, position));
    p.published_once = 1;
    p.last_paused = paused;
    p.last_muted = muted;
    p.last_volume = s->volume;
    p.last_speed = s->speed;
    // Periodic position events stop during a pause, so this one tells the caller where playback
    // stopped.
    if (now_paused) {
      player_event_push(s, event_with_state(s, kPlayerEventPosition, now, position));
      p.last_position_event = now;
    }
    // The state event of a resume carries the position: the next position
    // event follows a full interval later.
    if (resumed) p.last_position_event = now;
  }

  if (paused == 0 && s->playback_start.load(std::memory_order_acquire) != 0 &&
      (p.last_position_event == kTimeNone || now - p.last_position_event >= kPositionEventInterval)) {
    player_event_push(s, event_with_state(s, kPlayerEventPosition, now, position));
    // Counted from this pass, not from the due time: an event sent at 0.13 s makes the next due at
    // 0.23 s, and a late pass causes no burst to catch up.
    p.last_position_event = now;
  }

  if (r.landed_generation != 0 && r.landed_generation != p.last_landed_generation) {
    // The first landing is only remembered. A landing already overtaken by a newer seek, such as 3
    // while 4 is wanted, is also remembered without an event; the event follows when 4 lands.
    if (p.last_landed_generation != 0 && r.landed_generation == s->seek_generation) {
      PlayerEventRecord e = event_with_state(s, kPlayerEventSeekLanded, now, r.landed_picture_time);
      // For this kind the target field carries the landing latency; the position carries the time
      // of the picture landed on.
      e.target = r.landing_latency;
      player_event_push(s, e);
    }
    p.last_landed_generation = r.landed_generation;
  }

  // Several requests between two passes give one event.
  if (r.fullscreen_requests != p.last_fullscreen_requests) {
    p.last_fullscreen_requests = r.fullscreen_requests;
    player_event_push(s, event_with_state(s, kPlayerEventFullscreen, now, position));
  }
}

PlayerStateCopy player_copy_state(const PlayerSession* s) {
  const PublishedState& p = s->published;
  return PlayerStateCopy{p.position,      p.duration, uint8_t(p.flags & 1), uint8_t((p.flags >> 1) & 1),
                         p.volume,        p.speed,    p.pictures_presented, p.pictures_dropped};
}

// Keeps its own memory, apart from the published state, so log entries do not depend on which
// events were sent. Changes between two calls merge into one entry with the latest details.
void player_log_presenter_events(PlayerSession* s, const PresenterReadings& r, int64_t now) {
  PresenterLogMemory& m = s->log_memory;
  EventLog* log = &s->presentation_log;
  if (r.landed_generation != m.landed_generation) {
    m.landed_generation = r.landed_generation;
    if (r.landed_generation > 1) {
      event_log_append(log, r.landing_time, kEventSeekLanded, 0, r.landed_generation, uint64_t(r.landed_picture_time),
                       uint64_t(r.landing_latency));
    }
  }
  if (r.tier_changes != m.tier_changes) {
    m.tier_changes = r.tier_changes;
    // The first tier byte goes in the high half: states 2 and 1 are logged as 513.
    event_log_append(log, r.tier_change_time, kEventTierChange, uint16_t(r.tier_state[0] << 8 | r.tier_state[1]),
                     r.tier_state[2], r.tier_arg1, r.tier_arg2);
    if (s->view.first_tier_set == 0) {
      s->view.first_tier_set = 1;
      s->view.first_tier_p95 = r.tier_arg1;
    }
  }
  if (r.pictures_dropped != m.pictures_dropped) {
    m.pictures_dropped = r.pictures_dropped;
    event_log_append(log, now, kEventDrop, r.drop_byte, r.drop_flag & 1u, uint64_t(r.drop_picture_time),
                     uint64_t(r.drop_lateness));
  }
  if (r.zoom != m.zoom || r.centre_x != m.centre_x || r.centre_y != m.centre_y) {
    m.zoom = r.zoom;
    m.centre_x = r.centre_x;
    m.centre_y = r.centre_y;
    event_log_append(log, now, kEventZoom, 0, uint32_t(round_scaled(r.zoom, 100.0)),
                     uint64_t(round_scaled(r.centre_x, 1e6)), uint64_t(round_scaled(r.centre_y, 1e6)));
  }
}

void player_frame_hook(PlayerSession* s, const PresentedPicture& p, bool has_callback) {
  MediaFrameInfo f;
  f.pts = p.picture_time;
  f.time = p.present_time;
  // Advances even when the record is then dropped, so a gap in the sequence shows the caller a
  // lost frame.
  f.sequence = s->frame_sequence++;
  f.generation = p.generation;
  f.luma_mean = p.values[0];
  f.luma_peak = p.values[1];
  f.changed = p.values[2];
  // The worker's newest analysis of the sound (relaxed: readings).
  const uint64_t packed = s->audio.frame_band.load(std::memory_order_relaxed);
  // The low half holds the level's float bits and the high half the band index. One 64-bit load
  // keeps the two from the same store; the presence is loaded separately and may belong to another
  // analysis.
  const uint32_t level_bits = uint32_t(packed);
  s->last_output_level = s->audio.frame_presence.load(std::memory_order_relaxed);
  s->last_band = uint32_t(packed >> 32);
  std::memcpy(&s->last_band_level, &level_bits, sizeof level_bits);
  // A negative presence or an index of 10 or more means no band: the record then carries -1 Hz,
  // -144 dB and index 10, and the centre table is not read out of range.
  const bool band = s->last_output_level >= 0.0f && s->last_band < 10;
  f.speech_presence = s->last_output_level;
  f.band_hz = band ? audio::kSpectrumBandCentres[s->last_band] : -1.0f;
  f.band_db = band ? s->last_band_level : -144.0f;
  f.frame_flags = (p.analysis_present != 0 ? 1u : 0u) | (p.second_flag != 0 ? 2u : 0u);
  f.band_index = band ? s->last_band : 10;
  f.scene_cut = p.analysis_present != 0 ? p.analysis_value : -1;
  if (s->frame_ring != nullptr && s->frame_ring->header != nullptr) {
    void* slot = core::spsc_ring_reserve(s->frame_ring);
    if (slot == nullptr) {
      s->frames_dropped.fetch_add(1, std::memory_order_relaxed);
    } else {
      std::memcpy(slot, &f, sizeof f);
      core::spsc_ring_commit(s->frame_ring);
    }
  }
  // The hold is filled independently of the ring, so a picture that fits in neither adds two to
  // the dropped count.
  if (has_callback) {
    if (s->frame_held_count < kPlayerFrameHeld) {
      s->frame_held[s->frame_held_count++] = f;
    } else {
      s->frames_dropped.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

uint64_t pixel_aspect_reduce(uint64_t packed) {
  constexpr uint64_t kSquare = 0x100000001ull;
  uint64_t w = packed & 0xFFFFFFFFu;
  uint64_t h = packed >> 32;
  // Checked before the division, since two zero terms would have a divisor of 0.
  if (w == 0 || h == 0) return kSquare;
  const uint64_t g = std::gcd(w, h);
  w /= g;
  h /= g;
  // Tested on the reduced terms: 64:48 becomes 4:3 and stays, 8:1 is still accepted, and 9:1 falls
  // back to square.
  if (w > 8 * h || h > 8 * w) return kSquare;
  return w | h << 32;
}

}  // namespace media::player
