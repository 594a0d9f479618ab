#include "engine/video/h264_slice.h"

#include <cstring>

namespace media::video {

namespace {

constexpr int64_t kInt32Min = -2147483648LL;
constexpr int64_t kInt32Max = 2147483647LL;

bool fits_i32(int64_t v) { return v >= kInt32Min && v <= kInt32Max; }

bool slice_in_range(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// What a slice header says about the picture; the first slice's copy fills
// the picture record and later slices must agree with it.
struct SliceFields {
  uint32_t frame_num;
  uint32_t idr_pic_id;
  uint32_t pic_order_cnt_lsb;
  int32_t delta_bottom;
  int32_t delta0;
  int32_t delta1;
  uint32_t pps_id;
  uint32_t mmco_count;
  H264Mmco mmco[kH264MaxMmco];
  uint8_t idr;
  uint8_t is_reference;
  uint8_t adaptive_mmco;
  uint8_t long_term_reference_flag;
  uint8_t slice_kind;  // slice_type mod 5
};

H264ParseResult read_ref_list_modification(RbspReader* r, uint32_t num_active_minus1, uint32_t max_frame_num) {
  if (!rbsp_read_bits(r, 1)) return kH264Ok;
  for (uint32_t entries = 0;; ++entries) {
    const uint32_t idc = rbsp_read_ue(r);
    if (!r->ok) return kH264Malformed;
    if (idc == 3) return kH264Ok;
    if (idc > 3 || entries >= num_active_minus1 + 1) return kH264Malformed;
    const uint32_t value = rbsp_read_ue(r);
    if (!r->ok) return kH264Malformed;
    if (idc <= 1 && value >= max_frame_num) return kH264Malformed;
    if (idc == 2 && value >= 16) return kH264Malformed;
  }
}

bool read_weight_pairs(RbspReader* r, uint32_t pairs) {
  for (uint32_t i = 0; i < pairs; ++i) {
    const int32_t weight = rbsp_read_se(r);
    const int32_t offset = rbsp_read_se(r);
    if (!slice_in_range(weight, -128, 127) || !slice_in_range(offset, -128, 127)) return false;
  }
  return r->ok != 0;
}

bool read_pred_weight_table(RbspReader* r, uint32_t lists, const uint32_t num_active[2]) {
  if (rbsp_read_ue(r) > 7 || rbsp_read_ue(r) > 7) return false;
  for (uint32_t list = 0; list < lists; ++list) {
    for (uint32_t i = 0; i < num_active[list]; ++i) {
      if (rbsp_read_bits(r, 1) && !read_weight_pairs(r, 1)) return false;
      if (rbsp_read_bits(r, 1) && !read_weight_pairs(r, 2)) return false;
      if (!r->ok) return false;
    }
  }
  return r->ok != 0;
}

H264ParseResult read_dec_ref_pic_marking(RbspReader* r, SliceFields* f, uint32_t max_frame_num) {
  if (f->idr) {
    rbsp_read_bits(r, 1);  // no_output_of_prior_pics_flag
    f->long_term_reference_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
    return r->ok ? kH264Ok : kH264Malformed;
  }
  f->adaptive_mmco = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  if (!f->adaptive_mmco) return r->ok ? kH264Ok : kH264Malformed;
  bool seen_reset = false;
  for (;;) {
    const uint32_t op = rbsp_read_ue(r);
    if (!r->ok || op > 6) return kH264Malformed;
    if (op == 0) return kH264Ok;
    if (f->mmco_count == kH264MaxMmco) return kH264Unsupported;
    H264Mmco m{static_cast<uint8_t>(op), 0, 0};
    if (op == 1 || op == 3) {
      m.arg1 = rbsp_read_ue(r);
      if (m.arg1 >= max_frame_num) return kH264Malformed;
    }
    if (op == 2) {
      m.arg1 = rbsp_read_ue(r);
      if (m.arg1 >= 16) return kH264Malformed;
    }
    if (op == 3 || op == 6) {
      m.arg2 = rbsp_read_ue(r);
      if (m.arg2 >= 16) return kH264Malformed;
    }
    if (op == 4) {
      m.arg1 = rbsp_read_ue(r);
      if (m.arg1 > 16) return kH264Malformed;
    }
    if (op == 5) {
      if (seen_reset) return kH264Malformed;
      seen_reset = true;
    }
    if (!r->ok) return kH264Malformed;
    f->mmco[f->mmco_count++] = m;
  }
}

// Picture order count of a frame; Unsupported when a count leaves 32 bits.
H264ParseResult compute_poc(const H264Parser* p, const H264Sps* sps, const SliceFields* f, int64_t frame_num_offset,
                            H264Picture* pic) {
  int64_t top = 0, bottom = 0, msb = 0;
  if (sps->pic_order_cnt_type == 0) {
    const int64_t max_lsb = int64_t{1} << sps->log2_max_poc_lsb;
    const int64_t prev_msb = f->idr ? 0 : p->prev_poc_msb;
    const int64_t prev_lsb = f->idr ? 0 : p->prev_poc_lsb;
    const int64_t lsb = f->pic_order_cnt_lsb;
    if (lsb < prev_lsb && prev_lsb - lsb >= max_lsb / 2) {
      msb = prev_msb + max_lsb;
    } else if (lsb > prev_lsb && lsb - prev_lsb > max_lsb / 2) {
      msb = prev_msb - max_lsb;
    } else {
      msb = prev_msb;
    }
    top = msb + lsb;
    bottom = top + f->delta_bottom;
  } else if (sps->pic_order_cnt_type == 1) {
    const uint32_t n = sps->num_ref_frames_in_poc_cycle;
    int64_t abs_frame_num = n != 0 ? frame_num_offset + f->frame_num : 0;
    if (!f->is_reference && abs_frame_num > 0) --abs_frame_num;
    int64_t expected = 0;
    if (abs_frame_num > 0) {
      const int64_t cycle = (abs_frame_num - 1) / n;
      const int64_t position = (abs_frame_num - 1) % n;
      const int64_t per_cycle = sps->expected_delta_per_poc_cycle;
      if (per_cycle != 0) {
        const int64_t magnitude = per_cycle < 0 ? -per_cycle : per_cycle;
        if (cycle > ((int64_t{1} << 62) - 1) / magnitude) return kH264Unsupported;
      }
      expected = cycle * per_cycle;
      for (int64_t i = 0; i <= position; ++i) expected += sps->offset_for_ref_frame[i];
    }
    if (!f->is_reference) expected += sps->offset_for_non_ref_pic;
    top = expected + f->delta0;
    bottom = top + sps->offset_for_top_to_bottom_field + f->delta1;
  } else {
    if (!f->idr) {
      top = 2 * (frame_num_offset + f->frame_num);
      if (!f->is_reference) --top;
    }
    bottom = top;
  }
  if (!fits_i32(top) || !fits_i32(bottom) || !fits_i32(msb)) return kH264Unsupported;
  pic->top_poc = static_cast<int32_t>(top);
  pic->bottom_poc = static_cast<int32_t>(bottom);
  pic->poc_msb = static_cast<int32_t>(msb);
  return kH264Ok;
}

bool same_picture(const H264Picture* pic, const SliceFields* f) {
  return pic->frame_num == f->frame_num && pic->idr == f->idr && pic->is_reference == f->is_reference &&
         pic->pic_order_cnt_lsb == f->pic_order_cnt_lsb && pic->pps_id == f->pps_id &&
         pic->idr_pic_id == f->idr_pic_id && pic->delta_pic_order_cnt_bottom == f->delta_bottom &&
         pic->delta_pic_order_cnt0 == f->delta0 && pic->delta_pic_order_cnt1 == f->delta1 &&
         pic->adaptive_mmco == f->adaptive_mmco && pic->mmco_count == f->mmco_count &&
         pic->long_term_reference_flag == f->long_term_reference_flag;
}

// Removes entry i (later ones move down) and lists its handle.
void h264_dpb_remove(H264Parser* p, uint32_t i, uint64_t* removed, uint32_t* count) {
  removed[(*count)++] = p->dpb[i].handle;
  for (uint32_t j = i + 1; j < p->dpb_count; ++j) p->dpb[j - 1] = p->dpb[j];
  --p->dpb_count;
}

int64_t frame_num_wrap(const H264RefEntry* e, uint32_t frame_num, int64_t max_frame_num) {
  const int64_t n = e->frame_num_or_lt_idx;
  return n > frame_num ? n - max_frame_num : n;
}

// Removes the short-term entry with the smallest FrameNumWrap (the first on a
// tie); false when there is none.
bool h264_sliding_window_step(H264Parser* p, uint32_t frame_num, int64_t max_frame_num, uint64_t* removed,
                              uint32_t* count) {
  int64_t best = 0;
  uint32_t best_index = kH264DpbSize;
  for (uint32_t i = 0; i < p->dpb_count; ++i) {
    if (p->dpb[i].long_term) continue;
    const int64_t wrap = frame_num_wrap(&p->dpb[i], frame_num, max_frame_num);
    if (best_index == kH264DpbSize || wrap < best) {
      best = wrap;
      best_index = i;
    }
  }
  if (best_index == kH264DpbSize) return false;
  h264_dpb_remove(p, best_index, removed, count);
  return true;
}

void sliding_window(H264Parser* p, const H264Sps* sps, uint32_t frame_num, int64_t max_frame_num, uint64_t* removed,
                    uint32_t* count) {
  if (sps->max_num_ref_frames == 0) return;
  while (p->dpb_count >= sps->max_num_ref_frames &&
         h264_sliding_window_step(p, frame_num, max_frame_num, removed, count)) {
  }
}

int find_short_term(const H264Parser* p, int64_t pic_num, uint32_t frame_num, int64_t max_frame_num) {
  for (uint32_t i = 0; i < p->dpb_count; ++i) {
    if (!p->dpb[i].long_term && frame_num_wrap(&p->dpb[i], frame_num, max_frame_num) == pic_num) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

int find_long_term(const H264Parser* p, int64_t idx) {
  for (uint32_t i = 0; i < p->dpb_count; ++i) {
    if (p->dpb[i].long_term && p->dpb[i].frame_num_or_lt_idx == idx) return static_cast<int>(i);
  }
  return -1;
}

// The recovery point SEI message (H.264 D.1.8) among the messages of an SEI
// NAL unit: its recovery_frame_cnt. An SEI that cannot be read counts as
// none, so the picture then waits for an IDR picture like any other.
bool read_recovery_point(const uint8_t* nal, uint64_t size, uint32_t* recovery_frame_cnt) {
  if (size < 2) return false;
  RbspReader r;
  rbsp_reader_init(&r, nal + 1, size - 1);
  while (r.ok && rbsp_more_data(&r)) {
    uint64_t type = 0;
    uint64_t payload_size = 0;
    uint32_t byte;
    do {
      byte = rbsp_read_bits(&r, 8);
      type += byte;
    } while (byte == 0xFF && r.ok);
    do {
      byte = rbsp_read_bits(&r, 8);
      payload_size += byte;
    } while (byte == 0xFF && r.ok);
    if (!r.ok) return false;
    const uint64_t end = r.bit_count + payload_size * 8;
    if (type == 6) {
      *recovery_frame_cnt = rbsp_read_ue(&r);
      return r.ok && r.bit_count <= end;
    }
    while (r.ok && r.bit_count < end) {
      const uint64_t left = end - r.bit_count;
      rbsp_read_bits(&r, left < 32 ? static_cast<uint32_t>(left) : 32);
    }
  }
  return false;
}

int32_t frame_order_count(const H264Picture* pic) {
  return pic->top_poc < pic->bottom_poc ? pic->top_poc : pic->bottom_poc;
}

// Whether a picture of a stream that started at a recovery point comes before
// that point: in decoding order until the first reference picture with the
// recovery frame_num, then in output order (H.264 D.2.8 promises exact
// content only at or after the recovery point in output order).
uint8_t precedes_recovery(const H264Parser* p, const H264Picture* pic) {
  if (pic->idr) return 0;
  if (!p->started) return pic->is_reference && pic->recovery_frame_cnt == 0 ? 0 : 1;
  if (p->recovery_state == 1) return pic->is_reference && pic->frame_num == p->recovery_frame_num ? 0 : 1;
  if (p->recovery_state == 2) return frame_order_count(pic) < p->recovery_poc ? 1 : 0;
  return 0;
}

// The recovery state after a finished picture; an IDR picture or an MMCO 5
// starts the stream afresh and ends it.
void track_recovery(H264Parser* p, const H264Picture* pic, bool reset) {
  if (pic->idr || reset) {
    p->recovery_state = 0;
    return;
  }
  if (!p->started) {
    p->recovery_state = 1;
    p->recovery_frame_num = (pic->frame_num + pic->recovery_frame_cnt) % (1u << pic->sps->log2_max_frame_num);
  }
  if (p->recovery_state == 1 && !pic->before_recovery) {
    p->recovery_state = 2;
    p->recovery_poc = frame_order_count(pic);
  }
}

}  // namespace

void h264_picture_clear(H264Picture* picture) { std::memset(picture, 0, sizeof(*picture)); }

H264ParseResult h264_parse_slice_header(H264Parser* p, const uint8_t* nal, uint64_t size, bool first_slice,
                                        uint32_t* first_mb_in_slice) {
  if (size < 2) return kH264Malformed;
  H264Picture* pic = p->picture;
  SliceFields f;
  std::memset(&f, 0, sizeof(f));
  f.is_reference = ((nal[0] >> 5) & 3) != 0;
  f.idr = (nal[0] & 31) == 5;
  RbspReader r;
  rbsp_reader_init(&r, nal + 1, size - 1);
  const uint32_t first_mb = rbsp_read_ue(&r);
  const uint32_t slice_type = rbsp_read_ue(&r);
  f.pps_id = rbsp_read_ue(&r);
  if (!r.ok || slice_type > 9 || f.pps_id >= kH264PpsSlots || !p->pps_table[f.pps_id].present) {
    return kH264Malformed;
  }
  f.slice_kind = static_cast<uint8_t>(slice_type % 5);
  const bool is_p = f.slice_kind == 0, is_b = f.slice_kind == 1, is_i = f.slice_kind == 2;
  if (f.slice_kind >= 3) return kH264Unsupported;
  if (f.idr && (!is_i || !f.is_reference)) return kH264Malformed;
  const H264Pps* pps = &p->pps_table[f.pps_id];
  const H264Sps* sps = &p->sps_table[pps->seq_parameter_set_id];
  if (!sps->present) return kH264Malformed;
  if (p->started && pps->seq_parameter_set_id != p->active_sps_id) return kH264Unsupported;
  const uint32_t pic_size_in_mbs = (sps->coded_width / 16u) * (sps->coded_height / 16u);
  if (first_mb >= pic_size_in_mbs) return kH264Malformed;
  const uint32_t max_frame_num = 1u << sps->log2_max_frame_num;
  f.frame_num = rbsp_read_bits(&r, sps->log2_max_frame_num);
  // A field picture (field_pic_flag) is not decoded; frame pictures of a
  // stream that may code fields are.
  if (sps->field_coding != 0 && rbsp_read_bits(&r, 1) != 0) return kH264Unsupported;
  if (f.idr) {
    f.idr_pic_id = rbsp_read_ue(&r);
    if (f.idr_pic_id > 65535) return kH264Malformed;
  }
  if (sps->pic_order_cnt_type == 0) {
    f.pic_order_cnt_lsb = rbsp_read_bits(&r, sps->log2_max_poc_lsb);
    if (pps->bottom_field_pic_order_in_frame_present_flag) f.delta_bottom = rbsp_read_se(&r);
  } else if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
    f.delta0 = rbsp_read_se(&r);
    if (pps->bottom_field_pic_order_in_frame_present_flag) f.delta1 = rbsp_read_se(&r);
  }
  uint32_t num_active[2] = {pps->num_ref_idx_l0_default_active_minus1 + 1u,
                            pps->num_ref_idx_l1_default_active_minus1 + 1u};
  if (is_b) rbsp_read_bits(&r, 1);  // direct_spatial_mv_pred_flag
  if (is_p || is_b) {
    if (rbsp_read_bits(&r, 1)) {
      const uint32_t l0 = rbsp_read_ue(&r);
      const uint32_t l1 = is_b ? rbsp_read_ue(&r) : 0;
      if (l0 > 31 || l1 > 31) return kH264Malformed;
      num_active[0] = l0 + 1;
      if (is_b) num_active[1] = l1 + 1;
    }
    if (!r.ok) return kH264Malformed;
    H264ParseResult res = read_ref_list_modification(&r, num_active[0] - 1, max_frame_num);
    if (res == kH264Ok && is_b) res = read_ref_list_modification(&r, num_active[1] - 1, max_frame_num);
    if (res != kH264Ok) return res;
  }
  if ((pps->weighted_pred_flag && is_p) || (pps->weighted_bipred_idc == 1 && is_b)) {
    if (!read_pred_weight_table(&r, is_b ? 2 : 1, num_active)) return kH264Malformed;
  }
  if (f.is_reference) {
    const H264ParseResult res = read_dec_ref_pic_marking(&r, &f, max_frame_num);
    if (res != kH264Ok) return res;
  }
  if (pps->entropy_coding_mode_flag && !is_i && rbsp_read_ue(&r) > 2) return kH264Malformed;
  const int32_t qp_delta = rbsp_read_se(&r);
  if (!slice_in_range(26 + int64_t{pps->pic_init_qp_minus26} + qp_delta, 0, 51)) return kH264Malformed;
  if (pps->deblocking_filter_control_present_flag) {
    const uint32_t idc = rbsp_read_ue(&r);
    if (idc > 2) return kH264Malformed;
    if (idc != 1) {
      const int32_t alpha = rbsp_read_se(&r);
      const int32_t beta = rbsp_read_se(&r);
      if (!slice_in_range(alpha, -6, 6) || !slice_in_range(beta, -6, 6)) return kH264Malformed;
    }
  }
  if (!r.ok) return kH264Malformed;

  if (!p->started && !f.idr && (!pic->recovery_point || pic->recovery_frame_cnt >= max_frame_num)) {
    return kH264NeedIdr;
  }
  if (f.idr && f.frame_num != 0) return kH264Malformed;
  // From a recovery point on, references may be pictures that were never decoded.
  if ((is_p || is_b) && !f.idr && p->dpb_count == 0 && p->started && p->recovery_state == 0) return kH264Malformed;

  *first_mb_in_slice = first_mb;
  if (!first_slice) {
    if (!same_picture(pic, &f)) return kH264Unsupported;
    if (!is_i) pic->all_intra = 0;
    return kH264Ok;
  }
  if (first_mb != 0) return kH264Unsupported;
  if (p->started && !f.idr && f.frame_num != p->prev_ref_frame_num &&
      f.frame_num != (p->prev_ref_frame_num + 1) % max_frame_num) {
    return kH264Unsupported;
  }
  int64_t frame_num_offset = 0;
  if (!f.idr) {
    frame_num_offset = p->prev_frame_num_offset + (p->prev_frame_num > f.frame_num ? int64_t{max_frame_num} : 0);
  }
  const H264ParseResult poc = compute_poc(p, sps, &f, frame_num_offset, pic);
  if (poc != kH264Ok) return poc;
  pic->sps = sps;
  pic->pps = pps;
  pic->idr = f.idr;
  pic->is_reference = f.is_reference;
  pic->all_intra = is_i ? 1 : 0;
  pic->pps_id = f.pps_id;
  pic->idr_pic_id = f.idr_pic_id;
  pic->delta_pic_order_cnt_bottom = f.delta_bottom;
  pic->delta_pic_order_cnt0 = f.delta0;
  pic->delta_pic_order_cnt1 = f.delta1;
  pic->frame_num = f.frame_num;
  pic->pic_order_cnt_lsb = f.pic_order_cnt_lsb;
  pic->frame_num_offset = frame_num_offset;
  pic->adaptive_mmco = f.adaptive_mmco;
  pic->long_term_reference_flag = f.long_term_reference_flag;
  pic->mmco_count = f.mmco_count;
  std::memcpy(pic->mmco, f.mmco, sizeof(f.mmco));
  pic->ref_count = f.idr ? 0 : p->dpb_count;
  for (uint32_t i = 0; i < pic->ref_count; ++i) pic->refs[i] = p->dpb[i];
  pic->before_recovery = precedes_recovery(p, pic);
  return kH264Ok;
}

H264ParseResult h264_parse_access_unit(H264Parser* p, const uint8_t* data, uint64_t size, uint32_t nal_length_size) {
  if (p->picture == nullptr || p->picture_pending) return kH264WrongState;
  if (nal_length_size != 1 && nal_length_size != 2 && nal_length_size != 4) return kH264Malformed;
  H264Picture* pic = p->picture;
  h264_picture_clear(pic);
  if (data == nullptr && size != 0) return kH264Malformed;
  uint64_t pos = 0;
  uint32_t previous_first_mb = 0;
  while (pos < size) {
    if (size - pos < nal_length_size) return kH264Malformed;
    uint64_t length = 0;
    for (uint32_t i = 0; i < nal_length_size; ++i) length = (length << 8) | data[pos + i];
    pos += nal_length_size;
    if (length == 0 || length > size - pos || pos > 0xFFFFFFFFull) return kH264Malformed;
    const uint8_t* nal = data + pos;
    if (nal[0] & 0x80) return kH264Malformed;
    const uint32_t type = nal[0] & 31;
    if (type == 1 || type == 5) {
      if (pic->slice_count == kH264MaxSlices) return kH264Unsupported;
      uint32_t first_mb = 0;
      const H264ParseResult res = h264_parse_slice_header(p, nal, length, pic->slice_count == 0, &first_mb);
      if (res != kH264Ok) return res;
      if (pic->slice_count > 0 && first_mb <= previous_first_mb) return kH264Unsupported;
      previous_first_mb = first_mb;
      pic->slices[pic->slice_count++] = H264SliceSpan{static_cast<uint32_t>(pos), static_cast<uint32_t>(length)};
    } else if (type == 6) {
      uint32_t recovery_frame_cnt = 0;
      if (!p->started && pic->slice_count == 0 && pic->recovery_point == 0 &&
          read_recovery_point(nal, length, &recovery_frame_cnt)) {
        pic->recovery_point = 1;
        pic->recovery_frame_cnt = recovery_frame_cnt;
      }
    } else if (type == 7 || type == 8) {
      if (length < 2 || ((nal[0] >> 5) & 3) == 0) return kH264Malformed;
      RbspReader r;
      rbsp_reader_init(&r, nal + 1, length - 1);
      const H264ParseResult res = type == 7 ? h264_parse_sps(p, &r) : h264_parse_pps(p, &r);
      if (res != kH264Ok) return res;
    } else if (type < 9 || type > 12) {
      return kH264Unsupported;
    }
    pos += length;
  }
  if (pic->slice_count == 0) return kH264Malformed;
  p->picture_pending = 1;
  return kH264Ok;
}

bool h264_finish_picture(H264Parser* p, uint64_t handle, uint64_t* removed, uint32_t capacity,
                         uint32_t* removed_count) {
  *removed_count = 0;
  if (!p->picture_pending || removed == nullptr || capacity < kH264DpbSize) return false;
  H264Picture* pic = p->picture;
  const H264Sps* sps = pic->sps;
  if (!pic->is_reference) {
    track_recovery(p, pic, false);
    p->prev_frame_num = pic->frame_num;
    p->prev_frame_num_offset = pic->frame_num_offset;
    p->active_sps_id = pic->pps->seq_parameter_set_id;
    p->started = 1;
    p->picture_pending = 0;
    return true;
  }
  const int64_t max_frame_num = int64_t{1} << sps->log2_max_frame_num;
  const uint32_t frame_num = pic->frame_num;
  uint32_t count = 0;
  bool current_long_term = false;
  uint32_t current_lt_idx = 0;
  bool reset = false;
  if (pic->idr) {
    while (p->dpb_count > 0) h264_dpb_remove(p, 0, removed, &count);
    if (pic->long_term_reference_flag) {
      p->max_long_term_frame_idx = 0;
      current_long_term = true;
      current_lt_idx = 0;
    } else {
      p->max_long_term_frame_idx = -1;
    }
  } else if (!pic->adaptive_mmco) {
    sliding_window(p, sps, frame_num, max_frame_num, removed, &count);
  } else {
    for (uint32_t k = 0; k < pic->mmco_count; ++k) {
      const H264Mmco* m = &pic->mmco[k];
      const int64_t pic_num_x = int64_t{frame_num} - (int64_t{m->arg1} + 1);
      switch (m->op) {
        case 1: {
          const int i = find_short_term(p, pic_num_x, frame_num, max_frame_num);
          if (i >= 0) h264_dpb_remove(p, static_cast<uint32_t>(i), removed, &count);
          break;
        }
        case 2: {
          const int i = find_long_term(p, m->arg1);
          if (i >= 0) h264_dpb_remove(p, static_cast<uint32_t>(i), removed, &count);
          break;
        }
        case 3: {
          if (int64_t{m->arg2} > p->max_long_term_frame_idx) break;
          if (find_short_term(p, pic_num_x, frame_num, max_frame_num) < 0) break;
          const int holder = find_long_term(p, m->arg2);
          if (holder >= 0) h264_dpb_remove(p, static_cast<uint32_t>(holder), removed, &count);
          const int i = find_short_term(p, pic_num_x, frame_num, max_frame_num);
          p->dpb[i].long_term = 1;
          p->dpb[i].frame_num_or_lt_idx = static_cast<uint16_t>(m->arg2);
          break;
        }
        case 4: {
          p->max_long_term_frame_idx = static_cast<int32_t>(m->arg1) - 1;
          for (uint32_t i = p->dpb_count; i-- > 0;) {
            if (p->dpb[i].long_term && int64_t{p->dpb[i].frame_num_or_lt_idx} > p->max_long_term_frame_idx) {
              h264_dpb_remove(p, i, removed, &count);
            }
          }
          break;
        }
        case 5:
          while (p->dpb_count > 0) h264_dpb_remove(p, 0, removed, &count);
          p->max_long_term_frame_idx = -1;
          reset = true;
          break;
        case 6: {
          if (int64_t{m->arg2} > p->max_long_term_frame_idx) break;
          const int holder = find_long_term(p, m->arg2);
          if (holder >= 0) h264_dpb_remove(p, static_cast<uint32_t>(holder), removed, &count);
          current_long_term = true;
          current_lt_idx = m->arg2;
          break;
        }
        default:
          break;
      }
    }
    if (reset) {
      const int32_t temp = pic->top_poc < pic->bottom_poc ? pic->top_poc : pic->bottom_poc;
      pic->top_poc -= temp;
      pic->bottom_poc -= temp;
    }
  }
  // After a reset the picture counts as frame_num 0 in the window.
  const uint32_t stored_frame_num = reset ? 0 : frame_num;
  if (sps->max_num_ref_frames != 0) {
    sliding_window(p, sps, stored_frame_num, max_frame_num, removed, &count);
    if (p->dpb_count >= kH264DpbSize) {
      *removed_count = count;
      return false;
    }
    H264RefEntry* e = &p->dpb[p->dpb_count++];
    e->handle = handle;
    e->frame_num_or_lt_idx = static_cast<uint16_t>(current_long_term ? current_lt_idx : stored_frame_num);
    e->long_term = current_long_term ? 1 : 0;
    e->top_poc = pic->top_poc;
    e->bottom_poc = pic->bottom_poc;
  }
  track_recovery(p, pic, reset);
  if (reset) {
    p->prev_poc_lsb = static_cast<uint32_t>(pic->top_poc);
    p->prev_poc_msb = 0;
    p->prev_frame_num = 0;
    p->prev_ref_frame_num = 0;
    p->prev_frame_num_offset = 0;
  } else {
    p->prev_poc_msb = pic->poc_msb;
    p->prev_poc_lsb = pic->pic_order_cnt_lsb;
    p->prev_ref_frame_num = frame_num;
    p->prev_frame_num = frame_num;
    p->prev_frame_num_offset = pic->frame_num_offset;
  }
  p->active_sps_id = pic->pps->seq_parameter_set_id;
  p->started = 1;
  p->picture_pending = 0;
  *removed_count = count;
  return true;
}

bool h264_flush(H264Parser* p, uint64_t* removed, uint32_t capacity, uint32_t* removed_count) {
  *removed_count = 0;
  if (capacity < p->dpb_count || (removed == nullptr && p->dpb_count > 0)) return false;
  for (uint32_t i = 0; i < p->dpb_count; ++i) removed[i] = p->dpb[i].handle;
  *removed_count = p->dpb_count;
  p->dpb_count = 0;
  p->started = 0;
  p->picture_pending = 0;
  p->prev_frame_num = 0;
  p->prev_ref_frame_num = 0;
  p->prev_poc_lsb = 0;
  p->prev_frame_num_offset = 0;
  p->prev_poc_msb = 0;
  p->max_long_term_frame_idx = -1;
  p->recovery_state = 0;
  p->recovery_frame_num = 0;
  p->recovery_poc = 0;
  return true;
}

}  // namespace media::video
