/*
 * Measures a tone with short silent marks in it: how far the marks stray from a time grid, the
 * tone's frequency in 10 ms windows, and the tone around a splice. Both probes send the first
 * channel through meter_step, which reports a click and gathers zero crossings; the caller then
 * judges the click and closes full windows. SourceProbe keeps its results per speed, AudioProbe
 * keeps recent samples for splices. An init call comes first, and a cut call drops half-finished
 * measurements.
 */
#include "engine/player/audio_probe.h"

#include <cmath>
#include <cstring>

namespace media::player {

namespace {

constexpr float kPeakDecay = 0.99995f;
constexpr float kQuiet = 0.05f;
constexpr float kOnset = 0.25f;
constexpr uint32_t kAfterWindows = 4;

// One sample through the measure both probes take: a decaying peak, the
// quiet run (below 5 % of it) and the length of a run of at least 1 ms that
// ended while its onset (a sample above 25 %) is awaited, and the window's
// zero crossings, placed between the two samples. Answers that run's length
// when this sample is its onset (a click), else 0.
template <typename Probe>
uint32_t meter_step(Probe* p, float x, uint32_t one_ms) {
  uint32_t click = 0;
  const float a = std::fabs(x);
  // At 48 kHz the held peak halves in about 0.29 s, so the thresholds follow a falling level.
  // While the peak is still 0, silence is not counted as quiet, since 0 < 0 is false.
  p->peak = p->peak * kPeakDecay > a ? p->peak * kPeakDecay : a;
  if (a < kQuiet * p->peak) {
    ++p->quiet;
    if (p->quiet >= one_ms) p->window_silent = 1;
  } else {
    // Saved because the onset may come some samples later, after levels between 5 % and 25 % of
    // the peak. A steady tone above about 16 Hz dips for less than 1 ms at its zero crossings and
    // arms nothing.
    if (p->quiet >= one_ms) p->armed = p->quiet;
    p->quiet = 0;
    if (p->armed != 0 && a > kOnset * p->peak) {
      click = p->armed;
      p->armed = 0;
    }
  }
  if (p->window_fill > 0 && ((p->previous < 0.0f) != (x < 0.0f))) {
    // Linear interpolation: with 5 samples in the window, previous 0.3 and x -0.1, the crossing
    // lies at 4 + 0.3 / 0.4 = 4.75. The signs differ, so the divisor is not 0.
    const double at = double(p->window_fill) - 1.0 + double(p->previous) / double(p->previous - x);
    if (p->crossings == 0) p->first_crossing = at;
    p->last_crossing = at;
    ++p->crossings;
  }
  p->previous = x;
  ++p->window_fill;
  return click;
}

uint32_t ms_frames_of(uint32_t rate, uint32_t ms) { return rate * ms / 1000; }
uint32_t ms_frames(const AudioProbe* p, uint32_t ms) { return ms_frames_of(p->rate, ms); }

// Frames of history kept on each side of a splice: 10 ms, within the buffer.
uint32_t splice_half(const AudioProbe* p) {
  const uint32_t h = p->rate / 100;
  return h < kSpliceHistory / 2 ? h : kSpliceHistory / 2;
}

void judge_click(AudioProbe* p, uint32_t run, int64_t time) {
  if (run < ms_frames(p, 6) || run > ms_frames(p, 14)) {
    ++p->unexpected;
    return;
  }
  // The remainder of a negative time is negative in C++, so it is moved into the range from 0 up
  // to the grid.
  int64_t phase = time % kMarkGrid;
  if (phase < 0) phase += kMarkGrid;
  ++p->marks;
  if (p->reference_known == 0) {
    p->reference_known = 1;
    p->reference_phase = phase;
    return;
  }
  // The distance is taken the short way round the grid: on a grid of 100, phases 98 and 3 differ
  // by -95, which becomes 5.
  int64_t d = phase - p->reference_phase;
  if (d > kMarkGrid / 2) d -= kMarkGrid;
  if (d < -kMarkGrid / 2) d += kMarkGrid;
  if (d < 0) d = -d;
  if (d > p->worst) p->worst = d;
}

// Needs at least one counted window after the splice, or the mean would divide by 0;
// audio_probe_clicks waits for four.
void finish_splice(AudioProbe* p) {
  const uint32_t h = splice_half(p);
  const uint32_t m = ms_frames(p, 1) > 0 ? ms_frames(p, 1) : 1;
  SpliceToneRecord r{};
  r.before = p->splice_before;
  r.after = p->after_sum / float(p->after_windows);
  r.pcm_frame = p->splice_frame;
  if (p->around_fill >= m) {
    double energy = 0.0;
    for (uint32_t i = 0; i < m; ++i) energy += double(p->around[i]) * p->around[i];
    double least = energy;
    uint32_t at = 0;
    for (uint32_t i = m; i < p->around_fill; ++i) {
      // Slides a 1 ms window by adding the new sample's energy and removing the oldest, so the
      // quietest spot is found in one pass.
      energy += double(p->around[i]) * p->around[i] - double(p->around[i - m]) * p->around[i - m];
      if (energy < least) {
        least = energy;
        at = i + 1 - m;
      }
    }
    if (r.before > 0.0f) {
      // Distance from the splice, at index h, to the middle of the quietest window, in periods of
      // the earlier tone. With h 480, m 48, at 504, 1250 Hz and 48 kHz it is 48 * 1250 / 48000 =
      // 1.25, stored as 0.25.
      const double periods = (double(at) + m / 2.0 - double(h)) * r.before / p->rate;
      r.quietest = float(periods - std::floor(periods));
    }
  }
  if (p->splice_count < kSpliceToneRecords) p->splices[p->splice_count++] = r;
  p->splice_open = 0;
}

void close_window(AudioProbe* p) {
  float f = 0.0f;
  if (p->window_silent == 0 && p->crossings >= 3 && p->last_crossing > p->first_crossing) {
    // Crossings lie half a period apart: 20 of them spanning 456 frames at 48 kHz give 19 * 0.5 *
    // 48000 / 456 = 1000 Hz. A frequency of 0 marks a window without a usable tone.
    f = float(double(p->crossings - 1) * 0.5 * p->rate / (p->last_crossing - p->first_crossing));
  }
  const uint32_t length = p->window_fill;
  p->windows[p->window_count % kToneWindows] = ToneWindow{p->frame, f};
  ++p->window_count;
  // Only windows that start at least 5 ms after the splice count towards the tone after it.
  if (p->splice_open != 0 && f > 0.0f && p->frame - length >= p->splice_frame + p->rate / 200) {
    p->after_sum += f;
    ++p->after_windows;
  }
  p->window_fill = 0;
  p->crossings = 0;
  p->window_silent = 0;
}

// Index of the record for `speed`, made on first hearing; kSpeedToneRecords
// when all are taken by other speeds.
uint32_t source_record(SourceProbe* p, double speed) {
  // Speeds are stored as float, so the double is narrowed before comparing; otherwise a speed like
  // 1.1 would never match its own record.
  const float f = float(speed);
  for (uint32_t i = 0; i < p->speed_count; ++i) {
    if (p->speeds[i].speed == f) return i;
  }
  if (p->speed_count == kSpeedToneRecords) return kSpeedToneRecords;
  p->speeds[p->speed_count] = SpeedToneRecord{f, 0, 0, 0, 0.0, 0};
  return p->speed_count++;
}

void source_click(SourceProbe* p, uint32_t k, uint32_t run, double speed, int64_t time) {
  SpeedToneRecord& r = p->speeds[k];
  // Converts the run from frames heard to media time: 240 frames at 48 kHz and speed 2 are 5 ms
  // heard and 10 ms of media.
  const double media_ms = double(run) * speed * 1000.0 / double(p->rate);
  if (media_ms < 2.0 || media_ms > 16.0) {
    ++r.quiet_runs;
    return;
  }
  int64_t phase = time % kMarkGrid;
  if (phase < 0) phase += kMarkGrid;
  ++r.marks;
  if (p->reference_known[k] == 0) {
    p->reference_known[k] = 1;
    p->reference_phase[k] = phase;
    return;
  }
  int64_t d = phase - p->reference_phase[k];
  if (d > kMarkGrid / 2) d -= kMarkGrid;
  if (d < -kMarkGrid / 2) d += kMarkGrid;
  if (d < 0) d = -d;
  if (d > r.worst_mark) r.worst_mark = d;
}

// A window holds the tone when its crossings run through at least half of
// it: a burst of noise (the decoder's first frames, before the peak is
// known) is not one.
void source_close_window(SourceProbe* p, uint32_t k, uint32_t window) {
  if (p->window_silent == 0 && p->crossings >= 3 && p->last_crossing - p->first_crossing >= 0.5 * window) {
    p->speeds[k].frequency_sum += double(p->crossings - 1) * 0.5 * p->rate / (p->last_crossing - p->first_crossing);
    ++p->speeds[k].windows;
  }
  p->window_fill = 0;
  p->crossings = 0;
  p->window_silent = 0;
}

}  // namespace

void audio_probe_source_init(SourceProbe* probe, uint32_t rate) {
  std::memset(probe, 0, sizeof(*probe));
  probe->rate = rate != 0 ? rate : 48000;
}

bool audio_probe_source(SourceProbe* p, const float* samples, uint32_t channels, uint32_t frames, int64_t clock_time,
                        double speed) {
  const uint32_t one_ms = ms_frames_of(p->rate, 1);
  const uint32_t window = p->rate / 100;
  const uint32_t k = source_record(p, speed);
  // When no record is left for this speed the whole block is skipped and the meter keeps its
  // state.
  for (uint32_t i = 0; i < frames && k < kSpeedToneRecords; ++i) {
    const float x = samples[uint64_t(i) * channels];
    if (const uint32_t run = meter_step(p, x, one_ms)) {
      source_click(p, k, run, speed, clock_time + int64_t(double(i) * speed * 1e7 / double(p->rate)));
    }
    if (p->window_fill >= window) source_close_window(p, k, window);
  }
  return p->quiet >= one_ms && p->quiet <= ms_frames_of(p->rate, 10);
}

// Drops the quiet run and the window so neither spans a jump. The peak, the records and their
// reference phases stay.
void audio_probe_source_cut(SourceProbe* p) {
  p->quiet = 0;
  p->armed = 0;
  p->window_fill = 0;
  p->crossings = 0;
  p->window_silent = 0;
}

void audio_probe_init(AudioProbe* probe, uint32_t rate) {
  std::memset(probe, 0, sizeof(*probe));
  probe->rate = rate != 0 ? rate : 48000;
}

void audio_probe_clicks(AudioProbe* p, const float* samples, uint32_t channels, uint32_t frames, int64_t first_time) {
  const uint32_t one_ms = ms_frames(p, 1);
  const uint32_t window = p->rate / 100;
  const uint32_t half = splice_half(p);
  for (uint32_t i = 0; i < frames; ++i) {
    const float x = samples[uint64_t(i) * channels];
    if (const uint32_t run = meter_step(p, x, one_ms)) {
      judge_click(p, run, first_time + int64_t(i) * 10000000 / int64_t(p->rate));
    }
    // Counted before the window closes, so a window's end_frame is one past its last sample.
    ++p->frame;
    p->history[p->history_next] = x;
    p->history_next = (p->history_next + 1) % (kSpliceHistory / 2);
    if (p->splice_open != 0 && p->around_fill < 2 * half) p->around[p->around_fill++] = x;
    if (p->window_fill >= window) close_window(p);
    // Windows without a tone are not counted, so a splice stays open until four with a tone have
    // come.
    if (p->splice_open != 0 && p->after_windows >= kAfterWindows && p->around_fill >= 2 * half) finish_splice(p);
  }
}

void audio_probe_cut(AudioProbe* probe) {
  probe->quiet = 0;
  probe->armed = 0;
  probe->window_fill = 0;
  probe->crossings = 0;
  probe->window_silent = 0;
}

void audio_probe_splice(AudioProbe* p, uint64_t fade_frame) {
  // One splice is measured at a time; another that arrives while it is open is ignored.
  if (p->splice_open != 0) return;
  const uint32_t h = splice_half(p);
  p->splice_open = 1;
  p->splice_frame = p->frame;
  p->splice_before = audio_probe_tone_before(p, fade_frame);
  p->after_sum = 0.0f;
  p->after_windows = 0;
  // The 10 ms before the splice end the first half; a splice in the first
  // 10 ms pads the start with silence so the splice stays at the middle.
  const uint32_t have = p->frame < h ? uint32_t(p->frame) : h;
  const uint32_t ring = kSpliceHistory / 2;
  for (uint32_t i = 0; i < h - have; ++i) p->around[i] = 0.0f;
  for (uint32_t i = 0; i < have; ++i) {
    // history_next is the slot after the newest sample. Adding the ring size before subtracting
    // keeps the unsigned index from wrapping below 0.
    p->around[h - have + i] = p->history[(p->history_next + ring - have + i) % ring];
  }
  p->around_fill = h;
}

// Averages up to four of the newest windows that ended by the given frame and hold a tone; 0 means
// there was none.
float audio_probe_tone_before(const AudioProbe* p, uint64_t frame) {
  const uint32_t kept = p->window_count < kToneWindows ? p->window_count : kToneWindows;
  float sum = 0.0f;
  uint32_t n = 0;
  for (uint32_t k = 0; k < kept && n < 4; ++k) {
    const ToneWindow& w = p->windows[(p->window_count - 1 - k) % kToneWindows];
    if (w.end_frame > frame || w.frequency <= 0.0f) continue;
    sum += w.frequency;
    ++n;
  }
  return n > 0 ? sum / float(n) : 0.0f;
}

}  // namespace media::player
