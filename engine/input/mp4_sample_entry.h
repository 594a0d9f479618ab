// Track description of Mp4Reader: the track header, media header, handler,
// sample description with its one sample entry and codec configuration,
// and the audio roll sample group. Configuration units are positions in
// the medium, never copies. A description the reader cannot support
// refuses the track; the rest of the file plays on.
#pragma once
#include <cstdint>

#include "engine/input/mp4_reader.h"

namespace media::input {

// Whole-payload parsers; false when they refused the track or failed the reader.
bool mp4_parse_tkhd(Mp4Reader* reader, const uint8_t* payload, uint64_t length);
bool mp4_parse_mdhd(Mp4Reader* reader, const uint8_t* payload, uint64_t length);
bool mp4_parse_hdlr(Mp4Reader* reader, const uint8_t* payload, uint64_t length);
bool mp4_parse_stsd(Mp4Reader* reader, const uint8_t* payload, uint64_t length, uint64_t position);
bool mp4_parse_sample_group(Mp4Reader* reader, uint32_t type, const uint8_t* payload, uint64_t length);

bool mp4_parse_sample_entry(Mp4Reader* reader, Mp4Track* track, const uint8_t* payload, uint64_t length,
                            uint64_t position);
bool mp4_parse_codec_config(Mp4Reader* reader, Mp4Track* track, uint32_t type, const uint8_t* payload,
                            uint64_t length, uint64_t position);

}  // namespace media::input
