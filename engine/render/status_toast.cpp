/*
 * Keeps two generations of a notice: the pending one that toast_set_text stores, and the active
 * one that toast_update_layout takes over once a raster of the current revision arrives.
 * toast_animate works out visibility, width and pulse from the clock, measured from start_time and
 * width_start_time, instead of adding up steps. Sizes in the block are unscaled and multiplied by
 * block.scale, while its centre is already in window pixels. The rectangles tell the raster how
 * large its box is and the draw where to place it. quote_truncated stands apart and only prepares
 * quoted text.
 */
#include "engine/render/status_toast.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/platform/clock/clock.h"
#include "engine/render/control_dock.h"
#include "engine/render/text_raster.h"

namespace media::render {
namespace {

constexpr double kAppear = 0.22, kFade = 0.5, kReducedPhase = 0.1;

double appear_time(const ToastState* toast) { return toast->reduced_motion ? kReducedPhase : kAppear; }
double fade_time(const ToastState* toast) { return toast->reduced_motion ? kReducedPhase : kFade; }

// Each line after the first adds 10: one line gives 19, three give 39. Zero counts as one line,
// which covers laid_out_lines before the first layout.
float half_height_for(uint32_t lines) { return static_cast<float>((lines > 1 ? lines : 1) - 1) * 10.0f + 19.0f; }

// Unscaled half-width limit of the panel.
float width_limit(const ToastState* toast, uint32_t lines) {
  float s = toast->block.scale;
  // Only texts of several lines may use a wider window. At scale 1 a 700 pixel window gives 350 -
  // 12 = 338, and 1280 pixels reach the cap of 420. The scale test guards the division.
  if (lines >= 2 && s > 0.0f)
    return std::clamp(static_cast<float>(toast->window_width) / s * 0.5f - 12.0f, 300.0f, 420.0f);
  return 300.0f;
}

void place_vertically(ToastState* toast) {
  toast->block.halfHeight = half_height_for(toast->laid_out_lines);
  // The upper edge stays 26 units below the window top whatever the line count: one line at scale
  // 1 has its centre at 45 and its top at 26.
  toast->block.center[1] = std::floor((toast->block.halfHeight + 26.0f) * toast->block.scale);
}

bool is_control(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

void toast_init(ToastState* toast) {
  ToastBlock& b = toast->block;
  b.center[0] = 0.0f;
  b.center[1] = 0.0f;
  b.scale = 1.0f;
  b.visibility = 0.0f;
  b.halfWidth = 60.0f;
  b.halfHeight = 19.0f;
  b.icon = 0.0f;
  b.tone = 0.0f;
  b.travel = 8.0f;
  b.font = 15.0f;
  b.pulse = 0.0f;
  b.reserved1 = b.reserved2 = b.reserved3 = b.reserved4 = b.reserved5 = 0.0f;
  std::memset(toast->text, 0, sizeof toast->text);
  toast->length = 0;
  toast->lines = 1;
  toast->laid_out_lines = 0;
  toast->window_width = 0;
  toast->text_revision = 0;
  toast->laid_out_revision = 0;
  toast->start_time = 0;
  toast->width_start_time = 0;
  toast->width_from = 56.0f;
  toast->width_to = 56.0f;
  toast->max_width = 538.0f;
  toast->dpi_scale = 1.0f;
  toast->pending_hold = 2.5f;
  toast->active_hold = 2.5f;
  toast->pending_icon = toast->active_icon = 0;
  toast->pending_tone = toast->active_tone = 0;
  toast->reduced_motion = 0;
  toast->shown = 0;
}

void toast_set_text(ToastState* toast, core::TextView text, uint8_t icon, uint8_t tone, int64_t now, float hold) {
  toast->length = 0;
  toast->lines = 1;
  // NaN is replaced first because the comparisons inside clamp would let it through.
  float h = std::isnan(hold) ? 2.5f : hold;
  toast->pending_hold = std::clamp(h, 0.5f, 30.0f);

  core::TextView view = text;
  if (view.data == nullptr) view.size = 0;
  bool after_break = true;  // at the start, a line feed is dropped
  while (view.size > 0) {
    uint32_t cp = 0;
    if (view.data[0] == 0) {
      cp = 0;  // U+0000: a control, shown as a space
      ++view.data;
      --view.size;
    } else if (!core::utf8_decode_next(&view, &cp)) {
      cp = '?';
      ++view.data;
      --view.size;
    }
    // Repeated breaks collapse, so "a", two line feeds and "b" make two lines. Once eight lines
    // exist, a further feed falls through and is stored as a space like other controls.
    if (cp == '\n') {
      if (after_break) continue;
      if (toast->lines < kToastMaxLines) {
        if (toast->length + 1 > kToastTextBytes) break;
        toast->text[toast->length++] = '\n';
        ++toast->lines;
        after_break = true;
        continue;
      }
    }
    after_break = false;
    if (is_control(cp)) cp = ' ';
    uint8_t bytes[4];
    uint32_t n = core::utf8_write_code_point(cp, bytes);
    // A code point is stored whole or the text ends before it, so the cut never splits a UTF-8
    // sequence.
    if (toast->length + n > kToastTextBytes) break;
    std::memcpy(toast->text + toast->length, bytes, n);
    toast->length += n;
  }
  // Each stored feed raised the line count, so both counters go down together and lines cannot
  // fall below 1.
  while (toast->length > 0 && toast->text[toast->length - 1] == '\n') {
    --toast->length;
    --toast->lines;
  }

  toast->pending_icon = icon;
  toast->pending_tone = tone;
  // Raised even for an identical text, which makes toast_update_layout refuse a raster ordered for
  // an earlier call.
  ++toast->text_revision;
  // An empty text never gets a raster, so the shown one is aged instead: with a 2.5 s hold and
  // 0.22 s appearance the start moves to now - 2.72 s, where the fade begins. It only moves back,
  // so a fade already running is not restarted.
  if (toast->length == 0 && toast->shown) {
    int64_t hold_units = static_cast<int64_t>(static_cast<double>(toast->active_hold) * 1e7);
    int64_t appear_units = static_cast<int64_t>(appear_time(toast) * 1e7);
    int64_t fade_start = now - hold_units - appear_units;
    if (fade_start < toast->start_time) toast->start_time = fade_start;
  }
}

void toast_animate(ToastState* toast, int64_t now) {
  ToastBlock& b = toast->block;
  b.icon = toast->active_icon;
  b.tone = toast->active_tone;
  bool reduced = toast->reduced_motion != 0;
  if (!toast->shown) {
    b.visibility = 0.0f;
    b.travel = reduced ? 0.0f : 8.0f;
    return;
  }
  double a = appear_time(toast), f = fade_time(toast);
  float t = static_cast<float>(static_cast<double>(now - toast->start_time) / 1e7);
  float hold = toast->active_hold;
  float v;
  if (t < 0.0f) {
    v = 0.0f;
  } else if (t < a) {
    // Cubic ease-out: halfway through the appearance u is 0.5 and the visibility already 0.875.
    float u = 1.0f - t / static_cast<float>(a);
    v = 1.0f - u * u * u;
  } else if (t < a + hold) {
    v = 1.0f;
  } else if (t < a + hold + f) {
    float u = (t - static_cast<float>(a) - hold) / static_cast<float>(f);
    // Here u grows from 0 to 1, so the panel fades slowly at first and fastest at the end.
    v = 1.0f - u * u * u;
  } else {
    v = 0.0f;
    // The end of the fade is noticed only here; later calls take the hidden branch above.
    toast->shown = 0;
  }
  b.visibility = std::clamp(v, 0.0f, 1.0f);
  // The listening pulse has a period of 1.6 s, from 0 at the start to 1 at 0.8 s. Reduced motion
  // holds it steady.
  if (toast->active_tone == kToastToneListening)
    b.pulse = reduced ? 0.6f : 0.5f - 0.5f * std::cos(std::fmax(t, 0.0f) * 6.2831853f / 1.6f);
  else
    b.pulse = 0.0f;
  b.travel = reduced ? 0.0f : (1.0f - b.visibility) * 8.0f;
  // The width glides for 0.15 s on its own clock, so a replaced text can resize the panel without
  // making it appear again.
  float w = std::clamp(static_cast<float>(static_cast<double>(now - toast->width_start_time) / 1e7) / 0.15f, 0.0f, 1.0f);
  float e = reduced ? 1.0f : 1.0f - (1.0f - w) * (1.0f - w) * (1.0f - w);
  b.halfWidth = toast->width_from + (toast->width_to - toast->width_from) * e;
}

void toast_layout(ToastState* toast, uint32_t window_width, uint32_t window_height, float dpi_scale) {
  toast->window_width = window_width;
  toast->dpi_scale = dpi_scale;
  toast->block.scale = ui_scale(static_cast<float>(window_width), static_cast<float>(window_height), dpi_scale);
  toast->block.font = 15.0f;
  toast->block.center[0] = std::floor(static_cast<float>(window_width) * 0.5f);
  // 538 is the one-line limit of twice 300 less the 62 units that toast_update_layout adds around
  // the text.
  toast->max_width = toast->block.scale * 538.0f;
  place_vertically(toast);
}

void toast_update_layout(ToastState* toast, uint32_t revision, float text_width_px, int64_t now) {
  if (revision != toast->text_revision || toast->length == 0) return;
  // Brings visibility and half width up to now, and ends an expired fade, before both decide below
  // how the new text enters.
  toast_animate(toast, now);
  toast->laid_out_lines = toast->lines;
  place_vertically(toast);
  float limit = width_limit(toast, toast->lines);
  float s = toast->block.scale > 0.0f ? toast->block.scale : 1.0f;
  // At scale 1 a text 200 pixels wide gives (200 + 62) / 2 = 131.
  float target = std::clamp((text_width_px / s + 62.0f) * 0.5f, 56.0f, limit);
  double a = appear_time(toast);
  // A toast still visible does not start from nothing: at full visibility it goes straight to the
  // new hold, and at 0.5 its start is set 0.11 s back into the 0.22 s appearance.
  if (toast->shown && toast->block.visibility > 0.002f) {
    toast->width_from = toast->block.halfWidth;
    toast->width_to = target;
    toast->width_start_time = now;
    int64_t appear_units = static_cast<int64_t>(a * 1e7);
    if (toast->block.visibility >= 0.999f)
      toast->start_time = now - appear_units;
    else
      toast->start_time = now - static_cast<int64_t>(static_cast<double>(appear_units) * toast->block.visibility);
  } else {
    toast->width_from = toast->width_to = target;
    toast->width_start_time = now;
    toast->start_time = now;
  }
  // Icon, tone and hold change only now, so the old text keeps its own until the new raster is
  // there.
  toast->active_icon = toast->pending_icon;
  toast->active_tone = toast->pending_tone;
  toast->active_hold = toast->pending_hold;
  toast->laid_out_revision = revision;
  toast->shown = 1;
}

float toast_text_left(const ToastState* toast) {
  float s = toast->block.scale;
  return toast->block.center[0] - s * toast->block.halfWidth + s * 46.0f;
}

ToastTextRect toast_text_rect(const ToastState* toast, uint32_t lines) {
  float s = toast->block.scale;
  ToastTextRect r;
  r.x = static_cast<int32_t>(std::lround(toast_text_left(toast)));
  float h = half_height_for(lines);
  // Repeats the placement rule for the given line count, since a text being measured may differ in
  // lines from the one laid out.
  float c = std::floor((h + 26.0f) * s);
  long top = std::lround(c - s * h), bottom = std::lround(c + s * h);
  r.y = static_cast<int32_t>(top);
  r.height = bottom > top ? static_cast<uint32_t>(bottom - top) : 0;
  float width = s * 538.0f;
  if (lines >= 2 && s > 0.0f) width = (2.0f * width_limit(toast, lines) - 62.0f) * s;
  long w = std::lround(width);
  r.width = w > 0 ? static_cast<uint32_t>(w) : 0;
  r.font_size = s * toast->block.font;
  return r;
}

ToastTextRect toast_measure(const ToastState* toast) { return toast_text_rect(toast, toast->lines); }
ToastTextRect toast_shown_rect(const ToastState* toast) { return toast_text_rect(toast, toast->laid_out_lines); }

void status_toast_show(ToastState* toast, TextRenderer* renderer, core::TextView text, uint8_t icon, uint8_t tone,
                       float hold) {
  if (renderer == nullptr || !text_renderer_present(renderer)) return;
  int64_t now = platform::clock_now_100ns();
  toast_set_text(toast, text, icon, tone, now, hold);
  status_text_update(renderer, toast, now);
}

uint32_t quote_truncated(core::TextView text, char* out, uint32_t capacity, uint32_t max_code_points) {
  if (out == nullptr || capacity == 0) return 0;
  out[0] = '\0';
  if (max_code_points == 0) return 0;
  uint8_t normal[4096];
  if (text.data == nullptr) text.size = 0;
  uint64_t n = core::text_normalize(text, normal, sizeof normal, core::kTextStripMarkup);
  if (n == core::kTextNormalizeFailed) return 0;
  uint64_t begin = 0, end = n;
  while (begin < end && normal[begin] == ' ') ++begin;
  while (end > begin && normal[end - 1] == ' ') --end;
  if (begin == end) return 0;

  core::TextView walk{normal + begin, end - begin};
  uint32_t taken = 0;
  uint64_t cut_at_max = end;  // byte after the max-th code point
  uint64_t space_cut = UINT64_MAX;
  // With a maximum of 40 the threshold is 30: only a space after at least 30 code points may be
  // the cut, and the last such space wins.
  uint32_t threshold = max_code_points - max_code_points / 4;
  while (walk.size > 0 && taken < max_code_points) {
    uint64_t at = static_cast<uint64_t>(walk.data - normal);
    uint32_t cp = 0;
    if (!core::utf8_decode_next(&walk, &cp)) return 0;
    if (cp == ' ' && taken >= threshold) space_cut = at;
    ++taken;
    cut_at_max = static_cast<uint64_t>(walk.data - normal);
  }
  // A text of exactly the maximum length has been walked to its end and gets no ellipsis.
  bool whole = walk.size == 0;
  uint64_t body_end = end;
  if (!whole) {
    body_end = space_cut != UINT64_MAX ? space_cut : cut_at_max;
    while (body_end > begin && normal[body_end - 1] == ' ') --body_end;
  }
  static const char kEllipsis[] = "\xE2\x80\xA6";
  // Two quotes, the NUL and three ellipsis bytes when cut: a whole body of 5 bytes needs 8. The
  // test precedes all writing, so a refused text leaves the empty string set above.
  uint64_t need = 1 + (body_end - begin) + (whole ? 0 : 3) + 1 + 1;
  if (need > capacity) return 0;
  uint32_t w = 0;
  out[w++] = '"';
  std::memcpy(out + w, normal + begin, body_end - begin);
  w += static_cast<uint32_t>(body_end - begin);
  if (!whole) {
    std::memcpy(out + w, kEllipsis, 3);
    w += 3;
  }
  out[w++] = '"';
  out[w] = '\0';
  return w;
}

}  // namespace media::render
