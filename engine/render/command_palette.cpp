/*
 * Holds the state of a one-line text entry box and the block it is drawn from. Typed UTF-16 units
 * are joined into code points, filtered and appended as UTF-8 to a buffer the caller supplies;
 * composition text goes to a second buffer beside it. Edits to the line raise a revision, which
 * palette_preview compares with the last one it handled to decide whether to ask the callback
 * again. palette_animate advances visibility, refusal shake and caret from the caller's clock.
 * palette_init comes first, and palette_open refuses until palette_set_buffers has supplied
 * memory.
 */
#include "engine/render/command_palette.h"

#include <algorithm>
#include <cmath>

#include "engine/base/utf8_text.h"
#include "engine/render/control_dock.h"

namespace media::render {
namespace {

constexpr uint32_t kLineLimit = 509;         // appending below this keeps the line within 512 bytes
constexpr uint32_t kCompositionLimit = 125;  // and the composition within 128
constexpr int64_t kBlinkHalf = 5'300'000;    // 0.53 s

// The revision makes the next preview run, and the new edit time restarts the blink so the caret
// shows while typing.
void touched(PaletteState* p, int64_t time) {
  ++p->revision;
  p->last_edit = time;
}

// Joins UTF-16 units into code points; 0 while a pair is incomplete or a low
// surrogate came alone.
uint32_t join_unit(uint16_t* pending_high, uint16_t unit) {
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    *pending_high = unit;
    // A second high surrogate replaces the first, which is lost.
    return 0;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    uint16_t high = *pending_high;
    *pending_high = 0;
    if (high == 0) return 0;
    // For example D83D then DE00 gives 0x3D * 0x400 + 0x200 + 0x10000 = 0x1F600.
    return (static_cast<uint32_t>(high) - 0xD800) * 0x400 + (unit - 0xDC00) + 0x10000;
  }
  *pending_high = 0;
  return unit;
}

// The limit is tested before the write and a code point takes up to 4 bytes. A line of 508 bytes
// may grow to 512, while one of 509 refuses even a single byte, so no code point is ever cut.
bool append(uint8_t* buffer, uint32_t* length, uint32_t limit, uint32_t cp) {
  if (*length >= limit) return false;
  *length += core::utf8_write_code_point(cp, buffer + *length);
  return true;
}

}  // namespace

bool palette_code_point_accepted(uint32_t cp) {
  // Matches the last two code points of every plane, such as FFFE and 1FFFF, which are
  // noncharacters. The ranges below then leave out control characters and lone surrogates.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  return (cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0x10FFFF);
}

void palette_init(PaletteState* p) {
  PaletteBlock& b = p->block;
  b.center[0] = b.center[1] = 0.0f;
  b.scale = 1.0f;
  b.visibility = 0.0f;
  b.halfWidth = 320.0f;
  b.halfHeight = 28.0f;
  b.denied = 0.0f;
  b.caret = 0.0f;
  b.hint = 0.0f;
  b.matches = 0.0f;
  b.textLeft = 52.0f - 320.0f;
  b.textRight = 320.0f - 64.0f;
  b.shake = 0.0f;
  b.font = 22.0f;
  b.reserved0 = b.reserved1 = 0.0f;
  p->line = nullptr;
  p->composition = nullptr;
  p->line_length = 0;
  p->composition_length = 0;
  p->revision = 0;
  p->pending_high = 0;
  p->composition_pending_high = 0;
  // Negative means no step yet, so the first palette_animate uses a time step of 0.
  p->last_animation = -1;
  p->last_edit = 0;
  p->refusal_time = 0;
  p->visibility_velocity = 0.0f;
  p->raw_hint = 0;
  p->open = 0;
  p->reduced_motion = 0;
  p->preview = nullptr;
  p->preview_context = nullptr;
  p->previewed_revision = 0;
}

// The palette keeps pointers into the caller's block, so the block must outlive its use. A null or
// short block changes nothing.
void palette_set_buffers(PaletteState* p, uint8_t* block, uint32_t block_bytes) {
  if (block == nullptr || block_bytes < kPaletteBufferBytes) return;
  p->line = block;
  p->composition = block + kPaletteLineBytes;
  p->line_length = 0;
}

void palette_layout(PaletteState* p, float width, float height, float dpi_scale) {
  PaletteBlock& b = p->block;
  float s = ui_scale(width, height, dpi_scale);
  b.scale = s;
  b.center[0] = std::floor(width * 0.5f);
  // The centre sits at 38 percent of the height but at least 44 scaled units down, which leaves 16
  // above a box of half height 28.
  b.center[1] = std::floor(std::fmax(44.0f * s, height * 0.38f));
  // Half sizes are in unscaled units. At scale 1 a width of 400 gives (400 - 48) / 2 = 176, while
  // 1000 gives 476 and is held to 320.
  b.halfWidth = std::clamp((width - 48.0f * s) / (2.0f * s), 120.0f, 320.0f);
  b.halfHeight = 28.0f;
  b.textLeft = 52.0f - b.halfWidth;
  b.textRight = b.halfWidth - 64.0f;
  b.font = 22.0f;
}

// Opening while already open also empties the line. Both pending surrogates are dropped so that
// half a pair from before cannot join the first new unit.
bool palette_open(PaletteState* p, int64_t time) {
  if (p->line == nullptr) return false;
  p->line_length = 0;
  p->pending_high = 0;
  p->composition_pending_high = 0;
  p->block.hint = 0.0f;
  p->block.shake = 0.0f;
  p->block.denied = 0.0f;
  p->raw_hint = 0;
  p->open = 1;
  touched(p, time);
  return true;
}

void palette_close(PaletteState* p, int64_t time) {
  if (!p->open) return;
  p->open = 0;
  p->pending_high = 0;
  p->composition_pending_high = 0;
  p->last_edit = time;
  // The line's bytes stay until the next open, so the revision moves only when composition text
  // really disappeared.
  if (p->composition_length > 0) {
    p->composition_length = 0;
    ++p->revision;
  }
}

bool palette_insert_code_point(PaletteState* p, uint32_t cp, int64_t time) {
  if (!p->open || p->line == nullptr || !palette_code_point_accepted(cp)) return false;
  if (!append(p->line, &p->line_length, kLineLimit, cp)) return false;
  touched(p, time);
  return true;
}

bool palette_type_char(PaletteState* p, uint16_t unit, int64_t time) {
  uint32_t cp = join_unit(&p->pending_high, unit);
  if (cp == 0) return false;
  return palette_insert_code_point(p, cp, time);
}

void palette_compose_char(PaletteState* p, uint16_t unit) {
  // Composition has its own pending half, so a unit typed into the line cannot complete a pair
  // begun here.
  uint32_t cp = join_unit(&p->composition_pending_high, unit);
  if (cp == 0 || !p->open || p->composition == nullptr || !palette_code_point_accepted(cp)) return;
  append(p->composition, &p->composition_length, kCompositionLimit, cp);
}

void palette_end_composition(PaletteState* p, int64_t time) {
  if (!p->open) return;
  p->composition_length = 0;
  p->composition_pending_high = 0;
  touched(p, time);
}

bool palette_backspace(PaletteState* p, int64_t time) {
  // While composition text is present the committed line is left alone.
  if (!p->open || p->composition_length > 0 || p->line_length == 0) return false;
  // Steps back over continuation bytes to the lead byte, so a three-byte character goes in one
  // press. This relies on the line holding only whole code points.
  uint32_t n = p->line_length - 1;
  while (n > 0 && (p->line[n] & 0xC0) == 0x80) --n;
  p->line_length = n;
  p->pending_high = 0;
  touched(p, time);
  return true;
}

bool palette_delete_word(PaletteState* p, int64_t time) {
  if (!p->open || p->composition_length > 0 || p->line_length == 0) return false;
  // Trailing spaces go first, then the word before them: "open file  " becomes "open ". Only the
  // plain space separates words.
  uint32_t n = p->line_length;
  while (n > 0 && p->line[n - 1] == ' ') --n;
  while (n > 0 && p->line[n - 1] != ' ') --n;
  p->line_length = n;
  p->pending_high = 0;
  touched(p, time);
  return true;
}

// Leaves the revision alone, since the text did not change and needs no new preview. The refusal
// time is where the shake starts its phase.
void palette_deny(PaletteState* p, int64_t time) {
  p->block.denied = 1.0f;
  p->last_edit = time;
  p->refusal_time = time;
}

void palette_set_hint(PaletteState* p, uint8_t hint, uint32_t matches) {
  p->raw_hint = hint;
  p->block.hint = hint;
  p->block.matches = static_cast<float>(matches < 999 ? matches : 999);
}

bool palette_contains(const PaletteState* p, float x, float y) {
  const PaletteBlock& b = p->block;
  return std::fabs(x - b.center[0]) <= b.scale * b.halfWidth && std::fabs(y - b.center[1]) <= b.scale * b.halfHeight;
}

PaletteTextRect palette_text_rect(const PaletteState* p) {
  const PaletteBlock& b = p->block;
  float s = b.scale;
  // Both edges are rounded and the width is their difference, so the right edge does not drift.
  // With centre 500, scale 1 and half width 320, the edges are 232 and 756 and the width 524.
  long x = std::lround(b.center[0] + s * b.textLeft);
  long right = std::lround(b.center[0] + s * b.textRight);
  long y = std::lround(b.center[1] - s * b.halfHeight);
  long bottom = std::lround(b.center[1] + s * b.halfHeight);
  PaletteTextRect r;
  r.x = static_cast<int32_t>(x);
  r.y = static_cast<int32_t>(y);
  r.width = right > x ? static_cast<uint32_t>(right - x) : 0;
  r.height = bottom > y ? static_cast<uint32_t>(bottom - y) : 0;
  r.font_size = s * b.font;
  return r;
}

void palette_animate(PaletteState* p, int64_t now) {
  // A clock that steps back is ignored, so the step below is never negative; its cap of 0.1 s
  // keeps a long pause from throwing the spring.
  if (now < 0 || (p->last_animation >= 0 && now < p->last_animation)) return;
  PaletteBlock& b = p->block;
  float dt = p->last_animation < 0
                 ? 0.0f
                 : std::clamp(static_cast<float>(static_cast<double>(now - p->last_animation) / 1e7), 0.0f, 0.1f);
  p->last_animation = now;
  float target = p->open ? 1.0f : 0.0f;
  float since_refusal = static_cast<float>(static_cast<double>(now - p->refusal_time) / 1e7);
  if (p->reduced_motion) {
    b.visibility = target;
    p->visibility_velocity = 0.0f;
    // With reduced motion the refusal is a steady light for half a second. The second test keeps
    // it dark when nothing was refused.
    b.denied = (since_refusal < 0.5f && b.denied > 0.5f) ? 1.0f : 0.0f;
    b.shake = 0.0f;
  } else {
    overlay_spring_step(&b.visibility, &p->visibility_velocity, target, 45.0f, dt);
    // Snaps to the target when near and slow, because the spring alone would only creep towards
    // it.
    if (std::fabs(b.visibility - target) <= 0.001f && std::fabs(p->visibility_velocity) < 0.05f) {
      b.visibility = target;
      p->visibility_velocity = 0.0f;
    }
    // Exponential decay over elapsed time gives the same fade at any frame rate: about 0.37 is
    // left after 0.25 s.
    b.denied *= std::exp(-4.0f * dt);
    if (b.denied < 0.001f) {
      b.denied = 0.0f;
      b.shake = 0.0f;
    } else {
      b.shake = std::sin(6.2831853f * 7.0f * since_refusal) * 7.0f * b.denied;
    }
  }
  b.visibility = std::clamp(b.visibility, 0.0f, 1.0f);
  if (p->open) {
    int64_t since = now - p->last_edit;
    // Odd half periods are dark: 0.6 s after an edit the caret is hidden, and at 1.1 s it shows
    // again.
    bool hidden = since >= kBlinkHalf - 1 && (since / kBlinkHalf) % 2 == 1;
    b.caret = hidden ? 0.0f : 1.0f;
  } else {
    b.caret = 0.0f;
  }
}

void palette_preview(PaletteState* p) {
  if (!p->open || p->revision == p->previewed_revision) return;
  // Marked before the callback runs, so an edit made inside it raises the revision past this mark
  // and is previewed next time. An empty line skips the callback and clears the hint.
  p->previewed_revision = p->revision;
  uint32_t matches = 0;
  uint8_t hint = 0;
  if (p->preview != nullptr && p->line_length > 0)
    hint = p->preview(p->preview_context, reinterpret_cast<const char*>(p->line), p->line_length, &matches);
  palette_set_hint(p, hint, matches);
}

}  // namespace media::render
