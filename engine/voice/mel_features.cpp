#include "engine/voice/mel_features.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace media::voice {
namespace {

constexpr float kPreEmphasis = 0.97f;
constexpr float kBandFloor = 1e-7f;
constexpr double kLowEdgeHz = 80.0;
constexpr double kHighEdgeHz = 7600.0;
constexpr uint32_t kMelIntervals = kMelBandCount + 1;  // 25 intervals, 26 edges
constexpr float kTrimRange = 5.0f;           // frames within this of the loudest mean are speech
constexpr float kSoftFloorRange = 4.6051702f;  // ln 100: 20 dB under the loudest frame
constexpr uint32_t kTrimMargin = 2;
// Heard over steady noise, the frames around a word sit at the noise's own
// energy, which can lie within kTrimRange of the loudest frame (white noise
// 20 dB under the speech does): trimmed by the loudest frame alone, the word
// would keep a random stretch of noise at each edge. So a frame also has to
// stand kTrimOverNoise above the utterance's noise level, the energy that a
// tenth of its frames lie at or below, when that level lies at least
// kNoiseFloorDepth under the loudest frame (a flatter utterance has no quiet
// part to tell apart). Over a silent edge the level is the band floor and the
// trim is the loudest frame's alone.
constexpr float kTrimOverNoise = 1.0f;
constexpr float kNoiseFloorDepth = 3.0f;
constexpr uint32_t kNoiseQuantile = 10;
constexpr uint32_t kGlobalNormalisationLimit = 71;
constexpr uint32_t kWindowBefore = 35;
constexpr uint32_t kWindowAfter = 36;
constexpr double kTargetDeviation = 4.0;
constexpr double kVarianceFloor = 1e-6;
constexpr float kDeltaScale = 0.3f;

double hz_to_mel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double mel_to_hz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

struct CepstrumTable {
  float values[kCepstrumCount * kMelBandCount];
};

CepstrumTable make_cepstrum_table() {
  CepstrumTable table;
  const double scale = std::sqrt(1.0 / 12.0);
  for (uint32_t k = 0; k < kCepstrumCount; ++k) {
    for (uint32_t b = 0; b < kMelBandCount; ++b) {
      table.values[k * kMelBandCount + b] =
          static_cast<float>(std::cos((b + 0.5) * (k + 1) * std::numbers::pi / kMelBandCount) * scale);
    }
  }
  return table;
}

}  // namespace

const float* cepstrum_table() {
  // A function-local static is initialised exactly once even when several
  // voice threads ask at the same time (C++11 [stmt.dcl]/4).
  static const CepstrumTable table = make_cepstrum_table();
  return table.values;
}

void mel_front_end_init(MelFrontEnd* front_end) {
  for (uint32_t n = 0; n < kMelWindowSamples; ++n) {
    front_end->window[n] =
        static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (n + 0.5) / kMelWindowSamples));
  }
  for (uint32_t k = 0; k < kMelFftSize / 2; ++k) {
    front_end->twiddle_cos[k] = static_cast<float>(std::cos(2.0 * std::numbers::pi * k / kMelFftSize));
    front_end->twiddle_sin[k] = static_cast<float>(std::sin(2.0 * std::numbers::pi * k / kMelFftSize));
  }
  for (uint32_t n = 0; n < kMelFftSize; ++n) {
    uint32_t reversed = 0;
    for (uint32_t bit = 0; bit < 9; ++bit) reversed |= ((n >> bit) & 1u) << (8 - bit);
    front_end->bit_reverse[n] = static_cast<uint16_t>(reversed);
  }
  // Band edges in Hz; the end edges are pinned to their exact frequencies so
  // that the round trip through the mel scale cannot move a bin across them.
  double edges[kMelIntervals + 1];
  const double mel_low = hz_to_mel(kLowEdgeHz);
  const double mel_high = hz_to_mel(kHighEdgeHz);
  for (uint32_t k = 0; k <= kMelIntervals; ++k) {
    edges[k] = mel_to_hz(mel_low + (mel_high - mel_low) * k / kMelIntervals);
  }
  edges[0] = kLowEdgeHz;
  edges[kMelIntervals] = kHighEdgeHz;
  for (uint32_t b = 0; b < kMelBinCount; ++b) {
    const double f = b * static_cast<double>(kMelSampleRate) / kMelFftSize;
    front_end->bin_band[b] = kMelBinOutsideBands;
    front_end->bin_weight[b] = 0.0f;
    if (f < edges[0] || f >= edges[kMelIntervals]) continue;
    uint32_t k = 0;
    while (k + 1 < kMelIntervals && f >= edges[k + 1]) ++k;
    const double t = (f - edges[k]) / (edges[k + 1] - edges[k]);
    if (k == 0) {
      front_end->bin_band[b] = kMelBinBelowFirstBand;
      front_end->bin_weight[b] = static_cast<float>(t);
    } else {
      front_end->bin_band[b] = static_cast<uint8_t>(k - 1);
      front_end->bin_weight[b] = static_cast<float>(1.0 - t);
    }
  }
  mel_front_end_reset(front_end);
}

void mel_front_end_reset(MelFrontEnd* front_end) {
  for (float& sample : front_end->history) sample = 0.0f;
  front_end->write_index = 0;
  front_end->samples_collected = 0;
  front_end->samples_since_frame = 0;
  front_end->predecessor = 0.0f;
  front_end->frames_produced = 0;
  front_end->frames_dropped = 0;
}

uint32_t mel_front_end_feed(MelFrontEnd* front_end, SampleView samples, LogMelFrame* out, uint32_t capacity) {
  uint32_t written = 0;
  for (uint64_t i = 0; i < samples.count; ++i) {
    const float sample = std::isfinite(samples.samples[i]) ? samples.samples[i] : 0.0f;
    // The overwritten sample is the one just before the new oldest sample in
    // the stream: the pre-emphasis predecessor of the window.
    front_end->predecessor = front_end->history[front_end->write_index];
    front_end->history[front_end->write_index] = sample;
    front_end->write_index = (front_end->write_index + 1) % kMelWindowSamples;
    bool due = false;
    if (front_end->samples_collected < kMelWindowSamples) {
      due = ++front_end->samples_collected == kMelWindowSamples;
    } else if (++front_end->samples_since_frame == kMelHopSamples) {
      due = true;
    }
    if (!due) continue;
    front_end->samples_since_frame = 0;
    ++front_end->frames_produced;
    if (out != nullptr && written < capacity) {
      mel_front_end_frame(front_end, &out[written]);
      ++written;
    } else {
      ++front_end->frames_dropped;
    }
  }
  return written;
}

void mel_front_end_frame(const MelFrontEnd* front_end, LogMelFrame* out) {
  float power[kMelBinCount];
  mel_front_end_power_spectrum(front_end, power);
  mel_front_end_bands(front_end, power, out);
}

void mel_front_end_power_spectrum(const MelFrontEnd* front_end, float power[kMelBinCount]) {
  float re[kMelFftSize];
  float im[kMelFftSize];
  for (uint32_t n = 0; n < kMelFftSize; ++n) {
    re[n] = 0.0f;
    im[n] = 0.0f;
  }
  float previous = front_end->predecessor;
  for (uint32_t n = 0; n < kMelWindowSamples; ++n) {
    const float sample = front_end->history[(front_end->write_index + n) % kMelWindowSamples];
    re[front_end->bit_reverse[n]] = (sample - kPreEmphasis * previous) * front_end->window[n];
    previous = sample;
  }
  for (uint32_t size = 2; size <= kMelFftSize; size *= 2) {
    const uint32_t half = size / 2;
    const uint32_t step = kMelFftSize / size;
    for (uint32_t start = 0; start < kMelFftSize; start += size) {
      for (uint32_t j = 0; j < half; ++j) {
        const float wr = front_end->twiddle_cos[j * step];
        const float wi = -front_end->twiddle_sin[j * step];
        const uint32_t a = start + j;
        const uint32_t b = a + half;
        const float tr = wr * re[b] - wi * im[b];
        const float ti = wr * im[b] + wi * re[b];
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
      }
    }
  }
  for (uint32_t b = 0; b < kMelBinCount; ++b) power[b] = re[b] * re[b] + im[b] * im[b];
}

void mel_front_end_bands(const MelFrontEnd* front_end, const float power[kMelBinCount], LogMelFrame* out) {
  float bands[kMelBandCount + 1];  // one spare slot takes the upper share of band 23's last interval
  for (float& band : bands) band = 0.0f;
  for (uint32_t b = 0; b < kMelBinCount; ++b) {
    const uint8_t lower = front_end->bin_band[b];
    if (lower == kMelBinOutsideBands) continue;
    const float weight = front_end->bin_weight[b];
    if (lower == kMelBinBelowFirstBand) {
      bands[0] += weight * power[b];
    } else {
      bands[lower] += weight * power[b];
      bands[lower + 1] += (1.0f - weight) * power[b];
    }
  }
  for (uint32_t k = 0; k < kMelBandCount; ++k) out->values[k] = std::log(bands[k] + kBandFloor);
}

uint32_t cepstral_features(const LogMelFrame* frames, uint32_t count, FeatureFrame* out) {
  if (count < kFeatureMinFrames || count > kFeatureMaxFrames) return 0;
  float energy[kFeatureMaxFrames];
  float loudest = -INFINITY;
  for (uint32_t t = 0; t < count; ++t) {
    float sum = 0.0f;
    for (uint32_t b = 0; b < kMelBandCount; ++b) sum += frames[t].values[b];
    energy[t] = sum / kMelBandCount;
    if (energy[t] > loudest) loudest = energy[t];
  }
  float quiet[kFeatureMaxFrames];
  for (uint32_t t = 0; t < count; ++t) quiet[t] = energy[t] == energy[t] ? energy[t] : -INFINITY;  // NaN sorts nowhere
  float* const at = quiet + count / kNoiseQuantile;
  std::nth_element(quiet, at, quiet + count);
  const float noise = *at;
  float trim_level = loudest - kTrimRange;
  if (noise + kTrimOverNoise > trim_level && noise <= loudest - kNoiseFloorDepth) {
    trim_level = noise + kTrimOverNoise;
  }
  uint32_t first = 0;
  while (first < count && !(energy[first] >= trim_level)) ++first;
  if (first == count) return 0;  // only non-finite energies
  uint32_t last = count - 1;
  while (last > first && !(energy[last] >= trim_level)) --last;
  const uint32_t begin = first > kTrimMargin ? first - kTrimMargin : 0;
  const uint32_t end = last + kTrimMargin < count - 1 ? last + kTrimMargin : count - 1;
  const uint32_t kept = end - begin + 1;
  if (kept < kFeatureMinFrames) return 0;

  const float floor = loudest - kSoftFloorRange;
  const float* table = cepstrum_table();
  // Prefix sums of the raw cepstra and their squares, row 0 all zero.
  double sums[kFeatureMaxFrames + 1][kCepstrumCount];
  double squares[kFeatureMaxFrames + 1][kCepstrumCount];
  for (uint32_t k = 0; k < kCepstrumCount; ++k) {
    sums[0][k] = 0.0;
    squares[0][k] = 0.0;
  }
  for (uint32_t i = 0; i < kept; ++i) {
    const LogMelFrame& frame = frames[begin + i];
    float floored[kMelBandCount];
    for (uint32_t b = 0; b < kMelBandCount; ++b) {
      const float v = frame.values[b];
      const float high = v > floor ? v : floor;
      const float low = v > floor ? floor : v;
      floored[b] = high + std::log1p(std::exp(low - high));
    }
    for (uint32_t k = 0; k < kCepstrumCount; ++k) {
      float c = 0.0f;
      for (uint32_t b = 0; b < kMelBandCount; ++b) c += floored[b] * table[k * kMelBandCount + b];
      out[i].values[k] = c;
      sums[i + 1][k] = sums[i][k] + c;
      squares[i + 1][k] = squares[i][k] + static_cast<double>(c) * c;
    }
  }
  for (uint32_t i = 0; i < kept; ++i) {
    uint32_t low = 0;
    uint32_t high = kept;  // one past the window
    if (kept > kGlobalNormalisationLimit) {
      low = i > kWindowBefore ? i - kWindowBefore : 0;
      high = i + kWindowAfter < kept ? i + kWindowAfter : kept;
    }
    const double n = high - low;
    for (uint32_t k = 0; k < kCepstrumCount; ++k) {
      const double mean = (sums[high][k] - sums[low][k]) / n;
      const double variance = (squares[high][k] - squares[low][k]) / n - mean * mean;
      const double deviation = std::sqrt((variance > 0.0 ? variance : 0.0) + kVarianceFloor);
      out[i].values[k] = static_cast<float>((out[i].values[k] - mean) * kTargetDeviation / deviation);
    }
  }
  feature_deltas(out, kept);
  return kept;
}

void feature_deltas(FeatureFrame* frames, uint32_t count) {
  for (uint32_t t = 0; t < count; ++t) {
    const uint32_t next = t + 1 < count ? t + 1 : count - 1;
    const uint32_t previous = t > 0 ? t - 1 : 0;
    for (uint32_t k = 0; k < kCepstrumCount; ++k) {
      frames[t].values[kCepstrumCount + k] = kDeltaScale * (frames[next].values[k] - frames[previous].values[k]);
    }
  }
}

uint32_t waveform_features(SampleView samples, LogMelFrame* scratch, FeatureFrame* out) {
  MelFrontEnd front_end;
  mel_front_end_init(&front_end);
  const uint32_t frames = mel_front_end_feed(&front_end, samples, scratch, kFeatureMaxFrames);
  if (front_end.frames_dropped > 0) return 0;
  return cepstral_features(scratch, frames, out);
}

}  // namespace media::voice
