#include "engine/audio/loudness_control.h"

#include <cmath>
#include <cstring>

#include "engine/audio/audio_fx_kernels.h"

#if defined(__SSE2__)
#include <emmintrin.h>

#include <numbers>
#endif

namespace media::audio {
namespace {

constexpr float kLimitCeiling = 0.8912509f;  // -1 dBTP

float g_peak_table[4][12];
// By tap, tap 11 first (to run over oldest-first history), the four phases
// side by side so one pass computes all of them.
alignas(16) float g_peak_taps[12][4];

struct TablePreload {
  TablePreload() { true_peak_table_init(); }
} g_table_preload;

float loudness_clamp(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

float loudness_of(double mean) {
  return mean > 1e-15 ? static_cast<float>(10.0 * std::log10(mean) - 0.691) : kLoudnessUnmeasured;
}

// One weighted channel's sample through the K-weighting into the block's
// energy.
inline void weigh_sample(LoudnessMeter* m, uint32_t c, float x) {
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

// Frames per pass: the passes keep their runs on the stack.
constexpr uint32_t kPass = 128;

// The eleven samples before the next one, oldest first, then `count` more
// taken from a strided buffer: the windows of the next `count` peaks.
inline void gather_history(const TruePeakState* state, const float* samples, uint32_t count, uint32_t stride,
                           float* history) {
  std::memcpy(history, state->ring + state->index + 1, 11 * sizeof(float));
  for (uint32_t j = 0; j < count; ++j) history[11 + j] = samples[static_cast<size_t>(j) * stride];
}

// Leaves the state as `count` pushes of history[11 ..] would: the latest
// twelve samples, oldest first, doubled.
inline void keep_history(TruePeakState* state, const float* history, uint32_t count) {
  const float* latest = history + count - 1;
  std::memcpy(state->ring, latest, 12 * sizeof(float));
  std::memcpy(state->ring + 12, latest, 12 * sizeof(float));
  state->index = 0;
}

void close_block(LoudnessMeter* m) {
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

// K-weighting and the block's energy over `count` frames of channels a and b
// (both weighted), two lanes of one vector: the same operations per channel,
// and the energies added in channel order frame by frame.
void weigh_pair(LoudnessMeter* m, const float* samples, uint32_t count, uint32_t stride, uint32_t a, uint32_t b) {
#if defined(__SSE2__)
  const __m128d pb0 = _mm_set1_pd(m->pre_b0), pb1 = _mm_set1_pd(m->pre_b1), pb2 = _mm_set1_pd(m->pre_b2);
  const __m128d pa1 = _mm_set1_pd(m->pre_a1), pa2 = _mm_set1_pd(m->pre_a2);
  const __m128d hb0 = _mm_set1_pd(m->hp_b0), hb1 = _mm_set1_pd(m->hp_b1), hb2 = _mm_set1_pd(m->hp_b2);
  const __m128d ha1 = _mm_set1_pd(m->hp_a1), ha2 = _mm_set1_pd(m->hp_a2);
  const __m128d weight = _mm_set_pd(m->weight[b], m->weight[a]);
  const __m128d bias = _mm_set1_pd(1e-20);
  __m128d s0 = _mm_set_pd(m->pre_state[b][0], m->pre_state[a][0]);
  __m128d s1 = _mm_set_pd(m->pre_state[b][1], m->pre_state[a][1]);
  __m128d h0 = _mm_set_pd(m->hp_state[b][0], m->hp_state[a][0]);
  __m128d h1 = _mm_set_pd(m->hp_state[b][1], m->hp_state[a][1]);
  double sum = m->block_sum;
  for (uint32_t f = 0; f < count; ++f) {
    const float* frame = samples + static_cast<size_t>(f) * stride;
    const __m128d in = _mm_add_pd(_mm_set_pd(frame[b], frame[a]), bias);
    const __m128d p = _mm_add_pd(_mm_mul_pd(pb0, in), s0);
    s0 = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(pb1, in), _mm_mul_pd(pa1, p)), s1);
    s1 = _mm_sub_pd(_mm_mul_pd(pb2, in), _mm_mul_pd(pa2, p));
    const __m128d y = _mm_add_pd(_mm_mul_pd(hb0, p), h0);
    h0 = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(hb1, p), _mm_mul_pd(ha1, y)), h1);
    h1 = _mm_sub_pd(_mm_mul_pd(hb2, p), _mm_mul_pd(ha2, y));
    const __m128d e = _mm_mul_pd(_mm_mul_pd(weight, y), y);
    sum += _mm_cvtsd_f64(e);
    sum += _mm_cvtsd_f64(_mm_unpackhi_pd(e, e));
  }
  m->block_sum = sum;
  double lanes[2];
  _mm_storeu_pd(lanes, s0);
  m->pre_state[a][0] = lanes[0], m->pre_state[b][0] = lanes[1];
  _mm_storeu_pd(lanes, s1);
  m->pre_state[a][1] = lanes[0], m->pre_state[b][1] = lanes[1];
  _mm_storeu_pd(lanes, h0);
  m->hp_state[a][0] = lanes[0], m->hp_state[b][0] = lanes[1];
  _mm_storeu_pd(lanes, h1);
  m->hp_state[a][1] = lanes[0], m->hp_state[b][1] = lanes[1];
#else
  const uint32_t pair[2] = {a, b};
  for (uint32_t f = 0; f < count; ++f) {
    const float* frame = samples + static_cast<size_t>(f) * stride;
    for (uint32_t c : pair) weigh_sample(m, c, frame[c]);
  }
#endif
}

// Up to the end of the meter's current block: true peaks channel by
// channel, then the K-weighted energy.
void meter_run(LoudnessMeter* m, const float* samples, uint32_t count, uint32_t stride) {
  float history[kPass + 11];
  for (uint32_t c = 0; c < m->channels; ++c) {
    gather_history(&m->peak_state[c], samples + c, count, stride, history);
    const float peak = fx_kernels::true_peak_run_max(history, count);
    if (peak > m->block_peak) m->block_peak = peak;
    keep_history(&m->peak_state[c], history, count);
  }
  uint32_t weighted[8];
  uint32_t n = 0;
  for (uint32_t c = 0; c < m->channels; ++c)
    if (m->weight[c] != 0.0f) weighted[n++] = c;
  if (n == 2) {
    weigh_pair(m, samples, count, stride, weighted[0], weighted[1]);
  } else {
    for (uint32_t f = 0; f < count; ++f) {
      const float* frame = samples + static_cast<size_t>(f) * stride;
      for (uint32_t i = 0; i < n; ++i) weigh_sample(m, weighted[i], frame[weighted[i]]);
    }
  }
  m->block_frames += count;
  if (m->block_frames >= m->block_length) close_block(m);
}

// The longest run from here that stays within the meter's current block.
inline uint32_t meter_span(const LoudnessMeter* m, uint32_t frames) {
  uint32_t n = m->block_length - m->block_frames;
  if (n > frames) n = frames;
  return n < kPass ? n : kPass;
}

}  // namespace

void true_peak_table_init() {
  for (int p = 0; p < 4; ++p) {
    double raw[12];
    double sum = 0.0;
    for (int k = 0; k < 12; ++k) {
      const double n = 4.0 * k + p;
      const double y = (n - 23.5) / 4.0;
      const double sinc = std::sin(std::numbers::pi * y) / (std::numbers::pi * y);
      raw[k] = sinc * (0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (n + 0.5) / 48.0));
      sum += raw[k];
    }
    for (int k = 0; k < 12; ++k) g_peak_table[p][k] = static_cast<float>(raw[k] / sum);
    for (int k = 0; k < 12; ++k) g_peak_taps[k][p] = g_peak_table[p][11 - k];
  }
  fx_kernels::true_peak_set_taps(g_peak_taps);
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
  // Six samples back from the newest; fmax's rule, without the library call
  // (a not-a-number centre makes every phase not-a-number as well).
  float best = std::fabs(oldest[5]);
  for (int p = 0; p < 4; ++p) {
    const float v = std::fabs(y[p]);
    if (v > best) best = v;
  }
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
    const double k = std::tan(std::numbers::pi * f0 / fs);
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
    const double k = std::tan(std::numbers::pi * f0 / fs);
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
  while (frames > 0) {
    const uint32_t n = meter_span(meter, frames);
    meter_run(meter, samples, n, stride);
    samples += static_cast<size_t>(n) * stride;
    frames -= n;
  }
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
  control->window_below_one = 0;
  control->write_index = 0;
  control->frames_processed = 0;
  control->gain_step = 0.0f;
  control->limiter_gain = 1.0f;
  control->reduction_db = 0.0f;
}

namespace {

// The normaliser's step with the input meter's momentary and short-term
// readings as they stood after the frame the step belongs to.
void normaliser_step(LoudnessControl* control, float m, float s) {
  float g = control->gain_db;
  if (control->normalise) {
    if (m >= -50.0f && s - 15.0f <= m && s > kLoudnessUnmeasured) {
      const float target = loudness_clamp(-20.0f - s, -12.0f, 12.0f);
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
    g = loudness_clamp(g, -18.0f, 12.0f);
    control->mix = control->mix + control->mix_step < 1.0f ? control->mix + control->mix_step : 1.0f;
  } else {
    if (control->mix <= 0.0f) g = 0.0f;
    control->mix = control->mix - control->mix_step > 0.0f ? control->mix - control->mix_step : 0.0f;
  }
  control->gain_db = g;
  control->gain_step = (std::pow(10.0f, g / 20.0f) - control->gain) / 32.0f;
}

// The limiter's step for one active frame at write index `i`: the mean of
// the window's sixty-four minima (exactly 1 while none is below 1, since
// sixty-four minima of exactly 1 sum to exactly 64), the gain released
// toward it, and the delayed frame written back limited and mixed.
inline void limiter_release_and_apply(LoudnessControl* control, const float* window_min, uint32_t i,
                                      uint32_t below_one, float release, float mix, float* frame, uint32_t channels,
                                      float* limiter_gain, float* smallest) {
  constexpr uint32_t mask = kLookaheadLength - 1;
  float target = 1.0f;
  if (below_one != 0) {
    float sum = 0.0f;
    for (uint32_t k = 0; k < kLimiterWindow; ++k) sum += window_min[(i - k) & mask];
    target = sum / static_cast<float>(kLimiterWindow);
  }
  const float released = *limiter_gain * release;
  *limiter_gain = released < target ? released : target;
  if (*limiter_gain < *smallest) *smallest = *limiter_gain;
  const uint32_t delayed = (i - kLimiterDelay) & mask;
  for (uint32_t c = 0; c < channels; ++c) {
    const float limited = control->lookahead[c][delayed] * *limiter_gain;
    frame[c] = mix < 1.0f ? frame[c] + (limited - frame[c]) * mix : limited;
  }
}

// One run within the input meter's block, after the meter has taken it:
// first the normaliser and the gained samples frame by frame, then the
// limiter's true peaks channel by channel, then the sliding minimum and the
// output frame by frame. The meter's readings changed only if its block
// closed at the run's last frame: the steps before that use the readings of
// before the run.
void limiter_run(LoudnessControl* control, float* samples, uint32_t count, uint32_t stride, float m0, float s0,
                 float* smallest) {
  constexpr uint32_t mask = kLookaheadLength - 1;
  const uint32_t channels = control->channels;
  float gained[8][kPass];
  float mix_at[kPass];
  bool active_at[kPass];
  uint32_t active_count = 0;
  float gain = control->gain;
  float gain_step = control->gain_step;
  uint32_t frames_processed = control->frames_processed;
  for (uint32_t j = 0; j < count; ++j) {
    const float* frame = samples + static_cast<size_t>(j) * stride;
    if (frames_processed % 32 == 0) {
      const bool last = j + 1 == count;
      control->gain = gain;
      normaliser_step(control, last ? control->input.momentary : m0, last ? control->input.short_term : s0);
      gain_step = control->gain_step;
    }
    ++frames_processed;
    gain += gain_step;
    for (uint32_t c = 0; c < channels; ++c) gained[c][j] = frame[c] * gain;
    active_at[j] = control->normalise != 0 || control->mix > 0.0f;
    mix_at[j] = control->mix;
    active_count += active_at[j];
  }
  control->gain = gain;
  control->frames_processed = frames_processed;

  // Only active frames go through the limiter's peak states. A channel whose
  // run cannot reach the ceiling requests nothing: it never decides the
  // request, so its peaks need not be known.
  float peaks[8][kPass];
  bool loud[8] = {};
  if (active_count > 0) {
    float history[kPass + 11];
    for (uint32_t c = 0; c < channels; ++c) {
      TruePeakState* state = &control->limiter_peak[c];
      std::memcpy(history, state->ring + state->index + 1, 11 * sizeof(float));
      uint32_t n = 11;
      for (uint32_t j = 0; j < count; ++j)
        if (active_at[j]) history[n++] = gained[c][j];
      loud[c] = fx_kernels::true_peak_bound(fx_kernels::largest_magnitude(history, n)) > kLimitCeiling;
      if (loud[c]) fx_kernels::true_peak_run(history, active_count, peaks[c]);
      keep_history(state, history, active_count);
    }
  }

  // No frame of the run asks for less than unity when no loud channel's
  // peak passes the ceiling.
  bool all_unity = true;
  for (uint32_t c = 0; c < channels && all_unity; ++c) {
    if (!loud[c]) continue;
    for (uint32_t k = 0; k < active_count && all_unity; ++k) all_unity = !(peaks[c][k] > kLimitCeiling);
  }
  uint32_t next_peak = 0;
  uint32_t write_index = control->write_index;
  uint32_t head = control->deque_head;
  uint32_t queued = control->deque_count;
  uint32_t below_one = control->window_below_one;
  float limiter_gain = control->limiter_gain;
  const float release = control->release;
  float* request_ring = control->request;
  uint32_t* deque = control->deque;
  float* window_min = control->window_min;
  // With every request 1 and the queue holding one request of 1, each
  // frame's update pops that one and queues itself in its place: the
  // minimum stays 1.
  const bool settled = all_unity && queued == 1 && request_ring[deque[head]] == 1.0f;
  for (uint32_t j = 0; settled && j < count; ++j) {
    float* frame = samples + static_cast<size_t>(j) * stride;
    const uint32_t i = write_index;
    for (uint32_t c = 0; c < channels; ++c) control->lookahead[c][i] = gained[c][j];
    request_ring[i] = 1.0f;
    deque[head] = i;
    below_one -= window_min[(i - kLimiterWindow) & mask] < 1.0f;
    window_min[i] = 1.0f;
    write_index = (i + 1) & mask;
    if (!active_at[j]) continue;
    limiter_release_and_apply(control, window_min, i, below_one, release, mix_at[j], frame, channels, &limiter_gain,
                              smallest);
  }
  for (uint32_t j = 0; !settled && j < count; ++j) {
    float* frame = samples + static_cast<size_t>(j) * stride;
    const bool active = active_at[j];
    const uint32_t i = write_index;
    float peak = 0.0f;
    for (uint32_t c = 0; c < channels; ++c) {
      control->lookahead[c][i] = gained[c][j];
      if (active && loud[c] && peaks[c][next_peak] > peak) peak = peaks[c][next_peak];
    }
    next_peak += active;
    const float request = active && peak > kLimitCeiling ? kLimitCeiling / peak : 1.0f;
    request_ring[i] = request;
    while (queued > 0) {
      const uint32_t back = deque[(head + queued - 1) & mask];
      if (request_ring[back] < request) break;
      --queued;
    }
    deque[(head + queued) & mask] = i;
    ++queued;
    if (((i - deque[head]) & mask) >= kLimiterWindow) {
      head = (head + 1) & mask;
      --queued;
    }
    const float minimum = request_ring[deque[head]];
    below_one += (minimum < 1.0f) - (window_min[(i - kLimiterWindow) & mask] < 1.0f);
    window_min[i] = minimum;
    write_index = (i + 1) & mask;
    if (!active) continue;
    limiter_release_and_apply(control, window_min, i, below_one, release, mix_at[j], frame, channels, &limiter_gain,
                              smallest);
  }
  control->write_index = write_index;
  control->deque_head = head;
  control->deque_count = queued;
  control->window_below_one = below_one;
  control->limiter_gain = limiter_gain;
}

}  // namespace

void loudness_normaliser_update(LoudnessControl* control) {
  normaliser_step(control, control->input.momentary, control->input.short_term);
}

void loudness_meter_process(LoudnessControl* control, float* samples, uint32_t frames, uint32_t stride) {
  const uint32_t channels = control->channels;
  if (samples == nullptr || channels == 0 || stride < channels) return;
  float smallest = 1.0f;
  uint32_t done = 0;
  while (done < frames) {
    float* run = samples + static_cast<size_t>(done) * stride;
    const uint32_t n = meter_span(&control->input, frames - done);
    const float m0 = control->input.momentary, s0 = control->input.short_term;
    meter_run(&control->input, run, n, stride);
    limiter_run(control, run, n, stride, m0, s0, &smallest);
    done += n;
  }
  control->reduction_db = smallest < 1.0f ? 20.0f * std::log10(smallest) : 0.0f;
  loudness_meter_feed(&control->output, samples, frames, stride);
}

}  // namespace media::audio
