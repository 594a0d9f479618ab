/*
 * Judges a finished playback run against fixed expectations for its test number and prints the
 * figures behind the verdict. A report function copies session state, and for the fixture checks
 * the collected run statistics too, into a zeroed plain record; the matching judge then works from
 * that record alone, without touching the session. The checks within a judge share one
 * ReportChecks, whose outcome is combined with the incoming flag. The fixture group and test 4
 * drop the incoming flag and start again from true. Times in the record are in 100 ns units,
 * except the wall time of the run, which is in milliseconds.
 */
#include "programs/player/report_fixtures.h"

#include "engine/player/player_session.h"
#include "programs/player/player_main.h"
#include "programs/player/run_statistics.h"

namespace media::program {

namespace {

// All six fields must match, the two presence marks included, so a description with the right
// values that is marked absent still fails.
bool colour_is(const ColourDescription& c, uint8_t primaries, uint8_t transfer, uint8_t matrix, uint8_t full,
               uint8_t present, uint8_t range) {
  return c.primaries == primaries && c.transfer == transfer && c.matrix == matrix && c.full_range == full &&
         c.description_present == present && c.range_present == range;
}

}  // namespace

// The conditions are worked out in three groups, so a failed line names the stage at fault: the
// description, the colours or the placement in the window. An incoming false flag stays false even
// when all three hold.
bool anamorphic_section_judge(std::FILE* out, const AnamorphicSection& c, bool flag) {
  std::fprintf(out, "Anamorphic: window %ux%u, picture at (%u,%u) %ux%u, renderer sample aspect %u:%u\n",
               c.window_width, c.window_height, c.picture[0], c.picture[1], c.picture[2], c.picture[3],
               c.renderer_sar[0], c.renderer_sar[1]);
  // The crop holds edges, so 60 and 44 are also the visible size. The stream's 4:3 has to win over
  // the container's 1:1 (source 1), which widens 60 to 60 x 4 / 3 = 80 and leaves the height at
  // 44.
  const bool picture = c.coded_width == 64 && c.coded_height == 64 && c.crop[0] == 0 && c.crop[1] == 0 &&
                       c.crop[2] == 60 && c.crop[3] == 44 && c.stream_sar[0] == 4 && c.stream_sar[1] == 3 &&
                       c.container_sar[0] == 1 && c.container_sar[1] == 1 && c.sar[0] == 4 && c.sar[1] == 3 &&
                       c.sar_source == 1 && c.shown_width == 80 && c.shown_height == 44;
  // The container's description is judged by what the fixture patched into
  // it: the matrix, and that it is present.
  const bool colour = colour_is(c.stream_colour, 5, 6, 5, 0, 1, 1) && c.container_colour.matrix == 1 &&
                      c.container_colour.description_present == 1 && c.colour == (1u << 24 | 1u << 16 | 1u);
  // 80x44 scaled by 8 is exactly 640x352, so the picture must start at (0,0) and cover the whole
  // client area without bars.
  const bool shown = c.renderer_sar[0] == 4 && c.renderer_sar[1] == 3 && c.window_width == 640 &&
                     c.window_height == 352 && c.picture[0] == 0 && c.picture[1] == 0 && c.picture[2] == 640 &&
                     c.picture[3] == 352;
  ReportChecks k = report_checks(out, "anamorphic");
  report_check(&k, picture, "the picture: 64x64 coded, 60x44 shown at 4:3 from the stream, 80x44");
  report_check(&k, colour, "the colour descriptions of stream and container", "%08lx", (unsigned long)c.colour);
  report_check(&k, shown, "shown at 4:3 filling 640x352");
  return flag && k.ok;
}

// Gathers the same picture at three stages: what stream and container declare, what the video
// setup chose from them, and what the view finally displays. The judge can then tell a wrong
// choice from a wrong display.
bool report_anamorphic_section(const ReportContext& context, bool flag) {
  const player::PlayerSession* s = context.session;
  const player::VideoSetup& v = s->video_setup;
  const StreamValues stream = report_stream_values(s);
  AnamorphicSection c{};
  c.coded_width = v.coded_width;
  c.coded_height = v.coded_height;
  c.crop[0] = v.visible_left;
  c.crop[1] = v.visible_top;
  c.crop[2] = v.visible_right;
  c.crop[3] = v.visible_bottom;
  c.stream_sar[0] = stream.sar_w;
  c.stream_sar[1] = stream.sar_h;
  c.container_sar[0] = s->video_track.sar_num;
  c.container_sar[1] = s->video_track.sar_den;
  c.sar[0] = v.aspect_w;
  c.sar[1] = v.aspect_h;
  c.sar_source = v.aspect_source;
  c.shown_width = v.display_width;
  c.shown_height = v.display_height;
  c.stream_colour = stream.colour;
  c.container_colour = report_container_colour(s);
  c.colour = v.colour;
  // Both halves of the aspect travel in one 64-bit value, width in the low 32 bits and height in
  // the high ones: 4:3 is 0x0000000300000004.
  const uint64_t aspect = s->view.sample_aspect;
  c.renderer_sar[0] = uint32_t(aspect & 0xFFFFFFFFu);
  c.renderer_sar[1] = uint32_t(aspect >> 32);
  c.window_width = s->view.win.client_width;
  c.window_height = s->view.win.client_height;
  for (uint32_t i = 0; i < 4; ++i) c.picture[i] = s->view.displayed_rect[i];
  return anamorphic_section_judge(context.out, c, flag);
}

// Membership has two effects in the fixtures judge: these tests restart the flag and get the
// common clip checks, and they are exempt from the rule that no picture may be tone-mapped.
bool fixture_group(uint32_t t) { return t == 31 || t == 32 || t == 33 || t == 53; }

namespace {

// A share of a wall time, compared without rounding: cpu < share x wall.
bool below(uint64_t cpu, double share, int64_t wall) { return double(cpu) < share * double(wall); }

// Test 53: played and paused long enough, re-anchored after the pause, and
// with a sleeping presentation thread, both threads nearly idle.
bool pacing_holds(const FixtureSection& c) {
  // In 100 ns units these are at least 6 s of playing and 3.5 s of pause. The lengths also keep
  // the CPU shares below from being measured over a moment too short to mean anything.
  bool ok = c.dropped == 0 && c.out_of_order == 0 && c.presented >= 100 && c.playing_time >= 60000000 &&
            c.paused_time >= 35000000 && c.reanchors >= 1;
  // The idle limits apply only where waiting was allowed; otherwise the counts and times above
  // decide alone.
  if (c.wait_allowed != 0) {
    // With the platform's AV1 decoder the worker may use far more time: over 6 s of playing it
    // must stay below 5.1 s of CPU, against 1.2 s otherwise. The paused limit of 5% is the same
    // for both.
    const double worker_share = c.av1_platform != 0 ? 0.85 : 0.2;
    ok = ok && c.waits >= 1 && c.worker_waits >= 1 && below(c.playing_cpu[0], 0.2, c.playing_time) &&
         below(c.paused_cpu[0], 0.05, c.paused_time) && below(c.playing_cpu[1], worker_share, c.playing_time) &&
         below(c.paused_cpu[1], 0.05, c.paused_time) && c.waits_settled >= 3;
  }
  return ok;
}

}  // namespace

// One record passes through blocks chosen by test number, and several can apply to a run: test 33
// gets the common fixture checks and its own, and the HTTP block follows any test. A block that
// resets the flag does not clear failures already gathered in k.
bool fixtures_section_judge(std::FILE* out, const FixtureSection& c, bool flag) {
  const uint32_t t = c.test;
  ReportChecks k = report_checks(out, "fixtures");
  if (fixture_group(t)) {
    // Without a sample rate the line shows 0.00 s rather than the result of a division by zero;
    // 96000 frames at 48000 Hz show as 2.00 s.
    const double audio = c.sample_rate != 0 ? double(c.pcm_frames) / double(c.sample_rate) : 0.0;
    std::fprintf(out, "Fixture: %u pictures shown, %u decoded as references only, %u neither shown nor referenced and "
                      "not decoded; %.2f s of audio at %u Hz, %u samples indexed in %llu bytes\n",
                 c.presented, c.hidden, c.skipped, audio, c.sample_rate, uint32_t(c.samples_indexed),
                 (unsigned long long)c.index_bytes);
    // These tests judge the clip themselves: the flag starts afresh.
    flag = true;
    report_check(&k, c.presented >= 60, "presented >= 60", "%u", c.presented);
    report_check(&k, c.dropped == 0, "nothing dropped", "%u", c.dropped);
    report_check(&k, c.out_of_order == 0, "nothing out of order", "%u", c.out_of_order);
    report_check(&k, c.audio_state == 1, "audio ready", "state %u", unsigned(c.audio_state));
    report_check(&k, uint64_t(c.pcm_frames) >= 2 * uint64_t(c.sample_rate), "at least 2 s of sound", "%u frames at %u Hz",
                 c.pcm_frames, c.sample_rate);
  }
  if (t == 33) {
    // Assumes the first picture is at time 0: 150 pictures at an interval of 166667 should end at
    // 149 x 166667 = 24833383, about 2.4833 s. An interval that is not positive gives -1.
    const int64_t expected_last = c.interval > 0 ? int64_t(c.presented - 1) * c.interval : -1;
    // Dividing by 10000 turns 100 ns units into milliseconds. A wall time of 3000 ms with the
    // clock started at 5000000 (500 ms) leaves 2.5 s, so 150 pictures make 60 per second. The rate
    // is printed but not judged.
    const double clock_seconds = (double(c.wall_ms) - double(c.clock_after_run) / 10000.0) / 1000.0;
    const double rate = clock_seconds > 0.0 ? double(c.presented) / clock_seconds : 0.0;
    std::fprintf(out, "HDR fixture: %ux%u %s, %u of %u pictures tone-mapped, frame interval %.3fms, last picture at "
                      "%.4fs (%.4fs if none was skipped), %.1f pictures per second of clock\n",
                 c.width, c.height, c.ten_bit != 0 ? "10-bit" : "8-bit", c.tone_mapped, c.presented,
                 report_ms(c.interval), report_seconds(c.last_pts), report_seconds(expected_last), rate);
    // A clock that never started is recorded as 0, and no positive picture time is at or below 0,
    // so that case fails as well.
    const bool after = c.first_after_run > 0 && c.first_after_run <= c.clock_after_run;
    std::fprintf(out, "HDR fixture: first picture presented %.1f ms after Run, the clock started %.1f ms after Run (%s)\n",
                 report_ms(c.first_after_run), report_ms(c.clock_after_run), after ? "after it" : "BEFORE IT");
    const int64_t off = c.last_pts - expected_last;
    report_check(&k, c.hevc != 0 && c.ten_bit != 0, "10-bit HEVC", "hevc %u, 10-bit %u", unsigned(c.hevc),
                 unsigned(c.ten_bit));
    report_check(&k, c.width >= 3840 && c.height >= 2160, "at least 3840x2160", "%ux%u", c.width, c.height);
    report_check(&k, after, "the first picture before the clock started");
    report_check(&k, c.tone_mapped >= c.presented, "every picture tone-mapped", "%u of %u", c.tone_mapped, c.presented);
    // The upper bound is 20 ms: 50 pictures per second (200000) just passes and 25 (400000) fails.
    // The lower bound rejects a missing interval, on which the position and lateness checks around
    // it depend.
    report_check(&k, c.interval >= 1 && c.interval <= 200000, "a frame interval of at most 20 ms", "%.3fms",
                 report_ms(c.interval));
    report_check(&k, c.presented >= 150, "presented >= 150", "%u", c.presented);
    // One picture left out moves the last time a whole interval past the expected one, for
    // instance 166667 against a tolerance of 83333. Half an interval therefore absorbs rounding of
    // timestamps but not a skip.
    report_check(&k, (off < 0 ? -off : off) <= c.interval / 2, "the last picture where none was skipped",
                 "%.4fs, expected %.4fs", report_seconds(c.last_pts), report_seconds(expected_last));
    report_check(&k, c.latest_flip_late <= c.interval, "the latest flip late by at most an interval", "%.2fms",
                 report_ms(c.latest_flip_late));
  }
  if (t == 3) {
    report_check(&k, c.silence_frames != 0, "underrun silence played");
    report_check(&k, c.reanchors >= 1, "a re-anchor", "%u", c.reanchors);
  }
  if (t == 4) {
    std::fprintf(out, "Hiccups: %u bridged, %u re-anchors, %llu frames of silence, %u pictures dropped\n",
                 c.underruns_bridged, c.reanchors, (unsigned long long)c.silence_frames, c.dropped);
    // The incoming result is discarded, so this run stands on the checks made here and on the
    // general ones further down.
    flag = true;
    // The count must be exact. With the ban on re-anchors below, it shows that both gaps were
    // bridged with silence and the clock was left where it was.
    report_check(&k, c.underruns_bridged == 2, "2 underruns bridged", "%u", c.underruns_bridged);
    report_check(&k, c.reanchors == 0, "no re-anchor", "%u", c.reanchors);
    report_check(&k, c.dropped == 0, "nothing dropped", "%u", c.dropped);
    report_check(&k, c.silence_frames != 0, "the hiccups' silence played");
    report_check(&k, c.presented >= 400, "presented >= 400", "%u", c.presented);
  }
  if (t == 5) {
    report_check(&k, c.reanchors >= 1, "a re-anchor", "%u", c.reanchors);
    report_check(&k, c.wall_ms >= 3700, "the run lasted >= 3.7 s", "%llums", (unsigned long long)c.wall_ms);
  }
  if (t == 53) report_check(&k, pacing_holds(c), "pacing: played and paused long enough, re-anchored, threads idle");
  if (t == 7) {
    std::fprintf(out, "HUD: presents=%u paused=%u seeks=%u rejected-seeks=%u lane=%g\n", c.hud_presents,
                 c.hud_paused_presents, c.seeks, c.rejected_seeks, double(c.lane));
    report_check(&k, c.hud_presents > 30, "HUD presents > 30", "%u", c.hud_presents);
    report_check(&k, c.hud_paused_presents >= 10, "HUD paused presents >= 10", "%u", c.hud_paused_presents);
    report_check(&k, c.seeks == 1 || c.seeks == 2, "1 or 2 seeks", "%u", c.seeks);
    report_check(&k, c.rejected_seeks == 0, "no rejected seek", "%u", c.rejected_seeks);
    report_check(&k, c.reanchors >= 1, "a re-anchor", "%u", c.reanchors);
    report_check(&k, c.lane == 0.0f, "the seek-bar lane at 0", "%g", double(c.lane));
    // The generation is one ahead of the seek count: 2 after one seek, 3 after two. A smaller
    // number means the picture on screen does not yet belong to the last seek asked for.
    report_check(&k, c.generation_on_screen == c.seeks + 1, "the seek generation on screen == seeks + 1",
                 "%u, seeks %u", c.generation_on_screen, c.seeks);
    report_check(&k, c.preview_shown == 0, "no keyframe preview shown");
  }
  if (t == 6) {
    report_check(&k, c.ten_bit != 0, "10-bit");
    // An exact count, unlike test 33, which accepts any number not below the pictures presented.
    report_check(&k, c.tone_mapped == 72, "72 pictures tone-mapped", "%u", c.tone_mapped);
  }
  // A run without a test plays HDR media as it comes: the rule is a test's.
  if (t != 0 && !fixture_group(t) && t != 6) {
    // Tests 31, 32 and 53 get no tone-mapping check at all; 33 and 6 have their own above.
    report_check(&k, c.tone_mapped == 0, "no picture tone-mapped", "%u", c.tone_mapped);
  }
  // Depends on the option and not on the test number, so a run without a test is judged here too.
  if (c.http != 0) {
    report_check(&k, c.through_http != 0, "played through the HTTP source");
    report_check(&k, c.failed_requests == 0, "no failed request", "%u", c.failed_requests);
    report_check(&k, c.range_requests >= 2, "range requests >= 2", "%u", c.range_requests);
    // Leaves room for data fetched twice, up to and including double: a file of 10 MB may cost 20
    // MB.
    report_check(&k, c.bytes_received <= 2 * c.served_size, "received at most twice the file", "%llu of %llu bytes",
                 (unsigned long long)c.bytes_received, (unsigned long long)c.served_size);
  }
  return flag && k.ok;
}

// The statistics are initialised and collected before the record is filled, as many fields come
// from them and the rest straight from the session. Options may be null; the run then counts as
// neither slow nor HTTP.
bool report_fixtures_section(const ReportContext& context, bool flag) {
  player::PlayerSession* s = context.session;
  RunStatistics st;
  run_statistics_init(&st);
  run_statistics_collect(s, context.allocations, context.wall_ms, context.served_size,
                         context.options != nullptr && context.options->http_slow != 0, &st);
  FixtureSection c{};
  c.test = context.test;
  c.presented = st.presented;
  c.dropped = st.dropped;
  c.out_of_order = context.out_of_order;
  c.hidden = st.hidden;
  c.skipped = s->counters.pictures_skipped.load(std::memory_order_relaxed);
  c.pcm_frames = st.pcm_frames;
  c.sample_rate = s->audio_track.sample_rate;
  c.audio_state = s->audio_state;
  const uint32_t tracks = input::container_track_count(&s->reader);
  for (uint32_t i = 0; i < tracks; ++i) {
    const input::TrackInfo* t = input::container_track(&s->reader, i);
    // Only the tracks being played count, so other tracks in the container do not inflate the
    // total. A track matching both ids is added once.
    if (t != nullptr && (t->track_id == s->video_track.track_id || t->track_id == s->audio_track.track_id)) {
      c.samples_indexed += t->sample_count;
    }
  }
  c.index_bytes = report_sample_index_bytes(s);
  // The visible size, not the coded one, is what test 33 holds against 3840x2160.
  c.width = s->video_setup.visible_right - s->video_setup.visible_left;
  c.height = s->video_setup.visible_bottom - s->video_setup.visible_top;
  c.hevc = s->hevc_stream;
  c.ten_bit = s->ten_bit;
  c.interval = s->view.refresh_period;
  c.last_pts = s->view.last_shown_pts;
  c.first_after_run = st.first_picture;
  c.clock_after_run = st.clock_started;
  c.latest_flip_late = st.latest_flip_late;
  c.wall_ms = context.wall_ms;
  c.tone_mapped = st.tone_mapped;
  c.reanchors = st.reanchors;
  c.silence_frames = st.silence_frames;
  c.underruns_bridged = st.underruns_bridged;
  c.wait_allowed = st.wait_allowed;
  c.av1_platform = s->av1_stream;
  c.playing_time = st.playing_time;
  c.paused_time = st.paused_time;
  c.playing_cpu[0] = st.playing_cpu[0];
  c.playing_cpu[1] = st.playing_cpu[1];
  c.paused_cpu[0] = st.paused_cpu[0];
  c.paused_cpu[1] = st.paused_cpu[1];
  c.waits = st.waits;
  c.worker_waits = st.worker_waits;
  c.waits_settled = st.waits_settled;
  c.http = context.options != nullptr ? context.options->http : 0;
  c.through_http = s->source_kind == 1 ? 1 : 0;
  c.bytes_received = st.network_bytes;
  c.range_requests = st.range_gets;
  c.failed_requests = st.failures;
  c.served_size = context.served_size;
  c.hud_presents = s->view.dock_frames;
  c.hud_paused_presents = s->view.dock_paused_frames;
  c.seeks = s->seek_state.seeks_requested;
  c.rejected_seeks = s->view.win.failed_exact_seeks;
  c.lane = s->view.dock.hud.scrubOffset;
  c.generation_on_screen = s->view.landed_generation;
  c.preview_shown = s->keyframe_preview_shown;
  return fixtures_section_judge(context.out, c, flag);
}

}  // namespace media::program
