/*
 * Keeps the state that decides which part of the picture is shown: zoom, centre, orientation and
 * the automatic behaviours that change them. Zoom and centre changes from auto crop and from the
 * start of a saccade go through host_view_set, which enforces the limits and passes the result to
 * the audio side; the saccade's easing writes centre x itself and repeats both steps. Switches
 * persist in HostViewState, and the work behind them happens later, as pictures arrive, in
 * host_apply_auto_crop and host_look_at_sound. Construction must come first, then host_view_open
 * once the display size and track are known, because the crop tracker is reset to that size.
 */
#include "engine/host/host_view.h"

#include <algorithm>
#include <cmath>

#include "engine/host/host_session.h"
#include "engine/host/host_step.h"
#include "engine/host/host_tracking.h"

namespace media::core {

namespace {

using voice::CommandResult;

constexpr int64_t kViewTextTime = 15000000;  // 1.5 s
constexpr float kViewDefaultFieldOfView = 1.5707963f;
// With this constant a picture interval of 1/30 s covers about 57% of the remaining distance,
// since 1 - exp(-0.0333 / 0.04) is 0.565.
constexpr double kSaccadeTimeConstant = 0.04;  // s
constexpr float kSaccadeArrived = 0.002f;

bool has_video(const HostSession* s) { return s->video_track_index >= 0; }

// Keeps the visible window inside the picture. At zoom 2 half the width shows, so the centre may
// run from 0.25 to 0.75. The early return also protects std::clamp, whose lower bound would exceed
// its upper one for a zoom below 1.
float centre_limit(float value, float zoom) {
  if (zoom <= 1.0f) return 0.5f;
  return std::clamp(value, 0.5f / zoom, 1.0f - 0.5f / zoom);
}

// The engine's CPU decoder produces pictures and the telemetry's
// visual-motion estimator exists (it is set up with the per-picture
// perception; until then only sensor sessions stabilise).
bool visual_motion_stabilises(const HostSession* s) { return s->picture_state.visual_motion_ready != 0; }

void crop_text(HostSession* s) {
  const char* text = "Crop · off";
  if (s->view.auto_crop_on) {
    if (perception::crop_has_bars(&s->view.crop)) {
      text = "Crop · black bars";
    } else {
      text = s->view.crop.ready ? "Crop · no black bars" : "Crop · looking for black bars";
    }
  }
  host_set_status_text(s, text, kViewTextTime);
}

}  // namespace

void host_view_construct(HostViewState* v) {
  v->quarter_turns = 0;
  v->level_angle = 0.0f;
  v->auto_level_on = 0;
  v->auto_crop_on = 0;
  v->stabilization_on = 0;
  v->audio_saccade_on = 0;
  v->event_camera_on = 0;
  perception::autolevel_reset(&v->auto_level);
  perception::crop_reset(&v->crop, 0, 0);
  v->crop_applied = 0;
  v->event_camera = nullptr;
  v->saccade_estimate = 0;
  v->saccade_moving = 0;
  v->saccade_target_x = 0.5f;
  v->saccades = 0;
  v->saccade_previous_time = -1;
  v->pan_x = v->pan_y = 0.0;
  v->pan_smooth_x = v->pan_smooth_y = 0.0;
}

void host_view_open(HostSession* s) {
  // Upright is written first, so a sensor session, a missing video track or an invalid matrix
  // simply leaves it in place.
  s->orientation[0] = 1;
  s->orientation[1] = 0;
  s->orientation[2] = 0;
  s->orientation[3] = 1;
  if (!s->sensor_mode && has_video(s)) {
    // The reader keeps each display-matrix entry as a class byte: 1, 255
    // (-1), 0, or 2 for any other value, which no valid orientation holds.
    const render::Orientation o{static_cast<int8_t>(s->video_track.matrix_a), static_cast<int8_t>(s->video_track.matrix_b),
                                static_cast<int8_t>(s->video_track.matrix_c), static_cast<int8_t>(s->video_track.matrix_d)};
    if (render::orientation_is_valid(o)) {
      s->orientation[0] = o.a;
      s->orientation[1] = o.b;
      s->orientation[2] = o.c;
      s->orientation[3] = o.d;
    }
  }
  // The on/off switches are not touched here and carry over to the new open. Forgetting the
  // applied crop lets an auto crop that is still on act on the first rectangle found in the new
  // picture.
  s->view.quarter_turns = 0;
  s->view.level_angle = 0.0f;
  perception::autolevel_reset(&s->view.auto_level);
  perception::crop_reset(&s->view.crop, s->display_width, s->display_height);
  s->view.crop_applied = 0;
}

render::ViewOrientation host_view_orientation(const HostSession* s) {
  return render::ViewOrientation{{s->orientation[0], s->orientation[1], s->orientation[2], s->orientation[3]},
                                 s->view.quarter_turns % 4,
                                 s->view.level_angle,
                                 0,
                                 0};
}

// These are two separate relaxed stores, so a reader may briefly pair a new zoom with the old
// centre and must not rely on them matching.
void host_view_follow_audio(HostSession* s) {
  s->audio_zoom.store(s->view_zoom, std::memory_order_relaxed);
  s->audio_zoom_centre.store(s->view_center_x, std::memory_order_relaxed);
}

void host_view_set(HostSession* s, float zoom, float centre_x, float centre_y) {
  // The zoom is limited before the centres because their range depends on it: a request for 20
  // becomes 8, which allows centres from 0.0625 to 0.9375.
  zoom = std::clamp(zoom, 1.0f, 8.0f);
  s->view_zoom = zoom;
  s->view_center_x = centre_limit(centre_x, zoom);
  s->view_center_y = centre_limit(centre_y, zoom);
  host_view_follow_audio(s);
}

CommandResult host_set_auto_crop(HostSession* s, uint8_t on) {
  on = on != 0 ? 1 : 0;
  if (!has_video(s)) return CommandResult::Unavailable;
  if (on == s->view.auto_crop_on) return CommandResult::NoContext;
  // Switching off returns to the whole picture only if a crop with bars was in effect; otherwise
  // the current zoom and centre are left alone.
  if (!on && s->view.crop_applied != 0 && perception::crop_has_bars(&s->view.crop)) {
    host_view_set(s, 1.0f, 0.5f, 0.5f);
    s->view.auto_crop_on = 0;
    s->view.crop_applied = 0;
    host_set_status_text(s, "Crop · off", kViewTextTime);
    return CommandResult::Ok;
  }
  // The switch must be set before host_apply_auto_crop, which does nothing while it is off.
  // Clearing the applied count makes a rectangle that is already known take effect now, without
  // waiting for the tracker to change again.
  s->view.auto_crop_on = on;
  s->view.crop_applied = 0;
  host_apply_auto_crop(s);
  crop_text(s);
  return CommandResult::Ok;
}

void host_apply_auto_crop(HostSession* s) {
  HostViewState* v = &s->view;
  if (!v->auto_crop_on || !v->crop.ready || v->crop.change_count == v->crop_applied) return;
  // Read before the count is overwritten. A first answer of no bars therefore leaves the present
  // zoom alone, while a later one undoes the view set for an earlier count.
  const bool applied_before = v->crop_applied != 0;
  v->crop_applied = v->crop.change_count;
  // Host mode does not cap the zoom.
  perception::CropView view;
  const perception::CropViewAnswer answer = perception::crop_view(&v->crop, 0.0f, &view);
  if (answer == perception::kCropViewNoBars && applied_before) host_view_set(s, 1.0f, 0.5f, 0.5f);
  if (answer == perception::kCropViewZoom) host_view_set(s, view.zoom, view.center_x, view.center_y);
}

CommandResult host_set_auto_level(HostSession* s, uint8_t on) {
  on = on != 0 ? 1 : 0;
  if (!has_video(s)) return CommandResult::Unavailable;
  if (on == s->view.auto_level_on) return CommandResult::NoContext;
  if (on) perception::autolevel_reset(&s->view.auto_level);
  s->view.auto_level_on = on;
  host_set_status_text(s, on ? "Auto level · on" : "Auto level · off", kViewTextTime);
  return CommandResult::Ok;
}

CommandResult host_set_orientation(HostSession* s, uint32_t orientation, float angle) {
  if (!has_video(s)) return CommandResult::Unavailable;
  // Written as a negated range test so that NaN, which fails both comparisons, is refused as well.
  if (!(angle >= -15.0f && angle <= 15.0f)) return CommandResult::OutOfRange;
  s->view.quarter_turns = orientation % 4;
  s->view.auto_level_on = 0;
  // Rounds to tenths of a degree: 3.14 becomes 31.4, then 31, then 3.1.
  s->view.level_angle = std::round(angle * 10.0f) / 10.0f;
  return CommandResult::Ok;
}

CommandResult host_set_stabilization(HostSession* s, uint8_t on) {
  on = on != 0 ? 1 : 0;
  // Availability is tested before the current state, so switching off is also refused while the
  // inputs are unavailable, but without a text.
  const bool available = has_video(s) && (s->sensor_mode || (s->cpu_decoder_in_use && visual_motion_stabilises(s)));
  if (!available) {
    if (on) host_set_status_text(s, "Stabilisation · needs the pictures and telemetry", kViewTextTime);
    return CommandResult::Unavailable;
  }
  if (on == s->view.stabilization_on) return CommandResult::NoContext;
  s->view.stabilization_on = on;
  host_set_status_text(s, on ? "Stabilisation on" : "Stabilisation off", kViewTextTime);
  return CommandResult::Ok;
}

CommandResult host_set_audio_saccade(HostSession* s, uint8_t on) {
  HostViewState* v = &s->view;
  if (!on) {
    if (!v->audio_saccade_on) return CommandResult::NoContext;
    v->audio_saccade_on = 0;
    v->saccade_moving = 0;
    host_set_status_text(s, "Audio saccade off", kViewTextTime);
    return CommandResult::Ok;
  }
  if (!s->sound_direction_on || !has_video(s)) {
    host_set_status_text(s, "Audio saccade · needs stereo sound and a picture", kViewTextTime);
    return CommandResult::Unavailable;
  }
  audio::SoundDirectionResult r;
  // Takes the present estimate as already handled, so the view turns only when a later one
  // arrives, not towards a sound heard before the switch.
  v->saccade_estimate = audio::sound_direction_read(&s->sound_direction, &r) ? r.count : 0;
  v->audio_saccade_on = 1;
  host_set_status_text(s, "Audio saccade · looking at sounds", kViewTextTime);
  return CommandResult::Ok;
}

CommandResult host_set_event_camera(HostSession* s, const perception::EventCameraSettings* settings) {
  HostViewState* v = &s->view;
  if (settings == nullptr) {
    if (!v->event_camera_on) return CommandResult::NoContext;
    v->event_camera_on = 0;
    return CommandResult::Ok;
  }
  if (v->event_camera == nullptr) return CommandResult::Unavailable;
  perception::event_camera_configure(v->event_camera, settings);
  v->event_camera_on = 1;
  return CommandResult::Ok;
}

void host_zoom_rectangle(const HostSession* s, double* x0, double* y0, double* x1, double* y1) {
  const double w = s->display_width, h = s->display_height;
  const double zoom = s->view_zoom >= 1.0f ? s->view_zoom : 1.0;
  // The view spans w / zoom pixels, its middle half w / (2 * zoom), and hw is half of that. For a
  // width of 1920 at zoom 2, hw is 240, and a centred view without pan gives 720 to 1200.
  const double hw = w / (4.0 * zoom), hh = h / (4.0 * zoom);
  double cx = s->view_center_x * w + (s->view.pan_x - s->view.pan_smooth_x);
  double cy = s->view_center_y * h + (s->view.pan_y - s->view.pan_smooth_y);
  // The std::max keeps the upper bound from falling below the lower one, which std::clamp
  // requires.
  cx = std::clamp(cx, hw, std::max(hw, w - hw));
  cy = std::clamp(cy, hh, std::max(hh, h - hh));
  *x0 = cx - hw;
  *y0 = cy - hh;
  *x1 = cx + hw;
  *y1 = cy + hh;
}

void host_look_at_sound(HostSession* s, int64_t time) {
  HostViewState* v = &s->view;
  if (!v->audio_saccade_on) {
    v->saccade_previous_time = -1;
    return;
  }
  audio::SoundDirectionResult r;
  if (s->sound_direction_on && audio::sound_direction_read(&s->sound_direction, &r) && r.count != v->saccade_estimate) {
    v->saccade_estimate = r.count;
    // A tracked target (or one being lost) holds the view: the estimate is
    // counted as handled and nothing moves.
    if (host_tracking_state(s) == perception::kTrackIdle && !s->tracking.pending) {
      // At zoom 1 the centre is fixed at 0.5, so there would be no room to turn. This has to
      // precede the target calculation, which is limited by the new zoom.
      if (s->view_zoom <= 1.0f) host_view_set(s, 2.0f, s->view_center_x, s->view_center_y);
      // Staying short of 1 keeps the tangent below finite and moderate, as asin(1) is a right
      // angle.
      const double d = std::clamp(static_cast<double>(r.position), -0.999, 0.999);
      const float fov = s->sensor.field_of_view > 0.0f ? s->sensor.field_of_view : kViewDefaultFieldOfView;
      // Treats the position as the sine of the sound's angle and projects it onto the picture,
      // where x of -1 and 1 are the edges. With a 90 degree field of view, 0.5 means 30 degrees, x
      // is 0.577 and the centre 0.789, which zoom 2 limits to 0.75.
      const double x = std::tan(std::asin(d)) / std::tan(fov / 2.0);
      v->saccade_target_x = centre_limit(static_cast<float>(x / 2.0 + 0.5), s->view_zoom);
      v->saccade_moving = 1;
      ++v->saccades;
      const char* text = d > 0.15 ? "Looking at the sound · right"
                         : d < -0.15 ? "Looking at the sound · left"
                                     : "Looking at the sound · ahead";
      host_set_status_text(s, text, kViewTextTime);
    }
  }
  if (v->saccade_moving) {
    // Times count 100 ns units. Without a previous picture 1/30 s is assumed; a step back in time
    // gives 0 and no movement, and a long gap counts as 0.2 s at most.
    const double dt = v->saccade_previous_time < 0
                          ? 1.0 / 30.0
                          : std::clamp(static_cast<double>(time - v->saccade_previous_time) / 1e7, 0.0, 0.2);
    const float step = static_cast<float>(1.0 - std::exp(-dt / kSaccadeTimeConstant));
    float x = s->view_center_x + (v->saccade_target_x - s->view_center_x) * step;
    x = centre_limit(x, s->view_zoom);
    // Exponential easing only approaches its target, so the last small distance is closed in one
    // jump and the movement ends.
    if (std::fabs(x - v->saccade_target_x) <= kSaccadeArrived) {
      x = v->saccade_target_x;
      v->saccade_moving = 0;
    }
    s->view_center_x = x;
    host_view_follow_audio(s);
  }
  // Updated even when nothing moves, so that a new saccade starts with the interval since the last
  // picture rather than since the previous saccade.
  v->saccade_previous_time = time;
}

}  // namespace media::core
