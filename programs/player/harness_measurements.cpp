/*
 * Draws a synthetic test picture and turns recorded session data into figures, verdicts and short
 * texts, keeping no state between calls. For the picture, synthetic_horizon_picture samples
 * scene_value at rotated positions, and scene_value takes its ground and sky texture from
 * value_noise, which hashes lattice points. The measuring functions read records the caller owns;
 * because a stored count may exceed the array behind it, the log and level readers limit the index
 * or the count before they touch an entry. Results go back as return values or into the caller's
 * buffers.
 */
#include "programs/player/harness_measurements.h"

#include <cmath>
#include <cstring>
#include <strings.h>

namespace media::program {

namespace {

// Mixes the bits so that neighbouring lattice points get unrelated values, then reduces them to
// 0..180. The products wrap modulo 2^32, which unsigned arithmetic defines, so a point hashes
// alike on every run.
uint32_t lattice_hash(uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352du;
  v ^= v >> 15;
  v *= 0x846ca68bu;
  v ^= v >> 16;
  return v % 181u;
}

struct Building {
  double left, right, top;  // fractions of the picture
};
constexpr Building kBuildings[] = {{0.12, 0.24, 0.22}, {0.55, 0.63, 0.30}, {0.78, 0.92, 0.26}};

// The ground test comes first, so a building ends at 0.45 h and needs no bottom of its own. The
// ground lies within 70..151 and the sky within 177.5..192.5, which keeps a clear step at the
// horizon.
double scene_value(double rx, double ry, double w, double h) {
  if (ry >= 0.45 * h) return value_noise(rx / 7.0, ry / 7.0, 9) * 0.45 + 70.0;
  for (const Building& b : kBuildings) {
    double left = b.left * w, right = b.right * w, top = b.top * h;
    if (rx >= left && rx < right && ry >= top) {
      // Windows sit on a grid of 0.02 w by 0.03 h counted from the building's top left corner;
      // cells with both numbers odd are lit. The first building is 0.12 w wide, so it has six
      // columns, of which 1, 3 and 5 can be lit. Neither number is negative here, so the remainder
      // test is sound.
      int64_t k = static_cast<int64_t>(std::floor((rx - left) / (0.02 * w)));
      int64_t m = static_cast<int64_t>(std::floor((ry - top) / (0.03 * h)));
      return (k % 2 == 1 && m % 2 == 1) ? 150.0 : 45.0;
    }
  }
  return (value_noise(rx / 120.0, ry / 60.0, 5) / 180.0 - 0.5) * 15.0 + 185.0;
}

const StabiliserOffset& log_entry(const StabiliserOffsetLog* log, uint32_t index) {
  return log->entries[index < kStabiliserLogEntries ? index : kStabiliserLogEntries - 1];
}

}  // namespace

double value_noise(double x, double y, uint32_t seed) {
  double fx_floor = std::floor(x), fy_floor = std::floor(y);
  // The detour through int64_t lets negative coordinates, which a turned picture reaches at its
  // corners, wrap modulo 2^32; converting a negative double straight to an unsigned type is
  // undefined.
  auto ix = static_cast<uint32_t>(static_cast<int64_t>(fx_floor));
  auto iy = static_cast<uint32_t>(static_cast<int64_t>(fy_floor));
  double fx = x - fx_floor, fy = y - fy_floor;
  uint32_t base = ix * 7919u + seed + iy * 104729u;
  double v00 = lattice_hash(base), v10 = lattice_hash(base + 7919u);
  // 112648 is 7919 + 104729, the step of one point in both directions. Adjacent cells therefore
  // hash the same shared corners, and the noise has no seams.
  double v01 = lattice_hash(base + 104729u), v11 = lattice_hash(base + 112648u);
  double top = v00 + (v10 - v00) * fx;
  double bottom = v01 + (v11 - v01) * fx;
  return top + (bottom - top) * fy;
}

void synthetic_horizon_picture(double angle_degrees, uint32_t width, uint32_t height, std::vector<uint8_t>* out) {
  const double radians = angle_degrees * M_PI / 180.0;
  const double c = std::cos(radians), s = std::sin(radians);
  const double w = width, h = height;
  const double cx = w / 2.0, cy = h / 2.0;
  std::vector<double> average(static_cast<size_t>(width) * height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      double sum = 0.0;
      for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
          // The four sub-samples sit at 0.125, 0.375, 0.625 and 0.875 of the pixel, taken relative
          // to the centre so that the turn leaves the centre in place. With rows counted
          // downwards, a positive angle makes the horizon fall towards the right.
          double px = x + 0.125 + 0.25 * i - cx;
          double py = y + 0.125 + 0.25 * j - cy;
          double rx = py * s + px * c + cx;
          double ry = py * c - px * s + cy;
          sum += scene_value(rx, ry, w, h);
        }
      }
      average[static_cast<size_t>(y) * width + x] = sum / 16.0;
    }
  }
  static constexpr double kKernel[3][3] = {{1, 2, 1}, {2, 4, 2}, {1, 2, 1}};
  out->resize(static_cast<size_t>(width) * height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      double sum = 0.0;
      for (int dy = -1; dy <= 1; ++dy) {
        int64_t yy = static_cast<int64_t>(y) + dy;
        // Beyond the border the nearest edge pixel is repeated, so the weights still add up to 16
        // and the border does not darken. The signed type is needed for the -1 at row or column 0.
        yy = yy < 0 ? 0 : (yy >= height ? height - 1 : yy);
        for (int dx = -1; dx <= 1; ++dx) {
          int64_t xx = static_cast<int64_t>(x) + dx;
          xx = xx < 0 ? 0 : (xx >= width ? width - 1 : xx);
          sum += kKernel[dy + 1][dx + 1] * average[static_cast<size_t>(yy) * width + xx];
        }
      }
      // Rounding happens once, here; the averages stay in double until after the smoothing.
      double value = std::round(sum / 16.0);
      (*out)[static_cast<size_t>(y) * width + x] =
          static_cast<uint8_t>(value < 0.0 ? 0.0 : (value > 255.0 ? 255.0 : value));
    }
  }
}

// Measuring against a local mean removes slow drift and leaves the shake. Two entries 0.1 s apart
// with x 0 and 2 and equal y have the mean 1, so each is 1 away and the result is 1. Both loops
// scan the whole log, so its entries need not be in time order.
double stabilized_jitter_rms(const StabiliserOffsetLog* log, int64_t t0, int64_t t1, uint32_t* count) {
  *count = 0;
  double sum = 0.0;
  for (uint32_t i = 0; i < log->count; ++i) {
    const StabiliserOffset& entry = log_entry(log, i);
    if (entry.time < t0 || entry.time > t1) continue;
    double mean_x = 0.0, mean_y = 0.0;
    uint32_t near = 0;
    for (uint32_t k = 0; k < log->count; ++k) {
      const StabiliserOffset& other = log_entry(log, k);
      int64_t apart = other.time - entry.time;
      // The window is 0.5 s either way in 100 ns units and ignores t0 and t1, so entries outside
      // the range still shape the mean. The entry itself is always inside, which keeps `near`
      // above 0 for the division.
      if (apart < -5000000 || apart > 5000000) continue;
      mean_x += other.x;
      mean_y += other.y;
      ++near;
    }
    mean_x /= near;
    mean_y /= near;
    double dx = entry.x - mean_x, dy = entry.y - mean_y;
    sum += dx * dx + dy * dy;
    ++*count;
  }
  return *count == 0 ? 0.0 : std::sqrt(sum / *count);
}

int32_t target_hit_test(double x, double y, double t, double margin) {
  const double centres[2][2] = {{0.27, 0.42}, {0.73, 0.58}};
  // Half sizes on a 320 by 240 scale, growing with t: 14 and 18 at t = 0, about 18.1 and 23.7 at t
  // = 2, before the margin. The formulas need t below about 8.33, where the second divisor reaches
  // 0.
  const double half[2] = {56.0 / (4.0 - 0.45 * t) + margin, 90.0 / (5.0 - 0.6 * t) + margin};
  for (int32_t k = 0; k < 2; ++k) {
    // Edges count as inside, and target 0 wins where the two overlap. At t = 0 with no margin,
    // (0.31, 0.42) is 12.8 from the first centre and hits it.
    if (half[k] >= std::fabs(x - centres[k][0]) * 320.0 && half[k] >= std::fabs(y - centres[k][1]) * 240.0) return k;
  }
  return -1;
}

bool caption_check(const subtitles::SubtitleCueList* cues, const CaptionExpectation* expectation, int64_t time,
                   std::FILE* out) {
  // One slot more than an expectation can hold, so that a ninth active cue shows up as a count of
  // 9 and fails instead of passing as eight.
  uint32_t active[kCaptionExpectationCues + 1];
  uint32_t count = subtitles::subtitle_cues_active_at(cues, time, active, kCaptionExpectationCues + 1);
  bool match = expectation->time == time && expectation->count == count && count != 0 &&
               count <= kCaptionExpectationCues;
  // Runs only after the count has passed, which keeps the index inside both arrays.
  for (uint32_t i = 0; match && i < count; ++i) match = expectation->cue_ids[i] == static_cast<int32_t>(active[i]);
  if (out != nullptr) {
    std::fprintf(out, "Captions at %.4fs: cue %d of %u shown, %s\n", time / 1e7,
                 expectation->count > 0 ? expectation->cue_ids[0] : -1, expectation->count, match ? "match" : "WRONG");
  }
  return match;
}

const DecoderSeekRecord* seek_record_find(const DecoderSeekLog* log, int32_t seek_id) {
  uint32_t count = log->count < kDecoderSeekRecords ? log->count : kDecoderSeekRecords;
  for (uint32_t i = count; i > 0; --i) {
    if (log->records[i - 1].seek_id == seek_id) return &log->records[i - 1];
  }
  return nullptr;
}

bool seek_path_report(const DecoderSeekLog* log, int32_t seek_id, std::FILE* out) {
  const DecoderSeekRecord* record = seek_record_find(log, seek_id);
  if (record == nullptr || out == nullptr) return false;
  // A queue seek takes precedence over `continued`. Each branch ends without a line break, and the
  // reference figures below complete the same line.
  if (record->queue_seek) {
    std::fprintf(out, "  decoder: queue seek, nothing decoded again (landing %s); ",
                 record->already_converted ? "already converted" : "already decoded");
  } else if (record->continued) {
    std::fprintf(out, "  decoder: continued from the decode position (%u pictures from the sync sample not read again); ",
                 record->not_read_again);
  } else {
    std::fprintf(out, "  decoder: restarted from the sync sample; ");
  }
  std::fprintf(out, "%u reference pictures decoded before the target, %u skipped\n", record->references_decoded,
               record->references_skipped);
  return true;
}

void colour_description_text(const ColourDescription* colour, char* out, uint64_t size) {
  if (out == nullptr || size == 0) return;
  if (!colour->description_present && !colour->range_present) {
    std::snprintf(out, size, "nothing");
    return;
  }
  const char* range = !colour->range_present ? "" : (colour->full_range ? " full" : " limited");
  std::snprintf(out, size, "%u/%u/%u%s", colour->primaries, colour->transfer, colour->matrix, range);
}

const ReadoutRecord* readout_record(const ReadoutRecord* records, uint32_t index) {
  return &records[index < kReadoutRecords ? index : kReadoutRecords - 1];
}

bool packed_flag(const PackedLevels* levels, uint32_t index) {
  return index < levels->count && index < kPackedLevelEntries && (levels->entries[index] & 0x8000) != 0;
}

// Stored 1 gives 0.0, 16384 gives 0.5 and 32767 gives 1.0; the mask drops the flag, so 0x8001 is
// also 0.0. An index out of range gives 0.0 as well.
double packed_level(const PackedLevels* levels, uint32_t index) {
  if (index >= levels->count || index >= kPackedLevelEntries) return 0.0;
  return (static_cast<double>(levels->entries[index] & 0x7fff) - 1.0) / 32766.0;
}

bool modifier_held(uint8_t modifiers, uint32_t key) {
  switch (key) {
    case 17: return (modifiers & 1) != 0;
    case 18: return (modifiers & 2) != 0;
    case 16: return (modifiers & 4) != 0;
    default: return false;
  }
}

bool snapshot_sidecar_path(const char* path, char* out, uint64_t size) {
  if (path == nullptr || out == nullptr) return false;
  uint64_t length = std::strlen(path);
  if (length >= 4 && strcasecmp(path + length - 4, ".bmp") == 0) length -= 4;
  // Room for ".json" and its terminator, checked before anything is written: "shot.BMP" shortens
  // to 4 characters and needs 10 bytes.
  if (length + 5 + 1 > size) return false;
  // memmove allows `out` to be the buffer of `path` itself. The 6 bytes copied next include the
  // terminator.
  std::memmove(out, path, length);
  std::memcpy(out + length, ".json", 6);
  return true;
}

void subtitle_summary(const SubtitleRendererFigures* renderer, SubtitleSummary* out) {
  std::memcpy(out->counters, renderer->counters, sizeof(out->counters));
  out->overflows = renderer->overflows[0] + renderer->overflows[1];
}

// The order of the tests ranks the states: a missing cue list hides a failure, and a failure hides
// exceeded limits.
uint32_t subtitle_status(const SubtitleRendererFigures* renderer) {
  if (renderer->cues == nullptr) return 0;
  if (renderer->gpu_state == 2 || renderer->text_error < 0) return 3;
  if (renderer->overflows[0] != 0 || renderer->overflows[1] != 0) return 2;
  return 1;
}

uint8_t byte_value(const uint8_t* pointer) { return *pointer; }

}  // namespace media::program
