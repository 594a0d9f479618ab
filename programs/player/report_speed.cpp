/*
 * Judges a finished speed self-test and prints its lines: clock-rate phases, the measured tone and
 * single-picture steps. The section function turns the session's records into a plain
 * SpeedSection, and the judge works from that record alone, so it can be run on hand-made figures.
 * Times are in 100 ns units throughout. The "ok" or "WRONG" printed on a line is worked out apart
 * from the checks, and the answer comes from the checks.
 */
#include "programs/player/report_speed.h"

#include <cmath>

#include "engine/player/player_session.h"

namespace media::program {

namespace {


// Compared with ==, which works because each of these values is exact in binary floating point; a
// speed such as 1.1 would need care.
constexpr float kExpectedSpeeds[kSpeedPhases] = {1.0f, 1.25f, 2.0f, 0.5f, 1.0f};
constexpr int64_t kShortPhase = 5000000;  // 0.5 s of clock

int64_t distance(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

}  // namespace

bool speed_section_judge(std::FILE* out, const SpeedSection& c) {
  ReportChecks k = report_checks(out, "speed");
  for (uint32_t i = 0; i < c.phase_count && i < kSpeedPhases; ++i) {
    const SpeedPhase& p = c.phases[i];
    // Slope is media time per clock time: 20000000 of media over 10000000 of clock gives 2.0. An
    // empty phase gets 0 instead of a division by zero.
    const int64_t dt = p.clock_end - p.clock_start, dm = p.media_end - p.media_start;
    const double slope = dt > 0 ? double(dm) / double(dt) : 0.0;
    // The tolerance is relative, so 2x accepts slopes between 1.96 and 2.04. A phase under 0.5 s
    // skips the slope test; for later phases the length check below covers that case.
    const bool right =
        p.speed == kExpectedSpeeds[i] && (dt < kShortPhase || std::fabs(slope / double(p.speed) - 1.0) < 0.02);
    std::fprintf(out, "Speed phase %u: %.2fx on the clock for %.2f s, media advanced %.3f s (slope %.4f) %s\n", i + 1,
                 double(p.speed), report_seconds(dt), report_seconds(dm), slope, right ? "ok" : "WRONG");
    report_check(&k, p.speed == kExpectedSpeeds[i], "the phase's speed as planned", "phase %u: %.2fx, planned %.2fx",
                 i + 1, double(p.speed), double(kExpectedSpeeds[i]));
    report_check(&k, dt < kShortPhase || std::fabs(slope / double(p.speed) - 1.0) < 0.02,
                 "|slope / speed - 1| < 0.02", "phase %u: slope %.4f at %.2fx", i + 1, slope, double(p.speed));
    report_check(&k, i == 0 || dt >= kShortPhase, "a later phase lasts at least 0.5 s", "phase %u: %.2f s", i + 1,
                 report_seconds(dt));
  }
  for (uint32_t i = 0; i < c.tone_count && i < kSpeedTones; ++i) {
    const SpeedTone& t = c.tones[i];
    // No windows gives a mean of 0, which fails the tone check.
    const double mean = t.windows > 0 ? t.frequency_sum / double(t.windows) : 0.0;
    // The tone must stay near 440 Hz at every speed, so a change of tempo may not shift the pitch.
    const bool right =
        t.windows >= 20 && std::fabs(mean - 440.0) < 8.0 && t.worst_mark <= 120000 && (t.speed == 1.0f || t.marks >= 2);
    std::fprintf(out,
                 "Speed audio %.2fx: tone %.1f Hz over %u windows; %u marks, worst %.1f ms from the clock's place; "
                 "%u other quiet runs %s\n",
                 double(t.speed), mean, t.windows, t.marks, double(t.worst_mark) / 1e4, t.quiet_runs,
                 right ? "ok" : "WRONG");
    report_check(&k, t.windows >= 20, "tone windows >= 20", "%.2fx: %u", double(t.speed), t.windows);
    report_check(&k, std::fabs(mean - 440.0) < 8.0, "|tone - 440 Hz| < 8 Hz", "%.2fx: %.1f Hz", double(t.speed), mean);
    report_check(&k, t.worst_mark <= 120000, "worst mark <= 12 ms from the clock's place", "%.2fx: %.1f ms",
                 double(t.speed), double(t.worst_mark) / 1e4);
    report_check(&k, t.speed == 1.0f || t.marks >= 2, "marks >= 2 off speed 1", "%.2fx: %u", double(t.speed), t.marks);
  }
  const int64_t p0 = c.step_from;
  const int64_t* s = c.steps;
  // The count is tested first so that the five entries are read only when all are filled.
  bool steps = c.step_count == kFrameSteps;
  if (steps) {
    const int64_t d = s[1] - s[0];
    // With picture spacing d the steps must land on p0+d, p0+2d, p0+3d, then back on p0+2d and
    // p0+d. The slack of 1 absorbs rounding: at 24 pictures a second, 0, 416667, 833333 and
    // 1250000 give gaps of 416667, 416666 and 416667.
    steps = s[0] > p0 && s[1] > s[0] && s[2] > s[1] && s[3] == s[1] && s[4] == s[0] && d >= 400001 && d <= 429999 &&
            distance(s[0] - p0, d) <= 1 && distance(s[2] - s[1], d) <= 1;
  }
  std::fprintf(out, "Frame steps: from %.4fs:", report_seconds(p0));
  for (uint32_t i = 0; i < c.step_count && i < kFrameSteps; ++i) std::fprintf(out, " %.4fs", report_seconds(s[i]));
  std::fprintf(out, " (%u landed) %s\n", c.steps_landed, steps ? "ok" : "WRONG");
  report_check(&k, c.done != 0, "the speed self-test finished");
  report_check(&k, c.phase_count == kSpeedPhases, "5 speed phases", "%u", c.phase_count);
  // The tone is the sound's own check: a run that heard nothing has not
  // passed it.
  report_check(&k, c.tone_count >= 1, "the output's tone was measured", "%u records", c.tone_count);
  report_check(&k, steps, "3 steps forward by one picture, 2 back to the same places", "%u steps", c.step_count);
  report_check(&k, c.dropped == 0, "nothing dropped", "%u", c.dropped);
  report_check(&k, c.steps_landed == kFrameSteps, "5 steps landed", "%u", c.steps_landed);
  return k.ok;
}

// The incoming flag is not read; the answer rests on this section's checks alone.
bool report_speed_section(const ReportContext& context, bool) {
  const player::PlayerSession* s = context.session;
  const player::SelftestState& st = s->selftest;
  const player::SpeedRecord& r = st.speed;
  SpeedSection c{};
  c.done = st.scenario == player::SelftestScenario::Speed && st.done != 0 && st.failed == 0 ? 1 : 0;
  // The phases from the clock's rate changes: the first runs at 1x from
  // the first sound (media time 0) to the first change, each later one from
  // its change to the next; the last one ends where the frame steps began
  // (read as its start when they never began).
  const uint32_t changes = r.change_count < player::kSpeedChanges ? r.change_count : player::kSpeedChanges;
  // N changes bound N+1 phases, so four changes give five, and a run without changes still has
  // one.
  c.phase_count = changes + 1 < kSpeedPhases ? changes + 1 : kSpeedPhases;
  for (uint32_t i = 0; i < c.phase_count; ++i) {
    SpeedPhase& p = c.phases[i];
    p.speed = i == 0 ? 1.0f : r.changes[i - 1].rate;
    p.clock_start = i == 0 ? s->playback_start.load(std::memory_order_relaxed) : r.changes[i - 1].clock_time;
    p.media_start = i == 0 ? 0 : r.changes[i - 1].media_time;
    const bool next = i < changes;
    const bool stepped = !next && r.end_clock_time != 0;
    // Without a next change or an end record the phase has zero length, so its slope is 0.
    p.clock_end = next ? r.changes[i].clock_time : stepped ? r.end_clock_time : p.clock_start;
    p.media_end = next ? r.changes[i].media_time : stepped ? r.end_media_time : p.media_start;
  }
  const player::PlayerAudioShared& a = s->audio;
  c.tone_count = a.speed_tone_count < kSpeedTones ? a.speed_tone_count : kSpeedTones;
  for (uint32_t i = 0; i < c.tone_count; ++i) {
    const player::SpeedToneRecord& t = a.speed_tones[i];
    // Filled by position: the order here must follow the field order of SpeedTone.
    c.tones[i] = SpeedTone{t.speed, t.windows, t.marks, t.quiet_runs, t.frequency_sum, t.worst_mark};
  }
  c.step_from = r.step_pictures[0];
  c.step_count = r.steps < kFrameSteps ? r.steps : kFrameSteps;
  // Entry 0 is the picture the steps started from, so step i's result sits at i + 1.
  for (uint32_t i = 0; i < c.step_count; ++i) c.steps[i] = r.step_pictures[i + 1];
  c.steps_landed = s->seek_state.frame_steps_done;
  c.dropped = s->view.late_drop_count;
  return speed_section_judge(context.out, c);
}

}  // namespace media::program
