/*
 * Reports how a run came through a lost GPU device or a lost audio endpoint, and whether the audio
 * settings outlived the recovery. The sections copy the session's loss records, the injector's
 * result and the run's counters into plain structs, and the judges print the timeline and then
 * check it. The device-loss judge shares its first checks between both tests and then splits into
 * a paused and a playing case. The audio-loss answer stands on its own, while the other two also
 * need the incoming flag to be true.
 */
#include "programs/player/report_recovery.h"

#include "engine/platform/gpu/gpu_device.h"
#include "engine/player/player_session.h"
#include "engine/render/presenter_timing.h"
#include "programs/player/fault_injector.h"
#include "programs/player/test_modes.h"

namespace media::program {

namespace {


// Any value but 1 and 2 reads as "nobody", which is also what the judge's check rejects.
const char* noticed_name(uint32_t who) { return who == 1 ? "presentation" : who == 2 ? "decode" : "nobody"; }

constexpr uint32_t kRecoveryCaptionCues = 4;

// The cues active at the landed time against those the view showed there.
bool recovery_captions(std::FILE* out, const DeviceLossSection& c) {
  uint32_t active[kRecoveryCaptionCues];
  const uint32_t count = subtitles::subtitle_cues_active_at(c.cues, c.landed_pts, active, kRecoveryCaptionCues);
  // Time and count must agree before any id is compared, and the loop stops at the first
  // difference. The ids the view recorded are compared with the indices found in the cue list, in
  // the same order.
  bool match = c.captions.time == c.landed_pts && c.captions.count == count;
  for (uint32_t i = 0; match && i < count; ++i) match = c.captions.cue_ids[i] == int32_t(active[i]);
  std::fprintf(out, "Captions at the recovery landing %.4fs: %u cue(s), %s\n", report_seconds(c.landed_pts), count,
               match ? "match" : "WRONG");
  return match;
}

}  // namespace

bool device_loss_landing_exact(const DeviceLossSection& c) {
  // Epoch 1 ties the landing to the first rebuilt renderer; a landing from before the loss or
  // after a second rebuild does not count.
  if (c.landing_valid == 0 || c.epoch != 1) return false;
  // While paused the user must see the same picture again, so both the target and the landing have
  // to equal the shown time.
  if (c.test == 25) return c.landed_pts == c.shown && c.target == c.shown;
  // While playing, the landed picture must end after the target: one at 10.00 s lasting 0.04 s
  // passes for 10.03 s but not for 10.04 s. A picture starting later than the target passes too.
  // The unset target is ruled out first because INT64_MIN would lie before nearly any end time.
  return c.target != kTimeNotSet && c.landed_pts + c.landed_duration > c.target;
}

bool device_loss_section_judge(std::FILE* out, const DeviceLossSection& c, bool flag) {
  // Each stage is the difference to the one before it, so the four add up to the rebuild time
  // printed on the next line.
  std::fprintf(out,
               "Rebuild stages: worker parked after %.1fms, lost device released in %.1fms, renderer %.1fms, "
               "decoder %.1fms\n",
               report_ms(c.parked - c.noticed), report_ms(c.released - c.parked), report_ms(c.renderer - c.released),
               report_ms(c.done - c.renderer));
  std::fprintf(out,
               "Device loss: injected=%08lx reason=%08lx noticed by %s; rebuilt in %.1fms (%u attempt%s), %lu "
               "references left on the lost device\n",
               (unsigned long)c.injected, (unsigned long)c.reason, noticed_name(c.noticed_by), report_ms(c.done - c.noticed),
               c.attempts, c.attempts == 1 ? "" : "s", (unsigned long)c.references_left);
  const bool exact = device_loss_landing_exact(c);
  std::fprintf(out,
               "Recovery landing: %s shown=%.4fs target=%.4fs landed=%.4fs epoch %u, %.1fms after the rebuild %s\n",
               c.paused != 0 ? "(paused)" : "(playing)", report_seconds(c.shown), report_seconds(c.target), report_seconds(c.landed_pts),
               c.epoch, report_ms(c.after_rebuild), exact ? "exact" : "WRONG");
  ReportChecks k = report_checks(out, "device loss");
  // An HRESULT with its top bit set is a failure and turns negative as a signed value, so this
  // accepts every success code.
  report_check(&k, int32_t(c.injected) >= 0, "the injection succeeded", "%08lx", (unsigned long)c.injected);
  report_check(&k, c.recoveries == 1, "one recovery", "%u", c.recoveries);
  report_check(&k, c.renderer_recreations == 1, "the renderer recreated once", "%u", c.renderer_recreations);
  report_check(&k, c.reason == kHrDeviceRemoved, "the device was removed (887a0005)", "%08lx",
               (unsigned long)c.reason);
  report_check(&k, c.noticed_by == 1 || c.noticed_by == 2, "somebody noticed", "%s", noticed_name(c.noticed_by));
  report_check(&k, c.attempts == 1, "one attempt", "%u", c.attempts);
  report_check(&k, c.references_left == 0, "no reference left on the lost device", "%lu",
               (unsigned long)c.references_left);
  // Compares both ways: test 25 must have been paused at the loss, and any other test must not
  // have been.
  report_check(&k, (c.paused != 0) == (c.test == 25), "paused exactly in test 25", "paused %u",
               unsigned(c.paused != 0));
  report_check(&k, exact, "the recovery landing exact");
  // Holding a device is not enough, as it may have been removed again; its removed-reason query
  // must also answer without a failure code.
  report_check(&k, c.device_again != 0 && int32_t(c.device_removed_reason) >= 0, "a working device again",
               "device %u, removed reason %08lx", unsigned(c.device_again), (unsigned long)c.device_removed_reason);
  // The paused case ends here. It wants at least one clock re-anchor, where the playing case below
  // allows none.
  if (c.test == 25) {
    report_check(&k, c.presented >= 72, "presented >= 72", "%u", c.presented);
    report_check(&k, c.dropped == 0, "nothing dropped", "%u", c.dropped);
    report_check(&k, c.out_of_order == 0, "nothing out of order", "%u", c.out_of_order);
    report_check(&k, c.reanchors >= 1, "a clock re-anchor", "%u", c.reanchors);
    report_check(&k, c.pcm_frames == 144384, "PCM frames == 144384", "%u", c.pcm_frames);
    return flag && k.ok;
  }
  std::fprintf(out, "Continuity: silence frames=%llu re-anchors=%u; subtitle composites after the rebuild=%u\n",
               (unsigned long long)c.silence_frames, c.reanchors, c.composites_after);
  // From here on the run kept playing through the rebuild, so the sound must show no trace of it:
  // neither an inserted silence frame nor a re-anchor.
  report_check(&k, c.silence_frames == 0, "no silence frame", "%llu", (unsigned long long)c.silence_frames);
  report_check(&k, c.reanchors == 0, "no re-anchor", "%u", c.reanchors);
  report_check(&k, c.out_of_order == 0, "nothing out of order", "%u", c.out_of_order);
  report_check(&k, c.composites_after >= 1, "a subtitle composite after the rebuild", "%u", c.composites_after);
  report_check(&k, recovery_captions(out, c), "the captions at the recovery landing");
  report_check(&k, c.pcm_frames == 144384, "PCM frames == 144384", "%u", c.pcm_frames);
  return flag && k.ok;
}

bool report_device_loss_section(const ReportContext& context, bool flag) {
  const player::PlayerSession* s = context.session;
  const player::DeviceLossRecord& d = s->device_loss;
  const render::PlayerView& v = s->view;
  DeviceLossSection c{};
  c.test = context.test;
  // Without an injection record this is 0, which reads as success, so it is the recovery count and
  // the removal reason that prove a loss took place.
  c.injected = context.injection != nullptr ? context.injection->result.load(std::memory_order_acquire) : 0;
  c.reason = d.removed_reason;
  c.noticed_by = d.reporter_copy;
  c.attempts = d.attempts;
  c.references_left = d.references_left;
  c.paused = d.paused_at_loss;
  c.noticed = d.time_lost;
  c.parked = d.time_quiesced;
  c.released = d.time_device_dropped;
  c.renderer = d.time_recreated;
  c.done = d.time_recovered;
  c.shown = d.picture_time_at_loss;
  c.target = d.resume_target;
  const render::LandedRecord& l = v.reset_landed;
  c.landing_valid = l.time != render::kPresenterTimeNone ? 1 : 0;
  // The view's device epoch counts its rebuilt renderers; the landing after
  // the one rebuild is that epoch's.
  c.epoch = v.device_epoch;
  c.landed_pts = l.pts;
  c.landed_duration = l.duration;
  c.after_rebuild = l.latency;
  c.recoveries = d.recoveries;
  c.renderer_recreations = v.device_epoch;
  c.device_again = v.core.device != nullptr ? 1 : 0;
  // The query needs a device. Without one the 0 stored here does no harm, because device_again is
  // 0 and the check fails on that.
  c.device_removed_reason = v.core.device != nullptr ? platform::gpu_device_removed_reason(v.core.device) : 0;
  // Counted by the sink, taken when the worker closed it (before the report).
  c.silence_frames = s->audio.sink_silence_frames;
  c.reanchors = player_clock_reanchors(s->audio);
  // Draws since the renderer was recreated: 130 in all with 100 at that moment give 30. Without a
  // rebuild there is no such moment, hence 0.
  c.composites_after = v.device_epoch != 0 ? v.subtitle_draws - v.subtitle_draws_at_recreate : 0;
  // Only a pointer to the session's list is kept, so the section must not outlive the session.
  c.cues = &s->cues;
  c.captions = report_captions_of(l.cues);
  c.presented = v.presented_count;
  c.dropped = v.late_drop_count;
  c.out_of_order = context.out_of_order;
  c.pcm_frames = uint32_t(s->audio.sound_frames_written.load(std::memory_order_relaxed));
  return device_loss_section_judge(context.out, c, flag);
}

bool audio_loss_section_judge(std::FILE* out, const AudioLossSection& c) {
  std::fprintf(out,
               "Audio loss: %s %s after %u attempt(s) (%08lx); losses=%u (%u injected, %08lx) detachments=%u "
               "migrations=%u last open=%08lx attached=%u\n",
               c.test == 27 ? "exclusive hold" : "in-process invalidation", c.taken != 0 ? "taken" : "NOT taken",
               c.attempts, (unsigned long)c.result, c.losses, c.injected_losses, (unsigned long)c.injected_hresult,
               c.detachments, c.migrations, (unsigned long)c.last_open, c.attached != 0 ? 1u : 0u);
  // The skipped and repeated times are checked below; the held time is only printed.
  std::fprintf(out,
               "Clock continuity over %u endpoint handover(s): skipped %.2fms (lost endpoint buffer), repeated "
               "%.2fms, held %.2fms (endpoint start)\n",
               c.handovers, report_ms(c.skipped), report_ms(c.repeated), report_ms(c.held));
  ReportChecks k = report_checks(out, "audio loss");
  report_check(&k, c.presented + c.dropped == 72, "presented + dropped == 72", "%u + %u", c.presented, c.dropped);
  // Allows at most one dropped picture for each loss of the endpoint.
  report_check(&k, c.dropped <= c.losses, "dropped <= losses", "%u, %u", c.dropped, c.losses);
  report_check(&k, c.validated == c.presented + c.dropped, "validated == presented + dropped", "%u against %u + %u",
               c.validated, c.presented, c.dropped);
  report_check(&k, c.out_of_order == 0, "nothing out of order", "%u", c.out_of_order);
  report_check(&k, c.pcm_frames == 144384, "PCM frames == 144384", "%u", c.pcm_frames);
  report_check(&k, c.taken != 0, "the injection was done");
  report_check(&k, c.losses >= 1, "losses >= 1", "%u", c.losses);
  report_check(&k, c.injected_hresult == kHrEndpointInvalidated, "the loss carried 88890004", "%08lx",
               (unsigned long)c.injected_hresult);
  report_check(&k, c.detachments >= 1, "detachments >= 1", "%u", c.detachments);
  report_check(&k, c.migrations >= 1, "migrations >= 1", "%u", c.migrations);
  report_check(&k, c.attached != 0, "attached at the end");
  report_check(&k, c.handovers >= 1, "handovers >= 1", "%u", c.handovers);
  // The times are in 100 ns units, so 500000 is exactly 50 ms and still passes.
  report_check(&k, c.skipped <= 500000, "skipped <= 50 ms", "%.2fms", report_ms(c.skipped));
  report_check(&k, c.repeated == 0, "nothing repeated", "%.2fms", report_ms(c.repeated));
  // Test 26 makes the loss inside the process, which the sink counts as injected. Test 27 takes
  // the endpoint by an exclusive hold, so there the count must stay 0.
  const uint32_t injected = c.test == 26 ? 1u : 0u;
  report_check(&k, c.injected_losses == injected, "injected losses as the test makes them", "%u, expected %u",
               c.injected_losses, injected);
  // Stricter than a test for failure codes: only 0 passes, not other success codes.
  report_check(&k, c.last_open == 0, "the last open succeeded", "%08lx", (unsigned long)c.last_open);
  return k.ok;
}

bool report_audio_loss_section(const ReportContext& context, bool) {
  const player::PlayerSession* s = context.session;
  const player::PlayerAudioShared& a = s->audio;
  AudioLossSection c{};
  c.test = context.test;
  // Without an injection record these fields stay zero, and the check that the injection was done
  // fails the run.
  if (context.injection != nullptr) {
    c.taken = context.injection->endpoint_held.load(std::memory_order_acquire);
    c.attempts = context.injection->attempts.load(std::memory_order_acquire);
    c.result = context.injection->result.load(std::memory_order_acquire);
  }
  // The sink's counters reach the session when its worker stops, at the end
  // of playback. A detachment is a stream the sink let go of (a loss, or a
  // move to a new default endpoint); a migration is a stream opened again
  // on the (default) endpoint, whether or not the default changed; attached
  // is a stream in hand when the worker stopped (the output itself is
  // stopped by then).
  c.losses = a.sink_device_losses;
  c.injected_losses = a.sink_injected_faults;
  c.detachments = a.sink_detachments;
  c.migrations = a.sink_reopens;
  c.attached = a.sink_event_driven;
  c.last_open = a.sink_last_open;
  // Taken from the sink's last loss in both tests, so the expected code is demanded in test 27
  // too, although no loss there counts as injected.
  c.injected_hresult = a.sink_last_loss;
  c.handovers = a.reanchors_after_device_change.load(std::memory_order_relaxed);
  c.skipped = a.handover_skipped.load(std::memory_order_relaxed);
  c.repeated = a.handover_repeated.load(std::memory_order_relaxed);
  c.held = a.handover_held.load(std::memory_order_relaxed);
  c.presented = s->view.presented_count;
  c.dropped = s->view.late_drop_count;
  // The judge holds the sum of both counts against presented plus dropped, so neither may be left
  // out.
  c.validated = context.validated + s->counters.decode_only_sent.load(std::memory_order_relaxed);
  c.out_of_order = context.out_of_order;
  c.pcm_frames = uint32_t(a.sound_frames_written.load(std::memory_order_relaxed));
  return audio_loss_section_judge(context.out, c);
}

bool audio_settings_judge(std::FILE* out, uint32_t clarity, uint32_t binaural, bool flag) {
  // The spatial value is printed as 0 or 1 whatever non-zero number it holds, matching the check,
  // which only asks for non-zero.
  std::fprintf(out, "Audio settings after recovery: clarity=%u spatial=%u\n", clarity, binaural != 0 ? 1u : 0u);
  ReportChecks k = report_checks(out, "audio settings");
  report_check(&k, clarity == kDialogueMedium, "clarity medium (2)", "%u", clarity);
  report_check(&k, binaural != 0, "spatial on");
  return flag && k.ok;
}

bool report_audio_settings_section(const ReportContext& context, bool flag) {
  return audio_settings_judge(context.out, report_clarity(context), report_binaural(context), flag);
}

}  // namespace media::program
