// The command context of a session, the merged journal and the display size
// of a picture with a pixel aspect ratio, and the statistics panel's loop.
#include "engine/player/command_context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "engine/player/player_statistics.h"
#include "engine/player/track_select.h"
#include "engine/render/status_texts.h"
#include "tests/player/player_test_session.h"

using namespace media;
using namespace media::player;

namespace {

void remember_search(PlayerSession* s, const char* phrase) {
  voice::CommandMemory& m = s->command_memory;
  m.search_length = uint32_t(std::strlen(phrase));
  std::memcpy(m.search_text, phrase, m.search_length);
}

// The clip's three subtitle tracks each hold "One" and "Two"; only the shown
// track's cues count, and nothing counts while subtitles are off.
TEST(CommandContext, FillsTheStateAndCountsMatchesOfTheShownTrack) {
  const std::string path = test::player_clip("player", "tracks.mkv");
  if (!test::file_exists(path)) GTEST_SKIP() << "fixtures missing";
  test::Opened o;
  PlayerOpenConfig config = test::small_open_config();
  config.folder_index = 2;
  config.folder_remaining = 0;
  ASSERT_TRUE(o.open(path, config)) << o.stage();
  PlayerSession* s = o.s;
  s->paused = 1;
  s->readings.ui_position = 12'000'000;
  s->bookmarks.count = 0;
  bookmark_list_insert(&s->bookmarks, 5'000'000);

  remember_search(s, "one");
  voice::CommandContext c = player_command_context(s);
  EXPECT_EQ(c.has_subtitles, 0);
  EXPECT_EQ(c.search_matches, 0u);
  EXPECT_EQ(c.audio_tracks, 3u);  // the six-channel Opus track cannot play here
  EXPECT_EQ(c.subtitle_tracks, 3u);
  EXPECT_EQ(c.position, 12'000'000);
  EXPECT_EQ(c.paused, 1);
  EXPECT_EQ(c.seekable, 1);
  EXPECT_GT(c.duration, 19'000'000);
  EXPECT_EQ(c.has_previous_file, 2u);
  EXPECT_EQ(c.has_next_file, 0u);
  EXPECT_EQ(c.bookmarks, 1u);
  EXPECT_FLOAT_EQ(c.volume, 1.0f);

  const PlayerTrackEntry* first_text = nullptr;
  for (uint32_t i = 0; i < s->track_count && first_text == nullptr; ++i) {
    if (s->tracks[i].kind == 3) first_text = &s->tracks[i];
  }
  ASSERT_NE(first_text, nullptr);
  ASSERT_TRUE(player_select_subtitle_track(s, first_text->id));
  c = player_command_context(s);
  EXPECT_EQ(c.has_subtitles, 1);
  EXPECT_EQ(c.search_matches, 1u);
  remember_search(s, "nothing like it");
  EXPECT_EQ(player_command_context(s).search_matches, 0u);

  // A fix said last cannot be undone while the fixes keep no saved state.
  s->command_memory.complaint = 1;
  EXPECT_EQ(player_command_context(s).cure_undoable, 0);
}

// 10 presentation and 12 worker entries: the newest 16 by time, oldest
// first; on equal times the presentation entry counts as the later one.
TEST(MergedEvents, NewestSixteenOfBothLogsOldestFirst) {
  auto storage = std::make_unique<test::SessionStorage>();
  PlayerSession* s = player_session_init(storage->bytes, nullptr);
  for (uint32_t i = 0; i < 10; ++i) event_log_append(&s->presentation_log, 10 + 2 * i, kEventPause, 0, i, 0, 0);
  for (uint32_t i = 0; i < 12; ++i) event_log_append(&s->worker_log, 8 + 2 * i, kEventSeekApplied, 0, i, 0, 0);
  EventLogEntry out[kMergedEventEntries];
  ASSERT_EQ(player_merge_recent_events(s, out), 16u);
  // Newest first: 30 w, 28 p, 28 w, ... down to 14 p.
  EXPECT_EQ(out[15].time, 30);
  EXPECT_EQ(out[15].kind, kEventSeekApplied);
  EXPECT_EQ(out[14].time, 28);
  EXPECT_EQ(out[14].kind, kEventPause);
  EXPECT_EQ(out[13].kind, kEventSeekApplied);
  EXPECT_EQ(out[0].time, 14);
  EXPECT_EQ(out[0].kind, kEventPause);
  for (uint32_t i = 1; i < 16; ++i) EXPECT_LE(out[i - 1].time, out[i].time) << i;

  auto fresh = std::make_unique<test::SessionStorage>();
  PlayerSession* t = player_session_init(fresh->bytes, nullptr);
  event_log_append(&t->worker_log, 5, kEventUnderrun, 0, 0, 0, 0);
  EXPECT_EQ(player_merge_recent_events(t, out), 1u);
  EXPECT_EQ(out[0].time, 5);
}

TEST(DisplaySize, PixelAspectWidensOrHeightens) {
  struct Case {
    uint32_t w, h;
    uint32_t hs, vs;
    uint32_t out_w, out_h;
  } cases[] = {
      {720, 576, 16, 15, 768, 576},
      {720, 576, 8, 9, 720, 648},
      {720, 576, 1, 1, 720, 576},
      {720, 576, 0, 5, 720, 576},        // a zero term means square pixels
      {16000, 10, 2, 1, 16384, 10},      // capped
      {1, 1, 1, 3, 1, 3},
      {320, 240, 64, 45, 455, 240},      // 4:3 anamorphic PAL-wide, rounded
  };
  for (const Case& c : cases) {
    const uint64_t packed = uint64_t(c.vs) << 32 | c.hs;
    const uint64_t r = display_size_from_aspect(c.w, c.h, packed);
    EXPECT_EQ(uint32_t(r & 0xFFFFFFFFu), c.out_w) << c.w << "x" << c.h << " " << c.hs << ":" << c.vs;
    EXPECT_EQ(uint32_t(r >> 32), c.out_h) << c.w << "x" << c.h << " " << c.hs << ":" << c.vs;
  }
}

// The phrase self-test over the session's applier: a refused phrase marks
// the failure; an understood one fills the next record, at most five.
TEST(PhraseSelfTest, RecordsUnderstoodPhrasesAndStopsOnFailure) {
  auto storage = std::make_unique<test::SessionStorage>();
  PlayerSession* s = player_session_init(storage->bytes, nullptr);
  bookmark_list_insert(&s->bookmarks, 30'000'000);
  PhraseTestRecords r;
  phrase_test_records_init(&r);
  // No executor bound: every command is refused.
  selftest_run_phrase(s, &r, core::text_view("pause", 5), 0);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(r.step, kPhraseTestFailedStep);
  EXPECT_EQ(r.count, 0u);

  phrase_test_records_init(&r);
  voice::command_applier_init(
      &s->command_applier, [](void*, const voice::CommandIntent*) { return voice::CommandResult::Ok; }, s,
      &s->command_memory);
  for (uint32_t i = 0; i < 7; ++i) selftest_run_phrase(s, &r, core::text_view("pause", 5), 1);
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(r.count, kPhraseTestRecords);
  EXPECT_EQ(r.step, kPhraseTestRecords);
  EXPECT_EQ(r.records[0].action, uint8_t(voice::ActionCode::Pause));
  EXPECT_EQ(r.records[4].bookmark_time, 30'000'000);
  EXPECT_EQ(r.records[4].seek_generation, 1u);
}

}  // namespace

namespace {

// The statistics panel shows the A-B loop once both points are set, with
// its span and its turns; one point alone is no loop.
TEST(Diagnostics, TheLoopLineFollowsTheLoopState) {
  test::BareSession bare;
  PlayerSession* s = bare.s;
  s->duration = 600'000'000;
  render::StatsSnapshot snapshot{};
  char text[512];
  s->loop.state = 1;
  s->loop.a = 12'000'000;
  player_diagnostics(s, &snapshot);
  EXPECT_EQ(snapshot.loop_set, 0);
  EXPECT_EQ(std::string(text, render::stats_panel_text(&snapshot, text, sizeof text)).find("Loop"),
            std::string::npos);
  s->loop.state = 2;
  s->loop.b = 75'000'000;
  s->loop.wraps = 3;
  player_diagnostics(s, &snapshot);
  EXPECT_EQ(snapshot.loop_set, 1);
  EXPECT_EQ(snapshot.loop_start, 12'000'000);
  EXPECT_EQ(snapshot.loop_end, 75'000'000);
  EXPECT_EQ(snapshot.loop_turns, 3u);
  const std::string panel(text, render::stats_panel_text(&snapshot, text, sizeof text));
  EXPECT_NE(panel.find("Loop"), std::string::npos) << panel;
  EXPECT_NE(panel.find("3 turns"), std::string::npos) << panel;
}

}  // namespace
