// The stand-in's AV1 transform driven as the engine drives a platform
// transform, through input leases: its pictures equal ffmpeg's own libdav1d
// decode (framemd5) in NV12 and P010, a change to a smaller size is a stream
// change, and a full input queue answers not-accepting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/mf/av1_test_support.h"
#include "engine/platform/mf/mf_video_transform.h"
#include "engine/platform/mf/native_sample_lease.h"

namespace {

using namespace media::test;

using namespace media::platform;

// Drives one transform with a pool of sixteen input leases, in the order the constructor sets up:
// input type, output type, leases, then the two streaming messages. After that decode() alternates
// submit() and receive(), and both work on the shared `type` and `leases`. A test that wants to
// fill the queue calls submit() on its own.
struct Decoder {
  MfVideoTransform* t = nullptr;
  NativeSampleLease leases[16];
  bool ten_bit = false;
  MfVideoType type{};
  uint32_t stream_changes = 0;

  Decoder(uint32_t w, uint32_t h, bool ten) : ten_bit(ten) {
    EXPECT_EQ(mf_video_transform_create(kMfFourccAv1, 2, &t), kHrOk);
    EXPECT_EQ(mf_video_transform_set_input_type(t, kMfFourccAv1, w, h), kHrOk);
    pick();
    // Each lease wraps its own sample with one buffer of 1 << 16 = 65536 bytes, which is the room
    // submit() has for a temporal unit. The lease keeps its buffer pointer beside the sample, so
    // submit() can write to it without asking the sample for it.
    for (auto& l : leases) {
      native_sample_lease_construct(&l);
      mf_create_sample(&l.sample);
      mf_create_aligned_buffer(1 << 16, 15, &l.buffer);
      l.sample->add_buffer(l.buffer);
    }
    EXPECT_EQ(mf_video_transform_process_message(t, kMfMessageNotifyBeginStreaming), kHrOk);
    EXPECT_EQ(mf_video_transform_process_message(t, kMfMessageNotifyStartOfStream), kHrOk);
  }
  ~Decoder() {
    // The transform goes first because it can still hold references to leases it accepted, and the
    // samples behind them must outlive those references.
    mf_video_transform_destroy(t);
    for (auto& l : leases) native_sample_lease_drop_sample(&l);
  }
  // Called once before streaming and again at each stream change, since the offered types then
  // carry the new size. receive() reads its coded and visible sizes from the `type` stored here.
  void pick() {
    const uint32_t want = ten_bit ? kMfFourccP010 : kMfFourccNv12;
    for (uint32_t i = 0; mf_video_transform_get_output_type(t, i, &type) == kHrOk; ++i)
      if (type.subtype == want) break;
    // The loop also ends when the list runs out, leaving `type` at some other format, so the
    // subtype is tested again before it is set.
    ASSERT_EQ(type.subtype, want);
    ASSERT_EQ(mf_video_transform_set_output_type(t, &type), kHrOk);
  }
  // 0 accepted, 1 not now.
  int submit(const std::vector<uint8_t>& tu, int64_t time) {
    for (auto& l : leases) {
      // A lease whose buffer is still referenced elsewhere is passed over, as writing the next
      // unit into it would change data that the transform may still read.
      if (!native_sample_lease_buffer_free(&l)) continue;
      std::memcpy(l.buffer->data, tu.data(), tu.size());
      mf_buffer_set_current_length(l.buffer, static_cast<uint32_t>(tu.size()));
      l.set_sample_time(time);
      l.set_sample_duration(400000);
      const uint32_t hr = mf_video_transform_process_input(t, &l);
      // The refused lease stays in the pool, and a later submit() overwrites its contents and time
      // stamps.
      if (hr == kHrMfNotAccepting) return 1;
      EXPECT_EQ(hr, kHrOk);
      return 0;
    }
    // A pool with no free buffer gives the same answer as a full queue, because the caller's
    // remedy is the same: take pictures out, then try again.
    return 1;
  }
  // Visible pictures in ffmpeg's packed layout, until more input is needed.
  void receive(std::vector<std::vector<uint8_t>>* pictures, std::vector<std::pair<uint32_t, uint32_t>>* sizes) {
    for (;;) {
      MfSampleApi* s = nullptr;
      uint32_t hr = mf_video_transform_process_output(t, &s);
      // This answer brings no picture. An output type has to be chosen again before output
      // continues, and pick() also refreshes `type`, so the next picture is cut to the new size.
      if (hr == kHrMfStreamChange) {
        ++stream_changes;
        pick();
        continue;
      }
      if (hr == kHrMfNeedMoreInput) return;
      ASSERT_EQ(hr, kHrOk);
      MfMediaBuffer* b = nullptr;
      ASSERT_EQ(s->get_buffer_by_index(0, &b), kHrOk);
      uint8_t* scan0 = nullptr;
      int32_t pitch = 0;
      ASSERT_EQ(mf_buffer_lock_2d(b, &scan0, &pitch), kHrOk);
      // The buffer covers pitch x (coded height + coded height / 2).
      EXPECT_GE(b->max_length, uint32_t(pitch) * (type.height + type.height / 2));
      // The aperture is the visible part, while type.height is the coded height and can be larger.
      // ffmpeg's hash covers visible pixels only, so rows are copied one at a time, without the
      // padding up to the pitch.
      const uint32_t bps = ten_bit ? 2 : 1, w = type.aperture_width, h = type.aperture_height;
      std::vector<uint8_t> pic;
      for (uint32_t y = 0; y < h; ++y) pic.insert(pic.end(), scan0 + y * pitch, scan0 + y * pitch + w * bps);
      // The interleaved chroma plane starts after the coded rows of luma, not after the visible
      // ones.
      const uint8_t* chroma = scan0 + size_t(type.height) * pitch;
      // Odd sizes round up, as one chroma pair covers two pixels each way: a 175 x 143 picture
      // would have 72 chroma rows of 176 samples each.
      for (uint32_t y = 0; y < (h + 1) / 2; ++y)
        pic.insert(pic.end(), chroma + y * pitch, chroma + y * pitch + ((w + 1) & ~1u) * bps);
      mf_buffer_unlock(b);
      // get_buffer_by_index handed over a reference of its own, so the buffer is released
      // separately from its sample.
      mf_buffer_release(b);
      s->release();
      pictures->push_back(pic);
      sizes->push_back({w, h});
    }
  }
  void decode(const std::vector<std::vector<uint8_t>>& tus, std::vector<std::vector<uint8_t>>* pictures,
              std::vector<std::pair<uint32_t, uint32_t>>* sizes) {
    int64_t time = 0;
    for (const auto& tu : tus) {
      while (submit(tu, time) != 0) receive(pictures, sizes);
      // Times are in units of 100 ns, so 400000 is 40 ms, the same as the duration set in
      // submit().
      time += 400000;
      receive(pictures, sizes);
    }
    // The drain makes the transform give out pictures it still holds, and the last receive()
    // collects them. Without it the final pictures of a clip could be missing.
    EXPECT_EQ(mf_video_transform_process_message(t, kMfMessageNotifyEndOfStream), kHrOk);
    EXPECT_EQ(mf_video_transform_process_message(t, kMfMessageCommandDrain), kHrOk);
    receive(pictures, sizes);
  }
};

struct Clip {
  const char* leaf;
  bool ten_bit;
};

class Av1Transform : public ::testing::TestWithParam<Clip> {};

TEST_P(Av1Transform, PicturesEqualFfmpegsDecode) {
  const Clip& c = GetParam();
  const std::string obu = media::test::fixture(std::string(c.leaf) + ".obu");
  if (read_bytes(obu).empty()) GTEST_SKIP() << "run tests/fixtures/av1.sh first";
  // The pixel format has to be the one pick() asks for, or the hashes would cover different byte
  // layouts.
  const auto want = ffmpeg_md5s(media::test::fixture(std::string(c.leaf) + ".mkv"), c.ten_bit ? "p010le" : "nv12");
  ASSERT_FALSE(want.empty());
  Decoder d(176, 144, c.ten_bit);
  std::vector<std::vector<uint8_t>> pictures;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  d.decode(temporal_units(read_bytes(obu)), &pictures, &sizes);
  // Stops here on a mismatch, because the loop below indexes `want` by picture number.
  ASSERT_EQ(pictures.size(), want.size());
  for (size_t i = 0; i < pictures.size(); ++i) EXPECT_EQ(md5_of(pictures[i]), want[i]) << "picture " << i;
  EXPECT_EQ(d.stream_changes, 0u);
  // Every input lease came back.
  for (auto& l : d.leases) EXPECT_TRUE(native_sample_lease_buffer_free(&l));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Av1Transform, ::testing::Values(Clip{"av1_8bit", false}, Clip{"av1_10bit", true}),
                         [](const auto& info) { return std::string(info.param.leaf); });

TEST(Av1TransformStream, SmallerSizeMidStreamIsAStreamChange) {
  auto first = read_bytes(media::test::fixture("av1_8bit.obu")), second = read_bytes(media::test::fixture("av1_odd.obu"));
  if (first.empty() || second.empty()) GTEST_SKIP() << "run tests/fixtures/av1.sh first";
  auto tus = temporal_units(first);
  const size_t first_count = tus.size();
  // The two clips run as one stream through one decoder, so the size changes between two units
  // without a flush or a new input type.
  for (auto& tu : temporal_units(second)) tus.push_back(tu);
  Decoder d(176, 144, false);
  std::vector<std::vector<uint8_t>> pictures;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  d.decode(tus, &pictures, &sizes);
  // These clips give one picture per temporal unit, which is why first_count also marks the first
  // picture of the second clip.
  ASSERT_EQ(pictures.size(), tus.size());
  EXPECT_EQ(d.stream_changes, 1u);
  const auto want = ffmpeg_md5s(media::test::fixture("av1_odd.mkv"), "nv12");
  ASSERT_EQ(want.size(), tus.size() - first_count);
  for (size_t i = first_count; i < pictures.size(); ++i) {
    EXPECT_EQ(sizes[i], sizes.back());
    EXPECT_EQ(md5_of(pictures[i]), want[i - first_count]) << "picture " << i;
  }
  EXPECT_LT(sizes.back().first, 176u);
}

TEST(Av1TransformStream, FullQueueIsNotAcceptingAndHoldsItsLeases) {
  auto bytes = read_bytes(media::test::fixture("av1_8bit.obu"));
  if (bytes.empty()) GTEST_SKIP() << "run tests/fixtures/av1.sh first";
  const auto tus = temporal_units(bytes);
  Decoder d(176, 144, false);
  uint32_t accepted = 0;
  // Nothing is received here, so inputs pile up until one is refused. The count shows the queue's
  // length only while that is no more than the sixteen leases, as submit() also returns 1 when the
  // pool runs out.
  for (size_t i = 0; i < tus.size() && d.submit(tus[i], 0) == 0; ++i) ++accepted;
  EXPECT_EQ(accepted, std::min<uint32_t>(kMfVideoInputQueue, static_cast<uint32_t>(tus.size())));
  uint32_t busy = 0;
  // This looks at the lease's own reference count, which the transform raises while it keeps an
  // input, and not at the buffer's count that submit() looks at.
  for (auto& l : d.leases) busy += native_sample_lease_free(&l) ? 0 : 1;
  EXPECT_EQ(busy, accepted);
  // A flush lets every held input go.
  EXPECT_EQ(mf_video_transform_process_message(d.t, kMfMessageCommandFlush), kHrOk);
  for (auto& l : d.leases) EXPECT_TRUE(native_sample_lease_free(&l));
}

}  // namespace
