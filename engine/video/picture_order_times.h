// Presentation times from the stream's picture order where the container's
// contradict it. Some muxers write each picture's decode time as its
// presentation time (pts = dts for a stream with B-frames, or decode-order
// times after a recovery point): shown by those times the pictures play in
// decode order and judder. A coded sequence's pictures are shown in picture
// order count order, so two of its pictures whose container times run the
// other way round, or a picture that leaves a gap in the picture order
// (pictures still to come are shown before it) with no time left for them
// before its own, say the times are not a presentation order. From then on
// each picture's time is its sequence's first time plus its distance in
// picture order, one frame duration a step: the container's times handed out
// again in picture order, as a constant frame rate has them.
//
// One stream, one thread (the decoder's). Pictures go in in decode order;
// picture_order_times_reset at seeks and flushes (the next picture starts a
// sequence). No allocation.
#pragma once
#include <cstdint>

namespace media::video {

inline constexpr uint32_t kPictureOrderWindow = 16;

struct PictureOrderTimes {
  int64_t base_time;      // the sequence's first picture, container time (100 ns)
  int64_t base_duration;  // and its duration: the frame duration of the times given
  int32_t base_poc;
  int32_t max_poc;        // the largest picture order count of the sequence so far
  int64_t max_poc_time;   // that picture's container time
  int64_t max_poc_duration;
  int32_t poc_step;       // picture order count units between two frames
  uint32_t recent_count;  // pictures of the sequence in `recent`, at most the window
  uint32_t recent_head;
  int32_t recent_poc[kPictureOrderWindow];
  int64_t recent_time[kPictureOrderWindow];
  uint8_t in_sequence;
  uint8_t by_picture_order;  // the container's times were found to contradict the stream's order
  uint32_t reassigned;       // pictures given a time from their picture order
};

// `poc_step`: picture order count units per frame (2 for H.264 frames, 1 for HEVC).
void picture_order_times_init(PictureOrderTimes* times, int32_t poc_step);
// The next picture starts a new sequence; what was learnt of the container stays.
void picture_order_times_reset(PictureOrderTimes* times);
// One picture in decode order: its picture order count, whether it starts a
// coded sequence (IDR, or a reset of the picture order), its container time
// and duration (100 ns). Answers the time to present it at: the container's
// while that agrees with the picture order, else the one from the picture order.
int64_t picture_order_times_next(PictureOrderTimes* times, int32_t poc, bool sequence_start, int64_t time,
                                 int64_t duration);

}  // namespace media::video
