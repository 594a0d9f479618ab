// Vibrometry: watches one region of the picture over time and measures a
// vibration (the strongest periodic change of its brightness, colour or
// position, 0.7 to at most 15 Hz) and a pulse (0.75 to 3.5 Hz, reported per
// minute). Five signals are sampled per picture — mean Y, Cb, Cr and the
// region's displacement from a 24x24 grid of cell means against a reference —
// and every fourth sample a spectral scan over the last 256 irregularly
// timed samples finds the peaks and scores them against the spectrum's
// median.
//
// Threads: one thread (the presentation thread, or the host's). Everything
// lives inside the state record; nothing is allocated.
#pragma once
#include <cstddef>
#include <cstdint>

namespace media::perception {

inline constexpr uint32_t kVibSamples = 256;
inline constexpr uint32_t kVibChannels = 5;
inline constexpr uint32_t kVibGridSide = 24;
inline constexpr uint32_t kVibCells = kVibGridSide * kVibGridSide;
inline constexpr uint32_t kVibFrequencies = 320;

enum VibChannel : uint32_t { kVibY = 0, kVibCb = 1, kVibCr = 2, kVibShiftX = 3, kVibShiftY = 4 };

struct VibrometryResult {
  uint8_t analysed;         // the last scan ran with enough data
  float vibration_hz;       // -1 when none scored
  float vibration_score;    // 0..1
  float vibration_amplitude;
  uint32_t vibration_channel;
  float pulse_bpm;          // -1 when none scored
  float pulse_score;        // 0..1
  uint32_t pulse_channel;
  float seconds;            // span of the samples
  float sample_rate;        // samples per second
  uint32_t sample_count;
  float vibration_snr;
  float pulse_snr;
};
static_assert(sizeof(VibrometryResult) == 52);

struct VibrometryState {
  float samples[kVibChannels][kVibSamples];
  int64_t times[kVibSamples];  // 100 ns
  uint32_t write_index;
  uint32_t count;
  uint32_t decimation;
  double region[4];  // x0, y0, x1, y1 in picture pixels (x1, y1 exclusive)
  float reference[kVibCells];
  float current[kVibCells];
  float reference_gradient_x[kVibCells];
  float reference_gradient_y[kVibCells];
  uint8_t has_reference;
  double accumulated_x, accumulated_y;  // shift absorbed by re-anchoring
  // Work areas of the scan.
  double seconds[kVibSamples];
  double windowed[kVibChannels][kVibSamples];
  double window_sum;
  float power[kVibChannels][kVibFrequencies];
  double local_means[kVibSamples];
  uint32_t restarts;
  uint8_t follows_target;
  VibrometryResult result;
};
static_assert(sizeof(VibrometryState) == 37264);
static_assert(offsetof(VibrometryState, times) == 5120);
static_assert(offsetof(VibrometryState, region) == 7184);
static_assert(offsetof(VibrometryState, reference) == 7216);
static_assert(offsetof(VibrometryState, power) == 28752);
static_assert(offsetof(VibrometryState, result) == 37208);

// The player's per-slot input, built by the presentation thread from the
// GPU conversion pass's seven values per cell (cell i = row * 24 + column
// over the slot's vibrometry region).
struct VibrometryGrid {
  float y_mean, cb_mean, cr_mean;  // averages of the cells' Y, Cb, Cr
  float cells[kVibCells];
  float cells_plus_x[kVibCells];   // the cell shifted +1/2 pixel in x
  float cells_minus_x[kVibCells];
  float cells_plus_y[kVibCells];
  float cells_minus_y[kVibCells];
};

// The host's input: 4:2:0 planes, chroma half size rounded up (may be null).
struct VibrometryPicture {
  const uint8_t* y;
  const uint8_t* cb;
  const uint8_t* cr;
  uint32_t luma_stride;
  uint32_t chroma_stride;
  uint32_t width, height;
};

// The seven values per cell the conversion pass writes, and how the
// presentation thread turns them into a grid.
struct VibrometryCellValues {
  float y, y_plus_x, y_minus_x, y_plus_y, y_minus_y, cb, cr;
};
static_assert(sizeof(VibrometryCellValues) == 28);
// Cell values of one plane set over `region`: what the conversion pass
// computes for its slot (CPU stand-in) and what the grid path is tested with.
void vibrometry_cell_values(const VibrometryPicture* picture, const double region[4],
                            VibrometryCellValues out[kVibCells]);
void vibrometry_grid_from_cells(const VibrometryCellValues cells[kVibCells], VibrometryGrid* grid);

void vibrometry_state_init(VibrometryState* state);
// Empties the rings, forgets the reference and the region; result defaults.
void vibrometry_reset(VibrometryState* state);
// One host picture over `region` at `time` (100 ns).
void vibrometry_sample(VibrometryState* state, const VibrometryPicture* picture, const double region[4],
                       int64_t time, uint8_t follows_target);
// One player grid over `region` at `time`.
void vibrometry_update(VibrometryState* state, const VibrometryGrid* grid, const double region[4], int64_t time,
                       uint8_t follows_target);

// Inner steps.
bool vibrometry_check_region(VibrometryState* state, const double region[4], int64_t time, uint8_t follows_target);
void vibrometry_capture_reference(VibrometryState* state, const VibrometryGrid* grid);
void vibrometry_capture_reference_host(VibrometryState* state, const VibrometryPicture* picture,
                                       const double region[4]);
void vibrometry_push_host(VibrometryState* state, float y, float cb, float cr, const double region[4], int64_t time,
                          const VibrometryPicture* picture);
void vibrometry_push(VibrometryState* state, float y, float cb, float cr, const double region[4], int64_t time,
                     const VibrometryGrid* grid);
void vibrometry_analyse(VibrometryState* state);
double vibrometry_power_at(const VibrometryState* state, uint32_t channel, double frequency);
struct VibrometryPeak {
  double frequency;
  double power;
};
VibrometryPeak vibrometry_refine_peak(const VibrometryState* state, uint32_t channel, double centre, double half_width);

}  // namespace media::perception
