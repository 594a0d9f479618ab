// LoudnessControl is the last stage of the effects chain: two loudness
// meters (K-weighted 100 ms blocks, 400 ms momentary and 3 s short-term
// loudness, four-times oversampled true peak), one on the sound entering the
// stage and one on the sound leaving it, and, while normalisation is on, a
// gain that steers the short-term loudness toward -20 LUFS (within +-12 dB,
// momentary kept at or below -16 LUFS) followed by a -1 dBTP true-peak
// limiter with a 69-frame lookahead. With normalisation off and its fade run
// out the stage only measures.
//
// One thread owns a record: the thread that runs the chain. No allocation.
#pragma once
#include <cstdint>

namespace media::audio {

inline constexpr uint32_t kLoudnessBlocks = 30;      // 3 s of 100 ms blocks
inline constexpr uint32_t kLookaheadLength = 128;
inline constexpr uint32_t kLimiterDelay = 69;
inline constexpr uint32_t kLimiterWindow = 64;
inline constexpr float kLoudnessUnmeasured = -144.0f;

// The latest 12 samples, each written twice (at i and i + 12) so the
// newest twelve are always contiguous for the interpolation.
struct TruePeakState {
  float ring[24];
  uint32_t index;
};

struct LoudnessMeter {
  uint32_t rate;
  uint32_t channels;
  uint32_t block_length;     // rate / 10
  uint32_t block_frames;
  float weight[8];           // 1, 1.41 surround, 0 excluded or unused
  double pre_b0, pre_b1, pre_b2, pre_a1, pre_a2;
  double hp_b0, hp_b1, hp_b2, hp_a1, hp_a2;
  double pre_state[8][2];
  double hp_state[8][2];
  double block_sum;
  double block_energy[kLoudnessBlocks];
  uint32_t blocks_stored;
  uint32_t ring_index;
  float momentary;           // LUFS
  float short_term;          // LUFS
  TruePeakState peak_state[8];
  float block_peak;
  float block_peaks[kLoudnessBlocks];
};

struct LoudnessControl {
  uint32_t rate;
  uint32_t channels;
  uint32_t frames_processed;
  uint8_t normalise;         // written by the owner before each block
  LoudnessMeter input;
  LoudnessMeter output;
  float gain_db;             // normalisation gain the ramp aims at
  float gain;                // current linear gain
  float gain_step;           // per frame
  float mix;                 // 0..1
  float mix_step;
  float rise_step;           // dB per update
  float fall_step;
  float overload_step;
  float lookahead[8][kLookaheadLength];
  uint32_t write_index;
  TruePeakState limiter_peak[8];
  float request[kLookaheadLength];
  uint32_t deque[kLookaheadLength];
  uint32_t deque_head;
  uint32_t deque_count;
  float window_min[kLookaheadLength];
  uint32_t window_below_one;  // of the last 64 minima
  float limiter_gain;
  float release;             // per frame
  float reduction_db;        // of the last block, 0 when none
};

// Builds the true-peak interpolation table. Runs by itself before main (a
// static initialiser in the .cpp); calling it again is harmless.
void true_peak_table_init();

// Pushes x into the channel's 12-sample ring and returns the largest of the
// centre sample and the four interpolated phases, in magnitude.
float true_peak_sample(TruePeakState* state, float x);

bool loudness_meter_design(LoudnessMeter* meter, uint32_t rate, uint32_t channels, uint8_t surround_mask,
                           uint8_t excluded_mask);
void loudness_meter_reset(LoudnessMeter* meter);
// Measures `frames` frames of `stride` interleaved channels (the first
// `channels` are measured). Null samples do nothing.
void loudness_meter_feed(LoudnessMeter* meter, const float* samples, uint32_t frames, uint32_t stride);
// Largest true peak over the stored blocks and the current one in dB, -144
// when not above 1e-8.
float loudness_peak_db(const LoudnessMeter* meter);

// Defaults: 48000 Hz, both meters designed for two channels, unity gains,
// readings -144, normalisation off.
void loudness_control_construct(LoudnessControl* control);
// false, with nothing changed, for a rate outside 8000..192000 or channels
// outside 1..8. Otherwise designs both meters, resets meters and limiter and
// sets the normalisation gain to 0 dB, the linear gain to 1, the mix to 0.
bool loudness_meter_init(LoudnessControl* control, uint32_t rate, uint32_t channels, uint8_t surround_mask,
                         uint8_t excluded_mask);
// Clears history (meters, lookahead, limiter) but keeps the normalisation
// gain and mix, so a seek does not jump the level.
void loudness_control_reset(LoudnessControl* control);
// The 32-frame normaliser step.
void loudness_normaliser_update(LoudnessControl* control);
// Meters, normalises and limits `frames` frames in place; `stride` is the
// buffer's channel count. Null samples or no channels do nothing.
void loudness_meter_process(LoudnessControl* control, float* samples, uint32_t frames, uint32_t stride);

}  // namespace media::audio
