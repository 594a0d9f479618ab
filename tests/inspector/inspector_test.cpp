// The bitstream inspector through its two exports: configuration records,
// framing, QP and complexity arithmetic on hand-made H.264 units, the cut
// and cadence scores, and frame types and QPs of x264 and x265 streams
// against ffmpeg's own reading of their headers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/video/bitstream_inspector.h"
#include "tests/video/bit_writer.h"
#include "tests/video/video_test_support.h"
#include "velio/velio.h"

namespace {

using media::test::BitWriter;
using media::test::make_nal;

struct Storage {
  std::unique_ptr<media::video::BitstreamInspector> rec{new media::video::BitstreamInspector};
  Storage() { std::memset(rec.get(), 0, sizeof(*rec)); }
  BitstreamInspector* c() { return reinterpret_cast<BitstreamInspector*>(rec.get()); }
};

std::vector<uint8_t> sps_unit(uint32_t width_mbs, uint32_t height_units, uint32_t frame_mbs_only = 1) {
  BitWriter w;
  w.put(66, 8);  // Baseline: no chroma or scaling syntax
  w.put(0, 8);
  w.put(30, 8);
  w.ue(0);       // seq_parameter_set_id
  w.ue(0);       // log2_max_frame_num_minus4
  w.ue(2);       // pic_order_cnt_type
  w.ue(1);       // max_num_ref_frames
  w.put(0, 1);
  w.ue(width_mbs - 1);
  w.ue(height_units - 1);
  w.put(frame_mbs_only, 1);
  if (!frame_mbs_only) w.put(0, 1);
  w.put(1, 1);   // direct_8x8_inference_flag
  w.put(0, 2);   // no cropping, no VUI
  w.trailing();
  return make_nal({0x67}, w);
}

std::vector<uint8_t> pps_unit(int32_t init_qp_minus26 = 0) {
  BitWriter w;
  w.ue(0);
  w.ue(0);
  w.put(0, 2);   // CAVLC, no bottom-field POC
  w.ue(0);       // one slice group
  w.ue(0);
  w.ue(0);
  w.put(0, 3);   // no weighted prediction
  w.se(init_qp_minus26);
  w.se(0);
  w.se(0);
  w.put(1, 1);
  w.put(0, 2);
  w.trailing();
  return make_nal({0x68}, w);
}

// A slice of exactly `bytes` bytes (padding after slice_qp_delta stands for
// the slice data). kind 0 P, 1 B, 2 I; override_refs 0 keeps the defaults.
std::vector<uint8_t> slice_unit(uint32_t kind, int32_t qp_delta, size_t bytes, uint32_t override_refs = 0,
                                bool field_syntax = false) {
  const bool idr = kind == 2;
  BitWriter w;
  w.ue(0);
  w.ue(kind + 5);
  w.ue(0);
  w.put(0, 4);  // frame_num
  if (field_syntax) w.put(0, 1);  // field_pic_flag
  if (idr) w.ue(0);
  if (kind == 1) w.put(1, 1);
  if (kind != 2) {
    w.put(override_refs != 0, 1);
    if (override_refs != 0) {
      w.ue(override_refs - 1);
      if (kind == 1) w.ue(0);
    }
    w.put(0, 1);  // no list 0 modification
    if (kind == 1) w.put(0, 1);
  }
  if (idr) {
    w.put(0, 2);
  } else {
    w.put(0, 1);  // no adaptive marking
  }
  w.se(qp_delta);
  w.trailing();
  std::vector<uint8_t> nal = make_nal({static_cast<uint8_t>(idr ? 0x65 : 0x41)}, w);
  while (nal.size() < bytes) nal.push_back(0x55);
  return nal;
}

std::vector<uint8_t> packet(std::initializer_list<std::vector<uint8_t>> nals) {
  std::vector<uint8_t> out;
  for (const auto& n : nals) media::test::append_length_prefixed(&out, n);
  return out;
}

MediaInspectResult inspect(Storage& s, const std::vector<uint8_t>& p, MediaResult* answer) {
  MediaInspectResult r;
  std::memset(&r, 0xAB, sizeof(r));
  r.struct_size = sizeof(r);
  *answer = media_inspect_bitstream_packet(s.c(), p.data(), static_cast<uint32_t>(p.size()), &r);
  return r;
}

// An inspector configured from an avcC that carries the hand-made sets.
void configure(Storage& s, uint32_t width_mbs, uint32_t height_units, int32_t qp_minus26 = 0) {
  const auto sps = sps_unit(width_mbs, height_units), pps = pps_unit(qp_minus26);
  std::vector<uint8_t> avcc = {1, 66, 0, 30, 0xFF, 0xE1};
  avcc.push_back(static_cast<uint8_t>(sps.size() >> 8));
  avcc.push_back(static_cast<uint8_t>(sps.size()));
  avcc.insert(avcc.end(), sps.begin(), sps.end());
  avcc.push_back(1);
  avcc.push_back(static_cast<uint8_t>(pps.size() >> 8));
  avcc.push_back(static_cast<uint8_t>(pps.size()));
  avcc.insert(avcc.end(), pps.begin(), pps.end());
  ASSERT_EQ(media_bitstream_inspector_init(s.c(), 1, avcc.data(), static_cast<uint32_t>(avcc.size()), 0), MEDIA_OK);
}

TEST(InspectorExports, ArgumentsConfigurationAndState) {
  Storage s;
  MediaInspectResult r{};
  r.struct_size = 60;
  const uint8_t p[5] = {0, 0, 0, 1, 0x41};
  // Zeroed storage that was never initialised.
  EXPECT_EQ(media_inspect_bitstream_packet(s.c(), p, 5, &r), MEDIA_WRONG_STATE);
  r.struct_size = 59;
  EXPECT_EQ(media_inspect_bitstream_packet(s.c(), p, 5, &r), MEDIA_BAD_ARGUMENT);
  r.struct_size = 60;
  EXPECT_EQ(media_inspect_bitstream_packet(nullptr, p, 5, &r), MEDIA_BAD_ARGUMENT);
  EXPECT_EQ(media_inspect_bitstream_packet(s.c(), nullptr, 5, &r), MEDIA_BAD_ARGUMENT);

  const uint8_t avcc6[6] = {1, 66, 0, 30, 0xFF, 0xE0};
  const uint8_t avcc_len3[7] = {1, 66, 0, 30, 0xFE, 0xE0, 0};  // lengthSizeMinusOne 2
  struct Case {
    int32_t codec;
    const uint8_t* bytes;
    uint32_t size;
    uint32_t option;
    MediaResult want;
  } cases[] = {
      {1, avcc6, 6, 0, MEDIA_BAD_ARGUMENT},
      {1, avcc_len3, 7, 0, MEDIA_BAD_ARGUMENT},
      {1, avcc_len3, 7, 4, MEDIA_OK},
      {1, avcc_len3, 7, 3, MEDIA_BAD_ARGUMENT},
      {1, nullptr, 0, 0, MEDIA_BAD_ARGUMENT},
      {1, nullptr, 0, 2, MEDIA_OK},
      {2, nullptr, 0, 1, MEDIA_OK},
      {2, avcc6, 6, 0, MEDIA_BAD_ARGUMENT},
      {3, nullptr, 0, 4, MEDIA_BAD_ARGUMENT},
      {0, nullptr, 0, 4, MEDIA_BAD_ARGUMENT},
      {1, nullptr, 5, 4, MEDIA_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(media_bitstream_inspector_init(s.c(), c.codec, c.bytes, c.size, c.option), c.want)
        << "codec " << c.codec << " size " << c.size << " option " << c.option;
    // A failed configuration leaves an inspector that refuses packets.
    const MediaResult after = media_inspect_bitstream_packet(s.c(), p, 5, &r);
    if (c.want != MEDIA_OK) {
      EXPECT_EQ(after, MEDIA_WRONG_STATE);
    }
  }
  EXPECT_EQ(media_bitstream_inspector_init(nullptr, 1, nullptr, 0, 4), MEDIA_BAD_ARGUMENT);
}

TEST(InspectorPackets, ParameterSetsOnlyThenFramingFailure) {
  Storage s;
  ASSERT_EQ(media_bitstream_inspector_init(s.c(), 1, nullptr, 0, 4), MEDIA_OK);
  MediaResult a;
  MediaInspectResult r = inspect(s, packet({sps_unit(11, 9), pps_unit()}), &a);
  EXPECT_EQ(a, MEDIA_NOTHING_AVAILABLE);
  EXPECT_EQ(r.inspect_flags, 2u);
  EXPECT_EQ(r.frame_type, 0u);
  EXPECT_EQ(r.frame_index, 0u);
  EXPECT_EQ(r.qp, -1);

  // The last length prefix promises more than remains: the packet fails as
  // a whole, its readable slice counts for nothing.
  std::vector<uint8_t> bad = packet({slice_unit(2, 0, 40)});
  bad.insert(bad.end(), {0, 0, 0, 9, 0x41, 0x80});
  r = inspect(s, bad, &a);
  EXPECT_EQ(a, MEDIA_BAD_ARGUMENT);
  MediaInspectResult zero{};
  zero.struct_size = 60;
  EXPECT_EQ(std::memcmp(&r, &zero, sizeof(r)), 0);
  // A zero length fails too.
  r = inspect(s, std::vector<uint8_t>{0, 0, 0, 0}, &a);
  EXPECT_EQ(a, MEDIA_BAD_ARGUMENT);

  r = inspect(s, packet({slice_unit(2, 0, 40)}), &a);
  EXPECT_EQ(a, MEDIA_OK);
  EXPECT_EQ(r.frame_index, 0u);
  EXPECT_EQ(r.frame_type, 1u);
  EXPECT_EQ(r.inspect_flags & 1u, 1u);
  EXPECT_EQ(r.width, 176u);
  EXPECT_EQ(r.height, 144u);
  r = inspect(s, packet({slice_unit(0, 0, 40)}), &a);
  EXPECT_EQ(r.frame_index, 1u);
  EXPECT_EQ(r.frame_type, 2u);
}

TEST(InspectorPackets, MeanQpAndComplexity) {
  Storage s;
  configure(s, 120, 68, 4);  // 1920 x 1088, initial QP 30
  MediaResult a;
  // 30 and 31 average to 30.5, rounded away from zero.
  MediaInspectResult r = inspect(s, packet({slice_unit(2, 0, 60), slice_unit(2, 1, 60)}), &a);
  EXPECT_EQ(r.qp, 31);
  EXPECT_EQ(r.slice_count, 2u);
  EXPECT_EQ(r.slice_bytes, 120u);
  EXPECT_NE(r.inspect_flags & 16u, 0u);
  // A slice asking for 33 references in list 0 has no QP, so the packet has none.
  r = inspect(s, packet({slice_unit(0, 0, 60), slice_unit(0, 0, 60, 33)}), &a);
  EXPECT_EQ(r.frame_type, 2u);
  EXPECT_EQ(r.qp, -1);
  EXPECT_EQ(r.inspect_flags & 16u, 0u);
  // 100000 slice bytes at QP 32 over 1920 x 1088.
  r = inspect(s, packet({slice_unit(0, 2, 100000)}), &a);
  EXPECT_EQ(r.qp, 32);
  EXPECT_EQ(r.width, 1920u);
  EXPECT_EQ(r.height, 1088u);
  EXPECT_FLOAT_EQ(r.complexity, static_cast<float>(800000.0 / 2088960.0 * 2.0));
  EXPECT_NEAR(r.complexity, 0.7659, 1e-4);
}

TEST(InspectorPackets, PpsBeforeSpsGivesTypeOnly) {
  Storage s;
  ASSERT_EQ(media_bitstream_inspector_init(s.c(), 1, nullptr, 0, 4), MEDIA_OK);
  MediaResult a;
  MediaInspectResult r = inspect(s, packet({pps_unit(), slice_unit(2, 0, 30)}), &a);
  EXPECT_EQ(a, MEDIA_OK);
  EXPECT_EQ(r.inspect_flags & 2u, 2u);
  EXPECT_EQ(r.frame_type, 1u);
  EXPECT_EQ(r.qp, -1);
  EXPECT_EQ(r.width, 0u);
  r = inspect(s, packet({sps_unit(11, 9, 0), slice_unit(0, 3, 30, 0, true)}), &a);
  EXPECT_EQ(r.qp, 29);
  EXPECT_EQ(r.height, 288u);  // field coding: 32 x map units
}

// I frames at a cadence of 10, with small P frames between.
TEST(InspectorScores, IntraCadence) {
  auto run = [](const std::vector<std::pair<uint32_t, size_t>>& intra) {
    Storage s;
    configure(s, 11, 9);
    MediaResult a;
    MediaInspectResult r{};
    uint32_t index = 0;
    for (const auto& [at, bytes] : intra) {
      for (; index < at; ++index) inspect(s, packet({slice_unit(0, 0, 200)}), &a);
      r = inspect(s, packet({slice_unit(2, 0, bytes)}), &a);
      EXPECT_EQ(r.frame_index, at);
      EXPECT_EQ(r.intra_ratio, -1.0f);
      EXPECT_EQ(r.class_ratio, 0.0f);
      ++index;
    }
    return r;
  };
  EXPECT_EQ(run({{0, 2000}}).cut_score, 0.0f);
  // The second I frame sets the period; same size, so no score.
  EXPECT_EQ(run({{0, 2000}, {10, 2000}}).cut_score, 0.0f);
  // Exactly on the cadence with twice the average.
  const double t = std::log(2.0) - 0.5;
  MediaInspectResult r = run({{0, 2000}, {10, 2000}, {20, 4000}});
  EXPECT_FLOAT_EQ(r.cut_score, static_cast<float>((3 - 2 * t) * t * t * 0.4));
  EXPECT_NEAR(r.cut_score, 0.0390, 1e-4);
  EXPECT_EQ(r.inspect_flags & 4u, 0u);
  // Two frames earlier than the cadence predicts.
  r = run({{0, 2000}, {10, 2000}, {18, 2000}});
  EXPECT_FLOAT_EQ(r.cut_score, 0.9f);
  EXPECT_NE(r.inspect_flags & 4u, 0u);
}

TEST(InspectorScores, CandidateThenResolution) {
  Storage s;
  configure(s, 11, 9);
  MediaResult a;
  auto frame = [&](uint32_t kind, size_t bytes) { return inspect(s, packet({slice_unit(kind, 0, bytes)}), &a); };
  frame(2, 10000);
  for (int i = 0; i < 3; ++i) {
    MediaInspectResult r = frame(0, 2000);
    EXPECT_EQ(r.cut_score, 0.0f);
  }
  MediaInspectResult cut = frame(0, 8000);  // class ratio 4, intra ratio 0.8
  EXPECT_FLOAT_EQ(cut.class_ratio, 4.0f);
  EXPECT_FLOAT_EQ(cut.intra_ratio, 0.8f);
  EXPECT_FLOAT_EQ(cut.cut_score, 1.0f);
  EXPECT_EQ(cut.inspect_flags & (4u | 8u | 32u), 4u);
  MediaInspectResult after = frame(0, 1000);
  EXPECT_EQ(after.inspect_flags & 32u, 32u);
  EXPECT_EQ(after.cut_frame_index, cut.frame_index);
  EXPECT_FLOAT_EQ(after.cut_confidence, 1.0f);

  // A candidate whose next frame stays expensive resolves with low
  // confidence and counts as a burst.
  for (int i = 0; i < 3; ++i) frame(0, 2000);
  cut = frame(0, 8000);
  ASSERT_GE(cut.cut_score, 0.5f);
  after = frame(0, 8000);
  EXPECT_EQ(after.inspect_flags & (8u | 32u), 8u | 32u);
  EXPECT_FLOAT_EQ(after.cut_confidence, static_cast<float>(double(cut.cut_score) * 0.3));
}

// The drop rule: after 30 calm frames, a frame whose class average is 3.5
// times its complexity or more is a drop; a second drop before any other
// eligible frame and within 4 frame indexes reports a cut at the first one
// with confidence 0.95. B frames too small ever to be eligible stand for
// frames that neither clear nor confirm a drop.
TEST(InspectorScores, DropRule) {
  struct Case {
    const char* name;
    uint32_t calm;         // P frames of 2000 bytes after the I frame
    uint32_t between;      // small B frames between the two drops
    bool eligible_between; // a P frame of 2000 bytes between them
    bool cut;
  } cases[] = {
      {"two drops after 30 calm frames", 30, 0, false, true},
      {"29 calm frames are not enough", 29, 0, false, false},
      {"three frames of another class between", 30, 3, false, true},
      {"four between: the first drop has expired", 30, 4, false, false},
      {"an eligible frame between clears the drop", 30, 0, true, false},
  };
  for (const Case& c : cases) {
    Storage s;
    configure(s, 11, 9);
    MediaResult a;
    auto frame = [&](uint32_t kind, size_t bytes) { return inspect(s, packet({slice_unit(kind, 0, bytes)}), &a); };
    frame(2, 10000);
    for (uint32_t i = 0; i < c.calm; ++i) frame(0, 2000);
    const MediaInspectResult first = frame(0, 500);
    EXPECT_EQ(first.inspect_flags & 32u, 0u) << c.name;
    uint32_t resolved = 0;
    for (uint32_t i = 0; i < c.between; ++i) resolved |= frame(1, 500).inspect_flags & 32u;
    if (c.eligible_between) resolved |= frame(0, 2000).inspect_flags & 32u;
    EXPECT_EQ(resolved, 0u) << c.name;
    const MediaInspectResult second = frame(0, 500);
    EXPECT_EQ(second.inspect_flags & 32u, c.cut ? 32u : 0u) << c.name;
    if (c.cut) {
      EXPECT_EQ(second.cut_frame_index, first.frame_index) << c.name;
      EXPECT_FLOAT_EQ(second.cut_confidence, 0.95f) << c.name;
    }
  }
}

// ---- Against ffmpeg's header trace --------------------------------------

struct StreamCheck {
  const char* leaf;
  int32_t codec;
};

class InspectorTrace : public ::testing::TestWithParam<StreamCheck> {};

TEST_P(InspectorTrace, FrameTypesAndQpMatchTheTrace) {
  const StreamCheck& c = GetParam();
  const std::string path = std::string(VELIO_FIXTURE_DIR) + "/inspector/" + c.leaf;
  if (!media::test::file_exists(path)) GTEST_SKIP() << "run tests/fixtures/inspector.sh first";
  const std::vector<uint8_t> stream = media::test::read_file_bytes(path);
  const auto nals = media::test::annexb_split(stream);
  const auto aus = c.codec == 1 ? media::test::h264_group(stream, nals) : media::test::hevc_group(stream, nals);
  const auto trace = media::test::trace_headers(path);
  const auto slices = media::test::trace_select(trace, c.codec == 1 ? "Slice Header" : "Slice Segment Header");
  const auto ppss = media::test::trace_select(trace, "Picture Parameter Set");
  ASSERT_FALSE(slices.empty());
  ASSERT_FALSE(ppss.empty());
  const int64_t init_qp = 26 + ppss.back()->get(c.codec == 1 ? "pic_init_qp_minus26" : "init_qp_minus26");
  const auto* sps = media::test::trace_select(trace, "Sequence Parameter Set").back();
  // The coded height: frames of field pairs count map units of two macroblock rows.
  const uint32_t want_height =
      c.codec == 1 ? static_cast<uint32_t>(16 * (sps->get("pic_height_in_map_units_minus1") + 1) *
                                           (2 - sps->get("frame_mbs_only_flag")))
                   : static_cast<uint32_t>(sps->get("pic_height_in_luma_samples"));

  Storage s;
  ASSERT_EQ(media_bitstream_inspector_init(s.c(), c.codec, nullptr, 0, 4), MEDIA_OK);
  size_t next_slice = 0;
  uint32_t pictures = 0;
  for (const auto& au : aus) {
    // What the trace says of this unit's slices.
    int64_t qp_sum = 0;
    uint32_t count = 0;
    bool any_b = false, any_p = false, key = false;
    for (const auto& n : au) {
      const uint32_t type = c.codec == 1 ? stream[n.offset] & 31 : (stream[n.offset] >> 1) & 63;
      const bool slice = c.codec == 1 ? (type == 1 || type == 5) : type < 32;
      if (!slice) continue;
      ASSERT_LT(next_slice, slices.size());
      const auto* t = slices[next_slice++];
      int64_t st = t->get("slice_type");
      char letter;
      if (c.codec == 1) letter = "PBIPI"[st % 5];
      else letter = "BPI"[st];
      any_b = any_b || letter == 'B';
      any_p = any_p || letter == 'P';
      key = key || (c.codec == 1 ? type == 5 : (type >= 16 && type <= 23));
      qp_sum += init_qp + t->get("slice_qp_delta");
      ++count;
    }
    const std::vector<uint8_t> p = media::test::length_prefixed(stream, au, 4);
    MediaInspectResult r;
    r.struct_size = 60;
    const MediaResult a = media_inspect_bitstream_packet(s.c(), p.data(), static_cast<uint32_t>(p.size()), &r);
    if (count == 0) {
      EXPECT_EQ(a, MEDIA_NOTHING_AVAILABLE);
      continue;
    }
    ASSERT_EQ(a, MEDIA_OK) << "picture " << pictures;
    const uint32_t want_type = any_b ? 3 : any_p ? 2 : 1;
    EXPECT_EQ(r.frame_type, want_type) << "picture " << pictures;
    EXPECT_EQ(r.slice_count, count);
    EXPECT_EQ(r.qp, static_cast<int32_t>((2 * qp_sum + count) / (2 * count))) << "picture " << pictures;
    EXPECT_EQ((r.inspect_flags & 1u) != 0, key) << "picture " << pictures;
    EXPECT_EQ(r.frame_index, pictures);
    EXPECT_EQ(r.width, 176u);
    EXPECT_EQ(r.height, want_height);
    ++pictures;
  }
  EXPECT_EQ(next_slice, slices.size());
  EXPECT_GT(pictures, 7u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, InspectorTrace,
                         ::testing::Values(StreamCheck{"h264_qp.h264", 1}, StreamCheck{"h264_qp_field.h264", 1},
                                           StreamCheck{"hevc_qp.hevc", 2}),
                         [](const auto& info) {
                           std::string n = info.param.leaf;
                           for (char& ch : n)
                             if (ch == '.') ch = '_';
                           return n;
                         });

TEST(InspectorScores, SceneCutClipResolvesAtTheCut) {
  const std::string path = std::string(VELIO_FIXTURE_DIR) + "/inspector/h264_scenecut.h264";
  if (!media::test::file_exists(path)) GTEST_SKIP() << "run tests/fixtures/inspector.sh first";
  const std::vector<uint8_t> stream = media::test::read_file_bytes(path);
  const auto aus = media::test::h264_group(stream, media::test::annexb_split(stream));
  Storage s;
  ASSERT_EQ(media_bitstream_inspector_init(s.c(), 1, nullptr, 0, 4), MEDIA_OK);
  std::vector<uint32_t> candidates;
  bool resolved_at_cut = false;
  float best = 0;
  for (const auto& au : aus) {
    const std::vector<uint8_t> p = media::test::length_prefixed(stream, au, 4);
    MediaInspectResult r;
    r.struct_size = 60;
    if (media_inspect_bitstream_packet(s.c(), p.data(), static_cast<uint32_t>(p.size()), &r) != MEDIA_OK) continue;
    if (r.inspect_flags & 4u) candidates.push_back(r.frame_index);
    if ((r.inspect_flags & 32u) && r.cut_frame_index >= 49 && r.cut_frame_index <= 51) {
      resolved_at_cut = true;
      if (r.cut_confidence > best) best = r.cut_confidence;
    }
  }
  // Two seconds at 25 pictures a second: the cut is at picture 50.
  bool candidate_at_cut = false;
  for (uint32_t i : candidates) candidate_at_cut = candidate_at_cut || (i >= 49 && i <= 51);
  EXPECT_TRUE(candidate_at_cut);
  EXPECT_TRUE(resolved_at_cut);
  EXPECT_GE(best, 0.95f);
}

}  // namespace
