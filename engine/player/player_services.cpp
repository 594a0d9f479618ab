/*
 * Runs the player's per-pass services on one PlayerSession: target tracking, look at sound,
 * micro-motion, night mode and the audio visual's feed. The switches change the view or the audio
 * settings record and show a toast; the service functions later compare counters kept in
 * PlayerServices with the view's or the estimator's and react once to a difference. The audio zoom
 * is kept in step with the view throughout. Scripted self-tests hang on the same passes, driven by
 * the shown picture's time. The sound-direction estimator belongs to the worker and is reached
 * through a reader count that its withdrawal waits on.
 */
#include "engine/player/player_services.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/audio/audio_clock.h"
#include "engine/audio/output_gain.h"
#include "engine/audio/sound_direction.h"
#include "engine/base/utf8_text.h"
#include "engine/base/spsc_ring.h"
#include "engine/perception/perception_thread.h"
#include "engine/platform/thread/thread.h"
#include "engine/player/command_context.h"
#include "engine/base/event_log.h"
#include "engine/player/player_seek.h"
#include "engine/player/player_session.h"
#include "engine/player/player_status.h"
#include "engine/render/presenter_compose.h"
#include "engine/render/presenter_overlays.h"
#include "engine/render/view_pass.h"
#include "engine/render/view_transform.h"
#include "engine/render/window_thread.h"
#include "engine/platform/window_codes.h"

namespace media::player {

namespace {

constexpr uint8_t kIconInfo = 0;
constexpr uint8_t kIconSound = 1;
constexpr uint8_t kIconRefusal = 5;
// The toast in player_set_micro_motion spells this factor out as 6x, so the two change together.
constexpr float kMicroMotionGain = 6.0f;
// Chooses the toast's wording, not the steering: positions from -0.15 to 0.15 read as "ahead", and
// the same value negated is the left limit.
constexpr float kLookRight = 0.15f;


// A requested start counts as tracking, so a second gesture given before the tracker is on cancels
// the request instead of asking again.
bool view_tracking_or_starting(const render::PlayerView& v) {
  return v.controls.tracking_on != 0 || v.controls.tracking_start_requested != 0;
}

bool object_perception(const render::PlayerView& v) {
  return v.win.perception != nullptr && v.win.perception->running != 0;
}

uint32_t objects_in_view(const render::PlayerView& v) {
  // flow_current is a running count and its low bit picks one of two result slots, so 6 reads slot
  // 0 and 7 reads slot 1.
  const perception::FlowResult& r = v.flow_results[v.controls.flow_current & 1];
  return std::min<uint32_t>(r.object_count, perception::kMaxPublishedObjects);
}

// The audio zoom's factor and direction follow the view: a read-modify-write
// of the whole settings record the worker copies before each block.
void audio_zoom_follow(PlayerSession* s, float factor, float direction) {
  AudioSettingsValues v;
  if (!audio_settings_read(&s->audio.settings, &v)) return;  // being written: the next pass follows
  // This runs on each pass while the view tracks, so an unchanged pair returns here without a
  // write. Exact float comparison is enough, as the values are compared with what was stored and
  // not with a computed target.
  if (v.audio_zoom == factor && v.audio_zoom_centre == direction) return;
  audio_settings_update(&s->audio.settings, [&](AudioSettingsValues* current) {
    current->audio_zoom = factor;
    current->audio_zoom_centre = direction;
  });
}

void audio_zoom_follow_view(PlayerSession* s) {
  audio_zoom_follow(s, s->view.conversion.zoom, s->view.conversion.centre_x);
}

// One second in the 100 ns units of media time. Fractions below multiply before they divide, so
// the integers stay exact: 115 * kServicesSecond / 10 is 115000000, or 11.5 s.
constexpr int64_t kServicesSecond = 10000000;

// The self-tests run on the player's position once a picture is on screen
// (so the worker has decoded the first one).
bool selftest_position(const PlayerSession* s, int64_t* position) {
  const render::PlayerView& v = s->view;
  // Either sign of a picture is enough. A negative shown time is then reported as 0, which keeps
  // the tests waiting before their first mark at 1 s.
  if (v.picture_shown == 0 && v.presented_count == 0) return false;
  *position = v.last_shown_pts < 0 ? 0 : v.last_shown_pts;
  return true;
}

// A phrase carried out through command understanding, as spoken.
CommandResult service_phrase(PlayerSession* s, const char* text) {
  const core::TextView view = core::text_view(text, std::strlen(text));
  return voice::command_parse_and_apply(&s->command_applier, view, player_command_context(s)).result;
}

// A key-down posted to the view's window, as the user's key.
void service_key(PlayerSession* s, uint32_t vk) { render::window_send(&s->view, platform::kWmKeyDown, vk, 0); }

// -1 stands for settings that could not be read because they were being written, so a recorded
// sample shows the gap rather than an old direction.
float audio_focus(PlayerSession* s) {
  AudioSettingsValues v;
  return audio_settings_read(&s->audio.settings, &v) ? v.audio_zoom_centre : -1.0f;
}

// The shown picture's region of the crop: its centre and its zoom.
void shown_view(const PlayerSession* s, float* centre_x, float* centre_y, float* zoom) {
  // With a visible width of 0..1920 and a shown region of 960..1920, the centre is 1440 / 1920 =
  // 0.75 and the zoom 1920 / 960 = 2. The sums are done in double, so unsigned edges can neither
  // wrap in a subtraction nor overflow in an addition.
  const render::PlayerView& v = s->view;
  const double left = s->video_setup.visible_left, width = double(s->video_setup.visible_right) - left;
  const double top = s->video_setup.visible_top, height = double(s->video_setup.visible_bottom) - top;
  const uint32_t* r = v.last_shown_region;
  if (width <= 0.0 || height <= 0.0 || r[2] <= r[0] || r[3] <= r[1]) {
    *centre_x = v.conversion.centre_x;
    *centre_y = v.conversion.centre_y;
    *zoom = v.conversion.zoom;
    // With an empty crop or an empty region there is nothing to divide by, so the view's current
    // conversion stands in for the shown picture.
    return;
  }
  *centre_x = float(((double(r[0]) + r[2]) / 2.0 - left) / width);
  *centre_y = float(((double(r[1]) + r[3]) / 2.0 - top) / height);
  *zoom = float(width / (double(r[2]) - r[0]));
}

void tracking_sample(PlayerSession* s) {
  TrackingTest& t = s->services.tracking_test;
  const render::PlayerView& v = s->view;
  // Noted before the capacity check, so the count keeps up with the presenter even when the array
  // is full and further samples are dropped.
  t.presented_seen = v.presented_count;
  if (t.count >= kTrackingTestSamples) return;
  TrackingTestSample& r = t.samples[t.count++];
  r.time = v.last_shown_pts;
  float y = 0.5f;
  shown_view(s, &r.view_x, &y, &r.zoom);
  r.focus_x = audio_focus(s);
  r.state = render::view_tracking_mode(&v);
  r.measured_time = v.tracking.pts;
  r.estimate_x = v.controls.target_box[0];
  r.target_id = v.controls.target_id;
}

void tracking_selftest(PlayerSession* s, int64_t position) {
  TrackingTest& t = s->services.tracking_test;
  if (t.key_given == 0) {
    if (position < kServicesSecond) return;
    t.key_given = 1;
    // Taken before the key, so the first sample holds the view as it was without tracking.
    tracking_sample(s);  // the picture on screen at the key
    service_key(s, 'T');
    return;
  }
  // At most one sample per pass: if the count rose by two since the last pass, the newest shown
  // picture is the one recorded.
  if (s->view.presented_count != t.presented_seen) tracking_sample(s);
}

void vibrometry_look(PlayerSession* s, VibrometryLook* look) {
  const render::PlayerView& v = s->view;
  const perception::VibrometryResult& r = v.vibrometry.result;
  // A rate counts as valid when an analysis has run and found a pulse above zero; the other fields
  // are copied either way.
  look->valid = r.analysed != 0 && r.pulse_bpm > 0.0f ? 1 : 0;
  look->rate = r.pulse_bpm;
  look->confidence = r.pulse_score;
  look->duration = r.seconds;
  look->analysis_rate = r.sample_rate;
  look->readouts = v.vibration_readout.counter;
  look->channel = r.pulse_channel;
  std::memcpy(look->last, v.vibration_readout.text, sizeof look->last);
  // The copy takes the whole array whatever the text's length, so the last byte is forced to zero
  // and a longer text is cut at 63 characters.
  look->last[sizeof look->last - 1] = 0;
}

void micro_motion_selftest(PlayerSession* s, int64_t position) {
  MicroMotionTest& t = s->services.micro_test;
  // A step whose time has not come returns and is tried again next pass; a break falls through to
  // the increment below. Each action therefore happens once, and at most one per pass.
  switch (t.step) {
    case 0:
      if (position < kServicesSecond) return;
      service_key(s, 'T');
      break;
    case 1:
      if (position < 6 * kServicesSecond) return;
      // The look comes before the second T and before the magnification, so it describes the
      // vibrometry under the first T alone.
      vibrometry_look(s, &t.looks[0]);
      t.looked[0] = 1;
      service_key(s, 'T');
      player_set_micro_motion(s, true, true);
      break;
    case 2:
      if (position < 115 * kServicesSecond / 10) return;
      vibrometry_look(s, &t.looks[1]);
      t.looked[1] = 1;
      break;
    default:
      return;
  }
  ++t.step;
}

void target_record(PlayerSession* s, int64_t position) {
  NextTargetTest& t = s->services.target_test;
  if (t.record_count >= kTargetTestRecords) return;
  const render::PlayerView& v = s->view;
  TargetTestRecord& r = t.records[t.record_count++];
  r.time = position;
  // The view on screen at `position`, as the sound follows it.
  shown_view(s, &r.view_x, &r.view_y, &r.zoom);
  r.focus_x = audio_focus(s);
  r.tracker_x = v.controls.target_box[0];
  r.tracker_y = v.controls.target_box[1];
  r.state = render::view_tracking_mode(&v);
  r.target_id = v.controls.target_id;
  const perception::FlowResult& f = v.flow_results[v.controls.flow_current & 1];
  r.object_count = std::min<uint32_t>(f.object_count, perception::kMaxPublishedObjects);
  // Slots past the listed objects are zeroed. object_count may be larger than the four slots, in
  // which case the record lists the first four.
  for (uint32_t i = 0; i < kTargetTestObjects; ++i) {
    const bool listed = i < r.object_count;
    r.object_ids[i] = listed ? f.objects[i].track_id : 0;
    r.object_x[i] = listed ? f.objects[i].centre_x : 0.0f;
    r.object_y[i] = listed ? f.objects[i].centre_y : 0.0f;
  }
}

void next_target_selftest(PlayerSession* s, int64_t position) {
  NextTargetTest& t = s->services.target_test;
  render::PlayerView* v = &s->view;
  // T and the first Tab share the 1 s mark; what separates them is the wait for a new picture in
  // case 1, not time.
  constexpr int64_t kStepAt[4] = {kServicesSecond, kServicesSecond, 2 * kServicesSecond, 35 * kServicesSecond / 10};
  // A record 0.6 s after each action.
  if (t.records_due < t.step && position >= t.step_position[t.records_due] + 6 * kServicesSecond / 10) {
    target_record(s, position);
    ++t.records_due;
  }
  if (t.step < 4 && position >= kStepAt[t.step]) {
    // Read before the action, so the comparison after the switch counts a move when the target
    // changed before the key or phrase call returned.
    const uint32_t changes = v->controls.target_changes;
    switch (t.step) {
      case 0:
        t.warm_grids = v->controls.flow_current;
        t.presented_at_t = v->presented_count;
        service_key(s, 'T');
        break;
      case 1: {
        // Returns without advancing the step, so Tab is tried again each pass until the presenter
        // has shown another picture after T.
        if (v->presented_count == t.presented_at_t) return;  // the next picture first
        t.t_to_tab = position - t.step_position[0];
        t.objects_at_tab = objects_in_view(*v);
        const float x = v->conversion.centre_x, y = v->conversion.centre_y;
        service_key(s, platform::kVkTab);
        t.tab_view_x = v->conversion.centre_x;
        t.tab_view_y = v->conversion.centre_y;
        // The centre is read immediately before and after the key, so this is 1 only if the view
        // had already moved when service_key returned.
        t.moved_at_once = t.tab_view_x != x || t.tab_view_y != y ? 1 : 0;
        break;
      }
      case 2:
        service_key(s, platform::kVkTab);
        break;
      default:
        t.phrase_result = int32_t(service_phrase(s, "cible suivante"));
        break;
    }
    // T is left out of the moves: it starts the tracking, while the three later actions ask for
    // another target.
    if (t.step != 0 && v->controls.target_changes != changes) ++t.moves;
    t.step_position[t.step] = position;
    ++t.step;
    return;
  }
  // S once the last action's record is taken, at 4.2 s.
  if (t.step == 4 && t.s_pressed == 0 && t.records_due == 4 && position >= 42 * kServicesSecond / 10) {
    // The readback bytes and the sequence are noted before the key, because the snapshot is
    // recognised below by a sequence that differs from this one.
    t.readback_before = v->snapshot_bytes;
    t.snapshot_sequence = s->snapshot_jobs.last.sequence;
    t.s_pressed = 1;
    service_key(s, 'S');
    return;
  }
  if (t.s_pressed != 0 && t.snapshot_done == 0 && s->snapshot_jobs.last.sequence != t.snapshot_sequence) {
    t.snapshot = s->snapshot_jobs.last.result;
    t.snapshot_target_id = s->snapshot_jobs.meta.target_track_id;
    t.readback_at_publication = v->snapshot_bytes;
    // Closes the block above, so a later snapshot cannot overwrite the copied result.
    t.snapshot_done = 1;
  }
}

void tracking_selftests(PlayerSession* s) {
  int64_t position = 0;
  const PlayerOpenConfig& c = s->config;
  // The position is looked up only when a scenario is on, so an ordinary run leaves here after one
  // test.
  if ((c.tracking_scenario | c.vibrometry_scenario | c.next_target_scenario) == 0 || !selftest_position(s, &position)) {
    return;
  }
  if (c.tracking_scenario != 0) tracking_selftest(s, position);
  if (c.vibrometry_scenario != 0) micro_motion_selftest(s, position);
  if (c.next_target_scenario != 0) next_target_selftest(s, position);
}

void look_at_sound_selftest(PlayerSession* s) {
  LookAtSoundTest& t = s->services.look_test;
  int64_t position = 0;
  if (s->config.saccade_scenario == 0 || !selftest_position(s, &position)) return;
  if (t.answer == kServiceNoAnswer && position >= kServicesSecond)
    t.answer = uint32_t(service_phrase(s, "look at sound"));
  const int64_t marks[2] = {25 * kServicesSecond / 10, 45 * kServicesSecond / 10};
  // views is both the number recorded and the index of the next mark. If the position is already
  // past both marks, the two views are taken on successive passes.
  if (t.views < 2 && position >= marks[t.views]) {
    t.centre_x[t.views] = s->view.conversion.centre_x;
    t.zoom[t.views] = s->view.conversion.zoom;
    ++t.views;
  }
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
  // The extremes start inverted so that the first lateness replaces both. They mean nothing while
  // audio_taken is 0.
  p->lateness_min = INT64_MAX;
  p->lateness_max = INT64_MIN;
  p->lateness_sum = 0;
  p->visual_revision = 0;
  p->look_test = LookAtSoundTest{kServiceNoAnswer, 0, {0.0f, 0.0f}, {0.0f, 0.0f}};
  std::memset(static_cast<void*>(&p->tracking_test), 0, sizeof p->tracking_test);
  std::memset(static_cast<void*>(&p->micro_test), 0, sizeof p->micro_test);
  std::memset(static_cast<void*>(&p->target_test), 0, sizeof p->target_test);
  // Zero could be mistaken for an answer, so -1 marks a phrase not yet spoken. This line and the
  // snapshot reset must follow the memset, which would wipe them.
  p->target_test.phrase_result = -1;
  render::snapshot_result_reset(&p->target_test.snapshot);
}

CommandResult player_set_tracking(PlayerSession* s, bool on) {
  render::PlayerView* v = &s->view;
  PlayerServices* p = &s->services;
  // Off is checked before the picture, so tracking can be stopped when no picture is left. Asking
  // for off while idle is refused without a toast.
  if (!on && !view_tracking_or_starting(*v)) return CommandResult::NoContext;
  if (on && !player_has_picture(s)) {
    player_show_status(s, "Tracking \xC2\xB7 no picture to follow", kIconRefusal, 1, 1.5f);
    return CommandResult::Unavailable;
  }
  render::view_set_tracking(v, on);
  // Takes in whatever target changes the call above made, so player_service_tracking does not
  // announce them again on its next pass.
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
  // Refusal has two answers: NoContext when objects are in view but none could be taken as the
  // next, NotFound when the list is empty.
  if (!render::view_next_target(v)) {
    const bool objects = objects_in_view(*v) != 0;
    if (objects && view_tracking_or_starting(*v)) {
      player_show_status(s, "Next target \xC2\xB7 the only one in view", kIconRefusal, 1, 1.5f);
    } else {
      player_show_status(s, "Next target \xC2\xB7 no object in view", kIconRefusal, 1, 1.5f);
    }
    return objects ? CommandResult::NoContext : CommandResult::NotFound;
  }
  // The count is synchronised for changes already made, while next_target silences a "following
  // the target" text for one that arrives in a later pass; the user is told "Next target" here
  // instead.
  p->target_changes_seen = v->controls.target_changes;
  p->tracking = 1;
  p->next_target = 1;
  // Moves the sound with the view at once rather than leaving it to the next tracking pass.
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
  // The view takes all picture controls together, so the five current values are passed back
  // unchanged and only the last, the motion gain, differs. Switching off works without a picture.
  render::view_set_picture_controls(&s->view, c.brightness, c.contrast, c.saturation, c.gamma, c.lift,
                                    on ? kMicroMotionGain : 1.0f);
  if (show) {
    player_show_status(s, on ? "Micro-motion \xC2\xB7 small changes magnified 6\xC3\x97" : "Micro-motion off", kIconInfo,
                       0, 2.0f);
  }
  return true;
}

bool player_set_night_mode(PlayerSession* s, bool on, bool show) {
  // The switch always reaches the worker: the update follows any write
  // running on another thread instead of giving up on it.
  audio_settings_update(&s->audio.settings, [on](AudioSettingsValues* v) { v->night_mode = on ? 1 : 0; });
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

// The command's result is dropped because the gesture counts as taken even when tracking is
// refused.
bool player_gesture_tracking(PlayerSession* s) {
  player_set_tracking(s, !view_tracking_or_starting(s->view));
  return true;
}

bool player_gesture_next_target(PlayerSession* s) {
  // The result can be ignored here: target_next shows a toast on each of its outcomes.
  target_next(s);
  return true;
}

void player_service_tracking(PlayerSession* s) {
  render::PlayerView* v = &s->view;
  PlayerServices* p = &s->services;
  // A reference, not a copy, so whatever tracking_selftests changes in the controls is seen by the
  // comparison below in the same pass.
  const render::ViewControls& c = v->controls;
  // The sound follows the target in the picture being heard, the one on
  // screen: the tracker measures the pictures as they are converted, about
  // 0.4 s ahead of it, and the view on screen is centred on the target.
  if (view_tracking_or_starting(*v)) {
    float shown_x = 0.5f, shown_y = 0.5f, shown_zoom = 1.0f;
    shown_view(s, &shown_x, &shown_y, &shown_zoom);
    // The direction is the shown picture's, while the factor is the view's current zoom.
    audio_zoom_follow(s, v->conversion.zoom, shown_x);
  }
  tracking_selftests(s);
  if (c.target_changes == p->target_changes_seen) return;
  // Several changes between two passes give one message at most, chosen from the state the view is
  // in now.
  p->target_changes_seen = c.target_changes;
  if (render::view_tracking_mode(v) == render::kViewTrackingHeld) {
    player_show_status(s, "Tracking lost \xC2\xB7 Holding view", kIconRefusal, 1, 3.0f);
  } else if (!view_tracking_or_starting(*v)) {
    // player_set_tracking clears this flag when the user switches off, so the toast appears only
    // when tracking ended by itself.
    if (p->tracking != 0) {
      player_show_status(s,
                         v->tracking.nothing_at_centre != 0 ? "Tracking \xC2\xB7 nothing to follow in the middle"
                                                            : "Tracking off \xC2\xB7 the picture changed",
                         kIconRefusal, 1, 1.5f);
    }
    p->tracking = 0;
    // The per-pass following above stops with the tracking, so the sound is brought to the view's
    // own centre and zoom one last time.
    audio_zoom_follow_view(s);
  } else if (v->tracking.found_again != 0) {
    player_show_status(s, "Tracking \xC2\xB7 target found again", kIconInfo, 0, 1.2f);
  } else if (p->next_target != 0) {
    // Spends the flag on this change. A held or refound target takes an earlier branch and leaves
    // the flag set.
    p->next_target = 0;
  } else {
    player_show_status(s, "Tracking \xC2\xB7 following the target", kIconInfo, 0, 1.2f);
  }
}

float look_at_sound_centre(float position, float half) {
  // NaN is replaced first because std::clamp would let it through. The limit of 0.999 keeps the
  // root below away from zero.
  const float s = std::clamp(std::isnan(position) ? 0.0f : position, -0.999f, 0.999f);
  // s / sqrt(1 - s * s) is tan(asin(s)). For s = 0.6 it is 0.6 / 0.8 = 0.75, giving x = 0.875; at
  // zoom 2, half is 0.25 and the clamp brings it to 0.75. half must not exceed 0.5, or the clamp's
  // limits would cross.
  const float x = 0.5f + 0.5f * s / std::sqrt(1.0f - s * s);
  return std::clamp(x, half, 1.0f - half);
}

void player_service_look_at_sound(PlayerSession* s) {
  render::PlayerView* v = &s->view;
  PlayerServices* p = &s->services;
  // Runs before the switch is tested, since the self-test itself has to ask for look at sound
  // while it is still off.
  look_at_sound_selftest(s);
  if (p->audio_saccade == 0) return;
  audio::SoundDirectionResult r;
  if (!player_direction_read(&s->audio, &r) || r.count == p->direction_count_seen) return;  // retried next pass
  // The estimate is marked as seen before the tracking test, so a sound heard while tracking is
  // dropped and does not turn the view once tracking ends.
  p->direction_count_seen = r.count;
  if (view_tracking_or_starting(*v)) return;
  // At zoom 1 half would be 0.5 and the centre could not leave the middle. A view that is not
  // zoomed in therefore goes to 2, where the centre can range over 0.25..0.75; a closer zoom is
  // kept.
  const float z = v->conversion.zoom > 1.0f ? v->conversion.zoom : 2.0f;
  const float x = look_at_sound_centre(r.position, 0.5f / z);
  render::view_set_zoom(v, z, x, v->conversion.centre_y, false);
  if (p->looks == 0) p->first_look = r.position;
  p->latest_look = r.position;
  ++p->looks;
  // player_service_tracking moves the sound only while the view tracks, so this turn has to bring
  // the audio zoom along itself.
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
  // The clock counts only while playing and when its reading belongs to the newest seek. Otherwise
  // the loop below still drops older generations but takes no frame.
  const bool valid = s->paused == 0 && audio::audio_clock_media_time_at(&s->audio_clock, now, &reading) == 0 &&
                     reading.seek_generation == s->seek_generation;
  // The newest seek is still waiting to land in the view, yet the audio clock already runs in its
  // generation, so the presenter is told where and when the sound resumed.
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
    // A frame not yet due, or one met while the clock is not valid, stays in the ring for a later
    // pass.
    if (!valid || f->media_time > due) break;
    // The newest due frame wins. With frames at 10, 20 and 30 and a due time of 25, the frame at
    // 20 is taken, one is counted as skipped and the one at 30 stays.
    if (have) ++p->audio_skipped;
    // Copied before the pop, which hands the slot back to the producer for reuse.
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
  // Never negative, since a frame later than due is not taken. lateness_sum divided by audio_taken
  // gives the mean.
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

// Once this returns, no reader holds the pointer and the worker may take the estimator down.
// Readers that arrive during the wait find null and leave, so they delay it only briefly.
void player_direction_withdraw(PlayerAudioShared* shared) {
  shared->direction.exchange(nullptr, std::memory_order_seq_cst);
  while (shared->direction_readers.load(std::memory_order_seq_cst) != 0) platform::thread_sleep_ms(0);
}

bool player_direction_available(const PlayerAudioShared* shared) {
  // A momentary answer: the estimator may be withdrawn right afterwards, so it does not replace
  // the check inside player_direction_read.
  return shared->direction.load(std::memory_order_acquire) != nullptr;
}

bool player_direction_read(PlayerAudioShared* shared, audio::SoundDirectionResult* out) {
  shared->direction_readers.fetch_add(1, std::memory_order_seq_cst);
  const audio::SoundDirection* d = shared->direction.load(std::memory_order_seq_cst);
  // False covers both no estimator and a read that did not succeed; the look-at-sound service
  // simply tries again next pass.
  const bool ok = d != nullptr && audio::sound_direction_read(d, out);
  // Must follow the last use of d and run on the null path too, or the withdrawal would wait
  // forever. Release order makes the estimator reads complete before the withdrawal can see the
  // count fall.
  shared->direction_readers.fetch_sub(1, std::memory_order_release);
  return ok;
}

}  // namespace media::player
