// Track selection on an ffmpeg-made file: English AAC, two French AAC (the
// second the default), Spanish 6-channel Opus (not playable here) and
// English, French and German SubRip tracks, none of them the default.
#include "engine/player/track_select.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/player/player_test_session.h"

using namespace media;
using namespace media::player;
using media::voice::ActionCode;
using media::voice::CommandResult;

namespace {

// Every test in the fixture opens this one clip, so the track positions passed to nth below rely
// on the order of its streams.
std::string tracks_clip() { return test::player_clip("player", "tracks.mkv"); }

// Builds an intent that already counts as recognised, so a test drives player_cycle_track directly
// with no speech step. The language field is zeroed before the copy because strncpy, given three
// letters, writes no terminator of its own.
voice::CommandIntent record(ActionCode action, uint8_t mode, const char* language = "") {
  voice::CommandIntent r = voice::command_intent_fresh();
  r.action = action;
  r.result = CommandResult::Ok;
  r.track_mode = mode;
  std::memset(r.language, 0, sizeof r.language);
  std::strncpy(r.language, language, 3);
  return r;
}

// The n-th entry of a kind in the table.
const PlayerTrackEntry* nth(const PlayerSession* s, uint8_t kind, uint32_t n) {
  for (uint32_t i = 0; i < s->track_count; ++i) {
    // The && tests the kind first, so n falls only on entries of that kind. With n = 2 the first
    // two matches take it to 1 and 0 and the third is returned. Fewer matches end in nullptr.
    if (s->tracks[i].kind == kind && n-- == 0) return &s->tracks[i];
  }
  return nullptr;
}

uint64_t messages_posted(const PlayerSession* s) {
  // The counter is only compared with an earlier reading of itself, so whatever the open posted
  // does not disturb a test.
  return s->rings.messages.header->published_write.load(std::memory_order_acquire);
}

// Each test gets a newly opened session, so selections and notices made by one test never reach
// the next.
class TrackSelect : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::file_exists(tracks_clip())) GTEST_SKIP() << "fixtures missing: run tests/fixtures/make.sh";
    PlayerOpenConfig c = test::small_open_config();
    // The file's default audio is French, so asking for English gives every test a known start
    // that differs from the default.
    c.audio_language = "eng";
    ASSERT_TRUE(o.open(tracks_clip(), c)) << o.stage() << " " << o.detail();
    s = o.s;
    // The tests dereference what nth returns without a check. Requiring the fourth audio and the
    // third subtitle entry here stops a clip with fewer tracks before any test body runs.
    ASSERT_NE(nth(s, 2, 3), nullptr);
    ASSERT_NE(nth(s, 3, 2), nullptr);
  }
  std::string note() const { return std::string(s->status_note.text, s->status_note.length); }

  test::Opened o;
  // Borrowed from o, which must outlive every use of it.
  PlayerSession* s = nullptr;
};

TEST_F(TrackSelect, TheOpenLeavesEnglishAudioAndNoSubtitles) {
  EXPECT_EQ(s->current_audio_track_id, nth(s, 2, 0)->id);
  EXPECT_EQ(s->subtitle_track_id, kSubtitlesOff);
  EXPECT_NE(nth(s, 2, 3)->status, kTrackUsable);  // six-channel Opus
  EXPECT_STREQ(nth(s, 2, 3)->language, "spa");
}

TEST_F(TrackSelect, SubtitlesCycleThroughEveryTrackThenOff) {
  const uint32_t ids[3] = {nth(s, 3, 0)->id, nth(s, 3, 1)->id, nth(s, 3, 2)->id};
  // The French literal is split after \xA7 because a hex escape takes in every hex digit that
  // follows, and the "a" of "ais" is one.
  const char* labels[3] = {"Subtitles \xC2\xB7 English", "Subtitles \xC2\xB7 French (Fran\xC3\xA7" "ais)",
                           "Subtitles \xC2\xB7 German (Deutsch)"};
  // The second round shows that Next from the off state leads back to the first track.
  for (uint32_t round = 0; round < 2; ++round) {
    for (uint32_t i = 0; i < 3; ++i) {
      ASSERT_EQ(player_cycle_track(s, record(ActionCode::SelectSubtitles, voice::kTrackModeNext)), CommandResult::Ok);
      EXPECT_EQ(s->subtitle_track_id, ids[i]);
      // The bit is the track's index field, not its place among the subtitles: an index of 5 gives
      // 1 << 5 = 32. The cue store must carry the same mask, or the cues kept would not be those
      // of the track shown.
      EXPECT_EQ(s->shown_source_mask, 1u << nth(s, 3, i)->index);
      EXPECT_EQ(s->cues.track_mask.load(), s->shown_source_mask);
      // rfind with position 0 can match only at the start, so this is a prefix test and the notice
      // may go on after the label.
      EXPECT_EQ(note().rfind(labels[i], 0), 0u) << note();
      EXPECT_EQ(s->status_note.icon, kStatusIconSubtitles);
    }
    ASSERT_EQ(player_cycle_track(s, record(ActionCode::SelectSubtitles, voice::kTrackModeNext)), CommandResult::Ok);
    EXPECT_EQ(s->subtitle_track_id, kSubtitlesOff);
    EXPECT_EQ(s->shown_source_mask, 0u);
    EXPECT_EQ(note(), "Subtitles off");
  }
  // On again: the last track turned on, the German one.
  EXPECT_EQ(player_cycle_track(s, record(ActionCode::SelectSubtitles, voice::kTrackModeOn)), CommandResult::Ok);
  EXPECT_EQ(s->subtitle_track_id, ids[2]);
  EXPECT_EQ(player_cycle_track(s, record(ActionCode::SelectSubtitles, voice::kTrackModeOff)), CommandResult::Ok);
  EXPECT_EQ(s->subtitle_track_id, kSubtitlesOff);
  // A mode the subtitle side does not serve is rejected, not taken for Next or Off.
  EXPECT_EQ(player_cycle_track(s, record(ActionCode::SelectSubtitles, 7)), CommandResult::Rejected);
}

// Languages: the default of two usable tracks, the unplayable one, the
// absent one, and the subtitle side of SelectLanguage.
TEST_F(TrackSelect, LanguagesPickRefuseOrAreMissing) {
  // The rows run in order on one session and their selections add up: the first moves the audio to
  // French, the refusals leave it there, and the last adds German subtitles.
  struct Case {
    ActionCode action;
    const char* language;
    CommandResult result;
    const char* text;  // the notice's start
  } cases[] = {
      {ActionCode::SelectAudio, "fra", CommandResult::Ok, "Audio \xC2\xB7 French"},
      {ActionCode::SelectAudio, "spa", CommandResult::Unavailable, "Spanish audio cannot play here"},
      {ActionCode::SelectAudio, "deu", CommandResult::NotFound, "No German audio"},
      {ActionCode::SelectAudio, "xho", CommandResult::NotFound, "No xho audio"},
      {ActionCode::SelectSubtitles, "jpn", CommandResult::NotFound, "No Japanese subtitles"},
      {ActionCode::SelectLanguage, "spa", CommandResult::Unavailable, "Spanish audio cannot play here"},
      {ActionCode::SelectLanguage, "rus", CommandResult::NotFound, "No Russian audio or subtitles"},
      {ActionCode::SelectLanguage, "deu", CommandResult::Ok, "Subtitles \xC2\xB7 German"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    const uint32_t before = s->status_note.revision;
    EXPECT_EQ(player_cycle_track(s, record(c.action, voice::kTrackModeLanguage, c.language)), c.result);
    // A refusal raises the revision by exactly one, just as a success does, so every command here
    // brings one new notice.
    EXPECT_EQ(s->status_note.revision, before + 1);
    EXPECT_EQ(note().rfind(c.text, 0), 0u) << note();
    // Compares two booleans, so the refusal icon must appear on each failure and must be absent on
    // success.
    EXPECT_EQ(s->status_note.icon == kStatusIconRefusal, c.result != CommandResult::Ok);
  }
  EXPECT_EQ(s->current_audio_track_id, nth(s, 2, 2)->id);  // the default French track
  // SelectLanguage found no German audio and turned to the subtitles, which is why the audio
  // checked above is still French.
  EXPECT_EQ(s->subtitle_track_id, nth(s, 3, 2)->id);
}

// A switch posts one AudioTrack message with the decoder slot; the current
// track again posts nothing but shows its label; unknown and unplayable ids
// change nothing and say nothing.
TEST_F(TrackSelect, AudioSwitchesPostOnceAndCycle) {
  const uint64_t posted = messages_posted(s);
  const PlayerTrackEntry* english = nth(s, 2, 0);
  const uint32_t revision = s->status_note.revision;
  // Selecting the current track still returns true; only the message is left out.
  EXPECT_TRUE(player_select_audio_track(s, english->id));
  EXPECT_EQ(messages_posted(s), posted);
  EXPECT_EQ(s->status_note.revision, revision + 1);
  EXPECT_EQ(note().rfind("Audio \xC2\xB7 English \xC2\xB7 AAC stereo", 0), 0u) << note();
  EXPECT_EQ(s->status_note.icon, kStatusIconSound);

  EXPECT_FALSE(player_select_audio_track(s, 999));
  EXPECT_FALSE(player_select_audio_track(s, nth(s, 2, 3)->id));
  EXPECT_FALSE(player_select_subtitle_track(s, 999));
  // Direct selection fails silently, unlike player_cycle_track, which puts up a notice for a
  // language it cannot serve.
  EXPECT_EQ(s->status_note.revision, revision + 1);
  EXPECT_EQ(messages_posted(s), posted);

  // Next: French, the other French, then English again (Spanish cannot play).
  const uint32_t order[3] = {nth(s, 2, 1)->id, nth(s, 2, 2)->id, english->id};
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(player_cycle_track(s, record(ActionCode::SelectAudio, voice::kTrackModeNext)), CommandResult::Ok);
    EXPECT_EQ(s->current_audio_track_id, order[i]);
    // One message for each switch: posted + 1, + 2, then + 3 when the cycle passes over Spanish
    // and wraps to English.
    EXPECT_EQ(messages_posted(s), posted + i + 1);
  }
  // Audio has no off state, so the mode that subtitles accept is rejected here.
  EXPECT_EQ(player_cycle_track(s, record(ActionCode::SelectAudio, voice::kTrackModeOff)), CommandResult::Rejected);
  // A valid mode does not help an action that selects no track.
  EXPECT_EQ(player_cycle_track(s, record(ActionCode::Pause, voice::kTrackModeNext)), CommandResult::Rejected);
}

// One usable audio track: nothing to cycle to.
TEST(TrackSelectSingle, OneAudioTrackHasNoOther) {
  const std::string path = test::player_clip("player", "aac48.mkv");
  if (!test::file_exists(path)) GTEST_SKIP() << "fixtures missing";
  test::Opened o;
  ASSERT_TRUE(o.open(path, test::small_open_config())) << o.stage() << " " << o.detail();
  EXPECT_EQ(player_cycle_track(o.s, record(ActionCode::SelectAudio, voice::kTrackModeNext)), CommandResult::NotFound);
  EXPECT_STREQ(o.s->status_note.text, "No other audio track");
  // Turning subtitles on is NotFound when there is no track to turn on.
  EXPECT_EQ(player_cycle_track(o.s, record(ActionCode::SelectSubtitles, voice::kTrackModeOn)), CommandResult::NotFound);
}

}  // namespace
