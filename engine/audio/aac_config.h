// AacConfig and ChannelLayout: which AAC streams the decoders play, read
// from the AudioSpecificConfig (and its program config element), and how a
// decoder's speaker mask is carried onto mono, stereo or 5.1.
//
// Both are pure functions of their input: no allocation, any thread.
#pragma once
#include <cstdint>

namespace media::audio {

// Speaker bits of a channel mask, with the platform's values.
inline constexpr uint32_t kSpeakerFrontLeft = 0x1;
inline constexpr uint32_t kSpeakerFrontRight = 0x2;
inline constexpr uint32_t kSpeakerFrontCentre = 0x4;
inline constexpr uint32_t kSpeakerLowFrequency = 0x8;
inline constexpr uint32_t kSpeakerBackLeft = 0x10;
inline constexpr uint32_t kSpeakerBackRight = 0x20;
inline constexpr uint32_t kSpeakerFrontLeftOfCentre = 0x40;
inline constexpr uint32_t kSpeakerFrontRightOfCentre = 0x80;
inline constexpr uint32_t kSpeakerBackCentre = 0x100;
inline constexpr uint32_t kSpeakerSideLeft = 0x200;
inline constexpr uint32_t kSpeakerSideRight = 0x400;

inline constexpr uint32_t kMaskMono = 0x4;
inline constexpr uint32_t kMaskStereo = 0x3;
inline constexpr uint32_t kMask51 = 0x3F;

// A parsed AudioSpecificConfig.
struct AacConfig {
  uint32_t object_type;            // 2 for AAC LC
  uint32_t frequency;              // Hz
  uint32_t channel_configuration;  // 0: a program config element gave the layout
  uint32_t channels;
  uint32_t channel_mask;           // speaker bits
  uint8_t from_program_config;     // 1 when the layout came from a program config element
  uint32_t front_elements;         // of that element; 0 otherwise
  uint32_t side_elements;
  uint32_t back_elements;
  uint32_t lfe_elements;
};

enum AacConfigResult : uint8_t {
  kAacConfigPlayable = 0,
  kAacConfigTruncated = 1,    // a field runs past the end
  kAacConfigUnsupported = 2,  // reserved or unusable values, no channels
  kAacConfigRefused = 3,      // another object type, 960-sample frames, a core coder, a layout not representable
};

// Reads `length` bytes (the whole AudioSpecificConfig, most significant bit
// first). `out` is filled as far as the fields were read (zeros first), so
// a caller may look at the frequency of a refused configuration.
// Null `config` with a length, or a null `out`, answers 1.
uint8_t aac_config_parse(const uint8_t* config, uint32_t length, AacConfig* out);
// The channels a channel configuration (1 to 14) names by itself, 0 for
// one that needs a program config element or names none: what a refused
// configuration (another object type, 960-sample frames) would have had.
uint32_t aac_configuration_channels(uint32_t configuration);

// Input channels into output channels. Output rows are in channel-mask
// order; `matrix[o][i]` weighs input i into output o.
struct ChannelLayout {
  uint32_t input_channels;
  uint32_t output_channels;
  uint32_t output_mask;
  uint8_t pass_through;  // output = input, the matrix is identity
  float matrix[6][6];
};

// A layout cleared to nothing but pass-through, as a decoder record starts.
void channel_layout_construct(ChannelLayout* layout);

// Mono (0x4), stereo (0x3) and 5.1 (0x3F) pass through; any other mask of up
// to six speakers becomes 5.1: each speaker to its own output, side left and
// right to back left and right, back centre to both backs at 0.70710677.
// False, and the layout zeroed, for no speakers, more than six, a front
// left or right of centre, or any speaker above side right.
bool channel_layout_from_mask(uint32_t mask, ChannelLayout* layout);

}  // namespace media::audio
