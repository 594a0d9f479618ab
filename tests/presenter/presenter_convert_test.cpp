// Conversion into slots on pictures uploaded into a kind 2 decode session
// (so that times, generations and durations are the test's to choose):
// stale pictures in both seek transitions, duplicates, one conversion in
// flight, the default frame interval, formats, a failure once queued and
// device removal.
#include <gtest/gtest.h>

#include "engine/render/gpu_resources.h"
#include "tests/presenter/presenter_rig.h"

namespace {

using namespace velio_test;

constexpr uint32_t kConvertW = 64, kConvertH = 48;

TEST(PresenterConvert, AConvertedPictureIsQueuedAndGivenBackAfterItsFence) {
  UploadRig u;
  video::DecodedFrame a = u.upload(0, 0);
  video::ReturnedPicture back;
  ASSERT_EQ(u.convert(a, &back), 0);
  EXPECT_EQ(back.hold.surface_index, a.surface_index);
  EXPECT_EQ(back.hold.return_tag, 2u);
  EXPECT_EQ(back.hold.consumer_fence_value, u.v->slots[0].fence_value);
  EXPECT_GT(back.hold.consumer_fence_value, 0u);
  for (uint8_t b : back.reserved) EXPECT_EQ(b, 0);
  EXPECT_EQ(u.v->queue.count, 1u);
  EXPECT_EQ(u.v->converted_count, 1u);
  EXPECT_EQ(u.v->slots[0].frame_interval, 416667);  // duration 0
  EXPECT_EQ(u.v->slots[0].width, kConvertW);
  EXPECT_EQ(u.v->conversion_log_count, 1u);
  EXPECT_EQ(u.v->slots[0].log_index, 0);
  // The same time again is refused and given back at once.
  video::DecodedFrame again = u.upload(0, 400000);
  ASSERT_EQ(u.convert(again, &back), 0);
  EXPECT_EQ(u.v->refused_count, 1u);
  EXPECT_EQ(back.hold.consumer_fence_value, 0u);
  EXPECT_EQ(u.v->queue.count, 1u);
  video::DecodedFrame b = u.upload(400000, 400000);
  ASSERT_EQ(u.convert(b, &back), 0);
  EXPECT_EQ(u.v->slots[1].frame_interval, 400000);
}

TEST(PresenterConvert, OnlyOneConversionIsInFlight) {
  UploadRig u;
  video::DecodedFrame a = u.upload(0, 400000);
  video::DecodedFrame b = u.upload(400000, 400000);
  video::ReturnedPicture back;
  gpu_queue_hold(u.v->core.queue, true);
  ASSERT_EQ(presenter_render_frame(u.v, a, &u.session, &back), 0);
  EXPECT_EQ(presenter_render_frame(u.v, b, &u.session, &back), 1);
  EXPECT_EQ(presenter_render_frame(u.v, b, &u.session, &back), 1);
  gpu_queue_hold(u.v->core.queue, false);
  ASSERT_EQ(u.convert(b, &back), 0);
  EXPECT_EQ(u.v->queue.count, 2u);
}

TEST(PresenterConvert, StalePicturesWaitInTransitionOneAndAreCarriedOrReturnedInTransitionTwo) {
  UploadRig u;
  video::ReturnedPicture back;
  video::DecodedFrame a = u.upload(0, 400000);
  video::DecodedFrame b = u.upload(400000, 400000);
  ASSERT_EQ(u.convert(a, &back), 0);
  ASSERT_EQ(u.convert(b, &back), 0);
  // Keep what ends after 0.05 s: both stay, transition 2.
  ASSERT_EQ(presenter_set_generation(u.v, 2, 0, 500000, true, 1), 1);
  EXPECT_EQ(u.v->seek_transition, 2);
  EXPECT_EQ(u.v->queue.count, 1u);  // a ended at the target
  video::DecodedFrame late = b;
  late.pts = 800000;
  ASSERT_EQ(u.convert(late, &back), 0);
  EXPECT_EQ(u.v->carried_count, 2u);  // b re-stamped, this one carried
  EXPECT_EQ(u.v->queue.count, 2u);
  EXPECT_GT(back.hold.consumer_fence_value, 0u);
  video::DecodedFrame early = b;
  early.pts = 100000;  // ends at the target
  ASSERT_EQ(u.convert(early, &back), 0);
  EXPECT_EQ(u.v->stale_drop_count, 2u);  // a, then this one
  EXPECT_EQ(back.hold.consumer_fence_value, 0u);
  EXPECT_EQ(u.v->queue.count, 2u);
  // Nothing kept: transition 1, and a stale picture waits in the ring.
  u.v->seek_transition = 0;
  ASSERT_EQ(presenter_set_generation(u.v, 3, 0, 5000000, true, 2), 0);
  EXPECT_EQ(u.v->seek_transition, 1);
  EXPECT_EQ(presenter_render_frame(u.v, late, &u.session, &back), 1);
  // A picture of a generation the presenter has not started is refused.
  video::DecodedFrame future = b;
  future.epoch = 4;
  EXPECT_EQ(presenter_convert_frame(u.v, future, &u.session, &back), 3);
}

TEST(PresenterConvert, FormatsMustMatchTheSurfaces) {
  UploadRig u;
  video::DecodedFrame a = u.upload(0, 400000);
  a.format = video::kFrameFormatP010;
  video::ReturnedPicture back;
  EXPECT_EQ(presenter_convert_frame(u.v, a, &u.session, &back), 3);
  a.format = video::kFrameFormatNv12;
  a.surface_index = 4;
  EXPECT_EQ(presenter_convert_frame(u.v, a, &u.session, &back), 3);
  // Surfaces of mixed formats are refused when they are bound.
  PresenterRig rig;
  ASSERT_TRUE(rig.open(kConvertW, kConvertH, kConvertW, kConvertH, true, 0, 2));
  auto pictures = std::make_unique<video::SurfacePictureRecord[]>(2);
  video::GpuDecoderSession mixed{};
  mixed.pictures = pictures.get();
  mixed.surface_count = 2;
  mixed.open = 1;
  ASSERT_EQ(gpu_create_texture2d(rig.view->core.device, kConvertW, kConvertH, kFormatNv12, 0, &pictures[0].texture), kHrOk);
  ASSERT_EQ(gpu_create_texture2d(rig.view->core.device, kConvertW, kConvertH, kFormatP010, 0, &pictures[1].texture), kHrOk);
  EXPECT_FALSE(presenter_register_decoder_surfaces(rig.view.get(), &mixed));
  EXPECT_EQ(rig.view->decoder_surfaces_bound, 0);
  gpu_release_and_null(pictures[1].texture);
  ASSERT_EQ(gpu_create_texture2d(rig.view->core.device, kConvertW, kConvertH, kFormatNv12, 0, &pictures[1].texture), kHrOk);
  EXPECT_TRUE(presenter_register_decoder_surfaces(rig.view.get(), &mixed));
  EXPECT_EQ(rig.view->ten_bit_surfaces, 0);
  EXPECT_FALSE(presenter_register_decoder_surfaces(rig.view.get(), &mixed));  // bound already
  rig.idle();
  for (uint32_t i = 0; i < 2; ++i) gpu_release_and_null(pictures[i].texture);
}

TEST(PresenterConvert, AFailureOnceQueuedLeavesTheQueueAsItWas) {
  UploadRig u;
  video::DecodedFrame a = u.upload(0, 400000);
  video::ReturnedPicture back;
  u.session.open = 0;  // the surface's texture cannot be had once the slot is queued
  EXPECT_EQ(presenter_convert_frame(u.v, a, &u.session, &back), 3);
  u.session.open = 1;
  EXPECT_EQ(u.v->queue.count, 0u);
  for (const PresentSlot& s : u.v->slots) EXPECT_EQ(s.in_use, 0);
  // The slot's list is usable again.
  ASSERT_EQ(u.convert(a, &back), 0);
  EXPECT_EQ(u.v->queue.count, 1u);
  EXPECT_EQ(u.v->queue.entries[u.v->queue.head].slot, 0u);
}

TEST(PresenterConvert, ARemovedDeviceAnswersFour) {
  UploadRig u;
  video::DecodedFrame a = u.upload(0, 400000);
  u.rig.idle();
  gpu_device_inject_removal(u.v->core.device, kHrDeviceRemoved);
  video::ReturnedPicture back;
  EXPECT_EQ(presenter_render_frame(u.v, a, &u.session, &back), 4);
}

}  // namespace
