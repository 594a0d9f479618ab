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
  return flag && c.volume == 0.9f && c.muted == 0 && c.ramps >= 4 && c.largest_step <= 0.0010417667f && c.peak < 1.0f &&
         c.frames_scaled > 48000;
}

bool isolation_section_judge(std::FILE* out, const IsolationSection& c, bool flag) {
  std::fprintf(out,
               "Isolation: %s; desktop messages posted=%u dropped=%u, WM_MOUSEACTIVATE answered %ld; seeks=%u "
               "paused=%u fullscreen=%u quality=%s bar=%u volume=%.0f%% foreground=%u\n",
               c.isolation_on != 0 ? "on" : "off", c.posted, c.dropped, long(c.activation_answer), c.seeks,
               c.paused != 0 ? 1u : 0u, c.fullscreen != 0 ? 1u : 0u, render::quality_mode_name(c.quality_mode),
               c.bar_open != 0 ? 1u : 0u, double(c.volume) * 100.0, c.foreground != 0 ? 1u : 0u);
  return flag && c.injector_result >= 0 && c.posted >= 30 && c.dropped >= c.posted &&
         c.activation_answer == kNoActivateAndEat && c.seeks == 0 && c.paused == 0 && c.reanchors == 0 &&
         c.fullscreen == 0 && c.quality_mode == render::kQualityAuto && c.bar_open == 0 && c.bar_submits == 0 &&
         std::fabs(c.volume - 0.8f) <= 0.000001f && c.muted == 0 && c.foreground == 0;
}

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
  if (context.injection != nullptr) {
    c.posted = context.injection->attempts.load(std::memory_order_acquire);
    c.activation_answer = context.injection->activation_answer.load(std::memory_order_acquire);
    c.injector_result = int32_t(context.injection->result.load(std::memory_order_acquire));
  }
  c.seeks = s->seek_state.seeks_requested;
  c.paused = s->paused;
  c.reanchors = player_clock_reanchors(s->audio);
  c.fullscreen = v.win.fullscreen;
  c.quality_mode = v.conversion.governor.mode;
  c.bar_open = v.palette.open;
  c.volume = s->volume;
  c.muted = s->muted != 0 ? 1 : 0;
  // Asked now: the window layer's focus is the X input focus.
  c.foreground =
      v.win.system != nullptr && v.win.window != 0 && platform::window_get_focus(v.win.system) == v.win.window ? 1 : 0;
  return isolation_section_judge(context.out, c, flag);
}

}  // namespace media::program
