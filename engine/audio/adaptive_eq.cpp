/*
 * Shapes interleaved float audio in place through a cascade of peaking bands followed by notches,
 * with gains that adapt to listening volume, speech and steady tones. The process call cuts each
 * block into stretches that end on 32-frame control boundaries and runs the adapt step at each
 * boundary. That step turns user gains, switches and analyser readings into glided gains, filter
 * coefficients and notch depths, which then hold still for the stretch. All state lives in one
 * AdaptiveEq record, including the filter memories and the control counter that carries over
 * between calls. Construct the record first, and initialise it again when rate or channel count
 * changes.
 */
#include "engine/audio/adaptive_eq.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "engine/audio/audio_fx_kernels.h"
#include "engine/audio/output_gain.h"

namespace media::audio {
namespace {

// Equal-loudness contour parameters at the 29 one-third-octave frequencies:
// exponent of loudness perception, transfer magnitude normalised at 1 kHz,
// threshold of hearing.
constexpr double kContourFrequency[29] = {20,  25,  31.5, 40,   50,   63,   80,   100,  125,  160,
                                          200, 250, 315,  400,  500,  630,  800,  1000, 1250, 1600,
                                          2000, 2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500};
constexpr double kContourExponent[29] = {0.532, 0.506, 0.480, 0.455, 0.432, 0.409, 0.387, 0.367, 0.349, 0.330,
                                         0.315, 0.301, 0.288, 0.276, 0.267, 0.259, 0.253, 0.250, 0.246, 0.244,
                                         0.243, 0.243, 0.243, 0.242, 0.242, 0.245, 0.254, 0.271, 0.301};
constexpr double kContourTransfer[29] = {-31.6, -27.2, -23.0, -19.1, -15.9, -13.0, -10.3, -8.1, -6.2, -4.5,
                                         -3.1,  -2.0,  -1.1,  -0.4,  0.0,   0.3,   0.5,   0.0,  -2.7, -4.1,
                                         -1.0,  1.7,   2.5,   1.2,   -2.1,  -7.1,  -11.2, -10.7, -3.1};
constexpr double kContourThreshold[29] = {78.5, 68.7, 59.5, 51.1, 44.0, 37.5, 31.5, 26.5, 22.1, 17.9,
                                          14.4, 11.4, 8.6,  6.2,  4.4,  3.0,  2.2,  2.4,  3.5,  1.7,
                                          -1.3, -4.2, -6.0, -5.4, -1.5, 6.0,  12.6, 13.9, 12.3};

constexpr EqBiquad kIdentity = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f};

// NaN fails both comparisons and comes back unchanged, so callers must screen it out first.
float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Filter memory is wiped together with the coefficients, so the slot's next tone starts from
// silence instead of the old tone's ringing.
void release_notch(AdaptiveEq* eq, uint32_t n) {
  EqNotch& notch = eq->notch[n];
  notch.filter = kIdentity;
  notch.active = 0;
  notch.depth = notch.previous_depth = notch.target_depth = 0.0f;
  std::memset(eq->notch_state[n], 0, sizeof eq->notch_state[n]);
}

// Ends fades at once: a notch on its way out is freed, and one that is staying jumps to its
// target. Callers clear the filter memories straight afterwards, so there is no running signal
// left to fade smoothly.
void settle_notches(AdaptiveEq* eq) {
  for (uint32_t n = 0; n < kEqNotches; ++n) {
    EqNotch& notch = eq->notch[n];
    if (!notch.active) continue;
    if (notch.target_depth == 0.0f) {
      release_notch(eq, n);
    } else {
      notch.depth = notch.previous_depth = notch.target_depth;
    }
  }
}

// The snap to the target matters because an exponential approach may never land on it. Later code
// compares gains exactly: a total of 0 lets a band switch off, and an unchanged total skips the
// filter redesign.
float glide(float value, float target, float coefficient) {
  value += (target - value) * coefficient;
  return std::fabs(target - value) < 0.005f ? target : value;
}

}  // namespace

// Interpolates the three tables linearly over log frequency, then evaluates the contour equation.
// At 1000 Hz and 80 phon the exponent is 0.25, the transfer 0 and the threshold 2.4, which gives
// about 80.01 dB, so level and phon agree there as they should.
double iso226_spl_at(double frequency, double phon) {
  // The negated test also sends NaN to 20 Hz. With the upper clamp, the search below stops at
  // index 27 at the latest, so reading entry i + 1 stays inside the 29 values.
  if (!(frequency > 20.0)) frequency = 20.0;
  if (frequency > 12500.0) frequency = 12500.0;
  uint32_t i = 0;
  while (i < 27 && kContourFrequency[i + 1] < frequency) ++i;
  const double t = (std::log(frequency) - std::log(kContourFrequency[i])) /
                   (std::log(kContourFrequency[i + 1]) - std::log(kContourFrequency[i]));
  auto at = [&](const double* table) { return table[i] + (table[i + 1] - table[i]) * t; };
  const double af = at(kContourExponent), lu = at(kContourTransfer), tf = at(kContourThreshold);
  const double a = 4.47e-3 * (std::pow(10.0, 0.025 * phon) - 1.15) +
                   std::pow(0.4 * std::pow(10.0, (tf + lu) / 10.0 - 9.0), af);
  return 10.0 / af * std::log10(a) - lu + 94.0;
}

void adaptive_eq_construct(AdaptiveEq* eq) {
  std::memset(eq, 0, sizeof *eq);
  for (uint32_t k = 0; k < kEqBands; ++k) eq->band[k] = kIdentity;
  for (uint32_t n = 0; n < kEqNotches; ++n) eq->notch[n].filter = kIdentity;
  audio_eq_state_init(eq, 48000, 2);
}

bool audio_eq_state_init(AdaptiveEq* eq, uint32_t rate, uint32_t channels) {
  // The limits guard what follows: the rate is a divisor, and each filter memory has slots for
  // eight channels.
  if (rate < 8000 || rate > 192000 || channels < 1 || channels > 8) return false;
  eq->rate = rate;
  eq->channels = channels;
  // At 48000 Hz a control step lasts 0.667 ms. A notch then deepens by about 0.00667 a step, 150
  // steps or 0.1 s for the full way, and fades by about 0.00222 a step, or 0.3 s.
  eq->period = 32.0f / static_cast<float>(rate);
  eq->depth_rise = eq->period / 0.1f;
  eq->depth_fall = eq->period / 0.3f;
  eq->hold_length = static_cast<uint32_t>(0.25 * rate);
  for (uint32_t k = 0; k < kEqBands; ++k) {
    eq->smoothed_gain[k] = eq->total_gain[k] = eq->designed_gain[k] = eq->dialogue_cut[k] = 0.0f;
    eq->band[k] = kIdentity;
  }
  settle_notches(eq);
  adaptive_eq_clear_filters(eq);
  return true;
}

void adaptive_eq_clear_filters(AdaptiveEq* eq) {
  std::memset(eq->band_state, 0, sizeof eq->band_state);
  std::memset(eq->notch_state, 0, sizeof eq->notch_state);
  for (uint32_t k = 0; k < kEqBands; ++k) {
    // A band with gain left stays in the cascade and restarts from empty memory; one at exactly 0
    // dB drops out without its hold time.
    eq->band_active[k] = eq->total_gain[k] != 0.0f;
    eq->hold[k] = eq->hold_length;
  }
}

void adaptive_eq_reset(AdaptiveEq* eq) {
  for (uint32_t k = 0; k < kEqBands; ++k) eq->dialogue_cut[k] = 0.0f;
  settle_notches(eq);
  // Zero makes the next processed block begin with an adapt step, which brings the total gains in
  // line with the cleared dialogue cuts.
  eq->control_counter = 0;
  adaptive_eq_clear_filters(eq);
}

void audio_fx_set_eq_band(AdaptiveEq* eq, uint32_t band, float gain_db) {
  if (band >= kEqBands) return;
  // Finiteness is checked before clamping because a NaN would pass the clamp and then stay in the
  // smoothed gain for good.
  eq->user_gain[band] = std::isfinite(gain_db) ? clampf(gain_db, -12.0f, 12.0f) : 0.0f;
}

// Works in two passes, bands and then notches. Without an analyser, speech presence counts as 0
// and no notch is claimed, so dialogue cuts relax and existing notches fade out.
void audio_eq_adapt(AdaptiveEq* eq, const SpectrumAnalyser* analyser) {
  const float period = eq->period;
  const float presence = eq->dialogue && analyser != nullptr ? analyser->speech_presence : 0.0f;
  float speech_level = 0.0f;
  if (presence > 0.0f) {
    // Decibels are converted to power before adding: three bands at -30 dB make about -25.2 dB.
    // The tiny term keeps the logarithm finite when the sum is 0.
    const double sum = std::pow(10.0, analyser->band_level[5] / 10.0) + std::pow(10.0, analyser->band_level[6] / 10.0) +
                       std::pow(10.0, analyser->band_level[7] / 10.0);
    speech_level = static_cast<float>(10.0 * std::log10(sum + 1e-20));
  }
  const float volume = eq->loudness_compensation ? eq->volume_db : 0.0f;
  // The contours cost several powers and logarithms per band, so they are evaluated again only
  // when the effective volume changes. Switching compensation off counts as a change to 0 dB and
  // clears the lifts.
  if (volume != eq->compensated_volume_db) {
    eq->compensated_volume_db = volume;
    for (uint32_t k = 0; k < kEqBands; ++k) {
      float lift = 0.0f;
      if (volume < 0.0f) {
        // Full volume is taken as 80 phon, so -30 dB reads the 50 phon contour, and anything below
        // -60 dB stays at 20 phon.
        const double phon = clampf(80.0f + volume, 20.0f, 80.0f);
        const double f = kSpectrumBandCentres[k];
        // Each bracket is how far a contour departs from its own loudness level; their difference
        // is the extra level this band needs at the quieter setting. The clamp keeps compensation
        // from ever cutting.
        lift = static_cast<float>((iso226_spl_at(f, phon) - phon) - (iso226_spl_at(f, 80.0) - 80.0));
        lift = clampf(lift, 0.0f, 12.0f);
      }
      eq->compensation[k] = lift;
    }
  }
  // These turn time constants of 50 ms and 300 ms into per-step coefficients, about 0.0132 and
  // 0.0022 at 48000 Hz.
  const float attack = 1.0f - std::exp(-period / 0.05f);
  const float release = 1.0f - std::exp(-period / 0.3f);
  for (uint32_t k = 0; k < kEqBands; ++k) {
    // Keeps the band centre well under half the sample rate. A 16 kHz band needs more than 38400
    // Hz, so it runs at 44100 Hz and is forced flat at 32000 Hz.
    if (kSpectrumBandCentres[k] * 2.4f < static_cast<float>(eq->rate)) {
      float g = eq->user_gain[k];
      // Pulls deep user cuts in the speech bands towards -3 dB in proportion to presence: -9 dB at
      // presence 0.5 becomes -6 dB. The stored user gain is untouched, so the cut returns when
      // speech ends.
      if (presence > 0.0f && k >= 4 && k <= 7 && g < -3.0f) g = g + (-3.0f - g) * presence;
      g += eq->compensation[k];
      eq->smoothed_gain[k] = glide(eq->smoothed_gain[k], g, attack);
      float cut_target = 0.0f;
      if (presence > 0.0f && k <= 3) {
        // Only the part more than 6 dB above the speech level counts, and at most 6 dB of it. A
        // low band at -10 dB against speech at -20 dB has an excess of 4 dB, which at presence 0.5
        // asks for a 2 dB cut.
        float excess = analyser->band_level[k] - speech_level - 6.0f;
        excess = excess < 0.0f ? 0.0f : (excess > 6.0f ? 6.0f : excess);
        cut_target = -excess * presence;
      }
      // Cuts deepen with the fast coefficient and recover with the slow one, so short pauses
      // between words do not pump the bass.
      eq->dialogue_cut[k] =
          glide(eq->dialogue_cut[k], cut_target, cut_target < eq->dialogue_cut[k] ? attack : release);
      eq->total_gain[k] = clampf(eq->dialogue_cut[k] + eq->smoothed_gain[k], -24.0f, 24.0f);
    } else {
      eq->dialogue_cut[k] = eq->smoothed_gain[k] = eq->total_gain[k] = 0.0f;
    }
    const float total = eq->total_gain[k];
    if (total != eq->designed_gain[k]) {
      eq->designed_gain[k] = total;
      // The square root of the linear gain, since the peaking filter applies it once in the
      // numerator and once in the denominator. At 0 dB it is 1, numerator and denominator match,
      // and a band in its hold time passes the signal unchanged.
      const double a = std::pow(10.0, total / 40.0);
      const double w = 2.0 * std::numbers::pi * kSpectrumBandCentres[k] / eq->rate;
      const double alpha = std::sin(w) / (2.0 * std::sqrt(2.0));
      const double norm = 1.0 + alpha / a;
      EqBiquad& q = eq->band[k];
      q.b0 = static_cast<float>((1.0 + alpha * a) / norm);
      q.b1 = q.a1 = static_cast<float>(-2.0 * std::cos(w) / norm);
      q.b2 = static_cast<float>((1.0 - alpha * a) / norm);
      q.a2 = static_cast<float>((1.0 - alpha / a) / norm);
    }
    if (total != 0.0f) {
      eq->band_active[k] = 1;
      eq->hold[k] = eq->hold_length;
    } else if (eq->band_active[k]) {
      // Counts down in control steps. At 48000 Hz the hold starts at 12000 frames and the band
      // switches off on the 374th step at 0 dB, when 32 frames remain.
      eq->hold[k] = eq->hold[k] > 32 ? eq->hold[k] - 32 : 0;
      if (eq->hold[k] < 33) {
        eq->band_active[k] = 0;
        std::memset(eq->band_state[k], 0, sizeof eq->band_state[k]);
      }
    }
  }

  bool claimed[kEqNotches] = {};
  if (eq->hum_notches && analyser != nullptr) {
    uint32_t order[kSpectrumTracks];
    uint32_t count = 0;
    for (uint32_t t = 0; t < kSpectrumTracks; ++t) {
      const TonalTrack& track = analyser->tracks[t];
      if (!track.active || !track.stable || !(track.frequency < 0.45f * static_cast<float>(eq->rate))) continue;
      uint32_t at = count++;
      // Insertion sort, most prominent track first, so the strongest tones get notches when there
      // are more tracks than slots.
      while (at > 0 && analyser->tracks[order[at - 1]].prominence < track.prominence) {
        order[at] = order[at - 1];
        --at;
      }
      order[at] = t;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const float frequency = analyser->tracks[order[i]].frequency;
      uint32_t chosen = kEqNotches;
      // A track first looks for an unclaimed notch within 3 Hz, which keeps that notch's memory
      // and depth as the tone drifts. Only then does it take a free slot; with neither, the track
      // goes without.
      for (uint32_t n = 0; n < kEqNotches && chosen == kEqNotches; ++n)
        if (eq->notch[n].active && !claimed[n] && std::fabs(eq->notch[n].frequency - frequency) < 3.0f) chosen = n;
      for (uint32_t n = 0; n < kEqNotches && chosen == kEqNotches; ++n)
        if (!eq->notch[n].active) chosen = n;
      if (chosen == kEqNotches) continue;
      claimed[chosen] = true;
      EqNotch& notch = eq->notch[chosen];
      notch.target_depth = 1.0f;
      // The comparison is with the frequency last designed for, so slow drift adds up until it
      // reaches 0.02 Hz and triggers a redesign.
      if (notch.active && std::fabs(notch.frequency - frequency) < 0.02f) continue;
      const double w = 2.0 * std::numbers::pi * frequency / eq->rate;
      // Corresponds to a quality factor of 12: a notch at 50 Hz is roughly 4 Hz wide.
      const double alpha = std::sin(w) / 24.0;
      notch.frequency = frequency;
      notch.filter.b0 = notch.filter.b2 = static_cast<float>(1.0 / (1.0 + alpha));
      notch.filter.b1 = notch.filter.a1 = static_cast<float>(-2.0 * std::cos(w) / (1.0 + alpha));
      notch.filter.a2 = static_cast<float>((1.0 - alpha) / (1.0 + alpha));
      notch.active = 1;
    }
  }
  for (uint32_t n = 0; n < kEqNotches; ++n) {
    EqNotch& notch = eq->notch[n];
    if (!notch.active) continue;
    if (!claimed[n]) notch.target_depth = 0.0f;
    // The old depth is kept as the starting point from which the cascade interpolates during the
    // coming 32 frames.
    notch.previous_depth = notch.depth;
    notch.depth = notch.target_depth > notch.depth ? std::fmin(1.0f, notch.depth + eq->depth_rise)
                                                   : std::fmax(0.0f, notch.depth - eq->depth_fall);
  }
}

void adaptive_eq_process(AdaptiveEq* eq, float* samples, uint32_t frames, const SpectrumAnalyser* analyser) {
  if (samples == nullptr) return;
  // Switches being off is not enough to bypass: gains still gliding, bands in their hold time and
  // fading notches must finish first, or the sound would jump.
  bool neutral = !eq->loudness_compensation && !eq->dialogue && !eq->hum_notches;
  for (uint32_t k = 0; k < kEqBands && neutral; ++k)
    neutral = eq->user_gain[k] == 0.0f && eq->total_gain[k] == 0.0f && !eq->band_active[k];
  for (uint32_t n = 0; n < kEqNotches && neutral; ++n) neutral = !eq->notch[n].active;
  if (neutral) {
    // Memories are cleared once on entering bypass, so filtering later resumes without a stale
    // tail. The samples are left untouched.
    if (!eq->bypassed) {
      adaptive_eq_clear_filters(eq);
      eq->bypassed = 1;
      eq->control_counter = 0;
    }
    return;
  }
  eq->bypassed = 0;
  const uint32_t channels = eq->channels;
  // Between two control steps every coefficient, depth and switch holds
  // still; only the notch depths' interpolation moves, by a known fraction
  // per frame. So each stretch runs as one cascade of the active stages.
  uint32_t f = 0;
  while (f < frames) {
    if (eq->control_counter == 0) audio_eq_adapt(eq, analyser);
    const uint32_t first_count = eq->control_counter;
    // Stops at the next control boundary or the block's end. A 100-frame block starting at counter
    // 0 runs as 32, 32, 32 and 4 frames, and the next call begins with 28, so control timing does
    // not depend on block size.
    uint32_t n = 32 - first_count;
    if (n > frames - f) n = frames - f;
    fx_kernels::BiquadCascade cascade;
    cascade.channels = channels;
    uint32_t stages = 0;
    bool boost = false;
    for (uint32_t k = 0; k < kEqBands; ++k) {
      if (!eq->band_active[k]) continue;
      if (eq->total_gain[k] > 0.0f) boost = true;
      const EqBiquad& q = eq->band[k];
      cascade.b0[stages] = q.b0, cascade.b1[stages] = q.b1, cascade.b2[stages] = q.b2;
      cascade.a1[stages] = q.a1, cascade.a2[stages] = q.a2;
      cascade.notch[stages] = 0;
      cascade.previous_depth[stages] = cascade.depth[stages] = 0.0f;
      // The cascade works directly on the record's memory, which is how filter state survives from
      // one stretch to the next.
      cascade.state[stages] = &eq->band_state[k][0][0];
      ++stages;
    }
    for (uint32_t m = 0; m < kEqNotches; ++m) {
      EqNotch& notch = eq->notch[m];
      if (!notch.active) continue;
      // The previous depth must also be 0, so the last interpolation down to silence has been
      // played before the slot is freed.
      if (notch.depth == 0.0f && notch.previous_depth == 0.0f && notch.target_depth == 0.0f) {
        release_notch(eq, m);
        continue;
      }
      const EqBiquad& q = notch.filter;
      cascade.b0[stages] = q.b0, cascade.b1[stages] = q.b1, cascade.b2[stages] = q.b2;
      cascade.a1[stages] = q.a1, cascade.a2[stages] = q.a2;
      cascade.notch[stages] = 1;
      cascade.previous_depth[stages] = notch.previous_depth;
      cascade.depth[stages] = notch.depth;
      cascade.state[stages] = &eq->notch_state[m][0][0];
      ++stages;
    }
    cascade.stages = stages;
    float* run = samples + static_cast<size_t>(f) * channels;
    fx_kernels::cascade_run(&cascade, run, n, first_count);
    // Only a positive band gain can call for the soft clipper here, so purely cutting settings
    // skip it. In this pass a NaN sample, the one value unequal to itself, becomes 0.
    if (boost) {
      for (uint32_t i = 0; i < n * channels; ++i) {
        const float y = audio_soft_clip_to(run[i], kStageSoftClipCeiling);
        run[i] = y == y ? y : 0.0f;
      }
    }
    eq->control_counter = (first_count + n) % 32;
    f += n;
  }
}

uint32_t audio_eq_active_notches(const AdaptiveEq* eq) {
  uint32_t count = 0;
  for (uint32_t n = 0; n < kEqNotches; ++n) count += eq->notch[n].active && eq->notch[n].depth > 0.0f;
  return count;
}

}  // namespace media::audio
