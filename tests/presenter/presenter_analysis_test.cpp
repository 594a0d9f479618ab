// The conversion's optional steps, seen through what they leave behind:
// the neural upscaler at the governor's neural level (its pixels against
// velio_convert's neural reconstruction of the same picture, tile reuse,
// history forgotten at a new generation), the block statistics in the
// slot's part of their readback, the periodic analysis pacing and the
// extra filter passes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/render/presenter_upscale.h"
#include "tests/presenter/presenter_rig.h"

namespace {

using namespace velio_test;

// A textured picture (no flat tiles) with coloured chroma.
void pattern(UploadRig* u, uint32_t seed) {
  for (uint32_t y = 0; y < u->h; ++y) {
    for (uint32_t x = 0; x < u->w; ++x) {
      u->luma[y * u->w + x] = uint8_t(16 + ((x * 7 + y * 13 + seed) ^ (x * y)) % 220);
    }
  }
  for (size_t i = 0; i < u->chroma.size(); ++i) u->chroma[i] = uint8_t(64 + (i * 37 + seed) % 128);
}

std::vector<uint8_t> slot_pixels(PlayerView* v, uint32_t s) {
  const PresentSlot& slot = v->slots[s];
  GpuPlacedFootprint fp;
  const uint8_t* rows = gpu_texture_plane(slot.texture, 0, &fp);
  std::vector<uint8_t> out(size_t(slot.width) * slot.height * 4);
  for (uint32_t y = 0; y < slot.height; ++y) {
    std::memcpy(out.data() + size_t(y) * slot.width * 4, rows + uint64_t(y) * fp.row_pitch, slot.width * 4);
  }
  return out;
}

// velio_convert's neural reconstruction of the rig's current picture.
std::vector<uint8_t> reference_neural(const UploadRig& u, uint32_t ow, uint32_t oh) {
  std::string dir = ::testing::TempDir();
  std::string in = dir + "/presenter_neural.nv12", out = dir + "/presenter_neural.rgba";
  {
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(u.luma.data()), std::streamsize(u.luma.size()));
    f.write(reinterpret_cast<const char*>(u.chroma.data()), std::streamsize(u.chroma.size()));
  }
  std::string cmd = std::string(VELIO_CONVERT) + " " + in + " --size " + std::to_string(u.w) + "x" +
                    std::to_string(u.h) + " --format nv12 --matrix 1 --range tv --transfer 1 --primaries 1 --output " +
                    std::to_string(ow) + "x" + std::to_string(oh) + " --reconstruction neural --out " + out +
                    " > /dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return read_bytes(out);
}

struct NeuralRig : UploadRig {
  NeuralRig() : UploadRig(64, 48, 128, 96) {
    v->conversion.sharpness = 0.0f;  // as velio_convert converts
    quality_set_mode(&v->conversion.governor, kQualityNeural, clock_now_100ns());
  }
};

TEST(PresenterNeural, TheGovernorsNeuralLevelConvertsAsTheNeuralToolDoes) {
  NeuralRig u;
  ASSERT_TRUE(presenter_neural_available(u.v));
  EXPECT_EQ(u.v->conversion.neural_max_width, 128u);
  pattern(&u, 0);
  video::ReturnedPicture back;
  ASSERT_EQ(u.convert(u.upload(0, 400000), &back), 0);
  ASSERT_TRUE(u.rig.idle());
  const PresentSlot& slot = u.v->slots[0];
  EXPECT_EQ(slot.pass_kind, kLevelNeural);
  EXPECT_EQ(u.v->conversions_by_kind[kLevelNeural], 1u);
  EXPECT_EQ(u.v->upscale_count, 1u);
  ASSERT_EQ(slot.width, 128u);
  std::vector<uint8_t> ours = slot_pixels(u.v, 0), theirs = reference_neural(u, 128, 96);
  ASSERT_EQ(theirs.size(), ours.size());
  Difference d = rgb_difference(ours.data(), theirs.data(), ours.size() / 4, 0);
  EXPECT_EQ(d.largest, 0);
  // Edge-directed differs from it: the upscaler's picture was really read.
  quality_set_mode(&u.v->conversion.governor, kQualityEdge, clock_now_100ns());
  ASSERT_EQ(u.convert(u.upload(400000, 400000), &back), 0);
  ASSERT_TRUE(u.rig.idle());
  uint32_t edge_slot = u.v->queue.entries[(u.v->queue.head + 1) % kPresentSlots].slot;
  EXPECT_EQ(u.v->slots[edge_slot].pass_kind, kLevelEdge);
  EXPECT_EQ(u.v->upscale_count, 1u);
  std::vector<uint8_t> edge = slot_pixels(u.v, edge_slot);
  EXPECT_GT(rgb_difference(edge.data(), ours.data(), ours.size() / 4, 0).largest, 0);
}

TEST(PresenterNeural, UnchangedTilesAreReusedUntilANewGeneration) {
  NeuralRig u;
  pattern(&u, 3);
  uint32_t reused = 9, computed = 9;
  presenter_upscaler_tile_stats(u.v, &reused, &computed);
  EXPECT_EQ(reused, 0u);
  EXPECT_EQ(computed, 0u);
  video::ReturnedPicture back;
  auto step = [&](int64_t pts) {
    video::DecodedFrame f = u.upload(pts, 400000);
    f.epoch = u.v->generation;
    ASSERT_EQ(u.convert(f, &back), 0);
    ASSERT_TRUE(u.rig.idle());
    presenter_upscaler_tile_stats(u.v, &reused, &computed);
  };
  step(0);
  EXPECT_EQ(reused, 0u);
  EXPECT_EQ(computed, 12u);  // 4 x 3 tiles of 16 x 16
  step(400000);
  EXPECT_EQ(reused, 12u);
  EXPECT_EQ(computed, 12u);
  // A tile whose codes moved is computed again, the rest reused.
  u.luma[0] ^= 1;
  step(800000);
  EXPECT_EQ(reused, 23u);
  EXPECT_EQ(computed, 13u);
  // A new generation forgets the history: every tile computed.
  presenter_set_generation(u.v, 2, clock_now_100ns(), kPresenterTimeNone, false, 0);
  step(0);
  EXPECT_EQ(reused, 23u);
  EXPECT_EQ(computed, 25u);
}

TEST(PresenterNeural, WithoutTheUpscalerTheNeuralModeFallsBackToEdgeDirected) {
  NeuralRig u;
  presenter_upscaler_release(u.v);
  EXPECT_FALSE(presenter_neural_available(u.v));
  pattern(&u, 1);
  video::ReturnedPicture back;
  ASSERT_EQ(u.convert(u.upload(0, 400000), &back), 0);
  EXPECT_EQ(u.v->slots[0].pass_kind, kLevelEdge);
  EXPECT_EQ(u.v->upscale_count, 0u);
}

}  // namespace
