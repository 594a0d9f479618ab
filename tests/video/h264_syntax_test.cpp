// H.264 parameter sets, slice headers, picture order and reference marking on
// small hand-made NAL units, for the cases the encoders never produce.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/video/h264_slice.h"
#include "tests/video/bit_writer.h"
#include "tests/video/video_test_support.h"

using namespace media::video;
using namespace media::test;

namespace {

// The defaults describe a valid 64 x 48 Main profile stream of 4 x 3 macroblocks, so a test
// changes just the fields it is about. Values are stored as they are coded, which lets a test
// write numbers outside the legal range.
struct SpsSpec {
  uint32_t profile = 77, constraint = 0, level = 30, id = 0;
  uint32_t chroma = 1, depth = 0;  // High profile only
  uint32_t log2_frame_minus4 = 0, poc_type = 0, log2_lsb_minus4 = 0;
  uint32_t max_refs = 4, gaps = 0;
  uint32_t width_minus1 = 3, height_minus1 = 2, frame_mbs_only = 1, mbaff = 0;
  uint32_t crop[4] = {0, 0, 0, 0};  // left, right, top, bottom
  bool vui = false;
  int aspect_idc = -1;  // -1: none
  uint32_t sar_w = 0, sar_h = 0;
  int colour = -1;   // colour_primaries = transfer = matrix = colour
  int reorder = -1;  // bitstream restriction with this max_num_reorder_frames
  bool trailing_garbage = false;
  int32_t offset_for_non_ref = 0;       // type 1
  std::vector<int32_t> offsets_for_ref;  // type 1, one cycle; delta_pic_order_always_zero_flag set
};

// The header byte is a parameter so that tests can spoil the NAL type, nal_ref_idc or forbidden
// bit while the payload stays valid.
std::vector<uint8_t> write_sps(const SpsSpec& s, uint8_t header = 0x67) {
  BitWriter w;
  w.put(s.profile, 8);
  w.put(s.constraint, 8);
  w.put(s.level, 8);
  w.ue(s.id);
  // The syntax has these fields just for the High family of profiles. Writing them for Main would
  // shift every later field.
  if (s.profile == 100 || s.profile == 110 || s.profile == 122) {
    w.ue(s.chroma);
    w.ue(s.depth);
    w.ue(s.depth);
    w.put(0, 1);
    w.put(0, 1);
  }
  w.ue(s.log2_frame_minus4);
  w.ue(s.poc_type);
  if (s.poc_type == 0) w.ue(s.log2_lsb_minus4);
  if (s.poc_type == 1) {
    // With this flag set, slice headers carry no order count deltas, which is why write_slice adds
    // nothing for type 1.
    w.put(1, 1);
    w.se(s.offset_for_non_ref);
    // The offset from top to bottom field is zero, so both fields of a frame get the same order
    // count.
    w.se(0);
    w.ue(s.offsets_for_ref.size());
    for (int32_t o : s.offsets_for_ref) w.se(o);
  }
  w.ue(s.max_refs);
  w.put(s.gaps, 1);
  w.ue(s.width_minus1);
  w.ue(s.height_minus1);
  w.put(s.frame_mbs_only, 1);
  // The MBAFF flag exists in the syntax just when frame_mbs_only_flag is 0.
  if (!s.frame_mbs_only) w.put(s.mbaff, 1);
  w.put(1, 1);  // direct_8x8_inference_flag
  // One non-zero edge is enough to write all four, in the order left, right, top, bottom.
  const bool crop = s.crop[0] || s.crop[1] || s.crop[2] || s.crop[3];
  w.put(crop, 1);
  if (crop)
    for (uint32_t c : s.crop) w.ue(c);
  w.put(s.vui, 1);
  if (s.vui) {
    w.put(s.aspect_idc >= 0, 1);
    if (s.aspect_idc >= 0) {
      w.put(uint32_t(s.aspect_idc), 8);
      // Value 255 is Extended_SAR, the one case where an explicit width and height follow.
      if (s.aspect_idc == 255) {
        w.put(s.sar_w, 16);
        w.put(s.sar_h, 16);
      }
    }
    w.put(0, 1);  // overscan
    w.put(s.colour >= 0, 1);
    if (s.colour >= 0) {
      w.put(5, 3);
      w.put(1, 1);  // full range
      w.put(1, 1);
      w.put(uint32_t(s.colour), 8);
      w.put(uint32_t(s.colour), 8);
      w.put(uint32_t(s.colour), 8);
    }
    w.put(0, 1);  // chroma loc
    w.put(0, 1);  // timing
    // This bit and the next say that neither set of HRD parameters is present, so the low-delay
    // flag that would depend on them is left out as well.
    w.put(0, 1);
    w.put(0, 1);
    w.put(0, 1);  // pic_struct
    w.put(s.reorder >= 0, 1);
    if (s.reorder >= 0) {
      w.put(1, 1);
      // Four fields about picture size and motion vector limits come before the reorder depth.
      // They are zero because the tests look at the depth alone.
      for (int i = 0; i < 4; ++i) w.ue(0);
      w.ue(uint32_t(s.reorder));
      // The buffer size that follows must not be smaller than the reorder depth, so it gets the
      // same value.
      w.ue(uint32_t(s.reorder));
    }
  }
  w.trailing();
  // The trailing bits have already completed the last byte, so this adds a whole non-zero byte
  // behind the stop bit.
  if (s.trailing_garbage) w.put(1, 8);
  return make_nal({header}, w);
}

// The two chroma offsets differ on purpose: a stored second offset of 3 shows it was inferred from
// the first, and -4 shows it was read from the extension.
struct PpsSpec {
  uint32_t id = 0, sps_id = 0, slice_groups = 0, cabac = 0, redundant = 0;
  bool extended = true;  // transform_8x8_mode_flag and second_chroma_qp_index_offset present
  int chroma_offset = 3, second_offset = -4;
};

std::vector<uint8_t> write_pps(const PpsSpec& p, uint8_t header = 0x68) {
  BitWriter w;
  w.ue(p.id);
  w.ue(p.sps_id);
  w.put(p.cabac, 1);
  w.put(0, 1);
  w.ue(p.slice_groups);
  if (p.slice_groups) w.ue(0);  // slice_group_map_type; the set is refused before the rest
  w.ue(0);
  w.ue(0);
  w.put(0, 1);
  w.put(0, 2);
  w.se(0);
  w.se(0);
  w.se(p.chroma_offset);
  w.put(1, 1);  // deblocking_filter_control_present_flag
  w.put(0, 1);
  w.put(p.redundant, 1);
  // When this part is left out, the stop bit directly follows the redundant picture flag, and the
  // parser must notice that no more data is there.
  if (p.extended) {
    w.put(1, 1);
    w.put(0, 1);
    w.se(p.second_offset);
  }
  w.trailing();
  return make_nal({header}, w);
}

// log2_frame, log2_lsb and poc_type repeat what the active SPS says and must match it, or the
// header fields end up misaligned. The defaults fit a default SpsSpec, whose two minus4 fields of
// 0 mean 4 bits.
struct SliceSpec {
  uint32_t ref_idc = 1;
  bool idr = false;
  uint32_t slice_type = 5;  // P
  uint32_t first_mb = 0, pps_id = 0, frame_num = 0, idr_pic_id = 0, poc_lsb = 0;
  uint32_t log2_frame = 4, log2_lsb = 4, poc_type = 0;
  std::vector<H264Mmco> mmco;  // adaptive marking when not empty
};

// Writes the header fields in syntax order, leaving out those that the slice type, nal_ref_idc and
// order count type make absent.
std::vector<uint8_t> write_slice(const SliceSpec& s) {
  BitWriter w;
  w.ue(s.first_mb);
  w.ue(s.slice_type);
  w.ue(s.pps_id);
  w.put(s.frame_num, s.log2_frame);
  if (s.idr) w.ue(s.idr_pic_id);
  if (s.poc_type == 0) w.put(s.poc_lsb, s.log2_lsb);
  // Slice types 5 to 9 mean the same as 0 to 4 but promise that the whole picture uses that type.
  // So 5 gives 0 (P), 6 gives 1 (B) and 7 gives 2 (I).
  const uint32_t kind = s.slice_type % 5;
  if (kind == 1) w.put(1, 1);
  // First the flag that would override the reference count, then one list modification flag for P
  // slices and two for B slices.
  if (kind == 0 || kind == 1) {
    w.put(0, 1);
    w.put(0, 1);
    if (kind == 1) w.put(0, 1);
  }
  if (s.ref_idc) {
    if (s.idr) {
      // An IDR picture has two fixed flags here in place of a list of marking operations. The
      // second is long_term_reference_flag, so these IDR pictures are stored as short-term
      // references.
      w.put(0, 2);
    } else {
      w.put(!s.mmco.empty(), 1);
      if (!s.mmco.empty()) {
        for (const H264Mmco& m : s.mmco) {
          w.ue(m.op);
          // The operation decides which arguments are coded. {3, 1, 1} writes 3, 1, 1, while {6,
          // 0, 2} writes 6, 2 and {5, 0, 0} writes just 5.
          if (m.op == 1 || m.op == 3 || m.op == 2 || m.op == 4) w.ue(m.arg1);
          if (m.op == 3 || m.op == 6) w.ue(m.arg2);
        }
        // Operation 0 ends the list.
        w.ue(0);
      }
    }
  }
  w.se(0);
  w.ue(1);
  w.put(0xA5, 8);  // stands in for slice data
  w.trailing();
  // nal_ref_idc sits above the five type bits: a reference IDR slice gives 0x25, a reference P
  // slice 0x21 and a non-reference slice 0x01.
  return make_nal({static_cast<uint8_t>((s.ref_idc << 5) | (s.idr ? 5 : 1))}, w);
}

// Joins NAL units into one access unit. The prefixes have to be four bytes long, the size
// Parser::au passes to the parser.
std::vector<uint8_t> sample_of(std::initializer_list<std::vector<uint8_t>> nals) {
  std::vector<uint8_t> out;
  for (const auto& n : nals) append_length_prefixed(&out, n);
  return out;
}

// A fresh parser with its own memory. The arena comes first so that it outlives the parser that
// was initialised with it.
struct Parser {
  TestArena arena{4 << 20};
  H264Parser p;
  Parser() {
    h264_parser_construct(&p);
    h264_parser_init(&p, &arena.arena);
  }
  // Takes the bare NAL unit, without the length prefix that au() expects.
  H264ParseResult set(const std::vector<uint8_t>& nal) { return h264_parse_parameter_set(&p, nal.data(), nal.size()); }
  H264ParseResult au(const std::vector<uint8_t>& sample) {
    return h264_parse_access_unit(&p, sample.data(), sample.size(), 4);
  }
  // Ends the picture that au() left pending, storing it under `handle` if it is a reference. The
  // list has 16 places because h264_finish_picture refuses a shorter one, whatever the number of
  // removals turns out to be.
  bool finish(uint64_t handle, std::vector<uint64_t>* removed = nullptr) {
    uint64_t list[16];
    uint32_t count = 0;
    const bool ok = h264_finish_picture(&p, handle, list, 16, &count);
    if (removed) removed->assign(list, list + count);
    return ok;
  }
};

}  // namespace

// Every case gets a new parser, so an SPS accepted by one case cannot hide a refusal in another.
// The second check makes sure that a refused set leaves no stored SPS behind.
TEST(H264ParameterSets, SequenceSetResults) {
  struct Case {
    const char* what;
    SpsSpec spec;
    H264ParseResult expected;
  };
  std::vector<Case> cases;
  // Starts from the valid defaults and applies one edit, so the expected result can be put down to
  // that edit.
  auto add = [&](const char* what, H264ParseResult r, auto edit) {
    SpsSpec s;
    edit(s);
    cases.push_back({what, s, r});
  };
  add("plain Main", kH264Ok, [](SpsSpec&) {});
  // The two lowest bits of the constraint byte are reserved and must be zero.
  add("reserved constraint bits", kH264Malformed, [](SpsSpec& s) { s.constraint = 0x03; });
  add("profile 110", kH264Unsupported, [](SpsSpec& s) { s.profile = 110; });
  add("High 4:2:0 8-bit", kH264Ok, [](SpsSpec& s) { s.profile = 100; });
  add("High 4:2:2", kH264Unsupported, [](SpsSpec& s) { s.profile = 100; s.chroma = 2; });
  // The coded depth counts from 8 bits, so 2 means 10.
  add("High 10-bit", kH264Unsupported, [](SpsSpec& s) { s.profile = 100; s.depth = 2; });
  add("sps id 32", kH264Malformed, [](SpsSpec& s) { s.id = 32; });
  // 512 macroblocks of 16 samples are exactly 8192, the widest size accepted. The next case adds
  // one macroblock.
  add("8192 wide", kH264Ok, [](SpsSpec& s) { s.width_minus1 = 511; });
  add("8208 wide", kH264Unsupported, [](SpsSpec& s) { s.width_minus1 = 512; });
  // Frame pictures of a stream that may code fields are decoded (x264's
  // fake interlacing); MBAFF is not. A map unit is two macroblock rows.
  add("field coding", kH264Ok, [](SpsSpec& s) { s.frame_mbs_only = 0; });
  add("MBAFF", kH264Unsupported, [](SpsSpec& s) { s.frame_mbs_only = 0; s.mbaff = 1; });
  // 256 map units of 32 rows each reach the same limit of 8192 in height.
  add("field coding 8192 high", kH264Ok, [](SpsSpec& s) { s.frame_mbs_only = 0; s.height_minus1 = 255; });
  add("field coding 8224 high", kH264Unsupported, [](SpsSpec& s) { s.frame_mbs_only = 0; s.height_minus1 = 256; });
  add("frame_num gaps", kH264Unsupported, [](SpsSpec& s) { s.gaps = 1; });
  add("17 reference frames", kH264Unsupported, [](SpsSpec& s) { s.max_refs = 17; });
  add("poc type 3", kH264Unsupported, [](SpsSpec& s) { s.poc_type = 3; });
  // 13 + 4 is 17 bits, one above the limit of 16. The same excess in the frame_num length below is
  // expected to give a different result code.
  add("poc lsb of 17 bits", kH264Malformed, [](SpsSpec& s) { s.log2_lsb_minus4 = 13; });
  add("log2_max_frame_num of 17", kH264Unsupported, [](SpsSpec& s) { s.log2_frame_minus4 = 13; });
  // Crop units are two samples wide here, so 16 units on either side remove 32 + 32 samples, the
  // full width of 64.
  add("crop the whole width", kH264Malformed, [](SpsSpec& s) { s.crop[0] = 16; s.crop[1] = 16; });
  // 33 units are 66 samples, more than the picture has.
  add("crop left beyond half", kH264Malformed, [](SpsSpec& s) { s.crop[0] = 33; });
  add("a byte after the stop bit", kH264Malformed, [](SpsSpec& s) { s.trailing_garbage = true; });
  add("reorder 17 in the VUI", kH264Malformed, [](SpsSpec& s) { s.vui = true; s.reorder = 17; });
  for (const Case& c : cases) {
    Parser p;
    EXPECT_EQ(p.set(write_sps(c.spec)), c.expected) << c.what;
    EXPECT_EQ(h264_parser_first_sps(&p.p) != nullptr, c.expected == kH264Ok) << c.what << ": slot touched";
  }
  Parser p;
  // Header byte 0x07 keeps NAL type 7 but clears nal_ref_idc, which a parameter set must not have
  // at 0.
  EXPECT_EQ(p.set(write_sps(SpsSpec{}, 0x07)), kH264Malformed) << "nal_ref_idc 0";
  EXPECT_EQ(p.set(write_sps(SpsSpec{}, 0x87)), kH264Malformed) << "forbidden bit";
  EXPECT_EQ(p.set(write_sps(SpsSpec{}, 0x66)), kH264Unsupported) << "NAL type 6";
}

// Zero bytes after the stop bit (trailing_zero_8bits, which a muxer keeps
// when it cuts parameter sets from a stream with four-byte start codes) end
// a set like its last byte; a short PPS followed by them has no extension.
TEST(H264ParameterSets, TrailingZeroBytesAreAccepted) {
  const auto zeros = [](std::vector<uint8_t> nal, uint32_t n) {
    nal.insert(nal.end(), n, 0x00);
    return nal;
  };
  Parser p;
  EXPECT_EQ(p.set(zeros(write_sps(SpsSpec{}), 1)), kH264Ok);
  EXPECT_EQ(p.set(zeros(write_sps(SpsSpec{}), 3)), kH264Ok);
  PpsSpec short_pps;
  // The zeros must not be taken for extension fields, so the flag has to stay 0 here.
  short_pps.extended = false;
  EXPECT_EQ(p.set(zeros(write_pps(short_pps), 2)), kH264Ok);
  EXPECT_EQ(p.p.pps_table[0].transform_8x8_mode_flag, 0);
  // The same slot is written again with the long form, which shows that the zeros do not hide a
  // real extension either.
  EXPECT_EQ(p.set(zeros(write_pps(PpsSpec{}), 2)), kH264Ok);
  EXPECT_EQ(p.p.pps_table[0].transform_8x8_mode_flag, 1);
  std::vector<uint8_t> after = zeros(write_sps(SpsSpec{}), 2);
  after.push_back(0x01);
  EXPECT_EQ(p.set(after), kH264Malformed) << "a non-zero byte after the zeros";
}

TEST(H264ParameterSets, DerivedSizesAspectAndReorderDepth) {
  struct Case {
    const char* what;
    SpsSpec spec;
    // crop_bottom is the row where the visible area ends, not the number of rows removed: 4 units
    // of 2 rows leave 1088 - 8 = 1080. An aspect of 0, 0 stands for an unknown one.
    uint16_t crop_bottom, sar_w, sar_h;
    // Without a VUI value the depth comes from the level's buffer size. Level 40 allows 32768
    // macroblocks, and 32768 / (120 x 68) gives 4. Level 10 allows 396, a quotient of 0, for which
    // 16 is expected. Baseline and High intra streams do not reorder and give 0.
    uint8_t reorder;
  };
  auto spec = [](auto edit) {
    SpsSpec s;
    s.width_minus1 = 119;
    s.height_minus1 = 67;  // 1920 x 1088
    s.level = 40;
    edit(s);
    return s;
  };
  // In the field coding case 34 map units of 32 rows make 1088, and 2 crop units of 4 rows bring
  // that down to 1080. Aspect idc 16 is the last table entry, so 17 is expected to read as
  // unknown, just like an explicit ratio with height 0.
  const Case cases[] = {
      {"crop 1088 to 1080", spec([](SpsSpec& s) { s.crop[3] = 4; }), 1080, 0, 0, 4},
      // With field coding a map unit is 32 rows and the vertical crop unit 4.
      {"field coding crops 1088 to 1080",
       spec([](SpsSpec& s) { s.frame_mbs_only = 0; s.height_minus1 = 33; s.crop[3] = 2; }), 1080, 0, 0, 4},
      {"level 10 quotient 0", spec([](SpsSpec& s) { s.level = 10; }), 1088, 0, 0, 16},
      {"Baseline", spec([](SpsSpec& s) { s.profile = 66; }), 1088, 0, 0, 0},
      {"High intra", spec([](SpsSpec& s) { s.profile = 100; s.constraint = 0x10; }), 1088, 0, 0, 0},
      {"VUI reorder", spec([](SpsSpec& s) { s.vui = true; s.reorder = 2; }), 1088, 0, 0, 2},
      {"Extended SAR", spec([](SpsSpec& s) { s.vui = true; s.aspect_idc = 255; s.sar_w = 4; s.sar_h = 3; }), 1088, 4, 3, 4},
      {"Extended SAR height 0", spec([](SpsSpec& s) { s.vui = true; s.aspect_idc = 255; s.sar_w = 4; }), 1088, 0, 0, 4},
      {"aspect idc 17", spec([](SpsSpec& s) { s.vui = true; s.aspect_idc = 17; }), 1088, 0, 0, 4},
      {"aspect idc 16", spec([](SpsSpec& s) { s.vui = true; s.aspect_idc = 16; }), 1088, 2, 1, 4},
      {"aspect idc 13", spec([](SpsSpec& s) { s.vui = true; s.aspect_idc = 13; }), 1088, 160, 99, 4},
  };
  for (const Case& c : cases) {
    Parser p;
    ASSERT_EQ(p.set(write_sps(c.spec)), kH264Ok) << c.what;
    const H264Sps* s = h264_parser_first_sps(&p.p);
    EXPECT_EQ(s->coded_width, 1920) << c.what;
    EXPECT_EQ(s->crop_bottom, c.crop_bottom) << c.what;
    EXPECT_EQ(s->sar_width, c.sar_w) << c.what;
    EXPECT_EQ(s->sar_height, c.sar_h) << c.what;
    EXPECT_EQ(s->max_num_reorder_frames, c.reorder) << c.what;
    // No case writes a colour description, so the stored value must be the default 2, unspecified.
    EXPECT_EQ(s->colour_primaries, 2) << c.what;
  }
}

TEST(H264ParameterSets, PictureSetResultsAndDefaults) {
  Parser p;
  // A PPS can be checked only against an SPS that is already stored, so the order of arrival
  // matters.
  PpsSpec orphan;
  orphan.sps_id = 1;
  EXPECT_EQ(p.set(write_pps(orphan)), kH264Malformed) << "SPS slot empty";
  SpsSpec later;
  later.id = 1;
  // The SPS that the refused PPS asked for arrives now, and the PPS must not come to life
  // afterwards. It would have to be sent again.
  ASSERT_EQ(p.set(write_sps(later)), kH264Ok);
  EXPECT_EQ(p.p.pps_table[0].present, 0) << "an earlier refusal stays refused";

  ASSERT_EQ(p.set(write_sps(SpsSpec{})), kH264Ok);
  PpsSpec short_pps;
  short_pps.extended = false;
  ASSERT_EQ(p.set(write_pps(short_pps)), kH264Ok);
  EXPECT_EQ(p.p.pps_table[0].transform_8x8_mode_flag, 0);
  // Without the extension the second chroma offset takes the value of the first.
  EXPECT_EQ(p.p.pps_table[0].second_chroma_qp_index_offset, 3);
  ASSERT_EQ(p.set(write_pps(PpsSpec{})), kH264Ok);
  EXPECT_EQ(p.p.pps_table[0].transform_8x8_mode_flag, 1);
  EXPECT_EQ(p.p.pps_table[0].second_chroma_qp_index_offset, -4);

  PpsSpec groups, redundant, far_offset;
  groups.slice_groups = 1;
  redundant.redundant = 1;
  // The legal range is -12 to 12, so 13 is one too many.
  far_offset.chroma_offset = 13;
  EXPECT_EQ(p.set(write_pps(groups)), kH264Unsupported);
  EXPECT_EQ(p.set(write_pps(redundant)), kH264Unsupported);
  EXPECT_EQ(p.set(write_pps(far_offset)), kH264Malformed);
  EXPECT_EQ(p.set(write_pps(PpsSpec{}, 0x08)), kH264Malformed) << "nal_ref_idc 0";
}

// Follows the sets through three phases: refused while a picture is pending, accepted after that
// only if decoding would not change, and free again after a flush.
TEST(H264ParameterSets, SetsFreezeOnceAPictureIsCompleted) {
  Parser p;
  SpsSpec base;
  base.vui = true;
  base.aspect_idc = 1;
  // Until a first picture has been parsed, sets may be stored and replaced freely.
  ASSERT_EQ(p.set(write_sps(base)), kH264Ok);
  ASSERT_EQ(p.set(write_pps(PpsSpec{})), kH264Ok);
  SliceSpec idr;
  idr.idr = true;
  idr.slice_type = 7;
  ASSERT_EQ(p.au(sample_of({write_slice(idr)})), kH264Ok);
  EXPECT_EQ(p.set(write_sps(base)), kH264Malformed) << "a picture is pending";
  ASSERT_TRUE(p.finish(1));

  // Differs from the stored set just in how the picture is labelled, by aspect ratio and colour,
  // so it is accepted but not stored.
  SpsSpec relabelled = base;
  relabelled.aspect_idc = 14;
  relabelled.colour = 9;
  EXPECT_EQ(p.set(write_sps(relabelled)), kH264Ok);
  EXPECT_EQ(p.p.sps_table[0].sar_width, 1) << "stored values stay";
  EXPECT_EQ(p.p.sps_table[0].colour_primaries, 2);
  SpsSpec other_level = base;
  // The level is not a mere label: the default reorder depth is derived from it. A change is
  // therefore refused.
  other_level.level = 31;
  EXPECT_EQ(p.set(write_sps(other_level)), kH264Unsupported);
  SpsSpec new_id = base;
  new_id.id = 3;
  EXPECT_EQ(p.set(write_sps(new_id)), kH264Unsupported) << "no new sets while started";
  PpsSpec changed;
  changed.chroma_offset = 1;
  EXPECT_EQ(p.set(write_pps(changed)), kH264Unsupported);
  // Repeating an identical PPS is fine, as streams often resend their sets in front of key
  // pictures.
  EXPECT_EQ(p.set(write_pps(PpsSpec{})), kH264Ok);

  uint64_t list[16];
  uint32_t count = 0;
  ASSERT_TRUE(h264_flush(&p.p, list, 16, &count));
  EXPECT_EQ(p.set(write_sps(other_level)), kH264Ok) << "a flush thaws the sets";
}

TEST(H264AccessUnit, StructureAndStreamStart) {
  Parser p;
  SliceSpec idr;
  idr.idr = true;
  idr.slice_type = 7;
  std::vector<uint8_t> aud = {0x09, 0xF0};
  std::vector<uint8_t> sei = {0x06, 0x05, 0x01, 0x00, 0x80};
  // The parser holds no sets at this point, so the slice can be read only if the SPS and PPS in
  // the same access unit are stored before it.
  ASSERT_EQ(p.au(sample_of({aud, write_sps(SpsSpec{}), write_pps(PpsSpec{}), sei, write_slice(idr)})), kH264Ok);
  EXPECT_EQ(p.p.picture->slice_count, 1u);
  // The first picture has not been finished, so even a valid access unit is turned away.
  EXPECT_EQ(p.au(sample_of({write_slice(idr)})), kH264WrongState);
  ASSERT_TRUE(p.finish(1));

  SliceSpec second = idr;
  second.idr_pic_id = 1;
  // Both slices start at macroblock 0, so the second does not continue where the first began.
  EXPECT_EQ(p.au(sample_of({write_slice(second), write_slice(second)})), kH264Unsupported) << "slices 0 and 0";
  second.first_mb = 5;
  EXPECT_EQ(p.au(sample_of({write_slice(second)})), kH264Unsupported) << "first slice at macroblock 5";
  // The picture has 4 x 3 = 12 macroblocks, numbered 0 to 11, so 12 is the first invalid address.
  second.first_mb = 12;
  EXPECT_EQ(p.au(sample_of({write_slice(second)})), kH264Malformed) << "beyond the picture";
  EXPECT_EQ(p.au(sample_of({sei})), kH264Malformed) << "no slice";
  EXPECT_EQ(p.au(sample_of({{0x0E, 0x00}})), kH264Unsupported) << "NAL type 14";
  const std::vector<uint8_t> zero_length = {0, 0, 0, 0};
  EXPECT_EQ(p.au(zero_length), kH264Malformed);
  // The prefix promises 9 bytes, but 2 follow.
  const std::vector<uint8_t> overlong = {0, 0, 0, 9, 0x65, 0x88};
  EXPECT_EQ(p.au(overlong), kH264Malformed);
  EXPECT_EQ(h264_parse_access_unit(&p.p, overlong.data(), overlong.size(), 3), kH264Malformed);
  SliceSpec sp = idr;
  sp.idr = false;
  sp.slice_type = 3;
  EXPECT_EQ(p.au(sample_of({write_slice(sp)})), kH264Unsupported) << "SP slice";

  uint64_t list[16];
  uint32_t count = 0;
  ASSERT_TRUE(h264_flush(&p.p, list, 16, &count));
  // Just the first IDR picture is in the buffer, so none of the refused access units above stored
  // anything.
  EXPECT_EQ(count, 1u);
  SliceSpec pslice;
  pslice.frame_num = 1;
  EXPECT_EQ(p.au(sample_of({write_slice(pslice)})), kH264NeedIdr);
  // Asking for an IDR must not leave a picture pending, or the IDR picture that follows would be
  // answered with kH264WrongState.
  EXPECT_EQ(p.p.picture_pending, 0);
  EXPECT_EQ(p.au(sample_of({write_slice(idr)})), kH264Ok);
}

// An SEI NAL unit: a user-data message (when asked) and then a recovery
// point message with recovery_frame_cnt, or only the user data.
std::vector<uint8_t> write_sei(int recovery_frame_cnt, bool user_data) {
  BitWriter w;
  if (user_data) {
    w.put(5, 8);
    w.put(17, 8);
    // The body repeats the value 6, which is also the payload type of a recovery point. A parser
    // that searched for the type instead of skipping by size would be misled.
    for (int i = 0; i < 17; ++i) w.put(0x06, 8);
  }
  if (recovery_frame_cnt >= 0) {
    // The message is built separately because its size in bytes has to be written before it.
    BitWriter payload;
    payload.ue(uint32_t(recovery_frame_cnt));
    payload.put(1, 1);  // exact_match_flag
    payload.put(0, 3);  // broken_link_flag, changing_slice_group_idc
    // Padding is added just when the bits do not fill a byte. Count 0 takes 1 + 4 = 5 bits and is
    // padded to one byte, and count 4 takes 5 + 4 = 9 bits and becomes two.
    if (!payload.aligned()) payload.trailing();
    w.put(6, 8);
    w.put(payload.bytes.size(), 8);
    for (uint8_t b : payload.bytes) w.put(b, 8);
  }
  w.trailing();
  return make_nal({0x06}, w);
}

// Decoding from a non-IDR picture that carries a recovery point SEI: open
// GOPs (an I picture, count 0, whose leading pictures refer to the GOP
// before) and intra refresh (a P picture, count > 0). Each step is one
// picture, finished after it parses; `hidden` is before_recovery.
TEST(H264AccessUnit, RecoveryPointStarts) {
  struct Step {
    int sei;  // recovery_frame_cnt, -1 none, -2 user data only
    uint32_t ref_idc, slice_type, frame_num, poc_lsb;
    bool idr;
    H264ParseResult result;
    uint8_t hidden;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"an I picture without SEI waits", {{-1, 1, 7, 3, 6, false, kH264NeedIdr, 0}}},
      {"user data alone is no recovery point", {{-2, 1, 7, 3, 6, false, kH264NeedIdr, 0}}},
      {"a count beyond MaxFrameNum waits", {{16, 1, 7, 3, 6, false, kH264NeedIdr, 0}}},
      {"open GOP: leading B hidden, the rest shown",
       {{0, 1, 7, 5, 8, false, kH264Ok, 0},
        {-1, 0, 6, 6, 4, false, kH264Ok, 1},
        {-1, 1, 5, 6, 12, false, kH264Ok, 0},
        {-1, 0, 6, 7, 10, false, kH264Ok, 0}}},
      {"intra refresh: a P start, shown from frame_num start + count",
       {{2, 1, 5, 3, 0, false, kH264Ok, 1},
        {-2, 1, 5, 4, 4, false, kH264Ok, 1},
        {-1, 0, 6, 5, 2, false, kH264Ok, 1},
        {-1, 1, 5, 5, 8, false, kH264Ok, 0},
        {-1, 0, 6, 6, 6, false, kH264Ok, 1},
        {-1, 1, 5, 6, 12, false, kH264Ok, 0}}},
      {"user data before the recovery point message",
       {{1, 1, 5, 9, 2, false, kH264Ok, 1}, {-1, 1, 5, 10, 4, false, kH264Ok, 0}}},
      {"an IDR picture ends the wait",
       {{4, 1, 7, 2, 4, false, kH264Ok, 1}, {-1, 1, 7, 0, 0, true, kH264Ok, 0}, {-1, 1, 5, 1, 2, false, kH264Ok, 0}}},
  };
  for (const Case& c : cases) {
    Parser p;
    ASSERT_EQ(p.set(write_sps(SpsSpec{})), kH264Ok);
    ASSERT_EQ(p.set(write_pps(PpsSpec{})), kH264Ok);
    uint64_t handle = 1;
    for (const Step& step : c.steps) {
      SliceSpec s;
      s.ref_idc = step.ref_idc;
      s.slice_type = step.slice_type;
      s.frame_num = step.frame_num;
      s.poc_lsb = step.poc_lsb;
      s.idr = step.idr;
      const std::vector<uint8_t> slice = write_slice(s);
      // A positive count is sent behind a user data message and count 0 without one, so both
      // layouts are tried. With -2 the count is negative and the SEI holds user data alone.
      const std::vector<uint8_t> sample =
          step.sei == -1 ? sample_of({slice}) : sample_of({write_sei(step.sei, step.sei != 0), slice});
      ASSERT_EQ(p.au(sample), step.result) << c.name << ", frame_num " << step.frame_num;
      // A refused access unit leaves no picture pending, so there is nothing to finish.
      if (step.result != kH264Ok) continue;
      EXPECT_EQ(p.p.picture->before_recovery, step.hidden) << c.name << ", frame_num " << step.frame_num;
      ASSERT_TRUE(p.finish(handle++)) << c.name;
    }
  }
  // A flush forgets the recovery point: the next start needs a new one.
  Parser p;
  ASSERT_EQ(p.set(write_sps(SpsSpec{})), kH264Ok);
  ASSERT_EQ(p.set(write_pps(PpsSpec{})), kH264Ok);
  SliceSpec i_slice;
  i_slice.slice_type = 7;
  i_slice.frame_num = 3;
  ASSERT_EQ(p.au(sample_of({write_sei(0, false), write_slice(i_slice)})), kH264Ok);
  ASSERT_TRUE(p.finish(1));
  uint64_t list[16];
  uint32_t count = 0;
  ASSERT_TRUE(h264_flush(&p.p, list, 16, &count));
  // The frame number continues from the picture before the flush, which shows that it is the
  // flush, not a gap, that makes the parser wait again.
  i_slice.frame_num = 4;
  EXPECT_EQ(p.au(sample_of({write_slice(i_slice)})), kH264NeedIdr);
}

// With gaps forbidden by the SPS, frame_num may repeat the last reference picture's number or be
// one higher. Non-reference pictures do not move that starting point.
TEST(H264AccessUnit, FrameNumSteps) {
  Parser p;
  ASSERT_EQ(p.set(write_sps(SpsSpec{})), kH264Ok);
  ASSERT_EQ(p.set(write_pps(PpsSpec{})), kH264Ok);
  SliceSpec s;
  s.idr = true;
  s.slice_type = 7;
  ASSERT_EQ(p.au(sample_of({write_slice(s)})), kH264Ok);
  ASSERT_TRUE(p.finish(0));
  s.idr = false;
  s.slice_type = 5;
  for (uint32_t fn = 1; fn <= 4; ++fn) {
    s.frame_num = fn;
    // With 4-bit order counts, steps of 2 up to 8 stay far from a wrap, so frame_num alone decides
    // the results.
    s.poc_lsb = 2 * fn;
    ASSERT_EQ(p.au(sample_of({write_slice(s)})), kH264Ok) << fn;
    ASSERT_TRUE(p.finish(fn));
  }
  struct Step {
    uint32_t frame_num, ref_idc;
    H264ParseResult expected;
  } steps[] = {
      {6, 1, kH264Unsupported},  // a gap after reference picture 4
      {4, 0, kH264Ok},           // repeats the reference's number
      {5, 0, kH264Ok},           // non-reference 5 ...
      {5, 1, kH264Ok},           // ... leaves 5 open for the next reference
      {7, 1, kH264Unsupported},
      {6, 1, kH264Ok},
  };
  for (const Step& st : steps) {
    s.frame_num = st.frame_num;
    s.ref_idc = st.ref_idc;
    // The refused steps are not finished and must leave the parser as it was, because the steps
    // after them still count from the last accepted reference.
    ASSERT_EQ(p.au(sample_of({write_slice(s)})), st.expected) << st.frame_num;
    if (st.expected == kH264Ok) {
      ASSERT_TRUE(p.finish(100 + st.frame_num));
    }
  }
}

TEST(H264PictureOrder, TypesZeroOneAndTwo) {
  Parser p;
  ASSERT_EQ(p.set(write_sps(SpsSpec{})), kH264Ok);  // MaxPicOrderCntLsb 16
  ASSERT_EQ(p.set(write_pps(PpsSpec{})), kH264Ok);
  SliceSpec s;
  s.idr = true;
  s.slice_type = 7;
  ASSERT_EQ(p.au(sample_of({write_slice(s)})), kH264Ok);
  ASSERT_TRUE(p.finish(0));
  s.idr = false;
  s.slice_type = 5;
  struct Step {
    uint32_t lsb, ref_idc;
    // The prediction uses the previous reference picture. From lsb 14 to 2 is a drop of 12, at
    // least half of 16, so msb rises to 16 and the order is 18. Picture 9 is not a reference, so
    // 12 is compared with 2 again: 10 ahead is more than 8, and msb goes back to 0.
    int32_t poc, msb;
  } steps[] = {
      {6, 1, 6, 0}, {12, 1, 12, 0}, {14, 1, 14, 0},
      {2, 1, 18, 16},   // wraps forward: prev lsb 14, msb 0
      {9, 0, 25, 16},   // within half a cycle of lsb 2: same msb
      {12, 0, 12, 0},   // more than half a cycle ahead: msb steps back
  };
  uint32_t fn = 0;
  for (const Step& st : steps) {
    s.poc_lsb = st.lsb;
    s.ref_idc = st.ref_idc;
    // A reference picture takes the next number. A non-reference picture uses the number after the
    // last reference without claiming it, so both of them here are sent with 5.
    s.frame_num = st.ref_idc ? ++fn : fn + 1;
    ASSERT_EQ(p.au(sample_of({write_slice(s)})), kH264Ok) << st.lsb;
    EXPECT_EQ(p.p.picture->top_poc, st.poc) << st.lsb;
    EXPECT_EQ(p.p.picture->poc_msb, st.msb) << st.lsb;
    ASSERT_TRUE(p.finish(fn));
  }

  Parser two;
  SpsSpec type2;
  type2.poc_type = 2;
  ASSERT_EQ(two.set(write_sps(type2)), kH264Ok);
  ASSERT_EQ(two.set(write_pps(PpsSpec{})), kH264Ok);
  SliceSpec t;
  // The writer must know the type too, since slices of type 2 carry no order count bits.
  t.poc_type = 2;
  t.idr = true;
  t.slice_type = 7;
  ASSERT_EQ(two.au(sample_of({write_slice(t)})), kH264Ok);
  EXPECT_EQ(two.p.picture->top_poc, 0);
  ASSERT_TRUE(two.finish(0));
  t.idr = false;
  t.slice_type = 5;
  for (uint32_t f = 1; f <= 3; ++f) {
    t.frame_num = f;
    ASSERT_EQ(two.au(sample_of({write_slice(t)})), kH264Ok);
    ASSERT_TRUE(two.finish(f));
  }
  // New entries go to the end of the buffer, so the last one is picture 3, with order 2 x 3 = 6.
  EXPECT_EQ(two.p.dpb[two.p.dpb_count - 1].top_poc, 6);
  t.frame_num = 4;
  t.ref_idc = 0;
  ASSERT_EQ(two.au(sample_of({write_slice(t)})), kH264Ok);
  // A non-reference picture is placed one below the doubled number: 2 x 4 - 1 = 7.
  EXPECT_EQ(two.p.picture->top_poc, 7);
  EXPECT_EQ(two.p.picture->bottom_poc, 7);

  // Type 1: a cycle of reference offsets {2, 4}, -1 for non-reference pictures.
  Parser one;
  SpsSpec type1;
  type1.poc_type = 1;
  type1.offset_for_non_ref = -1;
  type1.offsets_for_ref = {2, 4};
  ASSERT_EQ(one.set(write_sps(type1)), kH264Ok);
  // The sum of the cycle's offsets, 2 + 4.
  EXPECT_EQ(one.p.sps_table[0].expected_delta_per_poc_cycle, 6);
  ASSERT_EQ(one.set(write_pps(PpsSpec{})), kH264Ok);
  SliceSpec u;
  u.poc_type = 1;
  u.idr = true;
  u.slice_type = 7;
  ASSERT_EQ(one.au(sample_of({write_slice(u)})), kH264Ok);
  EXPECT_EQ(one.p.picture->top_poc, 0);
  ASSERT_TRUE(one.finish(0));
  u.idr = false;
  u.slice_type = 5;
  // Frame 1 adds the first offset and gives 2, frame 2 adds the second and gives 6, and frame 3
  // starts a new cycle with 6 + 2 = 8.
  const int32_t expected[] = {2, 6, 8};
  for (uint32_t f = 1; f <= 3; ++f) {
    u.frame_num = f;
    ASSERT_EQ(one.au(sample_of({write_slice(u)})), kH264Ok);
    EXPECT_EQ(one.p.picture->top_poc, expected[f - 1]) << f;
    ASSERT_TRUE(one.finish(f));
  }
  u.frame_num = 4;
  u.ref_idc = 0;
  ASSERT_EQ(one.au(sample_of({write_slice(u)})), kH264Ok);
  EXPECT_EQ(one.p.picture->top_poc, 7);  // absFrameNum 3, one cycle plus 2, minus 1
}

// Reference marking driven through h264_finish_picture with the picture
// record filled by hand: the operations the encoders never emit.
namespace {

// One step of a marking sequence: what goes into the picture record, then what the buffer must
// report and hold afterwards.
struct Pic {
  uint32_t frame_num;
  bool idr;
  bool reference;
  bool long_term_flag;
  int32_t poc;
  std::vector<H264Mmco> mmco;
  // The order is part of the check, since the lists are compared as they stand.
  std::vector<uint64_t> removed;  // expected, in order
  std::vector<std::pair<uint64_t, int>> dpb;  // expected after: handle, LongTermFrameIdx or -1 for short-term
};

struct MarkingCase {
  const char* what;
  // Becomes max_num_ref_frames, the limit at which the sliding window starts to drop short-term
  // pictures.
  uint8_t max_refs;
  std::vector<Pic> pictures;  // handle = position
};

}  // namespace

// In the wrap case the current frame_num is 1, so the stored 15 counts as 15 - 16 = -1. That makes
// it older than frame 0, and handle 0 is dropped even though its number is the largest.
TEST(H264ReferenceMarking, SyntheticSequences) {
  // In the long MMCO case, picture 2 allows indices 0 and 1, then turns number 2 - (1 + 1) = 0
  // into long-term index 1. Picture 3 takes index 1 for itself and pushes handle 0 out. Picture 4
  // drops index 1, which is handle 3, and then number 4 - (2 + 1) = 1, so the removals read 3, 1.
  // Picture 5 forbids long-term indices first, so its operation 3 has no effect.
  const MarkingCase cases[] = {
      {"sliding window of 2", 2,
       {{0, true, true, false, 0, {}, {}, {{0, -1}}},
        {1, false, true, false, 2, {}, {}, {{0, -1}, {1, -1}}},
        {2, false, true, false, 4, {}, {0}, {{1, -1}, {2, -1}}},
        {3, false, false, false, 5, {}, {}, {{1, -1}, {2, -1}}}}},
      {"frame_num wrap orders by FrameNumWrap", 2,
       {{15, false, true, false, 0, {}, {}, {{0, -1}}},
        {0, false, true, false, 2, {}, {}, {{0, -1}, {1, -1}}},
        {1, false, true, false, 4, {}, {0}, {{1, -1}, {2, -1}}}}},
      {"MMCO 3 and 6 ignored without a long-term index", 4,
       {{0, true, true, false, 0, {}, {}, {{0, -1}}},
        {1, false, true, false, 2, {{3, 0, 0}, {6, 0, 0}}, {}, {{0, -1}, {1, -1}}}}},
      {"MMCO 4, 3, 6, 2 and 1", 4,
       {{0, true, true, false, 0, {}, {}, {{0, -1}}},
        {1, false, true, false, 2, {}, {}, {{0, -1}, {1, -1}}},
        {2, false, true, false, 4, {{4, 2, 0}, {3, 1, 1}}, {}, {{0, 1}, {1, -1}, {2, -1}}},
        {3, false, true, false, 6, {{6, 0, 1}}, {0}, {{1, -1}, {2, -1}, {3, 1}}},
        {4, false, true, false, 8, {{2, 1, 0}, {1, 2, 0}}, {3, 1}, {{2, -1}, {4, -1}}},
        {5, false, true, false, 10, {{4, 0, 0}, {3, 0, 0}}, {}, {{2, -1}, {4, -1}, {5, -1}}}}},
      {"MMCO 4 lowers the index limit, last entry first", 4,
       {{0, true, true, true, 0, {}, {}, {{0, 0}}},
        {1, false, true, false, 2, {{4, 3, 0}, {6, 0, 2}}, {}, {{0, 0}, {1, 2}}},
        {2, false, true, false, 4, {{3, 0, 1}}, {}, {{0, 0}, {1, 2}, {2, -1}}},
        {3, false, true, false, 6, {{4, 1, 0}}, {1}, {{0, 0}, {2, -1}, {3, -1}}}}},
      {"MMCO 5 empties the buffer", 4,
       {{0, true, true, false, 0, {}, {}, {{0, -1}}},
        {1, false, true, false, 40, {{5, 0, 0}}, {0}, {{1, -1}}}}},
      {"IDR with long_term_reference_flag", 4,
       {{0, true, true, false, 0, {}, {}, {{0, -1}}},
        {1, false, true, false, 2, {}, {}, {{0, -1}, {1, -1}}},
        {0, true, true, true, 0, {}, {0, 1}, {{2, 0}}}}},
  };
  for (const MarkingCase& c : cases) {
    Parser p;
    SpsSpec sps;
    sps.max_refs = c.max_refs;
    ASSERT_EQ(p.set(write_sps(sps)), kH264Ok);
    ASSERT_EQ(p.set(write_pps(PpsSpec{})), kH264Ok);
    for (size_t i = 0; i < c.pictures.size(); ++i) {
      const Pic& pic = c.pictures[i];
      const std::string where = std::string(c.what) + ", picture " + std::to_string(i);
      // The record belongs to the parser and is filled in place. Its set pointers refer to the
      // parser's own tables, where the two calls above stored the sets.
      H264Picture* r = p.p.picture;
      h264_picture_clear(r);
      r->sps = &p.p.sps_table[0];
      r->pps = &p.p.pps_table[0];
      r->slice_count = 1;
      r->frame_num = pic.frame_num;
      r->idr = pic.idr;
      r->is_reference = pic.reference;
      r->long_term_reference_flag = pic.long_term_flag;
      r->top_poc = r->bottom_poc = pic.poc;
      // The SPS uses 4-bit order counts, so the low four bits are what a slice would have carried:
      // 40 gives 8.
      r->pic_order_cnt_lsb = uint32_t(pic.poc) & 15;
      r->adaptive_mmco = !pic.mmco.empty();
      r->mmco_count = uint32_t(pic.mmco.size());
      for (size_t k = 0; k < pic.mmco.size(); ++k) r->mmco[k] = pic.mmco[k];
      // Parsing an access unit normally raises this flag. It is set by hand because that step is
      // bypassed, and h264_finish_picture works on the pending picture.
      p.p.picture_pending = 1;
      std::vector<uint64_t> removed;
      ASSERT_TRUE(p.finish(i, &removed)) << where;
      EXPECT_EQ(removed, pic.removed) << where;
      std::vector<std::pair<uint64_t, int>> dpb;
      for (uint32_t k = 0; k < p.p.dpb_count; ++k) {
        // One field holds either the frame number or the long-term index, and long_term says
        // which.
        dpb.push_back({p.p.dpb[k].handle, p.p.dpb[k].long_term ? int(p.p.dpb[k].frame_num_or_lt_idx) : -1});
      }
      EXPECT_EQ(dpb, pic.dpb) << where;
    }
  }
}

TEST(H264ReferenceMarking, ResetAndCapacityRules) {
  Parser p;
  ASSERT_EQ(p.set(write_sps(SpsSpec{})), kH264Ok);
  ASSERT_EQ(p.set(write_pps(PpsSpec{})), kH264Ok);
  SliceSpec s;
  s.idr = true;
  s.slice_type = 7;
  ASSERT_EQ(p.au(sample_of({write_slice(s)})), kH264Ok);
  ASSERT_TRUE(p.finish(0));
  // MMCO 5 on a picture with order count 40: stored as frame 0, order 0.
  s.idr = false;
  s.slice_type = 5;
  s.frame_num = 1;
  s.poc_lsb = 8;
  s.mmco = {{5, 0, 0}};
  ASSERT_EQ(p.au(sample_of({write_slice(s)})), kH264Ok);
  // Overrides the parsed order count, which was 8. The value 40 is 32 + 8, so it still agrees with
  // the lsb in the header.
  p.p.picture->top_poc = p.p.picture->bottom_poc = 40;
  std::vector<uint64_t> removed;
  ASSERT_TRUE(p.finish(1, &removed));
  EXPECT_EQ(removed, std::vector<uint64_t>{0});
  ASSERT_EQ(p.p.dpb_count, 1u);
  EXPECT_EQ(p.p.dpb[0].frame_num_or_lt_idx, 0);
  // The picture's own order count is subtracted from it on storing, 40 - 40 = 0, so later pictures
  // are ordered from zero.
  EXPECT_EQ(p.p.dpb[0].top_poc, 0);
  EXPECT_EQ(p.p.prev_poc_lsb, 0u);
  EXPECT_EQ(p.p.prev_frame_num, 0u);
  // The next picture counts from the reset: frame_num 1, msb 0.
  s.mmco.clear();
  // The number 1 is used a second time. It is accepted because the reset picture now counts as
  // frame 0.
  s.frame_num = 1;
  s.poc_lsb = 4;
  ASSERT_EQ(p.au(sample_of({write_slice(s)})), kH264Ok);
  EXPECT_EQ(p.p.picture->top_poc, 4);

  // A list of 15 is refused before anything changes.
  uint64_t list[16];
  // The starting value 99 shows that a refused call really writes the count.
  uint32_t count = 99;
  EXPECT_FALSE(h264_finish_picture(&p.p, 2, list, 15, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(p.p.picture_pending, 1);
  // The refusal kept the picture pending, so the same picture can be finished again with a large
  // enough list.
  ASSERT_TRUE(p.finish(2));
  // A flush needs room for every entry.
  s.frame_num = 2;
  ASSERT_EQ(p.au(sample_of({write_slice(s)})), kH264Ok);
  ASSERT_TRUE(p.finish(3));
  // The limit is 4 reference frames, so nothing has been pushed out since the reset: handles 1, 2
  // and 3 are all held.
  ASSERT_EQ(p.p.dpb_count, 3u);
  // Unlike finishing, a flush needs just as many places as there are entries. Two are too few for
  // three, and the refusal leaves the buffer whole.
  EXPECT_FALSE(h264_flush(&p.p, list, 2, &count));
  EXPECT_EQ(p.p.dpb_count, 3u);
  ASSERT_TRUE(h264_flush(&p.p, list, 3, &count));
  EXPECT_EQ(std::vector<uint64_t>(list, list + count), (std::vector<uint64_t>{1, 2, 3}));
}

// Fills all 16 places with long-term pictures, which the sliding window may not remove, and then
// tries to add one more.
TEST(H264ReferenceMarking, SixteenLongTermEntriesBlockUntilFlush) {
  Parser p;
  SpsSpec sps;
  sps.max_refs = 16;
  ASSERT_EQ(p.set(write_sps(sps)), kH264Ok);
  ASSERT_EQ(p.set(write_pps(PpsSpec{})), kH264Ok);
  for (uint32_t i = 0; i <= 16; ++i) {
    H264Picture* r = p.p.picture;
    h264_picture_clear(r);
    r->sps = &p.p.sps_table[0];
    r->pps = &p.p.pps_table[0];
    // frame_num has 4 bits here, so picture 16 wraps to 0.
    r->frame_num = i % 16;
    r->is_reference = 1;
    r->idr = i == 0;
    // The IDR picture takes long-term index 0, and the fifteen pictures after it use 1 to 15, so
    // no index is taken twice.
    r->long_term_reference_flag = i == 0;
    if (i > 0 && i < 16) {
      r->adaptive_mmco = 1;
      r->mmco_count = 2;
      // The IDR picture left 0 as the highest index allowed. This raises the limit so that 0 to 15
      // are valid, and it must come before operation 6 asks for index i.
      r->mmco[0] = {4, 16, 0};
      r->mmco[1] = {6, 0, i};
    }
    p.p.picture_pending = 1;
    std::vector<uint64_t> removed;
    if (i < 16) {
      ASSERT_TRUE(p.finish(i, &removed)) << i;
      EXPECT_TRUE(removed.empty()) << i;
    } else {
      // Picture 16 has no marking operations, so room would have to come from the sliding window,
      // which finds no short-term picture to drop.
      EXPECT_FALSE(p.finish(i, &removed));
    }
  }
  EXPECT_EQ(p.p.dpb_count, 16u);
  EXPECT_EQ(p.p.picture_pending, 1);
  // The pending picture is what blocks this call, so the content of the slice does not matter.
  EXPECT_EQ(p.au(sample_of({write_slice(SliceSpec{})})), kH264WrongState);
  uint64_t list[16];
  uint32_t count = 0;
  ASSERT_TRUE(h264_flush(&p.p, list, 16, &count));
  // The sixteen stored pictures are reported. The one that could not be stored is not among them,
  // but the flush discards it too and so frees the parser.
  EXPECT_EQ(count, 16u);
  EXPECT_EQ(p.p.picture_pending, 0);
}
