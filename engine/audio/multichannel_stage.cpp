/*
 * Turns interleaved frames, in place, into night-mode sound, a headphone rendering, a fold-down to
 * two channels or a blend of these, ending in a soft clip. The design step must come first, since
 * it derives the coefficients and speaker model from the chain's rate and layout. For each block
 * the running state moves from the chain's record into a StageRun, and every 32 frames the control
 * step reads the record and returns new gain ramps. Night mode and headphone rendering fade in and
 * out; once both have run out and no fold-down is asked for, the stage clears itself and leaves
 * samples untouched.
 */
#include "engine/audio/multichannel_stage.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "engine/audio/audio_fx_chain.h"
#include "engine/audio/output_gain.h"
#include "engine/audio/speaker_layout.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>

#include <numbers>
#endif

namespace media::audio {
namespace {

constexpr double kHeadDelay = 0.00025510203;  // head radius over the speed of sound, s
// Both tables are indexed by night level, 0 to 3: the largest dialogue lift in dB, then the
// compression ratio. Level 0 changes nothing, as its lift is 0 and its slope is 1 / 1 - 1 = 0.
constexpr float kLargestLift[4] = {0.0f, 4.0f, 7.0f, 10.0f};
constexpr float kRatio[4] = {1.0f, 1.5f, 2.5f, 4.0f};

float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }
float smoothstep(float t) { return t * t * (3.0f - 2.0f * t); }

float stage_move_toward(float value, float target, float step) {
  if (value < target) return value + step < target ? value + step : target;
  return value - step > target ? value - step : target;
}

enum class Shape { kHighPass, kLowPass, kBandPass };

// Bilinear-transform design, worked in double because cos(w) is close to 1 at low frequencies and
// 1 - cw would lose digits in float. The frequency must lie below rate / 2; above it sin(w) and
// alpha turn negative and the filter is unstable.
void design(StageBiquad* q, Shape shape, double frequency, double quality, double rate) {
  const double w = 2.0 * std::numbers::pi * frequency / rate;
  const double cw = std::cos(w);
  const double alpha = std::sin(w) / (2.0 * quality);
  const double a0 = 1.0 + alpha;
  double b0, b1, b2;
  switch (shape) {
    case Shape::kHighPass: b0 = (1.0 + cw) / 2.0; b1 = -(1.0 + cw); b2 = b0; break;
    case Shape::kLowPass: b0 = (1.0 - cw) / 2.0; b1 = 1.0 - cw; b2 = b0; break;
    // The band pass has gain 1 at its centre, so adding its output times (g - 1) to the signal
    // gives a gain of g there. The dialogue lift is built on this.
    default: b0 = alpha; b1 = 0.0; b2 = -alpha; break;
  }
  // Dividing by a0 lets run_biquad leave it out; a1 and a2 keep their signs here and are
  // subtracted there.
  q->b0 = static_cast<float>(b0 / a0);
  q->b1 = static_cast<float>(b1 / a0);
  q->b2 = static_cast<float>(b2 / a0);
  q->a1 = static_cast<float>(-2.0 * cw / a0);
  q->a2 = static_cast<float>((1.0 - alpha) / a0);
  q->s1 = q->s2 = 0.0f;
}

// Dialogue lift toward a fixed level and peak compression, each followed
// with its own attack and release.
void night_follow(float* value, float target, float faster, float slower, bool faster_when_below) {
  // Both calls pass true for the flag, so a falling value takes the faster coefficient.
  // Compression is counted in negative dB, so falling means compressing harder, while for the lift
  // it means backing off.
  const bool below = target < *value;
  *value += (target - *value) * (below == faster_when_below ? faster : slower);
}

}  // namespace

// Needed before headphone rendering starts from amount 0: no history is written while the amount
// is 0, so the lines would still hold sound from the last use. Taps and coefficients are kept.
void virtualiser_clear(AudioFxChain* chain) {
  MultichannelStage& s = chain->stage;
  std::memset(s.delay_line, 0, sizeof s.delay_line);
  std::memset(s.lane_state, 0, sizeof s.lane_state);
  std::memset(s.lane_lowpass, 0, sizeof s.lane_lowpass);
  s.write_index = 0;
}

// Returns the running state to neutral, with gains at 1, amounts at 0 and histories empty, but
// keeps the designed coefficients, so no new design is needed. Setting stage_idle stops the block
// function from clearing again on each idle block.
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
  // During a fade-out this field still holds the level being left; here it falls back to the
  // requested one.
  chain->night_level_in_effect = chain->night_level;
  chain->stage_idle = 1;
  virtualiser_clear(chain);
}

// Stays true after a request is withdrawn until its fade has finished. Exact comparison with 0 and
// 1 works because stage_move_toward lands on its target and the end of the night fade writes the
// neutral gains outright.
bool multichannel_stage_active(const AudioFxChain* chain) {
  const MultichannelStage& s = chain->stage;
  return chain->fold_down || chain->night_level != 0 || chain->virtualiser_requested || s.night_amount > 0.0f ||
         s.virtualiser_amount > 0.0f || s.lift_minus_one != 0.0f || s.broadband_gain != 1.0f;
}

// Has to run again whenever the rate or the layout changes, as the values set here depend on them.
void multichannel_stage_design(AudioFxChain* chain) {
  MultichannelStage& s = chain->stage;
  const double rate = chain->rate;
  design(&s.speech_high_pass, Shape::kHighPass, 300.0, 0.70710677, rate);
  design(&s.speech_low_pass, Shape::kLowPass, 3400.0, 0.70710677, rate);
  design(&s.lift_band, Shape::kBandPass, 1500.0, 0.6, rate);
  // One-pole smoothing, 1 - exp(-1 / (time * rate)), over 20 ms for the powers and 5 ms for the
  // peak. At 48000 Hz the first is 1 - exp(-1 / 960), about 0.00104.
  s.power_coefficient = static_cast<float>(1.0 - std::exp(-1.0 / (0.02 * rate)));
  s.peak_coefficient = static_cast<float>(1.0 - std::exp(-1.0 / (0.005 * rate)));
  // These two are linear fades with a fixed step per frame: 50 ms at 48000 Hz is 2400 frames, so
  // the night amount moves by 1 / 2400 each frame.
  s.night_slew = static_cast<float>(1.0 / (0.05 * rate));
  s.virtualiser_slew = static_cast<float>(1.0 / (0.03 * rate));
  speaker_model_init(chain);
}

// Treats the head as a sphere and gives each channel that is not direct two lanes, one per ear,
// with delay taps and a shadowing filter. Pairs are handed out in order, the even lane for the
// left ear and the odd one for the right; the renderers rely on that when they sum the lanes.
// Direct channels take no lane and reach both ears alike.
void speaker_model_init(AudioFxChain* chain) {
  MultichannelStage& s = chain->stage;
  const double rate = chain->rate;
  s.rear_coefficient = static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * 4500.0 / rate));
  // Zeroing comes before the layout lookup, so a code without a layout leaves no lanes and zero
  // gains rather than the previous layout's model.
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
    // Angle between the source and each ear, the ears sitting at -90 and +90 degrees, folded into
    // 0..180 and turned into radians. For phi = -110 the left angle is 20, and the right one
    // starts at 200 and folds to 160.
    double theta[2] = {std::fabs(phi + 90.0), std::fabs(phi - 90.0)};
    double tau[2];
    for (double& t : theta) {
      while (t > 360.0) t -= 360.0;
      if (t > 180.0) t = 360.0 - t;
      t = t * std::numbers::pi / 180.0;
    }
    // Arrival time relative to the centre of the head. An ear facing the source hears it earlier,
    // so the time is negative; beyond 90 degrees the sound follows the arc round the head. Both
    // expressions give 0 at 90 degrees, so a moving angle causes no jump.
    for (int e = 0; e < 2; ++e)
      tau[e] = theta[e] < std::numbers::pi / 2.0 ? -kHeadDelay * std::cos(theta[e])
                                                 : kHeadDelay * (theta[e] - std::numbers::pi / 2.0);
    // Just the difference between the ears is kept, so the nearer ear has no delay. For phi = 30
    // at 48000 Hz the angles are 120 and 60 degrees, and the left ear lags by 0.0002551 * (0.5236
    // + 0.5) * 48000, about 12.53 frames.
    const double nearest = tau[0] < tau[1] ? tau[0] : tau[1];
    s.first_lane[c] = chain->lane_count;
    for (int e = 0; e < 2; ++e) {
      const double d = (tau[e] - nearest) * rate;
      EarPath& path = s.ear[c][e];
      // Under one frame the four-point form would need a sample newer than the newest, so two
      // points are blended linearly: d = 0.3 gives taps 0.7 and 0.3.
      if (d < 1.0) {
        path.delay = 0;
        path.tap[0] = static_cast<float>(1.0 - d);
        path.tap[1] = static_cast<float>(d);
        path.tap[2] = path.tap[3] = 0.0f;
      } else {
        // Cubic Lagrange interpolation, with the wanted point between the second and third taps,
        // hence the delay of n - 1. For d = 12.5, delay is 11 and the taps are -0.0625, 0.5625,
        // 0.5625 and -0.0625, which add up to 1.
        const double n = std::floor(d);
        const double f = d - n;
        path.delay = static_cast<uint32_t>(n) - 1;
        path.tap[0] = static_cast<float>(-f * (f - 1.0) * (f - 2.0) / 6.0);
        path.tap[1] = static_cast<float>((f + 1.0) * (f - 1.0) * (f - 2.0) / 2.0);
        path.tap[2] = static_cast<float>(-(f + 1.0) * f * (f - 2.0) / 2.0);
        path.tap[3] = static_cast<float>((f + 1.0) * f * (f - 1.0) / 6.0);
      }
      // The lane filter has gain 1 at 0 Hz and gain alpha at half the rate. Alpha is 2.0 when the
      // ear faces the source and falls to 0.1 at theta = 2.617994, so the far ear sounds duller
      // than the near one.
      const double alpha = 1.05 + 0.95 * std::cos(std::numbers::pi * theta[e] / 2.617994);
      const uint32_t lane = chain->lane_count + e;
      s.lane_b0[lane] = static_cast<float>((1.0 + alpha * k) / (1.0 + k));
      s.lane_b1[lane] = static_cast<float>((1.0 - alpha * k) / (1.0 + k));
      s.lane_a1[lane] = static_cast<float>((1.0 - k) / (1.0 + k));
      // Sources behind the listener are mixed half and half with their low-passed copy. For the
      // others the blend is 0, so the low pass still runs but is not heard.
      s.lane_rear_blend[lane] = std::fabs(phi) > 90.0 ? 0.5f : 0.0f;
      // The factor 0.5 matches the one the renderers apply to direct channels, which keeps the two
      // kinds in balance.
      s.lane_gain[lane] = 0.5f * row.gain;
    }
    chain->lane_count += 2;
  }
}

// Turns the smoothed powers into a lift and a compression in dB, then into per-frame ramps for the
// next 32 frames. It works on the record, so a caller must store its StageRun first and copy
// lift_step and broadband_step back afterwards.
void night_mode_update(AudioFxChain* chain) {
  MultichannelStage& s = chain->stage;
  const float d = 32.0f / static_cast<float>(chain->rate);
  // Share of the source's power that gets through the speech filters: 0.2 or less counts as 0,
  // about 0.45 or more as 1. The tiny constant avoids dividing by zero in silence.
  const float t1 = clamp01((s.speech_power / (s.source_power + 1e-20f) - 0.2f) / 0.24999999f);
  // With two channels, side power speaks against dialogue: a mid share of 0.55 or less gives 0 and
  // 0.85 or more gives 1. Other channel counts use 1, so t2 is 1 and this test has no influence.
  const float centre = chain->channels == 2 ? s.mid_power / (s.mid_power + s.side_power + 1e-20f) : 1.0f;
  const float t2 = clamp01((centre - 0.55f) / 0.3f);
  s.speech_likelihood += (1.0f - std::exp(-d / 0.15f)) * (smoothstep(t1) * smoothstep(t2) - s.speech_likelihood);
  // The tables have four entries, so a higher level is treated as 3.
  const uint32_t level = chain->night_level_in_effect > 3 ? 3 : chain->night_level_in_effect;
  // Doubling the mean square makes a full-scale sine read 0 dB, as 2 * 0.5 = 1. The added constant
  // keeps log10 away from 0 and makes silence read -200 dB.
  const float speech_level = 10.0f * std::log10(2.0f * s.speech_power + 1e-20f);
  // Speech at -26 dB needs 6 dB to reach -20; level 1 caps that at 4, while level 2 allows all 6.
  // Speech already above -20 dB gets 0, so the lift never turns into a cut.
  float needed = -20.0f - speech_level;
  needed = needed < 0.0f ? 0.0f : (needed > kLargestLift[level] ? kLargestLift[level] : needed);
  // The lift fades out between -60 and -70 dB, so near-silence is not raised.
  const float gate = clamp01((speech_level + 70.0f) / 10.0f);
  const float target_lift = smoothstep(gate) * s.speech_likelihood * needed * s.night_amount;
  night_follow(&s.lift_db, target_lift, 1.0f - std::exp(-d / 0.1f), 1.0f - std::exp(-d / 0.25f), true);
  const float peak_level = 10.0f * std::log10(2.0f * s.peak_power + 1e-20f);
  // Compression around -16 dB with a knee 8 dB wide. At level 2 the slope is 1 / 2.5 - 1 = -0.6,
  // so a peak level of -6 dB has an excess of 10 and is reduced by 6 dB. At an excess of 4 both
  // branches give 4 * slope, so the curve has no step.
  const float excess = peak_level + 16.0f;
  const float slope = 1.0f / kRatio[level] - 1.0f;
  float reduction = 0.0f;
  if (excess >= 4.0f) {
    reduction = slope * excess;
  } else if (excess > -4.0f) {
    reduction = slope * (excess + 4.0f) * (excess + 4.0f) / 16.0f;
  }
  const float target_compression = s.night_amount * reduction;
  // Compression deepens with a 3 ms time constant and recovers with 180 ms.
  night_follow(&s.compression_db, target_compression, 1.0f - std::exp(-d / 0.003f), 1.0f - std::exp(-d / 0.18f),
               true);
  // Each step is measured from the linear gain actually reached, so 32 frames later the ramp
  // arrives at the new gain and rounding errors do not pile up from one control step to the next.
  s.lift_step = (std::pow(10.0f, s.lift_db / 20.0f) - 1.0f - s.lift_minus_one) / 32.0f;
  s.broadband_step = (std::pow(10.0f, s.compression_db / 20.0f) - s.broadband_gain) / 32.0f;
  if (s.lift_db > chain->largest_lift_db) chain->largest_lift_db = s.lift_db;
  // Compression is negative, so the deepest value is the smallest.
  if (s.compression_db < chain->deepest_compression_db) chain->deepest_compression_db = s.compression_db;
}

namespace {

// The stage's per-frame state, held in locals while frames run: the samples
// are floats like the state, so state kept in the record would go to memory
// and back at every frame. Written back before anything else reads the
// record (the control step, the idle check) and at the end of the block.
struct StageRun {
  // lift_db, compression_db and speech_likelihood are left out on purpose: they are changed
  // directly in the record, and store() must not overwrite them.
  float speech_power, source_power, mid_power, side_power, peak_power;
  float night_amount, lift_minus_one, lift_step, broadband_gain, broadband_step;
  float virtualiser_amount;
  uint32_t control_counter, write_index;
  float hp1, hp2, lp1, lp2, lb1, lb2;
  float lane_state[kVirtualiserLanes];
  float lane_lowpass[kVirtualiserLanes];
  float stage_peak;
  uint64_t stage_frames;

  void load(const AudioFxChain* chain) {
    const MultichannelStage& s = chain->stage;
    speech_power = s.speech_power, source_power = s.source_power, mid_power = s.mid_power;
    side_power = s.side_power, peak_power = s.peak_power;
    night_amount = s.night_amount, lift_minus_one = s.lift_minus_one, lift_step = s.lift_step;
    broadband_gain = s.broadband_gain, broadband_step = s.broadband_step;
    virtualiser_amount = s.virtualiser_amount;
    control_counter = s.control_counter, write_index = s.write_index;
    hp1 = s.speech_high_pass.s1, hp2 = s.speech_high_pass.s2;
    lp1 = s.speech_low_pass.s1, lp2 = s.speech_low_pass.s2;
    lb1 = s.lift_band.s1, lb2 = s.lift_band.s2;
    std::memcpy(lane_state, s.lane_state, sizeof lane_state);
    std::memcpy(lane_lowpass, s.lane_lowpass, sizeof lane_lowpass);
    stage_peak = chain->stage_peak;
    stage_frames = chain->stage_frames;
  }

  // This writes the ramp steps too. Calling it between night_mode_update and the copying back of
  // the new steps would put the old ramps over the new ones.
  void store(AudioFxChain* chain) const {
    MultichannelStage& s = chain->stage;
    s.speech_power = speech_power, s.source_power = source_power, s.mid_power = mid_power;
    s.side_power = side_power, s.peak_power = peak_power;
    s.night_amount = night_amount, s.lift_minus_one = lift_minus_one, s.lift_step = lift_step;
    s.broadband_gain = broadband_gain, s.broadband_step = broadband_step;
    s.virtualiser_amount = virtualiser_amount;
    s.control_counter = control_counter, s.write_index = write_index;
    s.speech_high_pass.s1 = hp1, s.speech_high_pass.s2 = hp2;
    s.speech_low_pass.s1 = lp1, s.speech_low_pass.s2 = lp2;
    s.lift_band.s1 = lb1, s.lift_band.s2 = lb2;
    std::memcpy(s.lane_state, lane_state, sizeof lane_state);
    std::memcpy(s.lane_lowpass, lane_lowpass, sizeof lane_lowpass);
    chain->stage_peak = stage_peak;
    chain->stage_frames = stage_frames;
  }
};

// Transposed direct form II. The first state has to be updated before the second, because it takes
// in the second's old value.
inline float run_biquad(const StageBiquad& q, float* s1, float* s2, float x) {
  const float y = q.b0 * x + *s1;
  *s1 = q.b1 * x - q.a1 * y + *s2;
  *s2 = q.b2 * x - q.a2 * y;
  return y;
}

// Fold-down or headphone rendering of one frame at virtualiser amount
// `amount`.
inline void virtualise_frame(AudioFxChain* chain, StageRun& r, float* frame, float amount) {
  MultichannelStage& s = chain->stage;
  const uint32_t channels = chain->channels;
  const uint32_t lanes = chain->lane_count;
  const bool fold_down = chain->fold_down != 0;
  // At amount 0 neither the delay lines nor the lanes move on, so the headphone path costs nothing
  // while it is off.
  if (amount == 0.0f) {
    if (fold_down) {
      // Both sums are finished before anything is written, since channels 0 and 1 are inputs of
      // both.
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
    const uint32_t w = r.write_index;
    float lane_in[kVirtualiserLanes] = {};
    float ear_left = 0.0f, ear_right = 0.0f;
    for (uint32_t c = 0; c < channels; ++c) {
      // The frame enters the line before the taps are read, because a path with delay 0 has its
      // first tap on this very sample.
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
        // The mask wraps the index round the ring, also when the unsigned subtraction passes below
        // zero; this needs a line length that is a power of two. With w = 2, delay 11 and k = 0
        // the index is the length minus 9.
        for (uint32_t k = 0; k < 4; ++k)
          sum += path.tap[k] * s.delay_line[c][(w - path.delay - k) & (kDelayLineLength - 1)];
        // The tiny offset keeps the decaying filter states out of the denormal range, where
        // arithmetic can be very slow.
        lane_in[s.first_lane[c] + e] = sum + 1e-20f;
      }
    }
    for (uint32_t i = 0; i < lanes; ++i) {
      const float in = lane_in[i];
      const float y = s.lane_b0[i] * in + r.lane_state[i];
      r.lane_state[i] = s.lane_b1[i] * in - s.lane_a1[i] * y;
      r.lane_lowpass[i] += (y - r.lane_lowpass[i]) * s.rear_coefficient;
      const float out = (y + (r.lane_lowpass[i] - y) * s.lane_rear_blend[i]) * s.lane_gain[i];
      if (i & 1) {
        ear_right += out;
      } else {
        ear_left += out;
      }
    }
    r.write_index = (w + 1) & (kDelayLineLength - 1);
    if (fold_down) {
      float left = 0.0f, right = 0.0f;
      for (uint32_t c = 0; c < channels; ++c) {
        left += chain->fold_left[c] * frame[c];
        right += chain->fold_right[c] * frame[c];
      }
      // Crossfade from the plain fold-down to the headphone signal: at amount 0.25 a quarter of
      // the result comes from the ears.
      frame[0] = left + (ear_left - left) * amount;
      frame[1] = right + (ear_right - right) * amount;
      for (uint32_t c = 2; c < channels; ++c) frame[c] = 0.0f;
    } else if (channels >= 2) {
      frame[0] += (ear_left - frame[0]) * amount;
      frame[1] += (ear_right - frame[1]) * amount;
      // The remaining channels fade out as the first two take over, and are silent at amount 1.
      for (uint32_t c = 2; c < channels; ++c) frame[c] *= 1.0f - amount;
    }
  }
}

// Headphone rendering of `count` frames that all have a virtualiser amount
// above 0, for a layout of kChannels channels: the same operations as
// virtualise_frame, with loops of fixed length so the lanes' states stay in
// registers.
template <uint32_t kChannels>
void virtualise_run(AudioFxChain* chain, StageRun& r, float* samples, uint32_t count, const float* amount) {
  // Needs a count of at most 32, the size of the arrays below, and a chain with exactly kChannels
  // channels. All input is gathered before the last loop overwrites the samples.
  MultichannelStage& s = chain->stage;
  constexpr uint32_t kLanes = 2 * kChannels;
  constexpr uint32_t kBack = kDelayLineLength - 32;  // history a tap may reach, with room
  const uint32_t lanes = chain->lane_count;
  const bool fold_down = chain->fold_down != 0;
  const uint32_t w0 = r.write_index;
  // Each channel's line as one straight run, oldest first: the lines'
  // frames before this run, then the run's own. Taps read it without
  // wrapping; the ring is written as before.
  uint32_t reach = 3;
  // Finds how far back the oldest tap reads, which is delay + 3. With a longest delay of 11, reach
  // is 14, and frame 0's last tap is line[14 - 11 - 3], the first element.
  for (uint32_t c = 0; c < kChannels; ++c)
    for (uint32_t e = 0; e < 2; ++e)
      if (!s.direct[c] && s.ear[c][e].delay + 3 > reach) reach = s.ear[c][e].delay + 3;
  if (reach > kBack) reach = kBack;
  // Each lane's input over the run, lane by lane (four frames at a time
  // where vectors exist), then turned frame by frame for the lane filters.
  alignas(16) float by_lane[kLanes][32];
  alignas(16) float lane_in[32][kLanes];
  // Rounded up to a multiple of four for the vector steps, so 13 becomes 16. The filter loop stops
  // at count, so the extra frames never reach the sound.
  const uint32_t padded = (count + 3) & ~3u;
  // Direct channels leave fewer lanes than 2 * kChannels. The surplus lanes are zeroed so the
  // fixed-length loops work on defined values.
  for (uint32_t i = lanes; i < kLanes; ++i)
    for (uint32_t j = 0; j < 32; ++j) by_lane[i][j] = 0.0f;
  for (uint32_t c = 0; c < kChannels; ++c) {
    float line[kBack + 32];
    for (uint32_t i = 0; i < reach; ++i) line[i] = s.delay_line[c][(w0 - reach + i) & (kDelayLineLength - 1)];
    for (uint32_t j = 0; j < count; ++j) {
      const float x = samples[static_cast<size_t>(j) * kChannels + c];
      line[reach + j] = x;
      s.delay_line[c][(w0 + j) & (kDelayLineLength - 1)] = x;
    }
    for (uint32_t j = count; j < padded; ++j) line[reach + j] = 0.0f;
    if (s.direct[c]) continue;
    for (uint32_t e = 0; e < 2; ++e) {
      const EarPath& path = s.ear[c][e];
      const float* newest = line + reach - path.delay;  // frame j's tap k at newest[j - k]
      const float t0 = path.tap[0], t1 = path.tap[1], t2 = path.tap[2], t3 = path.tap[3];
      float* into = by_lane[s.first_lane[c] + e];
#if defined(__SSE2__)
      const __m128 w0v = _mm_set1_ps(t0), w1v = _mm_set1_ps(t1), w2v = _mm_set1_ps(t2), w3v = _mm_set1_ps(t3);
      const __m128 bias = _mm_set1_ps(1e-20f);
      for (uint32_t j = 0; j < padded; j += 4) {
        const float* at = newest + j;
        // Taps are added in the same order as in the scalar loop, since float sums round
        // differently in another order.
        __m128 sum = _mm_setzero_ps();
        sum = _mm_add_ps(sum, _mm_mul_ps(w0v, _mm_loadu_ps(at)));
        sum = _mm_add_ps(sum, _mm_mul_ps(w1v, _mm_loadu_ps(at - 1)));
        sum = _mm_add_ps(sum, _mm_mul_ps(w2v, _mm_loadu_ps(at - 2)));
        sum = _mm_add_ps(sum, _mm_mul_ps(w3v, _mm_loadu_ps(at - 3)));
        _mm_store_ps(into + j, _mm_add_ps(sum, bias));
      }
#else
      for (uint32_t j = 0; j < padded; ++j) {
        const float* at = newest + j;
        float sum = 0.0f;
        sum += t0 * at[0];
        sum += t1 * at[-1];
        sum += t2 * at[-2];
        sum += t3 * at[-3];
        into[j] = sum + 1e-20f;
      }
#endif
    }
  }
  // Turns the data in blocks of 4 by 4, so that four lanes of one frame lie side by side for the
  // filter. The lane counts in use, 4, 12 and 16, divide evenly.
  for (uint32_t i = 0; i < kLanes; i += 4) {
    for (uint32_t j = 0; j < padded; j += 4) {
#if defined(__SSE2__)
      __m128 r0 = _mm_load_ps(&by_lane[i][j]), r1 = _mm_load_ps(&by_lane[i + 1][j]);
      __m128 r2 = _mm_load_ps(&by_lane[i + 2][j]), r3 = _mm_load_ps(&by_lane[i + 3][j]);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      _mm_store_ps(&lane_in[j][i], r0);
      _mm_store_ps(&lane_in[j + 1][i], r1);
      _mm_store_ps(&lane_in[j + 2][i], r2);
      _mm_store_ps(&lane_in[j + 3][i], r3);
#else
      for (uint32_t q = 0; q < 4; ++q)
        for (uint32_t l = 0; l < 4; ++l) lane_in[j + q][i + l] = by_lane[i + l][j + q];
#endif
    }
  }
  float state[kLanes], lowpass[kLanes], b0[kLanes], b1[kLanes], a1[kLanes], blend[kLanes], gain[kLanes];
  for (uint32_t i = 0; i < kLanes; ++i) {
    state[i] = r.lane_state[i], lowpass[i] = r.lane_lowpass[i];
    b0[i] = s.lane_b0[i], b1[i] = s.lane_b1[i], a1[i] = s.lane_a1[i];
    blend[i] = s.lane_rear_blend[i], gain[i] = s.lane_gain[i];
  }
  const float rear = s.rear_coefficient;
  // Each lane's filter needs its own state from the frame before, so the vectors run across lanes
  // and not across frames.
  for (uint32_t j = 0; j < count; ++j) {
    float* frame = samples + static_cast<size_t>(j) * kChannels;
    float ear_left = 0.0f, ear_right = 0.0f;
    for (uint32_t c = 0; c < kChannels; ++c) {
      if (!s.direct[c]) continue;
      const float direct = 0.5f * s.channel_gain[c] * frame[c];
      ear_left += direct;
      ear_right += direct;
    }
    float out[kLanes];
#if defined(__SSE2__)
    static_assert(kLanes % 4 == 0, "lanes run four at a time");
    const __m128 rear4 = _mm_set1_ps(rear);
    for (uint32_t i = 0; i < kLanes; i += 4) {
      const __m128 in = _mm_loadu_ps(&lane_in[j][i]);
      const __m128 y = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(b0 + i), in), _mm_loadu_ps(state + i));
      _mm_storeu_ps(state + i, _mm_sub_ps(_mm_mul_ps(_mm_loadu_ps(b1 + i), in), _mm_mul_ps(_mm_loadu_ps(a1 + i), y)));
      __m128 lp = _mm_loadu_ps(lowpass + i);
      lp = _mm_add_ps(lp, _mm_mul_ps(_mm_sub_ps(y, lp), rear4));
      _mm_storeu_ps(lowpass + i, lp);
      const __m128 shaded = _mm_add_ps(y, _mm_mul_ps(_mm_sub_ps(lp, y), _mm_loadu_ps(blend + i)));
      _mm_storeu_ps(out + i, _mm_mul_ps(shaded, _mm_loadu_ps(gain + i)));
    }
#else
    for (uint32_t i = 0; i < kLanes; ++i) {
      const float in = lane_in[j][i];
      const float y = b0[i] * in + state[i];
      state[i] = b1[i] * in - a1[i] * y;
      lowpass[i] += (y - lowpass[i]) * rear;
      out[i] = (y + (lowpass[i] - y) * blend[i]) * gain[i];
    }
#endif
    // Surplus lanes are kept out of the sum here, and their states are not written back below.
    for (uint32_t i = 0; i < kLanes && i < lanes; i += 2) {
      ear_left += out[i];
      ear_right += out[i + 1];
    }
    const float a = amount[j];
    if (fold_down) {
      float left = 0.0f, right = 0.0f;
      for (uint32_t c = 0; c < kChannels; ++c) {
        left += chain->fold_left[c] * frame[c];
        right += chain->fold_right[c] * frame[c];
      }
      frame[0] = left + (ear_left - left) * a;
      frame[1] = right + (ear_right - right) * a;
      for (uint32_t c = 2; c < kChannels; ++c) frame[c] = 0.0f;
    } else {
      frame[0] += (ear_left - frame[0]) * a;
      frame[1] += (ear_right - frame[1]) * a;
      for (uint32_t c = 2; c < kChannels; ++c) frame[c] *= 1.0f - a;
    }
  }
  r.write_index = (w0 + count) & (kDelayLineLength - 1);
  for (uint32_t i = 0; i < lanes; ++i) r.lane_state[i] = state[i], r.lane_lowpass[i] = lowpass[i];
}

// With night mode on for the whole block nothing fades out, so each
// stretch up to the next control step runs as three passes over its frames:
// scrub, control step, ramps and dialogue lift; then fold-down or headphone
// rendering; then the night gain and the soft clip. Each pass keeps its own
// recurrences in locals, so frames overlap in the processor instead of
// queueing behind one long chain per frame.
void night_passes(AudioFxChain* chain, StageRun& r, float* samples, uint32_t frames) {
  MultichannelStage& s = chain->stage;
  const uint32_t channels = chain->channels;
  const uint32_t source = chain->dialogue_source;
  const float virtualiser_target = chain->virtualiser_requested ? 1.0f : 0.0f;
  const float pc = s.power_coefficient;
  const StageBiquad hp = s.speech_high_pass, lp = s.speech_low_pass, lb = s.lift_band;
  uint32_t f = 0;
  while (f < frames) {
    // Stops at the next control step or the end of the block. With the counter at 20 and 100
    // frames, the runs are 12, 32, 32 and 24, and the counter ends at 24, ready for the next
    // block.
    uint32_t n = 32 - r.control_counter;
    if (n > frames - f) n = frames - f;
    float* run = samples + static_cast<size_t>(f) * channels;
    float amount[32];
    // The update reads the gains reached so far from the record, hence the store before it; just
    // the two new steps have to come back.
    if (r.control_counter == 0) {
      r.store(chain);
      night_mode_update(chain);
      r.lift_step = s.lift_step;
      r.broadband_step = s.broadband_step;
    }
    {
      float hp1 = r.hp1, hp2 = r.hp2, lp1 = r.lp1, lp2 = r.lp2, lb1 = r.lb1, lb2 = r.lb2;
      float speech_power = r.speech_power, source_power = r.source_power;
      float mid_power = r.mid_power, side_power = r.side_power;
      float lift_minus_one = r.lift_minus_one, night_amount = r.night_amount;
      float virtualiser_amount = r.virtualiser_amount;
      const float lift_step = r.lift_step;
      for (uint32_t j = 0; j < n; ++j) {
        float* frame = run + static_cast<size_t>(j) * channels;
        for (uint32_t c = 0; c < channels; ++c) {
          // An exponent with all bits set means infinity or NaN. Such a sample becomes 0, as a
          // single one would otherwise stay in the recursive filters and powers for good.
          uint32_t bits;
          std::memcpy(&bits, &frame[c], sizeof bits);
          if ((bits & 0x7F800000u) == 0x7F800000u) frame[c] = 0.0f;
        }
        night_amount = stage_move_toward(night_amount, 1.0f, s.night_slew);
        virtualiser_amount = stage_move_toward(virtualiser_amount, virtualiser_target, s.virtualiser_slew);
        amount[j] = virtualiser_amount;
        float x;
        // Picks the signal that is measured and lifted: channel 0, channel 2, or the middle of
        // channels 0 and 1. The lifted band goes back into the same channels further down.
        if (source == 2) {
          x = frame[0];
        } else if (source == 1) {
          x = frame[2];
        } else {
          x = (frame[0] + frame[1]) * 0.5f;
        }
        const float in = x + 1e-20f;
        const float speech = run_biquad(lp, &lp1, &lp2, run_biquad(hp, &hp1, &hp2, in));
        const float lift = run_biquad(lb, &lb1, &lb2, in);
        speech_power += (speech * speech - speech_power) * pc;
        source_power += (x * x - source_power) * pc;
        if (source == 0) {
          const float side = (frame[0] - frame[1]) * 0.5f;
          mid_power += (x * x - mid_power) * pc;
          side_power += (side * side - side_power) * pc;
        }
        // The ramp holds the gain minus one, because the dry signal is already in the frame. A
        // lift of 4 dB is a gain of 1.585, so 0.585 of the band is added.
        lift_minus_one += lift_step;
        const float add = lift_minus_one * lift;
        if (source == 2) {
          frame[0] += add;
        } else if (source == 1) {
          frame[2] += add;
        } else {
          frame[0] += add;
          frame[1] += add;
        }
      }
      r.hp1 = hp1, r.hp2 = hp2, r.lp1 = lp1, r.lp2 = lp2, r.lb1 = lb1, r.lb2 = lb2;
      r.speech_power = speech_power, r.source_power = source_power;
      r.mid_power = mid_power, r.side_power = side_power;
      r.lift_minus_one = lift_minus_one, r.night_amount = night_amount;
      r.virtualiser_amount = virtualiser_amount;
      r.control_counter = (r.control_counter + n) % 32;
    }
    // The fast renderer writes history for each frame, while virtualise_frame writes none at
    // amount 0. A run containing such a frame, or another channel count, therefore goes frame by
    // frame.
    bool all_rendered = true;
    for (uint32_t j = 0; j < n; ++j) all_rendered = all_rendered && amount[j] != 0.0f;
    if (all_rendered && channels == 2) {
      virtualise_run<2>(chain, r, run, n, amount);
    } else if (all_rendered && channels == 6) {
      virtualise_run<6>(chain, r, run, n, amount);
    } else if (all_rendered && channels == 8) {
      virtualise_run<8>(chain, r, run, n, amount);
    } else {
      for (uint32_t j = 0; j < n; ++j) virtualise_frame(chain, r, run + static_cast<size_t>(j) * channels, amount[j]);
    }
    {
      float peak_power = r.peak_power, broadband_gain = r.broadband_gain, stage_peak = r.stage_peak;
      const float broadband_step = r.broadband_step, coefficient = s.peak_coefficient;
      for (uint32_t j = 0; j < n; ++j) {
        float* frame = run + static_cast<size_t>(j) * channels;
        float peak = 0.0f;
        for (uint32_t c = 0; c < channels; ++c)
          if (frame[c] * frame[c] > peak) peak = frame[c] * frame[c];
        // The peak is taken before the night gain is applied, so the control step judges the
        // uncompressed level and does not react to its own reduction.
        peak_power += (peak - peak_power) * coefficient;
        broadband_gain += broadband_step;
        for (uint32_t c = 0; c < channels; ++c) {
          float y = audio_soft_clip_to(frame[c] * broadband_gain, kStageSoftClipCeiling);
          // Only NaN differs from itself; it is replaced by silence before it can reach the output
          // or the peak reading.
          if (y != y) y = 0.0f;
          frame[c] = y;
          if (std::fabs(y) > stage_peak) stage_peak = std::fabs(y);
        }
      }
      r.peak_power = peak_power, r.broadband_gain = broadband_gain, r.stage_peak = stage_peak;
    }
    r.stage_frames += n;
    f += n;
  }
}

}  // namespace

// Null samples or a chain without channels do nothing. Night mode switched on takes the pass-based
// route; the frame loop below serves the night fade-out, headphone rendering and fold-down.
void audio_multichannel_stage(AudioFxChain* chain, float* samples, uint32_t frames) {
  const uint32_t channels = chain->channels;
  if (samples == nullptr || channels == 0) return;
  MultichannelStage& s = chain->stage;
  // Remembers the last level that was on, so a fade-out keeps that level's ratio and lift limit
  // instead of jumping to those of level 0.
  if (chain->night_level != 0) chain->night_level_in_effect = chain->night_level;
  if (!multichannel_stage_active(chain)) {
    if (!chain->stage_idle) multichannel_stage_clear(chain);
    return;
  }
  chain->stage_idle = 0;
  // Must come before load(), which copies the write index and lane states into the StageRun;
  // clearing later would be undone by store().
  if (chain->virtualiser_requested && s.virtualiser_amount == 0.0f) virtualiser_clear(chain);
  const float night_target = chain->night_level != 0 ? 1.0f : 0.0f;
  const float virtualiser_target = chain->virtualiser_requested ? 1.0f : 0.0f;
  const uint32_t night_level = chain->night_level;
  const uint32_t source = chain->dialogue_source;
  const float pc = s.power_coefficient;
  StageRun r;
  r.load(chain);
  if (night_level != 0) {
    night_passes(chain, r, samples, frames);
    r.store(chain);
    return;
  }
  for (uint32_t f = 0; f < frames; ++f) {
    float* frame = samples + static_cast<size_t>(f) * channels;
    // Once the night fade has ended, the gains are set to exactly neutral, as
    // multichannel_stage_active compares them with 0 and 1. The store lets it see these values.
    if (night_level == 0 && r.night_amount == 0.0f) {
      s.lift_db = 0.0f;
      r.lift_minus_one = r.lift_step = 0.0f;
      r.broadband_gain = 1.0f;
      r.broadband_step = 0.0f;
      r.store(chain);
      if (!multichannel_stage_active(chain)) {
        // Returns without a store, which would put the old state back over the cleared record. The
        // rest of the block needs no processing.
        multichannel_stage_clear(chain);
        return;
      }
    }
    // Taken before the amount moves, so the frame on which the fade reaches 0 still runs the night
    // path.
    const bool night = night_level != 0 || r.night_amount > 0.0f;
    for (uint32_t c = 0; c < channels; ++c) {
      uint32_t bits;
      std::memcpy(&bits, &frame[c], sizeof bits);
      if ((bits & 0x7F800000u) == 0x7F800000u) frame[c] = 0.0f;
    }
    if (r.control_counter == 0) {
      r.store(chain);
      night_mode_update(chain);
      r.lift_step = s.lift_step;
      r.broadband_step = s.broadband_step;
    }
    const float old_amount = r.night_amount;
    r.night_amount = stage_move_toward(r.night_amount, night_target, s.night_slew);
    r.virtualiser_amount = stage_move_toward(r.virtualiser_amount, virtualiser_target, s.virtualiser_slew);
    r.control_counter = (r.control_counter + 1) % 32;
    // Shrinks the gains in step with the 50 ms fade rather than waiting for the slower release. If
    // the amount goes from 0.5 to 0.25 the ratio is 0.5, and a gain of 0.6 moves to 1 - 0.4 * 0.5
    // = 0.8. The last ratio is 0, which leaves no lift and a gain of 1.
    if (night_level == 0 && old_amount > 0.0f) {
      const float ratio = r.night_amount / old_amount;
      r.lift_minus_one *= ratio;
      r.lift_step *= ratio;
      r.broadband_gain = 1.0f + (r.broadband_gain - 1.0f) * ratio;
      r.broadband_step *= ratio;
    }
    if (night) {
      float x;
      if (source == 2) {
        x = frame[0];
      } else if (source == 1) {
        x = frame[2];
      } else {
        x = (frame[0] + frame[1]) * 0.5f;
      }
      const float in = x + 1e-20f;
      const float speech =
          run_biquad(s.speech_low_pass, &r.lp1, &r.lp2, run_biquad(s.speech_high_pass, &r.hp1, &r.hp2, in));
      const float lift = run_biquad(s.lift_band, &r.lb1, &r.lb2, in);
      r.speech_power += (speech * speech - r.speech_power) * pc;
      r.source_power += (x * x - r.source_power) * pc;
      // Mid and side powers are kept just for the middle source, where a stereo control step uses
      // them to judge how central the sound is.
      if (source == 0) {
        const float side = (frame[0] - frame[1]) * 0.5f;
        r.mid_power += (x * x - r.mid_power) * pc;
        r.side_power += (side * side - r.side_power) * pc;
      }
      r.lift_minus_one += r.lift_step;
      const float add = r.lift_minus_one * lift;
      if (source == 2) {
        frame[0] += add;
      } else if (source == 1) {
        frame[2] += add;
      } else {
        frame[0] += add;
        frame[1] += add;
      }
    }
    virtualise_frame(chain, r, frame, r.virtualiser_amount);
    if (night) {
      float peak = 0.0f;
      for (uint32_t c = 0; c < channels; ++c)
        if (frame[c] * frame[c] > peak) peak = frame[c] * frame[c];
      r.peak_power += (peak - r.peak_power) * s.peak_coefficient;
      r.broadband_gain += r.broadband_step;
      for (uint32_t c = 0; c < channels; ++c) frame[c] *= r.broadband_gain;
    }
    // The clip applies with night mode off as well, since fold-down and headphone rendering add
    // channels together and can exceed the ceiling.
    for (uint32_t c = 0; c < channels; ++c) {
      float y = audio_soft_clip_to(frame[c], kStageSoftClipCeiling);
      if (y != y) y = 0.0f;
      frame[c] = y;
      if (std::fabs(y) > r.stage_peak) r.stage_peak = std::fabs(y);
    }
    ++r.stage_frames;
  }
  // Hands the state back for the next block, so fades, filters and the 32-frame count carry on
  // regardless of block size.
  r.store(chain);
}

}  // namespace media::audio
