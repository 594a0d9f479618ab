// The status toast: the one short notice over the picture (an icon and up to
// eight lines of text in a rounded panel near the top centre) that slides
// in, holds and fades. A newer text replaces the shown one; there is no
// queue. This is the toast's model: the text it keeps, its animation values
// and geometry, and the rule by which a set text becomes the shown text once
// its raster arrives (text_raster.h turns the text into coverage).
//
// Times are the engine clock in 100 ns units, holds seconds.
// Threads: the presentation thread only; the raster thread never touches a
// ToastState (it gets a UTF-16 copy of the text through its request ring).
#pragma once
#include <cstdint>
#include <type_traits>

#include "engine/base/utf8_text.h"
#include "engine/render/overlay_blocks.h"

namespace media::render {

struct TextRenderer;

inline constexpr uint32_t kToastTextBytes = 384;
inline constexpr uint32_t kToastMaxLines = 8;

enum ToastIcon : uint8_t {
  kToastIconView = 0,
  kToastIconSound = 1,
  kToastIconSubtitles = 2,
  kToastIconVoice = 3,
  kToastIconPanel = 4,
  kToastIconRefusal = 5,
};
enum ToastTone : uint8_t { kToastToneOrdinary = 0, kToastToneRefusal = 1, kToastToneListening = 2 };

struct ToastState {
  ToastBlock block;  // the first 64 bytes of the Status block, copied unchanged
  uint8_t text[kToastTextBytes];  // UTF-8, not terminated
  uint32_t length;
  uint32_t lines;           // 1..8
  uint32_t laid_out_lines;  // lines of the text whose raster is shown
  uint32_t window_width;
  uint32_t text_revision;       // raised by every set-text call
  uint32_t laid_out_revision;   // the revision whose raster became the shown one
  int64_t start_time;           // appear, hold and fade are timed from here
  int64_t width_start_time;
  float width_from, width_to;   // unscaled half widths
  float max_width;              // window pixels: scale x 538
  float dpi_scale;
  float pending_hold, active_hold;  // seconds
  uint8_t pending_icon, active_icon;
  uint8_t pending_tone, active_tone;
  uint8_t reduced_motion;
  uint8_t shown;  // from the layout of a raster until its fade ends
};
static_assert(std::is_standard_layout_v<ToastState>);
static_assert(offsetof(ToastState, text) == 64);

// The box a raster fills and the draw places, in window pixels.
struct ToastTextRect {
  int32_t x, y;
  uint32_t width, height;
  float font_size;
};

// Constructs the toast in place with the defaults (hidden, scale 1, half
// width 60, half height 19, font 15, holds 2.5 s).
void toast_init(ToastState* toast);

// Shows `text` (copied) with an icon, a tone and a hold in seconds (NaN: the
// default 2.5 s) through the status renderer: nothing when the renderer has
// no coverage store or no pipeline (the overlay is off or failed to start).
// Otherwise sets the text at the engine clock's now and queues its raster.
void status_toast_show(ToastState* toast, TextRenderer* renderer, core::TextView text, uint8_t icon, uint8_t tone,
                       float hold);

// The model's entry: stores the text (cut to 384 bytes and 8 lines, invalid
// bytes as "?", controls as spaces) as the pending one. An empty text starts
// the fade of a shown toast at once.
void toast_set_text(ToastState* toast, core::TextView text, uint8_t icon, uint8_t tone, int64_t now, float hold);

// The block's animated values for `now`; before every draw.
void toast_animate(ToastState* toast, int64_t now);

// Geometry for a window size and DPI scale (DPI / 96).
void toast_layout(ToastState* toast, uint32_t window_width, uint32_t window_height, float dpi_scale);

// The raster of `revision`, `text_width_px` wide, has arrived: it becomes the
// shown text (nothing unless it is the current revision and not empty).
void toast_update_layout(ToastState* toast, uint32_t revision, float text_width_px, int64_t now);

ToastTextRect toast_text_rect(const ToastState* toast, uint32_t lines);
ToastTextRect toast_measure(const ToastState* toast);     // for the current lines
ToastTextRect toast_shown_rect(const ToastState* toast);  // for the laid-out lines
float toast_text_left(const ToastState* toast);           // unrounded

// Writes `text` in double quotes, normalised (markup removed, entities
// decoded) and cut at a word in its last quarter with "…" after at most
// `max_code_points`; NUL-terminated. Returns the bytes before the NUL, or 0
// (null out, zero capacity or max, a text that does not normalise or is
// blank, a result that does not fit; `out` then holds "" when it could).
uint32_t quote_truncated(core::TextView text, char* out, uint32_t capacity, uint32_t max_code_points);

}  // namespace media::render
