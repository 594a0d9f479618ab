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
  const uint32_t count = s->seek_record_count < player::kSeekRecords ? s->seek_record_count : player::kSeekRecords;
  log->count = count < kDecoderSeekRecords ? count : kDecoderSeekRecords;
  for (uint32_t i = 0; i < log->count; ++i) {
    const player::SeekRecord& r = s->seek_records[i];
    const bool continued = r.strategy == 1 && r.queued == 0;
    log->records[i] = DecoderSeekRecord{int32_t(r.generation), continued ? 1u : 0u, continued ? r.not_read_again : 0,
                                        r.decode_only, r.skipped, r.queued, r.landing_converted, {0, 0}};
  }
}

uint32_t clamp_index(uint32_t i) { return i < kReportSeeks ? i : kReportSeeks - 1; }

const char* exact_word(bool exact) { return exact ? "exact" : "WRONG"; }

bool burst_exact(const ReportSeek& b) {
  const int64_t audio = b.audio_position - b.target;
  return b.landed != 0 && b.landed_pts <= b.target && b.target < b.landed_pts + b.landed_duration &&
         audio <= kSeekAudioTolerance && audio >= -kSeekAudioTolerance;
}

bool covers(const ReportSeek& s) { return s.landed_pts <= s.target && s.target < s.landed_pts + s.landed_duration; }

// The captions shown at a landing against the cue list, at the target when
// the landed picture covers it, else at the landed time.
bool landing_captions(std::FILE* out, const subtitles::SubtitleCueList* cues, const ReportSeek& s) {
  return caption_check(cues, &s.captions, covers(s) ? s.target : s.landed_pts, out);
}

bool resumed(const ReportSeek& s) { return s.clock_resumed != 0; }

}  // namespace

bool report_seek_exact(const ReportSeek& s) { return burst_exact(s); }

void report_seek_line(std::FILE* out, uint32_t number, const ReportSeek& s, const char* suffix) {
  const double resumed_ms = s.clock_resumed != 0 ? report_ms(s.clock_resumed - s.request_time) : -1.0;
  std::fprintf(out, "Seek %u: target=%.4fs landed=%.4fs audio=%.6fs %s latency=%.2fms clock-resumed=%.2fms %s%s\n",
               number, report_seconds(s.target), report_seconds(s.landed_pts), report_seconds(s.audio_position),
               s.paused != 0 ? "(paused)" : "(playing)", report_ms(s.latency), resumed_ms, exact_word(report_seek_exact(s)),
               suffix);
}

bool seek_section_judge(std::FILE* out, const SeekSection& c, bool flag) {
  const uint32_t t = c.test;
  if (t == 8 || t == 12 || t == 13) {
    bool ok = flag && c.requested == 2 && c.landed == 2;
    for (uint32_t i = 0; i < c.landed; ++i) {
      const ReportSeek& s = c.seeks[clamp_index(i)];
      report_seek_line(out, i + 1, s, "");
      seek_path_report(&c.decoders, s.seek_id, out);
      ok = ok && report_seek_exact(s) && resumed(s);
      if (t == 13) ok = landing_captions(out, c.cues, s) && ok;
    }
    return ok && c.seeks[1].paused != 0 && c.presented >= 50;
  }
  if (t == 10) {
    bool ok = flag && c.landed == 4;
    const DecoderSeekRecord* d[kReportSeeks] = {};
    for (uint32_t i = 0; i < c.landed && i < kReportSeeks; ++i) {
      const ReportSeek& s = c.seeks[i];
      d[i] = seek_record_find(&c.decoders, s.seek_id);
      const char* suffix = d[i] == nullptr || d[i]->queue_seek == 0 ? ""
                           : d[i]->already_converted != 0           ? "; queue seek, landing already converted"
                                                                    : "; queue seek, landing decoded";
      report_seek_line(out, i + 1, s, suffix);
      seek_path_report(&c.decoders, s.seek_id, out);
      ok = ok && report_seek_exact(s) && resumed(s) && d[i] != nullptr;
    }
    const auto queue = [&](uint32_t i) { return d[i] != nullptr && d[i]->queue_seek != 0; };
    const bool pattern = queue(0) && queue(1) && d[0]->references_decoded == 0 && d[0]->references_skipped == 0 &&
                         d[1]->references_decoded == 0 && d[2] != nullptr && d[2]->queue_seek == 0 && d[3] != nullptr &&
                         d[3]->queue_seek == 0 && c.queue_seeks == 2 && c.adopted >= 1;
    std::fprintf(out,
                 "Queue seek: landing %.2fms instead of %.2fms restarting (%u reference pictures decoded then); "
                 "%u pictures adopted\n",
                 report_ms(c.seeks[0].latency), report_ms(c.seeks[3].latency), d[3] != nullptr ? d[3]->references_decoded : 0,
                 c.adopted);
    return ok && pattern && c.seeks[0].latency < c.seeks[3].latency && c.dropped == 0 && c.out_of_order == 0;
  }
  if (t == 9) {
    bool ok = flag && c.landed == 3;
    const DecoderSeekRecord* d[3] = {};
    for (uint32_t i = 0; i < c.landed && i < 3; ++i) {
      const ReportSeek& s = c.seeks[i];
      d[i] = seek_record_find(&c.decoders, s.seek_id);
      report_seek_line(out, i + 1, s, "");
      seek_path_report(&c.decoders, s.seek_id, out);
      ok = ok && report_seek_exact(s) && resumed(s) && d[i] != nullptr;
    }
    const bool continued = d[0] != nullptr && d[0]->continued != 0 && d[0]->not_read_again > 0 && d[1] != nullptr &&
                           d[1]->continued == 0 && d[2] != nullptr && d[2]->continued == 0 &&
                           d[0]->references_decoded < d[2]->references_decoded;
    const uint32_t refs1 = d[0] != nullptr ? d[0]->references_decoded : 0;
    const uint32_t refs3 = d[2] != nullptr ? d[2]->references_decoded : 0;
    const int64_t lat1 = c.seeks[0].latency, lat3 = c.seeks[2].latency;
    std::fprintf(out,
                 "Forward continuation: %u fewer reference pictures decoded (%u instead of %u), %u resumed; "
                 "landing %.2fms instead of %.2fms (%.0f%%)\n",
                 refs3 - refs1, refs1, refs3, d[0] != nullptr ? d[0]->not_read_again : 0, report_ms(lat1), report_ms(lat3),
                 lat3 != 0 ? double(lat1) * 100.0 / double(lat3) : 0.0);
    return ok && continued && lat1 < lat3 && c.forward_continuations == 1 && c.dropped == 0 && c.out_of_order == 0;
  }
  if (t == 22) {
    std::fprintf(out, "Index: %llu samples in %llu bytes (%.2f B/sample)\n", (unsigned long long)c.index_samples,
                 (unsigned long long)c.index_bytes,
                 c.index_samples != 0 ? double(c.index_bytes) / double(c.index_samples) : 0.0);
    bool ok = flag && c.index_samples > 800000 && c.requested == 4 && c.landed == 4;
    for (uint32_t i = 0; i < c.landed; ++i) {
      const ReportSeek& s = c.seeks[clamp_index(i)];
      report_seek_line(out, i + 1, s, "");
      ok = ok && report_seek_exact(s) && resumed(s);
    }
    return ok && c.seeks[2].paused != 0 && c.seeks[3].paused == 0;
  }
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
  out->clock_resumed = r.audio_restarted != 0 ? r.audio_restart_time : 0;
  out->audio_position = r.audio_restart_media_time;
  out->landed = r.landed;
  out->paused = r.paused_at_landing;
  out->seek_id = int32_t(r.generation);
  out->captions = report_captions_of(r.cues);
}

}  // namespace

void seek_section_collect(const ReportContext& context, SeekSection* c) {
  std::memset(c, 0, sizeof *c);
  const player::PlayerSession* s = context.session;
  const player::SelftestState& st = s->selftest;
  c->test = context.test;
  c->requested = st.seek_count;
  // A fifth and later landing reads the fourth record.
  for (uint32_t i = 0; i < st.seek_count && i < player::kSelftestSeeks; ++i) {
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
  c->forward_continuations = s->counters.seeks_continued.load(std::memory_order_relaxed) - c->queue_seeks;
  c->adopted = s->view.carried_count;
  c->index_bytes = report_sample_index_bytes(context.session);
  player::PlayerSession* reader_owner = context.session;
  const uint32_t tracks = input::container_track_count(&reader_owner->reader);
  for (uint32_t i = 0; i < tracks; ++i) {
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
  const bool release_exact = c.release.landed != 0 && covers(c.release);
  const bool burst_ok = burst_exact(c.burst);
  std::fprintf(out,
               "Scrub release: target=%.4fs landed=%.4fs final-latency=%.2fms %s (%s); burst of 4: "
               "superseded=%u landed=%.4fs audio=%.6fs %s\n",
               report_seconds(c.release.target), report_seconds(c.release.landed_pts), report_ms(c.release.latency),
               exact_word(release_exact), c.last_was_release != 0 ? "release seek" : "last scrub seek was exact",
               c.burst_superseded, report_seconds(c.burst.landed_pts), report_seconds(c.burst.audio_position), exact_word(burst_ok));
  if (c.trace != 0) {
    for (uint32_t i = 0; i < c.landing_count && i < player::kScrubLandings; ++i) {
      const player::ScrubLanding& l = c.landings[i];
      std::fprintf(out, "  drag frame %2u at %6.1fms: latency=%6.2fms pts=%.4fs target=%.4fs%s\n", i, report_ms(l.since_drag),
                   report_ms(l.latency), report_seconds(l.picture_time), report_seconds(l.newest_target), l.preview != 0 ? " preview" : "");
    }
  }
  return flag && c.burst_done != 0 && release_exact && burst_ok && c.burst_superseded == 3 &&
         c.frames_while_dragging >= 3 && c.coalesced > 0 &&
         uint64_t(c.requests) + 4 + (c.last_was_release != 0 ? 1 : 0) == uint64_t(c.sent) + c.coalesced &&
         c.sent == c.applied + c.superseded && (c.scrub_preview != 0 || c.preview_seeks_applied == 0) &&
         (c.expect_previews == 0 || (c.keyframe_previews >= 1 && c.backward_frames >= 1)) && c.preview_on_screen == 0;
}

void scrub_section_collect(const ReportContext& context, ScrubSection* c) {
  std::memset(c, 0, sizeof *c);
  const player::PlayerSession* s = context.session;
  const player::ScrubRecord& r = s->selftest.scrub;
  c->requests = r.posts;
  c->sent = s->seek_state.seeks_requested;
  c->applied = s->counters.seeks_applied.load(std::memory_order_relaxed);
  c->coalesced = s->seek_state.replaced;
  c->superseded = s->counters.seeks_superseded.load(std::memory_order_relaxed);
  c->landing_count = r.landing_count < player::kScrubLandings ? r.landing_count : player::kScrubLandings;
  c->frames_while_dragging = r.landing_count;
  for (uint32_t i = 0; i < c->landing_count; ++i) c->keyframe_previews += r.landings[i].preview != 0 ? 1 : 0;
  c->forward_frames = r.landings_before;
  c->backward_frames = r.landings_after;
  c->forward_gap = r.largest_gap_before;
  c->backward_gap = r.largest_gap_after;
  c->max_gap = r.largest_gap_before > r.largest_gap_after ? r.largest_gap_before : r.largest_gap_after;
  c->preview_seeks_applied = s->counters.previews.load(std::memory_order_relaxed);
  c->scrub_preview = s->config.scrub_preview;
  c->expect_previews = context.options != nullptr ? context.options->expect_previews : 0;
  c->preview_on_screen = s->keyframe_preview_shown;
  c->last_was_release = r.last_landed_generation == r.release.generation && r.release.generation != 0 ? 1 : 0;
  c->burst_done =
      s->selftest.scenario == player::SelftestScenario::Scrub && s->selftest.done != 0 && s->selftest.failed == 0 ? 1
                                                                                                                  : 0;
  char value[2];
  c->trace = platform::files_environment("MEDIA_SCRUB_TRACE", value, sizeof value) != 0 ? 1 : 0;
  report_seek_from(r.release, &c->release);
  report_seek_from(r.burst, &c->burst);
  c->burst.target = r.expected_landing;
  c->burst_superseded = r.superseded_after - r.superseded_before;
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
  const bool release = landing_captions(context.out, cues, section.release);
  const bool burst = landing_captions(context.out, cues, section.burst);
  return flag && release && burst;
}

// ---- DSP -----------------------------------------------------------------------

bool dsp_section_judge(std::FILE* out, const DspSection& c, bool flag) {
  std::fprintf(out, "DSP: frames=%llu peak=%g boost=%gdB gain=%gdB resets=%u clarity=%u spatial=%u\n",
               (unsigned long long)c.frames, double(c.peak), double(c.boost_db), double(c.gain_db), c.resets, c.clarity,
               c.binaural != 0 ? 1u : 0u);
  return flag && c.frames > 48000 && c.peak > 0.0f && c.peak <= 0.99999994f && c.resets == 2 && c.clarity == 1 &&
         c.binaural != 0;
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

bool subtitle_overflow_judge(const SubtitleSection& c, bool flag) {
  const uint32_t* k = c.summary.counters;
  return flag && c.state == 1 && c.renderer_status == 1 && k[2] > 2 * k[0] && k[0] == 2048 && k[5] == 0 && k[4] > 0 &&
         uint64_t(c.cues_shown) == c.cue_count && c.prepared < 200000;
}

bool subtitle_missing_judge(const SubtitleSection& c, bool flag) { return flag && c.state == 3 && c.composites == 0; }

namespace {

void subtitle_section_collect(const ReportContext& context, SubtitleSection* c) {
  *c = SubtitleSection{};
  RunStatistics st;
  run_statistics_init(&st);
  run_statistics_collect(context.session, 0, 0, 0, false, &st);
  c->state = st.subtitle_state;
  // The renderer's own status: no cue list, disabled, limits exceeded or ready.
  const subtitles::SubtitleRenderer& r = context.session->view.subtitles;
  SubtitleRendererFigures figures{};
  figures.cues = context.session->cues.count != 0 ? &context.session->cues : nullptr;
  figures.gpu_state = uint8_t(r.gpu_state.load(std::memory_order_acquire));
  figures.text_error = r.text_error.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < 7; ++i) figures.counters[i] = st.subtitle_counters[i];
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
  return flag && c.composites > 30;
}

bool report_subtitle_state_section(const ReportContext& context, bool flag) {
  SubtitleSection c;
  subtitle_section_collect(context, &c);
  return context.test == 15 ? subtitle_overflow_judge(c, flag) : subtitle_missing_judge(c, flag);
}

}  // namespace media::program
