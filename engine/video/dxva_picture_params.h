// The DXVA builders: a parsed H.264 or HEVC picture into the DXVA records and
// a GpuDecodeRequest for the decode session.
//
// The builders validate nothing and cannot fail: the parsers accept only what
// the decoder takes and the session checks the request again. References
// are numbered 0..n-1 in the parsed picture's order (bit 7 marks long-term);
// the handle of reference k goes to slot k of the handle list, and submit
// replaces each number by its surface index.
//
// The records live in the caller's DxvaH264Picture / DxvaHevcPicture, which
// must stay unchanged until submit has copied them; the request points into
// it and at the sample's bytes.
#pragma once
#include <cstdint>

#include "engine/video/gpu_decoder_session.h"
#include "engine/video/h264_slice.h"
#include "engine/video/hevc_slice.h"

namespace media::video {

struct DxvaH264Picture {
  DXVA_PicParams_H264 params;
  DXVA_Qmatrix_H264 qmatrix;
  uint64_t reference_handles[16];
  GpuNalRange nal_ranges[kGpuMaxNalUnits];
};

struct DxvaHevcPicture {
  DXVA_PicParams_HEVC params;
  DXVA_Qmatrix_HEVC qmatrix;
  uint64_t reference_handles[15];
  GpuNalRange nal_ranges[kGpuMaxNalUnits];
};

// The colour word: primaries in bits 24..31, transfer 16..23, bit 8 full
// range, matrix 0..7.
uint32_t dxva_colour_word(uint8_t primaries, uint8_t transfer, uint8_t matrix, uint8_t full_range);

void dxva_fill_h264_picture_params(DxvaH264Picture* out, GpuDecodeRequest* request, const H264Picture& picture,
                                   const input::SampleRecord& sample, const platform::BlockView& view);
void dxva_fill_hevc_picture_params(DxvaHevcPicture* out, GpuDecodeRequest* request, const HevcPicture& picture,
                                   const input::SampleRecord& sample, const platform::BlockView& view);

}  // namespace media::video
