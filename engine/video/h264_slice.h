// H.264 access units: slice headers, picture order counts and the reference
// picture marking of decoded frames, on the H264Parser of
// h264_parameter_sets.h. Only frames reach here; field coding is refused
// with the SPS.
//
// Calling order per sample: h264_parse_access_unit; on Ok the consumer reads
// parser->picture and decodes; then h264_finish_picture with the surface's
// handle. h264_flush at seeks and restarts. While a picture is pending,
// h264_parse_access_unit answers WrongState and h264_parse_parameter_set
// Malformed.
//
// Every handle that enters the DPB leaves it exactly once, listed by
// h264_finish_picture or h264_flush; the caller then ends its reference hold.
#pragma once
#include <cstdint>

#include "engine/video/h264_parameter_sets.h"

namespace media::video {

struct H264RefEntry {
  uint64_t handle;               // the caller's surface or frame-slot handle
  uint16_t frame_num_or_lt_idx;  // frame_num, or LongTermFrameIdx when long_term
  uint8_t long_term;
  int32_t top_poc;
  int32_t bottom_poc;
};

struct H264Mmco {
  uint8_t op;     // 1..6
  uint32_t arg1;  // difference_of_pic_nums_minus1 (1, 3), long_term_pic_num (2), max_long_term_frame_idx_plus1 (4)
  uint32_t arg2;  // long_term_frame_idx (3, 6)
};

struct H264SliceSpan {
  uint32_t offset;  // of the NAL header byte within the access unit
  uint32_t size;    // without the length prefix
};

inline constexpr uint32_t kH264MaxSlices = 256;
inline constexpr uint32_t kH264MaxMmco = 32;

struct H264Picture {
  const H264Sps* sps;
  const H264Pps* pps;
  H264RefEntry refs[kH264DpbSize];  // the DPB before this picture; none for IDR
  H264SliceSpan slices[kH264MaxSlices];
  H264Mmco mmco[kH264MaxMmco];      // of the first slice
  uint32_t slice_count;
  uint32_t ref_count;
  uint32_t frame_num;
  uint32_t pic_order_cnt_lsb;
  uint32_t mmco_count;
  uint32_t pps_id;
  uint32_t idr_pic_id;
  int32_t delta_pic_order_cnt_bottom;
  int32_t delta_pic_order_cnt0;
  int32_t delta_pic_order_cnt1;
  int32_t top_poc;
  int32_t bottom_poc;
  int32_t poc_msb;  // type 0 only
  int64_t frame_num_offset;
  uint8_t idr;
  uint8_t is_reference;
  uint8_t all_intra;
  uint8_t adaptive_mmco;
  uint8_t long_term_reference_flag;
  // A recovery point SEI in the access unit (read only while not started):
  // decoding may start at this non-IDR picture, and its content is exact
  // from the reference picture recovery_frame_cnt frame numbers on.
  uint8_t recovery_point;
  // Decoding started at a recovery point and this picture comes before it,
  // in decoding or in output order: its references may be missing, so it is
  // decoded (later pictures may refer to it) but never shown.
  uint8_t before_recovery;
  uint32_t recovery_frame_cnt;
};

// One access unit of length-prefixed NAL units (length size 1, 2 or 4).
// Results: Ok (picture pending, parser->picture filled), WrongState (no
// tables or a picture pending), Malformed, Unsupported, NeedIdr (not started
// and this is neither an IDR picture nor one with a recovery point SEI;
// nothing changed). A start at a recovery point marks the pictures before
// it before_recovery. The bytes are borrowed for the call; slice spans index
// into them.
H264ParseResult h264_parse_access_unit(H264Parser* parser, const uint8_t* data, uint64_t size,
                                       uint32_t nal_length_size);

// Completes the pending picture decoded into `handle`: reference marking,
// then storing a reference picture in the DPB. Handles that stop being
// references are written to `removed` (capacity at least 16) and counted in
// *removed_count. A non-reference picture is never kept nor listed.
// false with nothing changed when no picture is pending or the capacity is
// below 16; false with the picture still pending when all 16 entries are
// long-term (only h264_flush recovers; handles already removed are listed).
bool h264_finish_picture(H264Parser* parser, uint64_t handle, uint64_t* removed, uint32_t capacity,
                         uint32_t* removed_count);

// Lists every DPB handle in order and restarts the stream state. false with
// nothing changed when the capacity is below dpb_count.
bool h264_flush(H264Parser* parser, uint64_t* removed, uint32_t capacity, uint32_t* removed_count);

// Reads one slice header (first_mb_in_slice handed back) into the picture.
H264ParseResult h264_parse_slice_header(H264Parser* parser, const uint8_t* nal, uint64_t size,
                                        bool first_slice, uint32_t* first_mb_in_slice);
void h264_picture_clear(H264Picture* picture);

}  // namespace media::video
