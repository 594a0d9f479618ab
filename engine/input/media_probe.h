// The media probe: looks at a local file without playing it and says what
// container it is (one of twelve kinds recognised from its first bytes),
// describes each track in one line, and gives a verdict naming the first
// reason why the file, or its sound, will not play. ISO BMFF is read with the
// MP4 reader over a file block source in an arena of the probe's own;
// Matroska and WebM with the header reader over a C stream; the rest is
// only named. Nothing outlives the call; no thread is started.
//
// Threads: any thread; the calls share nothing but the process-wide cached
// answer of the AV1 decoder enumeration.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "engine/input/container_types.h"
#include "velio/velio.h"

namespace media::input {

enum SniffKind : uint32_t {
  kSniffUnknown = 0,
  kSniffMp4 = 1,
  kSniffMatroska = 2,
  kSniffAvi = 3,
  kSniffTransportStream = 4,
  kSniffProgramStream = 5,
  kSniffFlv = 6,
  kSniffAsf = 7,
  kSniffMp3 = 8,
  kSniffFlac = 9,
  kSniffOgg = 10,
  kSniffWav = 11,
};

// The container kind of the first bytes and its name (a static text).
uint32_t container_sniff(const uint8_t* bytes, uint64_t length, const char** name);

struct H264SpsSummary {
  uint32_t profile_idc;        // 0 when unread
  uint32_t chroma_format_idc;  // 1
  uint32_t luma_bit_depth;     // 8
  uint32_t chroma_bit_depth;   // 8
  uint8_t frame_mbs_only;      // 1
  uint8_t valid;               // 0
  // What else the decoder refuses, and what a slice header needs.
  uint8_t mbaff;                  // mb_adaptive_frame_field_flag, 0
  uint8_t transform_bypass;       // qpprime_y_zero_transform_bypass_flag (lossless), 0
  uint8_t scaling_matrix;         // seq_scaling_matrix_present_flag, 0
  uint8_t separate_colour_plane;  // 0
  uint8_t log2_max_frame_num;     // 4; 0 when out of range
};

// Summarises a sequence parameter set NAL unit (header byte included).
H264SpsSummary h264_sps_probe(const uint8_t* nal, uint64_t length);
const char* h264_profile_name(uint32_t profile_idc);
const char* chroma_format_name(uint32_t chroma_format_idc);
const char* hevc_profile_name(uint32_t general_profile_idc);

// Whether the platform offers an AV1 video decoder (cached once per process).
bool av1_decoder_present();

// Formats into `field` of `size` bytes, always zero-terminated; empty when
// formatting fails; a text cut by the field loses a split last sequence.
void text_format_utf8(char* field, uint64_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Fills `result` (its size field kept, every other byte cleared first):
// 0 when filled, playable or not; 5 when the file cannot be opened or the
// probe runs out of memory.
uint32_t media_probe_file(const char* path, MediaProbeResult* result);
// The Matroska and WebM part of media_probe_file; same results.
uint32_t matroska_probe(const char* path, MediaProbeResult* result);

// The C stream read callback of the Matroska header reader.
uint64_t probe_stream_read(void* stream, uint64_t position, void* destination, uint64_t count);

}  // namespace media::input
