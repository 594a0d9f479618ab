/*
 * Checks the statistics panel, the flight recorder logs, the awake state and the loudness line
 * after the telemetry self-test. report_telemetry_section flattens the session's readouts into a
 * TelemetrySection, and telemetry_section_judge rebuilds the expected phrases from the raw numbers
 * and looks for them in the texts that were shown. A change to the panel's wording therefore has
 * to be matched here. The readout texts and both logs are borrowed from the session, which must
 * outlive the judge's call.
 */
#include "programs/player/report_telemetry.h"

#include <cstring>

#include "engine/player/player_session.h"
#include "engine/render/quality_governor.h"
#include "engine/render/status_texts.h"

namespace media::program {

namespace {

// Limits the printed copy only; the checks search the full text.
constexpr uint32_t kTextCopyBytes = 1024;
constexpr uint16_t kEventTierChange = 4;
constexpr uint32_t kAwake = 0x80000003u;  // continuous, display required, system required

bool text_contains(const char* text, const char* phrase) {
  return text != nullptr && std::strstr(text, phrase) != nullptr;
}

}  // namespace

void telemetry_needed_phrase(uint8_t level, int64_t p95, char* out, uint32_t capacity) {
  // p95 is in 100 ns units, and adding 500 rounds to the nearest 0.1 ms before both divisions, so
  // a carry reaches the whole part. 123456 gives 12 and 123 - 120 = 3, "12.3"; 199600 gives
  // 200100, hence "20.0".
  const long long whole = (p95 + 500) / 10000;
  const long long tenths = (p95 + 500) / 1000 - 10 * whole;
  std::snprintf(out, capacity, "%s needed %lld.%lld ms", render::quality_level_name(level), whole, tenths);
}

uint32_t telemetry_merge_events(const player::EventLogEntry* p, uint32_t np, const player::EventLogEntry* w,
                                uint32_t nw, player::EventLogEntry* out) {
  // Both inputs must be sorted oldest first. Filling from the end means that the oldest entries
  // are the ones left out when there are more than fit.
  const uint32_t total = np + nw < kMergedEvents ? np + nw : kMergedEvents;
  // Filled from the end with the newer of the two last entries left; on equal
  // times the presentation entry goes later.
  for (uint32_t k = total; k > 0; --k) {
    // With presentation times 10, 30 and worker times 20, 30, the slots fill backwards as p30,
    // w30, w20, p10. If np is 0, nw can't be, because k never exceeds the entries left.
    const bool take_presentation = nw == 0 || (np != 0 && p[np - 1].time >= w[nw - 1].time);
    out[k - 1] = take_presentation ? p[--np] : w[--nw];
  }
  return total;
}

bool telemetry_section_judge(std::FILE* out, const TelemetrySection& c) {
  bool panel_ok = c.done != 0 && c.count >= 5;
  bool why_stated = false;
  bool frames_seen = false;
  for (uint32_t i = 0; i < c.count && i < kTelemetryReadouts; ++i) {
    const TelemetryReadout& r = c.readouts[i];
    const char* text = r.text != nullptr ? r.text : "";
    char copy[kTextCopyBytes];
    std::snprintf(copy, sizeof copy, "%s", text);
    // Line feeds become bars so that each readout stays on one report line.
    for (char* q = copy; *q != 0; ++q) {
      if (*q == '\n') *q = '|';
    }
    std::fprintf(out, "Readout %u (%s): %s\n", i + 1, r.kind != 0 ? "why" : "panel", copy);
    char quality[96];
    // The level comes from the snapshot's data, not from the text, so the two are checked against
    // each other.
    std::snprintf(quality, sizeof quality, "Quality · %s", render::quality_level_name(r.applied_level));
    panel_ok = panel_ok && std::strncmp(text, quality, std::strlen(quality)) == 0;
    if (r.kind != 0 && r.explains_change != 0) {
      char phrase[48];
      telemetry_needed_phrase(r.level_left, r.p95, phrase, sizeof phrase);
      // A suppressed readout, such as a step up, is printed as not stated but does not fail the
      // test: one exact explanation among the readouts is enough.
      const bool stated = r.suppressed == 0 && text_contains(text, phrase);
      std::fprintf(out, "  the governor left %s at p95 %.2f ms (budget %.2f ms): %s\n",
                   render::quality_level_name(r.level_left), double(r.p95) / 1e4, double(r.budget) / 1e4,
                   stated ? "stated exactly" : "NOT STATED");
      why_stated = why_stated || stated;
    }
    if (r.kind == 0) {
      char frames[64];
      std::snprintf(frames, sizeof frames, "Frames · %llu shown", (unsigned long long)r.frames_shown);
      const bool found = text_contains(text, frames);
      // panel_ok would also hold if no panel had been read out; this flag demands at least one.
      frames_seen = frames_seen || found;
      panel_ok = panel_ok && found;
    }
  }
  player::EventLogEntry recent[256];
  // Only the entries this read returns, 256 at most, are searched for the tier change.
  const uint32_t n =
      c.presentation != nullptr ? player::event_log_read_recent(c.presentation, recent, 256, nullptr) : 0;
  bool tier_recorded = false;
  for (uint32_t i = 0; i < n; ++i) {
    tier_recorded = tier_recorded || (recent[i].kind == kEventTierChange && recent[i].arg1 == c.first_tier_p95);
  }
  // Without the set mark, a p95 that was never stored could match an event by chance.
  tier_recorded = tier_recorded && c.first_tier_set != 0;
  const uint64_t written_p = c.presentation != nullptr ? c.presentation->write_counter.load() : 0;
  const uint64_t written_w = c.worker != nullptr ? c.worker->write_counter.load() : 0;
  std::fprintf(out, "Flight recorders: %llu presentation events, %llu worker events; the first tier change %s\n",
               (unsigned long long)written_p, (unsigned long long)written_w,
               tier_recorded ? "recorded with its p95" : "NOT RECORDED");
  // Sixteen from each log are enough, as the newest sixteen of both together can't include more
  // from either.
  player::EventLogEntry p[kMergedEvents], w[kMergedEvents], merged[kMergedEvents];
  const uint32_t np =
      c.presentation != nullptr ? player::event_log_read_recent(c.presentation, p, kMergedEvents, nullptr) : 0;
  const uint32_t nw = c.worker != nullptr ? player::event_log_read_recent(c.worker, w, kMergedEvents, nullptr) : 0;
  const uint32_t nm = telemetry_merge_events(p, np, w, nw, merged);
  for (uint32_t i = 0; i < nm; ++i) {
    char line[160];
    render::event_log_line_text(&merged[i], 0, line, sizeof line);
    // Times are printed relative to the oldest merged entry. With no events the loop is not
    // entered, so merged[0] is not read unfilled.
    std::fprintf(out, "  event +%.3f s: %s\n", double(merged[i].time - merged[0].time) / 1e7, line);
  }
  // All three bits must be set; further bits do no harm.
  const bool held = (c.execution_state & kAwake) == kAwake;
  std::fprintf(out, "Staying awake: execution state held while playing %08lx (%s)\n", (unsigned long)c.execution_state,
               held ? "system and display" : "NOT HELD");
  // Only the first readout is searched for the loudness line; without readouts the empty string
  // fails.
  const char* first = c.count != 0 && c.readouts[0].text != nullptr ? c.readouts[0].text : "";
  const bool loudness = std::strlen(first) >= 12 && text_contains(first, "Loudness · ") &&
                        text_contains(first, " LUFS") && text_contains(first, "night ") && c.night_mode != 0;
  std::fprintf(out, "Loudness in the panel: %s\n", loudness ? "with night mode's gain" : "MISSING");
  ReportChecks k = report_checks(out, "telemetry");
  report_check(&k, c.done != 0 && c.count >= 5, "the self-test finished with 5 readouts", "%u", c.count);
  report_check(&k, panel_ok, "every readout opens with its quality, every panel counts its frames");
  report_check(&k, why_stated, "a quality change explained exactly");
  report_check(&k, frames_seen, "a panel's frame count");
  report_check(&k, tier_recorded, "the first tier change recorded with its p95");
  report_check(&k, c.panel_live == 0, "the panel closed at the end");
  report_check(&k, held, "the execution state held while playing", "%08lx", (unsigned long)c.execution_state);
  report_check(&k, loudness, "the panel's loudness with night mode's gain");
  return k.ok;
}

bool report_telemetry_section(const ReportContext& context, bool) {
  player::PlayerSession* s = context.session;
  TelemetrySection c{};
  const player::SelftestState& st = s->selftest;
  // A finished run of another scenario does not count as done.
  c.done = st.scenario == player::SelftestScenario::Quality && st.done != 0 ? 1 : 0;
  c.count = st.readout_count < kTelemetryReadouts ? st.readout_count : kTelemetryReadouts;
  for (uint32_t i = 0; i < c.count; ++i) {
    const player::StatsReadoutRecord& k = st.readouts[i];
    const render::StatsSnapshot& snap = k.snapshot;
    TelemetryReadout& r = c.readouts[i];
    r.text = k.text;
    r.applied_level = snap.quality_level;
    r.kind = k.explain;
    // A change the governor made on its own: too slow, or room to spare.
    const bool governed = snap.has_decision != 0 && (snap.decision.reason == 0 || snap.decision.reason == 1);
    r.explains_change = k.explain != 0 && governed ? 1 : 0;
    // The decision's fields are copied even when there was no decision; explains_change is then 0
    // and keeps the judge from using them.
    r.level_left = snap.decision.level_from;
    // Only a step down states what the level needed.
    r.suppressed = snap.decision.reason != 0 ? 1 : 0;
    r.p95 = snap.decision.p95;
    r.budget = snap.decision.budget;
    r.frames_shown = snap.frames_shown;
  }
  c.panel_live = player::player_statistics_on_screen(s) ? 1 : 0;
  c.presentation = &s->presentation_log;
  c.worker = &s->worker_log;
  c.first_tier_set = s->view.first_tier_set;
  c.first_tier_p95 = s->view.first_tier_p95;
  c.execution_state = s->execution_state_last;
  player::AudioSettingsValues settings{};
  // If the settings can't be read, night_mode stays 0 and the loudness check fails.
  if (player::audio_settings_read(&s->audio.settings, &settings)) c.night_mode = settings.night_mode != 0 ? 1 : 0;
  return telemetry_section_judge(context.out, c);
}

}  // namespace media::program
