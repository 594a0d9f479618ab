// Control operations and window gestures: the values a control refuses, the
// track ops, the volume gesture's mute rule and the adjacent-file requests.
#include "engine/player/player_controls.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "engine/player/player_events.h"
#include "engine/player/player_status.h"
#include "engine/player/track_select.h"
#include "engine/render/window_input.h"
#include "tests/player/player_test_session.h"

using namespace media;
using namespace media::player;
using media::voice::CommandResult;

namespace {

// Built from the stored length rather than from a terminating zero. A hidden note therefore
// compares equal to "", which the statistics test relies on.
std::string note(const PlayerSession* s) { return std::string(s->status_note.text, s->status_note.length); }

// Results are compared by name so that a failing check prints the two words instead of two
// numbers.
const char* name(CommandResult r) { return voice::command_result_name(uint32_t(r)); }

TEST(PlayerControls, ValuesThatAreNotFiniteAndUnknownOpsAreMalformed) {
  test::BareSession b;
  // Ops 0 and 10 are refused below with a plain 1.0 as well, so for them the loop says nothing
  // about the value; the ops in between are the ones that show a value that is not finite is
  // refused.
  const double values[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  for (uint32_t op = 0; op <= 10; ++op) {
    for (double v : values) EXPECT_STREQ(name(player_apply_control(b.s, op, v)), "Malformed") << op << " " << v;
  }
  EXPECT_STREQ(name(player_apply_control(b.s, 0, 1.0)), "Malformed");
  EXPECT_STREQ(name(player_apply_control(b.s, 10, 1.0)), "Malformed");
  EXPECT_STREQ(name(player_apply_control(b.s, 0xFFFFFFFFu, 0.0)), "Malformed");
  // A refused call must leave the session as it was. Had an infinity been clamped like a large
  // finite value, the volume would now be 2.0 or 0.0 instead of the initial 1.0.
  EXPECT_EQ(b.s->volume, 1.0f);
}

TEST(PlayerControls, ControlsReachTheExecutor) {
  test::BareSession b;
  PlayerSession* s = b.s;
  struct Case {
    uint32_t op;
    double value;
    const char* result;
    float volume;
    int16_t muted;
  };
  // The rows share one session and run in order, so each expects what the row before left. Mute
  // 0.5 counts as on and keeps the volume at 0.25; volume 1e300 is clamped to 2.0 and lifts that
  // mute. The row with -1e300 starts muted at 2.0 and ends unmuted at 0.0: this op unmutes even
  // when the volume falls, unlike the volume gesture tested further down.
  const Case cases[] = {
      {kControlVolume, 0.25, "Ok", 0.25f, 0},  {kControlMute, 0.5, "Ok", 0.25f, 1},
      {kControlVolume, 1e300, "Ok", 2.0f, 0},  {kControlMute, 1.0, "Ok", 2.0f, 1},
      {kControlVolume, -1e300, "Ok", 0.0f, 0}, {kControlMute, 0.0, "Ok", 0.0f, 0},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(name(player_apply_control(s, c.op, c.value)), c.result) << c.op << " " << c.value;
    EXPECT_EQ(s->volume, c.volume) << c.op << " " << c.value;
    EXPECT_EQ(s->muted, c.muted) << c.op << " " << c.value;
  }
  // A bare session's container cannot seek.
  EXPECT_STREQ(name(player_apply_control(s, kControlSeekAbsolute, 3.0)), "Unavailable");
  // The refusal is about the container, not the value: -20 s is a valid relative step and is
  // accepted on real media in SeekTargetsClampToTheMedia.
  EXPECT_STREQ(name(player_apply_control(s, kControlSeekRelative, -20.0)), "Unavailable");
}

// Opens the clip afresh for each test, so a track chosen in one does not carry over. A skip or a
// failed ASSERT in SetUp keeps the test body from running, which is why the bodies use s without a
// null check.
class TrackControls : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = test::player_clip("player", "tracks.mkv");
    if (!test::file_exists(path)) GTEST_SKIP() << "fixtures missing: run tests/fixtures/make.sh";
    PlayerOpenConfig c = test::small_open_config();
    ASSERT_TRUE(o.open(path, c)) << o.stage() << " " << o.detail();
    s = o.s;
  }
  // Gives the first track of a kind in table order, or 0 when there is none. The tests do not
  // check for 0, so the clip must hold a track of kind 2, which the audio op accepts, and one of
  // kind 3, which the subtitle op accepts.
  uint32_t first_id(uint8_t kind) const {
    for (uint32_t i = 0; i < s->track_count; ++i) {
      if (s->tracks[i].kind == kind) return s->tracks[i].id;
    }
    return 0;
  }
  test::Opened o;
  PlayerSession* s = nullptr;
};

TEST_F(TrackControls, TrackIdsOutsideTheirRangeAreMalformed) {
  // 2^40 does not fit a 32-bit track id. It has to be refused as a double, before conversion could
  // turn it into some other number.
  const double too_large = std::ldexp(1.0, 40);
  EXPECT_STREQ(name(player_apply_control(s, kControlAudioTrack, -1.0)), "Malformed");
  EXPECT_STREQ(name(player_apply_control(s, kControlAudioTrack, too_large)), "Malformed");
  // The highest 32-bit value is malformed, while 4294967294, one less, passes the range check and
  // fails only because no audio track has that id: Malformed is about the number, Unavailable
  // about the lookup.
  EXPECT_STREQ(name(player_apply_control(s, kControlAudioTrack, 4294967295.0)), "Malformed");
  EXPECT_STREQ(name(player_apply_control(s, kControlSubtitleTrack, too_large)), "Malformed");
  // An id that is not an audio track.
  EXPECT_STREQ(name(player_apply_control(s, kControlAudioTrack, double(first_id(3)))), "Unavailable");
  EXPECT_STREQ(name(player_apply_control(s, kControlAudioTrack, 4294967294.0)), "Unavailable");

  // The fraction is 0.75 so that rounding to nearest would pick the next id and fail the check.
  const double text_id = double(first_id(3)) + 0.75;  // truncated to the id
  EXPECT_STREQ(name(player_apply_control(s, kControlSubtitleTrack, text_id)), "Ok");
  EXPECT_EQ(s->subtitle_track_id, first_id(3));
  // A negative value turns subtitles off, though the audio op refuses the same -1.0. The sign has
  // to be judged on the double, since -1e300 is accepted too and fits no integer type.
  EXPECT_STREQ(name(player_apply_control(s, kControlSubtitleTrack, -1.0)), "Ok");
  EXPECT_EQ(s->subtitle_track_id, kSubtitlesOff);
  EXPECT_EQ(note(s), "Subtitles off");
  EXPECT_STREQ(name(player_apply_control(s, kControlSubtitleTrack, -1e300)), "Ok");
  EXPECT_STREQ(name(player_apply_control(s, kControlAudioTrack, double(first_id(2)))), "Ok");
}

// The volume gesture is driven through value and the adjacent-file gesture through argument; the
// tests pass zero for the one they do not use.
render::GestureEvent gesture(uint8_t code, int64_t argument, float value) {
  render::GestureEvent g;
  g.code = code;
  g.argument = argument;
  g.value = value;
  return g;
}

TEST(PlayerGestures, VolumeUnmutesOnlyWhenItRises) {
  test::BareSession b;
  PlayerSession* s = b.s;
  struct Case {
    float before, value;
    int16_t muted_before;
    float after;
    int16_t muted_after;
  };
  // The third row sets the same volume again and stays muted: only a strict rise unmutes. In the
  // fourth, 7.0 is clamped to 2.0, still above 1.0, so the mute is lifted.
  const Case cases[] = {
      {0.5f, 0.3f, 1, 0.3f, 1}, {0.5f, 0.8f, 1, 0.8f, 0}, {0.5f, 0.5f, 1, 0.5f, 1},
      {1.0f, 7.0f, 1, 2.0f, 0}, {1.0f, -1.0f, 0, 0.0f, 0},
  };
  for (const Case& c : cases) {
    // Volume and mute are both set anew, so the rows do not depend on their order, unlike those of
    // ControlsReachTheExecutor.
    s->volume = c.before;
    s->muted = c.muted_before;
    const render::GestureEvent g = gesture(render::kGestureVolume, 0, c.value);
    EXPECT_TRUE(player_on_gesture(s, &g));
    EXPECT_EQ(s->volume, c.after) << c.before << " -> " << c.value;
    EXPECT_EQ(s->muted, c.muted_after) << c.before << " -> " << c.value;
  }
}

TEST(PlayerGestures, AdjacentFilesAndUnknownCodes) {
  test::BareSession b;
  PlayerSession* s = b.s;
  // Index 3 with none remaining is the last file of its folder: there is a previous one but no
  // next. Argument 1 asks for the next file and 0 for the previous.
  s->config.folder_index = 3;
  s->config.folder_remaining = 0;
  const render::GestureEvent next = gesture(render::kGestureAdjacentFile, 1, 0.0f);
  EXPECT_FALSE(player_on_gesture(s, &next));
  EXPECT_EQ(note(s), "No next video in this folder");
  EXPECT_EQ(s->status_note.icon, kStatusIconRefusal);
  // The refusal leaves the request at 0, none pending. An accepted one stores 1 for next or 2 for
  // previous.
  EXPECT_EQ(s->adjacent_request, 0);
  const render::GestureEvent previous = gesture(render::kGestureAdjacentFile, 0, 0.0f);
  EXPECT_TRUE(player_on_gesture(s, &previous));
  EXPECT_EQ(s->adjacent_request, 2);
  s->config.folder_remaining = 1;
  EXPECT_TRUE(player_on_gesture(s, &next));  // a second request overwrites the first
  EXPECT_EQ(s->adjacent_request, 1);
  s->config.folder_index = 0;
  // The direct call takes a signed direction, -1 for previous, where the gesture takes 0. Index 0
  // is the first file, so nothing lies before it.
  EXPECT_STREQ(name(player_open_adjacent(s, -1)), "NotFound");
  EXPECT_EQ(note(s), "No previous video in this folder");
  for (uint8_t code : {uint8_t(0), uint8_t(17), uint8_t(255)}) {
    const render::GestureEvent g = gesture(code, 1, 1.0f);
    EXPECT_FALSE(player_on_gesture(s, &g)) << int(code);
  }
}

// The key acts on what the status note shows now, not on how often it was pressed. The fourth
// press would hide the panel if presses were counted, but "Muted" has replaced it by then, so the
// panel comes back.
TEST(PlayerGestures, StatisticsKeyShowsThenHides) {
  test::BareSession b;
  PlayerSession* s = b.s;
  const render::GestureEvent key = gesture(render::kGestureStatistics, 0, 0.0f);
  EXPECT_TRUE(player_on_gesture(s, &key));
  EXPECT_EQ(s->status_note.icon, kStatusIconPanel);
  EXPECT_TRUE(player_on_gesture(s, &key));
  EXPECT_EQ(note(s), "");
  // A panel another notice covered shows again.
  EXPECT_TRUE(player_on_gesture(s, &key));
  player_show_status(s, "Muted", kStatusIconSound, 0, 1.0f);
  EXPECT_TRUE(player_on_gesture(s, &key));
  EXPECT_EQ(s->status_note.icon, kStatusIconPanel);
}

}  // namespace

namespace {

// Seek targets of ops 1 and 7 on a 2 s clip, clamped in double before they
// are converted; op 2 with any non-zero value pauses.
TEST(PlayerControlsOnMedia, SeekTargetsClampToTheMedia) {
  const std::string path = test::player_clip("player", "h264_bpyramid.mp4");
  if (!test::file_exists(path)) GTEST_SKIP() << "fixtures missing: run tests/fixtures/make.sh";
  test::Opened o;
  ASSERT_TRUE(o.open(path, test::small_open_config())) << o.stage();
  PlayerSession* s = o.s;
  // The table's targets are written for this length, 2 s in units of 100 ns, so another clip would
  // need other numbers.
  ASSERT_EQ(s->duration, 20'000'000);
  // While paused, player_position answers with the picture's time instead of the running clock, so
  // the position given to each case stands still.
  s->paused = 1;
  s->view.paused = 1;
  struct Case {
    uint32_t op;
    double value;
    int64_t position;
    int64_t target;
  };
  // The last 100 ns a seek may ask for (the seek clamps to the pictures'
  // own end as well): 1e9 s and 1e300 s both land there.
  constexpr int64_t kLast = -1;
  // Values are seconds and positions 100 ns units. From 5'000'000, -20 s would be far below zero
  // and lands on 0; from 10'000'000, +0.25 s adds 2'500'000 and gives 12'500'000. The rows with
  // 1e300 would overflow an integer if converted before clamping.
  const Case cases[] = {
      {kControlSeekAbsolute, 1e9, 0, kLast},       {kControlSeekAbsolute, 1e300, 0, kLast},
      {kControlSeekAbsolute, -3.0, 0, 0},          {kControlSeekAbsolute, 0.5, 0, 5'000'000},
      {kControlSeekRelative, -20.0, 5'000'000, 0}, {kControlSeekRelative, 1e300, 5'000'000, kLast},
      {kControlSeekRelative, -1e300, 5'000'000, 0}, {kControlSeekRelative, 0.25, 10'000'000, 12'500'000},
  };
  // Holds the end target once the first kLast row has found it. That row only has to fall within
  // the last second, from 10'000'001 to 19'999'999; the later kLast rows must then hit exactly the
  // same value.
  int64_t last = -1;
  for (const Case& c : cases) {
    // Each case starts from a landed seek at its position.
    s->last_seek_target = c.position;
    s->readings.ui_position = c.position;
    // A seek counts as landed once the landed generation equals the newest, so both copies take
    // whatever number the previous case left in seek_generation.
    s->readings.landed_generation = s->seek_generation;
    s->view.landed_generation = s->seek_generation;
    s->seek_state.in_flight = 0;
    EXPECT_STREQ(name(player_apply_control(s, c.op, c.value)), "Ok") << c.op << " " << c.value;
    if (c.target == kLast && last < 0) {
      last = s->last_seek_target;
      EXPECT_GT(last, s->duration - 10'000'000);
      EXPECT_LE(last, s->duration - 1);
    }
    EXPECT_EQ(s->last_seek_target, c.target == kLast ? last : c.target) << c.op << " " << c.value;
  }
  s->paused = 0;
  s->view.paused = 0;
  // Converted to an integer first, 0.5 would become 0 and resume, so the test for zero has to be
  // made on the double.
  EXPECT_STREQ(name(player_apply_control(s, kControlPause, 0.5)), "Ok");
  EXPECT_EQ(s->paused, 1);
  EXPECT_STREQ(name(player_apply_control(s, kControlPause, 0.0)), "Ok");
  EXPECT_EQ(s->paused, 0);
  // The gesture carries the same 0.0 that just resumed playback through the control, yet it
  // pauses: it does not read its value as the wanted state.
  const render::GestureEvent pause = gesture(render::kGesturePause, 0, 0.0f);
  EXPECT_TRUE(player_on_gesture(s, &pause));
  EXPECT_EQ(s->paused, 1);
}

}  // namespace
