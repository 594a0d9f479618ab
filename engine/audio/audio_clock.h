// AudioClock: the master clock of playback. It maps the engine clock (100 ns)
// to media time through the audio device's position. One writer thread (the
// media worker, or the host's audio-pump thread) anchors it when sound starts
// and folds device position readings into a smoothed offset and rate; any
// number of reader threads read a published copy through a sequence lock,
// without blocking the writer and without ever seeing a half-written copy.
//
// Thread banner:
//   params, valid, anchored ... rejects   writer only (audio_clock_init,
//                                         _anchor, _update, _invalidate)
//   published copy                        written by the writer with atomic
//                                         exchanges, read by any thread
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace media::audio {

// Media times are signed 100 ns counts; this value means "none".
inline constexpr int64_t kMediaTimeNone = INT64_MIN;

// Results of audio_clock_update and of the two queries.
enum AudioClockStatus : uint32_t {
  kAudioClockOk = 0,
  kAudioClockTooSoon = 1,     // update only: the reading was ignored
  kAudioClockNotAnchored = 1, // queries only
  kAudioClockRejected = 2,    // update only: soft reject, still anchored
  kAudioClockBusy = 2,        // queries only: no consistent copy in 4 tries
  kAudioClockUnanchored = 3,  // update only: not anchored, or unanchored now
  kAudioClockStale = 3,       // queries only
  kAudioClockInvalid = 4,
};

struct AudioClockParams {
  double time_constant_s;       // smoothing filter, seconds (engine value 0.5)
  double drift_ppm;             // rate bound around 1 (engine value 1000)
  int64_t min_spacing_100ns;    // closer updates are ignored (20,000 = 2 ms)
  int64_t max_spacing_100ns;    // a wider gap unanchors (500,000 = 50 ms)
  int64_t error_bound_100ns;    // largest accepted prediction error (200,000)
  int64_t stale_age_100ns;      // readers refuse older copies (2,500,000)
  int64_t horizon_100ns;        // due times further from now are refused (2 s)
  uint32_t reject_limit;        // soft rejects in a row that unanchor (3)
};
static_assert(sizeof(AudioClockParams) == 64);

// The values the player session and the host session both use.
AudioClockParams audio_clock_engine_params();

// One device position reading, produced by the output sink on the writer's
// thread and handed to audio_clock_anchor / audio_clock_update.
struct AudioSinkClock {
  uint64_t device_position;     // position units since the stream started
  uint64_t device_frequency;    // position units per second
  int64_t engine_time;          // engine clock at that position, 100 ns
  uint8_t valid;                // the sink vouches for the position
  uint32_t stream_generation;   // changes at every discontinuity of the sink
};
static_assert(sizeof(AudioSinkClock) == 32);
static_assert(offsetof(AudioSinkClock, valid) == 24);
static_assert(offsetof(AudioSinkClock, stream_generation) == 28);

// Answer of audio_clock_media_time_at.
struct AudioClockReading {
  int64_t media_time;
  double rate;
  uint32_t seek_generation;
  double speed;
};

// The copy readers see. Each word is written with an atomic exchange (a full
// barrier); the sequence is odd while a publication is in progress.
struct alignas(64) AudioClockPublished {
  std::atomic<uint64_t> sequence;
  std::atomic<int64_t> anchor_media_time;
  std::atomic<int64_t> last_update_time;
  std::atomic<double> offset;
  std::atomic<double> rate;
  std::atomic<uint64_t> seek_generation;
  std::atomic<uint64_t> anchored;
  std::atomic<double> speed;
};
static_assert(sizeof(AudioClockPublished) == 64);
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<double>::is_always_lock_free);

struct AudioClock {
  // Writer's state.
  AudioClockParams params;
  uint8_t valid;
  uint8_t anchored;
  uint64_t anchor_position;
  uint64_t last_position;
  uint64_t frequency;
  int64_t anchor_media_time;
  int64_t last_update_time;
  double offset;            // device time since the anchor at the last update, 100 ns
  double rate;              // device time per engine time
  double speed;             // playback speed at the anchor
  uint32_t seek_generation;
  uint32_t stream_generation;
  uint32_t soft_rejects;
  // Readers' copy, on its own cache line.
  AudioClockPublished published;
};
static_assert(offsetof(AudioClock, published) % 64 == 0);

// Writer thread. Copies the parameters and clears everything (published copy
// and sequence included). Returns the new valid flag: true when the time
// constant is finite and > 0, the drift bound finite, > 0 and < 100,000 ppm,
// the minimum spacing >= 1, the maximum spacing >= the minimum, error bound,
// stale age and horizon each >= 1 and the reject limit > 0. An invalid clock
// answers 4 to every update, refuses anchoring and answers 1 to queries.
bool audio_clock_init(AudioClock* clock, const AudioClockParams* params);

// Writer thread. Starts the mapping at the reading (afresh when anchored
// already) and publishes. false, with nothing changed, when the clock is
// invalid, the reading is not valid, its frequency is 0 or its time negative,
// the media time is none, or the speed lies outside 0.25..4.
bool audio_clock_anchor(AudioClock* clock, const AudioSinkClock* reading, int64_t media_time,
                        uint32_t seek_generation, double speed);

// Writer thread. Folds one reading in. Returns 0 accepted, 1 too soon
// (ignored), 2 soft reject (still anchored), 3 not anchored (it was not, or
// this reading unanchored it: a discontinuity, a gap above the maximum
// spacing, or the reject limit reached), 4 invalid clock.
uint32_t audio_clock_update(AudioClock* clock, const AudioSinkClock* reading);

// Writer thread. The sound stopped being a time base: clears the anchored
// flag and publishes.
void audio_clock_invalidate(AudioClock* clock);

// Any thread. The media time playing at engine time `now`: 0 with *out set,
// 1 not anchored, 2 busy (writer mid-publication on 4 tries), 3 stale (the
// last update is older than the stale age), 4 invalid (now before the last
// update, or the result does not fit). *out is written only on 0.
uint32_t audio_clock_media_time_at(const AudioClock* clock, int64_t now, AudioClockReading* out);

// Any thread. The engine time at which `media_time` plays and the seek
// generation of the anchor: 0, or 1, 2, 3 as above, 4 for media time none,
// now before the last update, a due time more than the horizon away from now,
// or a result that does not fit. Outputs are written only on 0.
uint32_t audio_clock_time_of_media(const AudioClock* clock, int64_t media_time, int64_t now,
                                   int64_t* due_out, uint32_t* generation_out);

}  // namespace media::audio
