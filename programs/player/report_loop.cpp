/*
 * Turns what a player run recorded about its loops and bookmarks into printed lines and a pass or
 * fail answer. The section functions gather session fields into a plain record or plain arguments,
 * and the matching judge prints them, puts its conditions through report_check and answers from
 * the collected ok. Journals and the bookmark list are handed over by pointer, so the session must
 * stay alive through the judge call. Times are int64 counts of 100 ns, 10000000 to the second. The
 * last section instead opens a second session on the heap and compares its bookmarks with those
 * the first session still holds.
 */
#include "programs/player/report_loop.h"

#include <memory>

#include "engine/host/engine_handle.h"
#include "engine/player/player_open.h"
#include "engine/player/player_session.h"
#include "programs/player/resume_ledger.h"
#include "programs/player/run_statistics.h"

namespace media::program {

namespace {


constexpr int64_t kS = 10000000;
constexpr int64_t kSentenceMargin = 1500000;  // 0.15 s
constexpr int64_t kLateB = 200000;            // 20 ms

// The landed picture covers [pts, pts + duration) and the target must lie inside. Leaving out the
// end gives a target on the border of two pictures to the later one: with pts 10000000 and
// duration 400000, target 10399999 is exact and 10400000 is not. A zero duration matches no
// target.
bool landing_exact(uint8_t landed, int64_t pts, int64_t duration, int64_t target) {
  return landed != 0 && pts <= target && target < pts + duration;
}

}  // namespace

// Judges turns by their position: the first three belong to the A-B loop, the next three to the
// sentence loop, and later ones get only the checks common to every turn. Checks made per turn
// cannot notice a turn that was never recorded, which is why the count is checked after the loop.
bool loop_section_judge(std::FILE* out, const LoopSection& c) {
  ReportChecks k = report_checks(out, "loop");
  for (uint32_t i = 0; i < c.count && i < kLoopTurnsRead; ++i) {
    const player::LoopWrapRecord& t = c.turns[i];
    const bool exact = landing_exact(t.landed, t.landing_pts, t.landing_duration, t.a);
    std::fprintf(out,
                 "Loop turn %u%s: [%.4f s, %.4f s] B seen at %.4f s (%.2f ms past), landed at %.4f s in %.2f ms %s%s\n",
                 i + 1, t.sentence != 0 ? " (sentence)" : "", report_seconds(t.a), report_seconds(t.b), report_seconds(t.wrap_time),
                 report_ms(t.wrap_time - t.b), report_seconds(t.landing_pts), report_ms(t.landing_latency), exact ? "exact" : "WRONG",
                 t.cached != 0 ? ", through the pinned pictures" : "");
    std::fprintf(out,
                 "  sound from %.6f s (%+.3f ms from A), clock running %.2f ms after the request; the landing "
                 "waited for%s\n",
                 report_seconds(t.audio_media_time), report_ms(t.audio_media_time - t.a), report_ms(t.audio_delay),
                 waited_for_text(t.present_flags));
    const int64_t sound = t.audio_media_time - t.a;
    report_check(&k, t.audio_delay > 0, "the clock ran after the request", "turn %u", i + 1);
    // The limit is 209 units, 20.9 us, in either direction: sound starting 209 units before or
    // after A passes, 210 fails.
    report_check(&k, sound <= 209 && sound >= -209, "the sound from A within 21 us", "turn %u: %+.4f ms", i + 1,
                 report_ms(sound));
    report_check(&k, exact, "the landing exact", "turn %u", i + 1);
    // Seeing B early fails just as seeing it late does. With B at 20000000, wrap times from
    // 20000000 to 20200000 pass, both ends included.
    report_check(&k, t.wrap_time >= t.b && t.wrap_time - t.b <= kLateB, "B seen in time", "turn %u: %.2f ms past",
                 i + 1, report_ms(t.wrap_time - t.b));
    // These indices are the second and third turns of each loop. The first turn of each, index 0
    // or 3, is exempt and may land without pinned pictures. The limit is strict: a latency of
    // 49999 units passes, 50000 (exactly 5 ms) fails.
    if (i == 1 || i == 2 || i == 4 || i == 5) {
      report_check(&k, t.cached != 0 && t.landing_latency < 50000, "a pinned turn landing within 5 ms",
                   "turn %u: pinned %u, %.2f ms", i + 1, unsigned(t.cached), report_ms(t.landing_latency));
    }
    if (i < 3) {
      // Both ends may lie up to 50 ms late but not early: A from 10000000 to 10499999, B from
      // 20000000 to 20499999.
      report_check(&k, t.sentence == 0 && t.a >= kS && t.a < 105 * kS / 100 && t.b >= 2 * kS && t.b < 205 * kS / 100,
                   "an A-B turn over [1 s, 2 s]", "turn %u: [%.4f s, %.4f s]", i + 1, report_seconds(t.a),
                   report_seconds(t.b));
    } else if (i < 6) {
      // The margin before the cue stops at the start of the media: a cue starting at 3 s gives A =
      // 2.85 s, one starting at 0.1 s gives A = 0 instead of a negative time. The end gets its
      // full margin without a clamp, and both ends must match to the unit.
      const int64_t a = c.cue_start > kSentenceMargin ? c.cue_start - kSentenceMargin : 0;
      report_check(&k, t.sentence != 0 && t.a == a && t.b == c.cue_end + kSentenceMargin,
                   "a sentence turn over the cue and its margins", "turn %u: [%.4f s, %.4f s]", i + 1,
                   report_seconds(t.a), report_seconds(t.b));
    }
  }
  std::fprintf(out, "Loop sentence: cue %u [%.3f s, %.3f s]; bracket after the end %08x, loop %s\n", c.cue_index + 1,
               report_seconds(c.cue_start), report_seconds(c.cue_end), c.bracket, c.loop_state == 2 ? "STILL ON" : "off");
  std::fprintf(out, "Loop staging: %u landings staged, %u of %u pinned turns took one\n", c.staged, c.pinned_took,
               c.pinned_turns);
  report_check(&k, c.done != 0, "the self-test finished");
  report_check(&k, c.count >= 6, "6 turns or more", "%u", c.count);
  // Four matches the turns that must be pinned above, two in each loop.
  report_check(&k, c.pinned_turns >= 4, "pinned turns >= 4", "%u", c.pinned_turns);
  report_check(&k, c.pinned_took == c.pinned_turns, "every pinned turn took a staged landing", "%u of %u",
               c.pinned_took, c.pinned_turns);
  report_check(&k, c.loop_state != 2, "the loop off at the end");
  report_check(&k, c.bracket == 0, "no bracket left", "%08x", c.bracket);
  report_check(&k, c.dropped == 0, "nothing dropped", "%u", c.dropped);
  return k.ok;
}

bool report_loop_section(const ReportContext& context, bool) {
  const player::PlayerSession* s = context.session;
  const player::LoopState& l = s->loop;
  const render::PlayerView& v = s->view;
  // Zeroing the record is needed, not just tidy: pinned_turns is summed into it below.
  LoopSection c{};
  c.turns = l.journal;
  // The journal holds kLoopWrapRecords entries at most, so the count is cut to that before the
  // summing loop and the judge index the array.
  c.count = l.journal_count < player::kLoopWrapRecords ? l.journal_count : player::kLoopWrapRecords;
  // A finished self-test counts only if it was this scenario and did not fail; otherwise another
  // test's result could pass for this one.
  c.done =
      s->selftest.scenario == player::SelftestScenario::SentenceLoop && s->selftest.done != 0 && s->selftest.failed == 0
          ? 1
          : 0;
  c.cue_index = l.line_index;
  c.cue_start = l.line_start;
  c.cue_end = l.line_end;
  c.loop_state = l.state;
  c.bracket = v.dock.hud.loopMarks;
  // The view stages a landing for each wrap it prepares; a pinned turn is a
  // seamless wrap, and it took the staged landing when the view held its slot.
  c.staged = v.wraps_prepared;
  for (uint32_t i = 0; i < c.count; ++i) c.pinned_turns += l.journal[i].cached != 0 ? 1 : 0;
  c.pinned_took = v.wraps_with_held_slot;
  c.dropped = v.late_drop_count;
  return loop_section_judge(context.out, c);
}

// ---- bookmarks ---------------------------------------------------------------------

bool bookmark_section_judge(std::FILE* out, const BookmarkSection& c) {
  ReportChecks r = report_checks(out, "bookmarks");
  // The planned times are 1 s, 2.5 s and 4 s, in the order the bookmarks are added.
  static constexpr int64_t kAsked[3] = {kS, 25 * kS / 10, 4 * kS};
  for (uint32_t k = 0; k < 3; ++k) {
    std::fprintf(out, "Bookmark %u at %.4f s (asked at %.1f s)\n", k + 1, report_seconds(c.added[k]), report_seconds(kAsked[k]));
    // The first bookmark, for example, must lie from 10000000 to 10999999. Comparing the same
    // index in the list also requires the list order to equal the order of adding.
    report_check(&r, c.added[k] >= kAsked[k] && c.added[k] < kAsked[k] + kS / 10 && c.list->positions[k] == c.added[k],
                 "the bookmark within 0.1 s after it was asked, kept in the list", "bookmark %u", k + 1);
  }
  // Bookmark numbers start at 1, and this is the planned order of the jumps. Changing the plan
  // means changing kBookmarkJumpsExpected with it.
  static constexpr uint32_t kNumbers[kBookmarkJumpsExpected] = {1, 2, 3, 2, 3};
  for (uint32_t j = 0; j < c.jump_count && j < player::kBookmarkJumps; ++j) {
    const player::BookmarkJump& b = c.jumps[j];
    const bool exact = landing_exact(b.landed, b.landed_pts, b.landed_duration, b.target);
    std::fprintf(out, "Jump %u to bookmark %u (%.4f s): landed at %.4f s in %.2f ms %s\n", j + 1, b.number,
                 report_seconds(b.target), report_seconds(b.landed_pts), report_ms(b.latency), exact ? "exact" : "WRONG");
    report_check(&r, exact, "the jump landed exactly", "jump %u", j + 1);
    report_check(&r, b.number == kNumbers[j], "the jump to the planned bookmark", "jump %u: %u, planned %u", j + 1,
                 b.number, kNumbers[j]);
  }
  report_check(&r, c.done != 0, "the self-test finished");
  report_check(&r, c.list->count == 3, "3 bookmarks", "%u", c.list->count);
  report_check(&r, c.jump_count == kBookmarkJumpsExpected, "5 jumps", "%u", c.jump_count);
  const ScreenCapture* k = c.captures;
  const bool modes = k[0].mode == 0 && k[1].mode == 2 && k[2].mode == 1;
  // The split screen is checked half by half: its left digest must equal that of the pinned
  // capture and its right digest that of the live one. The size is compared with the live capture
  // only.
  const bool composed = k[2].digest_left == k[1].digest_left && k[2].digest_right == k[0].digest_right &&
                        k[2].width == k[0].width && k[2].height == k[0].height;
  // Without this the check above could prove nothing: if both left halves were alike, a split
  // screen showing only the live picture would pass too.
  const bool different = k[1].digest_left != k[0].digest_left;
  std::fprintf(out,
               "Pinned | Live: pinned %.4f s, live %.4f s; screen halves %016llx %016llx, pinned left %016llx, "
               "live right %016llx: %s%s; %u composites\n",
               report_seconds(k[0].pinned_time), report_seconds(k[0].live_time), (unsigned long long)k[2].digest_left,
               (unsigned long long)k[2].digest_right, (unsigned long long)k[1].digest_left,
               (unsigned long long)k[0].digest_right, composed ? "exact" : "WRONG",
               different ? "" : " (the two frames are alike)", c.composites);
  report_check(&r, modes, "the captures' modes: live, pinned, split");
  report_check(&r, composed, "the split screen is the pinned left and the live right");
  report_check(&r, different, "the pinned and live pictures differ");
  report_check(&r, c.composites >= 1, "a comparison composite", "%u", c.composites);
  report_check(&r, c.dropped == 0, "nothing dropped", "%u", c.dropped);
  return r.ok;
}

bool report_bookmark_section(const ReportContext& context, bool) {
  const player::PlayerSession* s = context.session;
  const player::SelftestState& st = s->selftest;
  BookmarkSection c{};
  c.done = st.scenario == player::SelftestScenario::Bookmarks && st.done != 0 && st.failed == 0 ? 1 : 0;
  c.list = &s->bookmarks;
  for (uint32_t k = 0; k < 3; ++k) c.added[k] = st.bookmark_positions[k];
  c.jumps = st.jumps;
  c.jump_count = st.jump_count;
  // Captures that were not taken stay zero. With none taken, all digests are 0 and the composed
  // check holds, but the modes and the difference checks fail, so the section still fails.
  for (uint32_t k = 0; k < 3 && k < st.comparison_count; ++k) {
    const render::ScreenCapture& r = st.comparisons[k];
    c.captures[k] = ScreenCapture{r.pinned_time, r.live_time, r.digest_left, r.digest_right,
                                  r.width,       r.height,    r.comparison};
  }
  c.composites = s->view.comparison_draws;
  c.dropped = s->view.late_drop_count;
  return bookmark_section_judge(context.out, c);
}

bool bookmarks_kept_judge(std::FILE* out, bool saved_and_loaded, bool reopened, const player::BookmarkList& before,
                          const player::BookmarkList& after, bool flag) {
  // Equality needs the same count and the same positions in the same order; the loop stops at the
  // first difference. Two empty lists count as kept, provided the media opened again.
  bool kept = reopened && after.count == before.count;
  for (uint32_t i = 0; kept && i < before.count && i < player::kBookmarkCapacity; ++i) {
    kept = after.positions[i] == before.positions[i];
  }
  std::fprintf(out, "Bookmarks kept: ledger of %zu bytes %s; opened again with %u bookmark(s) %s\n",
               size_t(kLedgerBytesV2), saved_and_loaded ? "saved and loaded" : "NOT LOADED",
               reopened ? after.count : 0u, kept ? "as they were" : "DIFFERENT");
  ReportChecks r = report_checks(out, "bookmarks kept");
  report_check(&r, saved_and_loaded, "the ledger saved and loaded");
  report_check(&r, kept, "opened again with the same bookmarks", "%u of %u", reopened ? after.count : 0u, before.count);
  return flag && r.ok;
}

namespace {

// Raw storage for a whole session, which player_session_init sets up inside it. The block frees
// only the bytes, so the session's destructor has to be called by hand.
struct ReportSessionBlock {
  alignas(64) uint8_t bytes[core::kPlayerSessionStorageBytes];
};

}  // namespace

bool report_bookmarks_kept_section(const ReportContext& context, bool flag) {
  const player::PlayerSession* s = context.session;
  // The run's loop is over: what is allocated here is not counted.
  std::unique_ptr<uint8_t[]> image(new uint8_t[kLedgerBytesV2]);
  // The second session gets this table through its config, so the table must outlive that session.
  // It does: the session is torn down before the function returns and the pointer frees the table.
  std::unique_ptr<player::ResumeTable> loaded(new player::ResumeTable);
  resume_table_init(loaded.get());
  const player::ResumeTable* stored = context.config != nullptr ? context.config->resume_table : nullptr;
  // The steps short-circuit: no stored table or a failed save skips the parse. The media is opened
  // again even then, so both results are reported.
  const bool saved_and_loaded = stored != nullptr && resume_ledger_serialize(stored, image.get(), kLedgerBytesV2) &&
                                resume_ledger_parse(loaded.get(), image.get(), kLedgerBytesV2);
  std::unique_ptr<ReportSessionBlock> block(new ReportSessionBlock);
  player::PlayerSession* again = player::player_session_init(block->bytes, nullptr);
  player::PlayerOpenConfig config;
  player::open_config_init(config);
  config.show_window = 0;
  config.activate_window = 0;
  config.resume_table = loaded.get();
  const bool reopened = context.media != nullptr && player::player_open(again, context.media, &config);
  player::BookmarkList after;
  player::bookmark_list_init(&after);
  // The list is copied out before the close and destroy below; after them it could no longer be
  // read. If the open failed, the freshly initialised list is judged instead.
  if (reopened) after = again->bookmarks;
  // The order is close, destroy, then the explicit destructor, and it runs whether or not the open
  // succeeded. The storage is released last, when the block goes out of scope.
  player::player_session_close(again);
  player::player_session_destroy(again);
  again->~PlayerSession();
  return bookmarks_kept_judge(context.out, saved_and_loaded, reopened, s->bookmarks, after, flag);
}

}  // namespace media::program
