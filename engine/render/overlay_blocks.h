// The constant blocks the overlay pixel programs read, as root constants.
// Each crosses from the presentation thread into a GPU program unchanged, so
// every size and offset the programs rely on is pinned here. The toast, dock
// and palette models begin with their block, so a draw copies those bytes
// as they are.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace media::render {

// The control dock's block (32 root constants at b0; all float but the last).
struct Hud {
  float center[2];  // window pixels
  float scale;
  float clockTime;
  float energy;
  float freeze;
  float pulse;
  float visibility;
  float progress;
  float scrubOffset;
  float scrubVelocity;
  float hover;
  float denied;
  float coreRadius;
  float dockHalfWidth;
  float dockHalfHeight;
  float pointer[2];
  float timelineHover;
  float timelineY;
  float elapsedSeconds;
  float durationSeconds;
  float focus;
  float reducedMotion;
  float volume;
  float volumeVisibility;
  float muted;
  float volumeHover;
  float volumeX;
  float volumeHalfWidth;
  float preview;
  uint32_t loopMarks;  // loop start and end as two 16-bit timeline fractions, start low
};
static_assert(sizeof(Hud) == 128);
static_assert(offsetof(Hud, pointer) == 64 && offsetof(Hud, volume) == 96 && offsetof(Hud, loopMarks) == 124);

// Up to 32 timeline ticks, 16 bits each, two to a word, low half first; 0 is
// an empty entry. Marks: round(f x 32766) + 1 with the kind in bit 15.
// Bookmarks: 1 + round(f x 65534).
struct Marks {
  uint32_t words[16];
};
struct Bookmarks {
  uint32_t words[16];
};
static_assert(sizeof(Marks) == 64 && sizeof(Bookmarks) == 64);

// The toast's part of the Status block: ToastState's first 64 bytes.
struct ToastBlock {
  float center[2];
  float scale;
  float visibility;
  float halfWidth;
  float halfHeight;
  float icon;
  float tone;
  float travel;
  float font;
  float pulse;
  float reserved1, reserved2, reserved3, reserved4, reserved5;
};
static_assert(sizeof(ToastBlock) == 64);

// The status toast's block (24 root constants at b0; coverage at t0).
struct Status {
  ToastBlock toast;
  float textOrigin[2];
  float textSize[2];
  uint32_t stride;  // coverage row pitch in bytes, 0 with no raster shown
  float travelY;
  float unused[2];
};
static_assert(sizeof(Status) == 96);
static_assert(offsetof(Status, textOrigin) == 64 && offsetof(Status, textSize) == 72);
static_assert(offsetof(Status, stride) == 80 && offsetof(Status, travelY) == 84);

// The palette's part of the Palette block: PaletteState's first 64 bytes.
struct PaletteBlock {
  float center[2];
  float scale;
  float visibility;
  float halfWidth;
  float halfHeight;
  float denied;
  float caret;
  float hint;
  float matches;
  float textLeft;
  float textRight;
  float shake;
  float font;
  float reserved0, reserved1;
};
static_assert(sizeof(PaletteBlock) == 64);

// The command palette's block (24 root constants at b0; coverage at t0).
struct Palette {
  PaletteBlock palette;
  float textOrigin[2];
  float textSize[2];
  float caretX;
  uint32_t stride;  // coverage row pitch in bytes, 0 with no raster shown
  float travel[2];
};
static_assert(sizeof(Palette) == 96);
static_assert(offsetof(Palette, textOrigin) == 64 && offsetof(Palette, textSize) == 72);
static_assert(offsetof(Palette, caretX) == 80 && offsetof(Palette, stride) == 84 && offsetof(Palette, travel) == 88);

// The audio visual's block (56 root constants at b0).
struct Visual {
  float size[2];  // target width and height in pixels
  float clockTime;
  float level;
  float peak;
  float scale;
  float dim;
  float reserved;
  uint32_t bands[8];  // 32 band magnitudes, a byte each, band 0 in the low byte of word 0
  uint32_t wave[40];  // 80 columns of a signed 8-bit minimum and maximum
};
static_assert(sizeof(Visual) == 224);
static_assert(offsetof(Visual, bands) == 32 && offsetof(Visual, wave) == 64);

static_assert(std::is_standard_layout_v<Hud> && std::is_standard_layout_v<Status> &&
              std::is_standard_layout_v<Palette> && std::is_standard_layout_v<Visual>);

}  // namespace media::render
