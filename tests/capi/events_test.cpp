// The pull exports: events, frame records and output textures, each with
// its argument checks before its state checks, and the output texture
// exports refusing an open without offscreen output.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/host/host_video.h"
#include "tests/capi/capi_engine.h"

namespace {

using media::test::capi_config;
using media::test::CapiEngine;

// Zeroed but for the size, which the caller has to set before each poll: 80 is accepted, 72
// refused.
MediaEvent event_of_size(uint32_t size) {
  MediaEvent e{};
  e.struct_size = size;
  return e;
}

// The engines in the loop are created but never opened, so a bad argument that still yields
// MEDIA_BAD_ARGUMENT proves that arguments are checked before the state.
TEST(CapiEvents, PollEventChecks) {
  for (uint32_t mode : {MEDIA_MODE_HOST, MEDIA_MODE_PLAYER}) {
    SCOPED_TRACE(mode);
    CapiEngine e(mode);
    ASSERT_EQ(e.created, MEDIA_OK);
    MediaEvent good = event_of_size(80);
    MediaEvent short_record = event_of_size(72);
    EXPECT_EQ(media_engine_poll_event(nullptr, &good), MEDIA_BAD_ARGUMENT);
    EXPECT_EQ(media_engine_poll_event(e.handle, nullptr), MEDIA_BAD_ARGUMENT);
    EXPECT_EQ(media_engine_poll_event(e.handle, &short_record), MEDIA_BAD_ARGUMENT);
    // Never opened: no session has events to give.
    EXPECT_EQ(media_engine_poll_event(e.handle, &good), MEDIA_WRONG_STATE);
  }
  CapiEngine host(MEDIA_MODE_HOST);
  ASSERT_EQ(host.open_sensor(), MEDIA_OK);
  MediaEvent e = event_of_size(80);
  EXPECT_EQ(media_engine_poll_event(host.handle, &e), MEDIA_NOTHING_AVAILABLE);
  // An empty poll leaves the size in place, so the same record can be used for the next one.
  EXPECT_EQ(e.struct_size, 80u);
}

TEST(CapiEvents, EventsOutliveTheClose) {
  CapiEngine e(MEDIA_MODE_HOST);
  ASSERT_EQ(e.open_sensor(64, 64, 0), MEDIA_OK);
  ASSERT_EQ(media_engine_post_command(e.handle, "mute", 1), MEDIA_OK);
  ASSERT_EQ(media_engine_post_command(e.handle, "unmute", 2), MEDIA_OK);
  // The commands are posted, stepped and only then is the engine closed, so their events already
  // exist at the close.
  ASSERT_EQ(media_engine_step(e.handle, 1000000), MEDIA_OK);
  ASSERT_EQ(media_engine_close(e.handle), MEDIA_OK);
  MediaFrameInfo frame{};
  // Frame records, unlike events, can no longer be polled once the engine is closed.
  EXPECT_EQ(media_engine_poll_frame(e.handle, &frame), MEDIA_WRONG_STATE);
  // The tokens come back in the order of posting, and each poll removes one event, so a third
  // finds nothing.
  for (uint32_t token : {1u, 2u}) {
    MediaEvent ev = event_of_size(80);
    ASSERT_EQ(media_engine_poll_event(e.handle, &ev), MEDIA_OK);
    EXPECT_EQ(ev.token, token);
  }
  MediaEvent ev = event_of_size(80);
  EXPECT_EQ(media_engine_poll_event(e.handle, &ev), MEDIA_NOTHING_AVAILABLE);
}

TEST(CapiEvents, PollFrameTakesTheRecordsInOrder) {
  CapiEngine e(MEDIA_MODE_HOST);
  MediaFrameInfo frame{};
  EXPECT_EQ(media_engine_poll_frame(nullptr, &frame), MEDIA_BAD_ARGUMENT);
  EXPECT_EQ(media_engine_poll_frame(e.handle, nullptr), MEDIA_BAD_ARGUMENT);
  EXPECT_EQ(media_engine_poll_frame(e.handle, &frame), MEDIA_WRONG_STATE);
  ASSERT_EQ(e.open_sensor(64, 64, 0), MEDIA_OK);
  EXPECT_EQ(media_engine_poll_frame(e.handle, &frame), MEDIA_NOTHING_AVAILABLE);
  const std::vector<uint8_t> rgba(64 * 64 * 4, 128);
  for (int64_t i = 0; i < 3; ++i) {
    // The pictures share their pixels and differ only in time: 1,000,000, then 1,333,333, then
    // 1,666,666.
    const MediaVideoFrame f = media::test::capi_rgba_picture(rgba, 1000000 + i * 333333);
    // Handed straight to the host code, not through the export, and without a step: the frame
    // records are there as soon as the pictures are taken in.
    ASSERT_TRUE(media::core::host_ingest_video_frame(&e.engine()->host, &f));
  }
  // Oldest first: records numbered from 0 since the open, with the pictures' times.
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(media_engine_poll_frame(e.handle, &frame), MEDIA_OK);
    EXPECT_EQ(frame.sequence, i);
    EXPECT_EQ(frame.pts, 1000000 + int64_t(i) * 333333);
  }
  EXPECT_EQ(media_engine_poll_frame(e.handle, &frame), MEDIA_NOTHING_AVAILABLE);
}

// The order of the fields is also the order of the calls in output_answers and of the values in
// each expected list.
struct OutputAnswers {
  MediaResult acquire, release, query, resize;
};

// Makes all four calls with one set of arguments. A braced list is evaluated from left to right,
// so the acquire runs before the release. The slot to release comes from the caller, not from the
// acquired frame.
OutputAnswers output_answers(::EngineHandle* handle, uint32_t frame_size, uint32_t textures_size, uint32_t slot,
                             uint32_t width, uint32_t height) {
  MediaOutputFrame frame{};
  frame.struct_size = frame_size;
  MediaOutputTextures textures{};
  textures.struct_size = textures_size;
  return {media_engine_acquire_output_frame(handle, &frame), media_engine_release_output_frame(handle, slot, 1),
          media_engine_query_output_textures(handle, &textures), media_engine_resize_output(handle, width, height)};
}

// Compares field by field without stopping, so one run shows every answer that differs.
void expect_answers(const OutputAnswers& got, const OutputAnswers& want) {
  EXPECT_EQ(got.acquire, want.acquire);
  EXPECT_EQ(got.release, want.release);
  EXPECT_EQ(got.query, want.query);
  EXPECT_EQ(got.resize, want.resize);
}

TEST(CapiEvents, OutputTextureChecks) {
  constexpr MediaResult k1 = MEDIA_BAD_ARGUMENT, k3 = MEDIA_WRONG_STATE, k8 = MEDIA_NOTHING_AVAILABLE;
  MediaEngineConfig offscreen = capi_config(MEDIA_MODE_HOST);
  offscreen.output_flags = MEDIA_OUTPUT_OFFSCREEN;
  offscreen.output_width = 640;
  offscreen.output_height = 360;
  CapiEngine with(offscreen);
  CapiEngine without(MEDIA_MODE_HOST);
  ASSERT_EQ(with.created, MEDIA_OK);
  ASSERT_EQ(without.created, MEDIA_OK);

  expect_answers(output_answers(nullptr, 40, 80, 0, 640, 360), {k1, k1, k1, k1});
  // Arguments first: sizes 36 and 76, slot 3, sides 15 and 8,193.
  expect_answers(output_answers(with.handle, 36, 76, 3, 15, 360), {k1, k1, k1, k1});
  // Only the height of 8,193 is wrong, so the resize alone reports an argument; the other three
  // get as far as the closed state.
  expect_answers(output_answers(with.handle, 40, 80, 0, 640, 8193), {k3, k3, k3, k1});
  // Everything here is at an accepted limit: the shorter record sizes 32 and 72, slot 2, sides 16
  // and 8,192. All four calls therefore reach the state check.
  expect_answers(output_answers(with.handle, 32, 72, 2, 16, 8192), {k3, k3, k3, k3});
  ASSERT_EQ(without.open_sensor(64, 64, 0), MEDIA_OK);
  // The engine is open, yet the answer is still the wrong state, because it was created without
  // offscreen output.
  expect_answers(output_answers(without.handle, 40, 80, 0, 640, 360), {k3, k3, k3, k3});
  // Offscreen output but no picture rendered yet: no texture to take or
  // describe, no slot acquired to give back; a new size is taken.
  ASSERT_EQ(with.open_sensor(64, 64, 0), MEDIA_OK);
  expect_answers(output_answers(with.handle, 40, 80, 0, 1280, 720), {k8, k1, k8, MEDIA_OK});
  // Both sides travel in one 64-bit value, the width in the upper half and the height in the
  // lower, so a reader cannot see a new width with an old height. The 1280 is widened first
  // because a 32-bit value cannot be shifted by 32.
  EXPECT_EQ(with.engine()->host_gpu_video.pending_output_size.load(), (uint64_t{1280} << 32) | 720);
}

// A file decoded on the GPU into the shared textures: the newest ready
// texture taken once, the short records filled only as far as their size,
// and a slot given back once.
TEST(CapiEvents, OutputTexturesOfAGpuDecodedFile) {
  MediaEngineConfig c = capi_config(MEDIA_MODE_HOST);
  c.output_flags = MEDIA_OUTPUT_OFFSCREEN;
  c.output_width = 320;
  c.output_height = 180;
  CapiEngine e(c);
  ASSERT_EQ(e.open_file(media::test::capi_fixture("host/h264_b16.mp4")), MEDIA_OK);
  // The pattern that the 0xEE fill leaves in a 32-bit field; a field that still equals it was not
  // written.
  constexpr uint32_t kUnwritten = 0xEEEEEEEEu;
  MediaOutputFrame frame;
  std::memset(&frame, 0xEE, sizeof frame);
  // Set after the fill, which would otherwise overwrite it.
  frame.struct_size = 32;
  MediaResult acquired = MEDIA_NOTHING_AVAILABLE;
  // The step at which the first texture is ready is not fixed, so this tries up to 400 steps of
  // 50,000 and stops at the first success.
  for (int64_t t = 1000000; t < 1000000 + 20000000 && acquired != MEDIA_OK; t += 50000) {
    ASSERT_NE(e.step(t), MEDIA_RUN_FAILED);
    acquired = media_engine_acquire_output_frame(e.handle, &frame);
  }
  ASSERT_EQ(acquired, MEDIA_OK);
  EXPECT_EQ(frame.struct_size, 32u);
  EXPECT_LT(frame.slot, 3u);
  EXPECT_GE(frame.pts, 0);
  // This field and the next lie beyond the 32 bytes announced, so the fill has to survive there.
  EXPECT_EQ(frame.texture_flags, kUnwritten);
  EXPECT_EQ(frame.reserved, kUnwritten);
  // Held already, and nothing newer ready: nothing to take.
  MediaOutputFrame again{};
  // A full-size record, so the refusal cannot come from the size.
  again.struct_size = 40;
  EXPECT_EQ(media_engine_acquire_output_frame(e.handle, &again), MEDIA_NOTHING_AVAILABLE);

  MediaOutputTextures textures;
  std::memset(&textures, 0xEE, sizeof textures);
  textures.struct_size = 72;
  ASSERT_EQ(media_engine_query_output_textures(e.handle, &textures), MEDIA_OK);
  EXPECT_EQ(textures.struct_size, 72u);
  EXPECT_EQ(textures.texture_count, 3u);
  EXPECT_EQ(textures.width, 320u);
  EXPECT_EQ(textures.height, 180u);
  EXPECT_EQ(textures.dxgi_format, 28u);
  // The same generation ties the acquired frame to the set of textures described here.
  EXPECT_EQ(textures.generation, frame.generation);
  EXPECT_EQ(textures.color_space, kUnwritten);
  // The same record again, now with its full size: the fields left alone a moment ago are filled
  // in.
  textures.struct_size = 80;
  ASSERT_EQ(media_engine_query_output_textures(e.handle, &textures), MEDIA_OK);
  EXPECT_EQ(textures.color_space, 0u);
  EXPECT_EQ(textures.white_nits, 0.0f);
  for (uint64_t handle : textures.texture_handles) EXPECT_NE(handle, 0u);

  EXPECT_EQ(media_engine_release_output_frame(e.handle, frame.slot, 1), MEDIA_OK);
  // The first release gave the slot back, so naming it again is a bad argument.
  EXPECT_EQ(media_engine_release_output_frame(e.handle, frame.slot, 1), MEDIA_BAD_ARGUMENT);
}

}  // namespace
