// The output texture ring: the edge list, the take-back of an unacquired
// picture, the two mends (a publish into the entry the newest word names
// keeps it; a stale release changes nothing), and a producer/host soak.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/platform/gpu/gpu_shared.h"
#include "engine/render/output_texture_ring.h"
#include "tests/core/test_support.h"

using namespace media::platform;
using namespace media::render;

namespace {

struct Rig {
  GpuDevice* device = nullptr;
  GpuQueue* queue = nullptr;
  OutputTextureRing ring;
  Rig() {
    EXPECT_EQ(gpu_device_create(&device), kHrOk);
    EXPECT_EQ(gpu_queue_create(device, kCommandListDirect, &queue), kHrOk);
    output_ring_construct(&ring);
    EXPECT_TRUE(output_ring_create_fences(&ring, device));
    EXPECT_TRUE(output_ring_create_textures(&ring, device, 64, 32, 0, 0));
  }
  ~Rig() {
    output_ring_destroy(&ring);
    gpu_release(queue);
    EXPECT_EQ(gpu_release(device), 0u);
  }
  // Claims and publishes one picture; the entry index or 3 when dropped.
  uint32_t produce(int64_t time) {
    uint32_t index = 3;
    if (!output_ring_claim(&ring, &index)) return 3;
    EXPECT_TRUE(output_ring_publish(&ring, queue, index, time, 0));
    return index;
  }
};

TEST(OutputRing, EdgeCases) {
  Rig r;
  OutputRingFrame f;
  EXPECT_FALSE(output_ring_acquire(&r.ring, &f));  // nothing published
  const uint32_t first = r.produce(10);
  const uint32_t second = r.produce(20);
  // Only the second is ready; the first is free again.
  EXPECT_EQ(r.ring.entries[first].state.load(), kEntryFree);
  ASSERT_TRUE(output_ring_acquire(&r.ring, &f));
  EXPECT_EQ(f.index, second);
  EXPECT_EQ(f.presentation_time, 20);
  EXPECT_EQ(f.sequence, 2u);
  EXPECT_EQ(f.producer_value, 2u);
  EXPECT_FALSE(output_ring_acquire(&r.ring, &f));  // already held
  EXPECT_FALSE(output_ring_release(&r.ring, first, 5));  // not acquired
  EXPECT_FALSE(output_ring_release(&r.ring, 3, 5));
  EXPECT_TRUE(output_ring_release(&r.ring, second, 0));
  EXPECT_FALSE(output_ring_release(&r.ring, second, 0));  // twice
  // All three held or behind the consumer fence: the claim drops the picture.
  OutputRingFrame held;
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(r.produce(30 + i), 3u);
    ASSERT_TRUE(output_ring_acquire(&r.ring, &held));
    ASSERT_TRUE(output_ring_release(&r.ring, held.index, 100 + i));  // the host's GPU work is still ahead
  }
  uint32_t index = 0;
  EXPECT_FALSE(output_ring_claim(&r.ring, &index));
  EXPECT_EQ(r.ring.dropped, 1u);
  ASSERT_EQ(gpu_fence_signal(r.ring.consumer_fence, 101), kHrOk);
  EXPECT_TRUE(output_ring_claim(&r.ring, &index));  // two entries passed their value
  // Textures: 8193 pixels refused; recreating raises the generation, so a
  // frame acquired before is recognisably stale.
  OutputRingTextures t;
  ASSERT_TRUE(output_ring_query_textures(&r.ring, &t));
  EXPECT_EQ(t.format, 28u);
  EXPECT_NE(t.consumer_fence >> 32, 0u);  // memfd low, eventfd high
  EXPECT_FALSE(output_ring_create_textures(&r.ring, r.device, 8193, 32, 0, 0));
  EXPECT_EQ(uint32_t(r.ring.last_hresult), kHrInvalidArg);
  const uint32_t before = held.generation;
  ASSERT_TRUE(output_ring_create_textures(&r.ring, r.device, 64, 32, 2, 0));
  ASSERT_TRUE(output_ring_query_textures(&r.ring, &t));
  EXPECT_GT(t.generation, before);
  EXPECT_EQ(t.format, 10u);
  output_ring_release_textures(&r.ring);
  EXPECT_FALSE(output_ring_query_textures(&r.ring, &t));
}

// As printed, a publish into the entry the newest word still names would
// take that entry back at once and the host would never see the picture.
TEST(OutputRing, PublishIntoTheNewestEntryKeepsIt) {
  Rig r;
  const uint32_t a = r.produce(1);
  OutputRingFrame f;
  ASSERT_TRUE(output_ring_acquire(&r.ring, &f));
  ASSERT_TRUE(output_ring_release(&r.ring, a, 0));
  // The newest word still names `a`; claim until the producer comes round to it.
  uint32_t index = 3;
  for (int i = 0; i < 3 && index != a; ++i) {
    ASSERT_TRUE(output_ring_claim(&r.ring, &index));
    if (index != a) r.ring.entries[index].state.store(kEntryFree);  // leave the others free
  }
  ASSERT_EQ(index, a);
  ASSERT_TRUE(output_ring_publish(&r.ring, r.queue, a, 2, 0));
  EXPECT_EQ(r.ring.entries[a].state.load(), kEntryReady);
  ASSERT_TRUE(output_ring_acquire(&r.ring, &f));
  EXPECT_EQ(f.presentation_time, 2);
}

// A stale release (the entry already given back and claimed again) must not
// store its fence value over the producer's entry, and answers false.
TEST(OutputRing, StaleReleaseChangesNothing) {
  Rig r;
  const uint32_t a = r.produce(1);
  OutputRingFrame f;
  ASSERT_TRUE(output_ring_acquire(&r.ring, &f));
  ASSERT_TRUE(output_ring_release(&r.ring, a, 0));
  r.ring.entries[a].state.store(kEntryWriting);  // the producer claimed it again
  EXPECT_FALSE(output_ring_release(&r.ring, a, 999));
  EXPECT_EQ(r.ring.entries[a].consumer_value.load(), 0u);
  EXPECT_EQ(r.ring.entries[a].state.load(), kEntryWriting);
}

// The producer publishes as fast as it can while the host acquires, checks
// and releases; every acquired picture is newer than the last, no entry is
// ever held by both, and both sides finish.
TEST(OutputRing, ProducerHostSoak) {
  Rig r;
  std::atomic<bool> done{false};
  std::atomic<uint32_t> acquired{0};
  std::thread host([&] {
    int64_t last = -1;
    uint64_t consumer = 0;
    while (!done.load(std::memory_order_acquire)) {
      OutputRingFrame f;
      if (!output_ring_acquire(&r.ring, &f)) {
        std::this_thread::yield();
        continue;
      }
      EXPECT_GT(f.presentation_time, last);
      last = f.presentation_time;
      EXPECT_EQ(r.ring.entries[f.index].state.load(), kEntryAcquired);
      // Reading the pixels would wait on the producer fence here.
      EXPECT_TRUE(gpu_fence_wait_cpu(r.ring.producer_fence, f.producer_value, nullptr, media::test::kWaitLimitMs));
      ++consumer;
      EXPECT_TRUE(output_ring_release(&r.ring, f.index, consumer));
      gpu_fence_signal(r.ring.consumer_fence, consumer);
      acquired.fetch_add(1, std::memory_order_relaxed);
    }
  });
  uint32_t published = 0;
  for (int64_t t = 1; t <= 4000; ++t) published += r.produce(t) != 3 ? 1 : 0;
  // Let the host take the last one.
  media::test::wait_until([&] { return acquired.load() != 0; });

  done.store(true, std::memory_order_release);
  host.join();
  EXPECT_GT(published, 0u);
  EXPECT_GT(acquired.load(), 0u);
  EXPECT_EQ(published + r.ring.dropped, 4000u);
}

}  // namespace
