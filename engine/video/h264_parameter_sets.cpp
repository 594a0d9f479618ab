#include "engine/video/h264_parameter_sets.h"

#include <cstring>

#include "engine/video/h264_slice.h"

namespace media::video {

namespace {

// Sample aspect ratios of aspect_ratio_idc 1..16.
constexpr uint16_t kSampleAspect[16][2] = {
    {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11}, {32, 11},
    {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1},
};

bool in_range(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

}  // namespace

uint32_t h264_max_dpb_mbs(uint8_t level_idc) {
  switch (level_idc) {
    case 9: case 10: return 396;
    case 11: return 900;
    case 12: case 13: case 20: return 2376;
    case 21: return 4752;
    case 22: case 30: return 8100;
    case 31: return 18000;
    case 32: return 20480;
    case 40: case 41: return 32768;
    case 42: return 34816;
    case 50: return 110400;
    case 51: case 52: return 184320;
    case 60: case 61: case 62: return 696320;
    default: return 0;
  }
}

void h264_sps_clear(H264Sps* sps) {
  std::memset(sps, 0, sizeof(*sps));
  sps->colour_primaries = 2;
  sps->transfer_characteristics = 2;
  sps->matrix_coefficients = 2;
}

void h264_parser_construct(H264Parser* p) {
  p->sps_table = nullptr;
  p->pps_table = nullptr;
  p->picture = nullptr;
  p->dpb = nullptr;
  p->dpb_count = 0;
  p->max_long_term_frame_idx = -1;
  p->prev_frame_num = 0;
  p->prev_ref_frame_num = 0;
  p->prev_poc_lsb = 0;
  p->active_sps_id = 0;
  p->prev_frame_num_offset = 0;
  p->prev_poc_msb = 0;
  p->started = 0;
  p->picture_pending = 0;
  p->recovery_state = 0;
  p->recovery_frame_num = 0;
  p->recovery_poc = 0;
  p->refused_coded_width = 0;
  p->refused_coded_height = 0;
}

bool h264_parser_init(H264Parser* p, core::Arena* arena) {
  if (p->sps_table != nullptr || arena == nullptr || arena->frozen) return false;
  H264Sps* sps = core::arena_alloc_array<H264Sps>(arena, kH264SpsSlots);
  H264Pps* pps = core::arena_alloc_array<H264Pps>(arena, kH264PpsSlots);
  H264Picture* picture = core::arena_alloc_array<H264Picture>(arena, 1);
  H264RefEntry* dpb = core::arena_alloc_array<H264RefEntry>(arena, kH264DpbSize);
  if (sps == nullptr || pps == nullptr || picture == nullptr || dpb == nullptr) return false;
  for (uint32_t i = 0; i < kH264SpsSlots; ++i) h264_sps_clear(&sps[i]);
  std::memset(pps, 0, sizeof(H264Pps) * kH264PpsSlots);
  h264_picture_clear(picture);
  std::memset(dpb, 0, sizeof(H264RefEntry) * kH264DpbSize);
  h264_parser_construct(p);
  p->sps_table = sps;
  p->pps_table = pps;
  p->picture = picture;
  p->dpb = dpb;
  return true;
}

const H264Sps* h264_parser_first_sps(const H264Parser* p) {
  if (p->sps_table == nullptr) return nullptr;
  for (uint32_t i = 0; i < kH264SpsSlots; ++i) {
    if (p->sps_table[i].present) return &p->sps_table[i];
  }
  return nullptr;
}

H264ParseResult h264_parse_parameter_set(H264Parser* p, const uint8_t* nal, uint64_t size) {
  if (p->picture == nullptr || p->picture_pending || nal == nullptr || size < 2) return kH264Malformed;
  if ((nal[0] & 0x80) != 0 || ((nal[0] >> 5) & 3) == 0) return kH264Malformed;
  RbspReader r;
  rbsp_reader_init(&r, nal + 1, size - 1);
  switch (nal[0] & 31) {
    case 7: return h264_parse_sps(p, &r);
    case 8: return h264_parse_pps(p, &r);
    default: return kH264Unsupported;
  }
}

bool h264_skip_hrd(RbspReader* r) {
  const uint32_t cpb_cnt_minus1 = rbsp_read_ue(r);
  if (cpb_cnt_minus1 > 31) return false;
  rbsp_read_bits(r, 8);  // bit_rate_scale, cpb_size_scale
  for (uint32_t i = 0; i <= cpb_cnt_minus1 && r->ok; ++i) {
    rbsp_read_ue(r);
    rbsp_read_ue(r);
    rbsp_read_bits(r, 1);
  }
  rbsp_read_bits(r, 20);  // four 5-bit length fields
  return r->ok != 0;
}

bool h264_parse_vui(RbspReader* r, H264Sps* s) {
  if (rbsp_read_bits(r, 1)) {  // aspect_ratio_info_present_flag
    const uint32_t idc = rbsp_read_bits(r, 8);
    if (idc == 255) {
      const uint32_t w = rbsp_read_bits(r, 16);
      const uint32_t h = rbsp_read_bits(r, 16);
      const bool known = w != 0 && h != 0;
      s->sar_width = known ? static_cast<uint16_t>(w) : 0;
      s->sar_height = known ? static_cast<uint16_t>(h) : 0;
    } else if (idc >= 1 && idc <= 16) {
      s->sar_width = kSampleAspect[idc - 1][0];
      s->sar_height = kSampleAspect[idc - 1][1];
    } else {
      s->sar_width = 0;
      s->sar_height = 0;
    }
  }
  if (rbsp_read_bits(r, 1)) rbsp_read_bits(r, 1);  // overscan
  if (rbsp_read_bits(r, 1)) {                       // video_signal_type_present_flag
    rbsp_read_bits(r, 3);
    s->video_full_range_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
    s->video_signal_type_present = 1;
    if (rbsp_read_bits(r, 1)) {
      s->colour_primaries = static_cast<uint8_t>(rbsp_read_bits(r, 8));
      s->transfer_characteristics = static_cast<uint8_t>(rbsp_read_bits(r, 8));
      s->matrix_coefficients = static_cast<uint8_t>(rbsp_read_bits(r, 8));
      s->colour_description_present = 1;
    }
  }
  if (rbsp_read_bits(r, 1)) {  // chroma_loc_info_present_flag
    if (rbsp_read_ue(r) > 5 || rbsp_read_ue(r) > 5) return false;
  }
  if (rbsp_read_bits(r, 1)) {  // timing_info_present_flag
    const uint32_t units = rbsp_read_bits(r, 32);
    const uint32_t scale = rbsp_read_bits(r, 32);
    if (r->ok && (units == 0 || scale == 0)) return false;
    rbsp_read_bits(r, 1);
  }
  const uint32_t nal_hrd = rbsp_read_bits(r, 1);
  if (nal_hrd && !h264_skip_hrd(r)) return false;
  const uint32_t vcl_hrd = rbsp_read_bits(r, 1);
  if (vcl_hrd && !h264_skip_hrd(r)) return false;
  if (nal_hrd || vcl_hrd) rbsp_read_bits(r, 1);  // low_delay_hrd_flag
  rbsp_read_bits(r, 1);                          // pic_struct_present_flag
  if (!rbsp_read_bits(r, 1)) return r->ok != 0;  // bitstream_restriction_flag
  rbsp_read_bits(r, 1);
  for (int i = 0; i < 4; ++i) {
    if (rbsp_read_ue(r) > 16) return false;
  }
  const uint32_t reorder = rbsp_read_ue(r);
  const uint32_t buffering = rbsp_read_ue(r);
  if (reorder > 16 || buffering > 16 || reorder > buffering) return false;
  s->max_num_reorder_frames = static_cast<uint8_t>(reorder);
  s->reorder_present = 1;
  return r->ok != 0;
}

H264ParseResult h264_parse_sps(H264Parser* p, RbspReader* r) {
  H264Sps c;
  h264_sps_clear(&c);
  c.profile_idc = static_cast<uint8_t>(rbsp_read_bits(r, 8));
  c.constraint_flags = static_cast<uint8_t>(rbsp_read_bits(r, 8));
  c.level_idc = static_cast<uint8_t>(rbsp_read_bits(r, 8));
  const uint32_t id = rbsp_read_ue(r);
  if (!r->ok || id >= kH264SpsSlots || (c.constraint_flags & 3) != 0) return kH264Malformed;
  if (c.profile_idc == 100) {
    const uint32_t chroma = rbsp_read_ue(r);
    const uint32_t depth_luma = rbsp_read_ue(r);
    const uint32_t depth_chroma = rbsp_read_ue(r);
    const uint32_t bypass = rbsp_read_bits(r, 1);
    const uint32_t scaling = rbsp_read_bits(r, 1);
    if (!r->ok) return kH264Malformed;
    if (chroma != 1 || depth_luma != 0 || depth_chroma != 0 || bypass || scaling) return kH264Unsupported;
  } else if (c.profile_idc != 66 && c.profile_idc != 77 && c.profile_idc != 88) {
    return kH264Unsupported;
  }
  const uint32_t log2_frame_minus4 = rbsp_read_ue(r);
  const uint32_t poc_type = rbsp_read_ue(r);
  if (!r->ok) return kH264Malformed;
  if (log2_frame_minus4 > 12 || poc_type > 2) return kH264Unsupported;
  c.log2_max_frame_num = static_cast<uint8_t>(log2_frame_minus4 + 4);
  c.pic_order_cnt_type = static_cast<uint8_t>(poc_type);
  if (poc_type == 0) {
    const uint32_t lsb_minus4 = rbsp_read_ue(r);
    if (!r->ok || lsb_minus4 > 12) return kH264Malformed;
    c.log2_max_poc_lsb = static_cast<uint8_t>(lsb_minus4 + 4);
  } else if (poc_type == 1) {
    c.delta_pic_order_always_zero_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
    c.offset_for_non_ref_pic = rbsp_read_se(r);
    c.offset_for_top_to_bottom_field = rbsp_read_se(r);
    const uint32_t cycle = rbsp_read_ue(r);
    if (!r->ok || cycle > 255) return kH264Malformed;
    c.num_ref_frames_in_poc_cycle = static_cast<uint8_t>(cycle);
    for (uint32_t i = 0; i < cycle; ++i) {
      c.offset_for_ref_frame[i] = rbsp_read_se(r);
      c.expected_delta_per_poc_cycle += c.offset_for_ref_frame[i];
    }
  }
  const uint32_t max_refs = rbsp_read_ue(r);
  const uint32_t gaps = rbsp_read_bits(r, 1);
  const uint32_t width_minus1 = rbsp_read_ue(r);
  const uint32_t height_minus1 = rbsp_read_ue(r);
  const uint32_t frame_mbs_only = rbsp_read_bits(r, 1);
  // Without frame_mbs_only_flag a map unit is two macroblock rows (7.4.2.1.1).
  const uint32_t map_rows = frame_mbs_only ? 1 : 2;
  const uint32_t mbaff = frame_mbs_only ? 0 : rbsp_read_bits(r, 1);
  if (!r->ok) return kH264Malformed;
  if (max_refs > 16 || gaps || width_minus1 >= 512 || map_rows * (height_minus1 + 1) > 512 || mbaff) {
    return kH264Unsupported;
  }
  c.field_coding = static_cast<uint8_t>(frame_mbs_only ? 0 : 1);
  c.max_num_ref_frames = static_cast<uint8_t>(max_refs);
  c.coded_width = static_cast<uint16_t>(16 * (width_minus1 + 1));
  c.coded_height = static_cast<uint16_t>(16 * map_rows * (height_minus1 + 1));
  c.direct_8x8_inference_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  uint64_t left = 0, right = 0, top = 0, bottom = 0;
  if (rbsp_read_bits(r, 1)) {
    left = rbsp_read_ue(r);
    right = rbsp_read_ue(r);
    top = rbsp_read_ue(r);
    bottom = rbsp_read_ue(r);
  }
  // The vertical crop unit is 2 for 4:2:0, twice that with field coding.
  const uint64_t w = c.coded_width, h = c.coded_height, unit_y = 2 * map_rows;
  if (!r->ok || left > w / 2 || right > w / 2 || top > h / unit_y || bottom > h / unit_y ||
      2 * (left + right) >= w || unit_y * (top + bottom) >= h) {
    return kH264Malformed;
  }
  c.crop_left = static_cast<uint16_t>(2 * left);
  c.crop_top = static_cast<uint16_t>(unit_y * top);
  c.crop_right = static_cast<uint16_t>(w - 2 * right);
  c.crop_bottom = static_cast<uint16_t>(h - unit_y * bottom);
  if (rbsp_read_bits(r, 1) && !h264_parse_vui(r, &c)) return kH264Malformed;
  if (!rbsp_trailing_ok(r)) return kH264Malformed;
  if (!c.reorder_present) {
    const bool intra_only = c.profile_idc == 66 || (c.profile_idc == 100 && (c.constraint_flags & 0x10) != 0);
    if (intra_only) {
      c.max_num_reorder_frames = 0;
    } else {
      uint32_t frames = h264_max_dpb_mbs(c.level_idc) / ((w / 16) * (h / 16));
      if (frames == 0 || frames > 16) frames = 16;
      c.max_num_reorder_frames = static_cast<uint8_t>(frames);
    }
  }
  c.present = 1;
  H264Sps* slot = &p->sps_table[id];
  if (p->started) {
    if (!slot->present) {
      p->refused_coded_width = c.coded_width;
      p->refused_coded_height = c.coded_height;
      return kH264Unsupported;
    }
    // A repeat may relabel the picture (aspect, colour) but the stored values stay.
    c.sar_width = slot->sar_width;
    c.sar_height = slot->sar_height;
    c.video_full_range_flag = slot->video_full_range_flag;
    c.colour_primaries = slot->colour_primaries;
    c.transfer_characteristics = slot->transfer_characteristics;
    c.matrix_coefficients = slot->matrix_coefficients;
    c.video_signal_type_present = slot->video_signal_type_present;
    c.colour_description_present = slot->colour_description_present;
    if (h264_sps_equal(&c, slot)) return kH264Ok;
    p->refused_coded_width = c.coded_width;
    p->refused_coded_height = c.coded_height;
    return kH264Unsupported;
  }
  *slot = c;
  return kH264Ok;
}

bool h264_sps_equal(const H264Sps* a, const H264Sps* b) {
  if (a->present != b->present || a->profile_idc != b->profile_idc || a->constraint_flags != b->constraint_flags ||
      a->level_idc != b->level_idc || a->log2_max_frame_num != b->log2_max_frame_num ||
      a->pic_order_cnt_type != b->pic_order_cnt_type || a->log2_max_poc_lsb != b->log2_max_poc_lsb ||
      a->max_num_ref_frames != b->max_num_ref_frames || a->direct_8x8_inference_flag != b->direct_8x8_inference_flag ||
      a->video_full_range_flag != b->video_full_range_flag || a->colour_primaries != b->colour_primaries ||
      a->transfer_characteristics != b->transfer_characteristics ||
      a->matrix_coefficients != b->matrix_coefficients ||
      a->video_signal_type_present != b->video_signal_type_present ||
      a->colour_description_present != b->colour_description_present || a->sar_width != b->sar_width ||
      a->sar_height != b->sar_height || a->max_num_reorder_frames != b->max_num_reorder_frames ||
      a->reorder_present != b->reorder_present || a->coded_width != b->coded_width ||
      a->coded_height != b->coded_height || a->crop_left != b->crop_left || a->crop_top != b->crop_top ||
      a->crop_right != b->crop_right || a->crop_bottom != b->crop_bottom ||
      a->delta_pic_order_always_zero_flag != b->delta_pic_order_always_zero_flag || a->field_coding != b->field_coding ||
      a->num_ref_frames_in_poc_cycle != b->num_ref_frames_in_poc_cycle ||
      a->offset_for_non_ref_pic != b->offset_for_non_ref_pic ||
      a->offset_for_top_to_bottom_field != b->offset_for_top_to_bottom_field ||
      a->expected_delta_per_poc_cycle != b->expected_delta_per_poc_cycle) {
    return false;
  }
  for (int i = 0; i < 255; ++i) {
    if (a->offset_for_ref_frame[i] != b->offset_for_ref_frame[i]) return false;
  }
  return true;
}

H264ParseResult h264_parse_pps(H264Parser* p, RbspReader* r) {
  H264Pps c;
  std::memset(&c, 0, sizeof(c));
  const uint32_t id = rbsp_read_ue(r);
  const uint32_t sps_id = rbsp_read_ue(r);
  if (!r->ok || id >= kH264PpsSlots || sps_id >= kH264SpsSlots || !p->sps_table[sps_id].present) {
    return kH264Malformed;
  }
  c.seq_parameter_set_id = static_cast<uint8_t>(sps_id);
  c.entropy_coding_mode_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  c.bottom_field_pic_order_in_frame_present_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  const uint32_t slice_groups = rbsp_read_ue(r);
  if (!r->ok) return kH264Malformed;
  if (slice_groups != 0) return kH264Unsupported;
  const uint32_t l0 = rbsp_read_ue(r);
  const uint32_t l1 = rbsp_read_ue(r);
  if (!r->ok || l0 > 31 || l1 > 31) return kH264Malformed;
  c.num_ref_idx_l0_default_active_minus1 = static_cast<uint8_t>(l0);
  c.num_ref_idx_l1_default_active_minus1 = static_cast<uint8_t>(l1);
  c.weighted_pred_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  const uint32_t bipred = rbsp_read_bits(r, 2);
  const int32_t qp = rbsp_read_se(r);
  const int32_t qs = rbsp_read_se(r);
  const int32_t chroma = rbsp_read_se(r);
  if (!r->ok || !in_range(qp, -26, 25) || !in_range(qs, -26, 25) || !in_range(chroma, -12, 12) || bipred == 3) {
    return kH264Malformed;
  }
  c.weighted_bipred_idc = static_cast<uint8_t>(bipred);
  c.pic_init_qp_minus26 = static_cast<int8_t>(qp);
  c.pic_init_qs_minus26 = static_cast<int8_t>(qs);
  c.chroma_qp_index_offset = static_cast<int8_t>(chroma);
  c.deblocking_filter_control_present_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  c.constrained_intra_pred_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  const uint32_t redundant = rbsp_read_bits(r, 1);
  if (!r->ok) return kH264Malformed;
  if (redundant) return kH264Unsupported;
  c.second_chroma_qp_index_offset = c.chroma_qp_index_offset;
  if (rbsp_more_data(r)) {
    c.transform_8x8_mode_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
    const uint32_t matrix = rbsp_read_bits(r, 1);
    if (!r->ok) return kH264Malformed;
    if (matrix) return kH264Unsupported;
    const int32_t second = rbsp_read_se(r);
    if (!r->ok || !in_range(second, -12, 12)) return kH264Malformed;
    c.second_chroma_qp_index_offset = static_cast<int8_t>(second);
  }
  if (!rbsp_trailing_ok(r)) return kH264Malformed;
  c.present = 1;
  H264Pps* slot = &p->pps_table[id];
  if (p->started) {
    return slot->present && std::memcmp(slot, &c, sizeof(c)) == 0 ? kH264Ok : kH264Unsupported;
  }
  *slot = c;
  return kH264Ok;
}

}  // namespace media::video
