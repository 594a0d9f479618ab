// Every HEVC fixture through the parser, element by element against ffmpeg's
// trace_headers, picture order against ffprobe's timestamps, and the DPB
// bookkeeping against the handles the parser hands back.
#include <gtest/gtest.h>

#include <set>

#include "engine/video/hevc_slice.h"
#include "tests/video/video_test_support.h"

using namespace media::video;
using namespace media::test;

namespace {

// Splits each fixture into NAL units and access units, then feeds the parser one length-prefixed
// access unit at a time. A cursor per kind of NAL unit moves through the trace in step, so the nth
// SPS in the stream meets the nth SPS in the trace, and the expect_ helpers compare the pair.
// After each decoded picture the test finishes it with the access unit index as its handle and
// keeps its own set of live handles beside the parser's DPB. A second test begins at a later
// random access point. The NAL type is six bits of the first header byte: 0x42 shifted right by
// one is 33, an SPS.
uint32_t nal_type(const std::vector<uint8_t>& s, const NalSpan& n) { return (s[n.offset] >> 1) & 63; }

// The value of the last element whose name starts with `prefix` (arrays of
// sub-layers print as name[i]).
int64_t last_of(const TraceUnit& t, const std::string& prefix) {
  // Returned when no name matches, so that a missing element shows up as a mismatch. For an array
  // such as name[0], name[1] the later value overwrites the earlier, which leaves the one for the
  // highest sub-layer.
  int64_t v = -999999;
  for (const auto& e : t.elements)
    if (e.name.rfind(prefix, 0) == 0) v = e.value;
  return v;
}

// Values keep trace order, so position k in the result is the kth entry printed. The added bracket
// shuts out longer names that merely begin with the same text.
std::vector<int64_t> indexed(const TraceUnit& t, const std::string& prefix) {
  std::vector<int64_t> v;
  for (const auto& e : t.elements)
    if (e.name.rfind(prefix + "[", 0) == 0) v.push_back(e.value);
  return v;
}

// These are EXPECT checks, so one wrong field does not hide the others, and the scoped trace adds
// the access unit to each failure.
void expect_sps_matches(const HevcSps& s, const TraceUnit& t, const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(s.present, 1);
  EXPECT_EQ(s.sps_video_parameter_set_id, t.get("sps_video_parameter_set_id"));
  EXPECT_EQ(s.sps_max_sub_layers_minus1, t.get("sps_max_sub_layers_minus1"));
  EXPECT_EQ(s.general_profile_idc, t.get("general_profile_idc"));
  EXPECT_EQ(s.general_level_idc, t.get("general_level_idc"));
  EXPECT_EQ(s.general_tier_flag, t.get("general_tier_flag"));
  EXPECT_EQ(s.pic_width_in_luma_samples, t.get("pic_width_in_luma_samples"));
  EXPECT_EQ(s.pic_height_in_luma_samples, t.get("pic_height_in_luma_samples"));
  // Window offsets count chroma samples, and the factor 2 is right for 4:2:0 in both directions.
  // crop_right and crop_bottom are edge positions, not amounts cut: a height of 1088 with a bottom
  // offset of 4 gives 1088 - 8 = 1080.
  if (t.get("conformance_window_flag") == 1) {
    EXPECT_EQ(s.crop_left, 2 * t.get("conf_win_left_offset"));
    EXPECT_EQ(s.crop_top, 2 * t.get("conf_win_top_offset"));
    EXPECT_EQ(s.crop_right, s.pic_width_in_luma_samples - 2 * t.get("conf_win_right_offset"));
    EXPECT_EQ(s.crop_bottom, s.pic_height_in_luma_samples - 2 * t.get("conf_win_bottom_offset"));
  }
  EXPECT_EQ(s.bit_depth_luma_minus8, t.get("bit_depth_luma_minus8"));
  EXPECT_EQ(s.bit_depth_chroma_minus8, t.get("bit_depth_chroma_minus8"));
  // The parser stores the finished exponent: a coded 4 becomes 8, so the order count LSBs wrap at
  // 256.
  EXPECT_EQ(s.log2_max_pic_order_cnt_lsb, t.get("log2_max_pic_order_cnt_lsb_minus4") + 4);
  // These two are coded per sub-layer, and the parser's single field is held to the last one
  // printed.
  EXPECT_EQ(s.sps_max_dec_pic_buffering_minus1, last_of(t, "sps_max_dec_pic_buffering_minus1"));
  EXPECT_EQ(s.sps_max_num_reorder_pics, last_of(t, "sps_max_num_reorder_pics"));
  EXPECT_EQ(s.log2_min_luma_coding_block_size_minus3, t.get("log2_min_luma_coding_block_size_minus3"));
  EXPECT_EQ(s.log2_diff_max_min_luma_coding_block_size, t.get("log2_diff_max_min_luma_coding_block_size"));
  EXPECT_EQ(s.log2_min_luma_transform_block_size_minus2, t.get("log2_min_luma_transform_block_size_minus2"));
  EXPECT_EQ(s.log2_diff_max_min_luma_transform_block_size, t.get("log2_diff_max_min_luma_transform_block_size"));
  EXPECT_EQ(s.max_transform_hierarchy_depth_inter, t.get("max_transform_hierarchy_depth_inter"));
  EXPECT_EQ(s.max_transform_hierarchy_depth_intra, t.get("max_transform_hierarchy_depth_intra"));
  EXPECT_EQ(s.scaling_list_enabled_flag, t.get("scaling_list_enabled_flag"));
  EXPECT_EQ(s.amp_enabled_flag, t.get("amp_enabled_flag"));
  EXPECT_EQ(s.sample_adaptive_offset_enabled_flag, t.get("sample_adaptive_offset_enabled_flag"));
  EXPECT_EQ(s.pcm_enabled_flag, t.get("pcm_enabled_flag"));
  EXPECT_EQ(s.num_short_term_ref_pic_sets, t.get("num_short_term_ref_pic_sets"));
  EXPECT_EQ(s.long_term_ref_pics_present_flag, t.get("long_term_ref_pics_present_flag"));
  EXPECT_EQ(s.sps_temporal_mvp_enabled_flag, t.get("sps_temporal_mvp_enabled_flag"));
  EXPECT_EQ(s.strong_intra_smoothing_enabled_flag, t.get("strong_intra_smoothing_enabled_flag"));
  // Positions in the trace count the two header bytes.
  EXPECT_EQ(s.vui_flag_bit_position, t.bit_of("vui_parameters_present_flag") - 16);
  // For example, a flag the trace puts at bit 116 has to be at bit 100 for the parser, which
  // counts from the start of the payload.
  EXPECT_EQ(s.extension_flag_bit_position, t.bit_of("sps_extension_present_flag") - 16);
  EXPECT_EQ(s.video_signal_type_present, t.get("video_signal_type_present_flag") == 1);
  if (s.video_signal_type_present) {
    EXPECT_EQ(s.video_full_range_flag, t.get("video_full_range_flag"));
  }
  // The three colour codes are in the stream just when this flag is 1, so what the parser stores
  // without them is not compared here.
  if (t.get("colour_description_present_flag") == 1) {
    EXPECT_EQ(s.colour_primaries, t.get("colour_primaries"));
    EXPECT_EQ(s.transfer_characteristics, t.get("transfer_characteristics"));
    EXPECT_EQ(s.matrix_coeffs, t.get("matrix_coefficients"));
  }
  // An aspect_ratio_idc of 1 means square samples. Other codes are left unchecked.
  if (t.get("aspect_ratio_info_present_flag") == 1 && t.get("aspect_ratio_idc") == 1) {
    EXPECT_EQ(s.sar_width, 1);
    EXPECT_EQ(s.sar_height, 1);
  }
  // Lists enabled without data in the SPS select the standard's default tables, which the trace
  // does not print, so known entries are checked instead.
  if (s.scaling_list_enabled_flag && t.get("sps_scaling_list_data_present_flag") == 0) {
    // The default lists: the 8x8 intra list ends on 115, the inter list on 91.
    EXPECT_EQ(s.scaling.lists[1][0][63], 115);
    // The second index is the matrix: 0 to 2 are intra and 3 to 5 inter, so 3 is the first inter
    // list.
    EXPECT_EQ(s.scaling.lists[3][3][63], 91);
    EXPECT_EQ(s.scaling.dc[1][3], 16);
  }
}

// The PPS fields hold the coded values unadjusted, so init_qp_minus26 still lacks its 26 and is
// compared as it stands.
void expect_pps_matches(const HevcPps& p, const TraceUnit& t, const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(p.pps_seq_parameter_set_id, t.get("pps_seq_parameter_set_id"));
  EXPECT_EQ(p.dependent_slice_segments_enabled_flag, t.get("dependent_slice_segments_enabled_flag"));
  EXPECT_EQ(p.output_flag_present_flag, t.get("output_flag_present_flag"));
  EXPECT_EQ(p.num_extra_slice_header_bits, t.get("num_extra_slice_header_bits"));
  EXPECT_EQ(p.sign_data_hiding_enabled_flag, t.get("sign_data_hiding_enabled_flag"));
  EXPECT_EQ(p.cabac_init_present_flag, t.get("cabac_init_present_flag"));
  EXPECT_EQ(p.num_ref_idx_l0_default_active_minus1, t.get("num_ref_idx_l0_default_active_minus1"));
  EXPECT_EQ(p.num_ref_idx_l1_default_active_minus1, t.get("num_ref_idx_l1_default_active_minus1"));
  EXPECT_EQ(p.init_qp_minus26, t.get("init_qp_minus26"));
  EXPECT_EQ(p.constrained_intra_pred_flag, t.get("constrained_intra_pred_flag"));
  EXPECT_EQ(p.transform_skip_enabled_flag, t.get("transform_skip_enabled_flag"));
  EXPECT_EQ(p.cu_qp_delta_enabled_flag, t.get("cu_qp_delta_enabled_flag"));
  // The depth is coded just when delta QP is enabled, so without it there is no trace value to
  // compare.
  if (p.cu_qp_delta_enabled_flag) {
    EXPECT_EQ(p.diff_cu_qp_delta_depth, t.get("diff_cu_qp_delta_depth"));
  }
  EXPECT_EQ(p.pps_cb_qp_offset, t.get("pps_cb_qp_offset"));
  EXPECT_EQ(p.pps_cr_qp_offset, t.get("pps_cr_qp_offset"));
  EXPECT_EQ(p.pps_slice_chroma_qp_offsets_present_flag, t.get("pps_slice_chroma_qp_offsets_present_flag"));
  EXPECT_EQ(p.weighted_pred_flag, t.get("weighted_pred_flag"));
  EXPECT_EQ(p.weighted_bipred_flag, t.get("weighted_bipred_flag"));
  EXPECT_EQ(p.transquant_bypass_enabled_flag, t.get("transquant_bypass_enabled_flag"));
  EXPECT_EQ(p.tiles_enabled_flag, t.get("tiles_enabled_flag"));
  EXPECT_EQ(p.entropy_coding_sync_enabled_flag, t.get("entropy_coding_sync_enabled_flag"));
  EXPECT_EQ(p.pps_loop_filter_across_slices_enabled_flag, t.get("pps_loop_filter_across_slices_enabled_flag"));
  // Both flags sit behind the control flag in the bitstream and are absent when it is 0.
  if (t.get("deblocking_filter_control_present_flag") == 1) {
    EXPECT_EQ(p.deblocking_filter_override_enabled_flag, t.get("deblocking_filter_override_enabled_flag"));
    EXPECT_EQ(p.pps_deblocking_filter_disabled_flag, t.get("pps_deblocking_filter_disabled_flag"));
  }
  EXPECT_EQ(p.pps_scaling_list_data_present_flag, t.get("pps_scaling_list_data_present_flag"));
  EXPECT_EQ(p.lists_modification_present_flag, t.get("lists_modification_present_flag"));
  EXPECT_EQ(p.log2_parallel_merge_level_minus2, t.get("log2_parallel_merge_level_minus2"));
  EXPECT_EQ(p.slice_segment_header_extension_present_flag, t.get("slice_segment_header_extension_present_flag"));
}

// Tells whether a trace element belongs to short_term_ref_pic_set(), in its predicted or its
// explicit form. Matching by prefix accepts array names such as delta_poc_s0_minus1[2]. An element
// missing from this list would end the set too early in the bit count below.
bool is_rps_element(const std::string& n) {
  for (const char* p : {"inter_ref_pic_set_prediction_flag", "delta_idx_minus1", "delta_rps_sign", "abs_delta_rps_minus1",
                        "used_by_curr_pic_flag", "use_delta_flag", "num_negative_pics", "num_positive_pics",
                        "delta_poc_s0_minus1", "used_by_curr_pic_s0_flag", "delta_poc_s1_minus1",
                        "used_by_curr_pic_s1_flag"}) {
    if (n.rfind(p, 0) == 0) return true;
  }
  return false;
}

// The first slice of a picture against the picture record and the parser's
// first slice header.
void expect_slice_matches(const HevcParser& parser, const TraceUnit& t, const std::string& where) {
  SCOPED_TRACE(where);
  // Both pointers must come from a successful parse of the access unit that t belongs to, which
  // the caller asserts first.
  const HevcPicture& pic = *parser.picture;
  const HevcSliceHeader& h = *parser.first_header;
  EXPECT_EQ(pic.nal_unit_type, t.get("nal_unit_type"));
  EXPECT_EQ(pic.temporal_id, t.get("nuh_temporal_id_plus1") - 1);
  EXPECT_EQ(pic.pps_id, t.get("slice_pic_parameter_set_id"));
  // Coded just when the PPS sets output_flag_present_flag.
  if (t.has("pic_output_flag")) {
    EXPECT_EQ(pic.pic_output_flag, t.get("pic_output_flag"));
  }
  // An IDR slice header carries no order count LSBs, reference picture sets or temporal MVP flag,
  // so nothing below applies to it.
  if (pic.idr) return;
  EXPECT_EQ(h.slice_pic_order_cnt_lsb, t.get("slice_pic_order_cnt_lsb"));
  if (t.get("short_term_ref_pic_set_sps_flag") == 1) {
    // The index is coded when the SPS holds more than one set. With a single set it takes no bits
    // and means 0.
    const int64_t idx = t.has("short_term_ref_pic_set_idx") ? t.get("short_term_ref_pic_set_idx") : 0;
    EXPECT_TRUE(hevc_rps_equal(&h.st_rps, &pic.sps->st_rps[idx]));
    EXPECT_EQ(pic.st_rps_bits, 0);
  } else {
    // The bits of short_term_ref_pic_set(), from the positions of the elements around it.
    size_t i = 0;
    while (t.elements[i].name != "short_term_ref_pic_set_sps_flag") ++i;
    // The flag is one bit wide, so the set starts right after it. With the flag at bit 40 and the
    // next element outside the set at bit 58, the set takes 58 - 41 = 17 bits.
    const int64_t start = t.elements[i].bit + 1;
    ++i;
    while (i < t.elements.size() && is_rps_element(t.elements[i].name)) ++i;
    // The end of the set is known from the element that follows it, so there must be one. A failed
    // ASSERT leaves this helper, not the whole test.
    ASSERT_LT(i, t.elements.size());
    EXPECT_EQ(pic.st_rps_bits, t.elements[i].bit - start);
    // A predicted set is coded as changes to another set, so its entries can't be read straight
    // from the trace; for those just the bit count is checked.
    if (t.get("inter_ref_pic_set_prediction_flag") != 1) {
      ASSERT_EQ(h.st_rps.num_negative_pics, t.get("num_negative_pics"));
      ASSERT_EQ(h.st_rps.num_positive_pics, t.get("num_positive_pics"));
      const auto d0 = indexed(t, "delta_poc_s0_minus1"), u0 = indexed(t, "used_by_curr_pic_s0_flag");
      const auto d1 = indexed(t, "delta_poc_s1_minus1"), u1 = indexed(t, "used_by_curr_pic_s1_flag");
      // Each delta is coded as the distance from the previous entry, less one. Coded values 0 and
      // 1 give -1 and then -1 - 2 = -3.
      int32_t poc = 0;
      for (size_t k = 0; k < d0.size(); ++k) {
        poc -= int32_t(d0[k] + 1);
        EXPECT_EQ(h.st_rps.delta_poc_s0[k], poc);
        // Bit k of the mask belongs to entry k of the delta array.
        EXPECT_EQ((h.st_rps.used_by_curr_pic_s0 >> k) & 1, u0[k]);
      }
      // Later pictures are measured from the current one again, so the sum restarts: coded 0 and 2
      // give 1 and then 4.
      poc = 0;
      for (size_t k = 0; k < d1.size(); ++k) {
        poc += int32_t(d1[k] + 1);
        EXPECT_EQ(h.st_rps.delta_poc_s1[k], poc);
        EXPECT_EQ((h.st_rps.used_by_curr_pic_s1 >> k) & 1, u1[k]);
      }
    }
  }
  if (t.has("slice_temporal_mvp_enabled_flag")) {
    EXPECT_EQ(h.slice_temporal_mvp_enabled_flag, t.get("slice_temporal_mvp_enabled_flag"));
  }
  // Long-term pictures come from SPS candidates and from the slice header itself. Either count may
  // be absent and then adds 0, so 1 from the SPS and 2 from the header make 3.
  const int64_t long_terms = (t.has("num_long_term_sps") ? t.get("num_long_term_sps") : 0) +
                             (t.has("num_long_term_pics") ? t.get("num_long_term_pics") : 0);
  EXPECT_EQ(h.num_long_term, long_terms);
}

struct HevcFixture {
  // Base name of both the .hevc and the .mp4 file. It also becomes the test's name suffix, so it
  // must keep to letters, digits and underscores.
  const char* name;
  uint8_t bit_depth_minus8;
};

class HevcFixtureWalk : public ::testing::TestWithParam<HevcFixture> {};

TEST_P(HevcFixtureWalk, ElementsOrderAndReferencesAgreeWithFfmpeg) {
  const HevcFixture f = GetParam();
  const std::string path = fixture_path(std::string(f.name) + ".hevc");
  if (!file_exists(path)) GTEST_SKIP() << "run tests/fixtures/video.sh first: " << path;
  const std::vector<uint8_t> stream = read_file_bytes(path);
  const std::vector<NalSpan> nals = annexb_split(stream);
  const std::vector<AccessUnit> aus = hevc_group(stream, nals);
  const std::vector<TraceUnit> trace = trace_headers(path);
  const auto vps_trace = trace_select(trace, "Video Parameter Set");
  const auto sps_trace = trace_select(trace, "Sequence Parameter Set");
  const auto pps_trace = trace_select(trace, "Picture Parameter Set");
  const auto slice_trace = trace_select(trace, "Slice Segment Header");
  const std::vector<int64_t> pts = ffprobe_packet_pts(fixture_path(std::string(f.name) + ".mp4"));
  // With no slices in the trace the element checks would have nothing to compare.
  ASSERT_FALSE(slice_trace.empty());
  // One timestamp per access unit lets the same index name a picture in both lists, which the
  // order check at the end depends on.
  ASSERT_EQ(aus.size(), pts.size());

  TestArena arena(8 << 20);
  HevcParser parser;
  hevc_parser_construct(&parser);
  ASSERT_TRUE(hevc_parser_init(&parser, &arena.arena));
  // The first access unit's sets also serve as the track's configuration.
  for (const NalSpan& n : aus[0]) {
    const uint32_t type = nal_type(stream, n);
    if (type >= 32 && type <= 34) {
      // This call takes a bare NAL unit with no length prefix. The trace cursors stay put, because
      // the walk below parses these sets again and compares them there.
      EXPECT_EQ(hevc_parse_parameter_set(&parser, HevcNalUnit{stream.data() + n.offset, n.size}), kHevcOk);
    }
  }

  // Cursors into the VPS, SPS, PPS and slice traces. They run on across access units and must each
  // end at the size of their list.
  size_t vi = 0, si = 0, pi = 0, li = 0;
  // The test's own model of the DPB: handles of reference pictures finished and not yet removed.
  std::set<uint64_t> in_dpb;
  std::vector<std::pair<int, int32_t>> order;
  // Starts at -1 so that the first random access picture opens sequence 0.
  int sequence = -1;
  for (size_t a = 0; a < aus.size(); ++a) {
    const std::string where = std::string(f.name) + " access unit " + std::to_string(a);
    // The prefix width here must equal the 4 given to the parser, which uses it to find the NAL
    // units in the sample.
    const std::vector<uint8_t> sample = length_prefixed(stream, aus[a], 4);
    ASSERT_EQ(hevc_parse_access_unit(&parser, HevcNalUnit{sample.data(), sample.size()}, 4), kHevcOk) << where;
    const HevcPicture& pic = *parser.picture;
    uint32_t slices = 0;
    bool all_intra = true;
    for (const NalSpan& n : aus[a]) {
      const uint32_t type = nal_type(stream, n);
      if (type == 32) {
        ASSERT_LT(vi, vps_trace.size());
        const TraceUnit& t = *vps_trace[vi++];
        EXPECT_EQ(parser.vps_table[t.get("vps_video_parameter_set_id")].vps_max_sub_layers_minus1,
                  t.get("vps_max_sub_layers_minus1"));
      } else if (type == 33) {
        ASSERT_LT(si, sps_trace.size());
        const TraceUnit& t = *sps_trace[si++];
        // The trace supplies the id, so this also checks that the parser filed the set under the
        // right table entry.
        expect_sps_matches(parser.sps_table[t.get("sps_seq_parameter_set_id")], t, where);
        EXPECT_EQ(t.get("bit_depth_luma_minus8"), f.bit_depth_minus8);
      } else if (type == 34) {
        ASSERT_LT(pi, pps_trace.size());
        const TraceUnit& t = *pps_trace[pi++];
        expect_pps_matches(parser.pps_table[t.get("pps_pic_parameter_set_id")], t, where);
      } else if (type < 32) {
        // Types below 32 carry slice data. Other kinds, such as delimiters and SEI, pass without
        // moving a cursor.
        ASSERT_LT(li, slice_trace.size());
        const TraceUnit& t = *slice_trace[li++];
        // Later slices are not compared by element, since the parser's record is its first header.
        if (slices == 0) expect_slice_matches(parser, t, where);
        if (!t.has("dependent_slice_segment_flag") || t.get("dependent_slice_segment_flag") == 0) {
          all_intra = all_intra && t.get("slice_type") == 2;
        }
        // Dependent segments count too, as slice_count is per slice NAL unit.
        ++slices;
      }
    }
    EXPECT_EQ(pic.slice_count, slices) << where;
    EXPECT_EQ(pic.all_intra, all_intra ? 1 : 0) << where;
    // Such a picture starts a new coded video sequence and order counts restart, so counts compare
    // just within one sequence number. A CRA in mid-stream without the flag stays in the running
    // sequence.
    if (pic.irap && pic.no_rasl_output_flag) ++sequence;
    order.push_back({sequence, pic.poc});

    // The reference table holds only pictures the DPB has, and the current
    // lists point into it.
    for (uint32_t i = 0; i < pic.ref_count; ++i) EXPECT_EQ(in_dpb.count(pic.refs[i].handle), 1u) << where;
    // Pictures in this list come earlier in output order, so their order count must be below the
    // current one. The next list holds the later ones.
    for (uint32_t i = 0; i < pic.num_st_curr_before; ++i) {
      EXPECT_LT(pic.st_curr_before[i], pic.ref_count);
      EXPECT_GT(pic.poc, pic.refs[pic.st_curr_before[i]].poc) << where;
    }
    for (uint32_t i = 0; i < pic.num_st_curr_after; ++i) {
      EXPECT_LT(pic.st_curr_after[i], pic.ref_count);
      EXPECT_LT(pic.poc, pic.refs[pic.st_curr_after[i]].poc) << where;
    }
    // A picture with a P or B slice needs at least one picture to predict from.
    if (!all_intra) {
      EXPECT_GT(pic.num_st_curr_before + pic.num_st_curr_after + pic.num_lt_curr, 0) << where;
    }
    // Read before the finish call, because pic refers to a record the parser owns.
    const bool reference = pic.reference;
    uint64_t removed[16];
    uint32_t count = 0;
    // The access unit index becomes the picture's handle, which is what later reference tables and
    // removals report.
    ASSERT_TRUE(hevc_finish_picture(&parser, a, removed, 16, &count)) << where;
    // erase returns 1 just when the handle was present, so a handle released twice or never stored
    // fails here.
    for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(in_dpb.erase(removed[i]), 1u) << where << ": " << removed[i];
    // Inserted after the removals, so a picture reported as removed by its own finish call would
    // fail above. Pictures not used for reference stay out of the set.
    if (reference) in_dpb.insert(a);
    EXPECT_EQ(parser.dpb_count, in_dpb.size()) << where;
  }
  // A cursor short of the end means the trace saw a NAL unit that the grouping did not deliver.
  EXPECT_EQ(vi, vps_trace.size());
  EXPECT_EQ(si, sps_trace.size());
  EXPECT_EQ(pi, pps_trace.size());
  EXPECT_EQ(li, slice_trace.size());
  uint64_t rest[16];
  uint32_t count = 0;
  // The flush has to hand back every handle still held, which leaves the model empty.
  ASSERT_TRUE(hevc_flush(&parser, rest, 16, &count));
  for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(in_dpb.erase(rest[i]), 1u);
  EXPECT_TRUE(in_dpb.empty());

  for (size_t i = 0; i < order.size(); ++i) {
    for (size_t j = i + 1; j < order.size(); ++j) {
      if (order[i].first != order[j].first) continue;
      // Order counts and timestamps have different units, so just the order of each pair is
      // compared. Counts 4 and 2 with times 2000 and 1000 agree, as both comparisons are false.
      EXPECT_EQ(order[i].second < order[j].second, pts[i] < pts[j]) << f.name << " pictures " << i << ", " << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HevcFixtureWalk,
                         ::testing::Values(HevcFixture{"hevc_main", 0}, HevcFixture{"hevc_open_gop", 0},
                                           HevcFixture{"hevc_bpyramid", 0}, HevcFixture{"hevc_slices", 0},
                                           HevcFixture{"hevc_scaling", 0}, HevcFixture{"hevc_repeat_headers", 0},
                                           HevcFixture{"hevc_aud", 0}, HevcFixture{"hevc_main10", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Decoding that starts at a CRA in the middle of an open GOP drops the RASL
// pictures that lean on what came before it, and decodes the rest.
TEST(HevcFixtures, StartAtCraSkipsItsRaslPictures) {
  const std::string path = fixture_path("hevc_open_gop.hevc");
  if (!file_exists(path)) GTEST_SKIP() << "run tests/fixtures/video.sh first";
  const std::vector<uint8_t> stream = read_file_bytes(path);
  const std::vector<AccessUnit> aus = hevc_group(stream, annexb_split(stream));
  TestArena arena(8 << 20);
  HevcParser parser;
  hevc_parser_construct(&parser);
  ASSERT_TRUE(hevc_parser_init(&parser, &arena.arena));
  // Parameter sets from the first access unit, as a track's configuration.
  for (const NalSpan& n : aus[0]) {
    const uint32_t type = nal_type(stream, n);
    if (type >= 32 && type <= 34) hevc_parse_parameter_set(&parser, HevcNalUnit{stream.data() + n.offset, n.size});
  }
  // Gives 99 for a unit without slices. That is beyond the six-bit range of 0 to 63, so it matches
  // none of the type tests below.
  auto first_vcl_type = [&](const AccessUnit& au) {
    for (const NalSpan& n : au)
      if (nal_type(stream, n) < 32) return nal_type(stream, n);
    return 99u;
  };
  // Starts at 1 so that a picture precedes the CRA, type 21, for the refusal check below.
  size_t cra = 1;
  while (cra < aus.size() && first_vcl_type(aus[cra]) != 21) ++cra;
  ASSERT_LT(cra, aus.size());
  // A picture before the CRA cannot start decoding.
  std::vector<uint8_t> sample = length_prefixed(stream, aus[cra - 1], 4);
  // The parser has its parameter sets but no starting picture yet. A refused unit is not followed
  // by a finish call.
  EXPECT_EQ(hevc_parse_access_unit(&parser, HevcNalUnit{sample.data(), sample.size()}, 4), kHevcNeedIrap);
  int skipped = 0, decoded = 0;
  bool after_start = true;  // until the next random access point
  for (size_t a = cra; a < aus.size(); ++a) {
    sample = length_prefixed(stream, aus[a], 4);
    const HevcParseResult res = hevc_parse_access_unit(&parser, HevcNalUnit{sample.data(), sample.size()}, 4);
    const uint32_t type = first_vcl_type(aus[a]);
    // Types 16 to 23 are the random access range. Once a second such picture has been decoded, the
    // RASL pictures after it have their references and must decode. The first test keeps the
    // starting CRA from clearing the flag itself.
    if (a != cra && type >= 16 && type <= 23) after_start = false;
    // Types 8 and 9 are the two RASL kinds, not referenced and referenced within their sub-layer.
    if (type == 8 || type == 9) {
      EXPECT_EQ(res, after_start ? kHevcSkipped : kHevcOk) << "access unit " << a;
      // A skipped picture yields nothing to store, so the loop moves on without finishing it.
      if (res == kHevcSkipped) {
        ++skipped;
        continue;
      }
    }
    // Everything not skipped has to decode, which shows that dropping the RASL pictures left no
    // later picture without its references.
    ASSERT_EQ(res, kHevcOk) << "access unit " << a;
    uint64_t removed[16];
    uint32_t count = 0;
    ASSERT_TRUE(hevc_finish_picture(&parser, a, removed, 16, &count));
    ++decoded;
  }
  // Without a skipped picture the fixture would not have exercised the case at all.
  EXPECT_GT(skipped, 0);
  EXPECT_GT(decoded, 0);
}

}  // namespace
