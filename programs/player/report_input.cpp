/*
 * Judges two input-related tests at the end of a run: whether volume changes were ramped smoothly,
 * and whether messages sent to an isolated window left the player untouched. Each report function
 * snapshots the session into a plain record, and its judge prints one summary line, runs its
 * checks and returns true only if the incoming flag was true as well. The isolation record also
 * draws on the fault injector's counters, when there is one.
 */
#include "programs/player/report_input.h"

#include <cmath>

#include "engine/audio/output_gain.h"
#include "engine/platform/window/window_system.h"
#include "engine/player/player_session.h"
#include "engine/render/quality_governor.h"
#include "programs/player/fault_injector.h"

namespace media::program {

namespace {

// WM_MOUSEACTIVATE's MA_NOACTIVATEANDEAT: neither activates nor passes the click on.
constexpr int64_t kNoActivateAndEat = 4;

}  // namespace

bool volume_section_judge(std::FILE* out, const VolumeSection& c, bool flag) {
  std::fprintf(out,
               "Volume: %.0f%% (%.1f dB) %s; %u ramps, largest per-frame gain step %.6f, peak %.4f, %llu frames "
               "scaled\n",
               double(c.volume) * 100.0, double(audio::volume_to_db(c.volume)), c.muted != 0 ? "muted" : "unmuted",
               c.ramps, double(c.largest_step), double(c.peak), (unsigned long long)c.frames_scaled);
  ReportChecks k = report_checks(out, "volume");
  // Compared exactly, without a tolerance: the stored volume has to be the same float as 0.9f, not
  // merely close to it.
  report_check(&k, c.volume == 0.9f, "volume 90%", "%.4f", double(c.volume));
  report_check(&k, c.muted == 0, "not muted");
  report_check(&k, c.ramps >= 4, "ramps >= 4", "%u", c.ramps);
  // 1/960 is about 0.0010416667, so the limit leaves roughly 0.0000001 for float rounding. At this
  // step a change from silence to full gain takes about 960 frames, 20 ms at 48 kHz.
  report_check(&k, c.largest_step <= 0.0010417667f, "largest step <= 1/960", "%.7f", double(c.largest_step));
  report_check(&k, c.peak < 1.0f, "peak < 1", "%.4f", double(c.peak));
  report_check(&k, c.frames_scaled > 48000, "frames scaled > 48000", "%llu", (unsigned long long)c.frames_scaled);
  return flag && k.ok;
}

// Works from both ends: the counters show that messages were sent and dropped, and the player
// state shows that none had an effect. Either alone would prove little, since an untouched player
// is also what a run without any messages leaves behind.
bool isolation_section_judge(std::FILE* out, const IsolationSection& c, bool flag) {
  std::fprintf(out,
               "Isolation: %s; desktop messages posted=%u dropped=%u, WM_MOUSEACTIVATE answered %ld; seeks=%u "
               "paused=%u fullscreen=%u quality=%s bar=%u volume=%.0f%% foreground=%u\n",
               c.isolation_on != 0 ? "on" : "off", c.posted, c.dropped, long(c.activation_answer), c.seeks,
               c.paused != 0 ? 1u : 0u, c.fullscreen != 0 ? 1u : 0u, render::quality_mode_name(c.quality_mode),
               c.bar_open != 0 ? 1u : 0u, double(c.volume) * 100.0, c.foreground != 0 ? 1u : 0u);
  ReportChecks k = report_checks(out, "isolation");
  report_check(&k, c.injector_result >= 0, "the injector ran", "%08lx", (unsigned long)uint32_t(c.injector_result));
  report_check(&k, c.posted >= 30, "posted >= 30", "%u", c.posted);
  // Drops may exceed posts but not fall short: with 30 posted, 29 dropped means one got through.
  report_check(&k, c.dropped >= c.posted, "dropped >= posted", "%u, %u", c.dropped, c.posted);
  report_check(&k, c.activation_answer == kNoActivateAndEat, "WM_MOUSEACTIVATE answered no-activate-and-eat", "%ld",
               long(c.activation_answer));
  report_check(&k, c.seeks == 0, "no seek", "%u", c.seeks);
  report_check(&k, c.paused == 0, "not paused");
  report_check(&k, c.reanchors == 0, "no re-anchor", "%u", c.reanchors);
  report_check(&k, c.fullscreen == 0, "not full screen");
  report_check(&k, c.quality_mode == render::kQualityAuto, "quality mode Auto", "%s",
               render::quality_mode_name(c.quality_mode));
  report_check(&k, c.bar_open == 0, "the command bar closed");
  report_check(&k, c.bar_submits == 0, "nothing submitted to the command bar", "%u", c.bar_submits);
  // Allows one millionth for rounding, where the volume test wants an exact match.
  report_check(&k, std::fabs(c.volume - 0.8f) <= 0.000001f, "volume 80%", "%.4f", double(c.volume));
  report_check(&k, c.muted == 0, "not muted");
  report_check(&k, c.foreground == 0, "the window not in the foreground");
  return flag && k.ok;
}

// Each gain figure is an independent relaxed load, so the four are not one consistent snapshot if
// audio is still being processed.
bool report_volume_section(const ReportContext& context, bool flag) {
  const player::PlayerSession* s = context.session;
  VolumeSection c{};
  c.volume = s->volume;
  c.muted = s->muted != 0 ? 1 : 0;
  const player::PlayerAudioShared& a = s->audio;
  c.ramps = a.gain_ramps.load(std::memory_order_relaxed);
  c.largest_step = a.gain_largest_step.load(std::memory_order_relaxed);
  c.peak = a.gain_peak.load(std::memory_order_relaxed);
  c.frames_scaled = a.gain_frames_scaled.load(std::memory_order_relaxed);
  return volume_section_judge(context.out, c, flag);
}

bool report_isolation_section(const ReportContext& context, bool flag) {
  const player::PlayerSession* s = context.session;
  const render::PlayerView& v = s->view;
  IsolationSection c{};
  c.isolation_on = v.win.input_lock.load(std::memory_order_relaxed);
  c.dropped = v.win.input_dropped.load(std::memory_order_relaxed);
  // Without an injector these fields stay 0. The result check then passes, but the section still
  // fails on the 30 posts and on the activation answer, which must be 4.
  if (context.injection != nullptr) {
    c.posted = context.injection->attempts.load(std::memory_order_acquire);
    c.activation_answer = context.injection->activation_answer.load(std::memory_order_acquire);
    // The signed conversion makes a code with its top bit set negative: 0x80004005 becomes a value
    // below 0 and fails the judge's check.
    c.injector_result = int32_t(context.injection->result.load(std::memory_order_acquire));
  }
  c.seeks = s->seek_state.seeks_requested;
  c.paused = s->paused;
  c.reanchors = player_clock_reanchors(s->audio);
  c.fullscreen = v.win.fullscreen;
  c.quality_mode = v.conversion.governor.mode;
  c.bar_open = v.palette.open;
  c.bar_submits = v.win.palette_submissions;
  c.volume = s->volume;
  c.muted = s->muted != 0 ? 1 : 0;
  // Asked now: the window layer's focus is the X input focus.
  c.foreground =
      v.win.system != nullptr && v.win.window != 0 && platform::window_get_focus(v.win.system) == v.win.window ? 1 : 0;
  return isolation_section_judge(context.out, c, flag);
}

}  // namespace media::program
