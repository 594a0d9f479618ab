// velio_text_raster: rasterises one text as the status or palette raster
// thread does and writes the coverage as a PGM.
//   velio_text_raster --text T --box WxH --size S [--weight 400|600]
//                     [--palette] [--bottom-up] --out cov.pgm
// Prints {"width","height","stride","rtl","caret_x","text_left","text_right",
// "status","runs":[{"font","face_index","level","script","start","length",
// "glyphs","clusters","advances"}]} (advances in 1/64 pixel); exit 1 with
// {"error","hresult"}.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/platform/text/text.h"
#include "engine/render/text_raster.h"

using namespace media;

namespace {

// Returns the exit code so that a caller can end with "return fail(...)". The code prints in
// decimal, so 0x80070057 appears as 2147942487. The message is not escaped, so it must hold no
// quote or backslash; the callers pass plain literals.
int fail(const char* error, uint32_t hr) {
  std::printf("{\"error\":\"%s\",\"hresult\":%u}\n", error, hr);
  return 1;
}

// Puts a backslash before each quote and backslash and copies other bytes as they are, so a"b
// becomes "a\"b" with its outer quotes.
std::string json_string(const char* s) {
  std::string out = "\"";
  for (const char* p = s; *p; ++p) {
    if (*p == '"' || *p == '\\') out += '\\';
    out += *p;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  const char* text = nullptr;
  const char* out = nullptr;
  unsigned width = 0, height = 0, weight = 0;
  float size = 0.0f;
  bool palette = false, bottom_up = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option that needs a value but comes last matches no branch below and ends as a bad
    // argument.
    bool has_value = i + 1 < argc;
    if (a == "--text" && has_value) text = argv[++i];
    else if (a == "--out" && has_value) out = argv[++i];
    else if (a == "--box" && has_value) std::sscanf(argv[++i], "%ux%u", &width, &height);
    else if (a == "--size" && has_value) size = std::strtof(argv[++i], nullptr);
    else if (a == "--weight" && has_value) weight = static_cast<unsigned>(std::atoi(argv[++i]));
    else if (a == "--palette") palette = true;
    else if (a == "--bottom-up") bottom_up = true;
    else return fail("bad argument", 0x80070057u);
  }
  // The starting nulls and zeros double as "not given". Writing !(size > 0) rather than size <= 0
  // also rejects a NaN, which strtof accepts as text.
  if (text == nullptr || out == nullptr || width == 0 || height == 0 || !(size > 0.0f))
    return fail("usage: --text T --box WxH --size S --out cov.pgm", 0x80070057u);
  uint8_t kind = palette ? render::kTextRendererPalette : render::kTextRendererStatus;
  uint32_t max_units = palette ? render::kPaletteJobUnits : render::kStatusJobUnits;
  // The vector starts zeroed and is three units longer than the limit handed to the converter.
  std::vector<uint16_t> units(max_units + 2);
  uint32_t n = render::text_raster_utf16(reinterpret_cast<const uint8_t*>(text), std::strlen(text), units.data(),
                                         max_units - 1);
  render::RasterWorker worker;
  uint32_t hr = render::raster_worker_create(&worker, kind, bottom_up);
  if (hr != 0) return fail("raster start failed", hr);
  // Zero means no weight was asked for and keeps the one the worker was created with. The change
  // has to come before the raster call.
  if (weight != 0) {
    worker.weight = weight;
    worker.has_format = 0;
  }
  std::vector<uint8_t> coverage(palette ? render::kPaletteCoverageBytes : render::kStatusCoverageBytes);
  render::RasterJob job{n, n, width, height, size};
  render::RasterResult r = render::raster_worker_rasterise(&worker, job, units.data(), coverage.data());
  if (r.status != 0) {
    render::raster_worker_destroy(&worker);
    return fail("raster failed", static_cast<uint32_t>(r.status));
  }
  // Opened only after the raster succeeded, so a failed run leaves an earlier output file
  // untouched.
  FILE* f = std::fopen(out, "wb");
  if (f == nullptr) {
    render::raster_worker_destroy(&worker);
    return fail("cannot write the output", 0x80004005u);
  }
  std::fprintf(f, "P5\n%u %u\n255\n", r.width, r.height);
  // A PGM has no row padding, so rows are written one at a time. With width 100 and stride 128,
  // row 2 starts at byte 256 and gives 100 bytes.
  for (uint32_t y = 0; y < r.height; ++y) std::fwrite(coverage.data() + static_cast<size_t>(y) * r.stride, 1, r.width, f);
  std::fclose(f);
  std::printf("{\"width\":%u,\"height\":%u,\"stride\":%u,\"rtl\":%u,\"caret_x\":%.3f,\"text_left\":%.3f,"
              "\"text_right\":%.3f,\"status\":%d,\"runs\":[",
              r.width, r.height, r.stride, r.rtl, r.caret_x, r.text_left, r.text_right, r.status);
  // The layout is reached through the worker, so the worker is destroyed only after the last run
  // is printed.
  uint32_t runs = platform::text_layout_run_count(worker.last_layout);
  for (uint32_t i = 0; i < runs; ++i) {
    platform::TextRunInfo info;
    platform::text_layout_run(worker.last_layout, i, &info);
    const platform::TextGlyphRun& g = *info.run;
    // The tag packs four characters, highest byte first: 0x4C61746E prints as Latn.
    char script[5] = {static_cast<char>(g.script >> 24), static_cast<char>(g.script >> 16),
                      static_cast<char>(g.script >> 8), static_cast<char>(g.script), 0};
    std::printf("%s{\"font\":%s,\"face_index\":%u,\"level\":%u,\"script\":\"%s\",\"start\":%u,\"length\":%u,",
                i ? "," : "", json_string(info.font_file).c_str(), info.face_index, g.bidi_level, script,
                g.text_start, g.text_length);
    // Empty before the first element and a comma after it; it must be reset for each array.
    const char* sep = "";
    std::printf("\"glyphs\":[");
    for (uint32_t k = 0; k < g.glyph_count; ++k, sep = ",") std::printf("%s%u", sep, g.glyphs[k]);
    sep = "";
    std::printf("],\"clusters\":[");
    for (uint32_t k = 0; k < g.glyph_count; ++k, sep = ",") std::printf("%s%u", sep, g.clusters[k]);
    sep = "";
    std::printf("],\"advances\":[");
    // The cast truncates towards zero, so the half takes the sign of the advance: -7.3 gives
    // -467.2, then -467.7, then -467.
    for (uint32_t k = 0; k < g.glyph_count; ++k, sep = ",")
      std::printf("%s%ld", sep, static_cast<long>(g.advances[k] * 64.0f + (g.advances[k] < 0 ? -0.5f : 0.5f)));
    std::printf("]}");
  }
  std::printf("]}\n");
  render::raster_worker_destroy(&worker);
  return 0;
}
