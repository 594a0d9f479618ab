/*
 * Turns an HEVC access unit into a picture description for the decoder and tracks the reference
 * pictures from one access unit to the next. hevc_parse_access_unit walks the NAL units and passes
 * slices to hevc_parse_slice_header; the first slice also runs hevc_apply_rps, which derives the
 * picture order count and marks in p->keep which DPB entries survive. Those marks are a plan that
 * hevc_finish_picture carries out, so a failed parse leaves the DPB as it was. picture_in_progress
 * links the two steps: a successful parse sets it, and finishing or flushing clears it.
 */
#include "engine/video/hevc_slice.h"

#include <cstring>

namespace media::video {

namespace {

// Types 22 and 23 count as IRAP here, but hevc_parse_access_unit rejects them as unsupported
// before it reads a slice header.
bool is_irap(uint32_t type) { return type >= 16 && type <= 23; }
bool is_idr(uint32_t type) { return type == 19 || type == 20; }
bool is_rasl(uint32_t type) { return type == 8 || type == 9; }
// Up to type 14, an even number marks a picture that others of the same temporal sub-layer do not
// reference.
bool is_sub_layer_non_reference(uint32_t type) { return type <= 14 && type % 2 == 0; }
bool is_slice_type(uint32_t type) { return type <= 9 || (type >= 16 && type <= 21); }

uint32_t popcount16(uint32_t bits, uint32_t count) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; ++i) n += (bits >> i) & 1u;
  return n;
}

// The order count and reference set are derived from the first slice alone, so later independent
// slices must repeat its values. Comparing the long-term arrays whole works because
// hevc_slice_header_clear zeroes the entries past num_long_term.
bool headers_agree(const HevcSliceHeader* a, const HevcSliceHeader* b) {
  return hevc_rps_equal(&a->st_rps, &b->st_rps) &&
         std::memcmp(a->delta_poc_msb_cycle_lt, b->delta_poc_msb_cycle_lt, sizeof(a->delta_poc_msb_cycle_lt)) == 0 &&
         std::memcmp(a->poc_lsb_lt, b->poc_lsb_lt, sizeof(a->poc_lsb_lt)) == 0 &&
         a->slice_pic_parameter_set_id == b->slice_pic_parameter_set_id &&
         a->slice_pic_order_cnt_lsb == b->slice_pic_order_cnt_lsb && a->st_rps_bits == b->st_rps_bits &&
         a->used_by_curr_pic_lt == b->used_by_curr_pic_lt && a->delta_poc_msb_present == b->delta_poc_msb_present &&
         a->num_long_term == b->num_long_term &&
         a->slice_temporal_mvp_enabled_flag == b->slice_temporal_mvp_enabled_flag &&
         a->pic_output_flag == b->pic_output_flag;
}

}  // namespace

uint32_t ceil_log2(uint32_t x) {
  // Returning early keeps __builtin_clz away from 0, for which its result is undefined. For x =
  // 510, 509 has 23 leading zeros, which gives 9 bits; for x = 8, 7 has 29, which gives 3.
  if (x < 2) return 0;
  return 32u - static_cast<uint32_t>(__builtin_clz(x - 1));
}

void hevc_picture_reset(HevcPicture* pic) {
  std::memset(pic, 0, sizeof(*pic));
  pic->all_intra = 1;
  pic->pic_output_flag = 1;
  pic->reference = 1;
}

void hevc_slice_header_clear(HevcSliceHeader* h) {
  std::memset(h, 0, sizeof(*h));
  h->pic_output_flag = 1;
}

HevcParseResult hevc_parse_slice_header(HevcParser* p, HevcNalUnit nal, uint8_t type, uint8_t tid, bool first,
                                        uint32_t* address) {
  HevcPicture* pic = p->picture;
  *address = 0;
  if (nal.size < 2) return kHevcMalformed;
  RbspReader r;
  // The payload starts after the two-byte NAL unit header.
  rbsp_reader_init(&r, nal.data + 2, nal.size - 2);
  const uint32_t first_in_pic = rbsp_read_bits(&r, 1);
  if (!r.ok) return kHevcMalformed;
  if (first && !first_in_pic) return kHevcMalformed;
  if (!first) {
    // A later slice that claims to be first in its picture would begin a second picture in the
    // same access unit, which is not handled.
    if (first_in_pic) return kHevcUnsupported;
    if (type != pic->nal_unit_type || tid != pic->temporal_id) return kHevcMalformed;
  }
  if (is_irap(type)) rbsp_read_bits(&r, 1);  // no_output_of_prior_pics_flag
  const uint32_t pps_id = rbsp_read_ue(&r);
  if (!r.ok || pps_id > 63) return kHevcMalformed;
  // Activation has to come first because the rest of the header can be read only with the fields
  // of pic->sps and pic->pps. Later slices must name the same PPS, so these pointers hold for the
  // whole picture.
  if (first) {
    const HevcParseResult res = hevc_activate_pps(p, pps_id);
    if (res != kHevcOk) return res;
  } else if (pps_id != pic->pps_id) {
    return kHevcMalformed;
  }
  const HevcSps* sps = pic->sps;
  const HevcPps* pps = pic->pps;
  if (!first_in_pic) {
    uint32_t dependent = 0;
    if (pps->dependent_slice_segments_enabled_flag) dependent = rbsp_read_bits(&r, 1);
    const uint32_t ctb_log2 =
        sps->log2_min_luma_coding_block_size_minus3 + 3u + sps->log2_diff_max_min_luma_coding_block_size;
    const uint32_t ctb = 1u << ctb_log2;
    // Partly covered blocks at the right and bottom edges count too. With 64-sample blocks,
    // 1920x1080 gives 30 * 17 = 510 blocks, so the address takes 9 bits; values 510 and 511 fit
    // the field but are rejected.
    const uint32_t pic_size_in_ctbs = ((sps->pic_width_in_luma_samples + ctb - 1) / ctb) *
                                      ((sps->pic_height_in_luma_samples + ctb - 1) / ctb);
    *address = rbsp_read_bits(&r, ceil_log2(pic_size_in_ctbs));
    if (!r.ok || *address >= pic_size_in_ctbs) return kHevcMalformed;
    // A dependent segment takes the remaining header fields from the slice before it, so only its
    // address is needed.
    if (dependent) return kHevcOk;
  }
  rbsp_read_bits(&r, pps->num_extra_slice_header_bits);
  const uint32_t slice_type = rbsp_read_ue(&r);
  if (!r.ok || slice_type > 2) return kHevcMalformed;
  if (is_irap(type) && slice_type != 2) return kHevcMalformed;
  // Later slices go into their own header so that the first one stays intact for headers_agree.
  HevcSliceHeader* h = first ? p->first_header : p->later_header;
  hevc_slice_header_clear(h);
  h->slice_pic_parameter_set_id = pps_id;
  if (pps->output_flag_present_flag) h->pic_output_flag = static_cast<uint8_t>(rbsp_read_bits(&r, 1));
  // IDR slices code neither an order count nor a reference set; the cleared header then stands for
  // LSB 0 and an empty set.
  if (!is_idr(type)) {
    h->slice_pic_order_cnt_lsb = rbsp_read_bits(&r, sps->log2_max_pic_order_cnt_lsb);
    if (rbsp_read_bits(&r, 1)) {
      if (sps->num_short_term_ref_pic_sets == 0) return kHevcMalformed;
      const uint32_t idx = rbsp_read_bits(&r, ceil_log2(sps->num_short_term_ref_pic_sets));
      // The index width is rounded up, so it can name a set that does not exist: with 5 sets, 3
      // bits reach up to 7.
      if (!r.ok || idx >= sps->num_short_term_ref_pic_sets) return kHevcMalformed;
      h->st_rps = sps->st_rps[idx];
    } else {
      const uint64_t before = r.bit_count;
      if (!hevc_parse_st_rps(&r, sps->num_short_term_ref_pic_sets, sps->num_short_term_ref_pic_sets,
                             sps->sps_max_dec_pic_buffering_minus1, sps->st_rps, &h->st_rps)) {
        return kHevcMalformed;
      }
      h->st_rps_bits = static_cast<uint16_t>(r.bit_count - before);
    }
    if (sps->long_term_ref_pics_present_flag) {
      uint32_t num_sps = 0;
      if (sps->num_long_term_ref_pics_sps > 0) {
        num_sps = rbsp_read_ue(&r);
        if (num_sps > sps->num_long_term_ref_pics_sps) return kHevcMalformed;
      }
      const uint32_t num_pics = rbsp_read_ue(&r);
      // Short-term and long-term entries together must fit the DPB size the SPS declares; this
      // also bounds num_long_term before the loop fills the arrays.
      if (!r.ok || num_pics > 15 ||
          uint32_t{h->st_rps.num_negative_pics} + h->st_rps.num_positive_pics + num_sps + num_pics >
              sps->sps_max_dec_pic_buffering_minus1) {
        return kHevcMalformed;
      }
      const uint32_t total = num_sps + num_pics;
      h->num_long_term = static_cast<uint8_t>(total);
      for (uint32_t i = 0; i < total; ++i) {
        if (i < num_sps) {
          // With a single candidate in the SPS the index takes no bits and is 0.
          const uint32_t idx = rbsp_read_bits(&r, ceil_log2(sps->num_long_term_ref_pics_sps));
          if (idx >= sps->num_long_term_ref_pics_sps) return kHevcMalformed;
          h->poc_lsb_lt[i] = sps->lt_ref_pic_poc_lsb_sps[idx];
          if ((sps->used_by_curr_pic_lt_sps_flags >> idx) & 1u) h->used_by_curr_pic_lt |= static_cast<uint16_t>(1u << i);
        } else {
          h->poc_lsb_lt[i] = static_cast<uint16_t>(rbsp_read_bits(&r, sps->log2_max_pic_order_cnt_lsb));
          if (rbsp_read_bits(&r, 1)) h->used_by_curr_pic_lt |= static_cast<uint16_t>(1u << i);
        }
        uint64_t cycle = 0;
        if (rbsp_read_bits(&r, 1)) {
          h->delta_poc_msb_present |= static_cast<uint16_t>(1u << i);
          cycle = rbsp_read_ue(&r);
        }
        // Cycles are coded as differences from the previous entry, with a fresh start at the first
        // SPS entry and at the first entry coded in the slice. Coded values 1 and 2 within one
        // group become 1 and 3.
        if (i != 0 && i != num_sps) cycle += h->delta_poc_msb_cycle_lt[i - 1];
        if (cycle > 0xFFFFFFFFull) return kHevcMalformed;
        h->delta_poc_msb_cycle_lt[i] = static_cast<uint32_t>(cycle);
      }
    }
    if (sps->sps_temporal_mvp_enabled_flag) {
      h->slice_temporal_mvp_enabled_flag = static_cast<uint8_t>(rbsp_read_bits(&r, 1));
    }
  }
  if (!r.ok) return kHevcMalformed;
  const uint32_t total_curr = popcount16(h->st_rps.used_by_curr_pic_s0, h->st_rps.num_negative_pics) +
                              popcount16(h->st_rps.used_by_curr_pic_s1, h->st_rps.num_positive_pics) +
                              popcount16(h->used_by_curr_pic_lt, h->num_long_term);
  // hevc_apply_rps collects the pictures in use into lists of 8, so this limit keeps each of them
  // within bounds.
  if (total_curr > 8) return kHevcMalformed;
  // An IRAP picture may not reference others, while a P or B slice needs at least one picture to
  // predict from.
  if (is_irap(type) ? total_curr != 0 : (slice_type != 2 && total_curr == 0)) return kHevcMalformed;
  if (slice_type != 2) pic->all_intra = 0;
  if (!first) return headers_agree(p->first_header, h) ? kHevcOk : kHevcMalformed;
  // These fields must be set before hevc_apply_rps, which reads the type and irap from the
  // picture. Later slices are also checked against the type and temporal id stored here.
  pic->irap = is_irap(type) ? 1 : 0;
  pic->nal_unit_type = type;
  pic->temporal_id = tid;
  pic->idr = is_idr(type) ? 1 : 0;
  pic->pic_output_flag = h->pic_output_flag;
  pic->st_rps_bits = h->st_rps_bits;
  pic->num_delta_pocs_of_ref = h->st_rps.num_delta_pocs_of_ref;
  // Nothing can refer to this picture when the DPB has no room beyond the current one, or when it
  // is a sub-layer non-reference picture in the highest sub-layer.
  pic->reference = (sps->sps_max_dec_pic_buffering_minus1 == 0 ||
                    (is_sub_layer_non_reference(type) && tid == sps->sps_max_sub_layers_minus1))
                       ? 0
                       : 1;
  return hevc_apply_rps(p, h);
}

HevcParseResult hevc_apply_rps(HevcParser* p, const HevcSliceHeader* h) {
  HevcPicture* pic = p->picture;
  const uint32_t type = pic->nal_unit_type;
  // Set for IDR and BLA pictures, and for a CRA picture that starts decoding or follows an end of
  // sequence. Decoding then begins afresh: the order count MSB is 0 and no earlier picture is
  // kept.
  pic->no_rasl_output_flag =
      (is_idr(type) || (type >= 16 && type <= 18) || (type == 21 && (!p->started || p->end_of_sequence_seen))) ? 1
                                                                                                                : 0;
  const int64_t max_lsb = int64_t{1} << pic->sps->log2_max_pic_order_cnt_lsb;
  int64_t msb = 0;
  const int64_t lsb = h->slice_pic_order_cnt_lsb;
  if (!(pic->irap && pic->no_rasl_output_flag)) {
    // Masking also works for negative counts: with max_lsb 16, -3 splits into LSB 13 and MSB -16.
    const int64_t prev_lsb = int64_t{p->prev_tid0_poc} & (max_lsb - 1);
    const int64_t prev_msb = int64_t{p->prev_tid0_poc} - prev_lsb;
    // The LSB wraps, so a jump of half the range or more means the MSB moved. With max_lsb 16 and
    // a previous count of 30 (MSB 16, LSB 14), LSB 2 gives MSB 32 and count 34; going from 34 back
    // to LSB 14 gives MSB 16 and count 30.
    if (lsb < prev_lsb && prev_lsb - lsb >= max_lsb / 2) {
      msb = prev_msb + max_lsb;
    } else if (lsb > prev_lsb && lsb - prev_lsb > max_lsb / 2) {
      msb = prev_msb - max_lsb;
    } else {
      msb = prev_msb;
    }
  }
  const int64_t poc = msb + lsb;
  if (poc < INT32_MIN || poc > INT32_MAX) return kHevcUnsupported;
  pic->poc = static_cast<int32_t>(poc);
  std::memset(p->keep, 0, sizeof(p->keep));
  pic->ref_count = 0;
  pic->num_st_curr_before = 0;
  pic->num_st_curr_after = 0;
  pic->num_lt_curr = 0;
  // Leaves keep all zero, so hevc_finish_picture drops every entry now in the DPB.
  if (pic->irap && pic->no_rasl_output_flag) return kHevcOk;

  // Lists hold DPB indices until the reference table exists.
  uint8_t before[8], after[8], lt[8];
  uint32_t n_before = 0, n_after = 0, n_lt = 0;
  // Long-term entries are matched first, so that the short-term search below can pass over the
  // pictures they claim.
  for (uint32_t i = 0; i < h->num_long_term; ++i) {
    const bool msb_present = (h->delta_poc_msb_present >> i) & 1u;
    const bool used = (h->used_by_curr_pic_lt >> i) & 1u;
    int64_t poc_lt = h->poc_lsb_lt[i];
    if (msb_present) {
      // Goes back the given number of LSB cycles from the current MSB. For count 34, max_lsb 16,
      // cycle 1 and LSB 14 this is 34 - 16 - 2 + 14 = 30.
      poc_lt = poc - int64_t{h->delta_poc_msb_cycle_lt[i]} * max_lsb - (poc & (max_lsb - 1)) + h->poc_lsb_lt[i];
    }
    int match = -1;
    for (uint32_t j = 0; j < p->dpb_count; ++j) {
      const int64_t entry = p->dpb[j].poc;
      const bool hit = msb_present ? entry == poc_lt : (entry & (max_lsb - 1)) == poc_lt;
      if (!hit) continue;
      // Without the MSB, several pictures can share the same LSB; the entry is then ambiguous, so
      // the search does not stop at the first match.
      if (match >= 0) return kHevcMalformed;
      match = static_cast<int>(j);
    }
    if (match < 0) {
      // A missing picture matters only if the current one predicts from it; an entry held for
      // later pictures may be absent.
      if (used) return kHevcMalformed;
      continue;
    }
    // Each DPB picture may be claimed by one entry of the set.
    if (p->keep[match] != 0) return kHevcMalformed;
    p->keep[match] = 2;
    if (used) lt[n_lt++] = static_cast<uint8_t>(match);
  }
  const HevcShortTermRps* rps = &h->st_rps;
  // Side 0 holds the pictures before the current one in output order, side 1 those after it.
  for (uint32_t side = 0; side < 2; ++side) {
    const uint32_t count = side == 0 ? rps->num_negative_pics : rps->num_positive_pics;
    for (uint32_t i = 0; i < count; ++i) {
      const int64_t target = poc + (side == 0 ? rps->delta_poc_s0[i] : rps->delta_poc_s1[i]);
      const bool used = (((side == 0 ? rps->used_by_curr_pic_s0 : rps->used_by_curr_pic_s1) >> i) & 1u) != 0;
      int match = -1;
      for (uint32_t j = 0; j < p->dpb_count; ++j) {
        if (!p->dpb[j].long_term && p->keep[j] != 2 && p->dpb[j].poc == target) {
          match = static_cast<int>(j);
          break;
        }
      }
      if (match < 0) {
        if (used) return kHevcMalformed;
        continue;
      }
      if (p->keep[match] != 0) return kHevcMalformed;
      p->keep[match] = 1;
      if (used) {
        if (side == 0) {
          before[n_before++] = static_cast<uint8_t>(match);
        } else {
          after[n_after++] = static_cast<uint8_t>(match);
        }
      }
    }
  }
  // Translates DPB positions into positions in refs. If entries 1 and 3 of the DPB are kept, they
  // become 0 and 1, and a before list of 3, 1 turns into 1, 0. Slots of dropped entries stay
  // unset, which is harmless because the lists name kept entries only.
  uint8_t table_index[kHevcDpbSize];
  for (uint32_t j = 0; j < p->dpb_count; ++j) {
    if (p->keep[j] == 0) continue;
    if (pic->ref_count == kHevcMaxRefs) return kHevcMalformed;
    table_index[j] = static_cast<uint8_t>(pic->ref_count);
    HevcRefEntry* e = &pic->refs[pic->ref_count++];
    *e = p->dpb[j];
    e->long_term = p->keep[j] == 2 ? 1 : 0;
  }
  for (uint32_t i = 0; i < n_before; ++i) pic->st_curr_before[i] = table_index[before[i]];
  for (uint32_t i = 0; i < n_after; ++i) pic->st_curr_after[i] = table_index[after[i]];
  for (uint32_t i = 0; i < n_lt; ++i) pic->lt_curr[i] = table_index[lt[i]];
  pic->num_st_curr_before = static_cast<uint8_t>(n_before);
  pic->num_st_curr_after = static_cast<uint8_t>(n_after);
  pic->num_lt_curr = static_cast<uint8_t>(n_lt);
  return kHevcOk;
}

HevcParseResult hevc_parse_access_unit(HevcParser* p, HevcNalUnit au, uint32_t nal_length_size) {
  if (p->sps_table == nullptr || p->picture_in_progress) return kHevcWrongState;
  if (nal_length_size != 1 && nal_length_size != 2 && nal_length_size != 4) return kHevcMalformed;
  HevcPicture* pic = p->picture;
  hevc_picture_reset(pic);
  if (au.data == nullptr || au.size == 0) return kHevcMalformed;
  bool slice_seen = false, skipping = false, ended = false;
  uint32_t previous_address = 0;
  uint64_t pos = 0;
  while (pos < au.size) {
    if (au.size - pos < nal_length_size) return kHevcMalformed;
    uint64_t length = 0;
    // The length is big-endian: with size 2, bytes 0x01 0x2C give 300.
    for (uint32_t i = 0; i < nal_length_size; ++i) length = (length << 8) | au.data[pos + i];
    pos += nal_length_size;
    // Two bytes are needed for the NAL header, and the position must fit the 32-bit field of
    // HevcSliceSpan.
    if (length < 2 || length > au.size - pos || pos > 0xFFFFFFFFull) return kHevcMalformed;
    const uint8_t* nal = au.data + pos;
    const HevcNalUnit unit{nal, length};
    const uint64_t start = pos;
    pos += length;
    // The top bit of the header must be 0, and the temporal id is coded plus one, so 0 is not a
    // legal value.
    if ((nal[0] & 0x80) != 0 || (nal[1] & 7) == 0) return kHevcMalformed;
    // Skips NAL units of other layers; the six-bit layer id is split across both header bytes.
    if ((((nal[0] & 1u) << 5) | (nal[1] >> 3)) != 0) continue;
    const uint32_t type = (nal[0] >> 1) & 63;
    const uint8_t tid = static_cast<uint8_t>((nal[1] & 7) - 1);
    if ((type >= 10 && type <= 15) || (type >= 22 && type <= 31)) return kHevcUnsupported;
    if (type >= 32 && type <= 34) {
      if (slice_seen) return kHevcMalformed;
      const HevcParseResult res = hevc_parse_parameter_nal(p, unit);
      if (res != kHevcOk) return res;
      continue;
    }
    if (type == 35) {
      if (slice_seen) return kHevcMalformed;
      continue;
    }
    if (type == 36 || type == 37) {
      if (!slice_seen) return kHevcMalformed;
      ended = true;
      continue;
    }
    if (!is_slice_type(type)) continue;
    if (ended) return kHevcMalformed;
    // The first slice decides for the whole access unit whether it can be decoded or is to be
    // dropped.
    if (!slice_seen) {
      slice_seen = true;
      if (is_irap(type) && tid != 0) return kHevcMalformed;
      if ((!p->started || p->end_of_sequence_seen) && !is_irap(type)) return kHevcNeedIrap;
      if (is_rasl(type) && p->skip_rasl) skipping = true;
    }
    if (skipping) continue;
    if (pic->slice_count == kHevcMaxSlices) return kHevcUnsupported;
    uint32_t address = 0;
    const HevcParseResult res = hevc_parse_slice_header(p, unit, static_cast<uint8_t>(type), tid,
                                                        pic->slice_count == 0, &address);
    if (res != kHevcOk) return res;
    // Addresses must rise strictly, which rules out repeated and reordered slices.
    if (pic->slice_count > 0 && address <= previous_address) return kHevcMalformed;
    previous_address = address;
    pic->slices[pic->slice_count++] = HevcSliceSpan{static_cast<uint32_t>(start), static_cast<uint32_t>(length)};
  }
  if (!slice_seen) return kHevcMalformed;
  if (skipping) {
    // The end of sequence still counts when its picture is dropped, so the next picture must be an
    // IRAP one.
    if (ended) p->end_of_sequence_seen = 1;
    return kHevcSkipped;
  }
  pic->ends_sequence = ended ? 1 : 0;
  p->picture_in_progress = 1;
  return kHevcOk;
}

bool hevc_finish_picture(HevcParser* p, uint64_t handle, uint64_t* removed, uint32_t capacity,
                         uint32_t* removed_count) {
  if (removed_count != nullptr) *removed_count = 0;
  if (!p->picture_in_progress || removed == nullptr || removed_count == nullptr || capacity < kHevcDpbSize) {
    return false;
  }
  HevcPicture* pic = p->picture;
  uint32_t count = 0, kept = 0;
  // Compacts the DPB in place. kept never runs ahead of j, so no entry is overwritten before it
  // has been read.
  for (uint32_t j = 0; j < p->dpb_count; ++j) {
    if (p->keep[j] == 0) {
      removed[count++] = p->dpb[j].handle;
      continue;
    }
    HevcRefEntry e = p->dpb[j];
    if (p->keep[j] == 2) e.long_term = 1;
    p->dpb[kept++] = e;
  }
  p->dpb_count = kept;
  std::memset(p->keep, 0, sizeof(p->keep));
  // hevc_apply_rps keeps at most kHevcMaxRefs entries, which leaves a slot for this picture.
  if (pic->reference && p->dpb_count < kHevcDpbSize) {
    p->dpb[p->dpb_count++] = HevcRefEntry{handle, pic->poc, 0};
  }
  const uint32_t type = pic->nal_unit_type;
  // The next order count is derived from the last picture of temporal id 0 that is neither a
  // leading picture (types 6 to 9) nor a sub-layer non-reference one.
  if (pic->temporal_id == 0 && !(type >= 6 && type <= 9) && !is_sub_layer_non_reference(type)) {
    p->prev_tid0_poc = pic->poc;
  }
  // RASL pictures may refer to pictures before their IRAP picture. When decoding began afresh
  // there those are gone, so RASL pictures are skipped until another IRAP picture changes the
  // flag.
  if (pic->irap) p->skip_rasl = pic->no_rasl_output_flag;
  p->end_of_sequence_seen = pic->ends_sequence;
  p->active_sps_id = pic->pps->pps_seq_parameter_set_id;
  p->started = 1;
  p->picture_in_progress = 0;
  *removed_count = count;
  return true;
}

bool hevc_flush(HevcParser* p, uint64_t* removed, uint32_t capacity, uint32_t* removed_count) {
  if (removed_count != nullptr) *removed_count = 0;
  if (removed_count == nullptr || capacity < p->dpb_count || (removed == nullptr && p->dpb_count > 0)) return false;
  for (uint32_t j = 0; j < p->dpb_count; ++j) removed[j] = p->dpb[j].handle;
  *removed_count = p->dpb_count;
  p->dpb_count = 0;
  std::memset(p->keep, 0, sizeof(p->keep));
  p->prev_tid0_poc = 0;
  p->started = 0;
  // A picture still in progress is abandoned; it has not entered the DPB, so its handle is not in
  // the list.
  p->picture_in_progress = 0;
  p->skip_rasl = 0;
  p->end_of_sequence_seen = 0;
  return true;
}

}  // namespace media::video
