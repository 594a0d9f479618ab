/*
 * Passes one interleaved buffer through the processing parts in a fixed order, in place, with all
 * state held in the caller's AudioFxChain. audio_fx_chain_init has to come first, because
 * audio_fx_init reads the analyser link and other fields it finds there. audio_fx_init then fixes
 * the rate and channel count that the later calls work with, and audio_fx_process does nothing
 * while that count is zero.
 */
#include "engine/audio/audio_fx_chain.h"

#include <cstring>
#include <initializer_list>

#include "engine/audio/speaker_layout.h"

namespace media::audio {

void audio_fx_chain_init(AudioFxChain* chain) {
  std::memset(chain, 0, sizeof *chain);
  loudness_control_construct(&chain->loudness);
  adaptive_eq_construct(&chain->eq);
  audio_zoom_construct(&chain->zoom);
  chain->analyser = nullptr;
  chain->rate = 48000;
  chain->layout_code = 1;
  MultichannelStage& s = chain->stage;
  // After the memset the other coefficients are zero, so b0 = 1 alone makes each filter pass its
  // input through; left at zero, it would mute the signal.
  for (StageBiquad* q : {&s.speech_high_pass, &s.speech_low_pass, &s.lift_band}) q->b0 = 1.0f;
  for (uint32_t i = 0; i < kVirtualiserLanes; ++i) s.lane_b0[i] = 1.0f;
  s.broadband_gain = 1.0f;
  chain->stage_idle = 1;
}

bool audio_fx_init(AudioFxChain* chain, uint32_t rate, uint32_t channels, bool fold_down) {
  const uint8_t layout = speaker_layout_code(channels);
  if (rate < 8000 || rate > 192000 || layout == kSpeakerLayoutNone) return false;
  if (fold_down && channels < 6) return false;
  chain->rate = rate;
  chain->channels = channels;
  chain->layout_code = layout;
  chain->fold_down = fold_down ? 1 : 0;
  speaker_fold_weights(channels, chain->fold_left, chain->fold_right);
  if (channels == 1) chain->virtualiser_requested = 0;
  chain->stage_frames = 0;
  chain->stage_peak = 0.0f;
  chain->largest_lift_db = 0.0f;
  chain->deepest_compression_db = 0.0f;
  chain->dialogue_source = channels == 1 ? 2 : (channels == 2 ? 0 : 1);
  multichannel_stage_design(chain);
  const bool surround = channels >= 6 && !fold_down;
  // Folded sound is measured as two channels with both masks empty. Otherwise six channels set
  // bits 4 and 5, eight set bits 4 to 7, and both exclude bit 3.
  const uint32_t measured = fold_down ? 2 : channels;
  const uint8_t surround_mask = !surround ? 0 : (channels == 6 ? 0x30 : 0xF0);
  const uint8_t excluded_mask = surround ? 0x08 : 0;
  bool ok = loudness_meter_init(&chain->loudness, rate, measured, surround_mask, excluded_mask);
  // Each call stands left of && so that it runs even when ok is already false: one failure is
  // reported without leaving the later parts unprepared.
  if (chain->analyser != nullptr) ok = spectrum_analyser_init(chain->analyser, rate) && ok;
  ok = audio_eq_state_init(&chain->eq, rate, channels) && ok;
  ok = audio_zoom_init(&chain->zoom, rate, channels) && ok;
  multichannel_stage_clear(chain);
  loudness_control_reset(&chain->loudness);
  if (chain->analyser != nullptr) spectrum_analyser_reset(chain->analyser);
  adaptive_eq_clear_filters(&chain->eq);
  audio_zoom_reset(&chain->zoom);
  return ok;
}

void audio_fx_process(AudioFxChain* chain, float* samples, uint32_t frames) {
  const uint32_t channels = chain->channels;
  if (channels == 0 || samples == nullptr) return;
  SpectrumAnalyser* analyser = chain->analyser;
  const bool feed = analyser != nullptr && (chain->analysis_wanted || chain->eq.dialogue || chain->eq.hum_notches);
  if (feed) {
    uint32_t done = 0;
    while (done < frames) {
      float* chunk = samples + static_cast<size_t>(done) * channels;
      bool ready = false;
      uint32_t taken = spectrum_analyser_feed(analyser, chunk, frames - done, channels, &ready);
      // A feed that takes nothing would loop forever, so the rest of the block then goes through
      // as one chunk.
      if (taken == 0) taken = frames - done;
      audio_zoom_process(&chain->zoom, chunk, taken);
      adaptive_eq_process(&chain->eq, chunk, taken, analyser);
      // Analysis waits until the chunk has passed the equaliser, so a new spectrum first affects
      // the chunk after the one that completed it.
      if (ready) audio_spectrum_analyse(analyser);
      done += taken;
    }
  } else {
    audio_zoom_process(&chain->zoom, samples, frames);
    adaptive_eq_process(&chain->eq, samples, frames, analyser);
  }
  audio_multichannel_stage(chain, samples, frames);
  loudness_meter_process(&chain->loudness, samples, frames, channels);
}

void audio_fx_reset(AudioFxChain* chain) {
  multichannel_stage_clear(chain);
  loudness_control_reset(&chain->loudness);
  if (chain->analyser != nullptr) spectrum_analyser_reset(chain->analyser);
  adaptive_eq_reset(&chain->eq);
  audio_zoom_reset(&chain->zoom);
}

}  // namespace media::audio
