/*
 * Judges the chapter, music, window stall and auto horizon self-tests. Each report_*_section fills
 * a plain section from the session, partly with borrowed pointers, and its judge prints the
 * figures and answers through a ReportChecks. The timeline section also prints for ordinary runs
 * that have chapters or scene marks, and it alone carries the incoming check flag into its answer;
 * the others replace it. The horizon judge goes furthest: it predicts the shown picture's
 * brightness from a synthetic source and compares it with the grid that was read out.
 */
#include "programs/player/report_timeline.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/player/player_session.h"
#include "engine/render/view_transform.h"
#include "engine/voice/command_records.h"
#include "programs/player/harness_support.h"
#include "programs/player/run_statistics.h"

namespace media::program {

namespace {

constexpr int64_t kTimelineSecond = 10000000;
constexpr int64_t kLiveCutNearness = 420000;  // 0.042 s

uint32_t marks_of_kind(const player::ChapterIndex& index, uint8_t kind) {
  uint32_t n = 0;
  // mark_count may exceed the array, so the capacity bounds the loop as well. The comparison adds
  // 1 or 0.
  for (uint32_t i = 0; i < index.mark_count && i < player::kSceneMarkCapacity; ++i) n += index.marks[i].kind == kind;
  return n;
}

const player::ChapterStepRecord& navigation(const player::ChapterJournal& j, uint32_t i) {
  // An index past the array gives its last slot, so a journal that counted more steps than it
  // stores can still be listed in full.
  return j.records[i < player::kChapterJournalRecords ? i : player::kChapterJournalRecords - 1];
}

struct ExpectedNavigation {
  const char* status;
  int64_t landing;  // -1: fails with NotFound
};

// One row for each navigation, in the order they are made. The status texts are compared byte for
// byte, so their spacing, the middle dots and the Hebrew title must match what the player writes.
constexpr ExpectedNavigation kNavigations[kChapterNavigations] = {
    {"Chapter 2 · פרק שני · 00:03", 3 * kTimelineSecond},
    {"Chapter 3 · Finale · 00:06", 6 * kTimelineSecond},
    {"Chapter 2 · פרק שני · 00:03", 3 * kTimelineSecond},
    {"Chapter 1 · Opening · 00:00", 0},
    {"Scene 1 · 00:03", 3 * kTimelineSecond},
    {"No next scene", -1},
    {"Chapter 2 · פרק שני · 00:03", 3 * kTimelineSecond},
    {"Scene 2 · 00:06", 6 * kTimelineSecond},
};

// The navigations against the table; prints the first mismatch.
bool navigations_expected(std::FILE* out, const player::ChapterJournal& j) {
  // A missing or an extra navigation fails here without a mismatch line; the summary in
  // chapters_judge reports it.
  if (j.count != kChapterNavigations) return false;
  for (uint32_t i = 0; i < kChapterNavigations; ++i) {
    const player::ChapterStepRecord& r = j.records[i];
    const ExpectedNavigation& e = kNavigations[i];
    // For a row with landing -1 only the NotFound result counts and the target is not looked at.
    // The other rows need Ok and exactly the expected time.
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
  // The journal must hold all its navigations before its records are indexed below.
  if (c.command_count != kChapterScriptCommands || c.journal->count < kChapterNavigations) return false;
  for (uint32_t i = 0; i < kChapterScriptCommands; ++i) {
    const player::ScriptRecord& r = c.commands[i];
    // A command that found nothing must not have moved the picture, and it has no landing to
    // compare.
    if (r.understood.result == voice::CommandResult::NotFound) {
      if (r.landed != 0) return false;
      continue;
    }
    if (r.landed == 0) return false;
    // Index 6, the seventh command, takes record 7; record 6 is not compared with any command.
    const int64_t landing = c.journal->records[i < 6 ? i : 7].target;
    // The target must fall within the picture that was shown, start included and end excluded. For
    // a target of 30000000, a picture at 29900000 lasting 400000 passes, while one that starts at
    // 30000001 does not.
    if (!(r.landed_pts <= landing && landing < r.landed_pts + r.landed_duration)) return false;
  }
  return true;
}

uint32_t live_cuts_near(const player::ChapterIndex& index) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < index.mark_count && i < player::kSceneMarkCapacity; ++i) {
    const player::SceneMark& m = index.marks[i];
    if (m.kind != player::kSceneLive) continue;
    // Signed distances, as a cut may be found shortly before or after the change. A mark at
    // 30400000 is 400000 from 3 s and counts; one at 30430000 does not.
    const int64_t d3 = m.time - 3 * kTimelineSecond, d6 = m.time - 6 * kTimelineSecond;
    if ((d3 <= kLiveCutNearness && d3 >= -kLiveCutNearness) || (d6 <= kLiveCutNearness && d6 >= -kLiveCutNearness)) {
      ++n;
    }
  }
  return n;
}

bool ticks_placed(const PackedLevels& marks) {
  // The count is tested first, so slots that were not filled are not judged. Both marks need their
  // flag, and each position may be 0.01 off.
  return marks.count >= 2 && packed_flag(&marks, 0) && packed_flag(&marks, 1) &&
         std::fabs(packed_level(&marks, 0) - 1.0 / 3.0) <= 0.01 &&
         std::fabs(packed_level(&marks, 1) - 2.0 / 3.0) <= 0.01;
}

}  // namespace

bool timeline_wanted(const TimelineSection& c) {
  // A single chapter is not worth a section by itself, but test 38 gets one even when nothing was
  // found.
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
  // The headline gives the full counts; the lists below it stop at kTimelineListed entries.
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
  // Prints its own mismatch line, which therefore comes before the summary.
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
  ReportChecks k = report_checks(out, "chapters");
  report_check(&k, navigations, "the navigations as expected");
  report_check(&k, landings, "the command landings exact");
  report_check(&k, live == 2, "live cuts near 3 s and 6 s", "%u", live);
  // Together with the check before it, this rules out a live mark anywhere else: there are two in
  // all, and both lie near 3 s or 6 s.
  report_check(&k, marks_of_kind(x, player::kSceneLive) == 2, "2 live scene marks", "%u",
               marks_of_kind(x, player::kSceneLive));
  report_check(&k, x.chapter_count == 3, "3 chapters", "%u", x.chapter_count);
  report_check(&k, ticks, "the dock's ticks placed");
  report_check(&k, c.chapter_track_offered == 0, "the chapter track not offered as subtitles");
  report_check(&k, x.source == player::kChapterSourceList || x.source == player::kChapterSourceTrack,
               "chapters from the list or the chapter track", "source %u", unsigned(x.source));
  report_check(&k, std::strcmp(x.chapters[1].title, "פרק שני") == 0, "the second chapter's title", "\"%s\"",
               x.chapters[1].title);
  // A flag that came in false stays false, however well the chapters did.
  return flag && k.ok;
}

bool report_timeline_section(const ReportContext& context, bool flag) {
  const player::PlayerSession* s = context.session;
  TimelineSection c{};
  c.test = context.test;
  // These pointers must be set before timeline_wanted, which reads through them. They refer to the
  // session's own data, not to copies.
  c.index = &s->chapters;
  c.scenes = &s->scene_statistics;
  c.journal = &s->chapter_journal;
  // The marks are copied as raw bytes between two different types, so a change to the size of
  // either one has to stop the build.
  static_assert(sizeof(s->view.timeline_marks.marks) == sizeof(c.dock_marks.entries));
  std::memcpy(c.dock_marks.entries, &s->view.timeline_marks.marks, sizeof c.dock_marks.entries);
  c.dock_marks.count = s->view.timeline_marks.count;
  if (!timeline_wanted(c)) return flag;
  timeline_print(context.out, c);
  // Other runs end with the printed list and keep their flag. The fields filled from here on are
  // read by chapters_judge alone.
  if (context.test != 38) return flag;
  c.commands = s->scripts.records;
  c.command_count = s->scripts.record_count;
  c.renderer_cuts = s->view.view_pass.cut_count;
  c.luma_pictures = s->view.view_pass.analysis_count;
  for (uint32_t i = 0; i < s->track_count && i < player::kPlayerTrackEntries; ++i) {
    const player::PlayerTrackEntry& t = s->tracks[i];
    // One track of kind 3 with a status other than kTrackChapterText is enough to fail the check.
    if (t.kind == 3 && t.status != player::kTrackChapterText) c.chapter_track_offered = 1;
  }
  return chapters_judge(context.out, c, flag);
}

bool music_judge(std::FILE* out, const MusicSection& c) {
  // Guards the division by shown. Without pictures the smallest and mean lag print as -1, and the
  // lag check fails.
  const bool any = c.shown > 0;
  const double lag_min = any ? report_ms(c.lag_min) : -1.0;
  const double lag_max = any ? report_ms(c.lag_max) : 0.0;
  const double lag_mean = any ? report_ms(c.lag_sum) / c.shown : -1.0;
  // The period is in 100 ns units: 166667 gives 60 Hz, for which the check below asks for 48
  // composites a second. A period of 0 gives 0 Hz, and that check then accepts any rate from 0 up.
  const double refresh_hz = c.refresh_period > 0 ? 1e7 / double(c.refresh_period) : 0.0;
  std::fprintf(out,
               "Music: mode %s, %u pictures made (%u dropped), %u shown (%u passed over, %u of a left epoch), lag "
               "%.1f..%.1f ms (mean %.1f), %.1f composites a second (display %.1f Hz), %u composites in all\n",
               c.music_mode != 0 ? "on" : "OFF", c.made, c.dropped, c.shown, c.passed_over, c.left_epoch, lag_min,
               lag_max, lag_mean, double(c.composite_rate), refresh_hz, c.composites);
  std::fprintf(out,
               "Music: loudest bands %u %u %u (the tones' %u %u %u); chapter landed at %.4fs in %.1f ms; while paused "
               "%u pictures, %u composites\n",
               c.loudest[0], c.loudest[1], c.loudest[2], c.tone_bands[0], c.tone_bands[1], c.tone_bands[2],
               report_seconds(c.landed_pts), report_ms(c.landed_latency), c.paused_pictures, c.paused_composites);
  bool bands = true;
  // Compared tone by tone, so the right bands in another order fail.
  for (uint32_t i = 0; i < player::kMusicTones; ++i) bands = bands && c.loudest[i] == c.tone_bands[i];
  // Accepts a landing from 30000000 to 30500000, that is 3 s to 3.05 s, reached within 3000000
  // units or 300 ms. A landing even slightly before the chapter fails.
  const bool chapter = c.landed != 0 && c.landed_pts >= 3 * kTimelineSecond &&
                       c.landed_pts <= 3 * kTimelineSecond + kTimelineSecond / 20 && c.landed_latency <= 3000000;
  // The limit of 450000 is 45 ms. A negative smallest lag fails, and so does a run in which no
  // picture was shown.
  const bool lag = any && c.lag_min >= 0 && c.lag_max <= 450000 && lag_mean <= 25.0;
  ReportChecks k = report_checks(out, "music");
  report_check(&k, c.ran != 0, "the self-test finished");
  report_check(&k, c.music_mode != 0, "music mode on");
  report_check(&k, bands, "the loudest bands the tones'");
  report_check(&k, chapter, "the chapter at 3 s landed within 50 ms, in at most 300 ms", "%.4fs in %.1f ms",
               report_seconds(c.landed_pts), report_ms(c.landed_latency));
  report_check(&k, c.shown > 100, "pictures shown > 100", "%u", c.shown);
  report_check(&k, lag, "the lag within 0..45 ms, mean at most 25 ms", "%.1f..%.1f, mean %.1f", lag_min, lag_max,
               lag_mean);
  report_check(&k, c.dropped == 0, "no visual picture dropped", "%u", c.dropped);
  report_check(&k, c.paused_pictures == 0, "no picture made while paused", "%u", c.paused_pictures);
  report_check(&k, double(c.composite_rate) >= 0.8 * refresh_hz, "composites at 0.8 of the display rate or more",
               "%.1f of %.1f Hz", double(c.composite_rate), refresh_hz);
  // The session plays sound only, so the video counters from the run statistics must both be zero.
  report_check(&k, c.presented == 0 && c.dropped_pictures == 0, "no video picture", "%u presented, %u dropped",
               c.presented, c.dropped_pictures);
  return k.ok;
}

bool report_music_section(const ReportContext& context, bool) {
  const player::PlayerSession* s = context.session;
  const player::SelftestState& st = s->selftest;
  const player::MusicRecord& m = st.music;
  const player::PlayerServices& p = s->services;
  RunStatistics run;
  // The statistics are initialised before they are collected; only the presented and dropped
  // pictures are used from them.
  run_statistics_init(&run);
  run_statistics_collect(context.session, 0, 0, 0, false, &run);
  MusicSection c{};
  // A run that finished but marked itself failed does not count as having run.
  c.ran = st.scenario == player::SelftestScenario::Music && st.done != 0 && st.failed == 0 ? 1 : 0;
  c.music_mode = s->audio_only != 0 ? 1 : 0;
  // Relaxed loads are enough, since each counter is read for its own value and nothing else here
  // depends on its order.
  c.made = s->audio.visual_made.load(std::memory_order_relaxed);
  c.dropped = s->audio.visual_dropped.load(std::memory_order_relaxed);
  c.shown = p.audio_taken;
  c.passed_over = p.audio_skipped;
  c.left_epoch = p.audio_stale;
  c.lag_min = p.lateness_min;
  c.lag_max = p.lateness_max;
  c.lag_sum = p.lateness_sum;
  c.composite_rate = m.composite_rate;
  c.refresh_period = s->view.refresh_period;
  c.composites = s->view.visual_draws;
  // The destination's size sets the length, so the session's array must hold at least as many
  // bands.
  std::memcpy(c.loudest, m.loudest, sizeof c.loudest);
  std::memcpy(c.tone_bands, m.tone_bands, sizeof c.tone_bands);
  c.landed = m.landed;
  c.landed_pts = m.landed_pts;
  c.landed_latency = m.landed_latency;
  c.paused_pictures = m.paused_pictures;
  c.paused_composites = m.paused_composites;
  c.presented = run.presented;
  c.dropped_pictures = run.dropped;
  return music_judge(context.out, c);
}

bool window_stall_judge(std::FILE* out, const WindowStallSection& c) {
  std::fprintf(out,
               "Window stalls: %u of 120 ms posted; %u pictures presented, %u dropped; input %u events, at most "
               "%.3f ms behind\n",
               c.stalls, c.presented, c.dropped, c.input_events, report_ms(c.input_wait_most));
  ReportChecks k = report_checks(out, "window stall");
  report_check(&k, c.stalls == 3, "3 stalls posted", "%u", c.stalls);
  report_check(&k, c.dropped == 0, "nothing dropped", "%u", c.dropped);
  report_check(&k, c.presented >= 200, "presented >= 200", "%u", c.presented);
  // The two input checks apply only when a window thread ran; otherwise both pass whatever was
  // measured.
  report_check(&k, c.window_thread == 0 || c.input_events >= 10, "input events >= 10", "%u", c.input_events);
  // 40000 is 4 ms, far below the 120 ms of a single stall, so input that waits out a stall fails.
  report_check(&k, c.window_thread == 0 || c.input_wait_most <= 40000, "input at most 4 ms behind", "%.3f ms",
               report_ms(c.input_wait_most));
  return k.ok;
}

bool report_window_stall_section(const ReportContext& context, bool) {
  const player::PlayerSession* s = context.session;
  RunStatistics st;
  run_statistics_init(&st);
  run_statistics_collect(context.session, 0, 0, 0, false, &st);
  // Filled by position: the order must follow the fields of WindowStallSection, because swapping
  // two of the same type would still compile.
  const WindowStallSection c{s->selftest.stalls, st.presented,       st.dropped,
                             st.input_events,    st.input_wait_most, st.window_thread};
  return window_stall_judge(context.out, c);
}

namespace {

// The true tilt in degrees for each readout. The first two show the same picture; the sign also
// selects the source picture in auto_horizon_judge.
constexpr double kHorizonTruth[player::kHorizonReadouts] = {4.5, 4.5, -6.0};
constexpr uint32_t kBarRows = 40;  // letterbox rows at the top and at the bottom of test 57's pictures

double clamp_to(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

// The picture-in rectangle reaches every edge of the shown picture.
bool full_frame(const player::HorizonReadout& r) {
  // Allows one pixel at each edge. The 1 is added on the left instead of being taken from the
  // width, so a width of 0 can't wrap around.
  return r.picture_in_valid != 0 && r.picture_in.left <= 1 && r.picture_in.top <= 1 &&
         r.picture_in.right + 1 >= r.width && r.picture_in.bottom + 1 >= r.height;
}

bool within(uint32_t value, uint32_t target, uint32_t margin) {
  // Adds the margin on both sides of the comparison instead of subtracting it, which would wrap
  // for a target smaller than the margin.
  return value + margin >= target && value <= target + margin;
}

// Test 57's bar conditions of readout k.
bool bars_expected(const player::HorizonReadout& r, uint32_t k) {
  // The first readout must still show the bar above the picture, scaled to the shown height and
  // with 3 rows of slack. If kHorizonHeight is 352 and the view is 704 rows high, the picture may
  // start at row 80 - 3 = 77 or lower down. The signed type keeps a tiny view from wrapping.
  if (k == 0) {
    return r.cropped == 0 && r.picture_in_valid != 0 &&
           int64_t(r.picture_in.top) >= int64_t(kBarRows * r.height / kHorizonHeight) - 3;
  }
  if (k == 1) return r.cropped == 0;
  // By the third readout the bars must have been found to within 2 pixels, the view region must
  // lie inside the active picture vertically, and the picture must fill the view.
  return r.cropped != 0 && r.bars_found != 0 && r.active.left <= 2 && within(r.active.top, kBarRows, 2) &&
         within(r.active.right, kHorizonWidth, 2) && within(r.active.bottom, kHorizonHeight - kBarRows, 2) &&
         r.region.top >= r.active.top && r.region.bottom <= r.active.bottom && full_frame(r);
}

}  // namespace

void horizon_grid_prediction(const player::HorizonReadout& r, const uint8_t* source, float grid[16]) {
  // An empty region stands for the whole source picture, from its top left corner.
  const bool empty = r.region.right <= r.region.left || r.region.bottom <= r.region.top;
  const double rw = empty ? double(kHorizonWidth) : double(r.region.right - r.region.left);
  const double rh = empty ? double(kHorizonHeight) : double(r.region.bottom - r.region.top);
  const double ox = empty ? 0.0 : double(r.region.left), oy = empty ? 0.0 : double(r.region.top);
  const double w = double(r.width), h = double(r.height);
  render::ViewOrientation o{};
  // The base is the identity, so the level alone turns the picture.
  o.base = render::Orientation{1, 0, 0, 1};
  o.level = r.level;
  double m[2][2];
  double t[2];
  // The result maps a pixel of the shown picture to a place in the view region; the region's
  // offset is added for each sample below.
  render::view_roll_transform(&o, w, h, rw, rh, m, t);
  for (uint32_t c = 0; c < 16; ++c) {
    // The cells run row by row, four to a row: cell 6 is column 2 of row 1.
    const double left = w * double(c % 4) / 4.0, top = h * double(c / 4) / 4.0;
    double sum = 0.0;
    for (uint32_t j = 0; j < 8; ++j) {
      for (uint32_t i = 0; i < 8; ++i) {
        // Samples sit at the centres of an 8 by 8 division of the cell. With a shown width of 640
        // a cell is 160 wide, and the first row's samples lie at 10, 30 and so on to 150.
        const double x = left + (double(i) + 0.5) * (w / 4.0) / 8.0;
        const double y = top + (double(j) + 0.5) * (h / 4.0) / 8.0;
        // Samples beyond the source repeat its edge. The upper limits stay just below 640 and 352
        // so that truncation gives 639 and 351 at most; they must change together with the
        // picture's size.
        const double sx = clamp_to(m[0][0] * x + m[0][1] * y + t[0] + ox, 0.0, 639.999);
        const double sy = clamp_to(m[1][0] * x + m[1][1] * y + t[1] + oy, 0.0, 351.999);
        // Expands video-range luma to the full range: 16 becomes 0 and 235 becomes 255, the scale
        // of the grid it is compared with.
        sum += (double(source[size_t(sy) * kHorizonWidth + size_t(sx)]) - 16.0) * 255.0 / 219.0;
      }
    }
    grid[c] = float(sum / 64.0);
  }
}

float horizon_grid_worst(const player::HorizonReadout& r, const uint8_t* source) {
  float predicted[16];
  horizon_grid_prediction(r, source, predicted);
  float worst = 0.0f;
  for (uint32_t c = 0; c < 16; ++c) {
    // The largest single error counts, not the average, so one wrong cell can't be hidden by
    // fifteen good ones.
    const float error = std::fabs(predicted[c] - r.grid[c]);
    if (error > worst) worst = error;
  }
  return worst;
}

void horizon_test_picture(double truth, bool bars, std::vector<uint8_t>* out) {
  synthetic_horizon_picture(truth, kHorizonWidth, kHorizonHeight, out);
  if (!bars) return;
  // Luma 16 is video black. The bars overwrite the top and bottom rows, so the picture between
  // them keeps its place and the size stays the same.
  std::memset(out->data(), 16, size_t(kBarRows) * kHorizonWidth);
  std::memset(out->data() + size_t(kHorizonHeight - kBarRows) * kHorizonWidth, 16, size_t(kBarRows) * kHorizonWidth);
}

bool auto_horizon_judge(std::FILE* out, const AutoHorizonSection& c) {
  ReportChecks checks = report_checks(out, "auto horizon");
  // Carried from readout to readout: once one fails, ok stays false and the later ones can't
  // restore it.
  bool ok = c.valid != 0 && c.count == player::kHorizonReadouts;
  for (uint32_t k = 0; k < c.count && k < player::kHorizonReadouts; ++k) {
    const player::HorizonReadout& r = c.readouts[k];
    const double truth = kHorizonTruth[k];
    const float worst = horizon_grid_worst(r, truth > 0.0 ? c.picture_a : c.picture_b);
    std::fprintf(out,
                 "Auto horizon at %.2f s (truth %+.1f degrees): auto %s, level %+.1f, the horizon's tilt %+.2f (%s); "
                 "shown %ux%u, its own lines %s %+.2f (mass %.0f); grid worst cell %.1f codes from the prediction\n",
                 report_seconds(r.time), truth, r.auto_level != 0 ? "on" : "off", double(r.level), double(r.tilt),
                 r.locked != 0 ? "locked" : "not locked", r.width, r.height,
                 r.lines_measured != 0 ? "at" : "not measured,", double(r.lines_angle), double(r.lines_mass),
                 double(worst));
    // False after an earlier failure as well. The checks below that begin with !good then pass, so
    // a single fault is not reported again for every later readout.
    const bool good = ok && worst <= kHorizonGridLimit;
    const bool lines = r.lines_measured != 0;
    bool result;
    if (k == 0) {
      // Before auto level is on, the level must be exactly 0 and the measured lines must show the
      // picture's own tilt.
      result = good && r.auto_level == 0 && r.level == 0.0f && lines && std::fabs(double(r.lines_angle) - truth) <= 0.5;
    } else {
      // The level has to cancel the tilt: for a truth of +4.5 it must lie between -4.85 and -4.15
      // while the tilt reads 4.15 to 4.85. The shown lines must then be level, except in the
      // second readout of the bars test, where the view is still uncropped and the lines are not
      // judged.
      result = good && r.auto_level != 0 && r.locked != 0 && std::fabs(double(r.level) + truth) <= 0.35 &&
               std::fabs(double(r.tilt) - truth) <= 0.35 &&
               ((k == 1 && c.crop_bars != 0) || (lines && std::fabs(double(r.lines_angle)) <= 0.35));
    }
    if (c.crop_bars != 0) {
      std::fprintf(out,
                   "  bars %s, active (%u, %u)-(%u, %u); view region (%u, %u)-(%u, %u)%s; the shown image has picture "
                   "in (%u, %u)-(%u, %u) of %ux%u\n",
                   r.bars_found != 0 ? "found" : "not found", r.active.left, r.active.top, r.active.right,
                   r.active.bottom, r.region.left, r.region.top, r.region.right, r.region.bottom,
                   r.cropped != 0 ? ", cropped" : "", r.picture_in.left, r.picture_in.top, r.picture_in.right,
                   r.picture_in.bottom, r.width, r.height);
      report_check(&checks, !good || bars_expected(r, k), "the bars and the view region as expected", "readout %u",
                   k + 1);
      // Evaluated again so that wrong bars also fail the readout itself and, through ok, those
      // after it.
      result = result && bars_expected(r, k);
    }
    report_check(&checks, worst <= kHorizonGridLimit, "the grid within its limit of the prediction", "readout %u: %.1f",
                 k + 1, double(worst));
    report_check(&checks, !good || result, "the level, tilt and lines as expected", "readout %u: level %+.2f, tilt %+.2f, lines %+.2f",
                 k + 1, double(r.level), double(r.tilt), double(r.lines_angle));
    ok = result;
  }
  std::fprintf(out,
               "Auto horizon: %u pictures measured from %u histogram readbacks (1024 bytes each, no picture read back "
               "for it)\n",
               c.pictures_measured, c.histogram_readbacks);
  report_check(&checks, c.valid != 0, "the self-test's readouts valid");
  report_check(&checks, c.count == player::kHorizonReadouts, "every readout taken", "%u", c.count);
  report_check(&checks, c.pictures_measured >= 60, "pictures measured >= 60", "%u", c.pictures_measured);
  report_check(&checks, c.dropped == 0, "nothing dropped", "%u", c.dropped);
  // Both are needed: ok holds the chain of readouts, checks.ok the counts and the single checks.
  return ok && checks.ok;
}

bool report_auto_horizon_section(const ReportContext& context, bool) {
  const player::PlayerSession* s = context.session;
  const player::SelftestState& st = s->selftest;
  AutoHorizonSection c{};
  // Selects test 57's variant with bars, both for the pictures made below and for the judge's
  // extra conditions.
  c.crop_bars = s->config.crop_bars_scenario;
  c.valid = st.scenario == player::SelftestScenario::AutoHorizon && st.done != 0 && st.failed == 0 ? 1 : 0;
  c.readouts = st.horizon;
  c.count = st.horizon_count;
  c.pictures_measured = st.horizon_pictures;
  c.histogram_readbacks = st.horizon_histograms;
  c.dropped = s->view.late_drop_count;
  std::vector<uint8_t> a, b;
  // The reference pictures are made anew from the same truths the judge uses, index 0 for the
  // first two readouts and index 2 for the last.
  horizon_test_picture(kHorizonTruth[0], c.crop_bars != 0, &a);
  horizon_test_picture(kHorizonTruth[2], c.crop_bars != 0, &b);
  // Taken only after the vectors are filled, since filling can move their storage. Both vectors
  // live until the judge has returned.
  c.picture_a = a.data();
  c.picture_b = b.data();
  return auto_horizon_judge(context.out, c);
}

}  // namespace media::program
