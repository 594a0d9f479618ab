// The CPU decoder against ffmpeg's decode of the same I_PCM / skip streams,
// and its refusals on small hand-made slices.
#include "engine/video/h264_pcm_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "tests/video/h264_pcm_writer.h"
#include "tests/video/video_test_support.h"

using namespace media::video;
using namespace media::test;

namespace {

// The seed fixes the content, so a failing picture can be reproduced by running the test again.
PcmPlanes random_picture(const PcmStreamConfig& c, uint32_t seed) {
  PcmPlanes p;
  p.resize(16 * c.width_mbs, 16 * c.height_mbs);
  std::mt19937 rng(seed);
  for (auto* plane : {&p.y, &p.u, &p.v})
    for (auto& b : *plane) b = static_cast<uint8_t>(rng());
  // Runs of zeros followed by 0x00..0x03 force emulation-prevention bytes.
  for (size_t i = 0; i + 3 < p.y.size(); i += 37) {
    // The step of 37 leaves a remainder of 1 modulo 4, so the third byte cycles through its four
    // values: i = 0 gives 0, 37 gives 1, 74 gives 2 and 111 gives 3.
    p.y[i] = 0;
    p.y[i + 1] = 0;
    p.y[i + 2] = static_cast<uint8_t>(i % 4);
  }
  // With four macroblocks across, a chroma row has 32 samples, so these 24 zeros fill the first U
  // row of macroblocks 0, 1 and 2.
  std::fill(p.u.begin(), p.u.begin() + 24, 0);
  return p;
}

// Inside a finished NAL unit the bytes 00 00 03 mark an inserted escape byte, so finding them
// shows that the escaping really took place. Writing the bound as i + 2 < size avoids unsigned
// wrap-around on inputs shorter than three bytes.
bool has_escape(const std::vector<uint8_t>& nal) {
  for (size_t i = 0; i + 2 < nal.size(); ++i)
    if (nal[i] == 0 && nal[i + 1] == 0 && nal[i + 2] == 3) return true;
  return false;
}

// The arena is declared before the parser that is initialised with it, so it is built first and
// destroyed last. Construct has to run before init.
struct Decoder {
  TestArena arena{4 << 20};
  H264Parser parser;
  Decoder() {
    h264_parser_construct(&parser);
    h264_parser_init(&parser, &arena.arena);
  }
};

struct Frame {
  PcmPlanes planes;
  // The returned pointers refer to the vectors' storage, so a set taken before a resize must not
  // be used after it.
  PlaneSet set() {
    return PlaneSet{planes.y.data(), planes.u.data(), planes.v.data(), planes.width, planes.width / 2};
  }
};

}  // namespace

// Decodes twelve pictures in order and compares each with ffmpeg's output, using two buffers that
// swap the roles of output and reference.
TEST(H264PcmDecoder, MatchesFfmpegByteForByte) {
  PcmStreamConfig c;
  c.width_mbs = 4;
  c.height_mbs = 3;
  const uint32_t mbs = c.width_mbs * c.height_mbs;
  std::vector<std::vector<uint8_t>> samples;  // length-prefixed access units
  std::vector<uint8_t> annexb;
  // Puts the same NAL units into both containers: length prefixes for the parser, start codes for
  // ffmpeg. One call must hold exactly one picture, because the output size is later checked
  // against the number of samples.
  auto add = [&](std::vector<std::vector<uint8_t>> nal_units) {
    std::vector<uint8_t> sample;
    for (const auto& n : nal_units) {
      append_length_prefixed(&sample, n);
      append_annexb(&annexb, n);
    }
    samples.push_back(sample);
  };
  const std::vector<uint8_t> idr = pcm_write_idr(c, random_picture(c, 1), 0);
  // Without an escape in the stream, a decoder that failed to strip them could still pass.
  ASSERT_TRUE(has_escape(idr));
  add({pcm_write_sps(c), pcm_write_pps(), idr});
  uint32_t frame_num = 1;
  add({pcm_write_p(c, random_picture(c, 2), std::vector<bool>(mbs, false), frame_num++)});  // one run over all
  std::vector<bool> mixed(mbs, false);
  // The runs written are 3, 1, 0 and 4. Macroblock 11 ends the picture, so no closing run follows
  // it.
  mixed[3] = mixed[5] = mixed[6] = mixed[11] = true;  // run 3, I_PCM, run 1, two I_PCM in a row, ..., I_PCM last
  add({pcm_write_p(c, random_picture(c, 3), mixed, frame_num++)});
  std::vector<bool> first_only(mbs, false);
  // The opposite layout: a run of 0, one I_PCM macroblock, then a closing run of 11 that ends the
  // slice.
  first_only[0] = true;
  add({pcm_write_p(c, random_picture(c, 4), first_only, frame_num++)});
  // Further IDR pictures: each idr_pic_id moves where the macroblock layer
  // starts, so the alignment before the samples takes every width, zero included.
  for (uint32_t id = 1; id <= 8; ++id) add({pcm_write_idr(c, random_picture(c, 10 + id), id)});

  const std::string stream_path = temp_path("pcm.h264");
  const std::string yuv_path = temp_path("pcm.yuv");
  {
    FILE* f = std::fopen(stream_path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(annexb.data(), 1, annexb.size(), f);
    std::fclose(f);
  }
  int status = 0;
  run_command("ffmpeg -hide_banner -loglevel error -nostdin -y -f h264 -i '" + stream_path +
                  "' -f rawvideo -pix_fmt yuv420p '" + yuv_path + "'",
              &status);
  ASSERT_EQ(status, 0);
  const std::vector<uint8_t> reference = read_file_bytes(yuv_path);
  std::remove(stream_path.c_str());
  std::remove(yuv_path.c_str());
  // 64 x 48 luma samples plus half as many chroma samples make 4608 bytes.
  const size_t frame_bytes = size_t{16 * c.width_mbs} * 16 * c.height_mbs * 3 / 2;
  ASSERT_EQ(reference.size(), frame_bytes * samples.size());

  Decoder d;
  Frame previous, current;
  previous.planes.resize(16 * c.width_mbs, 16 * c.height_mbs);
  current.planes.resize(16 * c.width_mbs, 16 * c.height_mbs);
  for (size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(h264_parse_access_unit(&d.parser, samples[i].data(), samples[i].size(), 4), kH264Ok) << i;
    const PlaneSet out = current.set();
    const PlaneSet ref = previous.set();
    ASSERT_EQ(h264_pcm_decode_picture(d.parser.picture, samples[i].data(), samples[i].size(), &out, &ref), 0) << i;
    uint64_t removed[16];
    uint32_t count = 0;
    // The picture has to be finished before the next access unit, since the parser refuses to
    // parse while one is pending.
    ASSERT_TRUE(h264_finish_picture(&d.parser, i, removed, 16, &count));
    std::vector<uint8_t> mine(current.planes.y);
    mine.insert(mine.end(), current.planes.u.begin(), current.planes.u.end());
    mine.insert(mine.end(), current.planes.v.begin(), current.planes.v.end());
    const std::vector<uint8_t> theirs(reference.begin() + i * frame_bytes, reference.begin() + (i + 1) * frame_bytes);
    // Finding the first differing offset gives a more useful message than comparing whole vectors.
    // Both sides hold frame_bytes bytes, so the one bound covers both.
    size_t first_diff = 0;
    while (first_diff < mine.size() && mine[first_diff] == theirs[first_diff]) ++first_diff;
    EXPECT_EQ(first_diff, mine.size()) << "picture " << i << " differs from byte " << first_diff;
    // The picture just decoded becomes the reference for the next one, and skipped macroblocks
    // copy from it.
    std::swap(previous, current);
  }
}

namespace {

// A picture record over one hand-made slice, without the parser's checks, so
// the decoder's own refusals can be reached.
struct HandSlice {
  // The picture record points at the sps and pps members of this same object, so a copied
  // HandSlice would still refer to the original's sets.
  H264Sps sps;
  H264Pps pps;
  H264Picture pic;
  std::vector<uint8_t> au;
  HandSlice(const PcmStreamConfig& c, const std::vector<uint8_t>& nal) {
    h264_sps_clear(&sps);
    sps.present = 1;
    sps.profile_idc = 66;
    // These values must agree with the hand-written headers: frame_num takes 4 bits, and order
    // type 2 means no order count field follows it.
    sps.log2_max_frame_num = 4;
    sps.pic_order_cnt_type = 2;
    sps.coded_width = static_cast<uint16_t>(16 * c.width_mbs);
    sps.coded_height = static_cast<uint16_t>(16 * c.height_mbs);
    std::memset(&pps, 0, sizeof(pps));
    pps.present = 1;
    pps.deblocking_filter_control_present_flag = 1;
    h264_picture_clear(&pic);
    pic.sps = &sps;
    pic.pps = &pps;
    pic.slice_count = 1;
    // The span starts at offset 0 because the buffer holds the bare NAL unit with no length
    // prefix.
    pic.slices[0] = H264SliceSpan{0, static_cast<uint32_t>(nal.size())};
    au = nal;
  }
};

// A P slice header as the writer makes it, then whatever the case needs.
BitWriter p_slice_header(uint32_t slice_type) {
  BitWriter w;
  w.ue(0);
  w.ue(slice_type);
  w.ue(0);
  w.put(1, 4);
  if (slice_type % 5 == 1) w.put(1, 1);  // direct_spatial_mv_pred_flag
  w.put(0, 1);
  w.put(0, 1);
  // B slices carry a list modification flag for each of their two lists, hence the second bit.
  if (slice_type % 5 == 1) w.put(0, 1);
  w.put(0, 1);
  w.se(0);
  w.ue(1);
  return w;
}

}  // namespace

TEST(H264PcmDecoder, RefusalsAndReadFailures) {
  PcmStreamConfig c;
  c.width_mbs = 2;
  c.height_mbs = 2;
  Frame ref, out;
  ref.planes.resize(32, 32);
  out.planes.resize(32, 32);
  std::fill(ref.planes.y.begin(), ref.planes.y.end(), 7);
  const PlaneSet out_set = out.set();
  const PlaneSet ref_set = ref.set();

  BitWriter too_long = p_slice_header(5);
  too_long.ue(5);  // one more than the four macroblocks
  too_long.trailing();
  BitWriter intra_nxn;
  intra_nxn.ue(0);
  intra_nxn.ue(7);
  intra_nxn.ue(0);
  intra_nxn.put(0, 4);
  intra_nxn.ue(0);
  intra_nxn.put(0, 2);
  intra_nxn.se(0);
  intra_nxn.ue(1);
  intra_nxn.ue(0);  // mb_type I_NxN
  intra_nxn.trailing();
  BitWriter b_slice = p_slice_header(6);
  b_slice.ue(4);
  b_slice.trailing();
  BitWriter all_skipped = p_slice_header(5);
  all_skipped.ue(4);
  all_skipped.trailing();
  BitWriter truncated = p_slice_header(5);
  // Three skipped macroblocks come first, so the data runs out inside macroblock 3, the last of
  // the picture.
  truncated.ue(3);
  truncated.ue(30);
  truncated.align_zero();
  truncated.put(0x55, 8);  // a few samples of 384
  truncated.trailing();

  struct Case {
    const char* what;
    std::vector<uint8_t> nal;
    bool with_ref;
    bool cabac;
    // In the table below, 1 goes with slice data that overruns or breaks off, 2 with content the
    // decoder does not take on, and 0 with success.
    uint8_t expected;
  } cases[] = {
      {"skip run past the end", make_nal({0x41}, too_long), true, false, 1},
      {"I_NxN in an I slice", make_nal({0x65}, intra_nxn), true, false, 2},
      {"B slice", make_nal({0x41}, b_slice), true, false, 2},
      {"P slice without a reference", make_nal({0x41}, all_skipped), false, false, 2},
      {"CABAC picture", make_nal({0x41}, all_skipped), true, true, 2},
      {"I_PCM cut short", make_nal({0x41}, truncated), true, false, 1},
      {"whole picture skipped", make_nal({0x41}, all_skipped), true, false, 0},
  };
  for (const Case& k : cases) {
    HandSlice h(c, k.nal);
    h.pps.entropy_coding_mode_flag = k.cabac ? 1 : 0;
    // The fill value differs from the reference's 7, so an untouched output and a copied one can
    // be told apart.
    std::fill(out.planes.y.begin(), out.planes.y.end(), 0xEE);
    EXPECT_EQ(h264_pcm_decode_picture(&h.pic, h.au.data(), h.au.size(), &out_set, k.with_ref ? &ref_set : nullptr),
              k.expected)
        << k.what;
    const bool untouched = std::all_of(out.planes.y.begin(), out.planes.y.end(), [](uint8_t b) { return b == 0xEE; });
    const bool whole_copy = std::all_of(out.planes.y.begin(), out.planes.y.end(), [](uint8_t b) { return b == 7; });
    if (k.expected == 0) {
      EXPECT_TRUE(whole_copy) << k.what;
    } else if (std::string(k.what) != "I_PCM cut short") {
      // The cut-short case is exempt because its skipped macroblocks precede the error and may
      // already have been written.
      EXPECT_TRUE(untouched) << k.what << ": nothing may be written before the refusal";
    }
  }
  H264Picture empty;
  h264_picture_clear(&empty);
  EXPECT_EQ(h264_pcm_decode_picture(&empty, nullptr, 0, &out_set, nullptr), 1);
}
