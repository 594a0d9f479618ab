// The bitstream inspector's own readers of H.264 and HEVC parameter sets and
// slice headers. They read only what the inspector measures (frame type, QP,
// random access, temporal layer, nearest reference distance), accept every
// profile, field coding and slice groups, and never fail a packet: what
// cannot be read only withholds a value. Their tables are independent of the
// decoder's parsers on purpose, so that measuring a stream the decoder
// refuses still works.
//
// Every table, the reference-picture-set pool and the slice scratch live in
// the BitstreamInspector record (bitstream_inspector.h); nothing allocates.
// Threads: the thread that inspects the packet.
#pragma once
#include <cstdint>

#include "engine/base/rbsp_reader.h"

namespace media::video {

struct BitstreamInspector;

inline constexpr uint32_t kInspectorH264SpsSlots = 32;
inline constexpr uint32_t kInspectorH264PpsSlots = 256;
inline constexpr uint32_t kInspectorHevcSpsSlots = 16;
inline constexpr uint32_t kInspectorHevcPpsSlots = 64;
inline constexpr uint32_t kInspectorRpsSets = 256;
inline constexpr uint32_t kInspectorRpsDeltas = 1536;

// Defaults of an empty entry are named next to the field; the rest are 0.
struct InspectorH264Sps {
  uint8_t present;
  uint8_t frame_mbs_only_flag;  // [1]
  uint8_t delta_pic_order_always_zero_flag;
  uint8_t separate_colour_plane_flag;
  uint8_t log2_max_frame_num;  // [4]
  uint8_t pic_order_cnt_type;
  uint8_t log2_max_poc_lsb;   // [4]
  uint8_t chroma_format_idc;  // [1]
  uint16_t width_mbs;
  uint16_t height_map_units;
};
static_assert(sizeof(InspectorH264Sps) == 12);

struct InspectorH264Pps {
  uint8_t present;
  uint8_t entropy_coding_mode_flag;
  uint8_t bottom_field_pic_order_in_frame_present_flag;
  uint8_t weighted_pred_flag;
  uint8_t redundant_pic_cnt_present_flag;
  uint8_t sps_id;
  uint8_t weighted_bipred_idc;
  uint8_t ref_count_l0;  // [1] num_ref_idx_l0_default_active_minus1 + 1, at most 32
  uint8_t ref_count_l1;  // [1]
  uint8_t init_qp;       // [26]
};
static_assert(sizeof(InspectorH264Pps) == 10);

struct InspectorHevcSps {
  uint8_t present;
  uint8_t separate_colour_plane_flag;
  uint8_t sample_adaptive_offset_enabled_flag;
  uint8_t long_term_ref_pics_present_flag;
  uint8_t sps_temporal_mvp_enabled_flag;
  uint8_t complete;            // every field below was read; only then does the slot own pool sets
  uint8_t slice_address_bits;  // Ceil(Log2(PicSizeInCtbsY))
  uint8_t log2_max_poc_lsb;    // [4]
  uint8_t chroma_array_type;   // [1]
  uint8_t num_short_term_ref_pic_sets;
  uint8_t num_long_term_ref_pics_sps;
  uint16_t first_rps;  // index of its first set in the pool
  uint32_t used_by_curr_pic_lt_mask;
  uint16_t width;
  uint16_t height;
};
static_assert(sizeof(InspectorHevcSps) == 24);

struct InspectorHevcPps {
  uint8_t present;
  uint8_t dependent_slice_segments_enabled_flag;
  uint8_t output_flag_present_flag;
  uint8_t cabac_init_present_flag;
  uint8_t weighted_pred_flag;
  uint8_t weighted_bipred_flag;
  uint8_t lists_modification_present_flag;
  uint8_t sps_id;
  uint8_t num_extra_slice_header_bits;
  uint8_t ref_count_l0;  // [1] at most 16
  uint8_t ref_count_l1;  // [1]
  uint8_t init_qp;       // [26]
};
static_assert(sizeof(InspectorHevcPps) == 12);

// One set of the pool: its deltas are pool deltas [first_delta, + negative + positive).
struct InspectorRpsSet {
  uint16_t first_delta;
  uint8_t negative;
  uint8_t positive;
  uint32_t used_mask;
};
static_assert(sizeof(InspectorRpsSet) == 8);

struct InspectorRpsPool {
  InspectorRpsSet sets[kInspectorRpsSets];
  int16_t deltas[kInspectorRpsDeltas];
  uint16_t sets_in_use;
  uint16_t deltas_in_use;
};
static_assert(sizeof(InspectorRpsPool) == 5124);

// One st_ref_pic_set() as derived: negative pictures first in decreasing
// order, then positive ones in increasing order; bit i of used_mask for
// picture i in that order.
struct InspectorRps {
  uint8_t negative;
  uint8_t positive;
  uint32_t used_mask;
  int16_t deltas[32];
};

// Per-slice values that outlive one slice: an HEVC dependent segment repeats
// the type and QP of the independent segment before it.
struct InspectorSliceScratch {
  uint8_t last_slice_type;  // letter, starts 'I'
  int32_t last_qp;          // starts -1
  uint32_t slice_layer;
  uint32_t slice_reference_distance;
  uint32_t last_reference_distance;
};
static_assert(sizeof(InspectorSliceScratch) == 20);

// Empties all four tables, the pool and the scratch (start values above).
void inspector_tables_reset(BitstreamInspector* inspector);

// A NAL unit with its header (1 byte H.264, 2 bytes HEVC), chosen by the
// inspector's codec. True when the set was taken into its table (an HEVC SPS
// also when taken only in part: present but not complete). False for other
// unit types, too-short units and sets that fail; their entry stays as it was.
bool inspector_parse_parameter_set(BitstreamInspector* inspector, const uint8_t* nal, uint32_t size);

// Slice-header readers; both set the scratch's slice layer and slice
// reference distance. `qp` is -1 unless slice_qp_delta was read and the QP
// lies in 0 to 51. The H.264 reader answers false only when slice_type
// cannot be read; the HEVC reader always answers true (a unit it cannot read
// still has a letter: 'I' for random access, else 'P').
bool inspector_h264_slice(BitstreamInspector* inspector, const uint8_t* nal, uint32_t size, uint8_t* type_letter,
                          int32_t* qp, uint8_t* random_access);
bool inspector_hevc_slice(BitstreamInspector* inspector, const uint8_t* nal, uint32_t size, uint8_t* type_letter,
                          int32_t* qp, uint8_t* random_access);

// st_ref_pic_set(set_index) with its derivation. `num_sets` equal to
// `set_index` is the slice-header form (delta_idx_minus1 is read). Reference
// sets are pool entries from `pool_base`. False on a failed read, a delta
// index past the set, or an explicit set with more than 16 pictures a side.
bool inspector_parse_st_rps(const BitstreamInspector* inspector, RbspReader* reader, uint32_t set_index,
                            uint32_t num_sets, uint32_t pool_base, InspectorRps* out);

// Pool set i, or an empty set when i is not below the number in use.
InspectorRps inspector_rps_get(const BitstreamInspector* inspector, uint32_t index);

// Cuts a complete slot's sets out of the pool, keeping every other complete
// slot's sets contiguous and its index right; the slot is then not complete.
void inspector_rps_release(BitstreamInspector* inspector, uint32_t hevc_sps_slot);

void inspector_skip_profile_tier_level(RbspReader* reader, uint32_t max_sub_layers_minus1);
void inspector_skip_scaling_list_data(RbspReader* reader);

}  // namespace media::video
