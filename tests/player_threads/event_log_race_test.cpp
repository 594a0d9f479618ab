// One writer appends while readers copy the recent entries: every entry a
// reader emits is consistent with its sequence (no torn copies), under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "engine/base/event_log.h"

using namespace media::player;

TEST(EventLogRace, ReadersNeverSeeTornEntries) {
  auto log = std::make_unique<EventLog>();
  event_log_init(log.get());
  constexpr uint64_t kAppends = 60000;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> checked{0};
  std::atomic<uint64_t> torn{0};
  std::atomic<uint32_t> started{0};
  auto reader = [&] {
    std::vector<EventLogEntry> out(256);
    started.fetch_add(1);
    // A loaded machine may not run a reader until the writer is done: the
    // last pass after the end still reads a full log.
    bool last = false;
    while (!last) {
      last = done.load(std::memory_order_acquire);
      uint64_t first = 0;
      const uint32_t n = event_log_read_recent(log.get(), out.data(), 256, &first);
      for (uint32_t i = 0; i < n; ++i) {
        const EventLogEntry& e = out[i];
        // The writer derives every word of entry k from k.
        const uint64_t k = e.arg1;
        if (e.time != int64_t(k) || e.value != uint32_t(k) || e.arg2 != ~k || e.sub != uint16_t(k & 0xFFFF) ||
            e.kind != kEventDrop) {
          torn.fetch_add(1);
        }
        if (i == 0 && k != first) torn.fetch_add(1);
      }
      checked.fetch_add(n);
    }
  };
  std::thread r1(reader);
  std::thread r2(reader);
  while (started.load() < 2) std::this_thread::yield();
  for (uint64_t k = 0; k < kAppends; ++k) {
    event_log_append(log.get(), int64_t(k), kEventDrop, uint16_t(k & 0xFFFF), uint32_t(k), k, ~k);
  }
  done.store(true, std::memory_order_release);
  r1.join();
  r2.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_GT(checked.load(), 0u);
  EXPECT_EQ(log->write_counter.load(), kAppends);
}
