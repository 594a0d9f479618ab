// Every H.264 fixture through the parser, element by element against
// ffmpeg's trace_headers, picture order against ffprobe's timestamps, and the
// reference bookkeeping against the handles the parser hands back.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "engine/video/h264_slice.h"
#include "tests/video/video_test_support.h"

using namespace media::video;
using namespace media::test;

namespace {

// Compares a parsed SPS with the traced syntax elements. The trace holds raw coded values, so
// derived fields are recomputed here by the standard's formulas for progressive 4:2:0 streams.
void expect_sps_matches(const H264Sps& s, const TraceUnit& t, const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(s.profile_idc, t.get("profile_idc"));
  uint32_t constraint = 0;
  // Flag i lands in bit 7 - i, as in the SPS byte itself: sets 0 and 1 alone give 0xC0. The two
  // reserved bits fill the low end.
  for (int i = 0; i < 6; ++i) constraint |= uint32_t(t.get("constraint_set" + std::to_string(i) + "_flag")) << (7 - i);
  constraint |= uint32_t(t.get("reserved_zero_2bits"));
  EXPECT_EQ(s.constraint_flags, constraint);
  EXPECT_EQ(s.level_idc, t.get("level_idc"));
  EXPECT_EQ(s.log2_max_frame_num, t.get("log2_max_frame_num_minus4") + 4);
  EXPECT_EQ(s.pic_order_cnt_type, t.get("pic_order_cnt_type"));
  // The lsb length is coded only for picture order count type 0, so for other types there is
  // nothing to compare.
  if (s.pic_order_cnt_type == 0) {
    EXPECT_EQ(s.log2_max_poc_lsb, t.get("log2_max_pic_order_cnt_lsb_minus4") + 4);
  }
  EXPECT_EQ(s.max_num_ref_frames, t.get("max_num_ref_frames"));
  EXPECT_EQ(s.direct_8x8_inference_flag, t.get("direct_8x8_inference_flag"));
  // Sizes are coded in 16-sample macroblocks, minus one: 119 gives 1920 and 67 gives 1088.
  EXPECT_EQ(s.coded_width, 16 * (t.get("pic_width_in_mbs_minus1") + 1));
  EXPECT_EQ(s.coded_height, 16 * (t.get("pic_height_in_map_units_minus1") + 1));
  if (t.get("frame_cropping_flag") == 1) {
    // Crop offsets count units of two luma samples. The parser keeps right and bottom as edges,
    // not as amounts: height 1088 with a bottom offset of 4 gives 1088 - 8 = 1080.
    EXPECT_EQ(s.crop_left, 2 * t.get("frame_crop_left_offset"));
    EXPECT_EQ(s.crop_top, 2 * t.get("frame_crop_top_offset"));
    EXPECT_EQ(s.crop_right, s.coded_width - 2 * t.get("frame_crop_right_offset"));
    EXPECT_EQ(s.crop_bottom, s.coded_height - 2 * t.get("frame_crop_bottom_offset"));
  } else {
    EXPECT_EQ(s.crop_right, s.coded_width);
    EXPECT_EQ(s.crop_bottom, s.coded_height);
  }
  if (t.get("aspect_ratio_info_present_flag") == 1) {
    // Value 1 is the standard's code for 1:1. An ASSERT, because the two expectations below hold
    // for that code alone.
    ASSERT_EQ(t.get("aspect_ratio_idc"), 1) << "the fixtures are square-pixel";
    EXPECT_EQ(s.sar_width, 1);
    EXPECT_EQ(s.sar_height, 1);
  }
  EXPECT_EQ(s.video_signal_type_present, t.get("video_signal_type_present_flag") == 1);
  if (s.video_signal_type_present) {
    EXPECT_EQ(s.video_full_range_flag, t.get("video_full_range_flag"));
  }
  if (t.get("colour_description_present_flag") == 1) {
    EXPECT_EQ(s.colour_primaries, t.get("colour_primaries"));
    EXPECT_EQ(s.transfer_characteristics, t.get("transfer_characteristics"));
    EXPECT_EQ(s.matrix_coefficients, t.get("matrix_coefficients"));
  } else {
    // 2 is the standard's "unspecified", the value inferred when no colour description is coded.
    EXPECT_EQ(s.colour_primaries, 2);
  }
  EXPECT_EQ(s.reorder_present, t.get("bitstream_restriction_flag") == 1);
  if (s.reorder_present) {
    EXPECT_EQ(s.max_num_reorder_frames, t.get("max_num_reorder_frames"));
  }
}

void expect_pps_matches(const H264Pps& p, const TraceUnit& t, const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(p.present, 1);
  EXPECT_EQ(p.seq_parameter_set_id, t.get("seq_parameter_set_id"));
  EXPECT_EQ(p.entropy_coding_mode_flag, t.get("entropy_coding_mode_flag"));
  EXPECT_EQ(p.bottom_field_pic_order_in_frame_present_flag, t.get("bottom_field_pic_order_in_frame_present_flag"));
  EXPECT_EQ(p.num_ref_idx_l0_default_active_minus1, t.get("num_ref_idx_l0_default_active_minus1"));
  EXPECT_EQ(p.num_ref_idx_l1_default_active_minus1, t.get("num_ref_idx_l1_default_active_minus1"));
  EXPECT_EQ(p.weighted_pred_flag, t.get("weighted_pred_flag"));
  EXPECT_EQ(p.weighted_bipred_idc, t.get("weighted_bipred_idc"));
  EXPECT_EQ(p.pic_init_qp_minus26, t.get("pic_init_qp_minus26"));
  EXPECT_EQ(p.pic_init_qs_minus26, t.get("pic_init_qs_minus26"));
  EXPECT_EQ(p.chroma_qp_index_offset, t.get("chroma_qp_index_offset"));
  EXPECT_EQ(p.deblocking_filter_control_present_flag, t.get("deblocking_filter_control_present_flag"));
  EXPECT_EQ(p.constrained_intra_pred_flag, t.get("constrained_intra_pred_flag"));
  // These elements sit in an optional tail of the PPS. When it is absent the standard infers no
  // 8x8 transform and a second chroma offset equal to the first, and the parser must fill in the
  // same.
  if (t.has("transform_8x8_mode_flag")) {
    EXPECT_EQ(p.transform_8x8_mode_flag, t.get("transform_8x8_mode_flag"));
    EXPECT_EQ(p.second_chroma_qp_index_offset, t.get("second_chroma_qp_index_offset"));
  } else {
    EXPECT_EQ(p.transform_8x8_mode_flag, 0);
    EXPECT_EQ(p.second_chroma_qp_index_offset, p.chroma_qp_index_offset);
  }
}

// Checks the picture against the header of its first slice. Elements that depend on the SPS or PPS
// are compared only where the trace has them.
void expect_picture_matches(const H264Picture& pic, const TraceUnit& t, const std::string& where) {
  SCOPED_TRACE(where);
  // Confirms that the traced header really opens a picture, so that trace and parser have not
  // drifted apart.
  EXPECT_EQ(t.get("first_mb_in_slice"), 0);
  EXPECT_EQ(pic.pps_id, t.get("pic_parameter_set_id"));
  EXPECT_EQ(pic.frame_num, t.get("frame_num"));
  EXPECT_EQ(pic.idr, t.get("nal_unit_type") == 5);
  EXPECT_EQ(pic.is_reference, t.get("nal_ref_idc") != 0);
  if (pic.idr) {
    EXPECT_EQ(pic.idr_pic_id, t.get("idr_pic_id"));
  }
  if (t.has("pic_order_cnt_lsb")) {
    EXPECT_EQ(pic.pic_order_cnt_lsb, t.get("pic_order_cnt_lsb"));
  }
  if (t.has("delta_pic_order_cnt_bottom")) {
    EXPECT_EQ(pic.delta_pic_order_cnt_bottom, t.get("delta_pic_order_cnt_bottom"));
  }
  if (pic.idr) {
    EXPECT_EQ(pic.long_term_reference_flag, t.get("long_term_reference_flag"));
  }
  if (t.has("adaptive_ref_pic_marking_mode_flag")) {
    EXPECT_EQ(pic.adaptive_mmco, t.get("adaptive_ref_pic_marking_mode_flag"));
  }
  std::vector<int64_t> ops = t.all("memory_management_control_operation");
  // The coded list ends with operation 0, which the parser does not count: a trace of 1, 1, 0 must
  // give mmco_count 2. A picture without operations has an empty list and skips the pop.
  if (!ops.empty()) ops.pop_back();  // the closing 0
  const std::vector<int64_t> diffs = t.all("difference_of_pic_nums_minus1");
  ASSERT_EQ(pic.mmco_count, ops.size());
  // Separate index, because only operations 1 and 3 carry a picture number difference. For
  // operations 1, 2, 3 the first uses diffs[0] and the third diffs[1].
  size_t d = 0;
  for (uint32_t i = 0; i < pic.mmco_count; ++i) {
    EXPECT_EQ(pic.mmco[i].op, ops[i]);
    if (pic.mmco[i].op == 1 || pic.mmco[i].op == 3) {
      ASSERT_LT(d, diffs.size());
      EXPECT_EQ(pic.mmco[i].arg1, diffs[d++]);
    }
  }
}

struct H264Fixture {
  // File stem shared by the .h264 stream, which is parsed, and the .mp4, which supplies the
  // timestamps.
  const char* name;
  uint8_t expected_poc_type;  // 255: any
};

class H264FixtureWalk : public ::testing::TestWithParam<H264Fixture> {};

// Walks one stream in decode order, one access unit at a time. Each is parsed, compared with the
// trace, then finished, while `in_dpb` models which reference handles the parser should still
// hold. Picture order is checked at the end, once all counts are known.
TEST_P(H264FixtureWalk, ElementsOrderAndReferencesAgreeWithFfmpeg) {
  const H264Fixture f = GetParam();
  const std::string path = fixture_path(std::string(f.name) + ".h264");
  if (!file_exists(path)) GTEST_SKIP() << "run tests/fixtures/video.sh first: " << path;
  const std::vector<uint8_t> stream = read_file_bytes(path);
  const std::vector<NalSpan> nals = annexb_split(stream);
  const std::vector<AccessUnit> aus = h264_group(stream, nals);
  const std::vector<TraceUnit> trace = trace_headers(path);
  const auto sps_trace = trace_select(trace, "Sequence Parameter Set");
  const auto pps_trace = trace_select(trace, "Picture Parameter Set");
  const auto slice_trace = trace_select(trace, "Slice Header");
  const std::vector<int64_t> pts = ffprobe_packet_pts(fixture_path(std::string(f.name) + ".mp4"));
  ASSERT_FALSE(slice_trace.empty());
  // One timestamp per access unit is needed, since both lists are indexed by the same decode
  // position below.
  ASSERT_EQ(aus.size(), pts.size());

  TestArena arena(4 << 20);
  H264Parser parser;
  h264_parser_construct(&parser);
  ASSERT_TRUE(h264_parser_init(&parser, &arena.arena));

  // Cursors into the SPS, PPS and slice traces. They advance as units of each type appear in the
  // stream, so the n-th unit of a type meets the n-th trace entry.
  size_t si = 0, pi = 0, li = 0;
  // `in_dpb` holds the handles expected in the parser now, `left` those it has already given up.
  std::set<uint64_t> in_dpb, left;
  std::vector<std::pair<int, int32_t>> order;  // (sequence, poc) per picture in decode order
  int sequence = -1;
  for (size_t a = 0; a < aus.size(); ++a) {
    const std::string where = std::string(f.name) + " access unit " + std::to_string(a);
    // The parser takes samples with length prefixes, so the Annex B units are rewritten with
    // 4-byte lengths.
    const std::vector<uint8_t> sample = length_prefixed(stream, aus[a], 4);
    ASSERT_EQ(h264_parse_access_unit(&parser, sample.data(), sample.size(), 4), kH264Ok) << where;
    const H264Picture& pic = *parser.picture;
    uint32_t slices = 0;
    bool all_intra = true;
    for (const NalSpan& n : aus[a]) {
      // The low five bits of the first byte are nal_unit_type: 7 is an SPS, 8 a PPS, 1 and 5 are
      // slices.
      const uint32_t type = stream[n.offset] & 31;
      if (type == 7) {
        ASSERT_LT(si, sps_trace.size());
        const TraceUnit& t = *sps_trace[si++];
        expect_sps_matches(parser.sps_table[t.get("seq_parameter_set_id")], t, where);
        if (f.expected_poc_type != 255) {
          EXPECT_EQ(t.get("pic_order_cnt_type"), f.expected_poc_type);
        }
      } else if (type == 8) {
        ASSERT_LT(pi, pps_trace.size());
        const TraceUnit& t = *pps_trace[pi++];
        expect_pps_matches(parser.pps_table[t.get("pic_parameter_set_id")], t, where);
      } else if (type == 1 || type == 5) {
        ASSERT_LT(li, slice_trace.size());
        const TraceUnit& t = *slice_trace[li++];
        // The picture's fields are compared with its first slice only; further slices must still
        // repeat the same frame_num.
        if (slices == 0) expect_picture_matches(pic, t, where);
        EXPECT_EQ(t.get("frame_num"), pic.frame_num) << where;
        // Slice types 2 and 7 both mean I, the second also promising that the whole picture is I;
        // modulo 5 folds them together.
        all_intra = all_intra && t.get("slice_type") % 5 == 2;
        ++slices;
      }
    }
    EXPECT_EQ(pic.slice_count, slices) << where;
    EXPECT_EQ(pic.all_intra, all_intra ? 1 : 0) << where;
    // Picture order counts restart at an IDR, so each one opens a new sequence number and counts
    // are compared only within it.
    if (pic.idr) ++sequence;
    // A frame's order count is the smaller of its two fields' counts.
    order.push_back({sequence, std::min(pic.top_poc, pic.bottom_poc)});

    // The copy of the DPB the picture carries is what the parser holds.
    if (!pic.idr) {
      // Compared before the picture is finished, while `in_dpb` still describes the state left by
      // the previous picture. An IDR uses no earlier references and is left out.
      std::set<uint64_t> refs;
      for (uint32_t i = 0; i < pic.ref_count; ++i) refs.insert(pic.refs[i].handle);
      EXPECT_EQ(refs, in_dpb) << where;
    }
    const bool reference = pic.is_reference;
    uint64_t removed[16];
    uint32_t count = 0;
    // The access unit index `a` serves as the picture's handle, so the handles in `removed` can be
    // matched with earlier pictures.
    ASSERT_TRUE(h264_finish_picture(&parser, a, removed, 16, &count)) << where;
    for (uint32_t i = 0; i < count; ++i) {
      // An erase count of 0 exposes a handle that was never held or was already released. The set
      // `left` likewise makes sure no handle leaves twice.
      EXPECT_EQ(in_dpb.erase(removed[i]), 1u) << where << " listed a handle not held: " << removed[i];
      EXPECT_TRUE(left.insert(removed[i]).second) << where;
    }
    // The current picture joins only after the removals, and only as a reference; a non-reference
    // picture must leave the count unchanged by itself.
    if (reference) in_dpb.insert(a);
    EXPECT_EQ(parser.dpb_count, in_dpb.size()) << where;
    EXPECT_LE(parser.dpb_count, parser.sps_table[pic.pps->seq_parameter_set_id].max_num_ref_frames) << where;
  }
  // Cursors at the end prove that no traced unit was left without a counterpart in the stream.
  EXPECT_EQ(si, sps_trace.size());
  EXPECT_EQ(pi, pps_trace.size());
  EXPECT_EQ(li, slice_trace.size());
  uint64_t rest[16];
  uint32_t count = 0;
  // The flush must hand back exactly the references still held, leaving the model empty.
  ASSERT_TRUE(h264_flush(&parser, rest, 16, &count));
  for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(in_dpb.erase(rest[i]), 1u);
  EXPECT_TRUE(in_dpb.empty());

  // Within one coded sequence, picture order count orders as ffprobe's pts do.
  for (size_t i = 0; i < order.size(); ++i) {
    // Compares the order of each pair, not the values, since counts and timestamps use different
    // scales. Counts 8 and 4 with timestamps 3 and 2 agree, because both comparisons are false.
    for (size_t j = i + 1; j < order.size(); ++j) {
      if (order[i].first != order[j].first) continue;
      EXPECT_EQ(order[i].second < order[j].second, pts[i] < pts[j]) << f.name << " pictures " << i << ", " << j;
    }
  }
}

// The number is the expected pic_order_cnt_type. The last argument names each case after its
// fixture instead of its index.
INSTANTIATE_TEST_SUITE_P(Fixtures, H264FixtureWalk,
                         ::testing::Values(H264Fixture{"h264_main", 0}, H264Fixture{"h264_bpyramid", 0},
                                           H264Fixture{"h264_ref16", 0}, H264Fixture{"h264_slices4", 0},
                                           H264Fixture{"h264_bframes0", 2}, H264Fixture{"h264_cavlc", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Unsupported streams must be refused at the SPS, leave no SPS in the parser, and make the first
// access unit fail with the same status.
TEST(H264Fixtures, InterlacedAndHighChromaStreamsAreRefused) {
  for (const char* name : {"h264_tff", "h264_422"}) {
    const std::string path = fixture_path(std::string(name) + ".h264");
    // The skip returns from the whole test, so a missing first file also leaves the second
    // unchecked.
    if (!file_exists(path)) GTEST_SKIP() << "run tests/fixtures/video.sh first";
    const std::vector<uint8_t> stream = read_file_bytes(path);
    const std::vector<NalSpan> nals = annexb_split(stream);
    TestArena arena(4 << 20);
    H264Parser parser;
    h264_parser_construct(&parser);
    ASSERT_TRUE(h264_parser_init(&parser, &arena.arena));
    // Keeps the loop from passing without a check when a stream holds no SPS.
    bool saw_sps = false;
    for (const NalSpan& n : nals) {
      if ((stream[n.offset] & 31) != 7) continue;
      saw_sps = true;
      EXPECT_EQ(h264_parse_parameter_set(&parser, stream.data() + n.offset, n.size), kH264Unsupported) << name;
    }
    EXPECT_TRUE(saw_sps);
    EXPECT_EQ(h264_parser_first_sps(&parser), nullptr) << name;
    const std::vector<AccessUnit> aus = h264_group(stream, nals);
    const std::vector<uint8_t> sample = length_prefixed(stream, aus[0], 4);
    EXPECT_EQ(h264_parse_access_unit(&parser, sample.data(), sample.size(), 4), kH264Unsupported) << name;
  }
}

}  // namespace
