// AudioFxChain: the effects and analysis chain between the decoders and the
// output. Per block: the analyser sees the sound first, then audio zoom and
// the adaptive equaliser change it, the multichannel stage (night mode,
// fold-down or binaural rendering, soft clip) follows, and loudness control
// (meters, normalisation, true-peak limiter) comes last.
//
// One thread runs a chain (the one producing output audio); the owner writes
// the settings into it on that thread before each block. audio_fx_process
// allocates nothing, takes no lock and makes no system call.
#pragma once
#include <cstdint>

#include "engine/audio/adaptive_eq.h"
#include "engine/audio/audio_zoom.h"
#include "engine/audio/loudness_control.h"
#include "engine/audio/multichannel_stage.h"
#include "engine/audio/spectrum_analyser.h"

namespace media::audio {

struct AudioFxChain {
  LoudnessControl loudness;
  SpectrumAnalyser* analyser;     // owner's; null when none
  AdaptiveEq eq;
  AudioZoomState zoom;
  uint8_t analysis_wanted;
  uint32_t rate;
  uint32_t channels;              // 0 until the first successful init
  uint32_t night_level;           // 0 off .. 3 strong
  uint32_t night_level_in_effect;
  uint32_t lane_count;
  uint32_t dialogue_source;       // 0 stereo mid, 1 centre, 2 mono
  uint8_t stage_idle;
  uint8_t virtualiser_requested;
  uint8_t fold_down;
  float fold_left[8];
  float fold_right[8];
  uint8_t layout_code;
  MultichannelStage stage;
  uint64_t stage_frames;
  float stage_peak;               // after the stage's soft clip
  float largest_lift_db;
  float deepest_compression_db;   // most negative
};

// Defaults: 48000 Hz, no analyser, no channels, stereo layout, every switch
// off, zoom factor 1, direction 0.5, identity filters, unity gains, readings
// -144. Running it again resets settings too.
void audio_fx_chain_init(AudioFxChain* chain);

// Prepares the chain for a stream format, after the owner linked the
// analyser. false, nothing changed, for a rate outside 8000..192000, a
// channel count other than 1, 2, 6 or 8, or fold_down below 6 channels.
bool audio_fx_init(AudioFxChain* chain, uint32_t rate, uint32_t channels, bool fold_down);

// `frames` interleaved frames in place. A null buffer or an uninitialised
// chain leaves the buffer as it is.
void audio_fx_process(AudioFxChain* chain, float* samples, uint32_t frames);

// Forgets all signal history, keeping format and settings (seeks, track
// switches, stream restarts).
void audio_fx_reset(AudioFxChain* chain);

}  // namespace media::audio
