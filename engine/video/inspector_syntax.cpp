/*
 * Reads H.264 and HEVC parameter sets and slice headers just far enough to report slice type, QP,
 * picture size, temporal layer and reference distance, without decoding.
 * inspector_parse_parameter_set fills the tables in BitstreamInspector, and the two slice
 * functions look up their PPS and SPS there, so parameter sets must arrive before the slices that
 * use them. Fields of no interest are still read, because each one moves the reader to the next.
 * HEVC reference sets of all SPS slots share one packed pool, which is compacted when a slot is
 * replaced.
 */
#include "engine/video/inspector_syntax.h"

#include <cstring>

#include "engine/video/bitstream_inspector.h"

namespace media::video {

namespace {

using R = RbspReader;

uint32_t u(R* r, uint32_t n) { return rbsp_read_bits(r, n); }
uint32_t ue(R* r) { return rbsp_read_ue(r); }
int32_t se(R* r) { return rbsp_read_se(r); }

// Fields wider than 32 bits are skipped in 32-bit pieces (the reader's limit).
void inspector_skip_bits(R* r, uint32_t n) {
  // The 88 bits of a profile block, for example, are read as 32, 32 and 24.
  while (n > 32 && r->ok) {
    rbsp_read_bits(r, 32);
    n -= 32;
  }
  rbsp_read_bits(r, n);
}

// Smallest width that can number v values: 510 gives 9, while 0 and 1 give 0.
uint32_t inspector_ceil_log2(uint64_t v) {
  uint32_t bits = 0;
  while ((uint64_t{1} << bits) < v) ++bits;
  return bits;
}

// ue(v) + 1 without wrapping at the reader's largest value.
uint64_t ue_plus(R* r, uint32_t add) { return uint64_t{ue(r)} + add; }

InspectorRps empty_rps() {
  InspectorRps rps;
  std::memset(&rps, 0, sizeof(rps));
  return rps;
}

// These are the values that hold when a field is not coded; the width fields count the added 4
// already.
void h264_sps_empty(InspectorH264Sps* s) {
  std::memset(s, 0, sizeof(*s));
  s->frame_mbs_only_flag = 1;
  s->log2_max_frame_num = 4;
  s->log2_max_poc_lsb = 4;
  s->chroma_format_idc = 1;
}

void h264_pps_empty(InspectorH264Pps* p) {
  std::memset(p, 0, sizeof(*p));
  p->ref_count_l0 = 1;
  p->ref_count_l1 = 1;
  p->init_qp = 26;
}

void hevc_sps_empty(InspectorHevcSps* s) {
  std::memset(s, 0, sizeof(*s));
  s->log2_max_poc_lsb = 4;
  s->chroma_array_type = 1;
}

// present stays 0, which is how the slice functions see that a slot has not been filled.
void hevc_pps_empty(InspectorHevcPps* p) {
  std::memset(p, 0, sizeof(*p));
  p->ref_count_l0 = 1;
  p->ref_count_l1 = 1;
  p->init_qp = 26;
}

// Profiles whose SPS carries the chroma format, bit depths and scaling matrices. A wrong answer
// here would shift every field that follows.
bool h264_high_profile(uint32_t profile) {
  switch (profile) {
    case 44: case 83: case 86: case 100: case 110: case 118: case 122: case 128:
    case 134: case 135: case 138: case 139: case 244:
      return true;
    default:
      return false;
  }
}

// Works on a local copy and stores it after the last check, so a broken set leaves the earlier one
// with the same id in place.
bool h264_parse_sps(BitstreamInspector* ins, R* r) {
  uint32_t profile = u(r, 8);
  u(r, 16);
  uint32_t id = ue(r);
  if (!r->ok || id > 31) return false;
  InspectorH264Sps s;
  h264_sps_empty(&s);
  uint32_t chroma = 1;
  if (h264_high_profile(profile)) {
    chroma = ue(r);
    if (chroma == 3) s.separate_colour_plane_flag = static_cast<uint8_t>(u(r, 1));
    ue(r);
    ue(r);
    u(r, 1);
    if (u(r, 1)) {
      // 4:4:4 video has six 8x8 lists instead of two.
      uint32_t lists = chroma == 3 ? 12 : 8;
      for (uint32_t i = 0; i < lists && r->ok; ++i) {
        if (!u(r, 1)) continue;
        uint32_t count = i < 6 ? 16 : 64;
        int64_t last = 8, next = 8;
        for (uint32_t j = 0; j < count && next != 0 && r->ok; ++j) {
          int64_t delta = se(r);
          // Each coefficient is a difference modulo 256. The second + 256 is for large negative
          // deltas, where % gives a negative result: last 8 and delta -300 give -36, then 220. A
          // result of 0 ends the list early, with no further deltas coded.
          next = ((last + delta + 256) % 256 + 256) % 256;
          if (next != 0) last = next;
        }
      }
    }
  }
  uint64_t log2_frame_num = ue_plus(r, 4);
  uint32_t poc_type = ue(r);
  uint64_t log2_poc = 4;
  if (poc_type == 0) {
    log2_poc = ue_plus(r, 4);
  } else if (poc_type == 1) {
    s.delta_pic_order_always_zero_flag = static_cast<uint8_t>(u(r, 1));
    se(r);
    se(r);
    uint32_t cycle = ue(r);
    // Bounds the loop below against a damaged count.
    if (cycle > 255) return false;
    for (uint32_t i = 0; i < cycle && r->ok; ++i) se(r);
  }
  ue(r);
  u(r, 1);
  uint64_t width = ue_plus(r, 1);
  uint64_t height = ue_plus(r, 1);
  uint32_t frame_mbs_only = u(r, 1);
  if (!r->ok || log2_frame_num > 16 || log2_poc > 16 || poc_type > 2) return false;
  // Sizes beyond 16 bits cannot be stored; such a set is broken, not large.
  if (width > 0xFFFF || height > 0xFFFF) return false;
  s.present = 1;
  s.frame_mbs_only_flag = static_cast<uint8_t>(frame_mbs_only);
  s.log2_max_frame_num = static_cast<uint8_t>(log2_frame_num);
  s.pic_order_cnt_type = static_cast<uint8_t>(poc_type);
  s.log2_max_poc_lsb = static_cast<uint8_t>(log2_poc);
  // Clamped so that a value out of range cannot wrap into a valid format when narrowed to a byte.
  s.chroma_format_idc = static_cast<uint8_t>(chroma > 255 ? 255 : chroma);
  s.width_mbs = static_cast<uint16_t>(width);
  s.height_map_units = static_cast<uint16_t>(height);
  ins->h264_sps[id] = s;
  return true;
}

// Reading stops after redundant_pic_cnt_present_flag, as the slice parser uses nothing beyond it.
// As with the SPS, the slot is written after all checks have passed.
bool h264_parse_pps(BitstreamInspector* ins, R* r) {
  uint32_t id = ue(r);
  uint32_t sps_id = ue(r);
  if (!r->ok || id > 255 || sps_id > 31) return false;
  InspectorH264Pps p;
  h264_pps_empty(&p);
  p.sps_id = static_cast<uint8_t>(sps_id);
  p.entropy_coding_mode_flag = static_cast<uint8_t>(u(r, 1));
  p.bottom_field_pic_order_in_frame_present_flag = static_cast<uint8_t>(u(r, 1));
  uint64_t groups = ue_plus(r, 1);
  if (groups > 8) return false;
  if (groups > 1) {
    uint32_t map_type = ue(r);
    // Each map type has its own syntax, and type 1 has no extra fields.
    if (map_type == 0) {
      for (uint64_t g = 0; g < groups && r->ok; ++g) ue(r);
    } else if (map_type == 2) {
      for (uint64_t g = 0; g + 1 < groups && r->ok; ++g) {
        ue(r);
        ue(r);
      }
    } else if (map_type >= 3 && map_type <= 5) {
      u(r, 1);
      ue(r);
    } else if (map_type == 6) {
      uint64_t units = ue_plus(r, 1);
      // Group numbers take just enough bits for the group count: 3 groups need 2 bits per map
      // unit.
      uint32_t bits = inspector_ceil_log2(groups);
      for (uint64_t i = 0; i < units && r->ok; ++i) u(r, bits);
    }
  }
  uint64_t l0 = ue_plus(r, 1), l1 = ue_plus(r, 1);
  // Stored as a byte, so larger counts are clamped first. 32 is also the limit that
  // inspector_h264_slice accepts.
  p.ref_count_l0 = static_cast<uint8_t>(l0 > 32 ? 32 : l0);
  p.ref_count_l1 = static_cast<uint8_t>(l1 > 32 ? 32 : l1);
  p.weighted_pred_flag = static_cast<uint8_t>(u(r, 1));
  p.weighted_bipred_idc = static_cast<uint8_t>(u(r, 2));
  int32_t qp_minus26 = se(r);
  se(r);
  se(r);
  u(r, 2);
  p.redundant_pic_cnt_present_flag = static_cast<uint8_t>(u(r, 1));
  // Keeps init_qp within 0 to 51.
  if (!r->ok || qp_minus26 < -26 || qp_minus26 > 25) return false;
  p.present = 1;
  p.init_qp = static_cast<uint8_t>(26 + qp_minus26);
  ins->h264_pps[id] = p;
  return true;
}

bool hevc_parse_pps(BitstreamInspector* ins, R* r) {
  uint32_t id = ue(r);
  uint32_t sps_id = ue(r);
  if (!r->ok || id > 63 || sps_id > 15) return false;
  InspectorHevcPps p;
  hevc_pps_empty(&p);
  p.sps_id = static_cast<uint8_t>(sps_id);
  p.dependent_slice_segments_enabled_flag = static_cast<uint8_t>(u(r, 1));
  p.output_flag_present_flag = static_cast<uint8_t>(u(r, 1));
  p.num_extra_slice_header_bits = static_cast<uint8_t>(u(r, 3));
  u(r, 1);  // sign_data_hiding_enabled_flag
  p.cabac_init_present_flag = static_cast<uint8_t>(u(r, 1));
  uint64_t l0 = ue_plus(r, 1), l1 = ue_plus(r, 1);
  p.ref_count_l0 = static_cast<uint8_t>(l0 > 16 ? 16 : l0);
  p.ref_count_l1 = static_cast<uint8_t>(l1 > 16 ? 16 : l1);
  int32_t qp_minus26 = se(r);
  u(r, 2);  // constrained_intra_pred_flag, transform_skip_enabled_flag
  if (u(r, 1)) ue(r);  // cu_qp_delta_enabled_flag, diff_cu_qp_delta_depth
  se(r);
  se(r);
  u(r, 1);  // pps_slice_chroma_qp_offsets_present_flag
  p.weighted_pred_flag = static_cast<uint8_t>(u(r, 1));
  p.weighted_bipred_flag = static_cast<uint8_t>(u(r, 1));
  u(r, 1);  // transquant_bypass_enabled_flag
  uint32_t tiles = u(r, 1);
  u(r, 1);  // entropy_coding_sync_enabled_flag
  if (tiles) {
    uint64_t cols = ue_plus(r, 1), rows = ue_plus(r, 1);
    // Limits both size loops below, whatever the stream contains.
    if (cols > 64 || rows > 64) return false;
    if (!u(r, 1)) {
      // One size fewer than there are columns or rows is coded, since the last one follows from
      // the picture size.
      for (uint64_t i = 0; i + 1 < cols && r->ok; ++i) ue(r);
      for (uint64_t i = 0; i + 1 < rows && r->ok; ++i) ue(r);
    }
    u(r, 1);
  }
  u(r, 1);  // pps_loop_filter_across_slices_enabled_flag
  if (u(r, 1)) {
    u(r, 1);
    // The two filter offsets are present only when deblocking is not disabled.
    if (!u(r, 1)) {
      se(r);
      se(r);
    }
  }
  if (u(r, 1)) inspector_skip_scaling_list_data(r);
  p.lists_modification_present_flag = static_cast<uint8_t>(u(r, 1));
  if (!r->ok || qp_minus26 < -26 || qp_minus26 > 25) return false;
  p.present = 1;
  p.init_qp = static_cast<uint8_t>(26 + qp_minus26);
  ins->hevc_pps[id] = p;
  return true;
}

// Succeeds in two stages. Once size and order count width are known, the slot is marked present
// and the result is true; complete is set at the end, when the reference sets are also known. A
// present but incomplete SPS still gives slices their size and type, but no QP.
bool hevc_parse_sps(BitstreamInspector* ins, R* r) {
  u(r, 4);
  uint32_t max_sub = u(r, 3);
  u(r, 1);
  inspector_skip_profile_tier_level(r, max_sub);
  uint32_t id = ue(r);
  if (!r->ok || id > 15) return false;
  uint32_t chroma = ue(r);
  uint32_t separate = chroma == 3 ? u(r, 1) : 0;
  uint32_t width = ue(r), height = ue(r);
  if (u(r, 1)) {
    for (int i = 0; i < 4; ++i) ue(r);
  }
  ue(r);
  ue(r);
  uint64_t log2_poc = ue_plus(r, 4);
  uint32_t ordering_all = u(r, 1);
  // When the flag is 0, a single set of values is coded, for the highest sub-layer.
  for (uint32_t i = ordering_all ? 0 : max_sub; i <= max_sub && r->ok; ++i) {
    ue(r);
    ue(r);
    ue(r);
  }
  uint64_t log2_min_cb = ue_plus(r, 3);
  uint64_t log2_ctb = log2_min_cb + ue(r);
  if (!r->ok || width == 0 || width > 16384 || height == 0 || height > 16384) return false;
  // Coding tree blocks are 16, 32 or 64 samples wide, so log2_ctb is 4 to 6.
  if (log2_ctb < 4 || log2_ctb > 6 || log2_poc > 16) return false;

  // Must run before the slot is cleared, because the release needs the old first_rps and set count
  // to find its pool entries.
  inspector_rps_release(ins, id);
  InspectorHevcSps* s = &ins->hevc_sps[id];
  hevc_sps_empty(s);
  s->present = 1;
  s->separate_colour_plane_flag = static_cast<uint8_t>(separate);
  s->chroma_array_type = static_cast<uint8_t>(separate ? 0 : (chroma > 255 ? 255 : chroma));
  uint32_t ctb = 1u << log2_ctb;
  // Counts partly covered blocks too: 1920x1080 with 64-sample blocks gives 30 * 17 = 510, so
  // addresses take 9 bits.
  uint64_t ctbs = uint64_t{(width + ctb - 1) / ctb} * ((height + ctb - 1) / ctb);
  s->slice_address_bits = static_cast<uint8_t>(inspector_ceil_log2(ctbs));
  s->log2_max_poc_lsb = static_cast<uint8_t>(log2_poc);
  s->width = static_cast<uint16_t>(width);
  s->height = static_cast<uint16_t>(height);

  for (int i = 0; i < 4; ++i) ue(r);
  // The second flag is read only if the first is set, and the list data only if both are.
  if (u(r, 1) && u(r, 1)) inspector_skip_scaling_list_data(r);
  u(r, 1);  // amp_enabled_flag
  uint32_t sao = u(r, 1);
  if (u(r, 1)) {
    u(r, 8);
    ue(r);
    ue(r);
    u(r, 1);
  }
  InspectorRpsPool* pool = &ins->rps;
  // Taken after the release, so the new sets go to the end of the compacted pool.
  const uint16_t sets_before = pool->sets_in_use, deltas_before = pool->deltas_in_use;
  // Gives back the pool space used so far and returns with complete still 0. The result is true
  // because the size already stored remains valid.
  auto stop = [&]() {
    pool->sets_in_use = sets_before;
    pool->deltas_in_use = deltas_before;
    return true;
  };
  uint32_t num_sets = ue(r);
  if (!r->ok || num_sets > 64) return stop();
  for (uint32_t i = 0; i < num_sets; ++i) {
    InspectorRps rps;
    // Each set is added to the pool before the next is parsed, since a set can be predicted from
    // the one before it.
    if (!inspector_parse_st_rps(ins, r, i, num_sets, sets_before, &rps)) return stop();
    uint32_t count = uint32_t{rps.negative} + rps.positive;
    if (pool->sets_in_use >= kInspectorRpsSets || pool->deltas_in_use + count > kInspectorRpsDeltas) return stop();
    InspectorRpsSet* set = &pool->sets[pool->sets_in_use++];
    set->first_delta = pool->deltas_in_use;
    set->negative = rps.negative;
    set->positive = rps.positive;
    set->used_mask = rps.used_mask;
    std::memcpy(&pool->deltas[pool->deltas_in_use], rps.deltas, count * sizeof(int16_t));
    pool->deltas_in_use = static_cast<uint16_t>(pool->deltas_in_use + count);
  }
  uint32_t long_term = u(r, 1);
  uint32_t num_lt = 0, lt_mask = 0;
  if (long_term) {
    num_lt = ue(r);
    // The flags are kept in a 32-bit mask, one bit for each candidate.
    if (num_lt > 32) return stop();
    for (uint32_t i = 0; i < num_lt && r->ok; ++i) {
      u(r, static_cast<uint32_t>(log2_poc));
      if (u(r, 1)) lt_mask |= 1u << i;
    }
  }
  uint32_t tmvp = u(r, 1);
  if (!r->ok) return stop();
  s->sample_adaptive_offset_enabled_flag = static_cast<uint8_t>(sao);
  s->long_term_ref_pics_present_flag = static_cast<uint8_t>(long_term);
  s->sps_temporal_mvp_enabled_flag = static_cast<uint8_t>(tmvp);
  s->num_short_term_ref_pic_sets = static_cast<uint8_t>(num_sets);
  s->num_long_term_ref_pics_sps = static_cast<uint8_t>(num_lt);
  s->used_by_curr_pic_lt_mask = lt_mask;
  // Written together with complete, so slices and inspector_rps_release see a pool range only when
  // all of its sets are in place.
  s->first_rps = sets_before;
  s->complete = 1;
  return true;
}

// pred_weight_table() of H.264: per entry the flag and its values together.
void h264_skip_weights(R* r, uint32_t chroma_array_type, uint32_t l0, uint32_t l1, bool b_slice) {
  ue(r);
  if (chroma_array_type != 0) ue(r);
  for (uint32_t list = 0; list < (b_slice ? 2u : 1u); ++list) {
    uint32_t n = list == 0 ? l0 : l1;
    for (uint32_t i = 0; i < n && r->ok; ++i) {
      if (u(r, 1)) {
        se(r);
        se(r);
      }
      if (chroma_array_type != 0 && u(r, 1)) {
        for (int j = 0; j < 4; ++j) se(r);
      }
    }
  }
}

// pred_weight_table() of HEVC: all luma flags, all chroma flags, then values.
void hevc_skip_weights(R* r, uint32_t chroma_array_type, uint32_t l0, uint32_t l1, bool b_slice) {
  ue(r);
  if (chroma_array_type != 0) se(r);
  for (uint32_t list = 0; list < (b_slice ? 2u : 1u); ++list) {
    uint32_t n = list == 0 ? l0 : l1;
    // The callers allow at most 16 entries per list, so one bit per entry fits these masks.
    uint32_t luma = 0, chroma = 0;
    for (uint32_t i = 0; i < n; ++i) luma |= u(r, 1) << i;
    if (chroma_array_type != 0) {
      for (uint32_t i = 0; i < n; ++i) chroma |= u(r, 1) << i;
    }
    for (uint32_t i = 0; i < n && r->ok; ++i) {
      if (luma & (1u << i)) {
        // One weight and one offset for luma; chroma has the same pair for each of its two planes,
        // hence four values.
        se(r);
        se(r);
      }
      if (chroma & (1u << i)) {
        for (int j = 0; j < 4; ++j) se(r);
      }
    }
  }
}

}  // namespace

void inspector_tables_reset(BitstreamInspector* ins) {
  for (auto& s : ins->h264_sps) h264_sps_empty(&s);
  for (auto& p : ins->h264_pps) h264_pps_empty(&p);
  for (auto& s : ins->hevc_sps) hevc_sps_empty(&s);
  for (auto& p : ins->hevc_pps) hevc_pps_empty(&p);
  std::memset(&ins->rps, 0, sizeof(ins->rps));
  ins->slice.last_slice_type = 'I';
  // -1 means that no QP is known.
  ins->slice.last_qp = -1;
  ins->slice.slice_layer = 0;
  ins->slice.slice_reference_distance = 0;
  ins->slice.last_reference_distance = 0;
}

bool inspector_parse_parameter_set(BitstreamInspector* ins, const uint8_t* nal, uint32_t size) {
  R r;
  // Codec 1 is read as H.264 with a one-byte NAL header, codec 2 as HEVC with a two-byte header.
  // NAL types other than the parameter sets read here give false.
  if (ins->codec == 1) {
    if (size < 2) return false;
    uint32_t type = nal[0] & 31;
    rbsp_reader_init(&r, nal + 1, size - 1);
    if (type == 7) return h264_parse_sps(ins, &r);
    if (type == 8) return h264_parse_pps(ins, &r);
    return false;
  }
  if (ins->codec == 2) {
    if (size < 3) return false;
    uint32_t type = (nal[0] >> 1) & 63;
    rbsp_reader_init(&r, nal + 2, size - 2);
    if (type == 33) return hevc_parse_sps(ins, &r);
    if (type == 34) return hevc_parse_pps(ins, &r);
  }
  return false;
}

// Returns a copy, with an empty set for an index or delta range outside the pool, so callers need
// no check of their own.
InspectorRps inspector_rps_get(const BitstreamInspector* ins, uint32_t index) {
  InspectorRps rps = empty_rps();
  if (index >= ins->rps.sets_in_use) return rps;
  const InspectorRpsSet& set = ins->rps.sets[index];
  rps.negative = set.negative;
  rps.positive = set.positive;
  rps.used_mask = set.used_mask;
  uint32_t count = uint32_t{set.negative} + set.positive;
  // At most 32 deltas, 16 a side; inspector_parse_st_rps sizes its flag arrays by this limit.
  if (count > 32 || set.first_delta + count > kInspectorRpsDeltas) return empty_rps();
  std::memcpy(rps.deltas, &ins->rps.deltas[set.first_delta], count * sizeof(int16_t));
  return rps;
}

// Removes the sets of one SPS and closes the gap, so the pool stays packed. With 10 sets in use
// and 3 removed from index 2, sets 5 to 9 move to 2 to 6, and an SPS that began at 5 now begins at
// 2. This relies on the deltas lying in the same order as their sets. A second call does nothing,
// as complete is 0 by then.
void inspector_rps_release(BitstreamInspector* ins, uint32_t slot) {
  InspectorHevcSps* s = &ins->hevc_sps[slot];
  InspectorRpsPool* pool = &ins->rps;
  uint32_t first = s->first_rps, n = s->num_short_term_ref_pic_sets;
  if (s->complete && n > 0 && first + n <= pool->sets_in_use) {
    uint32_t first_delta = pool->sets[first].first_delta;
    uint32_t removed = 0;
    for (uint32_t i = first; i < first + n; ++i) removed += uint32_t{pool->sets[i].negative} + pool->sets[i].positive;
    for (uint32_t i = first + n; i < pool->sets_in_use; ++i) {
      pool->sets[i - n] = pool->sets[i];
      // The deltas behind the gap move down by the number removed, so each moved set must point
      // that much lower.
      pool->sets[i - n].first_delta = static_cast<uint16_t>(pool->sets[i - n].first_delta - removed);
    }
    // Source and destination can overlap, which rules out memcpy.
    std::memmove(&pool->deltas[first_delta], &pool->deltas[first_delta + removed],
                 (pool->deltas_in_use - first_delta - removed) * sizeof(int16_t));
    // Other SPS slots refer to the pool by index, so those behind the gap have to follow their
    // sets.
    for (uint32_t i = 0; i < kInspectorHevcSpsSlots; ++i) {
      InspectorHevcSps* other = &ins->hevc_sps[i];
      if (i != slot && other->complete && other->first_rps > first)
        other->first_rps = static_cast<uint16_t>(other->first_rps - n);
    }
    pool->sets_in_use = static_cast<uint16_t>(pool->sets_in_use - n);
    pool->deltas_in_use = static_cast<uint16_t>(pool->deltas_in_use - removed);
  }
  s->complete = 0;
}

// Parses set idx, either coded directly or predicted from an earlier set at pool_base. idx equal
// to num_sets means that the set comes from a slice header. Deltas are stored with the negative
// side first, each side starting nearest to the current picture, and bit i of used_mask belongs to
// deltas[i].
bool inspector_parse_st_rps(const BitstreamInspector* ins, RbspReader* r, uint32_t idx, uint32_t num_sets,
                            uint32_t pool_base, InspectorRps* out) {
  *out = empty_rps();
  uint32_t inter = idx != 0 ? u(r, 1) : 0;
  if (inter) {
    uint64_t delta_idx = 1;
    // Sets in the SPS are predicted from the one directly before; only a slice header can choose
    // one further back.
    if (idx == num_sets) delta_idx = ue_plus(r, 1);
    if (!r->ok || delta_idx > idx) return false;
    InspectorRps ref = inspector_rps_get(ins, pool_base + idx - static_cast<uint32_t>(delta_idx));
    uint32_t sign = u(r, 1);
    // abs_delta_rps_minus1 is at most 2^15 - 1; a larger value must not overflow the sums below.
    int64_t abs_delta = ue_plus(r, 1);
    if (abs_delta > 0x8000) abs_delta = 0x8000;
    int32_t delta_rps = static_cast<int32_t>(sign ? -abs_delta : abs_delta);
    uint32_t ref_count = uint32_t{ref.negative} + ref.positive;
    uint8_t used[33], use_delta[33];
    // There is one flag more than the reference set has pictures; the last stands for the
    // reference position itself, at distance delta_rps. use_delta is coded only when used is 0,
    // and counts as 1 otherwise.
    for (uint32_t j = 0; j <= ref_count; ++j) {
      used[j] = static_cast<uint8_t>(u(r, 1));
      use_delta[j] = used[j] ? 1 : static_cast<uint8_t>(u(r, 1));
    }
    if (!r->ok) return false;
    const int16_t* s0 = ref.deltas;
    const int16_t* s1 = ref.deltas + ref.negative;
    // The derivation can yield more than 16 pictures a side; the rest are dropped.
    int32_t neg[16], pos[16];
    uint8_t neg_used[16], pos_used[16];
    uint32_t nn = 0, np = 0;
    auto add_neg = [&](int32_t d, uint8_t is_used) {
      if (nn < 16) { neg[nn] = d; neg_used[nn++] = is_used; }
    };
    auto add_pos = [&](int32_t d, uint8_t is_used) {
      if (np < 16) { pos[np] = d; pos_used[np++] = is_used; }
    };
    // Shifts every reference delta by delta_rps and sorts the results by sign. Walking the
    // positive side backwards, then delta_rps itself, then the negative side yields distances from
    // near to far. From -1, -3 and +2 with delta_rps -1 and all flags set, the negative side
    // becomes -1, -2, -4.
    for (int32_t j = ref.positive - 1; j >= 0; --j) {
      int32_t d = s1[j] + delta_rps;
      if (d < 0 && use_delta[ref.negative + j]) add_neg(d, used[ref.negative + j]);
    }
    if (delta_rps < 0 && use_delta[ref_count]) add_neg(delta_rps, used[ref_count]);
    for (uint32_t j = 0; j < ref.negative; ++j) {
      int32_t d = s0[j] + delta_rps;
      if (d < 0 && use_delta[j]) add_neg(d, used[j]);
    }
    // Mirrors the steps above for the positive side; in the same example only +2 stays above 0, as
    // +1.
    for (int32_t j = ref.negative - 1; j >= 0; --j) {
      int32_t d = s0[j] + delta_rps;
      if (d > 0 && use_delta[j]) add_pos(d, used[j]);
    }
    if (delta_rps > 0 && use_delta[ref_count]) add_pos(delta_rps, used[ref_count]);
    for (uint32_t j = 0; j < ref.positive; ++j) {
      int32_t d = s1[j] + delta_rps;
      if (d > 0 && use_delta[ref.negative + j]) add_pos(d, used[ref.negative + j]);
    }
    for (uint32_t i = 0; i < nn; ++i) {
      out->deltas[i] = static_cast<int16_t>(neg[i]);
      if (neg_used[i]) out->used_mask |= 1u << i;
    }
    for (uint32_t i = 0; i < np; ++i) {
      out->deltas[nn + i] = static_cast<int16_t>(pos[i]);
      // Positive pictures follow the negative ones, so their bits start at nn.
      if (pos_used[i]) out->used_mask |= 1u << (nn + i);
    }
    out->negative = static_cast<uint8_t>(nn);
    out->positive = static_cast<uint8_t>(np);
    return true;
  }
  uint32_t negatives = ue(r), positives = ue(r);
  if (!r->ok || negatives > 16 || positives > 16) return false;
  int32_t poc = 0;
  for (uint32_t i = 0; i < negatives; ++i) {
    // Each value is the gap to the previous picture less one, so coded 0 and 1 give -1 and -3. The
    // mask limits 16 steps to 1048560, which an int32_t holds easily.
    poc -= static_cast<int32_t>(ue_plus(r, 1) & 0xFFFF);
    out->deltas[i] = static_cast<int16_t>(poc);
    if (u(r, 1)) out->used_mask |= 1u << i;
  }
  poc = 0;
  for (uint32_t i = 0; i < positives; ++i) {
    poc += static_cast<int32_t>(ue_plus(r, 1) & 0xFFFF);
    out->deltas[negatives + i] = static_cast<int16_t>(poc);
    if (u(r, 1)) out->used_mask |= 1u << (negatives + i);
  }
  if (!r->ok) return false;
  out->negative = static_cast<uint8_t>(negatives);
  out->positive = static_cast<uint8_t>(positives);
  return true;
}

void inspector_skip_profile_tier_level(RbspReader* r, uint32_t max_sub) {
  // The general profile block is 88 bits long and is followed by an 8-bit level.
  inspector_skip_bits(r, 88);
  u(r, 8);
  if (max_sub == 0) return;
  uint32_t profile = 0, level = 0;
  for (uint32_t i = 0; i < max_sub; ++i) {
    profile |= u(r, 1) << i;
    level |= u(r, 1) << i;
  }
  // Pads the flag pairs to eight entries if there are any sub-layers: with max_sub 2, 4 flag bits
  // and 12 padding bits make 16.
  for (uint32_t i = max_sub; i < 8; ++i) u(r, 2);
  for (uint32_t i = 0; i < max_sub; ++i) {
    if (profile & (1u << i)) inspector_skip_bits(r, 88);
    if (level & (1u << i)) u(r, 8);
  }
}

void inspector_skip_scaling_list_data(RbspReader* r) {
  for (uint32_t size_id = 0; size_id < 4; ++size_id) {
    // The largest size has two matrices, numbered 0 and 3, hence the step of 3.
    for (uint32_t matrix = 0; matrix < 6; matrix += size_id == 3 ? 3 : 1) {
      if (!r->ok) return;
      // A 0 flag means that the list is copied from another one, and a single value says which.
      if (!u(r, 1)) {
        ue(r);
        continue;
      }
      uint32_t coefs = size_id == 0 ? 16 : 64;
      // The two larger sizes code a separate DC value before their 64 coefficients.
      if (size_id > 1) se(r);
      for (uint32_t i = 0; i < coefs && r->ok; ++i) se(r);
    }
  }
}

// Returns false only if the slice type cannot be read. Later problems return true with the type
// already set and the QP left at -1. Most of the parsing serves to reach slice_qp_delta, which
// comes late in the header.
bool inspector_h264_slice(BitstreamInspector* ins, const uint8_t* nal, uint32_t size, uint8_t* type_letter,
                          int32_t* qp, uint8_t* random_access) {
  *qp = -1;
  *type_letter = 'I';
  *random_access = 0;
  if (size < 2) return false;
  uint32_t nal_type = nal[0] & 31, ref_idc = (nal[0] >> 5) & 3;
  *random_access = nal_type == 5;
  // H.264 has no temporal id here, so pictures that no other picture references count as layer 1
  // and the rest as layer 0.
  ins->slice.slice_layer = ref_idc == 0 ? 1 : 0;
  ins->slice.slice_reference_distance = 0;
  R rr;
  R* r = &rr;
  rbsp_reader_init(r, nal + 1, size - 1);
  ue(r);
  uint32_t slice_type = ue(r);
  if (!r->ok) return false;
  static constexpr uint8_t kLetters[5] = {'P', 'B', 'I', 'P', 'I'};
  uint32_t kind = slice_type % 5;
  *type_letter = kLetters[kind];
  uint32_t pps_id = ue(r);
  if (pps_id > 255 || !ins->h264_pps[pps_id].present) return true;
  const InspectorH264Pps& pps = ins->h264_pps[pps_id];
  const InspectorH264Sps& sps = ins->h264_sps[pps.sps_id];
  if (!sps.present) return true;
  ins->width = 16u * sps.width_mbs;
  // When field coding is possible, a map unit covers two macroblock rows: 34 units give 34 * 16 *
  // 2 = 1088 lines. Cropping is not applied.
  ins->height = 16u * sps.height_map_units * (sps.frame_mbs_only_flag ? 1u : 2u);

  const bool p_slice = kind == 0 || kind == 3, b_slice = kind == 1, intra = kind == 2 || kind == 4;
  if (sps.separate_colour_plane_flag) u(r, 2);
  u(r, sps.log2_max_frame_num);
  uint32_t field = 0;
  if (!sps.frame_mbs_only_flag) {
    field = u(r, 1);
    if (field) u(r, 1);
  }
  if (*random_access) ue(r);
  if (sps.pic_order_cnt_type == 0) {
    u(r, sps.log2_max_poc_lsb);
    // The difference for the bottom field is coded only if one slice covers both fields.
    if (pps.bottom_field_pic_order_in_frame_present_flag && !field) se(r);
  }
  if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag) {
    se(r);
    if (pps.bottom_field_pic_order_in_frame_present_flag && !field) se(r);
  }
  if (pps.redundant_pic_cnt_present_flag) ue(r);
  if (b_slice) u(r, 1);
  uint64_t l0 = pps.ref_count_l0, l1 = pps.ref_count_l1;
  if (p_slice || b_slice) {
    if (u(r, 1)) {
      l0 = ue_plus(r, 1);
      if (b_slice) l1 = ue_plus(r, 1);
    }
    // Larger counts mean a damaged header; going on would run the weight loops over meaningless
    // bits.
    if (l0 > 32 || l1 > 32) return true;
  }
  if (!intra) {
    for (uint32_t list = 0; list < (b_slice ? 2u : 1u); ++list) {
      if (!u(r, 1)) continue;
      uint32_t entries = 0;
      for (;;) {
        if (!r->ok) break;
        uint32_t idc = ue(r);
        if (idc == 3) break;
        // A limit that ends the loop on damaged data, where the closing code 3 may not turn up.
        if (++entries > 64) return true;
        ue(r);
      }
    }
  }
  const uint32_t chroma_array_type = sps.separate_colour_plane_flag ? 0 : sps.chroma_format_idc;
  if ((pps.weighted_pred_flag && p_slice) || (pps.weighted_bipred_idc == 1 && b_slice))
    h264_skip_weights(r, chroma_array_type, static_cast<uint32_t>(l0), static_cast<uint32_t>(l1), b_slice);
  if (ref_idc != 0) {
    if (*random_access) {
      // An IDR slice carries two fixed flags here instead of a list of marking operations.
      u(r, 2);
    } else if (u(r, 1)) {
      uint32_t ops = 0;
      for (;;) {
        if (!r->ok) break;
        uint32_t op = ue(r);
        if (op == 0) break;
        if (++ops > 66) return true;
        // The number of values depends on the operation: 3 takes two, operations 1, 2, 4 and 6
        // take one, and 5 takes none.
        if (op == 1 || op == 3) ue(r);
        if (op == 2) ue(r);
        if (op == 3 || op == 6) ue(r);
        if (op == 4) ue(r);
      }
    }
  }
  if (pps.entropy_coding_mode_flag && !intra) ue(r);
  int64_t value = int64_t{pps.init_qp} + se(r);
  // A QP outside 0 to 51, or a reader that ran past the end, leaves -1.
  if (r->ok && value >= 0 && value <= 51) *qp = static_cast<int32_t>(value);
  return true;
}

// Returns true on every path, with the outputs holding whatever was learned before parsing
// stopped. The last_ fields in ins->slice pass values from an independent slice to its dependent
// ones, so slices have to be passed in stream order.
bool inspector_hevc_slice(BitstreamInspector* ins, const uint8_t* nal, uint32_t size, uint8_t* type_letter,
                          int32_t* qp, uint8_t* random_access) {
  *qp = -1;
  *type_letter = 'P';
  *random_access = 0;
  if (size < 3) return true;
  uint32_t nal_type = (nal[0] >> 1) & 63, tid_plus1 = nal[1] & 7;
  *random_access = nal_type >= 16 && nal_type <= 23;
  ins->slice.slice_layer = tid_plus1 == 0 ? 0 : tid_plus1 - 1;
  ins->slice.slice_reference_distance = 0;
  const uint8_t fallback = *random_access ? 'I' : 'P';
  *type_letter = fallback;
  R rr;
  R* r = &rr;
  rbsp_reader_init(r, nal + 2, size - 2);
  uint32_t first = u(r, 1);
  if (*random_access) u(r, 1);
  uint32_t pps_id = ue(r);
  if (!r->ok || pps_id > 63 || !ins->hevc_pps[pps_id].present) return true;
  const InspectorHevcPps& pps = ins->hevc_pps[pps_id];
  const InspectorHevcSps& sps = ins->hevc_sps[pps.sps_id];
  if (!sps.present) return true;
  ins->width = sps.width;
  ins->height = sps.height;
  if (!first) {
    uint32_t dependent = pps.dependent_slice_segments_enabled_flag ? u(r, 1) : 0;
    u(r, sps.slice_address_bits);
    // A dependent slice codes no type, QP or reference set of its own, so it reports those of the
    // last independent slice.
    if (dependent) {
      *type_letter = ins->slice.last_slice_type;
      if (ins->slice.last_qp >= 0 && ins->slice.last_qp <= 51) *qp = ins->slice.last_qp;
      ins->slice.slice_reference_distance = ins->slice.last_reference_distance;
      return true;
    }
  }
  u(r, pps.num_extra_slice_header_bits);
  uint32_t slice_type = ue(r);
  if (!r->ok || slice_type > 2) return true;
  static constexpr uint8_t kLetters[3] = {'B', 'P', 'I'};
  *type_letter = kLetters[slice_type];
  // The QP and distance are reset along with the type, so that a dependent slice cannot inherit
  // them from an older slice if parsing stops below.
  ins->slice.last_slice_type = *type_letter;
  ins->slice.last_qp = -1;
  ins->slice.last_reference_distance = 0;
  // Without the rest of the SPS, the fields that follow cannot be located.
  if (!sps.complete) return true;

  if (pps.output_flag_present_flag) u(r, 1);
  if (sps.separate_colour_plane_flag) u(r, 2);
  uint32_t total_curr = 0;
  uint32_t tmvp = 0;
  // IDR slices code no order count or reference set, so total_curr and tmvp stay 0.
  if (nal_type != 19 && nal_type != 20) {
    u(r, sps.log2_max_poc_lsb);
    InspectorRps rps;
    if (u(r, 1)) {
      uint32_t idx = u(r, inspector_ceil_log2(sps.num_short_term_ref_pic_sets));
      if (idx >= sps.num_short_term_ref_pic_sets) return true;
      rps = inspector_rps_get(ins, uint32_t{sps.first_rps} + idx);
    } else if (!inspector_parse_st_rps(ins, r, sps.num_short_term_ref_pic_sets, sps.num_short_term_ref_pic_sets,
                                       sps.first_rps, &rps)) {
      return true;
    }
    // Finds the smallest distance to a picture used by the current one: with -4, -2 and +3 all in
    // use, the result is 2. Pictures kept only for later use are passed over.
    uint32_t nearest = 0;
    for (uint32_t i = 0; i < uint32_t{rps.negative} + rps.positive; ++i) {
      if (!(rps.used_mask & (1u << i))) continue;
      ++total_curr;
      int32_t d = rps.deltas[i];
      uint32_t magnitude = static_cast<uint32_t>(d < 0 ? -d : d);
      if (magnitude != 0 && (nearest == 0 || magnitude < nearest)) nearest = magnitude;
    }
    ins->slice.slice_reference_distance = nearest;
    ins->slice.last_reference_distance = nearest;
    if (sps.long_term_ref_pics_present_flag) {
      uint32_t lt_sps = 0;
      if (sps.num_long_term_ref_pics_sps > 0) {
        lt_sps = ue(r);
        if (lt_sps > sps.num_long_term_ref_pics_sps) return true;
      }
      uint32_t lt_pics = ue(r);
      if (lt_pics > 32) return true;
      uint32_t idx_bits = inspector_ceil_log2(sps.num_long_term_ref_pics_sps);
      for (uint32_t i = 0; i < lt_sps + lt_pics && r->ok; ++i) {
        uint32_t used;
        if (i < lt_sps) {
          uint32_t idx = u(r, idx_bits);
          // The mask keeps the shift below 32 even if the index is out of range.
          used = (sps.used_by_curr_pic_lt_mask >> (idx & 31)) & 1;
        } else {
          u(r, sps.log2_max_poc_lsb);
          used = u(r, 1);
        }
        if (u(r, 1)) ue(r);
        // Long-term pictures count towards total_curr, which decides below whether list
        // modification is coded and how wide its entries are.
        total_curr += used;
      }
    }
    if (sps.sps_temporal_mvp_enabled_flag) tmvp = u(r, 1);
  }
  if (sps.sample_adaptive_offset_enabled_flag) {
    u(r, 1);
    if (sps.chroma_array_type != 0) u(r, 1);
  }
  const bool b_slice = slice_type == 0, p_slice = slice_type == 1;
  if (p_slice || b_slice) {
    uint64_t l0 = pps.ref_count_l0, l1 = pps.ref_count_l1;
    if (u(r, 1)) {
      l0 = ue_plus(r, 1);
      if (b_slice) l1 = ue_plus(r, 1);
    }
    // Also keeps the flags in hevc_skip_weights within their 32-bit masks.
    if (l0 > 16 || l1 > 16) return true;
    if (pps.lists_modification_present_flag && total_curr > 1) {
      // Each list entry is an index among the pictures in use, so 5 pictures need 3 bits.
      uint32_t bits = inspector_ceil_log2(total_curr);
      if (u(r, 1)) {
        for (uint64_t i = 0; i < l0; ++i) u(r, bits);
      }
      if (b_slice && u(r, 1)) {
        for (uint64_t i = 0; i < l1; ++i) u(r, bits);
      }
    }
    if (b_slice) u(r, 1);
    if (pps.cabac_init_present_flag) u(r, 1);
    if (tmvp) {
      // A P slice has one list, so the choice is not coded and list 0 is taken. The index follows
      // only if the chosen list has more than one entry.
      uint32_t from_l0 = b_slice ? u(r, 1) : 1;
      if ((from_l0 && l0 > 1) || (!from_l0 && l1 > 1)) ue(r);
    }
    if ((pps.weighted_pred_flag && p_slice) || (pps.weighted_bipred_flag && b_slice))
      hevc_skip_weights(r, sps.chroma_array_type, static_cast<uint32_t>(l0), static_cast<uint32_t>(l1), b_slice);
    ue(r);
  }
  int64_t value = int64_t{pps.init_qp} + se(r);
  if (r->ok && value >= 0 && value <= 51) {
    *qp = static_cast<int32_t>(value);
    // Kept for the dependent slices that follow.
    ins->slice.last_qp = *qp;
  }
  return true;
}

}  // namespace media::video
