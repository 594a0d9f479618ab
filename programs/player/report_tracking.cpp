/*
 * Turns what the session recorded during the tracking, vibrometry and stabilisation self-tests
 * into printed lines and a pass or fail answer. Each report section copies session state into a
 * plain record on its own stack and hands it to the matching judge. The judge derives its figures
 * first, prints them, then puts its conditions one by one to report_check and returns the
 * collected result. The records hold pointers to samples, cue text and offset log owned by the
 * section, so those must live until the judge returns. The tracking judge compares samples with a
 * square whose path is recomputed here from media time.
 */
#include "programs/player/report_tracking.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/player/player_session.h"

namespace media::program {

namespace {

// One second in the 100 ns units of the media times. Fractions are written multiply first, so 14 *
// kTrackingSecond / 10 gives exactly 14000000, or 1.4 s, in integers.
constexpr int64_t kTrackingSecond = 10000000;
// Both bands are exact binary fractions, and the judge narrows its distances to float before a
// strict comparison: a distance of exactly 0.0546875 is already outside.
constexpr float kFollowBand = 0.0546875f;   // 3.5 samples of 64
constexpr float kEstimateBand = 0.046875f;  // 3 samples of 64

}  // namespace

// The square rests at 32/64 until 1 s, moves right in whole samples until 4 s, then rests at
// 48/64. At 2.5 s, n is 60, p is 0.5 and the result is (8 + 32) / 64 = 0.625.
double tracking_square_centre(int64_t t) {
  // Adding half the divisor keeps a truncated timestamp on its own picture: 416666 gives 1, where
  // plain division would give 0.
  int64_t n = (24 * t + 5000000) / 10000000;  // the 24-per-second picture, rounded
  // The square changes place only on even pictures, so picture 61 still has the position of
  // picture 60.
  n &= ~int64_t(1);
  const double s = double(n) / 24.0;
  double p = (s - 1.0) / 3.0;
  p = p < 0.0 ? 0.0 : p > 1.0 ? 1.0 : p;
  return (std::round(16.0 * p) + 26.0 + 6.0) / 64.0;
}

// A view showing half the width stays inside the picture only with its centre between 0.25 and
// 0.75. The square's path reaches the upper limit at its end but doesn't pass it.
double tracking_view_centre(int64_t t) {
  const double c = tracking_square_centre(t);
  return c < 0.25 ? 0.25 : c > 0.75 ? 0.75 : c;
}

// One pass over the samples gathers all the counts. The samples must be in time order, since the
// view position kept from before the cut is the reference for those after it.
bool tracking_section_judge(std::FILE* out, const TrackingSection& c) {
  int64_t answered = -1, answered_time = -1;
  uint32_t followed = 0, within = 0, focus = 0, estimates = 0, after_cut = 0, held = 0;
  double worst = 0.0, worst_time = 0.0, worst_view = 0.0, worst_square = 0.0, estimate_worst = 0.0;
  double last_view = -1.0;
  for (uint32_t i = 0; i < c.count; ++i) {
    const TrackingSample& s = c.samples[i];
    // Only the first zoomed sample sets the index; it stays -1 if no sample has a zoom above 1.5.
    if (answered == -1 && s.zoom > 1.5f) {
      answered = i;
      answered_time = s.time;
    }
    // The answering picture itself is included, as its index was set just above, so the view must
    // be within the band from its very first zoomed picture.
    if (answered != -1 && s.time < 5 * kTrackingSecond) {
      ++followed;
      const double expected = tracking_view_centre(s.time);
      const double d = std::fabs(double(s.view_x) - expected);
      if (float(d) < kFollowBand) ++within;
      if (d > worst) {
        worst = d;
        worst_time = report_seconds(s.time);
        worst_view = s.view_x;
        worst_square = expected;
      }
      if (std::fabs(s.focus_x - s.view_x) < 0.02f) ++focus;
      // Ends as the view position of the last picture before 5 s, which the lost state has to
      // hold.
      last_view = s.view_x;
    }
    // The estimate is compared with the square at the time of the picture measured, not the one
    // shown, so a lag between the two doesn't count as error.
    if (s.measured_time >= 14 * kTrackingSecond / 10 && s.measured_time < 5 * kTrackingSecond && s.state == 1) {
      const double e = std::fabs(double(s.estimate_x) - tracking_square_centre(s.measured_time));
      if (e > estimate_worst) estimate_worst = e;
      ++estimates;
    }
    // Samples from 5 s up to 5.2 s enter neither the followed nor the held count, which leaves
    // time for the change to the lost state. Held then means within 0.002 of the width, about an
    // eighth of a sample.
    if (s.time >= 52 * kTrackingSecond / 10) {
      ++after_cut;
      if (s.state == 2 && std::fabs(double(s.view_x) - last_view) < 0.002) ++held;
    }
  }
  const LiveZoomChange& z = c.first_change;
  std::fprintf(out,
               "Tracking: T answered on picture %u after the one on screen (%.3f s), %.2f ms after the key (%.2f "
               "refreshes), %u queued pictures shown through the tracking view; %u pictures followed up to 5 s, %u "
               "within 3.5 samples of the square (worst %.3f at %.3f s: view %.3f, square %.3f), the audio focus on "
               "the view %u; after the cut %u pictures, %u held at %.3f while lost; cue \"%s\"; tracker events %u\n",
               uint32_t(answered), report_seconds(answered_time), report_ms(z.to_screen),
               c.refresh_period != 0 ? double(z.to_screen) / double(c.refresh_period) : 0.0, z.images_through, followed,
               within, worst, worst_time, worst_view, worst_square, focus, after_cut, held, last_view,
               c.cue != nullptr ? c.cue : "", c.tracker_events);
  std::fprintf(out,
               "  the tracker's estimate for the picture it measured: worst %.3f (%.1f samples) over %u pictures\n",
               estimate_worst, estimate_worst * 64.0, estimates);
  ReportChecks k = report_checks(out, "tracking");
  // Without enough estimates the next check would mean nothing: the worst error starts at 0 and
  // would pass with none measured.
  report_check(&k, estimates > 60, "estimates > 60", "%u", estimates);
  report_check(&k, float(estimate_worst) < kEstimateBand, "the tracker's estimate within its band", "%.3f",
               estimate_worst);
  // Index 0 is the picture on screen at the key, so 1 is the one right after it.
  report_check(&k, answered == 1, "T answered on the next picture", "%lld", (long long)answered);
  report_check(&k, c.change_count >= 1, "a live zoom change", "%u", c.change_count);
  // An unknown refresh period of 0 fails here, because no latency is both above 0 and at most 0.
  report_check(&k, z.to_screen > 0 && z.to_screen <= 2 * c.refresh_period, "on screen within 2 refreshes",
               "%.2f ms", report_ms(z.to_screen));
  report_check(&k, z.images_through >= 1, "a queued picture shown through the tracking view", "%u", z.images_through);
  // This minimum is what gives the two equalities below their weight; with nothing followed they
  // would hold as 0 of 0. The count after the cut does the same for the held pictures.
  report_check(&k, followed > 60, "pictures followed > 60", "%u", followed);
  report_check(&k, within == followed, "every followed picture within the band", "%u of %u", within, followed);
  report_check(&k, focus == followed, "the audio focus on the view", "%u of %u", focus, followed);
  report_check(&k, after_cut > 10, "pictures after the cut > 10", "%u", after_cut);
  report_check(&k, held == after_cut, "the view held while lost", "%u of %u", held, after_cut);
  report_check(&k, c.cue != nullptr && std::strcmp(c.cue, "Tracking lost · Holding view") == 0,
               "the cue \"Tracking lost · Holding view\"", "\"%s\"", c.cue != nullptr ? c.cue : "");
  report_check(&k, c.dropped == 0, "nothing dropped", "%u", c.dropped);
  return k.ok;
}

// Gives an empty string for an index past the table, so the result can go straight to a %s.
const char* vibrometry_channel_name(uint32_t channel) {
  static constexpr const char* kNames[5] = {"luma", "Cb", "Cr", "shift x", "shift y"};
  return channel < 5 ? kNames[channel] : "";
}

bool vibrometry_section_judge(std::FILE* out, const VibrometrySection& c) {
  ReportChecks k = report_checks(out, "vibrometry");
  for (uint32_t i = 0; i < 2; ++i) {
    const VibrometryReadout& r = c.readouts[i];
    const char* last = r.last;
    // The number and the text shown must both be right: 73.2 BPM is within 1.5 of 72, but a last
    // readout of "73 BPM" still fails. Test 60 also demands channel 2, Cr.
    const bool right = std::fabs(r.rate - 72.0f) <= 1.5f && r.confidence > 0.5f && r.readouts > 0 &&
                       std::strstr(last, "72 BPM") != nullptr && (c.test != 60 || r.channel == 2);
    std::fprintf(out,
                 "Vibrometry %s: %.2f BPM (confidence %.2f, %s) over %.2f s at %.1f a second; %u readouts, the "
                 "last \"%s\" %s\n",
                 i == 0 ? "while tracking" : "with micro-motion", double(r.rate), double(r.confidence),
                 vibrometry_channel_name(r.channel), double(r.duration), double(r.analysis_rate), r.readouts, last,
                 right ? "right" : "WRONG");
    report_check(&k, right, "72 BPM within 1.5, confident, read out", "phase %u: %.2f BPM, confidence %.2f", i + 1,
                 double(r.rate), double(r.confidence));
  }
  report_check(&k, c.phases_done[0] != 0 && c.phases_done[1] != 0, "both phases done");
  report_check(&k, c.readouts[0].valid != 0 && c.readouts[1].valid != 0, "both readouts valid");
  report_check(&k, c.dropped == 0, "nothing dropped", "%u", c.dropped);
  return k.ok;
}

// Compares the jitter in three spans, before, during and after stabilisation, and wants it high,
// low, then high again. The high outer spans show that the low middle one comes from the
// stabiliser and not from a steady picture.
bool stabilise_section_judge(std::FILE* out, const StabiliseSection& c) {
  uint32_t n_before = 0, n_on = 0, n_after = 0;
  // The margins keep the switches out of the figures. With on at 4 s and off at 9 s, the spans are
  // 0.5 to 3.5 s, 5.5 to 8.5 s, and 10 s to the end of the log.
  const double before =
      stabilized_jitter_rms(c.log, 5 * kTrackingSecond / 10, c.on_time - 5 * kTrackingSecond / 10, &n_before);
  const double on =
      stabilized_jitter_rms(c.log, c.on_time + 15 * kTrackingSecond / 10, c.off_time - 5 * kTrackingSecond / 10, &n_on);
  const double after = stabilized_jitter_rms(c.log, c.off_time + kTrackingSecond, c.log_end, &n_after);
  // Decides only the word printed at the end of the line. The returned answer also depends on the
  // command results, the steadied and measured counts and the drops, so "right" can stand above a
  // failed section.
  const bool ok = before > 10.0 && on <= 2.5 && after > 10.0 && n_on >= 20 && n_before >= 20 && n_after >= 10;
  std::fprintf(out,
               "Stabilize: as it comes %.2f px rms over %u pictures; stabilised %.2f px rms over %u (from %.2f s to "
               "%.2f s; %u pictures on the steadied view, %u measured); off again %.2f px rms over %u; %u spots; "
               "commands %u, %u; %s\n",
               before, n_before, on, n_on, report_seconds(c.on_time), report_seconds(c.off_time), c.steadied, c.measured, after,
               n_after, c.spots, unsigned(c.on_result), unsigned(c.off_result), ok ? "right" : "WRONG");
  ReportChecks k = report_checks(out, "stabilise");
  report_check(&k, c.done != 0, "the self-test finished");
  report_check(&k, before > 10.0 && after > 10.0, "the jitter above 10 px rms off", "%.2f, %.2f", before, after);
  report_check(&k, on <= 2.5, "the jitter at most 2.5 px rms on", "%.2f", on);
  report_check(&k, n_on >= 20 && n_before >= 20 && n_after >= 10, "enough pictures in each span", "%u, %u, %u",
               n_before, n_on, n_after);
  report_check(&k, c.already_off != 0, "off already when the second command came");
  report_check(&k, c.on_result == 0 && c.off_result == 10, "the commands' results 0 and 10", "%u, %u",
               unsigned(c.on_result), unsigned(c.off_result));
  report_check(&k, c.steadied >= 60, "pictures on the steadied view >= 60", "%u", c.steadied);
  // Integer division rounds the limit down: 65 steadied pictures need 58 measured. The minimum of
  // 60 above keeps 0 of 0 from passing.
  report_check(&k, c.measured >= (9 * c.steadied) / 10, "nine in ten of them measured", "%u of %u", c.measured,
               c.steadied);
  report_check(&k, c.dropped == 0, "nothing dropped", "%u", c.dropped);
  return k.ok;
}

namespace {

// The shown status cue as text (the toast keeps its text unterminated).
std::string report_status_cue(const render::PlayerView& v) {
  // The length is capped at the buffer's size before the copy, and the returned string supplies
  // the terminator that the judge's strcmp needs.
  const uint32_t n = v.toast.length < sizeof v.toast.text ? v.toast.length : uint32_t(sizeof v.toast.text);
  return std::string(reinterpret_cast<const char*>(v.toast.text), n);
}

}  // namespace

// The first live zoom change is the one tracking made when T started it.
bool report_tracking_section(const ReportContext& context, bool) {
  const render::PlayerView& v = context.session->view;
  const player::TrackingTest& t = context.session->services.tracking_test;
  // The recorded count is capped before it sizes the copy, so the loop never indexes past
  // kTrackingTestSamples.
  std::vector<TrackingSample> samples(t.count < player::kTrackingTestSamples ? t.count : player::kTrackingTestSamples);
  for (size_t i = 0; i < samples.size(); ++i) {
    const player::TrackingTestSample& r = t.samples[i];
    // Filled by position, so the order must follow the fields of TrackingSample; swapping two of
    // the floats would still compile.
    samples[i] = TrackingSample{r.time, r.view_x, r.focus_x, r.state, r.measured_time, r.estimate_x, r.zoom};
  }
  const std::string cue = report_status_cue(v);
  TrackingSection c{};
  c.samples = samples.data();
  c.count = uint32_t(samples.size());
  c.cue = cue.c_str();
  const render::ViewControls& z = v.controls;
  c.change_count = z.zoom_latency_count;
  // With no change recorded, first_change stays all zero and the latency and queued picture checks
  // fail along with the count.
  if (z.zoom_latency_count != 0) {
    const render::ZoomLatencyRecord& r = z.zoom_latency[0];
    c.first_change = LiveZoomChange{r.to_screen, r.native, r.images_through,
                                    {r.region.left, r.region.top, r.region.right, r.region.bottom}};
  }
  c.refresh_period = v.refresh_period;
  c.tracker_events = context.session->services.target_changes_seen;
  c.dropped = v.late_drop_count;
  return tracking_section_judge(context.out, c);
}

// Copies both phases in order, tracking first and micro-motion second; the judge labels its lines
// by that index.
bool report_vibrometry_section(const ReportContext& context, bool) {
  const player::MicroMotionTest& t = context.session->services.micro_test;
  VibrometrySection c{};
  c.test = context.test;
  for (uint32_t i = 0; i < 2; ++i) {
    c.readouts[i] = t.looks[i];
    c.phases_done[i] = t.looked[i];
  }
  c.dropped = context.session->view.late_drop_count;
  return vibrometry_section_judge(context.out, c);
}

bool report_stabilise_section(const ReportContext& context, bool) {
  const player::PlayerSession* s = context.session;
  const player::SelftestState& st = s->selftest;
  const player::StabiliseRecord& r = st.stabilise;
  const render::ShownOffsetTracker& shown = s->view.analysis.shown;
  // The shown pictures' offsets as the jitter measure reads them.
  auto log = std::make_unique<StabiliserOffsetLog>();
  // If more offsets were recorded than fit, the first ones are kept, and log_end below is then the
  // time of the last one kept.
  log->count = shown.count < kStabiliserLogEntries ? shown.count : kStabiliserLogEntries;
  for (uint32_t i = 0; i < log->count; ++i) {
    StabiliserOffset& e = log->entries[i];
    // This assignment clears the reserved bytes, so it has to come before the two copies into
    // them.
    e = StabiliserOffset{shown.log[i].time, shown.log[i].x, shown.log[i].y, {}};
    std::memcpy(e.reserved, &shown.log[i].spots, 4);  // the spots found, then the picture's presented count
    std::memcpy(e.reserved + 4, &shown.log[i].sequence, 4);
  }
  StabiliseSection c{};
  c.log = log.get();
  // An empty log gives 0, which leaves the span after switching off without pictures, so the judge
  // fails it on its count.
  c.log_end = log->count != 0 ? log->entries[log->count - 1].time : 0;
  c.on_time = r.on_time;
  c.off_time = r.off_time;
  c.steadied = r.steadied;
  c.measured = r.measured;
  c.on_result = r.on_result;
  c.off_result = r.off_result;
  c.already_off = r.already_off;
  c.spots = shown.spot_count;
  // The done flag counts only if the scenario that set it was the stabilisation one.
  c.done = st.scenario == player::SelftestScenario::Stabilisation && st.done != 0 ? 1 : 0;
  c.dropped = s->view.late_drop_count;
  return stabilise_section_judge(context.out, c);
}

}  // namespace media::program
