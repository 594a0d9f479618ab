/*
 * The feed writes samples into the capture arrays and sums their energy; each full block goes to
 * end_block, which weighs its level against the background and recent blocks. An onset keeps that
 * block and lets the next land behind it, then sound_direction_estimate turns the pair into one
 * position and publishes it for sound_direction_read. sound_direction_init must succeed first,
 * since the feed ignores samples while the rate is 0.
 */
#include "engine/audio/sound_direction.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace media::audio {
namespace {

constexpr double kSpeedOfSound = 343.0;
constexpr int64_t kOnsetSpacing = 2500000;  // 0.25 s

double clamp(double x, double lo, double hi) { return x < lo ? lo : (x > hi ? hi : x); }

void end_block(SoundDirection* d) {
  const double ms = d->block_energy / (2.0 * d->block_length);
  // Doubling the mean square makes a full-scale sine in both channels read 0 dB (0.5 * 2 = 1); the
  // threshold keeps silence out of the logarithm.
  const double level = ms > 1e-20 ? 10.0 * std::log10(2.0 * ms) : -144.0;
  // Without a media time, the block's start comes from the frames counted before it, so frames_fed
  // may grow only afterwards.
  const int64_t block_time = d->block_media_time >= 0
                                 ? d->block_media_time
                                 : int64_t(d->frames_fed * 10000000ull / d->rate);
  d->frames_fed += d->block_length;
  d->block_energy = 0.0;
  d->block_frames = 0;
  if (d->capturing) {
    d->captured += d->block_length;
    if (d->captured >= 2 * d->block_length) {
      sound_direction_estimate(d);
      d->capturing = 0;
    }
    return;
  }
  double prev = -144.0;
  const uint32_t stored = d->blocks_measured < 4 ? d->blocks_measured : 4;
  for (uint32_t i = 0; i < stored; ++i) {
    if (d->last_levels[i] > prev) prev = d->last_levels[i];
  }
  // Stored after prev is taken; otherwise the block would be compared with itself and never stand
  // 6 dB higher.
  d->last_levels[d->blocks_measured % 4] = float(level);
  if (d->blocks_measured != UINT32_MAX) ++d->blocks_measured;
  if (!d->background_known) {
    d->background_db = float(level);
    d->background_known = 1;
    return;
  }
  // INT64_MIN is tested first because subtracting it would overflow.
  const bool spaced = d->last_onset_time == INT64_MIN || block_time - d->last_onset_time >= kOnsetSpacing;
  // With the background at -50 dB and the loudest of the last four blocks at -45, the level must
  // reach -38: the other limits, -39 and -60, are lower.
  if (level >= d->background_db + 12.0 && level >= prev + 6.0 && level >= -60.0 && spaced) {
    d->capturing = 1;
    // The onset block already lies at the start of the capture arrays, where the feed puts each
    // block while not capturing.
    d->captured = d->block_length;
    d->onset_media_time = d->block_media_time;
    d->onset_level_db = level;
    d->last_onset_time = block_time;
    return;
  }
  // The background creeps up 0.05 dB per block, about 5 dB a second, but drops at once to a
  // quieter block.
  if (level >= d->background_db) {
    d->background_db += 0.05f;
  } else {
    d->background_db = float(level);
  }
}

}  // namespace

bool sound_direction_init(SoundDirection* d, uint32_t rate, uint32_t channels, float spacing) {
  // Stops short of the atomics, which get their own stores; clearing before the argument test
  // leaves rate 0 after a failure.
  std::memset(static_cast<void*>(d), 0, offsetof(SoundDirection, published));
  SoundDirectionPublished& p = d->published;
  p.sequence.store(0);
  p.position.store(0.0f);
  p.level_db.store(-144.0f);
  p.level_difference_db.store(0.0f);
  p.delay_us.store(0.0f);
  p.correlation.store(0.0f);
  p.media_time.store(-1);
  d->block_media_time = -1;
  d->onset_media_time = -1;
  d->last_onset_time = INT64_MIN;
  if (channels < 2 || rate < 8000 || rate > 192000) return false;
  d->rate = rate;
  d->channels = channels;
  d->block_length = rate * 10 / 1000;
  d->spacing = spacing > 0.005f && spacing < 10.0f ? spacing : 0.2f;
  // At 48 kHz and 0.2 m the sound needs 27.99 frames, giving 28 + 2 = 30. The cap of 64 keeps 2 *
  // 64 + 1 lags within corr[129].
  const uint32_t lag = uint32_t(std::ceil(double(d->spacing) / kSpeedOfSound * rate)) + 2;
  d->largest_lag = lag < 64 ? lag : 64;
  return true;
}

void sound_direction_reset(SoundDirection* d) {
  d->block_energy = 0.0;
  d->block_frames = 0;
  d->block_media_time = -1;
  d->background_db = 0.0f;
  d->background_known = 0;
  for (float& l : d->last_levels) l = 0.0f;
  d->blocks_measured = 0;
  d->captured = 0;
  d->capturing = 0;
  // Goes with frames_fed: counted block times restart at 0, and an old onset time ahead of them
  // would hold back new onsets.
  d->last_onset_time = INT64_MIN;
  d->frames_fed = 0;
}

void sound_direction_feed(SoundDirection* d, const float* samples, uint32_t frames, int64_t media_time) {
  if (d->rate == 0 || samples == nullptr) return;
  const uint32_t channels = d->channels;
  for (uint32_t i = 0; i < frames; ++i, samples += channels) {
    const float l = std::isfinite(samples[0]) ? samples[0] : 0.0f;
    const float r = std::isfinite(samples[1]) ? samples[1] : 0.0f;
    if (d->block_frames == 0) {
      d->block_media_time = media_time < 0 ? -1 : media_time + int64_t(uint64_t(i) * 10000000ull / d->rate);
    }
    const uint32_t at = d->capturing ? d->captured + d->block_frames : d->block_frames;
    if (at < kSoundDirectionCapture) {
      d->capture_left[at] = l;
      d->capture_right[at] = r;
    }
    d->block_energy += double(l) * l + double(r) * r;
    if (++d->block_frames == d->block_length) end_block(d);
  }
}

void sound_direction_estimate(SoundDirection* d) {
  const uint32_t n = d->captured < kSoundDirectionCapture ? d->captured : kSoundDirectionCapture;
  const float* L = d->capture_left;
  const float* R = d->capture_right;
  double el = 0.0, er = 0.0;
  for (uint32_t i = 0; i < n; ++i) {
    el += double(L[i]) * L[i];
    er += double(R[i]) * R[i];
  }
  const double diff = clamp(10.0 * std::log10((er + 1e-12) / (el + 1e-12)), -60.0, 60.0);
  // Equal levels give 0; a right channel 6 dB louder gives about 0.41.
  const double level_position = std::atan(std::pow(10.0, diff / 20.0)) * 4.0 / std::numbers::pi - 1.0;
  const double norm = el * er > 1e-20 ? std::sqrt(el * er) : 0.0;
  const int32_t max_lag = int32_t(d->largest_lag);
  double corr[129];
  double best = -2.0;
  int32_t best_lag = -max_lag;
  for (int32_t lag = -max_lag; lag <= max_lag; ++lag) {
    double sum = 0.0;
    const int32_t from = lag < 0 ? -lag : 0;
    const int32_t to = lag > 0 ? int32_t(n) - lag : int32_t(n);
    // A peak at a positive lag means the right channel hears the sound later.
    for (int32_t i = from; i < to; ++i) sum += double(L[i]) * R[i + lag];
    const double c = norm > 0.0 ? sum / norm : 0.0;
    corr[lag + max_lag] = c;
    if (c > best) {
      best = c;
      best_lag = lag;
    }
  }
  double delta = 0.0;
  if (best_lag > -max_lag && best_lag < max_lag) {
    const double cm = corr[best_lag + max_lag - 1], c0 = corr[best_lag + max_lag], cp = corr[best_lag + max_lag + 1];
    const double k = cm - 2.0 * c0 + cp;
    // Vertex of the parabola through the peak and its neighbours: 0.6, 0.9, 0.8 give k = -0.4 and
    // delta = 0.25, towards the higher neighbour.
    if (k < -1e-12) delta = clamp((cm - cp) * 0.5 / k, -0.5, 0.5);
  }
  const double tau = (double(best_lag) + delta) / d->rate;
  // A right channel 14 frames late at 48 kHz and 0.2 m gives about -0.5, left of centre.
  const double time_position = clamp(-tau * kSpeedOfSound / d->spacing, -1.0, 1.0);
  const bool same_side = (time_position > 0.0 && level_position > 0.0) || (time_position < 0.0 && level_position < 0.0);
  const bool use_time =
      best >= 0.5 && (std::fabs(diff) < 3.0 ||
                      (best_lag != 0 && same_side && std::fabs(time_position) > std::fabs(level_position)));
  const double position = clamp(use_time ? time_position : level_position, -1.0, 1.0);

  // Stopping at half the range keeps twice the count from wrapping to 0, which readers take as
  // nothing published.
  if (d->estimates != UINT32_MAX / 2) ++d->estimates;
  SoundDirectionPublished& p = d->published;
  // Exchanges are full barriers: no field store moves outside the odd
  // sequence window.
  p.sequence.exchange(2 * d->estimates - 1);
  p.position.exchange(float(position));
  p.level_db.exchange(float(d->onset_level_db));
  p.level_difference_db.exchange(float(diff));
  p.delay_us.exchange(float(tau * 1e6));
  p.correlation.exchange(float(best));
  p.media_time.exchange(d->onset_media_time);
  p.sequence.exchange(2 * d->estimates);
}

bool sound_direction_read(const SoundDirection* d, SoundDirectionResult* out) {
  const SoundDirectionPublished& p = d->published;
  const uint32_t before = p.sequence.load(std::memory_order_acquire);
  if (before == 0 || (before & 1)) return false;
  SoundDirectionResult r;
  r.position = p.position.load(std::memory_order_acquire);
  r.level_db = p.level_db.load(std::memory_order_acquire);
  r.level_difference_db = p.level_difference_db.load(std::memory_order_acquire);
  r.delay_us = p.delay_us.load(std::memory_order_acquire);
  r.correlation = p.correlation.load(std::memory_order_acquire);
  r.media_time = p.media_time.load(std::memory_order_acquire);
  // A changed sequence means the fields may mix two estimates, so the copy is dropped and *out
  // stays untouched.
  if (p.sequence.load(std::memory_order_acquire) != before) return false;
  r.count = before / 2;
  *out = r;
  return true;
}

}  // namespace media::audio
