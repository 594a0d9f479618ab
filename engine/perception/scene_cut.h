// Live scene cuts from the picture analysis. The detector takes each
// analysed picture's mean luma (and whether the analysis saw a forced cut)
// through a reorder window of 5 pictures, so pictures analysed out of order
// are compared in time order, and reports a cut when the mean jumps by more
// than 0.12 or the entry was forced. Cuts are published in a 16-entry ring
// with a running count, from which the presentation step takes the ones it
// has not yet seen. One detector per analysed picture stream: the view's
// per-pass services in player mode and the host session in host mode; so
// the detector sits with the picture analysis, under both of them.
//
// Each record belongs to one thread (its feeder); the ring is read by the
// same thread.
#pragma once
#include <cstdint>

namespace media::player {

inline constexpr uint32_t kSceneCutWindow = 5;
inline constexpr float kSceneCutThreshold = 0.12f;
inline constexpr uint32_t kSceneCutRing = 16;

struct SceneCutEntry {
  int64_t time;  // picture time, 100 ns
  float measure;
  uint8_t forced;
};

struct SceneCutDetector {
  SceneCutEntry window[kSceneCutWindow];  // in time order
  uint32_t entries;
  uint32_t cuts;  // reported so far
  float previous;
  uint8_t previous_known;
};

void scene_cut_detector_construct(SceneCutDetector* detector);

// Enters the picture at `time` with `measure`; once the window is full its
// earliest entry is compared with the previous measure: true with
// `*cut_time` = that entry's time when it was forced or differs by more than
// 0.12 (the first entry only sets the previous measure).
bool scene_cut_feed(SceneCutDetector* detector, int64_t time, float measure, uint8_t forced, int64_t* cut_time);

// The published cut times: entry count % 16 is the next written.
struct SceneCutRing {
  int64_t times[kSceneCutRing];
  uint32_t count;  // cuts ever published
};

void scene_cut_ring_construct(SceneCutRing* ring);
void scene_cut_ring_push(SceneCutRing* ring, int64_t time);
// Copies the cuts published after the first `*taken` into `out` (at most the
// 16 newest, oldest first; older ones are skipped), sets `*taken` to the
// count and returns how many were copied.
uint32_t scene_cut_ring_take(const SceneCutRing* ring, uint32_t* taken, int64_t out[kSceneCutRing]);

}  // namespace media::player
