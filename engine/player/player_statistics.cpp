/*
 * Turns the session's live figures into a panel or explanation text and puts it up as a notice.
 * The toggle builds a snapshot, renders it, shows it and stores the notice revision in the
 * statistics state. The run loop's service pass compares that revision with the newest notice to
 * learn whether the panel still stands, and the saved text and times tell it when to rebuild and
 * when to show again. The state has to be initialised before either of them reads it. Separate
 * helpers count running threads and add up message pass times.
 */
#include "engine/player/player_statistics.h"

#include <cstring>

#include "engine/player/command_context.h"
#include "engine/player/player_seek.h"
#include "engine/player/player_session.h"
#include "engine/player/player_status.h"
#include "engine/render/neural_upscaler.h"
#include "engine/render/status_texts.h"

namespace media::player {
namespace {

// Compared with the transfer byte of the packed colour; a value that matches neither gives an
// empty colour text.
constexpr uint32_t kTransferPq = 16;
constexpr uint32_t kTransferHlg = 18;
// Both ratios are only handed on in the snapshot; changing them here changes what the text
// builders are given, not the governor's state.
constexpr float kHighRatio = 0.85f;
constexpr float kLowRatio = 0.55f;
constexpr float kClearHold = 2.5f;

// Refills the snapshot and renders it in one step, so the text and the figures belong together. A
// length of 0 means no text, which both callers test before showing anything.
uint32_t build_text(PlayerSession* s, bool explain, render::StatsSnapshot* snapshot, char out[kStatsTextBytes]) {
  player_diagnostics(s, snapshot);
  return explain ? render::quality_reason_text(snapshot, out, kStatsTextBytes)
                 : render::stats_panel_text(snapshot, out, kStatsTextBytes);
}

// The notice has to go up first: player_show_status raises the revision, and a revision read
// earlier would make the panel look replaced at once. Explanations pass through here too, so the
// saved text and time describe whichever was shown last.
void show_panel(PlayerSession* s, const char* text, uint32_t length, float hold, int64_t now) {
  player_show_status(s, core::text_view(text, length), kStatusIconPanel, 0, hold);
  StatisticsState& st = s->statistics;
  st.toast_revision = s->status_note.revision;
  st.last_show_time = now;
  // Leaves one byte for the NUL: with the 384-byte buffer, a length of 383 or more keeps 383
  // bytes.
  const uint32_t kept = length < kStatsTextBytes - 1 ? length : kStatsTextBytes - 1;
  std::memcpy(st.last_text, text, kept);
  st.last_text[kept] = '\0';
}

// The quality scenario judges what the panel and the answer said against
// the figures they were built from: it keeps both, up to six.
void keep_readout(PlayerSession* s, const render::StatsSnapshot& snapshot, bool explain, const char* text,
                  uint32_t length) {
  // Once the array is full, later readouts are dropped, so the earliest ones are kept.
  SelftestState& t = s->selftest;
  if (t.scenario != SelftestScenario::Quality || t.readout_count >= kStatsReadouts) return;
  StatsReadoutRecord& r = t.readouts[t.readout_count++];
  r.snapshot = snapshot;
  // The entries sit in the session's merge buffer, which the next snapshot rewrites, so the kept
  // copy gives up the pointer together with its count.
  r.snapshot.event_entries = nullptr;
  r.snapshot.entry_count = 0;
  r.snapshot.codec_name = nullptr;
  r.snapshot.colour_text = nullptr;
  r.explain = explain ? 1 : 0;
  const uint32_t kept = length < sizeof r.text - 1 ? length : uint32_t(sizeof r.text - 1);
  std::memcpy(r.text, text, kept);
  r.text[kept] = '\0';
}

}  // namespace

// The zero revision equals that of a fresh status note, so it is `shown` being 0 that keeps an
// untouched state from counting as on screen.
void statistics_state_init(StatisticsState* st) {
  st->shown = 0;
  st->last_build_time = 0;
  st->last_show_time = 0;
  st->toast_revision = 0;
  std::memset(st->last_text, 0, sizeof st->last_text);
}

// Clearing the snapshot first matters for fields written only under a condition, such as the
// decision, which stays zero until the governor has made one.
void player_diagnostics(PlayerSession* s, render::StatsSnapshot* out) {
  std::memset(out, 0, sizeof *out);
  const render::PlayerView& v = s->view;
  const render::QualityGovernor& g = v.conversion.governor;
  out->now = engine_clock_now(s);
  out->quality_fixed = g.mode != render::kQualityAuto ? 1 : 0;
  out->quality_level = g.level;
  // The p95 is filled in either way; this flag tells whether any samples stand behind it.
  out->gpu_time_measured = g.sample_count > 0 ? 1 : 0;
  out->p95 = render::quality_p95(&g);
  out->budget = g.budget;
  out->samples = g.sample_count;
  out->has_decision = g.decision_count > 0 ? 1 : 0;
  if (g.decision_count > 0) out->decision = g.last_decision;
  out->high_ratio = kHighRatio;
  out->low_ratio = kLowRatio;
  out->has_picture = player_has_picture(s) ? 1 : 0;
  // The AV1 name is this system's own choice; the others name the standard.
  out->codec_name = s->hevc_stream != 0 ? "HEVC" : s->av1_stream != 0 ? "AV1" : "H.264";
  out->bit_depth = s->ten_bit != 0 ? 10 : 8;
  // Example: a packed colour of 0x09100109 shifted right by 16 is 0x0910, and its low byte 0x10 is
  // 16, so the text is PQ.
  const uint32_t transfer = (s->video_setup.colour >> 16) & 0xFF;
  out->colour_text = transfer == kTransferPq ? "PQ" : transfer == kTransferHlg ? "HLG" : "";
  const VideoSetup& vs = s->video_setup;
  // The edges are unsigned, so a right edge left of the left one would wrap to a huge width; such
  // a pair gives 0 instead.
  out->picture_size[0] = vs.visible_right > vs.visible_left ? vs.visible_right - vs.visible_left : 0;
  out->picture_size[1] = vs.visible_bottom > vs.visible_top ? vs.visible_bottom - vs.visible_top : 0;
  out->picture_size[2] = v.upscaled_width;
  out->picture_size[3] = v.upscaled_height;
  out->zoom = v.conversion.zoom;
  out->has_audio = s->audio_state == 1 ? 1 : 0;
  out->audio_unsupported = s->audio_state == 2 ? 1 : 0;
  out->sample_rate = s->audio_track.sample_rate;
  out->channels = s->audio_channels;
  // The atomics are loaded one by one with relaxed order, so the audio figures may stem from
  // slightly different moments.
  out->output_channels = s->audio.output_channels.load(std::memory_order_relaxed);
  out->downmix = s->audio.folding.load(std::memory_order_relaxed);
  AudioSettingsValues settings;
  // When the settings cannot be read, the defaults stand in, so the binaural and night mode flags
  // below rest on defined values.
  if (!audio_settings_read(&s->audio.settings, &settings)) audio_settings_defaults(&settings);
  out->binaural = settings.downmix_mode == 3 ? 1 : 0;
  out->volume = s->volume;
  out->speed = s->speed;
  out->muted = s->muted > 0 ? 1 : 0;
  out->loudness_valid = s->audio_state == 1 ? 1 : 0;
  out->loudness = s->audio.meters[1].load(std::memory_order_relaxed);
  out->true_peak = s->audio.meters[2].load(std::memory_order_relaxed);
  out->night_gain = s->audio.meters[4].load(std::memory_order_relaxed);
  out->night_mode = settings.night_mode != 0 ? 1 : 0;
  out->frames_shown = v.presented_count;
  out->frames_dropped = v.late_drop_count;
  out->last_drop_cause = v.late_flags;
  uint32_t reused = 0, computed = 0;
  render::neural_upscaler_tile_stats(&v.upscaler, &reused, &computed);
  out->tiles_reused = reused;
  out->tiles_computed = computed;
  // A loop counts once both points are set.
  const LoopState& loop = s->loop;
  out->loop_set = loop.state == 2 ? 1 : 0;
  out->loop_start = loop.state == 2 ? loop.a : 0;
  out->loop_end = loop.state == 2 ? loop.b : 0;
  out->loop_turns = loop.state == 2 ? loop.wraps : 0;
  // Lent, not copied: the next snapshot of this session refills the same buffer.
  out->event_entries = s->event_merge;
  out->entry_count = player_merge_recent_events(s, s->event_merge);
}

// The event is logged before anything is decided, so hides and rejected shows leave an entry too.
// An empty text returns before the state is touched, and a panel already up stays as it was.
voice::CommandResult player_toggle_statistics(PlayerSession* s, bool show, bool explain) {
  const int64_t now = engine_clock_now(s);
  event_log_append(&s->presentation_log, now, kEventStats, explain ? 1 : 0, 0, 0, 0);
  StatisticsState& st = s->statistics;
  if (!show) {
    // This test reads `shown`, so it must come before the flag is cleared. It also keeps a hide
    // from wiping a newer notice of another action.
    if (player_statistics_on_screen(s)) player_show_status(s, "", kStatusIconView, 0, kClearHold);
    st.shown = 0;
    return voice::CommandResult::Ok;
  }
  render::StatsSnapshot snapshot;
  char text[kStatsTextBytes];
  const uint32_t length = build_text(s, explain, &snapshot, text);
  if (length == 0) return voice::CommandResult::Rejected;
  show_panel(s, text, length, explain ? kQualityExplainHold : kStatsPanelHold, now);
  // An explanation takes the panel's place and leaves the flag at 0, so the service pass does not
  // refresh it.
  st.shown = explain ? 0 : 1;
  st.last_build_time = now;
  keep_readout(s, snapshot, explain, text, length);
  return voice::CommandResult::Ok;
}

bool player_statistics_on_screen(const PlayerSession* s) {
  return s->statistics.shown != 0 && s->statistics.toast_revision == s->status_note.revision;
}

void player_service_statistics(PlayerSession* s, int64_t now) {
  StatisticsState& st = s->statistics;
  if (st.shown == 0) return;
  // Once replaced, the panel stays off until the next toggle, even after the other notice has
  // ended.
  if (st.toast_revision != s->status_note.revision) {
    st.shown = 0;
    return;
  }
  if (now - st.last_build_time < kStatsRefreshInterval) return;
  render::StatsSnapshot snapshot;
  char text[kStatsTextBytes];
  const uint32_t length = build_text(s, false, &snapshot, text);
  // Stamped before the empty check, so a build without text also waits a full interval before the
  // next try.
  st.last_build_time = now;
  if (length == 0) return;
  const bool changed = std::strncmp(text, st.last_text, kStatsTextBytes) != 0;
  // Unchanged text is shown again after 20 s, inside the panel's 30 s hold, so regular passes
  // renew the notice before it runs out.
  if (changed || now - st.last_show_time >= kStatsReshowInterval) show_panel(s, text, length, kStatsPanelHold, now);
}

uint32_t player_thread_count(const PlayerSession* s) {
  const render::PlayerView& v = s->view;
  uint32_t n = 0;
  n += s->worker_thread.started != 0 ? 1u : 0u;
  n += s->snapshot_thread.started != 0 ? 1u : 0u;
  n += s->voice_thread.started != 0 ? 1u : 0u;
  n += v.perception_link.thread.started != 0 ? 1u : 0u;
  n += v.subtitles.thread.started != 0 ? 1u : 0u;
  // A folder session's kept renderers are lent by pointer; either way one
  // raster thread each.
  for (const render::TextRenderer* r : {v.status_text, v.palette_text}) {
    // A renderer counts only when its thread was created and its own started flag is set; a null
    // one adds nothing.
    if (r != nullptr && r->thread.started != 0 && r->started.load(std::memory_order_acquire) != 0) ++n;
  }
  return n;
}

// A negative duration counts as 0, so it cannot lower the total, yet the pass still enters the
// count behind the mean.
void player_note_message_pass(PlayerSession* s, int64_t took) {
  if (took < 0) took = 0;
  s->messages_total += took;
  ++s->message_passes;
  // Strictly greater, so among equal longest passes the first keeps its position.
  if (took > s->messages_largest) {
    s->messages_largest = took;
    s->messages_largest_pts = s->view.ui_position;
  }
}

}  // namespace media::player
