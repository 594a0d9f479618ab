// AudioVisualiser turns the sound going to the output into compact picture
// data for the audio visual overlay: every 1024 frames, 32 logarithmically
// spaced band levels as bytes (40 Hz up to min(0.475 x rate, 16 kHz)), an
// 80-column waveform as signed bytes, an RMS level and a peak, stamped with
// the media time and tag of the hop's first frame. It keeps the last 2048
// samples of the mono mix for a Hann-windowed 2048-point FFT.
//
// Buffers come from an arena once. The thread that produces output audio
// feeds it and takes each finished frame; a finished frame pauses feeding
// until that thread clears `ready`.
#pragma once
#include <cstdint>

#include "engine/base/arena.h"

namespace media::audio {

inline constexpr uint32_t kVisualiserSize = 2048;
inline constexpr uint32_t kVisualiserHop = 1024;
inline constexpr uint32_t kVisualiserBands = 32;
inline constexpr uint32_t kVisualiserColumns = 80;

struct AudioVisualiser {
  uint32_t rate;
  uint32_t channels;
  uint32_t frames_in_hop;     // 0..1024
  uint8_t ready;              // a finished frame waits; the feeder clears it
  float* history;             // 2048: previous hop, then the current one
  float* window;              // 2048
  float* cosine;              // 1024, of 2 pi j / 2048
  float* negated_sine;        // 1024
  float* real;                // 2048
  float* imaginary;           // 2048
  uint16_t* bit_reversal;     // 2048
  uint16_t band_first[kVisualiserBands];
  uint16_t band_end[kVisualiserBands];  // exclusive, at most 1024
  uint8_t band_narrow[kVisualiserBands];
  double band_edge[kVisualiserBands + 1];  // Hz
  // The finished frame.
  int64_t media_time;
  uint32_t tag;
  float level;                // 0..1, -60 dB to 0 dB of RMS
  float peak;                 // 0..1
  uint8_t band[kVisualiserBands];
  int8_t waveform_min[kVisualiserColumns];
  int8_t waveform_max[kVisualiserColumns];
};

// Sets every field: no buffers, nothing finished.
void visualiser_construct(AudioVisualiser* visualiser);

// false when the record has its buffers already, the rate lies outside
// 8000..192000 Hz, channels outside 1..8, the arena is frozen or refuses
// (it keeps what it gave before the refusal).
bool visualiser_init(AudioVisualiser* visualiser, core::Arena* arena, uint32_t rate, uint32_t channels);

// Takes up to the frames left in the current hop; returns how many. 0 while
// a finished frame waits, for a null buffer and before init. The media time
// and tag given at the start of a hop stamp the frame it becomes; the media
// time is that of the first frame offered in this call.
uint32_t visualiser_update(AudioVisualiser* visualiser, const float* samples, uint32_t frames,
                           int64_t media_time, uint32_t tag);

// Drops the partial hop, the ready flag and the history.
void visualiser_reset(AudioVisualiser* visualiser);

// The band b with edge(b) <= frequency < edge(b + 1); 32 when none.
uint32_t visualiser_band_of_frequency(const AudioVisualiser* visualiser, double frequency);

// Edge k (0..32) of the bands at `rate`, in Hz, and the band of `frequency`
// as a visualiser initialised at that rate places it: for readers on other
// threads than the feeding one, which never touch its record.
double visualiser_band_edge(uint32_t rate, uint32_t k);
uint32_t visualiser_band_at_rate(uint32_t rate, double frequency);

// Computes the finished frame from the history.
void visualiser_compute(AudioVisualiser* visualiser);

}  // namespace media::audio
