/*
 * Reads the player session's live state into plain values for other code. The command context is
 * rebuilt from the session on every call, so selftest_run_phrase makes a fresh one for its phrase,
 * then reads the session again to record where the action left it. The log merge works on local
 * copies, and the display size depends on its arguments alone.
 */
#include "engine/player/command_context.h"

#include "engine/input/container_types.h"
#include "engine/player/player_events.h"
#include "engine/player/player_session.h"

namespace media::player {
namespace {

constexpr uint64_t kDisplaySideLimit = 16384;

uint32_t usable_tracks(const PlayerSession* s, uint8_t kind) {
  uint32_t n = 0;
  // A track_count above kPlayerTrackEntries is cut there, so the loop stays within that many
  // entries.
  for (uint32_t i = 0; i < s->track_count && i < kPlayerTrackEntries; ++i) {
    if (s->tracks[i].kind == kind && s->tracks[i].status == kTrackUsable) ++n;
  }
  return n;
}

uint64_t scaled_side(uint64_t numerator, uint64_t side, uint64_t denominator) {
  // Adding half the denominator rounds to the nearest: 720 wide at 16:15 gives (16 * 720 + 7) / 15
  // = 768. The denominator must not be zero. Factors and sides below 2^32 keep the sum within 64
  // bits.
  uint64_t v = (numerator * side + denominator / 2) / denominator;
  if (v == 0) v = 1;
  return v > kDisplaySideLimit ? kDisplaySideLimit : v;
}

}  // namespace

voice::CommandContext player_command_context(PlayerSession* s) {
  voice::CommandContext c;
  voice::command_context_init(&c);
  c.duration = s->video_track.duration > 0 ? s->video_track.duration : s->duration;
  c.position = player_position(s, s->readings, engine_clock_now(s));
  c.volume = s->volume;
  c.muted = s->muted > 0 ? 1 : 0;
  c.paused = s->paused;
  c.seekable = s->seekable != 0 && s->rings.messages.header != nullptr ? 1 : 0;
  c.has_subtitles = s->cues.cues != nullptr && s->shown_source_mask != 0 ? 1 : 0;
  c.audio_tracks = usable_tracks(s, input::kTrackAudio);
  c.subtitle_tracks = usable_tracks(s, input::kTrackText);
  c.chapters = s->chapters.chapter_count;
  c.scenes = s->chapters.mark_count;
  const voice::CommandMemory& m = s->command_memory;
  if (c.has_subtitles != 0 && m.search_length > 0) {
    // A search_length larger than the buffer is cut to the buffer's size, so the view ends inside
    // it.
    const uint32_t length = m.search_length < sizeof m.search_text ? m.search_length : sizeof m.search_text;
    const core::TextView phrase{m.search_text, length};
    c.search_matches = subtitles::cue_search_count(&s->cue_index, phrase);
    if (c.search_matches == 0) c.search_matches = voice::concept_search(&s->concept_index, phrase);
  }
  c.has_previous_file = s->config.folder_index;
  c.has_next_file = s->config.folder_remaining;
  c.bookmarks = s->bookmarks.count;
  c.cure_undoable = m.complaint != 0 && s->quick_fix.saved_flag != 0 ? 1 : 0;
  return c;
}

uint32_t player_merge_recent_events(const PlayerSession* s, EventLogEntry out[kMergedEventEntries]) {
  EventLogEntry presentation[kMergedEventEntries];
  EventLogEntry worker[kMergedEventEntries];
  const uint32_t np = event_log_read_recent(&s->presentation_log, presentation, kMergedEventEntries, nullptr);
  const uint32_t nw = event_log_read_recent(&s->worker_log, worker, kMergedEventEntries, nullptr);
  uint32_t n = np + nw < kMergedEventEntries ? np + nw : kMergedEventEntries;
  // From the newest down: each time the later of the two newest remaining.
  uint32_t ip = np, iw = nw;
  for (uint32_t k = n; k > 0; --k) {
    // Both arrays are consumed from their ends, so they must be oldest first. With presentation
    // times 10, 30 and worker times 20, 30, out fills backwards as presentation 30, worker 30,
    // worker 20, presentation 10. An emptied log leaves the rest to the other.
    const bool take_presentation = iw == 0 || (ip > 0 && presentation[ip - 1].time >= worker[iw - 1].time);
    out[k - 1] = take_presentation ? presentation[--ip] : worker[--iw];
  }
  return n;
}

uint64_t display_size_from_aspect(uint32_t width, uint32_t height, uint64_t aspect) {
  const uint64_t reduced = pixel_aspect_reduce(aspect);
  const uint64_t hs = reduced & 0xFFFFFFFFu;
  const uint64_t vs = reduced >> 32;
  uint64_t w = width, h = height;
  // At most one side is scaled and limited; with equal spacings both pass through unchanged.
  if (hs > vs) w = scaled_side(hs, w, vs);
  if (hs < vs) h = scaled_side(vs, h, hs);
  return h << 32 | w;
}

void phrase_test_records_init(PhraseTestRecords* r) {
  for (PhraseTestRecord& e : r->records) e = PhraseTestRecord{0, 0, 0, 0, 0};
  r->count = 0;
  r->step = 0;
  r->failed = 0;
}

void selftest_run_phrase(PlayerSession* s, PhraseTestRecords* r, core::TextView phrase, uint32_t n) {
  // With the records full, the phrase is not carried out at all.
  if (r->count >= kPhraseTestRecords) return;
  const voice::CommandIntent intent =
      voice::command_parse_and_apply(&s->command_applier, phrase, player_command_context(s));
  if (intent.result != voice::CommandResult::Ok) {
    r->failed = 1;
    r->step = kPhraseTestFailedStep;
    return;
  }
  PhraseTestRecord& e = r->records[r->count];
  e.action = uint8_t(intent.action);
  e.origin = uint8_t(intent.origin);
  e.bookmark_number = n;
  // Bookmark numbers start at 1, so number 1 reads positions[0]; the check also keeps 0 from
  // wrapping to a huge index.
  e.bookmark_time = n >= 1 && n <= s->bookmarks.count ? s->bookmarks.positions[n - 1] : 0;
  e.seek_generation = s->seek_generation;
  ++r->count;
  ++r->step;
}

}  // namespace media::player
