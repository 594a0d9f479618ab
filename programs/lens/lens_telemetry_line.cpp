#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "programs/lens/lens.h"

namespace media::lens {

// The telemetry line reads these fields by their place in the records; the
// file format names them by these offsets.
static_assert(sizeof(MediaFrameTelemetry) == 472);
static_assert(offsetof(MediaFrameTelemetry, telemetry_flags) == 4);
static_assert(offsetof(MediaFrameTelemetry, ego_motion_x) == 20);
static_assert(offsetof(MediaFrameTelemetry, expansion_rate) == 32);
static_assert(offsetof(MediaFrameTelemetry, time_to_contact) == 36);
static_assert(offsetof(MediaFrameTelemetry, expansion_focus_x) == 40);
static_assert(offsetof(MediaFrameTelemetry, view_zoom) == 80);
static_assert(offsetof(MediaFrameTelemetry, auto_level_degrees) == 104);
static_assert(offsetof(MediaFrameTelemetry, crop_left) == 108);
static_assert(offsetof(MediaFrameTelemetry, level_degrees) == 124);
static_assert(offsetof(MediaFrameTelemetry, object_count) == 136);
static_assert(offsetof(MediaFrameTelemetry, target_object_id) == 140);
static_assert(offsetof(MediaFrameTelemetry, objects) == 144);
static_assert(sizeof(MediaTelemetryObject) == 64);
static_assert(offsetof(MediaTelemetryObject, time_to_contact) == 32);
static_assert(offsetof(MediaTelemetryObject, ratio) == 40);
static_assert(offsetof(MediaTelemetryObject, age) == 56);
static_assert(offsetof(MediaFrameTelemetry, vibration_hz) == 400);
static_assert(offsetof(MediaFrameTelemetry, pulse_per_minute) == 416);
static_assert(offsetof(MediaFrameTelemetry, vibrometry_window_seconds) == 428);
static_assert(offsetof(MediaFrameTelemetry, vibrometry_region) == 432);
static_assert(offsetof(MediaFrameTelemetry, visual_motion_x) == 452);
static_assert(offsetof(MediaFrameTelemetry, visual_motion_inliers) == 468);
static_assert(sizeof(MediaGpuImage) == 96);
static_assert(offsetof(MediaGpuImage, sequence) == 32);
static_assert(offsetof(MediaGpuImage, region) == 40);
static_assert(offsetof(MediaGpuImage, gpu_ms) == 56);
static_assert(offsetof(MediaGpuImage, roll) == 64);

namespace {

// Appends to a fixed line; the line's room covers the longest line, so a
// piece never meets the end (and is cut rather than overrun if it did).
struct LineText {
  char* text;
  size_t used;
};

void put(LineText* line, const char* piece, size_t length) {
  for (size_t i = 0; i < length && line->used + 1 < kLineBytes; ++i) line->text[line->used++] = piece[i];
  line->text[line->used] = '\0';
}

// One format piece of the file's layout, written as printf would write it,
// with two differences: only %u, %s and %.Nf occur, and a %.Nf whose value
// is not finite is written as null (printf would write inf or nan, which no
// JSON reader takes). The compiler checks the arguments as printf's.
__attribute__((format(printf, 2, 3))) void put_format(LineText* line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const char* p = format;
  while (*p != '\0') {
    const char* literal = p;
    while (*p != '\0' && *p != '%') ++p;
    put(line, literal, size_t(p - literal));
    if (*p == '\0') break;
    // The largest float has 39 integer digits; six decimals at most here.
    char piece[64];
    int n = 0;
    if (p[1] == 'u') {
      n = std::snprintf(piece, sizeof piece, "%u", va_arg(args, unsigned));
      p += 2;
    } else if (p[1] == 's') {
      const char* text = va_arg(args, const char*);
      put(line, text, std::strlen(text));
      p += 2;
    } else {
      // "%.Nf", N one digit.
      const int digits = p[2] - '0';
      const double value = va_arg(args, double);
      n = std::isfinite(value) ? std::snprintf(piece, sizeof piece, "%.*f", digits, value)
                               : std::snprintf(piece, sizeof piece, "null");
      p += 4;
    }
    if (n > 0) put(line, piece, size_t(n) < sizeof piece ? size_t(n) : sizeof piece - 1);
  }
  va_end(args);
}

double d(float value) { return double(value); }

void put_telemetry(LineText* line, const MediaFrameTelemetry& t) {
  put_format(line,
             ",\"flags\":%u,\"motion\":[%.5f,%.5f],\"ttc\":%.4f,\"divergence\":%.4f,\"hazard\":[%.4f,%.4f],"
             "\"horizon_deg\":%.3f,\"level_deg\":%.3f",
             t.telemetry_flags, d(t.ego_motion_x), d(t.ego_motion_y), d(t.time_to_contact), d(t.expansion_rate),
             d(t.expansion_focus_x), d(t.expansion_focus_y), d(t.auto_level_degrees), d(t.level_degrees));
  put_format(line, ",\"view\":[%.4f,%.4f,%.4f,%.5f],\"ego\":[%.4f,%.4f,%.6f,%u,%u],\"active\":[%u,%u,%u,%u]",
             d(t.view_zoom), d(t.view_center_x), d(t.view_center_y), d(t.view_roll), d(t.visual_motion_x),
             d(t.visual_motion_y), d(t.visual_motion_rotation), t.visual_motion_matched, t.visual_motion_inliers,
             t.crop_left, t.crop_top, t.crop_right, t.crop_bottom);
  put_format(line,
             ",\"vib\":[%.4f,%.3f,%.4f,%u],\"vital\":[%.3f,%.3f,%u],\"vib_seconds\":%.3f,"
             "\"vib_region\":[%.1f,%.1f,%.1f,%.1f],\"target\":%u,\"objects\":[",
             d(t.vibration_hz), d(t.vibration_strength), d(t.vibration_amplitude), t.vibration_signal,
             d(t.pulse_per_minute), d(t.pulse_strength), t.pulse_signal, d(t.vibrometry_window_seconds),
             d(t.vibrometry_region[0]), d(t.vibrometry_region[1]), d(t.vibrometry_region[2]),
             d(t.vibrometry_region[3]), t.target_object_id);
  const uint32_t objects = t.object_count < 4 ? t.object_count : 4;
  for (uint32_t i = 0; i < objects; ++i) {
    const MediaTelemetryObject& o = t.objects[i];
    put_format(line,
               "%s{\"id\":%u,\"flags\":%u,\"box\":[%.4f,%.4f,%.4f,%.4f],\"v\":[%.4f,%.4f],\"ttc\":%.3f,"
               "\"saliency\":%.3f,\"age\":%u}",
               i == 0 ? "" : ",", o.track_id, o.object_flags, d(o.x), d(o.y), d(o.width), d(o.height),
               d(o.velocity_x), d(o.velocity_y), d(o.time_to_contact), d(o.ratio), o.age);
  }
  put_format(line, "]");
}

void put_gpu(LineText* line, const MediaGpuImage& g) {
  put_format(line, ",\"gpu\":{\"seq\":%u,\"flags\":%u,\"ms\":%.3f,\"region\":[%u,%u,%u,%u],\"roll\":%.5f}",
             g.sequence, g.image_flags, d(g.gpu_ms), g.region[0], g.region[1], g.region[2], g.region[3], d(g.roll));
}

}  // namespace

size_t lens_format_line(char* text, uint32_t j, uint32_t events, const MediaFrameTelemetry* telemetry,
                        const MediaGpuImage* gpu) {
  LineText line{text, 0};
  text[0] = '\0';
  put_format(&line, "{\"f\":%u,\"events\":%u", j, events);
  if (telemetry != nullptr) put_telemetry(&line, *telemetry);
  if (gpu != nullptr) put_gpu(&line, *gpu);
  put_format(&line, "}\n");
  return line.used;
}

}  // namespace media::lens
