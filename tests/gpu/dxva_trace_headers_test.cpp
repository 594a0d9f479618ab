// The DXVA fields that are syntax elements as they stand, built from the
// first picture of x264 and x265 fixtures, against ffmpeg's trace_headers
// reading of the same stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/video/dxva_picture_params.h"

using namespace media;
using namespace media::video;

namespace {

// The first value trace_headers prints for each syntax element.
std::map<std::string, long> trace_values(const std::string& file) {
  std::map<std::string, long> values;
  // ffmpeg logs to standard error, so 2>&1 is what brings the trace into the pipe. Stream copy
  // leaves the headers as they were coded, and -frames:v 1 ends the run after the first picture.
  const std::string command = "ffmpeg -v trace -nostdin -i '" + file +
                              "' -c:v copy -bsf:v trace_headers -frames:v 1 -f null - 2>&1";
  FILE* p = popen(command.c_str(), "r");
  // An empty map is not a silent pass: the tests then fail on the first field they look up.
  if (p == nullptr) return values;
  char line[1024];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    const std::string s(line);
    if (s.find("[trace_headers") == std::string::npos) continue;
    // Searching from the right finds the separator just before the value, whatever stands earlier
    // in the line.
    const size_t eq = s.rfind(" = ");
    if (eq == std::string::npos) continue;
    char name[256];
    long position = 0;
    // Past the bracketed prefix a syntax line has a bit position and then a name; lines of another
    // shape are skipped. The width 255 leaves room for the terminator in name.
    if (std::sscanf(s.c_str() + s.find(']') + 1, "%ld %255s", &position, name) != 2) continue;
    // emplace does nothing when the name is already there, which is how the first value wins over
    // later repeats. eq + 3 steps over " = ", and strtol also takes negative values such as QP
    // offsets.
    values.emplace(name, std::strtol(s.c_str() + eq + 3, nullptr, 10));
  }
  pclose(p);
  return values;
}

std::vector<std::vector<uint8_t>> annexb_units(const std::string& file) {
  std::vector<uint8_t> bytes;
  // A file that cannot be opened leaves bytes empty, so no units come back and the callers skip
  // their test.
  if (FILE* f = std::fopen(file.c_str(), "rb")) {
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
  }
  std::vector<std::vector<uint8_t>> units;
  size_t start = std::string::npos;
  // Written as i + 3 <= size because size - 3 would wrap round for a file shorter than three
  // bytes.
  for (size_t i = 0; i + 3 <= bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      if (start != std::string::npos) {
        // A four-byte start code 00 00 00 01 is matched at its last three bytes, which leaves its
        // first zero behind the previous unit. The loop below drops such zeros; a NAL unit itself
        // ends in a non-zero byte, so nothing of it is lost.
        size_t end = i;
        while (end > start && bytes[end - 1] == 0) --end;
        units.emplace_back(bytes.begin() + long(start), bytes.begin() + long(end));
      }
      start = i + 3;
      // Together with the loop's own increment this moves past all three bytes of the start code.
      i += 2;
    }
  }
  // No start code follows the last unit, so it is closed here and runs to the end of the file.
  if (start != std::string::npos) units.emplace_back(bytes.begin() + long(start), bytes.end());
  return units;
}

std::vector<uint8_t> length_prefixed(const std::vector<uint8_t>& nal) {
  // Sized once: GCC 12 at -O2 took an insert behind a four-byte initialiser
  // list for a copy past that list's end (-Warray-bounds).
  std::vector<uint8_t> au(4 + nal.size());
  // The length is written most significant byte first: 300 bytes, 0x12C, become 00 00 01 2C.
  au[0] = uint8_t(nal.size() >> 24), au[1] = uint8_t(nal.size() >> 16);
  au[2] = uint8_t(nal.size() >> 8), au[3] = uint8_t(nal.size());
  std::copy(nal.begin(), nal.end(), au.begin() + 4);
  return au;
}

std::string trace_fixture(const std::string& name) { return std::string(VELIO_FIXTURE_DIR) + "/video/" + name; }

TEST(DxvaTraceHeaders, H264) {
  // The parser reads the raw stream, while the trace further down reads the .mp4 of the same name;
  // the two must hold the same coded picture for the comparison to mean anything.
  const std::vector<std::vector<uint8_t>> units = annexb_units(trace_fixture("h264_bpyramid.h264"));
  if (units.empty()) {
    GTEST_SKIP() << "fixture missing: run tests/fixtures/video.sh";
  }
  core::Arena arena;
  core::arena_construct(&arena);
  // The parser is given this 16 MiB arena at init, so the arena has to be ready first and is
  // released only after the last use of the parser's picture.
  ASSERT_TRUE(core::arena_init(&arena, 16 << 20));
  H264Parser parser;
  h264_parser_construct(&parser);
  ASSERT_TRUE(h264_parser_init(&parser, &arena));
  std::vector<uint8_t> au;
  for (const auto& u : units) {
    // The low five bits of the first byte are the unit type: 0x67 & 0x1F = 7, a sequence parameter
    // set; 8 is a picture parameter set and 5 an IDR slice.
    const uint8_t type = u[0] & 0x1F;
    if (type == 7 || type == 8) {
      // Parameter sets go in as they are met, ahead of the slice, because a slice can only be read
      // with the sets it refers to.
      ASSERT_EQ(h264_parse_parameter_set(&parser, u.data(), u.size()), kH264Ok);
    }
    if (type == 5) {
      // Only the first IDR slice is taken, and the break leaves the rest of the stream unread.
      au = length_prefixed(u);
      break;
    }
  }
  // The final 4 matches the four-byte length that length_prefixed put in front of the slice.
  ASSERT_EQ(h264_parse_access_unit(&parser, au.data(), au.size(), 4), kH264Ok);
  auto out = std::make_unique<DxvaH264Picture>();
  GpuDecodeRequest request;
  dxva_fill_h264_picture_params(out.get(), &request, *parser.picture, input::SampleRecord{}, platform::BlockView{});
  const DXVA_PicParams_H264& p = out->params;
  std::map<std::string, long> t = trace_values(trace_fixture("h264_bpyramid.mp4"));
  // Left is the name as the trace prints it, right the value the builder stored, with packed ones
  // shifted and masked to their width: one bit for weighted_pred_flag, two for
  // weighted_bipred_idc. Some elements are coded only conditionally, such as the POC lsb length
  // for type 0 or the 8x8 transform flag in the PPS extension, so a replacement fixture must
  // contain them too.
  const std::pair<const char*, long> fields[] = {
      {"pic_width_in_mbs_minus1", p.wFrameWidthInMbsMinus1},
      {"pic_height_in_map_units_minus1", p.wFrameHeightInMbsMinus1},
      {"max_num_ref_frames", p.num_ref_frames},
      {"log2_max_frame_num_minus4", p.log2_max_frame_num_minus4},
      {"pic_order_cnt_type", p.pic_order_cnt_type},
      {"log2_max_pic_order_cnt_lsb_minus4", p.log2_max_pic_order_cnt_lsb_minus4},
      {"direct_8x8_inference_flag", p.direct_8x8_inference_flag},
      {"entropy_coding_mode_flag", p.entropy_coding_mode_flag},
      {"bottom_field_pic_order_in_frame_present_flag", p.pic_order_present_flag},
      {"num_ref_idx_l0_default_active_minus1", p.num_ref_idx_l0_active_minus1},
      {"num_ref_idx_l1_default_active_minus1", p.num_ref_idx_l1_active_minus1},
      {"weighted_pred_flag", (p.wBitFields >> kH264BitWeightedPred) & 1},
      {"weighted_bipred_idc", (p.wBitFields >> kH264BitWeightedBipredIdc) & 3},
      {"pic_init_qp_minus26", p.pic_init_qp_minus26},
      {"pic_init_qs_minus26", p.pic_init_qs_minus26},
      {"chroma_qp_index_offset", p.chroma_qp_index_offset},
      {"deblocking_filter_control_present_flag", p.deblocking_filter_control_present_flag},
      {"constrained_intra_pred_flag", (p.wBitFields >> kH264BitConstrainedIntraPred) & 1},
      {"transform_8x8_mode_flag", (p.wBitFields >> kH264BitTransform8x8Mode) & 1},
      {"second_chroma_qp_index_offset", p.second_chroma_qp_index_offset},
      {"frame_num", p.frame_num},
  };
  for (const auto& [name, value] : fields) {
    auto it = t.find(name);
    // Has to stop the test, since the next line dereferences the iterator; a misspelt name also
    // fails here instead of being passed over.
    ASSERT_NE(it, t.end()) << name;
    EXPECT_EQ(value, it->second) << name;
  }
  core::arena_release(&arena);
}

TEST(DxvaTraceHeaders, Hevc) {
  // Each stream gets a new arena and parser, so no parameter set carries over from one to the
  // next.
  for (const char* name : {"hevc_main", "hevc_scaling", "hevc_main10"}) {
    const std::vector<std::vector<uint8_t>> units = annexb_units(trace_fixture(std::string(name) + ".hevc"));
    if (units.empty()) {
    // Skipping returns from the whole test, so the names after a missing one are not tried either.
    GTEST_SKIP() << "fixture missing: run tests/fixtures/video.sh";
  }
    core::Arena arena;
    core::arena_construct(&arena);
    ASSERT_TRUE(core::arena_init(&arena, 32 << 20));
    HevcParser parser;
    hevc_parser_construct(&parser);
    ASSERT_TRUE(hevc_parser_init(&parser, &arena));
    std::vector<uint8_t> au;
    for (const auto& u : units) {
      // HEVC keeps the type in bits 1 to 6 of the first byte: 0x40 >> 1 = 32, a video parameter
      // set.
      const uint8_t type = (u[0] >> 1) & 0x3F;
      // 32, 33 and 34 are the video, sequence and picture parameter sets, which the slice below
      // depends on.
      if (type >= 32 && type <= 34) {
        ASSERT_EQ(hevc_parse_parameter_set(&parser, HevcNalUnit{u.data(), u.size()}), kHevcOk);
      }
      // 19 and 20 are IDR slices and 21 is a CRA slice, the kinds of picture at which these
      // streams may start.
      if (type == 19 || type == 20 || type == 21) {
        au = length_prefixed(u);
        break;
      }
    }
    ASSERT_EQ(hevc_parse_access_unit(&parser, HevcNalUnit{au.data(), au.size()}, 4), kHevcOk) << name;
    auto out = std::make_unique<DxvaHevcPicture>();
    GpuDecodeRequest request;
    dxva_fill_hevc_picture_params(out.get(), &request, *parser.picture, input::SampleRecord{}, platform::BlockView{});
    const DXVA_PicParams_HEVC& p = out->params;
    const uint32_t tool = p.dwCodingParamToolFlags;
    const uint32_t pic = p.dwCodingSettingPicturePropertyFlags;
    std::map<std::string, long> t = trace_values(trace_fixture(std::string(name) + ".mp4"));
    // The masks follow the field widths: three bits for the bit depth, where 10-bit luma gives 2,
    // and four for the POC lsb length. The flags are single bits of the two words read above.
    const std::pair<const char*, long> fields[] = {
        {"bit_depth_luma_minus8", (p.wFormatAndSequenceInfoFlags >> kHevcFormatBitDepthLumaMinus8) & 7},
        {"log2_max_pic_order_cnt_lsb_minus4", (p.wFormatAndSequenceInfoFlags >> kHevcFormatLog2MaxPocLsbMinus4) & 15},
        {"log2_min_luma_coding_block_size_minus3", p.log2_min_luma_coding_block_size_minus3},
        {"log2_diff_max_min_luma_coding_block_size", p.log2_diff_max_min_luma_coding_block_size},
        {"log2_min_luma_transform_block_size_minus2", p.log2_min_transform_block_size_minus2},
        {"max_transform_hierarchy_depth_inter", p.max_transform_hierarchy_depth_inter},
        {"max_transform_hierarchy_depth_intra", p.max_transform_hierarchy_depth_intra},
        {"num_short_term_ref_pic_sets", p.num_short_term_ref_pic_sets},
        {"num_ref_idx_l0_default_active_minus1", p.num_ref_idx_l0_default_active_minus1},
        {"init_qp_minus26", p.init_qp_minus26},
        {"scaling_list_enabled_flag", (tool >> kHevcToolScalingListEnabled) & 1},
        {"amp_enabled_flag", (tool >> kHevcToolAmpEnabled) & 1},
        {"sample_adaptive_offset_enabled_flag", (tool >> kHevcToolSaoEnabled) & 1},
        {"sps_temporal_mvp_enabled_flag", (tool >> kHevcToolSpsTemporalMvpEnabled) & 1},
        {"strong_intra_smoothing_enabled_flag", (tool >> kHevcToolStrongIntraSmoothing) & 1},
        {"sign_data_hiding_enabled_flag", (tool >> kHevcToolSignDataHiding) & 1},
        {"cu_qp_delta_enabled_flag", (pic >> kHevcPicCuQpDeltaEnabled) & 1},
        {"weighted_pred_flag", (pic >> kHevcPicWeightedPred) & 1},
        {"entropy_coding_sync_enabled_flag", (pic >> kHevcPicEntropyCodingSync) & 1},
        {"pps_loop_filter_across_slices_enabled_flag", (pic >> kHevcPicLoopFilterAcrossSlices) & 1},
        {"pps_cb_qp_offset", p.pps_cb_qp_offset},
        {"log2_parallel_merge_level_minus2", p.log2_parallel_merge_level_minus2},
    };
    for (const auto& [field, value] : fields) {
      auto it = t.find(field);
      ASSERT_NE(it, t.end()) << name << " " << field;
      EXPECT_EQ(value, it->second) << name << " " << field;
    }
    core::arena_release(&arena);
  }
}

}  // namespace
