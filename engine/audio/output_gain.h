// OutputGainStage carries the user's volume to the samples at the very end
// of the audio path (the sink's refill, or the host's audio pump), ramping
// every change over 20 ms so a volume step never clicks; with a gain above 1
// it soft-clips what would pass -1 dBFS. Also here: the two mappings of the
// user's volume (0 to 2, 1 = unity) and the one soft-clip curve the audio
// path shares.
//
// One thread owns a stage: the thread that produces output audio.
#pragma once
#include <cmath>
#include <cstdint>

namespace media::audio {

// -1 dBFS (10^(-1/20)) and the knee width that takes the curve to full scale.
inline constexpr float kSoftClipThreshold = 0.8912509f;
inline constexpr float kSoftClipKnee = 0.10874909f;
inline constexpr float kSoftClipCeiling = 0.99998f;

// Identity up to -1 dBFS, then a hyperbolic tangent knee capped at
// `ceiling`; the sign is kept. The output gain caps just below full scale;
// the effects chain's stages cap at the largest float below 1.
inline constexpr float kStageSoftClipCeiling = 0.99999994f;

inline float audio_soft_clip_to(float x, float ceiling) {
  const float m = std::fabs(x);
  if (!(m > kSoftClipThreshold)) return x;
  const float over = m - kSoftClipThreshold < 1000.0f ? m - kSoftClipThreshold : 1000.0f;
  float y = kSoftClipThreshold + kSoftClipKnee * std::tanh(over / kSoftClipKnee);
  if (y > ceiling) y = ceiling;
  return x < 0.0f ? -y : y;
}

inline float audio_soft_clip(float x) { return audio_soft_clip_to(x, kSoftClipCeiling); }

// Listening level in dB for the equaliser's loudness compensation: a 60 dB
// taper over 0 to 1, 20 log10 above (at most 2); minus infinity for 0 or
// less and for not-a-number.
float volume_to_db(float volume);

// Linear gain: 0 when muted, for 0 or less and for not-a-number; the volume
// itself above 1 (at most 2); else 10^((volume - 1) * 3), in double precision.
float volume_to_gain(float volume, bool muted);

struct OutputGainStage {
  uint32_t channels;
  uint32_t ramp_frames;       // round(rate * 0.02), at least 1
  uint32_t ramp_left;         // frames left in the current ramp
  float current;              // linear gain in effect
  float target;               // 0 to 2
  float step;                 // added per frame while a ramp runs
  uint64_t frames_processed;
  uint32_t target_changes;
  float peak_output;          // largest output magnitude seen
  float largest_step;         // largest |step| of any ramp
};

// Sets every field: no channels, unity gain (current and target 1), no ramp,
// statistics 0.
void output_gain_construct(OutputGainStage* stage);

// For a stream format. false, with nothing changed, for a rate outside 8000
// to 192000 Hz or channels outside 1 to 8. Stores channels and ramp length,
// makes the current gain the target (which keeps its value), ends any ramp.
bool output_gain_init(OutputGainStage* stage, uint32_t rate, uint32_t channels);

// A new target gain, clamped to 0..2 (negative and not-a-number give 0).
// The same target changes nothing; another starts a ramp from the current
// gain over the ramp length.
void output_gain_set(OutputGainStage* stage, float gain);

// Applies the gain in place to `frames` interleaved frames. Returns at once,
// counting nothing, when no ramp runs and the gain is exactly 1 (and for a
// null buffer or a stage without channels).
void output_gain_apply(OutputGainStage* stage, float* samples, uint32_t frames);

}  // namespace media::audio
