// HEVC parameter sets, slice headers, reference picture sets and picture
// order on hand-made NAL units, for the cases the encoders never produce.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/video/hevc_slice.h"
#include "tests/video/bit_writer.h"
#include "tests/video/video_test_support.h"

using namespace media::video;
using namespace media::test;

namespace {

// A NAL unit with the two-byte header of `type`, TemporalId and layer.
std::vector<uint8_t> hevc_nal(uint32_t type, const BitWriter& payload, uint32_t tid = 0, uint32_t layer = 0) {
  // Packs the two header bytes: type in bits 1 to 6 of the first, the layer's top bit below it,
  // then its low five bits and TemporalId plus 1. An SPS (type 33) in layer 0 gives 0x42 0x01.
  // Because of the plus 1, a header without a TemporalId has to be made by overwriting the second
  // byte.
  return make_nal({static_cast<uint8_t>((type << 1) | (layer >> 5)), static_cast<uint8_t>(((layer & 31) << 3) | (tid + 1))},
                  payload);
}

// Profile, tier and level. Compatibility flag j is bit 31 - j of `compat`, so 0x60000000 sets
// flags 1 and 2, and 0x08000000 sets flag 4 alone.
void write_ptl(BitWriter* w, uint32_t profile, uint32_t compat, uint32_t sub_layers) {
  w->put(0, 2);
  w->put(0, 1);
  w->put(profile, 5);
  w->put(compat, 32);
  w->put(0, 32);
  w->put(0, 16);
  w->put(93, 8);
  // Two presence flags for each lower sub-layer, both 0, so no sub-layer profile or level follows.
  // Once there is a sub-layer the syntax pads the flags to eight pairs: one sub-layer writes 2 +
  // 14 bits.
  for (uint32_t i = 0; i < sub_layers; ++i) w->put(0, 2);
  if (sub_layers > 0) w->put(0, 2 * (8 - sub_layers));
}

// Bit i of used0 or used1 is the used-by-current-picture flag of entry i in s0 or s1; the defaults
// mark every entry as used.
struct ExplicitRps {
  std::vector<int> s0, s1;  // DeltaPocS0 (negative, decreasing), DeltaPocS1 (positive, increasing)
  uint32_t used0 = 0xFFFF, used1 = 0xFFFF;
};

// Codes each distance as the gap from the entry before, minus 1: s0 = {-1, -3} writes 0 and 1. The
// entries must therefore move strictly away from zero, since an equal or reversed pair wraps to a
// huge unsigned value. `may_predict` must be false for set 0, which has no prediction flag.
void write_explicit_rps(BitWriter* w, const ExplicitRps& r, bool may_predict) {
  if (may_predict) w->put(0, 1);  // inter_ref_pic_set_prediction_flag
  w->ue(r.s0.size());
  w->ue(r.s1.size());
  int prev = 0;
  for (size_t i = 0; i < r.s0.size(); ++i) {
    w->ue(uint32_t(prev - r.s0[i] - 1));
    prev = r.s0[i];
    w->put((r.used0 >> i) & 1, 1);
  }
  prev = 0;
  for (size_t i = 0; i < r.s1.size(); ++i) {
    w->ue(uint32_t(r.s1[i] - prev - 1));
    prev = r.s1[i];
    w->put((r.used1 >> i) & 1, 1);
  }
}

// The defaults describe a 64x64, 8-bit, 4:2:0 Main sequence that the parser accepts, so a test
// changes just the field it is about.
struct HevcSpsSpec {
  uint32_t profile = 1, compat = 0x60000000, sub_layers = 0, id = 0, chroma = 1;
  uint32_t width = 64, height = 64;
  // Left, right, top and bottom offsets in chroma units. In 4:2:0 a unit is two luma samples, so
  // 16 on the left and 16 on the right crop all 64 columns.
  uint32_t conf[4] = {0, 0, 0, 0};
  // Depths are offsets from 8 bits. log2_lsb_minus4 = 0 means 4-bit order count lsbs, which wrap
  // at 16. `buffering` is coded as the buffer size minus 1 and also bounds the entries of a
  // reference set: with 4, a set of 3 + 2 entries is too large.
  uint32_t depth_luma = 0, depth_chroma = 0, log2_lsb_minus4 = 0, buffering = 4;
  uint32_t scaling = 0;  // 0 off, 1 default lists, 2 coded lists from `scaling_bits`
  std::vector<ExplicitRps> sets;
  int raw_set_count = -1;  // written instead of sets.size() (for the range test)
  bool predicted_17 = false;  // a second set predicted from the first, growing past 16
  bool long_term = false;
  std::vector<uint32_t> lt_lsb;
  int raw_lt_count = -1;
  int aspect_idc = -1;
  bool field_seq = false;
  uint32_t extension_4bits = 0;
};

// Fields go out in the order the syntax reads them, with no markers between, so one missing or
// extra bit shifts everything after it.
std::vector<uint8_t> write_hevc_sps(const HevcSpsSpec& s) {
  BitWriter w;
  w.put(0, 4);
  // The same count goes to write_ptl, whose length depends on it; the two must agree.
  w.put(s.sub_layers, 3);
  w.put(1, 1);
  write_ptl(&w, s.profile, s.compat, s.sub_layers);
  w.ue(s.id);
  w.ue(s.chroma);
  // The separate colour plane flag exists in 4:4:4 only.
  if (s.chroma == 3) w.put(0, 1);
  w.ue(s.width);
  w.ue(s.height);
  const bool conf = s.conf[0] || s.conf[1] || s.conf[2] || s.conf[3];
  w.put(conf, 1);
  if (conf)
    for (uint32_t c : s.conf) w.ue(c);
  w.ue(s.depth_luma);
  w.ue(s.depth_chroma);
  w.ue(s.log2_lsb_minus4);
  w.put(0, 1);  // sub-layer ordering info only for the highest
  // One triple stands for every sub-layer: buffer size minus 1, no reordering, no latency limit.
  w.ue(s.buffering);
  w.ue(0);
  w.ue(0);
  // Block sizes are log2 values, coded as an offset and then differences. With 8x8 minimum blocks
  // the picture size must be a multiple of 8, which is why a width of 68 is refused. With 16x16
  // tree blocks a 64x64 picture has 16 addresses.
  w.ue(0);  // min CB 8
  w.ue(1);  // CTB 16
  w.ue(0);  // min TB 4
  w.ue(2);  // max TB 16
  w.ue(1);
  w.ue(1);
  w.put(s.scaling != 0, 1);
  if (s.scaling) w.put(0, 1);  // sps_scaling_list_data_present_flag: default lists
  w.put(0, 1);                 // amp
  w.put(0, 1);                 // sao
  w.put(0, 1);                 // pcm
  // A raw count replaces the true one without adding set bodies, so the parser has to reject the
  // count itself. Otherwise the predicted set counts as one more.
  const uint32_t set_count = s.raw_set_count >= 0 ? uint32_t(s.raw_set_count) : uint32_t(s.sets.size()) + s.predicted_17;
  w.ue(set_count);
  for (size_t i = 0; i < s.sets.size(); ++i) write_explicit_rps(&w, s.sets[i], i > 0);
  if (s.predicted_17) {
    // From a set of 15 negative entries: keep all and add deltaRps (-1) twice over.
    w.put(1, 1);
    w.put(1, 1);  // delta_rps_sign: negative
    w.ue(0);      // abs_delta_rps_minus1: deltaRps = -1
    // One flag for each entry of the reference set and one for deltaRps itself. For 15 entries j
    // runs from 0 to 15: the entries shift to -2 through -16 and the last flag adds -1, giving 16
    // entries.
    for (size_t j = 0; j <= s.sets.back().s0.size() + s.sets.back().s1.size(); ++j) w.put(1, 1);
  }
  w.put(s.long_term, 1);
  if (s.long_term) {
    w.ue(s.raw_lt_count >= 0 ? uint32_t(s.raw_lt_count) : uint32_t(s.lt_lsb.size()));
    for (uint32_t lsb : s.lt_lsb) {
      // The lsb has the same width as the order count lsb in slice headers; the bit after it marks
      // the picture as used by the current one.
      w.put(lsb, s.log2_lsb_minus4 + 4);
      w.put(1, 1);
    }
  }
  w.put(0, 1);  // sps_temporal_mvp_enabled_flag
  w.put(0, 1);
  // The VUI is written only when a test needs a field from it, which keeps the default set short.
  const bool vui = s.aspect_idc >= 0 || s.field_seq;
  w.put(vui, 1);
  if (vui) {
    w.put(s.aspect_idc >= 0, 1);
    // Value 255 would call for an explicit width and height after it, which are not written here,
    // so use the table values.
    if (s.aspect_idc >= 0) w.put(uint32_t(s.aspect_idc), 8);
    w.put(0, 1);
    w.put(0, 1);
    w.put(0, 1);
    w.put(0, 1);
    w.put(s.field_seq, 1);
    for (int i = 0; i < 4; ++i) w.put(0, 1);  // frame_field_info, window, timing, restriction: none
  }
  // The first four extension flags stay 0, as each would announce a structure of its own. Only the
  // last four bits are set, and they announce plain extension data that a parser may skip.
  w.put(s.extension_4bits != 0, 1);
  if (s.extension_4bits) {
    w.put(0, 4);
    w.put(s.extension_4bits, 4);
    w.put(0x5A, 8);  // extension data nobody reads
  }
  w.trailing();
  return hevc_nal(33, w);
}

// Holds a single sub-layer and takes no spec, so a test that raises sub_layers changes the SPS
// alone.
std::vector<uint8_t> write_vps() {
  BitWriter w;
  w.put(0, 4);
  w.put(3, 2);
  w.put(0, 6);
  w.put(0, 3);
  w.put(1, 1);
  w.put(0xFFFF, 16);
  write_ptl(&w, 1, 0x60000000, 0);
  w.put(0, 1);
  w.ue(4);
  w.ue(0);
  w.ue(0);
  w.trailing();
  return hevc_nal(32, w);
}

struct HevcPpsSpec {
  // PictureSetTilesAndScalingLists fills this struct by position; keep the field order when adding
  // to it.
  uint32_t id = 0, sps_id = 0;
  bool tiles = false;
  uint32_t cols_minus1 = 0, rows_minus1 = 0;
  bool scaling_lists = false;
  std::vector<int> scaling_deltas;  // coded 4x4 list 0 deltas; the rest predicted (delta 0)
};

std::vector<uint8_t> write_hevc_pps(const HevcPpsSpec& p) {
  BitWriter w;
  w.ue(p.id);
  w.ue(p.sps_id);
  // Dependent slices, the output flag and extra slice header bits are off in these three fields.
  // write_hevc_slice relies on that: turning one on would add bits to each slice header that it
  // does not write.
  w.put(0, 1);
  w.put(0, 1);
  w.put(0, 3);
  w.put(0, 1);
  w.put(0, 1);
  w.ue(0);
  w.ue(0);
  w.se(0);
  w.put(0, 1);
  w.put(0, 1);
  w.put(0, 1);
  w.se(0);
  w.se(0);
  w.put(0, 1);
  w.put(0, 1);
  w.put(0, 1);
  w.put(0, 1);
  w.put(p.tiles, 1);
  w.put(0, 1);
  if (p.tiles) {
    w.ue(p.cols_minus1);
    w.ue(p.rows_minus1);
    // Uniform spacing, so no column widths or row heights follow.
    w.put(1, 1);
    w.put(1, 1);
  }
  w.put(0, 1);
  w.put(0, 1);  // deblocking control
  w.put(p.scaling_lists, 1);
  if (p.scaling_lists) {
    for (uint32_t size = 0; size < 4; ++size) {
      // Sizes 0 to 2 have six matrices each, while 32x32 has just matrices 0 and 3, hence the step
      // of 3: 20 lists in all.
      for (uint32_t m = 0; m < 6; m += size == 3 ? 3 : 1) {
        if (size == 0 && m == 0) {
          // Coded explicitly. A 4x4 list takes 16 deltas and, unlike the 16x16 and 32x32 ones, no
          // DC value ahead of them.
          w.put(1, 1);
          for (int d : p.scaling_deltas) w.se(d);
        } else {
          w.put(0, 1);
          w.ue(0);  // the default list
        }
      }
    }
  }
  w.put(0, 1);
  w.ue(0);
  w.put(0, 1);
  w.put(0, 1);
  w.trailing();
  return hevc_nal(34, w);
}

struct HevcSliceSpec {
  uint32_t type = 1, tid = 0;
  bool first = true;
  uint32_t address = 0, address_bits = 4;  // 64x64 of 16x16 blocks: 16 blocks
  uint32_t pps_id = 0, slice_type = 1, lsb = 0, log2_lsb = 4;
  int sps_set = -1;  // index into the SPS sets, or -1 for an explicit set
  ExplicitRps rps;
  std::vector<std::pair<uint32_t, bool>> long_terms;  // poc_lsb_lt, used; no msb
  bool sps_has_long_terms = false;
};

std::vector<uint8_t> write_hevc_slice(const HevcSliceSpec& s) {
  BitWriter w;
  w.put(s.first, 1);
  // Types 16 to 23 are the IRAP range, whose headers carry no_output_of_prior_pics_flag.
  if (s.type >= 16 && s.type <= 23) w.put(0, 1);
  w.ue(s.pps_id);
  if (!s.first) w.put(s.address, s.address_bits);
  w.ue(s.slice_type);
  // IDR pictures (19 and 20) carry neither an lsb nor reference sets: their order count is 0 and
  // they refer to nothing.
  if (s.type != 19 && s.type != 20) {
    w.put(s.lsb, s.log2_lsb);
    w.put(s.sps_set >= 0, 1);
    if (s.sps_set >= 0) {
      // A single SPS set takes no index bits.
    } else {
      // No prediction flag is written, which is right only while the SPS holds no short-term sets.
      // With sets present, an explicit set in a slice would start with that flag.
      write_explicit_rps(&w, s.rps, false);
    }
    // Must match long_term in the SPS. The SPS must also list no long-term lsbs of its own, or the
    // header would need a count of those first.
    if (s.sps_has_long_terms) {
      w.ue(s.long_terms.size());
      for (auto [lsb, used] : s.long_terms) {
        w.put(lsb, s.log2_lsb);
        w.put(used, 1);
        // No MSB follows, so the parser has to find the picture by its lsb alone.
        w.put(0, 1);
      }
    }
  }
  w.put(0xFF, 8);  // stands in for the rest
  w.trailing();
  return hevc_nal(s.type, w, s.tid);
}

std::vector<uint8_t> hevc_sample_of(std::initializer_list<std::vector<uint8_t>> nals) {
  std::vector<uint8_t> out;
  for (const auto& n : nals) append_length_prefixed(&out, n);
  return out;
}

// Owns one parser and the arena it is initialised with, so each instance starts with no parameter
// sets and an empty picture buffer. A picture takes two calls: au() opens it and finish() closes
// it under the caller's handle.
struct HevcTestParser {
  TestArena arena{8 << 20};
  HevcParser p;
  HevcTestParser() {
    hevc_parser_construct(&p);
    hevc_parser_init(&p, &arena.arena);
  }
  HevcParseResult set(const std::vector<uint8_t>& nal) {
    return hevc_parse_parameter_set(&p, HevcNalUnit{nal.data(), nal.size()});
  }
  HevcParseResult au(const std::vector<uint8_t>& sample) {
    return hevc_parse_access_unit(&p, HevcNalUnit{sample.data(), sample.size()}, 4);
  }
  bool finish(uint64_t handle, std::vector<uint64_t>* removed = nullptr, uint32_t capacity = 16) {
    // The list has room for 16 handles, so `capacity` must not exceed 16. A smaller value lets a
    // test provoke the refusal.
    uint64_t list[16];
    uint32_t count = 0;
    const bool ok = hevc_finish_picture(&p, handle, list, capacity, &count);
    if (removed) removed->assign(list, list + count);
    return ok;
  }
  // IDR, then P pictures at the given lsb values each referencing the one before.
  void start(const HevcSpsSpec& sps = HevcSpsSpec{}) {
    // A failed ASSERT leaves start() only, and the calling test runs on with the failure recorded.
    // On success the buffer holds one picture, with handle 0 and order count 0.
    ASSERT_EQ(set(write_vps()), kHevcOk);
    ASSERT_EQ(set(write_hevc_sps(sps)), kHevcOk);
    ASSERT_EQ(set(write_hevc_pps(HevcPpsSpec{})), kHevcOk);
    HevcSliceSpec idr;
    idr.type = 19;
    idr.slice_type = 2;
    ASSERT_EQ(au(hevc_sample_of({write_hevc_slice(idr)})), kHevcOk);
    ASSERT_TRUE(finish(0));
  }
};

}  // namespace

// Each case edits a copy of the default spec and parses it in a new parser, so no stored set
// carries over to the next. The edits are lambdas without captures, which convert to plain
// function pointers.
TEST(HevcParameterSets, SequenceSetResults) {
  struct Case {
    const char* what;
    HevcParseResult expected;
    void (*edit)(HevcSpsSpec&);
  } cases[] = {
      {"Main", kHevcOk, [](HevcSpsSpec&) {}},
      {"Main 10 with 10-bit samples", kHevcOk, [](HevcSpsSpec& s) { s.profile = 2; s.depth_luma = s.depth_chroma = 2; }},
      {"profile 4 that is Main-compatible", kHevcOk, [](HevcSpsSpec& s) { s.profile = 4; s.compat = 0x40000000; }},
      {"profile 4 alone", kHevcUnsupported, [](HevcSpsSpec& s) { s.profile = 4; s.compat = 0x08000000; }},
      {"12-bit", kHevcUnsupported, [](HevcSpsSpec& s) { s.depth_luma = s.depth_chroma = 4; }},
      {"8-bit luma, 10-bit chroma", kHevcUnsupported, [](HevcSpsSpec& s) { s.depth_chroma = 2; }},
      {"4:2:2", kHevcUnsupported, [](HevcSpsSpec& s) { s.chroma = 2; }},
      {"4:4:4", kHevcUnsupported, [](HevcSpsSpec& s) { s.chroma = 3; }},
      {"8200 wide", kHevcUnsupported, [](HevcSpsSpec& s) { s.width = 8200; }},
      {"field_seq_flag", kHevcUnsupported, [](HevcSpsSpec& s) { s.field_seq = true; }},
      {"window of half the width", kHevcMalformed, [](HevcSpsSpec& s) { s.conf[0] = 16; s.conf[1] = 16; }},
      {"65 short-term sets", kHevcMalformed, [](HevcSpsSpec& s) { s.raw_set_count = 65; }},
      {"33 long-term pictures", kHevcMalformed,
       [](HevcSpsSpec& s) { s.long_term = true; s.raw_lt_count = 33; }},
      {"set larger than the buffer", kHevcMalformed,
       [](HevcSpsSpec& s) { s.sets = {ExplicitRps{{-1, -2, -3}, {1, 2}}}; }},
      {"predicted set of 17 negative entries", kHevcMalformed,
       [](HevcSpsSpec& s) {
         // Gives the first set room for its 15 entries, so the failure comes from the set
         // predicted from it.
         s.buffering = 15;
         s.sets = {ExplicitRps{{-1, -2, -3, -4, -5, -6, -7, -8, -9, -10, -11, -12, -13, -14, -15}, {}}};
         s.predicted_17 = true;
       }},
      {"extension_4bits set", kHevcOk, [](HevcSpsSpec& s) { s.extension_4bits = 3; }},
      {"width not a multiple of the block", kHevcMalformed, [](HevcSpsSpec& s) { s.width = 68; }},
  };
  for (const Case& c : cases) {
    HevcSpsSpec s;
    c.edit(s);
    HevcTestParser p;
    EXPECT_EQ(p.set(write_hevc_sps(s)), c.expected) << c.what;
    // A refused set must not be stored: the lookup finds one exactly when the parse succeeded.
    EXPECT_EQ(hevc_parser_first_sps(&p.p) != nullptr, c.expected == kHevcOk) << c.what;
  }
}

// The three parameter sets with zero bytes after their stop bits, as an
// hvcC built from a stream with four-byte start codes holds them.
TEST(HevcParameterSets, TrailingZeroBytesAreAccepted) {
  const auto zeros = [](std::vector<uint8_t> nal, uint32_t n) {
    nal.insert(nal.end(), n, 0x00);
    return nal;
  };
  HevcTestParser p;
  EXPECT_EQ(p.set(zeros(write_vps(), 2)), kHevcOk);
  EXPECT_EQ(p.set(zeros(write_hevc_sps(HevcSpsSpec{}), 1)), kHevcOk);
  EXPECT_EQ(p.set(zeros(write_hevc_pps(HevcPpsSpec{}), 3)), kHevcOk);
  std::vector<uint8_t> after = zeros(write_hevc_sps(HevcSpsSpec{}), 1);
  after.push_back(0x02);
  EXPECT_EQ(p.set(after), kHevcMalformed) << "a non-zero byte after the zeros";
}

// Before decoding starts, units are judged on their own. After start() an SPS under the active id
// is also compared with the one in use, and what differs decides the answer.
TEST(HevcParameterSets, OutOfBandUnitsAndTheActiveSet) {
  HevcTestParser p;
  EXPECT_EQ(p.set(hevc_nal(35, BitWriter{})), kHevcUnsupported) << "access unit delimiter";
  // 0x4E is type 39 shifted left by one, a prefix SEI message; out of band it is accepted and
  // nothing is expected of it.
  const std::vector<uint8_t> sei = {0x4E, 0x01, 0x05, 0x00, 0x80};
  EXPECT_EQ(p.set(sei), kHevcOk);
  HevcSpsSpec other;
  other.width = 128;
  std::vector<uint8_t> layer1 = write_hevc_sps(other);
  // Layer 1 with TemporalId 0, the bytes hevc_nal would give for layer = 1.
  layer1[1] = static_cast<uint8_t>((1 << 3) | 1);
  EXPECT_EQ(p.set(layer1), kHevcOk);
  EXPECT_EQ(hevc_parser_first_sps(&p.p), nullptr) << "another layer's set is ignored";
  std::vector<uint8_t> no_tid = write_vps();
  // TemporalId is coded plus 1, so a zero here is not a legal header.
  no_tid[1] = 0;
  EXPECT_EQ(p.set(no_tid), kHevcMalformed);

  HevcSpsSpec base;
  base.aspect_idc = 1;
  p.start(base);
  EXPECT_EQ(p.set(write_hevc_sps(base)), kHevcOk) << "a repeat while decoding";
  HevcSpsSpec aspect = base;
  aspect.aspect_idc = 14;
  EXPECT_EQ(p.set(write_hevc_sps(aspect)), kHevcOk) << "only the aspect differs";
  // The new aspect is accepted but not applied: the table still holds the 1:1 of the active set.
  EXPECT_EQ(p.p.sps_table[0].sar_width, 1);
  EXPECT_EQ(p.set(write_hevc_sps(other)), kHevcUnsupported) << "same id, another size";
  HevcSpsSpec second = other;
  second.id = 1;
  EXPECT_EQ(p.set(write_hevc_sps(second)), kHevcOk) << "another id may be stored";
  // Storing SPS 1 and a PPS that points to it is allowed. The refusal comes only when a slice uses
  // that PPS, even though the slice is an IDR.
  HevcPpsSpec switching;
  switching.id = 1;
  switching.sps_id = 1;
  ASSERT_EQ(p.set(write_hevc_pps(switching)), kHevcOk);
  HevcSliceSpec idr;
  idr.type = 19;
  idr.slice_type = 2;
  idr.pps_id = 1;
  EXPECT_EQ(p.au(hevc_sample_of({write_hevc_slice(idr)})), kHevcUnsupported) << "no switch of sequence while decoding";
}

TEST(HevcParameterSets, PictureSetTilesAndScalingLists) {
  struct Case {
    const char* what;
    HevcPpsSpec pps;
    HevcParseResult expected;
  } cases[] = {
      {"20 tile columns", HevcPpsSpec{0, 0, true, 19, 0, false, {}}, kHevcOk},
      {"21 tile columns", HevcPpsSpec{0, 0, true, 20, 0, false, {}}, kHevcUnsupported},
      {"tiles of one", HevcPpsSpec{0, 0, true, 0, 0, false, {}}, kHevcMalformed},
      {"coded 4x4 list", HevcPpsSpec{0, 0, false, 0, 0, true, std::vector<int>(16, 1)}, kHevcOk},
      {"running coefficient reaches 0", HevcPpsSpec{0, 0, false, 0, 0, true, {-8, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
       kHevcMalformed},
  };
  // No SPS is given, so a PPS has to be judged alone. That is why 20 tile columns pass here,
  // although the default 64-wide picture has only 4 block columns.
  for (const Case& c : cases) {
    HevcTestParser p;
    EXPECT_EQ(p.set(write_hevc_pps(c.pps)), c.expected) << c.what;
  }
  HevcTestParser p;
  HevcPpsSpec lists{0, 0, false, 0, 0, true, std::vector<int>(16, 1)};
  ASSERT_EQ(p.set(write_hevc_pps(lists)), kHevcOk);
  const HevcPps& pps = p.p.pps_table[0];
  // The running coefficient starts at 8 and each delta adds 1: entry 0 is 9 and entry 15 is 24. By
  // the same sum a first delta of -8 reaches 0, which is refused.
  EXPECT_EQ(pps.scaling.lists[0][0][0], 9);
  EXPECT_EQ(pps.scaling.lists[0][0][15], 24);
  // pred_matrix_id_delta 0 for the 32x32 lists: the default intra and inter lists, DC 16.
  EXPECT_EQ(0, std::memcmp(pps.scaling.lists[3][0], hevc_default_scaling_list(3, 0), 64));
  EXPECT_EQ(0, std::memcmp(pps.scaling.lists[3][3], hevc_default_scaling_list(3, 3), 64));
  EXPECT_EQ(pps.scaling.dc[1][0], 16);
  EXPECT_EQ(pps.scaling.dc[1][3], 16);
  // Scaling lists in a PPS need them enabled in the SPS.
  ASSERT_EQ(p.set(write_hevc_sps(HevcSpsSpec{})), kHevcOk);
  HevcSliceSpec idr;
  idr.type = 19;
  idr.slice_type = 2;
  EXPECT_EQ(p.au(hevc_sample_of({write_hevc_slice(idr)})), kHevcMalformed);
}

// The 8x8 default matrices as printed in raster order, read along the
// up-right diagonal scan, must give the stored lists.
TEST(HevcParameterSets, DefaultScalingListsFollowTheDiagonalScan) {
  const uint8_t intra_raster[64] = {
      16, 16, 16, 16, 17, 18, 21, 24, 16, 16, 16, 16, 17, 19, 22, 25, 16, 16, 17, 18, 20, 22,
      25, 29, 16, 16, 18, 21, 24, 27, 31, 36, 17, 17, 20, 24, 30, 35, 41, 47, 18, 19, 22, 27,
      35, 44, 54, 65, 21, 22, 25, 31, 41, 54, 70, 88, 24, 25, 29, 36, 47, 65, 88, 115};
  const uint8_t inter_raster[64] = {
      16, 16, 16, 16, 17, 18, 20, 24, 16, 16, 16, 17, 18, 20, 24, 25, 16, 16, 17, 18, 20, 24,
      25, 28, 16, 17, 18, 20, 24, 25, 28, 33, 17, 18, 20, 24, 25, 28, 33, 41, 18, 20, 24, 25,
      28, 33, 41, 54, 20, 24, 25, 28, 33, 41, 54, 71, 24, 25, 28, 33, 41, 54, 71, 91};
  // Up-right diagonal: each anti-diagonal from bottom-left to top-right.
  uint8_t scan_x[64], scan_y[64];
  int i = 0;
  // An 8x8 block has 15 anti-diagonals. Walking y down from d goes bottom-left to top-right, and
  // the bounds test drops cells outside the block: d = 8 starts at x = 1, y = 7.
  for (int d = 0; d < 15; ++d) {
    for (int y = d; y >= 0; --y) {
      const int x = d - y;
      if (x < 8 && y < 8) {
        scan_x[i] = uint8_t(x);
        scan_y[i] = uint8_t(y);
        ++i;
      }
    }
  }
  ASSERT_EQ(i, 64);
  // Sizes 1 to 3 share the same 64 entries, with matrices 0 to 2 intra and 3 to 5 inter. For 32x32
  // the function must answer for all six, though a stream codes two.
  for (uint32_t size = 1; size < 4; ++size) {
    for (uint32_t m = 0; m < 6; ++m) {
      const uint8_t* list = hevc_default_scaling_list(size, m);
      const uint8_t* raster = m < 3 ? intra_raster : inter_raster;
      for (int k = 0; k < 64; ++k) {
        EXPECT_EQ(list[k], raster[scan_y[k] * 8 + scan_x[k]]) << "size " << size << " matrix " << m << " entry " << k;
      }
    }
  }
  for (int k = 0; k < 16; ++k) EXPECT_EQ(hevc_default_scaling_list(0, 2)[k], 16);
  HevcScalingLists flat;
  // With true the lists are flat. The last entry tells the two apart: 16 here, 91 in the default
  // inter matrix.
  hevc_fill_default_scaling_lists(&flat, true);
  EXPECT_EQ(flat.lists[2][4][63], 16);
  EXPECT_EQ(flat.lists[3][3][63], 16);
  HevcTestParser p;
  HevcSpsSpec defaults;
  // Lists enabled but not sent in the SPS mean the default ones.
  defaults.scaling = 1;
  ASSERT_EQ(p.set(write_hevc_sps(defaults)), kHevcOk);
  EXPECT_EQ(0, std::memcmp(p.p.sps_table[0].scaling.lists[2][1], hevc_default_scaling_list(2, 1), 64));
  EXPECT_EQ(p.p.sps_table[0].scaling.dc[0][5], 16);
}

TEST(HevcAccessUnit, StartEndAndStructure) {
  HevcTestParser p;
  HevcSliceSpec trail;
  trail.rps.s0 = {-1};
  trail.lsb = 1;
  ASSERT_EQ(p.set(write_vps()), kHevcOk);
  ASSERT_EQ(p.set(write_hevc_sps(HevcSpsSpec{})), kHevcOk);
  ASSERT_EQ(p.set(write_hevc_pps(HevcPpsSpec{})), kHevcOk);
  EXPECT_EQ(p.au(hevc_sample_of({write_hevc_slice(trail)})), kHevcNeedIrap) << "a P picture first";
  HevcSliceSpec idr;
  idr.type = 19;
  idr.slice_type = 2;
  ASSERT_EQ(p.au(hevc_sample_of({write_hevc_slice(idr)})), kHevcOk);
  // A new access unit is refused until finish() has closed the open picture.
  EXPECT_EQ(p.au(hevc_sample_of({write_hevc_slice(idr)})), kHevcWrongState);
  EXPECT_EQ(p.set(write_hevc_pps(HevcPpsSpec{})), kHevcMalformed) << "out of band while a picture is in progress";
  std::vector<uint64_t> removed;
  // A list that is too short fails without closing the picture, so the same call can be repeated
  // with a longer one.
  EXPECT_FALSE(p.finish(0, &removed, 8)) << "a list of 8";
  EXPECT_EQ(p.p.picture_in_progress, 1);
  ASSERT_TRUE(p.finish(0, &removed));
  EXPECT_TRUE(removed.empty());
  EXPECT_EQ(p.p.dpb_count, 1u);

  const std::vector<uint8_t> aud = hevc_nal(35, BitWriter{});
  // Type 36, end of sequence: two header bytes and no payload.
  const std::vector<uint8_t> eos = {0x48, 0x01};
  struct Case {
    const char* what;
    std::vector<uint8_t> sample;
    HevcParseResult expected;
  };
  HevcSliceSpec second = trail;
  second.first = false;
  second.address = 4;
  HevcSliceSpec second_other_lsb = second;
  second_other_lsb.lsb = 2;
  HevcSliceSpec third_before = second;
  third_before.address = 3;
  HevcSliceSpec missing = trail;
  // Order count 1 minus 2 is -1, which was never decoded.
  missing.rps.s0 = {-2};
  HevcSliceSpec unused_missing = trail;
  unused_missing.rps.s0 = {-1, -2};
  // Only bit 0 is set, so the second entry is kept for later pictures but not used by this one.
  unused_missing.rps.used0 = 1;
  const Case cases[] = {
      {"PPS after the first slice", hevc_sample_of({write_hevc_slice(trail), write_hevc_pps(HevcPpsSpec{})}), kHevcMalformed},
      {"delimiter after a slice", hevc_sample_of({write_hevc_slice(trail), aud}), kHevcMalformed},
      {"end of sequence before any slice", hevc_sample_of({eos, write_hevc_slice(trail)}), kHevcMalformed},
      {"slices that disagree on the order count", hevc_sample_of({write_hevc_slice(trail), write_hevc_slice(second_other_lsb)}),
       kHevcMalformed},
      {"a later slice at a lower address", hevc_sample_of({write_hevc_slice(trail), write_hevc_slice(second), write_hevc_slice(third_before)}),
       kHevcMalformed},
      {"a used reference that is missing", hevc_sample_of({write_hevc_slice(missing)}), kHevcMalformed},
      {"reserved VCL type 22", hevc_sample_of({hevc_nal(22, BitWriter{})}), kHevcUnsupported},
      {"two slices", hevc_sample_of({aud, write_hevc_slice(trail), write_hevc_slice(second)}), kHevcOk},
  };
  // The cases share one parser. Each refused unit must leave no picture open and the buffer
  // unchanged, or the next case would fail for the wrong reason. The accepted case has to stay
  // last, as it leaves a picture open.
  for (const Case& c : cases) {
    EXPECT_EQ(p.au(c.sample), c.expected) << c.what;
    EXPECT_EQ(p.p.picture_in_progress, c.expected == kHevcOk) << c.what;
  }
  EXPECT_EQ(p.p.picture->slice_count, 2u);
  ASSERT_TRUE(p.finish(1, &removed));
  EXPECT_TRUE(removed.empty()) << "the set keeps picture 0";
  // An unused entry that is missing is passed over.
  unused_missing.lsb = 2;
  // At order count 2 the entries point to picture 1, which is present, and to -3, which never
  // existed.
  unused_missing.rps.s0 = {-1, -5};
  ASSERT_EQ(p.au(hevc_sample_of({write_hevc_slice(unused_missing), eos})), kHevcOk);
  ASSERT_TRUE(p.finish(2));
  // After an end of sequence, a trailing picture cannot continue.
  HevcSliceSpec next = trail;
  next.lsb = 3;
  EXPECT_EQ(p.au(hevc_sample_of({write_hevc_slice(next)})), kHevcNeedIrap);
  HevcSliceSpec cra;
  cra.type = 21;
  cra.slice_type = 2;
  cra.lsb = 8;
  ASSERT_EQ(p.au(hevc_sample_of({write_hevc_slice(cra)})), kHevcOk);
  EXPECT_EQ(p.p.picture->no_rasl_output_flag, 1) << "a CRA after an end of sequence acts as a BLA";
  EXPECT_EQ(p.p.picture->poc, 8) << "and starts its order count from its own lsb";
  ASSERT_TRUE(p.finish(3, &removed));
  // Pictures 1 and 2. Picture 0 left earlier, since the set of picture 2 did not name it.
  EXPECT_EQ(removed.size(), 2u);
}

TEST(HevcAccessUnit, PictureOrderAndReferenceRules) {
  // lsb 2 after a TemporalId-0 picture of 14, MaxPicOrderCntLsb 16: order count 18.
  HevcTestParser p;
  p.start();
  HevcSliceSpec s;
  uint64_t handle = 1;
  int32_t prev = 0;
  // The parser takes the order count nearest the previous one, with half the range, 8, as the
  // limit. The steps to 6, 12 and 14 stay below it; from 14 to 2 the lsb falls by 12, so 16 is
  // added.
  const uint32_t lsbs[] = {6, 12, 14, 2};
  const int32_t pocs[] = {6, 12, 14, 18};
  for (int i = 0; i < 4; ++i) {
    s.lsb = lsbs[i];
    s.rps.s0 = {prev - pocs[i]};  // the picture before
    ASSERT_EQ(p.au(hevc_sample_of({write_hevc_slice(s)})), kHevcOk) << lsbs[i];
    EXPECT_EQ(p.p.picture->poc, pocs[i]);
    prev = p.p.picture->poc;
    ASSERT_TRUE(p.finish(handle++));
  }
  EXPECT_EQ(prev, 18);

  // A sub-layer non-reference picture (TRAIL_N) at the highest TemporalId
  // stays out of the DPB; at a lower TemporalId it goes in.
  HevcTestParser layers;
  HevcSpsSpec two_layers;
  // Makes 1 the highest TemporalId, so the two TRAIL_N pictures below fall on either side of the
  // rule.
  two_layers.sub_layers = 1;
  layers.start(two_layers);
  HevcSliceSpec trail_n;
  trail_n.type = 0;
  trail_n.tid = 1;
  trail_n.lsb = 1;
  trail_n.rps.s0 = {-1};
  ASSERT_EQ(layers.au(hevc_sample_of({write_hevc_slice(trail_n)})), kHevcOk);
  EXPECT_EQ(layers.p.picture->reference, 0);
  ASSERT_TRUE(layers.finish(1));
  EXPECT_EQ(layers.p.dpb_count, 1u);
  trail_n.tid = 0;
  trail_n.lsb = 2;
  trail_n.rps.s0 = {-2};
  ASSERT_EQ(layers.au(hevc_sample_of({write_hevc_slice(trail_n)})), kHevcOk);
  EXPECT_EQ(layers.p.picture->reference, 1);
  ASSERT_TRUE(layers.finish(2));
  EXPECT_EQ(layers.p.dpb_count, 2u);

  // A long-term entry without its MSB that matches two pictures is ambiguous.
  HevcTestParser lt;
  HevcSpsSpec with_lt;
  with_lt.long_term = true;
  lt.start(with_lt);
  HevcSliceSpec t;
  t.sps_has_long_terms = true;
  t.lsb = 1;
  t.rps.s0 = {-1};
  ASSERT_EQ(lt.au(hevc_sample_of({write_hevc_slice(t)})), kHevcOk);  // picture 1 keeps 0
  ASSERT_TRUE(lt.finish(1));
  t.lsb = 8;
  // Order count 8: the entries are pictures 1 and 0. Each set must name whatever a later step
  // needs, as a picture left out is dropped.
  t.rps.s0 = {-7, -8};
  ASSERT_EQ(lt.au(hevc_sample_of({write_hevc_slice(t)})), kHevcOk);
  ASSERT_TRUE(lt.finish(2));
  t.lsb = 0;  // order count 16, whose lsb equals picture 0's
  // The entries are order counts 8, 1 and 0, so with the new picture the buffer holds four.
  t.rps.s0 = {-8, -15, -16};
  ASSERT_EQ(lt.au(hevc_sample_of({write_hevc_slice(t)})), kHevcOk);
  EXPECT_EQ(lt.p.picture->poc, 16);
  ASSERT_TRUE(lt.finish(3));
  EXPECT_EQ(lt.p.dpb_count, 4u);
  HevcSliceSpec ambiguous;
  ambiguous.sps_has_long_terms = true;
  ambiguous.lsb = 1;
  ambiguous.rps.s0 = {-1};
  ambiguous.long_terms = {{0, true}};  // lsb 0: pictures 0 and 16
  EXPECT_EQ(lt.au(hevc_sample_of({write_hevc_slice(ambiguous)})), kHevcMalformed);
  // The refused unit above left the parser usable, so the same slice can be tried again with
  // another lsb.
  ambiguous.long_terms = {{1, true}};  // lsb 1: picture 1 only; order count 17 keeps 16 short-term
  ASSERT_EQ(lt.au(hevc_sample_of({write_hevc_slice(ambiguous)})), kHevcOk);
  EXPECT_EQ(lt.p.picture->num_lt_curr, 1);
  EXPECT_EQ(lt.p.picture->refs[lt.p.picture->lt_curr[0]].handle, 1u);
  std::vector<uint64_t> removed;
  ASSERT_TRUE(lt.finish(4, &removed));
  // Handles, not order counts: 0 and 2 are the pictures of order 0 and 8, which neither the
  // short-term nor the long-term list named.
  EXPECT_EQ(removed, (std::vector<uint64_t>{0, 2}));
  bool saw_long_term = false;
  for (uint32_t i = 0; i < lt.p.dpb_count; ++i) saw_long_term |= lt.p.dpb[i].handle == 1 && lt.p.dpb[i].long_term;
  EXPECT_TRUE(saw_long_term);

  uint64_t list[16];
  uint32_t count = 0;
  // Three pictures do not fit a list of 2. The failed call must drop none, as the next one still
  // returns three. After the flush the parser is no longer started.
  EXPECT_FALSE(hevc_flush(&lt.p, list, 2, &count));
  ASSERT_TRUE(hevc_flush(&lt.p, list, 16, &count));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(lt.p.started, 0);
}
