// The test pattern overlay tests compose over: dark (every channel at most
// 100, so white text ink stands out) and with no two neighbours alike, so a
// changed pixel shows. tests/window/overlay_screenshot.py computes the same
// bytes to check a screenshot.
#pragma once
#include <cstdint>

#include "engine/platform/gpu/gpu_device.h"
#include "engine/render/player_view.h"

namespace media::test {

inline uint8_t pattern_byte(uint32_t x, uint32_t y, uint32_t c) {
  return uint8_t((x * (7 + c) + y * (3 + 2 * c)) % 101);
}

// The view's last shown picture becomes the pattern at width × height, so
// that an overlay-only redraw copies it 1:1 under the overlays.
inline void fill_shown_pattern(media::render::PlayerView* v, uint32_t width, uint32_t height) {
  if (v->last_shown == nullptr) return;
  media::platform::GpuPlacedFootprint layout{};
  auto* p = const_cast<uint8_t*>(media::platform::gpu_texture_plane(v->last_shown, 0, &layout));
  if (p == nullptr) return;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* px = p + uint64_t(y) * layout.row_pitch + x * 4;
      for (uint32_t c = 0; c < 3; ++c) px[c] = pattern_byte(x, y, c);
      px[3] = 255;
    }
  }
  v->picture_shown = 1;
  v->last_shown_width = width;
  v->last_shown_height = height;
  v->last_shown_region[0] = v->last_shown_region[1] = 0;
  v->last_shown_region[2] = width;
  v->last_shown_region[3] = height;
}

}  // namespace media::test
