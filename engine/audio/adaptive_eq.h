// AdaptiveEq: ten octave peaking bands (31.5 Hz to 16 kHz) and six notches.
// Each band's gain is the user's setting plus three automatic parts, each
// behind a switch: loudness compensation after the equal-loudness contours
// when the volume is turned down, dialogue equalisation that keeps speech
// bands from deep cuts and tames boomy lows while someone speaks, and notches
// that follow stable tonal peaks the analyser finds (mains hum and the like).
// Gains glide; a band back at 0 dB keeps filtering for 0.25 s before it
// switches off; with nothing to do the equaliser bypasses itself.
//
// Chain thread only; the owner writes gains, switches and the listening
// volume before each block.
#pragma once
#include <cstdint>

#include "engine/audio/spectrum_analyser.h"

namespace media::audio {

inline constexpr uint32_t kEqBands = 10;
inline constexpr uint32_t kEqNotches = 6;

struct EqBiquad {
  float b0, b1, b2, a1, a2;
};

struct EqNotch {
  float frequency;
  float depth;
  float previous_depth;
  float target_depth;
  EqBiquad filter;
  uint8_t active;
};

struct AdaptiveEq {
  uint32_t rate;
  uint32_t channels;
  uint32_t control_counter;       // 0..31
  uint8_t loudness_compensation;
  uint8_t dialogue;
  uint8_t hum_notches;
  uint8_t bypassed;
  float volume_db;                // from volume_to_db
  float compensated_volume_db;    // volume of the last compensation
  float period;                   // 32 / rate seconds
  float user_gain[kEqBands];
  float compensation[kEqBands];
  float dialogue_cut[kEqBands];
  float smoothed_gain[kEqBands];
  float total_gain[kEqBands];
  float designed_gain[kEqBands];
  EqBiquad band[kEqBands];
  uint8_t band_active[kEqBands];
  uint32_t hold[kEqBands];
  uint32_t hold_length;           // trunc(0.25 * rate)
  float band_state[kEqBands][8][2];
  EqNotch notch[kEqNotches];
  float notch_state[kEqNotches][8][2];
  float depth_rise;
  float depth_fall;
};

// The equal-loudness contour: sound pressure level in dB of a tone at
// `frequency` (clamped to 20..12500 Hz) heard at `phon`.
double iso226_spl_at(double frequency, double phon);

// Defaults: 48000 Hz stereo, switches off, identity filters, no notches.
void adaptive_eq_construct(AdaptiveEq* eq);
// false, nothing changed, for a rate outside 8000..192000 or channels
// outside 1..8. Keeps user gains, switches and volume; zeroes the glides and
// designs; settles notches; clears the filter memories.
bool audio_eq_state_init(AdaptiveEq* eq, uint32_t rate, uint32_t channels);
void adaptive_eq_clear_filters(AdaptiveEq* eq);
void adaptive_eq_reset(AdaptiveEq* eq);
// Stores a user gain: band >= 10 ignored, non-finite 0, clamped to +-12 dB.
void audio_fx_set_eq_band(AdaptiveEq* eq, uint32_t band, float gain_db);
// The 32-frame control step; `analyser` may be null.
void audio_eq_adapt(AdaptiveEq* eq, const SpectrumAnalyser* analyser);
// In place; `analyser` may be null.
void adaptive_eq_process(AdaptiveEq* eq, float* samples, uint32_t frames, const SpectrumAnalyser* analyser);
// Active notches with a depth above 0.
uint32_t audio_eq_active_notches(const AdaptiveEq* eq);

}  // namespace media::audio
