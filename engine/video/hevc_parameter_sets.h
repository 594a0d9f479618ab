// HevcParser and its video, sequence and picture parameter sets.
//
// The engine decodes Main and Main 10: 4:2:0, 8 or 10 bits with equal luma
// and chroma depth, up to 8192 x 8192, progressive frames, one layer, no
// range, 3D or screen-content extensions. Every value is checked against its
// syntax range (Malformed) and against that envelope (Unsupported).
//
// Slice headers, reference picture sets and the DPB live in hevc_slice.h;
// this header owns the parser record and the parameter-set records.
//
// Threads: one thread at a time. Memory: every table comes from the Arena at
// init; nothing afterwards. The active SPS is frozen while decoding runs.
#pragma once
#include <cstdint>

#include "engine/base/arena.h"
#include "engine/base/rbsp_reader.h"

namespace media::video {

enum HevcParseResult : uint8_t {
  kHevcOk = 0,
  kHevcMalformed = 1,    // broken syntax or range; a parameter set while a picture is in progress
  kHevcUnsupported = 2,  // valid HEVC outside what the engine decodes, or a changed active SPS
  kHevcNeedIrap = 3,     // not started (or the sequence ended) and this is not an IRAP picture
  kHevcWrongState = 4,   // no tables, or a picture still in progress
  kHevcSkipped = 5,      // a RASL picture after a random access point, dropped
};

inline constexpr uint32_t kHevcVpsSlots = 16;
inline constexpr uint32_t kHevcSpsSlots = 16;
inline constexpr uint32_t kHevcPpsSlots = 64;
inline constexpr uint32_t kHevcDpbSize = 16;
inline constexpr uint32_t kHevcMaxStRps = 64;

struct HevcNalUnit {
  const uint8_t* data;  // borrowed for the call
  uint64_t size;
};

struct HevcVps {
  uint8_t present;
  uint8_t vps_max_sub_layers_minus1;
};

struct HevcShortTermRps {
  int32_t delta_poc_s0[16];
  int32_t delta_poc_s1[16];
  uint16_t used_by_curr_pic_s0;  // bit i for entry i
  uint16_t used_by_curr_pic_s1;
  uint8_t num_negative_pics;
  uint8_t num_positive_pics;
  uint8_t num_delta_pocs_of_ref;  // of the set it was predicted from; 0 when coded explicitly
};

// Lists in coded (up-right diagonal) order; size 0 (4x4) uses 16 entries,
// size 3 (32x32) only matrices 0 and 3.
struct HevcScalingLists {
  uint8_t lists[4][6][64];
  uint8_t dc[2][6];  // 16x16 and 32x32
};

struct HevcSps {
  uint8_t present;
  uint8_t sps_video_parameter_set_id;
  uint8_t sps_max_sub_layers_minus1;
  uint8_t general_profile_idc;
  uint8_t general_level_idc;
  uint8_t bit_depth_luma_minus8;
  uint8_t bit_depth_chroma_minus8;
  uint8_t log2_max_pic_order_cnt_lsb;  // 4..16
  uint8_t sps_max_dec_pic_buffering_minus1;
  uint8_t sps_max_num_reorder_pics;
  uint8_t log2_min_luma_coding_block_size_minus3;
  uint8_t log2_diff_max_min_luma_coding_block_size;
  uint8_t log2_min_luma_transform_block_size_minus2;
  uint8_t log2_diff_max_min_luma_transform_block_size;
  uint8_t max_transform_hierarchy_depth_inter;
  uint8_t max_transform_hierarchy_depth_intra;
  uint8_t pcm_sample_bit_depth_luma_minus1;
  uint8_t pcm_sample_bit_depth_chroma_minus1;
  uint8_t log2_min_pcm_luma_coding_block_size_minus3;
  uint8_t log2_diff_max_min_pcm_luma_coding_block_size;
  uint8_t num_short_term_ref_pic_sets;
  uint8_t num_long_term_ref_pics_sps;
  uint8_t colour_primaries;          // 2 until the VUI sets it
  uint8_t transfer_characteristics;  // 2 until the VUI sets it
  uint8_t matrix_coeffs;             // 2 until the VUI sets it
  uint8_t video_signal_type_present;
  uint8_t colour_description_present;
  uint16_t sar_width;   // 0 when unknown
  uint16_t sar_height;  // 0 when unknown
  uint8_t general_tier_flag;
  uint8_t video_full_range_flag;
  uint8_t scaling_list_enabled_flag;
  uint8_t amp_enabled_flag;
  uint8_t sample_adaptive_offset_enabled_flag;
  uint8_t pcm_enabled_flag;
  uint8_t pcm_loop_filter_disabled_flag;
  uint8_t long_term_ref_pics_present_flag;
  uint8_t sps_temporal_mvp_enabled_flag;
  uint8_t strong_intra_smoothing_enabled_flag;
  uint16_t pic_width_in_luma_samples;
  uint16_t pic_height_in_luma_samples;
  uint16_t crop_left;
  uint16_t crop_top;
  uint16_t crop_right;   // exclusive edge
  uint16_t crop_bottom;  // exclusive edge
  uint16_t lt_ref_pic_poc_lsb_sps[32];
  uint32_t used_by_curr_pic_lt_sps_flags;  // bit i for entry i
  uint32_t vui_flag_bit_position;          // RBSP bits read before vui_parameters_present_flag
  uint32_t extension_flag_bit_position;    // RBSP bits read before sps_extension_present_flag
  HevcScalingLists scaling;
  HevcShortTermRps st_rps[kHevcMaxStRps];
};

struct HevcPps {
  uint8_t present;
  uint8_t pps_seq_parameter_set_id;
  uint8_t num_extra_slice_header_bits;
  uint8_t num_ref_idx_l0_default_active_minus1;
  uint8_t num_ref_idx_l1_default_active_minus1;
  uint8_t diff_cu_qp_delta_depth;
  uint8_t log2_parallel_merge_level_minus2;
  uint8_t num_tile_columns_minus1;
  uint8_t num_tile_rows_minus1;
  int8_t init_qp_minus26;
  int8_t pps_cb_qp_offset;
  int8_t pps_cr_qp_offset;
  int8_t pps_beta_offset_div2;
  int8_t pps_tc_offset_div2;
  uint8_t dependent_slice_segments_enabled_flag;
  uint8_t output_flag_present_flag;
  uint8_t sign_data_hiding_enabled_flag;
  uint8_t cabac_init_present_flag;
  uint8_t constrained_intra_pred_flag;
  uint8_t transform_skip_enabled_flag;
  uint8_t cu_qp_delta_enabled_flag;
  uint8_t pps_slice_chroma_qp_offsets_present_flag;
  uint8_t weighted_pred_flag;
  uint8_t weighted_bipred_flag;
  uint8_t transquant_bypass_enabled_flag;
  uint8_t tiles_enabled_flag;
  uint8_t entropy_coding_sync_enabled_flag;
  uint8_t uniform_spacing_flag;                  // 1 until read
  uint8_t loop_filter_across_tiles_enabled_flag;  // 1 until read
  uint8_t pps_loop_filter_across_slices_enabled_flag;
  uint8_t deblocking_filter_override_enabled_flag;
  uint8_t pps_deblocking_filter_disabled_flag;
  uint8_t pps_scaling_list_data_present_flag;
  uint8_t lists_modification_present_flag;
  uint8_t slice_segment_header_extension_present_flag;
  uint16_t column_width_minus1[19];
  uint16_t row_height_minus1[21];
  HevcScalingLists scaling;
};

struct HevcPicture;      // hevc_slice.h
struct HevcRefEntry;     // hevc_slice.h
struct HevcSliceHeader;  // hevc_slice.h

struct HevcParser {
  HevcVps* vps_table;  // kHevcVpsSlots
  HevcSps* sps_table;  // kHevcSpsSlots
  HevcSps* sps_scratch;
  HevcPps* pps_table;  // kHevcPpsSlots
  HevcPps* pps_scratch;
  HevcPicture* picture;
  HevcRefEntry* dpb;                 // kHevcDpbSize
  HevcSliceHeader* first_header;     // the picture's
  HevcSliceHeader* later_header;     // each later slice, compared with the first
  uint8_t keep[kHevcDpbSize];        // 0 drop, 1 short-term, 2 long-term
  uint32_t dpb_count;
  int32_t prev_tid0_poc;
  uint32_t active_sps_id;            // the SPS of the last finished picture
  uint8_t started;
  uint8_t picture_in_progress;
  uint8_t skip_rasl;                 // NoRaslOutputFlag of the last IRAP picture
  uint8_t end_of_sequence_seen;
  // The luma size of the last sequence refused because it changed or was
  // switched to once decoding had started; 0 x 0 when none was (see
  // H264Parser).
  uint32_t refused_width;
  uint32_t refused_height;
};

// Every field zero or null: a parser without tables.
void hevc_parser_construct(HevcParser* parser);

// Takes every table from the arena. false when the parser already has its
// SPS table, the arena is frozen, or an allocation fails.
bool hevc_parser_init(HevcParser* parser, core::Arena* arena);

// One out-of-band NAL unit with its two-byte header. Ok (also for SEI and
// units of another layer, ignored), Malformed (no tables, a picture in
// progress, short, bad header, broken set), Unsupported (another NAL type or
// a set outside the envelope).
HevcParseResult hevc_parse_parameter_set(HevcParser* parser, HevcNalUnit nal);

// A VPS, SPS or PPS whose header was checked; in-band sets come through here.
HevcParseResult hevc_parse_parameter_nal(HevcParser* parser, HevcNalUnit nal);

// Activation for the first slice of a picture: Ok, Malformed (missing or
// inconsistent sets) or Unsupported (another SPS while decoding runs).
HevcParseResult hevc_activate_pps(HevcParser* parser, uint32_t pps_id);

// The present SPS with the lowest id, or null; borrowed from the parser.
const HevcSps* hevc_parser_first_sps(const HevcParser* parser);

// Syntax readers, each over a reader that starts after the NAL header.
HevcParseResult hevc_parse_sps(HevcParser* parser, RbspReader* reader);
HevcParseResult hevc_parse_pps(HevcParser* parser, RbspReader* reader);
HevcParseResult hevc_parse_profile_tier_level(RbspReader* reader, uint32_t max_sub_layers_minus1,
                                              uint8_t* profile_idc, uint8_t* level_idc, uint8_t* tier_flag);
HevcParseResult hevc_parse_vui(RbspReader* reader, HevcSps* sps);
bool hevc_skip_hrd(RbspReader* reader, bool common_info_present, uint32_t max_sub_layers_minus1);
bool hevc_parse_scaling_list_data(RbspReader* reader, HevcScalingLists* lists);
// Set `index` of `count` SPS sets (index == count: coded in a slice header,
// may be predicted from any SPS set). `sets` holds the SPS's sets; the result
// goes to *out. Bound: sps_max_dec_pic_buffering_minus1.
bool hevc_parse_st_rps(RbspReader* reader, uint32_t index, uint32_t count, uint32_t bound,
                       const HevcShortTermRps* sets, HevcShortTermRps* out);

void hevc_sps_clear(HevcSps* sps);
bool hevc_sps_equal(const HevcSps* a, const HevcSps* b);
bool hevc_rps_equal(const HevcShortTermRps* a, const HevcShortTermRps* b);
bool hevc_scaling_lists_equal(const HevcScalingLists* a, const HevcScalingLists* b);
// The default list of a size (0..3) and matrix (0..5), 64 entries (size 0: 16).
const uint8_t* hevc_default_scaling_list(uint32_t size_id, uint32_t matrix_id);
void hevc_fill_default_scaling_lists(HevcScalingLists* lists, bool flat);

}  // namespace media::video
