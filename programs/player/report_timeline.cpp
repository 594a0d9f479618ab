#include "programs/player/report_timeline.h"

#include <cmath>
#include <cstring>

#include "engine/player/player_session.h"
#include "engine/voice/command_records.h"
#include "programs/player/harness_support.h"
#include "programs/player/run_statistics.h"

namespace media::program {

namespace {


constexpr int64_t kS = 10000000;
constexpr int64_t kLiveCutNearness = 420000;  // 0.042 s

uint32_t marks_of_kind(const player::ChapterIndex& index, uint8_t kind) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < index.mark_count && i < player::kSceneMarkCapacity; ++i) n += index.marks[i].kind == kind;
  return n;
}

const player::ChapterStepRecord& navigation(const player::ChapterJournal& j, uint32_t i) {
  return j.records[i < player::kChapterJournalRecords ? i : player::kChapterJournalRecords - 1];
}

struct ExpectedNavigation {
  const char* status;
  int64_t landing;  // -1: fails with NotFound
};

constexpr ExpectedNavigation kNavigations[kChapterNavigations] = {
    {"Chapter 2 · פרק שני · 00:03", 3 * kS},
    {"Chapter 3 · Finale · 00:06", 6 * kS},
    {"Chapter 2 · פרק שני · 00:03", 3 * kS},
    {"Chapter 1 · Opening · 00:00", 0},
    {"Scene 1 · 00:03", 3 * kS},
    {"No next scene", -1},
    {"Chapter 2 · פרק שני · 00:03", 3 * kS},
    {"Scene 2 · 00:06", 6 * kS},
};

// The navigations against the table; prints the first mismatch.
bool navigations_expected(std::FILE* out, const player::ChapterJournal& j) {
  if (j.count != kChapterNavigations) return false;
  for (uint32_t i = 0; i < kChapterNavigations; ++i) {
    const player::ChapterStepRecord& r = j.records[i];
    const ExpectedNavigation& e = kNavigations[i];
    const bool landed = e.landing < 0 ? r.result == uint32_t(voice::CommandResult::NotFound)
                                      : r.result == uint32_t(voice::CommandResult::Ok) && r.target == e.landing;
    if (std::strcmp(r.status, e.status) != 0 || !landed) {
      std::fprintf(out, "FAIL navigation %u: \"%s\" (expected \"%s\")\n", i + 1, r.status, e.status);
      return false;
    }
  }
  return true;
}

// Commands 1 to 6 move to navigations 1 to 6, command 7 to navigation 8.
bool command_landings(const TimelineSection& c) {
  if (c.command_count != kChapterScriptCommands || c.journal->count < kChapterNavigations) return false;
  for (uint32_t i = 0; i < kChapterScriptCommands; ++i) {
    const player::ScriptRecord& r = c.commands[i];
    if (r.understood.result == voice::CommandResult::NotFound) {
      if (r.landed != 0) return false;
      continue;
    }
    if (r.landed == 0) return false;
    const int64_t landing = c.journal->records[i < 6 ? i : 7].target;
    if (!(r.landed_pts <= landing && landing < r.landed_pts + r.landed_duration)) return false;
  }
  return true;
}

uint32_t live_cuts_near(const player::ChapterIndex& index) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < index.mark_count && i < player::kSceneMarkCapacity; ++i) {
    const player::SceneMark& m = index.marks[i];
    if (m.kind != player::kSceneLive) continue;
    const int64_t d3 = m.time - 3 * kS, d6 = m.time - 6 * kS;
    if ((d3 <= kLiveCutNearness && d3 >= -kLiveCutNearness) || (d6 <= kLiveCutNearness && d6 >= -kLiveCutNearness)) {
      ++n;
    }
  }
  return n;
}

bool ticks_placed(const PackedLevels& marks) {
  return marks.count >= 2 && packed_flag(&marks, 0) && packed_flag(&marks, 1) &&
         std::fabs(packed_level(&marks, 0) - 1.0 / 3.0) <= 0.01 &&
         std::fabs(packed_level(&marks, 1) - 2.0 / 3.0) <= 0.01;
}

}  // namespace

bool timeline_wanted(const TimelineSection& c) {
  return c.test == 38 || c.index->chapter_count >= 2 || c.index->mark_count >= 1;
}

void timeline_print(std::FILE* out, const TimelineSection& c) {
  const player::ChapterIndex& x = *c.index;
  std::fprintf(out,
               "Timeline: %s, %u chapter(s), %u scene(s) (%u live; structure %u, dialogue %u; cadence %.3fs), "
               "prepared in %.2fms; %u dock mark(s)\n",
               chapter_source_name(x.source), x.chapter_count, x.mark_count, marks_of_kind(x, player::kSceneLive),
               marks_of_kind(x, player::kSceneStructure), marks_of_kind(x, player::kSceneDialogue),
               report_seconds(c.scenes->median_interval), report_ms(c.scenes->build_time), c.dock_marks.count);
  for (uint32_t i = 0; i < x.chapter_count && i < kTimelineListed; ++i) {
    std::fprintf(out, "  chapter %u at %.3fs \"%s\"\n", i + 1, report_seconds(x.chapters[i].time), x.chapters[i].title);
  }
  for (uint32_t i = 0; i < x.mark_count && i < kTimelineListed; ++i) {
    std::fprintf(out, "  scene %u at %.3fs (%s)\n", i + 1, report_seconds(x.marks[i].time), scene_kind_name(x.marks[i].kind));
  }
  for (uint32_t i = 0; i < c.journal->count; ++i) {
    const player::ChapterStepRecord& r = navigation(*c.journal, i);
    std::fprintf(out, "  navigation %u: %s %s from %.3fs -> %s %.3fs \"%s\"\n", i + 1,
                 r.direction > 0 ? "next" : "previous", r.kind != 0 ? "chapter" : "scene", report_seconds(r.position),
                 voice::command_result_name(r.result), report_seconds(r.target), r.status);
  }
}

bool chapters_judge(std::FILE* out, const TimelineSection& c, bool flag) {
  const player::ChapterIndex& x = *c.index;
  const bool navigations = navigations_expected(out, *c.journal);
  const bool landings = command_landings(c);
  const uint32_t live = live_cuts_near(x);
  const bool ticks = ticks_placed(c.dock_marks);
  std::fprintf(out,
               "Chapters: navigations %s, landings %s, live cuts near 3 s and 6 s: %u (renderer cuts %u, luma "
               "pictures %u), ticks %s, chapter track %s\n",
               navigations ? "as expected" : "WRONG", landings ? "exact" : "WRONG", live, c.renderer_cuts,
               c.luma_pictures, ticks ? "placed" : "WRONG",
               c.chapter_track_offered != 0 ? "OFFERED AS SUBTITLES" : "not a subtitle track");
  return flag && navigations && landings && live == 2 && marks_of_kind(x, player::kSceneLive) == 2 &&
         x.chapter_count == 3 && ticks && c.chapter_track_offered == 0 &&
         (x.source == player::kChapterSourceList || x.source == player::kChapterSourceTrack) &&
         std::strcmp(x.chapters[1].title, "פרק שני") == 0;
}

bool report_timeline_section(const ReportContext& context, bool flag) {
  const player::PlayerSession* s = context.session;
  TimelineSection c{};
  c.test = context.test;
  c.index = &s->chapters;
  c.scenes = &s->scene_statistics;
  c.journal = &s->chapter_journal;
  static_assert(sizeof(s->view.timeline_marks.marks) == sizeof(c.dock_marks.entries));
  std::memcpy(c.dock_marks.entries, &s->view.timeline_marks.marks, sizeof c.dock_marks.entries);
  c.dock_marks.count = s->view.timeline_marks.count;
  if (!timeline_wanted(c)) return flag;
  timeline_print(context.out, c);
  if (context.test != 38) return flag;
  c.commands = s->scripts.records;
  c.command_count = s->scripts.commands_issued;
  c.renderer_cuts = s->view.view_pass.cut_count;
  c.luma_pictures = s->view.view_pass.analysis_count;
  for (uint32_t i = 0; i < s->track_count && i < player::kPlayerTrackEntries; ++i) {
    const player::PlayerTrackEntry& t = s->tracks[i];
    if (t.kind == 3 && t.status != player::kTrackChapterText) c.chapter_track_offered = 1;
  }
  return chapters_judge(context.out, c, flag);
}

bool window_stall_judge(std::FILE* out, const WindowStallSection& c) {
  std::fprintf(out,
               "Window stalls: %u of 120 ms posted; %u pictures presented, %u dropped; input %u events, at most "
               "%.3f ms behind\n",
               c.stalls, c.presented, c.dropped, c.input_events, report_ms(c.input_wait_most));
  return c.stalls == 3 && c.dropped == 0 && c.presented >= 200 &&
         (c.window_thread == 0 || (c.input_events >= 10 && c.input_wait_most <= 40000));
}

bool report_window_stall_section(const ReportContext& context, bool) {
  const player::PlayerSession* s = context.session;
  RunStatistics st;
  run_statistics_init(&st);
  run_statistics_collect(context.session, 0, 0, 0, false, &st);
  const WindowStallSection c{s->selftest.stalls, st.presented,       st.dropped,
                             st.input_events,    st.input_wait_most, st.window_thread};
  return window_stall_judge(context.out, c);
}

}  // namespace media::program
