// The overlay pixel programs (Hud, Status, Palette, Visual), written once
// over the lanes of simd_float.h and compiled per form. A program works on
// one row at a time: y is the same for every lane, lanes run along x, so the
// row-level tests (is this row near the timeline, the text, the bands) are
// taken once per row and skip whole layers. Every form performs the same
// correctly rounded operations in the same order, so their bytes agree.
//
// Colours are premultiplied: each layer is painted over the ones below it
// with "layer + below x (1 - layer alpha)", and the program's result is
// blended over the target the same way (the pipeline's premultiplied
// blend), except Visual, which replaces the target's pixels.
#pragma once
#include <cmath>
#include <cstring>
#include <type_traits>

#include "engine/platform/gpu/gpu_graphics.h"
#include "engine/render/kernels/simd_float.h"
#include "engine/render/overlay_blocks.h"

namespace media::render::kernels {
namespace {

template <class V>
struct Paint {
  V r, g, b, a;
};

template <class V>
inline Paint<V> paint_clear() {
  return Paint<V>{V(0.0f), V(0.0f), V(0.0f), V(0.0f)};
}

// Paints a straight colour with coverage `alpha` over what is there.
template <class V>
inline void paint(Paint<V>* p, V r, V g, V b, V alpha) {
  const V keep = V(1.0f) - alpha;
  p->r = r * alpha + p->r * keep;
  p->g = g * alpha + p->g * keep;
  p->b = b * alpha + p->b * keep;
  p->a = alpha + p->a * keep;
}

template <class V>
inline void paint(Paint<V>* p, float r, float g, float b, V alpha) {
  paint(p, V(r), V(g), V(b), alpha);
}

// Scales a paint's colour and alpha: the overlay's own fade.
template <class V>
inline void fade(Paint<V>* p, float k) {
  const V f(k);
  p->r = p->r * f;
  p->g = p->g * f;
  p->b = p->b * f;
  p->a = p->a * f;
}

// Signed distance to a box of half size (hx, hy) with corner radius r
// (negative inside), from a point relative to the box's centre.
template <class V>
inline V rounded_box(V px, V py, float hx, float hy, float r) {
  const V qx = vabs(px) - V(hx - r);
  const V qy = vabs(py) - V(hy - r);
  const V ox = vmax(qx, V(0.0f));
  const V oy = vmax(qy, V(0.0f));
  return vsqrt(ox * ox + oy * oy) + vmin(vmax(qx, qy), V(0.0f)) - V(r);
}

// Area coverage of an edge at distance d (in units of `unit` pixels).
template <class V>
inline V edge(V d, float unit) {
  return saturate(V(0.5f) - d * V(unit));
}

// A scale that is safe to divide by.
inline float safe_scale(float s) { return s > 0.01f && s < 1000.0f ? s : 1.0f; }

// A float of the constants as a pixel coordinate; out-of-range and NaN
// values land far outside any target instead of being undefined.
inline int32_t pixel_of(float f) {
  if (!(f > -1.0e6f)) return -1000000;
  if (f > 1.0e6f) return 1000000;
  const float t = float(int32_t(f));
  return int32_t(t > f ? t - 1.0f : t);
}

// The x centres of lanes starting at pixel x.
// (float(x) + 0.5) + l is exact for any coordinate a target has, so this
// equals float(x + l) + 0.5 in every lane.
constexpr float kLaneIndex[8] = {0, 1, 2, 3, 4, 5, 6, 7};
template <class V>
inline V lane_x(int32_t x) {
  return V(float(x) + 0.5f) + V::load(kLaneIndex);
}

// Coverage bytes of one row of a raster in a byte-address view, as 0..1
// per lane; 0 outside the raster or past the view's bytes.
struct CoverageRow {
  const uint8_t* row;  // null: no coverage on this row
  int32_t left;        // target x of raster column 0
  int32_t width;       // columns
};

inline CoverageRow coverage_row(const uint8_t* bytes, uint64_t size, uint32_t stride, int32_t ox, int32_t oy,
                                float fw, float fh, int32_t y) {
  CoverageRow r{nullptr, ox, 0};
  const int32_t w = fw > 0.0f ? pixel_of(fw) : 0;
  const int32_t h = fh > 0.0f ? pixel_of(fh) : 0;
  const int64_t row = int64_t(y) - oy;
  if (bytes == nullptr || stride == 0 || w <= 0 || row < 0 || row >= h) return r;
  const uint64_t start = uint64_t(row) * stride;
  const uint64_t columns = uint64_t(w) < stride ? uint64_t(w) : stride;
  if (start >= size) return r;
  r.row = bytes + start;
  r.width = int32_t(size - start < columns ? size - start : columns);
  return r;
}

template <class V>
inline V coverage_at(const CoverageRow& c, int32_t x) {
  float t[V::kLanes];
  for (int l = 0; l < V::kLanes; ++l) {
    const int64_t col = int64_t(x) + l - c.left;
    t[l] = (c.row != nullptr && col >= 0 && col < c.width) ? float(c.row[col]) * (1.0f / 255.0f) : 0.0f;
  }
  return V::load(t);
}

// Writes lanes [0, n) of a paint as interleaved RGBA.
template <class V>
inline void store_paint(const Paint<V>& p, uint32_t n, float* rgba) {
  float r[V::kLanes], g[V::kLanes], b[V::kLanes], a[V::kLanes];
  p.r.store(r);
  p.g.store(g);
  p.b.store(b);
  p.a.store(a);
  for (uint32_t l = 0; l < n; ++l) {
    rgba[l * 4 + 0] = r[l];
    rgba[l * 4 + 1] = g[l];
    rgba[l * 4 + 2] = b[l];
    rgba[l * 4 + 3] = a[l];
  }
}

// A tick entry's 0..1 fraction: marks carry 15 bits (and a kind), bookmarks 16.
inline uint32_t tick_entry(const uint32_t* words, uint32_t i) { return (words[i >> 1] >> ((i & 1u) * 16)) & 0xFFFFu; }

// ---- Hud ------------------------------------------------------------------------

constexpr float kAccent[3] = {0.35f, 0.65f, 1.0f};

template <class V>
inline void hud_row(const Hud& h, const Marks& marks, const Bookmarks& bookmarks, int32_t x, int32_t y, uint32_t n,
                    float* rgba) {
  const float s = safe_scale(h.scale);
  const float inv = 1.0f / s;
  const float ly1 = (float(y) + 0.5f - h.center[1]) * inv;  // unscaled row position
  const V ly(ly1);
  const float track_half = h.dockHalfWidth - 28.0f;
  const bool timeline = h.durationSeconds > 0.0f && track_half > 0.0f;
  const bool near_timeline = timeline && std::fabs(ly1 - h.timelineY) <= 10.0f;
  const bool volume = h.volumeHalfWidth > 0.0f && h.volumeVisibility > 0.0f && std::fabs(ly1 + 12.0f) <= 8.0f;
  const float shown = h.progress + h.scrubOffset;
  for (uint32_t i = 0; i < n; i += V::kLanes) {
    const V lx = (lane_x<V>(x + int32_t(i)) - V(h.center[0])) * V(inv);
    Paint<V> p = paint_clear<V>();
    // Panel, with a soft shadow below it.
    const V panel = rounded_box(lx, ly, h.dockHalfWidth, h.dockHalfHeight, 22.0f);
    const V shadow = rounded_box(lx, ly - V(4.0f), h.dockHalfWidth, h.dockHalfHeight, 22.0f);
    paint(&p, 0.0f, 0.0f, 0.0f, saturate(V(1.0f) - shadow * V(1.0f / 14.0f)) * V(0.25f));
    paint(&p, 0.06f, 0.07f, 0.09f, edge(panel, s) * V(0.72f + 0.1f * h.hover));
    if (timeline && near_timeline) {
      const V ty = ly - V(h.timelineY);
      const float thick = 2.0f + 1.5f * h.timelineHover;
      const V track = rounded_box(lx, ty, track_half, thick, thick);
      paint(&p, 1.0f, 1.0f, 1.0f, edge(track, s) * V(0.22f));
      // The loop span, under the fill.
      if (h.loopMarks != 0) {
        const float a = float(h.loopMarks & 0xFFFFu) / 65535.0f;
        const float b = float(h.loopMarks >> 16) / 65535.0f;
        const float l0 = -track_half + 2.0f * track_half * (a < b ? a : b);
        const float l1 = -track_half + 2.0f * track_half * (a < b ? b : a);
        const V span = rounded_box(lx - V((l0 + l1) * 0.5f), ty, (l1 - l0) * 0.5f + 1.0f, thick + 2.0f, 2.0f);
        paint(&p, 1.0f, 0.8f, 0.3f, edge(span, s) * V(0.35f));
      }
      const float f = shown < 0.0f ? 0.0f : (shown > 1.0f ? 1.0f : shown);
      const float end = -track_half + 2.0f * track_half * f;
      const V fill = edge(track, s) * saturate((V(end) - lx) * V(s) + V(0.5f));
      paint(&p, kAccent[0], kAccent[1], kAccent[2], fill * V(0.95f - 0.35f * h.preview));
      // Ticks: chapters taller and brighter than scenes, bookmarks gold.
      for (uint32_t k = 0; k < 32; ++k) {
        const uint32_t e = tick_entry(marks.words, k);
        if (e == 0) continue;
        const float fr = float((e & 0x7FFFu) - 1u) / 32766.0f;
        const bool chapter = (e & 0x8000u) != 0;
        const V d = rounded_box(lx - V(-track_half + 2.0f * track_half * fr), ty, 0.75f, chapter ? 6.0f : 4.0f, 0.5f);
        paint(&p, 1.0f, 1.0f, 1.0f, edge(d, s) * V(chapter ? 0.9f : 0.55f));
      }
      for (uint32_t k = 0; k < 32; ++k) {
        const uint32_t e = tick_entry(bookmarks.words, k);
        if (e == 0) continue;
        const float fr = float(e - 1u) / 65534.0f;
        const V d = rounded_box(lx - V(-track_half + 2.0f * track_half * fr), ty + V(6.0f), 2.0f, 2.0f, 2.0f);
        paint(&p, 1.0f, 0.78f, 0.2f, edge(d, s) * V(0.95f));
      }
      if (h.focus == 2.0f) {
        const V ring = vabs(rounded_box(lx, ty, track_half + 4.0f, thick + 4.0f, thick + 4.0f)) - V(0.75f);
        paint(&p, kAccent[0], kAccent[1], kAccent[2], edge(ring, s));
      }
    }
    // Core: a disc that sinks while pressed and flushes red when refused,
    // with pause bars while playing and a play triangle while paused.
    const V cy = ly + V(12.0f);
    const V dist = vsqrt(lx * lx + cy * cy);
    const float radius = h.coreRadius * (1.0f - 0.08f * h.pulse);
    const float denied = h.denied < 0.0f ? 0.0f : (h.denied > 1.0f ? 1.0f : h.denied);
    paint(&p, 1.0f, 1.0f, 1.0f, edge(dist - V(radius + 4.0f), s) * V(0.18f * h.hover));
    paint(&p, 0.95f + 0.05f * denied, 0.95f - 0.6f * denied, 0.97f - 0.6f * denied, edge(dist - V(radius), s) * V(0.92f));
    if (h.focus == 1.0f) paint(&p, kAccent[0], kAccent[1], kAccent[2], edge(vabs(dist - V(radius + 3.0f)) - V(0.75f), s));
    const V bars = vmin(rounded_box(lx - V(5.0f), cy, 2.5f, 8.0f, 1.0f), rounded_box(lx + V(5.0f), cy, 2.5f, 8.0f, 1.0f));
    paint(&p, 0.08f, 0.09f, 0.1f, edge(bars, s) * V(h.energy));
    // Play triangle: (-6, -9), (-6, 9), (10, 0) about the core's centre.
    const V slope = (vabs(cy) - (V(10.0f) - lx) * V(0.5625f)) * V(0.87157553f);
    const V tri = vmax(V(-6.0f) - lx, slope);
    paint(&p, 0.08f, 0.09f, 0.1f, edge(tri, s) * V(h.freeze));
    if (volume) {
      const float left = h.volumeX - h.volumeHalfWidth + 34.0f;
      const float right = h.volumeX + h.volumeHalfWidth - 12.0f;
      if (right > left) {
        const V track = rounded_box(lx - V((left + right) * 0.5f), cy, (right - left) * 0.5f, 2.0f, 2.0f);
        const float v = h.volume < 0.0f ? 0.0f : (h.volume > 1.0f ? 1.0f : h.volume);
        const float end = left + (right - left) * v;
        const float vis = h.volumeVisibility > 1.0f ? 1.0f : h.volumeVisibility;
        paint(&p, 1.0f, 1.0f, 1.0f, edge(track, s) * V(0.25f * vis));
        const V fill = edge(track, s) * saturate((V(end) - lx) * V(s) + V(0.5f));
        const float grey = h.muted;
        paint(&p, kAccent[0] + (0.6f - kAccent[0]) * grey, kAccent[1] + (0.6f - kAccent[1]) * grey,
              kAccent[2] + (0.6f - kAccent[2]) * grey, fill * V(vis * (0.8f + 0.2f * h.volumeHover)));
        const V knob = vsqrt((lx - V(end)) * (lx - V(end)) + cy * cy);
        paint(&p, 1.0f, 1.0f, 1.0f, edge(knob - V(4.0f + 1.5f * h.volumeHover), s) * V(vis));
      }
    }
    // The whole dock fades with its visibility.
    const float vis = h.visibility < 0.0f ? 0.0f : (h.visibility > 1.0f ? 1.0f : h.visibility);
    fade(&p, vis);
    const uint32_t count = n - i < uint32_t(V::kLanes) ? n - i : uint32_t(V::kLanes);
    store_paint(p, count, rgba + uint64_t(i) * 4);
  }
}

// ---- Status and Palette -----------------------------------------------------------

// The toast's tones: neutral, positive, warning, listening.
constexpr float kToneColour[4][3] = {{0.55f, 0.7f, 1.0f}, {0.4f, 0.85f, 0.5f}, {1.0f, 0.7f, 0.3f}, {1.0f, 0.45f, 0.55f}};

inline const float* tone_colour(float tone) {
  const int32_t t = tone >= 0.0f && tone < 4.0f ? int32_t(tone) : 0;
  return kToneColour[t];
}

// The scalar form is the reference and takes no shortcut: the wider forms,
// which do, are tested against it bit for bit.
template <class V>
inline constexpr bool kShortcuts = V::kLanes > 1;

// What every chunk of one row of the toast shares.
struct StatusRow {
  float s, inv, cx, ly;
  float vis;
  CoverageRow text;
  const float* tone;
  float radius, halfWidth, halfHeight, pulse;
  bool may_skip, row_clear, shadow_clear;
  // Chunks whose lanes all lie in [interior_lo, interior_hi] (unscaled x)
  // on an interior row get exactly 1 or 0 from every layer but the text:
  // their paint before the text is one value.
  bool interior_row;
  float interior_lo, interior_hi;
  // Chunks farther than `outside` from the panel get only its shadow.
  float outside;
  bool shadow_row;
};

inline StatusRow status_row_setup(const Status& st, const uint8_t* coverage, uint64_t coverage_bytes, int32_t y) {
  const ToastBlock& t = st.toast;
  StatusRow r{};
  r.s = safe_scale(t.scale);
  r.inv = 1.0f / r.s;
  r.cx = t.center[0];
  const float travel = st.travelY > -1.0e6f && st.travelY < 1.0e6f ? st.travelY : 0.0f;
  r.ly = (float(y) + 0.5f - (t.center[1] + travel)) * r.inv;
  r.vis = t.visibility < 0.0f ? 0.0f : (t.visibility > 1.0f ? 1.0f : t.visibility);
  r.text = coverage_row(coverage, coverage_bytes, st.stride, pixel_of(st.textOrigin[0]),
                        pixel_of(st.textOrigin[1]) + pixel_of(travel), st.textSize[0], st.textSize[1], y);
  r.tone = tone_colour(t.tone);
  r.radius = t.halfHeight < 14.0f ? (t.halfHeight > 0.0f ? t.halfHeight : 0.0f) : 14.0f;
  r.halfWidth = t.halfWidth;
  r.halfHeight = t.halfHeight;
  r.pulse = t.pulse;
  // Lanes 15 units or more beyond the panel get nothing from any layer (the
  // shadow reaches 13 below it, the edges' smoothing less than a unit at
  // these scales, the dot lies inside the panel): they are left 0 without
  // computing them, which gives the bytes the layers would.
  r.may_skip = r.s >= 0.25f && t.pulse >= 0.0f && t.pulse <= 1.0f && t.halfWidth >= 18.0f && t.halfHeight >= 0.0f &&
               t.halfWidth < 1.0e6f && t.halfHeight < 1.0e6f;
  const float reach = 15.0f;
  r.row_clear = r.may_skip && r.text.row == nullptr && std::fabs(r.ly) >= t.halfHeight + reach;
  // Closer in, the shadow (3 lower) ends 10 units beyond its box and the
  // other layers lie inside it: rows a unit beyond that get nothing either.
  r.shadow_clear = r.may_skip && r.text.row == nullptr && std::fabs(r.ly - 3.0f) >= t.halfHeight + 11.0f;
  // Inside by a margin: the panel's edge saturates at 0.5 / s, its border
  // ring ends 0.5 + 0.5 / s inside, the shadow (3 lower) covers; the dot
  // (radius at most 6.5) ends 0.5 / s out. A unit more for rounding.
  const float margin = (4.0f + r.inv > r.radius ? 4.0f + r.inv : r.radius) + 1.0f;
  r.interior_row = r.may_skip && std::fabs(r.ly) <= t.halfHeight - margin;
  r.interior_lo = -t.halfWidth + 18.0f + (5.0f + 1.5f * t.pulse + 0.5f * r.inv + 1.0f);
  r.interior_hi = t.halfWidth - margin;
  // Outside the panel by its edge's smoothing and its border ring (and a
  // unit for rounding), the shadow is the only layer: the icon lies inside.
  r.outside = r.may_skip && t.halfHeight >= 7.0f ? 1.5f + 0.5f * r.inv : 1.0e30f;
  r.shadow_row = std::fabs(r.ly) >= t.halfHeight + r.outside;
  return r;
}

// Lane l of a chunk at x0 in unscaled panel coordinates, as lane_x gives it.
inline float status_lane(const StatusRow& r, int32_t x0, int32_t l) { return ((float(x0) + 0.5f) + float(l) - r.cx) * r.inv; }

// A chunk nothing reaches: beyond the panel's reach and the raster.
template <class V>
inline bool status_skips(const StatusRow& r, int32_t x0) {
  if (!r.may_skip) return false;
  if (r.row_clear || (kShortcuts<V> && r.shadow_clear)) return true;
  const float reach = kShortcuts<V> ? 11.0f : 15.0f;
  const float first = status_lane(r, x0, 0);
  const float last = status_lane(r, x0, V::kLanes - 1);
  const bool beyond = first >= r.halfWidth + reach || last <= -(r.halfWidth + reach);
  const bool no_text = r.text.row == nullptr || int64_t(x0) + V::kLanes <= r.text.left ||
                       int64_t(x0) >= int64_t(r.text.left) + r.text.width;
  return beyond && no_text;
}

template <class V>
inline bool status_interior(const StatusRow& r, int32_t x0) {
  return kShortcuts<V> && r.interior_row && status_lane(r, x0, 0) >= r.interior_lo && status_lane(r, x0, V::kLanes - 1) <= r.interior_hi;
}

template <class V>
inline bool status_shadow_only(const StatusRow& r, int32_t x0) {
  if (!kShortcuts<V>) return false;
  return r.shadow_row || status_lane(r, x0, 0) >= r.halfWidth + r.outside ||
         status_lane(r, x0, V::kLanes - 1) <= -(r.halfWidth + r.outside);
}

// The panel, its shadow and border and the icon, under the text. Where the
// shadow is the only layer the others, whose coverage is exactly 0 there
// and would leave the paint as it is, are not computed.
template <class V>
inline Paint<V> status_layers(const StatusRow& r, int32_t x0) {
  const float s = r.s;
  const V ly(r.ly);
  const V lx = (lane_x<V>(x0) - V(r.cx)) * V(r.inv);
  Paint<V> p = paint_clear<V>();
  const V shadow = rounded_box(lx, ly - V(3.0f), r.halfWidth, r.halfHeight, r.radius);
  paint(&p, 0.0f, 0.0f, 0.0f, saturate(V(1.0f) - shadow * V(1.0f / 10.0f)) * V(0.22f));
  if (status_shadow_only<V>(r, x0)) return p;
  const V panel = rounded_box(lx, ly, r.halfWidth, r.halfHeight, r.radius);
  paint(&p, 0.07f, 0.08f, 0.1f, edge(panel, s) * V(0.8f));
  paint(&p, r.tone[0], r.tone[1], r.tone[2], edge(vabs(panel) - V(0.5f), s) * V(0.35f));
  // The icon: a tone-coloured dot at the panel's left that swells with the pulse.
  const V ix = lx - V(-r.halfWidth + 18.0f);
  const V dot = vsqrt(ix * ix + ly * ly) - V(5.0f + 1.5f * r.pulse);
  paint(&p, r.tone[0], r.tone[1], r.tone[2], edge(dot, s));
  return p;
}

// The coverage of a chunk: whole lanes straight from the row when the chunk
// lies inside it, else lane by lane.
template <class V>
inline V coverage_chunk(const CoverageRow& c, int32_t x0) {
  const int64_t col = int64_t(x0) - c.left;
  if (col >= 0 && col + V::kLanes <= c.width) return V::load_u8(c.row + col) * V(1.0f / 255.0f);
  return coverage_at<V>(c, x0);
}

// The text over the layers, then the toast's fade.
template <class V>
inline void status_finish(const StatusRow& r, int32_t x0, Paint<V>* p) {
  if (r.text.row != nullptr) paint(p, 1.0f, 1.0f, 1.0f, coverage_chunk<V>(r.text, x0));
  fade(p, r.vis);
}

template <class V>
inline void status_row(const Status& st, const uint8_t* coverage, uint64_t coverage_bytes, int32_t x, int32_t y,
                       uint32_t n, float* rgba) {
  const StatusRow r = status_row_setup(st, coverage, coverage_bytes, y);
  for (uint32_t i = 0; i < n; i += V::kLanes) {
    const int32_t x0 = x + int32_t(i);
    const uint32_t count = n - i < uint32_t(V::kLanes) ? n - i : uint32_t(V::kLanes);
    if (status_skips<V>(r, x0)) {
      for (uint32_t l = 0; l < count * 4; ++l) rgba[uint64_t(i) * 4 + l] = 0.0f;
      continue;
    }
    Paint<V> p = status_layers<V>(r, x0);
    status_finish<V>(r, x0, &p);
    store_paint(p, count, rgba + uint64_t(i) * 4);
  }
}

// Unorm codes of saturated lanes, as the draw side stores them.
template <class V>
inline V unorm_code(V c) {
  return saturate(c) * V(255.0f) + V(0.5f);
}

// Lanes [0, n) of a paint over the RGBA8 pixels at dst, premultiplied, with
// the draw side's operations in its order: the source saturated, the
// target's bytes / 255, source + target x (1 - source alpha), stored.
template <class V>
inline void blend_over_rgba8(const Paint<V>& p, uint32_t n, uint8_t* dst) {
  V dr, dg, db, da;
  load_rgba8(dst, n, &dr, &dg, &db, &da);
  const V k(1.0f / 255.0f);
  const V keep = V(1.0f) - saturate(p.a);
  store_rgba8(unorm_code(saturate(p.r) + dr * k * keep), unorm_code(saturate(p.g) + dg * k * keep),
              unorm_code(saturate(p.b) + db * k * keep), unorm_code(saturate(p.a) + da * k * keep), n, dst);
}

// The toast blended straight into an RGBA8 row: the bytes status_row's
// colours give through the premultiplied blend. Chunks nothing reaches are
// not touched; interior chunks take the panel's one paint.
template <class V>
inline void status_over_rgba8(const Status& st, const uint8_t* coverage, uint64_t coverage_bytes, int32_t x, int32_t y,
                              uint32_t n, uint8_t* dst) {
  const StatusRow r = status_row_setup(st, coverage, coverage_bytes, y);
  if (r.row_clear || (kShortcuts<V> && r.shadow_clear)) return;
  Paint<V> inside{};
  bool have_inside = false;
  for (uint32_t i = 0; i < n; i += V::kLanes) {
    const int32_t x0 = x + int32_t(i);
    const uint32_t count = n - i < uint32_t(V::kLanes) ? n - i : uint32_t(V::kLanes);
    if (status_skips<V>(r, x0)) continue;
    Paint<V> p;
    if (status_interior<V>(r, x0)) {
      if (!have_inside) inside = status_layers<V>(r, x0);
      have_inside = true;
      p = inside;
    } else {
      p = status_layers<V>(r, x0);
    }
    status_finish<V>(r, x0, &p);
    blend_over_rgba8(p, count, dst + uint64_t(i) * 4);
  }
}

template <class V>
inline void palette_row(const Palette& pb, const uint8_t* coverage, uint64_t coverage_bytes, int32_t x, int32_t y,
                        uint32_t n, float* rgba) {
  const PaletteBlock& b = pb.palette;
  const float s = safe_scale(b.scale);
  const float inv = 1.0f / s;
  const int32_t tx = pixel_of(pb.travel[0]) > -4096 && pixel_of(pb.travel[0]) < 4096 ? pixel_of(pb.travel[0]) : 0;
  const int32_t ty = pixel_of(pb.travel[1]) > -4096 && pixel_of(pb.travel[1]) < 4096 ? pixel_of(pb.travel[1]) : 0;
  const V ly((float(y) + 0.5f - (b.center[1] + float(ty))) * inv);
  const float vis = b.visibility < 0.0f ? 0.0f : (b.visibility > 1.0f ? 1.0f : b.visibility);
  const int32_t ox = pixel_of(pb.textOrigin[0]) + tx;
  const int32_t oy = pixel_of(pb.textOrigin[1]) + ty;
  const CoverageRow text = coverage_row(coverage, coverage_bytes, pb.stride, ox, oy, pb.textSize[0], pb.textSize[1], y);
  // The caret: a bar over the middle 70 % of the text box.
  const int32_t h = pb.textSize[1] > 0.0f ? pixel_of(pb.textSize[1]) : 0;
  const int32_t row = y - oy;
  const bool caret_row = b.caret > 0.5f && row >= h * 15 / 100 && row < h - h * 15 / 100;
  const float caret_x = float(ox) + (pb.caretX > 0.0f && pb.caretX < 4096.0f ? pb.caretX : 0.0f);
  const float caret_half = 0.75f * s;
  const float denied = b.denied < 0.0f ? 0.0f : (b.denied > 1.0f ? 1.0f : b.denied);
  for (uint32_t i = 0; i < n; i += V::kLanes) {
    const int32_t x0 = x + int32_t(i);
    const V px = lane_x<V>(x0);
    const V lx = (px - V(b.center[0] + float(tx))) * V(inv);
    Paint<V> p = paint_clear<V>();
    const V panel = rounded_box(lx, ly, b.halfWidth, b.halfHeight, 16.0f);
    const V shadow = rounded_box(lx, ly - V(6.0f), b.halfWidth + 4.0f, b.halfHeight + 4.0f, 20.0f);
    paint(&p, 0.0f, 0.0f, 0.0f, saturate(V(1.0f) - shadow * V(1.0f / 40.0f)) * V(0.3f));
    paint(&p, 0.06f, 0.07f, 0.09f, edge(panel, s) * V(0.9f));
    paint(&p, 0.35f + 0.65f * denied, 0.65f - 0.3f * denied, 1.0f - 0.5f * denied,
          edge(vabs(panel) - V(0.75f), s) * V(0.5f + 0.5f * denied));
    // A search mark at the left, a match badge at the right.
    const V mx = lx - V(-b.halfWidth + 26.0f);
    const V ring = vabs(vsqrt(mx * mx + ly * ly) - V(7.0f)) - V(1.25f);
    paint(&p, 0.7f, 0.75f, 0.85f, edge(ring, s));
    if (b.matches > 0.0f) {
      const V bx = lx - V(b.halfWidth - 30.0f);
      const V badge = rounded_box(bx, ly, 16.0f, 10.0f, 10.0f);
      paint(&p, kAccent[0], kAccent[1], kAccent[2], edge(badge, s) * V(0.85f));
    }
    if (text.row != nullptr) paint(&p, 1.0f, 1.0f, 1.0f, coverage_at<V>(text, x0));
    if (caret_row) {
      const V d = vabs(px - V(caret_x + 0.5f)) - V(caret_half);
      paint(&p, kAccent[0], kAccent[1], kAccent[2], saturate(V(0.5f) - d));
    }
    fade(&p, vis);
    const uint32_t count = n - i < uint32_t(V::kLanes) ? n - i : uint32_t(V::kLanes);
    store_paint(p, count, rgba + uint64_t(i) * 4);
  }
}

// ---- Visual ---------------------------------------------------------------------

// A triangle wave of period 1 between 0 and 1.
template <class V>
inline V triangle_wave(V t) {
  const V f = t - vfloor(t + V(0.5f));
  return vabs(f) * V(2.0f);
}

// Per lane: entry `index` of a table of `count` floats, or 0 for an index
// outside [0, count) (NaN included). Indices are integral.
template <class V>
inline V gather_entries(const float* table, uint32_t count, V index) {
  const auto inside = (index >= V(0.0f)) & (index < V(float(count)));
  const V clamped = vmin(vmax(index, V(0.0f)), V(float(count - 1)));
  return select(inside, gather(table, clamped), V(0.0f));
}

inline float table_entry(const float* table, uint32_t count, float index) {
  return index >= 0.0f && index < float(count) ? table[uint32_t(index)] : 0.0f;
}

// gather_entries for indices that do not decrease along the lanes: lanes
// narrower than a table step hold one index or two neighbours, read as two
// scalars (a hardware gather costs more than the rest of the chunk).
template <class V>
inline V lookup_entries(const float* table, uint32_t count, V index) {
  float idx[V::kLanes];
  index.store(idx);
  const float first = idx[0], last = idx[V::kLanes - 1];
  if (!(last - first <= 1.0f && last >= first)) return gather_entries(table, count, index);
  return select(index < V(last), V(table_entry(table, count, first)), V(table_entry(table, count, last)));
}

// The layout of the visual in target pixels, the same for every row.
struct VisualLayout {
  float width, height;
  float left, right;     // bands and wave run between these
  float band_width, column_width;
  float base, reach;     // bars stand on `base` and reach up to `reach` pixels
  float wave_y, wave_amp;
  float meter_x[2], meter_half;
  float bands[32];  // the block's bytes as floats
  float wave_min[80], wave_max[80];
};

inline VisualLayout visual_layout(const Visual& v) {
  VisualLayout l{};
  l.width = v.size[0] >= 1.0f && v.size[0] < 65536.0f ? v.size[0] : 1.0f;
  l.height = v.size[1] >= 1.0f && v.size[1] < 65536.0f ? v.size[1] : 1.0f;
  l.left = l.width * 0.08f;
  l.right = l.width * 0.88f;
  l.band_width = (l.right - l.left) / 32.0f;
  l.column_width = (l.right - l.left) / 80.0f;
  l.base = l.height * 0.64f;
  l.reach = l.height * 0.46f;
  l.wave_y = l.height * 0.82f;
  l.wave_amp = l.height * 0.09f;
  l.meter_x[0] = l.width * 0.925f;
  l.meter_x[1] = l.width * 0.955f;
  l.meter_half = l.width * 0.009f;
  for (uint32_t i = 0; i < 32; ++i) l.bands[i] = float(uint8_t(v.bands[i >> 2] >> ((i & 3u) * 8)));
  for (uint32_t c = 0; c < 80; ++c) {
    // Column c: the low half of word c / 2 first; minimum in its low byte.
    const uint32_t half = (v.wave[c >> 1] >> ((c & 1u) * 16)) & 0xFFFFu;
    l.wave_min[c] = float(uint8_t(half));
    l.wave_max[c] = float(uint8_t(half >> 8));
  }
  return l;
}

// The visual's chunks of one row, each handed to `sink` (paint, lanes, first pixel).
template <class V, class Sink>
inline void visual_chunks(const Visual& v, const VisualLayout& l, int32_t x, int32_t y, uint32_t n, Sink&& sink) {
  const float fy = float(y) + 0.5f;
  const float t = fy / l.height;
  const float pulse = v.level > 0.0f ? (v.level < 1.0f ? v.level : 1.0f) : 0.0f;
  const float bg_r = 0.03f + 0.03f * t, bg_g = 0.035f + 0.015f * t, bg_b = 0.06f + 0.05f * t + 0.04f * pulse;
  const bool bar_row = fy <= l.base && fy >= l.base - l.reach - 1.0f;
  const bool wave_row = std::fabs(fy - l.wave_y) <= l.wave_amp + 1.0f;
  const float dim = v.dim > 0.0f ? (v.dim < 1.0f ? v.dim : 1.0f) : 0.0f;
  const float bright = 1.0f - 0.55f * dim;
  const float clock = v.clockTime > -1.0e6f && v.clockTime < 1.0e6f ? v.clockTime : 0.0f;
  for (uint32_t i = 0; i < n; i += V::kLanes) {
    const V px = lane_x<V>(x + int32_t(i));
    // Layers whose coverage is exactly 0 over the whole chunk leave the
    // paint as it is and are not computed (a pixel's margin for rounding):
    // the bars and the wave outside their span, a meter beyond its width.
    const float first = float(x + int32_t(i)) + 0.5f, last = first + float(V::kLanes - 1);
    auto reaches = [&](float lo, float hi) { return !kShortcuts<V> || (last >= lo - 1.0f && first <= hi + 1.0f); };
    const bool in_span = reaches(l.left, l.right);
    // A slow diagonal sheen keeps the picture alive between beats.
    const V sheen = triangle_wave(px * V(1.0f / l.width) + V(t * 0.5f - clock * 0.05f));
    Paint<V> p{V(bg_r) + sheen * V(0.02f), V(bg_g) + sheen * V(0.015f), V(bg_b) + sheen * V(0.03f), V(1.0f)};
    if (bar_row && in_span) {
      const V tb = (px - V(l.left)) * V(1.0f / l.band_width);
      const V index = vfloor(tb);
      const V frac = tb - index;
      const V level = lookup_entries(l.bands, 32, index) * V(1.0f / 255.0f);
      const V top = V(l.base) - level * V(l.reach);
      const V across = saturate(vmin(frac - V(0.14f), V(0.86f) - frac) * V(l.band_width) + V(0.5f));
      const V up = saturate(V(fy) - top + V(0.5f));
      const V cover = across * up * select(level > V(0.0f), V(1.0f), V(0.0f));
      paint(&p, V(0.25f) + level * V(0.6f), V(0.55f) + level * V(0.2f), V(1.0f) - level * V(0.4f), cover);
    }
    if (wave_row && in_span) {
      const V column = vfloor((px - V(l.left)) * V(1.0f / l.column_width));
      const V lo = (lookup_entries(l.wave_min, 80, column) - V(128.0f)) * V(1.0f / 128.0f);
      const V hi = (lookup_entries(l.wave_max, 80, column) - V(128.0f)) * V(1.0f / 128.0f);
      const auto inside = (column >= V(0.0f)) & (column < V(80.0f));
      const V top = V(l.wave_y) - vmax(lo, hi) * V(l.wave_amp);
      const V bottom = V(l.wave_y) - vmin(lo, hi) * V(l.wave_amp);
      const V cover = saturate(vmin(V(fy) - top, bottom - V(fy)) + V(1.0f));
      paint(&p, 0.3f, 0.9f, 0.85f, select(inside, cover * V(0.9f), V(0.0f)));
    }
    if (bar_row) {
      const float values[2] = {pulse, v.peak > 0.0f ? (v.peak < 1.0f ? v.peak : 1.0f) : 0.0f};
      const float colours[2][3] = {{0.4f, 0.9f, 0.45f}, {1.0f, 0.6f, 0.25f}};
      for (int m = 0; m < 2; ++m) {
        const float top = l.base - values[m] * l.reach;
        const float up = fy - top + 0.5f;
        if (!(up > 0.0f) || !reaches(l.meter_x[m] - l.meter_half - 0.5f, l.meter_x[m] + l.meter_half + 0.5f)) continue;
        const V across = saturate(V(l.meter_half + 0.5f) - vabs(px - V(l.meter_x[m])));
        paint(&p, colours[m][0], colours[m][1], colours[m][2], across * V(up < 1.0f ? up : 1.0f));
      }
    }
    const V k(bright);
    p.r = p.r * k;
    p.g = p.g * k;
    p.b = p.b * k;
    const uint32_t count = n - i < uint32_t(V::kLanes) ? n - i : uint32_t(V::kLanes);
    sink(p, count, i);
  }
}

template <class V>
inline void visual_row(const Visual& v, const VisualLayout& l, int32_t x, int32_t y, uint32_t n, float* rgba) {
  visual_chunks<V>(v, l, x, y, n,
                   [&](const Paint<V>& p, uint32_t count, uint32_t i) { store_paint(p, count, rgba + uint64_t(i) * 4); });
}

// The visual stored straight into an RGBA8 row, as the draw side stores its colours.
template <class V>
inline void visual_rgba8(const Visual& v, const VisualLayout& l, int32_t x, int32_t y, uint32_t n, uint8_t* dst) {
  visual_chunks<V>(v, l, x, y, n, [&](const Paint<V>& p, uint32_t count, uint32_t i) {
    store_rgba8(unorm_code(p.r), unorm_code(p.g), unorm_code(p.b), unorm_code(p.a), count, dst + uint64_t(i) * 4);
  });
}

// ---- kernel entries -----------------------------------------------------------

template <class T>
inline T block_of(const platform::GpuBindings& b, uint32_t parameter) {
  T out;
  std::memcpy(&out, platform::gpu_bound_constants(b, parameter), sizeof(T));
  return out;
}

// What each program reads from its bindings, once per call.
struct HudProgram {
  Hud hud;
  Marks marks;
  Bookmarks bookmarks;
  explicit HudProgram(const platform::GpuBindings& b)
      : hud(block_of<Hud>(b, 0)), marks(block_of<Marks>(b, 1)), bookmarks(block_of<Bookmarks>(b, 2)) {}
  template <class V>
  void row(int32_t x, int32_t y, uint32_t n, float* rgba) const {
    hud_row<V>(hud, marks, bookmarks, x, y, n, rgba);
  }
};

// Status and Palette: a block and the coverage root view.
template <class Block>
struct TextProgram {
  Block block;
  uint64_t bytes = 0;
  const uint8_t* coverage;
  explicit TextProgram(const platform::GpuBindings& b)
      : block(block_of<Block>(b, 0)), coverage(platform::gpu_bound_root_view(b, 1, &bytes)) {}
  template <class V>
  void row(int32_t x, int32_t y, uint32_t n, float* rgba) const {
    if constexpr (std::is_same_v<Block, Status>) {
      status_row<V>(block, coverage, bytes, x, y, n, rgba);
    } else {
      palette_row<V>(block, coverage, bytes, x, y, n, rgba);
    }
  }
  template <class V>
  void over_rgba8(int32_t x, int32_t y, uint32_t n, uint8_t* dst) const {
    status_over_rgba8<V>(block, coverage, bytes, x, y, n, dst);
  }
};

// The layout is made once per draw into the draw's prepared words (the
// first word marks them), else once per call.
constexpr uint32_t kVisualLayoutReady = 0x5641594Cu;  // "LYAV"
static_assert(sizeof(VisualLayout) <= (platform::kGpuSpanPreparedWords - 4) * 4, "the layout fits the prepared words");

struct VisualProgram {
  Visual visual;
  VisualLayout layout;
  VisualProgram(const platform::GpuBindings& b, const uint32_t* prepared) : visual(block_of<Visual>(b, 0)) {
    if (prepared != nullptr && prepared[0] == kVisualLayoutReady) {
      std::memcpy(&layout, prepared + 4, sizeof layout);
    } else {
      layout = visual_layout(visual);
    }
  }
  explicit VisualProgram(const platform::GpuBindings& b) : VisualProgram(b, nullptr) {}
  static void prepare(const platform::GpuBindings& b, const platform::GpuSpan&, uint32_t* words) {
    if (words[0] == kVisualLayoutReady) return;
    const VisualLayout l = visual_layout(block_of<Visual>(b, 0));
    std::memcpy(words + 4, &l, sizeof l);
    words[0] = kVisualLayoutReady;
  }
  template <class V>
  void row(int32_t x, int32_t y, uint32_t n, float* rgba) const {
    visual_row<V>(visual, layout, x, y, n, rgba);
  }
  template <class V>
  void rgba8(int32_t x, int32_t y, uint32_t n, uint8_t* dst) const {
    visual_rgba8<V>(visual, layout, x, y, n, dst);
  }
};

// A program as the draw side calls it: spans of a row, or a quad as four
// one-pixel rows (the quad path only runs for a triangle that does not cover
// the clip rectangle, which these full-screen programs never draw).
template <class V, class P>
struct OverlayEntry {
  static void span(const platform::GpuBindings& b, const platform::GpuSpan& s, float* rgba) {
    const P program(b);
    program.template row<V>(s.x, s.y, s.count, rgba);
  }
  static void quad(const platform::GpuBindings& b, const platform::GpuQuad& q, platform::GpuQuadOutput* out) {
    const P program(b);
    for (uint32_t i = 0; i < 4; ++i) program.template row<V>(q.x + int32_t(i & 1), q.y + int32_t(i >> 1), 1, out->colour[i]);
  }
};

// Status blended and Visual stored straight into RGBA8 targets.
template <class V>
struct StatusOver {
  static void span(const platform::GpuBindings& b, const platform::GpuSpan& s, uint8_t* dst) {
    const TextProgram<Status> program(b);
    program.template over_rgba8<V>(s.x, s.y, s.count, dst);
  }
};
template <class V>
struct VisualStore {
  static void span(const platform::GpuBindings& b, const platform::GpuSpan& s, float* rgba) {
    const VisualProgram program(b, s.prepared);
    program.template row<V>(s.x, s.y, s.count, rgba);
  }
  static void rgba8(const platform::GpuBindings& b, const platform::GpuSpan& s, uint8_t* dst) {
    const VisualProgram program(b, s.prepared);
    program.template rgba8<V>(s.x, s.y, s.count, dst);
  }
};

// The four programs of one form, in OverlayProgram order.
template <class V>
struct OverlayKernels {
  static constexpr platform::GpuPixelKernel kAll[4] = {
      {"hud", 0, OverlayEntry<V, HudProgram>::quad, OverlayEntry<V, HudProgram>::span},
      {"status", 0, OverlayEntry<V, TextProgram<Status>>::quad, OverlayEntry<V, TextProgram<Status>>::span, nullptr,
       nullptr, StatusOver<V>::span, 1},
      {"palette", 0, OverlayEntry<V, TextProgram<Palette>>::quad, OverlayEntry<V, TextProgram<Palette>>::span},
      {"visual", 0, OverlayEntry<V, VisualProgram>::quad, VisualStore<V>::span, VisualProgram::prepare,
       VisualStore<V>::rgba8, nullptr, 1},
  };
};

}  // namespace
}  // namespace media::render::kernels
