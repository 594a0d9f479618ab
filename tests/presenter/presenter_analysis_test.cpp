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
#include <memory>
#include <vector>

#include "engine/perception/crop.h"
#include "engine/perception/perception_thread.h"
#include "engine/render/presenter_upscale.h"
#include "engine/render/view_pass.h"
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

// The upscaler is made only when the slots are larger than the input in
// width or height: slots of the input's size are never shown enlarged.
TEST(PresenterNeural, TheUpscalerIsMadeOnlyForSlotsLargerThanTheInput) {
  struct Case {
    uint32_t slot_w, slot_h;
    bool made;
  } cases[] = {{64, 48, false}, {128, 48, true}, {64, 96, true}, {32, 24, false}};
  for (const Case& c : cases) {
    UploadRig u(64, 48, c.slot_w, c.slot_h);
    EXPECT_EQ(presenter_neural_available(u.v), c.made) << c.slot_w << " x " << c.slot_h;
    EXPECT_EQ(u.v->upscaled != nullptr, c.made);
  }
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

namespace {

using namespace velio_test;

// The slot the last conversion filled: the queue's newest entry.
uint32_t newest_slot(const PlayerView* v) {
  return v->queue.entries[(v->queue.head + v->queue.count - 1) % kPresentSlots].slot;
}

TEST(PresenterAnalysis, InPickModeTheLumaTilesAndMicroMotionFillTheSlotsParts) {
  UploadRig u;
  pattern(&u, 5);
  u.v->pick.mode = 2;
  u.v->conversion.micro = 2.0f;
  video::ReturnedPicture back;
  ASSERT_EQ(u.convert(u.upload(0, 400000), &back), 0);
  ASSERT_EQ(u.convert(u.upload(400000, 400000), &back), 0);
  ASSERT_TRUE(u.rig.idle());
  const uint32_t s = newest_slot(u.v);
  const PresentSlot& slot = u.v->slots[s];
  // Block statistics for every new picture, in the slot's 1,080 bytes.
  EXPECT_EQ(slot.block_stats_recorded, 1);
  EXPECT_EQ(u.v->block_stats_count, 2u);
  uint32_t blocks = 0;
  std::memcpy(&blocks, u.v->block_stats_mapping + s * 1080 + (kPeakBlockCount - kPeakPictures), 4);
  EXPECT_GT(blocks, 0u);
  // Luma tiles: each byte the rounded mean of its cell.
  ASSERT_EQ(slot.tiles_recorded, 1);
  const uint32_t size = slot.tile_size;
  EXPECT_EQ(size, perception::analysis_divisor(64, 48));
  EXPECT_EQ(slot.tiles_x, (64 + size - 1) / size);
  const uint8_t* tiles = u.v->luma_tiles_mapping + uint64_t(s) * 130560;
  for (uint32_t ty = 0; ty < slot.tiles_y; ++ty) {
    for (uint32_t tx = 0; tx < slot.tiles_x; ++tx) {
      uint32_t sum = 0, count = 0;
      for (uint32_t y = ty * size; y < std::min(48u, (ty + 1) * size); ++y) {
        for (uint32_t x = tx * size; x < std::min(64u, (tx + 1) * size); ++x, ++count) sum += u.luma[y * 64 + x];
      }
      ASSERT_EQ(tiles[(ty * slot.tile_row_words) * 4 + tx], (sum + count / 2) / count) << tx << "," << ty;
    }
  }
  // Micro-motion: half the crop about the centre; the tiles' luma means
  // average to the window's own mean.
  ASSERT_EQ(slot.micro_motion_recorded, 1);
  EXPECT_DOUBLE_EQ(slot.micro_motion_window[0], 16.0);
  EXPECT_DOUBLE_EQ(slot.micro_motion_window[1], 12.0);
  EXPECT_DOUBLE_EQ(slot.micro_motion_window[2], 48.0);
  EXPECT_DOUBLE_EQ(slot.micro_motion_window[3], 36.0);
  const float* stats = reinterpret_cast<const float*>(u.v->micro_motion_mapping + uint64_t(s) * 16128);
  double tiles_mean = 0, window_mean = 0;
  for (uint32_t t = 0; t < 24 * 24; ++t) tiles_mean += stats[t * 7] / (24.0 * 24.0);
  for (uint32_t y = 12; y < 36; ++y) {
    for (uint32_t x = 16; x < 48; ++x) window_mean += u.luma[y * 64 + x] / (32.0 * 24.0);
  }
  EXPECT_NEAR(tiles_mean, window_mean, 1e-3);
}

// Magnified micro-motion measures on its own, about the view centre.
TEST(PresenterAnalysis, MicroMotionOutsidePickModeMeasuresAboutTheCentre) {
  UploadRig u;
  pattern(&u, 5);
  u.v->conversion.micro = 6.0f;
  video::ReturnedPicture back;
  ASSERT_EQ(u.convert(u.upload(0, 400000), &back), 0);
  const PresentSlot& slot = u.v->slots[newest_slot(u.v)];
  ASSERT_EQ(slot.micro_motion_recorded, 1);
  EXPECT_DOUBLE_EQ(slot.micro_motion_window[0], 16.0);
  EXPECT_DOUBLE_EQ(slot.micro_motion_window[3], 36.0);
  EXPECT_EQ(u.v->vibrometry_reset_done, 0);
}

// A target the tracker follows is watched for vibration about the view
// centre (the tracker keeps the view on it), and its slots say so; a lost
// target, or none, is not watched.
TEST(PresenterAnalysis, MicroMotionWatchesATrackedTarget) {
  struct Case {
    const char* name;
    uint8_t tracking_on, target_lost;
    uint8_t recorded, follows;
  };
  const Case cases[] = {
      {"tracked", 1, 0, 1, 1},
      {"lost", 1, 1, 0, 0},
      {"off", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    UploadRig u;
    pattern(&u, 5);
    u.v->conversion.micro = 1.0f;
    u.v->controls.tracking_on = c.tracking_on;
    u.v->controls.target_lost = c.target_lost;
    video::ReturnedPicture back;
    ASSERT_EQ(u.convert(u.upload(0, 400000), &back), 0) << c.name;
    const PresentSlot& slot = u.v->slots[newest_slot(u.v)];
    EXPECT_EQ(slot.micro_motion_recorded, c.recorded) << c.name;
    EXPECT_EQ(slot.micro_motion_follows, c.follows) << c.name;
    if (c.recorded != 0) {
      EXPECT_DOUBLE_EQ(slot.micro_motion_window[0], 16.0) << c.name;
      EXPECT_DOUBLE_EQ(slot.micro_motion_window[3], 36.0) << c.name;
    }
    EXPECT_EQ(u.v->vibrometry_reset_done, c.recorded != 0 ? 0 : 1) << c.name;
  }
}

// Following a point (mode 1), the window goes where the point's path puts
// it at the picture's time: a point measured at x = 10, 14, 18 px a picture
// apart is looked for at 26 px two pictures on; without a path, at the
// followed point itself.
TEST(PresenterAnalysis, FollowingAPointTheMicroMotionWindowGoesWhereItsPathLeads) {
  struct Case {
    const char* name;
    bool path;
    double left;  // the 32 px window's left edge
    uint8_t predicted;
  };
  const Case cases[] = {
      {"measured path", true, 26.0 - 16.0, 1},
      {"no path", false, 0.0, 0},  // 16 - 16: at the crop's edge
  };
  for (const Case& c : cases) {
    UploadRig u;
    pattern(&u, 5);
    u.v->pick.mode = 1;
    u.v->followed_x = 0.25f;
    u.v->followed_y = 0.5f;
    if (c.path) {
      for (int64_t i = 0; i < 3; ++i) {
        perception::point_history_push(&u.v->tracking.history, i * 400000, 10.0 + 4.0 * double(i), 24.0);
      }
    }
    video::ReturnedPicture back;
    video::DecodedFrame f = u.upload(4 * 400000, 400000);
    f.epoch = u.v->generation;
    ASSERT_EQ(u.convert(f, &back), 0) << c.name;
    const PresentSlot& slot = u.v->slots[newest_slot(u.v)];
    ASSERT_EQ(slot.micro_motion_recorded, 1) << c.name;
    EXPECT_EQ(slot.micro_motion_predicted, c.predicted) << c.name;
    EXPECT_NEAR(slot.micro_motion_window[0], c.left, 1e-6) << c.name;
    EXPECT_NEAR(slot.micro_motion_window[2], c.left + 32.0, 1e-6) << c.name;
    EXPECT_NEAR(slot.micro_motion_window[1], 12.0, 1e-6) << c.name;
  }
}

// The motion flow's object table is wanted before anything is followed: with
// the perception thread running, the periodic pictures get tiles without a
// followed track; without the thread they do not.
TEST(PresenterAnalysis, ARunningPerceptionThreadTakesPeriodicPictures) {
  for (const bool running : {true, false}) {
    UploadRig u;
    pattern(&u, 2);
    u.v->conversion.micro = 1.0f;
    u.v->tracking_analysis = 1;
    u.v->track_id = -1;
    auto link = std::make_unique<perception::PerceptionLink>();
    perception::perception_link_construct(link.get());
    link->running = running ? 1 : 0;
    u.v->win.perception = link.get();
    QualityGovernor& g = u.v->conversion.governor;
    g.samples[0] = 1000, g.sample_count = 1, g.write_index = 1;  // 0.1 ms measured: headroom
    const int64_t lasting = 100000000;  // pictures of 10 s keep the headroom on a loaded machine
    video::ReturnedPicture back;
    std::vector<uint8_t> tiled;
    for (int64_t pts = 0; pts <= 1600000; pts += 400000) {
      ASSERT_EQ(u.convert(u.upload(pts, lasting), &back), 0);
      ASSERT_TRUE(video::gpu_decoder_hold_surface(&u.session, back.hold));
      tiled.push_back(u.v->slots[newest_slot(u.v)].tiles_recorded);
    }
    const std::vector<uint8_t> expected = running ? std::vector<uint8_t>{0, 0, 0, 1, 0} : std::vector<uint8_t>(5, 0);
    EXPECT_EQ(tiled, expected) << (running ? "running" : "stopped");
    u.v->win.perception = nullptr;
    ASSERT_TRUE(u.rig.idle());
  }
}

TEST(PresenterAnalysis, OutsidePickModeOnlyPeriodicOrEventCameraPicturesGetTiles) {
  UploadRig u;
  pattern(&u, 2);
  // Micro-motion off: outside pick and follow modes nothing is measured.
  u.v->conversion.micro = 1.0f;
  u.v->tracking_analysis = 1;
  u.v->track_id = 0;
  QualityGovernor& g = u.v->conversion.governor;
  g.samples[0] = 1000, g.sample_count = 1, g.write_index = 1;  // 0.1 ms measured: headroom
  // Each conversion's measured time joins the governor, and a loaded machine
  // can take tens of milliseconds over one: pictures that last 10 s keep the
  // headroom whatever this machine measures.
  const int64_t lasting = 100000000;
  video::ReturnedPicture back;
  std::vector<uint8_t> tiled;
  for (int64_t pts = 0; pts <= 1600000; pts += 400000) {
    ASSERT_EQ(u.convert(u.upload(pts, lasting), &back), 0);
    ASSERT_TRUE(video::gpu_decoder_hold_surface(&u.session, back.hold));  // the session has 4 surfaces
    const PresentSlot& slot = u.v->slots[newest_slot(u.v)];
    tiled.push_back(slot.tiles_recorded);
    EXPECT_EQ(slot.micro_motion_recorded, 0);
  }
  EXPECT_EQ(tiled, (std::vector<uint8_t>{0, 0, 0, 1, 0}));  // 0.12 s after 0, then not before 0.22 s
  EXPECT_EQ(u.v->periodic_count, 1u);
  EXPECT_EQ(u.v->vibrometry_reset_done, 1);
  // A new event camera setting is applied once and its pictures get tiles.
  float threshold = 0.3f;
  uint32_t bits;
  std::memcpy(&bits, &threshold, 4);
  u.v->event_camera_open = 1;
  u.v->event_setting_word = uint64_t(bits) << 32 | 7u << 18 | 1u << 17 | 1u << 16 | 5u;
  ASSERT_EQ(u.convert(u.upload(2000000, lasting), &back), 0);
  EXPECT_EQ(u.v->event_camera_enabled, 1);
  EXPECT_EQ(u.v->event_setting_applied, 5);
  EXPECT_EQ(u.v->event_setting_changed, 1);
  EXPECT_FLOAT_EQ(u.v->event_setting.threshold, 0.3f);
  EXPECT_EQ(u.v->event_setting.count, 7u);
  EXPECT_EQ(u.v->event_setting.flag, 1);
  EXPECT_EQ(u.v->slots[newest_slot(u.v)].tiles_recorded, 1);
  ASSERT_TRUE(u.rig.idle());
}

namespace {

// The first picture converted edge-directed, without extra passes: the
// pixels the passes must leave as they are.
std::vector<uint8_t> first_edge_picture(UploadRig* u, video::ReturnedPicture* back) {
  pattern(u, 4);
  quality_set_mode(&u->v->conversion.governor, kQualityEdge, clock_now_100ns());
  EXPECT_EQ(u->convert(u->upload(0, 400000), back), 0);
  EXPECT_TRUE(u->rig.idle());
  return slot_pixels(u->v, newest_slot(u->v));
}

}  // namespace

TEST(PresenterAnalysis, ExtraPassesRunOnSdrPicturesAndLeaveTheSamePixels) {
  UploadRig u(64, 48, 128, 96);
  video::ReturnedPicture back;
  const std::vector<uint8_t> once = first_edge_picture(&u, &back);
  // The passes follow the load from the first picture's GPU time: a load of
  // 1 us is one pass for any picture that costs more.
  u.v->extra_pass_strength = 0.001f;
  u.v->extra_pass_count = 2;
  ASSERT_EQ(u.convert(u.upload(400000, 400000), &back), 0);
  ASSERT_TRUE(u.rig.idle());
  EXPECT_EQ(u.v->slots[newest_slot(u.v)].extra_passes, 1u);
  EXPECT_EQ(slot_pixels(u.v, newest_slot(u.v)), once);
  // Not at the fast level.
  quality_set_mode(&u.v->conversion.governor, kQualityBilinear, clock_now_100ns());
  ASSERT_EQ(u.convert(u.upload(800000, 400000), &back), 0);
  EXPECT_EQ(u.v->slots[newest_slot(u.v)].extra_passes, 0u);
  EXPECT_EQ(u.v->extra_pass_total, 1u);
  ASSERT_TRUE(u.rig.idle());
}

// A load this heavy asks for the most passes, 4,000, far more than a list's
// fixed storage records: the picture still converts with all of them (one
// pass repeated), to the same pixels. A small picture keeps them quick.
TEST(PresenterAnalysis, ExtraPassesBeyondTheListsRoomAllRun) {
  UploadRig u(16, 16);
  video::ReturnedPicture back;
  const std::vector<uint8_t> once = first_edge_picture(&u, &back);
  u.v->extra_pass_strength = 1.0e6f;
  ASSERT_EQ(u.convert(u.upload(400000, 400000), &back), 0);
  ASSERT_TRUE(u.rig.idle());
  EXPECT_EQ(u.v->slots[newest_slot(u.v)].extra_passes, kMaxLoadPasses);
  EXPECT_EQ(slot_pixels(u.v, newest_slot(u.v)), once);
  EXPECT_EQ(u.v->last_hresult, 0);
}

// Letterbox and pillarbox bars (limited-range black, 16) around textured
// content: the block statistics' crop edges are the host's black-bar scan of
// the luma plane exactly (it samples every second line, so it lands within 2
// of the bright extent), and with auto crop on the tracker commits what a
// host's tracker fed the same scans commits, after a second of agreeing
// pictures, and the view zooms onto the content.
TEST(PresenterAnalysis, BlockStatisticsCropEdgesFeedTheBlackBarTracker) {
  UploadRig u(64, 48);
  pattern(&u, 3);
  for (uint32_t y = 0; y < u.h; ++y) {
    for (uint32_t x = 0; x < u.w; ++x) {
      const bool bar = y < 7 || y >= 41 || x < 5 || x >= 59;
      uint8_t* l = &u.luma[y * u.w + x];
      *l = bar ? 16 : uint8_t(std::max<int>(*l, 60));
    }
  }
  const perception::CropScan truth{65536 - 7, 41, 65536 - 5, 59};
  perception::CropScan cpu{0, 0, 0, 0};
  perception::crop_scan(u.luma.data(), u.w, u.w, u.h, &cpu, 16, 1);
  EXPECT_NEAR(double(cpu.top_inverse), double(truth.top_inverse), 2.0);
  EXPECT_NEAR(double(cpu.bottom), double(truth.bottom), 2.0);
  EXPECT_NEAR(double(cpu.left_inverse), double(truth.left_inverse), 2.0);
  EXPECT_NEAR(double(cpu.right), double(truth.right), 2.0);
  perception::CropTracker host;
  perception::crop_reset(&host, u.w, u.h);
  view_set_auto_crop(u.v, true, false);
  video::ReturnedPicture back;
  for (int64_t pts = 0; pts <= 12000000; pts += 1000000) {
    ASSERT_EQ(u.convert(u.upload(pts, 1000000), &back), 0);
    ASSERT_TRUE(video::gpu_decoder_hold_surface(&u.session, back.hold));
    ASSERT_TRUE(u.rig.idle());
    const uint32_t s = newest_slot(u.v);
    if (pts == 0) {
      perception::CropScan gpu;
      std::memcpy(&gpu, u.v->block_stats_mapping + s * 1080 + (kPeakExtremes - kPeakPictures), sizeof gpu);
      EXPECT_EQ(gpu.top_inverse, cpu.top_inverse);
      EXPECT_EQ(gpu.bottom, cpu.bottom);
      EXPECT_EQ(gpu.left_inverse, cpu.left_inverse);
      EXPECT_EQ(gpu.right, cpu.right);
    }
    perception::crop_update(&host, pts, &cpu);
    view_pass_update(u.v, clock_now_100ns(), gpu_fence_completed(u.v->core.fence));
    if (u.v->conversion.zoom > 1.0f) break;  // the crop zoom: later pictures measure only its region
  }
  EXPECT_EQ(u.v->controls.crop_detection_running, 1);
  ASSERT_TRUE(perception::crop_has_bars(&u.v->controls.crop));
  perception::CropRect r{}, hosted{};
  perception::crop_rect(&u.v->controls.crop, &r);
  ASSERT_TRUE(perception::crop_has_bars(&host));
  perception::crop_rect(&host, &hosted);
  EXPECT_EQ(r.left, hosted.left);
  EXPECT_EQ(r.top, hosted.top);
  EXPECT_EQ(r.right, hosted.right);
  EXPECT_EQ(r.bottom, hosted.bottom);
  EXPECT_EQ(u.v->controls.crop_zoom_applied, 1);
  // The content less 2 pixels a side fills the 64 x 48 picture's tighter
  // side, about the content's centre.
  const float w = float(hosted.right - hosted.left - 4), h = float(hosted.bottom - hosted.top - 4);
  EXPECT_FLOAT_EQ(u.v->conversion.zoom, std::max(64.0f / w, 48.0f / h));
  EXPECT_FLOAT_EQ(u.v->conversion.centre_x, float(hosted.left + hosted.right) / 2.0f / 64.0f);
  EXPECT_FLOAT_EQ(u.v->conversion.centre_y, float(hosted.top + hosted.bottom) / 2.0f / 48.0f);
}

// Through the CPU GPU: with tracking asked for, every converted picture
// leaves its luma tiles, and a bright square moving right across a dark
// picture is followed by the view's centre.
TEST(PresenterAnalysis, TrackingFollowsASquareThroughTheConversions) {
  UploadRig u(128, 96);
  auto link = std::make_unique<perception::PerceptionLink>();
  perception::perception_link_construct(link.get());
  view_set_tracking(u.v, true);
  ASSERT_EQ(u.v->controls.tracking_start_requested, 1);
  video::ReturnedPicture back;
  for (int32_t k = 0; k < 10; ++k) {
    for (uint32_t y = 0; y < u.h; ++y) {
      for (uint32_t x = 0; x < u.w; ++x) {
        const bool in = int32_t(x) >= 59 + 2 * k && int32_t(x) < 69 + 2 * k && y >= 43 && y < 53;
        u.luma[y * u.w + x] = in ? 220 : 30;
      }
    }
    ASSERT_EQ(u.convert(u.upload(int64_t(k) * 400000, 400000), &back), 0);
    ASSERT_TRUE(video::gpu_decoder_hold_surface(&u.session, back.hold));
    ASSERT_TRUE(u.rig.idle());
    EXPECT_EQ(u.v->slots[newest_slot(u.v)].tiles_recorded, 1) << k;
    view_pass_update(u.v, clock_now_100ns(), gpu_fence_completed(u.v->core.fence));
    if (k == 0) {
      EXPECT_EQ(u.v->controls.tracking_on, 1);
    }
  }
  EXPECT_EQ(view_tracking_mode(u.v), kViewTrackingFollowing);
  EXPECT_FLOAT_EQ(u.v->conversion.zoom, 2.0f);
  EXPECT_NEAR(u.v->controls.target_box[0] * 128.0f, 64.0f + 18.0f, 1.5f);  // 2 pixels a picture
  EXPECT_NEAR(u.v->controls.target_box[1] * 96.0f, 48.0f, 1.5f);
  EXPECT_NEAR(u.v->conversion.centre_x, u.v->controls.target_box[0], 1e-6);
  EXPECT_EQ(u.v->tracking.history.count, 10u);
}

}  // namespace

// The split view (original | enhanced) is a conversion's: every picture
// converted while it is on counts, none after it is off; the pinned
// comparison's composites are another count.
TEST(PresenterAnalysis, PicturesConvertedSplitAreCountedWhileTheSplitIsOn) {
  UploadRig u(64, 48, 128, 96);
  video::ReturnedPicture back;
  presenter_set_comparison(u.v, 1, false);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(u.convert(u.upload(400000 * i, 400000), &back), 0) << "picture " << i;
  presenter_set_comparison(u.v, 0, false);
  ASSERT_EQ(u.convert(u.upload(800000, 400000), &back), 0);
  ASSERT_TRUE(u.rig.idle());
  EXPECT_EQ(u.v->comparison_pictures, 2u);
  EXPECT_EQ(u.v->comparison_draws, 0u);
}
