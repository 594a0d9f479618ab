// AudioResampler converts interleaved f32 audio from one rate and channel
// layout to another in one pass: each input frame goes through an 8 x 8
// channel matrix into the output layout and is kept in a history buffer;
// output frames are computed from the history by a polyphase bank of
// Kaiser-windowed sinc filters (beta 8, cut-off 0.945 of the lower Nyquist
// frequency), designed in double precision and stored as f32.
//
// Rates 8000 to 192000 Hz with a ratio of at most 4 either way; layouts of
// 1, 2, 6 and 8 channels with the pairs channel_matrix_build accepts. Both
// buffers come from an arena at init; nothing is allocated afterwards. Push
// and pull are decoupled: the producer pushes what it has, the consumer
// pulls what it needs, and resampler_input_space / resampler_output_available
// say how much fits or is ready.
//
// One thread, the one that owns the audio path, calls every operation.
#pragma once
#include <cstdint>

#include "engine/base/arena.h"

namespace media::audio {

inline constexpr uint32_t kResamplerMinRate = 8000;
inline constexpr uint32_t kResamplerMaxRate = 192000;
inline constexpr uint32_t kResamplerMaxRatio = 4;
inline constexpr uint32_t kResamplerMaxPhases = 1024;
inline constexpr uint32_t kResamplerMaxCapacity = 1u << 20;
inline constexpr uint32_t kResamplerMaxAvailable = 1u << 30;

struct AudioResampler {
  uint32_t input_rate;
  uint32_t output_rate;
  uint32_t input_channels;
  uint32_t output_channels;
  uint32_t input_step;      // M = input rate / gcd
  uint32_t phase_count;     // L = output rate / gcd
  uint32_t lead;            // K - 1: frames of the window before the position
  uint32_t half_length;     // K; 2K taps (one tap at equal rates, K = 0)
  uint32_t capacity;        // input frames the history holds beyond the lead
  float matrix[8][8];       // [output channel][input channel]
  float* table;             // L rows of taps, the arena's
  float* history;           // (capacity + 2K) output-layout frames, the arena's
  int64_t origin;           // input frame number of history frame 0
  uint32_t history_frames;
  uint64_t position;        // input frame the next output is centred on
  uint32_t phase;           // fraction of the position in 1/L, 0..L-1
  uint64_t pushed;
  uint64_t pulled;
  int64_t end_position;     // after a drain: just past the last real frame
  uint8_t drained;
};

// Sets every field of the unconfigured state: no tables or history, counts
// and matrix zero, both conversion factors (M and L) 1.
void resampler_construct(AudioResampler* resampler);

// Takes one record from `arena` (8-byte aligned) in the unconfigured state;
// null when the arena refuses. The record lives as long as the arena's
// current contents.
AudioResampler* resampler_alloc(core::Arena* arena);

// Configures an unconfigured record. `capacity` is the most input frames one
// push can leave in the history (1 to 1,048,576). false, with the record
// left unconfigured, when the record is configured already, the capacity is
// out of range, resampler_supported refuses the formats, or the arena
// refuses either buffer (the arena keeps what it gave before the refusal).
bool resampler_init(AudioResampler* resampler, core::Arena* arena, uint32_t input_rate,
                    uint32_t input_channels, uint32_t output_rate, uint32_t output_channels,
                    uint32_t capacity);

// true when both rates lie in 8000..192000 Hz, neither is more than 4 times
// the other, the channel pair has a matrix and L = output rate / gcd <= 1024.
bool resampler_supported(uint32_t input_rate, uint32_t input_channels, uint32_t output_rate,
                         uint32_t output_channels);

// Input frames resampler_push would take now; 0 after a drain or when
// unconfigured.
uint32_t resampler_input_space(AudioResampler* resampler);

// Takes up to the input space from `input` (interleaved, input layout).
// Returns the frames taken: 0 after a drain, for a null buffer or when
// unconfigured.
uint32_t resampler_push(AudioResampler* resampler, const float* input, uint32_t frames);

// Output frames resampler_pull can produce now, at most 2^30.
uint32_t resampler_output_available(AudioResampler* resampler);

// Writes min(frames, available) frames (interleaved, output layout) into
// `output`; returns how many (0 for a null buffer).
uint32_t resampler_pull(AudioResampler* resampler, float* output, uint32_t frames);

// End of stream: K frames of silence follow the last real frame, pushes are
// refused from now on and pulls stop once the last real frame is fully out.
// A second drain does nothing.
void resampler_drain(AudioResampler* resampler);

// Back to an empty stream at position 0 with a silent lead; for 0 < start
// fraction < 1 the first output lies round(L * fraction) / L frames later.
// Does nothing when unconfigured.
void resampler_reset(AudioResampler* resampler, double start_fraction);

// Drops the history frames wholly before the current window. Push and drain
// do this themselves.
void resampler_compact_history(AudioResampler* resampler);

// Fills matrix[output][input] for a supported pair; false (matrix zeroed)
// for any other pair, a count of 0 or one above 8.
bool channel_matrix_build(uint32_t input_channels, uint32_t output_channels, float matrix[64]);

// Greatest common divisor (Stein's algorithm); gcd(0, b) = b, gcd(a, 0) = a.
uint32_t gcd_u32(uint32_t a, uint32_t b);

// The modified Bessel function I0 by its power series, to 1e-17 of the sum
// or 64 terms.
double bessel_i0(double x);

}  // namespace media::audio
