// The multichannel stage of the effects chain: scrubs samples that are not
// finite, lifts dialogue and compresses peaks in night mode, folds several
// channels into two or renders every channel for headphones from a
// spherical-head model (ear delays, head shadow, darker rear sources), and
// soft-clips above -1 dBFS. Every effect ramps in and out so a switch never
// clicks; with nothing to do the stage clears itself once and then leaves
// the samples alone.
//
// Runs on the chain's thread, inside audio_fx_process.
#pragma once
#include <cstdint>

namespace media::audio {

struct AudioFxChain;

inline constexpr uint32_t kVirtualiserLanes = 16;
inline constexpr uint32_t kDelayLineLength = 256;

struct StageBiquad {
  float b0, b1, b2, a1, a2;
  float s1, s2;
};

struct EarPath {
  uint32_t delay;   // whole frames
  float tap[4];
};

struct MultichannelStage {
  // Dialogue detector.
  StageBiquad speech_high_pass;   // 300 Hz
  StageBiquad speech_low_pass;    // 3400 Hz
  StageBiquad lift_band;          // 1500 Hz, 0 dB peak
  // Night dynamics.
  float speech_power;
  float source_power;
  float mid_power;
  float side_power;
  float peak_power;
  float speech_likelihood;
  float lift_db;
  float compression_db;
  float night_amount;
  float lift_minus_one;
  float lift_step;
  float broadband_gain;
  float broadband_step;
  // Smoothing.
  float power_coefficient;        // 20 ms
  float peak_coefficient;         // 5 ms
  float night_slew;               // per frame, 50 ms
  float virtualiser_slew;         // per frame, 30 ms
  uint32_t control_counter;
  float virtualiser_amount;
  // Binaural model.
  float delay_line[8][kDelayLineLength];
  uint32_t write_index;
  EarPath ear[8][2];
  float channel_gain[8];
  uint32_t first_lane[8];
  uint8_t direct[8];
  float lane_b0[kVirtualiserLanes];
  float lane_b1[kVirtualiserLanes];
  float lane_a1[kVirtualiserLanes];
  float lane_state[kVirtualiserLanes];
  float lane_rear_blend[kVirtualiserLanes];
  float lane_lowpass[kVirtualiserLanes];
  float lane_gain[kVirtualiserLanes];
  float rear_coefficient;
};

// The stage over one block; nothing for a null buffer or an uninitialised
// chain.
void audio_multichannel_stage(AudioFxChain* chain, float* samples, uint32_t frames);
bool multichannel_stage_active(const AudioFxChain* chain);
void multichannel_stage_clear(AudioFxChain* chain);
void virtualiser_clear(AudioFxChain* chain);
void night_mode_update(AudioFxChain* chain);
// Designs the dialogue detector and the smoothing constants for the chain's
// rate, then builds the binaural model (speaker_model_init).
void multichannel_stage_design(AudioFxChain* chain);
// Builds the binaural model for the chain's layout and rate.
void speaker_model_init(AudioFxChain* chain);

}  // namespace media::audio
