// Any text (subtitle cues and typed lines reach the raster from outside)
// through the toast's text rules and the palette raster: bidi, fallback,
// shaping, caret, underline and coverage must hold for every input. Byte 0:
// the composition's share of the text (x/255); byte 1: the font size (8 +
// low 6 bits) and the box (bit 6: narrow, bit 7: short); the rest the UTF-8
// text, copied into an exact-size buffer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/render/status_toast.h"
#include "engine/render/text_raster.h"

using namespace media::render;

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// One worker for the whole run: its factory reads the system's fonts once.
RasterWorker* worker() {
  static RasterWorker w;
  static bool ready = raster_worker_create(&w, kTextRendererPalette, false) == 0;
  return ready ? &w : nullptr;
}

std::vector<uint8_t> g_coverage(kPaletteCoverageBytes);

}  // namespace

// fontconfig keeps its caches behind encoded pointers, which the leak check
// cannot follow; what it holds for the factory is released at destroy.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  RasterWorker* w = worker();
  if (w == nullptr) return 0;
  const std::vector<uint8_t> text(data + 2, data + size);

  ToastState toast;
  toast_init(&toast);
  toast_set_text(&toast, media::core::TextView{text.data(), text.size()}, 0, 0, 1, 2.5f);
  check(toast.length <= kToastTextBytes && toast.lines >= 1 && toast.lines <= kToastMaxLines);

  uint16_t units[kPaletteTextUnits];
  uint32_t n = text_raster_utf16(text.data(), static_cast<uint32_t>(text.size()), units, kPaletteJobUnits - 1);
  check(n <= kPaletteJobUnits);
  uint32_t composition = n - n * data[0] / 255;
  uint32_t width = (data[1] & 0x40) ? 40 : 524;
  uint32_t height = (data[1] & 0x80) ? 8 : 56;
  float font = 8.0f + (data[1] & 0x3F);
  RasterResult r = raster_worker_rasterise(w, RasterJob{n, composition, width, height, font}, units, g_coverage.data());
  check(r.width == width && r.height == height && r.stride % 4 == 0 && r.stride >= width);
  if (r.status == 0 && n > 0) check(r.caret_x >= 0.0f && r.caret_x <= static_cast<float>(width - 1));
  return 0;
}
