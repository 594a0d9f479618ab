// The view's geometry: orientation records (a fixed flip or quarter turn
// plus user quarter turns), the roll transform that maps a picture onto its
// destination, the visible region of a zoom, and the display size of a
// picture with non-square samples. Pure functions; any thread. The view's
// setters follow: they run on the presentation thread, change the view's
// record and show their status through the view's status callback.
#pragma once
#include <cstdint>

#include "engine/perception/auto_level.h"
#include "engine/perception/crop.h"

namespace media::render {

// A 2 x 2 integer matrix [[a, b], [c, d]] acting on (x, y). Valid when every
// entry is -1, 0 or 1 and it is diagonal (a, d non-zero, b = c = 0) or
// anti-diagonal (a = d = 0, b, c non-zero); an invalid record counts as the identity.
struct Orientation {
  int8_t a, b, c, d;
};

struct ViewOrientation {
  Orientation base;        // from the configuration (identity when invalid)
  uint32_t quarter_turns;  // 0..3 user quarter turns
  float level;             // roll in degrees, -15..15
  uint32_t user_changes;
  uint32_t changes;
};

// The four entries {m0, m1, m2, m3} = {a, c, b, d} of the base after its turns.
struct OrientationMatrix {
  int32_t m0, m1, m2, m3;
};

bool orientation_is_valid(const Orientation& o);
// Each of these accepts null as the identity record (level 0).
OrientationMatrix orientation_matrix(const ViewOrientation* v);
bool orientation_swaps_axes(const ViewOrientation* v);
bool orientation_is_mirrored(const ViewOrientation* v);
// 0 upright, 1 90 degrees, 2 180, 3 270 (mirrors first undone).
uint32_t orientation_quarter(const ViewOrientation* v);
bool orientation_is_identity(const ViewOrientation* v);
// Points as fractions of the picture about its centre; vectors without the offset.
void orientation_map_point(const ViewOrientation* v, double* x, double* y);
void orientation_map_vector(const ViewOrientation* v, double* x, double* y);

// The matrix A and translation t that map source (w x h) onto destination
// (W x H) with the orientation and the level, scaled so that the rolled
// picture still covers the destination and centred on it.
void view_roll_transform(const ViewOrientation* v, double w, double h, double W, double H, double A[2][2],
                         double t[2]);

struct PixelRect {
  uint32_t left, top, right, bottom;
};

// The part of `picture` shown at `zoom` about (centre_x, centre_y), fractions
// of the picture: even offsets and sizes of at least 16 pixels; the whole
// rectangle at zoom 1 or below or for pictures under 32 pixels a side. While
// stabilising, the zoom is at least 1.25 (room for the steadying shifts).
PixelRect view_visible_region(const PixelRect& picture, float zoom, float centre_x, float centre_y,
                              bool stabilising);

// The picture's display size for a packed sample aspect (horizontal spacing
// in the low 32 bits, vertical in the high): the wider spacing stretches its
// axis, rounded, at least 1 and at most 16384. Answers height << 32 | width.
uint64_t display_size_from_aspect(uint32_t width, uint32_t height, uint64_t aspect);

// ---- the view's setters ---------------------------------------------------------------

struct PlayerView;
struct EventCameraSetting;

// One zoom change while playing and how it reached the screen (the
// presenter completes it): until a picture converted with the new view is
// shown, the pictures at hand are shown through it (their converted part of
// the new region, in place), so that the change shows at the next present.
struct ZoomLatencyRecord {
  uint32_t generation;      // the view's zoom generation the change made
  int64_t request_time;
  PixelRect region;         // the visible region at the new zoom; a centre move before it shows moves it too
  uint32_t region_generation;  // the zoom generation `region` is of
  int64_t to_screen;        // request to the first present showing it; 0 before
  int64_t native;           // request to the first picture converted with it on screen; 0 before
  uint32_t images_through;  // presents of pictures converted before it, shown through it
};
inline constexpr uint32_t kZoomLatencyRecords = 8;

// What the setters keep beyond the conversion's own view (a group of
// PlayerView). Presentation thread only.
struct ViewControls {
  uint32_t zoom_generation;
  ZoomLatencyRecord zoom_latency[kZoomLatencyRecords];
  uint32_t zoom_latency_count;
  uint32_t zoom_latency_total;      // zoom changes while playing, also those past the 8th
  uint8_t auto_level_on;
  perception::AutoLevelFilter auto_level;
  uint8_t auto_crop_on;
  perception::CropTracker crop;
  uint8_t crop_detection_running;   // set by the analysis while black-bar detection runs
  uint32_t crop_applied_generation; // the tracker's change count last applied
  uint8_t crop_zoom_applied;
  uint8_t micro_restart;
  uint8_t changed;                  // the view changed since the presenter last looked
  int64_t last_change_time;
  // The followed target.
  uint8_t tracking_on, tracking_start_requested, target_lost, start_by_point, zoomed_by_tracking;
  uint32_t target_id;               // track id, 0 none
  float start_x, start_y;           // the point a start by point begins at
  float target_box[4];              // centre x, centre y, width, height
  float luma_reference;             // -1 none
  uint32_t target_changes;
  uint32_t flow_current;            // which of the view's two flow results is the newest
};

void view_controls_construct(ViewControls* c);
// Not tracking: the box centred at 0.5 with size 0.5, nothing started.
void view_target_reset(ViewControls* c);

// Hands a status text to the view's status callback (nothing without one).
void view_show_status(PlayerView* view, const char* utf8, uint32_t length, uint8_t icon, uint8_t tone, float hold);

// Zoom 1..8 about a centre kept inside the picture; NaN leaves the view as it
// was. With `status` the zoom text shows and auto crop goes off.
void view_set_zoom(PlayerView* view, float zoom, float centre_x, float centre_y, bool status);
void view_set_centre(PlayerView* view, float x, float y);
// Zooms by `factor` keeping the picture point (x, y) (fractions, before the
// orientation) where it is on screen.
void view_zoom_at_point(PlayerView* view, float factor, float x, float y, bool status);
void view_show_zoom_status(PlayerView* view);
PixelRect view_current_region(const PlayerView* view, const PixelRect& picture);
void view_set_level(PlayerView* view, float degrees, bool relative, bool status);
void view_rotate_quarter(PlayerView* view, int32_t turns, bool status);
void view_set_auto_level(PlayerView* view, bool on, bool status);
void view_set_auto_crop(PlayerView* view, bool on, bool status);
void view_apply_auto_crop(PlayerView* view);
// The configured orientation bytes {a, b, c, d} (null: identity).
void view_init_orientation(PlayerView* view, const int8_t* configured);
// 0 off, 1 original | enhanced, 2 pinned | live (needs a pinned frame).
void view_set_comparison(PlayerView* view, uint8_t mode, bool status);
void presenter_set_comparison(PlayerView* view, uint8_t mode, bool status);
void view_set_picture_controls(PlayerView* view, float brightness, float contrast, float saturation, float gamma,
                               float lift, float micro);
void view_set_quality_mode(PlayerView* view, uint8_t mode);
// Switching on needs the analysis picture and the perception thread; false
// (nothing changed) without them.
bool view_set_stabilization(PlayerView* view, bool on);
// Tracking on takes the object under the view's centre as its target (and
// zooms to 2 from 1); off forgets the target.
void view_set_tracking(PlayerView* view, bool on);
// The next object of the newest flow result becomes the target; false
// without flow analysis, an analysis picture or another object.
bool view_next_target(PlayerView* view);
// The track id of the object holding the point (the target first), 0 none.
uint32_t view_object_at(const PlayerView* view, float x, float y);
// Null switches the event camera off; false when it has no buffers.
bool view_event_camera_configure(PlayerView* view, const EventCameraSetting* settings);
// While paused with a window: the held picture shown again with the view.
void view_request_redraw(PlayerView* view);

// The crop-key text and the comparison text (for tests and the status).
uint32_t view_comparison_text(uint8_t mode, int64_t pinned_time, char* out, uint32_t capacity);

}  // namespace media::render
