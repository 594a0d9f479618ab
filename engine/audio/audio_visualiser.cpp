/*
 * Mixes incoming audio to mono and turns each full hop of 1024 samples into waveform extremes, a
 * level, a peak and 32 band bytes. Construct comes first, then init, since a non-null history is
 * the mark of an initialised record. Update fills the second half of the history and, when it is
 * full, runs the computation and raises ready, which holds off further input until it is cleared.
 * That half then becomes the first, so consecutive spectra overlap by 1024 samples.
 */
#include "engine/audio/audio_visualiser.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace media::audio {
namespace {

// 3 * 2048^2 / 32: a full-scale sine reads 0 dB in its band.
constexpr double kBandScale = 393216.0;

// Clamping first keeps the result within -127..127, so -128 does not occur and both polarities
// scale alike; 0.5 gives 63.5, which rounds away from zero to 64.
int8_t wave_byte(float x) {
  if (x < -1.0f) x = -1.0f;
  if (x > 1.0f) x = 1.0f;
  return static_cast<int8_t>(std::lround(double(x) * 127.0));
}

// Runs in place and expects the input already scattered into bit-reversed order. One 1024-entry
// twiddle table serves every span by striding: half = 1 uses only entry 0, while half = 1024 steps
// through all entries with stride 1.
void fft(AudioVisualiser* v) {
  float* re = v->real;
  float* im = v->imaginary;
  for (uint32_t half = 1; half < kVisualiserSize; half *= 2) {
    const uint32_t stride = kVisualiserSize / (2 * half);
    for (uint32_t k = 0; k < kVisualiserSize; k += 2 * half) {
      for (uint32_t j = 0; j < half; ++j) {
        const float c = v->cosine[j * stride];
        const float s = v->negated_sine[j * stride];  // e^(-i theta) = c + i s
        const uint32_t p = k + j, q = p + half;
        const float tr = re[q] * c - im[q] * s;
        const float ti = re[q] * s + im[q] * c;
        re[q] = re[p] - tr;
        im[q] = im[p] - ti;
        re[p] += tr;
        im[p] += ti;
      }
    }
  }
}

}  // namespace

void visualiser_construct(AudioVisualiser* v) {
  std::memset(v, 0, sizeof(*v));
  v->history = nullptr;
  v->window = nullptr;
  v->cosine = nullptr;
  v->negated_sine = nullptr;
  v->real = nullptr;
  v->imaginary = nullptr;
  v->bit_reversal = nullptr;
}

bool visualiser_init(AudioVisualiser* v, core::Arena* arena, uint32_t rate, uint32_t channels) {
  if (v->history != nullptr) return false;
  if (rate < 8000 || rate > 192000 || channels < 1 || channels > 8 || arena->frozen) return false;
  float* history = core::arena_alloc_array<float>(arena, kVisualiserSize);
  float* window = history ? core::arena_alloc_array<float>(arena, kVisualiserSize) : nullptr;
  float* cosine = window ? core::arena_alloc_array<float>(arena, kVisualiserSize / 2) : nullptr;
  float* sine = cosine ? core::arena_alloc_array<float>(arena, kVisualiserSize / 2) : nullptr;
  float* real = sine ? core::arena_alloc_array<float>(arena, kVisualiserSize) : nullptr;
  float* imaginary = real ? core::arena_alloc_array<float>(arena, kVisualiserSize) : nullptr;
  uint16_t* bits = imaginary ? core::arena_alloc_array<uint16_t>(arena, kVisualiserSize) : nullptr;
  // Each allocation is tried only if the one before succeeded, so testing the last covers all
  // seven. Nothing has been stored in the record yet, so it still counts as uninitialised after a
  // refusal.
  if (bits == nullptr) return false;
  for (uint32_t n = 0; n < kVisualiserSize; ++n) {
    // Dividing by the size rather than size - 1 makes the window periodic: it is 0 at n = 0 and
    // peaks at 1 at n = 1024, where the previous hop meets the current one.
    window[n] = float(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / kVisualiserSize));
    uint32_t r = 0;
    // Mirrors the 11 index bits of a 2048-point transform: 1 becomes 1024 and 3 becomes 1536.
    for (uint32_t bit = 0; bit < 11; ++bit) r |= ((n >> bit) & 1u) << (10 - bit);
    bits[n] = uint16_t(r);
  }
  for (uint32_t j = 0; j < kVisualiserSize / 2; ++j) {
    cosine[j] = float(std::cos(2.0 * std::numbers::pi * j / kVisualiserSize));
    sine[j] = float(-std::sin(2.0 * std::numbers::pi * j / kVisualiserSize));
  }
  v->rate = rate;
  v->channels = channels;
  v->history = history;
  v->window = window;
  v->cosine = cosine;
  v->negated_sine = sine;
  v->real = real;
  v->imaginary = imaginary;
  v->bit_reversal = bits;
  for (uint32_t k = 0; k <= kVisualiserBands; ++k) v->band_edge[k] = visualiser_band_edge(rate, k);
  const double delta = double(rate) / kVisualiserSize;
  for (uint32_t b = 0; b < kVisualiserBands; ++b) {
    // A band owns the bins whose frequency lies in [edge b, edge b + 1). At 48000 Hz bins are
    // 23.4375 Hz apart, so band 0 (40 to about 48.2 Hz) holds just bin 2; being narrow, it is
    // widened to bins 1..3 and shares them with its neighbours.
    int64_t first = int64_t(std::ceil(v->band_edge[b] / delta));
    int64_t end = int64_t(std::ceil(v->band_edge[b + 1] / delta));
    v->band_narrow[b] = 0;
    if (end < first + 3) {
      // Too few bins of its own: three around the band's geometric centre.
      const int64_t c = std::llround(std::sqrt(v->band_edge[b] * v->band_edge[b + 1]) / delta);
      first = c - 1;
      end = c + 2;
      v->band_narrow[b] = 1;
    }
    if (end > 1024) end = 1024;
    v->band_first[b] = uint16_t(first);
    v->band_end[b] = uint16_t(end);
  }
  visualiser_reset(v);
  return true;
}

void visualiser_reset(AudioVisualiser* v) {
  v->frames_in_hop = 0;
  v->ready = 0;
  // The previous hop has to go too, or the next spectrum would still contain sound from before the
  // reset.
  if (v->history != nullptr) std::memset(v->history, 0, kVisualiserSize * sizeof(float));
}

// Accepts input only up to the end of the hop, so callers must use the return value: with 1000
// frames held, a block of 480 yields 24, and the remaining 456 have to be offered again once ready
// is cleared.
uint32_t visualiser_update(AudioVisualiser* v, const float* samples, uint32_t frames, int64_t media_time,
                           uint32_t tag) {
  if (v->ready || samples == nullptr || v->history == nullptr) return 0;
  if (v->frames_in_hop == 0) {
    v->media_time = media_time;
    v->tag = tag;
  }
  uint32_t n = kVisualiserHop - v->frames_in_hop;
  if (frames < n) n = frames;
  const uint32_t channels = v->channels;
  const float scale = float(channels);
  float* out = v->history + kVisualiserHop + v->frames_in_hop;
  for (uint32_t f = 0; f < n; ++f, samples += channels) {
    float sum = 0.0f;
    for (uint32_t c = 0; c < channels; ++c) sum += samples[c];
    out[f] = sum / scale;
  }
  v->frames_in_hop += n;
  if (v->frames_in_hop == kVisualiserHop) {
    visualiser_compute(v);
    v->ready = 1;
    v->frames_in_hop = 0;
    // Must follow the computation, which reads both halves. The two halves do not overlap, so
    // memcpy is enough.
    std::memcpy(v->history, v->history + kVisualiserHop, kVisualiserHop * sizeof(float));
  }
  return n;
}

// Edges grow by a constant ratio: at 48000 Hz the top is 16000 Hz, and edge 16 is 40 * sqrt(400) =
// 800 Hz.
double visualiser_band_edge(uint32_t rate, uint32_t k) {
  const double top = 0.475 * rate < 16000.0 ? 0.475 * rate : 16000.0;
  return 40.0 * std::pow(top / 40.0, double(k) / kVisualiserBands);
}

uint32_t visualiser_band_at_rate(uint32_t rate, double frequency) {
  for (uint32_t b = 0; b < kVisualiserBands; ++b) {
    if (visualiser_band_edge(rate, b) <= frequency && frequency < visualiser_band_edge(rate, b + 1)) return b;
  }
  return kVisualiserBands;
}

uint32_t visualiser_band_of_frequency(const AudioVisualiser* v, double frequency) {
  for (uint32_t b = 0; b < kVisualiserBands; ++b) {
    if (v->band_edge[b] <= frequency && frequency < v->band_edge[b + 1]) return b;
  }
  return kVisualiserBands;
}

void visualiser_compute(AudioVisualiser* v) {
  if (v->history == nullptr) return;
  const float* hop = v->history + kVisualiserHop;
  for (uint32_t c = 0; c < kVisualiserColumns; ++c) {
    // 1024 / 80 is not whole, so columns take 12 or 13 samples; integer division makes each start
    // where the last ended, leaving no gap.
    const uint32_t from = c * kVisualiserHop / kVisualiserColumns;
    const uint32_t to = (c + 1) * kVisualiserHop / kVisualiserColumns;
    float lo = hop[from], hi = hop[from];
    for (uint32_t i = from + 1; i < to; ++i) {
      if (hop[i] < lo) lo = hop[i];
      if (hop[i] > hi) hi = hop[i];
    }
    v->waveform_min[c] = wave_byte(lo);
    v->waveform_max[c] = wave_byte(hi);
  }
  double energy = 0.0;
  float peak = 0.0f;
  for (uint32_t i = 0; i < kVisualiserHop; ++i) {
    energy += double(hop[i]) * hop[i];
    const float m = std::fabs(hop[i]);
    if (m > peak) peak = m;
  }
  const double rms = std::sqrt(energy / kVisualiserHop);
  // The floor avoids the logarithm of zero; silence then clamps to level 0, while an RMS of 0.1
  // (-20 dB) gives 40 / 60, about 0.67.
  const double db = rms > 1e-9 ? 20.0 * std::log10(rms) : -200.0;
  double level = (db + 60.0) / 60.0;
  v->level = float(level < 0.0 ? 0.0 : (level > 1.0 ? 1.0 : level));
  v->peak = peak < 1.0f ? peak : 1.0f;

  for (uint32_t n = 0; n < kVisualiserSize; ++n) {
    const uint32_t at = v->bit_reversal[n];
    v->real[at] = v->history[n] * v->window[n];
    v->imaginary[at] = 0.0f;
  }
  fft(v);
  for (uint32_t b = 0; b < kVisualiserBands; ++b) {
    double power = 0.0;
    for (uint32_t k = v->band_first[b]; k < v->band_end[b]; ++k) {
      power += double(v->real[k]) * v->real[k] + double(v->imaginary[k]) * v->imaginary[k];
    }
    const double band_db = power > 0.0 ? 10.0 * std::log10(power / kBandScale) : -200.0;
    // Maps -72..+6 dB onto 0..255, so a band at 0 dB reads 235 and leaves headroom for louder
    // ones.
    double t = (band_db + 72.0) / 78.0;
    t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
    v->band[b] = uint8_t(std::lround(t * 255.0));
  }
}

}  // namespace media::audio
