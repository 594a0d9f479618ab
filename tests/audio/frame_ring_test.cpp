#include "engine/audio/frame_ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace media::audio {
namespace {

struct RingTest : ::testing::Test {
  core::Arena arena;
  FrameRing ring;
  void SetUp() override {
    core::arena_construct(&arena);
    ASSERT_TRUE(core::arena_init(&arena, 1 << 20));
    frame_ring_construct(&ring);
  }
  void TearDown() override { core::arena_release(&arena); }

  // Writes frames numbered from `first` (one u32 per frame) through
  // acquire and commit; returns how many went in.
  uint32_t produce(uint32_t wanted, uint32_t first) {
    AudioWriteRegion region{};
    if (frame_ring_acquire_write(&ring, wanted, &region) != 0) return 0;
    for (uint32_t i = 0; i < region.frames; ++i) {
      const uint32_t v = first + i;
      std::memcpy(region.data + i * 4, &v, 4);
    }
    EXPECT_EQ(frame_ring_commit_write(&ring, region.sequence, region.frames), 0u);
    return region.frames;
  }
};

TEST_F(RingTest, CreateRefusesBadShapes) {
  struct Case {
    uint32_t capacity;
    uint32_t frame_bytes;
  };
  const Case refused[] = {{0, 8}, {3, 8}, {1u << 31, 4}, {(1u << 30) + 1, 4}, {16, 0}};
  for (const Case& c : refused) {
    EXPECT_FALSE(frame_ring_create(&ring, &arena, c.capacity, c.frame_bytes)) << c.capacity;
    EXPECT_EQ(ring.storage, nullptr);
  }
  // 2^30 frames of 8 bytes would need 8 GiB: this arena refuses it.
  EXPECT_FALSE(frame_ring_create(&ring, &arena, 1u << 30, 8));
  EXPECT_EQ(ring.storage, nullptr);
  ASSERT_TRUE(frame_ring_create(&ring, &arena, 1, 8));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ring.storage) % 64, 0u);
  EXPECT_FALSE(frame_ring_create(&ring, &arena, 16, 8));  // has storage already
}

TEST_F(RingTest, RingWithoutStorageDoesNothing) {
  AudioWriteRegion region{};
  uint32_t out = 0;
  EXPECT_EQ(frame_ring_acquire_write(&ring, 1, &region), 2u);
  EXPECT_EQ(frame_ring_commit_write(&ring, 0, 0), 2u);
  EXPECT_EQ(frame_ring_read(&ring, &out, 4), 0u);
  EXPECT_EQ(frame_ring_skip(&ring, 1), 0u);
  EXPECT_EQ(frame_ring_space(&ring), 0u);
  EXPECT_EQ(frame_ring_available(&ring), 0u);
}

TEST_F(RingTest, AcquireAndCommitFollowTheTable) {
  ASSERT_TRUE(frame_ring_create(&ring, &arena, 16, 4));
  struct Op {
    enum Kind { kAcquire, kCommit, kRead } kind;
    uint32_t count;        // wanted frames, committed frames, frames to read
    int64_t sequence;      // commit: -1 the outstanding region's, else this value
    uint32_t expect_code;  // acquire and commit
    uint32_t expect_frames;  // acquire: region size; read: frames copied
  };
  const Op ops[] = {
      {Op::kAcquire, 0, 0, 2, 0},     // wanted 0 refused
      {Op::kAcquire, 17, 0, 2, 0},    // above the capacity
      {Op::kAcquire, 10, 0, 0, 10},   // sequence 1
      {Op::kAcquire, 3, 0, 0, 10},    // outstanding: same region, wanted ignored
      {Op::kCommit, 10, 5, 2, 0},     // stale sequence
      {Op::kCommit, 11, -1, 2, 0},    // more than acquired
      {Op::kCommit, 4, -1, 0, 0},     // fewer than acquired closes the region
      {Op::kCommit, 0, -1, 2, 0},     // nothing outstanding
      {Op::kAcquire, 16, 0, 0, 12},   // the free frames bound it
      {Op::kCommit, 12, -1, 0, 0},
      {Op::kAcquire, 1, 0, 1, 0},     // full
      {Op::kRead, 1, 0, 0, 1},
      {Op::kAcquire, 8, 0, 0, 1},     // one frame freed, one given
      {Op::kCommit, 0, -1, 0, 0},     // committing 0 closes the region
      {Op::kRead, 14, 0, 0, 14},      // slot 1 .. 14
      {Op::kAcquire, 10, 0, 0, 10},   // 15 free, the write slot is 0
      {Op::kCommit, 10, -1, 0, 0},
  };
  uint64_t outstanding = 0;
  std::vector<uint8_t> sink(64 * 4);
  for (size_t i = 0; i < sizeof(ops) / sizeof(ops[0]); ++i) {
    const Op& op = ops[i];
    if (op.kind == Op::kAcquire) {
      AudioWriteRegion region{};
      EXPECT_EQ(frame_ring_acquire_write(&ring, op.count, &region), op.expect_code) << i;
      EXPECT_EQ(region.frames, op.expect_frames) << i;
      if (op.expect_code == 0) outstanding = region.sequence;
    } else if (op.kind == Op::kCommit) {
      const uint64_t before = ring.published_write.load();
      const uint64_t seq = op.sequence < 0 ? outstanding : uint64_t(op.sequence);
      EXPECT_EQ(frame_ring_commit_write(&ring, seq, op.count), op.expect_code) << i;
      if (op.expect_code != 0) {
        EXPECT_EQ(ring.published_write.load(), before) << i;
      }
    } else {
      EXPECT_EQ(frame_ring_read(&ring, sink.data(), uint64_t(op.count) * 4), op.expect_frames) << i;
    }
  }
  EXPECT_EQ(frame_ring_available(&ring), 11u);
  EXPECT_EQ(frame_ring_space(&ring), 5u);
}

TEST_F(RingTest, RegionStopsAtTheEndOfTheStorageAndTheNextStartsAtItsFront) {
  ASSERT_TRUE(frame_ring_create(&ring, &arena, 16, 4));
  uint32_t next = 0;
  next += produce(14, next);
  std::vector<uint32_t> out(16);
  ASSERT_EQ(frame_ring_read(&ring, out.data(), 8 * 4), 8u);
  // The write slot is 2 frames before the end and 10 frames are free.
  ASSERT_EQ(frame_ring_space(&ring), 10u);
  AudioWriteRegion region{};
  ASSERT_EQ(frame_ring_acquire_write(&ring, 8, &region), 0u);
  EXPECT_EQ(region.frames, 2u);
  EXPECT_EQ(region.data, ring.storage + 14 * 4);
  ASSERT_EQ(frame_ring_commit_write(&ring, region.sequence, 0), 0u);
  next += produce(2, next);
  ASSERT_EQ(frame_ring_acquire_write(&ring, 8, &region), 0u);
  EXPECT_EQ(region.frames, 8u);
  EXPECT_EQ(region.data, ring.storage);
  ASSERT_EQ(frame_ring_commit_write(&ring, region.sequence, 0), 0u);
  next += produce(8, next);
  // A read across the end comes out in order, in two pieces.
  ASSERT_EQ(frame_ring_available(&ring), 16u);
  ASSERT_EQ(frame_ring_read(&ring, out.data(), 16 * 4), 16u);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(out[i], 8 + i) << i;
}

TEST_F(RingTest, ReadsTakeWholeFramesOnlyAndSkipAndClearDiscard) {
  ASSERT_TRUE(frame_ring_create(&ring, &arena, 8, 8));
  AudioWriteRegion region{};
  ASSERT_EQ(frame_ring_acquire_write(&ring, 6, &region), 0u);
  for (uint32_t i = 0; i < 12; ++i) std::memcpy(region.data + 4 * i, &i, 4);
  ASSERT_EQ(frame_ring_commit_write(&ring, region.sequence, 6), 0u);
  uint32_t out[16] = {};
  EXPECT_EQ(frame_ring_read(&ring, out, 12), 0u);  // a frame and a half
  EXPECT_EQ(frame_ring_available(&ring), 6u);
  EXPECT_EQ(frame_ring_read(&ring, out, 8), 1u);
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(out[1], 1u);
  EXPECT_EQ(frame_ring_skip(&ring, 2), 2u);
  EXPECT_EQ(frame_ring_read(&ring, out, 8), 1u);
  EXPECT_EQ(out[0], 6u);
  EXPECT_EQ(frame_ring_skip(&ring, 100), 2u);
  EXPECT_EQ(frame_ring_read(&ring, out, 64), 0u);
  ASSERT_EQ(frame_ring_acquire_write(&ring, 2, &region), 0u);
  ASSERT_EQ(frame_ring_commit_write(&ring, region.sequence, 2), 0u);
  frame_ring_clear(&ring);
  EXPECT_EQ(frame_ring_available(&ring), 0u);
  EXPECT_EQ(frame_ring_space(&ring), 8u);
}

TEST_F(RingTest, ExhaustedSequenceIsRefused) {
  ASSERT_TRUE(frame_ring_create(&ring, &arena, 8, 4));
  ring.write_sequence = UINT64_MAX - 1;
  AudioWriteRegion region{};
  ASSERT_EQ(frame_ring_acquire_write(&ring, 1, &region), 0u);
  EXPECT_EQ(region.sequence, UINT64_MAX);
  ASSERT_EQ(frame_ring_commit_write(&ring, region.sequence, 1), 0u);
  EXPECT_EQ(frame_ring_acquire_write(&ring, 1, &region), 4u);
  EXPECT_EQ(region.frames, 0u);
}

}  // namespace
}  // namespace media::audio
