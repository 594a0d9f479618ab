/*
 * Judges the runs that drive the player with scripted commands by comparing what was recorded for
 * each command with a fixed plan. commands_collect first flattens the session's script records and
 * counters into one CommandsSection laid over entry storage the caller owns. One of three judges
 * then walks the entries beside its table, prints what it saw and checks the run's totals. The
 * judges take everything from that section, but some of its pointers lead into the session, so
 * collecting and judging both have to happen before the session is closed. A flag that arrives
 * false stays false.
 */
#include "programs/player/report_commands.h"

#include <algorithm>
#include <cstring>

#include "engine/player/player_session.h"
#include "programs/player/run_statistics.h"

namespace media::program {

namespace {

using voice::ActionCode;
using voice::CommandResult;


// One planned command: what it must be understood as, how it must end, and the volume, mute and
// pause state that must hold after it. The state carries over from row to row, so a changed row
// also changes the expectations of the rows below it.
struct IntentRow {
  ActionCode action;
  CommandResult result;
  float volume;
  uint8_t muted, paused;
  int32_t cue;  // -1 none
};

// Pause in the ninth row leaves paused at 1 through the two seeks after it, until Play clears it:
// seeking must not resume playback. Adding a row also means changing the row count, the planned
// counters and the seek total in intents_section_judge, which are written there as literals.
constexpr IntentRow kIntents[12] = {
    {ActionCode::VolumeDown, CommandResult::Ok, 0.95f, 0, 0, -1},
    {ActionCode::VolumeSet, CommandResult::Ok, 0.4f, 0, 0, -1},
    {ActionCode::Mute, CommandResult::Ok, 0.4f, 1, 0, -1},
    {ActionCode::Unmute, CommandResult::Ok, 0.4f, 0, 0, -1},
    {ActionCode::VolumeUp, CommandResult::Ok, 0.45f, 0, 0, -1},
    {ActionCode::SeekRelative, CommandResult::OutOfRange, 0.45f, 0, 0, -1},
    {ActionCode::None, CommandResult::Unknown, 0.45f, 0, 0, -1},
    {ActionCode::FindSubtitle, CommandResult::Ok, 0.45f, 0, 0, 1},
    {ActionCode::Pause, CommandResult::Ok, 0.45f, 0, 1, -1},
    {ActionCode::SeekRelative, CommandResult::Ok, 0.45f, 0, 1, -1},
    {ActionCode::FindSubtitle, CommandResult::Ok, 0.45f, 0, 1, 2},
    {ActionCode::Play, CommandResult::Ok, 0.45f, 0, 0, -1},
};

// The plan for test 30. Its one unsuccessful row is the NotFound search, which must leave volume
// and pause state as they were.
constexpr IntentRow kPalette[9] = {
    {ActionCode::VolumeSet, CommandResult::Ok, 0.4f, 0, 0, -1},
    {ActionCode::Pause, CommandResult::Ok, 0.4f, 0, 1, -1},
    {ActionCode::Play, CommandResult::Ok, 0.4f, 0, 0, -1},
    {ActionCode::FindSubtitle, CommandResult::Ok, 0.4f, 0, 0, 1},
    {ActionCode::SeekRelative, CommandResult::Ok, 0.4f, 0, 0, -1},
    {ActionCode::FindSubtitle, CommandResult::NotFound, 0.4f, 0, 0, -1},
    {ActionCode::Pause, CommandResult::Ok, 0.4f, 0, 1, -1},
    {ActionCode::FindSubtitle, CommandResult::Ok, 0.4f, 0, 1, 0},
    {ActionCode::Play, CommandResult::Ok, 0.4f, 0, 0, -1},
};

// A follow-up is judged on two codes: `action` is what was carried out and `origin` is the
// follow-up it was resolved from. "next match" must therefore arrive as FindSubtitle with origin
// NextMatch, while a phrase that is complete in itself has origin None.
struct FollowRow {
  const char* phrase;
  ActionCode action;
  CommandResult result;
  ActionCode origin;
  int32_t target;  // a cue, -1 the entry's own target, -2 the cue starting in the landed picture
};

constexpr FollowRow kFollowUps[11] = {
    {"find ·", ActionCode::FindSubtitle, CommandResult::Ok, ActionCode::None, 1},
    {"next match", ActionCode::FindSubtitle, CommandResult::Ok, ActionCode::NextMatch, 2},
    {"התוצאה הקודמת", ActionCode::FindSubtitle, CommandResult::Ok, ActionCode::PreviousMatch, 1},
    {"את השני", ActionCode::FindSubtitle, CommandResult::Ok, ActionCode::NthMatch, 2},
    {"בטל", ActionCode::SeekAbsolute, CommandResult::Ok, ActionCode::Undo, -1},
    {"חזור שנייה", ActionCode::SeekRelative, CommandResult::Ok, ActionCode::None, -1},
    {"עוד פעם", ActionCode::SeekRelative, CommandResult::Ok, ActionCode::Repeat, -1},
    {"what did he say", ActionCode::ReplayCue, CommandResult::Ok, ActionCode::None, -2},
    {"the fifth one", ActionCode::FindSubtitle, CommandResult::OutOfRange, ActionCode::NthMatch, -1},
    {"compare quality", ActionCode::CompareOn, CommandResult::Ok, ActionCode::None, -1},
    {"stop comparing", ActionCode::CompareOff, CommandResult::Ok, ActionCode::None, -1},
};

// The cue each of the six quotes must land on, and whether the answer must come from the concept
// search. The two arrays are read with the same index: the third quote expects cue 9 by concept.
constexpr uint32_t kQuoteCues[6] = {2, 8, 9, 7, 5, 4};
constexpr uint8_t kQuoteConcept[6] = {0, 0, 1, 0, 0, 1};

// The section's count is not limited to the storage, so an index past the last slot is held at
// that slot instead of reading beyond the array.
const CommandEntry& entry_at(const CommandsSection& c, uint32_t i) {
  return c.entries[i < kCommandEntries ? i : kCommandEntries - 1];
}

// Answers -1 when there is no cue store or `k` is not in it. No picture that starts at 0 or later
// contains -1, so a missing cue fails lands_on without a separate test.
int64_t cue_start(const CommandsSection& c, int32_t k) {
  return c.cues != nullptr && k >= 0 && uint32_t(k) < c.cues->count ? c.cues->cues[k].start : -1;
}

// The picture's span is half open: one at 10.00 s lasting 0.04 s holds a target of 10.00 s but not
// 10.04 s, which belongs to the next picture. This way a target on a boundary fits one picture
// only.
bool lands_on(const CommandEntry& e, int64_t target) {
  return e.landed != 0 && e.landed_pts <= target && target < e.landed_pts + e.landed_duration;
}

// A negative `k` means the row names no cue, so there is nothing to look for and the answer is
// true.
bool listed(const CommandEntry& e, int32_t k) {
  if (k < 0) return true;
  for (uint32_t i = 0; i < e.captions.count && i < kCaptionExpectationCues; ++i) {
    if (e.captions.cue_ids[i] == k) return true;
  }
  return false;
}

// The captions are judged at the target when it lies inside the landed picture, otherwise at the
// picture's start. With a picture at 10.00 s lasting 0.04 s and a cue starting at 10.02 s, the
// start would be too early for the very cue that was sought.
bool captions(std::FILE* out, const CommandsSection& c, const CommandEntry& e, int64_t target) {
  const int64_t t = e.landed_pts < target && target < e.landed_pts + e.landed_duration ? target : e.landed_pts;
  return caption_check(c.cues, &e.captions, t, out);
}

// The report lines use other words for these counters: carried_out is printed as "executed",
// not_understood as "refused" and refused as "failed".
bool counters_are(const CommandsSection& c, uint32_t applied, uint32_t carried_out, uint32_t not_understood,
                  uint32_t refused) {
  return c.applied == applied && c.carried_out == carried_out && c.not_understood == not_understood &&
         c.refused == refused;
}

}  // namespace

// Judges the 9-row plan for test 30 and the 12-row plan for any other test. Both share the row
// checks and the totals; after those, each has checks of its own.
bool intents_section_judge(std::FILE* out, const CommandsSection& c, bool flag) {
  const bool palette = c.test == 30;
  const IntentRow* rows = palette ? kPalette : kIntents;
  const uint32_t n = palette ? 9 : 12;
  bool all = true;
  int64_t times[kCommandEntries];
  uint32_t m = 0;
  for (uint32_t i = 0; i < c.count && i < n; ++i) {
    const CommandEntry& e = entry_at(c, i);
    const IntentRow& row = rows[i];
    const bool match = e.intent.action == row.action && e.intent.result == row.result && e.volume == row.volume &&
                       e.muted == row.muted && e.paused == row.paused;
    bool right;
    // Only a seek or search that is planned to succeed must land somewhere. The OutOfRange seek
    // and the NotFound search take the other branch.
    if (row.result == CommandResult::Ok &&
        (row.action == ActionCode::SeekRelative || row.action == ActionCode::FindSubtitle)) {
      // A row that names a cue is measured against the cue store, so a command that worked out the
      // wrong target is caught even if it landed exactly there. Without a cue, the command's own
      // target is all there is to compare with.
      const int64_t target = row.cue >= 0 ? cue_start(c, row.cue) : e.intent.target;
      const bool caption = captions(out, c, e, target);
      const bool landing = lands_on(e, target) && listed(e, row.cue);
      right = caption && landing && match;
      // "exact" speaks for the landing alone. The same command can still be reported as UNEXPECTED
      // below, for its captions or its recorded state.
      std::fprintf(out, "Command %u seek: target=%.4fs landed=%.4fs %s\n", i + 1, report_seconds(target),
                   report_seconds(e.landed_pts), landing ? "exact" : "WRONG");
    } else {
      // A command that should not move the position must not have started a seek, so its seek
      // generation has to be 0.
      right = match && e.seek_generation == 0;
    }
    if (!right) std::fprintf(out, "Command %u: UNEXPECTED\n", i + 1);
    all = all && right;
    if (m < kCommandEntries) times[m++] = e.took;
  }
  std::sort(times, times + m);
  if (m > 0) {
    // Times are in 100 ns units, so dividing by 10 gives microseconds. The median is the element
    // at m / 2: the fifth of 9 sorted times, or the seventh of 12, the upper of the two middle
    // ones.
    std::fprintf(out, "Command time: median %.1fus, slowest %.1fus\n", double(times[m / 2]) / 10.0,
                 double(times[m - 1]) / 10.0);
  }
  std::fprintf(out,
               "Intents: %u commands, %u executed, %u refused, %u failed; seeks=%u; volume pill composites=%u; "
               "gain ramps=%u\n",
               c.applied, c.carried_out, c.not_understood, c.refused, c.seeks, c.pill_composites, c.gain_ramps);
  ReportChecks k = report_checks(out, palette ? "command bar" : "intents");
  report_check(&k, c.count == n, "every command recorded", "%u of %u", c.count, n);
  report_check(&k, all, "every command as planned");
  // 10000 units of 100 ns are 1 ms. With no times this check passes and the next one fails
  // instead, so an empty run is still reported.
  report_check(&k, m == 0 || times[m / 2] < 10000, "median command time < 1 ms", "%.1fus",
               m > 0 ? double(times[m / 2]) / 10.0 : 0.0);
  report_check(&k, m > 0, "a command was timed");
  // These totals follow from the tables. The 12 intents hold 10 Ok rows, and the OutOfRange and
  // Unknown rows both count as not_understood; the 9 palette rows hold 8 Ok rows, and NotFound
  // counts as refused.
  const uint32_t applied = palette ? 9 : 12, carried_out = palette ? 8 : 10, not_understood = palette ? 0 : 2,
                 refused = palette ? 1 : 0;
  report_check(&k, counters_are(c, applied, carried_out, not_understood, refused),
               "commands, executed, refused, failed as planned", "%u %u %u %u, planned %u %u %u %u", c.applied,
               c.carried_out, c.not_understood, c.refused, applied, carried_out, not_understood, refused);
  // Both tables hold three rows that seek successfully, so one number serves both.
  report_check(&k, c.seeks == 3, "seeks == 3", "%u", c.seeks);
  // The volume is compared for exact equality, so the expected value has to stay a float: 0.45 as
  // a double differs from 0.45f and would never match.
  const float volume = palette ? 0.4f : 0.45f;
  report_check(&k, c.volume == volume, "the volume at the end as set", "%.4f, set %.2f", double(c.volume),
               double(volume));
  report_check(&k, c.muted == 0, "not muted");
  report_check(&k, c.paused == 0, "not paused");
  if (!palette) {
    report_check(&k, c.pill_composites > 10, "volume pill composites > 10", "%u", c.pill_composites);
    report_check(&k, c.gain_ramps >= 4, "gain ramps >= 4", "%u", c.gain_ramps);
    return flag && k.ok;
  }
  std::fprintf(out,
               "Command bar: %u submits, %u refused; %u composites with the bar; %u text rasters, %u shown, %u "
               "failures; open at the end: %u\n",
               c.bar_submits, c.bar_refused, c.bar_composites, c.bar_rasters, c.bar_shown, c.bar_failures,
               c.bar_open != 0 ? 1u : 0u);
  report_check(&k, c.bar_submits == 9, "bar submits == 9", "%u", c.bar_submits);
  report_check(&k, c.bar_refused == 1, "bar refused == 1", "%u", c.bar_refused);
  report_check(&k, c.bar_composites > 60, "composites with the bar > 60", "%u", c.bar_composites);
  report_check(&k, c.bar_rasters >= 9, "bar rasters >= 9", "%u", c.bar_rasters);
  report_check(&k, c.bar_shown >= 9, "bar rasters shown >= 9", "%u", c.bar_shown);
  report_check(&k, c.bar_failures == 0, "no bar raster failure", "%u", c.bar_failures);
  report_check(&k, c.bar_open == 0, "the bar closed at the end");
  report_check(&k, c.bar_spring <= 0.002f, "the bar's spring at rest", "%.4f", double(c.bar_spring));
  return flag && k.ok;
}

// Judges the 11 follow-up phrases, most of which only have a meaning through the command before
// them. One wrong step can therefore make later rows fail too.
bool followups_section_judge(std::FILE* out, const CommandsSection& c, bool flag) {
  bool all = c.count == 11;
  for (uint32_t i = 0; i < c.count && i < 11; ++i) {
    const CommandEntry& e = entry_at(c, i);
    const FollowRow& row = kFollowUps[i];
    const bool match = e.intent.action == row.action && e.intent.result == row.result && e.intent.origin == row.origin;
    // Eight rows of the table meet this condition, which is where the seek total of 8 further down
    // comes from.
    const bool landing_row = row.result == CommandResult::Ok &&
                             (row.action == ActionCode::SeekRelative || row.action == ActionCode::SeekAbsolute ||
                              row.action == ActionCode::FindSubtitle || row.action == ActionCode::ReplayCue);
    bool right;
    int64_t target = 0;
    if (landing_row) {
      if (row.target >= 0) {
        target = cue_start(c, row.target);
      } else if (row.target == -2) {
        // The last cue, in store order, that starts inside the landed picture.
        target = -1;
        // If two cues start inside the picture, the later one in the store wins. If none does, the
        // target stays -1 and the row fails at lands_on.
        for (uint32_t k = 0; c.cues != nullptr && k < c.cues->count; ++k) {
          const int64_t start = c.cues->cues[k].start;
          if (start >= e.landed_pts && start < e.landed_pts + e.landed_duration) target = start;
        }
      } else {
        target = e.intent.target;
      }
      right = match && lands_on(e, target) && listed(e, row.target) && captions(out, c, e, target);
    } else {
      right = match && e.seek_generation == 0;
    }
    std::fprintf(out, "Follow-up %u \"%s\": %s %s from %s match %u", i + 1, row.phrase,
                 voice::action_code_name(uint32_t(e.intent.action)),
                 voice::command_result_name(uint32_t(e.intent.result)),
                 voice::action_code_name(uint32_t(e.intent.origin)), e.intent.index);
    if (landing_row) std::fprintf(out, "; target=%.4fs landed=%.4fs", report_seconds(target), report_seconds(e.landed_pts));
    std::fprintf(out, "%s\n", right ? "" : "  UNEXPECTED");
    all = all && right;
  }
  // The quote is printed with an explicit length, capped at 256 bytes so that a long search text
  // cannot flood the line.
  const int length = int(c.search_length < 256 ? c.search_length : 256);
  std::fprintf(out,
               "Follow-ups: %u commands, %u executed, %u refused, %u failed; seeks=%u; quote \"%.*s\" match %u; "
               "comparison %u pictures, %s at the end\n",
               c.applied, c.carried_out, c.not_understood, c.refused, c.seeks, length,
               c.search_text != nullptr ? reinterpret_cast<const char*>(c.search_text) : "", c.match_index,
               c.comparison_pictures, c.comparison_on != 0 ? "on" : "off");
  // The quote is two bytes in UTF-8. Comparing three also takes in the terminating zero, so the
  // remembered text must end right there.
  const bool quote = c.search_text != nullptr && c.search_length == 2 && std::memcmp(c.search_text, "·", 3) == 0;
  ReportChecks k = report_checks(out, "follow-ups");
  report_check(&k, c.count == 11, "11 commands recorded", "%u", c.count);
  // `all` starts false when the count is wrong, so this passes in that case and the count is not
  // reported as a second failure.
  report_check(&k, all || c.count != 11, "every follow-up as planned");
  report_check(&k, counters_are(c, 11, 10, 1, 0), "commands, executed, refused, failed == 11 10 1 0", "%u %u %u %u",
               c.applied, c.carried_out, c.not_understood, c.refused);
  report_check(&k, c.seeks == 8, "seeks == 8", "%u", c.seeks);
  report_check(&k, quote, "the search remembers the quote \"·\"");
  report_check(&k, c.match_index == 1, "match index == 1", "%u", c.match_index);
  report_check(&k, c.comparison_pictures >= 1, "a comparison picture", "%u", c.comparison_pictures);
  report_check(&k, c.comparison_on == 0, "comparison off at the end");
  return flag && k.ok;
}

// Judges six subtitle searches, each by the cue it must land on, the captions shown there and the
// kind of search that answered.
bool quote_section_judge(std::FILE* out, const CommandsSection& c, bool flag) {
  bool all = true;
  for (uint32_t i = 0; i < c.count && i < 6; ++i) {
    const CommandEntry& e = entry_at(c, i);
    const uint32_t k = kQuoteCues[i];
    // The cue is looked up in the store before its start is used, so a store that is too short
    // reads as NOT FOUND and not as a wrong landing.
    if (c.cues == nullptr || k >= c.cues->count || e.intent.action != ActionCode::FindSubtitle ||
        e.intent.result != CommandResult::Ok || e.landed == 0) {
      std::fprintf(out, "Quote %u: NOT FOUND\n", i + 1);
      all = false;
      continue;
    }
    const int64_t target = cue_start(c, int32_t(k));
    const char* status = e.status != nullptr ? e.status : "";
    bool right = lands_on(e, target) && listed(e, int32_t(k));
    right = right && captions(out, c, e, target);
    right = right && e.concept_answered == kQuoteConcept[i];
    // Only the 16 characters up to and including the opening quotation mark are compared. The cue
    // text after them is printed for the reader but not judged.
    if (kQuoteConcept[i] != 0) right = right && std::strncmp(status, "Concept match: \"", 16) == 0;
    std::fprintf(out, "Quote %u: cue %u at %.3fs, landed=%.4fs in %.1fms %s%s%s\n", i + 1, k, report_seconds(target),
                 report_seconds(e.landed_pts), double(e.latency) / 1e4, right ? "exact" : "WRONG",
                 kQuoteConcept[i] != 0 ? "; cue: " : "", kQuoteConcept[i] != 0 ? status : "");
    all = all && right;
  }
  ReportChecks r = report_checks(out, "quotes");
  report_check(&r, c.count == 6, "6 commands recorded", "%u", c.count);
  report_check(&r, c.subtitle_state == 1 && c.subtitle_status == 1, "subtitles ready", "state %u, status %u",
               c.subtitle_state, c.subtitle_status);
  // With no entries `all` is still true; the count check above is what fails an empty run.
  report_check(&r, all, "every quote found exactly");
  report_check(&r, c.seeks == 6, "seeks == 6", "%u", c.seeks);
  report_check(&r, c.bar_submits == 3 && c.bar_refused == 0, "3 bar submits, none refused", "%u, %u refused",
               c.bar_submits, c.bar_refused);
  report_check(&r, c.subtitle_composites > 30, "subtitle composites > 30", "%u", c.subtitle_composites);
  report_check(&r, c.generated_glyphs >= 1, "a glyph generated", "%u", c.generated_glyphs);
  return flag && r.ok;
}

// Fills `c` from the session. `storage` must have room for kCommandEntries entries and outlive
// `c`, which keeps a pointer to it.
void commands_collect(const ReportContext& context, CommandEntry* storage, CommandsSection* c) {
  player::PlayerSession* s = context.session;
  *c = CommandsSection{};
  c->test = context.test;
  // The full count is kept even when fewer entries are stored, so that a run with too many
  // commands fails the judges' count checks.
  c->count = s->scripts.record_count;
  const uint32_t kept = c->count < kCommandEntries ? c->count : kCommandEntries;
  for (uint32_t i = 0; i < kept; ++i) {
    const player::ScriptRecord& r = s->scripts.records[i];
    CommandEntry& e = storage[i];
    e = CommandEntry{};
    e.intent = r.understood;
    e.took = r.took;
    e.volume = r.volume;
    e.muted = r.muted;
    e.paused = r.paused;
    e.seek_generation = r.seek_generation;
    e.landed = r.landed;
    e.landed_pts = r.landed_pts;
    e.landed_duration = r.landed_duration;
    e.latency = r.landing_latency;
    e.captions = report_captions_of(r.cues);
    e.concept_answered = r.concept_answered;
    e.status = r.toast;
    e.audio_track = r.audio_track_id;
    e.subtitle_track = r.subtitle_track_id;
  }
  c->entries = storage;
  // This points into the session instead of copying the cues, so the section must not be used once
  // the session is gone.
  c->cues = &s->cues;
  const voice::CommandApplier& a = s->command_applier;
  c->applied = a.applied;
  c->carried_out = a.carried_out;
  c->not_understood = a.not_understood;
  c->refused = a.refused;
  c->seeks = s->seek_state.seeks_requested;
  c->volume = s->volume;
  c->muted = s->muted != 0 ? 1 : 0;
  c->paused = s->paused;
  const render::PlayerView& v = s->view;
  c->pill_composites = v.volume_pill_draws;
  // The engine's threads still run at this point, hence the atomic read. Relaxed order is enough
  // because no other data is read on the strength of this count.
  c->gain_ramps = s->audio.gain_ramps.load(std::memory_order_relaxed);
  c->bar_submits = v.win.palette_submissions;
  c->bar_refused = v.win.palette_denials;
  // A folder session lends its kept renderer: the view reads it by pointer.
  const render::TextRenderer& bar = v.palette_text != nullptr ? *v.palette_text : v.palette_renderer;
  c->bar_rasters = bar.results_taken;
  c->bar_shown = bar.uploads;
  c->bar_failures = bar.failed_rasters;
  c->bar_composites = v.palette_draws;
  c->bar_open = v.palette.open;
  c->bar_spring = v.palette.block.visibility;
  c->search_text = s->command_memory.search_text;
  c->search_length = s->command_memory.search_length;
  c->match_index = s->command_memory.match_index;
  c->comparison_pictures = v.comparison_pictures;
  // Either of the two view settings counts as a comparison still being on, so both must be cleared
  // before the follow-ups pass.
  c->comparison_on = v.conversion.comparison_split != 0 || v.comparison_mode != 0 ? 1 : 0;
  RunStatistics st;
  run_statistics_init(&st);
  // Collected again here only for the subtitle figures below.
  run_statistics_collect(s, 0, 0, 0, false, &st);
  c->subtitle_state = s->subtitle_state;
  // This is the state as the run statistics give it, next to the session's own on the line above.
  // The quote judge wants both to be 1.
  c->subtitle_status = st.subtitle_state;
  c->subtitle_composites = st.subtitle_counters[6];
  c->generated_glyphs = st.subtitle_counters[3];
}

// Test 39 gets the follow-up judge. The rest go to the intents judge, which picks its own table by
// the test number. The entries live on this stack frame, so judging has to finish before the
// return.
bool report_commands_section(const ReportContext& context, bool flag) {
  CommandEntry entries[kCommandEntries];
  CommandsSection c;
  commands_collect(context, entries, &c);
  return context.test == 39 ? followups_section_judge(context.out, c, flag)
                            : intents_section_judge(context.out, c, flag);
}

bool report_quote_section(const ReportContext& context, bool flag) {
  CommandEntry entries[kCommandEntries];
  CommandsSection c;
  commands_collect(context, entries, &c);
  return quote_section_judge(context.out, c, flag);
}

}  // namespace media::program
