// What the media worker hears of its own output, for the track self-tests:
// the time marks of a test tone (a short silence, then the tone again, once
// every 250 ms of media time), the tone's frequency from its zero crossings,
// and what happened around an audio track splice. Plain records written by
// the worker alone and read after it stopped; nothing is allocated.
#pragma once
#include <cstdint>

namespace media::player {

inline constexpr int64_t kMarkGrid = 2500000;       // 250 ms, 100 ns
inline constexpr uint32_t kToneWindows = 16;        // 10 ms windows kept
inline constexpr uint32_t kSpliceHistory = 4096;    // samples around a splice (both sides)
inline constexpr uint32_t kSpliceToneRecords = 16;
inline constexpr uint32_t kSpeedToneRecords = 8;

struct ToneWindow {
  uint64_t end_frame;  // output frame just past the window
  float frequency;     // Hz; 0 when the window held a silence or too few crossings
};

struct SpliceToneRecord {
  float before, after;  // Hz
  float quietest;       // where the quietest 1 ms lies, as a fraction of the old tone's period from the splice
  uint64_t pcm_frame;   // the first output frame of the new track
};

// The tone heard while the output played at one speed: 10 ms windows that
// held a tone and the sum of their frequencies, the time marks found with
// the worst one's distance from the first mark's place on the grid, and the
// other silences.
struct SpeedToneRecord {
  float speed;
  uint32_t windows, marks, quiet_runs;
  double frequency_sum;  // Hz
  int64_t worst_mark;    // 100 ns
};

struct AudioProbe {
  uint32_t rate;
  // Clicks: a decaying peak, the current quiet run (frames below 5 % of
  // the peak) and the length of a run of at least 1 ms that ended while
  // its onset (a sample above 25 %) is awaited.
  float peak;
  uint32_t quiet;
  uint32_t armed;
  uint8_t reference_known;
  int64_t reference_phase;  // the first mark's place on the grid
  uint32_t marks;
  int64_t worst;            // largest |phase - reference|, wrapped to +-125 ms
  uint32_t unexpected;      // silences of 1 ms or more that were no mark
  // Zero crossings of the window in progress.
  uint64_t frame;           // output frames seen
  uint32_t window_fill;
  uint32_t crossings;
  double first_crossing, last_crossing;  // frames into the window
  float previous;
  uint8_t window_silent;
  ToneWindow windows[kToneWindows];
  uint32_t window_count;    // all windows closed, the ring holds the newest 16
  // The splice being measured: the samples of the last half of the history
  // before it, then as many after it; the tone before is taken at the start.
  float history[kSpliceHistory / 2];
  uint32_t history_next;
  uint8_t splice_open;
  uint64_t splice_frame;
  float splice_before;
  float around[kSpliceHistory];
  uint32_t around_fill;
  float after_sum;
  uint32_t after_windows;
  SpliceToneRecord splices[kSpliceToneRecords];
  uint32_t splice_count;
};

// The speed test's ear on the decoded sound before the effects: after the
// stretcher, so one frame is one frame of the clock, and the media time of
// each is the clock's. A time mark is a silence whose length in media time
// (its frames times the speed) lies between 2 and 16 ms: the stretcher's
// overlapping windows blur a mark's edges into the tone, so less of it stays
// quiet than the clip holds. Each speed heard keeps its own record, the
// first mark at that speed being the place the others are measured from.
struct SourceProbe {
  uint32_t rate;
  float peak;
  uint32_t quiet;   // frames below 5 % of the peak
  uint32_t armed;   // a run of 1 ms or more that ended, its onset awaited
  uint32_t window_fill;
  uint32_t crossings;
  double first_crossing, last_crossing;
  float previous;
  uint8_t window_silent;
  uint8_t reference_known[kSpeedToneRecords];
  int64_t reference_phase[kSpeedToneRecords];
  SpeedToneRecord speeds[kSpeedToneRecords];
  uint32_t speed_count;
};

void audio_probe_init(AudioProbe* probe, uint32_t rate);

// The first channel of `frames` frames of `channels` interleaved output
// samples, the first of which plays media time `first_time` (100 ns).
void audio_probe_clicks(AudioProbe* probe, const float* samples, uint32_t channels, uint32_t frames,
                        int64_t first_time);

void audio_probe_source_init(SourceProbe* probe, uint32_t rate);

// The first channel of `frames` frames of `channels` interleaved samples
// about to enter the effects, the first of which the clock places at media
// time `clock_time` (100 ns), played at `speed`. Answers whether the quiet
// run in progress at the end lies between 1 and 10 ms. A ninth speed is
// not measured.
bool audio_probe_source(SourceProbe* probe, const float* samples, uint32_t channels, uint32_t frames,
                        int64_t clock_time, double speed);

// A seek or a flush: the runs and the window in progress start again.
void audio_probe_source_cut(SourceProbe* probe);

// The output is no longer one stream (a seek or a flush): a silence that
// spans the cut is none the listener hears, so the runs start again.
void audio_probe_cut(AudioProbe* probe);

// A splice at the output frame the probe sees next. `fade_frame` is the
// frame where the old track began to fade: the tone before is taken from
// the windows that ended by then. No record while one is still measured.
void audio_probe_splice(AudioProbe* probe, uint64_t fade_frame);

// The mean frequency of the windows in the ring that ended at or before
// `frame` (at most four, newest first); 0 when none held a tone.
float audio_probe_tone_before(const AudioProbe* probe, uint64_t frame);

}  // namespace media::player
