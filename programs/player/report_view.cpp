/*
 * Judges the picture's orientation and zoom from records taken during a self-test or while the
 * zoom was changing. Each report_*_section copies the session's records into a fixed-size section,
 * cutting the count to the array, and passes it to its judge, which prints every record and runs
 * the checks. Rotation is judged by predicting the brightness of a known clip, zoom by the
 * geometry of the visible source regions and by image digests, and live zoom by latency in display
 * refreshes. The sections ignore the flag passed in and return the judge's own verdict.
 */
#include "programs/player/report_view.h"

#include <cmath>
#include <cstring>

#include "engine/player/player_session.h"

namespace media::program {

namespace {

const char* ok_word(bool ok) { return ok ? "ok" : "WRONG"; }

// The settings one captured picture must have; its index in kRotations is the order of capture.
struct ExpectedRotation {
  uint32_t quarter_turns;
  float level;
  uint8_t paused;
};
constexpr ExpectedRotation kRotations[kRotationPictures] = {
    {0, 0.0f, 0}, {1, 0.0f, 0}, {2, 0.0f, 1}, {2, 3.0f, 1}, {3, 0.0f, 1}};

// Planned zoom after each step. Step 3 pans and so keeps the zoom of step 2; step 4 is the reset.
constexpr float kZoomExpected[kZoomSteps] = {1.0f, 2.0f, 3.90625f, 3.90625f, 1.0f};

// The source's limited-range code at (X, Y) of its 64 x 32 frame.
double rotation_source_code(double x, double y) {
  // The bright square lies inside the dark left half, so it must be tested before the halves. Its
  // upper edges at 14 are exclusive.
  if (x >= 2.0 && x < 14.0 && y >= 2.0 && y < 14.0) return 235.0;
  return x < 32.0 ? 60.0 : 180.0;
}

double clamp(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

// Predicts the mean brightness of each of the 16 shown cells and returns the largest distance from
// the measured one. The transform takes a point of the shown picture back to the 64 x 32 source,
// where the colour is known by formula, so no reference image is needed for any angle.
float rotation_grid_worst(const RotationPicture& p) {
  double m[2][2];
  double t[2];
  const double w = double(p.width), h = double(p.height);
  render::view_roll_transform(&p.orientation, w, h, 64.0, 32.0, m, t);
  float worst = 0.0f;
  for (uint32_t c = 0; c < 16; ++c) {
    // Cells are numbered row by row: cell 6 is column 2 of row 1.
    const double left = w * double(c % 4) / 4.0, top = h * double(c / 4) / 4.0;
    double sum = 0.0;
    for (uint32_t j = 0; j < 8; ++j) {
      for (uint32_t k = 0; k < 8; ++k) {
        // Samples the middle of 8 x 8 equal parts of the cell. If a 64 x 32 picture maps one to
        // one, cell 0 is 16 x 8 and x runs 1, 3 to 15, y 0.5 to 7.5. Then 36 samples hit the
        // bright square and 28 the dark half, for a mean of about 165.9.
        const double x = left + (double(k) + 0.5) * (w / 4.0) / 8.0;
        const double y = top + (double(j) + 0.5) * (h / 4.0) / 8.0;
        // A level tilt can move a sample outside the source; it then reads the nearest edge. The
        // upper bounds stay just below 64 and 32.
        const double sx = clamp(m[0][0] * x + m[0][1] * y + t[0], 0.0, 63.999);
        const double sy = clamp(m[1][0] * x + m[1][1] * y + t[1], 0.0, 31.999);
        // Stretches limited range to full range, as the measured grid has it: 16 becomes 0, 235
        // becomes 255 and 60 about 51.
        sum += (rotation_source_code(sx, sy) - 16.0) * 255.0 / 219.0;
      }
    }
    const float error = float(std::fabs(sum / 64.0 - double(p.grid[c])));
    if (error > worst) worst = error;
  }
  return worst;
}

bool rotation_section_judge(std::FILE* out, const RotationSection& c) {
  ReportChecks k = report_checks(out, "rotation");
  for (uint32_t i = 0; i < c.count && i < kRotationPictures; ++i) {
    const RotationPicture& p = c.pictures[i];
    const float worst = rotation_grid_worst(p);
    std::fprintf(out, "Rotation picture %u (%s): %ux%u, shown %u quarter turn(s)%s, level %.1f degrees; grid", i,
                 p.paused != 0 ? "paused" : "playing", p.width, p.height, render::orientation_quarter(&p.orientation),
                 render::orientation_is_mirrored(&p.orientation) ? " mirrored" : "", double(p.orientation.level));
    // This k hides the checks object of the same name until the loop ends, so no check can be made
    // inside it.
    for (uint32_t k = 0; k < 16; ++k) {
      std::fprintf(out, "%s%.0f", k != 0 && k % 4 == 0 ? " | " : " ", double(p.grid[k]));
    }
    std::fprintf(out, "; worst cell %.1f codes from the prediction\n", double(worst));
    const ExpectedRotation& e = kRotations[i];
    report_check(&k, worst <= kGridWorstLimit, "the grid within its limit of the prediction", "picture %u: %.1f", i,
                 double(worst));
    // Compares the turns that were set, while the line above prints what orientation_quarter
    // derives from the whole orientation. Exact comparison of the level works because 0 and 3 have
    // exact float values.
    report_check(&k, p.orientation.quarter_turns == e.quarter_turns && p.orientation.level == e.level,
                 "the orientation as set", "picture %u: %u quarter turn(s), level %.1f", i,
                 unsigned(p.orientation.quarter_turns), double(p.orientation.level));
    // The clip is wider than tall, so the shown picture must be wide when the axes are kept and
    // tall when a quarter turn swaps them.
    report_check(&k, (p.width > p.height) != render::orientation_swaps_axes(&p.orientation),
                 "the shown size follows the quarter turns", "picture %u: %ux%u", i, p.width, p.height);
    report_check(&k, p.paused == e.paused, "paused as planned", "picture %u", i);
  }
  report_check(&k, c.done != 0, "the self-test finished");
  // The loop skips missing pictures silently; this check is what reports them.
  report_check(&k, c.count == kRotationPictures, "every picture captured", "%u", c.count);
  report_check(&k, c.dropped == 0, "nothing dropped", "%u", c.dropped);
  return k.ok;
}

// Checks each step by itself first, then the geometry between steps: 0 the whole picture, 1 the
// centred half, 2 the wheel, 3 the pan, 4 the reset. The second part compares source regions in
// pixels and allows 2 pixels for rounding where a position is calculated.
bool zoom_section_judge(std::FILE* out, const ZoomSection& c) {
  ReportChecks k = report_checks(out, "zoom");
  for (uint32_t i = 0; i < c.count && i < kZoomSteps; ++i) {
    const ZoomStep& s = c.steps[i];
    std::fprintf(out,
                 "Zoom step %u: %.3fx at (%.3f, %.3f), region (%u,%u)-(%u,%u), image %016llx %016llx, "
                 "re-converted in %.1f ms\n",
                 i, double(s.zoom), double(s.centre_x), double(s.centre_y), s.left, s.top, s.right, s.bottom,
                 (unsigned long long)s.digest_left, (unsigned long long)s.digest_right, report_ms(s.reconverted));
    // The difference is taken in single precision.
    report_check(&k, std::fabs(s.zoom - kZoomExpected[i]) < 0.001f, "the zoom as planned", "step %u: %.3f, planned %.3f",
                 i, double(s.zoom), double(kZoomExpected[i]));
    // Step 0 has no earlier zoom to convert from and is exempt. The limit counts 100 ns units.
    report_check(&k, i == 0 || s.reconverted <= 500000, "re-converted within 50 ms", "step %u: %.1f ms", i,
                 report_ms(s.reconverted));
    // A change in either digest is enough. Step 4 is left out, as it is compared with step 0
    // further down.
    if (i >= 1 && i <= 3) {
      const ZoomStep& p = c.steps[i - 1];
      report_check(&k, s.digest_left != p.digest_left || s.digest_right != p.digest_right, "the image changed",
                   "step %u", i);
    }
  }
  report_check(&k, c.done != 0, "the self-test finished");
  report_check(&k, c.count == kZoomSteps, "every step captured", "%u", c.count);
  // The geometry reads all five steps, so an incomplete run must end here.
  if (c.count != kZoomSteps) return false;
  const ZoomStep* s = c.steps;
  const uint32_t left = c.picture[0], top = c.picture[1];
  const uint32_t w = c.picture[2] - c.picture[0], h = c.picture[3] - c.picture[1];
  const auto same_region = [](const ZoomStep& a, uint32_t l, uint32_t t, uint32_t r, uint32_t b) {
    return a.left == l && a.top == t && a.right == r && a.bottom == b;
  };
  const bool whole = same_region(s[0], c.picture[0], c.picture[1], c.picture[2], c.picture[3]) &&
                     same_region(s[4], s[0].left, s[0].top, s[0].right, s[0].bottom);
  // At 2x, half of each side is visible with a quarter cut off at either end. For a 1920 x 1080
  // picture at the origin that is (480,270)-(1440,810).
  const bool half = s[1].right - s[1].left == w / 2 && s[1].bottom - s[1].top == h / 2 && s[1].left == left + w / 4 &&
                    s[1].top == top + h / 4;
  const double width1 = double(s[1].right - s[1].left), width2 = double(s[2].right - s[2].left);
  const double height1 = double(s[1].bottom - s[1].top), height2 = double(s[2].bottom - s[2].top);
  // The wheel zooms around a point at three quarters of the width and half of the height, which
  // must keep its place in the source. With step 1 at 480 and 960 wide the point is 1200; a region
  // 492 wide must then start near 831. Vertically, half of the lost height goes above the new top.
  const double p1 = double(s[1].left) + 0.75 * width1, p2 = double(s[2].left) + 0.75 * width2;
  const bool wheel =
      std::fabs(p1 - p2) <= 2.0 && std::fabs(double(s[2].top) - (double(s[1].top) + (height1 - height2) * 0.5)) <= 2.0;
  // The pan moves the region left by a tenth of its width, so a width of 492 expects about 49
  // pixels. Top and width must not change.
  const double d = double(s[2].left) - double(s[3].left), e = 0.1 * width2;
  const bool pan = std::fabs(d - e) <= 2.0 && s[3].top == s[2].top && s[3].right - s[3].left == s[2].right - s[2].left;
  // The reset has to restore the image itself, not only the region.
  const bool reset = s[4].digest_left == s[0].digest_left && s[4].digest_right == s[0].digest_right;
  std::fprintf(
      out, "Zoom geometry: whole %s, half %s, wheel point %.1f -> %.1f %s, pan %.1f of %.1f %s, reset image %s\n",
      ok_word(whole), ok_word(half), p1, p2, ok_word(wheel), d, e, ok_word(pan), reset ? "identical" : "DIFFERENT");
  report_check(&k, whole, "the whole picture at 1x");
  report_check(&k, half, "the centred half at 2x");
  report_check(&k, wheel, "the wheel kept its point", "%.1f -> %.1f", p1, p2);
  report_check(&k, pan, "the pan by a tenth of the width", "%.1f of %.1f", d, e);
  report_check(&k, reset, "the reset image identical");
  report_check(&k, c.dropped == 0, "nothing dropped", "%u", c.dropped);
  return k.ok;
}

bool live_zoom_section_judge(std::FILE* out, const LiveZoomSection& c) {
  ReportChecks k = report_checks(out, "live zoom");
  uint32_t total = 0;
  for (uint32_t i = 0; i < c.count && i < kLiveZoomChanges; ++i) {
    const LiveZoomChange& z = c.changes[i];
    std::fprintf(out,
                 "Live zoom %u: on screen %.2f ms after the change (%.2f refreshes), %u images through the change, "
                 "native %.1f ms after; region (%u,%u)-(%u,%u)\n",
                 i + 1, report_ms(z.to_screen), c.refresh_period != 0 ? double(z.to_screen) / double(c.refresh_period) : 0.0,
                 z.images_through, report_ms(z.native), z.region[0], z.region[1], z.region[2], z.region[3]);
    // At 60 Hz a refresh is about 166,667 units, which gives a limit near 33.3 ms. With a period
    // of zero no value can pass.
    report_check(&k, z.to_screen > 0 && z.to_screen <= 2 * c.refresh_period, "on screen within 2 refreshes",
                 "change %u: %.2f ms", i + 1, report_ms(z.to_screen));
    report_check(&k, z.to_screen <= z.native, "on screen no later than the native picture", "change %u: %.2f, %.2f ms",
                 i + 1, report_ms(z.to_screen), report_ms(z.native));
    total += z.images_through;
  }
  std::fprintf(out, "Live zoom: %u images shown through a change (%u in all), %u dropped\n", total, c.all_changes,
               c.dropped);
  // The array has room for eight, so surplus changes are printed and then fail here.
  report_check(&k, c.count == 4, "4 changes", "%u", c.count);
  report_check(&k, total > 0, "an image shown through a change");
  report_check(&k, c.all_changes > 0, "zoom changes counted");
  report_check(&k, c.dropped == 0, "nothing dropped", "%u", c.dropped);
  report_check(&k, c.zoom_at_end == 1.0f, "zoom 1 at the end", "%.3f", double(c.zoom_at_end));
  return k.ok;
}

bool report_rotation_section(const ReportContext& context, bool) {
  const player::SelftestState& st = context.session->selftest;
  RotationSection c{};
  // Another scenario, an unfinished run and a failed one all give 0, and the judge reports them by
  // the same check.
  c.done = st.scenario == player::SelftestScenario::Rotation && st.done != 0 && st.failed == 0 ? 1 : 0;
  c.count = st.rotation_count < kRotationPictures ? st.rotation_count : kRotationPictures;
  for (uint32_t i = 0; i < c.count; ++i) {
    const player::RotationRecord& r = st.rotations[i];
    RotationPicture& p = c.pictures[i];
    p.orientation = r.orientation;
    p.width = r.width;
    p.height = r.height;
    // The size is that of the destination, so the session's grid must hold the same 16 floats.
    std::memcpy(p.grid, r.grid, sizeof p.grid);
    p.paused = r.paused;
  }
  c.dropped = context.session->view.late_drop_count;
  return rotation_section_judge(context.out, c);
}

bool report_zoom_section(const ReportContext& context, bool) {
  const player::SelftestState& st = context.session->selftest;
  ZoomSection c{};
  c.done = st.scenario == player::SelftestScenario::Zoom && st.done != 0 && st.failed == 0 ? 1 : 0;
  c.count = st.zoom_step_count < kZoomSteps ? st.zoom_step_count : kZoomSteps;
  for (uint32_t i = 0; i < c.count; ++i) {
    const player::ZoomStepRecord& r = st.zoom_steps[i];
    // Filled by position: the region's four numbers must arrive as left, top, right, bottom.
    c.steps[i] = ZoomStep{r.zoom,          r.centre_x,      r.centre_y,     r.region[0], r.region[1], r.region[2],
                          r.region[3],     r.digest_left,   r.digest_right, r.reconverted};
  }
  // The visible rectangle from the video setup is what steps 0 and 4 must show in full.
  const player::VideoSetup& v = context.session->video_setup;
  c.picture[0] = v.visible_left;
  c.picture[1] = v.visible_top;
  c.picture[2] = v.visible_right;
  c.picture[3] = v.visible_bottom;
  c.dropped = context.session->view.late_drop_count;
  return zoom_section_judge(context.out, c);
}

// Unlike the other two, it has no self-test state to consult; completeness rests on the number of
// recorded changes.
bool report_live_zoom_section(const ReportContext& context, bool) {
  const render::PlayerView& v = context.session->view;
  LiveZoomSection c{};
  const render::ViewControls& z = v.controls;
  c.count = z.zoom_latency_count < kLiveZoomChanges ? z.zoom_latency_count : kLiveZoomChanges;
  for (uint32_t i = 0; i < c.count; ++i) {
    const render::ZoomLatencyRecord& r = z.zoom_latency[i];
    c.changes[i] = LiveZoomChange{r.to_screen, r.native, r.images_through,
                                  {r.region.left, r.region.top, r.region.right, r.region.bottom}};
  }
  c.all_changes = z.zoom_latency_total;
  c.refresh_period = v.refresh_period;
  c.zoom_at_end = v.conversion.zoom;
  c.dropped = v.late_drop_count;
  return live_zoom_section_judge(context.out, c);
}

}  // namespace media::program
