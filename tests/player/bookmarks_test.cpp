// Bookmarks and the resume table: the list's rules and the player's answers
// with their notices on a session whose position is set by hand (paused,
// so the position is the last picture's time), the resume rules on tables
// built here, and a resume carried across two opens of a real file.
#include "engine/player/bookmarks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "engine/base/file_identity.h"
#include "tests/player/player_test_session.h"

using namespace media;
using namespace media::player;
using media::voice::CommandResult;

namespace {

constexpr int64_t kSecond = 10'000'000;

class Bookmarks : public ::testing::Test {
 protected:
  void SetUp() override {
    s->seekable = 1;
    s->paused = 1;
    s->duration = 600 * kSecond;
  }
  void at(int64_t t) { s->readings.ui_position = t; }
  std::string note() const { return std::string(s->status_note.text, s->status_note.length); }

  std::unique_ptr<test::SessionStorage> storage{new test::SessionStorage};
  PlayerSession* s = player_session_init(storage->bytes, nullptr);
};

// A mark within 0.5 s of another answers that one and adds nothing.
TEST(BookmarkList, InsertMergesWithinHalfASecondAndStaysSorted) {
  BookmarkList l;
  bookmark_list_init(&l);
  struct Step {
    int64_t position;
    int32_t index;
    uint32_t count;
  } steps[] = {
      {10 * kSecond, 0, 1},
      {104 * kSecond / 10, 0, 1},      // 10.4 s merges into 10.0 s
      {105 * kSecond / 10, 0, 1},      // exactly 0.5 s away still merges
      {106 * kSecond / 10, 1, 2},      // 10.6 s is a second mark
      {5 * kSecond, 0, 3},             // earlier marks move the others up
      {-1, -1, 3},
  };
  for (const Step& st : steps) {
    EXPECT_EQ(bookmark_list_insert(&l, st.position), st.index) << st.position;
    EXPECT_EQ(l.count, st.count) << st.position;
  }
  EXPECT_EQ(l.positions[1], 10 * kSecond);
  EXPECT_EQ(l.positions[2], 106 * kSecond / 10);
  // Full at 32: a 33rd distinct mark is refused, a merging one still answers.
  for (int64_t i = 0; l.count < kBookmarkCapacity; ++i) bookmark_list_insert(&l, (100 + i) * kSecond);
  EXPECT_EQ(bookmark_list_insert(&l, 500 * kSecond), -1);
  EXPECT_EQ(bookmark_list_insert(&l, 5 * kSecond + 1), 0);
  for (uint32_t i = 1; i < l.count; ++i) EXPECT_LT(l.positions[i - 1], l.positions[i]);
}

TEST(BookmarkList, NextAndPreviousKeepTheirMargins) {
  BookmarkList l;
  bookmark_list_init(&l);
  bookmark_list_insert(&l, 10 * kSecond);
  bookmark_list_insert(&l, 20 * kSecond);
  struct Case {
    int64_t position;
    int32_t next, previous;
  } cases[] = {
      {10 * kSecond - kBookmarkNextLead, 1, -1},      // exactly 0.25 s before: skipped
      {10 * kSecond - kBookmarkNextLead - 1, 0, -1},
      {11 * kSecond, 1, -1},                           // exactly 1 s after: skipped
      {11 * kSecond + 1, 1, 0},
      {25 * kSecond, -1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bookmark_list_next(&l, c.position), c.next) << c.position;
    EXPECT_EQ(bookmark_list_previous(&l, c.position), c.previous) << c.position;
  }
}

TEST(BookmarkList, LoadStopsAtTheFirstBadValueAndExportZeroesTheRest) {
  const int64_t values[] = {1, 5, 9, 9, 12};
  BookmarkList l;
  bookmark_list_load(&l, 5, values);
  EXPECT_EQ(l.count, 3u);
  const int64_t negative[] = {3, -1, 7};
  bookmark_list_load(&l, 3, negative);
  EXPECT_EQ(l.count, 1u);
  int64_t many[40];
  for (int i = 0; i < 40; ++i) many[i] = i;
  bookmark_list_load(&l, 40, many);
  EXPECT_EQ(l.count, 32u);
  bookmark_list_load(&l, 2, values);
  int64_t out[kBookmarkCapacity];
  uint32_t count = 99;
  bookmark_list_export(&l, &count, out);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(out[1], 5);
  for (uint32_t i = 2; i < kBookmarkCapacity; ++i) EXPECT_EQ(out[i], 0);
}

TEST(BookmarkList, TicksAreFractionsOfTheDuration) {
  EXPECT_EQ(timeline_fraction16(0, 100), 1);
  EXPECT_EQ(timeline_fraction16(100, 100), 65535);
  EXPECT_EQ(timeline_fraction16(200, 100), 65535);
  EXPECT_EQ(timeline_fraction16(-5, 100), 1);
  EXPECT_EQ(timeline_fraction16(50, 100), 32768);
  EXPECT_EQ(timeline_fraction16(50, 0), 0);
  BookmarkList l;
  bookmark_list_init(&l);
  bookmark_list_insert(&l, 0);
  bookmark_list_insert(&l, 50 * kSecond);
  bookmark_list_insert(&l, 100 * kSecond);
  uint32_t words[16];
  bookmark_ticks(&l, 100 * kSecond, words);
  EXPECT_EQ(words[0], 1u | 32768u << 16);
  EXPECT_EQ(words[1], 65535u);
  EXPECT_EQ(words[2], 0u);
  bookmark_ticks(&l, 0, words);
  EXPECT_EQ(words[0], 0u);
}

TEST_F(Bookmarks, AddShowsNumberAndTimeOrTheMerge) {
  at(42 * kSecond);
  EXPECT_EQ(bookmark_add(s), CommandResult::Ok);
  EXPECT_EQ(note(), "Bookmarked 1 \xC2\xB7 0:42.0");
  EXPECT_EQ(s->status_note.hold, 1.5f);
  at(10 * kSecond);
  EXPECT_EQ(bookmark_add(s), CommandResult::Ok);
  EXPECT_EQ(note(), "Bookmarked 1 \xC2\xB7 0:10.0");
  at(104 * kSecond / 10);
  EXPECT_EQ(bookmark_add(s), CommandResult::Ok);
  EXPECT_EQ(note(), "Already bookmark 1 \xC2\xB7 0:10.0");
  EXPECT_EQ(s->bookmarks.count, 2u);
  // The log has the add with its number and time; the ticks follow the list.
  EventLogEntry e[4];
  ASSERT_EQ(event_log_read_recent(&s->presentation_log, e, 4, nullptr), 3u);
  EXPECT_EQ(e[2].kind, kEventBookmark);
  EXPECT_EQ(e[2].sub, 1);
  EXPECT_EQ(e[2].value, 1u);
  EXPECT_EQ(int64_t(e[2].arg1), 10 * kSecond);
  // The ticks are the dock's own list, and the dock shows itself with them.
  EXPECT_EQ(s->view.bookmarks.words[0], uint32_t(timeline_fraction16(10 * kSecond, s->duration)) |
                                            uint32_t(timeline_fraction16(42 * kSecond, s->duration)) << 16);
  EXPECT_EQ(s->view.bookmarks.words[1], 0u);
  EXPECT_EQ(s->view.dock.has_activity, 1);
  EXPECT_GT(s->view.dock.last_activity, 0);

  for (int64_t i = 0; s->bookmarks.count < 32; ++i) {
    at((100 + i) * kSecond);
    ASSERT_EQ(bookmark_add(s), CommandResult::Ok);
  }
  at(500 * kSecond);
  EXPECT_EQ(bookmark_add(s), CommandResult::OutOfRange);
  EXPECT_EQ(note(), "Bookmarks \xC2\xB7 32 is the most");
  s->seekable = 0;
  EXPECT_EQ(bookmark_add(s), CommandResult::Unavailable);
  EXPECT_EQ(note(), "Bookmarks \xC2\xB7 this media cannot seek");
  EXPECT_EQ(s->status_note.icon, kStatusIconRefusal);
}

TEST_F(Bookmarks, GotoAndNextRefuseWithTheirTexts) {
  at(0);
  EXPECT_EQ(bookmark_next(s), CommandResult::NoContext);
  EXPECT_EQ(note(), "No bookmarks yet \xC2\xB7 B adds one");
  EXPECT_EQ(bookmark_goto(s, 3), CommandResult::NoContext);
  for (int64_t t : {10, 20, 30, 40, 50}) {
    at(t * kSecond);
    bookmark_add(s);
  }
  at(0);
  EXPECT_EQ(bookmark_goto(s, 7), CommandResult::OutOfRange);
  EXPECT_EQ(note(), "No such bookmark");
  at(55 * kSecond);
  EXPECT_EQ(bookmark_goto(s, 0), CommandResult::NotFound);  // 0 is next: none after 55 s
  EXPECT_EQ(note(), "No bookmark after this");
  bookmark_show_status(s, "Bookmark ", 2, 834 * kSecond / 10);
  EXPECT_EQ(note(), "Bookmark 2 of 5 \xC2\xB7 1:23.4");
}

TEST(ResumeTable, FindStopsAtTheFirstEntryOfTheId) {
  auto t = std::make_unique<ResumeTable>();
  std::memset(t.get(), 0, sizeof *t);
  t->entries[3] = ResumeEntry{7, 100, 0, 0, 0, 0, 1, 0, {}};
  t->entries[9] = ResumeEntry{7, 200, 0, 0, 0, 0, 2, 0, {}};
  EXPECT_EQ(resume_find(t.get(), 7, 100), &t->entries[3]);
  EXPECT_EQ(resume_find(t.get(), 7, 200), nullptr);
  EXPECT_EQ(resume_find(t.get(), 0, 0), nullptr);
  EXPECT_EQ(resume_find(t.get(), 8, 100), nullptr);
}

TEST(ResumeTable, PositionSkipsTheFirst15AndTheLast60Seconds) {
  struct Case {
    int64_t position, duration, answer;
  } cases[] = {
      {150'000'000, 6000 * kSecond, 0},
      {150'000'001, 6000 * kSecond, 150'000'001},
      {541 * kSecond, 600 * kSecond, 0},        // 9:01 of 10:00
      {539 * kSecond, 600 * kSecond, 539 * kSecond},
      {540 * kSecond, 600 * kSecond, 0},        // exactly 60 s before the end
      {541 * kSecond, 0, 541 * kSecond},        // unknown duration
      {541 * kSecond, -1, 541 * kSecond},
  };
  for (const Case& c : cases) {
    ResumeEntry e{};
    e.position = c.position;
    e.duration = c.duration;
    EXPECT_EQ(resume_position(&e), c.answer) << c.position << " of " << c.duration;
  }
}

TEST(ResumeTable, StoreReplacesTheLeastRecentlyUsedAndRenumbers) {
  auto t = std::make_unique<ResumeTable>();
  std::memset(t.get(), 0, sizeof *t);
  for (uint64_t i = 0; i < kResumeEntries; ++i) {
    ResumeEntry e{};
    e.media_id = 100 + i;
    resume_store(t.get(), &e);
    EXPECT_EQ(e.last_use, i + 1);
  }
  // The same id goes back into its own entry.
  ResumeEntry again{};
  again.media_id = 100;
  again.position = 5;
  resume_store(t.get(), &again);
  EXPECT_EQ(t->entries[0].position, 5);
  EXPECT_EQ(t->entries[0].last_use, 65u);
  // A new id replaces the smallest stamp: entry 1 (stamp 2).
  ResumeEntry fresh{};
  fresh.media_id = 500;
  fresh.bookmark_count = 40;  // normalised: at most 32, strictly increasing
  for (uint32_t i = 0; i < kResumeBookmarks; ++i) fresh.bookmarks[i] = i < 3 ? int64_t(i) + 1 : 0;
  resume_store(t.get(), &fresh);
  EXPECT_EQ(t->entries[1].media_id, 500u);
  EXPECT_EQ(t->entries[1].bookmark_count, 3u);
  EXPECT_EQ(t->use_counter, 66u);

  // At the end of the counter the 64 stamps become 1..64, in their order, and
  // the stored entry gets 65.
  for (uint32_t i = 0; i < kResumeEntries; ++i) t->entries[i].last_use = 0xFFFFFFF0u - 2 * i;
  t->use_counter = 0xFFFFFFFFu;
  ResumeEntry last{};
  last.media_id = 900;
  resume_store(t.get(), &last);
  EXPECT_EQ(last.last_use, 65u);
  EXPECT_EQ(t->entries[63].media_id, 900u);  // the smallest stamp before renumbering
  EXPECT_EQ(t->entries[63].last_use, 65u);
  EXPECT_EQ(t->entries[62].last_use, 2u);
  EXPECT_EQ(t->entries[0].last_use, 64u);
  EXPECT_EQ(t->use_counter, 65u);

  ResumeEntry none{};
  resume_store(t.get(), &none);
  EXPECT_EQ(t->use_counter, 65u);
}

TEST_F(Bookmarks, BannerForAFolderOrAResumedFile) {
  std::strcpy(s->title, "Holiday");
  struct Case {
    uint32_t before, after;
    int64_t resumed;
    const char* text;  // null: no banner
  } cases[] = {
      {2, 2, 83 * kSecond, "3 of 5 \xC2\xB7 Holiday \xC2\xB7 from 1:23"},
      {0, 4, 0, "1 of 5 \xC2\xB7 Holiday"},
      {0, 0, 83 * kSecond, "Resuming at 1:23 \xC2\xB7 Home: from the start"},
      {0, 0, 3723 * kSecond, "Resuming at 1:02:03 \xC2\xB7 Home: from the start"},
      {0, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    s->config.folder_index = c.before;
    s->config.folder_remaining = c.after;
    const uint32_t revision = s->status_note.revision;
    player_show_resume_banner(s, c.resumed);
    if (c.text == nullptr) {
      EXPECT_EQ(s->status_note.revision, revision);
      continue;
    }
    EXPECT_EQ(note(), c.text);
    EXPECT_EQ(s->status_note.hold, 3.0f);
  }
  char text[16] = "";
  append_clock_text(text, sizeof text, 7 * kSecond);
  EXPECT_STREQ(text, "0:07");
  text[0] = '\0';
  append_clock_text(text, sizeof text, 0);
  EXPECT_STREQ(text, "0:00");
}

// A table carried across two opens of one file: the first run's end stores
// position, bookmarks and subtitles off; the second open finds them.
TEST(ResumeAcrossOpens, PositionBookmarksAndSubtitlesComeBack) {
  const std::string path = test::player_clip("player", "tracks.mkv");
  if (!test::file_exists(path)) GTEST_SKIP() << "fixtures missing";
  auto table = std::make_unique<ResumeTable>();
  std::memset(table.get(), 0, sizeof *table);
  PlayerOpenConfig config = test::small_open_config();
  config.resume_table = table.get();
  {
    test::Opened o;
    ASSERT_TRUE(o.open(path, config)) << o.stage();
    EXPECT_EQ(o.s->resume_found, 0);
    o.s->paused = 1;
    o.s->readings.ui_position = 16 * kSecond;
    ASSERT_EQ(bookmark_add(o.s), CommandResult::Ok);
    o.s->readings.ui_position = 17 * kSecond;
    ASSERT_EQ(bookmark_add(o.s), CommandResult::Ok);
    o.s->subtitle_track_id = kResumeSubtitlesOff;
    EXPECT_TRUE(player_resume_store(o.s));
    EXPECT_EQ(o.s->resume_stored, 1);
  }
  uint64_t id = 0, size = 0;
  ASSERT_TRUE(core::media_file_identity(path.c_str(), &id, &size));
  const ResumeEntry* e = resume_find(table.get(), id, size);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->position, 17 * kSecond);
  EXPECT_EQ(e->bookmark_count, 2u);
  EXPECT_GT(e->duration, 0);
  test::Opened o;
  ASSERT_TRUE(o.open(path, config)) << o.stage();
  EXPECT_EQ(o.s->resume_found, 1);
  EXPECT_EQ(o.s->bookmarks.count, 2u);
  EXPECT_EQ(o.s->bookmarks.positions[1], 17 * kSecond);
  EXPECT_EQ(o.s->subtitle_track_id, kResumeSubtitlesOff);
  EXPECT_EQ(o.s->subtitles_from_resume, 1);
  // The 2 s clip: the position is past the end, so the run would start over
  // unless the duration were unknown.
  EXPECT_EQ(player_resume_target(o.s), 0);
}

}  // namespace
