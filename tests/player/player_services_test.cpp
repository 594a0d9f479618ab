// The tracking, sound-steering and audio-picture services on a bare session:
// the look-at-sound geometry and texts, one estimate steering once, the
// tracking and next-target answers with their toasts, the tracker's changes
// told (and the one after a target change kept quiet), night mode and
// micro-motion, the audio-only picture's frames by the audio clock, and a
// real click panned right by ffmpeg turning the view right through the
// sound-direction estimator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/audio/sound_direction.h"
#include "engine/base/arena.h"
#include "engine/perception/perception_thread.h"
#include "engine/player/player_open.h"
#include "engine/player/player_services.h"
#include "engine/player/run_loop.h"
#include "engine/player/player_session.h"
#include "engine/render/view_pass.h"
#include "engine/render/view_transform.h"
#include "tests/player/player_test_session.h"
#include "tests/tools/velio_audio/wav_file.h"

namespace {

using namespace media;
using media::player::CommandResult;
using media::player::PlayerSession;

// A bare session with a picture, an analysis picture (test memory) and,
// when asked, object perception running.
struct ServiceRig {
  test::BareSession bare;
  PlayerSession* s = bare.s;
  std::vector<uint8_t> tiles = std::vector<uint8_t>(16 * 130560, 0);
  std::unique_ptr<perception::PerceptionLink> link = std::make_unique<perception::PerceptionLink>();
  std::unique_ptr<audio::SoundDirection> direction = std::make_unique<audio::SoundDirection>();

  ServiceRig() {
    s->video_track.track_id = 1;
    s->audio_only = 0;
    s->view.luma_tiles_mapping = tiles.data();
    perception::perception_link_construct(link.get());
    link->running = 1;
    s->view.win.perception = link.get();
    EXPECT_TRUE(audio::sound_direction_init(direction.get(), 48000, 2, 0.2f));
  }
  ~ServiceRig() {
    player::player_direction_withdraw(&s->audio);
    s->view.win.perception = nullptr;
    s->view.luma_tiles_mapping = nullptr;
  }

  // Publishes an estimate the way the estimator does.
  void estimate(uint32_t count, float position) {
    audio::SoundDirectionPublished& p = direction->published;
    p.sequence.store(2 * count - 1);
    p.position.store(position);
    p.media_time.store(0);
    p.sequence.store(2 * count);
    player::player_direction_publish(&s->audio, direction.get());
  }
  std::string toast() const { return std::string(s->status_note.text, s->status_note.length); }
  uint32_t toasts() const { return s->status_note.revision; }
  void objects(std::initializer_list<uint32_t> ids) {
    perception::FlowResult& r = s->view.flow_results[s->view.controls.flow_current & 1];
    r.object_count = uint32_t(ids.size());
    uint32_t i = 0;
    for (uint32_t id : ids) {
      r.objects[i] = perception::ObjectSummary{};
      r.objects[i].track_id = id;
      r.objects[i].centre_x = 0.3f + 0.3f * float(i);
      r.objects[i].centre_y = 0.5f;
      r.objects[i].width = r.objects[i].height = 0.1f;
      ++i;
    }
  }
};

TEST(LookAtSound, GeometryTable) {
  struct Case {
    float position, half, centre;
  } cases[] = {
      {0.5f, 0.25f, 0.75f},    // 0.5 + 0.5 x 0.577 = 0.789, kept inside
      {0.1f, 0.25f, 0.5f + 0.5f * 0.1f / std::sqrt(0.99f)},
      {-0.3f, 0.25f, 0.5f - 0.5f * 0.3f / std::sqrt(0.91f)},
      {1.0f, 0.0625f, 0.9375f},  // clamped to 0.999 first, then inside
      {NAN, 0.25f, 0.5f},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(player::look_at_sound_centre(c.position, c.half), c.centre, 1e-5f) << c.position;
  }
}

// A sound at 0.5 with zoom 1 zooms to 2 with the centre at 0.75 ("right");
// the same count again does nothing; 0.1 is "ahead"; while tracking the
// view is not steered but the count is remembered.
TEST(LookAtSound, EachEstimateSteersOnceAndNotWhileTracking) {
  ServiceRig r;
  PlayerSession* s = r.s;
  player::player_service_look_at_sound(s);  // off: nothing read
  s->services.audio_saccade = 1;
  r.estimate(1, 0.5f);
  player::player_service_look_at_sound(s);
  EXPECT_FLOAT_EQ(s->view.conversion.zoom, 2.0f);
  EXPECT_FLOAT_EQ(s->view.conversion.centre_x, 0.75f);
  EXPECT_EQ(r.toast(), "Looking at the sound \xC2\xB7 right");
  EXPECT_EQ(s->services.looks, 1u);
  player::AudioSettingsValues a;
  ASSERT_TRUE(player::audio_settings_read(&s->audio.settings, &a));
  EXPECT_FLOAT_EQ(a.audio_zoom, 2.0f);
  EXPECT_FLOAT_EQ(a.audio_zoom_centre, 0.75f);
  const uint32_t shown = r.toasts();
  player::player_service_look_at_sound(s);  // the same count
  EXPECT_EQ(r.toasts(), shown);
  EXPECT_EQ(s->services.looks, 1u);
  r.estimate(2, 0.1f);
  player::player_service_look_at_sound(s);
  EXPECT_EQ(r.toast(), "Looking at the sound \xC2\xB7 ahead");
  EXPECT_NEAR(s->view.conversion.centre_x, 0.5f + 0.5f * 0.1f / std::sqrt(0.99f), 1e-5f);
  r.estimate(3, -0.6f);
  player::player_service_look_at_sound(s);
  EXPECT_EQ(r.toast(), "Looking at the sound \xC2\xB7 left");
  EXPECT_FLOAT_EQ(s->services.first_look, 0.5f);
  EXPECT_FLOAT_EQ(s->services.latest_look, -0.6f);
  // Tracking: remembered, not steered.
  s->view.controls.tracking_on = 1;
  const float x = s->view.conversion.centre_x;
  r.estimate(4, 0.9f);
  player::player_service_look_at_sound(s);
  EXPECT_EQ(s->services.direction_count_seen, 4u);
  EXPECT_EQ(s->view.conversion.centre_x, x);
  EXPECT_EQ(s->services.looks, 3u);
  // A withdrawn estimator is simply not read.
  player::player_direction_withdraw(&s->audio);
  s->view.controls.tracking_on = 0;
  player::player_service_look_at_sound(s);
  EXPECT_EQ(s->services.looks, 3u);
}

TEST(TrackingService, SwitchAnswersAndRefusals) {
  ServiceRig r;
  PlayerSession* s = r.s;
  // Off while off: NoContext and no toast.
  const uint32_t shown = r.toasts();
  EXPECT_EQ(player::player_set_tracking(s, false), CommandResult::NoContext);
  EXPECT_EQ(r.toasts(), shown);
  EXPECT_EQ(player::player_set_tracking(s, true), CommandResult::Ok);
  EXPECT_EQ(s->view.controls.tracking_start_requested, 1);
  EXPECT_EQ(s->services.tracking, 1);
  EXPECT_EQ(player::player_set_tracking(s, false), CommandResult::Ok);
  EXPECT_EQ(r.toast(), "Tracking off");
  s->audio_only = 1;
  EXPECT_EQ(player::player_set_tracking(s, true), CommandResult::Unavailable);
  EXPECT_EQ(r.toast(), "Tracking \xC2\xB7 no picture to follow");
  EXPECT_EQ(player::target_next(s), CommandResult::Unavailable);
  EXPECT_EQ(r.toast(), "Next target \xC2\xB7 no picture to follow");
  EXPECT_FALSE(player::player_set_micro_motion(s, true, true));
  EXPECT_EQ(r.toast(), "Micro-motion \xC2\xB7 no picture");
  s->audio_only = 0;
  r.link->running = 0;
  EXPECT_EQ(player::target_next(s), CommandResult::Unavailable);
  EXPECT_EQ(r.toast(), "Next target \xC2\xB7 no object perception here");
}

// NextTarget with one object while tracking it: "the only one in view",
// NoContext; with none: NotFound. With two: Ok, and the tracker's change
// that follows is not told, the next one is.
TEST(TrackingService, NextTargetAndTheChangesTold) {
  ServiceRig r;
  PlayerSession* s = r.s;
  r.objects({});
  EXPECT_EQ(player::target_next(s), CommandResult::NotFound);
  EXPECT_EQ(r.toast(), "Next target \xC2\xB7 no object in view");
  r.objects({7});
  ASSERT_EQ(player::player_set_tracking(s, true), CommandResult::Ok);
  s->view.controls.tracking_on = 1;
  s->view.controls.tracking_start_requested = 0;
  s->view.controls.target_id = 7;
  EXPECT_EQ(player::target_next(s), CommandResult::NoContext);
  EXPECT_EQ(r.toast(), "Next target \xC2\xB7 the only one in view");
  r.objects({7, 8});
  EXPECT_EQ(player::target_next(s), CommandResult::Ok);
  EXPECT_EQ(r.toast(), "Next target");
  EXPECT_EQ(s->view.controls.target_id, 8u);
  EXPECT_EQ(s->services.next_target, 1);
  // The tracker starts on the new target: no text for that change.
  const uint32_t shown = r.toasts();
  ++s->view.controls.target_changes;
  player::player_service_tracking(s);
  EXPECT_EQ(r.toasts(), shown);
  EXPECT_EQ(s->services.next_target, 0);
  ++s->view.controls.target_changes;
  player::player_service_tracking(s);
  EXPECT_EQ(r.toast(), "Tracking \xC2\xB7 following the target");
  // Lost and held; found again.
  s->view.controls.tracking_start_requested = 0;
  s->view.controls.tracking_on = 1;
  s->view.controls.target_lost = 1;
  ++s->view.controls.target_changes;
  player::player_service_tracking(s);
  EXPECT_EQ(r.toast(), "Tracking lost \xC2\xB7 Holding view");
  s->view.controls.target_lost = 0;
  s->view.tracking.found_again = 1;
  ++s->view.controls.target_changes;
  player::player_service_tracking(s);
  EXPECT_EQ(r.toast(), "Tracking \xC2\xB7 target found again");
  // While tracking the audio zoom follows the view on screen, which is
  // centred on the target, not the tracking box: the tracker measures the
  // pictures as they are converted, ahead of the one being heard.
  s->view.controls.target_box[0] = 0.2f;
  s->video_setup.visible_left = 0, s->video_setup.visible_top = 0;
  s->video_setup.visible_right = 200, s->video_setup.visible_bottom = 100;
  const uint32_t region[4] = {104, 20, 144, 60};  // centre x 124 of 200
  std::memcpy(s->view.last_shown_region, region, sizeof region);
  player::player_service_tracking(s);
  player::AudioSettingsValues a;
  ASSERT_TRUE(player::audio_settings_read(&s->audio.settings, &a));
  EXPECT_FLOAT_EQ(a.audio_zoom_centre, 0.62f);
  // A start that found nothing at the centre ends tracking with its text.
  s->view.controls.tracking_on = 0;
  s->view.tracking.nothing_at_centre = 1;
  ++s->view.controls.target_changes;
  player::player_service_tracking(s);
  EXPECT_EQ(r.toast(), "Tracking \xC2\xB7 nothing to follow in the middle");
  EXPECT_EQ(s->services.tracking, 0);
  // Once the player's flag is down, a later change says nothing.
  const uint32_t quiet = r.toasts();
  ++s->view.controls.target_changes;
  player::player_service_tracking(s);
  EXPECT_EQ(r.toasts(), quiet);
}

TEST(NightAndMicroMotion, SwitchesReachTheChainTheViewAndTheLog) {
  ServiceRig r;
  PlayerSession* s = r.s;
  EXPECT_TRUE(player::player_set_night_mode(s, true, true));
  EXPECT_EQ(r.toast(), "Night mode \xC2\xB7 quiet speech lifted, loud bursts tamed");
  EXPECT_EQ(s->status_note.icon, 1);
  player::AudioSettingsValues a;
  ASSERT_TRUE(player::audio_settings_read(&s->audio.settings, &a));
  EXPECT_EQ(a.night_mode, 1u);
  player::EventLogEntry e[4];
  ASSERT_EQ(player::event_log_read_recent(&s->presentation_log, e, 4, nullptr), 1u);
  EXPECT_EQ(e[0].kind, player::kEventNightMode);
  EXPECT_EQ(e[0].sub, 1);
  const uint32_t shown = r.toasts();
  EXPECT_TRUE(player::player_set_night_mode(s, false, false));
  EXPECT_EQ(r.toasts(), shown);
  ASSERT_TRUE(player::audio_settings_read(&s->audio.settings, &a));
  EXPECT_EQ(a.night_mode, 0u);
  EXPECT_TRUE(player::player_set_micro_motion(s, true, true));
  EXPECT_FLOAT_EQ(s->view.conversion.micro, 6.0f);
  EXPECT_EQ(s->view.controls.micro_restart, 1);
  EXPECT_EQ(r.toast(), "Micro-motion \xC2\xB7 small changes magnified 6\xC3\x97");
  EXPECT_TRUE(player::player_set_micro_motion(s, false, true));
  EXPECT_FLOAT_EQ(s->view.conversion.micro, 1.0f);
  EXPECT_EQ(r.toast(), "Micro-motion off");
}

// Frames of an older generation are dropped as stale; of two due frames the
// newer is shown and one counted skipped; a later one waits.
TEST(AudioPicture, StaleFramesDropAndTwoDueFramesShowTheNewer) {
  ServiceRig r;
  PlayerSession* s = r.s;
  core::Arena arena;
  core::arena_construct(&arena);
  ASSERT_TRUE(core::arena_init(&arena, 1 << 20));
  ASSERT_TRUE(player::audio_visual_ring_create(&s->audio.visual_ring, &arena));
  s->audio_only = 1;
  s->seek_generation = 3;
  const int64_t now = player::engine_clock_now(s);
  const int64_t at = 50000000;  // 5 s
  audio::AudioSinkClock reading{0, 48000, now, 1, 7};
  ASSERT_TRUE(audio::audio_clock_anchor(&s->audio_clock, &reading, at, 3, 1.0));
  auto push = [&](uint32_t tag, int64_t time, float level) {
    auto* f = static_cast<player::VisualiserFrameRecord*>(core::spsc_ring_reserve(&s->audio.visual_ring));
    ASSERT_NE(f, nullptr);
    std::memset(f, 0, sizeof *f);
    f->tag = tag, f->media_time = time, f->level = level;
    f->band[0] = uint8_t(level * 100);
    core::spsc_ring_commit(&s->audio.visual_ring);
  };
  push(2, at + 10000000, 0.1f);  // older generation, even if later in time
  push(2, at - 10000000, 0.1f);
  push(3, at - 2000000, 0.2f);
  push(3, at - 1000000, 0.3f);
  push(3, at + 20000000, 0.4f);  // 2 s ahead: not yet
  player::player_take_audio_analysis(s);
  EXPECT_EQ(s->services.audio_stale, 2u);
  EXPECT_EQ(s->services.audio_taken, 1u);
  EXPECT_EQ(s->services.audio_skipped, 1u);
  EXPECT_EQ(s->view.visual_feed_valid, 1);
  EXPECT_FLOAT_EQ(s->view.visual_feed.level, 0.3f);
  EXPECT_EQ(s->view.visual_feed.band[0], 30);
  EXPECT_GE(s->services.lateness_min, 1000000);
  EXPECT_EQ(core::spsc_ring_count(&s->audio.visual_ring), 1u);
  // Paused: nothing is due.
  s->paused = 1;
  player::player_take_audio_analysis(s);
  EXPECT_EQ(s->services.audio_taken, 1u);
  core::spsc_ring_construct(&s->audio.visual_ring);
  core::arena_destroy(&arena);
}

// A click that reaches one channel first and louder (ffmpeg's pan and
// adelay) goes through the sound-direction estimator the worker runs; the
// service turns the view toward it: right for the services' clip, left for
// the audio suite's mirror of it.
TEST(LookAtSound, AClickPannedRightTurnsTheViewRight) {
  struct Case {
    const char* folder;
    const char* name;
    bool right;
  } cases[] = {{"services", "click_right_48000.wav", true}, {"audio", "audio_click_panned_48000.wav", false}};
  for (const Case& c : cases) {
    const std::string path = test::player_clip(c.folder, c.name);
    if (!test::file_exists(path)) GTEST_SKIP() << "fixtures missing";
    test::WavAudio wav;
    std::string error;
    ASSERT_TRUE(test::wav_read(path, &wav, &error)) << error;
    ASSERT_EQ(wav.channels, 2u);
    ServiceRig r;
    PlayerSession* s = r.s;
    for (uint64_t f = 0; f < wav.frames(); f += 480) {
      const uint32_t n = uint32_t(std::min<uint64_t>(480, wav.frames() - f));
      audio::sound_direction_feed(r.direction.get(), &wav.samples[f * 2], n, int64_t(f) * 10000000 / 48000);
    }
    player::player_direction_publish(&s->audio, r.direction.get());
    s->services.audio_saccade = 1;
    player::player_service_look_at_sound(s);
    EXPECT_EQ(s->services.looks, 1u) << c.name;
    if (c.right) {
      EXPECT_GT(s->services.latest_look, 0.15f);
      EXPECT_GT(s->view.conversion.centre_x, 0.5f);
      EXPECT_EQ(r.toast(), "Looking at the sound \xC2\xB7 right");
    } else {
      EXPECT_LT(s->services.latest_look, -0.15f);
      EXPECT_LT(s->view.conversion.centre_x, 0.5f);
      EXPECT_EQ(r.toast(), "Looking at the sound \xC2\xB7 left");
    }
  }
}

// The gestures flip what they find: night mode by the chain's switch,
// tracking by the view's state.
TEST(NightAndMicroMotion, GesturesFlipTheCurrentState) {
  ServiceRig r;
  PlayerSession* s = r.s;
  player::AudioSettingsValues a;
  EXPECT_TRUE(player::player_gesture_night_mode(s));
  ASSERT_TRUE(player::audio_settings_read(&s->audio.settings, &a));
  EXPECT_EQ(a.night_mode, 1u);
  EXPECT_TRUE(player::player_gesture_night_mode(s));
  ASSERT_TRUE(player::audio_settings_read(&s->audio.settings, &a));
  EXPECT_EQ(a.night_mode, 0u);
  EXPECT_EQ(r.toast(), "Night mode off");
  EXPECT_TRUE(player::player_gesture_tracking(s));
  EXPECT_EQ(s->view.controls.tracking_start_requested, 1);
  EXPECT_TRUE(player::player_gesture_tracking(s));
  EXPECT_EQ(s->view.controls.tracking_start_requested, 0);
  EXPECT_EQ(r.toast(), "Tracking off");
  EXPECT_FALSE(player::player_direction_available(&s->audio));
  r.estimate(1, 0.0f);
  EXPECT_TRUE(player::player_direction_available(&s->audio));
}


// The whole road: the worker's estimator hears the click of a played clip
// (H.264 with AAC stereo sound made by ffmpeg) and the run loop's service
// turns the view to the right.
TEST(LookAtSound, APlayedClipWithAClickFromTheRightTurnsTheView) {
  const std::string path = test::player_clip("services", "click_right.mp4");
  if (!test::file_exists(path)) GTEST_SKIP() << "fixtures missing";
  test::BareSession bare;
  PlayerSession* s = bare.s;
  player::PlayerOpenConfig c;
  player::open_config_init(c);
  c.offscreen_width = 160;
  c.offscreen_height = 120;
  c.run_limit_s = 20;
  ASSERT_TRUE(player::player_open(s, path.c_str(), &c)) << s->stage.load() << " " << s->detail.load();
  s->services.audio_saccade = 1;
  EXPECT_TRUE(player::player_run_loop(s));
  player::player_session_close(s);
  ASSERT_GE(s->services.looks, 1u);
  EXPECT_GT(s->services.first_look, 0.15f);
  EXPECT_GT(s->view.conversion.zoom, 1.0f);
  EXPECT_GT(s->view.conversion.centre_x, 0.5f);
}

}  // namespace
