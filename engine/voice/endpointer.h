// Endpointer: cuts a continuous stream of mono float speech into utterances.
// Each fixed-length frame is high-passed near 80 Hz and measured (level and
// zero-crossing rate) against an adaptive noise floor; a run of strong frames
// starts an utterance, a run of quiet frames (or the maximum length) ends it.
// The callback receives a start event, audio events and an end event, with
// the pre-roll before the detected start replayed so the onset is not lost.
//
// Threads: one thread feeds an endpointer and receives its callbacks. Other
// threads may read the statistics and frame info only as advisory values.
// Memory: the ring comes from the caller's arena at init; nothing afterwards.
#pragma once
#include <cstdint>

#include "engine/base/arena.h"
#include "engine/voice/mel_features.h"  // SampleView

namespace media::voice {

// Seventeen words of four bytes; the C interface's voice settings mirror it.
struct EndpointerConfig {
  uint32_t sample_rate;        // Hz, 8000..192000
  uint32_t frame_ms;           // 10..20
  uint32_t min_speech_ms;      // frame_ms..500
  uint32_t min_silence_ms;     // frame_ms..5000
  uint32_t preroll_ms;         // 0..1000
  uint32_t lookback_ms;        // preroll + min speech..2000
  uint32_t max_utterance_ms;   // min speech + min silence..600000
  uint32_t warmup_ms;          // 0..5000
  uint32_t stationarity_ms;    // 4 x frame_ms..10000
  float start_margin_db;       // finite, >= continue margin, <= 60
  float continue_margin_db;    // finite, > 0
  float start_level_dbfs;      // finite, <= 0
  float stationarity_range_db; // finite, > 0
  float floor_rise_silence_db_per_s;  // finite, > 0
  float floor_rise_speech_db_per_s;   // finite, >= 0
  float zero_crossing_low_hz;   // finite, >= 0
  float zero_crossing_high_hz;  // finite, > low
};
static_assert(sizeof(EndpointerConfig) == 68, "seventeen four-byte fields");

// The settings both engine modes use: 16 kHz, 10 ms frames, 40 ms of
// speech to start, 250 ms of silence to end, 100 ms pre-roll, 400 ms
// lookback, 12 s at most, 300 ms warm-up, 600 ms stationarity window, 12/6 dB
// margins, -55 dBFS, 5 dB, 10 and 2 dB/s floor rises, 70..2400 Hz.
EndpointerConfig endpointer_config_speech();

enum class EndpointerState : uint8_t { Quiet = 0, Started = 1, InSpeech = 2, Ended = 3 };

enum class EndpointerEventKind : uint8_t { UtteranceStart = 1, UtteranceAudio = 2, UtteranceEnd = 3 };

// Positions are stream sample indices since the last reset.
struct UtteranceInfo {
  uint32_t number;          // 1 for the first utterance after a reset
  uint64_t emitted_start;   // first sample handed to the callback
  uint64_t speech_start;
  uint64_t speech_end;      // end of the last active frame
  uint64_t emitted_samples;
  uint64_t speech_samples;
  uint8_t cut;              // 1: ended at the maximum length
};

struct EndpointerFrameInfo {
  float level_dbfs;
  float floor_db;           // after this frame's update
  float zero_crossing_hz;
  uint8_t active;
  uint8_t strong;
};

// Samples point into the ring and are valid only during the callback.
struct EndpointerEvent {
  const float* samples;     // null for an end
  uint32_t count;           // 0 for an end
  uint64_t position;        // first sample; for an end the read position
  uint32_t utterance;
  EndpointerEventKind kind;
};

using EndpointerCallback = void (*)(void* context, const EndpointerEvent* event);

struct Endpointer {
  EndpointerConfig config;
  float* ring;
  uint32_t ring_size;  // a power of two
  uint32_t frame_samples;
  uint32_t min_speech_frames;
  uint32_t min_silence_frames;
  uint32_t warmup_frames;
  uint32_t stationarity_block_frames;
  uint64_t lookback_samples;
  uint64_t preroll_samples;
  uint64_t max_utterance_samples;
  float highpass_a;
  float floor_rise_silence;  // dB per frame
  float floor_rise_speech;   // dB per frame
  uint64_t write_position;
  uint64_t read_position;
  float previous_input;
  float previous_output;
  float noise_floor_db;
  uint32_t warmup_seen;
  float block_min;
  float block_max;
  float previous_block_min;
  float previous_block_max;
  uint32_t block_frames;
  uint8_t previous_block_valid;
  uint32_t strong_run;
  uint32_t silence_run;
  uint64_t candidate_start;
  uint64_t last_utterance_end;
  uint8_t candidate_open;
  uint8_t in_speech;
  UtteranceInfo current;
  UtteranceInfo last;
  EndpointerState state;
  EndpointerFrameInfo frame;
  uint64_t samples_analysed;
  uint64_t samples_emitted;
  uint32_t frames_analysed;
  uint32_t active_frames;
  uint32_t utterances_started;
  uint32_t utterances_cut;
};

// Every field zero: not initialised (no ring).
void endpointer_construct(Endpointer* endpointer);

// false, nothing changed, when the endpointer already has a ring, a field is
// out of range or the arena has no room for the ring.
bool endpointer_init(Endpointer* endpointer, core::Arena* arena, const EndpointerConfig& config);

// Back to the fresh stream (positions, floor, warm-up, counters); the ring's
// contents stay.
void endpointer_reset(Endpointer* endpointer);

struct SampleSpan {
  float* data;
  uint32_t count;
};

// The contiguous writable part of the ring; empty before initialisation.
SampleSpan endpointer_write_span(const Endpointer* endpointer);

// Takes `count` samples written into the span and analyses the frame they
// complete. A count above the span is ignored.
EndpointerState endpointer_commit(Endpointer* endpointer, uint32_t count, EndpointerCallback callback, void* context);

// Copies and commits the view span by span; the view is advanced in place
// (nothing is taken before initialisation).
EndpointerState endpointer_push(Endpointer* endpointer, SampleView* samples, EndpointerCallback callback,
                                void* context);

// The ring size a configuration needs: the smallest power of two of at
// least 1024 and of at least lookback + two frames of samples.
uint32_t endpointer_ring_size(const EndpointerConfig& config);

}  // namespace media::voice
