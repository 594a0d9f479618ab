// Event-camera emulation: the luma of successive pictures turned into the
// output of a dynamic vision sensor — per-cell events saying that the log
// brightness of a cell rose or fell by a threshold at a moment between two
// pictures. The picture is reduced to at most 640 x 480 cells; each keeps a
// reference log brightness; camera motion can be compensated by warping the
// picture onto the reference. Events go into a lock-free ring of packed
// 64-bit words that one reader drains as SpikeEventRecords.
//
// Threads: one writer (the thread that feeds) and one reader (the thread
// that reads spikes) share the ring without locks; everything else belongs
// to the writer.
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/base/arena.h"
#include "velio/velio.h"

namespace media::perception {

inline constexpr uint32_t kEventGridMaxWidth = 640;
inline constexpr uint32_t kEventGridMaxHeight = 480;
inline constexpr uint32_t kEventLogTable = 4096;
inline constexpr uint32_t kEventSubSteps = 16;

struct EventCameraSettings {
  float threshold;               // natural-log units; clamped to 0.01..2
  uint32_t count;                // events per cell and picture; 0 -> 1, above 16 -> 16
  uint32_t motion_compensation;  // non-zero: warp by the given camera motion
};

struct EventCameraState {
  float threshold;
  uint32_t count;
  uint32_t motion_compensation;
  uint32_t width, height;
  uint32_t cell;                     // cell size in pixels
  uint32_t grid_width, grid_height;  // width / cell, height / cell
  int16_t log_table[kEventLogTable]; // log brightness of each 12-bit luma
  int16_t* reference;                // per cell; null while not open (set last)
  int16_t* scratch;                  // last signed change per cell; re-base buffer
  uint16_t* cell_luma;               // 12-bit block means (cell >= 2 only)
  const uint8_t* picture;            // the fed plane (cell 1)
  uint32_t stride;
  uint64_t* ring;
  uint32_t ring_size;                // power of two, at least 256
  uint8_t primed;
  double motion_x, motion_y, rotation;  // since the reference was made: cells, radians
  int64_t last_time;                 // 100 ns
  uint64_t events, dropped;
  uint32_t rebases, pictures;
  uint32_t last_events;
  // Shared with the reader: the writer fills ring places, stores the base
  // time, then publishes write_index (release); the reader acquires it,
  // reads, and publishes read_index (release), which the writer acquires.
  std::atomic<uint64_t> write_index;
  std::atomic<int64_t> base_time;  // microseconds of the last picture with events
  std::atomic<uint64_t> read_index;
  uint64_t write_cursor;           // writer only
};

// Every field zero, not open.
void event_camera_construct(EventCameraState* state);

// Cell size: max(ceil(width / 640), ceil(height / 480), 1).
uint32_t event_camera_cell_size(uint32_t width, uint32_t height);
// Arena bytes the state's buffers take for that picture and ring.
uint64_t event_camera_bytes(uint32_t width, uint32_t height, uint32_t ring_size);

// Opens for width x height pictures (16 and more each) with a ring of
// `ring_size` events (a power of two, 256 or more). false, not open, for a
// bad size or a refused allocation. Writer thread, before any reader.
bool event_camera_open(EventCameraState* state, media::core::Arena* arena, uint32_t width, uint32_t height,
                       uint32_t ring_size);

// Clamps and stores the settings; the next picture seeds the reference.
void event_camera_configure(EventCameraState* state, const EventCameraSettings* settings);

// One picture at `time` (100 ns), with the camera motion since the previous
// one (picture pixels, content moving right and down positive; radians).
// Returns the events written into the ring.
uint32_t event_camera_feed(EventCameraState* state, const uint8_t* luma, uint32_t stride, int64_t time,
                           float motion_x, float motion_y, float rotation);

// Up to `capacity` of the oldest unread events, times rebuilt to 64-bit
// microseconds. Reader thread.
uint32_t event_camera_read_spikes(EventCameraState* state, SpikeEventRecord* out, uint32_t capacity);

// The C status record (`enabled` as the caller keeps it).
void event_camera_status(const EventCameraState* state, uint32_t enabled, MediaEventCameraStatus* out);

// Internal steps.
void event_camera_block_average(EventCameraState* state, const uint8_t* luma, uint32_t stride);
void event_camera_rebase(EventCameraState* state);
uint32_t sample_bicubic_u8(const uint8_t* data, uint32_t stride, uint32_t factor, uint32_t grid_width,
                           uint32_t grid_height, double x, double y);
uint32_t sample_bicubic_u16(const uint16_t* data, uint32_t stride, uint32_t factor, uint32_t grid_width,
                            uint32_t grid_height, double x, double y);

}  // namespace media::perception
