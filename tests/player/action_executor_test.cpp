// The action executor's table: refusals, the sound rows, the view rows on a
// picture and on music, the bookmark and line rows, the statistics panel and
// the texts the executor shows itself, read from the session's notice.
#include "engine/player/action_executor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include <unistd.h>

#include "engine/player/bookmarks.h"
#include "engine/player/player_events.h"
#include "engine/player/player_statistics.h"
#include "engine/player/player_status.h"
#include "tests/player/player_test_session.h"

using namespace media;
using namespace media::player;
using media::voice::ActionCode;
using media::voice::CommandResult;

namespace {

// Starts from a fresh intent, so the fields a test leaves unset hold that function's defaults and
// not stray memory.
voice::CommandIntent record(ActionCode action) {
  voice::CommandIntent r = voice::command_intent_fresh();
  r.action = action;
  r.result = CommandResult::Ok;
  return r;
}

// The volume is the level to reach, not a step: VolumeUp with 1.2 below ends at 1.2.
voice::CommandIntent volume_record(ActionCode action, float volume) {
  voice::CommandIntent r = record(action);
  r.volume = volume;
  return r;
}

// Built from the stored length, so the comparison covers exactly the bytes the notice claims to
// have.
std::string note(const PlayerSession* s) { return std::string(s->status_note.text, s->status_note.length); }

const char* result_name(CommandResult r) { return voice::command_result_name(uint32_t(r)); }

// An action's answer and the notice it left ("" when it showed none).
struct Answer {
  // Holds the result's name and not its number, so a failed comparison prints readable words.
  std::string result;
  std::string text;
};

// Detects a notice by its revision and not by its text, so showing the same words twice still
// counts as an answer. An empty text comes back both when the revision stood still and when the
// notice was changed to an empty one; tests that must tell these apart look at the revision
// themselves.
Answer run(PlayerSession* s, const voice::CommandIntent& r) {
  const uint32_t before = s->status_note.revision;
  const CommandResult result = player_execute_action(s, r);
  return Answer{result_name(result), s->status_note.revision != before ? note(s) : std::string()};
}

Answer run(PlayerSession* s, ActionCode code) { return run(s, record(code)); }

TEST(ActionExecutor, UnknownCodesAndFollowUpsAreRefusedSilently) {
  test::BareSession b;
  // Raw numbers are cast to the enum so that codes without an executable row can be passed in.
  // Each must be refused with the notice's revision unchanged, which run() reports as an empty
  // text.
  for (uint32_t code : {0u, 18u, 19u, 20u, 21u, 22u, 74u, 255u}) {
    const Answer a = run(b.s, record(static_cast<ActionCode>(code)));
    EXPECT_EQ(a.result, "Rejected") << code;
    EXPECT_EQ(a.text, "") << code;
  }
}

TEST(ActionExecutor, VolumeRowsClampAndOnlyRaisingUnmutes) {
  test::BareSession b;
  PlayerSession* s = b.s;
  struct Case {
    ActionCode code;
    float volume;
    int16_t muted_before;
    float volume_after;
    int16_t muted_after;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A set to 2.5 stops at 2.0, and both -1.0 and NaN end at 0.0. VolumeSet unmutes even when it
  // lands on 0, as does VolumeUp, while VolumeDown to 0.4 leaves a muted session muted.
  const Case cases[] = {
      {ActionCode::VolumeSet, 2.5f, 1, 2.0f, 0},  {ActionCode::VolumeSet, -1.0f, 1, 0.0f, 0},
      {ActionCode::VolumeSet, nan, 1, 0.0f, 0},   {ActionCode::VolumeUp, 1.2f, 1, 1.2f, 0},
      {ActionCode::VolumeDown, 0.4f, 1, 0.4f, 1}, {ActionCode::VolumeDown, -3.0f, 0, 0.0f, 0},
  };
  for (const Case& c : cases) {
    // One session serves all the cases, so the mute state is put back before each and does not
    // leak from the row above.
    s->muted = c.muted_before;
    EXPECT_EQ(player_execute_action(s, volume_record(c.code, c.volume)), CommandResult::Ok);
    // Exact comparison is right here: a value is either passed through unchanged or replaced by a
    // limit that a float holds exactly.
    EXPECT_EQ(s->volume, c.volume_after) << int(c.code) << " " << c.volume;
    EXPECT_EQ(s->muted, c.muted_after) << int(c.code) << " " << c.volume;
    AudioSettingsValues v;
    // The audio side reads its own settings block, so a change that reached only the session's
    // fields would be shown on screen but not heard. Both must agree after every row.
    ASSERT_TRUE(audio_settings_read(&s->audio.settings, &v));
    EXPECT_EQ(v.volume, c.volume_after);
    EXPECT_EQ(v.muted, uint32_t(c.muted_after));
  }
  EXPECT_EQ(player_execute_action(s, record(ActionCode::Mute)), CommandResult::Ok);
  EXPECT_EQ(s->muted, 1);
  EXPECT_EQ(player_execute_action(s, record(ActionCode::Unmute)), CommandResult::Ok);
  EXPECT_EQ(s->muted, 0);
}

class OpenedClip : public ::testing::Test {
 protected:
  // GTEST_SKIP and the assertions return from this function alone, not from its caller. The
  // derived SetUp methods therefore call it as their last step, and GoogleTest then leaves out the
  // test body after a skip or a fatal failure.
  void open(const char* name) {
    const std::string path = test::player_clip("player", name);
    if (!test::file_exists(path)) GTEST_SKIP() << "fixtures missing: run tests/fixtures/make.sh";
    ASSERT_TRUE(o.open(path, test::small_open_config())) << o.stage() << " " << o.detail();
    s = o.s;
  }
  test::Opened o;
  // Repeats the session pointer held by `o`, and stays null until the open has succeeded. Test
  // bodies use it unchecked because they do not run otherwise.
  PlayerSession* s = nullptr;
};

class OnPicture : public OpenedClip {
 protected:
  void SetUp() override { open("h264_bpyramid.mp4"); }
};

// An audio clip without video: the session has sound but no picture, which is what the view rows
// are refused for.
class OnMusic : public OpenedClip {
 protected:
  void SetUp() override { open("aac48.m4a"); }
};

TEST_F(OnPicture, ZoomStopsAtItsLimitsWithTheirTexts) {
  // A fresh view is already at 1, so zooming out has nowhere to go. It still shows a text, unlike
  // the silent rows of the next test.
  EXPECT_EQ(run(s, ActionCode::ZoomOut).text, "Zoom off");
  EXPECT_EQ(run(s, ActionCode::ZoomOut).result, "OutOfRange");
  // The factor doubles from 1 to 2, 4 and 8. The escapes are the UTF-8 bytes of the middle dot and
  // the multiplication sign, so the comparison does not depend on the source file's encoding.
  const char* steps[] = {"Zoom \xC2\xB7 2\xC3\x97", "Zoom \xC2\xB7 4\xC3\x97", "Zoom \xC2\xB7 8\xC3\x97"};
  for (const char* text : steps) {
    const Answer a = run(s, ActionCode::ZoomIn);
    EXPECT_EQ(a.result, "Ok");
    EXPECT_EQ(a.text, text);
  }
  const Answer closest = run(s, ActionCode::ZoomIn);
  EXPECT_EQ(closest.result, "OutOfRange");
  EXPECT_EQ(closest.text, "Zoom \xC2\xB7 8\xC3\x97 is the closest");
  // The refused step must leave the factor at 8; the next ZoomOut then goes to 4 and confirms that
  // no hidden step was counted.
  EXPECT_EQ(s->view.conversion.zoom, 8.0f);
  EXPECT_EQ(run(s, ActionCode::ZoomOut).text, "Zoom \xC2\xB7 4\xC3\x97");
  EXPECT_EQ(run(s, ActionCode::ZoomReset).result, "Ok");
  EXPECT_EQ(s->view.conversion.zoom, 1.0f);
  EXPECT_EQ(s->status_note.icon, kStatusIconView);
}

TEST_F(OnPicture, ViewRowsAlreadyInTheAskedStateAnswerNoContextSilently) {
  // These four ask for what a freshly opened picture already has, so there is nothing to do and
  // nothing to say.
  for (ActionCode code : {ActionCode::LevelHorizon, ActionCode::AutoLevelOff, ActionCode::StabilizeOff,
                          ActionCode::CropBarsOff}) {
    const Answer a = run(s, code);
    EXPECT_EQ(a.result, "NoContext") << int(code);
    EXPECT_EQ(a.text, "") << int(code);
  }
  EXPECT_EQ(run(s, ActionCode::AutoLevel).result, "Ok");
  const Answer again = run(s, ActionCode::AutoLevel);
  EXPECT_EQ(again.result, "NoContext");
  EXPECT_EQ(again.text, "");
  // Moves the level off zero first, so that LevelHorizon, which answered NoContext above, now has
  // something to undo and answers Ok.
  EXPECT_EQ(run(s, ActionCode::LevelLeft).result, "Ok");
  EXPECT_EQ(s->view.conversion.orientation.level, -1.0f);
  EXPECT_EQ(run(s, ActionCode::LevelHorizon).result, "Ok");
  EXPECT_EQ(s->view.conversion.orientation.level, 0.0f);
  // Without the perception thread (the open starts it; stopped here) the
  // picture cannot be stabilised.
  media::perception::perception_thread_stop(&s->view.perception_link);
  // Cleared after the thread has been stopped, so the session no longer points at it. Stabilize
  // then answers with a refusal and its reason, unlike the silent NoContext of a state already
  // reached.
  s->view.win.perception = nullptr;
  const Answer stabilise = run(s, ActionCode::Stabilize);
  EXPECT_EQ(stabilise.result, "Rejected");
  EXPECT_EQ(stabilise.text, "Stabilisation \xC2\xB7 not on this picture");
  EXPECT_EQ(s->status_note.icon, kStatusIconRefusal);
}

TEST_F(OnPicture, ComparisonWithoutAPinnedFrameAsksForOne) {
  // The picture is there but no frame has been pinned yet, so the answer is NoContext with a hint
  // on how to go on, not a refusal.
  const Answer a = run(s, ActionCode::ComparePinned);
  EXPECT_EQ(a.result, "NoContext");
  EXPECT_EQ(a.text, "Comparison \xC2\xB7 pin a frame first (Ctrl+B)");
}

TEST_F(OnMusic, EveryViewRowNeedsAPicture) {
  struct Case {
    ActionCode first, last;
    const char* text;
  };
  // Each row is a range of codes walked by number, so the test relies on the codes of a family
  // standing next to each other in the enum. A code added between a first and a last joins the
  // loop and must give the same text.
  const Case cases[] = {
      {ActionCode::ZoomIn, ActionCode::ZoomReset, "Zoom \xC2\xB7 no picture to zoom"},
      {ActionCode::RotateVideo, ActionCode::LevelHorizon, "Rotation \xC2\xB7 no picture to turn"},
      {ActionCode::AutoLevel, ActionCode::AutoLevelOff, "Auto level \xC2\xB7 no picture"},
      {ActionCode::Stabilize, ActionCode::StabilizeOff, "Stabilisation \xC2\xB7 no picture"},
      {ActionCode::CropBars, ActionCode::CropBarsOff, "Crop \xC2\xB7 no picture"},
  };
  for (const Case& c : cases) {
    for (uint32_t code = uint32_t(c.first); code <= uint32_t(c.last); ++code) {
      const Answer a = run(s, static_cast<ActionCode>(code));
      EXPECT_EQ(a.result, "Rejected") << code;
      EXPECT_EQ(a.text, c.text) << code;
    }
  }
  const Answer saccade = run(s, ActionCode::AudioSaccadeOn);
  EXPECT_EQ(saccade.result, "Unavailable");
  EXPECT_EQ(saccade.text, "Audio saccade \xC2\xB7 needs stereo sound and a picture");
  // Turning off what is already off answers NoContext even here, so for this code the missing
  // picture does not make the answer Unavailable.
  EXPECT_EQ(run(s, ActionCode::AudioSaccadeOff).result, "NoContext");
  const Answer pin = run(s, ActionCode::PinFrame);
  EXPECT_EQ(pin.result, "Unavailable");
  EXPECT_EQ(pin.text, "Pin \xC2\xB7 no picture to pin");
}

TEST_F(OnMusic, AudioZoomFollowsThePictureZoom) {
  // Music has no picture zoom to follow, yet the switch is accepted and the text says what is
  // still needed. The published audio settings show that the choice was really stored.
  const Answer on = run(s, ActionCode::AudioZoomOn);
  EXPECT_EQ(on.result, "Ok");
  EXPECT_EQ(on.text, "Audio zoom \xC2\xB7 zoom in to steer the sound");
  AudioSettingsValues v;
  ASSERT_TRUE(audio_settings_read(&s->audio.settings, &v));
  EXPECT_EQ(v.audio_zoom_on, 1u);
  EXPECT_EQ(run(s, ActionCode::AudioZoomOff).text, "Audio zoom off");
  ASSERT_TRUE(audio_settings_read(&s->audio.settings, &v));
  EXPECT_EQ(v.audio_zoom_on, 0u);
}

TEST(ActionExecutor, AudioZoomWithoutSoundIsRefused) {
  // The bare session has no open clip and so no sound, which turns the accepted switch of the test
  // above into a refusal.
  test::BareSession b;
  const Answer a = run(b.s, ActionCode::AudioZoomOn);
  EXPECT_EQ(a.result, "Rejected");
  EXPECT_EQ(a.text, "Audio zoom \xC2\xB7 no sound to steer");
}

TEST(ActionExecutor, BookmarkPreviousSaysWhyNothingIsBefore) {
  test::BareSession b;
  PlayerSession* s = b.s;
  // With the session paused and its position set by hand, the search starts from a known place.
  // Positions are in 100 ns units, so this is 2 s.
  s->paused = 1;
  s->readings.ui_position = 20'000'000;
  const Answer none = run(s, ActionCode::BookmarkPrevious);
  EXPECT_EQ(none.result, "NoContext");
  EXPECT_EQ(none.text, "No bookmarks yet \xC2\xB7 B adds one");
  // A bookmark at 5 s lies after the position of 2 s. The list is no longer empty, so the answer
  // changes from NoContext to NotFound and the text from a hint to a plain statement.
  bookmark_list_insert(&s->bookmarks, 50'000'000);
  const Answer later = run(s, ActionCode::BookmarkPrevious);
  EXPECT_EQ(later.result, "NotFound");
  EXPECT_EQ(later.text, "No bookmark before this");
  EXPECT_EQ(s->status_note.icon, kStatusIconRefusal);
}

TEST(ActionExecutor, FilesOfTheFolder) {
  test::BareSession b;
  PlayerSession* s = b.s;
  // Index 1 with nothing remaining describes the last file of a folder with one file before it, so
  // one direction must fail and the other succeed.
  s->config.folder_index = 1;
  s->config.folder_remaining = 0;
  const Answer next = run(s, ActionCode::NextFile);
  EXPECT_EQ(next.result, "NotFound");
  EXPECT_EQ(next.text, "No next video in this folder");
  // A refused step must leave no request behind, since 0 is the value that stands for none; a step
  // back is recorded as 2.
  EXPECT_EQ(s->adjacent_request, 0);
  EXPECT_EQ(run(s, ActionCode::PreviousFile).result, "Ok");
  EXPECT_EQ(s->adjacent_request, 2);
}

// Two lines of the shown source 0 and one of source 1 (not shown).
struct ReplayCues {
  // The first two numbers are a line's start and end, and the last is its source. The third equals
  // the largest end up to that row: the second line ends at 15,000,000 but carries 20,000,000 from
  // the line before it. Keep this when adding rows.
  subtitles::SubtitleCue cues[3] = {
      {10'000'000, 20'000'000, 20'000'000, nullptr, 1, 0},
      {12'000'000, 15'000'000, 20'000'000, nullptr, 1, 1},
      {60'000'000, 70'000'000, 70'000'000, nullptr, 1, 0},
  };
  // The session gets a pointer to this object's array and not a copy, so the object has to outlive
  // the session's use of it. Bit 0 of the mask stands for source 0, which leaves source 1 hidden.
  void install(PlayerSession* s) {
    s->cues.cues = cues;
    s->cues.count = 3;
    s->shown_source_mask = 1;
  }
};

TEST(ActionExecutor, ReplayCueReachesThreeSecondsPastALine) {
  test::BareSession b;
  PlayerSession* s = b.s;
  EXPECT_EQ(replay_cue_find(s, 15'000'000), -1);  // no cue store
  ReplayCues cues;
  cues.install(s);
  struct Case {
    int64_t position;
    int32_t cue;
  };
  // Three seconds are 30,000,000 units. The first line ends at 20,000,000, so 49,000,000 still
  // finds it and 50,000,000 is just out of reach; the last ends at 70,000,000 and is lost at
  // 100,000,000. At 14,000,000 the hidden line has the later start, yet index 0 is found.
  const Case cases[] = {
      {9'999'999, -1}, {10'000'000, 0}, {14'000'000, 0},  // the hidden source's later start does not count
      {49'000'000, 0}, {50'000'000, -1}, {60'000'000, 2}, {99'000'000, 2}, {100'000'000, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(replay_cue_find(s, c.position), c.cue) << c.position;
  s->paused = 1;
  // The first position out of reach in the table, now tried through the action, which must turn -1
  // into a notice and not into a seek.
  s->readings.ui_position = 50'000'000;
  const Answer a = run(s, ActionCode::ReplayCue);
  EXPECT_EQ(a.result, "NotFound");
  EXPECT_EQ(a.text, "No line to replay");
  EXPECT_EQ(s->status_note.icon, kStatusIconSubtitles);
}

TEST(ActionExecutor, FindTextsCountAndQuote) {
  char out[kFindTextBytes];
  // The tags are there to show that the quoted line comes out without its markup.
  const char* line = "<i>Where is the harbour</i>";
  const core::TextView view = core::text_view(line, std::strlen(line));
  struct Case {
    bool concept_match, show_count;
    uint32_t ordinal, matches;
    const char* text;
  };
  // The ordinal counts from zero while the text counts from one, so ordinal 1 of 3 reads "Match 2
  // of 3". Without the count flag the two numbers do not appear, and a concept match also quotes
  // the line so the viewer can see why it was found.
  const Case cases[] = {
      {false, true, 1, 3, "Match 2 of 3"},
      {false, true, 0, 5, "Match 1 of 5"},
      {true, false, 0, 0, "Concept match: \"Where is the harbour\""},
      {true, true, 2, 4, "Concept match 3 of 4: \"Where is the harbour\""},
  };
  for (const Case& c : cases) {
    // The function returns the length it wrote, and the string is built from that length, so a
    // wrong count fails even if the bytes are right.
    const uint32_t n = find_line_status_text(out, c.concept_match, c.show_count, c.ordinal, c.matches, view);
    EXPECT_EQ(std::string(out, n), c.text);
  }
}

TEST(ActionExecutor, HideStatsAfterAnotherNoticeChangesNothing) {
  test::BareSession b;
  PlayerSession* s = b.s;
  ASSERT_EQ(player_execute_action(s, record(ActionCode::ShowStats)), CommandResult::Ok);
  EXPECT_EQ(s->status_note.icon, kStatusIconPanel);
  EXPECT_EQ(s->status_note.hold, kStatsPanelHold);
  EXPECT_NE(note(s).find("Audio"), std::string::npos) << note(s);
  EXPECT_TRUE(player_statistics_on_screen(s));
  // Replaces the panel as the newest notice. The statistics must then give up their claim to the
  // screen without touching the text that took their place.
  player_show_status(s, "Muted", kStatusIconSound, 0, 1.0f);
  const uint32_t revision = s->status_note.revision;
  EXPECT_EQ(player_execute_action(s, record(ActionCode::HideStats)), CommandResult::Ok);
  // The revision is compared as well as the text, because showing "Muted" again would leave the
  // same words but restart the notice.
  EXPECT_EQ(s->status_note.revision, revision);
  EXPECT_EQ(note(s), "Muted");
  // While the panel is still the newest notice, hiding clears it.
  ASSERT_EQ(player_execute_action(s, record(ActionCode::ShowStats)), CommandResult::Ok);
  EXPECT_EQ(player_execute_action(s, record(ActionCode::HideStats)), CommandResult::Ok);
  EXPECT_EQ(note(s), "");
  EXPECT_FALSE(player_statistics_on_screen(s));
  // The explanation is shown through the same notice as the panel but with a hold of its own,
  // which is what this check tells them apart by.
  ASSERT_EQ(player_execute_action(s, record(ActionCode::ExplainQuality)), CommandResult::Ok);
  EXPECT_EQ(s->status_note.hold, kQualityExplainHold);
  EXPECT_FALSE(player_statistics_on_screen(s));  // an explanation is not the panel
}

TEST(ActionExecutor, TheRunLoopDropsAPanelAnotherNoticeReplaced) {
  test::BareSession b;
  PlayerSession* s = b.s;
  // The first flag shows or hides and the second asks for the explanation in place of the panel.
  ASSERT_EQ(player_toggle_statistics(s, true, false), CommandResult::Ok);
  // The service call takes the time as an argument, so the test moves the clock by adding to this
  // value and needs no sleep.
  const int64_t shown = s->statistics.last_show_time;
  // Within a second nothing is rebuilt; after 20 s the same text shows again.
  player_service_statistics(s, shown + kStatsRefreshInterval - 1);
  EXPECT_EQ(s->statistics.last_show_time, shown);
  player_service_statistics(s, shown + kStatsReshowInterval);
  EXPECT_EQ(s->statistics.last_show_time, shown + kStatsReshowInterval);
  EXPECT_TRUE(player_statistics_on_screen(s));
  player_show_status(s, "Paused", kStatusIconView, 0, 1.0f);
  // This time is past the next showing, so a panel still believed to be on screen would be shown
  // again and cover "Paused". The service must notice the newer notice and drop its shown state
  // instead.
  player_service_statistics(s, shown + 2 * kStatsReshowInterval);
  EXPECT_EQ(s->statistics.shown, 0);
  EXPECT_EQ(note(s), "Paused");
}

TEST(ActionExecutor, TheQualityScenarioKeepsEachStatisticsTextWithItsFigures) {
  test::BareSession b;
  PlayerSession* s = b.s;
  // Outside the scenario nothing is kept.
  ASSERT_EQ(player_toggle_statistics(s, true, false), CommandResult::Ok);
  EXPECT_EQ(s->selftest.readout_count, 0u);
  s->selftest.scenario = SelftestScenario::Quality;
  // A number unlikely to appear by itself, so finding 17 in each kept snapshot shows that the
  // figures were taken from this session.
  s->view.presented_count = 17;
  // Seven texts for a store of six, alternating between panel and explanation so that a record
  // kept in the wrong place shows a wrong flag.
  const bool explain[7] = {false, true, false, true, false, true, false};
  for (bool e : explain) {
    const uint32_t before = s->selftest.readout_count;
    ASSERT_EQ(player_toggle_statistics(s, true, e), CommandResult::Ok);
    // The count stops growing at the seventh text. Without this condition the check would index
    // one past the last record.
    if (s->selftest.readout_count > before) {
      EXPECT_EQ(std::string(s->selftest.readouts[before].text), note(s));  // the text as shown
    }
  }
  ASSERT_EQ(s->selftest.readout_count, kStatsReadouts);  // six at most
  for (uint32_t i = 0; i < kStatsReadouts; ++i) {
    const StatsReadoutRecord& r = s->selftest.readouts[i];
    EXPECT_EQ(r.explain, explain[i] ? 1 : 0) << i;
    EXPECT_EQ(r.snapshot.frames_shown, 17u);
    // A kept record outlives the moment it was taken, so its snapshot must not carry a pointer to
    // event entries held elsewhere.
    EXPECT_EQ(r.snapshot.event_entries, nullptr);
    // Eleven bytes: seven letters, a space, the two bytes of the middle dot and another space.
    // Both the panel and the explanation begin this way.
    EXPECT_EQ(std::strncmp(r.text, "Quality \xC2\xB7 ", 11), 0) << r.text;
  }
  // Hiding builds nothing.
  ASSERT_EQ(player_toggle_statistics(s, false, false), CommandResult::Ok);
  EXPECT_EQ(s->selftest.readout_count, kStatsReadouts);
}

}  // namespace

namespace {

TEST_F(OnPicture, LoopEndFirstAsksForItsStartAndAShortLoopIsRefused) {
  s->paused = 1;
  // The position is written to both the readings and the view, here and at each later step, so the
  // two agree whichever of them the loop code consults.
  s->readings.ui_position = 5'000'000;
  s->view.ui_position = 5'000'000;
  const Answer first = run(s, ActionCode::LoopEnd);
  EXPECT_EQ(first.result, "NoContext");
  EXPECT_EQ(first.text, "Loop \xC2\xB7 set its start first");
  EXPECT_EQ(run(s, ActionCode::LoopStart).result, "Ok");
  s->readings.ui_position = 6'500'000;  // 0.15 s after A
  s->view.ui_position = 6'500'000;
  // The refused end leaves the start in place: the next LoopEnd, 1 s after A, succeeds without a
  // new LoopStart.
  EXPECT_EQ(run(s, ActionCode::LoopEnd).result, "OutOfRange");
  s->readings.ui_position = 15'000'000;
  s->view.ui_position = 15'000'000;
  EXPECT_EQ(run(s, ActionCode::LoopEnd).result, "Ok");
  // State 2 means that both ends are set, and clearing brings it back to 0.
  EXPECT_EQ(s->loop.state, 2);
  EXPECT_EQ(run(s, ActionCode::LoopClear).result, "Ok");
  EXPECT_EQ(s->loop.state, 0);
}

TEST_F(OnPicture, ReplayCueSeeksToTheLineItFound) {
  ReplayCues cues;
  cues.install(s);
  s->paused = 1;
  s->readings.ui_position = 49'000'000;  // 2.9 s after the first line ended
  EXPECT_EQ(run(s, ActionCode::ReplayCue).result, "Ok");
  // The seek goes to the start of the line, 1 s, and not back by a fixed distance from the current
  // position.
  EXPECT_EQ(s->last_seek_target, 10'000'000);
  s->cues.cues = nullptr;  // the cues are the test's
  s->cues.count = 0;
}

TEST_F(OnPicture, PlaySeekAndSpeedRowsAnswerTheirHandlers) {
  EXPECT_EQ(run(s, ActionCode::Pause).result, "Ok");
  EXPECT_EQ(s->paused, 1);
  EXPECT_EQ(run(s, ActionCode::Play).result, "Ok");
  EXPECT_EQ(s->paused, 0);
  voice::CommandIntent seek = record(ActionCode::SeekRelative);
  // The target in the record arrives unchanged as the session's last seek target.
  seek.target = 12'000'000;
  EXPECT_EQ(run(s, seek).result, "Ok");
  EXPECT_EQ(s->last_seek_target, 12'000'000);
  voice::CommandIntent speed = record(ActionCode::SpeedSet);
  // Above the limit of 4 a direct setting is refused outright and not clamped, unlike the volume.
  // The limit itself is accepted further down, which places the session where SpeedUp has no step
  // left.
  speed.speed = 4.5f;
  EXPECT_EQ(run(s, speed).result, "Rejected");
  speed.speed = 1.25f;
  EXPECT_EQ(run(s, speed).text, "Speed \xC2\xB7 1.25\xC3\x97");
  speed.speed = 4.0f;
  EXPECT_EQ(run(s, speed).result, "Ok");
  const Answer fastest = run(s, ActionCode::SpeedUp);
  EXPECT_EQ(fastest.result, "OutOfRange");
  EXPECT_EQ(fastest.text, "Speed \xC2\xB7 4\xC3\x97 is the fastest");
  // The worker waits for its run and takes no messages: once ring E is
  // full a step the worker cannot be told of is refused, not out of range.
  for (int i = 0; i < 64 && worker_message_reserve(&s->rings.messages) != nullptr; ++i) {
    // The reservation is only a way to ask whether there is room. It is cancelled at once, so the
    // free slot is left for the message of the speed change below.
    core::spsc_ring_cancel_reserve(&s->rings.messages);
    // Alternating between 1 and 2 makes each setting a real change from the one before, starting
    // from the 4 set above.
    speed.speed = (i & 1) != 0 ? 2.0f : 1.0f;
    ASSERT_EQ(run(s, speed).result, "Ok");
  }
  ASSERT_EQ(worker_message_reserve(&s->rings.messages), nullptr);
  // The speed is now 1 or 2, with room to step both ways, so a Rejected here comes from the full
  // ring and not from a limit.
  EXPECT_EQ(run(s, ActionCode::SpeedDown).result, "Rejected");
  EXPECT_EQ(run(s, ActionCode::SpeedUp).result, "Rejected");
}

// A SubRip sidecar whose phrase stands in three of its four lines, as
// grep -c counts them.
class OnSidecar : public OpenedClip {
 protected:
  // Repeats the fixture check instead of calling open(), because the sidecar must be on disk and
  // named in the configuration before the clip is opened.
  void SetUp() override {
    const std::string clip_path = test::player_clip("player", "h264_bpyramid.mp4");
    if (!test::file_exists(clip_path)) GTEST_SKIP() << "fixtures missing: run tests/fixtures/make.sh";
    const char* dir = std::getenv("TMPDIR");
    // The process id in the name keeps test processes that run side by side from writing over each
    // other's sidecar.
    srt = std::string(dir != nullptr ? dir : "/tmp") + "/velio_find_" + std::to_string(::getpid()) + ".en.srt";
    std::FILE* f = std::fopen(srt.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("1\n00:00:00,100 --> 00:00:00,400\nThe red harbour\n\n"
               "2\n00:00:00,500 --> 00:00:00,800\nA quiet street\n\n"
               "3\n00:00:00,900 --> 00:00:01,200\nBack to the red harbour\n\n"
               "4\n00:00:01,300 --> 00:00:01,600\nRed harbour lights\n\n",
               f);
    std::fclose(f);
    PlayerOpenConfig c = test::small_open_config();
    // The configuration borrows the characters of `srt`. That is a member and is not changed
    // afterwards, so the pointer stays valid for the whole test.
    c.subtitle_path = srt.c_str();
    ASSERT_TRUE(o.open(clip_path, c)) << o.stage() << " " << o.detail();
    s = o.s;
  }
  void TearDown() override { std::remove(srt.c_str()); }
  // Has grep count the lines holding the phrase, without regard to case, as an independent
  // reference for the player's own search. It counts lines and not occurrences, which agrees here
  // because no line holds the phrase twice. The phrase is set between single quotes and read as a
  // pattern, so pass plain words.
  uint32_t grep_count(const char* phrase) const {
    const std::string command = "grep -ci '" + std::string(phrase) + "' '" + srt + "'";
    std::FILE* p = ::popen(command.c_str(), "r");
    // A command that cannot be started, or whose output is not a number, gives 0, which fails the
    // comparison with 3 in the test.
    if (p == nullptr) return 0;
    unsigned n = 0;
    if (std::fscanf(p, "%u", &n) != 1) n = 0;
    ::pclose(p);
    return n;
  }
  std::string srt;
};

TEST_F(OnSidecar, FindSubtitleCountsTheMatchesGrepFinds) {
  ASSERT_EQ(grep_count("red harbour"), 3u);
  ASSERT_NE(s->cues.cues, nullptr);
  voice::CommandIntent find = record(ActionCode::FindSubtitle);
  const char* phrase = "red harbour";
  find.text = reinterpret_cast<const uint8_t*>(phrase);
  // The text is passed as bytes with a length, and the record holds only the pointer, so the
  // phrase must stay in place while the action runs.
  find.text_length = std::strlen(phrase);
  // The index counts from zero, so 1 is the second match. That is the third line of the sidecar,
  // since the second does not hold the phrase; it starts at 0.9 s, hence the seek target of
  // 9,000,000.
  find.index = 1;
  // Without the show-count flag a phrase match shows nothing.
  const Answer plain = run(s, find);
  EXPECT_EQ(plain.result, "Ok");
  EXPECT_EQ(plain.text, "");
  EXPECT_EQ(s->last_seek_target, 9'000'000);
  // Marking the search as coming from NextMatch is what brings up the count; the phrase and the
  // index stay the same as before.
  find.origin = ActionCode::NextMatch;
  const Answer counted = run(s, find);
  EXPECT_EQ(counted.result, "Ok");
  EXPECT_EQ(counted.text, "Match 2 of " + std::to_string(grep_count("red harbour")));
  EXPECT_EQ(s->status_note.icon, kStatusIconSubtitles);
  // Three matches give the indexes 0 to 2, so 7 is past the end and must be answered NotFound, not
  // wrapped round to an earlier match.
  find.index = 7;
  EXPECT_EQ(run(s, find).result, "NotFound");
}

}  // namespace
