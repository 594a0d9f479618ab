#include "engine/audio/spectrum_analyser.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "engine/audio/audio_fx_kernels.h"

namespace media::audio {

const float kSpectrumBandCentres[kSpectrumBands] = {31.5f, 63.0f,   125.0f,  250.0f,  500.0f,
                                                    1000.0f, 2000.0f, 4000.0f, 8000.0f, 16000.0f};

namespace {

// 3 * 4096^2 / 32: a full-scale sine reads 0 dB in the band that holds it
// (the Hann window's power gain is 3/8, a sine's power 1/2, both bins).
constexpr double kLevelScale = 1572864.0;
constexpr uint32_t kMaxCandidates = 8;

// The first bin from `first` on that is not below `limit` Hz (bin times
// delta, as the band sums test it), at most the bin count: found near the
// quotient, then settled by the sums' own test.
uint32_t end_bin(uint32_t first, double delta, double limit) {
  double guess = std::ceil(limit / delta);
  if (!(guess > first)) guess = first;
  uint32_t bin = guess < double(kSpectrumBins) ? uint32_t(guess) : kSpectrumBins;
  while (bin > first && !(double(bin - 1) * delta < limit)) --bin;
  while (bin < kSpectrumBins && bin * delta < limit) ++bin;
  return bin;
}

double level_db(double power) { return 10.0 * std::log10(power / kLevelScale + 1e-20); }

double smooth_step(double t) {
  if (t < 0.0) t = 0.0;
  if (t > 1.0) t = 1.0;
  return t * t * (3.0 - 2.0 * t);
}

void clear_track(TonalTrack* t) {
  t->frequency = 0.0f;
  t->level = -144.0f;
  t->prominence = 0.0f;
  t->frequency_deviation = 0.0f;
  t->level_deviation = 0.0f;
  t->hits = 0;
  t->misses = 0;
  t->active = 0;
  t->stable = 0;
}

void analyse_bands(SpectrumAnalyser* a) {
  const double delta = double(a->rate) / kSpectrumSize;
  double best = -1e30;
  uint32_t loudest = kSpectrumNoBand;
  for (uint32_t k = 0; k < kSpectrumBands; ++k) {
    const double centre = kSpectrumBandCentres[k];
    if (centre * 1.2 >= a->rate / 2.0) {
      a->band_level[k] = -144.0f;
      continue;
    }
    const uint32_t first = uint32_t(std::ceil((centre / 1.41421356) / delta));
    const uint32_t end = end_bin(first, delta, centre * 1.41421356);
    double sum = 0.0;
    for (uint32_t bin = first; bin < end; ++bin) sum += a->power[bin];
    a->band_level[k] = float(level_db(sum));
    if (a->band_level[k] > best) {
      best = a->band_level[k];
      loudest = k;
    }
  }
  a->loudest_band = best > -90.0 ? loudest : kSpectrumNoBand;
}

void analyse_speech(SpectrumAnalyser* a) {
  const double e1 = spectrum_band_energy(a, 300.0, 3400.0);
  const double top = 0.45 * a->rate < 8000.0 ? 0.45 * a->rate : 8000.0;
  const double e2 = spectrum_band_energy(a, 300.0, top);
  double level = level_db(e1);
  if (level < -90.0) level = -90.0;
  a->speech_history[a->speech_history_count % kSpectrumSpeechHistory] = float(level);
  if (a->speech_history_count != UINT32_MAX) ++a->speech_history_count;
  const uint32_t stored = a->speech_history_count < kSpectrumSpeechHistory ? a->speech_history_count
                                                                            : kSpectrumSpeechHistory;
  double mean = 0.0;
  for (uint32_t i = 0; i < stored; ++i) mean += a->speech_history[i];
  mean /= stored;
  double variance = 0.0;
  for (uint32_t i = 0; i < stored; ++i) {
    const double d = a->speech_history[i] - mean;
    variance += d * d;
  }
  const double sigma = std::sqrt(variance / stored);
  const double share = e2 > 0.0 ? e1 / e2 : 0.0;
  const double target = smooth_step((share - 0.5) / 0.3) * smooth_step((sigma - 2.0) / 3.0) *
                        smooth_step((mean + 65.0) / 10.0);
  a->speech_presence += float((target - a->speech_presence) * a->presence_smoothing);
}

struct Candidate {
  float frequency;
  float level;
  float prominence;
};

// The element at position count / 2 in ascending order (at most 42 values);
// a partial selection, since noise brings hundreds of peaks per analysis.
double median_by_selection(double* v, uint32_t count) {
  const uint32_t want = count / 2;
  std::nth_element(v, v + want, v + count);
  return v[want];
}

// A bin's level, computed when first asked for.
struct BinLevels {
  const float* power;
  double db[kSpectrumBins];
  bool known[kSpectrumBins];
  double at(int64_t i) {
    if (!known[i]) {
      db[i] = level_db(power[i]);
      known[i] = true;
    }
    return db[i];
  }
};

uint32_t find_candidates(const SpectrumAnalyser* a, Candidate* kept) {
  const double delta = double(a->rate) / kSpectrumSize;
  const int64_t low_bin = int64_t(std::floor(30.0 / delta)) > 3 ? int64_t(std::floor(30.0 / delta)) : 3;
  const double top_hz = 0.45 * a->rate < 16000.0 ? 0.45 * a->rate : 16000.0;
  int64_t high_bin = int64_t(std::floor(top_hz / delta));
  if (high_bin > 2045) high_bin = 2045;
  uint32_t count = 0;
  // Noise has hundreds of local maxima per analysis, and each looks at 42
  // neighbours: levels are taken only where a comparison in power cannot
  // settle the question, with margins far beyond the rounding of the
  // logarithms, so every decision is the one the levels give.
  BinLevels levels;
  levels.power = a->power;
  std::memset(levels.known, 0, sizeof levels.known);
  const float* p = a->power;
  // Local maxima 32 bins at a time, so noise's random peaks cost no
  // mispredicted branch each.
  for (int64_t base = low_bin + 1; base < high_bin; base += 32) {
    uint32_t peaks = 0;
    if (base + 32 < int64_t(kSpectrumBins)) {
      peaks = fx_kernels::local_maxima(p, uint32_t(base));
    } else {
      for (int64_t i = 0; i < 32 && base + i + 1 < int64_t(kSpectrumBins); ++i)
        peaks |= uint32_t(p[base + i] > p[base + i - 1] && p[base + i] >= p[base + i + 1]) << i;
    }
    if (high_bin - base < 32) peaks &= (1u << (high_bin - base)) - 1;
    for (; peaks != 0; peaks &= peaks - 1) {
      const int64_t b = base + __builtin_ctz(peaks);
      // level_db(sum) < -70 dB is sum / kLevelScale + 1e-20 < 1e-7; the 1e-20
      // is far inside the margins.
      const double three = double(p[b - 1]) + p[b] + p[b + 1];
      if (three < 1e-7 * kLevelScale * (1.0 - 1e-9)) continue;
      if (!(three > 1e-7 * kLevelScale * (1.0 + 1e-9)) && level_db(three) < -70.0) continue;
      const int64_t lo = b - 24 > 0 ? b - 24 : 0;
      const int64_t hi = b + 24 < 2048 ? b + 24 : 2048;
      // When at least half the neighbours lie within 15 dB of the peak, the
      // median does too: no need to select it. A neighbour certainly within
      // 15 dB when its power exceeds 10^-1.5 of the peak's (with the level
      // scale's 1e-20 floor) by a margin.
      {
        const double certain = 0.031622776601683794 * (double(p[b]) + 1e-20 * kLevelScale) * (1.0 + 1e-6);
        // One float above the rounded value (a positive finite one here: a
        // local maximum is above its neighbour), so a power above it is
        // above `certain` however the rounding went; no branch on which way.
        float threshold = float(certain);
        uint32_t bits;
        std::memcpy(&bits, &threshold, sizeof bits);
        ++bits;
        std::memcpy(&threshold, &bits, sizeof bits);
        const int64_t gap_lo = b - 3 > lo ? b - 3 : lo;
        const int64_t gap_hi = b + 3 < hi ? b + 3 : hi;
        const uint32_t total = uint32_t(hi - lo + 1) - uint32_t(gap_hi - gap_lo + 1);
        uint32_t above = b >= 24 && b + 27 < int64_t(kSpectrumBins)
                             ? fx_kernels::count_above_around(p + b, threshold)
                             : fx_kernels::count_above(p + lo, uint32_t(gap_lo - lo), threshold) +
                                   fx_kernels::count_above(p + gap_hi + 1, uint32_t(hi - gap_hi), threshold);
        if (total >= 8 && above >= total - total / 2) continue;
        const double floor_db = levels.at(b) - 15.0;
        above = 0;
        for (int64_t i = lo; i <= hi; ++i) {
          if (i >= b - 3 && i <= b + 3) continue;
          above += levels.at(i) > floor_db;
        }
        if (total >= 8 && above >= total - total / 2) continue;
      }
      double around[49];
      uint32_t n = 0;
      for (int64_t i = lo; i <= hi; ++i) {
        if (i >= b - 3 && i <= b + 3) continue;
        around[n++] = levels.at(i);
      }
      if (n < 8) continue;
      const double prominence = levels.at(b) - median_by_selection(around, n);
      if (prominence < 15.0) continue;
      const float phase = std::atan2(a->imaginary[b], a->real[b]);
      const float previous = std::atan2(a->previous_imaginary[b], a->previous_real[b]);
      double dphi = double(phase) - previous - 2.0 * std::numbers::pi * double(b) * kSpectrumHop / kSpectrumSize;
      dphi = std::remainder(dphi, 2.0 * std::numbers::pi);
      const double f = (double(b) + dphi * kSpectrumSize / (2.0 * std::numbers::pi * kSpectrumHop)) * delta;
      if (!(f > 20.0 && f < a->rate / 2.0)) continue;
      const double level = level_db(three);
      // Descending by prominence; equal prominences keep their order.
      uint32_t at = count;
      while (at > 0 && prominence > kept[at - 1].prominence) --at;
      if (at >= kMaxCandidates) continue;
      const uint32_t last = count < kMaxCandidates ? count : kMaxCandidates - 1;
      for (uint32_t i = last; i > at; --i) kept[i] = kept[i - 1];
      kept[at] = {float(f), float(level), float(prominence)};
      if (count < kMaxCandidates) ++count;
    }
  }
  return count;
}

void update_tracks(SpectrumAnalyser* a, const Candidate* kept, uint32_t count) {
  bool matched[kSpectrumTracks] = {};
  const float smoothing = a->track_smoothing;
  for (uint32_t c = 0; c < count; ++c) {
    const Candidate& cand = kept[c];
    int best = -1;
    float nearest = 3.0f;
    for (uint32_t t = 0; t < kSpectrumTracks; ++t) {
      const TonalTrack& tr = a->tracks[t];
      if (!tr.active || matched[t]) continue;
      const float d = std::fabs(cand.frequency - tr.frequency);
      if (d < nearest) {
        nearest = d;
        best = int(t);
      }
    }
    if (best >= 0) {
      TonalTrack& tr = a->tracks[best];
      tr.frequency_deviation += (std::fabs(cand.frequency - tr.frequency) - tr.frequency_deviation) * smoothing;
      tr.level_deviation += (std::fabs(cand.level - tr.level) - tr.level_deviation) * smoothing;
      tr.frequency += 0.25f * (cand.frequency - tr.frequency);
      tr.level += 0.25f * (cand.level - tr.level);
      tr.prominence = cand.prominence;
      if (tr.hits != UINT32_MAX) ++tr.hits;
      tr.misses = 0;
      if (tr.hits >= a->hops_per_2s) {
        tr.stable = tr.stable ? (tr.frequency_deviation < 2.0f && tr.level_deviation < 6.0f)
                              : (tr.frequency_deviation < 1.0f && tr.level_deviation < 3.0f);
      } else {
        tr.stable = 0;
      }
      matched[best] = true;
      continue;
    }
    int slot = -1;
    for (uint32_t t = 0; t < kSpectrumTracks && slot < 0; ++t) {
      if (!a->tracks[t].active) slot = int(t);
    }
    if (slot < 0) {
      int64_t worst = -1;
      for (uint32_t t = 0; t < kSpectrumTracks; ++t) {
        const TonalTrack& tr = a->tracks[t];
        if (tr.stable || matched[t]) continue;
        const int64_t score = int64_t(tr.misses) * 100000 - int64_t(tr.hits);
        if (score >= 0 && score > worst) {
          worst = score;
          slot = int(t);
        }
      }
    }
    if (slot < 0) continue;
    TonalTrack& tr = a->tracks[slot];
    tr.active = 1;
    tr.stable = 0;
    tr.hits = 1;
    tr.misses = 0;
    tr.frequency = cand.frequency;
    tr.level = cand.level;
    tr.prominence = cand.prominence;
    tr.frequency_deviation = 1.0f;
    tr.level_deviation = 1.0f;
    matched[slot] = true;
  }
  for (uint32_t t = 0; t < kSpectrumTracks; ++t) {
    TonalTrack& tr = a->tracks[t];
    if (!tr.active || matched[t]) continue;
    ++tr.misses;
    if (tr.misses > a->hops_per_1s) clear_track(&tr);
  }
}

}  // namespace

void spectrum_analyser_construct(SpectrumAnalyser* a) {
  std::memset(a, 0, sizeof(*a));
  for (float& level : a->band_level) level = -144.0f;
  for (TonalTrack& t : a->tracks) clear_track(&t);
  a->loudest_band = kSpectrumNoBand;
}

bool spectrum_analyser_init(SpectrumAnalyser* a, uint32_t rate) {
  if (rate < 8000 || rate > 192000) return false;
  a->rate = rate;
  for (uint32_t n = 0; n < kSpectrumSize; ++n) {
    a->window[n] = float(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / kSpectrumSize));
    uint32_t r = 0;
    for (uint32_t bit = 0; bit < 12; ++bit) r |= ((n >> bit) & 1u) << (11 - bit);
    a->bit_reversal[n] = uint16_t(r);
  }
  for (uint32_t j = 0; j < kSpectrumSize / 2; ++j) {
    a->cosine[j] = float(std::cos(2.0 * std::numbers::pi * j / kSpectrumSize));
    a->sine[j] = float(std::sin(2.0 * std::numbers::pi * j / kSpectrumSize));
  }
  a->stage_cosine[0] = a->stage_sine[0] = 0.0f;
  for (uint32_t half = 1; half < kSpectrumSize; half *= 2) {
    for (uint32_t j = 0; j < half; ++j) {
      a->stage_cosine[half + j] = a->cosine[j * (kSpectrumSize / (2 * half))];
      a->stage_sine[half + j] = a->sine[j * (kSpectrumSize / (2 * half))];
    }
  }
  a->hops_per_2s = (2 * rate + kSpectrumHop - 1) / kSpectrumHop;
  a->hops_per_1s = (rate + kSpectrumHop - 1) / kSpectrumHop;
  const double hop_seconds = double(kSpectrumHop) / rate;
  a->presence_smoothing = float(1.0 - std::exp(-hop_seconds / 0.15));
  a->track_smoothing = float(1.0 - std::exp(-2.0 * hop_seconds));
  spectrum_analyser_reset(a);
  return true;
}

void spectrum_analyser_reset(SpectrumAnalyser* a) {
  std::memset(a->ring, 0, sizeof(a->ring));
  std::memset(a->previous_real, 0, sizeof(a->previous_real));
  std::memset(a->previous_imaginary, 0, sizeof(a->previous_imaginary));
  a->frames_since_hop = 0;
  a->analyses = 0;
  a->analyses_total = 0;
  a->speech_history_count = 0;
  a->speech_presence = 0.0f;
  a->loudest_band = kSpectrumNoBand;
  for (float& level : a->band_level) level = -144.0f;
  for (float& h : a->speech_history) h = -90.0f;
  for (TonalTrack& t : a->tracks) clear_track(&t);
}

uint32_t spectrum_analyser_feed(SpectrumAnalyser* a, const float* samples, uint32_t frames,
                                uint32_t channels, bool* ready) {
  *ready = false;
  if (a->rate == 0 || samples == nullptr || channels == 0) return frames;
  uint32_t n = kSpectrumHop - a->frames_since_hop;
  if (frames < n) n = frames;
  const float scale = float(channels);
  for (uint32_t f = 0; f < n; ++f, samples += channels) {
    float sum = 0.0f;
    for (uint32_t c = 0; c < channels; ++c) {
      if (std::isfinite(samples[c])) sum += samples[c];
    }
    a->ring[a->write_index] = sum / scale;
    a->write_index = (a->write_index + 1) & (kSpectrumSize - 1);
  }
  a->frames_since_hop += n;
  if (a->frames_since_hop == kSpectrumHop) {
    a->frames_since_hop = 0;
    *ready = true;
  }
  return n;
}

void audio_spectrum_analyse(SpectrumAnalyser* a) {
  if (a->rate == 0) return;
  ++a->analyses;
  ++a->analyses_total;
  // The windowed input oldest first (the ring from its write index on, then
  // its start), parked in the imaginary array; then into bit-reversed order,
  // which is its own inverse, so the stores run in order.
  {
    float* windowed = a->imaginary;
    const uint32_t tail = kSpectrumSize - a->write_index;
    for (uint32_t n = 0; n < tail; ++n) windowed[n] = a->ring[a->write_index + n] * a->window[n];
    for (uint32_t n = tail; n < kSpectrumSize; ++n) windowed[n] = a->ring[n - tail] * a->window[n];
    for (uint32_t m = 0; m < kSpectrumSize; ++m) a->real[m] = windowed[a->bit_reversal[m]];
  }
  std::memset(a->imaginary, 0, sizeof a->imaginary);
  fx_kernels::fft_run(a->real, a->imaginary, a->stage_cosine, a->stage_sine, kSpectrumSize);
  // 2048 bins in a loop of whole vectors, then the last.
  for (uint32_t b = 0; b < kSpectrumSize / 2; ++b) {
    a->power[b] = a->real[b] * a->real[b] + a->imaginary[b] * a->imaginary[b];
  }
  {
    const uint32_t b = kSpectrumSize / 2;
    a->power[b] = a->real[b] * a->real[b] + a->imaginary[b] * a->imaginary[b];
  }
  analyse_bands(a);
  analyse_speech(a);
  if (a->analyses >= 2) {
    Candidate kept[kMaxCandidates];
    const uint32_t count = find_candidates(a, kept);
    update_tracks(a, kept, count);
  }
  std::memcpy(a->previous_real, a->real, sizeof(a->previous_real));
  std::memcpy(a->previous_imaginary, a->imaginary, sizeof(a->previous_imaginary));
}

double spectrum_band_energy(const SpectrumAnalyser* a, double low, double high) {
  const double delta = double(a->rate) / kSpectrumSize;
  uint32_t bin = uint32_t(std::ceil(low / delta));
  if (bin >= kSpectrumBins) return 0.0;
  const uint32_t end = end_bin(bin, delta, high);
  double sum = 0.0;
  for (; bin < end; ++bin) sum += a->power[bin];
  return sum;
}

}  // namespace media::audio
