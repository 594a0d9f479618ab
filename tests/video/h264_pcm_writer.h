// Writes H.264 streams the CPU decoder handles: CAVLC Baseline, I slices of
// I_PCM macroblocks and P slices of skip runs mixed with I_PCM macroblocks.
// The deblocking filter is switched off in every slice
// (disable_deblocking_filter_idc 1) so any standard decoder reproduces the
// samples exactly. Picture order is type 2, so output order is decode order.
// Reusable by every suite that needs such a stream.
#pragma once
#include <cstdint>
#include <vector>

#include "tests/video/bit_writer.h"

namespace media::test {

struct PcmStreamConfig {
  uint32_t width_mbs = 4;
  uint32_t height_mbs = 3;
  uint32_t max_num_ref_frames = 1;
  uint32_t crop_right = 0;   // frame cropping, in units of 2 luma samples
  uint32_t crop_bottom = 0;
};

// A whole 4:2:0 picture in raster order (no padding).
struct PcmPlanes {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> y, u, v;
  void resize(uint32_t w, uint32_t h) {
    width = w;
    height = h;
    y.assign(size_t{w} * h, 0);
    u.assign(size_t{w / 2} * (h / 2), 0);
    v.assign(size_t{w / 2} * (h / 2), 0);
  }
};

inline std::vector<uint8_t> pcm_write_sps(const PcmStreamConfig& c) {
  BitWriter w;
  w.put(66, 8);    // profile_idc: Baseline
  w.put(0xC0, 8);  // constraint_set0/1
  w.put(30, 8);    // level_idc
  w.ue(0);         // seq_parameter_set_id
  w.ue(0);         // log2_max_frame_num_minus4
  w.ue(2);         // pic_order_cnt_type
  w.ue(c.max_num_ref_frames);
  w.put(0, 1);  // gaps_in_frame_num_value_allowed_flag
  w.ue(c.width_mbs - 1);
  w.ue(c.height_mbs - 1);
  w.put(1, 1);  // frame_mbs_only_flag
  w.put(1, 1);  // direct_8x8_inference_flag
  const bool crop = c.crop_right != 0 || c.crop_bottom != 0;
  w.put(crop ? 1 : 0, 1);  // frame_cropping_flag
  if (crop) {
    w.ue(0);
    w.ue(c.crop_right);
    w.ue(0);
    w.ue(c.crop_bottom);
  }
  w.put(0, 1);  // vui_parameters_present_flag
  w.trailing();
  return make_nal({0x67}, w);
}

inline std::vector<uint8_t> pcm_write_pps() {
  BitWriter w;
  w.ue(0);      // pic_parameter_set_id
  w.ue(0);      // seq_parameter_set_id
  w.put(0, 1);  // entropy_coding_mode_flag: CAVLC
  w.put(0, 1);  // bottom_field_pic_order_in_frame_present_flag
  w.ue(0);      // num_slice_groups_minus1
  w.ue(0);
  w.ue(0);
  w.put(0, 1);  // weighted_pred_flag
  w.put(0, 2);  // weighted_bipred_idc
  w.se(0);
  w.se(0);
  w.se(0);
  w.put(1, 1);  // deblocking_filter_control_present_flag
  w.put(0, 1);
  w.put(0, 1);
  w.trailing();
  return make_nal({0x68}, w);
}

inline void pcm_write_macroblock(BitWriter* w, const PcmPlanes& p, uint32_t width_mbs, uint32_t mb) {
  const uint32_t x = 16 * (mb % width_mbs), y = 16 * (mb / width_mbs);
  w->align_zero();  // pcm_alignment_zero_bit
  for (uint32_t r = 0; r < 16; ++r)
    for (uint32_t c = 0; c < 16; ++c) w->put(p.y[size_t{y + r} * p.width + x + c], 8);
  for (const auto* plane : {&p.u, &p.v})
    for (uint32_t r = 0; r < 8; ++r)
      for (uint32_t c = 0; c < 8; ++c) w->put((*plane)[size_t{y / 2 + r} * (p.width / 2) + x / 2 + c], 8);
}

// An IDR picture of I_PCM macroblocks carrying `p`.
inline std::vector<uint8_t> pcm_write_idr(const PcmStreamConfig& c, const PcmPlanes& p, uint32_t idr_pic_id) {
  BitWriter w;
  w.ue(0);  // first_mb_in_slice
  w.ue(7);  // slice_type: I, all slices
  w.ue(0);  // pic_parameter_set_id
  w.put(0, 4);
  w.ue(idr_pic_id);
  w.put(0, 1);  // no_output_of_prior_pics_flag
  w.put(0, 1);  // long_term_reference_flag
  w.se(0);      // slice_qp_delta
  w.ue(1);      // disable_deblocking_filter_idc
  const uint32_t mbs = c.width_mbs * c.height_mbs;
  for (uint32_t mb = 0; mb < mbs; ++mb) {
    w.ue(25);  // I_PCM
    pcm_write_macroblock(&w, p, c.width_mbs, mb);
  }
  w.trailing();
  return make_nal({0x65}, w);
}

// A reference P picture: macroblocks with pcm[mb] set are I_PCM from `p`, the
// rest are skipped.
inline std::vector<uint8_t> pcm_write_p(const PcmStreamConfig& c, const PcmPlanes& p, const std::vector<bool>& pcm,
                                        uint32_t frame_num) {
  BitWriter w;
  w.ue(0);
  w.ue(5);  // slice_type: P, all slices
  w.ue(0);
  w.put(frame_num & 15, 4);
  w.put(0, 1);  // num_ref_idx_active_override_flag
  w.put(0, 1);  // ref_pic_list_modification_flag_l0
  w.put(0, 1);  // adaptive_ref_pic_marking_mode_flag
  w.se(0);
  w.ue(1);
  uint32_t run = 0;
  for (uint32_t mb = 0; mb < pcm.size(); ++mb) {
    if (!pcm[mb]) {
      ++run;
      continue;
    }
    w.ue(run);
    run = 0;
    w.ue(30);  // I_PCM in a P slice
    pcm_write_macroblock(&w, p, c.width_mbs, mb);
  }
  if (run > 0) w.ue(run);
  w.trailing();
  return make_nal({0x41}, w);
}

}  // namespace media::test
