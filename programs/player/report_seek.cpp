/*
 * Judges the seeks, scrub drags, sound effects and subtitle rendering of a finished run.
 * Collectors copy the self-test records and session counters into plain sections, and judges print
 * these and check them against what each test number should produce. Seeks are matched with the
 * decoder's own log by their generation, which tells whether the decoder restarted, continued or
 * was answered from the queue. Several sections are declared without values, so a collector has to
 * run before its judge. Some sections keep pointers into the session, which must therefore stay
 * alive until the judge has returned.
 */
#include "programs/player/report_seek.h"

#include <cstring>

#include "engine/platform/files/files.h"
#include "engine/player/player_session.h"
#include "programs/player/player_main.h"
#include "programs/player/run_statistics.h"

namespace media::program {

namespace {


// The decoder's records of the run, by seek generation: a continuation is
// either a queue seek (it landed on what the presenter held) or one whose
// decoder went on from its position.
void decoder_log_collect(const player::PlayerSession* s, DecoderSeekLog* log) {
  // Two limits apply in turn: the session's count may run past its own array, and the report's log
  // may hold fewer records than that array.
  const uint32_t count = s->seek_record_count < player::kSeekRecords ? s->seek_record_count : player::kSeekRecords;
  log->count = count < kDecoderSeekRecords ? count : kDecoderSeekRecords;
  for (uint32_t i = 0; i < log->count; ++i) {
    const player::SeekRecord& r = s->seek_records[i];
    // A queue seek also carries strategy 1, so the queued field is what tells it from a decoder
    // that went on reading. Only the latter keeps its figure of what was not read again.
    const bool continued = r.strategy == 1 && r.queued == 0;
    // Filled by position, so the order here must follow the fields of DecoderSeekRecord.
    log->records[i] = DecoderSeekRecord{int32_t(r.generation), continued ? 1u : 0u, continued ? r.not_read_again : 0,
                                        r.decode_only, r.skipped, r.queued, r.landing_converted, {0, 0}};
  }
}

// Indices past the end share the last slot. Collecting and printing both go through this, so extra
// landings overwrite one record and are then printed from it.
uint32_t clamp_index(uint32_t i) { return i < kReportSeeks ? i : kReportSeeks - 1; }

const char* exact_word(bool exact) { return exact ? "exact" : "WRONG"; }

// Despite its name this judges ordinary seeks too. The picture must cover the target and the sound
// must start within the tolerance on either side of it.
bool burst_exact(const ReportSeek& b) {
  const int64_t audio = b.audio_position - b.target;
  return b.landed != 0 && b.landed_pts <= b.target && b.target < b.landed_pts + b.landed_duration &&
         audio <= kSeekAudioTolerance && audio >= -kSeekAudioTolerance;
}

// The end is exclusive: a picture at 5.00 s lasting 0.04 s covers 5.03 s, but 5.04 s belongs to
// the next one. Unlike burst_exact it looks neither at the sound nor at the landed mark, so
// callers test that mark themselves where it matters.
bool covers(const ReportSeek& s) { return s.landed_pts <= s.target && s.target < s.landed_pts + s.landed_duration; }

// The captions shown at a landing against the cue list, at the target when
// the landed picture covers it, else at the landed time.
bool landing_captions(std::FILE* out, const subtitles::SubtitleCueList* cues, const ReportSeek& s) {
  return caption_check(cues, &s.captions, covers(s) ? s.target : s.landed_pts, out);
}

// Zero marks a clock that did not resume; report_seek_from stores it when the audio was not
// restarted.
bool resumed(const ReportSeek& s) { return s.clock_resumed != 0; }

}  // namespace

// The printed word and the check in seek_section_judge both go through here, so they cannot
// disagree.
bool report_seek_exact(const ReportSeek& s) { return burst_exact(s); }

void report_seek_line(std::FILE* out, uint32_t number, const ReportSeek& s, const char* suffix) {
  // Prints -1.00ms when the clock did not resume, since subtracting the request time from zero
  // would give a meaningless figure.
  const double resumed_ms = s.clock_resumed != 0 ? report_ms(s.clock_resumed - s.request_time) : -1.0;
  std::fprintf(out, "Seek %u: target=%.4fs landed=%.4fs audio=%.6fs %s latency=%.2fms clock-resumed=%.2fms %s%s\n",
               number, report_seconds(s.target), report_seconds(s.landed_pts), report_seconds(s.audio_position),
               s.paused != 0 ? "(paused)" : "(playing)", report_ms(s.latency), resumed_ms, exact_word(report_seek_exact(s)),
               suffix);
}

bool seek_section_judge(std::FILE* out, const SeekSection& c, bool flag) {
  // Picks one branch by test number. Every branch prints its seeks first and returns by itself, so
  // its expectations can be changed without touching the others.
  const uint32_t t = c.test;
  ReportChecks k = report_checks(out, "seek");
  // Every landing exact with its sound resumed, and for some tests known to
  // the decoder's log or with its captions.
  const auto landing = [&](uint32_t number, const ReportSeek& s) {
    // Both checks go into the k shared by the whole section, so one bad landing fails the test
    // while the remaining seeks are still printed and checked.
    report_check(&k, report_seek_exact(s), "the seek landed on a picture covering its target, its sound within the tolerance",
                 "seek %u: landed=%u target=%.4fs picture %.4fs + %.4fs audio=%.6fs", number, unsigned(s.landed),
                 report_seconds(s.target), report_seconds(s.landed_pts), report_seconds(s.landed_duration),
                 report_seconds(s.audio_position));
    report_check(&k, resumed(s), "the clock resumed after the seek", "seek %u", number);
  };
  if (t == 8 || t == 12 || t == 13) {
    // The landed count can exceed the array, hence the clamped index. An extra landing repeats the
    // last slot here and then fails the count check below.
    for (uint32_t i = 0; i < c.landed; ++i) {
      const ReportSeek& s = c.seeks[clamp_index(i)];
      report_seek_line(out, i + 1, s, "");
      seek_path_report(&c.decoders, s.seek_id, out);
      landing(i + 1, s);
      if (t == 13) report_check(&k, landing_captions(out, c.cues, s), "the captions at the landing", "seek %u", i + 1);
    }
    report_check(&k, c.requested == 2 && c.landed == 2, "2 seeks requested and landed", "%u requested, %u landed",
                 c.requested, c.landed);
    // If the second seek did not land, its record is still zeroed, reads as not paused and fails
    // here as well.
    report_check(&k, c.seeks[1].paused != 0, "the second seek landed paused");
    report_check(&k, c.presented >= 50, "presented >= 50", "%u", c.presented);
    return flag && k.ok;
  }
  if (t == 10) {
    // Null stands for a seek that did not land or has no decoder record, so each later use tests
    // the pointer first.
    const DecoderSeekRecord* d[kReportSeeks] = {};
    for (uint32_t i = 0; i < c.landed && i < kReportSeeks; ++i) {
      const ReportSeek& s = c.seeks[i];
      d[i] = seek_record_find(&c.decoders, s.seek_id);
      // The suffix tells apart three cases: no queue seek, a queue seek whose picture had already
      // been converted, and one whose picture was only decoded.
      const char* suffix = d[i] == nullptr || d[i]->queue_seek == 0 ? ""
                           : d[i]->already_converted != 0           ? "; queue seek, landing already converted"
                                                                    : "; queue seek, landing decoded";
      report_seek_line(out, i + 1, s, suffix);
      seek_path_report(&c.decoders, s.seek_id, out);
      landing(i + 1, s);
      report_check(&k, d[i] != nullptr, "the decoder's record of the seek", "seek %u, id %d", i + 1, s.seek_id);
    }
    const auto queue = [&](uint32_t i) { return d[i] != nullptr && d[i]->queue_seek != 0; };
    // Sets the first seek against the fourth, which is expected to restart the decoder, to show
    // what the queue saved. Without a record of the fourth, its reference pictures print as 0.
    std::fprintf(out,
                 "Queue seek: landing %.2fms instead of %.2fms restarting (%u reference pictures decoded then); "
                 "%u pictures adopted\n",
                 report_ms(c.seeks[0].latency), report_ms(c.seeks[3].latency), d[3] != nullptr ? d[3]->references_decoded : 0,
                 c.adopted);
    report_check(&k, c.landed == 4, "4 seeks landed", "%u", c.landed);
    report_check(&k, queue(0) && queue(1), "seeks 1 and 2 are queue seeks");
    // The queue tests are repeated in front because they also prove both records non-null before
    // their fields are read.
    report_check(&k, queue(0) && queue(1) && d[0]->references_decoded == 0 && d[0]->references_skipped == 0 &&
                         d[1]->references_decoded == 0,
                 "the queue seeks decoded and skipped no reference picture");
    report_check(&k, d[2] != nullptr && d[2]->queue_seek == 0 && d[3] != nullptr && d[3]->queue_seek == 0,
                 "seeks 3 and 4 restart the decoder");
    // This number comes from the session's counter and not from the decoder's log, so the two
    // sources have to agree on two queue seeks.
    report_check(&k, c.queue_seeks == 2, "queue seeks == 2", "%u", c.queue_seeks);
    report_check(&k, c.adopted >= 1, "a picture adopted", "%u", c.adopted);
    // Must be strictly lower. If the fourth seek is missing its latency is 0, and no ordinary
    // latency is below that.
    report_check(&k, c.seeks[0].latency < c.seeks[3].latency, "the queue seek lands sooner than a restart",
                 "%.2fms against %.2fms", report_ms(c.seeks[0].latency), report_ms(c.seeks[3].latency));
    report_check(&k, c.dropped == 0, "nothing dropped", "%u", c.dropped);
    report_check(&k, c.out_of_order == 0, "nothing out of order", "%u", c.out_of_order);
    return flag && k.ok;
  }
  if (t == 9) {
    const DecoderSeekRecord* d[3] = {};
    for (uint32_t i = 0; i < c.landed && i < 3; ++i) {
      const ReportSeek& s = c.seeks[i];
      d[i] = seek_record_find(&c.decoders, s.seek_id);
      report_seek_line(out, i + 1, s, "");
      seek_path_report(&c.decoders, s.seek_id, out);
      landing(i + 1, s);
      report_check(&k, d[i] != nullptr, "the decoder's record of the seek", "seek %u, id %d", i + 1, s.seek_id);
    }
    // A missing record counts as 0 reference pictures, which is good enough for printing; the
    // checks below test the records themselves.
    const uint32_t refs1 = d[0] != nullptr ? d[0]->references_decoded : 0;
    const uint32_t refs3 = d[2] != nullptr ? d[2]->references_decoded : 0;
    const int64_t lat1 = c.seeks[0].latency, lat3 = c.seeks[2].latency;
    // With 5 reference pictures against 20 and 40 ms against 160 ms this prints 15 fewer and 25 %.
    // The third seek is the yardstick, and a latency of 0 there prints 0 %.
    std::fprintf(out,
                 "Forward continuation: %u fewer reference pictures decoded (%u instead of %u), %u resumed; "
                 "landing %.2fms instead of %.2fms (%.0f%%)\n",
                 refs3 - refs1, refs1, refs3, d[0] != nullptr ? d[0]->not_read_again : 0, report_ms(lat1), report_ms(lat3),
                 lat3 != 0 ? double(lat1) * 100.0 / double(lat3) : 0.0);
    report_check(&k, c.landed == 3, "3 seeks landed", "%u", c.landed);
    // Continuing alone does not pass: the record must also show that something was spared from
    // being read a second time.
    report_check(&k, d[0] != nullptr && d[0]->continued != 0 && d[0]->not_read_again > 0,
                 "the first seek continued the decoder without reading again");
    report_check(&k, d[1] != nullptr && d[1]->continued == 0 && d[2] != nullptr && d[2]->continued == 0,
                 "seeks 2 and 3 did not continue");
    // The null tests matter here, because a missing first record would count as 0 pictures and
    // could pass as the cheaper seek.
    report_check(&k, d[0] != nullptr && d[2] != nullptr && refs1 < refs3,
                 "the continuation decoded fewer reference pictures", "%u against %u", refs1, refs3);
    report_check(&k, lat1 < lat3, "the continuation lands sooner", "%.2fms against %.2fms", report_ms(lat1),
                 report_ms(lat3));
    report_check(&k, c.forward_continuations == 1, "forward continuations == 1", "%u", c.forward_continuations);
    report_check(&k, c.dropped == 0, "nothing dropped", "%u", c.dropped);
    report_check(&k, c.out_of_order == 0, "nothing out of order", "%u", c.out_of_order);
    return flag && k.ok;
  }
  if (t == 22) {
    // Gives the memory cost of each indexed sample: 8000000 bytes for 1000000 samples print as
    // 8.00. An empty index prints 0.00 instead of dividing by zero.
    std::fprintf(out, "Index: %llu samples in %llu bytes (%.2f B/sample)\n", (unsigned long long)c.index_samples,
                 (unsigned long long)c.index_bytes,
                 c.index_samples != 0 ? double(c.index_bytes) / double(c.index_samples) : 0.0);
    for (uint32_t i = 0; i < c.landed; ++i) {
      const ReportSeek& s = c.seeks[clamp_index(i)];
      report_seek_line(out, i + 1, s, "");
      landing(i + 1, s);
    }
    report_check(&k, c.index_samples > 800000, "index samples > 800000", "%llu", (unsigned long long)c.index_samples);
    report_check(&k, c.requested == 4 && c.landed == 4, "4 seeks requested and landed", "%u requested, %u landed",
                 c.requested, c.landed);
    // A missing fourth record would also read as playing, so this relies on the count check above
    // to prove that both seeks landed.
    report_check(&k, c.seeks[2].paused != 0 && c.seeks[3].paused == 0, "seek 3 landed paused, seek 4 playing");
    return flag && k.ok;
  }
  // A test number without a branch prints nothing here and passes the flag through unchanged.
  return flag;
}

namespace {

void report_seek_from(const player::SelftestSeek& r, ReportSeek* out) {
  *out = ReportSeek{};
  out->target = r.target;
  out->request_time = r.request_time;
  out->landed_pts = r.landed_pts;
  out->landed_duration = r.landed_duration;
  out->latency = r.latency;
  // The restart time is taken only when the audio did restart; otherwise 0 is stored, the mark
  // that resumed and report_seek_line look for.
  out->clock_resumed = r.audio_restarted != 0 ? r.audio_restart_time : 0;
  out->audio_position = r.audio_restart_media_time;
  out->landed = r.landed;
  out->paused = r.paused_at_landing;
  // The generation is the key under which seek_record_find looks up the decoder's record of this
  // seek.
  out->seek_id = int32_t(r.generation);
  out->captions = report_captions_of(r.cues);
}

}  // namespace

void seek_section_collect(const ReportContext& context, SeekSection* c) {
  // Zero is a meaningful start value: no seek landed, no counts and a null cue list. The caller
  // passes an uninitialised section and depends on this.
  std::memset(c, 0, sizeof *c);
  const player::PlayerSession* s = context.session;
  const player::SelftestState& st = s->selftest;
  c->test = context.test;
  c->requested = st.seek_count;
  // A fifth and later landing reads the fourth record.
  for (uint32_t i = 0; i < st.seek_count && i < player::kSelftestSeeks; ++i) {
    // Only landed seeks are kept and they are packed together, so slot 1 is the second landing and
    // not necessarily the second request. If the first of two requests did not land, the other
    // takes slot 0 and the landed count of 1 fails the test.
    if (st.seeks[i].landed == 0) continue;
    report_seek_from(st.seeks[i], &c->seeks[clamp_index(c->landed)]);
    ++c->landed;
  }
  decoder_log_collect(s, &c->decoders);
  c->cues = &s->cues;
  c->presented = s->view.presented_count;
  c->dropped = s->view.late_drop_count;
  c->out_of_order = context.out_of_order;
  // A queue seek is counted apart from the continuations whose decoder
  // went on from its position.
  c->queue_seeks = s->counters.seeks_queued.load(std::memory_order_relaxed);
  // The session's count of continued seeks includes the queue seeks, so these are taken off: 3
  // continued with 2 queued leave 1. The line above must therefore come first.
  c->forward_continuations = s->counters.seeks_continued.load(std::memory_order_relaxed) - c->queue_seeks;
  c->adopted = s->view.carried_count;
  c->index_bytes = report_sample_index_bytes(context.session);
  player::PlayerSession* reader_owner = context.session;
  const uint32_t tracks = input::container_track_count(&reader_owner->reader);
  for (uint32_t i = 0; i < tracks; ++i) {
    // Only video and audio samples are added up, so a subtitle track does not help a file over the
    // limit of test 22. An index that yields no track is skipped.
    const input::TrackInfo* t = input::container_track(&reader_owner->reader, i);
    if (t != nullptr && (t->kind == input::kTrackVideo || t->kind == input::kTrackAudio))
      c->index_samples += t->sample_count;
  }
}

bool report_seek_section(const ReportContext& context, bool flag) {
  SeekSection section;
  seek_section_collect(context, &section);
  return seek_section_judge(context.out, section, flag);
}

// ---- scrub -------------------------------------------------------------------

bool scrub_section_judge(std::FILE* out, const ScrubSection& c, bool flag) {
  std::fprintf(out,
               "Scrub: requests=%u sent=%u applied=%u coalesced=%u superseded=%u frames-while-dragging=%u "
               "(%u keyframe previews) max-gap=%.1fms\n",
               c.requests, c.sent, c.applied, c.coalesced, c.superseded, c.frames_while_dragging, c.keyframe_previews,
               report_ms(c.max_gap));
  std::fprintf(out,
               "Scrub halves: forward frames=%u max-gap=%.1fms; backward frames=%u max-gap=%.1fms; preview "
               "seeks applied=%u (preview %s)\n",
               c.forward_frames, report_ms(c.forward_gap), c.backward_frames, report_ms(c.backward_gap), c.preview_seeks_applied,
               c.scrub_preview != 0 ? "on" : "off");
  // The release is judged by its picture alone. The burst also needs its sound within the
  // tolerance, as burst_exact demands.
  const bool release_exact = c.release.landed != 0 && covers(c.release);
  const bool burst_ok = burst_exact(c.burst);
  std::fprintf(out,
               "Scrub release: target=%.4fs landed=%.4fs final-latency=%.2fms %s (%s); burst of 4: "
               "superseded=%u landed=%.4fs audio=%.6fs %s\n",
               report_seconds(c.release.target), report_seconds(c.release.landed_pts), report_ms(c.release.latency),
               exact_word(release_exact), c.last_was_release != 0 ? "release seek" : "last scrub seek was exact",
               c.burst_superseded, report_seconds(c.burst.landed_pts), report_seconds(c.burst.audio_position), exact_word(burst_ok));
  // The per-landing lines appear only when tracing was asked for, and they cover just the landings
  // that were kept, however many there were.
  if (c.trace != 0) {
    for (uint32_t i = 0; i < c.landing_count && i < player::kScrubLandings; ++i) {
      const player::ScrubLanding& l = c.landings[i];
      std::fprintf(out, "  drag frame %2u at %6.1fms: latency=%6.2fms pts=%.4fs target=%.4fs%s\n", i, report_ms(l.since_drag),
                   report_ms(l.latency), report_seconds(l.picture_time), report_seconds(l.newest_target), l.preview != 0 ? " preview" : "");
    }
  }
  ReportChecks k = report_checks(out, "scrub");
  report_check(&k, c.burst_done != 0, "the scrub self-test finished");
  report_check(&k, release_exact, "the release landed on a picture covering its target",
               "landed=%u target=%.4fs picture %.4fs + %.4fs", unsigned(c.release.landed), report_seconds(c.release.target),
               report_seconds(c.release.landed_pts), report_seconds(c.release.landed_duration));
  report_check(&k, burst_ok, "the burst landed exactly, its sound within the tolerance",
               "landed=%u target=%.4fs picture %.4fs + %.4fs audio=%.6fs", unsigned(c.burst.landed),
               report_seconds(c.burst.target), report_seconds(c.burst.landed_pts),
               report_seconds(c.burst.landed_duration), report_seconds(c.burst.audio_position));
  // Of four seeks sent in a burst only the last should land, which leaves three superseded.
  report_check(&k, c.burst_superseded == 3, "burst superseded == 3", "%u", c.burst_superseded);
  report_check(&k, c.frames_while_dragging >= 3, "frames while dragging >= 3", "%u", c.frames_while_dragging);
  report_check(&k, c.coalesced > 0, "coalesced > 0", "%u", c.coalesced);
  // Letting go sends a seek of its own only if the last scrub seek was not already the exact one,
  // so it adds 1 or 0 to the balance below.
  const unsigned release_sent = c.last_was_release != 0 ? 1u : 0u;
  // Every request must have been either sent or merged into a later one: 20 requests, 4 from the
  // burst and 1 release match 18 sent and 7 coalesced. The sums are made in 64 bits so that they
  // cannot wrap.
  report_check(&k, uint64_t(c.requests) + 4 + release_sent == uint64_t(c.sent) + c.coalesced,
               "requests + 4 burst + release == sent + coalesced", "%u + 4 + %u against %u + %u", c.requests,
               release_sent, c.sent, c.coalesced);
  // Every seek that was sent must have ended in one of two ways: 18 sent match 12 applied and 6
  // superseded. A difference means that a seek got lost or was counted twice.
  report_check(&k, c.sent == c.applied + c.superseded, "sent == applied + superseded", "%u against %u + %u", c.sent,
               c.applied, c.superseded);
  // With previews turned off in the configuration, not a single preview seek may have been
  // applied; with them on, any number passes.
  report_check(&k, c.scrub_preview != 0 || c.preview_seeks_applied == 0, "no preview seek without scrub previews",
               "%u applied", c.preview_seeks_applied);
  // Applies only when the options ask for previews. The backward half must then have shown
  // pictures as well, so previews from the forward half alone do not pass.
  report_check(&k, c.expect_previews == 0 || (c.keyframe_previews >= 1 && c.backward_frames >= 1),
               "keyframe previews >= 1 and backward frames >= 1", "%u, %u", c.keyframe_previews, c.backward_frames);
  report_check(&k, c.preview_on_screen == 0, "no keyframe preview left on screen");
  return flag && k.ok;
}

void scrub_section_collect(const ReportContext& context, ScrubSection* c) {
  // The landed marks and counts must start at zero, as both callers pass an uninitialised section.
  std::memset(c, 0, sizeof *c);
  const player::PlayerSession* s = context.session;
  const player::ScrubRecord& r = s->selftest.scrub;
  c->requests = r.posts;
  c->sent = s->seek_state.seeks_requested;
  c->applied = s->counters.seeks_applied.load(std::memory_order_relaxed);
  c->coalesced = s->seek_state.replaced;
  c->superseded = s->counters.seeks_superseded.load(std::memory_order_relaxed);
  // Limited to the array, as this bounds the loops over landings. The line below keeps the full
  // number for the check on frames shown while dragging.
  c->landing_count = r.landing_count < player::kScrubLandings ? r.landing_count : player::kScrubLandings;
  c->frames_while_dragging = r.landing_count;
  // Counts previews among the kept landings only, so a very long drag can report fewer than it
  // showed.
  for (uint32_t i = 0; i < c->landing_count; ++i) c->keyframe_previews += r.landings[i].preview != 0 ? 1 : 0;
  // The halves are split at the turn of the drag: what landed before it is forward, what landed
  // after it is backward.
  c->forward_frames = r.landings_before;
  c->backward_frames = r.landings_after;
  c->forward_gap = r.largest_gap_before;
  c->backward_gap = r.largest_gap_after;
  c->max_gap = r.largest_gap_before > r.largest_gap_after ? r.largest_gap_before : r.largest_gap_after;
  c->preview_seeks_applied = s->counters.previews.load(std::memory_order_relaxed);
  c->scrub_preview = s->config.scrub_preview;
  c->expect_previews = context.options != nullptr ? context.options->expect_previews : 0;
  c->preview_on_screen = s->keyframe_preview_shown;
  // Generation 0 means that no release seek was sent. Without the second test, two zeros would
  // compare equal and pass for a release.
  c->last_was_release = r.last_landed_generation == r.release.generation && r.release.generation != 0 ? 1 : 0;
  // A finished self-test counts only if it was the scrub scenario and did not fail; another
  // scenario's done mark means nothing here.
  c->burst_done =
      s->selftest.scenario == player::SelftestScenario::Scrub && s->selftest.done != 0 && s->selftest.failed == 0 ? 1
                                                                                                                  : 0;
  char value[2];
  // Only the call's non-zero answer matters, so the value is not looked at and a two-byte buffer
  // will do.
  c->trace = platform::files_environment("MEDIA_SCRUB_TRACE", value, sizeof value) != 0 ? 1 : 0;
  report_seek_from(r.release, &c->release);
  report_seek_from(r.burst, &c->burst);
  // Must follow report_seek_from, which has just set the recorded target. The burst is judged
  // against the landing the self-test expected instead.
  c->burst.target = r.expected_landing;
  // The counter runs over the whole session, so the difference singles out the burst: 9 after and
  // 6 before give the 3 the judge wants.
  c->burst_superseded = r.superseded_after - r.superseded_before;
  // Points into the session's own record and copies nothing.
  c->landings = r.landings;
}

bool report_scrub_section(const ReportContext& context, bool flag) {
  ScrubSection section;
  scrub_section_collect(context, &section);
  return scrub_section_judge(context.out, section, flag);
}

bool report_scrub_captions_section(const ReportContext& context, bool flag) {
  ScrubSection section;
  scrub_section_collect(context, &section);
  const subtitles::SubtitleCueList* cues = &context.session->cues;
  // Both checks run before their answers are combined, so the burst's captions are still compared
  // when those of the release are wrong.
  const bool release = landing_captions(context.out, cues, section.release);
  const bool burst = landing_captions(context.out, cues, section.burst);
  return flag && release && burst;
}

// ---- DSP -----------------------------------------------------------------------

bool dsp_section_judge(std::FILE* out, const DspSection& c, bool flag) {
  std::fprintf(out, "DSP: frames=%llu peak=%g boost=%gdB gain=%gdB resets=%u clarity=%u spatial=%u\n",
               (unsigned long long)c.frames, double(c.peak), double(c.boost_db), double(c.gain_db), c.resets, c.clarity,
               c.binaural != 0 ? 1u : 0u);
  ReportChecks k = report_checks(out, "DSP");
  report_check(&k, c.frames > 48000, "DSP frames > 48000", "%llu", (unsigned long long)c.frames);
  // The bound is the largest float below 1, so a peak of exactly 1.0 fails. The lower bound
  // rejects a run that carried only silence.
  report_check(&k, c.peak > 0.0f && c.peak <= 0.99999994f, "0 < peak < 1", "%g", double(c.peak));
  report_check(&k, c.resets == 2, "effects resets == 2", "%u", c.resets);
  report_check(&k, c.clarity == 1, "clarity == 1", "%u", c.clarity);
  report_check(&k, c.binaural != 0, "spatial on");
  return flag && k.ok;
}

bool report_dsp_section(const ReportContext& context, bool flag) {
  const player::PlayerSession* s = context.session;
  const player::PlayerAudioShared& a = s->audio;
  DspSection c{};
  // The chain's figures: the sound it passed on, its peak meter, its lift
  // and compression meters.
  c.frames = a.sound_frames_written.load(std::memory_order_relaxed);
  c.peak = report_peak_level(s);
  c.boost_db = a.meters[3].load(std::memory_order_relaxed);
  c.gain_db = a.meters[4].load(std::memory_order_relaxed);
  c.resets = a.effects_resets.load(std::memory_order_relaxed);
  c.clarity = report_clarity(context);
  c.binaural = report_binaural(context);
  return dsp_section_judge(context.out, c, flag);
}

// ---- subtitles -------------------------------------------------------------------

bool subtitle_overflow_judge(std::FILE* out, const SubtitleSection& c, bool flag) {
  // The counters are read by position: 0 holds the cells, 2 the distinct glyphs, 4 the evictions
  // and 5 the dropped glyphs. The order is set in subtitle_section_collect.
  const uint32_t* n = c.summary.counters;
  ReportChecks k = report_checks(out, "subtitle overflow");
  report_check(&k, c.state == 1, "subtitles ready", "state %u", c.state);
  report_check(&k, c.renderer_status == 1, "the renderer's status ready", "%u, overflows %u", c.renderer_status,
               c.summary.overflows);
  // Makes sure that the test really overfills the atlas: with 2048 cells at least 4097 distinct
  // glyphs are needed. Together with the next three checks it proves that cells were reused and no
  // glyph was lost.
  report_check(&k, n[2] > 2 * n[0], "distinct glyphs > 2 x cells", "%u, %u cells", n[2], n[0]);
  report_check(&k, n[0] == 2048, "cells == 2048", "%u", n[0]);
  report_check(&k, n[5] == 0, "nothing dropped", "%u", n[5]);
  report_check(&k, n[4] > 0, "evictions > 0", "%u", n[4]);
  report_check(&k, uint64_t(c.cues_shown) == c.cue_count, "every cue shown", "%u of %llu", c.cues_shown,
               (unsigned long long)c.cue_count);
  // In 100 ns units, so 200000 is 20 ms, and exactly 20 ms fails.
  report_check(&k, c.prepared < 200000, "prepared in < 20 ms", "%.2fms", report_ms(c.prepared));
  return flag && k.ok;
}

bool subtitle_missing_judge(std::FILE* out, const SubtitleSection& c, bool flag) {
  ReportChecks k = report_checks(out, "missing subtitles");
  // State 3 alone is not enough; the next check also wants proof that nothing was drawn.
  report_check(&k, c.state == 3, "subtitles disabled", "state %u", c.state);
  report_check(&k, c.composites == 0, "no subtitle composite", "%u", c.composites);
  return flag && k.ok;
}

namespace {

void subtitle_section_collect(const ReportContext& context, SubtitleSection* c) {
  *c = SubtitleSection{};
  RunStatistics st;
  run_statistics_init(&st);
  // Takes the figures from the same collector as the run statistics, so both count cues and glyphs
  // alike.
  run_statistics_collect(context.session, 0, 0, 0, false, &st);
  c->state = st.subtitle_state;
  // The renderer's own status: no cue list, disabled, limits exceeded or ready.
  const subtitles::SubtitleRenderer& r = context.session->view.subtitles;
  SubtitleRendererFigures figures{};
  // An empty list is passed as null, because the status treats having no cue list as a case of its
  // own.
  figures.cues = context.session->cues.count != 0 ? &context.session->cues : nullptr;
  figures.gpu_state = uint8_t(r.gpu_state.load(std::memory_order_acquire));
  figures.text_error = r.text_error.load(std::memory_order_acquire);
  // Slots 0 to 6 come from the run statistics and 7 to 11 from the renderer. The judges index them
  // by number, so moving a slot changes what they check.
  for (uint32_t i = 0; i < 7; ++i) figures.counters[i] = st.subtitle_counters[i];
  // The layout thread's own counts follow, and its overflow and the atlas's.
  figures.counters[7] = subtitles::subtitle_stat(&r, subtitles::kStatInstances);
  figures.counters[8] = subtitles::subtitle_stat(&r, subtitles::kStatGlyphRuns);
  figures.counters[9] = subtitles::subtitle_stat(&r, subtitles::kStatRtlRuns);
  figures.counters[10] = subtitles::subtitle_stat(&r, subtitles::kStatRtlLines);
  figures.counters[11] = subtitles::subtitle_stat(&r, subtitles::kStatMissingGlyphs);
  figures.overflows[0] = subtitles::subtitle_stat(&r, subtitles::kStatDroppedGlyphs);
  figures.overflows[1] = r.atlas_overflows;
  // Status and summary are both worked out from the figures, so every counter and overflow above
  // has to be filled in before these calls.
  c->renderer_status = subtitle_status(&figures);
  subtitle_summary(&figures, &c->summary);
  c->cues_shown = st.cues_shown;
  c->cue_count = st.cue_count;
  c->prepared = st.subtitle_prepared;
  c->composites = st.subtitle_counters[6];
}

}  // namespace

bool report_gpu_subtitles_section(const ReportContext& context, bool flag) {
  SubtitleSection c;
  subtitle_section_collect(context, &c);
  std::fprintf(context.out, "GPU subtitles: composites=%u\n", c.composites);
  // At least 31 composites are needed. The count is printed first, so it shows even when the flag
  // was already false.
  return flag && c.composites > 30;
}

bool report_subtitle_state_section(const ReportContext& context, bool flag) {
  SubtitleSection c;
  subtitle_section_collect(context, &c);
  // Test 15 floods the glyph atlas; every other test number is judged as a run whose subtitles are
  // missing.
  return context.test == 15 ? subtitle_overflow_judge(context.out, c, flag)
                            : subtitle_missing_judge(context.out, c, flag);
}

}  // namespace media::program
