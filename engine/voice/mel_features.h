// The speech front end: 16 kHz mono float samples to one LogMelFrame (24 log
// mel energies) every 10 ms, and a finished utterance's log-mel frames to
// FeatureFrames (6 cepstral coefficients normalised per utterance plus their 6
// deltas). The built-in command model was made with exactly this chain, so
// every constant here is part of that model's contract: changing one means
// rebuilding the model (tools/voice_model).
//
// A MelFrontEnd belongs to one owner and one thread (the voice thread, the
// host's feeding thread, or the model builder); the cepstrum table is the only
// shared state, built once per process and read-only after that.
#pragma once
#include <cstddef>
#include <cstdint>

namespace media::voice {

inline constexpr uint32_t kMelSampleRate = 16000;
inline constexpr uint32_t kMelWindowSamples = 400;  // 25 ms
inline constexpr uint32_t kMelHopSamples = 160;     // 10 ms
inline constexpr uint32_t kMelFftSize = 512;
inline constexpr uint32_t kMelBinCount = kMelFftSize / 2 + 1;  // 257
inline constexpr uint32_t kMelBandCount = 24;
inline constexpr uint32_t kCepstrumCount = 6;
inline constexpr uint32_t kFeatureValueCount = 12;  // 6 cepstra, 6 deltas
inline constexpr uint32_t kFeatureMinFrames = 12;
inline constexpr uint32_t kFeatureMaxFrames = 600;  // about 6 s
// Marks a bin's band index as "no lower band" (interval 0) or "no band at all".
inline constexpr uint8_t kMelBinBelowFirstBand = 255;
inline constexpr uint8_t kMelBinOutsideBands = 24;

// Samples borrowed for the duration of one call.
struct SampleView {
  const float* samples;
  uint64_t count;
};

struct LogMelFrame {
  float values[kMelBandCount];  // band 0 lowest
};
static_assert(sizeof(LogMelFrame) == 96);

// Values 0..5: normalised cepstral coefficients 1..6; values 6..11 their deltas.
struct FeatureFrame {
  float values[kFeatureValueCount];
};
static_assert(sizeof(FeatureFrame) == 48);

struct MelFrontEnd {
  // Tables, built by mel_front_end_init and kept by resets.
  float window[kMelWindowSamples];  // w[n] = 0.5 - 0.5 cos(2 pi (n + 0.5) / 400)
  float twiddle_cos[kMelFftSize / 2];  // cos(2 pi k / 512)
  float twiddle_sin[kMelFftSize / 2];  // sin(2 pi k / 512)
  uint16_t bit_reverse[kMelFftSize];   // 9-bit reversal
  // Per FFT bin: the lower band it feeds (kMelBinBelowFirstBand for the first
  // interval, kMelBinOutsideBands outside 80..7600 Hz) and that band's weight
  // 1 - t; the band above (index + 1) gets the rest, t (interval 0: the
  // weight is t for band 0).
  uint8_t bin_band[kMelBinCount];
  float bin_weight[kMelBinCount];
  // Frame state, cleared by mel_front_end_reset.
  float history[kMelWindowSamples];  // circular, write_index is the oldest
  uint32_t write_index;
  uint32_t samples_collected;     // up to 400
  uint32_t samples_since_frame;
  float predecessor;              // the sample the oldest history sample replaced
  uint32_t frames_produced;       // every due frame, written or dropped
  uint32_t frames_dropped;        // due frames that found no room
};

// The 6 x 24 cosine table T[k][b] = cos((b + 0.5)(k + 1) pi / 24) sqrt(1/12),
// built on first use with thread-safe one-time initialisation; the pointer
// stays valid for the process. Row k is for cepstral coefficient k + 1.
const float* cepstrum_table();

// Builds all tables and clears the state.
void mel_front_end_init(MelFrontEnd* front_end);

// Clears the history and the whole frame state, counters included; the
// tables stay.
void mel_front_end_reset(MelFrontEnd* front_end);

// Consumes every sample of the view (non-finite samples count as 0). A frame
// is due after the first 400 samples and then after every further 160; a due
// frame is computed into the next slot of `out` while fewer than `capacity`
// frames were written by this call, otherwise counted as dropped. Returns the
// frames written. `out` may be null (every due frame is then dropped).
uint32_t mel_front_end_feed(MelFrontEnd* front_end, SampleView samples, LogMelFrame* out, uint32_t capacity);

// Computes one frame from the 400 newest history samples: the power
// spectrum, then the bands.
void mel_front_end_frame(const MelFrontEnd* front_end, LogMelFrame* out);

// The two steps of a frame. The power spectrum (bins 0..256) of the
// pre-emphasised, windowed 400 newest samples zero-padded to 512.
void mel_front_end_power_spectrum(const MelFrontEnd* front_end, float power[kMelBinCount]);
// ln(band + 1e-7) of the 24 triangular mel bands over a power spectrum.
void mel_front_end_bands(const MelFrontEnd* front_end, const float power[kMelBinCount], LogMelFrame* out);

// Features of one utterance: `out` must hold `count` frames. Returns the
// number of feature frames, 0 when rejected (fewer than 12 or more than 600
// frames given, or fewer than 12 left after trimming the quiet edges).
uint32_t cepstral_features(const LogMelFrame* frames, uint32_t count, FeatureFrame* out);

// Fills values 6..11 of every frame from values 0..5.
void feature_deltas(FeatureFrame* frames, uint32_t count);

// The whole chain over one waveform with a fresh front end on the stack:
// `scratch` and `out` hold 600 frames each. Returns the feature count, 0 when
// the waveform needs more than 600 frames (about 6 s) or is rejected.
uint32_t waveform_features(SampleView samples, LogMelFrame* scratch, FeatureFrame* out);

}  // namespace media::voice
