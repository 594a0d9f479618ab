// The clock's sequence lock with one writer and several readers, and the
// frame ring with one producer and one consumer, run for real on threads
// (and under ThreadSanitizer in the threads run).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/audio/audio_clock.h"
#include "engine/audio/frame_ring.h"

namespace media::audio {
namespace {

constexpr int64_t kMs = 10000;
constexpr int64_t kGenerationSpan = 1000000000000;  // media time per anchor generation

double speed_of(uint32_t generation) { return 0.25 * double(1 + generation % 16); }

TEST(AudioClockThreads, ReadersNeverSeeAMixedCopy) {
  AudioClock clock;
  const AudioClockParams params = audio_clock_engine_params();
  ASSERT_TRUE(audio_clock_init(&clock, &params));
  std::atomic<int64_t> writer_time{0};
  std::atomic<bool> done{false};
  constexpr int kReaders = 3;
  std::atomic<uint64_t> consistent{0};
  std::atomic<uint64_t> mixed{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      // Each reader also gets one answer from the final copy, however the
      // scheduler ran the threads.
      uint64_t mine = 0;
      while (!done.load(std::memory_order_acquire) || mine == 0) {
        const int64_t now = writer_time.load(std::memory_order_acquire) + 5 * kMs;
        AudioClockReading out{};
        if (audio_clock_media_time_at(&clock, now, &out) != 0) continue;
        // Every word of one publication belongs to the same generation.
        const bool same = out.media_time / kGenerationSpan == int64_t(out.seek_generation) &&
                          out.speed == speed_of(out.seek_generation);
        (same ? consistent : mixed).fetch_add(1, std::memory_order_relaxed);
        ++mine;
      }
    });
  }

  int64_t time = 1000 * kMs;
  uint64_t position = 0;
  uint32_t generation = 0;
  for (int i = 0; i < 20000; ++i) {
    time += 10 * kMs;
    position += 480;
    AudioSinkClock r{position, 48000, time, 1, generation};
    if (i % 50 == 0) {
      ++generation;
      r.stream_generation = generation;
      ASSERT_TRUE(audio_clock_anchor(&clock, &r, int64_t(generation) * kGenerationSpan, generation,
                                     speed_of(generation)));
    } else {
      ASSERT_EQ(audio_clock_update(&clock, &r), 0u);
    }
    writer_time.store(time, std::memory_order_release);
  }
  done.store(true, std::memory_order_release);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0u);
  EXPECT_GT(consistent.load(), 0u);
}

TEST(FrameRingThreads, ConsumerReceivesEveryFrameInOrder) {
  core::Arena arena;
  core::arena_construct(&arena);
  ASSERT_TRUE(core::arena_init(&arena, 1 << 20));
  FrameRing ring;
  frame_ring_construct(&ring);
  // Two u32 channels per frame: the frame number and its complement.
  ASSERT_TRUE(frame_ring_create(&ring, &arena, 256, 8));
  constexpr uint32_t kFrames = 300000;

  std::thread producer([&] {
    uint32_t next = 0;
    uint32_t wanted = 1;
    while (next < kFrames) {
      AudioWriteRegion region{};
      wanted = wanted % 97 + 1;
      if (frame_ring_acquire_write(&ring, wanted, &region) != 0) {
        std::this_thread::yield();
        continue;
      }
      uint32_t n = region.frames;
      if (n > kFrames - next) n = kFrames - next;
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t pair[2] = {next + i, ~(next + i)};
        std::memcpy(region.data + 8 * i, pair, 8);
      }
      ASSERT_EQ(frame_ring_commit_write(&ring, region.sequence, n), 0u);
      next += n;
    }
  });

  uint32_t expected = 0;
  uint32_t bad = 0;
  uint32_t size = 1;
  std::vector<uint32_t> buffer(2 * 128);
  while (expected < kFrames) {
    size = size % 113 + 1;
    const uint32_t got = frame_ring_read(&ring, buffer.data(), uint64_t(size) * 8);
    if (got == 0) {
      std::this_thread::yield();
      continue;
    }
    for (uint32_t i = 0; i < got; ++i) {
      if (buffer[2 * i] != expected + i || buffer[2 * i + 1] != ~(expected + i)) ++bad;
    }
    expected += got;
  }
  producer.join();
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(expected, kFrames);
  EXPECT_EQ(frame_ring_available(&ring), 0u);
  core::arena_release(&arena);
}

}  // namespace
}  // namespace media::audio
