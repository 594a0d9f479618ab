// AudioSpecificConfigs from outside files through the parser and the
// layout mapping, in an exact-size buffer so an over-read trips
// AddressSanitizer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/audio/aac_config.h"

using namespace media::audio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256) return 0;
  std::vector<uint8_t> input(data, data + size);
  AacConfig config;
  const uint8_t result = aac_config_parse(input.data(), uint32_t(input.size()), &config);
  // The refused code serves as the highest valid result, so a larger value is one the parser must
  // not return.
  if (result > kAacConfigRefused) __builtin_trap();
  if (result == kAacConfigPlayable) {
    // Each channel needs its own bit in the mask: 0x3 has two bits set, so channels must be 2.
    if (config.object_type != 2 || config.frequency == 0 || config.channels == 0 ||
        config.channels != uint32_t(__builtin_popcount(config.channel_mask))) {
      __builtin_trap();
    }
    ChannelLayout layout;
    // A playable config may still have no layout. The mapping must then leave both counts at 0,
    // not half filled; on success it may give only 1, 2 or 6 outputs.
    if (channel_layout_from_mask(config.channel_mask, &layout)) {
      if (layout.input_channels != config.channels || (layout.output_channels != 1 && layout.output_channels != 2 &&
                                                        layout.output_channels != 6)) {
        __builtin_trap();
      }
    } else if (layout.output_channels != 0 || layout.input_channels != 0) {
      __builtin_trap();
    }
  }
  return 0;
}
