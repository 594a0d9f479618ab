/*
 * Judges the picture and sound processing of a finished run: neural upscaling, surround output,
 * the quality governor's changes and window resizing. A section function copies counters and state
 * from the session and its view into a zeroed record, and its judge prints that record and tests
 * it with report_check. The judges see only the record, so anything a section could not collect
 * reaches them as zero or, for the governor's marks, as INT64_MAX. Each judge returns the incoming
 * flag and its own result together, so a section can clear the flag but not set it again.
 */
#include "programs/player/report_picture.h"

#include <cmath>
#include <cstring>

#include "engine/player/player_session.h"
#include "engine/render/control_dock.h"
#include "programs/player/player_main.h"

namespace media::program {

namespace {

const char* on_off(uint32_t v) { return v != 0 ? "on" : "off"; }

}  // namespace

// ---- neural --------------------------------------------------------------------

bool neural_section_judge(std::FILE* out, const NeuralSection& c, bool flag) {
  std::fprintf(out, "Neural: available=%u frames converted through the neural pass=%u of %llu, now %s; slots %ux%u\n",
               c.available != 0 ? 1u : 0u, c.neural_pictures, (unsigned long long)c.all_pictures, on_off(c.mode_neural),
               c.slot_width, c.slot_height);
  std::fprintf(out, "Guided chroma: %s\n", on_off(c.guided_chroma));
  std::fprintf(out,
               "Comparison: %u pictures converted split, %s at the end; neural pictures allowed to reuse tiles: "
               "%u of %u\n",
               c.split_pictures, on_off(c.comparison_at_end), c.reusing_pictures, c.neural_pictures);
  ReportChecks k = report_checks(out, "neural");
  report_check(&k, c.available != 0, "the neural upscaler available");
  report_check(&k, c.mode_neural != 0, "the mode neural at the end");
  report_check(&k, c.neural_pictures > 5, "neural pictures > 5", "%u", c.neural_pictures);
  // At least six more pictures must have been converted than went through the neural pass: 20
  // neural pictures need 26 in all. Widening before the addition keeps a count near the 32-bit
  // limit from wrapping round.
  report_check(&k, uint64_t(c.neural_pictures) + 5 < c.all_pictures, "neural pictures + 5 < all pictures",
               "%u of %llu", c.neural_pictures, (unsigned long long)c.all_pictures);
  report_check(&k, c.guided_chroma != 0, "guided chroma on");
  report_check(&k, c.split_pictures > 5, "split pictures > 5", "%u", c.split_pictures);
  report_check(&k, c.comparison_at_end == 0, "comparison off at the end");
  // Both limits are strict, so at least one neural picture may reuse tiles and at least one may
  // not. With 6 neural pictures, 1 to 5 pass.
  report_check(&k, c.reusing_pictures > 0 && c.reusing_pictures < c.neural_pictures,
               "0 < pictures allowed to reuse tiles < neural pictures", "%u of %u", c.reusing_pictures,
               c.neural_pictures);
  return flag && k.ok;
}

bool report_neural_section(const ReportContext& context, bool flag) {
  const render::PlayerView& v = context.session->view;
  NeuralSection c{};
  c.available = v.conversion.neural_exists;
  c.neural_pictures = v.upscale_count;
  c.all_pictures = v.converted_count;
  // This is the mode that was selected, not the level the governor currently runs at; the governor
  // keeps the two apart.
  c.mode_neural = v.conversion.governor.mode == render::kQualityNeural ? 1 : 0;
  c.slot_width = v.alloc_width;
  c.slot_height = v.alloc_height;
  c.guided_chroma = v.conversion.chroma_filter;
  c.split_pictures = v.comparison_pictures;
  c.comparison_at_end = v.conversion.comparison_split;
  c.reusing_pictures = v.upscaler.pictures_reuse_allowed;
  return neural_section_judge(context.out, c, flag);
}

// ---- surround --------------------------------------------------------------------

uint32_t surround_expected_channels(uint8_t mode, bool fold_down) {
  // Modes 1 and 2 fix the channel count. Any other mode follows what the audio path did, so there
  // the judge checks only that the output agrees with the fold-down: 2 channels when folding, 6
  // when not.
  if (mode == 1) return 6;
  if (mode == 2) return 2;
  return fold_down ? 2 : 6;
}

bool surround_section_judge(std::FILE* out, const SurroundSection& c, bool flag) {
  ReportChecks k = report_checks(out, "surround");
  // Test 19 expects the audio to be refused, so it ends here: the checks below need a decoded 5.1
  // stream and would fail it.
  if (c.test == 19) {
    report_check(&k, c.audio_state == 2, "the layout unsupported", "state %u", unsigned(c.audio_state));
    // The mask has one bit for each channel: 0x63F has 8 bits set, as 0x3F below has 6.
    report_check(&k, c.source_channels == 8 && c.source_mask == 0x63F, "an 8-channel source, mask 63f",
                 "%u ch mask %03x", c.source_channels, c.source_mask);
    report_check(&k, c.pcm_frames == 0, "no PCM frame", "%u", c.pcm_frames);
    return flag && k.ok;
  }
  std::fprintf(out, "Surround: %u PCM frames; DSP frames=%llu peak=%g spatial=%u toggles=%u\n", c.pcm_frames,
               (unsigned long long)c.dsp_frames, double(c.peak), c.binaural != 0 ? 1u : 0u, c.toggles);
  const uint32_t expected = surround_expected_channels(c.surround_mode, c.fold_down != 0);
  report_check(&k, c.audio_state == 1, "audio ready", "state %u", unsigned(c.audio_state));
  report_check(&k, c.source_channels == 6 && c.source_mask == 0x3F, "a 5.1 source", "%u ch mask %03x",
               c.source_channels, c.source_mask);
  report_check(&k, c.decoded_channels == 6 && c.decoded_mask == 0x3F, "5.1 decoded", "%u ch mask %03x",
               c.decoded_channels, c.decoded_mask);
  report_check(&k, c.output_channels == expected, "output channels as the mode asks", "%u, expected %u",
               c.output_channels, expected);
  // This matters in the fixed modes: mode 1 expects 6 channels and fails if folding was on, mode 2
  // expects 2 and fails if it was off. In the other modes the expected count comes from fold_down
  // itself, so the two sides agree.
  report_check(&k, (c.fold_down != 0) == (expected == 2), "folded down exactly for stereo output", "fold-down %u",
               unsigned(c.fold_down));
  report_check(&k, c.pcm_frames >= 133120, "PCM frames >= 133120", "%u", c.pcm_frames);
  report_check(&k, c.toggles == 3, "3 spatial toggles", "%u", c.toggles);
  // Both ends are excluded: silence fails, and so does a peak that reaches full scale.
  report_check(&k, c.peak > 0.0f && c.peak < 1.0f, "0 < peak < 1", "%g", double(c.peak));
  // Without folding this passes whatever the DSP count is. With folding, the chain must have
  // handled at least as many frames as were counted as PCM.
  report_check(&k, c.fold_down == 0 || c.dsp_frames >= c.pcm_frames, "the chain processed every frame played",
               "DSP %llu, PCM %u", (unsigned long long)c.dsp_frames, c.pcm_frames);
  return flag && k.ok;
}

bool report_surround_section(const ReportContext& context, bool flag) {
  const player::PlayerSession* s = context.session;
  SurroundSection c{};
  c.test = context.test;
  // Without options the mode is 0, which takes the expected channel count from the fold-down.
  c.surround_mode = context.options != nullptr ? context.options->surround_mode : 0;
  c.audio_state = s->audio_state;
  c.source_channels = s->audio_channels;
  c.source_mask = s->audio_layout;
  // Relaxed loads read each value whole but set no order between them, so the values form one
  // consistent picture only when the audio side has stopped changing them.
  c.decoded_channels = s->audio.decoded_channels.load(std::memory_order_relaxed);
  c.decoded_mask = s->audio.decoded_mask.load(std::memory_order_relaxed);
  c.output_channels = s->audio.output_channels.load(std::memory_order_relaxed);
  c.fold_down = s->audio.folding.load(std::memory_order_relaxed);
  c.pcm_frames = uint32_t(s->audio.sound_frames_written.load(std::memory_order_relaxed));
  c.dsp_frames = s->audio.dsp_frames.load(std::memory_order_relaxed);
  c.peak = report_peak_level(s);
  c.binaural = report_binaural(context);
  // The counter belongs to whichever scenario ran, so it is taken as toggles only for ShiftKeys;
  // for another scenario the 0 fails the check for 3.
  c.toggles = s->selftest.scenario == player::SelftestScenario::ShiftKeys ? s->selftest.counter : 0;
  return surround_section_judge(context.out, c, flag);
}

// ---- quality governor ----------------------------------------------------------------

namespace {

// One planned change of quality level and the time window it must fall in, given as indices into
// the three phase marks.
struct ExpectedChange {
  uint8_t from, to, reason;
  int8_t window_start;  // mark index, -1 from the start
  int8_t window_end;    // mark index, -1 open
};

// Lower levels cost more: room moves from 1 to 0, overload from 0 to 1 and on to 2. The third
// change, for instance, must be 1 to 2 for overload between marks 0 and 1. The last two have no
// end, so only mark 1 and their place in the list bind them.
constexpr ExpectedChange kExpectedChanges[kGovernorExpectedChanges] = {
    {1, 0, render::kReasonRoom, -1, 0}, {0, 1, render::kReasonTooSlow, 0, 1}, {1, 2, render::kReasonTooSlow, 0, 1},
    {2, 0, render::kReasonUser, 1, 2},  {0, 1, render::kReasonUser, 1, -1},   {1, 2, render::kReasonUser, 1, -1},
};

const char* reason_text(uint8_t reason) {
  switch (reason) {
    case render::kReasonTooSlow:
      return "overload";
    case render::kReasonRoom:
      return "headroom";
    case render::kReasonUser:
      return "manual";
    default:
      return "unavailable";
  }
}

}  // namespace

// Compares change i with row i of the plan, so an additional or missing change shifts all later
// ones out of place. The caller must pass an i below the number of recorded changes; an index
// beyond the plan is never expected.
bool governor_change_expected(const GovernorSection& c, uint32_t i) {
  if (i >= kGovernorExpectedChanges) return false;
  const ExpectedChange& e = kExpectedChanges[i];
  const render::QualityDecision& d = c.changes[i];
  // A window includes its start and excludes its end.
  const bool after_start = e.window_start < 0 || d.time >= c.marks[e.window_start];
  const bool before_end = e.window_end < 0 || d.time < c.marks[e.window_end];
  return d.level_from == e.from && d.level_to == e.to && d.reason == e.reason && after_start && before_end;
}

bool governor_section_judge(std::FILE* out, const GovernorSection& c, bool flag) {
  // The count decides first: with 7 changes the sequence is already wrong, even if the first six
  // match. The loop can only clear the result, and it still prints every kept change.
  bool sequence = c.change_count == kGovernorExpectedChanges;
  const uint64_t kept = c.change_count < render::kQualityLogEntries ? c.change_count : render::kQualityLogEntries;
  for (uint32_t i = 0; i < kept; ++i) {
    const render::QualityDecision& d = c.changes[i];
    // Times are printed relative to mark 0, which is shown as 4 s: a change 1.5 s after that mark
    // prints as 5.50s.
    std::fprintf(out, "Quality change %u: %s -> %s (%s) at %.2fs, p95 %.2fms of %.1fms\n", i + 1,
                 render::quality_level_name(d.level_from), render::quality_level_name(d.level_to),
                 reason_text(d.reason), double(d.time - c.marks[0]) / 1e7 + 4.0, report_ms(d.p95), report_ms(d.budget));
    if (i < kGovernorExpectedChanges) sequence = sequence && governor_change_expected(c, i);
  }
  std::fprintf(out, "Quality frames: neural=%u edge-directed=%u fast=%u; status cues shown=%u\n", c.tier_pictures[0],
               c.tier_pictures[1], c.tier_pictures[2], c.status_cues);
  ReportChecks k = report_checks(out, "quality governor");
  report_check(&k, c.gpu_timestamps != 0, "GPU timestamps on");
  report_check(&k, sequence, "the changes as planned", "%llu changes, %u planned", (unsigned long long)c.change_count,
               kGovernorExpectedChanges);
  report_check(&k, c.mode == render::kQualityAuto, "mode Auto at the end", "%s", render::quality_mode_name(c.mode));
  report_check(&k, c.tier == render::kLevelBilinear, "tier fast at the end", "%s", render::quality_level_name(c.tier));
  report_check(&k, c.tier_pictures[0] > 10 && c.tier_pictures[1] > 10 && c.tier_pictures[2] > 10,
               "more than 10 pictures at each tier", "%u/%u/%u", c.tier_pictures[0], c.tier_pictures[1],
               c.tier_pictures[2]);
  report_check(&k, c.status_cues >= 5, "status cues >= 5", "%u", c.status_cues);
  report_check(&k, c.dropped == 0, "nothing dropped", "%u", c.dropped);
  report_check(&k, c.presented > 250, "presented > 250", "%u", c.presented);
  return flag && k.ok;
}

bool report_governor_section(const ReportContext& context, bool flag) {
  const player::PlayerSession* s = context.session;
  const render::PlayerView& v = s->view;
  const render::QualityGovernor& g = v.conversion.governor;
  GovernorSection c{};
  // The size is that of the destination, so the governor's log must hold at least as many entries
  // of the same type.
  std::memcpy(c.changes, g.log, sizeof c.changes);
  c.change_count = g.decision_count;
  // The quality-load scenario's phase marks: its first two noted values and
  // the first key of its last step, on the engine clock.
  const player::SelftestState& st = s->selftest;
  uint32_t marks = 0;
  // The marks counter is also the step wanted next. Once step 0 has given mark 0, further notes of
  // step 0 are passed over, and step 1 can give mark 1 only after that. In step 2 a key note is
  // accepted as well as a value.
  for (uint32_t i = 0; i < st.note_count && i < player::kSelftestNotes && marks < 3; ++i) {
    const player::SelftestNote& n = st.notes[i];
    if (n.step == marks && (n.kind == player::kNoteValue || (marks == 2 && n.kind == player::kNoteKey))) {
      // Note times count from the start of the run, while the governor's changes are on the engine
      // clock; adding run_start makes the two comparable.
      c.marks[marks++] = s->run_start + n.time;
    }
  }
  // A missing mark becomes a time no change reaches: a window that starts there cannot be met, and
  // one that ends there stays open.
  for (; marks < 3; ++marks) c.marks[marks] = INT64_MAX;
  c.gpu_timestamps = v.timestamp_heap != nullptr ? 1 : 0;
  c.mode = g.mode;
  c.tier = g.level;
  for (uint32_t i = 0; i < 3; ++i) c.tier_pictures[i] = v.conversions_by_kind[i];
  c.status_cues = v.quality_cues_shown;
  c.dropped = v.late_drop_count;
  c.presented = v.presented_count;
  return governor_section_judge(context.out, c, flag);
}

// ---- resize ---------------------------------------------------------------------------

bool resize_section_judge(std::FILE* out, const ResizeSection& c, bool flag) {
  // The sizes the steps must produce, in order. The fourth is the fullscreen step and takes the
  // monitor's size; the fifth must return to the size before it.
  const uint32_t sizes[kResizeReportSteps][2] = {
      {960, 540}, {540, 960}, {1600, 686}, {c.monitor_width, c.monitor_height}, {1600, 686}};
  ReportChecks k = report_checks(out, "resize");
  report_check(&k, c.view_resizes == kResizeReportSteps, "the view took 5 sizes", "%u", c.view_resizes);
  for (uint32_t i = 0; i < c.step_count; ++i) {
    // Indices beyond the arrays are held at the last entry, so a step after the fifth is judged
    // against the fifth size instead of reading past the table.
    const ResizeStep& r = c.steps[i < kResizeRecords ? i : kResizeRecords - 1];
    const uint32_t w = sizes[i < kResizeReportSteps ? i : kResizeReportSteps - 1][0];
    const uint32_t h = sizes[i < kResizeReportSteps ? i : kResizeReportSteps - 1][1];
    // The picture is expected to be a centred square as wide as the shorter side. At 960x540 that
    // is 540x540 at (210,0), at 540x960 it is at (0,210), and at 1600x686 it is 686x686 at
    // (457,0).
    const uint32_t m = w < h ? w : h;
    // Fullscreen must be on at the fourth step and off at the others, so a window that fails to
    // leave fullscreen is caught too.
    const bool size_ok = r.valid != 0 && r.width == w && r.height == h && (r.fullscreen != 0) == (i == 3);
    const bool video_ok = r.video[2] == m && r.video[3] == m && r.video[0] == (w - m) / 2 && r.video[1] == (h - m) / 2;
    const float scale = render::ui_scale(float(w), float(h), r.dpi_scale);
    // The scale can be compared exactly because it is recomputed by ui_scale from the expected
    // size and the recorded DPI scale. The margins are float sums and get a tolerance of 0.01: at
    // scale 1 and height 540 the dock's bottom must lie near 514 and its left edge at 15.99 or
    // more.
    const bool dock_ok = r.dock_scale == scale && r.dock_left >= 16.0f * r.dock_scale - 0.01f &&
                         std::fabs(float(h) - r.dock_bottom - 26.0f * r.dock_scale) < 0.01f;
    // A right layout is not enough: the presented count must have grown, showing that a picture
    // came out after the resize.
    const bool ok = size_ok && video_ok && dock_ok && r.presented_after > r.presented_before;
    std::fprintf(out,
                 "Resize %u: %ux%u%s video %ux%u at (%u,%u) dock scale %.3f left %.1f bottom margin %.1f frames "
                 "%u->%u %s\n",
                 i + 1, r.width, r.height, r.fullscreen != 0 ? " fullscreen" : "", r.video[2], r.video[3], r.video[0],
                 r.video[1], double(r.dock_scale), double(r.dock_left), double(float(r.height) - r.dock_bottom),
                 r.presented_before, r.presented_after, ok ? "ok" : "WRONG");
    report_check(&k, ok, "the step's size, picture, dock and a new picture", "step %u", i + 1);
  }
  std::fprintf(out, "Swap-chain resizes=%u scaled composites=%u slot capacity %ux%u\n", c.swap_chain_resizes,
               c.scaled_composites, c.slot_width, c.slot_height);
  report_check(&k, c.swap_chain_resizes >= kResizeReportSteps, "swap-chain resizes >= 5", "%u", c.swap_chain_resizes);
  report_check(&k, c.swap_chain_failed == 0, "the swap chain did not fail");
  return flag && k.ok;
}

bool report_resize_section(const ReportContext& context, bool flag) {
  const player::PlayerSession* s = context.session;
  const render::PlayerView& v = s->view;
  ResizeSection c{};
  platform::WindowMonitor monitor{};
  // Without a window or a monitor the size stays 0x0, so a real fullscreen step cannot match it
  // and fails.
  if (v.win.system != nullptr && v.win.window != 0) {
    const int32_t nearest = platform::window_monitor_nearest(v.win.system, v.win.window);
    if (nearest >= 0 && platform::window_monitor_info(v.win.system, nearest, &monitor)) {
      c.monitor_width = uint32_t(monitor.rect.right - monitor.rect.left);
      c.monitor_height = uint32_t(monitor.rect.bottom - monitor.rect.top);
    }
  }
  // The sizes the view took, and apart from them the buffer resizes its
  // swap chain made.
  c.view_resizes = v.resize_count;
  const player::SelftestState& st = s->selftest;
  // The count is cut to the size of the self-test's array before it is used as an index; c.steps
  // needs room for as many.
  c.step_count = st.resize_count < player::kResizeSteps ? st.resize_count : player::kResizeSteps;
  for (uint32_t i = 0; i < c.step_count; ++i) {
    const player::ResizeRecord& r = st.resize[i];
    ResizeStep& o = c.steps[i];
    o.valid = 1;
    o.width = r.client_width;
    o.height = r.client_height;
    o.fullscreen = r.fullscreen;
    // The four values are x, y, width and height, the order in which the judge reads them.
    std::memcpy(o.video, r.view_rect, sizeof o.video);
    o.dock_scale = r.dock_scale;
    o.dock_left = r.dock_left;
    o.dock_bottom = r.dock_bottom;
    o.dpi_scale = r.dpi_scale;
    o.presented_before = r.presented_before;
    o.presented_after = r.presented_after;
  }
  c.swap_chain_resizes = v.swap_chain_resizes;
  c.scaled_composites = v.blits_changed_fit;
  c.slot_width = v.alloc_width;
  c.slot_height = v.alloc_height;
  // A negative HRESULT means failure; zero and positive codes are success, so a test for nonzero
  // would be wrong here.
  c.swap_chain_failed = v.last_hresult < 0 ? 1 : 0;
  return resize_section_judge(context.out, c, flag);
}

}  // namespace media::program
