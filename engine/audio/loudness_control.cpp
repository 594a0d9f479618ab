#include "engine/audio/loudness_control.h"

#include <cmath>
#include <cstring>

namespace media::audio {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kLimitCeiling = 0.8912509f;  // -1 dBTP

float g_peak_table[4][12];
// By tap, tap 11 first (to run over oldest-first history), the four phases
// side by side so one pass computes all of them.
alignas(16) float g_peak_taps[12][4];

struct TablePreload {
  TablePreload() { true_peak_table_init(); }
} g_table_preload;

float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

float loudness_of(double mean) {
  return mean > 1e-15 ? static_cast<float>(10.0 * std::log10(mean) - 0.691) : kLoudnessUnmeasured;
}

// One frame through a meter; `frame` points at `stride`-wide interleaved data.
inline void meter_frame(LoudnessMeter* m, const float* frame) {
  for (uint32_t c = 0; c < m->channels; ++c) {
    const float x = frame[c];
    const float peak = true_peak_sample(&m->peak_state[c], x);
    if (peak > m->block_peak) m->block_peak = peak;
    if (m->weight[c] == 0.0f) continue;
    const double in = static_cast<double>(x) + 1e-20;
    double* s = m->pre_state[c];
    const double p = m->pre_b0 * in + s[0];
    s[0] = m->pre_b1 * in - m->pre_a1 * p + s[1];
    s[1] = m->pre_b2 * in - m->pre_a2 * p;
    double* h = m->hp_state[c];
    const double y = m->hp_b0 * p + h[0];
    h[0] = m->hp_b1 * p - m->hp_a1 * y + h[1];
    h[1] = m->hp_b2 * p - m->hp_a2 * y;
    m->block_sum += static_cast<double>(m->weight[c]) * y * y;
  }
  if (++m->block_frames < m->block_length) return;
  m->block_energy[m->ring_index] = m->block_sum / static_cast<double>(m->block_length);
  m->block_peaks[m->ring_index] = m->block_peak;
  m->ring_index = (m->ring_index + 1) % kLoudnessBlocks;
  if (m->blocks_stored < kLoudnessBlocks) ++m->blocks_stored;
  m->block_sum = 0.0;
  m->block_frames = 0;
  m->block_peak = 0.0f;
  const uint32_t momentary_blocks = m->blocks_stored < 4 ? m->blocks_stored : 4;
  double momentary = 0.0;
  double short_term = 0.0;
  for (uint32_t k = 0; k < m->blocks_stored; ++k) {
    const double e = m->block_energy[(m->ring_index + kLoudnessBlocks - 1 - k) % kLoudnessBlocks];
    if (k < momentary_blocks) momentary += e;
    short_term += e;
  }
  m->momentary = loudness_of(momentary / momentary_blocks);
  m->short_term = loudness_of(short_term / m->blocks_stored);
}

}  // namespace

void true_peak_table_init() {
  for (int p = 0; p < 4; ++p) {
    double raw[12];
    double sum = 0.0;
    for (int k = 0; k < 12; ++k) {
      const double n = 4.0 * k + p;
      const double y = (n - 23.5) / 4.0;
      const double sinc = std::sin(kPi * y) / (kPi * y);
      raw[k] = sinc * (0.5 - 0.5 * std::cos(2.0 * kPi * (n + 0.5) / 48.0));
      sum += raw[k];
    }
    for (int k = 0; k < 12; ++k) g_peak_table[p][k] = static_cast<float>(raw[k] / sum);
    for (int k = 0; k < 12; ++k) g_peak_taps[k][p] = g_peak_table[p][11 - k];
  }
}

float true_peak_sample(TruePeakState* state, float x) {
  const uint32_t slot = state->index;
  state->ring[slot] = x;
  state->ring[slot + 12] = x;
  state->index = slot == 11 ? 0 : slot + 1;
  // ring[slot + 1 .. slot + 12] holds the twelve latest, oldest first.
  const float* oldest = state->ring + slot + 1;
  float y[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int k = 0; k < 12; ++k) {
    const float v = oldest[k];
    for (int p = 0; p < 4; ++p) y[p] += g_peak_taps[k][p] * v;
  }
  float best = std::fabs(oldest[5]);  // six samples back from the newest
  for (int p = 0; p < 4; ++p) best = std::fmax(best, std::fabs(y[p]));
  return best;
}

bool loudness_meter_design(LoudnessMeter* meter, uint32_t rate, uint32_t channels, uint8_t surround_mask,
                           uint8_t excluded_mask) {
  if (rate < 8000 || rate > 192000 || channels < 1 || channels > 8) return false;
  meter->rate = rate;
  meter->channels = channels;
  meter->block_length = rate / 10;
  for (uint32_t c = 0; c < 8; ++c) {
    float w = 0.0f;
    if (c < channels) w = (excluded_mask >> c) & 1 ? 0.0f : ((surround_mask >> c) & 1 ? 1.41f : 1.0f);
    meter->weight[c] = w;
  }
  const double fs = rate;
  {
    const double f0 = 1681.974450955533, gain = 3.999843853973347, q = 0.7071752369554196;
    const double k = std::tan(kPi * f0 / fs);
    const double vh = std::pow(10.0, gain / 20.0);
    const double vb = std::pow(vh, 0.4996667741545416);
    const double a0 = 1.0 + k / q + k * k;
    meter->pre_b0 = (vh + vb * k / q + k * k) / a0;
    meter->pre_b1 = 2.0 * (k * k - vh) / a0;
    meter->pre_b2 = (vh - vb * k / q + k * k) / a0;
    meter->pre_a1 = 2.0 * (k * k - 1.0) / a0;
    meter->pre_a2 = (1.0 - k / q + k * k) / a0;
  }
  {
    const double f0 = 38.13547087602444, q = 0.5003270373238773;
    const double k = std::tan(kPi * f0 / fs);
    const double a0 = 1.0 + k / q + k * k;
    meter->hp_b0 = 1.0;
    meter->hp_b1 = -2.0;
    meter->hp_b2 = 1.0;
    meter->hp_a1 = 2.0 * (k * k - 1.0) / a0;
    meter->hp_a2 = (1.0 - k / q + k * k) / a0;
  }
  return true;
}

void loudness_meter_reset(LoudnessMeter* meter) {
  std::memset(meter->pre_state, 0, sizeof meter->pre_state);
  std::memset(meter->hp_state, 0, sizeof meter->hp_state);
  std::memset(meter->block_energy, 0, sizeof meter->block_energy);
  std::memset(meter->peak_state, 0, sizeof meter->peak_state);
  std::memset(meter->block_peaks, 0, sizeof meter->block_peaks);
  meter->block_frames = 0;
  meter->block_sum = 0.0;
  meter->blocks_stored = 0;
  meter->ring_index = 0;
  meter->momentary = kLoudnessUnmeasured;
  meter->short_term = kLoudnessUnmeasured;
  meter->block_peak = 0.0f;
}

void loudness_meter_feed(LoudnessMeter* meter, const float* samples, uint32_t frames, uint32_t stride) {
  if (samples == nullptr || meter->channels == 0 || stride < meter->channels) return;
  for (uint32_t f = 0; f < frames; ++f) meter_frame(meter, samples + static_cast<size_t>(f) * stride);
}

float loudness_peak_db(const LoudnessMeter* meter) {
  float peak = meter->block_peak;
  for (uint32_t k = 0; k < meter->blocks_stored; ++k)
    if (meter->block_peaks[k] > peak) peak = meter->block_peaks[k];
  return peak > 1e-8f ? 20.0f * std::log10(peak) : kLoudnessUnmeasured;
}

void loudness_control_construct(LoudnessControl* control) {
  std::memset(control, 0, sizeof *control);
  loudness_meter_init(control, 48000, 2, 0, 0);
}

bool loudness_meter_init(LoudnessControl* control, uint32_t rate, uint32_t channels, uint8_t surround_mask,
                         uint8_t excluded_mask) {
  LoudnessMeter input;
  if (!loudness_meter_design(&input, rate, channels, surround_mask, excluded_mask)) return false;
  control->input = input;
  control->output = input;
  control->rate = rate;
  control->channels = channels;
  const float updates_per_second = static_cast<float>(rate) / 32.0f;
  control->mix_step = 1.0f / (0.05f * updates_per_second);
  control->rise_step = 3.0f / updates_per_second;
  control->fall_step = 10.0f / updates_per_second;
  control->overload_step = 30.0f / updates_per_second;
  control->release = static_cast<float>(std::pow(10.0, 0.4 / rate));
  control->gain_db = 0.0f;
  control->gain = 1.0f;
  control->gain_step = 0.0f;
  control->mix = 0.0f;
  loudness_control_reset(control);
  return true;
}

void loudness_control_reset(LoudnessControl* control) {
  loudness_meter_reset(&control->input);
  loudness_meter_reset(&control->output);
  std::memset(control->lookahead, 0, sizeof control->lookahead);
  std::memset(control->limiter_peak, 0, sizeof control->limiter_peak);
  std::memset(control->deque, 0, sizeof control->deque);
  for (uint32_t i = 0; i < kLookaheadLength; ++i) {
    control->request[i] = 1.0f;
    control->window_min[i] = 1.0f;
  }
  control->deque_head = 0;
  control->deque_count = 0;
  control->write_index = 0;
  control->frames_processed = 0;
  control->gain_step = 0.0f;
  control->limiter_gain = 1.0f;
  control->reduction_db = 0.0f;
}

void loudness_normaliser_update(LoudnessControl* control) {
  const float m = control->input.momentary;
  const float s = control->input.short_term;
  float g = control->gain_db;
  if (control->normalise) {
    if (m >= -50.0f && s - 15.0f <= m && s > kLoudnessUnmeasured) {
      const float target = clampf(-20.0f - s, -12.0f, 12.0f);
      if (target > g) {
        g = g + control->rise_step < target ? g + control->rise_step : target;
      } else {
        g = g - control->fall_step > target ? g - control->fall_step : target;
      }
    }
    if (m > kLoudnessUnmeasured && g + m > -16.0f) {
      const float floor = -16.0f - m;
      g = g - control->overload_step > floor ? g - control->overload_step : floor;
    }
    g = clampf(g, -18.0f, 12.0f);
    control->mix = control->mix + control->mix_step < 1.0f ? control->mix + control->mix_step : 1.0f;
  } else {
    if (control->mix <= 0.0f) g = 0.0f;
    control->mix = control->mix - control->mix_step > 0.0f ? control->mix - control->mix_step : 0.0f;
  }
  control->gain_db = g;
  control->gain_step = (std::pow(10.0f, g / 20.0f) - control->gain) / 32.0f;
}

void loudness_meter_process(LoudnessControl* control, float* samples, uint32_t frames, uint32_t stride) {
  const uint32_t channels = control->channels;
  if (samples == nullptr || channels == 0 || stride < channels) return;
  float smallest = 1.0f;
  constexpr uint32_t mask = kLookaheadLength - 1;
  for (uint32_t f = 0; f < frames; ++f) {
    float* frame = samples + static_cast<size_t>(f) * stride;
    meter_frame(&control->input, frame);
    if (control->frames_processed % 32 == 0) loudness_normaliser_update(control);
    ++control->frames_processed;
    const bool active = control->normalise != 0 || control->mix > 0.0f;
    control->gain += control->gain_step;
    const uint32_t i = control->write_index;
    float peak = 0.0f;
    for (uint32_t c = 0; c < channels; ++c) {
      const float gained = frame[c] * control->gain;
      control->lookahead[c][i] = gained;
      if (active) {
        const float p = true_peak_sample(&control->limiter_peak[c], gained);
        if (p > peak) peak = p;
      }
    }
    const float request = active && peak > kLimitCeiling ? kLimitCeiling / peak : 1.0f;
    control->request[i] = request;
    while (control->deque_count > 0) {
      const uint32_t back = control->deque[(control->deque_head + control->deque_count - 1) & mask];
      if (control->request[back] < request) break;
      --control->deque_count;
    }
    control->deque[(control->deque_head + control->deque_count) & mask] = i;
    ++control->deque_count;
    if (((i - control->deque[control->deque_head]) & mask) >= kLimiterWindow) {
      control->deque_head = (control->deque_head + 1) & mask;
      --control->deque_count;
    }
    control->window_min[i] = control->request[control->deque[control->deque_head]];
    control->write_index = (i + 1) & mask;
    if (!active) continue;
    float sum = 0.0f;
    for (uint32_t k = 0; k < kLimiterWindow; ++k) sum += control->window_min[(i - k) & mask];
    const float target = sum / static_cast<float>(kLimiterWindow);
    const float released = control->limiter_gain * control->release;
    control->limiter_gain = released < target ? released : target;
    if (control->limiter_gain < smallest) smallest = control->limiter_gain;
    const uint32_t delayed = (i - kLimiterDelay) & mask;
    for (uint32_t c = 0; c < channels; ++c) {
      const float limited = control->lookahead[c][delayed] * control->limiter_gain;
      frame[c] = control->mix < 1.0f ? frame[c] + (limited - frame[c]) * control->mix : limited;
    }
  }
  control->reduction_db = smallest < 1.0f ? 20.0f * std::log10(smallest) : 0.0f;
  loudness_meter_feed(&control->output, samples, frames, stride);
}

}  // namespace media::audio
