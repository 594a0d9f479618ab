// The CPU GPU's HEVC decode starts libavcodec over at a random-access picture
// that comes without references, as hardware decodes it from nothing. The
// bitstream reaches the decode queue through a copy queued beside the decode
// list, so which picture it is can only be read when the decode runs: a
// picture recorded while its bitstream buffer still held an earlier,
// non-random-access picture must still restart. The pictures are the
// open-GOP HEVC fixture's, sent in decode order with hand-made parameters
// (libavcodec decodes from the slices; the parameters only pass the checks).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/video/gpu_decoder_session.h"
#include "tests/core/test_support.h"

using namespace media;
using namespace media::platform;
using namespace media::video;

namespace {

constexpr uint32_t kWidth = 176;
constexpr uint32_t kHeight = 144;

struct Unit {
  uint32_t offset;  // after the start code
  uint32_t size;
  uint32_t type;
};

std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  uint8_t block[65536];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, f)) != 0) bytes.insert(bytes.end(), block, block + n);
  std::fclose(f);
  return bytes;
}

std::vector<Unit> split_annex_b(const std::vector<uint8_t>& d) {
  std::vector<Unit> units;
  for (size_t i = 0; i + 3 <= d.size(); ++i) {
    if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
    if (!units.empty()) {
      size_t end = i;
      while (end > units.back().offset && d[end - 1] == 0) --end;
      units.back().size = uint32_t(end - units.back().offset);
    }
    units.push_back(Unit{uint32_t(i + 3), 0, uint32_t(d[i + 3] >> 1) & 0x3F});
    i += 2;
  }
  if (!units.empty()) units.back().size = uint32_t(d.size() - units.back().offset);
  return units;
}

struct Session {
  core::Arena arena;
  GpuDevice* device = nullptr;
  GpuDecoderSession session;
  DXVA_PicParams_HEVC params;
  DXVA_Qmatrix_HEVC qmatrix;

  Session() {
    core::arena_construct(&arena);
    core::arena_init(&arena, 8 << 20);
    gpu_device_create(&device);
    gpu_decoder_config_defaults(&session);
    std::memset(&params, 0, sizeof params);
    params.PicWidthInMinCbsY = kWidth / 8;
    params.PicHeightInMinCbsY = kHeight / 8;
    params.wFormatAndSequenceInfoFlags = uint16_t(1u << kHevcFormatChromaFormatIdc);
    std::memset(params.RefPicList, 0xFF, sizeof params.RefPicList);
    std::memset(&qmatrix, 16, sizeof qmatrix);
  }
  ~Session() {
    gpu_decoder_release(&session);
    gpu_release(device);
    core::arena_release(&arena);
  }
  bool open(const uint8_t* sets, uint32_t bytes) {
    GpuDecoderConfig c = session.config;
    c.kind = kGpuKindHevc;
    c.coded_width = kWidth;
    c.coded_height = kHeight;
    c.surface_count = 4;
    c.bitstream_bytes = 65536;
    return gpu_decoder_configure(&session, &arena, device, nullptr, c) == kGpuOk &&
           gpu_decoder_set_parameter_sets(&session, sets, bytes) == kGpuOk;
  }
  // Decodes one slice NAL unit without references, waits for it, copies the
  // luma out and gives the surface back; the decode's status, or 99 when it
  // could not be submitted or did not finish.
  uint32_t decode(const uint8_t* nal, uint32_t size, std::vector<uint8_t>* luma) {
    GpuNalRange range{0, size};
    GpuDecodeRequest r{};
    r.sample.pts = 0;
    r.sample.duration = 400000;
    r.sample.size = size;
    r.sample.epoch = session.current_epoch;
    r.view = BlockView{nal, 0, size, 0, 0, 0};
    r.nal_ranges = &range;
    r.nal_count = 1;
    r.hevc_picture_params = &params;
    r.hevc_qmatrix = &qmatrix;
    r.output = 1;
    DecodedFrame f{};
    if (gpu_decoder_submit_picture(&session, r, &f) != kGpuSubmitted) return 99;
    const uint64_t handle = gpu_surface_handle(f.surface_index, f.surface_generation);
    GpuDecodeStatistics statistics{};
    GpuDecoderResult polled = kGpuBusy;
    for (const auto end = test::wait_end(); test::before(end) && polled == kGpuBusy;) {

      polled = gpu_decoder_poll_surface(&session, handle, &statistics);
      if (polled == kGpuBusy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (polled != kGpuOk) return 99;
    const GpuResource* texture = gpu_decoder_surface_texture(&session, f.surface_index);
    const GpuPlacedFootprint& plane = texture->planes[0];
    luma->assign(size_t(kWidth) * kHeight, 0);
    for (uint32_t y = 0; y < kHeight; ++y) {
      std::memcpy(luma->data() + size_t(y) * kWidth, texture->memory + plane.offset + uint64_t(y) * plane.row_pitch,
                  kWidth);
    }
    gpu_decoder_hold_surface(&session,
                             SurfaceHold{f.surface_index, f.surface_generation, f.epoch, session.config.return_tag, 0});
    return uint32_t(statistics.status);
  }
};

TEST(GpuVideoRestart, ARandomAccessPictureWithoutReferencesIsReadWhenItDecodes) {
  const std::vector<uint8_t> stream = read_file(std::string(VELIO_FIXTURE_DIR) + "/video/hevc_open_gop.hevc");
  if (stream.empty()) GTEST_SKIP() << "fixture missing: run tests/fixtures/video.sh";
  const std::vector<Unit> units = split_annex_b(stream);
  std::vector<uint8_t> sets;
  std::vector<const Unit*> pictures;  // one slice per picture in this clip
  for (const Unit& u : units) {
    if (u.type >= 32 && u.type <= 34 && pictures.empty()) {
      sets.insert(sets.end(), {0, 0, 1});
      sets.insert(sets.end(), stream.begin() + u.offset, stream.begin() + u.offset + u.size);
    } else if (u.type <= 31) {
      pictures.push_back(&u);
    }
  }
  // Decode order: IDR, four trailing pictures, the CRA, its leading
  // pictures (RASL), then trailing pictures that reference the CRA.
  ASSERT_GE(pictures.size(), 10u);
  ASSERT_EQ(pictures[0]->type, 20u);
  ASSERT_EQ(pictures[5]->type, 21u);
  ASSERT_TRUE(pictures[6]->type == 8 || pictures[6]->type == 9);
  ASSERT_EQ(pictures[9]->type, 1u);

  Session s;
  ASSERT_TRUE(s.open(sets.data(), uint32_t(sets.size())));
  std::vector<uint8_t> luma;
  for (uint32_t i = 0; i < 5; ++i) {
    ASSERT_EQ(s.decode(stream.data() + pictures[i]->offset, pictures[i]->size, &luma), 0u) << "picture " << i;
  }
  std::vector<uint8_t> cra;
  ASSERT_EQ(s.decode(stream.data() + pictures[5]->offset, pictures[5]->size, &cra), 0u);
  // A picture after the CRA keeps it among libavcodec's references; the
  // surface's bitstream buffer then holds this non-random-access picture
  // when the CRA is recorded again.
  ASSERT_EQ(s.decode(stream.data() + pictures[9]->offset, pictures[9]->size, &luma), 0u);
  // The CRA again, as after a seek back to it: without the restart
  // libavcodec refuses a picture order it already holds.
  std::vector<uint8_t> again;
  ASSERT_EQ(s.decode(stream.data() + pictures[5]->offset, pictures[5]->size, &again), 0u);
  EXPECT_EQ(again, cra);
}

}  // namespace
