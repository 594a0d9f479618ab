/*
 * Takes each picture that is due through analysis and on to the host, and answers questions about
 * the results. host_process_picture is the centre: it finds the visible planes, feeds the
 * stabiliser, tracker, flow, level and crop, vibrometry and event camera in that order, then calls
 * the picture callback and publishes a frame record. The analysers share HostPictureState, where
 * several keep the epoch of their last picture and start afresh when the slot's epoch differs.
 * Telemetry, saliency and tensor region queries read the session without changing it. The GPU
 * conversion at the end works on the latest ingested sensor picture, not the shown one.
 */
#include "engine/host/host_picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/host/engine_handle.h"
#include "engine/host/host_gpu_video.h"
#include "engine/host/host_step.h"
#include "engine/host/host_tracking.h"
#include "engine/host/host_view.h"
#include "engine/perception/saliency.h"
#include "engine/perception/target_tracker.h"
#include "engine/platform/status.h"
#include "engine/render/gpu_frame_converter.h"

namespace media::core {

namespace {

// On 8-bit input a difference of 4 steps comes to at least 16 and counts, while a difference of 3
// comes to 12 and counts only where rounding makes it 13.
constexpr uint32_t kGridChange = 13;  // 10-bit steps that count as a changed point
constexpr double kPi = 3.14159265358979323846;
constexpr double kDegrees = kPi / 180.0;

bool telemetry_on(const HostSession* s) { return (s->config.modules & MEDIA_MODULE_TELEMETRY) != 0; }

// The tracker follows its target (not lost, no start waiting).
bool following(const HostSession* s) {
  return !s->tracking.pending && host_tracking_state(s) == perception::kTrackTracking;
}

// After flow: the target's object is the one under the tracked point while
// it is followed (kept when none is there, and while lost); none when off.
void refresh_target_object(HostSession* s) {
  if (s->tracking.pending) return;
  const uint8_t state = host_tracking_state(s);
  if (state == perception::kTrackIdle) {
    s->tracking.target_object = 0;
  } else if (state == perception::kTrackTracking) {
    const uint32_t id = host_hit_test(s, s->tracking.target_x, s->tracking.target_y);
    if (id != 0) s->tracking.target_object = id;
  }
}

// |sin a| x max(w / h, h / w) + |cos a|: how much a picture turned by a
// must grow to still cover its own frame.
float cover_scale(float degrees, uint32_t width, uint32_t height) {
  // Zero sizes return 1 and so never reach the division. For 10 degrees at 1920 by 1080 the result
  // is 0.1736 x 1.778 + 0.9848, about 1.29. The sign of the angle makes no difference, and 1080 by
  // 1920 gives the same value.
  if (degrees == 0.0f || width == 0 || height == 0) return 1.0f;
  const double a = degrees * kDegrees;
  const double ratio = static_cast<double>(width) / height;
  return static_cast<float>(std::fabs(std::sin(a)) * std::max(ratio, 1.0 / ratio) + std::fabs(std::cos(a)));
}

void zoom_rectangle(const HostSession* s, double out[4]) { host_zoom_rectangle(s, &out[0], &out[1], &out[2], &out[3]); }

perception::VibrometryPicture vibrometry_picture(const HostVisiblePlanes& p) {
  return perception::VibrometryPicture{p.y, p.u, p.v, p.luma_stride, p.chroma_stride, p.width, p.height};
}

// Copies the cue text (not terminated in the store) into `out`, cut on a
// whole UTF-8 sequence at 511 bytes.
void copy_cue_text(const subtitles::SubtitleCue& cue, char* out) {
  uint64_t n = std::min<uint64_t>(cue.text_length, kHostSubtitleTextBytes - 1);
  // Only a shortened text needs the walk back; for one that fits, cue.text[n] would lie just past
  // its end. A three-byte sequence at bytes 510 to 512 moves the cut from 511 to 510, so the whole
  // sequence is left out.
  if (n < cue.text_length) {
    // Step back over continuation bytes so the cut never splits a sequence.
    while (n > 0 && (cue.text[n] & 0xC0) == 0x80) --n;
  }
  std::memcpy(out, cue.text, n);
  out[n] = '\0';
}

// The result points into the picture state's own buffer, which the next call that finds a cue
// overwrites. It is null when subtitles are off, the current slot has no cues or none is active at
// this time.
const char* active_subtitle(HostSession* s, int64_t time) {
  const subtitles::HostSubtitles& subs = s->subtitles;
  if (!subs.subtitles_on) return nullptr;
  const subtitles::SubtitleCueList* list = &subs.slots[subs.current_slot];
  if (list->cues == nullptr || list->count == 0) return nullptr;
  // Up to four overlapping cues are asked for, but only the first one found is shown.
  uint32_t found[4];
  if (subtitles::subtitle_cues_active_at(list, time, found, 4) == 0) return nullptr;
  copy_cue_text(list->cues[found[0]], s->picture_state.subtitle_text);
  return s->picture_state.subtitle_text;
}

}  // namespace

void host_picture_state_construct(HostPictureState* p) {
  perception::stabiliser_init(&p->stabiliser, 0, 0, 0.0f);
  std::memset(&p->visual_motion, 0, sizeof p->visual_motion);
  p->visual_motion_ready = 0;
  p->visual_motion_valid = 0;
  p->vibrometry = nullptr;
  p->crop_pictures = 0;
  p->rates = perception::FlowImuDelta{0.0f, 0.0f, 0.0f, 0};
  p->inertial = perception::FlowImuDelta{0.0f, 0.0f, 0.0f, 0};
  p->inertial_present = 0;
  p->flow_epoch = 0;
  p->visual_motion_epoch = 0;
  p->vibrometry_epoch = 0;
  p->event_camera_epoch = 0;
  // A negative time means that no picture has fed the pan yet. host_stabiliser_feed then uses a
  // step of 0 s, which leaves the smoothed pan where it is.
  p->pan_time = -1;
  p->vibrometry_target_generation = 0;
  perception::point_history_init(&p->target_history);
  p->subtitle_text[0] = '\0';
}

// Fills in the values that mean "nothing measured", such as -1 for a frequency and -144 dB for a
// level. host_query_frame_telemetry starts from these, so a part it does not fill in reads as
// absent.
void host_telemetry_reset(HostTelemetry* t) {
  t->flow = perception::flow_result_template;
  t->level_valid = 0;
  t->level_median = 0.0f;
  t->crop_bars = 0;
  t->crop = perception::CropRect{0, 0, 0, 0};
  t->sound_valid = 0;
  t->sound = audio::SoundDirectionResult{0, 0.0f, -144.0f, 0.0f, 0.0f, 0.0f, -1};
  t->saccade_on = 0;
  t->saccades = 0;
  t->zoom = 1.0f;
  t->centre_x = 0.5f;
  t->centre_y = 0.5f;
  t->roll = 0.0f;
  t->stabilisation_on = 0;
  t->target_id = 0;
  t->level_degrees = 0.0f;
  t->vibrometry_present = 0;
  t->vibration = perception::VibrometryResult{0, -1.0f, 0.0f, 0.0f, 0, -1.0f, 0.0f, 0, 0.0f, 0.0f, 0, 0.0f, 0.0f};
  for (double& v : t->vibrometry_region) v = 0.0;
  t->vibrometry_follows_target = 0;
  t->motion_present = 0;
  t->motion_valid = 0;
  std::memset(&t->motion, 0, sizeof t->motion);
  t->crop_pictures = 0;
}

// A null y plane means that the pixels are not in CPU memory; the width and height are filled in
// even then. Callers test y before touching the other planes.
HostVisiblePlanes host_visible_planes(const HostSession* s, const HostFrameSlot* slot) {
  HostVisiblePlanes p{nullptr, nullptr, nullptr, 0, 0, s->display_width, s->display_height};
  if (!slot->planes_decoded || slot->plane_y == nullptr) return p;
  const uint32_t stride = s->coded_width;
  p.luma_stride = stride;
  p.chroma_stride = stride / 2;
  // The crop is applied by moving the start pointers, while the stride stays that of the coded
  // picture. With a coded width of 1920, crop_top 4 and crop_left 2, luma starts at 4 x 1920 + 2 =
  // 7682 and chroma at 2 x 960 + 1 = 1921.
  p.y = slot->plane_y + uint64_t{stride} * s->crop_top + s->crop_left;
  p.u = slot->plane_u + uint64_t{stride / 2} * (s->crop_top / 2) + s->crop_left / 2;
  p.v = slot->plane_v + uint64_t{stride / 2} * (s->crop_top / 2) + s->crop_left / 2;
  return p;
}

// Gives the planes of the shown picture. When that picture has no CPU planes the result is false,
// although both outputs have been written by then.
bool host_current_planes(const HostSession* s, HostVisiblePlanes* planes, int64_t* time) {
  if (s->video_track_index < 0 || s->shown_slot < 0) return false;
  const HostFrameSlot* slot = &s->slots[s->shown_slot];
  *planes = host_visible_planes(s, slot);
  *time = slot->pts;
  return planes->y != nullptr;
}

// Gives the latest ingested picture, which need not be the shown one. False before the first
// ingest and for a session that is not a sensor's.
bool host_sensor_planes(const HostSession* s, HostVisiblePlanes* planes, int64_t* time) {
  if (!s->sensor_mode || s->video_track_index < 0 || s->last_ingest_time < 0) return false;
  // The ingest alternates between slots 0 and 1; the latest is the one
  // before the next.
  const HostFrameSlot* slot = &s->slots[s->next_sensor_slot ^ 1];
  // For a sensor the coded and display sizes are equal and the left and top crop is 0, so the
  // display width serves as the stride.
  const uint32_t w = s->display_width;
  *planes = HostVisiblePlanes{slot->plane_y, slot->plane_u, slot->plane_v, w, w / 2, w, s->display_height};
  *time = s->last_ingest_time;
  return slot->plane_y != nullptr;
}

// Starts from the session's own zoom and centre and, when stabilisation is on, lets the
// stabiliser's fit adjust them in place. Without stabilisation the roll is 0.
void host_view_parameters(const HostSession* s, float* zoom, float* cx, float* cy, float* roll) {
  *zoom = s->view_zoom;
  *cx = s->view_center_x;
  *cy = s->view_center_y;
  *roll = 0.0f;
  if (s->view.stabilization_on) perception::view_fit_transform(&s->picture_state.stabiliser, zoom, cx, cy, roll);
}

// Scales the turn rates by the stabiliser's focal length to get motion in the picture. With a
// focal length of 1000 and rates of 0.01 on both axes, x is -10 and y is 10; the roll only changes
// sign. Invalid rates give no motion at all.
void host_camera_motion(const HostSession* s, float* x, float* y, float* roll_rate) {
  const HostPictureState& p = s->picture_state;
  if (!p.rates.valid) {
    *x = *y = *roll_rate = 0.0f;
    return;
  }
  const double k = p.stabiliser.focal;
  *x = static_cast<float>(-k * p.rates.x);
  *y = static_cast<float>(k * p.rates.y);
  *roll_rate = -p.rates.z;
}

// Picks the source of camera motion for this picture. Inertial data is used when some was left for
// it; otherwise the motion is estimated from the picture, if that estimator is ready. Whoever sets
// inertial_present must have filled in rates as well, because they are used here unchanged.
void host_stabiliser_feed(HostSession* s, const HostFrameSlot* slot) {
  HostPictureState& p = s->picture_state;
  if (!p.inertial_present) {
    p.rates = perception::FlowImuDelta{0.0f, 0.0f, 0.0f, 0};
    p.visual_motion_valid = 0;
    if (p.visual_motion_ready) {
      // The estimator compares a picture with earlier ones, so a new epoch has to reset it;
      // otherwise it would measure motion across the jump.
      if (p.visual_motion_epoch != slot->epoch) perception::visual_motion_reset(&p.visual_motion);
      p.visual_motion_epoch = slot->epoch;
      const HostVisiblePlanes planes = host_visible_planes(s, slot);
      // The objects passed in come from an earlier picture, because flow runs after this step in
      // host_process_picture.
      const perception::MotionEstimate* e = perception::visual_motion_update(
          &p.visual_motion, planes.y, planes.luma_stride, s->flow.result.objects, s->flow.result.object_count);
      p.visual_motion_valid = e != nullptr && e->valid ? 1 : 0;
      p.rates = perception::visual_motion_rates(&p.visual_motion);
    }
    p.inertial = p.rates;
  }
  // One inertial reading serves one picture. Left set, the flag would make the next picture reuse
  // old rates and skip the visual estimate.
  p.inertial_present = 0;
  perception::stabiliser_update(&p.stabiliser, slot->pts, &p.rates);

  double dx = 0.0, dy = 0.0;
  if (p.rates.valid) {
    dx = -p.stabiliser.focal * p.rates.x;
    dy = p.stabiliser.focal * p.rates.y;
  }
  double dt = 0.0;
  // Times count 10,000,000 to the second. A step back in time counts as 0 s and a long gap as 1 s,
  // so a jump cannot throw the smoothing off.
  if (p.pan_time >= 0) dt = std::clamp(static_cast<double>(slot->pts - p.pan_time) / 1e7, 0.0, 1.0);
  // The smoothed pan follows with a time constant of 3 s whatever the picture rate. At 30 pictures
  // a second a is about 0.011; at the 1 s limit it is about 0.28.
  const double a = 1.0 - std::exp(-dt / 3.0);
  HostViewState& v = s->view;
  v.pan_x += dx;
  v.pan_y += dy;
  v.pan_smooth_x += a * (v.pan_x - v.pan_smooth_x);
  v.pan_smooth_y += a * (v.pan_y - v.pan_smooth_y);
  p.pan_time = slot->pts;
}

// Runs for telemetry as well, even with both corrections off, because the telemetry reports the
// measured angle and the bars. The slot must have decoded planes, which host_process_picture
// checks before the call.
void host_level_and_crop(HostSession* s, const HostFrameSlot* slot) {
  HostViewState& v = s->view;
  if (!telemetry_on(s) && !v.auto_level_on && !v.auto_crop_on) return;
  HostPictureState& p = s->picture_state;
  const HostVisiblePlanes planes = host_visible_planes(s, slot);
  perception::LineSurveyHistogram histogram;
  std::memset(&histogram, 0, sizeof histogram);
  perception::autolevel_survey(planes.y, planes.luma_stride, planes.width, planes.height, &histogram, 1, 16);
  perception::LevelEstimate estimate;
  perception::autolevel_pick_angle(&estimate, &histogram);
  perception::autolevel_filter_angle(&v.auto_level, slot->pts, &estimate);

  // Every picture until the tracker has committed a rectangle, then every
  // fourth.
  if (!v.crop.ready || (p.crop_pictures & 3) == 0) {
    perception::CropScan scan{0, 0, 0, 0};
    perception::crop_scan(planes.y, planes.luma_stride, planes.width, planes.height, &scan, 16, 1);
    perception::crop_update(&v.crop, slot->pts, &scan);
  }
  // Counts every surveyed picture, whether or not it was scanned for bars. host_frame_telemetry
  // takes a non-zero count to mean that there is something to report.
  ++p.crop_pictures;

  if (v.auto_level_on && v.auto_level.locked) {
    // A mirrored view turns the other way, hence the sign. The angle is limited to 15 degrees and
    // rounded to tenths: a smoothed 3.27 gives -3.3 in a view that is not mirrored, and 20 gives
    // -15. Until the filter locks, the former angle stays.
    const render::ViewOrientation o = host_view_orientation(s);
    const float tilt = render::orientation_is_mirrored(&o) ? v.auto_level.smoothed : -v.auto_level.smoothed;
    v.level_angle = static_cast<float>(std::round(std::clamp(tilt, -15.0f, 15.0f) * 10.0f) / 10.0);
  }
  host_apply_auto_crop(s);
}

// Samples the zoom rectangle, or a rectangle of the same size around the target while the tracker
// follows one. Does nothing until a vibrometry state exists.
void host_vibrometry_feed(HostSession* s, const HostFrameSlot* slot) {
  HostPictureState& p = s->picture_state;
  if (p.vibrometry == nullptr) return;
  double region[4];
  zoom_rectangle(s, region);
  if (p.vibrometry_epoch != slot->epoch) perception::vibrometry_reset(p.vibrometry);
  p.vibrometry_epoch = slot->epoch;
  uint8_t bound = 0;
  if (following(s)) {
    const HostTracking& t = s->tracking;
    // The samples form one series over time, so a new target, a jump in brightness or a target
    // found again has to start a new one. The history of points is dropped only for a new target
    // and survives the other two cases.
    if (t.target_generation != p.vibrometry_target_generation || t.luma_jump || t.found_again) {
      perception::vibrometry_reset(p.vibrometry);
      if (t.target_generation != p.vibrometry_target_generation) perception::point_history_init(&p.target_history);
    }
    p.vibrometry_target_generation = t.target_generation;
    const double w = s->display_width, h = s->display_height;
    double x = t.target_x * w, y = t.target_y * h;
    perception::point_history_push(&p.target_history, slot->pts, x, y);
    perception::point_history_predict(&p.target_history, slot->pts, &x, &y);
    const double hw = (region[2] - region[0]) / 2.0, hh = (region[3] - region[1]) / 2.0;
    // Moves the region inside the picture without changing its size: with a width of 1920 and a
    // region 480 wide, x = 100 becomes 240 and the region covers 0 to 480. The inner max keeps the
    // upper bound from falling below the lower one, which std::clamp does not allow.
    x = std::clamp(x, hw, std::max(hw, w - hw));
    y = std::clamp(y, hh, std::max(hh, h - hh));
    region[0] = x - hw;
    region[1] = y - hh;
    region[2] = x + hw;
    region[3] = y + hh;
    bound = 1;
  }
  const HostVisiblePlanes planes = host_visible_planes(s, slot);
  const perception::VibrometryPicture picture = vibrometry_picture(planes);
  perception::vibrometry_sample(p.vibrometry, &picture, region, slot->pts, bound);
}

// Runs once for a picture that is due. The view is read again after the analysis, so the callback
// gets the stabiliser's fit with this picture already included.
void host_process_picture(HostSession* s, HostFrameSlot* slot, uint32_t flags, int64_t host_time) {
  HostPictureState& p = s->picture_state;
  slot->waiting = 0;
  // The view handed to the GPU is computed before this picture's analysis, so its fit comes from
  // earlier pictures. The hold is dropped whether or not rendering succeeds; the rendered flag
  // tells the host which it was.
  if (slot->gpu_output_held) {
    float zoom = 0.0f, cx = 0.0f, cy = 0.0f, roll = 0.0f;
    host_view_parameters(s, &zoom, &cx, &cy, &roll);
    const engine::HostGpuView view{slot->pts, slot->epoch, zoom, cx, cy};
    if (s->gpu_decoding_active && s->config.host_gpu->render_output(slot->gpu_picture, &view)) {
      flags |= kHostPictureRendered;
    }
    slot->gpu_output_held = 0;
  }
  // The index comes from pointer subtraction, so the slot must be an element of this session's
  // slots array.
  s->shown_slot = static_cast<int32_t>(slot - s->slots);
  const HostVisiblePlanes planes = host_visible_planes(s, slot);
  // A picture without CPU planes skips all the analysis but is still delivered and published
  // below.
  if (planes.y != nullptr) {
    host_stabiliser_feed(s, slot);
    host_tracking_update(s, slot);
    // Flow needs the motion that the stabiliser step left in p.inertial, and the object refresh
    // needs the target point from the tracking step, so both have to run first.
    if (telemetry_on(s) && s->flow.retina != nullptr) {
      if (p.flow_epoch != slot->epoch) perception::flow_reset(&s->flow);
      p.flow_epoch = slot->epoch;
      perception::flow_process_frame(&s->flow, planes.y, planes.luma_stride, slot->pts, &p.inertial);
      // Cleared once flow has used it, so the same rotation is not handed to flow a second time.
      p.inertial = perception::FlowImuDelta{0.0f, 0.0f, 0.0f, 0};
      refresh_target_object(s);
    }
    host_level_and_crop(s, slot);
    host_vibrometry_feed(s, slot);
    perception::EventCameraState* camera = s->view.event_camera;
    if (s->view.event_camera_on && camera != nullptr) {
      // After a jump the camera's stored picture no longer precedes this one, so it must be primed
      // again before it compares.
      if (p.event_camera_epoch != slot->epoch) camera->primed = 0;
      p.event_camera_epoch = slot->epoch;
      float mx = 0.0f, my = 0.0f, mr = 0.0f;
      host_camera_motion(s, &mx, &my, &mr);
      perception::event_camera_feed(camera, planes.y, planes.luma_stride, slot->pts, mx, my, mr);
    }
    s->last_perception_time = slot->pts;
  }
  // Comes before the view parameters are read, so a change it makes to the view already applies to
  // this picture.
  host_look_at_sound(s, slot->pts);
  const int64_t media_time = host_media_time(s, host_time);

  float zoom = 0.0f, cx = 0.0f, cy = 0.0f, roll = 0.0f;
  host_view_parameters(s, &zoom, &cx, &cy, &roll);
  const render::ViewOrientation orientation = host_view_orientation(s);
  const bool swaps = render::orientation_swaps_axes(&orientation);
  HostPicture picture;
  picture.pts = slot->pts;
  picture.duration = slot->duration;
  picture.generation = slot->epoch;
  // Takes the count after the increment, while the frame record in host_publish_frame takes its
  // own counter before it.
  picture.sequence = ++s->picture_sequence;
  picture.width = planes.width;
  picture.height = planes.height;
  picture.plane_y = planes.y;
  picture.plane_u = planes.u;
  picture.plane_v = planes.v;
  picture.stride_y = planes.luma_stride;
  picture.stride_uv = planes.chroma_stride;
  picture.planes_valid = planes.y != nullptr ? 1 : 0;
  // Set when the pixels are neither in CPU memory nor with the GPU decoder, yet the host supplied
  // a video decoder: the picture is then the host's own to show.
  picture.host_decoded =
      planes.y == nullptr && !s->gpu_decoding_active && s->config.video_decoder_thunk != nullptr && !s->sensor_mode
          ? 1
          : 0;
  picture.first_after_start = (flags & kHostPictureFirstAfterStart) != 0 ? 1 : 0;
  picture.tracking = host_tracking_on(s) ? 1 : 0;
  picture.rendered = (flags & kHostPictureRendered) != 0 ? 1 : 0;
  picture.zoom = zoom;
  picture.center_x = cx;
  picture.center_y = cy;
  // Subtitles go by the picture's own time, while the banner below ends by the media time at
  // host_time.
  picture.subtitle_text = active_subtitle(s, slot->pts);
  picture.banner_text = s->banner[0] != '\0' && media_time < s->banner_until ? s->banner : nullptr;
  picture.stabilization_roll = roll;
  picture.quarter_turns = render::orientation_quarter(&orientation);
  picture.mirrored = render::orientation_is_mirrored(&orientation) ? 1 : 0;
  const float level = s->view.level_angle;
  picture.level_roll = static_cast<float>(level * kDegrees);
  picture.fill_scale =
      swaps ? cover_scale(level, planes.height, planes.width) : cover_scale(level, planes.width, planes.height);
  ++s->pictures_delivered;
  ++s->pictures_shown;
  // The HostPicture lives on this stack, and its plane, subtitle and banner pointers refer to
  // memory that later pictures reuse. The callback has to copy what it wants to keep.
  if (s->config.picture_thunk != nullptr) s->config.picture_thunk(s->config.picture_context, &picture);
  host_publish_frame(s, slot, host_time);
}

// Builds one record and offers it to the frame ring and to the frame callback. With neither
// present it returns at once, and the record sequence does not advance.
void host_publish_frame(HostSession* s, const HostFrameSlot* slot, int64_t host_time) {
  if (s->frame_ring.header == nullptr && s->config.frame_thunk == nullptr) return;
  MediaFrameInfo r;
  r.pts = slot->pts;
  r.time = host_time;
  r.sequence = 0;
  r.generation = slot->epoch;
  // Values of -1 mean "not measured" and stay in place when the picture has no CPU planes, there
  // is no luma grid or the picture is too small.
  r.luma_mean = -1.0f;
  r.luma_peak = -1.0f;
  r.changed = -1.0f;
  r.frame_flags = 0;
  r.scene_cut = -1;

  const HostVisiblePlanes planes = host_visible_planes(s, slot);
  // Samples one point in each 8 by 8 block, starting at (4, 4). Sizes above 4 guarantee at least
  // one point, so the division by count is never by zero. 1920 by 1080 gives 240 x 135 = 32400
  // points, and the grid needs room for all of them.
  if (planes.y != nullptr && s->luma_grid != nullptr && planes.width > 4 && planes.height > 4) {
    // Points are compared only with a picture of the same epoch. The first picture after a jump
    // refills the grid and reports -1 for changed.
    const bool compare = s->luma_grid_previous && s->luma_grid_epoch == slot->epoch;
    const uint32_t columns = (planes.width + 7) / 8;
    uint64_t sum = 0;
    uint32_t peak = 0, count = 0, changed = 0;
    for (uint32_t y = 4, j = 0; y < planes.height; y += 8, ++j) {
      const uint8_t* row = planes.y + uint64_t{y} * planes.luma_stride;
      for (uint32_t x = 4, i = 0; x < planes.width; x += 8, ++i) {
        // Scales 8 bits to 10 with rounding: 0 stays 0, 128 becomes 514 and 255 becomes 1023. The
        // grid point is compared first and then overwritten, which makes it the reference for the
        // next picture.
        const uint32_t value = (uint32_t{row[x]} * 1023 + 127) / 255;
        uint16_t* point = &s->luma_grid[columns * j + i];
        if (compare && (value > *point ? value - *point : *point - value) >= kGridChange) ++changed;
        *point = static_cast<uint16_t>(value);
        sum += value;
        peak = value > peak ? value : peak;
        ++count;
      }
    }
    r.luma_mean = static_cast<float>(static_cast<double>(sum) / count / 1023.0);
    r.luma_peak = static_cast<float>(peak) / 1023.0f;
    r.changed = compare ? static_cast<float>(changed) / static_cast<float>(count) : -1.0f;
    r.frame_flags |= kHostFrameLumaMeasured;
    s->luma_grid_epoch = slot->epoch;
    s->luma_grid_previous = 1;
    int64_t cut = 0;
    if (player::scene_cut_feed(&s->scene_cut, slot->pts, r.luma_mean, 0, &cut)) {
      r.frame_flags |= kHostFrameSceneCut;
      r.scene_cut = cut;
    }
  }

  // A negative speech presence means that no sound has been measured, and a band index of 10 or
  // more names no band. Either one gives -1 Hz and -144 dB.
  const bool band = s->speech_presence >= 0.0f && s->loudest_band < 10;
  r.speech_presence = s->speech_presence;
  // Each band lies an octave above the last: band 0 is 31.5 Hz, band 5 is 1008 Hz and band 9 is
  // 16128 Hz.
  r.band_hz = band ? 31.5f * std::ldexp(1.0f, static_cast<int>(s->loudest_band)) : -1.0f;
  r.band_db = band ? s->loudest_band_db : -144.0f;
  r.band_index = s->loudest_band;

  // Records count from 0: the number is taken before the count moves on.
  r.sequence = s->publish_sequence++;
  if (s->frame_ring.header != nullptr) {
    void* place = spsc_ring_reserve(&s->frame_ring);
    // When the ring is full the new record is dropped and the older ones stay. Its sequence number
    // is already used up, so a reader can notice the gap. The callback below still gets the
    // record.
    if (place == nullptr) {
      ++s->frame_records_dropped;
    } else {
      std::memcpy(place, &r, sizeof r);
      spsc_ring_commit(&s->frame_ring);
    }
  }
  if (s->config.frame_thunk != nullptr) s->config.frame_thunk(s->config.frame_context, &r);
}

// Collects the latest result of each analyser into one structure. It starts with a reset, so parts
// that are switched off keep their "nothing measured" values.
void host_query_frame_telemetry(const HostSession* s, HostTelemetry* t) {
  host_telemetry_reset(t);
  const HostPictureState& p = s->picture_state;
  t->flow = s->flow.result;
  t->level_valid = s->view.auto_level.locked;
  // Reports the filter's target angle, while the correction in host_level_and_crop follows the
  // smoothed one.
  t->level_median = s->view.auto_level.target;
  t->crop_bars = perception::crop_has_bars(&s->view.crop) ? 1 : 0;
  perception::crop_rect(&s->view.crop, &t->crop);
  if (s->sound_direction_on) t->sound_valid = audio::sound_direction_read(&s->sound_direction, &t->sound) ? 1 : 0;
  t->saccade_on = s->view.audio_saccade_on;
  t->saccades = s->view.saccades;
  host_view_parameters(s, &t->zoom, &t->centre_x, &t->centre_y, &t->roll);
  t->stabilisation_on = s->view.stabilization_on ? 1 : 0;
  t->target_id = s->tracking.target_object;
  t->level_degrees = s->view.level_angle;
  if (p.vibrometry != nullptr) {
    t->vibrometry_present = 1;
    t->vibration = p.vibrometry->result;
    std::memcpy(t->vibrometry_region, p.vibrometry->region, sizeof t->vibrometry_region);
    t->vibrometry_follows_target = p.vibrometry->follows_target;
  }
  if (p.visual_motion_ready) {
    t->motion_present = 1;
    t->motion_valid = p.visual_motion_valid;
    t->motion = p.visual_motion.estimate;
  }
  t->crop_pictures = p.crop_pictures;
}

// The caller's struct_size says which length of the structure it knows, and only these five are
// accepted. The full record is built locally and just its first struct_size bytes are copied, so a
// caller with 112 bytes gets the leading fields and nothing is written past its end.
MediaResult host_frame_telemetry(const HostSession* s, MediaFrameTelemetry* out) {
  const uint32_t size = out->struct_size;
  if (size != 112 && size != 136 && size != 400 && size != 448 && size != 472) return MEDIA_BAD_ARGUMENT;
  HostTelemetry t;
  host_query_frame_telemetry(s, &t);
  const perception::FlowResult& f = t.flow;
  MediaFrameTelemetry r;
  std::memset(&r, 0, sizeof r);
  r.struct_size = size;
  uint32_t flags = 0;
  if (f.analysed) flags |= 1u << 0;
  if (f.looming) flags |= 1u << 1;
  if (f.imu_valid) flags |= 1u << 2;
  if (t.sound_valid) flags |= 1u << 3;
  if (t.saccade_on) flags |= 1u << 4;
  if (t.stabilisation_on) flags |= 1u << 5;
  if (f.horizon_known) flags |= 1u << 6;
  // The fine focus counts only while something looms, so this bit is never set without bit 1.
  if (f.looming && f.fine_focus) flags |= 1u << 7;
  if (t.level_valid) flags |= 1u << 8;
  if (t.crop_bars) flags |= 1u << 9;
  if (f.object_count > 0) flags |= 1u << 10;
  if (t.vibration.vibration_score > 0.0f) flags |= 1u << 11;
  if (t.vibration.pulse_score > 0.0f) flags |= 1u << 12;
  if (t.motion_valid) flags |= 1u << 13;
  r.telemetry_flags = flags;
  r.time = f.time;
  r.analysed_pictures = f.frame_counter;
  r.ego_motion_x = f.ego_x;
  r.ego_motion_y = f.ego_y;
  r.valid_cell_fraction = f.coverage;
  r.expansion_rate = f.expansion_rate;
  r.time_to_contact = f.time_to_contact;
  r.expansion_focus_x = f.focus_x;
  r.expansion_focus_y = f.focus_y;
  r.salient_fraction = f.salient_fraction;
  // Without a valid estimate the sound fields get fixed neutral values, so a caller that ignores
  // the flag does not read old measurements.
  r.sound_direction = t.sound_valid ? t.sound.position : 0.0f;
  r.sound_level_db = t.sound_valid ? t.sound.level_db : -144.0f;
  r.sound_time = t.sound_valid ? t.sound.media_time : -1;
  r.sound_estimates = t.sound_valid ? t.sound.count : 0;
  r.audio_saccades = t.saccades;
  r.view_zoom = t.zoom;
  r.view_center_x = t.centre_x;
  r.view_center_y = t.centre_y;
  r.view_roll = t.stabilisation_on ? t.roll : 0.0f;
  r.horizon_row = f.horizon_known ? f.horizon_y : -1.0f;
  r.horizon_x = f.horizon_known ? f.horizon_centre_x : -1.0f;
  r.auto_level_degrees = t.level_valid ? t.level_median : 0.0f;
  r.crop_left = t.crop.left;
  r.crop_top = t.crop.top;
  r.crop_right = t.crop.right;
  r.crop_bottom = t.crop.bottom;
  r.level_degrees = t.level_degrees;
  r.object_count = std::min(f.object_count, perception::kMaxPublishedObjects);
  r.target_object_id = t.target_id;
  for (uint32_t i = 0; i < r.object_count; ++i) {
    const perception::ObjectSummary& o = f.objects[i];
    MediaTelemetryObject& e = r.objects[i];
    e.track_id = o.track_id;
    // Bit 1 is an approaching object, 2 a fine focus on one that is expanding, and 4 the followed
    // target. An approaching target without fine focus gives 5. A target id of 0 means none and is
    // kept from matching.
    e.object_flags = (o.approaching ? 1u : 0u) | (o.fine_focus && o.expansion_rate > 0.0f ? 2u : 0u) |
                     (t.target_id != 0 && o.track_id == t.target_id ? 4u : 0u);
    e.x = o.centre_x;
    e.y = o.centre_y;
    e.width = o.width;
    e.height = o.height;
    e.velocity_x = o.velocity_x;
    e.velocity_y = o.velocity_y;
    e.time_to_contact = o.time_to_contact;
    e.expansion_rate = o.expansion_rate;
    e.ratio = o.mean_saliency;
    // extra[0] carries the four bytes of saliency_sum as they are, not a converted number, so a
    // reader has to copy them back into the original type.
    std::memcpy(&e.extra[0], &o.saliency_sum, 4);
    e.extra[1] = o.expansion_support;
    e.extra[2] = o.cell_count;
    e.age = o.age;
    e.reserved = 0;
  }
  const perception::VibrometryResult& v = t.vibration;
  r.vibration_hz = v.vibration_hz;
  r.vibration_strength = v.vibration_score;
  r.vibration_amplitude = v.vibration_amplitude;
  r.vibration_signal = v.vibration_channel;
  r.pulse_per_minute = v.pulse_bpm;
  r.pulse_strength = v.pulse_score;
  r.pulse_signal = v.pulse_channel;
  r.vibrometry_window_seconds = v.seconds;
  for (uint32_t i = 0; i < 4; ++i) r.vibrometry_region[i] = static_cast<float>(t.vibrometry_region[i]);
  r.region_follows_target = t.vibrometry_follows_target;
  r.visual_motion_x = t.motion_valid ? t.motion.translation_x : 0.0f;
  r.visual_motion_y = t.motion_valid ? t.motion.translation_y : 0.0f;
  r.visual_motion_rotation = t.motion_valid ? t.motion.rotation : 0.0f;
  r.visual_motion_matched = t.motion.tiles;
  r.visual_motion_inliers = t.motion.inliers;
  std::memcpy(out, &r, size);
  // The structure has been filled in either way; this result only says that neither flow nor the
  // level survey has handled a picture yet.
  return f.frame_counter != 0 || t.crop_pictures != 0 ? MEDIA_OK : MEDIA_NOTHING_AVAILABLE;
}

// Clears the output but keeps its struct_size, so a caller told that nothing is available finds
// zeros and not old cells.
MediaResult host_saliency_grid(const HostSession* s, MediaSaliencyGrid* out) {
  const uint32_t size = out->struct_size;
  std::memset(out, 0, sizeof *out);
  out->struct_size = size;
  const perception::FlowState& f = s->flow;
  if (f.retina == nullptr || f.result.frame_counter == 0 || f.result.time < 0) return MEDIA_NOTHING_AVAILABLE;
  out->salient_cells = f.result.salient_cells;
  out->time = f.result.time;
  const float w = static_cast<float>(f.width), h = static_cast<float>(f.height);
  for (uint32_t i = 0; i < perception::kCoarseCells; ++i) {
    out->score[i] = f.saliency[i];
    out->flow_valid[i] = f.coarse_valid[i] ? 1 : 0;
    // Velocities become fractions of the flow picture's size, which makes them independent of its
    // resolution: 6.4 at a width of 640 gives 0.01.
    out->vx[i] = f.coarse_velocity_x[i] / w;
    out->vy[i] = f.coarse_velocity_y[i] / h;
    // The mask packs 16 cells into each word, so cell 37 sets bit 5 of word 2.
    if (f.saliency[i] >= perception::kSalientScore) out->mask[i / 16] |= static_cast<uint16_t>(1u << (i % 16));
  }
  return MEDIA_OK;
}

// Gives a rectangle in pixels of the shown picture. Mode 2 is the whole picture, 3 the caller's
// rectangle in fractions, 1 the current view; other modes take the zoom rectangle or the tracked
// target and fit it to the aspect. The aspect must be positive in every mode, even where it is not
// used.
bool host_tensor_region(const HostSession* s, uint8_t mode, const float rect[4], double aspect, double out[4]) {
  HostVisiblePlanes planes;
  int64_t time = 0;
  if (!host_current_planes(s, &planes, &time) || !(aspect > 0.0)) return false;
  const double W = planes.width, H = planes.height;
  if (mode == 2) {
    out[0] = 0.0;
    out[1] = 0.0;
    out[2] = W;
    out[3] = H;
    return true;
  }
  if (mode == 3) {
    // The rectangle must lie within 0 to 1 and have some area; a NaN fails these comparisons too.
    // On a width of 1920, 0.25 to 0.75 becomes 480 to 1440.
    const bool inside = rect[0] >= 0.0f && rect[1] >= 0.0f && rect[2] <= 1.0f && rect[3] <= 1.0f;
    if (!inside || !(rect[0] < rect[2]) || !(rect[1] < rect[3])) return false;
    out[0] = rect[0] * W;
    out[1] = rect[1] * H;
    out[2] = rect[2] * W;
    out[3] = rect[3] * H;
    return true;
  }
  double cx = 0.0, cy = 0.0, width = 0.0, height = 0.0;
  // The view's size is the picture divided by the zoom, so zoom 2 on 1920 by 1080 gives 960 by 540
  // around the view centre. The roll is left out.
  if (mode == 1) {
    float zoom = 0.0f, fx = 0.0f, fy = 0.0f, roll = 0.0f;
    host_view_parameters(s, &zoom, &fx, &fy, &roll);
    cx = fx * W;
    cy = fy * H;
    width = W / zoom;
    height = H / zoom;
  } else {
    double zr[4];
    zoom_rectangle(s, zr);
    cx = (zr[0] + zr[2]) / 2.0;
    cy = (zr[1] + zr[3]) / 2.0;
    width = zr[2] - zr[0];
    height = zr[3] - zr[1];
    if (host_tracking_on(s)) {
      cx = s->tracking.target_x * W;
      cy = s->tracking.target_y * H;
      const perception::FlowResult& f = s->flow.result;
      for (uint32_t i = 0; i < f.object_count && i < perception::kMaxPublishedObjects; ++i) {
        // Looks for the target's object among the published ones and takes its box with a fifth
        // added to each side length. When none matches, the region stays centred on the tracked
        // point with the zoom rectangle's size.
        if (s->tracking.target_object == 0 || f.objects[i].track_id != s->tracking.target_object) continue;
        cx = f.objects[i].centre_x * W;
        cy = f.objects[i].centre_y * H;
        width = f.objects[i].width * W * 1.2;
        height = f.objects[i].height * H * 1.2;
      }
    }
    // Reaches the aspect by growing one side, so nothing already inside is cut off: 400 by 300
    // becomes 600 by 300 for an aspect of 2, and 400 by 400 for an aspect of 1.
    if (aspect > width / height) {
      width = height * aspect;
    } else {
      height = width / aspect;
    }
    // Shrinks both sides by the same factor when the grown region exceeds the picture, which keeps
    // the aspect. In 1920 by 1080, 2400 by 1200 is scaled by 0.8 to 1920 by 960.
    const double scale = std::min({1.0, W / width, H / height});
    width *= scale;
    height *= scale;
  }
  // Limiting the half sizes to the picture keeps the clamp bounds in order. A region over the edge
  // is then moved, not cut: with a half width of 300, a centre at 100 moves to 300 and the region
  // covers 0 to 600.
  const double hw = std::min(W, width) / 2.0, hh = std::min(H, height) / 2.0;
  cx = std::clamp(cx, hw, W - hw);
  cy = std::clamp(cy, hh, H - hh);
  out[0] = cx - hw;
  out[1] = cy - hh;
  out[2] = cx + hw;
  out[3] = cy + hh;
  return true;
}

// Adds the optional GPU conversion and stabilisation to a sensor session that is already open. A
// failure in either closes the converter and the session and clears the open flag, so the caller
// gets everything it asked for or a closed engine.
MediaResult host_sensor_gpu_setup(EngineHandle* engine, uint32_t flags, uint32_t out_width, uint32_t out_height) {
  HostSession* s = &engine->host;
  auto fail = [&](MediaResult r) {
    render::gpu_frame_converter_close(&engine->frame_converter);
    host_session_close(s);
    engine->open = 0;
    return r;
  };
  if ((flags & kSensorGpuConversion) != 0) {
    const uint32_t w = s->sensor.width, h = s->sensor.height;
    // Conversion needs pictures, so a sensor with sound alone is refused. The output sizes must be
    // both given or both 0, and 0 means the sensor's own size.
    if (w == 0 || (out_width == 0) != (out_height == 0)) return fail(MEDIA_BAD_ARGUMENT);
    const bool opened = render::gpu_frame_converter_open(&engine->frame_converter, w, h, out_width != 0 ? out_width : w,
                                                         out_height != 0 ? out_height : h,
                                                         (flags & kSensorSixteenBit) != 0);
    if (!opened) {
      // An invalid argument reported by the converter is the caller's mistake; any other failure
      // means that the conversion is not available here.
      return fail(engine->frame_converter.last_hr == platform::kHrInvalidArg ? MEDIA_BAD_ARGUMENT
                                                                             : MEDIA_UNAVAILABLE);
    }
  }
  if ((flags & kSensorStabilise) != 0 && host_set_stabilization(s, 1) != voice::CommandResult::Ok) {
    return fail(MEDIA_UNAVAILABLE);
  }
  return MEDIA_OK;
}

// Submits the latest ingested picture to the GPU converter. Returns 0 when conversion is off, 2
// when there is no ingested picture to take, and otherwise the converter's own result.
uint32_t host_convert_ingested(EngineHandle* engine, const MediaVideoFrame* frame) {
  HostSession* s = &engine->host;
  render::GpuFrameConverter* c = &engine->frame_converter;
  if ((engine->sensor_flags & kSensorGpuConversion) == 0 || c->device == nullptr) return 0;
  HostVisiblePlanes planes;
  int64_t time = 0;
  if (!host_sensor_planes(s, &planes, &time)) return 2;

  // A manual level correction turns the picture; the zoom grows so that it
  // still fills the output, and the stabiliser's fit comes on top.
  const render::ViewOrientation orientation = host_view_orientation(s);
  const bool mirrored = render::orientation_is_mirrored(&orientation);
  float zoom = s->view_zoom, cx = s->view_center_x, cy = s->view_center_y, roll = 0.0f;
  const float level = s->view.level_angle;
  if (level != 0.0f) {
    const float turn = static_cast<float>(level * kDegrees);
    // A mirrored picture turns the other way, so the sign flips: a level of 10 degrees gives a
    // roll of about -0.175 radians, or +0.175 when mirrored. The stabiliser's roll is added to
    // this further down.
    roll = mirrored ? roll + turn : roll - turn;
    zoom *= cover_scale(level, planes.width, planes.height);
  }
  if (s->view.stabilization_on) {
    float fit_roll = 0.0f;
    // The fit starts from the zoom already enlarged for the level correction, so the order of
    // these two steps matters.
    perception::view_fit_transform(&s->picture_state.stabiliser, &zoom, &cx, &cy, &fit_roll);
    roll += fit_roll;
  }
  render::GpuFrameMeta meta;
  meta.zoom = zoom;
  meta.centre_x = cx;
  meta.centre_y = cy;
  meta.roll = roll;
  meta.stabilisation[0] = meta.stabilisation[1] = meta.stabilisation[2] = 0.0f;
  meta.restart_micro = 0;
  const render::OrientationMatrix m = render::orientation_matrix(&orientation);
  meta.orientation[0] = m.m0;
  meta.orientation[1] = m.m1;
  meta.orientation[2] = m.m2;
  meta.orientation[3] = m.m3;
  meta.letterbox = (engine->sensor_flags & kSensorLetterbox) != 0 ? 1 : 0;
  // The time passed on is still that of the session's latest ingest, so the frame has to be the
  // one just ingested.
  if (frame->pixel_format == 2 && (engine->sensor_flags & kSensorSixteenBit) != 0) {
    // The 16-bit upload takes the caller's planes as they are (the
    // interface's planes are byte pointers; P010 rows are u16).
    return render::gpu_frame_converter_submit_p010(c, static_cast<const uint16_t*>(frame->plane0), frame->stride0,
                                                   static_cast<const uint16_t*>(frame->plane1), frame->stride1,
                                                   time, &meta);
  }
  return render::gpu_frame_converter_submit(c, planes.y, planes.luma_stride, planes.u, planes.v, planes.chroma_stride,
                                            time, &meta);
}

// Describes the converter's latest image. The turns, the mirroring and the stabilisation bit are
// read from the view as it is now, so they can differ from the view at the time of the conversion.
MediaResult host_gpu_image(EngineHandle* engine, MediaGpuImage* out) {
  render::GpuFrameConverter* c = &engine->frame_converter;
  if (c->device == nullptr) return MEDIA_UNAVAILABLE;
  render::GpuImageInfo info;
  if (!render::gpu_frame_converter_latest(c, &info)) return MEDIA_NOTHING_AVAILABLE;
  const render::ViewOrientation orientation = host_view_orientation(&engine->host);
  MediaGpuImage r;
  std::memset(&r, 0, sizeof r);
  r.struct_size = out->struct_size;
  r.width = info.width;
  r.height = info.height;
  r.converter_value_a = static_cast<float>(info.row_pitch);
  r.converter_value_b = info.reserved;
  r.pts = info.time;
  r.sequence = info.sequence;
  // The bits add up: a reconstruction value of 2 sets 1 and a value of 1 sets 2, ten bits set 4,
  // letterbox 8 and stabilisation 16. A ten-bit image with reconstruction 1 and nothing else gives
  // 6.
  r.image_flags = (info.reconstruction == 2 ? 1u : 0u) | (info.reconstruction == 1 ? 2u : 0u) |
                  (info.ten_bit ? 4u : 0u) | (info.letterbox ? 8u : 0u) |
                  (engine->host.view.stabilization_on ? 16u : 0u);
  r.region[0] = info.left;
  r.region[1] = info.top;
  r.region[2] = info.right;
  r.region[3] = info.bottom;
  r.gpu_ms = static_cast<float>(info.gpu_ms);
  r.converter_value_c = static_cast<float>(info.picture_flags);
  r.roll = info.roll;
  r.quarter_turns = render::orientation_quarter(&orientation);
  r.mirrored = render::orientation_is_mirrored(&orientation) ? 1 : 0;
  r.converter_extra[0] = info.box_left;
  r.converter_extra[1] = info.box_top;
  r.converter_extra[2] = info.box_right;
  r.converter_extra[3] = info.box_bottom;
  // A struct_size of 80 gets the first 80 bytes only. Any other value gets the whole record, so
  // the caller must have room for it.
  std::memcpy(out, &r, out->struct_size == 80 ? 80 : sizeof r);
  return MEDIA_OK;
}

}  // namespace media::core
