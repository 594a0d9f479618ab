// The presenter's timing records: the landing of a seek or of a reset (the
// first picture of a new generation on screen, or its first sound), the
// conversion timing log, the pacing pass's timing log and the frame-time
// probe of redraws. Written by the presentation thread; the statistics and
// the event log read them after a pass (same thread) or after the run.
#pragma once
#include <cstddef>
#include <cstdint>

namespace media::render {

inline constexpr int64_t kPresenterTimeNone = INT64_MIN;
inline constexpr uint32_t kTimingLogEntries = 96;
inline constexpr uint32_t kProbeEntries = 16;
inline constexpr uint32_t kShownCueIds = 4;

// The cues the last present drew, as the landing records keep them (the
// control dock keeps the same 32 bytes as its timeline state).
struct ShownCueRecord {
  int64_t display_time;
  uint32_t count;
  uint32_t ids[kShownCueIds];
  uint32_t spare;
};
static_assert(sizeof(ShownCueRecord) == 32);
static_assert(offsetof(ShownCueRecord, count) == 8 && offsetof(ShownCueRecord, ids) == 12);

// A seek or reset that landed: generation, the picture's time (the clock's
// media time and duration 0 when the sound landed first), the latency since
// the request or the reset, the engine time of the landing.
struct LandedRecord {
  uint32_t generation;
  int64_t pts;
  int64_t duration;
  int64_t latency;
  int64_t time;
  ShownCueRecord cues;
  uint8_t present_flags;
};
static_assert(sizeof(LandedRecord) == 80);
static_assert(offsetof(LandedRecord, pts) == 8 && offsetof(LandedRecord, latency) == 24);
static_assert(offsetof(LandedRecord, time) == 32 && offsetof(LandedRecord, cues) == 40);
static_assert(offsetof(LandedRecord, present_flags) == 72);

// One conversion: when its picture was first offered, when its conversion
// started, was recorded and completed, and its GPU time (-1 until measured).
struct ConversionTimingEntry {
  int64_t pts;
  int64_t first_seen;
  int64_t start;
  int64_t recorded;
  int64_t gpu_time;
  int64_t completed;
  uint8_t pass_kind;
  uint8_t other_slots;  // slots in use besides this one
  uint32_t parameter_flags;  // the parameters' filter flags
  uint16_t reconstruction;   // the parameters' reconstruction
};
static_assert(sizeof(ConversionTimingEntry) == 64);
static_assert(offsetof(ConversionTimingEntry, pass_kind) == 48 && offsetof(ConversionTimingEntry, parameter_flags) == 52);

// One decision of the pacing pass on a picture: its time, when it was due
// (0 when it was shown at once or measured against the clock's position),
// when it was decided, the present flags of the moment, whether it was dropped.
struct TimingLogEntry {
  int64_t pts;
  int64_t due;
  int64_t at;
  uint8_t flags;
  uint8_t dropped;
};
static_assert(sizeof(TimingLogEntry) == 32);

// One measured redraw: from the request to the present, and to the GPU's completion.
struct FrameTimeProbeEntry {
  uint8_t pass_kind;  // 1 until a redraw fills it
  uint32_t upscaler_on;
  uint8_t upscaler_reuse;
  uint8_t one;        // always 1
  int64_t to_present;
  int64_t to_completion;
};
static_assert(sizeof(FrameTimeProbeEntry) == 32);
static_assert(offsetof(FrameTimeProbeEntry, upscaler_on) == 4 && offsetof(FrameTimeProbeEntry, to_present) == 16);

inline void landed_record_construct(LandedRecord* r) {
  r->generation = 0;
  r->pts = kPresenterTimeNone;
  r->duration = 0;
  r->latency = 0;
  r->time = kPresenterTimeNone;
  r->cues.display_time = kPresenterTimeNone;
  r->cues.count = 0;
  for (uint32_t& id : r->cues.ids) id = 0;
  r->cues.spare = 0;
  r->present_flags = 0;
}

inline void conversion_timing_construct(ConversionTimingEntry* e) {
  e->pts = kPresenterTimeNone;
  e->first_seen = kPresenterTimeNone;
  e->start = kPresenterTimeNone;
  e->recorded = kPresenterTimeNone;
  e->gpu_time = -1;
  e->completed = kPresenterTimeNone;
  e->pass_kind = 0;
  e->other_slots = 0;
  e->parameter_flags = 0;
  e->reconstruction = 0;
}

inline void frame_time_probe_construct(FrameTimeProbeEntry* e) {
  e->pass_kind = 1;
  e->upscaler_on = 0;
  e->upscaler_reuse = 0;
  e->one = 1;
  e->to_present = 0;
  e->to_completion = 0;
}

}  // namespace media::render
