#include "engine/audio/multichannel_stage.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "engine/audio/audio_fx_chain.h"
#include "engine/audio/output_gain.h"
#include "engine/audio/speaker_layout.h"

namespace media::audio {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kHeadDelay = 0.00025510203;  // head radius over the speed of sound, s
constexpr float kLargestLift[4] = {0.0f, 4.0f, 7.0f, 10.0f};
constexpr float kRatio[4] = {1.0f, 1.5f, 2.5f, 4.0f};

float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }
float smoothstep(float t) { return t * t * (3.0f - 2.0f * t); }

float move_toward(float value, float target, float step) {
  if (value < target) return value + step < target ? value + step : target;
  return value - step > target ? value - step : target;
}

enum class Shape { kHighPass, kLowPass, kBandPass };

void design(StageBiquad* q, Shape shape, double frequency, double quality, double rate) {
  const double w = 2.0 * kPi * frequency / rate;
  const double cw = std::cos(w);
  const double alpha = std::sin(w) / (2.0 * quality);
  const double a0 = 1.0 + alpha;
  double b0, b1, b2;
  switch (shape) {
    case Shape::kHighPass: b0 = (1.0 + cw) / 2.0; b1 = -(1.0 + cw); b2 = b0; break;
    case Shape::kLowPass: b0 = (1.0 - cw) / 2.0; b1 = 1.0 - cw; b2 = b0; break;
    default: b0 = alpha; b1 = 0.0; b2 = -alpha; break;
  }
  q->b0 = static_cast<float>(b0 / a0);
  q->b1 = static_cast<float>(b1 / a0);
  q->b2 = static_cast<float>(b2 / a0);
  q->a1 = static_cast<float>(-2.0 * cw / a0);
  q->a2 = static_cast<float>((1.0 - alpha) / a0);
  q->s1 = q->s2 = 0.0f;
}

inline float run(StageBiquad* q, float x) {
  const float y = q->b0 * x + q->s1;
  q->s1 = q->b1 * x - q->a1 * y + q->s2;
  q->s2 = q->b2 * x - q->a2 * y;
  return y;
}

// Dialogue lift toward a fixed level and peak compression, each followed
// with its own attack and release.
void night_follow(float* value, float target, float faster, float slower, bool faster_when_below) {
  const bool below = target < *value;
  *value += (target - *value) * (below == faster_when_below ? faster : slower);
}

}  // namespace

void virtualiser_clear(AudioFxChain* chain) {
  MultichannelStage& s = chain->stage;
  std::memset(s.delay_line, 0, sizeof s.delay_line);
  std::memset(s.lane_state, 0, sizeof s.lane_state);
  std::memset(s.lane_lowpass, 0, sizeof s.lane_lowpass);
  s.write_index = 0;
}

void multichannel_stage_clear(AudioFxChain* chain) {
  MultichannelStage& s = chain->stage;
  for (StageBiquad* q : {&s.speech_high_pass, &s.speech_low_pass, &s.lift_band}) q->s1 = q->s2 = 0.0f;
  s.speech_power = s.source_power = s.mid_power = s.side_power = s.peak_power = 0.0f;
  s.speech_likelihood = s.lift_db = s.compression_db = 0.0f;
  s.lift_minus_one = s.lift_step = 0.0f;
  s.night_amount = 0.0f;
  s.control_counter = 0;
  s.virtualiser_amount = 0.0f;
  s.broadband_gain = 1.0f;
  s.broadband_step = 0.0f;
  chain->night_level_in_effect = chain->night_level;
  chain->stage_idle = 1;
  virtualiser_clear(chain);
}

bool multichannel_stage_active(const AudioFxChain* chain) {
  const MultichannelStage& s = chain->stage;
  return chain->fold_down || chain->night_level != 0 || chain->virtualiser_requested || s.night_amount > 0.0f ||
         s.virtualiser_amount > 0.0f || s.lift_minus_one != 0.0f || s.broadband_gain != 1.0f;
}

void multichannel_stage_design(AudioFxChain* chain) {
  MultichannelStage& s = chain->stage;
  const double rate = chain->rate;
  design(&s.speech_high_pass, Shape::kHighPass, 300.0, 0.70710677, rate);
  design(&s.speech_low_pass, Shape::kLowPass, 3400.0, 0.70710677, rate);
  design(&s.lift_band, Shape::kBandPass, 1500.0, 0.6, rate);
  s.power_coefficient = static_cast<float>(1.0 - std::exp(-1.0 / (0.02 * rate)));
  s.peak_coefficient = static_cast<float>(1.0 - std::exp(-1.0 / (0.005 * rate)));
  s.night_slew = static_cast<float>(1.0 / (0.05 * rate));
  s.virtualiser_slew = static_cast<float>(1.0 / (0.03 * rate));
  speaker_model_init(chain);
}

void speaker_model_init(AudioFxChain* chain) {
  MultichannelStage& s = chain->stage;
  const double rate = chain->rate;
  s.rear_coefficient = static_cast<float>(1.0 - std::exp(-2.0 * kPi * 4500.0 / rate));
  std::memset(s.lane_b0, 0, sizeof s.lane_b0);
  std::memset(s.lane_b1, 0, sizeof s.lane_b1);
  std::memset(s.lane_a1, 0, sizeof s.lane_a1);
  std::memset(s.lane_state, 0, sizeof s.lane_state);
  std::memset(s.lane_rear_blend, 0, sizeof s.lane_rear_blend);
  std::memset(s.lane_lowpass, 0, sizeof s.lane_lowpass);
  std::memset(s.lane_gain, 0, sizeof s.lane_gain);
  std::memset(s.ear, 0, sizeof s.ear);
  std::memset(s.channel_gain, 0, sizeof s.channel_gain);
  std::memset(s.first_lane, 0, sizeof s.first_lane);
  std::memset(s.direct, 0, sizeof s.direct);
  chain->lane_count = 0;
  const SpeakerLayout* layout = speaker_layout_get(chain->layout_code);
  if (layout == nullptr) return;
  const double k = rate * kHeadDelay;
  for (uint32_t c = 0; c < layout->channels; ++c) {
    const SpeakerChannel& row = layout->rows[c];
    s.channel_gain[c] = row.gain;
    s.direct[c] = static_cast<uint8_t>(row.direct != 0);
    if (row.direct) continue;
    const double phi = row.azimuth_deg;
    double theta[2] = {std::fabs(phi + 90.0), std::fabs(phi - 90.0)};
    double tau[2];
    for (double& t : theta) {
      while (t > 360.0) t -= 360.0;
      if (t > 180.0) t = 360.0 - t;
      t = t * kPi / 180.0;
    }
    for (int e = 0; e < 2; ++e)
      tau[e] = theta[e] < kPi / 2.0 ? -kHeadDelay * std::cos(theta[e]) : kHeadDelay * (theta[e] - kPi / 2.0);
    const double nearest = tau[0] < tau[1] ? tau[0] : tau[1];
    s.first_lane[c] = chain->lane_count;
    for (int e = 0; e < 2; ++e) {
      const double d = (tau[e] - nearest) * rate;
      EarPath& path = s.ear[c][e];
      if (d < 1.0) {
        path.delay = 0;
        path.tap[0] = static_cast<float>(1.0 - d);
        path.tap[1] = static_cast<float>(d);
        path.tap[2] = path.tap[3] = 0.0f;
      } else {
        const double n = std::floor(d);
        const double f = d - n;
        path.delay = static_cast<uint32_t>(n) - 1;
        path.tap[0] = static_cast<float>(-f * (f - 1.0) * (f - 2.0) / 6.0);
        path.tap[1] = static_cast<float>((f + 1.0) * (f - 1.0) * (f - 2.0) / 2.0);
        path.tap[2] = static_cast<float>(-(f + 1.0) * f * (f - 2.0) / 2.0);
        path.tap[3] = static_cast<float>((f + 1.0) * f * (f - 1.0) / 6.0);
      }
      const double alpha = 1.05 + 0.95 * std::cos(kPi * theta[e] / 2.617994);
      const uint32_t lane = chain->lane_count + e;
      s.lane_b0[lane] = static_cast<float>((1.0 + alpha * k) / (1.0 + k));
      s.lane_b1[lane] = static_cast<float>((1.0 - alpha * k) / (1.0 + k));
      s.lane_a1[lane] = static_cast<float>((1.0 - k) / (1.0 + k));
      s.lane_rear_blend[lane] = std::fabs(phi) > 90.0 ? 0.5f : 0.0f;
      s.lane_gain[lane] = 0.5f * row.gain;
    }
    chain->lane_count += 2;
  }
}

void night_mode_update(AudioFxChain* chain) {
  MultichannelStage& s = chain->stage;
  const float d = 32.0f / static_cast<float>(chain->rate);
  const float t1 = clamp01((s.speech_power / (s.source_power + 1e-20f) - 0.2f) / 0.24999999f);
  const float centre = chain->channels == 2 ? s.mid_power / (s.mid_power + s.side_power + 1e-20f) : 1.0f;
  const float t2 = clamp01((centre - 0.55f) / 0.3f);
  s.speech_likelihood += (1.0f - std::exp(-d / 0.15f)) * (smoothstep(t1) * smoothstep(t2) - s.speech_likelihood);
  const uint32_t level = chain->night_level_in_effect > 3 ? 3 : chain->night_level_in_effect;
  const float speech_level = 10.0f * std::log10(2.0f * s.speech_power + 1e-20f);
  float needed = -20.0f - speech_level;
  needed = needed < 0.0f ? 0.0f : (needed > kLargestLift[level] ? kLargestLift[level] : needed);
  const float gate = clamp01((speech_level + 70.0f) / 10.0f);
  const float target_lift = smoothstep(gate) * s.speech_likelihood * needed * s.night_amount;
  night_follow(&s.lift_db, target_lift, 1.0f - std::exp(-d / 0.1f), 1.0f - std::exp(-d / 0.25f), true);
  const float peak_level = 10.0f * std::log10(2.0f * s.peak_power + 1e-20f);
  const float excess = peak_level + 16.0f;
  const float slope = 1.0f / kRatio[level] - 1.0f;
  float reduction = 0.0f;
  if (excess >= 4.0f) {
    reduction = slope * excess;
  } else if (excess > -4.0f) {
    reduction = slope * (excess + 4.0f) * (excess + 4.0f) / 16.0f;
  }
  const float target_compression = s.night_amount * reduction;
  night_follow(&s.compression_db, target_compression, 1.0f - std::exp(-d / 0.003f), 1.0f - std::exp(-d / 0.18f),
               true);
  s.lift_step = (std::pow(10.0f, s.lift_db / 20.0f) - 1.0f - s.lift_minus_one) / 32.0f;
  s.broadband_step = (std::pow(10.0f, s.compression_db / 20.0f) - s.broadband_gain) / 32.0f;
  if (s.lift_db > chain->largest_lift_db) chain->largest_lift_db = s.lift_db;
  if (s.compression_db < chain->deepest_compression_db) chain->deepest_compression_db = s.compression_db;
}

void audio_multichannel_stage(AudioFxChain* chain, float* samples, uint32_t frames) {
  const uint32_t channels = chain->channels;
  if (samples == nullptr || channels == 0) return;
  MultichannelStage& s = chain->stage;
  if (chain->night_level != 0) chain->night_level_in_effect = chain->night_level;
  if (!multichannel_stage_active(chain)) {
    if (!chain->stage_idle) multichannel_stage_clear(chain);
    return;
  }
  chain->stage_idle = 0;
  if (chain->virtualiser_requested && s.virtualiser_amount == 0.0f) virtualiser_clear(chain);
  const float night_target = chain->night_level != 0 ? 1.0f : 0.0f;
  const float virtualiser_target = chain->virtualiser_requested ? 1.0f : 0.0f;
  const uint32_t lanes = chain->lane_count;
  for (uint32_t f = 0; f < frames; ++f) {
    float* frame = samples + static_cast<size_t>(f) * channels;
    if (chain->night_level == 0 && s.night_amount == 0.0f) {
      s.lift_db = 0.0f;
      s.lift_minus_one = s.lift_step = 0.0f;
      s.broadband_gain = 1.0f;
      s.broadband_step = 0.0f;
      if (!multichannel_stage_active(chain)) {
        multichannel_stage_clear(chain);
        return;
      }
    }
    const bool night = chain->night_level != 0 || s.night_amount > 0.0f;
    for (uint32_t c = 0; c < channels; ++c) {
      uint32_t bits;
      std::memcpy(&bits, &frame[c], sizeof bits);
      if ((bits & 0x7F800000u) == 0x7F800000u) frame[c] = 0.0f;
    }
    if (s.control_counter == 0) night_mode_update(chain);
    const float old_amount = s.night_amount;
    s.night_amount = move_toward(s.night_amount, night_target, s.night_slew);
    s.virtualiser_amount = move_toward(s.virtualiser_amount, virtualiser_target, s.virtualiser_slew);
    s.control_counter = (s.control_counter + 1) % 32;
    if (chain->night_level == 0 && old_amount > 0.0f) {
      const float ratio = s.night_amount / old_amount;
      s.lift_minus_one *= ratio;
      s.lift_step *= ratio;
      s.broadband_gain = 1.0f + (s.broadband_gain - 1.0f) * ratio;
      s.broadband_step *= ratio;
    }
    if (night) {
      float x;
      if (chain->dialogue_source == 2) {
        x = frame[0];
      } else if (chain->dialogue_source == 1) {
        x = frame[2];
      } else {
        x = (frame[0] + frame[1]) * 0.5f;
      }
      const float in = x + 1e-20f;
      const float speech = run(&s.speech_low_pass, run(&s.speech_high_pass, in));
      const float lift = run(&s.lift_band, in);
      const float pc = s.power_coefficient;
      s.speech_power += (speech * speech - s.speech_power) * pc;
      s.source_power += (x * x - s.source_power) * pc;
      if (chain->dialogue_source == 0) {
        const float side = (frame[0] - frame[1]) * 0.5f;
        s.mid_power += (x * x - s.mid_power) * pc;
        s.side_power += (side * side - s.side_power) * pc;
      }
      s.lift_minus_one += s.lift_step;
      const float add = s.lift_minus_one * lift;
      if (chain->dialogue_source == 2) {
        frame[0] += add;
      } else if (chain->dialogue_source == 1) {
        frame[2] += add;
      } else {
        frame[0] += add;
        frame[1] += add;
      }
    }
    const float amount = s.virtualiser_amount;
    if (amount == 0.0f) {
      if (chain->fold_down) {
        float left = 0.0f, right = 0.0f;
        for (uint32_t c = 0; c < channels; ++c) {
          left += chain->fold_left[c] * frame[c];
          right += chain->fold_right[c] * frame[c];
        }
        frame[0] = left;
        frame[1] = right;
        for (uint32_t c = 2; c < channels; ++c) frame[c] = 0.0f;
      }
    } else {
      const uint32_t w = s.write_index;
      float lane_in[kVirtualiserLanes] = {};
      float ear_left = 0.0f, ear_right = 0.0f;
      for (uint32_t c = 0; c < channels; ++c) {
        s.delay_line[c][w] = frame[c];
        if (s.direct[c]) {
          const float direct = 0.5f * s.channel_gain[c] * frame[c];
          ear_left += direct;
          ear_right += direct;
          continue;
        }
        for (uint32_t e = 0; e < 2; ++e) {
          const EarPath& path = s.ear[c][e];
          float sum = 0.0f;
          for (uint32_t k = 0; k < 4; ++k)
            sum += path.tap[k] * s.delay_line[c][(w - path.delay - k) & (kDelayLineLength - 1)];
          lane_in[s.first_lane[c] + e] = sum + 1e-20f;
        }
      }
      for (uint32_t i = 0; i < lanes; ++i) {
        const float in = lane_in[i];
        const float y = s.lane_b0[i] * in + s.lane_state[i];
        s.lane_state[i] = s.lane_b1[i] * in - s.lane_a1[i] * y;
        s.lane_lowpass[i] += (y - s.lane_lowpass[i]) * s.rear_coefficient;
        const float out = (y + (s.lane_lowpass[i] - y) * s.lane_rear_blend[i]) * s.lane_gain[i];
        if (i & 1) {
          ear_right += out;
        } else {
          ear_left += out;
        }
      }
      s.write_index = (w + 1) & (kDelayLineLength - 1);
      if (chain->fold_down) {
        float left = 0.0f, right = 0.0f;
        for (uint32_t c = 0; c < channels; ++c) {
          left += chain->fold_left[c] * frame[c];
          right += chain->fold_right[c] * frame[c];
        }
        frame[0] = left + (ear_left - left) * amount;
        frame[1] = right + (ear_right - right) * amount;
        for (uint32_t c = 2; c < channels; ++c) frame[c] = 0.0f;
      } else if (channels >= 2) {
        frame[0] += (ear_left - frame[0]) * amount;
        frame[1] += (ear_right - frame[1]) * amount;
        for (uint32_t c = 2; c < channels; ++c) frame[c] *= 1.0f - amount;
      }
    }
    if (night) {
      float peak = 0.0f;
      for (uint32_t c = 0; c < channels; ++c)
        if (frame[c] * frame[c] > peak) peak = frame[c] * frame[c];
      s.peak_power += (peak - s.peak_power) * s.peak_coefficient;
      s.broadband_gain += s.broadband_step;
      for (uint32_t c = 0; c < channels; ++c) frame[c] *= s.broadband_gain;
    }
    for (uint32_t c = 0; c < channels; ++c) {
      float y = audio_soft_clip_to(frame[c], kStageSoftClipCeiling);
      if (y != y) y = 0.0f;
      frame[c] = y;
      if (std::fabs(y) > chain->stage_peak) chain->stage_peak = std::fabs(y);
    }
    ++chain->stage_frames;
  }
}

}  // namespace media::audio
