#include "engine/video/hevc_parameter_sets.h"

#include <cstddef>
#include <cstring>

#include "engine/video/hevc_slice.h"

namespace media::video {

namespace {

constexpr uint16_t kHevcSampleAspect[16][2] = {
    {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},  {24, 11}, {20, 11}, {32, 11},
    {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1},
};

// The 8x8 default lists in coded (up-right diagonal) order.
constexpr uint8_t kDefaultIntra[64] = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 16, 17, 16, 17, 18, 17, 18, 18, 17, 18, 21,
    19, 20, 21, 20, 19, 21, 24, 22, 22, 24, 24, 22, 22, 24, 25, 25, 27, 30, 27, 25, 25, 29,
    31, 35, 35, 31, 29, 36, 41, 44, 41, 36, 47, 54, 54, 47, 65, 70, 65, 88, 88, 115,
};
constexpr uint8_t kDefaultInter[64] = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 17, 17, 17, 17, 18, 18, 18, 18, 18, 18, 20,
    20, 20, 20, 20, 20, 20, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 28,
    28, 28, 28, 28, 28, 33, 33, 33, 33, 33, 41, 41, 41, 41, 54, 54, 54, 71, 71, 91,
};
constexpr uint8_t kFlat[64] = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
};

bool hevc_in_range(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

void skip_bits(RbspReader* r, uint32_t n) {
  while (n > 32) {
    rbsp_read_bits(r, 32);
    n -= 32;
  }
  rbsp_read_bits(r, n);
}

void pps_clear(HevcPps* pps) {
  std::memset(pps, 0, sizeof(*pps));
  pps->uniform_spacing_flag = 1;
  pps->loop_filter_across_tiles_enabled_flag = 1;
}

HevcParseResult parse_vps(HevcParser* p, RbspReader* r) {
  const uint32_t id = rbsp_read_bits(r, 4);
  rbsp_read_bits(r, 8);
  const uint32_t sub_layers = rbsp_read_bits(r, 3);
  rbsp_read_bits(r, 17);
  if (!r->ok || sub_layers > 6) return kHevcMalformed;
  uint8_t profile = 0, level = 0, tier = 0;
  if (hevc_parse_profile_tier_level(r, sub_layers, &profile, &level, &tier) == kHevcMalformed) {
    return kHevcMalformed;
  }
  const uint32_t all = rbsp_read_bits(r, 1);
  for (uint32_t i = all ? 0 : sub_layers; i <= sub_layers; ++i) {
    const uint32_t buffering = rbsp_read_ue(r);
    const uint32_t reorder = rbsp_read_ue(r);
    rbsp_read_ue(r);
    if (!r->ok || buffering > 15 || reorder > buffering) return kHevcMalformed;
  }
  p->vps_table[id].present = 1;
  p->vps_table[id].vps_max_sub_layers_minus1 = static_cast<uint8_t>(sub_layers);
  return kHevcOk;
}

}  // namespace

void hevc_sps_clear(HevcSps* sps) {
  std::memset(sps, 0, sizeof(*sps));
  sps->colour_primaries = 2;
  sps->transfer_characteristics = 2;
  sps->matrix_coeffs = 2;
}

const uint8_t* hevc_default_scaling_list(uint32_t size_id, uint32_t matrix_id) {
  if (size_id == 0) return kFlat;
  return matrix_id < 3 ? kDefaultIntra : kDefaultInter;
}

void hevc_fill_default_scaling_lists(HevcScalingLists* lists, bool flat) {
  std::memset(lists, 0, sizeof(*lists));
  for (uint32_t size = 0; size < 4; ++size) {
    for (uint32_t m = 0; m < 6; m += size == 3 ? 3 : 1) {
      const uint8_t* src = flat ? kFlat : hevc_default_scaling_list(size, m);
      std::memcpy(lists->lists[size][m], src, size == 0 ? 16 : 64);
      if (size >= 2) lists->dc[size - 2][m] = 16;
    }
  }
}

bool hevc_scaling_lists_equal(const HevcScalingLists* a, const HevcScalingLists* b) {
  return std::memcmp(a, b, sizeof(*a)) == 0;
}

bool hevc_rps_equal(const HevcShortTermRps* a, const HevcShortTermRps* b) {
  if (a->num_negative_pics != b->num_negative_pics || a->num_positive_pics != b->num_positive_pics ||
      a->used_by_curr_pic_s0 != b->used_by_curr_pic_s0 || a->used_by_curr_pic_s1 != b->used_by_curr_pic_s1 ||
      a->num_delta_pocs_of_ref != b->num_delta_pocs_of_ref) {
    return false;
  }
  for (int i = 0; i < 16; ++i) {
    if (a->delta_poc_s0[i] != b->delta_poc_s0[i] || a->delta_poc_s1[i] != b->delta_poc_s1[i]) return false;
  }
  return true;
}

bool hevc_sps_equal(const HevcSps* a, const HevcSps* b) {
  // Every field up to the lists is a plain byte-comparable value; the record
  // is cleared before each parse so padding is zero in both.
  if (std::memcmp(a, b, offsetof(HevcSps, scaling)) != 0) return false;
  if (!hevc_scaling_lists_equal(&a->scaling, &b->scaling)) return false;
  for (uint32_t i = 0; i < kHevcMaxStRps; ++i) {
    if (!hevc_rps_equal(&a->st_rps[i], &b->st_rps[i])) return false;
  }
  return true;
}

void hevc_parser_construct(HevcParser* p) {
  std::memset(p, 0, sizeof(*p));
}

bool hevc_parser_init(HevcParser* p, core::Arena* arena) {
  if (p->sps_table != nullptr || arena == nullptr || arena->frozen) return false;
  HevcVps* vps = core::arena_alloc_array<HevcVps>(arena, kHevcVpsSlots);
  HevcSps* sps = core::arena_alloc_array<HevcSps>(arena, kHevcSpsSlots + 1);
  HevcPps* pps = core::arena_alloc_array<HevcPps>(arena, kHevcPpsSlots + 1);
  HevcPicture* picture = core::arena_alloc_array<HevcPicture>(arena, 1);
  HevcRefEntry* dpb = core::arena_alloc_array<HevcRefEntry>(arena, kHevcDpbSize);
  HevcSliceHeader* headers = core::arena_alloc_array<HevcSliceHeader>(arena, 2);
  if (!vps || !sps || !pps || !picture || !dpb || !headers) return false;
  hevc_parser_construct(p);
  std::memset(vps, 0, sizeof(HevcVps) * kHevcVpsSlots);
  for (uint32_t i = 0; i <= kHevcSpsSlots; ++i) hevc_sps_clear(&sps[i]);
  for (uint32_t i = 0; i <= kHevcPpsSlots; ++i) pps_clear(&pps[i]);
  hevc_picture_reset(picture);
  std::memset(dpb, 0, sizeof(HevcRefEntry) * kHevcDpbSize);
  hevc_slice_header_clear(&headers[0]);
  hevc_slice_header_clear(&headers[1]);
  p->vps_table = vps;
  p->sps_table = sps;
  p->sps_scratch = &sps[kHevcSpsSlots];
  p->pps_table = pps;
  p->pps_scratch = &pps[kHevcPpsSlots];
  p->picture = picture;
  p->dpb = dpb;
  p->first_header = &headers[0];
  p->later_header = &headers[1];
  return true;
}

const HevcSps* hevc_parser_first_sps(const HevcParser* p) {
  if (p->sps_table == nullptr) return nullptr;
  for (uint32_t i = 0; i < kHevcSpsSlots; ++i) {
    if (p->sps_table[i].present) return &p->sps_table[i];
  }
  return nullptr;
}

HevcParseResult hevc_parse_parameter_set(HevcParser* p, HevcNalUnit nal) {
  if (p->sps_table == nullptr || p->picture_in_progress || nal.data == nullptr || nal.size < 2) {
    return kHevcMalformed;
  }
  if ((nal.data[0] & 0x80) != 0 || (nal.data[1] & 7) == 0) return kHevcMalformed;
  const uint32_t layer = ((nal.data[0] & 1u) << 5) | (nal.data[1] >> 3);
  if (layer != 0) return kHevcOk;
  const uint32_t type = (nal.data[0] >> 1) & 63;
  if (type >= 32 && type <= 34) return hevc_parse_parameter_nal(p, nal);
  if (type == 39 || type == 40) return kHevcOk;
  return kHevcUnsupported;
}

HevcParseResult hevc_parse_parameter_nal(HevcParser* p, HevcNalUnit nal) {
  if (nal.size < 2) return kHevcMalformed;
  RbspReader r;
  rbsp_reader_init(&r, nal.data + 2, nal.size - 2);
  switch ((nal.data[0] >> 1) & 63) {
    case 32: return parse_vps(p, &r);
    case 33: return hevc_parse_sps(p, &r);
    case 34: return hevc_parse_pps(p, &r);
    default: return kHevcUnsupported;
  }
}

HevcParseResult hevc_parse_profile_tier_level(RbspReader* r, uint32_t n, uint8_t* profile_idc, uint8_t* level_idc,
                                              uint8_t* tier_flag) {
  const uint32_t space = rbsp_read_bits(r, 2);
  *tier_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  *profile_idc = static_cast<uint8_t>(rbsp_read_bits(r, 5));
  const uint32_t compatibility = rbsp_read_bits(r, 32);
  skip_bits(r, 48);
  *level_idc = static_cast<uint8_t>(rbsp_read_bits(r, 8));
  uint32_t profile_present = 0, level_present = 0;
  for (uint32_t i = 0; i < n; ++i) {
    profile_present |= rbsp_read_bits(r, 1) << i;
    level_present |= rbsp_read_bits(r, 1) << i;
  }
  if (n > 0) skip_bits(r, 2 * (8 - n));
  for (uint32_t i = 0; i < n; ++i) {
    if (profile_present & (1u << i)) skip_bits(r, 88);
    if (level_present & (1u << i)) skip_bits(r, 8);
  }
  if (!r->ok) return kHevcMalformed;
  if (space != 0) return kHevcUnsupported;
  // Main or Main 10, or a stream that declares itself decodable as one.
  if (*profile_idc != 1 && *profile_idc != 2 && (compatibility & 0x60000000u) == 0) return kHevcUnsupported;
  return kHevcOk;
}

bool hevc_skip_hrd(RbspReader* r, bool common, uint32_t n) {
  uint32_t nal = 0, vcl = 0, sub_pic = 0;
  if (common) {
    nal = rbsp_read_bits(r, 1);
    vcl = rbsp_read_bits(r, 1);
    if (nal || vcl) {
      sub_pic = rbsp_read_bits(r, 1);
      if (sub_pic) rbsp_read_bits(r, 19);
      rbsp_read_bits(r, 8);
      if (sub_pic) rbsp_read_bits(r, 4);
      rbsp_read_bits(r, 15);
    }
  }
  for (uint32_t i = 0; i <= n && r->ok; ++i) {
    uint32_t fixed = rbsp_read_bits(r, 1);
    if (!fixed) fixed = rbsp_read_bits(r, 1);
    uint32_t low_delay = 0;
    if (fixed) {
      if (rbsp_read_ue(r) > 2047) return false;
    } else {
      low_delay = rbsp_read_bits(r, 1);
    }
    uint32_t cpb_cnt_minus1 = 0;
    if (!low_delay) {
      cpb_cnt_minus1 = rbsp_read_ue(r);
      if (cpb_cnt_minus1 > 31) return false;
    }
    const uint32_t kinds = nal + vcl;
    for (uint32_t k = 0; k < kinds; ++k) {
      for (uint32_t c = 0; c <= cpb_cnt_minus1 && r->ok; ++c) {
        rbsp_read_ue(r);
        rbsp_read_ue(r);
        if (sub_pic) {
          rbsp_read_ue(r);
          rbsp_read_ue(r);
        }
        rbsp_read_bits(r, 1);
      }
    }
  }
  return r->ok != 0;
}

HevcParseResult hevc_parse_vui(RbspReader* r, HevcSps* s) {
  if (rbsp_read_bits(r, 1)) {
    const uint32_t idc = rbsp_read_bits(r, 8);
    s->sar_width = 0;
    s->sar_height = 0;
    if (idc == 255) {
      const uint32_t w = rbsp_read_bits(r, 16);
      const uint32_t h = rbsp_read_bits(r, 16);
      if (w != 0 && h != 0) {
        s->sar_width = static_cast<uint16_t>(w);
        s->sar_height = static_cast<uint16_t>(h);
      }
    } else if (idc >= 1 && idc <= 16) {
      s->sar_width = kHevcSampleAspect[idc - 1][0];
      s->sar_height = kHevcSampleAspect[idc - 1][1];
    }
  }
  if (rbsp_read_bits(r, 1)) rbsp_read_bits(r, 1);
  if (rbsp_read_bits(r, 1)) {
    rbsp_read_bits(r, 3);
    s->video_full_range_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
    s->video_signal_type_present = 1;
    if (rbsp_read_bits(r, 1)) {
      s->colour_primaries = static_cast<uint8_t>(rbsp_read_bits(r, 8));
      s->transfer_characteristics = static_cast<uint8_t>(rbsp_read_bits(r, 8));
      s->matrix_coeffs = static_cast<uint8_t>(rbsp_read_bits(r, 8));
      s->colour_description_present = 1;
    }
  }
  if (rbsp_read_bits(r, 1)) {
    const uint32_t top = rbsp_read_ue(r);
    const uint32_t bottom = rbsp_read_ue(r);
    if (top > 5 || bottom > 5) return kHevcMalformed;
  }
  rbsp_read_bits(r, 1);  // neutral_chroma_indication_flag
  const uint32_t field_seq = rbsp_read_bits(r, 1);
  if (!r->ok) return kHevcMalformed;
  if (field_seq) return kHevcUnsupported;
  rbsp_read_bits(r, 1);  // frame_field_info_present_flag
  if (rbsp_read_bits(r, 1)) {
    for (int i = 0; i < 4; ++i) rbsp_read_ue(r);
  }
  if (rbsp_read_bits(r, 1)) {
    const uint32_t units = rbsp_read_bits(r, 32);
    const uint32_t scale = rbsp_read_bits(r, 32);
    if (!r->ok || units == 0 || scale == 0) return kHevcMalformed;
    if (rbsp_read_bits(r, 1)) rbsp_read_ue(r);
    if (rbsp_read_bits(r, 1) && !hevc_skip_hrd(r, true, s->sps_max_sub_layers_minus1)) return kHevcMalformed;
  }
  if (rbsp_read_bits(r, 1)) {
    rbsp_read_bits(r, 3);
    if (rbsp_read_ue(r) > 4095) return kHevcMalformed;
    if (rbsp_read_ue(r) > 16 || rbsp_read_ue(r) > 16) return kHevcMalformed;
    if (rbsp_read_ue(r) > 15 || rbsp_read_ue(r) > 15) return kHevcMalformed;
  }
  return r->ok ? kHevcOk : kHevcMalformed;
}

bool hevc_parse_scaling_list_data(RbspReader* r, HevcScalingLists* out) {
  for (uint32_t size = 0; size < 4; ++size) {
    const uint32_t step = size == 3 ? 3 : 1;
    const uint32_t coefficients = size == 0 ? 16 : 64;
    for (uint32_t m = 0; m < 6; m += step) {
      uint8_t* list = out->lists[size][m];
      if (!rbsp_read_bits(r, 1)) {
        const uint32_t delta = rbsp_read_ue(r);
        if (!r->ok || delta > m / step) return false;
        if (delta == 0) {
          std::memcpy(list, hevc_default_scaling_list(size, m), coefficients);
          if (size >= 2) out->dc[size - 2][m] = 16;
        } else {
          const uint32_t ref = m - delta * step;
          std::memcpy(list, out->lists[size][ref], coefficients);
          if (size >= 2) out->dc[size - 2][m] = out->dc[size - 2][ref];
        }
        continue;
      }
      int32_t next = 8;
      if (size >= 2) {
        const int32_t dc = rbsp_read_se(r);
        if (!hevc_in_range(dc, -7, 247)) return false;
        next = dc + 8;
        out->dc[size - 2][m] = static_cast<uint8_t>(next);
      }
      for (uint32_t i = 0; i < coefficients; ++i) {
        const int32_t delta = rbsp_read_se(r);
        if (!r->ok || !hevc_in_range(delta, -128, 127)) return false;
        next = (next + delta + 256) % 256;
        if (next == 0) return false;
        list[i] = static_cast<uint8_t>(next);
      }
    }
  }
  return r->ok != 0;
}

bool hevc_parse_st_rps(RbspReader* r, uint32_t index, uint32_t count, uint32_t bound, const HevcShortTermRps* sets,
                       HevcShortTermRps* out) {
  std::memset(out, 0, sizeof(*out));
  const uint32_t predicted = index > 0 ? rbsp_read_bits(r, 1) : 0;
  if (predicted) {
    uint32_t delta_idx = 1;
    if (index == count) {
      const uint32_t minus1 = rbsp_read_ue(r);
      if (!r->ok || minus1 >= index) return false;
      delta_idx = minus1 + 1;
    }
    const HevcShortTermRps* ref = &sets[index - delta_idx];
    const uint32_t sign = rbsp_read_bits(r, 1);
    const uint32_t abs_minus1 = rbsp_read_ue(r);
    if (!r->ok || abs_minus1 > 32767) return false;
    const int32_t delta_rps = (1 - 2 * static_cast<int32_t>(sign)) * static_cast<int32_t>(abs_minus1 + 1);
    const uint32_t ref_neg = ref->num_negative_pics, ref_pos = ref->num_positive_pics;
    const uint32_t ref_total = ref_neg + ref_pos;
    uint8_t used[33] = {};
    uint8_t use_delta[33] = {};
    for (uint32_t j = 0; j <= ref_total; ++j) {
      used[j] = static_cast<uint8_t>(rbsp_read_bits(r, 1));
      use_delta[j] = used[j] ? 1 : static_cast<uint8_t>(rbsp_read_bits(r, 1));
    }
    if (!r->ok) return false;
    uint32_t n = 0;
    auto add_s0 = [&](int32_t d, uint8_t u) {
      if (n == 16) return false;
      out->delta_poc_s0[n] = d;
      if (u) out->used_by_curr_pic_s0 |= static_cast<uint16_t>(1u << n);
      ++n;
      return true;
    };
    for (uint32_t j = ref_pos; j-- > 0;) {
      const int32_t d = ref->delta_poc_s1[j] + delta_rps;
      if (d < 0 && use_delta[ref_neg + j] && !add_s0(d, used[ref_neg + j])) return false;
    }
    if (delta_rps < 0 && use_delta[ref_total] && !add_s0(delta_rps, used[ref_total])) return false;
    for (uint32_t j = 0; j < ref_neg; ++j) {
      const int32_t d = ref->delta_poc_s0[j] + delta_rps;
      if (d < 0 && use_delta[j] && !add_s0(d, used[j])) return false;
    }
    out->num_negative_pics = static_cast<uint8_t>(n);
    n = 0;
    auto add_s1 = [&](int32_t d, uint8_t u) {
      if (n == 16) return false;
      out->delta_poc_s1[n] = d;
      if (u) out->used_by_curr_pic_s1 |= static_cast<uint16_t>(1u << n);
      ++n;
      return true;
    };
    for (uint32_t j = ref_neg; j-- > 0;) {
      const int32_t d = ref->delta_poc_s0[j] + delta_rps;
      if (d > 0 && use_delta[j] && !add_s1(d, used[j])) return false;
    }
    if (delta_rps > 0 && use_delta[ref_total] && !add_s1(delta_rps, used[ref_total])) return false;
    for (uint32_t j = 0; j < ref_pos; ++j) {
      const int32_t d = ref->delta_poc_s1[j] + delta_rps;
      if (d > 0 && use_delta[ref_neg + j] && !add_s1(d, used[ref_neg + j])) return false;
    }
    out->num_positive_pics = static_cast<uint8_t>(n);
    out->num_delta_pocs_of_ref = static_cast<uint8_t>(ref_total);
  } else {
    const uint32_t neg = rbsp_read_ue(r);
    if (!r->ok || neg > bound) return false;
    const uint32_t pos = rbsp_read_ue(r);
    if (!r->ok || pos > bound - neg) return false;
    int32_t poc = 0;
    for (uint32_t i = 0; i < neg; ++i) {
      const uint32_t delta = rbsp_read_ue(r);
      if (delta > 32767) return false;
      poc -= static_cast<int32_t>(delta + 1);
      out->delta_poc_s0[i] = poc;
      if (rbsp_read_bits(r, 1)) out->used_by_curr_pic_s0 |= static_cast<uint16_t>(1u << i);
    }
    poc = 0;
    for (uint32_t i = 0; i < pos; ++i) {
      const uint32_t delta = rbsp_read_ue(r);
      if (delta > 32767) return false;
      poc += static_cast<int32_t>(delta + 1);
      out->delta_poc_s1[i] = poc;
      if (rbsp_read_bits(r, 1)) out->used_by_curr_pic_s1 |= static_cast<uint16_t>(1u << i);
    }
    out->num_negative_pics = static_cast<uint8_t>(neg);
    out->num_positive_pics = static_cast<uint8_t>(pos);
  }
  return r->ok && uint32_t{out->num_negative_pics} + out->num_positive_pics <= bound;
}

HevcParseResult hevc_parse_sps(HevcParser* p, RbspReader* r) {
  HevcSps* s = p->sps_scratch;
  hevc_sps_clear(s);
  s->sps_video_parameter_set_id = static_cast<uint8_t>(rbsp_read_bits(r, 4));
  const uint32_t sub_layers = rbsp_read_bits(r, 3);
  rbsp_read_bits(r, 1);
  if (!r->ok || sub_layers > 6) return kHevcMalformed;
  s->sps_max_sub_layers_minus1 = static_cast<uint8_t>(sub_layers);
  const HevcParseResult ptl =
      hevc_parse_profile_tier_level(r, sub_layers, &s->general_profile_idc, &s->general_level_idc, &s->general_tier_flag);
  if (ptl != kHevcOk) return ptl;
  const uint32_t id = rbsp_read_ue(r);
  const uint32_t chroma = rbsp_read_ue(r);
  if (!r->ok || id > 15 || chroma > 3) return kHevcMalformed;
  if (chroma != 1) return kHevcUnsupported;
  const uint32_t width = rbsp_read_ue(r);
  const uint32_t height = rbsp_read_ue(r);
  if (!r->ok || width == 0 || height == 0) return kHevcMalformed;
  if (width > 8192 || height > 8192) return kHevcUnsupported;
  s->pic_width_in_luma_samples = static_cast<uint16_t>(width);
  s->pic_height_in_luma_samples = static_cast<uint16_t>(height);
  uint64_t left = 0, right = 0, top = 0, bottom = 0;
  if (rbsp_read_bits(r, 1)) {
    left = rbsp_read_ue(r);
    right = rbsp_read_ue(r);
    top = rbsp_read_ue(r);
    bottom = rbsp_read_ue(r);
  }
  if (!r->ok || 2 * (left + right) >= width || 2 * (top + bottom) >= height) return kHevcMalformed;
  s->crop_left = static_cast<uint16_t>(2 * left);
  s->crop_top = static_cast<uint16_t>(2 * top);
  s->crop_right = static_cast<uint16_t>(width - 2 * right);
  s->crop_bottom = static_cast<uint16_t>(height - 2 * bottom);
  const uint32_t depth_luma = rbsp_read_ue(r);
  const uint32_t depth_chroma = rbsp_read_ue(r);
  const uint32_t lsb_minus4 = rbsp_read_ue(r);
  if (!r->ok || depth_luma > 8 || depth_chroma > 8 || lsb_minus4 > 12) return kHevcMalformed;
  if (depth_luma != depth_chroma || (depth_luma != 0 && depth_luma != 2)) return kHevcUnsupported;
  s->bit_depth_luma_minus8 = static_cast<uint8_t>(depth_luma);
  s->bit_depth_chroma_minus8 = static_cast<uint8_t>(depth_chroma);
  s->log2_max_pic_order_cnt_lsb = static_cast<uint8_t>(lsb_minus4 + 4);
  const uint32_t all = rbsp_read_bits(r, 1);
  for (uint32_t i = all ? 0 : sub_layers; i <= sub_layers; ++i) {
    const uint32_t buffering = rbsp_read_ue(r);
    const uint32_t reorder = rbsp_read_ue(r);
    rbsp_read_ue(r);
    if (!r->ok || buffering > 15 || reorder > buffering) return kHevcMalformed;
    s->sps_max_dec_pic_buffering_minus1 = static_cast<uint8_t>(buffering);
    s->sps_max_num_reorder_pics = static_cast<uint8_t>(reorder);
  }
  const uint32_t min_cb_minus3 = rbsp_read_ue(r);
  const uint32_t diff_cb = rbsp_read_ue(r);
  const uint32_t min_tb_minus2 = rbsp_read_ue(r);
  const uint32_t diff_tb = rbsp_read_ue(r);
  const uint32_t depth_inter = rbsp_read_ue(r);
  const uint32_t depth_intra = rbsp_read_ue(r);
  if (!r->ok || min_cb_minus3 > 3 || diff_cb > 3 || min_tb_minus2 > 3 || diff_tb > 3 || depth_inter > 4 ||
      depth_intra > 4) {
    return kHevcMalformed;
  }
  const uint32_t min_cb = min_cb_minus3 + 3, ctb = min_cb + diff_cb;
  const uint32_t min_tb = min_tb_minus2 + 2, max_tb = min_tb + diff_tb;
  if (ctb < 4 || ctb > 6 || min_tb >= min_cb || max_tb > min_u32(ctb, 5) || depth_inter > ctb - min_tb ||
      depth_intra > ctb - min_tb || width % (1u << min_cb) != 0 || height % (1u << min_cb) != 0) {
    return kHevcMalformed;
  }
  s->log2_min_luma_coding_block_size_minus3 = static_cast<uint8_t>(min_cb_minus3);
  s->log2_diff_max_min_luma_coding_block_size = static_cast<uint8_t>(diff_cb);
  s->log2_min_luma_transform_block_size_minus2 = static_cast<uint8_t>(min_tb_minus2);
  s->log2_diff_max_min_luma_transform_block_size = static_cast<uint8_t>(diff_tb);
  s->max_transform_hierarchy_depth_inter = static_cast<uint8_t>(depth_inter);
  s->max_transform_hierarchy_depth_intra = static_cast<uint8_t>(depth_intra);
  s->scaling_list_enabled_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  if (!s->scaling_list_enabled_flag) {
    hevc_fill_default_scaling_lists(&s->scaling, true);
  } else {
    hevc_fill_default_scaling_lists(&s->scaling, false);
    if (rbsp_read_bits(r, 1) && !hevc_parse_scaling_list_data(r, &s->scaling)) return kHevcMalformed;
  }
  s->amp_enabled_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  s->sample_adaptive_offset_enabled_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  s->pcm_enabled_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  if (s->pcm_enabled_flag) {
    const uint32_t pcm_luma = rbsp_read_bits(r, 4);
    const uint32_t pcm_chroma = rbsp_read_bits(r, 4);
    const uint32_t pcm_min_minus3 = rbsp_read_ue(r);
    const uint32_t pcm_diff = rbsp_read_ue(r);
    if (!r->ok || pcm_luma > depth_luma + 7 || pcm_chroma > depth_chroma + 7 || pcm_min_minus3 > 2 ||
        pcm_diff > 2 || pcm_min_minus3 + 3 < min_u32(min_cb, 5) || pcm_min_minus3 + 3 + pcm_diff > min_u32(ctb, 5)) {
      return kHevcMalformed;
    }
    s->pcm_sample_bit_depth_luma_minus1 = static_cast<uint8_t>(pcm_luma);
    s->pcm_sample_bit_depth_chroma_minus1 = static_cast<uint8_t>(pcm_chroma);
    s->log2_min_pcm_luma_coding_block_size_minus3 = static_cast<uint8_t>(pcm_min_minus3);
    s->log2_diff_max_min_pcm_luma_coding_block_size = static_cast<uint8_t>(pcm_diff);
    s->pcm_loop_filter_disabled_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  }
  const uint32_t sets = rbsp_read_ue(r);
  if (!r->ok || sets > kHevcMaxStRps) return kHevcMalformed;
  s->num_short_term_ref_pic_sets = static_cast<uint8_t>(sets);
  for (uint32_t i = 0; i < sets; ++i) {
    if (!hevc_parse_st_rps(r, i, sets, s->sps_max_dec_pic_buffering_minus1, s->st_rps, &s->st_rps[i])) {
      return kHevcMalformed;
    }
  }
  s->long_term_ref_pics_present_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  if (s->long_term_ref_pics_present_flag) {
    const uint32_t lt = rbsp_read_ue(r);
    if (!r->ok || lt > 32) return kHevcMalformed;
    s->num_long_term_ref_pics_sps = static_cast<uint8_t>(lt);
    for (uint32_t i = 0; i < lt; ++i) {
      s->lt_ref_pic_poc_lsb_sps[i] = static_cast<uint16_t>(rbsp_read_bits(r, s->log2_max_pic_order_cnt_lsb));
      if (rbsp_read_bits(r, 1)) s->used_by_curr_pic_lt_sps_flags |= 1u << i;
    }
  }
  s->sps_temporal_mvp_enabled_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  s->strong_intra_smoothing_enabled_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  s->vui_flag_bit_position = static_cast<uint32_t>(r->bit_count);
  if (rbsp_read_bits(r, 1)) {
    const HevcParseResult vui = hevc_parse_vui(r, s);
    if (vui != kHevcOk) return vui;
  }
  s->extension_flag_bit_position = static_cast<uint32_t>(r->bit_count);
  if (rbsp_read_bits(r, 1)) {
    const uint32_t range = rbsp_read_bits(r, 1);
    const uint32_t multilayer = rbsp_read_bits(r, 1);
    const uint32_t three_d = rbsp_read_bits(r, 1);
    const uint32_t scc = rbsp_read_bits(r, 1);
    const uint32_t more = rbsp_read_bits(r, 4);
    if (!r->ok) return kHevcMalformed;
    if (range || three_d || scc) return kHevcUnsupported;
    if (multilayer) rbsp_read_bits(r, 1);
    if (more != 0) {
      if (!r->ok) return kHevcMalformed;
    } else if (!rbsp_trailing_ok(r)) {
      return kHevcMalformed;
    }
  } else if (!rbsp_trailing_ok(r)) {
    return kHevcMalformed;
  }
  s->present = 1;
  HevcSps* slot = &p->sps_table[id];
  if (p->started && id == p->active_sps_id) {
    s->sar_width = slot->sar_width;
    s->sar_height = slot->sar_height;
    if (hevc_sps_equal(s, slot)) return kHevcOk;
    p->refused_width = s->pic_width_in_luma_samples;
    p->refused_height = s->pic_height_in_luma_samples;
    return kHevcUnsupported;
  }
  // memcpy keeps the cleared padding, which hevc_sps_equal compares.
  std::memcpy(slot, s, sizeof(HevcSps));
  return kHevcOk;
}

HevcParseResult hevc_parse_pps(HevcParser* p, RbspReader* r) {
  HevcPps* c = p->pps_scratch;
  pps_clear(c);
  const uint32_t id = rbsp_read_ue(r);
  const uint32_t sps_id = rbsp_read_ue(r);
  if (!r->ok || id > 63 || sps_id > 15) return kHevcMalformed;
  c->pps_seq_parameter_set_id = static_cast<uint8_t>(sps_id);
  c->dependent_slice_segments_enabled_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  c->output_flag_present_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  c->num_extra_slice_header_bits = static_cast<uint8_t>(rbsp_read_bits(r, 3));
  c->sign_data_hiding_enabled_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  c->cabac_init_present_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  const uint32_t l0 = rbsp_read_ue(r);
  const uint32_t l1 = rbsp_read_ue(r);
  const int32_t qp = rbsp_read_se(r);
  if (!r->ok || l0 > 14 || l1 > 14 || !hevc_in_range(qp, -38, 25)) return kHevcMalformed;
  c->num_ref_idx_l0_default_active_minus1 = static_cast<uint8_t>(l0);
  c->num_ref_idx_l1_default_active_minus1 = static_cast<uint8_t>(l1);
  c->init_qp_minus26 = static_cast<int8_t>(qp);
  c->constrained_intra_pred_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  c->transform_skip_enabled_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  c->cu_qp_delta_enabled_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  if (c->cu_qp_delta_enabled_flag) {
    const uint32_t depth = rbsp_read_ue(r);
    if (depth > 3) return kHevcMalformed;
    c->diff_cu_qp_delta_depth = static_cast<uint8_t>(depth);
  }
  const int32_t cb = rbsp_read_se(r);
  const int32_t cr = rbsp_read_se(r);
  if (!r->ok || !hevc_in_range(cb, -12, 12) || !hevc_in_range(cr, -12, 12)) return kHevcMalformed;
  c->pps_cb_qp_offset = static_cast<int8_t>(cb);
  c->pps_cr_qp_offset = static_cast<int8_t>(cr);
  c->pps_slice_chroma_qp_offsets_present_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  c->weighted_pred_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  c->weighted_bipred_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  c->transquant_bypass_enabled_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  c->tiles_enabled_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  c->entropy_coding_sync_enabled_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  if (c->tiles_enabled_flag) {
    const uint32_t cols = rbsp_read_ue(r);
    const uint32_t rows = rbsp_read_ue(r);
    if (!r->ok || (cols == 0 && rows == 0)) return kHevcMalformed;
    if (cols > 19 || rows > 21) return kHevcUnsupported;
    c->num_tile_columns_minus1 = static_cast<uint8_t>(cols);
    c->num_tile_rows_minus1 = static_cast<uint8_t>(rows);
    c->uniform_spacing_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
    if (!c->uniform_spacing_flag) {
      for (uint32_t i = 0; i < cols; ++i) {
        const uint32_t w = rbsp_read_ue(r);
        if (w > 511) return kHevcMalformed;
        c->column_width_minus1[i] = static_cast<uint16_t>(w);
      }
      for (uint32_t i = 0; i < rows; ++i) {
        const uint32_t h = rbsp_read_ue(r);
        if (h > 511) return kHevcMalformed;
        c->row_height_minus1[i] = static_cast<uint16_t>(h);
      }
    }
    c->loop_filter_across_tiles_enabled_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  }
  c->pps_loop_filter_across_slices_enabled_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  if (rbsp_read_bits(r, 1)) {  // deblocking_filter_control_present_flag
    c->deblocking_filter_override_enabled_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
    c->pps_deblocking_filter_disabled_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
    if (!c->pps_deblocking_filter_disabled_flag) {
      const int32_t beta = rbsp_read_se(r);
      const int32_t tc = rbsp_read_se(r);
      if (!hevc_in_range(beta, -6, 6) || !hevc_in_range(tc, -6, 6)) return kHevcMalformed;
      c->pps_beta_offset_div2 = static_cast<int8_t>(beta);
      c->pps_tc_offset_div2 = static_cast<int8_t>(tc);
    }
  }
  c->pps_scaling_list_data_present_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  if (c->pps_scaling_list_data_present_flag) {
    hevc_fill_default_scaling_lists(&c->scaling, false);
    if (!hevc_parse_scaling_list_data(r, &c->scaling)) return kHevcMalformed;
  }
  c->lists_modification_present_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  const uint32_t merge = rbsp_read_ue(r);
  if (!r->ok || merge > 4) return kHevcMalformed;
  c->log2_parallel_merge_level_minus2 = static_cast<uint8_t>(merge);
  c->slice_segment_header_extension_present_flag = static_cast<uint8_t>(rbsp_read_bits(r, 1));
  if (rbsp_read_bits(r, 1)) {
    const uint32_t extensions = rbsp_read_bits(r, 4);
    const uint32_t more = rbsp_read_bits(r, 4);
    if (!r->ok) return kHevcMalformed;
    if (extensions != 0) return kHevcUnsupported;
    if (more == 0 && !rbsp_trailing_ok(r)) return kHevcMalformed;
  } else if (!rbsp_trailing_ok(r)) {
    return kHevcMalformed;
  }
  c->present = 1;
  p->pps_table[id] = *c;
  return kHevcOk;
}

HevcParseResult hevc_activate_pps(HevcParser* p, uint32_t pps_id) {
  if (pps_id >= kHevcPpsSlots || !p->pps_table[pps_id].present) return kHevcMalformed;
  const HevcPps* pps = &p->pps_table[pps_id];
  const HevcSps* sps = &p->sps_table[pps->pps_seq_parameter_set_id];
  if (!sps->present) return kHevcMalformed;
  if (p->started && pps->pps_seq_parameter_set_id != p->active_sps_id) {
    p->refused_width = sps->pic_width_in_luma_samples;
    p->refused_height = sps->pic_height_in_luma_samples;
    return kHevcUnsupported;
  }
  const uint32_t ctb = sps->log2_min_luma_coding_block_size_minus3 + 3u + sps->log2_diff_max_min_luma_coding_block_size;
  if (pps->init_qp_minus26 < -(26 + 6 * int32_t{sps->bit_depth_luma_minus8}) ||
      pps->diff_cu_qp_delta_depth > sps->log2_diff_max_min_luma_coding_block_size ||
      pps->log2_parallel_merge_level_minus2 + 2u > ctb ||
      (pps->pps_scaling_list_data_present_flag && !sps->scaling_list_enabled_flag)) {
    return kHevcMalformed;
  }
  if (pps->tiles_enabled_flag) {
    const uint32_t size = 1u << ctb;
    const uint32_t width_ctbs = (sps->pic_width_in_luma_samples + size - 1) / size;
    const uint32_t height_ctbs = (sps->pic_height_in_luma_samples + size - 1) / size;
    if (pps->num_tile_columns_minus1 >= width_ctbs || pps->num_tile_rows_minus1 >= height_ctbs) return kHevcMalformed;
    if (!pps->uniform_spacing_flag) {
      uint32_t sum_w = 0, sum_h = 0;
      for (uint32_t i = 0; i < pps->num_tile_columns_minus1; ++i) sum_w += pps->column_width_minus1[i] + 1u;
      for (uint32_t i = 0; i < pps->num_tile_rows_minus1; ++i) sum_h += pps->row_height_minus1[i] + 1u;
      if (sum_w >= width_ctbs || sum_h >= height_ctbs) return kHevcMalformed;
    }
  }
  HevcPicture* pic = p->picture;
  pic->sps = sps;
  pic->pps = pps;
  pic->pps_id = pps_id;
  return kHevcOk;
}

}  // namespace media::video
