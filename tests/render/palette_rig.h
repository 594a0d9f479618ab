// A palette laid out in a 1280 x 720 window at 96 DPI, with its buffers:
// what the text raster suites type into.
#pragma once
#include <cstdint>

#include "engine/render/command_palette.h"

namespace velio_test {

struct PaletteOn {
  media::render::PaletteState p;
  uint8_t block[media::render::kPaletteBufferBytes];
  PaletteOn() {
    media::render::palette_init(&p);
    media::render::palette_set_buffers(&p, block, sizeof block);
    media::render::palette_layout(&p, 1280, 720, 1.0f);
  }
};

}  // namespace velio_test
