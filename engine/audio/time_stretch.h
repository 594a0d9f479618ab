// TimeStretch changes the playback speed of interleaved f32 audio between
// 0.25 and 4 times without changing its pitch, by waveform-similarity
// overlap-add: output is built from 24 ms Hann-windowed segments laid every
// 12 ms, each taken near the input position the speed dictates, shifted by
// up to 8 ms to where its waveform best continues the previous segment. At
// speed 1 it passes the input through unchanged and without delay.
//
// It works at the device rate and channel count, after the resampler and
// before the effects chain. One thread (the one that owns the audio path)
// calls every operation and reads the segment map.
#pragma once
#include <cstdint>

#include "engine/base/arena.h"

namespace media::audio {

inline constexpr float kTimeStretchMinSpeed = 0.25f;
inline constexpr float kTimeStretchMaxSpeed = 4.0f;
// The capacity the media worker and the host session use.
inline constexpr uint32_t kTimeStretchEngineCapacity = 32768;

// Output frame n after the last switch plays input position
// input_position + (n - output_count) * speed.
struct TimeStretchSegmentMap {
  uint64_t output_count;   // output frames read at the switch
  double input_position;   // input frame at the switch
  float speed;             // speed in effect since the switch
};

struct TimeStretch {
  uint32_t rate;
  uint32_t channels;
  uint32_t capacity;        // input buffer, frames
  uint32_t hop;             // rate * 12 / 1000
  uint32_t window;          // 2 * hop
  uint32_t search_radius;   // rate * 8 / 1000
  float* input;             // capacity * channels, the arena's; null until init
  float* overlap_tail;      // hop * channels: windowed second half of the last segment
  float* output_hop;        // hop * channels: the last step's frames
  float* search;            // 2 * radius + 1 + hop, mono
  float* reference;         // hop, mono
  float* window_table;      // periodic Hann, `window` entries
  int64_t input_origin;     // input frame number held in input[0]
  int64_t backlog;          // input frames beyond where reading stands
  int64_t read_position;    // next raw frame in pass-through
  int64_t last_segment;     // input frame where the last segment starts
  double nominal_position;  // where that segment would start unshifted
  double analysis_hop;      // input frames per step: speed * hop
  uint32_t output_frames;   // frames in output_hop
  uint32_t output_read;     // of them already read
  int64_t written;          // input frames ever written
  uint64_t read;            // output frames ever read
  float requested_speed;
  uint8_t pass_through;
  uint8_t back_to_unity;
  TimeStretchSegmentMap segment_map;
};

// Sets every field: no buffers, requested speed 1, pass-through.
void time_stretch_construct(TimeStretch* stretch);

// Buffers for `rate` (8000..192000 Hz) and `channels` (1..8) with an input
// buffer of `capacity` frames, at least 2 * (search radius + 4 * hop) (5376
// at 48000 Hz), all 64-byte aligned from `arena`. false, with the record
// left uninitialised, for an initialised record, a bad argument, a frozen
// arena or a refused allocation (the arena keeps what it gave before).
// Leaves the requested speed as it was and sets the reset state.
bool time_stretch_init(TimeStretch* stretch, core::Arena* arena, uint32_t rate,
                       uint32_t channels, uint32_t capacity);

// false, nothing changed, unless 0.25 <= speed <= 4. In pass-through the
// switch happens at the next read; while stretching, 1 returns to
// pass-through after one more step and any other speed takes effect at the
// next step with a new segment map entry.
bool time_stretch_set_speed(TimeStretch* stretch, float speed);

// Frames time_stretch_write would take now; 0 when uninitialised.
uint32_t time_stretch_input_wanted(TimeStretch* stretch);

// Appends min(count, wanted) frames; returns how many (0 for null).
uint32_t time_stretch_write(TimeStretch* stretch, const float* frames, uint32_t count);

// Frames time_stretch_read could return now without more input.
uint32_t time_stretch_output_available(TimeStretch* stretch);

// Fills up to `count` frames of `out`; returns how many.
uint32_t time_stretch_read(TimeStretch* stretch, float* out, uint32_t count);

// Forgets all input and output and returns to pass-through; the requested
// speed stays, so a speed other than 1 resumes stretching at the next read.
void time_stretch_reset(TimeStretch* stretch);

// The start frame, near `nominal` (within the search radius and inside the
// buffered input), whose waveform best continues the last segment.
int64_t time_stretch_best_offset(TimeStretch* stretch, int64_t nominal);

}  // namespace media::audio
