// SpeakerLayout: the read-only description of the four channel layouts the
// audio path carries (mono, stereo, 5.1, 7.1), in the channel order of the
// output format's channel masks, and the fold weights into two channels that
// the resampler's channel matrix and the effects chain's fold-down share.
#pragma once
#include <cstdint>

namespace media::audio {

struct SpeakerChannel {
  float azimuth_deg;  // negative to the left, 0 ahead
  float gain;
  uint32_t direct;    // 1 for the low-frequency channel: no directional treatment
};
static_assert(sizeof(SpeakerChannel) == 12);

struct SpeakerLayout {
  uint32_t code;      // 0 mono, 1 stereo, 2 six channels, 3 eight channels
  uint32_t channels;
  const SpeakerChannel* rows;  // `channels` rows, static storage
};

inline constexpr uint8_t kSpeakerLayoutNone = 0xFF;

// The layout code for a channel count: 0 for 1, 1 for 2, 2 for 6, 3 for 8,
// kSpeakerLayoutNone for any other count.
uint8_t speaker_layout_code(uint32_t channels);

// The layout of a code 0 to 3, null for any other code. Static storage.
const SpeakerLayout* speaker_layout_get(uint32_t code);

// Weights of source channel `index` when the layout of `channels` is folded
// into two: half the channel's gain, to the left when its azimuth is 0 or
// less and to the right when it is 0 or more (a centre channel feeds both).
// Both 0 for a direct channel, an index beyond the layout, or a channel
// count without a layout.
void downmix_coefficients(uint32_t channels, uint32_t index, float* left, float* right);

// downmix_coefficients for every slot 0 to 7 of the layout of `channels`.
void speaker_fold_weights(uint32_t channels, float left[8], float right[8]);

}  // namespace media::audio
