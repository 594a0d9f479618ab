/*
 * Constant tables hold an angle, a gain and a direct flag for each channel. A fold goes from
 * channel count to code, from code to layout and from there to the channel's row, which yields its
 * left and right weights.
 */
#include "engine/audio/speaker_layout.h"

namespace media::audio {
namespace {

// 0.70710677 is -3 dB as f32.
constexpr SpeakerChannel kMono[] = {{0.0f, 1.0f, 0}};
constexpr SpeakerChannel kStereo[] = {{-30.0f, 1.0f, 0}, {30.0f, 1.0f, 0}};
constexpr SpeakerChannel kSix[] = {
    {-30.0f, 1.0f, 0},         {30.0f, 1.0f, 0},         {0.0f, 0.70710677f, 0},
    {0.0f, 0.5f, 1},           {-110.0f, 0.70710677f, 0}, {110.0f, 0.70710677f, 0},
};
constexpr SpeakerChannel kEight[] = {
    {-30.0f, 1.0f, 0},          {30.0f, 1.0f, 0},          {0.0f, 0.70710677f, 0},
    {0.0f, 0.5f, 1},            {-150.0f, 0.70710677f, 0}, {150.0f, 0.70710677f, 0},
    {-90.0f, 0.70710677f, 0},   {90.0f, 0.70710677f, 0},
};

// Each entry must sit at the index equal to its code, because speaker_layout_get indexes by code.
constexpr SpeakerLayout kLayouts[] = {
    {0, 1, kMono},
    {1, 2, kStereo},
    {2, 6, kSix},
    {3, 8, kEight},
};

}  // namespace

uint8_t speaker_layout_code(uint32_t channels) {
  switch (channels) {
    case 1: return 0;
    case 2: return 1;
    case 6: return 2;
    case 8: return 3;
    default: return kSpeakerLayoutNone;
  }
}

const SpeakerLayout* speaker_layout_get(uint32_t code) {
  return code < 4 ? &kLayouts[code] : nullptr;
}

void downmix_coefficients(uint32_t channels, uint32_t index, float* left, float* right) {
  *left = 0.0f;
  *right = 0.0f;
  // An unsupported count becomes 0xFF, for which the lookup returns null, so the zeros already
  // written stand.
  const SpeakerLayout* layout = speaker_layout_get(speaker_layout_code(channels));
  if (layout == nullptr || index >= layout->channels) return;
  const SpeakerChannel& row = layout->rows[index];
  if (row.direct) return;
  // The six-channel centre gives 0.7071 * 0.5, about 0.354, to both sides; stereo left gives 0.5
  // to the left only.
  const float half = row.gain * 0.5f;
  if (row.azimuth_deg <= 0.0f) *left = half;
  if (row.azimuth_deg >= 0.0f) *right = half;
}

void speaker_fold_weights(uint32_t channels, float left[8], float right[8]) {
  for (uint32_t i = 0; i < 8; ++i) downmix_coefficients(channels, i, &left[i], &right[i]);
}

}  // namespace media::audio
