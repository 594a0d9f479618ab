// CPU decoder for the one kind of H.264 stream that needs no prediction or
// transforms: I slices of I_PCM macroblocks and P slices of skipped and I_PCM
// macroblocks (a skipped block takes the co-located block of the reference).
// The host video path falls back to it when no GPU path and no host decoder
// exist. No deblocking runs; samples are copied as coded.
//
// Threads: the host's stepping thread. No allocation; planes are the caller's.
#pragma once
#include <cstdint>

#include "engine/video/h264_slice.h"

namespace media::video {

// A 4:2:0 picture in CPU memory; chroma planes are half width and height.
struct PlaneSet {
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
  uint32_t luma_stride;
  uint32_t chroma_stride;
};

enum H264PcmResult : uint8_t {
  kH264PcmDecoded = 0,
  kH264PcmMalformed = 1,    // missing input, or slice data that cannot be read
  kH264PcmUnsupported = 2,  // CABAC, weighting, B/SP/SI, list modification, other mb types, no reference
};

// Decodes the parsed access unit `au` (the bytes given to
// h264_parse_access_unit) into `out`. `ref` (may be null) is the picture P
// slices copy skipped blocks from; only read. The output holds whatever was
// written before a failure. Complete the picture with h264_finish_picture.
uint8_t h264_pcm_decode_picture(const H264Picture* picture, const uint8_t* au, uint64_t au_size,
                                const PlaneSet* out, const PlaneSet* ref);

// Copies macroblock `mb` (16x16 luma, two 8x8 chroma) from ref to out.
void h264_pcm_copy_skipped_block(uint32_t width_in_mbs, const PlaneSet* out, const PlaneSet* ref, uint32_t mb);

}  // namespace media::video
