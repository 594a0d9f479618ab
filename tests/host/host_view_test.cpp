// The host view and tracking through the host session: the open's
// orientation from the display matrix against ffprobe's rotation, the reset
// of level and crop at open, the orientation setter, auto crop on ffmpeg's
// letterbox, and a moving square made by ffmpeg followed through sensor
// pictures until it vanishes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/host/host_commands.h"
#include "engine/host/host_tracking.h"
#include "engine/host/host_video.h"
#include "engine/host/host_view.h"
#include "tests/host/host_test_support.h"
#include "tests/host/pcm_media.h"

namespace media::test {
namespace {

using voice::ActionCode;
using voice::CommandResult;

// ffprobe's display-matrix rotation (degrees, counter-clockwise) as the
// clockwise quarter turns the view shows; 0 without side data.
uint32_t ffprobe_quarter_turns(const std::string& path) {
  int status = 0;
  const std::string out = run_command(
      "ffprobe -v error -select_streams v:0 -show_entries stream_side_data=rotation -of default=nw=1:nk=1 '" +
          path + "'",
      &status);
  EXPECT_EQ(status, 0) << path;
  const int degrees = std::atoi(out.c_str());
  return static_cast<uint32_t>(((-degrees / 90) % 4 + 4) % 4);
}

// A pushed NV12 picture of w x h whose chroma follows its luma.
MediaVideoFrame nv12_frame(uint32_t w, uint32_t h, const uint8_t* planes, int64_t time) {
  MediaVideoFrame f{};
  f.struct_size = 64;
  f.pixel_format = 1;
  f.width = w;
  f.height = h;
  f.plane0 = planes;
  f.plane1 = planes + uint64_t{w} * h;
  f.stride0 = f.stride1 = w;
  f.time = time;
  return f;
}

voice::CommandIntent host_view_action(ActionCode code) {
  voice::CommandIntent a = voice::command_intent_fresh();
  a.action = code;
  return a;
}

TEST(HostView, OrientationFromTheDisplayMatrixAndTheResetAtOpen) {
  // ffmpeg here has no -display_rotation; the input fixture's track header
  // carries a 90-degree matrix, and an upright file none.
  HostEngine host(host_config());
  core::HostSession* s = host.session();
  for (const char* name : {"input/rotate90.mp4", "input/colour_bt709.mp4"}) {
    ASSERT_EQ(host.open(fixture(name)), MEDIA_OK) << name;
    const render::ViewOrientation o = core::host_view_orientation(s);
    EXPECT_EQ(render::orientation_quarter(&o), ffprobe_quarter_turns(fixture(name))) << name;
    EXPECT_FALSE(render::orientation_is_mirrored(&o)) << name;
    MediaState state;
    core::host_get_state(s, &state);
    EXPECT_EQ(state.view_flags, render::orientation_quarter(&o)) << name;
    EXPECT_EQ(s->view.crop.width, s->display_width) << name;
    EXPECT_EQ(s->view.crop.height, s->display_height) << name;
    EXPECT_EQ(s->view.crop.ready, 0u) << name;
    EXPECT_EQ(s->view.auto_level.count, 0u) << name;
    EXPECT_EQ(s->view.level_angle, 0.0f) << name;
    // Leave state behind for the next open to clear.
    EXPECT_EQ(core::host_set_orientation(s, 3, 4.0f), CommandResult::Ok);
    const perception::LevelEstimate estimate{1, 2.0f, 1.0f, 0, 1, 2.0f, 0.0f};
    perception::autolevel_filter_angle(&s->view.auto_level, 1, &estimate);
  }
  // The user's turns add to the open's base: a quarter more is a half turn.
  ASSERT_EQ(host.open(fixture("input/rotate90.mp4")), MEDIA_OK);
  const voice::CommandIntent turn = host_view_action(ActionCode::RotateVideo);
  EXPECT_EQ(core::host_execute_action(s, &turn), CommandResult::Ok);
  EXPECT_STREQ(s->banner, "Rotation · 180°");
}

TEST(HostView, OrientationSetterAndLevelRows) {
  HostEngine host(host_config());
  core::HostSession* s = host.session();
  ASSERT_EQ(host.open(fixture("host/tone_44100.mov")), MEDIA_OK);
  EXPECT_EQ(core::host_set_orientation(s, 1, 0.0f), CommandResult::Unavailable) << "no video track";
  EXPECT_EQ(core::host_set_auto_crop(s, 1), CommandResult::Unavailable);
  const voice::CommandIntent rotate = host_view_action(ActionCode::RotateVideo);
  EXPECT_EQ(core::host_execute_action(s, &rotate), CommandResult::Unavailable);

  const voice::CommandIntent audio_zoom = host_view_action(ActionCode::AudioZoomOn);
  EXPECT_EQ(core::host_execute_action(s, &audio_zoom), CommandResult::Ok);
  EXPECT_EQ(s->audio_zoom_on.load(), 1u);

  ASSERT_EQ(host.open(fixture("host/h264_b16.mp4")), MEDIA_OK);
  EXPECT_EQ(core::host_execute_action(s, &audio_zoom), CommandResult::Unavailable) << "no sound";
  const voice::CommandIntent back = host_view_action(ActionCode::RotateVideoBack);
  const char* const turns[] = {"Rotation · 270°", "Rotation · 180°", "Rotation · 90°", "Rotation · upright"};
  for (const char* text : turns) {
    EXPECT_EQ(core::host_execute_action(s, &back), CommandResult::Ok);
    EXPECT_STREQ(s->banner, text);
  }
  struct Row {
    uint32_t orientation;
    float angle;
    CommandResult result;
    uint32_t turns;
    float level;
  } rows[] = {
      {6, 2.46f, CommandResult::Ok, 2, 2.5f},
      {1, 15.01f, CommandResult::OutOfRange, 2, 2.5f},
      {1, -15.01f, CommandResult::OutOfRange, 2, 2.5f},
      {1, std::nanf(""), CommandResult::OutOfRange, 2, 2.5f},
      {4, -15.0f, CommandResult::Ok, 0, -15.0f},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(core::host_set_orientation(s, r.orientation, r.angle), r.result) << r.orientation << " " << r.angle;
    EXPECT_EQ(s->view.quarter_turns, r.turns);
    EXPECT_EQ(s->view.level_angle, r.level);
  }
  // LevelLeft stops at -15; LevelHorizon puts it to 0, then has nothing to do.
  const voice::CommandIntent left = host_view_action(ActionCode::LevelLeft), horizon = host_view_action(ActionCode::LevelHorizon);
  EXPECT_EQ(core::host_execute_action(s, &left), CommandResult::Ok);
  EXPECT_EQ(s->view.level_angle, -15.0f);
  EXPECT_EQ(core::host_execute_action(s, &horizon), CommandResult::Ok);
  EXPECT_EQ(s->view.level_angle, 0.0f);
  EXPECT_EQ(core::host_execute_action(s, &horizon), CommandResult::NoContext);

  // AutoLevel twice: the second answers NoContext and leaves the banner alone;
  // setting the angle by hand turns it off.
  const voice::CommandIntent autolevel = host_view_action(ActionCode::AutoLevel);
  EXPECT_EQ(core::host_execute_action(s, &autolevel), CommandResult::Ok);
  EXPECT_STREQ(s->banner, "Auto level · on");
  std::strcpy(s->banner, "-");
  EXPECT_EQ(core::host_execute_action(s, &autolevel), CommandResult::NoContext);
  EXPECT_STREQ(s->banner, "-");
  MediaState state;
  core::host_get_state(s, &state);
  EXPECT_EQ(state.view_flags, 8u) << "auto level on, upright";
  EXPECT_EQ(core::host_set_orientation(s, 0, 1.0f), CommandResult::Ok);
  EXPECT_EQ(s->view.auto_level_on, 0u);
  core::host_get_state(s, &state);
  EXPECT_EQ(state.level_degrees, 1.0f);

  // The engine's CPU decoder with the telemetry's visual motion can stabilise.
  const voice::CommandIntent stabilise = host_view_action(ActionCode::Stabilize), off = host_view_action(ActionCode::StabilizeOff);
  ASSERT_TRUE(s->cpu_decoder_in_use);
  EXPECT_EQ(core::host_execute_action(s, &stabilise), CommandResult::Ok);
  EXPECT_STREQ(s->banner, "Stabilisation on");
  EXPECT_EQ(core::host_execute_action(s, &off), CommandResult::Ok);
  EXPECT_STREQ(s->banner, "Stabilisation off");
  // No stereo sensor: the audio saccade is unavailable; off twice answers NoContext.
  EXPECT_EQ(core::host_set_audio_saccade(s, 1), CommandResult::Unavailable);
  EXPECT_STREQ(s->banner, "Audio saccade · needs stereo sound and a picture");
  EXPECT_EQ(core::host_set_audio_saccade(s, 0), CommandResult::NoContext);
  EXPECT_EQ(core::host_set_event_camera(s, nullptr), CommandResult::NoContext);
}

// Bars 100 rows high on a 1920 x 1080 picture: 978 - 102 = 876 rows stay,
// zoom 1080 / 876. Exactly from a scan of those insets, and within the
// scan's two-pixel grain from ffmpeg's pad=1920:1080:0:100.
TEST(HostView, AutoCropZoomsToTheLetterbox) {
  const std::vector<uint8_t> luma = read_bytes(fixture("host/letterbox_1080.gray"));
  ASSERT_EQ(luma.size(), 1920u * 1080u);
  HostEngine host(host_config());
  core::HostSession* s = host.session();
  const core::HostSensorParams p{1920, 1080, 0, 0, 0.0f, 0.0f};
  // Bars that leave under 16 rows between them change nothing.
  ASSERT_EQ(core::engine_open_host(host.engine, nullptr, &p), MEDIA_OK);
  EXPECT_EQ(core::host_set_auto_crop(s, 1), CommandResult::Ok);
  for (int64_t n = 0; n < 30; ++n) {
    const perception::CropScan scan{65536 - 532, 550, 65536, 1920};
    perception::crop_update(&s->view.crop, n * 1000000, &scan);
    core::host_apply_auto_crop(s);
  }
  ASSERT_TRUE(perception::crop_has_bars(&s->view.crop));
  EXPECT_EQ(s->view_zoom, 1.0f);

  struct Case {
    const char* name;
    bool picture;
    float tolerance;
  } cases[] = {{"exact insets", false, 5e-5f}, {"ffmpeg's letterbox", true, 2e-3f}};
  for (const Case& k : cases) {
    ASSERT_EQ(core::engine_open_host(host.engine, nullptr, &p), MEDIA_OK);
    EXPECT_EQ(core::host_set_auto_crop(s, 1), CommandResult::Ok);
    EXPECT_STREQ(s->banner, "Crop · looking for black bars");
    EXPECT_EQ(core::host_set_auto_crop(s, 1), CommandResult::NoContext);
    for (int64_t n = 0; n < 30; ++n) {
      perception::CropScan scan{65536 - 100, 980, 65536, 1920};
      if (k.picture) {
        scan = perception::CropScan{};
        perception::crop_scan(luma.data(), 1920, 1920, 1080, &scan, 16, 1);
      }
      perception::crop_update(&s->view.crop, n * 1000000, &scan);
      core::host_apply_auto_crop(s);
    }
    ASSERT_TRUE(perception::crop_has_bars(&s->view.crop)) << k.name;
    EXPECT_NEAR(s->view_zoom, 1.2329f, k.tolerance) << k.name;
    EXPECT_NEAR(s->view_center_x, 0.5f, k.tolerance) << k.name;
    EXPECT_NEAR(s->view_center_y, 0.5f, k.tolerance) << k.name;
    EXPECT_EQ(s->audio_zoom.load(), s->view_zoom);
  }

  // Off after a crop was applied: the whole picture again.
  EXPECT_EQ(core::host_set_auto_crop(s, 0), CommandResult::Ok);
  EXPECT_STREQ(s->banner, "Crop · off");
  EXPECT_EQ(s->view_zoom, 1.0f);
  // On with the rectangle committed zooms at once; a zoom by hand ends auto
  // crop silently.
  const voice::CommandIntent bars = host_view_action(ActionCode::CropBars), zoom_in = host_view_action(ActionCode::ZoomIn);
  EXPECT_EQ(core::host_execute_action(s, &bars), CommandResult::Ok);
  EXPECT_STREQ(s->banner, "Crop · black bars");
  EXPECT_GT(s->view_zoom, 1.2f);
  EXPECT_EQ(core::host_execute_action(s, &zoom_in), CommandResult::Ok);
  EXPECT_EQ(s->view.auto_crop_on, 0u);
  EXPECT_STREQ(s->banner, "Crop · black bars");
  // Off when it never applied a crop: the text, and the view stays.
  EXPECT_EQ(core::host_execute_action(s, &bars), CommandResult::Ok);
  s->view.crop_applied = 0;
  const float zoom = s->view_zoom;
  EXPECT_EQ(core::host_set_auto_crop(s, 0), CommandResult::Ok);
  EXPECT_STREQ(s->banner, "Crop · off");
  EXPECT_EQ(s->view_zoom, zoom);
}

// A 12-pixel square moving right at 30 px/s, from ffmpeg: tracked from the
// view's centre, followed, then lost once when it vanishes at 1.2 s.
TEST(HostView, TracksAMovingSquareAndLosesItOnce) {
  const uint32_t w = 320, h = 180, frame_bytes = w * h * 3 / 2;
  const std::vector<uint8_t> video = read_bytes(fixture("host/moving_square.nv12"));
  ASSERT_EQ(video.size(), 50u * frame_bytes);
  HostEngine host(host_config());
  core::HostSession* s = host.session();
  const core::HostSensorParams p{w, h, 0, 0, 0.0f, 0.0f};
  ASSERT_EQ(core::engine_open_host(host.engine, nullptr, &p), MEDIA_OK);
  const voice::CommandIntent track = host_view_action(ActionCode::TrackTarget), stop = host_view_action(ActionCode::StopTracking);
  EXPECT_EQ(core::host_execute_action(s, &stop), CommandResult::NoContext) << "nothing tracked yet";
  EXPECT_EQ(core::host_execute_action(s, &track), CommandResult::Ok);
  EXPECT_TRUE(core::host_tracking_on(s));

  uint32_t losses = 0;
  int64_t lost_until = 0;
  for (uint32_t n = 0; n < 50; ++n) {
    const MediaVideoFrame f = nv12_frame(w, h, video.data() + uint64_t{n} * frame_bytes, 400000ll * n + 1);
    const uint8_t before = core::host_tracking_state(s);
    ASSERT_TRUE(core::host_ingest_video_frame(s, &f)) << n;
    if (n == 0) {
      MediaState state;
      core::host_get_state(s, &state);
      EXPECT_EQ(state.tracking, 1u);
      EXPECT_STREQ(s->banner, "Tracking · following the target");
      EXPECT_EQ(s->view_zoom, 2.0f);
      EXPECT_EQ(s->tracking.target_generation, 1u);
    }
    const double t = n * 0.04;
    if (t < 1.15) {
      // The square's centre, within two pixels.
      ASSERT_EQ(core::host_tracking_state(s), perception::kTrackTracking) << n;
      EXPECT_NEAR(s->view_center_x * w, 160.0 + t * 30.0, 2.0) << n;
      EXPECT_NEAR(s->view_center_y * h, 90.0, 2.0) << n;
      EXPECT_EQ(s->audio_zoom_centre.load(), s->view_center_x);
    }
    if (before == perception::kTrackTracking && core::host_tracking_state(s) == perception::kTrackLost) {
      ++losses;
      EXPECT_STREQ(s->banner, "Tracking lost · Holding view");
      lost_until = s->banner_until;
      EXPECT_EQ(lost_until, f.time + 30000000) << "shown for 3 s";
    }
  }
  EXPECT_EQ(losses, 1u);
  EXPECT_EQ(core::host_tracking_state(s), perception::kTrackLost);
  EXPECT_EQ(s->banner_until, lost_until) << "the text is not repeated while lost";
  EXPECT_EQ(core::host_execute_action(s, &stop), CommandResult::Ok);
  EXPECT_STREQ(s->banner, "Tracking off");
  EXPECT_FALSE(core::host_tracking_on(s));

  // A cut to a bright picture moves the mean block luma by more than 0.12:
  // the tracker is told of the jump.
  std::vector<uint8_t> bright(video.begin(), video.begin() + frame_bytes);
  std::memset(bright.data(), 235, w * h);
  const voice::CommandIntent reset = host_view_action(ActionCode::ZoomReset);
  EXPECT_EQ(core::host_execute_action(s, &reset), CommandResult::Ok);
  EXPECT_EQ(core::host_execute_action(s, &track), CommandResult::Ok);
  for (uint32_t n = 0; n < 3; ++n) {
    const MediaVideoFrame f = nv12_frame(w, h, n < 2 ? video.data() : bright.data(), 30000000ll + 400000ll * n);
    ASSERT_TRUE(core::host_ingest_video_frame(s, &f));
    ASSERT_TRUE(core::host_tracking_on(s)) << n;
    EXPECT_EQ(s->tracking.luma_jump, n == 2 ? 1u : 0u) << n;
  }
}

// Seeking while tracking switches it off with its own text; a seek with
// tracking off shows nothing. Without objects NextTarget has nothing to choose.
TEST(HostView, SeekingWhileTrackingAndTargetsWithoutObjects) {
  PcmFile file;
  HostEngine host(host_config());
  core::HostSession* s = host.session();
  ASSERT_EQ(host.open(file.mp4), MEDIA_OK);
  run_host(s, 0.1);
  const voice::CommandIntent track = host_view_action(ActionCode::TrackTarget), next = host_view_action(ActionCode::NextTarget);
  EXPECT_EQ(core::host_execute_action(s, &next), CommandResult::NotFound);
  EXPECT_STREQ(s->banner, "Next target · no object in view");
  EXPECT_EQ(core::host_next_target(s, 7), CommandResult::NotFound);
  EXPECT_EQ(core::host_execute_action(s, &track), CommandResult::Ok);
  s->tracking.history.count = 3;  // as the per-picture perception leaves it
  ASSERT_TRUE(core::host_seek(s, 1000000));
  EXPECT_STREQ(s->banner, "Tracking off · the picture changed");
  EXPECT_FALSE(core::host_tracking_on(s));
  EXPECT_EQ(s->tracking.history.count, 0u) << "the target's path is forgotten";
  std::strcpy(s->banner, "-");
  ASSERT_TRUE(core::host_seek(s, 0));
  EXPECT_STREQ(s->banner, "-");

  // An audio-only file has no block-mean map to follow.
  ASSERT_EQ(host.open(fixture("host/tone_44100.mov")), MEDIA_OK);
  EXPECT_EQ(core::host_execute_action(s, &track), CommandResult::Unavailable);
  EXPECT_STREQ(s->banner, "Tracking · no picture to follow here");
}

// Three flow objects: NextTarget walks them in order and wraps; a given id
// not in view, a single object that is already the target, and a point
// inside two overlapping objects.
TEST(HostView, NextTargetWalksTheObjectsAndHitsPreferTheTarget) {
  HostEngine host(host_config());
  core::HostSession* s = host.session();
  const core::HostSensorParams p{320, 180, 0, 0, 0.0f, 0.0f};
  ASSERT_EQ(core::engine_open_host(host.engine, nullptr, &p), MEDIA_OK);
  ASSERT_NE(s->flow.row_accumulator, nullptr) << "flow runs with the telemetry module";
  // A sensor's pictures can be stabilised.
  EXPECT_EQ(core::host_set_stabilization(s, 1), CommandResult::Ok);
  EXPECT_STREQ(s->banner, "Stabilisation on");
  EXPECT_EQ(core::host_set_stabilization(s, 1), CommandResult::NoContext);
  EXPECT_EQ(core::host_set_stabilization(s, 0), CommandResult::Ok);
  EXPECT_STREQ(s->banner, "Stabilisation off");
  perception::FlowResult& flow = s->flow.result;
  auto object = [&](uint32_t i, uint32_t id, float x, float y, float size, uint8_t approaching) {
    perception::ObjectSummary& o = flow.objects[i];
    std::memset(&o, 0, sizeof o);
    o.track_id = id;
    o.centre_x = x;
    o.centre_y = y;
    o.width = o.height = size;
    o.approaching = approaching;
  };
  object(0, 11, 0.2f, 0.3f, 0.1f, 0);
  object(1, 12, 0.5f, 0.5f, 0.1f, 1);
  object(2, 13, 0.8f, 0.7f, 0.1f, 0);
  flow.object_count = 3;
  const voice::CommandIntent next = host_view_action(ActionCode::NextTarget);
  struct Step {
    uint32_t target;
    const char* text;
  } steps[] = {{11, "Next target"}, {12, "Next target · approaching"}, {13, "Next target"}, {11, "Next target"}};
  for (const Step& k : steps) {
    EXPECT_EQ(core::host_execute_action(s, &next), CommandResult::Ok) << k.target;
    EXPECT_EQ(s->tracking.target_object, k.target);
    EXPECT_STREQ(s->banner, k.text);
    EXPECT_EQ(s->view_zoom, 2.0f);
  }
  // The view turned to the first object, kept inside the picture at zoom 2.
  EXPECT_EQ(s->view_center_x, 0.25f);
  EXPECT_EQ(s->view_center_y, 0.3f);
  EXPECT_EQ(s->audio_zoom_centre.load(), 0.25f);
  EXPECT_EQ(core::host_next_target(s, 99), CommandResult::NotFound);
  EXPECT_STREQ(s->banner, "Target · not in view");
  EXPECT_EQ(core::host_next_target(s, 12), CommandResult::Ok);
  EXPECT_EQ(s->tracking.target_object, 12u);
  object(0, 12, 0.5f, 0.5f, 0.1f, 0);
  flow.object_count = 1;
  EXPECT_EQ(core::host_execute_action(s, &next), CommandResult::NoContext);
  EXPECT_STREQ(s->banner, "Next target · the only one in view");

  object(0, 21, 0.5f, 0.5f, 0.2f, 0);
  object(1, 22, 0.55f, 0.5f, 0.2f, 0);
  flow.object_count = 2;
  const voice::CommandIntent stop = host_view_action(ActionCode::StopTracking);
  EXPECT_EQ(core::host_execute_action(s, &stop), CommandResult::Ok);
  EXPECT_EQ(core::host_hit_test(s, 0.52f, 0.5f), 21u) << "the first of two";
  EXPECT_EQ(core::host_next_target(s, 22), CommandResult::Ok);
  EXPECT_EQ(core::host_hit_test(s, 0.52f, 0.5f), 22u) << "the target first";
  EXPECT_EQ(core::host_hit_test(s, 0.72f, 0.5f), 0u) << "beyond both and their margins";
}

// sox's clicks at 0.5 s (right), 1.5 s (left) and 2.5 s (centred) through a
// stereo sensor: each new estimate turns the view and names its side.
TEST(HostView, AudioSaccadeLooksAtPannedClicks) {
  const std::vector<uint8_t> wav = read_bytes(fixture("host/clicks_panned.wav"));
  ASSERT_GT(wav.size(), 44u);
  size_t data = 12;
  uint32_t data_bytes = 0;
  while (data + 8 <= wav.size()) {
    std::memcpy(&data_bytes, &wav[data + 4], 4);
    if (std::memcmp(&wav[data], "data", 4) == 0) break;
    data += 8 + data_bytes;
  }
  ASSERT_LE(data + 8 + data_bytes, wav.size());
  const int16_t* sound = reinterpret_cast<const int16_t*>(&wav[data + 8]);
  const uint32_t frames = data_bytes / 4;

  HostEngine host(host_config());
  core::HostSession* s = host.session();
  const core::HostSensorParams p{320, 180, 48000, 2, 0.0f, 0.0f};
  ASSERT_EQ(core::engine_open_host(host.engine, nullptr, &p), MEDIA_OK);
  EXPECT_EQ(core::host_set_audio_saccade(s, 1), CommandResult::Ok);
  EXPECT_STREQ(s->banner, "Audio saccade · looking at sounds");
  std::vector<uint8_t> picture(320 * 180 * 3 / 2, 128);
  std::vector<std::string> seen;
  for (uint32_t done = 0, k = 0; done < frames; done += 1920, ++k) {
    const int64_t time = 400000ll * k;
    ASSERT_TRUE(core::host_ingest_audio_samples(s, sound + 2ull * done, 2, std::min(1920u, frames - done), time));
    const MediaVideoFrame f = nv12_frame(320, 180, picture.data(), time + 1);
    ASSERT_TRUE(core::host_ingest_video_frame(s, &f));
    if (std::strncmp(s->banner, "Looking at the sound", 20) == 0 && (seen.empty() || seen.back() != s->banner)) {
      seen.push_back(s->banner);
    }
  }
  const std::vector<std::string> expected = {"Looking at the sound · right", "Looking at the sound · left",
                                             "Looking at the sound · ahead"};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(s->view.saccades, 3u);
  EXPECT_EQ(s->view_zoom, 2.0f);
  EXPECT_NEAR(s->view_center_x, 0.5f, 0.01f) << "eased back towards the centred click";
  EXPECT_EQ(core::host_set_audio_saccade(s, 0), CommandResult::Ok);
  EXPECT_STREQ(s->banner, "Audio saccade off");
  EXPECT_EQ(core::host_set_audio_saccade(s, 0), CommandResult::NoContext);
}

}  // namespace
}  // namespace media::test
