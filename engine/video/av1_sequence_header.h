#pragma once
// The AV1 sequence header OBU as far as a decoder's set-up needs it, for a
// track whose container gives no configuration record (Matroska without
// CodecPrivate): the stream carries the header in its key frames.
#include <cstdint>

namespace media::video {

// Finds the first sequence header OBU among the OBUs of `data` (each with
// its size field, as AV1 in MP4 and Matroska stores them) and writes the
// first four bytes of the configuration record it implies (AV1 codec
// configuration box: marker and version 0x81; seq_profile and
// seq_level_idx[0]; high_bitdepth, twelve_bit, mono_chrome and the two
// subsampling flags; 0). False when no sequence header reads whole.
// `data` is borrowed for the call.
bool av1_record_from_sequence_header(const uint8_t* data, uint64_t size, uint8_t record[4]);

}  // namespace media::video
