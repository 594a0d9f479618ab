/*
 * Reads an AAC decoder configuration bit by bit, decides whether the stream can be played, and
 * builds the matrix that maps its channels to output speakers. aac_config_parse reads the common
 * header and takes the channel mask from a table, or from parse_program_config when the
 * configuration number is 0. Both work on one BitReader, whose overrun flag sticks, so several
 * reads can share one check. The resulting mask is in the form channel_layout_from_mask takes,
 * which passes three layouts through and folds other accepted ones into six channels.
 */
#include "engine/audio/aac_config.h"

#include <cstring>

namespace media::audio {

namespace {

struct BitReader {
  const uint8_t* data;
  uint32_t length;     // bytes
  uint64_t position;   // bits
  bool overrun;
};

// Reads the highest bit first. A read past the end returns 0, leaves the position alone and makes
// all later reads fail too, so callers must test `overrun` before trusting a zero.
uint32_t read_bits(BitReader* r, uint32_t count) {
  if (r->overrun || r->position + count > uint64_t(r->length) * 8) {
    r->overrun = true;
    return 0;
  }
  uint32_t v = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t bit = r->position + i;
    // At bit position 10 this takes byte 1 and shifts it right by 5.
    v = (v << 1) | ((r->data[bit >> 3] >> (7 - (bit & 7))) & 1u);
  }
  r->position += count;
  return v;
}

constexpr uint32_t kFrequencies[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};

// Masks of channel configurations 0 to 15; 0 for those that answer 2 or 3.
constexpr uint32_t kConfigurationMasks[16] = {0,     0x4, 0x3, 0x7, 0x107, 0x37, 0x3F, 0xFF,
                                              0,     0,   0,   0x70F, 0x63F, 0, 0, 0};

uint32_t bit_count(uint32_t v) { return uint32_t(__builtin_popcount(v)); }

// Claims `bits` for a channel element; false when any was taken before.
bool take(uint32_t* mask, uint32_t bits) {
  if ((*mask & bits) != 0) return false;
  *mask |= bits;
  return true;
}

// Walks the whole element list even after finding a layout that no mask can express, so the
// channel count is still complete. The caller must have read up to the first bit of this
// structure.
uint8_t parse_program_config(BitReader* r, AacConfig* out) {
  read_bits(r, 4);  // element instance tag
  read_bits(r, 2);  // object type
  read_bits(r, 4);  // sampling frequency index
  // Each initialiser finishes before the next begins, so the counts are read in stream order.
  const uint32_t front = read_bits(r, 4), side = read_bits(r, 4), back = read_bits(r, 4);
  const uint32_t lfe = read_bits(r, 2), data = read_bits(r, 3), coupling = read_bits(r, 4);
  if (read_bits(r, 1)) read_bits(r, 4);  // mono mixdown element
  if (read_bits(r, 1)) read_bits(r, 4);  // stereo mixdown element
  if (read_bits(r, 1)) read_bits(r, 3);  // matrix mixdown index, pseudo surround
  uint32_t channels = 0, mask = 0;
  bool representable = true;
  uint32_t front_pairs = 0;
  for (uint32_t i = 0; i < front; ++i) {
    const uint32_t pair = read_bits(r, 1);
    read_bits(r, 4);
    channels += pair ? 2 : 1;
    if (!pair) {
      // take() stands on the left so that it claims the speaker even when `representable` is
      // already false.
      representable = take(&mask, kSpeakerFrontCentre) && representable;
    } else {
      // The first front pair is left and right, the second the pair beside the centre. A third has
      // no speakers left and makes the layout unrepresentable.
      const uint32_t bits = front_pairs == 0   ? (kSpeakerFrontLeft | kSpeakerFrontRight)
                            : front_pairs == 1 ? (kSpeakerFrontLeftOfCentre | kSpeakerFrontRightOfCentre)
                                               : 0;
      representable = bits != 0 && take(&mask, bits) && representable;
      ++front_pairs;
    }
  }
  for (uint32_t i = 0; i < side; ++i) {
    const uint32_t pair = read_bits(r, 1);
    read_bits(r, 4);
    channels += pair ? 2 : 1;
    // A single side channel has no speaker in the mask, so only a pair is accepted.
    representable = pair && take(&mask, kSpeakerSideLeft | kSpeakerSideRight) && representable;
  }
  for (uint32_t i = 0; i < back; ++i) {
    const uint32_t pair = read_bits(r, 1);
    read_bits(r, 4);
    channels += pair ? 2 : 1;
    representable = take(&mask, pair ? (kSpeakerBackLeft | kSpeakerBackRight) : kSpeakerBackCentre) &&
                    representable;
  }
  for (uint32_t i = 0; i < lfe; ++i) read_bits(r, 4);
  // Every low-frequency element counts as a channel, but the mask has one bit for them, so two or
  // more cannot be represented.
  channels += lfe;
  if (lfe > 1) representable = false;
  if (lfe > 0) mask |= kSpeakerLowFrequency;
  for (uint32_t i = 0; i < data; ++i) read_bits(r, 4);
  for (uint32_t i = 0; i < coupling; ++i) read_bits(r, 5);
  if (coupling > 0) representable = false;
  // Byte alignment counts from the start of the configuration, which is
  // byte-aligned itself.
  if (r->position % 8 != 0) read_bits(r, uint32_t(8 - r->position % 8));
  const uint32_t comment = read_bits(r, 8);
  for (uint32_t i = 0; i < comment; ++i) read_bits(r, 8);
  // One check covers all reads above. After an overrun the counts read as 0, so the loops stay
  // short, and none of the fields below is filled.
  if (r->overrun) return kAacConfigTruncated;
  out->from_program_config = 1;
  out->front_elements = front;
  out->side_elements = side;
  out->back_elements = back;
  out->lfe_elements = lfe;
  out->channels = channels;
  // The mask is 0 for an unrepresentable layout, while `channels` still holds the true count.
  out->channel_mask = representable ? mask : 0;
  if (channels == 0) return kAacConfigUnsupported;
  return representable ? kAacConfigPlayable : kAacConfigRefused;
}

}  // namespace

// Clears `out` first, then fills it as far as the checks allow, so a refused stream can still
// report its type and frequency. The bytes 0x12 0x10 read as object type 2, frequency index 4
// (44100) and configuration 2, which is stereo.
uint8_t aac_config_parse(const uint8_t* config, uint32_t length, AacConfig* out) {
  if (out == nullptr) return kAacConfigTruncated;
  std::memset(out, 0, sizeof(*out));
  if (config == nullptr) return kAacConfigTruncated;
  BitReader r{config, length, 0, false};
  uint32_t object_type = read_bits(&r, 5);
  // 31 is an escape: six more bits give types 32 to 95.
  if (object_type == 31) object_type = 32 + read_bits(&r, 6);
  const uint32_t index = read_bits(&r, 4);
  uint32_t frequency = 0;
  if (index == 15) frequency = read_bits(&r, 24);
  const uint32_t configuration = read_bits(&r, 4);
  // Must come before the index is used, because a failed read returns 0 and would pass for 96000.
  if (r.overrun) return kAacConfigTruncated;
  if (index == 13 || index == 14) return kAacConfigUnsupported;
  if (index < 13) frequency = kFrequencies[index];
  out->object_type = object_type;
  out->frequency = frequency;
  out->channel_configuration = configuration;
  // Only a frequency written out in 24 bits can be 0 here, as the table holds none.
  if (frequency == 0) return kAacConfigUnsupported;
  if (object_type != 2) return kAacConfigRefused;

  const uint32_t frame_length_960 = read_bits(&r, 1);
  const uint32_t core_coder = read_bits(&r, 1);
  // The 14-bit delay has to be skipped, or the extension flag would be read from the wrong place.
  if (core_coder) read_bits(&r, 14);
  const uint32_t extension = read_bits(&r, 1);
  if (r.overrun) return kAacConfigTruncated;
  if (frame_length_960 || core_coder) return kAacConfigRefused;
  if (extension) return kAacConfigUnsupported;

  if (configuration == 0) return parse_program_config(&r, out);
  if (configuration >= 8 && configuration <= 10) return kAacConfigUnsupported;
  if (configuration == 13 || configuration == 14) return kAacConfigRefused;
  if (configuration == 15) return kAacConfigUnsupported;
  // Configurations 1 to 7, 11 and 12 are left. For example, 12 has mask 0x63F, which counts as 8
  // channels.
  out->channel_mask = kConfigurationMasks[configuration];
  out->channels = bit_count(out->channel_mask);
  return kAacConfigPlayable;
}

// Returns 0 for numbers without a fixed mask, including 0, whose layout is in the stream itself.
uint32_t aac_configuration_channels(uint32_t configuration) {
  return configuration < 16 ? bit_count(kConfigurationMasks[configuration]) : 0;
}

void channel_layout_construct(ChannelLayout* layout) {
  std::memset(layout, 0, sizeof(*layout));
  layout->pass_through = 1;
}

// matrix[output][input] holds the gains. Every false return leaves the layout zeroed.
bool channel_layout_from_mask(uint32_t mask, ChannelLayout* layout) {
  std::memset(layout, 0, sizeof(*layout));
  const uint32_t inputs = bit_count(mask);
  // Layouts above six channels are rejected, so the 8-channel mask 0xFF fails here.
  if (inputs == 0 || inputs > 6) return false;
  layout->input_channels = inputs;
  if (mask == kMaskMono || mask == kMaskStereo || mask == kMask51) {
    layout->output_channels = inputs;
    layout->output_mask = mask;
    layout->pass_through = 1;
    for (uint32_t i = 0; i < inputs; ++i) layout->matrix[i][i] = 1.0f;
    return true;
  }
  layout->output_channels = 6;
  layout->output_mask = kMask51;
  uint32_t input = 0;
  // Inputs are numbered by rising mask bit: 0x107 gives inputs 0 to 3 to bits 0x1, 0x2, 0x4 and
  // 0x100.
  for (uint32_t bit = 1; bit != 0 && input < inputs; bit <<= 1) {
    if ((mask & bit) == 0) continue;
    switch (bit) {
      case kSpeakerFrontLeft: layout->matrix[0][input] = 1.0f; break;
      case kSpeakerFrontRight: layout->matrix[1][input] = 1.0f; break;
      case kSpeakerFrontCentre: layout->matrix[2][input] = 1.0f; break;
      case kSpeakerLowFrequency: layout->matrix[3][input] = 1.0f; break;
      case kSpeakerBackLeft:
      case kSpeakerSideLeft: layout->matrix[4][input] = 1.0f; break;
      case kSpeakerBackRight:
      case kSpeakerSideRight: layout->matrix[5][input] = 1.0f; break;
      case kSpeakerBackCentre:
        // 0.7071 is the square root of one half, so the two copies together carry the power of the
        // single channel.
        layout->matrix[4][input] = 0.70710677f;
        layout->matrix[5][input] = 0.70710677f;
        break;
      default:  // left or right of centre, or above side right
        // Clears the gains already set for lower bits before giving up.
        std::memset(layout, 0, sizeof(*layout));
        return false;
    }
    ++input;
  }
  return true;
}

}  // namespace media::audio
