/*
 * Copies the state, counters and timings of a finished player session into one flat record, then
 * prints that record as the text of the end-of-run report. Collecting clears the record first and
 * then fills it from the session, its view, audio, pacing and network parts. Printing reads the
 * record alone and converts raw times, byte counts and totals as it goes, leaving out sections
 * that do not apply. The record borrows the timing logs and command records by pointer, so the
 * session must outlive the printing. Collecting belongs after the run loop has returned, because
 * many fields of the presentation thread are read without synchronisation.
 */
#include "programs/player/run_statistics.h"

#include <cstdint>
#include <cstring>

#include "engine/player/player_session.h"
#include "engine/player/player_statistics.h"
#include "engine/render/quality_governor.h"
#include "engine/voice/command_records.h"

namespace media::program {

namespace {

constexpr double kMs = 10000.0;
constexpr double kSeconds = 10000000.0;

// The 16 texts by the mask's four bits: its conversion, the back buffer,
// frame latency, Present.
constexpr const char* kWaitedFor[16] = {
    " nothing",
    " its conversion",
    " the back buffer",
    " its conversion, the back buffer",
    " frame latency",
    " its conversion, frame latency",
    " the back buffer, frame latency",
    " its conversion, the back buffer, frame latency",
    " Present",
    " its conversion, Present",
    " the back buffer, Present",
    " its conversion, the back buffer, Present",
    " frame latency, Present",
    " its conversion, frame latency, Present",
    " the back buffer, frame latency, Present",
    " its conversion, the back buffer, frame latency, Present",
};

// The order must follow the session's module_arenas, since collecting and printing use the same
// index for both. If kStatisticsModules grows without a name being added here, the new slot holds
// a null pointer.
constexpr const char* kModuleNames[kStatisticsModules] = {"voice", "HUD", "subtitles", "neural", "chapters",
                                                          "telemetry"};

// A time that was not recorded (INT64_MIN) prints as -1.
double stats_ms(int64_t t) { return t == INT64_MIN ? -1.0 : double(t) / kMs; }
// Keeps the same marker for a missing time as stats_ms: INT64_MIN gives -1, while 12,345,000 gives
// 1.2345 s.
double seconds(int64_t t) { return t == INT64_MIN ? -1.0 : double(t) / kSeconds; }
// Divides by 1024 * 1024, so 1,572,864 bytes give 1.5.
double mib(uint64_t bytes) { return double(bytes) / 1048576.0; }
// A count of 0 gives 0 instead of a division by zero, as in a run that never made the call.
// Otherwise 300,000 units over 4 calls give 7.5 ms.
double mean_ms(int64_t total, uint32_t count) { return count == 0 ? 0.0 : double(total) / kMs / double(count); }
// Part and whole must be in the same unit. An empty span, such as a run that was never paused,
// gives 0. Nothing caps the result: 15 over 10 gives 150.
double percent(uint64_t part, int64_t whole) { return whole <= 0 ? 0.0 : 100.0 * double(part) / double(whole); }
// A time after the trace's origin in ms, -1 when missing.
double trace_ms(int64_t t, int64_t origin) { return t <= 0 ? -1.0 : double(t - origin) / kMs; }

// States 2 and 3 may have been set by run_statistics_collect rather than by the session. The
// printer skips state 0 altogether, so "off" would show there only for a value not listed here.
const char* subtitle_state_name(uint32_t state) {
  switch (state) {
    case 1: return "ready";
    case 2: return "limits exceeded (some glyphs left out)";
    case 3: return "disabled";
    default: return "off";
  }
}

// The printer calls this for non-zero states only, so a run in state 0 has no audio line at all.
const char* audio_state_text(uint8_t state) {
  switch (state) {
    case 1: return "ready";
    case 2: return "unsupported layout (video plays without audio)";
    default: return "no audio track";
  }
}

// Prints both logs against trace_origin, the start of the run, so rows of the two tables can be
// compared directly. A null log or a count of 0 leaves just its heading. The remainder by 3 keeps
// the tier letter inside its table whatever pass_kind holds.
void print_trace(std::FILE* out, const RunStatistics& st) {
  std::fprintf(out, "Start-up trace: conversions (pts s: seen, decoded, queued, read ms; GPU ms; tier; slots busy)\n");
  static const char kTier[3] = {'N', 'E', 'F'};
  for (uint32_t i = 0; i < st.conversion_count && st.conversions != nullptr; ++i) {
    const render::ConversionTimingEntry& c = st.conversions[i];
    std::fprintf(out, "  c%-2u %.4f: %8.2f %8.2f %8.2f %8.2f  gpu %6.2f  %c %u\n", i, seconds(c.pts),
                 trace_ms(c.first_seen, st.trace_origin), trace_ms(c.start, st.trace_origin),
                 trace_ms(c.recorded, st.trace_origin), trace_ms(c.completed, st.trace_origin), stats_ms(c.gpu_time),
                 kTier[c.pass_kind % 3], unsigned(c.other_slots));
  }
  // Lateness is the time of the flip or drop minus the deadline, and 0 when either is missing. A
  // deadline of 5,000,000 met at 5,020,000 prints as 2.00 ms late; a picture ahead of its deadline
  // prints a negative figure.
  std::fprintf(out, "Start-up trace: pictures (pts s: deadline, flipped or dropped ms, late ms, waited for)\n");
  for (uint32_t i = 0; i < st.picture_count && st.pictures != nullptr; ++i) {
    const render::TimingLogEntry& p = st.pictures[i];
    const double late = p.due > 0 && p.at > 0 ? stats_ms(p.at - p.due) : 0.0;
    std::fprintf(out, "  p%-2u %.4f: %8.2f %8.2f %s late %6.2f%s\n", i, seconds(p.pts), trace_ms(p.due, st.trace_origin),
                 trace_ms(p.at, st.trace_origin), p.dropped != 0 ? "DROPPED" : "flipped", late,
                 waited_for_text(p.flags));
  }
}

// The time taken is in 100 ns units, so dividing by 10 gives microseconds: 25 prints as 2.5us.
// Volume is a fraction, so 0.5 prints as 50%. The number is the caller's, counted from 1.
void print_command(std::FILE* out, uint32_t number, const player::ScriptRecord& r) {
  std::fprintf(out, "Command %u: %s %s in %.1fus; volume %.0f%%%s%s", number,
               voice::action_code_name(uint32_t(r.understood.action)),
               voice::command_result_name(uint32_t(r.understood.result)), double(r.took) / 10.0,
               double(r.volume) * 100.0, r.muted != 0 ? " muted" : "", r.paused != 0 ? ", paused" : "");
  // The landing is added only for a command that started a seek which has also landed; without
  // both, the landing fields have nothing to report. It gives the picture reached beside the time
  // the cues were shown for.
  if (r.seek_generation != 0 && r.landed != 0) {
    std::fprintf(out, "; landed=%.4fs shown as %.4fs with %u cue(s), %.2fms", seconds(r.landed_pts),
                 seconds(r.cues.display_time), r.cues.count, stats_ms(r.landing_latency));
  }
  // The line is ended here, not in the first print, so that the landing can follow on the same
  // line.
  std::fprintf(out, "\n");
}

}  // namespace

// The mask is the index itself: 5 is 1 + 4 and gives " its conversion, frame latency", and 0 gives
// " nothing". Bits above the lowest four are cut off, which keeps the index inside the 16 texts.
// The texts start with a space, so formats write "waited for%s" without one.
const char* waited_for_text(uint32_t mask) { return kWaitedFor[mask & 15u]; }

// Leaves a record that can be printed as it stands: zero counts and null logs make the loops do
// nothing, and zero states leave their sections out. The pointers are set by name because the
// language does not promise that zero bytes form a null pointer.
void run_statistics_init(RunStatistics* st) {
  std::memset(static_cast<void*>(st), 0, sizeof *st);
  st->conversions = nullptr;
  st->pictures = nullptr;
  st->commands = nullptr;
}

// The session must not be null. Allocations, wall time, served size and the slow-server flag come
// from the caller and are stored as given. The atomics are loaded one at a time, so figures from
// threads that are still running need not belong to the same instant.
void run_statistics_collect(player::PlayerSession* s, uint64_t allocations, uint64_t wall_ms, uint64_t served_size,
                            bool http_slow, RunStatistics* st) {
  // Must come first, as it wipes the whole record. Fields not filled below, among them validated,
  // out_of_order and trace_asked, are 0 afterwards, so a caller has to set them after this
  // function returns.
  run_statistics_init(st);
  const render::PlayerView& v = s->view;
  const player::PlayerAudioShared& a = s->audio;
  st->presented = v.presented_count;
  // A picture the worker left undecoded because the clock had passed it is
  // as lost to the viewer as one the presenter dropped late.
  st->dropped = v.late_drop_count + s->counters.pictures_lost_behind.load(std::memory_order_relaxed);
  st->hidden = s->counters.decode_only_sent.load(std::memory_order_relaxed);
  // Stale and refused pictures are counted apart from the dropped ones, so they do not by
  // themselves make the printer add the last drop or the trace.
  st->discarded = v.stale_drop_count + v.refused_count;
  st->pcm_frames = uint32_t(a.sound_frames_written.load(std::memory_order_relaxed));
  st->allocations = allocations;
  // The acquire load keeps the read of the detail below from being moved ahead of this one.
  st->stage = s->stage.load(std::memory_order_acquire);
  st->native = s->detail.load(std::memory_order_acquire);
  // These four describe the view's own last late drop. Pictures the worker left undecoded raise
  // the dropped count above but are not described here.
  st->last_drop_pts = v.late_pts;
  st->last_drop_late = v.late_by;
  st->last_drop_behind = v.late_by_media;
  st->last_drop_waits = v.late_flags;
  st->reanchors = player_clock_reanchors(a);
  st->silence_frames = a.sink_silence_frames;
  st->wall_ms = wall_ms;
  st->tone_mapped = v.hdr_count;
  st->underruns_bridged = a.sink_underruns;
  st->reads_past_video = a.reads_past_video.load(std::memory_order_relaxed);
  st->least_queued = a.least_queued.load(std::memory_order_relaxed);
  // A session without a main arena reports 0 of 0 instead of reading through a null pointer.
  st->arena_used = s->main_arena != nullptr ? s->main_arena->used : 0;
  st->arena_capacity = s->main_arena != nullptr ? s->main_arena->capacity : 0;
  // Stops at the smaller of the two sizes, so neither array is overrun. Slots not reached stay
  // zero from the init, and the printer passes over them because exists is 0.
  for (uint32_t m = 0; m < kStatisticsModules && m < player::kModuleArenas; ++m) {
    const core::Arena& arena = s->module_arenas[m];
    st->modules[m] = StatisticsArena{uint8_t(arena.base != nullptr ? 1 : 0), arena.used, arena.capacity};
  }
  st->threads = player::player_thread_count(s);
  const int64_t run_start = s->run_start;
  const int64_t first = a.first_picture_time.load(std::memory_order_relaxed);
  const int64_t clock = s->playback_start.load(std::memory_order_relaxed);
  // Becomes a duration from the start of the run: a start at 50,000,000 and a first picture at
  // 52,500,000 give 2,500,000, printed as 250.0 ms. If either time is missing the result is 0, not
  // a meaningless difference.
  st->first_picture = first > 0 && run_start > 0 ? first - run_start : 0;
  st->clock_started = clock > 0 && run_start > 0 ? clock - run_start : 0;
  st->decoded_at_clock_start = a.pictures_at_start.load(std::memory_order_relaxed);
  st->warmup_flip = v.first_present_total;
  st->warmup_present = v.first_present_time;
  st->compositor_flush = v.first_present_flush;
  st->latest_flip_late = v.worst_lateness;
  st->latest_flip_pts = v.worst_late_pts;
  st->latest_flip_waits = v.worst_late_flags;
  // The same origin as the durations above, so a time in the trace can be set against the pre-roll
  // line.
  st->trace_origin = run_start;
  // A borrowed pointer into the session's view; the entries are not copied.
  st->conversions = v.conversion_log;
  // Held to the size of the log, because print_trace trusts this count and would otherwise read
  // past the last entry.
  st->conversion_count = v.conversion_log_count < render::kTimingLogEntries ? v.conversion_log_count
                                                                           : render::kTimingLogEntries;
  st->pictures = v.timing_log;
  st->picture_count = v.timing_count < render::kTimingLogEntries ? v.timing_count : render::kTimingLogEntries;
  const render::QualityGovernor& g = v.conversion.governor;
  st->quality_mode = g.mode;
  st->quality_tier = g.level;
  st->gpu_p95 = render::quality_p95(&g);
  // The newest sample lies one place before the write index in the ring. Adding the window before
  // taking 1 keeps the sum from going below zero: with a window of 8 and a write index of 0 it
  // picks slot 7. With no samples yet the result is 0.
  st->gpu_last = g.sample_count != 0 ? g.samples[(g.write_index + render::kQualityWindow - 1) % render::kQualityWindow] : 0;
  st->gpu_worst = g.largest_sample;
  st->frame_interval = v.refresh_period;
  st->gpu_timestamps = v.timestamp_heap != nullptr ? 1 : 0;
  // Steps on a thin queue are left out of the sum because they are reported as part of the steps
  // down: 3 down, 1 of them thin, 2 up and 1 manual make 6.
  st->changes = g.steps_down + g.steps_up + g.mode_changes;
  st->changes_down = g.steps_down;
  st->changes_down_thin = g.emergency_steps;
  st->changes_up = g.steps_up;
  st->changes_manual = g.mode_changes;
  st->convert_longest = s->conversion_largest;
  st->convert_longest_at = s->conversion_largest_pts;
  st->present_longest = s->present_largest;
  st->present_longest_at = s->present_largest_pts;
  // Totals and counts are stored instead of means; the printer divides them through mean_ms, which
  // handles a count of 0.
  st->convert_total = s->conversion_total;
  st->convert_count = s->conversion_count;
  st->present_total = s->present_total;
  st->present_count = s->present_count;
  st->messages_longest = s->messages_largest;
  st->messages_longest_at = s->messages_largest_pts;
  st->messages_total = s->messages_total;
  st->message_passes = s->message_passes;
  const player::CpuAccounts& cpu = s->measure.cpu;
  st->wait_allowed = s->config.wait_allowed;
  st->playing_time = int64_t(cpu.playing.wall);
  st->paused_time = int64_t(cpu.paused.wall);
  // The order is presentation, worker, process, for playing and paused alike. The printer picks
  // the shares by these indices, so a change here needs the same change there.
  st->playing_cpu[0] = cpu.playing.presentation;
  st->playing_cpu[1] = cpu.playing.worker;
  st->playing_cpu[2] = cpu.playing.process;
  st->paused_cpu[0] = cpu.paused.presentation;
  st->paused_cpu[1] = cpu.paused.worker;
  st->paused_cpu[2] = cpu.paused.process;
  const player::PacingCounters& p = s->pacing;
  st->waits = p.done;
  st->wait_total = p.wait_total;
  st->waits_early = p.woken_early;
  st->waits_paused = p.paused_waits;
  st->waits_settled = p.paused_idle_waits;
  // This total is averaged over the count of waits, while overshoot_total below is averaged over
  // the overshoots alone: 30,000 units over 6 overshoots print as 0.500 ms.
  st->timer_late_total = p.lateness_total;
  st->timer_late_worst = p.lateness_largest;
  st->late_1ms = p.late_1ms;
  st->late_4ms = p.late_4ms;
  st->overshoots = p.overshoots;
  st->overshoot_total = p.overshoot_total;
  st->overshoot_most = p.overshoot_largest;
  st->pace_spin_us = s->config.pace_spin_us;
  // The six places follow the labels of the "Pacing spins" line: off, moving, convert, present,
  // deadline, controls. Reordering them here would put counts under the wrong label.
  st->spins[0] = p.without_timer;
  st->spins[1] = p.busy_polls;
  st->spins[2] = p.held_polls;
  st->spins[3] = p.work_at_hand;
  st->spins[4] = p.past_due;
  st->spins[5] = p.not_idle;
  st->worker_waits = s->counters.waits.load(std::memory_order_relaxed);
  st->worker_wait_total = s->counters.waited_time.load(std::memory_order_relaxed);
  st->controls_only_images = v.controls_only_images;
  st->window_thread = v.window_thread_mode;
  st->input_events = uint32_t(v.win.latency_count);
  st->input_wait_total = v.win.latency_total;
  st->input_wait_most = v.win.latency_max;
  st->input_lost = v.win.input_ring_dropped.load(std::memory_order_relaxed);
  // Source kind 1 is the one read over HTTP. The counters below are copied for any kind, but the
  // printer shows them only when this is 1.
  st->network = s->source_kind == 1 ? 1 : 0;
  const platform::windows::HttpBlockSource& h = s->http_source;
  st->network_bytes = h.bytes_received.load(std::memory_order_relaxed);
  st->range_gets = h.range_requests_sent;
  st->read_ahead_gets = h.read_ahead_requests;
  st->retries = h.retries;
  st->failures = h.blocks_given_up;
  st->cache_hits = h.cache_hits;
  st->served_size = served_size;
  st->http_slow = http_slow ? 1 : 0;
  st->audio_state = s->audio_state;
  st->source_channels = s->audio_channels;
  st->source_mask = s->audio_layout;
  st->decoded_channels = a.decoded_channels.load(std::memory_order_relaxed);
  st->decoded_mask = a.decoded_mask.load(std::memory_order_relaxed);
  st->output_channels = a.output_channels.load(std::memory_order_relaxed);
  st->endpoint_channels = a.endpoint_channels.load(std::memory_order_relaxed);
  st->endpoint_mask = a.endpoint_mask.load(std::memory_order_relaxed);
  st->fold_down = a.folding.load(std::memory_order_relaxed);
  st->endpoint_converts = a.endpoint_converts.load(std::memory_order_relaxed);
  // The session's "shown" is re-read from the renderer: its GPU part or its
  // text set-up may have failed since.
  const subtitles::SubtitleRenderer& sub = v.subtitles;
  // 3 is the open's "disabled": subtitles were asked for and none could be
  // read (a missing file among them), which the report names.
  st->subtitle_state = s->subtitle_state;
  // Only a "ready" state is lowered here. A session that already reports another state keeps it,
  // whatever the renderer says.
  if (st->subtitle_state == 1 && (sub.gpu_state.load(std::memory_order_acquire) == 2 ||
                                  sub.text_error.load(std::memory_order_acquire) < 0)) {
    st->subtitle_state = 3;
  }
  // Glyphs the layout thread's tables or the atlas could not hold leave
  // their cues short: the limits were exceeded.
  if (st->subtitle_state == 1 &&
      (subtitles::subtitle_stat(&sub, subtitles::kStatDroppedGlyphs) != 0 || sub.atlas_overflows != 0)) {
    // Reached only if the state is still 1, so a failed renderer stays "disabled" even when glyphs
    // were lost as well.
    st->subtitle_state = 2;
  }
  // This is the session's own error. A renderer failure found above changes the state but not this
  // code.
  st->subtitle_native = s->subtitle_error;
  // The atlas figures belong to the presentation thread, which is this one
  // once the run loop has returned.
  st->subtitle_counters[0] = sub.cell_count;
  // The printer reads these by position as cells, resident, distinct, generated, evictions,
  // dropped and composites. Place 5, the failed count, is the one printed as "dropped"; the
  // dropped-glyph statistic and atlas overflows only decide the state.
  st->subtitle_counters[1] = sub.resident;
  st->subtitle_counters[2] = subtitles::subtitle_stat(&sub, subtitles::kStatDistinctGlyphs);
  st->subtitle_counters[3] = sub.generated;
  st->subtitle_counters[4] = sub.evictions;
  st->subtitle_counters[5] = sub.failed;
  st->subtitle_counters[6] = v.subtitle_draws;
  st->cue_count = s->cues.count;
  st->cues_shown = v.newly_shown_cues;
  st->subtitle_prepared = s->subtitle_prepared;
  // Measured from the start of the run like the first picture, and 0 when no subtitle was drawn.
  st->subtitle_first_frame =
      v.first_subtitle_draw > 0 && s->run_start > 0 ? v.first_subtitle_draw - s->run_start : 0;
  st->search_index = s->cue_index.signatures != nullptr ? 1 : 0;
  st->search_cues = s->cue_index.cues != nullptr ? s->cue_index.cues->count : 0;
  st->search_bytes = s->cue_index.byte_size;
  st->search_built = s->cue_index_built;
  // Also borrowed. The count is stored unclamped, and the printing loop guards the index instead.
  st->commands = s->scripts.records;
  st->command_count = s->scripts.record_count;
}

// Writes to an open stream and changes nothing in the record, so the same record can be printed
// again. Sections for drops, network, audio, subtitles, search and commands appear only when the
// record has something for them.
void run_statistics_print(std::FILE* out, const RunStatistics& st) {
  std::fprintf(out,
               "Playback: frames=%u dropped=%u hidden=%u discarded=%u out-of-order=%u PCM frames=%u "
               "allocations=%llu stage=%u native=%08lx validated=%u\n",
               st.presented, st.dropped, st.hidden, st.discarded, st.out_of_order, st.pcm_frames,
               (unsigned long long)st.allocations, st.stage, (unsigned long)st.native, st.validated);
  if (st.dropped != 0) {
    std::fprintf(out, "Last drop: pts=%.4fs late by %.1fms (%s; waited for%s)\n", seconds(st.last_drop_pts),
                 stats_ms(st.last_drop_late),
                 st.last_drop_behind != 0 ? "already behind the clock" : "missed its deadline",
                 waited_for_text(st.last_drop_waits));
  }
  std::fprintf(out, "Clock: re-anchors=%u underrun silence frames=%llu wall=%llums; tone-mapped frames=%u\n",
               st.reanchors, (unsigned long long)st.silence_frames, (unsigned long long)st.wall_ms, st.tone_mapped);
  // A negative least_queued would print as a negative lead, so it is shown as 0.0 ms.
  std::fprintf(out, "Audio lead: underruns bridged=%u, read past waiting video %u times, least PCM queued %.1f ms\n",
               st.underruns_bridged, st.reads_past_video, st.least_queued < 0 ? 0.0 : stats_ms(st.least_queued));
  // One output line built from several prints: the modules that exist are added in turn, and the
  // thread count ends it.
  std::fprintf(out, "Arena: %.1f of %.1f MiB in use; modules", mib(st.arena_used), mib(st.arena_capacity));
  for (uint32_t m = 0; m < kStatisticsModules; ++m) {
    if (st.modules[m].exists == 0) continue;
    std::fprintf(out, " %s %.3f/%.2f MiB", kModuleNames[m], mib(st.modules[m].used), mib(st.modules[m].capacity));
  }
  std::fprintf(out, "; %u threads\n", st.threads);
  std::fprintf(out,
               "Pre-roll: first picture %.1fms, clock started %.1fms after Run with %u pictures decoded; latest flip "
               "%.2fms after its deadline (pts=%.4fs; waited for%s); warm-up flip %.1fms (Present %.1fms; DwmFlush "
               "%08lx)\n",
               stats_ms(st.first_picture), stats_ms(st.clock_started), st.decoded_at_clock_start,
               stats_ms(st.latest_flip_late), seconds(st.latest_flip_pts), waited_for_text(st.latest_flip_waits),
               stats_ms(st.warmup_flip), stats_ms(st.warmup_present), (unsigned long)st.compositor_flush);
  // The trace can be long, so it is printed only after a drop or when it was asked for.
  if (st.dropped != 0 || st.trace_asked != 0) print_trace(out, st);
  std::fprintf(out,
               "Quality: mode %s, tier %s; GPU per conversion p95 %.2fms (last %.2fms, worst %.2fms) of a %.1fms "
               "interval, timestamps %s; changes %u (down %u, of them %u on a thin queue; up %u, manual %u)\n",
               render::quality_mode_name(st.quality_mode), render::quality_level_name(st.quality_tier),
               stats_ms(st.gpu_p95), stats_ms(st.gpu_last), stats_ms(st.gpu_worst), stats_ms(st.frame_interval),
               st.gpu_timestamps != 0 ? "on" : "off", st.changes, st.changes_down, st.changes_down_thin, st.changes_up,
               st.changes_manual);
  std::fprintf(out,
               "Longest calls on the presentation thread: convert %.2fms (at %.4fs), present %.2fms (at %.4fs), "
               "window messages %.2fms (at %.4fs)\n",
               stats_ms(st.convert_longest), seconds(st.convert_longest_at), stats_ms(st.present_longest),
               seconds(st.present_longest_at), stats_ms(st.messages_longest), seconds(st.messages_longest_at));
  // Means are worked out here: 4,500,000 units over 300 calls give 1.500 ms.
  std::fprintf(out,
               "Mean calls on the presentation thread: convert %.3fms (%u), present %.3fms (%u), window messages "
               "%.3fms (%u passes)\n",
               mean_ms(st.convert_total, st.convert_count), st.convert_count, mean_ms(st.present_total, st.present_count),
               st.present_count, mean_ms(st.messages_total, st.message_passes), st.message_passes);
  // Shares are processor time over wall time of the same phase: 12,000,000 of 600,000,000 units is
  // 2.0%. The process figure can pass 100% when several threads are busy at once.
  std::fprintf(out,
               "Pacing: %s; playing %.1fs: presentation %.1f%%, worker %.1f%%, process %.1f%%; paused %.1fs: "
               "presentation %.1f%%, worker %.1f%%, process %.1f%%; %u waits (%.1fs, %u ended early; paused %u, "
               "settled %u), timer late %.3fms mean, %.3fms worst (%u over 1 ms, %u over 4 ms, %u past the deadline "
               "by %.3fms mean, %.3fms most; spin %uus)\n",
               st.wait_allowed != 0 ? "low-power" : "busy spin", seconds(st.playing_time),
               percent(st.playing_cpu[0], st.playing_time), percent(st.playing_cpu[1], st.playing_time),
               percent(st.playing_cpu[2], st.playing_time), seconds(st.paused_time),
               percent(st.paused_cpu[0], st.paused_time), percent(st.paused_cpu[1], st.paused_time),
               percent(st.paused_cpu[2], st.paused_time), st.waits, seconds(st.wait_total), st.waits_early,
               st.waits_paused, st.waits_settled, mean_ms(st.timer_late_total, st.waits), stats_ms(st.timer_late_worst),
               st.late_1ms, st.late_4ms, st.overshoots, mean_ms(st.overshoot_total, st.overshoots),
               stats_ms(st.overshoot_most), st.pace_spin_us);
  std::fprintf(out,
               "Pacing spins: off %llu, moving %llu, convert %llu, present %llu, deadline %llu, controls %llu; worker: "
               "%u waits (%.1fs); controls-only images while paused: %u\n",
               (unsigned long long)st.spins[0], (unsigned long long)st.spins[1], (unsigned long long)st.spins[2],
               (unsigned long long)st.spins[3], (unsigned long long)st.spins[4], (unsigned long long)st.spins[5],
               st.worker_waits, seconds(st.worker_wait_total), st.controls_only_images);
  std::fprintf(out, "Input: %s; %u events handled, waited %.3f ms mean, %.3f ms at most; %u lost\n",
               st.window_thread != 0 ? "window thread" : "presentation thread (no window thread)", st.input_events,
               mean_ms(st.input_wait_total, st.input_events), stats_ms(st.input_wait_most), st.input_lost);
  // The latency and bandwidth at the end are fixed text chosen by the http_slow flag, not
  // measurements.
  if (st.network != 0) {
    std::fprintf(out,
                 "Network: %llu bytes in %u range GETs (%u read-ahead, %u retries, %u failures), %u cached hits; file "
                 "%llu bytes%s\n",
                 (unsigned long long)st.network_bytes, st.range_gets, st.read_ahead_gets, st.retries, st.failures,
                 st.cache_hits, (unsigned long long)st.served_size, st.http_slow != 0 ? ", 15 ms latency, 50 Mbit/s" : "");
  }
  // Masks print in hexadecimal with at least three digits, so 63 appears as 03f.
  if (st.audio_state != 0) {
    std::fprintf(out, "Audio: %s; source %u ch mask %03x -> decoded %u ch mask %03x; endpoint %u ch mask %03x -> output %u ch%s%s\n",
                 audio_state_text(st.audio_state), st.source_channels, st.source_mask, st.decoded_channels,
                 st.decoded_mask, st.endpoint_channels, st.endpoint_mask, st.output_channels,
                 st.fold_down != 0 ? " (DSP fold-down)" : "", st.endpoint_converts != 0 ? " (endpoint converts)" : "");
  }
  // State 3 is printed too, so subtitles that were asked for but could not be used still leave a
  // line with their error code.
  if (st.subtitle_state != 0) {
    const uint32_t* c = st.subtitle_counters;
    std::fprintf(out,
                 "Subtitles: %s (native %08lx); cells=%u resident=%u distinct=%u generated=%u evictions=%u dropped=%u "
                 "composites=%u cues shown=%u of %zu\n",
                 subtitle_state_name(st.subtitle_state), (unsigned long)st.subtitle_native, c[0], c[1], c[2], c[3], c[4],
                 c[5], c[6], st.cues_shown, size_t(st.cue_count));
    std::fprintf(out, "Startup: subtitle pipeline prepared in %.2fms; first frame %.1fms after Run\n",
                 stats_ms(st.subtitle_prepared), stats_ms(st.subtitle_first_frame));
  }
  if (st.search_index != 0) {
    std::fprintf(out, "Subtitle search: %zu cues indexed in %zu bytes, built in %.3fms\n", size_t(st.search_cues),
                 size_t(st.search_bytes), stats_ms(st.search_built));
  }
  for (uint32_t i = 0; i < st.command_count && st.commands != nullptr; ++i) {
    // The count may exceed the array, so the index stops at the last slot: with room for 4 records
    // and a count of 6, commands 5 and 6 both show the fourth record.
    print_command(out, i + 1, st.commands[i < player::kScriptCommands ? i : player::kScriptCommands - 1]);
  }
}

}  // namespace media::program
