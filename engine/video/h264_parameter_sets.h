// H264Parser and its sequence and picture parameter sets.
//
// The parser accepts only what the GPU path decodes: progressive 8-bit 4:2:0
// Baseline, Main, Extended and High streams without scaling matrices, slice
// groups or redundant pictures. Everything else is Unsupported, so the caller
// can fall back or fail the open. Once a picture has been completed the sets
// are frozen: a repeat must carry the same content until h264_flush.
//
// The picture record, the reference list and picture order live in
// h264_slice.h; this header owns the parser record as a whole.
//
// Threads: one thread at a time (the media worker or the host's thread).
// Memory: every table comes from the Arena at init; nothing afterwards.
#pragma once
#include <cstdint>

#include "engine/base/arena.h"
#include "engine/base/rbsp_reader.h"

namespace media::video {

// Shared by every H.264 parsing operation.
enum H264ParseResult : uint8_t {
  kH264Ok = 0,
  kH264Malformed = 1,    // the syntax or one of its ranges is broken
  kH264Unsupported = 2,  // valid, but not decoded here; or a set changed while started
  kH264NeedIdr = 3,      // drop samples until an IDR or recovery-point picture arrives
  kH264WrongState = 4,   // not initialised, or a picture is still pending
};

inline constexpr uint32_t kH264SpsSlots = 32;
inline constexpr uint32_t kH264PpsSlots = 256;
inline constexpr uint32_t kH264DpbSize = 16;

struct H264Sps {
  uint8_t present;
  uint8_t profile_idc;
  uint8_t constraint_flags;  // constraint_set0 in bit 7 .. set5 in bit 2, reserved bits 1..0
  uint8_t level_idc;
  uint8_t log2_max_frame_num;
  uint8_t pic_order_cnt_type;
  uint8_t log2_max_poc_lsb;  // 0 unless type 0
  uint8_t max_num_ref_frames;
  uint8_t direct_8x8_inference_flag;
  uint8_t video_full_range_flag;
  uint8_t colour_primaries;          // 2 (unspecified) without a VUI colour description
  uint8_t transfer_characteristics;  // likewise
  uint8_t matrix_coefficients;       // likewise
  uint8_t video_signal_type_present;
  uint8_t colour_description_present;
  uint16_t sar_width;   // 0 when unknown
  uint16_t sar_height;  // 0 when unknown
  uint8_t max_num_reorder_frames;
  uint8_t reorder_present;  // from the VUI bitstream restriction, else derived
  uint16_t coded_width;
  uint16_t coded_height;
  uint16_t crop_left;
  uint16_t crop_top;
  uint16_t crop_right;   // exclusive edge
  uint16_t crop_bottom;  // exclusive edge
  uint8_t delta_pic_order_always_zero_flag;
  // 1 when frame_mbs_only_flag is 0 without MBAFF (x264's fake interlacing,
  // or a stream that may code fields): its frame pictures are decoded, and a
  // field picture is refused at its slice header.
  uint8_t field_coding;
  uint8_t num_ref_frames_in_poc_cycle;
  int32_t offset_for_non_ref_pic;
  int32_t offset_for_top_to_bottom_field;
  int64_t expected_delta_per_poc_cycle;
  int32_t offset_for_ref_frame[255];
};

struct H264Pps {
  uint8_t present;
  uint8_t entropy_coding_mode_flag;
  uint8_t bottom_field_pic_order_in_frame_present_flag;
  uint8_t weighted_pred_flag;
  uint8_t deblocking_filter_control_present_flag;
  uint8_t constrained_intra_pred_flag;
  uint8_t transform_8x8_mode_flag;
  uint8_t seq_parameter_set_id;
  uint8_t num_ref_idx_l0_default_active_minus1;
  uint8_t num_ref_idx_l1_default_active_minus1;
  uint8_t weighted_bipred_idc;
  int8_t pic_init_qp_minus26;
  int8_t pic_init_qs_minus26;
  int8_t chroma_qp_index_offset;
  int8_t second_chroma_qp_index_offset;
};
static_assert(sizeof(H264Pps) == 15);

struct H264Picture;   // h264_slice.h
struct H264RefEntry;  // h264_slice.h

struct H264Parser {
  H264Sps* sps_table;    // kH264SpsSlots, by seq_parameter_set_id
  H264Pps* pps_table;    // kH264PpsSlots, by pic_parameter_set_id
  H264Picture* picture;  // the access unit being parsed
  H264RefEntry* dpb;     // kH264DpbSize reference pictures, in insertion order
  uint32_t dpb_count;
  int32_t max_long_term_frame_idx;  // -1: no long-term index allowed
  uint32_t prev_frame_num;
  uint32_t prev_ref_frame_num;
  uint32_t prev_poc_lsb;
  uint32_t active_sps_id;
  int64_t prev_frame_num_offset;
  int32_t prev_poc_msb;
  uint8_t started;          // a picture was completed: parameter sets are frozen
  uint8_t picture_pending;  // parsed and not yet completed
  // Decoding that starts at a recovery point rather than an IDR picture
  // (H.264 D.2.8): 0 none; 1 waiting for the first reference picture with
  // frame_num recovery_frame_num; 2 that picture was decoded, and pictures
  // that precede it in output order (order count below recovery_poc) are
  // still not shown. An IDR picture, an MMCO 5 or a flush end it.
  uint8_t recovery_state;
  uint32_t recovery_frame_num;
  int32_t recovery_poc;
  // The coded size of the last sequence set refused because it changed once
  // the stream had started; 0 x 0 when none was. The player tells a stream
  // that changes picture size apart from one it cannot decode by it.
  uint16_t refused_coded_width;
  uint16_t refused_coded_height;
};

// Every field zero or null: a parser without tables.
void h264_parser_construct(H264Parser* parser);

// Takes the four tables from the arena and clears them. false when the parser
// already has tables, the arena is frozen, or an allocation fails.
bool h264_parser_init(H264Parser* parser, core::Arena* arena);

// One SPS or PPS NAL unit with its header byte, without a length prefix (the
// track's configuration units). Returns Ok, Malformed (no tables, a picture
// pending, short, forbidden bit, nal_ref_idc 0, broken syntax) or Unsupported
// (another NAL type, a feature outside the GPU path, a change while started).
H264ParseResult h264_parse_parameter_set(H264Parser* parser, const uint8_t* nal, uint64_t size);

// The first present SPS in slot order, or null. Borrowed from the parser.
const H264Sps* h264_parser_first_sps(const H264Parser* parser);

// Syntax readers over a reader that starts after the NAL header byte; also
// used for the sets found inside access units.
H264ParseResult h264_parse_sps(H264Parser* parser, RbspReader* reader);
H264ParseResult h264_parse_pps(H264Parser* parser, RbspReader* reader);
bool h264_parse_vui(RbspReader* reader, H264Sps* sps);
bool h264_skip_hrd(RbspReader* reader);
bool h264_sps_equal(const H264Sps* a, const H264Sps* b);
// An empty slot: all zero but the colour fields, which are 2 (unspecified).
void h264_sps_clear(H264Sps* sps);

// MaxDpbMbs of a level_idc, 0 for a level not in the table.
uint32_t h264_max_dpb_mbs(uint8_t level_idc);

}  // namespace media::video
