#include "engine/player/player_services.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/audio/audio_clock.h"
#include "engine/audio/output_gain.h"
#include "engine/audio/sound_direction.h"
#include "engine/core/spsc_ring.h"
#include "engine/perception/perception_thread.h"
#include "engine/platform/thread/thread.h"
#include "engine/player/event_log.h"
#include "engine/player/player_seek.h"
#include "engine/player/player_session.h"
#include "engine/player/player_status.h"
#include "engine/render/presenter_compose.h"
#include "engine/render/presenter_overlays.h"
#include "engine/render/view_pass.h"
#include "engine/render/view_transform.h"

namespace media::player {

namespace {

constexpr uint8_t kIconInfo = 0;
constexpr uint8_t kIconSound = 1;
constexpr uint8_t kIconRefusal = 5;
constexpr float kMicroMotionGain = 6.0f;
constexpr float kLookRight = 0.15f;


bool view_tracking_or_starting(const render::PlayerView& v) {
  return v.controls.tracking_on != 0 || v.controls.tracking_start_requested != 0;
}

bool object_perception(const render::PlayerView& v) {
  return v.win.perception != nullptr && v.win.perception->running != 0;
}

uint32_t objects_in_view(const render::PlayerView& v) {
  const perception::FlowResult& r = v.flow_results[v.controls.flow_current & 1];
  return std::min<uint32_t>(r.object_count, perception::kMaxPublishedObjects);
}

// The audio zoom's factor and direction follow the view: a read-modify-write
// of the whole settings record the worker copies before each block.
void audio_zoom_follow(PlayerSession* s, float factor, float direction) {
  AudioSettingsValues v;
  if (!audio_settings_read(&s->audio.settings, &v)) return;  // being written: the next pass follows
  if (v.audio_zoom == factor && v.audio_zoom_centre == direction) return;
  v.audio_zoom = factor;
  v.audio_zoom_centre = direction;
  audio_settings_write(&s->audio.settings, v);
}

void audio_zoom_follow_view(PlayerSession* s) {
  audio_zoom_follow(s, s->view.conversion.zoom, s->view.conversion.centre_x);
}

}  // namespace

void player_services_construct(PlayerServices* p) {
  p->tracking = 0;
  p->next_target = 0;
  p->target_changes_seen = 0;
  p->audio_saccade = 0;
  p->direction_count_seen = 0;
  p->looks = 0;
  p->first_look = 0.0f;
  p->latest_look = 0.0f;
  p->audio_taken = 0;
  p->audio_skipped = 0;
  p->audio_stale = 0;
  p->lateness_min = INT64_MAX;
  p->lateness_max = INT64_MIN;
  p->lateness_sum = 0;
  p->visual_revision = 0;
}

CommandResult player_set_tracking(PlayerSession* s, bool on) {
  render::PlayerView* v = &s->view;
  PlayerServices* p = &s->services;
  if (!on && !view_tracking_or_starting(*v)) return CommandResult::NoContext;
  if (on && !player_has_picture(s)) {
    player_show_status(s, "Tracking \xC2\xB7 no picture to follow", kIconRefusal, 1, 1.5f);
    return CommandResult::Unavailable;
  }
  render::view_set_tracking(v, on);
  p->target_changes_seen = v->controls.target_changes;
  p->tracking = on ? 1 : 0;
  if (!on) player_show_status(s, "Tracking off", kIconInfo, 0, 1.2f);
  return CommandResult::Ok;
}

CommandResult target_next(PlayerSession* s) {
  render::PlayerView* v = &s->view;
  PlayerServices* p = &s->services;
  if (!player_has_picture(s)) {
    player_show_status(s, "Next target \xC2\xB7 no picture to follow", kIconRefusal, 1, 1.5f);
    return CommandResult::Unavailable;
  }
  if (!object_perception(*v)) {
    player_show_status(s, "Next target \xC2\xB7 no object perception here", kIconRefusal, 1, 1.5f);
    return CommandResult::Unavailable;
  }
  if (!render::view_next_target(v)) {
    const bool objects = objects_in_view(*v) != 0;
    if (objects && view_tracking_or_starting(*v)) {
      player_show_status(s, "Next target \xC2\xB7 the only one in view", kIconRefusal, 1, 1.5f);
    } else {
      player_show_status(s, "Next target \xC2\xB7 no object in view", kIconRefusal, 1, 1.5f);
    }
    return objects ? CommandResult::NoContext : CommandResult::NotFound;
  }
  p->target_changes_seen = v->controls.target_changes;
  p->tracking = 1;
  p->next_target = 1;
  audio_zoom_follow_view(s);
  player_show_status(s, "Next target", kIconInfo, 0, 1.2f);
  return CommandResult::Ok;
}

bool player_set_micro_motion(PlayerSession* s, bool on, bool show) {
  if (on && !player_has_picture(s)) {
    if (show) player_show_status(s, "Micro-motion \xC2\xB7 no picture", kIconRefusal, 1, 1.5f);
    return false;
  }
  const render::ConversionView& c = s->view.conversion;
  render::view_set_picture_controls(&s->view, c.brightness, c.contrast, c.saturation, c.gamma, c.lift,
                                    on ? kMicroMotionGain : 1.0f);
  if (show) {
    player_show_status(s, on ? "Micro-motion \xC2\xB7 small changes magnified 6\xC3\x97" : "Micro-motion off", kIconInfo,
                       0, 2.0f);
  }
  return true;
}

bool player_set_night_mode(PlayerSession* s, bool on, bool show) {
  // The switch must reach the worker: a write running on another thread
  // (the worker marks its downmix at start) is waited out, boundedly.
  AudioSettingsValues v;
  bool read = false;
  for (int i = 0; i < 64 && !(read = audio_settings_read(&s->audio.settings, &v)); ++i) platform::thread_sleep_ms(0);
  if (read) {
    v.night_mode = on ? 1 : 0;
    audio_settings_write(&s->audio.settings, v);
  }
  event_log_append(&s->presentation_log, engine_clock_now(s), kEventNightMode, on ? 1 : 0, 0, 0, 0);
  if (show) {
    player_show_status(s, on ? "Night mode \xC2\xB7 quiet speech lifted, loud bursts tamed" : "Night mode off",
                       kIconSound, 0, 2.0f);
  }
  return true;
}

bool player_gesture_night_mode(PlayerSession* s) {
  AudioSettingsValues v;
  const bool on = audio_settings_read(&s->audio.settings, &v) && v.night_mode != 0;
  return player_set_night_mode(s, !on, true);
}

bool player_gesture_tracking(PlayerSession* s) {
  player_set_tracking(s, !view_tracking_or_starting(s->view));
  return true;
}

bool player_gesture_next_target(PlayerSession* s) {
  target_next(s);
  return true;
}

void player_service_tracking(PlayerSession* s) {
  render::PlayerView* v = &s->view;
  PlayerServices* p = &s->services;
  const render::ViewControls& c = v->controls;
  if (view_tracking_or_starting(*v)) audio_zoom_follow(s, v->conversion.zoom, c.target_box[0]);
  // The self-test scenarios of tracking, micro-motion and next target join
  // here with the self-test records.
  if (c.target_changes == p->target_changes_seen) return;
  p->target_changes_seen = c.target_changes;
  if (render::view_tracking_mode(v) == render::kViewTrackingHeld) {
    player_show_status(s, "Tracking lost \xC2\xB7 Holding view", kIconRefusal, 1, 3.0f);
  } else if (!view_tracking_or_starting(*v)) {
    if (p->tracking != 0) {
      player_show_status(s,
                         v->tracking.nothing_at_centre != 0 ? "Tracking \xC2\xB7 nothing to follow in the middle"
                                                            : "Tracking off \xC2\xB7 the picture changed",
                         kIconRefusal, 1, 1.5f);
    }
    p->tracking = 0;
    audio_zoom_follow_view(s);
  } else if (v->tracking.found_again != 0) {
    player_show_status(s, "Tracking \xC2\xB7 target found again", kIconInfo, 0, 1.2f);
  } else if (p->next_target != 0) {
    p->next_target = 0;
  } else {
    player_show_status(s, "Tracking \xC2\xB7 following the target", kIconInfo, 0, 1.2f);
  }
}

float look_at_sound_centre(float position, float half) {
  const float s = std::clamp(std::isnan(position) ? 0.0f : position, -0.999f, 0.999f);
  const float x = 0.5f + 0.5f * s / std::sqrt(1.0f - s * s);
  return std::clamp(x, half, 1.0f - half);
}

void player_service_look_at_sound(PlayerSession* s) {
  render::PlayerView* v = &s->view;
  PlayerServices* p = &s->services;
  // The look-at-sound self-test joins here with the self-test records.
  if (p->audio_saccade == 0) return;
  audio::SoundDirectionResult r;
  if (!player_direction_read(&s->audio, &r) || r.count == p->direction_count_seen) return;  // retried next pass
  p->direction_count_seen = r.count;
  if (view_tracking_or_starting(*v)) return;
  const float z = v->conversion.zoom > 1.0f ? v->conversion.zoom : 2.0f;
  const float x = look_at_sound_centre(r.position, 0.5f / z);
  render::view_set_zoom(v, z, x, v->conversion.centre_y, false);
  if (p->looks == 0) p->first_look = r.position;
  p->latest_look = r.position;
  ++p->looks;
  audio_zoom_follow_view(s);
  const char* text = r.position > kLookRight    ? "Looking at the sound \xC2\xB7 right"
                     : r.position < -kLookRight ? "Looking at the sound \xC2\xB7 left"
                                                : "Looking at the sound \xC2\xB7 ahead";
  player_show_status(s, text, kIconInfo, 0, 1.2f);
}

void player_take_audio_analysis(PlayerSession* s) {
  core::SpscRing* ring = &s->audio.visual_ring;
  if (ring->header == nullptr) return;
  render::PlayerView* v = &s->view;
  PlayerServices* p = &s->services;
  const int64_t now = engine_clock_now(s);
  audio::AudioClockReading reading{};
  const bool valid = s->paused == 0 && audio::audio_clock_media_time_at(&s->audio_clock, now, &reading) == 0 &&
                     reading.seek_generation == s->seek_generation;
  if (valid && v->landed_generation < s->seek_generation && v->seek_pending != 0 &&
      v->generation == s->seek_generation) {
    render::presenter_note_audio_resumed(v, reading.media_time, now);
  }
  // The picture reaches the screen a refresh after it is composed.
  const int64_t due = reading.media_time + int64_t(double(v->refresh_period) * (valid ? reading.speed : 1.0));
  VisualiserFrameRecord taken;
  bool have = false;
  for (;;) {
    const auto* f = static_cast<const VisualiserFrameRecord*>(core::spsc_ring_peek(ring));
    if (f == nullptr) break;
    if (f->tag != s->seek_generation) {
      // A generation after the newest asked cannot come; anything else is older.
      core::spsc_ring_pop(ring);
      ++p->audio_stale;
      continue;
    }
    if (!valid || f->media_time > due) break;
    if (have) ++p->audio_skipped;
    std::memcpy(&taken, f, sizeof taken);
    have = true;
    core::spsc_ring_pop(ring);
  }
  if (!have) return;
  render::VisualFeed feed;
  feed.level = taken.level;
  feed.peak = taken.peak;
  static_assert(sizeof feed.band == sizeof taken.band && sizeof feed.wave_min == sizeof taken.waveform_min);
  std::memcpy(feed.band, taken.band, sizeof feed.band);
  std::memcpy(feed.wave_min, taken.waveform_min, sizeof feed.wave_min);
  std::memcpy(feed.wave_max, taken.waveform_max, sizeof feed.wave_max);
  render::overlays_set_visual_feed(v, feed, audio::volume_to_gain(s->volume, s->muted != 0), s->muted != 0);
  ++p->visual_revision;
  ++p->audio_taken;
  const int64_t lateness = due - taken.media_time;
  p->lateness_min = std::min(p->lateness_min, lateness);
  p->lateness_max = std::max(p->lateness_max, lateness);
  p->lateness_sum += lateness;
}

// A reader marks itself before it looks at the pointer, and the withdrawal
// clears the pointer before it looks at the readers (both sequentially
// consistent): either the reader sees no estimator, or the withdrawal sees
// the reader and waits for it.
void player_direction_publish(PlayerAudioShared* shared, const audio::SoundDirection* estimator) {
  shared->direction.store(estimator, std::memory_order_seq_cst);
}

void player_direction_withdraw(PlayerAudioShared* shared) {
  shared->direction.exchange(nullptr, std::memory_order_seq_cst);
  while (shared->direction_readers.load(std::memory_order_seq_cst) != 0) platform::thread_sleep_ms(0);
}

bool player_direction_available(const PlayerAudioShared* shared) {
  return shared->direction.load(std::memory_order_acquire) != nullptr;
}

bool player_direction_read(PlayerAudioShared* shared, audio::SoundDirectionResult* out) {
  shared->direction_readers.fetch_add(1, std::memory_order_seq_cst);
  const audio::SoundDirection* d = shared->direction.load(std::memory_order_seq_cst);
  const bool ok = d != nullptr && audio::sound_direction_read(d, out);
  shared->direction_readers.fetch_sub(1, std::memory_order_release);
  return ok;
}

}  // namespace media::player
