// The command palette: a one-line text field over the upper part of the
// picture in which commands are typed (with the input method where a script
// needs one). This is its model: the UTF-8 line and the composition, the
// edits window input applies, the layout, the opening spring, the caret
// blink and the refusal shake. The palette raster thread (text_raster.h)
// lays the line out; understanding it is the player's.
//
// Times are the engine clock in 100 ns units.
// Threads: the presentation thread only.
#pragma once
#include <cstdint>
#include <type_traits>

#include "engine/render/overlay_blocks.h"

namespace media::render {

inline constexpr uint32_t kPaletteLineBytes = 512;
inline constexpr uint32_t kPaletteCompositionBytes = 128;
inline constexpr uint32_t kPaletteBufferBytes = kPaletteLineBytes + kPaletteCompositionBytes;

// The preview callback: the hint number for a line, with its match count.
using PalettePreview = uint8_t (*)(void* context, const char* utf8, uint32_t length, uint32_t* matches);

struct PaletteState {
  PaletteBlock block;  // the first 64 bytes of the Palette block, copied unchanged
  uint8_t* line;         // 512 bytes of the view's arena block; null before palette_set_buffers
  uint8_t* composition;  // the next 128 bytes
  uint32_t line_length;
  uint32_t composition_length;
  uint32_t revision;  // raised by every change of either text
  uint16_t pending_high;              // typed input's high surrogate, 0 for none
  uint16_t composition_pending_high;  // composed input's
  int64_t last_animation;  // -1 before the first step
  int64_t last_edit;
  int64_t refusal_time;
  float visibility_velocity;
  uint8_t raw_hint;
  uint8_t open;
  uint8_t reduced_motion;
  PalettePreview preview;
  void* preview_context;
  uint32_t previewed_revision;
};
static_assert(std::is_standard_layout_v<PaletteState>);
static_assert(offsetof(PaletteState, line) == 64);

struct PaletteTextRect {
  int32_t x, y;
  uint32_t width, height;
  float font_size;
};

// Constructs the state in place (closed, no buffers, half width 320, half
// height 28, font 22).
void palette_init(PaletteState* palette);
// With `block` of at least 640 bytes (owned by the view's arena): the line
// is its first 512 bytes, the composition the next 128.
void palette_set_buffers(PaletteState* palette, uint8_t* block, uint32_t block_bytes);
void palette_layout(PaletteState* palette, float width, float height, float dpi_scale);
bool palette_open(PaletteState* palette, int64_t time);  // false without buffers
void palette_close(PaletteState* palette, int64_t time);
// A typed UTF-16 unit: true when a code point was appended.
bool palette_type_char(PaletteState* palette, uint16_t unit, int64_t time);
bool palette_insert_code_point(PaletteState* palette, uint32_t code_point, int64_t time);
void palette_compose_char(PaletteState* palette, uint16_t unit);
void palette_end_composition(PaletteState* palette, int64_t time);
bool palette_backspace(PaletteState* palette, int64_t time);
bool palette_delete_word(PaletteState* palette, int64_t time);
void palette_deny(PaletteState* palette, int64_t time);
void palette_set_hint(PaletteState* palette, uint8_t hint, uint32_t matches);
bool palette_contains(const PaletteState* palette, float x, float y);
PaletteTextRect palette_text_rect(const PaletteState* palette);
void palette_animate(PaletteState* palette, int64_t now);
// The pass's preview step: once per new revision while open, the callback's
// hint and count (hint 0 and 0 matches for an empty line or no callback).
void palette_preview(PaletteState* palette);

// Accepted code points for typing, pasting and composing.
bool palette_code_point_accepted(uint32_t code_point);

}  // namespace media::render
