#include "engine/video/picture_order_times.h"

#include <cstring>

namespace media::video {

namespace {

void remember(PictureOrderTimes* t, int32_t poc, int64_t time, int64_t duration) {
  t->recent_poc[t->recent_head] = poc;
  t->recent_time[t->recent_head] = time;
  t->recent_head = (t->recent_head + 1) % kPictureOrderWindow;
  if (t->recent_count < kPictureOrderWindow) ++t->recent_count;
  if (poc > t->max_poc) {
    t->max_poc = poc;
    t->max_poc_time = time;
    t->max_poc_duration = duration;
  }
}

// The container's times are no presentation order of the pictures seen.
bool contradicts(const PictureOrderTimes* t, int32_t poc, int64_t time) {
  for (uint32_t k = 0; k < t->recent_count; ++k) {
    const int32_t p = t->recent_poc[k];
    const int64_t r = t->recent_time[k];
    if ((p < poc && r >= time) || (p > poc && r <= time)) return true;
  }
  // Pictures between the latest shown so far and this one are still to
  // come, and must be shown between the two: the time between them has to
  // hold more than the earlier one's own duration.
  return poc - t->max_poc > t->poc_step && t->max_poc_duration > 0 &&
         time - t->max_poc_time <= t->max_poc_duration;
}

}  // namespace

void picture_order_times_init(PictureOrderTimes* times, int32_t poc_step) {
  std::memset(static_cast<void*>(times), 0, sizeof *times);
  times->poc_step = poc_step > 0 ? poc_step : 1;
}

void picture_order_times_reset(PictureOrderTimes* times) {
  times->in_sequence = 0;
  times->recent_count = 0;
  times->recent_head = 0;
}

int64_t picture_order_times_next(PictureOrderTimes* times, int32_t poc, bool sequence_start, int64_t time,
                                 int64_t duration) {
  if (sequence_start || times->in_sequence == 0) {
    times->in_sequence = 1;
    times->base_time = time;
    times->base_duration = duration;
    times->base_poc = poc;
    times->max_poc = poc;
    times->max_poc_time = time;
    times->max_poc_duration = duration;
    times->recent_count = 0;
    times->recent_head = 0;
    remember(times, poc, time, duration);
    return time;
  }
  if (times->by_picture_order == 0 && contradicts(times, poc, time)) times->by_picture_order = 1;
  remember(times, poc, time, duration);
  if (times->by_picture_order == 0) return time;
  const int64_t frame = times->base_duration > 0 ? times->base_duration : duration;
  ++times->reassigned;
  return times->base_time + int64_t(poc - times->base_poc) * frame / times->poc_step;
}

}  // namespace media::video
