#include "engine/host/host_step.h"

#include <algorithm>
#include <cstring>

#include "engine/host/host_audio.h"
#include "engine/host/host_tracking.h"
#include "engine/host/host_video.h"
#include "engine/host/host_view.h"

namespace media::core {

namespace {

constexpr uint32_t kPumpUnits = 512;
// Past its units a step goes on while the sound queued is short, up to this
// much work: a dispatched sample costs its bytes and a record, a reader step
// a record. MOV writes PCM one frame a sample, and a step bounded by units
// alone would give a 10 ms host about half the sound it plays.
constexpr uint64_t kPumpSoundBytes = uint64_t{1} << 20;
constexpr uint64_t kPumpRecordCost = sizeof(input::SampleRecord);
constexpr int64_t kEndTolerance = 200000;  // 20 ms

// true when the bytes of the held sample are ready, with their place.
bool sample_bytes(HostSession* s, const uint8_t** data, platform::BlockView* view) {
  const input::SampleRecord& r = s->held_sample;
  platform::BlockTicket ticket{r.lease_index, r.lease_generation};
  if (platform::file_block_source_poll(&s->source, ticket, view) != platform::kBlockReady) return false;
  if (r.view_offset > view->bytes || r.size > view->bytes - r.view_offset) return false;
  *data = view->data + r.view_offset;
  return true;
}

bool slot_waiting(const HostSession* s) {
  for (const HostFrameSlot& slot : s->slots) {
    if (slot.waiting) return true;
  }
  return false;
}

}  // namespace

bool host_pump_samples(HostSession* s) {
  uint32_t units = 0;
  // The file source completes every request at once, so a reader step that
  // only waited for its bytes is the first half of the step that follows it
  // and is not a unit of its own; the bound on all steps keeps the call's
  // cost fixed whatever the reader answers.
  uint32_t reader_steps = 0;
  uint64_t cost = 0;
  // Whether the call stops here: its units are spent and either the sound
  // queued covers the host's next pumps or the byte bound is reached.
  const auto spent = [&] { return cost >= kPumpSoundBytes || !host_audio_short(s); };
  for (;;) {
    if (!s->sample_held) {
      auto* next = static_cast<const input::SampleRecord*>(spsc_ring_peek(&s->sample_ring));
      if (next != nullptr) {
        s->held_sample = *next;
        spsc_ring_pop(&s->sample_ring);
        s->sample_held = 1;
      } else {
        if (s->input_ended) return true;
        const input::ReaderStepResult r = input::container_read_next(&s->reader, &s->sample_ring);
        if (r == input::kStepFailed) {
          s->stage = kHostStageContainerPlayback;
          return false;
        }
        if (r == input::kStepEnd) s->input_ended = 1;
        cost += kPumpRecordCost;
        if (r != input::kStepWaiting) ++units;
        if ((++reader_steps >= 2 * kPumpUnits || units >= kPumpUnits) && spent()) return true;
        continue;
      }
    }
    const input::SampleRecord* sample = &s->held_sample;
    uint8_t consumed = 1;
    const uint8_t* data = nullptr;
    platform::BlockView view{};
    const bool current = sample->epoch == s->seek_generation;
    const bool ready = current && sample_bytes(s, &data, &view);
    const bool audio = s->audio_present && sample->track_id == s->audio_entries[s->audio_chosen].track_id;
    const bool video = s->video_track_index >= 0 && sample->track_id == s->video_track_id;
    // Bytes the source could not give are skipped silently: released undecoded.
    if (ready && video) {
      if (!host_video_step(s, sample, data, sample->size, &view, &consumed)) return false;
      if (!consumed) return true;
    } else if (current && audio) {
      if (!host_audio_step(s, sample, ready ? data : nullptr, ready ? sample->size : 0, &consumed)) return false;
      if (!consumed) return true;
    }
    cost += kPumpRecordCost + sample->size;
    if (!input::container_release_lease(&s->reader, sample)) {
      s->stage = kHostStageSampleRelease;
      return false;
    }
    s->sample_held = 0;
    if ((++units >= kPumpUnits || reader_steps >= 2 * kPumpUnits) && spent()) return true;
  }
}

int64_t host_media_time(const HostSession* s, int64_t host_time) {
  if (s->sensor_mode) return s->sensor_media_time;
  if (s->paused) return s->paused_position;
  if (s->hold_until_picture) return s->position;
  if (!s->audio_present) {
    if (s->origin_host_time == kHostTimeNone) return s->origin_media_time;
    return static_cast<int64_t>(static_cast<double>(host_time - s->origin_host_time) * s->speed.load(std::memory_order_relaxed)) +
           s->origin_media_time;
  }
  audio::AudioClockReading reading;
  if (audio::audio_clock_media_time_at(&s->clock, host_time, &reading) == audio::kAudioClockOk &&
      reading.seek_generation == s->seek_generation) {
    return std::max(reading.media_time, s->position);
  }
  return s->position;
}

uint32_t host_step(HostSession* s, int64_t host_time) {
  if (!s->ready) return kHostStepFailed;
  if (s->origin_host_time == kHostTimeNone) {
    s->origin_host_time = host_time;
    s->origin_media_time = 0;
  }
  s->last_host_time = host_time;
  if (s->state == kHostOpened || s->state == kHostSeeking) s->state = kHostRunning;
  if (s->state == kHostEnded) return kHostStepEnded;
  // Heard and typed text waiting in the transcript ring was carried out just
  // before this call: host_engine_step drains it after the command ring.
  if (s->sensor_mode) return kHostStepRunning;
  if (!host_pump_samples(s)) return kHostStepFailed;
  host_pick_picture(s, host_time);
  const int64_t t = host_media_time(s, host_time);
  // The position is the floor of what the audio clock answered, so the time
  // never runs back when the clock goes stale after the sound ends.
  if (s->audio_present && !s->hold_until_picture && !s->paused) s->position = std::max(s->position, t);
  if (s->config.run_limit_seconds != 0 &&
      t >= static_cast<int64_t>(s->config.run_limit_seconds) * kHostUnitsPerSecond) {
    s->state = kHostEnded;
    return kHostStepEnded;
  }
  const bool pending = s->sample_held || spsc_ring_count(&s->sample_ring) != 0 || slot_waiting(s);
  if (s->input_ended && !pending) {
    // Sound that never reached the pump (a host decoder that answers
    // nothing) leaves the clock unanchored and the media time where it was:
    // once the ring is empty and the clock runs no more, nothing is left to
    // play, and the media ends instead of waiting for ever.
    audio::AudioClockReading reading;
    const bool drained = s->audio_present &&
                         audio::frame_ring_space(&s->output_ring) == s->output_ring.capacity &&
                         audio::audio_clock_media_time_at(&s->clock, host_time, &reading) != audio::kAudioClockOk;
    if (drained || t >= std::max(s->queued_picture_end, s->queued_audio_end) - kEndTolerance) {
      s->state = kHostEnded;
      return kHostStepEnded;
    }
  }
  return kHostStepRunning;
}

void host_get_state(const HostSession* s, MediaState* out) {
  std::memset(out, 0, sizeof *out);
  out->volume = 1.0f;
  out->speed = 1.0f;
  out->zoom = 1.0f;
  out->center_x = 0.5f;
  out->center_y = 0.5f;
  out->position = host_media_time(s, s->last_host_time);
  out->duration = s->duration;
  out->seek_generation = s->seek_generation;
  out->paused = s->paused;
  out->muted = s->muted.load(std::memory_order_relaxed);
  out->volume = s->volume.load(std::memory_order_relaxed);
  out->speed = s->speed.load(std::memory_order_relaxed);
  out->zoom = s->view_zoom;
  out->center_x = s->view_center_x;
  out->center_y = s->view_center_y;
  if (s->audio_present) {
    const HostAudioEntry& e = s->audio_entries[s->audio_chosen];
    out->audio_track_id = e.track_id;
    std::memcpy(out->audio_language, e.language, sizeof out->audio_language);
  }
  out->audio_track_count = s->audio_entry_count;
  out->frames_shown = s->pictures_shown;
  out->frames_dropped = s->pictures_dropped;
  out->silence_frames = s->underrun_frames.load(std::memory_order_relaxed);
  out->tracking = host_tracking_state(s);
  out->audio_saccade = s->view.audio_saccade_on;
  const render::ViewOrientation o = host_view_orientation(s);
  out->view_flags = (render::orientation_quarter(&o) & 3u) | (render::orientation_is_mirrored(&o) ? 4u : 0u) |
                    (s->view.auto_level_on ? 8u : 0u) | (s->view.auto_crop_on ? 16u : 0u);
  out->level_degrees = s->view.level_angle;
}

void host_get_stats(const HostSession* s, MediaStats* out) {
  out->arena_bytes = s->main_arena.capacity;
  out->arena_used = s->main_arena.used;
  out->module_arena_bytes = s->module_arena_bytes;
  out->modules = s->config.modules;
  out->threads = 0;
  out->frames_shown = s->pictures_shown;
  out->frames_dropped = s->pictures_dropped;
  out->heard_ignored = s->voice.hear_gate.ignored + s->voice.audio_gate.ignored;
  out->wake_templates = s->voice.template_count;
}

void host_set_status_text(HostSession* s, const char* text, int64_t duration) {
  uint32_t length = 0;
  if (text != nullptr) {
    while (length < kHostBannerBytes - 1 && text[length] != '\0') ++length;
    // A cut inside a multi-byte character would hand the picture callback
    // invalid UTF-8: back up to the start of the cut sequence.
    if (length == kHostBannerBytes - 1 && text[length] != '\0') {
      uint32_t start = length;
      while (start > 0 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
      length = start;
    }
    std::memcpy(s->banner, text, length);
  }
  s->banner[length] = '\0';
  s->banner_until = host_media_time(s, s->last_host_time) + duration;
}

}  // namespace media::core
