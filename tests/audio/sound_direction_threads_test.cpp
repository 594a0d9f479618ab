// The published direction estimate read from another thread while the
// feeding thread publishes new ones: every copy a reader accepts belongs to
// one estimate.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "engine/audio/sound_direction.h"

namespace media::audio {
namespace {

TEST(SoundDirectionThreads, ReadersSeeWholeEstimates) {
  auto d = std::make_unique<SoundDirection>();
  ASSERT_TRUE(sound_direction_init(d.get(), 48000, 2, 0.2f));
  // A click every 0.3 s, the first at 0.2 s: onset k plays at 0.2 + 0.3 k s.
  constexpr uint32_t kClicks = 60;
  const uint32_t frames = 9600 + kClicks * 14400;
  std::vector<float> x(size_t(frames) * 2, 0.0f);
  for (uint32_t k = 0; k < kClicks; ++k) {
    for (uint32_t n = 0; n < 96; ++n) {
      const float s = float(0.8 * std::exp(-double(n) / 20.0) * std::sin(2.0 * M_PI * 2000.0 / 48000.0 * n));
      x[2 * (9600 + k * 14400 + n)] = s;
      x[2 * (9600 + k * 14400 + n) + 1] = s;
    }
  }
  std::atomic<bool> done{false};
  std::atomic<uint32_t> mixed{0}, seen{0};
  std::thread reader([&] {
    uint32_t mine = 0;
    while (!done.load(std::memory_order_acquire) || mine == 0) {
      SoundDirectionResult r{};
      if (!sound_direction_read(d.get(), &r)) continue;
      ++mine;
      const int64_t expected = 2000000 + 3000000 * int64_t(r.count - 1);
      if (r.media_time != expected) mixed.fetch_add(1);
      seen.fetch_add(1, std::memory_order_relaxed);
    }
  });
  for (uint32_t at = 0; at < frames; at += 480) sound_direction_feed(d.get(), x.data() + 2 * at, 480, int64_t(at) * 10000000 / 48000);
  done.store(true, std::memory_order_release);
  reader.join();
  SoundDirectionResult last{};
  ASSERT_TRUE(sound_direction_read(d.get(), &last));
  EXPECT_EQ(last.count, kClicks);
  EXPECT_EQ(mixed.load(), 0u);
  EXPECT_GT(seen.load(), 0u);
}

}  // namespace
}  // namespace media::audio
