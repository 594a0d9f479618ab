/*
 * Maps the user's volume to decibels or to a linear factor, and multiplies interleaved float
 * samples by a factor that glides in a straight line to each new target. Setting a target only
 * works out a step and a frame count; the apply loop spends them one per frame, so the channels of
 * a frame share one gain. Init must supply a channel count before apply touches samples. The
 * fields are plain, so set and apply must not overlap.
 */
#include "engine/audio/output_gain.h"

namespace media::audio {

float volume_to_db(float volume) {
  // The negated test also catches not-a-number, which fails every ordered comparison.
  if (!(volume > 0.0f)) return -INFINITY;
  if (volume > 1.0f) return 20.0f * std::log10(volume < 2.0f ? volume : 2.0f);
  // Volume 0.5 gives -30 dB and 1 gives 0 dB, where the logarithmic branch takes over without a
  // jump.
  return (volume - 1.0f) * 60.0f;
}

float volume_to_gain(float volume, bool muted) {
  if (muted || !(volume > 0.0f)) return 0.0f;
  if (volume > 1.0f) return volume < 2.0f ? volume : 2.0f;
  return static_cast<float>(std::pow(10.0, (static_cast<double>(volume) - 1.0) * 60.0 / 20.0));
}

void output_gain_construct(OutputGainStage* stage) {
  stage->channels = 0;
  stage->ramp_frames = 1;
  stage->ramp_left = 0;
  stage->current = 1.0f;
  stage->target = 1.0f;
  stage->step = 0.0f;
  stage->frames_processed = 0;
  stage->target_changes = 0;
  stage->peak_output = 0.0f;
  stage->largest_step = 0.0f;
}

bool output_gain_init(OutputGainStage* stage, uint32_t rate, uint32_t channels) {
  if (rate < 8000 || rate > 192000 || channels < 1 || channels > 8) return false;
  stage->channels = channels;
  // rate * 0.02 rounded: (rate + 25) / 50 in integers, no floating ties.
  const uint32_t ramp = (rate + 25) / 50;
  stage->ramp_frames = ramp > 0 ? ramp : 1;
  stage->current = stage->target;
  stage->ramp_left = 0;
  stage->step = 0.0f;
  return true;
}

void output_gain_set(OutputGainStage* stage, float gain) {
  if (!(gain > 0.0f)) gain = 0.0f;
  if (gain > 2.0f) gain = 2.0f;
  if (gain == stage->target) return;
  if (stage->target_changes != UINT32_MAX) ++stage->target_changes;
  stage->target = gain;
  stage->ramp_left = stage->ramp_frames;
  // Measured from the gain in effect, not from the old target, so a change in mid-ramp bends the
  // curve without a jump. At 48000 Hz the ramp is 960 frames, so going from 1 to 0 steps by about
  // -0.00104.
  stage->step = (stage->target - stage->current) / static_cast<float>(stage->ramp_frames);
  const float magnitude = std::fabs(stage->step);
  if (magnitude > stage->largest_step) stage->largest_step = magnitude;
}

void output_gain_apply(OutputGainStage* stage, float* samples, uint32_t frames) {
  if (samples == nullptr || stage->channels == 0) return;
  // A gain resting at any other value, 0 included, still has to go through the loop.
  if (stage->ramp_left == 0 && stage->current == 1.0f) return;
  const uint32_t channels = stage->channels;
  float peak = stage->peak_output;
  float* frame = samples;
  for (uint32_t f = 0; f < frames; ++f, frame += channels) {
    if (stage->ramp_left > 0) {
      --stage->ramp_left;
      // The last frame of a ramp lands on the target exactly, whatever the
      // sum of the steps rounded to.
      stage->current = stage->ramp_left == 0 ? stage->target : stage->current + stage->step;
    }
    const float gain = stage->current;
    if (gain > 1.0f) {
      for (uint32_t c = 0; c < channels; ++c) {
        const float y = audio_soft_clip(frame[c] * gain);
        frame[c] = y;
        const float m = std::fabs(y);
        if (m > peak) peak = m;
      }
    } else {
      for (uint32_t c = 0; c < channels; ++c) {
        const float y = frame[c] * gain;
        frame[c] = y;
        const float m = std::fabs(y);
        if (m > peak) peak = m;
      }
    }
  }
  stage->peak_output = peak;
  stage->frames_processed += frames;
}

}  // namespace media::audio
