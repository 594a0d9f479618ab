// Status and explanation texts: the track label, the statistics panel, the
// answer to why the picture quality is what it is, one line per event-log
// entry, the notice of a quality change and the vibration readout. All are
// English UTF-8 within the toast's limits (384 bytes, 8 lines); parts are
// joined by " · ", lines by a line feed. A piece that does not fit is left
// out whole and later, shorter pieces may still fit.
//
// Threads: the presentation thread (the texts go to its toast).
#pragma once
#include <cstdint>

#include "engine/base/event_log.h"
#include "engine/render/quality_governor.h"

namespace media::perception {
struct VibrometryResult;
}

namespace media::render {

struct ToastState;
struct TextRenderer;

// A bounded UTF-8 builder over a caller buffer, kept NUL-terminated. An
// append writes only when the whole piece and the NUL fit.
struct TextBuilder {
  char* buffer;  // borrowed for the builder's life
  uint32_t capacity;
  uint32_t length;
};

// Starts an empty text (writes the NUL when the capacity allows one).
void text_builder_init(TextBuilder* b, char* buffer, uint32_t capacity);
bool text_append(TextBuilder* b, const char* text);
bool text_append_bytes(TextBuilder* b, const char* text, uint32_t bytes);
// Appends another builder's text as one piece.
bool text_append_piece(TextBuilder* b, const TextBuilder& piece);

// |v| in decimal (at most 24 digits) padded to decimals + 1 digits, "-" when
// negative, "." before the last `decimals` digits: 1234, 1 -> "123.4".
bool text_append_number(TextBuilder* b, int64_t v, uint32_t decimals);
// 100 ns rounded to the nearest 0.1 ms (halves away from zero), then " ms".
bool text_append_ms(TextBuilder* b, int64_t duration);
// "mono", "stereo", "5.1", "7.1", else the count and " ch".
bool text_append_layout(TextBuilder* b, uint32_t channels);
// "just now", "N s ago" below 120 s, else "N min ago".
bool text_append_age(TextBuilder* b, int64_t age);
// m:ss.t below an hour, h:mm:ss.t from there; negative counts as 0.
bool text_append_clock(TextBuilder* b, int64_t media_time);
// What a late picture waited for, by its drop-cause bits.
const char* late_cause_text(uint32_t flags);
// Appends v padded with zeros to `min_digits` to a NUL-terminated 64-byte
// label, stopping at 63 characters.
void append_padded_decimal(char label[64], uint64_t v, uint32_t min_digits);

// What the statistics toggle fills before the panel or the quality answer.
struct StatsSnapshot {
  int64_t now;
  uint8_t quality_fixed;
  uint8_t quality_level;  // QualityLevel
  uint8_t gpu_time_measured;
  int64_t p95;
  int64_t budget;
  uint32_t samples;
  uint8_t has_decision;
  QualityDecision decision;
  float high_ratio, low_ratio;
  uint8_t has_picture;
  const char* codec_name;   // borrowed for the call; may be null
  uint32_t bit_depth;
  const char* colour_text;  // may be null or empty
  uint32_t picture_size[4]; // width, height, output width, output height (0: not scaled)
  float zoom;
  uint8_t has_audio, audio_unsupported;
  uint32_t sample_rate;
  uint32_t channels, output_channels;
  uint8_t downmix, binaural;
  float volume, speed;
  uint8_t muted, loudness_valid, night_mode;
  float loudness, true_peak, night_gain;
  uint64_t frames_shown, frames_dropped;
  uint32_t last_drop_cause;
  uint64_t tiles_reused, tiles_computed;
  uint8_t loop_set;
  int64_t loop_start, loop_end;
  uint32_t loop_turns;
  const player::EventLogEntry* event_entries;  // oldest first; borrowed for the call
  uint32_t entry_count;
};

// "Audio · name · English (English) · Opus stereo" and the like; the codec
// name (for audio) is passed in. Returns the bytes written (0 for a null out).
uint32_t track_label_text(char* out, uint32_t capacity, bool is_audio, const char* name, const char* language_name,
                          const char* language_second_name, const char* language_code, const char* codec_name,
                          uint32_t channels, uint32_t track_number);

// The statistics panel (at most eight lines) and the quality answer; the
// bytes written, 0 for a null output.
uint32_t stats_panel_text(const StatsSnapshot* s, char* out, uint32_t capacity);
uint32_t quality_reason_text(const StatsSnapshot* s, char* out, uint32_t capacity);
void upscaler_tier_text(TextBuilder* b, const StatsSnapshot* s, const QualityDecision& d, bool long_form);

// One line for one event-log entry, with its age when `now` and the entry's
// time are both at least 1. The bytes written.
uint32_t event_log_line_text(const player::EventLogEntry* entry, int64_t now, char* out, uint32_t capacity);

// After a quality change: by hand the mode, else the level the last decision
// chose (with its GPU time after a step down). Shown with icon 4 for 2.5 s
// when the status overlay exists.
void quality_tier_toast(ToastState* toast, TextRenderer* renderer, const QualityGovernor* governor, bool by_hand,
                        int64_t now);

// The vibration and pulse readout, kept between presented pictures.
struct VibrationReadout {
  int32_t track_id;
  uint32_t tracking_state;
  uint32_t reset_counter;
  uint8_t has_last;
  int64_t last_time;  // presentation time of the last readout
  uint32_t counter;   // raised by each readout
  char text[64];
};

void vibration_readout_init(VibrationReadout* r);
// Whether the estimator must be reset: the followed track, tracking state or
// the view's reset counter changed since the last call (the last readout
// time is then forgotten).
bool vibration_readout_follow(VibrationReadout* r, int32_t track_id, uint32_t tracking_state, uint32_t reset_counter);
// Composes the readout for the estimator's results at a slot's presentation
// time; true when a new text was made (at most one per 2 s of presentation
// time), which is then shown with icon 0 for 2.5 s when the overlay exists.
bool vibration_status_update(VibrationReadout* r, const perception::VibrometryResult& result, int64_t slot_time,
                             ToastState* toast, TextRenderer* renderer);

}  // namespace media::render
