// SoundDirection listens to the first two channels for sudden sounds and,
// for each, estimates where on the left-right axis it came from, from the
// level difference between the channels and from the arrival delay found by
// cross-correlation (microphone spacing given, sound at 343 m/s). It works
// in 10 ms blocks: a block well above the background starts a 20 ms capture,
// analysed at once. The latest estimate is published through a sequence
// counter, so any thread reads it without a lock.
//
// Thread banner: everything but `published` belongs to the feeding thread
// (the one that feeds the output); `published` is written by it with atomic
// exchanges and read by any thread through sound_direction_read.
#pragma once
#include <atomic>
#include <cstdint>

namespace media::audio {

inline constexpr uint32_t kSoundDirectionCapture = 3840;  // 20 ms at 192 kHz

struct SoundDirectionResult {
  uint32_t count;          // estimates published so far
  float position;          // -1 left .. +1 right
  float level_db;          // onset level
  float level_difference_db;  // right minus left, within +-60
  float delay_us;          // positive when the right channel lags
  float correlation;       // peak normalised correlation
  int64_t media_time;      // of the onset, 100 ns; -1 when unknown
};

struct SoundDirectionPublished {
  std::atomic<uint32_t> sequence;  // odd while written, 2 x count when complete
  std::atomic<float> position;
  std::atomic<float> level_db;
  std::atomic<float> level_difference_db;
  std::atomic<float> delay_us;
  std::atomic<float> correlation;
  std::atomic<int64_t> media_time;
};
static_assert(std::atomic<float>::is_always_lock_free);
static_assert(std::atomic<int64_t>::is_always_lock_free);

struct SoundDirection {
  uint32_t rate;           // 0 when not initialised
  uint32_t channels;
  uint32_t block_length;   // 10 ms of frames
  uint32_t largest_lag;    // frames
  float spacing;           // metres
  double block_energy;
  uint32_t block_frames;
  int64_t block_media_time;
  float background_db;
  uint8_t background_known;
  float last_levels[4];
  uint32_t blocks_measured;
  float capture_left[kSoundDirectionCapture];
  float capture_right[kSoundDirectionCapture];
  uint32_t captured;
  uint8_t capturing;
  int64_t onset_media_time;
  int64_t last_onset_time;
  double onset_level_db;
  uint64_t frames_fed;
  uint32_t estimates;
  SoundDirectionPublished published;
};

// false (rate 0 stored) for fewer than 2 channels or a rate outside
// 8000..192000 Hz. A spacing outside (0.005, 10) m becomes 0.2 m. Clears
// everything, the published estimate and its count included.
bool sound_direction_init(SoundDirection* estimator, uint32_t rate, uint32_t channels, float spacing);

// Consumes all frames; `media_time` is that of the first (100 ns), negative
// when unknown. Does nothing when not initialised or for a null buffer.
void sound_direction_feed(SoundDirection* estimator, const float* samples, uint32_t frames, int64_t media_time);

// Any thread. false when nothing has been published or a publication ran
// during the copy; true with a consistent copy.
bool sound_direction_read(const SoundDirection* estimator, SoundDirectionResult* out);

// Forgets the current block, the background, the block levels, a capture in
// progress, the last onset and the frames fed; the published estimate stays.
void sound_direction_reset(SoundDirection* estimator);

// Analyses the capture and publishes (the feed calls it).
void sound_direction_estimate(SoundDirection* estimator);

}  // namespace media::audio
