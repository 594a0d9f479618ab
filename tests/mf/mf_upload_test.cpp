// AV1 pictures from the platform decoder uploaded into the surfaces of a
// kind-2 decode session, across a change to a smaller size mid-stream: what
// the surfaces hold equals ffmpeg's libdav1d decode of each clip, and every
// upload stays within the session's coded size.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/test_support.h"
#include "tests/mf/av1_test_support.h"
#include "engine/platform/gpu/gpu_device.h"
#include "engine/video/mf_video_decoder.h"

namespace {

using namespace media::test;

using namespace media;
using namespace media::video;
using namespace media::platform;

struct Rig {
  core::Arena arena;
  GpuDevice* device = nullptr;
  GpuDecoderSession session;
  MfVideoDecoder decoder;
  Rig() {
    core::arena_construct(&arena);
    core::arena_init(&arena, 8 << 20);
    gpu_device_create(&device);
    gpu_decoder_config_defaults(&session);
    mf_video_decoder_construct(&decoder);
  }
  ~Rig() {
    // Teardown runs against the order of setup: the session goes before the device and the arena
    // it was configured with.
    mf_video_decoder_close(&decoder);
    gpu_decoder_release(&session);
    gpu_release(device);
    core::arena_release(&arena);
  }
};

TEST(MfUpload, PicturesLandInSurfacesAcrossASizeChange) {
  const auto a = read_bytes(media::test::fixture("av1_8bit.obu")), b = read_bytes(media::test::fixture("av1_odd.obu"));
  if (a.empty() || b.empty()) GTEST_SKIP() << "run tests/fixtures/av1.sh first";
  std::vector<std::string> want = ffmpeg_md5s(media::test::fixture("av1_8bit.mkv"));
  for (const auto& m : ffmpeg_md5s(media::test::fixture("av1_odd.mkv"))) want.push_back(m);
  // Both clips become one run of units, with the expected MD5s joined in the same order, so the
  // decoder meets the new size without being reopened.
  auto tus = temporal_units(a);
  for (auto& tu : temporal_units(b)) tus.push_back(tu);

  auto rig = std::make_unique<Rig>();
  GpuDecoderConfig c = rig->session.config;
  c.kind = kGpuKindUpload;
  // The larger clip's size. The smaller pictures must fit within it, as the session is not
  // configured again.
  c.coded_width = 176;
  c.coded_height = 144;
  c.surface_count = 4;
  c.bitstream_bytes = 65536;
  c.ten_bit = 0;
  ASSERT_EQ(gpu_decoder_configure(&rig->session, &rig->arena, rig->device, nullptr, c), kGpuOk);
  ASSERT_TRUE(mf_video_decoder_open(&rig->decoder, kMfFourccAv1, 176, 144, 0, 65536));

  std::vector<std::string> got;
  // Takes pictures until receive gives anything else. A failure ends the loop as quietly as a need
  // for input; the final comparison of MD5s is what catches missing pictures.
  auto take = [&] {
    CpuPicture pic;
    while (mf_video_decoder_receive(&rig->decoder, &pic) == kMfReceivePicture) {
      pic.output = 1;
      DecodedFrame f;
      ASSERT_EQ(gpu_decoder_upload_picture(&rig->session, pic, &f), kGpuSubmitted);
      // The decoder lends one picture at a time, so it must be given back before the next receive.
      // `pic` itself stays readable for its sizes, but its planes are not used after this.
      mf_video_decoder_release_output(&rig->decoder);
      // The coded size stays the session's even for the smaller clip; only the visible edges
      // follow the picture.
      EXPECT_EQ(f.coded_width, 176);
      EXPECT_EQ(f.coded_height, 144);
      EXPECT_EQ(f.visible_right, pic.width);
      EXPECT_EQ(f.visible_bottom, pic.height);
      const uint64_t handle = gpu_surface_handle(f.surface_index, f.surface_generation);
      GpuDecodeStatistics stats;
      GpuDecoderResult r = kGpuBusy;
      // The upload is only submitted at this point, so the surface is polled until ready, up to a
      // deadline, before its texture is read.
      for (const auto end = wait_end(); before(end) && r == kGpuBusy;) {

        r = gpu_decoder_poll_surface(&rig->session, handle, &stats);
        if (r == kGpuBusy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_EQ(r, kGpuOk);
      GpuPlacedFootprint l0, l1;
      GpuResource* tex = gpu_decoder_surface_texture(&rig->session, f.surface_index);
      const uint8_t* p0 = gpu_texture_plane(tex, 0, &l0);
      const uint8_t* p1 = gpu_texture_plane(tex, 1, &l1);
      std::vector<uint8_t> packed;
      // Rows lie `row_pitch` apart; only the visible bytes are kept, as ffmpeg's MD5 covers
      // tightly packed rows.
      for (uint32_t y = 0; y < pic.height; ++y) packed.insert(packed.end(), p0 + y * l0.row_pitch, p0 + y * l0.row_pitch + pic.width);
      // Chroma has half the rows, rounded up, and interleaved pairs, so its width is rounded up to
      // even: 175 x 143 would give 72 rows of 176 bytes.
      for (uint32_t y = 0; y < (pic.height + 1) / 2; ++y)
        packed.insert(packed.end(), p1 + y * l1.row_pitch, p1 + y * l1.row_pitch + ((pic.width + 1) & ~1u));
      got.push_back(md5_of(packed));
      // The consumer gives the surface back; kind 2 keeps no reference hold.
      ASSERT_TRUE(gpu_decoder_hold_surface(&rig->session, SurfaceHold{f.surface_index, f.surface_generation, f.epoch,
                                                                      rig->session.config.return_tag, 0}));
    }
  };
  int64_t t = 0;
  for (const auto& tu : tus) {
    uint32_t r;
    // A refusal for now means output has to be taken first; the same unit is then offered again
    // with the same time.
    while ((r = mf_video_decoder_submit(&rig->decoder, tu.data(), uint32_t(tu.size()), t, 400000)) == kMfSubmitNotNow)
      take();
    ASSERT_EQ(r, kMfSubmitAccepted);
    t += 400000;
    take();
  }
  ASSERT_EQ(mf_video_decoder_drain(&rig->decoder), 1u);
  // The drain only asks for the end; the last pictures come out here, and `drained` is checked
  // after them.
  take();
  EXPECT_EQ(rig->decoder.drained, 1);
  EXPECT_EQ(rig->decoder.visible_width, 174u);
  EXPECT_EQ(got, want);
}

}  // namespace
