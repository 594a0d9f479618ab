/*
 * Rotates the first two channels so the chosen direction lands in a mid signal, adds a band-passed
 * copy of it, attenuates the side signal and rotates back. The amount and angle glide per frame
 * toward targets taken from the owner's settings at the start of each block. Cached trigonometry
 * and gains must be refreshed whenever angle or amount changes. Construct the record before init,
 * which leaves the settings and the glide position alone.
 */
#include "engine/audio/audio_zoom.h"

#include <cmath>

namespace media::audio {
namespace {

constexpr float kHalfPi = 1.5707963267948966f;

// A single infinity or not-a-number would otherwise stay in the filter's feedback state and spoil
// later frames.
float finite_or_zero(float x) { return std::isfinite(x) ? x : 0.0f; }

// Lands exactly on the target instead of overshooting, which lets the processing loop compare with
// == to see that a glide has ended.
float move_toward(float value, float target, float step) {
  if (value < target) return value + step < target ? value + step : target;
  return value - step > target ? value - step : target;
}

void refresh_angle(AudioZoomState* z) {
  z->cos_angle = std::cos(z->angle);
  z->sin_angle = std::sin(z->angle);
}

void refresh_amount(AudioZoomState* z) {
  z->side_gain = std::pow(10.0f, -12.0f * z->amount / 20.0f);
  // One is subtracted because the band is added to the unfiltered mid: at amount 1 the extra 0.778
  // makes 1.778 at the band's centre, which is 5 dB. Amount 0 gives no lift and a side gain of 1.
  z->presence_lift = std::pow(10.0f, 5.0f * z->amount / 20.0f) - 1.0f;
}

}  // namespace

void audio_zoom_construct(AudioZoomState* zoom) {
  *zoom = AudioZoomState{};
  zoom->rate = 48000;
  zoom->channels = 2;
  zoom->zoom_factor = 1.0f;
  zoom->direction = 0.5f;
  zoom->angle = 0.785f;
  zoom->slew = 1.0f / (0.05f * 48000.0f);
  zoom->b0 = 1.0f;
  refresh_angle(zoom);
  refresh_amount(zoom);
}

bool audio_zoom_init(AudioZoomState* zoom, uint32_t rate, uint32_t channels) {
  if (rate < 8000 || rate > 192000 || channels < 1 || channels > 8) return false;
  zoom->rate = rate;
  zoom->channels = channels;
  zoom->slew = 1.0f / (0.05f * static_cast<float>(rate));
  const double w = 2.0 * 3.14159265358979323846 * 2500.0 / rate;
  // Equals sin(w) / (2 Q) with Q = 0.7. Dividing the coefficients by 1 + alpha normalises the
  // band-pass to unit gain at its centre.
  const double alpha = std::sin(w) / 1.4;
  zoom->b0 = static_cast<float>(alpha / (1.0 + alpha));
  zoom->b1 = 0.0f;
  zoom->b2 = static_cast<float>(-alpha / (1.0 + alpha));
  zoom->a1 = static_cast<float>(-2.0 * std::cos(w) / (1.0 + alpha));
  zoom->a2 = static_cast<float>((1.0 - alpha) / (1.0 + alpha));
  refresh_angle(zoom);
  refresh_amount(zoom);
  audio_zoom_reset(zoom);
  return true;
}

void audio_zoom_reset(AudioZoomState* zoom) {
  zoom->s1 = 0.0f;
  zoom->s2 = 0.0f;
}

void audio_zoom_process(AudioZoomState* zoom, float* samples, uint32_t frames) {
  const uint32_t channels = zoom->channels;
  if (samples == nullptr || channels < 2) return;
  float target = 0.0f;
  if (zoom->enabled && std::isfinite(zoom->zoom_factor)) {
    // Smoothstep over factors 1.2 to 2.4: up to 1.2 nothing happens, 1.8 gives 0.5, and 2.4 or
    // more gives 1.
    float t = (zoom->zoom_factor - 1.2f) / 1.2f;
    t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
    target = t * t * (3.0f - 2.0f * t);
  }
  float direction = std::isfinite(zoom->direction) ? zoom->direction : 0.5f;
  direction = direction < 0.0f ? 0.0f : (direction > 1.0f ? 1.0f : direction);
  const float target_angle = direction * kHalfPi;
  // With no effect applied the angle can jump unheard, so the next zoom starts from the right
  // direction. The samples are left untouched.
  if (zoom->amount == 0.0f && target == 0.0f) {
    if (zoom->angle != target_angle) {
      zoom->angle = target_angle;
      refresh_angle(zoom);
    }
    audio_zoom_reset(zoom);
    return;
  }
  const float angle_slew = zoom->slew * kHalfPi;
  // The filter's state and the cached gains in locals while frames run: the
  // samples are floats like them, so the record's copies would go to memory
  // and back at every frame.
  const float b0 = zoom->b0, b1 = zoom->b1, b2 = zoom->b2, a1 = zoom->a1, a2 = zoom->a2;
  float s1 = zoom->s1, s2 = zoom->s2;
  float c = zoom->cos_angle, s = zoom->sin_angle, g = zoom->side_gain, lift_gain = zoom->presence_lift;
  const float slew = zoom->slew;
  float current_amount = zoom->amount, current_angle = zoom->angle;
  for (uint32_t f = 0; f < frames; ++f) {
    const float amount = move_toward(current_amount, target, slew);
    const float angle = move_toward(current_angle, target_angle, angle_slew);
    // The fade-out has finished mid-block. At amount 0 the rotations cancel, so leaving the
    // remaining frames as they are causes no step.
    if (amount == 0.0f && target == 0.0f) {
      zoom->amount = 0.0f;
      zoom->angle = angle;
      refresh_angle(zoom);
      refresh_amount(zoom);
      audio_zoom_reset(zoom);
      return;
    }
    if (angle != current_angle) {
      zoom->angle = current_angle = angle;
      refresh_angle(zoom);
      c = zoom->cos_angle, s = zoom->sin_angle;
    }
    if (amount != current_amount) {
      zoom->amount = current_amount = amount;
      refresh_amount(zoom);
      g = zoom->side_gain, lift_gain = zoom->presence_lift;
    }
    float* frame = samples + static_cast<size_t>(f) * channels;
    const float left = finite_or_zero(frame[0]);
    const float right = finite_or_zero(frame[1]);
    const float mid = left * c + right * s;
    const float side = right * c - left * s;
    const float x = mid;
    const float band = b0 * x + s1;
    // The tiny constant keeps the decaying state out of slow denormal numbers during silence.
    s1 = b1 * x - a1 * band + s2 + 1e-20f;
    s2 = b2 * x - a2 * band;
    const float lifted = mid + lift_gain * band;
    frame[0] = lifted * c - g * side * s;
    frame[1] = lifted * s + g * side * c;
    if (channels >= 6) {
      // Gives the third channel the gain that equal sound in left and right would get, without the
      // presence lift. At a quarter-pi angle a is 0 and b is 1, so it stays unchanged; later
      // channels drop by the side gain.
      const float a = g * ((c - s) * 0.70710677f);
      const float b = (s + c) * 0.70710677f;
      frame[2] *= std::sqrt(a * a + b * b);
      for (uint32_t ch = 3; ch < channels; ++ch) frame[ch] *= g;
    }
  }
  zoom->s1 = s1;
  zoom->s2 = s2;
}

}  // namespace media::audio
