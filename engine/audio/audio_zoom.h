// AudioZoomState steers a stereo pair toward the part of the picture the
// viewer has zoomed into: the pair is rotated so the chosen direction becomes
// the mid signal, whose presence band (2.5 kHz) is lifted by up to 5 dB while
// the rest drops by up to 12 dB, in proportion to how far the picture is
// zoomed. Every change glides over 50 ms.
//
// Chain thread only; the owner writes the switch, factor and direction
// before each block.
#pragma once
#include <cstdint>

namespace media::audio {

struct AudioZoomState {
  uint32_t rate;
  uint32_t channels;
  uint8_t enabled;
  float zoom_factor;   // 1.0 = picture not zoomed
  float direction;     // 0 left edge .. 1 right edge; non-finite = 0.5
  float amount;        // 0..1
  float angle;         // radians, 0..pi/2
  float slew;          // amount per frame
  float b0, b1, b2, a1, a2;
  float s1, s2;
  // Cached for the current angle and amount.
  float cos_angle, sin_angle, side_gain, presence_lift;
};

// Defaults: 48000 Hz stereo, off, factor 1, direction 0.5, identity filter.
void audio_zoom_construct(AudioZoomState* zoom);
// false, nothing changed, for a rate outside 8000..192000 or channels
// outside 1..8. Sets the slew, designs the presence band-pass, clears state.
bool audio_zoom_init(AudioZoomState* zoom, uint32_t rate, uint32_t channels);
void audio_zoom_reset(AudioZoomState* zoom);
// In place; nothing with fewer than 2 channels or a null buffer.
void audio_zoom_process(AudioZoomState* zoom, float* samples, uint32_t frames);

}  // namespace media::audio
