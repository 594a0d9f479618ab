// Host view controls: the switches and automatic behaviours that move the
// view through which a host sees its pictures (automatic crop of black bars,
// automatic level, orientation with a manual level angle, stabilisation, the
// audio saccade that turns the view towards a new sound, the event camera),
// and the zoom rectangle, the region the view's centre half covers.
//
// The setters answer a CommandResult (6 out of range, 7 unavailable, 10
// already so) and change nothing on a refusal; their status texts show for
// 1.5 s through host_set_status_text. Whenever zoom or centre change, the
// audio zoom takes the zoom and the audio centre takes centre x.
//
// Thread: the host thread that calls the setter, the step or the ingest; the
// audio zoom and centre are read by the pump (host_session.h).
#pragma once
#include <cstdint>

#include "engine/perception/event_camera.h"
#include "engine/render/view_transform.h"
#include "engine/voice/command_records.h"

namespace media::core {

struct HostSession;

// The view's own state beyond zoom and centre (a group of HostSession).
struct HostViewState {
  uint32_t quarter_turns;  // 0..3, added by the user to the open's base orientation
  float level_angle;       // degrees, -15..15, kept to 0.1
  uint8_t auto_level_on;
  uint8_t auto_crop_on;
  uint8_t stabilization_on;
  uint8_t audio_saccade_on;
  uint8_t event_camera_on;
  perception::AutoLevelFilter auto_level;
  perception::CropTracker crop;
  uint32_t crop_applied;           // the crop tracker's change count last applied; 0 none
  perception::EventCameraState* event_camera;  // the main arena's, set up at open; null none
  // Audio saccade.
  uint32_t saccade_estimate;       // the estimate count last acted upon
  uint8_t saccade_moving;
  float saccade_target_x;
  uint32_t saccades;               // saccades made
  int64_t saccade_previous_time;   // -1 none
  // Camera pan sums and their smoothed followers (pixels), kept per picture
  // by the per-picture perception; the zoom rectangle follows quick motion.
  double pan_x, pan_y;
  double pan_smooth_x, pan_smooth_y;
};

// Every field at its default: upright, level 0, switches off, filters reset
// for an empty picture, no event camera, no saccade, pans 0.
void host_view_construct(HostViewState* view);

// The common open's view steps: the base orientation from the video track's
// display matrix when it is a valid orientation (else upright), user turns
// and level 0, auto level reset, crop detection reset for the display size
// and the applied crop forgotten.
void host_view_open(HostSession* session);

// The orientation the view shows: the open's base with the user's turns and
// the level angle.
render::ViewOrientation host_view_orientation(const HostSession* session);

// Zoom (limited to 1..8) and centre: at zoom 1 the centre is (0.5, 0.5),
// else each coordinate is limited to 0.5 / zoom .. 1 - 0.5 / zoom; the audio
// zoom follows.
void host_view_set(HostSession* session, float zoom, float centre_x, float centre_y);
// The audio zoom and centre take the view's zoom and centre x.
void host_view_follow_audio(HostSession* session);

// Auto crop on or off: 7 without a video track, 10 when already so, else 0
// with "Crop · off", "Crop · black bars", "Crop · looking for black bars" or
// "Crop · no black bars".
voice::CommandResult host_set_auto_crop(HostSession* session, uint8_t on);
// After every picture's crop step and from the switch: zooms the view to a
// newly committed crop rectangle while auto crop is on.
void host_apply_auto_crop(HostSession* session);

// Auto level on or off: 7 without a video track, 10 when already so, else 0
// with "Auto level · on" or "Auto level · off" (turning on resets the filter).
voice::CommandResult host_set_auto_level(HostSession* session, uint8_t on);

// Quarter turns = orientation mod 4 and the level angle rounded to 0.1
// degree; auto level goes off. 7 without a video track, 6 for an angle that
// is not a number or lies outside -15..15; else 0, no text.
voice::CommandResult host_set_orientation(HostSession* session, uint32_t orientation, float angle);

// Stabilisation on or off: available with a video track in a sensor session,
// or with the engine's CPU decoder and the telemetry's visual-motion state.
// Available: 10 when already so, else 0 with "Stabilisation on" or
// "Stabilisation off". Unavailable: 7 ("Stabilisation · needs the pictures
// and telemetry" when asked on).
voice::CommandResult host_set_stabilization(HostSession* session, uint8_t on);

// Audio saccade on (needs the sound-direction estimator and a video track,
// else 7 with "Audio saccade · needs stereo sound and a picture") or off (10
// when it was off); 0 with "Audio saccade · looking at sounds" or "Audio
// saccade off".
voice::CommandResult host_set_audio_saccade(HostSession* session, uint8_t on);

// Event camera: null settings switch it off (0 when it was on, else 10);
// settings without the camera's buffers answer 7; else configured and on, 0.
voice::CommandResult host_set_event_camera(HostSession* session, const perception::EventCameraSettings* settings);

// The picture region (pixels of the visible picture) that the middle half of
// the view covers, moved by the camera pan the view has not yet followed and
// kept inside the picture.
void host_zoom_rectangle(const HostSession* session, double* x0, double* y0, double* x1, double* y1);

// Once per processed picture at picture time `time`: turns the view towards
// a new sound estimate and eases centre x towards it.
void host_look_at_sound(HostSession* session, int64_t time);

}  // namespace media::core
