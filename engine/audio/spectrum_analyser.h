// SpectrumAnalyser watches the sound entering the effects chain: it keeps
// the last 4096 samples of the mono mix and every 1024 frames computes a
// Hann-windowed 4096-point FFT, from which it derives ten octave band levels
// (31.5 Hz to 16 kHz) with the loudest of them, a speech presence value, and
// up to twelve tracked tonal peaks (hum, whine, drone) whose frequency is
// refined from the phase advance between analyses.
//
// The owner takes the record from its arena (about 148 KiB) and links it
// into the chain; it is fed and analysed on the chain's thread only.
#pragma once
#include <cstdint>

namespace media::audio {

inline constexpr uint32_t kSpectrumSize = 4096;
inline constexpr uint32_t kSpectrumHop = 1024;
inline constexpr uint32_t kSpectrumBins = kSpectrumSize / 2 + 1;
inline constexpr uint32_t kSpectrumBands = 10;
inline constexpr uint32_t kSpectrumNoBand = 10;
inline constexpr uint32_t kSpectrumTracks = 12;
inline constexpr uint32_t kSpectrumSpeechHistory = 24;

// Octave band centres in Hz.
extern const float kSpectrumBandCentres[kSpectrumBands];

struct TonalTrack {
  float frequency;          // Hz
  float level;              // dB
  float prominence;         // dB above the local median
  float frequency_deviation;  // smoothed, Hz
  float level_deviation;      // smoothed, dB
  uint32_t hits;
  uint32_t misses;
  uint8_t active;
  uint8_t stable;
};

struct SpectrumAnalyser {
  uint32_t rate;                 // 0 until initialised
  uint32_t frames_since_hop;     // 0..1023
  uint32_t write_index;          // 0..4095
  uint32_t hops_per_2s;
  uint32_t hops_per_1s;
  uint32_t speech_history_count;
  uint64_t analyses;
  uint64_t analyses_total;
  float speech_presence;         // 0..1
  float presence_smoothing;
  float track_smoothing;
  uint32_t loudest_band;         // 0..9, 10 when none
  float band_level[kSpectrumBands];  // dB, -144 when not measured
  float speech_history[kSpectrumSpeechHistory];
  TonalTrack tracks[kSpectrumTracks];
  float ring[kSpectrumSize];
  float window[kSpectrumSize];
  float real[kSpectrumSize];
  float imaginary[kSpectrumSize];
  float cosine[kSpectrumSize / 2];
  float sine[kSpectrumSize / 2];
  // The same twiddles by span: entry h + j is twiddle j of span h.
  float stage_cosine[kSpectrumSize];
  float stage_sine[kSpectrumSize];
  float power[kSpectrumBins];
  // The previous analysis's bins: a phase is derived (atan2) only at the few
  // bins that pass every other test of a tonal peak, for this analysis and
  // the one before.
  float previous_real[kSpectrumBins];
  float previous_imaginary[kSpectrumBins];
  uint16_t bit_reversal[kSpectrumSize];
};

// Zeroes everything; readings -144 dB, loudest band 10.
void spectrum_analyser_construct(SpectrumAnalyser* analyser);

// false, nothing changed, for a rate outside 8000..192000 Hz. Builds the
// window, twiddles and bit reversal (in double precision), the hop counts
// and the smoothing coefficients, then resets.
bool spectrum_analyser_init(SpectrumAnalyser* analyser, uint32_t rate);

// Forgets the signal: ring, previous phase, hop count, analysis counters,
// speech history and presence, band levels (-144), tracks. The ring's write
// index runs on.
void spectrum_analyser_reset(SpectrumAnalyser* analyser);

// Takes min(frames, frames left to the next hop) frames of `channels`
// interleaved samples, averaging each frame's channels (a non-finite sample
// counts as 0) into the ring; *ready says whether a hop completed. Returns
// the frames taken. Uninitialised, a null buffer or 0 channels: takes all
// frames and changes nothing.
uint32_t spectrum_analyser_feed(SpectrumAnalyser* analyser, const float* samples, uint32_t frames,
                                uint32_t channels, bool* ready);

// One analysis of the ring: band levels, speech presence, tonal tracks.
void audio_spectrum_analyse(SpectrumAnalyser* analyser);

// Sum of the power bins from the first at or above `low` Hz to the last
// below `high` Hz; 0 when the first bin is beyond the last bin (2048).
double spectrum_band_energy(const SpectrumAnalyser* analyser, double low, double high);

}  // namespace media::audio
