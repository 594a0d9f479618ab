/*
 * Turns the records of a finished run into printed figures and a pass or fail answer, for tile
 * reuse in neural conversion and for updates made while paused. Each report section copies what it
 * needs from the session into a plain struct and passes that to its judge, which reads nothing
 * else. The judges print the figures before the checks, so a failing run still shows them. The
 * reuse judge answers from its own checks alone, while the paused judge also needs the incoming
 * flag.
 */
#include "programs/player/report_quality.h"

#include "engine/player/player_session.h"
#include "engine/render/quality_governor.h"

namespace media::program {

namespace {


// The total is in 100 ns units, so dividing by 10000 gives milliseconds: 300000 over 10
// conversions is 3.0 ms each. A phase without conversions gives 0.0 instead of dividing by zero.
double gpu_per_conversion(const NeuralReusePhase& p) {
  return p.conversions != 0 ? double(p.gpu_total) / 10000.0 / double(p.conversions) : 0.0;
}

// A fraction from 0 to 1: 57 shown and 3 dropped give 0.05. A phase without pictures counts as 0.
double drop_rate(const NeuralReusePhase& p) {
  return p.shown + p.dropped != 0 ? double(p.dropped) / double(p.shown + p.dropped) : 0.0;
}

// Cost is named before drops, so a phase failing both reads "NOT CHEAPER".
const char* reuse_word(bool cheaper, bool drops) { return !cheaper ? "NOT CHEAPER" : drops ? "ok" : "TOO MANY DROPS"; }

void comparison_line(std::FILE* out, const char* name, const NeuralReusePhase& phase, const NeuralReusePhase& off,
                     double budget, const char* word) {
  const double g = gpu_per_conversion(phase), g_off = gpu_per_conversion(off);
  std::fprintf(out,
               "Neural reuse %-8s GPU %.2f of off's %.2f ms (%.2fx; budget %.2f ms), drop rate %.1f %% against "
               "off's %.1f %%: %s\n",
               name, g, g_off, g_off > 0.0 ? g / g_off : 0.0, budget, 100.0 * drop_rate(phase), 100.0 * drop_rate(off),
               word);
}

// Indexed by the position in the log, so this order must stay the one the modes test in
// paused_section_judge expects.
constexpr const char* kUpdateNames[kPausedUpdates] = {"V (comparison on)", "N (Edge-directed)", "C (guided chroma off)",
                                                      "V (comparison off)"};

}  // namespace

// 150 reused and 350 computed give 30.0. With no tiles at all the result is 0, which fails the 15
// and 30 % floors.
double neural_reuse_percent(const NeuralReusePhase& p) {
  return p.reused + p.computed != 0 ? 100.0 * double(p.reused) / double(p.reused + p.computed) : 0.0;
}

bool neural_reuse_section_judge(std::FILE* out, const NeuralReuseSection& c) {
  static constexpr const char* kNames[3] = {"off", "exact", "tolerant"};
  for (uint32_t i = 0; i < 3; ++i) {
    const NeuralReusePhase& p = c.phases[i];
    std::fprintf(out,
                 "Neural reuse %-8s tiles reused %u of %u (%.1f %%); GPU per neural conversion %.2f ms (%u "
                 "conversions); pictures %u shown, %u dropped (%u/%u/%u/%u within 0.5/1/2/3 s of the landing)\n",
                 kNames[i], p.reused, p.reused + p.computed, neural_reuse_percent(p), gpu_per_conversion(p),
                 p.conversions, p.shown, p.dropped, p.within[0], p.within[1], p.within[2], p.within[3]);
  }
  const NeuralReusePhase& off = c.phases[0];
  const NeuralReusePhase& exact = c.phases[1];
  const NeuralReusePhase& tolerant = c.phases[2];
  // 85 % of one refresh: 16.67 ms gives about 14.17 ms. It is printed and must be positive, but
  // the GPU times are not held against it.
  const double budget = report_ms(c.interval) * 0.85;
  const bool exact_cheaper = gpu_per_conversion(off) >= gpu_per_conversion(exact);
  // Exact may drop up to five percentage points more than off: 2 % for off admits 7 % here.
  const bool exact_drops = drop_rate(off) + 0.05 >= drop_rate(exact);
  const char* exact_word = reuse_word(exact_cheaper, exact_drops);
  comparison_line(out, "exact", exact, off, budget, exact_word);
  // Tolerant must save at least 5 %: if off takes 4.00 ms, 3.80 ms is the most allowed.
  const bool tolerant_cheaper = gpu_per_conversion(off) * 0.95 >= gpu_per_conversion(tolerant);
  // The zero case comes first because a strict comparison could not be met when off dropped
  // nothing either.
  const bool tolerant_drops = tolerant.dropped == 0 || drop_rate(off) > drop_rate(tolerant);
  const char* tolerant_word = reuse_word(tolerant_cheaper, tolerant_drops);
  comparison_line(out, "tolerant", tolerant, off, budget, tolerant_word);
  const double r_exact = neural_reuse_percent(exact), r_tolerant = neural_reuse_percent(tolerant);
  ReportChecks k = report_checks(out, "neural reuse");
  report_check(&k, c.out_of_order == 0, "nothing out of order", "%u", c.out_of_order);
  report_check(&k, c.presented >= 1, "a picture presented");
  report_check(&k, c.done != 0, "the self-test finished");
  report_check(&k, off.reused == 0 && off.computed >= 1, "off reuses nothing and computes tiles",
               "%u reused, %u computed", off.reused, off.computed);
  report_check(&k, r_exact >= 15.0, "exact reuse >= 15 %", "%.1f %%", r_exact);
  report_check(&k, r_tolerant >= 30.0, "tolerant reuse >= 30 %", "%.1f %%", r_tolerant);
  report_check(&k, r_tolerant >= r_exact, "tolerant reuses at least as much as exact", "%.1f against %.1f %%",
               r_tolerant, r_exact);
  // Needed apart from the cost comparison, since a phase without conversions averages 0.0 ms and
  // would look cheaper.
  report_check(&k, tolerant.conversions >= 1, "a tolerant conversion");
  report_check(&k, budget > 0.0, "a presentation interval");
  report_check(&k, exact_cheaper && exact_drops, "exact against off ok", "%s", exact_word);
  report_check(&k, tolerant_cheaper && tolerant_drops, "tolerant against off ok", "%s", tolerant_word);
  return k.ok;
}

bool paused_section_judge(std::FILE* out, const PausedSection& c, bool flag) {
  const bool counts = c.capture_count == 5 && c.update_count == kPausedUpdates;
  // The count may exceed the array, so both bounds apply. Printing goes on even when the counts
  // are wrong.
  for (uint32_t i = 0; i < c.update_count && i < kPausedUpdates; ++i) {
    const PausedUpdate& u = c.updates[i];
    std::fprintf(out,
                 "Paused update %u, %-22s %s: presented %.1f ms, GPU done %.1f ms after the key; tier %s, chroma "
                 "%s, comparison %s\n",
                 i + 1, kUpdateNames[i], u.refresh_landing != 0 ? "refresh landing" : "re-converted",
                 report_ms(u.presented_after), report_ms(u.gpu_after), render::quality_level_name(u.level),
                 u.guided != 0 ? "guided" : "bilinear", u.comparison != 0 ? "on" : "off");
  }
  for (uint32_t j = 0; j < c.capture_count && j < kPausedCaptures; ++j) {
    const ScreenCapture& k = c.captures[j];
    std::fprintf(out, "Capture %u: %ux%u left %016llx right %016llx\n", j, k.width, k.height,
                 (unsigned long long)k.digest_left, (unsigned long long)k.digest_right);
  }
  // The tests below read four updates and five captures by fixed index, so a wrong count must
  // leave here, before zeroed entries are compared.
  if (!counts) {
    std::fprintf(out, "FAIL: paused inspection: 5 captures and 4 updates (%u, %u)\n", c.capture_count, c.update_count);
    return false;
  }
  const PausedUpdate* u = c.updates;
  const bool modes = u[0].refresh_landing != 0 && u[0].comparison != 0 && u[0].level == 0 && u[0].guided != 0 &&
                     u[1].refresh_landing == 0 && u[1].comparison != 0 && u[1].level == 1 &&
                     u[2].refresh_landing == 0 && u[2].guided == 0 && u[2].comparison != 0 &&
                     u[3].refresh_landing == 0 && u[3].comparison == 0;
  const ScreenCapture* k = c.captures;
  // Each capture is compared with the one before it. Update 1 may change only the left half,
  // update 2 only the right, and update 4 only the left. Update 3 must leave the left half alone;
  // whether it changed the right one is printed but not judged.
  const bool halves = k[1].digest_left != k[0].digest_left && k[1].digest_right == k[0].digest_right &&
                      k[2].digest_left == k[1].digest_left && k[2].digest_right != k[1].digest_right &&
                      k[3].digest_left == k[2].digest_left && k[4].digest_left != k[3].digest_left &&
                      k[4].digest_right == k[3].digest_right;
  std::fprintf(out, "Paused inspection: modes %s; halves %s (C changed the right half: %s); refresh landings %u\n",
               modes ? "as set" : "WRONG", halves ? "as expected" : "WRONG",
               k[3].digest_right != k[2].digest_right ? "yes" : "no", c.refresh_landings);
  ReportChecks r = report_checks(out, "paused inspection");
  report_check(&r, modes, "the updates' modes as set");
  report_check(&r, halves, "the halves changed as expected");
  report_check(&r, c.refresh_landings == 1, "one refresh landing", "%u", c.refresh_landings);
  // Starts at the second update, as the first is the refresh landing and has no time limit. The
  // upper bound is just under 50 ms in 100 ns units, and the lower one rejects a time left at
  // zero.
  for (uint32_t i = 1; i < kPausedUpdates; ++i) {
    report_check(&r, u[i].presented_after >= 1 && u[i].presented_after <= 499999,
                 "the update presented within 50 ms of its key", "update %u: %.1f ms", i + 1,
                 report_ms(u[i].presented_after));
  }
  return flag && r.ok;
}

bool report_neural_reuse_section(const ReportContext& context, bool) {
  const player::PlayerSession* s = context.session;
  const player::SelftestState& st = s->selftest;
  NeuralReuseSection c{};
  c.done = st.scenario == player::SelftestScenario::Upscaler && st.done != 0 ? 1 : 0;
  // Each phase as the upscaler scenario took it 0.5, 1, 2 and 3 s after its
  // landing (in that order): the pictures shown by each, the rest by the last.
  uint32_t taken[3] = {};
  for (uint32_t i = 0; i < st.upscaler_count && i < player::kUpscalerCaptures; ++i) {
    const player::UpscalerCapture& u = st.upscaler[i];
    // Guards both arrays: an unknown phase or a fifth capture of the same phase is ignored.
    if (u.phase >= 3 || taken[u.phase] >= 4) continue;
    NeuralReusePhase& p = c.phases[u.phase];
    // Captures showing 12, 24, 48 and 72 pictures fill within in that order and leave shown at 72,
    // because the later assignments overwrite.
    p.within[taken[u.phase]++] = u.presented;
    p.reused = u.tiles_reused;
    p.computed = u.tiles_computed;
    p.gpu_total = u.gpu_total;
    p.conversions = u.conversions;
    p.shown = u.presented;
    p.dropped = u.dropped;
  }
  c.interval = s->view.refresh_period;
  c.presented = s->view.presented_count;
  c.out_of_order = context.out_of_order;
  return neural_reuse_section_judge(context.out, c);
}

bool report_paused_section(const ReportContext& context, bool flag) {
  const render::PlayerView& v = context.session->view;
  PausedSection c{};
  const render::PausedUpdateLog& log = v.paused_updates;
  // The count is passed on unclamped so that the judge can refuse it: a log of 6 updates copies 4
  // and then fails.
  c.update_count = log.count;
  for (uint32_t i = 0; i < log.count && i < kPausedUpdates; ++i) {
    const render::PausedUpdate& u = log.updates[i];
    // Filled by position, so the values must follow the field order of the report's own
    // PausedUpdate.
    c.updates[i] = PausedUpdate{u.level, u.guided, u.comparison, u.refresh_landing, u.presented_after, u.gpu_after};
  }
  const render::ScreenCaptureLog& captures = v.screen_captures;
  c.capture_count = captures.count;
  for (uint32_t j = 0; j < captures.count && j < kPausedCaptures; ++j) {
    const render::ScreenCapture& r = captures.captures[j];
    c.captures[j] = ScreenCapture{r.pinned_time, r.live_time, r.digest_left, r.digest_right, r.width, r.height,
                                  r.comparison};
  }
  c.refresh_landings = log.refresh_landings;
  return paused_section_judge(context.out, c, flag);
}

}  // namespace media::program
