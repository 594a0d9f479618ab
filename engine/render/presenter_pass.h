// The presentation pacing pass: once per run-loop pass it decides whether
// the picture at the head of the presentation queue is due, late or early
// against the audio master clock, presents or drops it, redraws animated
// overlays, and leaves a wake request for the run loop. It also polls the
// device for removal every 250 ms. Never blocks: presents do not wait and
// fences are only read. Presentation thread only.
#pragma once
#include <cstdint>

#include "engine/audio/audio_clock.h"

namespace media::render {

struct PlayerView;

struct PresenterPassFlags {
  uint8_t end_of_media;  // nothing more will be decoded and the rings are empty
  uint8_t paused;
};

inline constexpr int64_t kDevicePollInterval = 2500000;  // 250 ms
inline constexpr int64_t kUiTick = 83333;               // 120 a second
inline constexpr int64_t kDefaultRefreshPeriod = 166667;

// 1 done (also with nothing to do); 3 a GPU operation failed; 4 the device
// is removed, hung or reset; the results of a present or a drop otherwise (0).
int32_t presenter_pass(PlayerView* view, const audio::AudioClock* clock, int64_t now, PresenterPassFlags flags);
// The pass itself; called only by presenter_pass.
int32_t presenter_run_pass(PlayerView* view, const audio::AudioClock* clock, int64_t now, PresenterPassFlags flags);
// Appends a timing log entry with the current present flags while fewer than 96 are kept.
void presenter_log_timing(PlayerView* view, int64_t pts, int64_t due, int64_t now, bool dropped);
// `refresh_period` from the target's refresh rate: denominator x 10^7 /
// numerator when inside 10,000..416,667, else 166,667.
void presenter_refresh_period(PlayerView* view);
// The period of a refresh rate by the rule above (the default when outside).
int64_t presenter_period_of_rate(uint32_t numerator, uint32_t denominator);

}  // namespace media::render
