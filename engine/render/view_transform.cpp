/*
 * Turns the view's orientation, zoom and centre into geometry, and applies changes to them. The
 * base orientation and quarter turns combine into one signed 2x2 permutation, which the point
 * mapping, the roll transform and the rotation text share. Zoom and centre become an even-sized
 * pixel region through view_visible_region. Setters bring their input into range, write the
 * conversion view and the controls, and where a held picture must be drawn again call
 * view_request_redraw, which acts just while playback is paused. Auto crop and tracking change the
 * zoom through the same view_set_zoom as a user action, with its status argument false.
 */
#include "engine/render/view_transform.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "engine/perception/perception_thread.h"
#include "engine/platform/clock/clock.h"
#include "engine/render/held_rerender.h"
#include "engine/render/player_view.h"

namespace media::render {

namespace {

// Falls back to the identity for a null or invalid record, so the callers can rely on entries of
// -1, 0 and 1 with one nonzero entry per row.
Orientation base_of(const ViewOrientation* v) {
  if (v == nullptr || !orientation_is_valid(v->base)) return Orientation{1, 0, 0, 1};
  return v->base;
}

// The oriented record's entries a, b, c, d after the quarter turns.
void turned(const ViewOrientation* v, int32_t* a, int32_t* b, int32_t* c, int32_t* d) {
  const Orientation o = base_of(v);
  *a = o.a, *b = o.b, *c = o.c, *d = o.d;
  // The mask keeps the loop to at most three turns whatever the stored count holds.
  const uint32_t turns = v != nullptr ? (v->quarter_turns & 3) : 0;
  for (uint32_t i = 0; i < turns; ++i) {
    // The new entries are computed before the old ones are overwritten, as both rows need their
    // old pair. From the identity, one turn gives a=0, b=1, c=-1, d=0.
    const int32_t na = -*b, nb = *a, nc = -*d, nd = *c;
    *a = na, *b = nb, *c = nc, *d = nd;
  }
}


// Lowest terms of a packed sample aspect; 1:1 for a zero term or a ratio
// beyond 8, which no real picture has.
uint64_t aspect_reduce(uint64_t packed) {
  uint64_t w = packed & 0xFFFFFFFFu, h = packed >> 32;
  // Checked before the gcd, so the divisions and ratio tests below work with nonzero terms.
  if (w == 0 || h == 0) return 0x100000001ull;
  const uint64_t g = std::gcd(w, h);
  w /= g, h /= g;
  if (w > 8 * h || h > 8 * w) return 0x100000001ull;
  return h << 32 | w;
}

}  // namespace

// Accepts the eight signed permutations: four diagonal and four anti-diagonal. The shape test
// matters as much as the range test, because the axis-swap and quarter logic read one or two
// entries and infer the rest.
bool orientation_is_valid(const Orientation& o) {
  const auto unit = [](int8_t e) { return e >= -1 && e <= 1; };
  if (!unit(o.a) || !unit(o.b) || !unit(o.c) || !unit(o.d)) return false;
  const bool diagonal = o.a != 0 && o.d != 0 && o.b == 0 && o.c == 0;
  const bool anti = o.a == 0 && o.d == 0 && o.b != 0 && o.c != 0;
  return diagonal || anti;
}

// Returns the transpose of the entries from turned(). For a signed permutation the transpose is
// also the inverse, so this matrix runs the opposite way to orientation_map_point.
OrientationMatrix orientation_matrix(const ViewOrientation* v) {
  int32_t a, b, c, d;
  turned(v, &a, &b, &c, &d);
  return OrientationMatrix{a, c, b, d};
}

// A zero first entry means the anti-diagonal form, where output x runs along the picture's height.
bool orientation_swaps_axes(const ViewOrientation* v) { return orientation_matrix(v).m0 == 0; }

// A negative determinant marks a reflection; a quarter turn leaves the determinant's sign as the
// base set it.
bool orientation_is_mirrored(const ViewOrientation* v) {
  const OrientationMatrix m = orientation_matrix(v);
  return m.m0 * m.m3 - m.m1 * m.m2 < 0;
}

uint32_t orientation_quarter(const ViewOrientation* v) {
  int32_t a, b, c, d;
  turned(v, &a, &b, &c, &d);
  // Negating the first row takes the reflection out and leaves a pure rotation. A base of -1, 0,
  // 0, 1 thus reads as quarter 0, upright though mirrored.
  if (orientation_is_mirrored(v)) a = -a, b = -b;
  if (a == 1) return 0;
  if (b == 1) return 1;
  if (a == -1) return 2;
  return 3;
}

bool orientation_is_identity(const ViewOrientation* v) {
  const OrientationMatrix m = orientation_matrix(v);
  // Two diagonal ones force the other entries to zero, since the orientation is known to be a
  // signed permutation. A level other than zero also rules out the identity.
  return m.m0 == 1 && m.m3 == 1 && (v == nullptr || v->level == 0.0f);
}

// Maps a normalised point of the oriented view back into the picture, turning about the centre
// 0.5, 0.5. After one quarter turn the view's right edge middle (1, 0.5) lands on (0.5, 0), the
// picture's top.
void orientation_map_point(const ViewOrientation* v, double* x, double* y) {
  int32_t a, b, c, d;
  turned(v, &a, &b, &c, &d);
  const double px = *x - 0.5, py = *y - 0.5;
  *x = a * px + b * py + 0.5;
  *y = c * px + d * py + 0.5;
}

// Same turn as for a point but without the shift to the centre, as a displacement has no position.
void orientation_map_vector(const ViewOrientation* v, double* x, double* y) {
  int32_t a, b, c, d;
  turned(v, &a, &b, &c, &d);
  const double px = *x, py = *y;
  *x = a * px + b * py;
  *y = c * px + d * py;
}

// Builds the affine map from output pixels (w x h) to picture pixels (W x H): scale and roll in K,
// then the orientation O, then a shift t.
void view_roll_transform(const ViewOrientation* v, double w, double h, double W, double H, double A[2][2],
                         double t[2]) {
  int32_t a, b, c, d;
  turned(v, &a, &b, &c, &d);
  const double theta = (v != nullptr ? double(v->level) : 0.0) * 3.14159265358979323846 / 180.0;
  const bool swaps = orientation_swaps_axes(v);
  // With swapped axes the output width spans the picture's height, so the scales take the other
  // picture dimension.
  const double p = swaps ? H / w : W / w, q = swaps ? W / h : H / h;
  // Shrinks the sampled area so that the rolled output's corners stay inside the picture. For 1920
  // x 1080 at 15 degrees this is 0.2588 x 1.778 + 0.9659, about 1.426, seen as that much extra
  // zoom; at level 0 it is 1.
  const double fit = std::fabs(std::sin(theta)) * std::fmax(h / w, w / h) + std::fabs(std::cos(theta));
  const double K[2][2] = {{p * std::cos(theta) / fit, p * std::sin(theta) / fit},
                          {-q * std::sin(theta) / fit, q * std::cos(theta) / fit}};
  const double O[2][2] = {{double(a), double(b)}, {double(c), double(d)}};
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) A[i][j] = O[i][0] * K[0][j] + O[i][1] * K[1][j];
  }
  // Chosen so that the output centre (w/2, h/2) lands exactly on the picture centre (W/2, H/2),
  // whatever the roll and fit.
  t[0] = W / 2 - (w * A[0][0] + h * A[0][1]) / 2;
  t[1] = H / 2 - (w * A[1][0] + h * A[1][1]) / 2;
}

// Computes the part of the picture shown at a zoom and centre, with even size and even offset from
// the picture's corner. The whole picture comes back unchanged at zoom 1 or below, or when either
// side is under 32 pixels.
PixelRect view_visible_region(const PixelRect& picture, float zoom, float centre_x, float centre_y,
                              bool stabilising) {
  // An inverted rectangle counts as empty; the unsigned subtraction would otherwise wrap to a huge
  // size.
  const uint32_t w = picture.right > picture.left ? picture.right - picture.left : 0;
  const uint32_t h = picture.bottom > picture.top ? picture.bottom - picture.top : 0;
  float z = std::isnan(zoom) ? 1.0f : zoom;
  // Stabilising needs spare picture around the region, so the zoom is held at 1.25 or more even
  // when the user has none.
  if (stabilising && z < 1.25f) z = 1.25f;
  if (z <= 1.0f || w < 32 || h < 32) return picture;
  auto side = [z](uint32_t n) {
    // Halving before rounding and doubling after gives an even side: 1920 at zoom 7 is 137.14
    // pairs, hence 274 pixels. The result is then held between 16 and the largest even size that
    // fits.
    int64_t r = 2 * int64_t(std::lround(double(n) / double(z) / 2.0));
    const int64_t hi = int64_t(n & ~1u);
    return uint32_t(r < 16 ? 16 : (r > hi ? hi : r));
  };
  auto offset = [](uint32_t n, uint32_t r, float centre) {
    // Places the region about the centre, then pushes it back inside. For n = 1920, r = 960 and
    // centre 0.9 the start would be 1248, but the room is 960, so it becomes 960.
    double x0 = double(n) * double(centre) - double(r) / 2.0;
    const double room = double(n - r);
    x0 = x0 < 0.0 ? 0.0 : (x0 > room ? room : x0);
    int64_t even = 2 * int64_t(std::lround(x0 / 2.0));
    // Rounding to even may go one past an odd room, so the offset is capped again at the largest
    // even value that fits.
    const int64_t hi = int64_t((n - r) & ~1u);
    return uint32_t(even > hi ? hi : even);
  };
  const uint32_t rw = side(w), rh = side(h);
  const uint32_t x0 = offset(w, rw, centre_x), y0 = offset(h, rh, centre_y);
  return PixelRect{picture.left + x0, picture.top + y0, picture.left + x0 + rw, picture.top + y0 + rh};
}

// Stretches one axis to square pixels and leaves the other as it is, so no coded pixels are
// dropped. A width of 720 at 16:15 gives (16 x 720 + 7) / 15 = 768. The result is packed like the
// aspect, width in the low half, height in the high half.
uint64_t display_size_from_aspect(uint32_t width, uint32_t height, uint64_t aspect) {
  const uint64_t reduced = aspect_reduce(aspect);
  const uint64_t hs = reduced & 0xFFFFFFFFu, vs = reduced >> 32;
  uint64_t w = width, h = height;
  // Bounds the stretched axis to 1..16384; an axis that isn't stretched passes through unbounded.
  auto limit = [](uint64_t v) { return v == 0 ? 1 : (v > 16384 ? 16384 : v); };
  if (hs > vs) w = limit((hs * width + vs / 2) / vs);
  if (hs < vs) h = limit((vs * height + hs / 2) / hs);
  return h << 32 | w;
}

// ---- setters ------------------------------------------------------------------

namespace {

constexpr float kStatusHold = 1.2f;
constexpr float kComparisonHold = 2.5f;

void status_text(PlayerView* view, const char* text, float hold = kStatusHold, uint8_t icon = 0, uint8_t tone = 0) {
  view_show_status(view, text, uint32_t(std::strlen(text)), icon, tone, hold);
}

bool has_window(const PlayerView* view) { return view->win.window != 0; }

PixelRect picture_rect(const PlayerView* view) {
  return PixelRect{0, 0, view->win.picture_width, view->win.picture_height};
}

// Flags both the controls and the region as changed; setters call it after writing their new
// values.
void mark_changed(PlayerView* view) {
  view->controls.changed = 1;
  view->region_changed = 1;
}

bool flow_analysis(const PlayerView* view) {
  return view->win.perception != nullptr && view->win.perception->running != 0;
}

bool analysis_picture(const PlayerView* view) { return view->luma_tiles_mapping != nullptr; }

// The low bit of the running result count picks between entries 0 and 1, so the reference moves to
// the other entry once the count advances.
const perception::FlowResult& newest_flow(const PlayerView* view) {
  return view->flow_results[view->controls.flow_current & 1];
}

// Forgets that the zoom came from the crop but leaves the zoom itself. A later switch-off then
// won't undo a zoom the user has since chosen.
void auto_crop_off(PlayerView* view) {
  view->controls.auto_crop_on = 0;
  view->controls.crop_zoom_applied = 0;
}

}  // namespace

// Returns the target fields to "off, nothing requested", with the start point and box at the
// view's centre. The count of target changes is left alone, so it keeps growing across resets.
void view_target_reset(ViewControls* c) {
  c->tracking_on = c->tracking_start_requested = c->target_lost = 0;
  c->start_by_point = c->zoomed_by_tracking = 0;
  c->target_id = 0;
  c->start_x = c->start_y = 0.5f;
  c->target_box[0] = c->target_box[1] = 0.5f;
  c->target_box[2] = c->target_box[3] = 0.5f;
  c->luma_reference = -1.0f;
}

void view_controls_construct(ViewControls* c) {
  c->zoom_generation = 0;
  for (ZoomLatencyRecord& r : c->zoom_latency) r = ZoomLatencyRecord{0, 0, PixelRect{0, 0, 0, 0}, 0, 0, 0, 0};
  c->zoom_latency_count = 0;
  c->zoom_latency_total = 0;
  c->auto_level_on = 0;
  perception::autolevel_reset(&c->auto_level);
  c->auto_crop_on = 0;
  perception::crop_reset(&c->crop, 0, 0);
  c->crop_detection_running = 0;
  c->crop_applied_generation = 0;
  c->crop_zoom_applied = 0;
  c->micro_restart = 0;
  c->changed = 0;
  c->last_change_time = 0;
  view_target_reset(c);
  c->target_changes = 0;
  c->flow_current = 0;
}

void view_show_status(PlayerView* view, const char* utf8, uint32_t length, uint8_t icon, uint8_t tone, float hold) {
  if (view->win.status != nullptr) view->win.status(view->win.status_context, utf8, length, icon, tone, hold);
}

void view_show_zoom_status(PlayerView* view) {
  // Written as a negated comparison so that a NaN zoom also reads as off.
  const float zoom = view->conversion.zoom;
  if (!(zoom > 1.0f)) {
    status_text(view, "Zoom off");
    return;
  }
  // Works in whole tenths so that rounding happens once: 2.04 gives 20 and shows as 2, 2.5 gives
  // 25 and shows as 2.5.
  const long n = std::lround(double(zoom) * 10.0);
  char text[64];
  if (n % 10 != 0) {
    std::snprintf(text, sizeof text, "Zoom \xC2\xB7 %ld.%ld\xC3\x97", n / 10, n % 10);
  } else {
    std::snprintf(text, sizeof text, "Zoom \xC2\xB7 %ld\xC3\x97", n / 10);
  }
  status_text(view, text);
}

// Sets zoom and centre together. NaN input is dropped, the zoom is held to 1..8, and an unchanged
// view costs no new generation, redraw or latency record, though the status still shows if asked
// for.
void view_set_zoom(PlayerView* view, float zoom, float centre_x, float centre_y, bool status) {
  if (std::isnan(zoom) || std::isnan(centre_x) || std::isnan(centre_y)) return;
  ConversionView* cv = &view->conversion;
  // A call with status ends the auto crop; the auto crop's own calls pass false, or they would
  // switch it off themselves.
  if (status && view->controls.auto_crop_on != 0) auto_crop_off(view);
  const float z = std::clamp(zoom, 1.0f, 8.0f);
  // Half the visible span limits the centre so the view stays in the picture: at zoom 4 it is
  // 0.125, leaving centres from 0.125 to 0.875.
  const float half = 0.5f / z;
  float cx = std::clamp(centre_x, half, 1.0f - half), cy = std::clamp(centre_y, half, 1.0f - half);
  if (z == 1.0f) cx = cy = 0.5f;
  if (z == cv->zoom && cx == cv->centre_x && cy == cv->centre_y) {
    if (status) view_show_zoom_status(view);
    return;
  }
  ViewControls* c = &view->controls;
  // The generation must advance before the latency record below is filled, since the record stores
  // it twice: for the change and for its region.
  ++c->zoom_generation;
  cv->zoom = z;
  cv->centre_x = cx;
  cv->centre_y = cy;
  if (view->paused == 0 && has_window(view)) {
    // Once the table is full, further changes overwrite its last record; the count stops there
    // while the total keeps rising.
    const uint32_t i = std::min(c->zoom_latency_count, kZoomLatencyRecords - 1);
    c->zoom_latency[i] = ZoomLatencyRecord{c->zoom_generation, platform::clock_now_100ns(),
                                           view_visible_region(picture_rect(view), z, cx, cy,
                                                               view->stabilise_applied != 0),
                                           c->zoom_generation, 0, 0, 0};
    if (c->zoom_latency_count < kZoomLatencyRecords) ++c->zoom_latency_count;
    ++c->zoom_latency_total;
    // Shown at the next pass through the picture at hand, not a picture later.
    if (view->core.device != nullptr) view->redraw_now = 1;
  }
  view_request_redraw(view);
  mark_changed(view);
  if (status) view_show_zoom_status(view);
}

// Moves the centre at the present zoom, with the same limits as view_set_zoom. At zoom 1 there is
// nowhere to pan, so the centre stays at 0.5.
void view_set_centre(PlayerView* view, float x, float y) {
  if (std::isnan(x) || std::isnan(y)) return;
  ConversionView* cv = &view->conversion;
  const float half = 0.5f / cv->zoom;
  float cx = std::clamp(x, half, 1.0f - half), cy = std::clamp(y, half, 1.0f - half);
  if (cv->zoom <= 1.0f) cx = cy = 0.5f;
  if (cx == cv->centre_x && cy == cv->centre_y) return;
  ViewControls* c = &view->controls;
  // Kept to tell whether the latest latency record's region still belonged to the view as it was
  // just before this move.
  const uint32_t before = c->zoom_generation;
  ++c->zoom_generation;
  cv->centre_x = cx;
  cv->centre_y = cy;
  // A zoom change not yet on screen in its own conversion (tracking zooms,
  // then pans at once): the pictures at hand are shown through the view as
  // it is now, not through the region the zoom began with.
  if (c->zoom_latency_count != 0 && view->paused == 0 && has_window(view)) {
    ZoomLatencyRecord& r = c->zoom_latency[c->zoom_latency_count - 1];
    if (r.native == 0 && r.region_generation == before) {
      r.region = view_visible_region(picture_rect(view), cv->zoom, cx, cy, view->stabilise_applied != 0);
      r.region_generation = c->zoom_generation;
    }
  }
}

// Zooms by a factor while keeping the picture point under (x, y) in place, as far as the centre
// limits in view_set_zoom allow.
void view_zoom_at_point(PlayerView* view, float factor, float x, float y, bool status) {
  if (std::isnan(factor) || std::isnan(x) || std::isnan(y)) return;
  ConversionView* cv = &view->conversion;
  double px = x, py = y;
  // The point arrives in view coordinates, while the centre is in picture coordinates, so the turn
  // must be undone first.
  orientation_map_point(&cv->orientation, &px, &py);
  auto_crop_off(view);
  const float zoom = cv->zoom;
  const float next = std::clamp(zoom * factor, 1.0f, 8.0f);
  // The point's distance from the centre is (px - 0.5) / zoom, and the centre moves by the
  // difference. From zoom 1 to 2 at 0.75: 0.5 + 0.25 - 0.125 = 0.625, whose visible span
  // 0.375..0.875 has 0.75 at three quarters again.
  const float cx = float(cv->centre_x + (px - 0.5) / zoom - (px - 0.5) / next);
  const float cy = float(cv->centre_y + (py - 0.5) / zoom - (py - 0.5) / next);
  view_set_zoom(view, next, cx, cy, status);
}

PixelRect view_current_region(const PlayerView* view, const PixelRect& picture) {
  const ConversionView& cv = view->conversion;
  return view_visible_region(picture, cv.zoom, cv.centre_x, cv.centre_y, view->stabilise_applied != 0);
}

// Sets the level by hand, in tenths of a degree within -15..15, absolute or added to the present
// one.
void view_set_level(PlayerView* view, float degrees, bool relative, bool status) {
  if (std::isnan(degrees)) return;
  ViewOrientation* o = &view->conversion.orientation;
  // Auto level goes off before the unchanged check, so a manual call ends it even when the angle
  // stays the same.
  view->controls.auto_level_on = 0;
  view->conversion.auto_level = 0;
  const float target = std::clamp(degrees + (relative ? o->level : 0.0f), -15.0f, 15.0f);
  float level = float(std::round(double(target) * 10.0) / 10.0);
  if (level == 0.0f) level = 0.0f;  // no negative zero
  if (level == o->level) return;
  o->level = level;
  ++o->user_changes;
  ++o->changes;
  view_request_redraw(view);
  mark_changed(view);
  if (!status) return;
  char text[48];
  if (level == 0.0f) {
    std::snprintf(text, sizeof text, "Level \xC2\xB7 straight");
  } else {
    // The sign is printed apart from the digits, because -0.5 has a whole part of 0 and would lose
    // its minus.
    const long tenths = std::lround(std::fabs(double(level)) * 10.0);
    const char* sign = level < 0.0f ? "-" : "";
    if (tenths % 10 != 0) {
      std::snprintf(text, sizeof text, "Level \xC2\xB7 %s%ld.%ld\xC2\xB0", sign, tenths / 10, tenths % 10);
    } else {
      std::snprintf(text, sizeof text, "Level \xC2\xB7 %s%ld\xC2\xB0", sign, tenths / 10);
    }
  }
  status_text(view, text);
}

void view_rotate_quarter(PlayerView* view, int32_t turns, bool status) {
  ViewOrientation* o = &view->conversion.orientation;
  // The remainder may be negative, down to -3, so 4 is added first: one turn back from 0 gives (0
  // + 4 - 1) % 4 = 3.
  o->quarter_turns = uint32_t((int32_t(o->quarter_turns) + 4 + turns % 4) % 4);
  ++o->user_changes;
  ++o->changes;
  view_request_redraw(view);
  mark_changed(view);
  if (!status) return;
  static const char* const kTexts[4] = {"Rotation \xC2\xB7 upright", "Rotation \xC2\xB7 90\xC2\xB0",
                                        "Rotation \xC2\xB7 180\xC2\xB0", "Rotation \xC2\xB7 270\xC2\xB0"};
  // The text names the total rotation including the base orientation, not just the turns made
  // here.
  status_text(view, kTexts[orientation_quarter(o) & 3]);
}

void view_set_auto_level(PlayerView* view, bool on, bool status) {
  ViewControls* c = &view->controls;
  // The filter starts afresh only on the step from off to on; repeating "on" keeps what it has
  // gathered.
  if (on && c->auto_level_on == 0) perception::autolevel_reset(&c->auto_level);
  c->auto_level_on = on ? 1 : 0;
  view->conversion.auto_level = c->auto_level_on;
  if (status) status_text(view, on ? "Auto level \xC2\xB7 on" : "Auto level \xC2\xB7 off");
}

// Acts once per change of the detected crop: the applied generation is stored before the answer is
// read, so an answer that leads to no zoom isn't asked for again until the crop changes.
void view_apply_auto_crop(PlayerView* view) {
  ViewControls* c = &view->controls;
  if (c->auto_crop_on == 0 || c->crop_detection_running == 0 || c->crop.change_count == c->crop_applied_generation) {
    return;
  }
  c->crop_applied_generation = c->crop.change_count;
  perception::CropView fill{};
  const perception::CropViewAnswer answer = perception::crop_view(&c->crop, 8.0f, &fill);
  if (answer == perception::kCropViewZoom) {
    view_set_zoom(view, fill.zoom, fill.center_x, fill.center_y, false);
    c->crop_zoom_applied = 1;
  } else if (answer == perception::kCropViewNoBars && c->crop_zoom_applied != 0) {
    view_set_zoom(view, 1.0f, 0.5f, 0.5f, false);
    c->crop_zoom_applied = 0;
  }
}

void view_set_auto_crop(PlayerView* view, bool on, bool status) {
  ViewControls* c = &view->controls;
  if (!on && c->auto_crop_on != 0 && c->crop_zoom_applied != 0) view_set_zoom(view, 1.0f, 0.5f, 0.5f, false);
  c->auto_crop_on = on ? 1 : 0;
  c->crop_zoom_applied = 0;
  c->crop_applied_generation = 0;
  view_apply_auto_crop(view);
  if (!status) return;
  if (!on) {
    status_text(view, "Crop \xC2\xB7 off");
  } else if (perception::crop_has_bars(&c->crop)) {
    status_text(view, "Crop \xC2\xB7 black bars");
  } else if (c->crop_detection_running != 0) {
    status_text(view, "Crop \xC2\xB7 no black bars");
  } else {
    status_text(view, "Crop \xC2\xB7 looking for black bars");
  }
}

void view_init_orientation(PlayerView* view, const int8_t* configured) {
  ViewOrientation* o = &view->conversion.orientation;
  Orientation base{1, 0, 0, 1};
  if (configured != nullptr) {
    Orientation given{configured[0], configured[1], configured[2], configured[3]};
    if (orientation_is_valid(given)) base = given;
  }
  o->base = base;
  o->quarter_turns = 0;
  ++o->changes;
  perception::autolevel_reset(&view->controls.auto_level);
  perception::crop_reset(&view->controls.crop, 0, 0);
  view->controls.crop_zoom_applied = 0;
  view->controls.crop_applied_generation = 0;
}

uint32_t view_comparison_text(uint8_t mode, int64_t pinned_time, char* out, uint32_t capacity) {
  int n = 0;
  if (mode == 1) {
    n = std::snprintf(out, capacity, "Comparison \xC2\xB7 Original | Enhanced");
  } else if (mode == 2) {
    const int64_t t = pinned_time > 0 ? pinned_time : 0;
    const int64_t tenths = (t + 500000) / 1000000, whole = (t + 500000) / 10000000;
    const int64_t minutes = tenths / 600;
    n = std::snprintf(out, capacity, "Comparison \xC2\xB7 Pinned %lld:%02lld.%lld | Live", (long long)minutes,
                      (long long)(whole - 60 * minutes), (long long)(tenths - 10 * whole));
  } else {
    n = std::snprintf(out, capacity, "Comparison off");
  }
  return n < 0 ? 0 : std::min<uint32_t>(uint32_t(n), capacity == 0 ? 0 : capacity - 1);
}

void view_set_comparison(PlayerView* view, uint8_t mode, bool status) {
  if (mode == 2 && view->pinned_valid == 0) mode = 0;
  if (mode > 2) mode = 0;
  view->comparison_mode = mode;
  mark_changed(view);
  const uint8_t split = mode == 1 ? 1 : 0;
  if (split != view->conversion.comparison_split) {
    view->conversion.comparison_split = split;
    view_request_redraw(view);
  }
  if (!status) return;
  char text[64];
  const uint32_t n = view_comparison_text(mode, view->pinned_pts, text, sizeof text);
  view_show_status(view, text, n, 4, 0, kComparisonHold);
}

void presenter_set_comparison(PlayerView* view, uint8_t mode, bool status) { view_set_comparison(view, mode, status); }

void view_set_picture_controls(PlayerView* view, float brightness, float contrast, float saturation, float gamma,
                               float lift, float micro) {
  auto pick = [](float v, float none, float lo, float hi) { return std::isnan(v) ? none : std::clamp(v, lo, hi); };
  ConversionView* cv = &view->conversion;
  const float next_micro = pick(micro, 1.0f, 1.0f, 8.0f);
  if (next_micro > 1.0f && cv->micro <= 1.0f) view->controls.micro_restart = 1;
  cv->brightness = pick(brightness, 0.0f, -0.5f, 0.5f);
  cv->contrast = pick(contrast, 1.0f, 0.0f, 2.0f);
  cv->saturation = pick(saturation, 1.0f, 0.0f, 2.0f);
  cv->gamma = pick(gamma, 1.0f, 0.5f, 2.5f);
  cv->lift = pick(lift, 0.0f, 0.0f, 1.0f);
  cv->micro = next_micro;
  view_request_redraw(view);
}

void view_set_quality_mode(PlayerView* view, uint8_t mode) {
  quality_set_mode(&view->conversion.governor, mode, platform::clock_now_100ns());
  view_request_redraw(view);
}

bool view_set_stabilization(PlayerView* view, bool on) {
  if (on) {
    const perception::PerceptionLink* link = view->win.perception;
    if (view->luma_tiles_mapping == nullptr || link == nullptr || link->running == 0) return false;
  }
  view->stabilise_requested = on ? 1 : 0;
  return true;
}

uint32_t view_object_at(const PlayerView* view, float x, float y) {
  if (!flow_analysis(view)) return 0;
  const perception::FlowResult& r = newest_flow(view);
  const uint32_t count = std::min<uint32_t>(r.object_count, perception::kMaxPublishedObjects);
  uint32_t first = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const perception::ObjectSummary& o = r.objects[i];
    if (std::fabs(x - o.centre_x) > o.width / 2 + 0.05f || std::fabs(y - o.centre_y) > o.height / 2 + 0.05f) continue;
    if (o.track_id == view->controls.target_id && o.track_id != 0) return o.track_id;
    if (first == 0) first = o.track_id;
  }
  return first;
}

void view_set_tracking(PlayerView* view, bool on) {
  ViewControls* c = &view->controls;
  view_target_reset(c);
  if (!on || !analysis_picture(view)) return;
  c->tracking_start_requested = 1;
  c->target_id = view_object_at(view, view->conversion.centre_x, view->conversion.centre_y);
  if (view->conversion.zoom <= 1.0f) {
    view_set_zoom(view, 2.0f, view->conversion.centre_x, view->conversion.centre_y, false);
    c->zoomed_by_tracking = 1;
  }
}

bool view_next_target(PlayerView* view) {
  ViewControls* c = &view->controls;
  if (!flow_analysis(view) || !analysis_picture(view)) return false;
  const perception::FlowResult& r = newest_flow(view);
  const uint32_t count = std::min<uint32_t>(r.object_count, perception::kMaxPublishedObjects);
  if (count == 0) return false;
  uint32_t pick = 0;
  const bool tracking = c->tracking_on != 0 || c->tracking_start_requested != 0;
  if (tracking) {
    for (uint32_t i = 0; i < count; ++i) {
      if (r.objects[i].track_id != c->target_id) continue;
      if (count == 1) return false;
      pick = (i + 1) % count;
      break;
    }
  }
  const perception::ObjectSummary& o = r.objects[pick];
  if (view->conversion.zoom <= 1.0f) {
    view_set_zoom(view, 2.0f, o.centre_x, o.centre_y, false);
    if (!tracking) c->zoomed_by_tracking = 1;
  } else {
    view_set_centre(view, o.centre_x, o.centre_y);
  }
  c->tracking_start_requested = 1;
  c->start_by_point = 1;
  c->start_x = o.centre_x;
  c->start_y = o.centre_y;
  c->target_lost = 0;
  c->target_id = o.track_id;
  ++c->target_changes;
  return true;
}

bool view_event_camera_configure(PlayerView* view, const EventCameraSetting* settings) {
  if (view->event_camera_open == 0) return false;
  const uint64_t counter = (view->event_setting_word + 1) & 0xFFFF;
  if (settings == nullptr) {
    view->event_setting_word = counter;
    return true;
  }
  uint32_t threshold = 0;
  std::memcpy(&threshold, &settings->threshold, sizeof threshold);
  view->event_setting = *settings;
  view->event_setting_word = counter | 1ull << 16 | uint64_t(settings->flag != 0 ? 1 : 0) << 17 |
                             uint64_t(std::min<uint32_t>(settings->count, 31)) << 18 | uint64_t(threshold) << 32;
  return true;
}

void view_request_redraw(PlayerView* view) {
  if (view->paused == 0 || !has_window(view)) return;
  const int64_t now = platform::clock_now_100ns();
  view->controls.last_change_time = now;
  // The redraw that shows the change is measured from here.
  view->still_request_time = now;
  paused_update_changed(&view->paused_updates, now);
  if (view->still_in_flight != 0) {
    view->still_dirty_deferred = 1;  // the seek's held picture is still coming
  } else if (presenter_rerender_in_flight(view)) {
    view->still_dirty = 1;  // one more: the pass retries until the GPU has passed the last one
  } else if (view->still_valid != 0 && view->still_generation == view->generation &&
             view->still_frame.pts == view->last_shown_pts) {
    view->still_dirty = 1;
  } else {
    view->still_requested = 1;
    view->still_dirty = 1;
  }
}

}  // namespace media::render
