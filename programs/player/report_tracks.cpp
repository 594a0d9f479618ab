/*
 * Prints the track listing at the end of a run and, for two scripted tests, decides whether
 * commands, audio switches and subtitles went as planned. report_tracks_section gathers counters
 * and records from the session into one TracksSection, and tracks_section_judge prints and judges
 * that record without touching the session. The record points into the section's local arrays and
 * into the session, so it is valid only during that call. Findings are first folded into a few
 * booleans and then handed to the named checks, so one bad row does not stop the rest from
 * printing. The incoming flag can be lowered here but not raised.
 */
#include "programs/player/report_tracks.h"

#include <cmath>

#include "engine/player/player_session.h"
#include "engine/player/track_select.h"

namespace media::program {

namespace {

using voice::ActionCode;
using voice::CommandResult;

// Stands in a subtitle track field for "no subtitles"; the command lines print it as "off" instead
// of a number.
constexpr uint32_t kOff = 0xFFFFFFFFu;

// The mask keeps the index inside the four names, so a kind of 5 prints as "video".
const char* kind_name(uint8_t kind) {
  static constexpr const char* kNames[4] = {"other", "video", "audio", "subtitles"};
  return kNames[kind & 3];
}

// A status of 4 or more falls on the last name, so the table cannot be read past its end.
const char* role_name(uint8_t role) {
  static constexpr const char* kNames[5] = {"selectable", "refused", "undecodable", "incompatible", "chapters"};
  return kNames[role < 4 ? role : 4];
}

// One planned command: the action and result it must give, and the audio and subtitle tracks that
// must be selected after it. The text is only printed, not compared with what was recorded.
struct TrackRow {
  const char* text;
  ActionCode action;
  CommandResult result;
  uint32_t audio, subtitles;
};

// Rows are cumulative, since each holds the selection left by all commands before it. A refused
// command therefore repeats the previous state: "spanish audio" leaves audio 4 and subtitles 6 as
// "audio in french" had them. The five audio commands that succeed (3, 2, 4, 9, 2) are the five
// switches the judge expects, so a new row may need that count changed too.
constexpr TrackRow kTracks36[14] = {
    {"תעביר לאודיו בעברית", ActionCode::SelectAudio, CommandResult::Ok, 3, kOff},
    {"english subtitles please", ActionCode::SelectSubtitles, CommandResult::Ok, 3, 7},
    {"switch subtitles to hebrew", ActionCode::SelectSubtitles, CommandResult::Ok, 3, 6},
    {"can you please switch the audio to english", ActionCode::SelectAudio, CommandResult::Ok, 2, 6},
    {"audio in french", ActionCode::SelectAudio, CommandResult::Ok, 4, 6},
    {"spanish audio", ActionCode::SelectAudio, CommandResult::Unavailable, 4, 6},
    {"turn off the subtitles", ActionCode::SelectSubtitles, CommandResult::Ok, 4, kOff},
    {"next audio track", ActionCode::SelectAudio, CommandResult::Ok, 9, kOff},
    {"go back 3 seconds", ActionCode::SeekRelative, CommandResult::Ok, 9, kOff},
    {"english audio", ActionCode::SelectAudio, CommandResult::Ok, 2, kOff},
    {"כתוביות בעברית", ActionCode::SelectSubtitles, CommandResult::Ok, 2, 6},
    {"German subtitles", ActionCode::SelectSubtitles, CommandResult::NotFound, 2, 6},
    {"אשמח שתעצור עכשיו", ActionCode::Pause, CommandResult::Ok, 2, 6},
    {"תמשיך בבקשה", ActionCode::Play, CommandResult::Ok, 2, 6},
};

constexpr TrackRow kTracks23[4] = {
    {"english audio", ActionCode::SelectAudio, CommandResult::Ok, 2, kOff},
    {"audio in french", ActionCode::SelectAudio, CommandResult::Ok, 4, kOff},
    {"arabic audio", ActionCode::SelectAudio, CommandResult::Ok, 9, kOff},
    {"hebrew audio", ActionCode::SelectAudio, CommandResult::Ok, 3, kOff},
};

// The tone in Hz that each test track plays. The closest two are 110 Hz apart, so the judge's 40
// Hz tolerance cannot take one for another.
float track_tone(uint32_t id) { return id == 2 ? 440.0f : id == 3 ? 660.0f : id == 4 ? 880.0f : 550.0f; }

}  // namespace

void track_listing_print(std::FILE* out, const player::PlayerTrackEntry* tracks, uint32_t count, int64_t read_time) {
  for (uint32_t i = 0; i < count; ++i) {
    const player::PlayerTrackEntry& t = tracks[i < player::kPlayerTrackEntries ? i : 0];
    char codec[5] = {0, 0, 0, 0, 0};
    if (t.fourcc != 0) {
      // Takes the highest byte first, so 0x61766331 prints as "avc1". A zero code leaves the text
      // empty.
      for (uint32_t k = 0; k < 4; ++k) codec[k] = char(t.fourcc >> (24 - 8 * k) & 0xFF);
    }
    std::fprintf(out, "Track %u: %s %s '%s' language=%s%s%s%s %u ch %u Hz group %u%s\n", t.id, kind_name(t.kind),
                 role_name(t.status), codec, t.language[0] != 0 ? t.language : "-", t.name[0] != 0 ? " name=\"" : "",
                 t.name, t.name[0] != 0 ? "\"" : "", t.channels, t.rate, unsigned(t.value),
                 t.is_default != 0 ? " default" : "");
  }
  // The time counts 100 ns units, so dividing by 1e4 gives milliseconds: 25,000 prints as 2.50.
  std::fprintf(out, "Embedded subtitles: read in %.2f ms\n", double(read_time) / 1e4);
}

bool track_catalogue_expected(const player::PlayerTrackEntry* tracks, uint32_t count) {
  // Must come first: the loop and the fixed indexes 8 and 3 below rely on nine entries.
  if (count != 9) return false;
  for (uint32_t i = 0; i < 9; ++i) {
    const player::PlayerTrackEntry& t = tracks[i];
    // Both directions are tested: 5 and 8 must be refused and no other track may be. The next test
    // then also rejects other tracks with any status but usable.
    const bool refused = t.id == 5 || t.id == 8;
    if (t.id != i + 1 || (t.status == player::kTrackRefusedByReader) != refused) return false;
    if (!refused && t.status != player::kTrackUsable) return false;
  }
  // The loop has proved that ids follow the index, so entry 8 is track 9 and entry 3 is track 4.
  return tracks[8].channels == 6 && tracks[3].rate == 44100;
}

bool tracks_section_judge(std::FILE* out, const TracksSection& c, bool flag) {
  // Anything but 36 is judged by the table and limits of test 23; the section lets only these two
  // through.
  const bool t36 = c.test == 36;
  const bool catalogue = track_catalogue_expected(c.tracks, c.track_count);
  if (!catalogue) std::fprintf(out, "Catalogue: UNEXPECTED\n");
  const TrackRow* rows = t36 ? kTracks36 : kTracks23;
  const uint32_t n = t36 ? 14 : 4;
  // A wrong number of commands fails at once, yet the rows that do exist are still compared and
  // printed.
  bool commands = c.entry_count == n;
  for (uint32_t i = 0; i < c.entry_count && i < n; ++i) {
    const CommandEntry& e = c.entries[i < kCommandEntries ? i : kCommandEntries - 1];
    const TrackRow& row = rows[i];
    const bool right = e.intent.action == row.action && e.intent.result == row.result && e.audio_track == row.audio &&
                       e.subtitle_track == row.subtitles;
    char subtitles[16];
    if (e.subtitle_track == kOff) {
      std::snprintf(subtitles, sizeof subtitles, "off");
    } else {
      std::snprintf(subtitles, sizeof subtitles, "%u", e.subtitle_track);
    }
    std::fprintf(out, "Command %u \"%s\": %s %s; audio %u, subtitles %s%s\n", i + 1, row.text,
                 voice::action_code_name(uint32_t(e.intent.action)),
                 voice::command_result_name(uint32_t(e.intent.result)), e.audio_track, subtitles,
                 right ? "" : "  UNEXPECTED");
    commands = commands && right;
  }
  // One switch for each audio command in the table that succeeds.
  bool switches = c.switch_count == (t36 ? 5u : 4u);
  uint32_t j = 0;
  // Runs over the full count, while the index stays on the last kept record. A count beyond the
  // kept records repeats that line, and the verdict has already failed on the count.
  for (uint32_t i = 0; i < c.switch_count; ++i) {
    const TrackSwitch& w = c.switches[i < kTrackSwitchesRead ? i : kTrackSwitchesRead - 1];
    // In test 36 the tracks that differ from 48,000 Hz stereo, 4 by rate and 9 by channels, must
    // be converted. In test 23 the path decodes six channels, so only track 9 passes unconverted.
    const bool converted = t36 ? (w.to == 4 || w.to == 9) : w.to != 9;
    const uint32_t rate = w.to == 4 ? 44100 : 48000;
    const uint32_t channels = w.to == 9 ? 6 : 2;
    switches = switches && (w.converted != 0) == converted && w.rate == rate && w.channels == channels;
    std::fprintf(out,
                 "Switch %u: track %u -> %u (%u Hz, %u ch%s), %s at %.4f s (frame %llu), applied %.2f ms after the "
                 "request; heard %.1f ms later (old audio queued)\n",
                 i + 1, w.from, w.to, w.rate, w.channels, w.converted != 0 ? ", converted" : "",
                 w.spliced != 0 ? "spliced" : "cold", double(w.media_time) / 1e7, (unsigned long long)w.pcm_frame,
                 double(w.applied_time - w.request_time) / 1e4, double(w.heard_after) / 1e4);
    // Only spliced switches have a tone record, so j advances separately from i. With switches 1
    // to 4 spliced and the fifth cold, j ends at 4.
    if (w.spliced != 0) {
      if (j < c.tone_count) {
        const SpliceTone& t = c.tones[j];
        // A splice from track 2 to 4 needs about 440 Hz before and 880 Hz after. The equal frame
        // number proves that the tone belongs to this switch.
        const bool right = std::fabs(t.before - track_tone(w.from)) < 40.0f &&
                           std::fabs(t.after - track_tone(w.to)) < 40.0f && t.pcm_frame == w.pcm_frame;
        std::fprintf(out, "  PCM: %.0f Hz before, %.0f Hz after, quietest 1 ms at %.2f of the tone%s\n",
                     double(t.before), double(t.after), double(t.quietest), right ? "" : "  UNEXPECTED");
        switches = switches && right;
      }
      // Counts even when the tone is missing, so that the comparison with tone_count below fails.
      ++j;
    }
  }
  // The first four must be spliced in both tests; the fifth switch of test 36 may be cold.
  bool first_four_spliced = c.switch_count >= 4;
  for (uint32_t i = 0; i < 4 && i < c.switch_count; ++i)
    first_four_spliced = first_four_spliced && c.switches[i].spliced;
  switches = switches && j >= 4 && c.tone_count == j && first_four_spliced;
  // Only the decoded channel count is judged; the endpoint's channels and the fold-down are
  // printed for information.
  if (!t36) {
    std::fprintf(out, "Audio path: %u decoded channels, %u to the endpoint, fold-down %s\n", c.decoded_channels,
                 c.endpoint_channels, c.fold_down != 0 ? "yes" : "no");
    switches = switches && c.decoded_channels == 6;
  }
  std::fprintf(out,
               "Time marks: %u found, worst %.3f ms off the first one's place in the 250 ms grid; %u unexpected "
               "silences\n",
               c.marks_found, double(c.marks_worst) / 1e4, c.silences);
  // 10,000 units of 100 ns are the 1 ms limit.
  const bool marks = c.marks_found >= 30 && c.marks_worst <= 10000 && c.silences == 0;
  // The slot must be below 32 before it is used as a shift, since a larger shift of a 32-bit value
  // is undefined; the order of the tests ensures that. Slot 5 requires a mask of exactly 0x20, so
  // a further track's bit fails too. Only test 36 checks the result.
  const bool embedded = c.track6_found != 0 && c.selected_subtitles == 6 && c.track6_slot < 32 &&
                        c.cue_mask == (1u << c.track6_slot) && c.subtitle_composites >= 1 && c.cue_buffers == 2;
  // The precision bounds the text by its length, so it needs no terminator.
  std::fprintf(out,
               "Status cues: %u shown with their text, %u composites with the pill, %u rasters (%u failures); last: "
               "\"%.*s\"\n",
               c.cues_shown, c.pill_composites, c.rasters, c.raster_failures, int(c.last_length),
               c.last_text != nullptr ? c.last_text : "");
  const bool status = c.cues_shown >= (t36 ? 8u : 4u) && c.pill_composites > 20 && c.raster_failures == 0;
  ReportChecks k = report_checks(out, "tracks");
  report_check(&k, catalogue, "the track catalogue as the fixture has it");
  report_check(&k, commands, "every command as planned", "%u of %u recorded", c.entry_count, n);
  report_check(&k, switches, "the switches: converted, rates, channels, splices and their tones", "%u switches",
               c.switch_count);
  report_check(&k, marks, "30 time marks within 1 ms, no other silence", "%u, worst %.3f ms, %u silences",
               c.marks_found, double(c.marks_worst) / 1e4, c.silences);
  if (t36) report_check(&k, embedded, "the embedded subtitle track 6 shown from its own slot");
  report_check(&k, status, "status cues shown with the pill, no raster failure", "%u shown, %u composites, %u failures",
               c.cues_shown, c.pill_composites, c.raster_failures);
  report_check(&k, c.paused == 0, "not paused");
  report_check(&k, c.presented > 200, "presented > 200", "%u", c.presented);
  return flag && k.ok;
}

bool report_tracks_section(const ReportContext& context, bool flag) {
  const player::PlayerSession* s = context.session;
  // The session's count is cut to the array's size before it is used as a loop limit.
  const uint32_t count = s->track_count < player::kPlayerTrackEntries ? s->track_count : player::kPlayerTrackEntries;
  const bool tracks_test = context.test == 36 || context.test == 23;
  // Files with more than two tracks get the listing in every test; the verdict below is for the
  // two track tests alone.
  if (count > 2 || context.test == 36) {
    track_listing_print(context.out, s->tracks, count, s->embedded_subtitles_read);
  }
  if (!tracks_test) return flag;
  CommandEntry entries[kCommandEntries];
  CommandsSection commands;
  commands_collect(context, entries, &commands);
  TrackSwitch switches[kTrackSwitchesRead];
  const player::PlayerAudioShared& a = s->audio;
  const uint32_t switch_count = a.switch_count < kTrackSwitchesRead ? a.switch_count : kTrackSwitchesRead;
  for (uint32_t i = 0; i < switch_count; ++i) {
    const player::TrackSwitchRecord& r = a.switches[i];
    // Filled by position, so the order here must follow the fields of TrackSwitch; switch_time
    // lands in applied_time.
    switches[i] = TrackSwitch{r.old_id,  r.new_id,      r.request_time, r.switch_time, r.media_time, r.pcm_frame,
                              r.heard_after, r.spliced, r.rate,         r.channels,    r.converted};
  }
  SpliceTone tones[player::kSpliceToneRecords];
  const uint32_t tone_count =
      a.splice_tone_count < player::kSpliceToneRecords ? a.splice_tone_count : player::kSpliceToneRecords;
  for (uint32_t i = 0; i < tone_count; ++i) {
    const player::SpliceToneRecord& t = a.splice_tones[i];
    tones[i] = SpliceTone{t.before, t.after, t.quietest, t.pcm_frame};
  }
  TracksSection c{};
  c.test = context.test;
  c.tracks = s->tracks;
  c.track_count = count;
  c.entries = entries;
  c.entry_count = commands.count;
  c.switches = switches;
  // The full count goes in, not the cut one, so switches beyond the copied ones still fail the
  // expected number.
  c.switch_count = a.switch_count;
  c.tones = tones;
  c.tone_count = a.splice_tone_count;
  c.marks_found = a.marks_found;
  c.marks_worst = a.marks_worst;
  c.silences = a.marks_unexpected;
  c.decoded_channels = s->audio_channels;
  c.endpoint_channels = a.output_channels.load(std::memory_order_relaxed);
  c.fold_down = a.folding.load(std::memory_order_relaxed);
  // If the track is not found, track6_found keeps its zero and the embedded check fails.
  if (const player::PlayerTrackEntry* t6 = player::player_find_track(s, 6, 3)) {
    c.track6_found = 1;
    c.track6_slot = t6->index;
  }
  c.selected_subtitles = s->subtitle_track_id;
  c.cue_mask = s->cues.track_mask.load(std::memory_order_relaxed);
  c.cue_buffers = s->cues.buffer_count;
  c.subtitle_composites = s->view.subtitle_draws;
  const render::PlayerView& v = s->view;
  c.cues_shown = v.status_cues_shown;
  c.pill_composites = v.toast_draws;
  // A folder session lends its kept renderer: the view reads it by pointer.
  const render::TextRenderer& status = v.status_text != nullptr ? *v.status_text : v.status_renderer;
  c.rasters = status.results_taken;
  c.raster_failures = status.failed_rasters;
  c.last_text = reinterpret_cast<const char*>(v.toast.text);
  c.last_length = v.toast.length;
  c.paused = s->paused;
  c.presented = v.presented_count;
  return tracks_section_judge(context.out, c, flag);
}

}  // namespace media::program
