// The AV1 decoder over the platform transform as the media worker drives it:
// pictures as CpuPictures equal to ffmpeg's libdav1d decode, the lease pool's
// refusals, and the held-picture, drain and oversize rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/core/test_support.h"
#include "tests/mf/av1_test_support.h"
#include "engine/video/mf_video_decoder.h"

namespace {

using namespace media::test;

using namespace media::video;
using namespace media::platform;

std::vector<uint8_t> pack(const CpuPicture& p, uint32_t bps) {
  std::vector<uint8_t> out;
  for (uint32_t y = 0; y < p.height; ++y) out.insert(out.end(), p.plane0 + y * p.pitch0, p.plane0 + y * p.pitch0 + p.width * bps);
  for (uint32_t y = 0; y < (p.height + 1) / 2; ++y)
    out.insert(out.end(), p.plane1 + y * p.pitch1, p.plane1 + y * p.pitch1 + ((p.width + 1) & ~1u) * bps);
  return out;
}

struct Owned {
  MfVideoDecoder d;
  Owned() { mf_video_decoder_construct(&d); }
  ~Owned() { mf_video_decoder_close(&d); }
};

TEST(MfVideoDecoder, DecodesLikeFfmpegThroughTheWorkersProtocol) {
  const auto bytes = read_bytes(media::test::fixture("av1_10bit.obu"));
  if (bytes.empty()) GTEST_SKIP() << "run tests/fixtures/av1.sh first";
  const std::string md5s = run("ffmpeg -v error -nostdin -c:v libdav1d -i '" + media::test::fixture("av1_10bit.mkv") +
                               "' -f framemd5 -pix_fmt p010le - 2>/dev/null");
  std::vector<std::string> want;
  std::istringstream in(md5s);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') want.push_back(line.substr(line.rfind(',') + 2));
  ASSERT_EQ(mf_video_decoder_available(kMfFourccAv1), 1u);
  EXPECT_EQ(mf_video_decoder_available(0x34363248u), 0u);  // "H264": not offered
  Owned o;
  ASSERT_TRUE(mf_video_decoder_open(&o.d, kMfFourccAv1, 176, 144, 1, 65536));
  EXPECT_FALSE(mf_video_decoder_open(&o.d, kMfFourccAv1, 176, 144, 1, 65536));
  std::vector<std::string> got;
  CpuPicture pic;
  auto take = [&] {
    for (;;) {
      uint32_t r = mf_video_decoder_receive(&o.d, &pic);
      if (r == kMfReceiveMoreInput) return;
      ASSERT_EQ(r, kMfReceivePicture);
      EXPECT_EQ(mf_video_decoder_receive(&o.d, &pic), kMfReceiveFailed);  // one held at a time
      got.push_back(md5_of(pack(pic, 2)));
      EXPECT_EQ(pic.time, int64_t(got.size() - 1) * 400000);
      mf_video_decoder_release_output(&o.d);
    }
  };
  int64_t t = 0;
  for (const auto& tu : temporal_units(bytes)) {
    uint32_t r;
    while ((r = mf_video_decoder_submit(&o.d, tu.data(), uint32_t(tu.size()), t, 400000)) == kMfSubmitNotNow) take();
    ASSERT_EQ(r, kMfSubmitAccepted);
    t += 400000;
    take();
  }
  EXPECT_EQ(mf_video_decoder_drain(&o.d), 1u);
  EXPECT_EQ(mf_video_decoder_drain(&o.d), 1u);
  take();
  EXPECT_EQ(o.d.drained, 1);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(mf_video_decoder_flush(&o.d));
  EXPECT_EQ(o.d.draining, 0);
}

TEST(MfVideoDecoder, LeaseRefusals) {
  Owned o;
  ASSERT_TRUE(mf_video_decoder_open(&o.d, kMfFourccAv1, 176, 144, 0, 64));
  std::vector<uint8_t> big(65, 0x12), small(8, 0x12);
  // Larger than the input buffers: failed, and the lease stays free.
  EXPECT_EQ(mf_video_decoder_submit(&o.d, big.data(), 65, 0, 0), kMfSubmitFailed);
  for (auto& l : o.d.leases) EXPECT_TRUE(native_sample_lease_buffer_free(&l));
  // Every lease still held by someone: not now, and nothing copied.
  for (auto& l : o.d.leases) l.add_ref();
  EXPECT_EQ(mf_video_decoder_submit(&o.d, small.data(), 8, 0, 0), kMfSubmitNotNow);
  for (auto& l : o.d.leases) {
    uint32_t length = 1;
    l.sample->get_total_length(&length);
    EXPECT_EQ(length, 0u);
    l.release();
  }
  // A buffer with a holder besides the sample and the owner is not reused.
  mf_buffer_add_ref(o.d.leases[0].buffer);
  EXPECT_EQ(mf_video_decoder_submit(&o.d, small.data(), 8, 0, 0), kMfSubmitAccepted);
  EXPECT_FALSE(native_sample_lease_free(&o.d.leases[1]));
  EXPECT_TRUE(native_sample_lease_free(&o.d.leases[0]));
  mf_buffer_release(o.d.leases[0].buffer);
  mf_video_decoder_close(&o.d);
  EXPECT_EQ(mf_video_decoder_submit(&o.d, small.data(), 8, 0, 0), kMfSubmitFailed);
  EXPECT_EQ(mf_video_decoder_drain(&o.d), 0u);
  // The session's end releases a decoder the same way, opened or closed.
  ASSERT_TRUE(mf_video_decoder_open(&o.d, kMfFourccAv1, 176, 144, 0, 4096));
  mf_video_decoder_release(&o.d);
  EXPECT_EQ(o.d.transform, nullptr);
  EXPECT_EQ(mf_video_decoder_submit(&o.d, small.data(), 8, 0, 0), kMfSubmitFailed);
  mf_video_decoder_release(&o.d);
}

// The display aperture the transform reports: odd offsets go down to even
// ones, an aperture past the coded picture is ignored; and a transform that
// keeps reporting stream changes fails the receive at the fourth.
TEST(MfVideoDecoder, ApertureCropAndStreamChangeLimit) {
  Owned o;
  ASSERT_TRUE(mf_video_decoder_open(&o.d, kMfFourccAv1, 176, 144, 0, 4096));
  struct Case {
    uint32_t x, y, w, h;
    uint32_t left, top, vw, vh;
  } cases[] = {
      {5, 3, 160, 120, 4, 2, 160, 120},
      {0, 0, 175, 143, 0, 0, 175, 143},
      {16, 0, 160, 144, 16, 0, 160, 144},
      {20, 0, 160, 145, 0, 0, 176, 144},  // reaches past the frame
      {177, 0, 1, 1, 0, 0, 176, 144},
  };
  for (const Case& c : cases) {
    mf_video_transform_test_aperture(o.d.transform, c.x, c.y, c.w, c.h);
    ASSERT_TRUE(mf_video_decoder_pick_output_type(&o.d));
    EXPECT_EQ(o.d.crop_left, c.left) << c.x;
    EXPECT_EQ(o.d.crop_top, c.top) << c.x;
    EXPECT_EQ(o.d.visible_width, c.vw) << c.x;
    EXPECT_EQ(o.d.visible_height, c.vh) << c.x;
  }
  mf_video_transform_test_aperture(o.d.transform, 0, 0, 0, 0);
  ASSERT_TRUE(mf_video_decoder_pick_output_type(&o.d));
  CpuPicture pic;
  mf_video_transform_test_stream_changes(o.d.transform, 3);
  EXPECT_EQ(mf_video_decoder_receive(&o.d, &pic), kMfReceiveMoreInput);
  mf_video_transform_test_stream_changes(o.d.transform, 4);
  EXPECT_EQ(mf_video_decoder_receive(&o.d, &pic), kMfReceiveFailed);
}

// A transform whose output buffer is shorter than pitch x (coded height +
// coded height / 2) has its picture refused, not read past its end.
TEST(MfVideoDecoder, ShortOutputBufferIsRefused) {
  const auto bytes = read_bytes(media::test::fixture("av1_8bit.obu"));
  if (bytes.empty()) GTEST_SKIP() << "run tests/fixtures/av1.sh first";
  Owned o;
  ASSERT_TRUE(mf_video_decoder_open(&o.d, kMfFourccAv1, 176, 144, 0, 65536));
  mf_video_transform_test_short_buffers(o.d.transform, true);
  ASSERT_TRUE(mf_video_decoder_pick_output_type(&o.d));
  const auto tus = temporal_units(bytes);
  CpuPicture pic;
  uint32_t r = kMfReceiveMoreInput;
  for (size_t i = 0; i < tus.size() && r == kMfReceiveMoreInput; ++i) {
    ASSERT_EQ(mf_video_decoder_submit(&o.d, tus[i].data(), uint32_t(tus[i].size()), 0, 0), kMfSubmitAccepted);
    r = mf_video_decoder_receive(&o.d, &pic);
  }
  EXPECT_EQ(r, kMfReceiveFailed);
  EXPECT_EQ(o.d.last_hresult, kHrUnexpected);
  EXPECT_EQ(o.d.held_sample, nullptr);
}

// The media worker's decoder decodes on the transform's own thread: while
// the decode is held back (a decoder that has fallen behind) receive answers
// at once and a drain is not taken as done; once let go, the pictures come
// out as ffmpeg decodes them, in order, and the drain ends after the last.
// A flush with pictures decoded ahead drops them.
TEST(MfVideoDecoder, AnAsynchronousDecoderNeverWaitsForADecode) {
  const auto bytes = read_bytes(media::test::fixture("av1_8bit.obu"));
  if (bytes.empty()) GTEST_SKIP() << "run tests/fixtures/av1.sh first";
  const std::string md5s = run("ffmpeg -v error -nostdin -c:v libdav1d -i '" + media::test::fixture("av1_8bit.mkv") +
                               "' -f framemd5 -pix_fmt nv12 - 2>/dev/null");
  std::vector<std::string> want;
  std::istringstream in(md5s);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') want.push_back(line.substr(line.rfind(',') + 2));
  ASSERT_FALSE(want.empty());
  Owned o;
  o.d.asynchronous = 1;
  ASSERT_TRUE(mf_video_decoder_open(&o.d, kMfFourccAv1, 176, 144, 0, 65536));
  std::vector<std::string> got;
  CpuPicture pic;
  // Takes what is ready; `until` more than `got` holds, polling (bounded).
  auto take = [&](size_t until) {
    for (const auto end = wait_end(); before(end);) {
      const uint32_t r = mf_video_decoder_receive(&o.d, &pic);
      if (r == kMfReceivePicture) {
        got.push_back(md5_of(pack(pic, 1)));
        EXPECT_EQ(pic.time, int64_t(got.size() - 1) * 400000);
        mf_video_decoder_release_output(&o.d);
        continue;
      }
      ASSERT_EQ(r, kMfReceiveMoreInput);
      if (got.size() >= until || o.d.drained != 0) return;
      usleep(1000);
    }
  };
  mf_video_transform_test_hold(o.d.transform, true);
  const auto units = temporal_units(bytes);
  ASSERT_GE(units.size(), 4u);
  int64_t t = 0;
  for (size_t i = 0; i < 4; ++i, t += 400000) {
    ASSERT_EQ(mf_video_decoder_submit(&o.d, units[i].data(), uint32_t(units[i].size()), t, 400000), kMfSubmitAccepted);
  }
  ASSERT_EQ(mf_video_decoder_receive(&o.d, &pic), kMfReceiveMoreInput);
  mf_video_transform_test_hold(o.d.transform, false);
  take(1);
  ASSERT_GE(got.size(), 1u);
  for (size_t i = 4; i < units.size(); ++i, t += 400000) {
    uint32_t r;
    for (const auto end = wait_end();
         (r = mf_video_decoder_submit(&o.d, units[i].data(), uint32_t(units[i].size()), t, 400000)) ==
             kMfSubmitNotNow &&
         before(end);) {

      take(got.size() + 1);
    }
    ASSERT_EQ(r, kMfSubmitAccepted);
  }
  // Held with the drain asked: what was decoded ahead comes out, and the
  // drain is not over.
  mf_video_transform_test_hold(o.d.transform, true);
  EXPECT_EQ(mf_video_decoder_drain(&o.d), 1u);
  take(0);
  EXPECT_EQ(o.d.drained, 0);
  EXPECT_LT(got.size(), want.size());
  mf_video_transform_test_hold(o.d.transform, false);
  take(want.size() + 1);
  EXPECT_EQ(o.d.drained, 1);
  EXPECT_EQ(got, want);

  // Decoded ahead, then flushed: nothing of it comes out afterwards.
  EXPECT_TRUE(mf_video_decoder_flush(&o.d));
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(mf_video_decoder_submit(&o.d, units[i].data(), uint32_t(units[i].size()), int64_t(i) * 400000, 400000),
              kMfSubmitAccepted);
  }
  usleep(50000);
  EXPECT_TRUE(mf_video_decoder_flush(&o.d));
  EXPECT_EQ(mf_video_decoder_receive(&o.d, &pic), kMfReceiveMoreInput);
  EXPECT_EQ(o.d.drained, 0);
}

}  // namespace
