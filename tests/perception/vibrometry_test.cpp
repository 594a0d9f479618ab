// Vibrometry: an ffmpeg brightness flicker, synthetic vibrations and pulses,
// a shake seen in the displacement channels, the spectrum against numpy's
// direct evaluation, restarts, and the grid path against the plane path.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/perception/vibrometry.h"
#include "tests/perception/views_rig.h"

namespace media::perception {
namespace {

// Feeds vibrometry with pictures or ready-made grids at rising times and reads the frequencies
// found from the state's result. vibrometry_sample goes from a picture to an updated state in one
// call; vibrometry_cell_values, vibrometry_grid_from_cells and vibrometry_update do it in steps,
// and the last test holds both ways to each other. Samples gather in the state and a periodic scan
// over them fills the result. Calls must therefore come in time order on a steady region: a time
// that stands still or a large jump of the region discards the samples.
std::unique_ptr<VibrometryState> fresh_state() {
  auto s = std::make_unique<VibrometryState>();
  vibrometry_state_init(s.get());
  return s;
}

VibrometryPicture picture_of(const std::vector<uint8_t>& p, uint32_t w, uint32_t h) {
  // Luma only: both chroma planes are null and their stride is zero. The bytes are borrowed from
  // the vector.
  return VibrometryPicture{p.data(), nullptr, nullptr, w, 0, w, h};
}

TEST(VibrometryTest, FlickerIsFoundAsVibrationAndPulse) {
  const auto pictures = test::read_view("vib_flicker.gray", 160, 120);
  VIEW_FIXTURE_OR_SKIP(pictures);
  auto s = fresh_state();
  const double region[4] = {20, 20, 140, 100};
  for (size_t n = 0; n < pictures.size(); ++n) {
    const VibrometryPicture p = picture_of(pictures[n], 160, 120);
    vibrometry_sample(s.get(), &p, region, test::picture_time(static_cast<int>(n), 25.0), 0);
  }
  const VibrometryResult& r = s->result;
  ASSERT_TRUE(r.analysed);
  EXPECT_NEAR(r.vibration_hz, 1.2, 0.02);
  EXPECT_GT(r.vibration_score, 0.0f);
  // The same 1.2 Hz seen as a pulse: 1.2 * 60 = 72 beats a minute, with the tolerance scaled
  // alike.
  EXPECT_NEAR(r.pulse_bpm, 72.0, 1.2);
  EXPECT_GT(r.pulse_score, 0.0f);
  EXPECT_NEAR(r.sample_rate, 25.0, 0.01);
  // After 250 pictures the result still dates from the scan at picture 248, the last multiple of
  // four.
  EXPECT_EQ(r.sample_count, 248u);  // the scan runs every fourth picture
}

// A uniform grid whose mean luma carries the signal.
void feed_grid(VibrometryState* s, double rate, int count, double (*signal)(double)) {
  auto grid = std::make_unique<VibrometryGrid>();
  for (uint32_t i = 0; i < kVibCells; ++i) {
    // The cells differ from each other but not over time, and the shifted grids equal the
    // unshifted one, so nothing seems to move and only y_mean varies.
    grid->cells[i] = grid->cells_plus_x[i] = grid->cells_minus_x[i] = 100.0f + (i % 7);
    grid->cells_plus_y[i] = grid->cells_minus_y[i] = 100.0f + (i % 7);
  }
  const double region[4] = {0, 0, 240, 240};
  for (int n = 0; n < count; ++n) {
    const double t = n / rate;
    grid->y_mean = static_cast<float>(100.0 + signal(t));
    grid->cb_mean = grid->cr_mean = 128.0f;
    // Seconds become 100 ns units; rounding rather than truncating keeps the error within half a
    // unit.
    vibrometry_update(s, grid.get(), region, static_cast<int64_t>(std::llround(t * 1e7)), 0);
  }
}

double five_over_two_and_a_half(double t) {
  return 2.0 * std::sin(2 * M_PI * 5.0 * t) + 0.5 * std::sin(2 * M_PI * 2.5 * t + 0.3);
}

// The second harmonic of 5 Hz is 10 Hz. Sampled at 12.5 a second it folds to 12.5 - 10 = 2.5 Hz,
// right on the weaker 2.5 Hz component, so a pulse there cannot be told from the alias and is
// dropped. At 30 a second 10 Hz lies below half the rate, and 2.5 Hz is reported as 150 beats a
// minute.
TEST(VibrometryTest, AHarmonicAliasDropsThePulse) {
  const struct {
    double rate;
    bool pulse;
  } cases[] = {{12.5, false}, {30.0, true}};
  for (const auto& c : cases) {
    auto s = fresh_state();
    feed_grid(s.get(), c.rate, 256, five_over_two_and_a_half);
    const VibrometryResult& r = s->result;
    ASSERT_TRUE(r.analysed) << c.rate;
    EXPECT_NEAR(r.vibration_hz, 5.0, 0.05) << c.rate;
    if (c.pulse) {
      EXPECT_NEAR(r.pulse_bpm, 150.0, 2.0) << c.rate;
    } else {
      // A dropped pulse reads as -1 with a zero signal-to-noise ratio, while the vibration is
      // still reported.
      EXPECT_EQ(r.pulse_bpm, -1.0f) << c.rate;
      EXPECT_EQ(r.pulse_snr, 0.0f) << c.rate;
    }
  }
}

TEST(VibrometryTest, TooFewSamplesReportSpanButNoPeaks) {
  auto s = fresh_state();
  feed_grid(s.get(), 25.0, 40, [](double t) { return std::sin(2 * M_PI * 2.0 * t); });  // 1.56 s
  EXPECT_FALSE(s->result.analysed);
  EXPECT_EQ(s->result.vibration_hz, -1.0f);
  EXPECT_EQ(s->result.pulse_bpm, -1.0f);
  // 40 samples span 39 intervals. Span and count are filled in even though no analysis has run;
  // the frequencies stay at -1.
  EXPECT_NEAR(s->result.seconds, 39 / 25.0, 1e-3);
  EXPECT_EQ(s->result.sample_count, 40u);
  // A region of 3 x 100 is never sampled.
  const std::vector<uint8_t> p(160 * 120, 100);
  const VibrometryPicture pic = picture_of(p, 160, 120);
  const double thin[4] = {10, 10, 13, 110};
  auto t = fresh_state();
  vibrometry_sample(t.get(), &pic, thin, 0, 0);
  EXPECT_EQ(t->count, 0u);
}

TEST(VibrometryTest, ShakeShowsInTheDisplacementAndTheSpectrumIsNumpys) {
  auto s = fresh_state();
  const double region[4] = {100, 60, 380, 212};
  for (int n = 0; n < 256; ++n) {
    const double t = n / 25.0;
    // The texture swings sideways by up to 1.5 px four times a second, so x displacement has to
    // win over the brightness channels.
    const auto p = test::textured_picture(480, 272, 1.5 * std::sin(2 * M_PI * 4.0 * t), 0.0);
    const VibrometryPicture pic = picture_of(p, 480, 272);
    vibrometry_sample(s.get(), &pic, region, static_cast<int64_t>(std::llround(t * 1e7)), 0);
  }
  const VibrometryResult& r = s->result;
  ASSERT_TRUE(r.analysed);
  EXPECT_EQ(r.vibration_channel, kVibShiftX);
  EXPECT_NEAR(r.vibration_hz, 4.0, 0.03);
  EXPECT_NEAR(r.vibration_amplitude, 1.5, 0.3);

  // The spectrum the scan found, against numpy's sum at the same frequencies.
  const double span = r.seconds, rate = r.sample_rate;
  // Rebuilds the scan's frequency list, which must match it bin for bin. At 25 samples a second
  // the top is 0.45 * 25 = 11.25 Hz; with a span of 10.2 s the step is 1 / 20.4 Hz, giving
  // floor(10.55 * 20.4) + 1 = 216 bins.
  const double fmax = std::min(0.45 * rate, 15.0), low = 0.7f;
  double df = 1.0 / (2.0 * span);
  uint32_t bins = static_cast<uint32_t>(std::floor((fmax - low) / df)) + 1;
  // Above the limit the step is widened instead of the range cut, so the last bin still falls on
  // fmax.
  if (bins > kVibFrequencies) {
    bins = kVibFrequencies;
    df = (fmax - low) / (kVibFrequencies - 1);
  }
  // The file handed to numpy has three lines: frequencies, sample times and windowed values. 17
  // significant digits bring a double back unchanged.
  for (uint32_t c : {kVibY, kVibShiftX}) {
    std::string text;
    char number[64];
    for (uint32_t k = 0; k < bins; ++k) {
      std::snprintf(number, sizeof(number), "%.17g ", low + k * df);
      text += number;
    }
    text += "\n";
    for (uint32_t k = 0; k < s->count; ++k) {
      std::snprintf(number, sizeof(number), "%.17g ", s->seconds[k]);
      text += number;
    }
    text += "\n";
    for (uint32_t k = 0; k < s->count; ++k) {
      std::snprintf(number, sizeof(number), "%.17g ", s->windowed[c][k]);
      text += number;
    }
    text += "\n";
    const std::string path = media::test::temp_path("spectrum.txt");
    ASSERT_TRUE(test::write_file(path, text.data(), text.size()));
    const std::vector<double> power = test::oracle("spectrum " + path);
    // Removed as soon as it has been read, before a skip or failed assertion can leave the loop.
    std::remove(path.c_str());
    if (power.empty()) GTEST_SKIP() << "python3-numpy missing";
    ASSERT_EQ(power.size(), bins);
    double peak = 0.0;
    for (double p : power) peak = std::max(peak, p);
    for (uint32_t k = 0; k < bins; ++k) {
      // The error is relative, with a floor at 1e-8 of the peak so that bins near zero are not
      // held to an impossible accuracy.
      EXPECT_NEAR(s->power[c][k], power[k], 1e-4 * std::max(power[k], peak * 1e-4)) << c << " " << k;
    }
  }
}

TEST(VibrometryTest, RegionMovesRestartTheSampling) {
  // The region is 120 px wide. A move of 40 px restarts the sampling and one of 30 px does not;
  // with follows set, even 40 px is accepted.
  const struct {
    double move;  // fraction of the width
    uint8_t follows;
    uint32_t restarts;
  } cases[] = {{1.0 / 3, 0, 1}, {0.25, 0, 0}, {1.0 / 3, 1, 0}};
  for (const auto& c : cases) {
    auto s = fresh_state();
    const double a[4] = {100, 100, 220, 200};
    const double b[4] = {100 + 120 * c.move, 100, 220 + 120 * c.move, 200};
    EXPECT_TRUE(vibrometry_check_region(s.get(), a, 0, c.follows));
    // A sample at time 0 is planted directly, so the second check has an earlier one to follow.
    s->count = 1;
    s->times[0] = 0;
    s->write_index = 1;
    EXPECT_TRUE(vibrometry_check_region(s.get(), b, 400000, c.follows));
    EXPECT_EQ(s->restarts, c.restarts) << c.move << " " << int(c.follows);
  }
  auto s = fresh_state();
  const double a[4] = {100, 100, 220, 200};
  vibrometry_check_region(s.get(), a, 0, 0);
  s->count = 1;
  s->times[0] = 400000;
  s->write_index = 1;
  // The region has not moved, so the restart comes from the time alone: it equals that of the
  // planted sample, which is thrown away.
  vibrometry_check_region(s.get(), a, 400000, 0);  // time not moving on
  EXPECT_EQ(s->restarts, 1u);
  EXPECT_EQ(s->count, 0u);
}

TEST(VibrometryTest, GridAndPlanePathsAgree) {
  auto host = fresh_state(), player = fresh_state();
  // Fractional edges make the cells cut through pixels, so both paths have to weight partial
  // pixels alike.
  const double region[4] = {100.5, 60.25, 380.5, 212.75};
  auto cells = std::make_unique<VibrometryCellValues[]>(kVibCells);
  auto grid = std::make_unique<VibrometryGrid>();
  for (int n = 0; n < 200; ++n) {
    const double t = n / 25.0;
    const auto p = test::textured_picture(480, 272, 1.2 * std::sin(2 * M_PI * 3.0 * t), 0.0);
    const VibrometryPicture pic = picture_of(p, 480, 272);
    const int64_t time = static_cast<int64_t>(std::llround(t * 1e7));
    // Both states get the same picture, region and time; only the route into vibrometry_update
    // differs.
    vibrometry_sample(host.get(), &pic, region, time, 0);
    vibrometry_cell_values(&pic, region, cells.get());
    vibrometry_grid_from_cells(cells.get(), grid.get());
    vibrometry_update(player.get(), grid.get(), region, time, 0);
  }
  ASSERT_TRUE(host->result.analysed);
  ASSERT_TRUE(player->result.analysed);
  // The channel must be identical, since amplitudes of different channels could not be compared.
  EXPECT_EQ(host->result.vibration_channel, player->result.vibration_channel);
  EXPECT_NEAR(host->result.vibration_hz, player->result.vibration_hz, 1e-3);
  EXPECT_NEAR(host->result.vibration_amplitude, player->result.vibration_amplitude,
              0.02 * host->result.vibration_amplitude);
}

}  // namespace
}  // namespace media::perception
