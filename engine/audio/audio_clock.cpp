/*
 * Maps the engine clock to media time by following the audio device's position with a smoothed
 * offset and rate. audio_clock_init must come first, then audio_clock_anchor fixes the zero point
 * and audio_clock_update refines the mapping until a hard reject, a run of soft ones or
 * audio_clock_invalidate drops the anchor. The writer works on plain fields and copies them out
 * through publish; the two queries take that copy with read_copy and convert in opposite
 * directions. The queries also read the stale age and horizon straight from params, so params must
 * not change while readers run.
 */
#include "engine/audio/audio_clock.h"

#include <cmath>

namespace media::audio {
namespace {

constexpr double kTicksPerSecond = 10000000.0;
constexpr int kReadTries = 4;

// a - b as f64 without the signed overflow that a plain subtraction of two
// far-apart 64-bit times would have.
double time_difference(int64_t a, int64_t b) {
  const uint64_t ua = static_cast<uint64_t>(a);
  const uint64_t ub = static_cast<uint64_t>(b);
  // The larger value comes first, so unsigned wrap-around leaves the exact magnitude: a = 5 and b
  // = -3 give 5 - (2^64 - 3), which is 8 modulo 2^64.
  if (a >= b) return static_cast<double>(ua - ub);
  return -static_cast<double>(ub - ua);
}

// base + round(value), rounding halves away from zero; false when the value
// is not finite, the rounded value or the sum leaves 64 bits, or the result
// would read as "none".
bool add_rounded(int64_t base, double value, int64_t* out) {
  if (!std::isfinite(value)) return false;
  const double rounded = std::round(value);
  // 2^63 is exactly representable; every double below it in magnitude fits.
  if (rounded >= 9223372036854775808.0 || rounded < -9223372036854775808.0) return false;
  int64_t sum = 0;
  // The cast is defined only because of the range check above; the builtin returns true when the
  // sum overflows.
  if (__builtin_add_overflow(base, static_cast<int64_t>(rounded), &sum)) return false;
  // INT64_MIN is a sum the addition can reach without overflowing, so it needs its own refusal.
  if (sum == kMediaTimeNone) return false;
  *out = sum;
  return true;
}

// Sequence lock, writer side: from s = 4 the sequence reads 5 while the words change and 6
// afterwards. The relaxed load is enough because the writer thread alone changes the sequence.
// Every change readers should see must end in a call here.
void publish(AudioClock* clock) {
  AudioClockPublished& p = clock->published;
  const uint64_t s = p.sequence.load(std::memory_order_relaxed);
  p.sequence.exchange(s + 1);
  p.anchor_media_time.exchange(clock->anchor_media_time);
  p.last_update_time.exchange(clock->last_update_time);
  p.offset.exchange(clock->offset);
  p.rate.exchange(clock->rate);
  p.seek_generation.exchange(clock->seek_generation);
  p.anchored.exchange(clock->anchored);
  p.speed.exchange(clock->speed);
  p.sequence.exchange(s + 2);
}

// A reader's private snapshot of the published words; its contents mean something only after
// read_copy returned true.
struct ClockCopy {
  int64_t anchor_media_time;
  int64_t last_update_time;
  double offset;
  double rate;
  uint64_t seek_generation;
  uint64_t anchored;
  double speed;
};

// false after kReadTries attempts that each met a publication in progress.
bool read_copy(const AudioClock* clock, ClockCopy* copy) {
  const AudioClockPublished& p = clock->published;
  for (int attempt = 0; attempt < kReadTries; ++attempt) {
    const uint64_t before = p.sequence.load(std::memory_order_acquire);
    // An odd sequence means the words are changing now; the attempt is spent without reading them.
    if (before & 1) continue;
    // Acquire loads keep the second sequence load after the data loads.
    copy->anchor_media_time = p.anchor_media_time.load(std::memory_order_acquire);
    copy->last_update_time = p.last_update_time.load(std::memory_order_acquire);
    copy->offset = p.offset.load(std::memory_order_acquire);
    copy->rate = p.rate.load(std::memory_order_acquire);
    copy->seek_generation = p.seek_generation.load(std::memory_order_acquire);
    copy->anchored = p.anchored.load(std::memory_order_acquire);
    copy->speed = p.speed.load(std::memory_order_acquire);
    // An unchanged even sequence proves that no publication overlapped the loads. Otherwise the
    // copy may mix two publications and is read again.
    if (p.sequence.load(std::memory_order_acquire) == before) return true;
  }
  return false;
}

// A hard reject, or a soft reject that reached the limit.
uint32_t unanchor(AudioClock* clock) {
  // The other fields keep their old values; audio_clock_anchor overwrites them before they are
  // used again.
  clock->anchored = 0;
  publish(clock);
  return kAudioClockUnanchored;
}

// Counts a reading that is doubtful but not proof of a break. With a limit of 3, two in a row
// return Rejected and the third unanchors. The last update time stays put, so the gap to the next
// reading keeps growing towards the maximum spacing. The count stops at UINT32_MAX instead of
// wrapping to 0.
uint32_t soft_reject(AudioClock* clock) {
  if (clock->soft_rejects != UINT32_MAX) ++clock->soft_rejects;
  if (clock->soft_rejects < clock->params.reject_limit) return kAudioClockRejected;
  return unanchor(clock);
}

// These bounds protect later divisions: the time constant and the minimum spacing are divisors in
// audio_clock_update, and a drift below 100,000 ppm keeps the rate above 0.9 for
// audio_clock_time_of_media. The negated conditions also turn NaN away.
bool params_valid(const AudioClockParams& p) {
  if (!(std::isfinite(p.time_constant_s) && p.time_constant_s > 0.0)) return false;
  if (!(std::isfinite(p.drift_ppm) && p.drift_ppm > 0.0 && p.drift_ppm < 100000.0)) return false;
  if (p.min_spacing_100ns < 1 || p.max_spacing_100ns < p.min_spacing_100ns) return false;
  if (p.error_bound_100ns < 1 || p.stale_age_100ns < 1 || p.horizon_100ns < 1) return false;
  return p.reject_limit > 0;
}

}  // namespace

// The stale age (250 ms) exceeds the maximum spacing (50 ms), so a copy stays usable between two
// updates at the widest spacing accepted.
AudioClockParams audio_clock_engine_params() {
  AudioClockParams p;
  p.time_constant_s = 0.5;
  p.drift_ppm = 1000.0;
  p.min_spacing_100ns = 20000;
  p.max_spacing_100ns = 500000;
  p.error_bound_100ns = 200000;
  p.stale_age_100ns = 2500000;
  p.horizon_100ns = 20000000;
  p.reject_limit = 3;
  return p;
}

bool audio_clock_init(AudioClock* clock, const AudioClockParams* params) {
  clock->params = *params;
  clock->valid = params_valid(*params) ? 1 : 0;
  clock->anchored = 0;
  clock->anchor_position = 0;
  clock->last_position = 0;
  clock->frequency = 0;
  clock->anchor_media_time = 0;
  clock->last_update_time = 0;
  clock->offset = 0.0;
  clock->rate = 1.0;
  clock->speed = 1.0;
  clock->seek_generation = 0;
  clock->stream_generation = 0;
  clock->soft_rejects = 0;
  // Initialisation happens before any reader is started, yet the words are
  // still stored atomically so that a re-initialisation is no data race.
  AudioClockPublished& p = clock->published;
  // Rate and speed are published as 0 here, yet never divide anything: the queries return while
  // anchored is 0.
  p.sequence.store(0);
  p.anchor_media_time.store(0);
  p.last_update_time.store(0);
  p.offset.store(0.0);
  p.rate.store(0.0);
  p.seek_generation.store(0);
  p.anchored.store(0);
  p.speed.store(0.0);
  return clock->valid != 0;
}

bool audio_clock_anchor(AudioClock* clock, const AudioSinkClock* reading, int64_t media_time,
                        uint32_t seek_generation, double speed) {
  // All checks come before the first write, so a refused call leaves an existing mapping running.
  if (!clock->valid || !reading->valid || reading->device_frequency == 0) return false;
  if (reading->engine_time < 0 || media_time == kMediaTimeNone) return false;
  // Written as a negated range so that NaN is refused too; a speed of 0 would break the division
  // in audio_clock_time_of_media.
  if (!(speed >= 0.25 && speed <= 4.0)) return false;
  clock->anchor_position = reading->device_position;
  clock->last_position = reading->device_position;
  clock->stream_generation = reading->stream_generation;
  clock->frequency = reading->device_frequency;
  clock->anchor_media_time = media_time;
  clock->last_update_time = reading->engine_time;
  clock->offset = 0.0;
  clock->rate = 1.0;
  clock->speed = speed;
  clock->seek_generation = seek_generation;
  clock->soft_rejects = 0;
  clock->anchored = 1;
  publish(clock);
  return true;
}

uint32_t audio_clock_update(AudioClock* clock, const AudioSinkClock* reading) {
  if (!clock->valid) return kAudioClockInvalid;
  if (!clock->anchored) return kAudioClockUnanchored;
  // Positions from another stream generation or frequency cannot be compared with the anchor's.
  // This is tested before the valid flag, so a discontinuity unanchors even when the sink does not
  // vouch for the position.
  if (reading->device_frequency != clock->frequency ||
      reading->stream_generation != clock->stream_generation) {
    return unanchor(clock);
  }
  if (!reading->valid) return soft_reject(clock);
  // Time or position running backwards contradicts the anchor, so it unanchors at once instead of
  // counting as a soft reject.
  if (reading->engine_time < clock->last_update_time ||
      reading->device_position < clock->last_position) {
    return unanchor(clock);
  }
  // Both times are at least the anchor's non-negative time: no overflow.
  const int64_t dt = reading->engine_time - clock->last_update_time;
  // Nothing is stored, so the next spacing is still measured from the last accepted reading, and a
  // run of soft rejects is neither extended nor ended.
  if (dt < clock->params.min_spacing_100ns) return kAudioClockTooSoon;
  if (dt > clock->params.max_spacing_100ns) return unanchor(clock);
  if (reading->device_position == clock->last_position) return soft_reject(clock);

  const double dt_f = static_cast<double>(dt);
  const double predicted = clock->offset + clock->rate * dt_f;
  // Device time since the anchor in 100 ns: 480 units at 48,000 per second give 100,000, or 10 ms.
  // Measuring from the anchor, not the last reading, keeps rounding errors from adding up. The
  // unsigned difference cannot wrap, as positions below the last one were refused above.
  const double measured = static_cast<double>(reading->device_position - clock->anchor_position) /
                          static_cast<double>(clock->frequency) * kTicksPerSecond;
  const double error = measured - predicted;
  if (!std::isfinite(error) ||
      std::fabs(error) > static_cast<double>(clock->params.error_bound_100ns)) {
    return soft_reject(clock);
  }
  // With a 0.5 s time constant and readings 10 ms apart, alpha is exp(-0.02), about 0.980. The
  // offset then takes about 3.9 % of the error, and an error of 1,000 ticks moves the rate by
  // about 3.9 ppm.
  const double alpha = std::exp(-dt_f / (clock->params.time_constant_s * kTicksPerSecond));
  clock->last_update_time = reading->engine_time;
  clock->last_position = reading->device_position;
  clock->soft_rejects = 0;
  // A fading-memory (discounted least-squares) tracker of offset and rate:
  // the gains 1 - alpha^2 and (1 - alpha)^2 weigh readings by their age.
  clock->offset = (1.0 - alpha * alpha) * error + predicted;
  double rate = clock->rate + (1.0 - alpha) * (1.0 - alpha) * error / dt_f;
  const double bound = clock->params.drift_ppm * 1e-6;
  // Keeps a burst of noisy readings from bending the rate: 1000 ppm allows 0.999 to 1.001.
  if (rate < 1.0 - bound) rate = 1.0 - bound;
  if (rate > 1.0 + bound) rate = 1.0 + bound;
  clock->rate = rate;
  publish(clock);
  return kAudioClockOk;
}

void audio_clock_invalidate(AudioClock* clock) {
  clock->anchored = 0;
  publish(clock);
}

uint32_t audio_clock_media_time_at(const AudioClock* clock, int64_t now, AudioClockReading* out) {
  ClockCopy c;
  if (!read_copy(clock, &c)) return kAudioClockBusy;
  if (c.anchored == 0) return kAudioClockNotAnchored;
  // Must precede the unsigned subtraction, which would turn an earlier time into a huge age.
  if (now < c.last_update_time) return kAudioClockInvalid;
  const uint64_t age = static_cast<uint64_t>(now) - static_cast<uint64_t>(c.last_update_time);
  if (age > static_cast<uint64_t>(clock->params.stale_age_100ns)) return kAudioClockStale;
  // Extrapolates device time from the last update, then scales it to media time: offset 100,000,
  // rate 1, age 50,000 and speed 2 give 300,000 ticks past the anchor's media time.
  const double elapsed = (c.rate * static_cast<double>(age) + c.offset) * c.speed;
  int64_t media = 0;
  if (!add_rounded(c.anchor_media_time, elapsed, &media)) return kAudioClockInvalid;
  out->media_time = media;
  out->rate = c.rate;
  out->seek_generation = static_cast<uint32_t>(c.seek_generation);
  out->speed = c.speed;
  return kAudioClockOk;
}

uint32_t audio_clock_time_of_media(const AudioClock* clock, int64_t media_time, int64_t now,
                                   int64_t* due_out, uint32_t* generation_out) {
  if (media_time == kMediaTimeNone) return kAudioClockInvalid;
  ClockCopy c;
  if (!read_copy(clock, &c)) return kAudioClockBusy;
  if (c.anchored == 0) return kAudioClockNotAnchored;
  if (now < c.last_update_time) return kAudioClockInvalid;
  const uint64_t age = static_cast<uint64_t>(now) - static_cast<uint64_t>(c.last_update_time);
  if (age > static_cast<uint64_t>(clock->params.stale_age_100ns)) return kAudioClockStale;
  // The inverse of the mapping in audio_clock_media_time_at: media 300,000 past the anchor at
  // speed 2, offset 100,000 and rate 1 gives x = 50,000 ticks after the last update. x is negative
  // for media that played before that update.
  const double x =
      (time_difference(media_time, c.anchor_media_time) / c.speed - c.offset) / c.rate;
  const double distance = x - static_cast<double>(age);
  // The horizon applies to past and future alike, and the negated comparison refuses NaN.
  if (!(std::fabs(distance) <= static_cast<double>(clock->params.horizon_100ns))) {
    return kAudioClockInvalid;
  }
  int64_t due = 0;
  if (!add_rounded(c.last_update_time, x, &due)) return kAudioClockInvalid;
  *due_out = due;
  *generation_out = static_cast<uint32_t>(c.seek_generation);
  return kAudioClockOk;
}

}  // namespace media::audio
