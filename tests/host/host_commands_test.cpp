// The host executor and the command drain: one table of actions with their
// results and what they leave in the session, the seek's limits, and the
// result events of drained commands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/host/host_commands.h"
#include "tests/host/host_test_support.h"
#include "tests/host/pcm_media.h"

namespace media::test {
namespace {

using voice::ActionCode;
using voice::CommandResult;

// Builds an intent for the executor. The one value goes into both speed and volume, so a table
// column can feed either; other inputs such as track_mode, language, target or text are set by the
// caller on the returned intent.
voice::CommandIntent action(ActionCode code, float value = 0.0f) {
  voice::CommandIntent a = voice::command_intent_fresh();
  a.action = code;
  a.speed = value;
  a.volume = value;
  return a;
}

// The rows run in order on one session and each starts from what the row before it left. "Down
// from 4" gives 3.0 only because the refused 4.5 left the speed at 4.0, so a row that is moved or
// added can change the results expected after it.
TEST(HostCommands, ExecutorTable) {
  HostEngine host(host_config());
  ASSERT_EQ(host.open(fixture("host/h264_b16.mp4")), MEDIA_OK);
  core::HostSession* s = host.session();
  run_host(s, 0.2);
  struct Row {
    const char* name;
    ActionCode code;
    float value;
    CommandResult result;
    // 0 is free to mean "not checked" because no row expects a speed or zoom of 0.
    float speed, zoom;  // after the row; 0: not checked
  } rows[] = {
      {"speed 0.5", ActionCode::SpeedSet, 0.5f, CommandResult::Ok, 0.5f, 0},
      {"no step below 0.5", ActionCode::SpeedDown, 0, CommandResult::OutOfRange, 0.5f, 0},
      {"speed 0.25 is accepted", ActionCode::SpeedSet, 0.25f, CommandResult::Ok, 0.25f, 0},
      {"up from 0.25", ActionCode::SpeedUp, 0, CommandResult::Ok, 0.5f, 0},
      {"speed 4", ActionCode::SpeedSet, 4.0f, CommandResult::Ok, 4.0f, 0},
      {"no step above 4", ActionCode::SpeedUp, 0, CommandResult::OutOfRange, 4.0f, 0},
      {"speed 4.5", ActionCode::SpeedSet, 4.5f, CommandResult::OutOfRange, 4.0f, 0},
      {"down from 4", ActionCode::SpeedDown, 0, CommandResult::Ok, 3.0f, 0},
      {"zoom in", ActionCode::ZoomIn, 0, CommandResult::Ok, 0, 2.0f},
      {"zoom in", ActionCode::ZoomIn, 0, CommandResult::Ok, 0, 4.0f},
      {"zoom in", ActionCode::ZoomIn, 0, CommandResult::Ok, 0, 8.0f},
      {"zoom 8 stays", ActionCode::ZoomIn, 0, CommandResult::Ok, 0, 8.0f},
      {"zoom reset", ActionCode::ZoomReset, 0, CommandResult::Ok, 0, 1.0f},
      {"zoom 1 stays", ActionCode::ZoomOut, 0, CommandResult::Ok, 0, 1.0f},
      {"night needs sound", ActionCode::NightOn, 0, CommandResult::Unavailable, 0, 0},
      {"not in host mode", ActionCode::CompareOn, 0, CommandResult::Unavailable, 0, 0},
  };
  for (const Row& r : rows) {
    const voice::CommandIntent a = action(r.code, r.value);
    EXPECT_EQ(core::host_execute_action(s, &a), r.result) << r.name;
    // The speeds are compared exactly: 0.25, 0.5, 3 and 4 have exact float values, so no tolerance
    // is needed.
    if (r.speed != 0) {
      EXPECT_EQ(s->speed.load(), r.speed) << r.name;
    }
    if (r.zoom != 0) {
      EXPECT_EQ(s->view_zoom, r.zoom) << r.name;
    }
  }
  // Zooming in to 8 and back to 1 has not moved the view: 0.5 is the middle of the picture's
  // width.
  EXPECT_EQ(s->view_center_x, 0.5f);

  // Controls: a seek past the end lands on duration - 1; subtitles off
  // answers Ok without any; frame steps are not carried out.
  EXPECT_EQ(core::host_apply_control(s, MEDIA_CONTROL_SEEK, 1000.0), CommandResult::Ok);
  // No step runs between the seek and these checks, so they see what the seek itself left in the
  // session.
  EXPECT_EQ(s->position, s->duration - 1);
  // The exact count relies on this being the first seek the test makes after the open: no table
  // row seeks, so one added above would have to be counted here.
  EXPECT_EQ(s->seek_generation, 2u);
  EXPECT_EQ(s->hold_until_picture, 1u);
  EXPECT_EQ(core::host_apply_control(s, MEDIA_CONTROL_SUBTITLE_TRACK, -1.0), CommandResult::Ok);
  EXPECT_EQ(core::host_apply_control(s, MEDIA_CONTROL_FRAME_STEP, 1.0), CommandResult::Unavailable);
  EXPECT_EQ(core::host_apply_control(s, MEDIA_CONTROL_PAUSE, 1.0), CommandResult::Ok);
  EXPECT_EQ(s->paused, 1u);

  // An unknown duration limits a seek only from below.
  s->duration = 0;
  // Positions are in 100 ns, so this is 0.5 s; with a duration of 0 the target is kept as it is
  // instead of being cut to duration - 1.
  EXPECT_TRUE(core::host_seek(s, 5000000));
  EXPECT_EQ(s->position, 5000000);
  // A target below 0 is not refused: the seek answers true and lands on 0.
  EXPECT_TRUE(core::host_seek(s, -5));
  EXPECT_EQ(s->position, 0);

  const voice::CommandIntent snap = action(ActionCode::Snapshot);
  EXPECT_EQ(core::host_execute_action(s, &snap), CommandResult::Ok);
  EXPECT_EQ(s->snapshot_requested, 1u);
  EXPECT_STREQ(s->banner, "Snapshot");
}

// ffprobe's chapter starts in 100 ns.
std::vector<int64_t> ffprobe_chapter_starts(const std::string& path) {
  int status = 0;
  // The output format drops section wrappers and keys, leaving one bare number of seconds on each
  // line. The path stands in single quotes, so it must not contain one.
  const std::string out = run_command(
      "ffprobe -v error -show_entries chapter=start_time -of default=nw=1:nk=1 '" + path + "'", &status);
  // EXPECT, not ASSERT: ASSERT returns without a value and does not compile in a function that
  // returns one. The caller stops instead when too few starts come back.
  EXPECT_EQ(status, 0) << path;
  std::vector<int64_t> starts;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // A blank line would otherwise be parsed as a chapter at 0. Seconds become 100 ns units,
    // "1.000000" giving 10000000, and rounding keeps a product just below a whole number from
    // losing a unit.
    if (!line.empty()) starts.push_back(std::llround(std::strtod(line.c_str(), nullptr) * 1e7));
  }
  return starts;
}

// Steps through the chapters of an MP4 and a Matroska file and holds every landing position
// against ffprobe's starts, then repeats the steps with the chapters module switched off.
TEST(HostCommands, ChaptersAgainstFfprobe) {
  const voice::CommandIntent next = action(ActionCode::NextChapter), previous = action(ActionCode::PreviousChapter);
  for (const char* name : {"input/chapters.mp4", "host/chapters.mkv"}) {
    const std::vector<int64_t> starts = ffprobe_chapter_starts(fixture(name));
    // With fewer than two starts the loop over the later chapters would check nothing, so the test
    // stops here.
    ASSERT_GE(starts.size(), 2u) << name;
    HostEngine host(host_config());
    ASSERT_EQ(host.open(fixture(name)), MEDIA_OK) << name;
    core::HostSession* s = host.session();
    voice::CommandContext c;
    core::host_command_context(s, &c);
    EXPECT_EQ(c.chapters, starts.size()) << name;
    const voice::CommandIntent pause = action(ActionCode::Pause);
    ASSERT_EQ(core::host_execute_action(s, &pause), CommandResult::Ok);
    // 1.5 s in, the chapter at 1 s began less than 2 s ago: back to the start.
    ASSERT_TRUE(core::host_seek(s, 15000000));
    EXPECT_EQ(core::host_execute_action(s, &previous), CommandResult::Ok) << name;
    EXPECT_EQ(s->position, 0) << name;
    // The step back left the position at 0, so the first step forward lands on the second chapter
    // and the loop begins at index 1.
    for (size_t i = 1; i < starts.size(); ++i) {
      EXPECT_EQ(core::host_execute_action(s, &next), CommandResult::Ok) << name << " " << i;
      EXPECT_EQ(s->position, starts[i]) << name << " " << i;
    }
    EXPECT_EQ(core::host_execute_action(s, &next), CommandResult::OutOfRange) << name << ": after the last";
  }
  // Without the chapters module there are none to step through.
  MediaEngineConfig config = host_config();
  // Clears the chapters bit alone and leaves the other modules on. The loop above found chapters
  // in this same file, so the refusals below come from the missing module and not from the file.
  config.modules = MEDIA_MODULE_ALL & ~MEDIA_MODULE_CHAPTERS;
  HostEngine host(config);
  ASSERT_EQ(host.open(fixture("input/chapters.mp4")), MEDIA_OK);
  EXPECT_EQ(core::host_execute_action(host.session(), &next), CommandResult::OutOfRange);
  EXPECT_EQ(core::host_execute_action(host.session(), &previous), CommandResult::OutOfRange);
}

// A language names the embedded track: the one in it is shown alone, and a
// language the file has no subtitles in is not found (it toggled before).
TEST(HostCommands, SubtitlesByLanguage) {
  HostEngine host(host_config());
  ASSERT_EQ(host.open(fixture("player_modes/tracks.mp4")), MEDIA_OK);
  core::HostSession* s = host.session();
  // Turns a track id into the language the container gives it. An id that is not in the file, such
  // as -1 for no track, gives an empty string, which matches no row and shows up as a plain
  // mismatch.
  auto language_of = [&](int32_t track_id) {
    for (uint32_t i = 0; i < input::container_track_count(&s->reader); ++i) {
      const input::TrackInfo* t = input::container_track(&s->reader, i);
      // Takes exactly three characters, so the language field needs no terminator.
      if (t != nullptr && int32_t(t->track_id) == track_id) return std::string(t->language, 3);
    }
    return std::string();
  };
  voice::CommandIntent subs = action(ActionCode::SelectSubtitles);
  subs.track_mode = voice::kTrackModeLanguage;
  // The rows share one session: the last two expect "eng" because a language that is not found
  // must leave the second row's choice in place.
  struct Row {
    const char* language;
    CommandResult result;
    const char* shown;  // the language of the track shown after it
  } rows[] = {
      {"heb", CommandResult::Ok, "heb"},
      {"eng", CommandResult::Ok, "eng"},
      {"spa", CommandResult::NotFound, "eng"},  // Spanish is a sound track only
      {"deu", CommandResult::NotFound, "eng"},
  };
  for (const Row& r : rows) {
    // Four bytes are the three letters and their terminator.
    std::memcpy(subs.language, r.language, 4);
    EXPECT_EQ(core::host_execute_action(s, &subs), r.result) << r.language;
    EXPECT_EQ(s->subtitles.subtitles_on, 1u) << r.language;
    EXPECT_EQ(language_of(s->subtitles.current_track), r.shown) << r.language;
  }
}

// Two cues, at 1 to 2 s and 5 to 6 s, from a subtitle file beside the media. They serve the replay
// rows, the search by intent and by typed text, and the switching of subtitles off and on.
TEST(HostCommands, CuesReplayAndSearch) {
  const std::string srt = temp_path("cues.srt");
  const std::string text =
      "1\n00:00:01,000 --> 00:00:02,000\nhello there\n\n2\n00:00:05,000 --> 00:00:06,000\nthe second line\n";
  write_file(srt, std::vector<uint8_t>(text.begin(), text.end()));
  MediaEngineConfig config = host_config();
  // The configuration holds a bare pointer into srt, so the string has to stay alive and unchanged
  // while the configuration is in use.
  config.subtitle_path = srt.c_str();
  HostEngine host(config);
  ASSERT_EQ(host.open(fixture("host/long_60s.mov")), MEDIA_OK);
  // The file is gone once the open has succeeded, so no command below can depend on opening it
  // again.
  std::remove(srt.c_str());
  core::HostSession* s = host.session();
  const voice::CommandIntent pause = action(ActionCode::Pause), replay = action(ActionCode::ReplayCue);
  ASSERT_EQ(core::host_execute_action(s, &pause), CommandResult::Ok);
  // A replay goes to the start of the cue at the position, or of the last one before it if that
  // ended recently enough. The cue ending at 6 s is still found at 8.9 s but not at 9.1 s, and a
  // replay that finds nothing leaves the position alone.
  struct Row {
    int64_t at;
    CommandResult result;
    int64_t position;  // after the row
  } rows[] = {
      {5000000, CommandResult::NotFound, 5000000},   // before the first cue
      {15000000, CommandResult::Ok, 10000000},       // inside the first
      {89000000, CommandResult::Ok, 50000000},       // 2.9 s after the last cue's end
      {91000000, CommandResult::NotFound, 91000000}, // 3.1 s after
  };
  for (const Row& r : rows) {
    ASSERT_TRUE(core::host_seek(s, r.at));
    EXPECT_EQ(core::host_execute_action(s, &replay), r.result) << r.at;
    EXPECT_EQ(s->position, r.position) << r.at;
  }
  voice::CommandIntent find = action(ActionCode::FindSubtitle);
  const char phrase[] = "second";
  // The intent only points at the phrase and the length is given apart, 6 without the terminator.
  // The array must outlive the intent, which is used again at the end of the test.
  find.text = reinterpret_cast<const uint8_t*>(phrase);
  find.text_length = 6;
  EXPECT_EQ(core::host_execute_action(s, &find), CommandResult::Ok);
  EXPECT_EQ(s->position, 50000000);
  // Matches are counted from 0, so index 1 asks for a second one, and only the cue at 5 s contains
  // "second".
  find.index = 1;
  EXPECT_EQ(core::host_execute_action(s, &find), CommandResult::NotFound) << "one match only";
  // The typed command reaches the same executor and remembers the search.
  EXPECT_EQ(core::host_submit_text_command(s, "find hello", 10).result, CommandResult::Ok);
  EXPECT_EQ(s->position, 10000000);
  voice::CommandContext c;
  core::host_command_context(s, &c);
  // Only the first cue contains "hello", so the typed search leaves one match in the context.
  EXPECT_EQ(c.search_matches, 1u);

  voice::CommandIntent subs = action(ActionCode::SelectSubtitles);
  subs.track_mode = voice::kTrackModeOff;
  EXPECT_EQ(core::host_execute_action(s, &subs), CommandResult::Ok);
  EXPECT_EQ(s->subtitles.subtitles_on, 0u);
  // -1 stands for no track shown.
  EXPECT_EQ(s->subtitles.current_track, -1);
  subs.track_mode = voice::kTrackModeLanguage;  // neither off nor on: toggles
  EXPECT_EQ(core::host_execute_action(s, &subs), CommandResult::Ok);
  EXPECT_EQ(s->subtitles.subtitles_on, 1u);

  // Without cues every cue row has nothing to find.
  HostEngine plain(host_config());
  ASSERT_EQ(plain.open(fixture("host/tone_44100.mov")), MEDIA_OK);
  EXPECT_EQ(core::host_execute_action(plain.session(), &replay), CommandResult::NotFound);
  EXPECT_EQ(core::host_execute_action(plain.session(), &find), CommandResult::NotFound);
  // The same intent that toggled the subtitles on above finds nothing here, since there is no
  // subtitle track to turn on.
  EXPECT_EQ(core::host_execute_action(plain.session(), &subs), CommandResult::NotFound);
}

TEST(HostCommands, AudioTracksByLanguageAndByControl) {
  HostEngine host(host_config());
  ASSERT_EQ(host.open(fixture("host/two_languages.mov")), MEDIA_OK);
  core::HostSession* s = host.session();
  // The checks below read audio_entries[1], so the test stops if the file does not give two
  // entries.
  ASSERT_EQ(s->audio_entry_count, 2u);
  run_host(s, 0.2);
  voice::CommandIntent language = action(ActionCode::SelectLanguage);
  std::memcpy(language.language, "fra", 4);
  // The second pass asks for the track that is already chosen: it still answers Ok and shows the
  // banner again.
  for (int twice = 0; twice < 2; ++twice) {
    // The mark replaces the banner of the pass before, so the check below can only pass if this
    // pass wrote its own.
    std::strcpy(s->banner, "-");
    EXPECT_EQ(core::host_execute_action(s, &language), CommandResult::Ok) << twice;
    EXPECT_STREQ(s->banner, "Audio · French") << twice;
    EXPECT_EQ(s->audio_chosen, 1u);
    EXPECT_EQ(s->chosen_audio_track_id, s->audio_entries[1].track_id);
  }
  std::memcpy(language.language, "deu", 4);
  EXPECT_EQ(core::host_execute_action(s, &language), CommandResult::NotFound);
  // The next track wraps, without a banner.
  voice::CommandIntent next = action(ActionCode::SelectAudio);
  // The refused "deu" left entry 1 chosen, so the next of two entries is entry 0 again.
  next.track_mode = voice::kTrackModeNext;
  std::strcpy(s->banner, "-");
  EXPECT_EQ(core::host_execute_action(s, &next), CommandResult::Ok);
  EXPECT_EQ(s->audio_chosen, 0u);
  // The mark is still there, which shows that stepping to the next track wrote no banner.
  EXPECT_STREQ(s->banner, "-");
  // The sound of the chosen track keeps playing after the switch.
  const HostRun after = run_host(s, 0.3);
  EXPECT_EQ(after.last_result, core::kHostStepRunning);

  // Control op 8 names an audio entry of the track list by its id.
  const double second = s->audio_entries[1].track_id;
  EXPECT_EQ(core::host_apply_control(s, MEDIA_CONTROL_AUDIO_TRACK, second), CommandResult::Ok);
  EXPECT_EQ(s->audio_chosen, 1u);
  EXPECT_EQ(s->chosen_audio_track_id, s->audio_entries[1].track_id);
  // An id that no entry has is refused and the earlier choice stays.
  EXPECT_EQ(core::host_apply_control(s, MEDIA_CONTROL_AUDIO_TRACK, 99.0), CommandResult::NotFound);
  EXPECT_EQ(s->audio_chosen, 1u);

  // One sound track: no next one.
  ASSERT_EQ(host.open(fixture("host/tone_44100.mov")), MEDIA_OK);
  EXPECT_EQ(core::host_execute_action(s, &next), CommandResult::NotFound);
}

TEST(HostCommands, QuickFixesAndTheirUndo) {
  HostEngine host(host_config());
  core::HostSession* s = host.session();
  ASSERT_EQ(host.open(fixture("host/h264_b16.mp4")), MEDIA_OK);
  const voice::CommandIntent noise = action(ActionCode::CureNoise), muffled = action(ActionCode::CureMuffled),
                             undo = action(ActionCode::UndoCure);
  EXPECT_EQ(core::host_execute_action(s, &noise), CommandResult::Unavailable) << "no sound";

  ASSERT_EQ(host.open(fixture("host/tone_44100.mov")), MEDIA_OK);
  // The new file has sound, so what is refused now is only the missing fix, with a different
  // result from the file without sound.
  EXPECT_EQ(core::host_execute_action(s, &undo), CommandResult::NoContext) << "nothing to undo";
  // Said, the fix is remembered as the last complaint, which the context
  // offers for undoing.
  EXPECT_EQ(core::host_submit_text_command(s, "too noisy", 9).result, CommandResult::Ok);
  // The noise fix sets one hum notch and takes at least 6 dB off band 0; the undo below must bring
  // both back to 0.
  EXPECT_EQ(s->hum_notches.load(), 1u);
  EXPECT_LE(s->eq_gain_db[0].load(), -6.0f);
  EXPECT_STREQ(s->banner, player::quick_fix_status_text(54));
  voice::CommandContext c;
  core::host_command_context(s, &c);
  EXPECT_EQ(c.cure_undoable, 1u);
  EXPECT_EQ(core::host_execute_action(s, &undo), CommandResult::Ok);
  EXPECT_STREQ(s->banner, "Settings put back");
  EXPECT_EQ(s->hum_notches.load(), 0u);
  EXPECT_EQ(s->eq_gain_db[0].load(), 0.0f);
  // This fix goes straight to the executor and not through typed text, and it can be undone all
  // the same.
  EXPECT_EQ(core::host_execute_action(s, &muffled), CommandResult::Ok);
  EXPECT_EQ(s->eq_gain_db[6].load(), 4.0f);
  EXPECT_EQ(s->dialogue_level.load(), 2u);
  EXPECT_EQ(core::host_execute_action(s, &undo), CommandResult::Ok);
  EXPECT_EQ(s->eq_gain_db[6].load(), 0.0f);
  EXPECT_EQ(s->dialogue_level.load(), 0u);
  // An undo uses up what it takes back, so a second one in a row has nothing left.
  EXPECT_EQ(core::host_execute_action(s, &undo), CommandResult::NoContext);
}

// A seek after a fix makes the jump the thing "undo" takes back: the fix
// stays, and the context no longer offers it.
TEST(HostCommands, UndoAfterAFixAndASeekTakesBackTheSeek) {
  HostEngine host(host_config());
  core::HostSession* s = host.session();
  ASSERT_EQ(host.open(fixture("host/tone_44100.mov")), MEDIA_OK);
  run_host(s, 0.1);
  ASSERT_EQ(core::host_submit_text_command(s, "too noisy", 9).result, CommandResult::Ok);
  ASSERT_EQ(s->hum_notches.load(), 1u);
  voice::CommandIntent seek = action(ActionCode::SeekAbsolute);
  seek.target = 6000000;
  // Has to be read before the seek, which replaces the position. It is the media time at the last
  // step, the place the undo must return to.
  const int64_t before = core::host_media_time(s, s->last_host_time);
  ASSERT_EQ(core::host_execute_action(s, &seek), CommandResult::Ok);
  voice::CommandContext c;
  core::host_command_context(s, &c);
  EXPECT_EQ(c.cure_undoable, 0u);
  // The call returns the intent that was carried out, so the typed "undo" comes back as an
  // absolute seek with the old position as its target.
  const voice::CommandIntent undo = core::host_submit_text_command(s, "undo", 4);
  EXPECT_EQ(undo.action, ActionCode::SeekAbsolute);
  EXPECT_EQ(undo.result, CommandResult::Ok);
  EXPECT_EQ(undo.target, before);
  EXPECT_EQ(s->position, before);
  EXPECT_EQ(s->hum_notches.load(), 1u) << "the fix stays";
}

// Puts one command into the ring the way a host does: reserve a slot, fill it, commit it. The
// tests here pass either text with op 0 or an empty text with a control op. The ASSERT leaves only
// this helper, not the test that called it.
void queue(core::EngineHandle* e, uint32_t token, const char* text, uint32_t op, double value) {
  auto* c = static_cast<core::QueuedCommand*>(core::spsc_ring_reserve(&e->host_commands));
  ASSERT_NE(c, nullptr);
  // Ring slots are used again, so whatever an earlier command left in this one is cleared first.
  std::memset(c, 0, sizeof *c);
  std::snprintf(c->text, sizeof c->text, "%s", text);
  // Measured on the stored copy, so the length still agrees with the text if snprintf had to cut
  // it.
  c->text_length = static_cast<uint32_t>(std::strlen(text));
  c->token = token;
  c->control_op = op;
  c->control_value = value;
  // The commit comes last because it hands the slot to the reader; a field written after it could
  // be missed.
  core::spsc_ring_commit(&e->host_commands);
}

TEST(HostCommands, DrainAnswersEachCommandWithAnEvent) {
  HostEngine host(host_config());
  ASSERT_EQ(host.open(fixture("host/h264_b16.mp4")), MEDIA_OK);
  core::EngineHandle* e = host.engine;
  queue(e, 1, "pause", 0, 0);
  queue(e, 2, "", MEDIA_CONTROL_FRAME_STEP, 1);
  queue(e, 3, "blorp zzz", 0, 0);
  // Six volume commands bring the queue to nine, one more than a single drain takes.
  for (uint32_t t = 4; t <= 9; ++t) queue(e, t, "", MEDIA_CONTROL_VOLUME, 0.5);
  core::host_drain_commands(e);
  EXPECT_EQ(e->commands_seen, 8u);
  // The two refused are the frame step, token 2, and the text that is no command, token 3. Refused
  // commands still count as seen.
  EXPECT_EQ(e->commands_refused, 2u);
  EXPECT_EQ(e->host.paused, 1u);
  EXPECT_EQ(e->host.volume.load(), 0.5f);
  EXPECT_EQ(core::spsc_ring_count(&e->host_commands), 1u) << "the ninth waits for the next step";
  // Events come out in the order the commands went in, each with its command's token.
  for (uint32_t t = 1; t <= 8; ++t) {
    const auto* event = static_cast<const core::EventSlot*>(core::spsc_ring_peek(&e->host_events));
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->kind, 5u);
    EXPECT_EQ(event->token, t);
    // The condition groups as (t == 2 || t == 3) ? 1 : 0.
    EXPECT_EQ(event->failed_or_refused, t == 2 || t == 3 ? 1u : 0u) << t;
    // Peeking leaves the event in the ring and points into its slot, so the pop comes after the
    // last use of event.
    core::spsc_ring_pop(&e->host_events);
  }
  core::host_drain_commands(e);
  EXPECT_EQ(core::spsc_ring_count(&e->host_commands), 0u);
  // The counter runs on across drains: 8 from the first and 1 from the second.
  EXPECT_EQ(e->commands_seen, 9u);
}

}  // namespace
}  // namespace media::test
