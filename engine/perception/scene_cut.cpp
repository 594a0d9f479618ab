#include "engine/perception/scene_cut.h"

#include <cmath>

namespace media::player {

void scene_cut_detector_construct(SceneCutDetector* d) {
  for (SceneCutEntry& e : d->window) e = SceneCutEntry{0, 0.0f, 0};
  d->entries = 0;
  d->cuts = 0;
  d->previous = 0.0f;
  d->previous_known = 0;
}

bool scene_cut_feed(SceneCutDetector* d, int64_t time, float measure, uint8_t forced, int64_t* cut_time) {
  // 1. Into the window in time order; later entries move up.
  uint32_t place = d->entries;
  while (place > 0 && d->window[place - 1].time > time) {
    d->window[place] = d->window[place - 1];
    --place;
  }
  d->window[place] = SceneCutEntry{time, measure, forced};
  ++d->entries;
  // 2. Not yet enough to know the order.
  if (d->entries < kSceneCutWindow) return false;
  // 3. The earliest leaves.
  const SceneCutEntry earliest = d->window[0];
  for (uint32_t i = 1; i < d->entries; ++i) d->window[i - 1] = d->window[i];
  --d->entries;
  // 4, 5. A jump from the previous measure, or a forced entry.
  const bool cut = d->previous_known != 0 &&
                   (earliest.forced != 0 || std::fabs(earliest.measure - d->previous) > kSceneCutThreshold);
  d->previous = earliest.measure;
  d->previous_known = 1;
  if (!cut) return false;
  *cut_time = earliest.time;
  ++d->cuts;
  return true;
}

void scene_cut_ring_construct(SceneCutRing* ring) {
  for (int64_t& t : ring->times) t = 0;
  ring->count = 0;
}

void scene_cut_ring_push(SceneCutRing* ring, int64_t time) {
  ring->times[ring->count % kSceneCutRing] = time;
  ++ring->count;
}

uint32_t scene_cut_ring_take(const SceneCutRing* ring, uint32_t* taken, int64_t out[kSceneCutRing]) {
  uint32_t from = *taken;
  // Counts wrap at 2^32 like the ring's index; what is newer is count - taken.
  if (ring->count - from > kSceneCutRing) from = ring->count - kSceneCutRing;
  uint32_t n = 0;
  for (uint32_t i = from; i != ring->count; ++i) out[n++] = ring->times[i % kSceneCutRing];
  *taken = ring->count;
  return n;
}

}  // namespace media::player
