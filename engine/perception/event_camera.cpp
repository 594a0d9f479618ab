/*
 * Turns successive luma pictures into brightness-change events and queues them in a ring for a
 * reader that may be on another thread. A feed needs a successful event_camera_open. It reduces
 * the picture to grid cells, adds the new motion to the accumulated one, compares each cell's log
 * brightness with a reference, and moves that reference by the change it reported. Events are then
 * written in order of sub-step and published through write_index. event_camera_read_spikes unpacks
 * them and hands their places back through read_index.
 */
#include "engine/perception/event_camera.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace media::perception {

namespace {

constexpr double kRebaseShift = 6.0;       // cells
constexpr double kRebaseRotation = 0.03;   // radians
// An event word has 36 bits for its time, so only the low bits are stored and the reader restores
// the rest.
constexpr uint64_t kTimeMask = (uint64_t{1} << 36) - 1;

// Two bytes per cell, rounded up to whole 64-byte units: a 20x15 grid needs 600 bytes and gets
// 640.
uint64_t grid_bytes(uint32_t grid_width, uint32_t grid_height) {
  return (static_cast<uint64_t>(grid_width) * grid_height * 2 + 63) & ~uint64_t{63};
}

// Luma of cell (x, y) in 12 bits.
inline uint32_t cell_value(const EventCameraState* s, uint32_t x, uint32_t y) {
  // Averaged cells already carry the factor 16. With a cell size of 1 the fed picture is read
  // directly, so `picture` must still point at valid luma here.
  if (s->cell >= 2) return s->cell_luma[static_cast<size_t>(y) * s->grid_width + x];
  return static_cast<uint32_t>(s->picture[static_cast<size_t>(y) * s->stride + x]) * 16;
}

inline uint32_t sample_current(const EventCameraState* s, double u, double v) {
  if (s->cell >= 2) return sample_bicubic_u16(s->cell_luma, s->grid_width, 1, s->grid_width, s->grid_height, u, v);
  return sample_bicubic_u8(s->picture, s->stride, 16, s->grid_width, s->grid_height, u, v);
}

// Makes the reference equal to the current picture, which leaves no difference and so no events.
void seed_reference(EventCameraState* s, int16_t* target) {
  for (uint32_t y = 0; y < s->grid_height; ++y) {
    for (uint32_t x = 0; x < s->grid_width; ++x) {
      target[static_cast<size_t>(y) * s->grid_width + x] = s->log_table[cell_value(s, x, y)];
    }
  }
}

// Gives the place in the current picture of a reference cell: a rotation about the grid's centre,
// then the accumulated shift, all in cells.
void map_cell(const EventCameraState* s, double x, double y, double* u, double* v) {
  const double cx = (s->grid_width - 1) / 2.0, cy = (s->grid_height - 1) / 2.0;
  const double c = std::cos(s->rotation), sn = std::sin(s->rotation);
  *u = (x - cx) * c - (y - cy) * sn + cx + s->motion_x;
  *v = (y - cy) * c + (x - cx) * sn + cy + s->motion_y;
}

template <typename Sample>
uint32_t bicubic(const Sample* data, uint32_t stride, uint32_t factor, uint32_t gw, uint32_t gh, double x, double y) {
  const double fx = std::floor(x), fy = std::floor(y);
  const double tx = x - fx, ty = y - fy;
  auto weights = [](double t, double w[4]) {
    const double t2 = t * t, t3 = t2 * t;
    // Catmull-Rom weights, which sum to 1. Halfway between samples they are -0.0625, 0.5625,
    // 0.5625 and -0.0625; at t = 0 only the second is left, so whole positions return the sample
    // itself.
    w[0] = (-t3 + 2 * t2 - t) / 2;
    w[1] = (3 * t3 - 5 * t2 + 2) / 2;
    w[2] = (-3 * t3 + 4 * t2 + t) / 2;
    w[3] = (t3 - t2) / 2;
  };
  double wx[4], wy[4];
  weights(tx, wx);
  weights(ty, wy);
  const int64_t ix = static_cast<int64_t>(fx), iy = static_cast<int64_t>(fy);
  double sum = 0.0;
  for (int j = 0; j < 4; ++j) {
    // Rows and columns outside the grid repeat the border sample, so the 4x4 neighbourhood never
    // reads past the data.
    const int64_t row = std::clamp<int64_t>(iy - 1 + j, 0, gh - 1);
    double line = 0.0;
    for (int i = 0; i < 4; ++i) {
      const int64_t column = std::clamp<int64_t>(ix - 1 + i, 0, gw - 1);
      line += wx[i] * data[static_cast<size_t>(row) * stride + column];
    }
    sum += wy[j] * line;
  }
  // The negative weights can overshoot near edges, so the result is held to 12 bits before callers
  // use it as a log_table index.
  return static_cast<uint32_t>(std::clamp<double>(std::round(sum * factor), 0.0, 4095.0));
}

// The whole events of a change d against threshold thr, at most `limit`.
inline uint32_t event_count(int32_t d, int32_t thr, uint32_t limit) {
  const uint32_t q = static_cast<uint32_t>(std::abs(d) / thr);
  return std::min(limit, q);
}

// The sub-step in which a linear change reaches k thresholds.
inline uint32_t event_sub_step(uint32_t k, int32_t thr, int32_t magnitude) {
  // Threshold k is crossed at the fraction k * thr / magnitude of the interval, counted in
  // sixteenths. With thr 154 and magnitude 400, the first crossing is at 6.16 and falls in
  // sub-step 6, the second at 12.32 and in sub-step 12. Both k and magnitude must be above 0.
  const int64_t num = 16ll * k * thr;
  const int64_t step = (num + magnitude - 1) / magnitude;  // ceil
  return static_cast<uint32_t>(std::min<int64_t>(step - 1, kEventSubSteps - 1));
}

// No reference picture, no motion, counters and ring indices at zero.
void clear_stream(EventCameraState* s) {
  s->primed = 0;
  s->motion_x = s->motion_y = s->rotation = 0.0;
  s->last_time = 0;
  s->events = s->dropped = 0;
  s->rebases = s->pictures = 0;
  s->last_events = 0;
  // Relaxed stores order nothing for another thread, so no reader may be at work during a reset.
  s->write_index.store(0, std::memory_order_relaxed);
  s->base_time.store(0, std::memory_order_relaxed);
  s->read_index.store(0, std::memory_order_relaxed);
  s->write_cursor = 0;
}

}  // namespace

// The null reference makes a feed return 0 and the null ring makes a read return 0 until open
// succeeds.
void event_camera_construct(EventCameraState* s) {
  s->threshold = 0.15f;
  s->count = 4;
  s->motion_compensation = 1;
  s->width = s->height = 0;
  s->cell = 0;
  s->grid_width = s->grid_height = 0;
  std::memset(s->log_table, 0, sizeof(s->log_table));
  s->reference = nullptr;
  s->scratch = nullptr;
  s->cell_luma = nullptr;
  s->picture = nullptr;
  s->stride = 0;
  s->ring = nullptr;
  s->ring_size = 0;
  clear_stream(s);
}

// The smallest whole cell size, by rounding up, at which the grid fits both its maximum width and
// height.
uint32_t event_camera_cell_size(uint32_t width, uint32_t height) {
  return std::max({(width + kEventGridMaxWidth - 1) / kEventGridMaxWidth,
                   (height + kEventGridMaxHeight - 1) / kEventGridMaxHeight, 1u});
}

// Counts the reference and scratch grids, the averaged grid when cells are larger than a pixel,
// and the ring. The 32 extra words are 256 bytes, enough for aligning four allocations to 64.
uint64_t event_camera_bytes(uint32_t width, uint32_t height, uint32_t ring_size) {
  const uint32_t s = event_camera_cell_size(width, height);
  const uint64_t g = grid_bytes(width / s, height / s);
  return g * (s < 2 ? 2 : 3) + (static_cast<uint64_t>(ring_size) + 32) * 8;
}

bool event_camera_open(EventCameraState* s, media::core::Arena* arena, uint32_t width, uint32_t height,
                       uint32_t ring_size) {
  // The reference is cleared first and set last, so an open that fails leaves feeding switched
  // off.
  s->reference = nullptr;
  // The ring size must be a power of two because positions are wrapped with a mask.
  if (arena == nullptr || width < 16 || height < 16 || ring_size < 256 || (ring_size & (ring_size - 1)) != 0) {
    return false;
  }
  const uint32_t cell = event_camera_cell_size(width, height);
  const uint32_t gw = width / cell, gh = height / cell;
  const uint64_t g = grid_bytes(gw, gh);
  auto* reference = static_cast<int16_t*>(media::core::arena_alloc(arena, g, 64));
  auto* scratch = static_cast<int16_t*>(media::core::arena_alloc(arena, g, 64));
  uint16_t* cell_luma = nullptr;
  if (cell >= 2) cell_luma = static_cast<uint16_t*>(media::core::arena_alloc(arena, g, 64));
  auto* ring = static_cast<uint64_t*>(media::core::arena_alloc(arena, uint64_t{ring_size} * 8, 64));
  if (reference == nullptr || scratch == nullptr || (cell >= 2 && cell_luma == nullptr) || ring == nullptr) {
    return false;
  }
  s->width = width;
  s->height = height;
  s->cell = cell;
  s->grid_width = gw;
  s->grid_height = gh;
  for (uint32_t i = 0; i < kEventLogTable; ++i) {
    // Maps video-range luma (16 to 235, times 16) to 0..1, then to the log of linear light. The
    // added 1/64 keeps the logarithm finite at black: entries run from -4259 at black to 16 at
    // white, which fits 16 bits.
    const double v = std::clamp((i / 16.0 - 16.0) / 219.0, 0.0, 1.0);
    s->log_table[i] = static_cast<int16_t>(std::lround(1024.0 * std::log(std::pow(v, 2.2) + 1.0 / 64.0)));
  }
  s->scratch = scratch;
  s->cell_luma = cell_luma;
  s->picture = nullptr;
  s->stride = 0;
  s->ring = ring;
  s->ring_size = ring_size;
  clear_stream(s);
  s->reference = reference;
  return true;
}

void event_camera_configure(EventCameraState* s, const EventCameraSettings* settings) {
  s->threshold = std::clamp(settings->threshold, 0.01f, 2.0f);
  // Only NaN differs from itself, and clamp would let it through.
  if (!(settings->threshold == settings->threshold)) s->threshold = 0.01f;
  s->count = std::clamp(settings->count, 1u, 16u);
  s->motion_compensation = settings->motion_compensation;
  // The next feed seeds a fresh reference, so changes gathered under the old settings raise no
  // events.
  s->primed = 0;
}

void event_camera_block_average(EventCameraState* s, const uint8_t* luma, uint32_t stride) {
  const uint32_t c = s->cell, area = c * c;
  for (uint32_t y = 0; y < s->grid_height; ++y) {
    for (uint32_t x = 0; x < s->grid_width; ++x) {
      uint32_t sum = 0;
      for (uint32_t j = 0; j < c; ++j) {
        // Pixels to the right of or below the last whole cell are not read.
        const uint8_t* row = luma + static_cast<size_t>(y * c + j) * stride + x * c;
        for (uint32_t i = 0; i < c; ++i) sum += row[i];
      }
      // Scaling before the division keeps four fractional bits, and half the area rounds: samples
      // 10, 11, 11, 11 give (43 * 16 + 2) / 4 = 172, or 10.75 * 16.
      s->cell_luma[static_cast<size_t>(y) * s->grid_width + x] = static_cast<uint16_t>((sum * 16 + area / 2) / area);
    }
  }
}

uint32_t sample_bicubic_u8(const uint8_t* data, uint32_t stride, uint32_t factor, uint32_t grid_width,
                           uint32_t grid_height, double x, double y) {
  return bicubic(data, stride, factor, grid_width, grid_height, x, y);
}

uint32_t sample_bicubic_u16(const uint16_t* data, uint32_t stride, uint32_t factor, uint32_t grid_width,
                            uint32_t grid_height, double x, double y) {
  return bicubic(data, stride, factor, grid_width, grid_height, x, y);
}

// Moves the reference grid by whole cells so that the remaining shift is small again, while
// keeping the differences gathered so far. It reads the current picture, so feed calls it only
// after storing the picture and its cell averages.
void event_camera_rebase(EventCameraState* s) {
  ++s->rebases;
  // A whole-cell move cannot undo a rotation, so past this angle the reference is taken anew and
  // pending differences are lost.
  if (std::fabs(s->rotation) > kRebaseRotation) {
    seed_reference(s, s->reference);
    s->motion_x = s->motion_y = s->rotation = 0.0;
    return;
  }
  const double c = std::cos(s->rotation), sn = std::sin(s->rotation);
  const double x = s->motion_x, y = s->motion_y;
  // The shift is turned into the grid's own axes, rounded and negated. Without rotation, a
  // motion_x of 6.3 gives ix = -6 and leaves 0.3, and each cell takes the reference value from six
  // cells to its left.
  const int64_t ix = std::llround(-(sn * y + c * x));
  const int64_t iy = std::llround(-(c * y - sn * x));
  s->motion_y = y + iy * c + ix * sn;
  s->motion_x = x + ix * c - iy * sn;
  const int64_t gw = s->grid_width, gh = s->grid_height;
  for (int64_t cy = 0; cy < gh; ++cy) {
    for (int64_t cx = 0; cx < gw; ++cx) {
      const int64_t ox = cx + ix, oy = cy + iy;
      int16_t value;
      if (ox >= 0 && ox < gw && oy >= 0 && oy < gh) {
        value = s->reference[oy * gw + ox];
      } else {
        double u, v;
        // Cells that come from outside the old grid have no history and start from the current
        // picture. map_cell must see the reduced motion here, which is why it was stored before
        // the loop.
        map_cell(s, static_cast<double>(cx), static_cast<double>(cy), &u, &v);
        u = std::clamp(u, 0.0, static_cast<double>(gw - 1));
        v = std::clamp(v, 0.0, static_cast<double>(gh - 1));
        value = s->log_table[sample_current(s, u, v)];
      }
      s->scratch[cy * gw + cx] = value;
    }
  }
  // The move was built in the second buffer because source and target cells overlap.
  std::swap(s->reference, s->scratch);
}

uint32_t event_camera_feed(EventCameraState* s, const uint8_t* luma, uint32_t stride, int64_t time, float motion_x,
                           float motion_y, float rotation) {
  if (s->reference == nullptr || luma == nullptr) return 0;
  s->picture = luma;
  s->stride = stride;
  if (s->cell >= 2) event_camera_block_average(s, luma, stride);
  ++s->pictures;
  s->last_events = 0;
  // The first picture, or a time that does not advance, only seeds the reference. This also
  // guarantees a positive interval for the event times below.
  if (!s->primed || time <= s->last_time) {
    seed_reference(s, s->reference);
    s->motion_x = s->motion_y = s->rotation = 0.0;
    s->primed = 1;
    s->last_time = time;
    return 0;
  }
  if (s->motion_compensation) {
    const double r = rotation;
    s->rotation += r;
    // Copies of the old shift are needed because motion_y is overwritten before motion_x is
    // computed. The old shift is rotated by the new angle, then the new one is added, converted
    // from pixels to cells.
    const double x = s->motion_x, y = s->motion_y;
    s->motion_y = x * std::sin(r) + y * std::cos(r) + motion_y / static_cast<double>(s->cell);
    s->motion_x = x * std::cos(r) - y * std::sin(r) + motion_x / static_cast<double>(s->cell);
    if (std::hypot(s->motion_x, s->motion_y) > kRebaseShift || std::fabs(s->rotation) > kRebaseRotation) {
      event_camera_rebase(s);
    }
  }
  // The threshold in log_table units: 0.15 becomes 154. It must be at least 1 because it is a
  // divisor.
  const int32_t thr = std::max<int32_t>(1, static_cast<int32_t>(std::lround(s->threshold * 1024.0)));
  const uint32_t limit = s->count;
  const bool warp = s->motion_compensation && (s->motion_x != 0.0 || s->motion_y != 0.0 || s->rotation != 0.0);
  const uint32_t gw = s->grid_width, gh = s->grid_height;
  // The first pass only counts events per sub-step, so the second can place each one directly in
  // its sub-step's stretch of the ring.
  uint64_t wanted_per_step[kEventSubSteps] = {};
  for (uint32_t y = 0; y < gh; ++y) {
    for (uint32_t x = 0; x < gw; ++x) {
      const size_t i = static_cast<size_t>(y) * gw + x;
      int32_t c, margin = 0;
      if (!warp) {
        c = s->log_table[cell_value(s, x, y)];
      } else {
        double u, v;
        map_cell(s, x, y, &u, &v);
        if (u < 0.0 || u > gw - 1.0 || v < 0.0 || v > gh - 1.0) {
          // The cell has left the picture: a change of 0 makes the second pass skip it, and its
          // reference stays as it was.
          s->scratch[i] = 0;
          continue;
        }
        c = s->log_table[sample_current(s, u, v)];
        const int32_t hx = x > 0 && x + 1 < gw ? std::abs(s->reference[i + 1] - s->reference[i - 1]) : 0;
        const int32_t hy = y > 0 && y + 1 < gh ? std::abs(s->reference[i + gw] - s->reference[i - gw]) : 0;
        // Strong edges, where the warp is least exact, need a larger change.
        margin = static_cast<int32_t>(0.05 * std::max(hx, hy));
      }
      int32_t d = c - s->reference[i];
      // The margin pulls the change towards 0 without crossing it: with a margin of 20, -170
      // becomes -150 and 10 becomes 0.
      d = d < 0 ? std::min(d + margin, 0) : std::max(d - margin, 0);
      // The second pass needs this change again, and by then the reference has moved.
      s->scratch[i] = static_cast<int16_t>(std::clamp(d, -32768, 32767));
      const int32_t magnitude = std::abs(d);
      if (magnitude < thr) continue;
      const uint32_t q = static_cast<uint32_t>(magnitude / thr);
      const uint32_t n = std::min(limit, q);
      for (uint32_t k = 1; k <= n; ++k) ++wanted_per_step[event_sub_step(k, thr, magnitude)];
      // Within the limit the remainder is kept for later pictures: a change of 400 at threshold
      // 154 gives two events, moves the reference by 308 and leaves 92. Above the limit the
      // reference jumps to the current value, so the excess is not reported later.
      if (q <= limit) {
        s->reference[i] = static_cast<int16_t>(s->reference[i] + (d < 0 ? -1 : 1) * static_cast<int32_t>(n) * thr);
      } else {
        s->reference[i] = static_cast<int16_t>(c);
      }
    }
  }
  // Pairs with the reader's release store: places counted as free have already been copied out.
  const uint64_t read = s->read_index.load(std::memory_order_acquire);
  const uint64_t free_places = s->ring_size - (s->write_cursor - read);
  uint64_t kept_per_step[kEventSubSteps], next[kEventSubSteps];
  uint64_t earlier = 0, wanted = 0;
  for (uint32_t j = 0; j < kEventSubSteps; ++j) {
    // Earlier sub-steps get the room first. With 10 places free and 6 and 8 events wanted, 6 and 4
    // are kept and later sub-steps get none.
    const uint64_t room = free_places > earlier ? free_places - earlier : 0;
    kept_per_step[j] = std::min(wanted_per_step[j], room);
    next[j] = s->write_cursor + earlier;
    earlier += kept_per_step[j];
    wanted += wanted_per_step[j];
  }
  const uint64_t kept = earlier;
  if (kept > 0) {
    uint64_t step_time[kEventSubSteps];
    for (uint32_t j = 0; j < kEventSubSteps; ++j) {
      // Events carry the time at the end of their sub-step, so those of the last one carry the
      // picture's own time.
      const int64_t t = s->last_time + (time - s->last_time) * static_cast<int64_t>(j + 1) / 16;
      step_time[j] = (static_cast<uint64_t>(t / 10) & kTimeMask) << 28;
    }
    uint64_t written[kEventSubSteps] = {};
    const uint64_t mask = s->ring_size - 1;
    for (uint32_t y = 0; y < gh; ++y) {
      for (uint32_t x = 0; x < gw; ++x) {
        const int32_t d = s->scratch[static_cast<size_t>(y) * gw + x];
        const int32_t magnitude = std::abs(d);
        if (magnitude < thr) continue;
        const uint32_t n = event_count(d, thr, limit);
        const uint64_t value = std::min<uint64_t>(static_cast<uint64_t>(magnitude) / 16, 255);
        // Word layout from bit 0: x in 10 bits, y in 9, polarity in 1, value in 8, time in the top
        // 36. A grid wider than 1024 or higher than 512 would spill into the next field.
        const uint64_t word_base = (value << 20) | (uint64_t{d > 0} << 19) | (uint64_t{y} << 10) | x;
        for (uint32_t k = 1; k <= n; ++k) {
          // Must give the same sub-step as in the counting pass, or the stretches would not match
          // their counts.
          const uint32_t j = event_sub_step(k, thr, magnitude);
          // This sub-step's share of the ring is used up, so events of cells later in scan order
          // are left out.
          if (written[j] == kept_per_step[j]) continue;
          s->ring[(next[j] + written[j]) & mask] = step_time[j] | word_base;
          ++written[j];
        }
      }
    }
    s->base_time.store(time / 10, std::memory_order_relaxed);
  }
  s->write_cursor += kept;
  s->events += kept;
  s->dropped += wanted - kept;
  s->last_events = static_cast<uint32_t>(kept);
  s->last_time = time;
  // The release store comes after the ring words and base_time, so a reader that sees the new
  // index sees them too.
  s->write_index.store(s->write_cursor, std::memory_order_release);
  return static_cast<uint32_t>(kept);
}

uint32_t event_camera_read_spikes(EventCameraState* s, SpikeEventRecord* out, uint32_t capacity) {
  if (s->ring == nullptr || out == nullptr) return 0;
  const uint64_t written = s->write_index.load(std::memory_order_acquire);
  const uint64_t read = s->read_index.load(std::memory_order_relaxed);
  // The indices count up without wrapping to the ring size, so their difference is the number of
  // unread events.
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(capacity, written - read));
  const int64_t base = s->base_time.load(std::memory_order_relaxed);
  const uint64_t mask = s->ring_size - 1;
  for (uint32_t k = 0; k < n; ++k) {
    const uint64_t e = s->ring[(read + k) & mask];
    SpikeEventRecord& r = out[k];
    r.x = static_cast<uint16_t>(e & 0x3FF);
    r.y = static_cast<uint16_t>((e >> 10) & 0x1FF);
    r.polarity = (e >> 19) & 1 ? 1 : -1;
    r.value = static_cast<uint8_t>((e >> 20) & 0xFF);
    r.zero = 0;
    // Restores the full time from its low 36 bits as a signed distance from base: with base 1000
    // and stored time 990 the difference is 2^36 - 10, which becomes -10. This holds for events
    // less than 2^35 units from base.
    int64_t diff = static_cast<int64_t>(((e >> 28) - static_cast<uint64_t>(base)) & kTimeMask);
    if (diff & (int64_t{1} << 35)) diff -= int64_t{1} << 36;
    r.time = base + diff;
  }
  // Places are given back only after the copy; releasing them earlier would let a feed overwrite
  // them.
  s->read_index.store(read + n, std::memory_order_release);
  return n;
}

void event_camera_status(const EventCameraState* s, uint32_t enabled, MediaEventCameraStatus* out) {
  out->struct_size = sizeof(MediaEventCameraStatus);
  out->enabled = enabled;
  out->grid_width = s->grid_width;
  out->grid_height = s->grid_height;
  out->cell_size = s->cell;
  out->pictures = s->pictures;
  out->events = s->events;
  out->events_dropped = s->dropped;
  out->reanchors = s->rebases;
  out->last_events = s->last_events;
}

}  // namespace media::perception

// These sizes and offsets pin the record layouts, so a field that moves stops the build.
static_assert(sizeof(MediaEventCameraConfig) == 32);
static_assert(sizeof(MediaEventCameraStatus) == 48);
static_assert(offsetof(MediaEventCameraStatus, events) == 24);
static_assert(offsetof(MediaEventCameraStatus, reanchors) == 40);
static_assert(sizeof(SpikeEventRecord) == 16);
static_assert(offsetof(SpikeEventRecord, time) == 8);

// Fills in the same threshold and event limit that event_camera_construct sets; a null pointer is
// ignored.
extern "C" void media_event_camera_config_init(MediaEventCameraConfig* config) {
  if (config == nullptr) return;
  config->struct_size = sizeof(MediaEventCameraConfig);
  config->threshold = 0.15f;
  config->max_events = 4;
  config->raw = 0;
  for (uint32_t& v : config->reserved) v = 0;
}
