// Chapters and scene marks: the index's insertion and navigation rules, the
// scene build on synthetic lists, the step texts and journal, the executor's
// rows and the chapter gesture, and the build
// at open against ffprobe's chapters and a Python oracle of the marks.
#include "engine/player/chapter_index.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/player/action_executor.h"
#include "engine/player/player_controls.h"
#include "engine/player/player_session.h"
#include "tests/player/player_test_session.h"

using namespace media;
using namespace media::player;
using voice::CommandResult;

namespace {

// Index times count 100 ns ticks, so one second is 10,000,000. The tolerances further down use the
// same unit: 10,000 is 1 ms and 100,000 is 10 ms.
constexpr int64_t kSecond = 10000000;

// The duration is set after the construct call, straight into the field. A duration of 0 means no
// known end: the tests below then add chapters at any non-negative time, while a set duration
// refuses times at or past it.
std::unique_ptr<ChapterIndex> fresh_index(int64_t duration = 0) {
  auto index = std::make_unique<ChapterIndex>();
  chapter_index_construct(index.get());
  index->duration = duration;
  return index;
}

// The view is built from the string's own pointer and length. A temporary made from a literal
// lives until the end of the full expression, which covers the call the view is passed to.
core::TextView view_of(const std::string& s) { return core::text_view(s.data(), s.size()); }

// Collects standard output only; standard error is included when the command itself redirects it.
// The exit status is dropped and a failed start gives an empty string, so callers must judge
// success by the content.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

std::string fixture(const char* name) { return test::player_clip("player_chapters", name); }

PlayerOpenConfig chapters_config() {
  PlayerOpenConfig c = test::small_open_config();
  c.module_mask |= 16;  // the chapters module
  return c;
}

// One chapter as ffprobe reports it. The title stays empty when the chapter has no title tag.
struct ProbedChapter {
  int64_t start;  // 100 ns
  std::string title;
};

// ffprobe's chapters: start_time (seconds) and the title tag.
std::vector<ProbedChapter> probe_chapters(const std::string& path) {
  // Without the section wrappers ffprobe prints plain key=value lines, with tags as TAG:title=.
  // The parser below relies on that form and on a chapter's start time coming before its title.
  const std::string out = run_command("ffprobe -v error -show_entries chapter=start_time:chapter_tags=title -of "
                                      "default=noprint_wrappers=1 '" + path + "'");
  std::vector<ProbedChapter> chapters;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    // The last line may lack a newline; it then ends at the end of the output, and the step to end
    // + 1 stops the loop.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.rfind("start_time=", 0) == 0) {
      // Adding 0.5 before the cast rounds to the nearest tick: 1.5 s becomes 15,000,000 even if
      // the double product falls slightly below it.
      chapters.push_back({int64_t(std::stod(line.substr(11)) * kSecond + 0.5), ""});
    } else if (line.rfind("TAG:title=", 0) == 0 && !chapters.empty()) {
      // A title belongs to the chapter opened last, which is why a title line before any start
      // time is ignored.
      chapters.back().title = line.substr(10);
    }
  }
  return chapters;
}

// ---- the index --------------------------------------------------------------

TEST(ChapterIndex, TitlesKeepWholePrintableCharacters) {
  // A title holds at most 55 bytes and is cut at the first character that does not fit. Here 54
  // letters fit, the two-byte character would make 56, and the letters after it are dropped as
  // well, not moved up into the free byte.
  const std::string seventy = std::string(54, 'a') + "\xC3\xA9" + std::string(14, 'b');  // 70 bytes
  struct Case {
    std::string in;
    std::string kept;
  } cases[] = {
      {"Plain title", "Plain title"},
      {"Tab\there", "Tabhere"},
      {"Del\x7F and \x1B escape", "Del and  escape"},
      {seventy, std::string(54, 'a')},  // the two-byte character would reach byte 56
      {std::string(53, 'a') + "\xC3\xA9", std::string(53, 'a') + "\xC3\xA9"},  // 55 bytes fit
      {"Bad \xFF byte", ""},
      {"Cut \xC3", ""},
      {"", ""},
  };
  int64_t t = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Each case gets its own index, so its title is found at chapters[0] whatever the other cases
    // did.
    auto index = fresh_index();
    // The add succeeds even where the title ends up empty: a bad title costs the chapter its name,
    // not its place.
    ASSERT_TRUE(chapter_add(index.get(), t, view_of(c.in)));
    EXPECT_EQ(std::string(index->chapters[0].title), c.kept);
    t += kSecond;
  }
}

TEST(ChapterIndex, AddRefusesFullEqualAndOutsideTimes) {
  auto index = fresh_index(300 * kSecond);
  EXPECT_FALSE(chapter_add(index.get(), -1, view_of("x")));
  // The duration is an exclusive end, so a chapter at exactly 300 s is refused.
  EXPECT_FALSE(chapter_add(index.get(), 300 * kSecond, view_of("at the duration")));
  EXPECT_TRUE(chapter_add(index.get(), 20 * kSecond, view_of("b")));
  // Added after the later chapter on purpose: the index keeps itself sorted by time, and the title
  // moves along with its time, so "b" is found at position 1 below.
  EXPECT_TRUE(chapter_add(index.get(), 10 * kSecond, view_of("a")));
  EXPECT_FALSE(chapter_add(index.get(), 10 * kSecond, view_of("again")));
  EXPECT_EQ(index->chapter_count, 2u);
  EXPECT_EQ(index->chapters[0].time, 10 * kSecond);
  EXPECT_STREQ(index->chapters[1].title, "b");

  auto many = fresh_index();
  // The index holds 256 chapters. The add with i = 256 is the first refused, and it must leave the
  // count and the last entry, "c255", as they were.
  for (int i = 0; i < 257; ++i) {
    const std::string title = "c" + std::to_string(i);
    EXPECT_EQ(chapter_add(many.get(), int64_t(i) * kSecond, view_of(title)), i < 256) << i;
  }
  EXPECT_EQ(many->chapter_count, 256u);
  EXPECT_STREQ(many->chapters[255].title, "c255");
}

// Going back depends on how far playback is into the current chapter: early on it goes to the
// chapter before, later to the current one's start. The comments in the table count chapters from
// 1, the expected values are indices from 0. At 122 s the current index is 2, only 2 s in, so
// previous gives index 1; at 124 s it gives index 2 itself.
TEST(ChapterIndex, NavigationRules) {
  auto index = fresh_index();
  for (int64_t t : {0ll, 60ll, 120ll, 180ll}) ASSERT_TRUE(chapter_add(index.get(), t * kSecond, view_of("")));
  struct Case {
    int64_t position;
    bool next_found;
    uint32_t next;
    bool previous_found;
    uint32_t previous;
  } cases[] = {
      {122 * kSecond, true, 3, true, 1},            // 2 s into chapter 3: chapter 2
      {124 * kSecond, true, 3, true, 2},            // 4 s into it: its start
      {kSecond / 5, true, 1, false, 0},             // 0.2 s into chapter 1: none
      {kSecond / 2, true, 1, true, 0},              // 0.5 s in: its start
      {60 * kSecond - kSecond / 10, true, 2, true, 0},  // within 0.25 s before chapter 2 counts as in it
      {190 * kSecond, false, 0, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    // 99 is no valid index here, so a call that reports success without writing its result fails
    // the comparison. After a failed search the value is not checked.
    uint32_t i = 99;
    EXPECT_EQ(chapter_next(index.get(), c.position, &i), c.next_found);
    if (c.next_found) {
      EXPECT_EQ(i, c.next);
    }
    i = 99;
    EXPECT_EQ(chapter_previous(index.get(), c.position, &i), c.previous_found);
    if (c.previous_found) {
      EXPECT_EQ(i, c.previous);
    }
  }
}

// Marks closer than one second to an existing mark are not added. A live cut is the exception in
// effect, though not in the return value: it replaces the time and kind of a nearby mark of
// another kind, yet the call still returns false because no mark was added.
TEST(ChapterIndex, MarksKeepOneSecondApartAndLiveMarksUpgrade) {
  auto index = fresh_index(100 * kSecond);
  EXPECT_TRUE(mark_add(index.get(), 10 * kSecond, kSceneStructure));
  EXPECT_TRUE(mark_add(index.get(), 5 * kSecond, kSceneDialogue));
  EXPECT_FALSE(mark_add(index.get(), 10 * kSecond + kSecond / 2, kSceneDialogue));
  EXPECT_TRUE(mark_add(index.get(), 11 * kSecond, kSceneDialogue));  // exactly 1 s: apart
  EXPECT_FALSE(mark_add(index.get(), 100 * kSecond, kSceneStructure));
  EXPECT_FALSE(mark_add(index.get(), -1, kSceneStructure));
  // A live cut near a structure mark takes its place, once.
  EXPECT_FALSE(mark_add(index.get(), 5 * kSecond + 3 * kSecond / 10, kSceneLive));
  // The nearest mark is now the live one at 5.3 s, and a live mark is not moved again. Its time
  // therefore stays 5.3 s in the check below, not 5.4 s.
  EXPECT_FALSE(mark_add(index.get(), 5 * kSecond + 4 * kSecond / 10, kSceneLive));
  EXPECT_TRUE(mark_add(index.get(), 50 * kSecond, kSceneLive));
  // The four marks are 5.3, 10, 11 and 50 s. Two of them count as live: the upgraded one and the
  // one added at 50 s.
  ASSERT_EQ(index->mark_count, 4u);
  EXPECT_EQ(index->marks[0].time, 5 * kSecond + 3 * kSecond / 10);
  EXPECT_EQ(index->marks[0].kind, kSceneLive);
  EXPECT_EQ(index->marks[1].time, 10 * kSecond);
  EXPECT_EQ(index->live_mark_count, 2u);
  uint32_t i = 0;
  // A mark exactly at the position is not the next one, so the search from 10 s passes index 1 and
  // gives the mark at 11 s.
  EXPECT_TRUE(mark_next(index.get(), 10 * kSecond, &i));
  EXPECT_EQ(i, 2u);
}

// ---- the scene build --------------------------------------------------------

TEST(SceneMarks, StructureCutsAndDialogueMarks) {
  // Keyframes every 2 s, one 0.9 s after its predecessor (at 10.9 s), and the
  // one at 20 s twice the size of the one before.
  std::vector<SyncSampleEntry> sync;
  for (int64_t t = 0; t <= 30; t += 2) {
    // The third field is the entry's running number, read from the size before the entry is
    // appended.
    sync.push_back({t * kSecond, t == 20 ? 2000u : 1000u, uint32_t(sync.size())});
    // Pushed right after the keyframe at 10 s so that the list stays in time order.
    if (t == 10) sync.push_back({t * kSecond + 9 * kSecond / 10, 1000u, uint32_t(sync.size())});
  }
  // A cue 5 s after the previous end gives a mark at the keyframe before it;
  // 4 s gives none.
  const CueSpan cues[] = {{kSecond, 2 * kSecond}, {7 * kSecond, 8 * kSecond}, {12 * kSecond, 13 * kSecond}};
  auto index = fresh_index();
  // Sections are made only for an index without chapters. This one chapter keeps them out, so the
  // test sees the marks alone.
  ASSERT_TRUE(chapter_add(index.get(), 0, view_of("keeps sections away")));
  SceneStatistics st;
  scene_marks_build(&st, SceneMarkInput{sync.data(), uint32_t(sync.size()), cues, 3, 40 * kSecond}, index.get());
  // The reported median lies 5 ms above the true interval of 2 s, which 14 of the 16 gaps have;
  // the two odd gaps of 0.9 s and 1.1 s do not shift it.
  EXPECT_EQ(st.median_interval, 2 * kSecond + kSecond / 200);
  // 10.9 is early; 12 comes 1.1 s after it (early too); 20 doubles; 22
  // halves back (1000 < 0.55 x 2000).
  EXPECT_EQ(st.structure_cuts, 4u);
  EXPECT_EQ(st.dialogue_marks, 1u);
  EXPECT_EQ(st.sections, 0u);
  std::vector<std::pair<int64_t, uint8_t>> marks;
  for (uint32_t k = 0; k < index->mark_count; ++k) marks.push_back({index->marks[k].time, index->marks[k].kind});
  // 12 s lies 1.1 s after 10.9 s: far enough for a mark of its own.
  const std::vector<std::pair<int64_t, uint8_t>> expected = {
      {6 * kSecond, kSceneDialogue},
      {10 * kSecond + 9 * kSecond / 10, kSceneStructure},
      {12 * kSecond, kSceneStructure},
      {20 * kSecond, kSceneStructure},
      {22 * kSecond, kSceneStructure}};
  EXPECT_EQ(marks, expected);
  // The index was made with duration 0, so this value came from the build's input.
  EXPECT_EQ(index->duration, 40 * kSecond);
}

// A section may start no later than half a spacing before the end. For 3 hours that limit is
// 10,800 - 300 = 10,500 s, so the last of the 600 s steps is 10,200 and there are 18 sections. For
// 20 s the limit is below zero, but the section at 0 is still made.
TEST(SceneMarks, SectionsFollowTheDuration) {
  struct Case {
    int64_t duration;
    int64_t spacing;
    uint32_t sections;
  } cases[] = {
      {3 * 60 * kSecond, 60 * kSecond, 3},          // 0, 60, 120 (150 is the last allowed)
      {3600 * kSecond, 600 * kSecond, 6},           // 0 .. 3000 (none after 55 minutes)
      {3 * 3600 * kSecond, 600 * kSecond, 18},      // 0 .. 10200
      {20 * kSecond, 60 * kSecond, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration);
    std::vector<SyncSampleEntry> sync;
    // Equal sizes at an even pace give no cuts, so only the spacing rule decides where the
    // sections go.
    for (int64_t t = 0; t < c.duration; t += 10 * kSecond) sync.push_back({t, 500u, uint32_t(sync.size())});
    auto index = fresh_index();
    SceneStatistics st;
    scene_marks_build(&st, SceneMarkInput{sync.data(), uint32_t(sync.size()), nullptr, 0, c.duration}, index.get());
    EXPECT_EQ(st.section_spacing, c.spacing);
    EXPECT_EQ(st.sections, c.sections);
    EXPECT_EQ(index->source, kChapterSourceSections);
    ASSERT_EQ(index->chapter_count, c.sections);
    EXPECT_EQ(index->chapters[0].time, 0);
    for (uint32_t k = 1; k < index->chapter_count; ++k) {
      EXPECT_GE(index->chapters[k].time - index->chapters[k - 1].time, c.spacing);
      EXPECT_LE(index->chapters[k].time, c.duration - c.spacing / 2);
    }
  }
}

TEST(SceneMarks, SectionsPreferPlacesThatAreCutAndDialogue) {
  // Keyframes every 10 s over 30 minutes; a size jump at 130 s, a line after
  // a pause at 200 s, and both at 450 s.
  std::vector<SyncSampleEntry> sync;
  for (int64_t t = 0; t < 1800; t += 10) {
    // Each jump makes two cuts, one where the size rises and one at the next keyframe, 140 s and
    // 460 s, where it falls back.
    const uint32_t size = (t == 130 || t == 450) ? 5000u : 1000u;
    sync.push_back({t * kSecond, size, uint32_t(sync.size())});
  }
  const CueSpan cues[] = {{200 * kSecond, 201 * kSecond}, {450 * kSecond, 451 * kSecond}};
  auto index = fresh_index();
  SceneStatistics st;
  scene_marks_build(&st, SceneMarkInput{sync.data(), uint32_t(sync.size()), cues, 2, 1800 * kSecond},
                    index.get());
  // Spacing 300 s: 0, then 450 (both kinds); 130, 140 and 200 lie too close
  // to 0 and 460 to 450; then the keyframes 750 .. 1650 (the last allowed,
  // exactly one spacing after 1350).
  std::vector<int64_t> times;
  for (uint32_t k = 0; k < index->chapter_count; ++k) times.push_back(index->chapters[k].time / kSecond);
  // By spacing alone the second section would sit at 300 s. The place at 450 s wins because it is
  // both a cut and a dialogue mark, and then 300 s is too close to it. Plain keyframes fill the
  // rest from 450 + 300 = 750 s, up to the limit of 1800 - 150 = 1650 s.
  EXPECT_EQ(times, (std::vector<int64_t>{0, 450, 750, 1050, 1350, 1650}));
  EXPECT_EQ(st.sections, 6u);
}

// The ratio test compares 100 times the new size with 55 times the old one. 100 x 45,000,000 is
// 4,500,000,000, which in 32 bits wraps to 205,032,704; that is below 55 x 50,000,000 =
// 2,750,000,000 and would report a cut at 2 s that is not there.
TEST(SceneMarks, LargeKeyframesCompareIn64Bits) {
  // 100 x 45 MB overflows 32 bits: a drop from 50 MB to 45 MB is no cut.
  const SyncSampleEntry sync[] = {{0, 50000000u, 0}, {2 * kSecond, 45000000u, 1}, {4 * kSecond, 21000000u, 2}};
  auto index = fresh_index();
  ASSERT_TRUE(chapter_add(index.get(), 0, view_of("")));
  SceneStatistics st;
  scene_marks_build(&st, SceneMarkInput{sync, 3, nullptr, 0, 0}, index.get());
  EXPECT_EQ(st.structure_cuts, 1u);  // 21 MB < 0.55 x 45 MB
  ASSERT_EQ(index->mark_count, 1u);
  EXPECT_EQ(index->marks[0].time, 4 * kSecond);
}

// ---- the steps --------------------------------------------------------------

bool accept_seek(PlayerSession* s, int64_t, bool) {
  // Stands in for a real seek. The step journals the seek generation, so raising it by exactly one
  // here lets the test tell an accepted step from one that did not seek.
  ++s->seek_generation;
  s->readings.landed_generation = s->seek_generation;  // landed at once: the position stays the test's
  return true;
}

bool refuse_seek(PlayerSession*, int64_t, bool) { return false; }

TEST(ChapterStep, TextsResultsAndJournal) {
  test::BareSession bare;
  PlayerSession* s = bare.s;
  s->paused = 1;
  s->measure.seek_to = accept_seek;
  ChapterIndex* index = &s->chapters;
  index->duration = 3 * 3600 * kSecond;
  ASSERT_TRUE(chapter_add(index, 0, view_of("Intro")));
  ASSERT_TRUE(chapter_add(index, 330 * kSecond, view_of("")));
  ASSERT_TRUE(chapter_add(index, 3723 * kSecond, view_of("Late")));
  ASSERT_TRUE(mark_add(index, 62 * kSecond, kSceneStructure));
  // The texts number chapters from 1 and leave out an empty title together with its separator.
  // Hours appear only when needed: 330 s reads 05:30, while 3723 s reads 1:02:03.
  struct Case {
    int64_t position;
    bool chapters;
    int32_t direction;
    CommandResult result;
    const char* text;
  } cases[] = {
      {kSecond / 5, true, -1, CommandResult::NotFound, "No previous chapter"},
      {kSecond / 5, true, 1, CommandResult::Ok, "Chapter 2 \xC2\xB7 05:30"},
      {400 * kSecond, true, 1, CommandResult::Ok, "Chapter 3 \xC2\xB7 Late \xC2\xB7 1:02:03"},
      {4000 * kSecond, true, 1, CommandResult::NotFound, "No next chapter"},
      {331 * kSecond, true, -1, CommandResult::Ok, "Chapter 1 \xC2\xB7 Intro \xC2\xB7 00:00"},
      {0, false, 1, CommandResult::Ok, "Scene 1 \xC2\xB7 01:02"},
      {70 * kSecond, false, 1, CommandResult::NotFound, "No next scene"},
  };
  uint32_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The fake seek does not move the position, so each case sets its own and does not depend on
    // where the previous step went.
    s->readings.ui_position = c.position;
    const uint32_t generation = s->seek_generation;
    EXPECT_EQ(chapter_step(s, c.chapters, c.direction), c.result);
    EXPECT_STREQ(s->status_note.text, c.text);
    // Every step is journaled in call order, including those that find nothing, so record n
    // belongs to case n.
    const ChapterStepRecord& r = s->chapter_journal.records[n++];
    EXPECT_EQ(r.result, uint32_t(c.result));
    EXPECT_EQ(r.position, c.position);
    EXPECT_EQ(r.direction, c.direction);
    EXPECT_STREQ(r.status, c.text);
    EXPECT_EQ(r.seek_generation, c.result == CommandResult::Ok ? generation + 1 : generation);
  }
  // A refused seek: Rejected, no new toast; the journal stops at 16 records.
  s->measure.seek_to = refuse_seek;
  const uint32_t revision = s->status_note.revision;
  // From 0 there is a next chapter at 330 s, so the Rejected result comes from the refused seek
  // and not from a missing target.
  s->readings.ui_position = 0;
  EXPECT_EQ(chapter_step(s, true, 1), CommandResult::Rejected);
  EXPECT_EQ(s->status_note.revision, revision);
  for (int i = 0; i < 20; ++i) chapter_step(s, true, 1);
  // The count goes on after the records are full: 7 cases, the checked refusal and 20 more make
  // 28. Record 15 is the last one stored and comes from the loop; the later 12 steps only raise
  // the count.
  EXPECT_EQ(s->chapter_journal.count, uint32_t(std::size(cases)) + 21);
  EXPECT_EQ(s->chapter_journal.records[15].result, uint32_t(CommandResult::Rejected));

  // Sections name themselves so.
  player_reset_chapters(s);
  s->chapters.duration = 3600 * kSecond;
  SceneStatistics st;
  scene_marks_build(&st, SceneMarkInput{nullptr, 0, nullptr, 0, 3600 * kSecond}, &s->chapters);
  s->measure.seek_to = accept_seek;
  EXPECT_EQ(s->chapters.chapter_count, 1u);  // no sync samples: only the first
  // Adding a chapter by hand leaves the source as the build set it, so the step texts still say
  // "Section". The position is still 0, which makes this the next one.
  ASSERT_TRUE(chapter_add(&s->chapters, 600 * kSecond, view_of("")));
  EXPECT_EQ(chapter_step(s, true, 1), CommandResult::Ok);
  EXPECT_STREQ(s->status_note.text, "Section 2 \xC2\xB7 10:00");
  s->readings.ui_position = 700 * kSecond;
  EXPECT_EQ(chapter_step(s, true, 1), CommandResult::NotFound);
  EXPECT_STREQ(s->status_note.text, "No next section");
}

// The executor's rows 14 to 17 and 53 to 56 and gesture 6 reach the steps
// and the fixes.
TEST(ChapterStep, ExecutorRowsAndTheChapterGesture) {
  test::BareSession bare;
  PlayerSession* s = bare.s;
  s->paused = 1;
  s->measure.seek_to = accept_seek;
  s->chapters.duration = 100 * kSecond;
  ASSERT_TRUE(chapter_add(&s->chapters, 0, view_of("")));
  ASSERT_TRUE(chapter_add(&s->chapters, 30 * kSecond, view_of("Second")));
  ASSERT_TRUE(mark_add(&s->chapters, 40 * kSecond, kSceneStructure));
  // Builds a command as already understood, setting just the action and an Ok result, so the
  // executor is tested without any phrase parsing.
  auto run = [s](voice::ActionCode code) {
    voice::CommandIntent r = voice::command_intent_fresh();
    r.action = code;
    r.result = CommandResult::Ok;
    return player_execute_action(s, r);
  };
  // The position stays 0 for the whole test because the fake seek does not move it. That is why
  // both previous steps find nothing even after a successful next step.
  s->readings.ui_position = 0;
  EXPECT_EQ(run(voice::ActionCode::NextChapter), CommandResult::Ok);
  EXPECT_STREQ(s->status_note.text, "Chapter 2 \xC2\xB7 Second \xC2\xB7 00:30");
  EXPECT_EQ(run(voice::ActionCode::PreviousChapter), CommandResult::NotFound);
  EXPECT_EQ(run(voice::ActionCode::NextScene), CommandResult::Ok);
  EXPECT_STREQ(s->status_note.text, "Scene 1 \xC2\xB7 00:40");
  EXPECT_EQ(run(voice::ActionCode::PreviousScene), CommandResult::NotFound);
  EXPECT_STREQ(s->status_note.text, "No previous scene");
  const render::GestureEvent next{render::kGestureChapter, 1, 0.0f};
  const render::GestureEvent back{render::kGestureChapter, -1, 0.0f};
  EXPECT_TRUE(player_on_gesture(s, &next));
  EXPECT_FALSE(player_on_gesture(s, &back));
  // Four commands and two gestures make six records: the gesture takes the same path as the
  // commands, and its return value is true only for the step that found a target.
  EXPECT_EQ(s->chapter_journal.count, 6u);

  s->audio_only = 1;
  EXPECT_EQ(run(voice::ActionCode::CureDark), CommandResult::Rejected);
  EXPECT_STREQ(s->status_note.text, "No picture to brighten");
  EXPECT_EQ(run(voice::ActionCode::CureMuffled), CommandResult::Rejected);
  EXPECT_STREQ(s->status_note.text, "No sound to clean");
  // Both fixes above were rejected, so there is nothing to undo.
  EXPECT_EQ(run(voice::ActionCode::UndoCure), CommandResult::NoContext);
}

TEST(ChapterStep, TimelineTicksSkipMarksNearChapters) {
  test::BareSession bare;
  PlayerSession* s = bare.s;
  ChapterIndex* index = &s->chapters;
  index->duration = 100 * kSecond;
  ASSERT_TRUE(chapter_add(index, 0, view_of("")));
  ASSERT_TRUE(chapter_add(index, 50 * kSecond, view_of("")));
  // Half a second from the chapter at 50 s, so this mark gets no tick of its own. The chapter at 0
  // gets none either, which leaves two ticks.
  ASSERT_TRUE(mark_add(index, 50 * kSecond + kSecond / 2, kSceneStructure));
  ASSERT_TRUE(mark_add(index, 25 * kSecond, kSceneStructure));
  timeline_marks_update(s);
  EXPECT_EQ(s->view.timeline_marks.count, 2u);  // the chapter at 50 s and the mark at 25 s
  // Without a duration the update must also clear the two ticks left from the first call.
  index->duration = 0;
  timeline_marks_update(s);
  EXPECT_EQ(s->view.timeline_marks.count, 0u);
}

// Live cuts published by the view become kind-2 marks, each once.
TEST(ChapterStep, SceneCutsBecomeLiveMarks) {
  test::BareSession bare;
  PlayerSession* s = bare.s;
  s->chapters.duration = 100 * kSecond;
  render::ViewPassState& pass = s->view.view_pass;
  // The counter runs on while the slot wraps around, so cuts 16 to 19 overwrite cuts 0 to 3. The
  // oldest cut left is number 4, at 8 s.
  for (int i = 0; i < 20; ++i) pass.cuts[pass.cut_count++ % render::kSceneCutRing] = int64_t(i) * 2 * kSecond;
  player_take_scene_cuts(s);
  // 20 published, only the 16 newest remain in the ring: 8 s .. 38 s.
  EXPECT_EQ(s->chapters.mark_count, 16u);
  EXPECT_EQ(s->chapters.marks[0].time, 8 * kSecond);
  EXPECT_EQ(s->chapters.live_mark_count, 16u);
  player_take_scene_cuts(s);
  EXPECT_EQ(s->chapters.mark_count, 16u);
}

// ---- the build at open ------------------------------------------------------

void expect_probed_chapters(const std::string& path, uint8_t source) {
  // The skip and the ASSERT macros return from this helper only, not from the test that calls it.
  // A caller should therefore do nothing after the call.
  if (!test::file_exists(path)) GTEST_SKIP() << "fixtures missing";
  const std::vector<ProbedChapter> probed = probe_chapters(path);
  // Also catches a missing or failing ffprobe, whose empty output would otherwise give zero
  // chapters to compare.
  ASSERT_EQ(probed.size(), 3u);
  test::Opened o;
  ASSERT_TRUE(o.open(path, chapters_config())) << o.stage() << " " << o.detail();
  const ChapterIndex& index = o.s->chapters;
  EXPECT_EQ(index.source, source);
  ASSERT_EQ(index.chapter_count, probed.size());
  for (uint32_t i = 0; i < index.chapter_count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(double(index.chapters[i].time), double(probed[i].start), 10000.0);  // 1 ms
    EXPECT_EQ(std::string(index.chapters[i].title), probed[i].title);
  }
  EXPECT_EQ(o.s->scene_statistics.sections, 0u);
  EXPECT_EQ(o.s->view.timeline_marks.count >= 2, true);  // the chapters after 0
}

TEST(ChapterBuild, MatroskaChapterListMatchesFfprobe) { expect_probed_chapters(fixture("chapters.mkv"), 1); }

TEST(ChapterBuild, Mp4ChapterTrackMatchesFfprobe) { expect_probed_chapters(fixture("chapter_track.mp4"), 2); }

// Titles read from the file follow the rule: the tab goes, the 70-byte
// title keeps its whole characters below 56 bytes, the invalid byte empties
// its title (and the chapter stays).
TEST(ChapterBuild, FileTitlesAreCleaned) {
  const std::string path = fixture("chapter_titles.mkv");
  if (!test::file_exists(path)) GTEST_SKIP() << "fixtures missing";
  test::Opened o;
  ASSERT_TRUE(o.open(path, chapters_config())) << o.stage() << " " << o.detail();
  const ChapterIndex& index = o.s->chapters;
  ASSERT_EQ(index.chapter_count, 3u);
  EXPECT_STREQ(index.chapters[0].title, "Tabhere");
  EXPECT_EQ(std::string(index.chapters[1].title), std::string(54, 'a'));
  EXPECT_STREQ(index.chapters[2].title, "");
  EXPECT_EQ(index.chapters[2].time, 2 * kSecond);
}

TEST(ChapterBuild, SceneMarksMatchTheOracle) {
  const std::string media = fixture("scene.mp4"), srt = fixture("scene.srt");
  if (!test::file_exists(media) || !test::file_exists(srt)) GTEST_SKIP() << "fixtures missing";
  const std::string out = run_command(std::string(VELIO_SYSTEM_PYTHON) + " " VELIO_SOURCE_DIR
                                      "/tests/player/scene_marks_oracle.py '" + media + "' '" + srt + "'");
  std::vector<std::pair<int64_t, int>> expected;
  // Starting at -1 makes a statistic the oracle did not print fail the checks below instead of
  // passing as zero.
  long long structure = -1, dialogue = -1, median = -1;
  char* line = std::strtok(const_cast<char*>(out.c_str()), "\n");
  for (; line != nullptr; line = std::strtok(nullptr, "\n")) {
    long long t = 0;
    int kind = 0;
    // Every pattern is tried on every line; one that does not match leaves its variable unchanged,
    // so the order of the oracle's lines does not matter.
    if (std::sscanf(line, "mark %lld %d", &t, &kind) == 2) expected.push_back({t, kind});
    std::sscanf(line, "structure_cuts %lld", &structure);
    std::sscanf(line, "dialogue_marks %lld", &dialogue);
    std::sscanf(line, "median %lld", &median);
  }
  // Makes sure the clip really holds cuts and pauses; otherwise two empty results would agree and
  // prove nothing.
  ASSERT_GE(structure, 2) << out;
  ASSERT_EQ(dialogue, 2) << out;

  PlayerOpenConfig config = chapters_config();
  // The config holds a bare pointer into srt, so that string has to outlive the open call.
  config.subtitle_path = srt.c_str();
  test::Opened o;
  ASSERT_TRUE(o.open(media, config)) << o.stage() << " " << o.detail();
  const SceneStatistics& st = o.s->scene_statistics;
  EXPECT_EQ(st.structure_cuts, uint32_t(structure));
  EXPECT_EQ(st.dialogue_marks, uint32_t(dialogue));
  // The median is allowed 10 ms, wider than the 1 ms for the marks, since the build's value is not
  // exact: for an even 2 s interval it reports 2.005 s.
  EXPECT_NEAR(double(st.median_interval), double(median), 100000.0);
  const ChapterIndex& index = o.s->chapters;
  ASSERT_EQ(index.mark_count, expected.size());
  for (uint32_t i = 0; i < index.mark_count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(double(index.marks[i].time), double(expected[i].first), 10000.0);
    EXPECT_EQ(int(index.marks[i].kind), expected[i].second);
  }
  // No chapters: one section at 0 (20 s leave no room for another).
  EXPECT_EQ(index.source, kChapterSourceSections);
  EXPECT_EQ(st.sections, 1u);
}

TEST(ChapterBuild, SectionsOnTheThreeHourClip) {
  const std::string path = test::player_clip("input", "long_3h.mp4");
  if (!test::file_exists(path)) GTEST_SKIP() << "fixtures missing";
  test::Opened o;
  ASSERT_TRUE(o.open(path, chapters_config())) << o.stage() << " " << o.detail();
  const ChapterIndex& index = o.s->chapters;
  EXPECT_EQ(index.source, kChapterSourceSections);
  EXPECT_EQ(o.s->scene_statistics.section_spacing, 600 * kSecond);
  ASSERT_GE(index.chapter_count, 2u);
  EXPECT_EQ(index.chapters[0].time, 0);
  for (uint32_t k = 1; k < index.chapter_count; ++k) {
    EXPECT_GE(index.chapters[k].time - index.chapters[k - 1].time, 600 * kSecond);
    EXPECT_LE(index.chapters[k].time, index.duration - 300 * kSecond);
  }
  char text[kChapterStatusBytes];
  // Formats the text for index 1 directly from the index, with no session, seek or journal
  // involved.
  chapter_step_text(&index, true, 1, text, sizeof text);
  EXPECT_STREQ(text, "Section 2 \xC2\xB7 10:00");
}

// The player tool prints the index: chapters, marks and the statistics.
TEST(ChapterBuild, PlayerToolPrintsTheIndex) {
  const std::string media = fixture("scene.mp4");
  if (!test::file_exists(media)) GTEST_SKIP() << "fixtures missing";
  // Standard error is merged in, so that a failing run shows its messages in the test output.
  const std::string out = run_command(std::string(VELIO_PLAY) + " '" + media + "' --run-limit 1 --chapters 2>&1");
  EXPECT_NE(out.find("{\"chapter\":0,\"time\":0,\"title\":\"\"}"), std::string::npos) << out;
  EXPECT_NE(out.find("{\"mark\":0,\"time\":20000000,\"kind\":\"structure\"}"), std::string::npos) << out;
  // No subtitle file is given here, hence zero dialogue marks, unlike the oracle test on the same
  // clip. The spacing of 600,000,000 ticks is 60 s.
  EXPECT_NE(out.find("{\"source\":3,\"structure_cuts\":3,\"dialogue_marks\":0,\"sections\":1,"
                     "\"median_interval\":20050000,\"spacing\":600000000}"),
            std::string::npos)
      << out;
}

// Without the chapters module the index is empty but knows the duration.
TEST(ChapterBuild, ModuleOffLeavesAnEmptyIndex) {
  const std::string path = fixture("chapters.mkv");
  if (!test::file_exists(path)) GTEST_SKIP() << "fixtures missing";
  test::Opened o;
  ASSERT_TRUE(o.open(path, test::small_open_config())) << o.stage();
  // The same file gives three chapters with the module on, so the empty index follows from the
  // module mask and not from the file.
  EXPECT_EQ(o.s->chapters.chapter_count, 0u);
  EXPECT_EQ(o.s->chapters.source, kChapterSourceNone);
  EXPECT_GT(o.s->chapters.duration, 5 * kSecond);
}

}  // namespace
