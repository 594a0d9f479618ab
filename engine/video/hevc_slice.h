// HEVC access units: slice segment headers (the reference-related part),
// picture order counts, reference picture sets and the DPB, on the
// HevcParser of hevc_parameter_sets.h. The GPU decoder parses the rest of
// each slice itself.
//
// Call order: hevc_parse_access_unit; on Ok build the decode request from
// parser->picture, submit, then hevc_finish_picture with the surface handle.
// hevc_flush at a seek or restart. Results other than Ok leave no picture in
// progress; Skipped (a dropped RASL picture) and NeedIrap mean the sample is
// not decoded and not finished.
//
// The DPB changes only in hevc_finish_picture and hevc_flush; every handle
// that enters it is listed exactly once when it leaves.
#pragma once
#include <cstdint>

#include "engine/video/hevc_parameter_sets.h"

namespace media::video {

struct HevcRefEntry {
  uint64_t handle;  // the decoder's surface handle (index and generation)
  int32_t poc;      // PicOrderCntVal
  uint8_t long_term;
};

struct HevcSliceHeader {
  HevcShortTermRps st_rps;  // the SPS set chosen by index, or the set coded here
  uint32_t delta_poc_msb_cycle_lt[16];
  uint16_t poc_lsb_lt[16];
  uint32_t slice_pic_parameter_set_id;
  uint32_t slice_pic_order_cnt_lsb;
  uint16_t st_rps_bits;            // bits of short_term_ref_pic_set() in the header; 0 from the SPS
  uint16_t used_by_curr_pic_lt;    // bit i for entry i
  uint16_t delta_poc_msb_present;  // bit i for entry i
  uint8_t num_long_term;           // num_long_term_sps + num_long_term_pics
  uint8_t slice_temporal_mvp_enabled_flag;
  uint8_t pic_output_flag;  // 1 until read
};

struct HevcSliceSpan {
  uint32_t position;  // of the NAL unit's two-byte header in the access unit
  uint32_t size;      // of the NAL unit
};

inline constexpr uint32_t kHevcMaxSlices = 256;
inline constexpr uint32_t kHevcMaxRefs = 15;

struct HevcPicture {
  const HevcSps* sps;
  const HevcPps* pps;
  HevcRefEntry refs[kHevcMaxRefs];  // DPB pictures the set keeps, in DPB order
  uint8_t st_curr_before[8];        // indices into refs
  uint8_t st_curr_after[8];
  uint8_t lt_curr[8];
  uint8_t num_st_curr_before;
  uint8_t num_st_curr_after;
  uint8_t num_lt_curr;
  HevcSliceSpan slices[kHevcMaxSlices];
  uint32_t slice_count;
  uint32_t ref_count;
  uint32_t pps_id;
  int32_t poc;  // PicOrderCntVal
  uint16_t st_rps_bits;
  uint8_t num_delta_pocs_of_ref;
  uint8_t nal_unit_type;
  uint8_t temporal_id;
  uint8_t irap;
  uint8_t idr;
  uint8_t all_intra;
  uint8_t pic_output_flag;
  uint8_t reference;  // enters the DPB when finished
  uint8_t no_rasl_output_flag;
  uint8_t ends_sequence;  // an end of sequence or bitstream followed it in the access unit
};

// One access unit of length-prefixed NAL units (length size 1, 2 or 4):
// Ok (picture in progress), Malformed, Unsupported, NeedIrap, WrongState (no
// tables or a picture in progress), Skipped. Bytes are borrowed for the call.
HevcParseResult hevc_parse_access_unit(HevcParser* parser, HevcNalUnit access_unit, uint32_t nal_length_size);

// Reads one slice segment header; *slice_segment_address is handed back.
HevcParseResult hevc_parse_slice_header(HevcParser* parser, HevcNalUnit nal, uint8_t nal_unit_type,
                                        uint8_t temporal_id, bool first_slice, uint32_t* slice_segment_address);

// Picture order count and reference picture set of the picture.
HevcParseResult hevc_apply_rps(HevcParser* parser, const HevcSliceHeader* header);

// Completes the picture decoded into `handle`: entries the set dropped are
// listed in `removed` (capacity at least 16) and *removed_count; a reference
// picture joins the DPB. false with nothing changed without a picture in
// progress or with a smaller list.
bool hevc_finish_picture(HevcParser* parser, uint64_t handle, uint64_t* removed, uint32_t capacity,
                         uint32_t* removed_count);

// Lists every DPB handle and restarts at the next IRAP picture. false with
// nothing changed when the list is smaller than the DPB.
bool hevc_flush(HevcParser* parser, uint64_t* removed, uint32_t capacity, uint32_t* removed_count);

// Ceil(Log2(x)), 0 below 2: the width of the u(v) indices.
uint32_t ceil_log2(uint32_t x);

void hevc_picture_reset(HevcPicture* picture);
void hevc_slice_header_clear(HevcSliceHeader* header);

}  // namespace media::video
