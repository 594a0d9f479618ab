// Presentation times from the picture order: container times that are a
// presentation order pass unchanged, whatever their spacing; decode-order
// times of a stream with B-frames are handed out again in picture order.
#include <gtest/gtest.h>

#include <vector>

#include "engine/video/picture_order_times.h"

namespace media::video {
namespace {

constexpr int64_t kFrame = 400000;  // 25 fps

struct Picture {
  int32_t poc;
  bool start;
  int64_t time;  // the container's, in frames
};

struct Case {
  const char* what;
  std::vector<Picture> pictures;  // decode order
  std::vector<int64_t> expected;  // frames
};

TEST(PictureOrderTimes, KeepsPresentationOrdersAndReordersDecodeTimes) {
  const Case cases[] = {
      {"B-frames with their presentation times",
       {{0, true, 2}, {8, false, 6}, {4, false, 4}, {2, false, 3}, {6, false, 5}},
       {2, 6, 4, 3, 5}},
      {"no B-frames, frames of uneven length",
       {{0, true, 0}, {2, false, 1}, {4, false, 3}, {6, false, 7}},
       {0, 1, 3, 7}},
      {"B-frames of a variable rate, room left for them",
       {{0, true, 0}, {4, false, 5}, {2, false, 1}},
       {0, 5, 1}},
      {"decode times of B-frames: no room for the pictures of the gap",
       {{0, true, 0}, {8, false, 1}, {4, false, 2}, {2, false, 3}, {6, false, 4}, {16, false, 5}, {12, false, 6}},
       {0, 4, 2, 1, 3, 8, 6}},
      {"decode times that run against the picture order",
       {{0, true, 10}, {2, false, 11}, {6, false, 12}, {4, false, 13}},
       {10, 11, 13, 12}},
      {"an IDR picture starts the picture order again",
       {{0, true, 0}, {4, false, 1}, {2, false, 2}, {0, true, 3}, {4, false, 4}, {2, false, 5}},
       {0, 2, 1, 3, 5, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PictureOrderTimes times;
    picture_order_times_init(&times, 2);
    std::vector<int64_t> got;
    for (const Picture& p : c.pictures) {
      got.push_back(picture_order_times_next(&times, p.poc, p.start, p.time * kFrame, kFrame) / kFrame);
    }
    EXPECT_EQ(got, c.expected);
  }
}

// After a reset (a seek) the next picture starts a sequence on its own time;
// the container, once found to give decode times, stays so.
TEST(PictureOrderTimes, ResetStartsASequenceAndKeepsWhatWasLearnt) {
  PictureOrderTimes times;
  picture_order_times_init(&times, 2);
  picture_order_times_next(&times, 0, true, 0, kFrame);
  picture_order_times_next(&times, 4, false, kFrame, kFrame);
  picture_order_times_reset(&times);
  EXPECT_EQ(picture_order_times_next(&times, 20, false, 10 * kFrame, kFrame), 10 * kFrame);
  EXPECT_EQ(picture_order_times_next(&times, 24, false, 11 * kFrame, kFrame), 12 * kFrame);
  EXPECT_EQ(picture_order_times_next(&times, 22, false, 12 * kFrame, kFrame), 11 * kFrame);
}

}  // namespace
}  // namespace media::video
