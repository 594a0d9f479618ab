/*
 * Reads three pieces of a generated file over HTTP from an in-process loopback server, then checks
 * that the copied statistics agree with the source's own counters and with plausible bounds for
 * the transfer. Each read goes through request, poll until ready, compare and release, while the
 * source may fetch further blocks on its own. Exact totals are therefore avoided where timing can
 * change them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "engine/base/arena.h"
#include "engine/input/http_block_source.h"
#include "programs/player/loopback_server.h"
#include "tests/core/test_support.h"

namespace media::program {
namespace {

using platform::windows::HttpBlockSource;
using platform::windows::InputStats;

// The statistics block of a source that read three blocks from the loopback
// server: the copy says what the source counted, and the counts are those of
// the transfer the server saw.
TEST(InputStatsTest, TheCopyIsTheSourcesTransferCounters) {
  std::vector<uint8_t> file(300000);
  // The bytes repeat every 256, and the three offsets read below start at 0, 160 and 64 within
  // that pattern, so their contents differ.
  for (size_t i = 0; i < file.size(); ++i) file[i] = uint8_t(i * 131 + 7);
  auto server = std::make_unique<LoopbackServer>();
  loopback_server_init(server.get());
  ASSERT_TRUE(loopback_server_start(server.get(), file.data(), file.size()));
  // The port is known only once the server has started.
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port) + "/fixture.bin";

  core::Arena arena;
  core::arena_construct(&arena);
  core::arena_init(&arena, 8 * 1024 * 1024);
  auto source = std::make_unique<HttpBlockSource>();
  platform::windows::HttpBlockSourceConfig config{};
  config.block_bytes = 64 * 1024;
  config.block_slots = 4;
  config.tickets = 32;
  config.read_ahead_blocks = 1;
  config.overlap_bytes = 8 * 1024;
  config.retry_limit = 2;
  config.timeout_ms = 10000;
  config.read_chunk_bytes = 16 * 1024;
  config.connections_per_server = 4;
  ASSERT_EQ(platform::windows::http_block_source_open(source.get(), url.c_str(), &arena, &config),
            platform::windows::kHttpOpened);
  for (uint64_t offset : {0ull, 100000ull, 200000ull}) {
    platform::BlockTicket ticket;
    // Pending is expected even when read-ahead may already have fetched the bytes; readiness is
    // learnt from the poll.
    ASSERT_EQ(source->request(offset, 1000, &ticket), platform::kBlockPending);
    platform::BlockView view;
    platform::BlockStatus status = platform::kBlockPending;
    // If the time runs out the status is still pending, and the assertion after the loop fails
    // with the offset.
    for (const auto end = test::wait_end(); test::before(end) && status == platform::kBlockPending;) {

      status = source->poll(ticket, &view);
      if (status == platform::kBlockPending) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(status, platform::kBlockReady) << offset;
    // Compared before the release, while the ticket still holds the block.
    EXPECT_EQ(std::memcmp(view.data, file.data() + offset, 1000), 0) << offset;
    EXPECT_TRUE(source->release(ticket));
  }

  InputStats stats;
  // Filled with a non-zero pattern so that a field the copy leaves unwritten shows up, including
  // the reserved bytes that must come out as zero.
  std::memset(&stats, 0xA5, sizeof(stats));
  // The read-ahead may still be receiving, so the copy's bytes lie between
  // the source's count just before it and just after it.
  const uint64_t received_before = source->bytes_received.load();
  platform::windows::input_stats_copy(source.get(), &stats);
  const uint64_t received_after = source->bytes_received.load();
  EXPECT_GE(stats.bytes_received, received_before);
  EXPECT_LE(stats.bytes_received, received_after);
  EXPECT_EQ(stats.range_requests_sent, source->range_requests_sent);
  EXPECT_EQ(stats.read_ahead_requests, source->read_ahead_requests);
  EXPECT_EQ(stats.retries, 0u);
  EXPECT_EQ(stats.requests_given_up, 0u);
  EXPECT_GE(stats.range_requests_sent, 3u);
  // Three reads of 1000 bytes are the least that can have arrived. The upper limit of 600000
  // leaves room for read-ahead and overlap.
  EXPECT_GE(stats.bytes_received, 3000u);
  EXPECT_LE(stats.bytes_received, 2 * file.size());
  for (uint8_t b : stats.reserved) EXPECT_EQ(b, 0);

  platform::windows::input_stats_copy(nullptr, &stats);  // harmless
  platform::windows::input_stats_copy(source.get(), nullptr);
  // The source was opened on the arena and may still be reading ahead, so it is destroyed before
  // the arena is released and the server shut down.
  platform::windows::http_block_source_destroy(source.get());
  core::arena_release(&arena);
  loopback_server_shutdown(server.get());
}

}  // namespace
}  // namespace media::program
